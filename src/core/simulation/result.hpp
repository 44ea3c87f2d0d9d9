#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry/geometry.hpp"

namespace spherefill {

// A self-contained copy of a packing, as returned by Simulator::run.
struct Result {
    Domain domain;
    std::vector<Vec3> positions;
    std::vector<double> radii;
    // Optional per-run extras that a caller may attach; the simulator leaves both empty.
    // attempted_positions: proposed centres in attempt order. labels: one integer tag per sphere.
    std::vector<Vec3> attempted_positions;
    std::vector<std::int64_t> labels;
};

}  // namespace spherefill
