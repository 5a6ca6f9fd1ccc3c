// What the TriMesh unit needs from the AABBSet class: an empty set to hand
// a mesh's box arrays over to, and access to the set's embedded record.
#pragma once

#include "conventions.h"
#include "core/geometry/box_revision.h"
#include "core/geometry/boxset.h"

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

// Makes `revision` the write counter of the set's boxes (taking a holder's
// reference; the set drops it when it dies): item writes and writes
// through linked views bump it before storing anything. For the set a mesh
// hands its boxes to, so that the mesh notices writes made through it.
void aabbset_share_revision(PyObject* obj, colmesh::BoxRevision* revision) noexcept;

}  // namespace colmesh::binding
