// Where ray_triangle_hit can accept a hit: the margin of a triangle, the
// per-node margins of a pose, and the ray's own margin.
//
// Notation: u = 2^-24 (float unit roundoff), EPS = the float 1e-7. The
// test works with n = -plane.xyz, d = -plane.w, E1 = fl(v1 - v0),
// E2 = fl(v2 - v0), all floats; k is the axis it drops (|n_k| is the
// largest component, by its own choice of axes) and i, j the two it keeps.
// Let t be an accepted (float) t and x = o + t * direction, exactly. The
// claim: x lies in the triangle's box grown by m_T + m_ray on every axis.
//
// 1. Every accepted quantity is finite: an overflow in the solve gives an
//    infinite or NaN u or v, and then one of u + v >= -EPS and
//    (u + v) - 1 <= EPS fails (the margin also requires |E| <= 2^60, so
//    the products of edges cannot overflow).
// 2. Accepted u, v satisfy u, v >= -EPS and fl(u + v) <= 1 + EPS (the
//    subtraction of 1 is exact there), so |u|, |v| <= B = 1 + 2^-20.
// 3. Let W = fl(p - v0) with p the point the test computes, and (u*, v*)
//    the exact solution of W = u* E1 + v* E2 in the axes i, j (it exists:
//    the margin requires D = E2j E1i - E1j E2i != 0). With P = |E2j E1i| +
//    |E1j E2i|, Q = P + 2 |E2i E2j| and c = Q / |D|: the numerator and
//    denominator of u are computed within gamma2 (|terms|) of their exact
//    values, the numerator's terms are at most (|u*| + |v*|) Q, so
//    |u - u*| <= kappa (|u*| + |v*|) + 2^-46, kappa = 2^-21 c + 2^-23,
//    when 2^-23 c <= 1/8 (the 2^-46 covers underflow, P >= 2^-80). Then
//    v = fl(fl(Wj - fl(E1j u)) / E2j) (or the same in i), so with
//    rho = |E1j| / |E2j| (|E1i| / |E2i|): |v - v*| <= 2.1 u B +
//    rho (|u - u*| + u B) + 2^-46. Solving the two inequalities with
//    kappa (1 + rho) <= 1/4 gives du >= |u - u*| and dv >= |v - v*|.
// 4. So u*, v* >= -h and u* + v* <= 1 + h, h = EPS + 2^-22 + du + dv, and
//    y = v0 + u* E1 + v* E2 lies, on every axis a, within 2h A_a of the
//    range of v0, v0 + E1, v0 + E2 (A_a = |E1_a| + |E2_a|), which lies
//    within 2^-23 A_a of the triangle's box (E1, E2 are rounded
//    differences).
// 5. On the axes i, j: |p_a - y_a| = |p_a - v0_a - W_a| <= 2^-23 A_a, and
//    p = fl(o + fl(t direction)) is within e_a = 2^-23 (1 + u)(|o_a| +
//    |t| |dir_a|) + 2^-148 of x. So x_a is within (3h + 2^-21) A_a + e_a of
//    the box.
// 6. On the axis k, with f(z) = n . z - d: t is the rounded quotient of
//    the rounded -(o . n - d) and the rounded direction . n, which makes
//    |f(x)| <= 2^-21 (|n_k| (|o|_1 + |t| |dir|_1) + |d|) (plus underflow);
//    f(y) = (1 - u* - v*) f(v0) + u* f(v0 + E1) + v* f(v0 + E2), so
//    |f(y)| <= (1 + 6h) max |f(corner)| (the corners' values computed in
//    double, with their rounding added). Since |n_i|, |n_j| <= |n_k|,
//    |x_k - y_k| <= (|f(x)| + |f(y)|) / |n_k| + |x_i - y_i| + |x_j - y_j|.
//
// The terms with o, t and the direction add up to at most
// 2^-20 (|o|_1 + |t| |dir|_1) + 2^-147 on every axis: m_ray
// (ray_cast_margin) doubles that, with |t| <= tau + 1e-7 for the hits that
// matter (t >= -EPS, and t <= tmax + EPS or the best t found). The rest is
// m_T, computed in double with every rounding rounded up, and rounded up
// again to float when kept per node.
#include "ray_bounds.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace colmesh {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr CREAL EPS = 1e-7f;

// A margin kept per node: rounded up to float.
CREAL margin_to_float(double m) {
    CREAL f = static_cast<CREAL>(m);
    if (double(f) < m) f = std::nextafter(f, std::numeric_limits<CREAL>::infinity());
    return f;
}

}  // namespace

double ray_triangle_margin(const TriangleData& triangle) {
    const CREAL n[3] = {-triangle.plane.x, -triangle.plane.y, -triangle.plane.z};
    // A zero normal makes direction . n zero: the test never accepts.
    if (n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f) return 0.0;
    const CREAL nx = std::fabs(n[0]), ny = std::fabs(n[1]), nz = std::fabs(n[2]);
    int i, j, k;
    if (nx > ny && nx > nz) {
        i = 1, j = 2, k = 0;
    } else if (nx > ny || nz > ny) {
        i = 0, j = 1, k = 2;
    } else {
        i = 0, j = 2, k = 1;
    }
    const Vec3& p0 = triangle.vertices[0];
    const Vec3& p1 = triangle.vertices[1];
    const Vec3& p2 = triangle.vertices[2];
    const CREAL v0[3] = {p0.x, p0.y, p0.z};
    const CREAL e1f[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
    const CREAL e2f[3] = {p2.x - p0.x, p2.y - p0.y, p2.z - p0.z};
    double e1[3], e2[3], A[3];
    double largest = 0.0;
    for (int a = 0; a < 3; ++a) {
        e1[a] = e1f[a];
        e2[a] = e2f[a];
        A[a] = std::fabs(e1[a]) + std::fabs(e2[a]);
        largest = std::fmax(largest, std::fmax(std::fabs(e1[a]), std::fabs(e2[a])));
    }
    if (!(largest <= 0x1p60)) return INF;

    // Products of floats are exact in double; D has one rounding.
    const double P = std::fabs(e2[j] * e1[i]) + std::fabs(e1[j] * e2[i]);
    const double D = e2[j] * e1[i] - e1[j] * e2[i];
    const double Q = P + 2.0 * std::fabs(e2[i] * e2[j]);
    if (!(P >= 0x1p-80) || D == 0.0) return INF;
    const double cond = Q / std::fabs(D) * (1.0 + 0x1p-40);
    if (!(cond <= 0x1p20)) return INF;
    // The branch the test takes: v from row i when |E2j| < EPS, else row j.
    const bool row_i = std::fabs(e2f[j]) < EPS;
    const double pivot = row_i ? std::fabs(e2[i]) : std::fabs(e2[j]);
    const double other = row_i ? std::fabs(e1[i]) : std::fabs(e1[j]);
    if (!(pivot >= 0x1p-90)) return INF;
    const double rho = other / pivot * (1.0 + 0x1p-40);
    const double kappa = 0x1p-21 * cond + 0x1p-23;
    if (!(kappa * (1.0 + rho) <= 0.25)) return INF;
    constexpr double B = 1.0 + 0x1p-20;
    constexpr double U = 0x1p-24;
    const double a0 = 2.1 * U * B + rho * U * B + 0x1p-46;
    const double du = (4.0 / 3.0) * (kappa * (2.0 * B + a0) + 0x1p-46);
    const double dv = a0 + rho * du;
    const double h = double(EPS) + 0x1p-22 + du + dv;
    if (!(h <= 0.125)) return INF;

    // The plane's values at v0, v0 + E1 and v0 + E2, and their rounding.
    const double nd[3] = {n[0], n[1], n[2]};
    const double d = -double(triangle.plane.w);
    double nv0 = 0.0, ne1 = 0.0, ne2 = 0.0, scale = std::fabs(d);
    for (int a = 0; a < 3; ++a) {
        nv0 += nd[a] * double(v0[a]);
        ne1 += nd[a] * e1[a];
        ne2 += nd[a] * e2[a];
        scale += std::fabs(nd[a]) * (std::fabs(double(v0[a])) + A[a]);
    }
    const double s0 = nv0 - d;
    const double s1 = s0 + ne1;
    const double s2 = s0 + ne2;
    const double residual =
        std::fmax(std::fabs(s0), std::fmax(std::fabs(s1), std::fabs(s2))) + 0x1p-50 * scale + 0x1p-140;
    const double nk = std::fabs(nd[k]);
    if (!(residual < INF && std::fabs(d) < INF)) return INF;

    const double mi = (3.0 * h + 0x1p-21) * A[i];
    const double mj = (3.0 * h + 0x1p-21) * A[j];
    const double mk = (3.0 * h + 0x1p-21) * A[k] + ((1.0 + 6.0 * h) * residual + 0x1p-21 * std::fabs(d) + 0x1p-140) / nk +
                      0x1p-22 * (A[i] + A[j]);
    return std::fmax(mi, std::fmax(mj, mk)) * (1.0 + 0x1p-30) + 0x1p-120;
}

bool mesh_ray_margins_ready(MeshData& mesh, std::uint64_t rays) {
    if (mesh.node_fitted_epoch != mesh.epoch || !mesh_world_stored(mesh)) return false;
    if (mesh.ray_pairs != nullptr && mesh.ray_margin_epoch == mesh.epoch) return true;
    if (mesh.ray_margin_owner != &mesh) return false;
    if (mesh.ray_count_epoch != mesh.epoch) {
        mesh.ray_count_epoch = mesh.epoch;
        mesh.ray_count = 0;
    }
    mesh.ray_count += rays;
    const MeshBvh& bvh = mesh.bvh;
    const CUINT32 triangles = mesh_triangle_count(mesh);
    if (mesh.ray_count < triangles / 32) return false;
    // Leaf references keep first in 28 bits and count in 3.
    if (triangles > RAY_LEAF_FIRST_MASK || BVH_LEAF_SIZE > 7) return false;
    const std::size_t pair_count = bvh.node_count / 2;
    if (mesh.ray_pairs == nullptr) {
        void* block = std::aligned_alloc(alignof(RayNodePair), sizeof(RayNodePair) * (pair_count > 0 ? pair_count : 1));
        if (block == nullptr) throw std::bad_alloc();
        mesh.ray_pairs = static_cast<RayNodePair*>(block);
    }
    // The triangles in index order (their vertices are read in about that
    // order), then the nodes: children come after their parent, so one
    // backward pass sees every child before its parent.
    ScratchArray<CREAL> per_triangle(triangles);
    TriangleData triangle;
    for (CUINT32 t = 0; t < triangles; ++t) {
        get_triangle_face(mesh, t, triangle);
        const double margin = ray_triangle_margin(triangle);
        per_triangle.items[t] = std::isnan(margin) ? std::numeric_limits<CREAL>::infinity() : margin_to_float(margin);
    }
    ScratchArray<CREAL> per_node(bvh.node_count);
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        CREAL m = 0.0f;
        if (node.count == 0) {
            const CREAL a = per_node.items[node.first], b = per_node.items[node.first + 1];
            m = a > b ? a : b;
        } else {
            for (CUINT32 q = node.first; q < node.first + node.count; ++q) {
                const CREAL a = per_triangle.items[bvh.order[q]];
                m = a > m ? a : m;
            }
        }
        per_node.items[n] = m;
        if (n == 0) continue;
        // Node n is child (n - 1) % 2 of pair (n - 1) / 2.
        RayNodePair& pair = mesh.ray_pairs[(n - 1) / 2];
        const int c = static_cast<int>((n - 1) % 2);
        pair.box[c] = mesh.node_boxes[n];
        pair.margin[c] = m;
        pair.ref[c] = node.count > 0 ? (RAY_LEAF_FLAG | node.count << 28 | node.first) : (node.first - 1) / 2;
    }
    mesh.root_ray_margin = per_node.items[0];
    mesh.ray_margin_epoch = mesh.epoch;
    return true;
}

void mesh_ray_margins_prepare(MeshData& mesh, std::uint64_t rays) {
    mesh_world_prepare_all(mesh);
    if (!mesh_world_local(mesh)) return;
    MeshWorkLock lock(mesh);
    mesh_ray_margins_ready(mesh, rays);
}

}  // namespace colmesh
