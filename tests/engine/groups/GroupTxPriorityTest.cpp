// Transmit priority at the start of a transmission: which of the group's two
// address pairs carries it (the priority pair for a prioritised transmission,
// a new RTP stream on every change of pair), the refusals of a half-duplex
// group that heard a talker a moment ago, and the "endTx" trace point.  The
// clock and the tick are the test's own; every transport keeps what it sends.
#include "engine/media/RtpHeaderExtension.hpp"
#include "runtime/LogTrace.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/groups/WireBytes.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

using namespace GroupTest;

namespace
{

constexpr uint64_t kStart = 20'000'000;  // ms on the test clock
constexpr intptr_t kNormalPair = 0;
constexpr intptr_t kPriorityPair = 2;

// Every connection the group opens is a capturing one, its datagrams kept
// by the connection's context: 0 the group's own pair, 2 the priority pair.
class PairEngine : public TxEngine
{
public:
    ~PairEngine() override { shutDown(); }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, int32_t,
                                                              IPacketReceiver* receiver, intptr_t context) override
    {
        return new CapturingConnection(name, receiver, context, [this, context](const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> hold(sentLock);
            byPair[context].emplace_back(data, data + size);
        });
    }

    std::vector<Sent> take(intptr_t pair)
    {
        std::lock_guard<std::mutex> hold(sentLock);
        auto out = parseSent(byPair[pair]);
        byPair[pair].clear();
        return out;
    }

    std::map<intptr_t, std::vector<std::vector<uint8_t>>> byPair;  // guarded by sentLock
};

// Audio datagrams that carry a payload (end trailers left out).
std::vector<Sent> nonEmptyAudio(const std::vector<Sent>& sent)
{
    std::vector<Sent> out;
    for (const auto& s : sent) {
        if (s.isRtp && s.rtp.payloadType == 0 && !s.payload.empty())
            out.push_back(s);
    }
    return out;
}

ConfigurationObjects::Group pairGroup(PairEngine& engine, int port, const std::string& id, bool priorityPair)
{
    auto config = engine.talkGroup(port, id, 1, true);
    config.txAudio.resetRtpOnTx = false;
    if (priorityPair) {
        config.priorityTranslation.rx.address = "239.1.2.4";
        config.priorityTranslation.rx.port = port + 1;
        config.priorityTranslation.tx = config.priorityTranslation.rx;
        config.priorityTranslation.priority = 9;
    }
    return config;
}

// PCMU from a remote talker with its extension: its priority and, when it
// ends its transmission, the end flag.
WireBytes::Bytes remoteTalker(uint32_t ssrc, uint16_t seq, uint8_t priority, bool end)
{
    WireBytes::Bytes b{0x90, 0x00};
    WireBytes::put16(b, seq);
    WireBytes::put32(b, 160u * seq);
    WireBytes::put32(b, ssrc);
    WireBytes::put16(b, RtpHeaderExtension::kProfile);
    WireBytes::put16(b, 1);
    WireBytes::put16(b, end ? RtpHeaderExtension::kFlagEnd : 0);
    b.push_back(priority);
    b.push_back(0);
    b.insert(b.end(), 160, 0xFF);
    return b;
}

class GroupTxPriorityTest : public ::testing::Test
{
protected:
    // One transmission at this priority: two frames spoken, then its end.
    void transmit(Group& group, int priority)
    {
        bool started = false;
        engine.onQueue([&] { started = group.beginTx(priority, 0); });
        ASSERT_TRUE(started);
        for (int i = 0; i < 2; ++i) {
            engine.speak(tone(160));
            engine.tick();
        }
        engine.onQueue([&] { group.endTx(2); });
    }

    // A joined group of its own for one case (without a priority pair), the
    // clock at the start.
    HeldReference<Group> caseGroup(int port, const std::string& name, bool fdx)
    {
        auto config = pairGroup(engine, port, "{" + name + "-" + std::to_string(port) + "}", false);
        config.txAudio.fdx = fdx;
        engine.clockMs = kStart;
        return engine.joinedTalkGroup(config);
    }

    // Relay links outlive the engine, whose shut-down leaves the groups.
    CountingLeaf relays[2];
    PairEngine engine;
};

// Each step transmits once at a priority and names the pair that must carry
// the whole transmission (begin blobs, audio, trailer) and whether the RTP
// stream goes on from the previous transmission or starts anew.
TEST_F(GroupTxPriorityTest, PrioritisedTransmissionsUseThePriorityPairWithAStreamOfTheirOwn)
{
    struct Step
    {
        int priority;
        intptr_t pair;
        bool newStream;
    };
    struct Case
    {
        const char* name;
        bool priorityPair;
        uint8_t defaultTxPriority;
        std::vector<Step> steps;
    } cases[] = {
        {"with a priority pair", true, 0,
         {{0, kNormalPair, false}, {5, kPriorityPair, true}, {7, kPriorityPair, false}, {0, kNormalPair, true}}},
        {"without a priority pair", false, 0, {{0, kNormalPair, false}, {5, kNormalPair, false}}},
        // Priority 0 takes the group's default transmit priority first.
        {"default priority", true, 3, {{0, kPriorityPair, true}, {0, kPriorityPair, false}}},
    };
    int port = 7100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.clockMs = kStart;
        auto config = pairGroup(engine, port, "{pair-" + std::to_string(port) + "}", c.priorityPair);
        config.defaultAudioPriority.tx = c.defaultTxPriority;
        port += 10;
        auto group = engine.joinedTalkGroup(config);
        ASSERT_TRUE(group);
        engine.take(kNormalPair);
        engine.take(kPriorityPair);

        // The stream the group would continue: drawn at configuration.
        uint32_t previousSsrc = group->ownSsrc();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            engine.clockMs = kStart + 1000 * (i + 1);
            transmit(*group.get(), step.priority);
            const intptr_t other = step.pair == kNormalPair ? kPriorityPair : kNormalPair;
            EXPECT_TRUE(engine.take(other).empty());
            const auto sent = engine.take(step.pair);
            const auto audio = nonEmptyAudio(sent);
            ASSERT_EQ(audio.size(), 2u);
            // Begin blobs, audio and trailer all belong to one stream.
            for (const Sent& s : sent) {
                if (s.isRtp && s.rtp.payloadType == 0) {
                    EXPECT_EQ(s.rtp.ssrc, audio[0].rtp.ssrc);
                }
            }
            if (step.newStream) {
                EXPECT_NE(audio[0].rtp.ssrc, previousSsrc);
            } else {
                EXPECT_EQ(audio[0].rtp.ssrc, previousSsrc);
            }
            EXPECT_TRUE(audio[0].rtp.marker);
            previousSsrc = audio[0].rtp.ssrc;
        }
    }
}

// A half-duplex group that heard a talker whose transmission ended keeps the
// channel for it during the hang time: an equal priority is refused with the
// time left, a lower one as too low, a higher one goes ahead.  A full-duplex
// group refuses only a lower priority, however old the reception is.
TEST_F(GroupTxPriorityTest, HangTimeAfterARemoteTalkerRefusesOrAdmits)
{
    using WireBytes::Bytes;
    static constexpr uint8_t kRemotePriority = 4;

    struct Case
    {
        const char* name;
        bool fdx;
        uint64_t sinceMs;  // from the remote talker's last packet
        int priority;
        int status;        // 1: the transmission starts
        int64_t hangRemainingMs;
        int remotePriority;
    } cases[] = {
        {"equal priority in the hang time", false, 500, kRemotePriority, -7, 250, 0},
        {"equal priority at the hang time's end", false, 750, kRemotePriority, -7, 0, 0},
        {"equal priority after the hang time", false, 800, kRemotePriority, 1, 0, 0},
        {"lower priority in the hang time", false, 500, kRemotePriority - 1, -6, 0, kRemotePriority},
        {"lower priority after the hang time", false, 800, kRemotePriority - 1, 1, 0, 0},
        {"higher priority in the hang time", false, 100, kRemotePriority + 1, 1, 0, 0},
        {"full duplex, equal priority", true, 100, kRemotePriority, 1, 0, 0},
        {"full duplex, lower priority long after", true, 60'000, kRemotePriority - 1, -6, 0, kRemotePriority},
    };
    // The talkers' expiry sweep runs on the engine's timer thread, in real
    // time, and judges them by the test's clock: one that came between the
    // clock's jump and the begin would retire the talker that ended 60 s
    // ago.  Held off here, so each case's outcome is its clock's alone.
    engine.policy.internals.rtpExpirationCheckIntervalMs = 3'600'000;
    int port = 7300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto group = caseGroup(port, "hang", c.fdx);
        port += 10;
        ASSERT_TRUE(group);
        for (uint16_t seq = 1; seq <= 3; ++seq) {
            const Bytes packet = remoteTalker(0x5151, seq, kRemotePriority, seq == 3);
            group->onPacketReceived(kNormalPair,
                                    engine.allocateInboundPacketBuffer(packet.data(), packet.size()));
        }
        engine.drain();
        engine.take(kNormalPair);

        engine.clockMs = kStart + c.sinceMs;
        const size_t started = engine.count("onGroupTxStarted");
        const size_t failed = engine.count("onGroupTxFailed");
        bool result = false;
        engine.onQueue([&] { result = group->beginTx(c.priority, 0); });
        EXPECT_EQ(result, c.status == 1);
        EXPECT_EQ(group->isTransmitting(), c.status == 1);
        if (c.status == 1) {
            EXPECT_EQ(engine.count("onGroupTxStarted"), started + 1);
            EXPECT_EQ(engine.count("onGroupTxFailed"), failed);
            engine.onQueue([&] { group->endTx(2); });
            continue;
        }
        ASSERT_EQ(engine.count("onGroupTxFailed"), failed + 1);
        EXPECT_EQ(engine.count("onGroupTxStarted"), started);
        const auto detail = lastDetail(engine, "onGroupTxFailed");
        EXPECT_EQ(detail["status"], c.status);
        EXPECT_EQ(detail.value("nonFdxMsHangRemaining", int64_t(0)), c.hangRemainingMs);
        EXPECT_EQ(detail.value("remotePriority", 0), c.remotePriority);
        EXPECT_TRUE(engine.take(kNormalPair).empty());
    }
}

// A talker of higher priority heard while transmitting takes the channel:
// the usurping report names the transmission it ended (its tx id and
// priority) as the end that follows it does, so the host can tell which of
// its transmissions was cut.
TEST_F(GroupTxPriorityTest, ATransmissionUsurpedByAHigherPriorityTalkerIsNamedInTheReport)
{
    using WireBytes::Bytes;
    static constexpr uint8_t kRemotePriority = 7;
    static constexpr uint8_t kOwnPriority = 3;
    static constexpr uint32_t kTxId = 0x00C0FFEE;
    struct Case
    {
        const char* name;
        bool fdx;
    } cases[] = {{"half duplex", false}, {"full duplex", true}};
    int port = 7600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto group = caseGroup(port, "usurped", c.fdx);
        port += 10;
        ASSERT_TRUE(group);
        bool started = false;
        const std::string params =
            "{\"priority\":" + std::to_string(kOwnPriority) + ",\"txId\":" + std::to_string(kTxId) + "}";
        engine.onQueue([&] { started = group->beginTxAdvanced(params, false); });
        ASSERT_TRUE(started);
        engine.speak(tone(160));
        engine.tick();
        const size_t usurped = engine.count("onGroupTxUsurpedByPriority");
        const size_t ended = engine.count("onGroupTxEnded");
        for (uint16_t seq = 1; seq <= 2; ++seq) {
            const Bytes packet = remoteTalker(0x6161, seq, kRemotePriority, false);
            group->onPacketReceived(kNormalPair, engine.allocateInboundPacketBuffer(packet.data(), packet.size()));
        }
        engine.drain();
        ASSERT_EQ(engine.count("onGroupTxUsurpedByPriority"), usurped + 1);
        ASSERT_EQ(engine.count("onGroupTxEnded"), ended + 1);
        EXPECT_FALSE(group->isTransmitting());
        const auto detail = lastDetail(engine, "onGroupTxUsurpedByPriority");
        EXPECT_EQ(detail["status"], -6);
        EXPECT_EQ(detail.value("localPriority", 0), kOwnPriority);
        EXPECT_EQ(detail.value("remotePriority", 0), kRemotePriority);
        EXPECT_EQ(detail.value("txId", uint32_t(0)), kTxId);
        const auto end = lastDetail(engine, "onGroupTxEnded");
        EXPECT_EQ(end.value("txId", uint32_t(0)), kTxId);
        // The usurping report comes before the end it causes.
        const auto events = engine.events();
        const auto first = std::find(events.rbegin(), events.rend(), "onGroupTxUsurpedByPriority");
        const auto last = std::find(events.rbegin(), events.rend(), "onGroupTxEnded");
        EXPECT_LT(last - events.rbegin(), first - events.rbegin());
    }
}

// What a host or a relay keeps up for a while is logged when it starts, then
// at most once a minute with the count of its repeats, and once when it
// ends; the next start is a new episode.  Each row gives a group in the
// condition, one occurrence of it, what ends it, and what brings it back.
TEST_F(GroupTxPriorityTest, LastingConditionsAreLoggedOncePerEpisodeWithTheirCount)
{
    using WireBytes::Bytes;
    // A talker heard a minute ago must not be retired under the test: the
    // first row's talker holds the group throughout.
    engine.policy.internals.rtpExpirationCheckIntervalMs = 3'600'000;
    uint16_t talkerSeq = 0;
    auto talk = [&](Group& group, bool end) {
        const Bytes packet = remoteTalker(0x7171, ++talkerSeq, 4, end);
        group.onPacketReceived(kNormalPair, engine.allocateInboundPacketBuffer(packet.data(), packet.size()));
        engine.drain();
    };
    auto send = [&](Group& group) {
        engine.onQueue([&] {
            uint8_t lent[5] = {'h', 'e', 'l', 'l', 'o'};
            group.sendRaw(lent, sizeof(lent), "", false, false);
        });
    };
    auto rejoin = [&](Group& group, uint16_t token) {
        engine.onQueue([&] { group.leave(false); });
        relays[1].token = token;
        engine.onQueue([&] { group.join(); });
        engine.drain();
    };
    auto relayGroup = [&](int port, int streams) {
        auto config = TestEngine::audioGroup(port, "{relayed-" + std::to_string(port) + "}");
        config.type = ConfigurationObjects::Group::gtRaw;
        auto group = engine.makeGroup(config);
        relays[0].token = 1;
        relays[1].token = 0;
        engine.onQueue([&] {
            for (int i = 2 - streams; i < 2; ++i)
                group->addLeaf(&relays[i], "mission");
            group->join();
        });
        engine.drain();
        return group;
    };

    const std::string busy = "failed to begin tx - others are or soon will be active";
    const std::string tokenless = "cannot send media, stream token = 0";
    const std::string tokensBack = ": media no longer meets a relay stream without its token";
    // The relay answers the second stream's registration (and a packet goes
    // out), or refuses it again.
    auto tokenGiven = [&](Group& group) {
        rejoin(group, 1);
        send(group);
    };
    auto tokenTaken = [&](Group& group) { rejoin(group, 0); };
    struct Row
    {
        const char* name;
        std::function<HeldReference<Group>(int port)> make;
        std::function<void(Group&)> occur;
        std::function<void(Group&)> end;    // ends the condition and does what it held up
        std::function<void(Group&)> again;  // brings it back
        std::string started;                // the warning that starts an episode
        std::string ended;                  // the end line, up to its count
        const char* counted;                // the end line's count, after "(N more"
    } rows[] = {
        {"a begin while another talker holds the group",
         [&](int port) {
             auto group = caseGroup(port, "busy", false);
             talk(*group.get(), false);
             return group;
         },
         [&](Group& group) {
             talk(group, false);
             engine.onQueue([&] { EXPECT_FALSE(group.beginTx(4, 0)); });
         },
         [&](Group& group) {
             talk(group, true);
             engine.clockMs = engine.clockMs + 1000;  // past the hang time
             engine.onQueue([&] { EXPECT_TRUE(group.beginTx(4, 0)); });
             engine.onQueue([&] { group.endTx(2); });
         },
         [&](Group&) {}, busy, ": begins no longer refused with '" + busy + "'", " since the last report)"},
        {"a packet for the group's only relay stream, which has no token",
         [&](int port) { return relayGroup(port, 1); }, send, tokenGiven, tokenTaken, tokenless, tokensBack,
         " packets since the last report)"},
        {"a packet one of two relay streams cannot take for want of its token",
         [&](int port) { return relayGroup(port, 2); }, send, tokenGiven, tokenTaken, tokenless, tokensBack,
         " packets since the last report)"},
    };
    int port = 7700;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogger log;
        engine.clockMs = kStart;
        auto group = row.make(port);
        port += 10;
        ASSERT_TRUE(group);
        auto lines = [&] {
            std::vector<std::string> texts;
            for (const CapturingLogger::Line& line : log.lines()) {
                if (line.tag == "Group" &&
                    (line.text.find(row.started) != std::string::npos || line.text.find(row.ended) != std::string::npos))
                    texts.push_back(line.text);
            }
            return texts;
        };
        char self[32];
        std::snprintf(self, sizeof(self), "{%p} ", static_cast<void*>(group.get()));
        const std::string endLine = self + group->id() + row.ended;

        for (int i = 0; i < 3; ++i)
            row.occur(*group.get());
        EXPECT_EQ(lines(), std::vector<std::string>{row.started});
        // A minute on, the count of the repeats; then the end with the count
        // still owed.
        engine.clockMs = engine.clockMs + 60'000;
        row.occur(*group.get());
        row.occur(*group.get());
        row.end(*group.get());
        const std::vector<std::string> episode = {
            row.started, row.started + " (2 more since the last report)",
            endLine + " (1 more" + row.counted};
        EXPECT_EQ(lines(), episode);
        row.again(*group.get());
        row.occur(*group.get());
        auto both = episode;
        both.push_back(row.started);
        EXPECT_EQ(lines(), both);
        engine.onQueue([&] { group->leave(false); });
    }
}

std::atomic<int> gEndTxTraces{0};
std::atomic<int> gOtherTraces{0};

void countTrace(const char* point)
{
    (std::strcmp(point, "endTx") == 0 ? gEndTxTraces : gOtherTraces).fetch_add(1);
}

// The end of a running transmission passes the trace point once; an end
// without a transmission, and a refused begin, do not.
TEST_F(GroupTxPriorityTest, EndOfATransmissionIsTraced)
{
    auto group = engine.joinedTalkGroup(pairGroup(engine, 7500, "{traced}", true));
    ASSERT_TRUE(group);
    CorvelLogging::setTraceHook(&countTrace);
    gEndTxTraces = 0;
    gOtherTraces = 0;
    transmit(*group.get(), 0);
    EXPECT_EQ(gEndTxTraces.load(), 1);
    engine.onQueue([&] { group->endTx(2); });
    EXPECT_EQ(gEndTxTraces.load(), 1);
    transmit(*group.get(), 6);
    EXPECT_EQ(gEndTxTraces.load(), 2);
    engine.onQueue([&] { group->beginTxAdvanced("{}", true); });  // re-begin while idle: refused
    engine.onQueue([&] { group->endTx(2); });
    CorvelLogging::setTraceHook(nullptr);
    transmit(*group.get(), 0);
    EXPECT_EQ(gEndTxTraces.load(), 2);
    EXPECT_EQ(gOtherTraces.load(), 0);
}

} // namespace
