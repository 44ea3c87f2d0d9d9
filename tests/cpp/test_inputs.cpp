/*
 * Tests two samplers that take their sizes from the user: one works through a list of given radii,
 * the other draws from a cumulative table. The list sampler drives the simulator itself through
 * place_next, which retries a radius until it fits or its tries run out, then moves on. The table
 * sampler is compared with its inverse CDF, using engines of equal seed to learn which uniform
 * number it consumed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/simulation/simulator.hpp"
#include "samplers/given_radii.hpp"
#include "samplers/tabulated.hpp"

using namespace spherefill;

namespace {

// With both limits at zero the simulator sets no bound of its own; the attempt budget is the
// number passed to place_next.
Options seeded(std::uint64_t seed) {
    Options options;
    options.random_seed = seed;
    options.maximum_attempts = 0;
    options.maximum_consecutive_rejections = 0;
    return options;
}

}  // namespace

// Eight unit spheres do not fit a closed 4-box by RSA (only the perfect cubic arrangement holds them): some are
// skipped after their tries, the small ones after them still go in, and every attempt is counted.
TEST(GivenRadiusSampler, SkipsWhatFindsNoPlaceAndGoesOn) {
    // Indexes 0 to 7 are the large spheres and 8 to 10 the small ones, each radius getting up to
    // 500 tries.
    std::vector<double> radii(8, 1.0);
    radii.insert(radii.end(), 3, 0.3);
    auto sampler = std::make_shared<GivenRadiusSampler>(radii, 500);
    Simulator<3> sim(Domain{4, 4, 4, false}, sampler, seeded(3));
    EXPECT_EQ(sampler->place_next(sim, 1'000'000), sim.statistics().attempted_insertions);
    ASSERT_TRUE(sampler->done());
    ASSERT_FALSE(sampler->skipped().empty());
    EXPECT_EQ(sim.sphere_configuration().radii.size() + sampler->skipped().size(), radii.size());
    // skipped() holds indexes into the input list, not radii, so the caller can tell which entries
    // were left out.
    for (const std::size_t i : sampler->skipped()) {
        EXPECT_EQ(radii[i], 1.0);
    }
    const auto& placed = sim.sphere_configuration().radii;
    EXPECT_EQ(std::count(placed.begin(), placed.end(), 0.3), 3);
    const Statistics& s = sim.statistics();
    EXPECT_EQ(s.attempted_insertions, s.accepted_insertions + s.rejected_insertions);
    // A skipped sphere has used up its 500 tries. Spheres that did get in may add further
    // rejections, hence a lower bound.
    EXPECT_GE(s.rejected_insertions, 500u * sampler->skipped().size());
    // Once the list is used up there is no radius left to hand out, so a further attempt is a
    // logic error.
    EXPECT_THROW(sim.attempt_single_insertion(), std::logic_error);
}

TEST(GivenRadiusSampler, ChunkedCallsEqualOneCall) {
    const std::vector<double> radii = {1.4, 1.2, 1.0, 1.0, 0.8, 0.8, 0.8, 0.5, 0.5, 0.5, 0.5};
    auto whole = std::make_shared<GivenRadiusSampler>(radii, 40);
    Simulator<3> one(Domain{6, 6, 6, true}, whole, seeded(8));
    whole->place_next(one, 1'000'000);
    auto parts = std::make_shared<GivenRadiusSampler>(radii, 40);
    Simulator<3> many(Domain{6, 6, 6, true}, parts, seeded(8));
    while (!parts->done()) {
        // Calls of 7 do not divide the 40 tries per radius, so some end in the middle of a sphere.
        // The count of tries already spent must survive between calls.
        parts->place_next(many, 7);
    }
    EXPECT_EQ(one.sphere_configuration().positions, many.sphere_configuration().positions);
    EXPECT_EQ(whole->skipped(), parts->skipped());
    EXPECT_EQ(one.statistics().attempted_insertions, many.statistics().attempted_insertions);
}

TEST(GivenRadiusSampler, RefusesBadInputAndAForeignSimulator) {
    EXPECT_THROW(GivenRadiusSampler({1.0, -0.5}, 10), std::invalid_argument);
    EXPECT_THROW(GivenRadiusSampler({1.0}, 0), std::invalid_argument);
    // Equal radii are not enough: the simulator must hold this very sampler object, or the list
    // and the packing would advance separately.
    GivenRadiusSampler other({1.0}, 10);
    Simulator<3> sim(Domain{5, 5, 5, true}, std::make_shared<GivenRadiusSampler>(std::vector<double>{1.0}, 10), seeded(1));
    EXPECT_THROW(other.place_next(sim, 10), std::invalid_argument);
    const GivenRadiusSampler empty({}, 1);
    EXPECT_TRUE(empty.done());
}

// Inverse CDF, by number linear in the radius (r = a + u (b - a)), by volume r^-2 = (1 - u) a^-2 + u b^-2.
TEST(TabulatedRadiusSampler, OneBinIsItsInverseCdf) {
    const TabulatedRadiusSampler by_number({1.0, 2.0}, {0.0, 1.0}, TabulatedRadiusSampler::Basis::number);
    const TabulatedRadiusSampler by_volume({1.0, 2.0}, {0.0, 1.0}, TabulatedRadiusSampler::Basis::volume);
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        // The engines share a seed, so the uniform number drawn from one is the number each
        // sampler will consume from its own.
        RandomEngine engine(seed), copy(seed), again(seed);
        const double u = draw_uniform(copy, 0.0, 1.0);
        EXPECT_DOUBLE_EQ(TabulatedRadiusSampler(by_number).sample(engine), 1.0 + u);
        // For u = 0.5 the volume law gives 1 / sqrt(0.625), about 1.265, where the number law
        // gives 1.5.
        EXPECT_DOUBLE_EQ(TabulatedRadiusSampler(by_volume).sample(again), 1.0 / std::sqrt(1.0 - u + u / 4.0));
    }
}

TEST(TabulatedRadiusSampler, BoundsAreTheSizesThatCarryMaterial) {
    // The table is flat up to 0.2 and again from 0.5, so only that middle stretch carries weight.
    // The last value is 30, which shows that the table need not end at 1 or 100.
    const TabulatedRadiusSampler sampler({0.1, 0.2, 0.5, 0.9, 1.0}, {0.0, 0.0, 30.0, 30.0, 30.0},
                                         TabulatedRadiusSampler::Basis::number);
    EXPECT_EQ(sampler.min_radius(), 0.2);
    EXPECT_EQ(sampler.max_radius(), 0.5);
    TabulatedRadiusSampler copy = sampler;
    RandomEngine engine(4);
    for (int i = 0; i < 2000; ++i) {
        const double r = copy.sample(engine);
        ASSERT_GE(r, 0.2);
        ASSERT_LE(r, 0.5);
    }
}

TEST(TabulatedRadiusSampler, RefusesTablesThatDescribeNoDistribution) {
    using B = TabulatedRadiusSampler::Basis;
    EXPECT_THROW(TabulatedRadiusSampler({0.1, 0.2}, {0.0}, B::number), std::invalid_argument);
    EXPECT_THROW(TabulatedRadiusSampler({0.2, 0.2}, {0.0, 1.0}, B::number), std::invalid_argument);
    EXPECT_THROW(TabulatedRadiusSampler({0.1, 0.2}, {0.0, 0.0}, B::number), std::invalid_argument);
    // By volume the inverse CDF uses a^-2, which is infinite at radius zero; by number a zero
    // lower edge is fine.
    EXPECT_THROW(TabulatedRadiusSampler({0.0, 0.2}, {0.0, 1.0}, B::volume), std::invalid_argument);
    EXPECT_THROW(TabulatedRadiusSampler({-0.1, 0.2}, {0.0, 1.0}, B::number), std::invalid_argument);
    EXPECT_NO_THROW(TabulatedRadiusSampler({0.0, 0.2}, {0.0, 1.0}, B::number));
}
