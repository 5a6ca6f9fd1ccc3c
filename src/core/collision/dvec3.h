// Double-precision vectors for the proximity queries. Their distances,
// crossings and winding sums are computed in double over the float world
// vertices, every expression in the order written (the build never
// contracts to fused multiply-adds), so results repeat bit for bit.
#pragma once

#include <cmath>

#include "../geometry/types.h"

namespace colmesh {

struct D3 {
    double x, y, z;
};

inline D3 d3(const Vec3& v) { return D3{v.x, v.y, v.z}; }
inline D3 sub(const D3& a, const D3& b) { return D3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 add_scaled(const D3& a, const D3& d, double s) { return D3{a.x + s * d.x, a.y + s * d.y, a.z + s * d.z}; }
inline double dot(const D3& a, const D3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline D3 cross(const D3& a, const D3& b) {
    return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(const D3& a) { return std::sqrt(dot(a, a)); }

}  // namespace colmesh
