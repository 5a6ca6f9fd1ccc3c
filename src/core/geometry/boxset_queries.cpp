// Broad-phase queries on box sets: pairing two sets (sorted sweep or
// exhaustive search within the overlap region), and collecting the boxes
// of one set that meet a query box or a ray segment.
#include "boxset.h"

namespace colmesh {

namespace {

// Scratch list with room for a whole set, freed on every exit.
template <typename T>
struct ScratchList {
    T* items = nullptr;
    CUINT32 count = 0;
    explicit ScratchList(CUINT32 capacity)
        : items(static_cast<T*>(core_malloc(sizeof(T) * static_cast<std::size_t>(capacity)))) {}
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;
    ~ScratchList() { core_free(items); }
};

// Entries of a set's sorted keys whose boxes meet the region, in key order.
void collect_sorted_in_region(const BoxSet& s, const aabb3f& region, ScratchList<KeyPair>& out) {
    for (CUINT32 k = 0; k < s.count; ++k) {
        const KeyPair e = s.sorted_keys[k];
        if (aabb_overlap(s.boxes[e.index], region)) out.items[out.count++] = e;
    }
}

constexpr CREAL PARALLEL_EPS = 1e-7f;

// Slab test of the segment origin + t * direction, 0 <= t <= max_t.
// Touching the interval boundary (tmin == tmax) passes.
bool segment_meets_box(const Vec3& o, const Vec3& d, CREAL max_t, const aabb3f& box) {
    CREAL tmin = 0.0f;
    CREAL tmax = max_t;
    const CREAL os[3] = {o.x, o.y, o.z};
    const CREAL ds[3] = {d.x, d.y, d.z};
    const CREAL mins[3] = {box.minX, box.minY, box.minZ};
    const CREAL maxs[3] = {box.maxX, box.maxY, box.maxZ};
    for (int axis = 0; axis < 3; ++axis) {
        const CREAL dv = ds[axis];
        const CREAL ov = os[axis];
        if (-PARALLEL_EPS < dv && dv < PARALLEL_EPS) {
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

}  // namespace

void boxset_pairs_sorted(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs) {
    dynarray_clear(pairs);
    if (!aabb_overlap(a.global_bound, b.global_bound)) return;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);

    ScratchList<KeyPair> la(a.count);
    collect_sorted_in_region(a, region, la);
    if (la.count == 0) return;
    ScratchList<KeyPair> lb(b.count);
    collect_sorted_in_region(b, region, lb);
    if (lb.count == 0) return;

    // Every overlapping pair is reported once, when the first of its two
    // entries is consumed: the other is still ahead, and its lower key
    // cannot exceed the consumed entry's upper key.
    CUINT32 ha = 0;
    CUINT32 hb = 0;
    while (ha < la.count && hb < lb.count) {
        if (la.items[ha].key <= lb.items[hb].key) {
            const KeyPair ea = la.items[ha++];
            const CUINT32 u = a.max_keys[ea.index];
            const aabb3f& ba = a.boxes[ea.index];
            for (CUINT32 k = hb; k < lb.count && lb.items[k].key <= u; ++k) {
                const CUINT32 jb = lb.items[k].index;
                if (aabb_overlap(ba, b.boxes[jb])) dynarray_append(pairs, IndexPair{ea.index, jb});
            }
        } else {
            const KeyPair eb = lb.items[hb++];
            const CUINT32 u = b.max_keys[eb.index];
            const aabb3f& bb = b.boxes[eb.index];
            for (CUINT32 k = ha; k < la.count && la.items[k].key <= u; ++k) {
                const CUINT32 ia = la.items[k].index;
                if (aabb_overlap(bb, a.boxes[ia])) dynarray_append(pairs, IndexPair{ia, eb.index});
            }
        }
    }
}

void boxset_pairs_brute(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs) {
    dynarray_clear(pairs);
    if (!aabb_overlap(a.global_bound, b.global_bound)) return;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);

    ScratchList<CUINT32> la(a.count);
    for (CUINT32 i = 0; i < a.count; ++i) {
        if (aabb_overlap(a.boxes[i], region)) la.items[la.count++] = i;
    }
    if (la.count == 0) return;
    for (CUINT32 j = 0; j < b.count; ++j) {
        const aabb3f& bj = b.boxes[j];
        if (!aabb_overlap(bj, region)) continue;
        for (CUINT32 k = 0; k < la.count; ++k) {
            const CUINT32 i = la.items[k];
            if (aabb_overlap(bj, a.boxes[i])) dynarray_append(pairs, IndexPair{i, j});
        }
    }
}

void boxset_pairs(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs) {
    if (boxset_has_sort_data(a) && boxset_has_sort_data(b)) {
        boxset_pairs_sorted(a, b, pairs);
    } else {
        boxset_pairs_brute(a, b, pairs);
    }
}

void boxset_box_query(const aabb3f& box, const BoxSet& set, DynArray<CUINT32>& indices) {
    dynarray_clear(indices);
    if (!aabb_overlap(set.global_bound, box)) return;
    for (CUINT32 i = 0; i < set.count; ++i) {
        if (aabb_overlap(set.boxes[i], box)) dynarray_append(indices, i);
    }
}

void boxset_ray_query(const Vec3& origin, const Vec3& direction, CREAL max_t, const BoxSet& set,
                      DynArray<CUINT32>& indices) {
    dynarray_clear(indices);
    if (!segment_meets_box(origin, direction, max_t, set.global_bound)) return;
    for (CUINT32 i = 0; i < set.count; ++i) {
        if (segment_meets_box(origin, direction, max_t, set.boxes[i])) dynarray_append(indices, i);
    }
}

}  // namespace colmesh
