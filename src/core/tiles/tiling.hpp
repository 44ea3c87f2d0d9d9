#pragma once
// The fixed grid of tiles of the tiled method. It follows from the box and the largest interaction distance
// alone, never from the number of processes or threads, so the attempts each tile draws (and the packing) are
// the same however the tiles are shared out.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/geometry/geometry.hpp"

namespace spherefill::tiles {

// Tiles are numbered with the first axis slowest; tile t covers, along axis a, the fraction
// [c_a / n_a, (c_a + 1) / n_a) of the unit cube from which attempts are mapped into the box.
template <int D>
struct Tiling {
    Box<D> box;
    std::array<std::int64_t, D> counts{};

    std::int64_t tile_count() const {
        std::int64_t n = 1;
        for (const auto c : counts) {
            n *= c;
        }
        return n;
    }

    std::array<std::int64_t, D> coordinates(std::int64_t tile) const {
        std::array<std::int64_t, D> c{};
        for (int a = D - 1; a >= 0; --a) {
            const auto k = static_cast<std::size_t>(a);
            c[k] = tile % counts[k];
            tile /= counts[k];
        }
        return c;
    }

    std::int64_t tile_at(const std::array<std::int64_t, D>& c) const {
        std::int64_t tile = 0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
            tile = tile * counts[k] + c[k];
        }
        return tile;
    }

    // The tiles whose attempts may interact with this tile's (itself included): one tile out along each axis,
    // across the faces of periodic axes; ascending, each once.
    std::vector<std::int64_t> neighbours(std::int64_t tile) const {
        const auto centre = coordinates(tile);
        std::vector<std::int64_t> found;
        std::array<std::int64_t, D> step{};
        step.fill(-1);
        while (true) {
            std::array<std::int64_t, D> c = centre;
            bool inside = true;
            for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
                c[k] += step[k];
                if (c[k] < 0 || c[k] >= counts[k]) {
                    if (!box.periodic[k]) {
                        inside = false;
                        break;
                    }
                    c[k] = (c[k] + counts[k]) % counts[k];
                }
            }
            if (inside) {
                found.push_back(tile_at(c));
            }
            std::size_t k = static_cast<std::size_t>(D);
            while (k > 0 && step[k - 1] == 1) {
                step[--k] = -1;
            }
            if (k == 0) {
                break;
            }
            ++step[k - 1];
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }
};

// Along each axis as many tiles as fit `widths` interaction distances wide each (at least one tile): an
// attempt then interacts only with attempts of its own tile and the tiles next to it. `interaction` is the
// largest distance at which two attempts' fates depend on each other, `shift` how far a closed axis moves an
// attempt from where its unit coordinate points (the radius plus the wall padding), which widens the
// distance there.
template <int D>
Tiling<D> choose_tiling(const Box<D>& box, double interaction, double shift, double widths) {
    Tiling<D> tiling{box, {}};
    for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
        const double reach = box.periodic[k] ? interaction : interaction + 2.0 * shift;
        const double fit = reach > 0.0 ? std::floor(box.lengths[k] / (widths * reach)) : 1.0;
        // At most 2^20 tiles along an axis: beyond that a tile holds too few attempts to be worth its upkeep.
        tiling.counts[k] = static_cast<std::int64_t>(std::clamp(fit, 1.0, 1048576.0));
    }
    return tiling;
}

}  // namespace spherefill::tiles
