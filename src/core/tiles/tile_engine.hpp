#pragma once
// The tiled method: random sequential addition in continuous RSA time, decided tile by tile.
//
// Attempts arrive as a Poisson process over box x time, one unit of rate per unit of box volume: RSA time t
// stands for t x volume attempts of plain RSA. The unit cube from which attempts are mapped into the box (as
// plain darts map them: a closed axis keeps the radius and the padding from its walls) is cut into the tiles
// of a fixed Tiling, and each tile draws its own attempts of each epoch [t0, t1) of RSA time from Philox keyed
// by (seed, tile) and counted by (epoch, attempt): arrival times from exponential gaps, then the unit
// coordinates, and the radii from an engine seeded for the tile and epoch. The attempt set is a function of the
// seed alone, and the superposition of the tiles' processes is the box's.
//
// An attempt is accepted iff it fits the walls and overlaps no sphere accepted before it (in the order of time,
// ties broken by tile then attempt). An attempt overlapping a sphere of an earlier epoch is rejected at once;
// the others (candidates) wait until every earlier candidate within reach is decided. The fates are a function
// of the attempt set alone, so whoever decides them gets the same packing.
//
// One engine owns a contiguous range of tiles (a partition) and keeps, besides its own, the spheres and the
// attempts of the tiles next to them (the halo). Engines exchange the fates of their border tiles' attempts
// in rounds (outgoing / receive); the spheres of halo tiles follow from those fates, so no sphere is ever sent.
// Several engines connected in memory, or over MPI, give the packing of one engine alone.
//
// A saturating run's owned tile first draws plain attempts, as a run to a limit does, until they stop paying
// (few acceptances among its last window of attempts, a rule of the tile's own attempts read at an epoch's end,
// so the same for any layout); then it builds its live voxels (tile_voxels.hpp) from the spheres around it,
// never holding the covered ones, and draws the tile's attempts of an epoch inside them only: a Poisson process of rate (volume share) x (live measure), while the attempts
// outside, certainly rejected, are only counted (a Poisson number of them, split at the times the limits and
// the statistics ask for). A halo tile's attempts then cannot be drawn by its watchers, who do not know its
// voxels: its owner sends them its candidates (outgoing_attempts / receive_attempts) before the rounds. The
// run is saturated when no tile has a live voxel left.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/geometry/geometry.hpp"
#include "core/geometry/radius_sampler.hpp"
#include "core/simulation/attempt_counts.hpp"
#include "core/simulation/helper_threads.hpp"
#include "core/simulation/spatial_hash_grid.hpp"
#include "core/tiles/tile_voxels.hpp"
#include "core/tiles/tiling.hpp"

namespace spherefill::tiles {

// What the tiled engine is asked for, in any dimension.
struct TileSettings {
    std::uint64_t seed = 1;
    double separation = 0.0;
    double padding = 0.0;
    // Tiles are at least this many interaction distances wide where the box allows.
    double tile_widths = 3.0;
    // Whether the run goes on to saturation, its owned tiles' attempts drawn in their live voxels.
    bool saturate = false;
    // The largest radius of the spheres the run starts from (0: none). Beyond the sampler's largest radius it
    // widens the tiles and the reach of the sphere queries, so that such a sphere meets only the attempts of the
    // tiles next to its own.
    double initial_radius = 0.0;
};

// The position of an attempt in the order of time: time, then tile, then its index in the tile's epoch.
struct AttemptKey {
    double time = 0.0;
    std::int64_t tile = 0;
    std::uint64_t index = 0;

    friend bool operator<(const AttemptKey& a, const AttemptKey& b) {
        if (a.time != b.time) {
            return a.time < b.time;
        }
        if (a.tile != b.tile) {
            return a.tile < b.tile;
        }
        return a.index < b.index;
    }
    friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
};

// An attempt accepted in the current epoch, as the limits see it.
struct Acceptance {
    AttemptKey key;
    double radius = 0.0;
};

// Counts of an epoch's owned attempts: all of them, and those not rejected at once (candidates).
struct EpochCounts {
    std::uint64_t attempts = 0;
    std::uint64_t candidates = 0;
};

// The engine of one dimension behind a dimension-free face, for the bindings and the drivers.
class TileEngineBase {
public:
    virtual ~TileEngineBase() = default;
    virtual int dimensions() const = 0;
    virtual std::int64_t tile_count() const = 0;
    virtual std::vector<std::int64_t> tile_counts() const = 0;
    // The partitions are the ranges [bounds[p], bounds[p + 1]) of tiles; this engine owns partition `part`.
    virtual void set_partition(const std::vector<std::int64_t>& bounds, std::size_t part) = 0;
    virtual void set_threads(unsigned threads) = 0;
    // The other partitions that own tiles next to this engine's: those it exchanges fates with.
    virtual std::vector<std::uint32_t> linked_partitions() const = 0;
    // The tiles whose spheres the engine keeps: its own and those next to them, in order.
    virtual std::vector<std::int64_t> known_tiles() const = 0;

    // Draws the attempts of epoch `epoch`, RSA time [t0, t1), of every known tile, and rejects at once those
    // that cross a wall or overlap a sphere.
    virtual EpochCounts draw_epoch(std::uint64_t epoch, double t0, double t1) = 0;
    // Decides whatever can be decided from what the engine knows; returns the owned attempts left undecided.
    virtual std::uint64_t decide() = 0;
    // The fates decided since the last call, for each partition that needs them (empty for the others):
    // words tile << 33 | index << 1 | accepted.
    virtual std::vector<std::vector<std::uint64_t>> outgoing() = 0;
    virtual void receive(const std::uint64_t* words, std::size_t count) = 0;
    // A saturating run's candidates of the epoch, before the rounds, for each partition that watches their
    // tile: words tile, index, then the bits of time, radius and centre.
    virtual std::vector<std::vector<std::uint64_t>> outgoing_attempts() const = 0;
    virtual void receive_attempts(const std::uint64_t* words, std::size_t count) = 0;
    // The owned attempts accepted in this epoch, in order of time.
    virtual std::vector<Acceptance> acceptances() const = 0;
    // Ends the epoch at `last`: the attempts after it are dropped (the run ends there), the accepted ones up to
    // it become spheres. Returns the owned attempts up to `last` and those after `after` (which count the
    // rejections since the last acceptance).
    virtual std::array<WideCount, 2> commit(const AttemptKey& last, const AttemptKey& after) = 0;
    // A saturating run, after commit: builds the voxels of the owned tiles whose plain attempts stopped paying
    // and refines those whose darts did; returns their live voxels, counting a tile without voxels as the
    // attempts its rule waits for (0: every owned tile is saturated).
    virtual std::uint64_t refine_voxels() = 0;

    // The spheres of an owned tile in order of acceptance: centres (count x D), radii and times.
    virtual std::vector<double> tile_centers(std::int64_t tile) const = 0;
    virtual std::vector<double> tile_radii(std::int64_t tile) const = 0;
    virtual std::vector<double> tile_times(std::int64_t tile) const = 0;
    // A saturating run's state of an owned tile as words: 0, then its plain attempts and acceptances since its
    // rule's window began, while it has no voxels; 1, then its live voxels (TileVoxels::save), once it has them.
    // Empty otherwise.
    virtual std::vector<std::uint64_t> tile_voxel_words(std::int64_t tile) const = 0;
    // Puts back the state of known tiles saved at an epoch's end, after set_partition and before the first epoch:
    // tile ids[k] gets counts[k] spheres (the next centres, radii and times), and in a saturating run, when it is
    // owned, the state of words [voxel_offsets[k], voxel_offsets[k + 1]) (see tile_voxel_words). Every known tile once, over one or
    // more calls (a tile twice in one call is refused).
    virtual void restore_tiles(std::span<const std::int64_t> ids, std::span<const std::uint64_t> counts,
                               std::span<const double> centers, std::span<const double> radii,
                               std::span<const double> times, std::span<const std::uint64_t> voxel_offsets,
                               std::span<const std::uint64_t> voxel_words) = 0;
    // Files the spheres a run starts from (centres count x D, radii) that lie in known tiles, each in the tile of
    // its centre at RSA time 0, before the tile's other spheres: after set_partition and before the first epoch.
    // Every engine is given all of them and keeps what it knows, so the packing is the same for any layout.
    virtual void place_initial(std::span<const double> centers, std::span<const double> radii) = 0;
    // Bytes held for spheres, the grid and the attempts of the epoch.
    virtual std::size_t memory_bytes() const = 0;
};

template <int D>
class TileEngine final : public TileEngineBase {
public:
    TileEngine(const Box<D>& box, std::shared_ptr<RadiusSampler> sampler, const TileSettings& settings);

    int dimensions() const override { return D; }
    std::int64_t tile_count() const override { return tiling_.tile_count(); }
    std::vector<std::int64_t> tile_counts() const override;
    void set_partition(const std::vector<std::int64_t>& bounds, std::size_t part) override;
    void set_threads(unsigned threads) override;
    std::vector<std::uint32_t> linked_partitions() const override;
    std::vector<std::int64_t> known_tiles() const override;

    EpochCounts draw_epoch(std::uint64_t epoch, double t0, double t1) override;
    std::uint64_t decide() override;
    std::vector<std::vector<std::uint64_t>> outgoing() override;
    void receive(const std::uint64_t* words, std::size_t count) override;
    std::vector<std::vector<std::uint64_t>> outgoing_attempts() const override;
    void receive_attempts(const std::uint64_t* words, std::size_t count) override;
    std::vector<Acceptance> acceptances() const override;
    std::array<WideCount, 2> commit(const AttemptKey& last, const AttemptKey& after) override;
    std::uint64_t refine_voxels() override;

    std::vector<double> tile_centers(std::int64_t tile) const override;
    std::vector<double> tile_radii(std::int64_t tile) const override;
    std::vector<double> tile_times(std::int64_t tile) const override;
    std::vector<std::uint64_t> tile_voxel_words(std::int64_t tile) const override;
    void restore_tiles(std::span<const std::int64_t> ids, std::span<const std::uint64_t> counts,
                       std::span<const double> centers, std::span<const double> radii, std::span<const double> times,
                       std::span<const std::uint64_t> voxel_offsets,
                       std::span<const std::uint64_t> voxel_words) override;
    void place_initial(std::span<const double> centers, std::span<const double> radii) override;
    std::size_t memory_bytes() const override;

private:
    enum Fate : std::uint8_t { undecided = 0, accepted = 1, rejected = 2 };

    // A known tile: its spheres, and the attempts of the current epoch with their fates.
    struct Tile {
        std::int64_t id = 0;
        bool owned = false;
        // The partitions other than this engine's that keep this (owned) tile in their halo.
        std::vector<std::uint32_t> watchers;
        std::vector<Point<D>> centers;
        std::vector<double> radii;
        std::vector<double> times;
        std::vector<double> attempt_times;
        std::vector<Point<D>> attempt_positions;
        std::vector<double> attempt_radii;
        std::vector<std::uint8_t> fates;
        std::vector<std::uint8_t> sent;
        // Saturating: an owned tile's live voxels, its attempts of the epoch left undrawn (certain rejections)
        // and the darts that landed in a voxel; a halo tile's received candidates' indices in its owner's epoch.
        TileVoxels<D> voxels;
        // Saturating, owned: whether its voxels exist yet (before, it draws plain attempts), and its plain
        // attempts and acceptances since the window of the rule that builds them began.
        bool built = false;
        std::uint64_t plain_attempts = 0;
        std::uint64_t plain_accepted = 0;
        WideCount skipped = 0;
        std::uint64_t landed = 0;
        std::vector<std::uint64_t> attempt_ids;
    };

    void draw_tile(Tile& tile, std::uint64_t epoch, double t0, double t1) const;
    // A saturating run's draw of an owned tile: darts in its live voxels (thinned ones rejected), the rest
    // counted in `skipped`.
    void draw_live_tile(Tile& tile, std::uint64_t epoch, double t0, double t1) const;
    // The centre's coordinate along axis k of a tile at `corner` for an attempt's word and radius.
    double coordinate(std::size_t k, std::int64_t corner, std::uint64_t word, double radius) const;
    // The index of a known tile's attempt i in its owner's epoch.
    std::uint64_t index_of(const Tile& tile, std::size_t i) const {
        return tile.attempt_ids.empty() || tile.owned ? i : tile.attempt_ids[i];
    }
    // Keeps a tile's accepted attempts up to `last` as its spheres (not yet in the grid), adds its owned attempts
    // up to `last` and after `after` to `counts`, and drops the epoch's attempts; false if an owned attempt up to
    // `last` was left undecided.
    bool commit_tile(Tile& tile, const AttemptKey& last, const AttemptKey& after,
                     std::array<WideCount, 2>& counts) const;
    // The certain rejections of an owned tile up to `last`, and those of them after `after`.
    std::array<WideCount, 2> skipped_counts(const Tile& tile, const AttemptKey& last,
                                                const AttemptKey& after) const;
    // The bits of every tile's base voxels: about half the smallest exclusion distance wide.
    typename TileVoxels<D>::Bits base_bits() const;
    // The plain attempts of a tile's window: a quarter of its base voxels' count, as the single-process method.
    std::uint64_t plain_window() const;
    // Whether a tile without voxels goes on with plain attempts at an epoch's end: its window is not full, or
    // enough of its attempts were accepted (then a new window begins).
    bool plain_attempts_pay(Tile& tile) const;
    void build_voxels(Tile& tile, VoxelCover<D>& cover) const;
    // Restores an owned tile's saturating state from words of tile_voxel_words.
    void restore_state(Tile& tile, const std::uint64_t* words, std::size_t count) const;
    // The voxel edge, in the units of the centres, along the axes where the centres move with the radius (at
    // `bits`): infinite when no axis does or the radii do not vary.
    double moving_edge(const typename TileVoxels<D>::Bits& bits) const;
    bool fits(const Point<D>& position, double radius) const;
    std::uint8_t fate_of(std::size_t slot, std::uint64_t index) const;
    // Decides the owned tile's undecided attempts in order of time; returns how many it decided.
    std::uint64_t decide_tile(std::size_t slot);
    std::size_t slot_of(std::int64_t tile) const;
    // The tile whose share of the box holds a centre (the box cut as the unit cube is, whatever the radius).
    std::int64_t tile_of_center(const Point<D>& center) const;
    const Tile& owned_tile(std::int64_t tile) const;
    // work(slot, worker) for each slot over the helper threads, `worker` numbering the thread from 0.
    template <class Work>
    void for_each_slot(const std::vector<std::size_t>& slots, Work&& work);

    Box<D> box_;
    std::shared_ptr<RadiusSampler> sampler_;
    TileSettings settings_;
    double max_radius_;
    double interaction_;
    Tiling<D> tiling_;
    std::vector<Tile> tiles_;
    std::vector<std::size_t> owned_slots_;
    std::vector<std::size_t> all_slots_;
    std::size_t partitions_ = 1;
    SpatialHashGrid<D> spheres_;
    // The candidates of the epoch, filed in a grid of their own, and where each lives (slot, index).
    std::unique_ptr<SpatialHashGrid<D>> candidates_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> candidate_home_;
    std::unique_ptr<BatchHelpers> helpers_;
    // The epoch being decided, and one voxel cover per thread for the saturating run's refinements.
    std::uint64_t epoch_ = 0;
    double epoch_start_ = 0.0;
    double epoch_end_ = 0.0;
    std::vector<std::unique_ptr<VoxelCover<D>>> covers_;
};

// A tiled engine of the box's dimension.
std::unique_ptr<TileEngineBase> make_tile_engine(const std::vector<double>& lengths, const std::vector<bool>& periodic,
                                                 std::shared_ptr<RadiusSampler> sampler, const TileSettings& settings);

}  // namespace spherefill::tiles
