// Nearest surface point of a posed mesh to query points, in double
// precision over the float world vertices.
#pragma once

#include "proximity_scene.h"

namespace colmesh {

// The nearest point of one triangle: point = w0 a + w1 b + w2 c.
struct TrianglePoint {
    double point[3];
    double weights[3];
    double distance2;
};

// Nearest point of triangle abc to p, in double. The projection onto the
// plane is taken when it falls inside (all weights >= 0); otherwise the
// nearest of the three edges ab, bc, ca (ties to the earlier edge), each
// clamped to its segment. Zero-area triangles go by their edges, and a
// zero-length edge by its first end, so no division by zero happens.
void triangle_closest_point(const double p[3], const Vec3& a, const Vec3& b, const Vec3& c, TrianglePoint& out);

// Result per query point; triangle == UINT32_MAX when none lies within
// max_distance (or the point or the pose is not finite).
struct ClosestPoint {
    TrianglePoint hit;
    CUINT32 triangle;
};

// Nearest point over every triangle to points[i] for i in [begin, end)
// (three doubles per point): the least squared distance, ties to the lower
// triangle index, none when beyond max_distance (a point at exactly that
// distance is reported). Only reads the scene.
void closest_points_range(const ProximityScene& scene, const double* points, std::size_t begin, std::size_t end,
                          double max_distance, ClosestPoint* out);

}  // namespace colmesh
