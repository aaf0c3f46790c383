/*
 * Exercises the capture side of AudioInput: sharing encoders between targets, asking targets
 * before encoding, and delivering blocks and frames. The fixture registers and unregisters targets
 * on the engine's main queue, while blocks are handed in from the test thread. Targets and
 * encoders record what reaches them without a lock, so a test reads those records only after
 * waiting for the queue. Each encoder also enters itself in a list on creation and leaves it on
 * deletion, which lets tests observe encoder lifetime.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

using namespace AudioDeviceTest;

namespace
{

class TestInput : public AudioInput
{
};

class AudioInputTest : public ::testing::Test
{
protected:
    AudioInputTest()
    {
        // Codec key 1 frames 80 samples, key 2 frames 40 (two frames per
        // 80-sample block), key 9 cannot be created.
        engine.encoderFactory = [this](uint32_t key, bool /*option*/) -> IEncoder* {
            if (key == 9) {
                return nullptr;
            }
            // The list holds live encoders in creation order, so at(0) belongs to the first
            // registered codec.
            auto* encoder = new RawFrameEncoder(key == 2 ? 40 : 80, &encoders);
            // At 8000 Hz mono a block of 80 samples lasts 10 ms, although targets ask for a
            // framing of 20. RawFrameEncoder cuts by its own sample count, so one block already
            // completes a frame.
            encoder->setInternalFormat(8000, 1);
            encoder->setSampleRate(8000);
            encoder->setChannels(1);
            return encoder;
        };
        input = HeldReference<TestInput>::hold(new TestInput());
        input->setEngine(&engine);
        input->setInternalFormat(8000, 1);
        input->setSampleRate(8000);
        input->setChannels(1);
    }
    ~AudioInputTest() override
    {
        // Deleting an encoder erases it from encoders, so this runs while that list and the
        // engine's queue still exist.
        engine.onQueue([&]() { input->unregisterAllNotificationTargets(); });
    }

    // Registers on the main queue and waits, so the locals captured by reference are filled before
    // they are read. Returns the number of registered targets after the call; added and failed may
    // be null.
    size_t registerTarget(RecordingTarget& target, bool* added = nullptr, bool* failed = nullptr)
    {
        size_t count = 0;
        bool addedValue = false;
        bool failedValue = false;
        engine.onQueue([&]() { count = input->registerNotificationTarget(&target, &addedValue, &failedValue); });
        if (added != nullptr) {
            *added = addedValue;
        }
        if (failed != nullptr) {
            *failed = failedValue;
        }
        return count;
    }

    // Counterpart of registerTarget, with the same wait. Returns how many targets remain; removed
    // may be null.
    size_t unregisterTarget(RecordingTarget& target, bool* removed = nullptr)
    {
        size_t count = 0;
        bool removedValue = false;
        engine.onQueue([&]() { count = input->unregisterNotificationTarget(&target, &removedValue); });
        if (removed != nullptr) {
            *removed = removedValue;
        }
        return count;
    }

    // Captures one block and waits until the chain has run it.
    void capture(const std::vector<int16_t>& samples)
    {
        // Called from the test thread, unlike registration. The empty drain task queues behind the
        // block's task, so its completion shows that the block was handled.
        input->notifyTargets(samples.data(), samples.size());
        engine.drain();
    }

    // Members are destroyed in reverse order: input goes first, then encoders, then the engine,
    // and the logger last. Encoders still owned by input need the list when they are deleted.
    CapturingLogger logger;
    TestEngine engine{8000, 1};
    std::vector<RawFrameEncoder*> encoders;
    HeldReference<TestInput> input;
};

// Builds a rising ramp, so shifted or swapped samples show up: block(80, 500) holds 500 to 579.
std::vector<int16_t> block(size_t count, int16_t start)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(start + static_cast<int16_t>(i));
    }
    return samples;
}

// Keeps the host's byte order, as the raw encoder's own memcpy does, so frames can be compared
// byte for byte.
std::vector<uint8_t> bytesOf(const int16_t* samples, size_t count)
{
    std::vector<uint8_t> bytes(count * sizeof(int16_t));
    std::memcpy(bytes.data(), samples, bytes.size());
    return bytes;
}

// Counts matching lines rather than occurrences, and only those logged under "AudioInput" at the
// given level.
size_t linesContaining(CapturingLogger& logger, ILogger::Level level, const std::string& text)
{
    size_t found = 0;
    for (const std::string& line : logger.texts(level, "AudioInput")) {
        found += line.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
}

} // namespace

TEST_F(AudioInputTest, TargetsWithTheSameCodecShareOneEncoder)
{
    RecordingTarget first(1, 20);
    RecordingTarget second(1, 20);
    bool added = false;
    EXPECT_EQ(registerTarget(first, &added), 1u);
    EXPECT_TRUE(added);
    EXPECT_EQ(registerTarget(second, &added), 2u);
    EXPECT_TRUE(added);
    EXPECT_EQ(input->getEncoderCount(), 1u);
    EXPECT_EQ(engine.createdKeys, (std::vector<uint32_t>{1}));
    EXPECT_EQ(linesContaining(logger, ILogger::Level::debug, "added encoder 1 / 20 / "), 1u);
    // Both are told the shared encoder's figures.
    EXPECT_EQ(first.info, (std::vector<uint16_t>{99, 8, 20, 0}));
    // In {99, 8, 20, 0}, the payload type 99 and multiplier 8 come from the RawFrameEncoder
    // constructor, 20 is the framing and 0 the block count.
    EXPECT_EQ(second.info, first.info);
    EXPECT_DOUBLE_EQ(second.txIntervalMs, 20.0);

    const auto samples = block(80, 1);
    capture(samples);
    ASSERT_EQ(first.frames.size(), 1u);
    ASSERT_EQ(second.frames.size(), 1u);
    EXPECT_EQ(first.frames[0].bytes, bytesOf(samples.data(), 80));
    EXPECT_EQ(second.frames[0].bytes, first.frames[0].bytes);
    EXPECT_EQ(first.frames[0].samplesCovered, 80u);
}

// With a block count set, framing drops out of the comparison: {1, 20, 2} and {1, 60, 2} share one
// encoder. With block count 0, framings 20 and 60 need two.
TEST_F(AudioInputTest, SharingKeyIsCodecFramingAndBlockCount)
{
    struct Row
    {
        const char* name;
        RecordingTarget a;
        RecordingTarget b;
        size_t encoders;
    };
    // Targets are registered by address, so every row is in place before the loop starts; growing
    // the vector later would move them.
    std::vector<Row> rows;
    rows.push_back({"same codec, block count 2, framings 20 and 60", {1, 20, 2}, {1, 60, 2}, 1});
    rows.push_back({"same codec, framings 20 and 60", {1, 20}, {1, 60}, 2});
    rows.push_back({"same framing, codecs 1 and 2", {1, 20}, {2, 20}, 2});
    rows.push_back({"same codec and framing, block counts 0 and 2", {1, 20}, {1, 20, 2}, 2});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        registerTarget(row.a);
        EXPECT_EQ(registerTarget(row.b), 2u);
        EXPECT_EQ(input->getEncoderCount(), row.encoders);
        // Empties the input for the next row, whose second registration expects a count of exactly
        // 2.
        engine.onQueue([&]() { input->unregisterAllNotificationTargets(); });
        EXPECT_TRUE(encoders.empty());
    }
}

TEST_F(AudioInputTest, LastTargetOfAnEncoderTakesItAlong)
{
    RecordingTarget first(1, 20);
    RecordingTarget second(1, 20);
    registerTarget(first);
    registerTarget(second);
    RawFrameEncoder* shared = encoders.at(0);
    bool removed = false;
    EXPECT_EQ(unregisterTarget(first, &removed), 1u);
    EXPECT_TRUE(removed);
    EXPECT_EQ(encoders.size(), 1u);
    EXPECT_EQ(linesContaining(logger, ILogger::Level::debug, "deleting encoder"), 0u);
    // The expected text is formatted while the encoder still exists, because the next call deletes
    // it.
    char expected[64];
    std::snprintf(expected, sizeof(expected), "deleting encoder %p", static_cast<void*>(shared));
    EXPECT_EQ(unregisterTarget(second, &removed), 0u);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(encoders.empty());
    EXPECT_EQ(linesContaining(logger, ILogger::Level::debug, expected), 1u);
    EXPECT_EQ(unregisterTarget(second, &removed), 0u);
    EXPECT_FALSE(removed);
}

TEST_F(AudioInputTest, DuplicateAndFailedRegistrationsChangeNothing)
{
    RecordingTarget target(1, 20);
    bool added = false;
    bool failed = true;
    registerTarget(target);
    EXPECT_EQ(registerTarget(target, &added, &failed), 1u);
    EXPECT_FALSE(added);
    EXPECT_FALSE(failed);
    EXPECT_EQ(target.infoCalls, 1);
    EXPECT_EQ(linesContaining(logger, ILogger::Level::fatal, "already subscribed!"), 1u);

    RecordingTarget broken(9, 30);
    // A failed encoder creation reports added and failed together while the count stays at 1, so
    // added alone does not prove that a target is registered.
    EXPECT_EQ(registerTarget(broken, &added, &failed), 1u);
    EXPECT_TRUE(added);
    EXPECT_TRUE(failed);
    EXPECT_EQ(input->getEncoderCount(), 1u);
    EXPECT_EQ(broken.infoCalls, 0);
    EXPECT_EQ(logger.texts(ILogger::Level::error, "AudioInput"), (std::vector<std::string>{"cannot create encoder 9 / 30"}));
    // The failed target is not registered: blocks do not reach it.
    capture(block(80, 0));
    EXPECT_TRUE(broken.blocks.empty());
    EXPECT_EQ(target.blocks.size(), 1u);
}

TEST_F(AudioInputTest, EncoderThatDoesNotStartIsACreationFailure)
{
    // Hides the fixture's logger, so the error line checked below is read from this one.
    CapturingLogger logger;
    // Key 7 makes an encoder that refuses to start (a framing it cannot
    // cut, a resampler it cannot size).
    std::vector<RawFrameEncoder*> alive;
    engine.encoderFactory = [&alive](uint32_t key, bool /*option*/) -> IEncoder* {
        auto* encoder = new RawFrameEncoder(80, &alive);
        encoder->startAccepted = key != 7;
        return encoder;
    };
    RecordingTarget target(7, 20);
    bool added = false;
    bool failed = false;
    EXPECT_EQ(registerTarget(target, &added, &failed), 0u);
    EXPECT_TRUE(failed);
    EXPECT_EQ(input->getEncoderCount(), 0u);
    EXPECT_TRUE(alive.empty());  // the refused encoder is deleted, not kept
    EXPECT_EQ(target.infoCalls, 0);
    EXPECT_EQ(logger.texts(ILogger::Level::error, "AudioInput"), (std::vector<std::string>{"cannot create encoder 7 / 20"}));
    RecordingTarget working(1, 20);
    EXPECT_EQ(registerTarget(working, &added, &failed), 1u);
    EXPECT_FALSE(failed);
    capture(block(80, 0));
    EXPECT_TRUE(target.blocks.empty());
    EXPECT_EQ(working.frames.size(), 1u);
    // The encoder's destructor erases it from alive, a local of this test. Waiting for the
    // fixture's destructor would touch that list after its end.
    engine.onQueue([&]() { input->unregisterAllNotificationTargets(); });
}

TEST_F(AudioInputTest, BlockReachesEveryTargetOnTheMainQueueWithoutDetectorVerdict)
{
    RecordingTarget a(1, 20);
    RecordingTarget b(2, 20);
    registerTarget(a);
    registerTarget(b);
    const auto samples = block(80, 10);
    capture(samples);
    for (RecordingTarget* target : {&a, &b}) {
        ASSERT_EQ(target->blocks.size(), 1u);
        EXPECT_EQ(target->blocks[0], samples);
        // The verdict passed with each block is 0, and the encoded frames carry the same value.
        EXPECT_EQ(target->preEncodeVad, (std::vector<int>{0}));
        EXPECT_TRUE(target->onMainQueue);
    }
    ASSERT_EQ(b.frames.size(), 2u);  // two 40-sample frames, in order
    EXPECT_EQ(b.frames[0].bytes, bytesOf(samples.data(), 40));
    EXPECT_EQ(b.frames[1].bytes, bytesOf(samples.data() + 40, 40));
    EXPECT_EQ(b.frames[1].vadResult, 0);
}

TEST_F(AudioInputTest, EncodingFollowsThePreEncodeAnswers)
{
    TestSupport::TempDir dir;
    ASSERT_TRUE(input->openPcmFile(dir.file("dump.pcm").c_str()));
    RecordingTarget a(1, 20);
    RecordingTarget b(2, 20);
    registerTarget(a);
    registerTarget(b);
    a.wantsBlocks = false;
    b.wantsBlocks = false;
    capture(block(80, 0));
    // Both were asked; nobody wanted it: no dump, no encoding.
    EXPECT_EQ(a.blocks.size(), 1u);
    EXPECT_EQ(b.blocks.size(), 1u);
    EXPECT_EQ(encoders.at(0)->appended + encoders.at(1)->appended, 0u);

    // One entry's target wants it: both entries' encoders are fed.
    a.wantsBlocks = true;
    // Target b still declines, yet its encoder is fed and yields two frames: one acceptance among
    // the targets decides for the whole block.
    const auto samples = block(80, 500);
    capture(samples);
    EXPECT_EQ(encoders.at(0)->appended, 80u);
    EXPECT_EQ(encoders.at(1)->appended, 80u);
    EXPECT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(b.frames.size(), 2u);
    input->closePcmFile();
    // The dump holds only the ramp from 500, so the declined block was not written.
    EXPECT_EQ(TestSupport::readBytes(dir.file("dump.pcm")), bytesOf(samples.data(), samples.size()));
}

TEST_F(AudioInputTest, LostBlocksGiveBackBuffersAndReferences)
{
    RecordingTarget target(1, 20);
    registerTarget(target);
    // Without a buffer the block is dropped before any target is asked.
    engine.refuseBuffers = true;
    capture(block(80, 0));
    EXPECT_TRUE(target.blocks.empty());
    engine.refuseBuffers = false;

    {
        // The blocker's task is already running when its constructor returns, so clearing pending
        // tasks cannot remove it and its destructor's wait can end.
        QueueBlocker blocker(engine.queue);
        const auto samples = block(80, 0);
        // Calls notifyTargets directly, since the drain in capture would wait behind the blocker
        // forever.
        input->notifyTargets(samples.data(), samples.size());
        EXPECT_EQ(engine.activeBuffers(), 1u);
        EXPECT_EQ(input->getReferenceCount(), 2);
        // The pending block holds one buffer and one extra reference to the input. Discarding its
        // task unrun must return both, taking the counts from 1 and 2 to 0 and 1.
        engine.queue.clearPendingTasks();
        EXPECT_EQ(engine.activeBuffers(), 0u);
        EXPECT_EQ(input->getReferenceCount(), 1);
    }
    engine.drain();
    EXPECT_TRUE(target.blocks.empty());
    capture(block(80, 0));
    EXPECT_EQ(target.blocks.size(), 1u);
    EXPECT_EQ(engine.activeBuffers(), 0u);
}

TEST_F(AudioInputTest, MonoBecomesInterleavedPairs)
{
    const int16_t mono[] = {1, -2, 3};
    size_t count = 3;
    // One channel needs no conversion, so the caller's own pointer comes back.
    EXPECT_EQ(input->convertToInternalChannels(1, mono, &count), mono);
    EXPECT_EQ(count, 3u);
    // The count is read and rewritten as a total over both channels: 3 mono samples become 6.
    const int16_t* stereo = input->convertToInternalChannels(2, mono, &count);
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(std::vector<int16_t>(stereo, stereo + 6), (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
}
