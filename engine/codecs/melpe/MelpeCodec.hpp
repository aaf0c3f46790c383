#pragma once

// The MELPe codec's entry operations on its two caller-allocated states.
// The codec wrappers are the only callers: at start they ask for a state's
// size, allocate that many bytes (aligned for the state type), call the
// state's init once, and then encode or decode one frame group per call.
//
// Contract: a state belongs to one stream for its whole life; it is used by
// one thread at a time and is not moved or copied after init (consecutive
// calls must carry consecutive audio and bit groups).  There is no reset
// other than a new init.  Different states are independent.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// Writes the number of bytes of a MelpeEncoderState into out.
void melpeEncoderStateSize(int32_t* out);
// Writes the number of bytes of a MelpeDecoderState into out.
void melpeDecoderStateSize(int32_t* out);

// Fills the whole state with zeros, then sets every listed initial value and
// binds the state to the process's codebook set (melpeCodebooks()).  state
// points at storage of at least melpeEncoderStateSize bytes.  The caller
// checks melpeCodebooksReady() first: without a set the state is bound to
// none and must not be used to encode.
void melpeEncoderInit(MelpeEncoderState* state);
// As melpeEncoderInit, for the decoder.
void melpeDecoderInit(MelpeDecoderState* state);

// Init bound to a given set, which must outlive the state: for tests and the
// codebook trainer, which run the codec over sets other than the process's.
void melpeEncoderInitWith(MelpeEncoderState* state, const MelpeCodebooks* codebooks);
void melpeDecoderInitWith(MelpeDecoderState* state, const MelpeCodebooks* codebooks);

// Encodes one call's speech (180 samples at 2400 bit/s, 540 at 1200, 720 at
// 600) into its bytes (7 at 2400 bit/s, 11 at 1200, 7 at 600).  Unless
// skipPreprocess is nonzero the noise pre-processor runs
// first and its output replaces the caller's samples in pcm.  A rate this
// encoder does not take writes nothing and leaves the state and pcm
// untouched.  Allocates nothing.
void melpeEncode(MelpeEncoderState* state, int16_t* pcm, int skipPreprocess, int16_t rate, uint8_t* bits);

// Decodes one call's bytes (7 at 2400 bit/s, 11 at 1200, 7 at 600) into
// samplesPerCall samples at pcm (180 at 2400 bit/s; 540 at 1200 and 720 at
// 600, three or four frames, each starting with the tail the frame before it
// left).  skipPostfilter nonzero
// leaves out the output post-filter (the wrappers always pass 0).  Bad and erased frames are
// concealed inside, so a supported call always yields its full count.  A
// rate this decoder does not take, a sample count that is not the rate's, or
// a state bound to no codebook set writes nothing and leaves the state
// untouched.  Allocates nothing.
void melpeDecode(MelpeDecoderState* state, int16_t* pcm, int skipPostfilter, int samplesPerCall, int16_t rate,
                 const uint8_t* bits);
