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

// Vectors of squared length 1e-7 or less are not degenerate when the mesh
// is simply small (a scan in metres has millimetre triangles, whose normals
// have squared lengths near 1e-12). Such a vector is first scaled by an
// exact power of two so that its largest component lies in [0.5, 1), then
// normalised as usual: the result is the one the same vector would give at
// a larger scale. Only a zero (or non-finite) vector is left as it is.
Vec3 normalise_unscaled(const Vec3& w, CREAL squared) {
    if (!(squared <= INV_SQRT_MIN_ARGUMENT)) return w;  // NaN
    // A squared length this small leaves every component finite (NaN and
    // infinity fail the test above), so the largest is a plain maximum.
    const CREAL ax = std::fabs(w.x), ay = std::fabs(w.y), az = std::fabs(w.z);
    const CREAL largest = ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
    if (!(largest > 0.0f)) return w;
    // The exponent frexp gives, read from the bits. Here largest < 2^-11,
    // so scaling by 2^-exponent only enlarges: every scaled component is a
    // float, the double product is exact and so is its conversion (the
    // values ldexp gives, signed zeros included).
    const CUINT32 bits = std::bit_cast<CUINT32>(largest);
    const CUINT32 biased = bits >> 23;
    const int exponent = biased != 0 ? static_cast<int>(biased) - 126
                                     : static_cast<int>(std::bit_width(bits & 0x7FFFFFu)) - 149;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - exponent) << 52);
    const Vec3 u{static_cast<CREAL>(double(w.x) * scale), static_cast<CREAL>(double(w.y) * scale),
                 static_cast<CREAL>(double(w.z) * scale)};
    const CREAL su = inv_sqrt_estimate(u.x * u.x + u.y * u.y + u.z * u.z);
    return Vec3{u.x * su, u.y * su, u.z * su};
}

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

void triangle_world_vertices(MeshData& mesh, CUINT32 t, Vec3 out[3]) {
    CUINT32 corner[3];
    triangle_corners(mesh, t, corner);
    for (int k = 0; k < 3; ++k) out[k] = mesh_world_vertex(mesh, corner[k]);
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
    triangle_world_vertices(mesh, t, result.vertices);
    const TrianglePlanes& entry = mesh_triangle_planes(mesh, t, result.vertices);
    result.plane = entry.plane;
    for (int k = 0; k < 3; ++k) result.edge_planes[k] = entry.edge_planes[k];
}

}  // namespace colmesh
