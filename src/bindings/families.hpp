#pragma once
// The families of classes and functions of spherefill._types, each registered from a file of its own.

#include <pybind11/pybind11.h>

#include <string>

#include "core/geometry/geometry.hpp"
#include "core/simulation/simulator.hpp"

namespace spherefill::bindings {

// box.cpp: Domain, and Box (any dimension).
void register_box(pybind11::module_& m);
std::string domain_repr(const Domain& domain);
// engine.cpp: RandomEngine, the engine a sampler draws from.
void register_engine(pybind11::module_& m);
// samplers.cpp: RadiusSampler, its Python subclasses, and the built-in samplers.
void register_samplers(pybind11::module_& m);
// Whether a simulator draws its radii from a sampler written in Python (each call needs the interpreter).
bool samples_in_python(const RadiusSampler* sampler);
template <int D>
bool samples_in_python(const Simulator<D>& simulator) {
    return samples_in_python(simulator.radius_sampler().get());
}
// containers.cpp: Container, the cylinder, ball or voxel image a simulator may fill instead of its box.
void register_containers(pybind11::module_& m);
// any_simulator.cpp: AnySimulator, the simulator of a Box of any dimension, and the view of its spheres.
void register_any_simulator(pybind11::module_& m);
// inputs.cpp: spheres already in place and lists of radii to place.
void register_inputs(pybind11::module_& m);
// run.cpp: Result, and the functions that run a simulator and save or restore its state.
void register_run(pybind11::module_& m);
// images.cpp: voxel images of a packing.
void register_images(pybind11::module_& m);
// tiles.cpp: TileEngine, the engine of the tiled method.
void register_tiles(pybind11::module_& m);

}  // namespace spherefill::bindings
