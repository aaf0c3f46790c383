#pragma once

// Pitch and voicing searches of the MELPe encoder: the open-loop pitch on
// 1 kHz lowpass speech, the fractional refinement with its normalised
// correlation, the five-band voicing with envelope correlation, and the final
// pitch with its doubling check and fallback to the long-term average.
//
// Pitches are samples at 8000 Hz in Q7 (20.0..160.0 = 2560..20480);
// correlations Q14 (16384 = 1.0).  The searches take a pointer c at the
// centre of a 321-sample window (window sample 160) and read c[-160..160].
// Everything runs on the caller's thread and allocates nothing.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

constexpr int kMelpePitchWindow = 321;
constexpr int kMelpePitchCentre = 160;
constexpr int16_t kMelpeMinPitchQ7 = 2560;
constexpr int16_t kMelpeMaxPitchQ7 = 20480;

// One row of the filter table: b0, b1, b2, a1, a2 in Q13 (the feedback
// terms with the sign they are added with).
using MelpeIirRow = MelpeBiquadCoefficients;

// Rows 0..14: the five voicing band filters (band j uses rows 3j..3j+2);
// row 15 unused; rows 16..18: the 1 kHz lowpass of the pitch searches.
extern const MelpeIirRow melpeIirRows[19];
constexpr int kMelpeLowpassRow = 16;

// y[n] = sat16((b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2] +
// 4096) >> 13) over n samples in place; delays = (x[n-2], x[n-1], y[n-2],
// y[n-1]) carried across calls.
void melpeIirSection(int16_t* x, int n, const MelpeIirRow& row, int16_t* delays);
// Three consecutive rows from `firstRow` with their three delay sets.
void melpeIirCascade(int16_t* x, int n, int firstRow, int16_t (*delays)[4]);
// The five voicing band cascades (rows 3j..3j+2 for band j) over the same n
// input samples: band j's output goes to out[j][0..n), its delay sets are
// delays[j].  Each band's samples equal those of melpeIirCascade.
void melpeBandFilters(const int16_t* input, int n, int16_t* const* out, int16_t (*delays)[3][4]);
// The cascade over a 321-sample window whose first 180 samples advance the
// delays; the look-ahead is filtered from a copy, so the delays afterwards
// reflect exactly the first 180 samples.
void melpeIirWindow(int16_t* x, int firstRow, int16_t (*delays)[4]);

// melpeIirWindow on two windows with the same rows and their own delays,
// side by side.
void melpeIirWindowPair(int16_t* first, int16_t (*firstDelays)[4], int16_t* second, int16_t (*secondDelays)[4],
                        int firstRow);

// Scales 321 samples in place so their energy sits near 2^30 without
// overflow; returns the right shift applied (negative: a left shift).
int melpeScalePitchWindow(int16_t* x);

// Vector routines of the searches.
// Sum of x[i] y[i], exact in 64 bits for any samples.
int64_t melpeDot64(const int16_t* x, const int16_t* y, int n);
int32_t melpeCorrelation(const int16_t* x, const int16_t* y, int n);  // 2 sum x y, saturated
int64_t melpeEnergy64(const int16_t* x, int n);
int32_t melpeDotProduct(const int16_t* x, const int16_t* y, int n);  // plain 32-bit sum
void melpeCopyWords32(int32_t* dst, const int32_t* src, int n);
// The cross-correlations <A, B> of the open-loop search (windows of 160
// around c) for lags 160 down to 40, computed four lags at a time: out[k]
// belongs to lag 160 - k.
void melpeOpenLoopCorrelations(const int16_t* c, int32_t* out);

// floor(sqrt(v)) for v < 2^52.
uint32_t melpeFloorSqrt(uint64_t v);
// floor(sqrt(v)) limited to 32767; 0 for v <= 0.
int16_t melpeSqrt32(int32_t v);

// The integer lag 40..160 with the strongest normalised correlation (ties keep
// the longer lag).
int melpeOpenLoopPitch(const int16_t* c);
// The best integer lag in lower..upper over windows of `length` samples;
// lower when nothing correlates positively (or lower > upper).  correlation
// receives the normalised correlation, Q14.
int melpeIntegerPitchSearch(const int16_t* c, int16_t& correlation, int lower, int upper, int length);
// Refines pitch (Q7) to a fractional lag; range > 0 first searches integer
// lags within +-range.  correlation receives the refined lag's normalised
// correlation, Q14.
int16_t melpeFractionalPitch(const int16_t* c, int16_t& correlation, int16_t pitch, int range);
// The five band strengths (Q14) and the frame's subframe pitch (Q7) from span
// samples 231..410 (frameEnd points at span sample 250); advances the band
// filters, band histories and envelope states by one frame.
void melpeBandpassVoicing(MelpeEncoderState& state, const int16_t* frameEnd, int16_t* bpvc, int16_t& subframePitch);
// The rectified-band envelope filter over 321 samples in place.
void melpeEnvelope(int16_t* x, int16_t previousInput, int16_t* delays);
// The final pitch from the lowpass residual window (321 samples, filtered
// through melpeIirWindow with the lowpass rows; used as scratch) or, when
// that is not periodic, the speech (centre speechCentre); pitchAverage when
// neither is.
int16_t melpeFinalPitch(int16_t* window, const int16_t* speechCentre, int16_t pitchEstimate, int16_t pitchAverage,
                        int16_t& correlation);
// Tests the sub-multiples pitch/8 .. pitch/2 and short pitches against the
// correlation scaled by doublingThreshold (Q7).
int16_t melpePitchDoublingCheck(const int16_t* c, int16_t& correlation, int16_t pitch, int16_t doublingThreshold);
