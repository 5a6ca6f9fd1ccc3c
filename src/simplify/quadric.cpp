// Error quadrics and the collapse error with its choice of the new vertex
// position. Every expression is evaluated left to right as written, so
// results do not depend on the build.
#include <cmath>

#include "simplify/simplifier_state.h"

namespace colmesh {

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

}  // namespace colmesh
