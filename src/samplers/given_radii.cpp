/*
 * Serves a fixed list of radii in order. sample() returns the radius at the cursor without
 * touching the engine or moving on, so repeated attempts at one sphere get the same radius. The
 * cursor, the try count and the skipped list move forward in place_next(), in the header, or are
 * replaced together by restore_progress().
 */
#include "given_radii.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace spherefill {

GivenRadiusSampler::GivenRadiusSampler(std::vector<double> radii, std::uint64_t tries_per_sphere)
    : radii_(std::move(radii)), tries_per_sphere_(tries_per_sphere) {
    if (tries_per_sphere_ == 0) {
        throw std::invalid_argument("tries_per_sphere must be at least 1.");
    }
    for (std::size_t i = 0; i < radii_.size(); ++i) {
        // The test is negated so that NaN, which fails every ordered comparison, is refused too.
        if (!(radii_[i] >= 0.0) || std::isinf(radii_[i])) {
            throw std::invalid_argument("radius " + std::to_string(i) + " must be a finite number >= 0.");
        }
    }
    if (!radii_.empty()) {
        const auto [low, high] = std::minmax_element(radii_.begin(), radii_.end());
        min_radius_ = *low;
        max_radius_ = *high;
    }
}

void GivenRadiusSampler::restore_progress(std::size_t next, std::uint64_t tries, std::vector<std::size_t> skipped) {
    if (next > radii_.size()) {
        throw std::invalid_argument("next must be at most the number of radii.");
    }
    // place_next() resets the count as soon as it reaches the limit, so with 5 tries per sphere a
    // saved count can only be 0 to 4.
    if (tries >= tries_per_sphere_ || (next == radii_.size() && tries != 0)) {
        throw std::invalid_argument("tries must be below tries_per_sphere, and 0 once every radius is handled.");
    }
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        if (skipped[i] >= next || (i > 0 && skipped[i] <= skipped[i - 1])) {
            throw std::invalid_argument("skipped must rise and lie before next.");
        }
    }
    next_ = next;
    tries_ = tries;
    skipped_ = std::move(skipped);
}

double GivenRadiusSampler::sample(RandomEngine&) {
    if (done()) {
        throw std::logic_error("Every given radius has been placed or skipped.");
    }
    return radii_[next_];
}

}  // namespace spherefill
