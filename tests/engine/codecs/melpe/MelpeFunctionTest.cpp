// The scalar functions against references computed here: exact integer
// division in 64 bits, and the real functions in double precision, each
// over its whole input range with a stated largest error.
#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace
{

// Sweeps the fixed-point scalar functions over their inputs and compares each result with a value
// worked out in the test itself. Division and the quantisers are held to integer formulas, while
// logarithms, powers, roots and sines may stray by a stated bound. For those, a sweep first
// gathers the worst error and its input, through ErrorTracker or a local pair of variables, prints
// it, and asserts the bound once at the end, so a failure names the worst input and not the first.
// Inputs with no real result, and results that saturate, have expectations of their own.
const double kPi = std::acos(-1.0);

// Largest |got - want| over a sweep, with where it happened, for messages.
struct ErrorTracker
{
    double largest = 0;
    int64_t at = 0;
    // The comparison is strict, so the first input that reaches the largest error is the one kept.
    // While no error has been seen, at is 0 and names no input.
    void add(double got, double want, int64_t input)
    {
        const double e = std::fabs(got - want);
        if (e > largest) {
            largest = e;
            at = input;
        }
    }
};

TEST(MelpeFunctionTest, DivideIsTheFlooredQ15Quotient)
{
    // Every numerator for small denominators, and for every denominator a
    // spread of numerators including both ends.
    std::mt19937 random(11);
    for (int32_t b = 1; b <= 32767; ++b) {
        // Every numerator stays below b. At a = b the formula gives 32768, which does not fit 16
        // bits, so that case is checked apart.
        std::vector<int32_t> numerators = {0, 1, b / 2, b - 1, b / 3, (2 * b) / 3};
        if (b <= 300) {
            numerators.clear();
            for (int32_t a = 0; a < b; ++a) {
                numerators.push_back(a);
            }
        } else {
            std::uniform_int_distribution<int32_t> any(0, b - 1);
            for (int i = 0; i < 8; ++i) {
                numerators.push_back(any(random));
            }
        }
        for (int32_t a : numerators) {
            // The product is formed in 64 bits and the division floors, as both operands are
            // non-negative here: 1 / 3 gives 32768 / 3 = 10922.
            ASSERT_EQ(melpeDivide(static_cast<int16_t>(a), static_cast<int16_t>(b)), (int64_t{a} * 32768) / b)
                << a << " / " << b;
        }
        // A quotient of one would be 32768 in Q15, so equal operands give the largest 16-bit value
        // instead.
        ASSERT_EQ(melpeDivide(static_cast<int16_t>(b), static_cast<int16_t>(b)), 32767) << b;
    }
    // Equal operands give 32767 even at zero, but a negative operand gives 0 even when both are
    // equal, as -5 / -5 shows. A numerator above the denominator also gives 0 and does not
    // saturate.
    EXPECT_EQ(melpeDivide(0, 0), 32767);
    EXPECT_EQ(melpeDivide(1, 0), 0);
    EXPECT_EQ(melpeDivide(-1, 100), 0);
    EXPECT_EQ(melpeDivide(5, -100), 0);
    EXPECT_EQ(melpeDivide(-5, -5), 0);
    EXPECT_EQ(melpeDivide(101, 100), 0);
    // The largest quotient below one: 32766 * 32768 is 32767 squared less 1, so it floors to
    // 32766. A result of 32767 therefore means equal operands.
    EXPECT_EQ(melpeDivide(32766, 32767), 32766);
}

TEST(MelpeFunctionTest, LongDivisionTakesTheSignOfTheQuotient)
{
    // Reference: |a >> s| and |b| halved together until |b| fits 15 bits,
    // then the floored Q15 quotient of the magnitudes, negated for opposite
    // signs.
    const auto reference = [](int32_t a, int32_t b, int s) {
        // The shift comes before the magnitude is taken, so a negative value rounds away from
        // zero: -1 >> 4 is still -1. Shifting |a| would give 0 there.
        const int64_t shifted = int64_t{a} >> s;
        int64_t num = shifted < 0 ? -shifted : shifted;
        int64_t den = b < 0 ? -int64_t{b} : int64_t{b};
        // Both magnitudes lose their low bits together. For a = INT32_MAX and b = INT32_MIN, 17
        // halvings leave 16383 and 16384, and the quotient is 32766 before the sign.
        while (den > 32767) {
            den /= 2;
            num /= 2;
        }
        int64_t q;
        // The comparison is made after the halving, so values that differ only in the dropped bits
        // count as equal.
        if (num == den) {
            q = 32767;
        } else if (num > den) {
            q = 0;
        } else {
            q = (num * 32768) / den;
        }
        // The sign comes from the shifted numerator, and zero counts as positive. Zero over a
        // negative number is still 0, since negating it changes nothing.
        return (shifted < 0) != (b < 0) ? -q : q;
    };
    struct Case
    {
        int32_t a, b;
        int s;
    };
    // Covers the four sign pairs, equal magnitudes, a zero numerator and the ends of the range. In
    // the row with shift 4, 3 << 20 becomes 3 << 16, ten halvings leave 192 over 16384, and the
    // result is -384.
    std::vector<Case> cases = {{1000, 4000, 0},      {-1000, 4000, 0},   {1000, -4000, 0},  {-1000, -4000, 0},
                               {3 << 20, 1 << 24, 0}, {-(3 << 20), 1 << 24, 0}, {(3 << 20), -(1 << 24), 4},
                               {INT32_MIN + 1, INT32_MIN, 0}, {INT32_MAX, INT32_MIN, 0}, {0, -5, 0}, {5, 5, 0},
                               {-5, 5, 0}, {7 << 8, 100, 8}};
    std::mt19937 random(3);
    // INT32_MIN is left out of the random draws; the fixed cases above use it as a denominator.
    std::uniform_int_distribution<int32_t> any(INT32_MIN + 1, INT32_MAX);
    std::uniform_int_distribution<int> shift(0, 8);
    for (int i = 0; i < 20000; ++i) {
        const int32_t b = any(random);
        const int s = shift(random);
        // Magnitudes below |b| so most quotients are nonzero.
        const int32_t a = static_cast<int32_t>((int64_t{any(random)} % (int64_t{b < 0 ? -int64_t{b} : b} + 1)));
        cases.push_back({a, b, s});
    }
    for (const Case& c : cases) {
        const int16_t got = melpeDivideLong(c.a, c.b, static_cast<int16_t>(c.s));
        ASSERT_EQ(got, reference(c.a, c.b, c.s)) << c.a << " / " << c.b << " >> " << c.s;
        // A tiny negative quotient can come out as 0, which carries no sign: -1 / 100000 halves to
        // 0 / 25000. So the sign is checked for nonzero results only.
        if (got != 0) {
            ASSERT_EQ(got < 0, ((int64_t{c.a} >> c.s) < 0) != (c.b < 0)) << c.a << " / " << c.b;
        }
    }
}

TEST(MelpeFunctionTest, LogarithmsStayNearTheRealLogarithm)
{
    // Q12 result; the table holds floors of Q13 values and the step between
    // table entries is interpolated linearly.
    for (int q : {0, 7, 15}) {
        ErrorTracker e;
        for (int32_t x = 1; x <= 32767; ++x) {
            // The input is x / 2^q, so for q = 0 and x = 1000 the expected value is 3 * 4096 =
            // 12288.
            e.add(melpeLog10(static_cast<int16_t>(x), static_cast<int16_t>(q)),
                  4096.0 * std::log10(x / std::ldexp(1.0, q)), x);
        }
        std::printf("log10 q=%d: largest error %.3f (Q12) at %lld\n", q, e.largest, static_cast<long long>(e.at));
        EXPECT_LE(e.largest, 2.5) << "q " << q << " at " << e.at;
    }
    // Zero and negative inputs have no logarithm and give -32767 whatever q is.
    EXPECT_EQ(melpeLog10(0, 0), -32767);
    EXPECT_EQ(melpeLog10(0, 15), -32767);
    EXPECT_EQ(melpeLog10(-5, 3), -32767);
    // 128 in Q7 is 1.0, whose logarithm is exactly 0.
    EXPECT_EQ(melpeLog10(128, 7), 0);
    EXPECT_EQ(melpeLog10(1, 0), 0);

    // Q11 result over the whole 32-bit range.
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> any(1, INT32_MAX);
    for (int q : {0, 15, 30}) {
        ErrorTracker e;
        // The fixed inputs sit at the ends of the range and on both sides of powers of two, where
        // the octave changes.
        std::vector<int32_t> inputs = {1, 2, 3, 127, 128, 255, 256, (1 << 23) - 1, 1 << 23, INT32_MAX};
        for (int i = 0; i < 200000; ++i) {
            // A plain uniform draw would nearly always have its top bits set. The random right
            // shift of 0 to 30 spreads the inputs over all sizes.
            inputs.push_back(any(random) >> std::uniform_int_distribution<int>(0, 30)(random));
        }
        for (int32_t x : inputs) {
            // The shift can leave 0, which has no logarithm and is checked after the loop.
            if (x <= 0) {
                continue;
            }
            e.add(melpeLog10Long(x, static_cast<int16_t>(q)), 2048.0 * std::log10(x / std::ldexp(1.0, q)), x);
        }
        std::printf("log10 long q=%d: largest error %.3f (Q11) at %lld\n", q, e.largest, static_cast<long long>(e.at));
        // The octave term (n * 2466) >> 2 and the table entries >> 2 each floor.
        EXPECT_LE(e.largest, 3.0) << "q " << q << " at " << e.at;
    }
    EXPECT_EQ(melpeLog10Long(0, 3), -32767);
    EXPECT_NEAR(melpeLog10Long(1 << 23, 23), 0, 1);
    EXPECT_NEAR(melpeLog10Long(INT32_MAX, 0), 19112, 2);  // log10(2^31) in Q11
}

// The exponent is in Q12 and the result in Qq, so for q = 7 an exponent of 4096 stands for 10 *
// 128 = 1280.
TEST(MelpeFunctionTest, PowerOfTenStaysNearTheRealPower)
{
    for (int q : {0, 7, 11, 13, 15}) {
        double largestRelative = 0;
        int64_t at = 0;
        for (int32_t x = -32768; x <= 32767; ++x) {
            const int16_t got = melpePow10(static_cast<int16_t>(x), static_cast<int16_t>(q));
            // The shift floors, so k is the whole part of the exponent for negative x too: x = -1
            // gives k = -1.
            const int k = x >> 12;
            // Exponents below -4 must give exactly 0, also in Q15 where the real value just under
            // the cut is about 3.3.
            if (k < -4) {
                ASSERT_EQ(got, 0) << x;
                continue;
            }
            // From an exponent of 5 upwards even Q0 would need 100000, so every q saturates.
            if (k > 4) {
                ASSERT_EQ(got, 32767) << x;
                continue;
            }
            const double want = std::pow(10.0, x / 4096.0) * std::ldexp(1.0, q);
            // Inside the table's range a large q can still overflow. Such results must be exactly
            // 32767 and are kept out of the error figure.
            if (want >= 32767.5) {
                ASSERT_EQ(got, 32767) << x;
                continue;
            }
            // One unit of the result plus a relative part from the Q11 table.
            const double excess = std::max(0.0, std::fabs(got - want) - 1.0) / std::max(want, 1.0);
            // The tolerance of one unit is taken off before dividing: with want = 2000 and got =
            // 2002 the excess is 1 / 2000 = 0.0005, inside the bound of 1 / 1024.
            if (excess > largestRelative) {
                largestRelative = excess;
                at = x;
            }
        }
        std::printf("pow10 q=%d: largest relative error beyond one unit %.6f at %lld\n", q, largestRelative,
                    static_cast<long long>(at));
        EXPECT_LE(largestRelative, 1.0 / 1024) << "q " << q << " at " << at;
    }
    EXPECT_EQ(melpePow10(4096, 0), 10);
    EXPECT_EQ(melpePow10(0, 11), 2048);
    // 1.0 is 32768 in Q15, one too many for 16 bits, so it saturates.
    EXPECT_EQ(melpePow10(0, 15), 32767);
    // log10(50) as the 1200 bit/s pitch memory holds it, back in Q7.
    EXPECT_EQ(melpePow10(6963, 7), 6414);
}

TEST(MelpeFunctionTest, SquareRootsStayNearTheRealRoot)
{
    for (int q : {0, 7, 15}) {
        double largest = 0;
        int64_t at = 0;
        for (int32_t x = 1; x <= 32767; ++x) {
            // Input and result share the same q: 4.0 in Q7 is 512 and its root 2.0 is 256. The
            // clamp matters at the top of Q15, where the root of 32767 would be about 32767.5.
            const double want = std::min(32767.0, std::sqrt(x / std::ldexp(1.0, q)) * std::ldexp(1.0, q));
            // Dividing by want needs no guard, as the smallest expected root in this sweep is 1,
            // at x = 1 and q = 0.
            const double excess =
                std::max(0.0, std::fabs(melpeSqrtLog(static_cast<int16_t>(x), static_cast<int16_t>(q)) - want) - 1.0) /
                want;
            if (excess > largest) {
                largest = excess;
                at = x;
            }
        }
        std::printf("sqrt log q=%d: largest relative error beyond one unit %.6f at %lld\n", q, largest,
                    static_cast<long long>(at));
        EXPECT_LE(largest, 1.0 / 512) << "q " << q << " at " << at;
    }
    // Zero is outside the sweep above and must give 0.
    EXPECT_EQ(melpeSqrtLog(0, 7), 0);

    ErrorTracker e;
    for (int32_t x = 0; x <= 32767; ++x) {
        e.add(melpeSqrtQ15(static_cast<int16_t>(x)), std::sqrt(x / 32768.0) * 32768.0, x);
    }
    std::printf("sqrt Q15: largest error %.3f at %lld\n", e.largest, static_cast<long long>(e.at));
    // The fifth-order series of sqrt(1 + y) is short of the root by about
    // 0.0006 at y = -0.5, the bottom of each octave.
    EXPECT_LE(e.largest, 20.0) << "at " << e.at;
    EXPECT_EQ(melpeSqrtQ15(0), 0);
    EXPECT_NEAR(melpeSqrtQ15(32767), 32767, 1);
    // 8192 is 0.25 in Q15 and its root 0.5 is 16384.
    EXPECT_NEAR(melpeSqrtQ15(8192), 16384, 24);
}

TEST(MelpeFunctionTest, FractionalPowerStaysNearTheRealPower)
{
    struct Setting
    {
        // The power p is in Q15; qin and qout are the scales of the input and of the result.
        int16_t p;
        int16_t qin;
        int16_t qout;
    };
    // The powers are a square root twice, a fourth root, almost 1, and an inverse square root. In
    // the first row x = 100 should give 10 * 128 = 1280.
    const Setting settings[] = {{16384, 0, 7}, {16384, 15, 15}, {8192, 0, 10}, {32767, 20, 10}, {-16384, 15, 12}};
    std::mt19937 random(9);
    std::uniform_int_distribution<int32_t> any(1, INT32_MAX);
    for (const Setting& s : settings) {
        double largest = 0;
        int64_t at = 0;
        for (int i = 0; i < 100000; ++i) {
            // The shift can leave 0, which the maximum turns into 1, since 0 is checked after the
            // loop.
            const int32_t x = std::max(1, any(random) >> std::uniform_int_distribution<int>(0, 30)(random));
            const double want = std::pow(x / std::ldexp(1.0, s.qin), s.p / 32768.0) * std::ldexp(1.0, s.qout);
            // Results near or past the 16-bit limit, or below one unit, are skipped, so this sweep
            // says nothing about saturation. The inverse root of 1 in Q15, for one, would be about
            // 181 * 4096.
            if (want > 32000.0 || want < 1.0) {
                continue;
            }
            // One unit of the result, plus a relative part from the Q11
            // logarithm scaled by the power.
            const double relative = std::max(0.0, std::fabs(melpePowLong(x, s.p, s.qin, s.qout) - want) - 1.0) / want;
            if (relative > largest) {
                largest = relative;
                at = x;
            }
        }
        std::printf("pow long p=%d qin=%d qout=%d: largest relative error %.6f at %lld\n", s.p, s.qin, s.qout,
                    largest, static_cast<long long>(at));
        EXPECT_LE(largest, 1.0 / 128) << "p " << s.p << " at " << at;
    }
    EXPECT_EQ(melpePowLong(0, 16384, 0, 7), 0);
}

TEST(MelpeFunctionTest, SineAndCosineStayNearTheRealFunctions)
{
    ErrorTracker sine;
    ErrorTracker cosine;
    // The 16-bit range is one full turn, with 32768 standing for pi. The references peak at 32767,
    // not 32768, so that both peaks fit.
    for (int32_t x = -32768; x <= 32767; ++x) {
        sine.add(melpeSinPi(static_cast<int16_t>(x)), 32767.0 * std::sin(kPi * x / 32768.0), x);
        cosine.add(melpeCosPi(static_cast<int16_t>(x)), 32767.0 * std::cos(kPi * x / 32768.0), x);
    }
    std::printf("sin: largest error %.3f at %lld; cos: %.3f at %lld\n", sine.largest, static_cast<long long>(sine.at),
                cosine.largest, static_cast<long long>(cosine.at));
    // Folding by 32767 - |x| instead of 32768 - |x| costs up to pi units.
    EXPECT_LE(sine.largest, 5.0) << "at " << sine.at;
    EXPECT_LE(cosine.largest, 5.0) << "at " << cosine.at;

    EXPECT_EQ(melpeSinPi(0), 0);
    EXPECT_EQ(melpeSinPi(16384), 32767);
    EXPECT_EQ(melpeSinPi(-16384), -32767);
    // -32768 is checked by itself because its negation does not fit 16 bits, which also keeps it
    // out of the symmetry loop below.
    EXPECT_EQ(melpeSinPi(-32768), 0);
    EXPECT_EQ(melpeCosPi(0), 32767);
    EXPECT_EQ(melpeCosPi(16384), 0);
    EXPECT_EQ(melpeCosPi(-32768), -32767);
    // Odd and even symmetry.
    for (int16_t x : {1, 100, 5000, 16383, 20000, 32767}) {
        EXPECT_EQ(melpeSinPi(static_cast<int16_t>(-x)), -melpeSinPi(x)) << x;
        EXPECT_EQ(melpeCosPi(static_cast<int16_t>(-x)), melpeCosPi(x)) << x;
    }
}

// Every level the quantiser produces over the whole input range, by index.
std::vector<std::pair<int, int>> sweepLevels(int16_t qmin, int16_t qmax, int16_t nlev, int16_t nlevQ, int extended,
                                             int16_t shift)
{
    // The set drops repeats and sorts by index, so entry i belongs to index i as long as each
    // index has one level. An index with two levels would raise the size, which the callers check.
    std::set<std::pair<int, int>> seen;
    for (int32_t v = -32768; v <= 32767; ++v) {
        // The quantiser replaces value with the chosen level, so each input needs a fresh copy.
        // Starting index at -1 makes a call that sets no index visible.
        int16_t value = static_cast<int16_t>(v);
        int16_t index = -1;
        melpeQuantizeUniform(value, index, qmin, qmax, nlev, nlevQ, extended, shift);
        seen.insert({index, value});
    }
    return {seen.begin(), seen.end()};
}

TEST(MelpeFunctionTest, PitchQuantiserHas99LevelsFrom5329)
{
    // log10 20 .. log10 160 in Q12, 98 steps (25088 = 98 in Q8), shift 7.
    const int64_t step = (int64_t{9028 - 5329} * 32768) / 25088;  // Q19
    const auto levels = sweepLevels(5329, 9028, 98, 25088, 1, 7);
    // 98 steps have 99 end points.
    ASSERT_EQ(levels.size(), 99u);
    for (int i = 0; i <= 98; ++i) {
        // The step is 4831, about 37.74 units with 7 fraction bits. The fraction is dropped only
        // after the multiplication: level 1 is (682112 + 4831) >> 7 = 5366.
        const int64_t level = (int64_t{5329} * 128 + i * step) >> 7;
        EXPECT_EQ(levels[i].first, i);
        EXPECT_EQ(levels[i].second, level) << i;
        // Each level quantises to itself and dequantises from its index.
        int16_t value = static_cast<int16_t>(level);
        int16_t index = -1;
        melpeQuantizeUniform(value, index, 5329, 9028, 98, 25088, 1, 7);
        EXPECT_EQ(index, i);
        EXPECT_EQ(value, level);
        int16_t decoded = 0;
        melpeDequantizeUniform(static_cast<int16_t>(i), decoded, 5329, 9028, 25088, 7);
        EXPECT_EQ(decoded, level) << i;
    }
    EXPECT_EQ(levels.front().second, 5329);
    // The floored step leaves the last level a little short of 9028: (682112 + 98 * 4831) >> 7 is
    // 9027.
    EXPECT_GE(levels.back().second, 9027);
    EXPECT_LE(levels.back().second, 9028);

    // In range, the chosen level is the nearest one (ties go up).
    for (int32_t v = 5329; v <= 9028; ++v) {
        int16_t value = static_cast<int16_t>(v);
        int16_t index = 0;
        melpeQuantizeUniform(value, index, 5329, 9028, 98, 25088, 1, 7);
        // Distances are in 1/128 of a unit. Half a step is the most a nearest level can be away,
        // and 128 allows one unit for rounding.
        ASSERT_LE(std::abs(int64_t{v} * 128 - (int64_t{5329} * 128 + index * step)), step / 2 + 128) << v;
    }
}

TEST(MelpeFunctionTest, GainQuantiserHas32LevelsOf553)
{
    // 10 dB .. 77 dB in Q8, 31 steps (31744 = 31 in Q10), shift 5.
    const auto levels = sweepLevels(2560, 19712, 31, 31744, 0, 5);
    ASSERT_EQ(levels.size(), 32u);
    const int64_t step = (int64_t{19712 - 2560} * 32768) / 31744;  // Q13
    for (int i = 0; i <= 31; ++i) {
        EXPECT_EQ(levels[i].first, i);
        // With extended at 0 the levels are whole multiples of 553, although the exact step is
        // about 553.28.
        EXPECT_EQ(levels[i].second, 2560 + 553 * i) << i;
        int16_t value = static_cast<int16_t>(2560 + 553 * i);
        int16_t index = -1;
        melpeQuantizeUniform(value, index, 2560, 19712, 31, 31744, 0, 5);
        EXPECT_EQ(index, i);
        int16_t decoded = 0;
        melpeDequantizeUniform(static_cast<int16_t>(i), decoded, 2560, 19712, 31744, 5);
        // The dequantiser keeps the fraction of the step, so its result can lie above the
        // quantiser's level for the same index: index 31 decodes to 19711, while the quantiser
        // gives 19703.
        EXPECT_EQ(decoded, (i * step + int64_t{2560} * 32) >> 5) << i;
    }
}

}  // namespace
