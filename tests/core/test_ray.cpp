// Ray segment queries: front faces only, barycentric weights, candidate
// order for the first hit, least t for the closest hit and its far-end rule.
#include <gtest/gtest.h>

#include <random>

#include "shapes_support.h"

using namespace shapes_test;

namespace {

// Wound counterclockwise seen from +z, so it faces +z: a ray going down -z meets the front, one
// going up meets the back. Its box is flat in z.
const std::vector<float> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// Fills every byte with one fixed pattern, so a later byte comparison against a second filled
// value shows whether a query wrote to its output.
RayHit untouched_hit() {
    RayHit h;
    std::memset(&h, 0x5a, sizeof(h));
    return h;
}

// Compares bytes, not fields, so even a write of an equal-looking value such as -0 for 0 counts as
// a change.
bool same_bits(const RayHit& a, const RayHit& b) { return std::memcmp(&a, &b, sizeof(RayHit)) == 0; }

}  // namespace

TEST(MeshRayHit, FrontFaceHitOfUnitTriangle) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    const TriangleData t = m.triangle(0);
    for (int closest = 0; closest < 2; ++closest) {
        RayHit hit = untouched_hit();
        const Vec3 o{0.25f, 0.25f, 1.0f}, dir{0, 0, -1};
        const int found = closest ? mesh_ray_closest_hit(m.mesh, o, dir, 2.0f, hit)
                                  : mesh_ray_first_hit(m.mesh, o, dir, 2.0f, hit);
        EXPECT_TRUE(m.unlocked());
        ASSERT_EQ(found, 1);
        // The normal's length scales both sides of the plane equation.
        EXPECT_EQ(hit.t, 1.0f);
        // The hit point is v0 + u (v1 - v0) + v (v2 - v0). With v0 at the origin and unit legs
        // along x and y, the weights equal the point's x and y.
        EXPECT_EQ(hit.u, 0.25f);
        EXPECT_EQ(hit.v, 0.25f);
        EXPECT_EQ(hit.triangle, 0u);
        EXPECT_EQ(hit.point.x, 0.25f);
        EXPECT_EQ(hit.point.y, 0.25f);
        EXPECT_EQ(hit.point.z, 0.0f);
        // The reported normal is the stored plane normal negated, so for a front-face hit it
        // points along the ray, not back towards its origin.
        EXPECT_EQ(hit.normal.x, -t.plane.x);
        EXPECT_EQ(hit.normal.y, -t.plane.y);
        EXPECT_EQ(hit.normal.z, -t.plane.z);
        EXPECT_NEAR(hit.normal.z, -1.0f, 2e-3f);
    }
}

TEST(MeshRayHit, Misses) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    struct Case {
        const char* name;
        Vec3 o, dir;
        float tmax;
        // (0.8, 0.8) lies in the unit square the box covers but beyond the hypotenuse, as 0.8 +
        // 0.8 > 1, so it is a candidate that the triangle test rejects. With tmax 0.5 the segment
        // stops at z = 0.5, above the flat box, and there is no candidate.
        bool has_candidate;  // the segment crosses the triangle's box
    } cases[] = {
        {"back face", {0.25f, 0.25f, -1.0f}, {0, 0, 1}, 2.0f, true},
        {"tmax too short", {0.25f, 0.25f, 1.0f}, {0, 0, -1}, 0.5f, false},
        {"parallel in the plane", {-1.0f, 0.25f, 0.0f}, {1, 0, 0}, 5.0f, true},
        {"beside the triangle", {0.8f, 0.8f, 1.0f}, {0, 0, -1}, 2.0f, true},
        {"outside edge 0", {0.5f, -1e-3f, 1.0f}, {0, 0, -1}, 2.0f, false},
        {"pointing away", {0.25f, 0.25f, 1.0f}, {0, 0, 1}, 2.0f, false},
    };
    for (const Case& k : cases) {
        RayHit hit = untouched_hit();
        // The first-hit query has to run first: it leaves the output alone on a miss, while the
        // closest query may write t into the same variable, for example 2.1 for the back face with
        // tmax 2.
        EXPECT_EQ(mesh_ray_first_hit(m.mesh, k.o, k.dir, k.tmax, hit), 0) << k.name;
        EXPECT_TRUE(same_bits(hit, untouched_hit())) << k.name;
        EXPECT_EQ(mesh_ray_closest_hit(m.mesh, k.o, k.dir, k.tmax, hit), 0) << k.name;
        // With a candidate the closest query leaves its sentinel in t.
        if (k.has_candidate)
            EXPECT_EQ(hit.t, k.tmax + 0.1f) << k.name;
        else
            EXPECT_TRUE(same_bits(hit, untouched_hit())) << k.name;
        EXPECT_TRUE(m.unlocked());
    }
}

TEST(MeshRayHit, OriginOnTheSurfaceHitsAtZero) {
    OwnedMesh m(kTriangle, {0, 1, 2});
    RayHit hit = untouched_hit();
    // The near end of the segment is inclusive: an origin lying in the plane gives t = 0, which
    // counts as a hit.
    ASSERT_EQ(mesh_ray_first_hit(m.mesh, Vec3{0.25f, 0.25f, 0.0f}, Vec3{0, 0, -1}, 1.0f, hit), 1);
    EXPECT_EQ(hit.t, 0.0f);
    ASSERT_EQ(mesh_ray_closest_hit(m.mesh, Vec3{0.25f, 0.25f, 0.0f}, Vec3{0, 0, -1}, 1.0f, hit), 1);
    EXPECT_EQ(hit.t, 0.0f);
}

TEST(MeshRayHit, SharedEdgeAndStackedTriangles) {
    // A unit square split along its diagonal.
    OwnedMesh square({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3});
    RayHit hit;
    // Establishes that each triangle on its own accepts the point on the diagonal. Without this,
    // index 0 below could merely mean that triangle 1 was missed.
    for (CUINT32 t = 0; t < 2; ++t) {
        const TriangleData tri = square.triangle(t);
        ASSERT_EQ(ray_triangle_hit(tri, Vec3{0.5f, 0.5f, 1}, Vec3{0, 0, -1}, 2.0f, hit), 1) << t;
    }
    ASSERT_EQ(mesh_ray_first_hit(square.mesh, Vec3{0.5f, 0.5f, 1}, Vec3{0, 0, -1}, 2.0f, hit), 1);
    EXPECT_EQ(hit.triangle, 0u);
    // Equal t: the earlier candidate stays.
    ASSERT_EQ(mesh_ray_closest_hit(square.mesh, Vec3{0.5f, 0.5f, 1}, Vec3{0, 0, -1}, 2.0f, hit), 1);
    EXPECT_EQ(hit.triangle, 0u);

    // Triangle 0 at z = 0 (t = 2), triangle 1 at z = 1 (t = 1).
    OwnedMesh stacked({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1}, {0, 1, 2, 3, 4, 5});
    const Vec3 o{0.25f, 0.25f, 2.0f}, dir{0, 0, -1};
    // The first hit goes by index, not distance, so triangle 0 is reported although triangle 1
    // lies in front of it.
    ASSERT_EQ(mesh_ray_first_hit(stacked.mesh, o, dir, 3.0f, hit), 1);
    EXPECT_EQ(hit.triangle, 0u);
    EXPECT_EQ(hit.t, 2.0f);
    ASSERT_EQ(mesh_ray_closest_hit(stacked.mesh, o, dir, 3.0f, hit), 1);
    EXPECT_EQ(hit.triangle, 1u);
    EXPECT_EQ(hit.t, 1.0f);
    EXPECT_EQ(hit.point.z, 1.0f);
}

TEST(MeshRayHit, ProjectionAxesFollowTheNormal) {
    // Triangles facing +x, +y and a slanted one: the weights come out of the
    // two axes that drop the normal's largest component.
    struct Case {
        std::vector<float> v;
        Vec3 o, dir;
        // Expected weights; w is compared with hit.v. They differ from each other, so swapped
        // weights would fail.
        float u, w;
    } cases[] = {
        {{0, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0.25f, 0.5f}, {-1, 0, 0}, 0.25f, 0.5f},
        {{0, 0, 0, 0, 0, 1, 1, 0, 0}, {0.5f, 1, 0.25f}, {0, -1, 0}, 0.25f, 0.5f},
        {{0, 0, 0, 1, 0, 0, 0, 1, 1}, {0.25f, 0.5f, 2}, {0, 0, -1}, 0.25f, 0.5f},
    };
    // In the slanted case the edges (1, 0, 0) and (0, 1, 1) give a normal along (0, -1, 1), whose
    // y and z tie for largest. Dropping either axis yields the same weights.
    for (const Case& k : cases) {
        OwnedMesh m(k.v, {0, 1, 2});
        RayHit hit;
        ASSERT_EQ(mesh_ray_first_hit(m.mesh, k.o, k.dir, 5.0f, hit), 1);
        EXPECT_NEAR(hit.u, k.u, 1e-6f);
        EXPECT_NEAR(hit.v, k.w, 1e-6f);
        EXPECT_GT(hit.normal.x * k.dir.x + hit.normal.y * k.dir.y + hit.normal.z * k.dir.z, 0.0f);
    }
}

TEST(MeshRayHit, FarEndToleranceDiffersBetweenQueries) {
    // Slanted so that the triangle's box reaches past the segment's end.
    OwnedMesh m({0, 0, 0, 1, 0, 1, 0, 1, 0}, {0, 1, 2});
    // The plane is z = x, so at x = 0.25 the ray meets it at z = 0.25, with t about 0.95. The box
    // spans z from 0 to 1, so a segment ending just short of the hit still has a candidate.
    const Vec3 o{0.25f, 0.25f, 1.2f}, dir{0, 0, -1};
    RayHit hit;
    ASSERT_EQ(ray_triangle_hit(m.triangle(0), o, dir, 10.0f, hit), 1);
    const float t = hit.t;
    // Between 0.5 and 1 neighbouring floats are 2^-24, about 6e-8, apart, so the single step down
    // taken next stays below 1e-7. Above 1 the spacing doubles to about 1.2e-7.
    ASSERT_LT(t, 1.0f);
    const float tmax = std::nextafter(t, 0.0f);  // t - tmax is below 1e-7
    ASSERT_EQ(mesh_ray_first_hit(m.mesh, o, dir, tmax, hit), 1);
    EXPECT_EQ(hit.t, t);
    // The triangle test accepts the hit slightly past tmax, and its t is below the sentinel of
    // about 1.05, so it is stored. The final comparison of t with tmax is exact and turns the
    // result into 0.
    EXPECT_EQ(mesh_ray_closest_hit(m.mesh, o, dir, tmax, hit), 0);
    EXPECT_EQ(hit.t, t);  // overwritten although nothing is reported
}

TEST(MeshRayHit, ClosestWithLongSegmentAndNoFrontFaceReportsNothing) {
    // tmax + 0.1 rounds to tmax from about 2^21 on; only back faces here.
    OwnedMesh m(kTriangle, {0, 1, 2});
    // At 1e7 floats are 1 apart, so the sentinel equals tmax and would pass a t <= tmax check by
    // itself. The answer must therefore also depend on whether a triangle was accepted.
    for (float tmax : {1e7f, 3e38f}) {
        RayHit hit = untouched_hit();
        EXPECT_EQ(mesh_ray_closest_hit(m.mesh, Vec3{0.25f, 0.25f, -1.0f}, Vec3{0, 0, 1}, tmax, hit), 0) << tmax;
        EXPECT_EQ(mesh_ray_first_hit(m.mesh, Vec3{0.25f, 0.25f, -1.0f}, Vec3{0, 0, 1}, tmax, hit), 0) << tmax;
    }
    // A front face is still found with such a segment.
    RayHit hit;
    ASSERT_EQ(mesh_ray_closest_hit(m.mesh, Vec3{0.25f, 0.25f, 1.0f}, Vec3{0, 0, -1}, 1e7f, hit), 1);
    EXPECT_EQ(hit.t, 1.0f);
}

TEST(MeshRayHit, ClosestMatchesEveryTriangleTestOnBunny) {
    const ply_test::PlyMesh ply = load_data_mesh("bunny.ply");
    ASSERT_TRUE(ply.ok) << ply.error;
    OwnedMesh m(ply.vertices, to_indices(ply.indices));
    std::vector<TriangleData> triangles(m.triangle_count());
    for (CUINT32 t = 0; t < m.triangle_count(); ++t) triangles[t] = m.triangle(t);
    const aabb3f& b = m.mesh.box_set.global_bound;
    const Vec3 centre{(b.minX + b.maxX) * 0.5f, (b.minY + b.maxY) * 0.5f, (b.minZ + b.maxZ) * 0.5f};
    const float extent = std::max({b.maxX - b.minX, b.maxY - b.minY, b.maxZ - b.minZ});

    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, ply.vertex_count() - 1);
    int hits = 0;
    for (int q = 0; q < 200; ++q) {
        Vec3 away{gauss(rng), gauss(rng), gauss(rng)};
        const float len = std::sqrt(away.x * away.x + away.y * away.y + away.z * away.z);
        // Origins lie at distance extent from the centre. Half the box's diagonal is at most 0.87
        // extent, so each one starts outside the mesh's box.
        const Vec3 o{centre.x + away.x / len * extent, centre.y + away.y / len * extent,
                     centre.z + away.z / len * extent};
        const int v = pick(rng);
        // The direction is left unnormalised, so t = 1 falls on the chosen vertex: tmax 2 reaches
        // beyond it and 0.3 covers under a third of the way. Aiming at vertices also brings ties
        // between the triangles that share them.
        const Vec3 dir{ply.vertices[3 * v] - o.x, ply.vertices[3 * v + 1] - o.y, ply.vertices[3 * v + 2] - o.z};
        // Some segments stop short of the mesh.
        const float tmax = q % 5 == 0 ? 0.3f : 2.0f;

        RayHit best{};
        bool brute_found = false;
        for (CUINT32 t = 0; t < m.triangle_count(); ++t) {
            RayHit h;
            // The strict comparison keeps the lowest index among equal t, the same tie rule the
            // closest query follows.
            if (ray_triangle_hit(triangles[t], o, dir, tmax, h) && (!brute_found || h.t < best.t)) {
                h.triangle = t;
                best = h;
                brute_found = true;
            }
        }
        // Applied only after the least t is chosen, since the triangle test can accept a hit
        // marginally past tmax.
        brute_found = brute_found && best.t <= tmax;

        RayHit closest, first;
        const int c = mesh_ray_closest_hit(m.mesh, o, dir, tmax, closest);
        const int f = mesh_ray_first_hit(m.mesh, o, dir, tmax, first);
        ASSERT_TRUE(m.unlocked());
        ASSERT_EQ(c, brute_found ? 1 : 0) << "ray " << q;
        // This agreement holds for these seeded rays, not in general: a hit inside the far-end
        // tolerance gives 1 from the first-hit query and 0 from the closest one.
        EXPECT_EQ(f, c) << "ray " << q;
        if (!c) continue;
        ++hits;
        EXPECT_EQ(closest.triangle, best.triangle) << "ray " << q;
        EXPECT_EQ(closest.t, best.t) << "ray " << q;
        EXPECT_LE(closest.t, first.t);
        EXPECT_GT(dot(d3(closest.normal), d3(dir)), 0.0);
        // The point is on the reported triangle, at o + t dir.
        EXPECT_LT(point_triangle_distance(d3(closest.point), triangles[closest.triangle]), 1e-5 * extent);
        EXPECT_NEAR(closest.point.x, o.x + closest.t * dir.x, 1e-6f * extent);
    }
    // Keeps the comparison from passing with mostly empty results; 40 of the 200 rays use the
    // short tmax.
    EXPECT_GT(hits, 100);
}
