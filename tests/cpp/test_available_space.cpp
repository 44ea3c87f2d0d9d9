#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/simulator.hpp"
#include "samplers/samplers.hpp"

using namespace spherefill;

namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

Options unlimited(std::uint64_t seed, double separation, double padding) {
    Options options;
    options.random_seed = seed;
    options.maximum_attempts = 0;
    options.maximum_consecutive_rejections = 0;
    options.minimum_center_separation_addition = separation;
    options.containment_padding = padding;
    return options;
}

// Every pair apart, every sphere inside: all pairs, with the simulator's own arithmetic.
void expect_valid(const Simulator<3>& sim, double separation, double padding, const std::string& what) {
    const auto& p = sim.sphere_configuration().positions;
    const auto& r = sim.sphere_configuration().radii;
    for (std::size_t i = 0; i < r.size(); ++i) {
        ASSERT_TRUE(contains(sim.domain(), p[i], r[i], padding)) << what << " sphere " << i;
        for (std::size_t j = i + 1; j < r.size(); ++j) {
            const double s = (r[i] + r[j]) + separation;
            ASSERT_FALSE(s * s > squared_distance(sim.domain(), p[i], p[j])) << what << " spheres " << i << ", " << j;
        }
    }
    const Statistics& stats = sim.statistics();
    EXPECT_EQ(stats.attempted_insertions, stats.accepted_insertions + stats.rejected_insertions) << what;
}

struct Case {
    const char* name;
    Domain domain;
    double low, high, separation, padding;
};

class AvailableSpaceCase : public ::testing::TestWithParam<Case> {};

TEST_P(AvailableSpaceCase, SaturatesWithValidPackingsWhateverTheChunks) {
    const Case& c = GetParam();
    auto sampler = [&]() -> std::shared_ptr<RadiusSampler> {
        if (c.low == c.high) {
            return std::make_shared<ConstantRadiusSampler>(c.low);
        }
        return std::make_shared<UniformRadiusSampler>(c.low, c.high);
    };
    Simulator<3> whole(c.domain, sampler(), unlimited(3, c.separation, c.padding));
    whole.run_voxel_attempts(no_limit);
    ASSERT_TRUE(whole.saturated()) << c.name;
    expect_valid(whole, c.separation, c.padding, c.name);
    // No centre of a probe grid takes a sphere of the smallest radius.
    const int side = 40;
    const double h = c.domain.periodic ? 0.0 : c.padding + c.low;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            for (int k = 0; k < side; ++k) {
                const Vec3 probe{h + (c.domain.length_x - 2 * h) * i / (side - 1),
                                 h + (c.domain.length_y - 2 * h) * j / (side - 1),
                                 h + (c.domain.length_z - 2 * h) * k / (side - 1)};
                ASSERT_TRUE(whole.overlaps_existing(wrap(c.domain, probe), c.low)) << c.name << " room left at probe";
            }
        }
    }
    // Small budgets of attempts and of work end inside skips and levels: the run is the same.
    Simulator<3> chunked(c.domain, sampler(), unlimited(3, c.separation, c.padding));
    std::uint64_t budget = 1;
    while (!chunked.saturated()) {
        chunked.run_voxel_attempts(budget, 37);
        budget = budget < (no_limit >> 2) ? 3 * budget + 1 : no_limit;
    }
    EXPECT_EQ(chunked.sphere_configuration().positions, whole.sphere_configuration().positions) << c.name;
    EXPECT_EQ(chunked.statistics().attempted_insertions, whole.statistics().attempted_insertions) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, AvailableSpaceCase,
    ::testing::Values(Case{"periodic", {6, 6, 6, true}, 1.0, 1.0, 0.0, 0.0},
                      Case{"periodic_flat", {12, 3.5, 7, true}, 0.7, 0.7, 0.15, 0.0},
                      Case{"closed_padded", {7, 6, 8, false}, 0.8, 0.8, 0.1, 0.3},
                      Case{"closed_polydisperse", {8, 8, 8, false}, 0.5, 1.0, 0.0, 0.1},
                      Case{"periodic_polydisperse", {7, 7, 7, true}, 0.5, 1.0, 0.05, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AvailableSpace, LimitsStopTheRunAtTheSamePlaceAsInPlainRsa) {
    Options options = unlimited(5, 0.0, 0.0);
    options.maximum_spheres = 17;
    Simulator<3> sim(Domain{6, 6, 6, true}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    sim.run_voxel_attempts(no_limit);
    EXPECT_EQ(sim.sphere_configuration().radii.size(), 17u);
    options = unlimited(5, 0.0, 0.0);
    options.maximum_consecutive_rejections = 1000;
    Simulator<3> limited(Domain{6, 6, 6, true}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    limited.run_voxel_attempts(no_limit);
    EXPECT_EQ(limited.statistics().consecutive_rejections, 1000u);
    EXPECT_FALSE(limited.saturated());
}

TEST(AvailableSpace, ResetDropsTheVoxels) {
    Simulator<3> sim(Domain{5, 5, 5, true}, std::make_shared<ConstantRadiusSampler>(1.0), unlimited(2, 0.0, 0.0));
    sim.run_voxel_attempts(no_limit);
    ASSERT_TRUE(sim.saturated());
    sim.reset();
    EXPECT_FALSE(sim.saturated());
    EXPECT_EQ(sim.available_space(), nullptr);
}

}  // namespace
