// Contact records, contact arrays, the per-triangle test result and the
// merge that keeps one contact per spatial key.
#pragma once

#include "../geometry/types.h"

namespace colmesh {

constexpr CUINT32 CONTACT_ARRAY_CAPACITY = 100;
// A contact of the same key replaces the kept one only when it is shallower
// by more than this.
constexpr CREAL CONTACT_MERGE_TOLERANCE = 1e-5f;
// Most points one triangle test reports.
constexpr CUINT32 TRIANGLE_CONTACT_MAX_POINTS = 8;

struct ContactData {
    Vec3 point;
    Vec3 normal;
    CREAL depth;
    void* handle1;
    void* handle2;
    CUINT32 feature1;
    CUINT32 feature2;
};

using ContactArray = DynArray<ContactData>;

struct TriangleContact {
    CREAL depth;
    CUINT32 point_count;
    Vec3 normal;
    Vec3 points[TRIANGLE_CONTACT_MAX_POINTS];
};

// Signed hash of the cell of a position. Scaled coordinates outside the
// 32-bit range saturate, NaN counts as 0; the key arithmetic wraps.
std::int32_t contact_key(const Vec3& point);
// Empties target, then fills it with one contact per key of source (the
// least deep; within the tolerance the first in key order). Source and
// target must be distinct arrays.
void merge_contacts(const ContactArray& source, ContactArray& target);

}  // namespace colmesh
