#pragma once

// The 1200 bit/s MELPe bit stream: three 180-sample frames share one 81-bit
// superframe carried in 11 bytes (bit n is bit n mod 8 of byte n / 8, least
// significant first; byte 10 holds only bit 80, its other bits 0).  Fields
// are written least significant bit first at increasing bit numbers:
//
//   0      sync bit                 56-65  gain index (1024-entry codebook)
//   1-3    voicing prefix G         66-71  2-bit voicing codes of the voiced
//   4      parity of G                     frames, then the pattern fill
//   5-13   pitch code K             72-79  Fourier index / gain parity
//   14-55  LSF field (by pattern)   80     aperiodic flag / copy of gain bit 0
//
// G, its parity and K carry the voicing pattern redundantly, so the parser
// can recognise a damaged pattern and conceal it instead of decoding
// parameters with the wrong layout.  An all-unvoiced superframe sends no
// pitch, voicing or Fourier fields; those bits protect its gain index with
// Hamming codes and let the decoder spot damaged LSF indices.
//
// Index words: w1..w12 of the LSF field are MelpeQuantIndices::lsfIndex[0..11]
// (word 0 of the record is pitchIndex).  Every operation runs on the
// caller's state, on the caller's thread, and allocates nothing; the tables
// are read-only.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <array>
#include <cstdint>

constexpr int kMelpeBits1200 = 81;
constexpr int kMelpeBytes1200 = 11;
constexpr int kMelpeFrames1200 = 3;
constexpr int kMelpeSamples1200 = 540;
constexpr int kMelpeOneVoicedPitchLevels = 99;  // scalar pitch indices 0..98

// By position code (3 frame 0, 2 frame 1, 1 frame 2; row 0 is never read):
// the 9-bit code K that carries the scalar pitch index of the single voiced
// frame.  Row 3 holds the 99 smallest codewords of weight 5, row 2 those of
// weight 4, row 1 the 84 of weight 6 and the 15 smallest of weight 7, every
// row in increasing numeric order.
extern const std::array<std::array<uint16_t, kMelpeOneVoicedPitchLevels>, 4> melpeOneVoicedPitchCodes;
// The inverse by 9-bit code: 0 for weight 0 or 1 (all unvoiced, a single
// flipped bit included), 2 + k for the k-th codeword of a row, 1 for every
// other code (invalid).
extern const std::array<uint8_t, 512> melpeOneVoicedPitchDecode;
// G for three voiced frames, by pitch index / 512: the 3-bit values with at
// least two bits set.
extern const std::array<uint8_t, 4> melpeAllVoicedPitchPrefix;
// The 2400 bit/s 4-bit bandpass-voicing index (band 1 in the most
// significant bit) to its 2-bit 1200 bit/s code, and the code back to the
// 4-bit pattern of voiced bands 1-4.
extern const std::array<uint8_t, 16> melpeBpvcCode1200;
extern const std::array<uint8_t, 4> melpeBpvcPattern1200;

// The four parity bits p3 p2 p1 p0 (as a value, p0 least significant) of a
// 9-bit LSF index in an all-unvoiced superframe.
int melpeLsfParity1200(int index);

// What the parser concluded about a superframe's voicing, for the
// reconstruction.
enum class MelpeForced1200 : int16_t
{
    none,         // a decided pattern
    allUnvoiced,  // the voicing field contradicts itself: treat as silence
    allVoiced,    // the voicing field is damaged but clearly voiced
};

struct MelpeOutcome1200
{
    // Parameters are smoothed toward the previous superframe's.
    int16_t suspect;
    // 0 no pitch (forced all-unvoiced), 1 by pattern, 2 the 512-entry
    // codebook for all three frames.
    int16_t pitchMode;
    // 0: the previous LSFs are repeated.
    int16_t lsfFromStream;
    MelpeForced1200 forced;
    // Per frame: the LSF index of an all-unvoiced superframe fails its parity.
    int16_t lsfDamage[kMelpeFrames1200];
};

// Overwrites, when all three uvFlag words are 1, the LSF parity words (w2,
// w6, w10), the Fourier index, bpvcIndex[0] and jitIndex[0] with the
// protection of the gain and LSF indices; otherwise does nothing.
void melpeProtectUnvoiced1200(MelpeQuantIndices& q);

// Packs a superframe's indices (uvFlag[0..2] filled; bpvcIndex holds the
// 2-bit codes) into 11 bytes at out, protecting an all-unvoiced one first
// and toggling the state's sync bit.  Out-of-range indices are cut to their
// field widths.
void melpePack1200(MelpeEncoderState& state, MelpeQuantIndices& q, uint8_t* out);

// The pattern decision from the fields read ahead: G, the received parity
// bit, K, E3 (bits 53-55), X1 (68-69) and X2 (70-71).  Sets q.uvFlag[0..2],
// q.pitchIndex (when the outcome has a pitch) and every outcome flag but
// lsfDamage.
void melpeDecidePattern1200(int g, int parityBit, int k, int e3, int x1, int x2, MelpeQuantIndices& q,
                            MelpeOutcome1200& outcome);

// Reads the 11 bytes at in into q and outcome (the parsing half of the
// unpacker): the pattern decision, then the fields of the decided layout,
// then the correction of an all-unvoiced superframe.  Returns 1 when that
// correction finds the gain index unrecoverable, else 0.  Only bit 0 of the
// last byte is read.
int melpeParse1200(MelpeDecoderState& state, MelpeQuantIndices& q, MelpeOutcome1200& outcome, const uint8_t* in);

// When all three frames were decided unvoiced: corrects the gain index with
// its codes and compares each of w1, w5, w9 with its parity nibble, setting
// lsfDamage[frame] (0 or 1).  Returns 1 for an uncorrectable gain code or
// when erasure is nonzero, else 0.  Otherwise returns erasure and touches
// nothing.
int melpeCorrectUnvoiced1200(MelpeQuantIndices& q, int erasure, int16_t* lsfDamage);
