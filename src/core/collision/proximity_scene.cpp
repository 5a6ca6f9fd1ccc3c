// World data for the proximity queries (see proximity_scene.h).
#include <cmath>

#include "../mesh/mesh_world.h"
#include "proximity_scene.h"

namespace colmesh {
namespace {

bool matrix_finite(const CREAL* m) {
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

bool has_hierarchy(const MeshData& mesh) {
    return mesh.bvh.node_count > 0 && mesh.bvh.triangle_count == mesh_triangle_count(mesh);
}

// Node boxes fitted exactly to the triangle boxes of the world vertices
// (children come after their parent, so one backward pass suffices), and
// the leaves' corners in slots.
void fit_node_boxes(const MeshBvh& bvh, ProximityScene& scene, ProximitySceneStore& store) {
    std::vector<aabb3f>& boxes = store.node_boxes;
    boxes.resize(bvh.node_count);
    store.slots.resize(std::size_t{bvh.triangle_count} * 3);
    Vec3* slots = store.slots.data();
    for (CUINT32 n = bvh.node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        if (node.count == 0) {
            boxes[n] = aabb_union(boxes[node.first], boxes[node.first + 1]);
            continue;
        }
        aabb3f box;
        for (CUINT32 k = node.first; k < node.first + node.count; ++k) {
            Vec3* v = slots + std::size_t{k} * 3;
            scene_triangle(scene, bvh.order[k], v[0], v[1], v[2]);
            const aabb3f tb = triangle_box(v[0], v[1], v[2]);
            box = k == node.first ? tb : aabb_union(box, tb);
        }
        boxes[n] = box;
    }
    scene.node_boxes = boxes.data();
    scene.slots = slots;
}

}  // namespace

void proximity_scene_current(MeshData& mesh, ProximitySceneStore& store, ProximityScene& scene) {
    const CUINT32 vertex_count = mesh.vertices.count;
    if (mesh.flags & MESH_NEEDS_UPDATE)
        for (CUINT32 i = 0; i < vertex_count; ++i) mesh_world_vertex(mesh, i);
    scene.world = static_cast<const Vec3*>(mesh.transformed_vertices.data);
    scene.indices = static_cast<const CUINT32*>(mesh.indices.data);
    scene.triangle_count = mesh_triangle_count(mesh);
    scene.finite_pose = matrix_finite(mesh.transform.m);
    scene.bvh = nullptr;
    scene.node_boxes = nullptr;
    scene.slots = nullptr;
    if (!has_hierarchy(mesh) || !scene.finite_pose) return;
    scene.bvh = &mesh.bvh;
    // Every world vertex is at hand, so the node boxes are fitted exactly
    // to the pose's triangle boxes (one backward pass): tighter than the
    // per-pose bounds carried through the matrix, which matters for the
    // distance walks, and the same for every reading of the pose.
    fit_node_boxes(mesh.bvh, scene, store);
}

void proximity_scene_detach(ProximityScene& scene, CUINT32 vertex_count, ProximitySceneStore& store) {
    if (store.world.data() != scene.world) store.world.assign(scene.world, scene.world + vertex_count);
    store.indices.assign(scene.indices, scene.indices + std::size_t{scene.triangle_count} * 3);
    scene.world = store.world.data();
    scene.indices = store.indices.data();
    // Node boxes and slots are always the store's own (fit_node_boxes).
}

}  // namespace colmesh
