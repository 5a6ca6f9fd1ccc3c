// Box set storage, keys, sorting and the four broad-phase queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/geometry/boxset.h"

using namespace colmesh;

namespace {

using Pair = std::pair<CUINT32, CUINT32>;

// Arguments come as minimum and maximum per axis (x0, x1, y0, y1, z0, z1), matching the field
// order of aabb3f, and not as two corners. Nothing orders the values, so a test can build inverted
// or NaN boxes on purpose.
aabb3f box(CREAL x0, CREAL x1, CREAL y0, CREAL y1, CREAL z0, CREAL z1) { return aabb3f{x0, x1, y0, y1, z0, z1}; }

// A box set that releases itself; filled from a vector and kept current by
// the owner rule unless told otherwise.
struct OwnedSet {
    BoxSet s{};
    explicit OwnedSet(CUINT32 n) { boxset_alloc(s, n); }
    // The copy must come before the refresh, because the bound and the keys are derived from the
    // stored boxes. Below 600 boxes the refresh updates only the bound, so a test that wants the
    // sweep on a small set has to call boxset_sort itself.
    explicit OwnedSet(const std::vector<aabb3f>& boxes, bool refresh = true) {
        boxset_alloc(s, static_cast<CUINT32>(boxes.size()));
        std::copy(boxes.begin(), boxes.end(), s.boxes);
        if (refresh) boxset_refresh(s);
    }
    ~OwnedSet() { boxset_release(s); }
    // A copy would hold the same array pointers, and both destructors would then release them.
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
};

// The order of the results is kept, so callers can compare either the exact sequence or, through a
// set, just the contents.
std::vector<Pair> as_vector(const DynArray<IndexPair>& a) {
    std::vector<Pair> v;
    for (CUINT32 i = 0; i < a.count; ++i) v.emplace_back(a.items[i].first, a.items[i].second);
    return v;
}

// With a count of 0 this is an empty range even if items is null, since adding 0 to a null pointer
// is allowed in C++.
std::vector<CUINT32> as_vector(const DynArray<CUINT32>& a) { return std::vector<CUINT32>(a.items, a.items + a.count); }

// Both sets need sort data before this call. The pairs are copied into a vector because p goes out
// of scope on return.
std::vector<Pair> sorted_pairs(const BoxSet& a, const BoxSet& b) {
    ScopedDynArray<IndexPair> p;
    boxset_pairs_sorted(a, b, p.a);
    return as_vector(p.a);
}

std::vector<Pair> brute_pairs(const BoxSet& a, const BoxSet& b) {
    ScopedDynArray<IndexPair> p;
    boxset_pairs_brute(a, b, p.a);
    return as_vector(p.a);
}

// Every box of a against every box of b, with no bound or region filter.
std::set<Pair> every_overlap(const BoxSet& a, const BoxSet& b) {
    // This is the reference answer for the pair queries. It rests on aabb_overlap alone, so it
    // shares that function's treatment of touching and NaN boxes but uses no keys, bounds or sweep
    // that could hide a pair.
    std::set<Pair> r;
    for (CUINT32 i = 0; i < a.count; ++i)
        for (CUINT32 j = 0; j < b.count; ++j)
            if (aabb_overlap(a.boxes[i], b.boxes[j])) r.emplace(i, j);
    return r;
}

std::set<Pair> as_set_without_duplicates(const std::vector<Pair>& v) {
    std::set<Pair> s(v.begin(), v.end());
    // The set silently drops repeated pairs, so a smaller size than the vector's is the sign of a
    // duplicate. Without this check a query that reports a pair twice would still compare equal to
    // the reference set.
    EXPECT_EQ(s.size(), v.size()) << "a pair was reported twice";
    return s;
}

// Random boxes around a centre (x, z); coordinates are multiples of 1/8 so
// that many boxes touch exactly and many edges fall on key cell borders.
std::vector<aabb3f> random_boxes(std::mt19937& rng, CUINT32 n, CREAL cx, CREAL cz, int spread_eighths = 40) {
    // The default spread of 40 eighths puts minimum corners within 5 units of the centre; the sort
    // test passes 4000 for 500 units. Sizes run from 0 to 1.5 units, so flat and point boxes occur
    // too. A step of 1/8 unit is 2.5 key cells, which puts every second step on a cell border.
    std::uniform_int_distribution<int> pos(-spread_eighths, spread_eighths);
    std::uniform_int_distribution<int> size(0, 12);
    std::vector<aabb3f> v(n);
    for (aabb3f& b : v) {
        const CREAL x = cx + pos(rng) / 8.0f;
        const CREAL y = pos(rng) / 8.0f;
        const CREAL z = cz + pos(rng) / 8.0f;
        // C++ does not fix the order in which arguments are evaluated, so the three sizes may swap
        // axes between compilers even with the same seed. Compare results with a computed
        // reference and not with literal values taken from one run.
        b = box(x, x + size(rng) / 8.0f, y, y + size(rng) / 8.0f, z, z + size(rng) / 8.0f);
    }
    return v;
}

// Equal neighbours count as ascending. From two boxes on, sorted_keys is read, so the set must
// have sort data; with none or one box the loop does not run.
bool keys_ascending(const BoxSet& s) {
    for (CUINT32 i = 1; i < s.count; ++i)
        if (s.sorted_keys[i - 1].key > s.sorted_keys[i].key) return false;
    return true;
}

// The sorted keys are a permutation of the boxes carrying their own keys.
void expect_keys_describe_boxes(const BoxSet& s) {
    // A count of entries equal to the number of boxes, each index in range and none seen twice,
    // together prove a permutation. The ASSERT macros return only from this helper, so the calling
    // test carries on after a failure here.
    std::vector<bool> seen(s.count, false);
    for (CUINT32 k = 0; k < s.count; ++k) {
        const KeyPair e = s.sorted_keys[k];
        ASSERT_LT(e.index, s.count);
        ASSERT_FALSE(seen[e.index]);
        seen[e.index] = true;
        ASSERT_EQ(e.key, boxset_lower_key(s.boxes[e.index]));
    }
    // max_keys is indexed by box and stays in box order, while sorted_keys is reordered and
    // carries the box index with it. Code that walks the sorted keys must go through the index to
    // reach the matching upper key.
    for (CUINT32 i = 0; i < s.count; ++i) ASSERT_EQ(s.max_keys[i], boxset_upper_key(s.boxes[i]));
}

// The key formula inside the grid range, in 64-bit arithmetic.
CUINT32 reference_key(double x_cell, double z_cell) {
    // The x cell fills the high 16 bits and the z cell the low 16, each shifted by 0x8000 so that
    // negative cells become small unsigned values. Cells x = 1 and z = -1 give 0x10000 +
    // 0x80008000 - 1 = 0x80017fff. Both cells must lie in -32768 to 32767, or the halves run into
    // each other.
    const long long k = static_cast<long long>(x_cell) * 65536 + 0x80008000LL + static_cast<long long>(z_cell);
    return static_cast<CUINT32>(k & 0xffffffffLL);
}

const CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();
const CREAL Inf = std::numeric_limits<CREAL>::infinity();

}  // namespace

// ---- storage and bound ---------------------------------------------------

TEST(BoxSetStorage, SortDataExistsFrom600BoxesAndNewSetsAreDefined) {
    // The sizes cover an empty set, a single box, both sides of the 600-box limit for sort data,
    // and 860, where sorting changes to the radix path. No refresh runs here, so the checks see
    // the state that boxset_alloc itself leaves behind.
    for (CUINT32 n : {0u, 1u, 599u, 600u, 860u}) {
        OwnedSet set(n);
        const BoxSet& s = set.s;
        EXPECT_EQ(s.count, n);
        EXPECT_EQ(boxset_has_sort_data(s), n >= 600) << n;
        EXPECT_EQ(s.storage_elsewhere, 0);
        const aabb3f e = aabb_empty();
        // Comparing bytes is stricter than comparing values: 0 and -0 would differ here although
        // == calls them equal.
        EXPECT_EQ(std::memcmp(&s.global_bound, &e, sizeof e), 0);
        for (CUINT32 i = 0; i < n; ++i) ASSERT_EQ(std::memcmp(&s.boxes[i], &e, sizeof e), 0) << i;
        if (n >= 600) {
            // Before the first sort the key arrays are zero but describe no order: each entry
            // points to box 0.
            for (CUINT32 i = 0; i < n; ++i) {
                ASSERT_EQ(s.max_keys[i], 0u);
                ASSERT_EQ(s.sorted_keys[i].key, 0u);
                ASSERT_EQ(s.sorted_keys[i].index, 0u);
            }
        }
    }
}

TEST(BoxSetStorage, UpdateBoundIsTheUnionOfAllBoxes) {
    // The union of a single box must be that box bit for bit, with no padding or rounding added.
    OwnedSet one({box(-1, 2, 3, 4, -5, 6)});
    EXPECT_EQ(std::memcmp(&one.s.global_bound, &one.s.boxes[0], sizeof(aabb3f)), 0);

    // The extremes are spread over several boxes: minX and maxY come from the second, while maxX,
    // minY, minZ and maxZ come from the third. Taking over any single box as the bound would
    // therefore fail.
    OwnedSet three({box(0, 1, 0, 1, 0, 1), box(-2, -1, 5, 6, 0.5f, 0.75f), box(3, 4, -7, 0, -1, 9)});
    const aabb3f g = three.s.global_bound;
    EXPECT_EQ(g.minX, -2);
    EXPECT_EQ(g.maxX, 4);
    EXPECT_EQ(g.minY, -7);
    EXPECT_EQ(g.maxY, 6);
    EXPECT_EQ(g.minZ, -1);
    EXPECT_EQ(g.maxZ, 9);
}

TEST(BoxSetStorage, EmptySetKeepsTheEmptyBoundAndGetsNoSortData) {
    BoxSet s{};
    boxset_alloc(s, 0);
    s.global_bound = box(0, 1, 0, 1, 0, 1);  // stale value
    // With no boxes to join, the update still has to write the empty bound; returning early would
    // keep the stale one.
    boxset_update_bound(s);
    const aabb3f e = aabb_empty();
    EXPECT_EQ(std::memcmp(&s.global_bound, &e, sizeof e), 0);
    s.global_bound = box(0, 1, 0, 1, 0, 1);
    // Sorting also refreshes the bound, even when there is nothing to sort, so the second stale
    // value has to disappear as well.
    boxset_sort(s);
    EXPECT_EQ(std::memcmp(&s.global_bound, &e, sizeof e), 0);
    EXPECT_FALSE(boxset_has_sort_data(s));
    boxset_refresh(s);
    boxset_release(s);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.boxes, nullptr);
}

TEST(BoxSetStorage, ReleaseLeavesArraysHeldElsewhereAlone) {
    BoxSet s{};
    boxset_alloc(s, 700);
    // The copy is made while storage_elsewhere is still 0, which leaves holder as the one that
    // frees the arrays. Copying after the flag is set would mark both records, and neither release
    // would free anything.
    BoxSet holder = s;  // the record is plain data: the copy shares the arrays
    s.storage_elsewhere = 1;
    boxset_release(s);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.boxes, nullptr);
    EXPECT_EQ(s.max_keys, nullptr);
    EXPECT_EQ(s.sorted_keys, nullptr);
    // Still usable by the other holder, which frees them.
    holder.boxes[699] = box(0, 1, 0, 1, 0, 1);
    // The other 699 boxes are still the empty boxes written by boxset_alloc. They add nothing to
    // the union, so the bound reaches exactly as far as the one real box.
    boxset_sort(holder);
    EXPECT_EQ(holder.global_bound.maxX, 1);
    boxset_release(holder);
}

TEST(BoxSetStorage, RefreshSortsFrom600BoxesAndOtherwiseOnlyBounds) {
    std::mt19937 rng(3);
    OwnedSet small(random_boxes(rng, 599, 0, 0));
    EXPECT_FALSE(boxset_has_sort_data(small.s));
    // An empty bound has its minimum above its maximum, so this order shows that the refresh did
    // compute the bound although it built no keys.
    EXPECT_LT(small.s.global_bound.minX, small.s.global_bound.maxX);

    OwnedSet large(random_boxes(rng, 600, 0, 0));
    ASSERT_TRUE(boxset_has_sort_data(large.s));
    EXPECT_TRUE(keys_ascending(large.s));
    expect_keys_describe_boxes(large.s);

    // A later change is picked up by the next refresh.
    large.s.boxes[17] = box(-100, -99, 0, 1, 0, 1);
    // Changing a box updates neither the bound nor the keys until this call. The other boxes start
    // at x = -5 or higher, so box 17 at x = -100 must move to the front of the sorted keys.
    boxset_refresh(large.s);
    EXPECT_EQ(large.s.global_bound.minX, -100);
    EXPECT_EQ(large.s.sorted_keys[0].index, 17u);
    expect_keys_describe_boxes(large.s);
}

// ---- keys ----------------------------------------------------------------

TEST(BoxSetKeys, WorkedExamples) {
    // A cell is 1/20 of a unit wide. The origin falls in cell 0 on both axes, which leaves just
    // the 0x8000 shift in each half of the key.
    EXPECT_EQ(boxset_lower_key(box(0, 1, 5, 6, 0, 1)), 0x80008000u);
    // The lower key truncates towards zero and the upper key rounds up. For x, 0.06 * 20 = 1.2
    // gives cells 1 and 2; for z, -1.2 gives -1 both ways, so the low half is 0x7fff in both keys.
    // Truncation never exceeds rounding up, so overlapping boxes keep one's lower key at or below
    // the other's upper key.
    const aabb3f point = box(0.06f, 0.06f, 2, 2, -0.06f, -0.06f);
    EXPECT_EQ(boxset_lower_key(point), 0x80017fffu);
    EXPECT_EQ(boxset_upper_key(point), 0x80027fffu);
    // y plays no part.
    EXPECT_EQ(boxset_lower_key(box(0.06f, 0.06f, -900, 900, -0.06f, -0.06f)), 0x80017fffu);
}

TEST(BoxSetKeys, InsideTheGridRangeKeysFollowTheFormula) {
    std::mt19937 rng(11);
    // At 20 cells per unit, 1638 stays within 32760 cells of zero and no half saturates. The two x
    // values and the two z values are not ordered, which is harmless because the lower key reads
    // only minima and the upper key only maxima.
    std::uniform_real_distribution<CREAL> coord(-1638.0f, 1638.0f);
    for (int n = 0; n < 20000; ++n) {
        const CREAL x0 = coord(rng), z0 = coord(rng), x1 = coord(rng), z1 = coord(rng);
        const aabb3f b = box(x0, x1, 0, 0, z0, z1);
        // The product is formed in CREAL with a float factor before it is widened to double.
        // Multiplying in double could land on the other side of a cell border and give a different
        // key.
        ASSERT_EQ(boxset_lower_key(b), reference_key(std::trunc(x0 * 20.0f), std::trunc(z0 * 20.0f)));
        ASSERT_EQ(boxset_upper_key(b), reference_key(std::ceil(x1 * 20.0f), std::ceil(z1 * 20.0f)));
    }
    // The corners of the range.
    EXPECT_EQ(boxset_lower_key(box(-1638.4f, 0, 0, 0, -1638.4f, 0)), 0x00000000u);
    // 1638.35 * 20 = 32767, the last cell, fills both halves with ones. At the other corner
    // -1638.4 * 20 = -32768 cancels the shift and leaves zero.
    EXPECT_EQ(boxset_upper_key(box(0, 1638.35f, 0, 0, 0, 1638.35f)), 0xffffffffu);
}

TEST(BoxSetKeys, NegativeCoordinatesSortBeforePositiveInTheSameZCell) {
    // The keys are compared as unsigned numbers, so the shift is what puts negative cells first: x
    // = -0.5 is cell -10 with a high half of 0x7ff6, and x = 0.5 is cell 10 with 0x800a. In two's
    // complement without the shift, -10 would sort as a very large value.
    EXPECT_LT(boxset_lower_key(box(-0.5f, 0, 0, 0, 0.2f, 0)), boxset_lower_key(box(0.5f, 0, 0, 0, 0.2f, 0)));
    EXPECT_LT(boxset_lower_key(box(-1600, 0, 0, 0, 0.2f, 0)), boxset_lower_key(box(-0.05f, 0, 0, 0, 0.2f, 0)));
    EXPECT_LT(boxset_lower_key(box(0.5f, 0, 0, 0, -3, 0)), boxset_lower_key(box(0.5f, 0, 0, 0, 3, 0)));
}

// Clamping each half on its own keeps the order of the cells, although distant ones may tie. For x
// = 2000 the cell would be 40000; it is held at 32767, giving 0xffff on top while z keeps its own
// 0x8000.
TEST(BoxSetKeys, BeyondTheGridEachHalfSaturates) {
    struct Case {
        const char* what;
        aabb3f b;
        CUINT32 lower, upper;
    };
    // A NaN minimum takes the lowest half and a NaN maximum the highest, so NaN can only widen the
    // key range and the sweep cannot pass over such a box. The empty box goes the other way: its
    // lower key is the largest value and its upper key is zero.
    const Case cases[] = {
        {"far +x", box(2000, 3000, 0, 0, 0, 0), 0xffff8000u, 0xffff8000u},
        {"far -x", box(-3000, -2000, 0, 0, 0, 0), 0x00008000u, 0x00008000u},
        {"far +z", box(0, 0, 0, 0, 2000, 1e30f), 0x8000ffffu, 0x8000ffffu},
        {"far -z", box(0, 0, 0, 0, -1e30f, -2000), 0x80000000u, 0x80000000u},
        {"infinite", box(-Inf, Inf, 0, 0, -Inf, Inf), 0x00000000u, 0xffffffffu},
        {"largest floats", box(-CREAL_MAX, CREAL_MAX, 0, 0, -CREAL_MAX, CREAL_MAX), 0x00000000u, 0xffffffffu},
        {"empty box", aabb_empty(), 0xffffffffu, 0x00000000u},
        {"NaN minimum x", box(NaN, 0, 0, 0, 0, 0), 0x00008000u, 0x80008000u},
        {"NaN maximum z", box(0, 0, 0, 0, 0, NaN), 0x80008000u, 0x8000ffffu},
        {"all NaN", box(NaN, NaN, NaN, NaN, NaN, NaN), 0x00000000u, 0xffffffffu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(boxset_lower_key(c.b), c.lower) << c.what;
        EXPECT_EQ(boxset_upper_key(c.b), c.upper) << c.what;
    }
}

// ---- sorting -------------------------------------------------------------

TEST(BoxSetSort, BothPathsSortAscendingAcrossTheRadixThreshold) {
    std::mt19937 rng(5);
    // 859 is the last size sorted by quicksort and 860 the first sorted by radix; 600 is the
    // smallest set that a refresh sorts.
    for (CUINT32 n : {600u, 859u, 860u, 5000u}) {
        // A spread of 4000 eighths is 500 units, or 10000 cells, on either side of zero, well
        // inside the grid range.
        OwnedSet set(random_boxes(rng, n, 0, 0, 4000));
        // Negative and positive cells on both axes, so unsigned order matters.
        ASSERT_TRUE(boxset_has_sort_data(set.s));
        EXPECT_TRUE(keys_ascending(set.s)) << n;
        expect_keys_describe_boxes(set.s);
    }
}

TEST(BoxSetSort, QuicksortHandlesSortedReversedAndEqualInput) {
    // One more box would move the set to the radix path and leave quicksort untested.
    const CUINT32 n = 859;
    std::vector<std::vector<aabb3f>> inputs(4, std::vector<aabb3f>(n));
    for (CUINT32 i = 0; i < n; ++i) {
        const CREAL up = static_cast<CREAL>(i), down = static_cast<CREAL>(n - i);
        // The four inputs are ascending, descending, all equal and a repeating run of three keys.
        // The largest coordinate, 859, is cell 17180, so no keys tie through saturation.
        inputs[0][i] = box(up, up, 0, 0, 0, 0);
        inputs[1][i] = box(down, down, 0, 0, 0, 0);
        inputs[2][i] = box(1, 1, 0, 0, 1, 1);
        inputs[3][i] = box(static_cast<CREAL>(i % 3), 0, 0, 0, 0, 0);
    }
    for (const auto& boxes : inputs) {
        OwnedSet set(boxes);
        EXPECT_TRUE(keys_ascending(set.s));
        expect_keys_describe_boxes(set.s);
    }
}

TEST(BoxSetSort, RadixPathKeepsEqualKeysInIndexOrder) {
    // Keys from a small pool that differ in every digit of the radix sort.
    const CREAL xs[] = {-1500, -0.05f, 0, 3.2f, 1500};
    const CREAL zs[] = {-1000, 0, 0.07f, 1000};
    std::vector<aabb3f> boxes;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> pick(0, 19);
    for (int i = 0; i < 1200; ++i) {
        // A pick from 0 to 19 selects one of the 20 combinations: k % 5 chooses x and k / 5
        // chooses z. For k = 13 that is x = 3.2 and z = 0.07. With 1200 boxes over 20 keys, long
        // runs of equal keys are certain.
        const int k = pick(rng);
        boxes.push_back(box(xs[k % 5], 1600, 0, 0, zs[k / 5], 1600));
    }
    OwnedSet set(boxes);
    ASSERT_TRUE(keys_ascending(set.s));
    expect_keys_describe_boxes(set.s);
    for (CUINT32 i = 1; i < set.s.count; ++i) {
        const KeyPair& p = set.s.sorted_keys[i - 1];
        const KeyPair& q = set.s.sorted_keys[i];
        if (p.key == q.key) {
            // Keeping equal keys in index order is checked only for the radix path, which is why
            // this set has more than 859 boxes. Do not rely on it for smaller sets.
            ASSERT_LT(p.index, q.index) << "at " << i;
        }
    }
}

// ---- pair queries ----------------------------------------------------------

namespace {

// Hand-checked sweep. All boxes span y and z in [0, 1] (z cells 0 and 20),
// so keys order by x cell. Sorted A: a0 (0), a1 (10), a2 (60); sorted B:
// b0 (0, tied with a0), b2 (5), b1 (20).
std::vector<aabb3f> sweep_a() { return {box(0, 1, 0, 1, 0, 1), box(0.5f, 2, 0, 1, 0, 1), box(3, 4, 0, 1, 0, 1)}; }
// Four of the seven expected pairs only touch: a0 with b1 at x = 1, a1 with b0 and with b2 at x =
// 0.5, and a2 with b1 at x = 3. A strict comparison anywhere in the queries would lose them.
std::vector<aabb3f> sweep_b() { return {box(0, 0.5f, 0, 1, 0, 1), box(1, 3, 0, 1, 0, 1), box(0.25f, 0.5f, 0, 1, 0, 1)}; }

// a0 is consumed before b0 (tie goes to the first set) and meets b0, b2,
// b1; then b0 meets a1; b2 meets a1; a1 meets b1; b1 meets a2.
const std::vector<Pair> SWEEP_ORDER = {{0, 0}, {0, 2}, {0, 1}, {1, 0}, {1, 2}, {1, 1}, {2, 1}};
// By the second set's index, then the first set's.
const std::vector<Pair> BRUTE_ORDER = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};

}  // namespace

TEST(BoxSetPairs, SortedSweepOrderOnAHandCase) {
    OwnedSet a(sweep_a()), b(sweep_b());
    // Three boxes are far too few for the refresh to sort, so the sort data is built explicitly;
    // boxset_sort has no lower limit of 600.
    boxset_sort(a.s);
    boxset_sort(b.s);
    EXPECT_EQ(sorted_pairs(a.s, b.s), SWEEP_ORDER);
    ScopedDynArray<IndexPair> p;
    // With sort data on both sides the general entry point must choose the sweep, and the order of
    // the result proves that it did.
    boxset_pairs(a.s, b.s, p.a);
    EXPECT_EQ(as_vector(p.a), SWEEP_ORDER);
}

TEST(BoxSetPairs, ExhaustiveOrderOnAHandCase) {
    OwnedSet a(sweep_a()), b(sweep_b());
    // This order differs from the sweep's from the second pair on, so comparing vectors and not
    // sets also tells which algorithm boxset_pairs picked.
    EXPECT_EQ(brute_pairs(a.s, b.s), BRUTE_ORDER);
    ScopedDynArray<IndexPair> p;
    boxset_pairs(a.s, b.s, p.a);  // no sort data: exhaustive
    EXPECT_EQ(as_vector(p.a), BRUTE_ORDER);
    boxset_sort(a.s);  // one side sorted is not enough for the sweep
    boxset_pairs(a.s, b.s, p.a);
    EXPECT_EQ(as_vector(p.a), BRUTE_ORDER);
}

TEST(BoxSetPairs, ResultsAreClearedFirst) {
    OwnedSet a(sweep_a()), far({box(50, 51, 0, 1, 0, 1)});
    boxset_sort(a.s);
    boxset_sort(far.s);
    ScopedDynArray<IndexPair> p;
    dynarray_append(p.a, IndexPair{9, 9});
    // The two sets lie far apart, so no pair is ever written. The leftover entry must go even when
    // a query finishes early because the bounds do not meet.
    boxset_pairs_sorted(a.s, far.s, p.a);
    EXPECT_EQ(p.a.count, 0u);
    dynarray_append(p.a, IndexPair{9, 9});
    boxset_pairs_brute(a.s, far.s, p.a);
    EXPECT_EQ(p.a.count, 0u);
}

TEST(BoxSetPairs, BoundsThatOnlyTouchStillPairTheTouchingBoxes) {
    std::vector<aabb3f> left, right;
    for (int i = 0; i < 700; ++i) {
        const CREAL y = static_cast<CREAL>(i % 10), z = static_cast<CREAL>(i / 10);
        left.push_back(box(-1 - (i % 3), 0, y, y + 1, z, z + 1));
        // Left boxes end at x = 0 and the right ones with odd i start there, so the bounds share
        // just the plane x = 0. Boxes form a grid of 10 by 70 unit squares in y and z, where
        // neighbours touch as well; an inner right box on the plane meets nine left boxes.
        right.push_back(box(i % 2 ? 0 : 0.5f, 2, y, y + 1, z, z + 1));
    }
    OwnedSet a(left), b(right);
    const std::set<Pair> want = every_overlap(a.s, b.s);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(as_set_without_duplicates(sorted_pairs(a.s, b.s)), want);
    EXPECT_EQ(as_set_without_duplicates(brute_pairs(a.s, b.s)), want);
}

TEST(BoxSetPairs, SweepAndExhaustiveFindEveryOverlapAcrossTheThresholds) {
    struct Case {
        CUINT32 na, nb;
        CREAL bx, bz;  // centre of the second set
    };
    // The sizes cross both limits: 599 and 1 leave a set without sort data, 600 to 859 use
    // quicksort, and 860 and above use radix. Shifted centres make the bounds overlap only in
    // part, so the filter by bound has boxes to drop.
    const Case cases[] = {{700, 700, 0, 0},     {700, 700, 3, -4},   {600, 600, 0, 0},   {600, 859, 1, 1},
                          {859, 860, -2, 0},    {860, 860, 0, 2},    {2000, 700, 5, 5},  {599, 700, 0, 0},
                          {1, 700, 0, 0},       {700, 1, 0, 0}};
    std::mt19937 rng(1234);
    for (const Case& c : cases) {
        OwnedSet a(random_boxes(rng, c.na, 0, 0)), b(random_boxes(rng, c.nb, c.bx, c.bz));
        const std::set<Pair> want = every_overlap(a.s, b.s);
        // A single box may meet few boxes or none. For the larger sets, the minimum number of
        // pairs keeps the comparison from passing on nearly empty results.
        if (c.na > 1 && c.nb > 1) {
            ASSERT_GT(want.size(), 100u) << c.na << "x" << c.nb;
        }
        EXPECT_EQ(as_set_without_duplicates(brute_pairs(a.s, b.s)), want) << c.na << "x" << c.nb;
        // The sweep reads the keys of both sets, so the cases with 599 boxes or 1 box go through
        // the other two queries only.
        if (boxset_has_sort_data(a.s) && boxset_has_sort_data(b.s)) {
            EXPECT_EQ(as_set_without_duplicates(sorted_pairs(a.s, b.s)), want) << c.na << "x" << c.nb;
        }
        ScopedDynArray<IndexPair> p;
        boxset_pairs(a.s, b.s, p.a);
        EXPECT_EQ(as_set_without_duplicates(as_vector(p.a)), want);
    }
}

TEST(BoxSetPairs, SweepStaysExactBeyondTheGridRange) {
    // Boxes straddling the edge of the key grid (about +-1638 units on x
    // and z): a wrapping key would break the sweep order there.
    struct Centre {
        CREAL x, z;
    };
    // A centre at 2000 with a spread of 400 covers 1600 to 2400 and so crosses the edge near 1638.
    // At 1e6 the x halves all saturate and tie, leaving z to order the keys and the exact overlap
    // test to tell boxes apart on x.
    const Centre centres[] = {{2000, 0}, {-2000, 0}, {0, 2000}, {1638, -1638}, {1e6f, 0}};
    std::mt19937 rng(77);
    for (const Centre& c : centres) {
        // Spread of +-400 units around the centre, boxes up to 100 wide.
        std::vector<aabb3f> va, vb;
        for (auto* v : {&va, &vb}) {
            std::uniform_real_distribution<CREAL> off(-400, 400), size(0, 100), y(0, 10);
            for (int i = 0; i < 700; ++i) {
                const CREAL x0 = c.x + off(rng), z0 = c.z + off(rng), y0 = y(rng);
                v->push_back(box(x0, x0 + size(rng), y0, y0 + 1, z0, z0 + size(rng)));
            }
        }
        OwnedSet a(va), b(vb);
        const std::set<Pair> want = every_overlap(a.s, b.s);
        // Guards against a vacuous pass, where both queries and the reference would agree on next
        // to nothing.
        ASSERT_GT(want.size(), 100u);
        EXPECT_EQ(as_set_without_duplicates(sorted_pairs(a.s, b.s)), want) << c.x << ", " << c.z;
        EXPECT_EQ(as_set_without_duplicates(brute_pairs(a.s, b.s)), want) << c.x << ", " << c.z;
    }
}

TEST(BoxSetPairs, NanAndHugeBoxesPairWithEverythingTheyOverlap) {
    std::mt19937 rng(21);
    std::vector<aabb3f> va = random_boxes(rng, 700, 0, 0);
    std::vector<aabb3f> vb = random_boxes(rng, 700, 0, 0);
    // Kept at the end of the set: the running bound takes a NaN value and
    // forgets the boxes before it, which would hide pairs in both queries.
    va[695] = box(-Inf, Inf, 0, 1, -Inf, Inf);
    // Finite but far outside the grid: the x and z halves must saturate to the same keys that
    // infinite limits give.
    va[696] = box(-1e30f, 1e30f, 2, 3, -1e30f, 1e30f);
    va[697] = box(NaN, 10, -10, 10, NaN, 10);    // NaN minima: lowest lower key
    va[698] = box(-10, NaN, -10, 10, -10, NaN);  // NaN maxima: highest upper key
    // No comparison can separate a box whose limits are all NaN from another one, so it is
    // expected to pair with the whole other set.
    va[699] = box(NaN, NaN, NaN, NaN, NaN, NaN);
    vb[698] = box(-3000, 3000, -5, -4, -3000, 3000);
    vb[699] = box(NaN, NaN, NaN, NaN, NaN, NaN);
    OwnedSet a(va), b(vb);
    const std::set<Pair> want = every_overlap(a.s, b.s);
    // Boxes 697 to 699 must meet each box of b: a NaN limit counts as no separation, and their
    // finite limits of 10 reach beyond the random boxes. Checking the reference first shows that
    // the expectation itself includes the NaN pairs.
    for (CUINT32 i : {697u, 698u, 699u})
        for (CUINT32 j = 0; j < 700; ++j) ASSERT_TRUE(want.count({i, j})) << i << ", " << j;
    EXPECT_EQ(as_set_without_duplicates(sorted_pairs(a.s, b.s)), want);
    EXPECT_EQ(as_set_without_duplicates(brute_pairs(a.s, b.s)), want);
}

TEST(BoxSetPairs, EmptySetsYieldNoPairs) {
    // The infinite box would overlap anything that has an extent, so an empty result here can come
    // only from the other set having no boxes.
    OwnedSet empty(0), huge({box(-Inf, Inf, -Inf, Inf, -Inf, Inf)});
    std::mt19937 rng(2);
    OwnedSet big(random_boxes(rng, 700, 0, 0));
    for (const BoxSet* x : {&empty.s, &huge.s, &big.s}) {
        EXPECT_TRUE(brute_pairs(empty.s, *x).empty());
        EXPECT_TRUE(brute_pairs(*x, empty.s).empty());
    }
    // Sorting an empty set builds no sort data, so pairing with it falls
    // back to the exhaustive search.
    OwnedSet empty_sorted(0);
    boxset_sort(empty_sorted.s);
    ScopedDynArray<IndexPair> p;
    boxset_pairs(big.s, empty_sorted.s, p.a);
    EXPECT_EQ(p.a.count, 0u);
}

// ---- box query -------------------------------------------------------------

TEST(BoxSetBoxQuery, CollectsOverlappingBoxesInIndexOrder) {
    OwnedSet set({box(0, 1, 0, 1, 0, 1), box(5, 6, 5, 6, 5, 6), box(1, 2, 0, 1, 0, 1), box(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f),
                  box(-3, -2, 0, 1, 0, 1), aabb_empty()});
    ScopedDynArray<CUINT32> out;
    dynarray_append(out.a, 42u);
    boxset_box_query(box(0.5f, 1, 0, 1, 0, 1), set.s, out.a);
    // Box 3 is a single point inside the query and still counts. The 42 left in the array must be
    // gone, since a query replaces the earlier results.
    EXPECT_EQ(as_vector(out.a), (std::vector<CUINT32>{0, 2, 3}));  // box 2 only touches
    boxset_box_query(box(-10, 10, -10, 10, -10, 10), set.s, out.a);
    // The query encloses all five real boxes, yet index 5, the empty box, is not reported.
    EXPECT_EQ(as_vector(out.a), (std::vector<CUINT32>{0, 1, 2, 3, 4}));
    boxset_box_query(box(6, 7, 6, 7, 6, 7), set.s, out.a);  // touches the bound's corner
    EXPECT_EQ(as_vector(out.a), (std::vector<CUINT32>{1}));
    // The query starts at x = 7, beyond the bound's maximum of 6, so the previous result must be
    // cleared even though no box is collected.
    boxset_box_query(box(7, 8, 0, 1, 0, 1), set.s, out.a);
    EXPECT_TRUE(out.a.count == 0);

    OwnedSet empty(0);
    boxset_box_query(box(-Inf, Inf, -Inf, Inf, -Inf, Inf), empty.s, out.a);
    EXPECT_EQ(out.a.count, 0u);
}

// ---- ray query -------------------------------------------------------------

TEST(BoxSetRayQuery, SlabTestEdgeCases) {
    const aabb3f unit = box(0, 1, 0, 1, 0, 1);
    // The next float above 1 is about 1.19e-7 higher. With a y slope of -1e-7 the ray comes down
    // to y = 1 at t = 1.19, while it is inside the box on x from t = 1 to 2, so it hits. A
    // slightly flatter slope is treated as parallel and the tiny offset alone decides the miss.
    const CREAL above = std::nextafter(1.0f, 2.0f);
    const CREAL below = std::nextafter(0.0f, -1.0f);
    struct Case {
        const char* what;
        Vec3 o, d;
        // Measured in multiples of d and not in distance: with d = (4, 0, 0) the face one unit
        // away is reached at t = 0.25.
        CREAL max_t;
        bool hit;
    };
    const Case cases[] = {
        {"straight through", {-1, 0.5f, 0.5f}, {1, 0, 0}, 10, true},
        {"parallel, y range ends at the origin", {-1, 1, 0.5f}, {1, 0, 0}, 10, true},
        {"parallel, y range starts at the origin", {-1, 0, 0.5f}, {1, 0, 0}, 10, true},
        {"parallel, just above", {-1, above, 0.5f}, {1, 0, 0}, 10, false},
        {"1e-7 is not parallel: reaches the box", {-1, above, 0.5f}, {1, -1e-7f, 0}, 10, true},
        {"0.99e-7 is parallel: outside the slab", {-1, above, 0.5f}, {1, -0.99e-7f, 0}, 10, false},
        {"+1e-7 from below", {-1, below, 0.5f}, {1, 1e-7f, 0}, 10, true},
        {"+0.99e-7 from below", {-1, below, 0.5f}, {1, 0.99e-7f, 0}, 10, false},
        {"segment ends on the face", {-1, 0.5f, 0.5f}, {1, 0, 0}, 1, true},
        {"segment too short", {-1, 0.5f, 0.5f}, {1, 0, 0}, 0.5f, false},
        {"long direction, ends on the face", {-1, 0.5f, 0.5f}, {4, 0, 0}, 0.25f, true},
        {"box behind the origin", {2, 0.5f, 0.5f}, {1, 0, 0}, 10, false},
        {"origin inside", {0.5f, 0.5f, 0.5f}, {0, 0, -1}, 0, true},
        {"diagonal through a corner", {-1, -1, -1}, {1, 1, 1}, 1, true},
        {"diagonal missing", {-1, -1, 2}, {1, 1, 1}, 5, false},
        {"negative direction", {0.5f, 3, 0.5f}, {0, -1, 0}, 2, true},
        {"zero direction outside", {3, 3, 3}, {0, 0, 0}, 1, false},
    };
    for (const Case& c : cases) {
        // With one box the global bound equals the box, so the test of the bound and the test of
        // the box see the same slab problem and both must accept each hit.
        OwnedSet set({unit});
        ScopedDynArray<CUINT32> out;
        boxset_ray_query(c.o, c.d, c.max_t, set.s, out.a);
        EXPECT_EQ(out.a.count, c.hit ? 1u : 0u) << c.what;
    }
}

TEST(BoxSetRayQuery, CollectsCrossedBoxesInIndexOrderAndChecksTheBoundFirst) {
    OwnedSet set({box(4, 5, 0, 1, 0, 1), box(0, 1, 0, 1, 0, 1), box(2, 3, 2, 3, 0, 1), box(2, 3, 0, 1, 0, 1),
                  box(10, 11, 0, 1, 0, 1)});
    ScopedDynArray<CUINT32> out;
    dynarray_append(out.a, 42u);
    boxset_ray_query(Vec3{-1, 0.5f, 0.5f}, Vec3{1, 0, 0}, 6, set.s, out.a);
    // The segment ends at x = 5, exactly on the far face of box 0, and stops short of box 4. Box 2
    // lies above the ray. Along the ray the order would be 1, 3, 0, so this also shows that
    // results are sorted by index and not by distance.
    EXPECT_EQ(as_vector(out.a), (std::vector<CUINT32>{0, 1, 3}));
    // Each box starts again from the whole segment.
    boxset_ray_query(Vec3{12, 0.5f, 0.5f}, Vec3{-1, 0, 0}, 13, set.s, out.a);
    // Box 0 is crossed from t = 7 to 8 and box 1 from 11 to 12. If the interval narrowed by box 0
    // were carried over, box 1 would be lost.
    EXPECT_EQ(as_vector(out.a), (std::vector<CUINT32>{0, 1, 3, 4}));
    // Outside the global bound nothing is collected.
    boxset_ray_query(Vec3{-1, 5, 0.5f}, Vec3{1, 0, 0}, 100, set.s, out.a);
    // The ray runs at y = 5 while the bound ends at y = 3, and the four earlier results must still
    // be cleared.
    EXPECT_EQ(out.a.count, 0u);

    OwnedSet empty(0);
    dynarray_append(out.a, 42u);
    // The stale 42 was added again because the previous query had already left the array empty,
    // which would have hidden a missing clear.
    boxset_ray_query(Vec3{0, 0, 0}, Vec3{1, 1, 1}, 100, empty.s, out.a);
    EXPECT_EQ(out.a.count, 0u);
}
