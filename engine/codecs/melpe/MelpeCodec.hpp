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

// Fills the whole state with zeros, then sets every listed initial value.
// state points at storage of at least melpeEncoderStateSize bytes.
void melpeEncoderInit(MelpeEncoderState* state);
// Fills the whole state with zeros, then sets every listed initial value.
void melpeDecoderInit(MelpeDecoderState* state);
