// Mesh record: creation, absolute transforms with the change tolerance, the
// update of transformed vertices and boxes, cloning, teardown, allocation
// failure; and triangle access with the plane cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/mesh/mesh.h"

using namespace colmesh;

namespace {

// Matrices are row-major and multiply column vectors: elements 3, 7 and 11 hold the translation,
// and elements 12 to 15 form row 3.
const CREAL IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct Geometry {
    std::vector<float> vertices;  // x, y, z per vertex
    std::vector<CUINT32> indices;
};

Geometry unit_right_triangle() { return Geometry{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}; }

// A grid of n x n quads in the x-z plane, two triangles per quad.
Geometry grid(CUINT32 n, float cell = 0.5f) {
    // Makes (n + 1)² vertices and 2n² triangles, so grid(3) has 16 vertices and 18 triangles. With
    // the default cell of 0.5, x and z run from 0 to n / 2.
    Geometry g;
    for (CUINT32 i = 0; i <= n; ++i)
        for (CUINT32 j = 0; j <= n; ++j) {
            g.vertices.push_back(cell * static_cast<float>(j));
            // Heights vary between 0 and 0.10, so the surface is not flat and neighbouring
            // triangles differ in their planes and in their y bounds.
            g.vertices.push_back(0.01f * static_cast<float>((i * 7 + j * 3) % 11));
            g.vertices.push_back(cell * static_cast<float>(i));
        }
    for (CUINT32 i = 0; i < n; ++i)
        for (CUINT32 j = 0; j < n; ++j) {
            // a and b are neighbours along x, and c and d lie one row further along z. For n = 2,
            // i = 1, j = 0 they are 3, 4, 6 and 7. Both triangles are wound so that their normals
            // point towards +y.
            const CUINT32 a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
            g.indices.insert(g.indices.end(), {a, c, b, b, c, d});
        }
    return g;
}

// Owns one mesh together with the buffer managers its buffers come from. The managers must be set
// up before the mesh is created and must outlive it.
struct Mesh {
    BufferManagerPair pair;
    MeshData mesh;
    // If creation throws here, the destructor does not run, because the object was never fully
    // constructed. Tests that expect a throw therefore use the default constructor and call the
    // create function themselves.
    explicit Mesh(const Geometry& g) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, g.vertices.data(), static_cast<CUINT32>(g.vertices.size() / 3),
                              g.indices.data(), static_cast<CUINT32>(g.indices.size()));
    }
    // Leaves a record that holds nothing but can already be passed to destroy_mesh, so the
    // destructor works whether or not a test goes on to create the mesh.
    Mesh() {
        init_buffer_managers(pair);
        mesh_init_empty(mesh);
    }
    ~Mesh() {
        // The mesh goes first because releasing its buffers needs the managers they belong to. A
        // test may already have destroyed the mesh, so this relies on destroy_mesh accepting a
        // record that was torn down before.
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    bool stale() const { return (mesh.flags & MESH_NEEDS_UPDATE) != 0; }
    std::vector<Vec3> transformed() {
        // The data pointers are valid only between lock and unlock; unlocking sets them to null.
        // The vertices are therefore copied out while the lock is held.
        lock_mesh_work_data(mesh);
        const Vec3* v = static_cast<const Vec3*>(mesh.transformed_vertices.data);
        std::vector<Vec3> out(v, v + mesh.transformed_vertices.count);
        unlock_mesh_work_data(mesh);
        return out;
    }
    // Planes are computed on the first request for a pose and then cached in the mesh, so this
    // call can change plane_pages. If get_triangle_data refuses the request, the result keeps its
    // default zeros.
    TriangleData triangle(CUINT32 t) {
        TriangleData d;
        lock_mesh_work_data(mesh);
        get_triangle_data(mesh, t, d);
        unlock_mesh_work_data(mesh);
        return d;
    }
    void transform(const CREAL m[16]) {
        // Setting the matrix only marks the mesh stale, and not even that when the change is
        // within the tolerance. The update then recomputes vertices and boxes from the stored
        // matrix.
        set_mesh_transform(mesh, m);
        update_mesh_data(mesh);
    }
    CUINT32 live_system_buffers() {
        CUINT32 n = 0;
        const BufferManager& system = pair[C_BUFFER_MANAGER_SYSTEM];
        // Counts slots that hold a handle rather than using buffers.count, so slots left empty by
        // a release do not count as live.
        for (CUINT32 i = 0; i < system.buffers.count; ++i) n += system.buffers.items[i].handle != nullptr;
        return n;
    }
};

std::vector<CREAL> translation(CREAL x, CREAL y, CREAL z) {
    return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
}

// The tolerance of 1e-6 is tight enough to tell 0.998307 from 0.998312, the lengths that the
// triangle plane and the edge planes get from the approximate square root.
void expect_vec4_near(const Vec4& v, CREAL x, CREAL y, CREAL z, CREAL w) {
    EXPECT_NEAR(v.x, x, 1e-6f);
    EXPECT_NEAR(v.y, y, 1e-6f);
    EXPECT_NEAR(v.z, z, 1e-6f);
    EXPECT_NEAR(v.w, w, 1e-6f);
}

// Compares bytes instead of values, so even 0 and -0 count as different. The cache tests need this
// strictness to show that a repeated result is identical and not merely close.
bool same_bits(const TriangleData& a, const TriangleData& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The pose stamp of triangle t's cached planes (0: never computed).
CUINT32 plane_stamp(const MeshData& mesh, CUINT32 t) {
    // A page is made when one of its triangles is first requested, so a null page means that none
    // has been. The mesh epoch starts at 1, hence a stamp of 0 cannot pass for a current one.
    const PlanePage* page = mesh.plane_pages[t / PLANE_PAGE_SIZE];
    return page != nullptr ? page->epoch[t % PLANE_PAGE_SIZE] : 0;
}

}  // namespace

// ---- creation and teardown ------------------------------------------------

TEST(MeshCreate, FreshMeshIsStaleAtIdentityWithOneBoxPerTriangle) {
    Mesh m(grid(3));
    // A new mesh has to be stale because its transformed vertices and boxes have been allocated
    // but not yet computed.
    EXPECT_EQ(m.mesh.flags, MESH_TRANSFORM_VERTICES | MESH_NEEDS_UPDATE);
    EXPECT_EQ(std::memcmp(m.mesh.transform.m, IDENTITY, sizeof IDENTITY), 0);
    EXPECT_EQ(m.mesh.box_set.count, 18u);
    EXPECT_EQ(m.mesh.planes_count, 18u);
    EXPECT_EQ(m.mesh.epoch, 1u);
    EXPECT_EQ(m.mesh.plane_pages[0], nullptr);  // nothing cached
    EXPECT_EQ(m.mesh.vertices.count, 16u);
    EXPECT_EQ(m.mesh.transformed_vertices.count, 16u);
    EXPECT_EQ(m.mesh.transformed_vertices.stride, 12);
    EXPECT_EQ(m.mesh.indices.stride, 4);
    // Vertices, indices and transformed vertices: one reference each.
    EXPECT_EQ(m.live_system_buffers(), 3u);
    for (const BufferArray* a : {&m.mesh.vertices, &m.mesh.indices, &m.mesh.transformed_vertices})
        EXPECT_EQ(buffer_record(a->buffer)->ref_count, 1);
}

TEST(MeshCreate, CallerArraysAreCopied) {
    Geometry g = unit_right_triangle();
    Mesh m(g);
    // Changes the x of vertex 1 and makes the triangle degenerate after creation. If the mesh
    // still read the caller's arrays, the update below would see x = 50 or lose that corner, and
    // maxX would not be 1.
    g.vertices[3] = 50.f;
    g.indices[1] = 2;
    update_mesh_data(m.mesh);
    EXPECT_EQ(m.transformed()[1].x, 1.f);
    EXPECT_EQ(m.mesh.box_set.boxes[0].maxX, 1.f);
}

TEST(MeshCreate, DestroyGivesEveryBufferBackAndMayRunTwice) {
    Mesh m(grid(2));
    update_mesh_data(m.mesh);
    lock_mesh_work_data(m.mesh);  // destroy unlocks what the mesh holds
    destroy_mesh(m.mesh);
    EXPECT_EQ(m.live_system_buffers(), 0u);
    EXPECT_EQ(m.mesh.box_set.count, 0u);
    EXPECT_EQ(m.mesh.plane_pages, nullptr);
    EXPECT_EQ(m.mesh.bvh.nodes, nullptr);
    destroy_mesh(m.mesh);  // the fixture destroys once more
}

TEST(MeshCreate, BoxStorageHandedElsewhereSurvivesDestroy) {
    Mesh m(grid(2));
    update_mesh_data(m.mesh);
    m.mesh.box_set.storage_elsewhere = 1;
    // The copy shares the box storage with the mesh. The flag, set before the copy, tells
    // destroy_mesh to leave that storage alone.
    BoxSet other = m.mesh.box_set;
    destroy_mesh(m.mesh);
    EXPECT_EQ(other.boxes[0].minX, 0.f);  // still allocated (the sanitizer build checks)
    // Clearing the flag makes this copy the owner, so the release frees the storage. With the flag
    // still set, the boxes would leak.
    other.storage_elsewhere = 0;
    boxset_release(other);
}

TEST(MeshCreate, RefusedBuffersThrowAndLeaveADestroyableRecord) {
    // Only alloc is replaced; alloc_from_data still works. The failure therefore comes after the
    // vertex and index copies have succeeded, which leaves a partly built record to clean up.
    BufferManagerOps refusing = SYSTEM_BUFFER_OPS;
    refusing.alloc = [](CUINT32, CUINT32) -> BufferHandle { return nullptr; };
    const Geometry g = grid(2);
    {
        // The vertex and index copies succeed, the transformed-vertex buffer does not.
        Mesh m;
        m.pair[C_BUFFER_MANAGER_SYSTEM].ops = &refusing;
        EXPECT_THROW(create_mesh_from_data(m.pair, m.mesh, g.vertices.data(), 9, g.indices.data(), 24),
                     std::bad_alloc);
        // The working table is put back before teardown, so the buffers that were created are
        // released through the normal operations.
        m.pair[C_BUFFER_MANAGER_SYSTEM].ops = &SYSTEM_BUFFER_OPS;
        destroy_mesh(m.mesh);
        EXPECT_EQ(m.live_system_buffers(), 0u);
    }
    {
        Mesh source(g);
        Mesh m;
        m.pair[C_BUFFER_MANAGER_SYSTEM].ops = &refusing;
        EXPECT_THROW(clone_mesh(source.mesh, m.pair, m.mesh), std::bad_alloc);
        m.pair[C_BUFFER_MANAGER_SYSTEM].ops = &SYSTEM_BUFFER_OPS;
        destroy_mesh(m.mesh);
        EXPECT_EQ(m.live_system_buffers(), 0u);
    }
    {
        BufferManagerOps refusing_copies = SYSTEM_BUFFER_OPS;
        refusing_copies.alloc_from_data = [](const void*, CUINT32, CUINT32) -> BufferHandle { return nullptr; };
        Mesh m;
        m.pair[C_BUFFER_MANAGER_SYSTEM].ops = &refusing_copies;
        EXPECT_THROW(create_mesh_from_data(m.pair, m.mesh, g.vertices.data(), 9, g.indices.data(), 24),
                     std::bad_alloc);
        m.pair[C_BUFFER_MANAGER_SYSTEM].ops = &SYSTEM_BUFFER_OPS;
        // Here the very first copy is refused, so no buffer may be live even before destroy_mesh
        // has run.
        EXPECT_EQ(m.live_system_buffers(), 0u);
    }
}

TEST(MeshCreate, CountsWhoseByteSizeExceeds32BitsAreRefused) {
    const float v[3] = {0, 0, 0};
    const CUINT32 i[3] = {0, 0, 0};
    {
        Mesh m;
        // 0x15555556 vertices of 12 bytes need 0x100000008 bytes, which wraps to 8 in 32 bits.
        // Without the check, a tiny buffer would be allocated for a huge count.
        EXPECT_THROW(create_mesh_from_data(m.pair, m.mesh, v, 0x15555556u, i, 3), std::bad_alloc);
    }
    {
        Mesh m;
        // 0x40000000 indices of 4 bytes need exactly 2^32 bytes, which wraps to 0.
        EXPECT_THROW(create_mesh_from_data(m.pair, m.mesh, v, 1, i, 0x40000000u), std::bad_alloc);
    }
}

TEST(MeshCreate, FromArraysTakesAReferenceToEach) {
    Mesh m;
    const Geometry g = unit_right_triangle();
    BufferId vid = buffer_id_empty(), iid = buffer_id_empty();
    ASSERT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SHARED, g.vertices.data(), 36, &vid), 0);
    ASSERT_EQ(create_buffer_from_data(m.pair, C_BUFFER_MANAGER_SHARED, g.indices.data(), 12, &iid), 0);
    BufferArray va, ia;
    init_buffer_array(va, vid, 12, 0, 3);
    init_buffer_array(ia, iid, 4, 0, 3);
    create_mesh_from_arrays(m.pair, m.mesh, va, ia);
    // One reference belongs to the caller and one to the mesh. The caller gives up its own at the
    // end of the test, and the mesh's goes when the fixture destroys it.
    EXPECT_EQ(buffer_record(vid)->ref_count, 2);
    EXPECT_EQ(buffer_record(iid)->ref_count, 2);
    // The transformed vertices are written by the mesh, so they get a buffer of their own from the
    // system manager even when the source arrays live in the shared one.
    EXPECT_EQ(m.mesh.transformed_vertices.buffer.manager, &m.pair[C_BUFFER_MANAGER_SYSTEM]);
    update_mesh_data(m.mesh);
    EXPECT_EQ(m.mesh.box_set.global_bound.maxY, 1.f);
    release_buffer_array(va);
    release_buffer_array(ia);
}

// ---- transform and update -------------------------------------------------

TEST(MeshTransform, IdentityOnAFreshMeshStoresNothing) {
    Mesh m(unit_right_triangle());
    m.mesh.flags = MESH_TRANSFORM_VERTICES;  // clear the creation flag to watch the test
    set_mesh_transform(m.mesh, IDENTITY);
    EXPECT_FALSE(m.stale());
}

TEST(MeshTransform, ChangeTestToleranceAndRowThree) {
    struct Case {
        int element;
        CREAL delta;
        bool stored;
    };
    // The test uses absolute differences, so a negative delta counts as well. NaN must count as a
    // change although ordinary comparisons with it are false, so the condition has to be written
    // to store the matrix unless the difference is known to be small.
    const Case cases[] = {
        {3, 1e-6f, false},   // a tenth of the tolerance
        {3, 2e-5f, true},    // twice the tolerance
        {0, -2e-5f, true},
        {14, 2e-5f, true},   // row 3 takes part in the test
        {7, std::numeric_limits<float>::quiet_NaN(), true},
    };
    for (const Case& c : cases) {
        Mesh m(unit_right_triangle());
        update_mesh_data(m.mesh);
        CREAL matrix[16];
        std::memcpy(matrix, IDENTITY, sizeof matrix);
        matrix[c.element] += c.delta;
        set_mesh_transform(m.mesh, matrix);
        EXPECT_EQ(m.stale(), c.stored) << "element " << c.element;
        const bool equal_bits = std::memcmp(m.mesh.transform.m, matrix, sizeof matrix) == 0;
        // A stored matrix is copied bit for bit, and this byte comparison holds for NaN too. A
        // rejected one leaves the earlier matrix in place, so tiny steps are measured against the
        // last stored pose.
        EXPECT_EQ(equal_bits, c.stored) << "element " << c.element;
    }
}

TEST(MeshTransform, SmallDifferencesAddUpAcrossElements) {
    Mesh m(unit_right_triangle());
    update_mesh_data(m.mesh);
    CREAL matrix[16];
    std::memcpy(matrix, IDENTITY, sizeof matrix);
    for (int i = 0; i < 4; ++i) matrix[i * 4 + 3] = 3e-6f;  // 1.2e-5 in total
    set_mesh_transform(m.mesh, matrix);
    EXPECT_TRUE(m.stale());
}

TEST(MeshTransform, TransformsAreAbsolute) {
    const Geometry g = grid(2);
    Mesh m(g);
    const std::vector<CREAL> t = translation(1, 0, 0);
    m.transform(t.data());
    // Applying the same matrix again must leave the offset at 1, not 2, because vertices are
    // always computed from the untransformed source and never from the previous result.
    m.transform(t.data());
    const std::vector<Vec3> v = m.transformed();
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].x, g.vertices[3 * i] + 1.f);
        EXPECT_EQ(v[i].y, g.vertices[3 * i + 1]);
    }
    // Going back to identity restores the source coordinates exactly; no rounding error is carried
    // over from earlier poses.
    m.transform(IDENTITY);
    EXPECT_EQ(m.transformed()[4].x, g.vertices[12]);
}

TEST(MeshTransform, RowThreeHasNoEffectOnVertices) {
    const Geometry g = grid(1);
    Mesh m(g);
    // With a perspective divide, this last row would scale the vertices. The exact comparisons
    // below show that the transform is treated as affine.
    const CREAL matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 8};
    m.transform(matrix);
    EXPECT_FALSE(m.stale());
    const std::vector<Vec3> v = m.transformed();
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].x, g.vertices[3 * i]);
        EXPECT_EQ(v[i].z, g.vertices[3 * i + 2]);
    }
}

TEST(MeshTransform, VertexFormulaIsEvaluatedInItsWrittenOrder) {
    // Values chosen so that the summation order changes the rounding.
    const Geometry g{{1e8f, 1.f, -1e8f, 0.1f, 0.2f, 0.3f, 3.f, -7.f, 11.f}, {0, 1, 2}};
    Mesh m(g);
    const CREAL matrix[16] = {0.3f, 1e-3f, 0.3f, 0.7f,  1.1f, -0.9f, 2.3f, -1.f,
                              0.6f, 1.7f,  0.1f, 1e-2f, 0.f,  0.f,   0.f,  1.f};
    m.transform(matrix);
    const std::vector<Vec3> v = m.transformed();
    for (size_t i = 0; i < v.size(); ++i) {
        const float x = g.vertices[3 * i], y = g.vertices[3 * i + 1], z = g.vertices[3 * i + 2];
        // Each result is stored as a float before its bits are compared. The sum is y term, x
        // term, z term, then translation, with a rounding after each step; a fused multiply-add
        // would skip one of those roundings and could change the last bit.
        volatile float e[3];
        for (int r = 0; r < 3; ++r) {
            const float* row = matrix + 4 * r;
            float s = row[1] * y;
            s = s + row[0] * x;
            s = s + row[2] * z;
            e[r] = s + row[3];
        }
        EXPECT_EQ(std::bit_cast<CUINT32>(v[i].x), std::bit_cast<CUINT32>(float(e[0]))) << i;
        EXPECT_EQ(std::bit_cast<CUINT32>(v[i].y), std::bit_cast<CUINT32>(float(e[1]))) << i;
        EXPECT_EQ(std::bit_cast<CUINT32>(v[i].z), std::bit_cast<CUINT32>(float(e[2]))) << i;
    }
    // First vertex, x: the y term is absorbed by the x term before the z term
    // cancels it; adding the z term first would keep the 1e-3.
    EXPECT_EQ(v[0].x, 0.7f);
}

TEST(MeshUpdate, BoxesBoundTrianglesAndTheSetBoundThem) {
    Mesh m(grid(4));
    const std::vector<CREAL> t = translation(-2, 1, 3);
    // The grid spans 0 to 2 in x and z, so after this translation x runs from -2 to 0 and z from 3
    // to 5, which gives the two literal bounds checked at the end.
    m.transform(t.data());
    EXPECT_FALSE(m.stale());
    const std::vector<Vec3> v = m.transformed();
    const BoxSet& set = m.mesh.box_set;
    aabb3f all = aabb_empty();
    // Needed for the index pointer read on the next line, which is null while the mesh is
    // unlocked.
    lock_mesh_work_data(m.mesh);
    const CUINT32* idx = static_cast<const CUINT32*>(m.mesh.indices.data);
    for (CUINT32 tri = 0; tri < set.count; ++tri) {
        const Vec3 &a = v[idx[3 * tri]], &b = v[idx[3 * tri + 1]], &c = v[idx[3 * tri + 2]];
        const aabb3f& box = set.boxes[tri];
        EXPECT_EQ(box.minX, std::min({a.x, b.x, c.x}));
        EXPECT_EQ(box.maxX, std::max({a.x, b.x, c.x}));
        EXPECT_EQ(box.minY, std::min({a.y, b.y, c.y}));
        EXPECT_EQ(box.maxY, std::max({a.y, b.y, c.y}));
        EXPECT_EQ(box.minZ, std::min({a.z, b.z, c.z}));
        EXPECT_EQ(box.maxZ, std::max({a.z, b.z, c.z}));
        all = aabb_union(all, box);
    }
    unlock_mesh_work_data(m.mesh);
    // The byte comparison requires the global bound to be the exact union of the triangle boxes,
    // with no margin added.
    EXPECT_EQ(std::memcmp(&set.global_bound, &all, sizeof all), 0);
    EXPECT_EQ(set.global_bound.minX, -2.f);
    EXPECT_EQ(set.global_bound.maxZ, 5.f);
    // A set of 32 boxes gets no sort data, whereas the 648 boxes of the next test do.
    EXPECT_FALSE(boxset_has_sort_data(set));
}

TEST(MeshUpdate, LargeMeshesAreSortedAfterEveryUpdate) {
    Mesh m(grid(18));  // 648 triangles
    ASSERT_EQ(m.mesh.box_set.count, 648u);
    const std::vector<CREAL> t = translation(0.3f, 0, -0.2f);
    // Round 0 updates the identity pose; the matrix set at the end of it takes effect in round 1.
    // Sort data left over from the first pose would then fail the key checks.
    for (int round = 0; round < 2; ++round) {
        update_mesh_data(m.mesh);
        const BoxSet& set = m.mesh.box_set;
        ASSERT_TRUE(boxset_has_sort_data(set));
        for (CUINT32 i = 0; i < set.count; ++i) {
            // sorted_keys is in key order, while max_keys and boxes are in triangle order, so the
            // index stored in a sorted entry links them.
            EXPECT_EQ(set.max_keys[set.sorted_keys[i].index], boxset_upper_key(set.boxes[set.sorted_keys[i].index]));
            if (i > 0) {
                EXPECT_LE(set.sorted_keys[i - 1].key, set.sorted_keys[i].key);
            }
        }
        EXPECT_EQ(set.global_bound.minX, round == 0 ? 0.f : 0.3f);
        set_mesh_transform(m.mesh, t.data());
    }
}

TEST(MeshUpdate, TriangleCountUsesWholeTriplesOnly) {
    const std::vector<float> v = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    struct Case {
        std::vector<CUINT32> indices;
        CUINT32 triangles;
    };
    // Seven indices make 7 / 3 = 2 triangles and the last index is ignored. For the empty list,
    // the vector may pass a null pointer along with the count of 0.
    const Case cases[] = {{{}, 0}, {{0}, 0}, {{0, 1}, 0}, {{0, 1, 2, 1, 3, 2, 3}, 2}};
    for (const Case& c : cases) {
        Mesh m(Geometry{v, c.indices});
        EXPECT_EQ(mesh_triangle_count(m.mesh), c.triangles);
        EXPECT_EQ(m.mesh.box_set.count, c.triangles);
        EXPECT_EQ(m.mesh.planes_count, c.triangles);
        update_mesh_data(m.mesh);  // with no triangles no box may be read
        EXPECT_FALSE(m.stale());
        if (c.triangles == 0) {
            const aabb3f empty = aabb_empty();
            // With no triangles, the bound must stay the empty box, so that a union with it adds
            // nothing.
            EXPECT_EQ(std::memcmp(&m.mesh.box_set.global_bound, &empty, sizeof empty), 0);
        } else {
            EXPECT_EQ(m.mesh.box_set.global_bound.maxX, 1.f);
            EXPECT_EQ(m.mesh.box_set.boxes[1].minX, 0.f);
        }
    }
}

TEST(MeshUpdate, WorkDataLockIsTakenOnce) {
    Mesh m(grid(1));
    update_mesh_data(m.mesh);
    lock_mesh_work_data(m.mesh);
    lock_mesh_work_data(m.mesh);
    // The second lock does nothing because the mesh already holds its buffers. Locks do not nest,
    // so the single unlock below releases everything.
    EXPECT_EQ(buffer_record(m.mesh.indices.buffer)->lock_count, 1u);
    EXPECT_EQ(buffer_record(m.mesh.transformed_vertices.buffer)->lock_mode, C_BUFFER_LOCK_READ);
    EXPECT_NE(m.mesh.indices.data, nullptr);
    unlock_mesh_work_data(m.mesh);
    EXPECT_EQ(buffer_record(m.mesh.indices.buffer)->lock_count, 0u);
    EXPECT_EQ(buffer_record(m.mesh.transformed_vertices.buffer)->lock_count, 0u);
    EXPECT_EQ(m.mesh.transformed_vertices.data, nullptr);
}

TEST(MeshClone, CloneHasUntransformedVerticesAndIdentity) {
    const Geometry g = grid(2);
    Mesh source(g);
    const std::vector<CREAL> t = translation(4, 5, 6);
    // The source is moved before cloning, so a clone that copied the transformed vertices would
    // show y values shifted by 5.
    source.transform(t.data());
    Mesh clone;
    // The clone allocates from its own managers, not from those of the source, so either mesh can
    // be destroyed first.
    clone_mesh(source.mesh, clone.pair, clone.mesh);
    EXPECT_EQ(clone.mesh.flags, MESH_TRANSFORM_VERTICES | MESH_NEEDS_UPDATE);
    EXPECT_EQ(std::memcmp(clone.mesh.transform.m, IDENTITY, sizeof IDENTITY), 0);
    EXPECT_EQ(clone.mesh.box_set.count, source.mesh.box_set.count);
    EXPECT_EQ(clone.live_system_buffers(), 3u);
    update_mesh_data(clone.mesh);
    const std::vector<Vec3> v = clone.transformed();
    ASSERT_EQ(v.size(), g.vertices.size() / 3);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].y, g.vertices[3 * i + 1]);
    // Independent of the source afterwards.
    clone.transform(t.data());
    source.transform(IDENTITY);
    EXPECT_EQ(clone.transformed()[0].x, 4.f);
    EXPECT_EQ(source.transformed()[0].x, 0.f);
}

// ---- triangle access -------------------------------------------------------

TEST(ApproxInvSqrt, KnownValuesAndTheSmallArgumentCutOff) {
    EXPECT_NEAR(approx_inv_sqrt(1.f), 0.998307f, 5e-7f);
    EXPECT_NEAR(approx_inv_sqrt(4.f), 0.499154f, 5e-7f);
    // Arguments up to and including 1e-7, negatives among them, return the largest finite float
    // instead of infinity or NaN. The next float above 1e-7 already takes the normal path.
    for (CREAL x : {0.f, 1e-8f, 1e-7f, -1.f, -std::numeric_limits<float>::infinity()})
        EXPECT_EQ(approx_inv_sqrt(x), 3.4028235e38f) << x;
    EXPECT_LT(approx_inv_sqrt(std::nextafter(1e-7f, 1.f)), 3.4028235e38f);
    // Bit estimate 0x5F3759DF - (bits >> 1), then one Newton step.
    for (CREAL x : {2.f, 0.37f, 12345.f, 1e30f}) {
        const float y = std::bit_cast<float>(0x5F3759DFu - (std::bit_cast<CUINT32>(x) >> 1));
        // The grouping of the products matters, because the result is compared bit for bit. After
        // this one step the estimate stays within 0.2 percent of the true value.
        const float expected = y * (1.5f - ((0.5f * x) * y) * y);
        EXPECT_EQ(std::bit_cast<CUINT32>(approx_inv_sqrt(x)), std::bit_cast<CUINT32>(expected)) << x;
        EXPECT_NEAR(approx_inv_sqrt(x) * std::sqrt(x), 1.f, 2e-3f);
    }
}

TEST(TriangleData, PlanesOfTheUnitRightTriangle) {
    Mesh m(unit_right_triangle());
    update_mesh_data(m.mesh);
    const TriangleData d = m.triangle(0);
    EXPECT_EQ(d.vertices[1].x, 1.f);
    EXPECT_EQ(d.vertices[2].y, 1.f);
    // The cross product of the two edges is (0, 0, 1), scaled by approx_inv_sqrt(1) = 0.998307, so
    // normals are slightly shorter than unit length.
    expect_vec4_near(d.plane, 0, 0, 0.998307f, 0);
    expect_vec4_near(d.edge_planes[0], 0, -0.998312f, 0, 0);
    // Edge planes face outward, being edge direction cross normal and then scaled. w is the dot
    // product of the normal with a point on the plane: 0.706911 * 1 for the corner (1, 0, 0).
    expect_vec4_near(d.edge_planes[1], 0.706911f, 0.706911f, 0, 0.706911f);
    expect_vec4_near(d.edge_planes[2], -0.998312f, 0, 0, 0);
}

TEST(TriangleData, ReversedWindingFlipsTheNormalAndKeepsTheEdgePlanes) {
    Mesh m(Geometry{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 2, 1}});
    update_mesh_data(m.mesh);
    const TriangleData d = m.triangle(0);
    // Reversing the winding flips both the normal and the direction of each edge. The two signs
    // cancel in the cross product, so the edge planes still face outward.
    expect_vec4_near(d.plane, 0, 0, -0.998307f, 0);
    // Edges 0-2, 2-1, 1-0: the same outward planes in another order.
    expect_vec4_near(d.edge_planes[0], -0.998312f, 0, 0, 0);
    expect_vec4_near(d.edge_planes[1], 0.706911f, 0.706911f, 0, 0.706911f);
    expect_vec4_near(d.edge_planes[2], 0, -0.998312f, 0, 0);
}

TEST(TriangleData, DegenerateTriangleKeepsUnscaledNormals) {
    // The three corners lie on one line, so the cross product is zero. Dividing by its length
    // would give NaN; the planes must come out as zeros instead.
    Mesh m(Geometry{{0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 1, 2}});
    update_mesh_data(m.mesh);
    const TriangleData d = m.triangle(0);
    expect_vec4_near(d.plane, 0, 0, 0, 0);
    for (const Vec4& e : d.edge_planes) expect_vec4_near(e, 0, 0, 0, 0);
}

TEST(TriangleData, CacheIsExactUntilTheNextUpdate) {
    Mesh m(grid(4));  // 32 triangles: exactly one word
    update_mesh_data(m.mesh);
    const TriangleData first = m.triangle(5);
    // Computing triangle 5 stamps that entry alone. Its neighbour in the same page stays
    // uncomputed until someone asks for it.
    EXPECT_EQ(plane_stamp(m.mesh, 5), m.mesh.epoch);
    EXPECT_NE(plane_stamp(m.mesh, 4), m.mesh.epoch);
    EXPECT_TRUE(same_bits(first, m.triangle(5)));

    // A cached entry is returned as stored, not recomputed.
    m.mesh.plane_pages[0]->entries[5].plane.w = 123.f;
    EXPECT_EQ(m.triangle(5).plane.w, 123.f);

    const std::vector<CREAL> t = translation(0, 2, 0);
    m.transform(t.data());
    // The update invalidates cached planes by moving the mesh epoch on, so the old entry,
    // including the 123 written above, stays in its page but no longer matches.
    EXPECT_NE(plane_stamp(m.mesh, 5), m.mesh.epoch);
    const TriangleData moved = m.triangle(5);
    EXPECT_EQ(moved.vertices[0].y, first.vertices[0].y + 2.f);
    // Since w is the normal dotted with a point on the plane, moving the mesh by 2 along y adds 2
    // * normal.y to it. The rounding of the moved vertices makes this approximate.
    EXPECT_NEAR(moved.plane.w, first.plane.w + 2.f * moved.plane.y, 1e-5f);
    EXPECT_NEAR(moved.plane.x, first.plane.x, 1e-5f);
    EXPECT_NE(moved.plane.w, 123.f);
}

TEST(TriangleData, PlanesComputedBeforeTheFullUpdateAreThePosesPlanes) {
    Mesh m(grid(6));
    const std::vector<CREAL> t = translation(0.5f, -1, 2);
    set_mesh_transform(m.mesh, t.data());
    const TriangleData lazy = m.triangle(70);  // vertices and planes computed on demand
    EXPECT_TRUE(m.stale());
    update_mesh_data(m.mesh);
    // The full update must not start another epoch for a pose whose planes were already requested,
    // or the planes computed on demand would be thrown away.
    EXPECT_EQ(plane_stamp(m.mesh, 70), m.mesh.epoch);
    EXPECT_EQ(m.mesh.plane_pages[0], nullptr);  // only the page of triangle 70 was made
    EXPECT_TRUE(same_bits(lazy, m.triangle(70)));
    Mesh fresh(grid(6));
    fresh.transform(t.data());
    // A mesh updated in the usual order gives the same bits, so the order of requesting planes and
    // updating does not affect the result.
    EXPECT_TRUE(same_bits(lazy, fresh.triangle(70)));
}

TEST(TriangleData, OutOfRangeOrUnlockedAccessReadsNothing) {
    Mesh m(unit_right_triangle());
    update_mesh_data(m.mesh);
    TriangleData d;
    get_triangle_data(m.mesh, 0, d);  // not locked
    // Without the lock there is no vertex or index data to read, so the output keeps its default
    // zeros; a computed plane would have z = 0.998307.
    EXPECT_EQ(d.plane.z, 0.f);
    lock_mesh_work_data(m.mesh);
    // The mesh has one triangle, so index 1 is the first one past the end. The output is left
    // untouched even though the mesh is locked.
    get_triangle_data(m.mesh, 1, d);
    unlock_mesh_work_data(m.mesh);
    EXPECT_EQ(d.vertices[1].x, 0.f);
    // Neither refused call may leave a stamp, or a later valid request would return planes that
    // were never computed.
    EXPECT_EQ(plane_stamp(m.mesh, 0), 0u);
}
