#pragma once

// The 600 bit/s superframe quantisers, in the order the encoder runs them
// after the pitch refinement: the band voicing of the four frames (a 32-entry
// codebook whose entry fixes the mode and the bit allocation) together with
// the LSFs of each frame pair (an M-best multistage search), the pitch
// (nothing, one fine value or a contour, by mode) and the eight gains (an
// M-best vector search).  They run on the caller's thread, read the state's bound
// codebook set and allocate nothing.
//
// The gain search's distortions become signed 16-bit keys: sums above
// 2^30 - 1 are out (32767), the rest are shifted down by 15.  The sums are
// taken in 64 bits, so a distant candidate can never wrap round into a small
// key.  The LSF search ranks by the whole 64-bit distance instead: a 16-bit
// key cannot tell apart the candidates that all miss a low voice's first
// formants by some hundred hertz, and those are the ones it must choose among.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

struct MelpeCodebooks;

constexpr int kMelpeSurvivors600 = 8;

// Sorts keys ascending, moving each companion (null: none) with its key.
// base 1 sorts positions 1..n of the arrays (element 0 untouched), base 0
// positions 0..n-1.  Equal keys end in the order of the classic heap sort,
// which the gain search's choices depend on.
void melpeHeapSort(int16_t* keys, int16_t* companion, int16_t* second, int n, int base);

// One frame's five band decisions (0/1) from its bpvc (Q14), reduced to the
// nearest of the four levels 00000, 10000, 11100, 11111.
void melpeVoicingDecisions600(const int16_t* bpvc, int16_t* decisions);
// Chooses the voicing entry nearest the four frames' decisions (band
// weights 10, 10, 7, 4, 1; ties to the lowest entry), writes voicingIndex,
// state.chosenVoicing600 and, through the mode derivation, the pair classes,
// mode and allocations; rewrites every frame's bpvc and uvFlag to the entry.
void melpeQuantizeVoicing600(MelpeEncoderState& state, MelpeFrameParameters* frames, Melpe600Indices& indices);

// The search distance of a 20-value LSF candidate against target (both the
// offset from the family's mean in Q19, as the decoder sums its stages)
// under weights: sum of e x ((e x w) >> 15), e = c - t, neither saturated.
int64_t melpeLsfDistance600(const int32_t* candidate, const int32_t* target, const int16_t* weights);
// Searches one pair's LSFs (20 values, Q15) under weights; pair 0 is frames
// 0-1, pair 1 frames 2-3.  Keeps the kMelpeSurvivors600 nearest candidates
// after each stage (ties to the earlier survivor, then the lower row) and
// writes the pair's lsfStages, lsfStageBits and, from the nearest at the
// end, lsfStageIndex; returns that nearest candidate's distance.
int64_t melpeSearchLsfPair600(const MelpeCodebooks& codebooks, const int16_t* lsf, int pair, Melpe600Indices& indices,
                              const int16_t* weights);
// One frame's ten search weights from its a1..a10 (Q12) and LSFs (Q15): the
// LSF weights, all shifted down by the same 0..3 bits so none exceeds 4096.
void melpeLsfWeights600(const int16_t* lpc, const int16_t* lsf, int16_t* weights);
// Weighs a pair's two frames by loudness: the quieter frame's ten weights
// (weights + 10 x its half) are halved for every whole 12 dB by which the
// louder frame's larger gain (dB Q8) exceeds its own, four times at most.
// Each frame's weights come scaled to the same peak, so a pair spanning an
// onset or a word's end spent its bits on the near-silent frame as much as
// on the speech beside it; weighed by loudness, the low male voices lose
// fewer words at 600 bit/s.
void melpeBalancePairWeights600(const MelpeFrameParameters* pairFrames, int16_t* weights);
// The voicing entry and both pairs' LSFs together, as the encoder runs
// them; lpc holds the four frames' a1..a10 (Q12) from the analysis.  Which
// frames are voiced comes from the nearest entry by voicing
// (melpeQuantizeVoicing600), and with it the mode, the pitch and the gain
// allocation.  Of the entries that voice those same frames, the one whose
// two LSF families (named by the pairs' classes) quantise the pairs with the
// least summed search distance is sent; ties go to the nearer by voicing,
// then to the lower entry.  A pair of voiced frames so has three families
// to choose from (classes 3, 4 and 5): at 16 bits a pair its LSFs carry more
// of what is understood than the voicing of the upper bands they cost.
// Writes what melpeQuantizeVoicing600 writes and every pair's LSF fields;
// the frames' lsf are not changed.
void melpeQuantizeVoicingLsf600(MelpeEncoderState& state, const MelpeCodebooks& codebooks,
                                MelpeFrameParameters* frames, Melpe600Indices& indices,
                                const int16_t (*lpc)[kMelpeLsfCount]);

// The pitch by mode; advances state.previousF0600 (modes 1-5).
void melpeQuantizePitch600(MelpeEncoderState& state, const MelpeFrameParameters* frames, Melpe600Indices& indices);
// Modes 2-5: the anchor index, step and delay whose decoded contour lies
// closest to the frames' pitches, given the previous F0 (Hz Q6).
void melpeSearchPitchContour600(int16_t previousF0, const MelpeFrameParameters* frames, Melpe600Indices& indices);

// The eight gains by the mode's gain family; the frames' gains become the
// quantised vector.
void melpeQuantizeGains600(const MelpeCodebooks& codebooks, MelpeFrameParameters* frames, Melpe600Indices& indices);
// The key of a gain sum: 32767 above 2^30 - 1, else sum >> 15.
int16_t melpeGainKey600(const int32_t* vector, const int16_t* target);
