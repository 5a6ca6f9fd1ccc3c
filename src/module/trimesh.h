// The TriMesh extension object as the other units of the module see it.
#pragma once

#include "conventions.h"
#include "core/mesh/mesh.h"

namespace colmesh::binding {

// The MeshData of a TriMesh instance (obj must be a TriMesh or subclass
// instance; the caller has checked that).
colmesh::MeshData* trimesh_record(PyObject* obj) noexcept;

// Whether obj._id() would run TriMesh's own _id, which only makes an int
// of the record's address: obj is exactly a TriMesh (whose instances have
// no attribute dict), attribute lookup on it is the generic one, and the
// class's namespace still binds _id to the method it was created with.
bool trimesh_own_id(PyObject* obj) noexcept;

// A new TriMesh built as the constructor builds it from `vertices` and
// `indices` (same checks and errors), placed at exactly the matrix `m` (16
// values, row-major): the state building at the identity and transforming
// to `m` gives, also for a matrix that transform's change test would skip.
Ref trimesh_new_at_pose(PyObject* vertices, PyObject* indices, const CREAL m[16]) noexcept;

// Every read that shows the mesh's world data (transformed vertices, its
// boxes or bound) starts here: the whole pose is computed, once per pose,
// and the set showing the boxes gets the bound. May throw std::bad_alloc:
// call inside a guard.
void trimesh_observe(PyObject* obj);

// TriMesh.decimate(target_count), one-argument method form; defined in
// decimate.cpp and bound by the TriMesh method table.
PyObject* trimesh_decimate(PyObject* self, PyObject* target_count);
extern const char trimesh_decimate_doc[];

}  // namespace colmesh::binding
