// Quadric edge-collapse mesh simplifier: the interface used by the binding.
//
// One run is always the same three calls on the process-wide simplifier
// state, made while the caller holds the interpreter lock (the state is
// shared and unlocked, so runs must not overlap):
//
//   simplifier_load(positions, vertex_count, indices, index_count);
//   simplify_to_count(target_count, 7.0);
//   simplifier_export(out_positions, out_indices);
//
// Input: vertex_count vertices of three 32-bit floats (x, y, z) each, and
// index_count vertex indices, three per triangle (a trailing incomplete
// triple is ignored). Every index must name a loaded vertex; the loader
// does not check them. The simplifier works on its own 64-bit copy.
//
// Output: simplifier_export appends to the two vectors (it does not clear
// them). out_positions receives three 32-bit floats (x, y, z) per result
// vertex, each rounded to the nearest float; out_indices receives three
// signed 32-bit vertex indices per result triangle, numbering the result
// vertices densely from 0. So the result has out_positions.size() / 3
// vertices and out_indices.size() / 3 triangles; both are empty when the
// run removed every triangle.
//
// Errors: every call throws std::bad_alloc when an array cannot grow. The
// state is then left so that the next simplifier_load starts a clean run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace colmesh {

void simplifier_load(const float* positions, std::int32_t vertex_count, const std::int32_t* indices,
                     std::int32_t index_count);

// Unsigned indices are taken as their signed 32-bit counterparts.
void simplifier_load(const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                     std::int32_t index_count);

// Collapses edges until at most target_count triangles are live or 100
// threshold passes have run; the threshold of pass k is
// 1e-9 * (k + 3)^threshold_exponent. Ends with the compacted mesh in the
// state, ready for export.
void simplify_to_count(std::int32_t target_count, double threshold_exponent);

void simplifier_export(std::vector<float>& out_positions, std::vector<std::int32_t>& out_indices);

// Gives back the working capacity of the state beyond a modest size (a few
// MiB per array), keeping the last result: the vertices and triangles stay
// as they are, only their spare room and the reference lists of the run
// (meaningless after it) are released. Meant for the end of a run on a big
// mesh, so that the process does not keep the peak of its largest run.
// Returns the number of bytes of capacity given back (0: nothing was above
// the modest size).
std::size_t simplifier_trim() noexcept;

}  // namespace colmesh
