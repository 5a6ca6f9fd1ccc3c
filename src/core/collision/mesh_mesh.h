// Contacts between two triangle meshes.
#pragma once

#include <cstdint>

#include "../mesh/mesh.h"
#include "contacts.h"

namespace colmesh {

// World data of either mesh is computed where the pair search needs it (or
// the mesh brought up to date, see mesh_pair_candidates). out is emptied,
// then receives the merged contacts: one per spatial key, of least depth. With first_only == 1 the search stops at the first
// contact point found (out then holds exactly one contact or none); any
// other value collects all. The meshes' work data is locked only while
// triangles are read and is unlocked on every return, also when an
// allocation throws std::bad_alloc (which is passed on).
void mesh_mesh_collision(MeshData& mesh1, MeshData& mesh2, ContactArray& out, int first_only);

// Whether mesh_mesh_collision(mesh1, mesh2, out, 1) would give a contact:
// true when some candidate pair touches, found by testing the pairs in
// whatever order is cheapest and stopping at the first that does. Locks
// and errors as mesh_mesh_collision.
bool mesh_mesh_touch(MeshData& mesh1, MeshData& mesh2);

}  // namespace colmesh
