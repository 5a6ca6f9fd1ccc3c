// The streamed pair search and the early exit of mesh-mesh collision with
// first_only: the stream hands out exactly the pairs of boxset_pairs in the
// same order (or a prefix of them when it gives up), and the first contact
// it leads to is bit for bit the one the full pair list gives.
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
#include "core/geometry/boxset_pair_stream.h"
#include "ply_reader.h"

using namespace colmesh;

namespace {

constexpr CREAL NaN = std::numeric_limits<CREAL>::quiet_NaN();

// ---------------------------------------------------------------- stream

struct Collect {
    std::vector<IndexPair> pairs;
    std::size_t stop_after = SIZE_MAX;  // stop on this many pairs
    static bool visit(void* c, IndexPair p) {
        Collect& s = *static_cast<Collect*>(c);
        s.pairs.push_back(p);
        return s.pairs.size() >= s.stop_after;
    }
};

void plain_query(void* context, const aabb3f& box, DynArray<CUINT32>& indices) {
    boxset_box_query(box, *static_cast<const BoxSet*>(context), indices);
}

struct OwnedSet {
    BoxSet s{};
    explicit OwnedSet(CUINT32 count) { boxset_alloc(s, count); }
    ~OwnedSet() { boxset_release(s); }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
};

std::vector<IndexPair> all_pairs(const BoxSet& a, const BoxSet& b) {
    ScopedDynArray<IndexPair> p;
    boxset_pairs(a, b, p.a);
    return std::vector<IndexPair>(p.a.items, p.a.items + p.a.count);
}

bool same_pairs(const std::vector<IndexPair>& x, const IndexPair* y, std::size_t n) {
    if (x.size() != n) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (x[k].first != y[k].first || x[k].second != y[k].second) return false;
    return true;
}

// Boxes clustered so that keys tie often (many boxes per 0.05 cell) and
// key ranges reach across several cells; some NaN and inverted boxes.
void fill_random(BoxSet& s, std::mt19937& rng, CREAL offset, int specials) {
    std::uniform_real_distribution<float> pos(-0.3f, 0.3f);
    std::uniform_real_distribution<float> size(0.0f, 0.04f);
    for (CUINT32 i = 0; i < s.count; ++i) {
        const CREAL x = pos(rng) + offset, y = pos(rng), z = pos(rng);
        s.boxes[i] = aabb3f{x, x + size(rng), y, y + size(rng), z, z + size(rng)};
    }
    for (int k = 0; k < specials && s.count > 0; ++k) {
        aabb3f& b = s.boxes[rng() % s.count];
        switch (k % 3) {
            case 0: b.minY = NaN; break;
            case 1: b.maxX = NaN; break;
            default: std::swap(b.minZ, b.maxZ); b.minZ += 0.05f; break;  // inverted
        }
    }
    boxset_refresh(s);
}

struct StreamCase {
    CUINT32 count_a, count_b;
    int specials = 0;
};

TEST(PairStream, HandsOutExactlyThePairSearchInOrder) {
    const StreamCase cases[] = {{0, 700}, {1, 1}, {50, 700}, {599, 599}, {599, 2000}, {600, 600}, {900, 2000},
                                {2000, 900}, {3000, 3000, 6}, {700, 640, 3}, {300, 300, 4}};
    std::mt19937 rng(7);
    for (const StreamCase& c : cases) {
        OwnedSet a(c.count_a), b(c.count_b);
        fill_random(a.s, rng, 0.0f, c.specials);
        fill_random(b.s, rng, 0.1f, c.specials);
        const std::vector<IndexPair> expected = all_pairs(a.s, b.s);
        const PairStreamQuery qa{&plain_query, &a.s}, qb{&plain_query, &b.s};
        for (bool with_queries : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.count_a << " x " << c.count_b << " queries " << with_queries);
            Collect got;
            const PairStreamResult r = boxset_pairs_stream(a.s, b.s, UINT64_MAX, &Collect::visit, &got,
                                                           with_queries ? &qa : nullptr, with_queries ? &qb : nullptr);
            EXPECT_EQ(r.end, PairStreamEnd::finished);
            EXPECT_EQ(r.emitted, expected.size());
            EXPECT_TRUE(same_pairs(got.pairs, expected.data(), expected.size()));
        }
        // Stopping after k pairs, and giving up on small budgets, hand out
        // prefixes of the same list.
        for (std::size_t k : {std::size_t{1}, expected.size() / 2, expected.size()}) {
            if (k == 0 || k > expected.size()) continue;
            Collect got;
            got.stop_after = k;
            const PairStreamResult r = boxset_pairs_stream(a.s, b.s, UINT64_MAX, &Collect::visit, &got, &qa, &qb);
            EXPECT_EQ(r.end, PairStreamEnd::stopped);
            EXPECT_EQ(r.emitted, k);
            EXPECT_TRUE(same_pairs(got.pairs, expected.data(), k));
        }
        for (std::uint64_t budget : {0ull, 1ull, 100ull, 5000ull, 100000ull}) {
            Collect got;
            const PairStreamResult r = boxset_pairs_stream(a.s, b.s, budget, &Collect::visit, &got, &qa, &qb);
            ASSERT_LE(got.pairs.size(), expected.size());
            EXPECT_EQ(r.emitted, got.pairs.size());
            EXPECT_TRUE(same_pairs(got.pairs, expected.data(), got.pairs.size()));
            if (r.end == PairStreamEnd::finished) {
                EXPECT_EQ(got.pairs.size(), expected.size());
            }
            if (budget == 0) {
                EXPECT_EQ(r.end, PairStreamEnd::gave_up);
            }
        }
    }
}

// Boxes moved after the last sort: the keys no longer describe them, and
// the sweep with the stale keys is what both searches must follow.
TEST(PairStream, StaleKeysFollowTheSweepWithThoseKeys) {
    std::mt19937 rng(11);
    OwnedSet a(1500), b(1200);
    fill_random(a.s, rng, 0.0f, 0);
    fill_random(b.s, rng, 0.05f, 0);
    for (CUINT32 i = 0; i < a.s.count; i += 3) {
        a.s.boxes[i].minX += 0.2f;
        a.s.boxes[i].maxX += 0.2f;
    }
    boxset_update_bound(a.s);
    const std::vector<IndexPair> expected = all_pairs(a.s, b.s);
    const PairStreamQuery qa{&plain_query, &a.s}, qb{&plain_query, &b.s};
    Collect got;
    const PairStreamResult r = boxset_pairs_stream(a.s, b.s, UINT64_MAX, &Collect::visit, &got, &qa, &qb);
    EXPECT_EQ(r.end, PairStreamEnd::finished);
    EXPECT_TRUE(same_pairs(got.pairs, expected.data(), expected.size()));
}

// Sort data that is not an ascending permutation: once the stream meets the
// fault it gives up, and what it handed out before is still a prefix of the
// full list. (A key raised to the top stalls that side's head for good, in
// the sweep too, so the stream may also finish with the very same list.)
TEST(PairStream, GivesUpOnKeysThatAreNotASortedPermutation) {
    std::mt19937 rng(3);
    for (int damage = 0; damage < 2; ++damage) {
        OwnedSet a(800), b(800);
        fill_random(a.s, rng, 0.0f, 0);
        fill_random(b.s, rng, 0.0f, 0);
        const CUINT32 k = 10;
        if (damage == 0) {
            b.s.sorted_keys[k].key = 0xffffffffu;  // a descent after it
        } else {
            b.s.sorted_keys[k].index = b.s.sorted_keys[k - 1].index;  // an index twice
            b.s.sorted_keys[k].key = b.s.sorted_keys[k - 1].key;
        }
        const std::vector<IndexPair> expected = all_pairs(a.s, b.s);
        const PairStreamQuery qa{&plain_query, &a.s}, qb{&plain_query, &b.s};
        Collect got;
        const PairStreamResult r = boxset_pairs_stream(a.s, b.s, UINT64_MAX, &Collect::visit, &got, &qa, &qb);
        if (damage == 1) {
            EXPECT_EQ(r.end, PairStreamEnd::gave_up);
        }
        if (r.end == PairStreamEnd::finished) {
            EXPECT_EQ(got.pairs.size(), expected.size());
        }
        ASSERT_LE(got.pairs.size(), expected.size());
        EXPECT_TRUE(same_pairs(got.pairs, expected.data(), got.pairs.size()));
    }
}

// ---------------------------------------------------------------- meshes

struct TestMesh {
    BufferManagerPair pair;
    MeshData mesh;
    TestMesh(const std::vector<Vec3>& vertices, const std::vector<CUINT32>& indices, const Mat4& transform) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, vertices.data(), static_cast<CUINT32>(vertices.size()), indices.data(),
                              static_cast<CUINT32>(indices.size()));
        set_mesh_transform(mesh, transform.m);
        update_mesh_data(mesh);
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

// Compares the query (default budget, and budgets that make it take over
// from the full list part way) with the definition; returns whether a
// contact was found.
bool expect_first_contact_matches(TestMesh& m1, TestMesh& m2) {
    ScopedDynArray<ContactData> want(CONTACT_ARRAY_CAPACITY);
    reference_first_contact(m1.mesh, m2.mesh, want.a);
    EXPECT_LE(want.a.count, 1u);
    struct Run {
        bool through_collision;
        std::uint64_t budget;
    };
    const Run runs[] = {{true, 0}, {false, 0}, {false, 1}, {false, 50}, {false, 2000}, {false, UINT64_MAX}};
    for (const Run& run : runs) {
        ScopedDynArray<ContactData> got(CONTACT_ARRAY_CAPACITY);
        dynarray_append(got.a, ContactData{});  // discarded by the query
        if (run.through_collision)
            mesh_mesh_collision(m1.mesh, m2.mesh, got.a, 1);
        else
            mesh_mesh_first_contact(m1.mesh, m2.mesh, got.a, run.budget);
        SCOPED_TRACE(testing::Message() << "budget " << run.budget << " collision " << run.through_collision);
        EXPECT_TRUE(m1.unlocked());
        EXPECT_TRUE(m2.unlocked());
        EXPECT_EQ(got.a.count, want.a.count);
        if (got.a.count == 1 && want.a.count == 1) {
            EXPECT_TRUE(same_contact(got.a.items[0], want.a.items[0]));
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
