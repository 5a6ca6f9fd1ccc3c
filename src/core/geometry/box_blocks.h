// Bounds of consecutive runs of boxes, in a few levels, so that the
// single-set searches (boxes meeting a query box or a ray segment) can pass
// over whole runs that cannot hold a result. Results are exactly those of
// the plain scans boxset_box_query and boxset_ray_query, in the same
// ascending order: a run is passed over only when no box in it can pass,
// the boxes of the other runs are tested as the plain scan tests them, and
// the indices found are put in ascending order.
//
// The runs follow the index order, or a spatial order of the boxes (a
// Morton order of their centres) when that makes clearly smaller blocks.
// The choice is made once, at the first build, and kept: the owners' boxes
// move by affine transforms, which keep neighbours together, so the order
// stays good. It only decides how well blocks can be passed over, never
// what is found. The blocks describe the boxes as they were at the last
// build; the owner decides when that is stale (see the mesh's candidate
// searches).
#pragma once

#include <cstdint>

#include "boxset.h"

namespace colmesh {

// A leaf block covers 2^BOX_BLOCKS_LEAF_SHIFT consecutive boxes, a block of
// a higher level 2^BOX_BLOCKS_FANOUT_SHIFT consecutive blocks of the level
// below; the top level holds at most that many blocks.
constexpr unsigned BOX_BLOCKS_LEAF_SHIFT = 3;
constexpr unsigned BOX_BLOCKS_FANOUT_SHIFT = 3;
constexpr unsigned BOX_BLOCKS_MAX_LEVELS = 12;

struct BoxBlock {
    // Per axis the least and the greatest of all values the block's boxes
    // have on that axis, minima and maxima alike (so that boxes whose
    // minimum exceeds their maximum are covered too). Unused when has_nan.
    aabb3f bound;
    // Some box of the block has a NaN coordinate: never passed over.
    CUINT32 has_nan;
};

struct BoxBlocks {
    BoxBlock* blocks;    // all levels, leaves first
    CUINT32 capacity;    // blocks allocated
    CUINT32 box_count;   // boxes described
    CUINT32 levels;
    CUINT32 level_first[BOX_BLOCKS_MAX_LEVELS];
    CUINT32 level_count[BOX_BLOCKS_MAX_LEVELS];
    // Position -> box index: leaf block k covers the boxes at positions
    // k * 2^BOX_BLOCKS_LEAF_SHIFT onwards. Null when the blocks follow the
    // index order. The choice is made once (order_made) for order_count
    // boxes.
    CUINT32* order;
    CUINT32 order_count;
    std::uint8_t order_made;
    // What the blocks were built from: the box array, and the value of the
    // storage's write counter at the time (kept for the owner).
    const aabb3f* source;
    std::uint64_t revision;
    std::uint8_t built;
    // The owner's tally of plain-scan work done on the boxes as they are
    // since scan_revision (of scan_source), to decide when building pays.
    const aabb3f* scan_source;
    std::uint64_t scan_revision;
    std::uint64_t scan_work;
};

// No blocks, nothing allocated; releasable.
void box_blocks_init_empty(BoxBlocks& blocks);
// Builds the blocks of boxes[0 .. count - 1] and records `boxes` as the
// source; `revision` is left to the caller. Makes the spatial order first
// when there is none for `count` boxes yet. Throws std::bad_alloc; the
// record is then left unbuilt and releasable.
void box_blocks_build(BoxBlocks& blocks, const aabb3f* boxes, CUINT32 count);
void box_blocks_release(BoxBlocks& blocks);
// Whether the order of the boxes in the blocks is already chosen for
// `count` boxes (the first build chooses it, which costs more).
bool box_blocks_order_ready(const BoxBlocks& blocks, CUINT32 count);

// The results of boxset_box_query(box, set, indices) and
// boxset_ray_query(origin, direction, max_t, set, indices), for blocks
// built from set.boxes as they are now (set.count boxes).
void box_blocks_box_query(const BoxBlocks& blocks, const aabb3f& box, const BoxSet& set,
                          DynArray<CUINT32>& indices);
void box_blocks_ray_query(const BoxBlocks& blocks, const Vec3& origin, const Vec3& direction, CREAL max_t,
                          const BoxSet& set, DynArray<CUINT32>& indices);

}  // namespace colmesh
