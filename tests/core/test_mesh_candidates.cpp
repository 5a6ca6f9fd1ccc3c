// The block searches must give exactly the plain scans' candidates, in the
// same order, for every input: compared element by element on random box
// sets full of awkward boxes and rays, on real meshes in several poses,
// and after the boxes were rewritten.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "shapes_support.h"

using namespace colmesh;
using shapes_test::OwnedMesh;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<CUINT32> as_vector(const DynArray<CUINT32>& a) { return std::vector<CUINT32>(a.items, a.items + a.count); }

struct OwnedSet {
    BoxSet set{};
    explicit OwnedSet(CUINT32 count) { boxset_alloc(set, count); }
    ~OwnedSet() { boxset_release(set); }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
};

struct OwnedBlocks {
    BoxBlocks blocks;
    OwnedBlocks() { box_blocks_init_empty(blocks); }
    ~OwnedBlocks() { box_blocks_release(blocks); }
    OwnedBlocks(const OwnedBlocks&) = delete;
    OwnedBlocks& operator=(const OwnedBlocks&) = delete;
};

// Random boxes with a share of the boxes the searches must not trip over:
// NaN and infinite coordinates, inverted and empty boxes, points and
// values near the float range.
struct BoxMaker {
    std::mt19937 rng;
    explicit BoxMaker(unsigned seed) : rng(seed) {}

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    aabb3f ordinary(float spread, float size) {
        const float x = uniform(-spread, spread), y = uniform(-spread, spread), z = uniform(-spread, spread);
        return aabb3f{x, x + uniform(0, size), y, y + uniform(0, size), z, z + uniform(0, size)};
    }

    aabb3f awkward(aabb3f b) {
        CREAL* v = &b.minX;
        switch (pick(9)) {
            case 0: v[pick(6)] = kNaN; break;
            case 1: v[pick(6)] = pick(2) ? kInf : -kInf; break;
            case 2: std::swap(v[2 * pick(3)], v[2 * pick(3) + 1]); break;  // may invert one axis
            case 3: b = aabb_empty(); break;
            case 4: b.maxX = b.minX; b.maxY = b.minY; b.maxZ = b.minZ; break;
            case 5: v[pick(6)] = pick(2) ? 3.0e38f : -3.0e38f; break;
            case 6: b = aabb3f{-kInf, kInf, -kInf, kInf, -kInf, kInf}; break;
            case 7: b.minX = kInf; b.maxX = kInf; break;
            default: b.minX = b.maxX + 1.0f; break;  // inverted
        }
        return b;
    }

    aabb3f any(float spread, float size, double awkward_share) {
        aabb3f b = ordinary(spread, size);
        if (std::uniform_real_distribution<double>(0, 1)(rng) < awkward_share) b = awkward(b);
        return b;
    }
};

// A direction component from the values the parallel test decides on.
float direction_component(BoxMaker& m) {
    static const float edge[] = {0.0f, -0.0f, 1e-7f, -1e-7f, 0.99e-7f, -0.99e-7f,
                                 std::nextafter(1e-7f, 0.0f), std::nextafter(1e-7f, 1.0f), 1.0f, -1.0f};
    if (m.pick(3) == 0) return edge[m.pick(10)];
    return m.uniform(-2.0f, 2.0f);
}

void expect_box_query_same(const BoxBlocks& blocks, const BoxSet& set, const aabb3f& q) {
    ScopedDynArray<CUINT32> fast, plain;
    box_blocks_box_query(blocks, q, set, fast.a);
    boxset_box_query(q, set, plain.a);
    ASSERT_EQ(as_vector(fast.a), as_vector(plain.a))
        << "query " << q.minX << " " << q.maxX << " " << q.minY << " " << q.maxY << " " << q.minZ << " " << q.maxZ;
}

void expect_ray_query_same(const BoxBlocks& blocks, const BoxSet& set, const Vec3& o, const Vec3& d, CREAL t) {
    ScopedDynArray<CUINT32> fast, plain;
    box_blocks_ray_query(blocks, o, d, t, set, fast.a);
    boxset_ray_query(o, d, t, set, plain.a);
    ASSERT_EQ(as_vector(fast.a), as_vector(plain.a)) << "ray o " << o.x << " " << o.y << " " << o.z << " d " << d.x
                                                     << " " << d.y << " " << d.z << " t " << t;
}

// Many queries against one set, including ones built from the set's own
// coordinates so that boxes are touched exactly.
void check_set(BoxMaker& m, const BoxBlocks& blocks, const BoxSet& set, int queries) {
    for (int q = 0; q < queries; ++q) {
        aabb3f box = m.any(12.0f, 6.0f, 0.15);
        if (set.count > 0 && m.pick(3) == 0) {
            // A query that only touches box k on one face.
            const aabb3f& k = set.boxes[m.pick(static_cast<int>(set.count))];
            box = aabb3f{k.maxX, k.maxX + 1.0f, k.minY, k.maxY, k.minZ, k.maxZ};
        }
        expect_box_query_same(blocks, set, box);
        if (::testing::Test::HasFatalFailure()) return;

        Vec3 o{m.uniform(-15, 15), m.uniform(-15, 15), m.uniform(-15, 15)};
        Vec3 d{direction_component(m), direction_component(m), direction_component(m)};
        static const float limits[] = {0.0f, 1.0f, 40.0f, kInf, -1.0f, kNaN, 3.0e38f};
        CREAL t = m.pick(2) ? m.uniform(0.0f, 30.0f) : limits[m.pick(7)];
        if (m.pick(8) == 0) (&o.x)[m.pick(3)] = m.pick(2) ? kNaN : kInf;
        if (m.pick(8) == 0) (&d.x)[m.pick(3)] = m.pick(2) ? kNaN : -kInf;
        if (set.count > 0 && m.pick(3) == 0) {
            // A segment along x ending exactly on the near face of box k
            // (tmin == tmax there), or just short of it.
            const aabb3f& k = set.boxes[m.pick(static_cast<int>(set.count))];
            o = Vec3{k.minX - m.uniform(0.5f, 5.0f), k.minY, k.maxZ};
            d = Vec3{m.uniform(0.5f, 2.0f), m.pick(2) ? 0.0f : 0.99e-7f, 0.0f};
            t = (k.minX - o.x) / d.x;
            if (m.pick(2)) t = std::nextafter(t, 0.0f);
        }
        expect_ray_query_same(blocks, set, o, d, t);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(BoxBlocks, MatchThePlainScansOnRandomSets) {
    const CUINT32 sizes[] = {0, 1, 5, 8, 9, 63, 64, 65, 100, 777, 4099};
    bool saw_spatial_order = false, saw_index_order = false;
    unsigned seed = 1;
    for (CUINT32 n : sizes) {
        for (int layout = 0; layout < 4; ++layout) {
            BoxMaker m(seed++);
            OwnedSet s(n);
            const double awkward_share = layout == 3 ? 0.5 : 0.05;
            for (CUINT32 i = 0; i < n; ++i) {
                if (layout == 1) {
                    // Boxes in index order along a line: index order wins.
                    const float x = static_cast<float>(i) * 0.1f;
                    s.set.boxes[i] = aabb3f{x, x + 0.15f, 0.0f, 1.0f, 0.0f, 1.0f};
                    if (m.pick(20) == 0) s.set.boxes[i] = m.awkward(s.set.boxes[i]);
                } else {
                    s.set.boxes[i] = m.any(10.0f, layout == 2 ? 0.3f : 2.0f, awkward_share);
                }
            }
            if (n > 0) boxset_update_bound(s.set);
            // A stored bound that is not the union (boxes written after the
            // last refresh): the early exit must use it all the same.
            if (layout == 2) s.set.global_bound = m.ordinary(5.0f, 8.0f);
            OwnedBlocks b;
            box_blocks_build(b.blocks, s.set.boxes, n);
            if (n > 64 && b.blocks.order != nullptr) saw_spatial_order = true;
            if (n > 64 && b.blocks.order == nullptr) saw_index_order = true;
            check_set(m, b.blocks, s.set, 150);
            if (::testing::Test::HasFatalFailure()) return;

            // Rebuilt after boxes changed, keeping the order chosen once.
            for (CUINT32 i = 0; i < n; i += 3) s.set.boxes[i] = m.any(10.0f, 2.0f, 0.2);
            box_blocks_build(b.blocks, s.set.boxes, n);
            check_set(m, b.blocks, s.set, 50);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_TRUE(saw_spatial_order);
    EXPECT_TRUE(saw_index_order);
}

TEST(BoxBlocks, BlocksWithNaNAreNeverPassedOver) {
    // With a NaN coordinate a box passes tests that its other coordinates
    // would fail (the slab test loses its running minimum), so neither the
    // box nor its block may be judged by the other coordinates.
    OwnedSet s(64);
    for (CUINT32 i = 0; i < 64; ++i) {
        const float x = static_cast<float>(i);
        s.set.boxes[i] = aabb3f{x, x + 0.5f, 0.0f, 1.0f, 0.0f, 1.0f};
    }
    s.set.boxes[40].minY = kNaN;
    s.set.boxes[41].maxX = kNaN;
    boxset_update_bound(s.set);
    OwnedBlocks b;
    box_blocks_build(b.blocks, s.set.boxes, 64);
    // A segment with a negative limit: box 40 passes only through its NaN
    // (its y axis drops the running minimum), the block bound of its
    // neighbours would fail.
    const Vec3 o{40.2f, -5, 0.5f}, d{0, 1, 0.5f};
    s.set.global_bound = s.set.boxes[40];  // lets the segment through
    ScopedDynArray<CUINT32> plain;
    boxset_ray_query(o, d, -1.0f, s.set, plain.a);
    EXPECT_EQ(as_vector(plain.a), std::vector<CUINT32>{40});
    expect_ray_query_same(b.blocks, s.set, o, d, -1.0f);
    expect_ray_query_same(b.blocks, s.set, Vec3{-5, 0.5f, 0.5f}, Vec3{-1, 0.5f, 0.25f}, 10.0f);
    expect_box_query_same(b.blocks, s.set, aabb3f{41.2f, 41.3f, 100, 101, 0, 1});
}

// ---- the mesh's candidate searches --------------------------------------

// The transform as set_mesh_transform takes it: rotation about z by `angle`,
// uniform scale, translation.
std::vector<CREAL> pose(float angle, float scale, Vec3 t) {
    const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    return {c, -s, 0, t.x, s, c, 0, t.y, 0, 0, scale, t.z, 0, 0, 0, 1};
}

void move(OwnedMesh& m, const std::vector<CREAL>& matrix) {
    set_mesh_transform(m.mesh, matrix.data());
    update_mesh_data(m.mesh);
}

// Compares the fields of two contact lists, all but the mesh handle.
void expect_same_contacts(const ContactArray& a, const ContactArray& b) {
    ASSERT_EQ(a.count, b.count);
    for (CUINT32 i = 0; i < a.count; ++i) {
        const ContactData& x = a.items[i];
        const ContactData& y = b.items[i];
        EXPECT_EQ(std::memcmp(&x.point, &y.point, sizeof x.point), 0);
        EXPECT_EQ(std::memcmp(&x.normal, &y.normal, sizeof x.normal), 0);
        EXPECT_EQ(std::memcmp(&x.depth, &y.depth, sizeof x.depth), 0);
        EXPECT_EQ(x.feature1, y.feature1);
        EXPECT_EQ(x.feature2, y.feature2);
    }
}

void expect_same_hit(int ra, const RayHit& a, int rb, const RayHit& b) {
    ASSERT_EQ(ra, rb);
    if (ra) {
        EXPECT_EQ(a.triangle, b.triangle);
        EXPECT_EQ(std::memcmp(&a.t, &b.t, sizeof a.t), 0);
        EXPECT_EQ(std::memcmp(&a.point, &b.point, sizeof a.point), 0);
    }
}

class MeshCandidates : public ::testing::TestWithParam<const char*> {};

TEST_P(MeshCandidates, ShapeAndRayQueriesMatchAMeshWithoutBlocks) {
    const ply_test::PlyMesh ply = shapes_test::load_data_mesh(GetParam());
    ASSERT_TRUE(ply.ok) << ply.error;
    const std::vector<std::uint32_t> indices = shapes_test::to_indices(ply.indices);
    OwnedMesh fast(ply.vertices, indices);
    OwnedMesh plain(ply.vertices, indices);
    // Without a revision cell a mesh cannot tell when its boxes change and
    // always scans: the reference.
    box_revision_release(plain.mesh.box_revision);
    plain.mesh.box_revision = nullptr;

    const std::vector<std::vector<CREAL>> poses = {
        pose(0, 1, Vec3{0, 0, 0}), pose(0.7f, 3.0f, Vec3{1, -2, 0.5f}), pose(2.0f, 1e-3f, Vec3{0, 0, 0}),
        pose(-1.0f, 1.0f, Vec3{1000, 0, -1000})};
    std::mt19937 rng(7);
    for (const std::vector<CREAL>& p : poses) {
        move(fast, p);
        move(plain, p);
        const aabb3f& g = fast.mesh.box_set.global_bound;
        const float extent = std::max({g.maxX - g.minX, g.maxY - g.minY, g.maxZ - g.minZ});
        std::uniform_int_distribution<CUINT32> pick_tri(0, fast.triangle_count() - 1);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        ScopedDynArray<ContactData> a(CONTACT_ARRAY_CAPACITY), b(CONTACT_ARRAY_CAPACITY);
        ScopedDynArray<CUINT32> ca, cb;
        for (int q = 0; q < 120; ++q) {
            const aabb3f& tb = fast.mesh.box_set.boxes[pick_tri(rng)];
            const Vec3 c{tb.minX + 0.02f * extent * unit(rng), tb.maxY + 0.02f * extent * unit(rng), tb.minZ};
            const CREAL r = 0.03f * extent * (unit(rng) + 1.0f);
            mesh_sphere_collision(fast.mesh, c, r, a.a, q % 5 == 0);
            mesh_sphere_collision(plain.mesh, c, r, b.a, q % 5 == 0);
            expect_same_contacts(a.a, b.a);

            const CapsuleData cap{r * 0.5f, c, Vec3{c.x + 0.1f * extent * unit(rng), c.y, c.z - 0.1f * extent}};
            mesh_capsule_collision(fast.mesh, cap, a.a, 0);
            mesh_capsule_collision(plain.mesh, cap, b.a, 0);
            expect_same_contacts(a.a, b.a);

            // Rays from outside towards the triangle; every fourth one
            // axis-aligned, so that two direction components are zero.
            const Vec3 o{c.x + extent * unit(rng), c.y + extent * unit(rng), c.z + extent};
            Vec3 d{c.x - o.x, c.y - o.y, c.z - o.z};
            if (q % 4 == 0) d = Vec3{0, 0, -extent};
            RayHit ha{}, hb{};
            expect_same_hit(mesh_ray_first_hit(fast.mesh, o, d, 2.0f, ha), ha,
                            mesh_ray_first_hit(plain.mesh, o, d, 2.0f, hb), hb);
            expect_same_hit(mesh_ray_closest_hit(fast.mesh, o, d, 2.0f, ha), ha,
                            mesh_ray_closest_hit(plain.mesh, o, d, 2.0f, hb), hb);

            mesh_ray_candidates(fast.mesh, o, d, 1.0f, ca.a);
            boxset_ray_query(o, d, 1.0f, fast.mesh.box_set, cb.a);
            ASSERT_EQ(as_vector(ca.a), as_vector(cb.a));
            if (::testing::Test::HasFatalFailure()) return;
        }
        // The later queries of each pose ran on blocks built for it.
        EXPECT_TRUE(fast.mesh.box_blocks.built);
        EXPECT_EQ(fast.mesh.box_blocks.revision, fast.mesh.box_revision->value);
        EXPECT_TRUE(fast.unlocked());
    }
}

INSTANTIATE_TEST_SUITE_P(RealMeshes, MeshCandidates, ::testing::Values("bunny.ply", "teapot.ply", "dragon_res4.ply"));

// A grid mesh of 2 * n * n triangles in the unit square.
OwnedMesh* make_grid(CUINT32 n) {
    std::vector<float> v;
    std::vector<std::uint32_t> idx;
    for (CUINT32 j = 0; j <= n; ++j)
        for (CUINT32 i = 0; i <= n; ++i)
            v.insert(v.end(), {static_cast<float>(i) / n, static_cast<float>(j) / n, 0.0f});
    for (CUINT32 j = 0; j < n; ++j)
        for (CUINT32 i = 0; i < n; ++i) {
            const CUINT32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            idx.insert(idx.end(), {a, b, d, a, d, c});
        }
    return new OwnedMesh(v, idx);
}

// Runs queries until the mesh works from blocks built for its boxes now.
void warm_up(OwnedMesh& m) {
    ScopedDynArray<CUINT32> out;
    for (int i = 0; i < 200; ++i) mesh_box_candidates(m.mesh, aabb3f{0.5f, 0.6f, 0.5f, 0.6f, -1, 1}, out.a);
    ASSERT_TRUE(m.mesh.box_blocks.built);
    ASSERT_EQ(m.mesh.box_blocks.revision, m.mesh.box_revision->value);
}

TEST(MeshCandidates, FollowBoxesRewrittenWithARevisionBump) {
    std::unique_ptr<OwnedMesh> m(make_grid(20));
    warm_up(*m);
    const aabb3f far{5, 6, 5, 6, 5, 6};
    ScopedDynArray<CUINT32> fast, plain;

    // A box written elsewhere, announced by the bump: the next search sees
    // it, before and after the blocks are rebuilt.
    box_revision_bump(m->mesh.box_revision);
    m->mesh.box_set.boxes[123] = far;
    m->mesh.box_set.global_bound = aabb3f{0, 6, 0, 6, 0, 6};
    for (int i = 0; i < 100; ++i) {
        mesh_box_candidates(m->mesh, aabb3f{5.5f, 5.6f, 5.5f, 5.6f, 5.5f, 5.6f}, fast.a);
        ASSERT_EQ(as_vector(fast.a), std::vector<CUINT32>{123});
        mesh_ray_candidates(m->mesh, Vec3{0, 0, 0}, Vec3{1, 1, 1}, 10.0f, fast.a);
        boxset_ray_query(Vec3{0, 0, 0}, Vec3{1, 1, 1}, 10.0f, m->mesh.box_set, plain.a);
        ASSERT_EQ(as_vector(fast.a), as_vector(plain.a));
    }
    EXPECT_TRUE(m->mesh.box_blocks.built);

    // The mesh's own update rewrites every box and bumps on its own.
    const std::vector<CREAL> shift = pose(0, 1, Vec3{0.25f, 0, 0});
    move(*m, shift);
    for (int i = 0; i < 100; ++i) {
        const aabb3f q{0.2f + 0.01f * i, 0.3f + 0.01f * i, 0.4f, 0.5f, -1, 1};
        mesh_box_candidates(m->mesh, q, fast.a);
        boxset_box_query(q, m->mesh.box_set, plain.a);
        ASSERT_EQ(as_vector(fast.a), as_vector(plain.a));
        mesh_box_candidates(m->mesh, aabb3f{5.5f, 5.6f, 5.5f, 5.6f, 5.5f, 5.6f}, fast.a);
        ASSERT_TRUE(as_vector(fast.a).empty());
    }
}

TEST(MeshCandidates, BoxesTakenAwayLeaveNoCandidates) {
    // When the holder of the box storage lets it go, the mesh's record is
    // emptied; the blocks of the old array must not be used.
    std::unique_ptr<OwnedMesh> m(make_grid(20));
    warm_up(*m);
    aabb3f* boxes = m->mesh.box_set.boxes;
    const CUINT32 count = m->mesh.box_set.count;
    m->mesh.box_set.count = 0;
    m->mesh.box_set.boxes = nullptr;
    ScopedDynArray<CUINT32> out;
    mesh_box_candidates(m->mesh, aabb3f{0, 1, 0, 1, -1, 1}, out.a);
    EXPECT_EQ(out.a.count, 0u);
    mesh_ray_candidates(m->mesh, Vec3{0.5f, 0.5f, 1}, Vec3{0, 0, -1}, 2.0f, out.a);
    EXPECT_EQ(out.a.count, 0u);
    m->mesh.box_set.count = count;
    m->mesh.box_set.boxes = boxes;
}

TEST(BoxRevision, LivesUntilItsLastHolderLetsGo) {
    // The sanitizer build reports a leak or a use after free here.
    BoxRevision* r = box_revision_create();
    EXPECT_EQ(r->value, 0u);
    box_revision_acquire(r);
    box_revision_release(r);
    box_revision_bump(r);
    EXPECT_EQ(r->value, 1u);
    box_revision_release(r);
    // A null cell is storage that no cache reads: nothing to do.
    box_revision_bump(nullptr);
    box_revision_acquire(nullptr);
    box_revision_release(nullptr);
}

}  // namespace
