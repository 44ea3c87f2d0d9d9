#pragma once
// Random sequential addition of spheres in one box, in any dimension D (rods, disks, spheres, hyperspheres).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "statistics/statistics.hpp"
#include "core/simulation/attempt_counts.hpp"
#include "core/saturation/available_space.hpp"
#include "core/simulation/batch_runner.hpp"
#include "core/containers/container.hpp"
#include "core/geometry/geometry.hpp"
#include "core/simulation/options.hpp"
#include "core/geometry/radius_sampler.hpp"
#include "core/geometry/random_engine.hpp"
#include "core/simulation/result.hpp"
#include "core/simulation/spatial_hash_grid.hpp"
#include "core/simulation/sphere_configuration.hpp"

namespace spherefill {

// The box record the simulator module shows for a three-dimensional simulator; nothing in other dimensions.
template <int D>
struct DomainRecord {};

template <>
struct DomainRecord<3> {
    Domain domain;
};

template <int D>
class Simulator {
public:
    static constexpr int dimensions = D;

    // Throws std::invalid_argument "radius_sampler must be valid." when the sampler is empty.
    Simulator(const Box<D>& box, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options);
    Simulator(const Domain& domain, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options)
        requires(D == 3);
    // Random sequential addition in a container: centres are proposed over its bounding box, which is box(),
    // and packing fractions are measured against its volume.
    Simulator(std::shared_ptr<const Container<D>> container, std::shared_ptr<RadiusSampler> radius_sampler,
              const Options& options);

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // run, run_attempts, attempt_single_insertion, reset, restore and release_grid throw std::runtime_error (changing nothing)
    // when called while one of them is in progress on this simulator, e.g. from its own sampler.

    // Empties the spheres, zeroes the statistics and drops the grid; the engine goes on where it stood.
    void reset();
    // Takes over a state saved from a simulator with the same box, sampler and options, so that the next
    // attempts are those the saved simulator would have made. Counts no attempt: the statistics are taken as
    // given, except sphere_count and packing_fraction_simulator, which are formed from the spheres (in index
    // order, so they agree to the last bit with a run that accepted them). Throws std::invalid_argument, changing
    // nothing, when positions, radii and acceptance times differ in length or a radius is not a finite
    // non-negative number.
    void restore(std::span<const Point<D>> positions, std::span<const double> radii,
                 std::span<const std::uint64_t> accepted_at, const Statistics& statistics, const RandomEngine& engine,
                 double largest_radius_seen, std::span<const Point<D>> attempted_positions,
                 const CountsBeyond& beyond = {}, const TimeHighWords& accepted_at_high = {});
    // One attempt: returns whether the proposed sphere was accepted.
    bool attempt_single_insertion();
    // Attempts until a limit or the target stops the run, then completes the final statistics.
    void complete_run();
    // complete_run, and a copy of the packing.
    Result run() requires(D == 3);
    // The attempt loop of run() with an attempt budget of its own and without the final statistics: a run
    // split into calls of run_attempts followed by run() with maximum_attempts 0 equals one run() call.
    // Returns the number of attempts made.
    std::uint64_t run_attempts(std::uint64_t budget);
    // The same loop by available-space sampling (see AvailableSpace): budget and counters in plain attempts,
    // and it also stops once the packing is saturated or after `work` steps. Returns the attempts made.
    std::uint64_t run_voxel_attempts(std::uint64_t budget, std::uint64_t work = UINT64_MAX);
    // Whether available-space sampling found no room left for a sphere of the sampler's smallest radius.
    bool saturated() const { return available_space_ && available_space_->saturated(); }
    // The voxel sets; nullptr until run_voxel_attempts is first called and after a reset.
    const AvailableSpace<D>* available_space() const { return available_space_.get(); }
    // After restore: takes over the voxel sets of a saved voxel run (AvailableSpace::state), so that
    // run_voxel_attempts goes on as the saved run would have. Throws std::invalid_argument, changing nothing,
    // for words that cannot be a state of this box, options and sampler.
    void restore_available_space(std::span<const std::uint64_t> words);

    // From now on run_attempts draws its attempts ahead in batches and checks them on `threads` threads (the
    // calling one included; batch_size 0: chosen batch by batch). Packings, statistics, recorded attempts and the engine
    // come out as with one attempt at a time, for any thread count and batch size, provided the sampler's
    // sample() depends on the engine alone and its max_radius() never changes. threads 0: one at a time again.
    // A run by available space batches its darts on several threads too: from the start when batch_size is
    // given, else once the packing is large enough for batches to pay.
    void set_batching(unsigned threads, std::size_t batch_size = 0);
    // 0 when attempts are made one at a time.
    unsigned batch_threads() const { return batch_runner_ ? batch_runner_->threads() : 0; }
    // 0 when chosen batch by batch (or when attempts are made one at a time).
    std::size_t batch_size() const { return batch_runner_ ? batch_runner_->batch_size() : 0; }

    // Claimed by a caller that runs the simulator while other threads may reach it (the Python bindings, while
    // they run without the interpreter lock); returns false when someone else holds it.
    bool try_claim() { return !claimed_.exchange(true, std::memory_order_acquire); }
    void release_claim() { claimed_.store(false, std::memory_order_release); }
    bool claimed() const { return claimed_.load(std::memory_order_acquire); }

    const Box<D>& box() const { return box_; }
    // The container, or nullptr when the box itself is filled.
    const Container<D>* container() const { return container_.get(); }
    // What packing fractions are measured against: the box's or the container's volume.
    double volume() const { return volume_; }
    const Domain& domain() const requires(D == 3) { return record_.domain; }
    const Options& options() const { return options_; }
    const Statistics& statistics() const { return statistics_; }
    const Spheres<D>& sphere_configuration() const { return sphere_configuration_; }
    const std::vector<Point<D>>& attempted_positions() const { return attempted_positions_; }
    // The exact counts: the record's field plus what went beyond it.
    WideCount attempted_insertions() const { return statistics_.attempted_insertions + beyond_.attempted; }
    WideCount rejected_insertions() const { return statistics_.rejected_insertions + beyond_.rejected; }
    WideCount consecutive_rejections() const { return statistics_.consecutive_rejections + beyond_.consecutive; }
    // Entry i: the low 64 bits of attempted_insertions() when sphere i was accepted (its RSA time); the high
    // words, where they are not 0, are in accepted_at_high().
    const LargeVector<std::uint64_t>& accepted_at() const { return accepted_at_; }
    const TimeHighWords& accepted_at_high() const { return accepted_at_high_; }
    const std::shared_ptr<RadiusSampler>& radius_sampler() const { return radius_sampler_; }
    const RandomEngine& engine() const { return engine_; }
    double largest_radius_seen() const { return largest_radius_seen_; }
    // Frees the grid, which the next attempt builds again (the packing does not depend on it): room to copy the
    // spheres out after running out of memory.
    void release_grid();
    // The grid, once an attempt has built it; nullptr before the first attempt and after a reset.
    const SpatialHashGrid<D>* grid() const { return grid_.get(); }

    // Makes sure the grid exists, holds every sphere and reaches every centre that a sphere of radius at
    // most radius_bound can overlap.
    void ensure_grid(double radius_bound);
    Point<D> propose_position(double margin);
    bool overlaps_existing(const Point<D>& candidate, double radius) const;
    // Files a sphere where it is (wrapped along the periodic axes) without an attempt: spheres a run starts
    // from. It counts in the sphere statistics but not as an insertion, and its overlaps are not tested:
    // the caller vouches for them. Throws std::invalid_argument for a radius that is not a sphere's or a
    // centre that is not finite.
    void place(const Point<D>& position, double radius);

private:
    friend class AvailableSpace<D>;
    friend class BatchRunner<D>;

    // Marks the simulator busy for the life of one public call that changes it.
    class BusyGuard {
    public:
        explicit BusyGuard(std::atomic<bool>& busy);
        ~BusyGuard() { busy_.store(false, std::memory_order_release); }
        BusyGuard(const BusyGuard&) = delete;
        BusyGuard& operator=(const BusyGuard&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    bool attempt();
    std::uint64_t attempt_loop(std::uint64_t budget);
    // Whether a limit or the target stops the run before its next attempt.
    bool stop_rule_holds() const;
    // Whether a sphere of `radius` at `candidate` comes closer to `sphere` than their radii and the separation.
    bool overlaps(const Point<D>& candidate, double radius, const FiledSphere<D>& sphere) const;
    double squared_distance_wrapped(const Point<D>& a, const Point<D>& b) const;
    double separation_addition() const;
    bool overlaps_own_image(double radius) const;
    // Whether a sphere at `candidate` reaches out of the container (never, without one).
    bool outside_container(const Point<D>& candidate, double radius) const;
    void rebuild_grid(double cell_size);
    // About how many spheres the run can come to hold (0: no estimate), for reserving their arrays.
    std::size_t expected_sphere_count() const;
    void reserve_for_expected_spheres(SpatialHashGrid<D>& grid);
    bool reject();
    void accept(const Point<D>& candidate, double radius);
    void add_sphere(const Point<D>& position, double radius);
    void complete_final_statistics();

    Box<D> box_;
    std::shared_ptr<const Container<D>> container_;
    double volume_;
    [[no_unique_address]] DomainRecord<D> record_;
    Statistics statistics_;
    std::shared_ptr<RadiusSampler> radius_sampler_;
    Options options_;
    RandomEngine engine_;
    // The box is fixed, so the shortest length a sphere's own periodic image lies away is computed once, and so
    // is which of the attempt's tests its axes call for.
    double shortest_periodic_length_;
    bool fully_periodic_;
    bool partly_periodic_;
    Spheres<D> sphere_configuration_;
    double largest_radius_seen_ = 0.0;
    std::vector<Point<D>> attempted_positions_;
    LargeVector<std::uint64_t> accepted_at_;
    TimeHighWords accepted_at_high_;
    CountsBeyond beyond_;
    std::unique_ptr<SpatialHashGrid<D>> grid_;
    // Sum of the sphere volumes in index order, kept as the spheres are accepted.
    double volume_sum_ = 0.0;
    std::atomic<bool> busy_{false};
    std::unique_ptr<AvailableSpace<D>> available_space_;
    std::unique_ptr<BatchRunner<D>> batch_runner_;
    std::atomic<bool> claimed_{false};
};

}  // namespace spherefill
