#pragma once

// The decoder's output post-filter over each complete 180-sample frame, in
// place: per 45-sample sub-frame a pole-zero short-term filter from the
// interpolated LSFs sharpens the formants, a first-order tilt compensates
// strongly predictive frames, and a gain control keeps the input level; a
// fixed output stage then removes the very low and very high frequencies.
// Its coefficients are fixed by the rate of the first call after init.  It
// runs on the decoder's state, on the caller's thread, and allocates nothing.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// prevLsf: the previous frame's LSFs; lsf: this frame's, after spacing (Q15).
void melpePostfilter(MelpeDecoderState& state, int16_t* frame, const int16_t* prevLsf, const int16_t* lsf,
                     int rate);

// The fixed output stage alone over 180 samples: a factor of 28362/32768,
// then the high-pass and low-pass sections with the state's memories.  Unity
// in the pass band, about -0.5 dB at 100 Hz and -3 dB at 3800 Hz.
void melpePostfilterOutputStage(MelpeDecoderState& state, int16_t* frame);
