#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/simulation/storage.hpp"

using namespace spherefill;

// Large blocks are mapped one by one and trimmed to a 2 MiB boundary: each must be whole, aligned and
// separate from the others, whatever the order they are freed in.
TEST(HugePageAllocator, LargeBlocksAreAlignedWholeAndIndependent) {
    HugePageAllocator<std::uint32_t> allocator;
    constexpr std::size_t huge = HugePageAllocator<std::uint32_t>::huge_page;
    const std::size_t counts[] = {huge / 4, huge / 4 + 1, 5 * huge / 4 - 3, 100, 3 * huge / 4};
    std::vector<std::uint32_t*> blocks;
    for (const std::size_t n : counts) {
        std::uint32_t* block = allocator.allocate(n);
        if (n * 4 >= huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge, 0u) << n;
        }
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = static_cast<std::uint32_t>(n + i);
        }
        blocks.push_back(block);
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = 0; i < counts[b]; ++i) {
            ASSERT_EQ(blocks[b][i], static_cast<std::uint32_t>(counts[b] + i)) << b;
        }
    }
    for (const std::size_t b : {2, 0, 4, 1, 3}) {
        allocator.deallocate(blocks[b], counts[b]);
    }
    EXPECT_THROW(allocator.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_array_new_length);
}

TEST(LargeVector, ReleaseGivesTheMemoryBack) {
    LargeVector<double> values(1 << 20, 1.5);
    release(values);
    EXPECT_EQ(values.capacity(), 0u);
    values.push_back(2.5);
    EXPECT_EQ(values.back(), 2.5);
}
