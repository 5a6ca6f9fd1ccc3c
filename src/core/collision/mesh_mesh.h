// Contacts between two triangle meshes.
#pragma once

#include <cstdint>

#include "../mesh/mesh.h"
#include "contacts.h"

namespace colmesh {

// Both meshes must be current (transformed vertices and boxes up to date).
// out is emptied, then receives the merged contacts: one per spatial key,
// of least depth. With first_only == 1 the search stops at the first
// contact point found (out then holds exactly one contact or none); any
// other value collects all. The meshes' work data is locked only while
// triangles are read and is unlocked on every return, also when an
// allocation throws std::bad_alloc (which is passed on).
void mesh_mesh_collision(MeshData& mesh1, MeshData& mesh2, ContactArray& out, int first_only);

// The first_only == 1 case of mesh_mesh_collision, with the same result:
// the first contact point of the first pair, in the pair search's order,
// that yields one. The pairs are streamed and tested as they come; after
// stream_budget units of streaming work without a contact the full pair
// list is searched from where the stream stopped (0: from the start).
void mesh_mesh_first_contact(MeshData& mesh1, MeshData& mesh2, ContactArray& out, std::uint64_t stream_budget);

}  // namespace colmesh
