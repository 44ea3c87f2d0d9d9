#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/simulation/helper_threads.hpp"
#include "core/simulation/simulator.hpp"
#include "samplers/samplers.hpp"

using namespace spherefill;

namespace {

// Radii drawn from the engine alone, as batching requires: uniform in [low, high], but one in about `rare_every`
// is `rare` (far above max_radius(), so a batch meets a radius that raises the grid's reach, or too large for the
// box) and one in about `bad_every` is `bad` (not a radius at all).
class WildSampler : public RadiusSampler {
public:
    WildSampler(double low, double high, double claimed, double rare, int rare_every, double bad, int bad_every)
        : low_(low), high_(high), claimed_(claimed), rare_(rare), rare_every_(rare_every), bad_(bad),
          bad_every_(bad_every) {}
    double sample(RandomEngine& engine) override {
        const std::uint64_t w = engine.next_u64();
        if (bad_every_ > 0 && w % static_cast<std::uint64_t>(bad_every_) == 0) {
            return bad_;
        }
        if (rare_every_ > 0 && (w >> 20) % static_cast<std::uint64_t>(rare_every_) == 0) {
            return rare_;
        }
        return draw_uniform(engine, low_, high_);
    }
    double max_radius() const override { return claimed_; }
    void set_rare_every(int rare_every) { rare_every_ = rare_every; }

private:
    double low_, high_, claimed_, rare_;
    int rare_every_;
    double bad_;
    int bad_every_;
};

// A box: a Domain in three dimensions, a Box<D> in any.
template <class Shape>
constexpr int dimension_of = 3;
template <int D>
constexpr int dimension_of<Box<D>> = D;

template <class Shape>
struct CaseIn {
    const char* name;
    Shape domain;
    std::function<std::shared_ptr<RadiusSampler>()> sampler;
    std::function<void(Options&)> adjust;
    // Called between the second and the third call of run_attempts.
    std::function<void(RadiusSampler&)> midway = nullptr;
};
using Case = CaseIn<Domain>;

// Everything a run leaves behind that the outside can see, plus the engine's next outputs.
template <int D>
struct OutcomeIn {
    std::vector<Point<D>> positions;
    std::vector<double> radii;
    std::vector<Point<D>> attempted;
    Statistics statistics;
    double largest_radius_seen = 0.0;
    std::vector<std::uint64_t> next_draws;
    std::vector<std::uint64_t> attempts_per_call;
    std::string error;
};
using Outcome = OutcomeIn<3>;

template <class Shape>
OutcomeIn<dimension_of<Shape>> run_case(const CaseIn<Shape>& c, unsigned threads, std::size_t batch_size,
                                        std::uint64_t chunk, std::uint64_t attempts = 4000) {
    Options options;
    options.random_seed = 2024;
    options.maximum_attempts = attempts;
    options.store_attempt_positions = true;
    c.adjust(options);
    const auto sampler = c.sampler();
    Simulator<dimension_of<Shape>> sim(c.domain, sampler, options);
    sim.set_batching(threads, batch_size);
    OutcomeIn<dimension_of<Shape>> outcome;
    try {
        // In calls of `chunk` attempts, as pack makes them, then the closing run.
        for (std::uint64_t made = 0; made < options.maximum_attempts;) {
            if (outcome.attempts_per_call.size() == 2 && c.midway) {
                c.midway(*sampler);
            }
            const std::uint64_t attempts = sim.run_attempts(std::min(chunk, options.maximum_attempts - made));
            outcome.attempts_per_call.push_back(attempts);
            if (attempts == 0) {
                break;
            }
            made += attempts;
        }
        sim.complete_run();
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    const auto& config = sim.sphere_configuration();
    outcome.positions.assign(config.positions.begin(), config.positions.end());
    outcome.radii.assign(config.radii.begin(), config.radii.end());
    outcome.attempted = sim.attempted_positions();
    outcome.statistics = sim.statistics();
    outcome.largest_radius_seen = sim.largest_radius_seen();
    RandomEngine engine = sim.engine();
    for (int i = 0; i < 4; ++i) {
        outcome.next_draws.push_back(engine.next_u64());
    }
    return outcome;
}

template <int D>
void expect_same(const OutcomeIn<D>& a, const OutcomeIn<D>& b, const std::string& what) {
    EXPECT_EQ(a.error, b.error) << what;
    ASSERT_EQ(a.radii.size(), b.radii.size()) << what;
    EXPECT_TRUE(a.positions == b.positions) << what;
    EXPECT_TRUE(a.radii == b.radii) << what;
    EXPECT_TRUE(a.attempted == b.attempted) << what;
    EXPECT_EQ(a.next_draws, b.next_draws) << what;
    EXPECT_EQ(a.attempts_per_call, b.attempts_per_call) << what;
    EXPECT_EQ(a.largest_radius_seen, b.largest_radius_seen) << what;
    const Statistics& s = a.statistics;
    const Statistics& t = b.statistics;
    EXPECT_EQ(s.attempted_insertions, t.attempted_insertions) << what;
    EXPECT_EQ(s.accepted_insertions, t.accepted_insertions) << what;
    EXPECT_EQ(s.rejected_insertions, t.rejected_insertions) << what;
    EXPECT_EQ(s.consecutive_rejections, t.consecutive_rejections) << what;
    EXPECT_EQ(s.sphere_count, t.sphere_count) << what;
    EXPECT_EQ(s.table(), t.table()) << what;  // every double, to the printed digits
    EXPECT_EQ(s.packing_fraction_simulator, t.packing_fraction_simulator) << what;
    EXPECT_EQ(s.radius_mean, t.radius_mean) << what;
}

template <class Sampler, class... Arguments>
std::function<std::shared_ptr<RadiusSampler>()> make(Arguments... arguments) {
    return [=] { return std::make_shared<Sampler>(arguments...); };
}

const auto keep = [](Options&) {};

}  // namespace

// The batched run must be the plain run, bit for bit, whatever the thread count, the batch size and where the
// calls of run_attempts end: spheres, statistics, recorded attempts, stop point, error and the engine's state.
TEST(BatchRunner, EqualsThePlainRunForAnyThreadsAndBatchSize) {
    const Case cases[] = {
        {"periodic constant", {12, 12, 12, true}, make<ConstantRadiusSampler>(1.0), keep},
        {"closed uniform, padding", {12, 11, 10, false}, make<UniformRadiusSampler>(0.3, 1.2),
         [](Options& o) { o.containment_padding = 0.4; }},
        {"periodic normal, separation", {10, 11, 12, true}, make<NormalRadiusSampler>(0.7, 0.2, 0.3, 1.1),
         [](Options& o) { o.minimum_center_separation_addition = 0.3; }},
        {"closed lognormal, fixed small cells", {11, 11, 11, false}, make<LogNormalRadiusSampler>(0.6, 0.3, 0.2, 1.3),
         [](Options& o) { o.spatial_grid_cell_size = 0.45; }},
        {"periodic discrete, fixed large cells", {10, 10, 10, true},
         make<DiscreteRadiusSampler>(std::vector<double>{0.4, 0.9}, std::vector<double>{3.0, 1.0}),
         [](Options& o) { o.spatial_grid_cell_size = 4.0; }},
        {"radii above max_radius", {12, 12, 12, true}, make<WildSampler>(0.3, 0.5, 0.5, 1.6, 300, 0.0, 0), keep},
        // Once the box holds a few thousand spheres: the first big radius lands among many small ones.
        {"radii ten times max_radius", {12, 12, 12, true}, make<WildSampler>(0.1, 0.1, 0.1, 1.0, 0, 0.0, 0), keep,
         [](RadiusSampler& sampler) { dynamic_cast<WildSampler&>(sampler).set_rare_every(20); }},
        {"radii above max_radius, closed, fixed cells", {12, 12, 12, false},
         make<WildSampler>(0.3, 0.5, 0.5, 1.6, 300, 0.0, 0), [](Options& o) { o.spatial_grid_cell_size = 1.0; }},
        {"maximum_spheres", {12, 12, 12, true}, make<ConstantRadiusSampler>(0.8),
         [](Options& o) { o.maximum_spheres = 157; }},
        {"target packing fraction", {12, 12, 12, false}, make<UniformRadiusSampler>(0.4, 1.0),
         [](Options& o) { o.target_packing_fraction = 0.2; }},
        {"consecutive rejections", {8, 8, 8, true}, make<ConstantRadiusSampler>(1.0),
         [](Options& o) { o.maximum_consecutive_rejections = 40; }},
        {"invalid radius mid-run", {12, 12, 12, true},
         make<WildSampler>(0.3, 0.8, 0.8, 0.8, 0, std::numeric_limits<double>::quiet_NaN(), 2500), keep},
        {"margin too large mid-run", {6, 6, 6, false}, make<WildSampler>(0.2, 0.5, 0.5, 3.2, 1500, 0.0, 0), keep},
        // Boxes periodic along some axes only, with more than two cells of the batch's own table per axis: a
        // neighbour across a periodic face must be found, and none beyond a wall.
        {"slab xy constant", make_domain(12, 12, 9, true, true, false), make<ConstantRadiusSampler>(0.6), keep},
        {"x only uniform, padding", make_domain(12, 10, 11, true, false, false), make<UniformRadiusSampler>(0.3, 0.9),
         [](Options& o) { o.containment_padding = 0.2; }},
        {"yz normal, fixed small cells", make_domain(9, 12, 12, false, true, true),
         make<NormalRadiusSampler>(0.6, 0.15, 0.3, 0.9), [](Options& o) { o.spatial_grid_cell_size = 0.7; }},
        {"y only discrete, separation", make_domain(11, 12, 10, false, true, false),
         make<DiscreteRadiusSampler>(std::vector<double>{0.4, 0.8}, std::vector<double>{3.0, 1.0}),
         [](Options& o) { o.minimum_center_separation_addition = 0.2; }},
    };
    for (const Case& c : cases) {
        const Outcome plain = run_case(c, 0, 0, 1000);
        ASSERT_GT(plain.radii.size(), 20u) << c.name;
        const std::pair<unsigned, std::size_t> settings[] = {{1, 1}, {1, 300}, {2, 7}, {2, 0}, {3, 300}, {8, 0}};
        for (const auto& [threads, batch_size] : settings) {
            const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads, batch " +
                                     std::to_string(batch_size);
            expect_same(run_case(c, threads, batch_size, 1000), plain, what);
        }
        // Calls that end mid-batch.
        expect_same(run_case(c, 2, 256, 333), run_case(c, 0, 0, 333), std::string(c.name) + ", calls of 333");
    }
}

// Disks and 4-spheres: the batched run is the plain run there too, in periodic, closed and mixed boxes.
template <class Dimension>
class BatchRunnerInDimension : public ::testing::Test {};

template <int D>
struct Dimension {
    static constexpr int value = D;
};
using BatchedDimensions = ::testing::Types<Dimension<2>, Dimension<4>>;
TYPED_TEST_SUITE(BatchRunnerInDimension, BatchedDimensions);

TYPED_TEST(BatchRunnerInDimension, EqualsThePlainRun) {
    constexpr int D = TypeParam::value;
    // About 40 radii along each axis in two dimensions, 8 in four: a few hundred spheres and several cells.
    const double edge = D == 2 ? 40.0 : 8.0;
    const auto box = [edge](bool (*closed)(int axis)) {
        Box<D> box;
        for (int a = 0; a < D; ++a) {
            box.lengths[a] = edge * (1.0 + 0.05 * a);
            box.periodic[a] = !closed(a);
        }
        return box;
    };
    const auto none = [](int) { return false; };
    const auto all = [](int) { return true; };
    const auto odd_axes = [](int a) { return a % 2 == 1; };
    const CaseIn<Box<D>> cases[] = {
        {"periodic constant", box(none), make<ConstantRadiusSampler>(0.5), keep},
        {"closed uniform, padding", box(all), make<UniformRadiusSampler>(0.2, 0.6),
         [](Options& o) { o.containment_padding = 0.2; }},
        {"walls along odd axes, normal, separation", box(odd_axes), make<NormalRadiusSampler>(0.4, 0.1, 0.2, 0.6),
         [](Options& o) { o.minimum_center_separation_addition = 0.1; }},
        {"radii above max_radius, fixed cells", box(none), make<WildSampler>(0.2, 0.4, 0.4, 0.9, 300, 0.0, 0),
         [](Options& o) { o.spatial_grid_cell_size = 1.0; }},
        {"maximum_spheres", box(odd_axes), make<ConstantRadiusSampler>(0.5), [](Options& o) { o.maximum_spheres = 97; }},
    };
    for (const auto& c : cases) {
        const auto plain = run_case(c, 0, 0, 1000);
        ASSERT_GT(plain.radii.size(), 20u) << c.name;
        ASSERT_TRUE(plain.statistics.rejected_insertions > 200u || plain.radii.size() == 97u) << c.name;
        const std::pair<unsigned, std::size_t> settings[] = {{1, 1}, {2, 7}, {2, 0}, {3, 300}};
        for (const auto& [threads, batch_size] : settings) {
            const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads, batch " +
                                     std::to_string(batch_size);
            expect_same(run_case(c, threads, batch_size, 1000), plain, what);
        }
        expect_same(run_case(c, 2, 256, 333), run_case(c, 0, 0, 333), std::string(c.name) + ", calls of 333");
    }
}

// Long calls, in which the batch size the runner chooses grows as the box fills up.
TEST(BatchRunner, ChosenBatchSizesGiveThePlainRun) {
    const Case dense{"", {9, 9, 9, true}, make<UniformRadiusSampler>(0.5, 0.9), [](Options& o) {
                         o.store_attempt_positions = false;
                     }};
    expect_same(run_case(dense, 2, 0, 150'000, 300'000), run_case(dense, 0, 0, 150'000, 300'000), "dense");
}

// A reset between calls: the next call starts from an empty box with the batch size it had chosen.
TEST(BatchRunner, ResetBetweenCallsGivesThePlainRun) {
    Options options;
    options.random_seed = 77;
    options.maximum_consecutive_rejections = 0;
    options.store_attempt_positions = true;
    Simulator<3> plain(Domain{8, 8, 8, true}, std::make_shared<ConstantRadiusSampler>(0.9), options);
    Simulator<3> batched(Domain{8, 8, 8, true}, std::make_shared<ConstantRadiusSampler>(0.9), options);
    batched.set_batching(2);
    for (Simulator<3>* sim : {&plain, &batched}) {
        sim->run_attempts(200'000);
        sim->reset();
        sim->run_attempts(3'000);
    }
    const auto& a = batched.sphere_configuration();
    const auto& b = plain.sphere_configuration();
    EXPECT_TRUE(std::equal(a.positions.begin(), a.positions.end(), b.positions.begin(), b.positions.end()));
    EXPECT_TRUE(batched.attempted_positions() == plain.attempted_positions());
    EXPECT_EQ(batched.statistics().table(), plain.statistics().table());
    RandomEngine x = batched.engine(), y = plain.engine();
    EXPECT_EQ(x.next_u64(), y.next_u64());
}

// The stop cases above must actually stop where they say, and the error cases fail mid-run, not at once.
TEST(BatchRunner, CasesReachTheirEnds) {
    const auto run = [](const Case& c) { return run_case(c, 2, 0, 1000); };
    const Outcome nan = run({"", {12, 12, 12, true},
                             make<WildSampler>(0.3, 0.8, 0.8, 0.8, 0, std::numeric_limits<double>::quiet_NaN(), 2500),
                             keep});
    EXPECT_EQ(nan.error, "radius_sampler returned an invalid radius.");
    EXPECT_GT(nan.statistics.attempted_insertions, 100u);
    const Outcome margin = run({"", {6, 6, 6, false}, make<WildSampler>(0.2, 0.5, 0.5, 3.2, 1500, 0.0, 0), keep});
    EXPECT_EQ(margin.error, "Margin is too large for the domain size.");
    EXPECT_GT(margin.statistics.attempted_insertions, 100u);
    const Outcome spheres = run({"", {12, 12, 12, true}, make<ConstantRadiusSampler>(0.8),
                                 [](Options& o) { o.maximum_spheres = 157; }});
    EXPECT_EQ(spheres.statistics.sphere_count, 157u);
    const Outcome rejections = run({"", {8, 8, 8, true}, make<ConstantRadiusSampler>(1.0),
                                    [](Options& o) { o.maximum_consecutive_rejections = 40; }});
    EXPECT_EQ(rejections.statistics.consecutive_rejections, 40u);
    EXPECT_LT(rejections.statistics.attempted_insertions, 4000u);
}

TEST(BatchRunner, SettingsCanBeChangedAndUndone) {
    Simulator<3> sim(Domain{10, 10, 10, true}, std::make_shared<ConstantRadiusSampler>(1.0), Options{});
    EXPECT_EQ(sim.batch_threads(), 0u);
    sim.set_batching(3);
    EXPECT_EQ(sim.batch_threads(), 3u);
    sim.set_batching(0);
    EXPECT_EQ(sim.batch_threads(), 0u);
    EXPECT_EQ(BatchRunner<3>(0, 0).threads(), 1u);
    EXPECT_EQ(BatchRunner<3>(2, 0).batch_size(), 0u);
    EXPECT_EQ(BatchRunner<3>(2, 300).batch_size(), 300u);
}

// A step that throws on a helper or on the calling thread ends the call with that exception, once no thread is
// in the step any more (an exception escaping a helper's thread would end the process, and one leaving the
// calling thread early would free the step under the helpers); the helpers then serve the next steps as before.
TEST(BatchHelpers, AStepsExceptionReachesTheCallerAndTheHelpersGoOn) {
    BatchHelpers helpers(1);
    const auto caller = std::this_thread::get_id();
    const auto failing_on = [caller](bool on_caller) {
        return [caller, on_caller] {
            if ((std::this_thread::get_id() == caller) == on_caller) {
                throw std::runtime_error(on_caller ? "the caller's part" : "a helper's part");
            }
        };
    };
    EXPECT_THROW(helpers.run([] {}, failing_on(false)), std::runtime_error);
    EXPECT_THROW(helpers.run([] {}, failing_on(true)), std::runtime_error);
    EXPECT_THROW(helpers.run_if_free([] {}, failing_on(true)), std::runtime_error);
    EXPECT_THROW(helpers.run([] { throw std::length_error("first"); }, [] {}), std::length_error);
    std::atomic<int> ran{0};
    helpers.run([] {}, [&ran] { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 2);
    helpers.run_if_free([] {}, [] {});  // and nothing a failed step left behind is thrown again
}
