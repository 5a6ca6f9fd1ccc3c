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

// The arrays keep their capacity from one run to the next, so repeated
// runs on meshes of similar size do not allocate again.
struct Simplifier {
    std::vector<SimplifierVertex> vertices;
    std::vector<SimplifierTriangle> triangles;
    std::vector<CornerRef> refs;
};

// The process-wide instance the functions of simplifier.h work on.
Simplifier& simplifier_state();

// ---- quadrics and collapse error (quadric.cpp) ---------------------------

Quadric quadric_from_plane(double a, double b, double c, double d);
Quadric quadric_add(const Quadric& a, const Quadric& b);
// p^T Q p with p = (x, y, z, 1).
double quadric_error(const Quadric& Q, double x, double y, double z);
// Determinant of the 3x3 matrix whose entries, row by row, are the
// coefficients with the nine given numbers.
double quadric_det3(const Quadric& Q, int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32,
                    int a33);

// Error of collapsing the edge (i, j) into one vertex, and where that vertex
// goes. position is written only when a best position exists: always on the
// solving branch, and on the candidate branch unless all three errors are NaN.
double collapse_error(const Simplifier& s, std::int32_t i, std::int32_t j, double position[3]);

// NaN-ignoring minimum of the three edge errors of a triangle.
double triangle_least_error(const double errors[3]);

// ---- load and export (simplifier_io.cpp) ---------------------------------

void simplifier_load(Simplifier& s, const float* positions, std::int32_t vertex_count, const std::int32_t* indices,
                     std::int32_t index_count);
void simplifier_load(Simplifier& s, const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                     std::int32_t index_count);
void simplifier_export(const Simplifier& s, std::vector<float>& out_positions, std::vector<std::int32_t>& out_indices);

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

// Removes v's marked triangles, points the others' corner at keep, refreshes
// their errors and appends their references to refs.
void retarget_triangles(Simplifier& s, std::int32_t keep, const SimplifierVertex& v,
                        const std::vector<std::int32_t>& marks, std::int32_t& removed_count);

// Drops removed triangles and unused vertices, renumbering the survivors
// densely in their old order.
void compact_result(Simplifier& s);

}  // namespace colmesh
