#pragma once
// Cell index of the accepted spheres, in any dimension D. Space is cut into cubic cells of edge cell_size; each
// sphere is filed under the cell of its centre, together with a copy of its centre and radius so the overlap
// test reads one compact record per candidate. Cells live in an open-addressing hash map keyed by CellKey, so
// memory follows the number of spheres, not the box volume; once the spheres are dense enough that a flat array
// of all cells is no larger than a few bytes per sphere, the grid switches to that array (same answers, fewer
// probes).
//
// A neighbour query covers every filed centre closer than the grid's reach (set_reach) along each axis: it
// visits ceil(reach / cell_size) cells out from the query cell (at least one), and in a periodic box each
// distinct cell once.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/geometry/geometry.hpp"
#include "core/simulation/storage.hpp"

namespace spherefill {

// The integer coordinates of a cell.
template <int D>
struct CellKey {
    std::array<std::int64_t, D> coordinates{};

    std::int64_t& operator[](int axis) { return coordinates[static_cast<std::size_t>(axis)]; }
    std::int64_t operator[](int axis) const { return coordinates[static_cast<std::size_t>(axis)]; }
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

// In three dimensions the coordinates keep their names.
template <>
struct CellKey<3> {
    std::int64_t ix = 0;
    std::int64_t iy = 0;
    std::int64_t iz = 0;

    std::int64_t& operator[](int axis) { return axis == 0 ? ix : (axis == 1 ? iy : iz); }
    std::int64_t operator[](int axis) const { return axis == 0 ? ix : (axis == 1 ? iy : iz); }
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

// The first coordinate's bits, then each further coordinate mixed in with the golden-ratio constant.
template <int D>
struct CellKeyHash {
    std::size_t operator()(const CellKey<D>& key) const noexcept {
        constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
        std::uint64_t h = static_cast<std::uint64_t>(key[0]);
        SPHEREFILL_UNROLL_AXES
        for (int a = 1; a < D; ++a) {
            h ^= static_cast<std::uint64_t>(key[a]) + k + (h << 6) + (h >> 2);
        }
        return static_cast<std::size_t>(h);
    }
};

// What the grid keeps of each filed sphere.
template <int D>
struct FiledSphere {
    Point<D> center;
    double radius = 0.0;
};

// 3^D: the cells of a query that reaches one cell out.
template <int D>
inline constexpr std::int64_t neighbourhood_cells = [] {
    std::int64_t cells = 1;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        cells *= 3;
    }
    return cells;
}();

template <int D>
class SpatialHashGrid {
public:
    // Throws std::invalid_argument "cell_size must be positive." / "Box lengths must be positive." /
    // "Box lengths must be finite." / "Box volume must be finite." / "Box volume must be positive.", checked in
    // that order.
    SpatialHashGrid(double cell_size, const Box<D>& box);
    SpatialHashGrid(double cell_size, const Domain& domain)
        requires(D == 3)
        : SpatialHashGrid(cell_size, box_of(domain)) {}

    double cell_size() const { return cell_size_; }
    std::int64_t cells(int axis) const { return cells_[axis]; }
    std::int64_t cells_x() const requires(D == 3) { return cells_[0]; }
    std::int64_t cells_y() const requires(D == 3) { return cells_[1]; }
    std::int64_t cells_z() const requires(D == 3) { return cells_[2]; }
    std::size_t size() const { return entries_.size(); }
    bool uses_dense_cells() const { return dense_; }
    // The memory a query reads from: the records and the cell heads (or hash slots).
    std::size_t bytes_read_by_queries() const {
        return entries_.size() * sizeof(Entry) + heads_.size() * sizeof(std::uint32_t) + slots_.size() * sizeof(Slot);
    }

    // Makes room for `count` records at once (see Simulator::expected_sphere_count); nothing else changes.
    void reserve(std::size_t count) { entries_.reserve(count); }
    // The bytes each filed sphere takes.
    static constexpr std::size_t bytes_per_record() { return sizeof(Entry); }

    // Centres closer than `reach` along each axis are guaranteed to be visited by a query.
    void set_reach(double reach);
    std::int64_t reach_cells() const { return reach_cells_; }
    // Whether a query around any position reads every cell (each axis is at most 2 reach_cells() + 1 cells
    // long, and wraps): then every query reads every filed sphere.
    bool queries_read_every_cell() const {
        for (int a = 0; a < D; ++a) {
            if (!periodic_[a] || 2 * reach_cells_ + 1 < cells_[a]) {
                return false;
            }
        }
        return true;
    }

    CellKey<D> cell_of(const Point<D>& position) const;

    // Files sphere `index` (which must equal size(): spheres are filed in index order). On an exception the
    // grid is unchanged.
    void insert(std::uint64_t index, const Point<D>& position, double radius = 0.0);

    // Indices filed in the cells the query visits: cells in axis order around the query cell (the first axis
    // slowest), ascending indices within a cell.
    std::vector<std::uint64_t> neighbor_indices(const Point<D>& position) const;

    // Calls visit(const FiledSphere<D>&) for the spheres of neighbor_indices (in no particular order) until it
    // returns true; returns whether it did. Allocates nothing.
    template <class Visit>
    bool any_neighbor(const Point<D>& position, Visit&& visit) const;

    // Hints for a caller that knows its coming queries: prefetch_cells asks the caches for the cell heads a
    // query around `position` reads first, and prefetch_records, issued a little later, for the records those
    // heads lead to. A query then waits for main memory once per batch of queries instead of twice per
    // visited cell. Neither changes anything, and neither is needed for any answer.
    void prefetch_cells(const Point<D>& position) const;
    void prefetch_records(const Point<D>& position) const;

private:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    struct AxisSpan {
        std::int64_t first = 0;
        std::int64_t count = 0;
        std::int64_t modulus = 0;  // 0: no wrapping

        std::int64_t at(std::int64_t t) const {
            const std::int64_t c = first + t;
            return (modulus != 0 && c >= modulus) ? c - modulus : c;
        }
    };

    struct Slot {
        CellKey<D> key;
        std::uint32_t head = none;
    };

    AxisSpan span_along(int axis, std::int64_t center) const;
    // Wraps a neighbouring coordinate on a periodic axis; on a closed axis, whether any sphere is filed there.
    bool onto_axis(int axis, std::int64_t& c) const;
    // Number of cells a query visits at most (each axis: 2 × reach_cells + 1, capped by the axis).
    double cells_within_reach() const;
    // Calls visit_cell(head of the cell's chain) for each cell a query around `cell` visits, in axis order (the
    // first axis slowest), until it returns true.
    template <class VisitCell>
    bool for_each_cell(const CellKey<D>& cell, VisitCell&& visit_cell) const;
    std::uint32_t head_of(const CellKey<D>& key) const;
    std::size_t find_slot(const CellKey<D>& key) const;
    std::size_t dense_index(const CellKey<D>& key) const;
    CellKey<D> dense_key(std::size_t index) const;
    bool fits_dense(const CellKey<D>& key) const;
    void prepare_for(const CellKey<D>& key);
    void rebuild_hash(std::size_t capacity);
    void convert_to_dense();
    void sort_entries_by_cell();
    void list_offsets_nearest_first();
    std::uint32_t& head_slot(const CellKey<D>& key);
    // Whether a query around any position visits the listed offsets (nearest_first_) rather than an odometer.
    bool listed_query() const;
    // Whether every listed offset from `key` lands inside the flat array without wrapping: the query's cells
    // are then the query cell's flat index plus nearest_first_steps_.
    bool inner_dense_cell(const CellKey<D>& key) const;
    // Calls use(dense index) for the first cells a listed query in dense mode visits, nearest first.
    template <class UseIndex>
    void for_each_first_dense_cell(const Point<D>& position, UseIndex&& use) const;

    double cell_size_;
    std::array<double, D> lengths_;
    // Wrapping per axis; all_periodic_ and any_periodic_ keep the fully periodic and the closed box on their
    // own fast paths.
    std::array<bool, D> periodic_;
    bool all_periodic_;
    bool any_periodic_;
    std::array<std::int64_t, D> cells_;
    std::int64_t reach_cells_ = 1;
    // The offsets of the (2 reach_cells_ + 1)^D cells a query visits, nearest first; empty when there would be
    // too many to list.
    std::vector<std::array<std::int8_t, D>> nearest_first_;
    // The same offsets as steps in the flat array of cells (dense mode, cells away from the box's faces).
    std::vector<std::ptrdiff_t> nearest_first_steps_;

    // One record per filed sphere: what the overlap test reads, the link to the next older sphere of the same
    // cell, and the sphere's index, side by side so that a candidate costs one memory access. In dense mode the
    // records are kept sorted by cell (re-sorted whenever an eighth of them arrived since the last sort), so
    // that a query reads a few contiguous runs of memory instead of scattered records.
    struct Entry {
        FiledSphere<D> sphere;
        std::uint32_t next = none;
        std::uint32_t index = 0;
    };
    std::vector<Entry, HugePageAllocator<Entry>> entries_;
    std::size_t sorted_entries_ = 0;
    double reach_ = -1.0;

    // Hash mode: open addressing with linear probing, capacity a power of two, at most half full.
    LargeVector<Slot> slots_;
    std::size_t occupied_cells_ = 0;
    // Dense mode: one head per cell of the box (closed boxes also keep the strip at coordinate cells_[a]).
    bool dense_ = false;
    std::array<std::int64_t, D> dense_dims_{};
    double dense_cell_count_ = 0.0;
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> heads_;
    // Range of occupied coordinates, to bound queries in closed boxes.
    std::array<std::int64_t, D> min_key_;
    std::array<std::int64_t, D> max_key_;
};

namespace grid_detail {

// Cell coordinates are kept within ±2^61 so that a coordinate plus or minus a reach never overflows.
constexpr std::int64_t coordinate_limit = std::int64_t{1} << 61;

inline std::int64_t floor_to_cell(double quotient) {
    // Positions inside the box give quotients in [0, limit), where truncation is the floor: this spares the
    // libm call that std::floor compiles to on baseline x86-64.
    if (quotient >= 0.0 && quotient < static_cast<double>(coordinate_limit)) {
        return static_cast<std::int64_t>(quotient);
    }
    const double f = std::floor(quotient);
    if (std::isnan(f)) {
        return 0;
    }
    if (f >= static_cast<double>(coordinate_limit)) {
        return coordinate_limit;
    }
    if (f <= -static_cast<double>(coordinate_limit)) {
        return -coordinate_limit;
    }
    return static_cast<std::int64_t>(f);
}

inline std::int64_t non_negative_mod(std::int64_t c, std::int64_t n) {
    // Wrapped positions land in [0, n], nearly always below n: spare them the division.
    if (c >= 0 && c < n) {
        return c;
    }
    const std::int64_t r = c % n;
    return r < 0 ? r + n : r;
}

template <int D>
inline std::size_t slot_hash(const CellKey<D>& key, std::size_t mask) {
    // CellKeyHash spreads the coordinates; the multiplication moves that spread into the bits we keep.
    const std::uint64_t h = static_cast<std::uint64_t>(CellKeyHash<D>{}(key)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 32) & mask;
}

// A periodic cell coordinate less than one box length outside [0, n).
inline std::int64_t wrap_cell(std::int64_t c, std::int64_t n) {
    return c < 0 ? c + n : (c >= n ? c - n : c);
}

}  // namespace grid_detail

template <int D>
inline CellKey<D> SpatialHashGrid<D>::cell_of(const Point<D>& position) const {
    CellKey<D> key;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        key[a] = grid_detail::floor_to_cell(position[a] / cell_size_);
    }
    if (all_periodic_) {
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            key[a] = grid_detail::non_negative_mod(key[a], cells_[a]);
        }
    } else if (any_periodic_) {
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            key[a] = periodic_[a] ? grid_detail::non_negative_mod(key[a], cells_[a]) : key[a];
        }
    }
    return key;
}

template <int D>
inline typename SpatialHashGrid<D>::AxisSpan SpatialHashGrid<D>::span_along(int axis, std::int64_t center) const {
    const std::int64_t k = reach_cells_;
    if (periodic_[axis]) {
        const std::int64_t n = cells_[axis];
        const std::int64_t first = grid_detail::non_negative_mod(center - k, n);
        // With 2k + 1 >= n every cell of the axis is visited, each once.
        return {first, (2 * k + 1 >= n) ? n : 2 * k + 1, n};
    }
    const std::int64_t low = std::max(center - k, min_key_[axis]);
    const std::int64_t high = std::min(center + k, max_key_[axis]);
    return {low, high >= low ? high - low + 1 : 0, 0};
}

template <int D>
inline bool SpatialHashGrid<D>::fits_dense(const CellKey<D>& key) const {
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        if (key[a] < 0 || key[a] >= dense_dims_[a]) {
            return false;
        }
    }
    return true;
}

template <int D>
inline std::size_t SpatialHashGrid<D>::dense_index(const CellKey<D>& key) const {
    std::int64_t index = key[0];
    SPHEREFILL_UNROLL_AXES
    for (int a = 1; a < D; ++a) {
        index = index * dense_dims_[a] + key[a];
    }
    return static_cast<std::size_t>(index);
}

template <int D>
inline std::size_t SpatialHashGrid<D>::find_slot(const CellKey<D>& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = grid_detail::slot_hash(key, mask);
    while (slots_[i].head != none && !(slots_[i].key == key)) {
        i = (i + 1) & mask;
    }
    return i;
}

template <int D>
inline std::uint32_t SpatialHashGrid<D>::head_of(const CellKey<D>& key) const {
    if (dense_) {
        return (all_periodic_ || fits_dense(key)) ? heads_[dense_index(key)] : none;
    }
    return slots_.empty() ? none : slots_[find_slot(key)].head;
}

template <int D>
inline bool SpatialHashGrid<D>::onto_axis(int axis, std::int64_t& c) const {
    if (periodic_[axis]) {
        c = grid_detail::wrap_cell(c, cells_[axis]);
        return true;
    }
    return c >= min_key_[axis] && c <= max_key_[axis];
}

template <int D>
template <class VisitCell>
inline bool SpatialHashGrid<D>::for_each_cell(const CellKey<D>& c, VisitCell&& visit_cell) const {
    std::array<AxisSpan, D> spans;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        spans[a] = span_along(a, c[a]);
        if (spans[a].count == 0) {
            return false;
        }
    }
    // An odometer over the spans, the last axis fastest.
    std::array<std::int64_t, D> t{};
    CellKey<D> key;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        key[a] = spans[a].at(0);
    }
    while (true) {
        if (visit_cell(head_of(key))) {
            return true;
        }
        int a = D - 1;
        while (a >= 0 && ++t[a] == spans[a].count) {
            t[a] = 0;
            key[a] = spans[a].at(0);
            --a;
        }
        if (a < 0) {
            return false;
        }
        key[a] = spans[a].at(t[a]);
    }
}

template <int D>
inline bool SpatialHashGrid<D>::listed_query() const {
    const std::int64_t span = 2 * reach_cells_ + 1;
    bool listed = !nearest_first_.empty();
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        listed = listed && (!periodic_[a] || cells_[a] >= span);
    }
    return listed;
}

template <int D>
inline bool SpatialHashGrid<D>::inner_dense_cell(const CellKey<D>& key) const {
    bool inner = true;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        inner = inner && key[a] >= reach_cells_ && key[a] < dense_dims_[a] - reach_cells_;
    }
    return inner;
}

template <int D>
template <class UseIndex>
inline void SpatialHashGrid<D>::for_each_first_dense_cell(const Point<D>& position, UseIndex&& use) const {
    // The own cell and the cells across its faces, where most queries end: asking for every cell a query may
    // visit fills the memory system with lines most queries never read, and the prefetches then wait in turn.
    constexpr std::size_t most_prefetched_cells = 2 * D + 1;
    if (!dense_ || entries_.empty() || !listed_query()) {
        return;
    }
    const CellKey<D> own = cell_of(position);
    const std::size_t count = std::min(nearest_first_.size(), most_prefetched_cells);
    if (inner_dense_cell(own)) {
        const std::size_t base = dense_index(own);
        for (std::size_t i = 0; i < count; ++i) {
            use(base + static_cast<std::size_t>(nearest_first_steps_[i]));
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto& offset = nearest_first_[i];
        CellKey<D> key;
        bool inside = true;
        SPHEREFILL_UNROLL_AXES
        for (int a = 0; a < D; ++a) {
            key[a] = own[a] + offset[static_cast<std::size_t>(a)];
            inside = inside && onto_axis(a, key[a]);
        }
        if (inside && (all_periodic_ || fits_dense(key))) {
            use(dense_index(key));
        }
    }
}

template <int D>
inline void SpatialHashGrid<D>::prefetch_cells(const Point<D>& position) const {
    for_each_first_dense_cell(position, [&](std::size_t index) { prefetch(&heads_[index]); });
}

template <int D>
inline void SpatialHashGrid<D>::prefetch_records(const Point<D>& position) const {
    for_each_first_dense_cell(position, [&](std::size_t index) {
        const std::uint32_t head = heads_[index];
        if (head != none) {
            prefetch(&entries_[head]);
        }
    });
}

template <int D>
template <class Visit>
inline bool SpatialHashGrid<D>::any_neighbor(const Point<D>& position, Visit&& visit) const {
    if (entries_.empty()) {
        return false;
    }
    // When the reach spans more cells than there are spheres, reading every sphere is the cheaper superset; so it
    // is when a query reads every cell anyway, in no better order than the records'.
    if ((reach_cells_ > 1 &&
         cells_within_reach() > static_cast<double>(entries_.size()) + static_cast<double>(neighbourhood_cells<D>)) ||
        (!listed_query() && queries_read_every_cell())) {
        for (const Entry& entry : entries_) {
            if (visit(entry.sphere)) {
                return true;
            }
        }
        return false;
    }
    auto visit_chain = [&](std::uint32_t head) {
        for (std::uint32_t e = head; e != none;) {
            const Entry& entry = entries_[e];
            if (visit(entry.sphere)) {
                return true;
            }
            e = entry.next;
        }
        return false;
    };
    const CellKey<D> own = cell_of(position);
    if (dense_ && listed_query() && inner_dense_cell(own)) {
        // Most query cells lie away from the box's faces, where no offset wraps or leaves the array.
        const std::size_t base = dense_index(own);
        for (const std::ptrdiff_t step : nearest_first_steps_) {
            if (visit_chain(heads_[base + static_cast<std::size_t>(step)])) {
                return true;
            }
        }
        return false;
    }
    if (listed_query()) {
        // Cells nearer the candidate are likelier to hold an overlapping sphere, and most attempts near
        // saturation end at the first overlap: own cell, then faces, edges and corners, and so on outwards.
        for (const auto& offset : nearest_first_) {
            CellKey<D> key;
            SPHEREFILL_UNROLL_AXES
            for (int a = 0; a < D; ++a) {
                key[a] = own[a] + offset[static_cast<std::size_t>(a)];
            }
            if (all_periodic_) {
                SPHEREFILL_UNROLL_AXES
                for (int a = 0; a < D; ++a) {
                    key[a] = grid_detail::wrap_cell(key[a], cells_[a]);
                }
            } else {
                bool inside = true;
                SPHEREFILL_UNROLL_AXES
                for (int a = 0; a < D && inside; ++a) {
                    inside = any_periodic_ ? onto_axis(a, key[a]) : (key[a] >= min_key_[a] && key[a] <= max_key_[a]);
                }
                if (!inside) {
                    continue;
                }
            }
            if (visit_chain(head_of(key))) {
                return true;
            }
        }
        return false;
    }
    return for_each_cell(own, visit_chain);
}

}  // namespace spherefill
