/*
 * Pins the random engine to std::mt19937_64 and its conversions to doubles to the compiler's own,
 * bit for bit. A seed therefore gives one fixed stream of raw words, unit values and uniform
 * draws, on which reproducible packings depend.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/geometry/random_engine.hpp"

using namespace spherefill;

TEST(RandomEngine, MatchesStandardMt19937_64) {
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{5489}, std::uint64_t{42},
                                     std::uint64_t{0xFFFFFFFFFFFFFFFFULL}, std::uint64_t{0}}) {
        RandomEngine engine(seed);
        std::mt19937_64 reference(seed);
        // Several regenerations of the 312-word state.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(engine.next_u64(), reference()) << "seed " << seed << " output " << i;
        }
    }
}

TEST(RandomEngine, NearestDoubleEqualsTheCompilersConversion) {
    std::mt19937_64 bits(99);
    // The small entries sit at the border between the low and high 32-bit halves; the others probe
    // rounding once a word needs more than 53 bits.
    const std::uint64_t edges[] = {0,
                                   1,
                                   0xFFFFFFFFULL,
                                   0x100000000ULL,
                                   0x8000000000000000ULL,
                                   0xFFFFFFFFFFFFFFFFULL,
                                   0xFFFFFFFFFFFFFBFFULL,  // just below a rounding tie
                                   0xFFFFFFFFFFFFFC00ULL,  // a tie: rounds to even (up, to 2^64)
                                   0x0020000000000001ULL,  // 2^53 + 1: a tie that rounds down
                                   0x0020000000000003ULL,  // 2^53 + 3: a tie that rounds up
                                   0x8000000000000400ULL,
                                   0x8000000000000C00ULL};
    for (const std::uint64_t w : edges) {
        EXPECT_EQ(nearest_double(w), static_cast<double>(w)) << w;
    }
    for (int i = 0; i < 1'000'000; ++i) {
        // Shifting by 0 to 63 bits gives words of widely varying length; unshifted words would
        // nearly all be large.
        const std::uint64_t w = bits() >> (i % 64);
        ASSERT_EQ(nearest_double(w), static_cast<double>(w)) << w;
    }
}

TEST(RandomEngine, UnitFromBitsStaysBelowOne) {
    EXPECT_EQ(unit_from_bits(0), 0.0);
    // The largest word rounds to 2^64, which would scale to 1.0, so the result is held at the
    // largest double below one.
    EXPECT_EQ(unit_from_bits(0xFFFFFFFFFFFFFFFFULL), 0.9999999999999999);
    EXPECT_EQ(unit_from_bits(std::uint64_t{1} << 63), 0.5);
    // This word is 2^64 - 2^11, exactly representable, so it lies below one without any cap.
    EXPECT_LT(unit_from_bits(0xFFFFFFFFFFFFF800ULL), 1.0);
}

TEST(RandomEngine, DrawUniformUsesOneOutputInTheGivenOrder) {
    RandomEngine engine(7);
    std::mt19937_64 reference(7);
    for (int i = 0; i < 100; ++i) {
        const double a = -3.25, b = 11.5;
        // One word is consumed per draw. For u = 0.5 the result is 14.75 * 0.5 - 3.25 = 4.125.
        const double u = static_cast<double>(reference()) * 0x1p-64;
        EXPECT_EQ(draw_uniform(engine, a, b), (b - a) * u + a);
    }
}
