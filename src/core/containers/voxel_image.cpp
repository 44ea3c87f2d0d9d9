#include "core/containers/voxel_image.hpp"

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
        const std::int64_t m = f % count;
        return m < 0 ? m + count : m;
    }
    // Sample indices that may lie within [low, high]; unwrapped (possibly outside [0, count)) on a periodic
    // axis, where at most `count` of them are kept so that no point is visited twice.
    std::pair<std::int64_t, std::int64_t> candidates(double low, double high) const {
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

template <int D>
std::array<SampleAxis, D> sample_axes(const VoxelGrid<D>& grid, int subsamples) {
    if (subsamples < 1) {
        throw std::invalid_argument("subsamples must be at least 1.");
    }
    std::array<SampleAxis, D> axes{};
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        if (grid.shape[a] < 1) {
            throw std::invalid_argument("Every axis needs at least one voxel.");
        }
        if (grid.shape[a] > std::numeric_limits<std::int64_t>::max() / subsamples) {
            throw std::invalid_argument("Too many sample points along an axis.");
        }
        if (!(grid.lengths[a] > 0.0) || !std::isfinite(grid.lengths[a])) {
            throw std::invalid_argument("Box lengths must be positive.");
        }
        const std::int64_t count = grid.shape[a] * subsamples;
        axes[a] = {count, grid.lengths[a] / static_cast<double>(count), grid.periodic[a]};
    }
    return axes;
}

// The wrapped sample indices along every axis but the last.
template <int D>
using OuterIndices = std::array<std::int64_t, static_cast<std::size_t>(D - 1)>;

// The runs along the last axis of the points inside the sphere, given the squared distance `partial` that the
// other axes already contribute: visit(outer, first, last) with wrapped indices and first <= last.
template <int D, class Visit>
void visit_runs_along_last_axis(const SampleAxis& axis, double centre, double r2, double partial,
                                const OuterIndices<D>& outer, Visit& visit) {
    // The floating-point chord only guesses the run; the exact test below fixes both ends.
    const double half_chord = std::sqrt(r2 - partial);
    auto inside = [&](std::int64_t f) {
        const double d = axis.coordinate(f) - centre;
        return partial + d * d < r2;
    };
    std::int64_t lo = static_cast<std::int64_t>(std::floor((centre - half_chord) / axis.spacing - 0.5));
    std::int64_t hi = static_cast<std::int64_t>(std::ceil((centre + half_chord) / axis.spacing - 0.5));
    while (lo <= hi && !inside(lo)) {
        ++lo;
    }
    if (lo > hi) {
        return;
    }
    while (inside(lo - 1)) {
        --lo;
    }
    while (!inside(hi)) {
        --hi;
    }
    while (inside(hi + 1)) {
        ++hi;
    }
    if (!axis.periodic) {
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min(hi, axis.count - 1);
        if (lo <= hi) {
            visit(outer, lo, hi);
        }
        return;
    }
    hi = std::min(hi, lo + axis.count - 1);
    const std::int64_t start = axis.wrapped(lo);
    const std::int64_t length = hi - lo + 1;
    if (start + length <= axis.count) {
        visit(outer, start, start + length - 1);
    } else {
        visit(outer, start, axis.count - 1);
        visit(outer, std::int64_t{0}, start + length - 1 - axis.count);
    }
}

// Axis A and the ones after it, the squared distance of axes before A being `partial` (summed from the first
// axis on, so that three dimensions add (dx² + dy²) + dz² as ever).
template <int A, int D, class Visit>
void visit_runs_from_axis(const std::array<SampleAxis, D>& axes, const Point<D>& c, double r, double r2,
                          double partial, OuterIndices<D>& outer, Visit& visit) {
    if constexpr (A == D - 1) {
        visit_runs_along_last_axis<D>(axes[A], c[A], r2, partial, outer, visit);
    } else {
        const auto [first, last] = axes[A].candidates(c[A] - r, c[A] + r);
        for (std::int64_t f = first; f <= last; ++f) {
            const double d = axes[A].coordinate(f) - c[A];
            const double sum = partial + d * d;
            if (!(sum < r2)) {
                continue;
            }
            outer[A] = axes[A].wrapped(f);
            visit_runs_from_axis<A + 1, D>(axes, c, r, r2, sum, outer, visit);
        }
    }
}

// Calls visit(outer, first, last) for every run of sample points strictly inside the sphere along the last
// axis: `outer` holds the wrapped indices along the other axes, first <= last the wrapped ones along the last.
template <int D, class Visit>
void for_each_run_inside(const std::array<SampleAxis, D>& axes, const Point<D>& c, double r, Visit&& visit) {
    if (!(r > 0.0)) {
        return;
    }
    OuterIndices<D> outer{};
    visit_runs_from_axis<0, D>(axes, c, r, r * r, 0.0, outer, visit);
}

template <int D>
void check_sizes(std::span<const Point<D>> centres, std::span<const double> radii, std::size_t image_size,
                 const VoxelGrid<D>& grid) {
    if (centres.size() != radii.size()) {
        throw std::invalid_argument("centres and radii must describe the same number of spheres.");
    }
    std::int64_t voxels = 1;
    for (const std::int64_t n : grid.shape) {
        voxels *= n;
    }
    if (image_size != static_cast<std::size_t>(voxels)) {
        throw std::invalid_argument("The image does not have one entry per voxel.");
    }
}

// Offset of the row along the last axis that holds the voxels at `outer` (sample indices divided by `s`).
template <int D>
std::int64_t row_offset(const VoxelGrid<D>& grid, const OuterIndices<D>& outer, std::int64_t s) {
    std::int64_t index = 0;
    for (std::size_t a = 0; a + 1 < static_cast<std::size_t>(D); ++a) {
        index = index * grid.shape[a] + outer[a] / s;
    }
    return index * grid.shape[static_cast<std::size_t>(D - 1)];
}

}  // namespace

template <int D>
void count_solid_subsamples(const VoxelGrid<D>& grid, std::type_identity_t<std::span<const Point<D>>> centres,
                            std::span<const double> radii, int subsamples, std::span<std::uint32_t> counts) {
    const auto axes = sample_axes(grid, subsamples);
    check_sizes(centres, radii, counts.size(), grid);
    const std::int64_t s = subsamples;
    for (std::size_t i = 0; i < radii.size(); ++i) {
        for_each_run_inside<D>(axes, centres[i], radii[i], [&](const OuterIndices<D>& outer, std::int64_t z0,
                                                               std::int64_t z1) {
            std::uint32_t* row = counts.data() + row_offset(grid, outer, s);
            for (std::int64_t v = z0 / s; v <= z1 / s; ++v) {
                const std::int64_t first = std::max(z0, v * s);
                const std::int64_t last = std::min(z1, v * s + s - 1);
                row[v] += static_cast<std::uint32_t>(last - first + 1);
            }
        });
    }
}

template <int D>
void label_voxel_centres(const VoxelGrid<D>& grid, std::type_identity_t<std::span<const Point<D>>> centres,
                         std::span<const double> radii, std::span<std::int64_t> labels) {
    const auto axes = sample_axes(grid, 1);
    check_sizes(centres, radii, labels.size(), grid);
    std::fill(labels.begin(), labels.end(), std::int64_t{-1});
    for (std::size_t i = 0; i < radii.size(); ++i) {
        for_each_run_inside<D>(axes, centres[i], radii[i], [&](const OuterIndices<D>& outer, std::int64_t z0,
                                                               std::int64_t z1) {
            std::int64_t* row = labels.data() + row_offset(grid, outer, 1);
            std::fill(row + z0, row + z1 + 1, static_cast<std::int64_t>(i));
        });
    }
}

#define SPHEREFILL_VOXEL_IMAGE(D)                                                                                    \
    template void count_solid_subsamples<D>(const VoxelGrid<D>&, std::span<const Point<D>>, std::span<const double>, \
                                            int, std::span<std::uint32_t>);                                         \
    template void label_voxel_centres<D>(const VoxelGrid<D>&, std::span<const Point<D>>, std::span<const double>,    \
                                         std::span<std::int64_t>);
SPHEREFILL_VOXEL_IMAGE(1)
SPHEREFILL_VOXEL_IMAGE(2)
SPHEREFILL_VOXEL_IMAGE(3)

}  // namespace spherefill
