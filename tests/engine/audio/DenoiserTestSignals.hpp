#pragma once

// Noisy speech for the denoiser tests: ffmpeg's flite voice (made once per
// rate and process, in a temporary folder), at -20 dBFS, with a stretch of
// noise alone before and after it and the same noise, 15 dB below the
// speech, under it.  The noise is deterministic (a fixed-seed generator), so
// every run measures the same signal.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AudioTestSignals.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "tests/support/TestSupport.hpp"

namespace DenoiserTestSignals
{

struct NoisySpeech
{
    int rate = 0;
    std::vector<int16_t> clean;  // the speech alone, silence around it
    std::vector<int16_t> noisy;  // the same with noise everywhere
    size_t speechFrom = 0;       // first sample of the speech
    size_t speechTo = 0;         // one past its last sample

    // Whether samples [at, at + n) lie in a noise-only stretch, a margin of
    // 100 ms away from the speech.
    bool isNoiseOnly(size_t at, size_t n) const
    {
        const size_t margin = static_cast<size_t>(rate / 10);
        return at + n + margin <= speechFrom || at >= speechTo + margin;
    }

    // Whether samples [at, at + n) are speech at least 10 dB above the noise.
    bool isLoudSpeech(size_t at, size_t n) const
    {
        if (at < speechFrom || at + n > speechTo) {
            return false;
        }
        return AudioTestSignals::rms(clean.data() + at, n) >= noiseRms * std::sqrt(10.0);
    }

    double noiseRms = 0;
};

// Speech as ffmpeg's flite voice says it, at the rate; empty when ffmpeg
// cannot make it.
inline std::vector<int16_t> fliteSpeech(int rate)
{
    static std::map<int, std::vector<int16_t>> made;
    auto found = made.find(rate);
    if (found != made.end()) {
        return found->second;
    }
    TestSupport::TempDir dir;
    const std::string path = dir.file("speech.raw");
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"flite=voice=slt:text='Please send the translated "
        "message to the second group before noon. The quick brown fox jumps over the lazy dog.'\" -ar " +
        std::to_string(rate) + " -ac 1 -f s16le '" + path + "'";
    std::vector<int16_t> samples;
    if (TestSupport::runCommand(command) == 0) {
        const std::vector<uint8_t> bytes = TestSupport::readBytes(path);
        samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
    made[rate] = samples;
    return samples;
}

// Broadband noise with a roughly Gaussian spread at the RMS level, from a
// fixed seed.
inline std::vector<double> noise(size_t count, double rmsLevel, uint32_t seed)
{
    std::vector<double> out(count);
    uint32_t state = seed;
    for (double& v : out) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
            state = state * 1664525u + 1013904223u;
            sum += static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
        }
        // Four uniforms of variance 1/12 each: variance 1/3.
        v = sum * std::sqrt(3.0) * rmsLevel;
    }
    return out;
}

// 1.5 s of noise, the speech, 1 s of noise.
inline NoisySpeech noisySpeech(int rate)
{
    NoisySpeech result;
    result.rate = rate;
    const std::vector<int16_t> speech = fliteSpeech(rate);
    if (speech.empty()) {
        return result;
    }
    const std::vector<int16_t> level = AudioTestSignals::atLevel(speech, -20.0);
    result.speechFrom = static_cast<size_t>(rate) * 3 / 2;
    result.speechTo = result.speechFrom + level.size();
    const size_t total = result.speechTo + static_cast<size_t>(rate);
    result.clean.assign(total, 0);
    std::copy(level.begin(), level.end(), result.clean.begin() + static_cast<long>(result.speechFrom));
    result.noiseRms = 32768.0 * std::pow(10.0, -35.0 / 20.0);
    const std::vector<double> hiss = noise(total, result.noiseRms, 12345u);
    result.noisy.resize(total);
    for (size_t i = 0; i < total; ++i) {
        result.noisy[i] = AudioUtils::saturate(static_cast<float>(result.clean[i] + hiss[i]));
    }
    return result;
}

} // namespace DenoiserTestSignals
