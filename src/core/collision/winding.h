// Inside tests by the generalised winding number of a posed mesh: the sum
// of the signed solid angles of its triangles seen from the point, over
// 4 pi. It is 1 inside and 0 outside a closed, outward-facing mesh, and
// degrades gracefully across small holes and gaps.
#pragma once

#include <vector>

#include "proximity_scene.h"

namespace colmesh {

// Far-field data per hierarchy node: the area-weighted normal sum, the
// area-weighted centroid and the radius of a ball around it holding the
// node's box.
struct WindingNode {
    double normal[3];
    double centre[3];
    double radius;
};

struct WindingTree {
    std::vector<WindingNode> nodes;
};

// A node seen from farther than this many of its radii is replaced by its
// dipole term; closer ones are opened down to exact triangle sums. At 3
// the value stays within 0.02 of the exact sum on the scanned meshes
// (about 0.015 at worst for points in and around them), so only points
// whose exact value lies that close to 1/2 can be decided differently.
constexpr double WINDING_FAR_RATIO = 3.0;

// Builds the far-field data of every node of the scene (in node order,
// bottom-up, in double). Nothing is built without a hierarchy.
void winding_tree_build(const ProximityScene& scene, WindingTree& tree);

// Signed solid angle of triangle abc seen from p, over 4 pi, in double.
double triangle_winding(const double p[3], const Vec3& a, const Vec3& b, const Vec3& c);

// Winding numbers of points[i], i in [begin, end): exact per-triangle sums
// for nodes seen from nearer than WINDING_FAR_RATIO radii, the node's
// dipole term otherwise. NaN for non-finite points or poses. Only reads.
void winding_numbers_range(const ProximityScene& scene, const WindingTree& tree, const double* points,
                           std::size_t begin, std::size_t end, double* out);

// The exact sum over every triangle (the oracle of the tests).
double winding_number_exact(const ProximityScene& scene, const double p[3]);

}  // namespace colmesh
