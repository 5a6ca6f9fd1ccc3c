// Broad-phase queries on box sets: pairing two sets (sorted sweep or
// exhaustive search within the overlap region), and collecting the boxes
// of one set that meet a query box or a ray segment.
//
// Both pair searches report their pairs in an order fixed by a scan over
// lists (the sweep order, or B's index then A's index). They find the pairs
// with a bounding-box tree over each list and then put them in that order,
// which gives the same list as the plain scan at a fraction of the tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "box_tree.h"
#include "segment_box.h"
#include "boxset.h"

namespace colmesh {

namespace {

// One side of a pair search: the boxes that meet the overlap region, in
// scan order, with their set indices and, for the sweep, both sort keys.
struct PairList {
    BoxTree tree;  // tree.boxes holds the boxes in scan order
    ScratchArray<CUINT32> indices;
    ScratchArray<CUINT32> keys;   // lower key of the entry
    ScratchArray<CUINT32> upper;  // max_keys of the entry's box
    ScratchArray<std::uint8_t> excluded;  // sweep entries that take part in no pair
    bool any_excluded = false;
    bool keys_ascending = true;
    bool keys_current = true;  // both keys are those of the boxes as they are now

    PairList(CUINT32 capacity, bool with_keys)
        : tree(capacity),
          indices(capacity),
          keys(with_keys ? capacity : 0),
          upper(with_keys ? capacity : 0),
          excluded(with_keys ? capacity : 0) {}

    std::size_t count() const { return tree.count; }
    const aabb3f& box(std::size_t p) const { return tree.boxes.items[p]; }
    bool is_excluded(std::size_t p) const { return any_excluded && excluded.items[p] != 0; }

    void push(const aabb3f& b, CUINT32 index) {
        indices.items[tree.count] = index;
        tree.push(b);
    }

    // Removes the excluded entries of a sweep list, keeping the order of
    // the others.
    void drop_excluded() {
        std::size_t kept = 0;
        for (std::size_t p = 0; p < count(); ++p) {
            if (excluded.items[p] != 0) continue;
            indices.items[kept] = indices.items[p];
            keys.items[kept] = keys.items[p];
            upper.items[kept] = upper.items[p];
            tree.boxes.items[kept] = tree.boxes.items[p];
            ++kept;
        }
        tree.count = kept;
        any_excluded = false;
    }
};

// Entries of a set's sorted keys whose boxes meet the region, in key order.
//
// Excluded entries first stay in the list, so that the key checks see
// the list the sweep would walk without exclusions. With ascending keys
// they are then removed: the sweep consumes the remaining entries in the
// same order and each scan, which runs to the first key above a bound,
// reaches the same remaining entries, so only the pairs holding an
// excluded entry go. With keys out of order a removed entry could end a
// scan that now runs on; there the entries stay, marked, and the scan
// passes over them (sweep_by_scanning).
void collect_sorted_in_region(const BoxSet& s, const aabb3f& region, const BoxExclusion* exclusion,
                              PairList& out) {
    for (CUINT32 k = 0; k < s.count; ++k) {
        const KeyPair e = s.sorted_keys[k];
        const aabb3f& b = s.boxes[e.index];
        if (!aabb_overlap(b, region)) continue;
        const std::size_t n = out.count();
        const CUINT32 u = s.max_keys[e.index];
        if (n > 0 && out.keys.items[n - 1] > e.key) out.keys_ascending = false;
        if (out.keys_current && (e.key != boxset_lower_key(b) || u != boxset_upper_key(b))) out.keys_current = false;
        out.keys.items[n] = e.key;
        out.upper.items[n] = u;
        const bool excluded = boxset_box_excluded(exclusion, b, e.index);
        out.excluded.items[n] = excluded ? 1 : 0;
        out.any_excluded = out.any_excluded || excluded;
        out.push(b, e.index);
    }
    if (out.any_excluded && out.keys_ascending) out.drop_excluded();
}

// The sweep as a scan: consume the head with the smaller key (ties go to
// A), and test it against the other list from its head up to the first key
// greater than the consumed entry's upper key. Used for short lists, and
// when the keys do not describe the boxes (boxes written after sorting, a
// set never sorted): out of order, the keys end scans early in ways only
// the scan itself reproduces, and stale keys can reject most overlapping
// pairs, so that finding all of them first could cost far more than this.
void sweep_by_scanning(const PairList& la, const PairList& lb, DynArray<IndexPair>& pairs) {
    const std::size_t na = la.count();
    const std::size_t nb = lb.count();
    std::size_t ha = 0;
    std::size_t hb = 0;
    while (ha < na && hb < nb) {
        // An excluded entry is consumed as usual, but all its pairs hold
        // it, so its scan is passed over.
        if (la.keys.items[ha] <= lb.keys.items[hb]) {
            const std::size_t pa = ha++;
            if (la.is_excluded(pa)) continue;
            const CUINT32 u = la.upper.items[pa];
            for (std::size_t k = hb; k < nb && lb.keys.items[k] <= u; ++k) {
                if (!lb.is_excluded(k) && aabb_overlap(la.box(pa), lb.box(k)))
                    dynarray_append(pairs, IndexPair{la.indices.items[pa], lb.indices.items[k]});
            }
        } else {
            const std::size_t pb = hb++;
            if (lb.is_excluded(pb)) continue;
            const CUINT32 u = lb.upper.items[pb];
            for (std::size_t k = ha; k < na && la.keys.items[k] <= u; ++k) {
                if (!la.is_excluded(k) && aabb_overlap(lb.box(pb), la.box(k)))
                    dynarray_append(pairs, IndexPair{la.indices.items[k], lb.indices.items[pb]});
            }
        }
    }
}

void sort_positions(CUINT32* p, std::size_t n) {
    if (n > 32) {
        std::sort(p, p + n);
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        const CUINT32 v = p[i];
        std::size_t j = i;
        for (; j > 0 && p[j - 1] > v; --j) p[j] = p[j - 1];
        p[j] = v;
    }
}

// Found pairs are (bucket, position). Calls emit(bucket, first, last) for
// every bucket that holds pairs, in ascending bucket order, with the
// bucket's positions ascending in [first, last).
template <typename Emit>
void for_each_bucket(const DynArray<IndexPair>& found, std::size_t buckets, Emit emit) {
    const std::size_t n = found.count;
    if (n == 0) return;
    ScratchArray<CUINT32> start(buckets + 1);
    std::fill(start.items, start.items + buckets + 1, CUINT32{0});
    for (std::size_t k = 0; k < n; ++k) ++start.items[found.items[k].first + 1];
    for (std::size_t r = 0; r < buckets; ++r) start.items[r + 1] += start.items[r];
    ScratchArray<CUINT32> positions(n);
    // Filling advances start[r] to the end of bucket r, which is where
    // bucket r + 1 begins.
    for (std::size_t k = 0; k < n; ++k) positions.items[start.items[found.items[k].first]++] = found.items[k].second;
    CUINT32 first = 0;
    for (std::size_t r = 0; r < buckets; ++r) {
        const CUINT32 last = start.items[r];
        if (last > first) {
            sort_positions(positions.items + first, last - first);
            emit(r, positions.items + first, positions.items + last);
        }
        first = last;
    }
}


// Whether scanning the lists directly is cheaper than building the trees:
// for few entry pairs, or when one list is so short that the scan tests
// little more than building the trees would touch.
bool direct_is_cheaper(std::size_t na, std::size_t nb) {
    const std::size_t pairs = na * nb;
    return pairs <= 4096 || pairs <= 32 * (na + nb);
}

}  // namespace

void boxset_pairs_sorted(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs, const BoxExclusion* exclude_a,
                         const BoxExclusion* exclude_b) {
    dynarray_clear(pairs);
    if (!aabb_overlap(a.global_bound, b.global_bound)) return;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);

    PairList la(a.count, true);
    collect_sorted_in_region(a, region, exclude_a, la);
    if (la.count() == 0) return;
    PairList lb(b.count, true);
    collect_sorted_in_region(b, region, exclude_b, lb);
    if (lb.count() == 0) return;

    const std::size_t na = la.count();
    const std::size_t nb = lb.count();
    const bool keys_hold = la.keys_ascending && lb.keys_ascending && la.keys_current && lb.keys_current;
    if (!keys_hold || na + nb > UINT32_MAX || direct_is_cheaper(na, nb)) {
        sweep_by_scanning(la, lb, pairs);
        return;
    }

    // The scan consumes the entries of both lists in merge order (by key,
    // ties to A): call an entry's place in that order its rank. A pair is
    // reported when the first of its two entries is consumed, provided the
    // other entry's lower key does not exceed the consumed entry's upper
    // key; the pairs of one consumed entry come in list order of the other
    // entries. With keys that describe the boxes, every overlapping pair
    // meets the key condition (trunc <= ceil, both monotonic), and the
    // condition is checked below all the same. So the scan's output is:
    // every overlapping pair, ordered by the rank of its first-consumed
    // entry, then by the list position of the other.
    ScratchArray<CUINT32> rank_a(na);
    ScratchArray<CUINT32> rank_b(nb);
    {
        std::size_t i = 0, j = 0;
        CUINT32 r = 0;
        while (i < na || j < nb) {
            if (j == nb || (i < na && la.keys.items[i] <= lb.keys.items[j])) {
                rank_a.items[i++] = r++;
            } else {
                rank_b.items[j++] = r++;
            }
        }
    }
    la.tree.build();
    lb.tree.build();
    ScopedDynArray<IndexPair> found;  // (rank of the first-consumed entry, position of the other)
    box_tree_overlaps(la.tree, lb.tree, [&](CUINT32 pa, CUINT32 pb) {
        const CUINT32 ra = rank_a.items[pa];
        const CUINT32 rb = rank_b.items[pb];
        if (ra < rb) {
            if (lb.keys.items[pb] <= la.upper.items[pa]) dynarray_append(found.a, IndexPair{ra, pb});
        } else if (la.keys.items[pa] <= lb.upper.items[pb]) {
            dynarray_append(found.a, IndexPair{rb, pa});
        }
    });

    // Walk the merge again to tell, for each rank, whose entry it is.
    std::size_t i = 0, j = 0, r = 0;
    for_each_bucket(found.a, na + nb, [&](std::size_t rank, const CUINT32* first, const CUINT32* last) {
        for (;;) {
            const bool from_a = j == nb || (i < na && la.keys.items[i] <= lb.keys.items[j]);
            if (r == rank) {
                if (from_a) {
                    const CUINT32 ia = la.indices.items[i];
                    for (const CUINT32* p = first; p != last; ++p)
                        dynarray_append(pairs, IndexPair{ia, lb.indices.items[*p]});
                } else {
                    const CUINT32 jb = lb.indices.items[j];
                    for (const CUINT32* p = first; p != last; ++p)
                        dynarray_append(pairs, IndexPair{la.indices.items[*p], jb});
                }
                return;
            }
            if (from_a) {
                ++i;
            } else {
                ++j;
            }
            ++r;
        }
    });
}

void boxset_pairs_brute(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs, const BoxExclusion* exclude_a,
                        const BoxExclusion* exclude_b) {
    dynarray_clear(pairs);
    if (!aabb_overlap(a.global_bound, b.global_bound)) return;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);

    // The order (B's index, then A's) does not depend on the other
    // entries, so excluded boxes simply stay out of the lists.
    PairList la(a.count, false);
    for (CUINT32 i = 0; i < a.count; ++i) {
        if (aabb_overlap(a.boxes[i], region) && !boxset_box_excluded(exclude_a, a.boxes[i], i)) la.push(a.boxes[i], i);
    }
    if (la.count() == 0) return;
    PairList lb(b.count, false);
    for (CUINT32 j = 0; j < b.count; ++j) {
        if (aabb_overlap(b.boxes[j], region) && !boxset_box_excluded(exclude_b, b.boxes[j], j)) lb.push(b.boxes[j], j);
    }
    const std::size_t na = la.count();
    const std::size_t nb = lb.count();

    // Pairs come ordered by B's index, then A's index: every B box that
    // meets the region against every listed A box.
    if (direct_is_cheaper(na, nb)) {
        for (std::size_t q = 0; q < nb; ++q) {
            const aabb3f& bj = lb.box(q);
            for (std::size_t p = 0; p < na; ++p) {
                if (aabb_overlap(bj, la.box(p)))
                    dynarray_append(pairs, IndexPair{la.indices.items[p], lb.indices.items[q]});
            }
        }
        return;
    }
    la.tree.build();
    lb.tree.build();
    ScopedDynArray<IndexPair> found;  // (position in B's list, position in A's list)
    box_tree_overlaps(la.tree, lb.tree,
                      [&](CUINT32 pa, CUINT32 pb) { dynarray_append(found.a, IndexPair{pb, pa}); });
    for_each_bucket(found.a, nb, [&](std::size_t q, const CUINT32* first, const CUINT32* last) {
        const CUINT32 jb = lb.indices.items[q];
        for (const CUINT32* p = first; p != last; ++p) dynarray_append(pairs, IndexPair{la.indices.items[*p], jb});
    });
}

void boxset_pairs(const BoxSet& a, const BoxSet& b, DynArray<IndexPair>& pairs, const BoxExclusion* exclude_a,
                  const BoxExclusion* exclude_b) {
    if (boxset_has_sort_data(a) && boxset_has_sort_data(b)) {
        boxset_pairs_sorted(a, b, pairs, exclude_a, exclude_b);
    } else {
        boxset_pairs_brute(a, b, pairs, exclude_a, exclude_b);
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
