// Shared pieces of the shape-query tests: a mesh that owns its buffer
// managers, the real test meshes, and exact double-precision distances to
// check contacts against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/collision/shapes.h"
#include "ply_reader.h"

namespace shapes_test {

using namespace colmesh;

// A current mesh (updated once) with its own manager pair.
struct OwnedMesh {
    // The mesh takes its buffers from this pair, so the pair has to outlive it.
    BufferManagerPair pair;
    MeshData mesh;

    // The vertices are a flat run of x, y, z floats, so 24 floats make 8 vertices. The index count
    // is passed as it is, three per triangle.
    OwnedMesh(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices) {
        init_buffer_managers(pair);
        create_mesh_from_data(pair, mesh, vertices.data(), static_cast<CUINT32>(vertices.size() / 3),
                              indices.data(), static_cast<CUINT32>(indices.size()));
        update_mesh_data(mesh);
    }
    // The mesh is destroyed first, while the managers behind its buffers still exist.
    ~OwnedMesh() {
        destroy_mesh(mesh);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SYSTEM);
        destroy_buffer_manager(pair, C_BUFFER_MANAGER_SHARED);
    }
    // The destructor tears down the mesh and both managers, so exactly one object may own them.
    OwnedMesh(const OwnedMesh&) = delete;
    OwnedMesh& operator=(const OwnedMesh&) = delete;

    CUINT32 triangle_count() const { return mesh_triangle_count(mesh); }

    // The corners are read between lock and unlock and returned by value, so a test can measure
    // against them without holding the lock.
    TriangleData triangle(CUINT32 t) {
        TriangleData data;
        lock_mesh_work_data(mesh);
        get_triangle_data(mesh, t, data);
        unlock_mesh_work_data(mesh);
        return data;
    }

    // Every query must leave the work data unlocked.
    bool unlocked() const { return mesh.indices.data == nullptr && mesh.transformed_vertices.data == nullptr; }
};

inline std::vector<std::uint32_t> to_indices(const std::vector<std::int32_t>& in) {
    std::vector<std::uint32_t> out(in.size());
    // A negative index wraps modulo 2^32 instead of being rejected: -1 becomes 4294967295.
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<std::uint32_t>(in[i]);
    return out;
}

inline ply_test::PlyMesh load_data_mesh(const std::string& name) {
    return ply_test::read_ply(std::string(COLMESH_TEST_DATA) + "/" + name);
}

// ---- exact geometry in double precision ----

struct D3 {
    double x, y, z;
};

// Coordinates are widened before any arithmetic, so the reference distances carry double rounding
// only.
inline D3 d3(const Vec3& v) { return D3{v.x, v.y, v.z}; }
inline D3 operator-(D3 a, D3 b) { return D3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator+(D3 a, D3 b) { return D3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator*(double s, D3 a) { return D3{s * a.x, s * a.y, s * a.z}; }
inline double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 cross(D3 u, D3 w) { return D3{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x}; }
inline double length(D3 a) { return std::sqrt(dot(a, a)); }

// Closest point of triangle abc to p (Voronoi regions of the triangle).
inline D3 closest_on_triangle(D3 p, D3 a, D3 b, D3 c) {
    const D3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    // Behind both edges leaving a, that corner is nearest. With a=(0,0,0), b=(1,0,0), c=(0,1,0),
    // the point (-1,-1,0) gives d1 = d2 = -1.
    if (d1 <= 0 && d2 <= 0) return a;
    const D3 bp = p - b;
    const double d3v = dot(ab, bp), d4 = dot(ac, bp);
    if (d3v >= 0 && d4 <= d3v) return b;
    // vc, vb and va are unnormalised barycentric weights of c, b and a. One that is not positive
    // puts p's projection on or beyond the edge opposite that corner.
    const double vc = d1 * d4 - d3v * d2;
    // In the same triangle p=(0.25,-1,0) gives d1=0.25, d3v=-0.75 and vc=-1, so the result lies
    // 0.25 along ab, at (0.25,0,0).
    if (vc <= 0 && d1 >= 0 && d3v <= 0) return a + (d1 / (d1 - d3v)) * ab;
    const D3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + (d2 / (d2 - d6)) * ac;
    const double va = d3v * d6 - d5 * d4;
    // For p=(1,1,0), va is -1 and both differences are 1, which picks the middle of bc,
    // (0.5,0.5,0).
    if (va <= 0 && (d4 - d3v) >= 0 && (d5 - d6) >= 0) return b + ((d4 - d3v) / ((d4 - d3v) + (d5 - d6))) * (c - b);
    const double denom = 1.0 / (va + vb + vc);
    return a + (vb * denom) * ab + (vc * denom) * ac;
}

inline double point_triangle_distance(D3 p, const TriangleData& t) {
    return length(p - closest_on_triangle(p, d3(t.vertices[0]), d3(t.vertices[1]), d3(t.vertices[2])));
}

// Minimises over s on the first segment and t on the second, both kept in [0, 1].
inline double segment_segment_distance(D3 p1, D3 q1, D3 p2, D3 q2) {
    const D3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    double s = 0, t = 0;
    // a and e are squared lengths, so a segment shorter than about 1e-15 counts as a point. This
    // keeps the divisions below away from zero.
    if (a <= 1e-30 && e <= 1e-30) return length(r);
    if (a <= 1e-30) {
        t = std::clamp(f / e, 0.0, 1.0);
    } else {
        const double c = dot(d1, r);
        if (e <= 1e-30) {
            s = std::clamp(-c / a, 0.0, 1.0);
        } else {
            const double b = dot(d1, d2), denom = a * e - b * b;
            // Parallel segments have no unique closest pair, so s starts at 0 and t is derived
            // from it.
            s = denom > 0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
            t = (b * s + f) / e;
            // Once t is clamped to an end, the earlier s no longer fits and is solved again for
            // that endpoint.
            if (t < 0) {
                t = 0;
                s = std::clamp(-c / a, 0.0, 1.0);
            } else if (t > 1) {
                t = 1;
                s = std::clamp((b - c) / a, 0.0, 1.0);
            }
        }
    }
    return length((p1 + s * d1) - (p2 + t * d2));
}

// Solves p + w*dir = v0 + u*e1 + v*e2. Touching a border or an endpoint counts as crossing.
inline bool segment_crosses_triangle(D3 p, D3 q, const TriangleData& t) {
    const D3 v0 = d3(t.vertices[0]), e1 = d3(t.vertices[1]) - v0, e2 = d3(t.vertices[2]) - v0;
    const D3 dir = q - p;
    const D3 h = cross(dir, e2);
    const double det = dot(e1, h);
    // The segment is parallel to the plane or the triangle has no area. Overlap within the plane
    // is left to the distance tests in segment_triangle_distance.
    if (std::fabs(det) < 1e-30) return false;
    const D3 s = p - v0;
    const double u = dot(s, h) / det;
    const D3 qv = cross(s, e1);
    const double v = dot(dir, qv) / det;
    const double w = dot(e2, qv) / det;
    return u >= 0 && v >= 0 && u + v <= 1 && w >= 0 && w <= 1;
}

// Without a crossing, the minimum involves an endpoint of the segment or an edge of the triangle,
// so two point tests and three edge tests cover it.
inline double segment_triangle_distance(D3 p, D3 q, const TriangleData& t) {
    if (segment_crosses_triangle(p, q, t)) return 0.0;
    double best = std::min(point_triangle_distance(p, t), point_triangle_distance(q, t));
    for (int k = 0; k < 3; ++k)
        best = std::min(best, segment_segment_distance(p, q, d3(t.vertices[k]), d3(t.vertices[(k + 1) % 3])));
    return best;
}

}  // namespace shapes_test
