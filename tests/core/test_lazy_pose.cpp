// Lazily posed meshes against meshes brought up to date in full: the node
// boxes of the hierarchy (both bounds) hold every triangle box under them
// for any finite pose; every query gives bit for bit the answer of the
// full update read by the plain scans and the literal pair search; and the
// cases that must
// read the full update (written boxes, quicksorted sets, non-finite or huge
// data) do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "core/collision/triangle_triangle.h"
#include "core/mesh/mesh_pairs.h"
#include "core/mesh/mesh_world.h"
#include "pair_reference.h"
#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Matrix = std::vector<CREAL>;

// ---- meshes and poses --------------------------------------------------------

struct Soup {
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
};

// n triangles around the origin of about `size`, with every tenth triangle
// a duplicate of an earlier one and every thirteenth of zero area.
Soup random_soup(std::mt19937& rng, CUINT32 n, float size, float offset) {
    std::uniform_real_distribution<float> pos(-size, size);
    std::uniform_real_distribution<float> edge(0.0f, 0.08f * size);
    Soup s;
    for (CUINT32 t = 0; t < n; ++t) {
        const std::uint32_t base = static_cast<std::uint32_t>(s.vertices.size() / 3);
        if (t % 10 == 9) {
            const std::uint32_t earlier = static_cast<std::uint32_t>(rng() % t);
            for (int k = 0; k < 3; ++k) s.indices.push_back(s.indices[3 * earlier + k]);
            continue;
        }
        const float x = pos(rng) + offset, y = pos(rng), z = pos(rng) - offset;
        const float dx = edge(rng), dy = edge(rng), dz = edge(rng);
        if (t % 13 == 12) {
            s.vertices.insert(s.vertices.end(), {x, y, z, x + dx, y + dy, z + dz, x + 2 * dx, y + 2 * dy, z + 2 * dz});
        } else {
            s.vertices.insert(s.vertices.end(), {x, y, z, x + dx, y, z + edge(rng), x, y + dy, z + dz});
        }
        s.indices.insert(s.indices.end(), {base, base + 1, base + 2});
    }
    return s;
}

Soup data_mesh(const char* name) {
    const ply_test::PlyMesh ply = shapes_test::load_data_mesh(name);
    Soup s;
    if (!ply.ok) return s;
    s.vertices = ply.vertices;
    s.indices = shapes_test::to_indices(ply.indices);
    return s;
}

// A random rotation times scales times a shear, then a translation.
Matrix random_pose(std::mt19937& rng, float scale, float reach) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) + 1e-12;
    for (double& c : q) c /= n;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const double s[3] = {scale * (1.0 + 0.5 * unit(rng)), scale * (1.0 + 0.5 * unit(rng)), scale * (1.0 + 0.5 * unit(rng))};
    const double shear = 0.3 * unit(rng);
    Matrix m(16, 0.0f);
    for (int i = 0; i < 3; ++i) {
        m[4 * i + 0] = static_cast<CREAL>(r[i][0] * s[0]);
        m[4 * i + 1] = static_cast<CREAL>((r[i][1] + shear * r[i][0]) * s[1]);
        m[4 * i + 2] = static_cast<CREAL>(r[i][2] * s[2]);
        m[4 * i + 3] = static_cast<CREAL>(reach * unit(rng));
    }
    m[15] = 1.0f;
    return m;
}

Matrix translation(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}; }

// Brings the mesh up to date and makes its queries read the boxes through
// the plain scans and the box sets' pair search, as before any hierarchy.
void make_eager(OwnedMesh& m) {
    update_mesh_data(m.mesh);
    mesh_boxes_written(m.mesh);
}

// The same mesh twice: one posed lazily, one read in full.
struct Twin {
    OwnedMesh lazy;
    OwnedMesh eager;
    explicit Twin(const Soup& s) : lazy(s.vertices, s.indices), eager(s.vertices, s.indices) {}
    void pose(const Matrix& m) {
        set_mesh_transform(lazy.mesh, m.data());
        set_mesh_transform(eager.mesh, m.data());
        make_eager(eager);
    }
    aabb3f eager_bound() const { return eager.mesh.box_set.global_bound; }
};

// ---- comparisons ---------------------------------------------------------------

bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

void expect_same_contacts(const ContactArray& a, const ContactArray& b, const char* what) {
    ASSERT_EQ(a.count, b.count) << what;
    for (CUINT32 i = 0; i < a.count; ++i) {
        const ContactData& x = a.items[i];
        const ContactData& y = b.items[i];
        EXPECT_TRUE(same_bits(&x.point, &y.point, sizeof x.point)) << what << " " << i;
        EXPECT_TRUE(same_bits(&x.normal, &y.normal, sizeof x.normal)) << what << " " << i;
        EXPECT_TRUE(same_bits(&x.depth, &y.depth, sizeof x.depth)) << what << " " << i;
        EXPECT_EQ(x.feature1, y.feature1) << what << " " << i;
        EXPECT_EQ(x.feature2, y.feature2) << what << " " << i;
    }
}

void expect_same_hit(int ra, const RayHit& a, int rb, const RayHit& b, const char* what) {
    ASSERT_EQ(ra, rb) << what;
    if (!ra) return;
    EXPECT_EQ(a.triangle, b.triangle) << what;
    EXPECT_TRUE(same_bits(&a.t, &b.t, sizeof a.t)) << what;
    EXPECT_TRUE(same_bits(&a.u, &b.u, sizeof a.u)) << what;
    EXPECT_TRUE(same_bits(&a.point, &b.point, sizeof a.point)) << what;
    EXPECT_TRUE(same_bits(&a.normal, &b.normal, sizeof a.normal)) << what;
}

// Runs sphere, capsule and ray queries placed around the mesh's triangles
// on both twins.
void expect_shape_queries_agree(Twin& w, std::mt19937& rng, int queries) {
    const aabb3f g = w.eager_bound();
    const float extent = std::max({g.maxX - g.minX, g.maxY - g.minY, g.maxZ - g.minZ});
    std::uniform_int_distribution<CUINT32> pick(0, w.eager.triangle_count() - 1);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
    for (int q = 0; q < queries; ++q) {
        const aabb3f& tb = w.eager.mesh.box_set.boxes[pick(rng)];
        const Vec3 c{tb.minX + 0.02f * extent * unit(rng), tb.maxY + 0.02f * extent * unit(rng), tb.minZ};
        const CREAL r = 0.03f * extent * (unit(rng) + 1.0f);
        const std::uint8_t first = q % 3 == 0;
        mesh_sphere_collision(w.lazy.mesh, c, r, a.a, first);
        mesh_sphere_collision(w.eager.mesh, c, r, b.a, first);
        expect_same_contacts(a.a, b.a, "sphere");

        const CapsuleData cap{r * 0.5f, c, Vec3{c.x + 0.1f * extent * unit(rng), c.y, c.z - 0.1f * extent}};
        mesh_capsule_collision(w.lazy.mesh, cap, a.a, first);
        mesh_capsule_collision(w.eager.mesh, cap, b.a, first);
        expect_same_contacts(a.a, b.a, "capsule");

        const Vec3 o{c.x + extent * unit(rng), c.y + extent * unit(rng), c.z + extent};
        Vec3 d{c.x - o.x, c.y - o.y, c.z - o.z};
        if (q % 4 == 0) d = Vec3{0, 0, -extent};  // two components zero
        RayHit ha{}, hb{};
        expect_same_hit(mesh_ray_first_hit(w.lazy.mesh, o, d, 2.0f, ha), ha,
                        mesh_ray_first_hit(w.eager.mesh, o, d, 2.0f, hb), hb, "ray first");
        expect_same_hit(mesh_ray_closest_hit(w.lazy.mesh, o, d, 2.0f, ha), ha,
                        mesh_ray_closest_hit(w.eager.mesh, o, d, 2.0f, hb), hb, "ray closest");
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(w.lazy.unlocked());
}

std::vector<IndexPair> as_vector(const DynArray<IndexPair>& a) {
    return std::vector<IndexPair>(a.items, a.items + a.count);
}

// The literal pair search on the full update of both meshes.
std::vector<IndexPair> literal_pairs(MeshData& a, MeshData& b) {
    update_mesh_data(a);
    update_mesh_data(b);
    if (boxset_has_sort_data(a.box_set) && boxset_has_sort_data(b.box_set))
        return pair_reference::reference_sorted(a.box_set, b.box_set);
    return pair_reference::reference_brute(a.box_set, b.box_set);
}

void expect_same_pairs(const std::vector<IndexPair>& want, const std::vector<IndexPair>& got, const char* what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(want[k].first, got[k].first) << what << " at " << k;
        ASSERT_EQ(want[k].second, got[k].second) << what << " at " << k;
    }
}

// A test of pairs that is a function of the pair alone: every pair, none,
// or about one in `every` by a hash of both indices.
struct PairSample {
    CUINT32 every;
    bool operator()(IndexPair p) const {
        if (every == 0) return false;
        const std::uint64_t h = (std::uint64_t{p.first} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{p.second} * 0xC2B2AE3D27D4EB4Full);
        return (h >> 29) % every == 0;
    }
    static bool test(void* context, IndexPair p) { return (*static_cast<const PairSample*>(context))(p); }
};

// The first pairs and kept pairs of both meshes, for samples from every
// pair to none, against the literal pair list filtered the same way.
void expect_first_and_kept_pairs_follow(MeshData& a, MeshData& b, const std::vector<IndexPair>& want) {
    for (CUINT32 every : {1u, 3u, 40u, 1000u, 0u}) {
        PairSample sample{every};
        std::vector<IndexPair> kept_want;
        for (const IndexPair& p : want)
            if (sample(p)) kept_want.push_back(p);
        ScopedDynArray<IndexPair> kept;
        mesh_pair_candidates_kept(a, b, &PairSample::test, &sample, kept.a);
        expect_same_pairs(kept_want, as_vector(kept.a), "kept");
        IndexPair first{0xFFFFFFFFu, 0xFFFFFFFFu};
        const bool any = mesh_pair_first(a, b, &PairSample::test, &sample, first);
        ASSERT_EQ(any, !kept_want.empty()) << "first, one in " << every;
        if (!any) continue;
        EXPECT_EQ(first.first, kept_want[0].first) << "first, one in " << every;
        EXPECT_EQ(first.second, kept_want[0].second) << "first, one in " << every;
    }
}

// The mesh-mesh query exactly as the algorithm reads, on the full update:
// the literal pair search, the plane-side rejection and the triangle test
// for every pair in order, then the merge.
void literal_mesh_mesh(MeshData& m1, MeshData& m2, ContactArray& out, int first_only) {
    const std::vector<IndexPair> pairs = literal_pairs(m1, m2);
    out.count = 0;
    ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
    MeshWorkLock lock1(m1);
    MeshWorkLock lock2(m2);
    auto one_side = [](const Vec4& plane, const TriangleData& t) {
        CREAL s[3];
        for (int k = 0; k < 3; ++k)
            s[k] = plane.x * t.vertices[k].x + plane.y * t.vertices[k].y + plane.z * t.vertices[k].z - plane.w;
        return s[1] * s[0] > 0.0f && s[2] * s[0] > 0.0f;
    };
    for (const IndexPair& p : pairs) {
        TriangleData t1, t2;
        get_triangle_data(m1, p.first, t1);
        get_triangle_data(m2, p.second, t2);
        if (one_side(t2.plane, t1) || one_side(t1.plane, t2)) continue;
        TriangleContact hit;
        if (!triangle_triangle_contact(t1, t2, hit)) continue;
        bool stop = false;
        for (CUINT32 k = 0; k < hit.point_count && !stop; ++k) {
            dynarray_append(contacts.a, ContactData{hit.points[k], hit.normal, hit.depth, &m1, &m2, p.first, p.second});
            stop = first_only == 1;
        }
        if (stop) break;
    }
    if (contacts.a.count > 0) merge_contacts(contacts.a, out);
}

// ---- node boxes ------------------------------------------------------------------

// Every triangle box under every node, as the full update computes it,
// lies inside the node's world box.
void expect_nodes_hold_their_triangles(OwnedMesh& m) {
    MeshWorkLock lock(m.mesh);
    const MeshBvh& bvh = m.mesh.bvh;
    ASSERT_GT(bvh.node_count, 0u);
    ASSERT_TRUE(m.mesh.world_flags & MESH_POSE_LOCAL);
    // Triangle range of every node, children before parents.
    std::vector<CUINT32> lo(bvh.node_count), hi(bvh.node_count);
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        if (node.count > 0) {
            lo[n] = node.first;
            hi[n] = node.first + node.count;
        } else {
            lo[n] = std::min(lo[node.first], lo[node.first + 1]);
            hi[n] = std::max(hi[node.first], hi[node.first + 1]);
        }
    }
    auto inside = [](const aabb3f& w, const aabb3f& b) {
        return w.minX <= b.minX && b.maxX <= w.maxX && w.minY <= b.minY && b.maxY <= w.maxY && w.minZ <= b.minZ &&
               b.maxZ <= w.maxZ;
    };
    for (CUINT32 n = 0; n < bvh.node_count; ++n) {
        // The corner bound of the node walks, and the image of the model
        // box that the shape walks read.
        const aabb3f w = mesh_node_world_box(m.mesh, bvh.nodes[n]);
        const aabb3f image = mesh_node_image_box(m.mesh, bvh.nodes[n]);
        for (CUINT32 k = lo[n]; k < hi[n]; ++k) {
            const aabb3f& b = mesh_world_box(m.mesh, bvh.order[k]);
            ASSERT_TRUE(inside(w, b)) << "node " << n << " triangle " << bvh.order[k];
            ASSERT_TRUE(inside(image, b)) << "image of node " << n << " triangle " << bvh.order[k];
        }
        // Siblings computed side by side get the same bits as one by one.
        if (bvh.nodes[n].count == 0) {
            aabb3f pair[2];
            mesh_node_world_box_pair(m.mesh, bvh.nodes[n].first, pair);
            for (CUINT32 k = 0; k < 2; ++k) {
                const aabb3f one = mesh_node_world_box(m.mesh, bvh.nodes[bvh.nodes[n].first + k]);
                ASSERT_EQ(std::memcmp(&pair[k], &one, sizeof one), 0) << "children of node " << n;
            }
        }
    }
}

TEST(MeshHierarchy, EveryTriangleOnceAndSmallLeaves) {
    std::mt19937 rng(1);
    for (CUINT32 n : {1u, 2u, 5u, 599u, 4000u}) {
        const Soup s = random_soup(rng, n, 1.0f, 0.0f);
        OwnedMesh m(s.vertices, s.indices);
        const MeshBvh& bvh = m.mesh.bvh;
        ASSERT_EQ(bvh.triangle_count, n);
        std::vector<int> seen(n, 0);
        CUINT32 in_leaves = 0;
        for (CUINT32 k = 0; k < bvh.node_count; ++k) {
            const BvhNode& node = bvh.nodes[k];
            if (node.count == 0) continue;
            EXPECT_LE(node.count, BVH_LEAF_SIZE);
            in_leaves += node.count;
            for (CUINT32 i = node.first; i < node.first + node.count; ++i) seen[bvh.order[i]] += 1;
        }
        EXPECT_EQ(in_leaves, n);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
    }
}

TEST(MeshHierarchy, NodeBoxesHoldTheirTrianglesUnderAnyFinitePose) {
    std::mt19937 rng(2);
    struct Case {
        float size;    // model extent
        float offset;  // model placement
        float scale;   // pose scale
        float reach;   // pose translation
    };
    const Case cases[] = {
        {1.0f, 0.0f, 1.0f, 1.0f},       {1e-3f, 0.0f, 1.0f, 1e-3f},     // metres, millimetres
        {0.05f, 2000.0f, 1.0f, 10.0f},  {1.0f, 0.0f, 1.0f, 2000.0f},    // far from the origin
        {1.0f, -1500.0f, 1e3f, 1e3f},   {1e-6f, 1e-5f, 1e-6f, 1e-12f},  // large and tiny scales
        {3.0f, 0.0f, 1e20f, 1e22f},
    };
    for (const Case& c : cases) {
        const Soup s = random_soup(rng, 300, c.size, c.offset);
        OwnedMesh m(s.vertices, s.indices);
        for (int k = 0; k < 8; ++k) {
            const Matrix p = random_pose(rng, c.scale, c.reach);
            set_mesh_transform(m.mesh, p.data());
            SCOPED_TRACE(testing::Message() << "size " << c.size << " scale " << c.scale << " pose " << k);
            expect_nodes_hold_their_triangles(m);
            if (HasFatalFailure()) return;
        }
    }
    // Rows with zeros, equal magnitudes and negative entries: which terms
    // and which signs the node bounds take depends on these.
    const CREAL h = 0.70710678f;
    const Matrix special[] = {
        {0, 0, 1, 0.5f, 1, 0, 0, 0, 0, -1, 0, -2, 0, 0, 0, 1},          // axes permuted, one mirrored
        {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1},            // point mirror
        {h, -h, 0, 0, h, h, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},              // 45 degrees: equal magnitudes
        {0.5f, -0.5f, 0.5f, 0, -0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, -0.5f, 0, 0, 0, 0, 1},  // all equal
        {-0.0f, 2, 0, 0, 0, -0.0f, -3, 0, 1e-30f, 0, 0, 7, 0, 0, 0, 1},  // signed zeros, a tiny entry
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},               // a zero row (flattened)
    };
    const Soup s = random_soup(rng, 300, 1.0f, 0.5f);
    OwnedMesh m(s.vertices, s.indices);
    for (const Matrix& p : special) {
        ASSERT_EQ(p.size(), 16u);
        set_mesh_transform(m.mesh, p.data());
        SCOPED_TRACE(testing::Message() << "special pose " << (&p - special));
        expect_nodes_hold_their_triangles(m);
        if (HasFatalFailure()) return;
    }
}

// ---- lazy against full -----------------------------------------------------------

struct QueryCase {
    const char* name;  // data mesh, or null for a random soup
    CUINT32 triangles;
    float size;
    float offset;
    float reach;
};

TEST(LazyPose, ShapeAndRayQueriesMatchTheFullUpdate) {
    const QueryCase cases[] = {
        {"bunny.ply", 0, 0, 0, 0.05f},
        {"dragon_res4.ply", 0, 0, 0, 0.05f},
        {"teapot.ply", 0, 0, 0, 2.0f},
        {nullptr, 599, 1.0f, 0.0f, 1.0f},
        {nullptr, 860, 1e-3f, 0.0f, 1e-3f},
        {nullptr, 861, 0.5f, 2000.0f, 5.0f},
    };
    std::mt19937 rng(3);
    for (const QueryCase& c : cases) {
        const Soup s = c.name ? data_mesh(c.name) : random_soup(rng, c.triangles, c.size, c.offset);
        if (s.indices.empty()) continue;
        Twin w(s);
        for (int k = 0; k < 4; ++k) {
            const Matrix p = k == 0 ? translation(0, 0, 0) : random_pose(rng, 1.0f, c.reach);
            w.pose(p);
            SCOPED_TRACE(testing::Message() << (c.name ? c.name : "soup") << " pose " << k);
            expect_shape_queries_agree(w, rng, 60);
            if (HasFatalFailure()) return;
            // The lazy mesh computed only what the queries looked at.
            if (k > 0) {
                EXPECT_TRUE(w.lazy.mesh.flags & MESH_NEEDS_UPDATE);
            }
        }
    }
}

TEST(LazyPose, PlaneQueryReadsTheWholePose) {
    const Soup s = data_mesh("bunny.ply");
    if (s.indices.empty()) GTEST_SKIP() << "no test data";
    Twin w(s);
    std::mt19937 rng(4);
    w.pose(random_pose(rng, 1.0f, 0.05f));
    const aabb3f g = w.eager_bound();
    const Vec4 plane{0, 1, 0, 0.5f * (g.minY + g.maxY)};
    ScopedDynArray<Vec4> a, b;
    mesh_plane_collision(w.lazy.mesh, plane, a.a, 0);
    mesh_plane_collision(w.eager.mesh, plane, b.a, 0);
    ASSERT_EQ(a.a.count, b.a.count);
    EXPECT_GT(a.a.count, 0u);
    EXPECT_TRUE(same_bits(a.a.items, b.a.items, sizeof(Vec4) * a.a.count));
    EXPECT_FALSE(w.lazy.mesh.flags & MESH_NEEDS_UPDATE);
}

// Pairs of lazily posed meshes in the literal sweep's (or exhaustive
// search's) order, and the contacts they lead to.
TEST(LazyPose, MeshPairsFollowTheLiteralPairSearch) {
    struct PairCase {
        CUINT32 n1, n2;
        float size;
        float offset;
    };
    // 860+ on both sides: radix order; below 600 on either: exhaustive.
    // Small cells of 0.05 with many boxes make keys tie often.
    const PairCase cases[] = {{860, 861, 0.3f, 0.0f},  {2000, 900, 0.2f, 0.0f}, {599, 3000, 0.3f, 0.0f},
                              {100, 80, 0.3f, 0.0f},   {1200, 1200, 0.5f, 1900.0f},
                              {1000, 1000, 2e-3f, 0.0f}};
    std::mt19937 rng(5);
    std::size_t found = 0;
    for (const PairCase& c : cases) {
        const Soup s1 = random_soup(rng, c.n1, c.size, c.offset);
        const Soup s2 = random_soup(rng, c.n2, c.size, c.offset);
        OwnedMesh a(s1.vertices, s1.indices), b(s2.vertices, s2.indices);
        for (int k = 0; k < 4; ++k) {
            const Matrix pa = random_pose(rng, 1.0f, 0.2f * c.size);
            const Matrix pb = random_pose(rng, 1.0f, 0.2f * c.size);
            // Poses relative to the soups' centre, so that they still meet.
            Matrix qa = pa, qb = pb;
            for (int r = 0; r < 3; ++r) {
                const float centre[3] = {c.offset, 0.0f, -c.offset};
                float da = centre[r], db = centre[r];
                for (int j = 0; j < 3; ++j) {
                    da -= pa[4 * r + j] * centre[j];
                    db -= pb[4 * r + j] * centre[j];
                }
                qa[4 * r + 3] += da;
                qb[4 * r + 3] += db;
            }
            set_mesh_transform(a.mesh, qa.data());
            set_mesh_transform(b.mesh, qb.data());
            SCOPED_TRACE(testing::Message() << c.n1 << " vs " << c.n2 << " pose " << k);
            ScopedDynArray<IndexPair> got;
            mesh_pair_candidates(a.mesh, b.mesh, got.a);
            ScopedDynArray<IndexPair> self;
            mesh_pair_candidates(a.mesh, a.mesh, self.a);
            EXPECT_TRUE(a.mesh.flags & MESH_NEEDS_UPDATE);  // found lazily
            const std::vector<IndexPair> want = literal_pairs(a.mesh, b.mesh);
            found += want.size();
            expect_same_pairs(want, as_vector(got.a), "pairs");
            expect_same_pairs(literal_pairs(a.mesh, a.mesh), as_vector(self.a), "self");
            // A new pose for both, so that the pairs below are found lazily.
            set_mesh_transform(a.mesh, translation(0, 0, 0).data());
            set_mesh_transform(b.mesh, translation(0, 0, 0).data());
            set_mesh_transform(a.mesh, qa.data());
            set_mesh_transform(b.mesh, qb.data());
            expect_first_and_kept_pairs_follow(a.mesh, b.mesh, want);
            expect_first_and_kept_pairs_follow(b.mesh, b.mesh, literal_pairs(b.mesh, b.mesh));
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(found, 1000u);
}

TEST(LazyPose, MeshMeshContactsMatchTheFullUpdate) {
    const Soup bunny = data_mesh("bunny.ply");
    const Soup dragon = data_mesh("dragon_res4.ply");
    if (bunny.indices.empty() || dragon.indices.empty()) GTEST_SKIP() << "no test data";
    Twin a(bunny), b(dragon);
    // The dragon scaled to the bunny's size and placed on it.
    std::mt19937 rng(6);
    for (int k = 0; k < 4; ++k) {
        Matrix pa = random_pose(rng, 1.0f, 0.0f);
        Matrix pb = random_pose(rng, 0.5f, 0.0f);
        a.pose(translation(0, 0, 0));
        const aabb3f ga = a.eager_bound();
        b.pose(translation(0, 0, 0));
        const aabb3f gb = b.eager_bound();
        const float ca[3] = {0.5f * (ga.minX + ga.maxX), 0.5f * (ga.minY + ga.maxY), 0.5f * (ga.minZ + ga.maxZ)};
        const float cb[3] = {0.5f * (gb.minX + gb.maxX), 0.5f * (gb.minY + gb.maxY), 0.5f * (gb.minZ + gb.maxZ)};
        const float size_a = ga.maxX - ga.minX, size_b = gb.maxX - gb.minX;
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int r = 0; r < 3; ++r) {
            pb[4 * r + 0] *= size_a / size_b;
            pb[4 * r + 1] *= size_a / size_b;
            pb[4 * r + 2] *= size_a / size_b;
            float t = ca[r] + 0.3f * size_a * unit(rng);
            for (int j = 0; j < 3; ++j) t -= pb[4 * r + j] * cb[j];
            pb[4 * r + 3] = t;
            float s = ca[r];
            for (int j = 0; j < 3; ++j) s -= pa[4 * r + j] * ca[j];
            pa[4 * r + 3] = s;
        }
        a.pose(pa);
        b.pose(pb);
        SCOPED_TRACE(testing::Message() << "pose " << k);
        for (int first : {1, 0}) {
            ScopedDynArray<ContactData> x(CONTACT_ARRAY_CAPACITY), y(CONTACT_ARRAY_CAPACITY);
            mesh_mesh_collision(a.lazy.mesh, b.lazy.mesh, x.a, first);
            mesh_mesh_collision(a.eager.mesh, b.eager.mesh, y.a, first);
            expect_same_contacts(x.a, y.a, first ? "first contact" : "all contacts");
            literal_mesh_mesh(a.eager.mesh, b.eager.mesh, y.a, first);
            expect_same_contacts(x.a, y.a, first ? "literal first contact" : "literal all contacts");
            if (!first) continue;  // every contact of a mesh with itself is slow to check
            mesh_mesh_collision(b.lazy.mesh, b.lazy.mesh, x.a, first);
            mesh_mesh_collision(b.eager.mesh, b.eager.mesh, y.a, first);
            expect_same_contacts(x.a, y.a, "self");
            literal_mesh_mesh(b.eager.mesh, b.eager.mesh, y.a, first);
            expect_same_contacts(x.a, y.a, "literal self");
        }
        EXPECT_TRUE(a.lazy.unlocked());
        EXPECT_TRUE(b.lazy.unlocked());
    }
}

// Pairs left out before ordering (those the plane-side rejection drops) and
// the first contact found without ordering the rest: the literal query on
// dense soups that touch in many places, with sizes on both sides of the
// thresholds (700 boxes: quicksorted keys, read from the full update), a
// mesh against itself, and NaN and infinite vertices (those meshes have no
// hierarchy and take the box sets' search).
TEST(LazyPose, MeshMeshMatchesTheLiteralQuery) {
    struct Case {
        CUINT32 n1, n2;
        bool bad;  // a NaN and an infinite vertex in the first mesh
    };
    const Case cases[] = {{861, 860, false}, {599, 1500, false}, {700, 900, false},
                          {120, 90, false},  {860, 861, true},   {599, 700, true}};
    std::mt19937 rng(11);
    std::size_t touching = 0;
    for (const Case& c : cases) {
        Soup s1 = random_soup(rng, c.n1, 0.3f, 0.0f);
        const Soup s2 = random_soup(rng, c.n2, 0.3f, 0.0f);
        if (c.bad) {
            s1.vertices[7] = kNaN;
            s1.vertices[3 * 40 + 2] = kInf;
        }
        OwnedMesh a(s1.vertices, s1.indices), b(s2.vertices, s2.indices), la(s1.vertices, s1.indices),
            lb(s2.vertices, s2.indices);
        for (int k = 0; k < 3; ++k) {
            const Matrix pa = random_pose(rng, 1.0f, 0.05f);
            const Matrix pb = random_pose(rng, 1.0f, 0.05f);
            set_mesh_transform(a.mesh, pa.data());
            set_mesh_transform(b.mesh, pb.data());
            set_mesh_transform(la.mesh, pa.data());
            set_mesh_transform(lb.mesh, pb.data());
            SCOPED_TRACE(testing::Message() << c.n1 << " vs " << c.n2 << (c.bad ? " with NaN/inf" : "") << " pose " << k);
            {
                // Whether any pair touches, asked first at the pose (the
                // walk then leaves its boxes for the queries below).
                ScopedDynArray<ContactData> y(CONTACT_ARRAY_CAPACITY);
                literal_mesh_mesh(a.mesh, b.mesh, y.a, 1);
                EXPECT_EQ(mesh_mesh_touch(la.mesh, lb.mesh), y.a.count > 0) << "touch";
                literal_mesh_mesh(b.mesh, b.mesh, y.a, 1);
                EXPECT_EQ(mesh_mesh_touch(lb.mesh, lb.mesh), y.a.count > 0) << "self, touch";
            }
            for (int first : {1, 0}) {
                ScopedDynArray<ContactData> x(CONTACT_ARRAY_CAPACITY), y(CONTACT_ARRAY_CAPACITY);
                mesh_mesh_collision(la.mesh, lb.mesh, x.a, first);
                literal_mesh_mesh(a.mesh, b.mesh, y.a, first);
                expect_same_contacts(x.a, y.a, first ? "first contact" : "all contacts");
                touching += y.a.count;
                mesh_mesh_collision(lb.mesh, lb.mesh, x.a, first);
                literal_mesh_mesh(b.mesh, b.mesh, y.a, first);
                expect_same_contacts(x.a, y.a, first ? "self, first contact" : "self, all contacts");
                if (HasFatalFailure()) return;
            }
            EXPECT_TRUE(la.unlocked());
            EXPECT_TRUE(lb.unlocked());
        }
    }
    EXPECT_GT(touching, 100u);
}

// A pair of meshes left at one pose and asked for their first contact
// again and again ends with both meshes' node boxes fitted, and every
// answer, before the fit, at the query that fits and after it, is the
// literal query's, bit for bit and in order. The walks at the pose read
// back the boxes the first one computed, so it is that reading which must
// bring the fit about.
TEST(LazyPose, MeshesQueriedOftenAtOnePoseFitWithTheSameAnswers) {
    std::mt19937 rng(23);
    const Soup s1 = random_soup(rng, 3000, 0.3f, 0.0f);
    const Soup s2 = random_soup(rng, 2500, 0.3f, 0.0f);
    OwnedMesh a(s1.vertices, s1.indices), b(s2.vertices, s2.indices), la(s1.vertices, s1.indices),
        lb(s2.vertices, s2.indices);
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(testing::Message() << "pose " << p);
        const Matrix pa = random_pose(rng, 1.0f, 0.05f);
        const Matrix pb = random_pose(rng, 1.0f, 0.05f);
        set_mesh_transform(a.mesh, pa.data());
        set_mesh_transform(b.mesh, pb.data());
        set_mesh_transform(la.mesh, pa.data());
        set_mesh_transform(lb.mesh, pb.data());
        // The second pose starts from up-to-date meshes, as after a full
        // update: the fit then has only the node boxes to compute.
        if (p == 1) {
            update_mesh_data(a.mesh);
            update_mesh_data(b.mesh);
        }
        ScopedDynArray<ContactData> first(CONTACT_ARRAY_CAPACITY), all(CONTACT_ARRAY_CAPACITY),
            x(CONTACT_ARRAY_CAPACITY);
        literal_mesh_mesh(la.mesh, lb.mesh, first.a, 1);
        literal_mesh_mesh(la.mesh, lb.mesh, all.a, 0);
        ASSERT_GT(all.a.count, 10u);
        auto fitted = [](const OwnedMesh& m) { return m.mesh.node_fitted_epoch == m.mesh.epoch; };
        int queries = 0;
        while (!(fitted(a) && fitted(b)) && queries < 5000) {
            mesh_mesh_collision(a.mesh, b.mesh, x.a, 1);
            expect_same_contacts(x.a, first.a, "first contact");
            if (HasFatalFailure()) return;
            ++queries;
        }
        ASSERT_TRUE(fitted(a) && fitted(b)) << "never fitted";
        // Not before the first query: only the work of earlier walks counts.
        EXPECT_GE(queries, 2);
        for (int k = 0; k < 2; ++k) {
            mesh_mesh_collision(a.mesh, b.mesh, x.a, 1);
            expect_same_contacts(x.a, first.a, "first contact, fitted");
            mesh_mesh_collision(a.mesh, b.mesh, x.a, 0);
            expect_same_contacts(x.a, all.a, "all contacts, fitted");
            EXPECT_TRUE(mesh_mesh_touch(a.mesh, b.mesh));
        }
        EXPECT_TRUE(a.unlocked());
        EXPECT_TRUE(b.unlocked());
    }
}

// A mesh moved before every query never pays for the fit, however much
// each query reads: here all contacts against a mesh at rest, whose own
// boxes do get fitted.
TEST(LazyPose, AMeshMovedBeforeEveryQueryNeverFits) {
    std::mt19937 rng(29);
    const Soup s1 = random_soup(rng, 3000, 0.3f, 0.0f);
    const Soup s2 = random_soup(rng, 3000, 0.3f, 0.0f);
    OwnedMesh still(s1.vertices, s1.indices), moving(s2.vertices, s2.indices);
    set_mesh_transform(still.mesh, random_pose(rng, 1.0f, 0.05f).data());
    std::size_t contacts = 0;
    for (int p = 0; p < 40; ++p) {
        set_mesh_transform(moving.mesh, random_pose(rng, 1.0f, 0.05f).data());
        ScopedDynArray<ContactData> x(CONTACT_ARRAY_CAPACITY);
        mesh_mesh_collision(still.mesh, moving.mesh, x.a, 0);
        contacts += x.a.count;
        EXPECT_NE(moving.mesh.node_fitted_epoch, moving.mesh.epoch) << "pose " << p;
    }
    EXPECT_GT(contacts, 400u);
    EXPECT_EQ(still.mesh.node_fitted_epoch, still.mesh.epoch);
}

// ---- where the full update is read ------------------------------------------

TEST(LazyPose, TransformStoresTheMatrixOnly) {
    std::mt19937 rng(7);
    const Soup s = random_soup(rng, 2000, 1.0f, 0.0f);
    OwnedMesh m(s.vertices, s.indices);
    std::vector<char> before(m.mesh.box_set.count * sizeof(aabb3f));
    std::memcpy(before.data(), m.mesh.box_set.boxes, before.size());
    const CUINT32 epoch = m.mesh.epoch;
    const Matrix p = translation(1, 2, 3);
    set_mesh_transform(m.mesh, p.data());
    EXPECT_EQ(m.mesh.epoch, epoch + 1);
    EXPECT_TRUE(m.mesh.flags & MESH_NEEDS_UPDATE);
    EXPECT_TRUE(same_bits(before.data(), m.mesh.box_set.boxes, before.size()));
    // Within the change tolerance: same pose, same epoch.
    Matrix q = p;
    q[3] += 1e-6f;
    set_mesh_transform(m.mesh, q.data());
    EXPECT_EQ(m.mesh.epoch, epoch + 1);
    // The stamps start again after the last epoch number.
    m.mesh.epoch = 0xFFFFFFFFu;
    set_mesh_transform(m.mesh, translation(0, 0, 0).data());
    EXPECT_EQ(m.mesh.epoch, 1u);
    EXPECT_EQ(std::count(m.mesh.box_epoch, m.mesh.box_epoch + m.mesh.box_set.count, 0u),
              static_cast<long>(m.mesh.box_set.count));
    Twin w(s);
    w.pose(translation(0, 0, 0));
    w.lazy.mesh.epoch = 0xFFFFFFFFu;
    set_mesh_transform(w.lazy.mesh, translation(5, 0, 0).data());
    w.pose(translation(0.5f, 0, 0));
    expect_shape_queries_agree(w, rng, 20);
}

TEST(LazyPose, WrittenBoxesAreReadAsWritten) {
    std::mt19937 rng(8);
    const Soup s = random_soup(rng, 1000, 1.0f, 0.0f);
    const Soup t = random_soup(rng, 1000, 1.0f, 0.0f);
    OwnedMesh m(s.vertices, s.indices), other(t.vertices, t.indices);
    set_mesh_transform(m.mesh, random_pose(rng, 1.0f, 0.1f).data());
    update_mesh_data(m.mesh);
    // A write through the set the boxes are shown by: it shares the box
    // and key arrays, and keeps its own bound.
    BoxSet shown = m.mesh.box_set;
    shown.boxes[321] = aabb3f{50, 51, 50, 51, 50, 51};
    boxset_refresh(shown);
    mesh_boxes_written(m.mesh);
    EXPECT_FALSE(mesh_world_local(m.mesh));
    CandidateList got;
    // The mesh's own bound does not cover the written box: nothing found,
    // as the scan with that bound finds nothing.
    mesh_box_candidates(m.mesh, aabb3f{50.5f, 50.6f, 50.5f, 50.6f, 50.5f, 50.6f}, got);
    EXPECT_EQ(got.size(), 0u);
    m.mesh.box_set.global_bound = aabb_union(m.mesh.box_set.global_bound, m.mesh.box_set.boxes[321]);
    mesh_box_candidates(m.mesh, aabb3f{50.5f, 50.6f, 50.5f, 50.6f, 50.5f, 50.6f}, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].triangle, 321u);
    // Pairs read the written boxes too (other is posed lazily).
    const Matrix far = translation(50.5f, 50.5f, 50.5f);
    set_mesh_transform(other.mesh, far.data());
    ScopedDynArray<IndexPair> pairs;
    mesh_pair_candidates(m.mesh, other.mesh, pairs.a);
    expect_same_pairs(literal_pairs(m.mesh, other.mesh), as_vector(pairs.a), "written");
    bool with_321 = false;
    for (CUINT32 k = 0; k < pairs.a.count; ++k) with_321 |= pairs.a.items[k].first == 321;
    EXPECT_TRUE(with_321);
    // The next pose change rebuilds every box from the triangles.
    set_mesh_transform(m.mesh, translation(0, 0, 0).data());
    EXPECT_TRUE(mesh_world_local(m.mesh));
    mesh_box_candidates(m.mesh, aabb3f{50.5f, 50.6f, 50.5f, 50.6f, 50.5f, 50.6f}, got);
    EXPECT_EQ(got.size(), 0u);
}

TEST(LazyPose, QuicksortedSetsAreSweptAfterTheFullUpdate) {
    std::mt19937 rng(9);
    for (CUINT32 n : {600u, 700u, 859u}) {
        const Soup s1 = random_soup(rng, n, 0.3f, 0.0f);
        const Soup s2 = random_soup(rng, 2000, 0.3f, 0.0f);
        OwnedMesh a(s1.vertices, s1.indices), b(s2.vertices, s2.indices);
        set_mesh_transform(a.mesh, random_pose(rng, 1.0f, 0.05f).data());
        set_mesh_transform(b.mesh, random_pose(rng, 1.0f, 0.05f).data());
        ScopedDynArray<IndexPair> got;
        mesh_pair_candidates(a.mesh, b.mesh, got.a);
        EXPECT_FALSE(a.mesh.flags & MESH_NEEDS_UPDATE) << n;
        EXPECT_FALSE(b.mesh.flags & MESH_NEEDS_UPDATE) << n;
        expect_same_pairs(literal_pairs(a.mesh, b.mesh), as_vector(got.a), "quicksorted");
        // Single-set queries need no sort order and stay lazy.
        set_mesh_transform(a.mesh, translation(0, 0, 0).data());
        CandidateList c;
        mesh_box_candidates(a.mesh, aabb3f{-0.1f, 0.1f, -0.1f, 0.1f, -0.1f, 0.1f}, c);
        EXPECT_TRUE(a.mesh.flags & MESH_NEEDS_UPDATE) << n;
    }
}

TEST(LazyPose, NonFiniteAndHugeDataTakeTheFullUpdate) {
    std::mt19937 rng(10);
    Soup s = random_soup(rng, 900, 1.0f, 0.0f);
    struct MatrixCase {
        const char* what;
        CREAL value;
        int entry;
    };
    const MatrixCase cases[] = {{"NaN rotation", kNaN, 1}, {"inf translation", kInf, 7},
                                {"huge scale", 1e36f, 0}, {"NaN row 3", kNaN, 13}};
    for (const MatrixCase& c : cases) {
        Twin w(s);
        Matrix p = random_pose(rng, 1.0f, 0.1f);
        p[c.entry] = c.value;
        w.pose(p);
        SCOPED_TRACE(c.what);
        // Row 3 takes no part in the world data.
        EXPECT_EQ(mesh_world_local(w.lazy.mesh), c.entry >= 12);
        ScopedDynArray<ContactData> x(CONTACT_ARRAY_CAPACITY), y(CONTACT_ARRAY_CAPACITY);
        const Vec3 centre{p[3], p[7], p[11]};
        mesh_sphere_collision(w.lazy.mesh, centre, 0.5f, x.a, 0);
        mesh_sphere_collision(w.eager.mesh, centre, 0.5f, y.a, 0);
        expect_same_contacts(x.a, y.a, "sphere");
        mesh_mesh_collision(w.lazy.mesh, w.lazy.mesh, x.a, 0);
        mesh_mesh_collision(w.eager.mesh, w.eager.mesh, y.a, 0);
        expect_same_contacts(x.a, y.a, "self");
    }
    // NaN and infinite vertices: no hierarchy, every pose read in full.
    s.vertices[4] = kNaN;
    s.vertices[17] = kInf;
    Twin w(s);
    EXPECT_EQ(w.lazy.mesh.bvh.node_count, 0u);
    w.pose(random_pose(rng, 1.0f, 0.1f));
    EXPECT_FALSE(mesh_world_local(w.lazy.mesh));
    expect_shape_queries_agree(w, rng, 20);
    // Rays with non-finite parts on a lazily posed mesh.
    const Soup clean = random_soup(rng, 900, 1.0f, 0.0f);
    Twin v(clean);
    v.pose(random_pose(rng, 1.0f, 0.1f));
    for (const Vec3 d : {Vec3{kNaN, 0, -1}, Vec3{0, kInf, -1}}) {
        RayHit ha{}, hb{};
        expect_same_hit(mesh_ray_first_hit(v.lazy.mesh, Vec3{0, 0, 5}, d, 10.0f, ha), ha,
                        mesh_ray_first_hit(v.eager.mesh, Vec3{0, 0, 5}, d, 10.0f, hb), hb, "non-finite ray");
    }
}


// ---- the stages of one pose -----------------------------------------------------

// A mesh as construction leaves it (no full update).
struct FreshMesh {
    BufferManagerPair pair;
    MeshData mesh;
    explicit FreshMesh(const Soup& s) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, s.vertices.data(), static_cast<CUINT32>(s.vertices.size() / 3),
                              s.indices.data(), static_cast<CUINT32>(s.indices.size()));
    }
    ~FreshMesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    FreshMesh(const FreshMesh&) = delete;
    FreshMesh& operator=(const FreshMesh&) = delete;
};

enum class Kind { Sphere, Capsule, RayFirst, RayClosest };

// One query of the given kind near triangle t's box on both meshes.
void expect_query_agrees(Kind kind, MeshData& lazy, MeshData& eager, std::mt19937& rng, float extent) {
    std::uniform_int_distribution<CUINT32> pick(0, mesh_triangle_count(eager) - 1);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const aabb3f& tb = eager.box_set.boxes[pick(rng)];
    const Vec3 c{tb.minX + 0.02f * extent * unit(rng), tb.maxY + 0.02f * extent * unit(rng), tb.minZ};
    const CREAL r = 0.04f * extent * (unit(rng) + 1.2f);
    ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
    const Vec3 o{c.x + extent * unit(rng), c.y + extent * unit(rng), c.z + extent};
    const Vec3 d{c.x - o.x, c.y - o.y, c.z - o.z};
    RayHit ha{}, hb{};
    switch (kind) {
        case Kind::Sphere:
            mesh_sphere_collision(lazy, c, r, a.a, 0);
            mesh_sphere_collision(eager, c, r, b.a, 0);
            expect_same_contacts(a.a, b.a, "sphere");
            break;
        case Kind::Capsule: {
            const CapsuleData cap{r * 0.5f, c, Vec3{c.x + 0.1f * extent * unit(rng), c.y, c.z - 0.1f * extent}};
            mesh_capsule_collision(lazy, cap, a.a, 0);
            mesh_capsule_collision(eager, cap, b.a, 0);
            expect_same_contacts(a.a, b.a, "capsule");
            break;
        }
        case Kind::RayFirst:
            expect_same_hit(mesh_ray_first_hit(lazy, o, d, 2.0f, ha), ha, mesh_ray_first_hit(eager, o, d, 2.0f, hb),
                            hb, "ray first");
            break;
        case Kind::RayClosest:
            expect_same_hit(mesh_ray_closest_hit(lazy, o, d, 2.0f, ha), ha,
                            mesh_ray_closest_hit(eager, o, d, 2.0f, hb), hb, "ray closest");
            break;
    }
}

// A pose's world data passes through stages: nothing computed (the first
// query computes what it reads without keeping it), partly kept (later
// queries), all of it filled in one pass with every node box fitted (once
// enough was computed on demand, and at once for a new mesh at the
// identity). Each kind of query gives the full update's answer at each
// stage, also as the first query at its pose, and the full update after a
// fill orders the same boxes the same way.
TEST(LazyPose, EveryStageOfAPoseGivesTheFullUpdatesAnswers) {
    std::mt19937 rng(11);
    std::vector<Soup> soups = {random_soup(rng, 3000, 1.0f, 0.0f), random_soup(rng, 700, 1e-3f, 0.0f),
                               data_mesh("bunny.ply")};
    // Signed zeros: the vertex formula turns -0.0 into +0.0 at the identity.
    for (std::size_t i = 0; i < soups[0].vertices.size(); i += 7) soups[0].vertices[i] = -0.0f;
    const Kind kinds[] = {Kind::Sphere, Kind::Capsule, Kind::RayFirst, Kind::RayClosest};
    for (const Soup& s : soups) {
        if (s.indices.empty()) continue;
        FreshMesh lazy(s);
        OwnedMesh eager(s.vertices, s.indices);
        make_eager(eager);
        const aabb3f g = eager.mesh.box_set.global_bound;
        const float extent = std::max({g.maxX - g.minX, g.maxY - g.minY, g.maxZ - g.minZ});

        // A new mesh: the identity's world data is filled and fitted.
        EXPECT_TRUE(lazy.mesh.world_flags & MESH_WORLD_FILLED);
        EXPECT_EQ(lazy.mesh.node_fitted_epoch, lazy.mesh.epoch);
        for (Kind k : kinds) expect_query_agrees(k, lazy.mesh, eager.mesh, rng, extent);
        if (HasFatalFailure()) return;

        for (int p = 0; p < 8; ++p) {
            const Matrix m = random_pose(rng, 1.0f, 0.3f);
            set_mesh_transform(lazy.mesh, m.data());
            set_mesh_transform(eager.mesh, m.data());
            make_eager(eager);
            SCOPED_TRACE(testing::Message() << "pose " << p);
            // Each kind in turn is the first query at a pose.
            const Kind first = kinds[p % 4];
            EXPECT_TRUE(mesh_pose_unwalked(lazy.mesh));
            expect_query_agrees(first, lazy.mesh, eager.mesh, rng, extent);
            EXPECT_FALSE(lazy.mesh.world_flags & MESH_WORLD_FILLED);
            int queries = 0;
            while (!(lazy.mesh.world_flags & MESH_WORLD_FILLED) && queries < 20000) {
                expect_query_agrees(kinds[queries % 4], lazy.mesh, eager.mesh, rng, extent);
                ++queries;
                if (HasFatalFailure()) return;
            }
            ASSERT_TRUE(lazy.mesh.world_flags & MESH_WORLD_FILLED) << "never filled";
            EXPECT_TRUE(lazy.mesh.flags & MESH_NEEDS_UPDATE);
            for (Kind k : kinds) expect_query_agrees(k, lazy.mesh, eager.mesh, rng, extent);
        }
        // The full update of a filled pose: the boxes, keys and bound the
        // eager pass gives.
        update_mesh_data(lazy.mesh);
        const BoxSet& a = lazy.mesh.box_set;
        const BoxSet& b = eager.mesh.box_set;
        ASSERT_EQ(a.count, b.count);
        EXPECT_TRUE(same_bits(a.boxes, b.boxes, sizeof(aabb3f) * a.count));
        EXPECT_TRUE(same_bits(&a.global_bound, &b.global_bound, sizeof a.global_bound));
        if (a.count >= 600) {
            EXPECT_TRUE(same_bits(a.sorted_keys, b.sorted_keys, sizeof(KeyPair) * a.count));
        }
        lock_mesh_work_data(lazy.mesh);
        lock_mesh_work_data(eager.mesh);
        EXPECT_TRUE(same_bits(lazy.mesh.transformed_vertices.data, eager.mesh.transformed_vertices.data,
                              sizeof(Vec3) * lazy.mesh.vertices.count));
        unlock_mesh_work_data(lazy.mesh);
        unlock_mesh_work_data(eager.mesh);
    }
}

// The one-use readers give the caching readers' values bit for bit and
// leave every cache as it was.
TEST(LazyPose, OneUseReadersGiveTheCachedValues) {
    std::mt19937 rng(12);
    const Soup s = random_soup(rng, 500, 1.0f, 0.0f);
    FreshMesh once(s), cached(s);
    for (int p = 0; p < 3; ++p) {
        const Matrix m = p == 0 ? translation(0, 0, 0) : random_pose(rng, 1.0f, 0.3f);
        set_mesh_transform(once.mesh, m.data());
        set_mesh_transform(cached.mesh, m.data());
        MeshWorkLock la(once.mesh), lb(cached.mesh);
        for (CUINT32 t = 0; t < mesh_triangle_count(cached.mesh); ++t) {
            TriangleData want, face, data;
            get_triangle_data(cached.mesh, t, want);
            get_triangle_face(once.mesh, t, face);
            triangle_data_from_vertices(face.vertices, data);
            EXPECT_TRUE(same_bits(&data, &want, sizeof want)) << t;
            EXPECT_TRUE(same_bits(face.vertices, want.vertices, sizeof want.vertices)) << t;
            EXPECT_TRUE(same_bits(&face.plane, &want.plane, sizeof want.plane)) << t;
            const aabb3f box = mesh_world_box_once(once.mesh, t);
            EXPECT_TRUE(same_bits(&box, &mesh_world_box(cached.mesh, t), sizeof box)) << t;
        }
        for (CUINT32 n = 0; n < once.mesh.bvh.node_count; ++n) {
            const aabb3f a = mesh_node_box_once(once.mesh, n);
            const aabb3f& b = mesh_node_box(cached.mesh, n);
            EXPECT_TRUE(same_bits(&a, &b, sizeof a)) << n;
        }
        if (p == 0) continue;  // the identity was filled at construction
        for (CUINT32 t = 0; t < mesh_triangle_count(once.mesh); ++t) {
            EXPECT_NE(once.mesh.box_epoch[t], once.mesh.epoch);
            EXPECT_EQ(once.mesh.plane_pages[t / PLANE_PAGE_SIZE], nullptr);
        }
        for (CUINT32 i = 0; i < once.mesh.vertices.count; ++i) EXPECT_NE(once.mesh.vertex_epoch[i], once.mesh.epoch);
    }
}

}  // namespace
