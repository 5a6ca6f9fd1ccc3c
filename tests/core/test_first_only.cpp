// The early exit of mesh-mesh collision with first_only: the contact found
// on lazily posed meshes (candidates from the hierarchies, put in the pair
// search's order) is bit for bit the first contact the full pair list of
// the meshes brought up to date leads to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "core/collision/triangle_triangle.h"
#include "ply_reader.h"

using namespace colmesh;

namespace {

constexpr CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();

// ---------------------------------------------------------------- meshes

struct TestMesh {
    BufferManagerPair pair;
    MeshData mesh;
    TestMesh(const std::vector<Vec3>& vertices, const std::vector<CUINT32>& indices, const Mat4& transform) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, vertices.data(), static_cast<CUINT32>(vertices.size()), indices.data(),
                              static_cast<CUINT32>(indices.size()));
        set_mesh_transform(mesh, transform.m);  // posed lazily
    }
    ~TestMesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    TestMesh(const TestMesh&) = delete;
    TestMesh& operator=(const TestMesh&) = delete;
    bool unlocked() const {
        const BufferRecord* ri = buffer_record(mesh.indices.buffer);
        const BufferRecord* rv = buffer_record(mesh.transformed_vertices.buffer);
        return ri && rv && ri->lock_count == 0 && rv->lock_count == 0;
    }
};

struct Model {
    std::vector<Vec3> vertices;
    std::vector<CUINT32> indices;
    Vec3 centre{0, 0, 0};
    CREAL size = 1;
};

const Model& model(const std::string& name) {
    static std::vector<std::pair<std::string, std::unique_ptr<Model>>> cache;
    for (auto& e : cache)
        if (e.first == name) return *e.second;
    auto m = std::make_unique<Model>();
    const ply_test::PlyMesh p = ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/" + name + ".ply");
    Vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    for (std::size_t k = 0; p.ok && k + 2 < p.vertices.size(); k += 3) {
        const Vec3 v{p.vertices[k], p.vertices[k + 1], p.vertices[k + 2]};
        m->vertices.push_back(v);
        lo = Vec3{std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
        hi = Vec3{std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
    }
    for (std::int32_t i : p.indices) m->indices.push_back(static_cast<CUINT32>(i));
    m->centre = Vec3{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
    m->size = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    cache.emplace_back(name, std::move(m));
    return *cache.back().second;
}

Mat4 identity() { return Mat4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }

// Rotation by angle about a unit axis through c, then a shift by t.
Mat4 pose(Vec3 axis, double angle, const Vec3& c, const Vec3& t) {
    const double n = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
    const double x = axis.x / n, y = axis.y / n, z = axis.z / n;
    const double co = std::cos(angle), si = std::sin(angle), k = 1 - co;
    const double r[3][3] = {{co + x * x * k, x * y * k - z * si, x * z * k + y * si},
                            {y * x * k + z * si, co + y * y * k, y * z * k - x * si},
                            {z * x * k - y * si, z * y * k + x * si, co + z * z * k}};
    const double cc[3] = {c.x, c.y, c.z}, tt[3] = {t.x, t.y, t.z};
    Mat4 m = identity();
    for (int i = 0; i < 3; ++i) {
        double off = cc[i] + tt[i];
        for (int j = 0; j < 3; ++j) {
            m.m[4 * i + j] = CREAL(r[i][j]);
            off -= r[i][j] * cc[j];
        }
        m.m[4 * i + 3] = CREAL(off);
    }
    return m;
}

// The definition: the full pair list walked in order, the first point of
// the first pair that gives one, merged as the query merges.
void reference_first_contact(MeshData& m1, MeshData& m2, ContactArray& out) {
    out.count = 0;
    update_mesh_data(m1);
    update_mesh_data(m2);
    ScopedDynArray<IndexPair> pairs;
    boxset_pairs(m1.box_set, m2.box_set, pairs.a);
    if (pairs.a.count == 0) return;
    lock_mesh_work_data(m1);
    lock_mesh_work_data(m2);
    auto one_side = [](const Vec4& p, const TriangleData& t) {
        CREAL s[3];
        for (int i = 0; i < 3; ++i) s[i] = p.x * t.vertices[i].x + p.y * t.vertices[i].y + p.z * t.vertices[i].z - p.w;
        return s[1] * s[0] > 0.0f && s[2] * s[0] > 0.0f;
    };
    ScopedDynArray<ContactData> raw(CONTACT_ARRAY_CAPACITY);
    for (CUINT32 k = 0; k < pairs.a.count && raw.a.count == 0; ++k) {
        const IndexPair pr = pairs.a.items[k];
        TriangleData t1, t2;
        get_triangle_data(m1, pr.first, t1);
        get_triangle_data(m2, pr.second, t2);
        if (one_side(t2.plane, t1) || one_side(t1.plane, t2)) continue;
        TriangleContact tc;
        if (!triangle_triangle_contact(t1, t2, tc) || tc.point_count == 0) continue;
        dynarray_append(raw.a, ContactData{tc.points[0], tc.normal, tc.depth, &m1, &m2, pr.first, pr.second});
    }
    unlock_mesh_work_data(m1);
    unlock_mesh_work_data(m2);
    if (raw.a.count > 0) merge_contacts(raw.a, out);
}

bool same_contact(const ContactData& x, const ContactData& y) {
    return std::memcmp(&x.point, &y.point, sizeof(Vec3)) == 0 && std::memcmp(&x.normal, &y.normal, sizeof(Vec3)) == 0 &&
           std::memcmp(&x.depth, &y.depth, sizeof(CREAL)) == 0 && x.handle1 == y.handle1 && x.handle2 == y.handle2 &&
           x.feature1 == y.feature1 && x.feature2 == y.feature2;
}

// Compares the query on the meshes as posed (lazily, then once more after
// the definition brought them up to date) with the definition; returns
// whether a contact was found.
bool expect_first_contact_matches(TestMesh& m1, TestMesh& m2) {
    ScopedDynArray<ContactData> lazy(CONTACT_ARRAY_CAPACITY);
    mesh_mesh_collision(m1.mesh, m2.mesh, lazy.a, 1);
    ScopedDynArray<ContactData> want(CONTACT_ARRAY_CAPACITY);
    reference_first_contact(m1.mesh, m2.mesh, want.a);
    EXPECT_LE(want.a.count, 1u);
    for (int run = 0; run < 2; ++run) {
        ScopedDynArray<ContactData> again(CONTACT_ARRAY_CAPACITY);
        dynarray_append(again.a, ContactData{});  // discarded by the query
        if (run == 1) mesh_mesh_collision(m1.mesh, m2.mesh, again.a, 1);
        const ContactArray& got = run == 0 ? lazy.a : again.a;
        SCOPED_TRACE(testing::Message() << (run == 0 ? "lazy" : "up to date"));
        EXPECT_TRUE(m1.unlocked());
        EXPECT_TRUE(m2.unlocked());
        EXPECT_EQ(got.count, want.a.count);
        if (got.count == 1 && want.a.count == 1) {
            EXPECT_TRUE(same_contact(got.items[0], want.a.items[0]));
        }
    }
    return want.a.count == 1;
}

struct PoseCase {
    const char* name1;
    CUINT32 triangles1;  // 0: all
    const char* name2;
    CUINT32 triangles2;
};

std::unique_ptr<TestMesh> make_mesh(const char* name, CUINT32 triangles, const Mat4& m) {
    const Model& md = model(name);
    std::vector<CUINT32> idx = md.indices;
    if (triangles != 0 && 3 * std::size_t{triangles} < idx.size()) idx.resize(3 * std::size_t{triangles});
    return std::make_unique<TestMesh>(md.vertices, idx, m);
}

TEST(FirstOnly, MatchesTheFullPairListOnManyPoses) {
    if (model("bunny").vertices.empty() || model("dragon_res4").vertices.empty()) GTEST_SKIP() << "no test data";
    const PoseCase cases[] = {
        {"bunny", 0, "bunny", 0},          // sweep
        {"bunny", 599, "bunny", 599},      // exhaustive
        {"bunny", 599, "bunny", 0},        // exhaustive, one side large
        {"bunny", 0, "bunny", 700},        // sweep, sizes differ
        {"dragon_res4", 0, "dragon_res4", 0},
        {"dragon_res4", 0, "teapot", 0},
    };
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    int touching = 0, apart = 0;
    for (const PoseCase& c : cases) {
        const Model& md1 = model(c.name1);
        const Model& md2 = model(c.name2);
        if (md2.vertices.empty()) continue;
        auto m1 = make_mesh(c.name1, c.triangles1, identity());
        for (int k = 0; k < 10; ++k) {
            // Centres brought within a fraction of the size of each other,
            // sometimes far apart (no contact).
            const CREAL reach = k == 9 ? 3.0f * md1.size : 0.4f * md1.size;
            const Vec3 shift{md1.centre.x - md2.centre.x + reach * unit(rng), md1.centre.y - md2.centre.y + reach * unit(rng),
                             md1.centre.z - md2.centre.z + reach * unit(rng)};
            const Mat4 m = pose(Vec3{unit(rng), unit(rng), unit(rng) + 0.01f}, 3.0 * unit(rng), md2.centre, shift);
            auto m2 = make_mesh(c.name2, c.triangles2, m);
            SCOPED_TRACE(testing::Message() << c.name1 << "/" << c.triangles1 << " vs " << c.name2 << "/"
                                            << c.triangles2 << " pose " << k);
            (expect_first_contact_matches(*m1, *m2) ? touching : apart)++;
        }
    }
    EXPECT_GT(touching, 20);
    EXPECT_GT(apart, 3);
}

TEST(FirstOnly, DragonAgainstRotatedCopiesAndItself) {
    const Model& md = model("dragon_res4");
    if (md.vertices.empty()) GTEST_SKIP() << "no test data";
    auto d1 = make_mesh("dragon_res4", 0, identity());
    for (double angle : {0.0, 0.05, 0.5, 1.5, 3.0}) {
        auto d2 = make_mesh("dragon_res4", 0, pose(Vec3{0, 1, 0}, angle, md.centre, Vec3{0, 0, 0}));
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        EXPECT_TRUE(expect_first_contact_matches(*d1, *d2));
    }
    SCOPED_TRACE("self");
    EXPECT_TRUE(expect_first_contact_matches(*d1, *d1));
}

// The same meshes moved from pose to pose and asked several times at each
// (either argument order, one or both meshes moved): the first query at a
// pose reads world data without keeping it, the next ones keep what they
// compute, and later ones read the fitted node boxes. Every answer is the
// definition's on meshes built at those poses.
TEST(FirstOnly, RepeatedQueriesAtEachPose) {
    const Model& mb = model("bunny");
    const Model& md = model("dragon_res4");
    if (mb.vertices.empty() || md.vertices.empty()) GTEST_SKIP() << "no test data";
    // The dragon scaled to the bunny's size, centred on the origin.
    const CREAL scale = mb.size / md.size;
    std::vector<Vec3> dv;
    for (const Vec3& v : md.vertices)
        dv.push_back(Vec3{(v.x - md.centre.x) * scale, (v.y - md.centre.y) * scale, (v.z - md.centre.z) * scale});
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    TestMesh bunny(mb.vertices, mb.indices, identity());
    TestMesh dragon(dv, md.indices, identity());
    Mat4 pb = identity();
    bool fitted = false;
    int touching = 0;
    for (int k = 0; k < 8; ++k) {
        const bool both = k % 3 == 2;
        const CREAL reach = 0.3f * mb.size;
        const Vec3 shift{mb.centre.x + reach * unit(rng), mb.centre.y + reach * unit(rng), mb.centre.z + reach * unit(rng)};
        const Mat4 pd = pose(Vec3{unit(rng), unit(rng), unit(rng) + 0.01f}, 3.0 * unit(rng), Vec3{0, 0, 0}, shift);
        if (both) {
            pb = pose(Vec3{0, 0, 1}, 0.3 * unit(rng), mb.centre, Vec3{0, 0, 0});
            set_mesh_transform(bunny.mesh, pb.m);
        }
        set_mesh_transform(dragon.mesh, pd.m);
        TestMesh ref_b(mb.vertices, mb.indices, pb), ref_d(dv, md.indices, pd);
        ScopedDynArray<ContactData> want0(CONTACT_ARRAY_CAPACITY), want1(CONTACT_ARRAY_CAPACITY);
        reference_first_contact(ref_b.mesh, ref_d.mesh, want0.a);
        reference_first_contact(ref_d.mesh, ref_b.mesh, want1.a);
        touching += want0.a.count;
        for (int q = 0; q < 12; ++q) {
            const int order = (q + k) % 2;
            MeshData& m1 = order == 0 ? bunny.mesh : dragon.mesh;
            MeshData& m2 = order == 0 ? dragon.mesh : bunny.mesh;
            ScopedDynArray<ContactData> got(CONTACT_ARRAY_CAPACITY);
            mesh_mesh_collision(m1, m2, got.a, 1);
            SCOPED_TRACE(testing::Message() << "pose " << k << " query " << q << " order " << order);
            const ContactArray& w = order == 0 ? want0.a : want1.a;
            ASSERT_EQ(got.a.count, w.count);
            if (w.count == 1) {
                // The reference meshes are other records: all but the handles.
                ContactData g = got.a.items[0];
                g.handle1 = w.items[0].handle1;
                g.handle2 = w.items[0].handle2;
                EXPECT_TRUE(same_contact(g, w.items[0]));
            }
            fitted = fitted || dragon.mesh.node_fitted_epoch == dragon.mesh.epoch;
        }
        EXPECT_TRUE(bunny.unlocked());
        EXPECT_TRUE(dragon.unlocked());
    }
    EXPECT_TRUE(fitted);
    EXPECT_GT(touching, 2);
}

// A wavy grid of cells x by y triangle pairs over [0, 2] x [0, 1].
void wavy_grid(int cells_x, int cells_y, std::vector<Vec3>& v, std::vector<CUINT32>& idx) {
    for (int j = 0; j <= cells_y; ++j)
        for (int i = 0; i <= cells_x; ++i) {
            const double x = 2.0 * i / cells_x, y = 1.0 * j / cells_y;
            v.push_back(Vec3{CREAL(x), CREAL(y), CREAL(0.04 * std::sin(9.0 * x) * std::cos(7.0 * y))});
        }
    const CUINT32 row = CUINT32(cells_x) + 1;
    for (int j = 0; j < cells_y; ++j)
        for (int i = 0; i < cells_x; ++i) {
            const CUINT32 a = CUINT32(j) * row + CUINT32(i);
            idx.insert(idx.end(), {a, a + 1, a + row + 1, a, a + row + 1, a + row});
        }
}

// A coarse grid through a small, fine mesh: each grid triangle overlaps
// hundreds of the other mesh's, so two leaves hold many overlapping pairs,
// several of which touch, and the walk must still give the one placed
// first. The grid is posed lazily and cut through the small mesh's
// centre, in both argument orders, for swept (960 grid triangles) and
// exhaustive (384 triangles against 599) searches.
TEST(FirstOnly, CoarseGridThroughAFineMesh) {
    const Model& md = model("bunny");
    if (md.vertices.empty()) GTEST_SKIP() << "no test data";
    // The bunny 0.15 across, about its centre.
    std::vector<Vec3> small;
    const CREAL scale = 0.15f / md.size;
    for (const Vec3& p : md.vertices)
        small.push_back(Vec3{(p.x - md.centre.x) * scale, (p.y - md.centre.y) * scale, (p.z - md.centre.z) * scale});
    struct GridCase {
        int cells_x, cells_y;
        CUINT32 small_triangles;  // 0: all
    };
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    int touching = 0;
    for (const GridCase& g : {GridCase{24, 20, 0}, GridCase{16, 12, 599}}) {
        std::vector<Vec3> v;
        std::vector<CUINT32> idx;
        wavy_grid(g.cells_x, g.cells_y, v, idx);
        std::vector<CUINT32> small_idx = md.indices;
        if (g.small_triangles != 0) small_idx.resize(3 * std::size_t{g.small_triangles});
        TestMesh fine(small, small_idx, identity());
        for (int k = 0; k < 8; ++k) {
            // A point of the grid near the middle brought to the origin.
            const Vec3 at{1.0f + 0.5f * unit(rng), 0.5f + 0.3f * unit(rng), 0.0f};
            const Mat4 m = pose(Vec3{unit(rng), unit(rng), unit(rng) + 0.01f}, 3.0 * unit(rng), at,
                                Vec3{-at.x, -at.y, -at.z});
            TestMesh grid(v, idx, m);
            SCOPED_TRACE(testing::Message() << "grid " << g.cells_x << "x" << g.cells_y << " pose " << k);
            touching += expect_first_contact_matches(grid, fine);
            TestMesh grid_again(v, idx, m);
            expect_first_contact_matches(fine, grid_again);
        }
    }
    EXPECT_GT(touching, 10);
}

// NaN vertices give NaN boxes, which overlap everything they are tested
// against; both sizes of set (sweep and exhaustive).
TEST(FirstOnly, NaNVertices) {
    const Model& md = model("bunny");
    if (md.vertices.empty()) GTEST_SKIP() << "no test data";
    for (CUINT32 triangles : {0u, 599u}) {
        std::vector<Vec3> v = md.vertices;
        for (std::size_t k = 5; k < v.size(); k += v.size() / 7) v[k].y = NaN;
        std::vector<CUINT32> idx = md.indices;
        if (triangles != 0) idx.resize(3 * std::size_t{triangles});
        TestMesh a(v, idx, identity());
        TestMesh b(md.vertices, idx, pose(Vec3{0, 0, 1}, 0.7, md.centre, Vec3{0.01f, 0.02f, 0}));
        TestMesh far_away(md.vertices, idx, pose(Vec3{0, 0, 1}, 0.7, md.centre, Vec3{10, 0, 0}));
        SCOPED_TRACE(testing::Message() << "triangles " << triangles);
        expect_first_contact_matches(a, b);
        expect_first_contact_matches(b, a);
        expect_first_contact_matches(a, far_away);
    }
}

}  // namespace
