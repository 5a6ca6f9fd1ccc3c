// Spatial key of a contact position and the merge that keeps, per key, the
// contact of least depth.
#include "contacts.h"

#include "../geometry/stack_list.h"

#include <cstdint>
#include <limits>

namespace colmesh {

namespace {

// Truncation toward zero into a signed 32-bit integer. Values beyond the
// integer range saturate to its ends and NaN maps to 0, so far-away or
// broken coordinates still give a defined, repeatable key.
std::int32_t trunc_to_int32_saturated(CREAL v) {
    if (v != v) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

struct ContactKeyPair {
    std::int32_t key;
    CUINT32 index;
};

void swap_pairs(ContactKeyPair* p, CUINT32 a, CUINT32 b) {
    const ContactKeyPair t = p[a];
    p[a] = p[b];
    p[b] = t;
}

// Non-recursive in-place quicksort, ascending by signed key. The pivot is
// the first element of each range; the larger part of every partition is
// deferred on the stack and the smaller one is worked on at once, so the
// stack depth stays below log2(n) + 1 (at most 33 for 32-bit counts).
// The exact scheme fixes the order that equal keys end up in, which the
// merge's tie rule depends on.
void sort_contact_keys(ContactKeyPair* p, CUINT32 n) {
    struct Range {
        CUINT32 lo, hi;
    };
    Range stack[64];
    CUINT32 top = 0;
    stack[top++] = Range{0, n};
    while (top > 0) {
        Range r = stack[--top];
        while (r.hi - r.lo > 2) {
            const std::int32_t pivot = p[r.lo].key;
            CUINT32 i = r.lo + 1;
            CUINT32 j = r.hi - 1;
            for (;;) {
                while (i <= j && p[i].key <= pivot) ++i;
                if (i > j) break;
                while (j >= i && p[j].key >= pivot) --j;
                if (i > j) break;
                swap_pairs(p, i, j);
                ++i;
                --j;
            }
            swap_pairs(p, r.lo, j);
            const CUINT32 m = j;
            const CUINT32 left_size = m - r.lo;
            const CUINT32 right_size = r.hi - (m + 1);
            if (left_size <= 1) {
                r.lo = m + 1;
            } else if (right_size == 0) {
                r.hi = m;
            } else if (left_size < right_size) {
                stack[top++] = Range{m + 1, r.hi};
                r.hi = m;
            } else {
                // Equal sizes defer the left part and go on with the right.
                stack[top++] = Range{r.lo, m};
                r.lo = m + 1;
            }
        }
        if (r.hi - r.lo == 2 && p[r.lo].key > p[r.lo + 1].key) swap_pairs(p, r.lo, r.lo + 1);
    }
}

}  // namespace

std::int32_t contact_key(const Vec3& point) {
    const std::int32_t x = trunc_to_int32_saturated(point.x * 1000.0f + 1.0f);
    const std::int32_t y = trunc_to_int32_saturated(point.y * -1333.0f);
    const std::int32_t z = trunc_to_int32_saturated(point.z * 2133.0f + 3.0f);
    // Wrapping arithmetic: the key is a hash, overflow must not be UB.
    const CUINT32 key = (static_cast<CUINT32>(z) * 16u - static_cast<CUINT32>(y)) * 16u + static_cast<CUINT32>(x);
    return static_cast<std::int32_t>(key);
}

void merge_contacts(const ContactArray& source, ContactArray& target) {
    target.count = 0;
    const CUINT32 n = source.count;
    StackList<ContactKeyPair, 128> block;
    block.resize(n);
    ContactKeyPair* pairs = block.data();
    for (CUINT32 k = 0; k < n; ++k) pairs[k] = ContactKeyPair{contact_key(source.items[k].point), k};
    sort_contact_keys(pairs, n);
    for (CUINT32 k = 0; k < n; ++k) {
        const ContactData& candidate = source.items[pairs[k].index];
        if (k == 0 || pairs[k].key != pairs[k - 1].key) {
            dynarray_append(target, candidate);
            continue;
        }
        ContactData& kept = target.items[target.count - 1];
        if (kept.depth > candidate.depth + CONTACT_MERGE_TOLERANCE) kept = candidate;
    }
}

}  // namespace colmesh
