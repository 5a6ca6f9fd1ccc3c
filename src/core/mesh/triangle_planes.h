// Internal to the mesh unit and the shape queries: the approximate inverse
// square root, the normalisation built on it and a triangle's face and edge
// planes from its world vertices, inline for the queries that compute the
// planes of their candidates themselves. triangle.cpp's public functions
// (approx_inv_sqrt, approx_normalise, get_triangle_data) are these.
#pragma once

#include <bit>

#include "mesh.h"

namespace colmesh {

constexpr CREAL INV_SQRT_MIN_ARGUMENT = 1e-7f;

inline CREAL inv_sqrt_estimate(CREAL x) {
    if (x <= INV_SQRT_MIN_ARGUMENT) return CREAL_MAX;
    const CUINT32 bits = std::bit_cast<CUINT32>(x);
    const CREAL y = std::bit_cast<CREAL>(static_cast<CUINT32>(0x5F3759DFu - (bits >> 1)));
    return y * (1.5f - ((0.5f * x) * y) * y);
}

// approx_normalise for a vector whose squared length (`squared`, as the
// normalisation computes it) gave no scale (triangle.cpp).
Vec3 normalise_unscaled(const Vec3& w, CREAL squared);

inline Vec3 normalise_estimate(const Vec3& w) {
    const CREAL squared = w.x * w.x + w.y * w.y + w.z * w.z;
    const CREAL s = inv_sqrt_estimate(squared);
    if (s < CREAL_MAX) return Vec3{w.x * s, w.y * s, w.z * s};
    return normalise_unscaled(w, squared);
}

namespace planes_detail {

inline Vec3 sub(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

inline Vec3 cross(const Vec3& u, const Vec3& w) {
    return Vec3{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
}

inline CREAL dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline Vec4 plane_of(const Vec3& n, const Vec3& point) { return Vec4{n.x, n.y, n.z, dot(n, point)}; }

}  // namespace planes_detail

// The face plane of the triangle with world vertices v: normal
// (v1 - v0) x (v2 - v0) normalised, offset n . v0.
inline Vec4 triangle_face_plane(const Vec3 v[3]) {
    using namespace planes_detail;
    return plane_of(normalise_estimate(cross(sub(v[1], v[0]), sub(v[2], v[0]))), v[0]);
}

// Edge plane k of that triangle, whose face plane is `plane`: normal
// (v[k+1] - v[k]) x n normalised, offset m . v[k].
inline Vec4 triangle_edge_plane(const Vec3 v[3], const Vec4& plane, int k) {
    using namespace planes_detail;
    const Vec3& start = v[k];
    const Vec3& end = v[(k + 1) % 3];
    return plane_of(normalise_estimate(cross(sub(end, start), Vec3{plane.x, plane.y, plane.z})), start);
}

}  // namespace colmesh
