#pragma once

// Measures of received speech against what was sent, for the tests that
// carry speech through groups, relays and real peers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TestSupport
{

// Both signals through a moving average of taps samples: a codec that is not
// waveform-exact (a sub-sample delay from its resamplers, parametric coding of
// the upper band) is compared on the band where speech carries its energy.
std::vector<int16_t> smoothed(const std::vector<int16_t>& x, size_t taps);

// Segmental SNR in dB: the reference in segments of segment samples, each
// found on its own anywhere in got (a coarse search on every fourth sample,
// then a fine one around the best place) with its own best gain; the median
// over the segments that carry speech (above 1/100 of the mean energy).  A
// jitter buffer that conceals a gap or skips mid-stream shifts everything
// after it; this measures what the talker's audio became, not the playout.
// offsets, when given, receives where each segment was found.
double segmentalSnrDb(const std::vector<int16_t>& referenceIn, const std::vector<int16_t>& gotIn, size_t taps = 1,
                      size_t segment = 2000, std::vector<long>* offsets = nullptr);

// SNR in dB of `decoded` against `reference`, at the delay (0 to maxLag
// samples) that fits best: codecs and resamplers delay their output.
double alignedSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded, size_t maxLag,
                    size_t* bestLagOut = nullptr);

// First to last sample whose magnitude is above threshold, inclusive; 0 when
// none is.  For a tone burst: codec delay moves both ends alike, so this is
// how much of the burst was played.
size_t toneExtent(const std::vector<int16_t>& pcm, int threshold);

} // namespace TestSupport
