// Voxel images of a packing: solid fraction or sphere label per voxel.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "arrays.hpp"
#include "core/containers/voxel_image.hpp"
#include "families.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

// Builds the grid that both image functions hand to their kernel. They call it before
// image_of_shape, so a refused shape raises ValueError before memory is asked for. The shape is
// what is checked here; lengths and periodic flags pass through as given.
template <int D>
VoxelGrid<D> voxel_grid(const std::array<double, D>& lengths, const std::array<bool, D>& periodic,
                        const std::array<std::int64_t, D>& shape) {
    // The image is allocated from the shape before the kernel sees it: a product that overflows would make
    // NumPy's size (and the kernel's indices) wrap around.
    std::int64_t voxels = 1;
    // For a shape of (4, 5, 6) the running product goes 1, 4, 20, 120. It serves the check alone
    // and is dropped afterwards.
    for (const std::int64_t n : shape) {
        // The product would not reveal this by itself: axes of -2 and -3 multiply to a plausible
        // 6, and a zero axis would hide the size of the others.
        if (n < 1) {
            throw py::value_error("Every axis needs at least one voxel.");
        }
        // The builtin stores the product in voxels and returns true when it does not fit: 2^32 by
        // 2^31 gives 2^63, one past the largest signed value, and is refused.
        if (__builtin_mul_overflow(voxels, n, &voxels)) {
            throw py::value_error("The image has more voxels than can be counted in 64 bits.");
        }
    }
    return {lengths, periodic, shape};
}

// Returns a C-ordered array, the last axis varying fastest, with memory that is not initialised,
// so the caller has to see that its voxels are written.
template <class T, int D>
py::array_t<T> image_of_shape(const std::array<std::int64_t, D>& shape) {
    return py::array_t<T>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

// Converts the Python input to C++ vectors while the interpreter lock is held, then lets the
// kernel write straight into the NumPy array's memory, so the finished image is not copied.
template <int D>
py::array_t<std::uint32_t> voxel_counts(const DoubleArray& positions, const DoubleArray& radii,
                                        const std::array<double, D>& lengths, const std::array<bool, D>& periodic,
                                        const std::array<std::int64_t, D>& shape, int subsamples) {
    const std::vector<Point<D>> centres = points_from<D>(positions, "positions");
    const std::vector<double> values = values_from<double>(radii, "radii");
    const VoxelGrid<D> grid = voxel_grid<D>(lengths, periodic, shape);
    py::array_t<std::uint32_t> counts = image_of_shape<std::uint32_t, D>(shape);
    std::span<std::uint32_t> image(counts.mutable_data(), static_cast<std::size_t>(counts.size()));
    // A new array holds whatever its memory held before, so the counts are set to zero before the
    // kernel gets them.
    std::fill(image.begin(), image.end(), 0u);
    {
        // From here the code touches just vectors, the grid and a raw span, no Python objects. The
        // inner block ends the release before counts is returned, since handling a Python object
        // needs the lock again.
        py::gil_scoped_release unlocked;
        count_solid_subsamples<D>(grid, centres, values, subsamples, image);
    }
    return counts;
}

// Takes the same path as voxel_counts, with one sample point per voxel instead of subsamples. The
// labels are signed because -1 stands for a voxel centre in no sphere.
template <int D>
py::array_t<std::int64_t> voxel_labels(const DoubleArray& positions, const DoubleArray& radii,
                                       const std::array<double, D>& lengths, const std::array<bool, D>& periodic,
                                       const std::array<std::int64_t, D>& shape) {
    const std::vector<Point<D>> centres = points_from<D>(positions, "positions");
    const std::vector<double> values = values_from<double>(radii, "radii");
    const VoxelGrid<D> grid = voxel_grid<D>(lengths, periodic, shape);
    py::array_t<std::int64_t> labels = image_of_shape<std::int64_t, D>(shape);
    std::span<std::int64_t> image(labels.mutable_data(), static_cast<std::size_t>(labels.size()));
    {
        // As in voxel_counts, the inputs are already copied and the array is kept alive by labels,
        // so other Python threads may run during the kernel.
        py::gil_scoped_release unlocked;
        label_voxel_centres<D>(grid, centres, values, image);
    }
    return labels;
}

// The functions for images of D axes: positions (N, D), and lengths, periodic and shape of D entries each.
template <int D>
void register_images_of(py::module_& m, const char* counts_doc, const char* labels_doc) {
    // The array parameters take exactly D entries, so lengths, periodic and shape settle which
    // overload a call reaches: two lengths do not convert to the three-dimensional version, and
    // pybind11 goes on to the next one.
    m.def("voxel_counts", &voxel_counts<D>, py::arg("positions"), py::arg("radii"), py::arg("lengths"),
          py::arg("periodic"), py::arg("shape"), py::arg("subsamples"), counts_doc);
    m.def("voxel_labels", &voxel_labels<D>, py::arg("positions"), py::arg("radii"), py::arg("lengths"),
          py::arg("periodic"), py::arg("shape"), labels_doc);
}

}  // namespace

// The three calls register overloads under the same two names, which pybind11 tries in the order
// they were added.
void register_images(py::module_& m) {
    // Three dimensions first: their signatures and documentation lead, as before disks and rods had images.
    register_images_of<3>(m,
                          "Per voxel, how many of its subsamples**3 sample points lie strictly inside a sphere "
                          "(uint32).",
                          "Per voxel, the index of the sphere holding its centre, or -1 (int64).");
    register_images_of<2>(m,
                          "The image of disks (positions (N, 2), two lengths, flags and pixel counts): per pixel, "
                          "how many of its subsamples**2 sample points lie strictly inside a disk (uint32).",
                          "The image of disks (positions (N, 2)): per pixel, the index of the disk holding its "
                          "centre, or -1 (int64).");
    register_images_of<1>(m,
                          "The image of rods on a line (positions (N, 1), one length, flag and cell count): per "
                          "cell, how many of its subsamples sample points lie strictly inside a rod (uint32).",
                          "The image of rods on a line (positions (N, 1)): per cell, the index of the rod holding "
                          "its centre, or -1 (int64).");
}

}  // namespace spherefill::bindings
