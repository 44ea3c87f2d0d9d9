/*
 * Rasterises spheres onto a voxel grid, either adding up the sample points of a voxel that lie
 * inside spheres or writing the index of a sphere that holds the voxel's centre. Both entry points
 * build the per-axis sample grids, check the array sizes, then pass the spheres one by one to a
 * shared scan with a callback that writes the result. The scan works on unwrapped indices, finds
 * the run of z samples inside the sphere for an x and y, and only then wraps or clips it to the
 * grid. Invalid input throws before the caller's array is touched.
 */
#include "voxel_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace spherefill {

namespace {

// A regular grid of sample points per axis: point f sits at (f + 0.5) * spacing, f in [0, count).
struct SampleAxis {
    std::int64_t count;
    double spacing;
    bool periodic;

    double coordinate(std::int64_t f) const { return (static_cast<double>(f) + 0.5) * spacing; }
    std::int64_t wrapped(std::int64_t f) const {
        // The remainder takes the sign of f, so with count 8 an index of -1 gives -1 here and 7
        // after the correction.
        const std::int64_t m = f % count;
        return m < 0 ? m + count : m;
    }
    // Sample indices that may lie within [low, high]; unwrapped (possibly outside [0, count)) on a periodic
    // axis, where at most `count` of them are kept so that no point is visited twice.
    std::pair<std::int64_t, std::int64_t> candidates(double low, double high) const {
        // Widened by one sample at either end against rounding; callers must still test the
        // points. With spacing 0.5, low 1.0 and high 2.0, samples 2 and 3 (at 1.25 and 1.75) lie
        // within, and 1 to 4 are returned.
        std::int64_t first = static_cast<std::int64_t>(std::ceil(low / spacing - 0.5)) - 1;
        std::int64_t last = static_cast<std::int64_t>(std::floor(high / spacing - 0.5)) + 1;
        if (periodic) {
            last = std::min(last, first + count - 1);
        } else {
            first = std::max<std::int64_t>(first, 0);
            last = std::min(last, count - 1);
        }
        return {first, last};
    }
};

std::array<SampleAxis, 3> sample_axes(const VoxelGrid& grid, int subsamples) {
    if (subsamples < 1) {
        throw std::invalid_argument("subsamples must be at least 1.");
    }
    std::array<SampleAxis, 3> axes{};
    for (int a = 0; a < 3; ++a) {
        if (grid.shape[a] < 1) {
            throw std::invalid_argument("Every axis needs at least one voxel.");
        }
        // Dividing first keeps the product of shape and subsamples below from overflowing.
        if (grid.shape[a] > std::numeric_limits<std::int64_t>::max() / subsamples) {
            throw std::invalid_argument("Too many sample points along an axis.");
        }
        // The negated comparison also rejects NaN, which `<= 0.0` would let through.
        if (!(grid.lengths[a] > 0.0) || !std::isfinite(grid.lengths[a])) {
            throw std::invalid_argument("Box lengths must be positive.");
        }
        const std::int64_t count = grid.shape[a] * subsamples;
        axes[a] = {count, grid.lengths[a] / static_cast<double>(count), grid.periodic[a]};
    }
    return axes;
}

// Calls visit(x, y, z_first, z_last) for every run of sample points strictly inside the sphere, with wrapped
// indices and z_first <= z_last.
template <class Visit>
void for_each_run_inside(const std::array<SampleAxis, 3>& axes, const Vec3& c, double r, Visit&& visit) {
    // Zero, negative and NaN radii mark nothing.
    if (!(r > 0.0)) {
        return;
    }
    const double r2 = r * r;
    const auto [x_first, x_last] = axes[0].candidates(c.x - r, c.x + r);
    const auto [y_first, y_last] = axes[1].candidates(c.y - r, c.y + r);
    const SampleAxis& az = axes[2];
    for (std::int64_t fx = x_first; fx <= x_last; ++fx) {
        const double dx = axes[0].coordinate(fx) - c.x;
        if (!(dx * dx < r2)) {
            continue;
        }
        for (std::int64_t fy = y_first; fy <= y_last; ++fy) {
            const double dy = axes[1].coordinate(fy) - c.y;
            const double planar = dx * dx + dy * dy;
            if (!(planar < r2)) {
                continue;
            }
            // The floating-point chord only guesses the run; the exact test below fixes both ends.
            const double half_chord = std::sqrt(r2 - planar);
            // Takes an unwrapped index, so the distance is to the centre as given and not to a
            // periodic image.
            auto inside = [&](std::int64_t fz) {
                const double dz = az.coordinate(fz) - c.z;
                return planar + dz * dz < r2;
            };
            // Rounded outwards, so the guess normally starts at or just beyond the ends of the
            // chord. The samples inside are contiguous, so moving each end until it is inside and
            // its outer neighbour is not gives the exact run.
            std::int64_t lo = static_cast<std::int64_t>(std::floor((c.z - half_chord) / az.spacing - 0.5));
            std::int64_t hi = static_cast<std::int64_t>(std::ceil((c.z + half_chord) / az.spacing - 0.5));
            while (lo <= hi && !inside(lo)) {
                ++lo;
            }
            if (lo > hi) {
                continue;
            }
            while (inside(lo - 1)) {
                --lo;
            }
            // Stops at lo at the latest, which is known to be inside.
            while (!inside(hi)) {
                --hi;
            }
            while (inside(hi + 1)) {
                ++hi;
            }
            const std::int64_t x = axes[0].wrapped(fx);
            const std::int64_t y = axes[1].wrapped(fy);
            if (!az.periodic) {
                lo = std::max<std::int64_t>(lo, 0);
                hi = std::min(hi, az.count - 1);
                if (lo <= hi) {
                    visit(x, y, lo, hi);
                }
                continue;
            }
            // A run longer than the period would visit samples twice, so it is cut to one full
            // turn.
            hi = std::min(hi, lo + az.count - 1);
            const std::int64_t start = az.wrapped(lo);
            const std::int64_t length = hi - lo + 1;
            if (start + length <= az.count) {
                visit(x, y, start, start + length - 1);
            } else {
                // The run crosses the periodic face and is split in two. With count 8, lo = -2 and
                // hi = 3, start is 6 and length 6, giving 6 to 7 and then 0 to 3.
                visit(x, y, start, az.count - 1);
                visit(x, y, std::int64_t{0}, start + length - 1 - az.count);
            }
        }
    }
}

void check_sizes(std::span<const Vec3> centres, std::span<const double> radii, std::size_t image_size,
                 const VoxelGrid& grid) {
    if (centres.size() != radii.size()) {
        throw std::invalid_argument("centres and radii must describe the same number of spheres.");
    }
    const auto voxels = static_cast<std::size_t>(grid.shape[0] * grid.shape[1] * grid.shape[2]);
    if (image_size != voxels) {
        throw std::invalid_argument("The image does not have one entry per voxel.");
    }
}

}  // namespace

// Adds to whatever `counts` already holds, so the caller sets the starting values. A sample inside
// two overlapping spheres is counted once for each.
void count_solid_subsamples(const VoxelGrid& grid, std::span<const Vec3> centres, std::span<const double> radii,
                            int subsamples, std::span<std::uint32_t> counts) {
    const auto axes = sample_axes(grid, subsamples);
    check_sizes(centres, radii, counts.size(), grid);
    const std::int64_t s = subsamples;
    const std::int64_t ny = grid.shape[1];
    const std::int64_t nz = grid.shape[2];
    for (std::size_t i = 0; i < radii.size(); ++i) {
        for_each_run_inside(axes, centres[i], radii[i], [&](std::int64_t x, std::int64_t y, std::int64_t z0,
                                                             std::int64_t z1) {
            std::uint32_t* row = counts.data() + ((x / s) * ny + (y / s)) * nz;
            for (std::int64_t v = z0 / s; v <= z1 / s; ++v) {
                // The part of the run that falls in voxel v. With s = 4 and a run from 3 to 9,
                // voxels 0, 1 and 2 gain 1, 4 and 2 samples.
                const std::int64_t first = std::max(z0, v * s);
                const std::int64_t last = std::min(z1, v * s + s - 1);
                row[v] += static_cast<std::uint32_t>(last - first + 1);
            }
        });
    }
}

void label_voxel_centres(const VoxelGrid& grid, std::span<const Vec3> centres, std::span<const double> radii,
                         std::span<std::int64_t> labels) {
    // One sample per voxel puts the sample point at the voxel's centre and makes sample indices
    // equal voxel indices.
    const auto axes = sample_axes(grid, 1);
    check_sizes(centres, radii, labels.size(), grid);
    // -1 stays where no sphere holds the centre; where several do, the last one in the input wins.
    std::fill(labels.begin(), labels.end(), std::int64_t{-1});
    const std::int64_t ny = grid.shape[1];
    const std::int64_t nz = grid.shape[2];
    for (std::size_t i = 0; i < radii.size(); ++i) {
        for_each_run_inside(axes, centres[i], radii[i], [&](std::int64_t x, std::int64_t y, std::int64_t z0,
                                                             std::int64_t z1) {
            std::int64_t* row = labels.data() + (x * ny + y) * nz;
            // z1 is inclusive, hence the + 1 for the end pointer.
            std::fill(row + z0, row + z1 + 1, static_cast<std::int64_t>(i));
        });
    }
}

}  // namespace spherefill
