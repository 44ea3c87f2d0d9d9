// Voxel images of a packing: solid fraction or sphere label per voxel.
#include "module_requirements.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "arrays.hpp"
#include "core/voxel_image.hpp"
#include "families.hpp"

namespace py = pybind11;

namespace spherefill::bindings {

namespace {

VoxelGrid voxel_grid(const std::array<double, 3>& lengths, const std::array<bool, 3>& periodic,
                     const std::array<std::int64_t, 3>& shape) {
    // The image is allocated from the shape before the kernel sees it: a product that overflows would make
    // NumPy's size (and the kernel's indices) wrap around.
    std::int64_t voxels = 1;
    for (const std::int64_t n : shape) {
        if (n < 1) {
            throw py::value_error("Every axis needs at least one voxel.");
        }
        if (__builtin_mul_overflow(voxels, n, &voxels)) {
            throw py::value_error("The image has more voxels than can be counted in 64 bits.");
        }
    }
    return {lengths, periodic, shape};
}

py::array_t<std::uint32_t> voxel_counts(const DoubleArray& positions, const DoubleArray& radii,
                                        const std::array<double, 3>& lengths, const std::array<bool, 3>& periodic,
                                        const std::array<std::int64_t, 3>& shape, int subsamples) {
    const std::vector<Vec3> centres = points_from(positions, "positions");
    const std::vector<double> values = values_from<double>(radii, "radii");
    const VoxelGrid grid = voxel_grid(lengths, periodic, shape);
    py::array_t<std::uint32_t> counts({shape[0], shape[1], shape[2]});
    std::span<std::uint32_t> image(counts.mutable_data(), static_cast<std::size_t>(counts.size()));
    std::fill(image.begin(), image.end(), 0u);
    {
        py::gil_scoped_release unlocked;
        count_solid_subsamples(grid, centres, values, subsamples, image);
    }
    return counts;
}

py::array_t<std::int64_t> voxel_labels(const DoubleArray& positions, const DoubleArray& radii,
                                       const std::array<double, 3>& lengths, const std::array<bool, 3>& periodic,
                                       const std::array<std::int64_t, 3>& shape) {
    const std::vector<Vec3> centres = points_from(positions, "positions");
    const std::vector<double> values = values_from<double>(radii, "radii");
    const VoxelGrid grid = voxel_grid(lengths, periodic, shape);
    py::array_t<std::int64_t> labels({shape[0], shape[1], shape[2]});
    std::span<std::int64_t> image(labels.mutable_data(), static_cast<std::size_t>(labels.size()));
    {
        py::gil_scoped_release unlocked;
        label_voxel_centres(grid, centres, values, image);
    }
    return labels;
}

}  // namespace

void register_images(py::module_& m) {
    m.def("voxel_counts", &voxel_counts, py::arg("positions"), py::arg("radii"), py::arg("lengths"),
          py::arg("periodic"), py::arg("shape"), py::arg("subsamples"),
          "Per voxel, how many of its subsamples**3 sample points lie strictly inside a sphere (uint32).");
    m.def("voxel_labels", &voxel_labels, py::arg("positions"), py::arg("radii"), py::arg("lengths"),
          py::arg("periodic"), py::arg("shape"),
          "Per voxel, the index of the sphere holding its centre, or -1 (int64).");
}

}  // namespace spherefill::bindings
