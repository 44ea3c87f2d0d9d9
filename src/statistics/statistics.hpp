#pragma once

#include <cstdint>
#include <string>

namespace spherefill {

// Counters and summary values a simulator keeps about its packing. Plain value; all zero when default-built.
struct Statistics {
    std::uint64_t attempted_insertions = 0;
    std::uint64_t accepted_insertions = 0;
    std::uint64_t rejected_insertions = 0;
    std::uint64_t consecutive_rejections = 0;
    std::uint64_t sphere_count = 0;
    double radius_min = 0.0;
    double radius_max = 0.0;
    double radius_mean = 0.0;
    double radius_median = 0.0;
    double radius_std = 0.0;
    double packing_fraction_geometry = 0.0;
    double packing_fraction_simulator = 0.0;
    double total_runtime_seconds = 0.0;

    // The fixed-width table, as print() writes it.
    std::string table() const;
    // Writes table() to the process's standard output (std::cout) and flushes.
    void print() const;
};

}  // namespace spherefill
