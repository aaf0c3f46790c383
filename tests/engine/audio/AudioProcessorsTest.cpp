// Gain control, voice activity with its hang, the gate and the echo
// canceller: one table of edge cases per class.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AudioTestSignals.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/AudioGate.hpp"
#include "engine/audio/EchoCanceller.hpp"
#include "engine/audio/Vad.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"

using AudioTestSignals::ManualClock;

namespace
{

std::vector<int16_t> tone(size_t count, double amplitude, double hz = 440.0, int rate = 16000)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return samples;
}

// ---------------------------------------------------------------- Agc

TEST(AgcTest, FramesAndFifo)
{
    struct Row
    {
        const char* name;
        int rate;
        int channels;
        std::vector<size_t> feeds;     // samples handed in per call
        std::vector<size_t> returned;  // takeProcessed(feed) per call
        uint64_t frameSamples;
        std::vector<uint64_t> pendingAfter;  // per channel, after the last call
    };
    const std::vector<Row> rows = {
        {"mono 16 kHz, 80 per call", 16000, 1, {80, 80, 80, 80}, {0, 80, 80, 80}, 160, {0, 0}},
        {"mono 8 kHz, 80 per call", 8000, 1, {80, 80}, {80, 80}, 80, {0, 0}},
        {"mono 48 kHz takes 160-sample frames", 48000, 1, {100, 100}, {0, 100}, 160, {40, 0}},
        {"stereo 16 kHz, 321 samples", 16000, 2, {321}, {320}, 160, {0, 0}},
        {"stereo 16 kHz, 200 per call", 16000, 2, {200, 200}, {0, 200}, 160, {40, 40}},
        {"stereo, 1 sample: nothing to split", 16000, 2, {1}, {0}, 160, {0, 0}},
        {"mono, 0 samples", 16000, 1, {0}, {0}, 160, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AudioUtils::Agc agc;
        ASSERT_TRUE(agc.init(row.rate, row.channels, 2, 0, 255, 9, true, 3));
        EXPECT_EQ(agc.frameSamples(), row.frameSamples);
        const std::vector<int16_t> input = tone(4000, 3000.0);
        std::vector<int16_t> out(4000);
        for (size_t i = 0; i < row.feeds.size(); ++i) {
            agc.process(input.data(), row.feeds[i]);
            EXPECT_EQ(agc.takeProcessed(out.data(), row.feeds[i]), row.returned[i]) << "call " << i;
        }
        EXPECT_EQ(agc.pendingCount(0), row.pendingAfter[0]);
        EXPECT_EQ(agc.pendingCount(1), row.pendingAfter[1]);
    }
}

TEST(AgcTest, RefusalsAndReinit)
{
    AudioUtils::Agc agc;
    struct Refusal
    {
        const char* name;
        int32_t channels;
        int32_t mode;
        int32_t targetLevelDb;
    };
    const Refusal refusals[] = {
        {"neither mono nor stereo", 3, 2, 3},
        {"target level out of range, mono", 1, 2, 40},
        {"target level out of range, stereo", 2, 2, 40},
        {"no such mode", 1, 9, 3},
    };
    const std::vector<int16_t> block = tone(480, 3000.0);
    for (const Refusal& row : refusals) {
        SCOPED_TRACE(row.name);
        // Each after a working set-up, so a refusal must also undo that one.
        ASSERT_TRUE(agc.init(16000, 2, 2, 0, 255, 9, true, 3));
        EXPECT_FALSE(agc.init(16000, row.channels, row.mode, 0, 255, 9, true, row.targetLevelDb));
        // A refused gain control levels nothing: no library state is left
        // half set up to run the blocks through.
        agc.process(block.data(), block.size());
        EXPECT_EQ(agc.pendingCount(0), 0u);
        EXPECT_EQ(agc.pendingCount(1), 0u);
        EXPECT_EQ(agc.processedCount(), 0u);
    }
    ASSERT_TRUE(agc.init(16000, 1, 2, 0, 255, 9, true, 3));
    // Null and empty blocks are nothing; taking into nothing takes nothing.
    agc.process(nullptr, 160);
    EXPECT_EQ(agc.pendingCount(0), 0u);
    const std::vector<int16_t> input = tone(240, 3000.0);
    agc.process(input.data(), 240);
    EXPECT_EQ(agc.pendingCount(0), 80u);
    EXPECT_EQ(agc.processedCount(), 160u);
    int16_t out[160];
    EXPECT_EQ(agc.takeProcessed(out, 0), 0u);
    // Re-initialising drops pending input but keeps levelled output.
    ASSERT_TRUE(agc.init(8000, 1, 2, 0, 255, 9, true, 3));
    EXPECT_EQ(agc.pendingCount(0), 0u);
    EXPECT_EQ(agc.processedCount(), 160u);
    EXPECT_EQ(agc.takeProcessed(out, 100), 100u);
    EXPECT_EQ(agc.takeProcessed(out, 100), 60u);
    EXPECT_EQ(agc.takeProcessed(out, 100), 0u);
}

TEST(AgcTest, StereoChannelsAreLevelledApartAndInterleavedBack)
{
    // Left loud, right silent: each channel has its own instance, so the
    // right side stays silent and the left keeps its sign pattern.
    AudioUtils::Agc agc;
    ASSERT_TRUE(agc.init(16000, 2, 2, 0, 255, 9, true, 3));
    const std::vector<int16_t> left = tone(1600, 8000.0);
    std::vector<int16_t> block(3200, 0);
    for (size_t i = 0; i < 1600; ++i) {
        block[2 * i] = left[i];
    }
    agc.process(block.data(), block.size());
    std::vector<int16_t> out(3200);
    ASSERT_EQ(agc.takeProcessed(out.data(), out.size()), 3200u);
    double leftEnergy = 0;
    for (size_t i = 0; i < 1600; ++i) {
        EXPECT_EQ(out[2 * i + 1], 0) << i;
        leftEnergy += static_cast<double>(out[2 * i]) * out[2 * i];
    }
    EXPECT_GT(leftEnergy, 0.0);
}

// ---------------------------------------------------------------- Vad

class VadTest : public ::testing::Test
{
protected:
    VadTest() : vad(HeldReference<AudioUtils::Vad>::hold(new AudioUtils::Vad(&clock))) {}

    // Frames of 160 samples: speech (voiced at 16000 Hz) or digital silence.
    std::vector<int16_t> frames(const std::string& pattern)
    {
        std::vector<int16_t> block;
        for (char kind : pattern) {
            if (kind == 'v') {
                block.insert(block.end(), voiced.begin(), voiced.end());
            } else {
                block.insert(block.end(), 160, 0);
            }
        }
        return block;
    }

    void SetUp() override
    {
        // A 10 ms stretch of the fixture that the detector calls voice
        // wherever it appears: the loudest frame of the speech.
        const std::vector<int16_t> speech = AudioTestSignals::speech(16000);
        size_t best = 0;
        double bestRms = 0;
        for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
            const double r = AudioTestSignals::rms(speech.data() + at, 160);
            if (r > bestRms) {
                bestRms = r;
                best = at;
            }
        }
        voiced.assign(speech.begin() + static_cast<long>(best), speech.begin() + static_cast<long>(best + 160));
        vad->configure(16000, 0);
    }

    int process(const std::vector<int16_t>& block) { return vad->process(block.data(), block.size()); }
    // Silence long enough to outlast the detector's own carry-over of voice.
    int silence() { return process(frames(std::string(40, 's'))); }

    ManualClock clock;
    HeldReference<AudioUtils::Vad> vad;
    std::vector<int16_t> voiced;
};

TEST_F(VadTest, BlockVerdicts)
{
    struct Row
    {
        const char* pattern;  // v voiced frame, s silent frame
        size_t extra;         // samples of a tail that is not a whole frame
        int result;
    };
    // Voiced frames come last: the detector itself carries voice on for a
    // few frames after it, which would make silence after voice count.
    const Row rows[] = {
        {"vvv", 0, 2}, {"svv", 0, 2}, {"ssv", 0, 3}, {"sv", 0, 3}, {"v", 0, 2},
        {"", 159, 3},  // shorter than one frame: nothing classified
        {"sss", 0, 3}, {"vv", 159, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        vad->reset();
        std::vector<int16_t> block = frames(row.pattern);
        block.insert(block.end(), row.extra, 1000);
        EXPECT_EQ(process(block), row.result);
    }
    EXPECT_EQ(vad->process(nullptr, 480), 3);
}

TEST_F(VadTest, HangKeepsVoiceActiveFifteenSeconds)
{
    EXPECT_FALSE(vad->isVoiceActive());
    EXPECT_EQ(silence(), 3);
    EXPECT_FALSE(vad->isVoiceActive());
    ASSERT_EQ(process(frames("vvv")), 2);
    EXPECT_TRUE(vad->isVoiceActive());

    EXPECT_EQ(silence(), 3);  // starts the hang
    clock.advanceMs(14999);
    EXPECT_EQ(silence(), 3);
    EXPECT_TRUE(vad->isVoiceActive());
    // Voice within the hang stops it; the next silence starts it afresh.
    ASSERT_EQ(process(frames("vvv")), 2);
    clock.advanceMs(5000);
    EXPECT_EQ(silence(), 3);
    clock.advanceMs(14999);
    EXPECT_TRUE(vad->isVoiceActive());
    clock.advanceMs(1);
    // The expiry is noticed by the next query.
    EXPECT_FALSE(vad->isVoiceActive());
    EXPECT_EQ(silence(), 3);
    EXPECT_FALSE(vad->isVoiceActive());

    // And by the next block as well.
    ASSERT_EQ(process(frames("vvv")), 2);
    EXPECT_EQ(silence(), 3);
    clock.advanceMs(15000);
    EXPECT_EQ(silence(), 3);
    EXPECT_FALSE(vad->isVoiceActive());
}

TEST_F(VadTest, ResetKeepsTheConfiguredRate)
{
    // At 32000 Hz a 160-sample frame is 5 ms, which the detector refuses:
    // nothing is ever voiced.  A reset that fell back to the detector's
    // 8000 Hz would judge the same frames again and find voice.
    vad->configure(32000, 3);
    EXPECT_EQ(process(frames("vvv")), 3);
    vad->reset();
    EXPECT_EQ(process(frames("vvv")), 3);
    vad->configure(16000, 3);
    ASSERT_EQ(process(frames("vvv")), 2);
    EXPECT_TRUE(vad->isVoiceActive());
    vad->reset();
    EXPECT_FALSE(vad->isVoiceActive());
    EXPECT_EQ(process(frames("vvv")), 2);
}

// ---------------------------------------------------------------- AudioGate

TEST(AudioGateTest, EnergyModeThresholdsAndHold)
{
    ManualClock clock;
    AudioUtils::AudioGate gate(false, 1000, 500, 200, &clock);
    // Constant blocks have an RMS equal to their magnitude.
    auto level = [](int16_t value) { return std::vector<int16_t>(160, value); };
    struct Step
    {
        int16_t level;
        int64_t advanceMsBefore;
        bool open;
    };
    const Step steps[] = {
        {700, 0, false},   // between the thresholds: stays closed
        {999, 0, false},   {1000, 0, true},  // opens at the open threshold
        {700, 50, true},   // between: stays open
        {500, 100, true},  // at the close threshold, but within the hold (150 ms since opening)
        {0, 49, true},     // 199 ms
        {1200, 0, true},   // voice while open does not move the hold
        {0, 1, false},     // 200 ms since opening: closes
        {600, 0, false},   {-1000, 0, true},  // negative samples count by their square
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        clock.advanceMs(step.advanceMsBefore);
        const auto block = level(step.level);
        EXPECT_EQ(gate.process(block.data(), block.size()), step.open);
        EXPECT_EQ(gate.isOpen(), step.open);
    }
    // An empty block keeps the state.
    EXPECT_TRUE(gate.process(nullptr, 0));
    EXPECT_TRUE(gate.process(level(0).data(), 0));
    gate.reset();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.holdUntilMs(), 0u);
}

TEST(AudioGateTest, VoiceModeOpensOnSpeechAndHolds)
{
    CapturingLogger logger;
    ManualClock clock;
    AudioUtils::AudioGate gate(true, 0, 0, 300, &clock);
    const std::vector<int16_t> speech = AudioTestSignals::speech(8000);
    const std::vector<int16_t> silence(800, 0);
    EXPECT_FALSE(gate.process(silence.data(), 79));  // under one frame: unchanged
    EXPECT_FALSE(gate.process(silence.data(), silence.size()));
    bool opened = false;
    for (size_t at = 0; at + 800 <= speech.size() && !opened; at += 800) {
        opened = gate.process(speech.data() + at, 800);
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(logger.count(ILogger::Level::debug, "AudioGate", "audio detected"), 1u);
    EXPECT_TRUE(gate.process(silence.data(), 79));  // unchanged while open
    // Silence within the hold keeps it open (the detector's own hangover
    // aside, the hold counts from the opening).
    clock.advanceMs(299);
    EXPECT_TRUE(gate.process(silence.data(), silence.size()));
    clock.advanceMs(1);
    bool closed = false;
    for (int i = 0; i < 10 && !closed; ++i) {
        closed = !gate.process(silence.data(), silence.size());
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(logger.count(ILogger::Level::debug, "AudioGate", "audio undetected"), 1u);
    gate.reset();
    EXPECT_FALSE(gate.isOpen());
    // After a reset the detector still runs at 8000 Hz: speech opens it again.
    opened = false;
    for (size_t at = 0; at + 800 <= speech.size() && !opened; at += 800) {
        opened = gate.process(speech.data() + at, 800);
    }
    EXPECT_TRUE(opened);
}

// ---------------------------------------------------------------- SpeexAec

class SpeexAecTest : public ::testing::Test
{
protected:
    SpeexAecTest() : aec(HeldReference<AudioUtils::SpeexAec>::hold(new AudioUtils::SpeexAec())) {}
    std::vector<int16_t> processed()
    {
        return std::vector<int16_t>(aec->getProcessedSamples(), aec->getProcessedSamples() + aec->getProcessedCount());
    }
    CapturingLogger logger;
    HeldReference<AudioUtils::SpeexAec> aec;
};

TEST_F(SpeexAecTest, ProcessBeforeInitCopiesTheBlock)
{
    const std::vector<int16_t> block = tone(320, 5000.0);
    aec->process(block.data(), 0, block.size());
    EXPECT_EQ(processed(), block);
    aec->process(block.data(), 0, block.size());
    EXPECT_EQ(logger.count(ILogger::Level::debug, "AudioUtils", "no aec instance to use for process()"), 2u);
    aec->setActive(true);  // never initialised: stays without states
    EXPECT_FALSE(aec->hasStates());
    aec->bufferFarEnd(block.data(), block.size());
    EXPECT_EQ(logger.count(ILogger::Level::debug, "AudioUtils", "no aec instance to use for bufferFarEnd()"), 1u);
}

TEST_F(SpeexAecTest, BlocksAndFarEnd)
{
    struct Row
    {
        const char* name;
        size_t farEnd;      // far-end samples buffered
        size_t count;       // near-end samples processed
        size_t processed;   // samples in the output
        bool copied;        // output is the unchanged block
        size_t farEndLeft;  // far-end samples left afterwards
    };
    const Row rows[] = {
        {"320 near, 160 far: copied", 160, 320, 320, true, 160},
        {"400 near, 400 far: two frames", 400, 400, 320, false, 80},
        {"100 near: copied whatever the far end", 400, 100, 100, true, 400},
        {"160 near, 160 far: one frame", 160, 160, 160, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        aec->init(16000, 0, false, 0);
        aec->setActive(true);
        const std::vector<int16_t> far = tone(row.farEnd, 4000.0, 300.0);
        const std::vector<int16_t> near = tone(row.count, 2000.0, 700.0);
        aec->bufferFarEnd(far.data(), far.size());
        aec->process(near.data(), 0, near.size());
        EXPECT_EQ(aec->getProcessedCount(), row.processed);
        if (row.copied) {
            EXPECT_EQ(processed(), near);
        }
        EXPECT_EQ(aec->farEndCount(), row.farEndLeft);
        aec->setActive(false);
    }
}

TEST_F(SpeexAecTest, FarEndIsReplacedAndOnlyWhileActive)
{
    aec->init(16000, 1, true, 2);
    const std::vector<int16_t> a(320, 100);
    const std::vector<int16_t> b(160, 200);
    aec->bufferFarEnd(a.data(), a.size());  // inactive: ignored
    EXPECT_EQ(aec->farEndCount(), 0u);
    aec->setActive(true);
    aec->bufferFarEnd(a.data(), a.size());
    aec->bufferFarEnd(b.data(), b.size());  // replaces, does not append
    EXPECT_EQ(aec->farEndCount(), 160u);
}

// Counts re-initialisations through the state changes.
class CountingAec : public AudioUtils::SpeexAec
{
public:
    void init(int32_t rate, int32_t second, bool flag, int32_t third) override
    {
        inits.push_back({rate, second, flag ? 1 : 0, third});
        SpeexAec::init(rate, second, flag, third);
    }
    std::vector<std::vector<int>> inits;
};

TEST(SpeexAecActivationTest, EachChangeStartsAfreshWithTheStoredArguments)
{
    auto aec = HeldReference<CountingAec>::hold(new CountingAec());
    aec->init(8000, 7, true, 9);
    aec->setActive(true);
    aec->setActive(true);
    EXPECT_TRUE(aec->isActive());
    aec->setActive(false);
    EXPECT_FALSE(aec->isActive());
    const std::vector<std::vector<int>> expected(3, std::vector<int>{8000, 7, 1, 9});
    EXPECT_EQ(aec->inits, expected);
    EXPECT_TRUE(aec->hasStates());
    aec->releaseStates();
    EXPECT_FALSE(aec->hasStates());
}

} // namespace
