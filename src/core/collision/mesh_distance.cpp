// Mesh-mesh distance: a walk over pairs of hierarchy nodes, the nearer
// pairs first, leaving out a pair whose boxes are strictly farther apart
// than the best so far (or exactly as far with no lower pair of triangle
// indices under them), so the answer does not depend on the walk.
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

double box_box_distance2(const aabb3f& p, const aabb3f& q) {
    const double plo[3] = {p.minX, p.minY, p.minZ}, phi[3] = {p.maxX, p.maxY, p.maxZ};
    const double qlo[3] = {q.minX, q.minY, q.minZ}, qhi[3] = {q.maxX, q.maxY, q.maxZ};
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        double d = 0.0;
        if (qlo[k] > phi[k]) d = qlo[k] - phi[k];
        else if (plo[k] > qhi[k]) d = plo[k] - qhi[k];
        sum = sum + d * d;
    }
    return sum;
}

double box_size(const aabb3f& b) {
    return (double(b.maxX) - b.minX) + (double(b.maxY) - b.minY) + (double(b.maxZ) - b.minZ);
}

// One side of the walk: a scene of plain arrays...
struct SceneSide {
    const ProximityScene& s;
    const MeshBvh& bvh() const { return *s.bvh; }
    const aabb3f& node_box(CUINT32 n) const { return s.node_boxes[n]; }
    void triangle(CUINT32 t, Vec3 v[3]) const { scene_triangle(s, t, v[0], v[1], v[2]); }
    void slot(CUINT32 k, Vec3 v[3]) const { scene_slot(s, k, v[0], v[1], v[2]); }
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
};

template <typename Side1, typename Side2>
struct Walk {
    const Side1& s1;
    const Side2& s2;
    double best2;
    CUINT32 best1;
    CUINT32 best2i;
    MeshDistance& out;

    // True when no pair under least indices (l1, l2) at box distance d2
    // can beat the best.
    bool prune(double d2, CUINT32 l1, CUINT32 l2) const {
        if (d2 > best2) return true;
        if (d2 < best2) return false;
        return l1 > best1 || (l1 == best1 && l2 >= best2i);
    }

    void pair(CUINT32 t1, const Vec3 a[3], CUINT32 t2, const Vec3 b[3]) {
        // The triangles' boxes bound their distance from below.
        if (box_box_distance2(triangle_box(a[0], a[1], a[2]), triangle_box(b[0], b[1], b[2])) > best2) return;
        TrianglePairDistance d;
        triangle_pair_distance(a, b, d);
        if (d.distance2 < best2 || (d.distance2 == best2 && (t1 < best1 || (t1 == best1 && t2 < best2i)))) {
            best2 = d.distance2;
            best1 = t1;
            best2i = t2;
            out.pair = d;
        }
    }

    void run() {
        struct Entry {
            CUINT32 n1, n2;
            double d2;
        };
        const MeshBvh& b1 = s1.bvh();
        const MeshBvh& b2 = s2.bvh();
        std::vector<Entry> stack;
        stack.reserve(256);
        stack.push_back(Entry{0, 0, box_box_distance2(s1.node_box(0), s2.node_box(0))});
        while (!stack.empty()) {
            const Entry e = stack.back();
            stack.pop_back();
            if (prune(e.d2, b1.least[e.n1], b2.least[e.n2])) continue;
            const BvhNode& n1 = b1.nodes[e.n1];
            const BvhNode& n2 = b2.nodes[e.n2];
            if (n1.count > 0 && n2.count > 0) {
                Vec3 a[BVH_LEAF_SIZE][3], b[BVH_LEAF_SIZE][3];
                for (CUINT32 i = 0; i < n1.count; ++i) s1.slot(n1.first + i, a[i]);
                for (CUINT32 j = 0; j < n2.count; ++j) s2.slot(n2.first + j, b[j]);
                for (CUINT32 i = 0; i < n1.count; ++i)
                    for (CUINT32 j = 0; j < n2.count; ++j)
                        pair(b1.order[n1.first + i], a[i], b2.order[n2.first + j], b[j]);
                continue;
            }
            // Split the larger node (the inner one when the other is a leaf).
            const bool split1 =
                n2.count > 0 || (n1.count == 0 && box_size(s1.node_box(e.n1)) >= box_size(s2.node_box(e.n2)));
            Entry c[2];
            for (int k = 0; k < 2; ++k) {
                const CUINT32 m1 = split1 ? n1.first + k : e.n1;
                const CUINT32 m2 = split1 ? e.n2 : n2.first + k;
                c[k] = Entry{m1, m2, box_box_distance2(s1.node_box(m1), s2.node_box(m2))};
            }
            // The nearer pair is walked first (pushed last).
            if (c[1].d2 < c[0].d2) std::swap(c[0], c[1]);
            stack.push_back(c[1]);
            stack.push_back(c[0]);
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
        for (CUINT32 j = 0; j < s2.triangle_count; ++j) {
            b.triangle(j, y);
            all.pair(i, x, j, y);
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
