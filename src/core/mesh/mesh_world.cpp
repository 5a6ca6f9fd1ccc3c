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
//   (mesh_node_world_box), and the box and slab tests only pass more for a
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
#include <cmath>
#include <cstring>

#include <utility>

#include "mesh_world.h"

namespace colmesh {
namespace {

// World magnitudes up to this bound keep every float product and sum of
// transform_point far from overflow.
constexpr double LOCAL_MAGNITUDE_LIMIT = 0x1p100;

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

// A box computed on demand costs cache misses and a stamp, a box of the
// one-pass fill and fit costs a few sequential reads. So once the walks at
// a pose have computed a quarter as many boxes as there are nodes (at
// least 4,096, or as many as a small mesh has nodes), the pose is being
// reused and the fit soon pays for itself: the rest of it is served from
// exact boxes. A mesh moved before every query stays far below that.
CUINT32 fit_threshold(CUINT32 node_count) {
    const CUINT32 floor = node_count < 4096 ? node_count : 4096;
    return node_count / 4 > floor ? node_count / 4 : floor;
}

bool all_finite(const CREAL* m, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// Indices of the triangles under the nodes whose world boxes pass `meets`,
// whose own world boxes pass it too, in ascending order.
template <bool Once, typename Meets>
void walk_candidates_with(MeshData& mesh, DynArray<CUINT32>& indices, Meets& meets) {
    const BvhNode* nodes = mesh.bvh.nodes;
    CUINT32 stack[BVH_MAX_DEPTH + 2];
    int top = 0;
    if (meets(mesh_walk_node_box<Once>(mesh, 0))) stack[top++] = 0;
    while (top > 0) {
        const BvhNode& node = nodes[stack[--top]];
        if (node.count > 0) {
            for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
                const CUINT32 t = mesh.bvh.order[k];
                if (meets(mesh_walk_world_box<Once>(mesh, t))) dynarray_append(indices, t);
            }
            continue;
        }
        // Push the second child first so the first is walked first.
        for (CUINT32 c = node.first + 2; c-- > node.first;)
            if (!mesh_walk_tests_node<Once>(mesh, c) || meets(mesh_walk_node_box<Once>(mesh, c))) stack[top++] = c;
    }
}

template <typename Meets>
void walk_candidates(MeshData& mesh, DynArray<CUINT32>& indices, Meets meets) {
    MeshWorkLock lock(mesh);
    mesh_node_boxes_prepare(mesh);
    if (mesh_pose_unwalked(mesh))
        walk_candidates_with<true>(mesh, indices, meets);
    else
        walk_candidates_with<false>(mesh, indices, meets);
    mesh.world_flags |= MESH_POSE_WALKED;
    std::sort(indices.items, indices.items + indices.count);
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
    for (int j = 0; j < 3; ++j) extent[j] = std::fmax(std::fabs(double(root.lo[j])), std::fabs(double(root.hi[j])));
    for (int r = 0; r < 3; ++r) {
        const double* a = &mesh.pose_abs[4 * r];
        const double s = a[0] * extent[0] + a[1] * extent[1] + a[2] * extent[2] + a[3];
        if (!(s <= LOCAL_MAGNITUDE_LIMIT)) return;
        mesh.pose_slack[r] = s * NODE_RELATIVE_SLACK + NODE_ABSOLUTE_SLACK;
    }
    mesh.world_flags = MESH_POSE_LOCAL;
}

void mesh_node_boxes_prepare(MeshData& mesh) {
    if (mesh.node_fitted_epoch == mesh.epoch) return;
    if (mesh.node_work_epoch != mesh.epoch) {
        mesh.node_work_epoch = mesh.epoch;
        mesh.node_work = 0;
    }
    if (mesh.node_work < fit_threshold(mesh.bvh.node_count)) return;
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
    aabb3f& box = mesh.node_boxes[n];
    const BvhNode& node = mesh.bvh.nodes[n];
    if (node.count > 0) {
        const CUINT32* order = mesh.bvh.order;
        box = mesh_world_box(mesh, order[node.first]);
        for (CUINT32 k = node.first + 1; k < node.first + node.count; ++k)
            box = aabb_union(box, mesh_world_box(mesh, order[k]));
    } else {
        box = mesh_node_world_box(mesh, node);
    }
    mesh.node_epoch[n] = mesh.epoch;
    mesh.node_work += 1;
    return box;
}

aabb3f mesh_node_world_box(const MeshData& mesh, const BvhNode& node) {
    double centre[3], half[3];
    for (int j = 0; j < 3; ++j) {
        const double lo = node.lo[j];
        const double hi = node.hi[j];
        centre[j] = 0.5 * (lo + hi);
        half[j] = 0.5 * (hi - lo);
    }
    CREAL out[6];
    for (int r = 0; r < 3; ++r) {
        const double* m = &mesh.pose[4 * r];
        const double* a = &mesh.pose_abs[4 * r];
        const double c = m[0] * centre[0] + m[1] * centre[1] + m[2] * centre[2] + m[3];
        const double h = a[0] * half[0] + a[1] * half[1] + a[2] * half[2];
        const double widen = h + mesh.pose_slack[r];
        out[2 * r] = static_cast<CREAL>(c - widen);
        out[2 * r + 1] = static_cast<CREAL>(c + widen);
    }
    return aabb3f{out[0], out[1], out[2], out[3], out[4], out[5]};
}

bool mesh_world_local(const MeshData& mesh) {
    const CUINT32 triangles = mesh_triangle_count(mesh);
    return (mesh.world_flags & MESH_POSE_LOCAL) && !(mesh.world_flags & MESH_BOXES_WRITTEN) && triangles > 0 &&
           mesh.box_set.boxes != nullptr && mesh.box_set.count == triangles && mesh.bvh.triangle_count == triangles;
}

void mesh_boxes_written(MeshData& mesh) { mesh.world_flags |= MESH_BOXES_WRITTEN; }

void mesh_box_candidates(MeshData& mesh, const aabb3f& box, DynArray<CUINT32>& indices) {
    if (!mesh_world_local(mesh)) {
        update_mesh_data(mesh);
        boxset_box_query(box, mesh.box_set, indices);
        mesh.world_flags |= MESH_POSE_WALKED;
        return;
    }
    indices.count = 0;
    // Box i is tested against the query box, as in the scan; the test is
    // symmetric, so the node test may use either order.
    walk_candidates(mesh, indices, [&](const aabb3f& b) { return aabb_overlap(b, box); });
}

bool mesh_segment_walkable(const MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL max_t) {
    // The slab test only passes more for a larger box when every input is
    // finite; rays with NaN or infinite parts take the scan.
    const CREAL ray[7] = {origin.x, origin.y, origin.z, direction.x, direction.y, direction.z, max_t};
    return mesh_world_local(mesh) && all_finite(ray, 7);
}

void mesh_world_prepare_all(MeshData& mesh) {
    update_mesh_data(mesh);
    if (!mesh_world_local(mesh) || mesh.node_fitted_epoch == mesh.epoch) return;
    // The fitting pass runs now instead of after enough walks.
    MeshWorkLock lock(mesh);
    mesh_node_boxes_fit(mesh);
}

}  // namespace colmesh
