/*
 * Drives an audio output through a recording speaker and checks what it mixes, when it starts and
 * stops, and what it reports back to the device. Sources with fixed samples go in through
 * addSource, and the result is read either directly from mixSources or through pollIntoV2, which
 * hands the mix to the engine's main queue. Tests that use the queue block it to inspect work
 * still waiting, then drain it before reading results. The speaker keeps plain pointers to sources
 * owned by the test, so each test that adds sources removes them before they go out of scope.
 * Reference counts are compared with 1, the test's own handle, to show that queued work has let go
 * of the speaker.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/audio/Resampler.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"

using namespace AudioDeviceTest;

namespace
{

// A clock the test moves by hand.
class ManualClock : public TaskExecutor::Clock
{
public:
    // Milliseconds times 1,000,000 give nanoseconds, so moving nowMs by 1 is the smallest step a
    // test can take.
    int64_t nowNs() override { return nowMs * 1000000; }
    // Returns at once without touching the time, so the clock moves only when a test changes
    // nowMs.
    void waitFor(CorvelSemaphore& /*wake*/, int64_t /*ms*/) override {}
    int64_t nowMs = 1000000;
};

// Gives the device the same rate and channel count as the internal format, so no conversion is
// needed by default. A test that wants the two to differ sets the device's rate and channels again
// afterwards. The engine may be null for tests that call the speaker directly and post nothing to
// a queue.
HeldReference<RecordingSpeaker> newSpeaker(IAudioDeviceEngine* engine, int rate = 16000, int channels = 2)
{
    // The handle holds the only reference at this point; later checks for a count of 1 rely on
    // that.
    auto speaker = HeldReference<RecordingSpeaker>::hold(new RecordingSpeaker());
    speaker->setEngine(engine);
    speaker->setInternalFormat(rate, channels);
    speaker->setSampleRate(rate);
    speaker->setChannels(channels);
    return speaker;
}

// Settings and audio for one source in a mix row. The percentages are neutral at left 100, right
// 100 and gain 0.
struct SourceSpec
{
    std::vector<int16_t> samples;
    // Upper limit on the samples the source delivers in one poll. With 6 samples and a limit of 4,
    // the last two places in the block have to be filled by the mixer.
    size_t produce;
    bool muted;
    int left;
    int right;
    // A change in percent relative to unity: 0 leaves samples alone, 100 doubles them and -50
    // halves them.
    int gain;
};

struct MixCase
{
    const char* name;
    int channels;
    // Counts single samples, not stereo pairs, so 4 on two channels is two left/right pairs.
    size_t count;
    std::vector<SourceSpec> sources;
    std::vector<int16_t> expected;  // the whole block
    // Equals the requested count even when a source runs short or there are no sources, because
    // the rest is made up with silence.
    size_t expectedResult;
};

// The largest size_t, so the limit never cuts a source short.
constexpr size_t kAll = SIZE_MAX;

} // namespace

// Each row mixes its sources into one block and checks every sample and the
// count reported to the device.
TEST(AudioOutputMix, MixesSourcesWithSaturationAndSettings)
{
    // Clipping happens at each addition, not once on the final sum: 20000 + 20000 is held at
    // 32767, and adding -20000 then gives 12767, where a wide sum would give 20000. Scaling drops
    // the fraction towards zero, so -1001 at 50 percent is -500. In the last row 20000 at gain -50
    // becomes 10000, and 30000 + 10000 clips to 32767.
    const std::vector<MixCase> cases = {
        {"no sources give silence of the full count", 1, 4, {}, {0, 0, 0, 0}, 4},
        {"one neutral source short of the count is padded with zeros",
         1,
         6,
         {{{1, 2, 3, 4, 5, 6}, 4, false, 100, 100, 0}},
         {1, 2, 3, 4, 0, 0},
         6},
        {"full-scale sources clip at both rails instead of wrapping",
         1,
         4,
         {{{32767, -32768, 30000, -30000}, kAll, false, 100, 100, 0},
          {{32767, -32768, 10000, -10000}, kAll, false, 100, 100, 0}},
         {32767, -32768, 32767, -32768},
         4},
        {"three sources sum in order and clip once",
         1,
         3,
         {{{20000, -20000, 1}, kAll, false, 100, 100, 0},
          {{20000, -20000, 2}, kAll, false, 100, 100, 0},
          {{-20000, 20000, 3}, kAll, false, 100, 100, 0}},
         {12767, -12768, 6},
         3},
        {"a muted source alone is silence", 1, 3, {{{100, 200, 300}, kAll, true, 100, 100, 0}}, {0, 0, 0}, 3},
        {"left and right 0 contribute silence",
         2,
         4,
         {{{1000, 1000, 1000, 1000}, kAll, false, 0, 0, 0}, {{1, 2, 3, 4}, kAll, false, 100, 100, 0}},
         {1, 2, 3, 4},
         4},
        {"left 50 right 100 on stereo scales the left samples only",
         2,
         4,
         {{{1000, 1000, -1001, -1001}, kAll, false, 50, 100, 0}},
         {500, 1000, -500, -1001},
         4},
        {"gain 100 doubles and saturates",
         1,
         3,
         {{{20000, -20000, 100}, kAll, false, 100, 100, 100}},
         {32767, -32768, 200},
         3},
        {"a scaled later source adds into the first with saturation",
         1,
         2,
         {{{30000, -30000}, kAll, false, 100, 100, 0}, {{20000, -20000}, kAll, false, 100, 100, -50}},
         {32767, -32768},
         2},
    };
    for (const MixCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto speaker = newSpeaker(nullptr, 16000, row.channels);
        std::vector<std::unique_ptr<FixedSource>> sources;
        for (const SourceSpec& spec : row.sources) {
            auto source = std::make_unique<FixedSource>(spec.samples);
            source->produce = spec.produce;
            source->isMuted = spec.muted;
            source->leftPercent = spec.left;
            source->rightPercent = spec.right;
            source->gainPercent = spec.gain;
            speaker->addSource(source.get());
            sources.push_back(std::move(source));
        }
        // A non-zero fill makes a sample the mixer failed to write show up, above all in the rows
        // that expect silence.
        std::vector<int16_t> block(row.count, 0x5555);
        const size_t result = speaker->mixSources(block.data(), row.count, nullptr, nullptr);
        EXPECT_EQ(result, row.expectedResult);
        EXPECT_EQ(block, row.expected);
        // One mix must make exactly one report to the device. The assertion also guards the index
        // on the next check.
        ASSERT_EQ(speaker->polled.size(), 1u);
        EXPECT_EQ(speaker->polled[0], row.expectedResult);
        // The sources are declared after the speaker and so are destroyed before it; removing them
        // here keeps the speaker from holding pointers to dead objects.
        speaker->removeAllSources();
    }
}

// The first source overwrites the block and the others add to it, so the block needs no clearing
// beforehand. The role goes with the position in the list, not with a particular source.
TEST(AudioOutputMix, FirstSourceWritesLaterSourcesAddInListOrder)
{
    auto speaker = newSpeaker(nullptr, 16000, 1);
    std::vector<FixedSource::Poll> log;
    // The values 1, 2 and 4 make each sum show who took part: 7 is all three once, while a second
    // entry for b would give 9.
    FixedSource a({1, 1}, 1);
    FixedSource b({2, 2}, 2);
    FixedSource c({4, 4}, 3);
    for (FixedSource* source : {&a, &b, &c}) {
        source->log = &log;
        speaker->addSource(source);
    }
    speaker->addSource(&b);  // a second add changes nothing
    std::vector<int16_t> block(2);
    speaker->mixSources(block.data(), 2, nullptr, nullptr);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].id, 1);
    EXPECT_FALSE(log[0].mixInto);
    EXPECT_EQ(log[1].id, 2);
    EXPECT_TRUE(log[1].mixInto);
    EXPECT_EQ(log[2].id, 3);
    EXPECT_TRUE(log[2].mixInto);
    EXPECT_EQ(block, (std::vector<int16_t>{7, 7}));

    // Removing the first makes the next one the writer.
    log.clear();
    speaker->removeSource(&a);
    speaker->mixSources(block.data(), 2, nullptr, nullptr);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].id, 2);
    EXPECT_FALSE(log[0].mixInto);
    // The block still held 7s from the first mix. Getting 2 + 4 = 6 shows that b replaced the old
    // contents instead of adding to them.
    EXPECT_EQ(block, (std::vector<int16_t>{6, 6}));
    // Neither the later additions nor the removal started the device again.
    EXPECT_EQ(speaker->startCalls, 1);
    speaker->removeAllSources();
}

// Settings are read into variables shared by the whole mix: a source that
// leaves them alone is mixed with the previous source's settings.
TEST(AudioOutputMix, SettingsCarryOverToASourceThatLeavesThemAlone)
{
    auto speaker = newSpeaker(nullptr, 16000, 1);
    FixedSource muted({100, 100});
    muted.isMuted = true;
    FixedSource quiet({50, 50});
    quiet.leavesSettings = true;
    speaker->addSource(&muted);
    speaker->addSource(&quiet);
    std::vector<int16_t> block(2, 7);
    EXPECT_EQ(speaker->mixSources(block.data(), 2, nullptr, nullptr), 2u);
    EXPECT_EQ(block, (std::vector<int16_t>{0, 0}));
    // The carried-over mute silences the source but does not skip it: it is still polled once.
    EXPECT_EQ(quiet.polls.load(), 1);
    speaker->removeAllSources();
}

// Four samples of 2 give a level of 4.0, which fits the mean of the squares (16 / 4) and not the
// mean amplitude of 2. The meter sees the mixed audio without a separate call.
TEST(AudioOutputMix, MixFeedsThePowerMeter)
{
    auto speaker = newSpeaker(nullptr, 16000, 1);
    speaker->createPowerMeter(4);
    FixedSource source({2, 2, 2, 2});
    speaker->addSource(&source);
    std::vector<int16_t> block(4);
    speaker->mixSources(block.data(), 4, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(speaker->getPowerLevel(), 4.0);
    speaker->removeAllSources();
}

TEST(AudioOutputSources, FirstSourceStartsTheDeviceAndPreparesTheFormat)
{
    auto speaker = newSpeaker(nullptr, 16000, 2);
    // Sets the device apart from the internal 16000 Hz stereo before the first source arrives,
    // since adding that source is what builds the resampler.
    speaker->setSampleRate(8000);
    speaker->setChannels(1);
    FixedSource a({1});
    FixedSource b({1});
    speaker->addSource(&a);
    EXPECT_EQ(speaker->startCalls, 1);
    ASSERT_NE(speaker->resampler(), nullptr);
    // Output converts from the internal rate to the device rate, so the internal 16000 is the
    // input side.
    EXPECT_EQ(speaker->resampler()->inRate(), 16000);
    EXPECT_EQ(speaker->resampler()->outRate(), 8000);
    speaker->addSource(&b);
    // Adding a source that is already registered leaves the count at 2 and does not start the
    // device again.
    speaker->addSource(&a);
    EXPECT_EQ(speaker->startCalls, 1);
    EXPECT_EQ(speaker->sourceCount(), 2u);
    speaker->removeAllSources();
}

TEST(AudioOutputSources, InactivityStopsTheDeviceOnceAfterFiveSeconds)
{
    CapturingLogger logger;
    // Clock and engine are declared before the speaker so that they outlive it; the speaker is
    // given only their addresses.
    ManualClock clock;
    TestEngine engine;
    auto speaker = newSpeaker(&engine);
    speaker->setClock(&clock);
    speaker->setDeviceId(7);
    FixedSource source({1});
    speaker->addSource(&source);
    speaker->checkForInactivity();  // never a source change yet
    speaker->removeSource(&source);
    // Exactly 5000 ms of idleness is not enough. The device stops only once the limit is passed,
    // at 5001 ms.
    clock.nowMs += 5000;
    speaker->checkForInactivity();
    EXPECT_EQ(speaker->stopCalls, 0);
    clock.nowMs += 1;
    speaker->checkForInactivity();
    EXPECT_EQ(speaker->stopCalls, 1);
    // Another minute without sources must not stop the device a second time, nor add a second log
    // line.
    clock.nowMs += 60000;
    speaker->checkForInactivity();
    EXPECT_EQ(speaker->stopCalls, 1);
    EXPECT_EQ(logger.texts(ILogger::Level::debug, "AudioOutput"),
              (std::vector<std::string>{"stopping audio output device 7 due to inactivity"}));
    // The idle stop happens with no sources registered, so it does not set off the warning that an
    // explicit stop gives further down.
    EXPECT_TRUE(logger.texts(ILogger::Level::warning, "AudioOutput").empty());

    // A new first source starts it again.
    speaker->addSource(&source);
    EXPECT_EQ(speaker->startCalls, 2);
    speaker->stop();
    EXPECT_EQ(logger.texts(ILogger::Level::warning, "AudioOutput"),
              (std::vector<std::string>{"stopping an audio output device that has registered sources"}));
    speaker->removeAllSources();
}

// In pending mode a poll is answered on the calling thread and not through the main queue. Pending
// samples go out as a short block with their real count; with nothing pending, the poll gives
// silence of the full count.
TEST(AudioOutputPending, PendingModeServesThePendingOutputAtOnce)
{
    TestEngine engine(8000, 1);
    auto speaker = newSpeaker(&engine, 8000, 1);
    speaker->setPendingOutputMode(true);
    speaker->start();
    const int16_t three[] = {1, 2, 3};
    speaker->appendPendingOutput(three, 3);
    std::vector<int16_t> block(10, -1);
    speaker->pollIntoV2(block.data(), 10, nullptr, nullptr);
    ASSERT_EQ(speaker->polled, (std::vector<size_t>{3}));
    // Only the 3 samples served are written. The rest of the block keeps its -1, so the reported
    // count is what tells the device how much is valid.
    EXPECT_EQ(block, (std::vector<int16_t>{1, 2, 3, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_FALSE(speaker->onMainQueue[0]);

    speaker->pollIntoV2(block.data(), 10, nullptr, nullptr);
    ASSERT_EQ(speaker->polled, (std::vector<size_t>{3, 10}));
    EXPECT_EQ(block, std::vector<int16_t>(10, 0));
}

// When an append goes over the limit, the oldest samples are dropped: 3200 + 2400 = 5600, which is
// 1600 over 4000. What stays is held[1600] to held[3199], then all 2400 added samples.
TEST(AudioOutputPending, PendingOutputKeepsTheNewestHalfSecond)
{
    TestEngine engine(8000, 1);
    auto speaker = newSpeaker(&engine, 8000, 1);
    speaker->start();  // maximum pending: 8000 x 1 / 2 = 4000 samples
    std::vector<int16_t> held(3200);  // 400 ms
    for (size_t i = 0; i < held.size(); ++i) {
        held[i] = static_cast<int16_t>(i);
    }
    speaker->appendPendingOutput(held.data(), held.size());
    std::vector<int16_t> added(2400, -7);  // 300 ms
    speaker->appendPendingOutput(added.data(), added.size());
    // Larger than the limit, so the 4000 returned comes from the cap and not from the size of this
    // buffer.
    std::vector<int16_t> out(5000);
    ASSERT_EQ(speaker->takePendingOutput(out.data(), out.size()), 4000u);
    EXPECT_EQ(out[0], 1600);  // the oldest 200 ms went
    EXPECT_EQ(out[1599], 3199);
    EXPECT_EQ(out[1600], -7);
    // Taking removes what it returns, so a second take finds nothing.
    EXPECT_EQ(speaker->takePendingOutput(out.data(), out.size()), 0u);
    EXPECT_EQ(speaker->takePendingOutput(out.data(), 0), 0u);
}

TEST(AudioOutputPoll, PollMixesOnTheMainQueueAndHoldsAReferenceMeanwhile)
{
    TestEngine engine(16000, 1);
    auto speaker = newSpeaker(&engine, 16000, 1);
    FixedSource source({5, 6, 7, 8});
    speaker->addSource(&source);
    std::vector<int16_t> block(4);
    // Its address serves as an opaque context, which must reach the device's report unchanged.
    int marker = 0;
    {
        QueueBlocker blocker(engine.queue);
        speaker->pollIntoV2(block.data(), 4, &marker, nullptr);
        // Must be read while the queue is blocked: the count is the test's handle plus the one
        // held by the waiting mix, which disappears once the mix has run.
        EXPECT_EQ(speaker->getReferenceCount(), 2);
    }
    // The report comes from inside the queued mix, before the mix's reference is sure to be gone.
    // The drain that follows lets the task finish, so the count can be checked.
    speaker->waitPolled(1);
    engine.drain();
    EXPECT_EQ(speaker->getReferenceCount(), 1);
    EXPECT_EQ(block, (std::vector<int16_t>{5, 6, 7, 8}));
    EXPECT_TRUE(speaker->onMainQueue[0]);
    EXPECT_EQ(speaker->contexts[0].first, &marker);
    speaker->removeAllSources();
}

// Each waiting mix holds a reference, giving 1 + 2 = 3. Stopping has to discard the mixes and
// release those references, or a stopped speaker would be kept alive by work that no longer
// matters.
TEST(AudioOutputPoll, StopDropsQueuedMixesAndTheirReferences)
{
    TestEngine engine(16000, 1);
    auto speaker = newSpeaker(&engine, 16000, 1);
    FixedSource source({5, 6});
    speaker->addSource(&source);
    std::vector<int16_t> block(2, -1);
    {
        QueueBlocker blocker(engine.queue);
        speaker->pollIntoV2(block.data(), 2, nullptr, nullptr);
        speaker->pollIntoV2(block.data(), 2, nullptr, nullptr);
        EXPECT_EQ(speaker->getReferenceCount(), 3);
        speaker->removeAllSources();
        speaker->stop();
        // Checked while the queue is still blocked, so the references were released by stop itself
        // and not by the mixes running.
        EXPECT_EQ(speaker->getReferenceCount(), 1);
    }
    engine.drain();
    // A dropped mix makes no report, polls no source and leaves the caller's block as it was.
    EXPECT_TRUE(speaker->polled.empty());
    EXPECT_EQ(source.polls.load(), 0);
    EXPECT_EQ(block, (std::vector<int16_t>{-1, -1}));
}

TEST(AudioOutputPoll, RefusedPostGivesSilenceAtOnce)
{
    CapturingLogger logger;
    TestEngine engine(16000, 1);
    // A stopped queue refuses new tasks, so the poll cannot hand its mix over. It then fills the
    // block with zeros and reports the full count before returning, and gives back the reference
    // meant for the task.
    engine.queue.stop();
    auto speaker = newSpeaker(&engine, 16000, 1);
    std::vector<int16_t> block(3, 9);
    speaker->pollIntoV2(block.data(), 3, nullptr, nullptr);
    EXPECT_EQ(speaker->polled, (std::vector<size_t>{3}));
    EXPECT_EQ(block, (std::vector<int16_t>{0, 0, 0}));
    EXPECT_EQ(speaker->getReferenceCount(), 1);
    EXPECT_EQ(logger.texts(ILogger::Level::error, "AudioOutput"),
              (std::vector<std::string>{"pollIntoV2 submission failure"}));
}

// Time is worked out from the device's format, counting samples of both channels: 1600 / (8000 x
// 2) is 100 ms. The internal 16000 Hz stereo would give 50 ms. Each drain lets posted work finish
// before the counts are read.
TEST(AudioOutputQueue, QueuedSampleCountsBecomeMilliseconds)
{
    TestEngine engine;
    auto speaker = newSpeaker(&engine, 16000, 2);
    speaker->setSampleRate(8000);
    speaker->setChannels(2);
    speaker->setQueuedSampleCount(1600);
    engine.drain();
    EXPECT_EQ(speaker->getQueuedSampleCount(), 1600);
    EXPECT_EQ(speaker->getQueuedMs(), 100);
    speaker->onBufferSubmitted(160);
    engine.drain();
    EXPECT_EQ(speaker->getQueuedMs(), 110);
    // More than the 1760 samples then queued, so the count stops at 0 instead of going negative.
    speaker->onBufferReturned(2000);
    engine.drain();
    EXPECT_EQ(speaker->getQueuedSampleCount(), 0);
    EXPECT_EQ(speaker->getQueuedMs(), 0);
    EXPECT_EQ(speaker->getReferenceCount(), 1);
}

// The block one tick carries is real time at every internal format.
TEST(AudioOutputPacing, SamplesPerPeriodFollowRateAndChannels)
{
    struct Row
    {
        int rate;
        int channels;
        int periodMs;
        size_t samples;
    };
    // Samples are rate x channels x period / 1000, for example 16000 x 2 x 10 / 1000 = 320. A zero
    // or negative period gives 0, not a huge unsigned number.
    const Row rows[] = {
        {8000, 1, 100, 800},  {16000, 2, 100, 3200}, {16000, 1, 100, 1600}, {8000, 2, 100, 1600},
        {8000, 1, 10, 80},    {16000, 2, 10, 320},   {8000, 1, 0, 0},       {16000, 2, -10, 0},
    };
    for (const Row& row : rows) {
        auto speaker = newSpeaker(nullptr, row.rate, row.channels);
        EXPECT_EQ(speaker->samplesPerPeriod(row.periodMs), row.samples)
            << row.rate << " Hz x " << row.channels << ", " << row.periodMs << " ms";
    }
}

// Fatal is only a log level here: the calls return normally, and setVolumeLevels reports the
// refusal with false.
TEST(AudioOutputControls, UnsupportedControlsLogAtFatalLevel)
{
    CapturingLogger logger;
    auto speaker = newSpeaker(nullptr);
    speaker->mute();
    speaker->unmute();
    EXPECT_FALSE(speaker->setVolumeLevels(50, 50));
    EXPECT_EQ(logger.texts(ILogger::Level::fatal, "AudioOutput"),
              (std::vector<std::string>{"cannot call mute on this device!", "cannot call unmute on this device!",
                                        "cannot set volume levels on this device!"}));
}

TEST(AudioOutputControls, AsyncRestartOnlyForARestartableDevice)
{
    TestEngine engine;
    for (bool restartable : {false, true}) {
        SCOPED_TRACE(restartable ? "restartable" : "not restartable");
        // A new speaker for each case starts the stop and start counters at zero.
        auto speaker = newSpeaker(&engine);
        speaker->restartable = restartable;
        speaker->requestAsyncDeviceRestart();
        // The restart is asynchronous, so its stop and start can be counted only after the queue
        // has drained.
        engine.drain();
        EXPECT_EQ(speaker->stopCalls, restartable ? 1 : 0);
        EXPECT_EQ(speaker->startCalls, restartable ? 1 : 0);
        // The request must leave no reference behind, whether or not the restart took place.
        EXPECT_EQ(speaker->getReferenceCount(), 1);
    }
}
