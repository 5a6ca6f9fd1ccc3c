// Generalised winding numbers, hierarchically: a node far from the point
// (distance to its centroid above WINDING_FAR_RATIO times its radius)
// contributes the first-order term of its triangles' solid angles, the
// dipole n . (c - p) / (4 pi |c - p|^3) of its area-weighted normal sum;
// nearer nodes are opened, and leaves sum exact solid angles. The walk
// order is fixed (first child, then second), so a point's value is the
// same on every run and thread. Consecutive points are walked in groups
// that share the node fetches and judge a node for all of them in vector
// registers, each point keeping its own terms in its own order.
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    std::vector<double> normal_sum(std::size_t{3} * bvh.node_count);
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
                    nsum[k] += normal_sum[3 * child + k];
                    csum[k] += area[child] * cw.centre[k];
                }
                asum += area[child];
            }
        }
        area[n] = asum;
        w.first = node.first;
        w.count = node.count;
        const aabb3f& box = scene.node_boxes[n];
        const double lo[3] = {box.minX, box.minY, box.minZ}, hi[3] = {box.maxX, box.maxY, box.maxZ};
        double r2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            normal_sum[3 * std::size_t{n} + k] = nsum[k];
            w.normal[k] = nsum[k] * INV_FOUR_PI;
            // A node without area sits at its box centre (its dipole is 0).
            w.centre[k] = asum > 0.0 ? csum[k] / asum : 0.5 * (lo[k] + hi[k]);
            const double reach = std::fmax(std::fabs(w.centre[k] - lo[k]), std::fabs(hi[k] - w.centre[k]));
            r2 += reach * reach;
        }
        // The centroid may leave the box only by rounding; the reach to the
        // farther face per axis covers the whole box either way.
        const double far = WINDING_FAR_RATIO * std::sqrt(r2);
        w.far2 = far * far;
    }
}

namespace {

// The sum over the triangle slots [first, first + count).
double leaf_winding(const ProximityScene& scene, const double p[3], CUINT32 first, CUINT32 count) {
    double sum = 0.0;
    for (CUINT32 k = first; k < first + count; ++k) {
        Vec3 a, b, c;
        scene_slot(scene, k, a, b, c);
        sum += triangle_winding(p, a, b, c);
    }
    return sum;
}

// Points walked together: consecutive query points (in Morton order)
// mostly open the same nodes, so a group shares each node's fetch and
// decisions while each point keeps exactly the terms and the order of
// its own walk.
constexpr int kGroup = 8;

// Winding numbers of the k <= kGroup finite points p[0 .. 3k) into out.
// Each point's walk is depth first (first child first): a node taken from
// the stack is opened and both children are judged for each point that
// found the node near, in child order: far (beyond far2): the child's
// dipole term; near leaf: its exact triangle sum; near inner node: pushed
// for those points, the second child below the first. A point's terms are
// thus added in the order its own walk meets them whatever else is in the
// group, so its value is the same alone or in any group, bit for bit.
void winding_group(const ProximityScene& scene, const WindingTree& tree, const double* p, int k, double* out) {
    const WindingNode* nodes = tree.nodes.data();
    // The points by coordinate, unused places holding the first point
    // (never counted: their bits are never set).
    double px[kGroup], py[kGroup], pz[kGroup], sum[kGroup];
    for (int i = 0; i < kGroup; ++i) {
        const int from = i < k ? i : 0;
        px[i] = p[3 * from];
        py[i] = p[3 * from + 1];
        pz[i] = p[3 * from + 2];
        sum[i] = 0.0;
    }
    struct Entry {
        CUINT32 node;
        unsigned mask;  // points that found the node near
    };
    Entry stack[BVH_MAX_DEPTH + 2];
    int top = 0;
    // Judges node `at` for the points of mask; returns those that found it
    // near and must open it (none for a leaf: its triangles are summed).
    // Every place is computed and only the masked far ones are added, so
    // the arithmetic runs without branches on whole registers.
    auto judge = [&](CUINT32 at, unsigned mask) -> unsigned {
        const WindingNode& w = nodes[at];
        const double cx = w.centre[0], cy = w.centre[1], cz = w.centre[2];
        const double nx = w.normal[0], ny = w.normal[1], nz = w.normal[2], far2 = w.far2;
        unsigned near = 0;
#if defined(__SSE2__)
        // Two places per register, the same IEEE operations as below; far
        // places add their term, the others add +0.0, which leaves a sum
        // (never -0.0: it starts at +0.0) unchanged.
        const __m128d vcx = _mm_set1_pd(cx), vcy = _mm_set1_pd(cy), vcz = _mm_set1_pd(cz);
        const __m128d vnx = _mm_set1_pd(nx), vny = _mm_set1_pd(ny), vnz = _mm_set1_pd(nz), vfar = _mm_set1_pd(far2);
        for (int i = 0; i < kGroup; i += 2) {
            const __m128d dx = _mm_sub_pd(vcx, _mm_loadu_pd(px + i));
            const __m128d dy = _mm_sub_pd(vcy, _mm_loadu_pd(py + i));
            const __m128d dz = _mm_sub_pd(vcz, _mm_loadu_pd(pz + i));
            const __m128d qq = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
            const __m128d dn = _mm_add_pd(_mm_add_pd(_mm_mul_pd(vnx, dx), _mm_mul_pd(vny, dy)), _mm_mul_pd(vnz, dz));
            const __m128d term = _mm_div_pd(dn, _mm_mul_pd(qq, _mm_sqrt_pd(qq)));
            const unsigned in = (mask >> i) & 3u;
            const __m128d vin = _mm_castsi128_pd(_mm_set_epi64x(-static_cast<long long>(in >> 1), -static_cast<long long>(in & 1u)));
            const __m128d far = _mm_cmpgt_pd(qq, vfar);
            _mm_storeu_pd(sum + i, _mm_add_pd(_mm_loadu_pd(sum + i), _mm_and_pd(term, _mm_and_pd(far, vin))));
            near |= static_cast<unsigned>(_mm_movemask_pd(_mm_andnot_pd(far, vin))) << i;
        }
#else
        for (int i = 0; i < kGroup; ++i) {
            const double dx = cx - px[i], dy = cy - py[i], dz = cz - pz[i];
            const double q = (dx * dx + dy * dy) + dz * dz;
            const double term = ((nx * dx + ny * dy) + nz * dz) / (q * std::sqrt(q));
            const bool in = (mask >> i) & 1u;
            const bool far = q > far2;
            sum[i] = sum[i] + (in && far ? term : 0.0);
            near |= static_cast<unsigned>(in && !far) << i;
        }
#endif
        if (near == 0 || w.count == 0) return near;
        for (unsigned m = near; m != 0; m &= m - 1) {
            const int i = std::countr_zero(m);
            sum[i] += leaf_winding(scene, p + 3 * i, w.first, w.count);
        }
        return 0;
    };
    const unsigned all = (1u << k) - 1u;
    if (const unsigned near = judge(0, all)) stack[top++] = Entry{0, near};
    while (top > 0) {
        const Entry e = stack[--top];
        const CUINT32 first = nodes[e.node].first;
        const unsigned near0 = judge(first, e.mask);
        const unsigned near1 = judge(first + 1, e.mask);
#if defined(__GNUC__)
        if (near0) __builtin_prefetch(nodes + nodes[first].first);
        if (near1) __builtin_prefetch(nodes + nodes[first + 1].first);
#endif
        if (near1) stack[top++] = Entry{first + 1, near1};
        if (near0) stack[top++] = Entry{first, near0};
    }
    for (int i = 0; i < k; ++i) out[i] = sum[i];
}

}  // namespace

void winding_numbers_range(const ProximityScene& scene, const WindingTree& tree, const double* points,
                           std::size_t begin, std::size_t end, double* out) {
    double group[3 * kGroup];
    std::size_t slot[kGroup];
    int k = 0;
    auto flush = [&]() {
        double value[kGroup];
        winding_group(scene, tree, group, k, value);
        for (int i = 0; i < k; ++i) out[slot[i]] = value[i];
        k = 0;
    };
    for (std::size_t i = begin; i < end; ++i) {
        const double* p = points + 3 * i;
        if (!scene.finite_pose || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            out[i] = NAN;
            continue;
        }
        if (!scene.bvh) {
            out[i] = winding_number_exact(scene, p);
            continue;
        }
        for (int a = 0; a < 3; ++a) group[3 * k + a] = p[a];
        slot[k++] = i;
        if (k == kGroup) flush();
    }
    if (k > 0) flush();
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
