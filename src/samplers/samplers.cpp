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
    if ((beta - alpha) * (beta + alpha) <= 2.0) {
        // Narrow window: uniform proposals, accepted with density ratio >= 1/e.
        while (true) {
            const double z = draw_uniform(engine, alpha, beta);
            const double u = draw_uniform(engine, 0.0, 1.0);
            if (u < std::exp(-0.5 * (z * z - alpha * alpha))) {
                return z;
            }
        }
    }
    // Wide window in the tail: exponential proposals with Robert's (1995) optimal rate.
    const double rate = 0.5 * (alpha + std::sqrt(alpha * alpha + 4.0));
    while (true) {
        const double z = alpha - std::log(draw_open_unit(engine)) / rate;
        const double u = draw_uniform(engine, 0.0, 1.0);
        if (z <= beta && u < std::exp(-0.5 * (z - rate) * (z - rate))) {
            return z;
        }
    }
}

}  // namespace

double sample_truncated_standard_normal(RandomEngine& engine, double alpha, double beta) {
    if (alpha == beta) {
        return alpha;
    }
    if (alpha >= 0.0) {
        return sample_right_window(engine, alpha, beta);
    }
    if (beta <= 0.0) {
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
    if (std == 0.0 && (mean < low || mean > high)) {
        invalid("mean", "within [low, high] when std is 0", mean);
    }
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
    if (high == 0.0) {
        invalid("high", "> 0 for a log-normal distribution", high);
    }
    if (sigma == 0.0 && (median < low || median > high)) {
        invalid("median", "within [low, high] when sigma is 0", median);
    }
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
        cumulative_.push_back(total);
        if (weights_[i] > 0.0) {
            min_radius_ = any_positive ? std::min(min_radius_, radii_[i]) : radii_[i];
            any_positive = true;
            max_radius_ = std::max(max_radius_, radii_[i]);
        }
    }
    if (!any_positive || std::isinf(total)) {
        invalid("weights", "of positive, finite sum", total);
    }
}

double DiscreteRadiusSampler::sample(RandomEngine& engine) {
    const double u = draw_uniform(engine, 0.0, cumulative_.back());
    // First entry whose cumulative weight exceeds u; zero-weight entries can never be chosen.
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
    std::size_t index = static_cast<std::size_t>(it - cumulative_.begin());
    // u can round up to the total: take the last entry that carries weight.
    while (index == cumulative_.size() || weights_[index] == 0.0) {
        --index;
    }
    return radii_[index];
}

}  // namespace spherefill
