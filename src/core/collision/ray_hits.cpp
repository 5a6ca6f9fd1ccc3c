// All crossings along a ray: the hierarchy is walked with a slab test in
// double over node boxes widened once per scene (RayHitTree) so that it
// passes every box the ray touches despite the rounding of the t values;
// each triangle under a passing leaf is tested in double and the crossings
// of the ray are sorted by (t, triangle).
#include <algorithm>
#include <cfloat>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ray_hits.h"
#include "dvec3.h"

namespace colmesh {
namespace {

struct Slab {
    double origin[3];
    double inverse[3];
    bool parallel[3];
    double tmax;
    bool simd;  // every inverse finite: a node's lanes are tested at once
#if defined(__SSE2__)
    // origin, inverse and tmax in both lanes, set once per ray
    __m128d o2[3], inv2[3], tmax2;
#endif
};

// The (widened) box meets the segment, allowing for the rounding of the t
// values.
inline bool slab_meets(const Slab& s, const aabb3f& box) {
    const double lo[3] = {box.minX, box.minY, box.minZ};
    const double hi[3] = {box.maxX, box.maxY, box.maxZ};
    double t0 = 0.0, t1 = s.tmax;
    for (int a = 0; a < 3; ++a) {
        if (s.parallel[a]) {
            if (s.origin[a] < lo[a] || s.origin[a] > hi[a]) return false;
            continue;
        }
        const double ta = (lo[a] - s.origin[a]) * s.inverse[a];
        const double tb = (hi[a] - s.origin[a]) * s.inverse[a];
        const double near = ta < tb ? ta : tb;
        const double far = ta < tb ? tb : ta;
        t0 = near > t0 ? near : t0;
        t1 = far < t1 ? far : t1;
        if (!(t0 <= t1 + 0x1p-30 * (std::fabs(t0) + std::fabs(t1)))) return false;
    }
    return true;
}

// Which of a node's lanes' boxes the segment meets (bit c for lane c), by
// the slab test of slab_meets with the rounding allowance applied once,
// after all three axes: that passes every box slab_meets passes, since
// each axis only raises t0 and lowers t1. The boxes hold no NaN; with
// every inverse finite (a ray parallel to an axis or nearly so goes
// through slab_meets) no product is NaN, so both forms agree. Unused lanes
// may pass; the walk skips them.
inline unsigned lanes_meet(const Slab& s, const RayHitNode& r) {
#if defined(__SSE2__)
    if (s.simd) {
        unsigned meets = 0;
        for (int half = 0; half < 2; ++half) {
            // Two lanes' bound on an axis: two floats, widened to double.
            auto pair = [half](const float* f) {
                return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + 2 * half))));
            };
            __m128d t0 = _mm_setzero_pd(), t1 = s.tmax2;
            for (int a = 0; a < 3; ++a) {
                const __m128d ta = _mm_mul_pd(_mm_sub_pd(pair(r.lo[a]), s.o2[a]), s.inv2[a]);
                const __m128d tb = _mm_mul_pd(_mm_sub_pd(pair(r.hi[a]), s.o2[a]), s.inv2[a]);
                t0 = _mm_max_pd(_mm_min_pd(ta, tb), t0);
                t1 = _mm_min_pd(_mm_max_pd(ta, tb), t1);
            }
            const __m128d sign = _mm_set1_pd(-0.0);
            const __m128d slack =
                _mm_mul_pd(_mm_set1_pd(0x1p-30), _mm_add_pd(_mm_andnot_pd(sign, t0), _mm_andnot_pd(sign, t1)));
            meets |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmple_pd(t0, _mm_add_pd(t1, slack)))) << (2 * half);
        }
        return meets;
    }
#endif
    unsigned meets = 0;
    for (int c = 0; c < 4; ++c) {
        const aabb3f box{r.lo[0][c], r.hi[0][c], r.lo[1][c], r.hi[1][c], r.lo[2][c], r.hi[2][c]};
        meets |= static_cast<unsigned>(slab_meets(s, box)) << c;
    }
    return meets;
}

// lo - pad rounded down to float, hi + pad rounded up (beyond the float
// range: infinite, before any conversion; NaN, a bound of unknown place,
// becomes the infinite bound).
float widen_down(double x) {
    if (!(x >= -double(FLT_MAX))) return -INFINITY;
    if (x > double(FLT_MAX)) return FLT_MAX;
    float f = static_cast<float>(x);
    if (double(f) > x) f = std::nextafter(f, -INFINITY);
    return f;
}
float widen_up(double x) {
    if (!(x <= double(FLT_MAX))) return INFINITY;
    if (x < -double(FLT_MAX)) return -FLT_MAX;
    float f = static_cast<float>(x);
    if (double(f) < x) f = std::nextafter(f, INFINITY);
    return f;
}

}  // namespace

namespace {

// The crossing test of ray_triangle_crossing with the ray already in
// double, inlined into the leaf loop of the walk.
inline bool crossing(const D3& o, const D3& d, double tmax, const Vec3& va, const Vec3& vb, const Vec3& vc,
                     RayCrossing& out) {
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

#if defined(__SSE2__)
struct D3x2 {
    __m128d x, y, z;
};

inline D3x2 sub2(const D3x2& a, const D3x2& b) {
    return D3x2{_mm_sub_pd(a.x, b.x), _mm_sub_pd(a.y, b.y), _mm_sub_pd(a.z, b.z)};
}
inline __m128d dot2(const D3x2& a, const D3x2& b) {
    return _mm_add_pd(_mm_add_pd(_mm_mul_pd(a.x, b.x), _mm_mul_pd(a.y, b.y)), _mm_mul_pd(a.z, b.z));
}
inline D3x2 cross2(const D3x2& a, const D3x2& b) {
    return D3x2{_mm_sub_pd(_mm_mul_pd(a.y, b.z), _mm_mul_pd(a.z, b.y)),
                _mm_sub_pd(_mm_mul_pd(a.z, b.x), _mm_mul_pd(a.x, b.z)),
                _mm_sub_pd(_mm_mul_pd(a.x, b.y), _mm_mul_pd(a.y, b.x))};
}
// Corner `i` of two triangles' slots, one per lane.
inline D3x2 corners2(const Vec3* p, const Vec3* q, int i) {
    return D3x2{_mm_set_pd(q[i].x, p[i].x), _mm_set_pd(q[i].y, p[i].y), _mm_set_pd(q[i].z, p[i].z)};
}

// crossing() of two triangles at once, lane by lane the same operations
// in the same order, so each lane's values are the scalar ones bit for bit
// (lanes the scalar test leaves early compute values no one reads). Bit j
// of the result: triangle j is crossed, its values in lane j.
inline unsigned crossing2(const D3x2& o, const D3x2& d, __m128d tmax, const Vec3* p, const Vec3* q, __m128d& t_out,
                          __m128d& u_out, __m128d& v_out, __m128d& det_out) {
    const D3x2 a = corners2(p, q, 0);
    const D3x2 e1 = sub2(corners2(p, q, 1), a), e2 = sub2(corners2(p, q, 2), a);
    const D3x2 h = cross2(d, e2);
    const __m128d det = dot2(e1, h);
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    // det != 0 and finite (det - det is 0 exactly for finite det)
    __m128d ok = _mm_and_pd(_mm_cmpneq_pd(det, zero), _mm_cmpeq_pd(_mm_sub_pd(det, det), zero));
    const __m128d inv = _mm_div_pd(one, det);
    const D3x2 s = sub2(o, a);
    const __m128d u = _mm_mul_pd(dot2(s, h), inv);
    ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(u, zero), _mm_cmple_pd(u, one)));
    const D3x2 qv = cross2(s, e1);
    const __m128d v = _mm_mul_pd(dot2(d, qv), inv);
    ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(v, zero), _mm_cmple_pd(_mm_add_pd(u, v), one)));
    const __m128d t = _mm_mul_pd(dot2(e2, qv), inv);
    ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(t, zero), _mm_cmple_pd(t, tmax)));
    t_out = t;
    u_out = u;
    v_out = v;
    det_out = det;
    return static_cast<unsigned>(_mm_movemask_pd(ok));
}
#endif

}  // namespace

bool ray_triangle_crossing(const double origin[3], const double direction[3], double tmax, const Vec3& va,
                           const Vec3& vb, const Vec3& vc, RayCrossing& out) {
    return crossing(D3{origin[0], origin[1], origin[2]}, D3{direction[0], direction[1], direction[2]}, tmax, va, vb,
                    vc, out);
}

namespace {

// The node box widened outward by a relative 2^-30 of its size and
// position, far above the double rounding of the crossing points, then to
// the next float.
aabb3f widened(const aabb3f& b) {
    const double lo[3] = {b.minX, b.minY, b.minZ};
    const double hi[3] = {b.maxX, b.maxY, b.maxZ};
    float out[6];
    for (int a = 0; a < 3; ++a) {
        const double pad = 0x1p-30 * ((hi[a] - lo[a]) + std::fabs(lo[a]) + std::fabs(hi[a])) + 0x1p-200;
        out[2 * a] = widen_down(lo[a] - pad);
        out[2 * a + 1] = widen_up(hi[a] + pad);
    }
    return aabb3f{out[0], out[1], out[2], out[3], out[4], out[5]};
}

}  // namespace

void ray_hit_tree_build(const ProximityScene& scene, RayHitTree& tree) {
    tree.nodes.clear();
    if (!scene.bvh) return;
    const MeshBvh& bvh = *scene.bvh;
    tree.root_box = widened(scene.node_boxes[0]);
    const BvhNode& root = bvh.nodes[0];
    tree.root_count = root.count;
    tree.root_ref = root.count > 0 ? root.first : 0;
    if (root.count > 0) return;
    // Nodes numbered as they are reached, children near parents.
    std::vector<std::pair<CUINT32, CUINT32>> todo;  // (inner hierarchy node, tree node)
    tree.nodes.reserve(bvh.node_count / 4 + 1);
    tree.nodes.emplace_back();
    todo.emplace_back(0, 0);
    while (!todo.empty()) {
        const auto [n, at] = todo.back();
        todo.pop_back();
        // The lanes: each child that is a leaf, else both of its children.
        CUINT32 lanes[4];
        int used = 0;
        for (CUINT32 c = 0; c < 2; ++c) {
            const CUINT32 child = bvh.nodes[n].first + c;
            if (bvh.nodes[child].count > 0) {
                lanes[used++] = child;
            } else {
                lanes[used++] = bvh.nodes[child].first;
                lanes[used++] = bvh.nodes[child].first + 1;
            }
        }
        for (int c = 0; c < 4; ++c) {
            RayHitNode& r = tree.nodes[at];
            if (c >= used) {
                for (int a = 0; a < 3; ++a) r.lo[a][c] = r.hi[a][c] = 0.0f;
                r.ref[c] = 0;
                r.count[c] = RAY_HIT_UNUSED;
                continue;
            }
            const BvhNode& cn = bvh.nodes[lanes[c]];
            const aabb3f box = widened(scene.node_boxes[lanes[c]]);
            const float lo[3] = {box.minX, box.minY, box.minZ}, hi[3] = {box.maxX, box.maxY, box.maxZ};
            for (int a = 0; a < 3; ++a) {
                r.lo[a][c] = lo[a];
                r.hi[a][c] = hi[a];
            }
            r.count[c] = cn.count;
            if (cn.count > 0) {
                r.ref[c] = cn.first;
                continue;
            }
            r.ref[c] = static_cast<CUINT32>(tree.nodes.size());
            todo.emplace_back(lanes[c], r.ref[c]);
            tree.nodes.emplace_back();
        }
    }
}

void ray_all_crossings(const ProximityScene& scene, const RayHitTree& tree, const double origin[3],
                       const double direction[3], double tmax, std::vector<RayCrossing>& out) {
    if (!scene.finite_pose || !(tmax >= 0.0)) return;
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(origin[a]) || !std::isfinite(direction[a])) return;
    const std::size_t start = out.size();
    const D3 o{origin[0], origin[1], origin[2]};
    const D3 d{direction[0], direction[1], direction[2]};
    RayCrossing hit;
    auto test = [&](CUINT32 t, const Vec3& a, const Vec3& b, const Vec3& c) {
        if (crossing(o, d, tmax, a, b, c, hit)) {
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
        slab.simd = std::isfinite(slab.inverse[0]) && std::isfinite(slab.inverse[1]) &&
                    std::isfinite(slab.inverse[2]) && !slab.parallel[0] && !slab.parallel[1] && !slab.parallel[2];
#if defined(__SSE2__)
        for (int a = 0; a < 3; ++a) {
            slab.o2[a] = _mm_set1_pd(slab.origin[a]);
            slab.inv2[a] = _mm_set1_pd(slab.inverse[a]);
        }
        slab.tmax2 = _mm_set1_pd(tmax);
#endif
        const CUINT32* order = scene.bvh->order;
#if defined(__SSE2__)
        const D3x2 o2{_mm_set1_pd(o.x), _mm_set1_pd(o.y), _mm_set1_pd(o.z)};
        const D3x2 d2{_mm_set1_pd(d.x), _mm_set1_pd(d.y), _mm_set1_pd(d.z)};
#endif
        auto leaf = [&](CUINT32 first, CUINT32 count) {
            CUINT32 k = first;
            const CUINT32 end = first + count;
#if defined(__SSE2__)
            // Two triangles at a time.
            for (; end - k >= 2; k += 2) {
                const Vec3* p = scene.slots + std::size_t{k} * 3;
                __m128d t2, u2, v2, det2;
                const unsigned crossed = crossing2(o2, d2, slab.tmax2, p, p + 3, t2, u2, v2, det2);
                if (crossed == 0) continue;
                double ts[2], us[2], vs[2], dets[2];
                _mm_storeu_pd(ts, t2);
                _mm_storeu_pd(us, u2);
                _mm_storeu_pd(vs, v2);
                _mm_storeu_pd(dets, det2);
                for (int j = 0; j < 2; ++j) {
                    if (!((crossed >> j) & 1u)) continue;
                    hit.t = ts[j];
                    hit.u = us[j];
                    hit.v = vs[j];
                    hit.front = dets[j] > 0.0;
                    hit.triangle = order[k + j];
                    out.push_back(hit);
                }
            }
#endif
            for (; k < end; ++k) {
                Vec3 a, b, c;
                scene_slot(scene, k, a, b, c);
                test(order[k], a, b, c);
            }
        };
        CUINT32 stack[3 * BVH_MAX_DEPTH + 4];
        int top = 0;
        if (slab_meets(slab, tree.root_box)) {
            if (tree.root_count > 0)
                leaf(tree.root_ref, tree.root_count);
            else
                stack[top++] = tree.root_ref;
        }
        while (top > 0) {
            const RayHitNode& r = tree.nodes[stack[--top]];
            const unsigned meets = lanes_meet(slab, r);
            // The walk is bound by fetching nodes and leaves' corners: the
            // fetches of every passing lane start before any leaf is tested.
            unsigned leaves = 0;
            for (int c = 0; c < 4; ++c) {
                if (!((meets >> c) & 1u) || r.count[c] == RAY_HIT_UNUSED) continue;
                if (r.count[c] > 0) {
                    leaves |= 1u << c;
#if defined(__GNUC__)
                    const char* first = reinterpret_cast<const char*>(scene.slots + std::size_t{r.ref[c]} * 3);
                    const char* last = reinterpret_cast<const char*>(scene.slots + std::size_t{r.ref[c] + r.count[c]} * 3) - 1;
                    for (const char* p = first; p <= last; p += 64) __builtin_prefetch(p);
                    __builtin_prefetch(last);
#endif
                    continue;
                }
#if defined(__GNUC__)
                __builtin_prefetch(&tree.nodes[r.ref[c]]);
                __builtin_prefetch(reinterpret_cast<const char*>(&tree.nodes[r.ref[c]]) + 64);
#endif
                stack[top++] = r.ref[c];
            }
            for (int c = 0; c < 4; ++c)
                if ((leaves >> c) & 1u) leaf(r.ref[c], r.count[c]);
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
              [](const RayCrossing& x, const RayCrossing& y) {
                  return x.t < y.t || (x.t == y.t && x.triangle < y.triangle);
              });
}

}  // namespace colmesh
