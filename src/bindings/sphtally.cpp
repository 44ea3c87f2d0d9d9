// The statistics module: gives the Statistics record its Python class, in the interpreter-wide registry.
#include "module_requirements.hpp"

#include "statistics/statistics.hpp"

namespace py = pybind11;
using spherefill::Statistics;

// The fields are bound read-only and there is no constructor, so Python can neither create nor
// alter a record, only read one that C++ hands over. The class is not local to this module, which
// lets other extension modules return a Statistics. This module must be imported before they do,
// or the conversion fails with a TypeError for an unregistered type.
PYBIND11_MODULE(sphtally, m) {
    py::class_<Statistics>(m, "Statistics")
        .def_readonly("attempted_insertions", &Statistics::attempted_insertions)
        .def_readonly("accepted_insertions", &Statistics::accepted_insertions)
        .def_readonly("rejected_insertions", &Statistics::rejected_insertions)
        .def_readonly("consecutive_rejections", &Statistics::consecutive_rejections)
        .def_readonly("sphere_count", &Statistics::sphere_count)
        .def_readonly("packing_fraction_geometry", &Statistics::packing_fraction_geometry)
        .def_readonly("packing_fraction_simulator", &Statistics::packing_fraction_simulator)
        .def_readonly("radius_min", &Statistics::radius_min)
        .def_readonly("radius_max", &Statistics::radius_max)
        .def_readonly("radius_mean", &Statistics::radius_mean)
        .def_readonly("radius_median", &Statistics::radius_median)
        .def_readonly("radius_std", &Statistics::radius_std)
        .def_readonly("total_runtime_seconds", &Statistics::total_runtime_seconds)
        .def("print", &Statistics::print);
}
