#pragma once
// Storage helpers of the core.
//
// HugePageAllocator, for the grid's large arrays. A query reads a few records at random places in arrays of tens of
// megabytes; with ordinary 4 KiB pages nearly every such read also misses the address-translation cache.
// Blocks of 2 MiB and more are therefore aligned to 2 MiB and offered to the kernel for transparent huge pages
// (Linux; elsewhere, and for small blocks, this is the ordinary allocator).

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace spherefill {

template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t{1} << 21;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_page) {
            return std::allocator<T>().allocate(n);
        }
        const std::size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
        void* block = std::aligned_alloc(huge_page, rounded);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(block, rounded, MADV_HUGEPAGE);  // a hint: failure only means ordinary pages
#endif
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        if (n * sizeof(T) < huge_page) {
            std::allocator<T>().deallocate(block, n);
        } else {
            std::free(block);
        }
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

// Makes room for one more element before anything changes, so that a following push_back cannot throw.
template <class Vector>
void reserve_one_more(Vector& values) {
    if (values.size() == values.capacity()) {
        values.reserve(values.empty() ? 16 : 2 * values.size());
    }
}

}  // namespace spherefill
