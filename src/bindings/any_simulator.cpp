// AnySimulator: the simulator of a Box of any dimension, with the surface of sphfill.Simulator, and the view of
// its spheres.
#include "module_requirements.hpp"

#include "any_dimension.hpp"
#include "arrays.hpp"
#include "claims.hpp"
#include "collection.hpp"
#include "families.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

// What Python holds as the spheres of an AnySimulator: like sphfill's SphereConfiguration, it reads through the
// simulator on every call, so that a run holding the simulator on another thread is refused rather than raced.
struct AnyConfigurationView {
    // Not owned: sphere_configuration ties the simulator's lifetime to the view with keep_alive,
    // so the pointer stays valid for as long as Python holds the view.
    const AnySimulator* simulator;

    // Picks the Simulator<d> held, lets idle throw if a run has claimed it, and only then passes
    // its configuration to f. The callers below return a number or a newly filled array, so
    // nothing they hand out still points into the simulator once the check is past.
    template <class F>
    decltype(auto) read(F&& f) const {
        return simulator->visit([&](const auto& s) -> decltype(auto) { return f(idle(s).sphere_configuration()); });
    }
};

}  // namespace

void register_any_simulator(py::module_& m) {
    // No constructor is bound, so Python obtains a view only through
    // AnySimulator.sphere_configuration, which sets up the lifetime that the raw pointer needs.
    py::class_<AnyConfigurationView>(m, "AnyConfiguration",
                                     "The spheres of an AnySimulator, read through it: positions (N, d) and radii.")
        .def_property_readonly("count",
                               [](const AnyConfigurationView& v) {
                                   return v.read([](const auto& spheres) { return spheres.radii.size(); });
                               })
        .def("total_sphere_volume",
             [](const AnyConfigurationView& v) {
                 return v.read([](const auto& spheres) { return spheres.total_sphere_volume(); });
             },
             "Sum of the ball volumes of the spheres, in index order.")
        .def("positions_numpy",
             [](const AnyConfigurationView& v) {
                 return v.read([](const auto& spheres) { return points_to_numpy(spheres.positions); });
             },
             "The centres as a new (N, d) float64 array.")
        .def("radii_numpy",
             [](const AnyConfigurationView& v) {
                 return v.read([](const auto& spheres) { return values_to_numpy(spheres.radii); });
             },
             "The radii as a new (N,) float64 array.");

    py::class_<AnySimulator> simulator(m, "AnySimulator",
                                       "Random sequential addition in a Box of any dimension (1 to 8): the surface "
                                       "of sphfill.Simulator, with positions of d coordinates.",
                                       py::custom_type_setup(enable_garbage_collection<AnySimulator>));
    // Makes a getter that is already a method of the class. Passed on as a py::cpp_function, it
    // does not get the reference_internal policy that pybind11 gives a bare lambda, so a property
    // that needs that policy, such as _cpp_statistics, has to name it.
    auto member = [&simulator](auto getter) { return py::cpp_function(getter, py::is_method(simulator)); };
    // Calls that change the simulator also pass through idle, so one that a run has claimed raises
    // RuntimeError before the core is entered.
    simulator
        .def(py::init<const AnyBox&, std::shared_ptr<RadiusSampler>, const Options&>(), py::arg("box"),
             py::arg("radius_sampler"), py::arg("options"))
        .def(py::init<const AnyContainer&, std::shared_ptr<RadiusSampler>, const Options&>(), py::arg("container"),
             py::arg("radius_sampler"), py::arg("options"),
             "A simulator that fills the container, proposing centres over its bounding box.")
        .def("_cpp_reset", [](AnySimulator& s) { s.visit([](auto& held) { idle(held).reset(); }); })
        .def("_cpp_run", [](AnySimulator& s) { s.visit([](auto& held) { idle(held).complete_run(); }); },
             "Attempts until a limit or the target stops the run, then the final statistics.")
        .def("_cpp_attempt_single_insertion",
             [](AnySimulator& s) { return s.visit([](auto& held) { return idle(held).attempt_single_insertion(); }); })
        .def_property_readonly("sphere_configuration",
                               py::cpp_function(
                                   [](const AnySimulator& s) {
                                       // Called only for its exception: a claimed simulator is
                                       // refused as soon as the view is asked for.
                                       // AnyConfigurationView::read checks again on each call,
                                       // because a run may start after the view was made.
                                       s.visit([](const auto& held) { idle(held); });
                                       return AnyConfigurationView{&s};
                                   },
                                   py::is_method(simulator), py::keep_alive<0, 1>()))
        .def_property_readonly("_cpp_statistics", member([](const AnySimulator& s) -> const Statistics& {
                                   // The return type is spelled out on both lambdas: plain auto
                                   // would drop the reference, and the outer lambda would then
                                   // return a reference to a temporary copy. With
                                   // reference_internal, Python sees the simulator's own
                                   // Statistics and keeps the simulator alive meanwhile.
                                   return s.visit([](const auto& held) -> const Statistics& {
                                       return idle(held).statistics();
                                   });
                               }),
                               py::return_value_policy::reference_internal)
        .def_property_readonly("box", member([](const AnySimulator& s) { return s.box(); }))
        .def_property_readonly("dimensions", member([](const AnySimulator& s) { return s.dimensions(); }))
        .def("_cpp_attempted_positions_numpy", [](const AnySimulator& s) {
            return s.visit([](const auto& held) { return points_to_numpy(idle(held).attempted_positions()); });
        });
}

}  // namespace spherefill::bindings
