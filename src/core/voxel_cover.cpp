#include "voxel_cover.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "spatial_hash_grid.hpp"

namespace spherefill {

namespace {

// Rounding allowances of the usefulness test, far above the few ulps that the simulator's arithmetic can differ
// from the exact values. They only keep a voxel one level longer.
constexpr double relative_slack = 1e-12;
constexpr double length_slack = 1e-13;

// 2^-bits for 0 <= bits <= 64: multiplying by it is exact, and cheaper than ldexp in the hot loops.
const std::array<double, 65> inverse_powers_of_two = [] {
    std::array<double, 65> table{};
    for (int b = 0; b <= 64; ++b) {
        table[static_cast<std::size_t>(b)] = std::ldexp(1.0, -b);
    }
    return table;
}();

}  // namespace

VoxelCover::VoxelCover(const Domain& domain, double padding, double separation)
    : domain_(domain),
      periodic_{periodic_along(domain, 0), periodic_along(domain, 1), periodic_along(domain, 2)},
      lengths_{domain.length_x, domain.length_y, domain.length_z},
      padding_(padding > 0.0 ? padding : 0.0),
      separation_(separation > 0.0 ? separation : 0.0) {}

double VoxelCover::margin(double radius) const {
    const double h = padding_ + radius;
    return h > 0.0 ? h : 0.0;
}

VoxelCover::Bounds VoxelCover::bounds_of(double low_radius, double high_radius, const std::uint64_t (&ijk)[3],
                                          const int (&bits)[3]) const {
    Bounds box{};
    for (int a = 0; a < 3; ++a) {
        const double scale = inverse_powers_of_two[static_cast<std::size_t>(bits[a])];
        const double u_low = static_cast<double>(ijk[a]) * scale;
        const double u_high = static_cast<double>(ijk[a] + 1) * scale;
        const double length = lengths_[a];
        double low;
        double high;
        if (periodic_[a]) {
            // draw_uniform over [0, L): (L - 0) × u + 0, monotone in u.
            low = (length - 0.0) * u_low + 0.0;
            high = (length - 0.0) * u_high + 0.0;
        } else {
            // propose_position over [h, L - h], at the margins of the class's smallest and largest radius.
            const double h1 = margin(low_radius);
            const double h2 = margin(high_radius);
            const double span1 = (length - h1) - h1;
            const double span2 = (length - h2) - h2;
            const double x[4] = {span1 * u_low + h1, span1 * u_high + h1, span2 * u_low + h2, span2 * u_high + h2};
            low = std::min({x[0], x[1], x[2], x[3]});
            high = std::max({x[0], x[1], x[2], x[3]});
        }
        const double slack = length_slack * length;
        box.low[a] = low - slack;
        box.high[a] = high + slack;
    }
    return box;
}

void VoxelCover::relative_extent(const Bounds& box, const double center[3], int a, double& low,
                                        double& high) const {
    low = box.low[a] - center[a];
    high = box.high[a] - center[a];
    if (periodic_[a]) {
        const double middle = 0.5 * (low + high);
        const double length = lengths_[a];
        if (middle > 0.5 * length) {
            low -= length;
            high -= length;
        } else if (middle < -0.5 * length) {
            low += length;
            high += length;
        }
    }
}

bool VoxelCover::covered_by(const Bounds& box, const Vec3& center, double reach) const {
    const double c[3] = {center.x, center.y, center.z};
    double far2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        double low = 0.0;
        double high = 0.0;
        relative_extent(box, c, a, low, high);
        const double far = std::max(std::fabs(low), std::fabs(high));
        far2 += far * far;
    }
    return far2 < (reach * reach) * (1.0 - relative_slack);
}

bool VoxelCover::reaches(const Bounds& box, const Vec3& center, double reach) const {
    const double c[3] = {center.x, center.y, center.z};
    double near2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        double low = 0.0;
        double high = 0.0;
        relative_extent(box, c, a, low, high);
        const double near = low > 0.0 ? low : (high < 0.0 ? -high : 0.0);
        near2 += near * near;
    }
    return near2 < reach * reach;
}

void VoxelCover::keep_useful_children(const SpatialHashGrid* grid, double low, double high,
                                      const std::uint64_t (&parent)[3], const int (&parent_bits)[3],
                                      const int (&bits)[3], VoxelWords& out) {
    const Bounds box = bounds_of(low, high, parent, parent_bits);
    const int splits[3] = {bits[0] - parent_bits[0], bits[1] - parent_bits[1], bits[2] - parent_bits[2]};
    nearby_.clear();
    if (grid != nullptr && grid->size() != 0) {
        // A sphere that covers a child is within its exclusion distance of the whole child, which holds the
        // parent's middle (up to rounding); that distance is at most the grid's reach, so the query finds it.
        // Missing one would only keep a voxel.
        const Vec3 middle = wrap(domain_, {0.5 * (box.low[0] + box.high[0]), 0.5 * (box.low[1] + box.high[1]),
                                           0.5 * (box.low[2] + box.high[2])});
        double half_diagonal2 = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double half = 0.5 * (box.high[a] - box.low[a]);
            half_diagonal2 += half * half;
        }
        const double half_diagonal = std::sqrt(half_diagonal2) * (1.0 + relative_slack);
        const bool whole = grid->any_neighbor(middle, [&](const FiledSphere& sphere) {
            const double reach = (sphere.radius + low) + separation_;
            // Farther than reach + half the diagonal from the middle: the zone misses the box (a cheap
            // first test; the exact ones below decide).
            const double limit = reach + half_diagonal;
            if (squared_distance(domain_, middle, sphere.center) >= limit * limit) {
                return false;
            }
            if (covered_by(box, sphere.center, reach)) {
                return true;
            }
            if (reaches(box, sphere.center, reach)) {
                nearby_.push_back({sphere.center, reach});
            }
            return false;
        });
        if (whole) {
            return;
        }
    }
    const std::uint64_t n[3] = {std::uint64_t{1} << splits[0], std::uint64_t{1} << splits[1],
                                std::uint64_t{1} << splits[2]};
    for (std::uint64_t i = 0; i < n[0]; ++i) {
        for (std::uint64_t j = 0; j < n[1]; ++j) {
            for (std::uint64_t k = 0; k < n[2]; ++k) {
                const std::uint64_t child[3] = {(parent[0] << splits[0]) + i, (parent[1] << splits[1]) + j,
                                                (parent[2] << splits[2]) + k};
                const Bounds child_box = bounds_of(low, high, child, bits);
                const bool covered = std::any_of(nearby_.begin(), nearby_.end(), [&](const Nearby& sphere) {
                    return covered_by(child_box, sphere.center, sphere.reach);
                });
                if (!covered) {
                    VoxelSet::append(out, child, bits);
                }
            }
        }
    }
}

}  // namespace spherefill
