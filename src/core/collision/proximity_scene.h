// A posed mesh as the proximity queries read it: world vertices, indices,
// the model hierarchy and one world box per hierarchy node, all plain
// arrays that stay unchanged for the length of a call. Preparing the scene
// materialises the pose's world vertices once (through the same per-vertex
// transform every other query uses), so that the walks only read and can
// run on several threads.
#pragma once

#include <vector>

#include "../mesh/mesh.h"

namespace colmesh {

struct ProximityScene {
    const Vec3* world;       // world vertex per model vertex
    const CUINT32* indices;  // three per triangle
    CUINT32 triangle_count;
    // Hierarchy and node boxes; null when the mesh has none (a model vertex
    // is not finite), and the queries then scan every triangle.
    const MeshBvh* bvh;
    const aabb3f* node_boxes;  // each holds the world box of every triangle under the node
    // The world corners of triangle bvh->order[k] at slots[3k .. 3k+2]: the
    // leaves' triangles side by side, so a walk reads them without going
    // through the indices. Set together with bvh.
    const Vec3* slots;
    bool finite_pose;          // false: the matrix has a non-finite entry, nothing is found
};

// Storage for scenes whose arrays are not the mesh's own.
struct ProximitySceneStore {
    std::vector<Vec3> world;
    std::vector<CUINT32> indices;
    std::vector<aabb3f> node_boxes;
    std::vector<Vec3> slots;
};

// The scene of the mesh at its current pose. The mesh's work data must be
// locked for as long as the scene is used. World vertices are the mesh's
// own (computed where still stale, through mesh_world_vertex); node boxes
// are fitted to them in `store`.
void proximity_scene_current(MeshData& mesh, ProximitySceneStore& store, ProximityScene& scene);

// Copies the scene's world vertices, indices and node boxes into `store`
// and points the scene at the copies, so that it no longer reads the
// mesh's arrays (only its hierarchy, which never changes): the scene then
// stays valid after the work data is unlocked, and threads can read it
// while other calls use the mesh.
void proximity_scene_detach(ProximityScene& scene, CUINT32 vertex_count, ProximitySceneStore& store);

inline void scene_triangle(const ProximityScene& s, CUINT32 t, Vec3& a, Vec3& b, Vec3& c) {
    const CUINT32* k = s.indices + std::size_t{t} * 3;
    a = s.world[k[0]];
    b = s.world[k[1]];
    c = s.world[k[2]];
}

inline void scene_slot(const ProximityScene& s, CUINT32 k, Vec3& a, Vec3& b, Vec3& c) {
    const Vec3* v = s.slots + std::size_t{k} * 3;
    a = v[0];
    b = v[1];
    c = v[2];
}

// Squared distance from p to the box in double (0 inside); NaN for NaN
// input, which the walks never prune on.
inline double box_distance2(const aabb3f& box, const double p[3]) {
    const double lo[3] = {box.minX, box.minY, box.minZ};
    const double hi[3] = {box.maxX, box.maxY, box.maxZ};
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        double d = 0.0;
        if (p[a] < lo[a]) d = lo[a] - p[a];
        else if (p[a] > hi[a]) d = p[a] - hi[a];
        sum = sum + d * d;
    }
    return sum;
}

}  // namespace colmesh
