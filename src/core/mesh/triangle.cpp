// One triangle of a mesh with its plane and three outward edge planes,
// computed on first use per pose and cached; and the approximate inverse
// square root every normalisation of the core uses.
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "mesh_world.h"

namespace colmesh {
namespace {

constexpr CREAL INV_SQRT_MIN_ARGUMENT = 1e-7f;

inline Vec3 sub(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

inline Vec3 cross(const Vec3& u, const Vec3& w) {
    return Vec3{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
}

inline CREAL dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline Vec3 normalise(const Vec3& w) { return approx_normalise(w); }

inline Vec4 plane_of(const Vec3& n, const Vec3& point) { return Vec4{n.x, n.y, n.z, dot(n, point)}; }

inline Vec3 face_normal(const Vec3 v[3]) { return normalise(cross(sub(v[1], v[0]), sub(v[2], v[0]))); }

void compute_planes(const Vec3 v[3], TrianglePlanes& entry) {
    const Vec3 n = face_normal(v);
    entry.plane = plane_of(n, v[0]);
    for (int k = 0; k < 3; ++k) {
        const Vec3& start = v[k];
        const Vec3& end = v[(k + 1) % 3];
        const Vec3 m = normalise(cross(sub(end, start), n));
        entry.edge_planes[k] = plane_of(m, start);
    }
}

}  // namespace

CREAL approx_inv_sqrt(CREAL x) {
    if (x <= INV_SQRT_MIN_ARGUMENT) return CREAL_MAX;
    const CUINT32 bits = std::bit_cast<CUINT32>(x);
    const CREAL y = std::bit_cast<CREAL>(static_cast<CUINT32>(0x5F3759DFu - (bits >> 1)));
    return y * (1.5f - ((0.5f * x) * y) * y);
}

// Vectors of squared length 1e-7 or less are not degenerate when the mesh
// is simply small (a scan in metres has millimetre triangles, whose normals
// have squared lengths near 1e-12). Such a vector is first scaled by an
// exact power of two so that its largest component lies in [0.5, 1), then
// normalised as usual: the result is the one the same vector would give at
// a larger scale. Only a zero (or non-finite) vector is left as it is.
Vec3 approx_normalise(const Vec3& w) {
    const CREAL squared = w.x * w.x + w.y * w.y + w.z * w.z;
    const CREAL s = approx_inv_sqrt(squared);
    if (s < CREAL_MAX) return Vec3{w.x * s, w.y * s, w.z * s};
    if (!(squared <= INV_SQRT_MIN_ARGUMENT)) return w;  // NaN
    const CREAL largest = std::fmax(std::fabs(w.x), std::fmax(std::fabs(w.y), std::fabs(w.z)));
    if (!(largest > 0.0f) || !std::isfinite(largest)) return w;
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
    const CREAL su = approx_inv_sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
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
    result.plane = cached ? cached->plane : plane_of(face_normal(result.vertices), result.vertices[0]);
}

void get_triangle_data_once(MeshData& mesh, CUINT32 t, TriangleData& result) {
    if (!triangle_readable(mesh, t)) {
        std::memset(&result, 0, sizeof result);
        return;
    }
    triangle_world_vertices_once(mesh, t, result.vertices);
    TrianglePlanes computed;
    const TrianglePlanes* planes = cached_planes(mesh, t);
    if (planes == nullptr) {
        compute_planes(result.vertices, computed);
        planes = &computed;
    }
    result.plane = planes->plane;
    for (int k = 0; k < 3; ++k) result.edge_planes[k] = planes->edge_planes[k];
}

void get_triangle_data(MeshData& mesh, CUINT32 t, TriangleData& result) {
    if (!triangle_readable(mesh, t)) {
        std::memset(&result, 0, sizeof result);
        return;
    }
    triangle_world_vertices(mesh, t, result.vertices);

    // Entries are stamped with the pose they were computed for; a new pose
    // makes every entry stale without touching the cache.
    PlanePage*& page = mesh.plane_pages[t / PLANE_PAGE_SIZE];
    if (page == nullptr) page = static_cast<PlanePage*>(core_calloc(1, sizeof(PlanePage)));
    const CUINT32 k = t % PLANE_PAGE_SIZE;
    TrianglePlanes& entry = page->entries[k];
    if (page->epoch[k] != mesh.epoch) {
        compute_planes(result.vertices, entry);
        page->epoch[k] = mesh.epoch;
    }
    result.plane = entry.plane;
    for (int k = 0; k < 3; ++k) result.edge_planes[k] = entry.edge_planes[k];
}

}  // namespace colmesh
