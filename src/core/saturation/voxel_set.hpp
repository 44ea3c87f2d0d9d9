#pragma once
// Storage of a set of voxels over the attempt's engine words.
//
// A voxel with b bits along an axis is the set of engine words whose top b bits equal its coordinate there. A
// set keeps the voxels of one refinement level: the same bits along each axis for all of them, their
// coordinates packed into one 64-bit key when the bits fit, else one word per axis.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/geometry/geometry.hpp"

namespace spherefill {

// The words of a voxel set, in blocks: refining reads the parents once, in order, and hands each block back
// as soon as it is read, so parents and children are never both held whole (nor a doubled array). The sets of
// the first levels, the largest, have keys of at most 32 bits: they are kept in half the space.
class VoxelWords {
public:
    static constexpr int block_shift = 17;
    static constexpr std::size_t block_words = std::size_t{1} << block_shift;

    VoxelWords() = default;
    // narrow: every word is below 2^32.
    explicit VoxelWords(bool narrow) : narrow_(narrow) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const auto& block : blocks_) {
            n += block.capacity() * sizeof(std::uint32_t);
        }
        return n;
    }
    std::uint64_t operator[](std::size_t i) const {
        const std::uint32_t* half = blocks_[i >> block_shift].data() + halves() * (i & (block_words - 1));
        return narrow_ ? half[0] : (std::uint64_t{half[0]} << 32) | half[1];
    }
    void set(std::size_t i, std::uint64_t word) {
        std::uint32_t* half = blocks_[i >> block_shift].data() + halves() * (i & (block_words - 1));
        if (narrow_) {
            half[0] = narrow(word);
        } else {
            half[0] = static_cast<std::uint32_t>(word >> 32);
            half[1] = static_cast<std::uint32_t>(word);
        }
    }
    void append(const std::vector<std::uint64_t>& words) {
        for (const std::uint64_t word : words) {
            push_back(word);
        }
    }
    void push_back(std::uint64_t word) {
        if ((size_ & (block_words - 1)) == 0) {
            blocks_.emplace_back();
        }
        if (blocks_.back().size() == blocks_.back().capacity()) {
            // A block doubles up to its full size, so that a small set (a tile's) holds at most about twice its
            // words rather than a whole block each; a full block is still one allocation of its own.
            blocks_.back().reserve(std::min(std::max<std::size_t>(2 * blocks_.back().capacity(), 256),
                                            block_words * halves()));
        }
        if (narrow_) {
            blocks_.back().push_back(narrow(word));
        } else {
            blocks_.back().push_back(static_cast<std::uint32_t>(word >> 32));
            blocks_.back().push_back(static_cast<std::uint32_t>(word));
        }
        ++size_;
    }
    // Drops the last words (n <= size()).
    void shrink_to(std::size_t n) {
        while (size_ > n) {
            blocks_.back().resize(blocks_.back().size() - halves());
            if (blocks_.back().empty()) {
                blocks_.pop_back();
            }
            --size_;
        }
    }
    // Frees the blocks that lie wholly before word `i`; those words must not be read again.
    void release_before(std::size_t i) {
        for (; released_ < (i >> block_shift) && released_ < blocks_.size(); ++released_) {
            std::vector<std::uint32_t>().swap(blocks_[released_]);
        }
    }

private:
    std::size_t halves() const { return narrow_ ? 1 : 2; }
    static std::uint32_t narrow(std::uint64_t word) {
        // A wider word here would be a voxel lost in silence: better a loud error.
        if (word >> 32 != 0) {
            throw std::logic_error("A voxel key does not fit the narrow voxel set that should hold it.");
        }
        return static_cast<std::uint32_t>(word);
    }

    // Blocks of up to 1 MiB (512 KiB when narrow): the system allocator maps the full ones on their own and hands
    // them back when freed.
    std::vector<std::vector<std::uint32_t>> blocks_;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
    bool narrow_ = false;
};

// The voxels of one level: `bits` along each axis, each voxel a key of its packed coordinates (the last axis
// in the lowest bits).
template <int D>
struct VoxelSet {
    using Coordinates = std::array<std::uint64_t, D>;
    using Bits = std::array<int, D>;

    Bits bits{};
    VoxelWords keys;

    static int total(const Bits& bits) {
        int sum = 0;
        for (const int b : bits) {
            sum += b;
        }
        return sum;
    }
    // Coordinates of more than 64 bits in all no longer fit in one word: then one word per axis.
    static bool wide(const Bits& bits) { return total(bits) > 64; }
    // Keys of at most 32 bits: kept in half the space.
    static bool narrow(const Bits& bits) { return total(bits) <= 32; }
    std::size_t words_per_voxel() const { return wide(bits) ? D : 1; }
    std::size_t count() const { return keys.size() / words_per_voxel(); }
    bool empty() const { return keys.empty(); }
    // The probability that a plain attempt's words land in the set.
    double measure() const { return std::ldexp(static_cast<double>(count()), -total(bits)); }

    void coordinates(std::size_t voxel, Coordinates& ijk) const {
        if (wide(bits)) {
            SPHEREFILL_UNROLL_AXES
            for (int a = 0; a < D; ++a) {
                ijk[static_cast<std::size_t>(a)] = keys[D * voxel + static_cast<std::size_t>(a)];
            }
            return;
        }
        const std::uint64_t key = keys[voxel];
        int shift = 0;
        SPHEREFILL_UNROLL_AXES
        for (int a = D - 1; a > 0; --a) {
            const int b = bits[static_cast<std::size_t>(a)];
            ijk[static_cast<std::size_t>(a)] = shift >= 64 ? 0 : (key >> shift) & ((std::uint64_t{1} << b) - 1);
            shift += b;
        }
        ijk[0] = shift >= 64 ? 0 : key >> shift;
    }

    // Appends a voxel at `voxel_bits` to `keys` (the words of a set at those bits, or a part of them).
    template <class Words>
    static void append(Words& keys, const Coordinates& ijk, const Bits& voxel_bits) {
        if (wide(voxel_bits)) {
            for (const std::uint64_t coordinate : ijk) {
                keys.push_back(coordinate);
            }
            return;
        }
        std::uint64_t key = ijk[0];
        SPHEREFILL_UNROLL_AXES
        for (int a = 1; a < D; ++a) {
            key = (key << voxel_bits[static_cast<std::size_t>(a)]) | ijk[static_cast<std::size_t>(a)];
        }
        keys.push_back(key);
    }

    // Removes a voxel by moving the last one into its place.
    void remove(std::size_t voxel) {
        const std::size_t w = words_per_voxel();
        const std::size_t last = count() - 1;
        for (std::size_t k = 0; k < w; ++k) {
            keys.set(w * voxel + k, keys[w * last + k]);
        }
        keys.shrink_to(w * last);
    }
};

}  // namespace spherefill
