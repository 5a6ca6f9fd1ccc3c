// Private copies of a mesh for the workers of a batch: each worker queries
// its own copy, so the lazily computed world data (stamped vertices, boxes,
// planes, node boxes) and the buffer locks are never shared between
// threads, and the mesh the caller holds is not touched while they run.
#pragma once

#include "mesh.h"

namespace colmesh {

// Stores m as the mesh's pose as it is (no change tolerance) and starts its
// epoch: a query then answers exactly as after a transform to m.
void mesh_set_pose(MeshData& mesh, const CREAL m[16]);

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

}  // namespace colmesh
