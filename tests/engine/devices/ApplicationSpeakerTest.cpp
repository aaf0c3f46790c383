#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/devices/ApplicationSpeaker.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

using namespace AudioDeviceTest;

namespace
{

class ApplicationSpeakerTest : public ::testing::Test
{
protected:
    void SetUp() override { HostDevice::reset(); }

    // A speaker as the engine opens it: device 5, instance 3, the host's callback.
    HeldReference<ApplicationSpeaker> openSpeaker(int instanceId = 3)
    {
        auto speaker = HeldReference<ApplicationSpeaker>::hold(new ApplicationSpeaker());
        speaker->setEngine(&engine);
        speaker->setInternalFormat(8000, 1);
        speaker->setSampleRate(8000);
        speaker->setChannels(1);
        speaker->setDeviceId(5);
        speaker->setInstanceId(instanceId);
        speaker->setDeviceCtlFunc(&HostDevice::control);
        return speaker;
    }

    TestEngine engine{8000, 1};
};

std::vector<int16_t> ramp(size_t count, int16_t start)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(start + static_cast<int16_t>(i));
    }
    return samples;
}

} // namespace

TEST_F(ApplicationSpeakerTest, ReadBeforeStartReturnsZeroAndLeavesTheBuffer)
{
    auto speaker = openSpeaker();
    std::vector<int16_t> buffer(80, 0x1234);
    {
        // A read that waited would block here for good.
        QueueBlocker blocker(engine.queue);
        EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 0);
    }
    EXPECT_EQ(buffer, std::vector<int16_t>(80, 0x1234));
}

TEST_F(ApplicationSpeakerTest, ReadReturnsTheMixOfItsSources)
{
    auto speaker = openSpeaker();
    FixedSource loud(std::vector<int16_t>(80, 30000));
    FixedSource ramped(ramp(80, 1));
    engine.onQueue([&]() {
        speaker->addSource(&loud);
        speaker->addSource(&ramped);
    });
    ASSERT_TRUE(speaker->isDeviceStarted());
    for (int tick = 0; tick < 3; ++tick) {
        std::vector<int16_t> buffer(80, 0);
        ASSERT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
        for (size_t i = 0; i < 80; ++i) {
            EXPECT_EQ(buffer[i], std::min(32767, 30000 + 1 + static_cast<int>(i))) << "sample " << i;
        }
    }
    EXPECT_EQ(loud.polls.load(), 3);
    EXPECT_EQ(ramped.polls.load(), 3);
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

// The engine's main queue may be waiting for the host (op 1 of another
// device) while the host reads: the read gives up after its wait and a late
// mix never writes into the buffer the host has taken back.
TEST_F(ApplicationSpeakerTest, ReadUnderABlockedMainQueueReturnsZeroAndTheEngineRecovers)
{
    CapturingLogger logger;
    auto speaker = openSpeaker();
    speaker->setReadWaitMs(20);
    FixedSource source(ramp(80, 100));
    engine.onQueue([&]() { speaker->addSource(&source); });

    std::vector<int16_t> abandoned(80, -5);
    {
        QueueBlocker blocker(engine.queue);
        EXPECT_EQ(speaker->readBuffer(abandoned.data(), abandoned.size()), 0);
        EXPECT_EQ(speaker->readBuffer(abandoned.data(), abandoned.size()), 0);
        EXPECT_EQ(speaker->unservedReads(), 2u);
        EXPECT_EQ(source.polls.load(), 0);
    }
    engine.drain();
    // Both late mixes ran; neither wrote into the abandoned buffer.
    EXPECT_EQ(source.polls.load(), 2);
    EXPECT_EQ(abandoned, std::vector<int16_t>(80, -5));
    EXPECT_EQ(logger.texts(ILogger::Level::warning, "ApplicationSpeaker").size(), 1u);

    // The two late blocks come first, without a new mix; then the reads are
    // served as before.
    for (int late = 0; late < 2; ++late) {
        std::vector<int16_t> buffer(80, 0);
        EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
        EXPECT_EQ(buffer, ramp(80, 100));
    }
    EXPECT_EQ(source.polls.load(), 2);
    std::vector<int16_t> buffer(80, 0);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
    EXPECT_EQ(buffer, ramp(80, 100));
    EXPECT_EQ(source.polls.load(), 3);
    EXPECT_EQ(speaker->unservedReads(), 0u);
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

// Records which thread, as which queue, mixed it.
class WhereSource : public FixedSource
{
public:
    WhereSource() : FixedSource(std::vector<int16_t>(80, 7)) {}
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) override
    {
        thread = TimerTestSupport::currentThreadId();
        queue = TaskExecutor::current();
        return FixedSource::pollSourceAudio(buffer, count, mixInto);
    }
    std::atomic<pid_t> thread{0};
    std::atomic<TaskExecutor*> queue{nullptr};
};

// Waits until the queue's worker sleeps in its futex, as the kernel reports.
void waitQueueAsleep(TaskExecutor& queue)
{
    std::atomic<pid_t> worker{0};
    ASSERT_TRUE(queue.submitAndWait("tid", [&worker] { worker = TimerTestSupport::currentThreadId(); }));
    ASSERT_TRUE(TimerTestSupport::waitFutexAsleep(worker.load())) << "the main queue never slept";
}

// The host reads from a queue of its own every tick.  While the engine's
// main queue sleeps, the host's worker mixes the block itself, as the main
// queue's task, instead of waking the queue and waiting for it; a busy main
// queue still mixes it on its own worker.
TEST_F(ApplicationSpeakerTest, AReadWhileTheMainQueueSleepsIsMixedByTheReadingWorker)
{
    auto speaker = openSpeaker();
    WhereSource source;
    engine.onQueue([&]() { speaker->addSource(&source); });
    TaskExecutor host("hostQ");
    ASSERT_TRUE(host.start());
    std::atomic<pid_t> hostWorker{0};
    ASSERT_TRUE(host.submitAndWait("tid", [&hostWorker] { hostWorker = TimerTestSupport::currentThreadId(); }));

    waitQueueAsleep(engine.queue);
    std::vector<int16_t> buffer(80, 0);
    int read = -1;
    ASSERT_TRUE(host.submitAndWait("read", [&] { read = speaker->readBuffer(buffer.data(), buffer.size()); }));
    EXPECT_EQ(read, 80);
    EXPECT_EQ(buffer, std::vector<int16_t>(80, 7));
    EXPECT_EQ(source.thread.load(), hostWorker.load());
    EXPECT_EQ(source.queue.load(), &engine.queue);

    // The main queue busy: the read is not mixed beside it; it gives up
    // after its wait and the queue's worker mixes the block once free.
    std::atomic<pid_t> engineWorker{0};
    engine.onQueue([&engineWorker] { engineWorker = TimerTestSupport::currentThreadId(); });
    speaker->setReadWaitMs(20);
    {
        QueueBlocker blocker(engine.queue);
        ASSERT_TRUE(host.submitAndWait("read", [&] { read = speaker->readBuffer(buffer.data(), buffer.size()); }));
        EXPECT_EQ(read, 0);
        EXPECT_EQ(source.polls.load(), 1);
    }
    engine.drain();
    EXPECT_EQ(source.polls.load(), 2);
    EXPECT_EQ(source.thread.load(), engineWorker.load());
    engine.onQueue([&]() { speaker->removeAllSources(); });
    host.stop();
}

// Serves a block of its poll number on every poll: 1, 2, 3...
class CountingSource : public IAudioSource
{
public:
    bool getSettings(bool* muted, int32_t* left, int32_t* right, int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
        return true;
    }
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool) override
    {
        const int16_t poll = static_cast<int16_t>(++polls);
        std::fill(buffer, buffer + count, poll);
        return count;
    }
    std::atomic<int> polls{0};
};

// A read that gave up leaves its mix queued; the next read's mix may then
// finish while that read still waits, right after the late one.  The host
// must hear the earlier mix first.
TEST_F(ApplicationSpeakerTest, LateMixesReachTheHostInMixingOrder)
{
    auto speaker = openSpeaker();
    speaker->setReadWaitMs(20);
    CountingSource source;
    engine.onQueue([&]() { speaker->addSource(&source); });

    std::vector<int16_t> abandoned(80, -5);
    std::vector<int16_t> second(80, -5);
    std::future<int> read;
    {
        QueueBlocker blocker(engine.queue);
        ASSERT_EQ(speaker->readBuffer(abandoned.data(), abandoned.size()), 0);
        const int queued = speaker->getReferenceCount();
        speaker->setReadWaitMs(600000);  // only its own mix can end this read
        read = std::async(std::launch::async, [&]() { return speaker->readBuffer(second.data(), second.size()); });
        // Both mixes wait behind the blocker, the first one's read gone.
        while (speaker->getReferenceCount() < queued + 1) {
            std::this_thread::yield();
        }
    }
    ASSERT_EQ(read.get(), 80);
    EXPECT_EQ(source.polls.load(), 2);
    EXPECT_EQ(second, std::vector<int16_t>(80, 1));

    std::vector<std::vector<int16_t>> heard;
    for (int tick = 0; tick < 2; ++tick) {
        std::vector<int16_t> buffer(80, -5);
        ASSERT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
        heard.push_back(buffer);
    }
    EXPECT_EQ(heard, (std::vector<std::vector<int16_t>>{std::vector<int16_t>(80, 2), std::vector<int16_t>(80, 3)}));
    EXPECT_EQ(source.polls.load(), 3);
    EXPECT_EQ(abandoned, std::vector<int16_t>(80, -5));
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

// The device registry may set the read wait while the host's thread is
// inside a read: the read goes on with the wait it started with, is served
// by its mix, and later reads use the new wait.
TEST_F(ApplicationSpeakerTest, TheReadWaitChangesWhileAReadWaits)
{
    CapturingLogger logger;
    auto speaker = openSpeaker();
    speaker->setReadWaitMs(600000);  // only its own mix can end this read
    FixedSource source(ramp(80, 1));
    engine.onQueue([&]() { speaker->addSource(&source); });
    std::vector<int16_t> buffer(80, -5);
    std::future<int> read;
    {
        QueueBlocker blocker(engine.queue);
        read = std::async(std::launch::async, [&]() { return speaker->readBuffer(buffer.data(), buffer.size()); });
        while (speaker->getReferenceCount() < 2) {
            std::this_thread::yield();
        }
        for (int64_t waitMs : {30, 0, 25}) {
            speaker->setReadWaitMs(waitMs);
        }
    }
    EXPECT_EQ(read.get(), 80);
    EXPECT_EQ(buffer, ramp(80, 1));
    EXPECT_EQ(speaker->getReadWaitMs(), 25);
    {
        QueueBlocker blocker(engine.queue);
        EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 0);
    }
    const auto warnings = logger.texts(ILogger::Level::warning, "ApplicationSpeaker");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("not served within 25 ms"), std::string::npos) << warnings[0];
    engine.drain();
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

TEST_F(ApplicationSpeakerTest, StopDuringABlockedReadEndsItWithZero)
{
    auto speaker = openSpeaker();
    speaker->setReadWaitMs(600000);  // only the stop can end this read
    FixedSource source(ramp(80, 1));
    engine.onQueue([&]() { speaker->addSource(&source); });
    std::vector<int16_t> buffer(80, -5);
    QueueBlocker blocker(engine.queue);
    auto read = std::async(std::launch::async, [&]() { return speaker->readBuffer(buffer.data(), buffer.size()); });
    // Wait until the read's mix is queued behind the blocker.
    while (speaker->getReferenceCount() < 2) {
        std::this_thread::yield();
    }
    speaker->stopDevice();
    EXPECT_EQ(read.get(), 0);
    EXPECT_EQ(HostDevice::ops().back(), CorvelAudioDeviceCtlOpStop);
    blocker.release();
    engine.drain();
    EXPECT_EQ(buffer, std::vector<int16_t>(80, -5));
    EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 0);
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

TEST_F(ApplicationSpeakerTest, FaultedSpeakerDoesNotRead)
{
    auto speaker = openSpeaker();
    FixedSource source(ramp(80, 1));
    engine.onQueue([&]() { speaker->addSource(&source); });
    speaker->faultTimeMs.store(123);
    std::vector<int16_t> buffer(80, -5);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(source.polls.load(), 0);
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

TEST_F(ApplicationSpeakerTest, OversizedReadIsServedInPart)
{
    auto speaker = openSpeaker();
    FixedSource source(std::vector<int16_t>(ApplicationSpeaker::kMaxReadSamples + 100, 3));
    engine.onQueue([&]() { speaker->addSource(&source); });
    std::vector<int16_t> buffer(ApplicationSpeaker::kMaxReadSamples + 100, -1);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), static_cast<int>(ApplicationSpeaker::kMaxReadSamples));
    EXPECT_EQ(buffer[ApplicationSpeaker::kMaxReadSamples - 1], 3);
    EXPECT_EQ(buffer[ApplicationSpeaker::kMaxReadSamples], -1);
    engine.onQueue([&]() { speaker->removeAllSources(); });
}

// Control operations over the life of a speaker, as the host sees them.
TEST_F(ApplicationSpeakerTest, LifeCycleSendsTheControlOperations)
{
    struct Row
    {
        const char* name;
        int instanceId;
        int32_t startAnswer;
        bool startResult;
        std::vector<int> ops;
    };
    const std::vector<Row> rows = {
        {"started, stopped, destroyed", 3, 0, true, {3, 4, 4, 2}},
        {"host refuses the start", 3, -1, false, {3, 4, 4, 2}},
        {"creation refused: no destroy", 0, 0, true, {3, 4, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostDevice::reset();
        HostDevice::startAnswer() = row.startAnswer;
        {
            auto speaker = openSpeaker(row.instanceId);
            engine.onQueue([&]() { EXPECT_EQ(speaker->startDevice(), row.startResult); });
            // A refused start still serves reads (silence: no sources).
            EXPECT_TRUE(speaker->isDeviceStarted());
            std::vector<int16_t> buffer(80, 9);
            EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 80);
            EXPECT_EQ(buffer, std::vector<int16_t>(80, 0));
            engine.onQueue([&]() { speaker->stop(); });
            EXPECT_FALSE(speaker->isDeviceStarted());
        }
        EXPECT_EQ(HostDevice::ops(), row.ops);
        std::lock_guard<std::mutex> hold(HostDevice::lock());
        for (const HostDevice::Call& call : HostDevice::calls()) {
            EXPECT_EQ(call.deviceId, 5);
            EXPECT_EQ(call.instanceId, row.instanceId);
        }
    }
}

TEST_F(ApplicationSpeakerTest, WithoutCallbackTheDeviceDoesNotStart)
{
    CapturingLogger logger;
    auto speaker = HeldReference<ApplicationSpeaker>::hold(new ApplicationSpeaker());
    speaker->setEngine(&engine);
    speaker->setDeviceId(4);
    EXPECT_FALSE(speaker->startDevice());
    EXPECT_FALSE(speaker->isDeviceStarted());
    std::vector<int16_t> buffer(80);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(logger.texts(ILogger::Level::debug, "ApplicationSpeaker"), (std::vector<std::string>{"start 4"}));
}
