// Creation, cloning and teardown of the core mesh record, its absolute
// transform and the update that brings transformed vertices, triangle boxes
// and the plane cache up to date.
#include "mesh.h"

#include <cmath>
#include <cstring>

#include "mesh_world.h"

namespace colmesh {
namespace {

constexpr CREAL TRANSFORM_CHANGE_TOLERANCE = 1e-5f;

void buffer_array_init_empty(BufferArray& array) {
    array.buffer = buffer_id_empty();
    array.data = nullptr;
    array.stride = 0;
    array.byte_offset = 0;
    array.count = 0;
}

void set_identity(Mat4& m) {
    for (int i = 0; i < 16; ++i) m.m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// Unlocks (when locked) and releases an array of the mesh, then forgets it,
// so that a second teardown finds nothing to release.
void mesh_drop_array(BufferArray& array) {
    if (array.data) unlock_buffer_array(array);
    release_buffer_array(array);
    buffer_array_init_empty(array);
}

// Element i of a strided view; the offset is taken in 32-bit unsigned
// arithmetic with the stride sign-extended.
inline const char* element_at(const void* data, std::int8_t stride, CUINT32 i) {
    const CUINT32 step = static_cast<CUINT32>(static_cast<std::int32_t>(stride));
    return static_cast<const char*>(data) + static_cast<CUINT32>(step * i);
}

// Byte size of count elements of element_size bytes; buffers are sized in
// 32 bits, so a larger mesh cannot be stored.
CUINT32 checked_byte_size(CUINT32 count, CUINT32 element_size) {
    const std::uint64_t size = static_cast<std::uint64_t>(count) * element_size;
    if (size > UINT32_MAX) throw std::bad_alloc();
    return static_cast<CUINT32>(size);
}

// The sort data and bound of freshly computed boxes. A mesh without
// triangles has nothing to bound: its set stays empty.
void refresh_box_order(BoxSet& set) {
    if (set.count > 0)
        boxset_refresh(set);
    else
        set.global_bound = aabb_empty();
}

}  // namespace

void mesh_init_empty(MeshData& mesh) {
    buffer_array_init_empty(mesh.vertices);
    buffer_array_init_empty(mesh.indices);
    mesh.flags = 0;
    buffer_array_init_empty(mesh.transformed_vertices);
    mesh.box_set.count = 0;
    mesh.box_set.global_bound = aabb_empty();
    mesh.box_set.boxes = nullptr;
    mesh.box_set.max_keys = nullptr;
    mesh.box_set.sorted_keys = nullptr;
    mesh.box_set.storage_elsewhere = 0;
    mesh.plane_pages = nullptr;
    mesh.planes_count = 0;
    std::memset(mesh.transform.m, 0, sizeof mesh.transform.m);
    mesh_bvh_init_empty(mesh.bvh);
    mesh.epoch = 0;
    mesh.vertex_epoch = nullptr;
    mesh.box_epoch = nullptr;
    mesh.world_flags = 0;
    std::memset(mesh.pose, 0, sizeof mesh.pose);
    std::memset(mesh.pose_abs, 0, sizeof mesh.pose_abs);
    std::memset(mesh.pose_slack, 0, sizeof mesh.pose_slack);
    std::memset(mesh.support, 0, sizeof mesh.support);
    mesh.bound_mirror = nullptr;
    mesh.batch_users = 0;
    mesh.node_boxes = nullptr;
    mesh.node_epoch = nullptr;
    mesh.node_fitted_epoch = 0;
    mesh.node_work_epoch = 0;
    mesh.node_work = 0;
    mesh.node_reads = 0;
    mesh.node_reads_epoch = 0;
    mesh.ray_quads = nullptr;
    mesh.ray_quad_count = 0;
    mesh.ray_facing = false;
    mesh.root_ray_margin = 0.0f;
    mesh.ray_margin_epoch = 0;
    mesh.ray_margin_owner = nullptr;
    mesh.ray_count = 0;
    mesh.ray_count_epoch = 0;
}

namespace {

// The creation both creators share; `hierarchy` is a finished hierarchy of
// the same triangles to copy (clones), or null to build one.
void create_mesh(BufferManagerPair& pair, MeshData& mesh, const BufferArray& vertex_array,
                 const BufferArray& index_array, const MeshBvh* hierarchy) {
    const BufferArray va = vertex_array;  // the arguments may alias the record
    const BufferArray ia = index_array;
    mesh_init_empty(mesh);
    mesh.ray_margin_owner = &mesh;
    init_buffer_array(mesh.vertices, va.buffer, va.stride, va.byte_offset, va.count);
    init_buffer_array(mesh.indices, ia.buffer, ia.stride, ia.byte_offset, ia.count);
    mesh.flags = MESH_TRANSFORM_VERTICES | MESH_NEEDS_UPDATE;
    // With valid source arrays the clone can only fail for want of memory.
    if (clone_buffer_array(va, pair, mesh.transformed_vertices) != 0) throw std::bad_alloc();

    const CUINT32 triangles = ia.count / 3;
    boxset_alloc(mesh.box_set, triangles);
    const std::size_t pages = (std::size_t{triangles} + PLANE_PAGE_SIZE - 1) / PLANE_PAGE_SIZE;
    mesh.plane_pages = static_cast<PlanePage**>(core_calloc(pages, sizeof(PlanePage*)));
    mesh.planes_count = triangles;
    // Stamps start at 0 and the first pose is epoch 1: nothing is current.
    mesh.vertex_epoch = static_cast<CUINT32*>(core_calloc(va.count, sizeof(CUINT32)));
    mesh.box_epoch = static_cast<CUINT32*>(core_calloc(triangles, sizeof(CUINT32)));
    set_identity(mesh.transform);
    bool built = false;
    if (hierarchy != nullptr && hierarchy->triangle_count == triangles) {
        mesh_bvh_copy(*hierarchy, mesh.bvh);
    } else if (va.stride == sizeof(Vec3) && ia.stride == sizeof(CUINT32)) {
        built = true;
        lock_buffer_array(mesh.vertices, C_BUFFER_LOCK_READ);
        lock_buffer_array(mesh.indices, C_BUFFER_LOCK_READ);
        try {
            mesh_bvh_build(mesh.bvh, mesh.vertices.data, mesh.indices.data, triangles);
        } catch (...) {
            unlock_buffer_array(mesh.vertices);
            unlock_buffer_array(mesh.indices);
            throw;
        }
        unlock_buffer_array(mesh.vertices);
        unlock_buffer_array(mesh.indices);
    }
    if (mesh.bvh.node_count > 0) {
        mesh.node_boxes = static_cast<aabb3f*>(core_malloc(sizeof(aabb3f) * std::size_t{mesh.bvh.node_count}));
        mesh.node_epoch = static_cast<CUINT32*>(core_calloc(mesh.bvh.node_count, sizeof(CUINT32)));
    }
    mesh_world_begin_pose(mesh);
    if (built && mesh.bvh.node_count > 0) {
        // A new mesh is queried at the identity pose first: next to the
        // hierarchy build, computing that pose's world data and node boxes
        // in one pass costs little, and the first queries find it ready.
        // (Copies of a shape are posed before use and skip it.)
        lock_mesh_work_data(mesh);
        mesh_node_boxes_fit(mesh);
        unlock_mesh_work_data(mesh);
    }
}

}  // namespace

void create_mesh_from_arrays(BufferManagerPair& pair, MeshData& mesh, const BufferArray& vertex_array,
                             const BufferArray& index_array) {
    create_mesh(pair, mesh, vertex_array, index_array, nullptr);
}

void create_mesh_from_data(BufferManagerPair& pair, MeshData& mesh, const void* vertex_data, CUINT32 vertex_count,
                           const void* index_data, CUINT32 index_count, const MeshBvh* hierarchy) {
    mesh_init_empty(mesh);
    const CUINT32 vertex_bytes = checked_byte_size(vertex_count, sizeof(Vec3));
    const CUINT32 index_bytes = checked_byte_size(index_count, sizeof(CUINT32));

    BufferId id = buffer_id_empty();
    if (create_buffer_from_data(pair, C_BUFFER_MANAGER_SYSTEM, vertex_data, vertex_bytes, &id) != 0)
        throw std::bad_alloc();
    BufferArray vertex_array;
    init_buffer_array(vertex_array, id, sizeof(Vec3), 0, vertex_count);

    if (create_buffer_from_data(pair, C_BUFFER_MANAGER_SYSTEM, index_data, index_bytes, &id) != 0) {
        release_buffer_array(vertex_array);
        throw std::bad_alloc();
    }
    BufferArray index_array;
    init_buffer_array(index_array, id, sizeof(CUINT32), 0, index_count);

    try {
        create_mesh(pair, mesh, vertex_array, index_array, hierarchy);
    } catch (...) {
        // The references the mesh took keep their buffers for destroy_mesh.
        release_buffer_array(vertex_array);
        release_buffer_array(index_array);
        throw;
    }
    release_buffer_array(vertex_array);
    release_buffer_array(index_array);
}

void clone_mesh(MeshData& source, BufferManagerPair& pair, MeshData& mesh) {
    BufferArray vertex_array;
    BufferArray index_array;
    mesh_init_empty(mesh);  // source and mesh are distinct records
    if (clone_buffer_array(source.vertices, pair, vertex_array) != 0) {
        release_buffer_array(vertex_array);
        throw std::bad_alloc();
    }
    if (clone_buffer_array(source.indices, pair, index_array) != 0) {
        release_buffer_array(vertex_array);
        release_buffer_array(index_array);
        throw std::bad_alloc();
    }
    try {
        // The shape is the source's, so is its hierarchy.
        create_mesh(pair, mesh, vertex_array, index_array, &source.bvh);
    } catch (...) {
        release_buffer_array(vertex_array);
        release_buffer_array(index_array);
        throw;
    }
    release_buffer_array(vertex_array);
    release_buffer_array(index_array);
}

void destroy_mesh(MeshData& mesh) {
    boxset_release(mesh.box_set);
    if (mesh.plane_pages != nullptr) {
        const std::size_t pages = (std::size_t{mesh.planes_count} + PLANE_PAGE_SIZE - 1) / PLANE_PAGE_SIZE;
        for (std::size_t p = 0; p < pages; ++p) core_free(mesh.plane_pages[p]);
    }
    core_free(mesh.plane_pages);
    mesh.plane_pages = nullptr;
    mesh.planes_count = 0;
    core_free(mesh.vertex_epoch);
    core_free(mesh.box_epoch);
    mesh.vertex_epoch = nullptr;
    mesh.box_epoch = nullptr;
    mesh_bvh_release(mesh.bvh);
    core_free(mesh.node_boxes);
    core_free(mesh.node_epoch);
    mesh.node_boxes = nullptr;
    mesh.node_epoch = nullptr;
    core_free(mesh.ray_quads);
    mesh.ray_quads = nullptr;
    mesh.ray_quad_count = 0;
    mesh.ray_margin_epoch = 0;
    mesh.ray_margin_owner = nullptr;
    mesh.bound_mirror = nullptr;
    mesh_drop_array(mesh.transformed_vertices);
    mesh_drop_array(mesh.vertices);
    mesh_drop_array(mesh.indices);
}

bool mesh_transform_unchanged(const CREAL current[16], const CREAL m[16]) {
    // Distance between the matrices: each difference in float, its absolute
    // value and the running sum in double, rounded back after every step.
    CREAL d = 0.0f;
    for (int i = 0; i < 16; ++i) {
        const CREAL difference = current[i] - m[i];
        d = static_cast<CREAL>(static_cast<double>(d) + std::fabs(static_cast<double>(difference)));
    }
    // A NaN distance fails the test, so a matrix with NaN is stored.
    return d < TRANSFORM_CHANGE_TOLERANCE;
}

void set_mesh_transform(MeshData& mesh, const CREAL m[16]) {
    if (mesh_transform_unchanged(mesh.transform.m, m)) return;
    std::memcpy(mesh.transform.m, m, sizeof mesh.transform.m);
    // No vertex or box work here: the new pose's world data is computed
    // where queries look, or all at once by update_mesh_data.
    mesh.flags |= MESH_NEEDS_UPDATE;
    mesh_world_begin_pose(mesh);
}

void update_mesh_data(MeshData& mesh) {
    if (!(mesh.flags & MESH_NEEDS_UPDATE)) return;
    if (mesh.world_flags & MESH_WORLD_FILLED) {
        // Vertices and boxes already hold this pose: only their order and
        // bound are left.
        refresh_box_order(mesh.box_set);
    } else {
        apply_mesh_transform(mesh);
        lock_mesh_work_data(mesh);
        rebuild_triangle_boxes(mesh);
        unlock_mesh_work_data(mesh);
    }
    mesh.flags &= static_cast<std::uint8_t>(~MESH_NEEDS_UPDATE);
    if (mesh.bound_mirror != nullptr) *mesh.bound_mirror = mesh.box_set.global_bound;
}

void apply_mesh_transform(MeshData& mesh) {
    if (!(mesh.flags & MESH_TRANSFORM_VERTICES)) return;
    BufferArray& source = mesh.vertices;
    BufferArray& target = mesh.transformed_vertices;
    lock_buffer_array(source, C_BUFFER_LOCK_READ);
    lock_buffer_array(target, C_BUFFER_LOCK_WRITE);
    if (source.data && target.data) {
        const CREAL* m = mesh.transform.m;
        const CUINT32 count = source.count < target.count ? source.count : target.count;
        if (source.stride == sizeof(Vec3) && target.stride == sizeof(Vec3)) {
            const char* in = static_cast<const char*>(source.data);
            char* out = static_cast<char*>(target.data);
            for (CUINT32 i = 0; i < count; ++i, in += sizeof(Vec3), out += sizeof(Vec3)) {
                Vec3 p;
                std::memcpy(&p, in, sizeof p);
                const Vec3 q = transform_point(m, p);
                std::memcpy(out, &q, sizeof q);
            }
        } else {
            for (CUINT32 i = 0; i < count; ++i) {
                Vec3 p;
                std::memcpy(&p, element_at(source.data, source.stride, i), sizeof p);
                const Vec3 q = transform_point(m, p);
                std::memcpy(const_cast<char*>(element_at(target.data, target.stride, i)), &q, sizeof q);
            }
        }
    }
    unlock_buffer_array(source);
    unlock_buffer_array(target);
}

void mesh_compute_triangle_boxes(MeshData& mesh, CUINT32 triangles) {
    BoxSet& set = mesh.box_set;
    const char* indices = static_cast<const char*>(mesh.indices.data);
    const char* vertices = static_cast<const char*>(mesh.transformed_vertices.data);
    if (triangles > 0 && indices && vertices && set.boxes) {
        for (CUINT32 t = 0; t < triangles; ++t) {
            CUINT32 corner[3];
            std::memcpy(corner, indices + static_cast<std::size_t>(t) * 3 * sizeof(CUINT32), sizeof corner);
            Vec3 a, b, c;
            std::memcpy(&a, vertices + static_cast<std::size_t>(corner[0]) * sizeof(Vec3), sizeof a);
            std::memcpy(&b, vertices + static_cast<std::size_t>(corner[1]) * sizeof(Vec3), sizeof b);
            std::memcpy(&c, vertices + static_cast<std::size_t>(corner[2]) * sizeof(Vec3), sizeof c);
            aabb3f& box = set.boxes[t];
            box.minX = min3(a.x, b.x, c.x);
            box.maxX = max3(a.x, b.x, c.x);
            box.minY = min3(a.y, b.y, c.y);
            box.maxY = max3(a.y, b.y, c.y);
            box.minZ = min3(a.z, b.z, c.z);
            box.maxZ = max3(a.z, b.z, c.z);
        }
    }
}

void rebuild_triangle_boxes(MeshData& mesh) {
    BoxSet& set = mesh.box_set;
    mesh_compute_triangle_boxes(mesh, mesh_triangle_count(mesh) < set.count ? mesh_triangle_count(mesh) : set.count);
    // Planes of earlier poses are stale by their stamps; those computed for
    // this pose are computed from these same vertices and stay valid.
    refresh_box_order(set);
}

}  // namespace colmesh
