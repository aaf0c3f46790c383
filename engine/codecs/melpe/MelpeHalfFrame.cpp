#include "engine/codecs/melpe/MelpeHalfFrame.hpp"

#include "engine/codecs/melpe/MelpePitch.hpp"
#include "engine/codecs/melpe/MelpeSimd.hpp"

#include <algorithm>

namespace
{

constexpr int kBuffer = kMelpeCandidateBuffer;
constexpr int kKept = kBuffer - kMelpeHalfFrameSamples;  // 130 samples of context
constexpr int kLagCount = kMelpeCandidateMaxLag - kMelpeCandidateMinLag + 1;
constexpr int kWindow = 73;
constexpr int16_t kSilentLogEnergy = -20480;

// floor(sqrt(v)) for a v whose root lies below 2^(topBit + 1).
uint64_t isqrt128(unsigned __int128 v, int topBit)
{
    uint64_t root = 0;
    for (int bit = topBit; bit >= 0; --bit) {
        const unsigned __int128 trial = root | (uint64_t{1} << bit);
        if (trial * trial <= v) {
            root = static_cast<uint64_t>(trial);
        }
    }
    return root;
}

// <A,B> / sqrt(<A,A> <B,B>) in Q15: 0 when the cross term is not positive,
// at most 32767.
int16_t normalisedCorrelation(int64_t ab, int64_t aa, int64_t bb)
{
    if (ab <= 0 || aa <= 0 || bb <= 0) {
        return 0;
    }
    const unsigned __int128 square = (static_cast<unsigned __int128>(ab) * static_cast<unsigned __int128>(ab) << 30) /
                                     (static_cast<unsigned __int128>(aa) * static_cast<unsigned __int128>(bb));
    // Only roots below 32767 survive the cap, and their squares fit in 30
    // bits: a root that would reach the cap is taken as the cap.
    constexpr unsigned __int128 capSquare = uint64_t{kMelpeMax16} * kMelpeMax16;
    if (square >= capSquare) {
        return kMelpeMax16;
    }
    return static_cast<int16_t>(melpeFloorSqrt(static_cast<uint64_t>(square)));
}

// Sums of squares of a whole candidate buffer from its start: the energy
// of any window in two loads, exactly, instead of a pass per window (the
// lag searches need two windows per lag).
class RunningSquares
{
public:
    explicit RunningSquares(const int16_t* x)
    {
        _sums[0] = 0;
        for (int n = 0; n < kBuffer; ++n) {
            _sums[n + 1] = _sums[n] + int32_t{x[n]} * x[n];
        }
    }

    int64_t energy(int start, int length) const { return _sums[start + length] - _sums[start]; }

private:
    int64_t _sums[kBuffer + 1];
};

// The 16-bit form of a 64-bit lag product: halved h times and shifted left
// n times as the zero lag was, then rounded to its upper 16 bits.
int16_t toShort(int64_t v, int h, int n)
{
    const int64_t scaled = (v >> h) * (int64_t{1} << n);
    return melpeSaturate(static_cast<int32_t>(std::clamp<int64_t>((scaled + 32768) >> 16, kMelpeMin16, kMelpeMax16)));
}

// The 500 Hz lowpass of the classifier: three sections, each section's
// output delays serving as the next one's input delays.
void classifierLowpass(MelpeEncoderState& state, int16_t* x, int n)
{
    // The sections form the cascade of rows 0..2; run as one, sample by
    // sample, each section's output delays are the next one's input delays
    // at every step, so the shared pairs come back out of either set.
    int16_t(&pairs)[4][2] = state.classifierFilterState;
    int16_t delays[3][4];
    for (int m = 0; m < 3; ++m) {
        delays[m][0] = pairs[m][0];
        delays[m][1] = pairs[m][1];
        delays[m][2] = pairs[m + 1][0];
        delays[m][3] = pairs[m + 1][1];
    }
    melpeIirCascade(x, n, 0, delays);
    for (int m = 0; m < 3; ++m) {
        pairs[m][0] = delays[m][0];
        pairs[m][1] = delays[m][1];
    }
    pairs[3][0] = delays[2][2];
    pairs[3][1] = delays[2][3];
}

int16_t tiltTerm(const int16_t* weights, const int16_t* r)
{
    int32_t sum = (int32_t{weights[0]} * r[0]) >> 15;
    for (int k = 1; k <= 16; ++k) {
        sum += 2 * ((int32_t{weights[k]} * r[k]) >> 15);
    }
    if (sum <= 16383) {
        return 0;
    }
    return melpeSaturate(2 * int32_t{melpeLog10Long(sum, 14)});  // Q11 -> Q12
}

constexpr int16_t kTiltLow[17] = {6764, 4336,  -274, -2536, -1491, 24, -228, -1370, -1502,
                                  -480, 383,   390,  57,    -18,   104, 132, 51};
constexpr int16_t kTiltHigh[17] = {7783, -5211, 439, 1707, -483, -978, 564, 630, -861,
                                   214,  205,   -86, -82,  43,   26,   -18, 2};

}  // namespace

void melpeRemoveMean(const int16_t* x, int16_t* y, int n)
{
    if (n <= 0) {
        return;
    }
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += x[i];
    }
    // Rounded toward minus infinity, as a Q15 reciprocal product would be.
    const int64_t mean = sum >= 0 ? sum / n : -((-sum + n - 1) / n);
    for (int i = 0; i < n; ++i) {
        y[i] = melpeSaturate(static_cast<int32_t>(x[i] - mean));
    }
}

void melpeWhitenHalfFrame(const int16_t* input, int16_t* whitened)
{
    melpeCopy(whitened, whitened + kMelpeHalfFrameSamples, kKept);
    int64_t energy = melpeEnergy64(input, kBuffer);
    int64_t lag1 = melpeDot64(input + 1, input, kBuffer - 1);
    int64_t lag2 = melpeDot64(input + 2, input, kBuffer - 2);
    int h = 0;
    while (energy > kMelpeMax32) {
        energy >>= 1;
        ++h;
    }
    int16_t k1 = 0;
    int16_t k2 = 0;
    int16_t e = 0;
    if (energy > 0) {
        const int n = melpeNormLong(static_cast<int32_t>(energy));
        const int32_t r0 = std::min<int32_t>(static_cast<int32_t>(((energy << n) + 32768) >> 16), kMelpeMax16);
        const int16_t r1 = toShort(lag1, h, n);
        const int16_t r2 = toShort(lag2, h, n);
        if (r0 > 0) {
            k1 = r1 < 0 ? int16_t{0} : melpeDivide(std::min<int16_t>(r1, static_cast<int16_t>(r0)), static_cast<int16_t>(r0));
            const int32_t g = (int32_t{k1} * r1) >> 15;
            const int32_t num = r2 - g;
            const int32_t den = r0 - g;
            const int32_t magnitude = num < 0 ? -num : num;
            if (magnitude > den) {
                k2 = -4096;
            } else {
                const int16_t q = static_cast<int16_t>(melpeDivide(static_cast<int16_t>(magnitude), static_cast<int16_t>(den)) >> 3);
                k2 = num < 0 ? static_cast<int16_t>(-q) : q;
            }
            // The first tap is deliberately k1 * k2 rather than the exact
            // second-order predictor's k1 (1 - k2): the candidate search was
            // tuned on this filter.
            e = static_cast<int16_t>((int32_t{k1} * k2) >> 15);
        }
    }
    const int16_t* x = input + kKept;
    int16_t* y = whitened + kKept;
    for (int i = 0; i < kMelpeHalfFrameSamples; ++i) {
        const int32_t acc = 4096 * int32_t{x[i]} - int32_t{e} * x[i - 1] - int32_t{k2} * x[i - 2] + 2048;
        y[i] = melpeSaturate(acc >> 12);
    }
}

namespace
{

// The index of the largest value, the highest index on a tie.
int strongestPeak(const int16_t* peak)
{
    static_assert(kLagCount % 8 == 0);
#if defined(__SSE2__)
    // The largest value first, then the last place it stands: two passes of
    // eight lags at a time instead of a chain of dependent comparisons.
    __m128i largest = melpeLoad8(peak);
    for (int i = 8; i < kLagCount; i += 8) {
        largest = _mm_max_epi16(largest, melpeLoad8(peak + i));
    }
    largest = _mm_max_epi16(largest, _mm_shuffle_epi32(largest, 0x4e));
    largest = _mm_max_epi16(largest, _mm_shuffle_epi32(largest, 0xb1));
    largest = _mm_max_epi16(largest, _mm_shufflelo_epi16(largest, 0xb1));
    const __m128i value = _mm_set1_epi16(static_cast<int16_t>(_mm_cvtsi128_si32(largest)));
    for (int i = kLagCount - 8;; i -= 8) {
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(melpeLoad8(peak + i), value));
        if (mask != 0) {
            return i + (31 - __builtin_clz(static_cast<unsigned>(mask))) / 2;
        }
    }
#else
    int best = kLagCount - 1;
    for (int i = kLagCount - 2; i >= 0; --i) {
        if (peak[i] > peak[best]) {
            best = i;
        }
    }
    return best;
#endif
}

}  // namespace

void melpeSelectPitchPeaks(const int16_t* rho, int k, int16_t* lags, int16_t* correlations, int16_t& bestLag,
                           int16_t& bestCorrelation)
{
    int16_t peak[kLagCount];
    for (int i = 0; i < kLagCount; ++i) {
        const bool aboveLower = i == 0 || rho[i] > rho[i - 1];
        const bool aboveUpper = i == kLagCount - 1 || rho[i] > rho[i + 1];
        peak[i] = (aboveLower && aboveUpper) ? rho[i] : int16_t{0};
    }
    int16_t pickedLag[10];
    int16_t pickedValue[10];
    int picked = 0;
    for (int pick = 0; pick < k; ++pick) {
        const int best = strongestPeak(peak);
        const int16_t lag = static_cast<int16_t>(best + kMelpeCandidateMinLag);
        if (pick == 0) {
            bestLag = lag;
            bestCorrelation = peak[best];
        }
        // With no positive peak left the pick falls on the longest lag,
        // which is listed only once.
        if (std::find(pickedLag, pickedLag + picked, lag) == pickedLag + picked) {
            pickedLag[picked] = lag;
            pickedValue[picked] = peak[best];
            ++picked;
        }
        peak[best] = 0;
    }
    for (int i = 1; i < picked; ++i) {
        const int16_t lag = pickedLag[i];
        const int16_t value = pickedValue[i];
        int j = i - 1;
        for (; j >= 0 && pickedLag[j] > lag; --j) {
            pickedLag[j + 1] = pickedLag[j];
            pickedValue[j + 1] = pickedValue[j];
        }
        pickedLag[j + 1] = lag;
        pickedValue[j + 1] = value;
    }
    for (int i = 0; i < k; ++i) {
        lags[i] = i < picked ? pickedLag[i] : kMelpeEmptyCandidateLag;
        correlations[i] = i < picked ? pickedValue[i] : int16_t{0};
    }
    // A lag near a multiple of a shorter candidate is probably that
    // candidate's harmonic echo.
    for (int i = 0; i + 1 < k; ++i) {
        const int32_t base = lags[i];
        for (int l = i + 1; l < k; ++l) {
            const int32_t lag = lags[l];
            int32_t multiple = ((lag + base - 1) / base) * base;
            if (multiple - base / 2 >= lag) {
                multiple -= base;
            }
            const int32_t distance = lag > multiple ? lag - multiple : multiple - lag;
            if (melpeDivide(static_cast<int16_t>(distance), static_cast<int16_t>(lag)) <= 2620) {
                const int32_t reduced = correlations[l] - ((int32_t{correlations[i]} * 6554) >> 15);
                correlations[l] = static_cast<int16_t>(std::max(0, reduced));
            }
        }
    }
}

template <int K>
void melpeHalfFramePitchCandidates(MelpeEncoderState& state, const int16_t* block,
                                   MelpePitchCandidates<K>& candidates, MelpeHalfFrameClass& classRecord)
{
    static_assert(K == 8 || K == 10);
    const int buffer = K == 8 ? kMelpeCandidateBuffer1200 : kMelpeCandidateBuffer600;
    int16_t* input = state.candidateInput[buffer];
    int16_t* whitened = state.candidateWhitened[buffer];

    melpeCopy(input, input + kMelpeHalfFrameSamples, kKept);
    for (int n = kKept; n < kBuffer; ++n) {
        const int32_t acc = 4096 * int32_t{block[n - kKept]} + 20113 * int32_t{input[n - 1]} -
                            20113 * int32_t{input[n - 2]} + 9437 * int32_t{input[n - 3]} -
                            1720 * int32_t{input[n - 4]} + 16384;
        input[n] = melpeSaturate(acc >> 15);
    }
    melpeWhitenHalfFrame(input, whitened);

    int16_t x[kBuffer];
    melpeRemoveMean(whitened, x, kBuffer);
    // Every lag needs the energies of two windows.
    const RunningSquares squares(x);
    auto energy = [&](int start) { return squares.energy(start, kWindow); };
    int16_t rho[kLagCount];
    for (int lag = kMelpeCandidateMaxLag; lag >= kMelpeCandidateMinLag; --lag) {
        const int a = 74 - (lag + 1) / 2;
        rho[lag - kMelpeCandidateMinLag] =
            normalisedCorrelation(melpeDot64(x + a, x + a + lag, kWindow), energy(a), energy(a + lag));
    }
    melpeSelectPitchPeaks(rho, K, candidates.candidateLags, candidates.candidateCorrelations,
                          classRecord.candidateLag, classRecord.candidateCorrelation);
}

template void melpeHalfFramePitchCandidates<8>(MelpeEncoderState&, const int16_t*, MelpePitchCandidates<8>&,
                                               MelpeHalfFrameClass&);
template void melpeHalfFramePitchCandidates<10>(MelpeEncoderState&, const int16_t*, MelpePitchCandidates<10>&,
                                                MelpeHalfFrameClass&);

int16_t melpeNeighbourhoodCorrelation(const int16_t* x, int lag)
{
    const int lower = std::max(lag - 5, kMelpeCandidateMinLag);
    const int upper = std::min(lag + 5, kMelpeCandidateMaxLag);
    const int n = kBuffer - upper;
    const RunningSquares squares(x);
    int16_t best = 0;
    for (int l = upper; l >= lower; --l) {
        const int start = (upper + 1) / 2 - (l + 1) / 2;
        const int16_t* a = x + start;
        const int16_t* b = a + l;
        best = std::max(best, normalisedCorrelation(melpeDot64(a, b, n), squares.energy(start, n),
                                                    squares.energy(start + l, n)));
    }
    return best;
}

int16_t melpeHalfFrameDecision(const MelpeHalfFrameClass& current, const MelpeHalfFrameClass& previous,
                               int16_t cp, int16_t tilt, int16_t speechLevel, int16_t noiseLevel)
{
    constexpr int16_t kVoiced = 0;
    constexpr int16_t kUnvoiced = 1;
    constexpr int16_t kSilence = 3;
    const int32_t en = current.logEnergy;
    const int32_t z = current.zeroCrossingRate;
    const int32_t pk = current.halfFramePeakiness;
    const int32_t cx = current.candidateCorrelation;
    const int32_t dE = en - previous.logEnergy;
    const int32_t dZ = z - previous.zeroCrossingRate;
    auto level = [&](int16_t w) { return int32_t{melpeInterpolateScalar(speechLevel, noiseLevel, w)}; };

    if (en <= 6143) {
        return kSilence;
    }
    if (en < level(21299)) {
        if (z > 19661 && (cx <= 13106 || cp <= 16383)) {
            return kUnvoiced;
        }
        if (cp > 22938 || (cp > 13107 && cx > 22938) || dE > 4096 || dZ > 9830 || pk > 3277) {
            return kVoiced;
        }
        if (z > 18022) {
            return kUnvoiced;
        }
        if (tilt > 2047) {
            return kSilence;
        }
        return z > 13107 ? kUnvoiced : kSilence;
    }
    if (dE > 4096 || dZ > 6554 || pk > 3277) {
        return kVoiced;
    }
    if (z <= 6553) {
        return (cp > 16384 || (cp > 9830 && cx > 19661) || en > level(9830)) ? kVoiced : kSilence;
    }
    if (z > 22937) {
        if (cp > 21299) {
            return cx <= 9830 ? kUnvoiced : kVoiced;
        }
        if (cp > 14746) {
            return cx <= 22938 ? kUnvoiced : kVoiced;
        }
        return kUnvoiced;
    }
    if (z > 16383) {
        if ((cp > 19661 && cx > 9830) || (cp > 13107 && cp <= 19661 && cx > 22938)) {
            return kVoiced;
        }
        return pk <= 3072 ? kUnvoiced : kVoiced;
    }
    if (cp > 18022 || (cp > 9830 && cx > 21299)) {
        return kVoiced;
    }
    if (en < level(19661) && tilt > 4096) {
        return kSilence;
    }
    return pk <= 2867 ? kUnvoiced : kVoiced;
}

void melpeClassifyHalfFrame(MelpeEncoderState& state, const int16_t* x, MelpeHalfFrameClass* classRecord,
                            const int16_t* r)
{
    MelpeHalfFrameClass& rec = *classRecord;
    constexpr int kContext = 65;

    // 1. The 500 Hz lowpass buffer that the periodicity check reads.
    int16_t lowpass[kBuffer];
    if (state.classifierFirstCall != 0) {
        melpeCopy(lowpass, x - kContext, kBuffer);
        classifierLowpass(state, lowpass, kBuffer);
        state.classifierFirstCall = 0;
    } else {
        melpeCopy(lowpass, state.classifierHistory, kMelpeClassifierHistory);
        melpeCopy(lowpass + kMelpeClassifierHistory, x + kContext, kMelpeHalfFrameSamples);
        classifierLowpass(state, lowpass + kMelpeClassifierHistory, kMelpeHalfFrameSamples);
    }
    melpeCopy(state.classifierHistory, lowpass + kMelpeHalfFrameSamples, kMelpeClassifierHistory);

    // 2. Energy, kept as E 2^t with E within 16 bits.
    const int32_t maximum = melpeMaxAbs(x, kMelpeHalfFrameSamples);
    int32_t energy = 0;
    int t = 0;
    if (maximum == 0) {
        rec.logEnergy = kSilentLogEnergy;
    } else {
        const int shift = maximum <= 4884 ? 0 : 3;
        t = 2 * shift;
        for (int i = 0; i < kMelpeHalfFrameSamples; ++i) {
            const int32_t v = x[i] >> shift;
            energy += v * v;
        }
        while (energy > kMelpeMax16) {
            energy >>= 2;
            t += 2;
        }
        rec.logEnergy = energy == 0 ? kSilentLogEnergy
                                    : melpeSaturate((melpeLog10(static_cast<int16_t>(energy), 0) >> 1) + 617 * t);
    }

    // 3. Zero crossings of the mean-removed half-frame.
    int16_t centred[kMelpeHalfFrameSamples];
    melpeRemoveMean(x, centred, kMelpeHalfFrameSamples);
    int16_t crossings = 0;
    for (int n = 1; n < kMelpeHalfFrameSamples; ++n) {
        if ((centred[n] < 0) != (centred[n - 1] < 0)) {
            ++crossings;
        }
    }
    rec.zeroCrossingRate = melpeDivide(crossings, kMelpeHalfFrameSamples);

    // 4. Peakiness sqrt(90 E) / sum |x|, Q11.
    const int32_t sum = melpeSumAbs(x, kMelpeHalfFrameSamples);
    if (sum == 0) {
        rec.halfFramePeakiness = 2048;
    } else {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(90 * int64_t{energy}) << (t + 22);
        rec.halfFramePeakiness =
            static_cast<int16_t>(std::min<uint64_t>(isqrt128(scaled, 63) / static_cast<uint64_t>(sum), kMelpeMax16));
    }

    // 5. Spectral tilt from the autocorrelation.
    const int16_t tilt = melpeSub(tiltTerm(kTiltLow, r), tiltTerm(kTiltHigh, r));

    // 6. Periodicity of the lowpass signal around the strongest candidate.
    const int16_t cp = melpeNeighbourhoodCorrelation(lowpass, rec.candidateLag);

    // 7. The background level stays at least 15 dB (1.5 decades) below the
    // speech level, so the thresholds between them keep their order.
    if (state.noiseLevel >= state.speechLevel - 3071) {
        state.noiseLevel = static_cast<int16_t>(state.speechLevel - 3072);
    }

    rec.voicingClass = melpeHalfFrameDecision(rec, classRecord[-1], cp, tilt, state.speechLevel, state.noiseLevel);
}
