#pragma once

// A speech-like test signal the audio benchmarks share: voiced bursts (a few
// harmonics of 140 Hz under a 3 Hz syllable envelope, peaks near 5000) with
// pauses, and broadband noise throughout from a fixed seed, so detectors,
// gain controls and suppressors see voice, pauses and noise alike.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace SpeechLikeSignal
{

// count samples at rateHz; noiseAmplitude: the noise's peak magnitude.
inline std::vector<int16_t> make(size_t count, int rateHz, uint32_t seed, double noiseAmplitude)
{
    std::vector<int16_t> samples(count);
    uint32_t state = seed;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rateHz;
        const double syllable = std::max(0.0, std::sin(2 * M_PI * 3.0 * t));
        const double voiced = std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t) +
                              0.25 * std::sin(2 * M_PI * 560 * t);
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 16) / 32768.0 - 1.0) * noiseAmplitude;
        samples[i] = static_cast<int16_t>(3000.0 * syllable * voiced + noise);
    }
    return samples;
}

} // namespace SpeechLikeSignal
