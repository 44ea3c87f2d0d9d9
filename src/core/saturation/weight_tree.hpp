#pragma once
// Weights of a few thousand items with their partial sums in a binary tree: an item is drawn in proportion to its
// weight, and one weight changes, in logarithmic time. Every sum is recomputed from its two halves, never
// adjusted by a difference, so no rounding drift builds up however often the weights change.

#include <cstddef>
#include <vector>

namespace spherefill {

class WeightTree {
public:
    // Replaces every weight (each finite and >= 0).
    void assign(const std::vector<double>& weights) {
        leaves_ = 1;
        while (leaves_ < weights.size()) {
            leaves_ *= 2;
        }
        sums_.assign(2 * leaves_, 0.0);
        for (std::size_t k = 0; k < weights.size(); ++k) {
            sums_[leaves_ + k] = weights[k];
        }
        for (std::size_t node = leaves_; node-- > 1;) {
            sums_[node] = sums_[2 * node] + sums_[2 * node + 1];
        }
    }
    void set(std::size_t k, double weight) {
        std::size_t node = leaves_ + k;
        sums_[node] = weight;
        for (node /= 2; node >= 1; node /= 2) {
            sums_[node] = sums_[2 * node] + sums_[2 * node + 1];
        }
    }
    double weight(std::size_t k) const { return sums_[leaves_ + k]; }
    double total() const { return sums_.size() > 1 ? sums_[1] : 0.0; }
    // The item k whose weights before it sum to at most u, and with it to more than u, for u in [0, total())
    // (total() > 0). Rounding may put u at or past a sum; the descent then takes the other half, so it never
    // ends on an item of weight 0.
    std::size_t find(double u) const {
        std::size_t node = 1;
        while (node < leaves_) {
            const double left = sums_[2 * node];
            if ((u < left && left > 0.0) || !(sums_[2 * node + 1] > 0.0)) {
                node = 2 * node;
            } else {
                u -= left;
                node = 2 * node + 1;
            }
        }
        return node - leaves_;
    }

private:
    std::size_t leaves_ = 0;
    std::vector<double> sums_;
};

}  // namespace spherefill
