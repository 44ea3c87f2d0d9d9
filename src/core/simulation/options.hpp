#pragma once

#include <cstdint>

namespace spherefill {

// Settings of a run. Nothing is validated when set: for the unsigned limits 0 means no limit (except
// maximum_attempts, where 0 means no attempt), and a double not above 0 counts as 0 / no target / automatic.
struct Options {
    std::uint64_t random_seed = 0;  // 0: draw a seed from the platform's random device
    std::uint64_t maximum_attempts = 2000000;
    std::uint64_t maximum_spheres = 0;
    std::uint64_t maximum_consecutive_rejections = 200000;
    double target_packing_fraction = 0.0;
    double minimum_center_separation_addition = 0.0;
    double containment_padding = 0.0;
    double spatial_grid_cell_size = 0.0;
    bool store_attempt_positions = false;
};

}  // namespace spherefill
