// Exact pose setting and posed copies for batch workers.
#include "mesh_posed.h"

#include <cstring>

#include "mesh_world.h"

namespace colmesh {

void mesh_set_pose(MeshData& mesh, const CREAL m[16]) {
    std::memcpy(mesh.transform.m, m, sizeof mesh.transform.m);
    mesh.flags |= MESH_NEEDS_UPDATE;
    mesh_world_begin_pose(mesh);
}

void mesh_clone_posed(MeshData& source, BufferManagerPair& pair, MeshData& copy) {
    clone_mesh(source, pair, copy);
    mesh_set_pose(copy, source.transform.m);
    if (!(source.world_flags & MESH_BOXES_WRITTEN)) return;
    // Written boxes are what the source's queries read until its next pose
    // change; the source was brought up to date before the first write, so
    // the copy is too, and then takes the boxes, keys and bound as they are.
    update_mesh_data(copy);
    const BoxSet& from = source.box_set;
    BoxSet& to = copy.box_set;
    const CUINT32 count = from.count < to.count ? from.count : to.count;
    if (count > 0) {
        std::memcpy(to.boxes, from.boxes, sizeof(aabb3f) * std::size_t{count});
        if (from.max_keys && to.max_keys)
            std::memcpy(to.max_keys, from.max_keys, sizeof(CUINT32) * std::size_t{count});
        if (from.sorted_keys && to.sorted_keys)
            std::memcpy(to.sorted_keys, from.sorted_keys, sizeof(KeyPair) * std::size_t{count});
    }
    to.global_bound = from.global_bound;
    mesh_boxes_written(copy);
}

}  // namespace colmesh
