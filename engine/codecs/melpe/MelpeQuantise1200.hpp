#pragma once

// The 1200 bit/s superframe quantisers other than the LSFs: the pitch
// (scalar for one voiced frame, a codebook for two or three), the six gains
// as one vector, the aperiodic flag that replaces the frames' jitter, and
// the one Fourier-magnitude vector of the superframe.  They run on the
// encoder state after the superframe refinement, on the caller's thread,
// and allocate nothing; the codebooks are the state's bound set.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// log10 pitch of the unvoiced pitch 50 samples, Q12.
constexpr int16_t kMelpeUnvoicedLogPitch = 6963;

// Writes pitchIndex (unless no frame is voiced), quantises every frame's
// pitch in place and advances the three pitch memories.
void melpeQuantizePitch1200(MelpeEncoderState& state, MelpeFrameParameters* frames);
// Writes gainIndex[0] and replaces the six gains with the chosen vector.
void melpeQuantizeGain1200(MelpeEncoderState& state, MelpeFrameParameters* frames);
// Writes jitIndex[0] and sets the three jitter values.
void melpeAperiodicFlag1200(MelpeEncoderState& state, MelpeFrameParameters* frames);
// Quantises the last voiced frame's weighted magnitudes into
// superframeFsIndex and spreads the result over the voiced frames.
void melpeQuantizeFourier1200(MelpeEncoderState& state, MelpeFrameParameters* frames);
