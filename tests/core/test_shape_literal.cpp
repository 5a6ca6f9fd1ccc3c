// Sphere and capsule queries against the literal procedure: every box of
// the fully updated mesh scanned in index order, each overlapping
// triangle read with its cached planes, tested, and the contacts merged.
// The queries under test find their candidates through the hierarchy at a
// lazily applied pose and compute planes from the candidates' own world
// vertices; their answers must be the literal ones bit for bit, at every
// stage of a pose and on the fallback paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/mesh/mesh_world.h"
#include "core/mesh/triangle_planes.h"
#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

struct Shape {
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
};

// A wavy height field of cx * cy cells (two triangles each) of `cell`
// units, shifted by `offset` along x.
Shape height_field(int cx, int cy, float cell, float offset) {
    Shape s;
    for (int j = 0; j <= cy; ++j)
        for (int i = 0; i <= cx; ++i) {
            const float x = cell * i, y = cell * j;
            const float z = cell * 3.0f * std::sin(0.7f * i) * std::cos(0.5f * j);
            s.vertices.insert(s.vertices.end(), {x + offset, y, z});
        }
    const std::uint32_t row = cx + 1;
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            const std::uint32_t a = j * row + i, b = a + 1, c = a + row, d = c + 1;
            s.indices.insert(s.indices.end(), {a, b, d, a, d, c});
        }
    return s;
}

// Random small triangles with duplicates, collinear and point triangles.
Shape soup(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> pos(-1.0f, 1.0f), edge(0.0f, 0.15f);
    Shape s;
    for (int t = 0; t < n; ++t) {
        const std::uint32_t base = static_cast<std::uint32_t>(s.vertices.size() / 3);
        if (t % 9 == 8) {
            const std::uint32_t earlier = static_cast<std::uint32_t>(rng() % t);
            for (int k = 0; k < 3; ++k) s.indices.push_back(s.indices[3 * earlier + k]);
            continue;
        }
        const float x = pos(rng), y = pos(rng), z = pos(rng), dx = edge(rng), dy = edge(rng), dz = edge(rng);
        if (t % 11 == 10)
            s.vertices.insert(s.vertices.end(), {x, y, z, x, y, z, x, y, z});
        else if (t % 7 == 6)
            s.vertices.insert(s.vertices.end(), {x, y, z, x + dx, y + dy, z + dz, x + 2 * dx, y + 2 * dy, z + 2 * dz});
        else
            s.vertices.insert(s.vertices.end(), {x, y, z, x + dx, y, z + edge(rng), x, y + dy, z + dz});
        s.indices.insert(s.indices.end(), {base, base + 1, base + 2});
    }
    return s;
}

std::vector<CREAL> pose(std::mt19937& rng, float scale, float reach) {
    std::normal_distribution<double> g(0.0, 1.0);
    double q[4] = {g(rng), g(rng), g(rng), g(rng)};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<CREAL> m(16, 0.0f);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[4 * i + j] = static_cast<CREAL>(r[i][j] * scale * (j == 1 ? 1.3 : 1.0));
        m[4 * i + 3] = static_cast<CREAL>(reach * u(rng));
    }
    m[15] = 1.0f;
    return m;
}

// ---- the literal procedure on a mesh brought up to date -----------------

void literal_sphere(MeshData& mesh, const Vec3& c, CREAL r, ContactArray& out, std::uint8_t first_only) {
    update_mesh_data(mesh);
    out.count = 0;
    ScopedDynArray<CUINT32> candidates;
    boxset_box_query(aabb3f{c.x - r, c.x + r, c.y - r, c.y + r, c.z - r, c.z + r}, mesh.box_set, candidates.a);
    ScopedDynArray<ContactData> working(CONTACT_ARRAY_CAPACITY);
    lock_mesh_work_data(mesh);
    for (CUINT32 i = 0; i < candidates.a.count; ++i) {
        TriangleData t;
        get_triangle_data(mesh, candidates.a.items[i], t);
        TriangleContact hit;
        if (!triangle_sphere_contact(t, c, r, hit)) continue;
        dynarray_append(working.a, ContactData{hit.points[0], hit.normal, hit.depth, &mesh, nullptr,
                                               candidates.a.items[i], 0});
        if (first_only) break;
    }
    unlock_mesh_work_data(mesh);
    merge_contacts(working.a, out);
}

void literal_capsule(MeshData& mesh, const CapsuleData& cap, ContactArray& out, std::uint8_t first_only) {
    update_mesh_data(mesh);
    out.count = 0;
    const CREAL r = cap.radius;
    const Vec3& p1 = cap.point1;
    const Vec3& p2 = cap.point2;
    aabb3f box;
    box.minX = p2.x > p1.x ? p1.x - r : p2.x - r;
    box.maxX = p2.x > p1.x ? p2.x + r : p1.x + r;
    box.minY = p2.y > p1.y ? p1.y - r : p2.y - r;
    box.maxY = p2.y > p1.y ? p2.y + r : p1.y + r;
    box.minZ = p2.z > p1.z ? p1.z - r : p2.z - r;
    box.maxZ = p2.z > p1.z ? p2.z + r : p1.z + r;
    ScopedDynArray<CUINT32> candidates;
    boxset_box_query(box, mesh.box_set, candidates.a);
    ScopedDynArray<ContactData> raw(CONTACT_ARRAY_CAPACITY);
    lock_mesh_work_data(mesh);
    for (CUINT32 i = 0; i < candidates.a.count; ++i) {
        TriangleData t;
        get_triangle_data(mesh, candidates.a.items[i], t);
        const CUINT32 k = raw.a.count;
        triangle_capsule_contacts(t, p1, p2, raw.a);
        if (raw.a.count == k) continue;
        if (raw.a.items[k].depth > r) {
            raw.a.count = k;
            continue;
        }
        for (CUINT32 j = k; j < raw.a.count; ++j) {
            ContactData& x = raw.a.items[j];
            x.normal = Vec3{-x.normal.x, -x.normal.y, -x.normal.z};
            x.point = Vec3{x.point.x + r * x.normal.x, x.point.y + r * x.normal.y, x.point.z + r * x.normal.z};
            x.depth = r - x.depth;
            x.feature1 = candidates.a.items[i];
        }
        if (first_only) break;
    }
    unlock_mesh_work_data(mesh);
    merge_contacts(raw.a, out);
}

void expect_same_contacts(const ContactArray& a, const ContactArray& b, const char* what) {
    ASSERT_EQ(a.count, b.count) << what;
    for (CUINT32 i = 0; i < a.count; ++i) {
        const ContactData& x = a.items[i];
        const ContactData& y = b.items[i];
        EXPECT_TRUE(same_bits(&x.point, &y.point, sizeof x.point)) << what << " " << i;
        EXPECT_TRUE(same_bits(&x.normal, &y.normal, sizeof x.normal)) << what << " " << i;
        EXPECT_TRUE(same_bits(&x.depth, &y.depth, sizeof x.depth)) << what << " " << i;
        EXPECT_EQ(x.feature1, y.feature1) << what << " " << i;
    }
}

// Box candidates are the literal scan's indices, in its order, each with
// the vertices the full update gives its triangle.
void expect_candidates_literal(MeshData& lazy, MeshData& full, const aabb3f& box) {
    CandidateList got;
    mesh_box_candidates(lazy, box, got);
    update_mesh_data(full);
    ScopedDynArray<CUINT32> want;
    boxset_box_query(box, full.box_set, want.a);
    ASSERT_EQ(got.size(), want.a.count);
    lock_mesh_work_data(full);
    for (CUINT32 i = 0; i < want.a.count; ++i) {
        ASSERT_EQ(got[i].triangle, want.a.items[i]);
        TriangleData t;
        get_triangle_data(full, want.a.items[i], t);
        EXPECT_TRUE(same_bits(got[i].vertices, t.vertices, sizeof t.vertices)) << want.a.items[i];
    }
    unlock_mesh_work_data(full);
}

// Spheres and capsules around the mesh: centres on vertices (on an edge,
// where the normal is the edge plane's), at box corners and near the
// surface; radii from 0 to a few triangle sizes; each with and without
// first_only.
void expect_queries_literal(OwnedMesh& lazy, OwnedMesh& full, std::mt19937& rng, int queries) {
    update_mesh_data(full.mesh);
    const CUINT32 tris = full.triangle_count();
    std::uniform_int_distribution<CUINT32> pick(0, tris - 1);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
    for (int q = 0; q < queries; ++q) {
        const CUINT32 t = pick(rng);
        const TriangleData tri = full.triangle(t);
        const aabb3f& tb = full.mesh.box_set.boxes[t];
        const float size = std::max({tb.maxX - tb.minX, tb.maxY - tb.minY, tb.maxZ - tb.minZ});
        Vec3 c;
        switch (q % 3) {
            case 0: c = tri.vertices[q % 2]; break;
            case 1: c = Vec3{tb.minX, tb.maxY, tb.minZ}; break;
            default:
                c = Vec3{tri.vertices[0].x + size * unit(rng), tri.vertices[0].y + size * unit(rng),
                         tri.vertices[0].z + size * unit(rng)};
        }
        const CREAL r = q % 7 == 0 ? 0.0f : size * 2.0f * (unit(rng) + 1.0f);
        expect_candidates_literal(lazy.mesh, full.mesh, aabb3f{c.x - r, c.x + r, c.y - r, c.y + r, c.z - r, c.z + r});
        const CapsuleData cap{r * 0.5f, c, Vec3{c.x + size * 3.0f * unit(rng), c.y + size * unit(rng), c.z}};
        for (const std::uint8_t first : {0, 1}) {
            mesh_sphere_collision(lazy.mesh, c, r, a.a, first);
            literal_sphere(full.mesh, c, r, b.a, first);
            expect_same_contacts(a.a, b.a, first ? "sphere, first only" : "sphere");
            mesh_capsule_collision(lazy.mesh, cap, a.a, first);
            literal_capsule(full.mesh, cap, b.a, first);
            expect_same_contacts(a.a, b.a, first ? "capsule, first only" : "capsule");
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(lazy.unlocked());
}

struct MeshCase {
    const char* what;
    Shape shape;
    float scale;
    float reach;
};

TEST(ShapeQueries, MatchTheLiteralScanAtEveryStageOfAPose) {
    std::mt19937 rng(31);
    std::vector<MeshCase> cases;
    cases.push_back({"field", height_field(40, 20, 0.05f, 0.0f), 1.0f, 1.0f});
    cases.push_back({"field in millimetres", height_field(40, 20, 5e-5f, 0.0f), 1.0f, 1e-3f});
    cases.push_back({"field 2000 units out", height_field(30, 30, 0.1f, 2000.0f), 1.0f, 5.0f});
    cases.push_back({"soup with degenerate triangles", soup(rng, 900), 1.0f, 1.0f});
    // A hierarchy that is one leaf, and one whose root has leaves for children.
    cases.push_back({"three triangles", soup(rng, 3), 1.0f, 1.0f});
    cases.push_back({"eight triangles", soup(rng, 8), 1.0f, 1.0f});
    for (MeshCase& m : cases) {
        SCOPED_TRACE(m.what);
        OwnedMesh lazy(m.shape.vertices, m.shape.indices), full(m.shape.vertices, m.shape.indices);
        for (int p = 0; p < 4; ++p) {
            const std::vector<CREAL> matrix = pose(rng, m.scale, m.reach);
            set_mesh_transform(lazy.mesh, matrix.data());
            set_mesh_transform(full.mesh, matrix.data());
            SCOPED_TRACE(testing::Message() << "pose " << p);
            ASSERT_TRUE(mesh_world_local(lazy.mesh));
            // The first queries at the pose, then the same pose with every
            // node box fitted.
            expect_queries_literal(lazy, full, rng, 40);
            mesh_world_prepare_all(lazy.mesh);
            expect_queries_literal(lazy, full, rng, 20);
            if (HasFatalFailure()) return;
        }
    }
}

// Exact zeros in the world data: a quarter turn keeps the field's zero
// coordinates exact, and centres on vertices with every zero coordinate
// written as -0 make the signs of zero in the contacts' differences and
// products count.
TEST(ShapeQueries, SignedZerosMatchTheLiteralScan) {
    const Shape s = height_field(8, 6, 0.25f, 0.0f);
    OwnedMesh lazy(s.vertices, s.indices), full(s.vertices, s.indices);
    const std::vector<CREAL> quarter = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<CREAL> shift = {1, 0, 0, -0.0f, 0, 1, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, 1};
    ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
    for (const std::vector<CREAL>* matrix : {&quarter, &shift}) {
        set_mesh_transform(lazy.mesh, matrix->data());
        set_mesh_transform(full.mesh, matrix->data());
        update_mesh_data(full.mesh);
        for (CUINT32 t = 0; t < full.triangle_count(); t += 3) {
            Vec3 c = full.triangle(t).vertices[t % 3];
            for (float* x : {&c.x, &c.y, &c.z})
                if (*x == 0.0f) *x = -0.0f;
            for (const CREAL r : {0.0f, 0.1f, 0.3f}) {
                // A new pose for each query, so that every one is a pose's first.
                set_mesh_transform(lazy.mesh, matrix == &quarter ? shift.data() : quarter.data());
                set_mesh_transform(lazy.mesh, matrix->data());
                mesh_sphere_collision(lazy.mesh, c, r, a.a, 0);
                literal_sphere(full.mesh, c, r, b.a, 0);
                expect_same_contacts(a.a, b.a, "sphere");
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Queries whose boxes hold hundreds to thousands of triangles: more
// candidates and contacts than a query keeps on its stack.
TEST(ShapeQueries, LargeQueriesMatchTheLiteralScan) {
    std::mt19937 rng(33);
    const Shape field = height_field(40, 20, 0.05f, 0.0f);
    OwnedMesh lazy(field.vertices, field.indices), full(field.vertices, field.indices);
    ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
    for (int p = 0; p < 3; ++p) {
        const std::vector<CREAL> matrix = pose(rng, 1.0f, 1.0f);
        set_mesh_transform(lazy.mesh, matrix.data());
        set_mesh_transform(full.mesh, matrix.data());
        update_mesh_data(full.mesh);
        const aabb3f& all = full.mesh.box_set.global_bound;
        const Vec3 c{0.5f * (all.minX + all.maxX), 0.5f * (all.minY + all.maxY), 0.5f * (all.minZ + all.maxZ)};
        for (const float r : {0.6f, 2.0f}) {
            SCOPED_TRACE(testing::Message() << "pose " << p << ", radius " << r);
            expect_candidates_literal(lazy.mesh, full.mesh, aabb3f{c.x - r, c.x + r, c.y - r, c.y + r, c.z - r, c.z + r});
            for (const std::uint8_t first : {0, 1}) {
                mesh_sphere_collision(lazy.mesh, c, r, a.a, first);
                literal_sphere(full.mesh, c, r, b.a, first);
                expect_same_contacts(a.a, b.a, first ? "sphere, first only" : "sphere");
                if (!first) {
                    EXPECT_GT(a.a.count, 256u);  // so the stack lists spilled
                }
                const CapsuleData cap{r * 0.5f, c, Vec3{c.x + r, c.y, c.z}};
                mesh_capsule_collision(lazy.mesh, cap, a.a, first);
                literal_capsule(full.mesh, cap, b.a, first);
                expect_same_contacts(a.a, b.a, first ? "capsule, first only" : "capsule");
            }
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_TRUE(lazy.unlocked());
}

// The paths that read the full update instead of the hierarchy give the
// literal answers too: boxes written from outside (read as written), a
// non-finite vertex, a non-finite matrix.
TEST(ShapeQueries, FullUpdatePathsMatchTheLiteralScan) {
    std::mt19937 rng(32);
    const Shape base = height_field(30, 20, 0.05f, 0.0f);
    {
        OwnedMesh lazy(base.vertices, base.indices), full(base.vertices, base.indices);
        const std::vector<CREAL> matrix = pose(rng, 1.0f, 0.5f);
        for (OwnedMesh* m : {&lazy, &full}) {
            set_mesh_transform(m->mesh, matrix.data());
            update_mesh_data(m->mesh);
            const aabb3f far = m->mesh.box_set.boxes[7];
            m->mesh.box_set.boxes[11] = far;  // triangle 11 now answers where 7 is
            mesh_boxes_written(m->mesh);
        }
        ASSERT_FALSE(mesh_world_local(lazy.mesh));
        expect_queries_literal(lazy, full, rng, 40);
    }
    {
        Shape s = base;
        s.vertices[3 * 17 + 1] = std::numeric_limits<float>::quiet_NaN();
        OwnedMesh lazy(s.vertices, s.indices), full(s.vertices, s.indices);
        const std::vector<CREAL> matrix = pose(rng, 1.0f, 0.5f);
        set_mesh_transform(lazy.mesh, matrix.data());
        set_mesh_transform(full.mesh, matrix.data());
        ASSERT_FALSE(mesh_world_local(lazy.mesh));
        expect_queries_literal(lazy, full, rng, 40);
    }
    {
        OwnedMesh lazy(base.vertices, base.indices), full(base.vertices, base.indices);
        std::vector<CREAL> matrix = pose(rng, 1.0f, 0.5f);
        matrix[6] = std::numeric_limits<float>::infinity();
        set_mesh_transform(lazy.mesh, matrix.data());
        set_mesh_transform(full.mesh, matrix.data());
        ASSERT_FALSE(mesh_world_local(lazy.mesh));
        ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
        mesh_sphere_collision(lazy.mesh, Vec3{0.3f, 0.2f, 0.0f}, 0.2f, a.a, 0);
        literal_sphere(full.mesh, Vec3{0.3f, 0.2f, 0.0f}, 0.2f, b.a, 0);
        expect_same_contacts(a.a, b.a, "sphere, infinite matrix entry");
    }
}

// Planes computed from a triangle's world vertices alone are the cached
// planes of the triangle access, bit for bit, small and zero-area
// triangles included.
TEST(ShapeQueries, PlanesFromVerticesAreTheCachedPlanes) {
    std::mt19937 rng(33);
    for (const Shape& s : {soup(rng, 400), height_field(20, 10, 5e-5f, 0.0f)}) {
        OwnedMesh m(s.vertices, s.indices);
        const std::vector<CREAL> matrix = pose(rng, 1.0f, 0.5f);
        set_mesh_transform(m.mesh, matrix.data());
        update_mesh_data(m.mesh);
        for (CUINT32 t = 0; t < m.triangle_count(); ++t) {
            const TriangleData want = m.triangle(t);
            TriangleData got;
            triangle_data_from_vertices(want.vertices, got);
            ASSERT_TRUE(same_bits(&got, &want, sizeof got)) << t;
        }
    }
}

// Planes of four triangles in vector lanes are the scalar planes of each,
// bit for bit, whatever the other lanes hold: tiny, huge, zero-area and
// non-finite triangles beside ordinary ones. Small triangles (normals of
// squared length 1e-7 or less) take the small-vector path in lanes while
// the largest component of the normal is a normal float, lane by lane in
// scalar code otherwise (subnormal and zero normals), or give NaN planes.
TEST(ShapeQueries, PlanesInLanesAreTheScalarPlanes) {
    std::mt19937 rng(35);
    std::vector<std::array<Vec3, 3>> triangles;
    // Soups scaled down so that their normals cover the small-vector path:
    // squared lengths below 1e-7, then below the normal floats, then
    // normals with only subnormal components.
    std::vector<Shape> shapes = {soup(rng, 300), height_field(12, 6, 5e-5f, 0.0f), height_field(6, 4, 1e-19f, 3e-19f)};
    for (const float scale : {3e-2f, 1e-3f, 1e-10f, 3e-19f, 1e-21f}) {
        Shape s = soup(rng, 200);
        for (float& x : s.vertices) x *= scale;
        shapes.push_back(s);
    }
    for (const Shape& s : shapes) {
        for (std::size_t t = 0; t < s.indices.size(); t += 3) {
            std::array<Vec3, 3> v;
            for (int k = 0; k < 3; ++k) std::memcpy(&v[k], &s.vertices[3 * s.indices[t + k]], sizeof(Vec3));
            triangles.push_back(v);
        }
    }
    std::shuffle(triangles.begin(), triangles.end(), rng);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::array<Vec3, 3>> awkward = {
        {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}},
        {Vec3{0, 0, 0}, Vec3{0, 0, 0}, Vec3{0, 0, 0}},
        {Vec3{1e30f, 0, 0}, Vec3{0, 1e30f, 0}, Vec3{0, 0, 1e30f}},
        {Vec3{0, 0, 0}, Vec3{1e-30f, 0, 0}, Vec3{0, 1e-30f, 0}},
        {Vec3{nan, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}},
        {Vec3{inf, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}},
        {Vec3{1, 1, 1}, Vec3{2, 2, 2}, Vec3{3, 3, 3}},
    };
    for (const auto& a : awkward)
        for (int copies = 0; copies < 3; ++copies) triangles.insert(triangles.begin() + rng() % triangles.size(), a);
    for (std::size_t first = 0; first + 4 <= triangles.size(); first += 4) {
        Vec3Lanes v[3];
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k) {
                v[k].x[i] = triangles[first + i][k].x;
                v[k].y[i] = triangles[first + i][k].y;
                v[k].z[i] = triangles[first + i][k].z;
            }
        const TrianglePlaneLanes lanes = triangle_planes_lanes(v);
        for (int i = 0; i < 4; ++i) {
            const Vec3* t = triangles[first + i].data();
            const Vec4 face = triangle_face_plane(t);
            const Vec4 got_face = plane_lane(lanes.face, i);
            ASSERT_TRUE(same_bits(&got_face, &face, sizeof face)) << first + i;
            for (int k = 0; k < 3; ++k) {
                const Vec4 edge = triangle_edge_plane(t, face, k);
                const Vec4 got_edge = plane_lane(lanes.edges[k], i);
                ASSERT_TRUE(same_bits(&got_edge, &edge, sizeof edge)) << first + i << " edge " << k;
            }
        }
    }
}

}  // namespace
