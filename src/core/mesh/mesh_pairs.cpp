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
#include <cmath>
#include <cstring>
#include <vector>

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

// The largest float not above x (finite x within the float range).
inline CREAL round_down(double x) {
    const CREAL f = static_cast<CREAL>(x);
    return double(f) > x ? std::nextafter(f, -CREAL_MAX) : f;
}

inline CREAL box_size(const aabb3f& b) { return (b.maxX - b.minX) + (b.maxY - b.minY) + (b.maxZ - b.minZ); }

struct NodePair {
    CUINT32 a;
    CUINT32 b;
    aabb3f box_a;
    aabb3f box_b;
};

// Every pair (triangle of mesh1, triangle of mesh2) whose world boxes
// overlap, in no particular order. Stops and returns false once more than
// `cap` pairs were found.
bool walk_pairs(MeshData& mesh1, MeshData& mesh2, DynArray<IndexPair>& pairs, CUINT32 cap = UINT32_MAX) {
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
            if (pairs.count > cap) return false;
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
    return true;
}

// Entries of the ordered walk: a pair of nodes (kind 0), keyed by a lower
// bound on the order of every pair under it, or a pair of triangles
// (kind 1), keyed by its place in the order. On equal keys a node pair
// comes first, so a triangle pair leaves the heap only when nothing still
// in it can come before it.
struct WalkEntry {
    std::uint64_t w0;
    std::uint64_t w1;
    CUINT32 w2;
    CUINT32 kind;
    CUINT32 a;
    CUINT32 b;
};

// A node pair waiting on the walk's stack.
struct NodePairRef {
    CUINT32 a;
    CUINT32 b;
    std::uint64_t w0;
    std::uint64_t w1;
};

// Heap order: the entry that comes last in the walk is "less".
struct WalkAfter {
    bool operator()(const WalkEntry& x, const WalkEntry& y) const {
        if (x.w0 != y.w0) return x.w0 > y.w0;
        if (x.w1 != y.w1) return x.w1 > y.w1;
        if (x.w2 != y.w2) return x.w2 > y.w2;
        return x.kind > y.kind;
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
inline void node_pair_bound(MeshData& mesh1, MeshData& mesh2, bool swept, CUINT32 a, CUINT32 b,
                            const aabb3f& box_a, const aabb3f& box_b, WalkEntry& e) {
    e.kind = 0;
    e.a = a;
    e.b = b;
    e.w2 = 0;
    if (!swept) {
        e.w0 = 0;
        e.w1 = (std::uint64_t{mesh2.bvh.least[b]} << 32) | mesh1.bvh.least[a];
        return;
    }
    // A triangle of a under an overlap with one of b starts no further left
    // than b's node less the widest triangle of a (and likewise in z), so
    // its key is at least the key of that corner; and the same for b.
    double wa[2], wb[2];
    mesh_node_world_widths(mesh1, a, wa);
    mesh_node_world_widths(mesh2, b, wb);
    const aabb3f corner_a{round_down(std::fmax(box_a.minX, box_b.minX - wa[0])), 0, 0, 0,
                          round_down(std::fmax(box_a.minZ, box_b.minZ - wa[1])), 0};
    const aabb3f corner_b{round_down(std::fmax(box_b.minX, box_a.minX - wb[0])), 0, 0, 0,
                          round_down(std::fmax(box_b.minZ, box_a.minZ - wb[1])), 0};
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

// Hands the overlapping triangle pairs to visit in the pair search's
// order, best first, until visit returns true.
void walk_pairs_in_order(MeshData& mesh1, MeshData& mesh2, bool swept, bool (*visit)(void*, IndexPair),
                         void* context) {
    const BvhNode* nodes1 = mesh1.bvh.nodes;
    const BvhNode* nodes2 = mesh2.bvh.nodes;
    mesh_node_boxes_prepare(mesh1);
    mesh_node_boxes_prepare(mesh2);
    // Scratch of this walk only; it grows geometrically (a DynArray's
    // count + 64 growth would copy it over and over).
    std::vector<WalkEntry> heap;
    heap.reserve(1024);
    auto push = [&](const WalkEntry& e) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), WalkAfter{});
    };
    {
        const aabb3f root1 = mesh_node_box(mesh1, 0);
        const aabb3f root2 = mesh_node_box(mesh2, 0);
        if (!aabb_overlap(root1, root2)) return;
        WalkEntry e;
        node_pair_bound(mesh1, mesh2, swept, 0, 0, root1, root2, e);
        push(e);
    }
    // Node pairs whose bound is not above the heap's least entry would
    // leave the heap next anyway: they are opened at once from a small
    // stack. Only triangle pairs are handed out, and only from the heap
    // while the stack is empty, so each one comes when nothing held can
    // come before it.
    NodePairRef stack[4 * BVH_MAX_DEPTH + 8];
    int top = 0;
    auto hold = [&](const WalkEntry& e) {
        if (e.kind == 0 && top < int(sizeof stack / sizeof stack[0]) && (heap.empty() || !WalkAfter{}(e, heap.front())))
            stack[top++] = NodePairRef{e.a, e.b, e.w0, e.w1};
        else
            push(e);
    };
    while (top > 0 || !heap.empty()) {
        WalkEntry e;
        if (top > 0) {
            const NodePairRef r = stack[--top];
            e = WalkEntry{r.w0, r.w1, 0, 0, r.a, r.b};
        } else {
            std::pop_heap(heap.begin(), heap.end(), WalkAfter{});
            e = heap.back();
            heap.pop_back();
            if (e.kind == 1) {
                if (visit(context, IndexPair{e.a, e.b})) return;
                continue;
            }
        }
        const BvhNode& na = nodes1[e.a];
        const BvhNode& nb = nodes2[e.b];
        const aabb3f box_a = mesh_node_box(mesh1, e.a);
        const aabb3f box_b = mesh_node_box(mesh2, e.b);
        if (na.count > 0 && nb.count > 0) {
            for (CUINT32 i = na.first; i < na.first + na.count; ++i) {
                const CUINT32 ta = mesh1.bvh.order[i];
                const aabb3f tri_a = mesh_world_box(mesh1, ta);
                if (!aabb_overlap(tri_a, box_b)) continue;
                for (CUINT32 j = nb.first; j < nb.first + nb.count; ++j) {
                    const CUINT32 tb = mesh2.bvh.order[j];
                    if (!aabb_overlap(tri_a, mesh_world_box(mesh2, tb))) continue;
                    WalkEntry t;
                    t.kind = 1;
                    t.a = ta;
                    t.b = tb;
                    pair_order(mesh1, mesh2, swept, IndexPair{ta, tb}, t.w0, t.w1, t.w2);
                    push(t);
                }
            }
            continue;
        }
        const bool open_a = nb.count > 0 || (na.count == 0 && box_size(box_a) >= box_size(box_b));
        if (open_a) {
            for (CUINT32 c = na.first; c < na.first + 2; ++c) {
                const aabb3f box = mesh_node_box(mesh1, c);
                if (!aabb_overlap(box, box_b)) continue;
                WalkEntry n;
                node_pair_bound(mesh1, mesh2, swept, c, e.b, box, box_b, n);
                hold(n);
            }
        } else {
            for (CUINT32 c = nb.first; c < nb.first + 2; ++c) {
                const aabb3f box = mesh_node_box(mesh2, c);
                if (!aabb_overlap(box_a, box)) continue;
                WalkEntry n;
                node_pair_bound(mesh1, mesh2, swept, e.a, c, box_a, box, n);
                hold(n);
            }
        }
    }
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
        pair_order(mesh1, mesh2, swept, o.pair, o.w0, o.w1, o.w2);
    }
    std::sort(ordered.items, ordered.items + pairs.count,
              [](const OrderedPair& x, const OrderedPair& y) { return ordered_before(x, y); });
    for (CUINT32 k = 0; k < pairs.count; ++k) pairs.items[k] = ordered.items[k].pair;
}

// A search that stops at the first pair that counts first collects the
// pairs in one plain walk while they are few (sorting a few is cheaper
// than keeping a heap) and walks best first only when there are many.
constexpr CUINT32 FEW_PAIRS = 512;

}  // namespace

void mesh_pair_candidates(MeshData& mesh1, MeshData& mesh2, DynArray<IndexPair>& pairs) {
    bool swept;
    if (!pairs_walkable(mesh1, mesh2, swept)) {
        update_mesh_data(mesh1);
        update_mesh_data(mesh2);
        MeshWorkLock lock1(mesh1);  // the exclusions read triangles
        MeshWorkLock lock2(mesh2);
        TrianglesThatCannotTouch dead1{mesh1, {}};
        TrianglesThatCannotTouch dead2{mesh2, {}};
        const BoxExclusion exclude1 = dead1.exclusion();
        const BoxExclusion exclude2 = dead2.exclusion();
        boxset_pairs(mesh1.box_set, mesh2.box_set, pairs, &exclude1, &exclude2);
        return;
    }
    pairs.count = 0;
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);  // the same mesh twice takes no second lock
    walk_pairs(mesh1, mesh2, pairs);
    sort_pairs(mesh1, mesh2, swept, pairs);
}

void mesh_pair_candidates_until(MeshData& mesh1, MeshData& mesh2, bool (*visit)(void*, IndexPair), void* context) {
    bool swept;
    ScopedDynArray<IndexPair> pairs;
    if (!pairs_walkable(mesh1, mesh2, swept)) {
        mesh_pair_candidates(mesh1, mesh2, pairs.a);
        for (CUINT32 k = 0; k < pairs.a.count; ++k)
            if (visit(context, pairs.a.items[k])) return;
        return;
    }
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);
    if (walk_pairs(mesh1, mesh2, pairs.a, FEW_PAIRS)) {
        sort_pairs(mesh1, mesh2, swept, pairs.a);
        for (CUINT32 k = 0; k < pairs.a.count; ++k)
            if (visit(context, pairs.a.items[k])) return;
        return;
    }
    walk_pairs_in_order(mesh1, mesh2, swept, visit, context);
}

namespace {

// How far the two boxes of a pair reach into each other: the least of the
// overlaps along the three axes.
inline CREAL overlap_depth(const NodePair& p) {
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
void mesh_pair_candidates_any(MeshData& mesh1, MeshData& mesh2, bool (*visit)(void*, IndexPair), void* context) {
    if (!mesh_world_local(mesh1) || !mesh_world_local(mesh2)) {
        mesh_pair_candidates_until(mesh1, mesh2, visit, context);
        return;
    }
    MeshWorkLock lock1(mesh1);
    MeshWorkLock lock2(mesh2);
    const BvhNode* nodes1 = mesh1.bvh.nodes;
    const BvhNode* nodes2 = mesh2.bvh.nodes;
    mesh_node_boxes_prepare(mesh1);
    mesh_node_boxes_prepare(mesh2);
    // Node boxes as the walk meets them: read where all were fitted at
    // this pose, otherwise each computed from its model box without being
    // kept (a mesh moved for every query rarely meets a node twice, and a
    // leaf's image spares reading its vertices until its triangles are
    // compared).
    auto node_box = [](const MeshData& mesh, CUINT32 n) {
        return mesh.node_fitted_epoch == mesh.epoch ? mesh.node_boxes[n] : mesh_node_world_box(mesh, mesh.bvh.nodes[n]);
    };
    // Triangle boxes likewise: read when the mesh is up to date, otherwise
    // computed from the model vertices as mesh_world_box computes them.
    auto triangle_box_of = [](const MeshData& mesh, CUINT32 t) {
        if (!(mesh.flags & MESH_NEEDS_UPDATE)) return mesh.box_set.boxes[t];
        CUINT32 corner[3];
        std::memcpy(corner, static_cast<const char*>(mesh.indices.data) + std::size_t{t} * 3 * sizeof(CUINT32),
                    sizeof corner);
        Vec3 v[3];
        for (int k = 0; k < 3; ++k) {
            Vec3 p;
            std::memcpy(&p, static_cast<const char*>(mesh.vertices.data) + std::size_t{corner[k]} * sizeof(Vec3),
                        sizeof p);
            v[k] = transform_point(mesh.transform.m, p);
        }
        return triangle_box(v[0], v[1], v[2]);
    };
    NodePair stack[4 * BVH_MAX_DEPTH + 8];
    int top = 0;
    const aabb3f root1 = node_box(mesh1, 0);
    const aabb3f root2 = node_box(mesh2, 0);
    if (aabb_overlap(root1, root2)) stack[top++] = NodePair{0, 0, root1, root2};
    while (top > 0) {
        const NodePair p = stack[--top];
        const BvhNode& na = nodes1[p.a];
        const BvhNode& nb = nodes2[p.b];
        if (na.count > 0 && nb.count > 0) {
            for (CUINT32 i = na.first; i < na.first + na.count; ++i) {
                const CUINT32 ta = mesh1.bvh.order[i];
                const aabb3f box_a = triangle_box_of(mesh1, ta);
                if (!aabb_overlap(box_a, p.box_b)) continue;
                for (CUINT32 j = nb.first; j < nb.first + nb.count; ++j) {
                    const CUINT32 tb = mesh2.bvh.order[j];
                    if (aabb_overlap(box_a, triangle_box_of(mesh2, tb)) && visit(context, IndexPair{ta, tb})) return;
                }
            }
            continue;
        }
        const bool open_a = nb.count > 0 || (na.count == 0 && box_size(p.box_a) >= box_size(p.box_b));
        // Of two children that both overlap, the one with the deeper
        // overlap is walked first: a touching pair is likelier there.
        NodePair child[2];
        int found = 0;
        for (CUINT32 k = 0; k < 2; ++k) {
            if (open_a) {
                const aabb3f box = node_box(mesh1, na.first + k);
                if (aabb_overlap(box, p.box_b)) child[found++] = NodePair{na.first + k, p.b, box, p.box_b};
            } else {
                const aabb3f box = node_box(mesh2, nb.first + k);
                if (aabb_overlap(p.box_a, box)) child[found++] = NodePair{p.a, nb.first + k, p.box_a, box};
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
