// Box set timings: sorting a large set (radix path) and the sorted pair
// sweep between two overlapping sets. Prints one table row per operation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/geometry/boxset.h"

using namespace colmesh;

namespace {

// Small boxes scattered over a slab, like the triangle boxes of a mesh.
void fill_random(BoxSet& s, std::mt19937& rng, CREAL x0, CREAL extent) {
    std::uniform_real_distribution<CREAL> xz(0.0f, extent), y(0.0f, 3.0f), size(0.0f, 0.2f);
    for (CUINT32 i = 0; i < s.count; ++i) {
        const CREAL x = x0 + xz(rng), yy = y(rng), z = xz(rng);
        // Each axis takes its low bound and then that bound plus a size of 0 to 0.2, so low does
        // not exceed high. Braces evaluate left to right, which fixes the order of the draws.
        s.boxes[i] = aabb3f{x, x + size(rng), yy, yy + size(rng), z, z + size(rng)};
    }
}

// Calls f runs times and returns the element at index runs / 2 after sorting: 9 runs give the
// fifth fastest, which a single slow run hardly moves. runs must be at least 1.
template <typename F>
double median_seconds(int runs, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto stop = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void row(const char* what, unsigned long boxes, int runs, double seconds, const char* note) {
    // 0.05 s over 1,000,000 boxes prints as 50.000 ms and 50.00 ns per box; boxes is the divisor
    // and must not be zero.
    std::printf("%-34s %10lu %5d %12.3f %12.2f  %s\n", what, boxes, runs, seconds * 1e3, seconds * 1e9 / boxes, note);
}

}  // namespace

int main() {
    // One generator with a fixed seed feeds the blocks in turn, so moving or resizing a block
    // changes the boxes of those after it.
    std::mt19937 rng(42);
    std::printf("%-34s %10s %5s %12s %12s  %s\n", "operation", "boxes", "runs", "ms/call", "ns/box", "notes");

    {
        BoxSet s{};
        boxset_alloc(s, 1000000);
        fill_random(s, rng, 0.0f, 1000.0f);
        // The set is filled once, so later runs start from what the first sort left behind.
        const double t = median_seconds(9, [&] { boxset_sort(s); });
        row("boxset_sort", s.count, 9, t, "radix path, keys recomputed every call");
        boxset_release(s);
    }
    {
        BoxSet s{};
        boxset_alloc(s, 859);
        fill_random(s, rng, 0.0f, 30.0f);
        const double t = median_seconds(201, [&] { boxset_sort(s); });
        row("boxset_sort", s.count, 201, t, "quicksort path");
        boxset_release(s);
    }
    {
        BoxSet a{}, b{};
        boxset_alloc(a, 100000);
        boxset_alloc(b, 100000);
        fill_random(a, rng, 0.0f, 30.0f);
        fill_random(b, rng, 10.0f, 30.0f);  // the two slabs overlap on two thirds of x
        // Sorting stays outside the timed call, so the row shows the sweep alone.
        boxset_sort(a);
        boxset_sort(b);
        ScopedDynArray<IndexPair> pairs;
        const double t = median_seconds(9, [&] { boxset_pairs_sorted(a, b, pairs.a); });
        char note[64];
        std::snprintf(note, sizeof note, "%u pairs; per box of both sets", pairs.a.count);
        row("boxset_pairs_sorted", static_cast<unsigned long>(a.count) + b.count, 9, t, note);
        boxset_release(a);
        boxset_release(b);
    }
    return 0;
}
