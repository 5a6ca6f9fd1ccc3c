// Mesh-mesh distance: a walk over pairs of hierarchy nodes, best first by
// a lower bound on their distance (world boxes, and boxes in the model
// frame of a rotated mesh), leaving out a pair whose bound is strictly
// above the best so far (or exactly equal with no lower pair of triangle
// indices under it), so the answer does not depend on the walk. Triangle
// pairs are first tested by their boxes and separating axes, and only the
// ones that could still beat the best are measured in full.
#include <algorithm>
#include <cmath>
#include <vector>

#include "closest_point.h"
#include "../mesh/mesh_world.h"
#include "mesh_distance.h"
#include "dvec3.h"

namespace colmesh {
namespace {

double clamp01(double s) { return s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s); }

void store(const D3& p, double out[3]) {
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

// Segment p + s (q - p), s in [0, 1], through triangle abc (both faces,
// edges included); the crossing point in x. Coplanar segments do not
// count: their contacts are found by the edge and vertex distances.
bool segment_crosses(const D3& p, const D3& q, const D3& a, const D3& b, const D3& c, D3& x) {
    const D3 d = sub(q, p);
    const D3 e1 = sub(b, a), e2 = sub(c, a);
    const D3 h = cross(d, e2);
    const double det = dot(e1, h);
    if (det == 0.0 || !std::isfinite(det)) return false;
    const double inv = 1.0 / det;
    const D3 s = sub(p, a);
    const double u = dot(s, h) * inv;
    if (u < 0.0 || u > 1.0) return false;
    const D3 qv = cross(s, e1);
    const double v = dot(d, qv) * inv;
    if (v < 0.0 || u + v > 1.0) return false;
    const double t = dot(e2, qv) * inv;
    if (t < 0.0 || t > 1.0) return false;
    x = add_scaled(p, d, t);
    return true;
}

// Nearest points of segments p1 q1 and p2 q2 (zero-length ones included).
double segment_segment(const D3& p1, const D3& q1, const D3& p2, const D3& q2, D3& c1, D3& c2) {
    const D3 d1 = sub(q1, p1), d2 = sub(q2, p2), r = sub(p1, p2);
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    double s, t;
    if (!(a > 0.0) && !(e > 0.0)) {
        s = t = 0.0;
    } else if (!(a > 0.0)) {
        s = 0.0;
        t = clamp01(f / e);
    } else {
        const double c = dot(d1, r);
        if (!(e > 0.0)) {
            t = 0.0;
            s = clamp01(-c / a);
        } else {
            const double b = dot(d1, d2);
            const double denom = a * e - b * b;
            s = denom > 0.0 ? clamp01((b * f - c * e) / denom) : 0.0;
            t = (b * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = clamp01(-c / a);
            } else if (t > 1.0) {
                t = 1.0;
                s = clamp01((b - c) / a);
            }
        }
    }
    c1 = add_scaled(p1, d1, s);
    c2 = add_scaled(p2, d2, t);
    const D3 w = sub(c1, c2);
    return dot(w, w);
}

}  // namespace

void triangle_pair_distance(const Vec3 t1[3], const Vec3 t2[3], TrianglePairDistance& out) {
    const D3 a[3] = {d3(t1[0]), d3(t1[1]), d3(t1[2])};
    const D3 b[3] = {d3(t2[0]), d3(t2[1]), d3(t2[2])};
    D3 x;
    for (int i = 0; i < 3; ++i)
        if (segment_crosses(a[i], a[(i + 1) % 3], b[0], b[1], b[2], x)) {
            store(x, out.point1);
            store(x, out.point2);
            out.distance2 = 0.0;
            return;
        }
    for (int i = 0; i < 3; ++i)
        if (segment_crosses(b[i], b[(i + 1) % 3], a[0], a[1], a[2], x)) {
            store(x, out.point1);
            store(x, out.point2);
            out.distance2 = 0.0;
            return;
        }
    out.distance2 = INFINITY;
    bool first = true;
    TrianglePoint tp;
    for (int i = 0; i < 3; ++i) {
        const double p[3] = {a[i].x, a[i].y, a[i].z};
        triangle_closest_point(p, t2[0], t2[1], t2[2], tp);
        if (first || tp.distance2 < out.distance2) {
            first = false;
            store(a[i], out.point1);
            for (int k = 0; k < 3; ++k) out.point2[k] = tp.point[k];
            out.distance2 = tp.distance2;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const double p[3] = {b[i].x, b[i].y, b[i].z};
        triangle_closest_point(p, t1[0], t1[1], t1[2], tp);
        if (tp.distance2 < out.distance2) {
            for (int k = 0; k < 3; ++k) out.point1[k] = tp.point[k];
            store(b[i], out.point2);
            out.distance2 = tp.distance2;
        }
    }
    D3 c1, c2;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double d2 = segment_segment(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3], c1, c2);
            if (d2 < out.distance2) {
                store(c1, out.point1);
                store(c2, out.point2);
                out.distance2 = d2;
            }
        }
}

namespace {

inline double box_box_distance2(const aabb3f& p, const aabb3f& q) {
    const double plo[3] = {p.minX, p.minY, p.minZ}, phi[3] = {p.maxX, p.maxY, p.maxZ};
    const double qlo[3] = {q.minX, q.minY, q.minZ}, qhi[3] = {q.maxX, q.maxY, q.maxZ};
    // Per axis the gap max(qlo - phi, plo - qhi, 0); for boxes with
    // min <= max at most one of the differences is positive.
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double x = qlo[k] - phi[k], y = plo[k] - qhi[k];
        double d = x > y ? x : y;
        d = d > 0.0 ? d : 0.0;
        sum = sum + d * d;
    }
    return sum;
}

inline double max2(double x, double y) { return x > y ? x : y; }
inline double min2(double x, double y) { return x < y ? x : y; }
inline double abs_max(const D3& v) { return max2(std::fabs(v.x), max2(std::fabs(v.y), std::fabs(v.z))); }

// True when triangles a and b are provably farther apart than sqrt(limit2):
// their projections onto a normal of either triangle, or onto the line
// through their centroids, leave a gap (any axis u gives distance >=
// gap / |u|). The gap gives up 2^-40 of the coordinates' size, far above
// the rounding of the projections and of the exact pair distance, so a
// pair this rejects would compute as farther than the limit too.
bool pair_farther(const Vec3 a[3], const Vec3 b[3], double limit2) {
    const D3 p[3] = {d3(a[0]), d3(a[1]), d3(a[2])};
    const D3 q[3] = {d3(b[0]), d3(b[1]), d3(b[2])};
    double scale = 0.0;
    for (int i = 0; i < 3; ++i) scale = max2(scale, max2(abs_max(p[i]), abs_max(q[i])));
    const double margin = 0x1p-40 * scale;
    const D3 axes[3] = {cross(sub(p[1], p[0]), sub(p[2], p[0])), cross(sub(q[1], q[0]), sub(q[2], q[0])),
                        sub(D3{(q[0].x + q[1].x) + q[2].x, (q[0].y + q[1].y) + q[2].y, (q[0].z + q[1].z) + q[2].z},
                            D3{(p[0].x + p[1].x) + p[2].x, (p[0].y + p[1].y) + p[2].y, (p[0].z + p[1].z) + p[2].z})};
    for (const D3& u : axes) {
        const double len = norm(u);
        if (!(len > 0.0)) continue;
        double lo1 = dot(u, p[0]), hi1 = lo1, lo2 = dot(u, q[0]), hi2 = lo2;
        for (int i = 1; i < 3; ++i) {
            const double x = dot(u, p[i]), y = dot(u, q[i]);
            lo1 = min2(lo1, x);
            hi1 = max2(hi1, x);
            lo2 = min2(lo2, y);
            hi2 = max2(hi2, y);
        }
        const double gap = max2(lo2 - hi1, lo1 - hi2) / len - margin;
        if (gap > 0.0 && gap * gap > limit2) return true;
    }
    return false;
}

// A second lower bound on the distance of two nodes, in the model frame of
// one mesh: there its node boxes are exact, while their world boxes are
// the (looser) boxes of rotated boxes. For unit axes u_k normal to the
// model box faces (u_k along row k of the inverse of the linear part A),
// the world image of a model box projects onto u_k as [lo_k, hi_k] plus a
// constant, over |row k|; the other node's world box projects as its
// centre plus or minus sum |u_k,i| h_i. Any points x, y of the two nodes
// then have |u_k . (x - y)| >= gap_k, and sum_k (u_k . w)^2 <= lambda |w|^2
// with lambda the largest eigenvalue of the axes' Gram matrix (bounded by
// Gershgorin's rule), so sum_k gap_k^2 / lambda bounds |x - y|^2 from below.
// Float world vertices lie within `slack` of the exact image, which the
// gaps give up, with the rounding of the inverse and of this arithmetic.
struct ModelFrame {
    bool valid;
    double axis[3][3];  // u_k
    double offset[3];   // r_k . t
    double scale[3];    // 1 / |r_k|
    double slack[3];    // per axis, in units of u_k
    double inv_lambda;
};

ModelFrame model_frame(const CREAL* m, const MeshBvh& bvh) {
    ModelFrame f{};
    f.valid = false;
    const double a[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    const double t[3] = {m[3], m[7], m[11]};
    // Axis-aligned linear parts give nothing beyond the world boxes.
    if (a[0][1] == 0.0 && a[0][2] == 0.0 && a[1][0] == 0.0 && a[1][2] == 0.0 && a[2][0] == 0.0 && a[2][1] == 0.0)
        return f;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return f;
    double r[3][3];
    r[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
    r[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    r[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    r[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
    r[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    r[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    r[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
    r[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    r[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    // Model extent and the bound on how far a float world coordinate lies
    // from its exact value (four roundings of transform_point, generously).
    double extent = 0.0, slack_row[3];
    for (int j = 0; j < 3; ++j)
        extent = std::fmax(extent, std::fmax(std::fabs(double(bvh.nodes[0].lo[j])), std::fabs(double(bvh.nodes[0].hi[j]))));
    for (int i = 0; i < 3; ++i)
        slack_row[i] = ((std::fabs(a[i][0]) + std::fabs(a[i][1]) + std::fabs(a[i][2])) * extent + std::fabs(t[i])) *
                           0x1p-20 + 0x1p-140;
    for (int k = 0; k < 3; ++k) {
        const double len = std::sqrt((r[k][0] * r[k][0] + r[k][1] * r[k][1]) + r[k][2] * r[k][2]);
        if (!(len > 0.0) || !std::isfinite(len)) return f;
        // How far r_k A is from the unit row, applied to any model point.
        double residual = 0.0;
        for (int j = 0; j < 3; ++j) {
            const double e = (r[k][0] * a[0][j] + r[k][1] * a[1][j]) + r[k][2] * a[2][j] - (j == k ? 1.0 : 0.0);
            residual += std::fabs(e);
        }
        f.scale[k] = 1.0 / len;
        double proj_slack = 0.0;
        for (int i = 0; i < 3; ++i) {
            f.axis[k][i] = r[k][i] / len;
            proj_slack += std::fabs(f.axis[k][i]) * slack_row[i];
        }
        f.offset[k] = (r[k][0] * t[0] + r[k][1] * t[1]) + r[k][2] * t[2];
        const double offset_size = (std::fabs(r[k][0] * t[0]) + std::fabs(r[k][1] * t[1])) + std::fabs(r[k][2] * t[2]);
        f.slack[k] = proj_slack + (2.0 * residual + 0x1p-40) * extent / len + (offset_size + extent) * 0x1p-40 / len;
    }
    double lambda = 0.0;
    for (int k = 0; k < 3; ++k) {
        double row = 1.0;
        for (int j = 0; j < 3; ++j)
            if (j != k)
                row += std::fabs((f.axis[k][0] * f.axis[j][0] + f.axis[k][1] * f.axis[j][1]) + f.axis[k][2] * f.axis[j][2]);
        lambda = std::fmax(lambda, row);
    }
    if (!std::isfinite(lambda)) return f;
    f.inv_lambda = (1.0 - 0x1p-40) / (lambda * (1.0 + 0x1p-40));
    f.valid = true;
    return f;
}

// The frame bound of model box [lo, hi] of a node of the frame's mesh and
// world box w of a node of the other mesh.
double frame_distance2(const ModelFrame& f, const CREAL lo[3], const CREAL hi[3], const aabb3f& w) {
    const double c[3] = {0.5 * (double(w.minX) + w.maxX), 0.5 * (double(w.minY) + w.maxY),
                         0.5 * (double(w.minZ) + w.maxZ)};
    const double h[3] = {0.5 * (double(w.maxX) - w.minX), 0.5 * (double(w.maxY) - w.minY),
                         0.5 * (double(w.maxZ) - w.minZ)};
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double* u = f.axis[k];
        const double centre = (u[0] * c[0] + u[1] * c[1]) + u[2] * c[2];
        const double half = (std::fabs(u[0]) * h[0] + std::fabs(u[1]) * h[1]) + std::fabs(u[2]) * h[2];
        const double mlo = (double(lo[k]) + f.offset[k]) * f.scale[k];
        const double mhi = (double(hi[k]) + f.offset[k]) * f.scale[k];
        double gap = 0.0;
        if (centre - half > mhi) gap = (centre - half) - mhi;
        else if (mlo > centre + half) gap = mlo - (centre + half);
        // Rounding of the terms above is far below 2^-40 of their size.
        gap -= f.slack[k] + ((std::fabs(centre) + half) + (std::fabs(mlo) + std::fabs(mhi))) * 0x1p-40;
        if (gap > 0.0) sum = sum + gap * gap;
    }
    return sum * f.inv_lambda;
}

// One side of the walk: a scene of plain arrays...
struct SceneSide {
    const ProximityScene& s;
    const MeshBvh& bvh() const { return *s.bvh; }
    const aabb3f& node_box(CUINT32 n) const { return s.node_boxes[n]; }
    void triangle(CUINT32 t, Vec3 v[3]) const { scene_triangle(s, t, v[0], v[1], v[2]); }
    void slot(CUINT32 k, Vec3 v[3]) const { scene_slot(s, k, v[0], v[1], v[2]); }
    ModelFrame frame() const { ModelFrame f{}; f.valid = false; return f; }
};

// ...or a mesh whose world data is local, read where the walk looks: node
// boxes and world vertices are computed on first use at the pose and
// stamped (mesh_world.h), so a moved mesh pays only for what is touched.
struct LazySide {
    MeshData& mesh;
    const MeshBvh& bvh() const { return mesh.bvh; }
    const aabb3f& node_box(CUINT32 n) const { return mesh_node_box(mesh, n); }
    void triangle(CUINT32 t, Vec3 v[3]) const {
        const CUINT32* k = static_cast<const CUINT32*>(mesh.indices.data) + std::size_t{t} * 3;
        for (int c = 0; c < 3; ++c) v[c] = mesh_world_vertex(mesh, k[c]);
    }
    void slot(CUINT32 k, Vec3 v[3]) const { triangle(mesh.bvh.order[k], v); }
    ModelFrame frame() const { return model_frame(mesh.transform.m, mesh.bvh); }
};

template <typename Side1, typename Side2>
struct Walk {
    const Side1& s1;
    const Side2& s2;
    double best2;
    CUINT32 best1;
    CUINT32 best2i;
    MeshDistance& out;
    ModelFrame f1{}, f2{};

    // True when no pair under least indices (l1, l2) at box distance d2
    // can beat the best.
    bool prune(double d2, CUINT32 l1, CUINT32 l2) const {
        if (d2 > best2) return true;
        if (d2 < best2) return false;
        return l1 > best1 || (l1 == best1 && l2 >= best2i);
    }

    void pair(CUINT32 t1, const Vec3 a[3], const aabb3f& box1, CUINT32 t2, const Vec3 b[3], const aabb3f& box2) {
        // The triangles' boxes bound their distance from below.
        if (box_box_distance2(box1, box2) > best2) return;
        if (pair_farther(a, b, best2)) return;
        TrianglePairDistance d;
        triangle_pair_distance(a, b, d);
        if (d.distance2 < best2 || (d.distance2 == best2 && (t1 < best1 || (t1 == best1 && t2 < best2i)))) {
            best2 = d.distance2;
            best1 = t1;
            best2i = t2;
            out.pair = d;
        }
    }

    // Lower bound on the squared distance of nodes n1 and n2.
    double bound(CUINT32 n1, CUINT32 n2, const aabb3f& w1, const aabb3f& w2) const {
        double d2 = box_box_distance2(w1, w2);
        if (d2 > best2) return d2;
        if (f1.valid) {
            const BvhNode& n = s1.bvh().nodes[n1];
            d2 = max2(d2, frame_distance2(f1, n.lo, n.hi, w2));
        }
        if (f2.valid) {
            const BvhNode& n = s2.bvh().nodes[n2];
            d2 = max2(d2, frame_distance2(f2, n.lo, n.hi, w1));
        }
        return d2;
    }

    void run() {
        // Best first: the pair of least bound is opened next, so the walk
        // reaches near leaves early and the best distance shrinks before
        // most pairs are looked at.
        // Pairs whose bound is 0 (boxes that meet) come before all others
        // and are taken from a stack, the latest first, which goes deep
        // fast; the others from a heap by bound.
        struct Entry {
            double d2;
            CUINT32 n1, n2;
        };
        const auto later = [](const Entry& x, const Entry& y) { return x.d2 > y.d2; };
        f1 = s1.frame();
        f2 = s2.frame();
        const MeshBvh& b1 = s1.bvh();
        const MeshBvh& b2 = s2.bvh();
        std::vector<Entry> meeting, heap;
        meeting.reserve(2 * BVH_MAX_DEPTH + 8);
        heap.reserve(256);
        const auto push = [&](const Entry& e) {
            if (e.d2 > 0.0) {
                heap.push_back(e);
                std::push_heap(heap.begin(), heap.end(), later);
            } else {
                meeting.push_back(e);
            }
        };
        push(Entry{bound(0, 0, s1.node_box(0), s2.node_box(0)), 0, 0});
        while (!meeting.empty() || !heap.empty()) {
            Entry e;
            if (!meeting.empty()) {
                e = meeting.back();
                meeting.pop_back();
            } else {
                std::pop_heap(heap.begin(), heap.end(), later);
                e = heap.back();
                heap.pop_back();
                if (e.d2 > best2) break;  // every later pair is as far or farther
            }
            const double d2 = e.d2;
            if (prune(d2, b1.least[e.n1], b2.least[e.n2])) continue;
            const BvhNode& n1 = b1.nodes[e.n1];
            const BvhNode& n2 = b2.nodes[e.n2];
            if (n1.count > 0 && n2.count > 0) {
                Vec3 a[BVH_LEAF_SIZE][3], b[BVH_LEAF_SIZE][3];
                aabb3f abox[BVH_LEAF_SIZE], bbox[BVH_LEAF_SIZE];
                for (CUINT32 i = 0; i < n1.count; ++i) {
                    s1.slot(n1.first + i, a[i]);
                    abox[i] = triangle_box(a[i][0], a[i][1], a[i][2]);
                }
                for (CUINT32 j = 0; j < n2.count; ++j) {
                    s2.slot(n2.first + j, b[j]);
                    bbox[j] = triangle_box(b[j][0], b[j][1], b[j][2]);
                }
                for (CUINT32 i = 0; i < n1.count; ++i)
                    for (CUINT32 j = 0; j < n2.count; ++j)
                        pair(b1.order[n1.first + i], a[i], abox[i], b2.order[n2.first + j], b[j], bbox[j]);
                continue;
            }
            // Open both nodes when both are inner, else the inner one.
            const CUINT32 first1 = n1.count > 0 ? e.n1 : n1.first, end1 = n1.count > 0 ? e.n1 + 1 : n1.first + 2;
            const CUINT32 first2 = n2.count > 0 ? e.n2 : n2.first, end2 = n2.count > 0 ? e.n2 + 1 : n2.first + 2;
            for (CUINT32 m1 = first1; m1 < end1; ++m1) {
                const aabb3f& c1 = s1.node_box(m1);
                for (CUINT32 m2 = first2; m2 < end2; ++m2) {
                    const aabb3f& c2 = s2.node_box(m2);
                    const double d2 = bound(m1, m2, c1, c2);
                    if (prune(d2, b1.least[m1], b2.least[m2])) continue;
                    push(Entry{d2, m1, m2});
                }
            }
        }
    }
};

template <typename Side1, typename Side2>
void walk_sides(const Side1& s1, const Side2& s2, double max_distance, MeshDistance& out) {
    Walk<Side1, Side2> w{s1, s2, max_distance * max_distance, UINT32_MAX, UINT32_MAX, out};
    w.run();
    out.triangle1 = w.best1;
    out.triangle2 = w.best2i;
}

}  // namespace

void mesh_distance_scenes(const ProximityScene& s1, const ProximityScene& s2, double max_distance,
                          MeshDistance& out) {
    out.triangle1 = out.triangle2 = UINT32_MAX;
    if (!s1.finite_pose || !s2.finite_pose || s1.triangle_count == 0 || s2.triangle_count == 0) return;
    const SceneSide a{s1}, b{s2};
    if (s1.bvh && s2.bvh) {
        walk_sides(a, b, max_distance, out);
        return;
    }
    // Without a hierarchy on either side: every pair.
    Walk<SceneSide, SceneSide> all{a, b, max_distance * max_distance, UINT32_MAX, UINT32_MAX, out};
    Vec3 x[3], y[3];
    for (CUINT32 i = 0; i < s1.triangle_count; ++i) {
        a.triangle(i, x);
        const aabb3f xbox = triangle_box(x[0], x[1], x[2]);
        for (CUINT32 j = 0; j < s2.triangle_count; ++j) {
            b.triangle(j, y);
            all.pair(i, x, xbox, j, y, triangle_box(y[0], y[1], y[2]));
        }
    }
    out.triangle1 = all.best1;
    out.triangle2 = all.best2i;
}

void mesh_distance_meshes(MeshData& mesh1, MeshData& mesh2, double max_distance, MeshDistance& out) {
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);
    if (mesh_world_local(mesh1) && mesh_world_local(mesh2)) {
        mesh_node_boxes_prepare(mesh1);
        if (&mesh2 != &mesh1) mesh_node_boxes_prepare(mesh2);
        walk_sides(LazySide{mesh1}, LazySide{mesh2}, max_distance, out);
        return;
    }
    ProximitySceneStore st1, st2;
    ProximityScene s1, s2;
    proximity_scene_current(mesh1, st1, s1);
    if (&mesh2 == &mesh1)
        s2 = s1;
    else
        proximity_scene_current(mesh2, st2, s2);
    mesh_distance_scenes(s1, s2, max_distance, out);
}

}  // namespace colmesh
