#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TestQuotaManager.hpp"
#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/audio/RiffFile.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

namespace
{

const char* const kTag = AudioRecordingBuffer::kTag;

// Distinct samples from `first` on, so a test can tell which survived.
std::vector<int16_t> ramp(size_t count, size_t first)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>((first + i) % 30011);
    }
    return samples;
}

std::vector<int16_t> held(const AudioRecordingBuffer& buffer)
{
    std::vector<int16_t> copy;
    buffer.read([&](const int16_t* samples, size_t count) {
        if (samples != nullptr) {
            copy.assign(samples, samples + count);
        }
    });
    return copy;
}

// Writes `blocks` blocks of `blockSize` consecutive ramp samples, starting
// where *written left off; returns the allocated counts seen after each.
std::vector<uint64_t> writeBlocks(AudioRecordingBuffer& buffer, size_t blocks, size_t blockSize, size_t* written)
{
    std::vector<uint64_t> allocated;
    for (size_t b = 0; b < blocks; ++b) {
        const std::vector<int16_t> block = ramp(blockSize, *written);
        buffer.write(block.data(), block.size());
        *written += blockSize;
        allocated.push_back(buffer.allocatedCount());
    }
    return allocated;
}

std::string growthWarning(const AudioRecordingBuffer& buffer, int line, size_t alloc, const char* what)
{
    char text[256];
    std::snprintf(text, sizeof(text), "{%p} void AudioRecordingBuffer::write(const int16_t*, size_t)/%d alloc=%zu - %s",
                  static_cast<const void*>(&buffer), line, alloc, what);
    return text;
}

} // namespace

// A recording sized to nothing never stores, and says so once only: the
// capture path calls every 20 ms and must not flood the log.
TEST(RecordingBufferTest, FixedBufferOfNoSizeWarnsOnceAndStoresNothing)
{
    CapturingLogger log;
    AudioRecordingBuffer buffer;
    buffer.setFormat(16000, 2);
    buffer.setFixedCapacityMs(0);
    const std::vector<int16_t> block = ramp(640, 0);
    for (int i = 0; i < 25; ++i) {
        buffer.write(block.data(), block.size());
    }
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag, "fixed-size buffer has no size - not saving recording"), 1u);
    EXPECT_EQ(buffer.allocatedCount(), 0u);
    EXPECT_EQ(buffer.usedCount(), 0u);
}

// Growth is five seconds of one channel whatever the channel count, and
// what was written survives every reallocation in order.
TEST(RecordingBufferTest, GrowableBufferGrowsInStepsOfFiveSecondsOfOneChannel)
{
    struct Row
    {
        int32_t rate;
        int32_t channels;
        uint64_t step;
    };
    for (const Row& row : {Row{8000, 1, 40000}, Row{8000, 2, 40000}, Row{16000, 2, 80000}}) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz x" + std::to_string(row.channels));
        CapturingLogger log;
        AudioRecordingBuffer buffer;
        buffer.setFormat(row.rate, row.channels);
        size_t written = 0;
        const std::vector<uint64_t> allocated = writeBlocks(buffer, 7 * row.step / 1000, 1000, &written);
        uint64_t previous = 0;
        for (uint64_t now : allocated) {
            EXPECT_TRUE(now == previous || now == previous + row.step) << previous << " -> " << now;
            previous = now;
        }
        EXPECT_EQ(allocated.back(), 7 * row.step);
        EXPECT_EQ(buffer.usedCount(), written);
        EXPECT_EQ(held(buffer), ramp(written, 0));
        EXPECT_FALSE(buffer.wasDropped());
        EXPECT_EQ(log.size(), 0u);
    }
}

// The event limit caps growth at half its bytes in samples: the last step
// shrinks to fit, then the buffer keeps the newest audio it can hold.
TEST(RecordingBufferTest, EventLimitShrinksTheLastStepThenDiscardsTheOldest)
{
    CapturingLogger log;
    AudioRecordingBuffer buffer;
    buffer.setFormat(8000, 1);
    buffer.setEventLimitBytes(100000);
    size_t written = 0;
    writeBlocks(buffer, 40, 1000, &written);
    ASSERT_EQ(buffer.allocatedCount(), 40000u);
    EXPECT_EQ(log.size(), 0u);

    writeBlocks(buffer, 1, 1000, &written);
    EXPECT_EQ(buffer.allocatedCount(), 50000u);
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag, growthWarning(buffer, 132, 40000, "toGrow resized")), 1u);

    writeBlocks(buffer, 9, 1000, &written);
    ASSERT_EQ(buffer.usedCount(), 50000u);
    EXPECT_FALSE(buffer.wasDropped());
    const std::string limitWarning = growthWarning(buffer, 137, 50000, "cannot grow because of event-level limit");
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag, limitWarning), 0u);

    writeBlocks(buffer, 3, 1000, &written);
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag, limitWarning), 3u);
    EXPECT_EQ(buffer.allocatedCount(), 50000u);
    EXPECT_EQ(buffer.usedCount(), 50000u);
    EXPECT_TRUE(buffer.wasDropped());
    EXPECT_EQ(held(buffer), ramp(50000, written - 50000));
}

// A full fixed buffer keeps the newest samples; a block it could never hold
// is abandoned whole and leaves the buffer as it was.
TEST(RecordingBufferTest, FixedBufferKeepsTheNewestAndAbandonsABlockLargerThanItself)
{
    CapturingLogger log;
    AudioRecordingBuffer buffer;
    buffer.setFormat(8000, 1);
    buffer.setFixedCapacityMs(10);
    ASSERT_EQ(buffer.allocatedCount(), 80u);

    size_t written = 0;
    writeBlocks(buffer, 1, 50, &written);
    const std::vector<int16_t> tooLarge = ramp(100, 5000);
    buffer.write(tooLarge.data(), tooLarge.size());
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag,
                        "buffer too small for write - abandoning, _allocatedCount=80, _usedCount=50, "
                        "samplesToThrowAway=70"),
              1u);
    EXPECT_EQ(buffer.usedCount(), 50u);
    EXPECT_EQ(held(buffer), ramp(50, 0));
    EXPECT_FALSE(buffer.wasDropped());

    writeBlocks(buffer, 2, 50, &written);  // 150 written into 80
    EXPECT_EQ(buffer.allocatedCount(), 80u);
    EXPECT_EQ(held(buffer), ramp(80, 70));
    EXPECT_TRUE(buffer.wasDropped());
    EXPECT_EQ(log.size(), 1u);
}

// The rate counts whole samples per millisecond, so 44.1 kHz holds 44 per
// ms per channel.
TEST(RecordingBufferTest, FixedCapacityCountsWholeSamplesPerMillisecond)
{
    struct Row
    {
        int32_t rate;
        int32_t channels;
        uint64_t ms;
        uint64_t capacity;
    };
    for (const Row& row : {Row{16000, 2, 1000, 32000}, Row{8000, 1, 60000, 480000}, Row{44100, 2, 1000, 88000},
                           Row{16000, 2, 0, 0}, Row{0, 2, 1000, 0}}) {
        AudioRecordingBuffer buffer;
        buffer.setFormat(row.rate, row.channels);
        buffer.setFixedCapacityMs(row.ms);
        EXPECT_EQ(buffer.allocatedCount(), row.capacity) << row.rate << " Hz x" << row.channels << ", " << row.ms;
        EXPECT_TRUE(buffer.isFixedSize());
    }
}

// Finalized audio stays readable and refuses writes aloud; released audio
// is gone and refuses them silently, keeping only its count.
TEST(RecordingBufferTest, WritesAfterFinalizeWarnAndAfterReleaseAreSilent)
{
    CapturingLogger log;
    AudioRecordingBuffer buffer;
    buffer.setFormat(16000, 2);
    buffer.setFixedCapacityMs(1000);
    size_t written = 0;
    writeBlocks(buffer, 10, 640, &written);

    buffer.finalize();
    const std::vector<int16_t> late = ramp(640, 9999);
    buffer.write(late.data(), late.size());
    buffer.write(late.data(), late.size());
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag, "attempt to write to an already-finalized audio recording"), 2u);
    EXPECT_EQ(held(buffer), ramp(6400, 0));
    EXPECT_EQ(buffer.durationMs(), 200u);

    buffer.releaseSamples();
    log.clear();
    buffer.write(late.data(), late.size());
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(buffer.isLive());
    EXPECT_EQ(buffer.usedCount(), 0u);
    EXPECT_EQ(buffer.allocatedCount(), 0u);
    EXPECT_EQ(buffer.sampleCount(), 6400u);
    EXPECT_EQ(buffer.durationMs(), 200u);
    EXPECT_TRUE(held(buffer).empty());
}

// Keep protects samples a saver is reading from a release; destruction
// releases regardless, so the quota always comes back.
TEST(RecordingBufferTest, KeepHoldsOffReleaseButNotDestruction)
{
    TestQuotaManager quota(1 << 20);
    auto buffer = HeldReference<AudioRecordingBuffer>::hold(new AudioRecordingBuffer());
    buffer->setQuotaManager(&quota);
    buffer->setFormat(8000, 1);
    size_t written = 0;
    writeBlocks(*buffer.get(), 3, 160, &written);
    ASSERT_EQ(quota.inUse(), 80000u);

    buffer->setKeep(true);
    buffer->releaseSamples();
    EXPECT_TRUE(buffer->isLive());
    EXPECT_EQ(held(*buffer.get()), ramp(480, 0));
    EXPECT_EQ(quota.inUse(), 80000u);

    buffer.reset();
    EXPECT_EQ(quota.inUse(), 0u);
    EXPECT_EQ(quota.negativeReleases(), 0u);
}

// Under a quota manager the buffer grows by what is granted: a partial
// grant grows it less, a zero grant not at all, and it then keeps the newest
// audio.  Release gives back exactly what was granted.
TEST(RecordingBufferTest, QuotaManagerGrantsLimitGrowth)
{
    CapturingLogger log;
    TestQuotaManager quota(100000);
    AudioRecordingBuffer buffer;
    buffer.setQuotaManager(&quota);
    buffer.setFormat(8000, 1);
    size_t written = 0;
    writeBlocks(buffer, 40, 1000, &written);
    EXPECT_EQ(buffer.allocatedCount(), 40000u);
    EXPECT_EQ(quota.inUse(), 80000u);

    writeBlocks(buffer, 10, 1000, &written);
    EXPECT_EQ(buffer.allocatedCount(), 50000u);
    EXPECT_EQ(log.count(ILogger::Level::warning, TestQuotaManager::kTag,
                        "allocateQuotaBytes had a request for 80000 bytes but we're low on available space - 20000 "
                        "returned"),
              1u);

    writeBlocks(buffer, 2, 1000, &written);
    EXPECT_EQ(log.count(ILogger::Level::error, TestQuotaManager::kTag,
                        "allocateQuotaBytes had a request for 80000 bytes but we're out of available space - 0 "
                        "returned"),
              2u);
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag,
                        growthWarning(buffer, 170, 50000, "cannot grow because quota manager disallowed it")),
              2u);
    EXPECT_EQ(buffer.allocatedCount(), 50000u);
    EXPECT_EQ(held(buffer), ramp(50000, written - 50000));

    buffer.releaseSamples();
    EXPECT_EQ(quota.inUse(), 0u);
    EXPECT_EQ(quota.negativeReleases(), 0u);
}

// A fixed size is what the manager grants; sizing again first gives back
// what the buffer held before, so repeated sizing never leaks quota.
TEST(RecordingBufferTest, FixedCapacityUnderQuotaIsTheGrantAndResizingGivesBackTheOld)
{
    TestQuotaManager quota(40000);
    AudioRecordingBuffer buffer;
    buffer.setQuotaManager(&quota);
    buffer.setFormat(16000, 2);
    buffer.setFixedCapacityMs(1000);  // asks 64000 bytes
    EXPECT_EQ(buffer.allocatedCount(), 20000u);
    EXPECT_EQ(quota.inUse(), 40000u);

    buffer.setFixedCapacityMs(250);  // 8000 samples
    EXPECT_EQ(buffer.allocatedCount(), 8000u);
    EXPECT_EQ(quota.inUse(), 16000u);

    TestQuotaManager second(1 << 20);  // outlives the buffer it meters
    AudioRecordingBuffer grown;
    grown.setQuotaManager(&second);
    grown.setFormat(8000, 1);
    size_t written = 0;
    writeBlocks(grown, 1, 160, &written);
    ASSERT_EQ(second.inUse(), 80000u);
    grown.setFixedCapacityMs(1000);
    EXPECT_EQ(second.inUse(), 16000u);
    EXPECT_EQ(grown.usedCount(), 0u);
}

// What may run while a writer waits for its quota with the lock let go: a
// release (the storage is freed), a finalize (a saver reads the samples) or
// another writer's growth (the size changed).  The waiting writer must see
// the change and hand its grant back; otherwise it copies from freed
// storage, writes into a finalized buffer, or leaks a grant.  Its block is
// then judged against the buffer as it now is: a released buffer ignores it
// as any later write, a finalized one refuses it with the warning, and one
// that another writer grew stores it, in the room that growth made or in a
// growth of its own when that room is already taken.  That block was never
// refused, so dropping it lost audio that nothing logged.
TEST(RecordingBufferTest, WriterWaitingForQuotaJudgesItsBlockAgainstTheBufferAsItNowIs)
{
    enum class Change
    {
        released,
        finalized,
        regrownWithRoom,
        regrownAndFilled,
    };
    struct Case
    {
        const char* name;
        Change change;
        size_t otherCount;          // samples the other writer adds meanwhile
        uint64_t allocatedAfter;    // 0: released
        bool blockStored;
        size_t finalizedWarnings;
    } cases[] = {
        {"released", Change::released, 0, 0, false, 0},
        {"finalized", Change::finalized, 0, 40000, false, 1},
        {"regrown, room left", Change::regrownWithRoom, 1000, 80000, true, 0},
        {"regrown and filled", Change::regrownAndFilled, 40000, 120000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        TestQuotaManager quota(1 << 20);
        AudioRecordingBuffer buffer;
        buffer.setQuotaManager(&quota);
        buffer.setFormat(8000, 1);
        size_t written = 0;
        writeBlocks(buffer, 40, 1000, &written);  // exactly full at 40000
        ASSERT_EQ(quota.inUse(), 80000u);

        const std::vector<int16_t> other = ramp(c.otherCount, 60000);
        quota.duringGrant = [&]() {
            switch (c.change) {
            case Change::released:
                buffer.releaseSamples();
                break;
            case Change::finalized:
                buffer.finalize();
                break;
            case Change::regrownWithRoom:
            case Change::regrownAndFilled:
                buffer.write(other.data(), other.size());
                break;
            }
        };
        const std::vector<int16_t> block = ramp(1000, written);
        buffer.write(block.data(), block.size());
        EXPECT_EQ(quota.negativeReleases(), 0u);
        EXPECT_EQ(buffer.allocatedCount(), c.allocatedAfter);
        EXPECT_EQ(quota.inUse(), c.allocatedAfter * 2);
        EXPECT_EQ(log.count(ILogger::Level::warning, kTag, "attempt to write to an already-finalized audio recording"),
                  c.finalizedWarnings);
        EXPECT_FALSE(buffer.wasDropped());

        if (c.change == Change::released) {
            EXPECT_EQ(buffer.sampleCount(), 40000u);
        } else {
            std::vector<int16_t> expected = ramp(40000, 0);
            expected.insert(expected.end(), other.begin(), other.end());
            if (c.blockStored) {
                expected.insert(expected.end(), block.begin(), block.end());
            }
            EXPECT_EQ(held(buffer), expected);
        }
        buffer.releaseSamples();
        EXPECT_EQ(quota.inUse(), 0u);
    }
}

// Sizing waits for its quota the same way: a release meanwhile sends the
// grant back and leaves no storage behind.
TEST(RecordingBufferTest, SizingWaitingForQuotaGivesTheGrantBackWhenReleased)
{
    TestQuotaManager quota(1 << 20);
    AudioRecordingBuffer buffer;
    buffer.setQuotaManager(&quota);
    buffer.setFormat(16000, 2);
    quota.duringGrant = [&]() { buffer.releaseSamples(); };
    buffer.setFixedCapacityMs(1000);
    EXPECT_EQ(quota.inUse(), 0u);
    EXPECT_FALSE(buffer.isLive());
    EXPECT_EQ(buffer.allocatedCount(), 0u);
}

// Audio already on disk is described without holding it.
TEST(RecordingBufferTest, StoredAudioReportsItsCountAndDuration)
{
    AudioRecordingBuffer stored(AudioRecordingBuffer::StoredAudio{48000, 16000, 2});
    EXPECT_FALSE(stored.isLive());
    EXPECT_EQ(stored.sampleCount(), 48000u);
    EXPECT_EQ(stored.durationMs(), 1500u);
    const std::vector<int16_t> block = ramp(10, 0);
    stored.write(block.data(), block.size());
    EXPECT_EQ(stored.usedCount(), 0u);
}

// A save writes what is held; once the samples are gone (released after an
// event was stored, or never held by a buffer describing stored audio) a
// save must not replace the stored file with an empty recording.
TEST(RecordingBufferTest, SaveWritesTheHeldSamplesAndLeavesTheFileOnceReleased)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("event.wav");
    const std::vector<int16_t> audio = ramp(1600, 7);

    AudioRecordingBuffer buffer;
    buffer.setFormat(8000, 1);
    buffer.write(audio.data(), audio.size());
    buffer.finalize();
    ASSERT_TRUE(buffer.saveAsRiff(path.c_str(), "{}", nullptr));
    buffer.releaseSamples();
    AudioRecordingBuffer stored(AudioRecordingBuffer::StoredAudio{1600, 8000, 1});

    struct Row
    {
        const char* name;
        AudioRecordingBuffer& buffer;
    };
    const Row rows[] = {{"released after the save", buffer}, {"describing stored audio", stored}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogger log;
        EXPECT_FALSE(row.buffer.saveAsRiff(path.c_str(), "{}", nullptr));
        EXPECT_EQ(log.texts(ILogger::Level::error, kTag).size(), 1u);
        std::vector<int16_t> samples;
        ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, &samples, nullptr, nullptr, nullptr, false,
                                        nullptr, nullptr));
        EXPECT_EQ(samples, audio);
    }
}
