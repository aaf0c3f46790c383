#pragma once

// Fixed-point FFTs of the MELPe core and the harmonic-magnitude measurement
// of the encoder.  Data is 256 complex values stored as 512 int16, real and
// imaginary parts interleaved.  The transforms scale their data down by
// halving as it grows and report how many halvings they applied, so a caller
// that needs absolute levels multiplies back by 2^h.  Pure functions: no
// allocation, no state, any thread.

#include <cstdint>

constexpr int kMelpeFftPoints = 256;
constexpr int kMelpeFftValues = 2 * kMelpeFftPoints;
constexpr int kMelpeAnalysisWindowLength = 200;
constexpr int kMelpeHarmonics = 10;

// Forward radix-2 decimation-in-time transform in place; returns h, so the
// result is the DFT divided by 2^h (up to the rounding of the products).
int melpeComplexFft256(int16_t* data);

// melpeComplexFft256; a negative direction then reverses bins 1..255, which
// gives the inverse DFT times 256 / 2^h.  Returns h.
int melpeFft256(int16_t* data, int direction);

// The 512 int16 are a real sequence; on return bin k (k = 0..255) of its
// spectrum is the complex pair at 2k, 2k + 1, divided by 2^h with h returned.
int melpeRealFft512(int16_t* data);

// x: 200 windowed residual samples; pitch in Q7 (2560..20480); mag receives
// count Q13 magnitudes of the first harmonics of the pitch, normalised to a
// mean square of 1.0 over the measured ones.  Harmonics beyond a quarter of
// the pitch period in samples (or beyond count) stay at 1.0 (8192).
void melpeHarmonicMagnitudes(const int16_t* x, int16_t* mag, int16_t pitch, int count);
