/*
 * Fills a box with spheres by random insertion: an attempt draws a radius and then a centre, and
 * keeps the sphere only if it passes the containment and overlap tests. Accepted spheres live in
 * parallel arrays that, with the statistics and the running volume sum, form the lasting state.
 * The spatial grid is only an index over those arrays, so it can be dropped and is built again by
 * the next attempt. Methods that run attempts or replace spheres take the busy flag once at the
 * top, and the helpers beneath them rely on it being held.
 */
#include "simulator.hpp"

#include "storage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace spherefill {

namespace {

// A request of 0 means "pick one": the seed then comes from the system's random device and fits in
// 32 bits. Other values are used unchanged, which makes a run repeatable.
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
double shortest_periodic_length(const Domain& domain) {
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    double shortest = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        if (periodic_along(domain, axis) && lengths[axis] < shortest) {
            shortest = lengths[axis];
        }
    }
    return shortest;
}

}  // namespace

// Atomic, so that a call from another thread (the bindings run without the interpreter lock) is refused too.
Simulator::BusyGuard::BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
    // The exchange sets the flag and reads its old value in one step, so of two simultaneous
    // callers only one sees false. When this throws, the guard's destructor does not run, so the
    // flag stays set for the call that holds it.
    if (busy_.exchange(true, std::memory_order_acquire)) {
        throw std::runtime_error(
            "Simulator is busy: run, attempt, reset and restore cannot be called while one of its attempts is in "
            "progress.");
    }
}

Simulator::Simulator(const Domain& domain, std::shared_ptr<RadiusSampler> radius_sampler, const Options& options)
    : domain_(domain),
      radius_sampler_(std::move(radius_sampler)),
      options_(options),
      engine_(choose_seed(options.random_seed)),
      shortest_periodic_length_(shortest_periodic_length(domain)) {
    if (!radius_sampler_) {
        throw std::invalid_argument("radius_sampler must be valid.");
    }
    reset();
}

// Clears the spheres, the statistics and what was derived from them, but leaves the random engine
// where it stands: a run after a reset continues the random sequence rather than repeating it.
void Simulator::reset() {
    const BusyGuard guard(busy_);
    release(sphere_configuration_.positions);
    release(sphere_configuration_.radii);
    statistics_ = Statistics{};
    largest_radius_seen_ = 0.0;
    grid_.reset();
    release(attempted_positions_);
    release(accepted_at_);
    volume_sum_ = 0.0;
    available_space_.reset();
}

// Replaces the state with a saved one. The radii are checked before anything is changed; centres
// are taken as given, without wrapping. The sphere count and the packing fraction are recomputed
// from the radii, while the other statistics, such as the running mean and the attempt count, come
// from the caller.
void Simulator::restore(std::span<const Vec3> positions, std::span<const double> radii,
                        std::span<const std::uint64_t> accepted_at, const Statistics& statistics, const RandomEngine& engine, double largest_radius_seen,
                        std::span<const Vec3> attempted_positions) {
    const BusyGuard guard(busy_);
    if (positions.size() != radii.size() || accepted_at.size() != radii.size()) {
        throw std::invalid_argument("positions, radii and accepted_at must describe the same number of spheres.");
    }
    for (const double r : radii) {
        if (!(r >= 0.0) || !std::isfinite(sphere_volume(r))) {
            throw std::invalid_argument("radii must be finite and not negative.");
        }
    }
    // Built aside first, so that running out of memory leaves the simulator as it was.
    SphereConfiguration spheres;
    spheres.positions.assign(positions.begin(), positions.end());
    spheres.radii.assign(radii.begin(), radii.end());
    std::vector<Vec3> attempted(attempted_positions.begin(), attempted_positions.end());
    LargeVector<std::uint64_t> times(accepted_at.begin(), accepted_at.end());

    sphere_configuration_ = std::move(spheres);
    attempted_positions_ = std::move(attempted);
    accepted_at_ = std::move(times);
    grid_.reset();
    engine_ = engine;
    largest_radius_seen_ = largest_radius_seen;
    // Sums in index order from 0.0, the same order in which add_sphere accumulates, so continuing
    // from here gives the same floating-point sum as an uninterrupted run.
    volume_sum_ = total_volume(sphere_configuration_.radii);
    statistics_ = statistics;
    statistics_.sphere_count = sphere_configuration_.radii.size();
    statistics_.packing_fraction_simulator = volume_sum_ / box_volume(domain_);
}

void Simulator::release_grid() {
    const BusyGuard guard(busy_);
    grid_.reset();
}

// A negative or NaN option counts as 0, so the addition can only push spheres further apart.
double Simulator::separation_addition() const {
    const double add = options_.minimum_center_separation_addition;
    return add > 0.0 ? add : 0.0;
}

// Files the spheres under their array index. The new grid is filled aside and swapped in last, so
// an exception on the way leaves the old one in place.
void Simulator::rebuild_grid(double cell_size) {
    auto grid = std::make_unique<SpatialHashGrid>(cell_size, domain_);
    const auto& positions = sphere_configuration_.positions;
    const auto& radii = sphere_configuration_.radii;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        grid->insert(i, positions[i], radii[i]);
    }
    grid_ = std::move(grid);
}

// Must run before each overlap query, since it creates the grid and tells it how far to look. With
// a fixed cell size the grid is built once and only the reach changes. Otherwise cells are at
// least as wide as the reach: a bound of 1 with no addition gives cells of 2; if the bound rises
// to 1.1, 2.2 are needed and the rebuild uses 2.75, which lasts until the bound passes 1.375.
void Simulator::ensure_grid(double radius_bound) {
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

// Draws x, y and z in separate statements because the order of the draws is part of a repeatable
// run; as function arguments their order would be unspecified. A fully periodic box has no walls,
// so the margin is ignored there.
Vec3 Simulator::propose_position(double margin) {
    if (fully_periodic(domain_)) {
        const double x = draw_uniform(engine_, 0.0, domain_.length_x);
        const double y = draw_uniform(engine_, 0.0, domain_.length_y);
        const double z = draw_uniform(engine_, 0.0, domain_.length_z);
        return wrap(domain_, {x, y, z});
    }
    const double h = margin > 0.0 ? margin : 0.0;
    if (partly_periodic(domain_)) {
        return propose_position_in_slab(h);
    }
    // The range left for the centre must not be empty: in a box of length 10 a margin of 4.9
    // leaves 4.9 to 5.1, while a margin of 5 throws.
    if (h >= domain_.length_x - h || h >= domain_.length_y - h || h >= domain_.length_z - h) {
        throw std::invalid_argument("Margin is too large for the domain size.");
    }
    const double x = draw_uniform(engine_, h, domain_.length_x - h);
    const double y = draw_uniform(engine_, h, domain_.length_y - h);
    const double z = draw_uniform(engine_, h, domain_.length_z - h);
    return {x, y, z};
}

// Periodic axes draw over the whole edge, closed ones keep the margin from both walls; x, y, z in turn as in
// the other boxes.
Vec3 Simulator::propose_position_in_slab(double margin) {
    // All closed axes are checked before the first draw, so a margin that is too large throws
    // without advancing the engine here.
    const double lengths[3] = {domain_.length_x, domain_.length_y, domain_.length_z};
    for (int axis = 0; axis < 3; ++axis) {
        if (!periodic_along(domain_, axis) && margin >= lengths[axis] - margin) {
            throw std::invalid_argument("Margin is too large for the domain size.");
        }
    }
    double c[3];
    for (int axis = 0; axis < 3; ++axis) {
        c[axis] = periodic_along(domain_, axis) ? draw_uniform(engine_, 0.0, lengths[axis])
                                                : draw_uniform(engine_, margin, lengths[axis] - margin);
    }
    return wrap(domain_, {c[0], c[1], c[2]});
}

// The grid pointer is used unchecked, so ensure_grid must have run first.
bool Simulator::overlaps_existing(const Vec3& candidate, double radius) const {
    if (sphere_configuration_.radii.empty()) {
        return false;
    }
    return grid_->any_neighbor(candidate,
                               [&](const FiledSphere& sphere) { return overlaps(candidate, radius, sphere); });
}

bool Simulator::overlaps(const Vec3& candidate, double radius, const FiledSphere& sphere) const {
    const double d2 = squared_distance(domain_, candidate, sphere.center);
    const double s = (sphere.radius + radius) + separation_addition();
    // Compares squares to avoid a root. The test is strict, so touching spheres do not overlap:
    // radii of 1 and 1 with no addition collide at a squared distance of 3.9 but not at 4.
    return s * s > d2;
}

bool Simulator::attempt_single_insertion() {
    const BusyGuard guard(busy_);
    return attempt();
}

// Expects the caller to hold the busy guard. The attempt is counted first, so one that ends in an
// exception still counts as attempted, though neither as accepted nor as rejected. The radius is
// drawn before the centre because the margin depends on it.
bool Simulator::attempt() {
    statistics_.attempted_insertions += 1;
    const double r = radius_sampler_->sample(engine_);
    // NaN, negative, infinite, or so large that the sphere's volume overflows: not a sphere.
    if (!(r >= 0.0) || !std::isfinite(sphere_volume(r))) {
        throw std::invalid_argument("radius_sampler returned an invalid radius.");
    }
    if (r > largest_radius_seen_) {
        largest_radius_seen_ = r;
    }
    const double m = radius_sampler_->max_radius();
    // The sampler's stated maximum is not relied on alone: if a larger radius has been drawn,
    // placed or restored, that one sets the bound, so the grid search still reaches far enough.
    ensure_grid(m > largest_radius_seen_ ? m : largest_radius_seen_);
    const double padding = options_.containment_padding > 0.0 ? options_.containment_padding : 0.0;
    const Vec3 candidate = propose_position(padding + r);
    if (options_.store_attempt_positions) {
        attempted_positions_.push_back(candidate);
    }
    if (!fully_periodic(domain_) && !contains(domain_, candidate, r, options_.containment_padding)) {
        return reject();
    }
    if (partly_periodic(domain_) && overlaps_own_image(r)) {
        return reject();
    }
    if (overlaps_existing(candidate, r)) {
        return reject();
    }
    accept(candidate, r);
    return true;
}

// A sphere's image has the same radius, so the sum is twice the radius plus the addition. With a
// shortest periodic length of 10 and no addition, a radius of 5 still passes and 5.1 does not.
bool Simulator::overlaps_own_image(double radius) const {
    const double reach = (radius + radius) + separation_addition();
    return reach > shortest_periodic_length_;
}

bool Simulator::reject() {
    statistics_.rejected_insertions += 1;
    statistics_.consecutive_rejections += 1;
    return false;
}

// The counters change only after add_sphere has returned, so a failed allocation is not counted as
// an acceptance.
void Simulator::accept(const Vec3& candidate, double radius) {
    add_sphere(wrap(domain_, candidate), radius);
    statistics_.consecutive_rejections = 0;
    statistics_.accepted_insertions += 1;
}

// Adds a sphere chosen by the caller without testing for overlap or containment. It raises the
// sphere count but not the attempted or accepted counts, and leaves the run of consecutive
// rejections as it is.
void Simulator::place(const Vec3& position, double radius) {
    const BusyGuard guard(busy_);
    if (!(radius >= 0.0) || !std::isfinite(sphere_volume(radius))) {
        throw std::invalid_argument("A placed sphere needs a finite radius >= 0.");
    }
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) {
        throw std::invalid_argument("A placed sphere needs a finite centre.");
    }
    add_sphere(wrap(domain_, position), radius);
    if (radius > largest_radius_seen_) {
        largest_radius_seen_ = radius;
    }
}

void Simulator::add_sphere(const Vec3& position, double radius) {
    auto& positions = sphere_configuration_.positions;
    auto& radii = sphere_configuration_.radii;
    const std::size_t index = radii.size();
    // Allocate first, so that running out of memory leaves the spheres, the grid and the statistics as they were.
    reserve_one_more(positions);
    reserve_one_more(radii);
    reserve_one_more(accepted_at_);
    // Before the first attempt there is no grid yet; building it files every sphere.
    if (grid_) {
        // Filed before the arrays grow: an exception here leaves all three at the same length, and
        // the push_backs below have their room reserved.
        grid_->insert(index, position, radius);
    }
    positions.push_back(position);
    radii.push_back(radius);
    // Records the number of attempts made so far; for an accepted attempt that is its own number,
    // counted from 1.
    accepted_at_.push_back(statistics_.attempted_insertions);

    const std::uint64_t n = radii.size();
    statistics_.sphere_count = n;
    volume_sum_ = volume_sum_ + sphere_volume(radius);
    statistics_.packing_fraction_simulator = volume_sum_ / box_volume(domain_);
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
        // Updates the mean without summing all radii again. For radii 1, 3 and 5 it goes from 1 to
        // 3/2 + 1/2 = 2 and then to 5/3 + 4/3 = 3.
        statistics_.radius_mean = radius / count + ((count - 1.0) * statistics_.radius_mean) / count;
    }
}

// Fills in the values that need a pass over all spheres. With no spheres the statistics stay
// untouched, which also avoids dividing by zero.
void Simulator::complete_final_statistics() {
    const auto& radii = sphere_configuration_.radii;
    const std::size_t n = radii.size();
    if (n == 0) {
        return;
    }
    // Sorts a copy, since the radii must stay in step with the positions.
    LargeVector<double> sorted(radii.begin(), radii.end());
    std::sort(sorted.begin(), sorted.end());
    // With four radii the median is the mean of sorted[2] and sorted[1]; with five it is
    // sorted[2].
    statistics_.radius_median =
        (n % 2 == 1) ? sorted[n / 2] : (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
    const double mean = statistics_.radius_mean;
    double squares = 0.0;
    for (const double r : radii) {
        squares = squares + (r - mean) * (r - mean);
    }
    // Divides by n, not n - 1: this is the spread of the whole packing, not an estimate from a
    // sample.
    statistics_.radius_std = std::sqrt(squares / static_cast<double>(n));
    statistics_.packing_fraction_geometry = total_volume(radii) / box_volume(domain_);
}

// Any one rule is enough, and a limit of 0 switches its rule off. The sphere limit counts placed
// and restored spheres as well as accepted ones.
bool Simulator::stop_rule_holds() const {
    if (options_.maximum_spheres != 0 && sphere_configuration_.radii.size() >= options_.maximum_spheres) {
        return true;
    }
    if (options_.target_packing_fraction > 0.0 &&
        statistics_.packing_fraction_simulator >= options_.target_packing_fraction) {
        return true;
    }
    return options_.maximum_consecutive_rejections != 0 &&
           statistics_.consecutive_rejections >= options_.maximum_consecutive_rejections;
}

std::uint64_t Simulator::run_attempts(std::uint64_t budget) {
    const BusyGuard guard(busy_);
    return attempt_loop(budget);
}

// Takes no guard, because its callers already hold it and a second one would throw. In the plain
// loop the stop rules are checked before each attempt, so a finished packing returns 0, and a
// result below the budget means that a rule held.
std::uint64_t Simulator::attempt_loop(std::uint64_t budget) {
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

std::uint64_t Simulator::run_voxel_attempts(std::uint64_t budget, std::uint64_t work) {
    const BusyGuard guard(busy_);
    // Created on first use and kept for later calls, until reset drops it.
    if (!available_space_) {
        available_space_ = std::make_unique<AvailableSpace>(*this);
    }
    return available_space_->run(*this, budget, work);
}

void Simulator::set_batching(unsigned threads, std::size_t batch_size) {
    // Zero threads removes the runner, which returns attempt_loop to the plain one-by-one loop.
    batch_runner_ = threads > 0 ? std::make_unique<BatchRunner>(threads, batch_size) : nullptr;
}

// The attempt limit applies to this call alone, not to attempts made earlier. The result holds
// copies of the spheres, so the simulator keeps its own and can be run further.
Result Simulator::run() {
    const BusyGuard guard(busy_);
    attempt_loop(options_.maximum_attempts);
    complete_final_statistics();
    const auto& positions = sphere_configuration_.positions;
    const auto& radii = sphere_configuration_.radii;
    return Result{domain_, {positions.begin(), positions.end()}, {radii.begin(), radii.end()}, {}, {}};
}
}  // namespace spherefill
