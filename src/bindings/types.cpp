// spherefill._types: the box, the radius samplers, the engine view that samplers receive, and the run result.
// Registered globally so that the simulator module accepts and returns them.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/geometry.hpp"
#include "core/radius_sampler.hpp"
#include "core/random_engine.hpp"
#include "core/result.hpp"
#include "core/simulator.hpp"
#include "core/voxel_image.hpp"
#include "inputs.hpp"
#include "numpy_export.hpp"
#include "samplers/samplers.hpp"
#include "samplers/tabulated.hpp"
#include "statistics/statistics.hpp"

namespace py = pybind11;
using namespace spherefill;
using bindings::points_to_numpy;
using bindings::values_to_numpy;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using LabelArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Python's repr of a float: shortest text that reads back to the same double.
std::string float_text(double value) {
    return py::repr(py::float_(value)).cast<std::string>();
}

// The engine a sampler draws from. During a simulator's call to sample() it views the simulator's own engine,
// and only for that call; constructed from Python it owns an engine of its own.
class EngineHandle {
public:
    explicit EngineHandle(std::uint64_t seed) : owned_(std::make_unique<RandomEngine>(seed)), engine_(owned_.get()) {}
    explicit EngineHandle(RandomEngine& borrowed) : engine_(&borrowed) {}

    RandomEngine& engine() const {
        if (engine_ == nullptr) {
            throw std::runtime_error(
                "This RandomEngine belonged to one call of sample() and can no longer be used; draw only "
                "inside sample().");
        }
        return *engine_;
    }
    void attach(RandomEngine& borrowed) { engine_ = &borrowed; }
    void detach() { engine_ = nullptr; }

private:
    std::unique_ptr<RandomEngine> owned_;
    RandomEngine* engine_;
};

// A Python number as a double; anything else is a TypeError that names the method.
double number_from(const py::handle& value, const char* method) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) {
        // Only a value that is not a number is the sampler's fault; KeyboardInterrupt, MemoryError and the
        // errors of its own __float__ pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        throw py::type_error(std::string("RadiusSampler.") + method + "() must return a real number, not " +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    return result;
}

// The Python method `name` that overrides a RadiusSampler method on the instance behind `sampler`; None when
// there is none, or when the call comes from that very method (its super() call), as py::get_override
// decides. Written out because the sampler is called on every attempt: this version reuses the interned
// name and the type record, and compares names without building strings.
py::object python_override(const RadiusSampler* sampler, const py::str& name) {
    static const py::detail::type_info* const sampler_type = py::detail::get_type_info(typeid(RadiusSampler));
    const py::handle self = py::detail::get_object_handle(sampler, sampler_type);
    if (!self) {
        return py::none();
    }
    py::object method = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), name.ptr()));
    if (!method) {
        PyErr_Clear();
        return py::none();
    }
    if (py::reinterpret_borrow<py::function>(method).is_cpp_function()) {
        return py::none();
    }
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) {
        return method;
    }
    PyCodeObject* code = PyFrame_GetCode(frame);
    const py::object code_reference = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
    if (code->co_argcount == 0 || PyUnicode_Compare(code->co_name, name.ptr()) != 0) {
        return method;
    }
    // A method of that name is running: it is the override itself if its first argument is this instance.
    const py::object locals = py::reinterpret_steal<py::object>(PyEval_GetFrameLocals());
    const py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(code));
    if (!locals || !names) {
        PyErr_Clear();
        return method;
    }
    const py::object caller_self =
        py::reinterpret_steal<py::object>(PyObject_GetItem(locals.ptr(), PyTuple_GET_ITEM(names.ptr(), 0)));
    if (!caller_self) {
        PyErr_Clear();
        return method;
    }
    return caller_self.ptr() == self.ptr() ? py::none() : method;
}

// The Python override of `name`, called with `count` arguments; `missing` is the error when there is none.
py::object call_override(const RadiusSampler* sampler, const py::str& name, const char* missing,
                         PyObject* const* arguments, std::size_t count) {
    const py::object method = python_override(sampler, name);
    if (method.is_none()) {
        py::pybind11_fail(missing);
    }
    PyObject* value = PyObject_Vectorcall(method.ptr(), arguments, count, nullptr);
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Names interned once and kept for the life of the process (destroying them at exit could outlive Python).
const py::str& interned(const char* text) {
    return *new py::str(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text)));
}

// A RandomEngine object viewing `engine`, for one call of sample(). The previous call's object is reused when
// nothing but this function holds it any more (a sampler that kept it sees it stay detached), which spares
// an allocation on every attempt.
std::pair<py::object, EngineHandle*> engine_view(RandomEngine& engine) {
    static py::object& spare = *new py::object();
    static EngineHandle* spare_view = nullptr;
    if (spare && Py_REFCNT(spare.ptr()) == 1) {
        spare_view->attach(engine);
    } else {
        spare = py::cast(EngineHandle(engine));
        spare_view = spare.cast<EngineHandle*>();
    }
    return {spare, spare_view};
}

class PyRadiusSampler : public RadiusSampler, public py::trampoline_self_life_support {
public:
    double sample(RandomEngine& engine) override {
        py::gil_scoped_acquire gil;
        static const py::str& name = interned("sample");
        const auto [handle, view] = engine_view(engine);
        struct DetachAfterCall {
            EngineHandle* view;
            ~DetachAfterCall() { view->detach(); }
        } detach_after_call{view};
        PyObject* argument = handle.ptr();
        return number_from(
            call_override(this, name, "RadiusSampler subclasses must implement sample(self, engine).", &argument, 1),
            "sample");
    }

    double max_radius() const override {
        py::gil_scoped_acquire gil;
        static const py::str& name = interned("max_radius");
        return number_from(
            call_override(this, name, "RadiusSampler subclasses must implement max_radius(self).", nullptr, 0),
            "max_radius");
    }

    // Optional in Python: without an override the smallest radius is unknown (0).
    double min_radius() const override {
        py::gil_scoped_acquire gil;
        static const py::str& name = interned("min_radius");
        const py::object method = python_override(this, name);
        if (method.is_none()) {
            return RadiusSampler::min_radius();
        }
        PyObject* value = PyObject_Vectorcall(method.ptr(), nullptr, 0, nullptr);
        if (value == nullptr) {
            throw py::error_already_set();
        }
        return number_from(py::reinterpret_steal<py::object>(value), "min_radius");
    }
};

// A sampler written in Python: it may read the simulator, and each call needs the interpreter.
bool samples_in_python(const Simulator& simulator) {
    return dynamic_cast<const PyRadiusSampler*>(simulator.radius_sampler().get()) != nullptr;
}

// Holds a simulator for a run without the interpreter lock: meanwhile the simulator module refuses every other
// thread's call on it, and a second run is refused here.
// The simulator, unless a run without the interpreter lock holds it on another thread: reading it meanwhile
// would race with that run. (Calls that change it are refused by the simulator itself.)
const Simulator& idle(const Simulator& simulator) {
    if (simulator.claimed()) {
        throw std::runtime_error("This Simulator is running in another thread; wait until that run has ended.");
    }
    return simulator;
}

class ExclusiveRun {
public:
    explicit ExclusiveRun(Simulator& simulator) : simulator_(simulator) {
        if (!simulator.try_claim()) {
            throw std::runtime_error("This Simulator is running in another thread; wait until that run has ended.");
        }
    }
    ExclusiveRun(const ExclusiveRun&) = delete;
    ExclusiveRun& operator=(const ExclusiveRun&) = delete;
    ~ExclusiveRun() { simulator_.release_claim(); }

private:
    Simulator& simulator_;
};

std::uint64_t run_attempts(Simulator& simulator, std::uint64_t budget) {
    if (samples_in_python(simulator)) {
        // Every attempt calls Python, which needs the interpreter lock anyway.
        return simulator.run_attempts(budget);
    }
    const ExclusiveRun exclusive(simulator);
    const py::gil_scoped_release release;
    return simulator.run_attempts(budget);
}

void set_threads(Simulator& simulator, unsigned threads, std::size_t batch_size) {
    // Beyond any machine's cores; each thread costs a stack.
    constexpr unsigned maximum_threads = 1024;
    if (threads > maximum_threads) {
        throw py::value_error("threads must be between 0 and 1024, got " + std::to_string(threads) + ".");
    }
    const ExclusiveRun exclusive(simulator);
    // A sampler written in Python may look at the packing or change between calls, which drawing ahead would
    // not see: its attempts stay one at a time. (Its Python call costs more than the attempt's test anyway.)
    simulator.set_batching(samples_in_python(simulator) ? 0 : threads, batch_size);
}

template <class Sampler, class... Extra>
py::class_<Sampler, RadiusSampler, py::smart_holder> sampler_class(py::module_& m, const char* name,
                                                                   const char* doc) {
    return py::class_<Sampler, RadiusSampler, py::smart_holder>(m, name, doc);
}

py::tuple periodic_axes_of(const Domain& d) {
    return py::make_tuple(periodic_along(d, 0), periodic_along(d, 1), periodic_along(d, 2));
}

// True or False when the axes agree, else the three flags: what Domain(..., periodic=) takes back.
py::object periodic_argument_of(const Domain& d) {
    if (fully_periodic(d) || !partly_periodic(d)) {
        return py::bool_(fully_periodic(d));
    }
    return periodic_axes_of(d);
}

std::string domain_repr(const Domain& d) {
    std::ostringstream text;
    text << "Domain(length_x=" << float_text(d.length_x) << ", length_y=" << float_text(d.length_y)
         << ", length_z=" << float_text(d.length_z)
         << ", periodic=" << py::repr(periodic_argument_of(d)).cast<std::string>() << ")";
    return text.str();
}

// `periodic` is one bool for all three axes, or three bools (x, y, z).
Domain domain_from(double length_x, double length_y, double length_z, const py::handle& periodic) {
    if (py::isinstance<py::str>(periodic)) {
        throw py::type_error("periodic must be a bool or three bools (x, y, z), not a string.");
    }
    if (py::isinstance<py::tuple>(periodic) || py::isinstance<py::list>(periodic)) {
        const auto flags = py::reinterpret_borrow<py::sequence>(periodic);
        if (flags.size() != 3) {
            throw py::value_error("periodic must be one bool or three (x, y, z), got " +
                                  std::to_string(flags.size()) + " values.");
        }
        return make_domain(length_x, length_y, length_z, flags[0].cast<bool>(), flags[1].cast<bool>(),
                           flags[2].cast<bool>());
    }
    const bool all = periodic.cast<bool>();
    return make_domain(length_x, length_y, length_z, all, all, all);
}

std::vector<Vec3> points_from(const DoubleArray& array,
                              const char* name) {
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw py::value_error(std::string(name) + " must have shape (N, 3).");
    }
    std::vector<Vec3> points(static_cast<std::size_t>(array.shape(0)));
    const double* data = array.data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
    return points;
}

template <class T>
std::vector<T> values_from(const py::array_t<T, py::array::c_style | py::array::forcecast>& array, const char* name) {
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional.");
    }
    return {array.data(), array.data() + array.shape(0)};
}

py::array_t<std::int64_t> labels_to_numpy(const std::vector<std::int64_t>& labels) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(labels.size()));
    std::copy(labels.begin(), labels.end(), array.mutable_data());
    return array;
}

VoxelGrid voxel_grid(const std::array<double, 3>& lengths, const std::array<bool, 3>& periodic,
                     const std::array<std::int64_t, 3>& shape) {
    // The image is allocated from the shape before the kernel sees it: a product that overflows would make
    // NumPy's size (and the kernel's indices) wrap around.
    std::int64_t voxels = 1;
    for (const std::int64_t n : shape) {
        if (n < 1) {
            throw py::value_error("Every axis needs at least one voxel.");
        }
        if (__builtin_mul_overflow(voxels, n, &voxels)) {
            throw py::value_error("The image has more voxels than can be counted in 64 bits.");
        }
    }
    return {lengths, periodic, shape};
}

py::array_t<std::uint32_t> voxel_counts(const DoubleArray& positions, const DoubleArray& radii,
                                        const std::array<double, 3>& lengths, const std::array<bool, 3>& periodic,
                                        const std::array<std::int64_t, 3>& shape, int subsamples) {
    const std::vector<Vec3> centres = points_from(positions, "positions");
    const std::vector<double> values = values_from<double>(radii, "radii");
    const VoxelGrid grid = voxel_grid(lengths, periodic, shape);
    py::array_t<std::uint32_t> counts({shape[0], shape[1], shape[2]});
    std::span<std::uint32_t> image(counts.mutable_data(), static_cast<std::size_t>(counts.size()));
    std::fill(image.begin(), image.end(), 0u);
    {
        py::gil_scoped_release unlocked;
        count_solid_subsamples(grid, centres, values, subsamples, image);
    }
    return counts;
}

py::array_t<std::int64_t> voxel_labels(const DoubleArray& positions, const DoubleArray& radii,
                                       const std::array<double, 3>& lengths, const std::array<bool, 3>& periodic,
                                       const std::array<std::int64_t, 3>& shape) {
    const std::vector<Vec3> centres = points_from(positions, "positions");
    const std::vector<double> values = values_from<double>(radii, "radii");
    const VoxelGrid grid = voxel_grid(lengths, periodic, shape);
    py::array_t<std::int64_t> labels({shape[0], shape[1], shape[2]});
    std::span<std::int64_t> image(labels.mutable_data(), static_cast<std::size_t>(labels.size()));
    {
        py::gil_scoped_release unlocked;
        label_voxel_centres(grid, centres, values, image);
    }
    return labels;
}

Result make_result(const Domain& domain, const DoubleArray& positions,
                   const DoubleArray& radii,
                   const std::optional<DoubleArray>& attempted,
                   const std::optional<LabelArray>& labels) {
    Result result{domain, points_from(positions, "positions"), values_from<double>(radii, "radii"), {}, {}};
    if (result.positions.size() != result.radii.size()) {
        throw py::value_error("positions and radii must describe the same number of spheres.");
    }
    if (attempted) {
        result.attempted_positions = points_from(*attempted, "attempted_positions");
    }
    if (labels) {
        result.labels = values_from<std::int64_t>(*labels, "labels");
        if (!result.labels.empty() && result.labels.size() != result.radii.size()) {
            throw py::value_error("labels must be empty or hold one entry per sphere.");
        }
    }
    return result;
}

// A Statistics record from a dict of its fields by name; missing fields stay zero.
Statistics statistics_from(const py::dict& fields) {
    Statistics s;
    auto read = [&](const char* name, auto& field) {
        if (fields.contains(name)) {
            field = fields[name].cast<std::remove_reference_t<decltype(field)>>();
        }
    };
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

void restore_simulator(Simulator& simulator, const DoubleArray& positions, const DoubleArray& radii,
                       const WordArray& accepted_at, const py::dict& statistics, const WordArray& engine_words,
                       std::size_t engine_position, double largest_radius_seen,
                       const DoubleArray& attempted_positions) {
    if (engine_words.ndim() != 1 || engine_words.shape(0) != static_cast<py::ssize_t>(RandomEngine::state_size)) {
        throw py::value_error("engine_words must hold the 312 words of the engine state.");
    }
    std::array<std::uint64_t, RandomEngine::state_size> words{};
    std::copy(engine_words.data(), engine_words.data() + words.size(), words.begin());
    RandomEngine engine;
    engine.restore(words, engine_position);
    simulator.restore(points_from(positions, "positions"), values_from<double>(radii, "radii"),
                      values_from<std::uint64_t>(accepted_at, "accepted_at"), statistics_from(statistics), engine,
                      largest_radius_seen, points_from(attempted_positions, "attempted_positions"));
}

}  // namespace

PYBIND11_MODULE(_types, m) {
    m.doc() = "Box, radius samplers and run result of spherefill, shared with the simulator module.";

    py::class_<Domain>(m, "Domain",
                       "Axis-aligned box from the origin to (length_x, length_y, length_z). periodic=True wraps "
                       "all three axes, False gives walls on all six sides, and three bools (x, y, z) choose per "
                       "axis, e.g. (True, True, False) for a slab with walls along z. Immutable.")
        .def(py::init(&domain_from), py::arg("length_x"), py::arg("length_y"), py::arg("length_z"),
             py::arg("periodic") = false)
        .def_readonly("length_x", &Domain::length_x)
        .def_readonly("length_y", &Domain::length_y)
        .def_readonly("length_z", &Domain::length_z)
        .def_property_readonly("periodic", &fully_periodic,
                               "Whether all three axes are periodic (False for a box with walls along any axis; "
                               "see periodic_axes).")
        .def_property_readonly("periodic_axes", &periodic_axes_of, "Whether each axis (x, y, z) is periodic.")
        .def_property_readonly("volume", [](const Domain& d) { return box_volume(d); }, "Box volume.")
        .def("__repr__", &domain_repr)
        .def("__eq__",
             [](const Domain& a, const Domain& b) {
                 return a.length_x == b.length_x && a.length_y == b.length_y && a.length_z == b.length_z &&
                        periodic_axes_of(a).equal(periodic_axes_of(b));
             },
             py::is_operator())
        .def("__hash__",
             [](const Domain& d) {
                 return py::hash(py::make_tuple(d.length_x, d.length_y, d.length_z, periodic_argument_of(d)));
             })
        .def(py::pickle(
            [](const Domain& d) {
                return py::make_tuple(d.length_x, d.length_y, d.length_z, periodic_argument_of(d));
            },
            [](const py::tuple& t) {
                if (t.size() != 4) {
                    throw py::value_error("Invalid Domain state.");
                }
                return domain_from(t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(), t[3]);
            }));

    py::class_<EngineHandle>(m, "RandomEngine",
                             "The random engine a sampler draws from (MT19937-64). Inside sample() it is the "
                             "simulator's own engine, valid for that call only. RandomEngine(seed) makes a "
                             "free-standing engine, e.g. to try a sampler.")
        .def(py::init<std::uint64_t>(), py::arg("seed"))
        .def(
            "uniform", [](const EngineHandle& h, double a, double b) { return draw_uniform(h.engine(), a, b); },
            py::arg("a"), py::arg("b"), "One engine output mapped to [a, b): (b - a) * u + a.")
        .def(
            "next_u64", [](const EngineHandle& h) { return h.engine().next_u64(); },
            "One raw 64-bit engine output.");

    py::class_<RadiusSampler, PyRadiusSampler, py::smart_holder>(
        m, "RadiusSampler",
        "Base of all radius samplers. A Python subclass implements sample(self, engine) -> float and "
        "max_radius(self) -> float, optionally min_radius(self) -> float, and calls super().__init__().")
        .def(py::init<>())
        .def(
            "sample", [](RadiusSampler& s, const EngineHandle& h) { return s.sample(h.engine()); },
            py::arg("engine"), "Draw one radius.")
        .def("max_radius", &RadiusSampler::max_radius, "Upper bound of the radii this sampler produces.")
        .def("min_radius", &RadiusSampler::min_radius,
             "Lower bound of the radii this sampler produces; 0 when unknown. A Python subclass may define it "
             "(saturated packings need it positive).");

    sampler_class<ConstantRadiusSampler>(m, "ConstantRadiusSampler", "Every sphere has the same radius.")
        .def(py::init<double>(), py::arg("radius"))
        .def_property_readonly("radius", &ConstantRadiusSampler::radius)
        .def("__repr__",
             [](const ConstantRadiusSampler& s) { return "ConstantRadiusSampler(radius=" + float_text(s.radius()) + ")"; })
        .def(py::pickle([](const ConstantRadiusSampler& s) { return py::make_tuple(s.radius()); },
                        [](const py::tuple& t) { return ConstantRadiusSampler(t[0].cast<double>()); }));

    sampler_class<UniformRadiusSampler>(m, "UniformRadiusSampler", "Radii uniform in [low, high].")
        .def(py::init<double, double>(), py::arg("low"), py::arg("high"))
        .def_property_readonly("low", &UniformRadiusSampler::low)
        .def_property_readonly("high", &UniformRadiusSampler::high)
        .def("__repr__",
             [](const UniformRadiusSampler& s) {
                 return "UniformRadiusSampler(low=" + float_text(s.low()) + ", high=" + float_text(s.high()) + ")";
             })
        .def(py::pickle([](const UniformRadiusSampler& s) { return py::make_tuple(s.low(), s.high()); },
                        [](const py::tuple& t) {
                            return UniformRadiusSampler(t[0].cast<double>(), t[1].cast<double>());
                        }));

    sampler_class<NormalRadiusSampler>(m, "NormalRadiusSampler",
                                       "Normal radii (mean, std) truncated to [low, high].")
        .def(py::init<double, double, double, double>(), py::arg("mean"), py::arg("std"), py::arg("low"),
             py::arg("high"))
        .def_property_readonly("mean", &NormalRadiusSampler::mean)
        .def_property_readonly("std", &NormalRadiusSampler::std)
        .def_property_readonly("low", &NormalRadiusSampler::low)
        .def_property_readonly("high", &NormalRadiusSampler::high)
        .def("__repr__",
             [](const NormalRadiusSampler& s) {
                 return "NormalRadiusSampler(mean=" + float_text(s.mean()) + ", std=" + float_text(s.std()) +
                        ", low=" + float_text(s.low()) + ", high=" + float_text(s.high()) + ")";
             })
        .def(py::pickle(
            [](const NormalRadiusSampler& s) { return py::make_tuple(s.mean(), s.std(), s.low(), s.high()); },
            [](const py::tuple& t) {
                return NormalRadiusSampler(t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(),
                                           t[3].cast<double>());
            }));

    sampler_class<LogNormalRadiusSampler>(
        m, "LogNormalRadiusSampler", "Log-normal radii (median, sigma of the logarithm) truncated to [low, high].")
        .def(py::init<double, double, double, double>(), py::arg("median"), py::arg("sigma"), py::arg("low"),
             py::arg("high"))
        .def_property_readonly("median", &LogNormalRadiusSampler::median)
        .def_property_readonly("sigma", &LogNormalRadiusSampler::sigma)
        .def_property_readonly("low", &LogNormalRadiusSampler::low)
        .def_property_readonly("high", &LogNormalRadiusSampler::high)
        .def("__repr__",
             [](const LogNormalRadiusSampler& s) {
                 return "LogNormalRadiusSampler(median=" + float_text(s.median()) + ", sigma=" +
                        float_text(s.sigma()) + ", low=" + float_text(s.low()) + ", high=" + float_text(s.high()) +
                        ")";
             })
        .def(py::pickle(
            [](const LogNormalRadiusSampler& s) {
                return py::make_tuple(s.median(), s.sigma(), s.low(), s.high());
            },
            [](const py::tuple& t) {
                return LogNormalRadiusSampler(t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(),
                                              t[3].cast<double>());
            }));

    sampler_class<DiscreteRadiusSampler>(m, "DiscreteRadiusSampler",
                                         "radii[i] with probability weights[i] / sum(weights) (number fractions).")
        .def(py::init<std::vector<double>, std::vector<double>>(), py::arg("radii"), py::arg("weights"))
        .def_property_readonly("radii", &DiscreteRadiusSampler::radii)
        .def_property_readonly("weights", &DiscreteRadiusSampler::weights)
        .def("__repr__",
             [](const DiscreteRadiusSampler& s) {
                 return "DiscreteRadiusSampler(radii=" + py::repr(py::cast(s.radii())).cast<std::string>() +
                        ", weights=" + py::repr(py::cast(s.weights())).cast<std::string>() + ")";
             })
        .def(py::pickle([](const DiscreteRadiusSampler& s) { return py::make_tuple(s.radii(), s.weights()); },
                        [](const py::tuple& t) {
                            return DiscreteRadiusSampler(t[0].cast<std::vector<double>>(),
                                                         t[1].cast<std::vector<double>>());
                        }));

    py::enum_<TabulatedRadiusSampler::Basis>(m, "TableBasis")
        .value("number", TabulatedRadiusSampler::Basis::number)
        .value("volume", TabulatedRadiusSampler::Basis::volume);
    sampler_class<TabulatedRadiusSampler>(
        m, "TabulatedRadiusSampler",
        "Radii following a size table (a sieve curve): sizes (radii) and the cumulative fraction below each, "
        "by='number' (of spheres) or by='volume' (mass at uniform density), linear in the radius between two "
        "sizes. cumulative starts at 0 and may end at 1 or 100.")
        .def(py::init([](std::vector<double> sizes, std::vector<double> cumulative, const std::string& by) {
                 if (by != "number" && by != "volume") {
                     throw py::value_error("by must be 'number' or 'volume', got '" + by + "'.");
                 }
                 return TabulatedRadiusSampler(std::move(sizes), std::move(cumulative),
                                               by == "number" ? TabulatedRadiusSampler::Basis::number
                                                              : TabulatedRadiusSampler::Basis::volume);
             }),
             py::arg("sizes"), py::arg("cumulative"), py::arg("by") = "number")
        .def_property_readonly("sizes", &TabulatedRadiusSampler::sizes)
        .def_property_readonly("cumulative", &TabulatedRadiusSampler::cumulative)
        .def_property_readonly("by",
                               [](const TabulatedRadiusSampler& s) {
                                   return s.basis() == TabulatedRadiusSampler::Basis::number ? "number" : "volume";
                               })
        .def_property_readonly("number_fractions", &TabulatedRadiusSampler::number_fractions,
                               "Fraction of the spheres, by number, between each two sizes.")
        .def("min_radius", &TabulatedRadiusSampler::min_radius, "Smallest radius that carries material.")
        .def("__repr__",
             [](const TabulatedRadiusSampler& s) {
                 return "TabulatedRadiusSampler(sizes=" + py::repr(py::cast(s.sizes())).cast<std::string>() +
                        ", cumulative=" + py::repr(py::cast(s.cumulative())).cast<std::string>() + ", by='" +
                        (s.basis() == TabulatedRadiusSampler::Basis::number ? "number" : "volume") + "')";
             })
        .def(py::pickle(
            [](const TabulatedRadiusSampler& s) { return py::make_tuple(s.sizes(), s.cumulative(), s.basis()); },
            [](const py::tuple& t) {
                return TabulatedRadiusSampler(t[0].cast<std::vector<double>>(), t[1].cast<std::vector<double>>(),
                                              t[2].cast<TabulatedRadiusSampler::Basis>());
            }));

    bindings::register_inputs(m);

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
                return py::make_tuple(r.domain, points_to_numpy(r.positions), values_to_numpy(r.radii),
                                      points_to_numpy(r.attempted_positions), labels_to_numpy(r.labels));
            },
            [](const py::tuple& t) {
                if (t.size() != 5) {
                    throw py::value_error("Invalid Result state.");
                }
                return make_result(t[0].cast<Domain>(), t[1].cast<DoubleArray>(), t[2].cast<DoubleArray>(),
                                   t[3].cast<DoubleArray>(), t[4].cast<LabelArray>());
            }));

    m.def("run_attempts", &run_attempts, py::arg("simulator"), py::arg("budget"),
          "Run the attempt loop of Simulator._cpp_run() for at most `budget` attempts, without the final "
          "statistics; returns the attempts made. Chunks of it followed by _cpp_run() with maximum_attempts 0 "
          "give exactly the packing of one run. With a native sampler it runs without the interpreter lock, and "
          "other threads' calls on this simulator are refused until it returns.");
    m.def("set_threads", &set_threads, py::arg("simulator"), py::arg("threads"), py::arg("batch_size") = 0,
          "Make run_attempts draw attempts ahead in batches of `batch_size` (0: chosen as it runs) and check them on "
          "`threads` threads; 0 threads: one attempt at a time. The packing is the same for every setting. A "
          "sampler written in Python keeps one attempt at a time.");
    m.def(
        "accepted_at",
        [](const Simulator& simulator) {
            const auto& times = idle(simulator).accepted_at();
            py::array_t<std::uint64_t> array(static_cast<py::ssize_t>(times.size()));
            std::copy(times.begin(), times.end(), array.mutable_data());
            return array;
        },
        py::arg("simulator"),
        "The attempt number at which each sphere was accepted (its RSA time in attempts), as a new uint64 "
        "array in sphere order.");
    m.def("voxel_counts", &voxel_counts, py::arg("positions"), py::arg("radii"), py::arg("lengths"),
          py::arg("periodic"), py::arg("shape"), py::arg("subsamples"),
          "Per voxel, how many of its subsamples**3 sample points lie strictly inside a sphere (uint32).");
    m.def("voxel_labels", &voxel_labels, py::arg("positions"), py::arg("radii"), py::arg("lengths"),
          py::arg("periodic"), py::arg("shape"),
          "Per voxel, the index of the sphere holding its centre, or -1 (int64).");
    m.def(
        "run_voxel_attempts",
        [](Simulator& simulator, std::uint64_t budget, std::uint64_t work) {
            return simulator.run_voxel_attempts(budget, work);
        },
        py::arg("simulator"), py::arg("budget"), py::arg("work") = std::numeric_limits<std::uint64_t>::max(),
        "run_attempts by available-space sampling: at most `budget` attempts, counted as plain attempts (skipped "
        "certain rejections included); also stops once the packing is saturated or after `work` steps (plain "
        "attempts, darts or skips: a measure of time spent). Chunking does not change the run.");
    m.def(
        "certainly_saturated",
        [](Simulator& simulator, int levels) {
            idle(simulator);
            return AvailableSpace::certainly_saturated(simulator, levels);
        },
        py::arg("simulator"), py::arg("levels") = 20,
        "Whether no sphere of the sampler's smallest radius fits anywhere in the simulator's packing, as voxels "
        "refined `levels` times can prove (False when they cannot). Leaves the packing and the engine alone.");
    m.def(
        "available_space",
        [](const Simulator& simulator) {
            py::dict state;
            const AvailableSpace* space = idle(simulator).available_space();
            state["saturated"] = simulator.saturated();
            state["built"] = space != nullptr && space->built();
            state["level"] = space != nullptr ? space->level() : 0;
            state["voxels"] = space != nullptr ? space->voxel_count() : 0;
            state["radius_classes"] = space != nullptr ? space->class_count() : 0;
            state["bytes"] = space != nullptr ? space->bytes() : 0;
            state["measure"] = space != nullptr ? space->measure() : 1.0;
            return state;
        },
        py::arg("simulator"),
        "State of the simulator's available-space sampling: saturated, built, level, voxels, radius_classes, "
        "bytes (held by the voxel sets) and measure (the fraction of plain attempts that are not certain "
        "rejections).");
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
    m.def(
        "statistics_table", [](const Statistics& s) { return s.table(); }, py::arg("statistics"),
        "The statistics table as text: the same characters Statistics.print() writes.");
    m.def(
        "statistics_table",
        [](const py::dict& fields) { return statistics_from(fields).table(); },
        py::arg("statistics"), "The statistics table of a dict of the thirteen statistics fields.");
    m.def(
        "engine_state",
        [](const Simulator& simulator) {
            const RandomEngine& engine = idle(simulator).engine();
            py::array_t<std::uint64_t> words(static_cast<py::ssize_t>(RandomEngine::state_size));
            std::copy(engine.state().begin(), engine.state().end(), words.mutable_data());
            return py::make_tuple(words, engine.position());
        },
        py::arg("simulator"),
        "The simulator's MT19937-64 state: (312 uint64 words, position of the next output).");
    m.def(
        "release_grid", [](Simulator& simulator) { simulator.release_grid(); }, py::arg("simulator"),
        "Free the simulator's spatial grid, which its next attempt builds again; the packing does not change.");
    m.def(
        "largest_radius_seen", [](const Simulator& simulator) { return idle(simulator).largest_radius_seen(); },
        py::arg("simulator"), "The largest radius any attempt of the simulator drew since construction or reset.");
    m.def("restore", &restore_simulator, py::arg("simulator"), py::arg("positions"), py::arg("radii"),
          py::arg("accepted_at"), py::arg("statistics"), py::arg("engine_words"), py::arg("engine_position"),
          py::arg("largest_radius_seen"), py::arg("attempted_positions"),
          "Give a simulator a saved state (spheres, their acceptance times, a dict of statistics, engine state, largest radius drawn, "
          "attempted positions), so that it goes on exactly as the saved one would have. Counts no attempt.");
}
