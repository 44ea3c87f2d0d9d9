#pragma once
// Available-space sampling: random sequential addition that throws its darts only where a sphere may still
// fit, until no such place is left (a saturated packing), with the law of plain RSA kept exactly.
//
// A plain attempt draws a radius r and three engine words w; each word gives u = unit_from_bits(w) and the
// centre coordinate a(r) + u × span(r) of propose_position. The voxels here live over the words, not over
// space: a voxel with b bits along an axis is the set of words whose top b bits equal its coordinate there,
// so its u-range is a closed dyadic interval and "a plain attempt lands in the set" has a probability we know
// exactly (count × 2^-(bx+by+bz)). A voxel is dropped only when every centre it can produce, for every radius
// of its radius class, lies strictly inside the exclusion zone of one placed sphere (conservatively rounded);
// so an attempt outside the set is certainly rejected, and skipping it changes nothing but the count.
//
// The run keeps the plain process's counters: between two darts it counts a geometric number of certain
// rejections, then the dart's attempt draws a radius and a voxel of its class uniformly, and the low bits of each
// word uniformly. When the sampler can draw within a range of radii (the built-in laws), the success probability
// of the skip is the total measure M = sum over classes of P(class) × |W_class|, and the dart draws its class
// with probability P(class) × |W_class| / M, then r from the law conditioned on the class. Otherwise it is the
// largest class measure m, and the dart draws r from the sampler and passes with probability |W_class(r)| / m
// (thinning; always when there is one class). Either way a dart is a plain attempt conditioned on not being a
// certain rejection, so configurations and attempt counts have the plain law.
//
// Radius classes. When radii vary, classes of radii [low, high] are kept, each with its own voxels, tested with
// the exclusion distance of its smallest radius (excluded for it means excluded for every larger radius). In
// a periodic box a word maps to the same centre for every radius; in a closed box the centre moves with r, and
// a class's voxel bounds the centres over the class (x is affine in the margin for fixed u: the corners bound
// it). A class is halved when it is wider than its voxels, so that it can still empty near the walls and near
// the exclusion zones. Each class refines on its own; a dart thins by the ratio of its class's measure to the
// largest (exact: the class of an attempt depends on its radius only), or is drawn in proportion to its weight.
//
// Ebeida et al.'s scheme drives the refinement: the voxels of a class at one level get a number of darts
// proportional to their count, then every one is split into 8 at once and the useless children dropped.
//
// This class holds the radius classes, the darts and when to refine; the voxels are stored by VoxelSet
// (voxel_set.hpp), and which of them a placed sphere covers is decided by VoxelCover (voxel_cover.hpp).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "statistics/statistics.hpp"
#include "core/simulation/attempt_counts.hpp"
#include "core/geometry/geometry.hpp"
#include "core/geometry/radius_sampler.hpp"
#include "core/saturation/voxel_cover.hpp"
#include "core/saturation/voxel_set.hpp"
#include "core/saturation/weight_tree.hpp"

namespace spherefill {

template <int D>
class Simulator;
class BatchHelpers;

template <int D>
class AvailableSpace {
public:
    using Coordinates = typename VoxelSet<D>::Coordinates;
    using Bits = typename VoxelSet<D>::Bits;

    // Reads the box, options and sampler of `simulator`; builds nothing yet.
    explicit AvailableSpace(const Simulator<D>& simulator);
    ~AvailableSpace();
    AvailableSpace(const AvailableSpace&) = delete;
    AvailableSpace& operator=(const AvailableSpace&) = delete;

    // Attempts of the run loop, counted in plain attempts (a geometric skip counts as many rejections), until
    // `budget` of them are made, `dart_budget` steps (darts, skips, plain attempts: a measure of work) are
    // done, a limit of the options stops the run or the packing is saturated. Returns the attempts made.
    std::uint64_t run(Simulator<D>& simulator, std::uint64_t budget, std::uint64_t dart_budget);

    // Voxels are not refined beyond this many bits along an axis: 2^-60 of the axis is below a double's
    // resolution.
    static constexpr int deepest_bits = 60;

    // Whether the packing held by `simulator` is already saturated, as far as voxels refined `levels` times
    // below the base can tell (false when they cannot). Changes nothing but the grid's internal layout.
    static bool certainly_saturated(Simulator<D>& simulator, int levels);

    // Saturated once no refinement is still due: the last of them may leave voxels that a dart could find.
    bool saturated() const { return saturated_ && due_.empty(); }
    // Whether the voxels exist yet (the first attempts are plain ones, while nearly everything is free).
    bool built() const { return built_; }
    // The deepest refinement of any radius class.
    int level() const;
    std::size_t voxel_count() const;
    std::size_t class_count() const { return classes_.size(); }
    // Bytes held by the voxel sets (capacity).
    std::size_t bytes() const;
    // The probability that a plain attempt is not certainly rejected, as the darts count it: the total weight of
    // the radius classes when darts draw their class, else the largest measure of a class's voxel set.
    double measure() const;
    // The space left as the darts see it: each dart is a plain attempt conditioned on landing in the measure M
    // it was drawn from, so M x (accepted / darts) estimates without bias the probability that a plain attempt
    // is accepted; before the voxels are built every plain attempt counts with M = 1. tested() counts the darts
    // and plain attempts since this was made (a restored run starts again at 0), found() sums M over those
    // accepted: found() / tested() over an interval estimates the space left in it.
    std::uint64_t tested() const { return tested_; }
    double found() const { return found_; }

    // What a checkpoint keeps of a voxel run besides the simulator's spheres, counters and engine, as words:
    // the radius classes and their voxels, where each stands in its refinement, and the skip in progress.
    std::vector<std::uint64_t> state() const;
    // Takes over a state() of a run of the same box, options and sampler as `simulator`, which holds the run's
    // restored spheres and counters, so that the run goes on as it would have. Throws std::invalid_argument for
    // words that cannot be one; the object is then to be discarded.
    void restore_state(Simulator<D>& simulator, std::span<const std::uint64_t> words);

private:
    struct RadiusClass {
        double low = 0.0;
        double high = 0.0;
        // Each class refines on its own, when its own darts stop paying: a class of rare radii gets few darts
        // and would otherwise be split long before they could fill its space.
        VoxelSet<D> voxels;
        int level = 0;
        std::uint64_t darts_left = 1;
        // Whether a radius of this class was drawn since its last refinement.
        bool drawn = false;
        // When darts draw their class: the probability of a radius in [low, the next class's low).
        double probability = 0.0;
    };

    typename VoxelCover<D>::Bounds bounds_of(const RadiusClass& c, const Coordinates& ijk, const Bits& bits) const {
        return cover_.bounds_of(c.low, c.high, ijk, bits);
    }
    // Appends to `out` the useful children at `bits` of `parents` voxels at `parent_bits` for radii [low,
    // high], in parent order; parent_of(v, ijk) gives the coordinates of parent v, and released(v) is told
    // that parents before v are no longer read. The parents are spread over the helper threads, and the
    // result is the same for any number of them.
    template <class ParentOf, class Released>
    void keep_useful_children(const Simulator<D>& simulator, double low, double high, std::size_t parents,
                              ParentOf&& parent_of, const Bits& parent_bits, const Bits& bits, VoxelWords& out,
                              Released&& released);

    void build(Simulator<D>& simulator);
    // run()'s loop, until a limit, the budgets or saturation ends it.
    void run_until_saturated(Simulator<D>& simulator, std::uint64_t budget, std::uint64_t dart_budget,
                             WideCount& attempts, std::uint64_t& darts);
    void check_restored_class(const RadiusClass& c, std::size_t spheres, bool refining) const;
    void check_restored_classes(const std::vector<RadiusClass>& classes) const;
    struct DueRefinement;
    // Which classes have a refinement due.
    std::vector<bool> check_restored_refinements(const std::vector<RadiusClass>& classes,
                                                 const std::vector<DueRefinement>& due) const;
    // Refines class k at once.
    void refine(Simulator<D>& simulator, std::size_t k);
    // Makes class k's refinement due, with the classes that go with it (see refine_due).
    void refine_after_darts(std::size_t k);
    // Goes on with the refinements due for about `work` units (a dart's worth each; at least one round of
    // parents); returns the units spent.
    std::uint64_t refine_due(Simulator<D>& simulator, std::uint64_t work);
    // The first refinement due is done: its class takes the children gathered.
    void finish_refinement(std::size_t k);
    // The class whose smallest radius is `low` (classes.size() when there is none).
    static std::size_t find_class(const std::vector<RadiusClass>& classes, double low);
    std::size_t index_of_class(double low) const;
    // The voxel words a state() keeps of class k: while its children are being gathered, the parents of those
    // gathered so far and the parents not yet read (the parents without a useful child give none again).
    void append_class_voxels(std::size_t k, bool gathering, std::vector<std::uint64_t>& words) const;
    void split_class(std::size_t k, const Bits& bits);
    double voxel_edge(const Bits& bits) const;
    // One dart: what its draws gave, and what its test found.
    struct Dart {
        // Certain rejections counted before it (darts drawn ahead only).
        WideCount skip = 0;
        double r = 0.0;
        std::size_t k = 0;
        // Rejected by thinning, without a place.
        bool thinned = false;
        bool refine_after = false;
        std::uint64_t voxel = 0;
        std::array<std::uint64_t, D> words{};
        Coordinates ijk{};
        Point<D> candidate{};
        bool passes = false;
        // To take back a dart drawn ahead that comes after the batch's acceptance.
        bool was_drawn = false;
        double largest_before = 0.0;
        std::uint64_t outputs_after = 0;
    };

    void update_measures();
    // After class k's voxel set lost a voxel.
    void update_measure_of(std::size_t k);
    // After the classes changed: each one's probability, when darts draw their class by weight.
    void update_probabilities();
    // The radius of a dart, and its class: drawn by weight, or from the whole law and thinned (false: thinned out).
    bool draw_radius(Simulator<D>& simulator, double& r, std::size_t& k);
    // A dart's class drawn by weight (into k), and a radius of the law within it (not yet checked).
    double draw_by_weight(RandomEngine& engine, std::size_t& k);
    // Whether a centre for radius r has room between the walls of every closed axis.
    bool fits_between_walls(double r) const;
    void dart(Simulator<D>& simulator);
    // Its voxel and the low bits of its words, once a dart's radius and class are drawn.
    void draw_place(RandomEngine& engine, Dart& d);
    // The dart's centre (from its voxel and words) and the tests of a plain attempt.
    void place(Dart& d) const;
    bool passes(const Simulator<D>& simulator, const Dart& d) const;
    // Counts a dart drawn and tested, and settles it: a rejection, or the acceptance of its sphere.
    void settle(Simulator<D>& simulator, Dart& d, bool record_full);
    // Counts for tested() and found(): a dart before it is settled, or plain attempts made before the build.
    void tally_dart(const Dart& d);
    void tally_plain(std::uint64_t made, std::uint64_t accepted);
    // Darts drawn ahead on the calling thread and tested on all, settled up to the first that passes (see
    // run()); false when none could be drawn ahead, and the next dart goes alone.
    bool dart_batch(Simulator<D>& simulator, WideCount& attempts, std::uint64_t& steps);
    bool batches_pay(const Simulator<D>& simulator);
    // The helper threads for `threads` threads in all (none for one), made or remade as needed.
    BatchHelpers* helpers_for(unsigned threads);
    // Draws the next dart of a batch; false (changing nothing but the engine) when it cannot be drawn ahead.
    bool draw_ahead(Simulator<D>& simulator, Dart& d, double grid_bound);
    bool holds_free_centre(const Simulator<D>& simulator) const;
    static bool reject(Simulator<D>& simulator, bool record_full);
    static void count_certain_rejections(Simulator<D>& simulator, WideCount n);
    std::size_t class_of(double radius) const;
    WideCount draw_skip(Simulator<D>& simulator);
    bool plain_attempts_pay(const Simulator<D>& simulator) const;

    VoxelCover<D> cover_;
    // The simulator's sampler, which lives as long as the simulator that holds this.
    RadiusSampler* sampler_;
    // Refinement on several threads: the helpers (as many as the simulator's batch threads, less the calling
    // one), a cover of each thread's own for its scratch, and the children of each piece of parents.
    std::unique_ptr<BatchHelpers> helpers_;
    std::vector<VoxelCover<D>> covers_;
    std::vector<std::vector<std::uint64_t>> pieces_;
    // Darts drawn ahead, and how many to draw next time.
    std::vector<Dart> batch_;
    std::size_t batch_size_ = 64;
    double min_radius_;
    double max_radius_;
    // Whether radii vary: then the voxels are kept per class of radii (see above).
    bool radius_classes_;
    // Whether darts draw their radius class by weight (the sampler draws within ranges of radii).
    bool by_weight_;
    WeightTree weights_;

    std::vector<RadiusClass> classes_;
    // Refinements take long in high dimensions (2^D children per voxel), so they go in rounds of parents that
    // count against run()'s work budget, and a run can stop (and save its state) between two rounds. No dart is
    // thrown while one is due, and a voxel's children depend on it and the spheres alone: the packing is the
    // same however the rounds fall. A class is known here by its smallest radius, which halving keeps.
    struct DueRefinement {
        double low = 0.0;
        // Whether the class was already halved for this refinement (its halves follow it in due_).
        bool split = false;
    };
    std::vector<DueRefinement> due_;
    // The children of the first class due gathered so far, from its first parents_read_ voxels.
    bool gathering_ = false;
    VoxelSet<D> gathered_;
    std::size_t parents_read_ = 0;
    // Bits of the base voxels along each axis.
    Bits bits_{};
    bool built_ = false;
    bool saturated_ = false;
    // Whether the voxels came from a saved state, whose saturation is proven before it is believed.
    bool unproven_ = false;
    // Where the plain attempts of the present window end, and how many a window holds.
    std::uint64_t plain_attempts_ = 0;
    std::uint64_t plain_window_ = 1;
    // The skip's success probability (see measure()).
    double skip_measure_ = 1.0;
    // Certain rejections still to be counted before the next dart; drawn only after the previous dart (and
    // any refinement it triggered), so a chunk boundary inside a skip changes nothing.
    bool skip_drawn_ = false;
    WideCount skip_ = 0;
    std::uint64_t tested_ = 0;
    double found_ = 0.0;
};

}  // namespace spherefill
