#pragma once
// MT19937-64 with its published parameters and seeding. Written out here rather than taken from <random>
// so the hot path can regenerate the state in one tight loop; the tests check it against std::mt19937_64.

#include <array>
#include <cstdint>

namespace spherefill {

class RandomEngine {
public:
    static constexpr std::size_t state_size = 312;

    explicit RandomEngine(std::uint64_t seed = 5489u) { seed_with(seed); }

    void seed_with(std::uint64_t seed) {
        state_[0] = seed;
        for (std::size_t i = 1; i < state_size; ++i) {
            const std::uint64_t previous = state_[i - 1];
            state_[i] = 6364136223846793005ULL * (previous ^ (previous >> 62)) + i;
        }
        position_ = state_size;
    }

    // The full state, for saving a run and continuing it later exactly where it stood.
    const std::array<std::uint64_t, state_size>& state() const { return state_; }
    std::size_t position() const { return position_; }
    // Throws std::invalid_argument "Engine position must be at most 312." for a position past the state.
    void restore(const std::array<std::uint64_t, state_size>& state, std::size_t position);

    // Outputs drawn by this engine (copies included) since it was made: a copy taken earlier, advanced by the
    // difference with discard(), is where this one stands.
    std::uint64_t outputs() const { return outputs_; }
    void discard(std::uint64_t n) {
        for (; n > 0; --n) {
            next_u64();
        }
    }

    std::uint64_t next_u64() {
        if (position_ >= state_size) {
            regenerate();
        }
        ++outputs_;
        std::uint64_t y = state_[position_++];
        y ^= (y >> 29) & 0x5555555555555555ULL;
        y ^= (y << 17) & 0x71D67FFFEDA60000ULL;
        y ^= (y << 37) & 0xFFF7EEE000000000ULL;
        y ^= y >> 43;
        return y;
    }

private:
    void regenerate();

    std::array<std::uint64_t, state_size> state_{};
    std::size_t position_ = state_size;
    std::uint64_t outputs_ = 0;
};

// One engine output w mapped to [a, b) through u = w * 2^-64 (nearest double), kept below 1.
// The double nearest to w (ties to even), without the branch a plain unsigned conversion compiles to: both
// halves convert exactly, and the one rounding happens in the addition.
inline double nearest_double(std::uint64_t w) {
    const auto high = static_cast<std::int64_t>(w >> 32);
    const auto low = static_cast<std::int64_t>(w & 0xFFFFFFFFULL);
    return static_cast<double>(high) * 0x1p32 + static_cast<double>(low);
}

inline double unit_from_bits(std::uint64_t w) {
    const double u = nearest_double(w) * 0x1p-64;
    // w close to 2^64 rounds up to exactly 1.
    return u >= 1.0 ? 0.9999999999999999 : u;
}

inline double draw_uniform(RandomEngine& engine, double a, double b) {
    const double u = unit_from_bits(engine.next_u64());
    return (b - a) * u + a;
}

}  // namespace spherefill
