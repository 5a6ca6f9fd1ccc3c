// The core triangle mesh: own vertices and indices in buffers, an absolute
// 4x4 transform, transformed vertices, one box per triangle and a lazily
// filled per-triangle plane cache.
#pragma once

#include "../buffers/buffers.h"
#include "../geometry/box_blocks.h"
#include "../geometry/box_revision.h"
#include "../geometry/boxset.h"

namespace colmesh {

constexpr std::uint8_t MESH_TRANSFORM_VERTICES = 1;
constexpr std::uint8_t MESH_NEEDS_UPDATE = 2;

struct TrianglePlanes {
    Vec4 plane;
    Vec4 edge_planes[3];
};

struct TriangleData {
    Vec3 vertices[3];
    Vec4 plane;
    Vec4 edge_planes[3];
};

struct MeshData {
    BufferArray vertices;  // Vec3, stride 12, model coordinates
    BufferArray indices;   // u32, stride 4, three per triangle
    std::uint8_t flags;
    BufferArray transformed_vertices;
    BoxSet box_set;  // one box per triangle
    TrianglePlanes* planes;
    CUINT32 planes_count;
    CUINT32 planes_capacity;
    CUINT32* plane_valid;
    CUINT32 plane_valid_count;  // words in use
    CUINT32 plane_valid_capacity;
    Mat4 transform;
    // Counts writes to the boxes of box_set; shared with the holder the
    // box storage is handed to, which bumps it on its own writes.
    BoxRevision* box_revision;
    // Block bounds of the boxes for the candidate searches, rebuilt by a
    // search some time after the boxes changed (mesh_candidates.cpp).
    BoxBlocks box_blocks;
};

inline CUINT32 mesh_triangle_count(const MeshData& mesh) { return mesh.indices.count / 3; }

// Empties a record (no buffers, no boxes, no cache) so that destroy_mesh is
// safe on it whether or not a creation ever ran or finished.
void mesh_init_empty(MeshData& mesh);

// The creators throw std::bad_alloc when a buffer or array cannot be made
// (also for vertex or index counts whose byte size exceeds 32 bits); the
// record is then left for destroy_mesh.
void create_mesh_from_data(BufferManagerPair& pair, MeshData& mesh, const void* vertex_data, CUINT32 vertex_count,
                           const void* index_data, CUINT32 index_count);
void create_mesh_from_arrays(BufferManagerPair& pair, MeshData& mesh, const BufferArray& vertex_array,
                             const BufferArray& index_array);
void clone_mesh(MeshData& source, BufferManagerPair& pair, MeshData& mesh);
void destroy_mesh(MeshData& mesh);
void set_mesh_transform(MeshData& mesh, const CREAL m[16]);
void update_mesh_data(MeshData& mesh);
void apply_mesh_transform(MeshData& mesh);
void rebuild_triangle_boxes(MeshData& mesh);
void lock_mesh_work_data(MeshData& mesh);
void unlock_mesh_work_data(MeshData& mesh);

// Approximate 1/sqrt(x): bit estimate plus one Newton step; CREAL_MAX for
// x <= 1e-7. Used for every normalisation and distance of the core.
CREAL approx_inv_sqrt(CREAL x);
// w scaled to about unit length by approx_inv_sqrt; small non-zero vectors
// are normalised too (after an exact power-of-two scaling), a zero vector
// is returned as it is.
Vec3 approx_normalise(const Vec3& w);
// Work data must be locked and t below the triangle count.
void get_triangle_data(MeshData& mesh, CUINT32 t, TriangleData& result);

// A triangle without area: its corners coincide or lie on one line, so the
// cross product of its edges is the zero vector and stays zero (its plane
// and all three edge planes are 0 . p - 0). Such a triangle has no face
// and no sides to tell regions apart; the queries measure it by its points.
inline bool triangle_has_zero_normal(const TriangleData& t) {
    return t.plane.x == 0.0f && t.plane.y == 0.0f && t.plane.z == 0.0f;
}

// Candidate triangles of the shape and ray queries: exactly the results of
// boxset_box_query(box, mesh.box_set, indices) and boxset_ray_query(origin,
// direction, max_t, mesh.box_set, indices), in the same order, found with
// the mesh's block bounds. The bounds are stale once box_revision has moved
// on (or the box array changed) since they were built; the searches then
// scan plainly until rebuilding pays. Without a revision cell, or when the
// bounds cannot be allocated, the plain scans run.
// Whether the cached block bounds describe the boxes as they are now (a
// search would use them rather than scan every box).
bool mesh_box_blocks_current(const MeshData& mesh);
// Asks for block bounds of the boxes as they are now: the second request
// for the same boxes (no change in between) builds them; a failed
// allocation leaves the searches scanning plainly.
void mesh_box_blocks_prepare(MeshData& mesh);
void mesh_box_candidates(MeshData& mesh, const aabb3f& box, DynArray<CUINT32>& indices);
void mesh_ray_candidates(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t,
                         DynArray<CUINT32>& indices);

}  // namespace colmesh
