#pragma once

// The 2400 bit/s MELPe bit stream: one 54-bit frame per 180 samples, carried
// in 7 bytes (least significant bit first, the top two bits of the last byte
// 0).  Fields are staged in frame-table order and then sent in the
// transmission order melpeBitOrder2400, which spreads the perceptually
// important bits.  Unvoiced frames carry no pitch, jitter, voicing or Fourier
// fields, so those 13 bits protect the LSF stage-1 index and the gains with
// Hamming codes instead.
//
// Staging slots (every field least significant bit first):
//   0-4   second gain index        21-27 LSF stage 1 index
//   5     sync bit                  28-33 LSF stage 2 index
//   6-8   first gain index          34-39 LSF stage 3 index
//   9-15  pitch and voicing code    40-45 LSF stage 4 index
//   16    jitter index / parity     46-53 Fourier index / parity
//   17-20 voicing index / parity
//
// The operations work on the caller's state, on the caller's thread; they
// allocate nothing.  Tables are read-only.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <array>
#include <cstdint>

constexpr int kMelpeBits2400 = 54;
constexpr int kMelpeBytes2400 = 7;
constexpr int kMelpePitchLevels2400 = 99;  // pitch indices 0..98

// Transmitted bit i is staging slot melpeBitOrder2400[i].
extern const std::array<uint8_t, kMelpeBits2400> melpeBitOrder2400;

// Entry 0 = 0 (unvoiced); entry k = the k-th smallest 7-bit value with three
// or more 1 bits.
extern const std::array<uint8_t, 100> melpePitchCode;
// By 7-bit code: 0 for no or one 1 bit (unvoiced), 1 for exactly two 1 bits
// (erased), k + 1 for melpePitchCode[k].
extern const std::array<uint8_t, 128> melpePitchDecode;

// Syndrome tables: -1 no error, -2 uncorrectable, else the codeword position
// to flip.  8x4 is indexed 8 s3 + 4 s2 + 2 s1 + s0, 7x4 by 4 s2 + 2 s1 + s0.
extern const std::array<int8_t, 16> melpeSyndrome8x4;
extern const std::array<int8_t, 8> melpeSyndrome7x4;

// The mean LSF vector the 2400 stage codebooks are coded around, Q15.
extern const std::array<int16_t, kMelpeLsfCount> melpeLsfMean2400;
// The reciprocals of the encoder's Fourier weights, Q14, applied by the
// synthesis to the decoded magnitudes of voiced frames.
extern const std::array<int16_t, kMelpeFourierCount> melpeInverseFourierWeights;

// Writes the low `count` bits of value into one-bit slots, least significant
// first, and advances slot.
void melpeWriteBits(int16_t value, uint8_t*& slot, int count);
// Reads `count` one-bit slots back into a value, least significant first.
int16_t melpeReadBits(const uint8_t*& slot, int count);

// The transmission step alone: staging slot melpeBitOrder2400[i] becomes
// transmitted bit i, written least significant bit first into 7 bytes (the
// top two bits of the last one 0); and back.
void melpeSendBits2400(const uint8_t* staging, uint8_t* bits);
void melpeReceiveBits2400(const uint8_t* bits, uint8_t* staging);

// Adds the unvoiced-frame parity in place: pitchIndex (0..98) becomes its
// 7-bit code (0 for unvoiced, whose voicing, jitter and Fourier fields then
// carry the parity of codes A..D).
void melpeFecEncode2400(MelpeQuantIndices& q);
// Undoes melpeFecEncode2400 on received fields: pitchIndex becomes 0..98 for
// a voiced frame; an unvoiced frame's single errors are corrected, its
// jitIndex[0] set to 1 and its voicing index to 0.  Sets uvFlag[0].  Returns
// 1 when the frame is erased (a two-bit pitch code, or code A cannot correct).
int melpeFecDecode2400(MelpeQuantIndices& q, int erasedIn);

// Packs state.quantIndices into 7 bytes at bits (toggles the sync bit).
void melpePack2400(MelpeEncoderState& state, MelpeQuantIndices& q, uint8_t* bits);
// Unpacks 7 bytes into q and the record; previous is the last synthesised
// record, which an erased frame repeats with its first gain set to its
// second.  Returns 1 for an erased frame, else 0.  Only the low six bits of
// the last byte are read.
int melpeUnpack2400(MelpeDecoderState& state, MelpeQuantIndices& q, MelpeFrameParameters& par,
                    const MelpeFrameParameters& previous, const uint8_t* bits);

// lsf_i = (4 mean_i + sum of the four stage vectors' element i) >> 2, Q15.
void melpeMsvqDecode(const MelpeCodebooks& codebooks, const int16_t* msvqIndex, int16_t* lsf);
// Both gains of a frame from its indices (dB Q8), applying the decoder's
// gain-jump rule; advances state.prevGain.
void melpeDecodeGain2400(MelpeDecoderState& state, const int16_t* gainIndex, int16_t* gain);
// The five strengths (Q14, 0 or 16384) from a 4-bit voicing index (band 1 in
// the most significant bit); the pattern 0001 reads as 0000.
void melpeDecodeVoicing(int16_t* bpvc, int16_t index, int16_t uvFlag, int bands);
