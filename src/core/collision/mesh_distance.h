// Least distance between two posed meshes, with a witness point on each.
#pragma once

#include "proximity_scene.h"

namespace colmesh {

struct TrianglePairDistance {
    double point1[3];  // on the first triangle
    double point2[3];  // on the second
    double distance2;
};

// Least distance between triangles abc and def in double, with witness
// points. When they cross (an edge of one passes through the other) the
// distance is 0 and both points are the first crossing found, edges of the
// first triangle before those of the second. Otherwise the least of the
// six vertex-triangle and nine edge-edge distances, in that order, ties to
// the earlier.
void triangle_pair_distance(const Vec3 t1[3], const Vec3 t2[3], TrianglePairDistance& out);

struct MeshDistance {
    TrianglePairDistance pair;
    CUINT32 triangle1;  // UINT32_MAX when no pair lies within max_distance
    CUINT32 triangle2;
};

// The pair of least squared distance over all triangle pairs, ties to the
// lower (triangle1, triangle2); none when beyond max_distance or a pose is
// not finite. Only reads the scenes.
void mesh_distance_scenes(const ProximityScene& s1, const ProximityScene& s2, double max_distance,
                          MeshDistance& out);

// The same for two meshes at their current poses (the same answer as their
// scenes give). When both meshes' world data is local the walk reads node
// boxes and world vertices where it looks (mesh_world.h), so a mesh moved
// before every call pays only for what the walk touches; otherwise both
// scenes are prepared in full. Locks and unlocks both meshes' work data.
void mesh_distance_meshes(MeshData& mesh1, MeshData& mesh2, double max_distance, MeshDistance& out);

}  // namespace colmesh
