// Every crossing of ray segments with a posed mesh, front and back faces.
#pragma once

#include <vector>

#include "proximity_scene.h"

namespace colmesh {

struct RayCrossing {
    double t;  // origin + t * direction, 0 <= t <= tmax
    double u;  // weights of the triangle's second and third vertices
    double v;
    CUINT32 triangle;
    bool front;  // the ray travels against the triangle's normal
};

// Ray-triangle crossing in double (both faces, edges and corners
// included, 0 <= t <= tmax); false for rays in the triangle's plane and
// for zero-area triangles.
bool ray_triangle_crossing(const double origin[3], const double direction[3], double tmax, const Vec3& a,
                           const Vec3& b, const Vec3& c, RayCrossing& out);

// The scene's hierarchy laid out for ray walks, two levels of it per node:
// per node the boxes of up to four descendants (a child that is a leaf, or
// both children of a child that is not) side by side in two cache lines,
// each bound of the four next to each other so that all are tested at
// once. Boxes are widened outward (by a relative 2^-30 of their size and
// position, then to the next float; an unknown (NaN) bound to the infinite
// one) so that the slab test passes every box a ray touches despite the
// rounding of its t values. A lane is a tree node (count 0), a leaf's
// range of scene slots, or unused (count RAY_HIT_UNUSED).
constexpr CUINT32 RAY_HIT_UNUSED = 0xFFFFFFFFu;

struct alignas(64) RayHitNode {
    float lo[3][4];  // lo[axis][lane]
    float hi[3][4];
    CUINT32 ref[4];
    CUINT32 count[4];
};

struct RayHitTree {
    std::vector<RayHitNode> nodes;
    aabb3f root_box;
    CUINT32 root_ref;
    CUINT32 root_count;
};

// Builds the tree of a scene (nothing without a hierarchy).
void ray_hit_tree_build(const ProximityScene& scene, RayHitTree& tree);

// Appends every crossing of one ray to out, sorted by t, ties to the lower
// triangle index. A ray through a shared edge or corner crosses each of
// the triangles there. Nothing for non-finite rays, NaN or negative tmax,
// or a non-finite pose. `tree` is the scene's ray hit tree. Only reads.
void ray_all_crossings(const ProximityScene& scene, const RayHitTree& tree, const double origin[3], const double direction[3], double tmax,
                       std::vector<RayCrossing>& out);

}  // namespace colmesh
