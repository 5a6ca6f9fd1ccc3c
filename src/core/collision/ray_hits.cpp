// All crossings along a ray: the hierarchy is walked with a slab test in
// double, widened so that it passes every box the ray touches despite the
// rounding of the t values; each triangle under a passing leaf is tested
// in double and the crossings of the ray are sorted by (t, triangle).
#include <algorithm>
#include <cmath>

#include "ray_hits.h"
#include "dvec3.h"

namespace colmesh {
namespace {

struct Slab {
    double origin[3];
    double inverse[3];
    bool parallel[3];
    double tmax;
};

bool slab_meets(const Slab& s, const aabb3f& box) {
    const double lo[3] = {box.minX, box.minY, box.minZ};
    const double hi[3] = {box.maxX, box.maxY, box.maxZ};
    double t0 = 0.0, t1 = s.tmax;
    for (int a = 0; a < 3; ++a) {
        // Each box is widened by a relative 2^-30 of its size and position,
        // far above the double rounding of the crossing points.
        const double pad = 0x1p-30 * ((hi[a] - lo[a]) + std::fabs(lo[a]) + std::fabs(hi[a])) + 0x1p-200;
        const double l = lo[a] - pad, h = hi[a] + pad;
        if (s.parallel[a]) {
            if (s.origin[a] < l || s.origin[a] > h) return false;
            continue;
        }
        double ta = (l - s.origin[a]) * s.inverse[a];
        double tb = (h - s.origin[a]) * s.inverse[a];
        if (ta > tb) std::swap(ta, tb);
        if (ta > t0) t0 = ta;
        if (tb < t1) t1 = tb;
        if (!(t0 <= t1 + 0x1p-30 * (std::fabs(t0) + std::fabs(t1)))) return false;
    }
    return true;
}

}  // namespace

bool ray_triangle_crossing(const double origin[3], const double direction[3], double tmax, const Vec3& va,
                           const Vec3& vb, const Vec3& vc, RayCrossing& out) {
    const D3 o{origin[0], origin[1], origin[2]};
    const D3 d{direction[0], direction[1], direction[2]};
    const D3 a = d3(va);
    const D3 e1 = sub(d3(vb), a), e2 = sub(d3(vc), a);
    const D3 h = cross(d, e2);
    const double det = dot(e1, h);
    if (det == 0.0 || !std::isfinite(det)) return false;
    const double inv = 1.0 / det;
    const D3 s = sub(o, a);
    const double u = dot(s, h) * inv;
    if (!(u >= 0.0 && u <= 1.0)) return false;
    const D3 q = cross(s, e1);
    const double v = dot(d, q) * inv;
    if (!(v >= 0.0 && u + v <= 1.0)) return false;
    const double t = dot(e2, q) * inv;
    if (!(t >= 0.0 && t <= tmax)) return false;
    out.t = t;
    out.u = u;
    out.v = v;
    // det = e1 . (d x e2) = -d . (e1 x e2): positive when d opposes the normal.
    out.front = det > 0.0;
    return true;
}

void ray_all_crossings(const ProximityScene& scene, const double origin[3], const double direction[3], double tmax,
                       std::vector<RayCrossing>& out) {
    if (!scene.finite_pose || !(tmax >= 0.0)) return;
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(origin[a]) || !std::isfinite(direction[a])) return;
    const std::size_t start = out.size();
    RayCrossing hit;
    auto test = [&](CUINT32 t, const Vec3& a, const Vec3& b, const Vec3& c) {
        if (ray_triangle_crossing(origin, direction, tmax, a, b, c, hit)) {
            hit.triangle = t;
            out.push_back(hit);
        }
    };
    if (!scene.bvh) {
        for (CUINT32 t = 0; t < scene.triangle_count; ++t) {
            Vec3 a, b, c;
            scene_triangle(scene, t, a, b, c);
            test(t, a, b, c);
        }
    } else {
        Slab slab;
        for (int a = 0; a < 3; ++a) {
            slab.origin[a] = origin[a];
            slab.parallel[a] = direction[a] == 0.0;
            slab.inverse[a] = slab.parallel[a] ? 0.0 : 1.0 / direction[a];
        }
        slab.tmax = tmax;
        const MeshBvh& bvh = *scene.bvh;
        CUINT32 stack[BVH_MAX_DEPTH + 2];
        int top = 0;
        if (slab_meets(slab, scene.node_boxes[0])) stack[top++] = 0;
        while (top > 0) {
            const BvhNode& node = bvh.nodes[stack[--top]];
            if (node.count > 0) {
                for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                    Vec3 a, b, c;
                    scene_slot(scene, k, a, b, c);
                    test(bvh.order[k], a, b, c);
                }
                continue;
            }
            for (CUINT32 c = node.first + 2; c-- > node.first;)
                if (slab_meets(slab, scene.node_boxes[c])) stack[top++] = c;
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
              [](const RayCrossing& x, const RayCrossing& y) {
                  return x.t < y.t || (x.t == y.t && x.triangle < y.triangle);
              });
}

}  // namespace colmesh
