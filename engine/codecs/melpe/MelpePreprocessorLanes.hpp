#pragma once

// The pre-processor's pseudo-float arithmetic on several bins at once in
// SSE2 lanes.  Every operation gives, lane by lane, exactly what its scalar
// counterpart in MelpePseudoFloat.hpp gives for operands that are
// normalised or zero (with exponent 0), which is all the pre-processor ever
// holds.  The bins are independent, and one at a time their arithmetic is a
// chain of short dependent steps with branches on data; in lanes it is
// straight-line code.
//
// A pseudo-float is four bytes (mantissa, exponent), so four consecutive
// bins of a state array load as one register: the lanes are unpacked into a
// sign-extended mantissa and an exponent, each in 32 bits.

#include "engine/codecs/melpe/MelpePseudoFloat.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

static_assert(sizeof(MelpePseudoFloat) == 4, "four bins of pseudo-floats load as one register");

namespace melpe_lanes
{

// Four bins.
struct Four
{
    __m128i mantissa;  // sign-extended
    __m128i exponent;
};

[[gnu::always_inline]] inline __m128i select(__m128i mask, __m128i whenSet, __m128i otherwise)
{
    return _mm_or_si128(_mm_and_si128(mask, whenSet), _mm_andnot_si128(mask, otherwise));
}

[[gnu::always_inline]] inline __m128i absolute(__m128i v, __m128i sign)
{
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

// The low 16 bits of each lane with the high 16 cleared, as the multiply-add
// instruction needs to form one signed 16 x 16 product per lane.
[[gnu::always_inline]] inline __m128i low16(__m128i v)
{
    return _mm_and_si128(v, _mm_set1_epi32(0xffff));
}

// 2^k for k in 0..30, through the exponent field of a float.
[[gnu::always_inline]] inline __m128i power2(__m128i k)
{
    return _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23)));
}

// The normalised result of a 15-bit magnitude top and exponent e with the
// given sign mask, or zero where zero is set: pfMake's range rule, values
// below the smallest flush to zero and values above the largest saturate.
[[gnu::always_inline]] inline Four finish(__m128i sign, __m128i top, __m128i e, __m128i zero)
{
    const __m128i high = _mm_cmpgt_epi32(e, _mm_set1_epi32(32767));
    const __m128i low = _mm_cmplt_epi32(e, _mm_set1_epi32(-32768));
    // Results leave the range only at its ends, which the pre-processor's
    // values never come near: one test for all four lanes.
    if (_mm_movemask_epi8(_mm_or_si128(high, low)) != 0) [[unlikely]] {
        const __m128i largest = _mm_set1_epi32(32767);
        top = select(high, largest, top);
        e = select(high, largest, e);
        zero = _mm_or_si128(zero, low);
    }
    return {_mm_andnot_si128(zero, absolute(top, sign)), _mm_andnot_si128(zero, e)};
}

// pfMake of a magnitude 0 <= m < 2^31 with the given sign mask and the
// exponent of its least significant bit.  The leading one and the fourteen
// bits after it are read from the magnitude converted to float, which is
// exact below 2^24 (larger magnitudes lose their low eight bits first,
// which lie below the fifteen kept).
[[gnu::always_inline]] inline Four make(__m128i sign, __m128i magnitude, __m128i lsbExponent)
{
    const __m128i big = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0xffffff));
    const __m128i exact = select(big, _mm_srli_epi32(magnitude, 8), magnitude);
    const __m128i bits = _mm_castps_si128(_mm_cvtepi32_ps(exact));
    const __m128i top = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(bits, 9), _mm_set1_epi32(0x3fff)),
                                     _mm_set1_epi32(0x4000));
    // The float's exponent is the bit length less one, plus the eight
    // bits dropped from big magnitudes.
    const __m128i length = _mm_add_epi32(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126)),
                                         _mm_and_si128(big, _mm_set1_epi32(8)));
    return finish(sign, top, _mm_add_epi32(lsbExponent, length), _mm_cmpeq_epi32(magnitude, _mm_setzero_si128()));
}

// Lane-by-lane pfLess for the rare operands whose comparison the scalar
// code settles through a sum that may flush to zero.
[[gnu::noinline]] inline __m128i lessOneByOne(Four a, Four b)
{
    alignas(16) int32_t am[4], ae[4], bm[4], be[4], out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(am), a.mantissa);
    _mm_store_si128(reinterpret_cast<__m128i*>(ae), a.exponent);
    _mm_store_si128(reinterpret_cast<__m128i*>(bm), b.mantissa);
    _mm_store_si128(reinterpret_cast<__m128i*>(be), b.exponent);
    for (int i = 0; i < 4; ++i) {
        const MelpePseudoFloat x{static_cast<int16_t>(am[i]), static_cast<int16_t>(ae[i])};
        const MelpePseudoFloat y{static_cast<int16_t>(bm[i]), static_cast<int16_t>(be[i])};
        out[i] = pfLess(x, y) ? -1 : 0;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(out));
}

// Mantissa and exponent lanes from four packed pseudo-floats.
[[gnu::always_inline]] inline Four unpack(__m128i packed)
{
    return {_mm_srai_epi32(_mm_slli_epi32(packed, 16), 16), _mm_srai_epi32(packed, 16)};
}

[[gnu::always_inline]] inline Four load(const MelpePseudoFloat* values)
{
    return unpack(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
}

[[gnu::always_inline]] inline void store(MelpePseudoFloat* values, Four v)
{
    const __m128i packed = _mm_or_si128(low16(v.mantissa), _mm_slli_epi32(v.exponent, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values), packed);
}

[[gnu::always_inline]] inline Four broadcast(MelpePseudoFloat a)
{
    return {_mm_set1_epi32(a.mantissa), _mm_set1_epi32(a.exponent)};
}

// pfFromLong(v, 15) for 32-bit lanes holding 16-bit values.
[[gnu::always_inline]] inline Four fromQ15(__m128i v)
{
    const __m128i sign = _mm_srai_epi32(v, 31);
    return make(sign, absolute(v, sign), _mm_set1_epi32(-15));
}

// A pseudo-float's four bytes as one 32-bit lane.
[[gnu::always_inline]] inline int32_t packed(MelpePseudoFloat a)
{
    int32_t v;
    std::memcpy(&v, &a, sizeof v);
    return v;
}

// The table entries at four indices, gathered in registers (four small
// stores read back as one vector would stall on forwarding).
[[gnu::always_inline]] inline Four gather(const MelpePseudoFloat* table, const int16_t* index)
{
    return unpack(_mm_set_epi32(packed(table[index[3]]), packed(table[index[2]]), packed(table[index[1]]),
                                packed(table[index[0]])));
}

[[gnu::always_inline]] inline Four mul(Four a, Four b)
{
    // Two normalised mantissas give a product of 29 or 30 bits, so the
    // leading one is found by one comparison.
    const __m128i product = _mm_madd_epi16(low16(a.mantissa), low16(b.mantissa));
    const __m128i sign = _mm_srai_epi32(product, 31);
    const __m128i magnitude = absolute(product, sign);
    const __m128i wide = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32((1 << 29) - 1));
    const __m128i top = select(wide, _mm_srli_epi32(magnitude, 15), _mm_srli_epi32(magnitude, 14));
    const __m128i e = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(a.exponent, b.exponent), _mm_set1_epi32(1)), wide);
    return finish(sign, top, e, _mm_cmpeq_epi32(product, _mm_setzero_si128()));
}

// a * 2^s.
[[gnu::always_inline]] inline Four scale2(Four a, int s)
{
    const __m128i sign = _mm_srai_epi32(a.mantissa, 31);
    return finish(sign, absolute(a.mantissa, sign), _mm_add_epi32(a.exponent, _mm_set1_epi32(s)),
                  _mm_cmpeq_epi32(a.mantissa, _mm_setzero_si128()));
}

[[gnu::always_inline]] inline Four add(Four a, Four b)
{
    // A zero operand (exponent 0) is given an exponent far below any
    // other, so it is the smaller one and nothing of it survives the
    // alignment: the sum is the other operand, and two zeros give zero.
    const __m128i zero = _mm_setzero_si128();
    const __m128i below = _mm_set1_epi32(-(1 << 20));
    const __m128i aExponent = _mm_or_si128(a.exponent, _mm_and_si128(_mm_cmpeq_epi32(a.mantissa, zero), below));
    const __m128i bExponent = _mm_or_si128(b.exponent, _mm_and_si128(_mm_cmpeq_epi32(b.mantissa, zero), below));
    const __m128i exchange = _mm_cmplt_epi32(aExponent, bExponent);
    const __m128i am = select(exchange, b.mantissa, a.mantissa);
    const __m128i bm = select(exchange, a.mantissa, b.mantissa);
    const __m128i difference = _mm_sub_epi32(aExponent, bExponent);
    const __m128i ae = _mm_sub_epi32(aExponent, _mm_and_si128(exchange, difference));
    const __m128i distance = absolute(difference, exchange);
    // The scalar sum aligns the operands at 32 guard bits in 64; its top
    // fifteen bits and length follow from the sum divided by 2^17, taken
    // on the magnitude of the larger operand with the smaller one's sign
    // relative to it.  The smaller's share, floor(b 2^15 / 2^d), is formed
    // in float, where the product by a power of two is exact, and floored
    // from its truncation.  Past 140 octaves only its sign is left, as it
    // is from 31 on.
    const __m128i aSign = _mm_srai_epi32(am, 31);
    const __m128i larger = absolute(am, aSign);
    const __m128i smaller = absolute(bm, aSign);
    const __m128i limit = _mm_set1_epi32(140);
    const __m128i clamped = select(_mm_cmpgt_epi32(distance, limit), limit, distance);
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(127 + 15), clamped), 23));
    const __m128 exact = _mm_mul_ps(_mm_cvtepi32_ps(smaller), scale);
    __m128i share = _mm_cvttps_epi32(exact);
    share = _mm_add_epi32(share, _mm_castps_si128(_mm_cmplt_ps(exact, _mm_cvtepi32_ps(share))));
    // A negative larger operand negates the smaller too: the scalar floor
    // then rounds the other way, and from 47 octaves down the smaller
    // leaves no trace at all.
    const __m128i vanished = _mm_and_si128(aSign, _mm_cmpgt_epi32(distance, _mm_set1_epi32(46)));
    share = _mm_andnot_si128(vanished, share);
    const __m128i sum = _mm_add_epi32(_mm_slli_epi32(larger, 15), share);
    // Only equal exponents can cancel past the larger operand's sign; that
    // sum is exact.
    const __m128i sumSign = _mm_srai_epi32(sum, 31);
    return make(_mm_xor_si128(aSign, sumSign), absolute(sum, sumSign), _mm_sub_epi32(ae, _mm_set1_epi32(30)));
}

[[gnu::always_inline]] inline Four sub(Four a, Four b)
{
    b.mantissa = _mm_sub_epi32(_mm_setzero_si128(), b.mantissa);
    return add(a, b);
}

[[gnu::always_inline]] inline Four div(Four a, Four b)
{
    const __m128i positive = _mm_cmpgt_epi32(b.mantissa, _mm_setzero_si128());
    const __m128i bm = select(positive, b.mantissa, _mm_set1_epi32(16384));
    const __m128i be = select(positive, b.exponent, _mm_set1_epi32(-32768));
    const __m128i sign = _mm_srai_epi32(a.mantissa, 31);
    __m128i numerator = absolute(a.mantissa, sign);
    const __m128i over = _mm_cmpgt_epi32(_mm_add_epi32(numerator, _mm_set1_epi32(1)), bm);
    numerator = select(over, _mm_srli_epi32(numerator, 1), numerator);
    // floor(n 2^15 / b): the float quotient truncated is that or one more
    // (n 2^15 and b are exact in float, and rounding never passes below an
    // integer), and the product with b tells which.
    const __m128i dividend = _mm_slli_epi32(numerator, 15);
    __m128i quotient = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(dividend), _mm_cvtepi32_ps(bm)));
    const __m128i back = _mm_or_si128(_mm_mullo_epi16(quotient, bm), _mm_slli_epi32(_mm_mulhi_epu16(quotient, bm), 16));
    quotient = _mm_add_epi32(quotient, _mm_cmpgt_epi32(back, dividend));
    // The quotient of normalised operands has 14 or 15 bits.
    const __m128i short14 = _mm_cmplt_epi32(quotient, _mm_set1_epi32(16384));
    const __m128i top = select(short14, _mm_slli_epi32(quotient, 1), quotient);
    const __m128i e = _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(a.exponent, be), over), short14);
    return finish(sign, top, e, _mm_cmpeq_epi32(a.mantissa, _mm_setzero_si128()));
}

// pfLess lane by lane, as a mask.  Normalised values order as their sign,
// then (exponent, magnitude) pairs, reversed for negatives; only where both
// operands lie near the bottom of the range does the scalar comparison
// decide through a sum, and those lanes take it.
[[gnu::always_inline]] inline __m128i less(Four a, Four b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bottom = _mm_set1_epi32(-32699);
    const __m128i deepBoth = _mm_and_si128(_mm_cmplt_epi32(a.exponent, bottom), _mm_cmplt_epi32(b.exponent, bottom));
    // Most comparisons are of positive values in all four lanes: their
    // (exponent, mantissa) keys decide alone.
    const __m128i positive = _mm_and_si128(_mm_cmpgt_epi32(a.mantissa, zero), _mm_cmpgt_epi32(b.mantissa, zero));
    if (_mm_movemask_epi8(_mm_andnot_si128(deepBoth, positive)) == 0xffff) [[likely]] {
        return _mm_cmplt_epi32(_mm_add_epi32(_mm_slli_epi32(a.exponent, 16), a.mantissa),
                               _mm_add_epi32(_mm_slli_epi32(b.exponent, 16), b.mantissa));
    }
    const __m128i aClass = _mm_sub_epi32(_mm_cmplt_epi32(a.mantissa, zero), _mm_cmpgt_epi32(a.mantissa, zero));
    const __m128i bClass = _mm_sub_epi32(_mm_cmplt_epi32(b.mantissa, zero), _mm_cmpgt_epi32(b.mantissa, zero));
    const __m128i aMagnitude = absolute(a.mantissa, _mm_srai_epi32(a.mantissa, 31));
    const __m128i bMagnitude = absolute(b.mantissa, _mm_srai_epi32(b.mantissa, 31));
    const __m128i aKey = _mm_add_epi32(_mm_slli_epi32(a.exponent, 16), aMagnitude);
    const __m128i bKey = _mm_add_epi32(_mm_slli_epi32(b.exponent, 16), bMagnitude);
    const __m128i sameClass = _mm_cmpeq_epi32(aClass, bClass);
    const __m128i byKey = select(_mm_cmpgt_epi32(aClass, zero), _mm_cmplt_epi32(aKey, bKey),
                                 _mm_and_si128(_mm_cmplt_epi32(aClass, zero), _mm_cmpgt_epi32(aKey, bKey)));
    const __m128i less = _mm_or_si128(_mm_cmplt_epi32(aClass, bClass), _mm_and_si128(sameClass, byKey));
    const __m128i eitherZero = _mm_or_si128(_mm_cmpeq_epi32(a.mantissa, zero), _mm_cmpeq_epi32(b.mantissa, zero));
    const __m128i deep = _mm_andnot_si128(eitherZero, deepBoth);
    if (_mm_movemask_epi8(deep) != 0) [[unlikely]] {
        return lessOneByOne(a, b);
    }
    return less;
}

[[gnu::always_inline]] inline Four pick(__m128i mask, Four whenSet, Four otherwise)
{
    return {select(mask, whenSet.mantissa, otherwise.mantissa),
            select(mask, whenSet.exponent, otherwise.exponent)};
}

[[gnu::always_inline]] inline Four min(Four a, Four b)
{
    return pick(less(b, a), b, a);
}

[[gnu::always_inline]] inline Four max(Four a, Four b)
{
    return pick(less(a, b), b, a);
}

// pfToQ15 lane by lane, in 32-bit lanes.
[[gnu::always_inline]] inline __m128i toQ15(Four a)
{
    const __m128i zero = _mm_setzero_si128();
    // A positive exponent leaves Q15 whatever the mantissa.
    const __m128i saturated = select(_mm_cmplt_epi32(a.mantissa, zero), _mm_set1_epi32(-32768), _mm_set1_epi32(32767));
    // Otherwise an arithmetic right shift by -e: floor(m 2^(14+e) / 2^14)
    // as a product by a power of two, and the sign alone from 15 on.
    const __m128i shiftUp = _mm_add_epi32(a.exponent, _mm_set1_epi32(14));
    const __m128i inRange = _mm_cmpgt_epi32(shiftUp, _mm_set1_epi32(-1));
    const __m128i multiplier = power2(_mm_and_si128(shiftUp, inRange));
    const __m128i scaled = _mm_srai_epi32(_mm_madd_epi16(low16(a.mantissa), multiplier), 14);
    const __m128i shifted = select(inRange, scaled, _mm_srai_epi32(a.mantissa, 31));
    return select(_mm_cmpgt_epi32(a.exponent, zero), saturated, shifted);
}

}  // namespace melpe_lanes

// The lanes the pre-processor's loops work on: two groups of four bins, so
// that every operation's two independent chains of steps overlap in the
// processor instead of waiting on each other's latency.
constexpr int kMelpePfGroups = 2;
constexpr int kMelpePfLanes = 4 * kMelpePfGroups;

struct MelpePfLanes
{
    melpe_lanes::Four group[kMelpePfGroups];
};

// A 32-bit integer (or a mask) per lane.
struct MelpeIntLanes
{
    __m128i group[kMelpePfGroups];
};

namespace melpe_lanes
{

template <typename Op>
[[gnu::always_inline]] inline MelpePfLanes each(Op op, const MelpePfLanes& a, const MelpePfLanes& b)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = op(a.group[g], b.group[g]);
    }
    return r;
}

}  // namespace melpe_lanes

[[gnu::always_inline]] inline MelpePfLanes pfLanesLoad(const MelpePseudoFloat* values)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::load(values + 4 * g);
    }
    return r;
}

[[gnu::always_inline]] inline void pfLanesStore(MelpePseudoFloat* values, const MelpePfLanes& v)
{
    for (int g = 0; g < kMelpePfGroups; ++g) {
        melpe_lanes::store(values + 4 * g, v.group[g]);
    }
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesBroadcast(MelpePseudoFloat a)
{
    MelpePfLanes r;
    for (auto& group : r.group) {
        group = melpe_lanes::broadcast(a);
    }
    return r;
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesGather(const MelpePseudoFloat* table, const int16_t* index)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::gather(table, index + 4 * g);
    }
    return r;
}

// 16-bit values in, sign-extended; and out, saturated to 16 bits.
[[gnu::always_inline]] inline MelpeIntLanes melpeLoad16Lanes(const int16_t* values)
{
    MelpeIntLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + 4 * g));
        r.group[g] = _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
    }
    return r;
}

[[gnu::always_inline]] inline void melpeStore16Lanes(int16_t* values, const MelpeIntLanes& v)
{
    for (int g = 0; g < kMelpePfGroups; ++g) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(values + 4 * g), _mm_packs_epi32(v.group[g], v.group[g]));
    }
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesFromQ15(const MelpeIntLanes& v)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::fromQ15(v.group[g]);
    }
    return r;
}

[[gnu::always_inline]] inline MelpeIntLanes pfLanesToQ15(const MelpePfLanes& a)
{
    MelpeIntLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::toQ15(a.group[g]);
    }
    return r;
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesAdd(const MelpePfLanes& a, const MelpePfLanes& b)
{
    return melpe_lanes::each([](melpe_lanes::Four x, melpe_lanes::Four y) { return melpe_lanes::add(x, y); }, a, b);
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesSub(const MelpePfLanes& a, const MelpePfLanes& b)
{
    return melpe_lanes::each([](melpe_lanes::Four x, melpe_lanes::Four y) { return melpe_lanes::sub(x, y); }, a, b);
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesMul(const MelpePfLanes& a, const MelpePfLanes& b)
{
    return melpe_lanes::each([](melpe_lanes::Four x, melpe_lanes::Four y) { return melpe_lanes::mul(x, y); }, a, b);
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesDiv(const MelpePfLanes& a, const MelpePfLanes& b)
{
    return melpe_lanes::each([](melpe_lanes::Four x, melpe_lanes::Four y) { return melpe_lanes::div(x, y); }, a, b);
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesMin(const MelpePfLanes& a, const MelpePfLanes& b)
{
    return melpe_lanes::each([](melpe_lanes::Four x, melpe_lanes::Four y) { return melpe_lanes::min(x, y); }, a, b);
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesMax(const MelpePfLanes& a, const MelpePfLanes& b)
{
    return melpe_lanes::each([](melpe_lanes::Four x, melpe_lanes::Four y) { return melpe_lanes::max(x, y); }, a, b);
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesScale2(const MelpePfLanes& a, int s)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::scale2(a.group[g], s);
    }
    return r;
}

[[gnu::always_inline]] inline MelpeIntLanes pfLanesLess(const MelpePfLanes& a, const MelpePfLanes& b)
{
    MelpeIntLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::less(a.group[g], b.group[g]);
    }
    return r;
}

[[gnu::always_inline]] inline MelpePfLanes pfLanesPick(const MelpeIntLanes& mask, const MelpePfLanes& whenSet,
                                                       const MelpePfLanes& otherwise)
{
    MelpePfLanes r;
    for (int g = 0; g < kMelpePfGroups; ++g) {
        r.group[g] = melpe_lanes::pick(mask.group[g], whenSet.group[g], otherwise.group[g]);
    }
    return r;
}

#endif
