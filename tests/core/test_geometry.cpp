// Box rules and the growth rule of the growable array.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/geometry/types.h"

using namespace colmesh;

namespace {

// Bounds go in as min, max pairs per axis, not as a min corner followed by a max corner. A box
// with min equal to max on an axis is flat there, and the cases below rely on that.
aabb3f box(CREAL x0, CREAL x1, CREAL y0, CREAL y1, CREAL z0, CREAL z1) { return aabb3f{x0, x1, y0, y1, z0, z1}; }

const aabb3f UNIT = box(0, 1, 0, 1, 0, 1);

}  // namespace

// Every min is the largest finite float and every max its negative, so the box is inverted on each
// axis. Comparing bits pins the exact finite values; an infinity would fail.
TEST(BoxRules, EmptyBoxHasTheLargestFiniteFloatBounds) {
    const aabb3f e = aabb_empty();
    for (CREAL v : {e.minX, e.minY, e.minZ}) EXPECT_EQ(std::bit_cast<CUINT32>(v), 0x7f7fffffu);
    for (CREAL v : {e.maxX, e.maxY, e.maxZ}) EXPECT_EQ(std::bit_cast<CUINT32>(v), 0xff7fffffu);
}

// Intervals are closed: only a strict gap separates. For "shared face +x", UNIT.maxX and
// other.minX are both 1, so a test written with >= would wrongly reject the pair. Each case runs
// in both argument orders because the answer must be symmetric.
TEST(BoxRules, TouchingBoxesOverlap) {
    struct Case {
        const char* what;
        aabb3f other;
    };
    const Case cases[] = {
        {"shared face +x", box(1, 2, 0, 1, 0, 1)},
        {"shared face -y", box(0, 1, -1, 0, 0, 1)},
        {"shared face +z", box(0, 1, 0, 1, 1, 2)},
        {"shared edge", box(1, 2, 1, 2, 0, 1)},
        {"shared corner", box(1, 2, 1, 2, 1, 2)},
        {"shared corner at origin", box(-1, 0, -1, 0, -1, 0)},
        {"point on a face", box(0.5f, 0.5f, 1, 1, 0.5f, 0.5f)},
        {"point at a corner", box(1, 1, 0, 0, 1, 1)},
        {"point inside", box(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f)},
        {"flat box inside", box(0.2f, 0.8f, 0.5f, 0.5f, 0.2f, 0.8f)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(aabb_overlap(UNIT, c.other)) << c.what;
        EXPECT_TRUE(aabb_overlap(c.other, UNIT)) << c.what;
    }
}

TEST(BoxRules, SeparatedBoxesDoNotOverlap) {
    // The next float above 1, so the gap is the smallest one possible at that bound. A tolerance
    // in the overlap test would make these cases fail.
    const CREAL gap = std::nextafter(1.0f, 2.0f);
    const aabb3f cases[] = {
        box(gap, 2, 0, 1, 0, 1), box(-2, -0.001f, 0, 1, 0, 1), box(0, 1, gap, 2, 0, 1),
        box(0, 1, -2, -0.001f, 0, 1), box(0, 1, 0, 1, gap, 2), box(0, 1, 0, 1, -2, -0.001f),
        box(gap, gap, gap, gap, gap, gap),
    };
    for (const aabb3f& c : cases) {
        EXPECT_FALSE(aabb_overlap(UNIT, c));
        EXPECT_FALSE(aabb_overlap(c, UNIT));
    }
}

TEST(BoxRules, EmptyBoxOverlapsNothingAndIsTheUnionIdentity) {
    const aabb3f e = aabb_empty();
    EXPECT_FALSE(aabb_overlap(e, e));
    EXPECT_FALSE(aabb_overlap(e, UNIT));
    EXPECT_FALSE(aabb_overlap(UNIT, e));
    // Even this huge box stays apart from the empty one, because its max of 1e38 is below the
    // empty box's min of about 3.4e38.
    EXPECT_FALSE(aabb_overlap(e, box(-1e38f, 1e38f, -1e38f, 1e38f, -1e38f, 1e38f)));

    const aabb3f b = box(-3, 2, 5, 7, -1, -0.5f);
    // Per axis, min(largest float, -3) gives -3 and max(-largest float, 2) gives 2, so b comes
    // back unchanged from either side.
    for (const aabb3f& u : {aabb_union(e, b), aabb_union(b, e)}) {
        EXPECT_EQ(u.minX, b.minX);
        EXPECT_EQ(u.maxX, b.maxX);
        EXPECT_EQ(u.minY, b.minY);
        EXPECT_EQ(u.maxY, b.maxY);
        EXPECT_EQ(u.minZ, b.minZ);
        EXPECT_EQ(u.maxZ, b.maxZ);
    }
}

TEST(BoxRules, UnionAndIntersectionPerAxis) {
    const aabb3f a = box(0, 2, 0, 2, 0, 2);
    // The axes differ on purpose: x and y overlap partly, while b's z range lies inside a's, so
    // the union keeps a's z bounds and the intersection keeps b's.
    const aabb3f b = box(1, 3, -1, 1, 0.5f, 1.5f);
    const aabb3f u = aabb_union(a, b);
    EXPECT_EQ(u.minX, 0);
    EXPECT_EQ(u.maxX, 3);
    EXPECT_EQ(u.minY, -1);
    EXPECT_EQ(u.maxY, 2);
    EXPECT_EQ(u.minZ, 0);
    EXPECT_EQ(u.maxZ, 2);
    const aabb3f i = aabb_intersection(a, b);
    EXPECT_EQ(i.minX, 1);
    EXPECT_EQ(i.maxX, 2);
    EXPECT_EQ(i.minY, 0);
    EXPECT_EQ(i.maxY, 1);
    EXPECT_EQ(i.minZ, 0.5f);
    EXPECT_EQ(i.maxZ, 1.5f);
}

TEST(BoxRules, IntersectionOfDisjointBoxesIsInvalidExactlyOnTheSeparatingAxes) {
    // Disjoint in x and z, overlapping in y.
    const aabb3f a = box(0, 1, 0, 1, 0, 1);
    const aabb3f b = box(2, 3, 0.5f, 4, -3, -2);
    // The larger min and smaller max are taken without a validity check: x gives [2, 1], y gives
    // [0.5, 1] and z gives [0, -2]. Callers must test for min > max themselves.
    const aabb3f i = aabb_intersection(a, b);
    EXPECT_GT(i.minX, i.maxX);
    EXPECT_LE(i.minY, i.maxY);
    EXPECT_GT(i.minZ, i.maxZ);
    EXPECT_FALSE(aabb_overlap(i, i));
}

// Any ordered comparison with NaN is false, so an overlap test that rejects on a strict "greater
// than" lets NaN bounds through. Rewriting it as a positive <= test would flip these results.
TEST(BoxRules, NanNeverSeparates) {
    const CREAL nan = std::numeric_limits<CREAL>::quiet_NaN();
    const aabb3f far_in_x_but_nan_min = box(nan, 10, 0, 1, 0, 1);
    EXPECT_TRUE(aabb_overlap(UNIT, far_in_x_but_nan_min));
    EXPECT_TRUE(aabb_overlap(box(nan, nan, nan, nan, nan, nan), UNIT));
    // A NaN on one axis does not hide a separation on another.
    EXPECT_FALSE(aabb_overlap(UNIT, box(nan, nan, 5, 6, nan, nan)));
}

TEST(DynArrayGrowth, GrowsToCountPlus64OnlyWhenFull) {
    ScopedDynArray<CUINT32> s;
    DynArray<CUINT32>& a = s.a;
    EXPECT_EQ(a.capacity, 64u);
    EXPECT_EQ(a.count, 0u);

    // Capacity changes only on the 65th, 129th, 193rd append.
    CUINT32 growths = 0;
    CUINT32 last_capacity = a.capacity;
    for (CUINT32 i = 0; i < 200; ++i) {
        const CUINT32* before = a.items;
        // Must be read before the append, which changes count and possibly capacity.
        const bool full = a.count == a.capacity;
        dynarray_append(a, i * 3);
        if (!full) {
            EXPECT_EQ(a.items, before) << "reallocated with spare room at " << i;
        }
        if (a.capacity != last_capacity) {
            ++growths;
            // Growth happens when count equals i, so the new capacity is i + 64: 128 at i = 64,
            // then 192, then 256.
            EXPECT_EQ(a.capacity, i + 64) << "at append " << i + 1;
            last_capacity = a.capacity;
        }
    }
    EXPECT_EQ(growths, 3u);
    EXPECT_EQ(a.capacity, 256u);
    ASSERT_EQ(a.count, 200u);
    for (CUINT32 i = 0; i < 200; ++i) ASSERT_EQ(a.items[i], i * 3);
}

TEST(DynArrayGrowth, AppendBeyondAnyInitialCapacity) {
    struct Case {
        CUINT32 initial, appends, capacity_after;
    };
    // Growth adds 64 to the count without rounding: 100 becomes 164 and 2 becomes 66. With an
    // initial capacity of 0 the array is already full, so the first append allocates 64.
    const Case cases[] = {{64, 64, 64}, {64, 65, 128}, {100, 100, 100}, {100, 101, 164}, {2, 3, 66}, {0, 1, 64}};
    for (const Case& c : cases) {
        ScopedDynArray<IndexPair> s(c.initial);
        for (CUINT32 i = 0; i < c.appends; ++i) dynarray_append(s.a, IndexPair{i, i + 1});
        EXPECT_EQ(s.a.capacity, c.capacity_after) << c.initial << " + " << c.appends;
        EXPECT_EQ(s.a.count, c.appends);
        for (CUINT32 i = 0; i < c.appends; ++i) ASSERT_EQ(s.a.items[i].second, i + 1);
    }
}

TEST(DynArrayGrowth, ClearKeepsTheBlockAndAppendingAnElementOfItself) {
    // Capacity 1 forces the second append to grow, to 1 + 64 = 65.
    ScopedDynArray<CUINT32> s(1);
    dynarray_append(s.a, 7u);
    // The argument lives in the block that the growth frees.
    dynarray_append(s.a, s.a.items[0]);
    EXPECT_EQ(s.a.items[1], 7u);
    const CUINT32* block = s.a.items;
    dynarray_clear(s.a);
    EXPECT_EQ(s.a.count, 0u);
    EXPECT_EQ(s.a.capacity, 65u);
    EXPECT_EQ(s.a.items, block);
}

TEST(BlockResize, CopiesTheSmallerOfTheTwoSizes) {
    unsigned char* p = static_cast<unsigned char*>(core_malloc(8));
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(i + 1);
    // The caller supplies the old size, and the returned pointer replaces the old one. Here min(8,
    // 4) = 4 bytes survive; on the later growth to 16, only the first 4 are checked.
    p = static_cast<unsigned char*>(core_resize_block(p, 8, 4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], i + 1);
    p = static_cast<unsigned char*>(core_resize_block(p, 4, 16));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], i + 1);
    core_free(p);
    // A null block with old size 0 acts as a plain allocation.
    void* fresh = core_resize_block(nullptr, 0, 32);
    EXPECT_NE(fresh, nullptr);
    core_free(fresh);
}
