// Generalised winding numbers, hierarchically: a node far from the point
// (distance to its centroid above WINDING_FAR_RATIO times its radius)
// contributes the first-order term of its triangles' solid angles, the
// dipole n . (c - p) / (4 pi |c - p|^3) of its area-weighted normal sum;
// nearer nodes are opened, and leaves sum exact solid angles. The walk
// order is fixed (first child, then second), so a point's value is the
// same on every run and thread.
#include <cmath>

#include "winding.h"
#include "dvec3.h"

namespace colmesh {
namespace {

constexpr double INV_FOUR_PI = 0.07957747154594767;  // 1 / (4 pi)

}  // namespace

double triangle_winding(const double pp[3], const Vec3& va, const Vec3& vb, const Vec3& vc) {
    const D3 p{pp[0], pp[1], pp[2]};
    const D3 a = sub(d3(va), p), b = sub(d3(vb), p), c = sub(d3(vc), p);
    const double la = norm(a), lb = norm(b), lc = norm(c);
    const double num = dot(a, cross(b, c));
    const double den = ((la * lb * lc + dot(a, b) * lc) + dot(b, c) * la) + dot(c, a) * lb;
    return 2.0 * std::atan2(num, den) * INV_FOUR_PI;
}

void winding_tree_build(const ProximityScene& scene, WindingTree& tree) {
    tree.nodes.clear();
    if (!scene.bvh) return;
    const MeshBvh& bvh = *scene.bvh;
    tree.nodes.resize(bvh.node_count);
    std::vector<double> area(bvh.node_count);
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        WindingNode& w = tree.nodes[n];
        double nsum[3] = {0.0, 0.0, 0.0}, csum[3] = {0.0, 0.0, 0.0}, asum = 0.0;
        if (node.count > 0) {
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                Vec3 va, vb, vc;
                scene_slot(scene, k, va, vb, vc);
                const D3 a = d3(va), b = d3(vb), c = d3(vc);
                const D3 n2 = cross(sub(b, a), sub(c, a));  // twice the area vector
                const double ar = 0.5 * norm(n2);
                nsum[0] += 0.5 * n2.x;
                nsum[1] += 0.5 * n2.y;
                nsum[2] += 0.5 * n2.z;
                csum[0] += ar * ((a.x + b.x) + c.x) / 3.0;
                csum[1] += ar * ((a.y + b.y) + c.y) / 3.0;
                csum[2] += ar * ((a.z + b.z) + c.z) / 3.0;
                asum += ar;
            }
        } else {
            for (CUINT32 child = node.first; child < node.first + 2; ++child) {
                const WindingNode& cw = tree.nodes[child];
                for (int k = 0; k < 3; ++k) {
                    nsum[k] += cw.normal[k];
                    csum[k] += area[child] * cw.centre[k];
                }
                asum += area[child];
            }
        }
        area[n] = asum;
        const aabb3f& box = scene.node_boxes[n];
        const double lo[3] = {box.minX, box.minY, box.minZ}, hi[3] = {box.maxX, box.maxY, box.maxZ};
        double r2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            w.normal[k] = nsum[k];
            // A node without area sits at its box centre (its dipole is 0).
            w.centre[k] = asum > 0.0 ? csum[k] / asum : 0.5 * (lo[k] + hi[k]);
            const double reach = std::fmax(std::fabs(w.centre[k] - lo[k]), std::fabs(hi[k] - w.centre[k]));
            r2 += reach * reach;
        }
        // The centroid may leave the box only by rounding; the reach to the
        // farther face per axis covers the whole box either way.
        w.radius = std::sqrt(r2);
    }
}

namespace {

double winding_one(const ProximityScene& scene, const WindingTree& tree, const double p[3]) {
    if (!scene.finite_pose || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return NAN;
    if (!scene.bvh) return winding_number_exact(scene, p);
    const MeshBvh& bvh = *scene.bvh;
    CUINT32 stack[BVH_MAX_DEPTH + 2];
    int top = 0;
    stack[top++] = 0;
    double sum = 0.0;
    while (top > 0) {
        const CUINT32 n = stack[--top];
        const WindingNode& w = tree.nodes[n];
        const D3 d{w.centre[0] - p[0], w.centre[1] - p[1], w.centre[2] - p[2]};
        const double dist = norm(d);
        if (dist > WINDING_FAR_RATIO * w.radius) {
            const D3 nrm{w.normal[0], w.normal[1], w.normal[2]};
            sum += dot(nrm, d) / (dist * dist * dist) * INV_FOUR_PI;
            continue;
        }
        const BvhNode& node = bvh.nodes[n];
        if (node.count > 0) {
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                Vec3 a, b, c;
                scene_slot(scene, k, a, b, c);
                sum += triangle_winding(p, a, b, c);
            }
            continue;
        }
        stack[top++] = node.first + 1;
        stack[top++] = node.first;
    }
    return sum;
}

}  // namespace

void winding_numbers_range(const ProximityScene& scene, const WindingTree& tree, const double* points,
                           std::size_t begin, std::size_t end, double* out) {
    for (std::size_t i = begin; i < end; ++i) out[i] = winding_one(scene, tree, points + 3 * i);
}

double winding_number_exact(const ProximityScene& scene, const double p[3]) {
    if (!scene.finite_pose || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return NAN;
    double sum = 0.0;
    for (CUINT32 t = 0; t < scene.triangle_count; ++t) {
        Vec3 a, b, c;
        scene_triangle(scene, t, a, b, c);
        sum += triangle_winding(p, a, b, c);
    }
    return sum;
}

}  // namespace colmesh
