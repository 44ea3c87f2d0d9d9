#pragma once

#include "random_engine.hpp"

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
};

}  // namespace spherefill
