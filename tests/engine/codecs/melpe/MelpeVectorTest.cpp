// Vector operations against element-wise references computed here.
#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace
{

using Samples = std::vector<int16_t>;

// Going through unsigned keeps just the low 16 bits, so 32768 becomes -32768.
int16_t wrap16(int64_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
}

// Saturates where wrap16 would fold over: 32768 becomes 32767.
int16_t clamp16(int64_t v)
{
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// Needs n of at least 4, because the first four elements are overwritten unconditionally. Two
// vectors made here hold the same extremes at the same index, so -32768 meets -32768 in the sums
// and products.
Samples randomSamples(std::mt19937& random, int n)
{
    std::uniform_int_distribution<int> any(-32768, 32767);
    Samples v(n);
    for (auto& x : v) {
        x = static_cast<int16_t>(any(random));
    }
    // Every vector also carries the extremes.
    v[0] = -32768;
    v[1] = 32767;
    v[2] = 0;
    v[3] = -1;
    return v;
}

TEST(MelpeVectorTest, ElementWiseOperationsMatchTheirDefinitions)
{
    std::mt19937 random(7);
    // An odd length leaves a remainder for a routine that works in even-sized blocks.
    constexpr int n = 257;
    for (int round = 0; round < 20; ++round) {
        const Samples a = randomSamples(random, n);
        const Samples b = randomSamples(random, n);
        const int16_t f = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(random));
        // The weights 0 and 32767 are left out because the truncating formula below does not hold
        // there; InterpolationEndsAreExact covers them.
        const int16_t w = static_cast<int16_t>(std::uniform_int_distribution<int>(1, 32766)(random));

        // The in-place operations get copies, since a is still needed for the expected values.
        Samples sum = a;
        melpeAddSat(sum.data(), b.data(), n);
        Samples q15 = a;
        melpeScaleQ15(q15.data(), f, n);
        Samples q13 = a;
        melpeScaleQ13Sat(q13.data(), f, n);
        Samples windowed(n);
        melpeWindow(a.data(), b.data(), windowed.data(), n);
        Samples mixed(n);
        melpeInterpolateVector(a.data(), b.data(), mixed.data(), w, n);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(sum[i], clamp16(int64_t{a[i]} + b[i]));
            // The result leaves 16 bits only when both factors are -32768: 2^30 >> 15 is 32768,
            // which wraps to -32768.
            ASSERT_EQ(q15[i], wrap16((int64_t{a[i]} * f) >> 15));
            // A factor of 8192 stands for one here, so larger factors can overflow: 16384 * 16384
            // >> 13 is 32768, clamped to 32767.
            ASSERT_EQ(q13[i], clamp16((int64_t{a[i]} * f) >> 13));
            ASSERT_EQ(windowed[i], wrap16((int64_t{b[i]} * a[i]) >> 15));
            // Each product is shifted before the addition, and the order shows in the result: w =
            // 8192, a = 1, b = 3 gives 0 + 0, while shifting the joint sum would give 1.
            ASSERT_EQ(mixed[i], wrap16(((int64_t{w} * b[i]) >> 15) + ((int64_t{a[i]} * (32767 - w)) >> 15)));
        }
        ASSERT_EQ(melpeInterpolateScalar(a[5], b[5], w),
                  wrap16((((32767 - int64_t{w}) * a[5]) >> 15) + ((int64_t{b[5]} * w) >> 15)));

        for (int s = 0; s <= 16; ++s) {
            Samples left(n);
            Samples right(n);
            Samples both(n);
            Samples bothLeft(n);
            melpeShiftLeftSat(left.data(), a.data(), s, n);
            melpeShiftVector(right.data(), a.data(), s, n);
            // melpeShiftSat takes a signed count: positive shifts right, negative shifts left with
            // saturation.
            melpeShiftSat(both.data(), a.data(), s, n);
            melpeShiftSat(bothLeft.data(), a.data(), -s, n);
            for (int i = 0; i < n; ++i) {
                // Multiplying by a power of two in 64 bits avoids left-shifting a negative value
                // and leaves room for a shift of 16.
                ASSERT_EQ(left[i], clamp16(int64_t{a[i]} * (int64_t{1} << s)));
                ASSERT_EQ(right[i], int64_t{a[i]} >> s);
                ASSERT_EQ(both[i], int64_t{a[i]} >> s);
                // At 15 and beyond only the sign's full scale is left.
                ASSERT_EQ(bothLeft[i], clamp16(int64_t{a[i]} * (int64_t{1} << s))) << "shift " << -s;
            }
        }
    }
}

TEST(MelpeVectorTest, InterpolationEndsAreExact)
{
    const Samples oldValues = {-32768, -1, 0, 1, 32767};
    const Samples newValues = {32767, 5, -7, -32768, 0};
    Samples out(5);
    melpeInterpolateVector(oldValues.data(), newValues.data(), out.data(), 0, 5);
    EXPECT_EQ(out, oldValues);
    // Full weight must return the new values untouched; the two-product formula would turn 5 into
    // 5 * 32767 >> 15 = 4.
    melpeInterpolateVector(oldValues.data(), newValues.data(), out.data(), 32767, 5);
    EXPECT_EQ(out, newValues);
}

TEST(MelpeVectorTest, ReductionsHandleTheExtremes)
{
    struct Case
    {
        const char* name;
        Samples x;
        int32_t maxAbs;
        int32_t sumAbs;
        int32_t energy;  // d = 0
    };
    // Energy is capped at 2^30 - 1 = 1073741823. The second row reaches 2^30 + 9 and is capped,
    // while 32767 squared plus 1 stays below and is exact.
    const Case cases[] = {
        {"empty", {}, 0, 0, 0},
        {"-32768 counts 32768 in the maximum, 32767 in the sum", {-32768, 3}, 32768, 32770, 1073741823},
        {"mixed signs", {-3, 4, -5}, 5, 12, 50},
        {"just below 2^30", {32767, 1}, 32767, 32768, 1073676289 + 1},
        {"a sum reaching 2^30 is capped", {32767, 32767, 32767, 32767}, 32767, 131068, 1073741823},
        {"a sum that would wrap 32 bits is capped", Samples(8, -32768), 32768, 262136, 1073741823},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.x.size());
        EXPECT_EQ(melpeMaxAbs(c.x.data(), n), c.maxAbs) << c.name;
        EXPECT_EQ(melpeSumAbs(c.x.data(), n), c.sumAbs) << c.name;
        EXPECT_EQ(melpeEnergy(c.x.data(), n, 0), c.energy) << c.name;
        // A d of 1 doubles the already capped energy, at most 2147483646, which still fits a
        // signed 32-bit result.
        EXPECT_EQ(melpeEnergy(c.x.data(), n, 1), int64_t{c.energy} * 2) << c.name;
    }
    // A negative count must give zero without reading through the null pointer.
    EXPECT_EQ(melpeSumAbs(nullptr, -3), 0);
}

TEST(MelpeVectorTest, CopyRunsFrontToBackOverAnOverlap)
{
    // Shifting a history down by copying from later in the same array.
    Samples v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Running back to front would overwrite v[6] with 9 before it is read for v[3]. The last three
    // elements lie outside the destination and keep their values.
    melpeCopy(v.data(), v.data() + 3, 7);
    EXPECT_EQ(v, (Samples{3, 4, 5, 6, 7, 8, 9, 7, 8, 9}));
    // Zero and negative counts must leave the array as it was.
    melpeCopy(v.data(), v.data() + 1, 0);
    melpeCopy(v.data(), v.data() + 1, -5);
    EXPECT_EQ(v, (Samples{3, 4, 5, 6, 7, 8, 9, 7, 8, 9}));
    melpeFill(v.data() + 2, -9, 3);
    melpeZero(v.data() + 8, 2);
    EXPECT_EQ(v, (Samples{3, 4, -9, -9, -9, 8, 9, 7, 0, 0}));
}

TEST(MelpeVectorTest, BoundedInterpolationFollowsTheLineBetweenItsEnds)
{
    struct Case
    {
        int16_t x, x1, x2, y1, y2;
    };
    const Case cases[] = {
        {100, 200, 600, 0, 32767},  {200, 200, 600, 0, 32767},   {600, 200, 600, 0, 32767},
        {900, 200, 600, 0, 32767},  {400, 200, 600, 0, 32767},   {201, 200, 600, 0, 32767},
        {599, 200, 600, 0, 32767},  {3000, 2560, 7680, 0, 32767}, {5000, 2560, 7680, 1000, 30000},
        {300, 200, 600, 32767, 0},  // a falling line stays at y1 inside the interval
    };
    for (const Case& c : cases) {
        int64_t expected;
        if (c.x <= c.x1) {
            expected = c.y1;
        } else if (c.x >= c.x2) {
            expected = c.y2;
        } else {
            // The shift drops low bits before the division, so the reference is coarser than an
            // exact line: x = 400 in 200..600 gives a = 199 and 199 * 32768 / 400 = 16302, not
            // 16383.
            const int64_t a = ((int64_t{c.y2} - c.y1) * (c.x - c.x1)) >> 15;
            const int64_t b = int64_t{c.x2} - c.x1;
            // Both end cases are handled above, so x lies strictly between x1 and x2 and b cannot
            // be zero. For x = 300 on the falling line a is -100, which yields y1.
            expected = c.y1 + (a < 0 ? 0 : (a * 32768) / b);
        }
        EXPECT_EQ(melpeInterpolateBounded(c.x, c.x1, c.x2, c.y1, c.y2), expected) << c.x << " in " << c.x1 << ".." << c.x2;
    }
}

}  // namespace
