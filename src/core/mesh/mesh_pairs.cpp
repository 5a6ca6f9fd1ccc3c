// Candidate triangle pairs of two posed meshes, found by walking both
// hierarchies together and put in the order of the box-set pair search.
//
// The pair search reports every pair of overlapping boxes (the early exit
// of the sweep's scan never skips one, and both sets' boxes lie in their
// bounds, so the region filter drops none). What
// remains is the order, and for the two cases below it is a function of
// each pair's own boxes and indices:
// - exhaustive search (either set below 600 boxes): by the second set's
//   index, then the first's;
// - sorted sweep with radix-sorted keys (both sets 860 boxes or more): the
//   sweep consumes entries in (lower key, first set before second, index)
//   order, since the radix sort keeps equal keys in index order, and
//   reports a pair when the earlier of its two entries is consumed,
//   scanning the other list in (key, index) order. So pair (a, b) with
//   keys ka, kb sorts by (ka, 0, a, kb, b) when ka <= kb, otherwise by
//   (kb, 1, b, ka, a).
// With 600 to 859 boxes the keys are quicksorted, and where equal keys end
// up depends on the whole key array; that order cannot be derived from a
// few boxes, so such pairs of meshes are brought up to date and searched
// by the box sets themselves.
#include <algorithm>

#include "mesh_world.h"

namespace colmesh {
namespace {

struct OrderedPair {
    std::uint64_t w0;
    std::uint64_t w1;
    CUINT32 w2;
    IndexPair pair;
};

inline bool ordered_before(const OrderedPair& x, const OrderedPair& y) {
    if (x.w0 != y.w0) return x.w0 < y.w0;
    if (x.w1 != y.w1) return x.w1 < y.w1;
    return x.w2 < y.w2;
}

inline CREAL box_size(const aabb3f& b) { return (b.maxX - b.minX) + (b.maxY - b.minY) + (b.maxZ - b.minZ); }

struct NodePair {
    CUINT32 a;
    CUINT32 b;
    aabb3f box_a;
    aabb3f box_b;
};

// Every pair (triangle of mesh1, triangle of mesh2) whose world boxes
// overlap, in no particular order.
void walk_pairs(MeshData& mesh1, MeshData& mesh2, DynArray<IndexPair>& pairs) {
    const BvhNode* nodes1 = mesh1.bvh.nodes;
    const BvhNode* nodes2 = mesh2.bvh.nodes;
    NodePair stack[4 * BVH_MAX_DEPTH + 8];
    int top = 0;
    mesh_node_boxes_prepare(mesh1);
    mesh_node_boxes_prepare(mesh2);
    const aabb3f root1 = mesh_node_box(mesh1, 0);
    const aabb3f root2 = mesh_node_box(mesh2, 0);
    if (aabb_overlap(root1, root2)) stack[top++] = NodePair{0, 0, root1, root2};
    while (top > 0) {
        const NodePair p = stack[--top];
        const BvhNode& na = nodes1[p.a];
        const BvhNode& nb = nodes2[p.b];
        if (na.count > 0 && nb.count > 0) {
            for (CUINT32 i = na.first; i < na.first + na.count; ++i) {
                const CUINT32 ta = mesh1.bvh.order[i];
                const aabb3f box_a = mesh_world_box(mesh1, ta);
                if (!aabb_overlap(box_a, p.box_b)) continue;
                for (CUINT32 j = nb.first; j < nb.first + nb.count; ++j) {
                    const CUINT32 tb = mesh2.bvh.order[j];
                    if (aabb_overlap(box_a, mesh_world_box(mesh2, tb))) dynarray_append(pairs, IndexPair{ta, tb});
                }
            }
            continue;
        }
        // Open the larger of the two nodes (a leaf cannot be opened).
        const bool open_a = nb.count > 0 || (na.count == 0 && box_size(p.box_a) >= box_size(p.box_b));
        if (open_a) {
            for (CUINT32 c = na.first + 2; c-- > na.first;) {
                const aabb3f box = mesh_node_box(mesh1, c);
                if (aabb_overlap(box, p.box_b)) stack[top++] = NodePair{c, p.b, box, p.box_b};
            }
        } else {
            for (CUINT32 c = nb.first + 2; c-- > nb.first;) {
                const aabb3f box = mesh_node_box(mesh2, c);
                if (aabb_overlap(p.box_a, box)) stack[top++] = NodePair{p.a, c, p.box_a, box};
            }
        }
    }
}

}  // namespace

void mesh_pair_candidates(MeshData& mesh1, MeshData& mesh2, DynArray<IndexPair>& pairs) {
    const CUINT32 n1 = mesh1.box_set.count;
    const CUINT32 n2 = mesh2.box_set.count;
    const bool swept = boxset_has_sort_data(mesh1.box_set) && boxset_has_sort_data(mesh2.box_set);
    const bool quicksorted = swept && (n1 < BOXSET_RADIX_THRESHOLD || n2 < BOXSET_RADIX_THRESHOLD);
    if (quicksorted || !mesh_world_local(mesh1) || !mesh_world_local(mesh2)) {
        update_mesh_data(mesh1);
        update_mesh_data(mesh2);
        boxset_pairs(mesh1.box_set, mesh2.box_set, pairs);
        return;
    }
    pairs.count = 0;
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);  // the same mesh twice takes no second lock
    walk_pairs(mesh1, mesh2, pairs);
    if (pairs.count < 2) return;

    ScratchArray<OrderedPair> ordered(pairs.count);
    for (CUINT32 k = 0; k < pairs.count; ++k) {
        const IndexPair p = pairs.items[k];
        OrderedPair& o = ordered.items[k];
        o.pair = p;
        if (!swept) {
            o.w0 = 0;
            o.w1 = (std::uint64_t{p.second} << 32) | p.first;
            o.w2 = 0;
            continue;
        }
        const CUINT32 ka = boxset_lower_key(mesh_world_box(mesh1, p.first));
        const CUINT32 kb = boxset_lower_key(mesh_world_box(mesh2, p.second));
        if (ka <= kb) {
            o.w0 = std::uint64_t{ka} << 1;
            o.w1 = (std::uint64_t{p.first} << 32) | kb;
            o.w2 = p.second;
        } else {
            o.w0 = (std::uint64_t{kb} << 1) | 1;
            o.w1 = (std::uint64_t{p.second} << 32) | ka;
            o.w2 = p.first;
        }
    }
    std::sort(ordered.items, ordered.items + pairs.count, ordered_before);
    for (CUINT32 k = 0; k < pairs.count; ++k) pairs.items[k] = ordered.items[k].pair;
}

}  // namespace colmesh
