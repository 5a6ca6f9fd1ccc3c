// The candidate pairs of boxset_pairs, produced one at a time in exactly the
// same order, so that a caller that only wants the first pair with some
// property can stop early instead of paying for the whole pair search.
#pragma once

#include <cstdint>

#include "boxset.h"

namespace colmesh {

// Called for every pair in order; returning true ends the stream.
using PairVisitor = bool (*)(void* context, IndexPair pair);

enum class PairStreamEnd {
    finished,  // every pair was handed out (possibly none)
    stopped,   // the visitor returned true
    gave_up,   // the work budget ran out, or the keys are not ascending
};

struct PairStreamResult {
    PairStreamEnd end;
    // Pairs handed to the visitor, including the one that stopped it. On
    // gave_up these are exactly the first `emitted` pairs of boxset_pairs,
    // so a caller can take over there from the full list.
    CUINT32 emitted;
};

// Optional help for one side of the sweep: appends to `indices` (cleared
// first) the indices of all boxes of that side's set that overlap `box`, in
// any order. Long scans use it instead of walking the list.
struct PairStreamQuery {
    void (*find)(void* context, const aabb3f& box, DynArray<CUINT32>& indices);
    void* context;
};

// Walks the pairs of boxset_pairs(a, b, ..., exclude_a, exclude_b) in its
// order: the sweep order when both sets have sort data, else by B's index,
// then A's index. Gives up once more than work_budget units of work
// (boxes visited, box and block tests) were spent; a budget of 0 gives up
// before the first pair.
// query_a, query_b and the exclusions may be null.
PairStreamResult boxset_pairs_stream(const BoxSet& a, const BoxSet& b, std::uint64_t work_budget,
                                     PairVisitor visit, void* context, const PairStreamQuery* query_a = nullptr,
                                     const PairStreamQuery* query_b = nullptr,
                                     const BoxExclusion* exclude_a = nullptr,
                                     const BoxExclusion* exclude_b = nullptr);

}  // namespace colmesh
