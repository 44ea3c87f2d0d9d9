// RadiusSampler, its subclasses written in Python, and the built-in samplers.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <string>

#include "core/geometry/radius_sampler.hpp"
#include "engine.hpp"
#include "families.hpp"
#include "samplers/samplers.hpp"
#include "samplers/tabulated.hpp"
#include "text.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

// A Python number as a double; anything else is a TypeError that names the method.
double number_from(const py::handle& value, const char* method) {
    const double result = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 both on failure and for a Python number equal to -1.0, so the
    // error indicator has to tell the two apart. A sampler that really returns -1.0 gets that
    // value handed on, as does one that returns NaN or infinity: this function checks the type of
    // the result, not its range.
    if (result == -1.0 && PyErr_Occurred()) {
        // Only a value that is not a number is the sampler's fault; KeyboardInterrupt, MemoryError and the
        // errors of its own __float__ pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        // The pending error is dropped first because the attribute lookup and the string
        // conversion below call into Python, which must not happen with an error set. A sample()
        // that returns None ends up as "RadiusSampler.sample() must return a real number, not
        // NoneType".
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
    // Looked up on the first call and then kept, so RadiusSampler must already be registered by
    // that time. That holds because a PyRadiusSampler comes into being through the constructor
    // bound in register_samplers.
    static const py::detail::type_info* const sampler_type = py::detail::get_type_info(typeid(RadiusSampler));
    // Finds the existing Python object for this C++ address and creates no wrapper. The handle is
    // empty when the address has no Python instance, which counts as having no override.
    const py::handle self = py::detail::get_object_handle(sampler, sampler_type);
    if (!self) {
        return py::none();
    }
    // The result is a bound method, so callers pass the arguments without self. A failed lookup,
    // whatever its cause, is cleared and treated as a missing override.
    py::object method = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), name.ptr()));
    if (!method) {
        PyErr_Clear();
        return py::none();
    }
    // Without an override in the subclass, the lookup finds the method bound in register_samplers.
    // Calling that one would make the virtual call again, land back in PyRadiusSampler and recurse
    // without end, so it counts as no override.
    if (py::reinterpret_borrow<py::function>(method).is_cpp_function()) {
        return py::none();
    }
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    // No Python code is running on this thread, so the call cannot be a super() call from the
    // override.
    if (frame == nullptr) {
        return method;
    }
    // PyFrame_GetCode returns a new reference; `code_reference` takes it over so that each return
    // below releases it.
    PyCodeObject* code = PyFrame_GetCode(frame);
    const py::object code_reference = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
    // A function without positional parameters or with another name cannot be the override calling
    // its base, so the costlier look at its local variables is skipped. This is the usual way out
    // when a sampler is called from ordinary Python code.
    if (code->co_argcount == 0 || PyUnicode_Compare(code->co_name, name.ptr()) != 0) {
        return method;
    }
    // A method of that name is running: it is the override itself if its first argument is this instance.
    const py::object locals = py::reinterpret_steal<py::object>(PyEval_GetFrameLocals());
    // Parameters come first among a function's variable names, so entry 0 is the first parameter
    // whatever it is called. It exists because co_argcount was found to be nonzero above.
    const py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(code));
    if (!locals || !names) {
        PyErr_Clear();
        return method;
    }
    // The lookup fails if the running function has deleted its first parameter. The caller then
    // cannot be recognised as this instance, and the override is used.
    const py::object caller_self =
        py::reinterpret_steal<py::object>(PyObject_GetItem(locals.ptr(), PyTuple_GET_ITEM(names.ptr(), 0)));
    if (!caller_self) {
        PyErr_Clear();
        return method;
    }
    // Identity of the instance decides, not just the name. If a sampler's sample() calls
    // super().sample(engine), the first argument is this very object and the result is None. If it
    // calls inner.sample(engine) on a second sampler through C++, the names match but the objects
    // differ, so the override of `inner` is still found.
    return caller_self.ptr() == self.ptr() ? py::none() : method;
}

// The Python override of `name`, called with `count` arguments; `missing` is the error when there is none.
py::object call_override(const RadiusSampler* sampler, const py::str& name, const char* missing,
                         PyObject* const* arguments, std::size_t count) {
    const py::object method = python_override(sampler, name);
    // Reached when the subclass lacks the method, and also when its override calls super(), since
    // there is no base implementation to fall back on. pybind11_fail throws a std::runtime_error,
    // which Python sees as a RuntimeError.
    if (method.is_none()) {
        py::pybind11_fail(missing);
    }
    // `arguments` leaves out self, which the bound method supplies, and may be null when `count`
    // is 0. A null result means that the override raised; error_already_set carries that Python
    // exception through the C++ callers.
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

// Turns C++ virtual calls into calls of the Python subclass's methods: take the interpreter lock,
// find the override, call it and convert its result with number_from. The second base is
// pybind11's support for keeping the Python half of the object alive while C++ owns it under
// smart_holder; without that half there would be no override to find.
class PyRadiusSampler : public RadiusSampler, public py::trampoline_self_life_support {
public:
    double sample(RandomEngine& engine) override {
        // The caller may have released the lock, and taking it again when it is already held is
        // harmless. It comes before everything else because creating the name already needs
        // Python, and being declared first it is released last, after the locals below have been
        // destroyed.
        py::gil_scoped_acquire gil;
        static const py::str& name = interned("sample");
        const auto [handle, view] = engine_view(engine);
        // The destructor calls detach() on a normal return and also when the override raises or
        // returns something that is not a number. It is declared after `handle`, so it runs while
        // `handle` is still in scope.
        struct DetachAfterCall {
            EngineHandle* view;
            ~DetachAfterCall() { view->detach(); }
        } detach_after_call{view};
        // The vectorcall takes an array of object pointers; the address of this local serves as an
        // array of one and stays valid for the whole call.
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
        // This does not go through call_override because a missing override is no error here. The
        // qualified call below bypasses virtual dispatch and so cannot come back to this method.
        const py::object method = python_override(this, name);
        if (method.is_none()) {
            return RadiusSampler::min_radius();
        }
        PyObject* value = PyObject_Vectorcall(method.ptr(), nullptr, 0, nullptr);
        if (value == nullptr) {
            throw py::error_already_set();
        }
        // The temporary object owns the returned value until number_from has read it, and then
        // drops the reference while the lock is still held.
        return number_from(py::reinterpret_steal<py::object>(value), "min_radius");
    }
};

// Names RadiusSampler as the base, so that the built-in samplers are accepted wherever a
// RadiusSampler is expected, and uses the same holder as that base, as pybind11 requires. No
// trampoline is given: C++ does not call methods that a Python class derived from, say,
// ConstantRadiusSampler overrides, and samples_in_python is false for it.
template <class Sampler, class... Extra>
py::class_<Sampler, RadiusSampler, py::smart_holder> sampler_class(py::module_& m, const char* name,
                                                                   const char* doc) {
    return py::class_<Sampler, RadiusSampler, py::smart_holder>(m, name, doc);
}

}  // namespace

// A sampler written in Python: it may read the simulator, and each call needs the interpreter.
bool samples_in_python(const RadiusSampler* sampler) {
    // The dynamic type decides, so this is true for objects built through the trampoline and false
    // for the built-in samplers and for null.
    return dynamic_cast<const PyRadiusSampler*>(sampler) != nullptr;
}

// RadiusSampler has to be registered first, since pybind11 looks up the base when a derived class
// is registered. The built-in samplers then share one pattern: read-only parameters, a repr
// written like a constructor call, and a pickle state made of the constructor's parameters, so
// that unpickling builds the object through its constructor.
void register_samplers(py::module_& m) {
    // Calling sample() on a Python subclass reaches its override directly. The bindings below
    // serve the built-in samplers and super() calls, and they dispatch virtually. A subclass must
    // call super().__init__() because that is what creates the C++ object behind it.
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

    // The state is a tuple read back by position: a radius of 0.5 pickles as (0.5,) and is
    // restored as ConstantRadiusSampler(0.5). float_text writes digits that read back to the same
    // double, so the repr loses no precision either.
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
                // The positions must match the tuple written above: mean, std, low, high. All four
                // are doubles, so a swapped pair would compile and silently restore a different
                // distribution.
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

    // The lists are converted by value in both directions, so changing a list read from `radii` or
    // `weights` leaves the sampler as it was. Weights need not add up to 1: [1, 3] stands for
    // probabilities 0.25 and 0.75.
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

    // The constructor takes the basis as text, but the pickle state below stores the enum value
    // itself, which can only be converted to and from Python once this type is registered.
    py::enum_<TabulatedRadiusSampler::Basis>(m, "TableBasis")
        .value("number", TabulatedRadiusSampler::Basis::number)
        .value("volume", TabulatedRadiusSampler::Basis::volume);
    sampler_class<TabulatedRadiusSampler>(
        m, "TabulatedRadiusSampler",
        "Radii following a size table (a sieve curve): sizes (radii) and the cumulative fraction below each, "
        "by='number' (of spheres) or by='volume' (mass at uniform density), linear in the radius between two "
        "sizes. cumulative starts at 0 and may end at 1 or 100.")
        .def(py::init([](std::vector<double> sizes, std::vector<double> cumulative, const std::string& by) {
                 // Checked before the choice below, which takes anything other than "number" as
                 // volume. Without this test a misspelt "nubmer" would quietly give a table by
                 // volume.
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
                // The third entry is the enum value rather than its name, so restoring calls the
                // C++ constructor directly and does not pass through the text check of the Python
                // constructor.
                return TabulatedRadiusSampler(t[0].cast<std::vector<double>>(), t[1].cast<std::vector<double>>(),
                                              t[2].cast<TabulatedRadiusSampler::Basis>());
            }));
}

}  // namespace spherefill::bindings
