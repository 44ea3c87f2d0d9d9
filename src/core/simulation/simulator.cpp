#include "core/simulation/simulator.hpp"

#include "core/geometry/dimensions.hpp"
#include "core/simulation/storage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace spherefill {

namespace {

std::uint64_t choose_seed(std::uint64_t requested) {
    if (requested != 0) {
        return requested;
    }
    std::random_device device;
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(device()));
}

// Below this the automatic cell size is clamped, so that a radius bound of 0 still gives a valid grid.
constexpr double smallest_cell_size = 1e-12;
// Headroom of an automatic rebuild, so that a creeping radius bound rebuilds only rarely.
constexpr double rebuild_headroom = 1.25;

// Along a periodic axis a sphere meets its own image one box length away; infinite when no axis wraps.
template <int D>
double shortest_periodic_length(const Box<D>& box) {
    double shortest = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        if (box.periodic[k] && box.lengths[k] < shortest) {
            shortest = box.lengths[k];
        }
    }
    return shortest;
}

// Not a radius: NaN, negative, infinite, or so large that the ball's volume overflows.
template <int D>
bool invalid_radius(double r) {
    return !(r >= 0.0) || !std::isfinite(ball_volume<D>(r));
}

}  // namespace

// Atomic, so that a call from another thread (the bindings run without the interpreter lock) is refused too.
template <int D>
Simulator<D>::BusyGuard::BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true, std::memory_order_acquire)) {
        throw std::runtime_error(
            "Simulator is busy: run, attempt, reset and restore cannot be called while one of its attempts is in "
            "progress.");
    }
}

template <int D>
Simulator<D>::Simulator(const Box<D>& box, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options)
    : box_(box),
      volume_(box_volume(box)),
      radius_sampler_(std::move(radius_sampler)),
      options_(options),
      engine_(choose_seed(options.random_seed)),
      shortest_periodic_length_(shortest_periodic_length(box)),
      fully_periodic_(fully_periodic(box)),
      partly_periodic_(partly_periodic(box)) {
    if constexpr (D == 3) {
        record_.domain = make_domain(box.lengths[0], box.lengths[1], box.lengths[2], box.periodic[0], box.periodic[1],
                                     box.periodic[2]);
    }
    if (!radius_sampler_) {
        throw std::invalid_argument("radius_sampler must be valid.");
    }
    reset();
}

// The record is kept as given (a Domain may say "periodic" through its one flag or through all three axes).
template <int D>
Simulator<D>::Simulator(const Domain& domain, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options)
    requires(D == 3)
    : Simulator(box_of(domain), std::move(radius_sampler), options) {
    record_.domain = domain;
}

template <int D>
Simulator<D>::Simulator(std::shared_ptr<const Container<D>> container, std::shared_ptr<RadiusSampler> radius_sampler,
                        const Options& options)
    : Simulator(container ? container->box() : throw std::invalid_argument("container must be valid."),
                std::move(radius_sampler), options) {
    container_ = std::move(container);
    volume_ = container_->volume();
}

template <int D>
void Simulator<D>::reset() {
    const BusyGuard guard(busy_);
    release(sphere_configuration_.positions);
    release(sphere_configuration_.radii);
    statistics_ = Statistics{};
    largest_radius_seen_ = 0.0;
    grid_.reset();
    release(attempted_positions_);
    release(accepted_at_);
    accepted_at_high_.clear();
    beyond_ = CountsBeyond{};
    volume_sum_ = 0.0;
    available_space_.reset();
}

template <int D>
void Simulator<D>::restore(std::span<const Point<D>> positions, std::span<const double> radii,
                           std::span<const std::uint64_t> accepted_at, const Statistics& statistics,
                           const RandomEngine& engine, double largest_radius_seen,
                           std::span<const Point<D>> attempted_positions, const CountsBeyond& beyond,
                           const TimeHighWords& accepted_at_high) {
    const BusyGuard guard(busy_);
    if (positions.size() != radii.size() || accepted_at.size() != radii.size()) {
        throw std::invalid_argument("positions, radii and accepted_at must describe the same number of spheres.");
    }
    for (const double r : radii) {
        if (invalid_radius<D>(r)) {
            throw std::invalid_argument("radii must be finite and not negative.");
        }
    }
    // Built aside first, so that running out of memory leaves the simulator as it was.
    Spheres<D> spheres;
    spheres.positions.assign(positions.begin(), positions.end());
    spheres.radii.assign(radii.begin(), radii.end());
    std::vector<Point<D>> attempted(attempted_positions.begin(), attempted_positions.end());
    LargeVector<std::uint64_t> times(accepted_at.begin(), accepted_at.end());
    TimeHighWords high(accepted_at_high);

    sphere_configuration_ = std::move(spheres);
    attempted_positions_ = std::move(attempted);
    accepted_at_ = std::move(times);
    accepted_at_high_ = std::move(high);
    beyond_ = beyond;
    grid_.reset();
    engine_ = engine;
    largest_radius_seen_ = largest_radius_seen;
    volume_sum_ = total_ball_volume<D>(sphere_configuration_.radii);
    statistics_ = statistics;
    statistics_.sphere_count = sphere_configuration_.radii.size();
    statistics_.packing_fraction_simulator = volume_sum_ / volume_;
}

template <int D>
void Simulator<D>::restore_available_space(std::span<const std::uint64_t> words) {
    const BusyGuard guard(busy_);
    auto space = std::make_unique<AvailableSpace<D>>(*this);
    space->restore_state(*this, words);
    available_space_ = std::move(space);
}

template <int D>
void Simulator<D>::release_grid() {
    const BusyGuard guard(busy_);
    grid_.reset();
}

template <int D>
double Simulator<D>::separation_addition() const {
    const double add = options_.minimum_center_separation_addition;
    return add > 0.0 ? add : 0.0;
}

template <int D>
void Simulator<D>::rebuild_grid(double cell_size) {
    auto grid = std::make_unique<SpatialHashGrid<D>>(cell_size, box_);
    reserve_for_expected_spheres(*grid);
    const auto& positions = sphere_configuration_.positions;
    const auto& radii = sphere_configuration_.radii;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        grid->insert(i, positions[i], radii[i]);
    }
    grid_ = std::move(grid);
}

template <int D>
void Simulator<D>::ensure_grid(double radius_bound) {
    // Two spheres of radius at most radius_bound overlap only when their centres are closer than this.
    const double reach = 2.0 * radius_bound + separation_addition();
    const double fixed = options_.spatial_grid_cell_size;
    if (fixed > 0.0) {
        if (!grid_) {
            rebuild_grid(fixed);
        }
    } else {
        const double needed = reach > smallest_cell_size ? reach : smallest_cell_size;
        if (!grid_) {
            rebuild_grid(needed);
        } else if (needed > grid_->cell_size()) {
            rebuild_grid(rebuild_headroom * needed);
        }
    }
    grid_->set_reach(reach);
}

// A large run's sphere arrays and grid records would otherwise grow by doubling, and each doubling holds the old
// array and its copy at once: the peak of a plain run just past a doubling. (A saturating run's peak comes later,
// with its voxel sets, and is not moved by this.) Large blocks are mapped on their own
// (storage.hpp), so capacity that is reserved but never reached costs address space, not memory. The estimate
// is the saturated fraction of monodisperse RSA with a tenth to spare, for the smallest radius the sampler
// draws, or the target fraction or sphere limit when lower; it is capped at an eighth of the machine's memory,
// and a run that outgrows it grows by doubling as before.
template <int D>
std::size_t Simulator<D>::expected_sphere_count() const {
    const double smallest = radius_sampler_->min_radius();
    if (!(smallest > 0.0)) {
        return 0;
    }
    double fraction = 1.1 * rsa_saturation_fraction<D>;
    if (options_.target_packing_fraction > 0.0) {
        fraction = std::min(fraction, options_.target_packing_fraction);
    }
    double count = std::ceil(volume_ * fraction / ball_volume<D>(smallest));
    if (options_.maximum_spheres != 0) {
        count = std::min(count, static_cast<double>(options_.maximum_spheres));
    }
    const double bytes_per_sphere =
        sizeof(Point<D>) + sizeof(double) + sizeof(std::uint64_t) + SpatialHashGrid<D>::bytes_per_record();
    count = std::min(count, static_cast<double>(physical_memory_bytes() / 8) / bytes_per_sphere);
    return count >= 1.0 ? static_cast<std::size_t>(count) : 0;
}

template <int D>
void Simulator<D>::reserve_for_expected_spheres(SpatialHashGrid<D>& grid) {
    const std::size_t expected = expected_sphere_count();
    if (expected <= sphere_configuration_.radii.capacity()) {
        return;
    }
    try {
        sphere_configuration_.positions.reserve(expected);
        sphere_configuration_.radii.reserve(expected);
        accepted_at_.reserve(expected);
        grid.reserve(expected);
    } catch (const std::bad_alloc&) {
        // Only a saving: without the room the arrays grow as they go.
    }
}

// Periodic axes draw over the whole edge, closed ones keep the margin from both walls; axis by axis, in order.
template <int D>
Point<D> Simulator<D>::propose_position(double margin) {
    Point<D> c;
    // Most boxes wrap every axis: then no margin applies.
    if (fully_periodic_) {
        SPHEREFILL_UNROLL_AXES
        for (int axis = 0; axis < D; ++axis) {
            c[axis] = draw_uniform(engine_, 0.0, box_.lengths[static_cast<std::size_t>(axis)]);
        }
        return wrap(box_, c);
    }
    const double h = margin > 0.0 ? margin : 0.0;
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        if (!box_.periodic[k] && h >= box_.lengths[k] - h) {
            throw std::invalid_argument("Margin is too large for the domain size.");
        }
    }
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        c[axis] = box_.periodic[k] ? draw_uniform(engine_, 0.0, box_.lengths[k])
                                   : draw_uniform(engine_, h, box_.lengths[k] - h);
    }
    return wrap(box_, c);
}

template <int D>
bool Simulator<D>::overlaps_existing(const Point<D>& candidate, double radius) const {
    if (sphere_configuration_.radii.empty()) {
        return false;
    }
    if (fully_periodic_ && grid_->queries_read_every_cell()) {
        // A box a few diameters wide (high dimensions): a query reads every sphere, and the nearest image lies
        // across a face about as often as not, which branches on the wrap would guess wrong half the time.
        const double separation = separation_addition();
        return grid_->any_neighbor(candidate, [&](const FiledSphere<D>& sphere) {
            const double s = (sphere.radius + radius) + separation;
            return s * s > squared_distance_wrapped(candidate, sphere.center);
        });
    }
    return grid_->any_neighbor(candidate,
                               [&](const FiledSphere<D>& sphere) { return overlaps(candidate, radius, sphere); });
}

// squared_distance in a periodic box to the bit, each axis's image chosen by selection instead of a branch.
template <int D>
double Simulator<D>::squared_distance_wrapped(const Point<D>& a, const Point<D>& b) const {
    double sum = 0.0;
    SPHEREFILL_UNROLL_AXES
    for (int axis = 0; axis < D; ++axis) {
        const auto k = static_cast<std::size_t>(axis);
        const double d = a[axis] - b[axis];
        const double length = box_.lengths[k];
        const double half = 0.5 * length;
        // L, -L or 0 as minimum_image picks them (d - (-L) is d + L exactly, and d - 0 is d), from the
        // comparisons as numbers rather than jumps.
        const double shift = length * static_cast<double>(d > half) - length * static_cast<double>(d < -half);
        const double image = d - shift;
        sum = axis == 0 ? image * image : sum + image * image;
    }
    return sum;
}

template <int D>
bool Simulator<D>::overlaps(const Point<D>& candidate, double radius, const FiledSphere<D>& sphere) const {
    const double d2 = squared_distance(box_, candidate, sphere.center);
    const double s = (sphere.radius + radius) + separation_addition();
    return s * s > d2;
}

template <int D>
bool Simulator<D>::attempt_single_insertion() {
    const BusyGuard guard(busy_);
    return attempt();
}

template <int D>
bool Simulator<D>::attempt() {
    statistics_.attempted_insertions += 1;
    const double r = radius_sampler_->sample(engine_);
    if (invalid_radius<D>(r)) {
        throw std::invalid_argument("radius_sampler returned an invalid radius.");
    }
    if (r > largest_radius_seen_) {
        largest_radius_seen_ = r;
    }
    const double m = radius_sampler_->max_radius();
    ensure_grid(m > largest_radius_seen_ ? m : largest_radius_seen_);
    const double padding = options_.containment_padding > 0.0 ? options_.containment_padding : 0.0;
    const Point<D> candidate = propose_position(padding + r);
    if (options_.store_attempt_positions) {
        attempted_positions_.push_back(candidate);
    }
    if (!fully_periodic_ && !contains(box_, candidate, r, options_.containment_padding)) {
        return reject();
    }
    if (partly_periodic_ && overlaps_own_image(r)) {
        return reject();
    }
    if (outside_container(candidate, r)) {
        return reject();
    }
    if (overlaps_existing(candidate, r)) {
        return reject();
    }
    accept(candidate, r);
    return true;
}

template <int D>
bool Simulator<D>::overlaps_own_image(double radius) const {
    const double reach = (radius + radius) + separation_addition();
    return reach > shortest_periodic_length_;
}

template <int D>
bool Simulator<D>::outside_container(const Point<D>& candidate, double radius) const {
    if (!container_) {
        return false;
    }
    const double padding = options_.containment_padding > 0.0 ? options_.containment_padding : 0.0;
    return !container_->admits(candidate, padding + radius);
}

template <int D>
bool Simulator<D>::reject() {
    statistics_.rejected_insertions += 1;
    statistics_.consecutive_rejections += 1;
    return false;
}

template <int D>
void Simulator<D>::accept(const Point<D>& candidate, double radius) {
    add_sphere(wrap(box_, candidate), radius);
    statistics_.consecutive_rejections = 0;
    beyond_.consecutive = 0;
    statistics_.accepted_insertions += 1;
}

template <int D>
void Simulator<D>::place(const Point<D>& position, double radius) {
    const BusyGuard guard(busy_);
    if (invalid_radius<D>(radius)) {
        throw std::invalid_argument("A placed sphere needs a finite radius >= 0.");
    }
    for (int axis = 0; axis < D; ++axis) {
        if (!std::isfinite(position[axis])) {
            throw std::invalid_argument("A placed sphere needs a finite centre.");
        }
    }
    add_sphere(wrap(box_, position), radius);
    if (radius > largest_radius_seen_) {
        largest_radius_seen_ = radius;
    }
}

template <int D>
void Simulator<D>::add_sphere(const Point<D>& position, double radius) {
    auto& positions = sphere_configuration_.positions;
    auto& radii = sphere_configuration_.radii;
    const std::size_t index = radii.size();
    // Allocate first, so that running out of memory leaves the spheres, the grid and the statistics as they were.
    reserve_one_more(positions);
    reserve_one_more(radii);
    reserve_one_more(accepted_at_);
    const WideCount time = attempted_insertions();
    const std::uint64_t high = high_word(time);
    if (high != (accepted_at_high_.empty() ? 0 : accepted_at_high_.back().second)) {
        accepted_at_high_.emplace_back(index, high);
    }
    // Before the first attempt there is no grid yet; building it files every sphere.
    if (grid_) {
        grid_->insert(index, position, radius);
    }
    positions.push_back(position);
    radii.push_back(radius);
    accepted_at_.push_back(low_word(time));

    const std::uint64_t n = radii.size();
    statistics_.sphere_count = n;
    volume_sum_ = volume_sum_ + ball_volume<D>(radius);
    statistics_.packing_fraction_simulator = volume_sum_ / volume_;
    if (n == 1) {
        statistics_.radius_min = radius;
        statistics_.radius_max = radius;
        statistics_.radius_mean = radius;
    } else {
        if (radius < statistics_.radius_min) {
            statistics_.radius_min = radius;
        }
        if (radius > statistics_.radius_max) {
            statistics_.radius_max = radius;
        }
        const double count = static_cast<double>(n);
        statistics_.radius_mean = radius / count + ((count - 1.0) * statistics_.radius_mean) / count;
    }
}

template <int D>
void Simulator<D>::complete_final_statistics() {
    const auto& radii = sphere_configuration_.radii;
    const std::size_t n = radii.size();
    if (n == 0) {
        return;
    }
    LargeVector<double> sorted(radii.begin(), radii.end());
    std::sort(sorted.begin(), sorted.end());
    statistics_.radius_median =
        (n % 2 == 1) ? sorted[n / 2] : (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
    const double mean = statistics_.radius_mean;
    double squares = 0.0;
    for (const double r : radii) {
        squares = squares + (r - mean) * (r - mean);
    }
    statistics_.radius_std = std::sqrt(squares / static_cast<double>(n));
    statistics_.packing_fraction_geometry = total_ball_volume<D>(radii) / volume_;
}

template <int D>
bool Simulator<D>::stop_rule_holds() const {
    if (options_.maximum_spheres != 0 && sphere_configuration_.radii.size() >= options_.maximum_spheres) {
        return true;
    }
    if (options_.target_packing_fraction > 0.0 &&
        statistics_.packing_fraction_simulator >= options_.target_packing_fraction) {
        return true;
    }
    const std::uint64_t limit = options_.maximum_consecutive_rejections;
    return limit != 0 && (statistics_.consecutive_rejections >= limit ||
                          (beyond_.consecutive != 0 && consecutive_rejections() >= limit));
}

template <int D>
std::uint64_t Simulator<D>::run_attempts(std::uint64_t budget) {
    const BusyGuard guard(busy_);
    return attempt_loop(budget);
}

template <int D>
std::uint64_t Simulator<D>::attempt_loop(std::uint64_t budget) {
    if (batch_runner_) {
        return batch_runner_->run(*this, budget);
    }
    std::uint64_t attempts = 0;
    while (attempts < budget && !stop_rule_holds()) {
        ++attempts;
        attempt();
    }
    return attempts;
}

template <int D>
std::uint64_t Simulator<D>::run_voxel_attempts(std::uint64_t budget, std::uint64_t work) {
    const BusyGuard guard(busy_);
    if (!available_space_) {
        available_space_ = std::make_unique<AvailableSpace<D>>(*this);
    }
    return available_space_->run(*this, budget, work);
}

template <int D>
void Simulator<D>::set_batching(unsigned threads, std::size_t batch_size) {
    batch_runner_ = threads > 0 ? std::make_unique<BatchRunner<D>>(threads, batch_size) : nullptr;
}

template <int D>
void Simulator<D>::complete_run() {
    const BusyGuard guard(busy_);
    attempt_loop(options_.maximum_attempts);
    complete_final_statistics();
}

template <int D>
Result Simulator<D>::run()
    requires(D == 3)
{
    complete_run();
    const auto& positions = sphere_configuration_.positions;
    const auto& radii = sphere_configuration_.radii;
    return Result{record_.domain, {positions.begin(), positions.end()}, {radii.begin(), radii.end()}, {}, {}};
}

SPHEREFILL_INSTANTIATE(template class Simulator)
}  // namespace spherefill
