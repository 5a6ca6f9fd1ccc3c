// Bounds on where ray_triangle_hit can accept a hit, and the front-to-back
// walk of the closest-hit query that they allow.
//
// The closest hit is the accepted hit of least t. An accepted hit's t is
// not bounded by its triangle's box as such (the barycentric test accepts
// 1e-7 outside the triangle, and the solve and t are rounded), so a walk
// that leaves out the nodes behind the best hit needs a margin: for every
// triangle a world distance m_T such that the exact point o + t * direction
// of any hit the test accepts lies in the triangle's box grown by m_T plus
// a margin of the ray alone (ray_cast_margin). ray_triangle_margin derives
// m_T; a node keeps the largest m_T below it. Triangles the derivation
// cannot bound get an infinite margin, and their nodes are never left out.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "../mesh/mesh_world.h"
#include "shapes.h"

namespace colmesh {

// Two sibling nodes for the closest-ray walk, in one cache line: their
// fitted world boxes, their margins (the largest m_T below each, rounded
// up) and what each holds: a leaf's triangles order[first .. first +
// count) as LEAF_FLAG | count << 28 | first, an inner node as the pair
// index of its children ((first - 1) / 2: children come in pairs after
// the root).
struct alignas(64) RayNodePair {
    aabb3f box[2];
    CREAL margin[2];
    CUINT32 ref[2];
};
constexpr CUINT32 RAY_LEAF_FLAG = 0x80000000u;
constexpr CUINT32 RAY_LEAF_FIRST_MASK = 0x0fffffffu;

// The margin m_T of one triangle (its world vertices and face plane as
// get_triangle_face gives them): 0 for a triangle the test never accepts
// (zero normal), +inf when no bound is proved, otherwise a bound rounded
// up (ray_bounds.cpp derives it).
double ray_triangle_margin(const TriangleData& triangle);

// The margin of the ray for hits with |t| <= tau (ray_bounds.cpp): how far
// the exact point o + t * direction can be from the box of a triangle
// grown by its m_T, from the rounding of t and of the point the test uses.
inline double ray_cast_margin(double origin_norm1, double direction_norm1, double tau) {
    return 0x1p-19 * (origin_norm1 + (std::fabs(tau) + 0x1p-23) * direction_norm1) + 0x1p-120;
}

// Whether the closest-hit walk may leave out nodes by t at the current pose
// (work data locked, mesh_segment_walkable): the node boxes are fitted and
// the margins are current, computing them once per pose when this record
// owns them. A view of a mesh never computes them; it uses its source's
// when they were made for the pose before the view was.
bool mesh_ray_margins_ready(MeshData& mesh);

// The segment's entry into a box grown by `grow` on every side: false when
// the probe's conservative test fails for the box itself; otherwise lower
// is at most the least t of the line origin + t * direction within the
// grown box (every rounding here lowers it), or -inf when no axis bounds
// it. Axes that the probe treats as parallel are left out of the bound,
// which only lowers it.
inline bool segment_probe_enter(const SegmentProbe& p, const aabb3f& box, double grow, double& lower) {
    const CREAL mins[3] = {box.minX, box.minY, box.minZ};
    const CREAL maxs[3] = {box.maxX, box.maxY, box.maxZ};
    double lo = 0.0;
    double hi = p.max_t;
    double entry = -std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (p.parallel[a]) {
            if (mins[a] > p.origin_f[a] || p.origin_f[a] > maxs[a]) return false;
            continue;
        }
        // Finite boxes and inverses: no NaN, so min and max need no
        // branches (the walk's cost is mostly this test).
        const double ta = (double(mins[a]) - p.origin[a]) * p.inverse[a];
        const double tb = (double(maxs[a]) - p.origin[a]) * p.inverse[a];
        const double t1 = std::min(ta, tb);
        const double t2 = std::max(ta, tb);
        lo = std::max(lo, t1);
        hi = std::min(hi, t2);
        // t1 is within 2^-51 |t1| of its exact value, grow / |d| within
        // 2^-51 of its own; the difference adds one more rounding.
        const double g = grow * std::fabs(p.inverse[a]);
        entry = std::max(entry, (t1 - g) - 0x1p-48 * (std::fabs(t1) + g));
    }
    lower = entry;
    return lo <= hi + p.slack * (std::fabs(p.max_t) + std::fabs(lo) + std::fabs(hi)) + 0x1p-100;
}

// Walks the hierarchy along the segment nearest node first
// (mesh_ray_margins_ready, work data locked) and calls visit(t) for every
// triangle whose world box passes segment_meets_box and that may still
// hold an accepted hit with t <= best(): best() is +inf until a hit was
// accepted, then that hit's t. A node is left out only when every accepted
// hit under it has t strictly greater than best(), so hits of equal t are
// all visited.
template <typename Visit, typename Best>
void mesh_segment_walk_nearest(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t, Visit visit,
                               Best best) {
    const SegmentProbe probe = segment_probe(origin, direction, max_t);
    const double o1 = std::fabs(double(origin.x)) + std::fabs(double(origin.y)) + std::fabs(double(origin.z));
    const double d1 =
        std::fabs(double(direction.x)) + std::fabs(double(direction.y)) + std::fabs(double(direction.z));
    // Every accepted hit has t <= tmax + 1e-7; once one is found only hits
    // up to its t matter, so the ray's margin shrinks with the best t.
    const double any_hit_margin = ray_cast_margin(o1, d1, double(max_t));
    const CUINT32* order = mesh.bvh.order;
    const aabb3f* boxes = mesh.box_set.boxes;
    const RayNodePair* pairs = mesh.ray_pairs;
    const auto leaf = [&](CUINT32 ref) {
        const CUINT32 first = ref & RAY_LEAF_FIRST_MASK;
        const CUINT32 end = first + ((ref >> 28) & 7u);
        for (CUINT32 k = first; k < end; ++k) {
            const CUINT32 t = order[k];
            if (segment_meets_box(origin, direction, max_t, boxes[t])) visit(t);
        }
    };
    double lower;
    const BvhNode& root = mesh.bvh.nodes[0];
    if (!segment_probe_enter(probe, mesh.node_boxes[0], double(mesh.root_ray_margin) + any_hit_margin, lower)) return;
    if (root.count > 0) {
        leaf(RAY_LEAF_FLAG | root.count << 28 | root.first);
        return;
    }
    struct Entry {
        CUINT32 ref;
        double lower;
    };
    Entry stack[BVH_MAX_DEPTH + 2];
    int top = 0;
    stack[top++] = Entry{0, lower};  // the root's children: pair 0
    while (top > 0) {
        const Entry entry = stack[--top];
        const double limit = best();
        if (entry.lower > limit) continue;
        if (entry.ref & RAY_LEAF_FLAG) {
            leaf(entry.ref);
            continue;
        }
        const RayNodePair& pair = pairs[entry.ref];
        const double ray_margin = limit < INFINITY ? ray_cast_margin(o1, d1, limit) : any_hit_margin;
        Entry children[2];
        int count = 0;
        for (int c = 0; c < 2; ++c)
            if (segment_probe_enter(probe, pair.box[c], double(pair.margin[c]) + ray_margin, lower) && !(lower > limit))
                children[count++] = Entry{pair.ref[c], lower};
        // The nearer child is walked first.
        if (count == 2 && children[1].lower > children[0].lower) std::swap(children[0], children[1]);
        for (int k = 0; k < count; ++k) stack[top++] = children[k];
    }
}

}  // namespace colmesh
