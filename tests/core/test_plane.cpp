// Mesh-plane query: vertices on or behind the plane with their penetration,
// the bound test that skips meshes in front, and first_only.
#include <gtest/gtest.h>

#include <random>

#include "shapes_support.h"

using namespace shapes_test;

namespace {

// Spans z from 0 to 2; vertex 5 belongs to no triangle.
const std::vector<float> kVertices = {0, 0, 0, 1, 0, 0.5f, 0, 1, 1, 1, 1, 1.5f, 0, 0, 2, 2, 2, 0.25f};
const std::vector<std::uint32_t> kIndices = {0, 1, 2, 1, 3, 2, 2, 3, 4};

struct Reported {
    CUINT32 vertex;
    float penetration;
};

void expect_reported(const DynArray<Vec4>& out, const std::vector<Reported>& expected) {
    ASSERT_EQ(out.count, expected.size());
    for (CUINT32 i = 0; i < out.count; ++i) {
        const CUINT32 v = expected[i].vertex;
        EXPECT_EQ(out.items[i].x, kVertices[3 * v]) << i;
        EXPECT_EQ(out.items[i].y, kVertices[3 * v + 1]) << i;
        EXPECT_EQ(out.items[i].z, kVertices[3 * v + 2]) << i;
        EXPECT_EQ(out.items[i].w, expected[i].penetration) << i;
    }
}

}  // namespace

TEST(MeshPlaneCollision, ReportsVerticesBehindInVertexOrder) {
    OwnedMesh m(kVertices, kIndices);
    ScopedDynArray<Vec4> out;
    struct Case {
        Vec4 plane;
        std::uint8_t first_only;
        std::vector<Reported> expected;
    } cases[] = {
        // Penetration 1 - z; the vertex at z = 1 has penetration 0 and the
        // vertex no triangle uses is reported too.
        {{0, 0, 1, 1}, 0, {{0, 1.0f}, {1, 0.5f}, {2, 0.0f}, {5, 0.75f}}},
        // The normal's length scales the penetration: 2 - 2z.
        {{0, 0, 2, 2}, 0, {{0, 2.0f}, {1, 1.0f}, {2, 0.0f}, {5, 1.5f}}},
        // first_only: the lowest-numbered vertex behind.
        {{0, 0, 1, 1}, 1, {{0, 1.0f}}},
        {{0, 0, -1, -1.2f}, 1, {{3, 0.3f}}},
        // Wholly behind: every vertex.
        {{0, 0, 1, 10}, 0, {{0, 10}, {1, 9.5f}, {2, 9}, {3, 8.5f}, {4, 8}, {5, 9.75f}}},
        // Wholly in front: the bound test returns at once.
        {{0, 0, 1, -5}, 0, {}},
        // Straddling the bound but no vertex behind.
        {{1, 1, 0, -0.5f}, 0, {}},
    };
    for (const Case& k : cases) {
        out.a.count = 7;  // stale contents are dropped
        mesh_plane_collision(m.mesh, k.plane, out.a, k.first_only);
        EXPECT_TRUE(m.unlocked());
        SCOPED_TRACE(testing::Message() << "plane " << k.plane.x << " " << k.plane.y << " " << k.plane.z << " "
                                        << k.plane.w);
        // 1.2 - z is not exact in floats: compare that one with the float
        // expression the query uses.
        if (k.plane.w == -1.2f) {
            ASSERT_EQ(out.a.count, 1u);
            EXPECT_EQ(out.a.items[0].z, 1.5f);
            EXPECT_EQ(out.a.items[0].w, -(-1.5f - -1.2f));
            continue;
        }
        expect_reported(out.a, k.expected);
    }
}

TEST(MeshPlaneCollision, GrowsPastInitialCapacity) {
    // 300 vertices in a row, all behind the plane z = 1.
    std::vector<float> v;
    std::vector<std::uint32_t> idx;
    for (int i = 0; i < 300; ++i) {
        v.insert(v.end(), {static_cast<float>(i), static_cast<float>(i % 2), 0.0f});
        if (i >= 2) idx.insert(idx.end(), {static_cast<std::uint32_t>(i - 2), static_cast<std::uint32_t>(i - 1),
                                           static_cast<std::uint32_t>(i)});
    }
    OwnedMesh m(v, idx);
    ScopedDynArray<Vec4> out;
    mesh_plane_collision(m.mesh, Vec4{0, 0, 1, 1}, out.a, 0);
    ASSERT_EQ(out.a.count, 300u);
    EXPECT_EQ(out.a.capacity, 320u);  // 64 + 64 + ... grown by 64 each time
    for (CUINT32 i = 0; i < 300; ++i) EXPECT_EQ(out.a.items[i].x, static_cast<float>(i));
}

TEST(MeshPlaneCollision, MatchesEveryVertexTestOnBunny) {
    const ply_test::PlyMesh ply = load_data_mesh("bunny.ply");
    ASSERT_TRUE(ply.ok) << ply.error;
    OwnedMesh m(ply.vertices, to_indices(ply.indices));
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pick(0, ply.vertex_count() - 1);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    ScopedDynArray<Vec4> out;
    for (int q = 0; q < 100; ++q) {
        const Vec3 n{gauss(rng), gauss(rng), gauss(rng)};
        const int p = pick(rng);
        // Planes through a vertex, and some pushed past the whole mesh.
        const float shift = q % 4 == 0 ? 10.0f : (q % 4 == 1 ? -10.0f : 0.0f);
        const float d = n.x * ply.vertices[3 * p] + n.y * ply.vertices[3 * p + 1] + n.z * ply.vertices[3 * p + 2] +
                        shift;
        const Vec4 plane{n.x, n.y, n.z, d};
        mesh_plane_collision(m.mesh, plane, out.a, 0);
        ASSERT_TRUE(m.unlocked());
        std::vector<Vec4> expected;
        for (int i = 0; i < ply.vertex_count(); ++i) {
            const float x = ply.vertices[3 * i], y = ply.vertices[3 * i + 1], z = ply.vertices[3 * i + 2];
            const float r = x * plane.x + plane.y * y + plane.z * z - plane.w;
            if (r <= 0.0f) expected.push_back(Vec4{x, y, z, -r});
        }
        ASSERT_EQ(out.a.count, expected.size()) << "plane " << q;
        for (CUINT32 i = 0; i < out.a.count; ++i) {
            EXPECT_EQ(std::memcmp(&out.a.items[i], &expected[i], sizeof(Vec4)), 0) << "plane " << q << " item " << i;
        }
        mesh_plane_collision(m.mesh, plane, out.a, 1);
        ASSERT_EQ(out.a.count, expected.empty() ? 0u : 1u);
        if (!expected.empty()) {
            EXPECT_EQ(std::memcmp(&out.a.items[0], &expected[0], sizeof(Vec4)), 0);
        }
    }
}
