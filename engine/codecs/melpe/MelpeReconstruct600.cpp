/*
 * Rebuilds the four frame records of a 600 bit/s superframe inside the decoder state.
 * melpeUnpack600 parses the bits first, because the later steps rely on the indices, mode and
 * family choices left in q. Voicing, LSFs and gains come from tables alone, while pitch also
 * depends on the memory of the preceding superframe and may update it, so superframes have to be
 * decoded once each and in order.
 */
#include "engine/codecs/melpe/MelpeReconstruct600.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"

namespace
{

constexpr int16_t kVoicedStrength = 16384;  // 1.0, Q14
// A frame whose lowest band's strength is below 0.6 (Q14) is unvoiced.
constexpr int16_t kVoicedThreshold = 9831;

}  // namespace

void melpeDecodeLsfPair600(const MelpeCodebooks& codebooks, Melpe600Indices& q, int pair,
                           MelpeFrameParameters* pairFrames)
{
    const int p = pair != 0 ? 1 : 0;
    // q is not const because the choice of family also records the pair's stage count and bits in
    // it.
    const MelpeLsfFamily600 family = melpeLsfFamily600(codebooks, p, q);
    int32_t sum[kMelpeLsfPairValues600] = {};
    for (int s = 0; s < family.stages; ++s) {
        // The mask works as a cut because stage sizes are powers of two.
        const int index = q.lsfStageIndex[p][s] & (family.stageSize[s] - 1);
        // Stage 1 is at four times the LSF scale, the others at sixteen.
        melpeAddLsfStage600(sum, sum, family.stage[s] + kMelpeLsfPairValues600 * index, s);
    }
    // Saturated: a supplied set may hold any rows, and a value wrapped past
    // 16 bits would reappear at the other end of the scale.
    for (int j = 0; j < kMelpeLsfPairValues600; ++j) {
        // With mean 5000, a stage 1 value of 400 and later stages adding 320, the result is 5000 +
        // ((1600 + 320) >> 4) = 5120.
        pairFrames[j / kMelpeLsfCount].lsf[j % kMelpeLsfCount] = melpeSaturate(family.mean[j] + (sum[j] >> 4));
    }
}

void melpeDecodeGains600(const MelpeCodebooks& codebooks, const Melpe600Indices& q, MelpeFrameParameters* frames)
{
    const MelpeGainFamily600 family = melpeGainCodebooks600(codebooks, q.gainFamily);
    int16_t g[kMelpeGainValues600] = {};
    for (int s = 0; s < family.stages; ++s) {
        const int index = q.gainStageIndex[s] & (family.stageSize[s] - 1);
        const int16_t* vector = family.stage[s] + kMelpeGainValues600 * index;
        for (int j = 0; j < kMelpeGainValues600; ++j) {
            g[j] = melpeAdd(g[j], vector[j]);
        }
    }
    for (int k = 0; k < kMelpeFrames600; ++k) {
        frames[k].gain[0] = g[2 * k];
        frames[k].gain[1] = g[2 * k + 1];
    }
}

void melpeDecodePitch600(MelpeDecoderState& state, const Melpe600Indices& q, MelpeFrameParameters* frames)
{
    if (q.mode == 0) {
        for (int k = 0; k < kMelpeFrames600; ++k) {
            // Neither memory changes here, so a run of mode 0 superframes holds the same pitch.
            frames[k].pitch = state.previousPitch600;
        }
        return;
    }
    if (q.mode == 1) {
        const int index = q.pitchIndex600 & (kMelpePitchFineSize600 - 1);
        for (int k = 0; k < kMelpeFrames600; ++k) {
            frames[k].pitch = melpePitchFine600[index];
        }
        // Pitch and F0 are stored from the same entry, so a following mode 0 or contour superframe
        // continues from the same point.
        state.previousPitch600 = melpePitchFine600[index];
        state.previousF0600 = melpeF0Fine600[index];
        return;
    }
    const int16_t anchor = melpeF0Coarse600[q.pitchIndex600 & (kMelpePitchCoarseSize600 - 1)];
    int16_t f0[kMelpeFrames600];
    melpePitchContour600(state.previousF0600, anchor, q.pitchDelayed, q.pitchStep, f0);
    int entry = 0;
    for (int k = 0; k < kMelpeFrames600; ++k) {
        entry = melpeNearest600(melpeF0Coarse600.data(), kMelpePitchCoarseSize600, f0[k]);
        frames[k].pitch = melpePitchCoarse600[entry];
    }
    // entry now belongs to the last frame. The memories take its table values, not the raw contour
    // value, so they agree with the pitch just written.
    state.previousPitch600 = melpePitchCoarse600[entry];
    state.previousF0600 = melpeF0Coarse600[entry];
}

void melpeUnpack600(MelpeDecoderState& state, const uint8_t* in, Melpe600Indices& q)
{
    melpeParse600(in, q);
    MelpeFrameParameters* frames = state.frames;
    const auto& decisions = melpeVoicingCodebook600[q.voicingIndex];
    for (int k = 0; k < kMelpeFrames600; ++k) {
        for (int j = 0; j < kMelpeBands; ++j) {
            frames[k].bpvc[j] = decisions[kMelpeBands * k + j] != 0 ? kVoicedStrength : int16_t{0};
        }
        // Strengths are 0 or 16384 here, so the flag is 1 exactly when the decision for the lowest
        // band is zero.
        frames[k].uvFlag = frames[k].bpvc[0] < kVoicedThreshold ? 1 : 0;
    }
    const MelpeCodebooks& codebooks = *state.codebooks;
    melpeDecodeLsfPair600(codebooks, q, 0, frames);
    melpeDecodeLsfPair600(codebooks, q, 1, frames + 2);
    melpeDecodeGains600(codebooks, q, frames);
    melpeDecodePitch600(state, q, frames);
}
