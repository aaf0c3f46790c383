#include "engine/codecs/melpe/MelpeArithmetic.hpp"

#include "engine/codecs/melpe/MelpeTables.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

// Left shift of a possibly negative value without relying on shift semantics.
constexpr int64_t scaleUp(int64_t x, int s)
{
    return x * (int64_t{1} << s);
}

// Cuts a value to 16 bits (two's complement), as the 16-bit data paths do.
constexpr int16_t cut16(int64_t x)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(x) & 0xffffu));
}

}  // namespace

// ---------------------------------------------------------------------------
// Vector operations.

void melpeCopy(int16_t* dst, const int16_t* src, int n)
{
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void melpeZero(int16_t* dst, int n)
{
    melpeFill(dst, 0, n);
}

void melpeFill(int16_t* dst, int16_t value, int n)
{
    for (int i = 0; i < n; ++i) {
        dst[i] = value;
    }
}

void melpeAddSat(int16_t* a, const int16_t* b, int n)
{
    for (int i = 0; i < n; ++i) {
        a[i] = melpeAdd(a[i], b[i]);
    }
}

void melpeShiftLeftSat(int16_t* dst, const int16_t* src, int s, int n)
{
    for (int i = 0; i < n; ++i) {
        dst[i] = melpeShl(src[i], static_cast<int16_t>(s));
    }
}

void melpeShiftVector(int16_t* dst, const int16_t* src, int s, int n)
{
    // The shift is the same for every value, so its cases are settled once
    // and the loops stay plain enough to run on vector registers.
    if (s < 0) {
        for (int i = 0; i < n; ++i) {
            dst[i] = melpeShr(src[i], static_cast<int16_t>(s));
        }
        return;
    }
    if (s >= 15) {
        for (int i = 0; i < n; ++i) {
            dst[i] = src[i] < 0 ? int16_t{-1} : int16_t{0};
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<int16_t>(src[i] >> s);
    }
}

void melpeShiftSat(int16_t* dst, const int16_t* src, int s, int n)
{
    if (s >= 0) {
        melpeShiftVector(dst, src, s, n);
        return;
    }
    // A shift of 15 or more leaves only the sign's full scale; zero stays
    // zero, so silence is never turned into a full-scale negative sample.
    if (-s > 14) {
        for (int i = 0; i < n; ++i) {
            dst[i] = src[i] > 0 ? kMelpeMax16 : (src[i] < 0 ? kMelpeMin16 : int16_t{0});
        }
        return;
    }
    const int left = -s;
    for (int i = 0; i < n; ++i) {
        const int32_t v = int32_t{src[i]} * (int32_t{1} << left);
        dst[i] = static_cast<int16_t>(v > kMelpeMax16 ? kMelpeMax16 : (v < kMelpeMin16 ? kMelpeMin16 : v));
    }
}

void melpeScaleQ15(int16_t* x, int16_t f, int n)
{
    for (int i = 0; i < n; ++i) {
        x[i] = cut16((int32_t{x[i]} * f) >> 15);
    }
}

void melpeScaleQ13Sat(int16_t* x, int16_t f, int n)
{
    for (int i = 0; i < n; ++i) {
        x[i] = melpeSaturate((int32_t{x[i]} * f) >> 13);
    }
}

void melpeWindow(const int16_t* x, const int16_t* w, int16_t* y, int n)
{
    for (int i = 0; i < n; ++i) {
        y[i] = cut16((int32_t{w[i]} * x[i]) >> 15);
    }
}

int32_t melpeEnergy(const int16_t* x, int n, int d)
{
    constexpr int64_t limit = int64_t{1} << 30;
    int64_t sum = 0;
    for (int i = 0; i < n && sum < limit; ++i) {
        sum += int64_t{x[i]} * x[i];
    }
    if (sum >= limit) {
        sum = limit - 1;
    }
    return static_cast<int32_t>(sum << (d > 0 ? 1 : 0));
}

int32_t melpeMaxAbs(const int16_t* x, int n)
{
    // The largest and the smallest value in 16 bits (the FFT asks before
    // every stage, so this runs on vector registers), then the larger
    // magnitude of the two in 32 bits, where -32768 has one.
    int16_t highest = 0;
    int16_t lowest = 0;
    for (int i = 0; i < n; ++i) {
        highest = x[i] > highest ? x[i] : highest;
        lowest = x[i] < lowest ? x[i] : lowest;
    }
    const int32_t below = -int32_t{lowest};
    return below > highest ? below : int32_t{highest};
}

int32_t melpeSumAbs(const int16_t* x, int n)
{
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += melpeAbs(x[i]);
    }
    return melpeSaturateLong(sum);
}

void melpeInterpolateVector(const int16_t* oldValues, const int16_t* newValues, int16_t* out, int16_t w, int n)
{
    if (w == 0) {
        melpeCopy(out, oldValues, n);
        return;
    }
    if (w == kMelpeMax16) {
        melpeCopy(out, newValues, n);
        return;
    }
    const int32_t rest = kMelpeMax16 - w;
    for (int i = 0; i < n; ++i) {
        out[i] = cut16(((int32_t{w} * newValues[i]) >> 15) + ((int32_t{oldValues[i]} * rest) >> 15));
    }
}

int16_t melpeInterpolateScalar(int16_t a, int16_t b, int16_t w)
{
    return cut16((((kMelpeMax16 - int32_t{w}) * a) >> 15) + ((int32_t{b} * w) >> 15));
}

int16_t melpeInterpolateBounded(int16_t x, int16_t x1, int16_t x2, int16_t y1, int16_t y2)
{
    if (x <= x1) {
        return y1;
    }
    if (x >= x2) {
        return y2;
    }
    const int64_t rise = (int64_t{y2 - y1} * (x - x1)) >> 15;
    return cut16(y1 + melpeDivide(cut16(rise), cut16(int32_t{x2} - x1)));
}

// ---------------------------------------------------------------------------
// Scalar functions.

int16_t melpeDivideLong(int32_t a, int32_t b, int16_t s)
{
    const int64_t shifted = s >= 0 ? (int64_t{a} >> (s > 62 ? 62 : s)) : scaleUp(a, -s < 31 ? -s : 31);
    int64_t num = shifted < 0 ? -shifted : shifted;
    int64_t den = b < 0 ? -int64_t{b} : int64_t{b};
    while (den > kMelpeMax16) {
        den >>= 1;
        num >>= 1;
    }
    // A numerator still beyond 15 bits exceeds the denominator: the
    // division's "a > b" rule gives 0 for it.
    const int16_t quotient = num > kMelpeMax16 ? int16_t{0}
                                               : melpeDivide(static_cast<int16_t>(num), static_cast<int16_t>(den));
    return (shifted < 0) != (b < 0) ? static_cast<int16_t>(-quotient) : quotient;
}

int16_t melpeLog10(int16_t x, int16_t q)
{
    if (x <= 0) {
        return -kMelpeMax16;
    }
    const auto& table = melpeTables().log10Table;
    // Normalised to the top bit, so k = v >> 7 lies in 128..255 where the
    // logarithm between two table entries is close to a straight line.
    // Shifting only until v >> 7 >= 1 would interpolate across log10(1) ..
    // log10(2) for small x and miss by up to 0.026 (107 units).
    const int32_t e = melpeNormShort(x);
    const int32_t v = int32_t{x} << e;
    const int32_t k = v >> 7;
    const int32_t f = v & 127;
    // 1233 is log10(2) in Q12.
    const int32_t result =
        (7 - q - e) * 1233 + (table[k - 1] >> 1) + ((f * (table[k] - table[k - 1])) >> 8);
    return cut16(result);
}

int16_t melpeLog10Long(int32_t x, int16_t q)
{
    if (x <= 0) {
        return -kMelpeMax16;
    }
    const auto& table = melpeTables().log10Table;
    // Normalised to the top bit for the same reason as melpeLog10: k in 128..255.
    const int32_t e = melpeNormLong(x);
    const int64_t v = int64_t{x} << e;
    const int32_t k = static_cast<int32_t>(v >> 23);
    const int64_t low = v & 0x7fffff;
    // 2466 is log10(2) in Q13.
    const int64_t result = (((23 - q - e) * 2466) >> 2) + (table[k - 1] >> 2) +
                           ((low * (table[k] - table[k - 1])) >> 25);
    return cut16(result);
}

int16_t melpePow10(int16_t x, int16_t q)
{
    const int32_t exponent = x >> 12;
    if (exponent < -4) {
        return 0;
    }
    if (exponent > 4) {
        return kMelpeMax16;
    }
    const auto& table = melpeTables().pow10Table;
    const int32_t i = (x >> 4) & 255;
    const int32_t low = x & 15;
    const int64_t fraction = table[i] + (((table[i + 1] - table[i]) * low) >> 4);  // Q11
    const int64_t product = fraction * kMelpePow10Mantissa[exponent + 4];
    const int32_t shift = kMelpePow10Shift[exponent + 4] + 11 - q;
    // The last shift rounds: the power table holds floors, and a truncating
    // shift on top of them would lose a further unit (10^(6963/4096) in Q7
    // would give 6413 instead of 6414, the unvoiced pitch value).
    int64_t result;
    if (shift > 0) {
        result = (product + (int64_t{1} << (shift - 1))) >> shift;
    } else {
        result = scaleUp(product, -shift < 40 ? -shift : 40);
    }
    return result >= 32768 ? kMelpeMax16 : static_cast<int16_t>(result);
}

int16_t melpeSqrtLog(int16_t x, int16_t q)
{
    if (x <= 0) {
        return 0;
    }
    return melpePow10(static_cast<int16_t>(melpeLog10(x, q) >> 1), q);
}

int16_t melpePowLong(int32_t x, int16_t p, int16_t qin, int16_t qout)
{
    if (x <= 0) {
        return 0;
    }
    // Q11 logarithm times a Q15 power, brought to the Q12 the power of ten
    // takes; saturated so an out-of-range exponent ends at 0 or 32767.
    const int64_t logValue = (int64_t{melpeLog10Long(x, qin)} * p) >> 14;
    return melpePow10(melpeSaturate(static_cast<int32_t>(melpeSaturateLong(logValue))), qout);
}

namespace
{

// |x| for the trigonometric functions; -32768 (-1.0) is taken as 32767 so
// the fold below stays inside the table.
int32_t magnitudeQ15(int16_t x)
{
    const int32_t a = x < 0 ? -int32_t{x} : int32_t{x};
    return a > kMelpeMax16 ? kMelpeMax16 : a;
}

}  // namespace

int16_t melpeSinPi(int16_t x)
{
    int32_t a = magnitudeQ15(x);
    if (a > 16384) {
        a = kMelpeMax16 - a;
    }
    const auto& table = melpeTables().sineTable;
    const int32_t index = a >> 7;
    const int32_t f = a & 127;
    const int32_t value = index >= 128 ? kMelpeMax16 : table[index] + (((table[index + 1] - table[index]) * f) >> 7);
    return static_cast<int16_t>(x < 0 ? -value : value);
}

int16_t melpeCosPi(int16_t x)
{
    int32_t a = magnitudeQ15(x);
    bool negate = false;
    if (a > 16384) {
        a = kMelpeMax16 - a;
        negate = true;
    }
    const auto& table = melpeTables().cosineTable;
    const int32_t index = a >> 7;
    const int32_t f = a & 127;
    const int32_t value = index >= 128 ? 0 : table[index] + (((table[index + 1] - table[index]) * f) >> 7);
    return static_cast<int16_t>(negate ? -value : value);
}

// ---------------------------------------------------------------------------
// Uniform quantiser.

void melpeQuantizeUniform(int16_t& value, int16_t& index, int16_t qmin, int16_t qmax, int16_t nlev, int16_t nlevQ,
                          int extended, int16_t shift)
{
    const int32_t step = melpeDivide(cut16(int32_t{qmax} - qmin), nlevQ);
    int32_t i = 0;
    if (extended) {
        const int32_t half = step >> 1;
        int32_t threshold = static_cast<int32_t>(scaleUp(qmin, shift)) + half;
        const int32_t target = static_cast<int32_t>(scaleUp(value, shift));
        while (i < nlev && threshold <= target) {
            ++i;
            threshold += step;
        }
        value = cut16((threshold - half) >> shift);
    } else {
        const int32_t s = step >> shift;
        int32_t threshold = qmin + (s >> 1);
        while (i < nlev && threshold <= value) {
            ++i;
            threshold = cut16(threshold + s);
        }
        value = cut16(threshold - (s >> 1));
    }
    index = static_cast<int16_t>(i);
}

void melpeDequantizeUniform(int16_t index, int16_t& value, int16_t qmin, int16_t qmax, int16_t nlevQ, int16_t shift)
{
    const int32_t step = melpeDivide(cut16(int32_t{qmax} - qmin), nlevQ);
    value = cut16((int64_t{index} * step + scaleUp(qmin, shift)) >> shift);
}

// ---------------------------------------------------------------------------
// Linear prediction.

void melpeLsfSpacing(int16_t* lsf, int16_t delta)
{
    constexpr int n = kMelpeLpcOrder;
    for (int pass = 0; pass < n; ++pass) {
        bool swapped = false;
        for (int j = 0; j + 1 < n; ++j) {
            if (lsf[j] > lsf[j + 1]) {
                const int16_t t = lsf[j];
                lsf[j] = lsf[j + 1];
                lsf[j + 1] = t;
                swapped = true;
            }
        }
        if (!swapped) {
            break;
        }
    }
    if (delta <= 0) {
        return;
    }
    const int32_t d2 = 2 * int32_t{delta};
    for (int iteration = 0; iteration < n; ++iteration) {
        for (int j = 0; j + 1 < n; ++j) {
            const int32_t e = lsf[j];
            const int32_t d = lsf[j + 1];
            if (d - e >= delta) {
                continue;
            }
            int32_t up = (delta - (d - e)) >> 1;
            int32_t down;
            if (j == 0) {
                down = e < delta ? e >> 1 : up;
            } else {
                const int32_t below = e - lsf[j - 1];
                down = below < delta ? 0 : (below < d2 ? (below - delta) >> 1 : up);
            }
            if (j == n - 2) {
                if (d > kMelpeMax16 - delta) {
                    up = (kMelpeMax16 - d) >> 1;
                }
            } else {
                const int32_t above = lsf[j + 2] - d;
                if (above < delta) {
                    up = 0;
                } else if (above < d2) {
                    up = (above - delta) >> 1;
                }
            }
            lsf[j + 1] = cut16(d + up);
            lsf[j] = cut16(e - down);
        }
    }
}

namespace
{

// Multiplies a half polynomial (coefficients 0..5, Q25) by
// 1 - 2c z^-1 + z^-2, c in Q15.  Lower coefficients never depend on higher
// ones, so the half is exact.
void applyLsfFactor(int64_t* poly, int16_t c)
{
    for (int k = 5; k >= 1; --k) {
        const int64_t middle = ((-int64_t{c} * (poly[k - 1] >> 1)) >> 14) * 2;
        poly[k] += middle + (k >= 2 ? poly[k - 2] : 0);
    }
}

}  // namespace

void melpeLsfToLpc(int16_t* lsf, int16_t* a)
{
    melpeLsfSpacing(lsf, 0);
    // Held in 64 bits: equal to the 32-bit Q25 arithmetic for every set whose
    // coefficients fit, and without wrap-around for clustered sets that do not.
    int64_t p[6] = {(int64_t{1} << 25) - 1, 0, 0, 0, 0, 0};
    int64_t q[6] = {(int64_t{1} << 25) - 1, 0, 0, 0, 0, 0};
    for (int j = 0; j < 5; ++j) {
        applyLsfFactor(p, melpeCosPi(lsf[2 * j]));
        applyLsfFactor(q, melpeCosPi(lsf[2 * j + 1]));
    }
    for (int k = 1; k <= 5; ++k) {
        const int64_t sum = p[k] + p[k - 1];
        const int64_t difference = q[k] - q[k - 1];
        a[k - 1] = melpeSaturate(melpeSaturateLong((sum + difference) >> 14));
        a[10 - k] = melpeSaturate(melpeSaturateLong((sum - difference) >> 14));
    }
}

namespace
{

// a / b rounded to the nearest integer (halves away from zero), b > 0.
int64_t divideRounded(int64_t a, int64_t b)
{
    const int64_t half = b / 2;
    return a >= 0 ? (a + half) / b : -((-a + half) / b);
}

}  // namespace

int16_t melpeLpcToReflection(const int16_t* a, int16_t* k)
{
    // The recursion reads its coefficients as Q12 values, but carries them
    // with twelve more fraction bits (Q24) and divides exactly: rounding the
    // lower orders to Q12 at each step loses up to a dozen Q12 units by
    // order 1 on an ordinary speech filter, since every step divides by
    // 1 - k^2.  Intermediate coefficients of a stable filter can also pass
    // 8.0, so they are held in 64 bits (clamped at +-64.0).
    constexpr int64_t one24 = int64_t{1} << 24;
    constexpr int64_t limit = int64_t{64} << 24;
    int64_t work[kMelpeLpcOrder];
    for (int i = 0; i < kMelpeLpcOrder; ++i) {
        work[i] = int64_t{a[i]} << 12;
    }
    int32_t energy = kMelpeMax16;
    for (int m = kMelpeLpcOrder; m >= 1; --m) {
        int64_t coefficient = work[m - 1];  // Q24
        int32_t factor;                      // 1 - k^2 in Q15, for E
        int64_t divisor;                     // 1 - k^2 in Q30, for the step down
        if (coefficient >= one24 || coefficient <= -one24) {
            coefficient = coefficient > 0 ? (int64_t{4095} << 12) : -(int64_t{4095} << 12);
            factor = 15;
            divisor = int64_t{15} << 15;
        } else {
            const int32_t q12 = static_cast<int32_t>(divideRounded(coefficient, 4096));
            factor = (((int32_t{1} << 25) - 1 - 2 * q12 * q12) << 6) >> 16;
            divisor = (int64_t{1} << 30) - ((coefficient * coefficient) >> 18);
        }
        const int32_t q12 = static_cast<int32_t>(divideRounded(coefficient, 4096));
        k[m - 1] = melpeSaturate(q12 * 8);
        energy = (energy * factor) >> 15;
        int64_t lower[kMelpeLpcOrder];
        for (int j = 1; j < m; ++j) {
            // Q48 numerator, Q30 divisor: the quotient times 2^6 is Q24.
            const int64_t numerator = work[j - 1] * one24 - coefficient * work[m - j - 1];
            const int64_t value = divideRounded(numerator, divisor >= 128 ? divisor >> 6 : 2);
            lower[j - 1] = value > limit ? limit : (value < -limit ? -limit : value);
        }
        for (int j = 0; j < m - 1; ++j) {
            work[j] = lower[j];
        }
    }
    return static_cast<int16_t>(energy);
}

void melpeBandwidthExpand(const int16_t* a, int16_t* out, int16_t gamma)
{
    int32_t power = gamma;
    for (int i = 0; i < kMelpeLpcOrder; ++i) {
        if (i > 0) {
            power = (int32_t{gamma} * power) >> 15;
        }
        out[i] = cut16((int32_t{a[i]} * power) >> 15);
    }
}

void melpeFir10(const int16_t* x, const int16_t* a, int16_t* y, int n)
{
    int i = n - 1;
#if defined(__SSE2__)
    // Eight outputs at a time, from the end as below, whenever no sum can
    // leave 32 bits: the taps' magnitudes times the largest input bound it.
    // Each block reads only inputs below the outputs already written, so y
    // may be x; other overlaps keep the sample-by-sample order.
    int64_t weight = 4096;
    for (int k = 0; k < kMelpeLpcOrder; ++k) {
        weight += a[k] < 0 ? -int64_t{a[k]} : int64_t{a[k]};
    }
    const auto address = [](const int16_t* p) { return reinterpret_cast<uintptr_t>(p); };
    const bool apart = y == x || address(y + n) <= address(x - kMelpeLpcOrder) || address(x + n) <= address(y);
    if (apart && n >= 8 && weight * melpeMaxAbs(x - kMelpeLpcOrder, n + kMelpeLpcOrder) + 2048 <= kMelpeMax32) {
        __m128i taps[kMelpeLpcOrder + 1];
        taps[0] = _mm_set1_epi16(4096);
        for (int k = 1; k <= kMelpeLpcOrder; ++k) {
            taps[k] = _mm_set1_epi16(a[k - 1]);
        }
        for (; i >= 7; i -= 8) {
            const int first = i - 7;
            __m128i low = _mm_set1_epi32(2048);
            __m128i high = low;
            for (int k = 0; k <= kMelpeLpcOrder; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + first - k));
                const __m128i productLow = _mm_mullo_epi16(v, taps[k]);
                const __m128i productHigh = _mm_mulhi_epi16(v, taps[k]);
                low = _mm_add_epi32(low, _mm_unpacklo_epi16(productLow, productHigh));
                high = _mm_add_epi32(high, _mm_unpackhi_epi16(productLow, productHigh));
            }
            const __m128i out = _mm_packs_epi32(_mm_srai_epi32(low, 12), _mm_srai_epi32(high, 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + first), out);
        }
    }
#endif
    for (; i >= 0; --i) {
        int64_t acc = int64_t{4096} * x[i] + 2048;
        for (int k = 1; k <= kMelpeLpcOrder; ++k) {
            acc += int64_t{a[k - 1]} * x[i - k];
        }
        y[i] = melpeSaturate(melpeSaturateLong(acc >> 12));
    }
}

void melpeBiquad(int16_t* x, const MelpeBiquadCoefficients& c, MelpeBiquadMemory& memory)
{
    MelpeBiquadMemory m = memory;
    for (int n = 0; n < kMelpeFrameSamples; ++n) {
        x[n] = melpeBiquadStep(x[n], c, m);
    }
    memory = m;
}
