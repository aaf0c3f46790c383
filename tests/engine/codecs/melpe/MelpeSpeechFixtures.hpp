#pragma once

// The held-out speech fixtures of the MELPe tests (tests/engine/codecs/melpe/
// data, made by tools/melpe-tables/make-speech-fixtures.sh), seeded noise to
// mix into them, and a driver that runs the noise pre-processor over a
// signal the way the encoder does at each rate.
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"
#include "tests/support/TestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace MelpeSpeechFixtures
{

inline const std::vector<std::string>& names()
{
    static const std::vector<std::string> all = {"en-male",  "en-female", "de-male",
                                                 "fr-female", "es-male",   "cmn-female"};
    return all;
}

// 8000 Hz mono 16-bit samples of one fixture (empty when it is missing).
inline std::vector<int16_t> load(const std::string& name)
{
    const std::vector<uint8_t> bytes =
        TestSupport::readBytes(TestSupport::sourceDir() + "/tests/engine/codecs/melpe/data/speech-" + name + ".raw");
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

inline double meanSquare(std::span<const double> x)
{
    double sum = 0;
    for (double v : x) {
        sum += v * v;
    }
    return x.empty() ? 0 : sum / static_cast<double>(x.size());
}

enum class Noise { white, pink };

// n samples of unit-variance seeded noise: white, or pink (Paul Kellet's
// filter of white noise, about -3 dB per octave from 40 Hz to 4 kHz).
inline std::vector<double> noise(Noise kind, size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> v(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (double& x : v) {
        const double w = gauss(random);
        if (kind == Noise::white) {
            x = w;
            continue;
        }
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    const double scale = 1.0 / std::sqrt(meanSquare(v));
    for (double& x : v) {
        x *= scale;
    }
    return v;
}

inline std::vector<int16_t> toPcm(std::span<const double> x)
{
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -32768.0, 32767.0)));
    }
    return pcm;
}

// speech plus noise at snrDb below the speech's mean square over the whole
// signal; returns the noisy signal and the noise alone (as mixed).
struct Mixture
{
    std::vector<int16_t> noisy;
    std::vector<double> noiseOnly;
};

inline Mixture mix(std::span<const int16_t> speech, Noise kind, double snrDb, uint32_t seed)
{
    std::vector<double> s(speech.begin(), speech.end());
    std::vector<double> n = noise(kind, s.size(), seed);
    const double gain = std::sqrt(meanSquare(s) / std::pow(10.0, snrDb / 10.0));
    std::vector<double> sum(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        n[i] *= gain;
        sum[i] = s[i] + n[i];
    }
    return {toPcm(sum), n};
}

inline std::unique_ptr<MelpeEncoderState> newState()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInitWith(state.get(), nullptr);  // the pre-processor needs no codebooks
    return state;
}

inline int samplesPerCall(int rate)
{
    return rate == kMelpeRate1200 ? 540 : (rate == kMelpeRate600 ? 720 : 180);
}

// Runs the pre-processor over whole calls of the signal (a trailing part
// call is dropped), in place on a copy, as the encoder driver does: each
// block is handed the rest of its call, so at 1200 bit/s the first block
// sees the whole superframe.  onFrame, when given, sees the probe after each
// block.
template <typename OnFrame>
std::vector<int16_t> run(MelpeEncoderState& state, std::span<const int16_t> input, int rate, OnFrame onFrame,
                         MelpePreprocessorProbe* probe = nullptr)
{
    const size_t call = static_cast<size_t>(samplesPerCall(rate));
    std::vector<int16_t> out(input.begin(), input.begin() + (input.size() / call) * call);
    for (size_t start = 0; start < out.size(); start += call) {
        for (size_t block = start; block < start + call; block += kMelpePreprocessorHop) {
            std::span<int16_t> rest(out.data() + block, start + call - block);
            melpePreprocessFrame(state, rest, rest, static_cast<int16_t>(rate), probe);
            onFrame();
        }
    }
    return out;
}

inline std::vector<int16_t> run(MelpeEncoderState& state, std::span<const int16_t> input, int rate)
{
    return run(state, input, rate, [] {});
}

}  // namespace MelpeSpeechFixtures
