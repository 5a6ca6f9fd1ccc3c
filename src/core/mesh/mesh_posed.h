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

}  // namespace colmesh
