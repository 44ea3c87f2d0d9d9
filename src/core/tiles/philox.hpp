#pragma once
// Philox4x64-10, the counter-based generator of Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3" (SC 2011). Each output block is a function of a 256-bit counter and a 128-bit key alone, so
// any process can draw any tile's numbers without drawing the ones before them: the tiled method keys it by
// (seed, tile) and counts by (epoch, attempt, block).

#include <array>
#include <cstddef>
#include <cstdint>

namespace spherefill::tiles {

using PhiloxCounter = std::array<std::uint64_t, 4>;
using PhiloxKey = std::array<std::uint64_t, 2>;

namespace philox_detail {

inline constexpr std::uint64_t multiplier_0 = 0xD2E7470EE14C6C93ULL;
inline constexpr std::uint64_t multiplier_1 = 0xCA5A826395121157ULL;
inline constexpr std::uint64_t weyl_0 = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t weyl_1 = 0xBB67AE8584CAA73BULL;

inline void multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& high, std::uint64_t& low) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    high = static_cast<std::uint64_t>(product >> 64);
    low = static_cast<std::uint64_t>(product);
}

inline PhiloxCounter round(const PhiloxCounter& x, const PhiloxKey& key) {
    std::uint64_t high_0, low_0, high_1, low_1;
    multiply(multiplier_0, x[0], high_0, low_0);
    multiply(multiplier_1, x[2], high_1, low_1);
    return {high_1 ^ x[1] ^ key[0], low_1, high_0 ^ x[3] ^ key[1], low_0};
}

}  // namespace philox_detail

// Ten rounds, the key bumped by the Weyl constants between them.
inline PhiloxCounter philox4x64(PhiloxCounter counter, PhiloxKey key) {
    counter = philox_detail::round(counter, key);
    for (int r = 1; r < 10; ++r) {
        key[0] += philox_detail::weyl_0;
        key[1] += philox_detail::weyl_1;
        counter = philox_detail::round(counter, key);
    }
    return counter;
}

// The words of the blocks at counters start, start + (0, 0, 0, 1), ... one after another, as an engine for the
// standard library's distributions. A tile's counts of an epoch take a few words: seeding an engine with a large
// state for each of them would cost more than the draws.
class PhiloxWords {
public:
    using result_type = std::uint64_t;

    PhiloxWords(PhiloxCounter start, PhiloxKey key) : counter_(start), key_(key) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }

    result_type operator()() {
        if (used_ == block_.size()) {
            block_ = philox4x64(counter_, key_);
            ++counter_[3];
            used_ = 0;
        }
        return block_[used_++];
    }

private:
    PhiloxCounter counter_;
    PhiloxKey key_;
    PhiloxCounter block_{};
    std::size_t used_ = 4;
};

}  // namespace spherefill::tiles
