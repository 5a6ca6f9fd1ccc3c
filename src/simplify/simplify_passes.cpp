// The pass loop of the simplifier: threshold passes over all triangles that
// collapse every cheap enough edge, with periodic refreshes of the
// per-vertex reference lists, and the final compaction.
#include <cmath>
#include <limits>
#include <new>

#include "simplify/simplifier_state.h"

namespace colmesh {

namespace {

constexpr std::int32_t MAX_PASSES = 100;
constexpr std::int32_t REFRESH_INTERVAL = 5;

SimplifierVertex& vertex_at(Simplifier& s, std::int32_t i) { return s.vertices[static_cast<std::size_t>(i)]; }
const SimplifierVertex& vertex_at(const Simplifier& s, std::int32_t i) {
    return s.vertices[static_cast<std::size_t>(i)];
}

// Positions in refs are stored in signed 32-bit fields; refuse to grow past
// what they can address, like any other array that cannot grow.
void refs_push(Simplifier& s, const CornerRef& r) {
    if (s.refs.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) throw std::bad_alloc();
    s.refs.push_back(r);
}

// All three edge errors, and their least. `marked` says whether the
// border marks of the run already exist.
void refresh_edge_errors(const Simplifier& s, SimplifierTriangle& t, bool marked) {
    double unused[3] = {0, 0, 0};
    for (int j = 0; j < 3; ++j) t.errors[j] = collapse_error(s, t.corners[j], t.corners[(j + 1) % 3], unused);
    t.errors[3] = triangle_least_error(t.errors);
    t.errors_marked = marked ? 1 : 0;
}

// Keeps the live triangles in their order.
void purge_removed_triangles(Simplifier& s) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < s.triangles.size(); ++k) {
        if (s.triangles[k].removed != 0) continue;
        if (kept != k) s.triangles[kept] = s.triangles[k];
        kept += 1;
    }
    s.triangles.resize(kept);
}

void compute_quadrics_and_normals(Simplifier& s) {
    for (SimplifierVertex& v : s.vertices) v.quadric = Quadric{};
    for (SimplifierTriangle& t : s.triangles) {
        const double* p0 = vertex_at(s, t.corners[0]).position;
        const double* p1 = vertex_at(s, t.corners[1]).position;
        const double* p2 = vertex_at(s, t.corners[2]).position;
        const double ux = p1[0] - p0[0], uy = p1[1] - p0[1], uz = p1[2] - p0[2];
        const double wx = p2[0] - p0[0], wy = p2[1] - p0[1], wz = p2[2] - p0[2];
        double nx = uy * wz - uz * wy;
        double ny = uz * wx - ux * wz;
        double nz = ux * wy - uy * wx;
        // A zero-area triangle gives 0/0: a NaN normal and NaN quadrics at
        // its corners, which keeps every edge there from collapsing.
        const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
        nx = nx / length;
        ny = ny / length;
        nz = nz / length;
        t.normal[0] = nx;
        t.normal[1] = ny;
        t.normal[2] = nz;
        const Quadric plane = quadric_from_plane(nx, ny, nz, -(nx * p0[0] + ny * p0[1] + nz * p0[2]));
        for (int j = 0; j < 3; ++j) {
            SimplifierVertex& v = vertex_at(s, t.corners[j]);
            v.quadric = quadric_add(v.quadric, plane);
        }
    }
    for (SimplifierTriangle& t : s.triangles) refresh_edge_errors(s, t, false);
}

// Counts and fills through a compact per-vertex cursor rather than the
// vertex records, so the scattered accesses of the two corner walks stay in
// a small array.
void rebuild_refs(Simplifier& s) {
    std::vector<std::int32_t>& cursor = s.ref_cursor;
    cursor.assign(s.vertices.size(), 0);
    for (const SimplifierTriangle& t : s.triangles)
        for (int j = 0; j < 3; ++j) cursor[static_cast<std::size_t>(t.corners[j])] += 1;
    std::int32_t sum = 0;
    for (std::size_t v = 0; v < s.vertices.size(); ++v) {
        const std::int32_t count = cursor[v];
        s.vertices[v].first_ref = sum;
        s.vertices[v].ref_count = count;
        cursor[v] = sum;
        sum += count;
    }
    s.refs.resize(3 * s.triangles.size());
    for (std::size_t i = 0; i < s.triangles.size(); ++i) {
        const SimplifierTriangle& t = s.triangles[i];
        for (int j = 0; j < 3; ++j) {
            std::int32_t& next = cursor[static_cast<std::size_t>(t.corners[j])];
            s.refs[static_cast<std::size_t>(next)] = CornerRef{static_cast<std::int32_t>(i), j};
            next += 1;
        }
    }
}

struct NeighbourCount {
    std::int32_t vertex;
    std::int32_t count;
};

// A vertex that occurs exactly once among the corners of the triangles
// around some vertex lies on an open boundary.
void mark_border(Simplifier& s) {
    for (SimplifierVertex& v : s.vertices) v.on_border = 0;
    std::vector<NeighbourCount> around;
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        around.clear();
        const SimplifierVertex& v = s.vertices[i];
        for (std::int32_t k = 0; k < v.ref_count; ++k) {
            const CornerRef& r = s.refs[static_cast<std::size_t>(v.first_ref + k)];
            const SimplifierTriangle& t = s.triangles[static_cast<std::size_t>(r.triangle)];
            for (int j = 0; j < 3; ++j) {
                const std::int32_t id = t.corners[j];
                std::size_t n = 0;
                while (n < around.size() && around[n].vertex != id) ++n;
                if (n == around.size())
                    around.push_back(NeighbourCount{id, 1});
                else
                    around[n].count += 1;
            }
        }
        for (const NeighbourCount& nc : around)
            if (nc.count == 1) vertex_at(s, nc.vertex).on_border = 1;
    }
}

// (to - p) divided by its length.
inline void unit_direction(const double to[3], const double p[3], double d[3]) {
    const double x = to[0] - p[0], y = to[1] - p[1], z = to[2] - p[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    d[0] = x / length;
    d[1] = y / length;
    d[2] = z / length;
}

// The error of the edge (a, b), one of whose ends is keep and the other
// `other`, computed once per collapse: the triangles around keep share
// their edges at it, and collapse_error(a, b) and collapse_error(b, a) give
// the same error (the same sum of quadrics; the candidate minimum is
// symmetric, and the only values it could tell apart, signed zeros, do not
// occur: every error ends by adding Q33, which is never -0).
double keep_edge_error(const Simplifier& s, std::vector<KeepEdge>& keep_edges, std::int32_t a, std::int32_t b,
                       std::int32_t other) {
    for (const KeepEdge& e : keep_edges)
        if (e.other == other) return e.error;
    double unused[3] = {0, 0, 0};
    const double error = collapse_error(s, a, b, unused);
    keep_edges.push_back(KeepEdge{other, error});
    return error;
}

}  // namespace

void refresh_mesh(Simplifier& s, std::int32_t pass) {
    if (pass > 0) purge_removed_triangles(s);
    if (pass == 0) compute_quadrics_and_normals(s);
    rebuild_refs(s);
    if (pass == 0) mark_border(s);
}

bool would_flip(const Simplifier& s, const double p[3], std::int32_t other, const SimplifierVertex& v,
                std::vector<std::int32_t>& marks) {
    for (std::int32_t k = 0; k < v.ref_count; ++k) {
        const CornerRef& r = s.refs[static_cast<std::size_t>(v.first_ref + k)];
        const SimplifierTriangle& t = s.triangles[static_cast<std::size_t>(r.triangle)];
        if (t.removed != 0) continue;
        const std::int32_t a = t.corners[(r.corner + 1) % 3];
        const std::int32_t b = t.corners[(r.corner + 2) % 3];
        if (a == other || b == other) {
            // The triangle holds the collapsing edge and disappears with it.
            marks[static_cast<std::size_t>(k)] = 1;
            continue;
        }
        double d1[3], d2[3];
        unit_direction(vertex_at(s, a).position, p, d1);
        unit_direction(vertex_at(s, b).position, p, d2);
        // Comparisons with NaN are false: a direction that cannot be
        // normalised never fails the test.
        if (std::fabs(d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2]) > 0.999) return true;
        double nx = d1[1] * d2[2] - d1[2] * d2[1];
        double ny = d1[2] * d2[0] - d1[0] * d2[2];
        double nz = d1[0] * d2[1] - d1[1] * d2[0];
        const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
        nx = nx / length;
        ny = ny / length;
        nz = nz / length;
        marks[static_cast<std::size_t>(k)] = 0;
        if (nx * t.normal[0] + ny * t.normal[1] + nz * t.normal[2] < 0.2) return true;
    }
    return false;
}

void retarget_triangles(Simplifier& s, std::int32_t keep, const SimplifierVertex& v,
                        const std::vector<std::int32_t>& marks, std::int32_t& removed_count, std::int32_t pass,
                        std::vector<KeepEdge>& keep_edges) {
    const std::int32_t first = v.first_ref;
    const std::int32_t count = v.ref_count;
    for (std::int32_t k = 0; k < count; ++k) {
        // Copied: appending to refs may move its block.
        const CornerRef r = s.refs[static_cast<std::size_t>(first + k)];
        SimplifierTriangle& t = s.triangles[static_cast<std::size_t>(r.triangle)];
        if (t.removed != 0) continue;
        if (marks[static_cast<std::size_t>(k)] != 0) {
            t.removed = 1;
            removed_count += 1;
            continue;
        }
        t.corners[r.corner] = keep;
        t.touched = static_cast<std::int8_t>(pass);
        for (int j = 0; j < 3; ++j) {
            const std::int32_t a = t.corners[j];
            const std::int32_t b = t.corners[(j + 1) % 3];
            if (a == keep || b == keep) {
                t.errors[j] = keep_edge_error(s, keep_edges, a, b, a == keep ? b : a);
            } else if (t.errors_marked == 0) {
                // Every collapse recomputes the errors of all live triangles
                // at the vertex it moves, so an edge without keep keeps its
                // error, once that was computed with the border marks.
                double unused[3] = {0, 0, 0};
                t.errors[j] = collapse_error(s, a, b, unused);
            }
        }
        t.errors[3] = triangle_least_error(t.errors);
        t.errors_marked = 1;
        refs_push(s, r);
    }
}

void compact_result(Simplifier& s) {
    for (SimplifierVertex& v : s.vertices) v.ref_count = 0;
    purge_removed_triangles(s);
    for (const SimplifierTriangle& t : s.triangles)
        for (int j = 0; j < 3; ++j) vertex_at(s, t.corners[j]).ref_count = 1;
    std::int32_t m = 0;
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        SimplifierVertex& v = s.vertices[i];
        if (v.ref_count == 0) continue;
        v.first_ref = m;
        SimplifierVertex& dst = vertex_at(s, m);
        dst.position[0] = v.position[0];
        dst.position[1] = v.position[1];
        dst.position[2] = v.position[2];
        m += 1;
    }
    for (SimplifierTriangle& t : s.triangles)
        for (int j = 0; j < 3; ++j) t.corners[j] = vertex_at(s, t.corners[j]).first_ref;
    s.vertices.resize(static_cast<std::size_t>(m));
}

void simplify_to_count(Simplifier& s, std::int32_t target_count, double threshold_exponent) {
    for (SimplifierTriangle& t : s.triangles) {
        t.removed = 0;
        t.touched = -1;
    }
    std::int32_t removed_count = 0;
    const std::int32_t initial_count = static_cast<std::int32_t>(s.triangles.size());
    std::vector<std::int32_t> marks0;  // per CornerRef of the first endpoint
    std::vector<std::int32_t> marks1;  // per CornerRef of the second endpoint
    std::vector<KeepEdge> keep_edges;

    for (std::int32_t pass = 0; pass < MAX_PASSES; ++pass) {
        if (initial_count - removed_count <= target_count) break;
        if (pass % REFRESH_INTERVAL == 0) refresh_mesh(s, pass);
        // Marks from earlier passes never equal this pass: nothing to clear.
        const double threshold = 0.000000001 * std::pow(static_cast<double>(pass + 3), threshold_exponent);

        const std::size_t triangle_count = s.triangles.size();
        for (std::size_t ti = 0; ti < triangle_count; ++ti) {
            SimplifierTriangle& t = s.triangles[ti];
            if (t.errors[3] > threshold || t.removed != 0 || t.touched == pass) continue;
            for (int j = 0; j < 3; ++j) {
                if (!(t.errors[j] < threshold)) continue;
                const std::int32_t i0 = t.corners[j];
                const std::int32_t i1 = t.corners[(j + 1) % 3];
                SimplifierVertex& v0 = vertex_at(s, i0);
                SimplifierVertex& v1 = vertex_at(s, i1);
                // A border vertex never merges with an inner one.
                if (v0.on_border != v1.on_border) continue;
                double p[3] = {0, 0, 0};
                collapse_error(s, i0, i1, p);
                marks0.resize(static_cast<std::size_t>(v0.ref_count));
                marks1.resize(static_cast<std::size_t>(v1.ref_count));
                if (would_flip(s, p, i1, v0, marks0) || would_flip(s, p, i0, v1, marks1)) continue;

                v0.position[0] = p[0];
                v0.position[1] = p[1];
                v0.position[2] = p[2];
                v0.quadric = quadric_add(v0.quadric, v1.quadric);
                const std::size_t start = s.refs.size();
                keep_edges.clear();
                retarget_triangles(s, i0, v0, marks0, removed_count, pass, keep_edges);
                retarget_triangles(s, i0, v1, marks1, removed_count, pass, keep_edges);
                // The new list overwrites the old slot when it fits, else the
                // appended copy is adopted; refs shrinks only at a rebuild.
                const std::size_t n = s.refs.size() - start;
                if (n <= static_cast<std::size_t>(v0.ref_count)) {
                    for (std::size_t k = 0; k < n; ++k)
                        s.refs[static_cast<std::size_t>(v0.first_ref) + k] = s.refs[start + k];
                } else {
                    v0.first_ref = static_cast<std::int32_t>(start);
                }
                v0.ref_count = static_cast<std::int32_t>(n);
                break;
            }
            if (initial_count - removed_count <= target_count) break;
        }
    }
    compact_result(s);
}

}  // namespace colmesh
