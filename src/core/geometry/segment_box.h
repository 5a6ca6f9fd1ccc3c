// Slab test of a segment against one box, shared by the plain ray scan and
// the hierarchy walk's triangle test so that both make exactly the same
// comparisons.
#pragma once

#include "types.h"

namespace colmesh {

constexpr CREAL SEGMENT_PARALLEL_EPS = 1e-7f;

// The segment origin + t * direction, 0 <= t <= max_t, against one box,
// axis by axis in the order x, y, z. A direction component strictly inside
// (-1e-7, 1e-7) is parallel to the slab: the origin must lie within it.
// Touching the interval boundary (tmin == tmax) passes.
inline bool segment_meets_box(const Vec3& o, const Vec3& d, CREAL max_t, const aabb3f& box) {
    CREAL tmin = 0.0f;
    CREAL tmax = max_t;
    const CREAL os[3] = {o.x, o.y, o.z};
    const CREAL ds[3] = {d.x, d.y, d.z};
    const CREAL mins[3] = {box.minX, box.minY, box.minZ};
    const CREAL maxs[3] = {box.maxX, box.maxY, box.maxZ};
    for (int axis = 0; axis < 3; ++axis) {
        const CREAL dv = ds[axis];
        const CREAL ov = os[axis];
        if (-SEGMENT_PARALLEL_EPS < dv && dv < SEGMENT_PARALLEL_EPS) {
            if (mins[axis] > ov || ov > maxs[axis]) return false;
            continue;
        }
        CREAL t1 = (mins[axis] - ov) / dv;
        CREAL t2 = (maxs[axis] - ov) / dv;
        if (t1 > t2) {
            const CREAL t = t1;
            t1 = t2;
            t2 = t;
        }
        tmin = tmin > t1 ? tmin : t1;
        tmax = t2 > tmax ? tmax : t2;
        if (tmin > tmax) return false;
    }
    return true;
}

}  // namespace colmesh
