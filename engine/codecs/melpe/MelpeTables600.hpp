#pragma once

// The tables the 600 bit/s encoder and decoder share.  One 54-bit frame
// carries a superframe of four 180-sample frames; its 5-bit voicing index
// picks one of 32 voicing patterns, and that pattern alone fixes the
// superframe's mode, each frame pair's LSF allocation and the gain
// allocation, so the decoder knows the layout of the other 49 bits from the
// first five.
//
// Everything here but the trained codebooks follows from a rule or is fixed
// data, built at compile time.  The trained LSF and gain codebooks are read
// from the codebook set a codec state is bound to (MelpeCodebooks.hpp); the
// accessors below only point into it.  All tables are read-only: any thread
// may read them.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <array>
#include <cstdint>

constexpr int kMelpeBits600 = 54;
constexpr int kMelpeBytes600 = 7;
constexpr int kMelpeFrames600 = 4;
constexpr int kMelpeSamples600 = 720;
constexpr int kMelpeModes600 = 6;
constexpr int kMelpeVoicingEntries600 = 32;
constexpr int kMelpeVoicingBits600 = 5;
constexpr int kMelpePitchFineSize600 = 64;
constexpr int kMelpePitchCoarseSize600 = 32;
// A frame pair's LSF vector: ten values of its first frame, then ten of its
// second.
constexpr int kMelpeLsfPairValues600 = 2 * kMelpeLsfCount;
// The superframe's gains: frame 0 gain 1, frame 0 gain 2, frame 1 gain 1 ...
constexpr int kMelpeGainValues600 = 2 * kMelpeFrames600;
constexpr int kMelpeMaxLsfStages600 = 4;
constexpr int kMelpeMaxGainStages600 = 2;

// Pitch in samples (Q7) and fundamental frequency (Hz, Q6), log-spaced from
// 20 to 160 samples (400 to 50 Hz).  Fine: entry k = round(2560 x 8^(k/63));
// coarse: round(2560 x 8^(k/31)); each F0 entry = round(65536000 / pitch
// entry).  Entry 32 of the fine tables (7361, 8903) is where both coders'
// pitch memories start.
extern const std::array<int16_t, kMelpePitchFineSize600> melpePitchFine600;
extern const std::array<int16_t, kMelpePitchFineSize600> melpeF0Fine600;
extern const std::array<int16_t, kMelpePitchCoarseSize600> melpePitchCoarse600;
extern const std::array<int16_t, kMelpePitchCoarseSize600> melpeF0Coarse600;

// The 32 voicing patterns: for each entry 20 band decisions (0 unvoiced, 1
// voiced), frame-major: value 5 k + j is band j of frame k.  Every frame is
// one of four levels: no band, band 0 only, bands 0-2 or all five voiced.
extern const std::array<std::array<int16_t, kMelpeFrames600 * kMelpeBands>, kMelpeVoicingEntries600>
    melpeVoicingCodebook600;

// The superframe mode and the two pairs' reduced-LSF flags, by the number of
// voiced frames (0, 1 or 2) in pair A (frames 0-1) and in pair B (2-3).
struct MelpeModeEntry600
{
    int16_t mode;
    int16_t lsfReduced[2];
};
extern const std::array<std::array<MelpeModeEntry600, 3>, 3> melpeModeTable600;

// A pair's LSF allocation: stage count and bits per stage (the codebook of a
// stage has 2^bits vectors).
struct MelpeLsfAllocation600
{
    int16_t stages;
    int16_t stageBits[kMelpeMaxLsfStages600];
};
// By pair class 0..5 and reduced flag.
const MelpeLsfAllocation600& melpeLsfAllocation600(int pairClass, int reduced);

// The gain allocation of a mode: family, stage count and bits per stage.
struct MelpeGainAllocation600
{
    int16_t family;
    int16_t stages;
    int16_t stageBits[kMelpeMaxGainStages600];
};
extern const std::array<MelpeGainAllocation600, kMelpeModes600> melpeGainAllocation600;

// Transmitted bit i of a mode's frame carries natural position
// melpeBitOrder600[mode][i] (see MelpeBitstream600.hpp for the natural
// sequence).  Every row is a permutation of 0..53 that begins 0 1 2 3 4.
extern const std::array<std::array<uint8_t, kMelpeBits600>, kMelpeModes600> melpeBitOrder600;

// The voicing class of a frame pair from its two frames' band decisions
// (five each): 0 neither frame voiced, 1 only the second, 2 only the first,
// 3 both, 4 both with band 1 voiced in both, 5 as 4 with band 3 voiced in
// both.
int melpePairClass600(const int16_t* first, const int16_t* second);

// From the 20 band decisions of the chosen voicing entry (frame-major, as in
// melpeVoicingCodebook600) sets pairClass, mode, lsfReduced, lsfStages,
// lsfStageBits and the gain family, stage count and stage bits.  Unused
// stage-bit slots become 0.
void melpeDeriveMode600(Melpe600Indices& indices, const int16_t* decisions);

// One 600 bit/s LSF family: the mean vector (20 values, Q15) and its stage
// codebooks (stage 1 at Q17, later stages at Q19; vector r of stage s is the
// 20 values at stage[s] + 20 r).  Points into a codebook set.
struct MelpeLsfFamily600
{
    const int16_t* mean;
    int16_t stages;
    const int16_t* stage[kMelpeMaxLsfStages600];
    int16_t stageSize[kMelpeMaxLsfStages600];
};

// out = base + one stage vector, in the Q19 offset from the family's mean
// that the decoder sums its stages in (stage 1 vectors count four times, the
// later ones once); base null starts from zero, and out may be base.  The
// decoder, the encoder's search and the trainer all add stages this one way.
inline void melpeAddLsfStage600(int32_t* out, const int32_t* base, const int16_t* vector, int stage)
{
    const int32_t scale = stage == 0 ? 4 : 1;
    for (int j = 0; j < kMelpeLsfPairValues600; ++j) {
        out[j] = (base != nullptr ? base[j] : 0) + scale * vector[j];
    }
}

// The family of a pair class 0..5 and reduced flag.  Class 0 reduced is the
// first three stages of the class-0 codebook.
MelpeLsfFamily600 melpeLsfCodebooks600(const MelpeCodebooks& codebooks, int pairClass, int reduced);

// The family of pair 0 (A) or 1 (B) by its class and reduced flag in
// indices; sets that pair's lsfStages and lsfStageBits on the way.
MelpeLsfFamily600 melpeLsfFamily600(const MelpeCodebooks& codebooks, int pair, Melpe600Indices& indices);

// One 600 bit/s gain family's codebooks (8 values per vector, dB Q8).
// Family 2 has one stage of 512; families 0 and 1 two stages whose vectors
// add up.
struct MelpeGainFamily600
{
    int16_t stages;
    const int16_t* stage[kMelpeMaxGainStages600];
    int16_t stageSize[kMelpeMaxGainStages600];
};
MelpeGainFamily600 melpeGainCodebooks600(const MelpeCodebooks& codebooks, int family);

// The index of the entry of table[0..size-1] nearest to value (smallest
// absolute difference; the first such entry on a tie).
int melpeNearest600(const int16_t* table, int size, int value);

// The four frames' F0 (Hz, Q6) of a pitch contour, in the decoder's 16-bit
// arithmetic, from the previous superframe's F0 p, the anchor c (an entry of
// melpeF0Coarse600), the delayed flag (0/1) and the step (0..3); with
// h(x) = x >> 1, t = ((c - p) x 10922) >> 15 and m = h(c) + h(p):
//
//   delayed step   frame 0        frame 1   frame 2        frame 3
//   0       0      c              c         c              c
//   0       1      h(c) + h(p)    c         c              c
//   0       2      p + t          p + 2t    c              c
//   0       3      h(p) + h(m)    m         h(m) + h(c)    c
//   1       0      p              p + t     p + 2t         c
//   1       1      p              p         h(c) + h(p)    c
//   1       2      p              p         p              c
//   1       3      c              c         c              c
//
// The encoder's contour search scores exactly what the decoder will build.
void melpePitchContour600(int16_t p, int16_t c, int delayed, int step, int16_t* f0);
