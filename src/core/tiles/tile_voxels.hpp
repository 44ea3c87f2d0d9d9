#pragma once
// The live voxels of one tile of a saturating tiled run: the words of the tile's own part of the unit cube from
// which an attempt could still give a sphere, kept per class of radii as the single-process voxel method keeps
// them for the whole box (see core/saturation/available_space.hpp). An attempt outside them is certainly
// rejected, so the tile draws its attempts inside them only and counts the others as rejections.
//
// Every class of a tile has the same bits along each axis. When the sampler draws within a range of radii, a
// dart draws its class in proportion to the law's probability of the class times its live voxels, then a
// radius of the class and one of its voxels; otherwise it draws a radius from the whole law and one index
// below the largest class's count, an index past its own class's count being a certain rejection (thinning).
// Either way a dart is an attempt conditioned on not being certainly rejected: exact.
// The tile refines all its classes at once when its darts stop paying, by the rule of Ebeida et al. that the
// single-process method uses: about as many darts as live voxels, then every voxel split in two along each axis
// and the useless children dropped. The voxels are a function of the tile's spheres, its neighbours' and its own
// darts, never of who computes them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/geometry/radius_sampler.hpp"
#include "core/saturation/voxel_cover.hpp"
#include "core/saturation/voxel_set.hpp"
#include "core/saturation/weight_tree.hpp"
#include "core/simulation/spatial_hash_grid.hpp"

namespace spherefill::tiles {

template <int D>
class TileVoxels {
public:
    using Bits = typename VoxelSet<D>::Bits;
    using Coordinates = typename VoxelSet<D>::Coordinates;

    // Darts per live voxel before the tile refines, as the single-process method throws them.
    static constexpr double darts_per_voxel = 0.6;
    // Refining past this many bits along an axis would split a double's resolution of the tile.
    static constexpr int deepest_bits = 48;

    // The voxels of the tile at `bits` that no sphere of `grid` covers, for the radii of `sampler`, in classes no
    // wider than `edge` (see split); `by_weight`: darts draw their class by weight (the sampler draws within
    // ranges of radii). They are made as the useful children of every voxel one bit coarser (along each axis
    // that has bits), so the covered ones are never held. `cover` is framed on this tile.
    void build(const Bits& bits, RadiusSampler& sampler, bool by_weight, double edge, VoxelCover<D>& cover,
               const SpatialHashGrid<D>& grid) {
        Bits parents{};
        for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
            parents[k] = std::max(bits[k] - 1, 0);
        }
        bits_ = parents;
        by_weight_ = by_weight;
        VoxelSet<D> all{parents, VoxelWords(VoxelSet<D>::word_bits(parents))};
        for (std::uint64_t key = 0; key < (std::uint64_t{1} << VoxelSet<D>::total(parents)); ++key) {
            all.keys.push_back(key);
        }
        classes_.clear();
        classes_.push_back({sampler.min_radius(), sampler.max_radius(), std::move(all)});
        split(edge, sampler);
        keep_useful_children(cover, grid, bits);
    }

    bool empty() const { return count() == 0; }
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& c : classes_) {
            n += c.voxels.count();
        }
        return n;
    }
    std::size_t largest() const {
        std::size_t n = 0;
        for (const auto& c : classes_) {
            n = std::max(n, c.voxels.count());
        }
        return n;
    }
    // The probability that an attempt of the tile is a dart: by weight, the classes' probabilities times their
    // shares of live words (`weights` of the classes, see weigh); else the largest class's share of live words,
    // which thinning brings down to each class's own.
    double measure(const WeightTree& weights) const {
        return std::ldexp(by_weight_ ? weights.total() : static_cast<double>(largest()), -VoxelSet<D>::total(bits_));
    }
    bool by_weight() const { return by_weight_; }
    // Each class's probability times its live voxels, for darts drawn by weight.
    void weigh(WeightTree& weights) const {
        std::vector<double> w;
        if (by_weight_) {
            for (const auto& c : classes_) {
                w.push_back(c.probability * static_cast<double>(c.voxels.count()));
            }
        }
        weights.assign(w);
    }
    // The radii of class k, as the sampler draws within them: the last class takes every radius above its low end.
    double low(std::size_t k) const { return classes_[k].low; }
    double high(std::size_t k) const {
        return k + 1 < classes_.size() ? classes_[k].high : std::numeric_limits<double>::infinity();
    }
    const Bits& bits() const { return bits_; }
    const VoxelSet<D>& voxels(std::size_t k) const { return classes_[k].voxels; }
    // The class of a radius: the last one whose low end is at most it.
    std::size_t class_of(double radius) const {
        std::size_t k = 0;
        while (k + 1 < classes_.size() && classes_[k + 1].low <= radius) {
            ++k;
        }
        return k;
    }
    std::size_t bytes() const {
        std::size_t n = classes_.capacity() * sizeof(RadiusClass);
        for (const auto& c : classes_) {
            n += c.voxels.keys.bytes();
        }
        return n;
    }

    // Every class one bit finer along each axis, the classes wider than `edge` (the voxel edge at those bits
    // where the centres move with the radius) halved first; the children no sphere of `grid` covers are kept.
    // `cover` is framed on this tile.
    void refine(VoxelCover<D>& cover, const SpatialHashGrid<D>& grid, double edge, RadiusSampler& sampler) {
        Bits bits = bits_;
        for (int& b : bits) {
            if (++b > deepest_bits) {
                throw std::runtime_error("A tile's voxels reached a double's resolution without emptying.");
            }
        }
        split(edge, sampler);
        keep_useful_children(cover, grid, bits);
    }

    // Darts that landed in a voxel since the last refinement.
    std::uint64_t darts = 0;

    // The state as words, for a checkpoint: the bits along each axis, whether darts draw by weight, the darts
    // since the last refinement, the number of classes, then each class's low and high radii and probability
    // (their bits), its count of key words and the keys in their order (a dart's voxel is found by its place).
    void save(std::vector<std::uint64_t>& words) const {
        for (const int b : bits_) {
            words.push_back(static_cast<std::uint64_t>(b));
        }
        words.push_back(by_weight_ ? 1 : 0);
        words.push_back(darts);
        words.push_back(classes_.size());
        for (const auto& c : classes_) {
            words.push_back(std::bit_cast<std::uint64_t>(c.low));
            words.push_back(std::bit_cast<std::uint64_t>(c.high));
            words.push_back(std::bit_cast<std::uint64_t>(c.probability));
            words.push_back(c.voxels.keys.size());
            for (std::size_t i = 0; i < c.voxels.keys.size(); ++i) {
                words.push_back(c.voxels.keys[i]);
            }
        }
    }

    // The state that save wrote; words that could not have come from save are refused (std::invalid_argument).
    // `by_weight` may only be set when the sampler draws within ranges of radii.
    void restore(const std::uint64_t* words, std::size_t count, bool draws_within) {
        std::size_t at = 0;
        const auto next = [&] {
            if (at == count) {
                throw std::invalid_argument("the voxel words of a tile end early");
            }
            return words[at++];
        };
        Bits bits{};
        for (int& b : bits) {
            const std::uint64_t w = next();
            if (w > static_cast<std::uint64_t>(deepest_bits)) {
                throw std::invalid_argument("a tile's voxels have more bits along an axis than a double resolves");
            }
            b = static_cast<int>(w);
        }
        const std::uint64_t weighted = next();
        if (weighted > 1 || (weighted == 1 && !draws_within)) {
            throw std::invalid_argument("a tile's voxels draw by weight from a sampler that cannot");
        }
        const std::uint64_t dart_count = next();
        const std::uint64_t class_count = next();
        if (class_count == 0 || class_count > count) {
            throw std::invalid_argument("a tile's voxels have no class of radii, or more than words");
        }
        const int total = VoxelSet<D>::total(bits);
        std::vector<RadiusClass> classes;
        for (std::uint64_t k = 0; k < class_count; ++k) {
            const double low = std::bit_cast<double>(next());
            const double high = std::bit_cast<double>(next());
            const double probability = std::bit_cast<double>(next());
            if (!(low <= high) || !(probability >= 0.0 && probability <= 1.0) ||
                (!classes.empty() && !(classes.back().high <= low))) {
                throw std::invalid_argument("a tile's classes of radii are not ranges in rising order");
            }
            const std::uint64_t size = next();
            VoxelSet<D> set{bits, VoxelWords(VoxelSet<D>::word_bits(bits))};
            if (size > count - at || size % set.words_per_voxel() != 0) {
                throw std::invalid_argument("a tile's voxel keys are not whole voxels within the words");
            }
            for (std::uint64_t i = 0; i < size; ++i) {
                const std::uint64_t key = next();
                const int width = VoxelSet<D>::wide(bits) ? bits[i % D] : total;
                if (width < 64 && key >> width != 0) {
                    throw std::invalid_argument("a tile's voxel key lies outside the tile");
                }
                set.keys.push_back(key);
            }
            classes.push_back({low, high, std::move(set), probability});
        }
        if (at != count) {
            throw std::invalid_argument("the voxel words of a tile go on past its last class");
        }
        bits_ = bits;
        by_weight_ = weighted == 1;
        darts = dart_count;
        classes_ = std::move(classes);
    }

    bool refinement_due() const {
        return !empty() && static_cast<double>(darts) >= std::max(1.0, darts_per_voxel * static_cast<double>(count()));
    }

private:
    struct RadiusClass {
        double low = 0.0;
        double high = 0.0;
        VoxelSet<D> voxels;
        double probability = 0.0;
    };

    // Every class's voxels replaced by their children at `bits` that no sphere of `grid` covers; `darts` from 0.
    void keep_useful_children(VoxelCover<D>& cover, const SpatialHashGrid<D>& grid, const Bits& bits) {
        std::vector<std::uint64_t> children;
        Coordinates ijk{};
        for (auto& c : classes_) {
            VoxelWords kept(VoxelSet<D>::word_bits(bits));
            for (std::size_t v = 0; v < c.voxels.count(); ++v) {
                c.voxels.coordinates(v, ijk);
                children.clear();
                cover.keep_useful_children(&grid, c.low, c.high, ijk, bits_, bits, children);
                kept.append(children);
            }
            c.voxels = VoxelSet<D>{bits, std::move(kept)};
        }
        bits_ = bits;
        darts = 0;
    }

    // Halves the classes wider than `edge` until none is (nor narrower than a billionth of its top): the
    // centres of a voxel spread over its class's width near the walls, and a spread wider than the voxel
    // would keep it from ever being dropped there. Each half starts from its parent's voxels.
    // An empty class stays (its range of radii would otherwise fall to a class whose voxels do not bound it).
    void split(double edge, RadiusSampler& sampler) {
        std::vector<RadiusClass> split;
        for (auto& c : classes_) {
            const double width = c.high - c.low;
            int parts = 1;
            while (!c.voxels.empty() && width / parts > edge && width / parts > 1e-9 * c.high) {
                parts *= 2;
            }
            for (int p = 0; p < parts; ++p) {
                const double low = p == 0 ? c.low : c.low + width * p / parts;
                const double high = p == parts - 1 ? c.high : c.low + width * (p + 1) / parts;
                split.push_back({low, high, p + 1 == parts ? std::move(c.voxels) : c.voxels, 0.0});
            }
        }
        classes_ = std::move(split);
        if (by_weight_) {
            for (std::size_t k = 0; k < classes_.size(); ++k) {
                classes_[k].probability = sampler.probability_within(low(k), high(k));
            }
        }
    }

    std::vector<RadiusClass> classes_;
    Bits bits_{};
    bool by_weight_ = false;
};

}  // namespace spherefill::tiles
