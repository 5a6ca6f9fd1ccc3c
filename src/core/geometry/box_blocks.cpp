// Block bounds over a box array and the two single-set searches on them.
//
// Why passing over a block never loses a result (B is a block's bound, b
// one of its boxes; blocks holding a NaN coordinate are never passed over,
// so every value below is a number, possibly infinite):
//
// Per axis B's low value is at most both of b's values and B's high value
// at least both of them, so lo(B) <= min(b) and max(b) <= hi(B), whichever
// of b's values is the greater (boxes with minimum above maximum included).
//
// Box query: a block is passed over when some strict comparison separates
// B from the query box q, e.g. lo(B) > q.max. Then b.min >= lo(B) > q.max,
// the same comparison separates b, and b fails the overlap test (the test
// fails as soon as any of its comparisons holds). Likewise q.min > hi(B)
// >= b.max. A NaN in q makes its comparisons false for the block as for
// every box.
//
// Ray query (origin o, direction d, limit max_t): the block is tested with
// the very slab test the boxes get, and only when o and d are finite and
// max_t is not NaN (otherwise every box is scanned). On a parallel axis b
// passes only when b.min <= o <= b.max, and then lo(B) <= o <= hi(B). On
// the other axes |d| >= 1e-7, and x -> (x - o) / d, evaluated in float
// with round-to-nearest, is monotone in x (non-decreasing for d > 0,
// non-increasing for d < 0): subtracting a fixed number and dividing by a
// fixed number are monotone before rounding, and rounding is monotone.
// With o and d finite and x a number, neither step gives NaN. So the
// block's sorted pair (t1, t2) encloses the box's: t1(B) <= t1(b) and
// t2(b) <= t2(B). The running interval starts at [0, max_t] for both and is
// narrowed by tmin = max(tmin, t1), tmax = min(tmax, t2); max and min are
// monotone, so by induction over the axes tmin(B) <= tmin(b) and
// tmax(b) <= tmax(B) after every axis. A box that passes has
// tmin(b) <= tmax(b) after every axis, hence tmin(B) <= tmax(B): the block
// passes too. (While max_t is infinite, min and max stay ordinary.)
#include "box_blocks.h"
#include "segment_box.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace colmesh {
namespace {

constexpr CUINT32 LEAF = CUINT32{1} << BOX_BLOCKS_LEAF_SHIFT;
constexpr CUINT32 FANOUT = CUINT32{1} << BOX_BLOCKS_FANOUT_SHIFT;
// Levels needed for 2^32 boxes: the leaves, then one level per fan-out
// step until at most FANOUT blocks remain.
static_assert(1 + (32 - BOX_BLOCKS_LEAF_SHIFT + BOX_BLOCKS_FANOUT_SHIFT - 1) / BOX_BLOCKS_FANOUT_SHIFT <=
              BOX_BLOCKS_MAX_LEVELS);


// True when a strict comparison separates a block bound from box q.
inline bool block_separated(const aabb3f& bound, const aabb3f& q) {
    return (bound.minX > q.maxX) | (q.minX > bound.maxX) | (bound.minY > q.maxY) | (q.minY > bound.maxY) |
           (bound.minZ > q.maxZ) | (q.minZ > bound.maxZ);
}

inline bool is_nan(CREAL v) { return v != v; }

// Widens [lo, hi] to take in both values a and b (numbers; with a NaN the
// result does not matter, such blocks are never passed over).
inline void take_in(CREAL a, CREAL b, CREAL& lo, CREAL& hi) {
    const CREAL low = a < b ? a : b;
    const CREAL high = a < b ? b : a;
    lo = low < lo ? low : lo;
    hi = high > hi ? high : hi;
}

BoxBlock leaf_block(const aabb3f* boxes, const CUINT32* order, CUINT32 begin, CUINT32 end) {
    const CREAL inf = std::numeric_limits<CREAL>::infinity();
    BoxBlock block{aabb3f{inf, -inf, inf, -inf, inf, -inf}, 0};
    bool nan = false;
    for (CUINT32 p = begin; p < end; ++p) {
        const aabb3f& b = boxes[order ? order[p] : p];
        nan |= is_nan(b.minX) | is_nan(b.maxX) | is_nan(b.minY) | is_nan(b.maxY) | is_nan(b.minZ) | is_nan(b.maxZ);
        take_in(b.minX, b.maxX, block.bound.minX, block.bound.maxX);
        take_in(b.minY, b.maxY, block.bound.minY, block.bound.maxY);
        take_in(b.minZ, b.maxZ, block.bound.minZ, block.bound.maxZ);
    }
    block.has_nan = nan ? 1 : 0;
    return block;
}

BoxBlock parent_block(const BoxBlock* children, CUINT32 count) {
    BoxBlock block = children[0];
    for (CUINT32 k = 1; k < count; ++k) {
        const BoxBlock& c = children[k];
        block.has_nan |= c.has_nan;
        take_in(c.bound.minX, c.bound.maxX, block.bound.minX, block.bound.maxX);
        take_in(c.bound.minY, c.bound.maxY, block.bound.minY, block.bound.maxY);
        take_in(c.bound.minZ, c.bound.maxZ, block.bound.minZ, block.bound.maxZ);
    }
    return block;
}

// End of the run of `step` items starting at `begin`, clipped to `count`
// (computed without overflowing 32 bits).
inline CUINT32 run_end(CUINT32 begin, CUINT32 step, CUINT32 count) {
    return count - begin > step ? begin + step : count;
}

// Visits the blocks depth first in index order and scans the boxes of
// every leaf block that `block_meets` lets through, so the indices come
// out ascending, as from the plain scan.
template <typename BlockMeets, typename BoxMeets>
struct BlockWalk {
    const BoxBlocks& blocks;
    const aabb3f* boxes;
    const BlockMeets& block_meets;
    const BoxMeets& box_meets;
    DynArray<CUINT32>& out;

    void visit(CUINT32 level, CUINT32 first, CUINT32 last) const {
        const BoxBlock* row = blocks.blocks + blocks.level_first[level];
        for (CUINT32 k = first; k < last; ++k) {
            const BoxBlock& block = row[k];
            if (!block.has_nan && !block_meets(block.bound)) continue;
            if (level == 0) {
                const CUINT32 begin = k << BOX_BLOCKS_LEAF_SHIFT;
                const CUINT32 end = run_end(begin, LEAF, blocks.box_count);
                const CUINT32* order = blocks.order;
                for (CUINT32 p = begin; p < end; ++p) {
                    const CUINT32 i = order ? order[p] : p;
                    if (box_meets(boxes[i])) dynarray_append(out, i);
                }
            } else {
                const CUINT32 child = k << BOX_BLOCKS_FANOUT_SHIFT;
                visit(level - 1, child, run_end(child, FANOUT, blocks.level_count[level - 1]));
            }
        }
    }
};

// Appends the indices of the boxes that pass, ascending (out must be
// empty): in spatial order every index comes once, so sorting them gives
// the order of the plain scan.
template <typename BlockMeets, typename BoxMeets>
void walk_blocks(const BoxBlocks& blocks, const aabb3f* boxes, const BlockMeets& block_meets,
                 const BoxMeets& box_meets, DynArray<CUINT32>& out) {
    if (blocks.levels == 0) return;
    const CUINT32 top = blocks.levels - 1;
    BlockWalk<BlockMeets, BoxMeets>{blocks, boxes, block_meets, box_meets, out}.visit(top, 0, blocks.level_count[top]);
    if (blocks.order != nullptr) std::sort(out.items, out.items + out.count);
}

// The low 10 bits of v spread to every third bit.
inline CUINT32 spread_bits(CUINT32 v) {
    v &= 0x3ffu;
    v = (v | (v << 16)) & 0x030000ffu;
    v = (v | (v << 8)) & 0x0300f00fu;
    v = (v | (v << 4)) & 0x030c30c3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// Cell 0 .. 1023 of a box centre c (taken as the sum min + max) on an axis
// whose sums run from lo with `scale` cells per unit; 0 for a sum that is
// not a finite number.
inline CUINT32 cell_of(CREAL sum, double lo, double scale) {
    const double c = static_cast<double>(sum);
    if (!std::isfinite(c)) return 0;
    const double f = (c - lo) * scale;
    if (!(f > 0.0)) return 0;
    return f < 1023.0 ? static_cast<CUINT32>(f) : 1023u;
}

// The boxes' indices in Morton order of their centres (10 bits per axis
// over the range of the finite centres), ties in index order.
void make_morton_order(const aabb3f* boxes, CUINT32 count, CUINT32* order) {
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf};
    double hi[3] = {-inf, -inf, -inf};
    for (CUINT32 i = 0; i < count; ++i) {
        const aabb3f& b = boxes[i];
        const double c[3] = {static_cast<double>(b.minX + b.maxX), static_cast<double>(b.minY + b.maxY),
                             static_cast<double>(b.minZ + b.maxZ)};
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(c[a])) continue;
            if (c[a] < lo[a]) lo[a] = c[a];
            if (c[a] > hi[a]) hi[a] = c[a];
        }
    }
    double scale[3];
    for (int a = 0; a < 3; ++a) scale[a] = hi[a] > lo[a] ? 1024.0 / (hi[a] - lo[a]) : 0.0;

    // Stable radix sort of (key, index) by three 10-bit digits, all three
    // counted in one pass.
    constexpr CUINT32 DIGITS = 1024;
    ScratchArray<IndexPair> current(count);
    ScratchArray<IndexPair> next(count);
    ScratchArray<CUINT32> start(3 * DIGITS);
    std::fill(start.items, start.items + 3 * DIGITS, CUINT32{0});
    for (CUINT32 i = 0; i < count; ++i) {
        const aabb3f& b = boxes[i];
        const CUINT32 key = spread_bits(cell_of(b.minX + b.maxX, lo[0], scale[0])) |
                            (spread_bits(cell_of(b.minY + b.maxY, lo[1], scale[1])) << 1) |
                            (spread_bits(cell_of(b.minZ + b.maxZ, lo[2], scale[2])) << 2);
        current.items[i] = IndexPair{key, i};
        ++start.items[key & (DIGITS - 1)];
        ++start.items[DIGITS + ((key >> 10) & (DIGITS - 1))];
        ++start.items[2 * DIGITS + (key >> 20)];
    }
    for (unsigned digit = 0; digit < 3; ++digit) {
        CUINT32* table = start.items + digit * DIGITS;
        CUINT32 sum = 0;
        for (CUINT32 d = 0; d < DIGITS; ++d) {
            const CUINT32 c = table[d];
            table[d] = sum;
            sum += c;
        }
        const unsigned shift = 10 * digit;
        for (CUINT32 i = 0; i < count; ++i) {
            const IndexPair e = current.items[i];
            next.items[table[(e.first >> shift) & (DIGITS - 1)]++] = e;
        }
        std::swap(current.items, next.items);
    }
    for (CUINT32 i = 0; i < count; ++i) order[i] = current.items[i].second;
}

// Sum of the finite extents (x + y + z) of the leaf blocks that the given
// order (null: index order) makes: the smaller, the more blocks a search
// can pass over.
double leaf_extent_sum(const aabb3f* boxes, const CUINT32* order, CUINT32 count) {
    double sum = 0.0;
    for (CUINT32 begin = 0; begin < count; begin = run_end(begin, LEAF, count)) {
        const BoxBlock block = leaf_block(boxes, order, begin, run_end(begin, LEAF, count));
        if (block.has_nan) continue;
        const aabb3f& b = block.bound;
        const double e = (static_cast<double>(b.maxX) - b.minX) + (static_cast<double>(b.maxY) - b.minY) +
                         (static_cast<double>(b.maxZ) - b.minZ);
        if (std::isfinite(e)) sum += e;
    }
    return sum;
}

// Decides the order of the boxes in the blocks, once per box count: the
// Morton order when its leaf blocks are clearly smaller than those of the
// index order (meshes whose triangles come in no spatial order), otherwise
// the index order, which spares sorting the results.
void choose_order(BoxBlocks& blocks, const aabb3f* boxes, CUINT32 count) {
    core_free(blocks.order);
    blocks.order = nullptr;
    blocks.order_made = 0;
    CUINT32* order = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * static_cast<std::size_t>(count)));
    try {
        make_morton_order(boxes, count, order);
    } catch (...) {
        core_free(order);
        throw;
    }
    const double spatial = leaf_extent_sum(boxes, order, count);
    const double by_index = leaf_extent_sum(boxes, nullptr, count);
    if (spatial * 1.5 < by_index) {
        blocks.order = order;
    } else {
        core_free(order);
    }
    blocks.order_count = count;
    blocks.order_made = 1;
}

}  // namespace

void box_blocks_init_empty(BoxBlocks& blocks) {
    blocks.blocks = nullptr;
    blocks.capacity = 0;
    blocks.box_count = 0;
    blocks.levels = 0;
    for (unsigned l = 0; l < BOX_BLOCKS_MAX_LEVELS; ++l) {
        blocks.level_first[l] = 0;
        blocks.level_count[l] = 0;
    }
    blocks.order = nullptr;
    blocks.order_count = 0;
    blocks.order_made = 0;
    blocks.source = nullptr;
    blocks.revision = 0;
    blocks.built = 0;
    blocks.scan_source = nullptr;
    blocks.scan_revision = 0;
    blocks.scan_work = 0;
}

void box_blocks_build(BoxBlocks& blocks, const aabb3f* boxes, CUINT32 count) {
    blocks.built = 0;
    blocks.source = nullptr;
    blocks.box_count = 0;
    blocks.levels = 0;

    CUINT32 level_count[BOX_BLOCKS_MAX_LEVELS] = {};
    CUINT32 levels = 0;
    std::uint64_t total = 0;
    if (count > 0) {
        CUINT32 n = static_cast<CUINT32>((static_cast<std::uint64_t>(count) + LEAF - 1) >> BOX_BLOCKS_LEAF_SHIFT);
        for (;;) {
            level_count[levels++] = n;
            total += n;
            if (n <= FANOUT) break;
            n = (n + FANOUT - 1) >> BOX_BLOCKS_FANOUT_SHIFT;
        }
    }
    if (count > 0 && !box_blocks_order_ready(blocks, count)) choose_order(blocks, boxes, count);
    if (total > blocks.capacity) {
        BoxBlock* fresh = static_cast<BoxBlock*>(core_malloc(sizeof(BoxBlock) * static_cast<std::size_t>(total)));
        core_free(blocks.blocks);
        blocks.blocks = fresh;
        blocks.capacity = static_cast<CUINT32>(total);
    }

    CUINT32 first = 0;
    for (CUINT32 l = 0; l < levels; ++l) {
        blocks.level_first[l] = first;
        blocks.level_count[l] = level_count[l];
        BoxBlock* row = blocks.blocks + first;
        if (l == 0) {
            for (CUINT32 k = 0; k < level_count[0]; ++k) {
                const CUINT32 begin = k << BOX_BLOCKS_LEAF_SHIFT;
                row[k] = leaf_block(boxes, blocks.order, begin, run_end(begin, LEAF, count));
            }
        } else {
            const BoxBlock* below = blocks.blocks + blocks.level_first[l - 1];
            const CUINT32 below_count = level_count[l - 1];
            for (CUINT32 k = 0; k < level_count[l]; ++k) {
                const CUINT32 child = k << BOX_BLOCKS_FANOUT_SHIFT;
                row[k] = parent_block(below + child, run_end(child, FANOUT, below_count) - child);
            }
        }
        first += level_count[l];
    }
    for (CUINT32 l = levels; l < BOX_BLOCKS_MAX_LEVELS; ++l) {
        blocks.level_first[l] = 0;
        blocks.level_count[l] = 0;
    }
    blocks.levels = levels;
    blocks.box_count = count;
    blocks.source = boxes;
    blocks.built = 1;
}

bool box_blocks_order_ready(const BoxBlocks& blocks, CUINT32 count) {
    return blocks.order_made && blocks.order_count == count;
}

void box_blocks_release(BoxBlocks& blocks) {
    core_free(blocks.blocks);
    core_free(blocks.order);
    box_blocks_init_empty(blocks);
}

void box_blocks_box_query(const BoxBlocks& blocks, const aabb3f& box, const BoxSet& set,
                          DynArray<CUINT32>& indices) {
    dynarray_clear(indices);
    if (!aabb_overlap(set.global_bound, box)) return;
    walk_blocks(
        blocks, set.boxes, [&](const aabb3f& bound) { return !block_separated(bound, box); },
        [&](const aabb3f& b) { return aabb_overlap(b, box); }, indices);
}

void box_blocks_ray_query(const BoxBlocks& blocks, const Vec3& origin, const Vec3& direction, CREAL max_t,
                          const BoxSet& set, DynArray<CUINT32>& indices) {
    dynarray_clear(indices);
    if (!segment_meets_box(origin, direction, max_t, set.global_bound)) return;
    const auto box_meets = [&](const aabb3f& b) { return segment_meets_box(origin, direction, max_t, b); };
    const bool blocks_apply = std::isfinite(origin.x) && std::isfinite(origin.y) && std::isfinite(origin.z) &&
                              std::isfinite(direction.x) && std::isfinite(direction.y) &&
                              std::isfinite(direction.z) && !is_nan(max_t);
    if (!blocks_apply) {
        for (CUINT32 i = 0; i < set.count; ++i) {
            if (box_meets(set.boxes[i])) dynarray_append(indices, i);
        }
        return;
    }
    walk_blocks(blocks, set.boxes, box_meets, box_meets, indices);
}

}  // namespace colmesh
