// The tiled engine of the dimension a box has, chosen at run time.
#include <stdexcept>
#include <string>
#include <utility>

#include "core/tiles/tile_engine.hpp"

namespace spherefill::tiles {

namespace {

// Both vectors must hold at least D entries, as they are indexed unchecked; the size check and the
// switch in make_tile_engine ensure it.
template <int D>
std::unique_ptr<TileEngineBase> engine_of(const std::vector<double>& lengths, const std::vector<bool>& periodic,
                                          std::shared_ptr<RadiusSampler> sampler, const TileSettings& settings) {
    Box<D> box;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        box.lengths[a] = lengths[a];
        box.periodic[a] = periodic[a];
    }
    return std::make_unique<TileEngine<D>>(box, std::move(sampler), settings);
}

}  // namespace

std::unique_ptr<TileEngineBase> make_tile_engine(const std::vector<double>& lengths, const std::vector<bool>& periodic,
                                                 std::shared_ptr<RadiusSampler> sampler, const TileSettings& settings) {
    // Must precede the switch, which looks at the lengths alone: 3 lengths with 2 flags would
    // otherwise reach engine_of<3> and read periodic[2] past its end.
    if (lengths.size() != periodic.size()) {
        throw std::invalid_argument("A box needs one periodic flag per axis.");
    }
    // D is fixed at compile time, so each dimension needs a case of its own to be instantiated:
    // two lengths give a TileEngine<2> behind the base pointer. A single case runs, so the sampler
    // is moved from at most once.
    switch (lengths.size()) {
        case 1: return engine_of<1>(lengths, periodic, std::move(sampler), settings);
        case 2: return engine_of<2>(lengths, periodic, std::move(sampler), settings);
        case 3: return engine_of<3>(lengths, periodic, std::move(sampler), settings);
        case 4: return engine_of<4>(lengths, periodic, std::move(sampler), settings);
        case 5: return engine_of<5>(lengths, periodic, std::move(sampler), settings);
        case 6: return engine_of<6>(lengths, periodic, std::move(sampler), settings);
        case 7: return engine_of<7>(lengths, periodic, std::move(sampler), settings);
        case 8: return engine_of<8>(lengths, periodic, std::move(sampler), settings);
        // Empty lengths with empty flags pass the size check and are refused here, as are nine
        // axes or more.
        default:
            throw std::invalid_argument("A box has 1 to 8 dimensions, not " + std::to_string(lengths.size()) + ".");
    }
}

}  // namespace spherefill::tiles
