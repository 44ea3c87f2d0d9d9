#pragma once
// What a run can start from besides a sampler: spheres already in place and a list of radii to place.

#include <pybind11/pybind11.h>

namespace spherefill::bindings {

void register_inputs(pybind11::module_& m);

}  // namespace spherefill::bindings
