#pragma once

// The MELPe encoder's front end: the input high-pass and the per-frame
// analysis that turns 180 samples of filtered speech into a frame's
// parameters (pitch, LSFs, gains, jitter, band voicing) and its LPC
// coefficients.  Runs on the caller's thread; allocates nothing.
//
// A frame's analysis span starts at speechHistory sample 180 * frameIndex;
// the frame described is span samples 70..249, its analysis point span 250,
// and the analysis reads span samples 80..410.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// Position in speechHistory where the 2400 bit/s driver places each new frame.
constexpr int kMelpeInputOffset2400 = 231;

// Copies 180 input samples to out and high-passes them there through the
// encoder's three input sections (memories in state.inputFilterMemory).
void melpeInputFilter(MelpeEncoderState& state, const int16_t* input, int16_t* out);

// Analyses one frame (see above).  rate is 2400, 1200 or 600; at 1200 and
// 600 it also writes the frame's two half-frame records (2 frameIndex + 3
// and + 4) and reads span samples up to 539.  lpcOut receives a1..a10 in
// Q12, bandwidth-expanded as the LSFs are.
void melpeAnalyzeFrame(MelpeEncoderState& state, const int16_t* span, MelpeFrameParameters& parameters,
                       int frameIndex, int rate, int16_t* lpcOut);

// The normalised, lag-windowed autocorrelation r[0..lags] (Q15, r0 about
// 32764) of the 200 samples at x under the Hamming window; an all-zero
// window gives 32767, 0, 0 ...
void melpeLpcAutocorrelation(const int16_t* x, int16_t* r, int lags);
// a1..a10 (Q12) from r0..r10; returns the normalised prediction error, Q15.
// A reflection coefficient of magnitude one or more stops the recursion,
// leaving it and the higher ones 0.
int16_t melpeLpcFromAutocorrelation(const int16_t* r, int16_t* a);
// Ten ascending LSFs (Q15) from a1..a10 (Q12) by a grid search of the sum and
// difference polynomials; a polynomial without exactly five roots gives its
// half the fixed pattern 999, 2998, 4997, 6996, 8995.
void melpeLpcToLsf(const int16_t* a, int16_t* lsf);
// sqrt(160 sum e^2) / sum |e| over 160 samples, Q12 (0 when sum |e| = 0,
// 32767 from 8.0 up).
int16_t melpePeakiness(const int16_t* e);
// The level in dB (Q8, at least 0) of a window around centre whose length
// follows from windowPitch (Q7), at least minimumLength and at most
// maximumLength samples.
int16_t melpeFrameGain(const int16_t* centre, int16_t windowPitch, int minimumLength, int maximumLength);
// Pushes a well-correlated pitch (c > 0.8, Q14) into the three-value history
// or decays the history toward 50 samples; returns the history's median.
int16_t melpeUpdatePitchAverage(MelpeEncoderState& state, int16_t pitch, int16_t correlation);
int16_t melpeMedian3(const int16_t* h);
