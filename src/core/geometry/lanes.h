// Four floats side by side in one vector (GCC vector extensions: an SSE
// register on x86-64, plain scalar code where there is none). Arithmetic
// and comparisons act lane by lane with the scalar IEEE operations, so a
// lane computes the bits the same scalar expression gives; the hot loops
// that use them keep their scalar expressions' order of operations.
#pragma once

#include <bit>
#include <cstdint>

namespace colmesh {

using FloatLanes = float __attribute__((vector_size(16)));
using LaneBits = std::uint32_t __attribute__((vector_size(16)));
// A comparison's result: all bits set in the lanes where it holds.
using LaneMask = std::int32_t __attribute__((vector_size(16)));

// a where mask is set, b elsewhere.
inline FloatLanes lanes_select(LaneMask mask, FloatLanes a, FloatLanes b) {
    return std::bit_cast<FloatLanes>((std::bit_cast<LaneMask>(a) & mask) | (std::bit_cast<LaneMask>(b) & ~mask));
}

inline bool lanes_any(LaneMask mask) { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }

// Bit i set where lane i of mask is.
inline unsigned lanes_bits(LaneMask mask) {
    return (mask[0] & 1u) | (mask[1] & 2u) | (mask[2] & 4u) | (mask[3] & 8u);
}

// Two doubles side by side (an SSE2 register on x86-64), with the same
// lane-by-lane rule, and a comparison's result for them.
using DoubleLanes = double __attribute__((vector_size(16)));
using DoubleMask = std::int64_t __attribute__((vector_size(16)));

}  // namespace colmesh
