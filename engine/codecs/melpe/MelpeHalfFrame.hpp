#pragma once

// The half-frame analyses of the 1200 and 600 bit/s encoders: every frame
// yields two 90-sample half-frames, each with a list of pitch candidates
// (whitened-signal correlation peaks) and a voiced / unvoiced / silence class
// from its energy, zero crossings, peakiness, spectral tilt and periodicity.
// The superframe refinements read them.  Everything runs on the encoder
// state, on the caller's thread, and allocates nothing.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

constexpr int kMelpeHalfFrameSamples = 90;
constexpr int kMelpeCandidateMinLag = 20;
constexpr int kMelpeCandidateMaxLag = 147;
constexpr int16_t kMelpeEmptyCandidateLag = 100;

// Which of the two candidate buffers of the state a form uses.
constexpr int kMelpeCandidateBuffer1200 = 0;
constexpr int kMelpeCandidateBuffer600 = 1;

// The 90 newest samples at block are pre-filtered and whitened into the
// rate's buffers (K = 8: 1200 bit/s, K = 10: 600 bit/s), and the K strongest
// correlation peaks of the whitened 220-sample buffer are listed in
// candidates (ascending lags; empty slots lag 100, correlation 0; a lag
// near a multiple of a shorter one loses 0.2 of that one's correlation).
// The strongest pick, before that penalty, goes to the class record's
// candidateLag and candidateCorrelation.
template <int K>
void melpeHalfFramePitchCandidates(MelpeEncoderState& state, const int16_t* block,
                                   MelpePitchCandidates<K>& candidates, MelpeHalfFrameClass& classRecord);

// Classifies the half-frame x[0..89] (x[-65..154] readable) into
// classRecord, which must follow another record in its array (the
// previous half-frame, compared with).  r holds r0..r16 of the frame's
// autocorrelation, Q15.  Reads candidateLag and candidateCorrelation of
// classRecord, written by the candidate search that runs first.
void melpeClassifyHalfFrame(MelpeEncoderState& state, const int16_t* x, MelpeHalfFrameClass* classRecord,
                            const int16_t* r);

// y := x - mean(x), saturated; y may be x.
void melpeRemoveMean(const int16_t* x, int16_t* y, int n);

// The pieces of the two operations above, exposed for the tests.

// Appends the whitened form of the 90 newest samples of input (220 samples)
// to whitened (220, shifted by 90 first).  The first tap is k1 * k2.
void melpeWhitenHalfFrame(const int16_t* input, int16_t* whitened);
// Picks K peaks of rho(20..147) (index L - 20) into lags / correlations, as
// melpeHalfFramePitchCandidates does from the correlations; returns the
// first pick's position in rho order through bestLag / bestCorrelation.
void melpeSelectPitchPeaks(const int16_t* rho, int k, int16_t* lags, int16_t* correlations, int16_t& bestLag,
                           int16_t& bestCorrelation);
// The largest normalised correlation (Q15) of the 220-sample x at the lags
// within 5 of lag (limited to 20..147).
int16_t melpeNeighbourhoodCorrelation(const int16_t* x, int lag);
// The class a half-frame's measures give (the decision tree of the
// classifier); previous is the record before it.
int16_t melpeHalfFrameDecision(const MelpeHalfFrameClass& current, const MelpeHalfFrameClass& previous,
                               int16_t neighbourhoodCorrelation, int16_t tilt, int16_t speechLevel,
                               int16_t noiseLevel);
