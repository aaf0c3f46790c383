#pragma once

// Exact 64-bit sums of 16-bit products, eight products per step, for the
// encoder's correlations and codebook distances on SSE2.  Callers keep a
// plain loop for targets without it and for the samples after the last
// whole step; both give the same sums.

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>

// The running sum as four 64-bit lanes in two registers.
struct MelpeSum64
{
    __m128i low = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();

    // Adds the eight products of x and y, paired into 32 bits by the
    // multiply-add instruction and widened.  A pair wraps only when both
    // products are -32768 times -32768: its 2^31 comes out as -2^31, a sum no
    // other pair can reach (the least is twice -32768 times 32767), so
    // exactly that value is widened as positive.
    [[gnu::always_inline]] void add(__m128i x, __m128i y)
    {
        const __m128i pairs = _mm_madd_epi16(x, y);
        const __m128i wrapped = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
        const __m128i sign = _mm_andnot_si128(_mm_cmpeq_epi32(pairs, wrapped), _mm_srai_epi32(pairs, 31));
        low = _mm_add_epi64(low, _mm_unpacklo_epi32(pairs, sign));
        high = _mm_add_epi64(high, _mm_unpackhi_epi32(pairs, sign));
    }

    [[gnu::always_inline]] int64_t total() const
    {
        alignas(16) int64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(low, high));
        return lanes[0] + lanes[1];
    }
};

[[gnu::always_inline]] inline __m128i melpeLoad8(const int16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

#endif
