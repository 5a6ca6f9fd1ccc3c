// Box set storage, global bound, sort keys and the two key sorts
// (in-place quicksort for small sets, stable radix sort for large ones).
#include "boxset.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace colmesh {

namespace {

// One step of the running bound for one minimum (one maximum). A NaN
// value of the box leaves the running value as it is: taking it would
// throw away every box before this one, since NaN then loses every later
// comparison and the next box's value replaces it. Otherwise the running
// value is kept only when it is strictly smaller (larger) and the box's
// value is taken on ties, so signed zeros and a NaN running value (a NaN
// in box 0) come out as they always have.
inline CREAL bound_min_step(CREAL running, CREAL value) {
    if (value != value) return running;
    return running < value ? running : value;
}

inline CREAL bound_max_step(CREAL running, CREAL value) {
    if (value != value) return running;
    return running > value ? running : value;
}

inline void bound_step(aabb3f& g, const aabb3f& b) {
    g.minX = bound_min_step(g.minX, b.minX);
    g.maxX = bound_max_step(g.maxX, b.maxX);
    g.minY = bound_min_step(g.minY, b.minY);
    g.maxY = bound_max_step(g.maxY, b.maxY);
    g.minZ = bound_min_step(g.minZ, b.minZ);
    g.maxZ = bound_max_step(g.maxZ, b.maxZ);
}

// Frees a scratch block on every exit, the throwing ones included.
struct ScratchBlock {
    void* p = nullptr;
    ScratchBlock() = default;
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    ~ScratchBlock() { core_free(p); }
};

// Scratch of the radix path kept between calls on one thread, so that
// re-sorting a mesh every frame does not allocate. Sets larger than
// SCRATCH_KEEP_LIMIT get a block of their own that is freed after the
// sort, so one huge set does not pin its scratch for the thread's life.
constexpr CUINT32 SCRATCH_KEEP_LIMIT = 1u << 18;

struct KeptScratch {
    void* p = nullptr;
    std::size_t bytes = 0;
    KeptScratch() = default;
    KeptScratch(const KeptScratch&) = delete;
    KeptScratch& operator=(const KeptScratch&) = delete;
    ~KeptScratch() { core_free(p); }
    void* get(std::size_t need) {
        if (bytes < need) {
            // Drop the old block first: a failed allocation then leaves an
            // empty, consistent holder behind.
            core_free(p);
            p = nullptr;
            bytes = 0;
            p = core_malloc(need);
            bytes = need;
        }
        return p;
    }
};

thread_local KeptScratch kept_scratch;

// Keys and bound of all boxes in one pass over them. Writes max_keys[i]
// and the lower key of box i through `store(i, key)`; returns the range
// of the lower keys and of their z halves. The bound starts at box 0 and steps over every
// box, box 0 included, which leaves box 0 unchanged bit for bit (every
// comparison of a value with itself takes the box's value, and a NaN of
// box 0 keeps the running value, which is that same NaN).
struct KeyRange {
    CUINT32 lo, hi;    // smallest and largest lower key
    CUINT32 zlo, zhi;  // smallest and largest low (z) half of the lower keys
};

template <typename Store>
KeyRange boxset_key_pass(BoxSet& set, Store store) {
    const aabb3f* boxes = set.boxes;
    CUINT32* max_keys = set.max_keys;
    const CUINT32 count = set.count;
    aabb3f g = boxes[0];
    CUINT32 lo = 0xffffffffu, hi = 0, zlo = 0xffffu, zhi = 0;
    for (CUINT32 i = 0; i < count; ++i) {
        const aabb3f b = boxes[i];
        const CUINT32 k = boxset_lower_key(b);
        const CUINT32 z = k & 0xffffu;
        max_keys[i] = boxset_upper_key(b);
        store(i, k);
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
        zlo = z < zlo ? z : zlo;
        zhi = z > zhi ? z : zhi;
        bound_step(g, b);
    }
    set.global_bound = g;
    return KeyRange{lo, hi, zlo, zhi};
}

// Quicksort over half-open ranges on an explicit stack. The larger part is
// always deferred, so the stack depth stays near log2(count); this path is
// only used below the radix threshold.
void keys_quicksort(KeyPair* a, CUINT32 count) {
    struct Range {
        CUINT32 lo, hi;
    };
    Range stack[64];
    int top = 0;
    stack[top++] = Range{0, count};
    while (top > 0) {
        Range r = stack[--top];
        CUINT32 lo = r.lo;
        CUINT32 hi = r.hi;
        while (hi - lo > 2) {
            const CUINT32 p = a[lo].key;
            CUINT32 i = lo + 1;
            CUINT32 j = hi - 1;
            for (;;) {
                while (i <= j && a[i].key <= p) ++i;
                if (i > j) break;
                while (j >= i && a[j].key >= p) --j;
                if (i > j) break;
                std::swap(a[i], a[j]);
            }
            std::swap(a[lo], a[j]);
            const CUINT32 m = j;
            const CUINT32 left = m - lo;
            const CUINT32 right = hi - (m + 1);
            if (left <= 1) {
                lo = m + 1;
            } else if (right == 0) {
                hi = m;
            } else if (left < right) {
                stack[top++] = Range{m + 1, hi};
                hi = m;
            } else {
                stack[top++] = Range{lo, m};
                lo = m + 1;
            }
        }
        if (hi - lo == 2 && a[lo].key > a[lo + 1].key) std::swap(a[lo], a[lo + 1]);
    }
}

// Stable LSD radix sort of the pairs (keys[i], i), result in `out`.
//
// Any stable sort of pairs given in index order yields the one order
// "ascending key, equal keys by ascending index", so the digits can be
// fitted to the keys at hand. A key's halves are its x and z cells (the
// offset never carries between them), and the keys order by x cell, then
// z cell. The sort value packs the cells present into a dense number,
// (x - x_min) * z_span + (z - z_min), which orders exactly like the key
// (below 2^32 for any cells) and needs far fewer bits when the boxes
// cover a small part of the grid. The value is sorted in as few passes of
// at most 11 bits as its width needs; a pass whose digit is the same for
// every element would be the identity and is skipped. The passes
// alternate between `out` and `scratch`, starting on the side that makes
// the last one write `out`; the first reads the keys with implicit indices.
struct SortValue {
    CUINT32 x_min, z_min, z_span;
    CUINT32 operator()(CUINT32 key) const { return ((key >> 16) - x_min) * z_span + ((key & 0xffffu) - z_min); }
};

void keys_radix_sort(const CUINT32* keys, KeyRange range, KeyPair* scratch, KeyPair* out, CUINT32 count) {
    const SortValue value{range.lo >> 16, range.zlo, range.zhi - range.zlo + 1};
    const CUINT32 spread = value(((range.hi >> 16) << 16) | range.zhi);  // largest x, largest z
    const int bits = spread == 0 ? 0 : 32 - std::countl_zero(spread);
    const int passes = (bits + 10) / 11;
    const int width = passes == 0 ? 0 : (bits + passes - 1) / passes;
    const CUINT32 buckets = 1u << width;
    const CUINT32 mask = buckets - 1;

    CUINT32 c[3][2048];
    for (int p = 0; p < passes; ++p) std::memset(c[p], 0, sizeof(CUINT32) * buckets);
    if (passes == 1) {
        for (CUINT32 i = 0; i < count; ++i) ++c[0][value(keys[i])];
    } else if (passes == 2) {
        for (CUINT32 i = 0; i < count; ++i) {
            const CUINT32 d = value(keys[i]);
            ++c[0][d & mask];
            ++c[1][d >> width];
        }
    } else if (passes == 3) {
        for (CUINT32 i = 0; i < count; ++i) {
            const CUINT32 d = value(keys[i]);
            ++c[0][d & mask];
            ++c[1][(d >> width) & mask];
            ++c[2][d >> (2 * width)];
        }
    }

    // Prefix sums; note the passes that actually move elements.
    int active[3];
    int n_active = 0;
    for (int p = 0; p < passes; ++p) {
        CUINT32 s = 0;
        bool moves = true;
        for (CUINT32 b = 0; b < buckets; ++b) {
            const CUINT32 n = c[p][b];
            if (n == count) moves = false;
            c[p][b] = s;
            s += n;
        }
        if (moves) active[n_active++] = p;
    }

    if (n_active == 0) {
        for (CUINT32 i = 0; i < count; ++i) out[i] = KeyPair{keys[i], i};
        return;
    }

    KeyPair* dst = (n_active % 2 == 1) ? out : scratch;
    {
        const int shift = active[0] * width;
        CUINT32* pos = c[active[0]];
        for (CUINT32 i = 0; i < count; ++i) {
            const CUINT32 k = keys[i];
            dst[pos[(value(k) >> shift) & mask]++] = KeyPair{k, i};
        }
    }
    for (int a = 1; a < n_active; ++a) {
        KeyPair* src = dst;
        dst = (src == out) ? scratch : out;
        const int shift = active[a] * width;
        CUINT32* pos = c[active[a]];
        for (CUINT32 i = 0; i < count; ++i) {
            const KeyPair e = src[i];
            dst[pos[(value(e.key) >> shift) & mask]++] = e;
        }
    }
}

}  // namespace

void boxset_alloc(BoxSet& set, CUINT32 count) {
    // Every pointer is set before the first allocation, so a throw leaves
    // a record that boxset_release can still handle.
    set.count = count;
    set.global_bound = aabb_empty();
    set.boxes = nullptr;
    set.max_keys = nullptr;
    set.sorted_keys = nullptr;
    set.storage_elsewhere = 0;
    set.boxes = static_cast<aabb3f*>(core_malloc(sizeof(aabb3f) * static_cast<std::size_t>(count)));
    const aabb3f empty = aabb_empty();
    for (CUINT32 i = 0; i < count; ++i) set.boxes[i] = empty;
    if (count >= BOXSET_SORT_THRESHOLD) {
        // Zeroed rather than left undefined: until the first boxset_sort
        // these arrays carry no meaning, but reading them is never UB.
        set.max_keys = static_cast<CUINT32*>(core_calloc(count, sizeof(CUINT32)));
        set.sorted_keys = static_cast<KeyPair*>(core_calloc(count, sizeof(KeyPair)));
    }
}

void boxset_update_bound(BoxSet& set) {
    if (set.count == 0) {
        set.global_bound = aabb_empty();
        return;
    }
    aabb3f g = set.boxes[0];
    for (CUINT32 i = 1; i < set.count; ++i) bound_step(g, set.boxes[i]);
    set.global_bound = g;
}

void boxset_sort(BoxSet& set) {
    const CUINT32 count = set.count;
    if (count == 0) {
        set.global_bound = aabb_empty();
        return;
    }
    const std::size_t n = count;
    if (set.max_keys == nullptr) set.max_keys = static_cast<CUINT32*>(core_calloc(n, sizeof(CUINT32)));
    if (set.sorted_keys == nullptr) set.sorted_keys = static_cast<KeyPair*>(core_calloc(n, sizeof(KeyPair)));

    // The bound comes out of the key pass; it depends on the boxes only,
    // so computing it before the sort gives what a pass after it would.
    if (count < BOXSET_RADIX_THRESHOLD) {
        KeyPair* keys = set.sorted_keys;
        boxset_key_pass(set, [keys](CUINT32 i, CUINT32 k) { keys[i] = KeyPair{k, i}; });
        keys_quicksort(keys, count);
        return;
    }

    // Scratch: count pairs for the radix passes, then count plain keys.
    const std::size_t bytes = n * (sizeof(KeyPair) + sizeof(CUINT32));
    ScratchBlock own;
    void* block;
    if (count <= SCRATCH_KEEP_LIMIT) {
        block = kept_scratch.get(bytes);
    } else {
        own.p = core_malloc(bytes);
        block = own.p;
    }
    KeyPair* pairs = static_cast<KeyPair*>(block);
    CUINT32* lower = reinterpret_cast<CUINT32*>(pairs + n);
    const KeyRange range = boxset_key_pass(set, [lower](CUINT32 i, CUINT32 k) { lower[i] = k; });
    keys_radix_sort(lower, range, pairs, set.sorted_keys, count);
}

void boxset_release(BoxSet& set) {
    set.count = 0;
    if (set.storage_elsewhere == 0) {
        core_free(set.boxes);
        core_free(set.max_keys);
        core_free(set.sorted_keys);
    }
    set.boxes = nullptr;
    set.max_keys = nullptr;
    set.sorted_keys = nullptr;
}

void boxset_refresh(BoxSet& set) {
    if (set.count >= BOXSET_SORT_THRESHOLD) {
        boxset_sort(set);
    } else {
        boxset_update_bound(set);
    }
}

}  // namespace colmesh
