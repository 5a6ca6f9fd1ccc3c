// Ray segment against mesh: front faces only. The first query returns the
// first accepted candidate, the closest query the accepted hit of least t.
#include <cmath>
#include <limits>

#include "../mesh/mesh_world.h"
#include "ray_bounds.h"
#include "shapes.h"

namespace colmesh {
namespace {

constexpr CREAL EPS = 1e-7f;

CREAL dot3(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 sub3(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

CREAL axis(const Vec3& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

}  // namespace

int ray_triangle_hit(const TriangleData& triangle, const Vec3& o, const Vec3& direction, CREAL tmax, RayHit& hit) {
    // Work with the flipped plane so that a front face has g > 0.
    const Vec3 n{-triangle.plane.x, -triangle.plane.y, -triangle.plane.z};
    const CREAL d = -triangle.plane.w;
    const CREAL g = dot3(direction, n);
    if (g < EPS) return 0;
    const CREAL t = -(dot3(o, n) - d) / g;
    if (t < -EPS || t > tmax + EPS) return 0;
    const Vec3 p{o.x + t * direction.x, o.y + t * direction.y, o.z + t * direction.z};

    // Solve in the two axes that drop the normal's largest component.
    const CREAL nx = std::fabs(n.x);
    const CREAL ny = std::fabs(n.y);
    const CREAL nz = std::fabs(n.z);
    int i;
    int j;
    if (nx > ny && nx > nz) {
        i = 1;
        j = 2;
    } else if (nx > ny || nz > ny) {
        i = 0;
        j = 1;
    } else {
        i = 0;
        j = 2;
    }
    const Vec3& v0 = triangle.vertices[0];
    const Vec3 e1 = sub3(triangle.vertices[1], v0);
    const Vec3 e2 = sub3(triangle.vertices[2], v0);
    const Vec3 w = sub3(p, v0);
    const CREAL e1i = axis(e1, i), e1j = axis(e1, j);
    const CREAL e2i = axis(e2, i), e2j = axis(e2, j);
    const CREAL wi = axis(w, i), wj = axis(w, j);
    CREAL u;
    CREAL v;
    if (std::fabs(e2j) < EPS) {
        u = (e2i * wj - wi * e2j) / (e2i * e1j - e1i * e2j);
        v = (wi - e1i * u) / e2i;
    } else {
        u = (e2j * wi - wj * e2i) / (e2j * e1i - e1j * e2i);
        v = (wj - e1j * u) / e2j;
    }
    if (!(u >= -EPS && v >= -EPS && u + v >= -EPS && (u + v) - 1.0f <= EPS)) return 0;

    hit.u = u;
    hit.v = v;
    hit.t = t;
    hit.point = p;
    hit.normal = n;
    return 1;
}

// ray_triangle_hit reads only the vertices and the plane, so the queries
// fetch those alone (get_triangle_face): a ray's few candidates then cost
// no edge planes and no plane cache memory.
//
// Both queries give the answer of the plain scan over the boxes in
// ascending triangle order. On a mesh whose world data is local they walk
// the hierarchy instead and keep the same winner without sorting: the
// first hit is the accepted triangle of least index (subtrees whose least
// index cannot beat the best so far are left out), the closest hit the
// accepted one of least t, ties to the least index. Once a pose has been
// asked enough rays it keeps records of up to four nodes each, about two
// levels of the hierarchy (ray_bounds.h): both walks read those (for rays
// from within 2^100 of the origin), the first hit then also leaves out the
// nodes whose triangles all face away from the ray, and the closest hit
// walks nearest node first and leaves out the nodes whose every possible
// hit lies strictly behind the best one.

int mesh_ray_first_hit(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL tmax, RayHit& hit) {
    if (mesh_segment_walkable(mesh, origin, direction, tmax)) {
        MeshWorkLock lock(mesh);
        CUINT32 best = UINT32_MAX;
        TriangleData triangle;
        RayHit candidate;
        const auto visit = [&](CUINT32 index) {
            if (index >= best) return;
            get_triangle_face(mesh, index, triangle);
            if (!ray_triangle_hit(triangle, origin, direction, tmax, candidate)) return;
            best = index;
            candidate.triangle = index;
            hit = candidate;
        };
        const auto limit = [&] { return best; };
        mesh_node_boxes_prepare(mesh);
        if (mesh_ray_margins_ready(mesh) && segment_lanes_usable(origin)) {
            mesh_segment_walk_least(mesh, origin, direction, tmax, visit, limit);
            mesh.world_flags |= MESH_POSE_WALKED;
        } else {
            mesh_segment_walk(mesh, origin, direction, tmax, visit, limit);
        }
        return best != UINT32_MAX ? 1 : 0;
    }
    update_mesh_data(mesh);
    ScopedDynArray<CUINT32> candidates;
    boxset_ray_query(origin, direction, tmax, mesh.box_set, candidates.a);
    if (candidates.a.count == 0) return 0;

    ScopedMeshWorkLock lock(mesh);
    TriangleData triangle;
    for (CUINT32 k = 0; k < candidates.a.count; ++k) {
        const CUINT32 index = candidates.a.items[k];
        get_triangle_face(mesh, index, triangle);
        if (ray_triangle_hit(triangle, origin, direction, tmax, hit)) {
            hit.triangle = index;
            return 1;
        }
    }
    return 0;
}

int mesh_ray_closest_hit(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL tmax, RayHit& hit) {
    // For large tmax the sentinel rounds to tmax itself, so whether any hit
    // was accepted is tracked apart from the sentinel.
    const CREAL sentinel = tmax + 0.1f;
    bool found = false;
    if (mesh_segment_walkable(mesh, origin, direction, tmax)) {
        MeshWorkLock lock(mesh);
        bool any_candidate = false;
        RayHit best;
        best.t = sentinel;
        best.triangle = UINT32_MAX;
        TriangleData triangle;
        RayHit candidate;
        const auto visit = [&](CUINT32 index) {
            any_candidate = true;
            get_triangle_face(mesh, index, triangle);
            if (!ray_triangle_hit(triangle, origin, direction, tmax, candidate)) return;
            // In ascending order a hit replaces the best only when it is
            // strictly nearer: the least t wins, ties to the least index.
            if (candidate.t < best.t || (found && candidate.t == best.t && index < best.triangle)) {
                candidate.triangle = index;
                best = candidate;
                found = true;
            }
        };
        mesh_node_boxes_prepare(mesh);
        if (mesh_ray_margins_ready(mesh) && segment_lanes_usable(origin)) {
            // Nearest node first, leaving out the nodes whose every possible
            // hit lies strictly behind the best one (ray_bounds.h).
            mesh_segment_walk_nearest(mesh, origin, direction, tmax, visit, [&] {
                return found ? double(best.t) : std::numeric_limits<double>::infinity();
            });
            mesh.world_flags |= MESH_POSE_WALKED;
        } else {
            mesh_segment_walk(mesh, origin, direction, tmax, visit, nullptr);
        }
        if (!any_candidate) return 0;
        if (found)
            hit = best;
        else
            hit.t = sentinel;
        return found && hit.t <= tmax ? 1 : 0;
    }
    update_mesh_data(mesh);
    ScopedDynArray<CUINT32> candidates;
    boxset_ray_query(origin, direction, tmax, mesh.box_set, candidates.a);
    if (candidates.a.count == 0) return 0;

    hit.t = sentinel;
    ScopedMeshWorkLock lock(mesh);
    TriangleData triangle;
    RayHit candidate;
    for (CUINT32 k = 0; k < candidates.a.count; ++k) {
        const CUINT32 index = candidates.a.items[k];
        get_triangle_face(mesh, index, triangle);
        if (ray_triangle_hit(triangle, origin, direction, tmax, candidate) && candidate.t < hit.t) {
            candidate.triangle = index;
            hit = candidate;
            found = true;
        }
    }
    return found && hit.t <= tmax ? 1 : 0;
}

}  // namespace colmesh
