#pragma once
// Placing a given list of spheres, one after the other: each gets up to tries_per_sphere attempts of the
// simulator (counted in its statistics like any attempt), and one that finds no place is skipped.

#include <cstdint>
#include <vector>

#include "core/geometry/radius_sampler.hpp"
#include "core/simulation/simulator.hpp"

namespace spherefill {

// The simulator's radius source while given radii are placed: sample() returns the radius of the sphere
// being placed, and place_next() moves on once it is placed or has spent its tries.
class GivenRadiusSampler final : public RadiusSampler {
public:
    // Throws std::invalid_argument for a radius that is negative, NaN or infinite, or no tries per sphere.
    GivenRadiusSampler(std::vector<double> radii, std::uint64_t tries_per_sphere);

    double sample(RandomEngine& engine) override;
    double max_radius() const override { return max_radius_; }
    double min_radius() const override { return min_radius_; }

    const std::vector<double>& radii() const { return radii_; }
    std::uint64_t tries_per_sphere() const { return tries_per_sphere_; }
    // Index of the sphere being placed; radii().size() once every sphere is placed or skipped.
    std::size_t next() const { return next_; }
    // Indices of the skipped spheres, in order.
    const std::vector<std::size_t>& skipped() const { return skipped_; }
    bool done() const { return next_ == radii_.size(); }
    // Attempts made so far for the sphere being placed.
    std::uint64_t tries() const { return tries_; }
    // Takes over the progress of a sampler of the same radii and tries per sphere, saved between two attempts
    // of its run, so that the run goes on as it would have. Throws std::invalid_argument, changing nothing,
    // when it cannot be one: `next` past the radii, `tries` not below tries_per_sphere (or not 0 once done),
    // `skipped` not rising or not before `next`.
    void restore_progress(std::size_t next, std::uint64_t tries, std::vector<std::size_t> skipped);

    // Attempts of `simulator` (whose radius source must be this sampler) until `budget` attempts are made,
    // every sphere is placed or skipped, or one of the simulator's own limits stops it. Returns the attempts
    // made. A run split into several calls equals one call with the sum of their budgets.
    template <int D>
    std::uint64_t place_next(Simulator<D>& simulator, std::uint64_t budget);

private:
    std::vector<double> radii_;
    std::uint64_t tries_per_sphere_;
    std::size_t next_ = 0;
    std::uint64_t tries_ = 0;
    std::vector<std::size_t> skipped_;
    double min_radius_ = 0.0;
    double max_radius_ = 0.0;
};

template <int D>
std::uint64_t GivenRadiusSampler::place_next(Simulator<D>& simulator, std::uint64_t budget) {
    if (simulator.radius_sampler().get() != this) {
        throw std::invalid_argument("The simulator must draw its radii from this sampler.");
    }
    std::uint64_t attempts = 0;
    while (attempts < budget && !done()) {
        const std::size_t before = simulator.sphere_configuration().radii.size();
        // One attempt through the run loop, so that the simulator's limits stop the run as they always do.
        if (simulator.run_attempts(1) == 0) {
            break;
        }
        ++attempts;
        ++tries_;
        const bool placed = simulator.sphere_configuration().radii.size() > before;
        if (placed || tries_ >= tries_per_sphere_) {
            if (!placed) {
                skipped_.push_back(next_);
            }
            ++next_;
            tries_ = 0;
        }
    }
    return attempts;
}

}  // namespace spherefill
