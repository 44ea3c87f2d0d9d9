/*
 * Checks the box geometry helpers: volume, nearest-image offsets, squared distances, containment
 * and wrapping. Expected values are mostly compared with exact equality, so the order of
 * floating-point operations is part of what is tested. Periodic and closed boxes of edge 10 serve
 * most cases, and the last test mixes the two behaviours axis by axis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/geometry/geometry.hpp"

using namespace spherefill;

namespace {
const Domain periodic_box{10.0, 10.0, 10.0, true};
const Domain closed_box{10.0, 10.0, 10.0, false};
const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Geometry, BoxVolumeMultipliesXYFirst) {
    EXPECT_EQ(box_volume({2.0, 3.0, 4.0, false}), 24.0);
    // These factors are inexact in binary, so another grouping of the product may differ in its
    // last bit; the 2, 3, 4 box could not show that.
    const Domain odd{0.1, 0.7, 0.3, true};
    EXPECT_EQ(box_volume(odd), (0.1 * 0.7) * 0.3);
}

TEST(Geometry, MinimumImage) {
    struct Case {
        double d;
        bool periodic;
        double expected;
    };
    // Only a distance strictly beyond half the length is folded: 5 and -5 stay as they are, while
    // 6 becomes 6 - 10 = -4.
    const Case cases[] = {{5.0, true, 5.0},   {-5.0, true, -5.0}, {6.0, true, -4.0},
                          {-6.0, true, 4.0},  {9.0, false, 9.0},  {0.0, true, 0.0}};
    for (const Case& c : cases) {
        EXPECT_EQ(minimum_image(c.d, 10.0, c.periodic), c.expected) << c.d;
    }
    EXPECT_TRUE(std::isnan(minimum_image(not_a_number, 10.0, true)));
}

TEST(Geometry, SquaredDistance) {
    const Vec3 a{0.5, 0.5, 0.5};
    const Vec3 b{9.5, 9.5, 9.5};
    // Each axis differs by -9, which folds to 1 across the border, giving 1 + 1 + 1 = 3. Between
    // walls it stays at 81 per axis, 243 in total.
    EXPECT_EQ(squared_distance(periodic_box, a, b), 3.0);
    EXPECT_EQ(squared_distance(closed_box, a, b), 243.0);
    const Vec3 c{0.1, 0.2, 0.3};
    const Vec3 d{0.7, 0.11, 0.05};
    const double dx = 0.1 - 0.7, dy = 0.2 - 0.11, dz = 0.3 - 0.05;
    EXPECT_EQ(squared_distance(closed_box, c, d), (dx * dx + dy * dy) + dz * dz);
}

TEST(Geometry, Contains) {
    struct Case {
        Vec3 center;
        double radius;
        double padding;
        bool expected;
    };
    // The limits are inclusive: radius 1 plus padding 0.5 allows centres from 1.5 to 8.5, so 8.6
    // fails. Negative or NaN padding counts as zero, whereas a NaN centre or radius is refused.
    const Case cases[] = {
        {{1, 1, 1}, 1.0, 0.0, true},       {{9, 9, 9}, 1.0, 0.0, true},     {{0.999, 5, 5}, 1.0, 0.0, false},
        {{0.999, 5, 5}, 1.0, -3.0, false}, {{1, 1, 1}, 1.0, -3.0, true},    {{1.5, 5, 5}, 1.0, 0.5, true},
        {{1.4, 5, 5}, 1.0, 0.5, false},    {{5, 5, 8.6}, 1.0, 0.5, false},  {{not_a_number, 5, 5}, 1.0, 0.0, false},
        {{5, 5, 5}, not_a_number, 0.0, false},      {{5, 5, 5}, 1.0, not_a_number, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains(closed_box, c.center, c.radius, c.padding), c.expected)
            << c.center.x << "," << c.center.y << "," << c.center.z << " r=" << c.radius << " p=" << c.padding;
    }
    EXPECT_TRUE(contains(periodic_box, {-50, 20, 5}, 3.0, 0.0));
}

TEST(Geometry, Wrap) {
    struct Case {
        double c;
        double expected;
    };
    const Case cases[] = {{10.0, 0.0}, {-2.5, 7.5}, {25.0, 5.0}, {3.0, 3.0}, {0.0, 0.0}};
    for (const Case& c : cases) {
        EXPECT_EQ(wrap(periodic_box, {c.c, c.c, c.c}), (Vec3{c.expected, c.expected, c.expected})) << c.c;
    }
    const Vec3 minus_zero = wrap(periodic_box, {-0.0, 1.0, 1.0});
    EXPECT_EQ(minus_zero.x, 0.0);
    // Equality cannot tell -0.0 from 0.0, so the sign bit is tested separately.
    EXPECT_TRUE(std::signbit(minus_zero.x));
    EXPECT_TRUE(std::isnan(wrap(periodic_box, {std::numeric_limits<double>::infinity(), 1, 1}).x));
    // A tiny negative coordinate rounds up to exactly L.
    EXPECT_EQ(wrap(periodic_box, {-1e-300, 1, 1}).x, 10.0);
    EXPECT_EQ(wrap(closed_box, {-3, 12, 5}), (Vec3{-3, 12, 5}));
}

// A slab with walls along z: the periodic axes behave as in a periodic box, z as in a closed one.
TEST(Geometry, WallsAlongOneAxisOnly) {
    const Domain slab = make_domain(10.0, 10.0, 10.0, true, true, false);
    // The overall flag is set only when the three axes are periodic, so a slab must be read
    // through its per-axis flags.
    EXPECT_FALSE(slab.periodic);
    EXPECT_EQ(make_domain(10.0, 10.0, 10.0, true, true, true), (Domain{10.0, 10.0, 10.0, true, {true, true, true}}));
    const Vec3 a{0.5, 0.5, 0.5};
    const Vec3 b{9.5, 9.5, 9.5};
    EXPECT_EQ(squared_distance(slab, a, b), 1.0 + 1.0 + 81.0);
    EXPECT_TRUE(contains(slab, {-50, 20, 5}, 3.0, 0.0));
    // Only z is limited here: radius 3 needs z of at least 3, and with padding 0.5 at most 10 -
    // 3.5 = 6.5.
    EXPECT_FALSE(contains(slab, {5, 5, 2.9}, 3.0, 0.0));
    EXPECT_FALSE(contains(slab, {5, 5, 6.6}, 3.0, 0.5));
    EXPECT_TRUE(contains(slab, {5, 5, 6.5}, 3.0, 0.5));
    EXPECT_EQ(wrap(slab, {-2.5, 25.0, 12.0}), (Vec3{7.5, 5.0, 12.0}));
    const Domain along_y = make_domain(10.0, 10.0, 10.0, false, true, false);
    EXPECT_EQ(squared_distance(along_y, a, b), 81.0 + 1.0 + 81.0);
    EXPECT_EQ(wrap(along_y, {-2.5, -2.5, -2.5}), (Vec3{-2.5, 7.5, -2.5}));
}
