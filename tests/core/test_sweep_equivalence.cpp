// The pair searches against a literal, unaccelerated form of the same
// algorithms: the pair lists must agree element by element (same pairs,
// same order) on random sets of many shapes, on boxes the key grid cannot
// order, on NaN, infinite and degenerate boxes, on stale sort data and on
// the triangle boxes of a real mesh against a rotated copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry/boxset.h"
#include "pair_reference.h"
#include "ply_reader.h"

using namespace colmesh;
using pair_reference::reference_brute;
using pair_reference::reference_sorted;

namespace {

// ---- helpers ---------------------------------------------------------------

const CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();
const CREAL Inf = std::numeric_limits<CREAL>::infinity();

struct OwnedSet {
    BoxSet s{};
    explicit OwnedSet(const std::vector<aabb3f>& boxes) {
        boxset_alloc(s, static_cast<CUINT32>(boxes.size()));
        std::copy(boxes.begin(), boxes.end(), s.boxes);
        boxset_refresh(s);
    }
    ~OwnedSet() { boxset_release(s); }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
};

// Element-by-element comparison; reports the first difference only.
void expect_same_pairs(const std::vector<IndexPair>& want, const DynArray<IndexPair>& got, const std::string& what) {
    EXPECT_EQ(got.count, want.size()) << what;
    const std::size_t n = std::min<std::size_t>(got.count, want.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (got.items[k].first != want[k].first || got.items[k].second != want[k].second) {
            ADD_FAILURE() << what << ": pair " << k << " is (" << got.items[k].first << ", " << got.items[k].second
                          << "), expected (" << want[k].first << ", " << want[k].second << ")";
            return;
        }
    }
}

// Compares the sweep (both argument orders) and, when asked, the exhaustive
// search with their references. Returns the number of sweep pairs.
std::size_t check_sets(const BoxSet& a, const BoxSet& b, const std::string& what, bool brute_too,
                       bool swapped_too = true) {
    ScopedDynArray<IndexPair> got;
    dynarray_append(got.a, IndexPair{7, 7});  // results are cleared first
    const std::vector<IndexPair> want = reference_sorted(a, b);
    boxset_pairs_sorted(a, b, got.a);
    expect_same_pairs(want, got.a, what + " sorted");
    if (swapped_too) {
        boxset_pairs_sorted(b, a, got.a);
        expect_same_pairs(reference_sorted(b, a), got.a, what + " sorted, swapped");
    }
    if (brute_too) {
        boxset_pairs_brute(a, b, got.a);
        expect_same_pairs(reference_brute(a, b), got.a, what + " brute");
        boxset_pairs_brute(b, a, got.a);
        expect_same_pairs(reference_brute(b, a), got.a, what + " brute, swapped");
    }
    return want.size();
}

// Box generator: centres uniform over a square of side `spread` around
// (cx, cz) in x and z and over [0, height) in y; sizes uniform in
// [0, max_size). With `grid` > 0 every coordinate is a multiple of 1/grid,
// so boxes touch exactly, share keys and fall on cell borders.
struct Shape {
    CREAL cx, cz, spread, height, max_size;
    int grid;
};

std::vector<aabb3f> make_boxes(std::mt19937& rng, std::size_t n, const Shape& sh) {
    std::uniform_real_distribution<CREAL> u01(0.0f, 1.0f);
    auto snap = [&](CREAL v) { return sh.grid > 0 ? std::round(v * sh.grid) / sh.grid : v; };
    std::vector<aabb3f> v(n);
    for (aabb3f& b : v) {
        const CREAL x = snap(sh.cx + (u01(rng) - 0.5f) * sh.spread);
        const CREAL y = snap(u01(rng) * sh.height);
        const CREAL z = snap(sh.cz + (u01(rng) - 0.5f) * sh.spread);
        b = aabb3f{x, snap(x + u01(rng) * sh.max_size), y, snap(y + u01(rng) * sh.max_size),
                   z, snap(z + u01(rng) * sh.max_size)};
    }
    return v;
}

// Overwrites a fraction of the boxes with awkward ones: NaN on one or more
// coordinates, infinite, huge, single points, inverted (min > max) and
// empty boxes.
void sprinkle_awkward(std::mt19937& rng, std::vector<aabb3f>& v, double fraction) {
    std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
    std::uniform_int_distribution<int> kind(0, 7), coord(0, 5);
    const std::size_t n = static_cast<std::size_t>(v.size() * fraction) + 1;
    for (std::size_t k = 0; k < n; ++k) {
        aabb3f& b = v[pick(rng)];
        CREAL* c = &b.minX;
        switch (kind(rng)) {
            case 0: c[coord(rng)] = NaN; break;
            case 1: c[coord(rng)] = NaN; c[coord(rng)] = NaN; break;
            case 2: b = aabb3f{NaN, NaN, NaN, NaN, NaN, NaN}; break;
            case 3: c[2 * (coord(rng) % 3)] = -Inf; c[2 * (coord(rng) % 3) + 1] = Inf; break;
            case 4: b.minX -= 5000; b.maxZ += 5000; break;
            case 5: b.maxX = b.minX; b.maxY = b.minY; b.maxZ = b.minZ; break;
            case 6: std::swap(b.minX, b.maxX); std::swap(b.minZ, b.maxZ); break;
            default: b = aabb_empty(); break;
        }
    }
}

}  // namespace

// Sizes on both sides of the sort thresholds (600, 860) and well above,
// dense and sparse, on and off a snapping grid, inside and beyond the key
// grid range, with partial overlap of the two sets.
TEST(SweepEquivalence, RandomSetsGiveTheReferencePairsInOrder) {
    struct Case {
        const char* name;
        std::size_t na, nb;
        Shape sa, sb;
        bool brute;
    };
    const Case cases[] = {
        {"600 vs 860 dense", 600, 860, {0, 0, 2, 1, 0.3f, 0}, {0.5f, 0, 2, 1, 0.3f, 0}, true},
        {"700 vs 700 snapped", 700, 700, {0, 0, 3, 2, 1, 8}, {1, -1, 3, 2, 1, 8}, true},
        {"860 vs 600 sparse", 860, 600, {0, 0, 20, 5, 1, 0}, {5, 5, 20, 5, 1, 0}, true},
        {"5000 vs 700 small cells", 5000, 700, {0, 0, 0.2f, 0.2f, 0.01f, 0}, {0.05f, 0, 0.2f, 0.2f, 0.01f, 0}, true},
        {"5000 vs 5000 snapped to cells", 5000, 5000, {0, 0, 1, 1, 0.1f, 20}, {0.3f, 0.3f, 1, 1, 0.1f, 20}, true},
        {"50000 vs 50000 sparse", 50000, 50000, {0, 0, 60, 3, 0.2f, 0}, {20, 0, 60, 3, 0.2f, 0}, false},
        {"50000 vs 5000 dense", 50000, 5000, {0, 0, 0.5f, 0.5f, 0.02f, 0}, {0, 0.1f, 0.3f, 0.5f, 0.02f, 0}, false},
        {"700 vs 5000 beyond the key grid", 700, 5000, {2000, -1700, 600, 10, 50, 0}, {1900, -1600, 600, 10, 50, 0},
         true},
        {"5000 vs 5000 far beyond the grid", 5000, 5000, {1e6f, 1e6f, 4e4f, 10, 300, 0},
         {1e6f, 1e6f, 4e4f, 10, 300, 0}, true},
    };
    std::mt19937 rng(20240611);
    for (const Case& c : cases) {
        OwnedSet a(make_boxes(rng, c.na, c.sa)), b(make_boxes(rng, c.nb, c.sb));
        const std::size_t n = check_sets(a.s, b.s, c.name, c.brute);
        EXPECT_GT(n, 100u) << c.name;
    }
}

// Sets without sort data on one side or both: only the exhaustive search
// applies, scanned directly for short lists and through the trees for long.
TEST(SweepEquivalence, ExhaustiveSearchWithSmallSets) {
    struct Case {
        std::size_t na, nb;
    };
    const Case cases[] = {{1, 700}, {700, 1}, {599, 599}, {40, 5000}, {5000, 40}, {599, 20000}, {20000, 599}};
    std::mt19937 rng(8);
    for (const Case& c : cases) {
        std::vector<aabb3f> va = make_boxes(rng, c.na, Shape{0, 0, 4, 1, 0.5f, 0});
        std::vector<aabb3f> vb = make_boxes(rng, c.nb, Shape{0.5f, 0, 4, 1, 0.5f, 8});
        for (auto* v : {&va, &vb}) {
            if (v->size() == 1) {
                (*v)[0] = aabb3f{-1, 1, 0, 1, -1, 1};  // meets many boxes of the other set
            } else {
                sprinkle_awkward(rng, *v, 0.01);
            }
        }
        OwnedSet a(va), b(vb);
        ScopedDynArray<IndexPair> got;
        boxset_pairs_brute(a.s, b.s, got.a);
        const std::vector<IndexPair> want = reference_brute(a.s, b.s);
        expect_same_pairs(want, got.a, std::to_string(c.na) + " x " + std::to_string(c.nb));
        EXPECT_GT(want.size(), 0u);
    }
}

TEST(SweepEquivalence, NanInfiniteAndDegenerateBoxes) {
    std::mt19937 rng(99);
    const Shape shape{0, 0, 4, 2, 0.5f, 0};
    for (double fraction : {0.002, 0.02, 0.2}) {
        for (std::size_t n : {600u, 900u, 5000u}) {
            if (fraction > 0.1 && n > 1000) continue;  // pairs of every NaN box with nearly every box
            std::vector<aabb3f> va = make_boxes(rng, n, shape), vb = make_boxes(rng, 700, shape);
            sprinkle_awkward(rng, va, fraction);
            sprinkle_awkward(rng, vb, fraction);
            OwnedSet a(va), b(vb);
            check_sets(a.s, b.s, "awkward " + std::to_string(fraction) + " x " + std::to_string(n), true);
        }
    }
    // A NaN box alone in a run of otherwise far boxes: the run must still
    // be scanned, wherever the NaN sits. The global bound passes over the
    // NaN value, so box 0 (beyond every box of va in x) stretches B's bound
    // over the box's other value in y.
    for (int slot = 0; slot < 6; ++slot) {
        std::vector<aabb3f> va(1000), vb(1000);
        for (int i = 0; i < 1000; ++i) {
            const CREAL x = static_cast<CREAL>(i) * 0.01f;
            va[i] = aabb3f{x, x + 0.005f, 0, 1, 0, 1};
            vb[i] = aabb3f{x, x + 0.005f, 5, 6, 0, 1};  // apart in y from every box of va
        }
        vb[0] = aabb3f{50, 50.005f, 0, 6, 0, 1};
        vb[500] = aabb3f{5, 5.005f, 0, 1, 0, 1};
        (&vb[500].minX)[slot] = NaN;
        OwnedSet a(va), b(vb);
        EXPECT_GT(check_sets(a.s, b.s, "lone NaN on coordinate " + std::to_string(slot), true), 0u);
    }
}

// Many boxes sharing one key on both sides: ties go to the first set, and
// long runs of equal keys are scanned in list order.
TEST(SweepEquivalence, EqualKeys) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<CREAL> in_cell(0.0f, 0.049f), y(0.0f, 10.0f);
    for (std::size_t n : {650u, 1500u}) {
        std::vector<aabb3f> va(n), vb(n);
        for (auto* v : {&va, &vb})
            for (aabb3f& b : *v) {
                const CREAL x = 0.001f + in_cell(rng) * 0.5f, z = 0.001f + in_cell(rng) * 0.5f, yy = y(rng);
                b = aabb3f{x, x + in_cell(rng) * 0.5f, yy, yy + 0.1f, z, z + in_cell(rng) * 0.5f};
            }
        OwnedSet a(va), b(vb);
        EXPECT_EQ(a.s.sorted_keys[0].key, a.s.sorted_keys[n - 1].key);
        check_sets(a.s, b.s, "equal keys " + std::to_string(n), true);
    }
}

// The owners may change boxes without re-sorting before the next search,
// and a large set's sort arrays mean nothing before its first sort; the
// search must still follow the keys it finds, in the same way.
TEST(SweepEquivalence, SortDataThatDoesNotDescribeTheBoxes) {
    enum Variant { MOVED, MOVED_BOUND_UPDATED, MOVED_AND_OUT_OF_ORDER, OUT_OF_ORDER, NEVER_SORTED };
    const char* names[] = {"moved", "moved, bound updated", "moved, keys out of order", "keys out of order",
                           "never sorted"};
    std::mt19937 rng(31);
    const Shape shape{0, 0, 3, 2, 0.4f, 0};
    for (int v = MOVED; v <= NEVER_SORTED; ++v) {
        OwnedSet a(make_boxes(rng, 2000, shape)), b(make_boxes(rng, 1500, shape));
        if (v == MOVED || v == MOVED_BOUND_UPDATED || v == MOVED_AND_OUT_OF_ORDER) {
            const std::vector<aabb3f> moved = make_boxes(rng, a.s.count, Shape{0.5f, 0.5f, 3, 2, 0.4f, 0});
            for (CUINT32 i = 0; i < a.s.count; i += 3) a.s.boxes[i] = moved[i];
            if (v == MOVED_BOUND_UPDATED) boxset_update_bound(a.s);
        }
        if (v == MOVED_AND_OUT_OF_ORDER || v == OUT_OF_ORDER) {
            // A reversed stretch: the scan ends are not where a search of
            // ascending keys would put them.
            std::reverse(a.s.sorted_keys + 100, a.s.sorted_keys + 900);
        }
        if (v == NEVER_SORTED) {
            // As allocated: every entry names box 0 with key 0.
            std::fill(a.s.sorted_keys, a.s.sorted_keys + a.s.count, KeyPair{0, 0});
            std::fill(a.s.max_keys, a.s.max_keys + a.s.count, 0u);
        }
        check_sets(a.s, b.s, names[v], true);
    }
}

// Triangle boxes of the dragon (about 0.2 units across, 47,794 triangles)
// against a copy rotated about the y axis through its centre: many boxes
// per key cell, the case the run bounds are for.
TEST(SweepEquivalence, DragonAgainstARotatedCopy) {
    const ply_test::PlyMesh m = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/dragon_res3.ply");
    ASSERT_TRUE(m.ok) << m.error;
    const std::size_t nv = m.vertices.size() / 3, nt = m.indices.size() / 3;
    CREAL lo[3] = {Inf, Inf, Inf}, hi[3] = {-Inf, -Inf, -Inf};
    for (std::size_t v = 0; v < nv; ++v)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], m.vertices[3 * v + k]);
            hi[k] = std::max(hi[k], m.vertices[3 * v + k]);
        }
    const CREAL cx = (lo[0] + hi[0]) / 2, cz = (lo[2] + hi[2]) / 2;
    const CREAL co = std::cos(0.5f), si = std::sin(0.5f);
    std::vector<CREAL> rotated(m.vertices);
    for (std::size_t v = 0; v < nv; ++v) {
        const CREAL x = m.vertices[3 * v] - cx, z = m.vertices[3 * v + 2] - cz;
        rotated[3 * v] = co * x + si * z + cx;
        rotated[3 * v + 2] = -si * x + co * z + cz;
    }
    auto triangle_boxes = [&](const std::vector<CREAL>& p) {
        std::vector<aabb3f> boxes(nt);
        for (std::size_t t = 0; t < nt; ++t) {
            aabb3f b = aabb_empty();
            for (int c = 0; c < 3; ++c) {
                const CREAL* q = &p[3 * static_cast<std::size_t>(m.indices[3 * t + c])];
                b = aabb_union(b, aabb3f{q[0], q[0], q[1], q[1], q[2], q[2]});
            }
            boxes[t] = b;
        }
        return boxes;
    };
    OwnedSet a(triangle_boxes(m.vertices)), b(triangle_boxes(rotated));
    ASSERT_EQ(a.s.count, 47794u);
    const std::size_t n = check_sets(a.s, b.s, "dragon", false, false);
    EXPECT_GT(n, 1000u);
}
