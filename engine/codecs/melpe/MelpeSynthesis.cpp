/*
 * Turns one frame's parameters into output samples, one pitch period at a time. Gains, pitch and
 * magnitudes are adjusted first; the loop then interpolates a parameter set at each period's start
 * and passes the period through enhancement, LPC synthesis, gain scaling and dispersion. These
 * stages keep their histories in the decoder state, so periods must be made in time order. The
 * previous frame's values are read until the loop and the post-filter are done, and only then
 * replaced.
 */
#include "engine/codecs/melpe/MelpeSynthesis.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeExcitation.hpp"
#include "engine/codecs/melpe/MelpePostfilter.hpp"

namespace
{

constexpr int kHalfFrame = kMelpeFrameSamples / 2;
constexpr int kDispersionTaps = kMelpeDispersionMemory + 1;
constexpr int kRampSamples = 9;
constexpr int16_t kMinLsfDistance = 409;  // 50 Hz
constexpr int16_t kSixDb = 1536;          // dB Q8

// Tap 0 multiplies the newest sample.
constexpr int16_t kDispersion[kDispersionTaps] = {
    710,  -345, 9,    1129,   -104, 592,  1993, 300,  -2319, -1967, 564,  -926, 6,   846,   -244, 876,  1156,
    155,  2381, -892, 408,    -2539, 25,  608,  -409, 973,   705,   -117, 2761, -378, 236,  -12755, 387, 399,
    -652, 960,  425,  -170,   2406, -118, 11,   27150, 471,  197,   -1098, 902, 199,  -107, 1923, -6,   -579,
    7971, 463,  -40,  -2077,  836,  -34,  -30,  1484, 0,    65,    3724, 401,  -461, -5670};

// 0.1 .. 0.9 in Q15: the weights of the new factor over the ramp.
constexpr int16_t kRamp[kRampSamples] = {3276, 6553, 9830, 13107, 16383, 19660, 22937, 26214, 29490};

int16_t mulQ15(int a, int b)
{
    // The shift rounds down, so a factor of 32767 is not quite one: mulQ15(100, 32767) is 99.
    return static_cast<int16_t>((a * b) >> 15);
}

// Takes an int because the difference of two 16-bit gains can need 17 bits.
int16_t absolute(int v)
{
    return melpeSaturate(v < 0 ? -v : v);
}

}  // namespace

int16_t melpeNoiseEstimate(int16_t gain, int16_t noiseGain)
{
    // After rounding the limits are 9 steps up and 35 down: from 5120 (20 dB), a gain of 12800
    // moves the estimate to 5129 and a gain of 3000 to 5085. The slow rise keeps speech from
    // pulling the noise estimate up quickly.
    const int16_t upper = melpeSaturate((noiseGain * 2048 + 17691 + 1024) >> 11);
    const int16_t lower = melpeSaturate(noiseGain + ((-17749 * 4 + 1024) >> 11));
    int16_t estimate = gain > upper ? upper : (gain < lower ? lower : gain);
    estimate = estimate > 20480 ? int16_t{20480} : (estimate < 2560 ? int16_t{2560} : estimate);
    return estimate;
}

int16_t melpeNoiseSuppress(int16_t gain, int16_t noiseGain)
{
    // The distance of the gain above the noise plus 3 dB, with the noise counted as 20 dB at most.
    // At or below zero the full 6 dB come off, which also keeps the logarithm below from a zero or
    // negative argument.
    const int d = gain - 768 - (noiseGain < 5120 ? noiseGain : 5120);
    if (d <= 0) {
        return melpeSub(gain, kSixDb);
    }
    // x is -d / 10 as a Q12 log10, y the noise share of the power and z the log10 of the rest;
    // -5/8 turns that into dB Q8. For d = 2560 (10 dB) y is about 0.1, and -10 log10(0.9) takes
    // off about 0.46 dB.
    const int16_t x = melpeSaturate((d * -819) >> 9);
    const int16_t y = melpePow10(x, 14);
    const int16_t z = melpeLog10(melpeSaturate(16384 - y), 14);
    const int a = (z * -5) >> 3;
    return melpeSub(gain, static_cast<int16_t>(a < kSixDb ? a : kSixDb));
}

int16_t melpeSignalProbability(int16_t gain, int16_t noiseGain)
{
    return melpeInterpolateBounded(gain, melpeAdd(noiseGain, 3072), melpeAdd(noiseGain, 7680), 0, 32767);
}

void melpeTiltFilter(int16_t* x, int n, int16_t c0, int16_t c1, int16_t& memory)
{
    if (n <= 0) {
        return;
    }
    // Saved first because x[n - 1] is the first sample the loop overwrites, and the next call
    // needs the input, not the output.
    const int16_t last = x[n - 1];
    for (int i = n - 1; i >= 0; --i) {
        const int16_t before = i > 0 ? x[i - 1] : memory;
        x[i] = melpeSaturate((c0 * x[i] + c1 * before + 16384) >> 15);
    }
    memory = last;
}

void melpeSynthesisFilter(int16_t* x, int n, const int16_t* lpc, int16_t* memory)
{
    int16_t y[kMelpeLpcOrder + kMelpeMaxPeriod];
    melpeCopy(y, memory, kMelpeLpcOrder);
    for (int i = 0; i < n; ++i) {
        // The sample is raised to Q12 to match the coefficients, with 2048 as the rounding half.
        // Ten 16-bit products can pass 32 bits, hence the 64-bit sum.
        int64_t acc = int64_t{4096} * x[i] + 2048;
        for (int k = 1; k <= kMelpeLpcOrder; ++k) {
            acc -= int64_t{lpc[k - 1]} * y[kMelpeLpcOrder + i - k];
        }
        y[kMelpeLpcOrder + i] = melpeSaturate(melpeSaturateLong(acc >> 12));
    }
    melpeCopy(x, y + kMelpeLpcOrder, n);
    // Taken from the joined history and output, so a period shorter than ten samples still leaves
    // ten valid entries.
    melpeCopy(memory, y + n, kMelpeLpcOrder);
}

void melpeEnhance(int16_t* x, int n, const int16_t* lpc, int16_t p, int16_t tilt, int16_t* enhancementMemory,
                  int16_t& tiltMemory)
{
    int16_t num[kMelpeLpcOrder];
    int16_t den[kMelpeLpcOrder];
    melpeBandwidthExpand(lpc, num, static_cast<int16_t>(p >> 1));
    melpeBandwidthExpand(lpc, den, mulQ15(p, 26214));

    // The all-pole stage's outputs with its ten past outputs in front; the
    // zeros then run over the same samples, so one memory serves both.
    int16_t w[kMelpeLpcOrder + kMelpeMaxPeriod];
    // The old outputs must be copied before melpeSynthesisFilter replaces them, since melpeFir10
    // reads them in front of the first sample.
    melpeCopy(w, enhancementMemory, kMelpeLpcOrder);
    melpeCopy(w + kMelpeLpcOrder, x, n);
    melpeSynthesisFilter(w + kMelpeLpcOrder, n, den, enhancementMemory);
    melpeFir10(w + kMelpeLpcOrder, num, x, n);

    melpeTiltFilter(x, n, 32767, mulQ15(p, tilt), tiltMemory);
}

void melpeScaleToGain(int16_t* x, int n, int16_t logGain, int16_t& previousScale)
{
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        // With four bits dropped, 160 samples of at most 2048 sum to 671088640, which fits 32 bits
        // even when doubled.
        const int v = x[i] >> 4;
        sum += v * v;
    }
    constexpr int64_t kCeiling = (int64_t{1} << 30) - 1;
    const int32_t energy = static_cast<int32_t>(2 * (sum > kCeiling ? kCeiling : sum));

    int16_t y[kMelpeMaxPeriod];
    int h = 0;
    if (energy > 0) {
        // Two spare bits in the energy are worth one bit of amplitude, hence the halving; the 4
        // accounts for the bits dropped above.
        h = 4 - ((melpeNormLong(energy) - 1) >> 1);
        melpeShiftSat(y, x, h, n);
    } else {
        melpeCopy(y, x, n);
    }
    // c = 256 4^h, so log10(c / 256) = 2h log10(2) (1233 is log10(2) in Q12).
    const int logScale = h * 2 * 1233;
    // The added 1 keeps the logarithm defined for a silent period.
    const int32_t power = melpeAddLong(melpeEnergy(y, n, 0), 1);
    // The Q11 log10 of the power is half its log10 in Q12.
    const int exponent = logGain + ((melpeLog10(static_cast<int16_t>(n), 0) - logScale) >> 1) - melpeLog10Long(power, 0);
    // The exponent is the wanted log amplitude less that of the period's RMS, so factor is their
    // ratio in Q13, where 8192 means no change.
    const int16_t factor = melpePow10(melpeSaturate(exponent), 13);

    const int ramp = n < kRampSamples ? n : kRampSamples;
    for (int j = 0; j < ramp; ++j) {
        // Going from 8192 to 16384, the first sample gets 9010, about a tenth of the way. Without
        // the ramp the step in gain would fall on one sample.
        const int16_t blended = static_cast<int16_t>((factor * kRamp[j] + previousScale * kRamp[kRampSamples - 1 - j]) >> 15);
        x[j] = melpeSaturate((x[j] * blended) >> 13);
    }
    for (int j = ramp; j < n; ++j) {
        x[j] = melpeSaturate((x[j] * factor) >> 13);
    }
    previousScale = factor;
}

void melpeDisperse(int16_t* x, int n, int16_t* memory)
{
    int16_t buffer[kMelpeDispersionMemory + kMelpeMaxPeriod];
    // Filtering reads this copy, so writing x in place cannot disturb inputs that other outputs
    // still need.
    melpeCopy(buffer, memory, kMelpeDispersionMemory);
    melpeCopy(buffer + kMelpeDispersionMemory, x, n);
    for (int i = n - 1; i >= 0; --i) {
        const int16_t* newest = buffer + kMelpeDispersionMemory + i;
        int64_t acc = 16384;
        for (int k = 0; k < kDispersionTaps; ++k) {
            acc += int64_t{kDispersion[k]} * newest[-k];
        }
        x[i] = melpeSaturate(melpeSaturateLong(acc >> 15));
    }
    melpeCopy(memory, buffer + n, kMelpeDispersionMemory);
}

int16_t melpeInterpolationWeight(int16_t gain, int16_t prevGain1, int16_t g1, int16_t ifact)
{
    const int g = g1 - prevGain1;
    const int delta = gain - prevGain1;
    if (absolute(g) <= kSixDb) {
        return ifact;
    }
    if ((g < 0 && delta > 0) || (g > 0 && delta < 0)) {
        return 0;
    }
    // From 5120 to 10240 (a 20 dB jump), a gain of 6400 has gone 1280 of 5120, a weight of about
    // 0.25. The divisor is over 1536 here, so it is never zero.
    return absolute(g) > absolute(delta) ? melpeDivide(absolute(delta), absolute(g)) : int16_t{32767};
}

int melpePeriodLength(int16_t pitch, int16_t jitter, uint32_t& seed)
{
    const int u = melpeRandom(seed);
    const int16_t spread = static_cast<int16_t>(((u - 16384) * 32767) >> 14);
    // f is about one half in Q15, which turns the Q7 pitch into Q6; the + 32 and >> 6 then round
    // to whole samples. For pitch 6400 and jitter 8192, a draw of 0 gives 63 samples and one of
    // 32767 gives 38.
    const int f = 16384 - (mulQ15(jitter, spread) >> 1);
    const int n = (((pitch * f) >> 15) + 32) >> 6;
    // The upper bound keeps a period inside the kMelpeMaxPeriod work arrays, and the lower one
    // makes the frame loop advance.
    return n < kMelpeMinPeriod ? kMelpeMinPeriod : (n > kMelpeMaxPeriod ? kMelpeMaxPeriod : n);
}

void melpeSynthesizeFrame(MelpeDecoderState& state, MelpeFrameParameters& par, int16_t* out, int skipPostfilter,
                          int rate)
{
    MelpeFrameParameters& prev = state.previousFrame;

    // Noise estimation and suppression.
    if (state.noiseFirstFrame != 0) {
        state.noiseFirstFrame = 0;
        state.noiseGain = par.gain[1];
    } else if (state.frameErased == 0) {
        // Each gain updates the estimate before it is suppressed, so the estimate follows
        // unsuppressed gains. previousFrame keeps the suppressed ones; gains repeated from it
        // would be reduced twice if erased frames came through here.
        for (int16_t& gain : par.gain) {
            state.noiseGain = melpeNoiseEstimate(gain, state.noiseGain);
            gain = melpeNoiseSuppress(gain, state.noiseGain);
        }
    }

    // Rate adjustments: the lower rates send no magnitudes and derive pitch
    // and jitter from the voicing.
    if (rate == kMelpeRate1200 && par.uvFlag != 0) {
        melpeFill(par.fsMag, 8192, kMelpeFourierCount);
        par.pitch = kMelpeUnvoicedPitch;
        par.jitter = 8192;
    } else if (rate == kMelpeRate600) {
        melpeFill(par.fsMag, 8192, kMelpeFourierCount);
        par.pitch = par.uvFlag != 0 ? kMelpeUnvoicedPitch : par.pitch;
        par.jitter = par.uvFlag != 0 ? int16_t{8192} : int16_t{0};
    }
    if (par.uvFlag == 0 && state.frameErased == 0) {
        for (int i = 0; i < kMelpeFourierCount; ++i) {
            // Saturated: a codebook magnitude above about 1.16 times the
            // inverse weight's headroom would otherwise wrap negative.
            par.fsMag[i] = melpeSaturate((par.fsMag[i] * melpeInverseFourierWeights[i]) >> 14);
        }
    }

    // The frame's LPC model.
    melpeLsfSpacing(par.lsf, kMinLsfDistance);
    int16_t lpc[kMelpeLpcOrder];
    int16_t reflection[kMelpeLpcOrder];
    melpeLsfToLpc(par.lsf, lpc);
    const int16_t predictionError = melpeLpcToReflection(lpc, reflection);
    const int16_t lpcGain = melpeSqrtQ15(predictionError);
    // Only a negative first reflection coefficient gives a tilt, at half its value: -16384 becomes
    // -8192.
    const int16_t tilt = reflection[0] < 0 ? static_cast<int16_t>(reflection[0] >> 1) : int16_t{0};

    // An onset (pitch halving with a jump of more than 6 dB) must not glide
    // from the old pitch.
    if (par.pitch < (prev.pitch >> 1) && par.gain[0] - prev.gain[1] > kSixDb) {
        prev.pitch = par.pitch;
    }

    const int16_t fcPrev = melpeVoicingCutoff(prev.bpvc);
    const int16_t fcCur = melpeVoicingCutoff(par.bpvc);

    const int16_t prevGain1 = prev.gain[1];
    const int16_t g0 = par.gain[0];
    const int16_t g1 = par.gain[1];
    int pos = state.carryCount;
    while (pos < kMelpeFrameSamples) {
        const int16_t ifact = melpeDivide(static_cast<int16_t>(pos), kMelpeFrameSamples);
        int16_t gain = 0;
        // The gain runs in two straight pieces, from the previous second gain to g0 and then to
        // g1: at sample 45 it is halfway through the first, at 135 halfway through the second.
        if (pos >= kHalfFrame) {
            const int w = melpeDivide(static_cast<int16_t>(pos - kHalfFrame), kHalfFrame);
            gain = static_cast<int16_t>((w * g1 + (32767 - w) * g0) >> 15);
        } else {
            const int w = melpeDivide(static_cast<int16_t>(pos), kHalfFrame);
            gain = static_cast<int16_t>((w * g0 + (32767 - w) * prevGain1) >> 15);
        }

        const int16_t weight = melpeInterpolationWeight(gain, prevGain1, g1, ifact);
        const int16_t factor = static_cast<int16_t>(32767 - weight);

        int16_t lsf[kMelpeLsfCount];
        int16_t periodLpc[kMelpeLpcOrder];
        melpeInterpolateVector(prev.lsf, par.lsf, lsf, weight, kMelpeLsfCount);
        melpeLsfToLpc(lsf, periodLpc);

        const int16_t p = melpeSignalProbability(gain, state.noiseGain);
        const int16_t periodTilt = static_cast<int16_t>(mulQ15(state.previousTilt, factor) + mulQ15(weight, tilt));

        const int16_t pitch = static_cast<int16_t>(mulQ15(prev.pitch, factor) + mulQ15(par.pitch, weight));
        const int16_t level = static_cast<int16_t>(mulQ15(state.lpcGain, factor) + mulQ15(weight, lpcGain));
        const int16_t amplitude = static_cast<int16_t>((mulQ15(level, 32000) * melpeSqrtLog(pitch, 7)) >> 11);

        // The cutoff moves with the square root of time, faster at first: a quarter into the frame
        // it is already halfway. Like the jitter below, it ignores the gain-driven weight.
        const int16_t r = melpeSqrtQ15(ifact);
        const int16_t fc = static_cast<int16_t>(mulQ15(32767 - r, fcPrev) + mulQ15(fcCur, r));

        const int16_t jitter =
            static_cast<int16_t>(mulQ15(prev.jitter, 32767 - ifact) + mulQ15(par.jitter, ifact));
        const int n = melpePeriodLength(pitch, jitter, state.seed);

        int16_t harmonics[kMelpeMaxPeriod];
        // Entry 0 is zero, the next ones are interpolated, and the rest up to n - 1 get the flat
        // value 8192.
        harmonics[0] = 0;
        melpeInterpolateVector(prev.fsMag, par.fsMag, harmonics + 1, weight, kMelpeFourierCount);
        melpeFill(harmonics + 1 + kMelpeFourierCount, 8192, n - 1 - kMelpeFourierCount);

        int16_t period[kMelpeMaxPeriod];
        melpeHarmonicPeriod(state.seed, harmonics, period, fc, n);
        melpeScaleQ15(period, amplitude, n);

        melpeEnhance(period, n, periodLpc, p, periodTilt, state.enhancementMemory, state.tiltMemory);
        melpeSynthesisFilter(period, n, periodLpc, state.synthesisMemory);
        // Multiplying by 0.8 turns dB Q8 into log10 amplitude Q12: 50 dB is 12800 and becomes
        // 10239, about 2.5. Scaling follows both filters, so it measures and corrects the level
        // they produced.
        melpeScaleToGain(period, n, mulQ15(gain, 26214), state.previousGainScale);
        melpeDisperse(period, n, state.dispersionMemory);

        // A period ending exactly at the frame end takes the else branch with an empty tail, so
        // the post-filter runs once per frame, on a full frame. From 150, a period of 50 puts 30
        // samples here and carries 20.
        if (pos + n <= kMelpeFrameSamples - 1) {
            melpeCopy(out + pos, period, n);
        } else {
            const int head = kMelpeFrameSamples - pos;
            melpeCopy(out + pos, period, head);
            if (skipPostfilter == 0) {
                melpePostfilter(state, out, prev.lsf, par.lsf, rate);
            }
            melpeCopy(state.carryBuffer, period + head, n - head);
        }
        pos += n;
    }

    // prev refers to this very record, so it may be overwritten only after the last period and the
    // post-filter have read it.
    state.previousFrame = par;
    state.carryCount = static_cast<int16_t>(pos - kMelpeFrameSamples);
    state.previousTilt = tilt;
    state.lpcGain = lpcGain;
}
