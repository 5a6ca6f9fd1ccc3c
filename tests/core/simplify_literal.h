// The simplifier exactly as first written, record layout included: quadrics,
// collapse error, load, the pass loop with its refresh, flip test, triangle
// update and compaction, each step literally as specified. The production
// simplifier is a faster arrangement of the same arithmetic; the tests
// compare the two result by result, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace literal_simplifier {
namespace {

// Symmetric 4x4 matrix Q, upper triangle row by row:
// q0..q9 = Q00 Q01 Q02 Q03 Q11 Q12 Q13 Q22 Q23 Q33.
struct Quadric {
    double q[10];
};

struct SimplifierVertex {
    double position[3];
    std::int32_t first_ref;  // start of this vertex's list in refs; new index during compaction
    std::int32_t ref_count;  // length of that list; in-use mark during compaction
    Quadric quadric;
    std::int32_t on_border;  // 1 on an open boundary, else 0
};

struct SimplifierTriangle {
    std::int32_t corners[3];
    double errors[4];  // [j]: edge corner j -> corner (j+1)%3; [3]: least of the three
    std::int32_t removed;
    std::int32_t touched;  // changed by a collapse during the current pass
    std::int32_t attributes;
    double normal[3];  // unit normal from the first refresh of the run
    double corner_uv[3][3];
    std::int32_t material;
};

struct CornerRef {
    std::int32_t triangle;
    std::int32_t corner;
};

struct Simplifier {
    std::vector<SimplifierVertex> vertices;
    std::vector<SimplifierTriangle> triangles;
    std::vector<CornerRef> refs;
};

Quadric quadric_from_plane(double a, double b, double c, double d) {
    return Quadric{{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}};
}

Quadric quadric_add(const Quadric& a, const Quadric& b) {
    Quadric r;
    for (int k = 0; k < 10; ++k) r.q[k] = a.q[k] + b.q[k];
    return r;
}

double quadric_error(const Quadric& Q, double x, double y, double z) {
    const double* q = Q.q;
    return q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + 2 * q[3] * x + q[4] * y * y + 2 * q[5] * y * z +
           2 * q[6] * y + q[7] * z * z + 2 * q[8] * z + q[9];
}

double quadric_det3(const Quadric& Q, int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32,
                    int a33) {
    const double* q = Q.q;
    return q[a11] * q[a22] * q[a33] + q[a12] * q[a23] * q[a31] + q[a13] * q[a21] * q[a32] -
           q[a13] * q[a22] * q[a31] - q[a12] * q[a21] * q[a33] - q[a11] * q[a23] * q[a32];
}

double triangle_least_error(const double errors[3]) {
    return std::fmin(errors[0], std::fmin(errors[1], errors[2]));
}

double collapse_error(const Simplifier& s, std::int32_t i, std::int32_t j, double position[3]) {
    const SimplifierVertex& vi = s.vertices[static_cast<std::size_t>(i)];
    const SimplifierVertex& vj = s.vertices[static_cast<std::size_t>(j)];
    const Quadric Q = quadric_add(vi.quadric, vj.quadric);
    const double* q = Q.q;
    const double D = q[0] * q[4] * q[7] + 2 * q[1] * q[2] * q[5] - q[0] * q[5] * q[5] - q[1] * q[1] * q[7] -
                     q[2] * q[2] * q[4];

    if (D != 0 && (vi.on_border & vj.on_border) == 0) {
        // Where Q is least: Cramer's rule on the upper-left 3x3 block.
        const double x = quadric_det3(Q, 1, 2, 3, 4, 5, 6, 5, 7, 8) * (-1 / D);
        const double y = quadric_det3(Q, 0, 2, 3, 1, 5, 6, 2, 7, 8) * (1 / D);
        const double z = quadric_det3(Q, 0, 1, 3, 1, 4, 6, 2, 5, 8) * (-1 / D);
        position[0] = x;
        position[1] = y;
        position[2] = z;
        return quadric_error(Q, x, y, z);
    }

    // Singular block, or both endpoints on the border: the better of the two
    // endpoints and their midpoint. fmin skips NaN errors; on a tie the later
    // candidate wins (midpoint over second endpoint over first).
    const double* a = vi.position;
    const double* b = vj.position;
    const double c[3] = {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
    const double ea = quadric_error(Q, a[0], a[1], a[2]);
    const double eb = quadric_error(Q, b[0], b[1], b[2]);
    const double ec = quadric_error(Q, c[0], c[1], c[2]);
    const double error = std::fmin(ea, std::fmin(eb, ec));
    const double* candidates[3] = {a, b, c};
    const double candidate_errors[3] = {ea, eb, ec};
    for (int k = 0; k < 3; ++k) {
        if (candidate_errors[k] == error) {
            position[0] = candidates[k][0];
            position[1] = candidates[k][1];
            position[2] = candidates[k][2];
        }
    }
    return error;
}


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

void refresh_edge_errors(const Simplifier& s, SimplifierTriangle& t) {
    double unused[3] = {0, 0, 0};
    for (int j = 0; j < 3; ++j) t.errors[j] = collapse_error(s, t.corners[j], t.corners[(j + 1) % 3], unused);
    t.errors[3] = triangle_least_error(t.errors);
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
    for (SimplifierTriangle& t : s.triangles) refresh_edge_errors(s, t);
}

void rebuild_refs(Simplifier& s) {
    for (SimplifierVertex& v : s.vertices) {
        v.first_ref = 0;
        v.ref_count = 0;
    }
    for (const SimplifierTriangle& t : s.triangles)
        for (int j = 0; j < 3; ++j) vertex_at(s, t.corners[j]).ref_count += 1;
    std::int32_t sum = 0;
    for (SimplifierVertex& v : s.vertices) {
        v.first_ref = sum;
        sum += v.ref_count;
        v.ref_count = 0;
    }
    s.refs.resize(3 * s.triangles.size());
    for (std::size_t i = 0; i < s.triangles.size(); ++i) {
        const SimplifierTriangle& t = s.triangles[i];
        for (int j = 0; j < 3; ++j) {
            SimplifierVertex& v = vertex_at(s, t.corners[j]);
            s.refs[static_cast<std::size_t>(v.first_ref + v.ref_count)] = CornerRef{static_cast<std::int32_t>(i), j};
            v.ref_count += 1;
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
void unit_direction(const double to[3], const double p[3], double d[3]) {
    const double x = to[0] - p[0], y = to[1] - p[1], z = to[2] - p[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    d[0] = x / length;
    d[1] = y / length;
    d[2] = z / length;
}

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
                        const std::vector<std::int32_t>& marks, std::int32_t& removed_count) {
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
        t.touched = 1;
        refresh_edge_errors(s, t);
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
    for (SimplifierTriangle& t : s.triangles) t.removed = 0;
    std::int32_t removed_count = 0;
    const std::int32_t initial_count = static_cast<std::int32_t>(s.triangles.size());
    std::vector<std::int32_t> marks0;  // per CornerRef of the first endpoint
    std::vector<std::int32_t> marks1;  // per CornerRef of the second endpoint

    for (std::int32_t pass = 0; pass < MAX_PASSES; ++pass) {
        if (initial_count - removed_count <= target_count) break;
        if (pass % REFRESH_INTERVAL == 0) refresh_mesh(s, pass);
        for (SimplifierTriangle& t : s.triangles) t.touched = 0;
        const double threshold = 0.000000001 * std::pow(static_cast<double>(pass + 3), threshold_exponent);

        const std::size_t triangle_count = s.triangles.size();
        for (std::size_t ti = 0; ti < triangle_count; ++ti) {
            SimplifierTriangle& t = s.triangles[ti];
            if (t.errors[3] > threshold || t.removed != 0 || t.touched != 0) continue;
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
                retarget_triangles(s, i0, v0, marks0, removed_count);
                retarget_triangles(s, i0, v1, marks1, removed_count);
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


template <typename Index>
void load_into(Simplifier& s, const float* positions, std::int32_t vertex_count, const Index* indices,
               std::int32_t index_count) {
    s.vertices.clear();
    s.triangles.clear();
    if (vertex_count > 0) {
        s.vertices.reserve(static_cast<std::size_t>(vertex_count));
        for (std::int32_t k = 0; k < vertex_count; ++k) {
            // Zeroed record: the quadric starts at zero and on_border at 0,
            // so the first errors of a run never see an earlier run's flags.
            SimplifierVertex v{};
            const float* p = positions + 3 * static_cast<std::size_t>(k);
            v.position[0] = static_cast<double>(p[0]);
            v.position[1] = static_cast<double>(p[1]);
            v.position[2] = static_cast<double>(p[2]);
            s.vertices.push_back(v);
        }
    }
    if (index_count > 0) {
        const std::int32_t triangle_count = index_count / 3;
        s.triangles.reserve(static_cast<std::size_t>(triangle_count));
        for (std::int32_t k = 0; k < triangle_count; ++k) {
            SimplifierTriangle t{};
            const Index* c = indices + 3 * static_cast<std::size_t>(k);
            // Unsigned indices wrap to their signed 32-bit counterparts.
            t.corners[0] = static_cast<std::int32_t>(c[0]);
            t.corners[1] = static_cast<std::int32_t>(c[1]);
            t.corners[2] = static_cast<std::int32_t>(c[2]);
            t.attributes = 0;
            t.material = -1;
            s.triangles.push_back(t);
        }
    }
}


void simplifier_export(const Simplifier& s, std::vector<float>& out_positions, std::vector<std::int32_t>& out_indices) {
    out_positions.reserve(out_positions.size() + 3 * s.vertices.size());
    out_indices.reserve(out_indices.size() + 3 * s.triangles.size());
    for (const SimplifierVertex& v : s.vertices) {
        out_positions.push_back(static_cast<float>(v.position[0]));
        out_positions.push_back(static_cast<float>(v.position[1]));
        out_positions.push_back(static_cast<float>(v.position[2]));
    }
    for (const SimplifierTriangle& t : s.triangles) {
        out_indices.push_back(t.corners[0]);
        out_indices.push_back(t.corners[1]);
        out_indices.push_back(t.corners[2]);
    }
}


}  // namespace
}  // namespace literal_simplifier
