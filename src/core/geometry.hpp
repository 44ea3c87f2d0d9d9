#pragma once
// The box and the periodic geometry every packing step relies on. All arithmetic is written in the exact
// evaluation order that makes packings reproducible to the last bit; do not reassociate.

#include <cmath>

namespace spherefill {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Axis-aligned box from the origin to (length_x, length_y, length_z). `periodic` wraps all three axes;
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

inline bool fully_periodic(const Domain& domain) {
    return domain.periodic || (domain.periodic_axes[0] && domain.periodic_axes[1] && domain.periodic_axes[2]);
}

inline bool partly_periodic(const Domain& domain) {
    return domain.periodic || domain.periodic_axes[0] || domain.periodic_axes[1] || domain.periodic_axes[2];
}

inline double box_volume(const Domain& domain) {
    return (domain.length_x * domain.length_y) * domain.length_z;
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

inline double squared_distance(const Domain& domain, const Vec3& a, const Vec3& b) {
    double dx = a.x - b.x;
    double dy = a.y - b.y;
    double dz = a.z - b.z;
    if (partly_periodic(domain)) {
        dx = minimum_image(dx, domain.length_x, periodic_along(domain, 0));
        dy = minimum_image(dy, domain.length_y, periodic_along(domain, 1));
        dz = minimum_image(dz, domain.length_z, periodic_along(domain, 2));
    }
    return (dx * dx + dy * dy) + dz * dz;
}

// Whether a sphere lies wholly inside the box between the walls of its closed axes, keeping `padding` (if
// positive) from every wall.
inline bool contains(const Domain& domain, const Vec3& center, double radius, double padding) {
    if (fully_periodic(domain)) {
        return true;
    }
    const double p = padding > 0.0 ? padding : 0.0;
    const double m = p + radius;
    if (!partly_periodic(domain)) {
        return center.x >= m && center.y >= m && center.z >= m && (domain.length_x - m) >= center.x &&
               (domain.length_y - m) >= center.y && (domain.length_z - m) >= center.z;
    }
    const auto between_walls = [&](int axis, double c, double length) {
        return periodic_along(domain, axis) || (c >= m && (length - m) >= c);
    };
    return between_walls(0, center.x, domain.length_x) && between_walls(1, center.y, domain.length_y) &&
           between_walls(2, center.z, domain.length_z);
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
inline Vec3 wrap(const Domain& domain, const Vec3& position) {
    if (!partly_periodic(domain)) {
        return position;
    }
    return {periodic_along(domain, 0) ? wrap_coordinate(position.x, domain.length_x) : position.x,
            periodic_along(domain, 1) ? wrap_coordinate(position.y, domain.length_y) : position.y,
            periodic_along(domain, 2) ? wrap_coordinate(position.z, domain.length_z) : position.z};
}

}  // namespace spherefill
