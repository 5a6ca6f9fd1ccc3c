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

// Appends every crossing of one ray to out, sorted by t, ties to the lower
// triangle index. A ray through a shared edge or corner crosses each of
// the triangles there. Nothing for non-finite rays, NaN or negative tmax,
// or a non-finite pose. Only reads the scene.
void ray_all_crossings(const ProximityScene& scene, const double origin[3], const double direction[3], double tmax,
                       std::vector<RayCrossing>& out);

}  // namespace colmesh
