#include "available_space.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "simulator.hpp"
#include "sphere_configuration.hpp"

namespace spherefill {

namespace {

// Base voxels are about this fraction of the smallest exclusion distance (2 r_min + separation) wide: small
// enough that many are dropped at once, large enough that their number stays a few per sphere.
constexpr double base_edge_fraction = 0.5;
// Plain attempts per base voxel before the voxels are built: early on nearly every place is free, and a plain
// attempt is cheaper than building voxels that would all survive.
constexpr double plain_attempts_per_voxel = 2.0;
// Darts per voxel at each level before all are refined (Ebeida et al. throw a fixed multiple of the active count).
constexpr double darts_per_voxel = 0.6;
// Voxels are not refined beyond this many bits along an axis: 2^-60 of the axis is below a double's resolution.
constexpr int deepest_bits = 60;
// Base voxels number about ten per sphere at saturation; beyond 2^40 of them the spheres alone would not fit
// in memory.
constexpr int most_base_bits = 40;
// Rounding allowances of the usefulness test, far above the few ulps that the simulator's arithmetic can differ
// from the exact values. They only keep a voxel one level longer.
constexpr double relative_slack = 1e-12;
constexpr double length_slack = 1e-13;

double power_of_two(int bits) {
    return std::ldexp(1.0, bits);
}

// 2^-bits for 0 <= bits <= 64: multiplying by it is exact, and cheaper than ldexp in the hot loops.
const std::array<double, 65> inverse_powers_of_two = [] {
    std::array<double, 65> table{};
    for (int b = 0; b <= 64; ++b) {
        table[static_cast<std::size_t>(b)] = std::ldexp(1.0, -b);
    }
    return table;
}();

// A uniform integer in [0, n), n > 0, without bias (Lemire's multiply-and-reject).
std::uint64_t draw_below(RandomEngine& engine, std::uint64_t n) {
    unsigned __int128 product = static_cast<unsigned __int128>(engine.next_u64()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(engine.next_u64()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// An engine word whose top `bits` bits are `coordinate` and whose other bits are uniform.
std::uint64_t word_in(RandomEngine& engine, std::uint64_t coordinate, int bits) {
    const std::uint64_t w = engine.next_u64();
    if (bits == 0) {
        return w;
    }
    return (coordinate << (64 - bits)) | (w >> bits);
}

}  // namespace

AvailableSpace::AvailableSpace(const Simulator& simulator)
    : domain_(simulator.domain()),
      periodic_{periodic_along(domain_, 0), periodic_along(domain_, 1), periodic_along(domain_, 2)},
      lengths_{domain_.length_x, domain_.length_y, domain_.length_z} {
    const Options& options = simulator.options_;
    padding_ = options.containment_padding > 0.0 ? options.containment_padding : 0.0;
    separation_ = options.minimum_center_separation_addition > 0.0 ? options.minimum_center_separation_addition : 0.0;
    const double smallest = simulator.radius_sampler()->min_radius();
    min_radius_ = smallest > 0.0 && std::isfinite(smallest) ? smallest : 0.0;
    max_radius_ = simulator.radius_sampler()->max_radius();
    if (!(max_radius_ >= min_radius_) || !std::isfinite(max_radius_)) {
        throw std::invalid_argument("radius_sampler's max_radius() must be finite and at least its min_radius().");
    }
    for (int a = 0; a < 3; ++a) {
        if (!(lengths_[a] > 0.0) || !std::isfinite(lengths_[a])) {
            throw std::invalid_argument("Box lengths must be positive.");
        }
    }
    radius_classes_ = max_radius_ > min_radius_;
    double reach = 2.0 * min_radius_ + separation_;
    if (!(reach > 0.0)) {
        reach = 2.0 * max_radius_ > 0.0 ? 2.0 * max_radius_ : std::max({lengths_[0], lengths_[1], lengths_[2]});
    }
    const double edge = base_edge_fraction * reach;
    for (int a = 0; a < 3; ++a) {
        const double extent = periodic_[a] ? lengths_[a] : lengths_[a] - 2.0 * margin(min_radius_);
        while (bits_[a] < 30 && extent / power_of_two(bits_[a]) > edge) {
            ++bits_[a];
        }
    }
    if (bits_[0] + bits_[1] + bits_[2] > most_base_bits) {
        throw std::invalid_argument(
            "The box is too large for available-space sampling with this smallest radius (over 2^40 voxels).");
    }
    plain_attempts_ = static_cast<std::uint64_t>(plain_attempts_per_voxel * power_of_two(bits_[0] + bits_[1] + bits_[2]));
}

bool AvailableSpace::certainly_saturated(Simulator& simulator, int levels) {
    AvailableSpace space(simulator);
    space.build(simulator);
    for (int level = 0; level < levels && !space.saturated_; ++level) {
        if (space.holds_free_centre(simulator)) {
            return false;
        }
        for (std::size_t k = space.classes_.size(); k-- > 0;) {
            space.refine(simulator, k);
        }
    }
    return space.saturated_;
}

// Whether the middle of some voxel takes a sphere of its class's smallest radius: proof of room left.
bool AvailableSpace::holds_free_centre(const Simulator& simulator) const {
    for (const auto& c : classes_) {
        for (std::size_t v = 0; v < count_of(c); ++v) {
            std::uint64_t ijk[3];
            coordinates(c, v, ijk);
            const Bounds box = bounds_of(c, ijk, c.bits);
            const Vec3 middle = wrap(domain_, {0.5 * (box.low[0] + box.high[0]), 0.5 * (box.low[1] + box.high[1]),
                                               0.5 * (box.low[2] + box.high[2])});
            if (contains(domain_, middle, c.low, padding_) && !simulator.overlaps_existing(middle, c.low)) {
                return true;
            }
        }
    }
    return false;
}

double AvailableSpace::margin(double radius) const {
    const double h = padding_ + radius;
    return h > 0.0 ? h : 0.0;
}

std::size_t AvailableSpace::voxel_count() const {
    std::size_t total = 0;
    for (const auto& c : classes_) {
        total += count_of(c);
    }
    return total;
}

std::size_t AvailableSpace::bytes() const {
    std::size_t total = classes_.capacity() * sizeof(RadiusClass);
    for (const auto& c : classes_) {
        total += c.keys.bytes();
    }
    return total;
}

double AvailableSpace::measure() const {
    return built_ ? largest_measure_ : 1.0;
}

double AvailableSpace::measure_of(const RadiusClass& c) {
    return std::ldexp(static_cast<double>(count_of(c)), -(c.bits[0] + c.bits[1] + c.bits[2]));
}

int AvailableSpace::level() const {
    int deepest = 0;
    for (const auto& c : classes_) {
        deepest = std::max(deepest, c.level);
    }
    return deepest;
}

inline void AvailableSpace::coordinates(const RadiusClass& c, std::size_t voxel, std::uint64_t (&ijk)[3]) const {
    if (wide(c.bits)) {
        for (int a = 0; a < 3; ++a) {
            ijk[a] = c.keys[3 * voxel + static_cast<std::size_t>(a)];
        }
        return;
    }
    const std::uint64_t key = c.keys[voxel];
    ijk[2] = key & ((std::uint64_t{1} << c.bits[2]) - 1);
    ijk[1] = (key >> c.bits[2]) & ((std::uint64_t{1} << c.bits[1]) - 1);
    ijk[0] = c.bits[1] + c.bits[2] >= 64 ? 0 : key >> (c.bits[1] + c.bits[2]);
}

void AvailableSpace::append(VoxelWords& keys, const std::uint64_t (&ijk)[3], const int (&bits)[3]) {
    if (wide(bits)) {
        for (const std::uint64_t coordinate : ijk) {
            keys.push_back(coordinate);
        }
        return;
    }
    keys.push_back((((ijk[0] << bits[1]) | ijk[1]) << bits[2]) | ijk[2]);
}

void AvailableSpace::remove(RadiusClass& c, std::size_t voxel) {
    const std::size_t w = words(c);
    const std::size_t last = count_of(c) - 1;
    for (std::size_t k = 0; k < w; ++k) {
        c.keys[w * voxel + k] = c.keys[w * last + k];
    }
    c.keys.shrink_to(w * last);
}

inline AvailableSpace::Bounds AvailableSpace::bounds_of(const RadiusClass& c, const std::uint64_t (&ijk)[3],
                                                 const int (&bits)[3]) const {
    Bounds box{};
    for (int a = 0; a < 3; ++a) {
        const double scale = inverse_powers_of_two[static_cast<std::size_t>(bits[a])];
        const double u_low = static_cast<double>(ijk[a]) * scale;
        const double u_high = static_cast<double>(ijk[a] + 1) * scale;
        const double length = lengths_[a];
        double low;
        double high;
        if (periodic_[a]) {
            // draw_uniform over [0, L): (L - 0) × u + 0, monotone in u.
            low = (length - 0.0) * u_low + 0.0;
            high = (length - 0.0) * u_high + 0.0;
        } else {
            // propose_position over [h, L - h], at the margins of the class's smallest and largest radius.
            const double h1 = margin(c.low);
            const double h2 = margin(c.high);
            const double span1 = (length - h1) - h1;
            const double span2 = (length - h2) - h2;
            const double x[4] = {span1 * u_low + h1, span1 * u_high + h1, span2 * u_low + h2, span2 * u_high + h2};
            low = std::min({x[0], x[1], x[2], x[3]});
            high = std::max({x[0], x[1], x[2], x[3]});
        }
        const double slack = length_slack * length;
        box.low[a] = low - slack;
        box.high[a] = high + slack;
    }
    return box;
}

inline void AvailableSpace::relative_extent(const Bounds& box, const double center[3], int a, double& low,
                                            double& high) const {
    low = box.low[a] - center[a];
    high = box.high[a] - center[a];
    if (periodic_[a]) {
        const double middle = 0.5 * (low + high);
        const double length = lengths_[a];
        if (middle > 0.5 * length) {
            low -= length;
            high -= length;
        } else if (middle < -0.5 * length) {
            low += length;
            high += length;
        }
    }
}

// Whether every point of the box lies closer to `center` than `reach` (in a periodic box, to one image of it).
inline bool AvailableSpace::covered_by(const Bounds& box, const Vec3& center, double reach) const {
    const double c[3] = {center.x, center.y, center.z};
    double far2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        double low = 0.0;
        double high = 0.0;
        relative_extent(box, c, a, low, high);
        const double far = std::max(std::fabs(low), std::fabs(high));
        far2 += far * far;
    }
    return far2 < (reach * reach) * (1.0 - relative_slack);
}

// Whether the exclusion zone of `reach` around `center` meets the box at all (in a periodic box, the image
// nearest the box's middle): a sphere that does not cannot cover any part of it.
inline bool AvailableSpace::reaches(const Bounds& box, const Vec3& center, double reach) const {
    const double c[3] = {center.x, center.y, center.z};
    double near2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        double low = 0.0;
        double high = 0.0;
        relative_extent(box, c, a, low, high);
        const double near = low > 0.0 ? low : (high < 0.0 ? -high : 0.0);
        near2 += near * near;
    }
    return near2 < reach * reach;
}

void AvailableSpace::keep_useful_children(const Simulator& simulator, const RadiusClass& c,
                                          const std::uint64_t (&parent)[3], const int (&parent_bits)[3],
                                          const int (&bits)[3], VoxelWords& out) {
    const Bounds box = bounds_of(c, parent, parent_bits);
    const int splits[3] = {bits[0] - parent_bits[0], bits[1] - parent_bits[1], bits[2] - parent_bits[2]};
    nearby_.clear();
    const SpatialHashGrid* grid = simulator.grid();
    if (grid != nullptr && grid->size() != 0) {
        // A sphere that covers a child is within its exclusion distance of the whole child, which holds the
        // parent's middle (up to rounding); that distance is at most the grid's reach, so the query finds it.
        // Missing one would only keep a voxel.
        const Vec3 middle = wrap(domain_, {0.5 * (box.low[0] + box.high[0]), 0.5 * (box.low[1] + box.high[1]),
                                           0.5 * (box.low[2] + box.high[2])});
        double half_diagonal2 = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double half = 0.5 * (box.high[a] - box.low[a]);
            half_diagonal2 += half * half;
        }
        const double half_diagonal = std::sqrt(half_diagonal2) * (1.0 + relative_slack);
        const bool whole = grid->any_neighbor(middle, [&](const FiledSphere& sphere) {
            const double reach = (sphere.radius + c.low) + separation_;
            // Farther than reach + half the diagonal from the middle: the zone misses the box (a cheap
            // first test; the exact ones below decide).
            const double limit = reach + half_diagonal;
            if (squared_distance(domain_, middle, sphere.center) >= limit * limit) {
                return false;
            }
            if (covered_by(box, sphere.center, reach)) {
                return true;
            }
            if (reaches(box, sphere.center, reach)) {
                nearby_.push_back({sphere.center, reach});
            }
            return false;
        });
        if (whole) {
            return;
        }
    }
    const std::uint64_t n[3] = {std::uint64_t{1} << splits[0], std::uint64_t{1} << splits[1],
                                std::uint64_t{1} << splits[2]};
    for (std::uint64_t i = 0; i < n[0]; ++i) {
        for (std::uint64_t j = 0; j < n[1]; ++j) {
            for (std::uint64_t k = 0; k < n[2]; ++k) {
                const std::uint64_t child[3] = {(parent[0] << splits[0]) + i, (parent[1] << splits[1]) + j,
                                                (parent[2] << splits[2]) + k};
                const Bounds child_box = bounds_of(c, child, bits);
                const bool covered = std::any_of(nearby_.begin(), nearby_.end(), [&](const Nearby& sphere) {
                    return covered_by(child_box, sphere.center, sphere.reach);
                });
                if (!covered) {
                    append(out, child, bits);
                }
            }
        }
    }
}

void AvailableSpace::build(Simulator& simulator) {
    const double m = max_radius_ > simulator.largest_radius_seen() ? max_radius_ : simulator.largest_radius_seen();
    simulator.ensure_grid(m);
    for (int a = 0; a < 3; ++a) {
        if (!periodic_[a] && margin(max_radius_) >= lengths_[a] - margin(max_radius_)) {
            throw std::invalid_argument("Margin is too large for the domain size.");
        }
    }
    classes_.push_back({min_radius_, max_radius_, {}, {bits_[0], bits_[1], bits_[2]}, 0, 1});
    if (radius_classes_) {
        split_class(0, bits_);
    }
    // The base voxels, produced as the children of voxels one bit coarser (on each axis that has bits), so
    // that one grid query serves up to eight of them.
    const int parent_bits[3] = {std::max(bits_[0] - 1, 0), std::max(bits_[1] - 1, 0), std::max(bits_[2] - 1, 0)};
    const std::uint64_t n[3] = {std::uint64_t{1} << parent_bits[0], std::uint64_t{1} << parent_bits[1],
                                std::uint64_t{1} << parent_bits[2]};
    for (auto& c : classes_) {
        for (std::uint64_t i = 0; i < n[0]; ++i) {
            for (std::uint64_t j = 0; j < n[1]; ++j) {
                for (std::uint64_t k = 0; k < n[2]; ++k) {
                    const std::uint64_t parent[3] = {i, j, k};
                    keep_useful_children(simulator, c, parent, parent_bits, bits_, c.keys);
                }
            }
        }
        c.darts_left = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(darts_per_voxel * static_cast<double>(count_of(c))));
    }
    built_ = true;
    update_measures();
}

// Halves every radius class (that still has voxels) whose width exceeds the voxel edge at `bits`: a
// voxel's centres spread over the class width near the walls, and a spread wider than the voxel would keep
// it from ever being dropped there.
void AvailableSpace::split_class(std::size_t k, const int (&bits)[3]) {
    double edge = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        const double extent = periodic_[a] ? lengths_[a] : lengths_[a] - 2.0 * margin(min_radius_);
        edge = std::min(edge, extent / power_of_two(bits[a]));
    }
    RadiusClass& c = classes_[k];
    const double width = c.high - c.low;
    int parts = 1;
    while (width / parts > edge && width / parts > 1e-9 * c.high) {
        parts *= 2;
    }
    if (parts == 1) {
        return;
    }
    std::vector<RadiusClass> split;
    for (int p = 0; p < parts; ++p) {
        const double low = p == 0 ? c.low : c.low + width * p / parts;
        const double high = p == parts - 1 ? c.high : c.low + width * (p + 1) / parts;
        split.push_back({low, high, c.keys, {c.bits[0], c.bits[1], c.bits[2]}, c.level, 1});
    }
    classes_.erase(classes_.begin() + static_cast<std::ptrdiff_t>(k));
    classes_.insert(classes_.begin() + static_cast<std::ptrdiff_t>(k), std::make_move_iterator(split.begin()),
                    std::make_move_iterator(split.end()));
}

void AvailableSpace::update_measures() {
    largest_measure_ = 0.0;
    for (const auto& c : classes_) {
        largest_measure_ = std::max(largest_measure_, measure_of(c));
    }
    // No room for the smallest radius means no room for any: a larger sphere at the same centre overlaps
    // whatever the smaller one does, and its centres range over a part of the smaller one's. So the run is
    // saturated once the lowest class is empty, whatever the classes of rarer (or impossible) radii still hold.
    saturated_ = largest_measure_ == 0.0 || classes_.front().keys.empty();
    skip_drawn_ = false;
}

// Splits every voxel of class k into 8 and keeps the children that are not useless (the class itself may be
// halved first, each half keeping the children useful to it).
void AvailableSpace::refine(Simulator& simulator, std::size_t k) {
    RadiusClass& c = classes_[k];
    if (c.keys.empty()) {
        return;
    }
    if (std::max({c.bits[0], c.bits[1], c.bits[2]}) >= deepest_bits) {
        // Finer voxels would hold no more distinct proposals: keep throwing darts at these.
        c.darts_left = std::max<std::uint64_t>(1, count_of(c));
        return;
    }
    const int old_bits[3] = {c.bits[0], c.bits[1], c.bits[2]};
    const int bits[3] = {old_bits[0] + 1, old_bits[1] + 1, old_bits[2] + 1};
    const std::size_t before = classes_.size();
    if (radius_classes_) {
        split_class(k, bits);
    }
    const std::size_t parts = classes_.size() - before + 1;
    for (std::size_t part = k; part < k + parts; ++part) {
        RadiusClass& target = classes_[part];
        VoxelWords children;
        const std::size_t parents = count_of(target);
        const std::size_t w = words(target);
        for (std::size_t v = 0; v < parents; ++v) {
            std::uint64_t ijk[3];
            coordinates(target, v, ijk);
            keep_useful_children(simulator, target, ijk, old_bits, bits, children);
            target.keys.release_before(w * (v + 1));
        }
        target.keys = std::move(children);
        for (int a = 0; a < 3; ++a) {
            target.bits[a] = bits[a];
        }
        ++target.level;
        target.drawn = false;
        target.darts_left =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(darts_per_voxel * static_cast<double>(count_of(target))));
    }
    update_measures();
}

// Refines class k, whose darts stopped paying, and with it every class that no radius was drawn for since its
// own last refinement yet holds more measure: a class the sampler never (or hardly ever) draws would otherwise
// keep its measure, and with it the thinning of every dart, forever. Classes that are drawn refine on their own.
void AvailableSpace::refine_after_darts(Simulator& simulator, std::size_t k) {
    const int level = classes_[k].level;
    const double measure = measure_of(classes_[k]);
    const double low = classes_[k].low;
    refine(simulator, k);
    // Highest index first: splitting a class shifts only the classes after it.
    for (std::size_t j = classes_.size(); j-- > 0;) {
        RadiusClass& other = classes_[j];
        if (other.low != low && !other.drawn && other.level <= level && measure_of(other) > measure) {
            refine(simulator, j);
        }
    }
}

std::size_t AvailableSpace::class_of(double radius) const {
    // In a closed box the voxels bound the centres only for radii up to max_radius().
    if (radius > classes_.back().high && !(periodic_[0] && periodic_[1] && periodic_[2])) {
        throw std::invalid_argument("radius_sampler returned a radius above its max_radius().");
    }
    if (classes_.size() == 1) {
        return 0;
    }
    // The last class whose low end is at most the radius.
    const auto it = std::upper_bound(classes_.begin(), classes_.end(), radius,
                                     [](double r, const RadiusClass& c) { return r < c.low; });
    return static_cast<std::size_t>(it - classes_.begin()) - 1;
}

std::uint64_t AvailableSpace::draw_skip(Simulator& simulator) {
    const double p = measure();
    if (p >= 1.0) {
        return 0;
    }
    // Failures before the first success of a p-coin: P(skip >= k) = (1 - p)^k.
    const double u = 1.0 - unit_from_bits(simulator.engine_.next_u64());  // (0, 1]
    const double skip = std::floor(std::log(u) / std::log1p(-p));
    constexpr double most = 9.2e18;
    return skip < most ? static_cast<std::uint64_t>(skip) : static_cast<std::uint64_t>(most);
}

bool AvailableSpace::reject(Simulator& simulator, bool time_stopped) {
    if (time_stopped) {
        simulator.statistics_.consecutive_rejections += 1;
        return false;
    }
    return simulator.reject();
}

// One plain attempt conditioned on not being a certain rejection.
bool AvailableSpace::dart(Simulator& simulator) {
    Statistics& statistics = simulator.statistics_;
    RandomEngine& engine = simulator.engine_;
    const bool time_stopped = statistics.attempted_insertions == std::numeric_limits<std::uint64_t>::max();
    if (!time_stopped) {
        statistics.attempted_insertions += 1;
    }
    const double r = simulator.radius_sampler_->sample(engine);
    if (!(r >= 0.0) || !std::isfinite(sphere_volume(r))) {
        throw std::invalid_argument("radius_sampler returned an invalid radius.");
    }
    if (r < min_radius_) {
        throw std::invalid_argument("radius_sampler returned a radius below its min_radius().");
    }
    if (r > simulator.largest_radius_seen_) {
        simulator.largest_radius_seen_ = r;
    }
    const double m = simulator.radius_sampler_->max_radius();
    simulator.ensure_grid(m > simulator.largest_radius_seen_ ? m : simulator.largest_radius_seen_);
    const std::size_t k = class_of(r);
    RadiusClass& c = classes_[k];
    c.drawn = true;
    const double h = margin(r);
    for (int a = 0; a < 3; ++a) {
        if (!periodic_[a] && h >= lengths_[a] - h) {
            throw std::invalid_argument("Margin is too large for the domain size.");
        }
    }
    // With several classes the dart passes with probability measure / largest measure (thinning).
    const double measure = measure_of(c);
    if (measure < largest_measure_ && !(unit_from_bits(engine.next_u64()) * largest_measure_ < measure)) {
        return reject(simulator, time_stopped);
    }
    const bool refine_after = --c.darts_left == 0;
    const std::uint64_t voxel = draw_below(engine, count_of(c));
    std::uint64_t ijk[3];
    coordinates(c, voxel, ijk);
    double x[3];
    for (int a = 0; a < 3; ++a) {
        const double u = unit_from_bits(word_in(engine, ijk[a], c.bits[a]));
        // The arithmetic of draw_uniform in propose_position, to the bit.
        const double low = periodic_[a] ? 0.0 : h;
        const double high = periodic_[a] ? lengths_[a] : lengths_[a] - h;
        x[a] = (high - low) * u + low;
    }
    const Vec3 candidate = wrap(domain_, {x[0], x[1], x[2]});
    if (simulator.options_.store_attempt_positions) {
        simulator.attempted_positions_.push_back(candidate);
    }
    // The tests of a plain attempt: walls, the sphere's own periodic image, the spheres in place.
    if (!contains(domain_, candidate, r, simulator.options_.containment_padding) ||
        (partly_periodic(domain_) && simulator.overlaps_own_image(r)) || simulator.overlaps_existing(candidate, r)) {
        if (refine_after) {
            refine_after_darts(simulator, k);
        }
        return reject(simulator, time_stopped);
    }
    if (time_stopped) {
        // One of the attempts counted as rejected becomes this acceptance.
        statistics.rejected_insertions -= 1;
    }
    simulator.accept(candidate, r);
    // The new sphere usually covers the voxel it came from.
    if (covered_by(bounds_of(c, ijk, c.bits), candidate, (r + c.low) + separation_)) {
        remove(c, voxel);
        update_measures();
    }
    if (refine_after) {
        refine_after_darts(simulator, k);
    }
    return true;
}

std::uint64_t AvailableSpace::run(Simulator& simulator, std::uint64_t budget, std::uint64_t dart_budget) {
    const Options& options = simulator.options_;
    Statistics& statistics = simulator.statistics_;
    const std::uint64_t rejection_limit = options.maximum_consecutive_rejections;
    std::uint64_t attempts = 0;
    std::uint64_t darts = 0;
    while (attempts < budget && darts < dart_budget && !saturated_) {
        if (options.maximum_spheres != 0 && simulator.sphere_configuration_.radii.size() >= options.maximum_spheres) {
            break;
        }
        if (options.target_packing_fraction > 0.0 &&
            statistics.packing_fraction_simulator >= options.target_packing_fraction) {
            break;
        }
        if (rejection_limit != 0 && statistics.consecutive_rejections >= rejection_limit) {
            break;
        }
        ++darts;
        if (!built_) {
            if (statistics.attempted_insertions < plain_attempts_) {
                ++attempts;
                simulator.attempt();
            } else {
                build(simulator);
            }
            continue;
        }
        if (!skip_drawn_) {
            skip_ = draw_skip(simulator);
            skip_drawn_ = true;
        }
        if (skip_ > 0) {
            std::uint64_t n = std::min(skip_, budget - attempts);
            if (rejection_limit != 0) {
                n = std::min(n, rejection_limit - statistics.consecutive_rejections);
            }
            skip_ -= n;
            attempts += n;
            count_certain_rejections(statistics, n);
            continue;
        }
        skip_drawn_ = false;
        ++attempts;
        dart(simulator);
    }
    return attempts;
}

// Near saturation RSA time grows without bound; the attempt counter stops at 2^64 - 1 rather than wrap. From
// there on a dart adds no attempt, and an accepted one turns a counted rejection into its acceptance, so that
// attempts = accepted + rejected still holds.
void AvailableSpace::count_certain_rejections(Statistics& statistics, std::uint64_t n) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - statistics.attempted_insertions;
    n = std::min(n, room);
    statistics.attempted_insertions += n;
    statistics.rejected_insertions += n;
    statistics.consecutive_rejections += n;
}

}  // namespace spherefill
