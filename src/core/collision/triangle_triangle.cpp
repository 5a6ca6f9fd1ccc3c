// Two-pass prism clip between two triangles.
#include "triangle_triangle.h"

namespace colmesh {

namespace {

constexpr CREAL CLIP_TOLERANCE = 1e-7f;
constexpr CREAL DEPTH_TIE_TOLERANCE = 1e-7f;
constexpr CREAL DEPTH_START = -1000.0f;

// Sums x, y, z left to right; the results are specified to the bit.
inline CREAL dot(const Vec4& plane, const Vec3& p) { return plane.x * p.x + plane.y * p.y + plane.z * p.z; }

inline CREAL plane_distance(const Vec4& plane, const Vec3& p) { return dot(plane, p) - plane.w; }

// Crossing of the edge from a (signed distance da) towards b with the plane.
inline Vec3 plane_crossing(const Vec4& plane, const Vec3& a, CREAL da, const Vec3& b) {
    const Vec3 ab{b.x - a.x, b.y - a.y, b.z - a.z};
    const CREAL t = -da / dot(plane, ab);
    return Vec3{a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z};
}

// Deepest points of Q's part inside P's prism, measured behind P's plane.
struct PassResult {
    CREAL depth;
    CREAL least_depth;  // of all points of the clipped polygon
    CUINT32 point_count;
    Vec3 points[CLIP_POLYGON_MAX_VERTICES];
};

bool deepest_clipped_points(const TriangleData& p, const TriangleData& q, PassResult& result) {
    Vec3 stage0[CLIP_POLYGON_MAX_VERTICES];
    Vec3 stage1[CLIP_POLYGON_MAX_VERTICES];
    Vec3 stage2[CLIP_POLYGON_MAX_VERTICES];
    const CUINT32 n0 = clip_polygon_by_plane(q.vertices, 3, p.edge_planes[0], stage0);
    if (n0 == 0) return false;
    const CUINT32 n1 = clip_polygon_by_plane(stage0, n0, p.edge_planes[1], stage1);
    if (n1 == 0) return false;
    const CUINT32 n2 = clip_polygon_by_plane(stage1, n1, p.edge_planes[2], stage2);
    if (n2 == 0) return false;

    CREAL max_depth = DEPTH_START;
    CREAL least_depth = -DEPTH_START;
    CUINT32 deepest[CLIP_POLYGON_MAX_VERTICES];
    CUINT32 deepest_count = 0;
    for (CUINT32 k = 0; k < n2; ++k) {
        const CREAL depth = -plane_distance(p.plane, stage2[k]);
        if (depth < least_depth) least_depth = depth;
        if (depth > max_depth) {
            max_depth = depth;
            deepest[0] = k;
            deepest_count = 1;
        } else if (depth + DEPTH_TIE_TOLERANCE >= max_depth) {
            deepest[deepest_count++] = k;
        }
    }
    if (max_depth < 0.0f) return false;
    result.depth = max_depth;
    result.least_depth = least_depth;
    result.point_count = deepest_count;
    for (CUINT32 k = 0; k < deepest_count; ++k) result.points[k] = stage2[deepest[k]];
    return true;
}

void report(const PassResult& pass, const Vec3& normal, TriangleContact& out) {
    out.normal = normal;
    out.depth = pass.depth;
    out.point_count = pass.point_count;
    for (CUINT32 k = 0; k < pass.point_count; ++k) out.points[k] = pass.points[k];
}

// A triangle without area has zero plane and edge planes: clipped by them
// the other triangle stays whole, and all its points lie at depth 0 behind
// that plane, so its pass always succeeds at depth 0 and, being the
// shallower one, gives a contact with a zero normal wherever the two
// triangles are. Such a triangle is measured from the other side only: the
// other triangle's prism clips it and its points are measured against the
// other triangle's plane. It touches when the clipped part has points on
// both sides of that plane or on it (the part then crosses the plane
// inside the prism, that is, meets the other triangle). Two triangles
// without area give no contact.
int zero_area_triangle_contact(const TriangleData& t1, const TriangleData& t2, bool t1_no_area, bool t2_no_area,
                               TriangleContact& out) {
    if (t1_no_area && t2_no_area) return 0;
    PassResult pass;
    if (t2_no_area) {
        if (!deepest_clipped_points(t1, t2, pass) || pass.least_depth > 0.0f) return 0;
        report(pass, Vec3{-t1.plane.x, -t1.plane.y, -t1.plane.z}, out);
    } else {
        if (!deepest_clipped_points(t2, t1, pass) || pass.least_depth > 0.0f) return 0;
        report(pass, Vec3{t2.plane.x, t2.plane.y, t2.plane.z}, out);
    }
    return 1;
}

}  // namespace

CUINT32 clip_polygon_by_plane(const Vec3* input, CUINT32 input_count, const Vec4& plane, Vec3* output) {
    if (input_count == 0) return 0;
    CUINT32 out_count = 0;
    Vec3 prev{};
    CREAL prev_distance = 0.0f;
    bool prev_outside = false;
    // Step input_count revisits vertex 0 to close the polygon.
    for (CUINT32 i = 0; i <= input_count; ++i) {
        const Vec3 cur = input[i < input_count ? i : 0];
        const CREAL distance = plane_distance(plane, cur);
        const bool outside = distance > CLIP_TOLERANCE;
        if (i > 0) {
            if (outside != prev_outside && out_count < CLIP_POLYGON_MAX_VERTICES)
                output[out_count++] = plane_crossing(plane, prev, prev_distance, cur);
        }
        if (!outside && i < input_count && out_count < CLIP_POLYGON_MAX_VERTICES) output[out_count++] = cur;
        prev = cur;
        prev_distance = distance;
        prev_outside = outside;
    }
    return out_count;
}

int triangle_triangle_contact(const TriangleData& t1, const TriangleData& t2, TriangleContact& out) {
    const bool t1_no_area = triangle_has_zero_normal(t1);
    const bool t2_no_area = triangle_has_zero_normal(t2);
    if (t1_no_area || t2_no_area) return zero_area_triangle_contact(t1, t2, t1_no_area, t2_no_area, out);
    PassResult a;
    if (!deepest_clipped_points(t1, t2, a)) return 0;
    PassResult b;
    if (!deepest_clipped_points(t2, t1, b)) return 0;
    if (a.depth > b.depth)
        report(b, Vec3{t2.plane.x, t2.plane.y, t2.plane.z}, out);
    else
        report(a, Vec3{-t1.plane.x, -t1.plane.y, -t1.plane.z}, out);
    return 1;
}

}  // namespace colmesh
