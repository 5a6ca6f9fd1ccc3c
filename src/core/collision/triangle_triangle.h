// Contact between two triangles by a two-way prism clip: each triangle is
// clipped against the side planes of the other and measured against the
// other's plane; the direction of smaller penetration is reported.
#pragma once

#include "../mesh/mesh.h"
#include "contacts.h"

namespace colmesh {

// Most vertices a clipped polygon keeps; further vertices are dropped.
constexpr CUINT32 CLIP_POLYGON_MAX_VERTICES = 8;

// One clipping stage: keeps the part of the polygon on the inner side of
// plane (signed distance at most 1e-7). output needs room for
// CLIP_POLYGON_MAX_VERTICES vertices and must not overlap input. Returns
// the number of vertices written.
CUINT32 clip_polygon_by_plane(const Vec3* input, CUINT32 input_count, const Vec4& plane, Vec3* output);

// 1 when the triangles touch: out holds depth, normal and 1 to 8 points.
// 0 otherwise: out holds nothing meaningful. Allocates nothing.
int triangle_triangle_contact(const TriangleData& t1, const TriangleData& t2, TriangleContact& out);

}  // namespace colmesh
