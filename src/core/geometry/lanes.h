// Four floats side by side in one vector (GCC vector extensions: an SSE
// register on x86-64, plain scalar code where there is none). Arithmetic
// and comparisons act lane by lane with the scalar IEEE operations, so a
// lane computes the bits the same scalar expression gives; the hot loops
// that use them keep their scalar expressions' order of operations.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace colmesh {

using FloatLanes = float __attribute__((vector_size(16)));
using LaneBits = std::uint32_t __attribute__((vector_size(16)));
// A comparison's result: all bits set in the lanes where it holds.
using LaneMask = std::int32_t __attribute__((vector_size(16)));

// a where mask is set, b elsewhere.
inline FloatLanes lanes_select(LaneMask mask, FloatLanes a, FloatLanes b) {
    return std::bit_cast<FloatLanes>((std::bit_cast<LaneMask>(a) & mask) | (std::bit_cast<LaneMask>(b) & ~mask));
}

// a < b ? a : b and a > b ? a : b lane by lane (the other operand on ties
// and NaN), as SSE's minps and maxps define them.
inline FloatLanes lanes_min(FloatLanes a, FloatLanes b) {
#if defined(__SSE2__)
    return std::bit_cast<FloatLanes>(_mm_min_ps(std::bit_cast<__m128>(a), std::bit_cast<__m128>(b)));
#else
    return a < b ? a : b;
#endif
}

inline FloatLanes lanes_max(FloatLanes a, FloatLanes b) {
#if defined(__SSE2__)
    return std::bit_cast<FloatLanes>(_mm_max_ps(std::bit_cast<__m128>(a), std::bit_cast<__m128>(b)));
#else
    return a > b ? a : b;
#endif
}

inline bool lanes_any(LaneMask mask) { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }

// Bit i set where lane i of mask is (a comparison's result, every lane
// all set or all clear): the lanes' sign bits, in one instruction where
// there is SSE2.
inline unsigned lanes_bits(LaneMask mask) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_ps(std::bit_cast<__m128>(mask)));
#else
    return (mask[0] & 1u) | (mask[1] & 2u) | (mask[2] & 4u) | (mask[3] & 8u);
#endif
}

// Four signed bytes as float lanes (exact: every byte is a float). With
// SSE2 each byte is spread over the four bytes of its lane and shifted
// down with its sign, four instructions rather than a conversion per lane.
inline FloatLanes lanes_from_bytes(const std::int8_t* bytes) {
#if defined(__SSE2__)
    std::int32_t word;
    std::memcpy(&word, bytes, sizeof word);
    __m128i b = _mm_cvtsi32_si128(word);
    b = _mm_unpacklo_epi8(b, b);
    b = _mm_unpacklo_epi16(b, b);
    return std::bit_cast<FloatLanes>(_mm_cvtepi32_ps(_mm_srai_epi32(b, 24)));
#else
    return FloatLanes{float(bytes[0]), float(bytes[1]), float(bytes[2]), float(bytes[3])};
#endif
}

// Two doubles side by side (an SSE2 register on x86-64), with the same
// lane-by-lane rule, and a comparison's result for them.
using DoubleLanes = double __attribute__((vector_size(16)));
using DoubleMask = std::int64_t __attribute__((vector_size(16)));

}  // namespace colmesh
