// The AABB extension object as the AABBSet unit sees it: its layout, the
// constructors the set uses for item reads and global_bounds, and the
// registry through which a dying set unlinks its views.
#pragma once

#include "conventions.h"
#include "core/geometry/box_revision.h"
#include "core/geometry/boxset.h"

namespace colmesh::binding {

struct AABBObject;

// The six values of a box in aabb3f order (the order of every six-value
// box seen from Python).
inline constexpr colmesh::CREAL colmesh::aabb3f::*kBoxFields[6] = {
    &colmesh::aabb3f::minX, &colmesh::aabb3f::maxX, &colmesh::aabb3f::minY,
    &colmesh::aabb3f::maxY, &colmesh::aabb3f::minZ, &colmesh::aabb3f::maxZ,
};

// Every live AABB linked to one set is on that set's list; the set detaches
// them all when it dies, so a view never reaches freed box storage.
struct ViewList {
    AABBObject* head = nullptr;
    // The write counter of the set's box storage, held by the set: views
    // bump it before writing into their slot. Null for a set whose boxes no
    // mesh reads.
    colmesh::BoxRevision* revision = nullptr;
};

struct AABBObject {
    PyObject_HEAD
    PyObject* weakrefs;
    // The instance's own values, always present.
    colmesh::aabb3f box;
    // The slot this instance mirrors and the set holding it; both null for
    // a standalone box and for a view whose set has died.
    colmesh::aabb3f* linked_box;
    colmesh::BoxSet* linked_set;
    // Registry membership while linked.
    ViewList* views;
    AABBObject* prev_view;
    AABBObject* next_view;
};

// A new standalone box of class colmesh.AABB holding `box`.
Ref aabb_new_standalone(const colmesh::aabb3f& box) noexcept;

// A new colmesh.AABB holding box `index` of `set`, linked to that slot and
// entered on `views` (the registry of the object that owns `set`).
Ref aabb_new_view(colmesh::BoxSet& set, CUINT32 index, ViewList& views) noexcept;

// Unlink every view on `views`: each keeps its last values and behaves as
// a standalone box from now on.
void aabb_detach_views(ViewList& views) noexcept;

}  // namespace colmesh::binding
