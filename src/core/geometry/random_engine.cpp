/*
 * Renews the engine's 312 state words in place once next_u64() has used them up, and puts back a
 * saved state and position.
 */
#include "core/geometry/random_engine.hpp"

#include <stdexcept>

namespace spherefill {

namespace {
constexpr std::size_t shift_size = 156;
constexpr std::uint64_t matrix_a = 0xB5026F5AA96619E9ULL;
constexpr std::uint64_t upper_mask = 0xFFFFFFFF80000000ULL;
constexpr std::uint64_t lower_mask = 0x7FFFFFFFULL;

inline std::uint64_t twist(std::uint64_t upper, std::uint64_t lower, std::uint64_t far) {
    const std::uint64_t x = (upper & upper_mask) | (lower & lower_mask);
    // The low bit selects matrix_a through a mask: as a branch it would be mispredicted half the time.
    return far ^ (x >> 1) ^ (matrix_a & (0ULL - (x & 1ULL)));
}
}  // namespace

void RandomEngine::restore(const std::array<std::uint64_t, state_size>& state, std::size_t position) {
    // A position equal to state_size is valid: the next draw regenerates first.
    if (position > state_size) {
        throw std::invalid_argument("Engine position must be at most 312.");
    }
    state_ = state;
    // outputs_ is left alone, since it counts draws made, not the place in the state.
    position_ = position;
}

void RandomEngine::regenerate() {
    std::size_t i = 0;
    for (; i < state_size - shift_size; ++i) {
        state_[i] = twist(state_[i], state_[i + 1], state_[i + shift_size]);
    }
    // From i = 156 the far index wraps to i - 156, a word already renewed in this pass (156 reads
    // 0), so the ascending order matters.
    for (; i < state_size - 1; ++i) {
        state_[i] = twist(state_[i], state_[i + 1], state_[i + shift_size - state_size]);
    }
    state_[state_size - 1] = twist(state_[state_size - 1], state_[0], state_[shift_size - 1]);
    position_ = 0;
}

}  // namespace spherefill
