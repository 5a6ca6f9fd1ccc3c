// Mesh-sphere contacts: face and edge regions, ties, the centre on an edge,
// the driver's handles and first_only, and invariants on a real mesh.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "shapes_support.h"

using namespace shapes_test;

namespace {

const std::vector<float> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
constexpr float kNz = 0.998307f;     // |n| of the unit right triangle
constexpr float kEdge = 0.998312f;   // |e0| and |e2|

void expect_vec(const Vec3& v, float x, float y, float z, float tol = 2e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

}  // namespace

TEST(TriangleSphereContact, FaceRegion) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    ASSERT_NEAR(t.plane.z, kNz, 1e-6f);
    struct Case {
        Vec3 c;
        float r;
        float depth;
        float point_z;
    } cases[] = {
        // In front: depth r - g, point on the sphere towards the plane.
        {{0.25f, 0.25f, 0.3f}, 0.5f, 0.5f - 0.3f * kNz, 0.3f - 0.5f * kNz},
        // Behind: depth exceeds r, the point is on the side facing the plane.
        {{0.25f, 0.25f, -0.2f}, 0.5f, 0.5f + 0.2f * kNz, -0.2f + 0.5f * kNz},
        // Radius 0 on the triangle: a contact of depth 0.
        {{0.25f, 0.25f, 0.0f}, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& k : cases) {
        TriangleContact result;
        ASSERT_EQ(triangle_sphere_contact(t, k.c, k.r, result), 1);
        EXPECT_EQ(result.point_count, 1u);
        EXPECT_NEAR(result.depth, k.depth, 2e-6f);
        expect_vec(result.normal, 0, 0, -kNz);
        expect_vec(result.points[0], k.c.x, k.c.y, k.point_z);
    }
}

TEST(TriangleSphereContact, CentreExactlyRadiusAwayGivesDepthZero) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    // g = nz * 0.5 exactly, so r = g touches.
    const float r = t.plane.z * 0.5f;
    TriangleContact result;
    ASSERT_EQ(triangle_sphere_contact(t, Vec3{0.25f, 0.25f, 0.5f}, r, result), 1);
    EXPECT_EQ(result.depth, 0.0f);
    // A hair farther away misses.
    EXPECT_EQ(triangle_sphere_contact(t, Vec3{0.25f, 0.25f, 0.5f}, std::nextafter(r, 0.0f), result), 0);
    EXPECT_EQ(result.point_count, 0u);
}

TEST(TriangleSphereContact, Misses) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    struct Case {
        Vec3 c;
        float r;
    } cases[] = {
        {{0.25f, 0.25f, 0.01f}, 0.0f},   // radius 0 above the face
        {{0.25f, 0.25f, 0.0f}, -0.1f},   // negative radius rejects everything
        {{0.25f, 0.25f, 0.6f}, 0.5f},    // too far in front
        {{0.25f, 0.25f, -0.6f}, 0.5f},   // too far behind
        {{0.5f, -0.7f, 0.0f}, 0.5f},     // outside edge 0 by more than r
        {{0.8f, 0.8f, 0.0f}, 0.2f},      // outside edge 1, farther than r from it
        {{1.2f, -0.2f, 0.0f}, 0.25f},    // near vertex 1, within both slabs but farther than r
    };
    for (const Case& k : cases) {
        TriangleContact result;
        EXPECT_EQ(triangle_sphere_contact(t, k.c, k.r, result), 0) << k.c.x << " " << k.c.y << " " << k.c.z;
    }
}

TEST(TriangleSphereContact, EdgeRegionPointsFromCentreToEdge) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    TriangleContact result;
    // Beside edge 0 (y = 0) at distance 0.2.
    ASSERT_EQ(triangle_sphere_contact(t, Vec3{0.5f, -0.2f, 0.0f}, 0.3f, result), 1);
    EXPECT_NEAR(result.depth, 0.1f, 1e-3f);
    expect_vec(result.normal, 0, 1, 0, 2e-3f);
    expect_vec(result.points[0], 0.5f, 0.1f, 0.0f, 1e-3f);
    // Past vertex 1 the closest point is the vertex itself.
    ASSERT_EQ(triangle_sphere_contact(t, Vec3{1.1f, -0.1f, 0.0f}, 0.3f, result), 1);
    const float inv = 1.0f / std::sqrt(2.0f);
    expect_vec(result.normal, -inv, inv, 0, 2e-3f);
    EXPECT_NEAR(result.depth, 0.3f - 0.1f * std::sqrt(2.0f), 1e-3f);
}

TEST(TriangleSphereContact, CentreOnEdgeUsesEdgePlaneNormal) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    // Just outside edge 0 (squared distance 1e-8 <= 1e-7): depth is r in
    // 32-bit floats and the normal is the negated edge plane normal.
    struct Case {
        Vec3 c;
        int edge;
    } cases[] = {
        {{0.5f, -1e-4f, 0.0f}, 0},
        // Outside edges 0 and 2 by the same amount: the lower index wins.
        {{-1e-4f, -1e-4f, 0.0f}, 0},
        // Farther outside edge 2 than edge 0: edge 2.
        {{-2e-4f, -1e-4f, 0.0f}, 2},
        {{0.5f + 1e-4f, 0.5f + 1e-4f, 0.0f}, 1},
    };
    const float r = 0.3f;
    for (const Case& k : cases) {
        TriangleContact result;
        ASSERT_EQ(triangle_sphere_contact(t, k.c, r, result), 1);
        EXPECT_EQ(result.depth, r);
        const Vec4& e = t.edge_planes[k.edge];
        EXPECT_EQ(result.normal.x, -e.x);
        EXPECT_EQ(result.normal.y, -e.y);
        EXPECT_EQ(result.normal.z, -e.z);
        expect_vec(result.points[0], k.c.x - r * e.x, k.c.y - r * e.y, k.c.z - r * e.z, 0);
    }
    EXPECT_NEAR(t.edge_planes[0].y, -kEdge, 1e-6f);
}

TEST(MeshSphereCollision, RecordsMeshTriangleAndNoSecondHandle) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3});
    ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
    // Over triangle 0's interior, outside triangle 1's diagonal edge.
    mesh_sphere_collision(m.mesh, Vec3{0.9f, 0.5f, 0.1f}, 0.5f, out.a, 0);
    EXPECT_TRUE(m.unlocked());
    ASSERT_EQ(out.a.count, 2u);
    std::set<CUINT32> features;
    for (CUINT32 i = 0; i < out.a.count; ++i) {
        const ContactData& c = out.a.items[i];
        EXPECT_EQ(c.handle1, &m.mesh);
        EXPECT_EQ(c.handle2, nullptr);
        EXPECT_EQ(c.feature2, 0u);
        features.insert(c.feature1);
        if (c.feature1 == 0) {
            EXPECT_NEAR(c.depth, 0.5f - 0.1f * kNz, 1e-6f);
            expect_vec(c.point, 0.9f, 0.5f, 0.1f - 0.5f * kNz);
        }
    }
    EXPECT_EQ(features, (std::set<CUINT32>{0, 1}));

    // first_only keeps the first candidate in box-query order.
    mesh_sphere_collision(m.mesh, Vec3{0.9f, 0.5f, 0.1f}, 0.5f, out.a, 1);
    EXPECT_TRUE(m.unlocked());
    ASSERT_EQ(out.a.count, 1u);
    EXPECT_EQ(out.a.items[0].feature1, 0u);
}

TEST(MeshSphereCollision, EmptyResults) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
    out.a.count = 3;  // stale contents are dropped
    mesh_sphere_collision(m.mesh, Vec3{5, 5, 5}, 1.0f, out.a, 0);
    EXPECT_EQ(out.a.count, 0u);
    EXPECT_TRUE(m.unlocked());
    // Boxes overlap but the sphere misses the triangle.
    mesh_sphere_collision(m.mesh, Vec3{0.9f, 0.9f, 0.0f}, 0.2f, out.a, 0);
    EXPECT_EQ(out.a.count, 0u);
    EXPECT_TRUE(m.unlocked());

    OwnedMesh empty({0, 0, 0}, {});
    mesh_sphere_collision(empty.mesh, Vec3{0, 0, 0}, 1.0f, out.a, 0);
    EXPECT_EQ(out.a.count, 0u);
}

TEST(MeshSphereCollision, InvariantsOnBunny) {
    const ply_test::PlyMesh ply = load_data_mesh("bunny.ply");
    ASSERT_TRUE(ply.ok) << ply.error;
    OwnedMesh m(ply.vertices, to_indices(ply.indices));
    const aabb3f& bound = m.mesh.box_set.global_bound;
    const float extent = std::max({bound.maxX - bound.minX, bound.maxY - bound.minY, bound.maxZ - bound.minZ});
    std::vector<TriangleData> triangles(m.triangle_count());
    for (CUINT32 t = 0; t < m.triangle_count(); ++t) triangles[t] = m.triangle(t);

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, ply.vertex_count() - 1);
    std::uniform_real_distribution<float> offset(-0.05f * extent, 0.05f * extent);
    std::uniform_real_distribution<float> radius(0.002f * extent, 0.05f * extent);
    ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
    ScopedDynArray<ContactData> first(CONTACT_ARRAY_CAPACITY);
    int touching = 0;
    int near_queries = 0;
    for (int q = 0; q < 200; ++q) {
        const int v = pick(rng);
        const Vec3 c{ply.vertices[3 * v] + offset(rng), ply.vertices[3 * v + 1] + offset(rng),
                     ply.vertices[3 * v + 2] + offset(rng)};
        const float r = radius(rng);
        mesh_sphere_collision(m.mesh, c, r, out.a, 0);
        mesh_sphere_collision(m.mesh, c, r, first.a, 1);
        ASSERT_TRUE(m.unlocked());

        double nearest = 1e30;
        for (const TriangleData& t : triangles) nearest = std::min(nearest, point_triangle_distance(d3(c), t));
        if (nearest <= 0.99 * r) {
            ++near_queries;
            EXPECT_GT(out.a.count, 0u) << "query " << q;
        }
        if (out.a.count) ++touching;
        EXPECT_EQ(first.a.count, out.a.count ? 1u : 0u);

        std::set<std::int32_t> keys;
        for (CUINT32 i = 0; i < out.a.count; ++i) {
            const ContactData& k = out.a.items[i];
            EXPECT_TRUE(keys.insert(contact_key(k.point)).second) << "merged twice";
            ASSERT_LT(k.feature1, m.triangle_count());
            EXPECT_LE(point_triangle_distance(d3(c), triangles[k.feature1]), 1.005 * r + 1e-6);
            EXPECT_GE(k.depth, 0.0f);
            EXPECT_LE(k.depth, 2.01f * r);
            EXPECT_NEAR(length(d3(k.point) - d3(c)), r, 0.005 * r + 1e-6);
            EXPECT_NEAR(length(d3(k.normal)), 1.0, 0.005);
        }
    }
    EXPECT_GT(near_queries, 60);
    EXPECT_GT(touching, 50);
}
