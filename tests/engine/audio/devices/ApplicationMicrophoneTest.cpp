/*
 * Pushes samples and start and stop calls through a microphone fed by writeBuffer, and checks what
 * its targets, the host callback and the log receive. The fixture clears the shared HostDevice
 * record and gives the engine a factory for raw encoders, so that encoded frames can be compared
 * with the written samples. openMicrophone hands out a configured microphone, and later calls on
 * it run inside engine.onQueue. Its release is tested too: the destroy operation is expected only
 * after the last reference is gone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/audio/devices/ApplicationMicrophone.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"

using namespace AudioDeviceTest;

namespace
{

class ApplicationMicrophoneTest : public ::testing::Test
{
protected:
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

    // Passes the fixture's engine by address, so the returned reference must be dropped before the
    // fixture goes. Format, rate and channels match the engine and the factory's encoder.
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

    TestEngine engine{8000, 1};
};

} // namespace

// The daemon writes 80 samples (10 ms at 8 kHz mono) per tick: every write is
// one block for every target, in order, and the shared 20 ms encoder sends a
// frame every second tick.
TEST_F(ApplicationMicrophoneTest, WritesReachTheTargetsOneBlockPerTick)
{
    auto microphone = openMicrophone();
    // Declared after the microphone, so both targets are destroyed before it; the unregister call
    // at the end of the test has to come first.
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
            // The value tells tick and place, such as 3005 for tick 3, sample 5, so a lost,
            // repeated or swapped block shows. The largest, 9079, fits in int16_t.
            samples[i] = static_cast<int16_t>(tick * 1000 + static_cast<int>(i));
        }
        written.insert(written.end(), samples.begin(), samples.end());
        // As the engine's write task does: on the main queue, then the
        // caller's buffer is gone.
        engine.onQueue([&]() { EXPECT_EQ(microphone->writeBuffer(samples.data(), samples.size()), 80); });
    }
    engine.drain();
    for (RecordingTarget* target : {&group, &recording}) {
        ASSERT_EQ(target->blocks.size(), 10u);
        for (size_t tick = 0; tick < 10; ++tick) {
            EXPECT_EQ(target->blocks[tick],
                      std::vector<int16_t>(written.begin() + tick * 80, written.begin() + (tick + 1) * 80));
        }
        // 10 ticks of 80 samples make 800, which is 5 frames of 160 with nothing left over.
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
        std::vector<int> ops;
    };
    // 3 is the start, 4 the stop and 2 the destroy. The test calls stop() once per row, yet 4 is
    // expected twice where a callback is set, even after a refused start. Instance 0 leaves out
    // the 2.
    const std::vector<Row> rows = {
        {"started, stopped, destroyed", 2, true, 0, true, {3, 4, 4, 2}},
        {"host refuses the start", 2, true, 7, false, {3, 4, 4, 2}},
        {"creation refused: no destroy", 0, true, 0, true, {3, 4, 4}},
        {"no callback: no start, nothing sent", 2, false, 0, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's reset covers the first row only; without this one, calls of earlier rows
        // would count against the next.
        HostDevice::reset();
        HostDevice::startAnswer() = row.startAnswer;
        RecordingTarget target(1, 20);
        {
            // The inner scope releases the microphone before ops() is read, as the destroy is sent
            // on release.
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
    // Created before the microphone is opened, since setDeviceCtlFunc logs its line there, and
    // kept past the inner scope to catch what is logged on release.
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
