/*
 * Drives an ApplicationMicrophone as a host would: the host writes 10 ms blocks, registered
 * targets receive them, and a shared encoder turns them into frames. Registration, start, stop and
 * writes run on the engine's main queue through onQueue, and drain comes before results are
 * checked. HostDevice stands in for the host's callback and records the control operations in
 * state shared by the whole process. Blocks that no target took are read back with takeUntaken,
 * straight from the test's thread. Targets are locals handed over by address, so the tests that
 * register them unregister them before they go out of scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/devices/ApplicationMicrophone.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"

using namespace AudioDeviceTest;

namespace
{

class ApplicationMicrophoneTest : public ::testing::Test
{
protected:
    // The encoder factory ignores both arguments, so whatever a target asks for, two 80-sample
    // blocks fill one 160-sample frame. The frame counts expected below rest on that.
    ApplicationMicrophoneTest()
    {
        HostDevice::reset();
        engine.encoderFactory = [](uint32_t /*key*/, bool /*option*/) -> IEncoder* {
            auto* encoder = new RawFrameEncoder(160);  // 20 ms at 8 kHz mono
            encoder->setInternalFormat(8000, 1);
            encoder->setSampleRate(8000);
            encoder->setChannels(1);
            return encoder;
        };
    }

    // Gives back a microphone that is configured but not started. The tests use instance 0 for a
    // creation the host refused, and withCallback false leaves the control callback unset, so
    // start() has nothing to ask and fails.
    HeldReference<ApplicationMicrophone> openMicrophone(int instanceId = 2, bool withCallback = true)
    {
        auto microphone = HeldReference<ApplicationMicrophone>::hold(new ApplicationMicrophone());
        microphone->setEngine(&engine);
        microphone->setInternalFormat(8000, 1);
        microphone->setSampleRate(8000);
        microphone->setChannels(1);
        microphone->setDeviceId(6);
        microphone->setInstanceId(instanceId);
        if (withCallback) {
            microphone->setDeviceCtlFunc(&HostDevice::control);
        }
        return microphone;
    }

    // As a fixture member it is built before the constructor body sets its factory, and it
    // outlives the microphones, which are locals of the test bodies.
    TestEngine engine{8000, 1};
};

} // namespace

// The daemon writes 80 samples (10 ms at 8 kHz mono) per tick: every write is
// one block for every target, in order, and the shared 20 ms encoder sends a
// frame every second tick.
TEST_F(ApplicationMicrophoneTest, WritesReachTheTargetsOneBlockPerTick)
{
    auto microphone = openMicrophone();
    RecordingTarget group(1, 20);
    RecordingTarget recording(1, 20);
    engine.onQueue([&]() {
        microphone->registerNotificationTarget(&group, nullptr, nullptr);
        microphone->registerNotificationTarget(&recording, nullptr, nullptr);
        EXPECT_TRUE(microphone->start());
    });
    std::vector<int16_t> written;
    for (int tick = 0; tick < 10; ++tick) {
        std::vector<int16_t> samples(80);
        for (size_t i = 0; i < samples.size(); ++i) {
            // Values differ between blocks (tick 3 runs from 3000 to 3079), so a lost, repeated or
            // swapped block shows up in the comparison.
            samples[i] = static_cast<int16_t>(tick * 1000 + static_cast<int>(i));
        }
        written.insert(written.end(), samples.begin(), samples.end());
        // As the engine's write task does: on the main queue, then the
        // caller's buffer is gone.
        engine.onQueue([&]() { EXPECT_EQ(microphone->writeBuffer(samples.data(), samples.size()), 80); });
    }
    engine.drain();
    for (RecordingTarget* target : {&group, &recording}) {
        // An ASSERT, because the loop below indexes ten blocks and must not run on a shorter list.
        ASSERT_EQ(target->blocks.size(), 10u);
        for (size_t tick = 0; tick < 10; ++tick) {
            EXPECT_EQ(target->blocks[tick],
                      std::vector<int16_t>(written.begin() + tick * 80, written.begin() + (tick + 1) * 80));
        }
        // Ten blocks of 80 are 800 samples, which make five frames of 160 with nothing left over.
        ASSERT_EQ(target->frames.size(), 5u);
        std::vector<int16_t> framed;
        for (const RecordingTarget::Frame& frame : target->frames) {
            EXPECT_EQ(frame.samplesCovered, 160u);
            const auto* samples = reinterpret_cast<const int16_t*>(frame.bytes.data());
            framed.insert(framed.end(), samples, samples + frame.bytes.size() / 2);
        }
        EXPECT_EQ(framed, written);
        EXPECT_TRUE(target->onMainQueue);
    }
    engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
}

TEST_F(ApplicationMicrophoneTest, LifeCycleSendsTheControlOperations)
{
    struct Row
    {
        const char* name;
        int instanceId;
        bool withCallback;
        int32_t startAnswer;
        bool started;
        // In these lists 3 is the start, 4 the stop and 2 the destroy. A refused start is still
        // followed by the stops and the destroy, and the single stop() call below goes with two
        // 4s.
        std::vector<int> ops;
    };
    const std::vector<Row> rows = {
        {"started, stopped, destroyed", 2, true, 0, true, {3, 4, 4, 2}},
        {"host refuses the start", 2, true, 7, false, {3, 4, 4, 2}},
        {"creation refused: no destroy", 0, true, 0, true, {3, 4, 4}},
        {"no callback: no start, nothing sent", 2, false, 0, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The record outlives each microphone, so it is cleared per row, and before the row's
        // answer is set.
        HostDevice::reset();
        HostDevice::startAnswer() = row.startAnswer;
        RecordingTarget target(1, 20);
        {
            // The inner scope drops the reference before the operations are compared, since the
            // closing 2 belongs to the microphone's end. The target is declared outside and so
            // outlives it.
            auto microphone = openMicrophone(row.instanceId, row.withCallback);
            engine.onQueue([&]() {
                microphone->registerNotificationTarget(&target, nullptr, nullptr);
                EXPECT_EQ(microphone->start(), row.started);
                microphone->stop();
                // Targets stay registered through a refused start and a stop.
                EXPECT_EQ(microphone->getTargetCount(), 1u);
            });
            engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
        }
        EXPECT_EQ(HostDevice::ops(), row.ops);
        std::lock_guard<std::mutex> hold(HostDevice::lock());
        for (const HostDevice::Call& call : HostDevice::calls()) {
            EXPECT_EQ(call.deviceId, 6);
            EXPECT_EQ(call.instanceId, row.instanceId);
        }
    }
}

TEST_F(ApplicationMicrophoneTest, ControlLinesCarryTheDeviceId)
{
    // Declared ahead of the microphone's scope so that it also catches the last stop line, logged
    // after the one explicit stop().
    CapturingLogger logger;
    {
        auto microphone = openMicrophone();
        engine.onQueue([&]() {
            microphone->start();
            microphone->stop();
        });
    }
    EXPECT_EQ(logger.texts(ILogger::Level::debug, "ApplicationMicrophone"),
              (std::vector<std::string>{"setDeviceCtlFunc", "start 6", "stop 6", "stop 6"}));
}

// A transmission cut under the host (its group unsubscribed between two
// writes): the encoder's part-frame and every block written after the cut
// come back to the host, oldest first and once; what the encoder framed was
// sent and never comes back.
TEST_F(ApplicationMicrophoneTest, WhatACutTransmissionDidNotSendComesBackOnce)
{
    struct Row
    {
        const char* name;
        int beforeCut;               // 10 ms blocks the group took
        int afterCut;                // blocks written after it left
        std::vector<size_t> takes;   // sizes of the host's reads
        // With 5 blocks before the cut, blocks 0 to 3 fill two frames and block 4 is left as the
        // part-frame, so 4 is the first one back. With 3 before it, one frame holds blocks 0 and
        // 1, and block 2 comes back.
        int firstBack;               // first block that comes back
    };
    const std::vector<Row> rows = {
        {"odd blocks: the part-frame, then the later blocks", 5, 3, {1000}, 4},
        {"whole frames: the later blocks only", 4, 2, {1000}, 4},
        {"taken back in pieces", 3, 2, {100, 100, 1000}, 2},
        {"nothing written after the cut", 4, 0, {1000}, 4},
    };
    auto block = [](int tick) {
        std::vector<int16_t> samples(80);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int16_t>(tick * 100 + static_cast<int>(i));
        }
        return samples;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto microphone = openMicrophone();
        RecordingTarget group(1, 20);
        engine.onQueue([&]() {
            microphone->registerNotificationTarget(&group, nullptr, nullptr);
            microphone->start();
        });
        std::vector<int16_t> written;
        const int blocks = row.beforeCut + row.afterCut;
        for (int tick = 0; tick < blocks; ++tick) {
            std::vector<int16_t> samples = block(tick);
            written.insert(written.end(), samples.begin(), samples.end());
            engine.onQueue([&]() { microphone->writeBuffer(samples.data(), samples.size()); });
            // Draining on each tick lets the block be dealt with before a cut can follow, which
            // fixes how many frames were sent by then.
            engine.drain();
            if (tick + 1 == row.beforeCut) {
                engine.onQueue([&]() { microphone->unregisterNotificationTarget(&group, nullptr); });
            }
        }
        // The cut may fall on the last tick, after that tick's drain, as in the row with nothing
        // written afterwards.
        engine.drain();
        std::vector<int16_t> back;
        for (size_t take : row.takes) {
            std::vector<int16_t> buffer(take);
            const size_t n = microphone->takeUntaken(buffer.data(), buffer.size());
            // Only the first n samples were filled. Taking 240 samples in reads of 100, 100 and
            // 1000 yields 100, 100 and 40.
            back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // For the first row this is blocks 4 to 7, 320 samples; with two frames of 160 that
        // accounts for all 640 written. In the last row the range is empty.
        EXPECT_EQ(back, std::vector<int16_t>(written.begin() + row.firstBack * 80, written.end()));
        // Sent and given back together are everything written, once.
        EXPECT_EQ(group.frames.size() * 160 + back.size(), written.size());
        int16_t spare[80];
        EXPECT_EQ(microphone->takeUntaken(spare, 80), 0u);
        engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
    }
}

// Blocks a target declined and then took again were a pause (a mute), not
// the cut end of a transmission: they are not given back.  What is kept is
// bounded by the newest samples.
TEST_F(ApplicationMicrophoneTest, UntakenBlocksAreForgottenWhenATargetTakesOneAndBounded)
{
    auto microphone = openMicrophone();
    RecordingTarget group(1, 10);
    engine.onQueue([&]() {
        microphone->registerNotificationTarget(&group, nullptr, nullptr);
        microphone->start();
    });
    const std::vector<int16_t> samples(80, 7);
    // The first block is declined and kept; the second is taken, which must discard the kept one.
    group.wantsBlocks = false;
    engine.onQueue([&]() { microphone->writeBuffer(samples.data(), samples.size()); });
    engine.drain();
    group.wantsBlocks = true;
    engine.onQueue([&]() { microphone->writeBuffer(samples.data(), samples.size()); });
    engine.drain();
    int16_t spare[160];
    EXPECT_EQ(microphone->takeUntaken(spare, 160), 0u);

    // With no target left, each block written from here on counts as untaken.
    engine.onQueue([&]() { microphone->unregisterAllNotificationTargets(); });
    // One block more than the limit, so exactly the oldest 80 samples must be dropped.
    std::vector<int16_t> many(ApplicationMicrophone::kMaxUntakenSamples + 80);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i] = static_cast<int16_t>(i % 30000);
    }
    // Steps of 80 stay inside the vector only while kMaxUntakenSamples is a multiple of 80.
    for (size_t at = 0; at < many.size(); at += 80) {
        engine.onQueue([&]() { microphone->writeBuffer(many.data() + at, 80); });
    }
    engine.drain();
    // Room for more than the limit, so keeping too many samples would show as a longer result.
    std::vector<int16_t> back(many.size());
    back.resize(microphone->takeUntaken(back.data(), back.size()));
    EXPECT_EQ(back, std::vector<int16_t>(many.begin() + 80, many.end()));
}
