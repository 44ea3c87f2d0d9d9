// The simulator module: Options, SphereConfiguration and Simulator. Domain, RadiusSampler, Result and
// Statistics cross the boundary as the classes that the package's other modules register.
#include "module_requirements.hpp"

#include <stdexcept>

#include "arrays.hpp"
#include "claims.hpp"
#include "collection.hpp"
#include "core/simulation/simulator.hpp"

namespace py = pybind11;
using namespace spherefill;
using bindings::idle;
using bindings::points_to_numpy;
using bindings::values_to_numpy;

namespace {

// The value of an Options setter. It converts exactly as the field's own type does, but its signature names
// the type as the module always has ("typing.SupportsInt"), where later pybind11 3.0 releases print
// "typing.SupportsInt | typing.SupportsIndex".
template <class T>
struct SetterValue {
    T value;
};

}  // namespace

namespace pybind11::detail {

template <class T>
struct type_caster<SetterValue<T>> {
    PYBIND11_TYPE_CASTER(SetterValue<T>, io_name<std::is_integral_v<T>>("typing.SupportsInt", "int",
                                                                         "typing.SupportsFloat", "float"));

    bool load(handle source, bool convert) {
        make_caster<T> field;
        if (!field.load(source, convert)) {
            return false;
        }
        value.value = cast_op<T>(field);
        return true;
    }

    static handle cast(const SetterValue<T>& source, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(source.value, policy, parent);
    }
};

}  // namespace pybind11::detail

namespace {

// A read-write property of Options, rendered as def_readwrite renders one, with the setter value above.
template <class T>
void bind_number(py::class_<Options>& options, const char* name, T Options::*field) {
    options.def_property(
        name, py::cpp_function([field](const Options& o) -> const T& { return o.*field; }, py::is_method(options)),
        py::cpp_function([field](Options& o, const SetterValue<T>& v) { o.*field = v.value; },
                         py::is_method(options)));
}

// What Python holds as a SphereConfiguration: the simulator's own record, reached through the simulator on
// every read. A run without the interpreter lock (spherefill._types.run_attempts) grows the record's arrays and
// may move them; a view that pointed at the record itself would then read freed memory from another thread.
// Going through the simulator lets each read first make sure no such run holds it.
struct ConfigurationView {
    const Simulator<3>* simulator;

    const SphereConfiguration& record() const { return idle(*simulator).sphere_configuration(); }
};

}  // namespace

PYBIND11_MODULE(sphfill, m) {
    m.doc() = "Random sequential addition of non overlapping spheres in a 3D box";

    py::class_<Options> options(m, "Options");
    options.def(py::init<>());
    bind_number(options, "random_seed", &Options::random_seed);
    bind_number(options, "maximum_attempts", &Options::maximum_attempts);
    bind_number(options, "maximum_spheres", &Options::maximum_spheres);
    bind_number(options, "maximum_consecutive_rejections", &Options::maximum_consecutive_rejections);
    bind_number(options, "target_packing_fraction", &Options::target_packing_fraction);
    bind_number(options, "minimum_center_separation_addition", &Options::minimum_center_separation_addition);
    bind_number(options, "containment_padding", &Options::containment_padding);
    bind_number(options, "spatial_grid_cell_size", &Options::spatial_grid_cell_size);
    options.def_readwrite("store_attempt_positions", &Options::store_attempt_positions);

    py::class_<ConfigurationView>(m, "SphereConfiguration")
        .def_property_readonly("count",
                               [](const ConfigurationView& v) -> std::size_t { return v.record().radii.size(); })
        .def("total_sphere_volume", [](const ConfigurationView& v) { return v.record().total_sphere_volume(); })
        .def("positions_numpy", [](const ConfigurationView& v) { return points_to_numpy(v.record().positions); })
        .def("radii_numpy", [](const ConfigurationView& v) { return values_to_numpy(v.record().radii); });

    py::class_<Simulator<3>> simulator(m, "Simulator",
                                       py::custom_type_setup(bindings::enable_garbage_collection<Simulator<3>>));
    // The statistics and the box render as read-only members do: "(self: sphfill.Simulator) -> ...".
    auto member = [&simulator](auto getter) { return py::cpp_function(getter, py::is_method(simulator)); };
    simulator
        .def(py::init<const Domain&, std::shared_ptr<RadiusSampler>, const Options&>(), py::arg("domain"),
             py::arg("radius_sampler"), py::arg("options"))
        .def("_cpp_reset", [](Simulator<3>& s) { idle(s).reset(); })
        .def("_cpp_run", [](Simulator<3>& s) { return idle(s).run(); })
        .def("_cpp_attempt_single_insertion", [](Simulator<3>& s) { return idle(s).attempt_single_insertion(); })
        .def_property_readonly("sphere_configuration",
                               py::cpp_function([](const Simulator<3>& s) { return ConfigurationView{&idle(s)}; },
                                                py::is_method(simulator), py::keep_alive<0, 1>()))
        .def_property_readonly("_cpp_statistics",
                               member([](const Simulator<3>& s) -> const Statistics& { return idle(s).statistics(); }),
                               py::return_value_policy::reference_internal)
        .def_property_readonly("domain", member([](const Simulator<3>& s) -> const Domain& { return s.domain(); }),
                               py::return_value_policy::reference_internal)
        .def("_cpp_attempted_positions_numpy",
             [](const Simulator<3>& s) { return points_to_numpy(idle(s).attempted_positions()); });
}
