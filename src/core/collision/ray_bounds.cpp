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

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "../geometry/lanes.h"
#include "../mesh/triangle_planes.h"

namespace colmesh {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr CREAL EPS = 1e-7f;

// A margin kept per node: rounded up to float. For a positive float f
// below infinity the next float up is the one whose bits are one more
// (FLT_MAX steps to infinity).
CREAL margin_to_float(double m) {
    CREAL f = static_cast<CREAL>(m);
    if (double(f) < m) f = std::bit_cast<CREAL>(std::bit_cast<CUINT32>(f) + 1u);
    return f;
}

// ray_triangle_margin of two triangles at once (world vertices v[l], face
// plane plane[l]), one in each lane of two-lane vectors, which about
// halves the operations of the pass over a pose's triangles. Every value
// is the one the derivation above computes for a triangle alone, by the
// same operations in the same order (floats converted to double exactly,
// so comparing them in double compares the floats). A lane that fails a
// check is marked and given +inf at the end (a zero normal 0) while its
// other values are computed and dropped. A zero divisor is replaced by 1;
// only marked lanes have one (D = 0 and a zero pivot fail their checks,
// and |n_k| is zero only for a NaN normal, whose residual is NaN).

// std::fabs per lane: the sign bit cleared.
inline DoubleLanes abs2(DoubleLanes a) {
    constexpr long long MAGNITUDE = 0x7fffffffffffffffLL;
    return std::bit_cast<DoubleLanes>(std::bit_cast<DoubleMask>(a) & DoubleMask{MAGNITUDE, MAGNITUDE});
}

// std::fmax per lane for these operands: a NaN operand gives the other
// one. The operands are never zeros of opposite sign (magnitudes and their
// sums and products), so which of equal values is returned is immaterial.
inline DoubleLanes max2(DoubleLanes a, DoubleLanes b) { return (b > a) | (a != a) ? b : a; }

inline DoubleLanes nonzero2(DoubleLanes a) { return a == 0.0 ? DoubleLanes{1.0, 1.0} : a; }

inline DoubleLanes lanes(CREAL a, CREAL b) { return DoubleLanes{double(a), double(b)}; }

inline CREAL coordinate(const Vec3& p, int a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; }

void triangle_margin_pair(const Vec3 (&v)[2][3], const Vec4 (&plane)[2], double (&out)[2]) {
    constexpr double B = 1.0 + 0x1p-20;
    constexpr double U = 0x1p-24;
    const DoubleLanes n[3] = {lanes(-plane[0].x, -plane[1].x), lanes(-plane[0].y, -plane[1].y),
                          lanes(-plane[0].z, -plane[1].z)};
    // A zero normal makes direction . n zero: the test never accepts.
    const DoubleMask zero = (n[0] == 0.0) & (n[1] == 0.0) & (n[2] == 0.0);
    DoubleLanes v0[3], e1[3], e2[3], A[3];
    DoubleLanes largest = {0.0, 0.0};
    for (int a = 0; a < 3; ++a) {
        CREAL corner[2][3];
        for (int l = 0; l < 2; ++l)
            for (int c = 0; c < 3; ++c) corner[l][c] = coordinate(v[l][c], a);
        v0[a] = lanes(corner[0][0], corner[1][0]);
        e1[a] = lanes(corner[0][1] - corner[0][0], corner[1][1] - corner[1][0]);
        e2[a] = lanes(corner[0][2] - corner[0][0], corner[1][2] - corner[1][0]);
        A[a] = abs2(e1[a]) + abs2(e2[a]);
        largest = max2(largest, max2(abs2(e1[a]), abs2(e2[a])));
    }
    DoubleMask fail = ~(largest <= 0x1p60);

    // The axis the test drops (k: |n_k| largest by its own choice) and the
    // two it keeps, i < j: k = 0 keeps 1, 2; k = 1 keeps 0, 2; k = 2 keeps
    // 0, 1.
    const DoubleLanes nx = abs2(n[0]), ny = abs2(n[1]), nz = abs2(n[2]);
    const DoubleMask k0 = (nx > ny) & (nx > nz);
    const DoubleMask k2 = ~k0 & ((nx > ny) | (nz > ny));
    const DoubleLanes e1i = k0 ? e1[1] : e1[0], e2i = k0 ? e2[1] : e2[0], Ai = k0 ? A[1] : A[0];
    const DoubleLanes e1j = k2 ? e1[1] : e1[2], e2j = k2 ? e2[1] : e2[2], Aj = k2 ? A[1] : A[2];
    const DoubleLanes Ak = k0 ? A[0] : k2 ? A[2] : A[1];
    const DoubleLanes nk = k0 ? nx : k2 ? nz : ny;

    // Products of floats are exact in double; D has one rounding.
    const DoubleLanes P = abs2(e2j * e1i) + abs2(e1j * e2i);
    const DoubleLanes D = e2j * e1i - e1j * e2i;
    const DoubleLanes Q = P + 2.0 * abs2(e2i * e2j);
    fail = fail | ~(P >= 0x1p-80) | (D == 0.0);
    const DoubleLanes cond = Q / nonzero2(abs2(D)) * (1.0 + 0x1p-40);
    fail = fail | ~(cond <= 0x1p20);
    // The branch the test takes: v from row i when |E2j| < EPS, else row j.
    const DoubleMask row_i = abs2(e2j) < double(EPS);
    const DoubleLanes pivot = row_i ? abs2(e2i) : abs2(e2j);
    const DoubleLanes other = row_i ? abs2(e1i) : abs2(e1j);
    fail = fail | ~(pivot >= 0x1p-90);
    const DoubleLanes rho = other / nonzero2(pivot) * (1.0 + 0x1p-40);
    const DoubleLanes kappa = 0x1p-21 * cond + 0x1p-23;
    fail = fail | ~(kappa * (1.0 + rho) <= 0.25);
    const DoubleLanes a0 = 2.1 * U * B + rho * U * B + 0x1p-46;
    const DoubleLanes du = (4.0 / 3.0) * (kappa * (2.0 * B + a0) + 0x1p-46);
    const DoubleLanes dv = a0 + rho * du;
    const DoubleLanes h = double(EPS) + 0x1p-22 + du + dv;
    fail = fail | ~(h <= 0.125);

    // The plane's values at v0, v0 + E1 and v0 + E2, and their rounding.
    const DoubleLanes d = -lanes(plane[0].w, plane[1].w);
    DoubleLanes nv0 = {0.0, 0.0}, ne1 = {0.0, 0.0}, ne2 = {0.0, 0.0}, scale = abs2(d);
    for (int a = 0; a < 3; ++a) {
        nv0 += n[a] * v0[a];
        ne1 += n[a] * e1[a];
        ne2 += n[a] * e2[a];
        scale += abs2(n[a]) * (abs2(v0[a]) + A[a]);
    }
    const DoubleLanes s0 = nv0 - d;
    const DoubleLanes s1 = s0 + ne1;
    const DoubleLanes s2 = s0 + ne2;
    const DoubleLanes residual = max2(abs2(s0), max2(abs2(s1), abs2(s2))) + 0x1p-50 * scale + 0x1p-140;
    fail = fail | ~((residual < INF) & (abs2(d) < INF));

    const DoubleLanes mi = (3.0 * h + 0x1p-21) * Ai;
    const DoubleLanes mj = (3.0 * h + 0x1p-21) * Aj;
    const DoubleLanes mk = (3.0 * h + 0x1p-21) * Ak +
                       ((1.0 + 6.0 * h) * residual + 0x1p-21 * abs2(d) + 0x1p-140) / nonzero2(nk) +
                       0x1p-22 * (Ai + Aj);
    const DoubleLanes m = max2(mi, max2(mj, mk)) * (1.0 + 0x1p-30) + 0x1p-120;
    const DoubleLanes none = {INF, INF};
    const DoubleLanes result = zero ? DoubleLanes{0.0, 0.0} : fail ? none : m;
    out[0] = result[0];
    out[1] = result[1];
}

// The margins as kept per node of triangles first and first + 1 (those
// below `triangles`), from their world vertices and face planes as
// get_triangle_face gives them at the current pose (world data stored,
// `readable` the mesh-wide part of its check): the plane is computed from
// the vertices, which is what the plane cache holds when it holds this
// pose's entry. A triangle get_triangle_face reads as all zero, and a lane
// past the end, is given zero data (margin 0). Each also keeps the normal
// the test works with, -plane.xyz.
struct TriangleKept {
    CREAL margin;
    Vec3 normal;
};

void triangle_margins_kept(const MeshData& mesh, bool readable, CUINT32 triangles, CUINT32 first, TriangleKept* kept) {
    Vec3 v[2][3];
    Vec4 plane[2];
    for (int l = 0; l < 2; ++l) {
        const CUINT32 t = first + static_cast<CUINT32>(l);
        if (!readable || !(t < triangles) || !(t < mesh.planes_count)) {
            for (int c = 0; c < 3; ++c) v[l][c] = Vec3{0.0f, 0.0f, 0.0f};
            plane[l] = Vec4{0.0f, 0.0f, 0.0f, 0.0f};
            continue;
        }
        // The corners go through a local array the plane is computed from
        // (kept in registers) rather than being read back from v.
        Vec3 corners[3];
        mesh_triangle_corners_read(mesh, static_cast<const char*>(mesh.transformed_vertices.data), t, corners);
        plane[l] = triangle_face_plane(corners);
        for (int c = 0; c < 3; ++c) v[l][c] = corners[c];
    }
    double margin[2];
    triangle_margin_pair(v, plane, margin);
    for (int l = 0; l < 2 && first + static_cast<CUINT32>(l) < triangles; ++l) {
        kept[l].margin = std::isnan(margin[l]) ? std::numeric_limits<CREAL>::infinity() : margin_to_float(margin[l]);
        kept[l].normal = Vec3{-plane[l].x, -plane[l].y, -plane[l].z};
    }
}

// Bounds on the normals the test works with under a node, per axis: the
// least and the largest component over its triangles whose normal has no
// NaN component (the test never accepts the others: direction . n is NaN
// there, and so are t and the barycentric values). An empty range (lo >
// hi) when there is none.
struct NormalRange {
    CREAL lo[3];
    CREAL hi[3];
};

void normal_range_add(NormalRange& r, const Vec3& n) {
    if (std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z)) return;
    const CREAL c[3] = {n.x, n.y, n.z};
    for (int a = 0; a < 3; ++a) {
        r.lo[a] = c[a] < r.lo[a] ? c[a] : r.lo[a];
        r.hi[a] = c[a] > r.hi[a] ? c[a] : r.hi[a];
    }
}

void normal_range_join(NormalRange& r, const NormalRange& o) {
    for (int a = 0; a < 3; ++a) {
        r.lo[a] = o.lo[a] < r.lo[a] ? o.lo[a] : r.lo[a];
        r.hi[a] = o.hi[a] > r.hi[a] ? o.hi[a] : r.hi[a];
    }
}

// A node's range in steps of 1 / RAY_NORMAL_STEPS rounded outward, into
// lane c of `facing`; false when a bound lies beyond +-1 (the walks then
// do not use the ranges at this pose). An empty range is kept as 0 on
// every axis: no triangle under the node can be accepted, so the walk may
// leave it out whatever the ray.
bool normal_range_keep(const NormalRange& r, RayNodeQuad& facing, int c) {
    const double steps = RAY_NORMAL_STEPS;
    const bool empty = r.lo[0] > r.hi[0];
    for (int a = 0; a < 3; ++a) {
        // The products are exact: a float times a number of 7 bits. Within
        // the steps the conversion to int truncates; one step more or less
        // makes the floor and the ceiling.
        const double lo = empty ? 0.0 : double(r.lo[a]) * steps;
        const double hi = empty ? 0.0 : double(r.hi[a]) * steps;
        if (!(lo >= -steps && hi <= steps)) return false;
        int l = static_cast<int>(lo), h = static_cast<int>(hi);
        l -= double(l) > lo ? 1 : 0;
        h += double(h) < hi ? 1 : 0;
        facing.normal[0][a][c] = static_cast<std::int8_t>(l);
        facing.normal[1][a][c] = static_cast<std::int8_t>(h);
    }
    return true;
}

// The triangles under each node: order[first[n] .. first[n] + count[n]).
// Children come after their parent, so one backward pass sees every child
// before its parent; a left child's triangles come first.
struct NodeSpans {
    ScratchArray<CUINT32> first, count;
    explicit NodeSpans(const MeshBvh& bvh) : first(bvh.node_count), count(bvh.node_count) {
        for (CUINT32 n = bvh.node_count; n-- > 0;) {
            const BvhNode& node = bvh.nodes[n];
            first.items[n] = node.count > 0 ? node.first : first.items[node.first];
            count.items[n] = node.count > 0 ? node.count : count.items[node.first] + count.items[node.first + 1];
        }
    }
};

// The nodes of the record of inner node n: its two children, then, while
// fewer than four, the inner node among them of largest model box surface
// (the first such on ties) replaced by its two children. The hierarchy is
// never refitted, so neither is this choice.
int ray_quad_lanes(const MeshBvh& bvh, CUINT32 n, CUINT32 lanes[4]) {
    lanes[0] = bvh.nodes[n].first;
    lanes[1] = bvh.nodes[n].first + 1;
    int used = 2;
    while (used < 4) {
        int widest = -1;
        double widest_area = 0.0;
        for (int c = 0; c < used; ++c) {
            const BvhNode& node = bvh.nodes[lanes[c]];
            if (node.count > 0) continue;
            const double x = double(node.hi[0]) - double(node.lo[0]);
            const double y = double(node.hi[1]) - double(node.lo[1]);
            const double z = double(node.hi[2]) - double(node.lo[2]);
            const double area = x * y + y * z + z * x;
            if (widest < 0 || area > widest_area) {
                widest = c;
                widest_area = area;
            }
        }
        if (widest < 0) break;
        const CUINT32 first = bvh.nodes[lanes[widest]].first;
        lanes[widest] = first;
        lanes[used++] = first + 1;
    }
    return used;
}

// Calls record(q, lanes, used, refs) for the record q of the root (record
// 0) and of every inner node in a lane with more than RAY_LEAF_MOST
// triangles, numbered as they are reached depth first, so that a record's
// children lie near it. refs[c] is what lane c holds.
template <typename Record>
CUINT32 ray_quads_each(const MeshBvh& bvh, Record record) {
    if (bvh.node_count == 0 || bvh.nodes[0].count > 0) return 0;
    const NodeSpans spans(bvh);
    struct Todo {
        CUINT32 node, quad;
    };
    Todo todo[RAY_WALK_STACK];
    int top = 0;
    todo[top++] = Todo{0, 0};
    CUINT32 next = 1;
    while (top > 0) {
        const Todo at = todo[--top];
        CUINT32 lanes[4];
        CUINT32 refs[4];
        const int used = ray_quad_lanes(bvh, at.node, lanes);
        for (int c = 0; c < used; ++c) {
            const CUINT32 count = spans.count.items[lanes[c]];
            if (count <= RAY_LEAF_MOST) {
                refs[c] = RAY_LEAF_FLAG | count << 28 | spans.first.items[lanes[c]];
            } else {
                refs[c] = next;
                todo[top++] = Todo{lanes[c], next++};
            }
        }
        record(at.quad, lanes, used, refs);
    }
    return next;
}

CUINT32 ray_quad_count(const MeshBvh& bvh) {
    return ray_quads_each(bvh, [](CUINT32, const CUINT32*, int, const CUINT32*) {});
}

// What records keep whatever the pose (the hierarchy is never refitted):
// each lane's node, what it holds and its least index.
void ray_quads_shape(MeshData& mesh) {
    ray_quads_each(mesh.bvh, [&](CUINT32 q, const CUINT32* lanes, int used, const CUINT32* refs) {
        RayNodeQuad& quad = mesh.ray_quads[q];
        for (int c = 0; c < 4; ++c) {
            const bool node = c < used;
            quad.node[c] = lanes[node ? c : 0];
            quad.ref[c] = node ? refs[c] : RAY_NO_NODE;
            quad.least[c] = node ? mesh.bvh.least[quad.node[c]] : UINT32_MAX;
        }
    });
}

// The records of the current pose from the fitted node boxes and the
// nodes' margins and normal ranges; returns whether every range was kept.
bool ray_quads_write(MeshData& mesh, const CREAL* margins, const NormalRange* normals) {
    bool facing = true;
    for (CUINT32 q = 0; q < mesh.ray_quad_count; ++q) {
        RayNodeQuad& quad = mesh.ray_quads[q];
        for (int c = 0; c < 4; ++c) {
            const CUINT32 n = quad.node[c];
            const aabb3f& b = mesh.node_boxes[n];
            quad.lo[0][c] = b.minX, quad.hi[0][c] = b.maxX;
            quad.lo[1][c] = b.minY, quad.hi[1][c] = b.maxY;
            quad.lo[2][c] = b.minZ, quad.hi[2][c] = b.maxZ;
            quad.margin[c] = margins[n];
            if (!normal_range_keep(normals[n], quad, c)) facing = false;
        }
    }
    return facing;
}

}  // namespace

double ray_triangle_margin(const TriangleData& triangle) {
    const Vec3 v[2][3] = {{triangle.vertices[0], triangle.vertices[1], triangle.vertices[2]},
                          {triangle.vertices[0], triangle.vertices[1], triangle.vertices[2]}};
    const Vec4 plane[2] = {triangle.plane, triangle.plane};
    double margin[2];
    triangle_margin_pair(v, plane, margin);
    return margin[0];
}

bool mesh_ray_margins_make(MeshData& mesh, std::uint64_t rays) {
    if (mesh.node_fitted_epoch != mesh.epoch || !mesh_world_stored(mesh)) return false;
    if (mesh.ray_quads != nullptr && mesh.ray_margin_epoch == mesh.epoch) return true;
    if (mesh.ray_margin_owner != &mesh) return false;
    if (mesh.ray_count_epoch != mesh.epoch) {
        mesh.ray_count_epoch = mesh.epoch;
        mesh.ray_count = 0;
    }
    mesh.ray_count += rays;
    const MeshBvh& bvh = mesh.bvh;
    const CUINT32 triangles = mesh_triangle_count(mesh);
    if (mesh.ray_count < triangles / RAY_RECORD_TRIANGLES_PER_RAY) return false;
    // Leaf references keep first in 28 bits and count in 3.
    if (triangles > RAY_LEAF_FIRST_MASK || BVH_LEAF_SIZE > RAY_LEAF_MOST) return false;
    // The triangles in index order, two at a time (their vertices are read
    // in about that order), then the nodes: children come after their
    // parent, so one backward pass sees every child before its parent.
    const bool readable = mesh.indices.data && mesh.transformed_vertices.data && mesh.vertices.data &&
                          mesh.plane_pages != nullptr;
    ScratchArray<TriangleKept> per_triangle(triangles);
    for (CUINT32 t = 0; t < triangles; t += 2) triangle_margins_kept(mesh, readable, triangles, t, per_triangle.items + t);
    ScratchArray<CREAL> per_node(bvh.node_count);
    ScratchArray<NormalRange> ranges(bvh.node_count);
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        CREAL m = 0.0f;
        NormalRange& range = ranges.items[n];
        for (int a = 0; a < 3; ++a) {
            range.lo[a] = std::numeric_limits<CREAL>::infinity();
            range.hi[a] = -std::numeric_limits<CREAL>::infinity();
        }
        if (node.count == 0) {
            const CREAL a = per_node.items[node.first], b = per_node.items[node.first + 1];
            m = a > b ? a : b;
            normal_range_join(range, ranges.items[node.first]);
            normal_range_join(range, ranges.items[node.first + 1]);
        } else {
            for (CUINT32 q = node.first; q < node.first + node.count; ++q) {
                const TriangleKept& kept = per_triangle.items[bvh.order[q]];
                m = kept.margin > m ? kept.margin : m;
                normal_range_add(range, kept.normal);
            }
        }
        per_node.items[n] = m;
    }
    if (mesh.ray_quads == nullptr) {
        // The hierarchy's shape never changes: the block made for the
        // first pose serves every later one.
        const CUINT32 count = ray_quad_count(bvh);
        void* block = std::aligned_alloc(alignof(RayNodeQuad), sizeof(RayNodeQuad) * (count > 0 ? count : 1));
        if (block == nullptr) throw std::bad_alloc();
        mesh.ray_quads = static_cast<RayNodeQuad*>(block);
        mesh.ray_quad_count = count;
        ray_quads_shape(mesh);
    }
    mesh.ray_facing = bvh.nodes[0].count == 0 && ray_quads_write(mesh, per_node.items, ranges.items);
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
