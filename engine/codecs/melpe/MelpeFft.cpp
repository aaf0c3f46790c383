#include "engine/codecs/melpe/MelpeFft.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeTables.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

// Halves (shift 1) or quarters (shift 2) every value.
void scaleDown(int16_t* data, int shift)
{
    for (int i = 0; i < kMelpeFftValues; ++i) {
        data[i] = static_cast<int16_t>(data[i] >> shift);
    }
}

// Halves the data when its largest magnitude exceeds 16383, so the next
// sum of two values cannot overflow; returns the halvings applied.
int guardHalf(int16_t* data)
{
    if (melpeMaxAbs(data, kMelpeFftValues) > 16383) {
        scaleDown(data, 1);
        return 1;
    }
    return 0;
}

// Exchanges complex values i and j (indices of complex positions).
void swapComplex(int16_t* data, int i, int j)
{
    const int16_t re = data[2 * i];
    const int16_t im = data[2 * i + 1];
    data[2 * i] = data[2 * j];
    data[2 * i + 1] = data[2 * j + 1];
    data[2 * j] = re;
    data[2 * j + 1] = im;
}

int16_t rotateProduct(int32_t a, int32_t b)
{
    return static_cast<int16_t>((a + b + 16384) >> 15);
}

// The twiddles of the stage with the given butterfly distance (4..128):
// e^(-j 2 pi k / (2 distance)) for k = 0..distance-1, which is table pair
// k * 256 / distance, gathered so that the stage reads them in order.
struct StageTwiddles
{
    int16_t cos[kMelpeFftPoints / 2];
    int16_t sin[kMelpeFftPoints / 2];
    // (c, s) and (-s, c) of each twiddle side by side: the real and the
    // imaginary part of a rotation as the pair sums of one multiply-add
    // over an interleaved (re, im) value.
    alignas(16) int16_t realPairs[kMelpeFftPoints];
    alignas(16) int16_t imaginaryPairs[kMelpeFftPoints];
};

const StageTwiddles& stageTwiddles(int distance)
{
    static const auto stages = [] {
        std::array<StageTwiddles, 8> all{};
        const MelpeTables& tables = melpeTables();
        for (int log = 2; log < 8; ++log) {
            const int d = 1 << log;
            const int stride = kMelpeFftPoints / d;
            for (int k = 0; k < d; ++k) {
                const int16_t c = tables.twiddles[2 * k * stride];
                const int16_t s = tables.twiddles[2 * k * stride + 1];
                all[log].cos[k] = c;
                all[log].sin[k] = s;
                all[log].realPairs[2 * k] = c;
                all[log].realPairs[2 * k + 1] = s;
                all[log].imaginaryPairs[2 * k] = static_cast<int16_t>(-s);
                all[log].imaginaryPairs[2 * k + 1] = c;
            }
        }
        return all;
    }();
    return stages[__builtin_ctz(static_cast<unsigned>(distance))];
}

}  // namespace

int melpeComplexFft256(int16_t* data)
{
    const MelpeTables& tables = melpeTables();
    for (const auto& swap : tables.bitReversalSwaps) {
        swapComplex(data, swap[0], swap[1]);
    }

    int halvings = guardHalf(data);
    // Stage 1: neighbours, no twiddle.
    for (int i = 0; i < kMelpeFftValues; i += 4) {
        const int16_t ar = data[i];
        const int16_t ai = data[i + 1];
        const int16_t br = data[i + 2];
        const int16_t bi = data[i + 3];
        data[i] = static_cast<int16_t>(ar + br);
        data[i + 1] = static_cast<int16_t>(ai + bi);
        data[i + 2] = static_cast<int16_t>(ar - br);
        data[i + 3] = static_cast<int16_t>(ai - bi);
    }

    halvings += guardHalf(data);
    // Stage 2: distance 2, twiddles 1 and -j.
    for (int i = 0; i < kMelpeFftValues; i += 8) {
        for (int k = 0; k < 2; ++k) {
            const int u = i + 2 * k;
            const int l = u + 4;
            int16_t tr = data[l];
            int16_t ti = data[l + 1];
            if (k == 1) {
                // (tr + j ti)(-j) = ti - j tr
                const int16_t r = ti;
                ti = static_cast<int16_t>(-tr);
                tr = r;
            }
            const int16_t ur = data[u];
            const int16_t ui = data[u + 1];
            data[u] = static_cast<int16_t>(ur + tr);
            data[u + 1] = static_cast<int16_t>(ui + ti);
            data[l] = static_cast<int16_t>(ur - tr);
            data[l + 1] = static_cast<int16_t>(ui - ti);
        }
    }

    // Stages 3..8: before each, keep the largest magnitude at or below 8191
    // so that a value plus a rotated value (at most sqrt(2) times as large)
    // stays inside 16 bits.
    for (int distance = 4; distance < kMelpeFftPoints; distance <<= 1) {
        const int32_t largest = melpeMaxAbs(data, kMelpeFftValues);
        if (largest > 16383) {
            scaleDown(data, 2);
            halvings += 2;
        } else if (largest > 8191) {
            scaleDown(data, 1);
            halvings += 1;
        }
        // The butterflies of a stage are independent, so they run group by
        // group with the twiddles in order, where the compiler can take
        // several at once.
        const StageTwiddles& twiddle = stageTwiddles(distance);
        for (int group = 0; group < kMelpeFftPoints; group += 2 * distance) {
            int16_t* upper = data + 2 * group;
            int16_t* lower = upper + 2 * distance;
            int k = 0;
#if defined(__SSE2__)
            // Four butterflies at a time.  The stage's scaling keeps every
            // value within 8192 and the twiddles within 32767, so the
            // 32-bit pair sums and the 16-bit results are those of the
            // scalar steps below, which wrap the same way.
            const __m128i round = _mm_set1_epi32(16384);
            for (; k + 4 <= distance; k += 4) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * k));
                const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * k));
                const __m128i re = _mm_srai_epi32(
                    _mm_add_epi32(_mm_madd_epi16(x, _mm_load_si128(reinterpret_cast<const __m128i*>(twiddle.realPairs + 2 * k))),
                                  round),
                    15);
                const __m128i im = _mm_srai_epi32(
                    _mm_add_epi32(
                        _mm_madd_epi16(x, _mm_load_si128(reinterpret_cast<const __m128i*>(twiddle.imaginaryPairs + 2 * k))),
                        round),
                    15);
                // Real parts in the low halves, imaginary in the high: the
                // interleaved layout of the data.
                const __m128i t = _mm_or_si128(_mm_and_si128(re, _mm_set1_epi32(0xffff)), _mm_slli_epi32(im, 16));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(upper + 2 * k), _mm_add_epi16(u, t));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lower + 2 * k), _mm_sub_epi16(u, t));
            }
#endif
            for (; k < distance; ++k) {
                const int32_t c = twiddle.cos[k];
                const int32_t s = twiddle.sin[k];
                const int32_t xr = lower[2 * k];
                const int32_t xi = lower[2 * k + 1];
                // (xr + j xi)(c - j s)
                const int16_t tr = rotateProduct(xr * c, xi * s);
                const int16_t ti = rotateProduct(xi * c, -xr * s);
                const int16_t ur = upper[2 * k];
                const int16_t ui = upper[2 * k + 1];
                upper[2 * k] = static_cast<int16_t>(ur + tr);
                upper[2 * k + 1] = static_cast<int16_t>(ui + ti);
                lower[2 * k] = static_cast<int16_t>(ur - tr);
                lower[2 * k + 1] = static_cast<int16_t>(ui - ti);
            }
        }
    }
    return halvings;
}

int melpeFft256(int16_t* data, int direction)
{
    const int halvings = melpeComplexFft256(data);
    if (direction < 0) {
        for (int k = 1; k < kMelpeFftPoints / 2; ++k) {
            swapComplex(data, k, kMelpeFftPoints - k);
        }
    }
    return halvings;
}

int melpeRealFft512(int16_t* data)
{
    // z[n] = x[2n] + j x[2n+1] is exactly the interleaved layout.
    int halvings = melpeComplexFft256(data);
    halvings += guardHalf(data);

    const MelpeTables& tables = melpeTables();
    // With Z = FFT(z), E = (Z[k] + Z*[256-k]) / 2 and O = (Z[k] - Z*[256-k]) / 2j
    // are the spectra of the even and odd samples, and
    // X[k] = E + e^(-j theta) O, theta = 2 pi k / 512; X[256-k] mirrors it.
    for (int k = 1; k < kMelpeFftPoints / 2; ++k) {
        const int a = 2 * k;
        const int b = 2 * (kMelpeFftPoints - k);
        const int32_t c = tables.twiddles[2 * k];
        const int32_t s = tables.twiddles[2 * k + 1];
        // Halved before the products so no intermediate leaves 16 bits.
        const int32_t sumR = (int32_t{data[a]} + data[b]) >> 1;       // Re E
        const int32_t diffI = (int32_t{data[a + 1]} - data[b + 1]) >> 1;  // Im E
        const int32_t sumI = (int32_t{data[a + 1]} + data[b + 1]) >> 1;   // Re O
        const int32_t diffR = (int32_t{data[b]} - data[a]) >> 1;        // Im O
        // e^(-j theta) O = (c - j s)(sumI + j diffR)
        const int32_t rotR = (c * sumI + s * diffR + 16384) >> 15;
        const int32_t rotI = (c * diffR - s * sumI + 16384) >> 15;
        data[a] = melpeSaturate(sumR + rotR);
        data[a + 1] = melpeSaturate(diffI + rotI);
        // X[256-k] = conj(E) + e^(-j(pi - theta)) conj(O) = conj(E) - (c + j s) conj(O)
        //          = conj(E) - conj((c - j s) O) = conj(E - e^(-j theta) O)
        data[b] = melpeSaturate(sumR - rotR);
        data[b + 1] = melpeSaturate(-(diffI - rotI));
    }
    // Bin 128 of a real sequence is Z[128] conjugated; bin 0 is the sum of the
    // even and the odd samples.
    data[kMelpeFftPoints + 1] = melpeNegate(data[kMelpeFftPoints + 1]);
    data[0] = melpeSaturate(int32_t{data[0]} + data[1]);
    data[1] = 0;
    return halvings;
}

void melpeHarmonicMagnitudes(const int16_t* x, int16_t* mag, int16_t pitch, int count)
{
    melpeFill(mag, 8192, count);

    int16_t buffer[kMelpeFftValues];
    const int32_t largest = melpeMaxAbs(x, kMelpeAnalysisWindowLength);
    const int16_t shift = melpeNormShort(static_cast<int16_t>(largest > kMelpeMax16 ? kMelpeMax16 : largest));
    melpeShiftLeftSat(buffer, x, shift, kMelpeAnalysisWindowLength);
    melpeZero(buffer + kMelpeAnalysisWindowLength, kMelpeFftValues - kMelpeAnalysisWindowLength);
    melpeRealFft512(buffer);

    // Harmonic spacing in FFT bins, Q8 (512 / pitch in samples).
    const int32_t spacing = melpeDivide(512, pitch);
    int32_t harmonics = pitch >> 9;
    if (harmonics > count) {
        harmonics = count;
    }
    // Only the first ten harmonics are ever measured; a larger count leaves
    // the rest at 1.0.
    if (harmonics > kMelpeHarmonics) {
        harmonics = kMelpeHarmonics;
    }
    if (harmonics <= 0) {
        return;
    }

    constexpr int64_t energyCap = (int64_t{1} << 30) - 1;
    int64_t peaks[kMelpeHarmonics] = {};
    int64_t total = 0;
    for (int i = 0; i < harmonics; ++i) {
        const int32_t centre = (i + 1) * (spacing >> 2);  // Q6
        const int32_t first = ((centre + 32) >> 6) - (spacing >> 9);
        const int32_t width = spacing >> 8;
        int64_t peak = 0;
        for (int bin = first; bin < first + width; ++bin) {
            if (bin < 0 || bin >= kMelpeFftPoints) {
                continue;
            }
            const int64_t re = buffer[2 * bin];
            const int64_t im = buffer[2 * bin + 1];
            const int64_t power = re * re + im * im;
            if (power > peak) {
                peak = power;
            }
        }
        peaks[i] = peak > energyCap ? energyCap : peak;
        total += peaks[i];
    }

    int64_t sum = 2 * total + 1;
    int halvings = 0;
    while (sum > kMelpeMax32) {
        sum >>= 1;
        ++halvings;
    }
    const int16_t n = melpeNormLong(static_cast<int32_t>(sum));
    const int16_t denominator = static_cast<int16_t>((sum << n) >> 16);
    const int32_t scale = melpeDivide(static_cast<int16_t>(harmonics * 1024), denominator);
    for (int i = 0; i < harmonics; ++i) {
        const int32_t share = static_cast<int16_t>((peaks[i] << n) >> (halvings + 16));
        const int32_t square = (scale * share) >> 13;
        mag[i] = melpeSqrtQ15(melpeSaturate(square));
    }
}
