#pragma once
// Poisson and binomial counts past 2^64, for the certain rejections of a saturating tiled run: near saturation a
// tile's epoch stands for more attempts than a 64-bit count holds. Below 2^40 the standard library's samplers
// draw them; above, the exact reductions of Ahrens and Dieter (a gamma or beta order statistic splits the count
// into a known part and a smaller draw of the same kind) bring the mean or the trials down first.

#include <cmath>
#include <cstdint>
#include <random>

#include "core/simulation/attempt_counts.hpp"

namespace spherefill::tiles {

inline constexpr double direct_draw_limit = 0x1p40;

// A Gamma(shape) variate for a whole shape of any size.
template <class Engine>
double gamma_variate(Engine& engine, double shape) {
    return std::gamma_distribution<double>(shape, 1.0)(engine);
}

// Binomial(n, p) for p in [0, 1].
template <class Engine>
WideCount wide_binomial(Engine& engine, WideCount n, double p) {
    WideCount count = 0;
    while (n > 0 && p > 0.0) {
        if (p >= 1.0) {
            return count + n;
        }
        if (static_cast<double>(n) < direct_draw_limit) {
            return count + std::binomial_distribution<std::uint64_t>(static_cast<std::uint64_t>(n), p)(engine);
        }
        // The i-th smallest of n uniforms is Beta(i, n + 1 - i); below p, the i of them and a binomial of the
        // n - i above it in the rest of [0, p); else a binomial of the i - 1 below it.
        const WideCount i = n / 2 + 1;
        const double a = gamma_variate(engine, static_cast<double>(i));
        const double b = gamma_variate(engine, static_cast<double>(n + 1 - i));
        const double x = a / (a + b);
        if (x < p) {
            count += i;
            n -= i;
            p = (p - x) / (1.0 - x);
        } else {
            n = i - 1;
            p = p / x;
        }
    }
    return count;
}

// Poisson(mean) for a mean >= 0.
template <class Engine>
WideCount wide_poisson(Engine& engine, double mean) {
    WideCount count = 0;
    while (mean > 0.0) {
        if (mean < direct_draw_limit) {
            return count + std::poisson_distribution<std::uint64_t>(mean)(engine);
        }
        // The m-th arrival of a unit-rate Poisson process comes at Gamma(m): before the mean, m arrivals and a
        // Poisson count in what is left; after it, a binomial share of the m - 1 before.
        const double m = std::floor(0.875 * mean);
        const double x = gamma_variate(engine, m);
        if (x < mean) {
            count += static_cast<WideCount>(m);
            mean -= x;
        } else {
            return count + wide_binomial(engine, static_cast<WideCount>(m) - 1, mean / x);
        }
    }
    return count;
}

}  // namespace spherefill::tiles
