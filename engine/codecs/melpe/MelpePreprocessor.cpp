/*
 * Suppresses noise in 16-bit samples by overlap-add spectral weighting, one hop in and one hop out
 * per call. melpePreprocessFrame slides the input into a 256-sample frame held in the encoder
 * state; processFrame transforms it, smooths its periodogram, tracks a noise floor per bin,
 * derives a gain from the signal-to-noise ratios and transforms back. The state carries the noise
 * estimate, the minima, the last enhanced amplitudes and the overlap tail, so the frames of a
 * stream must arrive in order. The first call seeds that state from its own input. Windows, roots
 * and bias factors are static tables built at first use and read-only afterwards.
 */
#include "engine/codecs/melpe/MelpePreprocessor.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeFft.hpp"
#include "engine/codecs/melpe/MelpePreprocessorLanes.hpp"
#include "engine/codecs/melpe/MelpePseudoFloat.hpp"

#include <array>
#include <cmath>

namespace
{

using Pf = MelpePseudoFloat;

constexpr int kBins = kMelpePreprocessorBins;
constexpr int kFrame = kMelpePreprocessorFrame;
constexpr int kOverlap = kMelpePreprocessorOverlap;
constexpr int kHop = kMelpePreprocessorHop;
// With the 9 frames below this makes the 72-frame search window. The bias constants are fitted to
// these two lengths, so neither can change without them.
constexpr int kSubwindows = 8;
constexpr int kSubwindowFrames = 9;
// The frame count saturates here, so it cannot overflow on a long stream; while it is below the
// limit, trackMinimum uses its start-up slope.
constexpr int16_t kFrameCountLimit = 50;

// The constants of the estimator as pseudo-floats, from their decimal values.
struct Constants
{
    // pfFromLong(v, q) stands for v / 2^q, so 46336 with q = 16 is 0.707. A braced pair is
    // mantissa and exponent, worth mantissa / 32768 x 2^exponent: {18102, 6} is 0.5524 x 64 =
    // 35.36.
    Pf one = kMelpePfOne;
    Pf noiseShare = pfFromLong(46336, 16);          // 0.707: sigma^2 from the smoothed spectrum
    Pf initialSnrReference{14648, 22};              // speech power of the initial long-term SNR
    Pf meanBias = pfFromLong(20066, 14);            // 1.2247: first moment from P
    Pf smoothingKeep = pfFromDouble(0.7);
    Pf smoothingTake = pfFromDouble(0.3);
    Pf alphaFloorCorrection = pfFromDouble(0.7);
    Pf alphaMax = pfFromLong(30802, 15);            // 0.94
    Pf snrLow = pfFromLong(32, 0);
    Pf snrHigh = pfFromLong(16384, 0);
    Pf alphaMinPower = pfFromDouble(-0.625);
    Pf alphaMinLow = pfFromDouble(0.05);
    Pf alphaMinHigh = pfFromDouble(0.3);
    Pf betaMax = pfFromDouble(0.8);
    Pf half = pfFromDouble(0.5);
    Pf biasSlope = pfFromDouble(1.5);
    // Bias of the 72-frame window: 1 + 32.27 Q (0.3557 + 0.2982 Q + 0.25 Q^2).
    Pf windowScale = pfFromDouble(32.27);
    Pf window0 = pfFromDouble(0.3557);
    Pf window1 = pfFromDouble(0.2982);
    Pf window2 = pfFromDouble(0.25);
    // Bias of the 9-frame sub-window: 1 + 9.10 Q (0.3634 + 0.2131 Q + 0.125 Q^2).
    Pf subScale = pfFromDouble(9.10);
    Pf sub0 = pfFromDouble(0.3634);
    Pf sub1 = pfFromDouble(0.2131);
    Pf sub2 = pfFromDouble(0.125);
    Pf sqrt2 = pfFromLong(23170, 14);               // sqrt(2)
    Pf gammaPeak{18102, 6};                         // 35.36
    Pf gammaMean{23170, 1};                         // sqrt(2)
    Pf powerJump = pfFromDouble(2.83);              // 4 x 0.7071
    Pf xiKeep = pfFromLong(30474, 15);              // 0.93
    Pf xiTake = pfFromDouble(0.07);
    Pf gammaKnee = pfFromLong(23170, 15);           // 0.7071
    Pf xiMinKeep = pfFromDouble(0.9);
    Pf xiMinTake = pfFromDouble(0.1);
    Pf xiNoise = pfFromLong(3932, 15);              // 0.12
    Pf xiSpeechMax = pfFromDouble(0.25);
    Pf xiSpeechPower = pfFromDouble(0.65);
    // Scaled so that the speech floor passes 0.12 where the SNR plus a half, raised to 0.65,
    // equals 2^7.86346, which is an SNR of about 4380.
    Pf xiSpeechScale = pfFromDouble(0.12 * std::pow(2.0, -7.86346));
    Pf speechKeep = pfFromLong(32023, 15);          // 0.97726
    Pf speechTake = pfFromLong(745, 15);            // 0.02274
    Pf vFloor{16384, -51};                          // 2^-52
    Pf vCeiling = pfFromLong(200, 0);
    Pf tenth = pfFromDouble(0.1);
    Pf presenceFloor = pfFromLong(3932, 15);        // 0.12
    Pf firstFrameGain = pfFromLong(3932, 15);       // 0.12
    // Slopes of the local-minimum rule, Q11.
    Pf slopeLow = pfFromLong(2703, 11);             // 1.32
    Pf slopeMid = pfFromLong(4506, 11);             // 2.2
    Pf slopeHigh = pfFromLong(9011, 11);            // 4.4
    Pf slopeStart = pfFromLong(18022, 11);          // 8.8
    // The least noise a bin is ever credited with, 2^-12 per bin: a
    // 1/16 sample-unit mean square over the spectrum, below the rounding
    // noise of 16-bit samples.  A stream that starts in digital silence
    // would otherwise leave a zero estimate for a whole 72-frame window;
    // every SNR against it saturates, the speech-absence evidence swamps
    // the presence probability, and the first words come out at the 0.12
    // floor.  Real noise always lies above it, so it never alters them.
    Pf noiseFloor{16384, -11};
};

const Constants& constants()
{
    // Built on the first call; the language makes that initialisation thread-safe, and later calls
    // only hand out the reference.
    static const Constants c;
    return c;
}

// Bins 0 and 128 once, bins 1..127 twice: the two-sided spectrum's power.
// The inner sum runs bin by bin (the order decides the rounding), so it is
// a chain of dependent additions; callers with other work per bin add
// through PowerSum beside it.
class PowerSum
{
public:
    // Skips the two edge bins, so a caller may run it over the whole spectrum beside other work;
    // total() adds those edges itself.
    [[gnu::always_inline]] void add(const Pf* values, int k)
    {
        if (k > 0 && k < kBins - 1) {
            _inner = pfAdd(_inner, values[k]);
        }
    }

    // Reads the edge bins at the time of the call, so it needs the same array that add() saw,
    // before anything overwrites it.
    Pf total(const Pf* values) const
    {
        return pfAdd(pfAdd(values[0], values[kBins - 1]), pfScale2(_inner, 1));
    }

private:
    Pf _inner = kMelpePfZero;
};

Pf powerSum(const Pf* values)
{
    PowerSum sum;
    for (int k = 1; k < kBins - 1; ++k) {
        sum.add(values, k);
    }
    return sum.total(values);
}

// Windows the 256 samples, brings them to full scale and transforms them.
// data receives the spectrum, divided by 2^halvings and multiplied by
// 2^shift relative to the windowed frame's DFT.
void analyse(const int16_t* frame, int16_t* data, int& halvings, int& shift)
{
    // The window tapers both ends; the same window is applied again after synthesis, and the two
    // passes together make the overlapping frames add up to unity.
    int16_t windowed[kFrame];
    melpeWindow(frame, melpePreprocessorWindow().data(), windowed, kFrame);
    int32_t largest = melpeMaxAbs(windowed, kFrame);
    // A silent frame counts as 1, which keeps the shift defined, and a magnitude of 32768 is cut
    // to what an int16_t can hold. A peak of 1000 gives a shift of 5, since 1000 x 32 = 32000
    // still fits.
    largest = largest < 1 ? 1 : (largest > kMelpeMax16 ? kMelpeMax16 : largest);
    shift = melpeNormShort(static_cast<int16_t>(largest));
    for (int i = 0; i < kFrame; ++i) {
        data[2 * i] = melpeShl(windowed[i], static_cast<int16_t>(shift));
        data[2 * i + 1] = 0;
    }
    halvings = melpeFft256(data, 1);
}

// Square roots of every mantissa a bin's power can bring once an odd
// exponent has moved one octave into it (8192..32767), as melpeSqrtQ15
// gives them: a load per bin instead of a fifth-order polynomial in 64 bits.
constexpr int kLeastRootMantissa = 8192;

const int16_t* mantissaRoots()
{
    // Entry t[x - 8192] holds the Q15 root of x / 32768; the subtraction keeps the unused lower
    // quarter out of the table.
    static const auto table = [] {
        std::array<int16_t, 32768 - kLeastRootMantissa> t{};
        for (int x = kLeastRootMantissa; x < 32768; ++x) {
            t[x - kLeastRootMantissa] = melpeSqrtQ15(static_cast<int16_t>(x));
        }
        return t;
    }();
    return table.data();
}

// pfSqrt of a bin's power through the table; values that are not positive
// and normalised take pfSqrt itself.
Pf binAmplitude(Pf power, const int16_t* roots)
{
    // Zero power ends here too; without this test its mantissa would index below the start of the
    // table.
    if (power.mantissa < 16384) {
        return pfSqrt(power);
    }
    // The exponent must be even to be halved, so an odd one is raised by one and the mantissa
    // halved to match. For a power of 4, {16384, 3}: the mantissa becomes 8192 (0.25), its root
    // 16384 (0.5), the exponent (3 + 1) / 2 = 2, and 0.5 x 2^2 = 2. Negative odd exponents work
    // alike, as the sum is even and divides exactly.
    const int odd = power.exponent & 1;
    return pfMake(roots[(power.mantissa >> odd) - kLeastRootMantissa], (int64_t{power.exponent} + odd) / 2 - 15);
}

int64_t binPower(const int16_t* data, int k)
{
    // Two squares of -32768 add up to 2^31, one more than an int32_t holds, hence the 64-bit
    // arithmetic.
    const int64_t re = data[2 * k];
    const int64_t im = data[2 * k + 1];
    return re * re + im * im;
}

// The periodogram's Q: |DFT|^2 / 256^2 of the windowed frame (so that its
// two-sided sum is the frame's mean square) is bin power *
// 2^(2 halvings - 2 shift - 16).
int periodogramQ(int halvings, int shift)
{
    // The data carry 2^(shift - halvings), the power twice that exponent, and dividing by 256^2
    // adds 16. A shift of 3 with 6 halvings gives Q = 16 + 6 - 12 = 10.
    return 16 + 2 * shift - 2 * halvings;
}

void initialise(MelpePreprocessorState& p, std::span<const int16_t> input, int16_t rate)
{
    // Needs at least one hop of input, which melpePreprocessFrame has checked. The frame built
    // here serves only the noise seed; the stored frame is cleared below and filled by the caller.
    const Constants& c = constants();
    int16_t frame[kFrame] = {};
    // At this rate a longer input can fill the whole frame with real samples; otherwise the
    // overlap part in front stays zero and one hop follows it.
    if (rate == kMelpeRate1200 && input.size() >= static_cast<size_t>(kFrame)) {
        melpeCopy(frame, input.data(), kFrame);
    } else {
        melpeCopy(frame + kOverlap, input.data(), kHop);
    }

    // Smooth the first periodogram by windowing its autocorrelation with
    // the cubic B-spline, so one frame gives a usable noise floor.
    int16_t data[kMelpeFftValues];
    int halvings = 0;
    int shift = 0;
    analyse(frame, data, halvings, shift);
    // All 256 bins are kept here, not just the lower half, because the inverse transform below
    // needs the full symmetric spectrum.
    int64_t power[kFrame];
    int64_t largest = 0;
    for (int k = 0; k < kFrame; ++k) {
        power[k] = binPower(data, k);
        largest = power[k] > largest ? power[k] : largest;
    }
    int powerShift = 0;
    // Brings the largest power into 16 bits for the transform, and q takes the shift back out. A
    // largest value of 100000 needs 2 shifts: 50000 is still too big, 25000 fits.
    while ((largest >> powerShift) > kMelpeMax16) {
        ++powerShift;
    }
    for (int k = 0; k < kFrame; ++k) {
        data[2 * k] = static_cast<int16_t>(power[k] >> powerShift);
        data[2 * k + 1] = 0;
    }
    // The inverse transform of a power spectrum is the circular autocorrelation, which the lag
    // window then shortens.
    const int inverseHalvings = melpeFft256(data, -1);
    const std::array<int16_t, 32>& lag = melpeLagWindow();
    for (int n = 0; n < kFrame; ++n) {
        // Lags wrap around, so the upper half holds the negative ones: n = 250 is lag -6 and takes
        // the weight of distance 6. From distance 32 on the weight is zero.
        const int distance = n <= kFrame / 2 ? n : kFrame - n;
        const int32_t b = distance < 32 ? lag[distance] : 0;
        data[2 * n] = static_cast<int16_t>((data[2 * n] * b) >> 15);
        data[2 * n + 1] = static_cast<int16_t>((data[2 * n + 1] * b) >> 15);
    }
    const int forwardHalvings = melpeFft256(data, 1);
    // Back to periodogram units: the inverse gave 256 / 2^h2 times the
    // autocorrelation, the forward transform divided by 2^h3.
    const int q = periodogramQ(halvings, shift) + 8 - inverseHalvings - forwardHalvings - powerShift;
    for (int k = 0; k < kBins; ++k) {
        // Integer rounding can leave a slightly negative bin, and a power below zero has no
        // meaning in what follows.
        const int16_t smoothed = data[2 * k] < 0 ? int16_t{0} : data[2 * k];
        // The floor keeps each bin above zero, which the later divisions by noisePsd and by its
        // total depend on.
        p.noisePsd[k] = pfMax(pfMul(pfFromLong(smoothed, q), c.noiseShare), c.noiseFloor);
    }
    p.noiseTotal = powerSum(p.noisePsd);
    p.longTermSnr = pfDiv(c.initialSnrReference, p.noiseTotal);

    for (int k = 0; k < kBins; ++k) {
        // The smoothed spectrum, its moments and all the minima start from one common level, so
        // the first comparisons in trackMinimum have something valid to test against.
        const Pf start = pfMul(p.noisePsd[k], c.noiseShare);
        p.smoothedPsd[k] = start;
        p.psdMean[k] = pfMul(start, c.meanBias);
        p.psdMeanSquare[k] = pfMul(start, start);
        p.inverseDof[k] = 0;
        p.actMin[k] = start;
        p.actMinSub[k] = start;
        p.localMinimum[k] = 0;
        // All eight slots are filled, because the scan over sub-windows reads every slot from the
        // first frame on.
        for (auto& stored : p.subwindowMinima) {
            stored[k] = start;
        }
        p.minNoise[k] = start;
        p.previousAmplitude[k] = kMelpePfZero;
        p.absenceProbability[k] = 16384;  // 0.5
    }
    p.alphaCorrection = 29491;  // 0.9
    p.inverseDofMean = 0;
    p.subwindowFrameCount = 0;
    p.subwindowIndex = 0;
    p.xiMin = 3932;  // 0.12
    p.longTermSpeechPower = kMelpePfZero;
    p.preprocessorFrameCount = 0;
    // The first frame must overlap with silence, so both the history and the tail to be added
    // start at zero.
    melpeZero(p.preprocessorFrame, kFrame);
    melpeZero(p.overlapTail, kOverlap);
    // Cleared last; from now on calls go on from the stored state and do not seed it again.
    p.preprocessorFirstCall = 0;
}

Pf q15(int32_t v)
{
    return pfFromLong(v, 15);
}

// The minimum search over 8 sub-windows of 9 frames; updates noisePsd.
void trackMinimum(MelpePreprocessorState& p, const Pf* windowPower, const Pf* subPower)
{
    const Constants& c = constants();
    // Position in a 9-frame cycle: 0 closes a sub-window, 1 opens the next, and 2 to 8 follow the
    // minimum. The count starts at 0, so the first frame closes a sub-window holding the seeds.
    // Only steps 2 to 8 write noisePsd; the minimum settled at step 0 therefore reaches it two
    // frames later.
    const int16_t count = p.subwindowFrameCount;
    // The per-bin steps run in vector lanes over the bins that fill them and
    // bin by bin over the rest, with the same results.
    int bin = 0;
    if (count == 0) {
        // The rule for one bin when a sub-window closes. The lane loop below repeats it step by
        // step, so a change here has to be made there as well or bins would follow different
        // rules.
        const auto settle = [&](int k) {
            if (pfLess(windowPower[k], p.actMin[k])) {
                p.actMin[k] = windowPower[k];
                p.actMinSub[k] = subPower[k];
                // A minimum reached in the closing frame may still be falling, so it does not
                // count as a local one.
                p.localMinimum[k] = 0;
            }
            // Replaces the oldest of the eight stored minima, so a low level is forgotten once its
            // slot comes round again, 72 frames later.
            p.subwindowMinima[p.subwindowIndex][k] = p.actMin[k];
            Pf smallest = p.subwindowMinima[0][k];
            for (int j = 1; j < kSubwindows; ++j) {
                smallest = pfMin(smallest, p.subwindowMinima[j][k]);
            }
            p.minNoise[k] = smallest;
        };
#if defined(__SSE2__)
        for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
            const MelpeIntLanes lower = pfLanesLess(pfLanesLoad(windowPower + bin), pfLanesLoad(p.actMin + bin));
            const MelpePfLanes actMin = pfLanesPick(lower, pfLanesLoad(windowPower + bin), pfLanesLoad(p.actMin + bin));
            pfLanesStore(p.actMin + bin, actMin);
            pfLanesStore(p.actMinSub + bin,
                         pfLanesPick(lower, pfLanesLoad(subPower + bin), pfLanesLoad(p.actMinSub + bin)));
            MelpeIntLanes local = melpeLoad16Lanes(p.localMinimum + bin);
            for (int g = 0; g < kMelpePfGroups; ++g) {
                // Clears the flag where the power was lower and leaves it alone elsewhere, as
                // settle does.
                local.group[g] = _mm_andnot_si128(lower.group[g], local.group[g]);
            }
            melpeStore16Lanes(p.localMinimum + bin, local);
            pfLanesStore(p.subwindowMinima[p.subwindowIndex] + bin, actMin);
            MelpePfLanes smallest = pfLanesLoad(p.subwindowMinima[0] + bin);
            for (int j = 1; j < kSubwindows; ++j) {
                smallest = pfLanesMin(smallest, pfLanesLoad(p.subwindowMinima[j] + bin));
            }
            pfLanesStore(p.minNoise + bin, smallest);
        }
#endif
        for (; bin < kBins; ++bin) {
            settle(bin);
        }
        const int16_t qm = p.inverseDofMean;
        // The slope says how far above the window's minimum a local one may lie. The thresholds
        // are Q15: 983 is 0.03, 1638 is 0.05, 1966 is 0.06 and 5899 is 0.18. A mean of 1200 gives
        // 4.4, 1800 gives 2.2 and 2500 gives 1.32.
        Pf slope = c.slopeLow;
        // Tested first so that a strongly varying spectrum gets the strict slope even during the
        // start-up frames, which would otherwise take 8.8.
        if (qm >= 5899) {
            slope = c.slopeLow;
        } else if (qm < 983 || p.preprocessorFrameCount < kFrameCountLimit) {
            slope = c.slopeStart;
        } else if (qm < 1638) {
            slope = c.slopeHigh;
        } else if (qm < 1966) {
            slope = c.slopeMid;
        }
        // A local minimum within reach of the window's is taken at once.
        for (int k = 0; k < kBins; ++k) {
            // With a window minimum of 100 and a slope of 2.2, a local minimum of 150 is accepted
            // (below 220), while 250 is left to wait until the old minima drop out.
            if (p.localMinimum[k] != 0 && pfLess(p.minNoise[k], p.actMinSub[k]) &&
                pfLess(p.actMinSub[k], pfMul(slope, p.minNoise[k]))) {
                p.minNoise[k] = p.actMinSub[k];
                // Every slot is raised as well; otherwise the next closing scan would find the old
                // lower value again and undo the step.
                for (auto& stored : p.subwindowMinima) {
                    stored[k] = p.actMinSub[k];
                }
            }
            p.localMinimum[k] = 0;
        }
        // Advanced after the store above, so the next closing frame writes the following slot; 7
        // wraps to 0.
        p.subwindowIndex = static_cast<int16_t>((p.subwindowIndex + 1) % kSubwindows);
    } else if (count == 1) {
        // A new sub-window starts from this frame alone. The flag is not set, so a minimum in the
        // opening frame is not a local one either.
        for (int k = 0; k < kBins; ++k) {
            p.actMin[k] = windowPower[k];
            p.actMinSub[k] = subPower[k];
        }
    } else {
        // The rule for frames 2 to 8 of the cycle, mirrored by the lanes below. minNoise can only
        // fall here; it rises only when a sub-window closes.
        const auto follow = [&](int k) {
            if (pfLess(windowPower[k], p.actMin[k])) {
                p.actMin[k] = windowPower[k];
                p.actMinSub[k] = subPower[k];
                // A drop strictly inside the sub-window marks a candidate for the local-minimum
                // rule at its close.
                p.localMinimum[k] = 1;
            }
            p.minNoise[k] = pfMin(p.minNoise[k], p.actMinSub[k]);
            p.noisePsd[k] = pfMax(pfMul(c.sqrt2, p.minNoise[k]), c.noiseFloor);
        };
#if defined(__SSE2__)
        const MelpePfLanes sqrt2 = pfLanesBroadcast(c.sqrt2);
        const MelpePfLanes noiseFloor = pfLanesBroadcast(c.noiseFloor);
        for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
            const MelpePfLanes power = pfLanesLoad(windowPower + bin);
            const MelpeIntLanes lower = pfLanesLess(power, pfLanesLoad(p.actMin + bin));
            pfLanesStore(p.actMin + bin, pfLanesPick(lower, power, pfLanesLoad(p.actMin + bin)));
            const MelpePfLanes actMinSub =
                pfLanesPick(lower, pfLanesLoad(subPower + bin), pfLanesLoad(p.actMinSub + bin));
            pfLanesStore(p.actMinSub + bin, actMinSub);
            MelpeIntLanes local = melpeLoad16Lanes(p.localMinimum + bin);
            for (int g = 0; g < kMelpePfGroups; ++g) {
                local.group[g] = melpe_lanes::select(lower.group[g], _mm_set1_epi32(1), local.group[g]);
            }
            melpeStore16Lanes(p.localMinimum + bin, local);
            const MelpePfLanes minNoise = pfLanesMin(pfLanesLoad(p.minNoise + bin), actMinSub);
            pfLanesStore(p.minNoise + bin, minNoise);
            pfLanesStore(p.noisePsd + bin, pfLanesMax(pfLanesMul(sqrt2, minNoise), noiseFloor));
        }
#endif
        for (; bin < kBins; ++bin) {
            follow(bin);
        }
    }
    p.subwindowFrameCount = static_cast<int16_t>((count + 1) % kSubwindowFrames);
}

// 1 + scale Q (a0 + a1 Q + a2 Q^2), the bias factor of a minimum over a
// window whose length the constants stand for.
Pf minimumBias(Pf q, Pf scale, Pf a0, Pf a1, Pf a2)
{
    // Evaluated from the inside out. At Q = 0 the factor is 1. At Q = 0.5 the window constants
    // give 1 + 16.135 x (0.3557 + 0.1491 + 0.0625), about 10.15, and the sub-window ones about
    // 3.28: a longer search finds a deeper minimum and needs more compensation.
    const Pf poly = pfAdd(a0, pfMul(q, pfAdd(a1, pfMul(a2, q))));
    return pfAdd(kMelpePfOne, pfMul(pfMul(scale, q), poly));
}

// The inverse degrees of freedom are stored in Q15 and capped at 0.5, so
// both bias factors take one of 16385 values.  Looked up, they cost a load
// per bin instead of eight pseudo-float steps, with the same results.
constexpr int kInverseDofLimit = 16384;

// Indexed directly by the Q15 inverse degrees of freedom, 0 to 16384 inclusive; smoothBin's clamp
// to 0..0.5 keeps the index in range.
struct MinimumBiasTable
{
    Pf window[kInverseDofLimit + 1];
    Pf sub[kInverseDofLimit + 1];
};

const MinimumBiasTable& minimumBiasTable()
{
    static const MinimumBiasTable table = [] {
        const Constants& c = constants();
        MinimumBiasTable t{};
        for (int i = 0; i <= kInverseDofLimit; ++i) {
            const Pf inverse = pfFromLong(i, 15);
            t.window[i] = minimumBias(inverse, c.windowScale, c.window0, c.window1, c.window2);
            t.sub[i] = minimumBias(inverse, c.subScale, c.sub0, c.sub1, c.sub2);
        }
        return t;
    }();
    return table;
}

// E1(v)/2 as used by the log-spectral gain, returned as exp(E1(v)/2).
Pf halfExpIntegralFactor(Pf v)
{
    // Needs v above zero because of the logarithm; processFrame sees to it with vFloor. It also
    // caps v at 200, beyond which it does not call this.
    const Constants& c = constants();
    int32_t e1;  // Q12
    // The three pieces meet at their borders: at v = 0.1 both logarithmic ones give 1.71, and at v
    // = 1 the middle and the exponential one give 0.166. Changing one piece alone would put a step
    // into the gain.
    if (pfLess(v, c.tenth)) {
        e1 = static_cast<int32_t>((-int64_t{9462} * pfLog10(v)) >> 12) - 2458;  // -2.31 log10 v - 0.6
    } else if (!pfLess(c.one, v)) {
        e1 = static_cast<int32_t>((-int64_t{6324} * pfLog10(v)) >> 12) + 680;  // -1.544 log10 v + 0.166
    } else {
        const int64_t vQ12 = pfToLong(v, 12);
        e1 = pfToLong(pfPow10(static_cast<int32_t>(-((2130 * vQ12) >> 12) - 1065)), 12);  // 10^(-0.52 v - 0.26)
    }
    // Multiplying by log10(e) / 2 turns exp into a power of ten. For v = 0.01, e1 is about 4.02,
    // the exponent about 0.873 and the result about 7.46.
    return pfPow10(static_cast<int32_t>((int64_t{e1} * 14231) >> 16));  // log10(e) / 2 in Q16
}

// One 256-sample frame: returns the 256 windowed output samples in z.
void processFrame(MelpePreprocessorState& p, int16_t* z, MelpePreprocessorProbe* probe)
{
    const Constants& c = constants();
    // Counted before use, so the first frame after initialisation sees 1 and takes the fixed-gain
    // path.
    if (p.preprocessorFrameCount < kFrameCountLimit) {
        ++p.preprocessorFrameCount;
    }
    const bool firstFrame = p.preprocessorFrameCount == 1;

    int16_t data[kMelpeFftValues];
    int halvings = 0;
    int shift = 0;
    analyse(p.preprocessorFrame, data, halvings, shift);
    const int q = periodogramQ(halvings, shift);
    // The frame's power and the smoothed spectrum's are two independent
    // chains of additions, summed side by side.
    Pf periodogram[kBins];
    Pf amplitude[kBins];
    const int16_t* roots = mantissaRoots();
    PowerSum frameSum;
    PowerSum smoothedSum;
    for (int k = 0; k < kBins; ++k) {
        periodogram[k] = pfFromLong(binPower(data, k), q);
        amplitude[k] = binAmplitude(periodogram[k], roots);
        frameSum.add(periodogram, k);
        // Still the previous frame's smoothed spectrum; its total has to be taken before smoothBin
        // overwrites the array.
        smoothedSum.add(p.smoothedPsd, k);
    }
    const Pf framePower = frameSum.total(periodogram);

    // Optimal smoothing of the periodogram.
    Pf alphaTilde = c.one;
    if (framePower.mantissa > 0) {
        const Pf excess = pfSub(pfDiv(smoothedSum.total(p.smoothedPsd), framePower), c.one);
        // Measures how well the smoothed total still matches the frame: equal powers give 1, a
        // smoothed total of twice the frame's gives 1 / (1 + 1) = 0.5.
        alphaTilde = pfDiv(c.one, pfAdd(c.one, pfMul(excess, excess)));
    }
    // Recursive average with the new term held at 0.7 or more. From 0.9 with alphaTilde 0.5 it
    // becomes 0.63 + 0.21 = 0.84.
    const Pf alphaCorrection = pfAdd(pfMul(c.smoothingKeep, q15(p.alphaCorrection)),
                                     pfMul(c.smoothingTake, pfMax(alphaTilde, c.alphaFloorCorrection)));
    p.alphaCorrection = pfToQ15(alphaCorrection);
    // Uses the long-term SNR of earlier frames; an update further down takes effect from the next
    // frame on.
    const Pf snr = pfMin(pfMax(p.longTermSnr, c.snrLow), c.snrHigh);
    // The least smoothing falls as the SNR rises: 32^-0.625 is about 0.115, and above an SNR of
    // about 121 the 0.05 bound holds.
    const Pf alphaMin = pfMin(c.alphaMinHigh, pfMax(c.alphaMinLow, pfPow(snr, c.alphaMinPower)));
    const Pf alphaScale = pfMul(c.alphaMax, q15(p.alphaCorrection));
    // Per bin: the smoothing factor, the smoothed periodogram, and the
    // bias compensation from its variance.  Bins are independent here.
    int32_t inverseDofSum = 0;
    // Reads the noise estimate of the last frame, since trackMinimum runs only afterwards. The
    // lanes below carry out the same operations in the same order.
    const auto smoothBin = [&](int k) {
        const Pf excess = pfSub(pfDiv(p.smoothedPsd[k], p.noisePsd[k]), c.one);
        // Smooths hard where the spectrum sits at the noise level and lets go where it departs.
        // With alphaScale 0.846, a smoothed value equal to the noise gives 0.846; at four times
        // the noise it gives 0.846 / 10, about 0.085, unless alphaMin is larger.
        const Pf alpha = pfMax(pfDiv(alphaScale, pfAdd(c.one, pfMul(excess, excess))), alphaMin);
        const Pf smoothed = pfAdd(pfMul(alpha, p.smoothedPsd[k]), pfMul(pfSub(c.one, alpha), periodogram[k]));
        p.smoothedPsd[k] = smoothed;
        // The moments use the squared factor, so they adapt faster than the spectrum itself, and
        // the 0.8 cap keeps them from freezing.
        const Pf beta = pfMin(pfMul(alpha, alpha), c.betaMax);
        const Pf take = pfSub(c.one, beta);
        p.psdMean[k] = pfAdd(pfMul(beta, p.psdMean[k]), pfMul(take, smoothed));
        p.psdMeanSquare[k] = pfAdd(pfMul(beta, p.psdMeanSquare[k]), pfMul(take, pfMul(smoothed, smoothed)));
        const Pf variance = pfSub(p.psdMeanSquare[k], pfMul(p.psdMean[k], p.psdMean[k]));
        const Pf noiseSquare = pfMul(p.noisePsd[k], p.noisePsd[k]);
        // Variance over twice the squared noise power. The difference of moments can come out
        // negative, so it is held at zero; the upper limit of 0.5 matches the last entry of the
        // bias tables.
        const Pf inverse = pfMin(pfMax(pfDiv(variance, pfScale2(noiseSquare, 1)), kMelpePfZero), c.half);
        p.inverseDof[k] = pfToQ15(inverse);
        inverseDofSum += p.inverseDof[k];
    };
    int bin = 0;
#if defined(__SSE2__)
    {
        const MelpePfLanes one = pfLanesBroadcast(c.one);
        const MelpePfLanes scale = pfLanesBroadcast(alphaScale);
        const MelpePfLanes least = pfLanesBroadcast(alphaMin);
        const MelpePfLanes betaMax = pfLanesBroadcast(c.betaMax);
        const MelpePfLanes half = pfLanesBroadcast(c.half);
        const MelpePfLanes zero = pfLanesBroadcast(kMelpePfZero);
        // These are integers, so summing by lanes gives the same total as bin order; pseudo-float
        // sums would not.
        __m128i sums = _mm_setzero_si128();
        for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
            const int k = bin;
            const MelpePfLanes previous = pfLanesLoad(p.smoothedPsd + k);
            const MelpePfLanes noise = pfLanesLoad(p.noisePsd + k);
            const MelpePfLanes excess = pfLanesSub(pfLanesDiv(previous, noise), one);
            const MelpePfLanes alpha =
                pfLanesMax(pfLanesDiv(scale, pfLanesAdd(one, pfLanesMul(excess, excess))), least);
            const MelpePfLanes smoothed = pfLanesAdd(pfLanesMul(alpha, previous),
                                                     pfLanesMul(pfLanesSub(one, alpha), pfLanesLoad(periodogram + k)));
            pfLanesStore(p.smoothedPsd + k, smoothed);
            const MelpePfLanes beta = pfLanesMin(pfLanesMul(alpha, alpha), betaMax);
            const MelpePfLanes take = pfLanesSub(one, beta);
            const MelpePfLanes mean =
                pfLanesAdd(pfLanesMul(beta, pfLanesLoad(p.psdMean + k)), pfLanesMul(take, smoothed));
            const MelpePfLanes meanSquare = pfLanesAdd(pfLanesMul(beta, pfLanesLoad(p.psdMeanSquare + k)),
                                                       pfLanesMul(take, pfLanesMul(smoothed, smoothed)));
            pfLanesStore(p.psdMean + k, mean);
            pfLanesStore(p.psdMeanSquare + k, meanSquare);
            const MelpePfLanes variance = pfLanesSub(meanSquare, pfLanesMul(mean, mean));
            const MelpePfLanes noiseSquare = pfLanesScale2(pfLanesMul(noise, noise), 1);
            const MelpeIntLanes inverse =
                pfLanesToQ15(pfLanesMin(pfLanesMax(pfLanesDiv(variance, noiseSquare), zero), half));
            melpeStore16Lanes(p.inverseDof + k, inverse);
            for (const __m128i group : inverse.group) {
                sums = _mm_add_epi32(sums, group);
            }
        }
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
        inverseDofSum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    for (; bin < kBins; ++bin) {
        smoothBin(bin);
    }
    // Two-sided mean over 256 bins: inner bins count twice, the edges once. If every bin held
    // 16384, (2 x 129 - 2) x 16384 / 256 would give 16384 again.
    int32_t mean = (2 * inverseDofSum - p.inverseDof[0] - p.inverseDof[kBins - 1]) / 256;
    p.inverseDofMean = static_cast<int16_t>(mean < 0 ? 0 : mean);
    // Raises all bins together when the spectrum as a whole fluctuates: a mean of 0.04 gives 1 +
    // 1.5 x 0.2 = 1.3.
    const Pf biasCorrection = pfAdd(c.one, pfMul(c.biasSlope, pfSqrt(q15(p.inverseDofMean))));
    const MinimumBiasTable& bias = minimumBiasTable();
    Pf windowPower[kBins];
    Pf subPower[kBins];
    bin = 0;
#if defined(__SSE2__)
    {
        const MelpePfLanes correction = pfLanesBroadcast(biasCorrection);
        for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
            const MelpePfLanes corrected = pfLanesMul(correction, pfLanesLoad(p.smoothedPsd + bin));
            pfLanesStore(windowPower + bin, pfLanesMul(pfLanesGather(bias.window, p.inverseDof + bin), corrected));
            pfLanesStore(subPower + bin, pfLanesMul(pfLanesGather(bias.sub, p.inverseDof + bin), corrected));
        }
    }
#endif
    for (; bin < kBins; ++bin) {
        // Both powers come from the same smoothed value and differ only in the bias factor for the
        // length of the search.
        const int16_t inverse = p.inverseDof[bin];
        const Pf corrected = pfMul(biasCorrection, p.smoothedPsd[bin]);
        windowPower[bin] = pfMul(bias.window[inverse], corrected);
        subPower[bin] = pfMul(bias.sub[inverse], corrected);
    }
    // From here on noisePsd may hold this frame's estimate, and the SNRs below divide by it.
    trackMinimum(p, windowPower, subPower);

    // A posteriori SNR and the noise-only decision.
    // The noise estimate is final here; its total for the next frame is
    // summed beside the SNRs' sum (this frame still reads the last one).
    Pf gamma[kBins];
    Pf gammaLargest = kMelpePfZero;
    Pf gammaSum = kMelpePfZero;
    PowerSum noiseSum;
    bin = 0;
#if defined(__SSE2__)
    for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
        pfLanesStore(gamma + bin, pfLanesDiv(pfLanesLoad(periodogram + bin), pfLanesLoad(p.noisePsd + bin)));
    }
#endif
    for (; bin < kBins; ++bin) {
        gamma[bin] = pfDiv(periodogram[bin], p.noisePsd[bin]);
    }
    // Kept bin by bin even where lanes are available, because the order of pseudo-float additions
    // decides the rounding.
    for (int k = 0; k < kBins; ++k) {
        gammaLargest = pfMax(gammaLargest, gamma[k]);
        gammaSum = pfAdd(gammaSum, gamma[k]);
        noiseSum.add(p.noisePsd, k);
    }
    const Pf nextNoiseTotal = noiseSum.total(p.noisePsd);
    const Pf gammaMean = pfScale2(gammaSum, -7);  // over 128
    // Three conditions must hold together: no bin stands out, the mean SNR is low, and the frame's
    // power is at most 2.83 times the previous noise total. The last one catches a sudden rise in
    // level.
    const bool noiseOnly = pfLess(gammaLargest, c.gammaPeak) && pfLess(gammaMean, c.gammaMean) &&
                           !pfLess(pfMul(c.powerJump, p.noiseTotal), framePower);

    int16_t gain[kBins];
    // There is no previous enhanced amplitude yet for the decision-directed SNR, so the first
    // frame takes a flat gain of 0.12 and supplies that amplitude.
    if (firstFrame) {
        for (int k = 0; k < kBins; ++k) {
            p.previousAmplitude[k] = pfMul(c.firstFrameGain, amplitude[k]);
            gain[k] = 3932;
        }
    } else {
        // A priori SNR (decision directed) with its adaptive floor.
        Pf target = c.xiNoise;
        if (!noiseOnly) {
            const Pf speech = pfMul(c.xiSpeechScale, pfPow(pfAdd(snr, c.half), c.xiSpeechPower));
            // An SNR of 32 gives a target of about 0.005; 16384 would give about 0.28 and is cut
            // to 0.25.
            target = pfMin(c.xiSpeechMax, speech);
        }
        p.xiMin = pfToQ15(pfAdd(pfMul(c.xiMinKeep, q15(p.xiMin)), pfMul(c.xiMinTake, target)));
        const Pf xiMin = q15(p.xiMin);

        // Only frames that look like speech on both tests feed the long-term power, so pauses do
        // not pull it down.
        if (!noiseOnly && pfLess(c.gammaMean, gammaMean)) {
            p.longTermSpeechPower =
                pfAdd(pfMul(c.speechKeep, p.longTermSpeechPower), pfMul(c.speechTake, framePower));
            const Pf ratio = pfSub(pfDiv(p.longTermSpeechPower, p.noiseTotal), c.one);
            // The power starts at zero, so early ratios can be negative; the seeded SNR is then
            // kept.
            if (ratio.mantissa > 0) {
                p.longTermSnr = ratio;
            }
        }

        // Per bin in three passes: the a priori SNR, the speech-absence
        // probability and the Wiener gain four bins at a time; the
        // exponential-integral factor and the decay one bin at a time (table
        // lookups with branches on the value); the gain itself four at a
        // time again.
        Pf xiOf[kBins];
        Pf absentOf[kBins];
        Pf presentOf[kBins];
        Pf wienerOf[kBins];
        Pf vOf[kBins];
        const auto priorBin = [&](int k) {
            const Pf previous = p.previousAmplitude[k];
            // Most of the estimate comes from the previous frame's enhanced amplitude, the rest
            // from this frame. With a previous ratio of 4 and gamma = 5 it is 0.93 x 4 + 0.07 x (5
            // - 0.7071), about 4.02.
            Pf xi = pfMul(c.xiKeep, pfDiv(pfMul(previous, previous), p.noisePsd[k]));
            if (pfLess(c.gammaKnee, gamma[k])) {
                xi = pfAdd(xi, pfMul(c.xiTake, pfSub(gamma[k], c.gammaKnee)));
            }
            xi = pfMax(xi, xiMin);

            // In a noise-only frame absence is simply taken as 0.999 and the stored probability is
            // left as it was.
            int16_t absence = 32735;  // 0.999
            if (!noiseOnly) {
                // An average of the low-SNR decision with weights 30597 and 2171, which add up to
                // 32768, so the result cannot leave 16 bits. From 16384 a bin with gamma below
                // 0.588 moves to 15298 + 2171 = 17469, about 0.533.
                int32_t stored = (30597 * int32_t{p.absenceProbability[k]}) >> 15;
                if (pfLess(gamma[k], q15(19273))) {
                    stored += 2171;
                }
                // The unclamped value is stored; the clamp applies only to the copy used in this
                // frame.
                p.absenceProbability[k] = static_cast<int16_t>(stored);
                // Keeps absence within 0.001..0.999, so that the division by present below never
                // meets zero.
                absence = static_cast<int16_t>(stored < 33 ? 33 : (stored > 32735 ? 32735 : stored));
            }
            const Pf absent = q15(absence);
            const Pf present = pfSub(c.one, absent);
            // Dividing by the presence probability raises the SNR: xi = 1 with present = 0.5 gives
            // eta = 2 and a Wiener gain of 2/3.
            const Pf eta = pfDiv(xi, present);
            const Pf wiener = pfDiv(eta, pfAdd(c.one, eta));
            xiOf[k] = xi;
            absentOf[k] = absent;
            presentOf[k] = present;
            wienerOf[k] = wiener;
            // A bin with no power gives zero here, and the logarithm in halfExpIntegralFactor
            // needs a positive value.
            vOf[k] = pfMax(pfMul(wiener, gamma[k]), c.vFloor);
        };
        bin = 0;
#if defined(__SSE2__)
        {
            const MelpePfLanes one = pfLanesBroadcast(c.one);
            const MelpePfLanes xiKeep = pfLanesBroadcast(c.xiKeep);
            const MelpePfLanes xiTake = pfLanesBroadcast(c.xiTake);
            const MelpePfLanes knee = pfLanesBroadcast(c.gammaKnee);
            const MelpePfLanes xiLeast = pfLanesBroadcast(xiMin);
            const MelpePfLanes absenceKnee = pfLanesBroadcast(q15(19273));
            const MelpePfLanes vFloor = pfLanesBroadcast(c.vFloor);
            for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
                const MelpePfLanes previous = pfLanesLoad(p.previousAmplitude + bin);
                const MelpePfLanes g = pfLanesLoad(gamma + bin);
                MelpePfLanes xi =
                    pfLanesMul(xiKeep, pfLanesDiv(pfLanesMul(previous, previous), pfLanesLoad(p.noisePsd + bin)));
                xi = pfLanesPick(pfLanesLess(knee, g), pfLanesAdd(xi, pfLanesMul(xiTake, pfLanesSub(g, knee))), xi);
                xi = pfLanesMax(xi, xiLeast);
                MelpeIntLanes absence;
                // The value for noise-only frames; the block below replaces it otherwise.
                for (__m128i& group : absence.group) {
                    group = _mm_set1_epi32(32735);
                }
                if (!noiseOnly) {
                    MelpeIntLanes stored = melpeLoad16Lanes(p.absenceProbability + bin);
                    const MelpeIntLanes lowGamma = pfLanesLess(g, absenceKnee);
                    for (int group = 0; group < kMelpePfGroups; ++group) {
                        const __m128i held = melpe_lanes::low16(stored.group[group]);
                        // SSE2 has no 32-bit low multiply, so the 16-bit pairs are used: the
                        // constant's upper half is zero, and only the product of the lower halves
                        // remains.
                        const __m128i decayed = _mm_srai_epi32(_mm_madd_epi16(held, _mm_set1_epi32(30597)), 15);
                        stored.group[group] =
                            _mm_add_epi32(decayed, _mm_and_si128(lowGamma.group[group], _mm_set1_epi32(2171)));
                        const __m128i low = _mm_set1_epi32(33);
                        const __m128i high = _mm_set1_epi32(32735);
                        // Minimum and maximum by compare and select, as SSE2 lacks both for 32-bit
                        // integers.
                        const __m128i raised =
                            melpe_lanes::select(_mm_cmplt_epi32(stored.group[group], low), low, stored.group[group]);
                        absence.group[group] = melpe_lanes::select(_mm_cmpgt_epi32(raised, high), high, raised);
                    }
                    melpeStore16Lanes(p.absenceProbability + bin, stored);
                }
                const MelpePfLanes absent = pfLanesFromQ15(absence);
                const MelpePfLanes present = pfLanesSub(one, absent);
                const MelpePfLanes eta = pfLanesDiv(xi, present);
                const MelpePfLanes wiener = pfLanesDiv(eta, pfLanesAdd(one, eta));
                pfLanesStore(xiOf + bin, xi);
                pfLanesStore(absentOf + bin, absent);
                pfLanesStore(presentOf + bin, present);
                pfLanesStore(wienerOf + bin, wiener);
                pfLanesStore(vOf + bin, pfLanesMax(pfLanesMul(wiener, g), vFloor));
            }
        }
#endif
        for (; bin < kBins; ++bin) {
            priorBin(bin);
        }

        // Log-spectral amplitude gain with soft-decision weighting.
        Pf lsaOf[kBins];
        Pf decayOf[kBins];
        for (int k = 0; k < kBins; ++k) {
            Pf v = vOf[k];
            Pf lsaFactor = c.one;
            // At this size E1(v) is practically zero, so the factor stays one, and the cap bounds
            // the exponent of the decay below.
            if (pfLess(c.vCeiling, v)) {
                v = c.vCeiling;
            } else {
                lsaFactor = halfExpIntegralFactor(v);
            }
            lsaOf[k] = lsaFactor;
            decayOf[k] = pfExp(pfSub(kMelpePfZero, v));
        }

        const auto gainBin = [&](int k) {
            const Pf present = presentOf[k];
            // The factor grows without bound as v falls, so the product can pass one: a Wiener
            // gain of 0.5 with v = 0.01 gives 0.5 x 7.46 = 3.73, cut to 1.
            Pf g = pfMin(c.one, pfMul(wienerOf[k], lsaOf[k]));
            const Pf presentSquare = pfMul(present, present);
            const Pf evidence = pfMul(pfMul(absentOf[k], pfAdd(present, xiOf[k])), decayOf[k]);
            // With present and absent at 0.5, xi = 1 and v = 2, the evidence is 0.5 x 1.5 x 0.135
            // = 0.101 and the presence 0.25 / 0.351, about 0.71.
            const Pf presence = pfDiv(presentSquare, pfAdd(presentSquare, evidence));
            // The 0.12 floor limits how far doubt about speech alone can push a bin down, which
            // leaves an even residual noise.
            g = pfMul(g, pfMax(presence, c.presenceFloor));
            // The enhanced amplitude feeds the next frame's a priori SNR, so the gain used must be
            // the final one with the presence weight in it.
            p.previousAmplitude[k] = pfMul(g, amplitude[k]);
            gain[k] = pfToQ15(g);
        };
        bin = 0;
#if defined(__SSE2__)
        {
            const MelpePfLanes one = pfLanesBroadcast(c.one);
            const MelpePfLanes presenceFloor = pfLanesBroadcast(c.presenceFloor);
            for (; bin + kMelpePfLanes <= kBins; bin += kMelpePfLanes) {
                const MelpePfLanes present = pfLanesLoad(presentOf + bin);
                MelpePfLanes g = pfLanesMin(one, pfLanesMul(pfLanesLoad(wienerOf + bin), pfLanesLoad(lsaOf + bin)));
                const MelpePfLanes presentSquare = pfLanesMul(present, present);
                const MelpePfLanes evidence =
                    pfLanesMul(pfLanesMul(pfLanesLoad(absentOf + bin), pfLanesAdd(present, pfLanesLoad(xiOf + bin))),
                               pfLanesLoad(decayOf + bin));
                const MelpePfLanes presence = pfLanesDiv(presentSquare, pfLanesAdd(presentSquare, evidence));
                g = pfLanesMul(g, pfLanesMax(presence, presenceFloor));
                pfLanesStore(p.previousAmplitude + bin, pfLanesMul(g, pfLanesLoad(amplitude + bin)));
                melpeStore16Lanes(gain + bin, pfLanesToQ15(g));
            }
        }
#endif
        for (; bin < kBins; ++bin) {
            gainBin(bin);
        }
    }
    if (probe != nullptr) {
        probe->noiseOnly = noiseOnly;
        // An input from the caller, unlike the other probe fields. It replaces only the gains used
        // for synthesis; the estimator state above has already been updated with the computed
        // ones.
        if (probe->forceUnityGain) {
            melpeFill(gain, kMelpeMax16, kBins);
        }
        melpeCopy(probe->gain, gain, kBins);
    }

    // Synthesis: weighted bins, conjugate-symmetric spectrum, inverse
    // transform, the analysis scaling undone, the window again.
    for (int k = 0; k < kBins; ++k) {
        // Real and imaginary part take the same gain, so the phase of the input is kept.
        data[2 * k] = static_cast<int16_t>((int32_t{data[2 * k]} * gain[k]) >> 15);
        data[2 * k + 1] = static_cast<int16_t>((int32_t{data[2 * k + 1]} * gain[k]) >> 15);
    }
    // Runs after the weighting, so the mirrored bins carry the gains too: bin 200 copies bin 56
    // with the imaginary part negated, and the inverse transform gives a real signal.
    for (int k = kBins; k < kFrame; ++k) {
        data[2 * k] = data[2 * (kFrame - k)];
        data[2 * k + 1] = melpeNegate(data[2 * (kFrame - k) + 1]);
    }
    const int inverseHalvings = melpeFft256(data, -1);
    // Undoes the halvings of both transforms, the factor of 256 from the unnormalised pair and the
    // shift to full scale. With shift 3, 6 halvings forward and 2 back it is 6 + 2 - 8 - 3 = -3, a
    // right shift by 3.
    const int restore = halvings + inverseHalvings - 8 - shift;  // left shift
    for (int i = 0; i < kFrame; ++i) {
        z[i] = melpeShr(data[2 * i], static_cast<int16_t>(-restore));
    }
    melpeWindow(z, melpePreprocessorWindow().data(), z, kFrame);
    // Replaced only now, because the noise decision and the long-term SNR above work with the
    // previous frame's total.
    p.noiseTotal = nextNoiseTotal;
}

}  // namespace

const std::array<int16_t, kMelpePreprocessorFrame>& melpePreprocessorWindow()
{
    static const std::array<int16_t, kFrame> window = [] {
        std::array<int16_t, kFrame> w{};
        const double pi = std::acos(-1.0);
        for (int i = 0; i < kOverlap; ++i) {
            // Floor, not nearest: 2705 at i = 3 (the nearest would be 2706).
            w[i] = static_cast<int16_t>(std::floor(32767.0 * std::sin(pi * (i + 1) / 152.0)));
        }
        for (int i = kOverlap - 1; i < kHop; ++i) {
            w[i] = kMelpeMax16;
        }
        // Mirrors about 127, so w[254] equals w[0]. The last sample has no partner and is set to
        // zero; opposite it, position 75 of the next frame already has full weight.
        for (int i = kHop; i < kFrame - 1; ++i) {
            w[i] = w[254 - i];
        }
        w[kFrame - 1] = 0;
        return w;
    }();
    return window;
}

const std::array<int16_t, 32>& melpeLagWindow()
{
    static const std::array<int16_t, 32> lag = [] {
        std::array<int16_t, 32> b{};
        for (int k = 0; k < 32; ++k) {
            const double x = k / 16.0;
            // The two cubic pieces meet at k = 16, where both give 0.25 (8192). The curve reaches
            // zero at k = 32, which is why 32 entries are enough.
            const double v = x <= 1.0 ? 1.0 - 1.5 * x * x + 0.75 * x * x * x : 0.25 * std::pow(2.0 - x, 3.0);
            const long q = std::lround(32768.0 * v);
            // The entry for lag 0 is 32768 before this cut and would turn negative in an int16_t.
            b[k] = static_cast<int16_t>(q > kMelpeMax16 ? kMelpeMax16 : q);
        }
        return b;
    }();
    return lag;
}

void melpePreprocessFrame(MelpeEncoderState& state, std::span<const int16_t> input, std::span<int16_t> output,
                          int16_t rate, MelpePreprocessorProbe* probe)
{
    // A short buffer ends the call with state and output untouched. Only one hop of output is ever
    // written, even when the span is longer.
    if (input.size() < static_cast<size_t>(kHop) || output.size() < static_cast<size_t>(kHop)) {
        return;
    }
    MelpePreprocessorState& p = state.preprocessor;
    // Has to come before the shift below: it clears the stored frame, and would wipe this hop if
    // it ran later.
    if (p.preprocessorFirstCall != 0) {
        initialise(p, input, rate);
    }
    // The input is taken before any output is written, so both may share
    // storage.
    melpeCopy(p.preprocessorFrame, p.preprocessorFrame + kHop, kOverlap);
    melpeCopy(p.preprocessorFrame + kOverlap, input.data(), kHop);

    int16_t z[kFrame];
    processFrame(p, z, probe);
    // Adds the faded-out end of the previous frame to the faded-in start of this one. It must read
    // the tail before the next line replaces it.
    melpeAddSat(z, p.overlapTail, kOverlap);
    melpeCopy(p.overlapTail, z + kHop, kOverlap);
    melpeCopy(output.data(), z, kHop);
}
