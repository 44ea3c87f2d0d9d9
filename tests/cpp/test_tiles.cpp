// The tiled method's generator against its published answers, and its engines: the packing of several engines
// connected in memory is the packing of one, for any thread count; the counts of a saturating run's certain
// rejections have their law past 2^64.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/tiles/philox.hpp"
#include "core/tiles/tile_engine.hpp"
#include "core/tiles/wide_draws.hpp"
#include "samplers/samplers.hpp"

namespace spherefill::tiles {
namespace {

// The known-answer vectors published with Philox (Random123, kat_vectors, philox4x64_10).
TEST(Philox, MatchesThePublishedAnswers) {
    EXPECT_EQ(philox4x64({0, 0, 0, 0}, {0, 0}),
              (PhiloxCounter{0x16554d9eca36314cULL, 0xdb20fe9d672d0fdcULL, 0xd7e772cee186176bULL,
                             0x7e68b68aec7ba23bULL}));
    // Every bit set in counter and key, the opposite extreme to the all-zero input above.
    const std::uint64_t all = ~std::uint64_t{0};
    EXPECT_EQ(philox4x64({all, all, all, all}, {all, all}),
              (PhiloxCounter{0x87b092c3013fe90bULL, 0x438c3c67be8d0224ULL, 0x9cc7d7c69cd777b6ULL,
                             0xa09caebf594f0ba0ULL}));
    EXPECT_EQ(philox4x64({0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL},
                         {0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL}),
              (PhiloxCounter{0xa528f45403e61d95ULL, 0x38c72dbd566e9788ULL, 0xa5a1610e72fd18b5ULL,
                             0x57bd43b5e52b7fe6ULL}));
}

TEST(Tiling, NeighboursWrapAcrossPeriodicFacesOnly) {
    // Tiles are numbered with the last axis fastest, so tile 0 is (0, 0). Its first axis is
    // periodic and reaches rows 0, 1 and 2 by wrapping; its second is closed and reaches columns 0
    // and 1 only, which gives 0, 1, 3, 4, 6, 7. Tile 4 is the middle one and touches all nine
    // without wrapping.
    const Tiling<2> tiling{{{30.0, 30.0}, {true, false}}, {3, 3}};
    EXPECT_EQ(tiling.neighbours(0), (std::vector<std::int64_t>{0, 1, 3, 4, 6, 7}));
    EXPECT_EQ(tiling.neighbours(4), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Equality is memberwise and exact, doubles included, so two runs compare equal only if they agree
// without any rounding difference.
struct Sphere {
    std::int64_t tile;
    std::vector<double> center;
    double radius;
    double time;
    friend bool operator==(const Sphere&, const Sphere&) = default;
};

// Runs `parts` engines over `epochs` epochs of RSA time `length` each, exchanging fates in memory, and lists
// the spheres by tile then time.
std::vector<Sphere> run_engines(std::size_t parts, unsigned threads, const std::vector<bool>& periodic) {
    auto sampler = std::make_shared<UniformRadiusSampler>(0.4, 0.6);
    const std::vector<double> lengths{14.0, 13.0, 15.0};
    std::vector<std::unique_ptr<TileEngineBase>> engines;
    for (std::size_t p = 0; p < parts; ++p) {
        engines.push_back(make_tile_engine(lengths, periodic, sampler, {7, 0.05, 0.0, 3.0}));
    }
    const std::int64_t tiles = engines[0]->tile_count();
    std::vector<std::int64_t> bounds;
    // Part p owns the half-open range from bounds[p] to bounds[p + 1]. Multiplying before dividing
    // spreads the remainder and makes the last bound equal the tile count: 10 tiles in 3 parts
    // would give 0, 3, 6, 10.
    for (std::size_t p = 0; p <= parts; ++p) {
        bounds.push_back(tiles * static_cast<std::int64_t>(p) / static_cast<std::int64_t>(parts));
    }
    for (std::size_t p = 0; p < parts; ++p) {
        engines[p]->set_partition(bounds, p);
        engines[p]->set_threads(threads);
    }
    // Its 1e300 lies far beyond 0.8, where the last of the 40 epochs ends.
    const AttemptKey never{1e300, 0, 0};
    for (std::uint64_t epoch = 0; epoch < 40; ++epoch) {
        for (auto& e : engines) {
            // The end of one epoch is computed by the same product as the start of the next, so
            // the intervals meet without a gap or overlap from rounding.
            e->draw_epoch(epoch, 0.02 * static_cast<double>(epoch), 0.02 * static_cast<double>(epoch + 1));
        }
        // Engines advance in lockstep rounds. The counts returned by decide() are summed over all
        // engines, and the loop ends for all of them together, since an engine with nothing left
        // may still hold fates that another one waits for.
        while (true) {
            std::uint64_t left = 0;
            for (auto& e : engines) {
                left += e->decide();
            }
            // Every outgoing message is collected before the first is delivered, so what an engine
            // sends in a round cannot depend on what it receives in that round.
            std::vector<std::vector<std::vector<std::uint64_t>>> sent;
            for (auto& e : engines) {
                sent.push_back(e->outgoing());
            }
            for (std::size_t from = 0; from < parts; ++from) {
                for (std::size_t to = 0; to < parts; ++to) {
                    engines[to]->receive(sent[from][to].data(), sent[from][to].size());
                }
            }
            // Tested after the exchange, so the fates of the final round are delivered before
            // commit().
            if (left == 0) {
                break;
            }
        }
        for (auto& e : engines) {
            e->commit(never, never);
        }
    }
    std::vector<Sphere> spheres;
    for (std::size_t p = 0; p < parts; ++p) {
        // Each engine is asked for its own tiles only. As the ranges ascend with p, the joined
        // list is in tile order whatever the number of parts, and lists from different partitions
        // can be compared directly.
        for (std::int64_t t = bounds[p]; t < bounds[p + 1]; ++t) {
            const auto centers = engines[p]->tile_centers(t);
            const auto radii = engines[p]->tile_radii(t);
            const auto times = engines[p]->tile_times(t);
            for (std::size_t i = 0; i < radii.size(); ++i) {
                // Centres come as one flat array, three coordinates to a sphere: sphere 1 takes
                // entries 3 to 5.
                spheres.push_back({t, {centers.begin() + 3 * i, centers.begin() + 3 * i + 3}, radii[i], times[i]});
            }
        }
    }
    return spheres;
}

TEST(TileEngine, SeveralEnginesInMemoryPackAsOne) {
    for (const auto& periodic : {std::vector<bool>{true, true, true}, std::vector<bool>{false, false, false},
                                 std::vector<bool>{true, true, false}}) {
        const auto one = run_engines(1, 1, periodic);
        // Without this, runs that placed no spheres would compare equal and prove nothing.
        EXPECT_GT(one.size(), 100u);
        EXPECT_EQ(run_engines(2, 1, periodic), one);
        EXPECT_EQ(run_engines(3, 2, periodic), one);
        EXPECT_EQ(run_engines(1, 2, periodic), one);
    }
}

// Counts past 2^64 by the gamma and beta reductions: their mean and spread are the law's (within 5 standard
// errors over fixed seeds), and a count below the direct limit is the standard library's draw.
TEST(WideDraws, PoissonAndBinomialCountsPastTwoToThe64HaveTheirLaw) {
    std::mt19937_64 engine(3);
    constexpr int draws = 400;
    const double mean = 3e22;
    const double n = 5e21;
    const double p = 0.3;
    double poisson_sum = 0.0;
    double poisson_squares = 0.0;
    double binomial_sum = 0.0;
    for (int i = 0; i < draws; ++i) {
        // The mean is taken off before summing: the deviations are near sqrt(3e22), about 1.7e11,
        // and their squares would be lost beside the square of the mean.
        const double x = static_cast<double>(wide_poisson(engine, mean)) - mean;
        poisson_sum += x;
        poisson_squares += x * x;
        binomial_sum += static_cast<double>(wide_binomial(engine, static_cast<WideCount>(n), p)) - n * p;
    }
    EXPECT_LT(std::fabs(poisson_sum / draws), 5.0 * std::sqrt(mean / draws));
    // The ratio of sample variance to mean should be 1 for a Poisson law. Over 400 draws its
    // standard error is about sqrt(2 / 400) = 0.07, so 0.25 allows roughly 3.5 of them.
    EXPECT_NEAR(poisson_squares / draws / mean, 1.0, 0.25);
    EXPECT_LT(std::fabs(binomial_sum / draws), 5.0 * std::sqrt(n * p * (1.0 - p) / draws));
    // Two engines with the same seed give the same stream, so the equality below requires the
    // small-mean draw to match the library's exactly, not just in distribution.
    std::mt19937_64 a(9);
    std::mt19937_64 b(9);
    EXPECT_EQ(wide_poisson(a, 12.5), std::poisson_distribution<std::uint64_t>(12.5)(b));
    // No trials, or certain success, leave one possible result, so the state of the engine does
    // not matter here.
    EXPECT_EQ(wide_binomial(a, 0, 0.5), 0u);
    EXPECT_EQ(wide_binomial(a, 17, 1.0), 17u);
}

}  // namespace
}  // namespace spherefill::tiles
