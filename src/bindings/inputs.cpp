// Spheres a run starts from, and lists of radii to place instead of drawing them.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <string>

#include "any_dimension.hpp"
#include "arrays.hpp"
#include "core/simulation/simulator.hpp"
#include "families.hpp"
#include "samplers/given_radii.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

// Checks both shapes before the first sphere is placed, so a shape error leaves the simulator as
// it was. Positions of shape (0, D) with no radii pass and place nothing.
template <int D>
void place_spheres(Simulator<D>& simulator, const DoubleArray& positions, const DoubleArray& radii) {
    // The number of axes is tested first because shape(1) on a one-dimensional array would raise
    // IndexError instead of this message.
    if (positions.ndim() != 2 || positions.shape(1) != D) {
        throw py::value_error("positions must have shape (N, " + std::to_string(D) + ").");
    }
    if (radii.ndim() != 1 || radii.shape(0) != positions.shape(0)) {
        throw py::value_error("radii must have shape (N,), one per position.");
    }
    // The index D * i + a below reads positions as tightly packed rows: with D = 3, the centre of
    // sphere 2 is p[6], p[7], p[8].
    const double* p = positions.data();
    const double* r = radii.data();
    for (py::ssize_t i = 0; i < radii.shape(0); ++i) {
        Point<D> centre;
        for (int a = 0; a < D; ++a) {
            centre[a] = p[D * i + a];
        }
        simulator.place(centre, r[i]);
    }
}

}  // namespace

// RadiusSampler has to be registered before this runs, because pybind11 refuses a class whose base
// type it does not know yet.
void register_inputs(py::module_& m) {
    // The smart_holder lets one Python-created sampler be shared with C++ owners through a
    // shared_ptr, so a simulator and the script can hold the same object and both see its
    // progress.
    py::class_<GivenRadiusSampler, RadiusSampler, py::smart_holder>(
        m, "GivenRadiusSampler",
        "The radius source of a run that places given radii in order (see place_given_radii): sample() returns "
        "the radius of the sphere being placed.")
        .def(py::init<std::vector<double>, std::uint64_t>(), py::arg("radii"), py::arg("tries_per_sphere"))
        .def("min_radius", &GivenRadiusSampler::min_radius, "Smallest given radius (0 when there is none).")
        .def_property_readonly("radii", &GivenRadiusSampler::radii, "The radii in the order they are placed.")
        .def_property_readonly("next", &GivenRadiusSampler::next,
                               "Index of the sphere being placed; len(radii) once all are handled.")
        .def_property_readonly("skipped", &GivenRadiusSampler::skipped, "Indices of the skipped spheres.")
        .def_property_readonly("done", &GivenRadiusSampler::done)
        .def_property_readonly("tries_per_sphere", &GivenRadiusSampler::tries_per_sphere,
                               "Attempts each radius gets before it is skipped.")
        .def_property_readonly("tries", &GivenRadiusSampler::tries,
                               "Attempts made so far for the sphere being placed.")
        .def("restore_progress", &GivenRadiusSampler::restore_progress, py::arg("next"), py::arg("tries"),
             py::arg("skipped"),
             "Take over the progress of a sampler of the same radii saved between two attempts of its run "
             "(next, tries and skipped as its properties say); ValueError, changing nothing, when it cannot be "
             "one.")
        .def("__repr__", [](const GivenRadiusSampler& s) {
            // Skipped radii count as handled: with next at 7, ten radii and two skipped, this
            // reads "7 of 10 radii handled, 2 skipped".
            return "<GivenRadiusSampler " + std::to_string(s.next()) + " of " + std::to_string(s.radii().size()) +
                   " radii handled, " + std::to_string(s.skipped().size()) + " skipped>";
        });

    // The template arguments list the Python arguments that follow the simulator, and the generic
    // lambda is instantiated for the simulator's type. Here the sampler drives the simulator
    // through place_next, since it has to know how each attempt ended to move on or skip.
    def_for_simulators<GivenRadiusSampler&, std::uint64_t>(
        m, "place_given_radii",
        [](auto& simulator, GivenRadiusSampler& sampler, std::uint64_t budget) {
            return sampler.place_next(simulator, budget);
        },
        "Attempts of the simulator (built with `sampler`) for the given radii in order, each with up to its "
        "tries_per_sphere, until `budget` attempts are made, all are placed or skipped, or a limit of the "
        "simulator stops it; returns the attempts made.",
        "place_given_radii for a simulator of any dimension.", py::arg("sampler"), py::arg("budget"));
    // The dimension comes from the simulator argument, so positions are checked against it: a
    // two-dimensional simulator refuses an (N, 3) array. Overlaps and walls are not tested at this
    // level, which is why the caller must have done so.
    def_for_simulators<const DoubleArray&, const DoubleArray&>(
        m, "place_spheres",
        [](auto& simulator, const DoubleArray& positions, const DoubleArray& radii) {
            place_spheres(simulator, positions, radii);
        },
        "Files spheres into the simulator as they are, without attempts (wrapped along periodic axes); the "
        "caller has checked that they neither overlap nor cross a wall.",
        "place_spheres for a simulator of any dimension: positions (N, d).", py::arg("positions"), py::arg("radii"));
}

}  // namespace spherefill::bindings
