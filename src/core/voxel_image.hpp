#pragma once
// Voxel images of a packing: how much of each voxel the spheres fill, or which sphere fills its centre.
//
// Each voxel is sampled on a regular sub-grid of `subsamples` points per axis, at the centres of the
// sub-cells. A point counts as solid when it lies strictly inside a sphere, so a point where two touching
// spheres meet is counted by neither and nothing is counted twice in a packing without overlaps. Along a
// periodic axis a sphere that crosses a face also fills the voxels at the opposite face.

#include <array>
#include <cstdint>
#include <span>

#include "geometry.hpp"

namespace spherefill {

struct VoxelGrid {
    std::array<double, 3> lengths{};      // box edges
    std::array<bool, 3> periodic{};       // per axis
    std::array<std::int64_t, 3> shape{};  // voxels per axis; the image is stored with z fastest (C order)
};

// Adds, for every voxel, the number of its subsamples^3 points that lie inside a sphere to `counts`
// (shape[0] * shape[1] * shape[2] entries). Throws std::invalid_argument for an empty shape or subsamples < 1.
void count_solid_subsamples(const VoxelGrid& grid, std::span<const Vec3> centres, std::span<const double> radii,
                            int subsamples, std::span<std::uint32_t> counts);

// Writes into `labels` the index of the sphere whose interior holds each voxel centre, -1 where none does.
void label_voxel_centres(const VoxelGrid& grid, std::span<const Vec3> centres, std::span<const double> radii,
                         std::span<std::int64_t> labels);

}  // namespace spherefill
