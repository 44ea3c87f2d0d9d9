#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/simulator.hpp"
#include "samplers/samplers.hpp"

using namespace spherefill;

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Returns radii from a script, then repeats the last one; claims whatever max_radius it is told.
class ScriptedSampler : public RadiusSampler {
public:
    ScriptedSampler(std::vector<double> radii, double claimed_max) : radii_(std::move(radii)), max_(claimed_max) {}
    double sample(RandomEngine&) override {
        const double r = radii_[std::min(next_, radii_.size() - 1)];
        ++next_;
        return r;
    }
    double max_radius() const override { return max_; }

private:
    std::vector<double> radii_;
    std::size_t next_ = 0;
    double max_;
};

// Draws uniformly in [low, high] but claims a smaller bound: radii outgrow max_radius().
class UnderclaimingSampler : public RadiusSampler {
public:
    UnderclaimingSampler(double low, double high, double claimed) : low_(low), high_(high), claimed_(claimed) {}
    double sample(RandomEngine& engine) override { return draw_uniform(engine, low_, high_); }
    double max_radius() const override { return claimed_; }

private:
    double low_, high_, claimed_;
};

class ThrowingSampler : public RadiusSampler {
public:
    double sample(RandomEngine&) override { throw std::runtime_error("sampler broke"); }
    double max_radius() const override { return 1.0; }
};

// Random sequential addition written the plain way: every candidate is tested against every sphere.
struct ReferencePacking {
    std::vector<Vec3> positions;
    std::vector<double> radii;
    std::uint64_t attempts = 0;
};

ReferencePacking reference_run(const Domain& domain, RadiusSampler& sampler, const Options& options) {
    RandomEngine engine(options.random_seed);
    ReferencePacking packing;
    const double add = options.minimum_center_separation_addition > 0 ? options.minimum_center_separation_addition : 0;
    const double padding = options.containment_padding > 0 ? options.containment_padding : 0;
    std::uint64_t consecutive = 0;
    while (packing.attempts < options.maximum_attempts &&
           (options.maximum_spheres == 0 || packing.radii.size() < options.maximum_spheres) &&
           (options.maximum_consecutive_rejections == 0 || consecutive < options.maximum_consecutive_rejections)) {
        ++packing.attempts;
        const double r = sampler.sample(engine);
        Vec3 c;
        if (domain.periodic) {
            c = wrap(domain, {draw_uniform(engine, 0, domain.length_x), draw_uniform(engine, 0, domain.length_y),
                              draw_uniform(engine, 0, domain.length_z)});
        } else {
            const double h = padding + r;
            c = {draw_uniform(engine, h, domain.length_x - h), draw_uniform(engine, h, domain.length_y - h),
                 draw_uniform(engine, h, domain.length_z - h)};
        }
        bool rejected = !contains(domain, c, r, options.containment_padding);
        for (std::size_t i = 0; i < packing.radii.size() && !rejected; ++i) {
            const double s = (packing.radii[i] + r) + add;
            rejected = s * s > squared_distance(domain, c, packing.positions[i]);
        }
        if (rejected) {
            ++consecutive;
        } else {
            consecutive = 0;
            packing.positions.push_back(wrap(domain, c));
            packing.radii.push_back(r);
        }
    }
    return packing;
}

struct OracleCase {
    const char* name;
    Domain domain;
    double low, high, claimed_max;
    double cell_size;
    double separation;
    double padding;
};

void expect_same_packing(const Simulator& sim, const ReferencePacking& reference, const std::string& what) {
    const auto& config = sim.sphere_configuration();
    ASSERT_EQ(config.radii.size(), reference.radii.size()) << what;
    for (std::size_t i = 0; i < reference.radii.size(); ++i) {
        ASSERT_EQ(config.positions[i], reference.positions[i]) << what << " sphere " << i;
        ASSERT_EQ(config.radii[i], reference.radii[i]) << what << " sphere " << i;
    }
    EXPECT_EQ(sim.statistics().attempted_insertions, reference.attempts) << what;
}

Options seeded(std::uint64_t seed, std::uint64_t attempts) {
    Options options;
    options.random_seed = seed;
    options.maximum_attempts = attempts;
    return options;
}

std::string error_of_attempt(Simulator& sim) {
    try {
        sim.attempt_single_insertion();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The grid may only ever be a shortcut: whatever the cell size, separation or sampler, the packing equals
// the one an all-pairs overlap test produces, bit for bit.
TEST(Simulator, MatchesBruteForceOracle) {
    const OracleCase cases[] = {
        {"periodic auto", {10, 10, 10, true}, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0},
        {"closed auto", {10, 12, 9, false}, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0},
        {"periodic polydisperse", {12, 10, 11, true}, 0.2, 1.5, 1.5, 0.0, 0.0, 0.0},
        {"closed padding", {10, 10, 10, false}, 0.5, 1.0, 1.0, 0.0, 0.0, 0.7},
        {"fixed cells far below radius", {10, 10, 10, true}, 1.0, 1.0, 1.0, 0.25, 0.0, 0.0},
        {"fixed cells closed", {10, 10, 10, false}, 0.5, 1.2, 1.2, 0.3, 0.0, 0.0},
        {"separation addition", {10, 10, 10, true}, 0.8, 0.8, 0.8, 0.0, 0.6, 0.0},
        {"separation with fixed cells", {10, 10, 10, false}, 0.6, 1.0, 1.0, 1.0, 1.3, 0.0},
        {"radii exceed max_radius", {10, 10, 10, true}, 0.5, 1.5, 0.1, 0.0, 0.0, 0.0},
        {"radii exceed max_radius fixed", {10, 10, 10, false}, 0.5, 1.5, 0.1, 1.0, 0.2, 0.0},
        {"one cell per axis", {10, 10, 10, true}, 0.7, 1.3, 1.3, 6.0, 0.0, 0.0},
        {"two cells per axis", {10, 10, 10, true}, 0.7, 1.3, 1.3, 4.0, 0.0, 0.0},
        {"three cells per axis", {10, 10, 10, true}, 0.7, 1.3, 1.3, 3.0, 0.4, 0.0},
        {"thin periodic slab", {20, 20, 2.5, true}, 0.4, 0.9, 0.9, 0.0, 0.0, 0.0},
    };
    for (const OracleCase& c : cases) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            Options options = seeded(seed * 7919, 3000);
            options.spatial_grid_cell_size = c.cell_size;
            options.minimum_center_separation_addition = c.separation;
            options.containment_padding = c.padding;
            Simulator sim(c.domain, std::make_shared<UnderclaimingSampler>(c.low, c.high, c.claimed_max), options);
            sim.run();
            UnderclaimingSampler reference_sampler(c.low, c.high, c.claimed_max);
            const auto reference = reference_run(c.domain, reference_sampler, options);
            ASSERT_GT(reference.radii.size(), 5u) << c.name;
            expect_same_packing(sim, reference, std::string(c.name) + " seed " + std::to_string(seed));
        }
    }
}

// Thousands of spheres: the grid switches to its dense cell array and re-sorts its records by cell, first all
// of them (at 4096) and then, twice at least, the arrivals merged into the sorted rest (at 4608 and 5184).
TEST(Simulator, ManySpheresMatchTheOracle) {
    for (const bool periodic : {true, false}) {
        const Domain box{20, 20, 20, periodic};
        Options options = seeded(17, 9000);
        Simulator sim(box, std::make_shared<UniformRadiusSampler>(0.2, 0.35), options);
        sim.run();
        ASSERT_TRUE(sim.grid()->uses_dense_cells());
        ASSERT_GT(sim.sphere_configuration().radii.size(), 5184u);
        UniformRadiusSampler sampler(0.2, 0.35);
        expect_same_packing(sim, reference_run(box, sampler, options), periodic ? "periodic" : "closed");
    }
}

TEST(Simulator, StopsOnEachLimitLikeTheOracle) {
    const Domain box{8, 8, 8, true};
    Options options = seeded(3, 1'000'000);
    options.maximum_spheres = 17;
    Simulator by_spheres(box, std::make_shared<ConstantRadiusSampler>(0.7), options);
    by_spheres.run();
    ConstantRadiusSampler sampler(0.7);
    expect_same_packing(by_spheres, reference_run(box, sampler, options), "maximum_spheres");
    EXPECT_EQ(by_spheres.sphere_configuration().radii.size(), 17u);

    options.maximum_spheres = 0;
    options.maximum_consecutive_rejections = 500;
    Simulator by_rejections(box, std::make_shared<ConstantRadiusSampler>(0.7), options);
    by_rejections.run();
    expect_same_packing(by_rejections, reference_run(box, sampler, options), "consecutive rejections");
    EXPECT_EQ(by_rejections.statistics().consecutive_rejections, 500u);
    const auto attempts = by_rejections.statistics().attempted_insertions;
    by_rejections.run();  // a stopped run makes no further attempt
    EXPECT_EQ(by_rejections.statistics().attempted_insertions, attempts);
}

TEST(Simulator, TargetPackingFractionStopsAtFirstCrossing) {
    Options options = seeded(9, 1'000'000);
    options.target_packing_fraction = 0.2;
    Simulator sim({10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    sim.run();
    const double volume = 1000.0;
    const auto& radii = sim.sphere_configuration().radii;
    EXPECT_GE(sim.statistics().packing_fraction_simulator, 0.2);
    std::vector<double> fewer(radii.begin(), radii.end() - 1);
    EXPECT_LT(total_volume(fewer) / volume, 0.2);
}

TEST(Simulator, MaximumAttemptsLimitsEachCall) {
    Options options = seeded(5, 10);
    Simulator sim({10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    sim.run();
    sim.run();
    EXPECT_EQ(sim.statistics().attempted_insertions, 20u);
    options.maximum_attempts = 0;
    Simulator none({10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    const Result result = none.run();
    EXPECT_EQ(none.statistics().attempted_insertions, 0u);
    EXPECT_TRUE(result.radii.empty());
}

TEST(Simulator, EqualSeedsGiveIdenticalPackingsAndResetContinuesTheEngine) {
    const Domain box{9, 9, 9, false};
    auto run_once = [&](std::uint64_t seed) {
        Simulator sim(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(seed, 2000));
        return sim.run();
    };
    const Result a = run_once(77), b = run_once(77), c = run_once(78);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.radii, b.radii);
    EXPECT_NE(a.positions, c.positions);

    Simulator sim(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(77, 2000));
    const Result first = sim.run();
    sim.reset();
    EXPECT_EQ(sim.sphere_configuration().radii.size(), 0u);
    // The memory goes back too: a reset packing of millions of spheres must not keep its arrays.
    EXPECT_EQ(sim.sphere_configuration().radii.capacity(), 0u);
    EXPECT_EQ(sim.sphere_configuration().positions.capacity(), 0u);
    EXPECT_EQ(sim.grid(), nullptr);
    const Result second = sim.run();
    EXPECT_EQ(first.positions, a.positions);
    EXPECT_NE(second.positions, first.positions);

    // Seed 0 asks the random device for a seed: two such simulators differ (with overwhelming probability).
    Simulator d(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(0, 50));
    Simulator e(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(0, 50));
    EXPECT_NE(d.run().positions, e.run().positions);
}

TEST(Simulator, RunningPackingFractionEqualsTheFullSum) {
    Simulator sim({7, 8, 9, true}, std::make_shared<UniformRadiusSampler>(0.05, 0.9), seeded(13, 4000));
    for (int round = 0; round < 3; ++round) {
        sim.run();
        const auto& radii = sim.sphere_configuration().radii;
        ASSERT_GT(radii.size(), 100u);
        const double expected = total_volume(radii) / box_volume(sim.domain());
        EXPECT_EQ(sim.statistics().packing_fraction_simulator, expected);
        EXPECT_EQ(sim.statistics().packing_fraction_geometry, expected);
        EXPECT_EQ(sim.sphere_configuration().total_sphere_volume() / box_volume(sim.domain()), expected);
        if (round == 1) {
            sim.reset();
            EXPECT_EQ(sim.statistics().packing_fraction_simulator, 0.0);
        }
    }
}

TEST(Simulator, SummaryStatisticsFormulas) {
    // A huge box makes every attempt succeed.
    Simulator sim({1e6, 1e6, 1e6, true}, std::make_shared<ScriptedSampler>(std::vector<double>{1, 3, 2, 4}, 4.0),
                  seeded(1, 3));
    EXPECT_TRUE(sim.attempt_single_insertion());
    const Statistics after_one = sim.statistics();
    EXPECT_EQ(after_one.radius_min, 1.0);
    EXPECT_EQ(after_one.radius_max, 1.0);
    EXPECT_EQ(after_one.radius_mean, 1.0);
    EXPECT_EQ(after_one.radius_median, 0.0);
    sim.run();
    const Statistics& s = sim.statistics();
    EXPECT_EQ(s.sphere_count, 4u);
    EXPECT_EQ(s.accepted_insertions, 4u);
    EXPECT_EQ(s.radius_min, 1.0);
    EXPECT_EQ(s.radius_max, 4.0);
    double mean = 1.0;
    for (const double n : {2.0, 3.0, 4.0}) {
        mean = std::vector<double>{1, 3, 2, 4}[static_cast<std::size_t>(n) - 1] / n + ((n - 1.0) * mean) / n;
    }
    EXPECT_EQ(s.radius_mean, mean);
    EXPECT_EQ(s.radius_median, 2.5);
    double squares = 0.0;
    for (const double r : {1.0, 3.0, 2.0, 4.0}) {
        squares = squares + (r - mean) * (r - mean);
    }
    EXPECT_EQ(s.radius_std, std::sqrt(squares / 4.0));
    EXPECT_DOUBLE_EQ(s.radius_std, std::sqrt(5.0 / 4.0));
    EXPECT_EQ(after_one.attempted_insertions, 1u);
}

TEST(Simulator, OddMedianAndRejectionCounters) {
    // Two spheres of radius 4.4 cannot both fit in a periodic box of 10 (largest separation 8.66).
    Simulator sim({10, 10, 10, true}, std::make_shared<ScriptedSampler>(std::vector<double>{4.4}, 4.4), seeded(2, 5));
    sim.run();
    const Statistics& s = sim.statistics();
    EXPECT_EQ(s.accepted_insertions, 1u);
    EXPECT_EQ(s.rejected_insertions, 4u);
    EXPECT_EQ(s.consecutive_rejections, 4u);
    EXPECT_EQ(s.radius_median, 4.4);
    EXPECT_EQ(s.radius_std, 0.0);
    EXPECT_EQ(s.attempted_insertions, s.accepted_insertions + s.rejected_insertions);
}

TEST(Simulator, ErrorsLeaveTheSimulatorUsable) {
    struct Case {
        const char* name;
        Domain domain;
        std::shared_ptr<RadiusSampler> sampler;
        const char* message;
    };
    const Case cases[] = {
        {"zero length", {10, 0, 10, true}, std::make_shared<ConstantRadiusSampler>(1), "Box lengths must be positive."},
        {"not_a_number length", {10, not_a_number, 10, false}, std::make_shared<ConstantRadiusSampler>(1),
         "Box lengths must be positive."},
        {"infinite length", {inf, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1),
         "Box lengths must be finite."},
        {"margin", {10, 10, 10, false}, std::make_shared<ConstantRadiusSampler>(5),
         "Margin is too large for the domain size."},
        {"not_a_number radius", {10, 10, 10, true}, std::make_shared<ScriptedSampler>(std::vector<double>{not_a_number}, 1),
         "radius_sampler returned an invalid radius."},
        {"infinite radius", {10, 10, 10, true}, std::make_shared<ScriptedSampler>(std::vector<double>{inf}, 1),
         "radius_sampler returned an invalid radius."},
        {"negative radius", {10, 10, 10, false}, std::make_shared<ScriptedSampler>(std::vector<double>{-1}, 1),
         "radius_sampler returned an invalid radius."},
        {"radius with infinite volume", {10, 10, 10, true},
         std::make_shared<ScriptedSampler>(std::vector<double>{1e103}, 1), "radius_sampler returned an invalid radius."},
        {"sampler error", {10, 10, 10, true}, std::make_shared<ThrowingSampler>(), "sampler broke"},
    };
    for (const Case& c : cases) {
        Options options = seeded(4, 100);
        options.store_attempt_positions = true;
        Simulator sim(c.domain, c.sampler, options);
        for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
            EXPECT_EQ(error_of_attempt(sim), c.message) << c.name;
            const Statistics& s = sim.statistics();
            EXPECT_EQ(s.attempted_insertions, attempt) << c.name;
            EXPECT_EQ(s.rejected_insertions + s.accepted_insertions + s.sphere_count, 0u) << c.name;
            EXPECT_TRUE(sim.attempted_positions().empty()) << c.name;
        }
        EXPECT_THROW(sim.run(), std::exception) << c.name;
    }
    // An invalid radius does not raise largest_radius_seen.
    Simulator sim({10, 10, 10, true}, std::make_shared<ScriptedSampler>(std::vector<double>{0.5, inf, 0.0}, 0.5),
                  seeded(1, 10));
    EXPECT_TRUE(sim.attempt_single_insertion());
    EXPECT_EQ(error_of_attempt(sim), "radius_sampler returned an invalid radius.");
    EXPECT_EQ(sim.largest_radius_seen(), 0.5);
    EXPECT_EQ(sim.sphere_configuration().radii.size(), 1u);
    // Radius 0 is a valid (point) sphere.
    EXPECT_TRUE(sim.attempt_single_insertion());
    EXPECT_EQ(sim.sphere_configuration().radii.back(), 0.0);
}

TEST(Simulator, EmptySamplerIsRefused) {
    for (const std::uint64_t seed : {0ULL, 1ULL}) {
        try {
            Simulator sim({1, 1, 1, true}, nullptr, seeded(seed, 1));
            FAIL() << "constructed without a sampler";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "radius_sampler must be valid.");
        }
    }
}

TEST(Simulator, EnsureGridSizing) {
    Options options = seeded(1, 1);
    Simulator sim({10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    sim.ensure_grid(0.5);
    EXPECT_EQ(sim.grid()->cell_size(), 1.0);
    sim.ensure_grid(0.5);
    EXPECT_EQ(sim.grid()->cell_size(), 1.0);
    sim.ensure_grid(0.6);  // reach 1.2 outgrows the cells: rebuild with headroom
    EXPECT_EQ(sim.grid()->cell_size(), 1.25 * 1.2);
    sim.ensure_grid(0.4);  // never shrinks
    EXPECT_EQ(sim.grid()->cell_size(), 1.25 * 1.2);
    sim.reset();
    sim.ensure_grid(0.0);
    EXPECT_EQ(sim.grid()->cell_size(), 1e-12);

    options.minimum_center_separation_addition = 0.5;
    Simulator separated({10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    separated.ensure_grid(0.5);
    EXPECT_EQ(separated.grid()->cell_size(), 1.5);

    options.spatial_grid_cell_size = 0.25;
    Simulator fixed({10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    fixed.ensure_grid(1.0);
    EXPECT_EQ(fixed.grid()->cell_size(), 0.25);
    EXPECT_EQ(fixed.grid()->reach_cells(), 10);  // reach 2.5 over cells of 0.25
    fixed.ensure_grid(3.0);
    EXPECT_EQ(fixed.grid()->cell_size(), 0.25);
    EXPECT_EQ(fixed.grid()->reach_cells(), 26);
}

TEST(Simulator, AttemptRecordsProposalsBeforeTesting) {
    Options options = seeded(21, 200);
    options.store_attempt_positions = true;
    Simulator sim({10, 10, 10, false}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    sim.run();
    const auto& attempted = sim.attempted_positions();
    ASSERT_EQ(attempted.size(), 200u);
    for (const Vec3& p : attempted) {
        for (const double c : {p.x, p.y, p.z}) {
            EXPECT_GE(c, 1.0);
            EXPECT_LE(c, 9.0);
        }
    }
    for (const Vec3& p : sim.sphere_configuration().positions) {
        EXPECT_NE(std::find(attempted.begin(), attempted.end(), p), attempted.end());
    }
}

TEST(Simulator, AcceptedAtIsTheAttemptNumberOfEachAcceptance) {
    Simulator sim({8, 8, 8, true}, std::make_shared<ConstantRadiusSampler>(1.0), seeded(5, 0));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t attempt = 1; attempt <= 3000; ++attempt) {
        if (sim.attempt_single_insertion()) {
            expected.push_back(attempt);
        }
    }
    const auto& recorded = sim.accepted_at();
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(std::vector<std::uint64_t>(recorded.begin(), recorded.end()), expected);
    sim.reset();
    EXPECT_TRUE(sim.accepted_at().empty());
    sim.attempt_single_insertion();
    ASSERT_EQ(sim.accepted_at().size(), 1u);
    EXPECT_EQ(sim.accepted_at()[0], 1u);  // counted from the reset
}
