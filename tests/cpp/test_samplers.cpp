/*
 * Checks that samplers able to draw within a range of radii do so with the right probability and
 * the right shape. The same list of laws goes through a statistical comparison with plain draws
 * and through an exact partition of the radius range. Ranges are half-open, [low, high), and this
 * matters most for discrete radii, where a single value carries weight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "samplers/samplers.hpp"
#include "samplers/tabulated.hpp"

using namespace spherefill;

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

struct Law {
    std::string name;
    std::shared_ptr<RadiusSampler> sampler;
};

std::vector<Law> laws() {
    // The list includes awkward shapes: a normal law cut far out in its tail, discrete radii out
    // of order with one of weight zero, and a volume table with an empty bin between 1 and 2.
    return {
        {"uniform", std::make_shared<UniformRadiusSampler>(0.5, 1.5)},
        {"normal", std::make_shared<NormalRadiusSampler>(1.0, 0.3, 0.4, 2.0)},
        {"normal far out", std::make_shared<NormalRadiusSampler>(0.0, 0.1, 0.5, 0.9)},
        {"lognormal", std::make_shared<LogNormalRadiusSampler>(1.0, 0.5, 0.0, 3.0)},
        {"discrete", std::make_shared<DiscreteRadiusSampler>(std::vector<double>{0.9, 0.5, 1.2, 0.7},
                                                             std::vector<double>{1.0, 2.0, 0.0, 3.0})},
        {"table by number",
         std::make_shared<TabulatedRadiusSampler>(std::vector<double>{0.5, 1.0, 2.0}, std::vector<double>{0, 40, 100},
                                                  TabulatedRadiusSampler::Basis::number)},
        {"table by volume",
         std::make_shared<TabulatedRadiusSampler>(std::vector<double>{0.5, 1.0, 2.0, 4.0},
                                                  std::vector<double>{0, 30, 30, 100},
                                                  TabulatedRadiusSampler::Basis::volume)},
    };
}

// Ranges cut from each law's own radii: inside, over either end, up to no end, and between two discrete radii.
std::vector<std::pair<double, double>> ranges_of(const RadiusSampler& sampler) {
    const double low = sampler.min_radius();
    const double high = sampler.max_radius();
    const double width = high - low;
    // The ranges overlap, so their probabilities do not add up to one. For the discrete law, 0.95
    // to 1.05 falls between 0.9 and 1.2 and holds no radius.
    return {{low, low + 0.1 * width},          {low + 0.3 * width, low + 0.45 * width},
            {low - 1.0, low + 0.5 * width},    {low + 0.6 * width, infinity},
            {low + 0.05 * width, high},        {0.95, 1.05},
            {low, infinity}};
}

}  // namespace

// Over a range, probability_within agrees with the frequency of plain draws, and sample_within draws the law
// conditioned on the range: its draws pass a two-sample Kolmogorov-Smirnov test against the plain draws that
// fell in the range (fixed seeds, threshold at the 10^-6 level, so the test is deterministic and never flaky).
TEST(RadiusSampler, DrawsWithinARangeHaveTheLawConditionedOnIt) {
    constexpr int draws = 200'000;
    for (const Law& law : laws()) {
        ASSERT_TRUE(law.sampler->draws_within()) << law.name;
        RandomEngine plain_engine(11);
        std::vector<double> plain(draws);
        for (double& r : plain) {
            r = law.sampler->sample(plain_engine);
        }
        // Sorting once lets each range be cut out by binary search instead of another pass over
        // the draws.
        std::sort(plain.begin(), plain.end());
        double total = 0.0;
        for (const auto& [low, high] : ranges_of(*law.sampler)) {
            SCOPED_TRACE(law.name + " [" + std::to_string(low) + ", " + std::to_string(high) + ")");
            const double p = law.sampler->probability_within(low, high);
            // Using lower_bound at both ends keeps draws equal to low and leaves out those equal
            // to high, matching the half-open range.
            const auto first = std::lower_bound(plain.begin(), plain.end(), low);
            const auto last = std::lower_bound(plain.begin(), plain.end(), high);
            const double frequency = static_cast<double>(last - first) / draws;
            // Five standard errors of a binomial frequency: for p = 0.25 and 200,000 draws the
            // allowance is about 0.0048. The small constant leaves room for rounding when p is 0
            // or 1 and the error term vanishes.
            EXPECT_NEAR(frequency, p, 5.0 * std::sqrt(p * (1.0 - p) / draws) + 1e-12);
            total += p;
            // A range without probability has no conditional law to draw from. Its frequency has
            // already been checked above.
            if (!(p > 0.0)) {
                continue;
            }
            std::vector<double> inside(first, last);
            // A second seed keeps these draws from repeating the stream that produced the plain
            // ones.
            RandomEngine engine(23);
            std::vector<double> within(draws / 4);
            for (double& r : within) {
                r = law.sampler->sample_within(engine, low, high);
                ASSERT_GE(r, low);
                ASSERT_LE(r, high);
            }
            std::sort(within.begin(), within.end());
            // The largest distance between the two empirical distribution functions, measured at
            // the plain draws. Counting with upper_bound includes ties, so repeated discrete radii
            // are handled as one step.
            double gap = 0.0;
            for (const double x : inside) {
                const double a = static_cast<double>(std::upper_bound(inside.begin(), inside.end(), x) - inside.begin()) /
                                 static_cast<double>(inside.size());
                const double b = static_cast<double>(std::upper_bound(within.begin(), within.end(), x) - within.begin()) /
                                 static_cast<double>(within.size());
                gap = std::max(gap, std::abs(a - b));
            }
            const double n = static_cast<double>(inside.size());
            const double m = static_cast<double>(within.size());
            // The bound shrinks as the samples grow: with 50,000 draws on each side it is about
            // 0.024.
            EXPECT_LT(gap, 3.8 * std::sqrt((n + m) / (n * m)));
        }
        // Guards against a sampler that reports zero for each range and would otherwise skip the
        // comparison entirely.
        EXPECT_GT(total, 0.0);
    }
}

// Classes that cut [min, max] into pieces carry probabilities that add up to one, and a range of no radii none.
TEST(RadiusSampler, ProbabilitiesOfAPartitionAddUpToOne) {
    for (const Law& law : laws()) {
        const double low = law.sampler->min_radius();
        const double high = law.sampler->max_radius();
        double sum = 0.0;
        constexpr int parts = 37;
        for (int k = 0; k < parts; ++k) {
            const double a = low + (high - low) * k / parts;
            // The last piece is open-ended because a half-open range stopping at the maximum would
            // lose the weight of a discrete radius lying exactly there.
            const double b = k + 1 == parts ? infinity : low + (high - low) * (k + 1) / parts;
            const double p = law.sampler->probability_within(a, b);
            EXPECT_GE(p, 0.0) << law.name;
            sum += p;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << law.name;
        EXPECT_EQ(law.sampler->probability_within(high + 1.0, infinity), 0.0) << law.name;
    }
    const DiscreteRadiusSampler discrete({0.5, 1.0}, {1.0, 3.0});
    EXPECT_EQ(discrete.probability_within(0.6, 0.9), 0.0);
    // The upper end is excluded, so only radius 0.5 counts: 1 / (1 + 3) = 0.25.
    EXPECT_EQ(discrete.probability_within(0.5, 1.0), 0.25);
    EXPECT_EQ(discrete.probability_within(1.0, infinity), 0.75);
    // A uniform law of zero width is a single radius, so like the constant sampler it offers no
    // draws within a range.
    EXPECT_FALSE(UniformRadiusSampler(1.0, 1.0).draws_within());
    EXPECT_FALSE(ConstantRadiusSampler(1.0).draws_within());
}
