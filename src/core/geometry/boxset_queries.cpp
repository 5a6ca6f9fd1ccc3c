// Broad-phase queries on box sets: pairing two sets (sorted sweep or
// exhaustive search within the overlap region), and collecting the boxes
// of one set that meet a query box or a ray segment.
#include <cstddef>

#include "box_tree.h"
#include "boxset.h"

namespace colmesh {

namespace {

// Below this many entries a scan range is tested entry by entry; longer
// ranges ask the tree.
constexpr std::size_t LINEAR_SCAN_LIMIT = 24;

// One side of a pair search: the entries that meet the overlap region, in
// scan order, with their set indices (and sort keys for the sweep), and
// a tree over their boxes.
struct ScanList {
    BoxTree tree;
    ScratchArray<CUINT32> indices;
    ScratchArray<CUINT32> keys;
    bool keys_ascending = true;

    ScanList(CUINT32 capacity, bool with_keys) : tree(capacity), indices(capacity), keys(with_keys ? capacity : 0) {}

    std::size_t count() const { return tree.count; }

    void push(const aabb3f& box, CUINT32 index) {
        indices.items[tree.count] = index;
        tree.push(box);
    }

    void push(const aabb3f& box, const KeyPair& e) {
        const std::size_t n = tree.count;
        if (n > 0 && keys.items[n - 1] > e.key) keys_ascending = false;
        keys.items[n] = e.key;
        push(box, e.index);
    }

    // End of the scan for upper key u starting at head: the first position
    // from head on whose key is greater than u, or the end of the list.
    std::size_t scan_end(std::size_t head, CUINT32 u) const {
        const CUINT32* k = keys.items;
        std::size_t hi = count();
        if (!keys_ascending) {
            std::size_t p = head;
            while (p < hi && k[p] <= u) ++p;
            return p;
        }
        std::size_t lo = head;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (k[mid] <= u) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // Calls hit(position) for every position in [begin, end), ascending,
    // whose box overlaps c (tested c against the entry's box).
    template <typename Hit>
    void scan(std::size_t begin, std::size_t end, const aabb3f& c, Hit hit) {
        if (end - begin <= LINEAR_SCAN_LIMIT) {
            for (std::size_t p = begin; p < end; ++p) {
                if (aabb_overlap(c, tree.boxes.items[p])) hit(p);
            }
            return;
        }
        const std::size_t found = tree.query(c, begin, end);
        for (std::size_t k = 0; k < found; ++k) hit(tree.hits.items[k]);
    }
};

// Entries of a set's sorted keys whose boxes meet the region, in key order.
void collect_sorted_in_region(const BoxSet& s, const aabb3f& region, ScanList& out) {
    for (CUINT32 k = 0; k < s.count; ++k) {
        const KeyPair e = s.sorted_keys[k];
        const aabb3f& b = s.boxes[e.index];
        if (aabb_overlap(b, region)) out.push(b, e);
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

    ScanList la(a.count, true);
    collect_sorted_in_region(a, region, la);
    if (la.count() == 0) return;
    ScanList lb(b.count, true);
    collect_sorted_in_region(b, region, lb);
    if (lb.count() == 0) return;
    la.tree.build();
    lb.tree.build();

    // Every overlapping pair is reported once, when the first of its two
    // entries is consumed: the other is still ahead, and its lower key
    // cannot exceed the consumed entry's upper key. The scan of the other
    // list runs from its head to the first key above that upper key.
    std::size_t ha = 0;
    std::size_t hb = 0;
    const std::size_t na = la.count();
    const std::size_t nb = lb.count();
    while (ha < na && hb < nb) {
        if (la.keys.items[ha] <= lb.keys.items[hb]) {
            const CUINT32 ia = la.indices.items[ha];
            const aabb3f ba = la.tree.boxes.items[ha];
            ++ha;
            const std::size_t end = lb.scan_end(hb, a.max_keys[ia]);
            lb.scan(hb, end, ba,
                    [&](std::size_t p) { dynarray_append(pairs, IndexPair{ia, lb.indices.items[p]}); });
        } else {
            const CUINT32 jb = lb.indices.items[hb];
            const aabb3f bb = lb.tree.boxes.items[hb];
            ++hb;
            const std::size_t end = la.scan_end(ha, b.max_keys[jb]);
            la.scan(ha, end, bb,
                    [&](std::size_t p) { dynarray_append(pairs, IndexPair{la.indices.items[p], jb}); });
        }
    }
}

void boxset_pairs_brute(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs) {
    dynarray_clear(pairs);
    if (!aabb_overlap(a.global_bound, b.global_bound)) return;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);

    ScanList la(a.count, false);
    for (CUINT32 i = 0; i < a.count; ++i) {
        if (aabb_overlap(a.boxes[i], region)) la.push(a.boxes[i], i);
    }
    if (la.count() == 0) return;
    la.tree.build();
    for (CUINT32 j = 0; j < b.count; ++j) {
        const aabb3f bj = b.boxes[j];
        if (!aabb_overlap(bj, region)) continue;
        la.scan(0, la.count(), bj,
                [&](std::size_t p) { dynarray_append(pairs, IndexPair{la.indices.items[p], j}); });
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
