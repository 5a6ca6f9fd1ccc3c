// World data where a query looks: a new pose is an epoch number, world
// vertices and triangle boxes are computed on first use and stamped, and
// the shape and ray queries find their candidates by walking the model
// hierarchy with node boxes carried conservatively through the pose.
//
// Why the answers are the full update's answers, bit for bit:
// - a world vertex computed alone is the same float expression the full
//   update evaluates, so it has the same bits; a triangle's box and planes
//   depend only on its three vertices;
// - a node's world box contains the world box of every triangle under it
//   (mesh_node_world_box, from the node's model box and corner values
//   and the pose's split of each matrix row into three terms,
//   set_support_terms), and the box and slab tests only pass more for a
//   larger box, so no triangle whose box passes is missed;
// - the global-bound pre-tests of the scans only filter: the bound holds
//   every box, so a box that passes makes the bound pass (for finite
//   data), and leaving them out changes nothing;
// - the candidates are put in ascending triangle order, the scans' order.
//
// The full update is used instead (mesh_world_local is false) when:
// - a matrix entry or a used vertex coordinate is not finite, or the
//   magnitudes are so large that float products could overflow: the node
//   bound then proves nothing;
// - the boxes were written from outside since the last pose change: those
//   boxes, not the triangles, are what the queries must read;
// - the box storage was detached from the mesh (its set was cleared), or
//   there are no triangles or no hierarchy.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <utility>

#include "../geometry/lanes.h"
#include "../geometry/stack_list.h"
#include "mesh_world.h"

namespace colmesh {
namespace {

// Relative and absolute widening of a node box. The float evaluation of
// ((m1*y + m0*x) + m2*z) + m3 has four roundings on its longest path, so it
// differs from the exact value by at most gamma4 * S, S = sum of |m_rj*x_j|
// + |m_r3|, gamma4 = 4u/(1-4u) < 2^-21.9 (u = 2^-24), plus 4 * 2^-150 for
// products that underflow. The double evaluation of centre and radius
// adds under 2^-48 * S, and rounding the widened ends to float under
// 2^-24 of their size (at most about S) plus 2^-150. 2^-20 * S + 2^-140
// covers the sum with room to spare.
constexpr double NODE_RELATIVE_SLACK = 0x1p-20;
constexpr double NODE_ABSOLUTE_SLACK = 0x1p-140;

// When to fit, as a ski-rental rule: walk without the fit until the walks
// at the pose have done about the work the fit costs, then fit (at the next
// walk), so that a pose's total is at most about twice that of the better
// choice, whether it is queried once or many times. Work is counted in
// boxes computed on demand (node_work), with a node box read back from its
// stamp (node_reads) worth a quarter of one; the fit runs once that reaches
// a quarter of the node count (at least 4,096, or the node count of a
// smaller mesh). Measured on a 47,794-triangle mesh (31,807 nodes), one
// core: a first-contact walk of it against a copy at rest costs about 33 ns
// a node box read back, a computed box costs more; the fit costs about
// 0.65 ms with the world data in storage and 0.95 ms with the vertices and
// triangle boxes still to compute, against about 1.05 ms for the 31,804
// reads that start it (about 23 first-contact walks; fitted, such a walk
// opens 16 % fewer node pairs and takes about 14 % less time). Only the
// walks before the one that fits count, and their reads from the second
// walk at a pose on, so a mesh moved before every query never fits and
// counts no reads.
constexpr std::uint64_t READS_PER_COMPUTED_BOX = 4;

CUINT32 fit_threshold(CUINT32 node_count) {
    const CUINT32 floor = node_count < 4096 ? node_count : 4096;
    return node_count / 4 > floor ? node_count / 4 : floor;
}

// Brings the cache lines of bytes [p, p + size) towards the core.
inline void prefetch_range(const void* p, std::size_t size) {
    const char* c = static_cast<const char*>(p);
    __builtin_prefetch(c);
    __builtin_prefetch(c + size - 1);
}

// The triangles whose world boxes overlap `box`, with their world vertices,
// appended in no particular order.
//
// Every read is a one-use read (mesh_world.h): a shape query looks at a
// few hundred nodes and triangles, and recomputing one of them costs less
// than the cache misses of stamping and storing it (and of reading the
// stamps again in the next query at the pose), so the first query at a
// pose and the ones after it do the same work until the pose's node boxes
// are fitted.
//
// At a fresh pose nearly every node, index and vertex the walk reads is a
// cache miss, and a depth-first walk waits for them one after the other.
// So the walk goes level by level: the child records of every node of a
// level are requested before any is read, and the triangles of the leaves
// found are read in three passes (triangle numbers, their corners, their
// vertices), each requesting what the next one reads.
void walk_box_candidates(MeshData& mesh, const aabb3f& box, CandidateList& out) {
    const BvhNode* nodes = mesh.bvh.nodes;
    const CUINT32* order = mesh.bvh.order;
    const char* corners = static_cast<const char*>(mesh.indices.data);
    // Either every world vertex and box of the pose is in storage, or none
    // is read from there.
    const bool stored = mesh_world_stored(mesh);
    const char* world = static_cast<const char*>(stored ? mesh.transformed_vertices.data : mesh.vertices.data);
    // A copy of the matrix: the vertex stores below cannot alias it, so it
    // stays in registers.
    CREAL m[12];
    std::memcpy(m, mesh.transform.m, sizeof m);

    StackList<CUINT32, 256> levels[2];
    StackList<CUINT32, 512> triangles;
    // Leaves are tested too, by the image of their model box (before the
    // fit): cheaper than the union of their triangles' boxes, and it keeps
    // the triangle passes from reading the corners and vertices of leaves
    // that lie beside the box.
    const bool fitted = mesh.node_fitted_epoch == mesh.epoch;
    auto node_box = [&](CUINT32 n) { return mesh_shape_node_box(mesh, n, fitted); };
    int current = 0;
    if (aabb_overlap(node_box(0), box)) levels[current].push_back(0);
    auto leaf_found = [&](const BvhNode& leaf) {
        prefetch_range(order + leaf.first, sizeof(CUINT32) * leaf.count);
        for (CUINT32 k = leaf.first; k < leaf.first + leaf.count; ++k) triangles.push_back(k);
    };
    if (!levels[current].empty() && nodes[0].count > 0) {
        leaf_found(nodes[0]);
        levels[current].clear();
    }
    while (!levels[current].empty()) {
        StackList<CUINT32, 256>& level = levels[current];
        StackList<CUINT32, 256>& next = levels[1 - current];
        for (const CUINT32 n : level) prefetch_range(&nodes[nodes[n].first], 2 * sizeof(BvhNode));
        next.clear();
        for (const CUINT32 n : level) {
            for (CUINT32 c = nodes[n].first; c < nodes[n].first + 2; ++c) {
                if (!aabb_overlap(node_box(c), box)) continue;
                if (nodes[c].count > 0)
                    leaf_found(nodes[c]);
                else
                    next.push_back(c);
            }
        }
        current = 1 - current;
    }

    if (stored) {
        // The pose is in storage, mostly in cache too: one pass, the
        // stored box first.
        for (const CUINT32 k : triangles) {
            BoxCandidate c;
            c.triangle = order[k];
            if (!aabb_overlap(mesh.box_set.boxes[c.triangle], box)) continue;
            mesh_triangle_corners_read(mesh, world, c.triangle, c.vertices);
            out.push_back(c);
        }
        return;
    }

    // triangles holds positions in `order`; turn them into triangle
    // numbers and request each triangle's corners.
    for (CUINT32& k : triangles) {
        k = order[k];
        prefetch_range(corners + std::size_t{k} * 3 * sizeof(CUINT32), 3 * sizeof(CUINT32));
    }
    StackList<CUINT32, 3 * 512> corner;
    corner.resize(3 * triangles.size());
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        std::memcpy(&corner[3 * i], corners + std::size_t{triangles[i]} * 3 * sizeof(CUINT32), 3 * sizeof(CUINT32));
        for (int j = 0; j < 3; ++j) prefetch_range(world + std::size_t{corner[3 * i + j]} * sizeof(Vec3), sizeof(Vec3));
    }
    // Each vertex is transformed with its three rows in the lanes of one
    // vector (transform_point's expressions, lane by lane; the fourth lane
    // gives 0), and the triangle's box is formed and tested in lanes too:
    // min3 and max3 as selects, the box tests of aabb_overlap as one
    // comparison per side (the order of its exits does not matter for the
    // answer). Each candidate is written where it lands in `out` and kept
    // by counting it.
    const FloatLanes column[4] = {FloatLanes{m[0], m[4], m[8], 0.0f}, FloatLanes{m[1], m[5], m[9], 0.0f},
                                  FloatLanes{m[2], m[6], m[10], 0.0f}, FloatLanes{m[3], m[7], m[11], 0.0f}};
    const FloatLanes box_lo{box.minX, box.minY, box.minZ, -CREAL_MAX};
    const FloatLanes box_hi{box.maxX, box.maxY, box.maxZ, CREAL_MAX};
    const std::size_t kept = out.size();
    out.resize(kept + triangles.size());
    std::size_t count = kept;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        FloatLanes w[3];
        for (int j = 0; j < 3; ++j) {
            Vec3 p;
            std::memcpy(&p, world + std::size_t{corner[3 * i + j]} * sizeof(Vec3), sizeof p);
            w[j] = ((column[1] * p.y + column[0] * p.x) + column[2] * p.z) + column[3];
        }
        mesh.node_work += 1;
        FloatLanes lo = w[0], hi = w[0];
        for (int j = 1; j < 3; ++j) {
            lo = lanes_select(w[j] < lo, w[j], lo);
            hi = lanes_select(w[j] > hi, w[j], hi);
        }
        BoxCandidate& c = out[count];
        c.triangle = triangles[i];
        for (int j = 0; j < 3; ++j) c.vertices[j] = Vec3{w[j][0], w[j][1], w[j][2]};
        if (!lanes_any((lo > box_hi) | (box_lo > hi))) ++count;
    }
    out.resize(count);
}

// The slots of set_support_terms for the least magnitude at s and the
// signs in `negative` (bit i: r_i < 0), per side: faces p and q, corner.
struct SupportSlots {
    std::uint8_t slot[3][8][2][3];
};

constexpr SupportSlots support_slots() {
    SupportSlots t{};
    for (int s = 0; s < 3; ++s) {
        const int p = s == 0 ? 1 : 0;
        const int q = s == 2 ? 1 : 2;
        for (int negative = 0; negative < 8; ++negative)
            for (int side = 0; side < 2; ++side) {
                int up[3];
                for (int i = 0; i < 3; ++i) up[i] = ((negative >> i) & 1) ^ (1 - side);
                // H(+e_i) = hi_i, H(-e_i) = -lo_i: faces 0-2 are -lo, 3-5 hi.
                // Corner direction (up_0, up_1, up_2) as +-1, up to its
                // sign: d_k has first component 1, value 2k is for +d_k,
                // 2k + 1 for -d_k.
                const int flip = 1 - up[0];
                const int k = 2 * (1 - (up[1] ^ flip)) + (1 - (up[2] ^ flip));
                std::uint8_t* out = t.slot[s][negative][side];
                out[0] = static_cast<std::uint8_t>(p + 3 * up[p]);
                out[1] = static_cast<std::uint8_t>(q + 3 * up[q]);
                out[2] = static_cast<std::uint8_t>(2 * k + flip);
            }
    }
    return t;
}

constexpr SupportSlots SUPPORT_SLOTS = support_slots();

// The terms of mesh_node_world_box for world axis j. Row r of the matrix
// is split as r = k_p s_p e_p + k_q s_q e_q + k_s (s_0, s_1, s_2), where s
// holds the signs of r, |r_s| is its least magnitude, k_s = |r_s| and k_p,
// k_q the other two magnitudes less |r_s| (all at least 0). So for every
// vertex v, r . v is at most k_p H(s_p e_p) + k_q H(s_q e_q) + k_s H(s)
// over the support values H of the node's vertices: a model box face for
// the first two, a corner value for the third; and -r . v likewise with
// every sign turned.
void set_support_terms(MeshData& mesh, int j) {
    const double* r = &mesh.pose[4 * j];
    const double m[3] = {std::fabs(r[0]), std::fabs(r[1]), std::fabs(r[2])};
    const int s = m[1] < m[0] ? (m[2] < m[1] ? 2 : 1) : (m[2] < m[0] ? 2 : 0);
    const int p = s == 0 ? 1 : 0;
    const int q = s == 2 ? 1 : 2;
    const int negative = int(r[0] < 0.0) | int(r[1] < 0.0) << 1 | int(r[2] < 0.0) << 2;
    const double coef[3] = {m[p] - m[s], m[q] - m[s], m[s]};
    for (int side = 0; side < 2; ++side) {
        const std::uint8_t* slot = SUPPORT_SLOTS.slot[s][negative][side];
        MeshData::SupportTerms& t = mesh.support[2 * j + side];
        // k H(-e_i) = k (-lo_i) = (-k) lo_i, exactly (signed zeros too).
        for (int i = 0; i < 2; ++i) {
            t.coef[i] = slot[i] < 3 ? -coef[i] : coef[i];
            t.face[i] = slot[i];
        }
        t.coef[2] = coef[2];
        t.corner = slot[2];
    }
}

}  // namespace

void mesh_world_begin_pose(MeshData& mesh) {
    mesh.epoch += 1;
    if (mesh.epoch == 0) {
        // After 2^32 poses the stamps start again from a clean slate.
        const CUINT32 triangles = mesh_triangle_count(mesh);
        if (mesh.vertex_epoch) std::memset(mesh.vertex_epoch, 0, sizeof(CUINT32) * std::size_t{mesh.vertices.count});
        if (mesh.box_epoch) std::memset(mesh.box_epoch, 0, sizeof(CUINT32) * std::size_t{triangles});
        if (mesh.plane_pages) {
            const std::size_t pages = (std::size_t{mesh.planes_count} + PLANE_PAGE_SIZE - 1) / PLANE_PAGE_SIZE;
            for (std::size_t p = 0; p < pages; ++p)
                if (mesh.plane_pages[p]) std::memset(mesh.plane_pages[p]->epoch, 0, sizeof mesh.plane_pages[p]->epoch);
        }
        mesh.epoch = 1;
        if (mesh.node_epoch) std::memset(mesh.node_epoch, 0, sizeof(CUINT32) * std::size_t{mesh.bvh.node_count});
        mesh.node_fitted_epoch = 0;
        mesh.node_work_epoch = 0;
        mesh.node_reads_epoch = 0;
        mesh.ray_margin_epoch = 0;
        mesh.ray_count_epoch = 0;
    }
    mesh.world_flags = 0;
    if (mesh.bvh.node_count == 0 || !all_finite(mesh.transform.m, 12)) return;
    for (int i = 0; i < 12; ++i) {
        mesh.pose[i] = mesh.transform.m[i];
        mesh.pose_abs[i] = std::fabs(mesh.pose[i]);
    }
    // The root's box holds every vertex a triangle uses.
    const BvhNode& root = mesh.bvh.nodes[0];
    double extent[3];
    for (int j = 0; j < 3; ++j) {
        // fmax written out (the library call costs more than the rest of
        // the line): a NaN on one side gives the other.
        const double lo = std::fabs(double(root.lo[j]));
        const double hi = std::fabs(double(root.hi[j]));
        extent[j] = (lo < hi || lo != lo) ? hi : lo;
    }
    for (int r = 0; r < 3; ++r) {
        const double* a = &mesh.pose_abs[4 * r];
        const double s = a[0] * extent[0] + a[1] * extent[1] + a[2] * extent[2] + a[3];
        if (!(s <= LOCAL_MAGNITUDE_LIMIT)) return;
        mesh.pose_slack[r] = s * NODE_RELATIVE_SLACK + NODE_ABSOLUTE_SLACK;
    }
    for (int j = 0; j < 3; ++j) set_support_terms(mesh, j);
    mesh.world_flags = MESH_POSE_LOCAL;
}

void mesh_node_boxes_count_or_fit(MeshData& mesh) {
    if (mesh.node_work_epoch != mesh.epoch) {
        // The first walk at the pose: nothing done yet, and its reads of
        // what it computes itself are not counted.
        mesh.node_work_epoch = mesh.epoch;
        mesh.node_work = 0;
        mesh.node_reads = 0;
        return;
    }
    mesh.node_reads_epoch = mesh.epoch;
    if (mesh.node_work + mesh.node_reads / READS_PER_COMPUTED_BOX < fit_threshold(mesh.bvh.node_count)) return;
    mesh_node_boxes_fit(mesh);
}

void mesh_world_fill(MeshData& mesh) {
    const CUINT32 triangles = mesh_triangle_count(mesh);
    if (!(mesh.flags & MESH_NEEDS_UPDATE) || (mesh.world_flags & MESH_WORLD_FILLED)) return;
    if (!mesh.vertices.data || !mesh.transformed_vertices.data || !mesh.indices.data) return;
    if (mesh.vertices.stride != sizeof(Vec3) || mesh.transformed_vertices.stride != sizeof(Vec3) ||
        mesh.indices.stride != sizeof(CUINT32))
        return;
    if (mesh.box_set.boxes == nullptr || mesh.box_set.count != triangles) return;
    const char* in = static_cast<const char*>(mesh.vertices.data);
    char* out = static_cast<char*>(mesh.transformed_vertices.data);
    const CUINT32 count = std::min(mesh.vertices.count, mesh.transformed_vertices.count);
    for (CUINT32 i = 0; i < count; ++i) {
        Vec3 p;
        std::memcpy(&p, in + std::size_t{i} * sizeof(Vec3), sizeof p);
        const Vec3 q = transform_point(mesh.transform.m, p);
        std::memcpy(out + std::size_t{i} * sizeof(Vec3), &q, sizeof q);
    }
    mesh_compute_triangle_boxes(mesh, triangles);
    mesh.world_flags |= MESH_WORLD_FILLED;
}

void mesh_node_boxes_fit(MeshData& mesh) {
    if (mesh.node_fitted_epoch == mesh.epoch) return;
    mesh_world_fill(mesh);
    const MeshBvh& bvh = mesh.bvh;
    // Children come after their parent, so one backward pass sees every
    // child before its parent.
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        if (node.count == 0) {
            mesh.node_boxes[n] = aabb_union(mesh.node_boxes[node.first], mesh.node_boxes[node.first + 1]);
            mesh.node_epoch[n] = mesh.epoch;
        } else {
            mesh_node_box(mesh, n);  // leaf boxes are always fitted
        }
    }
    mesh.node_fitted_epoch = mesh.epoch;
    mesh.node_reads_epoch = 0;
}

// The rounding bound is taken at the root's magnitudes (pose_slack), which
// are at least the node's: the same for every node, computed once a pose.
const aabb3f& mesh_world_box_compute(MeshData& mesh, CUINT32 t) {
    aabb3f& box = mesh.box_set.boxes[t];
    CUINT32 corner[3];
    std::memcpy(corner, static_cast<const char*>(mesh.indices.data) + std::size_t{t} * 3 * sizeof(CUINT32),
                sizeof corner);
    box = triangle_box(mesh_world_vertex(mesh, corner[0]), mesh_world_vertex(mesh, corner[1]),
                       mesh_world_vertex(mesh, corner[2]));
    mesh.box_epoch[t] = mesh.epoch;
    mesh.node_work += 1;
    return box;
}

const aabb3f& mesh_node_box_compute(MeshData& mesh, CUINT32 n) {
    const BvhNode& node = mesh.bvh.nodes[n];
    if (node.count == 0) return mesh_inner_node_box_compute(mesh, n, node);
    aabb3f& box = mesh.node_boxes[n];
    const CUINT32* order = mesh.bvh.order;
    box = mesh_world_box(mesh, order[node.first]);
    for (CUINT32 k = node.first + 1; k < node.first + node.count; ++k)
        box = aabb_union(box, mesh_world_box(mesh, order[k]));
    mesh.node_epoch[n] = mesh.epoch;
    mesh.node_work += 1;
    return box;
}

void mesh_boxes_written(MeshData& mesh) { mesh.world_flags |= MESH_BOXES_WRITTEN; }

void mesh_box_candidates(MeshData& mesh, const aabb3f& box, CandidateList& candidates) {
    if (!mesh_world_local(mesh)) {
        mesh_box_candidates_unordered(mesh, box, candidates);  // the scan's order
        return;
    }
    CandidateList found;
    mesh_box_candidates_unordered(mesh, box, found);
    stack_list_sort_by(found, candidates, [](const BoxCandidate& c) { return c.triangle; });
}

void mesh_box_candidates_unordered(MeshData& mesh, const aabb3f& box, CandidateList& candidates) {
    candidates.clear();
    if (!mesh_world_local(mesh)) {
        update_mesh_data(mesh);
        ScopedDynArray<CUINT32> indices;
        boxset_box_query(box, mesh.box_set, indices.a);
        mesh.world_flags |= MESH_POSE_WALKED;
        if (indices.a.count == 0) return;
        MeshWorkLock lock(mesh);
        for (CUINT32 i = 0; i < indices.a.count; ++i) {
            BoxCandidate c;
            c.triangle = indices.a.items[i];
            mesh_triangle_world_vertices(mesh, c.triangle, c.vertices);
            candidates.push_back(c);
        }
        return;
    }
    // Box i is tested against the query box, as in the scan; the test is
    // symmetric, so the node test may use either order.
    MeshWorkLock lock(mesh);
    mesh_node_boxes_prepare(mesh);
    walk_box_candidates(mesh, box, candidates);
    mesh.world_flags |= MESH_POSE_WALKED;
}

void mesh_world_prepare_all(MeshData& mesh) {
    update_mesh_data(mesh);
    if (!mesh_world_local(mesh) || mesh.node_fitted_epoch == mesh.epoch) return;
    // The fitting pass runs now instead of after enough walks.
    MeshWorkLock lock(mesh);
    mesh_node_boxes_fit(mesh);
}

}  // namespace colmesh
