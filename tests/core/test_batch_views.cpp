// What the batch workers query: whether two meshes touch, asked of the
// candidate pairs in any order, against the first-contact query; and views
// of a mesh at its pose, which must answer as the mesh does and leave its
// world data as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "core/collision/shapes.h"
#include "core/mesh/mesh_posed.h"
#include "ply_reader.h"

using namespace colmesh;

namespace {

constexpr CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();

// The constructor makes no update_mesh_data call, so a test decides when to ask for current world
// data, for instance before it writes boxes.
struct TestMesh {
    BufferManagerPair pair;
    MeshData mesh;
    TestMesh(const std::vector<Vec3>& vertices, const std::vector<CUINT32>& indices) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, vertices.data(), static_cast<CUINT32>(vertices.size()), indices.data(),
                              static_cast<CUINT32>(indices.size()));
    }
    // The mesh goes before the managers that its buffers came from.
    ~TestMesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    TestMesh(const TestMesh&) = delete;
    TestMesh& operator=(const TestMesh&) = delete;
    // Checks both signs of a lock, the record's count and the mapped pointer, on all three arrays.
    // A buffer without a record also fails the check.
    bool unlocked() const {
        for (const BufferArray* a : {&mesh.vertices, &mesh.indices, &mesh.transformed_vertices}) {
            const BufferRecord* r = buffer_record(a->buffer);
            if (r == nullptr || r->lock_count != 0 || a->data != nullptr) return false;
        }
        return true;
    }
};

// Plain geometry kept apart from any mesh, so one shape can feed several TestMesh objects and a
// test can spoil a copy of it.
struct Shape {
    std::vector<Vec3> vertices;
    std::vector<CUINT32> indices;
};

// The bunny's first `triangles` triangles (all when 0), centred at the
// origin with unit size.
Shape bunny(CUINT32 triangles = 0) {
    const ply_test::PlyMesh p = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/bunny.ply");
    Shape s;
    // The bounds start inside out, so the first vertex replaces both.
    Vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    // A failed read adds no vertices, and an incomplete trailing triple is skipped.
    for (std::size_t k = 0; p.ok && k + 2 < p.vertices.size(); k += 3) {
        const Vec3 v{p.vertices[k], p.vertices[k + 1], p.vertices[k + 2]};
        s.vertices.push_back(v);
        lo = Vec3{std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
        hi = Vec3{std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
    }
    // One divisor serves all axes, which keeps the proportions: extents of 4, 2 and 2 become 1,
    // 0.5 and 0.5.
    const CREAL size = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    for (Vec3& v : s.vertices)
        v = Vec3{(v.x - (lo.x + hi.x) / 2) / size, (v.y - (lo.y + hi.y) / 2) / size, (v.z - (lo.z + hi.z) / 2) / size};
    for (std::int32_t i : p.indices) s.indices.push_back(static_cast<CUINT32>(i));
    // Cutting shortens the index list alone, so 40 triangles keep 120 indices. All vertices stay,
    // and centre and scale are the same for every triangle count.
    if (triangles > 0 && 3 * std::size_t{triangles} < s.indices.size()) s.indices.resize(3 * std::size_t{triangles});
    return s;
}

// A random rotation about a random axis and a shift of up to `spread`.
Mat4 random_pose(std::mt19937& rng, CREAL spread) {
    // Three independent normal samples, once divided by their length, give an axis with no
    // preferred direction.
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double x = g(rng), y = g(rng), z = g(rng);
    const double n = std::sqrt(x * x + y * y + z * z);
    x /= n, y /= n, z /= n;
    const double a = 3.14159 * u(rng), co = std::cos(a), si = std::sin(a), k = 1 - co;
    // The axis-angle rotation matrix, with k standing for 1 - cos.
    const double r[3][3] = {{co + x * x * k, x * y * k - z * si, x * z * k + y * si},
                            {y * x * k + z * si, co + y * y * k, y * z * k - x * si},
                            {z * x * k - y * si, z * y * k + x * si, co + z * z * k}};
    // The layout is row by row with the shift in elements 3, 7 and 11. Entry r[1][2] lands in
    // m[6], and the last row stays 0 0 0 1.
    Mat4 m{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m.m[4 * i + j] = CREAL(r[i][j]);
        // The shift is drawn per axis, so its total length can reach spread times the square root
        // of 3.
        m.m[4 * i + 3] = CREAL(spread * u(rng));
    }
    return m;
}

// Reduces the first-contact query, chosen by the final 1, to yes or no. This is the reference
// answer for mesh_mesh_touch.
bool first_contact_found(MeshData& a, MeshData& b) {
    ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
    mesh_mesh_collision(a, b, out.a, 1);
    return out.a.count > 0;
}

// ---------------------------------------------------------------- touch

// Sizes on every side of the pair search's thresholds: exhaustive below
// 600, quicksorted keys from 600 to 859, radix-sorted from 860.
TEST(MeshTouch, AgreesWithTheFirstContactOnManyPoses) {
    for (CUINT32 triangles : {40u, 599u, 700u, 0u}) {
        const Shape s = bunny(triangles);
        TestMesh moving(s.vertices, s.indices);
        TestMesh fixed(s.vertices, s.indices);
        // Seeding with the triangle count repeats the same poses on each run, so a reported pose
        // number can be reproduced.
        std::mt19937 rng(triangles);
        const Mat4 fixed_pose = random_pose(rng, 0.05f);
        set_mesh_transform(fixed.mesh, fixed_pose.m);
        int touching = 0;
        for (int k = 0; k < 150; ++k) {
            const Mat4 m = random_pose(rng, 0.6f);
            mesh_set_pose(moving.mesh, m.m);
            const bool touch = mesh_mesh_touch(moving.mesh, fixed.mesh);
            ASSERT_TRUE(moving.unlocked() && fixed.unlocked()) << triangles << " pose " << k;
            // The same pose is set again so that both queries follow a pose change. Otherwise the
            // second could start from world data the first had already brought up to date.
            mesh_set_pose(moving.mesh, m.m);
            ASSERT_EQ(touch, first_contact_found(moving.mesh, fixed.mesh)) << triangles << " pose " << k;
            touching += touch;
            // Also with the fixed mesh fully up to date, and the other way round.
            update_mesh_data(fixed.mesh);
            ASSERT_EQ(touch, mesh_mesh_touch(fixed.mesh, moving.mesh)) << triangles << " pose " << k;
        }
        // Both answers must occur among the 150 poses. A query that returned one constant value
        // could otherwise agree without having been tested.
        EXPECT_GT(touching, 0) << triangles;
        EXPECT_LT(touching, 150) << triangles;
    }
}

// A mesh against itself, NaN and huge poses, NaN vertices and written boxes
// (where the pairs come from the box sets, not the hierarchies).
TEST(MeshTouch, AgreesWhereThePairsComeFromTheBoxSets) {
    Shape s = bunny(900);
    Shape dirty = s;
    // Index 30 is the first corner of triangle 10 and index 301 the second corner of triangle 100.
    // Every triangle sharing those vertices is spoiled too.
    dirty.vertices[dirty.indices[30]].y = NaN;
    dirty.vertices[dirty.indices[301]].x = std::numeric_limits<CREAL>::infinity();
    TestMesh moving(s.vertices, s.indices);
    TestMesh fixed(dirty.vertices, dirty.indices);
    std::mt19937 rng(7);
    for (int k = 0; k < 60; ++k) {
        Mat4 m = random_pose(rng, 0.5f);
        // Element 5 scales y into the world y, so this makes every transformed y NaN.
        if (k % 10 == 3) m.m[5] = NaN;
        // The x shift is still finite in single precision, but its square overflows.
        if (k % 10 == 6) m.m[3] = 1e35f;
        mesh_set_pose(moving.mesh, m.m);
        const bool touch = mesh_mesh_touch(moving.mesh, fixed.mesh);
        ASSERT_EQ(touch, first_contact_found(moving.mesh, fixed.mesh)) << k;
        // Here both arguments are the same object, so its buffers serve both sides of the query.
        // The unlocked check that follows also covers this case.
        ASSERT_EQ(mesh_mesh_touch(moving.mesh, moving.mesh), first_contact_found(moving.mesh, moving.mesh)) << k;
        ASSERT_TRUE(moving.unlocked() && fixed.unlocked()) << k;
    }
    // Boxes written into the fixed mesh: its queries read them as they are.
    update_mesh_data(fixed.mesh);
    // Every second triangle's box shrinks to a point at the origin and no longer encloses its
    // triangle. The two queries must still agree, since both have to work from the boxes as
    // written.
    for (CUINT32 t = 0; t < fixed.mesh.box_set.count; t += 2) fixed.mesh.box_set.boxes[t] = aabb3f{0, 0, 0, 0, 0, 0};
    // The order matters: the update makes the boxes current, the loop overwrites them, and this
    // call then tells the mesh about it.
    mesh_boxes_written(fixed.mesh);
    for (int k = 0; k < 40; ++k) {
        const Mat4 m = random_pose(rng, 0.2f);
        mesh_set_pose(moving.mesh, m.m);
        ASSERT_EQ(mesh_mesh_touch(moving.mesh, fixed.mesh), first_contact_found(moving.mesh, fixed.mesh)) << k;
    }
}

// ---------------------------------------------------------------- views

std::vector<char> world_snapshot(MeshData& mesh) {
    // Raw bytes are collected because comparing floats would fail on NaN, which never equals
    // itself, and would miss a zero changing sign.
    std::vector<char> bytes;
    auto add = [&](const void* p, std::size_t n) {
        const char* c = static_cast<const char*>(p);
        bytes.insert(bytes.end(), c, c + n);
    };
    // The transformed vertices are reached through a pointer that is null while unlocked, so they
    // are copied under the lock.
    lock_mesh_work_data(mesh);
    add(mesh.transformed_vertices.data, sizeof(Vec3) * mesh.vertices.count);
    unlock_mesh_work_data(mesh);
    add(mesh.box_set.boxes, sizeof(aabb3f) * mesh.box_set.count);
    add(&mesh.box_set.global_bound, sizeof(aabb3f));
    // The node arrays may be absent. If one appeared between two snapshots, the lengths would
    // differ and the comparison would fail.
    if (mesh.node_boxes) add(mesh.node_boxes, sizeof(aabb3f) * mesh.bvh.node_count);
    // The epochs can reveal a refit even when the boxes come out unchanged.
    if (mesh.node_epoch) add(mesh.node_epoch, sizeof(CUINT32) * mesh.bvh.node_count);
    add(&mesh.flags, 1);
    add(&mesh.node_fitted_epoch, sizeof(CUINT32));
    return bytes;
}

// Contacts must match in order as well as in value, bit for bit. A view and its mesh have
// different addresses, so handles are not compared directly: each first handle is tested against
// the one expected on its own side, and the two outcomes must agree.
bool same_contacts(const ContactArray& x, const ContactArray& y, const MeshData* handle_x, const MeshData* handle_y) {
    if (x.count != y.count) return false;
    for (CUINT32 k = 0; k < x.count; ++k) {
        const ContactData& a = x.items[k];
        const ContactData& b = y.items[k];
        if (std::memcmp(&a.point, &b.point, sizeof(Vec3)) != 0 || std::memcmp(&a.normal, &b.normal, sizeof(Vec3)) != 0 ||
            std::memcmp(&a.depth, &b.depth, sizeof(CREAL)) != 0 || a.feature1 != b.feature1 ||
            a.feature2 != b.feature2 || (a.handle1 == handle_x) != (b.handle1 == handle_y)) {
            return false;
        }
    }
    return true;
}

// On a miss, result 0, the hit records are ignored. Otherwise the whole record is compared byte by
// byte.
bool same_hit(int rx, const RayHit& x, int ry, const RayHit& y) {
    return rx == ry && (rx == 0 || std::memcmp(&x, &y, sizeof(RayHit)) == 0);
}

// Rays, spheres and a mesh-mesh query on two views at once answer bit for
// bit as the mesh itself, at a local pose, a NaN pose and with written
// boxes; the mesh's world data is the same before and after.
TEST(MeshView, AnswersAsTheMeshAndWritesNothingOfIt) {
    const Shape s = bunny();
    for (int state = 0; state < 3; ++state) {
        TestMesh mesh(s.vertices, s.indices);
        TestMesh other(s.vertices, s.indices);
        std::mt19937 rng(40 + state);
        Mat4 m = random_pose(rng, 0.1f);
        // Element 9 feeds the world z, so the whole mesh gets NaN there.
        if (state == 1) m.m[9] = NaN;
        set_mesh_transform(mesh.mesh, m.m);
        if (state == 2) {
            update_mesh_data(mesh.mesh);
            for (CUINT32 t = 1; t < mesh.mesh.box_set.count; t += 3) mesh.mesh.box_set.boxes[t] = aabb3f{0, 0, 0, 0, 0, 0};
            mesh_boxes_written(mesh.mesh);
        }
        MeshViewSource held;
        // The views are made from this source, so it has to be begun before them and ended after
        // they are destroyed.
        ASSERT_TRUE(mesh_view_begin(mesh.mesh, held));
        // Taken after the begin call, so that anything this call changes in the mesh does not
        // count as a write by a view.
        const std::vector<char> before = world_snapshot(mesh.mesh);
        MeshData views[2];
        for (MeshData& v : views) {
            mesh_init_empty(v);
            mesh_view_make(held, v);
        }
        std::uniform_real_distribution<float> u(-0.6f, 0.6f);
        for (int k = 0; k < 300; ++k) {
            // Alternating between two live views would show one disturbing the other through the
            // source they share.
            MeshData& view = views[k % 2];
            const Vec3 o{u(rng), u(rng), u(rng)};
            // The direction points from the origin of the ray back towards the mesh centre with a
            // little jitter, so the rays head for the mesh instead of mostly passing it by.
            const Vec3 d{-o.x + 0.1f * u(rng), -o.y + 0.1f * u(rng), -o.z + 0.1f * u(rng)};
            // Both records start from the same values, so a field that neither query sets cannot
            // make the byte comparison fail.
            RayHit a{}, b{};
            int ra = mesh_ray_closest_hit(view, o, d, 2.0f, a);
            int rb = mesh_ray_closest_hit(mesh.mesh, o, d, 2.0f, b);
            ASSERT_TRUE(same_hit(ra, a, rb, b)) << state << " ray " << k;
            ra = mesh_ray_first_hit(view, o, d, 2.0f, a);
            rb = mesh_ray_first_hit(mesh.mesh, o, d, 2.0f, b);
            ASSERT_TRUE(same_hit(ra, a, rb, b)) << state << " ray " << k;
            ScopedDynArray<ContactData> x(CONTACT_ARRAY_CAPACITY), y(CONTACT_ARRAY_CAPACITY);
            mesh_sphere_collision(view, o, 0.05f, x.a, 0);
            mesh_sphere_collision(mesh.mesh, o, 0.05f, y.a, 0);
            ASSERT_TRUE(same_contacts(x.a, y.a, &view, &mesh.mesh)) << state << " sphere " << k;
            if (k % 10 == 0) {
                const Mat4 p = random_pose(rng, 0.5f);
                mesh_set_pose(other.mesh, p.m);
                mesh_mesh_collision(other.mesh, view, x.a, 0);
                // The pose is set again so that the moving mesh enters both queries in the same
                // way.
                mesh_set_pose(other.mesh, p.m);
                mesh_mesh_collision(other.mesh, mesh.mesh, y.a, 0);
                // The moving mesh is the first argument in both calls, so the same handle is
                // expected on both sides.
                ASSERT_TRUE(same_contacts(x.a, y.a, &other.mesh, &other.mesh)) << state << " mesh " << k;
            }
        }
        for (MeshData& v : views) mesh_view_destroy(v);
        // Compared before mesh_view_end, so that nothing the end call does can affect the result.
        // The mesh's own queries in the loop must have left its data unchanged as well.
        EXPECT_TRUE(before == world_snapshot(mesh.mesh)) << state;
        mesh_view_end(mesh.mesh);
        EXPECT_TRUE(mesh.unlocked()) << state;
    }
}

}  // namespace
