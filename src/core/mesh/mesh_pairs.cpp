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
//
// The callers want less than every pair in order. The mesh-mesh query turns
// only touching pairs into contacts, and whether a pair touches is a
// function of its two triangles alone. So a caller may drop pairs before
// they are ordered (mesh_pair_candidates_kept): the pairs left keep their
// places relative to each other. And the first contact is the least pair
// in the order that touches (mesh_pair_first): the walk keeps the least
// accepted pair found so far and leaves out every node pair whose lower
// bound on the order is not below it; node pairs are opened least bound
// first, so the answer is found early and most of both trees is never
// opened. Pairs are told apart by their place in the order (it holds both
// indices), so the least accepted pair is the same whichever way the walk
// went.
#include <algorithm>
#include <cmath>
#include <vector>

#include "mesh_pairs.h"
#include "mesh_world.h"

namespace colmesh {
namespace {

// A place in the pair search's order: pairs compare by (w0, w1, w2).
struct PairPlace {
    std::uint64_t w0;
    std::uint64_t w1;
    CUINT32 w2;
};

inline bool place_before(const PairPlace& x, const PairPlace& y) {
    if (x.w0 != y.w0) return x.w0 < y.w0;
    if (x.w1 != y.w1) return x.w1 < y.w1;
    return x.w2 < y.w2;
}

struct OrderedPair {
    PairPlace place;
    IndexPair pair;
};

// A float not above x (finite x within the float range), at most two
// steps below it: the nearest float f lies within half a step of x, and
// f - |f| 2^-23 at least one step below f (the last term covers f = 0).
// Free of branches and library calls, which the bounds of the walk need
// by the thousand.
inline CREAL round_down(double x) {
    const CREAL f = static_cast<CREAL>(x);
    return (f - std::fabs(f) * 0x1p-23f) - 0x1p-149f;
}

// The larger of two finite values.
inline double larger(double x, double y) { return x > y ? x : y; }

inline CREAL box_size(const aabb3f& b) { return (b.maxX - b.minX) + (b.maxY - b.minY) + (b.maxZ - b.minZ); }

// The box test of aabb_overlap as one expression: the same answer (a NaN
// compares false either way), without a branch per axis that the walks
// could not predict.
inline bool boxes_meet(const aabb3f& a, const aabb3f& b) {
    return !(a.minX > b.maxX) & !(b.minX > a.maxX) & !(a.minY > b.maxY) & !(b.minY > a.maxY) &
           !(a.minZ > b.maxZ) & !(b.minZ > a.maxZ);
}

// A pair filter: keep(context, pair) says whether the pair stays.
struct PairFilter {
    bool (*keep)(void*, IndexPair);
    void* context;
    bool operator()(IndexPair p) const { return keep == nullptr || keep(context, p); }
};

// A node pair of the dual walks: a node of mesh1 and one of mesh2 whose
// world boxes meet. Both boxes are stored at the pose (mesh_node_box) by
// the time the pair is taken, so the pair is two indices, and the boxes
// are read back (and counted as reads) when the pair is opened.
struct NodePair {
    CUINT32 a;
    CUINT32 b;
};

constexpr int OPEN_LARGER = -1;

// Both meshes of a walk through their hierarchies (work data locked).
struct DualWalk {
    MeshData& mesh1;
    MeshData& mesh2;
    // Whether every node box of the mesh is fitted at the pose: then the
    // walk reads them without looking at their stamps.
    bool fitted1;
    bool fitted2;

    DualWalk(MeshData& m1, MeshData& m2) : mesh1(m1), mesh2(m2) {
        mesh_node_boxes_prepare(mesh1);
        mesh_node_boxes_prepare(mesh2);
        fitted1 = mesh1.node_fitted_epoch == mesh1.epoch;
        fitted2 = mesh2.node_fitted_epoch == mesh2.epoch;
    }

    // The pair of roots, when their world boxes meet.
    bool roots_meet() { return boxes_meet(mesh_node_box(mesh1, 0), mesh_node_box(mesh2, 0)); }

    // Opens the larger node of pair p (a leaf cannot be opened) and hands
    // each child pair to take(pair, whether its world boxes meet), the
    // second child first (the walks keep a pair by counting it, which
    // spares them a branch they could not predict). With prefer 0 (1) the
    // node of mesh1 (mesh2) is opened unless its box is under a quarter of
    // the other's in size.
    template <typename Take>
    void open(NodePair p, Take take, int prefer = OPEN_LARGER) {
        const BvhNode& na = mesh1.bvh.nodes[p.a];
        const BvhNode& nb = mesh2.bvh.nodes[p.b];
        // Both boxes are known at the pose (the pair was taken after its
        // test): read back.
        const aabb3f box_a = mesh1.node_boxes[p.a];
        const aabb3f box_b = mesh2.node_boxes[p.b];
        mesh_node_reads_count(mesh1, 1);
        mesh_node_reads_count(mesh2, 1);
        bool open_a = nb.count > 0;
        if (!open_a && na.count == 0) {
            const CREAL size_a = box_size(box_a);
            const CREAL size_b = box_size(box_b);
            open_a = prefer == OPEN_LARGER ? size_a >= size_b
                     : prefer == 0         ? 4 * size_a >= size_b
                                           : size_a > 4 * size_b;
        }
        bool meets[2];
        if (open_a) {
            children_meet(mesh1, fitted1, na.first, box_b, meets);
            take(NodePair{na.first + 1, p.b}, meets[1]);
            take(NodePair{na.first, p.b}, meets[0]);
        } else {
            children_meet(mesh2, fitted2, nb.first, box_a, meets);
            take(NodePair{p.a, nb.first + 1}, meets[1]);
            take(NodePair{p.a, nb.first}, meets[0]);
        }
    }

    // Whether the world boxes of siblings c and c + 1 meet `other` (in
    // meets[0] and meets[1]), as child_meets tells; read straight from
    // storage once the mesh's node boxes are fitted. Inner siblings whose
    // boxes are not known yet, as when a node is first opened at a pose,
    // are computed side by side.
    static void children_meet(MeshData& mesh, bool fitted, CUINT32 c, const aabb3f& other, bool meets[2]) {
        if (fitted) {
            meets[0] = boxes_meet(mesh.node_boxes[c], other);
            meets[1] = boxes_meet(mesh.node_boxes[c + 1], other);
            return;
        }
        const bool known0 = mesh.node_epoch[c] == mesh.epoch;
        const bool known1 = mesh.node_epoch[c + 1] == mesh.epoch;
        if (known0 && known1) {
            mesh_node_reads_count(mesh, 2);
            meets[0] = boxes_meet(mesh.node_boxes[c], other);
            meets[1] = boxes_meet(mesh.node_boxes[c + 1], other);
            return;
        }
        const BvhNode* node = mesh.bvh.nodes;
        if (!known0 && !known1 && node[c].count == 0 && node[c + 1].count == 0) {
            for (CUINT32 k = c; k < c + 2; ++k) {
                __builtin_prefetch(&node[node[k].first]);
                __builtin_prefetch(&mesh.bvh.corners[BVH_CORNER_VALUES * std::size_t{node[k].first}]);
            }
            mesh_inner_node_boxes_compute(mesh, c);
            meets[0] = boxes_meet(mesh.node_boxes[c], other);
            meets[1] = boxes_meet(mesh.node_boxes[c + 1], other);
            return;
        }
        meets[0] = child_meets(mesh, c, other);
        meets[1] = child_meets(mesh, c + 1, other);
    }

    // Whether node c's world box meets `other`, the box stored at the pose
    // once computed. A leaf whose box is not known yet at this pose is
    // first tried with the bound of mesh_node_world_box, which needs no
    // vertex: only a leaf that passes has its triangles' world boxes
    // computed. The stamp is read first: a node whose box is known needs
    // no read of the node itself (a cache line the walk would otherwise
    // wait for). An inner node computed now is likely opened soon: the
    // records its box is computed from are asked for.
    static bool child_meets(MeshData& mesh, CUINT32 c, const aabb3f& other) {
        if (mesh.node_epoch[c] == mesh.epoch) {
            mesh_node_reads_count(mesh, 1);
            return boxes_meet(mesh.node_boxes[c], other);
        }
        const BvhNode& node = mesh.bvh.nodes[c];
        if (node.count > 0)
            return boxes_meet(mesh_node_world_box(mesh, node), other) && boxes_meet(mesh_node_box_compute(mesh, c), other);
        __builtin_prefetch(&mesh.bvh.nodes[node.first]);
        __builtin_prefetch(&mesh.bvh.corners[BVH_CORNER_VALUES * std::size_t{node.first}]);
        return boxes_meet(mesh_inner_node_box_compute(mesh, c, node), other);
    }
};

// Every pair (triangle of mesh1, triangle of mesh2) whose world boxes
// overlap and that the filter keeps, in no particular order.
void walk_pairs(MeshData& mesh1, MeshData& mesh2, PairFilter filter, DynArray<IndexPair>& pairs) {
    DualWalk walk(mesh1, mesh2);
    const BvhNode* nodes1 = mesh1.bvh.nodes;
    const BvhNode* nodes2 = mesh2.bvh.nodes;
    NodePair stack[4 * BVH_MAX_DEPTH + 8];
    int top = 0;
    if (walk.roots_meet()) stack[top++] = NodePair{0, 0};
    while (top > 0) {
        const NodePair p = stack[--top];
        const BvhNode& na = nodes1[p.a];
        const BvhNode& nb = nodes2[p.b];
        if (na.count > 0 && nb.count > 0) {
            const aabb3f box_b = mesh_node_box(mesh2, p.b);
            for (CUINT32 i = na.first; i < na.first + na.count; ++i) {
                const CUINT32 ta = mesh1.bvh.order[i];
                const aabb3f box_a = mesh_world_box(mesh1, ta);
                if (!boxes_meet(box_a, box_b)) continue;
                for (CUINT32 j = nb.first; j < nb.first + nb.count; ++j) {
                    const CUINT32 tb = mesh2.bvh.order[j];
                    if (boxes_meet(box_a, mesh_world_box(mesh2, tb)) && filter(IndexPair{ta, tb}))
                        dynarray_append(pairs, IndexPair{ta, tb});
                }
            }
            continue;
        }
        walk.open(p, [&](NodePair c, bool meets) {
            stack[top] = c;
            top += meets;
        });
    }
}

// A node pair waiting in the first-pair walk, with the lower bound of the
// places of the pairs under it (its w2 part is always 0).
struct NodeEntry {
    std::uint64_t w0;
    std::uint64_t w1;
    CUINT32 a;
    CUINT32 b;
};

// Heap order: the entry with the larger bound is "less".
struct BoundAfter {
    bool operator()(const NodeEntry& x, const NodeEntry& y) const {
        return x.w0 != y.w0 ? x.w0 > y.w0 : x.w1 > y.w1;
    }
};

// The place of triangle pair (a, b) in the pair search's order (see the
// top of this file): swept sets by keys, otherwise by b, then a.
inline void pair_order(MeshData& mesh1, MeshData& mesh2, bool swept, IndexPair p, std::uint64_t& w0,
                       std::uint64_t& w1, CUINT32& w2) {
    if (!swept) {
        w0 = 0;
        w1 = (std::uint64_t{p.second} << 32) | p.first;
        w2 = 0;
        return;
    }
    const CUINT32 ka = boxset_lower_key(mesh_world_box(mesh1, p.first));
    const CUINT32 kb = boxset_lower_key(mesh_world_box(mesh2, p.second));
    if (ka <= kb) {
        w0 = std::uint64_t{ka} << 1;
        w1 = (std::uint64_t{p.first} << 32) | kb;
        w2 = p.second;
    } else {
        w0 = (std::uint64_t{kb} << 1) | 1;
        w1 = (std::uint64_t{p.second} << 32) | ka;
        w2 = p.first;
    }
}

// A lower bound on the place of every pair under nodes (a, b): keys grow
// with a box's minimum x and z, and every triangle box lies inside its
// node's box; indices are at least the nodes' least indices.
inline void node_pair_bound(MeshData& mesh1, MeshData& mesh2, bool swept, CUINT32 a, CUINT32 b, NodeEntry& e) {
    e.a = a;
    e.b = b;
    if (!swept) {
        e.w0 = 0;
        e.w1 = (std::uint64_t{mesh2.bvh.least[b]} << 32) | mesh1.bvh.least[a];
        return;
    }
    // A triangle of a under an overlap with one of b starts no further left
    // than b's node less the widest triangle of a (and likewise in z), so
    // its key is at least the key of that corner; and the same for b.
    const aabb3f& box_a = mesh1.node_boxes[a];
    const aabb3f& box_b = mesh2.node_boxes[b];
    double wa[2], wb[2];
    mesh_node_world_widths(mesh1, a, wa);
    mesh_node_world_widths(mesh2, b, wb);
    const aabb3f corner_a{round_down(larger(box_a.minX, box_b.minX - wa[0])), 0, 0, 0,
                          round_down(larger(box_a.minZ, box_b.minZ - wa[1])), 0};
    const aabb3f corner_b{round_down(larger(box_b.minX, box_a.minX - wb[0])), 0, 0, 0,
                          round_down(larger(box_b.minZ, box_a.minZ - wb[1])), 0};
    const CUINT32 ka = boxset_lower_key(corner_a);
    const CUINT32 kb = boxset_lower_key(corner_b);
    // A pair whose entry of a comes first sorts at or after (ka, 0, least
    // index of a); one whose entry of b comes first at or after (kb, 1,
    // least index of b): the pair is at or after the smaller of the two.
    const std::uint64_t a0 = std::uint64_t{ka} << 1;
    const std::uint64_t a1 = std::uint64_t{mesh1.bvh.least[a]} << 32;
    const std::uint64_t b0 = (std::uint64_t{kb} << 1) | 1;
    const std::uint64_t b1 = std::uint64_t{mesh2.bvh.least[b]} << 32;
    const bool a_first = a0 < b0 || (a0 == b0 && a1 <= b1);
    e.w0 = a_first ? a0 : b0;
    e.w1 = a_first ? a1 : b1;
}

constexpr CUINT32 FIRST_PAIR_BUDGET = 32;

// The least pair in the pair search's order whose world boxes overlap and
// that accept(context, pair) accepts; false when there is none. accept is
// asked about pairs in no particular order, and only about pairs placed
// before the least accepted one found so far.
//
// Until a first pair is accepted nothing can be left out, and the bounds
// would only choose the way: the walk starts depth first, as cheaply as
// the plain walk, so that meshes with few pairs near each other (that
// mostly do not touch) never pay for more. From the first accepted pair
// on, or once FIRST_PAIR_BUDGET pairs were asked about in vain (meshes
// that meet over a large region, where the first pair found that way
// comes late in the order), the node pairs still waiting get their bounds
// and are opened least bound first, leaving out those beaten.
bool walk_first_pair(MeshData& mesh1, MeshData& mesh2, bool swept, PairFilter accept, IndexPair& found) {
    DualWalk walk(mesh1, mesh2);
    const BvhNode* nodes1 = mesh1.bvh.nodes;
    const BvhNode* nodes2 = mesh2.bvh.nodes;
    bool have = false;
    PairPlace best{UINT64_MAX, UINT64_MAX, UINT32_MAX};
    CUINT32 asked = 0;
    // Every overlapping pair of two leaves that could still be the answer.
    auto leaf_pairs = [&](const BvhNode& na, const BvhNode& nb, const aabb3f box_b) {
        for (CUINT32 i = na.first; i < na.first + na.count; ++i) {
            const CUINT32 ta = mesh1.bvh.order[i];
            const aabb3f tri_a = mesh_world_box(mesh1, ta);
            if (!boxes_meet(tri_a, box_b)) continue;
            for (CUINT32 j = nb.first; j < nb.first + nb.count; ++j) {
                const CUINT32 tb = mesh2.bvh.order[j];
                if (!boxes_meet(tri_a, mesh_world_box(mesh2, tb))) continue;
                PairPlace place;
                pair_order(mesh1, mesh2, swept, IndexPair{ta, tb}, place.w0, place.w1, place.w2);
                if (have && !place_before(place, best)) continue;
                asked += 1;
                if (!accept(IndexPair{ta, tb})) continue;
                best = place;
                found = IndexPair{ta, tb};
                have = true;
            }
        }
    };

    // Depth first until a pair is accepted.
    NodePair pending[4 * BVH_MAX_DEPTH + 8];
    int waiting = 0;
    if (!walk.roots_meet()) return false;
    pending[waiting++] = NodePair{0, 0};
    while (waiting > 0 && !have && asked < FIRST_PAIR_BUDGET) {
        const NodePair p = pending[--waiting];
        const BvhNode& na = nodes1[p.a];
        const BvhNode& nb = nodes2[p.b];
        if (na.count > 0 && nb.count > 0) {
            leaf_pairs(na, nb, mesh_node_box(mesh2, p.b));
            continue;
        }
        walk.open(p, [&](NodePair c, bool meets) {
            pending[waiting] = c;
            waiting += meets;
        });
    }
    if (waiting == 0) return have;

    // No pair under the node pair can come before the best one so far.
    auto beaten = [&](const NodeEntry& e) { return have && !place_before(PairPlace{e.w0, e.w1, 0}, best); };
    // Scratch of this walk only; it grows geometrically (a DynArray's
    // count + 64 growth would copy it over and over).
    std::vector<NodeEntry> heap;
    heap.reserve(256);
    // Node pairs whose bound is not above the heap's least one would leave
    // it next anyway: they are opened at once from a small stack.
    NodeEntry stack[4 * BVH_MAX_DEPTH + 8];
    int top = 0;
    auto hold = [&](const NodeEntry& e) {
        if (beaten(e)) return;
        if (top < int(sizeof stack / sizeof stack[0]) && (heap.empty() || !BoundAfter{}(e, heap.front()))) {
            stack[top++] = e;
        } else {
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end(), BoundAfter{});
        }
    };
    // The waiting node pairs all go to the heap (held on the stack they
    // would be opened in the order they happen to wait in).
    for (int k = 0; k < waiting; ++k) {
        NodeEntry e;
        node_pair_bound(mesh1, mesh2, swept, pending[k].a, pending[k].b, e);
        if (!beaten(e)) heap.push_back(e);
    }
    std::make_heap(heap.begin(), heap.end(), BoundAfter{});
    while (top > 0 || !heap.empty()) {
        NodeEntry e;
        if (top > 0) {
            e = stack[--top];
        } else {
            std::pop_heap(heap.begin(), heap.end(), BoundAfter{});
            e = heap.back();
            heap.pop_back();
        }
        // The best pair may have improved since the entry was held; once
        // nothing is held and the heap's least bound is beaten, every bound
        // left is.
        if (beaten(e)) {
            if (top == 0 && (heap.empty() || beaten(heap.front()))) break;
            continue;
        }
        const BvhNode& na = nodes1[e.a];
        const BvhNode& nb = nodes2[e.b];
        if (na.count > 0 && nb.count > 0) {
            leaf_pairs(na, nb, mesh_node_box(mesh2, e.b));
            continue;
        }
        // Both children's entries, the one with the smaller bound opened
        // first (held last, so it is on top of the stack). A pair whose key
        // bound ties the best pair's is decided by the least index of the
        // side its bound comes from (b for exhaustive sets): opening the
        // other side leaves that bound as it is and proves nothing, so that
        // side is opened unless its node is much smaller.
        NodeEntry child[2];
        int n = 0;
        const int prefer = !(have && e.w0 == best.w0) ? OPEN_LARGER : swept ? int(e.w0 & 1) : 1;
        walk.open(
            NodePair{e.a, e.b},
            [&](NodePair c, bool meets) {
                if (meets) node_pair_bound(mesh1, mesh2, swept, c.a, c.b, child[n++]);
            },
            prefer);
        if (n == 2 && BoundAfter{}(child[0], child[1])) std::swap(child[0], child[1]);
        for (int k = n; k-- > 0;) hold(child[k]);
    }
    return have;
}

// Triangles of one mesh that can touch nothing, left out of the pair search.
//
// The triangle test needs both of its passes, and each pass measures points
// against one triangle's plane: depth = -(n . p - offset). With a NaN
// offset every depth is NaN, none exceeds the start depth, and the pass
// fails. So a triangle whose plane offset is NaN yields no contact with any
// triangle (the plane-side rejection before the test only ever skips
// pairs), and leaving its pairs out changes no result. Every triangle with
// a NaN coordinate is one: the cross product then holds NaN in its other
// two components, and so does the offset. A triangle with an infinite
// coordinate has an offset that is NaN or infinite; an infinite one can
// still give contacts, so that triangle keeps its pairs.
//
// Only boxes with a coordinate that is not finite are asked about (the box
// of a triangle with a NaN in its first corner holds NaN; one with a NaN
// elsewhere may be finite and then keeps its few pairs), so finite meshes
// pay nothing. Such boxes are what a NaN pose produces, and since NaN never
// separates, each would otherwise pair with every box of the other mesh.
//
// The walk through the hierarchies never meets such boxes: it runs only on
// finite world data, where no box is ever asked about.
struct TrianglesThatCannotTouch {
    MeshData& mesh;
    TriangleData scratch;

    static bool excludes(void* context, CUINT32 t) {
        TrianglesThatCannotTouch& x = *static_cast<TrianglesThatCannotTouch*>(context);
        if (t >= mesh_triangle_count(x.mesh)) return false;
        get_triangle_data(x.mesh, t, x.scratch);
        const CREAL offset = x.scratch.plane.w;
        return offset != offset;
    }
    BoxExclusion exclusion() { return BoxExclusion{&TrianglesThatCannotTouch::excludes, this}; }
};

// Whether the pairs of the two meshes can be found through the
// hierarchies; otherwise both are brought up to date for the box sets.
bool pairs_walkable(MeshData& mesh1, MeshData& mesh2, bool& swept) {
    const CUINT32 n1 = mesh1.box_set.count;
    const CUINT32 n2 = mesh2.box_set.count;
    swept = boxset_has_sort_data(mesh1.box_set) && boxset_has_sort_data(mesh2.box_set);
    const bool quicksorted = swept && (n1 < BOXSET_RADIX_THRESHOLD || n2 < BOXSET_RADIX_THRESHOLD);
    return !quicksorted && mesh_world_local(mesh1) && mesh_world_local(mesh2);
}

// Puts pairs in the pair search's order (work data locked).
void sort_pairs(MeshData& mesh1, MeshData& mesh2, bool swept, DynArray<IndexPair>& pairs) {
    if (pairs.count < 2) return;
    ScratchArray<OrderedPair> ordered(pairs.count);
    for (CUINT32 k = 0; k < pairs.count; ++k) {
        OrderedPair& o = ordered.items[k];
        o.pair = pairs.items[k];
        pair_order(mesh1, mesh2, swept, o.pair, o.place.w0, o.place.w1, o.place.w2);
    }
    std::sort(ordered.items, ordered.items + pairs.count,
              [](const OrderedPair& x, const OrderedPair& y) { return place_before(x.place, y.place); });
    for (CUINT32 k = 0; k < pairs.count; ++k) pairs.items[k] = ordered.items[k].pair;
}

}  // namespace

void mesh_pair_candidates_kept(MeshData& mesh1, MeshData& mesh2, bool (*keep)(void*, IndexPair), void* context,
                               DynArray<IndexPair>& pairs) {
    const PairFilter filter{keep, context};
    bool swept;
    if (!pairs_walkable(mesh1, mesh2, swept)) {
        update_mesh_data(mesh1);
        update_mesh_data(mesh2);
        MeshWorkLock lock1(mesh1);  // the exclusions and the filter read triangles
        MeshWorkLock lock2(mesh2);
        TrianglesThatCannotTouch dead1{mesh1, {}};
        TrianglesThatCannotTouch dead2{mesh2, {}};
        const BoxExclusion exclude1 = dead1.exclusion();
        const BoxExclusion exclude2 = dead2.exclusion();
        boxset_pairs(mesh1.box_set, mesh2.box_set, pairs, &exclude1, &exclude2);
        if (keep == nullptr) return;
        CUINT32 kept = 0;
        for (CUINT32 k = 0; k < pairs.count; ++k)
            if (filter(pairs.items[k])) pairs.items[kept++] = pairs.items[k];
        pairs.count = kept;
        return;
    }
    pairs.count = 0;
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);  // the same mesh twice takes no second lock
    walk_pairs(mesh1, mesh2, filter, pairs);
    sort_pairs(mesh1, mesh2, swept, pairs);
}

void mesh_pair_candidates(MeshData& mesh1, MeshData& mesh2, DynArray<IndexPair>& pairs) {
    mesh_pair_candidates_kept(mesh1, mesh2, nullptr, nullptr, pairs);
}

bool mesh_pair_first(MeshData& mesh1, MeshData& mesh2, bool (*accept)(void*, IndexPair), void* context,
                     IndexPair& found) {
    const PairFilter filter{accept, context};
    bool swept;
    if (!pairs_walkable(mesh1, mesh2, swept)) {
        ScopedDynArray<IndexPair> pairs;
        mesh_pair_candidates(mesh1, mesh2, pairs.a);
        MeshWorkLock lock1(mesh1);
        MeshWorkLock lock2(mesh2);
        for (CUINT32 k = 0; k < pairs.a.count; ++k) {
            if (filter(pairs.a.items[k])) {
                found = pairs.a.items[k];
                return true;
            }
        }
        return false;
    }
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);
    return walk_first_pair(mesh1, mesh2, swept, filter, found);
}

namespace {

// A node pair of the touch walk with both world boxes.
struct BoxedPair {
    CUINT32 a;
    CUINT32 b;
    aabb3f box_a;
    aabb3f box_b;
};

// How far the two boxes of a pair reach into each other: the least of the
// overlaps along the three axes.
inline CREAL overlap_depth(const BoxedPair& p) {
    auto lesser = [](CREAL a, CREAL b) { return b < a ? b : a; };
    auto greater = [](CREAL a, CREAL b) { return b > a ? b : a; };
    const CREAL x = lesser(p.box_a.maxX, p.box_b.maxX) - greater(p.box_a.minX, p.box_b.minX);
    const CREAL y = lesser(p.box_a.maxY, p.box_b.maxY) - greater(p.box_a.minY, p.box_b.minY);
    const CREAL z = lesser(p.box_a.maxZ, p.box_b.maxZ) - greater(p.box_a.minZ, p.box_b.minZ);
    return lesser(x, lesser(y, z));
}

// The walk reads a node pair's children right after pushing it: asking for
// them early hides part of the wait for memory.
inline void prefetch_children(const MeshBvh& bvh, CUINT32 n) {
    const BvhNode& node = bvh.nodes[n];
    if (node.count == 0)
        __builtin_prefetch(&bvh.nodes[node.first]);
    else
        __builtin_prefetch(&bvh.order[node.first]);
}

}  // namespace

// For a question that any one pair answers (does some pair touch?) the
// order does not matter: the same pairs, in the order of a depth-first walk
// of both hierarchies, each handed over as soon as it is found.
//
// The walk keeps what it computes (stamped for the pose): a dual walk meets
// the same node and triangle boxes many times, once per node of the other
// mesh they are paired with, and reading a stored box costs less than
// transforming three vertices again.
void mesh_pair_candidates_any(MeshData& mesh1, MeshData& mesh2, bool (*visit)(void*, IndexPair), void* context) {
    if (!mesh_world_local(mesh1) || !mesh_world_local(mesh2)) {
        IndexPair found{0, 0};
        mesh_pair_first(mesh1, mesh2, visit, context, found);
        return;
    }
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);
    const BvhNode* nodes1 = mesh1.bvh.nodes;
    const BvhNode* nodes2 = mesh2.bvh.nodes;
    mesh_node_boxes_prepare(mesh1);
    mesh_node_boxes_prepare(mesh2);
    BoxedPair stack[4 * BVH_MAX_DEPTH + 8];
    int top = 0;
    const aabb3f root1 = mesh_node_box(mesh1, 0);
    const aabb3f root2 = mesh_node_box(mesh2, 0);
    if (boxes_meet(root1, root2)) stack[top++] = BoxedPair{0, 0, root1, root2};
    while (top > 0) {
        const BoxedPair p = stack[--top];
        const BvhNode& na = nodes1[p.a];
        const BvhNode& nb = nodes2[p.b];
        if (na.count > 0 && nb.count > 0) {
            for (CUINT32 i = na.first; i < na.first + na.count; ++i) {
                const CUINT32 ta = mesh1.bvh.order[i];
                const aabb3f box_a = mesh_world_box(mesh1, ta);
                if (!boxes_meet(box_a, p.box_b)) continue;
                for (CUINT32 j = nb.first; j < nb.first + nb.count; ++j) {
                    const CUINT32 tb = mesh2.bvh.order[j];
                    if (boxes_meet(box_a, mesh_world_box(mesh2, tb)) && visit(context, IndexPair{ta, tb})) return;
                }
            }
            continue;
        }
        const bool open_a = nb.count > 0 || (na.count == 0 && box_size(p.box_a) >= box_size(p.box_b));
        // Of two children that both overlap, the one with the deeper
        // overlap is walked first: a touching pair is likelier there.
        BoxedPair child[2];
        int found = 0;
        for (CUINT32 k = 0; k < 2; ++k) {
            if (open_a) {
                const aabb3f box = mesh_node_box(mesh1, na.first + k);
                if (boxes_meet(box, p.box_b)) child[found++] = BoxedPair{na.first + k, p.b, box, p.box_b};
            } else {
                const aabb3f box = mesh_node_box(mesh2, nb.first + k);
                if (boxes_meet(p.box_a, box)) child[found++] = BoxedPair{p.a, nb.first + k, p.box_a, box};
            }
        }
        if (found == 2 && overlap_depth(child[0]) > overlap_depth(child[1])) std::swap(child[0], child[1]);
        for (int k = 0; k < found; ++k) {
            prefetch_children(open_a ? mesh1.bvh : mesh2.bvh, open_a ? child[k].a : child[k].b);
            stack[top++] = child[k];
        }
    }
}

}  // namespace colmesh
