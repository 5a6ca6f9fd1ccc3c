// Records and operations of the mesh simplifier. The binding only needs
// simplifier.h; this header exposes the state and the steps of a run so
// that they can be driven and inspected one by one.
//
// All geometry and errors are 64-bit floats; the only conversions are the
// widening at load and the narrowing at export.
#pragma once

#include <cstdint>
#include <vector>

#include "simplify/simplifier.h"

namespace colmesh {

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

// Only what the passes read: per-triangle texture coordinates, attribute
// bits and material numbers would ride along unread, so the record leaves
// them out and a walk over the triangles touches 72 bytes per triangle.
struct SimplifierTriangle {
    double errors[4];  // [j]: edge corner j -> corner (j+1)%3; [3]: least of the three
    std::int32_t corners[3];
    std::int8_t removed;
    // The pass in which a collapse last changed the triangle, -1 for none:
    // "touched during the current pass" is touched == that pass, so no pass
    // has to clear the marks of the one before.
    std::int8_t touched;
    // 1 once the errors were computed with the run's border marks (pass 0
    // computes them before the marks exist); such an edge error stays valid
    // until a collapse moves one of its endpoints.
    std::int8_t errors_marked;
    double normal[3];  // unit normal from the first refresh of the run
};

struct CornerRef {
    std::int32_t triangle;
    std::int32_t corner;
};

// The arrays keep their capacity from one run to the next (up to the trim
// of simplifier_trim), so repeated runs do not allocate again.
struct Simplifier {
    std::vector<SimplifierVertex> vertices;
    std::vector<SimplifierTriangle> triangles;
    std::vector<CornerRef> refs;
    // Scratch of the reference rebuild, one entry per vertex.
    std::vector<std::int32_t> ref_cursor;
};

// The process-wide instance the functions of simplifier.h work on.
Simplifier& simplifier_state();

// ---- quadrics and collapse error ---------------------------------------------
// Inline: the passes call them with constant coefficient numbers millions of
// times. Every expression is evaluated left to right as written, so results
// do not depend on the build.

inline Quadric quadric_from_plane(double a, double b, double c, double d) {
    return Quadric{{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}};
}

inline Quadric quadric_add(const Quadric& a, const Quadric& b) {
    Quadric r;
    for (int k = 0; k < 10; ++k) r.q[k] = a.q[k] + b.q[k];
    return r;
}

// p^T Q p with p = (x, y, z, 1).
inline double quadric_error(const Quadric& Q, double x, double y, double z) {
    const double* q = Q.q;
    return q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + 2 * q[3] * x + q[4] * y * y + 2 * q[5] * y * z +
           2 * q[6] * y + q[7] * z * z + 2 * q[8] * z + q[9];
}

// Determinant of the 3x3 matrix whose entries, row by row, are the
// coefficients with the nine given numbers.
inline double quadric_det3(const Quadric& Q, int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32,
                    int a33) {
    const double* q = Q.q;
    return q[a11] * q[a22] * q[a33] + q[a12] * q[a23] * q[a31] + q[a13] * q[a21] * q[a32] -
           q[a13] * q[a22] * q[a31] - q[a12] * q[a21] * q[a33] - q[a11] * q[a23] * q[a32];
}

// The lesser of a and b, and the other operand when one is NaN (the rule of
// fmin). Of two zeros it may give either sign; errors are only ever
// compared, where the two are equal.
inline double nan_ignoring_min(double a, double b) { return (b < a || a != a) ? b : a; }

// NaN-ignoring minimum of the three edge errors of a triangle.
inline double triangle_least_error(const double errors[3]) {
    return nan_ignoring_min(errors[0], nan_ignoring_min(errors[1], errors[2]));
}

// Error of collapsing the edge (i, j) into one vertex, and where that vertex
// goes. position is written only when a best position exists: always on the
// solving branch, and on the candidate branch unless all three errors are NaN.
inline double collapse_error(const Simplifier& s, std::int32_t i, std::int32_t j, double position[3]) {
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
    // endpoints and their midpoint. NaN errors are skipped; on a tie the later
    // candidate wins (midpoint over second endpoint over first).
    const double* a = vi.position;
    const double* b = vj.position;
    const double c[3] = {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
    const double ea = quadric_error(Q, a[0], a[1], a[2]);
    const double eb = quadric_error(Q, b[0], b[1], b[2]);
    const double ec = quadric_error(Q, c[0], c[1], c[2]);
    const double error = nan_ignoring_min(ea, nan_ignoring_min(eb, ec));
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


// ---- load and export (simplifier_io.cpp) ---------------------------------

void simplifier_load(Simplifier& s, const float* positions, std::int32_t vertex_count, const std::int32_t* indices,
                     std::int32_t index_count);
void simplifier_load(Simplifier& s, const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                     std::int32_t index_count);
void simplifier_export(const Simplifier& s, std::vector<float>& out_positions, std::vector<std::int32_t>& out_indices);
std::size_t simplifier_trim(Simplifier& s) noexcept;

// ---- passes (simplify_passes.cpp) ----------------------------------------

void simplify_to_count(Simplifier& s, std::int32_t target_count, double threshold_exponent);

// Pass 0: quadrics, normals, edge errors, reference rebuild, border marks.
// Later passes: purge removed triangles, reference rebuild.
void refresh_mesh(Simplifier& s, std::int32_t pass);

// True when moving v to p would turn one of v's triangles (other than those
// on the edge to `other`) into a sliver or flip it. Sets marks[k] to 1 for
// the triangles that contain the edge, 0 for the others that were tested.
bool would_flip(const Simplifier& s, const double p[3], std::int32_t other, const SimplifierVertex& v,
                std::vector<std::int32_t>& marks);

// Error of an edge from the surviving vertex of a collapse to `other`.
struct KeepEdge {
    std::int32_t other;
    double error;
};

// Removes v's marked triangles, points the others' corner at keep, refreshes
// their errors, marks them touched in `pass` and appends their references to
// refs. keep_edges holds the errors of edges at keep computed since keep
// last moved; the caller empties it whenever keep moves.
void retarget_triangles(Simplifier& s, std::int32_t keep, const SimplifierVertex& v,
                        const std::vector<std::int32_t>& marks, std::int32_t& removed_count, std::int32_t pass,
                        std::vector<KeepEdge>& keep_edges);

// Drops removed triangles and unused vertices, renumbering the survivors
// densely in their old order.
void compact_result(Simplifier& s);

}  // namespace colmesh
