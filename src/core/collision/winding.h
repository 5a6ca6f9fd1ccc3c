// Inside tests by the generalised winding number of a posed mesh: the sum
// of the signed solid angles of its triangles seen from the point, over
// 4 pi. It is 1 inside and 0 outside a closed, outward-facing mesh, and
// degrades gracefully across small holes and gaps.
#pragma once

#include <vector>

#include "proximity_scene.h"

namespace colmesh {

// Far-field data per hierarchy node, one cache line each: the
// area-weighted normal sum over 4 pi, the area-weighted centroid, the
// squared distance beyond which the node counts as far (WINDING_FAR_RATIO
// times the radius of a ball around the centroid holding the node's box,
// squared), and the node's children or triangle slots as in the hierarchy.
struct alignas(64) WindingNode {
    double normal[3];
    double centre[3];
    double far2;
    CUINT32 first;
    CUINT32 count;
};

struct WindingTree {
    std::vector<WindingNode> nodes;
};

// A node seen from farther than this many of its radii is replaced by its
// dipole term; closer ones are opened down to exact triangle sums. At 3
// the value stays within 0.04 of the exact sum on the scanned meshes
// (0.034 at worst for points in and around their boxes; about 0.015 for
// points near the surface), so only points whose exact value lies that
// close to 1/2 can be decided differently.
constexpr double WINDING_FAR_RATIO = 3.0;

// Builds the far-field data of every node of the scene (in node order,
// bottom-up, in double). Nothing is built without a hierarchy.
void winding_tree_build(const ProximityScene& scene, WindingTree& tree);

// Signed solid angle of triangle abc seen from p, over 4 pi, in double.
double triangle_winding(const double p[3], const Vec3& a, const Vec3& b, const Vec3& c);

// Winding numbers of points[i], i in [begin, end): exact per-triangle sums
// for nodes seen from nearer than WINDING_FAR_RATIO radii, the node's
// dipole term otherwise. NaN for non-finite points or poses. Each value
// is the point's own (the same alone or among any others); consecutive
// points near each other are walked together, so Morton-ordered points
// run fastest. Only reads.
void winding_numbers_range(const ProximityScene& scene, const WindingTree& tree, const double* points,
                           std::size_t begin, std::size_t end, double* out);

// The exact sum over every triangle (the oracle of the tests).
double winding_number_exact(const ProximityScene& scene, const double p[3]);

}  // namespace colmesh
