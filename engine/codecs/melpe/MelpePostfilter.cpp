/*
 * Reshapes a decoded frame in place, one sub-frame at a time: interpolated LSFs become a pole-zero
 * filter, and a gain then pulls the filtered level back to the input's. The whole frame is finally
 * scaled and run through two biquads. Filter histories, the tilt sample and the last gain live in
 * the decoder state, so frames must arrive in order or the joins will click.
 */
#include "engine/codecs/melpe/MelpePostfilter.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"

namespace
{

constexpr int kSubframes = 4;
constexpr int kSubframe = kMelpeFrameSamples / kSubframes;
// The centres of the four sub-frames as LSF interpolation weights, Q15.
constexpr int16_t kSubframeWeights[kSubframes] = {4096, 12288, 20480, 28672};
// Below this normalised prediction error (0.3, Q15) a frame is strongly
// resonant and its spectral tilt gets compensated.
constexpr int16_t kResonantError = 9830;

constexpr MelpeBiquadCoefficients kHighPass = {8192, -16384, 8192, 15838, -7664};
constexpr MelpeBiquadCoefficients kLowPass = {8192, 16384, 8192, -14571, -6560};

// prod(1 - k_i^2) in Q15, each factor rounded down from Q31 and capped just
// below 1.0.
int16_t predictionError(const int16_t* k)
{
    int32_t e = 32767;
    for (int i = 0; i < kMelpeLpcOrder; ++i) {
        const int64_t twiceSquare = 2 * int64_t{k[i]} * k[i];
        // For k = 16384 (0.5), twiceSquare is 2^29 and the factor 24576 (0.75). Below 32768 the
        // formula would give 32768, one more than Q15 holds in 16 bits.
        const int32_t factor =
            twiceSquare < 32768 ? 32767 : static_cast<int32_t>(((int64_t{1} << 31) + 32767 - twiceSquare) >> 16);
        e = (e * factor) >> 15;
    }
    return static_cast<int16_t>(e);
}

// A / B in Q14 from the normalised high halves of both sums.
int16_t gainRatio(int32_t a, int32_t b)
{
    const int16_t na = melpeNormLong(a);
    const int16_t nb = melpeNormLong(b);
    // A is halved after normalising so its mantissa cannot exceed B's, keeping the quotient at or
    // below 1.0 in Q15; that same number read as Q14 is A / B.
    const int32_t highA = static_cast<int32_t>(((int64_t{a} << na >> 1) + 32768) >> 16);
    const int64_t roundedB = (int64_t{b} << nb) + 32768;
    const int32_t highB = roundedB > kMelpeMax32 ? 32767 : static_cast<int32_t>(roundedB >> 16);
    const int16_t q = melpeDivide(static_cast<int16_t>(highA), static_cast<int16_t>(highB));
    // Undoes the unequal normalisation: a = 1000, b = 4000 gives na - nb = 2, so 16384 becomes
    // 4096 (0.25).
    return na < nb ? melpeShl(q, static_cast<int16_t>(nb - na)) : melpeShr(q, static_cast<int16_t>(na - nb));
}

}  // namespace

void melpePostfilterOutputStage(MelpeDecoderState& state, int16_t* frame)
{
    // 0.866 offsets the passband gains of the two filters, about 1.034 and 1.117, for roughly
    // unity overall.
    melpeScaleQ15(frame, 28362, kMelpeFrameSamples);
    melpeBiquad(frame, kHighPass, state.postfilterOutputMemory[0]);
    melpeBiquad(frame, kLowPass, state.postfilterOutputMemory[1]);
}

void melpePostfilter(MelpeDecoderState& state, int16_t* frame, const int16_t* prevLsf, const int16_t* lsf,
                     int rate)
{
    // The strengths are set once, so a different rate on a later call has no effect while the flag
    // stays set.
    if (state.postfilterInitialised == 0) {
        state.postfilterInitialised = 1;
        const bool lowRate = rate == kMelpeRate600;
        state.postfilterAlpha = lowRate ? 11468 : 18350;
        state.postfilterBeta = lowRate ? 26214 : 24576;
        state.postfilterMu = lowRate ? 16384 : 6553;
    }

    for (int s = 0; s < kSubframes; ++s) {
        int16_t* x = frame + s * kSubframe;
        const int32_t w = kSubframeWeights[s];
        int16_t f[kMelpeLsfCount];
        for (int i = 0; i < kMelpeLsfCount; ++i) {
            f[i] = melpeSaturate(
                static_cast<int32_t>((int64_t{prevLsf[i]} * (32767 - w) + int64_t{lsf[i]} * w + 16384) >> 15));
        }
        int16_t a[kMelpeLpcOrder];
        int16_t k[kMelpeLpcOrder];
        melpeLsfToLpc(f, a);
        melpeLpcToReflection(a, k);
        const int16_t tilt = predictionError(k) <= kResonantError ? state.postfilterMu : int16_t{0};

        // u and y with the ten samples before the sub-frame in front.
        int16_t u[kMelpeLpcOrder + kSubframe];
        int16_t y[kMelpeLpcOrder + kSubframe];
        melpeCopy(u, state.postfilterNumerator, kMelpeLpcOrder);
        melpeCopy(y, state.postfilterDenominator, kMelpeLpcOrder);
        int16_t previousInput = state.postfilterTiltMemory;
        for (int n = 0; n < kSubframe; ++n) {
            u[kMelpeLpcOrder + n] =
                melpeSaturate((32768 * x[n] - tilt * previousInput + 16384) >> 15);
            // Keeps the unfiltered sample even when tilt is 0, so compensation can switch on in a
            // later sub-frame with the right history.
            previousInput = x[n];
        }
        state.postfilterTiltMemory = previousInput;
        // Must be measured before the gain loop overwrites x.
        const int32_t inputLevel = melpeSumAbs(x, kSubframe);

        int16_t num[kMelpeLpcOrder];
        int16_t den[kMelpeLpcOrder];
        melpeBandwidthExpand(a, num, state.postfilterAlpha);
        melpeBandwidthExpand(a, den, state.postfilterBeta);
        for (int n = kMelpeLpcOrder; n < kMelpeLpcOrder + kSubframe; ++n) {
            // Coefficients are Q12: 4096 is the implicit leading 1.0 and 2048 rounds the shift.
            int64_t acc = int64_t{4096} * u[n] + 2048;
            for (int j = 1; j <= kMelpeLpcOrder; ++j) {
                acc += int64_t{num[j - 1]} * u[n - j] - int64_t{den[j - 1]} * y[n - j];
            }
            y[n] = melpeSaturate(melpeSaturateLong(acc >> 12));
        }
        melpeCopy(state.postfilterNumerator, u + kSubframe, kMelpeLpcOrder);
        // The history is saved before the gain is applied, so gain changes never enter the
        // recursion.
        melpeCopy(state.postfilterDenominator, y + kSubframe, kMelpeLpcOrder);

        const int16_t* out = y + kMelpeLpcOrder;
        const int32_t outputLevel = melpeSumAbs(out, kSubframe);
        const int16_t g = state.postfilterGain;
        // A nearly silent output keeps the previous gain, avoiding a ratio over a tiny or zero
        // divisor.
        const int16_t target = outputLevel >= 64 ? gainRatio(inputLevel, outputLevel) : g;
        // Q14 gain times Q15 position. With 45 samples, 730 is about 32767 / 45, so the gain
        // slides from g almost to target: from 16384 towards 8192, the last sample uses 8354.
        int32_t ramp = g * 32767 + 16384;
        for (int n = 0; n < kSubframe; ++n) {
            x[n] = melpeSaturate(static_cast<int32_t>((int64_t{out[n]} * (ramp >> 15) + 8192) >> 14));
            ramp += (target - g) * 730;
        }
        state.postfilterGain = target;
    }

    melpePostfilterOutputStage(state, frame);
}
