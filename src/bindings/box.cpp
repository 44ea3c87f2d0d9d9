// Domain: the box a packing fills.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <sstream>
#include <string>

#include "families.hpp"
#include "text.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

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

}  // namespace

std::string domain_repr(const Domain& d) {
    std::ostringstream text;
    text << "Domain(length_x=" << float_text(d.length_x) << ", length_y=" << float_text(d.length_y)
         << ", length_z=" << float_text(d.length_z)
         << ", periodic=" << py::repr(periodic_argument_of(d)).cast<std::string>() << ")";
    return text.str();
}

void register_box(py::module_& m) {
    py::class_<Domain>(m, "Domain",
                       "Axis-aligned box from the origin to (length_x, length_y, length_z). periodic=True wraps "
                       "all three axes, False gives walls on all six sides, and three bools (x, y, z) choose per "
                       "axis, e.g. (True, True, False) for a slab with walls along z. Immutable.")
        .def(py::init(&domain_from), py::arg("length_x"), py::arg("length_y"), py::arg("length_z"),
             py::arg("periodic") = false)
        .def_readonly("length_x", &Domain::length_x)
        .def_readonly("length_y", &Domain::length_y)
        .def_readonly("length_z", &Domain::length_z)
        .def_property_readonly("periodic", [](const Domain& d) { return fully_periodic(d); },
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
}

}  // namespace spherefill::bindings
