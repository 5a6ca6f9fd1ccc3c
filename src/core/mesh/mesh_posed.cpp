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

bool mesh_shape_take(MeshData& source, MeshShape& shape) {
    if (source.world_flags & MESH_BOXES_WRITTEN) return false;
    if (source.vertices.stride != sizeof(Vec3) || source.indices.stride != sizeof(CUINT32)) return false;
    if (lock_buffer_array(source.vertices, C_BUFFER_LOCK_READ) != 0) return false;
    if (lock_buffer_array(source.indices, C_BUFFER_LOCK_READ) != 0) {
        unlock_buffer_array(source.vertices);
        return false;
    }
    shape.vertices = source.vertices.data;
    shape.vertex_count = source.vertices.count;
    shape.indices = source.indices.data;
    shape.index_count = source.indices.count;
    shape.hierarchy = &source.bvh;
    std::memcpy(shape.transform, source.transform.m, sizeof shape.transform);
    return true;
}

void mesh_shape_release(MeshData& source) {
    unlock_buffer_array(source.vertices);
    unlock_buffer_array(source.indices);
}

void mesh_copy_from_shape(const MeshShape& shape, BufferManagerPair& pair, MeshData& copy) {
    create_mesh_from_data(pair, copy, shape.vertices, shape.vertex_count, shape.indices, shape.index_count,
                          shape.hierarchy);
    mesh_set_pose(copy, shape.transform);
}

}  // namespace colmesh
