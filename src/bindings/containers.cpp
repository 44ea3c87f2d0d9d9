// Container: the cylinder, ball and voxel image a run may fill instead of a box, as the simulator holds them.
// spherefill.Cylinder, Ball and Mask (python/spherefill/containers.py) describe them and make these.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>

#include "any_dimension.hpp"
#include "arrays.hpp"
#include "families.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

using OpenArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// The pointer is converted to the base type by hand because AnyContainer's constructor deduces D
// from a shared_ptr<const Container<D>>, and template deduction does not look through the
// conversion from a shared_ptr to CylinderContainer.
AnyContainer cylinder(double radius, double height, int axis, bool periodic) {
    return AnyContainer(std::shared_ptr<const Container<3>>(
        std::make_shared<CylinderContainer>(radius, height, axis, periodic)));
}

// A dimension outside 1 to 8 throws std::invalid_argument in with_dimension, which Python receives
// as ValueError.
AnyContainer ball(int dimensions, double radius, double inner_radius) {
    return with_dimension(dimensions, [&](auto d) {
        return AnyContainer(
            std::shared_ptr<const Container<d>>(std::make_shared<BallContainer<d>>(radius, inner_radius)));
    });
}

AnyContainer mask(const OpenArray& open, double voxel_size, const std::vector<bool>& periodic) {
    const int dimensions = static_cast<int>(open.ndim());
    // Must come before the loop below, which reads periodic[a] for each axis of the image without
    // a bounds check.
    if (static_cast<int>(periodic.size()) != dimensions) {
        throw py::value_error("periodic needs one flag per axis of the image.");
    }
    // The number of axes of the array chooses the dimension, so an array with no axes or with more
    // than eight is refused here.
    return with_dimension(dimensions, [&](auto d) {
        std::array<std::size_t, d> shape;
        std::array<bool, d> wraps;
        for (std::size_t a = 0; a < static_cast<std::size_t>(d); ++a) {
            shape[a] = static_cast<std::size_t>(open.shape(static_cast<py::ssize_t>(a)));
            wraps[a] = periodic[a];
        }
        // Declared outside the inner block so that the finished container outlives it; the
        // AnyContainer is made once the interpreter lock is held again.
        std::shared_ptr<const Container<d>> held;
        {
            // Meanwhile the constructor gets only plain C++ values and a raw pointer into `open`,
            // which the caller's argument keeps alive. If it throws, unwinding takes the lock back
            // before pybind11 turns the exception into a Python one.
            py::gil_scoped_release unlocked;  // the distance transform of a large image takes seconds
            held = std::make_shared<MaskContainer<d>>(shape, open.data(), voxel_size, wraps);
        }
        return AnyContainer(std::move(held));
    });
}

// Whether each sphere lies inside the container by its own test (the walls of the bounding box's closed axes
// included), keeping `padding` clear.
py::array_t<bool> admits(const AnyContainer& container, const DoubleArray& positions, const DoubleArray& radii,
                         double padding) {
    return container.visit([&](const auto& held) {
        constexpr int D = std::decay_t<decltype(*held)>::dimensions;
        // Throws unless the array has exactly D columns, so positions of another dimension never
        // reach the test.
        const std::vector<Point<D>> points = points_from<D>(positions, "positions");
        // The loop reads radii through a raw pointer, so a shorter array would be read past its
        // end without this check.
        if (radii.ndim() != 1 || static_cast<std::size_t>(radii.shape(0)) != points.size()) {
            throw py::value_error("radii must have shape (N,), one per position.");
        }
        py::array_t<bool> inside(static_cast<py::ssize_t>(points.size()));
        bool* out = inside.mutable_data();
        // Negative padding counts as none, and so does NaN, since the comparison is false for it.
        const double p = padding > 0.0 ? padding : 0.0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double r = radii.data()[i];
            const Point<D> centre = wrap(held->box(), points[i]);
            // Both tests have to pass: the first is against the bounding box, the second against
            // the shape itself. The box test takes radius and padding apart, the shape their sum:
            // radius 0.5 with padding 0.1 asks for a clearance of 0.6.
            out[i] = contains(held->box(), centre, r, p) && held->admits(centre, p + r);
        }
        return inside;
    });
}

}  // namespace

void register_containers(py::module_& m) {
    // No constructor is bound, so Python gets a Container only from the three functions registered
    // after it.
    py::class_<AnyContainer>(m, "Container",
                             "A cylinder, ball or voxel image as the simulator fills it; made by cylinder_container, "
                             "ball_container or mask_container (spherefill.Cylinder, Ball and Mask make them).")
        .def_property_readonly("box", &AnyContainer::box, "The bounding box, from the origin.")
        .def_property_readonly("dimensions", &AnyContainer::dimensions)
        .def_property_readonly(
            "volume", [](const AnyContainer& c) { return c.visit([](const auto& held) { return held->volume(); }); },
            "The volume packing fractions are measured against.")
        .def("admits", &admits, py::arg("positions"), py::arg("radii"), py::arg("padding") = 0.0,
             "Whether each sphere lies wholly inside, keeping `padding` clear: the simulator's own test.");
    // Defined after the class because pybind11 writes the signature into the docstring at this
    // point, and a return type not yet registered would appear under its C++ name.
    m.def("cylinder_container", &cylinder, py::arg("radius"), py::arg("height"), py::arg("axis"),
          py::arg("periodic"), "A cylinder along axis 0, 1 or 2 whose axis passes through (R, R) across it.");
    m.def("ball_container", &ball, py::arg("dimensions"), py::arg("radius"), py::arg("inner_radius"),
          "A ball (a shell when inner_radius > 0) centred at (R, ..., R).");
    m.def("mask_container", &mask, py::arg("open"), py::arg("voxel_size"), py::arg("periodic"),
          "A voxel image: nonzero voxels may be filled; voxel i covers [i s, (i + 1) s) along each axis.");
}

}  // namespace spherefill::bindings
