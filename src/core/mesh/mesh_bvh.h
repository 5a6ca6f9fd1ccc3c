// A bounding-volume hierarchy over a mesh's triangles in model coordinates.
// The shape of a mesh never changes after creation, so the hierarchy is
// built once and never refitted; poses are applied to its node boxes when a
// query walks it (mesh_world.h).
#pragma once

#include "../geometry/types.h"

namespace colmesh {

// Model-space box of a node: lo/hi per axis (x, y, z). A leaf (count > 0)
// holds the triangles order[first .. first + count); an inner node
// (count == 0) has its two children at nodes[first] and nodes[first + 1].
struct BvhNode {
    CREAL lo[3];
    CREAL hi[3];
    CUINT32 first;
    CUINT32 count;
};

struct MeshBvh {
    BvhNode* nodes;  // nodes[0] is the root; null when there is none
    CUINT32 node_count;
    CUINT32* order;  // triangle indices, grouped by leaf
    CUINT32* least;  // per node: the least triangle index under it
    // Per node, three values: the largest extent along x, y and z of the
    // model box of a triangle under it.
    CREAL* widths;
    // Per node, BVH_CORNER_VALUES values: for each of the four cube
    // diagonals d of BVH_CORNER_DIRECTIONS, the largest d . v and the
    // largest -d . v over the model vertices v of its triangles, rounded up.
    CREAL* corners;
    CUINT32 triangle_count;
};

// The diagonals (1, 1, 1), (1, 1, -1), (1, -1, 1), (1, -1, -1): corner
// value 2k is node's largest d_k . v, value 2k + 1 its largest -d_k . v.
constexpr int BVH_CORNER_VALUES = 8;
constexpr int BVH_CORNER_DIRECTIONS[4][3] = {{1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}};

// Most triangles in one leaf.
constexpr CUINT32 BVH_LEAF_SIZE = 4;
// No path from the root is longer than this (the build falls back to
// median splits before reaching it), so walks can use fixed stacks.
constexpr CUINT32 BVH_MAX_DEPTH = 96;

void mesh_bvh_init_empty(MeshBvh& bvh);

// Builds the hierarchy of `triangles` triangles (three packed u32 indices
// each) over packed Vec3 vertices. Leaves it empty (no nodes) when there
// is no triangle or a used vertex coordinate is not finite. Throws
// std::bad_alloc when memory runs out, leaving a record mesh_bvh_release
// handles.
void mesh_bvh_build(MeshBvh& bvh, const void* vertices, const void* indices, CUINT32 triangles);

// An independent copy of source (same nodes and order).
void mesh_bvh_copy(const MeshBvh& source, MeshBvh& target);

void mesh_bvh_release(MeshBvh& bvh);

}  // namespace colmesh
