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
};

}  // namespace spherefill
