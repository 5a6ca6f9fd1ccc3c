// Internal to the mesh unit and its queries: the per-vertex transform both
// the full update and the on-demand path use, the start of a new pose, and
// the conservative world box of a hierarchy node.
#pragma once

#include <cstring>

#include "mesh.h"

namespace colmesh {

// Row r of the transform applied as ((m_r1*y + m_r0*x) + m_r2*z) + m_r3,
// in float, each product and sum rounded as written.
inline Vec3 transform_point(const CREAL* m, const Vec3& p) {
    Vec3 r;
    r.x = ((m[1] * p.y + m[0] * p.x) + m[2] * p.z) + m[3];
    r.y = ((m[5] * p.y + m[4] * p.x) + m[6] * p.z) + m[7];
    r.z = ((m[9] * p.y + m[8] * p.x) + m[10] * p.z) + m[11];
    return r;
}

inline CREAL min3(CREAL a, CREAL b, CREAL c) {
    CREAL r = a;
    if (b < r) r = b;
    if (c < r) r = c;
    return r;
}

inline CREAL max3(CREAL a, CREAL b, CREAL c) {
    CREAL r = a;
    if (b > r) r = b;
    if (c > r) r = c;
    return r;
}

// The box of a triangle from its three world vertices.
inline aabb3f triangle_box(const Vec3& a, const Vec3& b, const Vec3& c) {
    return aabb3f{min3(a.x, b.x, c.x), max3(a.x, b.x, c.x), min3(a.y, b.y, c.y),
                  max3(a.y, b.y, c.y), min3(a.z, b.z, c.z), max3(a.z, b.z, c.z)};
}

// Starts the epoch of the matrix now in mesh.transform: every stamp becomes
// stale, written boxes are forgotten (the pose's boxes replace them), and
// whether world data can be computed locally is decided for this pose.
void mesh_world_begin_pose(MeshData& mesh);

// A box in world coordinates that contains the world box of every triangle
// under `node` at the mesh's current pose (valid when MESH_POSE_LOCAL is
// set): the exact image of the node's model box, computed in double and
// widened by a bound on the float rounding of transform_point.
aabb3f mesh_node_world_box(const MeshData& mesh, const BvhNode& node);

}  // namespace colmesh

namespace colmesh {

// World vertex i of the current pose: read when the mesh is up to date or
// the vertex was computed for this pose, otherwise computed from the model
// vertex (exactly as the full update computes it) and stamped. The work
// data must be locked; i below the vertex count.
inline Vec3 mesh_world_vertex(MeshData& mesh, CUINT32 i) {
    char* world = static_cast<char*>(mesh.transformed_vertices.data) + std::size_t{i} * sizeof(Vec3);
    Vec3 v;
    if (!(mesh.flags & MESH_NEEDS_UPDATE) || mesh.vertex_epoch[i] == mesh.epoch) {
        std::memcpy(&v, world, sizeof v);
        return v;
    }
    Vec3 p;
    std::memcpy(&p, static_cast<const char*>(mesh.vertices.data) + std::size_t{i} * sizeof(Vec3), sizeof p);
    v = transform_point(mesh.transform.m, p);
    std::memcpy(world, &v, sizeof v);
    mesh.vertex_epoch[i] = mesh.epoch;
    return v;
}

// World box t of the current pose, in the mesh's box storage, computed
// from the world vertices and stamped on first use. Only while the boxes
// hold no outside writes (mesh_world_local); work data locked.
inline const aabb3f& mesh_world_box(MeshData& mesh, CUINT32 t) {
    aabb3f& box = mesh.box_set.boxes[t];
    if (!(mesh.flags & MESH_NEEDS_UPDATE) || mesh.box_epoch[t] == mesh.epoch) return box;
    CUINT32 corner[3];
    std::memcpy(corner, static_cast<const char*>(mesh.indices.data) + std::size_t{t} * 3 * sizeof(CUINT32),
                sizeof corner);
    box = triangle_box(mesh_world_vertex(mesh, corner[0]), mesh_world_vertex(mesh, corner[1]),
                       mesh_world_vertex(mesh, corner[2]));
    mesh.box_epoch[t] = mesh.epoch;
    return box;
}

// Holds a mesh's work-data lock for a scope.
struct MeshWorkLock {
    MeshData& mesh;
    explicit MeshWorkLock(MeshData& m) : mesh(m) { lock_mesh_work_data(mesh); }
    ~MeshWorkLock() { unlock_mesh_work_data(mesh); }
    MeshWorkLock(const MeshWorkLock&) = delete;
    MeshWorkLock& operator=(const MeshWorkLock&) = delete;
};

}  // namespace colmesh
