#pragma once
// Voxel images of a packing: how much of each voxel the spheres fill, or which sphere fills its centre; a line
// of pixels for rods, a picture for disks, a volume for spheres.
//
// Each voxel is sampled on a regular sub-grid of `subsamples` points per axis, at the centres of the
// sub-cells. A point counts as solid when it lies strictly inside a sphere, so a point where two touching
// spheres meet is counted by neither and nothing is counted twice in a packing without overlaps. Along a
// periodic axis a sphere that crosses a face also fills the voxels at the opposite face.

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/geometry/geometry.hpp"

namespace spherefill {

// Images are made in 1, 2 and 3 dimensions.
inline constexpr int largest_image_dimension = 3;

template <int D>
struct VoxelGrid {
    std::array<double, D> lengths{};      // box edges
    std::array<bool, D> periodic{};       // per axis
    std::array<std::int64_t, D> shape{};  // voxels per axis; the image is stored with the last axis fastest (C order)
};

// Adds, for every voxel, the number of its subsamples^D points that lie inside a sphere to `counts` (the
// product of the shape entries). Throws std::invalid_argument for an empty shape or subsamples < 1.
template <int D>
void count_solid_subsamples(const VoxelGrid<D>& grid, std::type_identity_t<std::span<const Point<D>>> centres,
                            std::span<const double> radii, int subsamples, std::span<std::uint32_t> counts);

// Writes into `labels` the index of the sphere whose interior holds each voxel centre, -1 where none does.
template <int D>
void label_voxel_centres(const VoxelGrid<D>& grid, std::type_identity_t<std::span<const Point<D>>> centres,
                         std::span<const double> radii, std::span<std::int64_t> labels);

}  // namespace spherefill
