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
// rejections (success probability = the largest class measure m), then the dart's attempt draws r from the
// sampler, passes with probability |W_class(r)| / m (thinning; always when there is one class), and draws a
// voxel of its class uniformly and the low bits of each word uniformly. That is a plain attempt conditioned on not being a
// certain rejection, so configurations and attempt counts have the plain law.
//
// Radius classes. When radii vary, classes of radii [low, high] are kept, each with its own voxels, tested with
// the exclusion distance of its smallest radius (excluded for it means excluded for every larger radius). In
// a periodic box a word maps to the same centre for every radius; in a closed box the centre moves with r, and
// a class's voxel bounds the centres over the class (x is affine in the margin for fixed u: the corners bound
// it). A class is halved when it is wider than its voxels, so that it can still empty near the walls and near
// the exclusion zones. Each class refines on its own; a dart thins by the ratio of its class's measure to the
// largest (exact: the class of an attempt depends on its radius only).
//
// Ebeida et al.'s scheme drives the refinement: the voxels of a class at one level get a number of darts
// proportional to their count, then every one is split into 8 at once and the useless children dropped.

#include <cstdint>
#include <vector>

#include "../statistics/statistics.hpp"
#include "geometry.hpp"
#include "storage.hpp"

namespace spherefill {

class Simulator;

// The words of a voxel set, in blocks: refining reads the parents once, in order, and hands each block back
// as soon as it is read, so parents and children are never both held whole (nor a doubled array).
class VoxelWords {
public:
    static constexpr int block_shift = 17;
    static constexpr std::size_t block_words = std::size_t{1} << block_shift;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t bytes() const { return blocks_.size() * block_words * sizeof(std::uint64_t); }
    std::uint64_t operator[](std::size_t i) const { return blocks_[i >> block_shift][i & (block_words - 1)]; }
    std::uint64_t& operator[](std::size_t i) { return blocks_[i >> block_shift][i & (block_words - 1)]; }
    void push_back(std::uint64_t word) {
        if ((size_ & (block_words - 1)) == 0) {
            blocks_.emplace_back();
            blocks_.back().reserve(block_words);
        }
        blocks_.back().push_back(word);
        ++size_;
    }
    // Drops the last words (n <= size()).
    void shrink_to(std::size_t n) {
        while (size_ > n) {
            blocks_.back().pop_back();
            if (blocks_.back().empty()) {
                blocks_.pop_back();
            }
            --size_;
        }
    }
    // Frees the blocks that lie wholly before word `i`; those words must not be read again.
    void release_before(std::size_t i) {
        for (; released_ < (i >> block_shift) && released_ < blocks_.size(); ++released_) {
            std::vector<std::uint64_t>().swap(blocks_[released_]);
        }
    }

private:
    // Blocks of 1 MiB: the system allocator maps them on their own and hands them back when freed.
    std::vector<std::vector<std::uint64_t>> blocks_;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

class AvailableSpace {
public:
    // Reads the box, options and sampler of `simulator`; builds nothing yet.
    explicit AvailableSpace(const Simulator& simulator);

    // Attempts of the run loop, counted in plain attempts (a geometric skip counts as many rejections), until
    // `budget` of them are made, `dart_budget` steps (darts, skips, plain attempts: a measure of work) are
    // done, a limit of the options stops the run or the packing is saturated. Returns the attempts made.
    std::uint64_t run(Simulator& simulator, std::uint64_t budget, std::uint64_t dart_budget);

    // Whether the packing held by `simulator` is already saturated, as far as voxels refined `levels` times
    // below the base can tell (false when they cannot). Changes nothing but the grid's internal layout.
    static bool certainly_saturated(Simulator& simulator, int levels);

    bool saturated() const { return saturated_; }
    // Whether the voxels exist yet (the first attempts are plain ones, while nearly everything is free).
    bool built() const { return built_; }
    // The deepest refinement of any radius class.
    int level() const;
    std::size_t voxel_count() const;
    std::size_t class_count() const { return classes_.size(); }
    // Bytes held by the voxel sets (capacity).
    std::size_t bytes() const;
    // Measure of the voxel sets in u-space: the largest over the radius classes.
    double measure() const;

private:
    struct RadiusClass {
        double low = 0.0;
        double high = 0.0;
        // One word per voxel (coordinates packed) or three (one per axis) once they no longer fit in one.
        VoxelWords keys;
        // Each class refines on its own, when its own darts stop paying: a class of rare radii gets few darts
        // and would otherwise be split long before they could fill its space.
        int bits[3] = {0, 0, 0};
        int level = 0;
        std::uint64_t darts_left = 1;
        // Whether a radius of this class was drawn since its last refinement.
        bool drawn = false;
    };
    struct Nearby {
        Vec3 center;
        double reach;
    };
    struct Bounds {
        double low[3];
        double high[3];
    };

    static bool wide(const int (&bits)[3]) { return bits[0] + bits[1] + bits[2] > 64; }
    static std::size_t words(const RadiusClass& c) { return wide(c.bits) ? 3 : 1; }
    static std::size_t count_of(const RadiusClass& c) { return c.keys.size() / words(c); }
    static double measure_of(const RadiusClass& c);
    inline void coordinates(const RadiusClass& c, std::size_t voxel, std::uint64_t (&ijk)[3]) const;
    static void append(VoxelWords& keys, const std::uint64_t (&ijk)[3], const int (&bits)[3]);
    void remove(RadiusClass& c, std::size_t voxel);

    double margin(double radius) const;
    // Every centre a voxel at `bits` can produce for a radius of the class, widened for rounding.
    inline Bounds bounds_of(const RadiusClass& c, const std::uint64_t (&ijk)[3], const int (&bits)[3]) const;
    // The box's extent along axis `a` relative to `center`, on a periodic axis from the centre's image nearest
    // the box's middle.
    inline void relative_extent(const Bounds& box, const double center[3], int a, double& low, double& high) const;
    inline bool covered_by(const Bounds& box, const Vec3& center, double reach) const;
    inline bool reaches(const Bounds& box, const Vec3& center, double reach) const;
    // Appends to `out` the voxels at `bits` inside the voxel `parent` at `parent_bits` that no single sphere
    // covers (none at all when one covers the parent).
    void keep_useful_children(const Simulator& simulator, const RadiusClass& c, const std::uint64_t (&parent)[3],
                              const int (&parent_bits)[3], const int (&bits)[3], VoxelWords& out);

    void build(Simulator& simulator);
    void refine(Simulator& simulator, std::size_t k);
    void refine_after_darts(Simulator& simulator, std::size_t k);
    void split_class(std::size_t k, const int (&bits)[3]);
    void update_measures();
    bool dart(Simulator& simulator);
    bool holds_free_centre(const Simulator& simulator) const;
    static bool reject(Simulator& simulator, bool time_stopped);
    static void count_certain_rejections(Statistics& statistics, std::uint64_t n);
    std::size_t class_of(double radius) const;
    std::uint64_t draw_skip(Simulator& simulator);

    Domain domain_;
    bool periodic_[3];
    double lengths_[3];
    double padding_;
    double separation_;
    double min_radius_;
    double max_radius_;
    // Whether radii vary: then the voxels are kept per class of radii (see above).
    bool radius_classes_;

    std::vector<RadiusClass> classes_;
    // Scratch of keep_useful_children: the spheres that may cover part of the parent.
    std::vector<Nearby> nearby_;
    // Bits of the base voxels along each axis.
    int bits_[3] = {0, 0, 0};
    bool built_ = false;
    bool saturated_ = false;
    std::uint64_t plain_attempts_ = 0;
    double largest_measure_ = 1.0;
    // Certain rejections still to be counted before the next dart; drawn only after the previous dart (and
    // any refinement it triggered), so a chunk boundary inside a skip changes nothing.
    bool skip_drawn_ = false;
    std::uint64_t skip_ = 0;
};

}  // namespace spherefill
