#include "core/tiles/tile_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/geometry/dimensions.hpp"
#include "core/geometry/random_engine.hpp"
#include "core/tiles/philox.hpp"

namespace spherefill::tiles {

namespace {

// Words of a fate message: the tile, the attempt's index in the tile's epoch, and whether it was accepted.
constexpr int index_bits = 32;

double overlap_distance(double a, double b, double separation) {
    return (a + b) + separation;
}

// A uniform number in (0, 1), never 0: the logarithm of an exponential gap stays finite.
double open_unit(std::uint64_t word) {
    return (static_cast<double>(word >> 11) + 0.5) * 0x1p-53;
}

}  // namespace

template <int D>
TileEngine<D>::TileEngine(const Box<D>& box, std::shared_ptr<RadiusSampler> sampler, const TileSettings& settings)
    : box_(box),
      sampler_(std::move(sampler)),
      settings_(settings),
      max_radius_(sampler_->max_radius()),
      interaction_(overlap_distance(max_radius_, max_radius_, settings.separation > 0.0 ? settings.separation : 0.0)),
      tiling_(choose_tiling(box, interaction_, max_radius_ + (settings.padding > 0.0 ? settings.padding : 0.0),
                            settings.tile_widths)),
      spheres_(interaction_ > 0.0 ? interaction_ : 1.0, box) {
    if (!(interaction_ > 0.0) || !std::isfinite(interaction_)) {
        throw std::invalid_argument("The tiled method needs spheres of positive radius or a positive separation.");
    }
    settings_.separation = settings.separation > 0.0 ? settings.separation : 0.0;
    settings_.padding = settings.padding > 0.0 ? settings.padding : 0.0;
    spheres_.set_reach(interaction_);
    set_partition({0, tiling_.tile_count()}, 0);
}

template <int D>
std::vector<std::int64_t> TileEngine<D>::tile_counts() const {
    return {tiling_.counts.begin(), tiling_.counts.end()};
}

template <int D>
void TileEngine<D>::set_partition(const std::vector<std::int64_t>& bounds, std::size_t part) {
    if (spheres_.size() != 0) {
        throw std::logic_error("The partition of a tiled engine is set before its first sphere.");
    }
    if (bounds.size() < 2 || part + 1 >= bounds.size() || bounds.front() != 0 ||
        bounds.back() != tiling_.tile_count() || !std::is_sorted(bounds.begin(), bounds.end())) {
        throw std::invalid_argument("The partition bounds must rise from 0 to the tile count.");
    }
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
        for (const auto n : tiling_.neighbours(tile.id)) {
            const auto p = owner(n);
            if (p != part && std::find(tile.watchers.begin(), tile.watchers.end(), p) == tile.watchers.end()) {
                tile.watchers.push_back(p);
            }
        }
        std::sort(tile.watchers.begin(), tile.watchers.end());
    }
}

template <int D>
void TileEngine<D>::set_threads(unsigned threads) {
    helpers_.reset();
    if (threads > 1) {
        helpers_ = std::make_unique<BatchHelpers>(threads - 1);
    }
}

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

template <int D>
template <class Work>
void TileEngine<D>::for_each_slot(const std::vector<std::size_t>& slots, Work&& work) {
    if (!helpers_ || slots.size() < 2) {
        for (const auto s : slots) {
            work(s);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    helpers_->run([] {}, [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < slots.size();) {
            work(slots[i]);
        }
    });
}

template <int D>
bool TileEngine<D>::fits(const Point<D>& position, double radius) const {
    if (!contains(box_, position, radius, settings_.padding)) {
        return false;
    }
    const double separation = settings_.separation;
    return !spheres_.any_neighbor(position, [&](const FiledSphere<D>& sphere) {
        const double s = overlap_distance(radius, sphere.radius, separation);
        return s * s > squared_distance(box_, position, sphere.center);
    });
}

template <int D>
void TileEngine<D>::draw_tile(Tile& tile, std::uint64_t epoch, double t0, double t1) const {
    const PhiloxKey key{settings_.seed, static_cast<std::uint64_t>(tile.id)};
    const double rate = box_volume(box_) / static_cast<double>(tiling_.tile_count());
    const auto corner = tiling_.coordinates(tile.id);
    RandomEngine radii(philox4x64({epoch, ~std::uint64_t{0}, 0, 0}, key)[0]);
    tile.attempt_times.clear();
    tile.attempt_positions.clear();
    tile.attempt_radii.clear();
    double t = t0;
    for (std::uint64_t i = 0;; ++i) {
        auto block = philox4x64({epoch, i, 0, 0}, key);
        t = t + (-std::log(open_unit(block[0])) / rate);
        if (!(t < t1)) {
            break;
        }
        if (i >> index_bits != 0) {
            throw std::length_error("A tile drew more than 2^32 attempts in one epoch.");
        }
        const double radius = sampler_->sample(radii);
        Point<D> position;
        std::size_t word = 1;
        std::uint64_t next_block = 1;
        for (int a = 0; a < D; ++a) {
            if (word == 4) {
                block = philox4x64({epoch, i, next_block++, 0}, key);
                word = 0;
            }
            const auto k = static_cast<std::size_t>(a);
            const double u = (static_cast<double>(corner[k]) + unit_from_bits(block[word++])) /
                             static_cast<double>(tiling_.counts[k]);
            const double length = box_.lengths[k];
            if (box_.periodic[k]) {
                const double x = u * length;
                position[a] = x < length ? x : 0.0;
            } else {
                const double low = settings_.padding + radius;
                position[a] = ((length - low) - low) * u + low;
            }
        }
        tile.attempt_times.push_back(t);
        tile.attempt_positions.push_back(position);
        tile.attempt_radii.push_back(radius);
    }
}

template <int D>
EpochCounts TileEngine<D>::draw_epoch(std::uint64_t epoch, double t0, double t1) {
    for_each_slot(all_slots_, [&](std::size_t s) {
        Tile& tile = tiles_[s];
        draw_tile(tile, epoch, t0, t1);
        const std::size_t n = tile.attempt_times.size();
        tile.fates.assign(n, undecided);
        tile.sent.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (!fits(tile.attempt_positions[i], tile.attempt_radii[i])) {
                tile.fates[i] = rejected;
                tile.sent[i] = 1;  // the watchers see this themselves
            }
        }
    });
    candidates_ = std::make_unique<SpatialHashGrid<D>>(interaction_, box_);
    candidates_->set_reach(interaction_);
    candidate_home_.clear();
    EpochCounts counts;
    for (std::size_t s = 0; s < tiles_.size(); ++s) {
        const Tile& tile = tiles_[s];
        for (std::size_t i = 0; i < tile.fates.size(); ++i) {
            if (tile.fates[i] == undecided) {
                candidates_->insert(candidate_home_.size(), tile.attempt_positions[i], tile.attempt_radii[i]);
                candidate_home_.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(i));
                counts.candidates += tile.owned ? 1 : 0;
            }
        }
        counts.attempts += tile.owned ? tile.fates.size() : 0;
    }
    return counts;
}

template <int D>
std::uint8_t TileEngine<D>::fate_of(std::size_t slot, std::uint64_t index) const {
    auto& fate = const_cast<std::uint8_t&>(tiles_[slot].fates[index]);
    return std::atomic_ref<std::uint8_t>(fate).load(std::memory_order_relaxed);
}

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
            if (!(AttemptKey{other.attempt_times[other_index], other.id, other_index} < key)) {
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

template <int D>
std::uint64_t TileEngine<D>::decide() {
    std::vector<std::uint64_t> decided(tiles_.size());
    while (true) {
        for_each_slot(owned_slots_, [&](std::size_t s) { decided[s] = decide_tile(s); });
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
            const std::uint64_t word = id << (index_bits + 1) | static_cast<std::uint64_t>(i) << 1 |
                                       (tile.fates[i] == accepted ? 1 : 0);
            for (const auto p : tile.watchers) {
                messages[p].push_back(word);
            }
        }
    }
    return messages;
}

template <int D>
std::size_t TileEngine<D>::slot_of(std::int64_t tile) const {
    const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), tile,
                                        [](const Tile& t, std::int64_t id) { return t.id < id; });
    if (found == tiles_.end() || found->id != tile) {
        throw std::invalid_argument("Tile " + std::to_string(tile) + " is not known to this engine.");
    }
    return static_cast<std::size_t>(found - tiles_.begin());
}

template <int D>
void TileEngine<D>::receive(const std::uint64_t* words, std::size_t count) {
    for (std::size_t w = 0; w < count; ++w) {
        const std::uint64_t word = words[w];
        Tile& tile = tiles_[slot_of(static_cast<std::int64_t>(word >> (index_bits + 1)))];
        const std::size_t index = (word >> 1) & ((std::uint64_t{1} << index_bits) - 1);
        if (tile.owned || index >= tile.fates.size()) {
            throw std::invalid_argument("A fate message names an attempt this engine does not watch.");
        }
        tile.fates[index] = (word & 1) ? accepted : rejected;
    }
}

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

template <int D>
std::array<std::uint64_t, 2> TileEngine<D>::commit(const AttemptKey& last, const AttemptKey& after) {
    std::array<std::uint64_t, 2> counts{0, 0};
    for (Tile& tile : tiles_) {
        for (std::size_t i = 0; i < tile.fates.size(); ++i) {
            const AttemptKey key{tile.attempt_times[i], tile.id, i};
            if (last < key) {
                break;  // attempts are drawn in order of time
            }
            if (tile.owned) {
                ++counts[0];
                counts[1] += after < key ? 1 : 0;
            }
            if (tile.fates[i] == accepted) {
                spheres_.insert(spheres_.size(), tile.attempt_positions[i], tile.attempt_radii[i]);
                tile.centers.push_back(tile.attempt_positions[i]);
                tile.radii.push_back(tile.attempt_radii[i]);
                tile.times.push_back(tile.attempt_times[i]);
            } else if (tile.owned && tile.fates[i] != rejected) {
                throw std::logic_error("An epoch was committed before all of its attempts were decided.");
            }
        }
        // The attempts' room is given back: an epoch near the end of a run draws far more than the others.
        tile.attempt_times = std::vector<double>();
        tile.attempt_positions = std::vector<Point<D>>();
        tile.attempt_radii = std::vector<double>();
        tile.fates = std::vector<std::uint8_t>();
        tile.sent = std::vector<std::uint8_t>();
    }
    candidates_.reset();
    candidate_home_.clear();
    return counts;
}

template <int D>
const typename TileEngine<D>::Tile& TileEngine<D>::owned_tile(std::int64_t tile) const {
    const Tile& found = tiles_[slot_of(tile)];
    if (!found.owned) {
        throw std::invalid_argument("Tile " + std::to_string(tile) + " is not owned by this engine.");
    }
    return found;
}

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

template <int D>
std::size_t TileEngine<D>::memory_bytes() const {
    std::size_t bytes = tiles_.capacity() * sizeof(Tile);
    for (const Tile& t : tiles_) {
        bytes += t.centers.capacity() * sizeof(Point<D>) + (t.radii.capacity() + t.times.capacity()) * sizeof(double);
        bytes += t.attempt_positions.capacity() * sizeof(Point<D>) +
                 (t.attempt_times.capacity() + t.attempt_radii.capacity()) * sizeof(double) +
                 t.fates.capacity() + t.sent.capacity();
    }
    return bytes;
}

SPHEREFILL_INSTANTIATE(template class TileEngine)

}  // namespace spherefill::tiles
