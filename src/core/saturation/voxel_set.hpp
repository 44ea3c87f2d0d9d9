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
// as soon as it is read, so parents and children are never both held whole (nor a doubled array). Each word
// takes only the bits its set's keys can need, packed end to end (a set at 27 bits in all takes 27 per voxel,
// not 32): the sets of the first levels are the largest, and their keys are short.
class VoxelWords {
public:
    static constexpr int block_shift = 17;
    static constexpr std::size_t block_words = std::size_t{1} << block_shift;

    VoxelWords() = default;
    // Every word below 2^word_bits; word_bits in [1, 64].
    explicit VoxelWords(int word_bits) : bits_(word_bits) {
        if (word_bits < 1 || word_bits > 64) {
            throw std::logic_error("A voxel set's words take from 1 to 64 bits.");
        }
    }
    // A width in bits, not a flag: a true here would silently mean one bit.
    explicit VoxelWords(bool) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const auto& block : blocks_) {
            n += block.capacity() * sizeof(std::uint64_t);
        }
        return n;
    }
    std::uint64_t operator[](std::size_t i) const {
        const std::uint64_t* block = blocks_[i >> block_shift].data();
        const std::size_t at = first_bit(i);
        const std::size_t q = at >> 6;
        const int s = static_cast<int>(at & 63);
        std::uint64_t word = block[q] >> s;
        if (s + bits_ > 64) {
            word |= block[q + 1] << (64 - s);
        }
        return word & mask();
    }
    void set(std::size_t i, std::uint64_t word) {
        check_fits(word);
        put(blocks_[i >> block_shift], first_bit(i), word);
    }
    void append(const std::vector<std::uint64_t>& words) {
        for (const std::uint64_t word : words) {
            push_back(word);
        }
    }
    void push_back(std::uint64_t word) {
        check_fits(word);
        if ((size_ & (block_words - 1)) == 0) {
            blocks_.emplace_back();
        }
        std::vector<std::uint64_t>& block = blocks_.back();
        const std::size_t at = first_bit(size_);
        const std::size_t needed = (at + static_cast<std::size_t>(bits_) + 63) / 64;
        if (needed > block.capacity()) {
            // A block doubles up to its full size, so that a small set (a tile's) holds at most about twice its
            // words rather than a whole block each; a full block is still one allocation of its own.
            block.reserve(std::min(std::max<std::size_t>(2 * block.capacity(), 32), full_block()));
        }
        if (needed > block.size()) {
            block.resize(needed);
        }
        put(block, at, word);
        ++size_;
    }
    // Drops the last words (n <= size()).
    void shrink_to(std::size_t n) {
        while (size_ > n) {
            --size_;
            const std::size_t at = first_bit(size_);
            if (at == 0) {
                blocks_.pop_back();
            } else {
                blocks_.back().resize((at + 63) / 64);
            }
        }
    }
    // Frees the blocks that lie wholly before word `i`; those words must not be read again.
    void release_before(std::size_t i) {
        for (; released_ < (i >> block_shift) && released_ < blocks_.size(); ++released_) {
            std::vector<std::uint64_t>().swap(blocks_[released_]);
        }
    }

private:
    // Where word i starts within its block, in bits.
    std::size_t first_bit(std::size_t i) const { return (i & (block_words - 1)) * static_cast<std::size_t>(bits_); }
    std::size_t full_block() const { return block_words / 64 * static_cast<std::size_t>(bits_); }
    std::uint64_t mask() const { return bits_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits_) - 1; }
    void check_fits(std::uint64_t word) const {
        // A wider word here would be a voxel lost in silence: better a loud error.
        if ((word & ~mask()) != 0) {
            throw std::logic_error("A voxel key does not fit the voxel set that should hold it.");
        }
    }
    // Writes `word` over the bits from `at` on (a block grown to hold them).
    void put(std::vector<std::uint64_t>& block, std::size_t at, std::uint64_t word) const {
        const std::size_t q = at >> 6;
        const int s = static_cast<int>(at & 63);
        block[q] = (block[q] & ~(mask() << s)) | (word << s);
        if (s + bits_ > 64) {
            const int high = s + bits_ - 64;
            block[q + 1] = (block[q + 1] & ~((std::uint64_t{1} << high) - 1)) | (word >> (64 - s));
        }
    }

    // Blocks of up to 1 MiB (less for shorter words): the system allocator maps the full ones on their own and
    // hands them back when freed.
    std::vector<std::vector<std::uint64_t>> blocks_;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
    int bits_ = 64;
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
    // The bits a word of the set takes: a key's, or a coordinate's 64 when the set is wide.
    static int word_bits(const Bits& bits) { return wide(bits) ? 64 : std::max(total(bits), 1); }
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
