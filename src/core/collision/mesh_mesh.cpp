// Mesh against mesh: box-set pair search, plane-side rejection, the
// triangle-triangle test per pair, and the merge of all contact points.
#include "mesh_mesh.h"

#include "../geometry/boxset_pair_stream.h"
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

// Triangles of one mesh that can touch nothing, left out of the pair search.
//
// The triangle test needs both of its passes, and each pass measures points
// against one triangle's plane: depth = -(n . p - offset). With a NaN
// offset every depth is NaN, none exceeds the start depth, and the pass
// fails. So a triangle whose plane offset is NaN yields no contact with any
// triangle (the plane-side rejection before the test only ever skips
// pairs), and leaving its pairs out changes no result. Every triangle with
// a NaN coordinate is one: the cross product then holds NaN in its other
// two components, and so does the offset. A triangle with an infinite
// coordinate has an offset that is NaN or infinite; an infinite one can
// still give contacts, so that triangle keeps its pairs.
//
// Only boxes with a coordinate that is not finite are asked about (the box
// of a triangle with a NaN in its first corner holds NaN; one with a NaN
// elsewhere may be finite and then keeps its few pairs), so finite meshes
// pay nothing. Such boxes are what a NaN pose produces, and since NaN never
// separates, each would otherwise pair with every box of the other mesh.
struct TrianglesThatCannotTouch {
    MeshData& mesh;
    MeshPairLock& locks;
    TriangleData scratch{};

    static bool excludes(void* context, CUINT32 t) {
        TrianglesThatCannotTouch& x = *static_cast<TrianglesThatCannotTouch*>(context);
        if (t >= mesh_triangle_count(x.mesh)) return false;
        if (!x.locks.locked1) x.locks.lock();
        get_triangle_data(x.mesh, t, x.scratch);
        const CREAL offset = x.scratch.plane.w;
        return offset != offset;
    }
    BoxExclusion exclusion() { return BoxExclusion{&TrianglesThatCannotTouch::excludes, this}; }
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

// State of the search for the first contact while the pairs are streamed.
struct FirstContactSearch {
    MeshData& mesh1;
    MeshData& mesh2;
    MeshPairLock& locks;
    TriangleData t1;
    TriangleData t2;
    TriangleContact hit;
    IndexPair found{0, 0};

    static bool visit(void* context, IndexPair pair) {
        FirstContactSearch& s = *static_cast<FirstContactSearch*>(context);
        if (!s.locks.locked1) s.locks.lock();
        if (!pair_contact(s.mesh1, s.mesh2, pair, s.t1, s.t2, s.hit)) return false;
        s.found = pair;
        return true;
    }
};

// The shape queries' candidate search, which keeps block bounds of the
// mesh's boxes between calls.
void mesh_candidates_for_stream(void* context, const aabb3f& box, DynArray<CUINT32>& indices) {
    mesh_box_candidates(*static_cast<MeshData*>(context), box, indices);
}

// Work the pair stream may spend before the full pair search takes over:
// a few passes over both sets, small next to that search for large sets.
std::uint64_t first_contact_budget(const MeshData& mesh1, const MeshData& mesh2) {
    return 8 * (std::uint64_t{mesh1.box_set.count} + mesh2.box_set.count) + 4096;
}

}  // namespace

void mesh_mesh_first_contact(MeshData& mesh1, MeshData& mesh2, ContactArray& out, std::uint64_t stream_budget) {
    out.count = 0;
    MeshPairLock locks(mesh1, mesh2);
    TrianglesThatCannotTouch dead1{mesh1, locks};
    TrianglesThatCannotTouch dead2{mesh2, locks};
    const BoxExclusion exclude1 = dead1.exclusion();
    const BoxExclusion exclude2 = dead2.exclusion();
    FirstContactSearch search{mesh1, mesh2, locks, {}, {}, {}, {0, 0}};
    const PairStreamQuery query1{&mesh_candidates_for_stream, &mesh1};
    const PairStreamQuery query2{&mesh_candidates_for_stream, &mesh2};
    // Long scans ask a mesh's block bounds only while they are current: a
    // freshly moved mesh would answer each such scan with a scan of all its
    // boxes, which the stream's budget does not see.
    const PairStreamResult r = boxset_pairs_stream(mesh1.box_set, mesh2.box_set, stream_budget,
                                                   &FirstContactSearch::visit, &search,
                                                   mesh_box_blocks_current(mesh1) ? &query1 : nullptr,
                                                   mesh_box_blocks_current(mesh2) ? &query2 : nullptr, &exclude1,
                                                   &exclude2);
    bool found = r.end == PairStreamEnd::stopped;
    if (r.end == PairStreamEnd::gave_up) {
        // Long scans made the stream give up: a mesh that keeps its pose
        // gets block bounds, so that later calls can answer them instead.
        mesh_box_blocks_prepare(mesh1);
        mesh_box_blocks_prepare(mesh2);
        // The full list holds the streamed pairs first, in the same order,
        // and none of those gave a contact: go on after them.
        ScopedDynArray<IndexPair> pairs(DYNARRAY_DEFAULT_CAPACITY);
        boxset_pairs(mesh1.box_set, mesh2.box_set, pairs.a, &exclude1, &exclude2);
        for (CUINT32 k = r.emitted; k < pairs.a.count; ++k) {
            if (FirstContactSearch::visit(&search, pairs.a.items[k])) {
                found = true;
                break;
            }
        }
    }
    if (!found) return;
    ScopedDynArray<ContactData> contacts(CONTACT_ARRAY_CAPACITY);
    const IndexPair pair = search.found;
    const ContactData contact{search.hit.points[0], search.hit.normal, search.hit.depth, &mesh1, &mesh2,
                              pair.first, pair.second};
    dynarray_append(contacts.a, contact);
    merge_contacts(contacts.a, out);
}

void mesh_mesh_collision(MeshData& mesh1, MeshData& mesh2, ContactArray& out, int first_only) {
    if (first_only == 1) {
        mesh_mesh_first_contact(mesh1, mesh2, out, first_contact_budget(mesh1, mesh2));
        return;
    }
    out.count = 0;

    // The exclusions may lock both meshes during the search.
    MeshPairLock locks(mesh1, mesh2);
    TrianglesThatCannotTouch dead1{mesh1, locks};
    TrianglesThatCannotTouch dead2{mesh2, locks};
    const BoxExclusion exclude1 = dead1.exclusion();
    const BoxExclusion exclude2 = dead2.exclusion();
    ScopedDynArray<IndexPair> pairs(DYNARRAY_DEFAULT_CAPACITY);
    if (boxset_has_sort_data(mesh1.box_set) && boxset_has_sort_data(mesh2.box_set))
        boxset_pairs_sorted(mesh1.box_set, mesh2.box_set, pairs.a, &exclude1, &exclude2);
    else
        boxset_pairs_brute(mesh1.box_set, mesh2.box_set, pairs.a, &exclude1, &exclude2);
    if (pairs.a.count == 0) return;
    if (!locks.locked1) locks.lock();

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

}  // namespace colmesh
