#pragma once
// The concrete radius samplers. Each draws only through RandomEngine outputs with the algorithms written
// here (no <random> distributions, whose outputs differ between standard libraries), so one seed gives one
// packing everywhere. Every sample lies within [low, high], and max_radius() is that true upper bound.
// Constructors throw std::invalid_argument with a message naming the offending parameter.

#include <vector>

#include "core/geometry/radius_sampler.hpp"

namespace spherefill {

class ConstantRadiusSampler final : public RadiusSampler {
public:
    explicit ConstantRadiusSampler(double radius);
    double sample(RandomEngine& engine) override;
    double max_radius() const override { return radius_; }
    double min_radius() const override { return radius_; }
    double radius() const { return radius_; }

private:
    double radius_;
};

class UniformRadiusSampler final : public RadiusSampler {
public:
    UniformRadiusSampler(double low, double high);
    double sample(RandomEngine& engine) override;
    double max_radius() const override { return high_; }
    double min_radius() const override { return low_; }
    bool draws_within() const override { return high_ > low_; }
    double probability_within(double low, double high) const override;
    double sample_within(RandomEngine& engine, double low, double high) override;
    double low() const { return low_; }
    double high() const { return high_; }

private:
    double low_;
    double high_;
};

// Normal(mean, std) conditioned on [low, high].
class NormalRadiusSampler final : public RadiusSampler {
public:
    NormalRadiusSampler(double mean, double std, double low, double high);
    double sample(RandomEngine& engine) override;
    double max_radius() const override { return high_; }
    double min_radius() const override { return std_ == 0.0 ? mean_ : low_; }
    bool draws_within() const override { return window_mass_ > 0.0; }
    double probability_within(double low, double high) const override;
    double sample_within(RandomEngine& engine, double low, double high) override;
    double mean() const { return mean_; }
    double std() const { return std_; }
    double low() const { return low_; }
    double high() const { return high_; }

private:
    double mean_;
    double std_;
    double low_;
    double high_;
    // The standard normal's mass over the window [low, high] (0 when std is 0, or too far out to tell).
    double window_mass_ = 0.0;
};

// exp(Normal(log median, sigma)) conditioned on [low, high].
class LogNormalRadiusSampler final : public RadiusSampler {
public:
    LogNormalRadiusSampler(double median, double sigma, double low, double high);
    double sample(RandomEngine& engine) override;
    double max_radius() const override { return high_; }
    double min_radius() const override { return sigma_ == 0.0 ? median_ : low_; }
    bool draws_within() const override { return window_mass_ > 0.0; }
    double probability_within(double low, double high) const override;
    double sample_within(RandomEngine& engine, double low, double high) override;
    double median() const { return median_; }
    double sigma() const { return sigma_; }
    double low() const { return low_; }
    double high() const { return high_; }

private:
    double median_;
    double sigma_;
    double low_;
    double high_;
    // The standard normal's mass over the window of log radii (0 when sigma is 0, or too far out to tell).
    double window_mass_ = 0.0;
};

// radii[i] with probability weights[i] / sum(weights): weights are number fractions.
class DiscreteRadiusSampler final : public RadiusSampler {
public:
    DiscreteRadiusSampler(std::vector<double> radii, std::vector<double> weights);
    double sample(RandomEngine& engine) override;
    double max_radius() const override { return max_radius_; }
    double min_radius() const override { return min_radius_; }
    bool draws_within() const override { return max_radius_ > min_radius_; }
    double probability_within(double low, double high) const override;
    double sample_within(RandomEngine& engine, double low, double high) override;
    const std::vector<double>& radii() const { return radii_; }
    const std::vector<double>& weights() const { return weights_; }

private:
    std::vector<double> radii_;
    std::vector<double> weights_;
    std::vector<double> cumulative_;
    // The entries by increasing radius, and their weights summed in that order (from 0), for draws within
    // a range of radii.
    std::vector<double> sorted_radii_;
    std::vector<double> sorted_weights_;
    std::vector<double> sorted_cumulative_;
    double max_radius_ = 0.0;
    double min_radius_ = 0.0;
};

// A standard normal variate conditioned on [alpha, beta] (either may be infinite, alpha <= beta), drawn
// with a rejection scheme whose expected number of draws stays bounded for every window.
double sample_truncated_standard_normal(RandomEngine& engine, double alpha, double beta);

}  // namespace spherefill
