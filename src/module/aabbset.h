// What the TriMesh unit needs from the AABBSet class: an empty set to hand
// a mesh's box arrays over to, and access to the set's embedded record.
#pragma once

#include "conventions.h"
#include "core/geometry/boxset.h"
#include "core/mesh/mesh.h"

namespace colmesh::binding {

// Layout private to the AABBSet unit.
struct AABBSetObject;

// New AABBSet made with the construction marker: record all zero (no
// boxes, no arrays). Empty Ref with a Python error set on failure.
//
// A caller that installs a record copies the whole BoxSet (count, bound,
// the three array pointers, any storage_elsewhere value) into
// aabbset_record(set); from then on the set owns the arrays and frees them
// when it dies, whatever the flag says.
Ref aabbset_new_unallocated() noexcept;

// The embedded BoxSet record of an AABBSet instance; `obj` must be an
// AABBSet or subclass instance (checked by the caller).
colmesh::BoxSet* aabbset_record(PyObject* obj) noexcept;

// Names `mesh` as the mesh whose triangle boxes the set shows: every read
// of the set's boxes or bound (items, views, global_bounds,
// find_intersections) first brings the mesh's world data up to date, every
// write marks the mesh's boxes as written, and the set's global bound
// follows the mesh's whenever all boxes are rebuilt. The mesh must call
// aabbset_detach_mesh before it dies or lets go of the set.
void aabbset_attach_mesh(PyObject* obj, colmesh::MeshData* mesh) noexcept;
void aabbset_detach_mesh(PyObject* obj) noexcept;

// The read hook above, for code outside this unit that shows the set's
// boxes (may throw std::bad_alloc: call inside a guard).
void aabbset_observe(PyObject* obj);

}  // namespace colmesh::binding
