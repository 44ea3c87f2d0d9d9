#include "core/simulation/spatial_hash_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/geometry/dimensions.hpp"

namespace spherefill {

namespace {

// A flat cell array is used once it costs at most this many cells per filed sphere.
constexpr double dense_cells_per_sphere = 8.0;
constexpr double dense_cell_limit = 2147483648.0;
// Reaches of up to this many cells are visited nearest first, from a list of at most this many offsets (7^3 in
// three dimensions, 3^8 in eight).
constexpr std::int64_t listed_reach_cells = 3;
constexpr double most_listed_offsets = 6561.0;
// Fewer records than this fit in cache anyway: sorting them would not pay.
constexpr std::size_t min_sorted_entries = 4096;

// floor(L / cell_size) cells along an axis; a count that is not positive or too large for 64 bits gives 1.
std::int64_t cell_count(double length, double cell_size) {
    const double n = std::floor(length / cell_size);
    if (!(n >= 1.0) || n >= 9.2e18) {
        return 1;
    }
    return static_cast<std::int64_t>(n);
}

}  // namespace

template <int D>
SpatialHashGrid<D>::SpatialHashGrid(double cell_size, const Box<D>& box)
    : cell_size_(cell_size),
      lengths_(box.lengths),
      periodic_(box.periodic),
      all_periodic_(fully_periodic(box)),
      any_periodic_(partly_periodic(box)) {
    cells_.fill(1);
    min_key_.fill(grid_detail::coordinate_limit);
    max_key_.fill(-grid_detail::coordinate_limit);
    if (cell_size <= 0.0) {
        throw std::invalid_argument("cell_size must be positive.");
    }
    for (const double length : lengths_) {
        if (!(length > 0.0)) {
            throw std::invalid_argument("Box lengths must be positive.");
        }
    }
    for (const double length : lengths_) {
        if (std::isinf(length)) {
            throw std::invalid_argument("Box lengths must be finite.");
        }
    }
    if (std::isinf(box_volume(box))) {
        throw std::invalid_argument("Box volume must be finite.");
    }
    // Positive lengths whose product underflows would turn every packing fraction into inf or NaN.
    if (!(box_volume(box) > 0.0)) {
        throw std::invalid_argument("Box volume must be positive.");
    }
    dense_cell_count_ = 1.0;
    for (int a = 0; a < D; ++a) {
        cells_[a] = cell_count(lengths_[a], cell_size_);
        // A closed axis keeps the strip [n × cell_size, L] under its own coordinate n.
        dense_dims_[a] = periodic_[a] ? cells_[a] : cells_[a] + 1;
        dense_cell_count_ *= static_cast<double>(dense_dims_[a]);
    }
    list_offsets_nearest_first();
}

template <int D>
void SpatialHashGrid<D>::set_reach(double reach) {
    if (reach == reach_) {
        return;
    }
    reach_ = reach;
    const double cells = std::ceil(reach / cell_size_);
    if (!(cells >= 1.0)) {
        reach_cells_ = 1;
    } else if (cells >= static_cast<double>(grid_detail::coordinate_limit)) {
        reach_cells_ = grid_detail::coordinate_limit;
    } else {
        reach_cells_ = static_cast<std::int64_t>(cells);
    }
    list_offsets_nearest_first();
}

// Ordered by the smallest distance between the two cells (whole cells between them, squared), then by the
// distance of their centres: for a reach of one cell in three dimensions, the own cell, then 6 faces, 12 edges
// and 8 corners.
template <int D>
void SpatialHashGrid<D>::list_offsets_nearest_first() {
    nearest_first_.clear();
    nearest_first_steps_.clear();
    const std::int64_t k = reach_cells_;
    if (k > listed_reach_cells || std::pow(static_cast<double>(2 * k + 1), D) > most_listed_offsets) {
        return;
    }
    std::array<std::int8_t, D> offset;
    offset.fill(static_cast<std::int8_t>(-k));
    while (true) {
        nearest_first_.push_back(offset);
        int a = D - 1;
        while (a >= 0 && offset[static_cast<std::size_t>(a)] == k) {
            offset[static_cast<std::size_t>(a)] = static_cast<std::int8_t>(-k);
            --a;
        }
        if (a < 0) {
            break;
        }
        ++offset[static_cast<std::size_t>(a)];
    }
    const auto between = [](int d) {
        const int whole = d < 0 ? -d - 1 : (d > 0 ? d - 1 : 0);
        return whole * whole;
    };
    const auto key = [&](const std::array<std::int8_t, D>& d) {
        int gaps = 0;
        int centres = 0;
        for (const std::int8_t c : d) {
            gaps += between(c);
            centres += c * c;
        }
        return std::pair{gaps, centres};
    };
    std::stable_sort(nearest_first_.begin(), nearest_first_.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // Row-major steps: the last axis moves by one cell, each earlier axis by the cells of the axes after it.
    // A grid too large for the flat array never takes them.
    if (!(dense_cell_count_ < dense_cell_limit)) {
        return;
    }
    for (const auto& offset : nearest_first_) {
        std::ptrdiff_t step = 0;
        for (int a = 0; a < D; ++a) {
            step = step * static_cast<std::ptrdiff_t>(dense_dims_[a]) + offset[static_cast<std::size_t>(a)];
        }
        nearest_first_steps_.push_back(step);
    }
}

template <int D>
std::uint32_t& SpatialHashGrid<D>::head_slot(const CellKey<D>& key) {
    if (dense_) {
        return heads_[dense_index(key)];
    }
    Slot& slot = slots_[find_slot(key)];
    if (slot.head == none) {
        slot.key = key;
        ++occupied_cells_;
    }
    return slot.head;
}

// The cell of a flat array index: the inverse of dense_index.
template <int D>
CellKey<D> SpatialHashGrid<D>::dense_key(std::size_t index) const {
    CellKey<D> key;
    for (int a = D - 1; a >= 0; --a) {
        const auto n = static_cast<std::size_t>(dense_dims_[a]);
        key[a] = static_cast<std::int64_t>(index % n);
        index /= n;
    }
    return key;
}

template <int D>
void SpatialHashGrid<D>::rebuild_hash(std::size_t capacity) {
    LargeVector<Slot> fresh(capacity);
    const std::size_t mask = capacity - 1;
    auto place = [&](const CellKey<D>& key, std::uint32_t head) {
        std::size_t i = grid_detail::slot_hash(key, mask);
        while (fresh[i].head != none) {
            i = (i + 1) & mask;
        }
        fresh[i] = {key, head};
    };
    if (dense_) {
        for (std::size_t index = 0; index < heads_.size(); ++index) {
            if (heads_[index] != none) {
                place(dense_key(index), heads_[index]);
            }
        }
    } else {
        for (const Slot& slot : slots_) {
            if (slot.head != none) {
                place(slot.key, slot.head);
            }
        }
    }
    slots_.swap(fresh);
    release(heads_);
    dense_ = false;
}

template <int D>
void SpatialHashGrid<D>::convert_to_dense() {
    LargeVector<std::uint32_t> heads(static_cast<std::size_t>(dense_cell_count_), none);
    for (const Slot& slot : slots_) {
        if (slot.head != none) {
            heads[dense_index(slot.key)] = slot.head;
        }
    }
    heads_.swap(heads);
    release(slots_);
    dense_ = true;
}

template <int D>
void SpatialHashGrid<D>::sort_entries_by_cell() {
    // The records before sorted_entries_ are in order already. Usually the arrivals are an eighth of them:
    // sort the arrivals and merge them in from the back, which needs room for the arrivals only. That room
    // is taken first, so nothing has changed if it cannot be had. When most records are new (the first
    // sort), sort them all in place instead, so the extra room never grows beyond an eighth of the grid.
    const bool merge = entries_.size() - sorted_entries_ <= sorted_entries_ / 4;
    const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(merge ? sorted_entries_ : 0);
    LargeVector<Entry> arrivals(merge ? static_cast<std::size_t>(entries_.end() - middle) : 0);
    // Order: by cell, then by index (filing order) within a cell. Each record's link holds its cell meanwhile.
    for (Entry& entry : entries_) {
        entry.next = static_cast<std::uint32_t>(dense_index(cell_of(entry.sphere.center)));
    }
    const auto in_order = [](const Entry& a, const Entry& b) {
        return a.next != b.next ? a.next < b.next : a.index < b.index;
    };
    std::sort(middle, entries_.end(), in_order);
    if (merge) {
        std::copy(middle, entries_.end(), arrivals.begin());
        auto out = entries_.end();
        auto settled = middle;
        auto arrived = arrivals.end();
        while (arrived != arrivals.begin()) {
            if (settled != entries_.begin() && in_order(*(arrived - 1), *(settled - 1))) {
                *--out = *--settled;
            } else {
                *--out = *--arrived;
            }
        }
    }
    std::fill(heads_.begin(), heads_.end(), none);
    for (std::size_t p = 0; p < entries_.size(); ++p) {
        auto& head = heads_[entries_[p].next];
        entries_[p].next = head;
        head = static_cast<std::uint32_t>(p);
    }
    sorted_entries_ = entries_.size();
}

// Everything that can fail happens here, before the grid changes.
template <int D>
void SpatialHashGrid<D>::prepare_for(const CellKey<D>& key) {
    if (entries_.size() >= none - 1) {
        throw std::length_error("Too many spheres for the spatial grid.");
    }
    if (dense_ && entries_.size() >= min_sorted_entries && 8 * entries_.size() >= 9 * sorted_entries_) {
        sort_entries_by_cell();
    }
    reserve_one_more(entries_);
    if (dense_) {
        if (!fits_dense(key)) {
            std::size_t capacity = 16;
            while (capacity < 2 * (occupied_cells_ + 1)) {
                capacity *= 2;
            }
            rebuild_hash(capacity);
        }
        return;
    }
    bool in_range = fits_dense(key);
    for (int a = 0; a < D && in_range; ++a) {
        in_range = min_key_[a] >= 0 && (entries_.empty() || max_key_[a] < dense_dims_[a]);
    }
    if (in_range && dense_cell_count_ < dense_cell_limit &&
        dense_cell_count_ <= dense_cells_per_sphere * static_cast<double>(entries_.size() + 1)) {
        convert_to_dense();
        return;
    }
    if (2 * (occupied_cells_ + 1) > slots_.size()) {
        rebuild_hash(slots_.empty() ? 16 : 2 * slots_.size());
    }
}

template <int D>
void SpatialHashGrid<D>::insert(std::uint64_t index, const Point<D>& position, double radius) {
    if (index != entries_.size()) {
        throw std::invalid_argument("Spheres must be filed in index order.");
    }
    const CellKey<D> key = cell_of(position);
    prepare_for(key);
    std::uint32_t& head = head_slot(key);
    entries_.push_back({{position, radius}, head, static_cast<std::uint32_t>(index)});
    head = static_cast<std::uint32_t>(entries_.size() - 1);
    for (int a = 0; a < D; ++a) {
        min_key_[a] = std::min(min_key_[a], key[a]);
        max_key_[a] = std::max(max_key_[a], key[a]);
    }
}

template <int D>
double SpatialHashGrid<D>::cells_within_reach() const {
    double cells = 1.0;
    for (int a = 0; a < D; ++a) {
        const double span = 2.0 * static_cast<double>(reach_cells_) + 1.0;
        const double extent = periodic_[a] ? static_cast<double>(cells_[a])
                                           : static_cast<double>(max_key_[a]) - static_cast<double>(min_key_[a]) + 1.0;
        cells *= std::min(span, extent);
    }
    return cells;
}

template <int D>
std::vector<std::uint64_t> SpatialHashGrid<D>::neighbor_indices(const Point<D>& position) const {
    std::vector<std::uint64_t> result;
    result.reserve(128);
    if (entries_.empty()) {
        return result;
    }
    for_each_cell(cell_of(position), [&](std::uint32_t head) {
        const auto cell_start = result.size();
        for (std::uint32_t e = head; e != none; e = entries_[e].next) {
            result.push_back(entries_[e].index);
        }
        // Cells chain their newest sphere first.
        std::reverse(result.begin() + static_cast<std::ptrdiff_t>(cell_start), result.end());
        return false;
    });
    return result;
}

SPHEREFILL_INSTANTIATE(template class SpatialHashGrid)

}  // namespace spherefill
