#include "engine/codecs/melpe/MelpePseudoFloat.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <cmath>

namespace
{

// m * 2^lsbExponent, normalised to a 16-bit mantissa (magnitude rounded
// toward zero).  Exponents past the range saturate to the largest value or
// flush to zero.
MelpePseudoFloat make(int64_t m, int64_t lsbExponent)
{
    if (m == 0) {
        return kMelpePfZero;
    }
    const bool negative = m < 0;
    uint64_t magnitude = negative ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
    const int bits = 64 - __builtin_clzll(magnitude);
    const int shift = bits - 15;
    if (shift > 0) {
        magnitude >>= shift;
    } else {
        magnitude <<= -shift;
    }
    const int64_t exponent = lsbExponent + shift + 15;
    if (exponent > 32767) {
        return negative ? MelpePseudoFloat{-32767, 32767} : kMelpePfLargest;
    }
    if (exponent < -32768) {
        return kMelpePfZero;
    }
    const auto mantissa = static_cast<int16_t>(negative ? -static_cast<int32_t>(magnitude)
                                                        : static_cast<int32_t>(magnitude));
    return {mantissa, static_cast<int16_t>(exponent)};
}

}  // namespace

MelpePseudoFloat pfFromLong(int64_t v, int q)
{
    return make(v, -q);
}

int32_t pfToLong(MelpePseudoFloat a, int q)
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

int16_t pfToQ15(MelpePseudoFloat a)
{
    return melpeSaturate(pfToLong(a, 15));
}

MelpePseudoFloat pfFromDouble(double v)
{
    if (v == 0.0 || !std::isfinite(v)) {
        return kMelpePfZero;
    }
    int exponent = 0;
    const double fraction = std::frexp(v, &exponent);  // 0.5 <= |fraction| < 1
    return make(std::llround(std::ldexp(fraction, 40)), int64_t{exponent} - 40);
}

double pfToDouble(MelpePseudoFloat a)
{
    return std::ldexp(a.mantissa / 32768.0, a.exponent);
}

MelpePseudoFloat pfAdd(MelpePseudoFloat a, MelpePseudoFloat b)
{
    if (a.mantissa == 0) {
        return b;
    }
    if (b.mantissa == 0) {
        return a;
    }
    if (a.exponent < b.exponent) {
        const MelpePseudoFloat t = a;
        a = b;
        b = t;
    }
    // Aligned at 32 guard bits, so the smaller term keeps its bits until it
    // falls more than 46 octaves below the larger.
    const int32_t distance = a.exponent - b.exponent;
    const int64_t larger = int64_t{a.mantissa} * (int64_t{1} << 32);
    const int64_t smaller = (int64_t{b.mantissa} * (int64_t{1} << 32)) >> (distance > 63 ? 63 : distance);
    return make(larger + smaller, int64_t{a.exponent} - 15 - 32);
}

MelpePseudoFloat pfSub(MelpePseudoFloat a, MelpePseudoFloat b)
{
    b.mantissa = static_cast<int16_t>(-b.mantissa);  // never -32768 once normalised
    return pfAdd(a, b);
}

MelpePseudoFloat pfMul(MelpePseudoFloat a, MelpePseudoFloat b)
{
    return make(int64_t{a.mantissa} * b.mantissa, int64_t{a.exponent} + b.exponent - 30);
}

MelpePseudoFloat pfScale2(MelpePseudoFloat a, int s)
{
    return make(a.mantissa, int64_t{a.exponent} + s - 15);
}

MelpePseudoFloat pfFloorPositive(MelpePseudoFloat a)
{
    return a.mantissa > 0 ? a : kMelpePfSmallest;
}

MelpePseudoFloat pfDiv(MelpePseudoFloat a, MelpePseudoFloat b)
{
    b = pfFloorPositive(b);
    if (a.mantissa == 0) {
        return kMelpePfZero;
    }
    const bool negative = a.mantissa < 0;
    int16_t numerator = melpeAbs(a.mantissa);
    int64_t exponent = int64_t{a.exponent} - b.exponent;
    // melpeDivide needs the numerator below the denominator.
    if (numerator >= b.mantissa) {
        numerator = static_cast<int16_t>(numerator >> 1);
        ++exponent;
    }
    const int16_t quotient = melpeDivide(numerator, b.mantissa);
    return make(negative ? -int64_t{quotient} : int64_t{quotient}, exponent - 15);
}

int pfCompare(MelpePseudoFloat a, MelpePseudoFloat b)
{
    const MelpePseudoFloat d = pfSub(a, b);
    return d.mantissa > 0 ? 1 : (d.mantissa < 0 ? -1 : 0);
}

int32_t pfLog10(MelpePseudoFloat a)
{
    a = pfFloorPositive(a);
    // log10(mantissa / 32768) from the table, plus exponent * log10(2) with
    // log10(2) in Q28 so that the largest exponents stay exact to Q12.
    const int32_t fraction = melpeLog10(a.mantissa, 15);
    return fraction + static_cast<int32_t>((int64_t{a.exponent} * 80807124) >> 16);
}

MelpePseudoFloat pfPow10(int32_t xQ12)
{
    // 10^x = 2^(x log2 10): the integer octave is the exponent, the
    // fraction goes back through melpePow10 as 10^(f log10 2), in 1..2.
    const int64_t octaves = (int64_t{xQ12} * 217706) >> 16;  // Q12
    const int64_t whole = octaves >> 12;
    const auto fraction = static_cast<int32_t>(octaves & 4095);
    const auto inTenths = static_cast<int16_t>((fraction * 1233) >> 12);  // Q12 log10
    const int16_t mantissa = melpePow10(inTenths, 14);                    // Q14, 1..2
    return make(mantissa, whole - 14);
}

MelpePseudoFloat pfExp(MelpePseudoFloat a)
{
    const int32_t x = pfToLong(a, 12);
    return pfPow10(static_cast<int32_t>(melpeSaturateLong((int64_t{x} * 28462) >> 16)));  // log10(e) Q16
}

MelpePseudoFloat pfPow(MelpePseudoFloat a, MelpePseudoFloat p)
{
    const MelpePseudoFloat logarithm = pfFromLong(pfLog10(a), 12);
    return pfPow10(pfToLong(pfMul(logarithm, p), 12));
}

MelpePseudoFloat pfSqrt(MelpePseudoFloat a)
{
    if (a.mantissa <= 0) {
        return kMelpePfZero;
    }
    // An odd exponent moves one octave into the mantissa first.
    if ((a.exponent & 1) == 0) {
        return make(melpeSqrtQ15(a.mantissa), a.exponent / 2 - 15);
    }
    return make(melpeSqrtQ15(static_cast<int16_t>(a.mantissa >> 1)), (int64_t{a.exponent} + 1) / 2 - 15);
}
