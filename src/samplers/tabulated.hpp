#pragma once
// A size distribution given as a table, the way sieve analyses report it: sizes (radii) and the cumulative
// fraction of the material below each size, by number of particles or by volume (mass at uniform density).
// Between two sizes the cumulative fraction is taken as linear in the radius.

#include <string>
#include <vector>

#include "core/geometry/radius_sampler.hpp"

namespace spherefill {

class TabulatedRadiusSampler final : public RadiusSampler {
public:
    enum class Basis { number, volume };

    // sizes strictly increasing and >= 0 (> 0 by volume, whose number density r^-3 has no finite integral at
    // 0), cumulative non-decreasing from 0 to a positive last value (fractions or percentages: the table is
    // scaled to end at 1). Throws std::invalid_argument naming the offending entry.
    TabulatedRadiusSampler(std::vector<double> sizes, std::vector<double> cumulative, Basis basis);

    // One engine output, by inverse CDF of the number distribution.
    double sample(RandomEngine& engine) override;
    // The smallest and largest radius that carry material: samples lie between them and come arbitrarily close.
    double min_radius() const override { return min_radius_; }
    double max_radius() const override { return max_radius_; }
    bool draws_within() const override { return max_radius_ > min_radius_; }
    double probability_within(double low, double high) const override;
    // Draws the bin, then the radius within the bin's part of the range (two engine outputs).
    double sample_within(RandomEngine& engine, double low, double high) override;

    const std::vector<double>& sizes() const { return sizes_; }
    const std::vector<double>& cumulative() const { return cumulative_; }
    Basis basis() const { return basis_; }
    // Fraction of the spheres, by number, in each bin (sizes[i], sizes[i + 1]).
    const std::vector<double>& number_fractions() const { return bin_number_; }

private:
    // Where radius r lies in bin i, as the fraction of the bin's spheres below it (r within the bin).
    double fraction_below(std::size_t i, double r) const;
    // The radius below which a fraction t of bin i's spheres lie.
    double radius_at(std::size_t i, double t) const;

    std::vector<double> sizes_;
    std::vector<double> cumulative_;
    Basis basis_;
    std::vector<double> bin_number_;
    // Cumulative number fraction at each size, ending at exactly 1.
    std::vector<double> number_below_;
    double min_radius_ = 0.0;
    double max_radius_ = 0.0;
};

}  // namespace spherefill
