// One triangle of a mesh with its plane and three outward edge planes,
// computed on first use per pose and cached; and the approximate inverse
// square root every normalisation of the core uses (triangle_planes.h).
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "mesh_world.h"
#include "triangle_planes.h"

namespace colmesh {
namespace {

void compute_planes(const Vec3 v[3], TrianglePlanes& entry) {
    entry.plane = triangle_face_plane(v);
    for (int k = 0; k < 3; ++k) entry.edge_planes[k] = triangle_edge_plane(v, entry.plane, k);
}

}  // namespace

void triangle_data_from_vertices(const Vec3 v[3], TriangleData& result) {
    TrianglePlanes planes;
    compute_planes(v, planes);
    for (int k = 0; k < 3; ++k) result.vertices[k] = v[k];
    result.plane = planes.plane;
    for (int k = 0; k < 3; ++k) result.edge_planes[k] = planes.edge_planes[k];
}

CREAL approx_inv_sqrt(CREAL x) { return inv_sqrt_estimate(x); }

Vec3 approx_normalise(const Vec3& w) { return normalise_estimate(w); }

namespace {

// Outside the contract (unlocked data, triangle beyond the count) the
// readers give an all-zero triangle rather than read past the arrays.
bool triangle_readable(const MeshData& mesh, CUINT32 t) {
    return mesh.indices.data && mesh.transformed_vertices.data && mesh.vertices.data &&
           t < mesh_triangle_count(mesh) && t < mesh.planes_count && mesh.plane_pages != nullptr;
}

void triangle_corners(const MeshData& mesh, CUINT32 t, CUINT32 corner[3]) {
    std::memcpy(corner, static_cast<const char*>(mesh.indices.data) + static_cast<std::size_t>(t) * 3 * sizeof(CUINT32),
                3 * sizeof(CUINT32));
}

void triangle_world_vertices_once(const MeshData& mesh, CUINT32 t, Vec3 out[3]) {
    CUINT32 corner[3];
    triangle_corners(mesh, t, corner);
    for (int k = 0; k < 3; ++k) out[k] = mesh_world_vertex_once(mesh, corner[k]);
}

// The cache entry of triangle t when it holds this pose's planes, else null.
const TrianglePlanes* cached_planes(const MeshData& mesh, CUINT32 t) {
    const PlanePage* page = mesh.plane_pages[t / PLANE_PAGE_SIZE];
    const CUINT32 k = t % PLANE_PAGE_SIZE;
    return page != nullptr && page->epoch[k] == mesh.epoch ? &page->entries[k] : nullptr;
}

}  // namespace

void mesh_triangle_world_vertices(MeshData& mesh, CUINT32 t, Vec3 out[3]) {
    CUINT32 corner[3];
    triangle_corners(mesh, t, corner);
    for (int k = 0; k < 3; ++k) out[k] = mesh_world_vertex(mesh, corner[k]);
}

void get_triangle_face(MeshData& mesh, CUINT32 t, TriangleData& result) {
    if (!triangle_readable(mesh, t)) {
        std::memset(&result, 0, sizeof result);
        return;
    }
    triangle_world_vertices_once(mesh, t, result.vertices);
    const TrianglePlanes* cached = cached_planes(mesh, t);
    result.plane = cached ? cached->plane : triangle_face_plane(result.vertices);
}

const TrianglePlanes& mesh_triangle_planes(MeshData& mesh, CUINT32 t, const Vec3 v[3]) {
    // Entries are stamped with the pose they were computed for; a new pose
    // makes every entry stale without touching the cache.
    PlanePage*& page = mesh.plane_pages[t / PLANE_PAGE_SIZE];
    if (page == nullptr) page = static_cast<PlanePage*>(core_calloc(1, sizeof(PlanePage)));
    const CUINT32 k = t % PLANE_PAGE_SIZE;
    TrianglePlanes& entry = page->entries[k];
    if (page->epoch[k] != mesh.epoch) {
        compute_planes(v, entry);
        page->epoch[k] = mesh.epoch;
    }
    return entry;
}

void get_triangle_data(MeshData& mesh, CUINT32 t, TriangleData& result) {
    if (!triangle_readable(mesh, t)) {
        std::memset(&result, 0, sizeof result);
        return;
    }
    mesh_triangle_world_vertices(mesh, t, result.vertices);
    const TrianglePlanes& entry = mesh_triangle_planes(mesh, t, result.vertices);
    result.plane = entry.plane;
    for (int k = 0; k < 3; ++k) result.edge_planes[k] = entry.edge_planes[k];
}

}  // namespace colmesh
