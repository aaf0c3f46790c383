// Linear-prediction conversions and filters against double-precision models
// written here from the textbook definitions.
#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace
{

const double kPi = std::acos(-1.0);

using Poly = std::vector<double>;

Poly multiply(const Poly& a, const Poly& b)
{
    Poly out(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            out[i + j] += a[i] * b[j];
        }
    }
    return out;
}

// a1..a10 of A(z) = (P(z) + Q(z)) / 2, with P = (1 + z^-1) times the factors
// of the 1st, 3rd, ... LSF and Q = (1 - z^-1) times those of the 2nd, 4th ...
std::array<double, 10> lsfToLpcModel(const std::array<int16_t, 10>& lsf)
{
    Poly p = {1.0, 1.0};
    Poly q = {1.0, -1.0};
    for (int i = 0; i < 10; ++i) {
        const double c = std::cos(kPi * lsf[i] / 32768.0);
        const Poly factor = {1.0, -2.0 * c, 1.0};
        (i % 2 == 0 ? p : q) = multiply(i % 2 == 0 ? p : q, factor);
    }
    std::array<double, 10> a{};
    for (int k = 1; k <= 10; ++k) {
        a[k - 1] = 0.5 * (p[k] + q[k]);
    }
    return a;
}

// Step-down recursion in double: reflection coefficients and prod(1 - k^2).
std::array<double, 10> reflectionModel(std::array<double, 10> a, double& energy)
{
    std::array<double, 10> k{};
    energy = 1.0;
    for (int m = 10; m >= 1; --m) {
        const double km = a[m - 1];
        k[m - 1] = km;
        energy *= 1.0 - km * km;
        std::array<double, 10> lower{};
        for (int j = 1; j < m; ++j) {
            lower[j - 1] = (a[j - 1] - km * a[m - j - 1]) / (1.0 - km * km);
        }
        a = lower;
    }
    return k;
}

// Sorted LSF sets at least 400 (50 Hz) apart whose filters fit Q12.
std::vector<std::array<int16_t, 10>> randomLsfSets(int count)
{
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> any(400, 32300);
    std::vector<std::array<int16_t, 10>> sets;
    while (static_cast<int>(sets.size()) < count) {
        std::array<int16_t, 10> lsf{};
        for (auto& f : lsf) {
            f = static_cast<int16_t>(any(random));
        }
        std::sort(lsf.begin(), lsf.end());
        bool spaced = true;
        for (int i = 1; i < 10; ++i) {
            spaced = spaced && lsf[i] - lsf[i - 1] >= 400;
        }
        if (!spaced) {
            continue;
        }
        const auto a = lsfToLpcModel(lsf);
        if (std::all_of(a.begin(), a.end(), [](double v) { return std::fabs(v) < 7.9; })) {
            sets.push_back(lsf);
        }
    }
    return sets;
}

TEST(MelpeLinearPredictionTest, LsfToLpcAgreesWithTheDoubleConversion)
{
    // The polynomial arithmetic is exact to a unit; what is left comes from
    // the table cosines (up to 5 Q15 units each), which the coefficients sum
    // in products, so the allowance grows with the filter's size.
    double largest = 0;
    for (auto lsf : randomLsfSets(2000)) {
        const auto model = lsfToLpcModel(lsf);
        double size = 0;
        for (double v : model) {
            size += std::fabs(v);
        }
        const auto sorted = lsf;
        // Reversed input must come out sorted and convert the same.
        std::reverse(lsf.begin(), lsf.end());
        int16_t a[10];
        melpeLsfToLpc(lsf.data(), a);
        ASSERT_EQ(lsf, sorted);
        for (int k = 0; k < 10; ++k) {
            const double error = std::fabs(a[k] - model[k] * 4096.0);
            largest = std::max(largest, error);
            ASSERT_LE(error, 1.0 + size) << "a" << k + 1;
        }
    }
    std::printf("LSF to LPC: largest error %.3f (Q12)\n", largest);
}

TEST(MelpeLinearPredictionTest, ReflectionCoefficientsAgreeWithTheDoubleRecursion)
{
    double largestK = 0;
    double largestE = 0;
    int checked = 0;
    for (const auto& lsf : randomLsfSets(2000)) {
        const auto model = lsfToLpcModel(lsf);
        std::array<int16_t, 10> a{};
        std::array<double, 10> exact{};
        for (int i = 0; i < 10; ++i) {
            a[i] = static_cast<int16_t>(std::lround(model[i] * 4096.0));
            exact[i] = a[i] / 4096.0;
        }
        double energy = 0;
        const auto k = reflectionModel(exact, energy);
        ++checked;
        int16_t got[10];
        const int16_t e = melpeLpcToReflection(a.data(), got);
        for (int i = 0; i < 10; ++i) {
            const double error = std::fabs(got[i] - k[i] * 32768.0);
            largestK = std::max(largestK, error);
            // The output keeps the Q12 reading of each coefficient, so one
            // Q12 unit (8) at most, as where |k| rounds to 1 and is clamped
            // to 4095.
            ASSERT_LE(error, 8.5) << "k" << i + 1;
        }
        const double errorE = std::fabs(e - energy * 32768.0);
        largestE = std::max(largestE, errorE);
        // Ten Q15 factors, each from the Q12 reading of k, each product floored.
        ASSERT_LE(errorE, 16.0);
    }
    std::printf("LPC to reflection over %d sets: largest k error %.2f, E error %.2f (Q15)\n", checked, largestK,
                largestE);
    EXPECT_EQ(checked, 2000);
}

TEST(MelpeLinearPredictionTest, ReflectionClampsCoefficientsOfOneOrMore)
{
    // Reference: the recursion in integers with only a10 nonzero, so every
    // lower order has k = 0 and the factor ((2^25 - 1) << 6) >> 16.
    const int64_t unitFactor = ((int64_t{1} << 25) - 1) * 64 >> 16;
    struct Case
    {
        int16_t a10;
        int16_t k10;
        int64_t factor;
    };
    const Case cases[] = {
        {5000, 32760, 15},
        {-5000, -32760, 15},
        {4096, 32760, 15},
        {-4096, -32760, 15},
        {4095, 32760, (((int64_t{1} << 25) - 1 - 2 * 4095 * 4095) * 64) >> 16},
        {-2048, -16384, (((int64_t{1} << 25) - 1 - 2 * 2048 * 2048) * 64) >> 16},
    };
    for (const Case& c : cases) {
        int16_t a[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, c.a10};
        int16_t k[10];
        const int16_t e = melpeLpcToReflection(a, k);
        int64_t expected = (int64_t{32767} * c.factor) >> 15;
        for (int m = 0; m < 9; ++m) {
            expected = (expected * unitFactor) >> 15;
        }
        EXPECT_EQ(k[9], c.k10) << c.a10;
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(k[i], 0) << c.a10 << " k" << i + 1;
        }
        EXPECT_EQ(e, expected) << c.a10;
        EXPECT_EQ(a[9], c.a10) << "the input is left alone";
    }
}

TEST(MelpeLinearPredictionTest, SpacingLeavesASpacedSetAlone)
{
    const std::vector<std::array<int16_t, 10>> spaced = {
        {1000, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 25000, 28000},
        {800, 1600, 2400, 3200, 4000, 4800, 5600, 6400, 7200, 8000},
        {0, 800, 1600, 2400, 3200, 28000, 29000, 30000, 31000, 32767},
    };
    for (auto lsf : spaced) {
        const auto before = lsf;
        melpeLsfSpacing(lsf.data(), 800);
        EXPECT_EQ(lsf, before);
    }
}

TEST(MelpeLinearPredictionTest, SpacingMovesEqualNeighboursApartSymmetrically)
{
    std::array<int16_t, 10> lsf = {1000, 4000, 7000, 10000, 13000, 13000, 16000, 19000, 22000, 25000};
    melpeLsfSpacing(lsf.data(), 800);
    EXPECT_EQ(lsf, (std::array<int16_t, 10>{1000, 4000, 7000, 10000, 12600, 13400, 16000, 19000, 22000, 25000}));

    // Unsorted input is sorted first; delta 0 only sorts.
    std::array<int16_t, 10> shuffled = {25000, 1000, 13000, 4000, 22000, 7000, 19000, 10000, 16000, 13000};
    melpeLsfSpacing(shuffled.data(), 0);
    EXPECT_EQ(shuffled, (std::array<int16_t, 10>{1000, 4000, 7000, 10000, 13000, 13000, 16000, 19000, 22000, 25000}));

    // At the top the upper one never passes 32767 and the set stays sorted.
    std::array<int16_t, 10> top = {1000, 4000, 7000, 10000, 13000, 16000, 19000, 25000, 32700, 32700};
    melpeLsfSpacing(top.data(), 800);
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
    EXPECT_LE(top[9], 32767);
    EXPECT_GE(top[9] - top[8], 400);
    EXPECT_EQ(top[7], 25000);
}

TEST(MelpeLinearPredictionTest, BandwidthExpansionScalesByPowersOfGamma)
{
    const int16_t a[10] = {-8000, 12000, -6000, 3000, 32767, -32768, 100, -100, 4096, -4096};
    for (int16_t gamma : {32767, 30802, 29491, 16384}) {
        int16_t out[10];
        melpeBandwidthExpand(a, out, gamma);
        for (int k = 1; k <= 10; ++k) {
            const double want = a[k - 1] * std::pow(gamma / 32768.0, k);
            // gamma^k floors at each of its k products.
            EXPECT_NEAR(out[k - 1], want, 5.0) << "gamma " << gamma << " k " << k;
        }
    }
}

TEST(MelpeLinearPredictionTest, Fir10GivesTheSameInPlaceAsOutOfPlace)
{
    std::mt19937 random(77);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> coefficient(-12000, 12000);
    for (int round = 0; round < 50; ++round) {
        std::vector<int16_t> signal(10 + 200);
        for (auto& s : signal) {
            s = static_cast<int16_t>(any(random) >> (round % 4));
        }
        int16_t a[10];
        for (auto& c : a) {
            c = static_cast<int16_t>(coefficient(random));
        }
        const int n = 200;
        std::vector<int16_t> out(n);
        melpeFir10(signal.data() + 10, a, out.data(), n);
        for (int i = 0; i < n; ++i) {
            int64_t acc = int64_t{4096} * signal[10 + i] + 2048;
            for (int k = 1; k <= 10; ++k) {
                acc += int64_t{a[k - 1]} * signal[10 + i - k];
            }
            ASSERT_EQ(out[i], std::clamp<int64_t>(acc >> 12, -32768, 32767)) << i;
        }
        std::vector<int16_t> inPlace = signal;
        melpeFir10(inPlace.data() + 10, a, inPlace.data() + 10, n);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), inPlace.begin() + 10));
        ASSERT_TRUE(std::equal(signal.begin(), signal.begin() + 10, inPlace.begin())) << "history untouched";
    }
}

// The encoder's input high-pass: three sections in Q13.
const MelpeBiquadCoefficients kHighPass[3] = {
    {8192, -16376, 8192, 15729, -7569},
    {8192, -16370, 8192, 16111, -7959},
    {7353, -14706, 7353, 15520, -7353},
};

// The same recurrence in double on the masked inputs, no rounding inside.
struct SectionModel
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double step(const MelpeBiquadCoefficients& c, double x)
    {
        const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 + (c.a1 * y1 + c.a2 * y2) / 8192.0;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y / 8192.0;
    }
};

TEST(MelpeLinearPredictionTest, BiquadFollowsTheExactRecurrenceAcrossCalls)
{
    std::mt19937 random(31);
    std::uniform_int_distribution<int> any(-12000, 12000);
    MelpeBiquadMemory memory[3] = {};
    SectionModel model[3];
    double largest = 0;
    for (int frame = 0; frame < 20; ++frame) {
        int16_t x[180];
        for (auto& s : x) {
            s = static_cast<int16_t>(any(random));
        }
        std::vector<double> want(x, x + 180);
        for (int section = 0; section < 3; ++section) {
            for (double& v : want) {
                // The section sees its input with the lowest bit cleared.
                v = model[section].step(kHighPass[section], std::floor(v / 2.0) * 2.0);
            }
            melpeBiquad(x, kHighPass[section], memory[section]);
            for (int i = 0; i < 180; ++i) {
                largest = std::max(largest, std::fabs(x[i] - want[i]));
                // Keep the model on the fixed-point path so errors do not
                // compound through the next section's input.
                want[i] = x[i];
            }
        }
    }
    std::printf("biquad: largest error %.3f\n", largest);
    EXPECT_LE(largest, 2.0);
}

TEST(MelpeLinearPredictionTest, InputHighPassKeepsSpeechAndDropsHum)
{
    const auto gainAt = [](double hz) {
        MelpeBiquadMemory memory[3] = {};
        double inEnergy = 0;
        double outEnergy = 0;
        for (int frame = 0; frame < 40; ++frame) {
            int16_t x[180];
            for (int i = 0; i < 180; ++i) {
                x[i] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * kPi * hz * (frame * 180 + i) / 8000.0)));
            }
            double in = 0;
            for (int16_t s : x) {
                in += static_cast<double>(s) * s;
            }
            for (int section = 0; section < 3; ++section) {
                melpeBiquad(x, kHighPass[section], memory[section]);
            }
            if (frame >= 20) {  // after the filter has settled
                inEnergy += in;
                for (int16_t s : x) {
                    outEnergy += static_cast<double>(s) * s;
                }
            }
        }
        return 10.0 * std::log10(outEnergy / inEnergy);
    };
    EXPECT_NEAR(gainAt(1000.0), 0.0, 0.3);
    EXPECT_NEAR(gainAt(150.0), 0.0, 0.3);
    EXPECT_LT(gainAt(50.0), -30.0);

    // A constant input decays toward zero.
    MelpeBiquadMemory memory[3] = {};
    int16_t x[180];
    for (int frame = 0; frame < 10; ++frame) {
        std::fill(std::begin(x), std::end(x), int16_t{8000});
        for (int section = 0; section < 3; ++section) {
            melpeBiquad(x, kHighPass[section], memory[section]);
        }
    }
    EXPECT_LE(std::abs(x[179]), 2);
}

}  // namespace
