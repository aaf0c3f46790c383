#pragma once

// The MELPe core's fixed-point arithmetic.  Values are int16 read in a Q
// format (Qn: value = integer / 2^n), products are formed in 32 bits (64 where
// noted) and an arithmetic right shift rounds toward minus infinity.  A result
// is cut to 16 bits (two's complement) unless the operation is called
// saturating; saturating operations clamp to -32768..32767 or -2^31..2^31-1 and
// behave as the basic operators of the ITU-T G.191 software tools library.
//
// Every operation is a pure function of its arguments (plus the read-only
// tables of MelpeTables.hpp): it allocates nothing, keeps no state and may be
// called from any thread.

#include <bit>
#include <cstdint>

// ---------------------------------------------------------------------------
// Saturating scalar operators (G.191 semantics).

constexpr int16_t kMelpeMax16 = 32767;
constexpr int16_t kMelpeMin16 = -32768;
constexpr int32_t kMelpeMax32 = 2147483647;
constexpr int32_t kMelpeMin32 = -2147483647 - 1;

// Clamps a 32-bit value to 16 bits.
constexpr int16_t melpeSaturate(int32_t x)
{
    return x > kMelpeMax16 ? kMelpeMax16 : (x < kMelpeMin16 ? kMelpeMin16 : static_cast<int16_t>(x));
}

// Clamps a 64-bit value to 32 bits.
constexpr int32_t melpeSaturateLong(int64_t x)
{
    return x > kMelpeMax32 ? kMelpeMax32 : (x < kMelpeMin32 ? kMelpeMin32 : static_cast<int32_t>(x));
}

constexpr int16_t melpeAdd(int16_t a, int16_t b) { return melpeSaturate(int32_t{a} + b); }
constexpr int16_t melpeSub(int16_t a, int16_t b) { return melpeSaturate(int32_t{a} - b); }
// |-32768| saturates to 32767, as does -(-32768).
constexpr int16_t melpeAbs(int16_t a) { return a == kMelpeMin16 ? kMelpeMax16 : static_cast<int16_t>(a < 0 ? -a : a); }
constexpr int16_t melpeNegate(int16_t a) { return a == kMelpeMin16 ? kMelpeMax16 : static_cast<int16_t>(-a); }

constexpr int32_t melpeAddLong(int32_t a, int32_t b) { return melpeSaturateLong(int64_t{a} + b); }
constexpr int32_t melpeSubLong(int32_t a, int32_t b) { return melpeSaturateLong(int64_t{a} - b); }

constexpr int16_t melpeShl(int16_t x, int16_t s);

// x >> s for s >= 0 (s >= 15 leaves only the sign: 0 or -1); a negative s
// shifts left with saturation by at most 16.
constexpr int16_t melpeShr(int16_t x, int16_t s)
{
    if (s < 0) {
        return melpeShl(x, static_cast<int16_t>(s < -16 ? 16 : -s));
    }
    if (s >= 15) {
        return x < 0 ? -1 : 0;
    }
    return static_cast<int16_t>(x >> s);
}

// x << s saturated for s >= 0 (any nonzero x saturates once s > 15); a
// negative s shifts right by at most 16.
constexpr int16_t melpeShl(int16_t x, int16_t s)
{
    if (s < 0) {
        return melpeShr(x, static_cast<int16_t>(s < -16 ? 16 : -s));
    }
    if (x == 0) {
        return 0;
    }
    if (s > 15) {
        return x > 0 ? kMelpeMax16 : kMelpeMin16;
    }
    return melpeSaturate(static_cast<int32_t>(int64_t{x} * (int64_t{1} << s)));
}

constexpr int32_t melpeShlLong(int32_t x, int16_t s);

// 32-bit x >> s for s >= 0 (s >= 31 leaves only the sign); a negative s
// shifts left with saturation by at most 32.
constexpr int32_t melpeShrLong(int32_t x, int16_t s)
{
    if (s < 0) {
        return melpeShlLong(x, static_cast<int16_t>(s < -32 ? 32 : -s));
    }
    if (s >= 31) {
        return x < 0 ? -1 : 0;
    }
    return x >> s;
}

// 32-bit x << s saturated for s >= 0; a negative s shifts right by at most 32.
constexpr int32_t melpeShlLong(int32_t x, int16_t s)
{
    if (s < 0) {
        return melpeShrLong(x, static_cast<int16_t>(s < -32 ? 32 : -s));
    }
    if (x == 0) {
        return 0;
    }
    int64_t v = x;
    for (int i = 0; i < s; ++i) {
        if (v > 0x3fffffff) {
            return kMelpeMax32;
        }
        if (v < -0x40000000) {
            return kMelpeMin32;
        }
        v *= 2;
    }
    return static_cast<int32_t>(v);
}

// The left shift that brings bit 14 of x (of ~x when x is negative) to the
// top: 0 for 0, 15 for -1.
constexpr int16_t melpeNormShort(int16_t x)
{
    if (x == 0) {
        return 0;
    }
    if (x == -1) {
        return 15;
    }
    // v is 1..32767 here: the count of shifts that bring it to 0x4000 and
    // above is its leading zeros in 32 bits less the 17 above bit 14.
    const int32_t v = x < 0 ? ~int32_t{x} : int32_t{x};
    return static_cast<int16_t>(std::countl_zero(static_cast<uint32_t>(v)) - 17);
}

// The 32-bit counterpart of melpeNormShort: bit 30 to the top; 31 for -1.
constexpr int16_t melpeNormLong(int32_t x)
{
    if (x == 0) {
        return 0;
    }
    if (x == -1) {
        return 31;
    }
    // v is 1..2^31 - 1 here: its leading zeros less the sign bit.
    const int32_t v = x < 0 ? ~x : x;
    return static_cast<int16_t>(std::countl_zero(static_cast<uint32_t>(v)) - 1);
}

// ---------------------------------------------------------------------------
// Vector operations over n values; n <= 0 does nothing (sums give 0).  Where
// an operation works element by element the source and destination may be
// the same array.

// Copies front to back, so the source may overlap the destination when it
// lies after it (the history shifts rely on that).
void melpeCopy(int16_t* dst, const int16_t* src, int n);
void melpeZero(int16_t* dst, int n);
void melpeFill(int16_t* dst, int16_t value, int n);
// a[i] := a[i] + b[i], saturated.
void melpeAddSat(int16_t* a, const int16_t* b, int n);
// dst[i] := src[i] << s, saturated (s >= 0).
void melpeShiftLeftSat(int16_t* dst, const int16_t* src, int s, int n);
// dst[i] := src[i] >> s (s >= 0; s >= 15 leaves only the sign).
void melpeShiftVector(int16_t* dst, const int16_t* src, int s, int n);
// s >= 0: dst[i] := src[i] >> s; s < 0: dst[i] := src[i] << -s saturated.
// Zero stays zero at any shift.
void melpeShiftSat(int16_t* dst, const int16_t* src, int s, int n);
// x[i] := (x[i] * f) >> 15, cut to 16 bits.
void melpeScaleQ15(int16_t* x, int16_t f, int n);
// x[i] := (x[i] * f) >> 13, saturated.
void melpeScaleQ13Sat(int16_t* x, int16_t f, int n);
// y[i] := (w[i] * x[i]) >> 15, cut to 16 bits.
void melpeWindow(const int16_t* x, const int16_t* w, int16_t* y, int n);
// Sum of x[i]^2; a sum that reaches 2^30 becomes 2^30 - 1; then shifted left
// by d (0 or 1).
int32_t melpeEnergy(const int16_t* x, int n, int d);
// The largest |x[i]|; |-32768| = 32768.  0 for n < 1.
int32_t melpeMaxAbs(const int16_t* x, int n);
// Sum of |x[i]| with -32768 counted as 32767, saturated to 32 bits.
int32_t melpeSumAbs(const int16_t* x, int n);
// w = 0: out := old; w = 32767: out := new; else
// out[i] := (w * new[i] >> 15) + (old[i] * (32767 - w) >> 15).  w is Q15.
void melpeInterpolateVector(const int16_t* oldValues, const int16_t* newValues, int16_t* out, int16_t w, int n);
// ((32767 - w) * a >> 15) + (b * w >> 15).
int16_t melpeInterpolateScalar(int16_t a, int16_t b, int16_t w);
// y1 if x <= x1; y2 if x >= x2; else the straight line between (x1, y1) and
// (x2, y2) through melpeDivide (a falling line gives y1).
int16_t melpeInterpolateBounded(int16_t x, int16_t x1, int16_t x2, int16_t y1, int16_t y2);

// ---------------------------------------------------------------------------
// Scalar functions.

// a / b in Q15 for 0 <= a < b: floor(a * 32768 / b), the result of 15 steps
// of restoring division, taken in one hardware division (the pre-processor
// divides several times per bin and frame, and the bit-serial loop was the
// encoder's largest single cost); 32767 when a = b (0/0 included); 0 when
// a < 0, b < 0 or a > b.
constexpr int16_t melpeDivide(int16_t a, int16_t b)
{
    if (a < 0 || b < 0 || a > b) {
        return 0;
    }
    if (a == b) {
        return kMelpeMax16;
    }
    return static_cast<int16_t>((int32_t{a} << 15) / b);
}
// Signed (a >> s) / b in Q15: b's magnitude is halved until it fits in 15
// bits and |a| by the same count, then melpeDivide of the magnitudes, negated
// when a and b have opposite signs.
int16_t melpeDivideLong(int32_t a, int32_t b, int16_t s);
// log10(x / 2^q) in Q12 for x > 0, from the Q13 logarithm table interpolated
// between the entries of the normalised x; -32767 for x <= 0.
int16_t melpeLog10(int16_t x, int16_t q);
// log10(x / 2^q) in Q11 for a 32-bit x > 0, by the same method; -32767 for
// x <= 0.
int16_t melpeLog10Long(int32_t x, int16_t q);
// 10^(x / 4096) in Qq (x in Q12): the Q11 power table interpolated over the
// low four bits of x, times the power of ten of x >> 12, the last shift
// rounded; 0 below 10^-4, 32767 above 10^4 or when the result does not fit.
int16_t melpePow10(int16_t x, int16_t q);
// sqrt(x / 2^q) in Qq through the logarithm; 0 for x <= 0.
int16_t melpeSqrtLog(int16_t x, int16_t q);
// (x / 2^qin)^(p / 32768) in Qout through the logarithm; 0 for x <= 0.
int16_t melpePowLong(int32_t x, int16_t p, int16_t qin, int16_t qout);
// sqrt(x) in Q15 for x in Q15 (0..32767), by a fifth-order Taylor polynomial
// of sqrt(1 + y) on the normalised value; 0 for x <= 0.
// Inline: the pre-processor takes one root per bin and frame, and the bins
// overlap only when the call does not separate them.
inline int16_t melpeSqrtQ15(int16_t x)
{
    if (x <= 0) {
        return 0;
    }
    // x / 32768 = m * 2^-n with m in [0.5, 1); sqrt(m) = sqrt(1 + y), y = m - 1
    // in [-0.5, 0), held in Q30 after halving the Q31 mantissa.
    const int32_t wide = int32_t{x} << 16;
    const int16_t n = melpeNormLong(wide);
    const int64_t mantissa = (int64_t{wide} << n) >> 1;  // Q30, [2^29, 2^30)
    const int64_t one = int64_t{1} << 30;
    const int64_t y = mantissa - one;
    const auto mul = [](int64_t a, int64_t b) { return (a * b) >> 30; };
    const int64_t y2 = mul(y, y);
    const int64_t y3 = mul(y2, y);
    const int64_t y4 = mul(y3, y);
    const int64_t y5 = mul(y4, y);
    // 1 + y/2 - y^2/8 + y^3/16 - 5y^4/128 + 7y^5/256
    const int64_t poly = one + (y >> 1) - (y2 >> 3) + (y3 >> 4) - ((5 * y4) >> 7) + ((7 * y5) >> 8);
    int64_t root = poly >> 15;  // Q15
    if (n & 1) {
        root = (root * 23170) >> 15;  // sqrt(1/2)
    }
    root >>= (n >> 1);
    return root > kMelpeMax16 ? kMelpeMax16 : static_cast<int16_t>(root);
}
// sin(pi * x) and cos(pi * x) in Q15 for x in Q15, from the 129-entry tables
// with linear interpolation.
int16_t melpeSinPi(int16_t x);
int16_t melpeCosPi(int16_t x);

// ---------------------------------------------------------------------------
// Uniform scalar quantiser.  step = melpeDivide(qmax - qmin, nlevQ), where
// nlevQ is the step count in the Q format that makes the step come out in
// Q(format of value + shift).  Levels run from qmin upward, nlev + 1 of them.

// Extended mode (extended != 0) compares in 32 bits at the step's precision;
// plain mode compares in 16 bits with the step shifted down first.  value
// becomes its level, index the level's number (0..nlev).
void melpeQuantizeUniform(int16_t& value, int16_t& index, int16_t qmin, int16_t qmax, int16_t nlev, int16_t nlevQ,
                          int extended, int16_t shift);
// value := (index * step + (qmin << shift)) >> shift.
void melpeDequantizeUniform(int16_t index, int16_t& value, int16_t qmin, int16_t qmax, int16_t nlevQ, int16_t shift);

// ---------------------------------------------------------------------------
// Linear prediction.  LSFs are Q15 normalised frequency (32768 = 4000 Hz); LPC
// arrays hold a1..a10 at [0..9] in Q12 for A(z) = 1 + sum a_k z^-k.

constexpr int kMelpeLpcOrder = 10;

// Sorts the ten LSFs ascending (neighbour passes) and then spaces them at
// least delta apart where it can (delta = 0 only sorts).
void melpeLsfSpacing(int16_t* lsf, int16_t delta);
// Sorts lsf in place, then converts it to a1..a10 (Q12, saturated).
void melpeLsfToLpc(int16_t* lsf, int16_t* a);
// Step-down recursion: k1..k10 in Q15 and E = prod(1 - k_i^2) in Q15.  A
// coefficient with |a_m| >= 4096 is clamped to +-4095 with the factor
// (1 - k^2) taken as 15.  a is not changed.
int16_t melpeLpcToReflection(const int16_t* a, int16_t* k);
// out_k = (a_k * gamma^k) >> 15, gamma^k built by repeated Q15 products.
void melpeBandwidthExpand(const int16_t* a, int16_t* out, int16_t gamma);
// Order-10 prediction-error filter: y[i] = sat((4096 x[i] + sum a_k x[i-k] +
// 2048) >> 12), from i = n - 1 down to 0, so y may be x; x[-10..-1] are the
// filter's history and must be readable.
void melpeFir10(const int16_t* x, const int16_t* a, int16_t* y, int n);

// One second-order section in Q13: b0, b1, b2 feed forward, a1, a2 feed back
// (with the sign they are added with).
struct MelpeBiquadCoefficients
{
    int16_t b0;
    int16_t b1;
    int16_t b2;
    int16_t a1;
    int16_t a2;
};

// A section's memory across calls: the last two masked inputs and the last
// two unshifted 32-bit accumulators.
struct MelpeBiquadMemory
{
    int16_t x1;
    int16_t x2;
    int32_t y1;
    int32_t y2;
};

constexpr int kMelpeFrameSamples = 180;

// Filters exactly 180 samples in place: inputs have their least significant
// bit cleared, y = b0 x[n] + b1 x[n-1] + b2 x[n-2] + ((a1 y[n-1] + a2 y[n-2])
// >> 13) held unshifted in 32 bits (saturated), output sat((y + 4096) >> 13).
void melpeBiquad(int16_t* x, const MelpeBiquadCoefficients& c, MelpeBiquadMemory& memory);

// One sample of melpeBiquad; a cascade may run its sections sample by
// sample through this.
[[gnu::always_inline]] inline int16_t melpeBiquadStep(int16_t x, const MelpeBiquadCoefficients& c,
                                                      MelpeBiquadMemory& memory)
{
    const auto input = static_cast<int16_t>(x & ~1);
    const int64_t feedback = (int64_t{c.a1} * memory.y1 + int64_t{c.a2} * memory.y2) >> 13;
    const int64_t y = int64_t{c.b0} * input + int64_t{c.b1} * memory.x1 + int64_t{c.b2} * memory.x2 + feedback;
    const int32_t held = melpeSaturateLong(y);
    memory.x2 = memory.x1;
    memory.x1 = input;
    memory.y2 = memory.y1;
    memory.y1 = held;
    return melpeSaturate(static_cast<int32_t>((int64_t{held} + 4096) >> 13));
}
