// The saturating operators against references computed here in 64-bit
// integers from their definitions (clamp of the exact result, floor shifts).
#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace
{

// Takes 64 bits so that the caller can pass the exact result; clamping a value that had already
// wrapped would hide the overflow under test.
int64_t clamp16(int64_t v)
{
    return std::clamp<int64_t>(v, -32768, 32767);
}

int64_t clamp32(int64_t v)
{
    return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

// Exact x * 2^k in 64 bits; k is capped at 32, already beyond every clamp
// and still inside 64 bits for a 32-bit x.
int64_t times2(int64_t x, int k)
{
    // Multiplying keeps negative x well defined where a left shift might not be. At the cap the
    // extreme is INT32_MIN * 2^32 = -2^63, which just fits.
    return x * (int64_t{1} << std::min(k, 32));
}

int64_t floorShift(int64_t x, int k)
{
    // The right shift of a negative number rounds down, so -3 >> 1 is -2 and -1 stays -1. The cap
    // avoids shift counts of 64 or more, which are undefined.
    return x >> std::min(k, 62);
}

int64_t refShl16(int64_t x, int s)
{
    // A negative count shifts the other way. Stopping at 16 loses nothing, because a 16-bit value
    // has by then become 0 or -1.
    return s >= 0 ? clamp16(times2(x, s)) : floorShift(x, std::min(-s, 16));
}

int64_t refShr16(int64_t x, int s)
{
    // Capping the left shift at 16 is also enough: any nonzero 16-bit value times 65536 is already
    // beyond the clamp.
    return s >= 0 ? floorShift(x, s) : clamp16(times2(x, std::min(-s, 16)));
}

int64_t refShl32(int64_t x, int s)
{
    return s >= 0 ? clamp32(times2(x, s)) : floorShift(x, std::min(-s, 32));
}

int64_t refShr32(int64_t x, int s)
{
    return s >= 0 ? floorShift(x, s) : clamp32(times2(x, std::min(-s, 32)));
}

// Bits needed below the sign: the normalisation shift is what is left.
int64_t refNorm(int64_t x, int width)
{
    // Zero is a convention of its own: the formula below would give 15 or 31, but the operators
    // return 0.
    if (x == 0) {
        return 0;
    }
    // Negative values are mapped to -(x + 1), which also avoids negating the minimum. This gives
    // -16384 one more shift than 16384: 16383 needs 14 bits and leaves 1, while 16384 needs 15 and
    // leaves 0.
    const uint64_t magnitude = static_cast<uint64_t>(x < 0 ? -(x + 1) : x);
    return width - 1 - std::bit_width(magnitude);
}

std::vector<int16_t> edges16()
{
    std::vector<int16_t> v = {0, 1, -1, 32767, -32768, 32766, -32767};
    // Takes each power of two with its two neighbours in both signs, the places where a bit count
    // or a clamp changes. Stopping at 2^14 keeps all of them within 16 bits; repeated small values
    // do no harm.
    for (int k = 1; k < 15; ++k) {
        const int p = 1 << k;
        for (int d : {-1, 0, 1}) {
            v.push_back(static_cast<int16_t>(p + d));
            v.push_back(static_cast<int16_t>(-p + d));
        }
    }
    return v;
}

std::vector<int32_t> edges32()
{
    std::vector<int32_t> v = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
    for (int k = 1; k < 31; ++k) {
        const int64_t p = int64_t{1} << k;
        for (int d : {-1, 0, 1}) {
            v.push_back(static_cast<int32_t>(p + d));
            v.push_back(static_cast<int32_t>(-p + d));
        }
    }
    return v;
}

void check16(int16_t a, int16_t b, int s)
{
    // The ASSERT macros only leave this helper, so callers have to test HasFatalFailure to stop
    // their loops at the first mismatch. Widening a before the operation keeps the reference
    // exact.
    ASSERT_EQ(melpeAdd(a, b), clamp16(int64_t{a} + b)) << a << " + " << b;
    ASSERT_EQ(melpeSub(a, b), clamp16(int64_t{a} - b)) << a << " - " << b;
    ASSERT_EQ(melpeShl(a, static_cast<int16_t>(s)), refShl16(a, s)) << a << " << " << s;
    ASSERT_EQ(melpeShr(a, static_cast<int16_t>(s)), refShr16(a, s)) << a << " >> " << s;
    ASSERT_EQ(melpeNormShort(a), refNorm(a, 16)) << a;
    // The case that matters is -32768, whose absolute value does not fit and must saturate to
    // 32767; the same holds for melpeNegate.
    ASSERT_EQ(melpeAbs(a), clamp16(a < 0 ? -int64_t{a} : a)) << a;
    ASSERT_EQ(melpeNegate(a), clamp16(-int64_t{a})) << a;
}

void check32(int32_t a, int32_t b, int s)
{
    ASSERT_EQ(melpeAddLong(a, b), clamp32(int64_t{a} + b)) << a << " + " << b;
    ASSERT_EQ(melpeSubLong(a, b), clamp32(int64_t{a} - b)) << a << " - " << b;
    ASSERT_EQ(melpeShlLong(a, static_cast<int16_t>(s)), refShl32(a, s)) << a << " << " << s;
    ASSERT_EQ(melpeShrLong(a, static_cast<int16_t>(s)), refShr32(a, s)) << a << " >> " << s;
    ASSERT_EQ(melpeNormLong(a), refNorm(a, 32)) << a;
}

TEST(MelpeSaturationTest, EdgeGridMatchesExactArithmetic)
{
    const auto e16 = edges16();
    for (int16_t a : e16) {
        for (int16_t b : e16) {
            // The counts lie on both sides of the 16-bit width, plus 40 for shifts far beyond it,
            // in both directions.
            for (int s : {-40, -17, -16, -15, -14, -1, 0, 1, 7, 14, 15, 16, 17, 40}) {
                check16(a, b, s);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
    const auto e32 = edges32();
    for (int32_t a : e32) {
        for (int32_t b : e32) {
            for (int s : {-40, -33, -32, -31, -30, -1, 0, 1, 15, 30, 31, 32, 33, 40}) {
                check32(a, b, s);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

TEST(MelpeSaturationTest, SeededRandomPairsMatchExactArithmetic)
{
    // The fixed seed repeats the same run with a given library. The order in which arguments are
    // evaluated is unspecified, so another compiler may pair the drawn numbers differently.
    std::mt19937 random(20240615);
    std::uniform_int_distribution<int> any16(-32768, 32767);
    std::uniform_int_distribution<int32_t> any32(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> shift16(-20, 20);
    std::uniform_int_distribution<int> shift32(-36, 36);
    for (int i = 0; i < 1000000; ++i) {
        check16(static_cast<int16_t>(any16(random)), static_cast<int16_t>(any16(random)), shift16(random));
        check32(any32(random), any32(random), shift32(random));
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(MelpeSaturationTest, NormalisationOfTheFixedPoints)
{
    // The values whose shifts the codec's scaling code leans on.
    EXPECT_EQ(melpeNormShort(0), 0);
    // Unlike 0, -1 has a real count: it can be shifted left 15 times and reach -32768 without
    // losing its sign.
    EXPECT_EQ(melpeNormShort(-1), 15);
    EXPECT_EQ(melpeNormShort(1), 14);
    EXPECT_EQ(melpeNormShort(16384), 0);
    EXPECT_EQ(melpeNormShort(-16385), 0);
    EXPECT_EQ(melpeNormShort(-16384), 1);
    EXPECT_EQ(melpeNormShort(-32768), 0);
    EXPECT_EQ(melpeNormLong(0), 0);
    EXPECT_EQ(melpeNormLong(-1), 31);
    EXPECT_EQ(melpeNormLong(1), 30);
    EXPECT_EQ(melpeNormLong(INT32_MIN), 0);
    EXPECT_EQ(melpeNormLong(1 << 30), 0);
}

}  // namespace
