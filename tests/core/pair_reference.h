// The two pair searches of the box sets exactly as the algorithm reads, with
// no acceleration: the oracles of every faster way to find the same pairs.
#pragma once

#include <vector>

#include "core/geometry/boxset.h"

namespace pair_reference {

using namespace colmesh;

// Finds the index pairs (box of a, box of b) whose boxes overlap, in two independent ways: a sweep
// along the sorted keys, and a double loop that ignores keys. Both return nothing when the global
// bounds are disjoint, and otherwise first drop the boxes that miss the intersection of those
// bounds. The two list their pairs in different orders.
inline void reference_collect(const BoxSet& s, const aabb3f& region, std::vector<KeyPair>& out) {
    for (CUINT32 k = 0; k < s.count; ++k) {
        const KeyPair e = s.sorted_keys[k];
        if (aabb_overlap(s.boxes[e.index], region)) out.push_back(e);
    }
}

inline std::vector<IndexPair> reference_sorted(const BoxSet& a, const BoxSet& b) {
    std::vector<IndexPair> pairs;
    if (!aabb_overlap(a.global_bound, b.global_bound)) return pairs;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);
    std::vector<KeyPair> la, lb;
    reference_collect(a, region, la);
    if (la.empty()) return pairs;
    reference_collect(b, region, lb);
    if (lb.empty()) return pairs;
    std::size_t ha = 0, hb = 0;
    while (ha < la.size() && hb < lb.size()) {
        // On equal keys a's entry is consumed first, and the scan from hb still meets b's. A
        // consumed entry lies behind its head, so no later scan repeats the pair.
        if (la[ha].key <= lb[hb].key) {
            const KeyPair ea = la[ha++];
            const CUINT32 u = a.max_keys[ea.index];
            const aabb3f& ba = a.boxes[ea.index];
            // Scans ahead without moving hb, since later entries of la may need the same boxes.
            // With u = 7 and keys 3, 5, 9 left in lb, it tests 3 and 5 and stops at 9, which
            // relies on ascending keys.
            for (std::size_t k = hb; k < lb.size() && lb[k].key <= u; ++k) {
                const CUINT32 jb = lb[k].index;
                if (aabb_overlap(ba, b.boxes[jb])) pairs.push_back(IndexPair{ea.index, jb});
            }
        } else {
            const KeyPair eb = lb[hb++];
            const CUINT32 u = b.max_keys[eb.index];
            const aabb3f& bb = b.boxes[eb.index];
            for (std::size_t k = ha; k < la.size() && la[k].key <= u; ++k) {
                const CUINT32 ia = la[k].index;
                if (aabb_overlap(bb, a.boxes[ia])) pairs.push_back(IndexPair{ia, eb.index});
            }
        }
    }
    return pairs;
}

inline std::vector<IndexPair> reference_brute(const BoxSet& a, const BoxSet& b) {
    std::vector<IndexPair> pairs;
    if (!aabb_overlap(a.global_bound, b.global_bound)) return pairs;
    const aabb3f region = aabb_intersection(a.global_bound, b.global_bound);
    std::vector<CUINT32> la;
    for (CUINT32 i = 0; i < a.count; ++i)
        if (aabb_overlap(a.boxes[i], region)) la.push_back(i);
    if (la.empty()) return pairs;
    for (CUINT32 j = 0; j < b.count; ++j) {
        const aabb3f& bj = b.boxes[j];
        if (!aabb_overlap(bj, region)) continue;
        for (CUINT32 i : la)
            if (aabb_overlap(bj, a.boxes[i])) pairs.push_back(IndexPair{i, j});
    }
    return pairs;
}

}  // namespace pair_reference
