// Proximity queries against brute force over every triangle in double:
// nearest points, mesh-mesh distance, winding numbers and all ray
// crossings, on random soups and the real meshes, at random poses, read
// through the lazily posed mesh, the fully updated one, the written-boxes
// fallback and a scene copied out of the mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/collision/closest_point.h"
#include "core/collision/mesh_distance.h"
#include "core/collision/point_order.h"
#include "core/collision/ray_hits.h"
#include "core/collision/winding.h"
#include "core/mesh/mesh_world.h"
#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

using Matrix = std::vector<CREAL>;

// Flat arrays as OwnedMesh takes them: three floats per vertex, three indices per triangle.
// Triangles may share vertices, which both the duplicated triangles of a random soup and the
// closed sphere rely on.
struct Soup {
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
};

// Small random triangles, every tenth a copy of an earlier one (exact ties
// between triangles) and every thirteenth of zero area.
Soup random_soup(std::mt19937& rng, CUINT32 n, float size) {
    // Edge components are drawn from zero up to a tenth of the size, so with size 1 the corner
    // offsets stay below 0.1 while positions spread over -1 to 1.
    std::uniform_real_distribution<float> pos(-size, size), edge(0.0f, 0.1f * size);
    Soup s;
    for (CUINT32 t = 0; t < n; ++t) {
        // Counted from the vertices stored so far and not as 3 * t, because a copied triangle adds
        // indices but no vertices.
        const auto base = static_cast<std::uint32_t>(s.vertices.size() / 3);
        // The first copy is made at t = 9, so the modulo by t below never divides by zero. A copy
        // reuses the same vertex indices, which keeps the tie exact under whatever pose is applied
        // later.
        if (t % 10 == 9) {
            const std::uint32_t earlier = static_cast<std::uint32_t>(rng() % t);
            for (int k = 0; k < 3; ++k) s.indices.push_back(s.indices[3 * earlier + k]);
            continue;
        }
        const float x = pos(rng), y = pos(rng), z = pos(rng), dx = edge(rng), dy = edge(rng), dz = edge(rng);
        // The three corners are p, p + d and p + 2d, collinear up to float rounding. The copy test
        // above comes first, so t = 129, which satisfies both conditions, becomes a copy.
        if (t % 13 == 12)
            s.vertices.insert(s.vertices.end(), {x, y, z, x + dx, y + dy, z + dz, x + 2 * dx, y + 2 * dy, z + 2 * dz});
        else
            s.vertices.insert(s.vertices.end(), {x, y, z, x + dx, y, z + edge(rng), x, y + dy, z + dz});
        s.indices.insert(s.indices.end(), {base, base + 1, base + 2});
    }
    return s;
}

// A closed, outward-facing sphere of radius r: a subdivided octahedron.
Soup sphere(int levels, float r) {
    // The six unit axis points and eight faces, each wound counter-clockwise seen from outside:
    // face {0, 2, 4} joins +x, +y and +z and its normal points along (1, 1, 1).
    std::vector<std::array<double, 3>> v = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<std::array<std::uint32_t, 3>> f = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                                    {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    // Each level turns one face into four, so 8 faces become 32, 128 and then 512 at level 3, with
    // 258 shared vertices.
    for (int l = 0; l < levels; ++l) {
        std::vector<std::array<std::uint32_t, 3>> g;
        // Midpoints already made at this level, keyed by the edge's two vertex indices. Both faces
        // on an edge must get the same vertex, or the surface would no longer be joined there.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
        auto middle = [&](std::uint32_t a, std::uint32_t b) {
            // Neighbouring faces run along a shared edge in opposite directions, so the pair is
            // put in ascending order before the lookup.
            auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            std::array<double, 3> m;
            double n = 0;
            for (int k = 0; k < 3; ++k) {
                m[k] = v[a][k] + v[b][k];
                n += m[k] * m[k];
            }
            // The sum of the two end points is not halved, since dividing by its length puts the
            // new vertex on the unit sphere either way.
            for (double& c : m) c /= std::sqrt(n);
            v.push_back(m);
            return mid[key] = static_cast<std::uint32_t>(v.size() - 1);
        };
        for (auto& t : f) {
            // The midpoints of the edges 0-1, 1-2 and 2-0, in that order. The three corner
            // triangles and the middle one built from them keep the winding of their parent, so
            // the faces stay outward.
            const std::uint32_t a = middle(t[0], t[1]), b = middle(t[1], t[2]), c = middle(t[2], t[0]);
            g.push_back({t[0], a, c});
            g.push_back({a, t[1], b});
            g.push_back({c, b, t[2]});
            g.push_back({a, b, c});
        }
        f = g;
    }
    Soup s;
    // The radius is applied in double and rounded once. The vertices lie on the sphere, but the
    // flat faces between them dip slightly inside it, which tests near the surface must allow for.
    for (auto& p : v)
        for (double c : p) s.vertices.push_back(static_cast<float>(r * c));
    for (auto& t : f) s.indices.insert(s.indices.end(), t.begin(), t.end());
    return s;
}

Soup data_mesh(const char* name) {
    auto ply = shapes_test::load_data_mesh(name);
    return Soup{ply.vertices, shapes_test::to_indices(ply.indices)};
}

// Builds a row-major 4 x 4 matrix from a normalised random quaternion, one scale factor for all
// axes and a translation of at most reach per axis. It therefore has no shear, mirroring or uneven
// scale; the test with hand-written linear parts covers more general matrices.
Matrix random_pose(std::mt19937& rng, float reach) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
    // The small term keeps the division below defined even if all four components were drawn as
    // zero.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) + 1e-12;
    for (double& c : q) c /= n;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    // Between 0.5 and 1.5, so the scale is positive and the winding of the triangles survives the
    // pose.
    const double s = 1.0 + 0.5 * unit(rng);
    Matrix m(16, 0.0f);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[4 * i + j] = static_cast<CREAL>(r[i][j] * s);
        m[4 * i + 3] = static_cast<CREAL>(reach * unit(rng));
    }
    m[15] = 1.0f;
    return m;
}

const Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Points around the world box of the mesh, some far outside it.
std::vector<double> points_near(OwnedMesh& m, std::mt19937& rng, std::size_t n) {
    // The box read next must belong to the transform the caller has just set, so the mesh is
    // brought up to date first.
    update_mesh_data(m.mesh);
    const aabb3f b = m.mesh.box_set.global_bound;
    const double lo[3] = {b.minX, b.minY, b.minZ}, hi[3] = {b.maxX, b.maxY, b.maxZ};
    // The factor reaches 30 percent of the box side past each end: for a side from 0 to 2 the
    // coordinate falls between -0.6 and 2.6.
    std::uniform_real_distribution<double> unit(-0.3, 1.3);
    std::vector<double> p(3 * n);
    for (std::size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) p[3 * i + a] = lo[a] + unit(rng) * (hi[a] - lo[a]);
    return p;
}

// The ways a scene of a posed mesh is read; all must agree bit for bit.
enum class Reading { Lazy, Updated, WrittenBoxes, Detached };
// Lazy has to stay first: the tests below keep the answer of the first reading, or of Lazy by
// name, and compare the later readings with it.
const Reading kReadings[] = {Reading::Lazy, Reading::Updated, Reading::WrittenBoxes, Reading::Detached};

// A mesh at `pose`, read one way, with its work data locked while alive.
struct Posed {
    // Mesh, store and scene live and die together, so the scene can be used for as long as this
    // object exists. The destructor body runs before the members are destroyed, so the mesh is
    // unlocked before it goes away.
    OwnedMesh m;
    ProximitySceneStore store;
    ProximityScene scene;
    // The order matters: the transform is set first, any update follows it, and the scene is taken
    // only once the work data is locked. Lazy goes straight from the transform to the lock.
    // Detached does the same and then replaces the scene as the last step.
    Posed(const Soup& s, const Matrix& pose, Reading how) : m(s.vertices, s.indices) {
        set_mesh_transform(m.mesh, pose.data());
        if (how == Reading::Updated) update_mesh_data(m.mesh);
        if (how == Reading::WrittenBoxes) {
            // The boxes are computed for the new transform before being declared written, so this
            // reading holds the same box values as the updated one and differs only in that mark.
            update_mesh_data(m.mesh);
            mesh_boxes_written(m.mesh);
        }
        lock_mesh_work_data(m.mesh);
        proximity_scene_current(m.mesh, store, scene);
        if (how == Reading::Detached) proximity_scene_detach(scene, m.mesh.vertices.count, store);
    }
    ~Posed() { unlock_mesh_work_data(m.mesh); }
};

// Compares representations and not values: 0.0 and -0.0 count as different, and a NaN equals an
// identical NaN. This is what makes the bit-for-bit checks stricter than ==.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- nearest points ------------------------------------------------------------

ClosestPoint brute_closest(const ProximityScene& s, const double* p, double max_distance) {
    // The reference answer: each triangle goes through the same kernel the walk is expected to
    // use, on the corners of the same scene, so the results can be compared exactly.
    ClosestPoint best;
    best.triangle = UINT32_MAX;
    // Distances are compared squared, and an infinite limit stays infinite when squared.
    double best2 = max_distance * max_distance;
    for (CUINT32 t = 0; t < s.triangle_count; ++t) {
        Vec3 a, b, c;
        scene_triangle(s, t, a, b, c);
        TrianglePoint h;
        triangle_closest_point(p, a, b, c, h);
        // A strict less-than leaves a tie with the lowest triangle index. The second part lets in
        // a triangle at exactly the limit, but only while nothing has been found. A NaN distance
        // fails both comparisons, so such a triangle is passed over.
        if (h.distance2 < best2 || (h.distance2 == best2 && best.triangle == UINT32_MAX)) {
            best2 = h.distance2;
            best.hit = h;
            best.triangle = t;
        }
    }
    return best;
}

TEST(ClosestPoints, KernelMatchesVoronoiRegions) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        Vec3 a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)}, c{u(rng), u(rng), u(rng)};
        // The midpoint of a and b gives a sliver without area. When i is a multiple of 77 the next
        // line applies as well, and the triangle becomes a, a and a third point, still without
        // area.
        if (i % 7 == 0) c = Vec3{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};  // zero area
        if (i % 11 == 0) b = a;                                                         // repeated corner
        // Query coordinates run to twice the range of the corners, so points beside, near and well
        // away from the triangle all occur.
        const double p[3] = {2.0 * u(rng), 2.0 * u(rng), 2.0 * u(rng)};
        TrianglePoint h;
        triangle_closest_point(p, a, b, c, h);
        const shapes_test::D3 q{h.point[0], h.point[1], h.point[2]}, pd{p[0], p[1], p[2]};
        // The point is the weighted corners and its distance is reported.
        EXPECT_NEAR(h.weights[0] + h.weights[1] + h.weights[2], 1.0, 1e-12);
        EXPECT_NEAR(std::sqrt(h.distance2), shapes_test::length(pd - q), 1e-12);
        // Triangles without area are compared with the reference no further; for them the weight
        // sum and the reported distance checked above are what is tested.
        if (i % 7 != 0 && i % 11 != 0) {
            const auto v = shapes_test::closest_on_triangle(pd, shapes_test::d3(a), shapes_test::d3(b),
                                                            shapes_test::d3(c));
            EXPECT_NEAR(std::sqrt(h.distance2), shapes_test::length(pd - v), 1e-9) << i;
        }
    }
}

TEST(ClosestPoints, WalkEqualsBruteForceEveryReading) {
    std::mt19937 rng(11);
    const Soup meshes[] = {random_soup(rng, 900, 1.0f), data_mesh("bunny.ply"), sphere(3, 2.0f)};
    for (const Soup& soup : meshes) {
        for (int k = 0; k < 3; ++k) {
            // The first round uses the identity, where posed and model coordinates coincide; the
            // other two use random poses.
            const Matrix pose = k == 0 ? kIdentity : random_pose(rng, 3.0f);
            std::vector<double> points;
            {
                // The points come from a separate mesh and are drawn once per pose, so the four
                // readings answer identical queries and their results can be compared with each
                // other.
                OwnedMesh probe(soup.vertices, soup.indices);
                set_mesh_transform(probe.mesh, pose.data());
                points = points_near(probe, rng, 100);
            }
            // Without a limit the nearest triangle is wanted; with 0.05, points farther away than
            // that must report UINT32_MAX.
            for (double max_distance : {double(INFINITY), 0.05}) {
                std::vector<ClosestPoint> first;
                for (Reading how : kReadings) {
                    Posed posed(soup, pose, how);
                    std::vector<ClosestPoint> got(points.size() / 3);
                    closest_points_range(posed.scene, points.data(), 0, got.size(), max_distance, got.data());
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        const ClosestPoint want = brute_closest(posed.scene, &points[3 * i], max_distance);
                        // Also holds the walk to the tie rule of the reference: among equally near
                        // triangles, such as the copies in the soup, it must give the lowest index
                        // whatever order it visits them in.
                        ASSERT_EQ(got[i].triangle, want.triangle) << i;
                        // With no triangle found, the hit has no meaning and is not compared.
                        if (want.triangle == UINT32_MAX) continue;
                        EXPECT_TRUE(same(got[i].hit.distance2, want.hit.distance2));
                        for (int a = 0; a < 3; ++a) {
                            EXPECT_TRUE(same(got[i].hit.point[a], want.hit.point[a]));
                            EXPECT_TRUE(same(got[i].hit.weights[a], want.hit.weights[a]));
                        }
                    }
                    // The loop starts with Lazy, so this stores its result for the readings that
                    // follow.
                    if (first.empty()) first = got;
                    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].triangle, first[i].triangle);
                }
            }
        }
    }
}

TEST(ClosestPoints, NonFiniteInputFindsNothing) {
    std::mt19937 rng(3);
    const Soup soup = random_soup(rng, 100, 1.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three rows: one with a NaN, one with an infinity and one ordinary point. The ordinary one
    // shows that its neighbours in the same range do not disturb it.
    const double points[] = {nan, 0, 0, 0, INFINITY, 0, 0.1, 0.2, 0.3};
    {
        Posed posed(soup, kIdentity, Reading::Lazy);
        ClosestPoint out[3];
        closest_points_range(posed.scene, points, 0, 3, INFINITY, out);
        EXPECT_EQ(out[0].triangle, UINT32_MAX);
        EXPECT_EQ(out[1].triangle, UINT32_MAX);
        EXPECT_NE(out[2].triangle, UINT32_MAX);
    }
    Matrix bad = kIdentity;
    // Entry 3 is the x translation, so each posed corner gets a NaN x coordinate and even the
    // ordinary point has nothing to find.
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    for (Reading how : {Reading::Lazy, Reading::Detached}) {
        Posed posed(soup, bad, how);
        ClosestPoint out[3];
        closest_points_range(posed.scene, points, 0, 3, INFINITY, out);
        EXPECT_EQ(out[2].triangle, UINT32_MAX);
    }
    // A non-finite model vertex leaves the mesh without hierarchy: the scan
    // still answers for the finite triangles.
    Soup holed = soup;
    // Vertex 0 is the first corner of triangle 0, so that triangle and its copies, if any, have no
    // finite distance.
    holed.vertices[0] = std::numeric_limits<float>::quiet_NaN();
    Posed posed(holed, kIdentity, Reading::Lazy);
    EXPECT_EQ(posed.scene.bvh, nullptr);
    ClosestPoint out;
    // Offset 6 skips the two non-finite rows and leaves the ordinary point as the only query.
    closest_points_range(posed.scene, points + 6, 0, 1, INFINITY, &out);
    EXPECT_EQ(out.triangle, brute_closest(posed.scene, points + 6, INFINITY).triangle);
    // Triangle 0 holds the NaN corner, so naming it would mean a NaN distance had been accepted as
    // the nearest.
    EXPECT_NE(out.triangle, 0u);
}

// ---- mesh-mesh distance -----------------------------------------------------

MeshDistance brute_distance(const ProximityScene& s1, const ProximityScene& s2, double max_distance) {
    // The reference for pairs, with the same rules as the point version. The first mesh is the
    // outer loop, so among equal distances the pair with the lowest first index wins, then the
    // lowest second index.
    MeshDistance best;
    best.triangle1 = best.triangle2 = UINT32_MAX;
    double best2 = max_distance * max_distance;
    for (CUINT32 i = 0; i < s1.triangle_count; ++i)
        for (CUINT32 j = 0; j < s2.triangle_count; ++j) {
            Vec3 a[3], b[3];
            scene_triangle(s1, i, a[0], a[1], a[2]);
            scene_triangle(s2, j, b[0], b[1], b[2]);
            TrianglePairDistance d;
            triangle_pair_distance(a, b, d);
            // NaN distances fail both comparisons. The second one accepts a pair at exactly the
            // limit, as long as no pair has been accepted yet.
            if (d.distance2 < best2 || (d.distance2 == best2 && best.triangle1 == UINT32_MAX)) {
                best2 = d.distance2;
                best.pair = d;
                best.triangle1 = i;
                best.triangle2 = j;
            }
        }
    return best;
}

TEST(MeshDistance, KernelAgreesWithExactPieces) {
    // Against the independent segment and point distances of the shape
    // tests, and the witness points lie at the reported distance.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 5000; ++i) {
        Vec3 a[3], b[3];
        // Moves the second triangle by 0, 0.7 or 1.4 along x in turn, so that intersecting pairs
        // as well as separated ones are drawn.
        const float shift = (i % 3) * 0.7f;
        for (int k = 0; k < 3; ++k) {
            a[k] = Vec3{u(rng), u(rng), u(rng)};
            b[k] = Vec3{u(rng) + shift, u(rng), u(rng)};
        }
        TrianglePairDistance d;
        triangle_pair_distance(a, b, d);
        // Only the corners are filled in, as the reference helpers below take this type; its other
        // fields are left unset here.
        TriangleData ta, tb;
        for (int k = 0; k < 3; ++k) {
            ta.vertices[k] = a[k];
            tb.vertices[k] = b[k];
        }
        // Two triangles that do not intersect are closest at a corner against a face or at an edge
        // against an edge. The loop covers the six corner-face and nine edge-edge distances, and
        // notes whether one of the six edges passes through the other triangle.
        bool crosses = false;
        double want = INFINITY;
        for (int k = 0; k < 3; ++k) {
            using shapes_test::d3;
            crosses = crosses || shapes_test::segment_crosses_triangle(d3(a[k]), d3(a[(k + 1) % 3]), tb) ||
                      shapes_test::segment_crosses_triangle(d3(b[k]), d3(b[(k + 1) % 3]), ta);
            want = std::min({want, shapes_test::point_triangle_distance(d3(a[k]), tb),
                             shapes_test::point_triangle_distance(d3(b[k]), ta)});
            for (int j = 0; j < 3; ++j)
                want = std::min(want, shapes_test::segment_segment_distance(d3(a[k]), d3(a[(k + 1) % 3]), d3(b[j]),
                                                                            d3(b[(j + 1) % 3])));
        }
        // An edge through the middle of a face can be well away from all corners and edges, so the
        // minimum would be positive although the triangles meet; the true distance is 0.
        if (crosses) want = 0.0;
        EXPECT_NEAR(std::sqrt(d.distance2), want, 1e-9) << i;
        // The two reported points must themselves be as far apart as the reported distance, which
        // catches a right distance given with the wrong points.
        const shapes_test::D3 w{d.point1[0] - d.point2[0], d.point1[1] - d.point2[1], d.point1[2] - d.point2[2]};
        EXPECT_NEAR(shapes_test::length(w), std::sqrt(d.distance2), 1e-9) << i;
    }
}

TEST(MeshDistance, WalkEqualsBruteForceEveryReading) {
    std::mt19937 rng(21);
    const Soup a = random_soup(rng, 200, 1.0f);
    const Soup b = sphere(2, 0.8f);
    for (int k = 0; k < 6; ++k) {
        // Apart, near and overlapping.
        const Matrix pose1 = random_pose(rng, 1.0f + 0.5f * static_cast<float>(k % 4));
        // Odd rounds pose both meshes, even rounds leave the sphere in model coordinates, so posed
        // and unposed partners are both tried.
        const Matrix pose2 = k % 2 ? random_pose(rng, 2.0f) : kIdentity;
        for (double max_distance : {double(INFINITY), 0.3}) {
            // Filled in by the Lazy pass, which runs first, and compared with the later readings.
            CUINT32 first1 = 0, first2 = 0;
            for (Reading how : kReadings) {
                Posed p1(a, pose1, how), p2(b, pose2, how);
                MeshDistance got;
                mesh_distance_scenes(p1.scene, p2.scene, max_distance, got);
                const MeshDistance want = brute_distance(p1.scene, p2.scene, max_distance);
                // The call below takes the meshes and not the scenes. For Detached the mesh was
                // set up just as for Lazy, so it would only repeat that case.
                if (how != Reading::Detached) {
                    // Straight from the meshes: read where the walk looks
                    // when both are local, else through full scenes.
                    MeshDistance direct;
                    // Both meshes are still locked by their Posed objects here; the test with
                    // hand-written poses makes the same call with them unlocked.
                    mesh_distance_meshes(p1.m.mesh, p2.m.mesh, max_distance, direct);
                    ASSERT_EQ(direct.triangle1, want.triangle1);
                    ASSERT_EQ(direct.triangle2, want.triangle2);
                    if (want.triangle1 != UINT32_MAX) {
                        for (int c = 0; c < 3; ++c) EXPECT_TRUE(same(direct.pair.point1[c], want.pair.point1[c]));
                    }
                }
                ASSERT_EQ(got.triangle1, want.triangle1);
                ASSERT_EQ(got.triangle2, want.triangle2);
                if (how == Reading::Lazy) {
                    first1 = got.triangle1;
                    first2 = got.triangle2;
                }
                EXPECT_EQ(got.triangle1, first1);
                EXPECT_EQ(got.triangle2, first2);
                // Beyond the limit no pair is reported, so there are no distance or points to
                // compare.
                if (want.triangle1 == UINT32_MAX) continue;
                EXPECT_TRUE(same(got.pair.distance2, want.pair.distance2));
                for (int c = 0; c < 3; ++c) {
                    EXPECT_TRUE(same(got.pair.point1[c], want.pair.point1[c]));
                    EXPECT_TRUE(same(got.pair.point2[c], want.pair.point2[c]));
                }
            }
        }
    }
}

// The walk over lazily posed meshes also bounds node pairs in the model
// frame of a posed mesh (exact for rotations, by the axes' Gram matrix for
// shears, mirrors and uneven scales) and rejects triangle pairs by
// separating axes: every kind of linear part, far offsets and millimetre
// units must leave the brute-force answer unchanged, bit for bit.
TEST(MeshDistance, LazyWalkUnderEveryKindOfPoseEqualsBruteForce) {
    std::mt19937 rng(33);
    // The poses below shrink the soup by 0.1, which brings its extent to about the ball's radius
    // of 0.1 before the linear part of the case acts on it.
    const Soup a = random_soup(rng, 120, 1.0f);
    const Soup b = sphere(3, 0.1f);
    struct Case {
        const char* name;
        Matrix linear;  // 3 x 3, row-major
        float unit;     // scale of the whole scene
        float offset;   // shared translation
    };
    const Case cases[] = {
        {"rotation", {0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0.0f, 0.48f, 0.64f, 0.6f}, 1.0f, 0.0f},
        {"shear", {1.0f, 0.7f, 0.0f, 0.0f, 1.0f, 0.0f, 0.3f, 0.0f, 1.0f}, 1.0f, 0.0f},
        {"mirror", {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f}, 1.0f, 0.0f},
        {"uneven scale and turn", {0.0f, 3.0f, 0.0f, -0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 1.5f}, 1.0f, 0.0f},
        {"nearly flat", {1.0f, 0.0f, 0.0f, 0.0f, 1e-6f, 0.5f, 0.0f, 0.0f, 1.0f}, 1.0f, 0.0f},
        {"far away", {0.6f, -0.8f, 0.0f, 0.8f, 0.6f, 0.0f, 0.0f, 0.0f, 1.0f}, 1.0f, 2000.0f},
        {"millimetres", {0.6f, 0.0f, -0.8f, 0.0f, 1.0f, 0.0f, 0.8f, 0.0f, 0.6f}, 1e-3f, 0.0f},
    };
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (const Case& c : cases) {
        for (int k = 0; k < 6; ++k) {
            // The soup posed by the case beside the ball: overlapping,
            // near and apart along a random direction.
            float dir[3] = {unit(rng), unit(rng), unit(rng)};
            // The direction is divided by this length, so the distance between the two centres
            // depends on k alone.
            const float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
            Matrix m1(16, 0.0f), m2 = kIdentity;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) m1[4 * i + j] = c.linear[3 * i + j] * 0.1f * c.unit;
                // The soup's centre moves 0.08 * k from the ball's along the random direction: 0
                // at k = 0 and 0.4 at k = 5, all times the unit. The shared offset is in both
                // translations, so at 2000, where neighbouring floats are about 0.0001 apart, the
                // corners lose digits while the intended gap stays the same.
                m1[4 * i + 3] = (c.offset + 0.08f * static_cast<float>(k) * dir[i] / len) * c.unit;
                // The ball is scaled by the same unit as the soup, so the millimetre case is the
                // whole scene made smaller and not a different arrangement.
                m2[4 * i + i] = c.unit;
                m2[4 * i + 3] = c.offset * c.unit;
            }
            m1[15] = 1.0f;
            Posed p1(a, m1, Reading::Lazy), p2(b, m2, Reading::Lazy);
            // Computed while the work data is still locked, since it reads the corners through the
            // scenes.
            const MeshDistance want = brute_distance(p1.scene, p2.scene, INFINITY);
            MeshDistance got;
            // Releases the locks taken by the Posed objects, so the meshes enter the next call
            // unlocked, as they would from an ordinary caller.
            unlock_mesh_work_data(p1.m.mesh);
            unlock_mesh_work_data(p2.m.mesh);
            mesh_distance_meshes(p1.m.mesh, p2.m.mesh, INFINITY, got);
            // Taken again because the Posed destructors unlock once more. No assertion that could
            // leave the test stands between the unlock and this point, so the calls stay paired.
            lock_mesh_work_data(p1.m.mesh);
            lock_mesh_work_data(p2.m.mesh);
            ASSERT_EQ(got.triangle1, want.triangle1) << c.name << " " << k;
            ASSERT_EQ(got.triangle2, want.triangle2) << c.name << " " << k;
            EXPECT_TRUE(same(got.pair.distance2, want.pair.distance2)) << c.name << " " << k;
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(same(got.pair.point1[i], want.pair.point1[i])) << c.name;
                EXPECT_TRUE(same(got.pair.point2[i], want.pair.point2[i])) << c.name;
            }
        }
    }
}

TEST(PointOrder, PermutationWithNonFinitePointsLast) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    std::vector<double> p(3 * 500);
    for (double& x : p) x = u(rng);
    // One point gets a NaN y and another an infinite x; a single bad coordinate must be enough to
    // send the point to the end.
    p[3 * 17 + 1] = NAN;
    p[3 * 200] = INFINITY;
    for (int a = 0; a < 3; ++a) p[3 * 300 + a] = p[3 * 301 + a];  // equal points keep index order
    std::vector<std::uint32_t> order;
    point_morton_order(p.data(), 500, order);
    // Sorting a copy and finding 0 to 499 proves that no index is missing or repeated.
    std::vector<std::uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < 500; ++i) ASSERT_EQ(sorted[i], i);
    // The two non-finite points take the last two places and keep index order between themselves,
    // 17 before 200.
    EXPECT_EQ(order[498], 17u);
    EXPECT_EQ(order[499], 200u);
    const auto at = [&](std::uint32_t i) { return std::find(order.begin(), order.end(), i) - order.begin(); };
    EXPECT_LT(at(300), at(301));
}

// The order as first written: every point's Morton code next to its index,
// compared whole.
std::vector<std::uint32_t> comparison_morton_order(const std::vector<double>& p) {
    // A plain reference for the order: one code per point, sorted together with its index. It goes
    // only by the finite points when it measures the box, or a single infinity would make the
    // spans useless.
    const std::size_t n = p.size() / 3;
    const auto finite = [&](std::size_t i) {
        return std::isfinite(p[3 * i]) && std::isfinite(p[3 * i + 1]) && std::isfinite(p[3 * i + 2]);
    };
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < n; ++i)
        if (finite(i))
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[3 * i + a]), hi[a] = std::max(hi[a], p[3 * i + a]);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    for (std::size_t i = 0; i < n; ++i) {
        // Three 10-bit cells fill at most 30 bits, so this value is larger than the code of any
        // finite point and sorts after all of them.
        std::uint32_t code = 1u << 30;
        if (finite(i)) {
            code = 0;
            for (int a = 0; a < 3; ++a) {
                const double span = hi[a] - lo[a];
                // Scales the coordinate to cells 0 to 1023. In a box from -5 to 5 the value 1
                // gives 0.6 * 1023 = 613.8, which is cell 613. An axis on which all points agree
                // has zero span and uses cell 0 instead of dividing by zero.
                double cell = span > 0.0 ? (p[3 * i + a] - lo[a]) / span * 1023.0 : 0.0;
                cell = std::clamp(cell, 0.0, 1023.0);
                // The shift by the axis number interleaves the three cells, with x in the lowest
                // bit of each group of three.
                code |= morton_spread10(static_cast<std::uint32_t>(cell)) << a;
            }
        }
        keys.emplace_back(code, static_cast<std::uint32_t>(i));
    }
    // Pairs compare by code first and then by index, so points with equal codes keep their index
    // order.
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint32_t> order;
    for (const auto& k : keys) order.push_back(k.second);
    return order;
}

TEST(PointOrder, SameAsComparisonSort) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    std::uniform_int_distribution<int> cluster(0, 3);
    struct Case {
        std::size_t n;
        bool flat_x;      // every x equal: an axis of zero span
        bool clustered;   // a few distinct points, many equal codes
        bool non_finite;  // some points with NaN or inf
    };
    const Case cases[] = {{0, false, false, false},    {1, false, false, false},   {5000, false, false, false},
                          {5000, true, false, false},  {5000, false, true, false}, {5000, false, false, true},
                          {70000, false, true, true}};
    for (const Case& c : cases) {
        std::vector<double> p(3 * c.n);
        // Clustered coordinates are whole numbers from 0 to 3, giving at most 64 distinct points.
        // With 5000 points many share a code, and their order rests on the index alone.
        for (std::size_t i = 0; i < c.n; ++i)
            for (int a = 0; a < 3; ++a) p[3 * i + a] = c.clustered ? double(cluster(rng)) : u(rng);
        if (c.flat_x)
            for (std::size_t i = 0; i < c.n; ++i) p[3 * i] = 1.5;
        // Every 97th point gets one bad coordinate, the axis changing with i: point 0 has x =
        // -inf, point 97 has y = NaN and point 194 has z = -inf.
        if (c.non_finite)
            for (std::size_t i = 0; i < c.n; i += 97) p[3 * i + i % 3] = i % 2 ? NAN : -INFINITY;
        std::vector<std::uint32_t> order;
        point_morton_order(p.data(), c.n, order);
        EXPECT_EQ(order, comparison_morton_order(p)) << "n " << c.n;
        // Float rows order as their values in double do.
        const std::vector<float> f(p.begin(), p.end());
        // The reference is given the rounded floats widened to double and not the original values,
        // because rounding can move a point into a neighbouring cell.
        point_morton_order(f.data(), c.n, order);
        EXPECT_EQ(order, comparison_morton_order(std::vector<double>(f.begin(), f.end()))) << "float, n " << c.n;
    }
}

TEST(MeshDistance, RealMeshesAtPoses) {
    std::mt19937 rng(4);
    const Soup bunny = data_mesh("bunny.ply");
    // One subdivision gives 32 triangles, which keeps the number of pairs for the brute-force loop
    // over the bunny manageable.
    const Soup ball = sphere(1, 0.02f);
    for (int k = 0; k < 3; ++k) {
        const Matrix pose = random_pose(rng, 0.1f);
        Posed p1(ball, pose, Reading::Lazy), p2(bunny, kIdentity, Reading::Lazy);
        MeshDistance got;
        mesh_distance_scenes(p1.scene, p2.scene, INFINITY, got);
        const MeshDistance want = brute_distance(p1.scene, p2.scene, INFINITY);
        EXPECT_EQ(got.triangle1, want.triangle1);
        EXPECT_EQ(got.triangle2, want.triangle2);
        EXPECT_TRUE(same(got.pair.distance2, want.pair.distance2));
    }
}

// ---- winding numbers ------------------------------------------------------------

TEST(Winding, ClosedSphereInsideAndOutside) {
    std::mt19937 rng(8);
    const Soup ball = sphere(3, 1.0f);
    const Matrix pose = random_pose(rng, 2.0f);
    Posed posed(ball, pose, Reading::Lazy);
    WindingTree tree;
    winding_tree_build(posed.scene, tree);
    std::uniform_real_distribution<double> unit(-3.0, 3.0);
    int checked = 0;
    for (int i = 0; i < 2000; ++i) {
        // A point in the sphere's frame, carried through the pose.
        const double q[3] = {unit(rng), unit(rng), unit(rng)};
        const double r = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        // The faces lie a little inside the unit sphere, so close to the surface r < 1 does not
        // tell which side a point is on. The skipped shell is about 0.6 percent of the sampled
        // cube.
        if (std::fabs(r - 1.0) < 0.05) continue;
        double p[3];
        // The pose is a rotation, a positive uniform scale and a translation, so a point inside
        // the model sphere is inside the posed one too.
        for (int a = 0; a < 3; ++a)
            p[a] = pose[4 * a] * q[0] + pose[4 * a + 1] * q[1] + pose[4 * a + 2] * q[2] + pose[4 * a + 3];
        double w;
        winding_numbers_range(posed.scene, tree, p, 0, 1, &w);
        // A closed surface with outward faces winds once around an inner point and not at all
        // around an outer one. The tree's value may be off by 0.02, while the exact sum is held to
        // 1e-9.
        EXPECT_NEAR(w, r < 1.0 ? 1.0 : 0.0, 0.02) << r;
        EXPECT_NEAR(winding_number_exact(posed.scene, p), r < 1.0 ? 1.0 : 0.0, 1e-9) << r;
        ++checked;
    }
    // Fails if the skip above ever dropped a quarter of the points, which would leave the test
    // with little to say.
    EXPECT_GT(checked, 1500);
}

TEST(Winding, HierarchyCloseToExactSumOnScans) {
    std::mt19937 rng(12);
    for (const char* name : {"bunny.ply", "dragon_res4.ply", "teapot.ply"}) {
        const Soup soup = data_mesh(name);
        const Matrix pose = random_pose(rng, 1.0f);
        std::vector<double> points;
        {
            OwnedMesh probe(soup.vertices, soup.indices);
            set_mesh_transform(probe.mesh, pose.data());
            // Drawn once per mesh and pose, so both readings are measured at the same points.
            points = points_near(probe, rng, 1500);
        }
        for (Reading how : {Reading::Lazy, Reading::Detached}) {
            Posed posed(soup, pose, how);
            WindingTree tree;
            winding_tree_build(posed.scene, tree);
            std::vector<double> w(points.size() / 3);
            winding_numbers_range(posed.scene, tree, points.data(), 0, w.size(), w.data());
            // Measures the tree against the exact sum on the same scene and not against 0 or 1, so
            // the check does not depend on the mesh being closed.
            double worst = 0;
            for (std::size_t i = 0; i < w.size(); ++i)
                worst = std::max(worst, std::fabs(w[i] - winding_number_exact(posed.scene, &points[3 * i])));
            EXPECT_LT(worst, 0.04) << name;
        }
    }
}

// Points are walked in groups; each point's value must be the one it has
// alone, bit for bit, whatever else shares its group: shuffled orders,
// duplicates, non-finite points between finite ones, ranges of every
// length modulo the group.
TEST(Winding, GroupedPointsGiveEachPointsOwnValue) {
    std::mt19937 rng(21);
    const Soup soup = data_mesh("bunny.ply");
    const Matrix pose = random_pose(rng, 1.0f);
    std::vector<double> points;
    {
        OwnedMesh probe(soup.vertices, soup.indices);
        set_mesh_transform(probe.mesh, pose.data());
        points = points_near(probe, rng, 300);
    }
    // A tight cluster (groups whose points open the same nodes) and a few
    // copies of earlier points and non-finite rows.
    for (int i = 0; i < 40; ++i)
        for (int a = 0; a < 3; ++a) points.push_back(points[a] + 1e-4 * (i % 7) * (a + 1));
    // These rows take their coordinates from the first 300 points only, not from the cluster just
    // added.
    for (int i = 0; i < 10; ++i)
        for (int a = 0; a < 3; ++a) points.push_back(points[3 * (rng() % 300) + a]);
    // Placed last, so that their indices are known to be n - 2 and n - 1 for the check at the end
    // of the test.
    points.insert(points.end(), {NAN, 0.0, 0.0, 0.0, INFINITY, 0.0});
    const std::size_t n = points.size() / 3;
    Posed posed(soup, pose, Reading::Detached);
    WindingTree tree;
    winding_tree_build(posed.scene, tree);
    std::vector<double> alone(n);
    // Each point is passed as a range of length one, so nothing can share its group; these values
    // are the reference for the runs below.
    for (std::size_t i = 0; i < n; ++i) winding_numbers_range(posed.scene, tree, &points[3 * i], 0, 1, &alone[i]);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        // Round 0 keeps the original order with the cluster side by side; the other rounds mix
        // near, far and non-finite points in one group.
        if (round > 0) std::shuffle(order.begin(), order.end(), rng);
        std::vector<double> mixed(3 * n);
        for (std::size_t k = 0; k < n; ++k)
            for (int a = 0; a < 3; ++a) mixed[3 * k + a] = points[3 * order[k] + a];
        // One call over everything, then calls over ranges of 1 to 13 points.
        std::vector<double> whole(n), pieces(n);
        winding_numbers_range(posed.scene, tree, mixed.data(), 0, n, whole.data());
        // The length runs through 1 to 13 and starts again, 91 points per cycle. With 352 points
        // the last range begins at 351 and is cut to a single point by the min. Results are
        // expected at the point's own index, not counted from the start of the range, so all calls
        // share one output array.
        for (std::size_t b = 0, len = 1; b < n; b += len, len = len % 13 + 1)
            winding_numbers_range(posed.scene, tree, mixed.data(), b, std::min(n, b + len), pieces.data());
        for (const std::vector<double>* got : {&whole, &pieces}) {
            for (std::size_t k = 0; k < n; ++k) {
                // The points were shuffled, so position k is looked up under its original index.
                const double want = alone[order[k]], have = (*got)[k];
                // NaN results need only be NaN, as their bits may differ between runs of the same
                // sum.
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(have)) << k;
                else
                    EXPECT_TRUE(same(have, want)) << k << ": " << have << " vs " << want;
            }
        }
    }
    EXPECT_TRUE(std::isnan(alone[n - 2]));
    EXPECT_TRUE(std::isnan(alone[n - 1]));
}

// ---- all crossings of a ray ---------------------------------------------------

TEST(RayHits, WalkEqualsBruteForce) {
    std::mt19937 rng(30);
    // Besides the large meshes, soups of a leaf or a few: a hierarchy whose
    // root is a leaf, or whose nodes have fewer than four lanes, and leaves
    // with an odd number of triangles.
    const Soup meshes[] = {random_soup(rng, 800, 1.0f), data_mesh("bunny.ply"), sphere(3, 1.0f),
                           random_soup(rng, 3, 1.0f),   random_soup(rng, 7, 1.0f), random_soup(rng, 13, 1.0f)};
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Soup& soup : meshes) {
        const Matrix pose = random_pose(rng, 0.5f);
        for (Reading how : kReadings) {
            Posed posed(soup, pose, how);
            // The box read on the next line is used only to place the rays, and it has to match
            // the pose for the rays to come near the mesh.
            update_mesh_data(posed.m.mesh);
            const aabb3f b = posed.m.mesh.box_set.global_bound;
            RayHitTree tree;
            // Built once per scene and then used for all 200 rays.
            ray_hit_tree_build(posed.scene, tree);
            for (int r = 0; r < 200; ++r) {
                double o[3], d[3];
                const double c[3] = {0.5 * (b.minX + b.maxX), 0.5 * (b.minY + b.maxY), 0.5 * (b.minZ + b.maxZ)};
                const double size = (double(b.maxX) - b.minX) + (double(b.maxY) - b.minY);
                for (int a = 0; a < 3; ++a) {
                    o[a] = c[a] + size * unit(rng);
                    // The direction is the full vector from the origin to a target near the middle
                    // of the box, not a unit vector, so the target lies at t = 1.
                    d[a] = c[a] + 0.3 * size * unit(rng) - o[a];
                }
                // The axis changes with r: r = 0 clears x, r = 5 clears z and r = 10 clears y. A
                // zero component also tests the division by the direction in box tests that use
                // one.
                if (r % 5 == 0) d[r % 3] = 0.0;  // axis-parallel components
                if (r % 7 == 3) {
                    // Aimed exactly at a corner or an edge's midpoint, where
                    // the ray grazes the widened boxes of several nodes.
                    Vec3 va, vb, vc;
                    // Corners come from the scene itself, so the ray is aimed at the very
                    // coordinates the crossing test will see.
                    scene_triangle(posed.scene, static_cast<CUINT32>(rng() % posed.scene.triangle_count), va, vb, vc);
                    const bool corner = r % 2 == 1;
                    const double target[3] = {corner ? va.x : 0.5 * (double(va.x) + vb.x),
                                              corner ? va.y : 0.5 * (double(va.y) + vb.y),
                                              corner ? va.z : 0.5 * (double(va.z) + vb.z)};
                    // Replaces the whole direction, including a component set to zero above, as
                    // happens at r = 10.
                    for (int a = 0; a < 3; ++a) d[a] = target[a] - o[a];
                }
                // Targets lie at t = 1, so a limit of 0.7 ends the ray before it gets there and
                // crossings beyond the limit must be left out.
                const double tmax = r % 4 == 0 ? 0.7 : INFINITY;
                std::vector<RayCrossing> got;
                ray_all_crossings(posed.scene, tree, o, d, tmax, got);
                std::vector<RayCrossing> want;
                for (CUINT32 t = 0; t < posed.scene.triangle_count; ++t) {
                    Vec3 va, vb, vc;
                    scene_triangle(posed.scene, t, va, vb, vc);
                    RayCrossing h;
                    if (ray_triangle_crossing(o, d, tmax, va, vb, vc, h)) {
                        // The crossing test sees only three corners, so the index has to be filled
                        // in by the loop.
                        h.triangle = t;
                        want.push_back(h);
                    }
                }
                // Crossings were collected by ascending triangle index, and a stable sort keeps
                // that order where t is equal. The walk must therefore list copies of one triangle
                // by index too.
                std::stable_sort(want.begin(), want.end(),
                                 [](const RayCrossing& x, const RayCrossing& y) { return x.t < y.t; });
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].triangle, want[i].triangle);
                    EXPECT_TRUE(same(got[i].t, want[i].t));
                    EXPECT_EQ(got[i].front, want[i].front);
                }
            }
        }
    }
}

// A pose so large that the far triangles' world corners overflow to
// infinities and NaN (opposite infinities summed): node boxes over them
// hold no usable bound, yet every crossing of the finite triangles must
// still be found.
TEST(RayHits, OverflowingCornersLeaveTheFiniteCrossings) {
    std::mt19937 rng(44);
    Soup soup = random_soup(rng, 600, 1.0f);
    const Soup far = random_soup(rng, 60, 1.0f);
    const auto base = static_cast<std::uint32_t>(soup.vertices.size() / 3);
    // Near corners stay around 1e35 after the pose, but these reach about 1e39, past the largest
    // float of about 3.4e38.
    for (float v : far.vertices) soup.vertices.push_back(v * 1e4f);
    // The indices are moved past the first soup's vertices, and the added triangles get numbers
    // 600 to 659.
    for (std::uint32_t k : far.indices) soup.indices.push_back(base + k);
    const double c = std::sqrt(0.5), scale = 1e35;
    // A 45 degree turn about z: the first row subtracts y from x, so two overflowed products of
    // the same sign give a NaN instead of an infinity.
    const Matrix pose = {CREAL(c * scale), CREAL(-c * scale), 0, 0, CREAL(c * scale), CREAL(c * scale), 0, 0,
                         0, 0, CREAL(scale), 0, 0, 0, 0, 1};
    Posed posed(soup, pose, Reading::Detached);
    // The model vertices are all finite and only the posed ones overflow, so the hierarchy exists
    // and the test really goes through it.
    ASSERT_NE(posed.scene.bvh, nullptr);
    RayHitTree tree;
    ray_hit_tree_build(posed.scene, tree);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int found = 0;
    for (int r = 0; r < 300; ++r) {
        Vec3 va, vb, vc;
        // Only the first 600 triangles are aimed at, as their corners are finite under this pose.
        scene_triangle(posed.scene, static_cast<CUINT32>(rng() % 600), va, vb, vc);
        const double target[3] = {(double(va.x) + vb.x + vc.x) / 3, (double(va.y) + vb.y + vc.y) / 3,
                                  (double(va.z) + vb.z + vc.z) / 3};
        double o[3], d[3];
        for (int a = 0; a < 3; ++a) {
            o[a] = target[a] + 3 * scale * unit(rng);
            d[a] = target[a] - o[a];
        }
        std::vector<RayCrossing> got, want;
        ray_all_crossings(posed.scene, tree, o, d, INFINITY, got);
        for (CUINT32 t = 0; t < posed.scene.triangle_count; ++t) {
            scene_triangle(posed.scene, t, va, vb, vc);
            RayCrossing h;
            if (ray_triangle_crossing(o, d, INFINITY, va, vb, vc, h)) {
                h.triangle = t;
                want.push_back(h);
            }
        }
        std::stable_sort(want.begin(), want.end(), [](const RayCrossing& x, const RayCrossing& y) { return x.t < y.t; });
        ASSERT_EQ(got.size(), want.size()) << r;
        // Same order as well as same set: the reference sorts by t and keeps index order among
        // equals.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].triangle, want[i].triangle);
        found += !got.empty();
    }
    // Rays are aimed at triangle centres, so most should meet something; this keeps the comparison
    // above from passing on empty lists.
    EXPECT_GT(found, 250);
}

TEST(RayHits, ThroughClosedSphereEntersThenLeaves) {
    const Soup ball = sphere(3, 1.0f);
    Posed posed(ball, kIdentity, Reading::Lazy);
    // The direction has length 1, so t is a distance. The small y and z offsets keep the ray away
    // from the vertex at (-1, 0, 0), where several faces meet and one entry could be counted more
    // than once.
    const double o[3] = {-3.0, 0.1234, 0.0567}, d[3] = {1.0, 0.0, 0.0};
    std::vector<RayCrossing> hits;
    RayHitTree tree;
    ray_hit_tree_build(posed.scene, tree);
    ray_all_crossings(posed.scene, tree, o, d, INFINITY, hits);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_TRUE(hits[0].front);
    EXPECT_FALSE(hits[1].front);
    // The unit sphere itself would be crossed at about 2.009 and 3.991 on this line; the tolerance
    // covers that and the flat faces.
    EXPECT_NEAR(hits[0].t, 2.0, 0.02);
    EXPECT_NEAR(hits[1].t, 4.0, 0.02);
    hits.clear();
    // The limit of 2.5 lies between the entry near 2 and the exit near 4, so only the entry
    // remains.
    ray_all_crossings(posed.scene, tree, o, d, 2.5, hits);  // the segment ends inside
    EXPECT_EQ(hits.size(), 1u);
    hits.clear();
    const double nan_o[3] = {NAN, 0, 0};
    // A NaN origin, a NaN limit and a negative limit must each add nothing, so one check on the
    // shared list after the three calls is enough.
    ray_all_crossings(posed.scene, tree, nan_o, d, INFINITY, hits);
    ray_all_crossings(posed.scene, tree, o, d, NAN, hits);
    ray_all_crossings(posed.scene, tree, o, d, -1.0, hits);
    EXPECT_TRUE(hits.empty());
}

}  // namespace
