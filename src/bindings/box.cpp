// Domain and Box: the box a packing fills, in three dimensions and in any.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <sstream>
#include <string>

#include "any_dimension.hpp"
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
    // The shortest form stands for each choice: walls everywhere give False, three periodic axes
    // give True, and (True, True, False) stays a tuple. Hashing and pickling use this form too, so
    // periodic=True and periodic=(True, True, True) yield the same value.
    if (fully_periodic(d) || !partly_periodic(d)) {
        return py::bool_(fully_periodic(d));
    }
    return periodic_axes_of(d);
}

// `periodic` is one bool for all `axes`, or a tuple or list of one bool per axis. `count` and `which` name such a
// list in messages: "three" and "(x, y, z)" for a Domain.
std::vector<bool> periodic_flags(const py::handle& periodic, std::size_t axes, const std::string& count,
                                 const std::string& which) {
    // Tested first so that a string such as "xyz" gets a message of its own instead of reaching
    // the bool conversion at the end.
    if (py::isinstance<py::str>(periodic)) {
        throw py::type_error("periodic must be a bool or " + count + " bools " + which + ", not a string.");
    }
    // Only a tuple or a list is read per axis; any other object goes to the single conversion at
    // the end.
    if (py::isinstance<py::tuple>(periodic) || py::isinstance<py::list>(periodic)) {
        const auto flags = py::reinterpret_borrow<py::sequence>(periodic);
        // The callers index the result by axis without a bounds check (flags[2] in domain_from,
        // periodic[a] in as_box), so the count must match exactly.
        if (flags.size() != axes) {
            throw py::value_error("periodic must be one bool or " + count + " " + which + ", got " +
                                  std::to_string(flags.size()) + " values.");
        }
        std::vector<bool> result;
        for (const auto flag : flags) {
            // The cast converts as well as checks: a number counts by its truth value, so 1 is
            // true, and an object without one makes the cast throw.
            result.push_back(flag.cast<bool>());
        }
        return result;
    }
    // One value is repeated for each axis: True with axes = 3 gives {true, true, true}.
    return std::vector<bool>(axes, periodic.cast<bool>());
}

// Serves both the constructor and unpickling, so a restored Domain passes the same checks on
// periodic as a new one.
Domain domain_from(double length_x, double length_y, double length_z, const py::handle& periodic) {
    const std::vector<bool> flags = periodic_flags(periodic, 3, "three", "(x, y, z)");
    return make_domain(length_x, length_y, length_z, flags[0], flags[1], flags[2]);
}

// Values the grid refuses (lengths that are not positive and finite) are refused at the first attempt, as for
// a Domain; only the shape of the arguments is checked here.
AnyBox box_from(const std::vector<double>& lengths, const py::handle& periodic) {
    // Keeps each box made from Python within the dimensions that with_dimension can dispatch; no
    // lengths at all are refused here too.
    if (lengths.empty() || lengths.size() > static_cast<std::size_t>(largest_dimension)) {
        throw py::value_error("A box needs 1 to 8 lengths, one per axis; got " + std::to_string(lengths.size()) +
                              ".");
    }
    // The number of axes becomes the count in messages: two lengths with three flags give
    // "periodic must be one bool or 2 (one per axis), got 3 values."
    const std::string axes = std::to_string(lengths.size());
    // Both vectors have one entry per axis from here on, which as_box and the tuples below rely
    // on.
    return {lengths, periodic_flags(periodic, lengths.size(), axes, "(one per axis)")};
}

// A tuple, not a list, because __hash__ puts it inside the tuple it hashes. py::tuple(n) starts
// with empty slots, so the loop has to fill each one.
py::tuple box_lengths(const AnyBox& box) {
    py::tuple lengths(box.lengths.size());
    for (std::size_t a = 0; a < box.lengths.size(); ++a) {
        lengths[a] = py::float_(box.lengths[a]);
    }
    return lengths;
}

py::tuple box_periodic_axes(const AnyBox& box) {
    py::tuple flags(box.periodic.size());
    for (std::size_t a = 0; a < box.periodic.size(); ++a) {
        flags[a] = py::bool_(box.periodic[a]);
    }
    return flags;
}

// Would be true for a box without axes, but box_from refuses such a box.
bool wraps_every_axis(const AnyBox& box) {
    return std::all_of(box.periodic.begin(), box.periodic.end(), [](bool wraps) { return wraps; });
}

// One bool when the axes agree, else one per axis: what Box(..., periodic=) takes back.
py::object box_periodic_argument(const AnyBox& box) {
    // Flags {false, false} give False and {true, false} give (True, False). A box with one axis
    // always collapses to a single bool, so (True,) comes back as True.
    const bool none = std::none_of(box.periodic.begin(), box.periodic.end(), [](bool wraps) { return wraps; });
    if (wraps_every_axis(box) || none) {
        return py::bool_(wraps_every_axis(box));
    }
    return box_periodic_axes(box);
}

// Formats through Python's own repr, so floats keep enough digits to be read back, as in
// Box(lengths=(1.0, 2.0), periodic=(True, False)).
std::string box_repr(const AnyBox& box) {
    return "Box(lengths=" + py::repr(box_lengths(box)).cast<std::string>() +
           ", periodic=" + py::repr(box_periodic_argument(box)).cast<std::string>() + ")";
}

}  // namespace

// Stands outside the unnamed namespace, so other translation units can link to it.
std::string domain_repr(const Domain& d) {
    std::ostringstream text;
    text << "Domain(length_x=" << float_text(d.length_x) << ", length_y=" << float_text(d.length_y)
         << ", length_z=" << float_text(d.length_z)
         << ", periodic=" << py::repr(periodic_argument_of(d)).cast<std::string>() << ")";
    return text.str();
}

void register_box(py::module_& m) {
    // Python gets getters and no setters, so the hash of a Domain used as a dictionary key cannot
    // change under it.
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
        .def_property_readonly(
            "lengths", [](const Domain& d) { return py::make_tuple(d.length_x, d.length_y, d.length_z); },
            "The edge lengths (length_x, length_y, length_z), as Box.lengths gives a box's.")
        .def_property_readonly("dimensions", [](const Domain&) { return 3; }, "3: the axes x, y and z.")
        .def("__repr__", &domain_repr)
        .def("__eq__",
             [](const Domain& a, const Domain& b) {
                 // The flags are compared as Python tuples, axis by axis. Because of is_operator,
                 // comparing with an object of another type returns NotImplemented instead of
                 // raising TypeError, so Python can fall back to its default answer.
                 return a.length_x == b.length_x && a.length_y == b.length_y && a.length_z == b.length_z &&
                        periodic_axes_of(a).equal(periodic_axes_of(b));
             },
             py::is_operator())
        .def("__hash__",
             [](const Domain& d) {
                 // Built from the same lengths and flags that __eq__ compares, so equal domains
                 // hash alike; a field added to one has to be added to the other.
                 return py::hash(py::make_tuple(d.length_x, d.length_y, d.length_z, periodic_argument_of(d)));
             })
        .def(py::pickle(
            [](const Domain& d) {
                // The state is the constructor's four arguments in order; the restoring function
                // below reads them by position, so the two must change together.
                return py::make_tuple(d.length_x, d.length_y, d.length_z, periodic_argument_of(d));
            },
            [](const py::tuple& t) {
                if (t.size() != 4) {
                    throw py::value_error("Invalid Domain state.");
                }
                return domain_from(t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(), t[3]);
            }));

    py::class_<AnyBox>(m, "Box",
                       "Axis-aligned box from the origin to `lengths`, in as many dimensions as it has lengths (1 to "
                       "8): a line of rods, a plane of disks, a volume of spheres or a space of hyperspheres. "
                       "periodic=True wraps every axis, False gives walls at both ends of every axis, and one bool "
                       "per axis chooses axis by axis. Immutable.")
        .def(py::init(&box_from), py::arg("lengths"), py::arg("periodic") = false)
        .def_property_readonly("lengths", &box_lengths, "The edge lengths, one per axis.")
        .def_property_readonly("periodic_axes", &box_periodic_axes, "Whether each axis is periodic.")
        .def_property_readonly("periodic", [](const AnyBox& b) { return wraps_every_axis(b); },
                               "Whether every axis is periodic (False for a box with walls along any axis; see "
                               "periodic_axes).")
        .def_property_readonly("dimensions", &AnyBox::dimensions, "The number of axes.")
        .def_property_readonly(
            "volume",
            [](const AnyBox& b) {
                // Box<d> needs its dimension at compile time. The argument d is an
                // integral_constant, whose value is part of its type, so it can serve as the
                // template argument of as_box.
                return with_dimension(b.dimensions(), [&](auto d) { return box_volume(b.as_box<d>()); });
            },
            "Box volume: the product of the lengths, from the first.")
        .def("__repr__", &box_repr)
        .def(
            "__eq__",
            [](const AnyBox& a, const AnyBox& b) { return a.lengths == b.lengths && a.periodic == b.periodic; },
            py::is_operator())
        .def("__hash__",
             [](const AnyBox& b) { return py::hash(py::make_tuple(box_lengths(b), box_periodic_argument(b))); })
        .def(py::pickle([](const AnyBox& b) { return py::make_tuple(box_lengths(b), box_periodic_argument(b)); },
                        [](const py::tuple& t) {
                            if (t.size() != 2) {
                                throw py::value_error("Invalid Box state.");
                            }
                            // Goes through box_from, so a state with no lengths, too many of them
                            // or the wrong number of flags is refused just as in the constructor.
                            return box_from(t[0].cast<std::vector<double>>(), t[1]);
                        }));
}

}  // namespace spherefill::bindings
