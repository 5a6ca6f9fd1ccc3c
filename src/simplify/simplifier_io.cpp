// The process-wide simplifier state, loading a mesh into it and exporting
// the result.
#include <limits>

#include "simplify/simplifier_state.h"

namespace colmesh {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "narrowing at export relies on IEEE rounding to the nearest float (overflow gives infinity)");

namespace {

Simplifier g_simplifier;

template <typename Index>
void load_into(Simplifier& s, const float* positions, std::int32_t vertex_count, const Index* indices,
               std::int32_t index_count) {
    s.vertices.clear();
    s.triangles.clear();
    if (vertex_count > 0) {
        s.vertices.reserve(static_cast<std::size_t>(vertex_count));
        for (std::int32_t k = 0; k < vertex_count; ++k) {
            // Zeroed record: the quadric starts at zero and on_border at 0,
            // so the first errors of a run never see an earlier run's flags.
            SimplifierVertex v{};
            const float* p = positions + 3 * static_cast<std::size_t>(k);
            v.position[0] = static_cast<double>(p[0]);
            v.position[1] = static_cast<double>(p[1]);
            v.position[2] = static_cast<double>(p[2]);
            s.vertices.push_back(v);
        }
    }
    if (index_count > 0) {
        const std::int32_t triangle_count = index_count / 3;
        s.triangles.reserve(static_cast<std::size_t>(triangle_count));
        for (std::int32_t k = 0; k < triangle_count; ++k) {
            SimplifierTriangle t{};
            const Index* c = indices + 3 * static_cast<std::size_t>(k);
            // Unsigned indices wrap to their signed 32-bit counterparts.
            t.corners[0] = static_cast<std::int32_t>(c[0]);
            t.corners[1] = static_cast<std::int32_t>(c[1]);
            t.corners[2] = static_cast<std::int32_t>(c[2]);
            t.touched = -1;
            s.triangles.push_back(t);
        }
    }
}

}  // namespace

Simplifier& simplifier_state() { return g_simplifier; }

void simplifier_load(Simplifier& s, const float* positions, std::int32_t vertex_count, const std::int32_t* indices,
                     std::int32_t index_count) {
    load_into(s, positions, vertex_count, indices, index_count);
}

void simplifier_load(Simplifier& s, const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                     std::int32_t index_count) {
    load_into(s, positions, vertex_count, indices, index_count);
}

void simplifier_export(const Simplifier& s, std::vector<float>& out_positions, std::vector<std::int32_t>& out_indices) {
    out_positions.reserve(out_positions.size() + 3 * s.vertices.size());
    out_indices.reserve(out_indices.size() + 3 * s.triangles.size());
    for (const SimplifierVertex& v : s.vertices) {
        out_positions.push_back(static_cast<float>(v.position[0]));
        out_positions.push_back(static_cast<float>(v.position[1]));
        out_positions.push_back(static_cast<float>(v.position[2]));
    }
    for (const SimplifierTriangle& t : s.triangles) {
        out_indices.push_back(t.corners[0]);
        out_indices.push_back(t.corners[1]);
        out_indices.push_back(t.corners[2]);
    }
}

namespace {

// Capacity each array keeps for the next run; repeated runs on small and
// mid-sized meshes then do not allocate again.
constexpr std::size_t KEPT_BYTES = std::size_t{4} << 20;

// Shrinks v to its size (emptied first unless its contents are kept) when
// its capacity is above what a trim keeps; the bytes given back.
template <class T>
std::size_t trim_array(std::vector<T>& v, bool keep_contents) noexcept {
    if (v.capacity() <= KEPT_BYTES / sizeof(T)) return 0;
    const std::size_t before = v.capacity();
    if (!keep_contents) v.clear();
    // shrink_to_fit keeps the array as it is when the smaller copy cannot
    // be made.
    v.shrink_to_fit();
    return (before - v.capacity()) * sizeof(T);
}

}  // namespace

std::size_t simplifier_trim(Simplifier& s) noexcept {
    return trim_array(s.vertices, true) + trim_array(s.triangles, true) + trim_array(s.refs, false) +
           trim_array(s.ref_cursor, false);
}

void simplifier_load(const float* positions, std::int32_t vertex_count, const std::int32_t* indices,
                     std::int32_t index_count) {
    simplifier_load(g_simplifier, positions, vertex_count, indices, index_count);
}

void simplifier_load(const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                     std::int32_t index_count) {
    simplifier_load(g_simplifier, positions, vertex_count, indices, index_count);
}

void simplify_to_count(std::int32_t target_count, double threshold_exponent) {
    simplify_to_count(g_simplifier, target_count, threshold_exponent);
}

void simplifier_export(std::vector<float>& out_positions, std::vector<std::int32_t>& out_indices) {
    simplifier_export(simplifier_state(), out_positions, out_indices);
}

std::size_t simplifier_trim() noexcept { return simplifier_trim(g_simplifier); }

}  // namespace colmesh
