// The pump's queue at rest: while every side sleeps and nothing is owed, a
// tick posts nothing to it, and the ticks it passes over count as ticks the
// pump ran, so whatever wakes a side is read, handed over and ended as
// after ticks that found nothing to do.

#include "tests/service/QuendServerTestSupport.hpp"

#include <mutex>
#include <string>
#include <vector>

using ServerTest::groupsJson;
using ServerTest::sessionJson;

namespace
{

// Group A: speaker 101, microphone 102.  Group B: speaker 103, microphone
// 104 (index 5), fed by A's pipeline.
constexpr int16_t kSpeakerA = 101;
constexpr int16_t kMicrophoneB = 104;
constexpr uint16_t kMicrophoneBIndex = 5;
constexpr size_t kTick = 80;

class PumpRest : public ServerTest::Server
{
protected:
    void SetUp() override
    {
        // Every post to the queue wakes a resting pump, the housekeeping
        // timer's too: a run slowed past its second would see the pump
        // wake, rightly, inside a window where it must rest.
        runHousekeepingTimer = false;
        ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B"}) + ",\"sessions\":[" +
                              sessionJson("s", {"A", "B"}) + "]}"));
        engineStarted();
        ASSERT_EQ((std::vector<int32_t>{1, 2, 3, 4}), openDevices());
        a = clientOf("A");
        ASSERT_NE(nullptr, a);
        msPerTick = 10;
    }

    // The pump's own tasks only: the waits for the queue, the events and
    // the transmissions' answers go to the same queue.
    uint64_t tickTasks() { return server->pumpTickTasksPosted(); }

    // Runs count ticks; returns the tick tasks they posted to the queue.
    uint64_t ticks(uint64_t count)
    {
        const uint64_t before = tickTasks();
        for (uint64_t i = 0; i < count; ++i) {
            tick(nextTick++);
        }
        return tickTasks() - before;
    }

    // Ticks up to and including the next multiple of 50 (the next hand-over).
    uint64_t ticksThroughHandOver()
    {
        uint64_t posted = 0;
        do {
            posted += ticks(1);
        } while ((nextTick - 1) % 50 != 0);
        return posted;
    }

    uint64_t speakerDiscarded()
    {
        uint64_t value = 0;
        server->withDevices([&] { value = server->sessions()[0]->_entries[0]->_speaker._discarded; });
        return value;
    }

    RecordingProxyClient* a = nullptr;
    uint64_t nextTick = 1;
};

// A burst wakes the queue; its hold keeps it awake until the end fires on
// its own tick, while every other side sleeps; speech read after the last
// hand-over keeps it awake until the next hand-over counts it; then it rests.
TEST_F(PumpRest, SleepsOnlyWhileNothingIsOwed)
{
    // Every side starts awake: the first tick finds out that all rest.
    EXPECT_EQ(2u, ticks(1));
    EXPECT_EQ(0u, ticks(10));

    engine.queueSpeakerSamples(kSpeakerA, ServerTest::ramp(3 * kTick, 1));
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    // While only a speaker is awake, a tick wakes the queue once (its read),
    // not twice: phase 3 has work on hand-over ticks alone.
    EXPECT_EQ(3u, ticks(3));
    groupEvent(engine.callbacks.onGroupRxEnded, "A");
    // The hold: 1000 ms, so the end goes on the 101st tick after the event
    // (each tick moves the clock on by 10 ms once it has run).  Its ticks
    // 36 and 86 hand over (ticks 50 and 100); the end woke the
    // microphones, whose next phase 3 finds them at rest.
    EXPECT_EQ(99u + 2u + 1u, ticks(99));
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:480"}), a->eventsSoFar());
    // Silence read on the hold's last tick (it does not stretch the hold),
    // after the last hand-over before the end.
    engine.queueSpeakerSamples(kSpeakerA, std::vector<int16_t>(kTick, 0));
    EXPECT_EQ(1u, ticks(1));
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:480"}), a->eventsSoFar());
    EXPECT_EQ(1u, ticks(1));
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:480", "end"}), a->eventsSoFar());
    ASSERT_EQ(116u, nextTick);

    // The silence gathered since the last hand-over is owed to the next one
    // (tick 150), which counts it as discarded; only then may the queue
    // sleep.
    EXPECT_EQ(0u, speakerDiscarded());
    EXPECT_EQ(35u + 1u, ticksThroughHandOver());
    EXPECT_EQ(kTick, speakerDiscarded());
    // The tick after the hand-over rests the speaker in its read; the next
    // one's phase 3 finds every side asleep.
    EXPECT_EQ(1u, ticks(1));
    EXPECT_EQ(2u, ticks(1));
    EXPECT_EQ(0u, ticks(120));
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:480", "end"}), a->eventsSoFar());
    EXPECT_EQ(kTick, speakerDiscarded());
}

// A rest across a hand-over's tick: the next hand-over after a wake comes
// on its own tick with everything read since the wake, not on the wake's;
// the wake's tick reads once, its own 10 ms.
TEST_F(PumpRest, TheHandOverAfterARestKeepsItsTick)
{
    EXPECT_EQ(2u, ticks(1));
    EXPECT_EQ(0u, ticks(60));
    ASSERT_EQ(62u, nextTick);

    // The start is posted and the tick comes, perhaps before it has run:
    // the tick reads all the same, as it runs after it.
    engine.queueSpeakerSamples(kSpeakerA, ServerTest::ramp(3 * kTick, 1));
    engine.callbacks.onGroupRxStarted("A", "{}");
    // The read, and a phase 3 unless the start had woken the speaker before
    // the tick's phase 3 came (then a receiving pump skips it).
    const uint64_t posted = ticks(1);
    EXPECT_TRUE(posted == 1u || posted == 2u) << posted;
    EXPECT_EQ((std::vector<std::string>{"start"}), a->eventsSoFar());
    {
        std::lock_guard<std::mutex> hold(engine.lock);
        EXPECT_EQ((std::vector<int16_t>{kSpeakerA}), engine.reads);
    }
    ticksThroughHandOver();
    EXPECT_EQ(101u, nextTick);
    EXPECT_EQ((std::vector<std::string>{"start", "pcm:480"}), a->eventsSoFar());
    EXPECT_EQ(ServerTest::littleEndian(ServerTest::ramp(3 * kTick, 1)), a->pcm);
}

// Translated speech for a microphone of a resting pump is written from the
// next tick on, one block a tick with none left out; once its transmission
// has ended the queue sleeps again.
TEST_F(PumpRest, AMicrophoneWakesItForItsWholeTransmission)
{
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    EXPECT_EQ(2u, ticks(1));
    EXPECT_EQ(0u, ticks(30));

    const std::vector<uint8_t> speech = ServerTest::littleEndian(ServerTest::ramp(250, 1));
    QuendServer::myPcmConsumer(a, "xx", kMicrophoneBIndex, speech.data(), speech.size(), 0);
    ASSERT_TRUE(server->waitForMainQueue());
    std::vector<size_t> written{0};
    uint64_t posted = 0;
    for (int i = 0; i < 500 && (written.size() < 3 || posted != 0); ++i) {
        posted = ticks(1);
        written.push_back(engine.writtenTo(kMicrophoneB).size());
    }
    ASSERT_EQ(0u, posted) << "the queue never slept again";
    EXPECT_EQ(1u, engine.callsNamed("corvelEndGroupTx").size());
    // One block on every tick from the first, then none.
    size_t blocks = 0;
    while (blocks + 1 < written.size() && written[blocks + 1] == written[blocks] + kTick) {
        ++blocks;
    }
    EXPECT_GE(blocks * kTick, 26 * kTick + 250);
    EXPECT_EQ(blocks * kTick, written.back());
    EXPECT_EQ(0u, ticks(50));
    EXPECT_EQ(blocks * kTick, engine.writtenTo(kMicrophoneB).size());
}

// A microphone woken while a speaker receives (the pump then posts phase 3
// only for hand-overs) has its phase 3 from the next tick on: one block a
// tick, none left out, while the reads go on.
TEST_F(PumpRest, AMicrophoneWokenDuringAReceptionWritesEveryTick)
{
    engine.queueSpeakerSamples(kSpeakerA, ServerTest::ramp(40 * kTick, 1));
    groupEvent(engine.callbacks.onGroupRxStarted, "A");
    groupEvent(engine.callbacks.onGroupTxUnmuted, "B");
    ticks(3);
    EXPECT_EQ(1u, ticks(1));

    const std::vector<uint8_t> speech = ServerTest::littleEndian(ServerTest::ramp(5 * kTick, 1));
    QuendServer::myPcmConsumer(a, "xx", kMicrophoneBIndex, speech.data(), speech.size(), 0);
    ASSERT_TRUE(server->waitForMainQueue());
    std::vector<size_t> written;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(2u, ticks(1)) << "tick " << i;
        written.push_back(engine.writtenTo(kMicrophoneB).size());
    }
    for (size_t i = 1; i < written.size(); ++i) {
        EXPECT_EQ(written[i - 1] + kTick, written[i]) << "tick " << i;
    }
}

} // namespace
