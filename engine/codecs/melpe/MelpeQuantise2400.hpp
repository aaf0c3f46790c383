#pragma once

// The 2400 bit/s quantisers of the MELPe encoder: LSF weights and the
// four-stage M-best LSF search, pitch, gains, jitter, band voicing and the
// Fourier magnitudes.  The voicing quantiser also serves 1200 bit/s.  All
// run on the caller's thread and allocate nothing; the codebooks are the
// state's bound set (read-only).
//
// Every search sums in 64 bits; the LSF distortions are saturated at 32767,
// so a distant candidate can never wrap round and win.

#include "engine/codecs/melpe/MelpeRecords.hpp"

#include <cstdint>

struct MelpeCodebooks;

constexpr int kMelpeMsvqStages = 4;
constexpr int kMelpeMsvqSurvivors = 8;
constexpr int16_t kMelpeLsfMinimumDistance = 409;  // about 50 Hz, Q15

// The Fourier weights of the encoder, Q14 (the decoder applies their
// reciprocals).
extern const int16_t melpeFourierWeights[kMelpeFourierCount];

// Perceptual weights (Q11) of the ten LSFs from a1..a10 (Q12): the
// prediction-error power at each LSF raised to -0.3, the last two lowered.
void melpeLsfWeights(const int16_t* lpc, const int16_t* lsf, int16_t* weights);
// Chooses the four stage indices for lsf (Q15) under weights (M-best, M = 8).
void melpeMsvqEncode(const MelpeCodebooks& codebooks, const int16_t* lsf, const int16_t* weights, int16_t* indices);
// The encoder's reconstruction of the chosen path: mean + sum of the stage
// vectors (Q17 >> 2), then spaced 409 apart.
void melpeMsvqReconstruct(const MelpeCodebooks& codebooks, const int16_t* indices, int16_t* lsf);
// One stage's weighted distortion as the search scores it (exposed for the
// codebook trainer): target d (Q17), its Q15 form t, its energy e, weights w.
int16_t melpeMsvqDistortion(const int16_t* candidate, const int16_t* t, int16_t energy, const int16_t* w);

// log10 pitch on 99 levels; pitch (Q7) becomes its level.
void melpeQuantizePitch2400(int16_t& pitch, int16_t& index);
// Both gains (dB Q8) in place; advances state.prevGain.
void melpeQuantizeGain2400(MelpeEncoderState& state, int16_t* gain, int16_t* gainIndex);
// jitter (Q15) becomes 0 or 8192; index 0 or 1.
void melpeQuantizeJitter(int16_t& jitter, int16_t& index);
// Band strengths (Q14) become 0 or 16384; returns uvFlag.  bands is 5.
int16_t melpeQuantizeVoicing(int16_t* bpvc, int16_t& index, int bands);
// magnitudes[i] := magnitudes[i] * weight[i] >> 14.
void melpeWeightFourier(int16_t* magnitudes);
// Nearest codebook vector (first on ties) to the weighted magnitudes; its
// index goes to index and the vector to magnitudes.
void melpeFourierVq(const MelpeCodebooks& codebooks, int16_t* magnitudes, int16_t& index);
