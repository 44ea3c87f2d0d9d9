// TileEngine: the engine of the tiled method, which the run layer drives epoch by epoch and round by round,
// alone, as several engines connected in memory, or one per MPI process.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "arrays.hpp"
#include "core/tiles/tile_engine.hpp"
#include "families.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

using tiles::AttemptKey;
using tiles::TileEngineBase;

// Serves as the Python constructor of TileEngine. It refuses unusable samplers and starting radii
// before anything is built, and passes the other settings on as they are.
std::unique_ptr<TileEngineBase> make_engine(const std::vector<double>& lengths, const std::vector<bool>& periodic,
                                            std::shared_ptr<RadiusSampler> sampler, std::uint64_t seed,
                                            double min_separation, double wall_padding, bool saturate,
                                            double initial_radius) {
    // None from Python arrives as a null pointer, so this test comes before the sampler is
    // examined.
    if (!sampler) {
        throw py::type_error("sampler must be a RadiusSampler.");
    }
    // draw_epoch runs without the interpreter lock, while a sampler written in Python has to take
    // it for each radius, which would make the drawing threads wait for one another.
    if (samples_in_python(sampler.get())) {
        throw py::value_error("The tiled method draws radii on its own threads: give one of spherefill's samplers.");
    }
    // The negated comparison also catches NaN, for which every ordering comparison is false, and
    // isfinite rejects positive infinity. 0, the default, is accepted.
    if (!(initial_radius >= 0.0) || !std::isfinite(initial_radius)) {
        throw py::value_error("initial_radius must be finite and >= 0.");
    }
    // The settings are given by position, so their order here has to follow the declaration that
    // receives them.
    return tiles::make_tile_engine(lengths, periodic, std::move(sampler),
                                   {seed, min_separation, wall_padding, 3.0, saturate, initial_radius});
}

// A count past 2^64 as the Python int it is.
py::int_ wide_int(WideCount n) {
    // The count is split into two 64-bit halves and joined again with Python's own integer
    // operators, which have no upper limit. For n = 2^64 + 5, high is 1 and low is 5, and (1 <<
    // 64) | 5 gives 18446744073709551621. A count below 2^64 has high = 0 and comes out as low.
    const py::int_ high(static_cast<std::uint64_t>(n >> 64));
    const py::int_ low(static_cast<std::uint64_t>(n));
    return py::int_(high.attr("__lshift__")(64).attr("__or__")(low));
}

// The order is time, tile, index, the same in which acceptances() returns its first three arrays,
// so one row of those can be passed to commit as a key.
AttemptKey key_of(const std::tuple<double, std::int64_t, std::uint64_t>& key) {
    return {std::get<0>(key), std::get<1>(key), std::get<2>(key)};
}

using IdArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using ValueArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The elements of a C-ordered array, whatever its shape.
template <class T>
std::span<const T> span_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    // The span borrows the array's memory and must not outlive it. size() counts all elements, so
    // an array of shape (4, 3) gives 12 values, row after row.
    return {array.data(), static_cast<std::size_t>(array.size())};
}

// Copies the words, so the array stays valid whatever later happens to the vector, which is often
// a temporary.
py::array_t<std::uint64_t> words_to_numpy(const std::vector<std::uint64_t>& words) {
    py::array_t<std::uint64_t> array(static_cast<py::ssize_t>(words.size()));
    std::copy(words.begin(), words.end(), array.mutable_data());
    return array;
}

// One array of words per partition.
py::list messages_to_numpy(const std::vector<std::vector<std::uint64_t>>& messages) {
    // Partitions without words still get an empty array, so the position in the list remains the
    // partition's index.
    py::list arrays;
    for (const auto& words : messages) {
        arrays.append(words_to_numpy(words));
    }
    return arrays;
}

}  // namespace

// The calls depend on order: set_partition, then restore_tiles or place_initial if there is a
// state to start from, then the epochs. An epoch is draw_epoch, the exchange of candidates when
// saturating, rounds of decide, outgoing and receive, then commit and, when saturating,
// refine_voxels. Only draw_epoch, decide and refine_voxels release the interpreter lock; the other
// bindings hold it throughout.
void register_tiles(py::module_& m) {
    py::class_<TileEngineBase>(m, "TileEngine",
                               "The engine of the tiled method over the tiles of one partition (see run.tiles).")
        .def(py::init(&make_engine), py::arg("lengths"), py::arg("periodic"), py::arg("sampler"), py::arg("seed"),
             py::arg("min_separation") = 0.0, py::arg("wall_padding") = 0.0, py::arg("saturate") = false,
             py::arg("initial_radius") = 0.0)
        .def_property_readonly("dimensions", &TileEngineBase::dimensions)
        .def_property_readonly("tile_count", &TileEngineBase::tile_count, "The number of tiles of the box.")
        .def_property_readonly("tile_counts", &TileEngineBase::tile_counts, "Tiles along each axis.")
        .def("set_partition", &TileEngineBase::set_partition, py::arg("bounds"), py::arg("part"),
             "Own the tiles [bounds[part], bounds[part + 1]); before the first epoch.")
        .def("set_threads", &TileEngineBase::set_threads, py::arg("threads"))
        .def("linked_partitions", &TileEngineBase::linked_partitions,
             "The other partitions owning tiles next to this engine's, which it exchanges fates with.")
        .def("known_tiles", &TileEngineBase::known_tiles,
             "The tiles whose spheres this engine keeps: its own and those next to them, in order.")
        .def("draw_epoch",
             [](TileEngineBase& e, std::uint64_t epoch, double t0, double t1) {
                 // Released until the lambda returns, so nothing in here may touch a Python
                 // object. That is why the result is a std::tuple, which pybind11 converts after
                 // the lock is held again; py::make_tuple would create Python objects without it.
                 const py::gil_scoped_release release;
                 const auto counts = e.draw_epoch(epoch, t0, t1);
                 return std::make_tuple(counts.attempts, counts.candidates);
             },
             py::arg("epoch"), py::arg("t0"), py::arg("t1"),
             "Draw the epoch's attempts; returns (owned attempts, owned candidates).")
        .def("decide",
             [](TileEngineBase& e) {
                 // The result is a plain C++ value, converted to Python only after the lock has
                 // been taken back.
                 const py::gil_scoped_release release;
                 return e.decide();
             },
             "Decide what can be decided; returns the owned attempts left undecided.")
        .def("outgoing",
             [](TileEngineBase& e) {
                 // Each call hands over the fates decided since the previous one, so the returned
                 // arrays must all be delivered: a later call does not repeat them. The lock stays
                 // held because numpy arrays are created here.
                 return messages_to_numpy(e.outgoing());
             },
             "The fates decided since the last call, one array per partition.")
        .def("receive",
             [](TileEngineBase& e, const WordArray& words) {
                 // The pointer reaches into the array argument, which lives until the call
                 // returns. The length is in words, not bytes, and is 0 for an empty message.
                 e.receive(words.data(), static_cast<std::size_t>(words.size()));
             },
             py::arg("words"))
        .def("outgoing_attempts",
             [](const TileEngineBase& e) {
                 return messages_to_numpy(e.outgoing_attempts());
             },
             "A saturating run's candidates of the epoch, one array per partition, before the rounds.")
        .def("receive_attempts",
             [](TileEngineBase& e, const WordArray& words) {
                 e.receive_attempts(words.data(), static_cast<std::size_t>(words.size()));
             },
             py::arg("words"))
        .def("refine_voxels",
             [](TileEngineBase& e) {
                 // No Python object is used while the voxels are built and refined, so other
                 // Python threads can run meanwhile.
                 const py::gil_scoped_release release;
                 return e.refine_voxels();
             },
             "A saturating run, after commit: build the voxels of the owned tiles whose plain attempts stopped "
             "paying and refine those that are due; returns their live voxels (a tile without voxels counts as the "
             "attempts its rule waits for).")
        .def("acceptances",
             [](const TileEngineBase& e) {
                 // The four arrays are parallel: entry i of each belongs to the same acceptance.
                 // All are sized from `found` before the loop, so an epoch without acceptances
                 // gives four empty arrays.
                 const auto found = e.acceptances();
                 py::array_t<double> times(static_cast<py::ssize_t>(found.size()));
                 py::array_t<std::int64_t> tiles(static_cast<py::ssize_t>(found.size()));
                 py::array_t<std::uint64_t> indices(static_cast<py::ssize_t>(found.size()));
                 py::array_t<double> radii(static_cast<py::ssize_t>(found.size()));
                 for (std::size_t i = 0; i < found.size(); ++i) {
                     times.mutable_data()[i] = found[i].key.time;
                     tiles.mutable_data()[i] = found[i].key.tile;
                     indices.mutable_data()[i] = found[i].key.index;
                     radii.mutable_data()[i] = found[i].radius;
                 }
                 return py::make_tuple(times, tiles, indices, radii);
             },
             "The owned acceptances of the epoch in order of time: (times, tiles, indices, radii).")
        .def("commit",
             [](TileEngineBase& e, const std::tuple<double, std::int64_t, std::uint64_t>& last,
                const std::tuple<double, std::int64_t, std::uint64_t>& after) {
                 // Both counts go through wide_int because they may not fit in 64 bits, where a
                 // narrower conversion would drop the high part.
                 const auto counts = e.commit(key_of(last), key_of(after));
                 return py::make_tuple(wide_int(counts[0]), wide_int(counts[1]));
             },
             py::arg("last"), py::arg("after"),
             "End the epoch at the attempt `last`; returns (owned attempts up to it, those after `after`).")
        .def("tile_spheres",
             [](const TileEngineBase& e, std::int64_t tile) {
                 const auto centers = e.tile_centers(tile);
                 // The centers come as one flat run of coordinates, so 12 values in 3 dimensions
                 // make 4 spheres and an array of shape (4, 3). The size is made signed before
                 // dividing, to match numpy's shape type. A tile without spheres gives shape (0,
                 // 3).
                 const auto n = static_cast<py::ssize_t>(centers.size()) / e.dimensions();
                 py::array_t<double> positions({n, static_cast<py::ssize_t>(e.dimensions())});
                 std::copy(centers.begin(), centers.end(), positions.mutable_data());
                 return py::make_tuple(positions, values_to_numpy(e.tile_radii(tile)),
                                       values_to_numpy(e.tile_times(tile)));
             },
             py::arg("tile"), "An owned tile's spheres in order of time: (positions, radii, times).")
        .def("tile_voxel_words",
             [](const TileEngineBase& e, std::int64_t tile) { return words_to_numpy(e.tile_voxel_words(tile)); },
             py::arg("tile"),
             "A saturating run's state of an owned tile as words: 0 and the counts of its plain attempts, or 1 and "
             "its live voxels (empty otherwise).")
        .def("restore_tiles",
             [](TileEngineBase& e, const IdArray& ids, const WordArray& counts, const ValueArray& centers,
                const ValueArray& radii, const ValueArray& times, const WordArray& voxel_offsets,
                const WordArray& voxel_words) {
                 // The arguments are passed as flat spans, so `centers` may have one row per
                 // sphere or be flat already, as long as the coordinates are in the same order.
                 // The spans point into the argument arrays, which are only sure to live until
                 // this call returns.
                 e.restore_tiles(span_of(ids), span_of(counts), span_of(centers), span_of(radii), span_of(times),
                                 span_of(voxel_offsets), span_of(voxel_words));
             },
             py::arg("ids"), py::arg("counts"), py::arg("centers"), py::arg("radii"), py::arg("times"),
             py::arg("voxel_offsets"), py::arg("voxel_words"),
             "Put back the saved state of known tiles (their spheres, and an owned tile's voxels when saturating) "
             "before the first epoch.")
        .def("place_initial",
             [](TileEngineBase& e, const ValueArray& centers, const ValueArray& radii) {
                 // As in restore_tiles, both arrays are read flat and borrowed for this call.
                 e.place_initial(span_of(centers), span_of(radii));
             },
             py::arg("centers"), py::arg("radii"),
             "File the spheres the run starts from that lie in known tiles (all of them are given to every "
             "engine), after set_partition and before the first epoch.")
        .def("memory_bytes", &TileEngineBase::memory_bytes);
}

}  // namespace spherefill::bindings
