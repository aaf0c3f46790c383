// Every generated table against its rule, evaluated here in long double, and
// every sample value the codec's tuning quotes.
#include "engine/codecs/melpe/MelpeTables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

// Taken from acos(-1) in long double, so the angles are formed at the same precision as the
// expected values and rounding errors rarely reach a floor or lround.
const long double kPi = std::acos(-1.0L);

// Copies the first n entries into ints, so tables of different element types compare with plain
// literals. The table must hold at least n entries, because nothing checks the range.
template <typename Table>
std::vector<int> head(const Table& table, size_t n)
{
    return std::vector<int>(table.begin(), table.begin() + n);
}

TEST(MelpeTablesTest, LogarithmTableHoldsFloorsOfQ13)
{
    const auto& t = melpeTables().log10Table;
    for (int i = 0; i < 256; ++i) {
        // Entry i holds the logarithm of i + 1, which keeps log10(0) out of the table; index 9
        // therefore stands for 10 and gives exactly 8192.
        ASSERT_EQ(t[i], static_cast<int>(std::floor(8192.0L * std::log10(static_cast<long double>(i + 1))))) << i;
    }
    // The nearest integers would be 3909 and 5726.
    EXPECT_EQ(head(t, 5), (std::vector<int>{0, 2466, 3908, 4932, 5725}));
    EXPECT_EQ(t[9], 8192);
    EXPECT_EQ(t[99], 16384);
}

TEST(MelpeTablesTest, PowerTableHoldsFloorsOfQ11)
{
    const auto& t = melpeTables().pow10Table;
    // 257 entries: the last is the end point 10^1, or 10 * 2048 = 20480.
    for (int i = 0; i <= 256; ++i) {
        ASSERT_EQ(t[i], static_cast<int>(std::floor(2048.0L * std::pow(10.0L, i / 256.0L)))) << i;
    }
    // The nearest integer would be 2067.
    EXPECT_EQ(head(t, 3), (std::vector<int>{2048, 2066, 2085}));
    EXPECT_EQ(t[256], 20480);
}

TEST(MelpeTablesTest, SineAndCosineTablesHoldNearestQ15)
{
    const auto& s = melpeTables().sineTable;
    const auto& c = melpeTables().cosineTable;
    // 129 points cover 0 to pi/2 with both ends included. The scale is 32767 because 32768 would
    // not fit in 16 signed bits.
    for (int i = 0; i <= 128; ++i) {
        ASSERT_EQ(s[i], std::lround(32767.0L * std::sin(kPi * i / 256.0L))) << i;
        ASSERT_EQ(c[i], std::lround(32767.0L * std::cos(kPi * i / 256.0L))) << i;
        ASSERT_EQ(s[i], c[128 - i]) << i;
    }
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[128], 32767);
    EXPECT_EQ(c[0], 32767);
    EXPECT_EQ(c[128], 0);
}

TEST(MelpeTablesTest, AnalysisWindowIsTheTruncatedHamming)
{
    const auto& w = melpeTables().analysisWindow;
    for (int i = 0; i < 200; ++i) {
        const long double hamming = 0.54L - 0.46L * std::cos(2.0L * kPi * i / 199.0L);
        // The divisor 199 puts the peak between samples 99 and 100, so the scale of 32768 never
        // yields 32768 itself: both middle samples come to about 32766.1 and floor to 32766.
        ASSERT_EQ(w[i], static_cast<int>(std::floor(32768.0L * hamming))) << i;
        ASSERT_EQ(w[i], w[199 - i]) << i;
    }
    // The nearest integers to 32767 w would be 2629 and 32765 here.
    EXPECT_EQ(head(w, 3), (std::vector<int>{2621, 2628, 2651}));
    EXPECT_EQ(w[99], 32766);
    EXPECT_EQ(w[100], 32766);
    EXPECT_EQ(w[198], 2628);
    EXPECT_EQ(w[199], 2621);
}

TEST(MelpeTablesTest, TwiddlesAreNearestQ15OfTheHalfCircle)
{
    const auto& t = melpeTables().twiddles;
    for (int k = 0; k < 256; ++k) {
        const long double theta = 2.0L * kPi * k / 512.0L;
        const long cosine = std::lround(32767.0L * std::cos(theta));
        const long sine = std::lround(32767.0L * std::sin(theta));
        // Cosine and sine alternate at 2k and 2k + 1. Up to a quarter turn they must match
        // exactly; beyond it each may differ from the nearest value by up to 5.
        if (k <= 128) {
            ASSERT_EQ(t[2 * k], cosine) << k;
            ASSERT_EQ(t[2 * k + 1], sine) << k;
        } else {
            ASSERT_LE(std::labs(t[2 * k] - cosine), 5) << k;
            ASSERT_LE(std::labs(t[2 * k + 1] - sine), 5) << k;
        }
    }
    EXPECT_EQ(t[0], 32767);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[256], 0);      // k = 128: cos(pi/2)
    EXPECT_EQ(t[257], 32767);  // sin(pi/2)
}

TEST(MelpeTablesTest, BitReversalHas120Swaps)
{
    const auto& swaps = melpeTables().bitReversalSwaps;
    ASSERT_EQ(swaps.size(), 120u);
    EXPECT_EQ(swaps[0], (std::array<uint8_t, 2>{1, 128}));
    EXPECT_EQ(swaps[1], (std::array<uint8_t, 2>{2, 64}));
    EXPECT_EQ(swaps[2], (std::array<uint8_t, 2>{3, 192}));
    EXPECT_EQ(swaps[3], (std::array<uint8_t, 2>{4, 32}));
    std::vector<int> touched(256, 0);
    int previous = -1;
    for (const auto& swap : swaps) {
        int reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (swap[0] & (1 << bit)) {
                // Bit b moves to bit 7 - b: 3 has bits 0 and 1 set, giving 128 + 64 = 192.
                reversed |= 0x80 >> bit;
            }
        }
        EXPECT_EQ(swap[1], reversed) << int{swap[0]};
        // Strictly smaller first indices leave out fixed points and keep a pair from appearing
        // again reversed, which would undo the swap.
        EXPECT_LT(swap[0], swap[1]);
        EXPECT_GT(swap[0], previous);
        previous = swap[0];
        touched[swap[0]] += 1;
        touched[swap[1]] += 1;
    }
    // Every position that is not its own reverse moves exactly once.
    int fixedPoints = 0;
    for (int i = 0; i < 256; ++i) {
        fixedPoints += touched[i] == 0 ? 1 : 0;
        EXPECT_LE(touched[i], 1) << i;
    }
    // An 8-bit palindrome is set by its upper four bits, so 16 positions stay put and (256 - 16) /
    // 2 = 120 swaps remain.
    EXPECT_EQ(fixedPoints, 16);
}

TEST(MelpeTablesTest, PowersOfTenByExponent)
{
    for (int k = -4; k <= 4; ++k) {
        const long double value = std::ldexp(static_cast<long double>(kMelpePow10Mantissa[k + 4]),
                                             -kMelpePow10Shift[k + 4]);
        // The ratio makes the tolerance relative; an absolute 1e-4 would be as large as the value
        // itself at k = -4.
        EXPECT_NEAR(value / std::pow(10.0L, k), 1.0L, 1e-4L) << k;
    }
}

}  // namespace
