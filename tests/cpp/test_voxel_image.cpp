/*
 * Compares the voxel kernels with slow or hand-worked answers. The counting kernel is run on
 * spheres, disks and rods, with closed and periodic axes, and must equal a brute-force count over
 * the same sample points. The labelling kernel is checked on a small periodic cube whose labels
 * can be derived by hand. Both fill a buffer that the caller has already sized to one entry per
 * voxel, with the last axis fastest.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/containers/voxel_image.hpp"

using namespace spherefill;

namespace {

// Brute force: every sample point against every sphere, with the minimum image on periodic axes.
template <int D>
std::vector<std::uint32_t> brute_counts(const VoxelGrid<D>& grid, const std::vector<Point<D>>& centres,
                                        const std::vector<double>& radii, int s) {
    // Each voxel holds s sample points along each axis: a 6 x 5 x 4 grid with s = 3 has 120 voxels
    // and 3240 points.
    std::int64_t voxels = 1;
    std::int64_t points = 1;
    for (int a = 0; a < D; ++a) {
        voxels *= grid.shape[a];
        points *= grid.shape[a] * s;
    }
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(voxels), 0);
    // Brings a coordinate difference to within half a period of zero. With L = 6, a point at 5.9
    // and a centre at 0.3 differ by 5.6, which becomes -0.4. Closed axes keep the plain
    // difference.
    auto image = [&](double d, int a) {
        if (!grid.periodic[a]) {
            return d;
        }
        const double L = grid.lengths[a];
        while (d > 0.5 * L) d -= L;
        while (d < -0.5 * L) d += L;
        return d;
    };
    for (std::int64_t point = 0; point < points; ++point) {
        // The point's sample index along each axis, the last axis fastest, and the index of its voxel.
        std::array<std::int64_t, D> f{};
        // Peels off the last axis first. With 18, 15 and 12 samples per axis, point 200 gives 200
        // % 12 = 8, then 16 % 15 = 1, then 1. Dividing (1, 1, 8) by s = 3 puts it in voxel (0, 0,
        // 2).
        std::int64_t rest = point;
        for (int a = D - 1; a >= 0; --a) {
            f[a] = rest % (grid.shape[a] * s);
            rest /= grid.shape[a] * s;
        }
        std::int64_t voxel = 0;
        for (int a = 0; a < D; ++a) {
            voxel = voxel * grid.shape[a] + f[a] / s;
        }
        for (std::size_t i = 0; i < radii.size(); ++i) {
            double d2 = 0.0;
            for (int a = 0; a < D; ++a) {
                const double spacing = grid.lengths[a] / double(grid.shape[a] * s);
                const double d = image((f[a] + 0.5) * spacing - centres[i][a], a);
                d2 += d * d;
            }
            // The comparison is strict, so a point exactly on the surface is not solid. The break
            // counts a point once even where spheres overlap.
            if (d2 < radii[i] * radii[i]) {
                counts[static_cast<std::size_t>(voxel)] += 1;
                break;
            }
        }
    }
    return counts;
}

}  // namespace

class VoxelCounts : public ::testing::TestWithParam<std::array<bool, 3>> {};

TEST_P(VoxelCounts, MatchBruteForceAcrossFaces) {
    const VoxelGrid<3> grid{{6.0, 5.0, 4.0}, GetParam(), {6, 5, 4}};
    // Spheres near every face and corner, so that periodic axes wrap them.
    const std::vector<Vec3> centres = {{0.3, 2.5, 2.0}, {5.9, 0.2, 3.8}, {3.0, 4.7, 0.1}, {2.1, 2.2, 2.0}};
    const std::vector<double> radii = {0.9, 1.1, 0.8, 0.6};
    // One subsample tests just the voxel centre; three give counts up to 27.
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
    const VoxelGrid<3> grid{{4.0, 4.0, 4.0}, {true, true, true}, {4, 4, 4}};
    const std::vector<Vec3> centres = {{0.0, 0.0, 0.0}, {2.5, 2.5, 2.5}};
    const std::vector<double> radii = {0.9, 0.2};
    // Filled with 7, which is no valid label here, so an entry the kernel failed to write is
    // caught by the loop below.
    std::vector<std::int64_t> labels(64, 7);
    label_voxel_centres(grid, centres, radii, labels);
    // Sphere 0 sits on a corner: the 8 voxels around it (wrapped) hold centres at distance sqrt(0.75) < 0.9.
    int zeros = 0;
    for (const auto label : labels) {
        zeros += label == 0;
        EXPECT_TRUE(label == 0 || label == -1 || label == 1);
    }
    EXPECT_EQ(zeros, 8);
    // Index 42. The sphere of radius 0.2 is centred on this voxel's centre and reaches no other.
    EXPECT_EQ(labels[(2 * 4 + 2) * 4 + 2], 1);  // voxel centre (2.5, 2.5, 2.5)
    // Centre (1.5, 1.5, 1.5) lies about 2.6 from sphere 0 and 1.7 from sphere 1, outside both,
    // hence -1.
    EXPECT_EQ(labels[(1 * 4 + 1) * 4 + 1], -1);
}

TEST(VoxelCounts, RefusesAnEmptyShape) {
    std::vector<std::uint32_t> counts;
    EXPECT_THROW(count_solid_subsamples(VoxelGrid<3>{{1, 1, 1}, {false, false, false}, {0, 1, 1}}, {}, {}, 1, counts),
                 std::invalid_argument);
}

// Disks and rods: the same kernel with one or two axes, across periodic and closed edges.
TEST(VoxelCounts, DisksMatchBruteForceAcrossEdges) {
    const std::vector<Point<2>> centres = {{{0.3, 2.5}}, {{5.9, 0.2}}, {{3.0, 4.7}}, {{2.1, 2.2}}, {{4.4, 3.9}}};
    // The last disk is smaller than the sample spacing. Even with s = 4 the nearest sample row is
    // at y = 3.839, 0.061 from its centre, so it must add nothing.
    const std::vector<double> radii = {0.9, 1.1, 0.8, 0.6, 0.05};
    for (const std::array<bool, 2> periodic : {std::array{false, false}, std::array{true, true},
                                               std::array{true, false}}) {
        const VoxelGrid<2> grid{{6.0, 5.0}, periodic, {12, 7}};
        for (const int s : {1, 4}) {
            std::vector<std::uint32_t> counts(12 * 7, 0);
            count_solid_subsamples(grid, centres, radii, s, counts);
            EXPECT_EQ(counts, brute_counts(grid, centres, radii, s)) << "subsamples " << s << " periodic x "
                                                                      << periodic[0] << " y " << periodic[1];
        }
    }
}

TEST(VoxelCounts, RodsMatchBruteForceAcrossEnds) {
    // The first rod crosses the left end, the second nearly reaches the right one.
    const std::vector<Point<1>> centres = {{{0.3}}, {{5.2}}, {{2.9}}};
    // The first rod spans -0.2 to 0.8. When periodic, the last sample, at 5.933, differs from its
    // centre by 5.633 - 6 = -0.367 and counts as solid; when closed, it stays empty because the
    // second rod ends at 5.75.
    const std::vector<double> radii = {0.5, 0.55, 0.4};
    for (const bool periodic : {false, true}) {
        const VoxelGrid<1> grid{{6.0}, {periodic}, {9}};
        std::vector<std::uint32_t> counts(9, 0);
        count_solid_subsamples(grid, centres, radii, 5, counts);
        EXPECT_EQ(counts, brute_counts(grid, centres, radii, 5)) << "periodic " << periodic;
    }
}
