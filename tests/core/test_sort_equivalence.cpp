// The box-set keys, both key sorts and the global bound against a plain,
// literal implementation of the same rules: every key, every sorted pair
// (equal keys included) and the bound's bits must match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry/boxset.h"
#include "ply_reader.h"

using namespace colmesh;

namespace {

namespace ref {

// Cell of a scaled coordinate: NaN to the named cell, saturated to 16 bits,
// truncated toward zero inside.
std::int32_t cell(CREAL scaled, std::int32_t nan_cell) {
    if (scaled != scaled) return nan_cell;
    if (scaled <= -32768.0f) return -32768;
    if (scaled >= 32767.0f) return 32767;
    return static_cast<std::int32_t>(scaled);
}

CUINT32 key(std::int32_t x, std::int32_t z) {
    return (static_cast<CUINT32>(x) << 16) + 0x80008000u + static_cast<CUINT32>(z);
}

CUINT32 lower_key(const aabb3f& b) { return key(cell(b.minX * 20.0f, -32768), cell(b.minZ * 20.0f, -32768)); }

CUINT32 upper_key(const aabb3f& b) {
    return key(cell(std::ceil(b.maxX * 20.0f), 32767), cell(std::ceil(b.maxZ * 20.0f), 32767));
}

// Running minimum and maximum from box 0 on; a NaN value of a box keeps the
// running value, every other value is compared as running < value
// (running > value), the running value kept when that holds.
aabb3f bound(const std::vector<aabb3f>& boxes) {
    auto lower = [](CREAL g, CREAL v) { return std::isnan(v) ? g : (g < v ? g : v); };
    auto upper = [](CREAL g, CREAL v) { return std::isnan(v) ? g : (g > v ? g : v); };
    aabb3f g = boxes[0];
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        const aabb3f& b = boxes[i];
        g.minX = lower(g.minX, b.minX);
        g.maxX = upper(g.maxX, b.maxX);
        g.minY = lower(g.minY, b.minY);
        g.maxY = upper(g.maxY, b.maxY);
        g.minZ = lower(g.minZ, b.minZ);
        g.maxZ = upper(g.maxZ, b.maxZ);
    }
    return g;
}

void quicksort(std::vector<KeyPair>& a) {
    std::vector<std::pair<CUINT32, CUINT32>> stack;
    stack.emplace_back(0, static_cast<CUINT32>(a.size()));
    while (!stack.empty()) {
        CUINT32 lo = stack.back().first, hi = stack.back().second;
        stack.pop_back();
        while (hi - lo > 2) {
            const CUINT32 p = a[lo].key;
            CUINT32 i = lo + 1, j = hi - 1;
            for (;;) {
                while (i <= j && a[i].key <= p) ++i;
                if (i > j) break;
                while (j >= i && a[j].key >= p) --j;
                if (i > j) break;
                std::swap(a[i], a[j]);
            }
            std::swap(a[lo], a[j]);
            const CUINT32 m = j, left = m - lo, right = hi - (m + 1);
            if (left <= 1) {
                lo = m + 1;
            } else if (right == 0) {
                hi = m;
            } else if (left < right) {
                stack.emplace_back(m + 1, hi);
                hi = m;
            } else {
                stack.emplace_back(lo, m);
                lo = m + 1;
            }
        }
        if (hi - lo == 2 && a[lo].key > a[lo + 1].key) std::swap(a[lo], a[lo + 1]);
    }
}

// Three fixed digits, 11, 11 and 10 bits, scratch -> out -> scratch -> out.
void radix(std::vector<KeyPair>& scratch, std::vector<KeyPair>& out) {
    const int shifts[3] = {0, 11, 22};
    const CUINT32 masks[3] = {0x7ffu, 0x7ffu, 0x3ffu};
    std::vector<KeyPair>* from = &scratch;
    std::vector<KeyPair>* to = &out;
    for (int d = 0; d < 3; ++d) {
        std::vector<CUINT32> start(2048, 0);
        for (const KeyPair& e : *from) ++start[(e.key >> shifts[d]) & masks[d]];
        CUINT32 s = 0;
        for (CUINT32& c : start) s += std::exchange(c, s);
        for (const KeyPair& e : *from) (*to)[start[(e.key >> shifts[d]) & masks[d]]++] = e;
        std::swap(from, to);
    }
}

struct Result {
    std::vector<CUINT32> max_keys;
    std::vector<KeyPair> sorted;
    aabb3f bound;
};

Result sort(const std::vector<aabb3f>& boxes) {
    const std::size_t n = boxes.size();
    Result r;
    r.max_keys.resize(n);
    std::vector<KeyPair> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.max_keys[i] = upper_key(boxes[i]);
        keys[i] = KeyPair{lower_key(boxes[i]), static_cast<CUINT32>(i)};
    }
    if (n < 860) {
        quicksort(keys);
        r.sorted = keys;
    } else {
        r.sorted.resize(n);
        radix(keys, r.sorted);
    }
    r.bound = bound(boxes);
    return r;
}

}  // namespace ref

bool same_bits(const aabb3f& a, const aabb3f& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Sorts the boxes with boxset_sort (and bounds them with
// boxset_update_bound) and compares everything with the reference.
void expect_same_as_reference(const std::vector<aabb3f>& boxes, const std::string& what) {
    SCOPED_TRACE(what + ", " + std::to_string(boxes.size()) + " boxes");
    const ref::Result want = ref::sort(boxes);
    BoxSet s{};
    boxset_alloc(s, static_cast<CUINT32>(boxes.size()));
    std::copy(boxes.begin(), boxes.end(), s.boxes);
    // Twice: the second run starts from the first run's arrays and scratch.
    for (int run = 0; run < 2; ++run) {
        boxset_sort(s);
        for (CUINT32 i = 0; i < s.count; ++i) {
            ASSERT_EQ(s.max_keys[i], want.max_keys[i]) << "max key " << i;
            ASSERT_EQ(s.sorted_keys[i].key, want.sorted[i].key) << "sorted key " << i;
            ASSERT_EQ(s.sorted_keys[i].index, want.sorted[i].index) << "sorted index " << i;
            ASSERT_EQ(boxset_lower_key(boxes[i]), ref::lower_key(boxes[i])) << "lower key " << i;
            ASSERT_EQ(boxset_upper_key(boxes[i]), ref::upper_key(boxes[i])) << "upper key " << i;
        }
        EXPECT_TRUE(same_bits(s.global_bound, want.bound)) << "bound after sort";
    }
    s.global_bound = aabb_empty();
    boxset_update_bound(s);
    EXPECT_TRUE(same_bits(s.global_bound, want.bound)) << "bound";
    boxset_release(s);
}

constexpr CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();
constexpr CREAL Inf = std::numeric_limits<CREAL>::infinity();

// Generators of box lists, each stressing one side of the keys or the sort.
using Rng = std::mt19937;

std::vector<aabb3f> uniform_boxes(Rng& rng, std::size_t n, CREAL x0, CREAL x1, CREAL z0, CREAL z1, CREAL size) {
    std::uniform_real_distribution<CREAL> x(x0, x1), z(z0, z1), y(-2.0f, 2.0f), e(0.0f, size);
    std::vector<aabb3f> v(n);
    for (aabb3f& b : v) {
        const CREAL bx = x(rng), by = y(rng), bz = z(rng);
        b = aabb3f{bx, bx + e(rng), by, by + e(rng), bz, bz + e(rng)};
    }
    return v;
}

// Corners from a small pool of values, so that most keys repeat.
std::vector<aabb3f> pooled_boxes(Rng& rng, std::size_t n) {
    const CREAL pool[] = {-1500.0f, -3.2f, -0.05f, -0.0f, 0.0f, 0.049f, 0.05f, 0.07f, 7.0f, 1600.0f};
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<aabb3f> v(n);
    for (aabb3f& b : v) b = aabb3f{pool[pick(rng)], pool[pick(rng)], pool[pick(rng)], pool[pick(rng)], pool[pick(rng)], pool[pick(rng)]};
    return v;
}

// Random coordinates mixed with NaN, infinities, the largest floats,
// values beyond the grid, inverted and empty boxes.
std::vector<aabb3f> hostile_boxes(Rng& rng, std::size_t n) {
    const CREAL specials[] = {NaN, -NaN, Inf, -Inf, CREAL_MAX, -CREAL_MAX, 1e30f, -1e30f, 1638.35f, 1638.4f, -1638.4f,
                              -1638.45f, 1700.0f, -5000.0f, 0.0f, -0.0f, 1e-40f, -1e-40f, 0.025f, -0.025f};
    std::uniform_int_distribution<int> kind(0, 9), special(0, 19);
    std::uniform_real_distribution<CREAL> wide(-4000.0f, 4000.0f);
    auto value = [&] { return kind(rng) < 3 ? specials[special(rng)] : wide(rng); };
    std::vector<aabb3f> v(n);
    for (aabb3f& b : v) {
        if (kind(rng) == 0) {
            b = aabb_empty();
        } else {
            b = aabb3f{value(), value(), value(), value(), value(), value()};
        }
    }
    return v;
}

// Every coordinate +0 or -0: the bound keeps the sign of the last tie.
std::vector<aabb3f> signed_zero_boxes(Rng& rng, std::size_t n) {
    std::bernoulli_distribution negative(0.5);
    auto zero = [&] { return negative(rng) ? -0.0f : 0.0f; };
    std::vector<aabb3f> v(n);
    for (aabb3f& b : v) b = aabb3f{zero(), zero(), zero(), zero(), zero(), zero()};
    return v;
}

TEST(BoxSetSortEquivalence, RandomSetsOfEverySizeMatchTheReference) {
    Rng rng(2024);
    const std::size_t sizes[] = {1, 2, 599, 600, 859, 860, 5000, 100000};
    for (std::size_t n : sizes) {
        expect_same_as_reference(uniform_boxes(rng, n, -50.0f, 50.0f, -50.0f, 50.0f, 0.5f), "uniform");
        expect_same_as_reference(uniform_boxes(rng, n, -0.2f, 0.2f, -0.1f, 0.1f, 0.01f), "near the origin");
        // Only the lowest key bits differ: a single short radix pass.
        expect_same_as_reference(uniform_boxes(rng, n, 5.0f, 5.04f, 10.0f, 20.0f, 0.1f), "one x cell");
        expect_same_as_reference(uniform_boxes(rng, n, -1638.0f, 1638.0f, -1638.0f, 1638.0f, 3.0f), "whole grid");
        expect_same_as_reference(pooled_boxes(rng, n), "pooled corners");
        expect_same_as_reference(hostile_boxes(rng, n), "hostile values");
        expect_same_as_reference(signed_zero_boxes(rng, n), "signed zeros");
        expect_same_as_reference(std::vector<aabb3f>(n, aabb3f{0.3f, 0.4f, 0, 1, -0.3f, 0.2f}), "identical boxes");
        expect_same_as_reference(std::vector<aabb3f>(n, aabb_empty()), "empty boxes");
    }
}

TEST(BoxSetSortEquivalence, OrderedAndPatternedInputMatchesTheReference) {
    for (std::size_t n : {600u, 859u, 860u, 5000u}) {
        std::vector<aabb3f> up(n), down(n), saw(n), digits(n);
        for (std::size_t i = 0; i < n; ++i) {
            const CREAL a = static_cast<CREAL>(i) * 0.05f, b = static_cast<CREAL>(n - i) * 0.05f;
            up[i] = aabb3f{a, a, 0, 0, a, a};
            down[i] = aabb3f{b, b, 0, 0, -b, -b};
            saw[i] = aabb3f{static_cast<CREAL>(i % 7), 0, 0, 0, static_cast<CREAL>(i % 3), 0};
            // Cells that differ only in one radix digit at a time.
            const CREAL z = (i % 2 == 0) ? 0.0f : 102.4f;  // 2048 z cells apart
            digits[i] = aabb3f{static_cast<CREAL>(i % 5) * 3.2f, 0, 0, 0, z, 0};
        }
        expect_same_as_reference(up, "ascending");
        expect_same_as_reference(down, "descending");
        expect_same_as_reference(saw, "saw");
        expect_same_as_reference(digits, "digit steps");
    }
}

TEST(BoxSetSortEquivalence, SetsTooLargeToKeepScratchMatchTheReference) {
    Rng rng(77);
    expect_same_as_reference(uniform_boxes(rng, 300000, 0.0f, 1000.0f, 0.0f, 1000.0f, 0.2f), "large uniform");
    // A smaller set after the large one uses the kept scratch again.
    expect_same_as_reference(uniform_boxes(rng, 20000, -1.0f, 1.0f, -1.0f, 1.0f, 0.05f), "after large");
}

// Triangle boxes of the example meshes, as given and moved or scaled so
// that the keys fall into other parts of the grid.
TEST(BoxSetSortEquivalence, RealMeshBoxesMatchTheReference) {
    struct Pose {
        const char* what;
        CREAL scale, dx, dz;
    };
    const Pose poses[] = {{"as given", 1, 0, 0}, {"scaled up", 40, 0, 0}, {"moved far", 1, 900, -700}, {"huge", 5000, 0, 0}};
    for (const char* name : {"bunny.ply", "teapot.ply", "dragon_res4.ply", "dragon_res3.ply"}) {
        const ply_test::PlyMesh m = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/" + name);
        ASSERT_TRUE(m.ok) << name << ": " << m.error;
        for (const Pose& p : poses) {
            std::vector<aabb3f> boxes;
            for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
                aabb3f b = aabb_empty();
                for (std::size_t c = 0; c < 3; ++c) {
                    const float* v = &m.vertices[3 * static_cast<std::size_t>(m.indices[t + c])];
                    const CREAL x = v[0] * p.scale + p.dx, y = v[1] * p.scale, z = v[2] * p.scale + p.dz;
                    b.minX = std::min(b.minX, x), b.maxX = std::max(b.maxX, x);
                    b.minY = std::min(b.minY, y), b.maxY = std::max(b.maxY, y);
                    b.minZ = std::min(b.minZ, z), b.maxZ = std::max(b.maxZ, z);
                }
                boxes.push_back(b);
            }
            expect_same_as_reference(boxes, std::string(name) + " " + p.what);
        }
    }
}

}  // namespace
