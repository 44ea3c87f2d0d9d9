#include "core/simulation/batch_runner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include <unistd.h>

#include "core/geometry/dimensions.hpp"
#include "core/simulation/helper_threads.hpp"
#include "core/simulation/simulator.hpp"
#include "core/simulation/spatial_hash_grid.hpp"

namespace spherefill {

namespace {

// Attempts a thread takes at a time in the parallel check: taking is then rare, and the threads still finish
// within a few attempts of each other.
constexpr std::size_t claim_size = 64;
// How many attempts ahead of its overlap test the grid is asked for an attempt's cells (and half as many for
// their records).
constexpr std::size_t prefetch_distance = 8;

// Grids up to this size get no hints about their memory, read once. Below it every line is already at hand and
// the hints cost as much again as the query's reads. It is the last-level cache, but at most 16 second-level
// caches: a virtual machine may report its host's whole cache (480 MB on the development machine), of which it
// holds far less. There the hints cost 19 % with a 14 MB grid (3 x 10^5 spheres) and saved 9 % with a 47 MB grid
// (10^6 spheres).
std::size_t hint_threshold_bytes() {
    static const std::size_t bytes = [] {
        long last_level = 0;
        long second_level = 0;
#ifdef _SC_LEVEL3_CACHE_SIZE
        last_level = sysconf(_SC_LEVEL3_CACHE_SIZE);
#endif
#ifdef _SC_LEVEL2_CACHE_SIZE
        second_level = sysconf(_SC_LEVEL2_CACHE_SIZE);
#endif
        const long largest = std::max(last_level, second_level);
        if (largest <= 0) {
            return std::size_t{32} << 20;
        }
        const long cap = second_level > 0 ? 16 * second_level : largest;
        return static_cast<std::size_t>(std::min(largest, cap));
    }();
    return bytes;
}

// How many attempts are drawn, once at least `needed` are or the drawing has finished.
std::size_t wait_until_drawn(const std::atomic<std::size_t>& published, const std::atomic<bool>& finished,
                             std::size_t needed) {
    for (unsigned spins = 1;; ++spins) {
        // Read the flag first: once it is set, the count read after it is the final one.
        const bool done = finished.load(std::memory_order_acquire);
        const std::size_t ready = published.load(std::memory_order_acquire);
        if (done || ready >= needed) {
            return ready;
        }
        if (spins % 64 == 0) {
            std::this_thread::yield();  // the drawing thread may need this core
        }
    }
}

}  // namespace

// The spheres accepted since the batch began. They are few and looked up only by the candidates that no earlier
// sphere excludes, so a small table of chains by cell serves. Cells are at least twice as wide as the reach: what
// can overlap a candidate then lies in its own cell or in the neighbour on the side of the nearer face, 8 cells
// in all. Chains are hashed by cell and may mix cells (a candidate is then tested against a few spheres more,
// never fewer). Kept from batch to batch, so that its memory stays in the caches.
template <int D>
class BatchRunner<D>::RecentSpheres {
public:
    // Sized for batches of `capacity` attempts; the records grow with the spheres a batch accepts.
    explicit RecentSpheres(std::size_t capacity) {
        std::size_t buckets = 64;
        while (buckets < 4 * capacity) {
            buckets *= 2;
        }
        heads_.assign(buckets, none);
    }

    // Forgets every sphere; the cells become at least twice `reach` wide in `box`.
    void restart(const Box<D>& box, double reach) {
        for (const Record& record : records_) {
            heads_[record.bucket] = none;
        }
        records_.clear();
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            // Per axis: in a slab a neighbour lies across the periodic faces but never beyond a wall.
            periodic_[a] = box.periodic[static_cast<std::size_t>(a)];
            const double length = box.lengths[static_cast<std::size_t>(a)];
            // A little wider: what rounding loses in the cell index or the half is far below that.
            const double cells = std::floor(length / (2.0 * reach * (1.0 + 1e-6)));
            cells_[a] = cells >= 1.0 ? static_cast<std::int64_t>(std::min(cells, max_cells)) : 1;
            inverse_width_[a] = static_cast<double>(cells_[a]) / length;
        }
    }

    void add(const FiledSphere<D>& sphere) {
        const auto b = static_cast<std::uint32_t>(bucket(cell_of(sphere.center)));
        records_.push_back({sphere, heads_[b], b});
        heads_[b] = static_cast<std::uint32_t>(records_.size() - 1);
    }

    // Whether overlaps(sphere) holds for one of the spheres near `position`: what can overlap it lies in its own
    // cell or in the neighbour on the side of the nearer face, along each axis.
    template <class Overlaps>
    bool any_near(const Point<D>& position, Overlaps&& overlaps) const {
        if (records_.empty()) {
            return false;
        }
        std::array<std::int64_t, D> first{}, count{};
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            const double q = position[a] * inverse_width_[a];
            const std::int64_t own = cell_along(q, a);
            first[a] = q - static_cast<double>(own) >= 0.5 ? own : own - 1;
            count[a] = 2;
            if (cells_[a] <= 2) {
                first[a] = 0;  // every cell of this axis, once each
                count[a] = cells_[a];
            } else if (!periodic_[a]) {
                // No neighbour beyond a wall.
                if (first[a] < 0) {
                    first[a] = 0;
                    count[a] = 1;
                } else if (first[a] == cells_[a] - 1) {
                    count[a] = 1;
                }
            }
        }
        // An odometer over the cells, the last axis fastest.
        std::array<std::int64_t, D> t{};
        while (true) {
            std::array<std::int64_t, D> cell;
            SPHEREFILL_UNROLL_AXES
            for (int a = 0; a < D; ++a) {
                cell[a] = wrapped(first[a] + t[a], a);
            }
            for (std::uint32_t e = heads_[bucket(cell)]; e != none; e = records_[e].next) {
                if (overlaps(records_[e].sphere)) {
                    return true;
                }
            }
            int a = D - 1;
            while (a >= 0 && ++t[a] == count[a]) {
                t[a] = 0;
                --a;
            }
            if (a < 0) {
                return false;
            }
        }
    }

private:
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    // Keeps cell coordinates and their products far from overflow; fewer, wider cells are always correct.
    static constexpr double max_cells = 1048576.0;

    struct Record {
        FiledSphere<D> sphere;
        std::uint32_t next;
        std::uint32_t bucket;
    };

    // The cell along `axis` of a coordinate q cell widths from the origin. Centres lie in the box; the last cell
    // also takes the strip up to the far wall.
    std::int64_t cell_along(double q, int axis) const {
        return q >= 1.0 ? std::min(static_cast<std::int64_t>(q), cells_[axis] - 1) : 0;
    }

    std::array<std::int64_t, D> cell_of(const Point<D>& p) const {
        std::array<std::int64_t, D> cell;
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            cell[a] = cell_along(p[a] * inverse_width_[a], a);
        }
        return cell;
    }

    std::int64_t wrapped(std::int64_t c, int axis) const {
        return c < 0 ? c + cells_[axis] : (c >= cells_[axis] ? c - cells_[axis] : c);
    }

    // Cells are hashed through their index in the box (wrapping modulo 2^64 in high dimensions, which only
    // mixes chains).
    std::size_t bucket(const std::array<std::int64_t, D>& cell) const {
        std::uint64_t h = static_cast<std::uint64_t>(cell[0]);
        SPHEREFILL_UNROLL_AXES
        for (int a = 1; a < D; ++a) {
            h = h * static_cast<std::uint64_t>(cells_[a]) + static_cast<std::uint64_t>(cell[a]);
        }
        return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ULL) >> 32) & (heads_.size() - 1);
    }

    bool periodic_[D] = {};
    std::int64_t cells_[D] = {};
    double inverse_width_[D] = {};
    std::vector<std::uint32_t> heads_;
    std::vector<Record> records_;
};

template <int D>
BatchRunner<D>::BatchRunner(unsigned threads, std::size_t batch_size)
    : threads_(std::max(threads, 1u)),
      batch_size_(batch_size),
      next_batch_(batch_size > 0 ? batch_size : smallest_chosen_batch) {}

template <int D>
BatchRunner<D>::~BatchRunner() = default;

template <int D>
std::uint64_t BatchRunner<D>::run(Simulator<D>& sim, std::uint64_t budget) {
    std::optional<BatchHelpers> helpers;  // started by the first batch that needs them
    std::uint64_t attempts = 0;
    while (attempts < budget && !sim.stop_rule_holds()) {
        if (sim.grid_) {
            const RandomEngine start = sim.engine_;
            // The radius bound of the plain attempt; radii above it end the batch (see draw).
            const double m = sim.radius_sampler_->max_radius();
            radius_bound_ = m > sim.largest_radius_seen_ ? m : sim.largest_radius_seen_;
            sim.ensure_grid(radius_bound_);
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(next_batch_, budget - attempts));
            prepare_batch(wanted);
            if (threads_ > 1 && !helpers && wanted > claim_size) {
                helpers.emplace(threads_ - 1);
            }
            if (draw_and_check(sim, wanted, helpers ? &*helpers : nullptr) > 0) {
                const std::size_t settled = settle(sim, start);
                attempts += settled;
                if (settled < wanted) {
                    redraw(sim, start, settled);
                }
                continue;
            }
            sim.engine_ = start;
        }
        // No grid yet, or an attempt the batch cannot take: one plain attempt, which also raises its errors.
        ++attempts;
        sim.attempt();
    }
    return attempts;
}

// Sizes the arrays for a batch before it starts, so that the drawing never allocates and the checking threads
// read arrays that stay put.
template <int D>
void BatchRunner<D>::prepare_batch(std::size_t size) {
    if (radii_.size() < size) {
        radii_.resize(size);
        centres_.resize(size);
        excluded_.resize(size);
        recent_.reset();
    }
    if (!recent_) {
        recent_ = std::make_unique<RecentSpheres>(radii_.size());
    }
}

template <int D>
void BatchRunner<D>::choose_next_batch(std::size_t survivors) {
    if (batch_size_ > 0) {
        return;
    }
    if (16 * survivors < drawn_ && drawn_ == next_batch_) {
        next_batch_ = std::min(2 * next_batch_, largest_chosen_batch);
    } else if (4 * survivors > drawn_) {
        next_batch_ = std::max(next_batch_ / 2, smallest_chosen_batch);
    }
}

// Draws up to `wanted` attempts ahead and checks them against the spheres placed before the batch. The other
// threads check what has been drawn while the calling thread draws on, and it joins them when it is done.
// Returns the number drawn.
template <int D>
std::size_t BatchRunner<D>::draw_and_check(Simulator<D>& simulator, std::size_t wanted, BatchHelpers* helpers) {
    std::atomic<std::size_t> published{0};
    std::atomic<bool> finished{false};
    std::atomic<std::size_t> next{0};
    const auto draw_all = [&] {
        // On an error the checkers end with what was drawn, and the error reaches the caller once they are out.
        const FlagOnExit done(finished);
        drawn_ = draw(simulator, wanted, published);
        published.store(drawn_, std::memory_order_release);
    };
    const Simulator<D>& sim = simulator;
    const SpatialHashGrid<D>& grid = *sim.grid_;
    const bool hint = grid.bytes_read_by_queries() > hint_threshold_bytes();
    const auto check = [&] {
        for (std::size_t first; (first = next.fetch_add(claim_size, std::memory_order_relaxed)) < wanted;) {
            const std::size_t ready = wait_until_drawn(published, finished, first + claim_size);
            const std::size_t end = std::min(first + claim_size, ready);
            const auto test = [&](std::size_t k) {
                const Point<D>& c = centres_[k];
                const double r = radii_[k];
                // The tests of a plain attempt: walls, the sphere's own periodic image, the container, the
                // spheres in place.
                excluded_[k] =
                    (!sim.fully_periodic_ && !contains(sim.box_, c, r, sim.options_.containment_padding)) ||
                    (sim.partly_periodic_ && sim.overlaps_own_image(r)) || sim.outside_container(c, r) ||
                    sim.overlaps_existing(c, r);
            };
            if (!hint) {
                for (std::size_t k = first; k < end; ++k) {
                    test(k);
                }
                continue;
            }
            // Most of a query's time is then spent waiting for the grid's memory: ask for the cells of the
            // attempts a few ahead, and for their records once the cells are there.
            for (std::size_t k = first; k < std::min(first + prefetch_distance, end); ++k) {
                grid.prefetch_cells(centres_[k]);
            }
            for (std::size_t k = first; k < end; ++k) {
                if (k + prefetch_distance < end) {
                    grid.prefetch_cells(centres_[k + prefetch_distance]);
                }
                if (k + prefetch_distance / 2 < end) {
                    grid.prefetch_records(centres_[k + prefetch_distance / 2]);
                }
                test(k);
            }
        }
    };
    if (helpers != nullptr) {
        helpers->run(draw_all, check);
    } else {
        draw_all();
        check();
    }
    return drawn_;
}

// Draws up to `count` attempts ahead, publishing their number as it goes; stops before the first one whose
// radius would change the grid's reach or is not a valid radius, or whose draws fail: the plain attempt handles
// those, errors included. Returns the number drawn.
template <int D>
std::size_t BatchRunner<D>::draw(Simulator<D>& sim, std::size_t count, std::atomic<std::size_t>& published) {
    const double padding = sim.options_.containment_padding > 0.0 ? sim.options_.containment_padding : 0.0;
    std::size_t k = 0;
    try {
        for (; k < count; ++k) {
            const double r = sim.radius_sampler_->sample(sim.engine_);
            if (!(r >= 0.0 && r <= radius_bound_) || !std::isfinite(ball_volume<D>(r))) {
                break;
            }
            centres_[k] = sim.propose_position(padding + r);
            radii_[k] = r;
            if ((k + 1) % claim_size == 0) {
                published.store(k + 1, std::memory_order_release);
            }
        }
    } catch (...) {
        // The plain attempt meets the same error again and raises it in its place.
    }
    return k;
}

// Settles the drawn attempts in order, as the plain loop would; returns how many were made before a stop rule
// held. On an error the engine is left where the plain attempt would have left it.
template <int D>
std::size_t BatchRunner<D>::settle(Simulator<D>& sim, const RandomEngine& start) {
    const std::size_t count = drawn_;
    std::size_t begun = 0;
    std::size_t survivors = 0;
    try {
        recent_->restart(sim.box_, 2.0 * radius_bound_ + sim.separation_addition());
        const auto overlaps = [&](const Point<D>& c, double r) {
            return [&sim, &c, r](const FiledSphere<D>& sphere) { return sim.overlaps(c, r, sphere); };
        };
        for (std::size_t k = 0; k < count; ++k) {
            if (sim.stop_rule_holds()) {
                break;
            }
            begun = k + 1;
            sim.statistics_.attempted_insertions += 1;
            const double r = radii_[k];
            const Point<D>& c = centres_[k];
            if (r > sim.largest_radius_seen_) {
                sim.largest_radius_seen_ = r;
            }
            if (sim.options_.store_attempt_positions) {
                sim.attempted_positions_.push_back(c);
            }
            if (excluded_[k]) {
                sim.reject();
                continue;
            }
            ++survivors;
            if (recent_->any_near(c, overlaps(c, r))) {
                sim.reject();
                continue;
            }
            sim.accept(c, r);
            recent_->add({sim.sphere_configuration_.positions.back(), r});
        }
    } catch (...) {
        redraw(sim, start, begun);
        throw;
    }
    choose_next_batch(survivors);
    return begun;
}

// Puts the engine where the plain loop leaves it after the first `count` attempts of the batch.
template <int D>
void BatchRunner<D>::redraw(Simulator<D>& sim, const RandomEngine& start, std::size_t count) {
    sim.engine_ = start;
    const double padding = sim.options_.containment_padding > 0.0 ? sim.options_.containment_padding : 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        sim.radius_sampler_->sample(sim.engine_);
        sim.propose_position(padding + radii_[k]);
    }
}

SPHEREFILL_INSTANTIATE(template class BatchRunner)

}  // namespace spherefill
