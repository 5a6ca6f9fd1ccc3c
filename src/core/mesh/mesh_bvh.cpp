// Binned surface-area build of the model-space triangle hierarchy.
//
// Each node's triangles are binned by their box centres along the axis
// where the centres spread most; the split between bins with the least
// surface-area cost wins. Ranges of at most BVH_LEAF_SIZE triangles become
// leaves. Ranges whose centres coincide, splits that leave one side empty
// and deep paths fall back to a median split, so every leaf is small and
// every path short.
#include "mesh_bvh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace colmesh {
namespace {

constexpr int BIN_COUNT = 16;
// Paths deeper than this use median splits only (balanced from here on).
constexpr CUINT32 SAH_MAX_DEPTH = 48;

struct Bounds {
    float lo[3];
    float hi[3];
};

inline Bounds bounds_empty() {
    return Bounds{{CREAL_MAX, CREAL_MAX, CREAL_MAX}, {-CREAL_MAX, -CREAL_MAX, -CREAL_MAX}};
}

inline void bounds_grow(Bounds& b, const Bounds& o) {
    for (int k = 0; k < 3; ++k) {
        if (o.lo[k] < b.lo[k]) b.lo[k] = o.lo[k];
        if (o.hi[k] > b.hi[k]) b.hi[k] = o.hi[k];
    }
}

inline double bounds_area(const Bounds& b) {
    if (b.lo[0] > b.hi[0]) return 0.0;
    const double x = double(b.hi[0]) - b.lo[0];
    const double y = double(b.hi[1]) - b.lo[1];
    const double z = double(b.hi[2]) - b.lo[2];
    return x * y + y * z + z * x;
}

struct Range {
    CUINT32 node;
    CUINT32 first;
    CUINT32 count;
    CUINT32 depth;
};

}  // namespace

void mesh_bvh_init_empty(MeshBvh& bvh) {
    bvh.nodes = nullptr;
    bvh.node_count = 0;
    bvh.order = nullptr;
    bvh.triangle_count = 0;
}

void mesh_bvh_release(MeshBvh& bvh) {
    core_free(bvh.nodes);
    core_free(bvh.order);
    mesh_bvh_init_empty(bvh);
}

void mesh_bvh_copy(const MeshBvh& source, MeshBvh& target) {
    mesh_bvh_init_empty(target);
    if (source.node_count == 0) return;
    BvhNode* nodes = static_cast<BvhNode*>(core_malloc(sizeof(BvhNode) * std::size_t{source.node_count}));
    CUINT32* order;
    try {
        order = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * std::size_t{source.triangle_count}));
    } catch (...) {
        core_free(nodes);
        throw;
    }
    std::memcpy(nodes, source.nodes, sizeof(BvhNode) * std::size_t{source.node_count});
    std::memcpy(order, source.order, sizeof(CUINT32) * std::size_t{source.triangle_count});
    target.nodes = nodes;
    target.node_count = source.node_count;
    target.order = order;
    target.triangle_count = source.triangle_count;
}

void mesh_bvh_build(MeshBvh& bvh, const void* vertex_data, const void* index_data, CUINT32 triangles) {
    mesh_bvh_init_empty(bvh);
    if (triangles == 0 || vertex_data == nullptr || index_data == nullptr) return;
    const char* vertices = static_cast<const char*>(vertex_data);
    const char* indices = static_cast<const char*>(index_data);

    // Triangle boxes and centres in model coordinates.
    ScratchArray<Bounds> boxes(triangles);
    ScratchArray<float> centres(std::size_t{triangles} * 3);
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
        boxes.items[t] = b;
        for (int a = 0; a < 3; ++a) centres.items[std::size_t{t} * 3 + a] = 0.5f * b.lo[a] + 0.5f * b.hi[a];
    }

    const std::size_t max_nodes = 2 * std::size_t{triangles} - 1;
    BvhNode* nodes = static_cast<BvhNode*>(core_malloc(sizeof(BvhNode) * max_nodes));
    CUINT32* order;
    try {
        order = static_cast<CUINT32*>(core_malloc(sizeof(CUINT32) * std::size_t{triangles}));
    } catch (...) {
        core_free(nodes);
        throw;
    }
    for (CUINT32 t = 0; t < triangles; ++t) order[t] = t;

    CUINT32 node_count = 1;
    Range stack[2 * BVH_MAX_DEPTH + 8];
    int top = 0;
    stack[top++] = Range{0, 0, triangles, 0};
    while (top > 0) {
        const Range r = stack[--top];
        Bounds bound = bounds_empty();
        Bounds centre_bound = bounds_empty();
        for (CUINT32 i = r.first; i < r.first + r.count; ++i) {
            const CUINT32 t = order[i];
            bounds_grow(bound, boxes.items[t]);
            const float* c = &centres.items[std::size_t{t} * 3];
            bounds_grow(centre_bound, Bounds{{c[0], c[1], c[2]}, {c[0], c[1], c[2]}});
        }
        BvhNode& node = nodes[r.node];
        for (int a = 0; a < 3; ++a) {
            node.lo[a] = bound.lo[a];
            node.hi[a] = bound.hi[a];
        }
        if (r.count <= BVH_LEAF_SIZE) {
            node.first = r.first;
            node.count = r.count;
            continue;
        }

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
            const double origin = centre_bound.lo[axis];
            const double scale = BIN_COUNT / (double(centre_bound.hi[axis]) - origin);
            auto bin_of = [&](CUINT32 t) {
                const double x = (centres.items[std::size_t{t} * 3 + axis] - origin) * scale;
                const int b = static_cast<int>(x);
                return b < 0 ? 0 : (b >= BIN_COUNT ? BIN_COUNT - 1 : b);
            };
            for (CUINT32 i = r.first; i < r.first + r.count; ++i) {
                const CUINT32 t = order[i];
                const int b = bin_of(t);
                bin_counts[b] += 1;
                bounds_grow(bin_bounds[b], boxes.items[t]);
            }
            // Cost of splitting after bin s: area x count on either side.
            double right_area[BIN_COUNT];
            CUINT32 right_count[BIN_COUNT];
            Bounds acc = bounds_empty();
            CUINT32 n = 0;
            for (int b = BIN_COUNT - 1; b > 0; --b) {
                bounds_grow(acc, bin_bounds[b]);
                n += bin_counts[b];
                right_area[b] = bounds_area(acc);
                right_count[b] = n;
            }
            acc = bounds_empty();
            n = 0;
            double best_cost = 0.0;
            int best_split = -1;
            for (int s = 1; s < BIN_COUNT; ++s) {
                bounds_grow(acc, bin_bounds[s - 1]);
                n += bin_counts[s - 1];
                if (n == 0 || right_count[s] == 0) continue;
                const double cost = bounds_area(acc) * n + right_area[s] * right_count[s];
                if (best_split < 0 || cost < best_cost) {
                    best_cost = cost;
                    best_split = s;
                }
            }
            if (best_split > 0) {
                CUINT32* mid = std::partition(order + r.first, order + r.first + r.count,
                                              [&](CUINT32 t) { return bin_of(t) < best_split; });
                left_count = static_cast<CUINT32>(mid - (order + r.first));
            }
        }
        if (left_count == 0 || left_count == r.count) {
            // Median split along the axis (coincident centres included).
            left_count = r.count / 2;
            std::nth_element(order + r.first, order + r.first + left_count, order + r.first + r.count,
                             [&](CUINT32 a, CUINT32 b) {
                                 const float ca = centres.items[std::size_t{a} * 3 + axis];
                                 const float cb = centres.items[std::size_t{b} * 3 + axis];
                                 return ca < cb || (ca == cb && a < b);
                             });
        }
        const CUINT32 left = node_count;
        node_count += 2;
        node.first = left;
        node.count = 0;
        stack[top++] = Range{left + 1, r.first + left_count, r.count - left_count, r.depth + 1};
        stack[top++] = Range{left, r.first, left_count, r.depth + 1};
    }

    BvhNode* fitted = static_cast<BvhNode*>(std::realloc(nodes, sizeof(BvhNode) * std::size_t{node_count}));
    bvh.nodes = fitted ? fitted : nodes;
    bvh.node_count = node_count;
    bvh.order = order;
    bvh.triangle_count = triangles;
}

}  // namespace colmesh
