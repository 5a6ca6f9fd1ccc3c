// Bounds on where ray_triangle_hit can accept a hit, the per-pose records
// of the hierarchy that keep them (four nodes to a record), and the two
// walks over those records: the front-to-back walk of the closest-hit
// query that the bounds allow, and the least-index walk of the first hit,
// which also leaves out the nodes whose triangles all face away from the
// ray. Both test a record's four boxes at once in float lanes.
//
// The closest hit is the accepted hit of least t. An accepted hit's t is
// not bounded by its triangle's box as such (the barycentric test accepts
// 1e-7 outside the triangle, and the solve and t are rounded), so a walk
// that leaves out the nodes behind the best hit needs a margin: for every
// triangle a world distance m_T such that the exact point o + t * direction
// of any hit the test accepts lies in the triangle's box grown by m_T plus
// a margin of the ray alone (ray_cast_margin). ray_triangle_margin derives
// m_T; a node keeps the largest m_T below it. Triangles the derivation
// cannot bound get an infinite margin, and their nodes are never left out.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "../geometry/lanes.h"
#include "../mesh/mesh_world.h"
#include "shapes.h"

namespace colmesh {

// Up to four nodes for the ray walks, lane by lane, in three cache lines:
// the children of an inner node, the widest inner one among them split
// into its children while there are fewer than four (so one record stands
// for about two levels of the hierarchy). Per lane: the fitted world box,
// what it holds, the least triangle index below it, the margin (the
// largest m_T below it, rounded up) and the range of the normals below it.
// A lane holds the triangles order[first .. first + count) of a leaf, or
// of an inner node with at most RAY_LEAF_MOST of them (a node's triangles
// lie side by side in order), as LEAF_FLAG | count << 28 | first; another
// inner node as the index of its own record; nothing (RAY_NO_NODE) in the
// lanes left over, whose box repeats lane 0's, so that every box is
// finite. What the closest-hit walk reads (boxes, references, margins)
// fills the first two cache lines; the first-hit walk reads the third too.
struct alignas(64) RayNodeQuad {
    CREAL lo[3][4];  // lo[axis][lane]
    CREAL hi[3][4];
    CUINT32 ref[4];
    CREAL margin[4];
    CUINT32 least[4];
    // normal[0][a][c] <= RAY_NORMAL_STEPS n_a <= normal[1][a][c] for the
    // normal n = -plane.xyz of every triangle under lane c that the test
    // can accept (when mesh.ray_facing).
    std::int8_t normal[2][3][4];
    // The lanes' nodes, which the records of each pose are made from.
    CUINT32 node[4];
};
static_assert(offsetof(RayNodeQuad, least) == 128, "the closest-hit walk's fields in two cache lines");
constexpr int RAY_NORMAL_STEPS = 126;
constexpr CUINT32 RAY_LEAF_FLAG = 0x80000000u;
constexpr CUINT32 RAY_LEAF_FIRST_MASK = 0x0fffffffu;
constexpr CUINT32 RAY_LEAF_MOST = 7;
constexpr CUINT32 RAY_NO_NODE = 0xffffffffu;

// Entries a record walk may hold at once: a record opened takes one entry
// and gives at most four, and a path from the root passes at most
// BVH_MAX_DEPTH records.
constexpr int RAY_WALK_STACK = 3 * static_cast<int>(BVH_MAX_DEPTH) + 4;

// The margin m_T of one triangle (its world vertices and face plane as
// get_triangle_face gives them): 0 for a triangle the test never accepts
// (zero normal), +inf when no bound is proved, otherwise a bound rounded
// up (ray_bounds.cpp derives it).
double ray_triangle_margin(const TriangleData& triangle);

// The margin of the ray for hits with |t| <= tau (ray_bounds.cpp): how far
// the exact point o + t * direction can be from the box of a triangle
// grown by its m_T, from the rounding of t and of the point the test uses.
inline double ray_cast_margin(double origin_norm1, double direction_norm1, double tau) {
    return 0x1p-19 * (origin_norm1 + (std::fabs(tau) + 0x1p-23) * direction_norm1) + 0x1p-120;
}

// A bound on |t| of every hit ray_triangle_hit accepts on a mesh whose
// fitted root box is `root` and whose triangles' margins are at most
// root_margin, or +inf. An accepted hit's exact point x = o + t * direction
// lies in its triangle's box grown by m_T + ray_cast_margin(o1, d1, |t|),
// so in the root box grown by M(t) = root_margin + ray_cast_margin(o1, d1,
// |t|). On the axis k of largest |d_k| (|d_k| >= d1 / 3, d1 computed
// within 2^-52 of the sum): |t| |d_k| = |x_k - o_k| <= W + M(t), W the
// larger of |lo_k - o_k| and |hi_k - o_k|. M(t) grows with |t| at the rate
// 2^-19 d1, below |d_k| / 2^17, so |t| (|d_k| - 2^-19 d1) <= W +
// root_margin + 2^-19 (o1 + 2^-23 d1) + 2^-120: the bound is that quotient.
// Its terms are positive, each of the few double operations is within
// 2^-53 relative, and the result is raised by 2^-40 relative, which
// covers them. Infinite for a zero direction or an unbounded margin.
inline double ray_hit_t_bound(const aabb3f& root, double root_margin, const Vec3& origin, const Vec3& direction,
                              double o1, double d1) {
    const double d[3] = {std::fabs(double(direction.x)), std::fabs(double(direction.y)),
                         std::fabs(double(direction.z))};
    const int k = d[0] >= d[1] && d[0] >= d[2] ? 0 : d[1] >= d[2] ? 1 : 2;
    const double lo[3] = {root.minX, root.minY, root.minZ};
    const double hi[3] = {root.maxX, root.maxY, root.maxZ};
    const double o[3] = {origin.x, origin.y, origin.z};
    const double rate = d[k] - 0x1p-19 * d1;
    if (!(rate > 0.0) || !(root_margin < std::numeric_limits<double>::infinity()))
        return std::numeric_limits<double>::infinity();
    const double w = std::fmax(std::fabs(hi[k] - o[k]), std::fabs(lo[k] - o[k]));
    const double reach = w + root_margin + 0x1p-19 * (o1 + 0x1p-23 * d1) + 0x1p-120;
    return reach / rate * (1.0 + 0x1p-40);
}

// Whether the ray walks may read the node records at the current pose
// (work data locked, mesh_segment_walkable): the node boxes are fitted and
// the records with their margins are current. This record makes them when
// it owns them and `rays` more rays bring the rays cast at the pose to
// the triangle count over RAY_RECORD_TRIANGLES_PER_RAY. Making them costs
// about 110 ns per triangle (bench/ray_records_bench), and a ray on them
// is about 2 us (first hit) to 4 us (closest hit) cheaper than on the
// plain walks on a mesh of 50,000 triangles: they are made once the rays
// already asked would have paid for them at about 4 us each (triangles /
// 40 rays), so a pose asked a few rays keeps the plain walks and one asked
// many pays at most about twice the cheaper choice. A view
// of a mesh never makes them; it uses its source's when they were made for
// the pose before the view was.
// Inline for records already current, the case of every ray but the
// first few at a pose.
constexpr CUINT32 RAY_RECORD_TRIANGLES_PER_RAY = 40;
bool mesh_ray_margins_make(MeshData& mesh, std::uint64_t rays);
inline bool mesh_ray_margins_ready(MeshData& mesh, std::uint64_t rays = 1) {
    if (mesh.node_fitted_epoch == mesh.epoch && mesh.ray_quads != nullptr && mesh.ray_margin_epoch == mesh.epoch &&
        mesh_world_stored(mesh))
        return true;
    return mesh_ray_margins_make(mesh, rays);
}

// The walks' test of a record's four boxes at once, in float lanes: a
// conservative form of segment_meets_box (bit c set for every box holding
// a box the exact test passes) for rays whose origin lies within 2^100 of
// zero (segment_lanes_usable). World boxes of a local pose lie within
// about 2^100 as well, so every difference below is under 2^101.1 and,
// times |1 / d| <= 1e7 on the axes the test divides by, every quotient
// under 2^124.4: nothing overflows. Why the lanes pass every box N holding
// a box B that the exact test passes (SegmentProbe's argument with float
// roundings): the exact test's t = fl(fl(bound - o) / d) lies within
// 2^-23 |Q| + 2^-149 of the exact quotient Q, the lanes' fl(fl(bound - o)
// * fl(1 / d)) within 3.0001 * 2^-24 |Q| + 2^-148 of it. When lo and hi
// come from the axes a and b, the chain from lo to hi (N's entry below
// B's, B's entry below its exit, N's exit above B's) adds at most four
// such errors, each at most about |hi|: lo <= hi + 10.001 * 2^-24 |hi| +
// 2^-145, below 2^-20.6 |hi|; the cases lo = 0 or hi = max_t give less.
// The reach hi + 2^-20 (|lo| + |hi|) + 2^-100, computed in float, loses at
// most 2^-23 (|hi| + its slack) to rounding, so it still exceeds that.
//
// With a margin, lower[c] is at most the least t of the line origin + t *
// direction within box c grown by margin[c] + ray_margin on every side
// (the greatest over the axes of T1 - G, T1 the exact entry into the box
// on the axis and G the growth over |d|), or -inf when no axis bounds it
// (axes the test treats as parallel are left out, which only lowers it).
// On an axis the lanes' entry t1 lies within 3.0001 * 2^-24 |T1| + 2^-148
// of T1, and g = fl(fl(margin + ray_margin) * |fl(1 / d)|) at least
// G (1 - 4.0001 * 2^-24) (every operand positive, ray_margin rounded to
// float); so T1 - G >= (t1 - g) - 7.001 * 2^-24 (|t1| + g) - 2^-147, and
// the bound (t1 - g) - 2^-20 (|t1| + g) - 2^-100, computed in float, is
// lower still: its roundings take at most 2.0001 * 2^-24 (|t1| + g) of
// the 16 * 2^-24 (|t1| + g) it subtracts. An infinite margin makes g and
// the bound infinite, never NaN (t1 is finite).
struct SegmentLanes {
    FloatLanes origin[3];
    FloatLanes direction[3];
    FloatLanes inverse[3];
    FloatLanes inverse_abs[3];
    bool parallel[3];
    FloatLanes max_t;
};

inline bool segment_lanes_usable(const Vec3& origin) {
    return std::fabs(origin.x) <= 0x1p100f && std::fabs(origin.y) <= 0x1p100f && std::fabs(origin.z) <= 0x1p100f;
}

inline SegmentLanes segment_lanes(const Vec3& origin, const Vec3& direction, CREAL max_t) {
    SegmentLanes p;
    const CREAL o[3] = {origin.x, origin.y, origin.z};
    const CREAL d[3] = {direction.x, direction.y, direction.z};
    for (int a = 0; a < 3; ++a) {
        p.parallel[a] = -SEGMENT_PARALLEL_EPS < d[a] && d[a] < SEGMENT_PARALLEL_EPS;
        p.origin[a] = FloatLanes{o[a], o[a], o[a], o[a]};
        p.direction[a] = FloatLanes{d[a], d[a], d[a], d[a]};
        const CREAL inverse = p.parallel[a] ? 0.0f : 1.0f / d[a];
        const CREAL inverse_abs = std::fabs(inverse);
        p.inverse[a] = FloatLanes{inverse, inverse, inverse, inverse};
        p.inverse_abs[a] = FloatLanes{inverse_abs, inverse_abs, inverse_abs, inverse_abs};
    }
    p.max_t = FloatLanes{max_t, max_t, max_t, max_t};
    return p;
}

template <bool Enter>
[[gnu::always_inline]] inline unsigned segment_lanes_test(const SegmentLanes& p, const RayNodeQuad& quad,
                                                          CREAL ray_margin, FloatLanes* lower) {
    const FloatLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
    FloatLanes lo = zero;
    FloatLanes hi = p.max_t;
    FloatLanes entry = -INFINITY + zero;
    FloatLanes grow = zero;
    if constexpr (Enter) {
        std::memcpy(&grow, quad.margin, sizeof grow);
        grow = grow + ray_margin;
    }
    LaneMask inside = {-1, -1, -1, -1};
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
        FloatLanes mins, maxs;
        std::memcpy(&mins, quad.lo[a], sizeof mins);
        std::memcpy(&maxs, quad.hi[a], sizeof maxs);
        if (p.parallel[a]) {
            // The exact test's own comparisons: a larger box fails less.
            inside &= (mins <= p.origin[a]) & (p.origin[a] <= maxs);
            continue;
        }
        const FloatLanes ta = (mins - p.origin[a]) * p.inverse[a];
        const FloatLanes tb = (maxs - p.origin[a]) * p.inverse[a];
        const FloatLanes t1 = lanes_min(ta, tb);
        const FloatLanes t2 = lanes_max(tb, ta);
        lo = lanes_max(t1, lo);
        hi = lanes_min(t2, hi);
        if constexpr (Enter) {
            const FloatLanes g = grow * p.inverse_abs[a];
            const FloatLanes abs_t1 = t1 < zero ? -t1 : t1;
            const FloatLanes e = ((t1 - g) - 0x1p-20f * (abs_t1 + g)) - 0x1p-100f;
            entry = lanes_max(e, entry);
        }
    }
    // lo starts at +0 and only ever takes a t1 above it, so it is +0 or
    // positive: its own magnitude.
    const FloatLanes abs_hi = hi < zero ? -hi : hi;
    const FloatLanes reach = hi + 0x1p-20f * (lo + abs_hi) + 0x1p-100f;
    const LaneMask meets = inside & (lo <= reach);
    if constexpr (Enter) *lower = entry;
    return lanes_bits(meets);
}

inline unsigned segment_lanes_meet(const SegmentLanes& p, const RayNodeQuad& quad) {
    return segment_lanes_test<false>(p, quad, 0.0f, nullptr);
}

inline unsigned segment_lanes_enter(const SegmentLanes& p, const RayNodeQuad& quad, CREAL ray_margin,
                                    FloatLanes& lower) {
    return segment_lanes_test<true>(p, quad, ray_margin, &lower);
}

// The greatest float not above m (m within the float range, or infinite).
inline CREAL float_at_most(double m) {
    CREAL f = static_cast<CREAL>(m);
    if (double(f) > m) f = std::nextafter(f, -INFINITY);
    return f;
}

// A ray margin in float for segment_lanes_enter: rounded to nearest, or
// +inf beyond the float range.
inline CREAL ray_margin_float(double m) {
    return m <= double(std::numeric_limits<CREAL>::max()) ? static_cast<CREAL>(m) : INFINITY;
}

// A record whose four lanes are the root: its box and margin.
inline RayNodeQuad ray_root_quad(const MeshData& mesh) {
    const aabb3f& b = mesh.node_boxes[0];
    RayNodeQuad quad;
    for (int c = 0; c < 4; ++c) {
        quad.lo[0][c] = b.minX, quad.hi[0][c] = b.maxX;
        quad.lo[1][c] = b.minY, quad.hi[1][c] = b.maxY;
        quad.lo[2][c] = b.minZ, quad.hi[2][c] = b.maxZ;
        quad.margin[c] = mesh.root_ray_margin;
        quad.ref[c] = RAY_NO_NODE;
    }
    return quad;
}

// The lanes of a record under which the test rejects every triangle for
// its facing, direction . n < EPS (ray_lanes_facing_away). With N =
// RAY_NORMAL_STEPS, S = N |d|_1 and q_a the bound of the lane's range on
// axis a that maximises d_a q_a (the upper one for d_a >= 0): every
// accepted normal has |n_a| <= 1 and d . n <= U / N with U = sum d_a q_a,
// and the test's float g = (d_x n_x + d_y n_y) + d_z n_z is within
// 2^-22.4 S / N + 2^-147 of d . n. U in float, (d_x q_x + d_y q_y) + d_z
// q_z (the q_a are small integers), is within 2^-22.4 S + 2^-147 of its
// exact value. So g < (U_float + 2^-21.4 S) / N + 2^-146, and U_float <
// threshold = N EPS (1 - 2^-40) - 2^-21 S - 2^-130, computed in double and
// rounded down to float (the 2^-40 covers the double roundings), makes g <
// EPS. Where the ranges do not hold the threshold is -inf.
struct RayFacing {
    // Per axis, where the bound q_a lies in a record's normal bytes:
    // normal[d_a >= 0][a].
    unsigned row[3];
    FloatLanes d[3];
    FloatLanes threshold;
};

inline RayFacing ray_facing(const MeshData& mesh, const Vec3& direction) {
    RayFacing f;
    const CREAL d[3] = {direction.x, direction.y, direction.z};
    for (int a = 0; a < 3; ++a) {
        f.d[a] = FloatLanes{d[a], d[a], d[a], d[a]};
        f.row[a] = static_cast<unsigned>((d[a] >= 0.0f ? 1 : 0) * 12 + 4 * a);
    }
    const double s = RAY_NORMAL_STEPS * (std::fabs(double(d[0])) + std::fabs(double(d[1])) + std::fabs(double(d[2])));
    const double threshold = RAY_NORMAL_STEPS * double(1e-7f) * (1.0 - 0x1p-40) - 0x1p-21 * s - 0x1p-130;
    const CREAL t = mesh.ray_facing ? float_at_most(threshold) : -INFINITY;
    f.threshold = FloatLanes{t, t, t, t};
    return f;
}

// Bit c set: the test rejects every triangle under lane c for its facing.
inline unsigned ray_lanes_facing_away(const RayFacing& f, const RayNodeQuad& record) {
    static_assert(sizeof record.normal == 24, "two bounds of three axes of four lanes");
    const std::int8_t* bytes = &record.normal[0][0][0];
    const FloatLanes q0 = lanes_from_bytes(bytes + f.row[0]);
    const FloatLanes q1 = lanes_from_bytes(bytes + f.row[1]);
    const FloatLanes q2 = lanes_from_bytes(bytes + f.row[2]);
    const FloatLanes u = (f.d[0] * q0 + f.d[1] * q1) + f.d[2] * q2;
    const LaneMask away = u < f.threshold;
    return lanes_bits(away);
}

// segment_meets_box of four boxes at once, bit c set where box c passes:
// lane by lane the same divisions and comparisons in the same order (a
// lane that fails an axis stays failed, where the scalar test returns),
// so the same answer for any segment.
inline unsigned segment_lanes_meet_exact(const SegmentLanes& p, const FloatLanes (&mins)[3],
                                         const FloatLanes (&maxs)[3]) {
    FloatLanes tmin = {0.0f, 0.0f, 0.0f, 0.0f};
    FloatLanes tmax = p.max_t;
    LaneMask alive = {-1, -1, -1, -1};
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
        if (p.parallel[a]) {
            alive &= ~((mins[a] > p.origin[a]) | (p.origin[a] > maxs[a]));
            continue;
        }
        const FloatLanes t1 = (mins[a] - p.origin[a]) / p.direction[a];
        const FloatLanes t2 = (maxs[a] - p.origin[a]) / p.direction[a];
        // The swap when t1 > t2, then tmin = tmin > t1 ? tmin : t1 and
        // tmax = t2 > tmax ? tmax : t2.
        tmin = lanes_max(tmin, lanes_min(t2, t1));
        tmax = lanes_min(tmax, lanes_max(t1, t2));
        alive &= ~(tmin > tmax);
    }
    return lanes_bits(alive);
}

// The triangles of a leaf reference (LEAF_FLAG | count << 28 | first)
// below `below` whose world boxes pass segment_meets_box, in tree order,
// to visit(t). The boxes and corner numbers are asked for at once, the
// boxes then tested four at a time (segment_lanes_meet_exact) before the
// first visit, and the world vertices that the visits read are asked for
// meanwhile, so that the visits of a leaf wait for memory about once
// rather than once per triangle.
template <typename Visit>
inline void ray_leaf_visit(CUINT32 ref, const MeshData& mesh, const SegmentLanes& probe, Visit& visit,
                           CUINT32 below) {
    const CUINT32* order = mesh.bvh.order;
    const aabb3f* boxes = mesh.box_set.boxes;
    const char* corners = static_cast<const char*>(mesh.indices.data);
    const char* world = static_cast<const char*>(mesh.transformed_vertices.data);
    const CUINT32 first = ref & RAY_LEAF_FIRST_MASK;
    const CUINT32 end = first + ((ref >> 28) & 7u);
    CUINT32 kept[8];
    int count = 0;
    for (CUINT32 k = first; k < end; ++k) {
        const CUINT32 t = order[k];
        __builtin_prefetch(&boxes[t]);
        if (corners != nullptr) __builtin_prefetch(corners + std::size_t{t} * 3 * sizeof(CUINT32));
        kept[count] = t;
        count += t < below ? 1 : 0;
    }
    CUINT32 passed[8];
    int passing = 0;
    for (int g = 0; g < count; g += 4) {
        // Lanes past the kept ones repeat the first box of the group.
        FloatLanes mins[3], maxs[3];
        for (int c = 0; c < 4; ++c) {
            const aabb3f& b = boxes[kept[g + c < count ? g + c : g]];
            mins[0][c] = b.minX, maxs[0][c] = b.maxX;
            mins[1][c] = b.minY, maxs[1][c] = b.maxY;
            mins[2][c] = b.minZ, maxs[2][c] = b.maxZ;
        }
        const int lanes = count - g < 4 ? count - g : 4;
        for (unsigned bits = segment_lanes_meet_exact(probe, mins, maxs) & ((1u << lanes) - 1u); bits != 0;
             bits &= bits - 1) {
            const CUINT32 t = kept[g + std::countr_zero(bits)];
            passed[passing++] = t;
            if (corners == nullptr || world == nullptr) continue;
            CUINT32 corner[3];
            std::memcpy(corner, corners + std::size_t{t} * 3 * sizeof(CUINT32), sizeof corner);
            for (const CUINT32 c : corner) __builtin_prefetch(world + std::size_t{c} * sizeof(Vec3));
        }
    }
    for (int k = 0; k < passing; ++k) visit(passed[k]);
}

// Requests what walking reference `ref` reads first: a leaf's triangle
// numbers or the first `bytes` of an inner node's record.
inline void ray_ref_prefetch(CUINT32 ref, const CUINT32* order, const RayNodeQuad* quads, std::size_t bytes) {
    if (ref & RAY_LEAF_FLAG) {
        __builtin_prefetch(&order[ref & RAY_LEAF_FIRST_MASK]);
        return;
    }
    const char* record = reinterpret_cast<const char*>(&quads[ref]);
    for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(record + line);
}

// Walks the hierarchy along the segment nearest node first
// (mesh_ray_margins_ready, work data locked, segment_lanes_usable) and calls visit(t) for every
// triangle whose world box passes segment_meets_box and that may still
// hold an accepted hit with t <= best(): best() is +inf until a hit was
// accepted, then that hit's t. A node is left out only when every accepted
// hit under it has t strictly greater than best(), so hits of equal t are
// all visited.
template <typename Visit, typename Best>
void mesh_segment_walk_nearest(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t, Visit visit,
                               Best best) {
    const SegmentLanes probe = segment_lanes(origin, direction, max_t);
    const double o1 = std::fabs(double(origin.x)) + std::fabs(double(origin.y)) + std::fabs(double(origin.z));
    const double d1 =
        std::fabs(double(direction.x)) + std::fabs(double(direction.y)) + std::fabs(double(direction.z));
    // Every accepted hit has -1e-7 <= t <= tmax + 1e-7, so |t| <= |tmax| +
    // 1e-7, and |t| <= ray_hit_t_bound, which keeps the margin small when
    // tmax is large or +inf; once a hit is found only hits up to its t
    // matter, so the ray's margin shrinks with the best t.
    const double tau = std::fmin(std::fabs(double(max_t)), ray_hit_t_bound(mesh.node_boxes[0], mesh.root_ray_margin,
                                                                           origin, direction, o1, d1));
    const double any_hit_margin = ray_cast_margin(o1, d1, tau);
    const CUINT32* order = mesh.bvh.order;
    const RayNodeQuad* quads = mesh.ray_quads;
    const auto leaf = [&](CUINT32 ref) { ray_leaf_visit(ref, mesh, probe, visit, UINT32_MAX); };
    const BvhNode& root = mesh.bvh.nodes[0];
    FloatLanes lowers;
    if (!(segment_lanes_enter(probe, ray_root_quad(mesh), ray_margin_float(any_hit_margin), lowers) & 1u)) return;
    if (root.count > 0) {
        leaf(RAY_LEAF_FLAG | root.count << 28 | root.first);
        return;
    }
    struct Entry {
        CUINT32 ref;
        CREAL lower;
    };
    Entry stack[RAY_WALK_STACK];
    int top = 0;
    // The nearest child is walked next without going through the stack.
    Entry entry{0, lowers[0]};  // the root's record
    bool held = true;
    for (;;) {
        if (!held) {
            if (top == 0) break;
            entry = stack[--top];
        }
        held = false;
        const double limit = best();
        if (entry.lower > limit) continue;
        if (entry.ref & RAY_LEAF_FLAG) {
            leaf(entry.ref);
            continue;
        }
        const RayNodeQuad& quad = quads[entry.ref];
        // The children's records are read next (the nearest) or later: ask
        // for them before the test, which then runs while they arrive.
        constexpr std::size_t read = offsetof(RayNodeQuad, least);
        for (int c = 0; c < 4; ++c)
            if (quad.ref[c] != RAY_NO_NODE) ray_ref_prefetch(quad.ref[c], order, quads, read);
        const double ray_margin = limit < INFINITY ? ray_cast_margin(o1, d1, limit) : any_hit_margin;
        const unsigned meets = segment_lanes_enter(probe, quad, ray_margin_float(ray_margin), lowers);
        // The lanes with a node whose lower bound is not above limit (a
        // float is above a double exactly when it is above the double
        // rounded down to float).
        LaneBits refs;
        std::memcpy(&refs, quad.ref, sizeof refs);
        const CREAL below = float_at_most(limit);
        const LaneMask behind = lowers > FloatLanes{below, below, below, below};
        unsigned keep = meets & ~lanes_bits(behind) & ~lanes_bits(refs == RAY_NO_NODE);
        // The children kept go on the stack farthest first; the nearest
        // is taken off again at once and walked next.
        const int base = top;
        for (; keep != 0; keep &= keep - 1) {
            const int c = std::countr_zero(keep);
            const CREAL lower = lowers[c];
            int k = top++;
            for (; k > base && stack[k - 1].lower < lower; --k) stack[k] = stack[k - 1];
            stack[k] = Entry{quad.ref[c], lower};
        }
        if (top == base) continue;
        entry = stack[--top];
        held = true;
    }
}

// The first-hit walk over the same records (mesh_ray_margins_ready, work
// data locked, segment_lanes_usable): calls visit(t) for every triangle
// below limit() whose world box passes segment_meets_box, leaving out every
// subtree whose least triangle index is not below limit() (which may fall
// as the walk goes on).
//
// The walk opens the pending node of least index first, over the whole
// walk rather than among siblings: it keeps the pending nodes sorted by
// least index (RAY_LEAST_FRONTIER of them at most), so it ends as soon as
// the least of them cannot beat limit(), and it never opens a node whose
// least index lies between the answer and a hit found before it. When the
// frontier is full, the node taken off it is walked to the end depth
// first (children of smaller least index first) with a stack of its own.
constexpr int RAY_LEAST_FRONTIER = 64;

template <typename Visit, typename Limit>
void mesh_segment_walk_least(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t, Visit visit,
                             Limit limit) {
    const SegmentLanes probe = segment_lanes(origin, direction, max_t);
    const CUINT32* order = mesh.bvh.order;
    const RayNodeQuad* quads = mesh.ray_quads;
    const RayFacing facing = ray_facing(mesh, direction);
    const auto leaf = [&](CUINT32 ref) { ray_leaf_visit(ref, mesh, probe, visit, limit()); };
    const BvhNode& root = mesh.bvh.nodes[0];
    if (!(segment_lanes_meet(probe, ray_root_quad(mesh)) & 1u)) return;
    if (root.count > 0) {
        leaf(RAY_LEAF_FLAG | root.count << 28 | root.first);
        return;
    }
    struct Entry {
        CUINT32 ref;
        CUINT32 least;
    };
    // Opens record `ref`: its lanes that may hold an accepted triangle
    // below `below` go into list[floor .. size), which is kept sorted by
    // least index, greatest first (lanes of one record never tie: their
    // triangles differ; a lane without a node has UINT32_MAX, never below).
    const auto open = [&](CUINT32 ref, CUINT32 below, Entry* list, int& size, int floor) {
        const RayNodeQuad& quad = quads[ref];
        LaneBits least;
        std::memcpy(&least, quad.least, sizeof least);
        const LaneMask lower = least < LaneBits{below, below, below, below};
        unsigned keep = segment_lanes_meet(probe, quad) & ~ray_lanes_facing_away(facing, quad) & lanes_bits(lower);
        for (; keep != 0; keep &= keep - 1) {
            const int c = std::countr_zero(keep);
            const Entry e{quad.ref[c], quad.least[c]};
            ray_ref_prefetch(e.ref, order, quads, sizeof(RayNodeQuad));
            int at = size++;
            for (; at > floor && list[at - 1].least < e.least; --at) list[at] = list[at - 1];
            list[at] = e;
        }
    };
    // Depth first from one record, a record's kept lanes least index on
    // top.
    const auto walk_depth_first = [&](CUINT32 ref) {
        Entry stack[RAY_WALK_STACK];
        int top = 0;
        stack[top++] = Entry{ref, 0};
        while (top > 0) {
            const Entry entry = stack[--top];
            const CUINT32 below = limit();
            if (entry.least >= below) continue;
            if (entry.ref & RAY_LEAF_FLAG) {
                leaf(entry.ref);
                continue;
            }
            open(entry.ref, below, stack, top, top);
        }
    };
    // Pending nodes, greatest least index first: the last is opened next.
    Entry frontier[RAY_LEAST_FRONTIER];
    int size = 0;
    frontier[size++] = Entry{0, mesh.bvh.least[0]};
    while (size > 0) {
        const Entry entry = frontier[--size];
        const CUINT32 below = limit();
        if (entry.least >= below) return;
        if (entry.ref & RAY_LEAF_FLAG) {
            leaf(entry.ref);
            continue;
        }
        if (size + 4 > RAY_LEAST_FRONTIER) {
            walk_depth_first(entry.ref);
            continue;
        }
        open(entry.ref, below, frontier, size, 0);
    }
}

}  // namespace colmesh
