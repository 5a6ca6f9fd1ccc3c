// Welding of corner positions against a literal form: sort the corner rows
// as float triples, keep the distinct ones, number each corner by binary
// search. Also the inputs the weld must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "simplify/weld.h"

namespace {

using Row = std::array<float, 3>;

struct Welded {
    std::vector<float> positions;
    std::vector<std::int32_t> corners;
};

Welded literal_weld(const std::vector<float>& v, const std::vector<std::uint32_t>& idx) {
    std::vector<Row> rows;
    for (std::uint32_t k : idx) rows.push_back({v[3 * k], v[3 * k + 1], v[3 * k + 2]});
    std::vector<Row> distinct = rows;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    Welded w;
    for (const Row& r : distinct) w.positions.insert(w.positions.end(), r.begin(), r.end());
    for (const Row& r : rows)
        w.corners.push_back(
            static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(), r) - distinct.begin()));
    return w;
}

bool weld(const std::vector<float>& v, const std::vector<std::uint32_t>& idx, Welded& out) {
    return colmesh::weld_corners(v.data(), static_cast<std::int32_t>(v.size() / 3), idx.data(),
                                 static_cast<std::int32_t>(idx.size()), out.positions, out.corners);
}

void expect_literal(const std::vector<float>& v, const std::vector<std::uint32_t>& idx, const char* what) {
    Welded got;
    ASSERT_TRUE(weld(v, idx, got)) << what;
    const Welded expected = literal_weld(v, idx);
    ASSERT_EQ(got.positions.size(), expected.positions.size()) << what;
    EXPECT_EQ(std::memcmp(got.positions.data(), expected.positions.data(), got.positions.size() * sizeof(float)), 0)
        << what;
    EXPECT_EQ(got.corners, expected.corners) << what;
}

}  // namespace

TEST(Weld, MatchesSortingTheCornerRows) {
    std::mt19937 rng(5);
    // Few distinct values per axis, so rows repeat and tie on x or on x and
    // y; signs, tiny and huge magnitudes, and subnormals change the bit
    // patterns' order against the float order.
    const float values[] = {0.0f, 1.0f, -1.0f, 0.5f, -0.25f, 3e38f, -3e38f, 1e-40f, -1e-40f, 7.0f, -7.5f, 1e-3f};
    for (int round = 0; round < 40; ++round) {
        const std::size_t vertices = 1 + rng() % 400;
        std::vector<float> v(3 * vertices);
        for (float& c : v) c = values[rng() % (round < 20 ? 4 : 12)];
        std::vector<std::uint32_t> idx(3 * (1 + rng() % 600));
        for (std::uint32_t& k : idx) k = static_cast<std::uint32_t>(rng() % vertices);
        expect_literal(v, idx, "random rows");
    }
    // Continuous coordinates on a large mesh: every radix digit matters.
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    std::vector<float> v(3 * 50000);
    for (float& c : v) c = coordinate(rng);
    std::vector<std::uint32_t> idx(150000);
    for (std::uint32_t& k : idx) k = static_cast<std::uint32_t>(rng() % 50000);
    expect_literal(v, idx, "continuous coordinates");
}

TEST(Weld, SeamsSingleRowsAndUnusedVertices) {
    // Two triangles whose shared edge has its own copies in the second one.
    const std::vector<float> seam = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    expect_literal(seam, {0, 1, 2, 3, 5, 4}, "seam");
    Welded w;
    ASSERT_TRUE(weld(seam, {0, 1, 2, 3, 5, 4}, w));
    EXPECT_EQ(w.positions.size(), 12u);
    EXPECT_EQ(w.corners, (std::vector<std::int32_t>{0, 2, 1, 2, 3, 1}));

    expect_literal({2, 3, 4}, {0, 0, 0}, "one row");
    // A negative zero without a positive twin: ordered as zero, kept as is.
    const std::vector<float> signed_zeros = {1, -0.0f, 2, 1, -1, 2, 1, 0.5f, 2, -0.0f, -0.0f, -0.0f, 1, -0.0f, 2};
    expect_literal(signed_zeros, {0, 1, 2, 3, 2, 1, 4, 0, 3}, "negative zeros");
    ASSERT_TRUE(weld(signed_zeros, {0, 1, 2, 3, 2, 1, 4, 0, 3}, w));
    EXPECT_EQ(w.corners, (std::vector<std::int32_t>{2, 1, 3, 0, 3, 1, 2, 2, 0}));
    EXPECT_TRUE(std::signbit(w.positions[0]) && std::signbit(w.positions[7]));
    // Unused vertices, even with values the weld refuses, are never read.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expect_literal({nan, -0.0f, 1, 5, 5, 5, 0, 0, 0, 5, 5, 5}, {1, 3, 2, 2}, "unused vertices");
    ASSERT_TRUE(weld({nan, -0.0f, 1, 5, 5, 5, 0, 0, 0, 5, 5, 5}, {1, 3, 2, 2}, w));
    EXPECT_EQ(w.positions, (std::vector<float>{0, 0, 0, 5, 5, 5}));
    EXPECT_EQ(w.corners, (std::vector<std::int32_t>{1, 1, 0, 0}));
}

TEST(Weld, RefusesWhatFloatComparisonWouldOrderDifferently) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<float> v;
        std::vector<std::uint32_t> idx;
    };
    const Case cases[] = {
        {"NaN", {0, 0, 0, nan, 1, 1, 2, 2, 2}, {0, 1, 2}},
        {"negative NaN", {0, 0, 0, 1, 1, -nan, 2, 2, 2}, {0, 1, 2}},
        {"infinity", {0, 0, 0, 1, inf, 1, 2, 2, 2}, {0, 1, 2}},
        {"negative infinity", {0, 0, -inf, 1, 1, 1, 2, 2, 2}, {0, 1, 2}},
        {"zero and negative zero in equal rows", {1, 0, 1, 1, -0.0f, 1, 2, 2, 2}, {0, 1, 2}},
        {"negative zero and zero in equal rows", {1, -0.0f, 1, 1, 0, 1, 2, 2, 2}, {0, 1, 2}},
        {"index past the vertices", {0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 3}},
        {"index that is negative as int32", {0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 0x80000000u}},
        {"no corners", {0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        Welded w;
        EXPECT_FALSE(weld(c.v, c.idx, w)) << c.what;
    }
    Welded w;
    EXPECT_FALSE(colmesh::weld_corners(nullptr, 0, nullptr, 0, w.positions, w.corners));
}
