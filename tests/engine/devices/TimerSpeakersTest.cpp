// The timer-paced speakers: the front that mixes for a hardware speaker
// through its pending output and restarts it after a failure, and the null
// speaker that drains its talkers in real time and discards the audio.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "TickingEngine.hpp"
#include "engine/devices/AbstractedSpeaker.hpp"
#include "engine/devices/NullSpeaker.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"

using namespace AudioDeviceTest;

namespace
{

// A hardware speaker whose start succeeds (clearing its fault) or fails
// (stamping a new fault time), as the ALSA speaker does.
class HardwareSpeaker : public RecordingSpeaker
{
public:
    bool startDevice() override
    {
        RecordingSpeaker::startDevice();
        AudioOutput::start();
        if (failStarts) {
            faultTimeMs.store(nowMs());
            return false;
        }
        return true;
    }
    bool failStarts = false;
};

template <typename Speaker>
HeldReference<Speaker> make(IAudioDeviceEngine& engine, int rate, int channels, ManualClock* clock = nullptr)
{
    auto speaker = HeldReference<Speaker>::hold(new Speaker());
    speaker->setEngine(&engine);
    speaker->setClock(clock);
    speaker->setInternalFormat(rate, channels);
    speaker->setSampleRate(rate);
    speaker->setChannels(channels);
    return speaker;
}

std::vector<int16_t> takePending(AudioOutput& speaker)
{
    std::vector<int16_t> out(8000);
    out.resize(speaker.takePendingOutput(out.data(), out.size()));
    return out;
}

TEST(TimerSpeakersTest, TheFrontMixesATickOfTheInternalFormatIntoThePendingOutput)
{
    struct Case
    {
        int rate;
        int channels;
        size_t tickSamples;
    };
    for (const Case& c : {Case{16000, 2, 3200}, Case{8000, 1, 800}, Case{16000, 1, 1600}}) {
        TickingEngine engine(c.rate, c.channels);
        auto hardware = make<HardwareSpeaker>(engine, c.rate, c.channels);
        hardware->setPendingOutputMode(true);
        auto front = make<AbstractedSpeaker>(engine, c.rate, c.channels);
        hardware->addRef();  // the reference the front takes over
        front->setUnderlying(hardware.get());
        FixedSource talker(std::vector<int16_t>(4000, 321));

        // The first source starts the front, the front starts the hardware
        // speaker behind it and keeps it busy with its own (silent) face.
        engine.onQueue([&] { front->addSource(&talker); });
        EXPECT_TRUE(front->isRunning());
        EXPECT_EQ(c.tickSamples, front->tickSamples());
        EXPECT_EQ(100000000u, engine.registered.at(front.get()));
        EXPECT_EQ(1u, hardware->sourceCount());
        EXPECT_GE(hardware->startCalls, 1);
        EXPECT_TRUE(front->startDevice());  // running: nothing happens
        EXPECT_EQ(1u, engine.registered.size());

        engine.tick(front.get());
        const std::vector<int16_t> mixed = takePending(*hardware.get());
        ASSERT_EQ(c.tickSamples, mixed.size()) << c.rate << "/" << c.channels;
        EXPECT_EQ(std::vector<int16_t>(c.tickSamples, 321), mixed);

        // A tick with nothing to mix appends nothing.
        talker.produce = 0;
        engine.tick(front.get());
        EXPECT_TRUE(takePending(*hardware.get()).empty());

        engine.onQueue([&] {
            front->removeAllSources();
            front->stopDevice();
        });
        EXPECT_TRUE(engine.registered.empty());
        EXPECT_EQ(0u, hardware->sourceCount());
        const int before = hardware->getReferenceCount();
        engine.onQueue([&] { front.reset(); });
        EXPECT_EQ(before - 1, hardware->getReferenceCount());  // the front gave its reference back
    }
}

TEST(TimerSpeakersTest, TheFrontRestartsAFaultedSpeakerHalfASecondLaterAndDropsAudioMeanwhile)
{
    CapturingLogger log;
    ManualClock clock;
    TickingEngine engine(8000, 1);
    auto hardware = make<HardwareSpeaker>(engine, 8000, 1, &clock);
    hardware->setPendingOutputMode(true);
    auto front = make<AbstractedSpeaker>(engine, 8000, 1, &clock);
    hardware->addRef();
    front->setUnderlying(hardware.get());
    FixedSource talker(std::vector<int16_t>(800, 7));
    engine.onQueue([&] { front->addSource(&talker); });
    const int startsBefore = hardware->startCalls;

    // Faulted at T: ticks at T + 100 .. T + 500 leave it alone and drop the
    // mix; the first tick after T + 500 restarts it.
    const int64_t faultedAt = clock.nowMs;
    hardware->faultTimeMs.store(faultedAt);
    hardware->failStarts = true;
    for (int64_t at : {100, 300, 500}) {
        clock.nowMs = faultedAt + at;
        engine.tick(front.get());
        EXPECT_EQ(startsBefore, hardware->startCalls) << at;
        EXPECT_TRUE(takePending(*hardware.get()).empty()) << at;
    }
    clock.nowMs = faultedAt + 501;
    engine.tick(front.get());
    EXPECT_EQ(startsBefore + 1, hardware->startCalls);
    auto restarts = [&] {
        size_t n = 0;
        for (const std::string& text : log.texts(ILogger::Level::debug, "AbsSpk")) {
            n += text.find("} faulted, restarting") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(1u, restarts());
    // It failed again at T + 501: the next restart comes after T + 1001.
    EXPECT_TRUE(takePending(*hardware.get()).empty());
    clock.nowMs = faultedAt + 1001;
    engine.tick(front.get());
    EXPECT_EQ(startsBefore + 1, hardware->startCalls);
    hardware->failStarts = false;
    clock.nowMs = faultedAt + 1002;
    engine.tick(front.get());
    EXPECT_EQ(startsBefore + 2, hardware->startCalls);
    EXPECT_EQ(2u, restarts());
    // The start succeeded and cleared the fault: this tick's mix goes through.
    EXPECT_EQ(std::vector<int16_t>(800, 7), takePending(*hardware.get()));

    engine.onQueue([&] {
        front->removeAllSources();
        front.reset();
    });
}

TEST(TimerSpeakersTest, TheNullSpeakerDrainsItsTalkersInRealTimeAtEveryFormat)
{
    for (auto [rate, channels] : {std::pair{16000, 2}, std::pair{8000, 1}, std::pair{8000, 2}}) {
        TickingEngine engine(rate, channels);
        auto speaker = make<NullSpeaker>(engine, rate, channels);
        std::vector<FixedSource::Poll> polls;
        FixedSource talker(std::vector<int16_t>(4000, 5));
        talker.log = &polls;
        engine.onQueue([&] { speaker->addSource(&talker); });
        ASSERT_TRUE(speaker->isRunning());
        EXPECT_TRUE(speaker->started);  // the start mark stays set
        // The registration holds the speaker.
        EXPECT_EQ(2, speaker->getReferenceCount());
        EXPECT_TRUE(speaker->startDevice());
        EXPECT_EQ(1u, engine.registered.size());

        engine.tick(speaker.get());
        ASSERT_EQ(1u, polls.size());
        EXPECT_EQ(static_cast<size_t>(rate * channels / 10), polls[0].count) << rate << "/" << channels;

        engine.onQueue([&] {
            speaker->removeAllSources();
            speaker->stopDevice();
        });
        EXPECT_TRUE(engine.registered.empty());
        EXPECT_EQ(1, speaker->getReferenceCount());
        engine.tick(speaker.get());  // stopped: no poll
        EXPECT_EQ(1u, polls.size());
    }
}

} // namespace
