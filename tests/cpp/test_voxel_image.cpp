#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/voxel_image.hpp"

using namespace spherefill;

namespace {

// Brute force: every sample point against every sphere, with the minimum image on periodic axes.
std::vector<std::uint32_t> brute_counts(const VoxelGrid& grid, const std::vector<Vec3>& centres,
                                        const std::vector<double>& radii, int s) {
    const auto nx = grid.shape[0], ny = grid.shape[1], nz = grid.shape[2];
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(nx * ny * nz), 0);
    const double g[3] = {grid.lengths[0] / double(nx * s), grid.lengths[1] / double(ny * s),
                         grid.lengths[2] / double(nz * s)};
    auto image = [&](double d, int a) {
        if (!grid.periodic[a]) {
            return d;
        }
        const double L = grid.lengths[a];
        while (d > 0.5 * L) d -= L;
        while (d < -0.5 * L) d += L;
        return d;
    };
    for (std::int64_t fx = 0; fx < nx * s; ++fx) {
        for (std::int64_t fy = 0; fy < ny * s; ++fy) {
            for (std::int64_t fz = 0; fz < nz * s; ++fz) {
                const double p[3] = {(fx + 0.5) * g[0], (fy + 0.5) * g[1], (fz + 0.5) * g[2]};
                for (std::size_t i = 0; i < radii.size(); ++i) {
                    const double dx = image(p[0] - centres[i].x, 0);
                    const double dy = image(p[1] - centres[i].y, 1);
                    const double dz = image(p[2] - centres[i].z, 2);
                    if ((dx * dx + dy * dy) + dz * dz < radii[i] * radii[i]) {
                        counts[static_cast<std::size_t>(((fx / s) * ny + fy / s) * nz + fz / s)] += 1;
                        break;
                    }
                }
            }
        }
    }
    return counts;
}

}  // namespace

class VoxelCounts : public ::testing::TestWithParam<std::array<bool, 3>> {};

TEST_P(VoxelCounts, MatchBruteForceAcrossFaces) {
    const VoxelGrid grid{{6.0, 5.0, 4.0}, GetParam(), {6, 5, 4}};
    // Spheres near every face and corner, so that periodic axes wrap them.
    const std::vector<Vec3> centres = {{0.3, 2.5, 2.0}, {5.9, 0.2, 3.8}, {3.0, 4.7, 0.1}, {2.1, 2.2, 2.0}};
    const std::vector<double> radii = {0.9, 1.1, 0.8, 0.6};
    for (const int s : {1, 3}) {
        std::vector<std::uint32_t> counts(6 * 5 * 4, 0);
        count_solid_subsamples(grid, centres, radii, s, counts);
        EXPECT_EQ(counts, brute_counts(grid, centres, radii, s)) << "subsamples " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Periodicity, VoxelCounts,
                         ::testing::Values(std::array<bool, 3>{false, false, false},
                                           std::array<bool, 3>{true, true, true},
                                           std::array<bool, 3>{true, false, true}));

TEST(VoxelLabels, CentresInsideASphereCarryItsIndex) {
    const VoxelGrid grid{{4.0, 4.0, 4.0}, {true, true, true}, {4, 4, 4}};
    const std::vector<Vec3> centres = {{0.0, 0.0, 0.0}, {2.5, 2.5, 2.5}};
    const std::vector<double> radii = {0.9, 0.2};
    std::vector<std::int64_t> labels(64, 7);
    label_voxel_centres(grid, centres, radii, labels);
    // Sphere 0 sits on a corner: the 8 voxels around it (wrapped) hold centres at distance sqrt(0.75) < 0.9.
    int zeros = 0;
    for (const auto label : labels) {
        zeros += label == 0;
        EXPECT_TRUE(label == 0 || label == -1 || label == 1);
    }
    EXPECT_EQ(zeros, 8);
    EXPECT_EQ(labels[(2 * 4 + 2) * 4 + 2], 1);  // voxel centre (2.5, 2.5, 2.5)
    EXPECT_EQ(labels[(1 * 4 + 1) * 4 + 1], -1);
}

TEST(VoxelCounts, RefusesAnEmptyShape) {
    std::vector<std::uint32_t> counts;
    EXPECT_THROW(count_solid_subsamples({{1, 1, 1}, {false, false, false}, {0, 1, 1}}, {}, {}, 1, counts),
                 std::invalid_argument);
}
