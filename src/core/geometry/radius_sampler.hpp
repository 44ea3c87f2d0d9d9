#pragma once

#include <stdexcept>

#include "core/geometry/random_engine.hpp"

namespace spherefill {

// Source of sphere radii. sample() may draw any number of outputs from the simulator's engine.
class RadiusSampler {
public:
    virtual ~RadiusSampler() = default;
    virtual double sample(RandomEngine& engine) = 0;
    // Largest radius the sampler is expected to produce; sizes the spatial grid.
    virtual double max_radius() const = 0;
    // A lower bound of every radius the sampler produces; 0 when none is known. Available-space sampling
    // drops a region only when a sphere of this radius cannot be placed there, so it must never overstate.
    virtual double min_radius() const { return 0.0; }

    // Laws that can also be drawn within a range of radii. Available-space sampling then draws a dart's radius
    // class in proportion to its probability times the room left for it, and a radius of that class, instead of
    // drawing from the whole law and discarding the darts whose class has less room (thinning).
    virtual bool draws_within() const { return false; }
    // The probability that sample() returns a radius in [low, high); high may be +infinity. Only called when
    // draws_within().
    virtual double probability_within(double /*low*/, double /*high*/) const {
        throw std::logic_error("This radius sampler cannot be drawn within a range of radii.");
    }
    // A radius of the law conditioned on [low, high), lying in [low, high] (rounding may reach high). Only
    // called when draws_within() and probability_within(low, high) > 0.
    virtual double sample_within(RandomEngine& /*engine*/, double /*low*/, double /*high*/) {
        throw std::logic_error("This radius sampler cannot be drawn within a range of radii.");
    }
};

}  // namespace spherefill
