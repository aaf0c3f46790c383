#pragma once

// The noise pre-processor's pseudo-float arithmetic on MelpePseudoFloat
// (MelpeRecords.hpp): value = mantissa / 32768 * 2^exponent, the mantissa's
// magnitude normalised to 16384..32767, or 0 for zero (then the exponent is
// 0 too).  Powers, SNRs and amplitudes span far more than 16 bits of range,
// so they carry their own exponent; every step of the pre-processor uses
// these operations and no other arithmetic on them.
//
// Accuracy, relative to the exact result of the same operands: sums,
// products and quotients within 2^-13; square roots within 2^-12; pfLog10
// within 0.002 absolute (log10 units); pfPow10, pfExp and pfPow within 0.5%.
// Results below the smallest positive value become 0 (sums and products) or
// stay at the smallest value (quotients by a replaced zero); results above the
// largest saturate to it.
//
// The logarithm and every division never see zero or a negative argument:
// pfFloorPositive replaces it by the smallest positive value first, so a
// silent bin gives a huge but finite ratio instead of a fault.  Pure
// functions: no state, no allocation, any thread.

#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

constexpr MelpePseudoFloat kMelpePfZero{0, 0};
constexpr MelpePseudoFloat kMelpePfOne{16384, 1};
// 2^-32769, the smallest positive value.
constexpr MelpePseudoFloat kMelpePfSmallest{16384, -32768};
// Just under 2^32767, the largest value.
constexpr MelpePseudoFloat kMelpePfLargest{32767, 32767};

// v / 2^q, rounded toward zero to a 16-bit mantissa.
inline MelpePseudoFloat pfFromLong(int64_t v, int q);
// value * 2^q, rounded toward minus infinity and saturated to 32 bits.
inline int32_t pfToLong(MelpePseudoFloat a, int q);
// value in Q15 saturated to 0..32767 or -32768..32767 (for gains and
// probabilities stored as Q15).
inline int16_t pfToQ15(MelpePseudoFloat a);
// The nearest pseudo-float to a double (constants and tests only).
MelpePseudoFloat pfFromDouble(double v);
double pfToDouble(MelpePseudoFloat a);

inline MelpePseudoFloat pfAdd(MelpePseudoFloat a, MelpePseudoFloat b);
inline MelpePseudoFloat pfSub(MelpePseudoFloat a, MelpePseudoFloat b);
inline MelpePseudoFloat pfMul(MelpePseudoFloat a, MelpePseudoFloat b);
// a * 2^s, exact unless it leaves the range.
inline MelpePseudoFloat pfScale2(MelpePseudoFloat a, int s);
// a / b with b first floored at the smallest positive value.
inline MelpePseudoFloat pfDiv(MelpePseudoFloat a, MelpePseudoFloat b);
// -1, 0 or 1 as a <, =, > b.
inline int pfCompare(MelpePseudoFloat a, MelpePseudoFloat b);
inline bool pfLess(MelpePseudoFloat a, MelpePseudoFloat b) { return pfCompare(a, b) < 0; }
inline MelpePseudoFloat pfMin(MelpePseudoFloat a, MelpePseudoFloat b) { return pfLess(b, a) ? b : a; }
inline MelpePseudoFloat pfMax(MelpePseudoFloat a, MelpePseudoFloat b) { return pfLess(a, b) ? b : a; }
// Zero and negative values become the smallest positive value.
inline MelpePseudoFloat pfFloorPositive(MelpePseudoFloat a);
// log10 of a (floored positive first), Q12 in 32 bits.
int32_t pfLog10(MelpePseudoFloat a);
// 10^(x / 4096) for x in Q12.
MelpePseudoFloat pfPow10(int32_t xQ12);
// e^a.
MelpePseudoFloat pfExp(MelpePseudoFloat a);
// a^p for a > 0 (a floored positive first).
MelpePseudoFloat pfPow(MelpePseudoFloat a, MelpePseudoFloat p);
// sqrt(a); 0 for a <= 0.
inline MelpePseudoFloat pfSqrt(MelpePseudoFloat a);

// The arithmetic every pre-processor bin runs many times per frame is
// defined here so that it inlines into its callers: out of line, the calls
// themselves cost as much as the arithmetic.

// m * 2^lsbExponent, normalised to a 16-bit mantissa (magnitude rounded
// toward zero).  Exponents past the range saturate to the largest value or
// flush to zero.
[[gnu::always_inline]] inline MelpePseudoFloat pfMake(int64_t m, int64_t lsbExponent)
{
    if (m == 0) {
        return kMelpePfZero;
    }
    const bool negative = m < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    // The leading one goes to the top bit and the next fourteen bits come
    // down with it: the same truncated 15-bit magnitude whichever side of
    // 15 bits the value started, with no branch on which side that was.
    const int leading = __builtin_clzll(magnitude);
    const auto top = static_cast<int32_t>((magnitude << leading) >> 49);
    const int64_t exponent = lsbExponent + 64 - leading;
    if (static_cast<uint64_t>(exponent + 32768) > 65535) {
        if (exponent < 0) {
            return kMelpePfZero;
        }
        return negative ? MelpePseudoFloat{-32767, 32767} : kMelpePfLargest;
    }
    return {static_cast<int16_t>(negative ? -top : top), static_cast<int16_t>(exponent)};
}


[[gnu::always_inline]] inline MelpePseudoFloat pfFromLong(int64_t v, int q)
{
    return pfMake(v, -q);
}

inline int32_t pfToLong(MelpePseudoFloat a, int q)
{
    if (a.mantissa == 0) {
        return 0;
    }
    const int32_t shift = a.exponent - 15 + q;
    if (shift >= 0) {
        if (shift > 31) {
            return a.mantissa > 0 ? kMelpeMax32 : kMelpeMin32;
        }
        return melpeSaturateLong(int64_t{a.mantissa} * (int64_t{1} << shift));
    }
    return static_cast<int32_t>(int64_t{a.mantissa} >> (-shift > 63 ? 63 : -shift));
}

inline int16_t pfToQ15(MelpePseudoFloat a)
{
    return melpeSaturate(pfToLong(a, 15));
}

// Puts the operand with the larger exponent first.  Which one it is varies
// from bin to bin without pattern, so the exchange is made by selection
// rather than by a branch the processor would mispredict half the time.
[[gnu::always_inline]] inline void orderByExponent(MelpePseudoFloat& a, MelpePseudoFloat& b)
{
    const bool exchange = a.exponent < b.exponent;
    const MelpePseudoFloat first = exchange ? b : a;
    const MelpePseudoFloat second = exchange ? a : b;
    a = first;
    b = second;
}

[[gnu::always_inline]] inline MelpePseudoFloat pfAdd(MelpePseudoFloat a, MelpePseudoFloat b)
{
    if (a.mantissa == 0) {
        return b;
    }
    if (b.mantissa == 0) {
        return a;
    }
    orderByExponent(a, b);
    // Aligned at 32 guard bits, so the smaller term keeps its bits until it
    // falls more than 46 octaves below the larger.
    const int32_t distance = a.exponent - b.exponent;
    const int64_t larger = int64_t{a.mantissa} * (int64_t{1} << 32);
    const int64_t smaller = (int64_t{b.mantissa} * (int64_t{1} << 32)) >> (distance > 63 ? 63 : distance);
    return pfMake(larger + smaller, int64_t{a.exponent} - 15 - 32);
}

[[gnu::always_inline]] inline MelpePseudoFloat pfSub(MelpePseudoFloat a, MelpePseudoFloat b)
{
    b.mantissa = static_cast<int16_t>(-b.mantissa);  // never -32768 once normalised
    return pfAdd(a, b);
}

[[gnu::always_inline]] inline MelpePseudoFloat pfMul(MelpePseudoFloat a, MelpePseudoFloat b)
{
    return pfMake(int64_t{a.mantissa} * b.mantissa, int64_t{a.exponent} + b.exponent - 30);
}

[[gnu::always_inline]] inline MelpePseudoFloat pfScale2(MelpePseudoFloat a, int s)
{
    return pfMake(a.mantissa, int64_t{a.exponent} + s - 15);
}

inline MelpePseudoFloat pfFloorPositive(MelpePseudoFloat a)
{
    return a.mantissa > 0 ? a : kMelpePfSmallest;
}

[[gnu::always_inline]] inline MelpePseudoFloat pfDiv(MelpePseudoFloat a, MelpePseudoFloat b)
{
    b = pfFloorPositive(b);
    if (a.mantissa == 0) {
        return kMelpePfZero;
    }
    const bool negative = a.mantissa < 0;
    int16_t numerator = melpeAbs(a.mantissa);
    int64_t exponent = int64_t{a.exponent} - b.exponent;
    // melpeDivide needs the numerator below the denominator.  Either case
    // is as likely as the other, so the halving is computed, not branched on.
    const int over = numerator >= b.mantissa ? 1 : 0;
    numerator = static_cast<int16_t>(numerator >> over);
    exponent += over;
    const int16_t quotient = melpeDivide(numerator, b.mantissa);
    return pfMake(negative ? -int64_t{quotient} : int64_t{quotient}, exponent - 15);
}

[[gnu::always_inline]] inline int pfCompare(MelpePseudoFloat a, MelpePseudoFloat b)
{
    // The sign of pfSub(a, b) without normalising it: the aligned sum has
    // that sign unless the difference is so small that it flushes to zero,
    // which takes a larger exponent near the bottom of the range.  Every
    // comparison of the pre-processor's bins goes through here.
    //
    // Nearly all of them compare two positive normalised values, which
    // order as their (exponent, mantissa) pairs do: the larger exponent
    // holds the larger value, whatever the mantissas.  Near the bottom of
    // the range a difference may flush to zero, so that case keeps the sum.
    if (a.mantissa >= 16384 && b.mantissa >= 16384 && (a.exponent > -32700 || b.exponent > -32700)) {
        const int32_t left = int32_t{a.exponent} * 65536 + a.mantissa;
        const int32_t right = int32_t{b.exponent} * 65536 + b.mantissa;
        return (left > right) - (left < right);
    }
    b.mantissa = static_cast<int16_t>(-b.mantissa);
    if (a.mantissa != 0 && b.mantissa != 0) {
        orderByExponent(a, b);
        if (a.exponent > -32700) {
            const int32_t distance = a.exponent - b.exponent;
            const int64_t sum = int64_t{a.mantissa} * (int64_t{1} << 32) +
                                ((int64_t{b.mantissa} * (int64_t{1} << 32)) >> (distance > 63 ? 63 : distance));
            return sum > 0 ? 1 : (sum < 0 ? -1 : 0);
        }
    }
    const MelpePseudoFloat d = pfAdd(a, b);
    return d.mantissa > 0 ? 1 : (d.mantissa < 0 ? -1 : 0);
}

[[gnu::always_inline]] inline MelpePseudoFloat pfSqrt(MelpePseudoFloat a)
{
    if (a.mantissa <= 0) {
        return kMelpePfZero;
    }
    // An odd exponent moves one octave into the mantissa first.  The
    // parity changes from bin to bin without pattern, so it is applied as a
    // shift rather than branched on.
    const int odd = a.exponent & 1;
    return pfMake(melpeSqrtQ15(static_cast<int16_t>(a.mantissa >> odd)), (int64_t{a.exponent} + odd) / 2 - 15);
}
