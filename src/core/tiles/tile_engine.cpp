/*
 * Fills a box with spheres by random sequential addition: attempts arrive at random times, and one
 * is accepted if it overlaps no sphere placed before it. The box is cut into tiles whose attempts
 * come from a counter-based generator keyed by seed and tile, so several engines can share the
 * work and agree. An epoch runs draw_epoch, in a saturating run the exchange of attempts, then
 * decide in turn with outgoing and receive until nothing stays undecided, then commit, and
 * refine_voxels when saturating. Committed spheres live in tiles_ and spheres_, an epoch's open
 * attempts in candidates_ and candidate_home_.
 */
#include "core/tiles/tile_engine.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "core/geometry/dimensions.hpp"
#include "core/geometry/random_engine.hpp"
#include "core/tiles/philox.hpp"
#include "core/tiles/wide_draws.hpp"

namespace spherefill::tiles {

namespace {

// Words of a fate message: the tile, the attempt's index in the tile's epoch, and whether it was accepted.
constexpr int index_bits = 32;

// The radii are added first, and floating-point addition gives the same sum for a + b and b + a.
// Two engines that test one pair from opposite sides therefore get the same distance to the last
// bit.
double overlap_distance(double a, double b, double separation) {
    return (a + b) + separation;
}

// A uniform number in (0, 1), never 0: the logarithm of an exponential gap stays finite.
double open_unit(std::uint64_t word) {
    // The shift keeps the top 53 bits, as many as a double holds. The smallest word gives 0.5 *
    // 2^-53 = 2^-54, whose negative logarithm is about 37.4, the longest gap in units of the mean
    // gap.
    return (static_cast<double>(word >> 11) + 0.5) * 0x1p-53;
}

// An integer uniform in [0, n) (n > 0) from the words next() gives, by Lemire's multiply and rejection: exact.
template <class Next>
std::uint64_t uniform_below(std::uint64_t n, Next&& next) {
    // The high 64 bits of the product are the result in [0, n); the low 64 bits tell whether the
    // word belongs to the uneven remainder that has to be rejected.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
    if (static_cast<std::uint64_t>(product) < n) {
        // In unsigned arithmetic 0 - n is 2^64 - n, so this is 2^64 mod n. For n = 3 it is 1, and
        // just the words whose low half is 0 are drawn again. The division is reached only if the
        // low half is below n, which is rare for small n.
        const std::uint64_t threshold = (0 - n) % n;
        while (static_cast<std::uint64_t>(product) < threshold) {
            product = static_cast<unsigned __int128>(next()) * n;
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Counters of a tile's numbers besides its plain attempts' (epoch, attempt, block, 0): the darts of a
// saturating run, and the streams of an epoch drawn once (attempt ~0): the seed of its radii, and the words of
// its skipped and split counts (their last counter word counting the blocks).
constexpr std::uint64_t dart_stream = 1;
// These blocks are the third counter word of the streams with attempt ~0. An attempt index stays
// below 2^32, so they cannot meet the counters of an attempt; two streams given the same block
// number would repeat each other's random words.
constexpr std::uint64_t radius_block = 0;
constexpr std::uint64_t skipped_block = 1;
constexpr std::uint64_t split_block = 2;

// A saturating tile builds its voxels once fewer than this share of its last window of plain attempts were
// accepted (the single-process method's rule): below it, darts in voxels cost less than plain attempts.
constexpr double plain_success_to_build = 0.02;
// The window in plain attempts per base voxel: a tile that would start with 4096 voxels is judged
// on 1024 attempts.
constexpr double plain_window_per_voxel = 0.25;

// How long the helper threads spin for the next step before they sleep: the back-to-back passes of decide.
constexpr std::chrono::microseconds helper_spin{200};

// The largest radius of any sphere of the run: the sampler's, or an initial sphere's beyond it.
double widest_radius(double max_radius, const TileSettings& settings) {
    return std::max(max_radius, settings.initial_radius);
}

// The largest distance at which an attempt and a sphere (an earlier attempt or an initial sphere) interact.
double sphere_reach(double max_radius, const TileSettings& settings) {
    // Reads the separation as zero if it is negative or NaN, because the constructor calls this
    // with the caller's settings before it has cleaned its own copy.
    return overlap_distance(max_radius, widest_radius(max_radius, settings),
                            settings.separation > 0.0 ? settings.separation : 0.0);
}

// The interaction distance the tiles are chosen for. A watcher decides a halo candidate within `attempts` of an
// owned attempt by the spheres within `spheres` of it, so the spheres it needs lie within their sum of the owned
// tile: tiles `tile_widths` (3) times half that sum wide keep them in the tiles next to it, as tiles that wide in
// `attempts` keep the spheres of attempts alone. Without larger initial spheres the two are equal.
double tiling_reach(double attempts, double spheres) {
    return 0.5 * (attempts + spheres);
}

}  // namespace

// The initialisers build on one another: max_radius_ needs sampler_, interaction_ needs
// max_radius_, and tiling_ and spheres_ need interaction_. C++ runs them in the order in which the
// class declares the members, so that order has to match. A run without larger initial spheres
// gives tiling_reach two equal arguments, and the tiles are then chosen for interaction_ itself.
template <int D>
TileEngine<D>::TileEngine(const Box<D>& box, std::shared_ptr<RadiusSampler> sampler, const TileSettings& settings)
    : box_(box),
      sampler_(std::move(sampler)),
      settings_(settings),
      max_radius_(sampler_->max_radius()),
      interaction_(overlap_distance(max_radius_, max_radius_, settings.separation > 0.0 ? settings.separation : 0.0)),
      tiling_(choose_tiling(box, tiling_reach(interaction_, sphere_reach(max_radius_, settings)),
                            max_radius_ + (settings.padding > 0.0 ? settings.padding : 0.0), settings.tile_widths)),
      spheres_(interaction_ > 0.0 ? interaction_ : 1.0, box) {
    // The grid above is given the cell width 1.0 when interaction_ is not positive, so that
    // construction gets as far as this check. Written as a negation, the test refuses NaN too.
    if (!(interaction_ > 0.0) || !std::isfinite(interaction_)) {
        throw std::invalid_argument("The tiled method needs spheres of positive radius or a positive separation.");
    }
    // From here on the methods read the separation and the padding from settings_ without clamping
    // them again, so both must be stored as zero or more.
    settings_.separation = settings.separation > 0.0 ? settings.separation : 0.0;
    settings_.padding = settings.padding > 0.0 ? settings.padding : 0.0;
    // The cells are interaction_ wide, the reach of two sampled spheres, but an initial sphere may
    // be larger. The search has to reach as far as the widest one, or fits would miss an overlap
    // with it.
    spheres_.set_reach(sphere_reach(max_radius_, settings_));
    // base_bits aims at voxels half this distance wide; with a distance of zero no voxel could be
    // small enough.
    if (settings_.saturate && !(2.0 * sampler_->min_radius() + settings_.separation > 0.0)) {
        throw std::invalid_argument("A saturating tiled run needs a positive smallest radius or separation.");
    }
    if (settings_.saturate) {
        base_bits();  // a tile too fine for its voxels is refused before any work
    }
    // This first cover serves worker 0. It copies the padding and separation from settings_, so it
    // is made after both have been clamped.
    covers_.push_back(std::make_unique<VoxelCover<D>>(box_, settings_.padding, settings_.separation));
    // Until a caller sets another partition, there is one part and it owns every tile. The call
    // also creates the tiles, so it has to come after tiling_ is known.
    set_partition({0, tiling_.tile_count()}, 0);
}

// The smallest voxel edge along the walled axes, measured for the smallest sphere. On those axes
// coordinate() maps the same voxel to different places for different radii, while on a periodic
// axis the radius plays no part. Infinity means that no voxel moves: the radii are all equal or
// the box has no walls. With length 10, no padding, smallest radius 0.5, 3 tiles and 2 bits the
// edge is (10 - 1) / 3 / 4 = 0.75.
template <int D>
double TileEngine<D>::moving_edge(const typename TileVoxels<D>::Bits& bits) const {
    double edge = std::numeric_limits<double>::infinity();
    if (!(sampler_->max_radius() > sampler_->min_radius())) {
        return edge;
    }
    const double margin = settings_.padding + sampler_->min_radius();
    for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
        if (!box_.periodic[k]) {
            const double extent = (box_.lengths[k] - 2.0 * margin) / static_cast<double>(tiling_.counts[k]);
            edge = std::min(edge, std::ldexp(extent, -bits[k]));
        }
    }
    return edge;
}

// The base voxels of a tile: about half the smallest exclusion distance wide, so that one sphere can cover
// one (as the single-process method starts).
template <int D>
typename TileVoxels<D>::Bits TileEngine<D>::base_bits() const {
    const double low = sampler_->min_radius();
    const double edge = 0.5 * (2.0 * low + settings_.separation);
    typename TileVoxels<D>::Bits bits{};
    for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
        // Between walls, the smallest sphere has the longest range for its centre, so its range
        // gives the widest voxels and the bits suffice for larger spheres as well.
        const double span = box_.periodic[k] ? box_.lengths[k] : box_.lengths[k] - 2.0 * (settings_.padding + low);
        const double extent = span / static_cast<double>(tiling_.counts[k]);
        // Halves the voxel until it is no wider than edge. For an extent of 3, a smallest radius
        // of 0.5 and no separation, edge is 0.5 and the widths go 3, 1.5, 0.75, 0.375, which gives
        // 3 bits. The limit of 20 bits per axis ends the loop for extreme ratios.
        while (bits[k] < 20 && std::ldexp(extent, -bits[k]) > edge) {
            ++bits[k];
        }
    }
    if (VoxelSet<D>::total(bits) > 30) {
        throw std::invalid_argument("A tile would start with more than 2^30 voxels: the smallest radius is too small "
                                    "for the tiles.");
    }
    return bits;
}

// The number of plain attempts after which a tile's success is judged: a quarter of its base
// voxels, and at least one, so that a tile with a single voxel does not get an empty window.
template <int D>
std::uint64_t TileEngine<D>::plain_window() const {
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ldexp(plain_window_per_voxel, VoxelSet<D>::total(base_bits()))));
}

// Answers true while the window is still filling. Once it is full, an accepted share below 2%
// answers false; otherwise both counts restart, so each verdict rests on recent attempts and not
// on the easy early ones. With a window of 1024 attempts, 20 acceptances lead to voxels (the limit
// is 20.48) and 21 open a new window.
template <int D>
bool TileEngine<D>::plain_attempts_pay(Tile& tile) const {
    if (tile.plain_attempts < plain_window()) {
        return true;
    }
    if (static_cast<double>(tile.plain_accepted) < plain_success_to_build * static_cast<double>(tile.plain_attempts)) {
        return false;
    }
    tile.plain_attempts = 0;
    tile.plain_accepted = 0;
    return true;
}

// Expects the cover's frame to be set to this tile already, and spheres_ to hold the spheres
// committed so far. Radius classes are asked for only if voxels move with the radius and the
// sampler can draw within a range of radii, since draw_live_tile needs sample_within to draw from
// a class.
template <int D>
void TileEngine<D>::build_voxels(Tile& tile, VoxelCover<D>& cover) const {
    const auto bits = base_bits();
    const bool classes = moving_edge(bits) < std::numeric_limits<double>::infinity();
    tile.voxels.build(bits, *sampler_, classes && sampler_->draws_within(), moving_edge(bits), cover, spheres_);
    tile.built = true;
}

template <int D>
std::vector<std::int64_t> TileEngine<D>::tile_counts() const {
    return {tiling_.counts.begin(), tiling_.counts.end()};
}

// Part p owns the tiles from bounds[p] up to but not including bounds[p + 1]; with bounds 0, 4,
// 10, part 1 owns tiles 4 to 9. The engine also keeps the neighbours of its own tiles as a halo,
// because their spheres and attempts can reject its attempts. All tiles are rebuilt empty, which
// is why the call is refused once a sphere is filed.
template <int D>
void TileEngine<D>::set_partition(const std::vector<std::int64_t>& bounds, std::size_t part) {
    if (spheres_.size() != 0) {
        throw std::logic_error("The partition of a tiled engine is set before its first sphere.");
    }
    // Equal neighbouring bounds pass this test, so a part may own no tile at all.
    if (bounds.size() < 2 || part + 1 >= bounds.size() || bounds.front() != 0 ||
        bounds.back() != tiling_.tile_count() || !std::is_sorted(bounds.begin(), bounds.end())) {
        throw std::invalid_argument("The partition bounds must rise from 0 to the tile count.");
    }
    // The owner is the part before the first bound greater than the tile. With bounds 0, 4, 4, 10,
    // tile 4 finds the last bound at position 3 and belongs to part 2; the empty part 1 is passed
    // over.
    const auto owner = [&](std::int64_t tile) {
        return static_cast<std::uint32_t>(std::upper_bound(bounds.begin(), bounds.end(), tile) - bounds.begin() - 1);
    };
    partitions_ = bounds.size() - 1;
    std::vector<std::int64_t> known;
    for (std::int64_t t = bounds[part]; t < bounds[part + 1]; ++t) {
        for (const auto n : tiling_.neighbours(t)) {
            known.push_back(n);
        }
    }
    // Slots follow the rising tile ids. slot_of and place_initial find tiles by binary search and
    // depend on this order.
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    tiles_.clear();
    owned_slots_.clear();
    all_slots_.clear();
    tiles_.resize(known.size());
    for (std::size_t s = 0; s < known.size(); ++s) {
        Tile& tile = tiles_[s];
        tile.id = known[s];
        tile.owned = owner(tile.id) == part;
        all_slots_.push_back(s);
        if (!tile.owned) {
            continue;
        }
        owned_slots_.push_back(s);
        // The watchers are the other parts that own a neighbour of this tile. They hold it in
        // their halo and need the fates of its attempts, so outgoing addresses its messages to
        // them; each part is listed once, or it would receive every word twice.
        for (const auto n : tiling_.neighbours(tile.id)) {
            const auto p = owner(n);
            if (p != part && std::find(tile.watchers.begin(), tile.watchers.end(), p) == tile.watchers.end()) {
                tile.watchers.push_back(p);
            }
        }
        std::sort(tile.watchers.begin(), tile.watchers.end());
    }
}

// The calling thread works too, so threads - 1 helpers are made, and 0 or 1 threads means none. It
// must not be called while a parallel step runs, since it replaces both the helpers and the
// covers.
template <int D>
void TileEngine<D>::set_threads(unsigned threads) {
    helpers_.reset();
    if (threads > 1) {
        // An epoch's parallel steps are apart by serial work of milliseconds (the grids, the exchanges, the limits'
        // checks in Python): helpers that spin through those gaps burn a core while the calling thread works alone.
        helpers_ = std::make_unique<BatchHelpers>(threads - 1, helper_spin);
    }
    // One cover per worker, because refine_voxels picks covers_[worker] and changes its frame; two
    // workers on one cover would overwrite each other's tile.
    covers_.resize(1);
    while (covers_.size() < std::max(threads, 1u)) {
        covers_.push_back(std::make_unique<VoxelCover<D>>(box_, settings_.padding, settings_.separation));
    }
}

// The parts with which messages have to be exchanged, in rising order without repeats. The
// messages that outgoing and outgoing_attempts build for other parts stay empty.
template <int D>
std::vector<std::uint32_t> TileEngine<D>::linked_partitions() const {
    std::vector<std::uint32_t> linked;
    for (const auto s : owned_slots_) {
        linked.insert(linked.end(), tiles_[s].watchers.begin(), tiles_[s].watchers.end());
    }
    std::sort(linked.begin(), linked.end());
    linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
    return linked;
}

// The ids include the halo tiles and rise, in the order of the slots.
template <int D>
std::vector<std::int64_t> TileEngine<D>::known_tiles() const {
    std::vector<std::int64_t> ids;
    for (const Tile& tile : tiles_) {
        ids.push_back(tile.id);
    }
    return ids;
}

// Calls work(slot, worker) once for each slot, in no fixed order across threads. The work may
// therefore write just to its own slot's data or to data kept per worker, and its result must not
// depend on the order. Worker numbers are given out as threads join, so they are below the number
// of threads but do not name a particular thread.
template <int D>
template <class Work>
void TileEngine<D>::for_each_slot(const std::vector<std::size_t>& slots, Work&& work) {
    // Without helpers, or with a single slot, the work runs here in order as worker 0.
    if (!helpers_ || slots.size() < 2) {
        for (const auto s : slots) {
            work(s, std::size_t{0});
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> workers{0};
    // A helper the system left asleep joins late or not at all: the calling thread takes what it left.
    helpers_->run_if_free([] {}, [&] {
        const std::size_t worker = workers.fetch_add(1, std::memory_order_relaxed);
        // The counter hands each index to one thread, so a slow tile does not hold up the others.
        // Relaxed order is enough because the counter carries no other data between the threads.
        // Each worker stops at the first index past the end.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < slots.size();) {
            work(slots[i], worker);
        }
    });
}

// Tests an attempt against the walls and the spheres committed in earlier epochs. Attempts of the
// same epoch are not in spheres_; decide_tile settles those. It changes nothing, so threads may
// call it side by side as long as no sphere is being inserted.
template <int D>
bool TileEngine<D>::fits(const Point<D>& position, double radius) const {
    if (!contains(box_, position, radius, settings_.padding)) {
        return false;
    }
    const double separation = settings_.separation;
    // The comparison is strict, so spheres that just touch are allowed: two of radius 1 at
    // distance 2 without separation give 4 > 4, which is false. Comparing squares saves a root.
    return !spheres_.any_neighbor(position, [&](const FiledSphere<D>& sphere) {
        const double s = overlap_distance(radius, sphere.radius, separation);
        return s * s > squared_distance(box_, position, sphere.center);
    });
}

// Attempts reach the whole box at a rate equal to its volume, and each tile takes an equal share.
// The numbers depend on the seed, the tile, the epoch and its time limits but not on the engine or
// thread, so in a run that does not saturate a watcher draws its halo tiles itself and gets the
// owner's attempts without a message.
template <int D>
void TileEngine<D>::draw_tile(Tile& tile, std::uint64_t epoch, double t0, double t1) const {
    const PhiloxKey key{settings_.seed, static_cast<std::uint64_t>(tile.id)};
    const double rate = box_volume(box_) / static_cast<double>(tiling_.tile_count());
    const auto corner = tiling_.coordinates(tile.id);
    // One stream gives the radii of the whole epoch in sequence, so the sampler has to be called
    // once per attempt and in order; skipping a call would change the radii of all later attempts.
    RandomEngine radii(philox4x64({epoch, ~std::uint64_t{0}, 0, 0}, key)[0]);
    tile.attempt_times.clear();
    tile.attempt_positions.clear();
    tile.attempt_radii.clear();
    double t = t0;
    for (std::uint64_t i = 0;; ++i) {
        auto block = philox4x64({epoch, i, 0, 0}, key);
        t = t + (-std::log(open_unit(block[0])) / rate);
        // The gap that crosses t1 is thrown away. Exponential gaps have no memory, so the next
        // epoch can start afresh at its own beginning without changing the distribution of the
        // times.
        if (!(t < t1)) {
            break;
        }
        // The index has to fit the 32 bits that a fate message gives it.
        if (i >> index_bits != 0) {
            throw std::length_error("A tile drew more than 2^32 attempts in one epoch.");
        }
        // The radius comes before the position because between walls the range of a coordinate
        // depends on it.
        const double radius = sampler_->sample(radii);
        Point<D> position;
        std::size_t word = 1;
        std::uint64_t next_block = 1;
        // Word 0 of the attempt's first block went to the time gap, which leaves words 1 to 3 for
        // coordinates. In more than three dimensions further blocks with the same epoch and
        // attempt follow, counted by the third counter word.
        for (int a = 0; a < D; ++a) {
            if (word == 4) {
                block = philox4x64({epoch, i, next_block++, 0}, key);
                word = 0;
            }
            const auto k = static_cast<std::size_t>(a);
            position[a] = coordinate(k, corner[k], block[word++], radius);
        }
        tile.attempt_times.push_back(t);
        tile.attempt_positions.push_back(position);
        tile.attempt_radii.push_back(radius);
    }
}

// Turns a tile's index on an axis and a random word into a centre coordinate. The unit range is
// cut into equal tiles and then stretched over the places the sphere may take. For length 10,
// radius plus padding 1, tile 1 of 2 and a unit number of 0.5, u is 0.75 and the coordinate 8 *
// 0.75 + 1 = 7 between walls, or 7.5 on a periodic axis.
template <int D>
double TileEngine<D>::coordinate(std::size_t k, std::int64_t corner, std::uint64_t word, double radius) const {
    const double u = (static_cast<double>(corner) + unit_from_bits(word)) / static_cast<double>(tiling_.counts[k]);
    const double length = box_.lengths[k];
    if (box_.periodic[k]) {
        const double x = u * length;
        // The product can round up to the length itself, which on a periodic axis is the same
        // place as 0.
        return x < length ? x : 0.0;
    }
    const double low = settings_.padding + radius;
    return ((length - low) - low) * u + low;
}

// Draws an epoch for a tile that has voxels, with the same distribution of accepted spheres as
// draw_tile but without spending work on places known to be covered. Attempts outside the live
// voxels are just counted in tile.skipped; the others arrive at the rate times the live share and
// are aimed at live voxels. commit adds the skipped ones back to the totals.
template <int D>
void TileEngine<D>::draw_live_tile(Tile& tile, std::uint64_t epoch, double t0, double t1) const {
    const PhiloxKey key{settings_.seed, static_cast<std::uint64_t>(tile.id)};
    const double rate = box_volume(box_) / static_cast<double>(tiling_.tile_count());
    const auto corner = tiling_.coordinates(tile.id);
    const TileVoxels<D>& voxels = tile.voxels;
    WeightTree weights;
    voxels.weigh(weights);
    const double measure = voxels.measure(weights);
    tile.attempt_times.clear();
    tile.attempt_positions.clear();
    tile.attempt_radii.clear();
    tile.fates.clear();
    tile.landed = 0;
    // The attempts outside the live voxels: Poisson with the mean of their share of the epoch, never drawn.
    const double outside = rate * (1.0 - measure) * (t1 - t0);
    PhiloxWords counter({epoch, ~std::uint64_t{0}, skipped_block, 0}, key);
    // For a rate of 100, a live share of 0.25 and an epoch of length 0.02 the mean is 100 * 0.75 *
    // 0.02 = 1.5 skipped attempts.
    tile.skipped = wide_poisson(counter, outside);
    // With nothing live left, the whole rate went into the skipped count above. Going on would
    // divide by zero in the time gaps.
    if (!(measure > 0.0)) {
        return;
    }
    RandomEngine radii(philox4x64({epoch, ~std::uint64_t{0}, radius_block, 0}, key)[0]);
    const std::uint64_t largest = voxels.largest();
    const auto& bits = voxels.bits();
    double t = t0;
    for (std::uint64_t i = 0;; ++i) {
        auto block = philox4x64({epoch, i, 0, dart_stream}, key);
        // Keeping a random share of a Poisson stream leaves a Poisson stream with the rate scaled
        // by that share, so the live attempts can be drawn directly with longer gaps.
        t = t + (-std::log(open_unit(block[0])) / (rate * measure));
        if (!(t < t1)) {
            break;
        }
        if (i >> index_bits != 0) {
            throw std::length_error("A tile drew more than 2^32 attempts in one epoch.");
        }
        std::size_t word = 1;
        std::uint64_t next_block = 1;
        // Hands out the attempt's words one after another and fetches a new block when four are
        // used. The number needed is not known beforehand, since uniform_below may reject words.
        const auto next = [&] {
            if (word == 4) {
                block = philox4x64({epoch, i, next_block++, dart_stream}, key);
                word = 0;
            }
            return block[word++];
        };
        std::size_t k = 0;
        double radius = 0.0;
        // There are two ways to reach the same distribution. By weight, a class is picked in
        // proportion to its weight and the radius drawn within its limits. Otherwise the radius
        // comes from the full distribution and fixes the class, and the draw of the voxel below
        // has to correct for classes with fewer live voxels.
        if (voxels.by_weight()) {
            k = weights.find(unit_from_bits(next()) * weights.total());
            radius = sampler_->sample_within(radii, voxels.low(k), voxels.high(k));
        } else {
            radius = sampler_->sample(radii);
            k = voxels.class_of(radius);
        }
        // By weight, the index falls within the class's own voxels, so the dart lands. Otherwise
        // it runs up to the largest class: if that has 1000 voxels and this one 250, three darts
        // in four miss and are rejected, which gives both classes the same chance per voxel.
        const std::uint64_t v = uniform_below(voxels.by_weight() ? voxels.voxels(k).count() : largest, next);
        Point<D> position{};
        const bool lands = v < voxels.voxels(k).count();
        if (lands) {
            // The voxel gives the top bits of each word, the dart's own words the rest.
            typename TileVoxels<D>::Coordinates ijk{};
            voxels.voxels(k).coordinates(v, ijk);
            for (int a = 0; a < D; ++a) {
                const auto axis = static_cast<std::size_t>(a);
                const int b = bits[axis];
                const std::uint64_t w = next();
                // With b = 2 and voxel index 3, the word starts with the bits 11 and lies in the
                // top quarter of its range, whatever w holds. The case b = 0 is apart because
                // shifting a 64-bit word by 64 is undefined.
                position[a] = coordinate(axis, corner[axis], b == 0 ? w : (ijk[axis] << (64 - b)) | (w >> b), radius);
            }
            ++tile.landed;
        }
        tile.attempt_times.push_back(t);
        tile.attempt_positions.push_back(position);
        tile.attempt_radii.push_back(radius);
        // A miss stays in the lists with its fate already set, so that commit counts it as an
        // attempt. Its position was left at zero and is not read.
        tile.fates.push_back(lands ? undecided : rejected);
    }
}

// Draws the attempts of the time from t0 to t1 and rejects those that fail against the walls or
// committed spheres. The survivors, called candidates, go into a fresh grid for decide. The tiles
// are drawn in parallel, but the grid is filled afterwards by one thread. The returned counts
// cover owned tiles alone, so the sums over all parts count each attempt once; skipped attempts
// are added at commit.
template <int D>
EpochCounts TileEngine<D>::draw_epoch(std::uint64_t epoch, double t0, double t1) {
    // skipped_counts needs the epoch and its limits again at commit, to split the rejections that
    // were not drawn.
    epoch_ = epoch;
    epoch_start_ = t0;
    epoch_end_ = t1;
    if (settings_.saturate) {
        // The halo tiles' candidates come from their owners (receive_attempts).
        for (Tile& tile : tiles_) {
            if (!tile.owned) {
                tile.attempt_times.clear();
                tile.attempt_positions.clear();
                tile.attempt_radii.clear();
                tile.attempt_ids.clear();
                tile.fates.clear();
                tile.sent.clear();
            }
        }
    }
    for_each_slot(settings_.saturate ? owned_slots_ : all_slots_, [&](std::size_t s, std::size_t) {
        Tile& tile = tiles_[s];
        const std::size_t n = [&] {
            // A tile without voxels draws plain attempts in a saturating run too; refine_voxels
            // decides when it changes over.
            if (settings_.saturate && tile.built) {
                draw_live_tile(tile, epoch, t0, t1);
                return tile.attempt_times.size();
            }
            draw_tile(tile, epoch, t0, t1);
            tile.skipped = 0;
            tile.landed = 0;
            tile.fates.assign(tile.attempt_times.size(), undecided);
            return tile.attempt_times.size();
        }();
        // A flag of 1 in sent means that no fate message is due for the attempt. It starts at 0
        // and is set here for attempts rejected before decide.
        tile.sent.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (tile.fates[i] == rejected) {
                tile.sent[i] = 1;  // thinned: no watcher knows of it
            } else if (!fits(tile.attempt_positions[i], tile.attempt_radii[i])) {
                tile.fates[i] = rejected;
                tile.sent[i] = 1;  // the watchers see this themselves
            }
        }
    });
    // This grid holds attempts, whose radii come from the sampler, so interaction_ is reach
    // enough; the wider reach for initial spheres matters just for spheres_.
    candidates_ = std::make_unique<SpatialHashGrid<D>>(interaction_, box_);
    candidates_->set_reach(interaction_);
    candidate_home_.clear();
    EpochCounts counts;
    for (std::size_t s = 0; s < tiles_.size(); ++s) {
        const Tile& tile = tiles_[s];
        for (std::size_t i = 0; i < tile.fates.size(); ++i) {
            if (tile.fates[i] == undecided) {
                candidates_->insert(candidate_home_.size(), tile.attempt_positions[i], tile.attempt_radii[i]);
                // The id given to the grid is the position this entry is about to take in
                // candidate_home_, so the insertion must come right before it. decide_tile uses
                // the id to get back to slot and index.
                candidate_home_.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(i));
                counts.candidates += tile.owned ? 1 : 0;
            }
        }
        counts.attempts += tile.owned ? tile.fates.size() : 0;
    }
    return counts;
}

// Another thread may be storing this fate during decide, hence the atomic read; atomic_ref needs
// an object that is not const. A stale value can only be undecided, which delays a verdict to a
// later pass but cannot make it wrong.
template <int D>
std::uint8_t TileEngine<D>::fate_of(std::size_t slot, std::uint64_t index) const {
    auto& fate = const_cast<std::uint8_t&>(tiles_[slot].fates[index]);
    return std::atomic_ref<std::uint8_t>(fate).load(std::memory_order_relaxed);
}

// Settles what it can in one tile. An attempt is rejected if an earlier overlapping one is
// accepted, accepted if all earlier overlapping ones are rejected, and otherwise waits. Take A, B,
// C in order of time, with B overlapping both others: A is accepted, B rejected, and C accepted
// once B's fate is known. A fate is stored once and does not change, so the order of threads
// affects the number of passes but not the result.
template <int D>
std::uint64_t TileEngine<D>::decide_tile(std::size_t slot) {
    Tile& tile = tiles_[slot];
    const double separation = settings_.separation;
    std::uint64_t decided = 0;
    for (std::size_t i = 0; i < tile.fates.size(); ++i) {
        if (fate_of(slot, i) != undecided) {
            continue;
        }
        const AttemptKey key{tile.attempt_times[i], tile.id, i};
        const Point<D>& position = tile.attempt_positions[i];
        const double radius = tile.attempt_radii[i];
        Fate verdict = accepted;
        for (const auto c : candidates_->neighbor_indices(position)) {
            const auto [other_slot, other_index] = candidate_home_[c];
            const Tile& other = tiles_[other_slot];
            // Just earlier attempts count. The attempt finds itself in the grid too, and this test
            // drops it because its key is not less than itself. Halo tiles of a saturating run
            // hold part of their epoch, so index_of is used for the other attempt.
            if (!(AttemptKey{other.attempt_times[other_index], other.id, index_of(other, other_index)} < key)) {
                continue;
            }
            const double s = overlap_distance(radius, other.attempt_radii[other_index], separation);
            if (!(s * s > squared_distance(box_, position, other.attempt_positions[other_index]))) {
                continue;
            }
            const auto fate = fate_of(other_slot, other_index);
            if (fate == accepted) {
                verdict = rejected;
                break;
            }
            // The search goes on after an undecided neighbour, since one that is accepted would
            // still settle the matter.
            if (fate == undecided) {
                verdict = undecided;
            }
        }
        if (verdict != undecided) {
            std::atomic_ref<std::uint8_t>(tile.fates[i]).store(verdict, std::memory_order_relaxed);
            ++decided;
        }
    }
    return decided;
}

// Repeats passes over the owned tiles until one decides nothing, so chains of overlaps are
// followed as far as the known fates allow. The result is the number of owned attempts that still
// wait for fates in the halo; after receive has brought some, it is called again. With a single
// part the earliest undecided attempt can always be settled, so the result is 0.
template <int D>
std::uint64_t TileEngine<D>::decide() {
    std::vector<std::uint64_t> decided(tiles_.size());
    while (true) {
        for_each_slot(owned_slots_, [&](std::size_t s, std::size_t) { decided[s] = decide_tile(s); });
        std::uint64_t progress = 0;
        for (const auto s : owned_slots_) {
            progress += decided[s];
        }
        if (progress == 0) {
            break;
        }
    }
    std::uint64_t left = 0;
    for (const auto s : owned_slots_) {
        left += static_cast<std::uint64_t>(std::count(tiles_[s].fates.begin(), tiles_[s].fates.end(), undecided));
    }
    return left;
}

// Collects, for each part, the fates decided since the last call. An attempt is marked as sent, so
// it goes out once; undecided ones wait for a later round.
template <int D>
std::vector<std::vector<std::uint64_t>> TileEngine<D>::outgoing() {
    std::vector<std::vector<std::uint64_t>> messages(partitions_);
    for (const auto s : owned_slots_) {
        Tile& tile = tiles_[s];
        if (tile.watchers.empty()) {
            continue;
        }
        const auto id = static_cast<std::uint64_t>(tile.id);
        for (std::size_t i = 0; i < tile.fates.size(); ++i) {
            if (tile.sent[i] || tile.fates[i] == undecided) {
                continue;
            }
            tile.sent[i] = 1;
            // Bit 0 holds the verdict, the next 32 bits the index and the remaining 31 bits the
            // tile. Accepted attempt 3 of tile 5 gives 5 * 2^33 + 6 + 1. receive takes the word
            // apart in the same way.
            const std::uint64_t word = id << (index_bits + 1) | static_cast<std::uint64_t>(i) << 1 |
                                       (tile.fates[i] == accepted ? 1 : 0);
            for (const auto p : tile.watchers) {
                messages[p].push_back(word);
            }
        }
    }
    return messages;
}

// A binary search over the tiles, which set_partition keeps in order of id. An unknown tile
// throws, so a wrong message or request does not touch another tile.
template <int D>
std::size_t TileEngine<D>::slot_of(std::int64_t tile) const {
    const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), tile,
                                        [](const Tile& t, std::int64_t id) { return t.id < id; });
    if (found == tiles_.end() || found->id != tile) {
        throw std::invalid_argument("Tile " + std::to_string(tile) + " is not known to this engine.");
    }
    return static_cast<std::size_t>(found - tiles_.begin());
}

// Writes the owners' verdicts into the halo tiles. The stores are plain, so it must run between
// calls of decide and not during one. In a saturating run it needs the attempts from
// receive_attempts first, as there is otherwise nothing to give a fate to.
template <int D>
void TileEngine<D>::receive(const std::uint64_t* words, std::size_t count) {
    for (std::size_t w = 0; w < count; ++w) {
        const std::uint64_t word = words[w];
        Tile& tile = tiles_[slot_of(static_cast<std::int64_t>(word >> (index_bits + 1)))];
        std::size_t index = (word >> 1) & ((std::uint64_t{1} << index_bits) - 1);
        if (settings_.saturate) {
            // A halo tile holds only the candidates its owner sent, by their index in its epoch.
            const auto found = std::lower_bound(tile.attempt_ids.begin(), tile.attempt_ids.end(), index);
            // If the index is not among the received ones, it becomes the size of the list and
            // fails the range check below. With received ids 2, 7, 9, index 7 becomes place 1 and
            // index 8 is refused.
            index = found != tile.attempt_ids.end() && *found == index
                        ? static_cast<std::size_t>(found - tile.attempt_ids.begin())
                        : tile.fates.size();
        }
        if (tile.owned || index >= tile.fates.size()) {
            throw std::invalid_argument("A fate message names an attempt this engine does not watch.");
        }
        tile.fates[index] = (word & 1) ? accepted : rejected;
    }
}

// Used in a saturating run, where watchers do not draw the halo themselves. It has to be called
// after draw_epoch and before decide, because it selects the attempts that are still undecided. It
// leaves their sent flags at 0, so that outgoing can send the fates later.
template <int D>
std::vector<std::vector<std::uint64_t>> TileEngine<D>::outgoing_attempts() const {
    std::vector<std::vector<std::uint64_t>> messages(partitions_);
    for (const auto s : owned_slots_) {
        const Tile& tile = tiles_[s];
        for (std::size_t i = 0; i < tile.fates.size(); ++i) {
            if (tile.fates[i] != undecided) {
                continue;
            }
            for (const auto p : tile.watchers) {
                auto& words = messages[p];
                words.push_back(static_cast<std::uint64_t>(tile.id));
                words.push_back(i);
                // Times, radii and coordinates travel as their raw bits, so the watcher compares
                // exactly the same doubles as the owner.
                words.push_back(std::bit_cast<std::uint64_t>(tile.attempt_times[i]));
                words.push_back(std::bit_cast<std::uint64_t>(tile.attempt_radii[i]));
                for (int a = 0; a < D; ++a) {
                    words.push_back(std::bit_cast<std::uint64_t>(tile.attempt_positions[i][a]));
                }
            }
        }
    }
    return messages;
}

// Adds the owners' candidates to the halo tiles and to the candidate grid. It must run before
// decide: an owned attempt judged without an earlier overlapping halo attempt would be accepted
// wrongly. In three dimensions each attempt takes 7 words: tile, index, time, radius and three
// coordinates.
template <int D>
void TileEngine<D>::receive_attempts(const std::uint64_t* words, std::size_t count) {
    constexpr std::size_t stride = 4 + D;
    // candidates_ exists from draw_epoch to commit, so a message outside an epoch is refused here.
    if (count % stride != 0 || !candidates_) {
        throw std::invalid_argument("An attempts message is not a whole number of attempts of an epoch drawn here.");
    }
    for (const std::uint64_t* w = words; w != words + count; w += stride) {
        const std::size_t slot = slot_of(static_cast<std::int64_t>(w[0]));
        Tile& tile = tiles_[slot];
        // The indices of a tile must rise strictly, because receive finds them by binary search.
        // This refuses a repeated attempt as well.
        if (tile.owned || (!tile.attempt_ids.empty() && tile.attempt_ids.back() >= w[1])) {
            throw std::invalid_argument("An attempts message names an attempt this engine does not watch.");
        }
        Point<D> position;
        for (int a = 0; a < D; ++a) {
            position[a] = std::bit_cast<double>(w[4 + static_cast<std::size_t>(a)]);
        }
        const double radius = std::bit_cast<double>(w[3]);
        candidates_->insert(candidate_home_.size(), position, radius);
        // The stored index is the place in this tile's short list, not the owner's index, which
        // goes into attempt_ids. It must be taken before fates grows below.
        candidate_home_.emplace_back(static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(tile.fates.size()));
        tile.attempt_ids.push_back(w[1]);
        tile.attempt_times.push_back(std::bit_cast<double>(w[2]));
        tile.attempt_radii.push_back(radius);
        tile.attempt_positions.push_back(position);
        tile.fates.push_back(undecided);
        // A halo attempt is the owner's to announce, so it counts as sent.
        tile.sent.push_back(1);
    }
}

// Lists the owned acceptances of the open epoch in the order of their keys, so that lists from
// several engines can be merged into one sequence. Nothing is committed yet.
template <int D>
std::vector<Acceptance> TileEngine<D>::acceptances() const {
    std::vector<Acceptance> found;
    for (const auto s : owned_slots_) {
        const Tile& tile = tiles_[s];
        for (std::size_t i = 0; i < tile.fates.size(); ++i) {
            if (tile.fates[i] == accepted) {
                found.push_back({{tile.attempt_times[i], tile.id, i}, tile.attempt_radii[i]});
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const Acceptance& a, const Acceptance& b) { return a.key < b.key; });
    return found;
}

// Closes the epoch: accepted attempts with keys up to and including last become spheres, and later
// ones are dropped. The first count is the owned attempts up to last, the second those of them
// after the key `after`. Halo tiles are committed as well, since their spheres have to be in
// spheres_ for the next epoch's fits; all engines must therefore be given the same last.
template <int D>
std::array<WideCount, 2> TileEngine<D>::commit(const AttemptKey& last, const AttemptKey& after) {
    // Each tile keeps its accepted attempts and counts its own on the threads (the split of a tile's certain
    // rejections is dozens of gamma variates late in a run); the grid then files the new spheres tile by tile.
    std::vector<std::array<WideCount, 2>> tile_counts(tiles_.size(), {0, 0});
    // Remembers where each tile's new spheres begin, so that the loop below files those and not
    // the earlier ones again.
    std::vector<std::size_t> first_new(tiles_.size());
    std::atomic<bool> undecided_left{false};
    for_each_slot(all_slots_, [&](std::size_t s, std::size_t) {
        Tile& tile = tiles_[s];
        first_new[s] = tile.centers.size();
        if (!commit_tile(tile, last, after, tile_counts[s])) {
            undecided_left.store(true, std::memory_order_relaxed);
        }
    });
    if (undecided_left.load(std::memory_order_relaxed)) {
        throw std::logic_error("An epoch was committed before all of its attempts were decided.");
    }
    std::array<WideCount, 2> counts{0, 0};
    for (std::size_t s = 0; s < tiles_.size(); ++s) {
        const Tile& tile = tiles_[s];
        for (std::size_t i = first_new[s]; i < tile.centers.size(); ++i) {
            spheres_.insert(spheres_.size(), tile.centers[i], tile.radii[i]);
        }
        counts[0] += tile_counts[s][0];
        counts[1] += tile_counts[s][1];
    }
    // Dropping the candidates marks the epoch as closed; draw_epoch makes a new grid.
    candidates_.reset();
    candidate_home_.clear();
    return counts;
}

// Runs on the worker threads, and changes just its own tile and its own counts. It returns false
// if an owned attempt up to last has no verdict yet; undecided attempts after last do not matter.
template <int D>
bool TileEngine<D>::commit_tile(Tile& tile, const AttemptKey& last, const AttemptKey& after,
                                std::array<WideCount, 2>& counts) const {
    bool decided = true;
    // This assignment sets the starting value for the counts, so it has to come before the loop
    // that adds the drawn attempts.
    if (settings_.saturate && tile.owned) {
        counts = skipped_counts(tile, last, after);
    }
    for (std::size_t i = 0; i < tile.fates.size(); ++i) {
        const AttemptKey key{tile.attempt_times[i], tile.id, index_of(tile, i)};
        if (last < key) {
            break;  // attempts are drawn in order of time
        }
        if (tile.owned) {
            ++counts[0];
            counts[1] += after < key ? 1 : 0;
        }
        // These two counts feed plain_attempts_pay. Once a tile has voxels they are no longer
        // needed.
        if (settings_.saturate && tile.owned && !tile.built) {
            ++tile.plain_attempts;
            tile.plain_accepted += tile.fates[i] == accepted ? 1 : 0;
        }
        if (tile.fates[i] == accepted) {
            tile.centers.push_back(tile.attempt_positions[i]);
            tile.radii.push_back(tile.attempt_radii[i]);
            tile.times.push_back(tile.attempt_times[i]);
        } else if (tile.owned && tile.fates[i] != rejected) {
            decided = false;
        }
    }
    // The attempts' room is given back: an epoch near the end of a run draws far more than the others.
    tile.attempt_times = std::vector<double>();
    tile.attempt_positions = std::vector<Point<D>>();
    tile.attempt_radii = std::vector<double>();
    tile.fates = std::vector<std::uint8_t>();
    tile.sent = std::vector<std::uint8_t>();
    tile.attempt_ids = std::vector<std::uint64_t>();
    return decided;
}

// The certain rejections of the epoch fall at uniform times over it, independently: those up to `last` are a
// binomial share of them, and those after `after` a binomial share of these (drawn in that order, from the
// tile's own stream, so any process gets the same counts).
template <int D>
std::array<WideCount, 2> TileEngine<D>::skipped_counts(const Tile& tile, const AttemptKey& last,
                                                       const AttemptKey& after) const {
    // The split has its own counter block, so its draws are independent of the number of skipped
    // attempts, which was drawn with skipped_block.
    PhiloxWords engine({epoch_, ~std::uint64_t{0}, split_block, 0},
                       {settings_.seed, static_cast<std::uint64_t>(tile.id)});
    const auto share = [&engine](WideCount n, double p) { return wide_binomial(engine, n, p); };
    const double end = std::min(last.time, epoch_end_);
    const double span = epoch_end_ - epoch_start_;
    // For an epoch from 0 to 10 with 1000 skipped attempts, last at time 4 and after at time 1,
    // the first share is 0.4, about 400 attempts, and the second (4 - 1) / (4 - 0) = 0.75, about
    // 300. If last is at or beyond the end of the epoch, all of them count and nothing is drawn.
    const WideCount upto = last.time >= epoch_end_ ? tile.skipped : share(tile.skipped, (end - epoch_start_) / span);
    const WideCount since =
        after.time <= epoch_start_ ? upto : share(upto, (end - after.time) / (end - epoch_start_));
    return {upto, since};
}

// Called after commit, so that spheres_ already holds the epoch's spheres when voxels are tested
// against them. A tile on plain attempts is checked for the change to voxels; a tile with voxels
// is refined when its darts make that due. The tiles only read spheres_ and so can be handled in
// parallel. The result adds up the live voxels, with plain_window standing for each tile that has
// none yet.
template <int D>
std::uint64_t TileEngine<D>::refine_voxels() {
    for_each_slot(owned_slots_, [&](std::size_t s, std::size_t worker) {
        Tile& tile = tiles_[s];
        VoxelCover<D>& cover = *covers_[worker];
        if (!tile.built) {
            if (!plain_attempts_pay(tile)) {
                // A worker's cover passes from tile to tile, so its frame must be moved to this
                // one before voxels are built or refined with it.
                cover.set_frame(tiling_.coordinates(tile.id), tiling_.counts);
                build_voxels(tile, cover);
            }
            return;
        }
        tile.voxels.darts += tile.landed;
        // Set back to zero so that another call before the next epoch does not add the same darts
        // again.
        tile.landed = 0;
        if (!tile.voxels.refinement_due()) {
            return;
        }
        cover.set_frame(tiling_.coordinates(tile.id), tiling_.counts);
        auto bits = tile.voxels.bits();
        // moving_edge is wanted for voxels one level finer than the present ones, so each axis
        // gets one more bit in this copy; the tile's own bits are left alone.
        for (int& b : bits) {
            ++b;
        }
        tile.voxels.refine(cover, spheres_, moving_edge(bits), *sampler_);
    });
    std::uint64_t live = 0;
    for (const auto s : owned_slots_) {
        live += tiles_[s].built ? tiles_[s].voxels.count() : plain_window();
    }
    return live;
}

// Halo tiles are refused, because their owner reports them and the caller would otherwise collect
// them twice.
template <int D>
const typename TileEngine<D>::Tile& TileEngine<D>::owned_tile(std::int64_t tile) const {
    const Tile& found = tiles_[slot_of(tile)];
    if (!found.owned) {
        throw std::invalid_argument("Tile " + std::to_string(tile) + " is not owned by this engine.");
    }
    return found;
}

// The coordinates are laid out flat, D per sphere, in the same order as tile_radii and tile_times:
// spheres are appended to the three lists together.
template <int D>
std::vector<double> TileEngine<D>::tile_centers(std::int64_t tile) const {
    const Tile& t = owned_tile(tile);
    std::vector<double> flat;
    flat.reserve(t.centers.size() * D);
    for (const auto& c : t.centers) {
        for (int a = 0; a < D; ++a) {
            flat.push_back(c[a]);
        }
    }
    return flat;
}

template <int D>
std::vector<double> TileEngine<D>::tile_radii(std::int64_t tile) const {
    return owned_tile(tile).radii;
}

template <int D>
std::vector<double> TileEngine<D>::tile_times(std::int64_t tile) const {
    return owned_tile(tile).times;
}

// Saves what a saturating tile needs to go on: 0 followed by the two plain counts, or 1 followed
// by the voxels. The list is empty in other runs. restore_state reads this format, so the two must
// be changed together.
template <int D>
std::vector<std::uint64_t> TileEngine<D>::tile_voxel_words(std::int64_t tile) const {
    std::vector<std::uint64_t> words;
    if (!settings_.saturate) {
        return words;
    }
    const Tile& t = owned_tile(tile);
    if (!t.built) {
        return {0, t.plain_attempts, t.plain_accepted};
    }
    words.push_back(1);
    t.voxels.save(words);
    return words;
}

// Reads the words written by tile_voxel_words. The error texts begin with "its" because
// restore_tiles puts the tile's number before them.
template <int D>
void TileEngine<D>::restore_state(Tile& tile, const std::uint64_t* words, std::size_t count) const {
    if (count == 0 || words[0] > 1) {
        throw std::invalid_argument("its state does not begin with 0 (plain attempts) or 1 (voxels)");
    }
    if (words[0] == 0) {
        // More acceptances than attempts cannot come from a run, so such counts are refused as
        // damaged.
        if (count != 3 || words[2] > words[1]) {
            throw std::invalid_argument("its plain attempts' state is not two counts, the acceptances among the "
                                        "attempts");
        }
        tile.built = false;
        tile.plain_attempts = words[1];
        tile.plain_accepted = words[2];
        return;
    }
    tile.voxels.restore(words + 1, count - 1, sampler_->draws_within());
    tile.built = true;
}

// The spheres of all tiles lie one after another: with counts 2, 0, 3 the first tile takes spheres
// 0 and 1, the second none and the third 2 to 4. The partition must be set beforehand, since a
// tile unknown to the engine throws. Halo tiles are restored too, as their spheres are needed for
// overlaps, but their voxel state is ignored.
template <int D>
void TileEngine<D>::restore_tiles(std::span<const std::int64_t> ids, std::span<const std::uint64_t> counts,
                                  std::span<const double> centers, std::span<const double> radii,
                                  std::span<const double> times, std::span<const std::uint64_t> voxel_offsets,
                                  std::span<const std::uint64_t> voxel_words) {
    std::uint64_t spheres = 0;
    for (const auto n : counts) {
        spheres += n;
    }
    if (counts.size() != ids.size() || voxel_offsets.size() != ids.size() + 1 || radii.size() != spheres ||
        times.size() != spheres || centers.size() != spheres * D) {
        throw std::invalid_argument("The saved tiles need one count per tile, one offset more, and D centre "
                                    "coordinates, a radius and a time per sphere.");
    }
    std::vector<bool> restored(tiles_.size());
    std::size_t first = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::size_t slot = slot_of(ids[k]);
        Tile& tile = tiles_[slot];
        // The flag catches an id repeated in this call even if the tile has no spheres; the second
        // test catches spheres from an earlier call or from place_initial.
        if (restored[slot] || !tile.centers.empty()) {
            throw std::invalid_argument("Tile " + std::to_string(ids[k]) + " is restored twice.");
        }
        restored[slot] = true;
        for (std::size_t i = first; i < first + counts[k]; ++i) {
            Point<D> center;
            for (int a = 0; a < D; ++a) {
                center[a] = centers[D * i + static_cast<std::size_t>(a)];
            }
            spheres_.insert(spheres_.size(), center, radii[i]);
            tile.centers.push_back(center);
            tile.radii.push_back(radii[i]);
            tile.times.push_back(times[i]);
        }
        first += counts[k];
        const auto begin = voxel_offsets[k];
        const auto end = voxel_offsets[k + 1];
        if (begin > end || end > voxel_words.size()) {
            throw std::invalid_argument("The voxel offsets of the saved tiles do not rise within their words.");
        }
        if (settings_.saturate && tile.owned) {
            try {
                restore_state(tile, voxel_words.data() + begin, end - begin);
            } catch (const std::invalid_argument& error) {
                throw std::invalid_argument("Tile " + std::to_string(ids[k]) + ": " + error.what());
            }
        }
    }
}

// A centre at 7.6 on an axis of length 10 with 4 tiles gives 3.04 and so tile 3. The clamp puts a
// centre on the upper face, which would give 4, into the last tile.
template <int D>
std::int64_t TileEngine<D>::tile_of_center(const Point<D>& center) const {
    std::array<std::int64_t, D> c{};
    for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
        const double u = std::floor(center[static_cast<int>(k)] / box_.lengths[k] * static_cast<double>(tiling_.counts[k]));
        c[k] = static_cast<std::int64_t>(std::clamp(u, 0.0, static_cast<double>(tiling_.counts[k] - 1)));
    }
    return tiling_.tile_at(c);
}

// An initial sphere is filed in the tile whose share of the box (cut as the unit cube is, lengths alone) holds its
// centre: an attempt moves at most its radius and the wall padding from where its unit coordinate points, less
// than the tiles' margin, so an initial sphere meets only the attempts of the tiles next to its own.
template <int D>
void TileEngine<D>::place_initial(std::span<const double> centers, std::span<const double> radii) {
    if (centers.size() != radii.size() * D) {
        throw std::invalid_argument("The initial spheres need D centre coordinates per radius.");
    }
    if (candidates_ || epoch_ != 0) {
        throw std::logic_error("The initial spheres of a tiled engine are placed before its first epoch.");
    }
    const double widest = widest_radius(max_radius_, settings_);
    for (std::size_t i = 0; i < radii.size(); ++i) {
        Point<D> center;
        for (int a = 0; a < D; ++a) {
            center[a] = centers[D * i + static_cast<std::size_t>(a)];
        }
        // The tiling and the reach of spheres_ were fixed for this widest radius in the
        // constructor; overlaps with a larger sphere could be missed. The negated comparisons
        // refuse NaN as well.
        if (!(radii[i] <= widest) || !(radii[i] > 0.0)) {
            throw std::invalid_argument("Initial sphere " + std::to_string(i) + " has a radius outside (0, " +
                                        std::to_string(widest) + "], the widest the tiles were chosen for.");
        }
        const auto id = tile_of_center(center);
        const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), id,
                                            [](const Tile& t, std::int64_t tile) { return t.id < tile; });
        // Not an error here, unlike in slot_of: the engine may be given the complete list and
        // keeps just the spheres of the tiles it knows.
        if (found == tiles_.end() || found->id != id) {
            continue;
        }
        spheres_.insert(spheres_.size(), center, radii[i]);
        found->centers.push_back(center);
        found->radii.push_back(radii[i]);
        // Initial spheres get time 0 and come first in their tile's lists.
        found->times.push_back(0.0);
    }
}

// Counts capacity and not size, since reserved room takes memory whether it is used or not. The
// grids and the covers are not included.
template <int D>
std::size_t TileEngine<D>::memory_bytes() const {
    std::size_t bytes = tiles_.capacity() * sizeof(Tile);
    for (const Tile& t : tiles_) {
        bytes += t.centers.capacity() * sizeof(Point<D>) + (t.radii.capacity() + t.times.capacity()) * sizeof(double);
        bytes += t.attempt_positions.capacity() * sizeof(Point<D>) +
                 (t.attempt_times.capacity() + t.attempt_radii.capacity()) * sizeof(double) +
                 t.fates.capacity() + t.sent.capacity() + t.voxels.bytes() +
                 t.attempt_ids.capacity() * sizeof(std::uint64_t);
    }
    return bytes;
}

// The template's methods are defined in this source file, so they have to be instantiated here for
// other translation units to link against them.
SPHEREFILL_INSTANTIATE(template class TileEngine)

}  // namespace spherefill::tiles
