#pragma once
// Which voxels over the engine words are certainly useless for a class of radii: every centre a voxel can
// produce for a radius of the class lies strictly inside the exclusion zone of one placed sphere.
//
// A word w gives u = unit_from_bits(w) and the coordinate of propose_position; a voxel is a dyadic range of
// words along each axis, so its centres form a box, which this class bounds (conservatively, for rounding) and
// measures against the placed spheres. In a periodic box a word maps to the same centre for every radius; in a
// closed box the centre moves with the radius's margin, affinely for a fixed u, so the corners of (u, margin)
// bound it over a class of radii [low, high].

#include <cstdint>
#include <vector>

#include "geometry.hpp"
#include "voxel_set.hpp"

namespace spherefill {

class SpatialHashGrid;

class VoxelCover {
public:
    // Every centre a voxel can produce, widened for rounding.
    struct Bounds {
        double low[3];
        double high[3];
    };

    VoxelCover(const Domain& domain, double padding, double separation);

    const Domain& domain() const { return domain_; }
    bool periodic(int axis) const { return periodic_[axis]; }
    double length(int axis) const { return lengths_[axis]; }
    // Wall padding and separation addition, as the run uses them (0 when not positive).
    double padding() const { return padding_; }
    double separation() const { return separation_; }
    // What a closed axis keeps clear at either end for a sphere of `radius` (its centre's distance from the wall).
    double margin(double radius) const;

    // The centres a voxel at `bits` can produce for radii in [low, high].
    Bounds bounds_of(double low, double high, const std::uint64_t (&ijk)[3], const int (&bits)[3]) const;
    // Whether every point of the box lies closer to `center` than `reach` (in a periodic box, to one image of it).
    bool covered_by(const Bounds& box, const Vec3& center, double reach) const;
    // Whether the exclusion zone of `reach` around `center` meets the box at all (in a periodic box, the image
    // nearest the box's middle): a sphere that does not cannot cover any part of it.
    bool reaches(const Bounds& box, const Vec3& center, double reach) const;

    // Appends to `out` the voxels at `bits` inside the voxel `parent` at `parent_bits` that no single sphere
    // filed in `grid` covers for radii in [low, high] (none at all when one covers the parent). `grid` may be
    // null (no spheres yet).
    void keep_useful_children(const SpatialHashGrid* grid, double low, double high, const std::uint64_t (&parent)[3],
                              const int (&parent_bits)[3], const int (&bits)[3], VoxelWords& out);

private:
    struct Nearby {
        Vec3 center;
        double reach;
    };

    // The box's extent along axis `a` relative to `center`, on a periodic axis from the centre's image nearest
    // the box's middle.
    void relative_extent(const Bounds& box, const double center[3], int a, double& low, double& high) const;

    Domain domain_;
    bool periodic_[3];
    double lengths_[3];
    double padding_;
    double separation_;
    // Scratch of keep_useful_children: the spheres that may cover part of the parent.
    std::vector<Nearby> nearby_;
};

}  // namespace spherefill
