#pragma once
// Storage helpers of the core.
//
// HugePageAllocator, for the large arrays of the core. A query reads a few records at random places in arrays of
// tens of megabytes; with ordinary 4 KiB pages nearly every such read also misses the address-translation cache.
// Blocks of 2 MiB and more are therefore mapped on their own, aligned to 2 MiB and offered to the kernel for
// transparent huge pages. Mapping them directly also hands them back to the system when freed: from the heap,
// the arrays a growing packing leaves behind would stay resident (Linux; elsewhere, and for small blocks, this
// is the ordinary allocator).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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
        // Rounding up and the extra page for alignment must not overflow either.
        if (n > (static_cast<std::size_t>(-1) - 2 * huge_page) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__)
        if (bytes >= huge_page) {
            return static_cast<T*>(map_aligned(rounded(bytes)));
        }
#endif
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* block, std::size_t n) noexcept {
#if defined(__linux__)
        if (n * sizeof(T) >= huge_page) {
            munmap(block, rounded(n * sizeof(T)));
            return;
        }
#endif
        std::allocator<T>().deallocate(block, n);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

#if defined(__linux__)
    // `length` bytes (a multiple of huge_page) at an address aligned to huge_page: map one page more than
    // needed and give back the ends.
    static void* map_aligned(std::size_t length) {
        void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
        if (aligned > start) {
            munmap(mapped, aligned - start);
        }
        const std::uintptr_t end = aligned + length;
        if (start + length + huge_page > end) {
            munmap(reinterpret_cast<void*>(end), start + length + huge_page - end);
        }
        void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
        madvise(block, length, MADV_HUGEPAGE);  // a hint: failure only means ordinary pages
#endif
        return block;
    }
#endif
};

template <class T>
using LargeVector = std::vector<T, HugePageAllocator<T>>;

// Asks the caches for the line holding `address`. The compiler's own prefetch builtin counts as having no effect,
// so a loop that only prefetches is deleted as dead code: on x86-64 the instruction is issued directly.
inline void prefetch(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address);
#endif
}

// Empties `values` and frees its memory. (`values = {}` would pick the initializer-list assignment, which keeps the
// capacity.)
template <class Vector>
void release(Vector& values) {
    Vector().swap(values);
}

// Makes room for one more element before anything changes, so that a following push_back cannot throw.
template <class Vector>
void reserve_one_more(Vector& values) {
    if (values.size() == values.capacity()) {
        values.reserve(values.empty() ? 16 : 2 * values.size());
    }
}

// The machine's physical memory in bytes; 0 where it cannot be told.
inline std::size_t physical_memory_bytes() {
#if defined(__linux__)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) {
        return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    }
#endif
    return 0;
}

}  // namespace spherefill
