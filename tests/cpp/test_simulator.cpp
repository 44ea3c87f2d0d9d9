/*
 * Runs the packing simulator beside a plain all-pairs implementation and demands the same spheres
 * and attempt counts, bit for bit. The reference consumes random numbers in the simulator's order,
 * one radius and then one coordinate per axis, so equal seeds make the runs comparable; a change
 * in the order of draws or sums would break the match. Small samplers defined here control the
 * radii, the claimed maximum and the failures. Further tests cover stop limits, statistics, error
 * handling, grid sizing, re-entry and restoring a saved state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/simulation/simulator.hpp"
#include "samplers/samplers.hpp"

using namespace spherefill;

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Returns radii from a script, then repeats the last one; claims whatever max_radius it is told.
class ScriptedSampler : public RadiusSampler {
public:
    // The claimed maximum is independent of the script, so a test can announce a bound the radii
    // do not respect. The script must not be empty, since sample reads its last entry.
    ScriptedSampler(std::vector<double> radii, double claimed_max) : radii_(std::move(radii)), max_(claimed_max) {}
    double sample(RandomEngine&) override {
        // The index stops at the last entry: a script of 1, 3, 2, 4 gives 4 again from the fifth
        // call on.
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
    // When the claim equals high this is an ordinary uniform sampler, which is how most oracle
    // cases use it. It keeps no state between draws, so a fresh instance with an equal engine
    // repeats the same radii.
    UnderclaimingSampler(double low, double high, double claimed) : low_(low), high_(high), claimed_(claimed) {}
    double sample(RandomEngine& engine) override { return draw_uniform(engine, low_, high_); }
    double max_radius() const override { return claimed_; }

private:
    double low_, high_, claimed_;
};

class ThrowingSampler : public RadiusSampler {
public:
    // The exception leaves sample before any radius exists, to show what an attempt keeps when its
    // sampler fails.
    double sample(RandomEngine&) override { throw std::runtime_error("sampler broke"); }
    double max_radius() const override { return 1.0; }
};

// The box geometry written out axis by axis, independently of the simulator's fast paths.
bool reference_periodic(const Domain& domain, int axis) {
    // The overall flag takes precedence: a Domain built with only that flag set may have its
    // per-axis flags false and still wrap everywhere.
    return domain.periodic || domain.periodic_axes[axis];
}

template <int D>
double reference_squared_distance(const Box<D>& box, const Point<D>& a, const Point<D>& b) {
    double sum = 0.0;
    for (int axis = 0; axis < D; ++axis) {
        double d = a[axis] - b[axis];
        if (box.periodic[axis]) {
            // Both comparisons are strict, so an offset of exactly half the length is kept: in a
            // box of 10, 5 stays 5 and 6 becomes -4.
            if (d > 0.5 * box.lengths[axis]) {
                d -= box.lengths[axis];
            } else if (d < -0.5 * box.lengths[axis]) {
                d += box.lengths[axis];
            }
        }
        // Summed from the first axis on: (dx² + dy²) + dz² in three dimensions.
        sum = axis == 0 ? d * d : sum + d * d;
    }
    return sum;
}

// Random sequential addition written the plain way: every candidate is tested against every sphere.
template <int D>
struct PackingIn {
    // Parallel arrays in order of acceptance: positions[i] and radii[i] describe one sphere.
    std::vector<Point<D>> positions;
    std::vector<double> radii;
    std::uint64_t attempts = 0;
};
using ReferencePacking = PackingIn<3>;

// `start`: spheres in place before the first attempt.
template <int D>
PackingIn<D> reference_run(const Box<D>& box, RadiusSampler& sampler, const Options& options,
                           PackingIn<D> start = {}) {
    RandomEngine engine(options.random_seed);
    PackingIn<D> packing = std::move(start);
    // Spheres already in place are not attempts, so the count starts from zero even with a filled
    // start.
    packing.attempts = 0;
    // A negative or NaN setting fails the comparison and counts as zero, here and for the padding.
    const double add = options.minimum_center_separation_addition > 0 ? options.minimum_center_separation_addition : 0;
    const double padding = options.containment_padding > 0 ? options.containment_padding : 0;
    std::uint64_t consecutive = 0;
    // A zero limit on spheres or consecutive rejections means no limit, while zero attempts means
    // no attempt at all. The target packing fraction is not consulted here, so runs that use it
    // need a check of their own.
    while (packing.attempts < options.maximum_attempts &&
           (options.maximum_spheres == 0 || packing.radii.size() < options.maximum_spheres) &&
           (options.maximum_consecutive_rejections == 0 || consecutive < options.maximum_consecutive_rejections)) {
        ++packing.attempts;
        // The radius is drawn before the centre because on a closed axis the range of the centre
        // depends on it.
        const double r = sampler.sample(engine);
        const double h = padding + r;
        Point<D> center;
        bool rejected = false;
        // A coordinate is drawn for each axis even after one has failed. Leaving early would
        // consume fewer random numbers and shift every later attempt.
        for (int axis = 0; axis < D; ++axis) {
            const double length = box.lengths[axis];
            if (box.periodic[axis]) {
                center[axis] = wrap_coordinate(draw_uniform(engine, 0, length), length);
            } else {
                // The centre keeps radius plus padding from both walls: with length 10 and h = 1.7
                // it is drawn between 1.7 and 8.3. If h exceeds half the length the ends cross
                // over, and the check below rejects the attempt.
                center[axis] = draw_uniform(engine, h, length - h);
                rejected = rejected || !(center[axis] >= h && length - h >= center[axis]);
            }
        }
        // Nothing random is drawn in this loop, so stopping at the first overlap saves time
        // without moving the engine.
        for (std::size_t i = 0; i < packing.radii.size() && !rejected; ++i) {
            // Spheres overlap only when the required separation strictly exceeds the distance, so
            // touching is allowed. With radii 1 and 1 and an addition of 0.6 the centres must be
            // 2.6 apart, and 6.76 is compared with the squared distance.
            const double s = (packing.radii[i] + r) + add;
            rejected = s * s > reference_squared_distance(box, center, packing.positions[i]);
        }
        if (rejected) {
            // Only an unbroken series of rejections counts towards the limit; one acceptance sets
            // it back to zero.
            ++consecutive;
        } else {
            consecutive = 0;
            packing.positions.push_back(center);
            packing.radii.push_back(r);
        }
    }
    return packing;
}

// Adapts a three-dimensional Domain to the general Box form, resolving the overall and per-axis
// periodic flags first, so that both entry points share one loop.
ReferencePacking reference_run(const Domain& domain, RadiusSampler& sampler, const Options& options,
                               ReferencePacking start = {}) {
    Box<3> box{{domain.length_x, domain.length_y, domain.length_z}, {}};
    for (int axis = 0; axis < 3; ++axis) {
        box.periodic[axis] = reference_periodic(domain, axis);
    }
    return reference_run(box, sampler, options, std::move(start));
}

// One row of the comparison table. The sampler draws from low to high but announces claimed_max; a
// cell size of zero leaves the choice of cells to the simulator.
struct OracleCase {
    const char* name;
    Domain domain;
    double low, high, claimed_max;
    double cell_size;
    double separation;
    double padding;
};

template <int D>
void expect_same_packing(const Simulator<D>& sim, const PackingIn<D>& reference, const std::string& what) {
    const auto& config = sim.sphere_configuration();
    // Stops here if the counts differ, because the loop below indexes both packings with the same
    // i.
    ASSERT_EQ(config.radii.size(), reference.radii.size()) << what;
    for (std::size_t i = 0; i < reference.radii.size(); ++i) {
        // Exact equality is intended: a tolerance would hide a reordered sum or a shifted random
        // stream.
        ASSERT_EQ(config.positions[i], reference.positions[i]) << what << " sphere " << i;
        ASSERT_EQ(config.radii[i], reference.radii[i]) << what << " sphere " << i;
    }
    EXPECT_EQ(sim.statistics().attempted_insertions, reference.attempts) << what;
}

// Keeps the default options except for the seed and the number of attempts allowed per run.
Options seeded(std::uint64_t seed, std::uint64_t attempts) {
    Options options;
    options.random_seed = seed;
    options.maximum_attempts = attempts;
    return options;
}

// Returns the message of the exception thrown by one attempt, or an empty string when the attempt
// threw nothing, whether or not a sphere was placed.
std::string error_of_attempt(Simulator<3>& sim) {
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
    // The rows aim at places where a grid could miss a neighbour: cells much smaller than a
    // radius, so the search spans many; one or two cells along an axis, where wrapped neighbours
    // can coincide; and radii above the announced bound, which force the grid to extend its reach
    // while running.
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
        {"walls along z only", make_domain(12, 10, 6, true, true, false), 0.5, 1.0, 1.0, 0.0, 0.0, 0.0},
        {"walls along z, padding", make_domain(10, 10, 5, true, true, false), 0.3, 0.8, 0.8, 0.0, 0.2, 0.4},
        {"periodic along y only", make_domain(9, 12, 10, false, true, false), 0.4, 1.1, 1.1, 0.0, 0.0, 0.0},
        {"periodic along x, fixed cells", make_domain(10, 8, 9, true, false, false), 0.5, 1.2, 1.2, 0.3, 0.0, 0.0},
        {"slab, one cell across", make_domain(10, 10, 10, true, false, true), 0.7, 1.3, 1.3, 6.0, 0.0, 0.0},
        {"slab, two cells across", make_domain(8, 10, 10, false, true, true), 0.7, 1.3, 1.3, 4.0, 0.3, 0.0},
        {"slab, radii exceed max_radius", make_domain(10, 10, 10, true, true, false), 0.5, 1.5, 0.1, 0.0, 0.0, 0.0},
    };
    for (const OracleCase& c : cases) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            // Multiplying spreads the seeds and keeps them above zero, which matters because seed
            // 0 would take a random one and make the comparison impossible.
            Options options = seeded(seed * 7919, 3000);
            options.spatial_grid_cell_size = c.cell_size;
            options.minimum_center_separation_addition = c.separation;
            options.containment_padding = c.padding;
            Simulator<3> sim(c.domain, std::make_shared<UnderclaimingSampler>(c.low, c.high, c.claimed_max), options);
            sim.run();
            // The reference gets a sampler of its own with the same bounds, and repeats the radii
            // because its engine starts from the same seed.
            UnderclaimingSampler reference_sampler(c.low, c.high, c.claimed_max);
            const auto reference = reference_run(c.domain, reference_sampler, options);
            // Without a handful of spheres there would be few overlap tests, and agreement would
            // prove little.
            ASSERT_GT(reference.radii.size(), 5u) << c.name;
            expect_same_packing(sim, reference, std::string(c.name) + " seed " + std::to_string(seed));
        }
    }
}

// Rods, disks and hyperspheres: the same oracle in other dimensions, in boxes scaled so that each holds tens to
// thousands of spheres of radius about 1 and a share of the attempts is rejected.
template <int D>
struct OracleBoxes {
    // Edges shrink as the dimension rises because the number of unit spheres a box can hold grows
    // with the power D of its length: 300 for rods, 40 for disks, 9 in four dimensions and 6.5 in
    // eight.
    static constexpr double edge = D == 1 ? 300.0 : D == 2 ? 40.0 : D == 4 ? 9.0 : 6.5;
    static constexpr double radius = D == 8 ? 1.5 : 1.0;

    // Lengths that differ a little from axis to axis; walls where `closed` says, axis by axis.
    static Box<D> box(bool (*closed)(int axis)) {
        Box<D> box;
        for (int a = 0; a < D; ++a) {
            // The factor cycles through 1, 1.05 and 1.1, so four dimensions give edges 9, 9.45,
            // 9.9 and 9. Unequal edges expose code that takes the length of the wrong axis.
            box.lengths[a] = edge * (1.0 + 0.05 * (a % 3));
            box.periodic[a] = !closed(a);
        }
        return box;
    }
};

template <class Dimension>
class SimulatorInDimension : public ::testing::Test {};

// Typed tests vary over types, not numbers, so each dimension is wrapped in a type that carries it
// as value.
template <int D>
struct Dimension {
    static constexpr int value = D;
};
using OracleDimensions = ::testing::Types<Dimension<1>, Dimension<2>, Dimension<4>, Dimension<8>>;
TYPED_TEST_SUITE(SimulatorInDimension, OracleDimensions);

TYPED_TEST(SimulatorInDimension, MatchesBruteForceOracle) {
    constexpr int D = TypeParam::value;
    using Boxes = OracleBoxes<D>;
    const double r = Boxes::radius;
    struct Case {
        const char* name;
        Box<D> box;
        double low, high, claimed_max;
        double cell_size;
        double separation;
        double padding;
    };
    // These lambdas capture nothing and therefore convert to the plain function pointer that box
    // expects.
    const auto none = [](int) { return false; };
    const auto all = [](int) { return true; };
    // In one dimension the mixed box is closed: there is no second axis to wrap.
    const auto odd_axes = [](int a) { return D == 1 || a % 2 == 1; };
    const Case cases[] = {
        {"periodic, polydisperse", Boxes::box(none), 0.6 * r, 1.1 * r, 1.1 * r, 0.0, 0.0, 0.0},
        {"closed, padding", Boxes::box(all), r, r, r, 0.0, 0.0, 0.3 * r},
        {"walls along odd axes, separation", Boxes::box(odd_axes), 0.5 * r, r, r, 0.0, 0.2 * r, 0.1 * r},
        {"periodic, radii exceed max_radius", Boxes::box(none), 0.5 * r, 1.2 * r, 0.1 * r, 0.0, 0.0, 0.0},
        {"closed, fixed cells below the radius", Boxes::box(all), 0.7 * r, 1.2 * r, 1.2 * r, 0.8 * r, 0.0, 0.0},
        {"mixed, fixed cells across the box", Boxes::box(odd_axes), 0.7 * r, 1.2 * r, 1.2 * r, 2.5 * r, 0.1, 0.0},
        // Small spheres: three cells or more along every axis, each query one cell out, nearest cells first.
        {"periodic, small spheres, cells of one reach", Boxes::box(none), 0.4 * r, 0.5 * r, 0.5 * r, 1.1 * r, 0.0,
         0.0},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            Options options = seeded(seed * 7919, 3000);
            options.spatial_grid_cell_size = c.cell_size;
            options.minimum_center_separation_addition = c.separation;
            options.containment_padding = c.padding;
            Simulator<D> sim(c.box, std::make_shared<UnderclaimingSampler>(c.low, c.high, c.claimed_max), options);
            sim.complete_run();
            // Built anew for each seed so that nothing from an earlier run could carry over into
            // the reference.
            UnderclaimingSampler reference_sampler(c.low, c.high, c.claimed_max);
            const auto reference = reference_run(c.box, reference_sampler, options);
            const std::string what = std::string(c.name) + " seed " + std::to_string(seed);
            // Both outcomes must occur often: accepted spheres fill the grid, and rejections show
            // that it finds overlaps.
            ASSERT_GT(reference.radii.size(), 20u) << what;
            ASSERT_GT(sim.statistics().rejected_insertions, 30u) << what;
            expect_same_packing(sim, reference, what);
            // The fraction must equal the full sum over the reference radii exactly, so the
            // simulator's total has to be accumulated in the same order.
            EXPECT_EQ(sim.statistics().packing_fraction_simulator,
                      total_ball_volume<D>(reference.radii) / box_volume(c.box))
                << what;
        }
    }
}

// Thousands of spheres: the grid switches to its dense cell array and re-sorts its records by cell, first all
// of them (at 4096) and then, twice at least, the arrivals merged into the sorted rest (at 4608 and 5184).
TEST(Simulator, ManySpheresMatchTheOracle) {
    const std::pair<const char*, Domain> boxes[] = {
        {"periodic", {20, 20, 20, true}},
        {"closed", {20, 20, 20, false}},
        {"walls along y", make_domain(20, 20, 20, true, false, true)},
    };
    for (const auto& [name, box] : boxes) {
        // 9000 attempts with small radii are enough to pass the last re-sorting threshold, which
        // the size check below confirms.
        Options options = seeded(17, 9000);
        Simulator<3> sim(box, std::make_shared<UniformRadiusSampler>(0.2, 0.35), options);
        sim.run();
        // Confirms that the dense cell array really was in use; otherwise a match would say
        // nothing about that path.
        ASSERT_TRUE(sim.grid()->uses_dense_cells());
        ASSERT_GT(sim.sphere_configuration().radii.size(), 5184u);
        UniformRadiusSampler sampler(0.2, 0.35);
        expect_same_packing(sim, reference_run(box, sampler, options), name);
    }
}

// Spheres filed by place() count as if they had always been there: the run around them equals the all-pairs
// run that starts from them, whatever the box or the cell size, and with a placed radius beyond the sampler's
// bound (the grid must reach it).
TEST(Simulator, PlacedSpheresMatchTheOracleStartingFromThem) {
    const std::pair<const char*, Domain> boxes[] = {
        {"periodic", {10, 10, 10, true}},
        {"closed", {10, 11, 9, false}},
        {"walls along z", make_domain(10, 10, 8, true, true, false)},
    };
    for (const auto& [name, box] : boxes) {
        for (const double cell_size : {0.0, 0.7}) {
            // The three spheres lie clear of one another and inside each of the boxes, so they are
            // a valid start whatever the walls. The first has radius 2.0, well above the 0.8 the
            // sampler can draw.
            ReferencePacking start;
            start.positions = {{5, 5, 4}, {1.2, 8.5, 2.1}, {8.5, 1.5, 6.5}};
            start.radii = {2.0, 0.9, 1.0};
            Options options = seeded(31, 3000);
            options.spatial_grid_cell_size = cell_size;
            Simulator<3> sim(box, std::make_shared<UniformRadiusSampler>(0.3, 0.8), options);
            for (std::size_t i = 0; i < start.radii.size(); ++i) {
                sim.place(start.positions[i], start.radii[i]);
            }
            // Placing raises the sphere count but not the attempt count, and it consumes none of
            // the attempts allowed to the run.
            EXPECT_EQ(sim.statistics().sphere_count, 3u);
            EXPECT_EQ(sim.statistics().attempted_insertions, 0u);
            sim.run();
            UniformRadiusSampler sampler(0.3, 0.8);
            // start is passed by value, so the reference extends a copy and the original three
            // remain as given.
            const auto reference = reference_run(box, sampler, options, start);
            ASSERT_GT(reference.radii.size(), 20u) << name;
            const std::string what = std::string(name) + " cell " + std::to_string(cell_size);
            expect_same_packing(sim, reference, what);
            // Acceptances count only spheres found by attempts, so the three placed ones are
            // subtracted.
            EXPECT_EQ(sim.statistics().accepted_insertions, reference.radii.size() - 3) << what;
            EXPECT_EQ(sim.statistics().packing_fraction_simulator, total_volume(reference.radii) / box_volume(box));
            // The largest radius includes placed spheres: 2.0 can only come from the first of
            // them.
            EXPECT_EQ(sim.statistics().radius_max, 2.0);
        }
    }
}

TEST(Simulator, PlaceWrapsPeriodicAxesAndRefusesWhatIsNoSphere) {
    Simulator<3> sim(make_domain(10, 10, 10, true, false, true), std::make_shared<ConstantRadiusSampler>(0.5),
                  seeded(1, 10));
    sim.place({-1, 12, 23}, 0.5);
    // x and z wrap, -1 to 9 and 23 to 3. y has walls, so 12 is kept even though it lies outside
    // the box of 10.
    EXPECT_EQ(sim.sphere_configuration().positions[0], (Vec3{9, 12, 3}));
    // 1e200 is finite, but its cube overflows, so a radius must have a finite volume as well as be
    // finite itself.
    for (const double bad : {-1.0, not_a_number, inf, 1e200}) {
        EXPECT_THROW(sim.place({1, 1, 1}, bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(sim.place({1, inf, 1}, 1.0), std::invalid_argument);
    // The refused calls must leave no trace: only the first sphere is stored and counted.
    EXPECT_EQ(sim.sphere_configuration().radii.size(), 1u);
    EXPECT_EQ(sim.statistics().sphere_count, 1u);
}

TEST(Simulator, StopsOnEachLimitLikeTheOracle) {
    const Domain box{8, 8, 8, true};
    // The attempt limit is set far out of the way so that another limit ends each run.
    Options options = seeded(3, 1'000'000);
    options.maximum_spheres = 17;
    Simulator<3> by_spheres(box, std::make_shared<ConstantRadiusSampler>(0.7), options);
    by_spheres.run();
    // A constant sampler has no position in a sequence, so one instance can serve both reference
    // runs.
    ConstantRadiusSampler sampler(0.7);
    expect_same_packing(by_spheres, reference_run(box, sampler, options), "maximum_spheres");
    EXPECT_EQ(by_spheres.sphere_configuration().radii.size(), 17u);

    // Zero switches the sphere limit off, leaving the series of rejections as the limit expected
    // to act.
    options.maximum_spheres = 0;
    options.maximum_consecutive_rejections = 500;
    Simulator<3> by_rejections(box, std::make_shared<ConstantRadiusSampler>(0.7), options);
    by_rejections.run();
    expect_same_packing(by_rejections, reference_run(box, sampler, options), "consecutive rejections");
    // The run ends exactly at the limit and the counter keeps that value, which is why the second
    // run below stops at once.
    EXPECT_EQ(by_rejections.statistics().consecutive_rejections, 500u);
    const auto attempts = by_rejections.statistics().attempted_insertions;
    by_rejections.run();  // a stopped run makes no further attempt
    EXPECT_EQ(by_rejections.statistics().attempted_insertions, attempts);
}

TEST(Simulator, TargetPackingFractionStopsAtFirstCrossing) {
    Options options = seeded(9, 1'000'000);
    // A sphere of radius 1 fills about 0.00419 of this box, so 47 spheres give about 0.197 and the
    // 48th brings the fraction to about 0.201.
    options.target_packing_fraction = 0.2;
    Simulator<3> sim(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    sim.run();
    const double volume = 1000.0;
    const auto& radii = sim.sphere_configuration().radii;
    EXPECT_GE(sim.statistics().packing_fraction_simulator, 0.2);
    // Without its last sphere the packing must lie below the target, which proves that the run did
    // not go on after crossing it.
    std::vector<double> fewer(radii.begin(), radii.end() - 1);
    EXPECT_LT(total_volume(fewer) / volume, 0.2);
}

TEST(Simulator, MaximumAttemptsLimitsEachCall) {
    Options options = seeded(5, 10);
    Simulator<3> sim(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    sim.run();
    sim.run();
    // The limit of 10 applies to each call while the statistics keep adding up, so two calls give
    // 20.
    EXPECT_EQ(sim.statistics().attempted_insertions, 20u);
    options.maximum_attempts = 0;
    Simulator<3> none(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    // With zero attempts allowed, run still returns a valid result, only an empty one.
    const Result result = none.run();
    EXPECT_EQ(none.statistics().attempted_insertions, 0u);
    EXPECT_TRUE(result.radii.empty());
}

TEST(Simulator, EqualSeedsGiveIdenticalPackingsAndResetContinuesTheEngine) {
    const Domain box{9, 9, 9, false};
    // Each call builds a new simulator and sampler, so the seed is the only thing that differs
    // between runs.
    auto run_once = [&](std::uint64_t seed) {
        Simulator<3> sim(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(seed, 2000));
        return sim.run();
    };
    const Result a = run_once(77), b = run_once(77), c = run_once(78);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.radii, b.radii);
    EXPECT_NE(a.positions, c.positions);

    Simulator<3> sim(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(77, 2000));
    const Result first = sim.run();
    // Reset clears the packing but does not put the engine back to its seed, so the next run
    // continues the random stream and gives another packing.
    sim.reset();
    EXPECT_EQ(sim.sphere_configuration().radii.size(), 0u);
    // The memory goes back too: a reset packing of millions of spheres must not keep its arrays.
    EXPECT_EQ(sim.sphere_configuration().radii.capacity(), 0u);
    EXPECT_EQ(sim.sphere_configuration().positions.capacity(), 0u);
    // The grid goes as well; it is absent until something needs it again.
    EXPECT_EQ(sim.grid(), nullptr);
    const Result second = sim.run();
    EXPECT_EQ(first.positions, a.positions);
    EXPECT_NE(second.positions, first.positions);

    // Seed 0 asks the random device for a seed: two such simulators differ (with overwhelming probability).
    Simulator<3> d(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(0, 50));
    Simulator<3> e(box, std::make_shared<UniformRadiusSampler>(0.3, 0.9), seeded(0, 50));
    EXPECT_NE(d.run().positions, e.run().positions);
}

TEST(Simulator, RunningPackingFractionEqualsTheFullSum) {
    Simulator<3> sim(Domain{7, 8, 9, true}, std::make_shared<UniformRadiusSampler>(0.05, 0.9), seeded(13, 4000));
    // Round 0 starts empty, round 1 adds to the same packing, and round 2 follows a reset. The
    // running total must therefore survive repeated runs and start again from zero when cleared.
    for (int round = 0; round < 3; ++round) {
        sim.run();
        const auto& radii = sim.sphere_configuration().radii;
        ASSERT_GT(radii.size(), 100u);
        const double expected = total_volume(radii) / box_volume(sim.domain());
        // Compared exactly: the value kept during the run has to carry the same rounding as a
        // fresh sum over the radii.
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
    Simulator<3> sim(Domain{1e6, 1e6, 1e6, true}, std::make_shared<ScriptedSampler>(std::vector<double>{1, 3, 2, 4}, 4.0),
                  seeded(1, 3));
    EXPECT_TRUE(sim.attempt_single_insertion());
    // Taken as a copy, because the statistics change with the run below and the first state is
    // checked again at the end.
    const Statistics after_one = sim.statistics();
    EXPECT_EQ(after_one.radius_min, 1.0);
    EXPECT_EQ(after_one.radius_max, 1.0);
    EXPECT_EQ(after_one.radius_mean, 1.0);
    // A single attempt updates minimum, maximum and mean but leaves the median at zero; run fills
    // it in.
    EXPECT_EQ(after_one.radius_median, 0.0);
    // The three attempts of this call take the remaining radii 3, 2 and 4.
    sim.run();
    const Statistics& s = sim.statistics();
    EXPECT_EQ(s.sphere_count, 4u);
    EXPECT_EQ(s.accepted_insertions, 4u);
    EXPECT_EQ(s.radius_min, 1.0);
    EXPECT_EQ(s.radius_max, 4.0);
    double mean = 1.0;
    for (const double n : {2.0, 3.0, 4.0}) {
        // Repeats the running-mean update with its exact order of operations, so that rounding
        // agrees too. The mean goes 1, 3/2 + 1/2 = 2, 2/3 + 4/3 = 2, then 4/4 + 6/4 = 2.5.
        mean = std::vector<double>{1, 3, 2, 4}[static_cast<std::size_t>(n) - 1] / n + ((n - 1.0) * mean) / n;
    }
    EXPECT_EQ(s.radius_mean, mean);
    // With an even count the median is the average of the middle two radii: (2 + 3) / 2.
    EXPECT_EQ(s.radius_median, 2.5);
    double squares = 0.0;
    for (const double r : {1.0, 3.0, 2.0, 4.0}) {
        squares = squares + (r - mean) * (r - mean);
    }
    // The sum is divided by the count, not by the count less one: the squares 2.25, 0.25, 0.25 and
    // 2.25 add up to 5, giving sqrt(5 / 4).
    EXPECT_EQ(s.radius_std, std::sqrt(squares / 4.0));
    EXPECT_DOUBLE_EQ(s.radius_std, std::sqrt(5.0 / 4.0));
    EXPECT_EQ(after_one.attempted_insertions, 1u);
}

TEST(Simulator, OddMedianAndRejectionCounters) {
    // Two spheres of radius 4.4 cannot both fit in a periodic box of 10 (largest separation 8.66).
    Simulator<3> sim(Domain{10, 10, 10, true}, std::make_shared<ScriptedSampler>(std::vector<double>{4.4}, 4.4), seeded(2, 5));
    sim.run();
    const Statistics& s = sim.statistics();
    // The first sphere goes into an empty box. Each later one would need a distance of 8.8 from it
    // and is rejected, leaving one acceptance and four rejections.
    EXPECT_EQ(s.accepted_insertions, 1u);
    EXPECT_EQ(s.rejected_insertions, 4u);
    EXPECT_EQ(s.consecutive_rejections, 4u);
    // With an odd count the median is the middle radius itself, here the only one.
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
    // Each row breaks one requirement. 1e-110 cubed underflows to zero although each length is
    // positive; radius 5 between walls 10 apart leaves the centre no width to move in; and 1e103
    // is finite while its cube is not.
    const Case cases[] = {
        {"zero length", {10, 0, 10, true}, std::make_shared<ConstantRadiusSampler>(1), "Box lengths must be positive."},
        {"not_a_number length", {10, not_a_number, 10, false}, std::make_shared<ConstantRadiusSampler>(1),
         "Box lengths must be positive."},
        {"infinite length", {inf, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1),
         "Box lengths must be finite."},
        {"volume underflowing to zero", {1e-110, 1e-110, 1e-110, true}, std::make_shared<ConstantRadiusSampler>(0),
         "Box volume must be positive."},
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
        Simulator<3> sim(c.domain, c.sampler, options);
        // The second attempt must fail in the same way as the first, so an error neither sticks
        // nor repairs anything.
        for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
            EXPECT_EQ(error_of_attempt(sim), c.message) << c.name;
            const Statistics& s = sim.statistics();
            // A failed attempt is still counted as attempted, but as neither accepted nor
            // rejected. The usual sum of the two therefore falls short of the attempts after an
            // error.
            EXPECT_EQ(s.attempted_insertions, attempt) << c.name;
            EXPECT_EQ(s.rejected_insertions + s.accepted_insertions + s.sphere_count, 0u) << c.name;
            // The errors arise before a centre is proposed, so no position is recorded even with
            // recording switched on.
            EXPECT_TRUE(sim.attempted_positions().empty()) << c.name;
        }
        EXPECT_THROW(sim.run(), std::exception) << c.name;
    }
    // An invalid radius does not raise largest_radius_seen.
    Simulator<3> sim(Domain{10, 10, 10, true}, std::make_shared<ScriptedSampler>(std::vector<double>{0.5, inf, 0.0}, 0.5),
                  seeded(1, 10));
    EXPECT_TRUE(sim.attempt_single_insertion());
    // The script moves on after the failure: the infinite radius is consumed here, and the next
    // attempt receives 0.0.
    EXPECT_EQ(error_of_attempt(sim), "radius_sampler returned an invalid radius.");
    EXPECT_EQ(sim.largest_radius_seen(), 0.5);
    EXPECT_EQ(sim.sphere_configuration().radii.size(), 1u);
    // Radius 0 is a valid (point) sphere.
    EXPECT_TRUE(sim.attempt_single_insertion());
    EXPECT_EQ(sim.sphere_configuration().radii.back(), 0.0);
}

TEST(Simulator, EmptySamplerIsRefused) {
    // Seed 0 and a fixed seed must give the same message, so the missing sampler is reported
    // however the engine is to be seeded.
    for (const std::uint64_t seed : {0ULL, 1ULL}) {
        try {
            Simulator<3> sim(Domain{1, 1, 1, true}, nullptr, seeded(seed, 1));
            FAIL() << "constructed without a sampler";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "radius_sampler must be valid.");
        }
    }
}

TEST(Simulator, EnsureGridSizing) {
    Options options = seeded(1, 1);
    Simulator<3> sim(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    // Cells are as wide as the reach, the largest distance at which two spheres of this radius can
    // conflict: 2 * 0.5 = 1.0.
    sim.ensure_grid(0.5);
    EXPECT_EQ(sim.grid()->cell_size(), 1.0);
    sim.ensure_grid(0.5);
    EXPECT_EQ(sim.grid()->cell_size(), 1.0);
    sim.ensure_grid(0.6);  // reach 1.2 outgrows the cells: rebuild with headroom
    EXPECT_EQ(sim.grid()->cell_size(), 1.25 * 1.2);
    sim.ensure_grid(0.4);  // never shrinks
    EXPECT_EQ(sim.grid()->cell_size(), 1.25 * 1.2);
    sim.reset();
    // A reach of zero would make cells of no width, so the size is held at a tiny positive floor.
    sim.ensure_grid(0.0);
    EXPECT_EQ(sim.grid()->cell_size(), 1e-12);

    options.minimum_center_separation_addition = 0.5;
    Simulator<3> separated(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(0.5), options);
    separated.ensure_grid(0.5);
    // The separation is part of the reach: 0.5 + 0.5 + 0.5 = 1.5.
    EXPECT_EQ(separated.grid()->cell_size(), 1.5);

    // A size given in the options stays fixed; a longer reach is then covered by searching more
    // cells instead of making them larger.
    options.spatial_grid_cell_size = 0.25;
    Simulator<3> fixed(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    fixed.ensure_grid(1.0);
    EXPECT_EQ(fixed.grid()->cell_size(), 0.25);
    EXPECT_EQ(fixed.grid()->reach_cells(), 10);  // reach 2.5 over cells of 0.25
    fixed.ensure_grid(3.0);
    EXPECT_EQ(fixed.grid()->cell_size(), 0.25);
    // Radius 3 makes the reach 6.5, and 6.5 / 0.25 = 26 cells. Leaving the old 10 in place would
    // miss overlaps.
    EXPECT_EQ(fixed.grid()->reach_cells(), 26);
}

TEST(Simulator, AttemptRecordsProposalsBeforeTesting) {
    Options options = seeded(21, 200);
    options.store_attempt_positions = true;
    Simulator<3> sim(Domain{10, 10, 10, false}, std::make_shared<ConstantRadiusSampler>(1.0), options);
    sim.run();
    const auto& attempted = sim.attempted_positions();
    // One position per attempt, rejected ones included, so the record is as long as the number of
    // attempts.
    ASSERT_EQ(attempted.size(), 200u);
    for (const Vec3& p : attempted) {
        for (const double c : {p.x, p.y, p.z}) {
            // Radius 1 in a closed box of 10 keeps each proposed coordinate between 1 and 9, since
            // it is drawn from that range.
            EXPECT_GE(c, 1.0);
            EXPECT_LE(c, 9.0);
        }
    }
    for (const Vec3& p : sim.sphere_configuration().positions) {
        // An accepted sphere must appear among the proposals with exactly the coordinates that
        // were recorded.
        EXPECT_NE(std::find(attempted.begin(), attempted.end(), p), attempted.end());
    }
}

namespace {

// Calls back into its own simulator from sample(), as a sampler written carelessly in Python might.
class ReenteringSampler : public RadiusSampler {
public:
    // Not owned, and set after construction because the simulator needs the sampler first. It must
    // point to a live simulator before the first draw.
    Simulator<3>* simulator = nullptr;
    std::string error;
    double sample(RandomEngine&) override {
        try {
            simulator->reset();
        } catch (const std::runtime_error& e) {
            // The refusal is kept as text and not passed on, so the draw still returns a radius
            // and the surrounding run can continue.
            error = e.what();
        }
        return 0.5;
    }
    double max_radius() const override { return 0.5; }
};

}  // namespace

TEST(Simulator, RefusesReentryAndChangesNothing) {
    auto sampler = std::make_shared<ReenteringSampler>();
    Simulator<3> sim(Domain{10, 10, 10, true}, sampler, seeded(3, 50));
    // Closes the loop between sampler and simulator, and has to happen before run makes its first
    // draw.
    sampler->simulator = &sim;
    sim.run();
    EXPECT_NE(sampler->error.find("Simulator is busy"), std::string::npos);
    const Statistics& s = sim.statistics();
    // Each of the 50 draws tried a reset. Had one taken effect, the counter would have started
    // again and ended below 50.
    EXPECT_EQ(s.attempted_insertions, 50u);
    EXPECT_EQ(s.accepted_insertions + s.rejected_insertions, 50u);
    EXPECT_EQ(s.sphere_count, sim.sphere_configuration().radii.size());
    EXPECT_GT(s.sphere_count, 0u);
    sim.reset();  // usable again once the run is over
    EXPECT_EQ(sim.statistics().attempted_insertions, 0u);
}

TEST(Simulator, PeriodicSphereWiderThanTheBoxIsRejected) {
    struct Case {
        double radius, separation;
        bool fits;
    };
    // Shortest length 4: a sphere fits while its diameter plus the separation does not exceed it.
    for (const Case c : {Case{2.0, 0.0, true}, Case{2.0, 0.1, false}, Case{1.9, 0.2, true}, Case{2.5, 0.0, false}}) {
        Options options = seeded(8, 5);
        options.minimum_center_separation_addition = c.separation;
        Simulator<3> sim(Domain{6, 4, 5, true}, std::make_shared<ConstantRadiusSampler>(c.radius), options);
        // The box is empty, so a rejection can only come from the sphere meeting its own periodic
        // image. Against the shortest length 4, 2 * 2.0 + 0.1 = 4.1 is too wide, while 2 * 1.9 +
        // 0.2 = 4.0 still fits.
        EXPECT_EQ(sim.attempt_single_insertion(), c.fits) << c.radius << " " << c.separation;
        EXPECT_EQ(sim.statistics().rejected_insertions, c.fits ? 0u : 1u);
    }
}

TEST(Simulator, RestoredSimulatorContinuesExactly) {
    Options options = seeded(21, 700);
    options.store_attempt_positions = true;
    // Without this limit a long series of rejections cannot end a run early, so each call makes
    // its full 700 attempts.
    options.maximum_consecutive_rejections = 0;
    // The simulators share this sampler, so the test depends on it carrying nothing from one draw
    // to the next.
    auto sampler = std::make_shared<UniformRadiusSampler>(0.3, 0.9);
    Simulator<3> whole(Domain{7, 8, 9, true}, sampler, options);
    whole.run();
    // Two runs in a row give the uninterrupted history that the restored simulator has to
    // reproduce.
    whole.run();

    Simulator<3> first(Domain{7, 8, 9, true}, sampler, options);
    first.run();
    Simulator<3> second(Domain{7, 8, 9, true}, sampler, options);
    const auto& spheres = first.sphere_configuration();
    // Hands over what the continuation depends on: spheres, acceptance times, counters, the
    // engine's state, the largest radius seen and the recorded proposals. Without the engine the
    // later draws would start again from the seed.
    second.restore(spheres.positions, spheres.radii, first.accepted_at(), first.statistics(), first.engine(),
                   first.largest_radius_seen(), first.attempted_positions());
    // The restored counters are visible at once, before any new attempt.
    EXPECT_EQ(second.statistics().attempted_insertions, 700u);
    second.run();
    EXPECT_TRUE(std::ranges::equal(second.sphere_configuration().positions, whole.sphere_configuration().positions));
    EXPECT_TRUE(std::ranges::equal(second.sphere_configuration().radii, whole.sphere_configuration().radii));
    EXPECT_EQ(second.attempted_positions(), whole.attempted_positions());
    EXPECT_TRUE(std::ranges::equal(second.accepted_at(), whole.accepted_at()));
    const Statistics& a = second.statistics();
    const Statistics& b = whole.statistics();
    EXPECT_EQ(a.attempted_insertions, b.attempted_insertions);
    EXPECT_EQ(a.consecutive_rejections, b.consecutive_rejections);
    // Exact equality shows that the running totals continue from the restored state without a
    // different rounding.
    EXPECT_EQ(a.packing_fraction_simulator, b.packing_fraction_simulator);
    EXPECT_EQ(a.radius_mean, b.radius_mean);
    EXPECT_EQ(a.radius_std, b.radius_std);

    const std::vector<double> negative{-1.0};
    const std::vector<Vec3> one{{1, 1, 1}};
    const std::vector<std::uint64_t> time{1};
    // A negative radius is refused, and so are arrays of unequal length, whether positions or
    // acceptance times are missing.
    EXPECT_THROW(second.restore(one, negative, time, {}, first.engine(), 0.0, {}), std::invalid_argument);
    EXPECT_THROW(second.restore({}, negative, time, {}, first.engine(), 0.0, {}), std::invalid_argument);
    const std::vector<double> unit{1.0};
    EXPECT_THROW(second.restore(one, unit, {}, {}, first.engine(), 0.0, {}), std::invalid_argument);
    // The refused calls leave the simulator as it was, with the attempt count it reached before
    // them.
    EXPECT_EQ(second.statistics().attempted_insertions, b.attempted_insertions);
}

TEST(Simulator, AcceptedAtIsTheAttemptNumberOfEachAcceptance) {
    // The zero attempt limit applies to run, not to single insertions, so the loop below can still
    // make its 3000 attempts.
    Simulator<3> sim(Domain{8, 8, 8, true}, std::make_shared<ConstantRadiusSampler>(1.0), seeded(5, 0));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t attempt = 1; attempt <= 3000; ++attempt) {
        // The loop counter is the attempt number starting from one, which gives an independent
        // record of when each sphere was accepted.
        if (sim.attempt_single_insertion()) {
            expected.push_back(attempt);
        }
    }
    const auto& recorded = sim.accepted_at();
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(std::vector<std::uint64_t>(recorded.begin(), recorded.end()), expected);
    sim.reset();
    EXPECT_TRUE(sim.accepted_at().empty());
    // The box is empty again after the reset, so this attempt is certain to succeed.
    sim.attempt_single_insertion();
    ASSERT_EQ(sim.accepted_at().size(), 1u);
    EXPECT_EQ(sim.accepted_at()[0], 1u);  // counted from the reset
}
