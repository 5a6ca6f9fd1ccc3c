// Box set storage, global bound, sort keys and the two key sorts
// (in-place quicksort for small sets, stable radix sort for large ones).
#include "boxset.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace colmesh {

namespace {

constexpr CREAL KEY_SCALE = 20.0f;  // grid cells of 0.05 units
constexpr CUINT32 KEY_OFFSET = 0x80008000u;
constexpr std::int32_t CELL_LOW = -32768;
constexpr std::int32_t CELL_HIGH = 32767;

// Integer cell of a scaled coordinate, truncated toward zero and saturated
// to the 16 bits each key half has. Saturating (rather than wrapping) keeps
// the key order monotonic in the coordinate everywhere, so the sweep stays
// exact for boxes beyond the grid; it only loses selectivity there. A NaN
// has no cell: it gets the cell the caller names, which for a minimum is
// the lowest and for a maximum the highest, so such a box still meets
// every box its overlap test accepts.
std::int32_t key_cell(CREAL scaled, std::int32_t nan_cell) {
    if (scaled != scaled) return nan_cell;
    if (scaled <= static_cast<CREAL>(CELL_LOW)) return CELL_LOW;
    if (scaled >= static_cast<CREAL>(CELL_HIGH)) return CELL_HIGH;
    return static_cast<std::int32_t>(scaled);
}

CUINT32 key_from_cells(std::int32_t x_cell, std::int32_t z_cell) {
    return (static_cast<CUINT32>(x_cell) << 16) + KEY_OFFSET + static_cast<CUINT32>(z_cell);
}

// Frees a scratch block on every exit, the throwing ones included.
struct ScratchBlock {
    void* p = nullptr;
    ScratchBlock() = default;
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    ~ScratchBlock() { core_free(p); }
};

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

// Stable LSD radix sort on three digits (11, 11 and 10 bits). The input is
// `scratch`; the result ends in `out`, and `scratch` is overwritten.
void keys_radix_sort(KeyPair* scratch, KeyPair* out, CUINT32 count) {
    CUINT32 c0[2048];
    CUINT32 c1[2048];
    CUINT32 c2[2048];
    std::memset(c0, 0, sizeof c0);
    std::memset(c1, 0, sizeof c1);
    std::memset(c2, 0, sizeof c2);
    for (CUINT32 i = 0; i < count; ++i) {
        const CUINT32 k = scratch[i].key;
        ++c0[k & 0x7ffu];
        ++c1[(k >> 11) & 0x7ffu];
        ++c2[k >> 22];
    }
    CUINT32 s0 = 0, s1 = 0, s2 = 0;
    for (int b = 0; b < 2048; ++b) {
        const CUINT32 n0 = c0[b], n1 = c1[b], n2 = c2[b];
        c0[b] = s0;
        c1[b] = s1;
        c2[b] = s2;
        s0 += n0;
        s1 += n1;
        s2 += n2;
    }
    for (CUINT32 i = 0; i < count; ++i) out[c0[scratch[i].key & 0x7ffu]++] = scratch[i];
    for (CUINT32 i = 0; i < count; ++i) scratch[c1[(out[i].key >> 11) & 0x7ffu]++] = out[i];
    for (CUINT32 i = 0; i < count; ++i) out[c2[scratch[i].key >> 22]++] = scratch[i];
}

}  // namespace

CUINT32 boxset_lower_key(const aabb3f& box) {
    const std::int32_t x = key_cell(box.minX * KEY_SCALE, CELL_LOW);
    const std::int32_t z = key_cell(box.minZ * KEY_SCALE, CELL_LOW);
    return key_from_cells(x, z);
}

CUINT32 boxset_upper_key(const aabb3f& box) {
    const std::int32_t x = key_cell(std::ceil(box.maxX * KEY_SCALE), CELL_HIGH);
    const std::int32_t z = key_cell(std::ceil(box.maxZ * KEY_SCALE), CELL_HIGH);
    return key_from_cells(x, z);
}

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
    for (CUINT32 i = 1; i < set.count; ++i) {
        const aabb3f& b = set.boxes[i];
        g.minX = g.minX < b.minX ? g.minX : b.minX;
        g.maxX = g.maxX > b.maxX ? g.maxX : b.maxX;
        g.minY = g.minY < b.minY ? g.minY : b.minY;
        g.maxY = g.maxY > b.maxY ? g.maxY : b.maxY;
        g.minZ = g.minZ < b.minZ ? g.minZ : b.minZ;
        g.maxZ = g.maxZ > b.maxZ ? g.maxZ : b.maxZ;
    }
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

    if (count < BOXSET_RADIX_THRESHOLD) {
        for (CUINT32 i = 0; i < count; ++i) {
            set.max_keys[i] = boxset_upper_key(set.boxes[i]);
            set.sorted_keys[i] = KeyPair{boxset_lower_key(set.boxes[i]), i};
        }
        keys_quicksort(set.sorted_keys, count);
    } else {
        ScratchBlock scratch;
        scratch.p = core_malloc(sizeof(KeyPair) * n);
        KeyPair* s = static_cast<KeyPair*>(scratch.p);
        for (CUINT32 i = 0; i < count; ++i) {
            set.max_keys[i] = boxset_upper_key(set.boxes[i]);
            s[i] = KeyPair{boxset_lower_key(set.boxes[i]), i};
        }
        keys_radix_sort(s, set.sorted_keys, count);
    }
    boxset_update_bound(set);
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
