// Contact records, contact arrays, the per-triangle test result and the
// merge that keeps one contact per spatial key.
#pragma once

#include "../geometry/types.h"

namespace colmesh {

constexpr CUINT32 CONTACT_ARRAY_CAPACITY = 100;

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
    Vec3 points[8];
};

std::int32_t contact_key(const Vec3& point);
void merge_contacts(const ContactArray& source, ContactArray& target);

}  // namespace colmesh
