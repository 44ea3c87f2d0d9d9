#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/saturation/voxel_set.hpp"
#include "core/simulation/simulator.hpp"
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
template <int D>
void expect_valid(const Simulator<D>& sim, double separation, double padding, const std::string& what) {
    const auto& p = sim.sphere_configuration().positions;
    const auto& r = sim.sphere_configuration().radii;
    for (std::size_t i = 0; i < r.size(); ++i) {
        ASSERT_TRUE(contains(sim.box(), p[i], r[i], padding)) << what << " sphere " << i;
        for (std::size_t j = i + 1; j < r.size(); ++j) {
            const double s = (r[i] + r[j]) + separation;
            ASSERT_FALSE(s * s > squared_distance(sim.box(), p[i], p[j])) << what << " spheres " << i << ", " << j;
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

// Rods, disks and 4-spheres: saturated, valid, and no room left for the smallest sphere at any point of a probe
// grid, tested against every sphere (brute force); chunked runs equal whole ones.
template <class Dimension>
class AvailableSpaceInDimension : public ::testing::Test {};

template <int D>
struct Dimension {
    static constexpr int value = D;
};
using SaturatedDimensions = ::testing::Types<Dimension<1>, Dimension<2>, Dimension<4>>;
TYPED_TEST_SUITE(AvailableSpaceInDimension, SaturatedDimensions);

TYPED_TEST(AvailableSpaceInDimension, SaturatesWithNoRoomLeft) {
    constexpr int D = TypeParam::value;
    // Tens of spheres of radius about 1 at saturation.
    const double edge = D == 1 ? 40.0 : D == 2 ? 9.0 : 5.0;
    const auto box = [edge](bool (*closed)(int axis)) {
        Box<D> box;
        for (int a = 0; a < D; ++a) {
            box.lengths[a] = edge * (1.0 + 0.1 * a);
            box.periodic[a] = !closed(a);
        }
        return box;
    };
    struct CaseIn {
        const char* name;
        Box<D> box;
        double low, high, separation, padding;
    };
    const CaseIn cases[] = {
        {"periodic", box([](int) { return false; }), 1.0, 1.0, 0.0, 0.0},
        {"closed polydisperse, padded", box([](int) { return true; }), 0.5, 1.0, 0.0, 0.2},
        {"walls along odd axes, separation", box([](int a) { return D == 1 || a % 2 == 1; }), 0.8, 0.8, 0.1, 0.1},
        {"periodic polydisperse", box([](int) { return false; }), 0.6, 1.0, 0.05, 0.0},
    };
    for (const CaseIn& c : cases) {
        auto sampler = [&]() -> std::shared_ptr<RadiusSampler> {
            if (c.low == c.high) {
                return std::make_shared<ConstantRadiusSampler>(c.low);
            }
            return std::make_shared<UniformRadiusSampler>(c.low, c.high);
        };
        Simulator<D> whole(c.box, sampler(), unlimited(3, c.separation, c.padding));
        // A closed box with varying radii may take more than 2^64 attempts to saturate (the counter then stays
        // at its largest value); a single call ends there, so call again.
        for (int call = 0; call < 4 && !whole.saturated(); ++call) {
            whole.run_voxel_attempts(no_limit);
        }
        ASSERT_TRUE(whole.saturated()) << c.name;
        expect_valid(whole, c.separation, c.padding, c.name);
        const auto& positions = whole.sphere_configuration().positions;
        const auto& radii = whole.sphere_configuration().radii;
        ASSERT_GT(radii.size(), 8u) << c.name;
        // The probes: `side` points along each axis, from wall to wall of the centres a smallest sphere may take.
        const int side = D == 1 ? 4000 : D == 2 ? 300 : 16;
        std::int64_t probes = 1;
        for (int a = 0; a < D; ++a) {
            probes *= side;
        }
        for (std::int64_t probe = 0; probe < probes; ++probe) {
            Point<D> x;
            std::int64_t rest = probe;
            for (int a = 0; a < D; ++a) {
                const double h = c.box.periodic[a] ? 0.0 : c.padding + c.low;
                x[a] = h + (c.box.lengths[a] - 2 * h) * static_cast<double>(rest % side) / (side - 1);
                rest /= side;
            }
            x = wrap(c.box, x);
            bool excluded = false;
            for (std::size_t i = 0; i < radii.size() && !excluded; ++i) {
                const double s = (radii[i] + c.low) + c.separation;
                excluded = s * s > squared_distance(c.box, x, positions[i]);
            }
            ASSERT_TRUE(excluded) << c.name << " room left at probe " << probe;
        }
        Simulator<D> chunked(c.box, sampler(), unlimited(3, c.separation, c.padding));
        std::uint64_t budget = 1;
        while (!chunked.saturated()) {
            chunked.run_voxel_attempts(budget, 37);
            budget = budget < (no_limit >> 2) ? 3 * budget + 1 : no_limit;
        }
        EXPECT_EQ(chunked.sphere_configuration().positions, positions) << c.name;
        EXPECT_EQ(chunked.statistics().attempted_insertions, whole.statistics().attempted_insertions) << c.name;
    }
}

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

// A saturating run in chunks of `work` steps on `threads` threads (0: no batching at all), against the run on
// none: spheres, counters, acceptance times and the engine must all be the same. A batch size given makes the
// darts go in batches from the first one (a packing this small would otherwise not batch them).
template <int D>
void expect_same_on_any_threads(const Box<D>& box, double low, double high, double separation, double padding,
                                const std::string& what) {
    auto run = [&](unsigned threads, std::size_t batch_size) {
        std::shared_ptr<RadiusSampler> sampler = low == high ? std::shared_ptr<RadiusSampler>(
                                                                   std::make_shared<ConstantRadiusSampler>(low))
                                                             : std::make_shared<UniformRadiusSampler>(low, high);
        auto sim = std::make_unique<Simulator<D>>(box, sampler, unlimited(11, separation, padding));
        sim->set_batching(threads, batch_size);
        while (!sim->saturated()) {
            sim->run_voxel_attempts(no_limit, 5000);
        }
        return sim;
    };
    const auto plain = run(0, 0);
    expect_valid(*plain, separation, padding, what);
    ASSERT_GT(plain->sphere_configuration().radii.size(), 100u) << what;
    for (const auto& [threads, batch_size] : {std::pair<unsigned, std::size_t>{1, 0}, {2, 0}, {3, 0}, {2, 64}, {3, 64}}) {
        const auto other = run(threads, batch_size);
        const std::string label = what + ", " + std::to_string(threads) + " threads, batches of " +
                                  std::to_string(batch_size);
        const auto& p = plain->sphere_configuration();
        const auto& q = other->sphere_configuration();
        ASSERT_EQ(q.radii.size(), p.radii.size()) << label;
        for (std::size_t i = 0; i < p.radii.size(); ++i) {
            ASSERT_EQ(q.radii[i], p.radii[i]) << label << " sphere " << i;
            for (int a = 0; a < D; ++a) {
                ASSERT_EQ(q.positions[i][a], p.positions[i][a]) << label << " sphere " << i;
            }
            ASSERT_EQ(other->accepted_at()[i], plain->accepted_at()[i]) << label << " sphere " << i;
        }
        EXPECT_EQ(other->statistics().attempted_insertions, plain->statistics().attempted_insertions) << label;
        EXPECT_EQ(other->statistics().rejected_insertions, plain->statistics().rejected_insertions) << label;
        EXPECT_EQ(other->statistics().packing_fraction_simulator, plain->statistics().packing_fraction_simulator)
            << label;
        EXPECT_EQ(other->engine().state(), plain->engine().state()) << label;
        EXPECT_EQ(other->engine().position(), plain->engine().position()) << label;
        EXPECT_EQ(other->available_space()->level(), plain->available_space()->level()) << label;
    }
}

TEST(AvailableSpace, SaturatedPackingsAreTheSameOnAnyNumberOfThreads) {
    expect_same_on_any_threads(Box<3>{{8, 8, 8}, {true, true, true}}, 0.5, 0.5, 0.0, 0.0, "periodic");
    expect_same_on_any_threads(Box<3>{{7, 6, 6}, {false, false, false}}, 0.3, 0.6, 0.05, 0.1,
                               "closed, polydisperse");
    expect_same_on_any_threads(Box<3>{{8, 7, 4}, {true, true, false}}, 0.5, 0.5, 0.0, 0.0, "slab");
    expect_same_on_any_threads(Box<2>{{20, 20}, {true, true}}, 0.5, 0.5, 0.0, 0.0, "disks");
    expect_same_on_any_threads(Box<5>{{3, 3, 3, 3, 3}, {true, true, true, true, true}}, 0.5, 0.5, 0.0, 0.0,
                               "five dimensions");
}


// What a checkpoint keeps of a saturating run at one moment: the spheres, counters, engine and voxel state.
template <int D>
struct Saved {
    std::vector<Point<D>> positions;
    std::vector<double> radii;
    std::vector<std::uint64_t> accepted_at;
    TimeHighWords accepted_at_high;
    Statistics statistics;
    CountsBeyond beyond;
    RandomEngine engine;
    double largest_radius_seen;
    std::vector<std::uint64_t> voxels;
};

template <int D>
Saved<D> save(const Simulator<D>& sim) {
    const auto& spheres = sim.sphere_configuration();
    const Statistics& stats = sim.statistics();
    return {{spheres.positions.begin(), spheres.positions.end()},
            {spheres.radii.begin(), spheres.radii.end()},
            {sim.accepted_at().begin(), sim.accepted_at().end()},
            sim.accepted_at_high(),
            stats,
            {sim.attempted_insertions() - stats.attempted_insertions, sim.rejected_insertions() - stats.rejected_insertions,
             sim.consecutive_rejections() - stats.consecutive_rejections},
            sim.engine(),
            sim.largest_radius_seen(),
            sim.available_space() ? sim.available_space()->state() : std::vector<std::uint64_t>{}};
}

// Takes a saved moment into a fresh simulator of the same run.
template <int D>
void restore(Simulator<D>& sim, const Saved<D>& saved) {
    sim.restore(saved.positions, saved.radii, saved.accepted_at, saved.statistics, saved.engine,
                saved.largest_radius_seen, {}, saved.beyond, saved.accepted_at_high);
    if (!saved.voxels.empty()) {
        sim.restore_available_space(saved.voxels);
    }
}

// A saturating run saved at chunks' ends and restored into a fresh simulator that goes on with its darts
// in batches on two threads gives the run that never stopped. A restored simulator has no grid yet, and its first
// step may be a batch, whose threads all read the grid.
template <int D>
void expect_every_restore_the_same(const Box<D>& box, double low, double high, std::uint64_t work,
                                   const std::string& what) {
    auto sampler = [&]() -> std::shared_ptr<RadiusSampler> {
        if (low == high) {
            return std::make_shared<ConstantRadiusSampler>(low);
        }
        return std::make_shared<UniformRadiusSampler>(low, high);
    };
    Simulator<D> whole(box, sampler(), unlimited(5, 0.0, 0.0));
    whole.set_batching(2, 16);
    std::vector<Saved<D>> moments;
    while (!whole.saturated()) {
        whole.run_voxel_attempts(no_limit, work);
        moments.push_back(save(whole));
    }
    ASSERT_GT(moments.size(), 10u) << what;
    // About a dozen moments spread over the run, the last (saturated) included.
    const std::size_t stride = std::max<std::size_t>(1, moments.size() / 12);
    for (std::size_t m = moments.size() - 1; m < moments.size(); m = m >= stride ? m - stride : moments.size()) {
        const Saved<D>& saved = moments[m];
        Simulator<D> sim(box, sampler(), unlimited(5, 0.0, 0.0));
        restore(sim, saved);
        sim.set_batching(2, 16);
        while (!sim.saturated()) {
            sim.run_voxel_attempts(no_limit, work);
        }
        const std::string label = what + ", restored at moment " + std::to_string(m);
        ASSERT_EQ(sim.sphere_configuration().radii.size(), whole.sphere_configuration().radii.size()) << label;
        for (std::size_t i = 0; i < whole.sphere_configuration().radii.size(); ++i) {
            ASSERT_EQ(sim.sphere_configuration().radii[i], whole.sphere_configuration().radii[i]) << label;
            for (int a = 0; a < D; ++a) {
                ASSERT_EQ(sim.sphere_configuration().positions[i][a], whole.sphere_configuration().positions[i][a])
                    << label;
            }
        }
        EXPECT_EQ(sim.accepted_at(), whole.accepted_at()) << label;
        EXPECT_EQ(sim.attempted_insertions(), whole.attempted_insertions()) << label;
        EXPECT_EQ(sim.engine().state(), whole.engine().state()) << label;
    }
}

TEST(AvailableSpace, ARunRestoredAtAnyMomentGoesOnTheSameWithBatchesOnTwoThreads) {
    expect_every_restore_the_same(Box<3>{{7, 7, 7}, {true, true, true}}, 0.5, 0.5, 400, "periodic");
    expect_every_restore_the_same(Box<3>{{6, 5, 5}, {false, false, false}}, 0.3, 0.6, 400, "closed, polydisperse");
    expect_every_restore_the_same(Box<2>{{16, 12}, {true, false}}, 0.5, 0.5, 100, "disks in a slab");
}

// A refinement in five dimensions (32 children a voxel) is spread over many calls when each may do little work,
// so that a run stops soon when asked; saved between two of its rounds and restored, the run goes on the same.
TEST(AvailableSpace, ARefinementGoesInRoundsAndARunSavedBetweenThemGoesOnTheSame) {
    constexpr int D = 5;
    const Box<D> box{{2.6, 2.6, 2.6, 2.6, 2.6}, {true, true, true, true, true}};
    const auto sampler = [] { return std::make_shared<ConstantRadiusSampler>(0.5); };
    Simulator<D> whole(box, sampler(), unlimited(9, 0.0, 0.0));
    whole.run_voxel_attempts(no_limit);
    ASSERT_TRUE(whole.saturated());

    Simulator<D> chunked(box, sampler(), unlimited(9, 0.0, 0.0));
    std::vector<Saved<D>> between_rounds;
    std::size_t calls_in_a_row = 0;
    std::size_t longest = 0;
    while (!chunked.saturated()) {
        const std::uint64_t spheres = chunked.sphere_configuration().radii.size();
        const std::uint64_t attempts = chunked.run_voxel_attempts(no_limit, 8);
        // Calls that make no attempt and place nothing did a round of a refinement (or a build).
        if (attempts == 0 && chunked.sphere_configuration().radii.size() == spheres && !chunked.saturated()) {
            longest = std::max(longest, ++calls_in_a_row);
            between_rounds.push_back(save(chunked));
        } else {
            calls_in_a_row = 0;
        }
    }
    EXPECT_GT(longest, 3u) << "no refinement was spread over calls";
    EXPECT_EQ(chunked.sphere_configuration().positions, whole.sphere_configuration().positions);
    EXPECT_EQ(chunked.attempted_insertions(), whole.attempted_insertions());

    const std::size_t stride = std::max<std::size_t>(1, between_rounds.size() / 4);
    for (std::size_t m = 0; m < between_rounds.size(); m += stride) {
        const Saved<D>& saved = between_rounds[m];
        Simulator<D> sim(box, sampler(), unlimited(9, 0.0, 0.0));
        restore(sim, saved);
        sim.set_batching(2, 16);
        sim.run_voxel_attempts(no_limit);
        const std::string label = "restored between rounds, moment " + std::to_string(m);
        ASSERT_TRUE(sim.saturated()) << label;
        EXPECT_EQ(sim.sphere_configuration().positions, whole.sphere_configuration().positions) << label;
        EXPECT_EQ(sim.accepted_at(), whole.accepted_at()) << label;
        EXPECT_EQ(sim.attempted_insertions(), whole.attempted_insertions()) << label;
        EXPECT_EQ(sim.engine().state(), whole.engine().state()) << label;
    }
}

}  // namespace

// Voxel words are packed in as few bits as their set's keys need: every width gives back the words it was given,
// through appends spanning several blocks, overwrites, removals from the end and the blocks handed back, in no
// more memory than its bits and part of a block.
TEST(VoxelWords, EveryWidthKeepsItsWordsExactly) {
    for (const int bits : {1, 3, 8, 24, 27, 31, 32, 33, 40, 57, 63, 64}) {
        SCOPED_TRACE("bits per word " + std::to_string(bits));
        const std::uint64_t largest = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        const auto word_at = [largest](std::size_t i) { return (0x9E3779B97F4A7C15ull * (i + 1)) & largest; };
        VoxelWords words(bits);
        const std::size_t count = VoxelWords::block_words * 2 + 5;
        for (std::size_t i = 0; i < count; ++i) {
            words.push_back(word_at(i));
        }
        words.set(1, largest);
        words.set(2, 0);
        ASSERT_EQ(words.size(), count);
        for (const std::size_t i : {std::size_t{0}, std::size_t{3}, VoxelWords::block_words - 1,
                                    VoxelWords::block_words, count - 1}) {
            EXPECT_EQ(words[i], word_at(i)) << i;
        }
        EXPECT_EQ(words[1], largest);
        EXPECT_EQ(words[2], 0u);
        EXPECT_LE(words.bytes(), count * static_cast<std::size_t>(bits) / 8 + 256);
        words.shrink_to(count - 6);
        words.push_back(largest);
        words.release_before(VoxelWords::block_words + 3);
        ASSERT_EQ(words.size(), count - 5);
        EXPECT_EQ(words[count - 7], word_at(count - 7));
        EXPECT_EQ(words[count - 6], largest);
        EXPECT_EQ(words[VoxelWords::block_words], word_at(VoxelWords::block_words));
        if (bits < 64) {
            EXPECT_THROW(words.push_back(largest + 1), std::logic_error);
            EXPECT_THROW(words.set(0, largest + 1), std::logic_error);
        }
    }
}

// A set's words take the bits of its keys, or 64 per coordinate when its keys no longer fit one word.
TEST(VoxelWords, ASetsWordsTakeTheBitsOfItsKeys) {
    struct Case {
        VoxelSet<3>::Bits bits;
        int word_bits;
    };
    for (const Case& c : {Case{{0, 0, 0}, 1}, Case{{8, 8, 8}, 24}, Case{{9, 9, 9}, 27}, Case{{11, 11, 11}, 33},
                          Case{{21, 21, 22}, 64}, Case{{22, 22, 22}, 64}}) {
        EXPECT_EQ(VoxelSet<3>::word_bits(c.bits), c.word_bits) << c.bits[0] << " " << c.bits[1] << " " << c.bits[2];
    }
}
