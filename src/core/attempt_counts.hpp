#pragma once
// Attempt counts past the statistics record's 64-bit counters.
//
// A voxel run counts every certain rejection it skips, and near saturation the skips grow without bound: RSA
// time passes 2^64 in ordinary saturated runs. The record keeps its 64-bit fields; once its attempt counter is
// full, the counts of attempts, rejections and rejections in a row go on here instead, so that record + beyond
// is the exact count in every field: 128 bits hold far more than any run reaches. Plain attempts, counted one
// at a time, never fill the record.

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace spherefill {

using WideCount = unsigned __int128;

inline constexpr std::uint64_t count_cap = std::numeric_limits<std::uint64_t>::max();

struct CountsBeyond {
    WideCount attempted = 0;
    WideCount rejected = 0;
    WideCount consecutive = 0;
};

inline std::uint64_t low_word(WideCount n) { return static_cast<std::uint64_t>(n); }
inline std::uint64_t high_word(WideCount n) { return static_cast<std::uint64_t>(n >> 64); }

// Acceptance times past 2^64: the times rise with the sphere index, so their high words are stored only where
// they change, as (index of the first sphere with this high word, high word); the low words stay in
// Simulator::accepted_at. Empty while every time fits in 64 bits.
using TimeHighWords = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace spherefill
