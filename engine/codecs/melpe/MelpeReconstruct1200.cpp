/*
 * Turns the parsed indices of one 1200 bit/s superframe into three frame records and carries the
 * memories that link one superframe to the next. melpeReconstruct1200 drives the work: it packs
 * the unvoiced flags into a pattern number that selects how LSFs, Fourier magnitudes and jitter
 * are decoded, then smooths the result and applies the parser's overrides last. Interpolation
 * needs the previous superframe's last LSFs before they are replaced, so the order of the steps
 * matters. The LSF, magnitude and gain memories change on the way, so superframes have to pass
 * through once each, in stream order.
 */
#include "engine/codecs/melpe/MelpeReconstruct1200.hpp"

#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"

#include <bit>

namespace
{

// Interpolation rows and residual vectors cover frames 0 and 1 together: values 0-9 belong to
// frame 0, 10-19 to frame 1.
constexpr int kResidualCount = 2 * kMelpeLsfCount;
constexpr int16_t kUnvoicedJitter = 8192;      // 0.25, Q15
constexpr int16_t kFlatMagnitude = 8192;       // 1.0, Q13
constexpr int16_t kHalfWeight = 16383;         // just under 0.5, Q15
constexpr int16_t kThird = 10923;              // Q15
constexpr int16_t kTwoThirds = 21845;          // Q15
// The gain history's mean may differ from a superframe's by 60 dB before
// that superframe is taken for a channel error: six gains, dB Q8.
constexpr int32_t kGainJumpSum = 6 * 60 * 256;

// The encoder's Fourier-magnitude weights (Q14): the decoder's memory holds
// magnitudes in the weighted domain the codebook uses.
constexpr int16_t kFourierWeights[kMelpeFourierCount] = {18956, 18267, 17267, 16068, 14800,
                                                         13559, 12379, 11311, 10341, 9475};

int16_t scaleQ15(int16_t x, int16_t factor)
{
    // The shift rounds toward minus infinity and nothing saturates. The factors used in this file
    // are positive and below 32768, so the result never exceeds x in magnitude.
    return static_cast<int16_t>((int32_t{x} * factor) >> 15);
}

// (new value before x 16383 >> 15) + (x >> 1): half the way toward the
// value before, the smoothing step of a suspect superframe.
int16_t halfway(int16_t before, int16_t x)
{
    // Each half is taken before the addition, so the sum fits 16 bits. Truncation pulls it
    // slightly low: before 1000 and x 2000 give 499 + 1000 = 1499, and two equal inputs of 1000
    // give 999.
    return static_cast<int16_t>(scaleQ15(before, kHalfWeight) + (x >> 1));
}

// a x wa + b x wb per element, with Q15 weights that sum to about one.
void blend(int16_t* out, const int16_t* a, int16_t wa, const int16_t* b, int16_t wb, int n)
{
    for (int k = 0; k < n; ++k) {
        // The weights used here, 10923 and 21845, add up to 32768, so the sum of the two products
        // cannot leave the 16-bit range.
        out[k] = static_cast<int16_t>(scaleQ15(a[k], wa) + scaleQ15(b[k], wb));
    }
}

void average(int16_t* out, const int16_t* a, const int16_t* b, int n)
{
    for (int k = 0; k < n; ++k) {
        // Halving first avoids overflow at the cost of the low bits: 3 and 5 give 1 + 2 = 3.
        out[k] = static_cast<int16_t>((a[k] >> 1) + (b[k] >> 1));
    }
}

// Frames 0 and 1 predicted from the previous and the current last LSFs with
// interpolation row w5, plus the decoded residual of `stages` stages.
void interpolateLsf(const MelpeDecoderState& state, const MelpeQuantIndices& q, int stages,
                    MelpeFrameParameters* frames)
{
    const MelpeCodebooks& codebooks = *state.codebooks;
    // A row holds 20 Q14 weights for the previous superframe's LSFs; the current last frame gets
    // the remainder up to 16384. So frames[2].lsf must already be decoded, and state.previousLsf
    // must still hold the older vector.
    const int16_t* row = codebooks.table(MelpeTable::lsf1200Interpolation) + (q.lsfIndex[4] & 15) * kResidualCount;
    int16_t residual[kResidualCount];
    melpeDecodeLsfResidual(codebooks, residual, stages, &q.lsfIndex[8]);
    const int16_t* c = frames[2].lsf;
    const int16_t* p = state.previousLsf;
    for (int f = 0; f < 2; ++f) {
        for (int k = 0; k < kMelpeLsfCount; ++k) {
            const int64_t a = row[kMelpeLsfCount * f + k];
            // Wider than the 32 bits real tables need: a table file can hold
            // any coefficient, and the sum must not overflow for any of them.
            const int64_t sum = int64_t{c[k]} * (16384 - a) + int64_t{p[k]} * a;
            // With c 8000, p 4000 and weight 4096 the sum is 8000 x 12288 + 4000 x 4096 =
            // 114688000, and the shift by 14 gives 7000.
            const int16_t predicted = melpeSaturate(melpeSaturateLong(sum >> 14));
            // The residual is Q17 and the LSFs are Q15, hence the shift by 2.
            frames[f].lsf[k] = melpeAdd(predicted, static_cast<int16_t>(residual[kMelpeLsfCount * f + k] >> 2));
        }
    }
}

// The repair of damaged LSF indices of an all-unvoiced superframe.
void repairUnvoicedLsf(const int16_t* damage, const int16_t* prev, MelpeFrameParameters* frames)
{
    int16_t* f0 = frames[0].lsf;
    int16_t* f1 = frames[1].lsf;
    int16_t* f2 = frames[2].lsf;
    constexpr int n = kMelpeLsfCount;
    // The flags must be 0 or 1; frame 0 is bit 2. A damaged frame is rebuilt from its nearest
    // intact neighbours, with prev standing in as the frame before frame 0. Where no intact frame
    // follows, the last intact one is repeated.
    switch (4 * damage[0] + 2 * damage[1] + damage[2]) {
    case 7:
        melpeCopy(f0, prev, n);
        melpeCopy(f1, prev, n);
        melpeCopy(f2, prev, n);
        break;
    case 6:
        // Two damaged frames in a row step by thirds from prev to f2: prev 3000 and f2 6000 give
        // 3999 for f0 and 4999 for f1, truncation included.
        blend(f0, f2, kThird, prev, kTwoThirds, n);
        blend(f1, f2, kTwoThirds, prev, kThird, n);
        break;
    case 5:
        melpeCopy(f2, f1, n);
        average(f0, prev, f1, n);
        break;
    case 4:
        average(f0, prev, f1, n);
        break;
    case 3:
        melpeCopy(f1, f0, n);
        melpeCopy(f2, f0, n);
        break;
    case 2:
        average(f1, f2, f0, n);
        break;
    case 1:
        melpeCopy(f2, f1, n);
        break;
    default:
        break;
    }
}

void decodeLsf(MelpeDecoderState& state, const MelpeQuantIndices& q, const MelpeOutcome1200& outcome, int pattern,
               MelpeFrameParameters* frames, const MelpeFrameParameters& previous)
{
    // This path also skips the order check at the end. melpeReconstruct1200 then stores the
    // repeated vector as the new previousLsf.
    if (outcome.lsfFromStream == 0) {
        for (int f = 0; f < kMelpeFrames1200; ++f) {
            melpeCopy(frames[f].lsf, previous.lsf, kMelpeLsfCount);
        }
        return;
    }
    const MelpeCodebooks& codebooks = *state.codebooks;
    const int16_t* w = q.lsfIndex;  // w[0] is word 1
    // A set bit means unvoiced, with frame 0 as bit 2. When at least two frames are unvoiced, each
    // frame is coded on its own from its own group of four words: the single codebook for an
    // unvoiced frame, the four-stage one for a voiced frame.
    switch (pattern) {
    case 7:
        melpeDecodeLsfCodebook(codebooks, frames[0].lsf, w[0]);
        melpeDecodeLsfCodebook(codebooks, frames[1].lsf, w[4]);
        melpeDecodeLsfCodebook(codebooks, frames[2].lsf, w[8]);
        repairUnvoicedLsf(outcome.lsfDamage, previous.lsf, frames);
        break;
    case 6:
        melpeDecodeLsfCodebook(codebooks, frames[0].lsf, w[0]);
        melpeDecodeLsfCodebook(codebooks, frames[1].lsf, w[4]);
        melpeDecodeLsfMsvq(codebooks, frames[2].lsf, &w[8]);
        break;
    case 5:
        melpeDecodeLsfCodebook(codebooks, frames[0].lsf, w[0]);
        melpeDecodeLsfMsvq(codebooks, frames[1].lsf, &w[4]);
        melpeDecodeLsfCodebook(codebooks, frames[2].lsf, w[8]);
        break;
    case 3:
        melpeDecodeLsfMsvq(codebooks, frames[0].lsf, &w[0]);
        melpeDecodeLsfCodebook(codebooks, frames[1].lsf, w[4]);
        melpeDecodeLsfCodebook(codebooks, frames[2].lsf, w[8]);
        break;
    case 1:
        // VVU: the unvoiced last frame needs one word only, and the residual of frames 0 and 1
        // uses four stages. Frame 2 comes first because the interpolation reads it.
        melpeDecodeLsfCodebook(codebooks, frames[2].lsf, w[0]);
        interpolateLsf(state, q, 4, frames);
        break;
    default:  // VVV, VUV, UVV
        // Frame 2 takes w[0] to w[3], w[4] picks the interpolation row, and w[8] and w[9] name the
        // two residual stages.
        melpeDecodeLsfMsvq(codebooks, frames[2].lsf, &w[0]);
        interpolateLsf(state, q, 2, frames);
        break;
    }
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        // The check repairs the spacing in place. It returns 0 only when the cap on the last value
        // drops it below its neighbour, and the sort then restores ascending order.
        if (melpeCheckLsfOrder(frames[f].lsf, kMelpeLsfCount) == 0) {
            melpeSortLsf(frames[f].lsf, kMelpeLsfCount);
        }
    }
}

void decodePitch(const MelpeDecoderState& state, const MelpeQuantIndices& q, const MelpeOutcome1200& outcome,
                 int voiced, MelpeFrameParameters* frames)
{
    const MelpeCodebooks& codebooks = *state.codebooks;
    const int16_t* twoVoiced = codebooks.table(MelpeTable::pitch1200TwoVoiced) + (q.pitchIndex & 0x1ff) * 3;
    const int16_t* row = nullptr;
    // Mode 2 uses the two-voiced table whatever the voiced count, and the loop below then gives
    // even unvoiced frames a pitch from it. In mode 1 the voiced count picks the source. Otherwise
    // row stays null and the frames keep the unvoiced pitch.
    if (outcome.pitchMode == 2) {
        row = twoVoiced;
    } else if (outcome.pitchMode == 1 && voiced == 3) {
        row = codebooks.table(MelpeTable::pitch1200ThreeVoiced) + (q.pitchIndex & 0x7ff) * 3;
    } else if (outcome.pitchMode == 1 && voiced == 2) {
        row = twoVoiced;
    }
    int16_t scalar = 0;
    if (outcome.pitchMode == 1 && voiced == 1) {
        // A negative index becomes level 0 and a large one wraps, so the level stays within the
        // quantiser's range.
        const int level = q.pitchIndex < 0 ? 0 : q.pitchIndex % kMelpeOneVoicedPitchLevels;
        melpeDequantizeUniform(static_cast<int16_t>(level), scalar, 5329, 9028, 25088, 7);
    }
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        MelpeFrameParameters& frame = frames[f];
        frame.pitch = kMelpeUnvoicedPitch;
        if (outcome.pitchMode == 2) {
            frame.pitch = melpePow10(row[f], 7);
        } else if (frame.uvFlag == 0 && row != nullptr) {
            frame.pitch = melpePow10(row[f], 7);
        } else if (frame.uvFlag == 0 && outcome.pitchMode == 1 && voiced == 1) {
            frame.pitch = melpePow10(scalar, 7);
        }
    }
}

// The superframe's one Fourier vector goes to its last voiced frame; earlier
// voiced frames are bridged from the previous superframe's last magnitudes.
void decodeFourier(MelpeDecoderState& state, const MelpeQuantIndices& q, int pattern, MelpeFrameParameters* frames)
{
    // Frames that get no vector below, the unvoiced ones, keep this flat spectrum.
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        melpeFill(frames[f].fsMag, kFlatMagnitude, kMelpeFourierCount);
    }
    int lastVoiced = -1;
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        if (frames[f].uvFlag == 0) {
            lastVoiced = f;
        }
    }
    if (lastVoiced >= 0) {
        const int16_t* decoded =
            state.codebooks->table(MelpeTable::fourier) + (q.superframeFsIndex & 0xff) * kMelpeFourierCount;
        melpeCopy(frames[lastVoiced].fsMag, decoded, kMelpeFourierCount);
        const int16_t* memory = state.fsMemory;
        constexpr int n = kMelpeFourierCount;
        // Voiced frames before lastVoiced still need magnitudes. After an unvoiced frame there is
        // no voiced spectrum to bridge from, so they share the decoded vector. Patterns with a
        // single voiced frame match no branch below, as nothing is left to fill.
        if (state.lastFrameUnvoiced != 0) {
            for (int f = 0; f < lastVoiced; ++f) {
                if (frames[f].uvFlag == 0) {
                    melpeCopy(frames[f].fsMag, decoded, n);
                }
            }
        } else if (pattern == 4) {  // UVV
            // The unvoiced frame 0 cuts frame 1 off from the memory, so it takes the new vector.
            melpeCopy(frames[1].fsMag, decoded, n);
        } else if (pattern == 2) {  // VUV
            // The unvoiced frame 1 cuts frame 0 off from the new vector, so it repeats the memory.
            melpeCopy(frames[0].fsMag, memory, n);
        } else if (pattern == 1) {  // VVU
            average(frames[0].fsMag, memory, decoded, n);
        } else if (pattern == 0) {  // VVV
            // Three voiced frames move by thirds from the memory to the vector in frame 2: memory
            // 6000 and decoded 9000 give 6999, then 7999.
            blend(frames[0].fsMag, memory, kTwoThirds, decoded, kThird, n);
            blend(frames[1].fsMag, memory, kThird, decoded, kTwoThirds, n);
        }
    }
    // The bridging above needs the flag and memory of the previous superframe, so both are
    // replaced only now.
    state.lastFrameUnvoiced = frames[2].uvFlag;
    if (state.lastFrameUnvoiced != 0) {
        for (int k = 0; k < kMelpeFourierCount; ++k) {
            // The flat value is moved into the weighted domain of the codebook vectors; for the
            // first harmonic 8192 x 18956 >> 14 = 9478.
            state.fsMemory[k] = static_cast<int16_t>((kFlatMagnitude * kFourierWeights[k]) >> 14);
        }
    } else {
        melpeCopy(state.fsMemory, frames[2].fsMag, kMelpeFourierCount);
    }
}

void decodeJitter(const MelpeQuantIndices& q, int pattern, MelpeFrameParameters* frames)
{
    // Which voiced frames the aperiodic flag marks, by pattern: bit 2 frame 0.
    constexpr int kAperiodicFrames[8] = {7, 2, 0, 4, 2, 2, 1, 0};
    // VVU is pattern 1 and maps to 2, which marks frame 1; VUV is pattern 2 and maps to 0, so the
    // flag has no effect there. Unvoiced frames get the jitter regardless.
    const int marked = (q.jitIndex[0] & 1) != 0 ? kAperiodicFrames[pattern] : 0;
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        const bool aperiodic = frames[f].uvFlag != 0 || ((marked >> (2 - f)) & 1) != 0;
        frames[f].jitter = aperiodic ? kUnvoicedJitter : int16_t{0};
    }
}

// The six gains in codebook order, as pointers into the records.
void gainSlots(MelpeFrameParameters* frames, int16_t* (&slots)[6])
{
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        slots[2 * f] = &frames[f].gain[0];
        slots[2 * f + 1] = &frames[f].gain[1];
    }
}

// Each smoothed gain becomes the starting point of the next, so a jump is approached step by step:
// anchor 10000 and two gains of 20000 give 14999, then 17499.
void smoothGains(MelpeFrameParameters* frames, int16_t anchor)
{
    int16_t* slots[6];
    gainSlots(frames, slots);
    int16_t before = anchor;
    for (int16_t* gain : slots) {
        *gain = halfway(before, *gain);
        before = *gain;
    }
}

void smooth(MelpeDecoderState& state, const MelpeOutcome1200& outcome, MelpeFrameParameters* frames,
            const MelpeFrameParameters& previous)
{
    if (outcome.suspect != 0) {
        // The first frame leans on the last synthesised record, each later one on the frame just
        // smoothed.
        const MelpeFrameParameters* before = &previous;
        for (int f = 0; f < kMelpeFrames1200; ++f) {
            MelpeFrameParameters& frame = frames[f];
            frame.pitch = frame.uvFlag != 0 ? kMelpeUnvoicedPitch : halfway(before->pitch, frame.pitch);
            for (int k = 0; k < kMelpeLsfCount; ++k) {
                frame.lsf[k] = halfway(before->lsf[k], frame.lsf[k]);
            }
            before = &frame;
        }
        smoothGains(frames, previous.gain[1]);
    } else {
        int32_t history = 0;
        for (int16_t gain : state.gainHistory) {
            history += gain;
        }
        // Half the sum of twelve stored gains is comparable with the sum of this superframe's six.
        history >>= 1;
        int32_t sum = 0;
        for (int f = 0; f < kMelpeFrames1200; ++f) {
            sum += frames[f].gain[0] + frames[f].gain[1];
        }
        if (sum > history + kGainJumpSum || sum < history - kGainJumpSum) {
            // A quarter times two thirds is one sixth, the mean gain. Twelve stored gains of 2560
            // give history 15360, and 3840 x 10923 >> 14 = 2560; smoothing then starts once the
            // new sum exceeds 15360 + 92160 = 107520. Shifting by 2 first keeps the product within
            // 32 bits.
            const auto mean = static_cast<int16_t>(((history >> 2) * kThird) >> 14);
            smoothGains(frames, mean);
        }
    }
    // The oldest six gains drop out and the current six, smoothed where that applied, take slots
    // 6-11. overrideFrames runs later, so gains it replaces do not reach the history.
    for (int i = 0; i < 6; ++i) {
        state.gainHistory[i] = state.gainHistory[i + 6];
    }
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        state.gainHistory[6 + 2 * f] = frames[f].gain[0];
        state.gainHistory[7 + 2 * f] = frames[f].gain[1];
    }
}

void overrideFrames(MelpeDecoderState& state, const MelpeOutcome1200& outcome, int unrecoverable,
                    MelpeFrameParameters* frames, const MelpeFrameParameters& previous)
{
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        MelpeFrameParameters& frame = frames[f];
        // An unrecoverable error outranks any forced voicing: the frames repeat the last LSFs and
        // the last half-frame gain, and become unvoiced.
        if (unrecoverable != 0) {
            melpeCopy(frame.lsf, previous.lsf, kMelpeLsfCount);
            frame.gain[0] = previous.gain[1];
            frame.gain[1] = previous.gain[1];
        }
        if (unrecoverable != 0 || outcome.forced == MelpeForced1200::allUnvoiced) {
            frame.uvFlag = 1;
            frame.pitch = kMelpeUnvoicedPitch;
            melpeZero(frame.bpvc, kMelpeBands);
            frame.jitter = kUnvoicedJitter;
        } else if (outcome.forced == MelpeForced1200::allVoiced) {
            // Only the lowest band stays voiced; uvFlag, pitch and jitter are left as decoded.
            frame.bpvc[0] = 16384;
            melpeZero(frame.bpvc + 1, kMelpeBands - 1);
        }
        if (unrecoverable != 0 || outcome.forced != MelpeForced1200::none) {
            melpeFill(frame.fsMag, kFlatMagnitude, kMelpeFourierCount);
        }
    }
    if (unrecoverable != 0) {
        // The decoded LSFs were already stored here. Without this the next interpolation would
        // start from a vector that the frames no longer hold.
        melpeCopy(state.previousLsf, previous.lsf, kMelpeLsfCount);
    }
    if (unrecoverable != 0 || outcome.forced != MelpeForced1200::none) {
        // decodeFourier set this flag and the memory from the decoded frames, so both are
        // rewritten to match the override. Only a forced all-voiced superframe without an
        // unrecoverable error counts as voiced.
        state.lastFrameUnvoiced = outcome.forced == MelpeForced1200::allVoiced && unrecoverable == 0 ? 0 : 1;
        melpeFill(state.fsMemory, kFlatMagnitude, kMelpeFourierCount);
    }
}

}  // namespace

void melpeDecodeLsfCodebook(const MelpeCodebooks& codebooks, int16_t* out, int index)
{
    melpeCopy(out, codebooks.table(MelpeTable::lsf1200Single) + (index & 0x1ff) * kMelpeLsfCount, kMelpeLsfCount);
}

void melpeDecodeLsfMsvq(const MelpeCodebooks& codebooks, int16_t* out, const int16_t* indices)
{
    static constexpr MelpeTable kStages[] = {MelpeTable::lsf1200MsvqStage1, MelpeTable::lsf1200MsvqStage2,
                                             MelpeTable::lsf1200MsvqStage3, MelpeTable::lsf1200MsvqStage4};
    // Sizes are powers of two, so size - 1 works as a mask: index 70 in a 64-row stage reads row
    // 6.
    static constexpr int kRows[] = {256, 64, 32, 32};
    melpeZero(out, kMelpeLsfCount);
    for (int s = 0; s < 4; ++s) {
        melpeAddSat(out, codebooks.table(kStages[s]) + (indices[s] & (kRows[s] - 1)) * kMelpeLsfCount,
                    kMelpeLsfCount);
    }
}

void melpeDecodeLsfResidual(const MelpeCodebooks& codebooks, int16_t* out, int stages, const int16_t* indices)
{
    static constexpr MelpeTable kStages[] = {MelpeTable::lsf1200ResidualStage1, MelpeTable::lsf1200ResidualStage2,
                                             MelpeTable::lsf1200ResidualStage3, MelpeTable::lsf1200ResidualStage4};
    static constexpr int kRows[] = {256, 64, 64, 64};
    melpeZero(out, kResidualCount);
    // The second test keeps s inside the four-entry arrays when stages is larger.
    for (int s = 0; s < stages && s < 4; ++s) {
        melpeAddSat(out, codebooks.table(kStages[s]) + (indices[s] & (kRows[s] - 1)) * kResidualCount,
                    kResidualCount);
    }
}

// Needs n of at least 2, because lsf[n - 2] is read. One upward pass is enough, since a raised
// value pushes up those after it: 10, 100, 600 become 52, 257, 600.
int melpeCheckLsfOrder(int16_t* lsf, int n)
{
    constexpr int16_t kLowest = 52;
    constexpr int16_t kSpacing = 205;  // about 25 Hz
    constexpr int16_t kHighest = 32702;
    if (lsf[0] < kLowest) {
        lsf[0] = kLowest;
    }
    for (int k = 1; k < n; ++k) {
        const int16_t floor = melpeAdd(lsf[k - 1], kSpacing);
        if (lsf[k] < floor) {
            lsf[k] = floor;
        }
    }
    if (lsf[n - 1] > kHighest) {
        lsf[n - 1] = kHighest;
    }
    // With lsf[n - 2] at 32750 the last value saturates at 32767, is cut to 32702 and ends below
    // its neighbour, which gives 0.
    return lsf[n - 1] >= lsf[n - 2] ? 1 : 0;
}

void melpeSortLsf(int16_t* lsf, int n)
{
    // After melpeCheckLsfOrder only the last value can be out of place, so few moves are needed.
    for (int i = 1; i < n; ++i) {
        const int16_t value = lsf[i];
        int j = i - 1;
        for (; j >= 0 && lsf[j] > value; --j) {
            lsf[j + 1] = lsf[j];
        }
        lsf[j + 1] = value;
    }
}

int melpeReconstruct1200(MelpeDecoderState& state, const MelpeQuantIndices& q, const MelpeOutcome1200& outcome,
                         int unrecoverable, MelpeFrameParameters* frames, const MelpeFrameParameters& previous)
{
    // Flags 1, 0, 0 (UVV) give pattern 4; one bit is set, so voiced is 2.
    const int pattern = 4 * (q.uvFlag[0] & 1) + 2 * (q.uvFlag[1] & 1) + (q.uvFlag[2] & 1);
    const int voiced = 3 - std::popcount(static_cast<unsigned>(pattern));
    // The flags go in first because pitch, Fourier, jitter and smoothing read them from the
    // records. previous must not be one of these records, as it is still read after they are
    // written.
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        frames[f].uvFlag = q.uvFlag[f] & 1;
    }

    decodePitch(state, q, outcome, voiced, frames);
    decodeLsf(state, q, outcome, pattern, frames, previous);
    // Has to follow decodeLsf, whose interpolation reads the older vector, and precede smooth, so
    // the memory keeps the unsmoothed LSFs.
    melpeCopy(state.previousLsf, frames[2].lsf, kMelpeLsfCount);

    const int16_t* gains = state.codebooks->table(MelpeTable::gain1200) + (q.gainIndex[0] & 0x3ff) * 6;
    for (int f = 0; f < kMelpeFrames1200; ++f) {
        frames[f].gain[0] = gains[2 * f];
        frames[f].gain[1] = gains[2 * f + 1];
        const int16_t code = static_cast<int16_t>(melpeBpvcPattern1200[q.bpvcIndex[f] & 3]);
        melpeDecodeVoicing(frames[f].bpvc, code, frames[f].uvFlag, kMelpeBands);
    }

    decodeFourier(state, q, pattern, frames);
    decodeJitter(q, pattern, frames);
    smooth(state, outcome, frames, previous);
    // Runs last so that smoothing cannot alter the forced values.
    overrideFrames(state, outcome, unrecoverable, frames, previous);
    return unrecoverable;
}

int melpeUnpack1200(MelpeDecoderState& state, MelpeQuantIndices& q, MelpeFrameParameters* frames,
                    const MelpeFrameParameters& previous, const uint8_t* in)
{
    MelpeOutcome1200 outcome{};
    const int unrecoverable = melpeParse1200(state, q, outcome, in);
    return melpeReconstruct1200(state, q, outcome, unrecoverable, frames, previous);
}
