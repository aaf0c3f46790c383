#pragma once

// The decoder's pitch-synchronous synthesis.  Each pitch period is built with
// parameters interpolated between the previous frame and this one at the
// period's start: harmonic excitation, amplitude scaling, adaptive spectral
// enhancement, tilt compensation, LPC synthesis, gain adjustment and pulse
// dispersion.  The period that crosses the frame end is split and its tail
// carried into the next frame through the state's carry buffer.  Everything
// runs on the decoder's state, on the caller's thread, in work arrays of at
// most 160 + 64 samples on the stack: nothing is allocated.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// Writes samples state.carryCount .. 179 of out (the first carryCount were
// placed there by the caller), updates the carry buffer and count, modifies
// par (suppressed gains, 0 / 16384 strengths, spaced LSFs, weighted
// magnitudes, rate adjustments) and copies it into state.previousFrame.
// skipPostfilter nonzero leaves out the output post-filter.
void melpeSynthesizeFrame(MelpeDecoderState& state, MelpeFrameParameters& par, int16_t* out, int skipPostfilter,
                          int rate);

// The weight (Q15) of this frame's parameters against the previous frame's
// for a period starting at time fraction ifact with interpolated gain `gain`:
// the time itself while the second gain moves by 6 dB or less; with a larger
// jump the gain's progress toward the new second gain g1, and 0 while the
// gain moves against the jump.
int16_t melpeInterpolationWeight(int16_t gain, int16_t prevGain1, int16_t g1, int16_t ifact);

// The length of the next period (20..160 samples): the pitch (Q7) spread at
// random by up to +-jitter (Q15), one draw from the seed.
int melpePeriodLength(int16_t pitch, int16_t jitter, uint32_t& seed);

// The noise estimate (dB Q8) after one gain: the gain, held within 9/256 dB
// above and 35/256 dB below the old estimate, then within 10..80 dB.
int16_t melpeNoiseEstimate(int16_t gain, int16_t noiseGain);
// The gain (dB Q8) less the attenuation that removes the estimated noise
// power, at most 6 dB.
int16_t melpeNoiseSuppress(int16_t gain, int16_t noiseGain);

// How sure the synthesis is that a period is speech (Q15): 0 at or below
// 12 dB above the noise estimate, 32767 at or above 30 dB above it.
int16_t melpeSignalProbability(int16_t gain, int16_t noiseGain);

// Adaptive spectral enhancement then tilt over n samples in place: the
// pole-zero filter from lpc (Q12) expanded by 0.8 p (poles) and 0.5 p
// (zeros) with its ten-sample memory, then the first-order tilt filter with
// coefficient (p tilt) >> 15 and its one-sample memory.  p = 0 passes x
// through unchanged.
void melpeEnhance(int16_t* x, int n, const int16_t* lpc, int16_t p, int16_t tilt, int16_t* enhancementMemory,
                  int16_t& tiltMemory);

// y[i] = sat((c0 x[i] + c1 x[i-1] + 16384) >> 15), from the last sample
// backwards so it works in place; x[-1] is memory, which then holds the last
// input.
void melpeTiltFilter(int16_t* x, int n, int16_t c0, int16_t c1, int16_t& memory);
// 1/A(z) of order 10 (Q12, rounded, saturated) over n samples in place;
// memory holds the last ten outputs, oldest first.
void melpeSynthesisFilter(int16_t* x, int n, const int16_t* lpc, int16_t* memory);
// Scales a period of n samples so its level matches the gain argument
// (log10 of the amplitude, Q12), ramping over the first nine samples from
// the previous factor (Q13), which it then replaces.  Every sample is
// saturated, so a loud period cannot wrap into a click.
void melpeScaleToGain(int16_t* x, int n, int16_t logGain, int16_t& previousScale);
// The 65-tap pulse dispersion filter over n samples in place; memory holds
// the last 64 inputs, oldest first.
void melpeDisperse(int16_t* x, int n, int16_t* memory);
