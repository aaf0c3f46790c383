// A group's own transmissions, from PCM written to its application
// microphone to the datagrams its transport is handed: transmit control and
// its refusals, the TX begin blobs, the talker extension schedule, trailers,
// pacing by the smoothing tick, muting, RTP continuation, the transmit time
// limit and ranger packets.  The clock and the tick are the test's own.
#include "tests/engine/groups/TxTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <set>

using namespace GroupTest;

namespace
{

constexpr uint64_t kStart = 10'000'000;  // ms on the test clock

class GroupTalkTest : public ::testing::Test
{
protected:
    // Speaks count frames of 20 ms, one block and one tick each.
    std::vector<Sent> talk(int count)
    {
        for (int i = 0; i < count; ++i) {
            engine.speak(tone(160, 160 * size_t(i)));
            engine.tick();
        }
        return parseSent(engine.takeSent());
    }

    // What the transmit limit moves, taken before a transmission reaches it.
    struct LimitCounts
    {
        size_t exceeded;
        size_t ended;
        int requests;
    };
    LimitCounts limitCounts()
    {
        return {engine.count("onGroupMaxTxTimeExceeded"), engine.count("onGroupTxEnded"),
                engine.endTxRequests.load()};
    }
    // The limit was reported once since before, and ended the transmission
    // with status 2.
    void expectEndedByLimit(Group& group, const LimitCounts& before)
    {
        EXPECT_EQ(engine.count("onGroupMaxTxTimeExceeded"), before.exceeded + 1);
        EXPECT_EQ(engine.endTxRequests.load(), before.requests + 1);
        ASSERT_EQ(engine.count("onGroupTxEnded"), before.ended + 1);
        EXPECT_EQ(lastDetail(engine, "onGroupTxEnded")["status"], 2);
        EXPECT_FALSE(group.isTransmitting());
    }

    // Returns once every group timer armed before it for at most delayMs
    // has fired and what it posted has run: the probe is armed after those
    // timers and falls due no sooner, due timers are called in the order
    // they were armed, and the probe's task queues behind theirs.
    void waitPastGroupTimers(uint64_t delayMs)
    {
        struct Probe
        {
            TaskExecutor* queue;
            std::promise<void> ran;
        };
        Probe probe{&engine.queue, {}};
        auto ran = probe.ran.get_future();
        const uint64_t id = engine.timers.setTimer(
            [](uint64_t, void* userData) {
                auto* probe = static_cast<Probe*>(userData);
                probe->queue->submit("probe", [probe] { probe->ran.set_value(); });
            },
            &probe, delayMs, false);
        // Bounded only so that a fault ends the test; nothing is timed.
        const bool fired = ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!fired)
            engine.timers.cancelTimer(id);
        ASSERT_TRUE(fired);
        engine.drain();
    }

    TxEngine engine;
};

TEST_F(GroupTalkTest, RefusalsReportTheirStatusAndSendNothing)
{
    using G = ConfigurationObjects::Group;
    struct Case
    {
        const char* name;
        G::Type_t type;
        bool join;
        bool microphone;
        const char* json;
        bool reBegin;
        int status;
    } cases[] = {
        {"presence group", G::gtPresence, true, true, "", false, -1},
        {"raw group", G::gtRaw, true, true, "", false, -1},
        {"re-begin while idle", G::gtAudio, true, true, "{}", true, -13},
        {"parameters not JSON", G::gtAudio, true, true, "{\"priority\":", false, -5},
        {"specializer flag without specializer", G::gtAudio, true, true,
         R"({"receiverRxMuteForAliasSpecializer":true,"alias":"x"})", false, -5},
        {"specializer flag without alias", G::gtAudio, true, true,
         R"({"receiverRxMuteForAliasSpecializer":true,"aliasSpecializer":7})", false, -5},
        {"not joined", G::gtAudio, false, true, "{}", false, -2},
        {"no microphone", G::gtAudio, true, false, "{}", false, -8},
    };
    int port = 6000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = engine.talkGroup(port, "{refusal-" + std::to_string(port) + "}");
        ++port;
        config.type = c.type;
        // A presence group announces itself once connected; listen-only
        // keeps the wire to what the test sends.
        config.presence.listenOnly = true;
        if (!c.microphone)
            config.audio.inputId = -1;
        auto group = engine.makeGroup(config);
        ASSERT_TRUE(group);
        if (c.join)
            engine.onQueue([&] { group->join(); });
        const size_t failures = engine.count("onGroupTxFailed");
        bool result = true;
        engine.onQueue([&] { result = group->beginTxAdvanced(c.json, c.reBegin); });
        EXPECT_FALSE(result);
        ASSERT_EQ(engine.count("onGroupTxFailed"), failures + 1);
        EXPECT_EQ(lastDetail(engine, "onGroupTxFailed")["status"], c.status);
        EXPECT_FALSE(group->isTransmitting());
        EXPECT_TRUE(engine.takeSent().empty());
        EXPECT_EQ(engine.timer, nullptr);
    }
    EXPECT_EQ(engine.count("onGroupTxStarted"), 0u);
}

// One whole transmission as the transport sees it: five TX begin blobs
// announcing the stream, audio with the talker extension on packets 1-5, 15
// and 25, and five trailer packets flagged `end`.
TEST_F(GroupTalkTest, TransmissionFromBeginBlobsToTrailer)
{
    auto config = engine.talkGroup(6100, "{talk}");
    config.alias = "ab";
    config.defaultAudioPriority.tx = 4;
    auto group = engine.joinedTalkGroup(config);
    bool started = false;
    // Bits 1, 4, 5 and 6 of the caller's flags are the transmitter's own.
    engine.onQueue([&] { started = group->beginTx(0, 0x0077); });
    ASSERT_TRUE(started);
    EXPECT_EQ(lastDetail(engine, "onGroupTxStarted")["status"], 1);
    EXPECT_EQ(lastDetail(engine, "onGroupTxStarted")["localPriority"], 4);
    EXPECT_EQ(engine.timerPeriodNs, 20'000'000u);
    const uint32_t ssrc = group->ownSsrc();

    const auto blobs = parseSent(engine.takeSent());
    ASSERT_EQ(blobs.size(), 5u);
    for (const Sent& blob : blobs) {
        ASSERT_TRUE(blob.isRtp);
        EXPECT_EQ(blob.rtp.payloadType, 66);
        EXPECT_TRUE(blob.rtp.marker);
        EXPECT_EQ(blob.rtp.ssrc, 0u);
        EXPECT_EQ(blob.rtp.extensionProfile, 0x0779);
        ASSERT_EQ(blob.extension.size(), 36u);
        EXPECT_EQ(blob.extension[0], 1);
        EXPECT_EQ(blob.extension[2], 42);
        EXPECT_EQ(std::vector<uint8_t>(blob.extension.begin() + 3, blob.extension.begin() + 19),
                  std::vector<uint8_t>(engine.nodeId, engine.nodeId + 16));
        // 00 01, 6 + 20, the stream's SSRC and payload type, then the talker
        // body with `start`: flags 0x0045, priority 4, alias "ab".
        std::vector<uint8_t> expected{0, 1, 0, 26, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                                      uint8_t(ssrc), 0, 0, 0x00, 0x45, 4, 0x01, 'a', 'b'};
        expected.resize(30, 0);
        EXPECT_EQ(blob.payload, expected);
    }

    const auto audio = talk(30);
    ASSERT_EQ(audio.size(), 30u);
    const std::set<size_t> carrying{0, 1, 2, 3, 4, 14, 24};
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(audio[i].rtp.payloadType, 0);
        EXPECT_EQ(audio[i].rtp.ssrc, ssrc);
        EXPECT_EQ(audio[i].rtp.marker, i == 0);
        EXPECT_EQ(audio[i].payload.size(), 160u);
        if (i > 0) {
            EXPECT_EQ(audio[i].rtp.sequence, uint16_t(audio[i - 1].rtp.sequence + 1));
            EXPECT_EQ(audio[i].rtp.timestamp, audio[i - 1].rtp.timestamp + 160);
        }
        EXPECT_EQ(audio[i].rtp.extension, carrying.count(i) == 1);
        if (audio[i].rtp.extension) {
            EXPECT_EQ(audio[i].rtp.extensionProfile, 0x0778);
            std::vector<uint8_t> body{0x00, 0x05, 4, 0x01, 'a', 'b'};
            body.resize(20, 0);
            EXPECT_EQ(audio[i].extension, body);
        }
    }

    bool again = false;
    engine.onQueue([&] { again = group->beginTx(9, 0); });
    EXPECT_TRUE(again);
    EXPECT_EQ(lastDetail(engine, "onGroupTxStarted")["status"], -4);
    EXPECT_EQ(lastDetail(engine, "onGroupTxStarted")["localPriority"], 4);

    engine.onQueue([&] { group->endTx(2); });
    const auto trailer = parseSent(engine.takeSent());
    ASSERT_EQ(trailer.size(), 5u);
    for (size_t i = 0; i < trailer.size(); ++i) {
        EXPECT_TRUE(trailer[i].payload.empty());
        EXPECT_FALSE(trailer[i].rtp.marker);
        EXPECT_EQ(trailer[i].rtp.sequence, uint16_t(audio.back().rtp.sequence + 1 + i));
        EXPECT_EQ(trailer[i].rtp.timestamp, audio.back().rtp.timestamp + 160);
        EXPECT_EQ(trailer[i].extensionFlags(), 0x0007);
    }
    EXPECT_EQ(lastDetail(engine, "onGroupTxEnded")["status"], 2);
    EXPECT_EQ(lastDetail(engine, "onGroupTxEnded")["localPriority"], 4);
    EXPECT_EQ(engine.timer, nullptr);
    EXPECT_EQ(engine.microphone->getTargetCount(), 0u);
    // A second end reports nothing and sends nothing: the trailer is spent.
    engine.onQueue([&] { group->endTx(2); });
    EXPECT_EQ(engine.count("onGroupTxEnded"), 1u);
    EXPECT_TRUE(engine.takeSent().empty());
}

TEST_F(GroupTalkTest, ExtensionScheduleFollowsTheParameters)
{
    struct Case
    {
        const char* name;
        const char* params;
        int interval;
        std::set<size_t> carrying;  // of 30 packets; empty set with all = true
        bool all;
    } cases[] = {
        {"alias, defaults", R"({"alias":"x"})", 10, {0, 1, 2, 3, 4, 14, 24}, false},
        {"sub-channel tag on every packet", R"({"subchannelTag":9})", 10, {}, true},
        {"interval 0 on every packet", R"({"txId":5})", 0, {}, true},
        {"no optional field, none", R"({"priority":3})", 10, {}, false},
    };
    int port = 6200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = engine.talkGroup(port, "{schedule-" + std::to_string(port) + "}");
        ++port;
        config.txAudio.extensionSendInterval = c.interval;
        config.txAudio.startTxNotifications = 0;
        auto group = engine.joinedTalkGroup(config);
        engine.onQueue([&] { group->beginTxAdvanced(c.params, false); });
        const auto audio = talk(30);
        ASSERT_EQ(audio.size(), 30u);
        for (size_t i = 0; i < audio.size(); ++i)
            EXPECT_EQ(audio[i].rtp.extension, c.all || c.carrying.count(i) == 1) << i;
        engine.onQueue([&] { group->endTx(2); });
        // The trailer carries the 4-byte body even when audio carried none.
        const auto trailer = parseSent(engine.takeSent());
        ASSERT_EQ(trailer.size(), 5u);
        EXPECT_TRUE(trailer[0].rtp.extension);
        EXPECT_EQ(trailer[0].extensionFlags() & 0x0002, 0x0002);
    }
}

// Frames encoded at once (a stalled capture thread catching up) leave one
// per tick, never in a burst; without smoothing they leave at once.
TEST_F(GroupTalkTest, PacketsLeaveOnePerTickAfterAStall)
{
    for (const bool smoothing : {true, false}) {
        SCOPED_TRACE(smoothing ? "smoothing" : "no smoothing");
        auto config = engine.talkGroup(smoothing ? 6300 : 6301, smoothing ? "{paced}" : "{unpaced}");
        config.txAudio.enableSmoothing = smoothing;
        config.txAudio.startTxNotifications = 0;
        auto group = engine.joinedTalkGroup(config);
        engine.onQueue([&] { group->beginTx(1, 0); });
        engine.speak(tone(1600));  // ten frames in one block
        std::vector<size_t> perTick;
        perTick.push_back(engine.takeSent().size());
        for (int i = 0; i < 12; ++i) {
            engine.tick();
            perTick.push_back(engine.takeSent().size());
        }
        const std::vector<size_t> expected =
            smoothing ? std::vector<size_t>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}
                      : std::vector<size_t>{10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(perTick, expected);
        // What the tick had not sent yet leaves with the end, ahead of the trailer.
        engine.speak(tone(480));
        engine.tick();
        engine.onQueue([&] { group->endTx(2); });
        const auto rest = parseSent(engine.takeSent());
        ASSERT_EQ(rest.size(), 3u + 5u);
        EXPECT_EQ(rest[0].payload.size(), 160u);
        EXPECT_EQ(rest[2].payload.size(), 160u);
        EXPECT_TRUE(rest[3].payload.empty());
        engine.onQueue([&] { group->leave(false); });
    }
}

// A transmission's packets leave from the main queue, paced by its tick or
// as they are encoded: the transmission holds that queue at real time from
// its begin to its end, or to the leave that cuts it off.
TEST_F(GroupTalkTest, ATransmissionHoldsTheMainQueueAtRealTimeWhileItLasts)
{
    struct Case
    {
        const char* name;
        bool smoothing;
        bool endByLeave;
    };
    const Case cases[] = {
        {"paced, ended", true, false},
        {"paced, cut off by a leave", true, true},
        {"unpaced, ended", false, false},
    };
    uint16_t port = 6310;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = engine.talkGroup(port++, "{held}");
        config.txAudio.enableSmoothing = c.smoothing;
        auto group = engine.joinedTalkGroup(config);
        EXPECT_EQ(engine.queue.realTimeHolds(), 0);
        engine.onQueue([&] { group->beginTx(1, 0); });
        talk(3);
        EXPECT_EQ(engine.queue.realTimeHolds(), 1);
        if (!c.endByLeave) {
            engine.onQueue([&] { group->endTx(2); });
            EXPECT_EQ(engine.queue.realTimeHolds(), 0);
        }
        engine.onQueue([&] { group->leave(false); });
        EXPECT_EQ(engine.queue.realTimeHolds(), 0);
    }
}

// A producer that falls behind and then catches up owes frames to the ticks
// that found nothing to send: they leave with the next tick, so the stream
// gets back to real time instead of staying late for the rest of the
// transmission.  A pause longer than the catch-up window starts pacing over.
TEST_F(GroupTalkTest, FramesOwedToEmptyTicksLeaveWithTheNextTick)
{
    auto config = engine.talkGroup(6310, "{catch-up}");
    config.txAudio.enableSmoothing = true;
    config.txAudio.startTxNotifications = 0;
    config.txAudio.trailingHeaderBurst = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    size_t spoken = 0;
    std::vector<Sent> sent;
    // Speaks frames (20 ms each) at once, then runs ticks: packets per tick.
    auto step = [&](size_t frames, int ticks) {
        if (frames > 0) {
            engine.speak(tone(160 * frames, 160 * spoken));
            spoken += frames;
        }
        std::vector<size_t> perTick;
        for (int i = 0; i < ticks; ++i) {
            engine.tick();
            auto out = parseSent(engine.takeSent());
            perTick.push_back(out.size());
            sent.insert(sent.end(), out.begin(), out.end());
        }
        return perTick;
    };
    const uint32_t window = Group::kMaxSmoothingCatchUpTicks;
    struct Step
    {
        const char* what;
        size_t frames;
        int ticks;
        std::vector<size_t> perTick;
    } steps[] = {
        {"steady", 1, 1, {1}},
        {"steady", 1, 1, {1}},
        {"producer stalls", 0, 3, {0, 0, 0}},
        {"producer catches up: owed frames leave at once", 4, 1, {4}},
        {"nothing owed: a burst is paced again", 2, 2, {1, 1}},
        {"a pause beyond the window", 0, int(window) + 1, std::vector<size_t>(window + 1, 0)},
        {"after the pause nothing is owed", 3, 3, {1, 1, 1}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(step(s.frames, s.ticks), s.perTick);
    }
    // Every frame went out once, in order.
    ASSERT_EQ(sent.size(), spoken);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(uint16_t(sent[i].rtp.sequence - sent[i - 1].rtp.sequence), 1u) << i;
    engine.onQueue([&] { group->leave(false); });
}

// Ticks that pass while the transmission is muted owe nothing: no frame is
// late, the group chose to send none.  Counted as owed, they would let a
// burst after the unmute leave all at once instead of one per tick.
TEST_F(GroupTalkTest, TicksWhileMutedOweNoFrames)
{
    auto config = engine.talkGroup(6320, "{muted-ticks}");
    config.txAudio.enableSmoothing = true;
    config.txAudio.startTxNotifications = 0;
    config.txAudio.trailingHeaderBurst = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    EXPECT_EQ(talk(2).size(), 2u);
    engine.onQueue([&] { group->muteTx(); });
    for (int i = 0; i < 10; ++i) {
        engine.speak(tone(160));
        engine.tick();
    }
    EXPECT_TRUE(engine.takeSent().empty());
    engine.onQueue([&] { group->unmuteTx(); });
    engine.speak(tone(160 * 4));  // four frames at once
    std::vector<size_t> perTick;
    for (int i = 0; i < 5; ++i) {
        engine.tick();
        perTick.push_back(engine.takeSent().size());
    }
    EXPECT_EQ(perTick, (std::vector<size_t>{1, 1, 1, 1, 0}));
    engine.onQueue([&] { group->leave(false); });
}

// A plain beginTx is muted only when the policy's muteTxOnTx asks; the
// advanced parameters' "muted" mutes one of its own.  Frames that reach a
// muted group anyway are dropped, and the stream starts over at sequence 1
// once unmuted.
TEST_F(GroupTalkTest, MutingIsAskedForAndRestartsTheStream)
{
    auto config = engine.talkGroup(6400, "{mute}");
    config.txAudio.startTxNotifications = 0;
    config.txAudio.trailingHeaderBurst = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    EXPECT_EQ(engine.count("onGroupTxUnmuted"), 1u);
    EXPECT_FALSE(group->isTxMuted());
    EXPECT_EQ(audioOnly(talk(2)).size(), 2u);
    engine.onQueue([&] { group->endTx(2); });

    engine.onQueue([&] { group->beginTxAdvanced(R"({"muted":true})", false); });
    EXPECT_EQ(engine.count("onGroupTxMuted"), 1u);
    EXPECT_TRUE(talk(3).empty());
    const std::vector<uint8_t> frame(160, 0xFF);
    engine.onQueue([&] { group->onAudioCaptureEncoded(frame.data(), frame.size(), 160, 0); });
    engine.tick();
    EXPECT_TRUE(engine.takeSent().empty());

    engine.onQueue([&] { group->unmuteTx(); });
    const auto audio = talk(2);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_TRUE(audio[0].rtp.marker);
    EXPECT_EQ(audio[0].rtp.sequence, 1);
    EXPECT_EQ(audio[0].rtp.timestamp, 1u);
    EXPECT_FALSE(audio[1].rtp.marker);
    EXPECT_EQ(audio[1].rtp.sequence, 2);
    EXPECT_EQ(audio[1].rtp.timestamp, 161u);
    engine.onQueue([&] { group->endTx(2); });

    // The policy asks every plain begin to start muted; an advanced begin
    // still says for itself.
    engine.policy.audio.muteTxOnTx = true;
    engine.onQueue([&] { group->beginTx(1, 0); });
    EXPECT_EQ(engine.count("onGroupTxMuted"), 2u);
    EXPECT_TRUE(group->isTxMuted());
    EXPECT_TRUE(talk(2).empty());
    engine.onQueue([&] { group->endTx(2); });
    engine.onQueue([&] { group->beginTxAdvanced(R"({"priority":1})", false); });
    EXPECT_FALSE(group->isTxMuted());
    EXPECT_EQ(engine.count("onGroupTxUnmuted"), 3u);
}

// A group that is its microphone's only target gets no frames at all while
// muted: nothing is encoded for it.  Unmuted, its stream must still start
// over as after dropped frames, or receivers would take the audio after the
// pause for the continuation of the audio before it, with no marker and a
// timestamp that skipped none of the muted time.
TEST_F(GroupTalkTest, UnmutingMidTransmissionStartsANewSpurtWithoutStrayFrames)
{
    for (const bool smoothing : {true, false}) {
        SCOPED_TRACE(smoothing ? "smoothing" : "no smoothing");
        auto config = engine.talkGroup(smoothing ? 6410 : 6411, smoothing ? "{unmute-paced}" : "{unmute-unpaced}");
        config.txAudio.enableSmoothing = smoothing;
        config.txAudio.startTxNotifications = 0;
        config.txAudio.trailingHeaderBurst = 0;
        auto group = engine.joinedTalkGroup(config);
        engine.onQueue([&] { group->beginTx(1, 0); });
        const auto before = audioOnly(talk(3));
        ASSERT_EQ(before.size(), 3u);

        engine.onQueue([&] { group->muteTx(); });
        EXPECT_TRUE(talk(4).empty());
        engine.onQueue([&] { group->unmuteTx(); });
        const auto after = audioOnly(talk(2));
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0].rtp.ssrc, before[0].rtp.ssrc);
        EXPECT_TRUE(after[0].rtp.marker);
        EXPECT_EQ(after[0].rtp.sequence, 1);
        EXPECT_EQ(after[0].rtp.timestamp, 1u);
        EXPECT_FALSE(after[1].rtp.marker);
        EXPECT_EQ(after[1].rtp.sequence, 2);
        EXPECT_EQ(after[1].rtp.timestamp, 161u);
        engine.onQueue([&] { group->leave(false); });
    }
}

// Without resetRtpOnTx a transmission resumed 10 s later continues the
// stream past the receivers' late-packet windows; 31 s later it is a new one.
TEST_F(GroupTalkTest, ResumedTransmissionContinuesOrRestartsTheStream)
{
    engine.clockMs = kStart;
    auto config = engine.talkGroup(6500, "{resume}");
    config.txAudio.resetRtpOnTx = false;
    config.txAudio.startTxNotifications = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    const auto first = talk(1);
    ASSERT_EQ(first.size(), 1u);
    engine.onQueue([&] { group->endTx(2); });
    const auto trailer = parseSent(engine.takeSent());
    ASSERT_EQ(trailer.size(), 5u);

    engine.clockMs = kStart + 10'000;
    engine.onQueue([&] { group->beginTx(1, 0); });
    const auto resumed = talk(1);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].rtp.ssrc, first[0].rtp.ssrc);
    EXPECT_TRUE(resumed[0].rtp.marker);
    // The sequence goes on past the trailer by latePacketSequenceRange + 1.
    EXPECT_EQ(resumed[0].rtp.sequence, uint16_t(trailer.back().rtp.sequence + 1 + 6));
    EXPECT_EQ(resumed[0].rtp.timestamp, trailer.back().rtp.timestamp + 10'000u * 8u);
    engine.onQueue([&] { group->endTx(2); });
    engine.takeSent();

    engine.clockMs = kStart + 10'000 + 31'000;
    engine.onQueue([&] { group->beginTx(1, 0); });
    const auto fresh = talk(1);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].rtp.ssrc, first[0].rtp.ssrc);
}

TEST_F(GroupTalkTest, MaximumTransmitTimeEndsTheTransmission)
{
    engine.clockMs = kStart;
    auto config = engine.talkGroup(6600, "{limit}");
    config.txAudio.maxTxSecs = 30;
    config.txAudio.startTxNotifications = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    engine.clockMs = kStart + 29'999;
    EXPECT_EQ(talk(1).size(), 1u);
    engine.clockMs = kStart + 30'000;
    engine.speak(tone(160));
    engine.drain();
    EXPECT_EQ(engine.count("onGroupMaxTxTimeExceeded"), 1u);
    EXPECT_EQ(engine.endTxRequests.load(), 1);
    EXPECT_EQ(lastDetail(engine, "onGroupTxEnded")["status"], 2);
    const auto after = parseSent(engine.takeSent());
    ASSERT_EQ(after.size(), 5u);  // the trailer only
    EXPECT_TRUE(after[0].payload.empty());
}

// The limit counts from the start of the transmission, muted or not: a
// talker who mutes still holds the group's floor, and must let go of it
// when the time is up as one who talks does.
TEST_F(GroupTalkTest, MaximumTransmitTimeEndsAMutedTransmissionToo)
{
    struct Case
    {
        const char* name;
        const char* params;
        bool muteAfterTalking;
    } cases[] = {
        {"muted from its start", R"({"muted":true})", false},
        {"muted while talking", "{}", true},
    };
    int port = 6610;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.clockMs = kStart;
        auto config = engine.talkGroup(port, "{muted-limit-" + std::to_string(port) + "}");
        ++port;
        config.txAudio.maxTxSecs = 30;
        config.txAudio.startTxNotifications = 0;
        auto group = engine.joinedTalkGroup(config);
        engine.onQueue([&] { group->beginTxAdvanced(c.params, false); });
        ASSERT_TRUE(group->isTransmitting());
        if (c.muteAfterTalking) {
            EXPECT_EQ(talk(1).size(), 1u);
            engine.onQueue([&] { group->muteTx(); });
        }
        const LimitCounts before = limitCounts();

        engine.clockMs = kStart + 29'999;
        EXPECT_TRUE(talk(1).empty());
        EXPECT_TRUE(group->isTransmitting());

        engine.clockMs = kStart + 30'000;
        engine.speak(tone(160));
        engine.drain();
        expectEndedByLimit(*group.get(), before);
        if (HasFatalFailure())
            return;
        const auto after = parseSent(engine.takeSent());
        ASSERT_EQ(after.size(), 5u);  // the trailer only
        EXPECT_TRUE(after[0].payload.empty());
        engine.onQueue([&] { group->leave(false); });
    }
}

// The end that the limit asks for is posted.  Here the talker lets go and
// presses again before it runs: the queue holds the captured block that
// reaches the limit, then the host's end and new begin, then the posted end.
TEST_F(GroupTalkTest, TransmitLimitEndsOnlyTheTransmissionThatReachedIt)
{
    engine.clockMs = kStart;
    auto config = engine.talkGroup(6650, "{limit-again}");
    config.txAudio.maxTxSecs = 30;
    config.txAudio.startTxNotifications = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    EXPECT_EQ(talk(1).size(), 1u);

    engine.clockMs = kStart + 30'000;
    const auto block = tone(160);
    engine.onQueue([&] {
        engine.microphone->writeBuffer(block.data(), block.size());
        engine.queue.submit("release and press again", [&] {
            group->endTx(2);
            group->beginTx(1, 0);
        });
    });
    engine.drain();
    EXPECT_EQ(engine.count("onGroupMaxTxTimeExceeded"), 1u);
    EXPECT_EQ(engine.endTxRequests.load(), 1);
    EXPECT_EQ(engine.count("onGroupTxStarted"), 2u);
    EXPECT_EQ(engine.count("onGroupTxEnded"), 1u);
    ASSERT_TRUE(group->isTransmitting());
    engine.takeSent();

    // The new talk spurt goes out whole, and ends when its own limit comes.
    EXPECT_EQ(talk(3).size(), 3u);
    engine.clockMs = kStart + 60'000;
    engine.speak(tone(160));
    engine.drain();
    EXPECT_EQ(engine.count("onGroupMaxTxTimeExceeded"), 2u);
    EXPECT_EQ(engine.count("onGroupTxEnded"), 2u);
    EXPECT_FALSE(group->isTransmitting());
}

// A microphone that delivers no block never reaches the capture path's
// check: the limit ends such a transmission all the same, once, and a
// block that reached the limit first is not reported a second time.
TEST_F(GroupTalkTest, TransmitLimitEndsATransmissionWhoseMicrophoneStopped)
{
    struct Case
    {
        const char* name;
        int blocksBefore;     // spoken before the limit
        bool blockAtLimit;    // one more spoken once the limit passed
    } cases[] = {
        {"microphone silent from the start", 0, false},
        {"microphone stopped after some blocks", 3, false},
        {"a block reaches the limit first", 3, true},
    };
    int port = 6660;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.clockMs = kStart;
        auto config = engine.talkGroup(port, "{stalled-limit-" + std::to_string(port) + "}");
        ++port;
        config.txAudio.maxTxSecs = 1;
        config.txAudio.startTxNotifications = 0;
        auto group = engine.joinedTalkGroup(config);
        const LimitCounts before = limitCounts();
        engine.onQueue([&] { group->beginTx(1, 0); });
        ASSERT_TRUE(group->isTransmitting());
        EXPECT_EQ(talk(c.blocksBefore).size(), size_t(c.blocksBefore));

        engine.clockMs = kStart + 1'000;
        if (c.blockAtLimit)
            engine.speak(tone(160));
        waitPastGroupTimers(1'000);
        expectEndedByLimit(*group.get(), before);
        if (HasFatalFailure())
            return;
        if (c.blocksBefore > 0) {
            const auto after = parseSent(engine.takeSent());
            ASSERT_EQ(after.size(), 5u);  // the trailer only
            EXPECT_TRUE(after[0].payload.empty());
        }
        engine.takeSent();
        engine.onQueue([&] { group->leave(false); });
    }
}

// A transmission the talker ended before its limit is owed nothing by the
// limit, and the one begun after it runs to its own limit, not the first's.
TEST_F(GroupTalkTest, TransmitLimitTimerSparesEndedAndNewerTransmissions)
{
    engine.clockMs = kStart;
    auto config = engine.talkGroup(6680, "{stalled-limit-again}");
    config.txAudio.maxTxSecs = 1;
    config.txAudio.startTxNotifications = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    const uint64_t first = group->txSequence();
    engine.clockMs = kStart + 400;
    engine.onQueue([&] { group->endTx(2); });
    engine.clockMs = kStart + 500;
    engine.onQueue([&] { group->beginTx(1, 0); });
    ASSERT_TRUE(group->isTransmitting());
    ASSERT_NE(group->txSequence(), first);

    // Past the first transmission's limit, short of the second's.
    engine.clockMs = kStart + 1'000;
    waitPastGroupTimers(1'000);
    EXPECT_EQ(engine.count("onGroupMaxTxTimeExceeded"), 0u);
    EXPECT_EQ(engine.endTxRequests.load(), 0);
    EXPECT_EQ(engine.count("onGroupTxEnded"), 1u);
    EXPECT_TRUE(group->isTransmitting());

    // The second's own limit, reached in the group's time after its timer
    // first fell due by the steady clock.
    engine.clockMs = kStart + 1'500;
    waitPastGroupTimers(1'000);
    EXPECT_EQ(engine.count("onGroupMaxTxTimeExceeded"), 1u);
    EXPECT_EQ(engine.endTxRequests.load(), 1);
    EXPECT_EQ(engine.count("onGroupTxEnded"), 2u);
    EXPECT_FALSE(group->isTransmitting());
}

// A group's ignore list catches a talker by the alias it transmits with:
// one group's own transmission (begin blobs and audio, as its transport is
// handed them) goes to a second group whose ignore list names the same
// alias.  A long alias is cut on the wire to whole UTF-8 characters within
// 16 bytes; the ignore list cuts it the same way, so an alias whose 16th
// byte falls inside a character is ignored too.  An ignore list naming
// someone else lets the talker through.
TEST_F(GroupTalkTest, AGroupIgnoresATalkerByTheAliasItTransmits)
{
    const std::string long2 = "abcdefghijklmno\xC3\xA9z";        // é at bytes 16-17
    const std::string long3 = "abcdefghijklmn\xE2\x82\xAC";       // € at bytes 15-17
    const std::string long4 = "abcdefghijklm\xF0\x9F\x98\x80xy";  // U+1F600 at bytes 14-17
    const struct
    {
        const char* name;
        std::string alias;
        std::string ignored;
        std::string wire;  // the alias text of the talker extension
        bool heard;
    } cases[] = {
        {"short ASCII", "ab", "ab", "ab", false},
        {"exactly 16 bytes", "abcdefghijklmnop", "abcdefghijklmnop", "abcdefghijklmnop", false},
        {"longer ASCII", "abcdefghijklmnopqrs", "abcdefghijklmnopqrs", "abcdefghijklmnop", false},
        {"16th byte inside a 2-byte character", long2, long2, "abcdefghijklmno", false},
        {"16th byte inside a 3-byte character", long3, long3, "abcdefghijklmn", false},
        {"16th byte inside a 4-byte character", long4, long4, "abcdefghijklm", false},
        {"someone else ignored", long2, "ba", "abcdefghijklmno", true},
    };
    int port = 6800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto talkConfig = engine.talkGroup(port, "{talker-" + std::to_string(port) + "}");
        talkConfig.alias = c.alias;
        auto talker = engine.joinedTalkGroup(talkConfig);
        auto listenConfig = TestEngine::audioGroup(port, "{listener-" + std::to_string(port) + "}");
        ++port;
        ConfigurationObjects::Source ignored;
        ignored.alias = c.ignored;
        listenConfig.ignoreSources.push_back(ignored);
        auto listener = joinBlackholeGroup(engine, listenConfig);

        bool started = false;
        engine.onQueue([&] { started = talker->beginTx(0, 0); });
        ASSERT_TRUE(started);
        std::vector<Sent> sent = parseSent(engine.takeSent());
        const std::vector<Sent> audio = talk(10);
        sent.insert(sent.end(), audio.begin(), audio.end());
        ASSERT_FALSE(audio.empty());
        ASSERT_GE(audio[0].extension.size(), 4u + 16u);
        const std::string field(audio[0].extension.begin() + 4, audio[0].extension.begin() + 20);
        EXPECT_EQ(field.substr(0, field.find('\0')), c.wire);

        const size_t speakerChanges = engine.count("onGroupRxSpeakersChanged");
        for (const Sent& datagram : sent) {
            listener->onPacketReceived(
                0, engine.allocateInboundPacketBuffer(datagram.bytes.data(), datagram.bytes.size()));
        }
        engine.drain();
        EXPECT_EQ(engine.count("onGroupRxSpeakersChanged") > speakerChanges, c.heard);
        engine.onQueue([&] { talker->endTx(2); });
        engine.takeSent();
    }
}

TEST_F(GroupTalkTest, RangerPacketsPrecedeMediaAfterASilence)
{
    engine.clockMs = kStart;
    auto config = engine.talkGroup(6700, "{ranger}");
    config.rangerPackets.hangTimerSecs = 11;
    config.rangerPackets.count = 5;
    config.txAudio.startTxNotifications = 0;
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(1, 0); });
    auto countRangers = [](const std::vector<Sent>& sent) {
        return std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.isRanger(); });
    };
    const auto first = talk(1);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(countRangers(first), 5);
    EXPECT_EQ(first.back().payload.size(), 160u);
    engine.clockMs = kStart + 20;
    EXPECT_EQ(countRangers(talk(1)), 0);
    engine.clockMs = kStart + 20 + 11'000;
    const auto later = talk(1);
    EXPECT_EQ(countRangers(later), 5);
    EXPECT_FALSE(later.back().isRanger());
}

} // namespace
