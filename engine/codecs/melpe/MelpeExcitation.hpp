#pragma once

// The decoder's excitation: each pitch period is built directly as a sum of
// harmonics.  Below the voicing cutoff harmonics keep their amplitude and a
// fixed phase (a pulse centred in the period); above it their amplitude falls
// and their phase is random, which makes that band noise-like; a transition
// band moves gradually from one to the other.  Cutoffs are in Hz x 8 (32000 =
// 4000 Hz).  The random source is the decoder's Park-Miller seed, shared
// with the synthesis's jitter draw, so the output depends on the whole
// history since init.  Pure functions of their arguments and the seed.

#include <cstdint>

constexpr int kMelpeMinPeriod = 20;
constexpr int kMelpeMaxPeriod = 160;

// Sets the five strengths (Q14) to 0 or 16384 in place and returns the
// cutoff; a band-0 strength below 8192 gives cutoff 0 and leaves the array.
int16_t melpeVoicingCutoff(int16_t* bpvc);

// The transition band of a cutoff fc: amplitude factor m (Q15) above it and
// its lower and upper edges (Hz x 8).
struct MelpeTransitionBand
{
    int16_t m;
    int16_t lower;
    int16_t upper;
};
MelpeTransitionBand melpeTransitionBand(int16_t fc);

// Park-Miller minimal standard step: seed := 16807 seed mod (2^31 - 1);
// returns seed >> 16 (0..32767).
int16_t melpeRandom(uint32_t& seed);
// n / 2 + 1 phases in 0..n-1, one draw each.
void melpeRandomPhases(uint32_t& seed, int16_t* out, int n);

// One period of n samples (20 <= n <= 160) from the harmonic amplitudes
// a[0..n-1] (Q13) and the cutoff; draws n / 2 + 1 random values.
void melpeHarmonicPeriod(uint32_t& seed, const int16_t* a, int16_t* out, int16_t fc, int n);
// The inverse real DFT of magnitudes m[0..n/2] (scaled in place) with phases
// p[1..n/2] given in samples (0..n-1).
void melpeInverseDft(int16_t* m, const int16_t* p, int16_t* out, int n);
