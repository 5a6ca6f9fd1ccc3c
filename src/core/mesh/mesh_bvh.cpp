// Binned surface-area build of the model-space triangle hierarchy.
//
// Each node's triangles are binned by their box centres along the axis
// where the centres spread most (large nodes bin an even sample of them);
// the split between bins with the least surface-area cost wins. Ranges of
// at most BVH_LEAF_SIZE triangles become leaves. Ranges whose centres coincide, splits that leave one side empty
// and deep paths fall back to a median split, so every leaf is small and
// every path short.
#include "mesh_bvh.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace colmesh {
namespace {

constexpr int BIN_COUNT = 16;
// Ranges larger than this choose their split from this many triangles.
constexpr CUINT32 SAMPLE_SIZE = 64;
// Paths deeper than this use median splits only (balanced from here on).
constexpr CUINT32 SAH_MAX_DEPTH = 48;

struct Bounds {
    float lo[3];
    float hi[3];
};

inline Bounds bounds_empty() {
    return Bounds{{CREAL_MAX, CREAL_MAX, CREAL_MAX}, {-CREAL_MAX, -CREAL_MAX, -CREAL_MAX}};
}

// Written out as selects, which compile to branch-free min/max (the build
// calls this more than anything else).
inline float take_min(float a, float b) { return a < b ? a : b; }
inline float take_max(float a, float b) { return a > b ? a : b; }

inline void bounds_grow(Bounds& b, const Bounds& o) {
    b.lo[0] = take_min(o.lo[0], b.lo[0]);
    b.lo[1] = take_min(o.lo[1], b.lo[1]);
    b.lo[2] = take_min(o.lo[2], b.lo[2]);
    b.hi[0] = take_max(o.hi[0], b.hi[0]);
    b.hi[1] = take_max(o.hi[1], b.hi[1]);
    b.hi[2] = take_max(o.hi[2], b.hi[2]);
}

inline double bounds_area(const Bounds& b) {
    if (b.lo[0] > b.hi[0]) return 0.0;
    const double x = double(b.hi[0]) - b.lo[0];
    const double y = double(b.hi[1]) - b.lo[1];
    const double z = double(b.hi[2]) - b.lo[2];
    return x * y + y * z + z * x;
}

// One triangle during the build: its model box, centre and index; ranges
// of these are partitioned in place, so every pass reads memory in order.
struct Prim {
    Bounds box;
    float centre[3];
    CUINT32 index;
};

// The next float above f (one bit towards +inf; the least subnormal above
// either zero), except at the top of the range and beyond.
inline float step_up(float f) {
    if (f == 0.0f) return std::bit_cast<float>(1u);
    if (!(f < CREAL_MAX)) return f;
    const CUINT32 bits = std::bit_cast<CUINT32>(f);
    return std::bit_cast<float>(f > 0.0f ? bits + 1u : bits - 1u);
}

// A node's triangles, positions first .. first + count of the buffer
// named by in_spare (each split moves them to the other one).
struct Range {
    CUINT32 node;
    CUINT32 first;
    CUINT32 count;
    CUINT32 depth;
    bool in_spare;
};

}  // namespace

void mesh_bvh_init_empty(MeshBvh& bvh) {
    bvh.nodes = nullptr;
    bvh.node_count = 0;
    bvh.order = nullptr;
    bvh.least = nullptr;
    bvh.widths = nullptr;
    bvh.corners = nullptr;
    bvh.triangle_count = 0;
}

void mesh_bvh_release(MeshBvh& bvh) {
    core_free(bvh.nodes);
    core_free(bvh.order);
    core_free(bvh.least);
    core_free(bvh.widths);
    core_free(bvh.corners);
    mesh_bvh_init_empty(bvh);
}

void mesh_bvh_copy(const MeshBvh& source, MeshBvh& target) {
    mesh_bvh_init_empty(target);
    if (source.node_count == 0) return;
    // Filled in as the blocks are made, so that a refused block leaves a
    // record mesh_bvh_release can handle.
    target.nodes = static_cast<BvhNode*>(core_malloc(sizeof(BvhNode) * std::size_t{source.node_count}));
    target.node_count = source.node_count;
    std::memcpy(target.nodes, source.nodes, sizeof(BvhNode) * std::size_t{source.node_count});
    target.order = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * std::size_t{source.triangle_count}));
    target.triangle_count = source.triangle_count;
    std::memcpy(target.order, source.order, sizeof(CUINT32) * std::size_t{source.triangle_count});
    target.least = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * std::size_t{source.node_count}));
    std::memcpy(target.least, source.least, sizeof(CUINT32) * std::size_t{source.node_count});
    target.widths = static_cast<CREAL*>(core_malloc(sizeof(CREAL) * 3 * std::size_t{source.node_count}));
    std::memcpy(target.widths, source.widths, sizeof(CREAL) * 3 * std::size_t{source.node_count});
    const std::size_t corner_bytes = sizeof(CREAL) * BVH_CORNER_VALUES * std::size_t{source.node_count};
    target.corners = static_cast<CREAL*>(core_malloc(corner_bytes));
    std::memcpy(target.corners, source.corners, corner_bytes);
}

void mesh_bvh_build(MeshBvh& bvh, const void* vertex_data, const void* index_data, CUINT32 triangles) {
    mesh_bvh_init_empty(bvh);
    if (triangles == 0 || vertex_data == nullptr || index_data == nullptr) return;
    const char* vertices = static_cast<const char*>(vertex_data);
    const char* indices = static_cast<const char*>(index_data);

    // Triangle boxes and centres in model coordinates.
    ScratchArray<Prim> prims(triangles);
    for (CUINT32 t = 0; t < triangles; ++t) {
        CUINT32 corner[3];
        std::memcpy(corner, indices + std::size_t{t} * 3 * sizeof(CUINT32), sizeof corner);
        Bounds b = bounds_empty();
        for (int k = 0; k < 3; ++k) {
            Vec3 v;
            std::memcpy(&v, vertices + std::size_t{corner[k]} * sizeof(Vec3), sizeof v);
            const float c[3] = {v.x, v.y, v.z};
            for (int a = 0; a < 3; ++a) {
                if (!std::isfinite(c[a])) return;  // no hierarchy: such meshes are posed eagerly
                if (c[a] < b.lo[a]) b.lo[a] = c[a];
                if (c[a] > b.hi[a]) b.hi[a] = c[a];
            }
        }
        Prim& p = prims.items[t];
        p.box = b;
        for (int a = 0; a < 3; ++a) p.centre[a] = 0.5f * b.lo[a] + 0.5f * b.hi[a];
        p.index = t;
    }

    // A split writes a range's triangles into the other buffer, the left
    // side from the front and the right side from the back: one streaming
    // pass per level. Leaves are copied back to prims.
    ScratchArray<Prim> spare(triangles);
    const std::size_t max_nodes = 2 * std::size_t{triangles} - 1;
    BvhNode* nodes = static_cast<BvhNode*>(core_malloc(sizeof(BvhNode) * max_nodes));
    CUINT32* order;
    try {
        order = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * std::size_t{triangles}));
    } catch (...) {
        core_free(nodes);
        throw;
    }

    CUINT32 node_count = 1;
    Range stack[2 * BVH_MAX_DEPTH + 8];
    int top = 0;
    stack[top++] = Range{0, 0, triangles, 0, false};
    while (top > 0) {
        const Range r = stack[--top];
        BvhNode& node = nodes[r.node];
        bool in_spare = r.in_spare;
        Prim* begin = (in_spare ? spare.items : prims.items) + r.first;
        Prim* end = begin + r.count;
        if (r.count <= BVH_LEAF_SIZE) {
            if (in_spare) std::memcpy(prims.items + r.first, begin, sizeof(Prim) * std::size_t{r.count});
            node.first = r.first;
            node.count = r.count;
            continue;
        }
        // Large ranges choose their split from an evenly spread sample;
        // every triangle is then partitioned by it.
        const CUINT32 stride = r.count > SAMPLE_SIZE ? r.count / SAMPLE_SIZE : 1;
        Bounds centre_bound = bounds_empty();
        for (const Prim* p = begin; p < end; p += stride)
            bounds_grow(centre_bound, Bounds{{p->centre[0], p->centre[1], p->centre[2]},
                                             {p->centre[0], p->centre[1], p->centre[2]}});
        int axis = 0;
        float spread = centre_bound.hi[0] - centre_bound.lo[0];
        for (int a = 1; a < 3; ++a) {
            const float s = centre_bound.hi[a] - centre_bound.lo[a];
            if (s > spread) {
                spread = s;
                axis = a;
            }
        }

        CUINT32 left_count = 0;
        if (spread > 0.0f && r.depth < SAH_MAX_DEPTH) {
            Bounds bin_bounds[BIN_COUNT];
            CUINT32 bin_counts[BIN_COUNT] = {};
            for (auto& b : bin_bounds) b = bounds_empty();
            const float origin = centre_bound.lo[axis];
            const float scale = BIN_COUNT / spread;
            // Finite, and scaled into [0, BIN_COUNT] up to rounding (or
            // outside it for triangles the sample missed): the clamps keep
            // the conversion in range.
            auto bin_of = [&](const Prim& p) {
                float x = (p.centre[axis] - origin) * scale;
                x = x > 0.0f ? x : 0.0f;
                x = x < float(BIN_COUNT - 1) ? x : float(BIN_COUNT - 1);
                return static_cast<int>(x);
            };
            for (const Prim* p = begin; p < end; p += stride) {
                const int b = bin_of(*p);
                bin_counts[b] += 1;
                bounds_grow(bin_bounds[b], p->box);
            }
            // Cost of splitting after bin s: area x count on either side.
            // A split after an empty bin has the sides, and so the cost, of
            // the split before it, which comes first and wins the tie: only
            // splits after non-empty bins are weighed (small ranges leave
            // most bins empty).
            double right_area[BIN_COUNT];
            CUINT32 right_count[BIN_COUNT];
            Bounds acc = bounds_empty();
            CUINT32 n = 0;
            for (int b = BIN_COUNT - 1; b > 0; --b) {
                if (bin_counts[b] != 0) {
                    bounds_grow(acc, bin_bounds[b]);
                    n += bin_counts[b];
                }
                if (bin_counts[b - 1] == 0) continue;
                right_area[b] = bounds_area(acc);
                right_count[b] = n;
            }
            acc = bounds_empty();
            n = 0;
            double best_cost = 0.0;
            int best_split = -1;
            for (int s = 1; s < BIN_COUNT; ++s) {
                if (bin_counts[s - 1] == 0) continue;
                bounds_grow(acc, bin_bounds[s - 1]);
                n += bin_counts[s - 1];
                if (right_count[s] == 0) continue;
                const double cost = bounds_area(acc) * n + right_area[s] * right_count[s];
                if (best_split < 0 || cost < best_cost) {
                    best_cost = cost;
                    best_split = s;
                }
            }
            if (best_split > 0) {
                // The side is chosen by a select, not a branch: to a branch
                // predictor it is as good as random.
                Prim* const target = (in_spare ? prims.items : spare.items) + r.first;
                Prim* front = target;
                Prim* back = target + r.count;
                for (const Prim* p = begin; p < end; ++p) {
                    const bool left = bin_of(*p) < best_split;
                    *(left ? front : back - 1) = *p;
                    front += left ? 1 : 0;
                    back -= left ? 0 : 1;
                }
                left_count = static_cast<CUINT32>(front - target);
                in_spare = !in_spare;
                begin = target;
                end = target + r.count;
            }
        }
        if (left_count == 0 || left_count == r.count) {
            // Median split along the axis (coincident centres included).
            left_count = r.count / 2;
            std::nth_element(begin, begin + left_count, end, [&](const Prim& a, const Prim& b) {
                return a.centre[axis] < b.centre[axis] || (a.centre[axis] == b.centre[axis] && a.index < b.index);
            });
        }
        const CUINT32 left = node_count;
        node_count += 2;
        node.first = left;
        node.count = 0;
        stack[top++] = Range{left + 1, r.first + left_count, r.count - left_count, r.depth + 1, in_spare};
        stack[top++] = Range{left, r.first, left_count, r.depth + 1, in_spare};
    }

    // Node boxes from the leaves up: children come after their parent.
    for (CUINT32 n = node_count; n-- > 0;) {
        BvhNode& node = nodes[n];
        Bounds bound = bounds_empty();
        if (node.count > 0) {
            for (CUINT32 i = node.first; i < node.first + node.count; ++i) bounds_grow(bound, prims.items[i].box);
        } else {
            for (CUINT32 c = node.first; c < node.first + 2; ++c)
                bounds_grow(bound, Bounds{{nodes[c].lo[0], nodes[c].lo[1], nodes[c].lo[2]},
                                          {nodes[c].hi[0], nodes[c].hi[1], nodes[c].hi[2]}});
        }
        for (int a = 0; a < 3; ++a) {
            node.lo[a] = bound.lo[a];
            node.hi[a] = bound.hi[a];
        }
    }

    for (CUINT32 i = 0; i < triangles; ++i) order[i] = prims.items[i].index;
    BvhNode* fitted = static_cast<BvhNode*>(std::realloc(nodes, sizeof(BvhNode) * std::size_t{node_count}));
    bvh.nodes = fitted ? fitted : nodes;
    bvh.node_count = node_count;
    bvh.order = order;
    bvh.triangle_count = triangles;
    bvh.least = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * std::size_t{node_count}));
    for (CUINT32 n = node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        CUINT32 least = UINT32_MAX;
        if (node.count > 0) {
            for (CUINT32 i = node.first; i < node.first + node.count; ++i) least = order[i] < least ? order[i] : least;
        } else {
            least = std::min(bvh.least[node.first], bvh.least[node.first + 1]);
        }
        bvh.least[n] = least;
    }
    bvh.widths = static_cast<CREAL*>(core_malloc(sizeof(CREAL) * 3 * std::size_t{node_count}));
    for (CUINT32 n = node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        CREAL* w = &bvh.widths[3 * std::size_t{n}];
        w[0] = w[1] = w[2] = 0.0f;
        if (node.count > 0) {
            for (CUINT32 i = node.first; i < node.first + node.count; ++i)
                for (int a = 0; a < 3; ++a) {
                    const CREAL e = prims.items[i].box.hi[a] - prims.items[i].box.lo[a];  // rounded up below
                    w[a] = e > w[a] ? e : w[a];
                }
            // The float difference may round down; one ulp up holds the
            // exact extent.
            for (int a = 0; a < 3; ++a) w[a] = step_up(w[a]);
        } else {
            for (int a = 0; a < 3; ++a) {
                const CREAL l = bvh.widths[3 * std::size_t{node.first} + a];
                const CREAL r = bvh.widths[3 * std::size_t{node.first + 1} + a];
                w[a] = l > r ? l : r;
            }
        }
    }
    // Corner values: each d . v of a float vertex is a sum of three floats,
    // computed in double within a few units of 2^-53 of itself; rounded to
    // float and then one float step up, the stored value is above it.
    bvh.corners = static_cast<CREAL*>(core_malloc(sizeof(CREAL) * BVH_CORNER_VALUES * std::size_t{node_count}));
    for (CUINT32 n = node_count; n-- > 0;) {
        const BvhNode& node = bvh.nodes[n];
        CREAL* out = &bvh.corners[BVH_CORNER_VALUES * std::size_t{n}];
        if (node.count == 0) {
            const CREAL* l = &bvh.corners[BVH_CORNER_VALUES * std::size_t{node.first}];
            const CREAL* r = l + BVH_CORNER_VALUES;
            for (int k = 0; k < BVH_CORNER_VALUES; ++k) out[k] = l[k] > r[k] ? l[k] : r[k];
            continue;
        }
        double most[BVH_CORNER_VALUES];
        for (double& m : most) m = -HUGE_VAL;
        for (CUINT32 i = node.first; i < node.first + node.count; ++i) {
            CUINT32 corner[3];
            std::memcpy(corner, indices + std::size_t{order[i]} * 3 * sizeof(CUINT32), sizeof corner);
            for (int c = 0; c < 3; ++c) {
                Vec3 v;
                std::memcpy(&v, vertices + std::size_t{corner[c]} * sizeof(Vec3), sizeof v);
                for (int k = 0; k < 4; ++k) {
                    const int* d = BVH_CORNER_DIRECTIONS[k];
                    const double dot = d[0] * double(v.x) + d[1] * double(v.y) + d[2] * double(v.z);
                    most[2 * k] = dot > most[2 * k] ? dot : most[2 * k];
                    most[2 * k + 1] = -dot > most[2 * k + 1] ? -dot : most[2 * k + 1];
                }
            }
        }
        for (int k = 0; k < BVH_CORNER_VALUES; ++k) out[k] = step_up(static_cast<CREAL>(most[k]));
    }
}

}  // namespace colmesh
