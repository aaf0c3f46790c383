#include "engine/codecs/melpe/MelpeAnalysis.hpp"

#include "engine/codecs/melpe/MelpeHalfFrame.hpp"
#include "engine/codecs/melpe/MelpePitch.hpp"
#include "engine/codecs/melpe/MelpeTables.hpp"

#include <algorithm>

namespace
{

// The input high-pass, Q13: removes hum and DC below about 60 Hz by at
// least 30 dB while leaving the voice band from 150 Hz within 0.2 dB.
constexpr MelpeBiquadCoefficients kInputSections[3] = {
    {8192, -16376, 8192, 15729, -7569},
    {8192, -16370, 8192, 16111, -7959},
    {7353, -14706, 7353, 15520, -7353},
};

// Gaussian lag window exp(-(2 pi f k / 8000)^2 / 2), f about 34 Hz, Q15.
constexpr int16_t kLagWindow[16] = {32756, 32721, 32663, 32582, 32478, 32351, 32201, 32030,
                                    31837, 31622, 31387, 31131, 30855, 30560, 30246, 29914};

constexpr int kLpcWindow = 200;
// Bandwidth expansion of the analysis LPC: 0.94 (about 160 Hz) at every
// rate.  On high voices the undamped tenth-order fit puts narrow peaks on
// single harmonics, which the synthesis rings as formants.  Damped, the coded
// words were recognised better on the voices judged, flite's and espeak-ng's
// alike; at 1200 and 600 bit/s, whose coarser quantisers follow the smoother
// envelopes more closely, the low male voices gained most.  Each rate keeps
// its own constant, as each rate's tables are trained on its own analysis.
constexpr int16_t kBandwidthExpansion2400 = 30802;
constexpr int16_t kBandwidthExpansion1200 = 30802;
constexpr int16_t kBandwidthExpansion600 = 30802;
constexpr int16_t kUnvoicedGainWindowPitch2400 = 15257;
constexpr int16_t kUnvoicedGainWindowPitch = 15258;
constexpr int16_t kVoicedThreshold = 9830;  // 0.6 in Q14
constexpr int16_t kAperiodicThreshold = 8191;  // 0.5 in Q14: at or below, the frame gets jitter
// Span positions of the first half-frame's candidate block and classified
// samples (the second half-frame follows 90 samples later).
constexpr int kHalfFrameBlock = 360;
constexpr int kHalfFrameClassified = 295;

int64_t roundedQuotient(__int128 num, __int128 den)
{
    const __int128 half = den / 2;
    return static_cast<int64_t>(num >= 0 ? (num + half) / den : -((-num + half) / den));
}

// cos(pi i / 256) in Q15 for i = 0..511, unfolded once from the quarter-wave
// table: the root search reads five of them per grid point, and the
// quadrant folding, which changes with every multiple, cost more than the
// products it feeds.
const std::array<int32_t, 512>& cosineCircle()
{
    static const std::array<int32_t, 512> circle = [] {
        const auto& table = melpeTables().cosineTable;
        std::array<int32_t, 512> c{};
        for (int i = 0; i < 512; ++i) {
            if (i <= 128) {
                c[i] = table[i];
            } else if (i <= 256) {
                c[i] = -table[256 - i];
            } else if (i <= 384) {
                c[i] = -table[i - 256];
            } else {
                c[i] = table[512 - i];
            }
        }
        return c;
    }();
    return circle;
}

// Roots of c0 + ... of a symmetric half-polynomial (Q10), in Q15, ascending.
int polynomialRoots(const int32_t* coefficients, int16_t* roots)
{
    int found = 0;
    int64_t magnitude[3] = {kMelpeMax32, kMelpeMax32, 0};  // C(j-2), C(j-1), C(j)
    bool negative[3] = {false, false, false};
    bool armed = true;
    const std::array<int32_t, 512>& circle = cosineCircle();
    for (int j = 0; j <= 256 && found < 5; ++j) {
        int64_t value = int64_t{1 << 14} * coefficients[5];
        for (int m = 0; m < 5; ++m) {
            const int32_t k = (j == 0) ? 32767 : circle[((5 - m) * j) & 511];
            value += int64_t{coefficients[m]} * k;
        }
        magnitude[2] = value < 0 ? -value : value;
        negative[2] = value < 0;
        if (magnitude[2] < magnitude[1]) {
            armed = true;
        } else if (armed) {
            armed = false;
            if (negative[2] != negative[0]) {
                const int64_t num = (magnitude[0] - magnitude[2]) / 2;
                const int64_t den = magnitude[0] - 2 * magnitude[1] + magnitude[2];
                const int64_t v = den > 0 ? std::clamp<int64_t>(num * 32768 / den, -32768, 32767) : 0;
                const int64_t floorDiv = v >= 0 ? v / 512 : -((-v + 511) / 512);
                roots[found++] = melpeSaturate(static_cast<int32_t>(128 * (j - 1) + 2 * floorDiv));
            }
        }
        magnitude[0] = magnitude[1];
        negative[0] = negative[1];
        magnitude[1] = magnitude[2];
        negative[1] = negative[2];
    }
    return found;
}

}  // namespace

void melpeInputFilter(MelpeEncoderState& state, const int16_t* input, int16_t* out)
{
    // The three sections sample by sample rather than one after another
    // over the frame: each section's feedback is a chain of dependent
    // multiplies, and side by side the chains overlap.  Each section still
    // sees exactly the samples the previous one gave out.
    MelpeBiquadMemory first = state.inputFilterMemory[0];
    MelpeBiquadMemory second = state.inputFilterMemory[1];
    MelpeBiquadMemory third = state.inputFilterMemory[2];
    for (int n = 0; n < kMelpeFrameSamples; ++n) {
        const int16_t y = melpeBiquadStep(input[n], kInputSections[0], first);
        out[n] = melpeBiquadStep(melpeBiquadStep(y, kInputSections[1], second), kInputSections[2], third);
    }
    state.inputFilterMemory[0] = first;
    state.inputFilterMemory[1] = second;
    state.inputFilterMemory[2] = third;
}

void melpeLpcAutocorrelation(const int16_t* x, int16_t* r, int lags)
{
    const auto& window = melpeTables().analysisWindow;
    int16_t y[kLpcWindow];
    for (int n = 0; n < kLpcWindow; ++n) {
        y[n] = static_cast<int16_t>((int32_t{x[n]} * window[n]) >> 15);
    }
    const int64_t energy = melpeEnergy64(y, kLpcWindow);
    if (energy <= 0) {
        r[0] = 32767;
        melpeZero(r + 1, lags);
        return;
    }
    // The zero lag raised by 1 + 2^-13 (white-noise correction) keeps the
    // recursion stable on pure tones; the lag window widens the formants.
    const __int128 den = static_cast<__int128>(energy) * 8193 * 32768;
    for (int k = 0; k <= lags; ++k) {
        int64_t sum = 0;
        for (int n = k; n < kLpcWindow; ++n) {
            sum += int32_t{y[n]} * y[n - k];
        }
        const int32_t lag = k == 0 ? 32768 : kLagWindow[k - 1];
        const __int128 num = static_cast<__int128>(sum) * lag * 8192 * 32768;
        r[k] = melpeSaturate(static_cast<int32_t>(std::clamp<int64_t>(roundedQuotient(num, den), -32768, 32767)));
    }
}

int16_t melpeLpcFromAutocorrelation(const int16_t* r, int16_t* a)
{
    // Levinson recursion on 64-bit Q28 predictors for the reflection
    // coefficients, then the Q15 step-up that defines the coefficients.
    int16_t k[kMelpeLpcOrder] = {};
    int64_t predictor[kMelpeLpcOrder + 1] = {int64_t{1} << 28};
    int64_t error = r[0];  // Q15
    for (int m = 1; m <= kMelpeLpcOrder; ++m) {
        int64_t acc = 0;  // Q43
        for (int j = 0; j < m; ++j) {
            acc += predictor[j] * r[m - j];
        }
        if (error <= 0 || (acc < 0 ? -acc : acc) >= (error << 28)) {
            break;
        }
        const int64_t km = std::clamp<int64_t>(-(acc / (error << 13)), -32767, 32767);
        k[m - 1] = static_cast<int16_t>(km);
        int64_t next[kMelpeLpcOrder + 1];
        for (int j = 0; j <= m; ++j) {
            next[j] = predictor[j] + ((km * (j == 0 ? 0 : predictor[m - j])) >> 15);
        }
        next[0] = predictor[0];
        std::copy(next, next + m + 1, predictor);
        error -= (error * km * km) >> 30;
    }

    int32_t stepUp[kMelpeLpcOrder] = {};
    int64_t product = 32767;
    for (int m = 0; m < kMelpeLpcOrder; ++m) {
        int32_t previous[kMelpeLpcOrder];
        std::copy(stepUp, stepUp + m, previous);
        for (int j = 0; j < m; ++j) {
            stepUp[j] = previous[j] + static_cast<int32_t>((int64_t{k[m]} * previous[m - 1 - j]) >> 15);
        }
        stepUp[m] = k[m];
        product = (product * (32767 - ((int64_t{k[m]} * k[m]) >> 15))) >> 15;
    }
    for (int j = 0; j < kMelpeLpcOrder; ++j) {
        a[j] = melpeSaturate((stepUp[j] + 4) >> 3);
    }
    return static_cast<int16_t>(product);
}

void melpeLpcToLsf(const int16_t* a, int16_t* lsf)
{
    // Sum polynomial without its root at z = -1, difference polynomial
    // without its root at z = +1; Q26, then Q10.
    int64_t p[6] = {int64_t{1} << 26}, q[6] = {int64_t{1} << 26};
    int32_t pc[6], qc[6];
    for (int k = 1; k <= 5; ++k) {
        const int64_t ak = int64_t{a[k - 1]} << 14;
        const int64_t ar = int64_t{a[10 - k]} << 14;
        p[k] = ak + ar - p[k - 1];
        q[k] = ak - ar + q[k - 1];
    }
    for (int k = 0; k <= 5; ++k) {
        pc[k] = static_cast<int32_t>((p[k] + (1 << 15)) >> 16);
        qc[k] = static_cast<int32_t>((q[k] + (1 << 15)) >> 16);
    }
    static constexpr int16_t kFallback[5] = {999, 2998, 4997, 6996, 8995};
    int16_t roots[5];
    for (int half = 0; half < 2; ++half) {
        const int found = polynomialRoots(half == 0 ? pc : qc, roots);
        for (int i = 0; i < 5; ++i) {
            lsf[2 * i + half] = found == 5 ? roots[i] : kFallback[i];
        }
    }
}

int16_t melpePeakiness(const int16_t* e)
{
    constexpr int kLength = 160;
    int64_t energy = 0;
    int64_t sum = 0;
    for (int i = 0; i < kLength; ++i) {
        const int32_t v = e[i] == kMelpeMin16 ? kMelpeMax16 : e[i];
        energy += v * v;
        sum += v < 0 ? -v : v;
    }
    if (sum == 0) {
        return 0;
    }
    // ratio^2 in Q24; 8.0 and above saturate.
    const __int128 square = (static_cast<__int128>(energy) * kLength << 24) / (static_cast<__int128>(sum) * sum);
    if (square >= (__int128{64} << 24)) {
        return kMelpeMax16;
    }
    int64_t root = 0;
    for (int64_t bit = int64_t{1} << 15; bit > 0; bit >>= 1) {
        if ((root + bit) * (root + bit) <= static_cast<int64_t>(square)) {
            root += bit;
        }
    }
    return static_cast<int16_t>(std::min<int64_t>(root, kMelpeMax16));  // Q12 = sqrt of Q24
}

int16_t melpeFrameGain(const int16_t* centre, int16_t windowPitch, int minimumLength, int maximumLength)
{
    const int32_t period = windowPitch >> 1;  // Q6
    int32_t span = period;
    if (minimumLength > 0 && period > 0) {
        const int32_t target = 64 * minimumLength;
        span = ((target + period - 1) / period) * period;
    }
    int length = (span + 32) >> 6;
    if (length > maximumLength) {
        length >>= 1;
    }
    length = std::max(length, 1);
    const int16_t* start = centre - (length >> 1);
    int64_t energy = melpeEnergy64(start, length);
    if (energy == 0) {
        return 0;  // log10 taken as -2.0: far below 0 dB
    }
    int halvings = 0;  // pairs of bits removed to fit 31 bits
    while (energy > kMelpeMax32) {
        energy >>= 2;
        ++halvings;
    }
    // 2 log10(2) = 0.60206 per removed pair, Q11.
    const int32_t logEnergy = melpeLog10Long(static_cast<int32_t>(energy), 0) + 1233 * halvings;
    const int32_t logLength = melpeLog10Long(length, 0);
    const int32_t gain = (5 * (logEnergy - logLength)) >> 2;  // 10 dB per decade: Q11 -> Q8 times 1.25
    return gain < 0 ? 0 : melpeSaturate(gain);
}

int16_t melpeMedian3(const int16_t* h)
{
    const int16_t low = std::min(h[0], h[1]);
    const int16_t high = std::max(h[0], h[1]);
    if (low > h[2]) {
        return low;
    }
    if (high <= h[2]) {
        return high;
    }
    return h[2];
}

int16_t melpeUpdatePitchAverage(MelpeEncoderState& state, int16_t pitch, int16_t correlation)
{
    int16_t* h = state.pitchAverageHistory;
    if (correlation > 13107) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = pitch;
    } else {
        for (int m = 0; m < 3; ++m) {
            h[m] = static_cast<int16_t>(((int32_t{h[m]} * 31129) >> 15) + 320);
        }
    }
    return melpeMedian3(h);
}

void melpeAnalyzeFrame(MelpeEncoderState& state, const int16_t* span, MelpeFrameParameters& parameters,
                       int frameIndex, int rate, int16_t* lpcOut)
{
    int16_t work[kMelpePitchWindow];
    int16_t* workCentre = work + kMelpePitchCentre;
    int16_t residual[kMelpePitchWindow];

    // 4. LPC and LSFs.  They need no pitch, so they come first: the
    // residual's lowpass then runs beside the speech's.
    int16_t r[17];
    const bool superframe = rate != kMelpeRate2400;
    melpeLpcAutocorrelation(span + 150, r, superframe ? 16 : 10);
    melpeLpcFromAutocorrelation(r, lpcOut);
    const int16_t expansion = rate == kMelpeRate2400   ? kBandwidthExpansion2400
                              : rate == kMelpeRate1200 ? kBandwidthExpansion1200
                                                       : kBandwidthExpansion600;
    melpeBandwidthExpand(lpcOut, lpcOut, expansion);
    melpeLpcToLsf(lpcOut, parameters.lsf);
    if (superframe) {
        melpeLsfSpacing(parameters.lsf, 409);
    }

    // 5. Residual and its peakiness.
    melpeFir10(span + 90, lpcOut, residual, kMelpePitchWindow);
    const int16_t peakiness = melpePeakiness(residual + 80);

    // 1. Open-loop pitch on 1 kHz lowpass speech; the residual's lowpass
    // window serves the final pitch.
    melpeCopy(work, span + 90, kMelpePitchWindow);
    melpeIirWindowPair(work, state.pitchLowpassState, residual, state.residualLowpassState, kMelpeLowpassRow);
    melpeScalePitchWindow(work);
    state.openLoopPitch[1] = static_cast<int16_t>(128 * melpeOpenLoopPitch(workCentre));

    // 2, 3. Band voicing and jitter.
    int16_t subframePitch = 0;
    melpeBandpassVoicing(state, span + 250, parameters.bpvc, subframePitch);
    const bool aperiodic = parameters.bpvc[0] <= kAperiodicThreshold;
    parameters.jitter = (aperiodic && rate != kMelpeRate600) ? 8192 : 0;

    // 6. A peaky residual marks the low bands voiced.  At 600 bit/s no
    // jitter travels, so a frame whose low band does not repeat (a plosive
    // burst, a fricative onset) would be sent as steady pulses and heard as
    // a buzz: there only a frame that shows some periodicity is raised.
    if (peakiness > 5488 && !(aperiodic && rate == kMelpeRate600)) {
        parameters.bpvc[0] = 16384;
        if (peakiness > 6553) {
            parameters.bpvc[1] = 16384;
            parameters.bpvc[2] = 16384;
        }
    }

    // 7. The half-frame analyses the superframe coders read.
    if (superframe) {
        for (int half = 0; half < 2; ++half) {
            const int record = 2 * frameIndex + 3 + half;
            const int16_t* block = span + kHalfFrameBlock + kMelpeHalfFrameSamples * half;
            const int16_t* classified = span + kHalfFrameClassified + kMelpeHalfFrameSamples * half;
            if (rate == kMelpeRate1200) {
                MelpeHalfFrameClass* classes = state.halfFrames1200;
                melpeHalfFramePitchCandidates(state, block, state.candidates1200[record], classes[record]);
                melpeClassifyHalfFrame(state, classified, classes + record, r);
            } else {
                MelpeHalfFrameClass* classes = state.halfFrames600;
                melpeHalfFramePitchCandidates(state, block, state.candidates600[record], classes[record]);
                melpeClassifyHalfFrame(state, classified, classes + record, r);
            }
        }
    }

    // 8. Final pitch.
    int16_t correlation = 0;
    parameters.pitch = melpeFinalPitch(residual, span + 250, subframePitch, state.pitchAverage, correlation);

    // 9. Gains: pitch-synchronous windows for voiced frames.
    int16_t windowPitch = rate == kMelpeRate2400 ? kUnvoicedGainWindowPitch2400 : kUnvoicedGainWindowPitch;
    int minimumLength = 0;
    if (parameters.bpvc[0] > kVoicedThreshold) {
        windowPitch = subframePitch;
        minimumLength = 120;
    }
    parameters.gain[0] = melpeFrameGain(span + 160, windowPitch, minimumLength, 320);
    parameters.gain[1] = melpeFrameGain(span + 250, windowPitch, minimumLength, 320);

    // 10. Long-term pitch average, fed only by loud, well-correlated frames.
    state.pitchAverage =
        melpeUpdatePitchAverage(state, parameters.pitch, parameters.gain[1] > 7680 ? correlation : int16_t{0});

    if (superframe) {
        parameters.uvFlag = parameters.bpvc[0] <= kVoicedThreshold ? 1 : 0;
    }
    state.openLoopPitch[0] = state.openLoopPitch[1];
}
