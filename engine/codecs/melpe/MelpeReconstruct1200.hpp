#pragma once

// The 1200 bit/s decoder's parameter reconstruction: after the parser has
// read a superframe and decided its voicing pattern, the three frame records
// are rebuilt from the codebooks, what the superframe sends once (Fourier
// magnitudes, the aperiodic flag) is spread over its frames, and channel
// errors are concealed by repeating or smoothing toward the previous
// superframe.  Runs on the decoder's state, on the caller's thread, with
// fixed-size locals: nothing is allocated.

#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// Copies vector index (cut to 0..511) of the 512-entry single-stage LSF
// codebook, Q15.
void melpeDecodeLsfCodebook(const MelpeCodebooks& codebooks, int16_t* out, int index);
// out = the saturating sum of the four MSVQ stage vectors named by
// indices[0..3] (each cut to its stage size), Q15.
void melpeDecodeLsfMsvq(const MelpeCodebooks& codebooks, int16_t* out, const int16_t* indices);
// out (20 values, Q17) = the saturating sum of the first `stages` residual
// stage vectors named by indices; all zero when stages is below 1.
void melpeDecodeLsfResidual(const MelpeCodebooks& codebooks, int16_t* out, int stages, const int16_t* indices);
// In place: lsf[0] at least 52, each following value at least 205 above the
// one before (saturating), lsf[n-1] at most 32702.  Returns 1 when
// lsf[n-1] >= lsf[n-2] afterwards, else 0 (the caller then sorts).
int melpeCheckLsfOrder(int16_t* lsf, int n);
// Ascending insertion sort in place.
void melpeSortLsf(int16_t* lsf, int n);

// Rebuilds frames[0..2] from q (as the parser left it), the outcome and the
// unrecoverable-error result, reading previous (the last synthesised record)
// and updating the state's 1200 bit/s memories.  Returns unrecoverable.
int melpeReconstruct1200(MelpeDecoderState& state, const MelpeQuantIndices& q, const MelpeOutcome1200& outcome,
                         int unrecoverable, MelpeFrameParameters* frames, const MelpeFrameParameters& previous);

// The whole unpacker: parses 11 bytes at in and reconstructs frames[0..2].
// Returns 1 when the gain index of an all-unvoiced superframe could not be
// corrected (the frames then repeat previous), else 0.
int melpeUnpack1200(MelpeDecoderState& state, MelpeQuantIndices& q, MelpeFrameParameters* frames,
                    const MelpeFrameParameters& previous, const uint8_t* in);
