// Mesh queries against simple shapes: sphere and capsule (contacts),
// plane (vertices behind it) and ray segment (one front-face hit).
#pragma once

#include "../mesh/mesh.h"
#include "contacts.h"

namespace colmesh {

// A capsule: every point within radius of the segment point1-point2.
struct CapsuleData {
    CREAL radius;
    Vec3 point1;
    Vec3 point2;
};

// One ray hit: the point is v0 + u (v1 - v0) + v (v2 - v0) = o + t dir.
struct RayHit {
    CREAL u;
    CREAL v;
    CREAL t;
    CUINT32 triangle;
    Vec3 point;
    Vec3 normal;  // negated triangle normal, along the ray's travel
};

// Locks a mesh's work data for a scope; unlock() ends the access early.
// Every query unlocks through it, also when an allocation throws.
class ScopedMeshWorkLock {
public:
    explicit ScopedMeshWorkLock(MeshData& mesh) : mesh_(mesh) {
        lock_mesh_work_data(mesh_);
        locked_ = true;
    }
    ~ScopedMeshWorkLock() { unlock(); }
    void unlock() {
        if (locked_) {
            locked_ = false;
            unlock_mesh_work_data(mesh_);
        }
    }
    ScopedMeshWorkLock(const ScopedMeshWorkLock&) = delete;
    ScopedMeshWorkLock& operator=(const ScopedMeshWorkLock&) = delete;

private:
    MeshData& mesh_;
    bool locked_ = false;
};

// ---- sphere ----
// 1 when the sphere touches the triangle: result holds one point, its
// normal (from the centre towards the triangle) and depth; else 0.
int triangle_sphere_contact(const TriangleData& triangle, const Vec3& center, CREAL radius,
                            TriangleContact& result);
// out is emptied and receives the merged contacts (handle2 null).
void mesh_sphere_collision(MeshData& mesh, const Vec3& center, CREAL radius, ContactArray& out,
                           std::uint8_t first_only);

// ---- capsule ----
// Appends 0, 1 or 2 raw contacts: points on the segment a-b, normal from
// the triangle towards the segment, depth = signed distance (not a depth).
void triangle_capsule_contacts(const TriangleData& triangle, const Vec3& a, const Vec3& b,
                               ContactArray& contacts);
// out is emptied and receives the merged contacts; handle2 is the
// capsule's address, so the record must outlive any use of it.
void mesh_capsule_collision(MeshData& mesh, const CapsuleData& capsule, ContactArray& out,
                            std::uint8_t first_only);

// ---- plane ----
// out is emptied and receives (x, y, z, penetration) of every transformed
// vertex on or behind the plane n.x - w <= 0, in vertex order.
void mesh_plane_collision(MeshData& mesh, const Vec4& plane, DynArray<Vec4>& out, std::uint8_t first_only);

// ---- ray ----
// 1 when the segment o + t dir, t up to tmax, hits the triangle's front
// face; then u, v, t, point and normal of hit are set (triangle is left to
// the caller). 0 leaves hit untouched.
int ray_triangle_hit(const TriangleData& triangle, const Vec3& origin, const Vec3& direction, CREAL tmax,
                     RayHit& hit);
// First accepted hit in candidate order. 1 and hit filled, or 0 with hit
// untouched.
int mesh_ray_first_hit(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL tmax, RayHit& hit);
// Accepted hit of least t; 1 when one was found with t <= tmax. When any
// candidate box was crossed, hit.t is overwritten even if 0 is returned.
int mesh_ray_closest_hit(MeshData& mesh, const Vec3& origin, const Vec3& direction, CREAL tmax, RayHit& hit);
// Before `rays` ray queries at one pose from views of the mesh: brings its
// world data up to date and, when the pose has been asked enough rays,
// makes the records the ray walks read (ray_bounds.h), which views read
// but never make.
void mesh_ray_margins_prepare(MeshData& mesh, std::uint64_t rays);

}  // namespace colmesh
