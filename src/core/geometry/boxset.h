// Fixed-size box set with a global bound and, from 600 boxes on, sort keys
// for the sweep-and-prune pair search; plus the four broad-phase queries.
#pragma once

#include "boxset_key.h"
#include "types.h"

namespace colmesh {

// Sets of this many boxes or more carry sort data.
constexpr CUINT32 BOXSET_SORT_THRESHOLD = 600;
// From this many boxes on the keys are radix sorted, below it quicksorted.
constexpr CUINT32 BOXSET_RADIX_THRESHOLD = 860;

struct KeyPair {
    CUINT32 key;    // boxset_lower_key of the box
    CUINT32 index;  // box index
};

struct BoxSet {
    CUINT32 count;
    aabb3f global_bound;
    aabb3f* boxes;
    CUINT32* max_keys;     // boxset_upper_key per box, or null
    KeyPair* sorted_keys;  // ascending by key after boxset_sort, or null
    std::uint8_t storage_elsewhere;
};

void boxset_alloc(BoxSet& set, CUINT32 count);
void boxset_update_bound(BoxSet& set);
void boxset_sort(BoxSet& set);
void boxset_release(BoxSet& set);

inline bool boxset_has_sort_data(const BoxSet& set) {
    return set.max_keys != nullptr && set.sorted_keys != nullptr;
}

// Owner rule after boxes changed: re-sort from 600 boxes, else re-bound.
void boxset_refresh(BoxSet& set);

// Boxes a pair search leaves out. Only a box with a coordinate that is not
// finite is ever asked about: `excludes(context, index)` true means box
// `index` of its set takes part in no pair. The owner uses it for boxes
// whose pairs it knows cannot matter (a mesh: triangles that can touch
// nothing); such boxes overlap every box when they hold NaN, so keeping
// them would cost one pair per box of the other set. Boxes with finite
// coordinates are never asked about and cost nothing extra.
struct BoxExclusion {
    bool (*excludes)(void* context, CUINT32 index);
    void* context;
};

inline bool aabb_is_finite(const aabb3f& b) {
    // v - v is 0 for every finite v and NaN for NaN and both infinities,
    // and a sum holding a NaN is NaN.
    return (b.minX - b.minX) + (b.maxX - b.maxX) + (b.minY - b.minY) + (b.maxY - b.maxY) + (b.minZ - b.minZ) +
               (b.maxZ - b.maxZ) ==
           0.0f;
}

// Whether the search leaves box i (whose value is b) out.
inline bool boxset_box_excluded(const BoxExclusion* exclusion, const aabb3f& b, CUINT32 i) {
    return exclusion != nullptr && !aabb_is_finite(b) && exclusion->excludes(exclusion->context, i);
}

// The pair searches give exactly the pairs they give without exclusions,
// in the same order, less every pair that holds an excluded box.
void boxset_pairs_sorted(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs,
                         const BoxExclusion* exclude_a = nullptr, const BoxExclusion* exclude_b = nullptr);
void boxset_pairs_brute(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs,
                        const BoxExclusion* exclude_a = nullptr, const BoxExclusion* exclude_b = nullptr);
// Chooses sorted when both sets have sort data, brute otherwise.
void boxset_pairs(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs,
                  const BoxExclusion* exclude_a = nullptr, const BoxExclusion* exclude_b = nullptr);
void boxset_box_query(const aabb3f& box, const BoxSet& set, DynArray<CUINT32>& indices);
void boxset_ray_query(const Vec3& origin, const Vec3& direction, CREAL max_t, const BoxSet& set,
                      DynArray<CUINT32>& indices);

}  // namespace colmesh
