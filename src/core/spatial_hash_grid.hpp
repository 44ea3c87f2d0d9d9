#pragma once
// Cell index of the accepted spheres. Space is cut into cubic cells of edge cell_size; each sphere is filed
// under the cell of its centre, together with a copy of its centre and radius so the overlap test reads one
// compact record per candidate. Cells live in an open-addressing hash map keyed by CellKey, so memory follows
// the number of spheres, not the box volume; once the spheres are dense enough that a flat array of all cells
// is no larger than a few bytes per sphere, the grid switches to that array (same answers, fewer probes).
//
// A neighbour query covers every filed centre closer than the grid's reach (set_reach) along each axis: it
// visits ceil(reach / cell_size) cells out from the query cell (at least one), and in a periodic box each
// distinct cell once.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry.hpp"
#include "storage.hpp"

namespace spherefill {

struct CellKey {
    std::int64_t ix = 0;
    std::int64_t iy = 0;
    std::int64_t iz = 0;

    friend bool operator==(const CellKey&, const CellKey&) = default;
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& key) const noexcept {
        constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
        std::uint64_t h = static_cast<std::uint64_t>(key.ix);
        h ^= static_cast<std::uint64_t>(key.iy) + k + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(key.iz) + k + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

// What the grid keeps of each filed sphere.
struct FiledSphere {
    Vec3 center;
    double radius = 0.0;
};

class SpatialHashGrid {
public:
    // Throws std::invalid_argument "cell_size must be positive." / "Box lengths must be positive." /
    // "Box lengths must be finite." / "Box volume must be finite." / "Box volume must be positive.", checked in
    // that order.
    SpatialHashGrid(double cell_size, const Domain& domain);

    double cell_size() const { return cell_size_; }
    std::int64_t cells_x() const { return cells_[0]; }
    std::int64_t cells_y() const { return cells_[1]; }
    std::int64_t cells_z() const { return cells_[2]; }
    std::size_t size() const { return entries_.size(); }
    bool uses_dense_cells() const { return dense_; }

    // Centres closer than `reach` along each axis are guaranteed to be visited by a query.
    void set_reach(double reach);
    std::int64_t reach_cells() const { return reach_cells_; }

    CellKey cell_of(const Vec3& position) const;

    // Files sphere `index` (which must equal size(): spheres are filed in index order). On an exception the
    // grid is unchanged.
    void insert(std::uint64_t index, const Vec3& position, double radius = 0.0);

    // Indices filed in the cells the query visits: cells in x-, then y-, then z-order around the query cell,
    // ascending indices within a cell.
    std::vector<std::uint64_t> neighbor_indices(const Vec3& position) const;

    // Calls visit(const FiledSphere&) for the spheres of neighbor_indices (in no particular order) until it
    // returns true; returns whether it did. Allocates nothing.
    template <class Visit>
    bool any_neighbor(const Vec3& position, Visit&& visit) const;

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
        CellKey key;
        std::uint32_t head = none;
    };

    AxisSpan span_along(int axis, std::int64_t center) const;
    // Wraps a neighbouring coordinate on a periodic axis; on a closed axis, whether any sphere is filed there.
    bool onto_axis(int axis, std::int64_t& c) const;
    // Number of cells a query visits at most (each axis: 2 × reach_cells + 1, capped by the axis).
    double cells_within_reach() const;
    // Calls visit_cell(head of the cell's chain) for each cell a query around `cell` visits, in x-, y-,
    // z-order, until it returns true.
    template <class VisitCell>
    bool for_each_cell(const CellKey& cell, VisitCell&& visit_cell) const;
    std::uint32_t head_of(const CellKey& key) const;
    std::size_t find_slot(const CellKey& key) const;
    std::size_t dense_index(const CellKey& key) const;
    bool fits_dense(const CellKey& key) const;
    void prepare_for(const CellKey& key);
    void rebuild_hash(std::size_t capacity);
    void convert_to_dense();
    void sort_entries_by_cell();
    void list_offsets_nearest_first();
    std::uint32_t& head_slot(const CellKey& key);

    double cell_size_;
    double lengths_[3];
    // Wrapping per axis; all_periodic_ and any_periodic_ keep the fully periodic and the closed box on their
    // own fast paths.
    bool periodic_[3];
    bool all_periodic_;
    bool any_periodic_;
    std::int64_t cells_[3];
    std::int64_t reach_cells_ = 1;
    // The offsets of the (2 reach_cells_ + 1)^3 cells a query visits, nearest first; empty when there would be
    // too many to list.
    std::vector<std::array<std::int8_t, 3>> nearest_first_;

    // One record per filed sphere: what the overlap test reads, the link to the next older sphere of the same
    // cell, and the sphere's index, side by side so that a candidate costs one memory access. In dense mode the
    // records are kept sorted by cell (re-sorted whenever an eighth of them arrived since the last sort), so
    // that a query reads a few contiguous runs of memory instead of scattered records.
    struct Entry {
        FiledSphere sphere;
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
    std::int64_t dense_dims_[3] = {0, 0, 0};
    double dense_cell_count_ = 0.0;
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> heads_;
    // Range of occupied coordinates, to bound queries in closed boxes.
    std::int64_t min_key_[3];
    std::int64_t max_key_[3];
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

inline std::size_t slot_hash(const CellKey& key, std::size_t mask) {
    // CellKeyHash spreads the coordinates; the multiplication moves that spread into the bits we keep.
    const std::uint64_t h = static_cast<std::uint64_t>(CellKeyHash{}(key)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 32) & mask;
}

}  // namespace grid_detail

inline CellKey SpatialHashGrid::cell_of(const Vec3& position) const {
    CellKey key{grid_detail::floor_to_cell(position.x / cell_size_), grid_detail::floor_to_cell(position.y / cell_size_),
                grid_detail::floor_to_cell(position.z / cell_size_)};
    if (all_periodic_) {
        key.ix = grid_detail::non_negative_mod(key.ix, cells_[0]);
        key.iy = grid_detail::non_negative_mod(key.iy, cells_[1]);
        key.iz = grid_detail::non_negative_mod(key.iz, cells_[2]);
    } else if (any_periodic_) {
        key.ix = periodic_[0] ? grid_detail::non_negative_mod(key.ix, cells_[0]) : key.ix;
        key.iy = periodic_[1] ? grid_detail::non_negative_mod(key.iy, cells_[1]) : key.iy;
        key.iz = periodic_[2] ? grid_detail::non_negative_mod(key.iz, cells_[2]) : key.iz;
    }
    return key;
}

inline SpatialHashGrid::AxisSpan SpatialHashGrid::span_along(int axis, std::int64_t center) const {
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

inline bool SpatialHashGrid::fits_dense(const CellKey& key) const {
    return key.ix >= 0 && key.ix < dense_dims_[0] && key.iy >= 0 && key.iy < dense_dims_[1] && key.iz >= 0 &&
           key.iz < dense_dims_[2];
}

inline std::size_t SpatialHashGrid::dense_index(const CellKey& key) const {
    return static_cast<std::size_t>((key.ix * dense_dims_[1] + key.iy) * dense_dims_[2] + key.iz);
}

inline std::size_t SpatialHashGrid::find_slot(const CellKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = grid_detail::slot_hash(key, mask);
    while (slots_[i].head != none && !(slots_[i].key == key)) {
        i = (i + 1) & mask;
    }
    return i;
}

inline std::uint32_t SpatialHashGrid::head_of(const CellKey& key) const {
    if (dense_) {
        return (all_periodic_ || fits_dense(key)) ? heads_[dense_index(key)] : none;
    }
    return slots_.empty() ? none : slots_[find_slot(key)].head;
}

// A periodic cell coordinate less than one box length outside [0, n).
inline std::int64_t wrap_cell(std::int64_t c, std::int64_t n) {
    return c < 0 ? c + n : (c >= n ? c - n : c);
}

inline bool SpatialHashGrid::onto_axis(int axis, std::int64_t& c) const {
    if (periodic_[axis]) {
        c = wrap_cell(c, cells_[axis]);
        return true;
    }
    return c >= min_key_[axis] && c <= max_key_[axis];
}

template <class VisitCell>
bool SpatialHashGrid::for_each_cell(const CellKey& c, VisitCell&& visit_cell) const {
    const AxisSpan sx = span_along(0, c.ix);
    const AxisSpan sy = span_along(1, c.iy);
    const AxisSpan sz = span_along(2, c.iz);
    for (std::int64_t tx = 0; tx < sx.count; ++tx) {
        const std::int64_t ix = sx.at(tx);
        for (std::int64_t ty = 0; ty < sy.count; ++ty) {
            const std::int64_t iy = sy.at(ty);
            for (std::int64_t tz = 0; tz < sz.count; ++tz) {
                if (visit_cell(head_of({ix, iy, sz.at(tz)}))) {
                    return true;
                }
            }
        }
    }
    return false;
}

template <class Visit>
bool SpatialHashGrid::any_neighbor(const Vec3& position, Visit&& visit) const {
    if (entries_.empty()) {
        return false;
    }
    // When the reach spans more cells than there are spheres, reading every sphere is the cheaper superset.
    if (reach_cells_ > 1 && cells_within_reach() > static_cast<double>(entries_.size()) + 27.0) {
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
    const CellKey own = cell_of(position);
    const std::int64_t span = 2 * reach_cells_ + 1;
    if (!nearest_first_.empty() && (!periodic_[0] || cells_[0] >= span) && (!periodic_[1] || cells_[1] >= span) &&
        (!periodic_[2] || cells_[2] >= span)) {
        // Cells nearer the candidate are likelier to hold an overlapping sphere, and most attempts near
        // saturation end at the first overlap: own cell, then faces, edges and corners, and so on outwards.
        for (const auto& offset : nearest_first_) {
            CellKey key{own.ix + offset[0], own.iy + offset[1], own.iz + offset[2]};
            if (all_periodic_) {
                key = {wrap_cell(key.ix, cells_[0]), wrap_cell(key.iy, cells_[1]), wrap_cell(key.iz, cells_[2])};
            } else if (any_periodic_) {
                if (!onto_axis(0, key.ix) || !onto_axis(1, key.iy) || !onto_axis(2, key.iz)) {
                    continue;
                }
            } else if (key.ix < min_key_[0] || key.ix > max_key_[0] || key.iy < min_key_[1] ||
                       key.iy > max_key_[1] || key.iz < min_key_[2] || key.iz > max_key_[2]) {
                continue;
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
