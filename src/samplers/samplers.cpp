/*
 * Turns random engine outputs into radii for constant, uniform, normal, log-normal and discrete
 * laws. The two normal laws convert their bounds to a window of the standard normal, draw in it by
 * rejection, then scale back and clamp. The constructors check the parameters and precompute a
 * window mass or running weight sums, which stay fixed afterwards. A caller that wants radii from
 * part of a law first relies on draws_within(), then uses probability_within() for the share of
 * that part and sample_within() to draw from it.
 */
#include "samplers.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace spherefill {

namespace {

[[noreturn]] void invalid(const char* name, const char* requirement, double value) {
    std::ostringstream message;
    message << name << " must be " << requirement << ", got " << value << ".";
    throw std::invalid_argument(message.str());
}

void require_radius(const char* name, double value) {
    if (!(value >= 0.0) || std::isinf(value)) {
        invalid(name, "a finite number >= 0", value);
    }
}

void require_spread(const char* name, double value) {
    if (!(value >= 0.0) || std::isinf(value)) {
        invalid(name, "a finite number >= 0", value);
    }
}

// Both bounds are checked first, so the comparison sees two finite numbers. Equal bounds pass and
// leave a law with a single radius.
void require_order(double low, double high) {
    require_radius("low", low);
    require_radius("high", high);
    if (low > high) {
        std::ostringstream message;
        message << "low must not exceed high, got low=" << low << " and high=" << high << ".";
        throw std::invalid_argument(message.str());
    }
}

double clamp_to(double value, double low, double high) {
    return std::min(std::max(value, low), high);
}

// A uniform double in (0, 1]: safe to take the logarithm of.
double draw_open_unit(RandomEngine& engine) {
    return 1.0 - draw_uniform(engine, 0.0, 1.0);
}

double draw_standard_normal(RandomEngine& engine) {
    // Box-Muller, cosine branch only: two engine outputs per variate, no state carried between calls.
    const double u1 = draw_open_unit(engine);
    const double u2 = draw_uniform(engine, 0.0, 1.0);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Window on the positive side, 0 <= alpha < beta.
double sample_right_window(RandomEngine& engine, double alpha, double beta) {
    // The product equals beta^2 - alpha^2, so the exponent below never drops under -1. For alpha =
    // 1 and beta = 1.5 it is 1.25, and the lowest acceptance is exp(-0.625), about 0.54. An
    // infinite beta fails this test and goes to the exponential proposals, which need no finite
    // upper end.
    if ((beta - alpha) * (beta + alpha) <= 2.0) {
        // Narrow window: uniform proposals, accepted with density ratio >= 1/e.
        while (true) {
            const double z = draw_uniform(engine, alpha, beta);
            const double u = draw_uniform(engine, 0.0, 1.0);
            // The density is taken relative to its value at alpha, the highest in the window, so
            // the ratio never exceeds 1.
            if (u < std::exp(-0.5 * (z * z - alpha * alpha))) {
                return z;
            }
        }
    }
    // Wide window in the tail: exponential proposals with Robert's (1995) optimal rate.
    const double rate = 0.5 * (alpha + std::sqrt(alpha * alpha + 4.0));
    while (true) {
        // Inverse CDF of an exponential law that starts at alpha, so no proposal falls below the
        // window; those above beta are rejected below.
        const double z = alpha - std::log(draw_open_unit(engine)) / rate;
        const double u = draw_uniform(engine, 0.0, 1.0);
        // The exponential is the ratio of the normal density to the proposal density, scaled to
        // peak at 1 where z equals rate. For alpha = 1.5 the rate is 0.5 * (1.5 + 2.5) = 2, and a
        // proposal at z = 1.5 is kept with probability exp(-0.125), about 0.88.
        if (z <= beta && u < std::exp(-0.5 * (z - rate) * (z - rate))) {
            return z;
        }
    }
}

// The standard normal's mass over [a, b] (a <= b, either may be infinite), taken from the tail away from 0 so
// that a narrow window far out keeps its digits.
double standard_normal_mass(double a, double b) {
    constexpr double s = std::numbers::sqrt2;
    // Half of erfc(x / s) is the mass above x, so this is the tail above a minus the tail above b.
    // An infinite b contributes 0.
    if (a >= 0.0) {
        return 0.5 * (std::erfc(a / s) - std::erfc(b / s));
    }
    if (b <= 0.0) {
        return 0.5 * (std::erfc(-b / s) - std::erfc(-a / s));
    }
    // With 0 inside the window, both outer tails are taken off the whole. For [-1, 1] each tail is
    // about 0.1587, which leaves 0.6827.
    return 1.0 - 0.5 * (std::erfc(-a / s) + std::erfc(b / s));
}

// A window's mass, or 0 when it cannot be told apart from 0 (then the law is not drawn within ranges).
double usable_mass(double a, double b) {
    const double mass = standard_normal_mass(a, b);
    return mass > 0.0 && std::isfinite(mass) ? mass : 0.0;
}

}  // namespace

double sample_truncated_standard_normal(RandomEngine& engine, double alpha, double beta) {
    // A window of one point has only one possible result, so no engine output is used.
    if (alpha == beta) {
        return alpha;
    }
    if (alpha >= 0.0) {
        return sample_right_window(engine, alpha, beta);
    }
    if (beta <= 0.0) {
        // By symmetry the window is mirrored to the positive side and the result negated: [-3, -2]
        // is drawn as [2, 3]. An alpha of minus infinity becomes an infinite upper end.
        return -sample_right_window(engine, -beta, -alpha);
    }
    // The window holds 0.
    if (beta - alpha >= 1.0) {
        // At least a third of the normal's mass lies inside.
        while (true) {
            const double z = draw_standard_normal(engine);
            if (z >= alpha && z <= beta) {
                return z;
            }
        }
    }
    while (true) {
        const double z = draw_uniform(engine, alpha, beta);
        const double u = draw_uniform(engine, 0.0, 1.0);
        // The window is narrower than 1 and holds 0, so |z| stays below 1 and at least exp(-0.5),
        // about 0.61, of the proposals are accepted.
        if (u < std::exp(-0.5 * z * z)) {
            return z;
        }
    }
}

ConstantRadiusSampler::ConstantRadiusSampler(double radius) : radius_(radius) {
    require_radius("radius", radius);
}

double ConstantRadiusSampler::sample(RandomEngine&) {
    return radius_;
}

UniformRadiusSampler::UniformRadiusSampler(double low, double high) : low_(low), high_(high) {
    require_order(low, high);
}

double UniformRadiusSampler::sample(RandomEngine& engine) {
    return draw_uniform(engine, low_, high_);
}

NormalRadiusSampler::NormalRadiusSampler(double mean, double std, double low, double high)
    : mean_(mean), std_(std), low_(low), high_(high) {
    if (!std::isfinite(mean)) {
        invalid("mean", "finite", mean);
    }
    require_spread("std", std);
    require_order(low, high);
    // With std 0, sample() returns the mean unclamped, so the mean itself has to lie within the
    // bounds.
    if (std == 0.0 && (mean < low || mean > high)) {
        invalid("mean", "within [low, high] when std is 0", mean);
    }
    // Otherwise the mass stays 0, which makes draws_within() false. probability_within() divides
    // by this mass, so it has a meaning only while draws_within() is true.
    if (std > 0.0 && high > low) {
        window_mass_ = usable_mass((low - mean) / std, (high - mean) / std);
    }
}

double NormalRadiusSampler::probability_within(double low, double high) const {
    const double a = std::max(low, low_);
    const double b = std::min(high, high_);
    // Mass of the overlap divided by the mass of the whole window. With mean 2, std 1 and bounds
    // [1, 3], the range [2, 5] is cut to [2, 3] and gives 0.3413 / 0.6827, about 0.5.
    return b > a ? standard_normal_mass((a - mean_) / std_, (b - mean_) / std_) / window_mass_ : 0.0;
}

// Needs std_ above 0 and a range that overlaps [low_, high_], since the cut bounds are divided by
// std_ and passed on as an ordered window.
double NormalRadiusSampler::sample_within(RandomEngine& engine, double low, double high) {
    const double a = std::max(low, low_);
    const double b = std::min(high, high_);
    const double z = sample_truncated_standard_normal(engine, (a - mean_) / std_, (b - mean_) / std_);
    // Scaling back can round just past an end of the range; the clamp keeps the result inside it.
    return clamp_to(mean_ + std_ * z, a, b);
}

double UniformRadiusSampler::probability_within(double low, double high) const {
    const double a = std::max(low, low_);
    const double b = std::min(high, high_);
    // The test b > a also covers equal bounds, where the division would be by 0. For bounds [1,
    // 3], the range [2, 10] gives 1 / 2.
    return b > a ? (b - a) / (high_ - low_) : 0.0;
}

double UniformRadiusSampler::sample_within(RandomEngine& engine, double low, double high) {
    const double a = std::max(low, low_);
    const double b = std::min(high, high_);
    return clamp_to(draw_uniform(engine, a, b), a, b);
}

double NormalRadiusSampler::sample(RandomEngine& engine) {
    if (std_ == 0.0) {
        return mean_;
    }
    const double z = sample_truncated_standard_normal(engine, (low_ - mean_) / std_, (high_ - mean_) / std_);
    return clamp_to(mean_ + std_ * z, low_, high_);
}

LogNormalRadiusSampler::LogNormalRadiusSampler(double median, double sigma, double low, double high)
    : median_(median), sigma_(sigma), low_(low), high_(high) {
    if (!(median > 0.0) || std::isinf(median)) {
        invalid("median", "a finite number > 0", median);
    }
    require_spread("sigma", sigma);
    require_order(low, high);
    // A log-normal value is above 0, so an upper bound of 0 would leave nothing to draw.
    if (high == 0.0) {
        invalid("high", "> 0 for a log-normal distribution", high);
    }
    if (sigma == 0.0 && (median < low || median > high)) {
        invalid("median", "within [low, high] when sigma is 0", median);
    }
    if (sigma > 0.0 && high > low) {
        const double mu = std::log(median);
        // The window is measured in log radii. A low of 0 becomes minus infinity, which the mass
        // function accepts as the full lower tail.
        window_mass_ = usable_mass((std::log(low) - mu) / sigma, (std::log(high) - mu) / sigma);
    }
}

double LogNormalRadiusSampler::probability_within(double low, double high) const {
    const double a = std::max(low, low_);
    const double b = std::min(high, high_);
    const double mu = std::log(median_);
    return b > a ? standard_normal_mass((std::log(a) - mu) / sigma_, (std::log(b) - mu) / sigma_) / window_mass_
                 : 0.0;
}

double LogNormalRadiusSampler::sample_within(RandomEngine& engine, double low, double high) {
    const double a = std::max(low, low_);
    const double b = std::min(high, high_);
    const double mu = std::log(median_);
    const double z = sample_truncated_standard_normal(engine, (std::log(a) - mu) / sigma_, (std::log(b) - mu) / sigma_);
    // Going through log and exp need not return a bound exactly, so the clamp is made on the
    // radius itself.
    return clamp_to(std::exp(mu + sigma_ * z), a, b);
}

double LogNormalRadiusSampler::sample(RandomEngine& engine) {
    if (sigma_ == 0.0) {
        return median_;
    }
    const double mu = std::log(median_);
    const double alpha = (std::log(low_) - mu) / sigma_;  // -inf when low is 0
    const double beta = (std::log(high_) - mu) / sigma_;
    const double z = sample_truncated_standard_normal(engine, alpha, beta);
    return clamp_to(std::exp(mu + sigma_ * z), low_, high_);
}

DiscreteRadiusSampler::DiscreteRadiusSampler(std::vector<double> radii, std::vector<double> weights)
    : radii_(std::move(radii)), weights_(std::move(weights)) {
    if (radii_.size() != weights_.size()) {
        std::ostringstream message;
        message << "radii and weights must have the same length, got " << radii_.size() << " and "
                << weights_.size() << ".";
        throw std::invalid_argument(message.str());
    }
    if (radii_.empty()) {
        throw std::invalid_argument("radii must not be empty.");
    }
    double total = 0.0;
    bool any_positive = false;
    for (std::size_t i = 0; i < radii_.size(); ++i) {
        require_radius("radii", radii_[i]);
        if (!(weights_[i] >= 0.0) || std::isinf(weights_[i])) {
            invalid("weights", "finite numbers >= 0", weights_[i]);
        }
        total += weights_[i];
        // These sums follow the given order and serve sample(); the sorted ones built below serve
        // draws within a range.
        cumulative_.push_back(total);
        if (weights_[i] > 0.0) {
            // The initial 0 would win every minimum, so the first entry with weight replaces it.
            // The maximum can start from 0 because radii are not negative. Entries of weight 0
            // leave both bounds alone, as they are never drawn.
            min_radius_ = any_positive ? std::min(min_radius_, radii_[i]) : radii_[i];
            any_positive = true;
            max_radius_ = std::max(max_radius_, radii_[i]);
        }
    }
    if (!any_positive || std::isinf(total)) {
        invalid("weights", "of positive, finite sum", total);
    }
    std::vector<std::size_t> order(radii_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Equal radii keep their given order, so the sums below are added in the same order with every
    // standard library.
    std::stable_sort(order.begin(), order.end(), [this](std::size_t i, std::size_t j) { return radii_[i] < radii_[j]; });
    // The leading 0 makes this list one longer than the entries: entry i covers the range from
    // element i to element i + 1. Weights 1, 0, 3 give 0, 1, 1, 4.
    sorted_cumulative_.push_back(0.0);
    for (const std::size_t i : order) {
        sorted_radii_.push_back(radii_[i]);
        sorted_weights_.push_back(weights_[i]);
        sorted_cumulative_.push_back(sorted_cumulative_.back() + weights_[i]);
    }
}

// The range is half-open: an entry at low counts and one at high does not. Radii 1, 2, 3 with low
// 1 and high 3 give first 0 and last 2, so the first two weights are summed.
double DiscreteRadiusSampler::probability_within(double low, double high) const {
    const auto first = std::lower_bound(sorted_radii_.begin(), sorted_radii_.end(), low) - sorted_radii_.begin();
    const auto last = std::lower_bound(sorted_radii_.begin(), sorted_radii_.end(), high) - sorted_radii_.begin();
    double sum = 0.0;
    for (auto i = first; i < last; ++i) {
        sum += sorted_weights_[static_cast<std::size_t>(i)];
    }
    return sum / cumulative_.back();
}

double DiscreteRadiusSampler::sample_within(RandomEngine& engine, double low, double high) {
    const auto first = static_cast<std::size_t>(std::lower_bound(sorted_radii_.begin(), sorted_radii_.end(), low) -
                                                sorted_radii_.begin());
    const auto last = static_cast<std::size_t>(std::lower_bound(sorted_radii_.begin(), sorted_radii_.end(), high) -
                                               sorted_radii_.begin());
    // The draw covers just the range's stretch of the sorted sums. The range must hold an entry of
    // positive weight, since the walk back below stops only at such an entry.
    const double u = draw_uniform(engine, sorted_cumulative_[first], sorted_cumulative_[last]);
    // The entry whose cumulative range [sum before it, sum with it) holds u: one of weight > 0.
    const auto above = std::upper_bound(sorted_cumulative_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                        sorted_cumulative_.begin() + static_cast<std::ptrdiff_t>(last) + 1, u);
    // For weights 1, 0, 3 and the first two entries, u = 0.4 finds element 1 and gives index 0. If
    // u rounds up to 1, nothing exceeds it, the index is capped at 1, and the walk below passes
    // the empty entry back to 0.
    std::size_t index = std::min(static_cast<std::size_t>(above - sorted_cumulative_.begin()) - 1, last - 1);
    // u can round up to the range's total: take the last entry of the range that carries weight.
    while (sorted_weights_[index] == 0.0) {
        --index;
    }
    return sorted_radii_[index];
}

double DiscreteRadiusSampler::sample(RandomEngine& engine) {
    const double u = draw_uniform(engine, 0.0, cumulative_.back());
    // First entry whose cumulative weight exceeds u; zero-weight entries can never be chosen.
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
    // For weights 1, 0, 3 the sums are 1, 1, 4, so u = 1 gives index 2 and skips the empty entry.
    // The loop below tests for the end first, so it reads no weight past the list, and it stops
    // because the constructor required a positive weight.
    std::size_t index = static_cast<std::size_t>(it - cumulative_.begin());
    // u can round up to the total: take the last entry that carries weight.
    while (index == cumulative_.size() || weights_[index] == 0.0) {
        --index;
    }
    return radii_[index];
}

}  // namespace spherefill
