// Mesh-capsule contacts: the parallel case with prism clipping, segments in
// front of, through and behind a triangle, the edge case, the driver's
// dropping, moving and re-signing of raw contacts, and first_only.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "shapes_support.h"

using namespace shapes_test;

namespace {

constexpr float kNz = 0.998307f;

struct Contacts {
    ScopedDynArray<ContactData> arr{CONTACT_ARRAY_CAPACITY};
    CUINT32 size() const { return arr.a.count; }
    const ContactData& operator[](CUINT32 i) const { return arr.a.items[i]; }
};

void expect_vec(const Vec3& v, float x, float y, float z, float tol = 2e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

// Contacts sorted by x then y, for comparing results whose order follows
// the merge's keys.
std::vector<ContactData> by_position(const Contacts& c) {
    std::vector<ContactData> v(c.arr.a.items, c.arr.a.items + c.size());
    std::sort(v.begin(), v.end(), [](const ContactData& a, const ContactData& b) {
        return a.point.x != b.point.x ? a.point.x < b.point.x : a.point.y < b.point.y;
    });
    return v;
}

}  // namespace

TEST(TriangleCapsuleContacts, ParallelSegmentClippedToPrism) {
    OwnedMesh m({0, 0, 0, 4, 0, 0, 0, 4, 0}, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    Contacts raw;
    // Wholly over the interior: both ends, each at the first end's height.
    triangle_capsule_contacts(t, Vec3{0.5f, 0.5f, 0.2f}, Vec3{2.5f, 0.5f, 0.2f}, raw.arr.a);
    ASSERT_EQ(raw.size(), 2u);
    expect_vec(raw[0].point, 0.5f, 0.5f, 0.2f, 0);
    expect_vec(raw[1].point, 2.5f, 0.5f, 0.2f, 0);
    for (CUINT32 i = 0; i < 2; ++i) {
        EXPECT_EQ(raw[i].depth, t.plane.z * 0.2f);
        EXPECT_EQ(raw[i].normal.z, t.plane.z);
        EXPECT_EQ(raw[i].handle1, nullptr);
        EXPECT_EQ(raw[i].feature1, 0u);
    }

    // Sticking out over edges 2 (x = 0) and 1 (x + y = 4): clipped to the
    // part inside the prism, x from 0 to 3.
    raw.arr.a.count = 0;
    triangle_capsule_contacts(t, Vec3{-1.0f, 1.0f, 0.2f}, Vec3{5.0f, 1.0f, 0.2f}, raw.arr.a);
    ASSERT_EQ(raw.size(), 2u);
    std::vector<float> xs{raw[0].point.x, raw[1].point.x};
    std::sort(xs.begin(), xs.end());
    EXPECT_NEAR(xs[0], 0.0f, 1e-5f);
    EXPECT_NEAR(xs[1], 3.0f, 1e-5f);
    for (CUINT32 i = 0; i < 2; ++i) {
        EXPECT_NEAR(raw[i].point.y, 1.0f, 1e-5f);
        EXPECT_NEAR(raw[i].point.z, 0.2f, 1e-6f);
        EXPECT_NEAR(raw[i].depth, 0.2f * kNz, 1e-6f);
    }
}

TEST(MeshCapsuleCollision, ParallelCapsuleGivesTwoContactsOrNone) {
    OwnedMesh m({0, 0, 0, 4, 0, 0, 0, 4, 0}, {0, 1, 2});
    const float r = 0.5f;
    CapsuleData capsule{r, {0.5f, 0.5f, 0.2f}, {2.5f, 0.5f, 0.2f}};
    Contacts out;
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_TRUE(m.unlocked());
    ASSERT_EQ(out.size(), 2u);
    const std::vector<ContactData> sorted = by_position(out);
    const float xs[2] = {0.5f, 2.5f};
    for (int i = 0; i < 2; ++i) {
        const ContactData& c = sorted[i];
        // Moved down by r along the negated normal; depth r - h.
        expect_vec(c.point, xs[i], 0.5f, 0.2f - r * kNz);
        expect_vec(c.normal, 0, 0, -kNz);
        EXPECT_NEAR(c.depth, r - 0.2f * kNz, 1e-6f);
        EXPECT_EQ(c.handle1, &m.mesh);
        EXPECT_EQ(c.handle2, &capsule);
        EXPECT_EQ(c.feature1, 0u);
        EXPECT_EQ(c.feature2, 0u);
    }

    // Higher than the radius: the raw contacts are dropped.
    capsule.point1.z = capsule.point2.z = 0.6f;
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(m.unlocked());
}

TEST(MeshCapsuleCollision, FirstOnlyKeepsBothContactsOfFirstTriangle) {
    // Two coplanar triangles under one parallel capsule; the small one clips
    // the segment to other ends, so its contacts do not merge away.
    OwnedMesh m({0, 0, 0, 8, 0, 0, 0, 8, 0, 1, 1, 0, 3, 1, 0, 1, 3, 0}, {0, 1, 2, 3, 4, 5});
    CapsuleData capsule{0.5f, {0.5f, 1.5f, 0.2f}, {4.0f, 1.5f, 0.2f}};
    Contacts out;
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 4u);
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 1);
    EXPECT_TRUE(m.unlocked());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].feature1, 0u);
    EXPECT_EQ(out[1].feature1, 0u);
}

TEST(MeshCapsuleCollision, SegmentAcrossThePlane) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    const float r = 0.5f;
    struct Case {
        const char* name;
        Vec3 a, b;
        float deeper_z;  // z of the end with the smaller signed distance
    } cases[] = {
        // Piercing from front to back: the back end, depth beyond r.
        {"piercing", {0.25f, 0.25f, 1.0f}, {0.25f, 0.25f, -0.3f}, -0.3f},
        // Standing in front with its lower end over the interior.
        {"standing", {0.25f, 0.25f, 0.2f}, {0.25f, 0.25f, 1.5f}, 0.2f},
        // Wholly behind, its line meeting the plane inside the triangle.
        {"behind", {0.25f, 0.25f, -0.1f}, {0.25f, 0.25f, -0.4f}, -0.4f},
        // Slanted, reaching behind; the line crosses the plane inside.
        {"slanted", {0.1f, 0.1f, 0.3f}, {0.3f, 0.3f, -0.1f}, -0.1f},
    };
    for (const Case& k : cases) {
        CapsuleData capsule{r, k.a, k.b};
        Contacts out;
        mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
        ASSERT_EQ(out.size(), 1u) << k.name;
        const Vec3& p = k.deeper_z == k.a.z ? k.a : k.b;
        const float t = kNz * k.deeper_z;
        EXPECT_NEAR(out[0].depth, r - t, 1e-6f) << k.name;
        expect_vec(out[0].point, p.x, p.y, p.z - r * kNz);
        expect_vec(out[0].normal, 0, 0, -kNz);
    }
}

TEST(MeshCapsuleCollision, SegmentBesideAnEdge) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    const float r = 0.5f;
    // Vertical segment 0.2 outside edge 1 (x + y = 1), level with its middle.
    const float off = 0.5f + 0.2f / std::sqrt(2.0f);
    CapsuleData capsule{r, {off, off, -1.0f}, {off, off, 1.0f}};
    Contacts out;
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    ASSERT_EQ(out.size(), 1u);
    const float inv = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(out[0].depth, r - 0.2f, 1e-3f);
    expect_vec(out[0].normal, -inv, -inv, 0, 2e-3f);
    expect_vec(out[0].point, off - r * inv, off - r * inv, 0, 2e-3f);

    // Farther than r from the edge: nothing.
    const float far = 0.5f + 0.6f / std::sqrt(2.0f);
    capsule = CapsuleData{r, {far, far, -1.0f}, {far, far, 1.0f}};
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(m.unlocked());
}

TEST(MeshCapsuleCollision, SegmentTouchingAnEdgeHasDepthRadius) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    // In the triangle's plane, ending exactly on edge 0 from outside.
    Contacts raw;
    triangle_capsule_contacts(t, Vec3{0.2f, -1.0f, 0.0f}, Vec3{0.8f, 0.0f, 0.0f}, raw.arr.a);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].depth, 0.0f);
    expect_vec(raw[0].point, 0.8f, 0.0f, 0.0f, 1e-6f);
    EXPECT_EQ(raw[0].normal.z, t.plane.z);

    CapsuleData capsule{0.25f, {0.2f, -1.0f, 0.0f}, {0.8f, 0.0f, 0.0f}};
    Contacts out;
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].depth, 0.25f);
    expect_vec(out[0].normal, 0, 0, -kNz);
    expect_vec(out[0].point, 0.8f, 0.0f, -0.25f * kNz, 1e-6f);
}

TEST(TriangleCapsuleContacts, EdgeParallelToSegmentIsNeverChosen) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    // In the plane, 0.3 outside edge 0 and parallel to it: that edge's
    // closest-point parameter is 0/0, so the nearer of the other two edges
    // (the segment ends to the vertices, sqrt(0.13) away) gives the contact.
    Contacts raw;
    triangle_capsule_contacts(t, Vec3{0.2f, -0.3f, 0.0f}, Vec3{0.8f, -0.3f, 0.0f}, raw.arr.a);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_NEAR(raw[0].depth, std::sqrt(0.13f), 1e-3f);
    EXPECT_FALSE(std::isnan(raw[0].point.x));
    EXPECT_NEAR(raw[0].point.y, -0.3f, 1e-6f);
}

TEST(MeshCapsuleCollision, MissesAndEmptyMesh) {
    OwnedMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    Contacts out;
    out.arr.a.count = 2;
    CapsuleData capsule{0.1f, {5, 5, 5}, {6, 6, 6}};
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 0u);
    // Reversed ends form the same query box.
    capsule = CapsuleData{0.3f, {0.25f, 0.25f, 0.2f}, {0.25f, 0.25f, -0.2f}};
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 1u);
    std::swap(capsule.point1, capsule.point2);
    mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(m.unlocked());

    OwnedMesh empty({0, 0, 0}, {});
    mesh_capsule_collision(empty.mesh, capsule, out.arr.a, 0);
    EXPECT_EQ(out.size(), 0u);
}

TEST(MeshCapsuleCollision, InvariantsOnBunny) {
    const ply_test::PlyMesh ply = load_data_mesh("bunny.ply");
    ASSERT_TRUE(ply.ok) << ply.error;
    OwnedMesh m(ply.vertices, to_indices(ply.indices));
    const aabb3f& bound = m.mesh.box_set.global_bound;
    const float extent = std::max({bound.maxX - bound.minX, bound.maxY - bound.minY, bound.maxZ - bound.minZ});
    std::vector<TriangleData> triangles(m.triangle_count());
    for (CUINT32 t = 0; t < m.triangle_count(); ++t) triangles[t] = m.triangle(t);

    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, ply.vertex_count() - 1);
    std::uniform_real_distribution<float> offset(-0.05f * extent, 0.05f * extent);
    std::uniform_real_distribution<float> radius(0.002f * extent, 0.03f * extent);
    Contacts out, first;
    int touching = 0;
    int near_queries = 0;
    for (int q = 0; q < 150; ++q) {
        const int v = pick(rng);
        const Vec3 a{ply.vertices[3 * v] + offset(rng), ply.vertices[3 * v + 1] + offset(rng),
                     ply.vertices[3 * v + 2] + offset(rng)};
        const Vec3 b{a.x + offset(rng), a.y + offset(rng), a.z + offset(rng)};
        const CapsuleData capsule{radius(rng), a, b};
        const float r = capsule.radius;
        mesh_capsule_collision(m.mesh, capsule, out.arr.a, 0);
        mesh_capsule_collision(m.mesh, capsule, first.arr.a, 1);
        ASSERT_TRUE(m.unlocked());
        if (out.size()) ++touching;
        EXPECT_LE(first.size(), 2u);
        EXPECT_EQ(first.size() > 0, out.size() > 0);

        // Completeness is checked against triangles the segment lies wholly
        // in front of: from behind, only the edges are searched when the
        // segment's line meets the plane outside the triangle, so an end
        // hanging under the face is not measured.
        double nearest = 1e30;
        for (const TriangleData& t : triangles) {
            const D3 n = d3(Vec3{t.plane.x, t.plane.y, t.plane.z});
            const double w = t.plane.w;
            if (dot(n, d3(a)) - w > 0 && dot(n, d3(b)) - w > 0)
                nearest = std::min(nearest, segment_triangle_distance(d3(a), d3(b), t));
        }
        if (nearest <= 0.99 * r) {
            ++near_queries;
            EXPECT_GT(out.size(), 0u) << "query " << q;
        }
        std::set<std::int32_t> keys;
        for (CUINT32 i = 0; i < out.size(); ++i) {
            const ContactData& k = out[i];
            EXPECT_TRUE(keys.insert(contact_key(k.point)).second) << "merged twice";
            ASSERT_LT(k.feature1, m.triangle_count());
            EXPECT_EQ(k.handle2, &capsule);
            // Depth beyond r marks a segment reaching behind the triangle
            // (it may lie far behind); otherwise the triangle is within r.
            if (k.depth <= r) {
                EXPECT_LE(segment_triangle_distance(d3(a), d3(b), triangles[k.feature1]), 1.005 * r + 1e-6);
            }
            EXPECT_GE(k.depth, -1e-6f);
            EXPECT_NEAR(length(d3(k.normal)), 1.0, 0.005);
            // The point lies on the capsule's surface or, for a segment
            // reaching behind the triangle, r beyond its deeper end.
            EXPECT_LE(segment_segment_distance(d3(a), d3(b), d3(k.point), d3(k.point)), 1.005 * r + 1e-6);
        }
    }
    EXPECT_GT(near_queries, 20);
    EXPECT_GT(touching, 30);
}
