// The TriMesh extension object as the other units of the module see it.
#pragma once

#include "conventions.h"
#include "core/mesh/mesh.h"

namespace colmesh::binding {

// The MeshData of a TriMesh instance (obj must be a TriMesh or subclass
// instance; the caller has checked that).
colmesh::MeshData* trimesh_record(PyObject* obj) noexcept;

// Puts a ready mesh at the pose `m` (16 values, row-major) and brings it up
// to date, as transform does but without its change test: the mesh ends at
// exactly this matrix, however close it is to the current one.
void trimesh_place(PyObject* obj, const CREAL m[16]);

// TriMesh.decimate(target_count), one-argument method form; defined in
// decimate.cpp and bound by the TriMesh method table.
PyObject* trimesh_decimate(PyObject* self, PyObject* target_count);
extern const char trimesh_decimate_doc[];

}  // namespace colmesh::binding
