/*
 * Synthesises one pitch period of excitation in the frequency domain. A voicing pattern becomes a
 * cutoff, the cutoff becomes a transition band, and melpeHarmonicPeriod uses that band to fill
 * magnitude and phase arrays that the inverse DFT turns into samples. The seed is the only state
 * kept between calls; a period advances it n / 2 + 1 times whatever the cutoff, so the draw count
 * depends on the period length alone.
 */
#include "engine/codecs/melpe/MelpeExcitation.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"

namespace
{

// Cutoff in Hz by the voicing bits of bands 1-4 (band 1 most significant).
constexpr int16_t kPatternCutoffHz[16] = {500,  500,  500,  500,  500,  500,  500,  4000,
                                          1000, 1000, 1000, 4000, 2000, 3000, 3000, 4000};

constexpr int kMaxHalf = kMelpeMaxPeriod / 2 + 1;

}  // namespace

int16_t melpeVoicingCutoff(int16_t* bpvc)
{
    if (bpvc[0] < 8192) {
        return 0;
    }
    bpvc[0] = 16384;
    int pattern = 0;
    for (int band = 1; band <= 4; ++band) {
        // Exactly 8192 counts as unvoiced here, but as voiced for band 0 above. Bands 1 and 2
        // alone give pattern 1100 = 12, so 2000 Hz, returned as 16000.
        bpvc[band] = bpvc[band] > 8192 ? int16_t{16384} : int16_t{0};
        pattern = (pattern << 1) | (bpvc[band] != 0 ? 1 : 0);
    }
    return static_cast<int16_t>(8 * kPatternCutoffHz[pattern]);
}

MelpeTransitionBand melpeTransitionBand(int16_t fc)
{
    // The edges straddle fc / 2, not fc: 16000 gives 7839 and 8160. Divided by 32000 they are
    // fractions of all n bins, so fc = 32000 ends at harmonic n / 2.
    int m = 0;
    int c1 = 0;
    int upper = 0;
    if (fc <= 4000) {
        m = 32767, c1 = 13926, upper = (fc * 17203) >> 15;
    } else if (fc <= 8000) {
        m = 29491, c1 = 15565, upper = (fc * 17203) >> 15;
    } else if (fc <= 16000) {
        m = 26214, c1 = 16056, upper = (fc * 16712) >> 15;
    } else if (fc <= 24000) {
        m = 24576, c1 = 15565, upper = (fc * 17203) >> 15;
    } else {
        m = 22938, c1 = 15073, upper = (fc + 1) >> 1;
    }
    return {static_cast<int16_t>(m), static_cast<int16_t>((fc * c1) >> 15), static_cast<int16_t>(upper)};
}

int16_t melpeRandom(uint32_t& seed)
{
    // The product fits in 64 bits, so the remainder is exact.
    seed = static_cast<uint32_t>((uint64_t{16807} * seed) % 2147483647u);
    return static_cast<int16_t>(seed >> 16);
}

void melpeRandomPhases(uint32_t& seed, int16_t* out, int n)
{
    for (int i = 0; i <= n / 2; ++i) {
        const int r = melpeRandom(seed);
        // r is below 32768, so the phase stays below n.
        out[i] = static_cast<int16_t>((n * r) >> 15);
    }
}

void melpeHarmonicPeriod(uint32_t& seed, const int16_t* a, int16_t* out, int16_t fc, int n)
{
    int16_t random[kMaxHalf];
    int16_t magnitude[kMaxHalf];
    int16_t phase[kMaxHalf];
    const int half = n / 2;
    melpeRandomPhases(seed, random, n);

    const MelpeTransitionBand band = melpeTransitionBand(fc);
    const int16_t lowFrac = melpeDivide(band.lower, 32000);
    const int16_t upFrac = melpeDivide(band.upper, 32000);
    int lowIdx = (lowFrac * n) >> 15;
    int upIdx = (upFrac * n) >> 15;
    // Only harmonics 0..n/2 exist; the table's edges never pass them, but
    // keep the loops inside the arrays regardless.
    upIdx = upIdx > half ? half : upIdx;
    lowIdx = lowIdx > upIdx ? upIdx : lowIdx;

    for (int j = 0; j <= lowIdx; ++j) {
        magnitude[j] = a[j];
    }
    for (int j = 0; j <= upIdx; ++j) {
        // Even harmonics get phase 0 and odd ones n / 2 rounded down, which puts the pulse
        // mid-period.
        phase[j] = static_cast<int16_t>(((j * n) % (2 * n)) >> 1);
    }
    const int width = upIdx - lowIdx;
    for (int k = 1; k <= width; ++k) {
        const int j = lowIdx + k;
        // w rises with k, fading the gain from 1.0 towards m while mixing in random phase. A zero
        // width skips the loop and its division.
        const int w = melpeDivide(static_cast<int16_t>(k), static_cast<int16_t>(width));
        magnitude[j] = static_cast<int16_t>((a[j] * (((band.m * w) >> 15) + 32767 - w)) >> 15);
        int p = phase[j] - ((random[k - 1] * w) >> 15);
        phase[j] = static_cast<int16_t>(p < 0 ? p + n : p);
    }
    // Continues after the draws the transition band used, so no two harmonics share one.
    int r = width;
    for (int j = upIdx + 1; j <= half; ++j) {
        magnitude[j] = static_cast<int16_t>((a[j] * band.m) >> 15);
        const int p = -random[r++];
        phase[j] = static_cast<int16_t>(p < 0 ? p + n : p);
    }
    melpeInverseDft(magnitude, phase, out, n);
}

void melpeInverseDft(int16_t* m, const int16_t* p, int16_t* out, int n)
{
    int16_t table[2 * kMelpeMaxPeriod];
    const int c = melpeDivide(16, static_cast<int16_t>(n));
    for (int i = 0; i < n; ++i) {
        const int x = (i * c) >> 3;
        // 2i/n in Q15 runs past 1.0; the 16-bit wrap makes it 2i/n - 2, whose
        // cosine is the same.
        const int16_t angle = x == 32768 ? int16_t{32767} : static_cast<int16_t>(static_cast<uint16_t>(x));
        table[i] = melpeCosPi(angle);
        // The second copy lets (k * i) % n + p[k], at most 2n - 2, index without another modulus.
        table[i + n] = table[i];
    }

    const int half = n / 2;
    // Bin 0, and bin n / 2 for even n, have no conjugate partner and so get half the weight of the
    // others.
    m[0] = static_cast<int16_t>(((c >> 2) * m[0]) >> 15);
    for (int k = 1; k < half; ++k) {
        m[k] = static_cast<int16_t>(((c >> 1) * m[k]) >> 15);
    }
    m[half] = static_cast<int16_t>((((n % 2 == 0 ? c >> 2 : c >> 1)) * m[half]) >> 15);

    constexpr int64_t kTop = (int64_t{1} << 30) - 1;
    constexpr int64_t kBottom = -(int64_t{1} << 30);
    for (int i = 0; i < n; ++i) {
        int64_t h = int64_t{m[0]} * 32768;
        for (int k = 1; k <= half; ++k) {
            h += int64_t{m[k]} * table[(k * i) % n + p[k]];
            // Clamping after every term makes the result depend on summation order once it
            // saturates.
            h = h > kTop ? kTop : (h < kBottom ? kBottom : h);
        }
        // From 2^30 - 16384 upwards, rounding would give 32768, which does not fit.
        out[i] = h >= 1073725440 ? int16_t{32767} : static_cast<int16_t>((h + 16384) >> 15);
    }
}
