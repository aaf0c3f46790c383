#pragma once

// The encoder's input noise suppressor: a short-time spectral-amplitude
// estimator (log-spectral-amplitude gain with soft-decision modification)
// driven by a minimum-statistics noise estimate.  It runs on each 180-sample
// block before the analysis, rewrites it, and delays the signal by 76
// samples.  State: the preprocessor part of MelpeEncoderState (first-call
// flag 1 and frame count 0 after melpeEncoderInit; everything else is set by
// the first call).  Runs on the caller's thread, allocates nothing, one
// state per stream.
//
// Powers are in squared sample units per sample: the two-sided power sum of
// a frame's periodogram equals the mean square of its windowed samples.  On
// that scale the initial long-term SNR's reference power (mantissa 14648,
// exponent 22, about 1.9e6) is a speech level near -26 dBFS.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <array>
#include <cstdint>
#include <span>

constexpr int kMelpePreprocessorHop = 180;

// What one processed frame decided, for instrumentation (tests, tuning).
// forceUnityGain is read: when set, every bin passes with gain 1 (the rest of
// the estimator runs as usual).
struct MelpePreprocessorProbe
{
    bool forceUnityGain = false;
    bool noiseOnly = false;
    int16_t gain[kMelpePreprocessorBins] = {};  // Q15, as applied
};

// Processes one 180-sample block.  input starts at the block and holds at
// least 180 samples; at 1200 bit/s the first call also reads the first 256
// samples of input (the caller passes the whole 540-sample superframe) for
// the initial noise estimate, and falls back to the 76-zero form when fewer
// are given.  output receives 180 samples: the input delayed by 76 samples
// with the noise suppressed.  input and output may be the same storage.  A
// call with fewer than 180 samples in either does nothing.  rate is 2400,
// 1200 or 600 and matters only on the first call.
void melpePreprocessFrame(MelpeEncoderState& state, std::span<const int16_t> input, std::span<int16_t> output,
                          int16_t rate, MelpePreprocessorProbe* probe = nullptr);

// The analysis and synthesis window, Q15: floor(32767 sin(pi (i + 1) / 152))
// for i = 0..75, 32767 up to 179, mirrored (w[i] = w[254 - i]) up to 254,
// w[255] = 0.
const std::array<int16_t, kMelpePreprocessorFrame>& melpePreprocessorWindow();

// The cubic B-spline lag window of the initial noise estimate, lags 0..31,
// Q15: 32768 b(k) rounded (32767 at lag 0), b(k) = 1 - 1.5x^2 + 0.75x^3 for
// x = k/16 <= 1, 0.25 (2 - x)^3 beyond.
const std::array<int16_t, 32>& melpeLagWindow();
