// An order of query points along a Morton curve over their bounding box,
// so that consecutive queries walk nearly the same parts of a hierarchy
// and find them in cache. Only the order of the work changes: every
// point's answer is its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace colmesh {

inline std::uint32_t morton_spread10(std::uint32_t x) {
    x &= 0x3ff;
    x = (x | (x << 16)) & 0x030000ff;
    x = (x | (x << 8)) & 0x0300f00f;
    x = (x | (x << 4)) & 0x030c30c3;
    x = (x | (x << 2)) & 0x09249249;
    return x;
}

// order receives 0 .. n-1 sorted by the 30-bit Morton code of each point
// (three floats or doubles each, computed with in double) on a 1024-cell
// grid per axis over the finite points' box, ties by index; points with a
// non-finite coordinate last.
template <typename Real>
void point_morton_order(const Real* points, std::size_t n, std::vector<std::uint32_t>& order) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < n; ++i) {
        const Real* p = points + 3 * i;
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], double(p[a]));
            hi[a] = std::max(hi[a], double(p[a]));
        }
    }
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Real* p = points + 3 * i;
        std::uint64_t code = 1ull << 30;  // after every finite point
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
            code = 0;
            for (int a = 0; a < 3; ++a) {
                const double span = hi[a] - lo[a];
                double cell = span > 0.0 ? (double(p[a]) - lo[a]) / span * 1023.0 : 0.0;
                cell = cell < 0.0 ? 0.0 : (cell > 1023.0 ? 1023.0 : cell);  // in range before the conversion
                code |= std::uint64_t{morton_spread10(static_cast<std::uint32_t>(cell))} << a;
            }
        }
        keys[i] = (code << 32) | static_cast<std::uint64_t>(i);
    }
    // Keys are unique (the index is in the low half), so any sort gives the
    // same order; a stable radix sort on the 31 code bits, 11 at a time,
    // from keys already in index order is a few passes over the array
    // instead of a comparison sort.
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    std::vector<std::uint64_t> spare(n);
    std::vector<std::size_t> start(kBuckets);
    for (int shift = 32; shift < 32 + 31; shift += kDigitBits) {
        std::fill(start.begin(), start.end(), std::size_t{0});
        for (std::size_t i = 0; i < n; ++i) ++start[(keys[i] >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& s : start) {
            const std::size_t c = s;
            s = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) spare[start[(keys[i] >> shift) & (kBuckets - 1)]++] = keys[i];
        keys.swap(spare);
    }
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(keys[i] & 0xffffffffu);
}

}  // namespace colmesh
