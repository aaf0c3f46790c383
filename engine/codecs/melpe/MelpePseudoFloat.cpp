#include "engine/codecs/melpe/MelpePseudoFloat.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <cmath>


MelpePseudoFloat pfFromDouble(double v)
{
    if (v == 0.0 || !std::isfinite(v)) {
        return kMelpePfZero;
    }
    int exponent = 0;
    const double fraction = std::frexp(v, &exponent);  // 0.5 <= |fraction| < 1
    return pfMake(std::llround(std::ldexp(fraction, 40)), int64_t{exponent} - 40);
}

double pfToDouble(MelpePseudoFloat a)
{
    return std::ldexp(a.mantissa / 32768.0, a.exponent);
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
    return pfMake(mantissa, whole - 14);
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
        return pfMake(melpeSqrtQ15(a.mantissa), a.exponent / 2 - 15);
    }
    return pfMake(melpeSqrtQ15(static_cast<int16_t>(a.mantissa >> 1)), (int64_t{a.exponent} + 1) / 2 - 15);
}
