// Search structure of the pair searches: a list of boxes in a fixed order
// (the scan order of the search), with a bounding-box tree over the same
// boxes in a spatial order. A query returns the list positions in a range
// whose boxes overlap a given box, in ascending position order, which is
// exactly what a scan of that range in list order would find.
//
// Built for one call from the boxes as they are then; nothing is kept
// between calls, since the owners of the sets may change boxes at any time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "types.h"

#ifdef BOXTREE_STATS
extern unsigned long long g_q, g_nodes, g_leafent, g_hits, g_range;
#define STAT(x) x
#else
#define STAT(x)
#endif
namespace colmesh {

// Scratch array for one call, freed on every exit.
template <typename T>
struct ScratchArray {
    T* items = nullptr;
    explicit ScratchArray(std::size_t capacity) : items(static_cast<T*>(core_malloc(sizeof(T) * capacity))) {}
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    ~ScratchArray() { core_free(items); }
};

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
    // Every node covers up to FANOUT nodes of the level below; a leaf
    // covers FANOUT boxes in tree order.
    static constexpr unsigned FANOUT_SHIFT = 3;
    static constexpr std::size_t FANOUT = std::size_t{1} << FANOUT_SHIFT;
    static constexpr int MAX_LEVELS = 12;  // 8^11 > 2^32 boxes

    std::size_t count = 0;
    ScratchArray<aabb3f> boxes;        // list order
    ScratchArray<CUINT32> positions;   // tree order -> list position
    ScratchArray<aabb3f> tree_boxes;   // tree order
    ScratchArray<aabb3f> nodes;        // all levels, leaves first
    ScratchArray<CUINT32> hits;        // positions found by the last query
    std::size_t level_first[MAX_LEVELS] = {};
    std::size_t level_count[MAX_LEVELS] = {};
    int levels = 0;

    explicit BoxTree(std::size_t capacity)
        : boxes(capacity),
          positions(capacity),
          tree_boxes(capacity),
          nodes(node_capacity(capacity)),
          hits(capacity) {}

    static std::size_t node_capacity(std::size_t n) {
        std::size_t total = 0;
        std::size_t m = n;
        do {
            m = (m + FANOUT - 1) >> FANOUT_SHIFT;
            total += m;
        } while (m > 1);
        return total;
    }

    void push(const aabb3f& b) { boxes.items[count++] = b; }

    // Orders the boxes along a Morton curve of their centres and builds the
    // node bounds. The order only decides how well the tree prunes; the
    // query results do not depend on it.
    void build() {
        const std::size_t n = count;
        if (n == 0) return;
        {
            ScratchArray<std::uint64_t> order(n);
            morton_order(order.items);
            for (std::size_t k = 0; k < n; ++k) {
                const CUINT32 p = static_cast<CUINT32>(order.items[k] & 0xffffffffu);
                positions.items[k] = p;
                tree_boxes.items[k] = boxes.items[p];
            }
        }
        std::size_t first = 0;
        std::size_t m = (n + FANOUT - 1) >> FANOUT_SHIFT;
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t lo = k << FANOUT_SHIFT;
            const std::size_t hi = std::min(n, lo + FANOUT);
            aabb3f r = box_nan_widened(tree_boxes.items[lo]);
            for (std::size_t q = lo + 1; q < hi; ++q) r = aabb_union(r, box_nan_widened(tree_boxes.items[q]));
            nodes.items[k] = r;
        }
        levels = 1;
        level_first[0] = 0;
        level_count[0] = m;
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

    // Positions p in [begin, end) whose box overlaps c (tested c against the
    // box), ascending; returns how many were stored in hits.
    std::size_t query(const aabb3f& c, std::size_t begin, std::size_t end) {
        std::size_t found = 0;
        if (begin >= end) return 0;
        STAT(++g_q; g_range += end - begin;)
        struct Node {
            int level;
            std::size_t index;
        };
        Node stack[MAX_LEVELS * FANOUT];
        int top = 0;
        stack[top++] = Node{levels - 1, 0};
        while (top > 0) {
            const Node node = stack[--top];
            STAT(++g_nodes;)
            if (box_node_separated(nodes.items[level_first[node.level] + node.index], c)) continue;
            const std::size_t lo = node.index << FANOUT_SHIFT;
            if (node.level == 0) {
                const std::size_t hi = std::min(count, lo + FANOUT);
                for (std::size_t q = lo; q < hi; ++q) {
                    const CUINT32 p = positions.items[q];
                    STAT(++g_leafent;)
                    if (p >= begin && p < end && aabb_overlap(c, tree_boxes.items[q])) hits.items[found++] = p;
                }
            } else {
                const std::size_t hi = std::min(level_count[node.level - 1], lo + FANOUT);
                for (std::size_t q = hi; q > lo; --q) stack[top++] = Node{node.level - 1, q - 1};
            }
        }
        STAT(g_hits += found;)
        sort_hits(found);
        return found;
    }

private:
    void sort_hits(std::size_t found) {
        CUINT32* h = hits.items;
        if (found > 32) {
            std::sort(h, h + found);
            return;
        }
        for (std::size_t i = 1; i < found; ++i) {
            const CUINT32 v = h[i];
            std::size_t j = i;
            while (j > 0 && h[j - 1] > v) {
                h[j] = h[j - 1];
                --j;
            }
            h[j] = v;
        }
    }

    // Cell of a centre coordinate on a 1024-step grid over [lo, lo + span];
    // values that are not finite or fall outside go to the nearest end (NaN
    // to 0). Computed in double, so no intermediate overflows.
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

    // order[k] = Morton code << 32 | list position, sorted ascending.
    void morton_order(std::uint64_t* order) const {
        const std::size_t n = count;
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        bool any = false;
        for (std::size_t p = 0; p < n; ++p) {
            double c[3];
            if (!centre(boxes.items[p], c)) continue;
            for (int a = 0; a < 3; ++a) {
                if (!any || c[a] < lo[a]) lo[a] = c[a];
                if (!any || c[a] > hi[a]) hi[a] = c[a];
            }
            any = true;
        }
        double scale[3];
        for (int a = 0; a < 3; ++a) scale[a] = hi[a] > lo[a] ? 1023.0 / (hi[a] - lo[a]) : 0.0;
        for (std::size_t p = 0; p < n; ++p) {
            const aabb3f& b = boxes.items[p];
            const double c[3] = {0.5 * (double(b.minX) + double(b.maxX)), 0.5 * (double(b.minY) + double(b.maxY)),
                                 0.5 * (double(b.minZ) + double(b.maxZ))};
            const std::uint64_t code = spread_bits(grid_cell(c[0], lo[0], scale[0])) |
                                       (spread_bits(grid_cell(c[1], lo[1], scale[1])) << 1) |
                                       (spread_bits(grid_cell(c[2], lo[2], scale[2])) << 2);
            order[p] = (code << 32) | static_cast<std::uint64_t>(p);
        }
        std::sort(order, order + n);
    }

    // Centre of a box with finite coordinates; false otherwise.
    static bool centre(const aabb3f& b, double c[3]) {
        const CREAL v[6] = {b.minX, b.maxX, b.minY, b.maxY, b.minZ, b.maxZ};
        for (CREAL x : v)
            if (!(x - x == 0.0f)) return false;
        c[0] = 0.5 * (double(b.minX) + double(b.maxX));
        c[1] = 0.5 * (double(b.minY) + double(b.maxY));
        c[2] = 0.5 * (double(b.minZ) + double(b.maxZ));
        return true;
    }
};

}  // namespace colmesh
