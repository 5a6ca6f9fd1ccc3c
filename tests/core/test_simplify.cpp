// Tests of the quadric edge-collapse simplifier: quadrics and collapse
// error, load/export, the pass loop and its edge cases, and geometric
// checks on real meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ply_reader.h"
#include "simplify/simplifier.h"
#include "simplify/simplifier_state.h"

using namespace colmesh;

namespace {

// Output positions are prefilled with this value: NaN compares unequal to everything, so an entry
// that collapse_error leaves unwritten fails the EXPECT_EQ that follows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Input mesh in the flat layout simplifier_load takes. The counts follow from the array sizes,
// with integer division dropping an incomplete last triple.
struct MeshF {
    std::vector<float> v;         // x, y, z per vertex
    std::vector<std::int32_t> i;  // three per triangle
    std::int32_t vertex_count() const { return static_cast<std::int32_t>(v.size() / 3); }
    std::int32_t index_count() const { return static_cast<std::int32_t>(i.size()); }
    std::int32_t triangle_count() const { return static_cast<std::int32_t>(i.size() / 3); }
};

struct Result {
    std::vector<float> v;
    std::vector<std::int32_t> i;
    std::int32_t triangle_count() const { return static_cast<std::int32_t>(i.size() / 3); }
};

// Load, simplify and export in the order the simplifier needs. The state is passed in so that a
// test can look at it afterwards or reuse it for a second run. The export appends, so the result
// has to start out empty.
Result run(Simplifier& s, const MeshF& m, std::int32_t target, double exponent = 7.0) {
    simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    simplify_to_count(s, target, exponent);
    Result r;
    simplifier_export(s, r.v, r.i);
    return r;
}

// Works on a state of its own that is gone on return, which makes its result the clean reference
// for runs that reuse a state.
Result run(const MeshF& m, std::int32_t target, double exponent = 7.0) {
    Simplifier s;
    return run(s, m, target, exponent);
}

// Flat (nx + 1) x (ny + 1) grid on z = 0 over [0, 1] x [0, 1], two
// triangles per cell, counter-clockwise seen from +z.
MeshF flat_grid(int nx, int ny) {
    MeshF m;
    for (int y = 0; y <= ny; ++y)
        for (int x = 0; x <= nx; ++x) {
            // The last column divides nx by nx and gives exactly 1.0f. The border check of the
            // refresh test compares with 1 and relies on this.
            m.v.push_back(static_cast<float>(x) / static_cast<float>(nx));
            m.v.push_back(static_cast<float>(y) / static_cast<float>(ny));
            m.v.push_back(0.0f);
        }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            // Rows hold nx + 1 vertices, so c is the vertex one row above a. With nx = 3 the first
            // cell has a = 0, b = 1, c = 4, d = 5 and gives the triangles (0, 1, 5) and (0, 5, 4),
            // which share the diagonal from a to d.
            const std::int32_t a = y * (nx + 1) + x, b = a + 1, c = a + nx + 1, d = c + 1;
            m.i.insert(m.i.end(), {a, b, d, a, d, c});
        }
    return m;
}

// Closed torus with nu x nv quads (2 nu nv triangles), outward normals.
MeshF torus(int nu, int nv, double R = 1.0, double r = 0.35) {
    MeshF m;
    const double pi = 3.14159265358979323846;
    // Neither loop repeats its start angle at the end. A doubled seam vertex would leave open
    // edges there, and the torus would no longer be closed.
    for (int u = 0; u < nu; ++u)
        for (int v = 0; v < nv; ++v) {
            const double a = 2 * pi * u / nu, b = 2 * pi * v / nv;
            m.v.push_back(static_cast<float>((R + r * std::cos(b)) * std::cos(a)));
            m.v.push_back(static_cast<float>((R + r * std::cos(b)) * std::sin(a)));
            m.v.push_back(static_cast<float>(r * std::sin(b)));
        }
    // Wraps both directions, so the last ring and the last column connect back to the first: with
    // nu = 10 and nv = 5, id(10, 2) is (20 % 10) * 5 + 2 = 2. Adding nu and nv before the
    // remainder also keeps an index of -1 in range.
    auto id = [&](int u, int v) { return static_cast<std::int32_t>(((u + nu) % nu) * nv + (v + nv) % nv); };
    for (int u = 0; u < nu; ++u)
        for (int v = 0; v < nv; ++v) {
            const std::int32_t a = id(u, v), b = id(u + 1, v), c = id(u + 1, v + 1), d = id(u, v + 1);
            m.i.insert(m.i.end(), {a, b, c, a, c, d});
        }
    return m;
}

// Unit icosphere: an icosahedron subdivided `levels` times, 20 * 4^levels
// triangles, outward orientation.
MeshF icosphere(int levels) {
    // The golden ratio: the twelve points (0, 1, t) with their sign changes and cyclic shifts are
    // the corners of a regular icosahedron.
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9}, {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8}, {3, 8, 9},
                                         {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
    // Corners go onto the unit sphere before the subdivision, so that each midpoint is taken
    // between points of length 1.
    for (auto& q : p) {
        const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        for (double& c : q) c /= l;
    }
    for (int level = 0; level < levels; ++level) {
        // Rebuilt at each level, because the edges of one level are split and do not occur in the
        // next.
        std::map<std::pair<int, int>, int> mid;
        // Returns the index of the vertex that splits edge ab and creates it on first use. The two
        // triangles at an edge walk it in opposite directions, so the key is the ordered pair.
        // Without the lookup each would get its own copy, and the sphere would fall apart into
        // unconnected triangles.
        auto midpoint = [&](int a, int b) {
            // Holds references to the parameters a and b, which live as long as the lambda body.
            // The map stores a pair of values converted from it.
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            std::array<double, 3> q;
            for (int k = 0; k < 3; ++k) q[k] = (p[a][k] + p[b][k]) / 2;
            const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
            for (double& c : q) c /= l;
            p.push_back(q);
            mid[key] = static_cast<int>(p.size() - 1);
            return static_cast<int>(p.size() - 1);
        };
        std::vector<std::array<int, 3>> g;
        for (const auto& tri : f) {
            const int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
            // Three corner triangles and the middle one, all wound like their parent, so the
            // outward orientation carries over from level to level.
            g.push_back({tri[0], a, c});
            g.push_back({tri[1], b, a});
            g.push_back({tri[2], c, b});
            g.push_back({a, b, c});
        }
        f = g;
    }
    MeshF m;
    for (const auto& q : p)
        for (double c : q) m.v.push_back(static_cast<float>(c));
    for (const auto& tri : f) m.i.insert(m.i.end(), {tri[0], tri[1], tri[2]});
    return m;
}

Quadric plane_z0() { return quadric_from_plane(0, 0, 1, 0); }

// A state with the given vertices (positions, quadrics, border flags) and no
// triangles, for calling collapse_error directly.
Simplifier two_vertices(const double a[3], const double b[3], const Quadric& qa, const Quadric& qb, int border_a,
                        int border_b) {
    Simplifier s;
    // Value-initialised, so the members not set below start at zero.
    SimplifierVertex va{}, vb{};
    // The size is taken from the member because the array parameter is only a pointer here.
    std::memcpy(va.position, a, sizeof(va.position));
    std::memcpy(vb.position, b, sizeof(vb.position));
    va.quadric = qa;
    vb.quadric = qb;
    va.on_border = border_a;
    vb.on_border = border_b;
    s.vertices = {va, vb};
    return s;
}

// Stricter than ==: tells 0.0 from -0.0, and accepts two NaNs when their bits agree.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// ---- quadrics ---------------------------------------------------------------

TEST(SimplifyQuadric, PlaneQuadricMeasuresSquaredDistance) {
    // Plane x + 2y + 2z - 3 = 0 scaled to unit normal: (1, 2, 2) / 3, d = -1.
    const Quadric q = quadric_from_plane(1.0 / 3, 2.0 / 3, 2.0 / 3, -1.0);
    EXPECT_NEAR(quadric_error(q, 1, 1, 0), 0.0, 1e-15);  // on the plane
    // (1 + 2 + 6) / 3 - 1 = 2, and the quadric returns the square. Adding the plane z = 0, at
    // distance 3 from this point, contributes the 9 below.
    EXPECT_NEAR(quadric_error(q, 1, 1, 3), 4.0, 1e-12);  // distance 2
    const Quadric sum = quadric_add(q, plane_z0());
    EXPECT_NEAR(quadric_error(sum, 1, 1, 3), 4.0 + 9.0, 1e-12);
    // The ten coefficients are the upper triangle, row by row, of the outer product of (a, b, c,
    // d) with itself: aa, ab, ac, ad, bb, bc, bd, cc, cd, dd. The plane z = 0 has only c = 1, so
    // it changes just the entry at index 7, from 4/9 to 4/9 + 1.
    const double expect[10] = {1.0 / 9, 2.0 / 9, 2.0 / 9, -1.0 / 3, 4.0 / 9, 4.0 / 9, -2.0 / 3, 4.0 / 9 + 1, -2.0 / 3, 1};
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(sum.q[k], expect[k], 1e-15) << k;
}

// The nine arguments are indices into q, row by row. With q_k = k + 1 the entries are small
// integers and the determinant is exact, so plain equality can be used. The second matrix is not
// symmetric, so it also pins the position of each argument.
TEST(SimplifyQuadric, Det3UsesTheNamedCoefficients) {
    Quadric q{};
    for (int k = 0; k < 10; ++k) q.q[k] = k + 1;  // q_k = k + 1
    // [[1, 2, 3], [2, 5, 6], [3, 6, 8]] -> det = -1
    EXPECT_EQ(quadric_det3(q, 0, 1, 2, 1, 4, 5, 2, 5, 7), -1.0);
    // [[4, 3, 2], [1, 5, 6], [7, 9, 10]] (indices 3 2 1 / 0 4 5 / 6 8 9)
    EXPECT_EQ(quadric_det3(q, 3, 2, 1, 0, 4, 5, 6, 8, 9), 28.0);
}

// ---- collapse error ---------------------------------------------------------

TEST(SimplifyCollapseError, FlatPatchHasZeroDeterminantAndTakesTheMidpoint) {
    // Both endpoints and the midpoint lie on the plane with error 0. The expected (0.625, 0, 0) is
    // halfway between them, so a three-way tie has to go to the midpoint. The coordinates are
    // exact in binary, which permits EXPECT_EQ.
    const double a[3] = {0.25, 0.5, 0}, b[3] = {1, -0.5, 0};
    const Quadric q = quadric_add(plane_z0(), plane_z0());
    Simplifier s = two_vertices(a, b, q, q, 0, 0);
    double p[3] = {kNaN, kNaN, kNaN};
    EXPECT_EQ(collapse_error(s, 0, 1, p), 0.0);
    EXPECT_EQ(p[0], 0.625);
    EXPECT_EQ(p[1], 0.0);
    EXPECT_EQ(p[2], 0.0);
}

TEST(SimplifyCollapseError, SolvesForTheOptimumUnlessBothEndsAreOnTheBorder) {
    // Three orthogonal planes through (1, 2, 3) on each endpoint: the optimum
    // is that corner with error 0, whatever the endpoints' positions.
    Quadric q = quadric_add(quadric_from_plane(1, 0, 0, -1), quadric_from_plane(0, 1, 0, -2));
    q = quadric_add(q, quadric_from_plane(0, 0, 1, -3));
    // The optimum (1, 2, 3) is off the segment from A to B, so none of the three fallback
    // candidates could be mistaken for it.
    const double a[3] = {0, 0, 0}, b[3] = {2, 2, 2};
    // A single border flag must not switch the solve off; only two flags do, as the last part
    // checks.
    for (int border_a : {0, 1}) {
        Simplifier s = two_vertices(a, b, q, q, border_a, 0);
        double p[3] = {kNaN, kNaN, kNaN};
        EXPECT_NEAR(collapse_error(s, 0, 1, p), 0.0, 1e-12);
        EXPECT_NEAR(p[0], 1.0, 1e-12);
        EXPECT_NEAR(p[1], 2.0, 1e-12);
        EXPECT_NEAR(p[2], 3.0, 1e-12);
    }
    // Both on the border: best of A, B and the midpoint (1, 1, 1) ->
    // B = (2, 2, 2) has 2 * (1 + 0 + 1) = 4, the midpoint 2 * (0 + 1 + 4) = 10,
    // A 2 * (1 + 4 + 9) = 28.
    Simplifier s = two_vertices(a, b, q, q, 1, 1);
    double p[3] = {kNaN, kNaN, kNaN};
    EXPECT_EQ(collapse_error(s, 0, 1, p), 4.0);
    EXPECT_EQ(p[0], 2.0);
    EXPECT_EQ(p[1], 2.0);
    EXPECT_EQ(p[2], 2.0);
}

TEST(SimplifyCollapseError, EndpointTieTakesTheSecondNamedVertex) {
    // Error -x^2: both endpoints give -1, the midpoint 0. The block is
    // singular, so the candidates decide.
    Quadric q{};
    // Each endpoint carries -0.5, and the collapse works on the sum of both quadrics, hence -x^2.
    q.q[0] = -0.5;
    const double a[3] = {-1, 0, 0}, b[3] = {1, 0, 0};
    Simplifier s = two_vertices(a, b, q, q, 0, 0);
    double p[3] = {kNaN, kNaN, kNaN};
    EXPECT_EQ(collapse_error(s, 0, 1, p), -1.0);
    EXPECT_EQ(p[0], 1.0);
    double r[3] = {kNaN, kNaN, kNaN};
    // The same edge named the other way round: the error stays -1, but the position is now that of
    // vertex 0. On a tie the argument order therefore decides where the merged vertex goes.
    EXPECT_EQ(collapse_error(s, 1, 0, r), -1.0);
    EXPECT_EQ(r[0], -1.0);
}

TEST(SimplifyCollapseError, MinimumIgnoresNaNCandidates) {
    // Huge coefficients overflow to inf - inf = NaN at A and at the midpoint;
    // B = origin has error 0, which must win.
    Quadric q{};
    // The sum has 1e300 and -1e300. At x = 1e10 the square term would be 1e320 and the linear term
    // -2e310, both beyond the double range of about 1.8e308, so inf and -inf meet. At the
    // midpoint, x = 5e9, the same happens.
    q.q[0] = 0.5e300;
    q.q[3] = -0.5e300;
    const double a[3] = {1e10, 0, 0}, b[3] = {0, 0, 0};
    // Both border flags are set to skip the solve, so that the three candidates alone decide.
    Simplifier s = two_vertices(a, b, q, q, 1, 1);
    double p[3] = {kNaN, kNaN, kNaN};
    EXPECT_EQ(collapse_error(s, 0, 1, p), 0.0);
    EXPECT_EQ(p[0], 0.0);
    // The NaN candidate may also come first in the minimum's last slot.
    double r[3] = {kNaN, kNaN, kNaN};
    EXPECT_EQ(collapse_error(s, 1, 0, r), 0.0);
    EXPECT_EQ(r[0], 0.0);
}

TEST(SimplifyCollapseError, AllNaNLeavesThePositionUnwritten) {
    Quadric q{};
    // The constant term enters the error at any point, so all three candidates become NaN.
    q.q[9] = kNaN;
    const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    Simplifier s = two_vertices(a, b, q, q, 1, 1);
    // Values that differ from A, from B and from the midpoint (2.5, 3.5, 4.5), so a write of any
    // candidate would show. A caller that gets NaN back must not take the position for a result.
    double p[3] = {7, 8, 9};
    EXPECT_TRUE(std::isnan(collapse_error(s, 0, 1, p)));
    EXPECT_EQ(p[0], 7.0);
    EXPECT_EQ(p[1], 8.0);
    EXPECT_EQ(p[2], 9.0);
}

TEST(SimplifyCollapseError, ErrorDoesNotDependOnTheOrder) {
    const MeshF m = icosphere(2);
    Simplifier s;
    simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    // Pass 0 is needed first: it fills the vertex quadrics and the stored edge errors that the
    // loop compares with.
    refresh_mesh(s, 0);
    for (const SimplifierTriangle& t : s.triangles)
        for (int j = 0; j < 3; ++j) {
            double p[3], r[3];
            const double e1 = collapse_error(s, t.corners[j], t.corners[(j + 1) % 3], p);
            const double e2 = collapse_error(s, t.corners[(j + 1) % 3], t.corners[j], r);
            ASSERT_TRUE(same_bits(e1, e2));
            // errors[j] belongs to the edge from corner j to the next corner. On a closed mesh the
            // neighbouring triangle stores the same edge in the other direction, so equal bits
            // mean that both triangles rank it alike.
            ASSERT_TRUE(same_bits(e1, t.errors[j]));
        }
}

// ---- load and export -------------------------------------------------------

TEST(SimplifyLoad, LoadsCompleteTriplesAndExportsExactly) {
    // Very small, very large and negative values and a negative zero. A float survives the way to
    // double and back unchanged, so the export can be compared byte by byte, including the sign of
    // the zero.
    const float v[] = {0.1f, 0.2f, 0.3f, 1e-30f, -3.5f, 7.0f, 1.0f / 3.0f, 2e30f, -0.0f};
    const std::int32_t idx[] = {0, 1, 2, 2, 1, 0, 1};
    Simplifier s;
    // Seven indices make two complete triples; the seventh is ignored.
    simplifier_load(s, v, 3, idx, 7);
    ASSERT_EQ(s.vertices.size(), 3u);
    ASSERT_EQ(s.triangles.size(), 2u);
    EXPECT_EQ(s.vertices[1].position[1], -3.5);
    std::vector<float> out_v = {42.0f};  // export appends
    std::vector<std::int32_t> out_i = {-7};
    simplifier_export(s, out_v, out_i);
    ASSERT_EQ(out_v.size(), 10u);
    EXPECT_EQ(std::memcmp(out_v.data() + 1, v, sizeof v), 0);
    // The exported indices count from 0 whatever the output arrays already hold. A caller that
    // appends several meshes to one array has to shift them itself.
    EXPECT_EQ(out_i, (std::vector<std::int32_t>{-7, 0, 1, 2, 2, 1, 0}));
}

TEST(SimplifyLoad, EmptyOrNegativeCountsLoadNothing) {
    const float v[] = {0, 0, 0};
    const std::int32_t idx[] = {0, 0, 0};
    // The pair (1, 2) has a vertex but no complete triple. No triangle uses the vertex, so the
    // export is empty there as well.
    for (auto counts : {std::pair<int, int>{0, 0}, {-1, -3}, {1, 2}}) {
        Simplifier s;
        simplifier_load(s, v, counts.first, idx, counts.second);
        simplify_to_count(s, -1, 7.0);
        std::vector<float> out_v;
        std::vector<std::int32_t> out_i;
        simplifier_export(s, out_v, out_i);
        EXPECT_TRUE(out_v.empty());
        EXPECT_TRUE(out_i.empty());
    }
}

TEST(SimplifyLoad, UnsignedIndicesLoadAsSigned) {
    const MeshF m = flat_grid(3, 3);
    // Same index values, but the unsigned element type selects the other form of simplifier_load.
    std::vector<std::uint32_t> u(m.i.begin(), m.i.end());
    Simplifier a, b;
    simplifier_load(a, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    simplifier_load(b, m.v.data(), m.vertex_count(), u.data(), m.index_count());
    ASSERT_EQ(a.triangles.size(), b.triangles.size());
    for (std::size_t k = 0; k < a.triangles.size(); ++k)
        EXPECT_EQ(std::memcmp(a.triangles[k].corners, b.triangles[k].corners, sizeof a.triangles[k].corners), 0);
}

TEST(SimplifyLoad, NewVerticesStartWithoutBorderFlags) {
    // A run on an open grid marks its border; the next load must not keep
    // those flags, or the first errors of the next run would see them.
    const MeshF grid = flat_grid(4, 4);
    Simplifier s;
    // The grid has 32 triangles, so a target of 10 forces passes that set border flags and
    // quadrics before the second load.
    run(s, grid, 10);
    simplifier_load(s, grid.v.data(), grid.vertex_count(), grid.i.data(), grid.index_count());
    for (const SimplifierVertex& v : s.vertices) {
        EXPECT_EQ(v.on_border, 0);
        for (double c : v.quadric.q) EXPECT_EQ(c, 0.0);
    }
}

TEST(SimplifyLoad, ArraysKeepTheirCapacityAcrossRuns) {
    const MeshF m = torus(30, 20);
    // The state behind the calls without a state argument; holding a reference to it lets the test
    // read capacities between those calls.
    Simplifier& s = simplifier_state();
    simplifier_load(m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    simplify_to_count(100, 7.0);
    const std::size_t vc = s.vertices.capacity(), tc = s.triangles.capacity(), rc = s.refs.capacity();
    const SimplifierVertex* vp = s.vertices.data();
    simplifier_load(m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    EXPECT_EQ(s.vertices.capacity(), vc);
    EXPECT_EQ(s.triangles.capacity(), tc);
    // An unchanged address shows that the array was not reallocated, which an equal capacity alone
    // would not prove.
    EXPECT_EQ(s.vertices.data(), vp);
    simplify_to_count(100, 7.0);
    // References are rebuilt by refresh_mesh and not by the load, so their capacity is compared
    // only after the second run.
    EXPECT_EQ(s.refs.capacity(), rc);
}

// ---- refresh ------------------------------------------------------------------

TEST(SimplifyRefresh, PassZeroBuildsOrderedReferencesAndMarksTheBorder) {
    // Each vertex owns the slice of refs that starts at first_ref and has ref_count entries. The
    // slices must follow one another in vertex order without gaps, which the running sum in next
    // checks, and inside a slice the entries go by triangle, then by corner. The expected list is
    // built by searching all the triangles.
    const MeshF m = flat_grid(4, 3);
    Simplifier s;
    simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    refresh_mesh(s, 0);
    ASSERT_EQ(s.refs.size(), 3 * s.triangles.size());
    std::int32_t next = 0;
    for (std::size_t vi = 0; vi < s.vertices.size(); ++vi) {
        const SimplifierVertex& v = s.vertices[vi];
        EXPECT_EQ(v.first_ref, next);
        next += v.ref_count;
        std::vector<std::pair<int, int>> expect;
        for (std::size_t t = 0; t < s.triangles.size(); ++t)
            for (int j = 0; j < 3; ++j)
                if (s.triangles[t].corners[j] == static_cast<std::int32_t>(vi)) expect.push_back({int(t), j});
        std::vector<std::pair<int, int>> got;
        for (int k = 0; k < v.ref_count; ++k)
            got.push_back({s.refs[v.first_ref + k].triangle, s.refs[v.first_ref + k].corner});
        EXPECT_EQ(got, expect) << "vertex " << vi;
        const double x = v.position[0], y = v.position[1];
        const int on_outline = (x == 0 || x == 1 || y == 0 || y == 1) ? 1 : 0;
        EXPECT_EQ(v.on_border, on_outline) << "vertex " << vi;
    }
    for (const SimplifierTriangle& t : s.triangles) {
        EXPECT_EQ(t.normal[2], 1.0);
        // Slots 0 to 2 hold the errors of the three edges, slot 3 the least of them. On a flat
        // grid all four are exactly 0.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(t.errors[j], 0.0);
    }
}

TEST(SimplifyRefresh, LaterPassesPurgeRemovedTrianglesInOrder) {
    const MeshF m = flat_grid(3, 1);  // 6 triangles
    Simplifier s;
    simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    refresh_mesh(s, 0);
    // A copy and not a reference, since it is compared with the vertex after the second refresh.
    const Quadric kept_quadric = s.vertices[1].quadric;
    // Set by hand in place of a collapse. Any pass number other than 0 then has to compact the
    // array.
    s.triangles[1].removed = 1;
    s.triangles[4].removed = 1;
    refresh_mesh(s, 5);
    ASSERT_EQ(s.triangles.size(), 4u);
    // Triangles 0, 2, 3 and 5 remain, and their first corners sit at three times these numbers in
    // the index array. The order has to be kept, not just the set.
    const std::int32_t expect_first[] = {m.i[0], m.i[6], m.i[9], m.i[15]};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.triangles[k].corners[0], expect_first[k]);
    // Three references for each of the four remaining triangles; those of the purged ones are
    // gone.
    EXPECT_EQ(s.refs.size(), 12u);
    // Quadrics are not recomputed after pass 0.
    EXPECT_EQ(std::memcmp(&kept_quadric, &s.vertices[1].quadric, sizeof kept_quadric), 0);
}

TEST(SimplifyRefresh, ZeroAreaTriangleGivesNaNErrorsAtItsCorners) {
    MeshF m = flat_grid(2, 2);
    m.i.insert(m.i.end(), {4, 4, 5});  // repeats the centre vertex
    Simplifier s;
    simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    refresh_mesh(s, 0);
    // Two equal corners give a cross product of length 0, and normalising it divides 0 by 0.
    EXPECT_TRUE(std::isnan(s.triangles.back().normal[0]));
    for (const SimplifierTriangle& t : s.triangles)
        for (int j = 0; j < 3; ++j) {
            // The NaN normal gets into the quadrics of vertices 4 and 5, and from there into the
            // error of any edge that has one of them as an endpoint, also in triangles with a
            // proper area. The other edges must stay finite.
            const bool touches = t.corners[j] == 4 || t.corners[j] == 5 || t.corners[(j + 1) % 3] == 4 ||
                                 t.corners[(j + 1) % 3] == 5;
            EXPECT_EQ(std::isnan(t.errors[j]), touches);
        }
}

// ---- whole runs ---------------------------------------------------------------

TEST(SimplifyRun, SingleTriangleCollapsesAwayInPassZero) {
    MeshF m;
    m.v = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    m.i = {0, 1, 2};
    Simplifier s;
    simplifier_load(s, m.v.data(), 3, m.i.data(), 3);
    refresh_mesh(s, 0);
    // Every candidate error is exactly 0, below the first threshold.
    EXPECT_EQ(s.triangles[0].errors[3], 0.0);
    // Loads the same state anew, so the refresh above has no influence on this run.
    const Result r = run(s, m, 0);
    EXPECT_TRUE(r.v.empty());
    EXPECT_TRUE(r.i.empty());
    EXPECT_TRUE(s.vertices.empty());
    EXPECT_TRUE(s.triangles.empty());
}

TEST(SimplifyRun, TargetAtOrAboveTheCountOnlyDropsUnusedVertices) {
    MeshF m;
    m.v = {9, 9, 9, 0, 0, 0, 8, 8, 8, 1, 0, 0, 0, 1, 0, 7, 7, 7};
    // Vertices 0, 2 and 5 are unused. The remaining 1, 3 and 4 become 0, 1 and 2, which turns
    // these indices into (0, 1, 2) and (2, 1, 0).
    m.i = {1, 3, 4, 4, 3, 1};
    for (std::int32_t target : {2, 3, 1000}) {
        Simplifier s;
        // A marker: a refresh would rebuild the references for two triangles, six entries, so a
        // size of five afterwards proves that none ran.
        s.refs.assign(5, CornerRef{-1, -1});
        const Result r = run(s, m, target);
        EXPECT_EQ(r.v, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
        EXPECT_EQ(r.i, (std::vector<std::int32_t>{0, 1, 2, 2, 1, 0}));
        EXPECT_EQ(s.refs.size(), 5u) << "no refresh may run";
    }
}

TEST(SimplifyRun, ClosedMeshCanEndOneBelowTheTarget) {
    const MeshF m = torus(10, 5);  // 100 triangles, every edge shared by two
    ASSERT_EQ(m.triangle_count(), 100);
    // Collapsing an edge shared by two triangles removes both, so the count drops in steps of two:
    // from 100 it goes to 98 and skips 99, and in the same way 52 is followed by 50.
    EXPECT_EQ(run(m, 99).triangle_count(), 98);
    EXPECT_EQ(run(m, 51).triangle_count(), 50);
}

TEST(SimplifyRun, AllHundredPassesRunWhenNothingCollapsesEarly) {
    // Pick the exponent so that the cheapest edge of a sphere passes only the
    // threshold of the last pass (k = 99), 1e-9 * 102^e.
    const MeshF m = icosphere(2);
    Simplifier s;
    simplifier_load(s, m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    refresh_mesh(s, 0);
    double least = std::numeric_limits<double>::infinity();
    for (const SimplifierTriangle& t : s.triangles) least = std::fmin(least, t.errors[3]);
    // The logarithms below need a positive value.
    ASSERT_GT(least, 0.0);
    // Solves 1e-9 * 102^e = least * 1.001 for e, which puts the last threshold just above the
    // cheapest edge. The second exponent puts it just below.
    const double above = std::log(least * 1.001 / 1e-9) / std::log(102.0);
    const double below = std::log(least * 0.999 / 1e-9) / std::log(102.0);
    // The threshold of the pass before, k = 98, has base 101 and must still miss the cheapest
    // edge; otherwise a collapse would not prove that the last pass ran.
    ASSERT_LT(1e-9 * std::pow(101.0, above), least);
    // The target -1 cannot be reached, so only the number of passes ends the run.
    EXPECT_LT(run(m, -1, above).triangle_count(), m.triangle_count());
    EXPECT_EQ(run(m, -1, below).triangle_count(), m.triangle_count());
}

TEST(SimplifyRun, RemovingEveryTriangleGivesEmptyArrays) {
    // Collapses do not guard the topology: a closed torus shrinks to a
    // tetrahedron, then to two triangles sharing all their edges, then to
    // nothing, and the run still ends normally.
    const MeshF m = torus(40, 20);
    EXPECT_EQ(run(m, 4).triangle_count(), 4);
    // With a negative target the count does not stop the run at 0 or above, so the collapses go on
    // until no triangle is left.
    const Result r = run(m, -5);
    EXPECT_TRUE(r.v.empty());
    EXPECT_TRUE(r.i.empty());
}

TEST(SimplifyRun, ZeroAreaTriangleKeepsItsVertices) {
    MeshF m = flat_grid(6, 6);
    // Rows have 7 vertices, so these are 24 and 25, at column 3 and 4 of row 3.
    const std::int32_t a = 3 * 7 + 3, b = 3 * 7 + 4;  // two inner vertices
    // As in the refresh test, edges at a and b get NaN errors. NaN does not compare below any
    // threshold, so these edges are not collapsed and both vertices stay where they are, even with
    // target 0.
    m.i.insert(m.i.end(), {a, a, b});
    const Result r = run(m, 0);
    auto has_position = [&](std::int32_t k) {
        // Compared exactly, since a vertex that was not part of a collapse must keep its loaded
        // position to the bit.
        for (std::size_t q = 0; q + 2 < r.v.size(); q += 3)
            if (r.v[q] == m.v[3 * k] && r.v[q + 1] == m.v[3 * k + 1] && r.v[q + 2] == m.v[3 * k + 2]) return true;
        return false;
    };
    EXPECT_TRUE(has_position(a));
    EXPECT_TRUE(has_position(b));
    bool repeated = false;
    for (std::size_t q = 0; q < r.i.size(); q += 3) repeated |= r.i[q] == r.i[q + 1];
    EXPECT_TRUE(repeated) << "the zero-area triangle survives";
    EXPECT_LT(r.triangle_count(), m.triangle_count());
}

TEST(SimplifyRun, FlatPatchCollapsesToMidpointsOnThePlane) {
    const MeshF m = flat_grid(8, 8);
    const Result r = run(m, 20);
    // Only an upper bound: an edge on the border removes one triangle and an inner edge two, so
    // the final count depends on the order of the collapses.
    EXPECT_LE(r.triangle_count(), 20);
    for (std::size_t q = 0; q < r.v.size(); q += 3) {
        EXPECT_EQ(r.v[q + 2], 0.0f);
        // Midpoints of grid points at multiples of 1/8 are dyadic: x * 2^k
        // is an integer for some k <= 30.
        for (int c = 0; c < 2; ++c) {
            const double x = r.v[q + c];
            EXPECT_GE(x, 0.0);
            EXPECT_LE(x, 1.0);
            // ldexp changes only the exponent and adds no rounding. The midpoint of 1/8 and 2/8,
            // for example, is 3/16, and 3/16 * 2^30 is a whole number.
            EXPECT_EQ(std::ldexp(x, 30), std::floor(std::ldexp(x, 30)));
        }
    }
}

TEST(SimplifyRun, BorderVertexNeverMergesWithAnInnerOne) {
    // A flat hexagonal fan: the centre is the only inner vertex and every
    // edge at it leads to the border, so it must survive exactly in place.
    MeshF m;
    m.v = {0, 0, 0};
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 6; ++k) {
        m.v.push_back(static_cast<float>(std::cos(pi * k / 3)));
        m.v.push_back(static_cast<float>(std::sin(pi * k / 3)));
        m.v.push_back(0.0f);
    }
    // The last triangle closes the ring: k = 5 gives (0, 6, 1).
    for (int k = 0; k < 6; ++k) m.i.insert(m.i.end(), {0, 1 + k, 1 + (k + 1) % 6});
    const Result r = run(m, 0);
    ASSERT_GT(r.triangle_count(), 0);
    bool centre = false;
    for (std::size_t q = 0; q < r.v.size(); q += 3) centre |= r.v[q] == 0 && r.v[q + 1] == 0 && r.v[q + 2] == 0;
    EXPECT_TRUE(centre);
    // Border vertices merge only along the border: endpoints or midpoints of
    // hexagon sides, so every survivor other than the centre stays on it.
    for (std::size_t q = 3; q < r.v.size(); q += 3) {
        const double x = r.v[q], y = r.v[q + 1];
        if (x == 0 && y == 0) continue;
        // The middle of a side of the unit hexagon is cos 30 degrees, about 0.866, from the
        // centre, and no point of a side is nearer. The bound 0.85 leaves room for rounding.
        EXPECT_GT(std::sqrt(x * x + y * y), 0.85) << x << " " << y;
    }
}

TEST(SimplifyRun, RunsInARowAreIndependent) {
    const MeshF first = flat_grid(10, 7);  // open: many border flags
    const MeshF second = torus(24, 12);
    const Result fresh = run(second, 120);
    Simplifier& s = simplifier_state();
    // Leaves the shared state with border flags, quadrics and references of another mesh, of which
    // nothing may show in the next result.
    run(s, first, 30);
    const Result again = run(s, second, 120);
    EXPECT_EQ(again.i, fresh.i);
    ASSERT_EQ(again.v.size(), fresh.v.size());
    EXPECT_EQ(std::memcmp(again.v.data(), fresh.v.data(), fresh.v.size() * sizeof(float)), 0);
}

TEST(SimplifyRun, ProcessWideInterfaceMatchesAnExplicitState) {
    const MeshF m = icosphere(3);
    const Result local = run(m, 200);
    // These calls name no state and work on the one simplifier_state returns. The result must
    // equal the local run exactly, not just closely.
    simplifier_load(m.v.data(), m.vertex_count(), m.i.data(), m.index_count());
    simplify_to_count(200, 7.0);
    Result global;
    simplifier_export(global.v, global.i);
    EXPECT_EQ(global.i, local.i);
    EXPECT_EQ(global.v, local.v);
}

TEST(SimplifyRun, UnusedVerticesAreDroppedAndSurvivorsKeepTheirOrder) {
    MeshF m = torus(20, 10);
    // Interleave unused vertices: every original vertex k becomes 2k + 1.
    MeshF padded;
    for (std::int32_t k = 0; k < m.vertex_count(); ++k) {
        // Far from the torus, so an unused vertex that slipped into the output would show in the
        // comparison of positions.
        padded.v.insert(padded.v.end(), {100.0f + k, 0, 0});
        padded.v.insert(padded.v.end(), m.v.begin() + 3 * k, m.v.begin() + 3 * k + 3);
    }
    for (std::int32_t c : m.i) padded.i.push_back(2 * c + 1);
    const Result a = run(m, 150), b = run(padded, 150);
    EXPECT_EQ(a.i, b.i);
    EXPECT_EQ(a.v, b.v);
    for (std::int32_t c : b.i) ASSERT_LT(c, static_cast<std::int32_t>(b.v.size() / 3));
    std::set<std::int32_t> used(b.i.begin(), b.i.end());
    // Together with the range check this means that the indices use each exported vertex at least
    // once, with no gaps.
    EXPECT_EQ(used.size(), b.v.size() / 3);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature. The second test
// is nested because a compiler without __has_feature could not parse its call in the same
// condition.
#define SIMPLIFY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMPLIFY_TEST_ASAN 1
#endif
#endif

TEST(SimplifyRun, FailedLoadLeavesAUsableState) {
#if defined(SIMPLIFY_TEST_ASAN)
    GTEST_SKIP() << "the sanitizer allocator aborts on the huge request instead of failing it";
#else
    {
        std::ifstream mode("/proc/sys/vm/overcommit_memory");
        int value = -1;
        // Mode 1 makes Linux grant any request without checking the memory. If the file cannot be
        // read, as on other systems, the mode is unknown and the test is skipped too.
        if (!(mode >> value) || value == 1) GTEST_SKIP() << "the kernel would grant the huge request";
    }
    const MeshF m = torus(12, 6);
    const Result fresh = run(m, 40);
    Simplifier& s = simplifier_state();
    // Fills the shared state first, so that the failing load meets arrays with contents and
    // capacity.
    run(s, m, 40);
    // About 250 GiB of vertex records: refused before any position is read.
    EXPECT_THROW(simplifier_load(m.v.data(), std::numeric_limits<std::int32_t>::max(), m.i.data(), m.index_count()),
                 std::bad_alloc);
    // The next load has to bring the state back by itself, with no reset in between, and give the
    // same bits as an untouched state.
    const Result after = run(s, m, 40);
    EXPECT_EQ(after.i, fresh.i);
    EXPECT_EQ(after.v, fresh.v);
#endif
}

// ---- real meshes -----------------------------------------------------------

namespace {

struct P3 {
    double x, y, z;
};
P3 operator-(P3 a, P3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P3 operator+(P3 a, P3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
P3 operator*(P3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(P3 a, P3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
P3 cross(P3 a, P3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Closest point of triangle abc to p (Voronoi-region walk).
P3 closest_on_triangle(P3 p, P3 a, P3 b, P3 c) {
    // The dot products d1 to d6 place p along ab and ac as seen from a, b and c. Corners are
    // tested before the edges next to them, and the interior comes last, so each return may rely
    // on the earlier tests having failed.
    const P3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const P3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // vc <= 0 puts p beyond edge ab. For a = (0, 0, 0), b = (1, 0, 0), c = (0, 1, 0) and p =
    // (0.25, -1, 0), d1 = 0.25, d3 = -0.75 and vc = -1, so the factor is 0.25 and the result
    // (0.25, 0, 0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const P3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // Inside, va, vb and vc are unscaled barycentric weights. With the same triangle and p =
    // (0.25, 0.25, 2) they are 0.5, 0.25 and 0.25, which gives (0.25, 0.25, 0), the foot of the
    // perpendicular.
    const double den = 1 / (va + vb + vc);
    return a + ab * (vb * den) + ac * (vc * den);
}

// Brute-force distance to a triangle soup, pruned by triangle boxes.
struct Surface {
    std::vector<P3> points;
    std::vector<std::int32_t> indices;
    std::vector<P3> box_min, box_max;
    double diagonal = 0;

    // Copies the mesh to double precision and computes one box per triangle, so box t belongs to
    // the three indices from 3 * t on. The mesh needs at least one vertex, because the bounds
    // start from the first point.
    explicit Surface(const ply_test::PlyMesh& m) : indices(m.indices) {
        for (std::size_t k = 0; k < m.vertices.size(); k += 3)
            points.push_back({m.vertices[k], m.vertices[k + 1], m.vertices[k + 2]});
        P3 lo = points[0], hi = points[0];
        for (const P3& p : points) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        diagonal = std::sqrt(dot(hi - lo, hi - lo));
        for (std::size_t t = 0; t < indices.size(); t += 3) {
            const P3 a = points[indices[t]], b = points[indices[t + 1]], c = points[indices[t + 2]];
            box_min.push_back({std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})});
            box_max.push_back({std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})});
        }
    }

    double distance(P3 p) const {
        double best = std::numeric_limits<double>::infinity();
        // Starts from the nearest vertex. This gives a small upper bound at little cost, so the
        // box test below can skip many triangles. All comparisons use squared distances; the root
        // is taken once at the end.
        for (const P3& q : points) best = std::min(best, dot(q - p, q - p));
        for (std::size_t t = 0; t < box_min.size(); ++t) {
            // Gap between p and the box along x, 0 when p lies within its range. For a range of 1
            // to 2 and p.x = 4 it is max(-3, 0, 2) = 2.
            const double dx = std::max({box_min[t].x - p.x, 0.0, p.x - box_max[t].x});
            const double dy = std::max({box_min[t].y - p.y, 0.0, p.y - box_max[t].y});
            const double dz = std::max({box_min[t].z - p.z, 0.0, p.z - box_max[t].z});
            // No point of the triangle is nearer than its box, so a box that is no better than the
            // best so far cannot improve it.
            if (dx * dx + dy * dy + dz * dz >= best) continue;
            const P3 c = closest_on_triangle(p, points[indices[3 * t]], points[indices[3 * t + 1]],
                                             points[indices[3 * t + 2]]);
            best = std::min(best, dot(c - p, c - p));
        }
        return std::sqrt(best);
    }
};

struct MeshCase {
    const char* file;
    double fraction;
    double max_distance;  // relative to the bounding-box diagonal
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MeshCase. Without it a failing case would be reported as raw bytes.
void PrintTo(const MeshCase& c, std::ostream* os) { *os << c.file << " to " << c.fraction * 100 << " %"; }

class SimplifyRealMesh : public ::testing::TestWithParam<MeshCase> {};

}  // namespace

TEST_P(SimplifyRealMesh, StaysOnTheSurfaceWithoutFlippingFaces) {
    const MeshCase c = GetParam();
    const ply_test::PlyMesh m = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/" + c.file);
    ASSERT_TRUE(m.ok) << m.error;
    // Truncates, so the target is at most the exact fraction.
    const std::int32_t target = static_cast<std::int32_t>(m.triangle_count() * c.fraction);
    Simplifier s;
    simplifier_load(s, m.vertices.data(), m.vertex_count(), m.indices.data(), static_cast<std::int32_t>(m.indices.size()));
    simplify_to_count(s, target, 7.0);
    std::vector<float> v;
    std::vector<std::int32_t> idx;
    simplifier_export(s, v, idx);
    const std::int32_t triangles = static_cast<std::int32_t>(idx.size() / 3);
    EXPECT_LE(triangles, target);
    // One below the target is allowed, since the last collapse may remove two triangles at once.
    EXPECT_GE(triangles, target - 1);

    const Surface surface(m);
    double worst = 0;
    // The distance is taken from each result vertex to the loaded surface, and the largest one
    // counts.
    for (std::size_t k = 0; k < v.size(); k += 3) worst = std::max(worst, surface.distance({v[k], v[k + 1], v[k + 2]}));
    EXPECT_LT(worst, c.max_distance * surface.diagonal);

    // Each result triangle is a loaded triangle with moved corners; none has
    // turned by more than about 78 degrees from its loaded orientation.
    std::map<std::pair<std::int32_t, std::int32_t>, int> directed, undirected;
    for (std::int32_t t = 0; t < triangles; ++t) {
        const std::int32_t* tri = &idx[3 * static_cast<std::size_t>(t)];
        P3 p[3];
        for (int j = 0; j < 3; ++j) {
            ASSERT_GE(tri[j], 0);
            ASSERT_LT(static_cast<std::size_t>(tri[j]), v.size() / 3);
            p[j] = {v[3 * tri[j]], v[3 * tri[j] + 1], v[3 * tri[j] + 2]};
            // A directed edge is counted under its start and end, the undirected one under the
            // ordered pair. The check after the loop needs both.
            directed[{tri[j], tri[(j + 1) % 3]}] += 1;
            undirected[std::minmax(tri[j], tri[(j + 1) % 3])] += 1;
        }
        const P3 n = cross(p[1] - p[0], p[2] - p[0]);
        // Relies on the state still holding the triangles in the order of the export, so that
        // result triangle t and s.triangles[t] are the same one. The state must not be loaded or
        // run again before this loop.
        const double* loaded = s.triangles[static_cast<std::size_t>(t)].normal;
        // The cosine of the angle between both normals, as the stored one has unit length. The
        // limit 0.19 is the cosine of about 79 degrees. A result triangle without area divides 0
        // by 0, and NaN fails the comparison as well.
        const double turn = dot(n, {loaded[0], loaded[1], loaded[2]}) / std::sqrt(dot(n, n));
        EXPECT_GT(turn, 0.19) << "triangle " << t;
    }
    // Where the result is a closed surface (an edge with exactly two
    // triangles) the two run along it in opposite directions.
    int mismatched = 0;
    for (const auto& [edge, count] : undirected) {
        // Border edges, with one triangle, and edges with more than two have no defined pairing
        // and are left out.
        if (count != 2) continue;
        const auto forward = directed.find(edge);
        const auto backward = directed.find({edge.second, edge.first});
        // A consistent pair uses each direction exactly once. Two triangles running the same way
        // give one direction a count of 2 and leave the other absent.
        if (forward == directed.end() || backward == directed.end() || forward->second != 1 || backward->second != 1)
            mismatched += 1;
    }
    EXPECT_EQ(mismatched, 0);
}

INSTANTIATE_TEST_SUITE_P(SimplifyData, SimplifyRealMesh,
                         ::testing::Values(MeshCase{"bunny.ply", 0.5, 0.005}, MeshCase{"bunny.ply", 0.1, 0.015},
                                           MeshCase{"dragon_res4.ply", 0.5, 0.007},
                                           MeshCase{"dragon_res4.ply", 0.1, 0.02}),
                         [](const ::testing::TestParamInfo<MeshCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut off at the dot. The percentage keeps the two cases
                             // of one file apart: bunny_50 and bunny_10.
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             return name + "_" + std::to_string(static_cast<int>(info.param.fraction * 100));
                         });

TEST(SimplifyRealMeshRuns, BunnyDecimatesTheSameEveryTime) {
    const ply_test::PlyMesh m = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/bunny.ply");
    ASSERT_TRUE(m.ok) << m.error;
    MeshF mesh{m.vertices, m.indices};
    const Result first = run(mesh, 1000);
    Simplifier& s = simplifier_state();
    // A different mesh in between, so that the second bunny run starts from a used state, while
    // the first one had a fresh state of its own.
    run(s, torus(15, 9), 20);
    const Result second = run(s, mesh, 1000);
    EXPECT_EQ(first.i, second.i);
    EXPECT_EQ(first.v, second.v);
}
