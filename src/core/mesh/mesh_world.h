// Internal to the mesh unit and its queries: the per-vertex transform both
// the full update and the on-demand path use, the start of a new pose, and
// the conservative world box of a hierarchy node.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "../geometry/lanes.h"
#include "mesh.h"

namespace colmesh {

// Row r of the transform applied as ((m_r1*y + m_r0*x) + m_r2*z) + m_r3,
// in float, each product and sum rounded as written.
inline Vec3 transform_point(const CREAL* m, const Vec3& p) {
    Vec3 r;
    r.x = ((m[1] * p.y + m[0] * p.x) + m[2] * p.z) + m[3];
    r.y = ((m[5] * p.y + m[4] * p.x) + m[6] * p.z) + m[7];
    r.z = ((m[9] * p.y + m[8] * p.x) + m[10] * p.z) + m[11];
    return r;
}

inline CREAL min3(CREAL a, CREAL b, CREAL c) {
    CREAL r = a;
    if (b < r) r = b;
    if (c < r) r = c;
    return r;
}

inline CREAL max3(CREAL a, CREAL b, CREAL c) {
    CREAL r = a;
    if (b > r) r = b;
    if (c > r) r = c;
    return r;
}

// The box of a triangle from its three world vertices.
inline aabb3f triangle_box(const Vec3& a, const Vec3& b, const Vec3& c) {
    return aabb3f{min3(a.x, b.x, c.x), max3(a.x, b.x, c.x), min3(a.y, b.y, c.y),
                  max3(a.y, b.y, c.y), min3(a.z, b.z, c.z), max3(a.z, b.z, c.z)};
}

// Starts the epoch of the matrix now in mesh.transform: every stamp becomes
// stale, written boxes are forgotten (the pose's boxes replace them), and
// whether world data can be computed locally is decided for this pose.
void mesh_world_begin_pose(MeshData& mesh);

// A box in world coordinates that contains the world box of every triangle
// under `node` (an entry of mesh.bvh.nodes) at the mesh's current pose
// (valid when MESH_POSE_LOCAL is set). Along each world axis the exact
// bound of the node's vertices is at most three terms of the node's model
// box faces and corner values (the pose's split of the matrix row,
// mesh_world.cpp), far tighter than the image of the box alone when the
// pose turns the mesh; computed in double and widened by a bound on the
// float rounding of transform_point (the pose slack, which also covers
// the few double roundings here and the rounding to float). Written out
// inline: the walks compute one for nearly every node they open.
//
// The terms, per world axis j: hi[j] and lo[j] from the node's faces
// (face[0..2] its lo, face[3..5] its hi) and its corner values
// (corner(k) the k-th), as doubles or as lanes of siblings (DoubleLanes,
// each lane the same expressions in the same order, so the same bits).
template <typename D, typename Corner>
inline void mesh_node_world_bounds(const MeshData& mesh, const D (&face)[6], Corner corner, D (&lo)[3], D (&hi)[3]) {
    D bound[6];
#pragma GCC unroll 6
    for (int e = 0; e < 6; ++e) {
        const MeshData::SupportTerms& t = mesh.support[e];
        bound[e] = (t.coef[0] * face[t.face[0]] + t.coef[1] * face[t.face[1]]) + t.coef[2] * corner(t.corner);
    }
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
        const double t = mesh.pose[4 * j + 3];
        hi[j] = (t + bound[2 * j]) + mesh.pose_slack[j];
        lo[j] = (t - bound[2 * j + 1]) - mesh.pose_slack[j];
    }
}

inline aabb3f mesh_node_world_box(const MeshData& mesh, const BvhNode& node) {
    const std::size_t n = static_cast<std::size_t>(&node - mesh.bvh.nodes);
    const CREAL* corner = &mesh.bvh.corners[BVH_CORNER_VALUES * n];
    const double face[6] = {double(node.lo[0]), double(node.lo[1]), double(node.lo[2]),
                            double(node.hi[0]), double(node.hi[1]), double(node.hi[2])};
    double lo[3], hi[3];
    mesh_node_world_bounds(mesh, face, [corner](int k) { return double(corner[k]); }, lo, hi);
    return aabb3f{static_cast<CREAL>(lo[0]), static_cast<CREAL>(hi[0]), static_cast<CREAL>(lo[1]),
                  static_cast<CREAL>(hi[1]), static_cast<CREAL>(lo[2]), static_cast<CREAL>(hi[2])};
}

// mesh_node_world_box of siblings c and c + 1 at once, lane k for node
// c + k.
inline void mesh_node_world_box_pair(const MeshData& mesh, CUINT32 c, aabb3f out[2]) {
    const BvhNode* node = &mesh.bvh.nodes[c];
    const CREAL* corner = &mesh.bvh.corners[BVH_CORNER_VALUES * std::size_t{c}];
    DoubleLanes face[6];
    for (int i = 0; i < 3; ++i) {
        face[i] = DoubleLanes{double(node[0].lo[i]), double(node[1].lo[i])};
        face[3 + i] = DoubleLanes{double(node[0].hi[i]), double(node[1].hi[i])};
    }
    DoubleLanes lo[3], hi[3];
    mesh_node_world_bounds(
        mesh, face, [corner](int k) { return DoubleLanes{double(corner[k]), double(corner[BVH_CORNER_VALUES + k])}; },
        lo, hi);
    for (int k = 0; k < 2; ++k)
        out[k] = aabb3f{static_cast<CREAL>(lo[0][k]), static_cast<CREAL>(hi[0][k]), static_cast<CREAL>(lo[1][k]),
                        static_cast<CREAL>(hi[1][k]), static_cast<CREAL>(lo[2][k]), static_cast<CREAL>(hi[2][k])};
}

// The same bound from the node's model box alone: the exact image of the
// box, computed in double and widened by the pose slack. It reads only the
// node record, so the sphere and capsule walks, which open each node about
// once at a fresh pose and store nothing, use it: the tighter box above
// costs a further cache line per node, which such a compact query does not
// earn back. Both hold every triangle box under the node, so a walk's
// results do not depend on which it reads.
inline aabb3f mesh_node_image_box(const MeshData& mesh, const BvhNode& node) {
    // Centre and half extent times two; the halving is folded into the
    // products (exact: a power of two).
    const double c0 = double(node.lo[0]) + double(node.hi[0]);
    const double c1 = double(node.lo[1]) + double(node.hi[1]);
    const double c2 = double(node.lo[2]) + double(node.hi[2]);
    const double h0 = double(node.hi[0]) - double(node.lo[0]);
    const double h1 = double(node.hi[1]) - double(node.lo[1]);
    const double h2 = double(node.hi[2]) - double(node.lo[2]);
    const double* m = mesh.pose;
    const double* a = mesh.pose_abs;
    const double* slack = mesh.pose_slack;
    const double x = 0.5 * (m[0] * c0 + m[1] * c1 + m[2] * c2) + m[3];
    const double y = 0.5 * (m[4] * c0 + m[5] * c1 + m[6] * c2) + m[7];
    const double z = 0.5 * (m[8] * c0 + m[9] * c1 + m[10] * c2) + m[11];
    const double wx = 0.5 * (a[0] * h0 + a[1] * h1 + a[2] * h2) + slack[0];
    const double wy = 0.5 * (a[4] * h0 + a[5] * h1 + a[6] * h2) + slack[1];
    const double wz = 0.5 * (a[8] * h0 + a[9] * h1 + a[10] * h2) + slack[2];
    return aabb3f{static_cast<CREAL>(x - wx), static_cast<CREAL>(x + wx), static_cast<CREAL>(y - wy),
                  static_cast<CREAL>(y + wy), static_cast<CREAL>(z - wz), static_cast<CREAL>(z + wz)};
}

// Upper bounds on the world extent along x (out[0]) and z (out[1]) of the
// box of any triangle under node n at the current pose (MESH_POSE_LOCAL):
// the exact image of a model box of the node's widest extents has width
// sum |m| w, and each float vertex coordinate lies within the pose slack
// of its exact value, so a float box is wider by at most twice that.
inline void mesh_node_world_widths(const MeshData& mesh, CUINT32 n, double out[2]) {
    const CREAL* w = &mesh.bvh.widths[3 * std::size_t{n}];
    const double* x = &mesh.pose_abs[0];
    const double* z = &mesh.pose_abs[8];
    out[0] = (x[0] * w[0] + x[1] * w[1] + x[2] * w[2]) * (1.0 + 0x1p-40) + 2.0 * mesh.pose_slack[0];
    out[1] = (z[0] * w[0] + z[1] * w[1] + z[2] * w[2]) * (1.0 + 0x1p-40) + 2.0 * mesh.pose_slack[2];
}

// Before a walk of the hierarchy (work data locked): once the walks at this
// pose have done about as much work as fitting would cost (the boxes they
// computed and the node boxes they read back: mesh_world.cpp), every node
// box is fitted to the pose's triangle boxes in one pass
// (mesh_node_boxes_fit), so that later walks read exact, tighter boxes.
// Only the work of earlier walks counts, and reads only from the second
// walk at a pose until the fit, so a mesh moved before every query never
// pays for that pass (nor for counting its reads); one queried often at
// one pose pays it once. Inline for the fitted pose, where there is
// nothing to do: every walk asks this first.
void mesh_node_boxes_count_or_fit(MeshData& mesh);
inline void mesh_node_boxes_prepare(MeshData& mesh) {
    if (mesh.node_fitted_epoch != mesh.epoch) mesh_node_boxes_count_or_fit(mesh);
}

// Fits every node box of the current pose to its triangle boxes at once
// (work data locked), computing first every world vertex and triangle box
// in one pass over the arrays when the mesh is stale (mesh_world_fill).
void mesh_node_boxes_fit(MeshData& mesh);

// Computes every world vertex and triangle box of the current pose in
// order, with the same expressions as the full update, and marks them all
// current (MESH_WORLD_FILLED). Work data locked; does nothing unless the
// mesh is stale and its arrays are the packed ones the on-demand path
// reads.
void mesh_world_fill(MeshData& mesh);

// Box t from the three world vertices of triangle t, for t below `count`
// (the full update's box pass and mesh_world_fill).
void mesh_compute_triangle_boxes(MeshData& mesh, CUINT32 count);

}  // namespace colmesh

namespace colmesh {

// World vertex i of the current pose: read when the mesh is up to date or
// the vertex was computed for this pose, otherwise computed from the model
// vertex (exactly as the full update computes it) and stamped. The work
// data must be locked; i below the vertex count.
inline Vec3 mesh_world_vertex(MeshData& mesh, CUINT32 i) {
    char* world = static_cast<char*>(mesh.transformed_vertices.data) + std::size_t{i} * sizeof(Vec3);
    Vec3 v;
    if (!(mesh.flags & MESH_NEEDS_UPDATE) || (mesh.world_flags & MESH_WORLD_FILLED) ||
        mesh.vertex_epoch[i] == mesh.epoch) {
        std::memcpy(&v, world, sizeof v);
        return v;
    }
    Vec3 p;
    std::memcpy(&p, static_cast<const char*>(mesh.vertices.data) + std::size_t{i} * sizeof(Vec3), sizeof p);
    v = transform_point(mesh.transform.m, p);
    std::memcpy(world, &v, sizeof v);
    mesh.vertex_epoch[i] = mesh.epoch;
    return v;
}

// World box t of the current pose, in the mesh's box storage, computed
// from the world vertices and stamped on first use. Only while the boxes
// hold no outside writes (mesh_world_local); work data locked. The check
// is inline, since the walks read boxes far more often than they compute
// them; the computation is out of line (mesh_world_box_compute).
const aabb3f& mesh_world_box_compute(MeshData& mesh, CUINT32 t);

inline const aabb3f& mesh_world_box(MeshData& mesh, CUINT32 t) {
    if (!(mesh.flags & MESH_NEEDS_UPDATE) || (mesh.world_flags & MESH_WORLD_FILLED) || mesh.box_epoch[t] == mesh.epoch)
        return mesh.box_set.boxes[t];
    return mesh_world_box_compute(mesh, t);
}

// Holds a mesh's work-data lock for a scope.
struct MeshWorkLock {
    MeshData& mesh;
    explicit MeshWorkLock(MeshData& m) : mesh(m) { lock_mesh_work_data(mesh); }
    ~MeshWorkLock() { unlock_mesh_work_data(mesh); }
    MeshWorkLock(const MeshWorkLock&) = delete;
    MeshWorkLock& operator=(const MeshWorkLock&) = delete;
};

// The world box of node n for a walk (work data locked), computed once per
// pose: for a leaf the union of its triangles' world boxes, for an inner
// node mesh_node_world_box. Inline check, out-of-line computation as for
// mesh_world_box.
const aabb3f& mesh_node_box_compute(MeshData& mesh, CUINT32 n);

// Counts k node boxes read back from their stamps towards the fit
// (mesh_node_boxes_prepare).
inline void mesh_node_reads_count(MeshData& mesh, CUINT32 k) {
    if (mesh.node_reads_epoch == mesh.epoch) mesh.node_reads += k;
}

inline const aabb3f& mesh_node_box(MeshData& mesh, CUINT32 n) {
    if (mesh.node_epoch[n] == mesh.epoch) {
        mesh_node_reads_count(mesh, 1);
        return mesh.node_boxes[n];
    }
    return mesh_node_box_compute(mesh, n);
}

// The computation of mesh_node_box_compute for an inner node n (`node`),
// inline for the dual walks, which compute one for nearly every node they
// open at a fresh pose.
inline const aabb3f& mesh_inner_node_box_compute(MeshData& mesh, CUINT32 n, const BvhNode& node) {
    aabb3f& box = mesh.node_boxes[n];
    box = mesh_node_world_box(mesh, node);
    mesh.node_epoch[n] = mesh.epoch;
    mesh.node_work += 1;
    return box;
}

// The same for two inner siblings c and c + 1 at once.
inline void mesh_inner_node_boxes_compute(MeshData& mesh, CUINT32 c) {
    mesh_node_world_box_pair(mesh, c, &mesh.node_boxes[c]);
    mesh.node_epoch[c] = mesh.epoch;
    mesh.node_epoch[c + 1] = mesh.epoch;
    mesh.node_work += 2;
}

// ---- world data for one use ----
// A single-shape query reads each node, box and vertex it needs about once,
// and a mesh moved before every query is queried once per pose: for the
// first query at a pose, a stamp read and a store cost more than computing
// the value again. These readers give the values of the caching readers
// above, bit for bit (the same expressions of the same model data and
// pose), from storage when all of it holds the pose (the mesh is up to
// date, filled or, for nodes, fitted) and computed without storing
// otherwise. What they compute counts towards the fit of
// mesh_node_boxes_prepare. Later ray queries at the same pose cache as
// usual; the sphere and capsule walks read this way until the fit.

// True when no single-shape query has found candidates at this pose yet
// (the candidate searches mark it when they finish).
inline bool mesh_pose_unwalked(const MeshData& mesh) { return !(mesh.world_flags & MESH_POSE_WALKED); }

inline bool mesh_world_stored(const MeshData& mesh) {
    return !(mesh.flags & MESH_NEEDS_UPDATE) || (mesh.world_flags & MESH_WORLD_FILLED);
}

// Whether a shape query should read triangle t's planes through the plane
// cache: when every world vertex and box of the pose is in storage the
// pose is being queried often (or was brought up to date), and planes
// computed once serve the queries after; at a fresh pose a candidate's
// planes are computed from its vertices and not kept.
inline bool mesh_planes_cacheable(const MeshData& mesh, CUINT32 t) {
    return mesh_world_stored(mesh) && mesh.plane_pages != nullptr && t < mesh.planes_count;
}

// The corners of triangle t as they lie in `vertices` (the packed world or
// model vertex array a walk reads, 12 bytes each), in corner order.
inline void mesh_triangle_corners_read(const MeshData& mesh, const char* vertices, CUINT32 t, Vec3 out[3]) {
    CUINT32 corner[3];
    std::memcpy(corner, static_cast<const char*>(mesh.indices.data) + std::size_t{t} * 3 * sizeof(CUINT32),
                sizeof corner);
    for (int j = 0; j < 3; ++j) std::memcpy(&out[j], vertices + std::size_t{corner[j]} * sizeof(Vec3), sizeof(Vec3));
}

// Node n's world box for the shape walks: the fitted box once the pose's
// node boxes are fitted (`fitted`), otherwise the image of its model box,
// computed without storing it and counted towards the fit.
inline aabb3f mesh_shape_node_box(MeshData& mesh, CUINT32 n, bool fitted) {
    if (fitted) return mesh.node_boxes[n];
    mesh.node_work += 1;
    return mesh_node_image_box(mesh, mesh.bvh.nodes[n]);
}

// World vertex i, as mesh_world_vertex gives it, without storing it.
inline Vec3 mesh_world_vertex_once(const MeshData& mesh, CUINT32 i) {
    Vec3 v;
    if (mesh_world_stored(mesh)) {
        std::memcpy(&v, static_cast<const char*>(mesh.transformed_vertices.data) + std::size_t{i} * sizeof(Vec3),
                    sizeof v);
        return v;
    }
    std::memcpy(&v, static_cast<const char*>(mesh.vertices.data) + std::size_t{i} * sizeof(Vec3), sizeof v);
    return transform_point(mesh.transform.m, v);
}

// World box t, as mesh_world_box gives it, without storing it.
inline aabb3f mesh_world_box_once(MeshData& mesh, CUINT32 t) {
    if (mesh_world_stored(mesh)) return mesh.box_set.boxes[t];
    CUINT32 corner[3];
    std::memcpy(corner, static_cast<const char*>(mesh.indices.data) + std::size_t{t} * 3 * sizeof(CUINT32),
                sizeof corner);
    mesh.node_work += 1;
    return triangle_box(mesh_world_vertex_once(mesh, corner[0]), mesh_world_vertex_once(mesh, corner[1]),
                        mesh_world_vertex_once(mesh, corner[2]));
}

// A world box of node n holding its triangles' world boxes (the fitted box
// once the pose's node boxes are fitted; otherwise the union of the boxes
// of a leaf, or mesh_node_world_box of an inner node), without storing it.
inline aabb3f mesh_node_box_once(MeshData& mesh, CUINT32 n) {
    if (mesh.node_fitted_epoch == mesh.epoch) return mesh.node_boxes[n];
    const BvhNode& node = mesh.bvh.nodes[n];
    mesh.node_work += 1;
    if (node.count == 0) return mesh_node_world_box(mesh, node);
    const CUINT32* order = mesh.bvh.order;
    aabb3f box = mesh_world_box_once(mesh, order[node.first]);
    for (CUINT32 k = node.first + 1; k < node.first + node.count; ++k)
        box = aabb_union(box, mesh_world_box_once(mesh, order[k]));
    return box;
}

// The readers a walk uses: one-use ones (Once) or the caching ones.
template <bool Once>
inline aabb3f mesh_walk_world_box(MeshData& mesh, CUINT32 t) {
    if constexpr (Once)
        return mesh_world_box_once(mesh, t);
    else
        return mesh_world_box(mesh, t);
}

template <bool Once>
inline aabb3f mesh_walk_node_box(MeshData& mesh, CUINT32 n) {
    if constexpr (Once)
        return mesh_node_box_once(mesh, n);
    else
        return mesh_node_box(mesh, n);
}

// Whether a walk tests node n's box before entering it. In a pose's first
// query a leaf's box would be the union of the very triangle boxes the
// leaf's own tests compute next, so the walk enters leaves untested there
// (the node tests only filter; the triangle tests decide).
template <bool Once>
inline bool mesh_walk_tests_node(const MeshData& mesh, CUINT32 n) {
    if constexpr (Once)
        return mesh.node_fitted_epoch == mesh.epoch || mesh.bvh.nodes[n].count == 0;
    else
        return true;
}

// The first-only form of mesh_box_candidates: calls accept(candidate) for
// candidates of that list (not all of them, in no fixed order) and returns
// the least triangle index for which accept returned true, or
// BOX_FIRST_NONE. When accept's answer depends on its candidate alone,
// that is the first candidate of the list that accept accepts; accept may
// be called for candidates after it, each with an index below every index
// accepted before.
constexpr CUINT32 BOX_FIRST_NONE = 0xFFFFFFFFu;

template <typename Accept>
CUINT32 mesh_box_first(MeshData& mesh, const aabb3f& box, Accept accept);

// A segment origin + t * direction, 0 <= t <= max_t, prepared for testing
// node boxes: a conservative form of segment_meets_box (which divides by
// the direction in float) that multiplies by the inverse in double and
// allows for the float rounding of the exact test, so it passes every box
// holding a box the exact test passes.
struct SegmentProbe {
    CREAL origin_f[3];
    double origin[3];
    double inverse[3];
    bool parallel[3];
    double max_t;
    double slack;
};


// World magnitudes up to this bound keep every float product and sum of
// transform_point far from overflow.
constexpr double LOCAL_MAGNITUDE_LIMIT = 0x1p100;

// Without an exit per value (every pose asks it of its matrix): a float
// is finite unless all its exponent bits are set.
inline bool all_finite(const CREAL* m, int count) {
    bool finite = true;
    for (int i = 0; i < count; ++i) finite &= (std::bit_cast<std::uint32_t>(m[i]) & 0x7f800000u) != 0x7f800000u;
    return finite;
}

// True when the segment query may walk the hierarchy: world data local,
// origin and direction finite, and max_t finite or +inf with the origin
// near enough that no quotient of the float slab test overflows
// (below): the probes' conservative form of the test needs both.
inline bool mesh_segment_walkable(const MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t) {
    // Rays with NaN or infinite origin or direction, or a NaN or -inf
    // max_t, take the scan. A max_t of +inf keeps the float test's t
    // finite only while no quotient fl(fl(bound - o) / d) overflows: world
    // boxes of a local pose lie within about 2^100 of zero, so with every
    // |o| <= 2^100 each difference is below 2^101.1 and, with |d| >= 1e-7
    // > 2^-23.3 on every axis the test divides by, each quotient below
    // 2^124.4. A finite max_t needs no such bound (segment_probe). Inline:
    // every ray query asks it first.
    const CREAL ray[6] = {origin.x, origin.y, origin.z, direction.x, direction.y, direction.z};
    if (!mesh_world_local(mesh) || !all_finite(ray, 6)) return false;
    if (std::isfinite(max_t)) return true;
    if (!(max_t > 0.0f)) return false;
    const double near = LOCAL_MAGNITUDE_LIMIT;
    return std::fabs(origin.x) <= near && std::fabs(origin.y) <= near && std::fabs(origin.z) <= near;
}

// Walks the hierarchy along the segment (mesh_segment_walkable, work data
// locked) and calls visit(t) for every triangle whose world box passes
// segment_meets_box, in no particular order. Subtrees are walked in order
// of their least triangle index, and a subtree is left out once its least
// index is not below limit() (which may fall as the walk goes on). With
// limit nullptr every subtree is walked, in no particular order.
template <typename Visit, typename Limit>
void mesh_segment_walk(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t, Visit visit,
                       Limit limit);

}  // namespace colmesh

#include "../geometry/segment_box.h"

namespace colmesh {

// Why the probe passes every box N holding a box B that the exact test
// passes. The exact test computes each t as q = fl(fl(bound - o) / d),
// within 2^-22.9 |Q| + 2^-149 of the exact quotient Q when q does not
// overflow; the probe computes the quotients for N in double, within
// 2^-50.4 of them relative. The exact test passes B when
// max(0, t1_a) <= min(max_t, t2_b) over the non-parallel axes a, b. For
// N, whose exact quotients are T1_a(N) <= T1_a(B) and T2_b(N) >= T2_b(B),
// take the terms the probe's lo and hi come from:
// - lo = 0: t2_b(B) >= 0, so T2_b(B) >= -2^-149 (rounding keeps the sign,
//   and only an underflow gives 0) and hi >= -2^-148.
// - lo from axis a, hi = max_t: T1_a(B) <= t1_a(B) (1 + 2^-22.9) + 2^-149
//   and t1_a(B) <= max_t = hi.
// - lo from axis a, hi from axis b: 0 <= lo and lo <= T1_a(N) (1 + 2^-50)
//   give T1_a(B) >= -2^-149, so |t1_a(B)| <= t2_b(B) + 2^-149 and
//   t2_b(B) <= T2_b(B) (1 + 2^-22.9) + 2^-149 <= hi (1 + 2^-22.8) + 2^-148.
//   If t2_b(B) overflowed to +inf, then hi >= T2_b(B) (1 - 2^-50) is at
//   least about FLT_MAX, which bounds the finite t1_a(B) <= max_t.
//   So lo <= hi + 2^-21.8 |hi| + 2^-146 plus the double rounding.
// Either way lo <= hi + 2^-20 (|lo| + |hi|) + 2^-100. Nothing there
// depends on max_t itself, which may be +inf (then the overflow of t1_a to
// +inf must be ruled out: mesh_segment_walkable).
inline SegmentProbe segment_probe(const Vec3& origin, const Vec3& direction, CREAL max_t) {
    SegmentProbe p;
    const CREAL o[3] = {origin.x, origin.y, origin.z};
    const CREAL d[3] = {direction.x, direction.y, direction.z};
    for (int a = 0; a < 3; ++a) {
        p.origin_f[a] = o[a];
        p.origin[a] = o[a];
        p.parallel[a] = -SEGMENT_PARALLEL_EPS < d[a] && d[a] < SEGMENT_PARALLEL_EPS;
        p.inverse[a] = p.parallel[a] ? 0.0 : 1.0 / double(d[a]);
    }
    p.max_t = max_t;
    p.slack = 0x1p-20;
    return p;
}

inline bool segment_probe_meets(const SegmentProbe& p, const aabb3f& box) {
    const CREAL mins[3] = {box.minX, box.minY, box.minZ};
    const CREAL maxs[3] = {box.maxX, box.maxY, box.maxZ};
    double lo = 0.0;
    double hi = p.max_t;
    for (int a = 0; a < 3; ++a) {
        if (p.parallel[a]) {
            // The exact test's own comparisons: a larger box fails less.
            if (mins[a] > p.origin_f[a] || p.origin_f[a] > maxs[a]) return false;
            continue;
        }
        double t1 = (double(mins[a]) - p.origin[a]) * p.inverse[a];
        double t2 = (double(maxs[a]) - p.origin[a]) * p.inverse[a];
        if (t1 > t2) std::swap(t1, t2);
        lo = t1 > lo ? t1 : lo;
        hi = t2 < hi ? t2 : hi;
    }
    return lo <= hi + p.slack * (std::fabs(lo) + std::fabs(hi)) + 0x1p-100;
}

template <bool Once, typename Visit, typename Limit>
void mesh_segment_walk_with(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t, Visit& visit,
                            Limit& limit) {
    const SegmentProbe probe = segment_probe(origin, direction, max_t);
    const MeshBvh& bvh = mesh.bvh;
    const char* corners = static_cast<const char*>(mesh.indices.data);
    CUINT32 stack[BVH_MAX_DEPTH + 2];
    int top = 0;
    if (segment_probe_meets(probe, mesh_walk_node_box<Once>(mesh, 0))) stack[top++] = 0;
    while (top > 0) {
        const CUINT32 n = stack[--top];
        constexpr bool ordered = !std::is_same_v<Limit, std::nullptr_t>;
        if constexpr (ordered) {
            if (bvh.least[n] >= limit()) continue;
        }
        const BvhNode& node = bvh.nodes[n];
        if (node.count > 0) {
            // The triangles' boxes and corner numbers (which the visits read
            // first) lie apart in memory: ask for all of them at once.
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                const CUINT32 t = bvh.order[k];
                __builtin_prefetch(&mesh.box_set.boxes[t]);
                if (corners != nullptr) __builtin_prefetch(corners + std::size_t{t} * 3 * sizeof(CUINT32));
            }
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                const CUINT32 t = bvh.order[k];
                if (segment_meets_box(origin, direction, max_t, mesh_walk_world_box<Once>(mesh, t))) visit(t);
            }
            continue;
        }
        // What the children's tests and visits read next, asked for together
        // rather than one after another: their stamps, boxes and records.
        if constexpr (!Once) __builtin_prefetch(&mesh.node_epoch[node.first]);
        __builtin_prefetch(&mesh.node_boxes[node.first]);
        __builtin_prefetch(&mesh.node_boxes[node.first + 1]);
        __builtin_prefetch(&bvh.nodes[node.first]);
        __builtin_prefetch(&bvh.nodes[node.first + 1]);
        // The child with the smaller least index is walked first.
        CUINT32 first = node.first, second = node.first + 1;
        if constexpr (ordered) {
            if (bvh.least[second] < bvh.least[first]) std::swap(first, second);
        }
        for (const CUINT32 c : {second, first})
            if (!mesh_walk_tests_node<Once>(mesh, c) || segment_probe_meets(probe, mesh_walk_node_box<Once>(mesh, c)))
                stack[top++] = c;
    }
}

template <typename Visit, typename Limit>
void mesh_segment_walk(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t, Visit visit,
                       Limit limit) {
    mesh_node_boxes_prepare(mesh);
    if (mesh_pose_unwalked(mesh))
        mesh_segment_walk_with<true>(mesh, origin, direction, max_t, visit, limit);
    else
        mesh_segment_walk_with<false>(mesh, origin, direction, max_t, visit, limit);
    mesh.world_flags |= MESH_POSE_WALKED;
}

}  // namespace colmesh

namespace colmesh {

// Depth first, the child with the smaller least index first, leaving out
// every subtree and triangle whose index cannot beat the best accepted so
// far. Node and triangle boxes are read as in mesh_box_candidates.
template <typename Accept>
CUINT32 mesh_box_first(MeshData& mesh, const aabb3f& box, Accept accept) {
    CUINT32 best = BOX_FIRST_NONE;
    if (!mesh_world_local(mesh)) {
        CandidateList all;
        mesh_box_candidates(mesh, box, all);
        for (const BoxCandidate& c : all)
            if (accept(c)) return c.triangle;
        return best;
    }
    MeshWorkLock lock(mesh);
    mesh_node_boxes_prepare(mesh);
    const MeshBvh& bvh = mesh.bvh;
    const bool fitted = mesh.node_fitted_epoch == mesh.epoch;
    const bool stored = mesh_world_stored(mesh);
    const char* world = static_cast<const char*>(stored ? mesh.transformed_vertices.data : mesh.vertices.data);
    CREAL m[12];
    std::memcpy(m, mesh.transform.m, sizeof m);
    auto node_meets = [&](CUINT32 n) { return aabb_overlap(mesh_shape_node_box(mesh, n, fitted), box); };
    CUINT32 stack[BVH_MAX_DEPTH + 2];
    int top = 0;
    if (node_meets(0)) stack[top++] = 0;
    while (top > 0) {
        const CUINT32 n = stack[--top];
        if (bvh.least[n] >= best) continue;
        const BvhNode& node = bvh.nodes[n];
        if (node.count > 0) {
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                BoxCandidate c;
                c.triangle = bvh.order[k];
                if (c.triangle >= best) continue;
                if (stored && !aabb_overlap(mesh.box_set.boxes[c.triangle], box)) continue;
                mesh_triangle_corners_read(mesh, world, c.triangle, c.vertices);
                if (!stored) {
                    for (Vec3& v : c.vertices) v = transform_point(m, v);
                    mesh.node_work += 1;
                    if (!aabb_overlap(triangle_box(c.vertices[0], c.vertices[1], c.vertices[2]), box)) continue;
                }
                if (accept(static_cast<const BoxCandidate&>(c))) best = c.triangle;
            }
            continue;
        }
        CUINT32 first = node.first, second = node.first + 1;
        if (bvh.least[second] < bvh.least[first]) std::swap(first, second);
        for (const CUINT32 c : {second, first})
            if (bvh.least[c] < best && node_meets(c)) stack[top++] = c;
    }
    mesh.world_flags |= MESH_POSE_WALKED;
    return best;
}

}  // namespace colmesh
