#pragma once
// The box and the periodic geometry every packing step relies on, in any dimension D from 1 to 8. All
// arithmetic is written in the exact evaluation order that makes packings reproducible to the last bit; do not
// reassociate. Sums and products run over the axes in order, the first term first, so that three dimensions
// evaluate (x, y) before z exactly as they always have.

#include <array>
#include <cmath>

// Loops over the axes are unrolled whole: with the axis a constant, Point<3> reads its named coordinates directly
// and three dimensions run the straight-line code they always ran, where a loop would branch on the axis.
#define SPHEREFILL_UNROLL_AXES _Pragma("GCC unroll 8")

namespace spherefill {

inline constexpr int smallest_dimension = 1;
inline constexpr int largest_dimension = 8;

// A point: a centre or a proposed centre.
template <int D>
struct Point {
    static constexpr int dimensions = D;
    std::array<double, D> coordinates{};

    double& operator[](int axis) { return coordinates[static_cast<std::size_t>(axis)]; }
    double operator[](int axis) const { return coordinates[static_cast<std::size_t>(axis)]; }
    friend bool operator==(const Point&, const Point&) = default;
};

// In three dimensions a point keeps the names x, y, z that the Python interface and its records use.
template <>
struct Point<3> {
    static constexpr int dimensions = 3;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    double& operator[](int axis) { return axis == 0 ? x : (axis == 1 ? y : z); }
    double operator[](int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
    friend bool operator==(const Point&, const Point&) = default;
};

using Vec3 = Point<3>;

// Axis-aligned box from the origin to its lengths, each axis periodic or closed by two walls.
template <int D>
struct Box {
    std::array<double, D> lengths{};
    std::array<bool, D> periodic{};

    friend bool operator==(const Box&, const Box&) = default;
};

// The three-dimensional box as the simulator module's record: `periodic` wraps all three axes;
// `periodic_axes` wraps single axes on top of that (a slab: {true, true, false}), the others having walls.
// make_domain keeps the two consistent, so equal boxes compare equal.
struct Domain {
    double length_x = 0.0;
    double length_y = 0.0;
    double length_z = 0.0;
    bool periodic = false;
    bool periodic_axes[3] = {false, false, false};

    friend bool operator==(const Domain&, const Domain&) = default;
};

inline Domain make_domain(double length_x, double length_y, double length_z, bool periodic_x, bool periodic_y,
                          bool periodic_z) {
    return {length_x, length_y, length_z, periodic_x && periodic_y && periodic_z, {periodic_x, periodic_y, periodic_z}};
}

inline bool periodic_along(const Domain& domain, int axis) {
    return domain.periodic || domain.periodic_axes[axis];
}

inline Box<3> box_of(const Domain& domain) {
    return {{domain.length_x, domain.length_y, domain.length_z},
            {periodic_along(domain, 0), periodic_along(domain, 1), periodic_along(domain, 2)}};
}

template <int D>
inline bool fully_periodic(const Box<D>& box) {
    SPHEREFILL_UNROLL_AXES
    for (const bool wraps : box.periodic) {
        if (!wraps) {
            return false;
        }
    }
    return true;
}

template <int D>
inline bool partly_periodic(const Box<D>& box) {
    SPHEREFILL_UNROLL_AXES
    for (const bool wraps : box.periodic) {
        if (wraps) {
            return true;
        }
    }
    return false;
}

inline bool fully_periodic(const Domain& domain) {
    return fully_periodic(box_of(domain));
}

inline bool partly_periodic(const Domain& domain) {
    return partly_periodic(box_of(domain));
}

// Product of the lengths, the first two multiplied first.
template <int D>
inline double box_volume(const Box<D>& box) {
    double volume = box.lengths[0];
    SPHEREFILL_UNROLL_AXES
    for (int a = 1; a < D; ++a) {
        volume = volume * box.lengths[static_cast<std::size_t>(a)];
    }
    return volume;
}

inline double box_volume(const Domain& domain) {
    return box_volume(box_of(domain));
}

// Volume of the unit ball in D dimensions, π^(D/2) / Γ(D/2 + 1), rounded to the nearest double; in three
// dimensions 4π/3 as the simulator has always used it.
template <int D>
inline constexpr double ball_volume_factor = [] {
    constexpr double factors[] = {2.0, 3.141592653589793, 4.1887902047863905, 4.934802200544679,
                                  5.263789013914325, 5.16771278004997, 4.7247659703314016, 4.0587121264167685};
    return factors[D - 1];
}();

// The packing fraction at which random sequential addition of equal spheres saturates in an unbounded space:
// Zhang and Torquato (2013) for D >= 2, Renyi's constant for D = 1. What a run may expect to hold, not a bound.
template <int D>
inline constexpr double rsa_saturation_fraction = [] {
    constexpr double fractions[] = {0.7475979, 0.547070, 0.384130, 0.259947, 0.170663, 0.109303, 0.068404, 0.042324};
    return fractions[D - 1];
}();

// The volume of a ball of `radius`: the factor times the radius, D times, from the left.
template <int D>
inline double ball_volume(double radius) {
    double volume = ball_volume_factor<D> * radius;
    SPHEREFILL_UNROLL_AXES
    for (int a = 1; a < D; ++a) {
        volume = volume * radius;
    }
    return volume;
}

// One correction step: differences of two positions inside the box lie in [-L, L].
inline double minimum_image(double d, double length, bool periodic) {
    if (!periodic) {
        return d;
    }
    const double half = 0.5 * length;
    if (d > half) {
        return d - length;
    }
    if (d < -half) {
        return d + length;
    }
    return d;
}

template <int D>
inline double squared_distance(const Box<D>& box, const Point<D>& a, const Point<D>& b) {
    // All differences first, then their images: the loads of both points go out together.
    std::array<double, D> d;
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        d[static_cast<std::size_t>(axis)] = a[axis] - b[axis];
    }
    double sum = 0.0;
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        const double image = minimum_image(d[k], box.lengths[k], box.periodic[k]);
        sum = axis == 0 ? image * image : sum + image * image;
    }
    return sum;
}

inline double squared_distance(const Domain& domain, const Vec3& a, const Vec3& b) {
    return squared_distance(box_of(domain), a, b);
}

// Whether a sphere lies wholly inside the box between the walls of its closed axes, keeping `padding` (if
// positive) from every wall.
template <int D>
inline bool contains(const Box<D>& box, const Point<D>& center, double radius, double padding) {
    const double p = padding > 0.0 ? padding : 0.0;
    const double m = p + radius;
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        if (!box.periodic[k] && !(center[axis] >= m && (box.lengths[k] - m) >= center[axis])) {
            return false;
        }
    }
    return true;
}

inline bool contains(const Domain& domain, const Vec3& center, double radius, double padding) {
    return contains(box_of(domain), center, radius, padding);
}

inline double wrap_coordinate(double c, double length) {
    // fmod returns c itself here; skipping the call matters because every periodic proposal comes through.
    if (c >= 0.0 && c < length) {
        return c;
    }
    double r = std::fmod(c, length);
    if (r < 0.0) {
        r = r + length;
    }
    return r;
}

// Brings a position into [0, L) along the periodic axes; the closed axes keep their coordinate.
template <int D>
inline Point<D> wrap(const Box<D>& box, Point<D> position) {
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        if (box.periodic[k]) {
            position[axis] = wrap_coordinate(position[axis], box.lengths[k]);
        }
    }
    return position;
}

inline Vec3 wrap(const Domain& domain, const Vec3& position) {
    return wrap(box_of(domain), position);
}

}  // namespace spherefill
