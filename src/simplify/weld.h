// Welding of corner positions: the distinct positions used by a triangle
// index list, in ascending lexicographic order (x, then y, then z, compared
// as floats), and for every corner the number of its position among them.
//
// The order is that of comparing 32-bit floats, so the result is only
// defined where that comparison is a total order of the bit patterns:
// weld_corners refuses (returns false) when a used position holds a NaN or
// an infinity, when two used positions compare equal without being the same
// bits (they differ in the sign of a zero: which of the two a sort keeps
// is then up to the sort), or when an index does not name one of the
// vertex_count positions; it then leaves the outputs in an unspecified
// state. A negative zero on its own welds like any other value, ordered as
// equal to zero. Unused positions are never looked at.
//
// out_positions receives three floats per distinct position, out_corners
// one entry per index (both are cleared first). Throws std::bad_alloc when
// memory runs out.
#pragma once

#include <cstdint>
#include <vector>

namespace colmesh {

bool weld_corners(const float* positions, std::int32_t vertex_count, const std::uint32_t* indices,
                  std::int32_t index_count, std::vector<float>& out_positions, std::vector<std::int32_t>& out_corners);

}  // namespace colmesh
