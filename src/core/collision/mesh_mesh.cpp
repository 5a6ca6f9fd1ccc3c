// Mesh against mesh: box-set pair search, plane-side rejection, the
// triangle-triangle test per pair, and the merge of all contact points.
#include "mesh_mesh.h"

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

// Holds the work-data locks of both meshes and gives them back when the
// query leaves by any path. The same mesh given twice is handled by the
// mesh locks themselves (a second lock adds nothing).
struct MeshPairLock {
    MeshData& mesh1;
    MeshData& mesh2;
    bool locked1 = false;
    bool locked2 = false;
    MeshPairLock(MeshData& a, MeshData& b) : mesh1(a), mesh2(b) {}
    void lock() {
        lock_mesh_work_data(mesh1);
        locked1 = true;
        lock_mesh_work_data(mesh2);
        locked2 = true;
    }
    ~MeshPairLock() {
        if (locked1) unlock_mesh_work_data(mesh1);
        if (locked2) unlock_mesh_work_data(mesh2);
    }
    MeshPairLock(const MeshPairLock&) = delete;
    MeshPairLock& operator=(const MeshPairLock&) = delete;
};

// The triangle test of one candidate pair, with the plane-side rejection
// first. True when the pair yields at least one contact point.
bool pair_contact(MeshData& mesh1, MeshData& mesh2, IndexPair pair, TriangleData& t1, TriangleData& t2,
                  TriangleContact& hit) {
    get_triangle_data(mesh1, pair.first, t1);
    get_triangle_data(mesh2, pair.second, t2);
    if (triangle_on_one_side(t2.plane, t1)) return false;
    if (triangle_on_one_side(t1.plane, t2)) return false;
    if (!triangle_triangle_contact(t1, t2, hit)) return false;
    return hit.point_count > 0;
}

// The search for the first contact while the pairs come in order.
struct FirstContactSearch {
    MeshData& mesh1;
    MeshData& mesh2;
    MeshPairLock& locks;
    TriangleData t1;
    TriangleData t2;
    TriangleContact hit;
    IndexPair found{0, 0};
    bool any = false;

    static bool visit(void* context, IndexPair pair) {
        FirstContactSearch& s = *static_cast<FirstContactSearch*>(context);
        if (!s.locks.locked1) s.locks.lock();
        if (!pair_contact(s.mesh1, s.mesh2, pair, s.t1, s.t2, s.hit)) return false;
        s.found = pair;
        s.any = true;
        return true;
    }
};

}  // namespace

void mesh_mesh_collision(MeshData& mesh1, MeshData& mesh2, ContactArray& out, int first_only) {
    out.count = 0;
    if (first_only == 1) {
        // Only the first contact in pair order counts: the pairs are taken
        // in that order and the search stops at the first that touches.
        MeshPairLock locks(mesh1, mesh2);
        FirstContactSearch search{mesh1, mesh2, locks, {}, {}, {}, {0, 0}, false};
        mesh_pair_candidates_until(mesh1, mesh2, &FirstContactSearch::visit, &search);
        if (!search.any) return;
        ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
        const IndexPair pair = search.found;
        dynarray_append(contacts.a, ContactData{search.hit.points[0], search.hit.normal, search.hit.depth, &mesh1,
                                                &mesh2, pair.first, pair.second});
        merge_contacts(contacts.a, out);
        return;
    }
    ScopedDynArray<IndexPair> pairs(DYNARRAY_DEFAULT_CAPACITY);
    mesh_pair_candidates(mesh1, mesh2, pairs.a);
    if (pairs.a.count == 0) return;
    MeshPairLock locks(mesh1, mesh2);
    locks.lock();

    ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
    TriangleData t1;
    TriangleData t2;
    TriangleContact hit;
    for (CUINT32 k = 0; k < pairs.a.count; ++k) {
        const IndexPair pair = pairs.a.items[k];
        if (!pair_contact(mesh1, mesh2, pair, t1, t2, hit)) continue;
        for (CUINT32 p = 0; p < hit.point_count; ++p) {
            const ContactData contact{hit.points[p], hit.normal, hit.depth, &mesh1, &mesh2, pair.first, pair.second};
            dynarray_append(contacts.a, contact);
        }
    }
    if (contacts.a.count > 0) merge_contacts(contacts.a, out);
}

namespace {

struct AnyContactSearch {
    MeshData& mesh1;
    MeshData& mesh2;
    MeshPairLock& locks;
    TriangleData t1;
    TriangleData t2;
    TriangleContact hit;
    bool touching = false;

    static bool visit(void* context, IndexPair pair) {
        AnyContactSearch& s = *static_cast<AnyContactSearch*>(context);
        if (!s.locks.locked1) s.locks.lock();
        s.touching = pair_contact(s.mesh1, s.mesh2, pair, s.t1, s.t2, s.hit);
        return s.touching;
    }
};

}  // namespace

// With first_only the search yields a contact exactly when some candidate
// pair touches (the first in pair order is one of them, and any touching
// pair makes the ordered search stop with a contact), so whether it does
// can be asked of the pairs in any order.
bool mesh_mesh_touch(MeshData& mesh1, MeshData& mesh2) {
    MeshPairLock locks(mesh1, mesh2);
    AnyContactSearch search{mesh1, mesh2, locks, {}, {}, {}, false};
    mesh_pair_candidates_any(mesh1, mesh2, &AnyContactSearch::visit, &search);
    return search.touching;
}

}  // namespace colmesh
