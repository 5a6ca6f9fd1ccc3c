// Bounding-box tree over a list of boxes, used by the pair searches to find
// every overlapping pair of two lists without testing all pairs. The tree
// keeps the boxes in a spatial (Morton) order and remembers each box's
// position in the list; results are reported as list positions, in no
// particular order, and the callers put them in the order they need.
//
// Built for one call from the boxes as they are then; nothing is kept
// between calls, since the owners of the sets may change boxes at any time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "types.h"

namespace colmesh {

// A box with NaN coordinates widened to the whole line on that side. The
// overlap test never separates on a NaN comparison, so a node holding such
// a box must never be passed over: its bound reaches -inf or +inf there,
// and no strict comparison separates a box from that.
inline aabb3f box_nan_widened(const aabb3f& b) {
    const CREAL inf = std::numeric_limits<CREAL>::infinity();
    return aabb3f{b.minX != b.minX ? -inf : b.minX, b.maxX != b.maxX ? inf : b.maxX,
                  b.minY != b.minY ? -inf : b.minY, b.maxY != b.maxY ? inf : b.maxY,
                  b.minZ != b.minZ ? -inf : b.minZ, b.maxZ != b.maxZ ? inf : b.maxZ};
}

// True when some axis separates a node bound (free of NaN) from box c, so
// that no box under the node overlaps c. A NaN in c separates nothing.
inline bool box_node_separated(const aabb3f& node, const aabb3f& c) {
    return (node.minX > c.maxX) | (c.minX > node.maxX) | (node.minY > c.maxY) | (c.minY > node.maxY) |
           (node.minZ > c.maxZ) | (c.minZ > node.maxZ);
}

struct BoxTree {
    // A leaf covers 2^LEAF_SHIFT boxes in tree order, every node above it
    // 2^FANOUT_SHIFT nodes of the level below.
    static constexpr unsigned LEAF_SHIFT = 3;
    static constexpr unsigned FANOUT_SHIFT = 2;
    static constexpr std::size_t LEAF = std::size_t{1} << LEAF_SHIFT;
    static constexpr std::size_t FANOUT = std::size_t{1} << FANOUT_SHIFT;
    static constexpr int MAX_LEVELS = 32;

    std::size_t count = 0;
    ScratchArray<aabb3f> boxes;       // list order, filled by push
    ScratchArray<CUINT32> positions;  // tree order -> list position
    ScratchArray<aabb3f> tree_boxes;  // tree order
    ScratchArray<aabb3f> nodes;       // all levels, leaves first
    std::size_t level_first[MAX_LEVELS] = {};
    std::size_t level_count[MAX_LEVELS] = {};
    int levels = 0;

    explicit BoxTree(std::size_t capacity)
        : boxes(capacity), positions(capacity), tree_boxes(capacity), nodes(node_capacity(capacity)) {}

    static std::size_t node_capacity(std::size_t n) {
        std::size_t m = (n + LEAF - 1) >> LEAF_SHIFT;
        std::size_t total = m;
        while (m > 1) {
            m = (m + FANOUT - 1) >> FANOUT_SHIFT;
            total += m;
        }
        return total;
    }

    void push(const aabb3f& b) { boxes.items[count++] = b; }

    const aabb3f& node(int level, std::size_t index) const { return nodes.items[level_first[level] + index]; }

    // Orders the boxes along a Morton curve of their centres and builds the
    // node bounds. The order only decides how well the tree prunes.
    void build() {
        const std::size_t n = count;
        if (n == 0) return;
        {
            ScratchArray<std::uint64_t> order(n);
            ScratchArray<std::uint64_t> spare(n);
            const std::uint64_t* sorted = morton_order(order.items, spare.items);
            for (std::size_t k = 0; k < n; ++k) {
                const CUINT32 p = static_cast<CUINT32>(sorted[k] & 0xffffffffu);
                positions.items[k] = p;
                tree_boxes.items[k] = boxes.items[p];
            }
        }
        std::size_t m = (n + LEAF - 1) >> LEAF_SHIFT;
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t lo = k << LEAF_SHIFT;
            const std::size_t hi = std::min(n, lo + LEAF);
            aabb3f r = box_nan_widened(tree_boxes.items[lo]);
            for (std::size_t q = lo + 1; q < hi; ++q) r = aabb_union(r, box_nan_widened(tree_boxes.items[q]));
            nodes.items[k] = r;
        }
        levels = 1;
        level_first[0] = 0;
        level_count[0] = m;
        std::size_t first = 0;
        while (m > 1) {
            const std::size_t below = first;
            first += m;
            const std::size_t up = (m + FANOUT - 1) >> FANOUT_SHIFT;
            for (std::size_t k = 0; k < up; ++k) {
                const std::size_t lo = k << FANOUT_SHIFT;
                const std::size_t hi = std::min(m, lo + FANOUT);
                aabb3f r = nodes.items[below + lo];
                for (std::size_t q = lo + 1; q < hi; ++q) r = aabb_union(r, nodes.items[below + q]);
                nodes.items[first + k] = r;
            }
            m = up;
            level_first[levels] = first;
            level_count[levels] = m;
            ++levels;
        }
    }

    // Children of a node above the leaves: [lo, hi) on the level below.
    void children(int level, std::size_t index, std::size_t& lo, std::size_t& hi) const {
        lo = index << FANOUT_SHIFT;
        hi = std::min(level_count[level - 1], lo + FANOUT);
    }

private:
    // Cell of a centre coordinate on a 1024-step grid starting at lo; values
    // that are not finite or fall outside go to the nearest end (NaN to 0).
    // Computed in double, so nothing overflows on the way.
    static std::uint64_t grid_cell(double v, double lo, double scale) {
        const double t = (v - lo) * scale;
        if (!(t > 0.0)) return 0;
        if (t >= 1023.0) return 1023;
        return static_cast<std::uint64_t>(t);
    }

    static std::uint64_t spread_bits(std::uint64_t v) {
        v &= 0x3ff;
        v = (v | (v << 16)) & 0x30000ff;
        v = (v | (v << 8)) & 0x300f00f;
        v = (v | (v << 4)) & 0x30c30c3;
        v = (v | (v << 2)) & 0x9249249;
        return v;
    }

    static bool finite(CREAL v) { return v - v == 0.0f; }

    // Morton code << 32 | list position for every box, sorted by code (ties
    // in list order). Uses both arrays of count values; returns the one
    // that holds the result.
    const std::uint64_t* morton_order(std::uint64_t* order, std::uint64_t* spare) const {
        const std::size_t n = count;
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        bool any = false;
        for (std::size_t p = 0; p < n; ++p) {
            const aabb3f& b = boxes.items[p];
            if (!(finite(b.minX) && finite(b.maxX) && finite(b.minY) && finite(b.maxY) && finite(b.minZ) &&
                  finite(b.maxZ)))
                continue;
            const double c[3] = {double(b.minX) + double(b.maxX), double(b.minY) + double(b.maxY),
                                 double(b.minZ) + double(b.maxZ)};
            for (int a = 0; a < 3; ++a) {
                if (!any || c[a] < lo[a]) lo[a] = c[a];
                if (!any || c[a] > hi[a]) hi[a] = c[a];
            }
            any = true;
        }
        // One scale for all axes, so that the curve groups boxes into cubes
        // rather than into cells stretched along the longer axes.
        const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        const double s = extent > 0.0 ? 1023.0 / extent : 0.0;
        const double scale[3] = {s, s, s};
        // Three stable counting passes over the 30 code bits, 10 at a time.
        CUINT32 counts[3][1024] = {};
        for (std::size_t p = 0; p < n; ++p) {
            const aabb3f& b = boxes.items[p];
            // Twice the centre; NaN and infinite sums fall to a grid end.
            const double c[3] = {double(b.minX) + double(b.maxX), double(b.minY) + double(b.maxY),
                                 double(b.minZ) + double(b.maxZ)};
            const std::uint64_t code = spread_bits(grid_cell(c[0], lo[0], scale[0])) |
                                       (spread_bits(grid_cell(c[1], lo[1], scale[1])) << 1) |
                                       (spread_bits(grid_cell(c[2], lo[2], scale[2])) << 2);
            order[p] = (code << 32) | static_cast<std::uint64_t>(p);
            for (int d = 0; d < 3; ++d) ++counts[d][(code >> (10 * d)) & 0x3ff];
        }
        for (int d = 0; d < 3; ++d) {
            CUINT32 sum = 0;
            for (int k = 0; k < 1024; ++k) {
                const CUINT32 c = counts[d][k];
                counts[d][k] = sum;
                sum += c;
            }
        }
        std::uint64_t* from = order;
        std::uint64_t* to = spare;
        for (int d = 0; d < 3; ++d) {
            const unsigned shift = 32 + 10 * d;
            for (std::size_t k = 0; k < n; ++k) to[counts[d][(from[k] >> shift) & 0x3ff]++] = from[k];
            std::swap(from, to);
        }
        return from;
    }
};

// Calls hit(position in a, position in b) once for every pair of boxes of
// the two trees that overlap by aabb_overlap (which gives the same answer
// for either argument order), in no particular order.
template <typename Hit>
void box_tree_overlaps(const BoxTree& a, const BoxTree& b, Hit hit) {
    if (a.count == 0 || b.count == 0) return;
    struct Job {
        int level_a, level_b;
        std::size_t index_a, index_b;
    };
    // Each step replaces one job by at most FANOUT jobs one level lower on
    // one side, so the stack never holds more than this.
    Job stack[2 * BoxTree::MAX_LEVELS * BoxTree::FANOUT + 1];
    int top = 0;
    if (box_node_separated(a.node(a.levels - 1, 0), b.node(b.levels - 1, 0))) return;
    stack[top++] = Job{a.levels - 1, b.levels - 1, 0, 0};
    while (top > 0) {
        const Job j = stack[--top];
        if (j.level_a == 0 && j.level_b == 0) {
            const aabb3f& leaf_b = b.node(0, j.index_b);
            const std::size_t a_lo = j.index_a << BoxTree::LEAF_SHIFT;
            const std::size_t a_hi = std::min(a.count, a_lo + BoxTree::LEAF);
            const std::size_t b_lo = j.index_b << BoxTree::LEAF_SHIFT;
            const std::size_t b_hi = std::min(b.count, b_lo + BoxTree::LEAF);
            for (std::size_t qa = a_lo; qa < a_hi; ++qa) {
                const aabb3f& ba = a.tree_boxes.items[qa];
                if (box_node_separated(leaf_b, ba)) continue;
                for (std::size_t qb = b_lo; qb < b_hi; ++qb) {
                    if (aabb_overlap(ba, b.tree_boxes.items[qb])) hit(a.positions.items[qa], b.positions.items[qb]);
                }
            }
            continue;
        }
        std::size_t lo = 0, hi = 0;
        if (j.level_a >= j.level_b) {
            a.children(j.level_a, j.index_a, lo, hi);
            const aabb3f& nb = b.node(j.level_b, j.index_b);
            // Written in place and kept only when not separated: no branch.
            for (std::size_t k = lo; k < hi; ++k) {
                stack[top] = Job{j.level_a - 1, j.level_b, k, j.index_b};
                top += !box_node_separated(a.node(j.level_a - 1, k), nb);
            }
        } else {
            b.children(j.level_b, j.index_b, lo, hi);
            const aabb3f& na = a.node(j.level_a, j.index_a);
            for (std::size_t k = lo; k < hi; ++k) {
                stack[top] = Job{j.level_a, j.level_b - 1, j.index_a, k};
                top += !box_node_separated(b.node(j.level_b - 1, k), na);
            }
        }
    }
}

}  // namespace colmesh
