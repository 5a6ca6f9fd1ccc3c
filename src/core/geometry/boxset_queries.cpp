// Broad-phase queries on box sets: pairing two sets (sorted sweep or
// exhaustive search within the overlap region), and collecting the boxes
// of one set that meet a query box or a ray segment.
#include "boxset.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace colmesh {

namespace {

// Scratch array with room for a whole set, freed on every exit.
template <typename T>
struct ScratchList {
    T* items = nullptr;
    CUINT32 count = 0;
    explicit ScratchList(std::size_t capacity) : items(static_cast<T*>(core_malloc(sizeof(T) * capacity))) {}
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;
    ~ScratchList() { core_free(items); }
};

// Entries of the pair searches are scanned in runs of consecutive list
// positions; each run of 2^BLOCK_SHIFT entries and each run of
// 2^GROUP_SHIFT entries has a bound. A box that no bound of a run meets is
// met by no entry of the run, so the run is passed over without changing
// which entries are reported or in what order.
constexpr unsigned BLOCK_SHIFT = 4;
constexpr unsigned GROUP_SHIFT = 8;
constexpr std::size_t BLOCK = std::size_t{1} << BLOCK_SHIFT;
constexpr std::size_t GROUP = std::size_t{1} << GROUP_SHIFT;

// A box with NaN coordinates widened to the whole line on that side. The
// overlap test never separates on a NaN comparison, so a run holding such
// a box must never be passed over: its bound reaches -inf or +inf there,
// and no strict comparison can separate a box from that.
aabb3f nan_widened(const aabb3f& b) {
    const CREAL inf = std::numeric_limits<CREAL>::infinity();
    return aabb3f{b.minX != b.minX ? -inf : b.minX, b.maxX != b.maxX ? inf : b.maxX,
                  b.minY != b.minY ? -inf : b.minY, b.maxY != b.maxY ? inf : b.maxY,
                  b.minZ != b.minZ ? -inf : b.minZ, b.maxZ != b.maxZ ? inf : b.maxZ};
}

// True when some axis separates the run bound from box c, so no box of the
// run overlaps c. Bounds hold no NaN; a NaN in c separates nothing.
inline bool run_separated(const aabb3f& run, const aabb3f& c) {
    return (run.minX > c.maxX) | (c.minX > run.maxX) | (run.minY > c.maxY) | (c.minY > run.maxY) |
           (run.minZ > c.maxZ) | (c.minZ > run.maxZ);
}

// One side of a pair search: the boxes of the entries that meet the
// overlap region, in list order, with their sort keys and set indices,
// and the run bounds over that order. Built for one call from the boxes
// as they are then; nothing is kept between calls.
struct ScanList {
    CUINT32 count = 0;
    ScratchList<aabb3f> boxes;
    ScratchList<CUINT32> keys;
    ScratchList<CUINT32> indices;
    ScratchList<aabb3f> block_bounds;
    ScratchList<aabb3f> group_bounds;
    bool keys_ascending = true;

    ScanList(CUINT32 capacity, bool with_keys)
        : boxes(capacity),
          keys(with_keys ? capacity : 0),
          indices(capacity),
          block_bounds((static_cast<std::size_t>(capacity) + BLOCK - 1) >> BLOCK_SHIFT),
          group_bounds((static_cast<std::size_t>(capacity) + GROUP - 1) >> GROUP_SHIFT) {}

    void push(const aabb3f& box, CUINT32 index) {
        boxes.items[count] = box;
        indices.items[count] = index;
        ++count;
    }

    void push(const aabb3f& box, const KeyPair& e) {
        if (count > 0 && keys.items[count - 1] > e.key) keys_ascending = false;
        keys.items[count] = e.key;
        push(box, e.index);
    }

    void build_bounds() {
        const std::size_t n = count;
        for (std::size_t first = 0; first < n; first += BLOCK) {
            const std::size_t last = first + BLOCK < n ? first + BLOCK : n;
            aabb3f r = nan_widened(boxes.items[first]);
            for (std::size_t p = first + 1; p < last; ++p) r = aabb_union(r, nan_widened(boxes.items[p]));
            block_bounds.items[first >> BLOCK_SHIFT] = r;
        }
        const std::size_t blocks = (n + BLOCK - 1) >> BLOCK_SHIFT;
        constexpr std::size_t per_group = GROUP / BLOCK;
        for (std::size_t first = 0; first < blocks; first += per_group) {
            const std::size_t last = first + per_group < blocks ? first + per_group : blocks;
            aabb3f r = block_bounds.items[first];
            for (std::size_t k = first + 1; k < last; ++k) r = aabb_union(r, block_bounds.items[k]);
            group_bounds.items[first >> (GROUP_SHIFT - BLOCK_SHIFT)] = r;
        }
    }

    // End of the scan for upper key u starting at head: the first position
    // whose key is greater than u, or count.
    std::size_t scan_end(std::size_t head, CUINT32 u) const {
        const CUINT32* k = keys.items;
        std::size_t hi = count;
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
    // whose box overlaps c (tested c against the entry's box), passing over
    // runs whose bound c does not meet.
    template <typename Hit>
    void scan(std::size_t begin, std::size_t end, const aabb3f& c, Hit hit) const {
        for (std::size_t g = begin >> GROUP_SHIFT; (g << GROUP_SHIFT) < end; ++g) {
            if (run_separated(group_bounds.items[g], c)) continue;
            const std::size_t g_first = std::max(begin, g << GROUP_SHIFT);
            const std::size_t g_last = std::min(end, (g + 1) << GROUP_SHIFT);
            for (std::size_t k = g_first >> BLOCK_SHIFT; (k << BLOCK_SHIFT) < g_last; ++k) {
                if (run_separated(block_bounds.items[k], c)) continue;
                const std::size_t first = std::max(g_first, k << BLOCK_SHIFT);
                const std::size_t last = std::min(g_last, (k + 1) << BLOCK_SHIFT);
                for (std::size_t p = first; p < last; ++p) {
                    if (aabb_overlap(c, boxes.items[p])) hit(p);
                }
            }
        }
    }
};

// Entries of a set's sorted keys whose boxes meet the region, in key order.
void collect_sorted_in_region(const BoxSet& s, const aabb3f& region, ScanList& out) {
    for (CUINT32 k = 0; k < s.count; ++k) {
        const KeyPair e = s.sorted_keys[k];
        const aabb3f& b = s.boxes[e.index];
        if (aabb_overlap(b, region)) out.push(b, e);
    }
    out.build_bounds();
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
    if (la.count == 0) return;
    ScanList lb(b.count, true);
    collect_sorted_in_region(b, region, lb);
    if (lb.count == 0) return;

    // Every overlapping pair is reported once, when the first of its two
    // entries is consumed: the other is still ahead, and its lower key
    // cannot exceed the consumed entry's upper key. The scan of the other
    // list runs from its head to the first key above that upper key.
    std::size_t ha = 0;
    std::size_t hb = 0;
    while (ha < la.count && hb < lb.count) {
        if (la.keys.items[ha] <= lb.keys.items[hb]) {
            const CUINT32 ia = la.indices.items[ha];
            const aabb3f ba = la.boxes.items[ha];
            ++ha;
            const std::size_t end = lb.scan_end(hb, a.max_keys[ia]);
            lb.scan(hb, end, ba,
                    [&](std::size_t p) { dynarray_append(pairs, IndexPair{ia, lb.indices.items[p]}); });
        } else {
            const CUINT32 jb = lb.indices.items[hb];
            const aabb3f bb = lb.boxes.items[hb];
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
    if (la.count == 0) return;
    la.build_bounds();
    for (CUINT32 j = 0; j < b.count; ++j) {
        const aabb3f bj = b.boxes[j];
        if (!aabb_overlap(bj, region)) continue;
        la.scan(0, la.count, bj,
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
