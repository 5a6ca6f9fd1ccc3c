// Mesh against mesh: box-set pair search, plane-side rejection, the
// triangle-triangle test per pair, and the merge of all contact points.
//
// Only pairs that touch give contacts, and whether a pair touches depends
// on its two triangles alone. So the plane-side rejection runs while the
// pairs are found, and only the pairs it keeps are put in order and tested
// (the others would add nothing at their places); and the first contact is
// the first touching pair in the order, which the pair search finds
// without ordering the others.
#include "mesh_mesh.h"

#include "../mesh/mesh_pairs.h"
#include "triangle_triangle.h"

namespace colmesh {

namespace {

inline CREAL plane_distance(const Vec4& plane, const Vec3& p) {
    return plane.x * p.x + plane.y * p.y + plane.z * p.z - plane.w;
}

// True when all three vertices lie strictly on the same side of the plane.
// A vertex exactly on the plane keeps the pair.
inline bool triangle_on_one_side(const Vec4& plane, const TriangleData& t) {
    const CREAL s0 = plane_distance(plane, t.vertices[0]);
    const CREAL s1 = plane_distance(plane, t.vertices[1]);
    const CREAL s2 = plane_distance(plane, t.vertices[2]);
    return s1 * s0 > 0.0f && s2 * s0 > 0.0f;
}

// False when one triangle lies strictly on one side of the other's plane:
// then the pair is skipped without the triangle test.
inline bool planes_allow_contact(const TriangleData& t1, const TriangleData& t2) {
    return !triangle_on_one_side(t2.plane, t1) && !triangle_on_one_side(t1.plane, t2);
}

// Holds the work-data locks of both meshes and gives them back when the
// query leaves by any path. The same mesh given twice is handled by the
// mesh locks themselves (a second lock adds nothing).
struct MeshPairLock {
    MeshData& mesh1;
    MeshData& mesh2;
    MeshPairLock(MeshData& a, MeshData& b) : mesh1(a), mesh2(b) {
        lock_mesh_work_data(mesh1);
        lock_mesh_work_data(mesh2);
    }
    ~MeshPairLock() {
        unlock_mesh_work_data(mesh1);
        unlock_mesh_work_data(mesh2);
    }
    MeshPairLock(const MeshPairLock&) = delete;
    MeshPairLock& operator=(const MeshPairLock&) = delete;
};

// The data of the triangle of one mesh asked about last: pairs come
// grouped by one of their triangles (a leaf's triangle against each of
// the other leaf's, ordered pairs by their first entry), and within one
// query a triangle's data does not change.
//
// The plane-side rejection reads only vertices and the triangle's plane,
// and it drops most pairs: face() fetches just those (get_triangle_face,
// the same values get_triangle_data gives, computed without being kept),
// and full() adds the edge planes for the pairs that reach the triangle
// test. A search that stops early meets most triangles once, so face()
// serves it best; one that sees every pair meets the same triangles over
// and over, and full() (kept in the plane cache) serves it best.
//
// data is written before it is first read (held says what it holds), so it
// is not cleared up front: most searches end at the roots.
struct TriangleMemo {
    MeshData& mesh;
    TriangleData data;
    CUINT32 index = 0;
    enum : std::uint8_t { NONE, FACE, FULL } held = NONE;

    explicit TriangleMemo(MeshData& m) : mesh(m) {}
    const TriangleData& face(CUINT32 t) {
        if (held == NONE || index != t) {
            get_triangle_face(mesh, t, data);
            index = t;
            held = FACE;
        }
        return data;
    }
    const TriangleData& full(CUINT32 t) {
        if (held != FULL || index != t) {
            get_triangle_data(mesh, t, data);
            index = t;
            held = FULL;
        }
        return data;
    }
};

// Whether the plane-side rejection keeps the pair, for the searches that
// stop early.
inline bool pair_planes_allow(TriangleMemo& t1, TriangleMemo& t2, IndexPair pair) {
    return planes_allow_contact(t1.face(pair.first), t2.face(pair.second));
}

// The pairs the plane-side rejection keeps (every pair is asked).
struct PlaneSideFilter {
    TriangleMemo t1;
    TriangleMemo t2;

    static bool keep(void* context, IndexPair pair) {
        PlaneSideFilter& f = *static_cast<PlaneSideFilter*>(context);
        return planes_allow_contact(f.t1.full(pair.first), f.t2.full(pair.second));
    }
};

// The pairs that touch, each with its triangle test's result; the point,
// normal and depth of the last accepted pair are kept (the pair search's
// answer). Nothing here is read before it is written, so nothing is
// cleared up front.
struct FirstContactSearch {
    TriangleMemo t1;
    TriangleMemo t2;
    TriangleContact trial;
    Vec3 point;
    Vec3 normal;
    CREAL depth;

    FirstContactSearch(MeshData& mesh1, MeshData& mesh2) : t1(mesh1), t2(mesh2) {}

    static bool accept(void* context, IndexPair pair) {
        FirstContactSearch& s = *static_cast<FirstContactSearch*>(context);
        if (!pair_planes_allow(s.t1, s.t2, pair)) return false;
        if (!triangle_triangle_contact(s.t1.full(pair.first), s.t2.full(pair.second), s.trial) ||
            s.trial.point_count == 0)
            return false;
        s.point = s.trial.points[0];
        s.normal = s.trial.normal;
        s.depth = s.trial.depth;
        return true;
    }
};

}  // namespace

void mesh_mesh_collision(MeshData& mesh1, MeshData& mesh2, ContactArray& out, int first_only) {
    out.count = 0;
    if (first_only == 1) {
        // Only the first contact in pair order counts: the first touching
        // pair in that order.
        FirstContactSearch search(mesh1, mesh2);
        IndexPair pair{0, 0};
        if (!mesh_pair_first(mesh1, mesh2, &FirstContactSearch::accept, &search, pair)) return;
        ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
        dynarray_append(contacts.a, ContactData{search.point, search.normal, search.depth, &mesh1, &mesh2,
                                                pair.first, pair.second});
        merge_contacts(contacts.a, out);
        return;
    }
    ScopedDynArray<IndexPair> pairs(DYNARRAY_DEFAULT_CAPACITY);
    PlaneSideFilter filter{TriangleMemo(mesh1), TriangleMemo(mesh2)};
    mesh_pair_candidates_kept(mesh1, mesh2, &PlaneSideFilter::keep, &filter, pairs.a);
    if (pairs.a.count == 0) return;
    MeshPairLock locks(mesh1, mesh2);

    ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
    TriangleMemo t1(mesh1);
    TriangleMemo t2(mesh2);
    TriangleContact hit;
    for (CUINT32 k = 0; k < pairs.a.count; ++k) {
        const IndexPair pair = pairs.a.items[k];
        // The plane-side rejection kept this pair.
        if (!triangle_triangle_contact(t1.full(pair.first), t2.full(pair.second), hit)) continue;
        for (CUINT32 p = 0; p < hit.point_count; ++p) {
            const ContactData contact{hit.points[p], hit.normal, hit.depth, &mesh1, &mesh2, pair.first, pair.second};
            dynarray_append(contacts.a, contact);
        }
    }
    if (contacts.a.count > 0) merge_contacts(contacts.a, out);
}

namespace {

struct AnyContactSearch {
    TriangleMemo t1;
    TriangleMemo t2;
    TriangleContact hit{};
    bool touching = false;

    static bool visit(void* context, IndexPair pair) {
        AnyContactSearch& s = *static_cast<AnyContactSearch*>(context);
        s.touching = pair_planes_allow(s.t1, s.t2, pair) &&
                     triangle_triangle_contact(s.t1.full(pair.first), s.t2.full(pair.second), s.hit) &&
                     s.hit.point_count > 0;
        return s.touching;
    }
};

}  // namespace

// With first_only the search yields a contact exactly when some candidate
// pair touches (the first in pair order is one of them, and any touching
// pair makes the ordered search stop with a contact), so whether it does
// can be asked of the pairs in any order.
bool mesh_mesh_touch(MeshData& mesh1, MeshData& mesh2) {
    AnyContactSearch search{TriangleMemo(mesh1), TriangleMemo(mesh2)};
    mesh_pair_candidates_any(mesh1, mesh2, &AnyContactSearch::visit, &search);
    return search.touching;
}

}  // namespace colmesh
