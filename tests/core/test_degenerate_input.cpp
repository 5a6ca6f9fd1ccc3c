// Input that real scans and solvers produce: NaN and infinite coordinates,
// NaN poses and triangles without area. Bounds pass over NaN values, pair
// searches may leave out boxes that cannot matter (and then give exactly
// the other pairs, in order), mesh-mesh leaves out triangles that cannot
// touch without changing a single contact, and a triangle without area
// touches a shape exactly when one of its points does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/collision/mesh_mesh.h"
#include "core/collision/triangle_triangle.h"
#include "shapes_support.h"

using namespace colmesh;
using namespace shapes_test;

namespace {

constexpr CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();
constexpr CREAL INF = std::numeric_limits<CREAL>::infinity();

bool same_bits(const aabb3f& a, const aabb3f& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct OwnedSet {
    BoxSet s{};
    explicit OwnedSet(const std::vector<aabb3f>& boxes) {
        boxset_alloc(s, static_cast<CUINT32>(boxes.size()));
        for (std::size_t i = 0; i < boxes.size(); ++i) s.boxes[i] = boxes[i];
        boxset_refresh(s);
    }
    ~OwnedSet() { boxset_release(s); }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
};

// ------------------------------------------------------------ global bound

TEST(GlobalBound, NaNValuesArePassedOver) {
    const aabb3f unit{0, 1, 0, 1, 0, 1};
    const aabb3f far{10, 11, 20, 21, 30, 31};
    const aabb3f nan_box{NaN, NaN, NaN, NaN, NaN, NaN};
    struct Case {
        const char* name;
        std::vector<aabb3f> boxes;
        aabb3f want;
    };
    const Case cases[] = {
        // A NaN box in the middle used to reset the bound to the boxes after it.
        {"NaN box between", {unit, nan_box, far}, {0, 11, 0, 21, 0, 31}},
        {"NaN box last", {unit, far, nan_box}, {0, 11, 0, 21, 0, 31}},
        // A NaN running value (from box 0) still gives way to the next value.
        {"NaN box first", {nan_box, unit, far}, {0, 11, 0, 21, 0, 31}},
        {"NaN in one coordinate", {unit, {NaN, 5, 0, 1, 0, 1}, {2, 3, 0, 1, 0, 1}}, {0, 5, 0, 1, 0, 1}},
        {"only NaN", {nan_box, nan_box}, nan_box},
        // Ties take the box's value, as before: the sign of the last zero.
        {"signed zeros", {{-0.0f, -0.0f, 0, 0, 0, 0}, {0.0f, 0.0f, -0.0f, -0.0f, 0, 0}}, {0.0f, 0.0f, -0.0f, -0.0f, 0, 0}},
        {"infinities kept", {unit, {-INF, 0, 0, INF, 0, 1}}, {-INF, 1, 0, INF, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Below 600 boxes the bound alone is computed; from 600 on (quicksort)
        // and 860 on (radix sort) it comes out of the key pass of the sort.
        for (std::size_t copies : {1u, 300u, 500u}) {
            std::vector<aabb3f> boxes;
            for (std::size_t k = 0; k < copies; ++k) boxes.insert(boxes.end(), c.boxes.begin(), c.boxes.end());
            OwnedSet set(boxes);
            EXPECT_TRUE(same_bits(set.s.global_bound, c.want)) << boxes.size() << " boxes";
        }
    }
}

// ------------------------------------------------------------ exclusions

struct IndexExclusion {
    CUINT32 modulus;
    static bool excludes(void* context, CUINT32 i) { return i % static_cast<IndexExclusion*>(context)->modulus == 0; }
};

// The pairs without exclusions, less those holding an excluded box (a box
// that is not finite and whose index the predicate names).
std::vector<IndexPair> filtered(const DynArray<IndexPair>& all, const BoxSet& a, const BoxSet& b,
                                const BoxExclusion& xa, const BoxExclusion& xb) {
    std::vector<IndexPair> out;
    for (CUINT32 k = 0; k < all.count; ++k) {
        const IndexPair p = all.items[k];
        if (boxset_box_excluded(&xa, a.boxes[p.first], p.first)) continue;
        if (boxset_box_excluded(&xb, b.boxes[p.second], p.second)) continue;
        out.push_back(p);
    }
    return out;
}

bool same_pairs(const std::vector<IndexPair>& x, const IndexPair* y, std::size_t n) {
    if (x.size() != n) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (x[k].first != y[k].first || x[k].second != y[k].second) return false;
    return true;
}

std::vector<aabb3f> random_boxes(std::mt19937& rng, std::size_t n, double special_fraction) {
    std::uniform_real_distribution<float> pos(-0.3f, 0.3f), size(0.0f, 0.05f), unit(0.0f, 1.0f);
    std::vector<aabb3f> boxes(n);
    for (aabb3f& b : boxes) {
        const CREAL x = pos(rng), y = pos(rng), z = pos(rng);
        b = aabb3f{x, x + size(rng), y, y + size(rng), z, z + size(rng)};
        if (unit(rng) < special_fraction) {
            const CREAL odd = unit(rng) < 0.7f ? NaN : (unit(rng) < 0.5f ? INF : -INF);
            if (unit(rng) < 0.5f)
                b = aabb3f{odd, odd, odd, odd, odd, odd};  // what a NaN pose gives
            else
                (&b.minX)[rng() % 6] = odd;
        }
    }
    return boxes;
}

TEST(PairExclusion, GivesThePairsWithoutExclusionLessTheExcludedInOrder) {
    std::mt19937 rng(11);
    struct Case {
        std::size_t na, nb;
        double special;
        bool scramble_keys;  // keys no longer ascending: the sweep keeps excluded entries as scan ends
    };
    // Every NaN box pairs with nearly every box of the other set without the
    // exclusion, so sets with many of them stay small.
    const Case cases[] = {{300, 200, 0.1, false}, {700, 900, 0.05, false}, {2000, 1500, 0.01, false},
                          {900, 700, 0.1, true},  {650, 40, 1.0, false},   {620, 610, 0.2, false}};
    for (const Case& c : cases) {
        OwnedSet a(random_boxes(rng, c.na, c.special));
        OwnedSet b(random_boxes(rng, c.nb, c.special));
        if (c.scramble_keys) {
            for (int k = 0; k < 40; ++k) std::swap(a.s.sorted_keys[rng() % c.na], a.s.sorted_keys[rng() % c.na]);
        }
        for (CUINT32 modulus : {1u, 2u, 3u}) {
            IndexExclusion ia{modulus}, ib{modulus + 1};
            const BoxExclusion xa{&IndexExclusion::excludes, &ia}, xb{&IndexExclusion::excludes, &ib};
            SCOPED_TRACE(testing::Message() << c.na << " x " << c.nb << " special " << c.special << " scrambled "
                                            << c.scramble_keys << " modulus " << modulus);
            ScopedDynArray<IndexPair> all, got;
            boxset_pairs(a.s, b.s, all.a);
            const std::vector<IndexPair> want = filtered(all.a, a.s, b.s, xa, xb);
            boxset_pairs(a.s, b.s, got.a, &xa, &xb);
            EXPECT_TRUE(same_pairs(want, got.a.items, got.a.count)) << want.size() << " vs " << got.a.count;
            // The exhaustive order too, for sets that would be swept.
            ScopedDynArray<IndexPair> all_brute, got_brute;
            boxset_pairs_brute(a.s, b.s, all_brute.a);
            boxset_pairs_brute(a.s, b.s, got_brute.a, &xa, &xb);
            const std::vector<IndexPair> want_brute = filtered(all_brute.a, a.s, b.s, xa, xb);
            EXPECT_TRUE(same_pairs(want_brute, got_brute.a.items, got_brute.a.count));
        }
    }
}

// ------------------------------------------------------------ mesh-mesh

Mat4 identity() { return Mat4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }

// Scaled by k, turned about z, then shifted.
Mat4 pose_of(CREAL k, CREAL angle, CREAL dx, CREAL dy) {
    const CREAL c = k * std::cos(angle), s = k * std::sin(angle);
    return Mat4{{c, -s, 0, dx, s, c, 0, dy, 0, 0, k, 0, 0, 0, 0, 1}};
}

void set_pose(OwnedMesh& m, const Mat4& pose) {
    set_mesh_transform(m.mesh, pose.m);
    update_mesh_data(m.mesh);
}

// The literal query: every pair of the pair search, the plane-side
// rejection, the triangle test, every point, one merge.
void reference_contacts(MeshData& m1, MeshData& m2, ContactArray& out, bool first_only) {
    out.count = 0;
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
    for (CUINT32 k = 0; k < pairs.a.count && !(first_only && raw.a.count > 0); ++k) {
        const IndexPair pr = pairs.a.items[k];
        TriangleData t1, t2;
        get_triangle_data(m1, pr.first, t1);
        get_triangle_data(m2, pr.second, t2);
        if (one_side(t2.plane, t1) || one_side(t1.plane, t2)) continue;
        TriangleContact tc;
        if (!triangle_triangle_contact(t1, t2, tc)) continue;
        const CUINT32 points = first_only ? 1 : tc.point_count;
        for (CUINT32 p = 0; p < points; ++p)
            dynarray_append(raw.a, ContactData{tc.points[p], tc.normal, tc.depth, &m1, &m2, pr.first, pr.second});
    }
    unlock_mesh_work_data(m1);
    unlock_mesh_work_data(m2);
    if (raw.a.count > 0) merge_contacts(raw.a, out);
}

bool same_contacts(const ContactArray& x, const ContactArray& y) {
    if (x.count != y.count) return false;
    for (CUINT32 k = 0; k < x.count; ++k) {
        const ContactData &a = x.items[k], &b = y.items[k];
        if (std::memcmp(&a.point, &b.point, sizeof(Vec3)) != 0 || std::memcmp(&a.normal, &b.normal, sizeof(Vec3)) != 0 ||
            std::memcmp(&a.depth, &b.depth, sizeof(CREAL)) != 0 || a.handle1 != b.handle1 || a.handle2 != b.handle2 ||
            a.feature1 != b.feature1 || a.feature2 != b.feature2)
            return false;
    }
    return true;
}

// Compares both query forms, both argument orders, with the literal
// query; returns the number of contacts of the all-contacts form.
CUINT32 expect_same_as_reference(OwnedMesh& a, OwnedMesh& b) {
    CUINT32 found = 0;
    for (int order = 0; order < 2; ++order) {
        MeshData& m1 = order == 0 ? a.mesh : b.mesh;
        MeshData& m2 = order == 0 ? b.mesh : a.mesh;
        for (bool first_only : {false, true}) {
            ScopedDynArray<ContactData> want(CONTACT_ARRAY_CAPACITY), got(CONTACT_ARRAY_CAPACITY);
            reference_contacts(m1, m2, want.a, first_only);
            mesh_mesh_collision(m1, m2, got.a, first_only ? 1 : 0);
            SCOPED_TRACE(testing::Message() << "order " << order << " first_only " << first_only);
            EXPECT_TRUE(same_contacts(want.a, got.a)) << want.a.count << " vs " << got.a.count;
            EXPECT_TRUE(a.unlocked() && b.unlocked());
            if (!first_only && order == 0) found = got.a.count;
        }
    }
    return found;
}

std::vector<float> flatten(const ply_test::PlyMesh& m) { return std::vector<float>(m.vertices.begin(), m.vertices.end()); }

TEST(MeshMeshNonFinite, SameContactsAsEveryPairOfThePairSearch) {
    const ply_test::PlyMesh bunny = load_data_mesh("bunny.ply");
    if (!bunny.ok) GTEST_SKIP() << "bunny.ply not readable";
    const std::vector<float> clean = flatten(bunny);
    const std::size_t vertex_count = clean.size() / 3;
    struct Damage {
        const char* name;
        CREAL value;
        std::size_t every;  // every this many vertices, one coordinate
    };
    // Every transform multiplies each coordinate by the zeros of the matrix
    // as well, so an infinite coordinate turns the others NaN; coordinates
    // that overflow in the transform (huge ones, scaled by 10 below) give
    // vertices that are infinite in one coordinate and finite in the rest.
    const Damage damages[] = {{"NaN", NaN, 37}, {"+inf", INF, 41}, {"-inf", -INF, 29}, {"huge", 3e38f, 31},
                              {"-huge", -3e38f, 13}};
    CUINT32 touching = 0;
    // Exhaustive and swept pair search; the meshes stay small because a NaN
    // pose pairs every triangle with every one of the other mesh in the
    // literal query.
    for (std::size_t triangles : {300u, 700u}) {
        std::vector<std::uint32_t> idx = to_indices(bunny.indices);
        idx.resize(std::min(idx.size(), 3 * triangles));
        for (const Damage& d : damages) {
            std::vector<float> v = clean;
            for (std::size_t k = 3; k < vertex_count; k += d.every) v[3 * k + k % 3] = d.value;
            OwnedMesh damaged(v, idx);
            OwnedMesh other(clean, idx);
            set_pose(damaged, pose_of(10, 0, 0, 0));
            set_pose(other, pose_of(10, 0.3f, 0.04f, 0.02f));
            SCOPED_TRACE(testing::Message() << triangles << " triangles, " << d.name);
            touching += expect_same_as_reference(damaged, other) > 0 ? 1 : 0;
        }
        // Poses from a failed solve: NaN everywhere, one NaN element, overflow
        // (the swept search under a NaN pose is the next test's).
        if (triangles != 300) continue;
        Mat4 nan_pose;
        for (CREAL& e : nan_pose.m) e = NaN;
        Mat4 nan_shift = identity();
        nan_shift.m[7] = NaN;
        Mat4 overflow = identity();
        for (int k : {0, 5, 10}) overflow.m[k] = 1e37f;
        for (const Mat4& pose : {nan_pose, nan_shift, overflow}) {
            OwnedMesh moved(clean, idx);
            OwnedMesh other(clean, idx);
            set_pose(moved, pose);
            SCOPED_TRACE(testing::Message() << triangles << " triangles, pose element " << pose.m[0] << " " << pose.m[7]);
            expect_same_as_reference(moved, other);
            expect_same_as_reference(moved, moved);
        }
    }
    EXPECT_GT(touching, 4u);  // the damaged meshes still touch where they are whole
}

// A NaN pose makes every box NaN, and each would pair with every box of
// the other mesh; none of those triangles can touch, so the search leaves
// them all out instead of listing every pair first.
TEST(MeshMeshNonFinite, NaNPoseListsNoPairs) {
    std::vector<float> v;
    std::vector<std::uint32_t> idx;
    const int n = 18;  // 648 triangles: the swept pair search
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) v.insert(v.end(), {CREAL(i) / n, CREAL(j) / n, 0.0f});
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const std::uint32_t a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
            idx.insert(idx.end(), {a, b, d, a, d, c});
        }
    OwnedMesh a(v, idx), b(v, idx);
    Mat4 nan_pose;
    for (CREAL& e : nan_pose.m) e = NaN;
    set_pose(a, nan_pose);

    lock_mesh_work_data(a.mesh);
    struct Dead {
        MeshData* mesh;
        static bool excludes(void* c, CUINT32 t) {
            TriangleData d;
            get_triangle_data(*static_cast<Dead*>(c)->mesh, t, d);
            return std::isnan(d.plane.w);
        }
    } dead{&a.mesh};
    const BoxExclusion x{&Dead::excludes, &dead};
    // Without the exclusion every one of the 648 x 648 boxes pairs up; the
    // literal query over them is the previous test's, on smaller meshes.
    ScopedDynArray<IndexPair> kept;
    boxset_pairs(a.mesh.box_set, b.mesh.box_set, kept.a, &x, nullptr);
    unlock_mesh_work_data(a.mesh);
    EXPECT_EQ(kept.a.count, 0u);
    for (int first_only : {0, 1}) {
        ScopedDynArray<ContactData> out(CONTACT_ARRAY_CAPACITY);
        mesh_mesh_collision(a.mesh, b.mesh, out.a, first_only);
        EXPECT_EQ(out.a.count, 0u);
        mesh_mesh_collision(b.mesh, a.mesh, out.a, first_only);
        EXPECT_EQ(out.a.count, 0u);
        EXPECT_TRUE(a.unlocked() && b.unlocked());
    }
}

// ------------------------------------------------------------ zero area

OwnedMesh one_triangle(Vec3 p, Vec3 q, Vec3 r) { return OwnedMesh({p.x, p.y, p.z, q.x, q.y, q.z, r.x, r.y, r.z}, {0, 1, 2}); }

// Exact distance from x to the points of a triangle without area (the
// segment between its extreme corners, or its one point).
double zero_area_distance(D3 x, const TriangleData& t) {
    double best = 1e300;
    for (int k = 0; k < 3; ++k)
        best = std::min(best, segment_segment_distance(x, x, d3(t.vertices[k]), d3(t.vertices[(k + 1) % 3])));
    return best;
}

TEST(ZeroAreaTriangle, SphereTouchesExactlyWhenItReachesAPoint) {
    struct Case {
        const char* name;
        Vec3 p, q, r;
        Vec3 centre;
        CREAL radius;
        bool touches;
        CREAL depth;
    };
    const Case cases[] = {
        // Used to give depth 0.5 with the normal (0, 0, 0).
        {"point 0.81 away", {0.81f, 0, 0}, {0.81f, 0, 0}, {0.81f, 0, 0}, {0, 0, 0}, 0.5f, false, 0},
        {"point 0.3 away", {0.3f, 0, 0}, {0.3f, 0, 0}, {0.3f, 0, 0}, {0, 0, 0}, 0.5f, true, 0.2f},
        // Used to give depth 0.5 instead of 0.4.
        {"collinear 0.1 away", {0.1f, -1, 0}, {0.1f, 0, 0}, {0.1f, 1, 0}, {0, 0, 0}, 0.5f, true, 0.4f},
        {"collinear, nearest at an end", {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 0.3f, 0}, 1.2f, true, 1.2f - 1.0440307f},
        {"collinear 0.6 away", {0, 0.6f, -1}, {0, 0.6f, 1}, {0, 0.6f, 0.5f}, {0, 0, 0}, 0.5f, false, 0},
        {"two corners equal", {0.2f, 0, 0}, {0.2f, 0, 0}, {0.2f, 0, 2}, {0, 0, 1}, 0.5f, true, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedMesh m = one_triangle(c.p, c.q, c.r);
        const TriangleData t = m.triangle(0);
        ASSERT_TRUE(triangle_has_zero_normal(t));
        TriangleContact hit;
        ASSERT_EQ(triangle_sphere_contact(t, c.centre, c.radius, hit), c.touches ? 1 : 0);
        if (!c.touches) continue;
        EXPECT_NEAR(hit.depth, c.depth, 2e-3f * c.radius);
        // The normal points from the centre towards the nearest point.
        const double len = length(d3(hit.normal));
        EXPECT_NEAR(len, 1.0, 3e-3);
        const D3 towards = d3(hit.points[0]) - d3(c.centre);
        EXPECT_GT(dot(towards, d3(hit.normal)), 0.99 * c.radius * len);
    }

    // Random triangles without area against random spheres.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int touched = 0, missed = 0;
    for (int k = 0; k < 3000; ++k) {
        const Vec3 a{u(rng), u(rng), u(rng)}, dir{u(rng), u(rng), u(rng)};
        const CREAL s1 = u(rng), s2 = k % 3 == 0 ? 0.0f : u(rng);
        const Vec3 b{a.x + s1 * dir.x, a.y + s1 * dir.y, a.z + s1 * dir.z};
        const Vec3 c = k % 4 == 0 ? a : Vec3{a.x + s2 * dir.x, a.y + s2 * dir.y, a.z + s2 * dir.z};
        OwnedMesh m = one_triangle(a, k % 5 == 0 ? a : b, c);
        const TriangleData t = m.triangle(0);
        if (!triangle_has_zero_normal(t)) continue;  // rounding left it an area
        const Vec3 centre{u(rng), u(rng), u(rng)};
        const CREAL radius = 0.05f + 0.6f * (u(rng) + 1.0f);
        const double dist = zero_area_distance(d3(centre), t);
        if (std::fabs(dist - radius) < 4e-3 * radius) continue;  // within the square-root estimate
        TriangleContact hit;
        const int got = triangle_sphere_contact(t, centre, radius, hit);
        ASSERT_EQ(got, dist < radius ? 1 : 0) << "distance " << dist << " radius " << radius;
        if (got) {
            EXPECT_NEAR(hit.depth, radius - dist, 3e-3 * dist + 1e-6);
            ++touched;
        } else {
            ++missed;
        }
    }
    EXPECT_GT(touched, 300);
    EXPECT_GT(missed, 300);
}

// Raw capsule contacts turned into final ones as the mesh query does.
int capsule_contact(OwnedMesh& m, Vec3 a, Vec3 b, CREAL radius, ContactData& out) {
    const CapsuleData capsule{radius, a, b};
    ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
    mesh_capsule_collision(m.mesh, capsule, contacts.a, 0);
    if (contacts.a.count > 0) out = contacts.a.items[0];
    return static_cast<int>(contacts.a.count);
}

TEST(ZeroAreaTriangle, CapsuleTouchesExactlyWhenItReachesAPoint) {
    struct Case {
        const char* name;
        Vec3 p, q, r;
        Vec3 a, b;
        CREAL radius;
        bool touches;
        CREAL depth;
    };
    const Case cases[] = {
        // A point inside the capsule used to touch nothing (every edge of
        // zero length), and so did a line triangle along the segment.
        {"point inside", {0.5f, 0.1f, 0}, {0.5f, 0.1f, 0}, {0.5f, 0.1f, 0}, {0, 0, 0}, {1, 0, 0}, 0.3f, true, 0.2f},
        {"point outside", {0.5f, 0.4f, 0}, {0.5f, 0.4f, 0}, {0.5f, 0.4f, 0}, {0, 0, 0}, {1, 0, 0}, 0.3f, false, 0},
        {"line along the segment", {0, 0.2f, 0}, {0.5f, 0.2f, 0}, {1, 0.2f, 0}, {0.2f, 0, 0}, {0.8f, 0, 0}, 0.3f, true, 0.1f},
        {"line along, too far", {0, 0.4f, 0}, {0.5f, 0.4f, 0}, {1, 0.4f, 0}, {0.2f, 0, 0}, {0.8f, 0, 0}, 0.3f, false, 0},
        {"line across", {0.5f, -1, 0.2f}, {0.5f, 0, 0.2f}, {0.5f, 1, 0.2f}, {0, 0, 0}, {1, 0, 0}, 0.3f, true, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedMesh m = one_triangle(c.p, c.q, c.r);
        ASSERT_TRUE(triangle_has_zero_normal(m.triangle(0)));
        ContactData hit{};
        const int count = capsule_contact(m, c.a, c.b, c.radius, hit);
        EXPECT_EQ(count > 0, c.touches);
        if (count > 0) {
            EXPECT_NEAR(hit.depth, c.depth, 2e-3f);
        }
        EXPECT_TRUE(m.unlocked());
    }

    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int touched = 0, missed = 0;
    for (int k = 0; k < 6000; ++k) {
        const Vec3 a{u(rng), u(rng), u(rng)}, dir{u(rng), u(rng), u(rng)};
        const CREAL s1 = u(rng), s2 = u(rng);
        const Vec3 b{a.x + s1 * dir.x, a.y + s1 * dir.y, a.z + s1 * dir.z};
        const Vec3 c{a.x + s2 * dir.x, a.y + s2 * dir.y, a.z + s2 * dir.z};
        OwnedMesh m = one_triangle(a, k % 3 == 0 ? a : b, k % 4 == 0 ? a : c);
        const TriangleData t = m.triangle(0);
        if (!triangle_has_zero_normal(t)) continue;
        // Some segments run along the triangle's line.
        const Vec3 e1{u(rng), u(rng), u(rng)};
        const CREAL len = u(rng);
        const Vec3 along = k % 2 == 0 ? dir : Vec3{u(rng), u(rng), u(rng)};
        const Vec3 e2{e1.x + len * along.x, e1.y + len * along.y, e1.z + len * along.z};
        const CREAL radius = 0.05f + 0.5f * (u(rng) + 1.0f);
        double dist = 1e300;
        for (int e = 0; e < 3; ++e)
            dist = std::min(dist, segment_segment_distance(d3(e1), d3(e2), d3(t.vertices[e]), d3(t.vertices[(e + 1) % 3])));
        if (std::fabs(dist - radius) < 4e-3 * radius + 1e-5) continue;
        ContactData hit{};
        const int got = capsule_contact(m, e1, e2, radius, hit) > 0 ? 1 : 0;
        ASSERT_EQ(got, dist < radius ? 1 : 0) << "distance " << dist << " radius " << radius;
        if (got) {
            EXPECT_NEAR(hit.depth, radius - dist, 3e-3 * dist + 1e-5);
            ++touched;
        } else {
            ++missed;
        }
    }
    EXPECT_GT(touched, 300);
    EXPECT_GT(missed, 300);
}

TEST(ZeroAreaTriangle, TriangleTouchesWhenItsPointsMeetTheOtherTriangle) {
    const Vec3 t0{0, 0, 0}, t1{1, 0, 0}, t2{0, 1, 0};  // normal +z
    struct Case {
        const char* name;
        Vec3 p, q, r;
        bool touches;
        CREAL depth;  // behind the unit triangle, along its normal
    };
    const Case cases[] = {
        // Used to give a contact of depth 0 with the normal (0, 0, 0) at the
        // other triangle's corners.
        {"segment piercing", {0.2f, 0.2f, -0.1f}, {0.2f, 0.2f, 0.1f}, {0.2f, 0.2f, 0.3f}, true, 0.1f},
        {"segment beside", {2, 0.2f, -0.1f}, {2, 0.2f, 0.1f}, {2, 0.2f, 0.3f}, false, 0},
        {"segment wholly behind", {0.2f, 0.2f, -0.3f}, {0.2f, 0.2f, -0.2f}, {0.2f, 0.2f, -0.1f}, false, 0},
        {"segment in front", {0.2f, 0.2f, 0.1f}, {0.2f, 0.2f, 0.2f}, {0.2f, 0.2f, 0.3f}, false, 0},
        {"segment in the plane", {0.1f, 0.1f, 0}, {0.2f, 0.2f, 0}, {0.3f, 0.3f, 0}, true, 0},
        {"point on the face", {0.2f, 0.3f, 0}, {0.2f, 0.3f, 0}, {0.2f, 0.3f, 0}, true, 0},
        {"point above", {0.2f, 0.3f, 0.1f}, {0.2f, 0.3f, 0.1f}, {0.2f, 0.3f, 0.1f}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedMesh face = one_triangle(t0, t1, t2);
        OwnedMesh line = one_triangle(c.p, c.q, c.r);
        const TriangleData tf = face.triangle(0), tl = line.triangle(0);
        ASSERT_TRUE(triangle_has_zero_normal(tl));
        TriangleContact hit;
        // Either argument order: the normal is the face's, pointing from
        // the first triangle towards the second as the test defines it.
        for (int order = 0; order < 2; ++order) {
            const int got = order == 0 ? triangle_triangle_contact(tf, tl, hit) : triangle_triangle_contact(tl, tf, hit);
            ASSERT_EQ(got, c.touches ? 1 : 0) << "order " << order;
            if (!got) continue;
            EXPECT_NEAR(hit.depth, c.depth * 0.998307f, 1e-6f);
            EXPECT_FLOAT_EQ(hit.normal.z, order == 0 ? -tf.plane.z : tf.plane.z);
            EXPECT_GE(hit.point_count, 1u);
        }
        // Through the mesh query, which rejects by plane side first.
        ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
        mesh_mesh_collision(face.mesh, line.mesh, contacts.a, 0);
        EXPECT_EQ(contacts.a.count > 0, c.touches);
    }
    OwnedMesh p1 = one_triangle({0, 0, 0}, {1, 1, 1}, {2, 2, 2});
    OwnedMesh p2 = one_triangle({0, 2, 0}, {1, 1, 1}, {2, 0, 2});
    TriangleContact hit;
    EXPECT_EQ(triangle_triangle_contact(p1.triangle(0), p2.triangle(0), hit), 0) << "two lines crossing";
}

// A ray never hits a triangle without area (it has no front face): the
// test rejects it by the zero normal already, as it does grazing rays.
TEST(ZeroAreaTriangle, RayNeverHits) {
    OwnedMesh line = one_triangle({0, -1, 0}, {0, 0, 0}, {0, 1, 0});
    OwnedMesh point = one_triangle({0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    for (OwnedMesh* m : {&line, &point}) {
        RayHit hit{};
        EXPECT_EQ(ray_triangle_hit(m->triangle(0), Vec3{-1, 0, 0}, Vec3{1, 0, 0}, 5.0f, hit), 0);
        EXPECT_EQ(ray_triangle_hit(m->triangle(0), Vec3{0, 0, 1}, Vec3{0, 0, -1}, 5.0f, hit), 0);
    }
}

}  // namespace
