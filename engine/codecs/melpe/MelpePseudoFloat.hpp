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

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

constexpr MelpePseudoFloat kMelpePfZero{0, 0};
constexpr MelpePseudoFloat kMelpePfOne{16384, 1};
// 2^-32769, the smallest positive value.
constexpr MelpePseudoFloat kMelpePfSmallest{16384, -32768};
// Just under 2^32767, the largest value.
constexpr MelpePseudoFloat kMelpePfLargest{32767, 32767};

// v / 2^q, rounded toward zero to a 16-bit mantissa.
MelpePseudoFloat pfFromLong(int64_t v, int q);
// value * 2^q, rounded toward minus infinity and saturated to 32 bits.
int32_t pfToLong(MelpePseudoFloat a, int q);
// value in Q15 saturated to 0..32767 or -32768..32767 (for gains and
// probabilities stored as Q15).
int16_t pfToQ15(MelpePseudoFloat a);
// The nearest pseudo-float to a double (constants and tests only).
MelpePseudoFloat pfFromDouble(double v);
double pfToDouble(MelpePseudoFloat a);

MelpePseudoFloat pfAdd(MelpePseudoFloat a, MelpePseudoFloat b);
MelpePseudoFloat pfSub(MelpePseudoFloat a, MelpePseudoFloat b);
MelpePseudoFloat pfMul(MelpePseudoFloat a, MelpePseudoFloat b);
// a * 2^s, exact unless it leaves the range.
MelpePseudoFloat pfScale2(MelpePseudoFloat a, int s);
// a / b with b first floored at the smallest positive value.
MelpePseudoFloat pfDiv(MelpePseudoFloat a, MelpePseudoFloat b);
// -1, 0 or 1 as a <, =, > b.
int pfCompare(MelpePseudoFloat a, MelpePseudoFloat b);
inline bool pfLess(MelpePseudoFloat a, MelpePseudoFloat b) { return pfCompare(a, b) < 0; }
inline MelpePseudoFloat pfMin(MelpePseudoFloat a, MelpePseudoFloat b) { return pfLess(b, a) ? b : a; }
inline MelpePseudoFloat pfMax(MelpePseudoFloat a, MelpePseudoFloat b) { return pfLess(a, b) ? b : a; }
// Zero and negative values become the smallest positive value.
MelpePseudoFloat pfFloorPositive(MelpePseudoFloat a);
// log10 of a (floored positive first), Q12 in 32 bits.
int32_t pfLog10(MelpePseudoFloat a);
// 10^(x / 4096) for x in Q12.
MelpePseudoFloat pfPow10(int32_t xQ12);
// e^a.
MelpePseudoFloat pfExp(MelpePseudoFloat a);
// a^p for a > 0 (a floored positive first).
MelpePseudoFloat pfPow(MelpePseudoFloat a, MelpePseudoFloat p);
// sqrt(a); 0 for a <= 0.
MelpePseudoFloat pfSqrt(MelpePseudoFloat a);
