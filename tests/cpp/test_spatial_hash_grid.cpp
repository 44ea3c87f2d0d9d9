#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "core/simulation/spatial_hash_grid.hpp"

using namespace spherefill;

namespace {

std::string error_of(double cell_size, const Domain& domain) {
    try {
        SpatialHashGrid<3> grid(cell_size, domain);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Indices a query must return: every filed sphere whose cell is within k cells of the query cell along each
// axis (cyclically along a periodic axis), ascending within each cell, cells in x-, y-, z-order.
std::vector<std::uint64_t> expected_neighbors(const SpatialHashGrid<3>& grid, const std::vector<Vec3>& filed,
                                              const Vec3& query, const Domain& box) {
    const CellKey<3> c = grid.cell_of(query);
    const std::int64_t k = grid.reach_cells();
    const std::int64_t n[3] = {grid.cells_x(), grid.cells_y(), grid.cells_z()};
    auto near = [&](std::int64_t a, std::int64_t b, int axis) {
        if (!box.periodic && !box.periodic_axes[axis]) {
            return std::llabs(a - b) <= k;
        }
        const std::int64_t d = std::llabs(a - b) % n[axis];
        return std::min(d, n[axis] - d) <= k;
    };
    std::vector<std::uint64_t> result;
    for (std::uint64_t i = 0; i < filed.size(); ++i) {
        const CellKey<3> f = grid.cell_of(filed[i]);
        if (near(f.ix, c.ix, 0) && near(f.iy, c.iy, 1) && near(f.iz, c.iz, 2)) {
            result.push_back(i);
        }
    }
    return result;
}

// Boxes by which axes wrap: bit 0 x, bit 1 y, bit 2 z.
Domain box_wrapping(double lx, double ly, double lz, int axes) {
    if (axes == 7 || axes == 0) {
        return {lx, ly, lz, axes == 7};
    }
    return make_domain(lx, ly, lz, (axes & 1) != 0, (axes & 2) != 0, (axes & 4) != 0);
}

}  // namespace

TEST(CellKeyHash, FollowsTheMixingRecipe) {
    const std::uint64_t k = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = static_cast<std::uint64_t>(std::int64_t{-3});
    h ^= 7 + k + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(std::int64_t{-1}) + k + (h << 6) + (h >> 2);
    EXPECT_EQ(CellKeyHash<3>{}({-3, 7, -1}), h);
}

TEST(SpatialHashGrid, ConstructionErrorsInOrder) {
    const double not_a_number = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_of(0.0, {1, 1, 1, false}), "cell_size must be positive.");
    EXPECT_EQ(error_of(-1.0, {0, 1, 1, false}), "cell_size must be positive.");
    EXPECT_EQ(error_of(1.0, {1, 0, 1, false}), "Box lengths must be positive.");
    EXPECT_EQ(error_of(1.0, {1, 1, not_a_number, true}), "Box lengths must be positive.");
    EXPECT_EQ(error_of(1.0, {inf, 1, 1, true}), "Box lengths must be finite.");
    EXPECT_EQ(error_of(1.0, {inf, -1, 1, true}), "Box lengths must be positive.");
    EXPECT_EQ(error_of(1.0, {1e-9, 1e300, 1e300, false}), "Box volume must be finite.");
    EXPECT_EQ(error_of(1.0, {1, 1, 1, true}), "");
}

TEST(SpatialHashGrid, CellCountsAndKeys) {
    const SpatialHashGrid<3> periodic(3.0, Domain{10, 10, 10, true});
    EXPECT_EQ(periodic.cells_x(), 3);
    EXPECT_EQ(periodic.cell_of({9.5, 0.5, 4.0}), (CellKey<3>{0, 0, 1}));
    const SpatialHashGrid<3> closed(3.0, Domain{10, 10, 10, false});
    EXPECT_EQ(closed.cell_of({9.5, 0.5, 4.0}), (CellKey<3>{3, 0, 1}));
    EXPECT_EQ(closed.cell_of({-0.5, 0.5, 4.0}), (CellKey<3>{-1, 0, 1}));
    const SpatialHashGrid<3> wide(20.0, Domain{10, 30, 10, true});
    EXPECT_EQ(wide.cells_x(), 1);
    EXPECT_EQ(wide.cells_y(), 1);
}

TEST(SpatialHashGrid, NeighborOrderAndPeriodicDuplicates) {
    // One cell per axis: each filed index is returned once, not once per visit.
    SpatialHashGrid<3> one(6.0, Domain{10, 10, 10, true});
    one.insert(0, {1, 1, 1});
    EXPECT_EQ(one.neighbor_indices({8, 8, 8}), (std::vector<std::uint64_t>{0}));

    // Two cells per axis (cell 4 in a box of 10): cell 1 is visited before cell 0, each once.
    SpatialHashGrid<3> two(4.0, Domain{10, 10, 10, true});
    two.insert(0, {1, 1, 1});  // cell (0,0,0)
    two.insert(1, {5, 1, 1});  // cell (1,0,0)
    two.insert(2, {1, 1, 1});  // cell (0,0,0)
    EXPECT_EQ(two.neighbor_indices({1, 1, 1}), (std::vector<std::uint64_t>{1, 0, 2}));

    // Closed box: raw coordinates, x-order of visits 2, 3, 4 around x-cell 3.
    SpatialHashGrid<3> closed(3.0, Domain{10, 10, 10, false});
    closed.insert(0, {9.5, 0.5, 4.0});  // (3,0,1)
    closed.insert(1, {7.0, 0.5, 4.0});  // (2,0,1)
    closed.insert(2, {4.0, 0.5, 4.0});  // (1,0,1): two cells away
    closed.insert(3, {6.5, 2.5, 5.5});  // (2,0,1)
    EXPECT_EQ(closed.neighbor_indices({9.5, 0.5, 4.0}), (std::vector<std::uint64_t>{1, 3, 0}));
}

TEST(SpatialHashGrid, InsertMustFollowIndexOrder) {
    SpatialHashGrid<3> grid(1.0, Domain{10, 10, 10, true});
    EXPECT_THROW(grid.insert(1, {1, 1, 1}), std::invalid_argument);
    EXPECT_EQ(grid.size(), 0u);
}

TEST(SpatialHashGrid, ReachCells) {
    SpatialHashGrid<3> grid(0.25, Domain{10, 10, 10, false});
    for (const auto& [reach, cells] : std::vector<std::pair<double, std::int64_t>>{
             {0.0, 1}, {0.1, 1}, {0.25, 1}, {0.26, 2}, {2.0, 8}, {2.3, 10}}) {
        grid.set_reach(reach);
        EXPECT_EQ(grid.reach_cells(), cells) << reach;
    }
    grid.set_reach(std::numeric_limits<double>::infinity());
    EXPECT_GT(grid.reach_cells(), 1'000'000);
}

// Hash and dense storage, closed and periodic boxes, small and large reaches: every query returns exactly
// the filed spheres whose cells lie within the reach, and any_neighbor sees every one of them.
TEST(SpatialHashGrid, QueriesMatchBruteForceCellScan) {
    std::mt19937_64 random(11);
    for (const int periodic : {0, 7, 3, 4}) {
        const Domain box = box_wrapping(10, 7, 5, periodic);
        for (const double cell_size : {0.7, 2.5, 4.0, 6.0}) {
            for (const double reach : {0.5, 3.0, 9.0}) {
                SpatialHashGrid<3> grid(cell_size, box);
                grid.set_reach(reach);
                std::uniform_real_distribution<double> x(0, 10), y(0, 7), z(0, 5);
                std::vector<Vec3> filed;
                bool saw_dense = false;
                for (int i = 0; i < 300; ++i) {
                    const Vec3 p{x(random), y(random), z(random)};
                    grid.insert(filed.size(), p);
                    filed.push_back(p);
                    saw_dense = saw_dense || grid.uses_dense_cells();
                    const Vec3 q{x(random), y(random), z(random)};
                    // Hints only, in hash and dense storage alike: they read nothing out of bounds (sanitized
                    // builds), also for a position beyond the walls.
                    grid.prefetch_cells(q);
                    grid.prefetch_records(q);
                    grid.prefetch_records({q.x - 12.0, q.y + 9.0, q.z - 0.5 * cell_size});
                    const auto expected = expected_neighbors(grid, filed, q, box);
                    auto found = grid.neighbor_indices(q);
                    std::sort(found.begin(), found.end());
                    ASSERT_EQ(found, expected) << periodic << " " << cell_size << " " << reach << " " << i;
                    std::size_t visited = 0;
                    grid.any_neighbor(q, [&](const FiledSphere<3>&) { return ++visited, false; });
                    ASSERT_GE(visited, expected.size());
                }
                EXPECT_TRUE(saw_dense) << "dense storage never engaged";
            }
        }
    }
}

// A centre just inside the reach, in any direction, is seen, whether the query walks 1, 2 or 3 cells out
// (nearest first) and whether or not the box length is a whole number of cells (a wider cell 0 when periodic).
TEST(SpatialHashGrid, SeesCentresJustInsideTheReach) {
    std::mt19937_64 random(23);
    std::normal_distribution<double> normal;
    for (const int periodic : {7, 0, 5, 2}) {
        for (const double cell_size : {2.0, 2.5, 1.0, 0.7}) {
            const Domain box = box_wrapping(10.3, 11.9, 9.1, periodic);
            const double reach = 2.0;
            SpatialHashGrid<3> grid(cell_size, box);
            grid.set_reach(reach);
            std::uniform_real_distribution<double> x(0, box.length_x), y(0, box.length_y), z(0, box.length_z);
            std::vector<Vec3> filed;
            std::uniform_real_distribution<double> unit(0, 1);
            for (int trial = 0; trial < 3000; ++trial) {
                Vec3 q{x(random), y(random), z(random)};
                Vec3 u{normal(random), normal(random), normal(random)};
                if (trial % 2 == 1) {
                    // Along a diagonal from near a corner of the query cell: the farthest cells that can matter.
                    double* coordinate[3] = {&q.x, &q.y, &q.z};
                    double* direction[3] = {&u.x, &u.y, &u.z};
                    for (int a = 0; a < 3; ++a) {
                        const bool up = unit(random) < 0.5;
                        const double base = std::floor(*coordinate[a] / cell_size) * cell_size;
                        *coordinate[a] = base + cell_size * (up ? 1.0 - 0.05 * unit(random) : 0.05 * unit(random));
                        *direction[a] = up ? 1.0 : -1.0;
                    }
                    q = wrap(box, q);
                }
                const double scale = reach * (1.0 - 1e-12) / std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
                const Vec3 p = wrap(box, {q.x + scale * u.x, q.y + scale * u.y, q.z + scale * u.z});
                if ((!periodic_along(box, 0) && (p.x < 0 || p.x > box.length_x)) ||
                    (!periodic_along(box, 1) && (p.y < 0 || p.y > box.length_y)) ||
                    (!periodic_along(box, 2) && (p.z < 0 || p.z > box.length_z))) {
                    continue;
                }
                grid.insert(filed.size(), p);
                filed.push_back(p);
                bool seen = false;
                grid.any_neighbor(q, [&](const FiledSphere<3>& s) { return seen = seen || s.center == p, false; });
                ASSERT_TRUE(seen) << periodic << " cell " << cell_size << " trial " << trial;
            }
        }
    }
}

TEST(SpatialHashGrid, ClosedBoxLeavesDenseStorageForOutsideKeys) {
    SpatialHashGrid<3> grid(1.0, Domain{4, 4, 4, false});
    for (std::uint64_t i = 0; i < 200; ++i) {
        grid.insert(i, {0.5 + static_cast<double>(i % 4), 0.5 + static_cast<double>(i / 4 % 4), 2.0});
    }
    ASSERT_TRUE(grid.uses_dense_cells());
    grid.insert(200, {-3.5, 0.5, 2.0});
    EXPECT_FALSE(grid.uses_dense_cells());
    EXPECT_EQ(grid.neighbor_indices({-3.0, 0.5, 2.0}), (std::vector<std::uint64_t>{200}));
    EXPECT_EQ(grid.neighbor_indices({0.5, 0.5, 2.0}).size(), 52u);  // 13 spheres in each of 4 cells
}

// Enough spheres for the dense cell array and its re-sorting of records by cell (all at 4096, then the
// arrivals merged in at 4608, 5184 and 5832): answers stay exact.
TEST(SpatialHashGrid, SortedRecordsAnswerLikeFreshOnes) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> coordinate(0, 20);
    for (const bool periodic : {true, false}) {
        SpatialHashGrid<3> grid(1.0, Domain{20, 20, 20, periodic});
        grid.set_reach(1.0);
        std::vector<Vec3> filed;
        for (int i = 0; i < 6000; ++i) {
            const Vec3 p{coordinate(random), coordinate(random), coordinate(random)};
            grid.insert(filed.size(), p, 0.25);
            filed.push_back(p);
        }
        ASSERT_TRUE(grid.uses_dense_cells());
        for (int q = 0; q < 200; ++q) {
            const Vec3 query{coordinate(random), coordinate(random), coordinate(random)};
            auto found = grid.neighbor_indices(query);
            const auto expected = expected_neighbors(grid, filed, query, Domain{20, 20, 20, periodic});
            std::vector<std::uint64_t> sorted_found(found);
            std::sort(sorted_found.begin(), sorted_found.end());
            ASSERT_EQ(sorted_found, expected);
            // Re-sorting must keep each cell's spheres in filing order.
            for (std::size_t j = 1; j < found.size(); ++j) {
                if (grid.cell_of(filed[found[j]]) == grid.cell_of(filed[found[j - 1]])) {
                    ASSERT_LT(found[j - 1], found[j]);
                }
            }
            std::size_t visited = 0;
            grid.any_neighbor(query, [&](const FiledSphere<3>& s) {
                EXPECT_EQ(s.radius, 0.25);
                return ++visited, false;
            });
            EXPECT_EQ(visited, expected.size());
        }
    }
}
