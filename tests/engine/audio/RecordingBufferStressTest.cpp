// Writers racing finalize and release from other threads.  Run in the
// sanitizer builds: under ThreadSanitizer (CORVEL_TSAN) it checks that every
// field is touched under the buffer's lock; under AddressSanitizer
// (CORVEL_SANITIZE) a writer that went on with counts read before its quota
// call would copy out of, or into, storage a release had freed, and be
// caught there.  Either way the quota must come back to zero and nothing may
// be stored once the samples are released.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "TestQuotaManager.hpp"
#include "engine/audio/AudioRecordingBuffer.hpp"
#include "runtime/HeldReference.hpp"

namespace
{

constexpr int kRounds = 60;
constexpr int kWriters = 3;
// Writes each writer makes after it has seen the buffer released, so writes
// after release are always attempted.
constexpr int kWritesAfterRelease = 50;

struct RoundResult
{
    uint64_t allocatedAfter = 0;
    uint64_t usedAfter = 0;
    bool liveAfter = true;
};

// One buffer, kWriters writers, and a closer that finalizes (every other
// round) and releases while they write.  The quota is small, so growth keeps
// asking for it and the writers spend their time in the window where the
// lock is let go.
RoundResult raceOnce(TestQuotaManager& quota, int round)
{
    auto buffer = HeldReference<AudioRecordingBuffer>::hold(new AudioRecordingBuffer());
    buffer->setQuotaManager(&quota);
    // 100 Hz grows 500 samples a step: many steps, many quota calls.
    buffer->setFormat(100, 1);
    if (round % 3 == 2) {
        buffer->setEventLimitBytes(4000);
    }

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w]() {
            const std::vector<int16_t> block(37 + 13 * static_cast<size_t>(w), static_cast<int16_t>(w + 1));
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            int afterRelease = 0;
            while (afterRelease < kWritesAfterRelease) {
                buffer->write(block.data(), block.size());
                if (!buffer->isLive()) {
                    afterRelease += 1;
                }
            }
        });
    }
    std::thread closer([&]() {
        while (ready.load() < kWriters) {
            std::this_thread::yield();
        }
        go.store(true);
        for (int i = 0; i < 20 + round % 7 * 15; ++i) {
            std::this_thread::yield();
        }
        if (round % 2 == 0) {
            buffer->finalize();
            std::this_thread::yield();
        }
        buffer->releaseSamples();
    });
    closer.join();
    for (std::thread& writer : writers) {
        writer.join();
    }
    RoundResult result;
    result.allocatedAfter = buffer->allocatedCount();
    result.usedAfter = buffer->usedCount();
    result.liveAfter = buffer->isLive();
    return result;
}

} // namespace

TEST(RecordingBufferStressTest, WritesRacingReleaseAndFinalizeLeaveNoQuotaAndNoStorage)
{
    TestQuotaManager quota(64 * 1024);
    quota.yieldInGrant = true;
    for (int round = 0; round < kRounds; ++round) {
        const RoundResult result = raceOnce(quota, round);
        ASSERT_FALSE(result.liveAfter) << "round " << round;
        ASSERT_EQ(result.allocatedAfter, 0u) << "round " << round;
        ASSERT_EQ(result.usedAfter, 0u) << "round " << round;
        ASSERT_EQ(quota.inUse(), 0u) << "round " << round;
    }
    EXPECT_EQ(quota.negativeReleases(), 0u);
    // The races did reach the quota manager.
    EXPECT_GT(quota.grants(), static_cast<size_t>(kRounds));
}
