// Sides of a group that rest between bursts: the pump's tick passes over a
// side with nothing to do, and whatever gives it work again is served on
// the very next tick, from its first sample, in order.

#include "tests/service/QuendServerTestSupport.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

using ServerTest::groupsJson;
using ServerTest::sessionJson;

namespace
{

// Group A: speaker 101, microphone 102 (index 3).
// Group B: speaker 103, microphone 104 (index 5), fed by A's pipeline.
constexpr int16_t kSpeakerA = 101;
constexpr int16_t kSpeakerB = 103;
constexpr int16_t kMicrophoneB = 104;
constexpr uint16_t kMicrophoneBIndex = 5;
constexpr size_t kTick = 80;
constexpr size_t kLeadIn = 26 * kTick;

class IdleSides : public ServerTest::Server
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B"}) + ",\"sessions\":[" +
                              sessionJson("s", {"A", "B"}) + "]}"));
        engineStarted();
        ASSERT_EQ((std::vector<int32_t>{1, 2, 3, 4}), openDevices());
        a = clientOf("A");
        ASSERT_NE(nullptr, a);
        msPerTick = 10;
    }

    void ticks(uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i) {
            tick(nextTick++);
        }
    }

    std::vector<int16_t> reads()
    {
        std::lock_guard<std::mutex> hold(engine.lock);
        return engine.reads;
    }

    RecordingProxyClient* a = nullptr;
    uint64_t nextTick = 1;
};

struct Wake
{
    const char* name;
    uint64_t idleTicks;  // before the side gets work
    bool speaker;        // a received burst; otherwise translated speech
};

class SideWakes : public IdleSides, public ::testing::WithParamInterface<Wake>
{
};

TEST_P(SideWakes, OnTheNextTickFromItsFirstSample)
{
    const Wake& w = GetParam();
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    ticks(w.idleTicks);
    EXPECT_TRUE(reads().empty());
    EXPECT_TRUE(engine.writtenTo(kMicrophoneB).empty());

    if (w.speaker) {
        engine.queueSpeakerSamples(kSpeakerA, ServerTest::ramp(50 * kTick, 1));
        groupEvent(engine.callbacks.onGroupRxStarted, "A");
        ticks(1);
        EXPECT_EQ((std::vector<int16_t>{kSpeakerA}), reads());
        // On to the next hand-over: every tick since the start read one
        // block, and the back end got them whole, in order.
        const uint64_t started = nextTick - 1;
        while ((nextTick - 1) % 50 != 0) {
            ticks(1);
        }
        const size_t readTicks = static_cast<size_t>(nextTick - started);
        EXPECT_EQ(readTicks, reads().size());
        EXPECT_EQ(ServerTest::littleEndian(ServerTest::ramp(readTicks * kTick, 1)), a->pcm);
    } else {
        const std::vector<uint8_t> speech = ServerTest::littleEndian(ServerTest::ramp(250, 1));
        QuendServer::myPcmConsumer(a, "xx", kMicrophoneBIndex, speech.data(), speech.size(), 0);
        ASSERT_TRUE(server->waitForMainQueue());
        EXPECT_EQ(1u, engine.callsNamed("corvelBeginGroupTx").size());
        ticks(1);
        EXPECT_EQ(kTick, engine.writtenTo(kMicrophoneB).size());
        ticks(29);
        const std::vector<int16_t> out = engine.writtenTo(kMicrophoneB);
        ASSERT_EQ(30 * kTick, out.size());
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kLeadIn, [](int16_t s) { return s == 0; }));
        EXPECT_EQ(ServerTest::ramp(250, 1), std::vector<int16_t>(out.begin() + kLeadIn, out.begin() + kLeadIn + 250));
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, SideWakes,
                         ::testing::Values(Wake{"speakerAtOnce", 0, true}, Wake{"speakerAfterRest", 120, true},
                                           Wake{"microphoneAtOnce", 0, false},
                                           Wake{"microphoneAfterRest", 120, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A speaker whose burst ended rests; its next burst is read from the tick
// after the start, and its first sample leads the next hand-over.  The other
// group's speaker, never started, is never read.
TEST_F(IdleSides, ASecondBurstAfterTheSpeakerRestedIsReadFromItsFirstSample)
{
    engine.queueSpeakerSamples(kSpeakerA, ServerTest::ramp(5 * kTick, 1));
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    ticks(5);
    groupEvent(engine.callbacks.onGroupRxEnded, "A");
    clockMs += 1000;
    ticks(1);
    EXPECT_EQ((std::vector<std::string>{"start", "end"}), a->eventsSoFar());
    const size_t firstBurstReads = reads().size();
    ticks(60);
    EXPECT_EQ(firstBurstReads, reads().size());

    engine.queueSpeakerSamples(kSpeakerA, ServerTest::ramp(2 * kTick, 5000));
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    ticks(1);
    EXPECT_EQ(firstBurstReads + 1, reads().size());
    while ((nextTick - 1) % 50 != 0) {
        ticks(1);
    }
    EXPECT_EQ((std::vector<std::string>{"start", "end", "start", "pcm:320"}), a->eventsSoFar());
    const std::vector<uint8_t> second = ServerTest::littleEndian(ServerTest::ramp(2 * kTick, 5000));
    ASSERT_GE(a->pcm.size(), second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), a->pcm.end() - static_cast<std::ptrdiff_t>(second.size())));
    const std::vector<int16_t> all = reads();
    EXPECT_EQ(0, std::count(all.begin(), all.end(), kSpeakerB));
}

} // namespace
