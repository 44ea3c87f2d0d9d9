#include "spatial_hash_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace spherefill {

namespace {

// Cell coordinates are kept within ±2^61 so that a coordinate plus or minus a reach never overflows.
constexpr std::int64_t coordinate_limit = std::int64_t{1} << 61;
// A flat cell array is used once it costs at most this many cells per filed sphere.
constexpr double dense_cells_per_sphere = 8.0;
constexpr double dense_cell_limit = 2147483648.0;

std::int64_t floor_to_cell(double quotient) {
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

// floor(L / cell_size) cells along an axis; a count that is not positive or too large for 64 bits gives 1.
std::int64_t cell_count(double length, double cell_size) {
    const double n = std::floor(length / cell_size);
    if (!(n >= 1.0) || n >= 9.2e18) {
        return 1;
    }
    return static_cast<std::int64_t>(n);
}

std::int64_t non_negative_mod(std::int64_t c, std::int64_t n) {
    const std::int64_t r = c % n;
    return r < 0 ? r + n : r;
}

std::size_t slot_hash(const CellKey& key, std::size_t mask) {
    // CellKeyHash spreads the coordinates; the multiplication moves that spread into the bits we keep.
    const std::uint64_t h = static_cast<std::uint64_t>(CellKeyHash{}(key)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 32) & mask;
}

template <class T>
void reserve_one_more(std::vector<T>& values) {
    if (values.size() == values.capacity()) {
        values.reserve(values.empty() ? 16 : 2 * values.size());
    }
}

}  // namespace

SpatialHashGrid::SpatialHashGrid(double cell_size, const Domain& domain)
    : cell_size_(cell_size),
      lengths_{domain.length_x, domain.length_y, domain.length_z},
      periodic_(domain.periodic),
      cells_{1, 1, 1},
      min_key_{coordinate_limit, coordinate_limit, coordinate_limit},
      max_key_{-coordinate_limit, -coordinate_limit, -coordinate_limit} {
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
    if (std::isinf(box_volume(domain))) {
        throw std::invalid_argument("Box volume must be finite.");
    }
    dense_cell_count_ = 1.0;
    for (int a = 0; a < 3; ++a) {
        cells_[a] = cell_count(lengths_[a], cell_size_);
        // A closed box keeps the strip [n × cell_size, L] under its own coordinate n.
        dense_dims_[a] = periodic_ ? cells_[a] : cells_[a] + 1;
        dense_cell_count_ *= static_cast<double>(dense_dims_[a]);
    }
}

void SpatialHashGrid::set_reach(double reach) {
    const double cells = std::ceil(reach / cell_size_);
    if (!(cells >= 1.0)) {
        reach_cells_ = 1;
    } else if (cells >= static_cast<double>(coordinate_limit)) {
        reach_cells_ = coordinate_limit;
    } else {
        reach_cells_ = static_cast<std::int64_t>(cells);
    }
}

CellKey SpatialHashGrid::cell_of(const Vec3& position) const {
    CellKey key{floor_to_cell(position.x / cell_size_), floor_to_cell(position.y / cell_size_),
                floor_to_cell(position.z / cell_size_)};
    if (periodic_) {
        key.ix = non_negative_mod(key.ix, cells_[0]);
        key.iy = non_negative_mod(key.iy, cells_[1]);
        key.iz = non_negative_mod(key.iz, cells_[2]);
    }
    return key;
}

SpatialHashGrid::AxisSpan SpatialHashGrid::span_along(int axis, std::int64_t center) const {
    const std::int64_t k = reach_cells_;
    if (periodic_) {
        const std::int64_t n = cells_[axis];
        const std::int64_t first = non_negative_mod(center - k, n);
        // With 2k + 1 >= n every cell of the axis is visited, each once.
        return {first, (2 * k + 1 >= n) ? n : 2 * k + 1, n};
    }
    const std::int64_t low = std::max(center - k, min_key_[axis]);
    const std::int64_t high = std::min(center + k, max_key_[axis]);
    return {low, high >= low ? high - low + 1 : 0, 0};
}

bool SpatialHashGrid::fits_dense(const CellKey& key) const {
    return key.ix >= 0 && key.ix < dense_dims_[0] && key.iy >= 0 && key.iy < dense_dims_[1] && key.iz >= 0 &&
           key.iz < dense_dims_[2];
}

std::size_t SpatialHashGrid::dense_index(const CellKey& key) const {
    return static_cast<std::size_t>((key.ix * dense_dims_[1] + key.iy) * dense_dims_[2] + key.iz);
}

std::size_t SpatialHashGrid::find_slot(const CellKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_hash(key, mask);
    while (slots_[i].head != none && !(slots_[i].key == key)) {
        i = (i + 1) & mask;
    }
    return i;
}

std::uint32_t SpatialHashGrid::head_of(const CellKey& key) const {
    if (dense_) {
        return (periodic_ || fits_dense(key)) ? heads_[dense_index(key)] : none;
    }
    return slots_.empty() ? none : slots_[find_slot(key)].head;
}

std::uint32_t& SpatialHashGrid::head_slot(const CellKey& key) {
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

void SpatialHashGrid::rebuild_hash(std::size_t capacity) {
    std::vector<Slot> fresh(capacity);
    const std::size_t mask = capacity - 1;
    auto place = [&](const CellKey& key, std::uint32_t head) {
        std::size_t i = slot_hash(key, mask);
        while (fresh[i].head != none) {
            i = (i + 1) & mask;
        }
        fresh[i] = {key, head};
    };
    if (dense_) {
        for (std::size_t index = 0; index < heads_.size(); ++index) {
            if (heads_[index] != none) {
                const auto yz = static_cast<std::size_t>(dense_dims_[1] * dense_dims_[2]);
                const auto z = static_cast<std::size_t>(dense_dims_[2]);
                place({static_cast<std::int64_t>(index / yz), static_cast<std::int64_t>(index % yz / z),
                       static_cast<std::int64_t>(index % z)},
                      heads_[index]);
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
    heads_ = {};
    dense_ = false;
}

void SpatialHashGrid::convert_to_dense() {
    std::vector<std::uint32_t> heads(static_cast<std::size_t>(dense_cell_count_), none);
    for (const Slot& slot : slots_) {
        if (slot.head != none) {
            heads[dense_index(slot.key)] = slot.head;
        }
    }
    heads_.swap(heads);
    slots_ = {};
    dense_ = true;
}

// Everything that can fail happens here, before the grid changes.
void SpatialHashGrid::prepare_for(const CellKey& key) {
    if (spheres_.size() >= none - 1) {
        throw std::length_error("Too many spheres for the spatial grid.");
    }
    reserve_one_more(spheres_);
    reserve_one_more(next_);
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
    const bool in_range = fits_dense(key) && min_key_[0] >= 0 && min_key_[1] >= 0 && min_key_[2] >= 0 &&
                          (spheres_.empty() || fits_dense({max_key_[0], max_key_[1], max_key_[2]}));
    if (in_range && dense_cell_count_ < dense_cell_limit &&
        dense_cell_count_ <= dense_cells_per_sphere * static_cast<double>(spheres_.size() + 1)) {
        convert_to_dense();
        return;
    }
    if (2 * (occupied_cells_ + 1) > slots_.size()) {
        rebuild_hash(slots_.empty() ? 16 : 2 * slots_.size());
    }
}

void SpatialHashGrid::insert(std::uint64_t index, const Vec3& position, double radius) {
    if (index != spheres_.size()) {
        throw std::invalid_argument("Spheres must be filed in index order.");
    }
    const CellKey key = cell_of(position);
    prepare_for(key);
    std::uint32_t& head = head_slot(key);
    next_.push_back(head);
    spheres_.push_back({position, radius});
    head = static_cast<std::uint32_t>(index);
    const std::int64_t coordinates[3] = {key.ix, key.iy, key.iz};
    for (int a = 0; a < 3; ++a) {
        min_key_[a] = std::min(min_key_[a], coordinates[a]);
        max_key_[a] = std::max(max_key_[a], coordinates[a]);
    }
}

double SpatialHashGrid::cells_within_reach() const {
    double cells = 1.0;
    for (int a = 0; a < 3; ++a) {
        const double span = 2.0 * static_cast<double>(reach_cells_) + 1.0;
        const double extent = periodic_ ? static_cast<double>(cells_[a])
                                        : static_cast<double>(max_key_[a]) - static_cast<double>(min_key_[a]) + 1.0;
        cells *= std::min(span, extent);
    }
    return cells;
}

std::vector<std::uint64_t> SpatialHashGrid::neighbor_indices(const Vec3& position) const {
    std::vector<std::uint64_t> result;
    result.reserve(128);
    if (spheres_.empty()) {
        return result;
    }
    for_each_cell(position, [&](std::uint32_t head) {
        const auto cell_start = result.size();
        for (std::uint32_t e = head; e != none; e = next_[e]) {
            result.push_back(e);
        }
        // Cells chain their newest sphere first.
        std::reverse(result.begin() + static_cast<std::ptrdiff_t>(cell_start), result.end());
        return false;
    });
    return result;
}

}  // namespace spherefill
