// Exact pose setting, posed copies and shared views for batch workers.
#include "mesh_posed.h"

#include <cstring>

#include "mesh_world.h"

namespace colmesh {

void mesh_set_pose(MeshData& mesh, const CREAL m[16]) {
    std::memcpy(mesh.transform.m, m, sizeof mesh.transform.m);
    mesh.flags |= MESH_NEEDS_UPDATE;
    mesh_world_begin_pose(mesh);
}

namespace {

// Written boxes are what the source's queries read until its next pose
// change; the source was brought up to date before the first write, so a
// copy at the source's pose is too, and then takes the boxes, keys and
// bound as they are.
void take_written_boxes(const MeshData& source, MeshData& copy) {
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

}  // namespace

void mesh_clone_posed(MeshData& source, BufferManagerPair& pair, MeshData& copy) {
    clone_mesh(source, pair, copy);
    mesh_set_pose(copy, source.transform.m);
    if (source.world_flags & MESH_BOXES_WRITTEN) take_written_boxes(source, copy);
}

void mesh_pose_as_transform(const MeshData& source, MeshData& copy, const CREAL m[16]) {
    if (!mesh_transform_unchanged(source.transform.m, m)) {
        mesh_set_pose(copy, m);
        return;
    }
    // transform(m) on the source would keep its pose (and its written
    // boxes): the copy takes that state, unless it holds it already.
    if (std::memcmp(copy.transform.m, source.transform.m, sizeof copy.transform.m) == 0 &&
        ((copy.world_flags & MESH_BOXES_WRITTEN) != 0) == ((source.world_flags & MESH_BOXES_WRITTEN) != 0))
        return;
    mesh_set_pose(copy, source.transform.m);
    if (source.world_flags & MESH_BOXES_WRITTEN) take_written_boxes(source, copy);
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

namespace {

// A view's array: the held memory, without a buffer of its own, so that
// locking and unlocking it touches no shared record.
void view_array(const BufferArray& from, void* data, BufferArray& to) {
    to = from;
    to.buffer = buffer_id_empty();
    to.data = data;
}

}  // namespace

bool mesh_view_begin(MeshData& source, MeshViewSource& held) {
    mesh_world_prepare_all(source);
    BufferArray* arrays[3] = {&source.vertices, &source.indices, &source.transformed_vertices};
    for (int k = 0; k < 3; ++k) {
        if (lock_buffer_array(*arrays[k], C_BUFFER_LOCK_READ) != 0 || arrays[k]->data == nullptr) {
            while (k-- > 0) unlock_buffer_array(*arrays[k]);
            return false;
        }
    }
    held = MeshViewSource{&source, source.vertices.data, source.indices.data, source.transformed_vertices.data};
    return true;
}

void mesh_view_end(MeshData& source) {
    unlock_buffer_array(source.vertices);
    unlock_buffer_array(source.indices);
    unlock_buffer_array(source.transformed_vertices);
}

void mesh_view_make(const MeshViewSource& held, MeshData& view) {
    const MeshData& source = *held.mesh;
    view = source;
    view_array(source.vertices, held.vertices, view.vertices);
    view_array(source.indices, held.indices, view.indices);
    view_array(source.transformed_vertices, held.transformed_vertices, view.transformed_vertices);
    view.bound_mirror = nullptr;
    view.batch_users = 0;
    const std::size_t pages = (std::size_t{source.planes_count} + PLANE_PAGE_SIZE - 1) / PLANE_PAGE_SIZE;
    view.plane_pages = nullptr;
    view.plane_pages = static_cast<PlanePage**>(core_calloc(pages > 0 ? pages : 1, sizeof(PlanePage*)));
}

void mesh_view_destroy(MeshData& view) {
    if (view.plane_pages != nullptr) {
        const std::size_t pages = (std::size_t{view.planes_count} + PLANE_PAGE_SIZE - 1) / PLANE_PAGE_SIZE;
        for (std::size_t p = 0; p < pages; ++p) core_free(view.plane_pages[p]);
    }
    core_free(view.plane_pages);
    mesh_init_empty(view);
}

}  // namespace colmesh
