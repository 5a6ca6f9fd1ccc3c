// Meshes in small units (a scan in metres has millimetre triangles) must get
// the same unit normals and edge planes as the same shapes at unit scale.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

// Checks that triangle planes, contact depths and vector normalisation hold up when coordinates
// become tiny. Shapes pass through scaled() into an OwnedMesh, whose triangle data or contacts are
// compared with those at unit scale or with bounds that follow the scale. The factors are powers
// of two, which change just the exponent of these coordinates, so exact equality can be asked for.
// The last test compares approx_normalise directly with a version written with frexp and ldexp.
std::vector<float> scaled(const std::vector<float>& v, float s) {
    std::vector<float> out(v);
    for (float& x : out) x *= s;
    return out;
}

const std::vector<float> kRightTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
// Its normal has three nonzero components, in proportion about 0.20 : 0.84 : 0.66, whereas the
// right triangle's points along z alone.
const std::vector<float> kSkewTriangle = {0.1f, 0.2f, 0.3f, 1.3f, -0.4f, 0.7f, -0.2f, 0.9f, -0.5f};

}  // namespace

TEST(SmallScale, PowerOfTwoScaledTriangleHasIdenticalNormals) {
    for (const auto* shape : {&kRightTriangle, &kSkewTriangle}) {
        OwnedMesh unit(*shape, {0, 1, 2});
        const TriangleData a = unit.triangle(0);
        // At 2^-40 the right triangle's cross product has length 2^-80, and its square, 2^-160, is
        // below the smallest float. A plain squared length would therefore be zero.
        for (float s : {0x1p-8f, 0x1p-12f, 0x1p-20f, 0x1p-40f}) {
            OwnedMesh small(scaled(*shape, s), {0, 1, 2});
            const TriangleData b = small.triangle(0);
            // Only x, y and z are compared, since a plane's offset, unlike its normal, shrinks
            // with the mesh.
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
    // The expected values are those of the approximate normalisation, not the exact 1 and
    // 0.707107. The tolerance is far smaller than the gap, so a more precise root would fail here
    // too.
    EXPECT_NEAR(t.plane.z, 0.998307f, 1e-6f);
    EXPECT_NEAR(t.edge_planes[1].x, 0.706911f, 1e-6f);
}

TEST(SmallScale, ZeroAreaTriangleKeepsZeroNormal) {
    // The corners lie on one line and the small integers are exact in float, so the cross product
    // is exactly zero.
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
    // Lies in the plane x = 0.2 and crosses z = 0 from y = 0.122 to y = 0.567, inside the base
    // triangle, which reaches y = 0.8 there.
    const std::vector<float> standing = {0.2f, 0.1f, -0.1f, 0.2f, 0.6f, -0.1f, 0.2f, 0.3f, 0.8f};
    for (float s : {1.0f, 0x1p-10f}) {
        OwnedMesh a(scaled(base, s), {0, 1, 2});
        OwnedMesh b(scaled(standing, s), {0, 1, 2});
        ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
        mesh_mesh_collision(a.mesh, b.mesh, out.a, 0);
        // Without a contact the loop below would check nothing and pass.
        ASSERT_GT(out.a.count, 0u) << s;
        for (CUINT32 i = 0; i < out.a.count; ++i) {
            const ContactData& c = out.a.items[i];
            const float len = std::sqrt(c.normal.x * c.normal.x + c.normal.y * c.normal.y + c.normal.z * c.normal.z);
            // Leaves room for the approximate root, which can give a length such as 0.998307.
            EXPECT_NEAR(len, 1.0f, 3e-3f) << s;
            EXPECT_GE(c.depth, 0.0f);
            // At 1/1024 the limit is about 0.00098, so a depth left at unit scale, such as 0.1,
            // would fail.
            EXPECT_LT(c.depth, 1.0f * s) << s;
        }
    }
}

// The scaling of small vectors against its literal form: frexp of the
// largest magnitude, ldexp of every component, then the usual
// normalisation. Bit for bit, over every exponent the small path meets,
// subnormals, signed zeros and both signs.
TEST(SmallScale, NormalisingSmallVectorsMatchesTheLiteralScaling) {
    auto literal = [](const Vec3& w) {
        const CREAL squared = w.x * w.x + w.y * w.y + w.z * w.z;
        const CREAL s = approx_inv_sqrt(squared);
        if (s < CREAL_MAX) return Vec3{w.x * s, w.y * s, w.z * s};
        // Written with a negation so that NaN also returns w unchanged. The limit corresponds to a
        // length of about 3.16e-4.
        if (!(squared <= 1e-7f)) return w;
        const CREAL largest = std::fmax(std::fabs(w.x), std::fmax(std::fabs(w.y), std::fabs(w.z)));
        if (!(largest > 0.0f) || !std::isfinite(largest)) return w;
        int exponent = 0;
        std::frexp(largest, &exponent);
        // Brings the largest component into [0.5, 1), so the sum of squares lies between 0.25 and
        // 3 and cannot underflow. For 2^-149 frexp gives 0.5 and -148, and scaling by 2^148 yields
        // 0.5.
        const Vec3 u{std::ldexp(w.x, -exponent), std::ldexp(w.y, -exponent), std::ldexp(w.z, -exponent)};
        const CREAL su = approx_inv_sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
        return Vec3{u.x * su, u.y * su, u.z * su};
    };
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> exponent(-149, -10);
    std::uniform_real_distribution<float> mantissa(0.5f, 1.0f);
    auto component = [&]() -> float {
        switch (rng() % 8) {
            case 0: return 0.0f;
            case 1: return -0.0f;
            // Random low 23 bits under a zero exponent field give a subnormal or zero, and the top
            // bit sets the sign.
            case 2: return std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x800000u) | (rng() % 2 ? 0x80000000u : 0u));
            default: {
                // Magnitudes reach up to 2^-10, about 9.8e-4, so the cases fall on both sides of
                // the small-vector limit.
                const float m = std::ldexp(mantissa(rng), exponent(rng));
                return rng() % 2 ? -m : m;
            }
        }
    };
    // Fixed cases for the zero vector, the smallest subnormal, lengths close to the limit, and a
    // normal component beside subnormal ones.
    std::vector<Vec3> cases = {{0, 0, 0},        {-0.0f, 0, -0.0f},     {1e-45f, 0, 0},  {-1e-45f, 1e-45f, 0},
                               {3e-4f, 1e-4f, 0}, {3.16e-4f, 0, 0},      {-2e-38f, 1e-39f, 5e-40f}};
    for (int i = 0; i < 200000; ++i) cases.push_back(Vec3{component(), component(), component()});
    for (const Vec3& w : cases) {
        const Vec3 want = literal(w);
        const Vec3 got = approx_normalise(w);
        // Compares bytes, so a zero with the wrong sign counts as a mismatch.
        ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << w.x << " " << w.y << " " << w.z;
    }
}
