/*
 * Converts a size table into the share of spheres in each bin and draws radii by inverting that
 * distribution. The constructor checks the table, turns volume shares into numbers where needed,
 * and fills the normalised bin shares and their running sums, which do not change afterwards.
 * sample() inverts the whole distribution with one uniform draw, while sample_within() first picks
 * a bin by its weight inside the range. Within a bin, fraction_below() and radius_at() are
 * inverses of each other, so both must follow the same law for each basis.
 */
#include "tabulated.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace spherefill {

namespace {

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

std::string entry(const char* name, std::size_t i, double value) {
    std::ostringstream text;
    text << name << "[" << i << "] = " << value;
    return text.str();
}

// Number of spheres in a bin of uniform volume density on [a, b], up to a common factor: the number density
// is proportional to r^-3 there, whose integral is (a^-2 - b^-2) / 2. The factor 1/2 is dropped as common.
double number_in_volume_bin(double volume_fraction, double a, double b) {
    // Dividing by the width gives the volume density. A share of 0.5 yields 0.375 on [1, 2] but
    // about 0.069 on [2, 3], as small spheres need far greater numbers to fill the same volume.
    return volume_fraction / (b - a) * (1.0 / (a * a) - 1.0 / (b * b));
}

}  // namespace

TabulatedRadiusSampler::TabulatedRadiusSampler(std::vector<double> sizes, std::vector<double> cumulative,
                                               Basis basis)
    : sizes_(std::move(sizes)), cumulative_(std::move(cumulative)), basis_(basis) {
    const std::size_t n = sizes_.size();
    if (n != cumulative_.size()) {
        refuse("sizes and cumulative must have the same length.");
    }
    if (n < 2) {
        refuse("A size table needs at least two sizes.");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!(sizes_[i] >= 0.0) || std::isinf(sizes_[i])) {
            refuse(entry("sizes", i, sizes_[i]) + " must be a finite number >= 0.");
        }
        if (!std::isfinite(cumulative_[i])) {
            refuse(entry("cumulative", i, cumulative_[i]) + " must be finite.");
        }
        if (i > 0 && !(sizes_[i] > sizes_[i - 1])) {
            refuse(entry("sizes", i, sizes_[i]) + " must exceed the size before it.");
        }
        // Equal neighbours are allowed and make an empty bin, which the draws below have to step
        // over.
        if (i > 0 && cumulative_[i] < cumulative_[i - 1]) {
            refuse(entry("cumulative", i, cumulative_[i]) + " must not be below the value before it.");
        }
    }
    if (cumulative_[0] != 0.0) {
        refuse(entry("cumulative", 0, cumulative_[0]) +
               " must be 0: nothing is known of the material below the smallest size.");
    }
    const double total = cumulative_[n - 1];
    if (!(total > 0.0)) {
        refuse("The last cumulative value must be positive.");
    }
    if (basis_ == Basis::volume && sizes_[0] == 0.0 && cumulative_[1] > 0.0) {
        refuse("By volume, the first bin must not start at size 0: the number of spheres would be infinite.");
    }

    bin_number_.resize(n - 1);
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double share = (cumulative_[i + 1] - cumulative_[i]) / total;
        // An empty bin skips the conversion: if it starts at size 0, the formula would multiply 0
        // by infinity and spread NaN through the sum.
        bin_number_[i] = (basis_ == Basis::number || share == 0.0)
                             ? share
                             : number_in_volume_bin(share, sizes_[i], sizes_[i + 1]);
        sum += bin_number_[i];
    }
    number_below_.assign(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        bin_number_[i] /= sum;
        number_below_[i + 1] = number_below_[i] + bin_number_[i];
    }
    // The running sum can miss 1 by rounding, so the end is set exactly.
    number_below_[n - 1] = 1.0;
    // Empty bins at either end do not count towards the radius bounds. Sizes 1, 2, 3, 4 with
    // cumulative 0, 0, 1, 1 give a minimum of 2 and a maximum of 3.
    std::size_t first = 0;
    while (bin_number_[first] == 0.0) {
        ++first;
    }
    std::size_t last = n - 2;
    while (bin_number_[last] == 0.0) {
        --last;
    }
    min_radius_ = sizes_[first];
    max_radius_ = sizes_[last + 1];
}

double TabulatedRadiusSampler::sample(RandomEngine& engine) {
    const double u = draw_uniform(engine, 0.0, 1.0);
    // The bin whose cumulative range [below_i, below_i+1) holds u; empty bins have an empty range.
    const auto above = std::upper_bound(number_below_.begin(), number_below_.end(), u);
    std::size_t i = static_cast<std::size_t>(above - number_below_.begin());
    // The search finds the upper edge of the bin, hence the step back by one. With running sums 0,
    // 0.25, 1 and u = 0.5 it finds edge 2, so bin 1, and t below is 0.25 / 0.75 = 1/3. The clamp
    // keeps a u of 1 in the last bin.
    i = std::clamp<std::size_t>(i, 1, sizes_.size() - 1) - 1;
    while (bin_number_[i] == 0.0) {
        // Only rounding at the top end can land here: the last bins carry nothing.
        --i;
    }
    const double t = std::min((u - number_below_[i]) / bin_number_[i], 1.0);
    const double a = sizes_[i];
    const double b = sizes_[i + 1];
    double r;
    if (basis_ == Basis::number) {
        r = a + t * (b - a);
    } else {
        // Inverse of the r^-3 number CDF on [a, b]: r^-2 = (1 - t) a^-2 + t b^-2.
        r = (a * b) / std::sqrt((1.0 - t) * (b * b) + t * (a * a));
    }
    return std::clamp(r, a, b);
}

// By volume this divides by the square of the bin's lower edge, so callers leave out empty bins,
// the only ones that may start at 0.
double TabulatedRadiusSampler::fraction_below(std::size_t i, double r) const {
    const double a = sizes_[i];
    const double b = sizes_[i + 1];
    const double t = basis_ == Basis::number ? (r - a) / (b - a)
                                              : (1.0 / (a * a) - 1.0 / (r * r)) / (1.0 / (a * a) - 1.0 / (b * b));
    return std::clamp(t, 0.0, 1.0);
}

double TabulatedRadiusSampler::radius_at(std::size_t i, double t) const {
    const double a = sizes_[i];
    const double b = sizes_[i + 1];
    // By volume on [1, 2], t = 0.5 gives 2 / sqrt(2.5), about 1.265: half of the bin's spheres are
    // smaller than that.
    const double r = basis_ == Basis::number ? a + t * (b - a) : (a * b) / std::sqrt((1.0 - t) * (b * b) + t * (a * a));
    return std::clamp(r, a, b);
}

double TabulatedRadiusSampler::probability_within(double low, double high) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < bin_number_.size(); ++i) {
        const double a = std::max(low, sizes_[i]);
        const double b = std::min(high, sizes_[i + 1]);
        if (bin_number_[i] > 0.0 && b > a) {
            // A bin adds its share times the part of its spheres inside the range. By number, a
            // bin [1, 3] holding 0.4 adds 0.2 for the range [2, 5].
            sum += bin_number_[i] * (fraction_below(i, b) - fraction_below(i, a));
        }
    }
    return sum;
}

// The range must overlap a bin that carries spheres; otherwise no bin has weight and there is
// nothing to choose from.
double TabulatedRadiusSampler::sample_within(RandomEngine& engine, double low, double high) {
    // The bins that meet the range: from the last size at most `low` to the first size at least `high`.
    const auto after = std::upper_bound(sizes_.begin(), sizes_.end(), low);
    const std::size_t first = after == sizes_.begin() ? 0 : static_cast<std::size_t>(after - sizes_.begin()) - 1;
    const auto weight_of = [&](std::size_t i) {
        const double a = std::max(low, sizes_[i]);
        const double b = std::min(high, sizes_[i + 1]);
        return bin_number_[i] > 0.0 && b > a ? bin_number_[i] * (fraction_below(i, b) - fraction_below(i, a)) : 0.0;
    };
    std::size_t end = first;
    double total = 0.0;
    for (; end < bin_number_.size() && sizes_[end] < high; ++end) {
        total += weight_of(end);
    }
    double u = draw_uniform(engine, 0.0, total);
    std::size_t i = first;
    std::size_t chosen = first;
    for (; i < end; ++i) {
        const double w = weight_of(i);
        if (w > 0.0) {
            chosen = i;
            // u is spent bin by bin. With weights 0.2, 0, 0.3 and u = 0.35, the first bin leaves
            // 0.15, the empty one is passed over, and the third is chosen.
            if (u < w) {
                break;
            }
            u -= w;
        }
    }
    // Rounding past the last weight keeps the last bin that carries some.
    const double a = std::max(low, sizes_[chosen]);
    const double b = std::min(high, sizes_[chosen + 1]);
    // A uniform fraction between those of the two ends keeps the bin's own law, restricted to [a,
    // b].
    const double t = draw_uniform(engine, fraction_below(chosen, a), fraction_below(chosen, b));
    return std::clamp(radius_at(chosen, t), a, b);
}

}  // namespace spherefill
