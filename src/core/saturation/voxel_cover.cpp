#include "core/saturation/voxel_cover.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/containers/container.hpp"
#include "core/geometry/dimensions.hpp"
#include "core/simulation/spatial_hash_grid.hpp"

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
void VoxelCover<D>::set_frame(const std::array<std::int64_t, D>& corner, const std::array<std::int64_t, D>& count) {
    framed_ = true;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        frame_corner_[a] = static_cast<double>(corner[a]);
        frame_count_[a] = static_cast<double>(count[a]);
    }
}

template <int D>
void VoxelCover<D>::axis_bounds(double low_radius, double high_radius, std::uint64_t coordinate, int bits, int axis,
                                double& low, double& high) const {
    const auto k = static_cast<std::size_t>(axis);
    const double scale = inverse_powers_of_two[static_cast<std::size_t>(bits)];
    double u_low = static_cast<double>(coordinate) * scale;
    double u_high = static_cast<double>(coordinate + 1) * scale;
    if (framed_) {
        // As the tile maps its words; the slack below covers the rounding of the division.
        u_low = (frame_corner_[k] + u_low) / frame_count_[k];
        u_high = (frame_corner_[k] + u_high) / frame_count_[k];
    }
    const double length = box_.lengths[k];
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
    low = low - slack;
    high = high + slack;
}

template <int D>
typename VoxelCover<D>::Bounds VoxelCover<D>::bounds_of(double low_radius, double high_radius,
                                                        const Coordinates& ijk, const Bits& bits) const {
    Bounds box{};
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        axis_bounds(low_radius, high_radius, ijk[k], bits[k], a, box.low[k], box.high[k]);
    }
    return box;
}

template <int D>
void VoxelCover<D>::keep_useful_children(const SpatialHashGrid<D>* grid, double low, double high,
                                         const Coordinates& parent, const Bits& parent_bits, const Bits& bits,
                                         std::vector<std::uint64_t>& out) {
    const Bounds box = bounds_of(low, high, parent, parent_bits);
    if (outside(box, low)) {
        return;
    }
    nearby_.clear();
    if (grid != nullptr && grid->size() != 0) {
        // A sphere that covers a child is within its exclusion distance of the whole child, which holds the
        // parent's middle (up to rounding); that distance is at most the grid's reach, so the cells around the
        // middle's hold it. Missing one would only keep a voxel.
        const Point<D> middle = middle_of(box);
        const Neighbourhood& near = spheres_near(*grid, grid->cell_of(middle), middle, low);
        for (const Nearby& sphere :
             near.whole_box ? spheres_around(near, low, high, parent, parent_bits) : near.spheres_near) {
            const double reach2 = sphere.reach * sphere.reach;
            const double d2 = squared_distance(box_, middle, sphere.center);
            // The middle is a corner of every child: a sphere farther from it than its reach covers none (the
            // margin is far above rounding).
            if (!(d2 < reach2 * (1.0 + 1e-9))) {
                continue;
            }
            if (covered_by(box, sphere.center, sphere.reach)) {
                return;
            }
            nearby_.push_back(sphere);
        }
    }
    // The children's slabs along each axis, then which children each nearby sphere covers: a child is covered
    // when the sum over the axes of its farthest extent squared stays below the reach squared, summed axis by
    // axis as covered_by sums it, so that a sum already too large rules out every child below it at once.
    Children children;
    std::size_t total = 1;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        const int split = bits[k] - parent_bits[k];
        children.count[k] = 1 << split;
        for (int j = 0; j < children.count[k]; ++j) {
            const auto i = static_cast<std::size_t>(j);
            children.coordinate[k][i] = (parent[k] << split) + static_cast<std::uint64_t>(j);
            axis_bounds(low, high, children.coordinate[k][i], bits[k], a, children.low[k][i], children.high[k][i]);
        }
        total *= static_cast<std::size_t>(children.count[k]);
    }
    covered_.assign(total, 0);
    for (const Nearby& sphere : nearby_) {
        mark_covered_children(children, sphere);
    }
    // The children in the order of nested loops over the axes, the last axis fastest.
    std::array<int, D> j{};
    Coordinates child;
    for (std::size_t index = 0; index < total; ++index) {
        if (!covered_[index]) {
            SPHEREFILL_UNROLL_AXES
            for (int a = 0; a < D; ++a) {
                const auto k = static_cast<std::size_t>(a);
                child[k] = children.coordinate[k][static_cast<std::size_t>(j[k])];
            }
            if (container_ == nullptr || !outside(bounds_of(low, high, child, bits), low)) {
                VoxelSet<D>::append(out, child, bits);
            }
        }
        for (int a = D - 1; a >= 0 && ++j[static_cast<std::size_t>(a)] == children.count[static_cast<std::size_t>(a)];
             --a) {
            j[static_cast<std::size_t>(a)] = 0;
        }
    }
}

template <int D>
void VoxelCover<D>::mark_covered_children(const Children& children, const Nearby& sphere) {
    std::array<std::array<double, 2>, D> far2;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        for (int j = 0; j < children.count[k]; ++j) {
            const auto i = static_cast<std::size_t>(j);
            double low = 0.0;
            double high = 0.0;
            relative_extent_along(children.low[k][i], children.high[k][i], sphere.center, a, low, high);
            const double far = std::max(std::fabs(low), std::fabs(high));
            far2[k][i] = far * far;
        }
    }
    mark_from_axis<0>(children, far2, 0.0, (sphere.reach * sphere.reach) * (1.0 - relative_slack), 0);
}

template <int D>
template <int A>
void VoxelCover<D>::mark_from_axis(const Children& children, const std::array<std::array<double, 2>, D>& far2,
                                   double partial, double limit, std::size_t index) {
    const int count = children.count[static_cast<std::size_t>(A)];
    for (int j = 0; j < count; ++j) {
        const double sum = partial + far2[static_cast<std::size_t>(A)][static_cast<std::size_t>(j)];
        if (!(sum < limit)) {
            continue;
        }
        const std::size_t below = index * static_cast<std::size_t>(count) + static_cast<std::size_t>(j);
        if constexpr (A + 1 == D) {
            covered_[below] = 1;
        } else {
            mark_from_axis<A + 1>(children, far2, sum, limit, below);
        }
    }
}

template <int D>
const typename VoxelCover<D>::Neighbourhood& VoxelCover<D>::spheres_near(const SpatialHashGrid<D>& grid,
                                                                         const CellKey<D>& query_cell,
                                                                         const Point<D>& middle, double low) {
    // When a query reads every cell, every cell has the same neighbourhood: all the spheres.
    const bool everywhere = grid.queries_read_every_cell();
    const CellKey<D> cell = everywhere ? CellKey<D>{} : query_cell;
    const std::uint64_t hash = static_cast<std::uint64_t>(CellKeyHash<D>{}(cell)) * 0x9e3779b97f4a7c15ULL;
    Neighbourhood& n = neighbourhoods_[hash >> (64 - cached_cell_bits)];
    if (n.grid == &grid && n.spheres == grid.size() && n.cell_size == grid.cell_size() &&
        n.reach_cells == grid.reach_cells() && n.low == low && n.cell == cell) {
        return n;
    }
    n.list = ++lists_;
    n.whole_box = everywhere;
    n.grid = &grid;
    n.spheres = grid.size();
    n.cell_size = grid.cell_size();
    n.reach_cells = grid.reach_cells();
    n.low = low;
    n.cell = cell;
    n.spheres_near.clear();
    // The cell as a box; on a periodic axis cell 0 also takes the strip beyond the last whole cell.
    const double w = grid.cell_size();
    Bounds cell_box{};
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        const double q = static_cast<double>(cell[a]);
        cell_box.low[k] = q * w;
        cell_box.high[k] = (q + 1.0) * w;
        if (box_.periodic[k] && cell[a] == 0) {
            cell_box.low[k] = static_cast<double>(grid.cells(a)) * w - box_.lengths[k];
        }
        const double slack = 1e-9 * (box_.lengths[k] + w);
        cell_box.low[k] -= slack;
        cell_box.high[k] += slack;
    }
    grid.any_neighbor(middle, [&](const FiledSphere<D>& sphere) {
        const double reach = (sphere.radius + low) + separation_;
        // Only a sphere within its reach of a parent's middle can cover a child (see keep_useful_children), so
        // one that does not reach the cell serves no parent whose middle lies there.
        if (everywhere || reaches(cell_box, sphere.center, reach * (1.0 + 1e-9))) {
            n.spheres_near.push_back({sphere.center, reach});
        }
        return false;
    });
    return n;
}

template <int D>
const std::vector<typename VoxelCover<D>::Nearby>& VoxelCover<D>::spheres_around(const Neighbourhood& near, double low,
                                                                                  double high,
                                                                                  const Coordinates& parent,
                                                                                  const Bits& bits) {
    const std::vector<Nearby>* spheres = &near.spheres_near;
    std::uint64_t list = near.list;
    // From the coarsest ancestor to the parent's own: each list is cut from the one above it.
    for (int level = ancestor_levels; level >= 1; --level) {
        Coordinates ijk;
        Bits coarser;
        bool whole_box = true;
        SPHEREFILL_UNROLL_AXES
        for (int axis = 0; axis < D; ++axis) {
            const auto k = static_cast<std::size_t>(axis);
            coarser[k] = std::max(bits[k] - level, 0);
            ijk[k] = parent[k] >> (bits[k] - coarser[k]);
            whole_box = whole_box && coarser[k] == 0;
        }
        if (whole_box) {
            continue;
        }
        Ancestor& a = ancestors_[static_cast<std::size_t>(level - 1)];
        if (!(a.source == list && a.ijk == ijk && a.bits == coarser && a.low == low && a.high == high)) {
            a.source = list;
            a.list = ++lists_;
            a.ijk = ijk;
            a.bits = coarser;
            a.low = low;
            a.high = high;
            a.spheres.clear();
            // A sphere that covers part of a child reaches the child, which lies within each of its ancestors:
            // their bounds are monotone in the words and widened alike.
            const Bounds box = bounds_of(low, high, ijk, coarser);
            for (const Nearby& sphere : *spheres) {
                if (reaches(box, sphere.center, sphere.reach * (1.0 + 1e-9))) {
                    a.spheres.push_back(sphere);
                }
            }
        }
        spheres = &a.spheres;
        list = a.list;
    }
    return *spheres;
}

SPHEREFILL_INSTANTIATE(template class VoxelCover)

}  // namespace spherefill
