// What the workers of a batch query instead of the caller's mesh records:
// - views of a mesh at its own pose: its world data brought up to date
//   once, then read by every worker at the same time, each view with only
//   a plane cache of its own;
// - private copies of a mesh that each worker poses as it goes.
// Either way the workers never write what another thread reads, and the
// mesh the caller holds is not written while they run.
#pragma once

#include "mesh.h"

namespace colmesh {

// Stores m as the mesh's pose as it is (no change tolerance) and starts its
// epoch: a query then answers exactly as after a transform to m.
void mesh_set_pose(MeshData& mesh, const CREAL m[16]);

// Poses `copy`, a copy of `source` (mesh_clone_posed or a shape copy), as
// source.transform(m) would pose the source as it is now: m itself, or,
// when m is within the change tolerance of the source's pose, the source's
// pose with its written boxes, if any. Reads the source only (workers of a
// batch call it while the source is not changed).
void mesh_pose_as_transform(const MeshData& source, MeshData& copy, const CREAL m[16]);

// A copy of `source` (a distinct, empty-or-destroyed record `copy` with
// its own buffer managers `pair`) that answers every query exactly as the
// source does now: same shape and hierarchy, same pose, and, when boxes
// were written into the source since its last pose change, those boxes,
// keys and bound. Reads the source only. Throws std::bad_alloc; the copy is
// then left for destroy_mesh.
void mesh_clone_posed(MeshData& source, BufferManagerPair& pair, MeshData& copy);

// What a worker needs to build its copy of a mesh without touching the
// mesh record: its model arrays (held locked for reading by
// mesh_shape_take until mesh_shape_release), its hierarchy and its pose.
// Only the model arrays and the hierarchy are shared, and nothing writes
// them, so workers may build their copies at the same time while other
// threads query the mesh itself.
struct MeshShape {
    const void* vertices;
    CUINT32 vertex_count;
    const void* indices;
    CUINT32 index_count;
    const MeshBvh* hierarchy;
    CREAL transform[16];
};

// Takes the shape of `source` (one thread at a time with every other user
// of the record: in the binding, under the interpreter lock). Returns false,
// taking nothing, when a copy must come from mesh_clone_posed instead:
// arrays that are not packed, or boxes written into the source.
bool mesh_shape_take(MeshData& source, MeshShape& shape);
void mesh_shape_release(MeshData& source);

// A copy built from a taken shape: answers every query exactly as the
// source does at its pose. Throws std::bad_alloc (copy left for
// destroy_mesh).
void mesh_copy_from_shape(const MeshShape& shape, BufferManagerPair& pair, MeshData& copy);

// ---- views: one mesh at its pose, read by many threads ----
//
// mesh_view_begin brings all world data of `source` up to date
// (mesh_world_prepare_all) and holds its arrays; every record that
// mesh_view_make then fills reads the source's arrays, world data and
// hierarchy in place and caches planes in a table of its own, so any number
// of threads may query their own views at once, while other threads (one
// at a time, as with any record) run queries on the source itself: with
// everything up to date at this pose, a query writes only the plane cache
// and the buffer access counts of the record it is given. Until
// mesh_view_end the source must keep its pose and boxes. A view is freed
// with mesh_view_destroy, never with destroy_mesh.
// mesh_view_begin returns false, holding nothing, when the arrays cannot be
// held for reading.
struct MeshViewSource {
    const MeshData* mesh;
    void* vertices;  // the held arrays' memory
    void* indices;
    void* transformed_vertices;
};
bool mesh_view_begin(MeshData& source, MeshViewSource& held);
void mesh_view_end(MeshData& source);
// Throws std::bad_alloc; the view is then left for mesh_view_destroy.
void mesh_view_make(const MeshViewSource& held, MeshData& view);
void mesh_view_destroy(MeshData& view);

}  // namespace colmesh
