// Welding of corner positions by one radix sort of the used positions.
//
// Each used position becomes a 96-bit key (x, y, z) whose unsigned order is
// the float order; a stable least-significant-digit radix sort orders the
// keys, equal neighbours share a row number, and every corner takes the row
// of its vertex. Sorting the used vertices instead of the corners does the
// same work once per position rather than once per corner.
#include "simplify/weld.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace colmesh {

namespace {

struct WeldKey {
    std::uint32_t k[3];  // ordered bits of x, y, z
    std::uint32_t vertex;
};

constexpr std::uint32_t NEGATIVE_ZERO = 0x80000000u;

// The float's bits as an unsigned integer with the same order: negative
// values reversed below the positive ones, and a negative zero equal to
// zero. Only for the values the weld admits (no NaN, no infinity): equal
// keys then mean floats that compare equal.
std::uint32_t ordered_bits(std::uint32_t bits) {
    if (bits == NEGATIVE_ZERO) bits = 0;
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

bool finite(std::uint32_t bits) { return (bits & 0x7f800000u) != 0x7f800000u; }

constexpr int DIGIT_BITS = 11;
constexpr std::uint32_t BUCKETS = 1u << DIGIT_BITS;
constexpr int DIGITS_PER_WORD = 3;  // 11 + 11 + 10 bits
constexpr int DIGITS = 3 * DIGITS_PER_WORD;

// Digit d, counted from the least significant: z's low bits first, x's high
// bits last.
std::uint32_t digit(const WeldKey& key, int d) {
    const std::uint32_t word = key.k[2 - d / DIGITS_PER_WORD];
    return (word >> (DIGIT_BITS * (d % DIGITS_PER_WORD))) & (BUCKETS - 1);
}

// Stable, so keys that are equal stay together; their order among
// themselves does not matter (they are one position).
void radix_sort(std::vector<WeldKey>& keys) {
    const std::size_t n = keys.size();
    std::vector<std::array<std::uint32_t, BUCKETS>> counts(DIGITS);
    for (auto& c : counts) c.fill(0);
    for (const WeldKey& key : keys)
        for (int d = 0; d < DIGITS; ++d) counts[static_cast<std::size_t>(d)][digit(key, d)] += 1;
    std::vector<WeldKey> other(n);
    for (int d = 0; d < DIGITS; ++d) {
        std::array<std::uint32_t, BUCKETS>& c = counts[static_cast<std::size_t>(d)];
        // A digit that all keys share leaves the order as it is.
        if (c[digit(keys[0], d)] == n) continue;
        std::uint32_t sum = 0;
        for (std::uint32_t& slot : c) {
            const std::uint32_t here = slot;
            slot = sum;
            sum += here;
        }
        for (const WeldKey& key : keys) other[c[digit(key, d)]++] = key;
        keys.swap(other);
    }
}

}  // namespace

bool weld_corners(const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                  std::int32_t index_count, std::vector<float>& out_positions, std::vector<std::int32_t>& out_corners) {
    out_positions.clear();
    out_corners.clear();
    if (vertex_count <= 0 || index_count <= 0) return false;
    const std::uint32_t vertices = static_cast<std::uint32_t>(vertex_count);
    const std::size_t corners = static_cast<std::size_t>(index_count);

    // row[v]: -1 while vertex v is unused, later the row of its position.
    std::vector<std::int32_t> row(vertices, -1);
    std::vector<WeldKey> keys;
    for (std::size_t c = 0; c < corners; ++c) {
        const std::uint32_t v = indices[c];
        if (v >= vertices) return false;
        if (row[v] >= 0) continue;
        row[v] = 0;
        WeldKey key;
        for (int axis = 0; axis < 3; ++axis) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(positions[3 * static_cast<std::size_t>(v) + axis]);
            if (!finite(bits)) return false;
            key.k[axis] = ordered_bits(bits);
        }
        key.vertex = v;
        keys.push_back(key);
    }
    radix_sort(keys);

    out_positions.reserve(3 * keys.size());
    std::int32_t rows = 0;
    const float* first = nullptr;  // the first position of the current row
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const WeldKey& key = keys[k];
        const float* p = positions + 3 * static_cast<std::size_t>(key.vertex);
        if (k == 0 || key.k[0] != keys[k - 1].k[0] || key.k[1] != keys[k - 1].k[1] || key.k[2] != keys[k - 1].k[2]) {
            out_positions.insert(out_positions.end(), p, p + 3);
            first = p;
            rows += 1;
        } else if (std::memcmp(p, first, 3 * sizeof(float)) != 0) {
            return false;  // equal as floats, different in a zero's sign
        }
        row[key.vertex] = rows - 1;
    }
    out_corners.resize(corners);
    for (std::size_t c = 0; c < corners; ++c) out_corners[c] = row[indices[c]];
    return true;
}

}  // namespace colmesh
