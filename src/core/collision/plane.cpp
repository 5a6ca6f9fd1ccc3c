// Mesh against plane: every transformed vertex on or behind the plane with
// its penetration, in vertex order. A box test on the mesh's global bound
// skips meshes lying wholly in front.
#include <cmath>

#include "shapes.h"

namespace colmesh {

void mesh_plane_collision(MeshData& mesh, const Vec4& plane, DynArray<Vec4>& out, std::uint8_t first_only) {
    out.count = 0;
    // The box test reads the exact global bound as numbers and the loop
    // reads every vertex (also those no triangle uses): the whole pose is
    // needed, so the mesh is brought up to date first.
    update_mesh_data(mesh);
    const CREAL a = plane.x;
    const CREAL b = plane.y;
    const CREAL c = plane.z;
    const CREAL d = plane.w;

    const aabb3f& bound = mesh.box_set.global_bound;
    const CREAL cx = (bound.maxX + bound.minX) * 0.5f;
    const CREAL cy = (bound.maxY + bound.minY) * 0.5f;
    const CREAL cz = (bound.maxZ + bound.minZ) * 0.5f;
    const CREAL ex = bound.maxX - cx;
    const CREAL ey = bound.maxY - cy;
    const CREAL ez = bound.maxZ - cz;
    const CREAL rho = std::fabs(b) * ey + std::fabs(a) * ex + std::fabs(c) * ez;
    const CREAL mu = cx * a + cy * b + cz * c;
    // The box lies wholly on or behind the plane, or straddles it, unless
    // it is entirely more than the tolerance in front.
    if (!(d >= rho + mu) && d + 1e-6f < mu - rho) return;

    ScopedMeshWorkLock lock(mesh);
    const Vec3* vertices = static_cast<const Vec3*>(mesh.transformed_vertices.data);
    const CUINT32 count = mesh.transformed_vertices.count;
    for (CUINT32 i = 0; i < count; ++i) {
        const Vec3& v = vertices[i];
        const CREAL r = v.x * a + b * v.y + c * v.z - d;
        if (r <= 0.0f) {
            dynarray_append(out, Vec4{v.x, v.y, v.z, -r});
            if (first_only) break;
        }
    }
}

}  // namespace colmesh
