// Internal to the mesh unit and the shape queries: the approximate inverse
// square root, the normalisation built on it and a triangle's face and edge
// planes from its world vertices, inline for the queries that compute the
// planes of their candidates themselves. triangle.cpp's public functions
// (approx_inv_sqrt, approx_normalise, get_triangle_data) are these.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "../geometry/lanes.h"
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
// normalisation computes it) gave no scale. Vectors of squared length 1e-7
// or less are not degenerate when the mesh is simply small (a scan in
// metres has millimetre triangles, whose normals have squared lengths near
// 1e-12). Such a vector is first scaled by an
// exact power of two so that its largest component lies in [0.5, 1), then
// normalised as usual: the result is the one the same vector would give at
// a larger scale. Only a zero (or non-finite) vector is left as it is.
inline Vec3 normalise_unscaled(const Vec3& w, CREAL squared) {
    if (!(squared <= INV_SQRT_MIN_ARGUMENT)) return w;  // NaN
    // A squared length this small leaves every component finite (NaN and
    // infinity fail the test above), so the largest is a plain maximum.
    const CREAL ax = std::fabs(w.x), ay = std::fabs(w.y), az = std::fabs(w.z);
    const CREAL largest = ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
    if (!(largest > 0.0f)) return w;
    // The exponent frexp gives, read from the bits. Here largest < 2^-11,
    // so scaling by 2^-exponent only enlarges: every scaled component is a
    // float, the double product is exact and so is its conversion (the
    // values ldexp gives, signed zeros included).
    const CUINT32 bits = std::bit_cast<CUINT32>(largest);
    const CUINT32 biased = bits >> 23;
    const int exponent = biased != 0 ? static_cast<int>(biased) - 126
                                     : static_cast<int>(std::bit_width(bits & 0x7FFFFFu)) - 149;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - exponent) << 52);
    const Vec3 u{static_cast<CREAL>(double(w.x) * scale), static_cast<CREAL>(double(w.y) * scale),
                 static_cast<CREAL>(double(w.z) * scale)};
    const CREAL su = inv_sqrt_estimate(u.x * u.x + u.y * u.y + u.z * u.z);
    return Vec3{u.x * su, u.y * su, u.z * su};
}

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

// ---- four triangles side by side ----
// The same planes for four triangles at once, one per lane (lanes.h).
// Each lane evaluates the scalar functions' expressions in their order, so
// every lane has the bits triangle_face_plane and triangle_edge_plane
// give; a lane whose normalisation takes the small-vector path is redone
// by normalise_estimate itself.

struct Vec3Lanes {
    FloatLanes x, y, z;
};

struct PlaneLanes {
    FloatLanes x, y, z, w;
};

// Lane i of a plane.
inline Vec4 plane_lane(const PlaneLanes& p, int i) { return Vec4{p.x[i], p.y[i], p.z[i], p.w[i]}; }

inline Vec3Lanes sub_lanes(const Vec3Lanes& a, const Vec3Lanes& b) {
    return Vec3Lanes{a.x - b.x, a.y - b.y, a.z - b.z};
}

inline FloatLanes dot_lanes(const Vec3Lanes& a, const Vec3Lanes& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// inv_sqrt_estimate in every lane.
inline FloatLanes inv_sqrt_estimate_lanes(FloatLanes x) {
    const LaneBits bits = std::bit_cast<LaneBits>(x);
    const FloatLanes y = std::bit_cast<FloatLanes>(0x5F3759DFu - (bits >> 1));
    const FloatLanes estimate = y * (1.5f - ((0.5f * x) * y) * y);
    return lanes_select(x <= INV_SQRT_MIN_ARGUMENT, FloatLanes{} + CREAL_MAX, estimate);
}

namespace planes_detail {

inline Vec3Lanes cross(const Vec3Lanes& u, const Vec3Lanes& w) {
    return Vec3Lanes{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
}

// normalise_unscaled in every lane whose largest component is a normal
// float (`done` set); the other lanes (zero, subnormal or non-finite
// vectors) are left for the scalar function. With such a largest component
// below 2^-11 the power of two 2^-exponent is a float too (at most 2^125),
// and multiplying by it in float is exact, as the scalar function's double
// product and its conversion are: the same bits.
inline Vec3Lanes normalise_unscaled_lanes(const Vec3Lanes& w, FloatLanes squared, LaneMask& done) {
    const LaneBits magnitude = LaneBits{} + 0x7FFFFFFFu;
    const LaneBits ax = std::bit_cast<LaneBits>(w.x) & magnitude;
    const LaneBits ay = std::bit_cast<LaneBits>(w.y) & magnitude;
    const LaneBits az = std::bit_cast<LaneBits>(w.z) & magnitude;
    // Finite magnitudes order as their bits do.
    LaneBits largest = ax > ay ? ax : ay;
    largest = largest > az ? largest : az;
    const LaneBits biased = largest >> 23;
    done = (squared <= INV_SQRT_MIN_ARGUMENT) & (biased != 0u);
    // 2^-exponent with exponent = biased - 126, as float bits.
    const FloatLanes scale = std::bit_cast<FloatLanes>(((LaneBits{} + 253u) - biased) << 23);
    const Vec3Lanes u{w.x * scale, w.y * scale, w.z * scale};
    const FloatLanes su = inv_sqrt_estimate_lanes(u.x * u.x + u.y * u.y + u.z * u.z);
    return Vec3Lanes{u.x * su, u.y * su, u.z * su};
}

inline Vec3Lanes normalise_estimate(const Vec3Lanes& w) {
    const FloatLanes squared = w.x * w.x + w.y * w.y + w.z * w.z;
    const FloatLanes s = inv_sqrt_estimate_lanes(squared);
    Vec3Lanes n{w.x * s, w.y * s, w.z * s};
    const LaneMask scaled = s < CREAL_MAX;
    if (!lanes_any(~scaled)) return n;
    // Small vectors (the normals of small triangles: the cross product of
    // millimetre edges has a squared length near 1e-11) in lanes too.
    LaneMask done;
    const Vec3Lanes small = normalise_unscaled_lanes(w, squared, done);
    done &= ~scaled;
    n = Vec3Lanes{lanes_select(done, small.x, n.x), lanes_select(done, small.y, n.y), lanes_select(done, small.z, n.z)};
    for (int i = 0; i < 4; ++i) {
        if (scaled[i] || done[i]) continue;
        const Vec3 one = colmesh::normalise_estimate(Vec3{w.x[i], w.y[i], w.z[i]});
        n.x[i] = one.x;
        n.y[i] = one.y;
        n.z[i] = one.z;
    }
    return n;
}

inline PlaneLanes plane_of(const Vec3Lanes& n, const Vec3Lanes& point) {
    return PlaneLanes{n.x, n.y, n.z, dot_lanes(n, point)};
}

}  // namespace planes_detail

// The face plane and the three edge planes of four triangles, vertex k of
// lane i in v[k] lane i.
struct TrianglePlaneLanes {
    PlaneLanes face;
    PlaneLanes edges[3];
};

inline TrianglePlaneLanes triangle_planes_lanes(const Vec3Lanes v[3]) {
    using namespace planes_detail;
    TrianglePlaneLanes p;
    p.face = plane_of(normalise_estimate(cross(sub_lanes(v[1], v[0]), sub_lanes(v[2], v[0]))), v[0]);
    const Vec3Lanes n{p.face.x, p.face.y, p.face.z};
    for (int k = 0; k < 3; ++k) {
        const Vec3Lanes& start = v[k];
        const Vec3Lanes& end = v[(k + 1) % 3];
        p.edges[k] = plane_of(normalise_estimate(cross(sub_lanes(end, start), n)), start);
    }
    return p;
}

}  // namespace colmesh
