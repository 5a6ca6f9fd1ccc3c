// Sort keys of the box sets' sweep: a box's lower (upper) key packs the
// grid cells of its minimum (maximum) x and z. Inline, since the sweep's key
// pass and the mesh walks that order pairs by key compute them by the million.
#pragma once

#include <cstdint>

#include "types.h"

namespace colmesh {

namespace boxset_key_cells {

constexpr CREAL SCALE = 20.0f;  // grid cells of 0.05 units
constexpr CUINT32 OFFSET = 0x80008000u;
constexpr CREAL CELL_LOW = -32768.0f;
constexpr CREAL CELL_HIGH = 32767.0f;

// Integer cells of scaled coordinates, saturated to the 16 bits each key
// half has. Saturating (rather than wrapping) keeps the key order monotonic
// in the coordinate everywhere, so the sweep stays exact for boxes beyond
// the grid; it only loses selectivity there. A NaN has no cell: a minimum
// gets the lowest and a maximum the highest, so such a box still meets
// every box its overlap test accepts.
//
// Both are plain clamps by selects, with the ceiling done in integers, so
// the key loop needs no library call and no unpredictable branch. A
// comparison with NaN is false, which is what sends a NaN to the named
// edge; after clamping the float-to-int conversion is always in range.

// Truncated cell of a minimum: NaN and everything at or below the low edge
// go to the low edge.
inline std::int32_t trunc(CREAL scaled) {
    CREAL c = scaled > CELL_LOW ? scaled : CELL_LOW;
    c = c < CELL_HIGH ? c : CELL_HIGH;
    return static_cast<std::int32_t>(c);
}

// Ceiling cell of a maximum: NaN and everything at or above the high edge
// go to the high edge. The edges are integers, so clamping before rounding
// up gives the same cell as rounding up first; the ceiling of the clamped
// value is its truncation plus one when a positive fraction was cut off.
inline std::int32_t ceil(CREAL scaled) {
    CREAL c = scaled < CELL_HIGH ? scaled : CELL_HIGH;
    c = c > CELL_LOW ? c : CELL_LOW;
    const std::int32_t t = static_cast<std::int32_t>(c);
    return t + (static_cast<CREAL>(t) < c ? 1 : 0);
}

inline CUINT32 from_cells(std::int32_t x_cell, std::int32_t z_cell) {
    return (static_cast<CUINT32>(x_cell) << 16) + OFFSET + static_cast<CUINT32>(z_cell);
}

}  // namespace boxset_key_cells

inline CUINT32 boxset_lower_key(const aabb3f& b) {
    return boxset_key_cells::from_cells(boxset_key_cells::trunc(b.minX * boxset_key_cells::SCALE),
                                         boxset_key_cells::trunc(b.minZ * boxset_key_cells::SCALE));
}

inline CUINT32 boxset_upper_key(const aabb3f& b) {
    return boxset_key_cells::from_cells(boxset_key_cells::ceil(b.maxX * boxset_key_cells::SCALE),
                                         boxset_key_cells::ceil(b.maxZ * boxset_key_cells::SCALE));
}

}  // namespace colmesh
