// Triangle-triangle contacts, the clipping stage, and mesh-mesh collision
// on hand-made triangles and on the bunny test mesh.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "core/collision/triangle_triangle.h"
#include "ply_reader.h"

using namespace colmesh;

namespace {

struct TestMesh {
    BufferManagerPair pair;
    MeshData mesh;
    TestMesh(const std::vector<Vec3>& vertices, const std::vector<CUINT32>& indices, const Mat4* transform = nullptr) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, vertices.data(), static_cast<CUINT32>(vertices.size()), indices.data(),
                              static_cast<CUINT32>(indices.size()));
        if (transform) set_mesh_transform(mesh, transform->m);
        update_mesh_data(mesh);
    }
    ~TestMesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    TestMesh(const TestMesh&) = delete;
    TestMesh& operator=(const TestMesh&) = delete;

    CUINT32 triangle_count() const { return mesh_triangle_count(mesh); }
    TriangleData triangle(CUINT32 t) {
        TriangleData d;
        lock_mesh_work_data(mesh);
        get_triangle_data(mesh, t, d);
        unlock_mesh_work_data(mesh);
        return d;
    }
    bool unlocked() const {
        const BufferRecord* ri = buffer_record(mesh.indices.buffer);
        const BufferRecord* rv = buffer_record(mesh.transformed_vertices.buffer);
        return mesh.indices.data == nullptr && mesh.transformed_vertices.data == nullptr && ri && rv &&
               ri->lock_count == 0 && rv->lock_count == 0;
    }
};

TriangleData triangle_data(Vec3 a, Vec3 b, Vec3 c) {
    TestMesh m({a, b, c}, {0, 1, 2});
    return m.triangle(0);
}

Mat4 translation(CREAL x, CREAL y, CREAL z) {
    return Mat4{{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

void expect_vec3_near(const Vec3& a, const Vec3& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

bool same_bits(const Vec3& a, const Vec3& b) { return std::memcmp(&a, &b, sizeof(Vec3)) == 0; }

struct Result {
    ScopedDynArray<ContactData> arr{CONTACT_ARRAY_CAPACITY};
    CUINT32 count() const { return arr.a.count; }
    const ContactData& operator[](CUINT32 i) const { return arr.a.items[i]; }
};

// T1 in z = 0 and T2 below it at z = -0.1, listed in reverse order so the
// two normals face each other.
const Vec3 T1_A{0, 0, 0}, T1_B{1, 0, 0}, T1_C{0, 1, 0};
const Vec3 T2_A{0, 0, -0.1f}, T2_B{0, 1, -0.1f}, T2_C{1, 0, -0.1f};

// Coplanar with T1 and of the same winding; cuts T1's corner at the origin.
const Vec3 CO_A{0.5f, -0.5f, 0}, CO_B{0.5f, 1, 0}, CO_C{-0.5f, 0.5f, 0};

}  // namespace

// ---- clipping stage --------------------------------------------------------

TEST(ClipPolygon, KeepsInsideAndNearPlaneVertices) {
    const Vec3 tri[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Vec3 out[CLIP_POLYGON_MAX_VERTICES];
    // Vertices 5e-8 outside the plane still count as inside ...
    ASSERT_EQ(clip_polygon_by_plane(tri, 3, Vec4{-1, 0, 0, -5e-8f}, out), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(out[k], tri[k]));
    // ... 1.5e-7 outside they are clipped: crossing, vertex 1, crossing.
    ASSERT_EQ(clip_polygon_by_plane(tri, 3, Vec4{-1, 0, 0, -1.5e-7f}, out), 3u);
    EXPECT_NEAR(out[0].x, 1.5e-7f, 1e-9f);
    EXPECT_TRUE(same_bits(out[1], tri[1]));
    EXPECT_NEAR(out[2].x, 1.5e-7f, 1e-7f);  // from (1, 0, 0): rounding near 1
    EXPECT_NEAR(out[2].y, 1.0f, 1e-6f);
    // Wholly outside.
    EXPECT_EQ(clip_polygon_by_plane(tri, 3, Vec4{1, 0, 0, -1}, out), 0u);
    EXPECT_EQ(clip_polygon_by_plane(tri, 0, Vec4{1, 0, 0, 1}, out), 0u);
    // Cutting vertex 1 off: crossing into the outside, then crossing back.
    ASSERT_EQ(clip_polygon_by_plane(tri, 3, Vec4{1, 0, 0, 0.5f}, out), 4u);
    expect_vec3_near(out[0], Vec3{0, 0, 0}, 0);
    expect_vec3_near(out[1], Vec3{0.5f, 0, 0}, 1e-7f);
    expect_vec3_near(out[2], Vec3{0.5f, 0.5f, 0}, 1e-7f);
    expect_vec3_near(out[3], Vec3{0, 1, 0}, 0);
}

TEST(ClipPolygon, OutputStopsAtEightVertices) {
    Vec3 octagon[8];
    for (int k = 0; k < 8; ++k) {
        const double a = k * 3.14159265358979 / 4.0;
        octagon[k] = Vec3{static_cast<CREAL>(std::cos(a)), static_cast<CREAL>(std::sin(a)), 0};
    }
    // Cutting off vertex 3 alone would give nine vertices; the last (vertex 7) is dropped.
    const Vec3 dir = octagon[3];
    const Vec4 plane{dir.x, dir.y, 0, 0.9f};
    Vec3 out[CLIP_POLYGON_MAX_VERTICES];
    ASSERT_EQ(clip_polygon_by_plane(octagon, 8, plane, out), 8u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(out[k], octagon[k]));
    for (int k = 3; k < 5; ++k) EXPECT_NEAR(dir.x * out[k].x + dir.y * out[k].y, 0.9f, 1e-6f);
    for (int k = 5; k < 8; ++k) EXPECT_TRUE(same_bits(out[k], octagon[k - 1]));
    // Cutting off vertex 0: the closing crossing is the ninth and is dropped.
    const Vec4 plane0{1, 0, 0, 0.9f};
    ASSERT_EQ(clip_polygon_by_plane(octagon, 8, plane0, out), 8u);
    EXPECT_NEAR(out[0].x, 0.9f, 1e-6f);
    for (int k = 1; k < 8; ++k) EXPECT_TRUE(same_bits(out[k], octagon[k]));
}

// ---- triangle-triangle -----------------------------------------------------

TEST(TriangleTriangle, FacingParallelPairTiesToFirstPass) {
    const TriangleData t1 = triangle_data(T1_A, T1_B, T1_C);
    const TriangleData t2 = triangle_data(T2_A, T2_B, T2_C);
    TriangleContact c;
    ASSERT_EQ(triangle_triangle_contact(t1, t2, c), 1);
    EXPECT_DOUBLE_EQ(static_cast<double>(c.depth), 0.0998307168483734);
    EXPECT_EQ(c.normal.x, 0.0f);
    EXPECT_EQ(c.normal.y, 0.0f);
    EXPECT_NEAR(c.normal.z, -0.998307f, 1e-6f);
    EXPECT_EQ(c.normal.z, -t1.plane.z);
    ASSERT_EQ(c.point_count, 3u);  // T2's vertices, in T2's order
    EXPECT_TRUE(same_bits(c.points[0], T2_A));
    EXPECT_TRUE(same_bits(c.points[1], T2_B));
    EXPECT_TRUE(same_bits(c.points[2], T2_C));
}

TEST(TriangleTriangle, SameWindingParallelPairDoesNotTouch) {
    const TriangleData t1 = triangle_data(T1_A, T1_B, T1_C);
    const TriangleData t2 = triangle_data(T2_A, T2_C, T2_B);
    TriangleContact c;
    EXPECT_EQ(triangle_triangle_contact(t1, t2, c), 0);
}

TEST(TriangleTriangle, ShallowerSecondPassReportsSecondNormal) {
    // T2 faces T1 but is tilted: its deepest vertex is 0.2 below T1, while
    // T1's deepest vertex lies only about 0.198 behind T2's plane.
    const TriangleData t1 = triangle_data(T1_A, T1_B, T1_C);
    const TriangleData t2 = triangle_data(Vec3{0, 0, -0.2f}, Vec3{0, 1, -0.1f}, Vec3{1, 0, -0.1f});
    TriangleContact c;
    ASSERT_EQ(triangle_triangle_contact(t1, t2, c), 1);
    EXPECT_LT(c.depth, 0.2f * t1.plane.z);
    EXPECT_NEAR(c.depth, 0.2 / std::sqrt(1.02), 2e-3);
    EXPECT_TRUE(same_bits(c.normal, Vec3{t2.plane.x, t2.plane.y, t2.plane.z}));
    ASSERT_EQ(c.point_count, 1u);
    EXPECT_TRUE(same_bits(c.points[0], T1_A));  // a point of T1
}

TEST(TriangleTriangle, CoplanarOverlapHasDepthZeroAndTheClippedPolygon) {
    const TriangleData t1 = triangle_data(T1_A, T1_B, T1_C);
    const TriangleData t2 = triangle_data(CO_A, CO_B, CO_C);
    TriangleContact c;
    ASSERT_EQ(triangle_triangle_contact(t1, t2, c), 1);
    EXPECT_EQ(c.depth, 0.0f);
    EXPECT_TRUE(same_bits(c.normal, Vec3{-t1.plane.x, -t1.plane.y, -t1.plane.z}));
    // T2 clipped by T1's edges 0, 1, 2 in turn; the corner at the origin
    // lies on edge plane 2 and comes out twice (crossing and vertex).
    const Vec3 expected[] = {{0.5f, 0, 0}, {0.5f, 0.5f, 0}, {1.0f / 6, 5.0f / 6, 0},
                             {0, 0.75f, 0},  {0, 0, 0},        {0, 0, 0}};
    ASSERT_EQ(c.point_count, 6u);
    for (CUINT32 k = 0; k < 6; ++k) expect_vec3_near(c.points[k], expected[k], 1e-6f);
}

TEST(TriangleTriangle, CoplanarDisjointDoesNotTouch) {
    const TriangleData t1 = triangle_data(T1_A, T1_B, T1_C);
    const TriangleData t2 = triangle_data(Vec3{2, 0, 0}, Vec3{3, 0, 0}, Vec3{2, 1, 0});
    TriangleContact c;
    EXPECT_EQ(triangle_triangle_contact(t1, t2, c), 0);
    EXPECT_EQ(triangle_triangle_contact(t2, t1, c), 0);
}

// ---- mesh-mesh on hand-made triangles ---------------------------------------

TEST(MeshMesh, PlaneSideRejectionSkipsParallelPairWithOverlappingBoxes) {
    // A tilted version of the facing parallel pair: the boxes overlap (a
    // flat pair would already be separated in z by the pair search), each
    // triangle lies wholly on one side of the other's plane, and yet the
    // triangle test alone reports a contact.
    TestMesh m1({{0, 0, 0}, {1, 0, 0.2f}, {0, 1, 0}}, {0, 1, 2});
    TestMesh m2({{0, 0, -0.1f}, {0, 1, -0.1f}, {1, 0, 0.1f}}, {0, 1, 2});
    ScopedDynArray<IndexPair> pairs;
    boxset_pairs_brute(m1.mesh.box_set, m2.mesh.box_set, pairs.a);
    ASSERT_EQ(pairs.a.count, 1u);
    TriangleContact c;
    ASSERT_EQ(triangle_triangle_contact(m1.triangle(0), m2.triangle(0), c), 1);

    Result out;
    mesh_mesh_collision(m1.mesh, m2.mesh, out.arr.a, 0);
    EXPECT_EQ(out.count(), 0u);
    EXPECT_TRUE(m1.unlocked());
    EXPECT_TRUE(m2.unlocked());
}

TEST(MeshMesh, FlatParallelPairGivesNothing) {
    TestMesh m1({T1_A, T1_B, T1_C}, {0, 1, 2});
    TestMesh m2({T2_A, T2_B, T2_C}, {0, 1, 2});
    Result out;
    mesh_mesh_collision(m1.mesh, m2.mesh, out.arr.a, 0);
    EXPECT_EQ(out.count(), 0u);
}

TEST(MeshMesh, CoplanarOverlapContactsAndFirstOnly) {
    TestMesh m1({T1_A, T1_B, T1_C}, {0, 1, 2});
    TestMesh m2({CO_A, CO_B, CO_C}, {0, 1, 2});
    struct Case {
        int first_only;
        CUINT32 count;
    };
    // Six clipped points, two of them at the origin: five keys. Only the
    // value 1 asks for the first contact alone.
    for (const Case& cs : {Case{0, 5}, Case{2, 5}, Case{1, 1}}) {
        Result out;
        dynarray_append(out.arr.a, ContactData{});  // stale contents are discarded
        mesh_mesh_collision(m1.mesh, m2.mesh, out.arr.a, cs.first_only);
        ASSERT_EQ(out.count(), cs.count) << "first_only=" << cs.first_only;
        for (CUINT32 k = 0; k < out.count(); ++k) {
            EXPECT_EQ(out[k].handle1, &m1.mesh);
            EXPECT_EQ(out[k].handle2, &m2.mesh);
            EXPECT_EQ(out[k].feature1, 0u);
            EXPECT_EQ(out[k].feature2, 0u);
            EXPECT_EQ(out[k].depth, 0.0f);
        }
        if (cs.first_only == 1) expect_vec3_near(out[0].point, Vec3{0.5f, 0, 0}, 1e-6f);
        EXPECT_TRUE(m1.unlocked());
        EXPECT_TRUE(m2.unlocked());
    }
}

TEST(MeshMesh, DisjointBoundsAndTouchlessOverlapLeaveOutEmptyAndUnlocked) {
    TestMesh m1({T1_A, T1_B, T1_C}, {0, 1, 2});
    const Mat4 far = translation(10, 0, 0);
    TestMesh m2({CO_A, CO_B, CO_C}, {0, 1, 2}, &far);
    // Boxes overlap, triangles do not touch: a sliver beside the hypotenuse.
    TestMesh m3({{0.9f, 0.9f, 0}, {1, 0.9f, 0}, {0.9f, 1, 0}}, {0, 1, 2});
    for (MeshData* other : {&m2.mesh, &m3.mesh}) {
        Result out;
        dynarray_append(out.arr.a, ContactData{});
        mesh_mesh_collision(m1.mesh, *other, out.arr.a, 0);
        EXPECT_EQ(out.count(), 0u);
        EXPECT_TRUE(m1.unlocked());
        EXPECT_TRUE(m2.unlocked());
        EXPECT_TRUE(m3.unlocked());
    }
}

TEST(MeshMesh, EmptyMeshAndMeshAgainstItself) {
    TestMesh m1({T1_A, T1_B, T1_C, CO_A, CO_B, CO_C}, {0, 1, 2, 3, 4, 5});
    TestMesh empty({T1_A}, {0, 0});  // fewer than three indices: no triangle
    Result out;
    mesh_mesh_collision(m1.mesh, empty.mesh, out.arr.a, 0);
    EXPECT_EQ(out.count(), 0u);
    mesh_mesh_collision(m1.mesh, m1.mesh, out.arr.a, 0);
    EXPECT_GT(out.count(), 0u);
    EXPECT_TRUE(m1.unlocked());
}

// ---- mesh-mesh on the bunny ---------------------------------------------------

namespace {

struct PlyData {
    std::vector<Vec3> vertices;
    std::vector<CUINT32> indices;
};

const PlyData& bunny() {
    static const PlyData data = [] {
        const ply_test::PlyMesh m = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/bunny.ply");
        PlyData d;
        if (!m.ok) return d;
        for (std::size_t k = 0; k + 2 < m.vertices.size(); k += 3)
            d.vertices.push_back(Vec3{m.vertices[k], m.vertices[k + 1], m.vertices[k + 2]});
        for (std::int32_t i : m.indices) d.indices.push_back(static_cast<CUINT32>(i));
        return d;
    }();
    return data;
}

// A bunny with only its first triangle_count triangles (all vertices kept).
std::unique_ptr<TestMesh> bunny_mesh(CUINT32 triangle_count, const Mat4* transform) {
    std::vector<CUINT32> idx(bunny().indices.begin(), bunny().indices.begin() + 3 * triangle_count);
    return std::make_unique<TestMesh>(bunny().vertices, idx, transform);
}

// Every contact names a pair of triangles that touch and carries exactly
// what the triangle test reports for that pair; keys strictly ascend.
void check_contacts(TestMesh& m1, TestMesh& m2, const Result& out) {
    for (CUINT32 k = 0; k < out.count(); ++k) {
        const ContactData& c = out[k];
        ASSERT_EQ(c.handle1, &m1.mesh);
        ASSERT_EQ(c.handle2, &m2.mesh);
        ASSERT_LT(c.feature1, m1.triangle_count());
        ASSERT_LT(c.feature2, m2.triangle_count());
        EXPECT_TRUE(aabb_overlap(m1.mesh.box_set.boxes[c.feature1], m2.mesh.box_set.boxes[c.feature2]));
        TriangleContact tc;
        ASSERT_EQ(triangle_triangle_contact(m1.triangle(c.feature1), m2.triangle(c.feature2), tc), 1);
        EXPECT_EQ(c.depth, tc.depth);
        EXPECT_TRUE(same_bits(c.normal, tc.normal));
        bool found = false;
        for (CUINT32 p = 0; p < tc.point_count; ++p) found = found || same_bits(c.point, tc.points[p]);
        EXPECT_TRUE(found) << "contact " << k;
        EXPECT_GE(c.depth, 0.0f);
        const double len = std::sqrt(double(c.normal.x) * c.normal.x + double(c.normal.y) * c.normal.y +
                                     double(c.normal.z) * c.normal.z);
        EXPECT_NEAR(len, 1.0, 0.005);
        if (k > 0) {
            EXPECT_LT(contact_key(out[k - 1].point), contact_key(c.point));
        }
    }
}

void expect_same_contacts(const Result& a, const Result& b) {
    ASSERT_EQ(a.count(), b.count());
    for (CUINT32 k = 0; k < a.count(); ++k) {
        const ContactData& x = a[k];
        const ContactData& y = b[k];
        EXPECT_TRUE(same_bits(x.point, y.point) && same_bits(x.normal, y.normal) && x.depth == y.depth &&
                    x.handle1 == y.handle1 && x.handle2 == y.handle2 && x.feature1 == y.feature1 &&
                    x.feature2 == y.feature2)
            << "contact " << k;
    }
}

}  // namespace

class BunnyMeshMesh : public ::testing::Test {
protected:
    void SetUp() override {
        if (bunny().indices.empty()) GTEST_SKIP() << "bunny.ply not readable";
    }
};

TEST_F(BunnyMeshMesh, SortedPathInvariantsAndDeterminism) {
    const Mat4 shift = translation(1.0f, 0.5f, 0.3f);
    auto m1 = bunny_mesh(3674, nullptr);
    auto m2 = bunny_mesh(3674, &shift);
    ASSERT_TRUE(boxset_has_sort_data(m1->mesh.box_set));
    ASSERT_TRUE(boxset_has_sort_data(m2->mesh.box_set));
    Result first, second;
    mesh_mesh_collision(m1->mesh, m2->mesh, first.arr.a, 0);
    EXPECT_GT(first.count(), 100u);  // the merged set outgrows the initial capacity
    EXPECT_TRUE(m1->unlocked());
    EXPECT_TRUE(m2->unlocked());
    check_contacts(*m1, *m2, first);
    mesh_mesh_collision(m1->mesh, m2->mesh, second.arr.a, 0);
    expect_same_contacts(first, second);
}

TEST_F(BunnyMeshMesh, BrutePathInvariantsAndDeterminism) {
    // 599 triangles: no sort data, the exhaustive search is used; also a
    // small mesh against a large one.
    const Mat4 shift = translation(1.0f, 0.5f, 0.3f);
    auto small1 = bunny_mesh(599, nullptr);
    auto small2 = bunny_mesh(599, &shift);
    auto large2 = bunny_mesh(3674, &shift);
    ASSERT_FALSE(boxset_has_sort_data(small1->mesh.box_set));
    for (TestMesh* other : {small2.get(), large2.get()}) {
        Result first, second;
        mesh_mesh_collision(small1->mesh, other->mesh, first.arr.a, 0);
        EXPECT_GT(first.count(), 0u);
        EXPECT_TRUE(small1->unlocked());
        EXPECT_TRUE(other->unlocked());
        check_contacts(*small1, *other, first);
        mesh_mesh_collision(small1->mesh, other->mesh, second.arr.a, 0);
        expect_same_contacts(first, second);
    }
}

TEST_F(BunnyMeshMesh, FirstOnlyGivesTheFirstContactOfPairOrder) {
    const Mat4 shift = translation(1.0f, 0.5f, 0.3f);
    auto m1 = bunny_mesh(3674, nullptr);
    auto m2 = bunny_mesh(3674, &shift);
    auto s1 = bunny_mesh(599, nullptr);
    struct Case {
        TestMesh* a;
        bool sorted;
    };
    for (const Case& cs : {Case{m1.get(), true}, Case{s1.get(), false}}) {
        Result out;
        mesh_mesh_collision(cs.a->mesh, m2->mesh, out.arr.a, 1);
        ASSERT_EQ(out.count(), 1u);
        EXPECT_TRUE(cs.a->unlocked());
        EXPECT_TRUE(m2->unlocked());
        // The first candidate pair (in the search's order) that survives
        // the plane test and touches gives the contact, with its first point.
        ScopedDynArray<IndexPair> pairs;
        if (cs.sorted)
            boxset_pairs_sorted(cs.a->mesh.box_set, m2->mesh.box_set, pairs.a);
        else
            boxset_pairs_brute(cs.a->mesh.box_set, m2->mesh.box_set, pairs.a);
        bool found = false;
        for (CUINT32 k = 0; k < pairs.a.count && !found; ++k) {
            const TriangleData t1 = cs.a->triangle(pairs.a.items[k].first);
            const TriangleData t2 = m2->triangle(pairs.a.items[k].second);
            auto side = [](const Vec4& pl, const TriangleData& t) {
                CREAL s[3];
                for (int i = 0; i < 3; ++i)
                    s[i] = pl.x * t.vertices[i].x + pl.y * t.vertices[i].y + pl.z * t.vertices[i].z - pl.w;
                return s[1] * s[0] > 0 && s[2] * s[0] > 0;
            };
            TriangleContact tc;
            if (side(t2.plane, t1) || side(t1.plane, t2) || !triangle_triangle_contact(t1, t2, tc)) continue;
            found = true;
            EXPECT_EQ(out[0].feature1, pairs.a.items[k].first);
            EXPECT_EQ(out[0].feature2, pairs.a.items[k].second);
            EXPECT_TRUE(same_bits(out[0].point, tc.points[0]));
        }
        EXPECT_TRUE(found);
    }
}
