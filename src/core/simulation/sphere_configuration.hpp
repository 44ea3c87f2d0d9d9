#pragma once

#include <span>

#include "core/geometry/geometry.hpp"
#include "core/simulation/storage.hpp"

namespace spherefill {

// 4π/3 as a double; every sphere volume in three dimensions uses exactly this constant.
inline constexpr double sphere_volume_factor = ball_volume_factor<3>;

inline double sphere_volume(double radius) {
    return ball_volume<3>(radius);
}

// Sum of the ball volumes in index order from 0.0: the one order in which packing fractions are formed.
template <int D>
double total_ball_volume(std::span<const double> radii) {
    double sum = 0.0;
    for (const double r : radii) {
        sum = sum + ball_volume<D>(r);
    }
    return sum;
}

inline double total_volume(std::span<const double> radii) {
    return total_ball_volume<3>(radii);
}

// The accepted spheres: entry i of both sequences is sphere i, in acceptance order.
template <int D>
struct Spheres {
    LargeVector<Point<D>> positions;
    LargeVector<double> radii;

    double total_sphere_volume() const { return total_ball_volume<D>(radii); }
};

using SphereConfiguration = Spheres<3>;

}  // namespace spherefill
