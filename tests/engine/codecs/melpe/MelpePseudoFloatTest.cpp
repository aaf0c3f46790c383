// The pre-processor's pseudo-float arithmetic against double precision over
// seeded random operands spanning the whole exponent range, with zero, the
// smallest positive value and the largest value as operands too.
#include "engine/codecs/melpe/MelpePseudoFloat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace
{

double relative(double got, double want)
{
    return want == 0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

// Random normalised values with exponents in -range..range, half negative
// when signed.
std::vector<MelpePseudoFloat> operands(uint32_t seed, int range, bool withSign, int n = 4000)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> mantissa(16384, 32767);
    std::uniform_int_distribution<int> exponent(-range, range);
    std::vector<MelpePseudoFloat> v;
    for (int i = 0; i < n; ++i) {
        int m = mantissa(random);
        if (withSign && (random() & 1)) {
            m = -m;
        }
        v.push_back({static_cast<int16_t>(m), static_cast<int16_t>(exponent(random))});
    }
    return v;
}

bool normalised(MelpePseudoFloat a)
{
    const int m = a.mantissa < 0 ? -a.mantissa : a.mantissa;
    return (a.mantissa == 0 && a.exponent == 0) || (m >= 16384 && m <= 32767);
}

TEST(MelpePseudoFloat, ArithmeticAgreesWithDouble)
{
    const auto a = operands(1, 900, true);
    const auto b = operands(2, 900, true);
    double worstSum = 0, worstProduct = 0, worstQuotient = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double x = pfToDouble(a[i]);
        const double y = pfToDouble(b[i]);
        const MelpePseudoFloat sum = pfAdd(a[i], b[i]);
        const MelpePseudoFloat product = pfMul(a[i], b[i]);
        const MelpePseudoFloat quotient = pfDiv(a[i], b[i]);
        ASSERT_TRUE(normalised(sum) && normalised(product) && normalised(quotient)) << i;
        // A sum's error is relative to the larger operand (cancellation).
        worstSum = std::max(worstSum, std::fabs(pfToDouble(sum) - (x + y)) / std::max(std::fabs(x), std::fabs(y)));
        if (y > 0) {
            worstProduct = std::max(worstProduct, relative(pfToDouble(product), x * y));
            worstQuotient = std::max(worstQuotient, relative(pfToDouble(quotient), x / y));
        }
        ASSERT_EQ(pfCompare(a[i], b[i]), x < y ? -1 : (x > y ? 1 : 0)) << i;
        EXPECT_NEAR(pfToDouble(pfSub(a[i], b[i])), x - y, std::max(std::fabs(x), std::fabs(y)) * 0x1p-13);
    }
    std::printf("relative error: sum %.3g product %.3g quotient %.3g\n", worstSum, worstProduct, worstQuotient);
    EXPECT_LE(worstSum, 0x1p-13);
    EXPECT_LE(worstProduct, 0x1p-13);
    EXPECT_LE(worstQuotient, 0x1p-13);
}

TEST(MelpePseudoFloat, FunctionsAgreeWithDouble)
{
    double worstSqrt = 0, worstLog = 0, worstPow10 = 0, worstExp = 0, worstPow = 0;
    for (const MelpePseudoFloat a : operands(3, 600, false)) {
        const double x = pfToDouble(a);
        worstSqrt = std::max(worstSqrt, relative(pfToDouble(pfSqrt(a)), std::sqrt(x)));
        worstLog = std::max(worstLog, std::fabs(pfLog10(a) / 4096.0 - std::log10(x)));
    }
    std::mt19937 random(4);
    std::uniform_real_distribution<double> power(-150.0, 150.0);
    std::uniform_real_distribution<double> small(-200.0, 30.0);
    std::uniform_real_distribution<double> base(1e-6, 1e6);
    std::uniform_real_distribution<double> exponent(-3.0, 3.0);
    for (int i = 0; i < 4000; ++i) {
        const double p = power(random);
        const auto q12 = static_cast<int32_t>(std::lround(p * 4096));
        worstPow10 = std::max(worstPow10, relative(pfToDouble(pfPow10(q12)), std::pow(10.0, q12 / 4096.0)));
        const MelpePseudoFloat e = pfFromDouble(small(random));
        worstExp = std::max(worstExp, relative(pfToDouble(pfExp(e)), std::exp(pfToDouble(e))));
        const MelpePseudoFloat x = pfFromDouble(base(random));
        const MelpePseudoFloat y = pfFromDouble(exponent(random));
        worstPow = std::max(worstPow, relative(pfToDouble(pfPow(x, y)), std::pow(pfToDouble(x), pfToDouble(y))));
    }
    std::printf("sqrt %.3g log10 (absolute) %.3g pow10 %.3g exp %.3g pow %.3g\n", worstSqrt, worstLog, worstPow10,
                worstExp, worstPow);
    EXPECT_LE(worstSqrt, 0.002);
    EXPECT_LE(worstLog, 0.002);
    EXPECT_LE(worstPow10, 0.005);
    EXPECT_LE(worstExp, 0.005);
    EXPECT_LE(worstPow, 0.01);  // |p log10 x| up to 18 here
}

// m * 2^lsbExponent normalised one octave at a time, as the format is
// defined: the magnitude truncated to 15 bits, then saturated or flushed.
MelpePseudoFloat normaliseByOctaves(int64_t m, int64_t lsbExponent)
{
    if (m == 0) {
        return kMelpePfZero;
    }
    const bool negative = m < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    int64_t exponent = lsbExponent + 15;
    for (; magnitude >= 32768; magnitude >>= 1) {
        ++exponent;
    }
    for (; magnitude < 16384; magnitude <<= 1) {
        --exponent;
    }
    if (exponent > 32767) {
        return {static_cast<int16_t>(negative ? -32767 : 32767), 32767};
    }
    if (exponent < -32768) {
        return kMelpePfZero;
    }
    const auto mantissa = static_cast<int32_t>(magnitude);
    return {static_cast<int16_t>(negative ? -mantissa : mantissa), static_cast<int16_t>(exponent)};
}

// The pre-processor's output is only bit-exact if every conversion
// normalises exactly as the format says and every comparison gives the sign
// of the difference, whatever the operands' widths and exponents: seeded
// random cases over the whole range, with the edges where values saturate,
// flush to zero or compare by a difference too small to represent.
TEST(MelpePseudoFloat, NormalisationAndComparisonAreExact)
{
    std::mt19937_64 random(76);
    std::uniform_int_distribution<int> width(1, 63);
    std::uniform_int_distribution<int64_t> lsb(-32850, 32800);
    for (int i = 0; i < 200000; ++i) {
        const int bits = width(random);
        auto m = static_cast<int64_t>(random() >> (64 - bits));
        if (random() & 1) {
            m = -m;
        }
        const int64_t e = i % 4 == 0 ? lsb(random) : lsb(random) / 64;
        const MelpePseudoFloat want = normaliseByOctaves(m, e);
        const MelpePseudoFloat got = pfMake(m, e);
        ASSERT_TRUE(got.mantissa == want.mantissa && got.exponent == want.exponent)
            << m << " * 2^" << e << ": " << got.mantissa << "," << got.exponent;
    }
    const MelpePseudoFloat extreme = pfMake(INT64_MIN, 0);
    EXPECT_TRUE(extreme.mantissa == -16384 && extreme.exponent == 64);

    // Operands: normalised or not, either sign, zero, exponents anywhere
    // and, for half the pairs, close to each other or at the bottom.
    std::uniform_int_distribution<int> mantissa(-32767, 32767);
    std::uniform_int_distribution<int> exponent(-32768, 32767);
    std::uniform_int_distribution<int> near(-3, 3);
    std::uniform_int_distribution<int> bottom(-32768, -32600);
    const auto draw = [&](int e) {
        int m = mantissa(random);
        switch (random() % 4) {
        case 0:
            m = m < 0 ? m - 16384 : m + 16384;  // normalised
            m = m > 32767 ? 32767 : (m < -32767 ? -32767 : m);
            break;
        case 1:
            m = (m & 0x7fff) | 0x4000;  // positive normalised, the common case
            break;
        case 2:
            m = random() % 8 == 0 ? 0 : m;
            break;
        default:
            break;
        }
        return MelpePseudoFloat{static_cast<int16_t>(m), static_cast<int16_t>(m == 0 ? 0 : e)};
    };
    for (int i = 0; i < 400000; ++i) {
        const int base = i % 3 == 0 ? bottom(random) : exponent(random);
        const MelpePseudoFloat a = draw(base);
        const int other = i % 2 == 0 ? base + near(random) : exponent(random);
        const MelpePseudoFloat b = draw(other < -32768 ? -32768 : (other > 32767 ? 32767 : other));
        const MelpePseudoFloat difference = pfSub(a, b);
        const int want = difference.mantissa > 0 ? 1 : (difference.mantissa < 0 ? -1 : 0);
        ASSERT_EQ(pfCompare(a, b), want) << a.mantissa << "," << a.exponent << " vs " << b.mantissa << ","
                                         << b.exponent;
    }
}

TEST(MelpePseudoFloat, ZeroSmallestAndLargestStayDefined)
{
    const MelpePseudoFloat one = kMelpePfOne;
    EXPECT_EQ(pfToDouble(one), 1.0);
    // Zero is replaced before a division and a logarithm: finite results.
    const MelpePseudoFloat byZero = pfDiv(one, kMelpePfZero);
    EXPECT_EQ(byZero.mantissa, kMelpePfLargest.mantissa);
    EXPECT_EQ(byZero.exponent, kMelpePfLargest.exponent);
    EXPECT_EQ(pfDiv(kMelpePfZero, kMelpePfZero).mantissa, 0);
    EXPECT_EQ(pfLog10(kMelpePfZero), pfLog10(kMelpePfSmallest));
    EXPECT_NEAR(pfLog10(kMelpePfSmallest) / 4096.0, -32769 * std::log10(2.0), 0.01);
    EXPECT_NEAR(pfLog10(kMelpePfLargest) / 4096.0, 32767 * std::log10(2.0), 0.01);
    EXPECT_EQ(pfLog10(pfFromLong(-5, 0)), pfLog10(kMelpePfSmallest));  // negative counts as zero
    EXPECT_EQ(pfSqrt(kMelpePfZero).mantissa, 0);
    EXPECT_EQ(pfSqrt(pfFromLong(-4, 0)).mantissa, 0);
    // Products past the range flush to zero or saturate; sums with zero are exact.
    EXPECT_EQ(pfMul(kMelpePfSmallest, kMelpePfSmallest).mantissa, 0);
    EXPECT_EQ(pfMul(kMelpePfLargest, kMelpePfLargest).exponent, 32767);
    EXPECT_EQ(pfAdd(kMelpePfSmallest, kMelpePfZero).exponent, kMelpePfSmallest.exponent);
    EXPECT_EQ(pfAdd(kMelpePfLargest, kMelpePfLargest).exponent, 32767);
    EXPECT_EQ(pfCompare(kMelpePfZero, kMelpePfSmallest), -1);
    EXPECT_EQ(pfCompare(kMelpePfLargest, kMelpePfLargest), 0);
    // A tiny value next to a huge one is lost, not wrapped.
    EXPECT_EQ(pfCompare(pfAdd(kMelpePfLargest, kMelpePfSmallest), kMelpePfLargest), 0);
    // Conversions at the edges of their ranges.
    EXPECT_EQ(pfToQ15(pfFromLong(3, 0)), 32767);
    EXPECT_EQ(pfToQ15(pfFromLong(-3, 0)), -32768);
    EXPECT_EQ(pfToLong(kMelpePfLargest, 0), 2147483647);
    EXPECT_EQ(pfToLong(kMelpePfSmallest, 30), 0);
    EXPECT_EQ(pfToLong(pfFromLong(123456789, 0), 0), 123453440);  // 15 significant bits, truncated
    EXPECT_EQ(pfPow10(-4096 * 20000).mantissa, 0);
    EXPECT_EQ(pfPow10(4096 * 20000).exponent, 32767);
}

}  // namespace
