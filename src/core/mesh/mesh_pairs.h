// Candidate triangle pairs of mesh against mesh for callers that need only
// some of them: the pair search's order (mesh_pair_candidates) restricted
// to the pairs a test passes. The test must be a function of the pair
// alone (it is asked about pairs in no particular order, and not always
// about all of them); it may read triangles of both meshes, whose work data
// is locked while it runs.
#pragma once

#include "mesh.h"

namespace colmesh {

// The pairs of mesh_pair_candidates for which keep(context, pair) is true,
// in the same order.
void mesh_pair_candidates_kept(MeshData& mesh1, MeshData& mesh2, bool (*keep)(void*, IndexPair), void* context,
                               DynArray<IndexPair>& pairs);

// The first pair of mesh_pair_candidates for which accept(context, pair)
// is true, in found; false when there is none. Through the hierarchies
// only pairs that would come before the least accepted one found so far
// are asked about, so accept must hold its answer for the last pair it
// accepted (that one is the result).
bool mesh_pair_first(MeshData& mesh1, MeshData& mesh2, bool (*accept)(void*, IndexPair), void* context,
                     IndexPair& found);

// The pairs of mesh_pair_candidates, in an order of its own (a walk
// of both hierarchies when the world data of both is local), handed to
// visit(context, pair) until it returns true: for questions whose answer
// does not depend on the order, such as whether any pair touches.
void mesh_pair_candidates_any(MeshData& mesh1, MeshData& mesh2, bool (*visit)(void*, IndexPair), void* context);

}  // namespace colmesh
