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

// Axis-aligned box from the origin to (length_x, length_y, length_z); periodic along all axes or closed.
struct Domain {
    double length_x = 0.0;
    double length_y = 0.0;
    double length_z = 0.0;
    bool periodic = false;

    friend bool operator==(const Domain&, const Domain&) = default;
};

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
    if (domain.periodic) {
        dx = minimum_image(dx, domain.length_x, true);
        dy = minimum_image(dy, domain.length_y, true);
        dz = minimum_image(dz, domain.length_z, true);
    }
    return (dx * dx + dy * dy) + dz * dz;
}

// Whether a sphere lies wholly inside a closed box, keeping `padding` (if positive) from every wall.
inline bool contains(const Domain& domain, const Vec3& center, double radius, double padding) {
    if (domain.periodic) {
        return true;
    }
    const double p = padding > 0.0 ? padding : 0.0;
    const double m = p + radius;
    return center.x >= m && center.y >= m && center.z >= m && (domain.length_x - m) >= center.x &&
           (domain.length_y - m) >= center.y && (domain.length_z - m) >= center.z;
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

inline Vec3 wrap(const Domain& domain, const Vec3& position) {
    if (!domain.periodic) {
        return position;
    }
    return {wrap_coordinate(position.x, domain.length_x), wrap_coordinate(position.y, domain.length_y),
            wrap_coordinate(position.z, domain.length_z)};
}

}  // namespace spherefill
