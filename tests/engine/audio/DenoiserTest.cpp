// The denoiser: its model fallbacks, its silent start, channel handling, the
// blend of denoised and unprocessed frames, the FIFO that answers every block
// whole with a steady delay, and what it does to noisy speech.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AudioTestSignals.hpp"
#include "DenoiserTestSignals.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/Resampler.hpp"
#include "engine/audio/rnnoise/RnnoiseModel.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

using AudioUtils::Denoiser;
using AudioTestSignals::rms;

namespace
{

constexpr int32_t kModelRate = 48000;
constexpr size_t kFrame = 480;

std::string modelText(const std::string& lines)
{
    return std::string(NoiseModel::kMagicLine) + "\n" + lines;
}

// A model file whose frames are scaled by gain and report the probability.
std::string fixedModel(TestSupport::TempDir& dir, float gain, float probability)
{
    const std::string path = dir.file("fixed-" + std::to_string(gain) + "-" + std::to_string(probability) + ".txt");
    TestSupport::writeFile(path, modelText("suppression-db 30\ngain " + std::to_string(gain) + "\nprobability " +
                                           std::to_string(probability) + "\n"));
    return path;
}

// A tone with some noise, different per seed, at about -20 dBFS.
std::vector<int16_t> testSignal(size_t count, uint32_t seed)
{
    std::vector<int16_t> out(count);
    uint32_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double hiss = (static_cast<double>(state >> 16) / 32768.0 - 1.0) * 500.0;
        out[i] = static_cast<int16_t>(std::lround(3000.0 * std::sin(0.031 * seed * static_cast<double>(i)) + hiss));
    }
    return out;
}

// Feeds the signal block by block; the output, and whether every block came
// back whole.
std::vector<int16_t> run(Denoiser& denoiser, const std::vector<int16_t>& in, size_t block, bool* whole = nullptr)
{
    std::vector<int16_t> out(in);
    bool allWhole = true;
    for (size_t at = 0; at < out.size(); at += block) {
        const size_t n = std::min(block, out.size() - at);
        allWhole = allWhole && denoiser.process(out.data() + at, n) == n;
    }
    if (whole != nullptr) {
        *whole = allWhole;
    }
    return out;
}

TEST(DenoiserTest, ModelProblemsAreLoggedAndFallBackToTheBuiltInModel)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("garbled.txt"), "a model, but not ours\n");
    TestSupport::writeFile(dir.file("too-strong.txt"), modelText("suppression-db 99\n"));
    const std::string good = fixedModel(dir, 0.5f, 1.0f);
    struct Row
    {
        const char* name;
        std::string path;
        std::vector<std::string> warnings;
        std::vector<std::string> information;
        bool hasModel;
    };
    const std::string absent = dir.file("absent.txt");
    const std::string garbled = dir.file("garbled.txt");
    const std::string tooStrong = dir.file("too-strong.txt");
    // Nothing ever writes to it: opening it as a file to read would wait for
    // a writer for ever.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Row rows[] = {
        {"no path", "", {}, {}, false},
        {"missing file", absent, {"Denoiser: cannot open model '" + absent + "'; using built-in"}, {}, false},
        {"a FIFO", fifo, {"Denoiser: cannot open model '" + fifo + "'; using built-in"}, {}, false},
        {"not a model", garbled, {"Denoiser: failed to load model '" + garbled + "'; using built-in"}, {}, false},
        {"values out of range",
         tooStrong,
         {"Denoiser: rnnoise_create with custom model failed; falling back to built-in ('" + tooStrong + "')"},
         {"Denoiser: loaded model '" + tooStrong + "'"},
         false},
        {"good model", good, {}, {"Denoiser: loaded model '" + good + "'"}, true},
    };
    const std::vector<int16_t> in = testSignal(16000, 3);
    Denoiser reference(16000, 1, nullptr, 1.0f, 0.0f);
    const std::vector<int16_t> builtIn = run(reference, in, 160);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogger log;
        Denoiser denoiser(16000, 1, row.path.c_str(), 1.0f, 0.0f);
        EXPECT_EQ(log.texts(ILogger::Level::warning, "AudioUtils"), row.warnings);
        EXPECT_EQ(log.texts(ILogger::Level::info, "AudioUtils"), row.information);
        EXPECT_EQ(denoiser.hasModel(), row.hasModel);
        const std::vector<int16_t> out = run(denoiser, in, 160);
        if (row.hasModel) {
            EXPECT_NE(out, builtIn);
        } else {
            EXPECT_EQ(out, builtIn);  // the built-in model, sample for sample
        }
    }
}

TEST(DenoiserTest, OutputIsSilentUntilAWholeFrameHasGoneIn)
{
    TestSupport::TempDir dir;
    const std::string identity = fixedModel(dir, 1.0f, 1.0f);
    const std::vector<int16_t> in = testSignal(6000, 5);
    for (const char* model : {"", identity.c_str()}) {
        SCOPED_TRACE(model);
        Denoiser denoiser(kModelRate, 1, model, 1.0f, 0.0f);
        std::vector<int16_t> out = in;
        for (size_t block = 0; block < 4; ++block) {
            ASSERT_EQ(denoiser.process(out.data() + block * 100, 100), 100u);
            EXPECT_EQ(std::vector<int16_t>(out.begin() + static_cast<long>(block * 100),
                                           out.begin() + static_cast<long>(block * 100 + 100)),
                      std::vector<int16_t>(100, 0));
        }
        for (size_t at = 400; at < in.size(); at += 100) {
            ASSERT_EQ(denoiser.process(out.data() + at, 100), 100u);
        }
        EXPECT_GT(rms(out.data() + 1000, in.size() - 1000), 1000.0);
        if (model[0] == '\0') {
            continue;
        }
        // At 48000 Hz the resamplers only copy, so with a model that changes
        // nothing the output is the input late by exactly one frame: the
        // fifth block of 100 completes the first frame, and its last 20
        // samples are the frame's first.  From then on no block waits for
        // a frame that has not come back, so no zeros are made up.
        EXPECT_EQ(denoiser.delay(), kFrame);
        EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + kFrame), std::vector<int16_t>(kFrame, 0));
        for (size_t i = kFrame; i < in.size(); ++i) {
            ASSERT_EQ(out[i], in[i - kFrame]) << i;
        }
    }
}

TEST(DenoiserTest, ChannelsAndBlockShapes)
{
    TestSupport::TempDir dir;
    const std::string identity = fixedModel(dir, 1.0f, 1.0f);
    struct Row
    {
        int32_t asked;
        int32_t used;
    };
    for (const Row& row : {Row{-3, 1}, Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{5, 2}}) {
        SCOPED_TRACE(row.asked);
        Denoiser denoiser(kModelRate, row.asked, identity.c_str(), 1.0f, 0.0f);
        EXPECT_EQ(denoiser.channels(), row.used);
        EXPECT_EQ(denoiser.frameSize(), kFrame);

        // Three blocks of 480 samples, each channel late by one frame.  One
        // channel completes a frame with each and hands back the one before;
        // two channels take 240 each, so the first two blocks give silence
        // and the third gives the first back, each channel on its own side.
        const std::vector<int16_t> silence(kFrame, 0);
        const std::vector<int16_t> first = testSignal(kFrame, 7);
        const std::vector<int16_t> second = testSignal(kFrame, 11);
        const std::vector<int16_t> third = testSignal(kFrame, 13);
        std::vector<int16_t> out = first;
        ASSERT_EQ(denoiser.process(out.data(), out.size()), out.size());
        EXPECT_EQ(out, silence);
        out = second;
        ASSERT_EQ(denoiser.process(out.data(), out.size()), out.size());
        EXPECT_EQ(out, row.used == 1 ? first : silence);
        out = third;
        ASSERT_EQ(denoiser.process(out.data(), out.size()), out.size());
        EXPECT_EQ(out, row.used == 1 ? second : first);
    }

    // Blocks that cannot be processed, and an odd stereo block.
    Denoiser stereo(kModelRate, 2, identity.c_str(), 1.0f, 0.0f);
    int16_t one[1] = {777};
    EXPECT_EQ(stereo.process(one, 1), 0u);
    EXPECT_EQ(one[0], 777);
    EXPECT_EQ(stereo.process(nullptr, 10), 0u);
    EXPECT_EQ(stereo.process(one, 0), 0u);
    int16_t odd[3] = {100, 200, 300};
    EXPECT_EQ(stereo.process(odd, 3), 3u);
    EXPECT_EQ(odd[0], 0);  // no whole frame yet
    EXPECT_EQ(odd[1], 0);
    EXPECT_EQ(odd[2], 300);  // the odd last sample is not touched
    Denoiser mono(kModelRate, 1, identity.c_str(), 1.0f, 0.0f);
    EXPECT_EQ(mono.process(one, 1), 1u);
    EXPECT_EQ(one[0], 0);
}

TEST(DenoiserTest, BlendFollowsMixAndVoiceProbability)
{
    TestSupport::TempDir dir;
    // A model whose denoised frame is silence: the output is the unprocessed
    // frame scaled by (1 - w), so every blend weight shows exactly.
    struct Row
    {
        const char* name;
        float probability;
        float mix;
        float vadGate;
        float unprocessedShare;  // 1 - w
    };
    const Row rows[] = {
        {"below the gate: half the mix", 0.25f, 1.0f, 0.5f, 0.5f},
        {"above the gate: the full mix", 0.9f, 1.0f, 0.5f, 0.0f},
        {"at the gate", 0.5f, 1.0f, 0.5f, 0.0f},
        {"no gate", 0.1f, 1.0f, 0.0f, 0.0f},
        {"half mix, no gate", 0.1f, 0.5f, 0.0f, 0.5f},
        {"half mix below the gate", 0.25f, 0.5f, 0.5f, 0.75f},
        {"mix above 1 is 1", 0.9f, 3.0f, 0.5f, 0.0f},
        {"mix below 0 is 0", 0.9f, -1.0f, 0.0f, 1.0f},
        {"gate above 1 is 1", 0.25f, 1.0f, 7.0f, 0.75f},
        {"gate below 0 is no gate", 0.25f, 1.0f, -1.0f, 0.0f},
        {"silent frame probability", 0.0f, 1.0f, 0.5f, 1.0f},
    };
    std::vector<int16_t> in = testSignal(4 * kFrame, 13);
    in[3] = 32767;
    in[4] = -32768;
    in[5] = -7;
    in[6] = 7;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Denoiser denoiser(kModelRate, 1, fixedModel(dir, 0.0f, row.probability).c_str(), row.mix, row.vadGate);
        const std::vector<int16_t> out = run(denoiser, in, kFrame);
        // Late by the frame's delay.
        ASSERT_EQ(denoiser.delay(), kFrame);
        for (size_t i = 0; i + kFrame < in.size(); ++i) {
            const float dry = static_cast<float>(in[i]);
            // Truncated toward zero: -7 × 0.5 is -3, 7 × 0.5 is 3.
            const auto expected = static_cast<int16_t>(std::trunc(dry * row.unprocessedShare));
            ASSERT_EQ(out[i + kFrame], expected) << i;
        }
    }
}

TEST(DenoiserTest, EveryBlockComesBackWhole)
{
    struct Row
    {
        int32_t rate;
        int32_t channels;
    };
    for (const Row& row : {Row{8000, 1}, Row{8000, 2}, Row{16000, 1}, Row{16000, 2}}) {
        for (size_t block : {size_t{2}, size_t{38}, size_t{80}, size_t{160}, size_t{441}, size_t{1600}}) {
            SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " channels, blocks of " +
                         std::to_string(block));
            Denoiser denoiser(row.rate, row.channels, nullptr, 1.0f, 0.0f);
            const std::vector<int16_t> in = testSignal(static_cast<size_t>(row.rate * row.channels), 17);
            bool whole = false;
            const std::vector<int16_t> out = run(denoiser, in, block, &whole);
            EXPECT_TRUE(whole);
            EXPECT_EQ(out.size(), in.size());
            // Denoised audio came through: the last half second is not silent.
            const size_t half = in.size() / 2;
            EXPECT_GT(rms(out.data() + half, in.size() - half), 100.0);
        }
    }
    // A rate that cannot be converted still answers every block, with silence.
    for (int32_t rate : {0, -8000}) {
        Denoiser denoiser(rate, 1, nullptr, 1.0f, 0.0f);
        std::vector<int16_t> block(160, 999);
        EXPECT_EQ(denoiser.process(block.data(), block.size()), 160u);
        EXPECT_EQ(block, std::vector<int16_t>(160, 0));
    }
}

// Hosts feed blocks of any size (7 ms, 441 samples, single samples).  A
// block that asked for more than had come back from the suppressor got
// zeros after what there was, and the samples it lacked came in the next
// block, later: each such run of zeros in the first half second lengthened
// the delay until a whole frame covered every block, and the audio where
// they fell was lost.  Started with a fixed delay that no block size
// outruns, the denoiser gives every block size the output of 10 ms blocks,
// sample for sample, with silence only before the delay.
TEST(DenoiserTest, AnyBlockSizeGivesTheOutputOfWholeFrames)
{
    struct Row
    {
        int32_t rate;
        int32_t channels;
    };
    TestSupport::TempDir dir;
    const std::string identity = fixedModel(dir, 1.0f, 1.0f);
    for (const Row& row : {Row{8000, 1}, Row{16000, 2}, Row{44100, 1}, Row{48000, 1}, Row{48000, 2}}) {
        const auto channels = static_cast<size_t>(row.channels);
        const size_t tenMs = static_cast<size_t>(row.rate) / 100 * channels;
        const std::vector<int16_t> in = testSignal(static_cast<size_t>(row.rate) / 2 * channels, 23);
        for (const char* model : {"", identity.c_str()}) {
            Denoiser whole(row.rate, row.channels, model, 1.0f, 0.0f);
            const std::vector<int16_t> reference = run(whole, in, tenMs);
            if (model[0] != '\0') {
                // Through a model that changes nothing, silence before the
                // delay only: from the first sound on, no run of zeros (a
                // tone with hiss crosses zero but never rests there).
                size_t first = 0;
                while (first < reference.size() && reference[first] == 0) {
                    first += 1;
                }
                ASSERT_LT(first, reference.size() / 2);
                size_t zeros = 0;
                size_t longest = 0;
                for (size_t i = first; i < reference.size(); ++i) {
                    zeros = reference[i] == 0 ? zeros + 1 : 0;
                    longest = std::max(longest, zeros);
                }
                EXPECT_LE(longest, channels) << row.rate << " Hz, " << row.channels << " channels";
            }
            for (size_t frames : {size_t{1}, size_t{7} * static_cast<size_t>(row.rate) / 1000, size_t{441},
                                  size_t{113}, tenMs / channels * 2, tenMs / channels * 3 + 1}) {
                SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) +
                             " channels, model '" + model + "', blocks of " + std::to_string(frames) + " frames");
                Denoiser denoiser(row.rate, row.channels, model, 1.0f, 0.0f);
                const std::vector<int16_t> out = run(denoiser, in, frames * channels);
                size_t differ = 0;
                while (differ < out.size() && out[differ] == reference[differ]) {
                    differ += 1;
                }
                EXPECT_EQ(differ, out.size()) << "first difference at sample " << differ << ": "
                                              << (differ < out.size() ? out[differ] : 0)
                                              << " against "
                                              << (differ < out.size() ? reference[differ] : 0);
            }
        }
    }
}

// The delay of the two resamplers alone (device rate up and back), in device
// samples: a converter hands out nothing until its filter has filled, so the
// stream comes out short by the samples it holds.
size_t resamplerDelay(int32_t rate, size_t block)
{
    AudioUtils::Resampler up(rate, 1, kModelRate, 1);
    AudioUtils::Resampler down(kModelRate, 1, rate, 1);
    const std::vector<int16_t> in = testSignal(static_cast<size_t>(rate), 19);
    std::vector<int16_t> high(block * 8 + 1000);
    std::vector<int16_t> back(block * 8 + 1000);
    size_t out = 0;
    for (size_t at = 0; at + block <= in.size(); at += block) {
        const size_t n = up.process(in.data() + at, block, high.data(), high.size());
        out += down.process(high.data(), n, back.data(), back.size());
    }
    return in.size() / block * block - out;
}

struct DelayCase
{
    int32_t rate;
    int32_t channels;
    size_t block;    // samples, all channels
    size_t seconds;  // of audio fed
};

class DenoiserDelayTest : public ::testing::TestWithParam<DelayCase>
{
};

// A click every half second on every channel through a model that changes
// nothing: each click comes out late by the same delay.  Ten minutes in the
// daemon's format; shorter runs (the sinc resamplers cost real time) for a
// block of 1 ms, which shows the whole frame in the delay, and for the
// engine's default format.
TEST_P(DenoiserDelayTest, OneFramePlusTheResamplersAndSteady)
{
    const DelayCase row = GetParam();
    const auto channels = static_cast<size_t>(row.channels);
    TestSupport::TempDir dir;
    Denoiser denoiser(row.rate, row.channels, fixedModel(dir, 1.0f, 1.0f).c_str(), 1.0f, 0.0f);
    const size_t period = static_cast<size_t>(row.rate) / 2 * channels;
    const size_t total = static_cast<size_t>(row.rate) * row.seconds * channels;
    std::vector<int16_t> block(row.block);
    std::vector<size_t> delays;
    std::vector<int16_t> window;  // the output since the last click
    for (size_t at = 0; at < total; at += row.block) {
        for (size_t i = 0; i < row.block; ++i) {
            block[i] = (at + i) % period < channels ? 20000 : 0;
        }
        ASSERT_EQ(denoiser.process(block.data(), row.block), row.block);
        window.insert(window.end(), block.begin(), block.end());
        if (window.size() >= period) {
            // This period's click on the left channel (every channel's is
            // the same).
            size_t best = 0;
            for (size_t i = 0; i < period; i += channels) {
                if (std::abs(window[i]) > std::abs(window[best])) {
                    best = i;
                }
            }
            delays.push_back(best / channels);
            window.erase(window.begin(), window.begin() + static_cast<long>(period));
        }
    }
    ASSERT_EQ(delays.size(), 2 * row.seconds);
    const size_t resamplers = resamplerDelay(row.rate, row.block / channels);
    const size_t frame = kFrame * static_cast<size_t>(row.rate) / kModelRate;
    const size_t blockFrames = row.block / channels;
    std::printf("%d Hz, blocks of %zu: delay %zu samples (frame %zu, resamplers %zu)\n", row.rate, blockFrames,
                delays[1], frame, resamplers);
    // The first sample of a frame waits for the other frame - 1 and for
    // both resamplers; a block hides the part of that wait that falls
    // within itself (block - 1), so with blocks of one sample the delay is
    // at least a frame plus the resamplers' delay.
    EXPECT_GE(delays[1] + blockFrames, frame + resamplers);
    // The same from the second click (the first settles the queue) to the last.
    for (size_t i = 1; i < delays.size(); ++i) {
        ASSERT_EQ(delays[i], delays[1]) << "click " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, DenoiserDelayTest,
                         ::testing::Values(DelayCase{8000, 1, 80, 600}, DelayCase{8000, 1, 8, 30},
                                           DelayCase{16000, 2, 320, 60}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) +
                                    "ch" + std::to_string(info.param.block) + "for" +
                                    std::to_string(info.param.seconds) + "s";
                         });

// Normalised correlation of a with b shifted by lag (b[i] against a[i + lag]).
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t to, size_t lag)
{
    double ab = 0;
    double aa = 0;
    double bb = 0;
    for (size_t i = from; i < to && i + lag < a.size(); ++i) {
        const double x = a[i + lag];
        const double y = b[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

TEST(DenoiserTest, NoisySpeechLosesNoiseAndKeepsTheSpeech)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    for (int32_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const DenoiserTestSignals::NoisySpeech speech = DenoiserTestSignals::noisySpeech(rate);
        ASSERT_FALSE(speech.clean.empty());
        Denoiser denoiser(rate, 1, nullptr, 1.0f, 0.0f);
        const std::vector<int16_t> out = run(denoiser, speech.noisy, static_cast<size_t>(rate / 100));

        // The delay: where the output best matches the clean speech.
        size_t lag = 0;
        double best = -1;
        for (size_t l = 0; l < static_cast<size_t>(rate) / 10; ++l) {
            const double c = correlation(out, speech.clean, speech.speechFrom, speech.speechTo, l);
            if (c > best) {
                best = c;
                lag = l;
            }
        }
        const double before = correlation(speech.noisy, speech.clean, speech.speechFrom, speech.speechTo, 0);

        // Noise alone: the lead after its first half second, and the tail.
        double noiseIn = 0;
        double noiseOut = 0;
        const size_t tick = static_cast<size_t>(rate / 100);
        for (size_t at = static_cast<size_t>(rate / 2); at + tick + lag <= out.size(); at += tick) {
            if (speech.isNoiseOnly(at, tick)) {
                noiseIn += std::pow(rms(speech.noisy.data() + at, tick), 2);
                noiseOut += std::pow(rms(out.data() + at + lag, tick), 2);
            }
        }
        const double dropDb = 10.0 * std::log10(noiseIn / std::max(noiseOut, 1e-9));
        std::printf("%d Hz: noise alone %.1f dB lower; correlation with the clean speech %.3f (noisy input %.3f), "
                    "delay %zu samples\n",
                    rate, dropDb, best, before, lag);
        EXPECT_GE(dropDb, 3.0);
        EXPECT_GE(best, 0.9);
    }
}

} // namespace
