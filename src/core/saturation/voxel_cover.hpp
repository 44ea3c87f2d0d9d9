#pragma once
// Which voxels over the engine words are certainly useless for a class of radii: every centre a voxel can
// produce for a radius of the class lies strictly inside the exclusion zone of one placed sphere, or (in a
// container) outside the set where a sphere of the class's smallest radius fits.
//
// A word w gives u = unit_from_bits(w) and the coordinate of propose_position; a voxel is a dyadic range of
// words along each axis, so its centres form a box, which this class bounds (conservatively, for rounding) and
// measures against the placed spheres. In a periodic box a word maps to the same centre for every radius; in a
// closed box the centre moves with the radius's margin, affinely for a fixed u, so the corners of (u, margin)
// bound it over a class of radii [low, high].

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/geometry/geometry.hpp"
#include "core/simulation/spatial_hash_grid.hpp"
#include "core/saturation/voxel_set.hpp"

namespace spherefill {

template <int D>
class SpatialHashGrid;
template <int D>
class Container;

template <int D>
class VoxelCover {
public:
    using Coordinates = typename VoxelSet<D>::Coordinates;
    using Bits = typename VoxelSet<D>::Bits;

    // Every centre a voxel can produce, widened for rounding.
    struct Bounds {
        std::array<double, D> low;
        std::array<double, D> high;
    };

    // Rounding allowances of the usefulness test, far above the few ulps that the simulator's arithmetic can
    // differ from the exact values. They only keep a voxel one level longer.
    static constexpr double relative_slack = 1e-12;

    // `container` (may be null: the box is filled) must outlive this.
    VoxelCover(const Box<D>& box, double padding, double separation, const Container<D>* container = nullptr);

    const Box<D>& box() const { return box_; }
    bool periodic(int axis) const { return box_.periodic[static_cast<std::size_t>(axis)]; }
    double length(int axis) const { return box_.lengths[static_cast<std::size_t>(axis)]; }
    // Wall padding and separation addition, as the run uses them (0 when not positive).
    double padding() const { return padding_; }
    double separation() const { return separation_; }
    // What a closed axis keeps clear at either end for a sphere of `radius` (its centre's distance from the wall).
    double margin(double radius) const;
    // Voxels over a part of the unit cube instead of the whole: the tiled method keeps the voxels of each tile
    // over the tile's own words, and a word u there stands for the unit coordinate (corner + u) / count.
    void set_frame(const std::array<std::int64_t, D>& corner, const std::array<std::int64_t, D>& count);

    // The centres a voxel at `bits` can produce for radii in [low, high].
    Bounds bounds_of(double low, double high, const Coordinates& ijk, const Bits& bits) const;
    // The middle of a box of centres, wrapped into the box along periodic axes.
    Point<D> middle_of(const Bounds& box) const;
    // Whether every point of the box lies closer to `center` than `reach` (in a periodic box, to one image of it).
    bool covered_by(const Bounds& box, const Point<D>& center, double reach) const;
    // Whether the exclusion zone of `reach` around `center` meets the box at all (in a periodic box, the image
    // nearest the box's middle): a sphere that does not cannot cover any part of it.
    bool reaches(const Bounds& box, const Point<D>& center, double reach) const;

    // Appends to `out` the voxels at `bits` inside the voxel `parent` at `parent_bits` that no single sphere
    // filed in `grid` covers for radii in [low, high] (none at all when one covers the parent). `grid` may be
    // null (no spheres yet). `bits` exceeds `parent_bits` by 0 or 1 on each axis: a parent has 1 or 2 children
    // along each axis.
    void keep_useful_children(const SpatialHashGrid<D>* grid, double low, double high, const Coordinates& parent,
                              const Bits& parent_bits, const Bits& bits, std::vector<std::uint64_t>& out);

private:
    struct Nearby {
        Point<D> center;
        double reach;
    };
    // The spheres that may cover part of a parent whose middle lies in one grid cell, gathered once for the
    // run of parents there (parents come in the order of refinement, which keeps neighbours together), with
    // what they were gathered for: a parent then reads one short array instead of 3^D cells' chains.
    struct Neighbourhood {
        const SpatialHashGrid<D>* grid = nullptr;
        std::size_t spheres = 0;
        double cell_size = 0.0;
        std::int64_t reach_cells = 0;
        double low = 0.0;
        CellKey<D> cell{};
        std::vector<Nearby> spheres_near;
        // Which list this is (see Ancestor): a new number whenever it is gathered anew.
        std::uint64_t list = 0;
        // Whether it holds every sphere (a query reads every cell): then it is the same for every voxel.
        bool whole_box = false;
    };
    // The spheres of a list that reach a voxel a few levels coarser than the parents (one of their ancestors),
    // kept for the next parents: a refinement reads its parents in the order it made them, so the descendants of
    // a voxel come together, and a run of parents reads the short list of their nearest ancestor instead of the
    // whole neighbourhood. Each ancestor's list is cut from the next coarser one's. That pays where the
    // neighbourhood holds every sphere (in high dimensions a cell is nearly as wide as the box); where it holds a
    // few cells' spheres, cutting lists again whenever the parents' cell changes costs more than it saves (twice
    // the refinement's time in three dimensions).
    struct Ancestor {
        // The list this one was cut from, and this one's number.
        std::uint64_t source = 0;
        std::uint64_t list = 0;
        Coordinates ijk{};
        Bits bits{};
        double low = 0.0;
        double high = 0.0;
        std::vector<Nearby> spheres;
    };
    // Ancestors one to this many levels above the parents.
    static constexpr int ancestor_levels = 6;

    // The spheres of `grid` that may cover part of a voxel whose middle lies in `cell` (that of `middle`), for
    // radii of at least `low`: from the cache when it holds them, else gathered into it.
    const Neighbourhood& spheres_near(const SpatialHashGrid<D>& grid, const CellKey<D>& cell, const Point<D>& middle,
                                      double low);
    // The spheres of `near` that may cover part of a child of `parent` (at `bits`) for radii [low, high]: those
    // that reach the parent's ancestors, from the cache where it holds them.
    const std::vector<Nearby>& spheres_around(const Neighbourhood& near, double low, double high,
                                              const Coordinates& parent, const Bits& bits);

    // The children of one parent, axis by axis: how many along the axis (1 or 2), their coordinates and the
    // bounds of their centres there.
    struct Children {
        std::array<int, D> count;
        std::array<std::array<std::uint64_t, 2>, D> coordinate;
        std::array<std::array<double, 2>, D> low;
        std::array<std::array<double, 2>, D> high;
    };

    // bounds_of along one axis.
    void axis_bounds(double low_radius, double high_radius, std::uint64_t coordinate, int bits, int axis,
                     double& low, double& high) const;
    // Sets covered_ for the children that `sphere` covers.
    void mark_covered_children(const Children& children, const Nearby& sphere);
    template <int A>
    void mark_from_axis(const Children& children, const std::array<std::array<double, 2>, D>& far2, double partial,
                        double limit, std::size_t index);
    // relative_extent for the bounds [box_low, box_high] along axis `a`.
    void relative_extent_along(double box_low, double box_high, const Point<D>& center, int a, double& low,
                               double& high) const;

    // The box's extent along axis `a` relative to `center`, on a periodic axis from the centre's image nearest
    // the box's middle.
    void relative_extent(const Bounds& box, const Point<D>& center, int a, double& low, double& high) const;

    // Whether the container rejects every centre of the box for the radius `low`.
    bool outside(const Bounds& box, double low) const;

    Box<D> box_;
    double padding_;
    double separation_;
    const Container<D>* container_;
    bool framed_ = false;
    std::array<double, D> frame_corner_{};
    std::array<double, D> frame_count_{};
    // Scratch of keep_useful_children: the spheres that may cover part of the parent, and which children of the
    // parent one of them covers (in the order of nested loops over the axes, the last axis fastest).
    std::vector<Nearby> nearby_;
    std::vector<char> covered_;
    // A few hundred cells' neighbourhoods, by a hash of the cell: parents visit a row of cells and come back to it.
    static constexpr int cached_cell_bits = 8;
    std::array<Neighbourhood, std::size_t{1} << cached_cell_bits> neighbourhoods_;
    std::array<Ancestor, ancestor_levels> ancestors_;
    // Lists made so far, to number them.
    std::uint64_t lists_ = 0;
};

// The tests of single voxels, here for the callers' hot loops to inline.

template <int D>
inline Point<D> VoxelCover<D>::middle_of(const Bounds& box) const {
    Point<D> middle;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        middle[a] = 0.5 * (box.low[k] + box.high[k]);
    }
    return wrap(box_, middle);
}

template <int D>
inline void VoxelCover<D>::relative_extent(const Bounds& box, const Point<D>& center, int a, double& low,
                                           double& high) const {
    const auto k = static_cast<std::size_t>(a);
    relative_extent_along(box.low[k], box.high[k], center, a, low, high);
}

template <int D>
inline void VoxelCover<D>::relative_extent_along(double box_low, double box_high, const Point<D>& center, int a,
                                                 double& low, double& high) const {
    const auto k = static_cast<std::size_t>(a);
    low = box_low - center[a];
    high = box_high - center[a];
    if (box_.periodic[k]) {
        const double middle = 0.5 * (low + high);
        const double length = box_.lengths[k];
        if (middle > 0.5 * length) {
            low -= length;
            high -= length;
        } else if (middle < -0.5 * length) {
            low += length;
            high += length;
        }
    }
}

template <int D>
inline bool VoxelCover<D>::covered_by(const Bounds& box, const Point<D>& center, double reach) const {
    double far2 = 0.0;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        double low = 0.0;
        double high = 0.0;
        relative_extent(box, center, a, low, high);
        const double far = std::max(std::fabs(low), std::fabs(high));
        far2 += far * far;
    }
    return far2 < (reach * reach) * (1.0 - relative_slack);
}

template <int D>
inline bool VoxelCover<D>::reaches(const Bounds& box, const Point<D>& center, double reach) const {
    double near2 = 0.0;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        double low = 0.0;
        double high = 0.0;
        relative_extent(box, center, a, low, high);
        const double near = low > 0.0 ? low : (high < 0.0 ? -high : 0.0);
        near2 += near * near;
    }
    return near2 < reach * reach;
}

}  // namespace spherefill
