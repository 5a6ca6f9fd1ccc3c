// The core triangle mesh: own vertices and indices in buffers, an absolute
// 4x4 transform, transformed vertices, one box per triangle, a per-triangle
// plane cache and a model-space hierarchy over the triangles.
//
// World data (transformed vertices, triangle boxes, planes) is computed
// where a query looks, stamped with the pose's epoch: a transform only
// stores the matrix and starts a new epoch. update_mesh_data computes all
// of it at once, for the readers that need every box or vertex.
#pragma once

#include "../buffers/buffers.h"
#include "../geometry/boxset.h"
#include "../geometry/stack_list.h"
#include "mesh_bvh.h"

namespace colmesh {

constexpr std::uint8_t MESH_TRANSFORM_VERTICES = 1;
constexpr std::uint8_t MESH_NEEDS_UPDATE = 2;

struct TrianglePlanes {
    Vec4 plane;
    Vec4 edge_planes[3];
};

// Plane cache entries come in pages of this many triangles, each made on
// the first use of one of its triangles: a lazily posed mesh holds planes
// only where queries looked.
constexpr CUINT32 PLANE_PAGE_SIZE = 16;

struct PlanePage {
    TrianglePlanes entries[PLANE_PAGE_SIZE];
    CUINT32 epoch[PLANE_PAGE_SIZE];  // entry k is valid while epoch[k] == the mesh's epoch
};

struct TriangleData {
    Vec3 vertices[3];
    Vec4 plane;
    Vec4 edge_planes[3];
};

struct RayNodeQuad;  // ray_bounds.h

struct MeshData {
    BufferArray vertices;  // Vec3, stride 12, model coordinates
    BufferArray indices;   // u32, stride 4, three per triangle
    std::uint8_t flags;
    BufferArray transformed_vertices;
    BoxSet box_set;  // one box per triangle
    PlanePage** plane_pages;  // planes_count / PLANE_PAGE_SIZE rounded up, null until used
    CUINT32 planes_count;     // entries: one per triangle
    Mat4 transform;

    // ---- lazily posed world data (mesh_world.cpp) ----
    MeshBvh bvh;  // model-space hierarchy, built once at creation
    // Pose number: a transform that changes the matrix starts a new one.
    // A vertex, box or plane entry is current when its stamp equals it
    // (or, for vertices and boxes, when the mesh is not stale at all).
    CUINT32 epoch;
    CUINT32* vertex_epoch;  // one stamp per vertex
    CUINT32* box_epoch;     // one stamp per triangle box
    std::uint8_t world_flags;  // MESH_POSE_LOCAL, MESH_BOXES_WRITTEN
    // The matrix's rows 0-2 in double and their absolute values, for the
    // conservative world boxes of hierarchy nodes.
    double pose[12];
    double pose_abs[12];
    // Per row, a bound on how far a float world coordinate of any used
    // vertex lies from its exact value at this pose.
    double pose_slack[3];
    // Per world axis j, for its largest (entry 2j) and its negated least
    // (entry 2j + 1) coordinate over a node: the three terms of the node's
    // bound (mesh_node_world_box), two model box faces (face: indices into
    // the node's lo then hi) and one corner value (corner: an index into
    // the node's corner values), each with its coefficient; a face's sign
    // (-lo for the lower faces) is folded into its coefficient.
    struct SupportTerms {
        double coef[3];
        std::uint8_t face[2];
        std::uint8_t corner;
    } support[6];
    // World boxes of the hierarchy's nodes, each valid while its stamp in
    // node_epoch equals epoch (mesh_node_box). node_work counts the node
    // and triangle boxes computed on demand since node_work_epoch began,
    // node_reads the node boxes read back from their stamps while
    // node_reads_epoch equals epoch (from the second walk at a pose until
    // its fit); node_fitted_epoch is the pose whose node boxes were all
    // fitted to the triangle boxes.
    aabb3f* node_boxes;
    CUINT32* node_epoch;
    CUINT32 node_fitted_epoch;
    CUINT32 node_work_epoch;
    std::uint64_t node_work;
    std::uint64_t node_reads;
    CUINT32 node_reads_epoch;
    // The ray walks' copy of the fitted node boxes with a world margin per
    // node (ray_bounds.h): every accepted hit on a triangle under a node
    // lies in the node's box grown by its margin plus the ray's own.
    // ray_quad_count records of up to four nodes each (about two levels of
    // the hierarchy); root_ray_margin for the root. Valid while
    // ray_margin_epoch equals epoch; written only by ray_margin_owner (a
    // view of a mesh reads its source's and never writes them).
    RayNodeQuad* ray_quads;
    CUINT32 ray_quad_count;
    // Whether the records' normal ranges hold at this pose (ray_bounds.h).
    bool ray_facing;
    CREAL root_ray_margin;
    CUINT32 ray_margin_epoch;
    const MeshData* ray_margin_owner;
    // Rays cast at pose ray_count_epoch before its records were made.
    std::uint64_t ray_count;
    CUINT32 ray_count_epoch;
    // A second record's global bound that follows this mesh's bound
    // whenever all boxes are rebuilt (the AABBSet the boxes are shown
    // through keeps its own record); null when there is none.
    aabb3f* bound_mirror;
    // Batch calls holding the mesh (set and read under the interpreter
    // lock by the binding): while non-zero its pose and boxes must not change.
    CUINT32 batch_users;
};

// The current pose lets queries compute world data locally: the matrix and
// the vertices are finite and small enough for the rounding bound of the
// node boxes to hold, and there is a hierarchy.
constexpr std::uint8_t MESH_POSE_LOCAL = 1;
// The boxes were written from outside (through the set they are shown by)
// since the last pose change: queries must read them as they are.
constexpr std::uint8_t MESH_BOXES_WRITTEN = 2;
// Every world vertex and triangle box of the current pose has been
// computed (mesh_world_fill): no stamp needs reading, and bringing the mesh
// up to date only has to order the boxes.
constexpr std::uint8_t MESH_WORLD_FILLED = 4;
// A single-shape query has found candidates at this pose: from the second
// one on, the ray walks keep what they compute.
constexpr std::uint8_t MESH_POSE_WALKED = 8;

inline CUINT32 mesh_triangle_count(const MeshData& mesh) { return mesh.indices.count / 3; }

// Empties a record (no buffers, no boxes, no cache) so that destroy_mesh is
// safe on it whether or not a creation ever ran or finished.
void mesh_init_empty(MeshData& mesh);

// The creators throw std::bad_alloc when a buffer or array cannot be made
// (also for vertex or index counts whose byte size exceeds 32 bits); the
// record is then left for destroy_mesh.
// `hierarchy`, when given, is a finished hierarchy of the same triangles
// to copy instead of building one (copies of a mesh's shape).
void create_mesh_from_data(BufferManagerPair& pair, MeshData& mesh, const void* vertex_data, CUINT32 vertex_count,
                           const void* index_data, CUINT32 index_count, const MeshBvh* hierarchy = nullptr);
void create_mesh_from_arrays(BufferManagerPair& pair, MeshData& mesh, const BufferArray& vertex_array,
                             const BufferArray& index_array);
void clone_mesh(MeshData& source, BufferManagerPair& pair, MeshData& mesh);
void destroy_mesh(MeshData& mesh);
void set_mesh_transform(MeshData& mesh, const CREAL m[16]);
// Whether set_mesh_transform keeps `current` when given m: the matrices are
// within the change tolerance of each other (never when either holds NaN).
bool mesh_transform_unchanged(const CREAL current[16], const CREAL m[16]);
void update_mesh_data(MeshData& mesh);
void apply_mesh_transform(MeshData& mesh);
void rebuild_triangle_boxes(MeshData& mesh);
// The work data: indices, world vertices and the model vertices (world
// vertices are computed from them on first use), locked for reading.
// Inlined into every query: the call alone cost about a tenth of the locks.
[[gnu::always_inline]] inline void lock_mesh_work_data(MeshData& mesh) {
    lock_buffer_array(mesh.indices, C_BUFFER_LOCK_READ);
    lock_buffer_array(mesh.transformed_vertices, C_BUFFER_LOCK_READ);
    lock_buffer_array(mesh.vertices, C_BUFFER_LOCK_READ);
}

[[gnu::always_inline]] inline void unlock_mesh_work_data(MeshData& mesh) {
    unlock_buffer_array(mesh.indices);
    unlock_buffer_array(mesh.transformed_vertices);
    unlock_buffer_array(mesh.vertices);
}

// Approximate 1/sqrt(x): bit estimate plus one Newton step; CREAL_MAX for
// x <= 1e-7. Used for every normalisation and distance of the core.
CREAL approx_inv_sqrt(CREAL x);
// w scaled to about unit length by approx_inv_sqrt; small non-zero vectors
// are normalised too (after an exact power-of-two scaling), a zero vector
// is returned as it is.
Vec3 approx_normalise(const Vec3& w);
// Work data must be locked and t below the triangle count.
void get_triangle_data(MeshData& mesh, CUINT32 t, TriangleData& result);
// The world vertices of triangle t at the current pose, as
// get_triangle_data reads them (mesh_world_vertex, stored on first use).
// Work data locked, t below the triangle count.
void mesh_triangle_world_vertices(MeshData& mesh, CUINT32 t, Vec3 out[3]);
// The triangle get_triangle_data gives for world vertices v, its planes
// computed without any cache (each plane alone: triangle_planes.h).
void triangle_data_from_vertices(const Vec3 v[3], TriangleData& result);
// The cached planes of triangle t, whose world vertices at the current
// pose are v: computed and stored on first use at the pose. t below the
// triangle count.
const TrianglePlanes& mesh_triangle_planes(MeshData& mesh, CUINT32 t, const Vec3 v[3]);
// The same for queries that read only the vertices and the plane: edge
// planes are neither computed nor set.
void get_triangle_face(MeshData& mesh, CUINT32 t, TriangleData& result);

// A triangle without area: its corners coincide or lie on one line, so the
// cross product of its edges is the zero vector and stays zero (its plane
// and all three edge planes are 0 . p - 0). Such a triangle has no face
// and no sides to tell regions apart; the queries measure it by its points.
inline bool triangle_has_zero_normal(const TriangleData& t) {
    return t.plane.x == 0.0f && t.plane.y == 0.0f && t.plane.z == 0.0f;
}

// ---- world data on demand (mesh_world.cpp) ----

// True when queries may find candidates in the hierarchy and compute world
// data only for them; otherwise they bring the whole mesh up to date with
// update_mesh_data and read its boxes (mesh_world.cpp says when and why).
// Inline: every query asks it of its meshes.
inline bool mesh_world_local(const MeshData& mesh) {
    const CUINT32 triangles = mesh_triangle_count(mesh);
    return (mesh.world_flags & MESH_POSE_LOCAL) && !(mesh.world_flags & MESH_BOXES_WRITTEN) && triangles > 0 &&
           mesh.box_set.boxes != nullptr && mesh.box_set.count == triangles && mesh.bvh.triangle_count == triangles;
}
// Marks the boxes as written from outside. The caller brings the mesh up
// to date first (update_mesh_data), since the other boxes must then hold
// the pose's boxes; from here until the next pose change queries read the
// boxes as they are.
void mesh_boxes_written(MeshData& mesh);

// A candidate triangle of a box query with its three world vertices at
// the current pose, in index order.
struct BoxCandidate {
    CUINT32 triangle;
    Vec3 vertices[3];
};

// The candidates of one query: a shape query near a surface finds a few
// dozen, which then live on the caller's stack. A heap block per query
// would cost more than the walk's arithmetic in a process that frees many
// small blocks between queries (the allocator sorts them on each larger
// request).
using CandidateList = StackList<BoxCandidate, 256>;

// Candidate triangles of the shape queries: exactly the results of
// boxset_box_query(box, mesh.box_set, indices) on the mesh brought up to
// date, in the same (ascending) order, each with its world vertices (the
// query's walk computed them for the boxes). Found through the hierarchy
// when the world data is local; otherwise the mesh is updated and its boxes
// scanned. (The ray queries walk the hierarchy themselves:
// mesh_segment_walk.)
void mesh_box_candidates(MeshData& mesh, const aabb3f& box, CandidateList& candidates);
// The same candidates in no particular order, for a query that orders its
// own (fewer) results instead.
void mesh_box_candidates_unordered(MeshData& mesh, const aabb3f& box, CandidateList& candidates);
// Candidate triangle pairs of mesh against mesh: exactly the pairs, in the
// order, that boxset_pairs (sorted sweep or exhaustive search) gives on the
// two meshes brought up to date (mesh_pairs.cpp).
void mesh_pair_candidates(MeshData& mesh1, MeshData& mesh2, DynArray<IndexPair>& pairs);
// The pairs that keep(context, pair) keeps, and the first pair that
// accept(context, pair) accepts, in that order: mesh_pairs.h.

// Brings all world data of the current pose up to date at once: vertices,
// boxes and sort data (update_mesh_data) and, when the queries walk the
// hierarchy, every node box fitted. From then until the pose changes, the
// queries read the mesh's world data and write none of it (only the plane
// cache is still filled on first use).
void mesh_world_prepare_all(MeshData& mesh);

}  // namespace colmesh
