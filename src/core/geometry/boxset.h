// Fixed-size box set with a global bound and, from 600 boxes on, sort keys
// for the sweep-and-prune pair search; plus the four broad-phase queries.
#pragma once

#include "types.h"

namespace colmesh {

// Sets of this many boxes or more carry sort data.
constexpr CUINT32 BOXSET_SORT_THRESHOLD = 600;
// From this many boxes on the keys are radix sorted, below it quicksorted.
constexpr CUINT32 BOXSET_RADIX_THRESHOLD = 860;

struct KeyPair {
    CUINT32 key;    // lower_key of the box
    CUINT32 index;  // box index
};

struct BoxSet {
    CUINT32 count;
    aabb3f global_bound;
    aabb3f* boxes;
    CUINT32* max_keys;     // upper_key per box, or null
    KeyPair* sorted_keys;  // ascending by key after boxset_sort, or null
    std::uint8_t storage_elsewhere;
};

CUINT32 boxset_lower_key(const aabb3f& box);
CUINT32 boxset_upper_key(const aabb3f& box);

void boxset_alloc(BoxSet& set, CUINT32 count);
void boxset_update_bound(BoxSet& set);
void boxset_sort(BoxSet& set);
void boxset_release(BoxSet& set);

inline bool boxset_has_sort_data(const BoxSet& set) {
    return set.max_keys != nullptr && set.sorted_keys != nullptr;
}

// Owner rule after boxes changed: re-sort from 600 boxes, else re-bound.
void boxset_refresh(BoxSet& set);

void boxset_pairs_sorted(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs);
void boxset_pairs_brute(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs);
// Chooses sorted when both sets have sort data, brute otherwise.
void boxset_pairs(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs);
void boxset_box_query(const aabb3f& box, const BoxSet& set, DynArray<CUINT32>& indices);
void boxset_ray_query(const Vec3& origin, const Vec3& direction, CREAL max_t, const BoxSet& set,
                      DynArray<CUINT32>& indices);

}  // namespace colmesh
