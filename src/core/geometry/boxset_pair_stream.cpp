// Incremental form of the two pair searches. The sweep is incremental by
// nature: it consumes list heads in key order and scans the other list from
// its head up to the first key above the consumed entry's upper key. Here
// the lists are read in place from the sorted keys, checked only as far as
// the sweep has reached; the end of each scan is found by binary search
// (the keys must ascend: the stream gives up as soon as it meets a
// descent); long scans ask the caller's box query for the boxes near the
// consumed box and keep those that lie in the scanned range.
// The exhaustive order (B's index, then A's) tests each B box against A's
// list, passing over runs of A's list whose bound is separated from it.
// Pairs are handed out in the order the plain scans append them, so the
// order is exactly that of boxset_pairs.
#include "boxset_pair_stream.h"

#include <algorithm>
#include <cstddef>

#include "box_tree.h"

namespace colmesh {

namespace {

// Run bounds over a list: level l groups 2^(3(l+1)) consecutive
// entries. A box with a NaN coordinate is widened to the whole line there,
// so a run holding it is never separated on that side.
constexpr int RUN_LEVELS = 2;
constexpr unsigned RUN_SHIFT = 3;

unsigned run_shift(int level) { return RUN_SHIFT * static_cast<unsigned>(level + 1); }

// The boxes of one set that meet the region, in index order, with run
// bounds (the A side of the exhaustive order).
struct StreamList {
    const BoxSet& set;
    const aabb3f region;
    const BoxExclusion* exclusion;
    CUINT32 n = 0;
    ScratchArray<aabb3f> boxes;
    ScratchArray<CUINT32> indices;
    ScratchArray<aabb3f> runs[RUN_LEVELS];

    static std::size_t run_capacity(CUINT32 count, int level) { return (std::size_t{count} >> run_shift(level)) + 1; }

    StreamList(const BoxSet& s, const aabb3f& r, const BoxExclusion* x)
        : set(s),
          region(r),
          exclusion(x),
          boxes(s.count),
          indices(s.count),
          runs{ScratchArray<aabb3f>(run_capacity(s.count, 0)), ScratchArray<aabb3f>(run_capacity(s.count, 1))} {}

    void push(const aabb3f& b, CUINT32 index) {
        const std::size_t p = n++;
        boxes.items[p] = b;
        indices.items[p] = index;
        const aabb3f w = box_nan_widened(b);
        for (int l = 0; l < RUN_LEVELS; ++l) {
            const unsigned shift = run_shift(l);
            aabb3f& run = runs[l].items[p >> shift];
            run = (p & ((std::size_t{1} << shift) - 1)) == 0 ? w : aabb_union(run, w);
        }
    }

    void fill_by_index(std::uint64_t& work) {
        for (CUINT32 i = 0; i < set.count; ++i) {
            ++work;
            if (aabb_overlap(set.boxes[i], region) && !boxset_box_excluded(exclusion, set.boxes[i], i))
                push(set.boxes[i], i);
        }
    }
};

// One side of the sweep, read in place from the set's sorted keys. The
// list of the sweep is the entries whose boxes meet the region; it is
// never copied. A prefix of the sorted keys is checked as the sweep
// reaches it: keys ascending and every index in range and seen once (else
// the stream gives up), with each index's position recorded.
//
// An excluded entry is treated as not in the list. That leaves the pairs of
// the other entries and their order as they are: the keys ascend (else the
// stream gives up), so the consumption order of the others is unchanged,
// and a scan ends at the same key whether or not it passes such an entry.
struct SweepSide {
    const BoxSet& set;
    const aabb3f region;
    const BoxExclusion* exclusion;
    CUINT32 head = 0;  // position of the next unconsumed entry once found
    bool head_found = false;
    CUINT32 checked = 0;
    bool usable = true;
    ScratchArray<CUINT32> position;  // box index -> position + 1, 0 when not checked

    SweepSide(const BoxSet& s, const aabb3f& r, const BoxExclusion* x)
        : set(s), region(r), exclusion(x), position(s.count, true) {}

    bool excluded(CUINT32 j) const { return boxset_box_excluded(exclusion, set.boxes[j], j); }

    // Whether box j, found at a position the sweep reached, is in the list.
    // (The scans test the cheap overlaps first and the exclusion last.)
    bool listed(CUINT32 j) const { return aabb_overlap(set.boxes[j], region) && !excluded(j); }

    CUINT32 key(CUINT32 q) const { return set.sorted_keys[q].key; }
    CUINT32 index(CUINT32 q) const { return set.sorted_keys[q].index; }

    void check_next(std::uint64_t& work) {
        const CUINT32 q = checked;
        const KeyPair e = set.sorted_keys[q];
        ++work;
        if (e.index >= set.count || position.items[e.index] != 0 || (q > 0 && key(q - 1) > e.key)) {
            usable = false;
            return;
        }
        position.items[e.index] = q + 1;
        ++checked;
    }

    // Finds the next entry of the list; false at its end (or when the
    // stream must give up: usable is then false).
    bool find_head(std::uint64_t& work) {
        if (head_found) return true;
        for (; head < set.count; ++head) {
            if (head >= checked) check_next(work);
            if (!usable) return false;
            if (listed(index(head))) {
                head_found = true;
                return true;
            }
        }
        return false;
    }

    CUINT32 consume() {
        head_found = false;
        return head++;
    }

    // End of the scan from the head: the first position with a key above
    // u. Checks the keys up to there first.
    CUINT32 scan_end(CUINT32 u, std::uint64_t& work) {
        while (usable && checked < set.count && key(checked - 1) <= u) check_next(work);
        if (!usable) return head;
        const KeyPair* first = set.sorted_keys + head;
        const KeyPair* last = set.sorted_keys + checked;
        return static_cast<CUINT32>(
            std::upper_bound(first, last, u, [](CUINT32 v, const KeyPair& e) { return v < e.key; }) -
            set.sorted_keys);
    }
};

// A scan this long (in list entries) asks the side's query instead.
constexpr std::size_t QUERY_MIN_SCAN = 128;
// Work charged for one query besides its results.
constexpr std::uint64_t QUERY_WORK = 64;

struct Stream {
    std::uint64_t work = 0;
    std::uint64_t budget;
    PairVisitor visit;
    void* context;
    CUINT32 emitted = 0;

    bool over_budget() const { return work > budget; }

    void hand_out(bool side_is_a, CUINT32 box, CUINT32 other, int& code) {
        ++emitted;
        if (visit(context, side_is_a ? IndexPair{box, other} : IndexPair{other, box})) code = 1;
    }

    // The scan of the positions [side.head, last) of one sweep side against
    // box c: every entry there whose box meets the region and overlaps c,
    // in position order. Long scans ask the side's query; short ones walk
    // the positions.
    int sweep_scan(const SweepSide& side, bool side_is_a, const PairStreamQuery* query, CUINT32 last,
                   const aabb3f& c, CUINT32 other, DynArray<CUINT32>& found) {
        const CUINT32 first = side.head;
        const BoxSet& set = side.set;
        int code = 0;
        if (query == nullptr || last - first < QUERY_MIN_SCAN) {
            for (CUINT32 q = first; q < last && code == 0; ++q) {
                if (over_budget()) return 2;
                ++work;
                const CUINT32 j = side.index(q);
                const aabb3f& b = set.boxes[j];
                if (aabb_overlap(b, side.region) && aabb_overlap(c, b) && !side.excluded(j))
                    hand_out(side_is_a, j, other, code);
            }
            return code;
        }
        query->find(query->context, c, found);
        work += QUERY_WORK + found.count;
        CUINT32 kept = 0;
        for (CUINT32 k = 0; k < found.count; ++k) {
            const CUINT32 j = found.items[k];
            if (j >= set.count) continue;
            const CUINT32 v = side.position.items[j];
            if (v == 0 || v - 1 < first || v - 1 >= last) continue;
            found.items[kept++] = v - 1;
        }
        std::sort(found.items, found.items + kept);
        for (CUINT32 k = 0; k < kept && code == 0; ++k) {
            const CUINT32 j = side.index(found.items[k]);
            const aabb3f& b = set.boxes[j];
            // The query's own test is made again, so that a query that
            // reports too much changes nothing.
            if (aabb_overlap(b, side.region) && aabb_overlap(c, b) && !side.excluded(j))
                hand_out(side_is_a, j, other, code);
        }
        if (code == 0 && over_budget()) code = 2;
        return code;
    }

    // Scans list positions [first, last) against box c as the plain loop
    // would, handing out (index in A, index in B) for every overlap. Returns
    // 1 when the visitor stopped, 2 when the budget ran out, 0 otherwise.
    template <bool LIST_IS_A>
    int scan(const StreamList& list, std::size_t first, std::size_t last, const aabb3f& c, CUINT32 other) {
        std::size_t known[RUN_LEVELS];  // runs found not separated (+1; 0 = none)
        for (int l = 0; l < RUN_LEVELS; ++l) known[l] = 0;
        std::size_t k = first;
        while (k < last) {
            if (over_budget()) return 2;
            bool passed = false;
            for (int l = RUN_LEVELS - 1; l >= 0; --l) {
                const unsigned shift = run_shift(l);
                const std::size_t r = k >> shift;
                if (known[l] == r + 1) continue;
                // A run that holds only this entry is left to the box test.
                if (l == 0 && last - k < 2) break;
                ++work;
                if (box_node_separated(list.runs[l].items[r], c)) {
                    k = std::min((r + 1) << shift, last);
                    passed = true;
                    break;
                }
                known[l] = r + 1;
            }
            if (passed) continue;
            ++work;
            if (aabb_overlap(c, list.boxes.items[k])) {
                const IndexPair pair = LIST_IS_A ? IndexPair{list.indices.items[k], other}
                                                 : IndexPair{other, list.indices.items[k]};
                ++emitted;
                if (visit(context, pair)) return 1;
            }
            ++k;
        }
        return 0;
    }
};

PairStreamResult result_of(const Stream& s, int code) {
    return PairStreamResult{code == 1 ? PairStreamEnd::stopped : PairStreamEnd::gave_up, s.emitted};
}

PairStreamResult stream_sorted(Stream& s, const BoxSet& a, const BoxSet& b, const aabb3f& region,
                               const PairStreamQuery* query_a, const PairStreamQuery* query_b,
                               const BoxExclusion* exclude_a, const BoxExclusion* exclude_b) {
    SweepSide sa(a, region, exclude_a);
    SweepSide sb(b, region, exclude_b);
    ScopedDynArray<CUINT32> found;
    for (;;) {
        const bool more_a = sa.find_head(s.work);
        const bool more_b = sb.find_head(s.work);
        if (!sa.usable || !sb.usable || s.over_budget()) return result_of(s, 2);
        if (!more_a || !more_b) break;
        int code = 0;
        if (sa.key(sa.head) <= sb.key(sb.head)) {
            const CUINT32 ia = sa.index(sa.consume());
            const CUINT32 end = sb.scan_end(a.max_keys[ia], s.work);
            if (!sb.usable) return result_of(s, 2);
            code = s.sweep_scan(sb, false, query_b, end, a.boxes[ia], ia, found.a);
        } else {
            const CUINT32 ib = sb.index(sb.consume());
            const CUINT32 end = sa.scan_end(b.max_keys[ib], s.work);
            if (!sa.usable) return result_of(s, 2);
            code = s.sweep_scan(sa, true, query_a, end, b.boxes[ib], ib, found.a);
        }
        if (code != 0) return result_of(s, code);
    }
    return PairStreamResult{PairStreamEnd::finished, s.emitted};
}

PairStreamResult stream_brute(Stream& s, const BoxSet& a, const BoxSet& b, const aabb3f& region,
                              const BoxExclusion* exclude_a, const BoxExclusion* exclude_b) {
    StreamList la(a, region, exclude_a);
    la.fill_by_index(s.work);
    if (la.n == 0) return PairStreamResult{PairStreamEnd::finished, 0};
    for (CUINT32 j = 0; j < b.count; ++j) {
        if (s.over_budget()) return result_of(s, 2);
        ++s.work;
        const aabb3f& bj = b.boxes[j];
        if (!aabb_overlap(bj, region) || boxset_box_excluded(exclude_b, bj, j)) continue;
        const int code = s.scan<true>(la, 0, la.n, bj, j);
        if (code != 0) return result_of(s, code);
    }
    return PairStreamResult{PairStreamEnd::finished, s.emitted};
}

}  // namespace

PairStreamResult boxset_pairs_stream(const BoxSet& a, const BoxSet& b, std::uint64_t work_budget,
                                     PairVisitor visit, void* context, const PairStreamQuery* query_a,
                                     const PairStreamQuery* query_b, const BoxExclusion* exclude_a,
                                     const BoxExclusion* exclude_b) {
    if (work_budget == 0) return PairStreamResult{PairStreamEnd::gave_up, 0};
    if (!aabb_overlap(a.global_bound, b.global_bound)) return PairStreamResult{PairStreamEnd::finished, 0};
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);
    Stream s{0, work_budget, visit, context, 0};
    if (boxset_has_sort_data(a) && boxset_has_sort_data(b))
        return stream_sorted(s, a, b, region, query_a, query_b, exclude_a, exclude_b);
    return stream_brute(s, a, b, region, exclude_a, exclude_b);
}

}  // namespace colmesh
