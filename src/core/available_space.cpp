#include "available_space.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "dimensions.hpp"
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
double power_of_two(int bits) {
    return std::ldexp(1.0, bits);
}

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

template <int D>
AvailableSpace<D>::AvailableSpace(const Simulator<D>& simulator)
    : cover_(simulator.box(), simulator.options_.containment_padding,
             simulator.options_.minimum_center_separation_addition, simulator.container()) {
    const double smallest = simulator.radius_sampler()->min_radius();
    min_radius_ = smallest > 0.0 && std::isfinite(smallest) ? smallest : 0.0;
    max_radius_ = simulator.radius_sampler()->max_radius();
    if (!(max_radius_ >= min_radius_) || !std::isfinite(max_radius_)) {
        throw std::invalid_argument("radius_sampler's max_radius() must be finite and at least its min_radius().");
    }
    for (int a = 0; a < D; ++a) {
        if (!(cover_.length(a) > 0.0) || !std::isfinite(cover_.length(a))) {
            throw std::invalid_argument("Box lengths must be positive.");
        }
    }
    radius_classes_ = max_radius_ > min_radius_;
    double reach = 2.0 * min_radius_ + cover_.separation();
    if (!(reach > 0.0)) {
        reach = 2.0 * max_radius_ > 0.0 ? 2.0 * max_radius_
                                        : *std::max_element(cover_.box().lengths.begin(), cover_.box().lengths.end());
    }
    const double edge = base_edge_fraction * reach;
    for (int a = 0; a < D; ++a) {
        const double extent = cover_.periodic(a) ? cover_.length(a) : cover_.length(a) - 2.0 * cover_.margin(min_radius_);
        while (bits_[a] < 30 && extent / power_of_two(bits_[a]) > edge) {
            ++bits_[a];
        }
    }
    if (VoxelSet<D>::total(bits_) > most_base_bits) {
        throw std::invalid_argument(
            "The box is too large for available-space sampling with this smallest radius (over 2^40 voxels).");
    }
    plain_attempts_ =
        static_cast<std::uint64_t>(plain_attempts_per_voxel * power_of_two(VoxelSet<D>::total(bits_)));
}

template <int D>
bool AvailableSpace<D>::certainly_saturated(Simulator<D>& simulator, int levels) {
    AvailableSpace<D> space(simulator);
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
template <int D>
bool AvailableSpace<D>::holds_free_centre(const Simulator<D>& simulator) const {
    for (const auto& c : classes_) {
        for (std::size_t v = 0; v < c.voxels.count(); ++v) {
            Coordinates ijk;
            c.voxels.coordinates(v, ijk);
            const Point<D> middle = cover_.middle_of(bounds_of(c, ijk, c.voxels.bits));
            if (contains(cover_.box(), middle, c.low, cover_.padding()) && !simulator.outside_container(middle, c.low) &&
                !simulator.overlaps_existing(middle, c.low)) {
                return true;
            }
        }
    }
    return false;
}

template <int D>
std::size_t AvailableSpace<D>::voxel_count() const {
    std::size_t total = 0;
    for (const auto& c : classes_) {
        total += c.voxels.count();
    }
    return total;
}

template <int D>
std::size_t AvailableSpace<D>::bytes() const {
    std::size_t total = classes_.capacity() * sizeof(RadiusClass);
    for (const auto& c : classes_) {
        total += c.voxels.keys.bytes();
    }
    return total;
}

template <int D>
double AvailableSpace<D>::measure() const {
    return built_ ? largest_measure_ : 1.0;
}

template <int D>
int AvailableSpace<D>::level() const {
    int deepest = 0;
    for (const auto& c : classes_) {
        deepest = std::max(deepest, c.level);
    }
    return deepest;
}

template <int D>
void AvailableSpace<D>::keep_useful_children(const Simulator<D>& simulator, const RadiusClass& c,
                                             const Coordinates& parent, const Bits& parent_bits, const Bits& bits,
                                             VoxelWords& out) {
    cover_.keep_useful_children(simulator.grid(), c.low, c.high, parent, parent_bits, bits, out);
}

template <int D>
void AvailableSpace<D>::build(Simulator<D>& simulator) {
    const double m = max_radius_ > simulator.largest_radius_seen() ? max_radius_ : simulator.largest_radius_seen();
    simulator.ensure_grid(m);
    for (int a = 0; a < D; ++a) {
        if (!cover_.periodic(a) && cover_.margin(max_radius_) >= cover_.length(a) - cover_.margin(max_radius_)) {
            throw std::invalid_argument("Margin is too large for the domain size.");
        }
    }
    classes_.push_back({min_radius_, max_radius_, {bits_, {}}, 0, 1});
    if (radius_classes_) {
        split_class(0, bits_);
    }
    // The base voxels, produced as the children of voxels one bit coarser (on each axis that has bits), so
    // that one grid query serves up to 2^D of them; parents in the order of nested loops, the last axis fastest.
    Bits parent_bits;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        parent_bits[a] = std::max(bits_[a] - 1, 0);
    }
    for (auto& c : classes_) {
        Coordinates parent{};
        while (true) {
            keep_useful_children(simulator, c, parent, parent_bits, bits_, c.voxels.keys);
            int a = D - 1;
            while (a >= 0 && ++parent[static_cast<std::size_t>(a)] ==
                                 std::uint64_t{1} << parent_bits[static_cast<std::size_t>(a)]) {
                parent[static_cast<std::size_t>(a)] = 0;
                --a;
            }
            if (a < 0) {
                break;
            }
        }
        c.darts_left = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(darts_per_voxel * static_cast<double>(c.voxels.count())));
    }
    built_ = true;
    update_measures();
}

// Halves every radius class (that still has voxels) whose width exceeds the voxel edge at `bits`: a
// voxel's centres spread over the class width near the walls, and a spread wider than the voxel would keep
// it from ever being dropped there.
template <int D>
void AvailableSpace<D>::split_class(std::size_t k, const Bits& bits) {
    double edge = std::numeric_limits<double>::infinity();
    for (int a = 0; a < D; ++a) {
        const double extent = cover_.periodic(a) ? cover_.length(a) : cover_.length(a) - 2.0 * cover_.margin(min_radius_);
        edge = std::min(edge, extent / power_of_two(bits[static_cast<std::size_t>(a)]));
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
        split.push_back({low, high, c.voxels, c.level, 1});
    }
    classes_.erase(classes_.begin() + static_cast<std::ptrdiff_t>(k));
    classes_.insert(classes_.begin() + static_cast<std::ptrdiff_t>(k), std::make_move_iterator(split.begin()),
                    std::make_move_iterator(split.end()));
}

template <int D>
void AvailableSpace<D>::update_measures() {
    largest_measure_ = 0.0;
    for (const auto& c : classes_) {
        largest_measure_ = std::max(largest_measure_, c.voxels.measure());
    }
    // No room for the smallest radius means no room for any: a larger sphere at the same centre overlaps
    // whatever the smaller one does, and its centres range over a part of the smaller one's. So the run is
    // saturated once the lowest class is empty, whatever the classes of rarer (or impossible) radii still hold.
    saturated_ = largest_measure_ == 0.0 || classes_.front().voxels.keys.empty();
    skip_drawn_ = false;
}

// Splits every voxel of class k into 8 and keeps the children that are not useless (the class itself may be
// halved first, each half keeping the children useful to it).
template <int D>
void AvailableSpace<D>::refine(Simulator<D>& simulator, std::size_t k) {
    RadiusClass& c = classes_[k];
    if (c.voxels.keys.empty()) {
        return;
    }
    if (*std::max_element(c.voxels.bits.begin(), c.voxels.bits.end()) >= deepest_bits) {
        // Finer voxels would hold no more distinct proposals: keep throwing darts at these.
        c.darts_left = std::max<std::uint64_t>(1, c.voxels.count());
        return;
    }
    const Bits old_bits = c.voxels.bits;
    Bits bits = old_bits;
    for (int& b : bits) {
        ++b;
    }
    const std::size_t before = classes_.size();
    if (radius_classes_) {
        split_class(k, bits);
    }
    const std::size_t parts = classes_.size() - before + 1;
    for (std::size_t part = k; part < k + parts; ++part) {
        RadiusClass& target = classes_[part];
        VoxelWords children;
        const std::size_t parents = target.voxels.count();
        const std::size_t w = target.voxels.words_per_voxel();
        for (std::size_t v = 0; v < parents; ++v) {
            Coordinates ijk;
            target.voxels.coordinates(v, ijk);
            keep_useful_children(simulator, target, ijk, old_bits, bits, children);
            target.voxels.keys.release_before(w * (v + 1));
        }
        target.voxels.keys = std::move(children);
        target.voxels.bits = bits;
        ++target.level;
        target.drawn = false;
        target.darts_left =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(darts_per_voxel * static_cast<double>(target.voxels.count())));
    }
    update_measures();
}

// Refines class k, whose darts stopped paying, and with it every class that no radius was drawn for since its
// own last refinement yet holds more measure: a class the sampler never (or hardly ever) draws would otherwise
// keep its measure, and with it the thinning of every dart, forever. Classes that are drawn refine on their own.
template <int D>
void AvailableSpace<D>::refine_after_darts(Simulator<D>& simulator, std::size_t k) {
    const int level = classes_[k].level;
    const double measure = classes_[k].voxels.measure();
    const double low = classes_[k].low;
    refine(simulator, k);
    // Highest index first: splitting a class shifts only the classes after it.
    for (std::size_t j = classes_.size(); j-- > 0;) {
        RadiusClass& other = classes_[j];
        if (other.low != low && !other.drawn && other.level <= level && other.voxels.measure() > measure) {
            refine(simulator, j);
        }
    }
}

template <int D>
std::size_t AvailableSpace<D>::class_of(double radius) const {
    // In a closed box the voxels bound the centres only for radii up to max_radius().
    if (radius > classes_.back().high && !fully_periodic(cover_.box())) {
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

template <int D>
std::uint64_t AvailableSpace<D>::draw_skip(Simulator<D>& simulator) {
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

template <int D>
bool AvailableSpace<D>::reject(Simulator<D>& simulator, bool time_stopped) {
    if (time_stopped) {
        simulator.statistics_.consecutive_rejections += 1;
        return false;
    }
    return simulator.reject();
}

// One plain attempt conditioned on not being a certain rejection.
template <int D>
bool AvailableSpace<D>::dart(Simulator<D>& simulator) {
    Statistics& statistics = simulator.statistics_;
    RandomEngine& engine = simulator.engine_;
    const bool time_stopped = statistics.attempted_insertions == std::numeric_limits<std::uint64_t>::max();
    if (!time_stopped) {
        statistics.attempted_insertions += 1;
    }
    const double r = simulator.radius_sampler_->sample(engine);
    if (!(r >= 0.0) || !std::isfinite(ball_volume<D>(r))) {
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
    const double h = cover_.margin(r);
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        if (!cover_.periodic(a) && h >= cover_.length(a) - h) {
            throw std::invalid_argument("Margin is too large for the domain size.");
        }
    }
    // With several classes the dart passes with probability measure / largest measure (thinning).
    const double measure = c.voxels.measure();
    if (measure < largest_measure_ && !(unit_from_bits(engine.next_u64()) * largest_measure_ < measure)) {
        return reject(simulator, time_stopped);
    }
    const bool refine_after = --c.darts_left == 0;
    const std::uint64_t voxel = draw_below(engine, c.voxels.count());
    Coordinates ijk;
    c.voxels.coordinates(voxel, ijk);
    Point<D> x;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        const double u = unit_from_bits(word_in(engine, ijk[k], c.voxels.bits[k]));
        // The arithmetic of draw_uniform in propose_position, to the bit.
        const double low = cover_.periodic(a) ? 0.0 : h;
        const double high = cover_.periodic(a) ? cover_.length(a) : cover_.length(a) - h;
        x[a] = (high - low) * u + low;
    }
    const Box<D>& domain = cover_.box();
    const Point<D> candidate = wrap(domain, x);
    if (simulator.options_.store_attempt_positions) {
        simulator.attempted_positions_.push_back(candidate);
    }
    // The tests of a plain attempt: walls, the sphere's own periodic image, the container, the spheres in place.
    if (!contains(domain, candidate, r, simulator.options_.containment_padding) ||
        (partly_periodic(domain) && simulator.overlaps_own_image(r)) || simulator.outside_container(candidate, r) ||
        simulator.overlaps_existing(candidate, r)) {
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
    if (cover_.covered_by(bounds_of(c, ijk, c.voxels.bits), candidate, (r + c.low) + cover_.separation())) {
        c.voxels.remove(voxel);
        update_measures();
    }
    if (refine_after) {
        refine_after_darts(simulator, k);
    }
    return true;
}

template <int D>
std::uint64_t AvailableSpace<D>::run(Simulator<D>& simulator, std::uint64_t budget, std::uint64_t dart_budget) {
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
template <int D>
void AvailableSpace<D>::count_certain_rejections(Statistics& statistics, std::uint64_t n) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - statistics.attempted_insertions;
    n = std::min(n, room);
    statistics.attempted_insertions += n;
    statistics.rejected_insertions += n;
    statistics.consecutive_rejections += n;
}

SPHEREFILL_INSTANTIATE(template class AvailableSpace)

}  // namespace spherefill
