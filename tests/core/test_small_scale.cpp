// Meshes in small units (a scan in metres has millimetre triangles) must get
// the same unit normals and edge planes as the same shapes at unit scale.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

std::vector<float> scaled(const std::vector<float>& v, float s) {
    std::vector<float> out(v);
    for (float& x : out) x *= s;
    return out;
}

const std::vector<float> kRightTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::vector<float> kSkewTriangle = {0.1f, 0.2f, 0.3f, 1.3f, -0.4f, 0.7f, -0.2f, 0.9f, -0.5f};

}  // namespace

TEST(SmallScale, PowerOfTwoScaledTriangleHasIdenticalNormals) {
    for (const auto* shape : {&kRightTriangle, &kSkewTriangle}) {
        OwnedMesh unit(*shape, {0, 1, 2});
        const TriangleData a = unit.triangle(0);
        for (float s : {0x1p-8f, 0x1p-12f, 0x1p-20f, 0x1p-40f}) {
            OwnedMesh small(scaled(*shape, s), {0, 1, 2});
            const TriangleData b = small.triangle(0);
            EXPECT_EQ(a.plane.x, b.plane.x) << s;
            EXPECT_EQ(a.plane.y, b.plane.y) << s;
            EXPECT_EQ(a.plane.z, b.plane.z) << s;
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(a.edge_planes[k].x, b.edge_planes[k].x) << s << " edge " << k;
                EXPECT_EQ(a.edge_planes[k].y, b.edge_planes[k].y) << s << " edge " << k;
                EXPECT_EQ(a.edge_planes[k].z, b.edge_planes[k].z) << s << " edge " << k;
            }
        }
    }
}

TEST(SmallScale, UnitTriangleKeepsItsExactPlanes) {
    OwnedMesh unit(kRightTriangle, {0, 1, 2});
    const TriangleData t = unit.triangle(0);
    EXPECT_NEAR(t.plane.z, 0.998307f, 1e-6f);
    EXPECT_NEAR(t.edge_planes[1].x, 0.706911f, 1e-6f);
}

TEST(SmallScale, ZeroAreaTriangleKeepsZeroNormal) {
    OwnedMesh flat({0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2});
    const TriangleData t = flat.triangle(0);
    EXPECT_EQ(t.plane.x, 0.0f);
    EXPECT_EQ(t.plane.y, 0.0f);
    EXPECT_EQ(t.plane.z, 0.0f);
    EXPECT_EQ(t.plane.w, 0.0f);
}

TEST(SmallScale, MeshMeshDepthScalesWithTheMesh) {
    // A standing triangle piercing the unit right triangle, at unit scale
    // and at 1/1024 scale: depths scale by the factor, normals are equal.
    const std::vector<float> base = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<float> standing = {0.2f, 0.1f, -0.1f, 0.2f, 0.6f, -0.1f, 0.2f, 0.3f, 0.8f};
    for (float s : {1.0f, 0x1p-10f}) {
        OwnedMesh a(scaled(base, s), {0, 1, 2});
        OwnedMesh b(scaled(standing, s), {0, 1, 2});
        ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
        mesh_mesh_collision(a.mesh, b.mesh, out.a, 0);
        ASSERT_GT(out.a.count, 0u) << s;
        for (CUINT32 i = 0; i < out.a.count; ++i) {
            const ContactData& c = out.a.items[i];
            const float len = std::sqrt(c.normal.x * c.normal.x + c.normal.y * c.normal.y + c.normal.z * c.normal.z);
            EXPECT_NEAR(len, 1.0f, 3e-3f) << s;
            EXPECT_GE(c.depth, 0.0f);
            EXPECT_LT(c.depth, 1.0f * s) << s;
        }
    }
}
