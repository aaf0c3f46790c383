#pragma once

// The 1200 bit/s LSF quantiser: by voicing pattern, each frame of the
// superframe is coded on its own (a 512-entry codebook or a four-stage
// M-best search), or frames 0 and 1 are predicted from the previous and the
// current last frame by one of 16 interpolation rows, the pair chosen
// jointly with frame 2's candidates, and the prediction error is coded by a
// 20-dimensional multi-stage search.  Runs on the encoder state, on the
// caller's thread; every work buffer is a fixed-size local.
//
// Distances and costs are summed in 64 bits, so a large error can never
// wrap round into a small cost.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

constexpr int kMelpeLsfBest = 5;

// out[k] = a[k] - b[k] saturated, k < n.
void melpeSubtractVectors(int16_t* out, const int16_t* a, const int16_t* b, int n);
// The weighted distance of the searches: sum over k of ((c - t)^2 >> 15) x
// w, rounded down by 15 bits; above 32767 the candidate is out.
int64_t melpeLsfDistance(const int16_t* c, const int16_t* t, const int16_t* w, int n);
// Weighted search of the 512-entry codebook (keeps the eight best; equal
// distances go to the later vector).  index receives the best, out (may be
// target) its vector; best (when not null) the first kMelpeLsfBest indices.
void melpeSearchLsfCodebook(const MelpeCodebooks& codebooks, const int16_t* target, const int16_t* weights,
                            int16_t* out, int16_t& index, int16_t* best = nullptr);
// Four-stage M-best search (M = 8).  fiveBest 0: indices[4] and out[10] of
// the best path; 1: five paths (indices[5][4], out[5][10]), best first.
void melpeSearchLsfMsvq(const MelpeCodebooks& codebooks, const int16_t* target, const int16_t* weights,
                        int16_t* out, int16_t* indices, int fiveBest);
// The 20-dimensional residual search over `stages` stages (2 or 4), best
// path only.
void melpeSearchLsfResidual(const MelpeCodebooks& codebooks, const int16_t* target, const int16_t* weights,
                            int stages, int16_t* out, int16_t* indices);
// Quantises the three frames' LSFs (see above); writes lsfIndex, the frames'
// lsf and state.previousLsf.
void melpeQuantizeLsf1200(MelpeEncoderState& state, MelpeFrameParameters* frames);
