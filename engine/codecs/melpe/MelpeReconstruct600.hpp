#pragma once

// The 600 bit/s decoder's parameter reconstruction: from a parsed frame the
// four frame records of the superframe are rebuilt (voicing from the
// voicing codebook, LSFs per frame pair from the pair's family, gains from
// the mode's gain family, pitch by mode from the previous superframe's pitch
// memory and the sent contour).  Fourier magnitudes and jitter are not sent
// at this rate; synthesis sets them.  Every 54-bit pattern is a valid frame,
// so nothing here fails.  Runs on the decoder's state, on the caller's
// thread, with fixed-size locals: nothing is allocated.

#include "engine/codecs/melpe/MelpeBitstream600.hpp"
#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

// The LSFs of pair 0 (frames 0 and 1) or 1 (frames 2 and 3) into the two
// records at pairFrames: the family's mean plus (4 x stage 1 + the later
// stages) >> 4, saturated, values 0-9 to the first frame and 10-19 to the
// second.  No order or spacing is imposed (synthesis does that).  Sets q's
// lsfStages and lsfStageBits of the pair; stage indices are cut to their
// stage's size.
void melpeDecodeLsfPair600(const MelpeCodebooks& codebooks, Melpe600Indices& q, int pair,
                           MelpeFrameParameters* pairFrames);

// The four frames' gains: stage 1 + stage 2 of the mode's family (16-bit
// saturating adds), or the single vector of family 2; frame k gets values
// 2k, 2k + 1.
void melpeDecodeGains600(const MelpeCodebooks& codebooks, const Melpe600Indices& q, MelpeFrameParameters* frames);

// The four frames' pitch (Q7) by mode, voiced or not, updating the state's
// previousPitch600 and previousF0600: mode 0 repeats the previous pitch,
// mode 1 takes the fine table's entry, modes 2-5 build the contour and map
// each frame's F0 to the nearest coarse entry.
void melpeDecodePitch600(MelpeDecoderState& state, const Melpe600Indices& q, MelpeFrameParameters* frames);

// The whole unpacker: reads the 7 bytes at in into q and writes pitch, lsf,
// gain, bpvc and uvFlag of state.frames[0..3].
void melpeUnpack600(MelpeDecoderState& state, const uint8_t* in, Melpe600Indices& q);
