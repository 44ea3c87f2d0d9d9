#include "core/saturation/available_space.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/geometry/dimensions.hpp"
#include "core/simulation/helper_threads.hpp"
#include "core/simulation/simulator.hpp"
#include "core/simulation/sphere_configuration.hpp"

namespace spherefill {

namespace {

// Base voxels are about this fraction of the smallest exclusion distance (2 r_min + separation) wide: small
// enough that many are dropped at once, large enough that their number stays a few per sphere.
constexpr double base_edge_fraction = 0.5;
// Plain attempts go first, while they succeed often enough: early on nearly every place is free, and a plain
// attempt is cheaper than building voxels that would all survive. They are counted in windows of this many
// per base voxel, and the voxels are built at the end of the first window whose attempts succeed less often
// than plain_success_to_build (where the voxels' darts have begun to pay: measured on saturated boxes of
// 10^5 and 10^6 spheres, it puts the switch near packing fraction 0.27).
constexpr double plain_window_per_voxel = 0.25;
constexpr double plain_success_to_build = 0.02;
// Radius classes are not halved below this fraction of their largest radius.
constexpr double narrowest_class = 1e-9;
// Darts per voxel at each level before all are refined (Ebeida et al. throw a fixed multiple of the active count).
constexpr double darts_per_voxel = 0.6;
// Base voxels number about ten per sphere at saturation; beyond 2^40 of them the spheres alone would not fit
// in memory.
constexpr int most_base_bits = 40;
// Parents a thread takes at a time when refining (fewer in high dimensions, where each has 2^D children), and
// pieces per round: a round's children are held twice (in pieces, then in the set), so rounds stay small.
template <int D>
constexpr std::size_t parents_per_piece = std::max<std::size_t>(16, std::size_t{4096} >> D);
constexpr std::size_t pieces_per_round = 64;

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

}  // namespace

template <int D>
AvailableSpace<D>::AvailableSpace(const Simulator<D>& simulator)
    : cover_(simulator.box(), simulator.options_.containment_padding,
             simulator.options_.minimum_center_separation_addition, simulator.container()) {
    sampler_ = simulator.radius_sampler().get();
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
    by_weight_ = radius_classes_ && sampler_->draws_within();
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
    plain_window_ = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(plain_window_per_voxel * power_of_two(VoxelSet<D>::total(bits_))));
    plain_attempts_ = plain_window_;
}

template <int D>
AvailableSpace<D>::~AvailableSpace() = default;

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
    return built_ ? skip_measure_ : 1.0;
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
BatchHelpers* AvailableSpace<D>::helpers_for(unsigned threads) {
    if (threads > 1 && (!helpers_ || helpers_->count() + 1 != threads)) {
        helpers_.reset();
        helpers_ = std::make_unique<BatchHelpers>(threads - 1);
    }
    return threads > 1 ? helpers_.get() : nullptr;
}

template <int D>
template <class ParentOf, class Released>
void AvailableSpace<D>::keep_useful_children(const Simulator<D>& simulator, double low, double high,
                                             std::size_t parents, ParentOf&& parent_of, const Bits& parent_bits,
                                             const Bits& bits, VoxelWords& out, Released&& released) {
    const SpatialHashGrid<D>* grid = simulator.grid();
    const std::size_t piece = parents_per_piece<D>;
    if (parents > piece) {
        helpers_for(simulator.batch_threads());
    }
    const std::size_t workers = helpers_ ? helpers_->count() + 1 : 1;
    if (covers_.size() < workers) {
        covers_.resize(workers, cover_);
    }
    if (pieces_.size() < pieces_per_round) {
        pieces_.resize(pieces_per_round);
    }
    for (std::size_t first = 0; first < parents; first += piece * pieces_per_round) {
        const std::size_t last = std::min(parents, first + piece * pieces_per_round);
        const std::size_t pieces = (last - first + piece - 1) / piece;
        std::atomic<std::size_t> next{0};
        std::atomic<unsigned> joined{0};
        // Each thread takes the next piece of parents until none is left; the pieces are joined in order after.
        // A thread that fails ends the step for all (the helpers hand its exception to the caller).
        const auto step = [&] {
            VoxelCover<D>& cover = covers_[joined.fetch_add(1, std::memory_order_relaxed)];
            try {
                for (std::size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
                    std::vector<std::uint64_t>& children = pieces_[p];
                    children.clear();
                    Coordinates ijk;
                    for (std::size_t v = first + p * piece; v < std::min(last, first + (p + 1) * piece); ++v) {
                        parent_of(v, ijk);
                        cover.keep_useful_children(grid, low, high, ijk, parent_bits, bits, children);
                    }
                }
            } catch (...) {
                next.store(pieces, std::memory_order_relaxed);
                throw;
            }
        };
        if (helpers_ && pieces > 1) {
            helpers_->run_if_free([] {}, step);
        } else {
            step();
        }
        for (std::size_t p = 0; p < pieces; ++p) {
            out.append(pieces_[p]);
        }
        released(last);
    }
}

template <int D>
void AvailableSpace<D>::build(Simulator<D>& simulator) {
    const double m = max_radius_ > simulator.largest_radius_seen() ? max_radius_ : simulator.largest_radius_seen();
    simulator.ensure_grid(m);
    if (!fits_between_walls(max_radius_)) {
        throw std::invalid_argument("Margin is too large for the domain size.");
    }
    classes_.push_back({min_radius_, max_radius_, {bits_, VoxelWords(VoxelSet<D>::word_bits(bits_))}, 0, 1});
    if (radius_classes_) {
        split_class(0, bits_);
    }
    update_probabilities();
    // The base voxels, produced as the children of voxels one bit coarser (on each axis that has bits), so
    // that one grid query serves up to 2^D of them; parents in the order of nested loops, the last axis fastest.
    Bits parent_bits;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        parent_bits[a] = std::max(bits_[a] - 1, 0);
    }
    std::size_t parents = 1;
    for (const int b : parent_bits) {
        parents <<= b;
    }
    const auto parent_of = [&parent_bits](std::size_t v, Coordinates& ijk) {
        for (std::size_t a = D; a-- > 0;) {
            ijk[a] = v & ((std::uint64_t{1} << parent_bits[a]) - 1);
            v >>= parent_bits[a];
        }
    };
    for (auto& c : classes_) {
        keep_useful_children(simulator, c.low, c.high, parents, parent_of, parent_bits, bits_, c.voxels.keys,
                             [](std::size_t) {});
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
    const double edge = voxel_edge(bits);
    RadiusClass& c = classes_[k];
    const double width = c.high - c.low;
    int parts = 1;
    while (width / parts > edge && width / parts > narrowest_class * c.high) {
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

// The shortest edge of the voxels at `bits`, in the units of the centres.
template <int D>
double AvailableSpace<D>::voxel_edge(const Bits& bits) const {
    double edge = std::numeric_limits<double>::infinity();
    for (int a = 0; a < D; ++a) {
        const double extent = cover_.periodic(a) ? cover_.length(a) : cover_.length(a) - 2.0 * cover_.margin(min_radius_);
        edge = std::min(edge, extent / power_of_two(bits[static_cast<std::size_t>(a)]));
    }
    return edge;
}

template <int D>
void AvailableSpace<D>::update_probabilities() {
    if (!by_weight_) {
        return;
    }
    for (std::size_t k = 0; k < classes_.size(); ++k) {
        RadiusClass& c = classes_[k];
        c.probability = sampler_->probability_within(c.low, k + 1 < classes_.size()
                                                                 ? c.high
                                                                 : std::numeric_limits<double>::infinity());
        // No dart ever goes to a class of radii the law never draws; its voxels are only memory. (The lowest
        // class holds the smallest radius and decides saturation: it stays.)
        if (k > 0 && c.probability == 0.0) {
            c.voxels.keys = VoxelWords();
        }
    }
}

template <int D>
void AvailableSpace<D>::update_measures() {
    skip_measure_ = 0.0;
    if (by_weight_) {
        std::vector<double> weights;
        weights.reserve(classes_.size());
        for (const auto& c : classes_) {
            weights.push_back(c.probability * c.voxels.measure());
        }
        weights_.assign(weights);
        skip_measure_ = weights_.total();
    } else {
        for (const auto& c : classes_) {
            skip_measure_ = std::max(skip_measure_, c.voxels.measure());
        }
    }
    // No room for the smallest radius means no room for any: a larger sphere at the same centre overlaps
    // whatever the smaller one does, and its centres range over a part of the smaller one's. So the run is
    // saturated once the lowest class is empty, whatever the classes of rarer (or impossible) radii still hold.
    saturated_ = skip_measure_ == 0.0 || classes_.front().voxels.keys.empty();
    skip_drawn_ = false;
}

template <int D>
void AvailableSpace<D>::update_measure_of(std::size_t k) {
    if (!by_weight_) {
        update_measures();
        return;
    }
    weights_.set(k, classes_[k].probability * classes_[k].voxels.measure());
    skip_measure_ = weights_.total();
    saturated_ = skip_measure_ == 0.0 || classes_.front().voxels.keys.empty();
    skip_drawn_ = false;
}

// Splits every voxel of class k into 2^D and keeps the children that are not useless (the class itself may be
// halved first, each half keeping the children useful to it).
template <int D>
void AvailableSpace<D>::refine(Simulator<D>& simulator, std::size_t k) {
    due_.push_back({classes_[k].low, false});
    refine_due(simulator, std::numeric_limits<std::uint64_t>::max());
}

// Makes class k's refinement due (its darts stopped paying), and with it that of every class that no radius was
// drawn for since its own last refinement yet holds more measure: a class the sampler never (or hardly ever)
// draws would otherwise keep its measure, and with it the thinning of every dart, forever. Classes that are
// drawn refine on their own. Refining one class changes no other, so they are chosen before any is refined.
template <int D>
void AvailableSpace<D>::refine_after_darts(std::size_t k) {
    const RadiusClass& c = classes_[k];
    due_.push_back({c.low, false});
    if (by_weight_) {
        // Every class gets darts in proportion to its weight and refines when they stop paying.
        return;
    }
    const double measure = c.voxels.measure();
    for (std::size_t j = classes_.size(); j-- > 0;) {
        const RadiusClass& other = classes_[j];
        if (other.low != c.low && !other.drawn && other.level <= c.level && other.voxels.measure() > measure) {
            due_.push_back({other.low, false});
        }
    }
}

// A parent read in a refinement costs about as much as a dart per eight children.
template <int D>
constexpr std::uint64_t work_per_parent = std::max<std::uint64_t>(1, (std::uint64_t{1} << D) / 8);

template <int D>
std::uint64_t AvailableSpace<D>::refine_due(Simulator<D>& simulator, std::uint64_t work) {
    // Asked for before anything changes: the helpers may fail to start, and the classes must then stay whole.
    helpers_for(simulator.batch_threads());
    // A restored run refines before any dart has built the grid.
    simulator.ensure_grid(max_radius_ > simulator.largest_radius_seen() ? max_radius_ : simulator.largest_radius_seen());
    std::uint64_t spent = 0;
    while (!due_.empty() && spent < work) {
        DueRefinement& due = due_.front();
        const std::size_t k = index_of_class(due.low);
        RadiusClass& c = classes_[k];
        if (!gathering_) {
            ++spent;
            if (c.voxels.keys.empty()) {
                due_.erase(due_.begin());
                continue;
            }
            if (*std::max_element(c.voxels.bits.begin(), c.voxels.bits.end()) >= deepest_bits) {
                // Finer voxels would hold no more distinct proposals: keep throwing darts at these.
                c.darts_left = std::max<std::uint64_t>(1, c.voxels.count());
                due_.erase(due_.begin());
                continue;
            }
            Bits bits = c.voxels.bits;
            for (int& b : bits) {
                ++b;
            }
            if (radius_classes_ && !due.split) {
                const std::size_t before = classes_.size();
                split_class(k, bits);
                update_probabilities();
                std::vector<DueRefinement> halves;
                for (std::size_t part = k; part < k + classes_.size() - before + 1; ++part) {
                    halves.push_back({classes_[part].low, true});
                }
                due_.erase(due_.begin());
                due_.insert(due_.begin(), halves.begin(), halves.end());
                continue;
            }
            gathered_.bits = bits;
            gathered_.keys = VoxelWords(VoxelSet<D>::word_bits(bits));
            parents_read_ = 0;
            gathering_ = true;
        }
        // Whole pieces of parents, as many as the work left pays for (one at least).
        const std::size_t first = parents_read_;
        const std::size_t left = c.voxels.count() - first;
        const std::uint64_t pieces = std::min<std::uint64_t>((work - spent) / (work_per_parent<D> * parents_per_piece<D>) + 1,
                                                             left / parents_per_piece<D> + 1);
        const std::size_t parents = std::min(left, static_cast<std::size_t>(pieces) * parents_per_piece<D>);
        const VoxelSet<D>& voxels = c.voxels;
        const std::size_t w = voxels.words_per_voxel();
        keep_useful_children(
            simulator, c.low, c.high, parents,
            [&voxels, first](std::size_t v, Coordinates& ijk) { voxels.coordinates(first + v, ijk); }, voxels.bits,
            gathered_.bits, gathered_.keys,
            [this, &c, w, first](std::size_t v) {
                c.voxels.keys.release_before(w * (first + v));
                parents_read_ = first + v;
            });
        spent += work_per_parent<D> * parents;
        if (parents_read_ == c.voxels.count()) {
            finish_refinement(k);
        }
    }
    return spent;
}

template <int D>
void AvailableSpace<D>::finish_refinement(std::size_t k) {
    RadiusClass& c = classes_[k];
    c.voxels.keys = std::move(gathered_.keys);
    c.voxels.bits = gathered_.bits;
    gathered_.keys = VoxelWords();
    gathering_ = false;
    parents_read_ = 0;
    ++c.level;
    c.drawn = false;
    c.darts_left = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(darts_per_voxel * static_cast<double>(c.voxels.count())));
    due_.erase(due_.begin());
    update_measures();
}

// The classes split the radii end to end in increasing order.
template <int D>
std::size_t AvailableSpace<D>::find_class(const std::vector<RadiusClass>& classes, double low) {
    const auto at = std::lower_bound(classes.begin(), classes.end(), low,
                                     [](const RadiusClass& c, double value) { return c.low < value; });
    return at != classes.end() && at->low == low ? static_cast<std::size_t>(at - classes.begin()) : classes.size();
}

template <int D>
std::size_t AvailableSpace<D>::index_of_class(double low) const {
    const std::size_t k = find_class(classes_, low);
    if (k == classes_.size()) {
        throw std::logic_error("A refinement is due for a radius class that does not exist.");
    }
    return k;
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

// Whether the last window of plain attempts succeeded often enough to go on with them: a rule of the packing's
// acceptance times alone, so the switch is the same whatever the chunks, threads or checkpoints of the run.
template <int D>
bool AvailableSpace<D>::plain_attempts_pay(const Simulator<D>& simulator) const {
    const std::uint64_t now = simulator.statistics_.attempted_insertions;
    if (now == count_cap || now > count_cap - plain_window_) {
        return false;
    }
    const auto& times = simulator.accepted_at_;
    const std::uint64_t since = now >= plain_window_ ? now - plain_window_ : 0;
    const auto successes = static_cast<double>(times.end() - std::upper_bound(times.begin(), times.end(), since));
    return successes >= plain_success_to_build * static_cast<double>(plain_window_);
}

template <int D>
WideCount AvailableSpace<D>::draw_skip(Simulator<D>& simulator) {
    const double p = measure();
    if (p >= 1.0) {
        return 0;
    }
    // Failures before the first success of a p-coin: P(skip >= k) = (1 - p)^k. u >= 2^-53, so a skip is at
    // most about 37 / p: far inside 128 bits for any set the refinement keeps.
    const double u = 1.0 - unit_from_bits(simulator.engine_.next_u64());  // (0, 1]
    const double skip = std::floor(std::log(u) / std::log1p(-p));
    constexpr double most = 0x1p127;
    return skip < most ? static_cast<WideCount>(skip) : static_cast<WideCount>(most);
}

template <int D>
bool AvailableSpace<D>::reject(Simulator<D>& simulator, bool record_full) {
    if (record_full) {
        simulator.beyond_.rejected += 1;
        add_filling(simulator.statistics_.consecutive_rejections, simulator.beyond_.consecutive, 1);
        return false;
    }
    return simulator.reject();
}

template <int D>
double AvailableSpace<D>::draw_by_weight(RandomEngine& engine, std::size_t& k) {
    k = weights_.find(unit_from_bits(engine.next_u64()) * skip_measure_);
    const RadiusClass& c = classes_[k];
    return sampler_->sample_within(engine, c.low,
                                   k + 1 < classes_.size() ? c.high : std::numeric_limits<double>::infinity());
}

template <int D>
bool AvailableSpace<D>::fits_between_walls(double r) const {
    const double h = cover_.margin(r);
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        if (!cover_.periodic(a) && h >= cover_.length(a) - h) {
            return false;
        }
    }
    return true;
}

template <int D>
bool AvailableSpace<D>::draw_radius(Simulator<D>& simulator, double& r, std::size_t& k) {
    RandomEngine& engine = simulator.engine_;
    if (by_weight_) {
        r = draw_by_weight(engine, k);
        if (!(r >= classes_[k].low && r <= classes_[k].high)) {
            throw std::invalid_argument("radius_sampler returned a radius outside the range asked.");
        }
    } else {
        r = sampler_->sample(engine);
    }
    if (!(r >= 0.0) || !std::isfinite(ball_volume<D>(r))) {
        throw std::invalid_argument("radius_sampler returned an invalid radius.");
    }
    if (r < min_radius_) {
        throw std::invalid_argument("radius_sampler returned a radius below its min_radius().");
    }
    if (r > simulator.largest_radius_seen_) {
        simulator.largest_radius_seen_ = r;
    }
    const double m = sampler_->max_radius();
    simulator.ensure_grid(m > simulator.largest_radius_seen_ ? m : simulator.largest_radius_seen_);
    if (!by_weight_) {
        k = class_of(r);
    }
    RadiusClass& c = classes_[k];
    c.drawn = true;
    if (!fits_between_walls(r)) {
        throw std::invalid_argument("Margin is too large for the domain size.");
    }
    // Drawn from the whole law, with several classes the dart passes with probability measure / largest
    // measure (thinning).
    const double measure = c.voxels.measure();
    return by_weight_ || !(measure < skip_measure_) || unit_from_bits(engine.next_u64()) * skip_measure_ < measure;
}

template <int D>
void AvailableSpace<D>::draw_place(RandomEngine& engine, Dart& d) {
    d.voxel = draw_below(engine, classes_[d.k].voxels.count());
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        d.words[static_cast<std::size_t>(a)] = engine.next_u64();
    }
}

template <int D>
void AvailableSpace<D>::place(Dart& d) const {
    const VoxelSet<D>& voxels = classes_[d.k].voxels;
    voxels.coordinates(d.voxel, d.ijk);
    const double h = cover_.margin(d.r);
    Point<D> x;
    SPHEREFILL_UNROLL_AXES
    for (int a = 0; a < D; ++a) {
        const auto k = static_cast<std::size_t>(a);
        // The voxel's coordinate in the top bits of the word, the engine's bits below it.
        const int bits = voxels.bits[k];
        const std::uint64_t word = bits == 0 ? d.words[k] : (d.ijk[k] << (64 - bits)) | (d.words[k] >> bits);
        const double u = unit_from_bits(word);
        // The arithmetic of draw_uniform in propose_position, to the bit.
        const double low = cover_.periodic(a) ? 0.0 : h;
        const double high = cover_.periodic(a) ? cover_.length(a) : cover_.length(a) - h;
        x[a] = (high - low) * u + low;
    }
    d.candidate = wrap(cover_.box(), x);
}

// The tests of a plain attempt: walls, the sphere's own periodic image, the container, the spheres in place.
template <int D>
bool AvailableSpace<D>::passes(const Simulator<D>& simulator, const Dart& d) const {
    const Box<D>& domain = cover_.box();
    return contains(domain, d.candidate, d.r, simulator.options_.containment_padding) &&
           !(partly_periodic(domain) && simulator.overlaps_own_image(d.r)) &&
           !simulator.outside_container(d.candidate, d.r) && !simulator.overlaps_existing(d.candidate, d.r);
}

template <int D>
void AvailableSpace<D>::settle(Simulator<D>& simulator, Dart& d, bool record_full) {
    tally_dart(d);
    if (d.thinned) {
        reject(simulator, record_full);
        return;
    }
    if (!d.passes) {
        if (d.refine_after) {
            refine_after_darts(d.k);
        }
        reject(simulator, record_full);
        return;
    }
    if (record_full) {
        // The record's attempts = accepted + rejected holds with its attempt count full: one of its rejections
        // becomes this acceptance and is counted beyond instead, which leaves the exact rejections as they are.
        simulator.statistics_.rejected_insertions -= 1;
        simulator.beyond_.rejected += 1;
    }
    simulator.accept(d.candidate, d.r);
    // The new sphere usually covers the voxel it came from.
    RadiusClass& c = classes_[d.k];
    if (cover_.covered_by(bounds_of(c, d.ijk, c.voxels.bits), d.candidate, (d.r + c.low) + cover_.separation())) {
        c.voxels.remove(d.voxel);
        update_measure_of(d.k);
    }
    if (d.refine_after) {
        refine_after_darts(d.k);
    }
}

// Nothing the dart depends on has changed since it was drawn (an acceptance or a refinement comes after it is
// settled), so the measure now is the one it was drawn from.
template <int D>
void AvailableSpace<D>::tally_dart(const Dart& d) {
    ++tested_;
    if (!d.thinned && d.passes) {
        found_ += skip_measure_;
    }
}

template <int D>
void AvailableSpace<D>::tally_plain(std::uint64_t made, std::uint64_t accepted) {
    tested_ += made;
    found_ += static_cast<double>(accepted);
}

// One plain attempt conditioned on not being a certain rejection.
template <int D>
void AvailableSpace<D>::dart(Simulator<D>& simulator) {
    Statistics& statistics = simulator.statistics_;
    const bool record_full = statistics.attempted_insertions == count_cap;
    if (record_full) {
        simulator.beyond_.attempted += 1;
    } else {
        statistics.attempted_insertions += 1;
    }
    Dart d;
    d.thinned = !draw_radius(simulator, d.r, d.k);
    if (!d.thinned) {
        d.refine_after = --classes_[d.k].darts_left == 0;
        draw_place(simulator.engine_, d);
        place(d);
        if (simulator.options_.store_attempt_positions) {
            simulator.attempted_positions_.push_back(d.candidate);
        }
        d.passes = passes(simulator, d);
    }
    settle(simulator, d, record_full);
}

// The draws of dart() up to its place, for a dart drawn ahead: a dart that would throw, grow the grid (which the
// tests of the batch read meanwhile) or need the sequential path's care is refused before it changes anything.
template <int D>
bool AvailableSpace<D>::draw_ahead(Simulator<D>& simulator, Dart& d, double grid_bound) {
    RandomEngine& engine = simulator.engine_;
    double r = 0.0;
    std::size_t k = 0;
    try {
        if (by_weight_) {
            r = draw_by_weight(engine, k);
            if (!(r >= classes_[k].low && r <= classes_[k].high)) {
                return false;
            }
        } else {
            r = sampler_->sample(engine);
        }
    } catch (...) {
        return false;
    }
    if (!(r >= 0.0) || !std::isfinite(ball_volume<D>(r)) || r < min_radius_ || r > grid_bound) {
        return false;
    }
    if (!by_weight_) {
        if (r > classes_.back().high && !fully_periodic(cover_.box())) {
            return false;
        }
        k = class_of(r);
    }
    if (!fits_between_walls(r)) {
        return false;
    }
    RadiusClass& c = classes_[k];
    d.r = r;
    d.k = k;
    d.largest_before = simulator.largest_radius_seen_;
    if (r > simulator.largest_radius_seen_) {
        simulator.largest_radius_seen_ = r;
    }
    d.was_drawn = c.drawn;
    c.drawn = true;
    const double measure = c.voxels.measure();
    d.thinned = !by_weight_ && measure < skip_measure_ && !(unit_from_bits(engine.next_u64()) * skip_measure_ < measure);
    d.refine_after = false;
    d.passes = false;
    if (!d.thinned) {
        d.refine_after = --c.darts_left == 0;
        draw_place(engine, d);
    }
    d.outputs_after = engine.outputs();
    return true;
}

// Batches share the darts' tests out over the threads, but they cost the calling thread more draws (those past
// the first dart that fits are drawn again) and the threads a meeting per batch. That pays only once a test
// waits for main memory, when the spheres' grid and the voxel sets outgrow the caches: measured on 2 cores,
// batches took a saturated run of 10^6 spheres from 22.1 s to 19.5 s, and one of 10^5 from 1.40 s to 1.65 s.
// A batch size given to the simulator asks for batches from the start (for any size the results are the same).
template <int D>
bool AvailableSpace<D>::batches_pay(const Simulator<D>& simulator) {
    constexpr std::size_t batched_from_spheres = std::size_t{1} << 18;
    if (simulator.sphere_configuration_.radii.size() < batched_from_spheres && simulator.batch_size() == 0) {
        return false;
    }
    return helpers_for(simulator.batch_threads()) != nullptr && helpers_->count() > 0;
}

// Darts are nearly all rejected, and until one is accepted nothing they depend on changes: the skip's measure,
// the voxel sets, the classes' weights. So a batch of them is drawn ahead on the calling thread, exactly as
// run() would draw them one by one, while the other threads test them as they come; the batch is settled in
// order up to the first that passes, and the engine is put back to where that dart's draws left it (the darts
// after it are taken back). The packing, the counters and the engine are those of darts drawn one at a time.
template <int D>
bool AvailableSpace<D>::dart_batch(Simulator<D>& simulator, WideCount& attempts, std::uint64_t& steps) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    RandomEngine& engine = simulator.engine_;
    const RandomEngine start = engine;
    const double m = sampler_->max_radius();
    const double grid_bound = m > simulator.largest_radius_seen_ ? m : simulator.largest_radius_seen_;
    // Every thread of the batch reads the grid, which a restored simulator has not built yet (a dart alone
    // builds it as it draws its radius): it must exist, reaching every radius drawn ahead, before they start.
    simulator.ensure_grid(grid_bound);
    const std::size_t wanted = batch_size_;
    if (batch_.size() < wanted) {
        batch_.resize(wanted);
    }
    std::atomic<std::size_t> published{0};
    std::atomic<bool> drawn_all{false};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_pass{none};
    // Each thread takes a few darts at a time and places them all before it tests any, so that the loads of
    // their voxels and of the grid around them overlap instead of following one another.
    constexpr std::size_t darts_per_take = 8;
    const auto test_darts = [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            if (!batch_[i].thinned) {
                place(batch_[i]);
            }
        }
        for (std::size_t i = first; i < end && i < first_pass.load(std::memory_order_relaxed); ++i) {
            Dart& d = batch_[i];
            if (d.thinned || !(d.passes = passes(simulator, d))) {
                continue;
            }
            std::size_t best = first_pass.load(std::memory_order_relaxed);
            while (i < best && !first_pass.compare_exchange_weak(best, i, std::memory_order_relaxed)) {
            }
            break;
        }
    };
    const auto draw = [&] {
        const FlagOnExit done(drawn_all);  // also when drawing throws: the testers wait for it
        // The record's attempt count must not fill within the batch: the darts are settled as ordinary attempts.
        WideCount total = simulator.statistics_.attempted_insertions;
        // Darts drawn past the first that fits are drawn for nothing: once this far ahead of the tests, the
        // calling thread tests darts already drawn before it draws more.
        constexpr std::size_t lead = 2 * darts_per_take;
        for (std::size_t i = 0; i < wanted && first_pass.load(std::memory_order_relaxed) == none; ++i) {
            for (std::size_t taken = next.load(std::memory_order_relaxed);
                 i >= taken + lead && first_pass.load(std::memory_order_relaxed) == none;
                 taken = next.load(std::memory_order_relaxed)) {
                if (next.compare_exchange_weak(taken, taken + darts_per_take, std::memory_order_relaxed)) {
                    test_darts(taken, taken + darts_per_take);
                }
            }
            if (first_pass.load(std::memory_order_relaxed) != none) {
                break;
            }
            Dart& d = batch_[i];
            d.skip = draw_skip(simulator);
            total += d.skip + 1;
            if (total > count_cap || !draw_ahead(simulator, d, grid_bound)) {
                break;
            }
            published.store(i + 1, std::memory_order_release);
            if (d.refine_after) {
                break;
            }
        }
    };
    const auto test = [&] {
        for (;;) {
            const std::size_t first = next.fetch_add(darts_per_take, std::memory_order_relaxed);
            while (published.load(std::memory_order_acquire) < first + darts_per_take &&
                   !drawn_all.load(std::memory_order_acquire)) {
                helper_detail::spin_pause();
            }
            const std::size_t end = std::min(first + darts_per_take, published.load(std::memory_order_acquire));
            if (first >= end || first > first_pass.load(std::memory_order_relaxed)) {
                return;
            }
            test_darts(first, end);
        }
    };
    helpers_->run_if_free(draw, test);
    const std::size_t count = published.load(std::memory_order_relaxed);
    if (count == 0) {
        engine = start;
        return false;
    }
    const std::size_t last = std::min(first_pass.load(std::memory_order_relaxed), count - 1);
    for (std::size_t i = count; i-- > last + 1;) {
        Dart& d = batch_[i];
        RadiusClass& c = classes_[d.k];
        c.drawn = d.was_drawn;
        if (!d.thinned) {
            ++c.darts_left;
        }
        simulator.largest_radius_seen_ = d.largest_before;
    }
    engine = start;
    engine.discard(batch_[last].outputs_after - start.outputs());
    for (std::size_t i = 0; i <= last; ++i) {
        Dart& d = batch_[i];
        if (d.skip > 0) {
            count_certain_rejections(simulator, d.skip);
            attempts += d.skip;
            ++steps;
        }
        ++attempts;
        ++steps;
        simulator.statistics_.attempted_insertions += 1;
        settle(simulator, d, false);
    }
    // About twice the darts it took to find a place, so that most batches end in one.
    constexpr std::size_t fewest = 16;
    constexpr std::size_t most = 1024;
    batch_size_ = first_pass.load(std::memory_order_relaxed) == none ? std::min(2 * wanted, most)
                                                                     : std::clamp(2 * (last + 1), fewest, most);
    return true;
}

template <int D>
std::uint64_t AvailableSpace<D>::run(Simulator<D>& simulator, std::uint64_t budget, std::uint64_t dart_budget) {
    WideCount attempts = 0;
    std::uint64_t darts = 0;
    for (;;) {
        run_until_saturated(simulator, budget, dart_budget, attempts, darts);
        if (!(saturated() && unproven_)) {
            break;
        }
        // A saturation reached from a restored state is believed once voxels built afresh from the spheres prove
        // it; else the saved voxels were not those of the spheres, and the run goes on with fresh ones.
        unproven_ = false;
        if (!certainly_saturated(simulator, deepest_bits)) {
            classes_.clear();
            skip_drawn_ = false;
            skip_ = 0;
            build(simulator);
        }
    }
    return attempts < count_cap ? low_word(attempts) : count_cap;
}

template <int D>
void AvailableSpace<D>::run_until_saturated(Simulator<D>& simulator, std::uint64_t budget, std::uint64_t dart_budget,
                                            WideCount& attempts, std::uint64_t& darts) {
    const Options& options = simulator.options_;
    Statistics& statistics = simulator.statistics_;
    const std::uint64_t rejection_limit = options.maximum_consecutive_rejections;
    // The budget's largest value means no limit: then a skip is counted whole, however long.
    const bool unlimited = budget == count_cap;
    for (;;) {
        // A refinement the last dart made due comes before anything else, whatever limit that dart reached.
        if (!due_.empty()) {
            if (darts >= dart_budget) {
                break;
            }
            darts += refine_due(simulator, dart_budget - darts);
            continue;
        }
        if (!((unlimited || attempts < budget) && darts < dart_budget && !saturated_)) {
            break;
        }
        if (options.maximum_spheres != 0 && simulator.sphere_configuration_.radii.size() >= options.maximum_spheres) {
            break;
        }
        if (options.target_packing_fraction > 0.0 &&
            statistics.packing_fraction_simulator >= options.target_packing_fraction) {
            break;
        }
        if (rejection_limit != 0 && simulator.consecutive_rejections() >= rejection_limit) {
            break;
        }
        // Batched, darts go where nothing but an acceptance can stop the run early.
        if (built_ && !skip_drawn_ && unlimited && rejection_limit == 0 && !options.store_attempt_positions &&
            dart_budget - darts > 2 * batch_size_ && batches_pay(simulator) && dart_batch(simulator, attempts, darts)) {
            continue;
        }
        ++darts;
        if (!built_) {
            if (statistics.attempted_insertions < plain_attempts_) {
                // The plain loop of run_attempts, batched on the simulator's threads when it has them; the
                // stop rules above are its own, so it makes all n attempts unless one of them comes to hold.
                // Plain attempts come first, so `attempts` is below 2^64 here.
                const std::uint64_t n = std::min({budget - low_word(attempts), dart_budget - (darts - 1),
                                                  plain_attempts_ - statistics.attempted_insertions});
                const std::uint64_t accepted = statistics.accepted_insertions;
                const std::uint64_t made = simulator.attempt_loop(n);
                tally_plain(made, statistics.accepted_insertions - accepted);
                attempts += made;
                darts += made > 0 ? made - 1 : 0;
            } else if (plain_attempts_pay(simulator)) {
                plain_attempts_ = statistics.attempted_insertions + plain_window_;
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
            WideCount n = unlimited ? skip_ : std::min<WideCount>(skip_, budget - attempts);
            if (rejection_limit != 0) {
                n = std::min<WideCount>(n, rejection_limit - simulator.consecutive_rejections());
            }
            skip_ -= n;
            attempts += n;
            count_certain_rejections(simulator, n);
            continue;
        }
        skip_drawn_ = false;
        ++attempts;
        dart(simulator);
    }
}

// Near saturation RSA time grows without bound. The record counts until its attempt counter is full (2^64 - 1:
// it never wraps, and attempts = accepted + rejected holds in it); the rest is counted beyond it.
template <int D>
void AvailableSpace<D>::count_certain_rejections(Simulator<D>& simulator, WideCount n) {
    Statistics& statistics = simulator.statistics_;
    CountsBeyond& beyond = simulator.beyond_;
    const std::uint64_t k = low_word(std::min<WideCount>(n, count_cap - statistics.attempted_insertions));
    statistics.attempted_insertions += k;
    statistics.rejected_insertions += k;
    beyond.attempted += n - k;
    beyond.rejected += n - k;
    add_filling(statistics.consecutive_rejections, beyond.consecutive, n);
}

namespace {

// Format 2 adds the refinements due; a state of format 1 has none.
constexpr std::uint64_t state_format = 2;

// Reads the words of a state() in order, refusing to read past their end.
class StateReader {
public:
    explicit StateReader(std::span<const std::uint64_t> words) : words_(words) {}
    std::uint64_t next() {
        if (at_ == words_.size()) {
            throw std::invalid_argument("The voxel state ends early.");
        }
        return words_[at_++];
    }
    std::uint64_t next_below(std::uint64_t bound, const char* what) {
        const std::uint64_t value = next();
        if (value >= bound) {
            throw std::invalid_argument(std::string("The voxel state's ") + what + " is out of range.");
        }
        return value;
    }
    double next_real() { return std::bit_cast<double>(next()); }
    std::size_t left() const { return words_.size() - at_; }

private:
    std::span<const std::uint64_t> words_;
    std::size_t at_ = 0;
};

}  // namespace

template <int D>
std::vector<std::uint64_t> AvailableSpace<D>::state() const {
    std::vector<std::uint64_t> words;
    words.reserve(64);
    words.insert(words.end(), {state_format, static_cast<std::uint64_t>(D), built_, saturated_, plain_attempts_});
    for (const int b : bits_) {
        words.push_back(static_cast<std::uint64_t>(b));
    }
    words.insert(words.end(), {skip_drawn_, low_word(skip_), high_word(skip_), classes_.size()});
    const std::size_t gathering = gathering_ ? index_of_class(due_.front().low) : classes_.size();
    for (std::size_t k = 0; k < classes_.size(); ++k) {
        const RadiusClass& c = classes_[k];
        words.insert(words.end(), {std::bit_cast<std::uint64_t>(c.low), std::bit_cast<std::uint64_t>(c.high),
                                   static_cast<std::uint64_t>(c.level), c.darts_left, c.drawn});
        for (const int b : c.voxels.bits) {
            words.push_back(static_cast<std::uint64_t>(b));
        }
        append_class_voxels(k, k == gathering, words);
    }
    words.push_back(due_.size());
    for (const DueRefinement& due : due_) {
        words.insert(words.end(), {std::bit_cast<std::uint64_t>(due.low), due.split});
    }
    return words;
}

template <int D>
void AvailableSpace<D>::append_class_voxels(std::size_t k, bool gathering, std::vector<std::uint64_t>& words) const {
    const VoxelSet<D>& voxels = classes_[k].voxels;
    const std::size_t count_at = words.size();
    words.push_back(0);
    std::size_t first_unread = 0;
    if (gathering) {
        // Children of one parent stand together, in the parents' order.
        Coordinates ijk;
        Coordinates previous;
        for (std::size_t v = 0; v < gathered_.count(); ++v) {
            gathered_.coordinates(v, ijk);
            for (std::uint64_t& i : ijk) {
                i >>= 1;
            }
            if (v == 0 || ijk != previous) {
                VoxelSet<D>::append(words, ijk, voxels.bits);
                previous = ijk;
            }
        }
        first_unread = parents_read_ * voxels.words_per_voxel();
    }
    for (std::size_t i = first_unread; i < voxels.keys.size(); ++i) {
        words.push_back(voxels.keys[i]);
    }
    words[count_at] = words.size() - count_at - 1;
}

// A saved state is checked against everything it can be checked against without running: its counts and ranges,
// the radius classes against the sampler, each class's voxels distinct and its darts before a refinement within
// what its voxels and the spheres placed since allow, the plain start against the attempts made. Whether the run is
// saturated is not read but derived (the lowest class empty), and proven by voxels built afresh from the spheres
// before it is believed: here for a state that says so, in run() for a saturation reached from a restored state.
// A voxel left out of a state can only end a run early, and that is caught so.
template <int D>
void AvailableSpace<D>::restore_state(Simulator<D>& simulator, std::span<const std::uint64_t> words) {
    StateReader in(words);
    const std::uint64_t format = in.next();
    if ((format != 1 && format != state_format) || in.next() != static_cast<std::uint64_t>(D)) {
        throw std::invalid_argument("The voxel state is of another format or dimension.");
    }
    const bool built = in.next_below(2, "built flag") != 0;
    const bool saturated = in.next_below(2, "saturated flag") != 0;
    const std::uint64_t plain_attempts = in.next();
    for (const int b : bits_) {
        if (in.next() != static_cast<std::uint64_t>(b)) {
            throw std::invalid_argument("The voxel state's base voxels are not those of this box and sampler.");
        }
    }
    const bool skip_drawn = in.next_below(2, "skip flag") != 0;
    const std::uint64_t skip_low = in.next();
    const WideCount skip = (static_cast<WideCount>(in.next()) << 64) | skip_low;
    const std::uint64_t count = in.next_below(in.left() / (5 + D + 1) + 1, "class count");
    std::vector<RadiusClass> classes;
    classes.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        RadiusClass c;
        c.low = in.next_real();
        c.high = in.next_real();
        if (!(min_radius_ <= c.low && c.low <= c.high && c.high <= max_radius_)) {
            throw std::invalid_argument("The voxel state's radius classes lie outside the sampler's radii.");
        }
        c.level = static_cast<int>(in.next_below(deepest_bits + 1, "level"));
        c.darts_left = in.next();
        c.drawn = in.next_below(2, "drawn flag") != 0;
        for (int& b : c.voxels.bits) {
            b = static_cast<int>(in.next_below(deepest_bits + 1, "voxel bits"));
        }
        c.voxels.keys = VoxelWords(VoxelSet<D>::word_bits(c.voxels.bits));
        const std::uint64_t keys = in.next_below(in.left() + 1, "voxel count");
        const std::size_t per_voxel = c.voxels.words_per_voxel();
        if (keys % per_voxel != 0) {
            throw std::invalid_argument("The voxel state's voxels are cut short.");
        }
        const int total = VoxelSet<D>::total(c.voxels.bits);
        for (std::uint64_t i = 0; i < keys; ++i) {
            const std::uint64_t key = in.next();
            const int b = per_voxel == 1 ? total : c.voxels.bits[static_cast<std::size_t>(i % per_voxel)];
            if (b < 64 && key >> b != 0) {
                throw std::invalid_argument("A voxel of the voxel state lies outside the box.");
            }
            c.voxels.keys.push_back(key);
        }
        classes.push_back(std::move(c));
    }
    std::vector<DueRefinement> due;
    if (format != 1) {
        const std::uint64_t refinements = in.next_below(in.left() / 2 + 1, "count of refinements due");
        for (std::uint64_t i = 0; i < refinements; ++i) {
            const double low = in.next_real();
            due.push_back({low, in.next_below(2, "halved flag") != 0});
        }
    }
    if (in.left() != 0 || (built && classes.empty())) {
        throw std::invalid_argument("The voxel state does not hold what its counts say.");
    }
    check_restored_classes(classes);
    const std::vector<bool> refining = check_restored_refinements(classes, due);
    for (std::size_t k = 0; k < classes.size(); ++k) {
        check_restored_class(classes[k], simulator.sphere_configuration_.radii.size(), refining[k]);
    }
    const std::uint64_t attempted = simulator.statistics_.attempted_insertions;
    if (!built && (!classes.empty() || skip_drawn || skip != 0 || saturated || plain_attempts < plain_window_ ||
                   plain_attempts - plain_window_ > attempted)) {
        throw std::invalid_argument("The voxel state's plain start is not one of this run.");
    }
    classes_ = std::move(classes);
    due_ = std::move(due);
    gathering_ = false;
    parents_read_ = 0;
    built_ = built;
    plain_attempts_ = plain_attempts;
    skip_measure_ = 1.0;
    if (built_) {
        update_probabilities();
        update_measures();
    }
    if (saturated != saturated_) {
        throw std::invalid_argument("The voxel state says the run is saturated where its voxels say otherwise.");
    }
    // A skip is at most about 37 / p certain rejections (see draw_skip), none once nothing is left.
    if (skip_drawn && (saturated_ ? skip != 0 : static_cast<double>(skip) > 37.0 / skip_measure_ + 1.0)) {
        throw std::invalid_argument("The voxel state's skip is longer than any the run could draw.");
    }
    if (saturated_ && !certainly_saturated(simulator, deepest_bits)) {
        throw std::invalid_argument("The voxel state says the run is saturated, but its spheres leave room.");
    }
    skip_drawn_ = skip_drawn;
    skip_ = skip;
    unproven_ = !saturated_;
}

template <int D>
void AvailableSpace<D>::check_restored_class(const RadiusClass& c, std::size_t spheres, bool refining) const {
    // Each refinement adds at most a bit along an axis to the base voxels.
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        if (c.voxels.bits[a] < bits_[a] || c.voxels.bits[a] - bits_[a] > c.level) {
            throw std::invalid_argument("The voxel state's voxels do not have the bits of their level.");
        }
    }
    // Classes are halved as their voxels are refined until they are no wider than a voxel (see split_class):
    // so a refinement splits a class in two at most.
    if (c.high - c.low > std::max(voxel_edge(c.voxels.bits), narrowest_class * max_radius_) * (1.0 + 1e-6)) {
        throw std::invalid_argument("The voxel state's radius classes are wider than their voxels.");
    }
    // A class holds at most as many darts as it had voxels at its last refinement, and since then each sphere
    // placed took at most one of them away. (A class whose refinement is due gets its darts anew, and may have
    // been saved without the parents that had no useful child.)
    const std::size_t count = c.voxels.count();
    if (!refining && count > 0 && c.darts_left > count + spheres + 1) {
        throw std::invalid_argument("The voxel state's darts before a refinement are more than its voxels allow.");
    }
    const std::size_t w = c.voxels.words_per_voxel();
    std::vector<std::size_t> order(count);
    for (std::size_t v = 0; v < count; ++v) {
        order[v] = v;
    }
    const auto word = [&c, w](std::size_t v, std::size_t i) { return c.voxels.keys[w * v + i]; };
    const auto before = [&](std::size_t u, std::size_t v) {
        for (std::size_t i = 0; i < w; ++i) {
            if (word(u, i) != word(v, i)) {
                return word(u, i) < word(v, i);
            }
        }
        return false;
    };
    std::sort(order.begin(), order.end(), before);
    for (std::size_t v = 1; v < count; ++v) {
        if (!before(order[v - 1], order[v])) {
            throw std::invalid_argument("A voxel of the voxel state stands in it twice.");
        }
    }
}

// Each refinement due is of a class that stands, once; a class is halved only before its first round, and one
// out of darts has its refinement due.
template <int D>
std::vector<bool> AvailableSpace<D>::check_restored_refinements(const std::vector<RadiusClass>& classes,
                                                                const std::vector<DueRefinement>& due) const {
    std::vector<bool> listed(classes.size(), false);
    for (const DueRefinement& d : due) {
        const std::size_t k = find_class(classes, d.low);
        if (k == classes.size() || listed[k] || (d.split && !radius_classes_)) {
            throw std::invalid_argument("The voxel state's refinements due are not of its radius classes.");
        }
        listed[k] = true;
    }
    for (std::size_t k = 0; k < classes.size(); ++k) {
        if (classes[k].darts_left == 0 && !listed[k]) {
            throw std::invalid_argument("The voxel state's darts before a refinement must be at least 1.");
        }
    }
    return listed;
}

// The classes split the sampler's radii [min_radius, max_radius] into ranges that meet end to end (one class when
// radii do not vary), as the halving of classes leaves them.
template <int D>
void AvailableSpace<D>::check_restored_classes(const std::vector<RadiusClass>& classes) const {
    if (classes.empty()) {
        return;
    }
    bool joined = classes.front().low == min_radius_ && classes.back().high == max_radius_ &&
                  (radius_classes_ || classes.size() == 1);
    for (std::size_t k = 0; k + 1 < classes.size(); ++k) {
        joined = joined && classes[k].high == classes[k + 1].low;
    }
    if (!joined) {
        throw std::invalid_argument("The voxel state's radius classes do not cover the sampler's radii end to end.");
    }
}

SPHEREFILL_INSTANTIATE(template class AvailableSpace)

}  // namespace spherefill
