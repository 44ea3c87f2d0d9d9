#include "voxel_cover.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "container.hpp"
#include "dimensions.hpp"
#include "spatial_hash_grid.hpp"

namespace spherefill {

namespace {

// Rounding allowance of the usefulness test (see VoxelCover::relative_slack), on lengths.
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

template <int D>
VoxelCover<D>::VoxelCover(const Box<D>& box, double padding, double separation, const Container<D>* container)
    : box_(box),
      padding_(padding > 0.0 ? padding : 0.0),
      separation_(separation > 0.0 ? separation : 0.0),
      container_(container) {}

// Excluded for the class's smallest radius means excluded for every radius of the class: a larger sphere at
// the same centre reaches out of the container wherever the smaller one does.
template <int D>
bool VoxelCover<D>::outside(const Bounds& box, double low) const {
    return container_ != nullptr && container_->excludes(box.low, box.high, margin(low));
}

template <int D>
double VoxelCover<D>::margin(double radius) const {
    const double h = padding_ + radius;
    return h > 0.0 ? h : 0.0;
}

template <int D>
typename VoxelCover<D>::Bounds VoxelCover<D>::bounds_of(double low_radius, double high_radius,
                                                        const Coordinates& ijk, const Bits& bits) const {
    Bounds box{};
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        const double scale = inverse_powers_of_two[static_cast<std::size_t>(bits[k])];
        const double u_low = static_cast<double>(ijk[k]) * scale;
        const double u_high = static_cast<double>(ijk[k] + 1) * scale;
        const double length = box_.lengths[k];
        double low;
        double high;
        if (box_.periodic[k]) {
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
        box.low[k] = low - slack;
        box.high[k] = high + slack;
    }
    return box;
}

template <int D>
void VoxelCover<D>::keep_useful_children(const SpatialHashGrid<D>* grid, double low, double high,
                                         const Coordinates& parent, const Bits& parent_bits, const Bits& bits,
                                         VoxelWords& out) {
    const Bounds box = bounds_of(low, high, parent, parent_bits);
    if (outside(box, low)) {
        return;
    }
    nearby_.clear();
    if (grid != nullptr && grid->size() != 0) {
        // A sphere that covers a child is within its exclusion distance of the whole child, which holds the
        // parent's middle (up to rounding); that distance is at most the grid's reach, so the query finds it.
        // Missing one would only keep a voxel.
        const Point<D> middle = middle_of(box);
        double half_diagonal2 = 0.0;
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            const auto k = static_cast<std::size_t>(a);
            const double half = 0.5 * (box.high[k] - box.low[k]);
            half_diagonal2 += half * half;
        }
        const double half_diagonal = std::sqrt(half_diagonal2) * (1.0 + VoxelCover<D>::relative_slack);
        const bool whole = grid->any_neighbor(middle, [&](const FiledSphere<D>& sphere) {
            const double reach = (sphere.radius + low) + separation_;
            // Farther than reach + half the diagonal from the middle: the zone misses the box (a cheap
            // first test; the exact ones below decide).
            const double limit = reach + half_diagonal;
            if (squared_distance(box_, middle, sphere.center) >= limit * limit) {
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
    // The children in the order of nested loops over the axes, the last axis fastest.
    Coordinates first;
    Coordinates count;
    SPHEREFILL_UNROLL_AXES
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        const int split = bits[a] - parent_bits[a];
        first[a] = parent[a] << split;
        count[a] = std::uint64_t{1} << split;
    }
    Coordinates child = first;
    while (true) {
        const Bounds child_box = bounds_of(low, high, child, bits);
        const bool covered = std::any_of(nearby_.begin(), nearby_.end(), [&](const Nearby& sphere) {
            return covered_by(child_box, sphere.center, sphere.reach);
        });
        if (!covered && !outside(child_box, low)) {
            VoxelSet<D>::append(out, child, bits);
        }
        int a = D - 1;
        while (a >= 0 && ++child[static_cast<std::size_t>(a)] == first[static_cast<std::size_t>(a)] +
                                                                      count[static_cast<std::size_t>(a)]) {
            child[static_cast<std::size_t>(a)] = first[static_cast<std::size_t>(a)];
            --a;
        }
        if (a < 0) {
            return;
        }
    }
}

SPHEREFILL_INSTANTIATE(template class VoxelCover)

}  // namespace spherefill
