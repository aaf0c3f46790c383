#include "engine/codecs/melpe/MelpePseudoFloat.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <array>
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



namespace
{

// 2^(f / 4096) in Q14 (1..2) for every Q12 fraction f of an octave, as
// melpePow10 gives it through 10^(f log10 2): the pre-processor raises
// several powers per bin and frame, and the table answers each with a load.
const int16_t* octaveMantissas()
{
    static const auto table = [] {
        std::array<int16_t, 4096> t{};
        for (int32_t f = 0; f < 4096; ++f) {
            t[f] = melpePow10(static_cast<int16_t>((f * 1233) >> 12), 14);  // Q12 log10
        }
        return t;
    }();
    return table.data();
}

}  // namespace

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
    // fraction's power, in 1..2, comes from the octave table.
    const int64_t octaves = (int64_t{xQ12} * 217706) >> 16;  // Q12
    const int64_t whole = octaves >> 12;
    const auto fraction = static_cast<int32_t>(octaves & 4095);
    return pfMake(octaveMantissas()[fraction], whole - 14);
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
