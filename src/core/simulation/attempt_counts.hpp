#pragma once
// Attempt counts past the statistics record's 64-bit counters.
//
// A voxel run counts every certain rejection it skips, and near saturation the skips grow without bound: RSA
// time passes 2^64 in ordinary saturated runs. The record keeps its 64-bit fields, and what they cannot hold is
// counted here, so that record + beyond is the exact count in every field (128 bits hold far more than any run
// reaches). The split is a function of the exact counts, so a run restored from them goes on as it would have:
// attempts and rejections in a row fill their field to 2^64 - 1; once the attempts have, the record keeps
// attempts = accepted + rejected with rejected = 2^64 - 1 - accepted. Plain attempts, counted one at a time,
// never fill the record.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "statistics/statistics.hpp"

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

// Adds n to a count kept as a 64-bit field and what went beyond it, filling the field first.
inline void add_filling(std::uint64_t& field, WideCount& beyond, WideCount n) {
    const WideCount room = count_cap - field;
    const WideCount k = n < room ? n : room;
    field += static_cast<std::uint64_t>(k);
    beyond += n - k;
}

// The record's fields and what lies beyond them for exact counts past the record, as the run that made them
// has them (see above); record.accepted_insertions must be set. Throws std::invalid_argument unless attempted =
// accepted + rejected and consecutive <= rejected.
inline void split_counts(WideCount attempted, WideCount rejected, WideCount consecutive, Statistics& record,
                         CountsBeyond& beyond) {
    if (attempted != record.accepted_insertions + rejected || consecutive > rejected) {
        throw std::invalid_argument(
            "The attempt counts must satisfy attempted = accepted + rejected and consecutive <= rejected.");
    }
    record.attempted_insertions = attempted < count_cap ? low_word(attempted) : count_cap;
    record.rejected_insertions = record.attempted_insertions - record.accepted_insertions;
    record.consecutive_rejections = consecutive < count_cap ? low_word(consecutive) : count_cap;
    beyond.attempted = attempted - record.attempted_insertions;
    beyond.rejected = rejected - record.rejected_insertions;
    beyond.consecutive = consecutive - record.consecutive_rejections;
}

// Acceptance times past 2^64: the times rise with the sphere index, so their high words are stored only where
// they change, as (index of the first sphere with this high word, high word); the low words stay in
// Simulator::accepted_at. Empty while every time fits in 64 bits.
using TimeHighWords = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace spherefill
