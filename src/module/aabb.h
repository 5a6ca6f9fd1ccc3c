// The AABB extension object as the AABBSet unit sees it: its layout, the
// constructors the set uses for item reads and global_bounds, and the
// registry through which a dying set unlinks its views.
#pragma once

#include <stdexcept>

#include "batch.h"
#include "conventions.h"
#include "core/geometry/boxset.h"
#include "core/mesh/mesh.h"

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
    // The mesh whose triangle boxes the set shows, while that mesh lives;
    // null for a set of its own boxes. The mesh computes its world data
    // where queries look, so the boxes and bound shown here are current
    // only after boxes_observe.
    colmesh::MeshData* owner = nullptr;
};

// Every read of the set's boxes or bound starts here: the owning mesh's
// world data is brought up to date (once per pose; may throw
// std::bad_alloc, so only inside a guard).
inline void boxes_observe(ViewList& views) {
    if (views.owner != nullptr) colmesh::update_mesh_data(*views.owner);
}

// Every write into the set's boxes starts here, before the first value is
// stored: the other boxes must hold the pose's boxes, and the mesh reads
// the boxes as written from now until its next pose change. Refused
// (std::runtime_error) while a batch holds the mesh.
inline void boxes_before_write(ViewList& views) {
    if (views.owner != nullptr) {
        if (views.owner->batch_users != 0) throw std::runtime_error(kMeshInUseMessage);
        colmesh::update_mesh_data(*views.owner);
        colmesh::mesh_boxes_written(*views.owner);
    }
}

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
