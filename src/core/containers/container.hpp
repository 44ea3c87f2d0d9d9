#pragma once
// Containers other than a box: a cylinder, a ball or spherical shell, and a voxel image of the space that may be
// filled. Each lies in its bounding box, which starts at the origin; the run proposes centres over that box
// exactly as it does in a box of the same lengths (so the attempt and its draws do not change), and a proposal
// whose sphere does not lie wholly inside the container is an ordinary rejection. Accepted centres are then
// uniform over the set where the sphere fits: random sequential addition in the container. The bounding box's
// walls along its closed axes are tested by the box test as before; a container tests only its own surfaces.
//
// For available-space sampling a container also says when a whole box of centres certainly lies outside that
// set: conservatively, so that a voxel is only dropped when every centre it can produce is rejected.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/geometry/geometry.hpp"
#include "core/simulation/storage.hpp"

namespace spherefill {

template <int D>
class Container {
public:
    static constexpr int dimensions = D;

    virtual ~Container() = default;

    // The bounding box: where centres are proposed, with its walls and periodic axes.
    const Box<D>& box() const { return box_; }
    // The volume that packing fractions are measured against.
    virtual double volume() const = 0;
    // Whether a sphere centred at `center` (a point of the bounding box, wrapped along its periodic axes) keeps
    // at least `reach` (its radius plus the wall padding) from every surface of the container.
    virtual bool admits(const Point<D>& center, double reach) const = 0;
    // Whether no point of the box [low, high] of centres is admitted for `reach`. False when in doubt.
    virtual bool excludes(const std::array<double, D>& low, const std::array<double, D>& high,
                          double reach) const = 0;

protected:
    explicit Container(const Box<D>& box) : box_(box) {}

private:
    Box<D> box_;
};

// A cylinder of `radius` and `height` along `axis` (0, 1 or 2), in three dimensions: its axis passes through
// (radius, radius) across the bounding box [0, 2R] × [0, 2R] × [0, H]; with `periodic` it wraps along its axis
// (a pipe without caps), else its caps are the bounding box's walls there.
class CylinderContainer final : public Container<3> {
public:
    CylinderContainer(double radius, double height, int axis, bool periodic);

    double volume() const override;
    bool admits(const Point<3>& center, double reach) const override;
    bool excludes(const std::array<double, 3>& low, const std::array<double, 3>& high, double reach) const override;

private:
    double radius_;
    double height_;
    // The two axes across the cylinder.
    int across_[2];
};

// A ball of `radius` centred at (R, ..., R) in the bounding box [0, 2R]^D, hollowed to a shell between
// `inner_radius` and `radius` when `inner_radius` > 0 (a disk or ring in two dimensions).
template <int D>
class BallContainer final : public Container<D> {
public:
    BallContainer(double radius, double inner_radius);

    double volume() const override;
    bool admits(const Point<D>& center, double reach) const override;
    bool excludes(const std::array<double, D>& low, const std::array<double, D>& high, double reach) const override;

private:
    double radius_;
    double inner_radius_;
};

// A voxel image: voxel (i, j, k) covers [i s, (i+1) s) × [j s, (j+1) s) × [k s, (k+1) s), and the voxels marked
// open may be filled. A sphere fits when it keeps clearance() from the (closed) cube of every shut voxel, on
// periodic axes across the image's faces too; beyond the image along closed axes every cube counts as shut.
// The distance from a point to the shut cubes is measured exactly, from the few cubes near it; two distance
// transforms of the image bound it over each voxel from below and above, and decide the clear cases.
template <int D>
class MaskContainer final : public Container<D> {
public:
    // `open`: one byte per voxel, nonzero where spheres may go, the last axis fastest (C order).
    MaskContainer(const std::array<std::size_t, D>& shape, const std::uint8_t* open, double voxel_size,
                  const std::array<bool, D>& periodic);

    double volume() const override;
    bool admits(const Point<D>& center, double reach) const override;
    bool excludes(const std::array<double, D>& low, const std::array<double, D>& high, double reach) const override;

    std::size_t open_voxels() const { return open_count_; }
    // What a sphere keeps from every shut cube beyond its radius and the padding: 2^-20 of a voxel. Without
    // it, radii of whole or half voxels would meet an image's faces exactly, where the centres that fit form
    // planes and lines of no volume between faces exactly 2r apart: never proposed, so never filled, and
    // saturation could not be proven around them.
    double clearance() const { return std::ldexp(voxel_size_, -20); }

private:
    // Bounds of the distance from any point of a voxel's cube to the shut cubes, in eighths of a voxel: the
    // lower one rounded down, the upper one rounded up (`unknown` when no shut cube is near enough to say).
    struct DistanceBounds {
        std::uint16_t lower;
        std::uint16_t upper;
    };
    static constexpr std::uint16_t unknown = 65535;
    static constexpr double eighths = 8.0;

    // A row of cubes along the last axis, offset from the row of a point's own cube along the other axes;
    // `reduced` is the squared distance in voxels that every point of that cube's row keeps from them at least.
    struct RowOffset {
        std::array<int, D - 1> offset;
        int reduced;
    };

    // The voxel holding `point` (clamped into the image along closed axes).
    std::size_t voxel_of(const Point<D>& point) const;
    // The index of a cell (unwrapped along periodic axes); `beyond` when it lies outside along a closed axis.
    std::size_t index_of(const std::array<long long, D>& cell, bool& beyond) const;
    // Bounds of the distance from `point` to the shut cubes, from the transforms alone.
    void distance_bounds(const Point<D>& point, double& lower, double& upper) const;

    // The squared distance from `point` to the nearest shut cube when it is below `limit`, else limit²; it may
    // stop early with any value below `enough`.
    double clearance_squared(const Point<D>& point, double limit, double enough) const;
    // The same by visiting every cube of the window: for windows wider than the table of rows.
    double clearance_squared_in_window(const Point<D>& point, double limit) const;
    // Whether the box, cut into pieces at the voxels' faces and middles, has each piece within `reach` of one
    // shut cube all over.
    bool covered_in_pieces(const std::array<double, D>& low, const std::array<double, D>& high, double reach) const;
    // Whether one shut cube lies within `reach` of the whole box; `cube` is set to it (unwrapped) when one does.
    bool within_reach_of_one_cube(const std::array<double, D>& low, const std::array<double, D>& high,
                                  double reach, std::array<long long, D>& cube) const;
    bool within_reach_of_one_cube_in_window(const std::array<double, D>& low, const std::array<double, D>& high,
                                            double reach, std::array<long long, D>& cube) const;

    // The bits of the row of cubes at `cell` (along all axes but the last, unwrapped); null beyond a closed face.
    const std::uint64_t* row_bits(const std::array<long long, D>& cell) const;
    // The cubes, by index along each axis, that can lie within `reach` of every point of the box [low, high]
    // (of a point when low and high are that point), widened by `margin` cubes on either side; false when none.
    bool cube_window(const std::array<double, D>& low, const std::array<double, D>& high, double reach,
                     long long margin, std::array<long long, D>& first, std::array<long long, D>& last) const;
    // The cells of `point` along every axis, when they lie in the image (or on its far faces) and the window
    // of `reach` fits the table of rows.
    bool fits_rows(const Point<D>& point, double reach, std::array<long long, D>& cell) const;

    std::array<std::size_t, D> shape_;
    std::array<std::size_t, D> strides_;
    double voxel_size_;
    std::size_t open_count_ = 0;
    // Both arrays are read at random places for every attempt and every voxel tested, and span hundreds of
    // megabytes for a large image: on huge pages such a read misses the caches but not the address translation.
    LargeVector<DistanceBounds> bounds_;
    // One bit per cube, set where shut, row by row along the last axis: each row has a word before and two
    // after the image, filled with the image's other end along a periodic axis and with shut cubes beyond a
    // closed one, so that 64 bits on either side of any cell of the image can be read at once.
    LargeVector<std::uint64_t> shut_bits_;
    std::size_t row_words_ = 0;
    std::array<std::size_t, D - 1> row_strides_{};
    // Every row offset up to `row_window_` along each axis, nearest first.
    std::vector<RowOffset> rows_;
    int row_window_ = 0;
    // The widest table of rows, and a value per cube of a window that fits it (one cube more on either side
    // than the rows reach), along each axis but the last.
    static constexpr int widest_row_window = 30;
    using AcrossWindow = std::array<std::array<double, 2 * widest_row_window + 3>, D - 1>;
};

}  // namespace spherefill
