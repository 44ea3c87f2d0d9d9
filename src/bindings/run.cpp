// Result, and the functions that run a simulator (in chunks, on threads, by available space) and that save and
// restore its state for checkpoints.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "any_dimension.hpp"
#include "arrays.hpp"
#include "claims.hpp"
#include "core/simulation/result.hpp"
#include "core/simulation/simulator.hpp"
#include "families.hpp"
#include "statistics/statistics.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

// Runs the simulator's own attempt loop and decides from its sampler whether other Python threads
// may work meanwhile. Both branches make the same attempts; they differ in who holds the
// interpreter lock.
template <int D>
std::uint64_t run_attempts(Simulator<D>& simulator, std::uint64_t budget) {
    if (samples_in_python(simulator)) {
        // Every attempt calls Python, which needs the interpreter lock anyway.
        return simulator.run_attempts(budget);
    }
    // The order of these two matters. The claim is taken while the interpreter lock is still held,
    // so no other thread can slip in between. On return, also by an exception, they are undone in
    // reverse: the lock is taken back before the claim is given up.
    const ExclusiveRun exclusive(simulator);
    const py::gil_scoped_release release;
    return simulator.run_attempts(budget);
}

// The same for a run by available space, which also refines its voxels on the simulator's threads.
template <int D>
std::uint64_t run_voxel_attempts(Simulator<D>& simulator, std::uint64_t budget, std::uint64_t work) {
    // As in run_attempts, a sampler written in Python keeps the interpreter lock for the whole
    // call, and the claim is not needed because the lock is not released here.
    if (samples_in_python(simulator)) {
        return simulator.run_voxel_attempts(budget, work);
    }
    // The claim has to outlive the release below, for the same reason as in run_attempts.
    const ExclusiveRun exclusive(simulator);
    const py::gil_scoped_release release;
    return simulator.run_voxel_attempts(budget, work);
}

// Passes the batching settings on to the simulator, after replacing the thread count by 0 for a
// sampler written in Python. That choice is made now, from the sampler the simulator has at this
// moment.
template <int D>
void set_threads(Simulator<D>& simulator, unsigned threads, std::size_t batch_size) {
    // Beyond any machine's cores; each thread costs a stack.
    constexpr unsigned maximum_threads = 1024;
    // 1024 is accepted and 1025 refused. The test comes before the claim and the change, so a
    // refused count leaves the earlier setting in force.
    if (threads > maximum_threads) {
        throw py::value_error("threads must be between 0 and 1024, got " + std::to_string(threads) + ".");
    }
    // A run with a native sampler goes on without the interpreter lock, so this call could arrive
    // in the middle of one. The claim keeps the batching from changing under it.
    const ExclusiveRun exclusive(simulator);
    // A sampler written in Python may look at the packing or change between calls, which drawing ahead would
    // not see: its attempts stay one at a time. (Its Python call costs more than the attempt's test anyway.)
    simulator.set_batching(samples_in_python(simulator) ? 0 : threads, batch_size);
}

// Builds a Result for both the Python constructor and unpickling, so the two share one set of
// checks. The extras start empty and are filled when given.
Result make_result(const Domain& domain, const DoubleArray& positions,
                   const DoubleArray& radii,
                   const std::optional<DoubleArray>& attempted,
                   const std::optional<LabelArray>& labels) {
    Result result{domain, points_from(positions, "positions"), values_from<double>(radii, "radii"), {}, {}};
    // Other code takes the sphere count from the radii alone, so the two lists have to agree from
    // the start.
    if (result.positions.size() != result.radii.size()) {
        throw py::value_error("positions and radii must describe the same number of spheres.");
    }
    // The length is not compared with the sphere count: proposed centres include those of rejected
    // attempts, so M and N are independent.
    if (attempted) {
        result.attempted_positions = points_from(*attempted, "attempted_positions");
    }
    if (labels) {
        result.labels = values_from<std::int64_t>(*labels, "labels");
        // An empty array is allowed besides None because a Result without labels is pickled with
        // its empty list, which comes back through here.
        if (!result.labels.empty() && result.labels.size() != result.radii.size()) {
            throw py::value_error("labels must be empty or hold one entry per sphere.");
        }
    }
    return result;
}

// A Statistics record from a dict of its fields by name; missing fields stay zero.
Statistics statistics_from(const py::dict& fields) {
    // Keys that are not read below are ignored, so a dict with extra entries is accepted.
    Statistics s;
    // The cast goes to the member's own type, taken from the reference passed in, so counts and
    // fractions share one reader. A value that does not convert raises instead of being left at
    // zero.
    auto read = [&](const char* name, auto& field) {
        if (fields.contains(name)) {
            field = fields[name].cast<std::remove_reference_t<decltype(field)>>();
        }
    };
    // These strings are the keys Python uses. The three attempt counts among them are spelled the
    // same way in counts_from and attempt_counts, so a rename has to cover all three places.
    read("attempted_insertions", s.attempted_insertions);
    read("accepted_insertions", s.accepted_insertions);
    read("rejected_insertions", s.rejected_insertions);
    read("consecutive_rejections", s.consecutive_rejections);
    read("sphere_count", s.sphere_count);
    read("radius_min", s.radius_min);
    read("radius_max", s.radius_max);
    read("radius_mean", s.radius_mean);
    read("radius_median", s.radius_median);
    read("radius_std", s.radius_std);
    read("packing_fraction_geometry", s.packing_fraction_geometry);
    read("packing_fraction_simulator", s.packing_fraction_simulator);
    read("total_runtime_seconds", s.total_runtime_seconds);
    return s;
}

using WordArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// Makes a Python int from the 16 bytes of n as they lie in memory, because the usual 64-bit
// conversions would cut off the high word. The C function returns a new reference, so it is
// stolen; borrowing it would leak one int per call.
py::object exact_int(WideCount n) {
    return py::reinterpret_steal<py::object>(
        PyLong_FromUnsignedNativeBytes(&n, sizeof(n), Py_ASNATIVEBYTES_NATIVE_ENDIAN));
}

// Acceptance times from their low words and the high words where they change, as Python ints.
py::array exact_times(const LargeVector<std::uint64_t>& low, const TimeHighWords& high) {
    // The dtype object makes the array's slots PyObject pointers, which the loop below replaces
    // one by one.
    py::array array = py::module_::import("numpy").attr("empty")(low.size(), py::arg("dtype") = "object");
    auto* items = static_cast<PyObject**>(array.mutable_data());
    // next only moves forward through high, and word keeps its value until the following change,
    // so the whole conversion takes a single pass. This relies on high being sorted by sphere
    // index.
    std::size_t next = 0;
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < low.size(); ++i) {
        // With high holding the single pair (3, 1), spheres 0 to 2 keep a high word of 0, and from
        // sphere 3 on the time is 2^64 plus the low word.
        while (next < high.size() && high[next].first <= i) {
            word = high[next++].second;
        }
        // The word is widened before the shift, since shifting a 64-bit value by 64 is undefined.
        py::object value = exact_int((static_cast<WideCount>(word) << 64) | low[i]);
        // The array owns what its slots point to, so the old entry is released first; the X form
        // also accepts a null slot. The new value's reference is then handed over by release(),
        // without a further increment.
        Py_XDECREF(items[i]);
        items[i] = value.release().ptr();
    }
    return array;
}

// A count given as a Python int of at most 128 bits.
WideCount wide_from(const py::handle& value, const char* name) {
    // The int_ constructor converts objects that are not ints by Python's own rules, so a NumPy
    // integer is accepted too, and raises for what cannot be converted.
    const py::int_ number = py::reinterpret_borrow<py::object>(value);
    WideCount n = 0;
    // Returns the number of bytes the value needs, which may exceed the buffer. Without the
    // unsigned flag, values from 2^127 up would ask for a seventeenth byte to hold the sign.
    const Py_ssize_t size = PyLong_AsNativeBytes(number.ptr(), &n, sizeof(n),
                                                 Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                                     Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    // Python has already set the exception, for example for a negative count, so it is passed on
    // as it is.
    if (size < 0) {
        throw py::error_already_set();
    }
    // In this case n holds just the low 16 bytes of the number, so it must not be used.
    if (static_cast<std::size_t>(size) > sizeof(n)) {
        throw py::value_error(std::string(name) + " must be below 2**128.");
    }
    return n;
}

// The record and the counts beyond it of a dict of statistics whose attempt counts may pass 2^64 - 1.
std::pair<Statistics, CountsBeyond> counts_from(const py::dict& fields) {
    // The order is that of the arguments of split_counts below: attempted, rejected, consecutive.
    const char* names[] = {"attempted_insertions", "rejected_insertions", "consecutive_rejections"};
    // A count missing from the dict stays zero here, as it does in statistics_from.
    std::array<WideCount, 3> exact{};
    bool past = false;
    for (std::size_t k = 0; k < exact.size(); ++k) {
        if (fields.contains(names[k])) {
            exact[k] = wide_from(fields[names[k]], names[k]);
            // One count over the cap is enough to send all three through split_counts. A count
            // equal to count_cap still fits the plain record.
            past = past || exact[k] > count_cap;
        }
    }
    // The ordinary case: the record holds the counts exactly, and the part beyond it is empty.
    if (!past) {
        return {statistics_from(fields), CountsBeyond{}};
    }
    py::dict record = fields;
    for (const char* name : names) {
        record[name] = 0;
    }
    std::pair<Statistics, CountsBeyond> counts{statistics_from(record), CountsBeyond{}};
    // Counts that split_counts refuses reach Python as a ValueError with its own message.
    try {
        split_counts(exact[0], exact[1], exact[2], counts.first, counts.second);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    return counts;
}

// Acceptance times past 2^64 - 1: their high words, one per sphere, where they change.
TimeHighWords high_words_from(const WordArray& high, std::size_t spheres) {
    // An empty array says that the acceptance times fit in 64 bits. Otherwise the words are
    // matched to spheres by index, so their number must be that of the spheres.
    if (high.size() != 0 && static_cast<std::size_t>(high.size()) != spheres) {
        throw py::value_error("accepted_at_high must be empty or hold one word per sphere.");
    }
    // The words 0, 0, 1, 1, 2 become the pairs (2, 1) and (4, 2). Leading zeros leave no entry
    // because word starts at 0. exact_times expands such a list again.
    TimeHighWords changes;
    std::uint64_t word = 0;
    for (py::ssize_t i = 0; i < high.size(); ++i) {
        // Spheres are stored in the order they were accepted, so their times grow and the high
        // word can stay or rise but not drop.
        if (high.data()[i] < word) {
            throw py::value_error("accepted_at_high must not fall.");
        }
        if (high.data()[i] != word) {
            word = high.data()[i];
            changes.emplace_back(static_cast<std::uint64_t>(i), word);
        }
    }
    return changes;
}

// Turns the saved arrays and dict into C++ values first and calls simulator.restore last. A
// conversion that fails therefore raises before the simulator has been touched.
template <int D>
void restore_simulator(Simulator<D>& simulator, const DoubleArray& positions, const DoubleArray& radii,
                       const WordArray& accepted_at, const py::dict& statistics, const WordArray& engine_words,
                       std::size_t engine_position, double largest_radius_seen,
                       const DoubleArray& attempted_positions, const WordArray& accepted_at_high) {
    // The copy below reads exactly state_size words, so a shorter array would be read past its
    // end. The axis count is tested first because shape(0) needs at least one axis.
    if (engine_words.ndim() != 1 || engine_words.shape(0) != static_cast<py::ssize_t>(RandomEngine::state_size)) {
        throw py::value_error("engine_words must hold the 312 words of the engine state.");
    }
    std::array<std::uint64_t, RandomEngine::state_size> words{};
    std::copy(engine_words.data(), engine_words.data() + words.size(), words.begin());
    // The seed of this engine does not matter: restore replaces its state by the saved words and
    // the position within them.
    RandomEngine engine;
    engine.restore(words, engine_position);
    // record holds the statistics in their 64-bit fields, and beyond what the attempt counts have
    // past them; the simulator needs both to go on counting exactly.
    const auto [record, beyond] = counts_from(statistics);
    // The arguments are evaluated before the call is entered, so the checks inside points_from,
    // values_from and high_words_from also come before any change. The high words are measured
    // against the number of radii.
    simulator.restore(points_from<D>(positions, "positions"), values_from<double>(radii, "radii"),
                      values_from<std::uint64_t>(accepted_at, "accepted_at"), record, engine, largest_radius_seen,
                      points_from<D>(attempted_positions, "attempted_positions"), beyond,
                      high_words_from(accepted_at_high, static_cast<std::size_t>(radii.size())));
}

}  // namespace

// Binds Result, then functions that advance a simulator, read it, or put a saved state back. A
// checkpoint combines several reads: engine_state, accepted_at, attempt_counts,
// largest_radius_seen and, for a voxel run, voxel_state. Going back, restore comes first and
// restore_voxel_state second, since the voxel state belongs to the spheres already restored.
void register_run(py::module_& m) {
    // The count property and the repr use the number of radii, which make_result has checked
    // against the positions.
    py::class_<Result>(m, "Result",
                       "A packing: box, centres (N, 3) and radii (N,), plus two optional extras that the "
                       "simulator leaves empty: attempted_positions (M, 3), proposed centres in attempt order, "
                       "and labels (N,) int64, one tag per sphere.")
        .def(py::init(&make_result), py::arg("domain"), py::arg("positions"), py::arg("radii"),
             py::arg("attempted_positions") = py::none(), py::arg("labels") = py::none())
        .def_readonly("domain", &Result::domain)
        .def_property_readonly("count", [](const Result& r) -> std::size_t { return r.radii.size(); })
        .def("positions_numpy", [](const Result& r) { return points_to_numpy(r.positions); })
        .def("radii_numpy", [](const Result& r) { return values_to_numpy(r.radii); })
        .def("attempted_positions_numpy", [](const Result& r) { return points_to_numpy(r.attempted_positions); })
        .def("labels_numpy", [](const Result& r) { return labels_to_numpy(r.labels); })
        .def("__repr__",
             [](const Result& r) {
                 return "<Result " + std::to_string(r.radii.size()) + " spheres in " + domain_repr(r.domain) + ">";
             })
        .def(py::pickle(
            [](const Result& r) {
                // The reader below picks the entries by index, so their order and number are the
                // pickle format; changing either makes existing pickles unreadable or wrong.
                return py::make_tuple(r.domain, points_to_numpy(r.positions), values_to_numpy(r.radii),
                                      points_to_numpy(r.attempted_positions), labels_to_numpy(r.labels));
            },
            [](const py::tuple& t) {
                // Checked before the entries are indexed, so a tuple of another length gives a
                // clear ValueError.
                if (t.size() != 5) {
                    throw py::value_error("Invalid Result state.");
                }
                // Goes through make_result, so an altered pickle meets the same length checks as a
                // direct construction.
                return make_result(t[0].cast<Domain>(), t[1].cast<DoubleArray>(), t[2].cast<DoubleArray>(),
                                   t[3].cast<DoubleArray>(), t[4].cast<LabelArray>());
            }));

    // The lambda takes the simulator as auto, and D is deduced from it in the call to the function
    // template above, so one registration covers the simulators of different dimensions.
    def_for_simulators<std::uint64_t>(
        m, "run_attempts", [](auto& simulator, std::uint64_t budget) { return run_attempts(simulator, budget); },
        "Run the attempt loop of Simulator._cpp_run() for at most `budget` attempts, without the final "
        "statistics; returns the attempts made. Chunks of it followed by _cpp_run() with maximum_attempts 0 "
        "give exactly the packing of one run. With a native sampler it runs without the interpreter lock, and "
        "other threads' calls on this simulator are refused until it returns.",
        "run_attempts for a simulator of any dimension.", py::arg("budget"));
    // Both parameters are unsigned, so a negative number fails pybind11's conversion and does not
    // arrive as a huge thread count.
    def_for_simulators<unsigned, std::size_t>(
        m, "set_threads",
        [](auto& simulator, unsigned threads, std::size_t batch_size) {
            set_threads(simulator, threads, batch_size);
        },
        "Make run_attempts draw attempts ahead in batches of `batch_size` (0: chosen as it runs) and check them on "
        "`threads` threads; 0 threads: one attempt at a time. The packing is the same for every setting. A "
        "sampler written in Python keeps one attempt at a time.",
        "set_threads for a simulator of any dimension.", py::arg("threads"), py::arg("batch_size") = 0);
    def_for_simulators<>(
        m, "accepted_at",
        [](const auto& simulator) -> py::array {
            // idle comes before the reads because a run without the interpreter lock may be adding
            // spheres on another thread. Once it has passed, this function holds the lock until it
            // returns, so the next line can use the simulator directly.
            const auto& times = idle(simulator).accepted_at();
            const auto& high = simulator.accepted_at_high();
            // High words exist once a time has passed 2^64 - 1. Until then the compact uint64
            // array is exact and costs 8 bytes per sphere instead of a Python object.
            if (high.empty()) {
                py::array_t<std::uint64_t> array(static_cast<py::ssize_t>(times.size()));
                std::copy(times.begin(), times.end(), array.mutable_data());
                return array;
            }
            return exact_times(times, high);
        },
        "The attempt number at which each sphere was accepted (its RSA time in attempts), as a new array in "
        "sphere order: uint64 while every time fits in 64 bits, else an object array of exact Python ints.",
        "accepted_at for a simulator of any dimension.");
    def_for_simulators<>(
        m, "attempt_counts",
        [](const auto& simulator) {
            // Called for its check alone; the result is not needed.
            idle(simulator);
            py::dict counts;
            // exact_int keeps the full 128 bits, where a cast to a 64-bit integer would lose the
            // high word. The keys are those counts_from reads, so these values can go back through
            // restore.
            counts["attempted_insertions"] = exact_int(simulator.attempted_insertions());
            counts["rejected_insertions"] = exact_int(simulator.rejected_insertions());
            counts["consecutive_rejections"] = exact_int(simulator.consecutive_rejections());
            return counts;
        },
        "The exact attempt counts as Python ints: attempted_insertions, rejected_insertions and "
        "consecutive_rejections. They equal the statistics record's fields until its attempt counter is full "
        "(2^64 - 1, where the record's counts stop), and go on counting after.",
        "attempt_counts for a simulator of any dimension.");
    // The default for work is the largest 64-bit value, which in practice leaves budget and
    // saturation as the limits.
    def_for_simulators<std::uint64_t, std::uint64_t>(
        m, "run_voxel_attempts",
        [](auto& simulator, std::uint64_t budget, std::uint64_t work) {
            return run_voxel_attempts(simulator, budget, work);
        },
        "run_attempts by available-space sampling: at most `budget` attempts, counted as plain attempts (skipped "
        "certain rejections included); also stops once the packing is saturated or after `work` steps (plain "
        "attempts, darts or skips: a measure of time spent). Chunking does not change the run, nor does the "
        "thread count of set_threads (its threads make the plain start and refine the voxels). With a native "
        "sampler it runs without the interpreter lock, as run_attempts does.",
        "run_voxel_attempts for a simulator of any dimension.", py::arg("budget"),
        py::arg("work") = std::numeric_limits<std::uint64_t>::max());
    def_for_simulators<int>(
        m, "certainly_saturated",
        [](auto& simulator, int levels) {
            idle(simulator);
            // Inside the lambda decltype(simulator) is a reference type, so the reference is
            // removed before the number of dimensions is read from the class.
            return AvailableSpace<std::remove_reference_t<decltype(simulator)>::dimensions>::certainly_saturated(
                simulator, levels);
        },
        "Whether no sphere of the sampler's smallest radius fits anywhere in the simulator's packing, as voxels "
        "refined `levels` times can prove (False when they cannot). Leaves the packing and the engine alone.",
        "certainly_saturated for a simulator of any dimension.", py::arg("levels") = 20);
    def_for_simulators<>(
        m, "available_space",
        [](const auto& simulator) {
            py::dict state;
            // The pointer is null while the simulator has no available space, so each field read
            // through it has a fallback.
            const auto* space = idle(simulator).available_space();
            state["saturated"] = simulator.saturated();
            // Having the object and having built its voxels are separate states, so both are
            // tested.
            state["built"] = space != nullptr && space->built();
            state["level"] = space != nullptr ? space->level() : 0;
            state["voxels"] = space != nullptr ? space->voxel_count() : 0;
            state["radius_classes"] = space != nullptr ? space->class_count() : 0;
            state["bytes"] = space != nullptr ? space->bytes() : 0;
            // The fallback is 1 and not 0: while no region has been ruled out, the whole box
            // counts, and no plain attempt is a certain rejection.
            state["measure"] = space != nullptr ? space->measure() : 1.0;
            state["tested"] = space != nullptr ? space->tested() : 0;
            // If found grows by 0.5 while tested grows by 1000, the estimated chance that a plain
            // attempt is accepted is 0.0005.
            state["found"] = space != nullptr ? space->found() : 0.0;
            return state;
        },
        "State of the simulator's available-space sampling: saturated, built, level, voxels, radius_classes, "
        "bytes (held by the voxel sets), measure (the fraction of plain attempts that are not certain "
        "rejections), tested (darts tested and plain attempts made) and found (the sum of the measure each "
        "accepted one was drawn from: found / tested over an interval estimates the probability that a plain "
        "attempt is accepted).",
        "available_space for a simulator of any dimension.");
    // The engine is local and seeded from the argument, so equal arguments give equal sums and no
    // simulator is involved. Returning the sum makes the draws count, so the compiler cannot drop
    // the loop.
    m.def(
        "_draw_uniform_loop",
        [](std::uint64_t seed, std::uint64_t draws) {
            RandomEngine engine(seed);
            double sum = 0.0;
            for (std::uint64_t i = 0; i < draws; ++i) {
                sum += draw_uniform(engine, 0.0, 10.0);
            }
            return sum;
        },
        py::arg("seed"), py::arg("draws"), "Benchmark support: `draws` calls of draw_uniform; returns their sum.");
    // Two overloads share this name. A Statistics object matches this one; a dict does not convert
    // to it and goes to the next, where missing fields are printed as zero.
    m.def(
        "statistics_table", [](const Statistics& s) { return s.table(); }, py::arg("statistics"),
        "The statistics table as text: the same characters Statistics.print() writes.");
    m.def(
        "statistics_table",
        [](const py::dict& fields) { return statistics_from(fields).table(); },
        py::arg("statistics"), "The statistics table of a dict of the thirteen statistics fields.");
    // The words and the position belong together: the same words with another position would
    // continue the random sequence at a different output. restore takes the two as engine_words
    // and engine_position.
    def_for_simulators<>(
        m, "engine_state",
        [](const auto& simulator) {
            const RandomEngine& engine = idle(simulator).engine();
            py::array_t<std::uint64_t> words(static_cast<py::ssize_t>(RandomEngine::state_size));
            std::copy(engine.state().begin(), engine.state().end(), words.mutable_data());
            return py::make_tuple(words, engine.position());
        },
        "The simulator's MT19937-64 state: (312 uint64 words, position of the next output).",
        "engine_state for a simulator of any dimension.");
    def_for_simulators<>(
        m, "release_grid", [](auto& simulator) { simulator.release_grid(); },
        "Free the simulator's spatial grid, which its next attempt builds again; the packing does not change.",
        "release_grid for a simulator of any dimension.");
    // This has to be saved separately because the spheres do not tell it: a rejected attempt may
    // have drawn a larger radius than those that were accepted.
    def_for_simulators<>(
        m, "largest_radius_seen", [](const auto& simulator) { return idle(simulator).largest_radius_seen(); },
        "The largest radius any attempt of the simulator drew since construction or reset.",
        "largest_radius_seen for a simulator of any dimension.");
    // The template arguments repeat the lambda's parameters after the simulator, in the same order
    // as the py::arg names further down. A new parameter has to be added in all three lists and in
    // restore_simulator.
    def_for_simulators<const DoubleArray&, const DoubleArray&, const WordArray&, const py::dict&, const WordArray&,
                       std::size_t, double, const DoubleArray&, const WordArray&>(
        m, "restore",
        [](auto& simulator, const DoubleArray& positions, const DoubleArray& radii, const WordArray& accepted_at,
           const py::dict& statistics, const WordArray& engine_words, std::size_t engine_position,
           double largest_radius_seen, const DoubleArray& attempted_positions, const WordArray& accepted_at_high) {
            restore_simulator(simulator, positions, radii, accepted_at, statistics, engine_words, engine_position,
                              largest_radius_seen, attempted_positions, accepted_at_high);
        },
        "Give a simulator a saved state (spheres, their acceptance times, a dict of statistics, engine state, largest "
        "radius drawn, attempted positions), so that it goes on exactly as the saved one would have. Counts no "
        "attempt. Attempt counts past 2**64 - 1 are given as exact ints, and the high words of acceptance times "
        "past it, one per sphere, as accepted_at_high (empty: none).",
        "restore for a simulator of any dimension: positions and attempted_positions (N, d).", py::arg("positions"),
        py::arg("radii"), py::arg("accepted_at"), py::arg("statistics"), py::arg("engine_words"),
        py::arg("engine_position"), py::arg("largest_radius_seen"), py::arg("attempted_positions"),
        py::arg("accepted_at_high") = py::array_t<std::uint64_t>(0));
    def_for_simulators<>(
        m, "voxel_state",
        [](const auto& simulator) {
            const auto* space = idle(simulator).available_space();
            // Without an available space the words stay empty, which tells such a checkpoint from
            // one of a voxel run. The vector is a value of its own, so the array is filled from a
            // finished state.
            const std::vector<std::uint64_t> words = space != nullptr ? space->state() : std::vector<std::uint64_t>{};
            py::array_t<std::uint64_t> array(static_cast<py::ssize_t>(words.size()));
            std::copy(words.begin(), words.end(), array.mutable_data());
            return array;
        },
        "The state of a voxel run besides the spheres, counters and engine (radius classes, voxels, refinement, the "
        "skip in progress) as uint64 words; empty before run_voxel_attempts is first called.",
        "voxel_state for a simulator of any dimension.");
    def_for_simulators<const WordArray&>(
        m, "restore_voxel_state",
        [](auto& simulator, const WordArray& words) {
            // The span below takes the element count and ignores the shape, so an array with more
            // axes would be read as one flat list without this check.
            if (words.ndim() != 1) {
                throw py::value_error("the voxel state must be a list of words.");
            }
            // The span points into the argument's memory, which is kept alive for the length of
            // this call. idle refuses the change while a run is going on in another thread.
            idle(simulator).restore_available_space(std::span<const std::uint64_t>(words.data(), words.size()));
        },
        "After restore: take over a voxel_state of the saved run, so that run_voxel_attempts goes on as it would "
        "have; ValueError, changing nothing, for words that cannot be one.",
        "restore_voxel_state for a simulator of any dimension.", py::arg("words"));
}

}  // namespace spherefill::bindings
