#pragma once

#include <span>

#include "geometry.hpp"
#include "storage.hpp"

namespace spherefill {

// 4π/3 as a double; every sphere volume in the system uses exactly this constant.
inline constexpr double sphere_volume_factor = 4.1887902047863905;

inline double sphere_volume(double radius) {
    return ((sphere_volume_factor * radius) * radius) * radius;
}

// Sum of the sphere volumes in index order from 0.0: the one order in which packing fractions are formed.
inline double total_volume(std::span<const double> radii) {
    double sum = 0.0;
    for (const double r : radii) {
        sum = sum + sphere_volume(r);
    }
    return sum;
}

// The accepted spheres: entry i of both sequences is sphere i, in acceptance order.
struct SphereConfiguration {
    LargeVector<Vec3> positions;
    LargeVector<double> radii;

    double total_sphere_volume() const { return total_volume(radii); }
};

}  // namespace spherefill
