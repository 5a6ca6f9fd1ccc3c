// Nearest points: a depth-first walk of the hierarchy, the nearer child
// first, leaving out every node whose box is farther than the best so far.
// The answer is the triangle of least squared distance, ties to the lower
// index, whatever the walk order: a node is left out only when its box is
// strictly farther, or exactly as far and its least triangle index is not
// below the best one, so no equal-or-better triangle is ever skipped.
#include <cmath>

#include "../mesh/mesh_world.h"
#include "closest_point.h"
#include "dvec3.h"

namespace colmesh {
namespace {

// Nearest point of segment x + s (y - x), s in [0, 1], to p.
double segment_param(const D3& p, const D3& x, const D3& y) {
    const D3 e = sub(y, x);
    const double ee = dot(e, e);
    if (!(ee > 0.0)) return 0.0;
    const double s = dot(sub(p, x), e) / ee;
    return s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
}

void set_point(const D3& p, const D3& a, const D3& b, const D3& c, double w0, double w1, double w2,
               TrianglePoint& out) {
    out.weights[0] = w0;
    out.weights[1] = w1;
    out.weights[2] = w2;
    const D3 q{(w0 * a.x + w1 * b.x) + w2 * c.x, (w0 * a.y + w1 * b.y) + w2 * c.y, (w0 * a.z + w1 * b.z) + w2 * c.z};
    out.point[0] = q.x;
    out.point[1] = q.y;
    out.point[2] = q.z;
    const D3 d = sub(p, q);
    out.distance2 = dot(d, d);
}

}  // namespace

void triangle_closest_point(const double pp[3], const Vec3& va, const Vec3& vb, const Vec3& vc, TrianglePoint& out) {
    const D3 p{pp[0], pp[1], pp[2]};
    const D3 a = d3(va), b = d3(vb), c = d3(vc);
    const D3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const D3 n = cross(ab, ac);
    const double nn = dot(n, n);
    if (nn > 0.0) {
        // Weights of b and c of the projection of p onto the plane.
        const double wb = dot(cross(ap, ac), n) / nn;
        const double wc = dot(cross(ab, ap), n) / nn;
        const double wa = 1.0 - wb - wc;
        if (wb >= 0.0 && wc >= 0.0 && wa >= 0.0) {
            set_point(p, a, b, c, wa, wb, wc, out);
            return;
        }
    }
    TrianglePoint edge;
    const double s0 = segment_param(p, a, b);
    set_point(p, a, b, c, 1.0 - s0, s0, 0.0, out);
    const double s1 = segment_param(p, b, c);
    set_point(p, a, b, c, 0.0, 1.0 - s1, s1, edge);
    if (edge.distance2 < out.distance2) out = edge;
    const double s2 = segment_param(p, c, a);
    set_point(p, a, b, c, s2, 0.0, 1.0 - s2, edge);
    if (edge.distance2 < out.distance2) out = edge;
}

namespace {

struct Best {
    double distance2;
    CUINT32 triangle;
};

inline void consider(const Vec3& a, const Vec3& b, const Vec3& c, const double p[3], CUINT32 t, Best& best,
                     ClosestPoint& out) {
    // The triangle's box bounds its distance from below.
    if (box_distance2(triangle_box(a, b, c), p) > best.distance2) return;
    TrianglePoint hit;
    triangle_closest_point(p, a, b, c, hit);
    if (hit.distance2 < best.distance2 || (hit.distance2 == best.distance2 && t < best.triangle)) {
        best.distance2 = hit.distance2;
        best.triangle = t;
        out.hit = hit;
    }
}

inline double centre_distance2(const aabb3f& box, const double p[3]) {
    const double c[3] = {0.5 * (double(box.minX) + box.maxX), 0.5 * (double(box.minY) + box.maxY),
                         0.5 * (double(box.minZ) + box.maxZ)};
    return ((c[0] - p[0]) * (c[0] - p[0]) + (c[1] - p[1]) * (c[1] - p[1])) + (c[2] - p[2]) * (c[2] - p[2]);
}

// True when no triangle under the node can beat the best.
inline bool prune(double box2, CUINT32 least, const Best& best) {
    return box2 > best.distance2 || (box2 == best.distance2 && least >= best.triangle);
}

void closest_point_one(const ProximityScene& scene, const double p[3], double max2, ClosestPoint& out) {
    out.triangle = UINT32_MAX;
    if (!scene.finite_pose || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
    Best best{max2, UINT32_MAX};
    if (!scene.bvh) {
        for (CUINT32 t = 0; t < scene.triangle_count; ++t) {
            Vec3 a, b, c;
            scene_triangle(scene, t, a, b, c);
            consider(a, b, c, p, t, best, out);
        }
        out.triangle = best.triangle;
        return;
    }
    const MeshBvh& bvh = *scene.bvh;
    struct Entry {
        CUINT32 node;
        double box2;
    };
    Entry stack[2 * BVH_MAX_DEPTH + 4];
    int top = 0;
    stack[top++] = Entry{0, box_distance2(scene.node_boxes[0], p)};
    while (top > 0) {
        const Entry e = stack[--top];
        if (prune(e.box2, bvh.least[e.node], best)) continue;
        const BvhNode& node = bvh.nodes[e.node];
        if (node.count > 0) {
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                Vec3 a, b, c;
                scene_slot(scene, k, a, b, c);
                consider(a, b, c, p, bvh.order[k], best, out);
            }
            continue;
        }
        const CUINT32 l = node.first, r = node.first + 1;
        const double dl = box_distance2(scene.node_boxes[l], p);
        const double dr = box_distance2(scene.node_boxes[r], p);
        // The nearer child is walked first (pushed last); when the point is
        // in or equally near both boxes, the one with the nearer centre.
        bool left_first = dl < dr;
        if (dl == dr) left_first = centre_distance2(scene.node_boxes[l], p) <= centre_distance2(scene.node_boxes[r], p);
        const Entry first{left_first ? l : r, left_first ? dl : dr};
        const Entry second{left_first ? r : l, left_first ? dr : dl};
        if (!prune(second.box2, bvh.least[second.node], best)) stack[top++] = second;
        if (!prune(first.box2, bvh.least[first.node], best)) stack[top++] = first;
    }
    out.triangle = best.triangle;
}

}  // namespace

void closest_points_range(const ProximityScene& scene, const double* points, std::size_t begin, std::size_t end,
                          double max_distance, ClosestPoint* out) {
    const double max2 = max_distance * max_distance;
    for (std::size_t i = begin; i < end; ++i) closest_point_one(scene, points + 3 * i, max2, out[i]);
}

}  // namespace colmesh
