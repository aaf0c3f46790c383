#pragma once

// The MELPe core's fixed tables that follow from a formula.  Each is built
// once, on first use, from its rule, and is read-only afterwards; building is
// thread-safe (a function-local static), so any thread may ask first.

#include <array>
#include <cstdint>

struct MelpeTables
{
    // Entry i = floor(8192 * log10(i + 1)), Q13: 0, 2466, 3908, 4932, 5725 ...
    std::array<int16_t, 256> log10Table;
    // Entry i = floor(2048 * 10^(i / 256)), Q11: 2048, 2066, 2085 ... 20480.
    std::array<int16_t, 257> pow10Table;
    // Entry i = nearest integer to 32767 * sin(pi i / 256), i = 0..128.
    std::array<int16_t, 129> sineTable;
    // Entry i = nearest integer to 32767 * cos(pi i / 256), i = 0..128.
    std::array<int16_t, 129> cosineTable;
    // The 200-point Hamming window of the Fourier-magnitude and LPC analyses,
    // Q15: floor(32768 * (0.54 - 0.46 cos(2 pi i / 199))): 2621, 2628, 2651,
    // ... 32766, 32766, ... 2628, 2621.
    std::array<int16_t, 200> analysisWindow;
    // FFT twiddles, Q15, as interleaved pairs (cos t, sin t), t = 2 pi k / 512
    // for k = 0..255: the nearest integers to 32767 cos t and 32767 sin t.
    std::array<int16_t, 512> twiddles;
    // The 120 swaps of the 8-bit bit-reversal permutation of 256 complex
    // positions, as pairs (i, reverse(i)) with i < reverse(i), i ascending:
    // 1-128, 2-64, 3-192, 4-32 ...
    std::array<std::array<uint8_t, 2>, 120> bitReversalSwaps;
};

const MelpeTables& melpeTables();

// Powers of ten by integer exponent -4..4 as mantissa / 2^shift
// (10^-4 = 26844 / 2^28 ... 10^4 = 10000 / 2^0), indexed by exponent + 4.
constexpr std::array<int16_t, 9> kMelpePow10Mantissa = {26844, 16777, 20972, 26214, 1, 10, 100, 1000, 10000};
constexpr std::array<int16_t, 9> kMelpePow10Shift = {28, 24, 21, 18, 0, 0, 0, 0, 0};
