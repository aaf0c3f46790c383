// A group's talk spurts on its timeline: a transmission is one outbound
// audio event (started, its captured audio appended, ended and saved as a
// WAVE file), a talker heard is one inbound event named by the talker's
// extension, and a group without a timeline records nothing.  Transmitting
// groups write to the capture transport; what they sent is handed to a
// listening group as its connection's reader would.
#include "tests/engine/groups/TimelineTestSupport.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <sstream>

using namespace GroupTest;

namespace
{

using TimelineTxEngine = WithTimeline<TxEngine>;

constexpr const char* kNoNodeId = "{00000000-0000-0000-0000-000000000000}";

// Ramps that differ block by block, so a recording shows which blocks it kept.
std::vector<int16_t> block(size_t index, size_t samples = 160)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(static_cast<int>(index * 1000 + i * 3) - 12000);
    return out;
}

struct Wave
{
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
};

// The WAVE file as python3's wave module reads it.
Wave readWave(const std::string& path)
{
    const std::string script = "import wave,sys,struct\n"
                               "w=wave.open(sys.argv[1],'rb')\n"
                               "n=w.getnframes()\n"
                               "d=w.readframes(n)\n"
                               "print(w.getframerate(),w.getnchannels(),w.getsampwidth(),n)\n"
                               "print(' '.join(str(v) for v in struct.unpack('<%dh'%(len(d)//2),d)))\n";
    std::string output;
    Wave wave;
    if (TestSupport::runCommand("python3 -c \"" + script + "\" '" + path + "' 2>&1", &output) != 0) {
        ADD_FAILURE() << output;
        return wave;
    }
    std::istringstream in(output);
    int width = 0;
    size_t frames = 0;
    in >> wave.rate >> wave.channels >> width >> frames;
    EXPECT_EQ(width, 2);
    int value = 0;
    while (in >> value)
        wave.samples.push_back(static_cast<int16_t>(value));
    EXPECT_EQ(wave.samples.size(), frames * static_cast<size_t>(wave.channels));
    return wave;
}

std::string pathOf(const nlohmann::json& event)
{
    const std::string uri = event.at("uri");
    return uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
}

class GroupTimelineTalkTest : public ::testing::Test
{
protected:
    void SetUp() override { CORVEL_REQUIRE_PROGRAM("python3"); }

    ConfigurationObjects::Group talkGroup(int port, const std::string& id)
    {
        auto config = engine.talkGroup(port, id);
        config.alias = "ab";
        config.defaultAudioPriority.tx = 4;
        return config;
    }

    // Speaks the blocks first .. first + count - 1, one tick each.
    void speak(size_t first, size_t count)
    {
        for (size_t i = first; i < first + count; ++i) {
            engine.speak(block(i));
            engine.tick();
        }
    }

    TimelineTxEngine engine;
};

TEST_F(GroupTimelineTalkTest, OneTransmissionIsOneOutboundAudioEvent)
{
    auto group = engine.joinedTalkGroup(talkGroup(6800, "{timeline-talk}"));
    bool started = false;
    engine.onQueue([&] { started = group->beginTxAdvanced(R"({"alias":"ab","includeNodeId":true,"txId":77,"flags":1})", false); });
    ASSERT_TRUE(started);
    const auto events = engine.events();
    const auto startedAt = std::find(events.begin(), events.end(), "onGroupTimelineEventStarted");
    ASSERT_NE(startedAt, events.end());
    EXPECT_LT(startedAt - events.begin(),
              std::find(events.begin(), events.end(), "onGroupTxStarted") - events.begin())
        << "the timeline hears of the transmission before the host does";
    const auto begun = engine.timelineEvents("onGroupTimelineEventStarted");
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].at("type"), 1);
    EXPECT_EQ(begun[0].at("direction"), 2);
    EXPECT_EQ(begun[0].at("inProgress"), true);
    EXPECT_EQ(begun[0].at("groupId"), "{timeline-talk}");
    EXPECT_EQ(begun[0].at("groupName"), "test group");
    EXPECT_EQ(begun[0].at("alias"), "ab");
    EXPECT_EQ(begun[0].at("nodeId"), kTimelineNodeId);
    EXPECT_EQ(begun[0].at("rxTxFlags"), 1);
    EXPECT_EQ(begun[0].at("rxTxPriority"), 4);
    EXPECT_EQ(begun[0].at("rxTxSubchannelTag"), 0);
    EXPECT_EQ(begun[0].at("txId"), 77);
    EXPECT_EQ(begun[0].at("audio").at("samples"), 0);

    speak(0, 12);
    EXPECT_EQ(engine.count("onGroupTimelineEventEnded"), 0u);
    engine.onQueue([&] { group->endTx(2); });

    const auto ended = engine.timelineEvents("onGroupTimelineEventEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(engine.count("onGroupTimelineEventStarted"), 1u);
    EXPECT_EQ(ended[0].at("id"), begun[0].at("id"));
    EXPECT_FALSE(ended[0].contains("inProgress"));
    EXPECT_GE(ended[0].at("ended").get<uint64_t>(), ended[0].at("started").get<uint64_t>());
    EXPECT_EQ(ended[0].at("audio").at("samples"), 12 * 160);
    EXPECT_EQ(ended[0].at("audio").at("ms"), 240.0);
    EXPECT_EQ(engine.timeline->openEventCount(), 0u);

    // Every captured block is in the file, in order, at the engine's format.
    const Wave wave = readWave(pathOf(ended[0]));
    EXPECT_EQ(wave.rate, TestEngine::kRate);
    EXPECT_EQ(wave.channels, 1);
    std::vector<int16_t> spoken;
    for (size_t i = 0; i < 12; ++i) {
        const auto b = block(i);
        spoken.insert(spoken.end(), b.begin(), b.end());
    }
    EXPECT_EQ(wave.samples, spoken);

    // The next transmission is an event of its own.
    engine.onQueue([&] { group->beginTx(0, 0); });
    speak(12, 2);
    engine.onQueue([&] { group->endTx(2); });
    const auto both = engine.timelineEvents("onGroupTimelineEventEnded");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[1].at("id"), both[0].at("id"));
    EXPECT_EQ(both[1].at("audio").at("samples"), 2 * 160);
    EXPECT_EQ(both[1].at("nodeId"), kNoNodeId);
    EXPECT_EQ(both[1].at("txId"), 0);
}

// What the event says of the transmission: the identity it starts with; a
// re-begin gives it the new alias only.  Without the talker extension the
// transmission carries no identity, and neither does its event.
TEST_F(GroupTimelineTalkTest, TheEventCarriesTheTransmissionsIdentity)
{
    struct Row
    {
        const char* name;
        bool noHdrExt;
        const char* params;
        const char* reBegin;  // null: none
        nlohmann::json expected;  // null members: absent
    } rows[] = {
        {"plain beginTx", false, nullptr, nullptr,
         {{"alias", "ab"}, {"nodeId", kNoNodeId}, {"rxTxFlags", 0}, {"rxTxPriority", 4}, {"rxTxSubchannelTag", 0},
          {"txId", 0}}},
        {"advanced parameters", false,
         R"({"alias":"Charlie","priority":9,"subchannelTag":3,"txId":5,"includeNodeId":true,"flags":4})", nullptr,
         {{"alias", "Charlie"}, {"nodeId", kTimelineNodeId}, {"rxTxFlags", 4}, {"rxTxPriority", 9},
          {"rxTxSubchannelTag", 3}, {"txId", 5}}},
        {"an alias with a specializer", false,
         R"({"alias":"Delta","aliasSpecializer":7,"receiverRxMuteForAliasSpecializer":true})", nullptr,
         {{"alias", "Delta"}, {"rxTxFlags", 0x20}, {"rxTxPriority", 4}}},
        {"re-begin", false, R"({"alias":"Echo","priority":2,"txId":5})", R"({"alias":"Foxtrot","priority":6,"txId":6})",
         {{"alias", "Foxtrot"}, {"rxTxPriority", 2}, {"txId", 5}}},
        {"no talker extension", true, R"({"alias":"Golf","priority":2,"txId":5})", nullptr,
         {{"alias", nullptr}, {"nodeId", nullptr}, {"rxTxFlags", nullptr}, {"rxTxPriority", nullptr},
          {"txId", nullptr}}},
    };
    int port = 6810;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto config = talkGroup(port, "{identity-" + std::to_string(port) + "}");
        ++port;
        config.txAudio.noHdrExt = row.noHdrExt;
        auto group = engine.joinedTalkGroup(config);
        bool started = false;
        engine.onQueue([&] {
            started = row.params == nullptr ? group->beginTx(0, 0) : group->beginTxAdvanced(row.params, false);
        });
        ASSERT_TRUE(started);
        speak(0, 1);
        if (row.reBegin != nullptr)
            engine.onQueue([&] { EXPECT_TRUE(group->beginTxAdvanced(row.reBegin, true)); });
        engine.onQueue([&] { group->endTx(2); });
        const auto ended = engine.timelineEvents("onGroupTimelineEventEnded");
        ASSERT_FALSE(ended.empty());
        const nlohmann::json& event = ended.back();
        for (const auto& [key, value] : row.expected.items()) {
            if (value.is_null())
                EXPECT_FALSE(event.contains(key)) << key;
            else
                EXPECT_EQ(event.value(key, nlohmann::json()), value) << key;
        }
        EXPECT_EQ(event.at("audio").at("samples"), 160);
        engine.onQueue([&] { group->leave(false); });
    }
    EXPECT_EQ(engine.count("onGroupTimelineEventStarted"), std::size(rows));
    EXPECT_EQ(engine.count("onGroupTimelineEventEnded"), std::size(rows));
}

// A muted transmission is recorded but hears nothing until it is unmuted:
// the event holds exactly the blocks the group let through to its encoder.
TEST_F(GroupTimelineTalkTest, MutedAudioIsNotRecorded)
{
    auto group = engine.joinedTalkGroup(talkGroup(6830, "{timeline-mute}"));
    engine.onQueue([&] { group->beginTxAdvanced(R"({"muted":true})", false); });
    speak(0, 3);
    engine.onQueue([&] { group->unmuteTx(); });
    speak(3, 2);
    engine.onQueue([&] { group->endTx(2); });
    const auto ended = engine.timelineEvents("onGroupTimelineEventEnded");
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_EQ(ended[0].at("audio").at("samples"), 2 * 160);
    std::vector<int16_t> heard = block(3);
    const auto fourth = block(4);
    heard.insert(heard.end(), fourth.begin(), fourth.end());
    EXPECT_EQ(readWave(pathOf(ended[0])).samples, heard);
}

// The group's maxAudioTimeMs bounds an event's recording: once full it keeps
// the newest audio, warning once that older audio went.
TEST_F(GroupTimelineTalkTest, TheRecordingLimitKeepsTheNewestAudio)
{
    CapturingLogger logger;
    auto config = talkGroup(6840, "{timeline-limit}");
    config.timeline.maxAudioTimeMs = 50;  // 400 samples: two and a half blocks
    auto group = engine.joinedTalkGroup(config);
    engine.onQueue([&] { group->beginTx(0, 0); });
    speak(0, 6);
    engine.onQueue([&] { group->endTx(2); });
    const auto ended = engine.timelineEvents("onGroupTimelineEventEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].at("audio").at("samples"), 400);
    std::vector<int16_t> newest;
    for (size_t i = 0; i < 6; ++i) {
        const auto b = block(i);
        newest.insert(newest.end(), b.begin(), b.end());
    }
    newest.erase(newest.begin(), newest.end() - 400);
    EXPECT_EQ(readWave(pathOf(ended[0])).samples, newest);
    EXPECT_EQ(logger.texts(ILogger::Level::warning, "TimelineEvent").size(), 1u);
    EXPECT_EQ(engine.count("onGroupTxEnded"), 1u) << "the limit does not end the transmission";
}

// A transmission refused before it starts opens no event; one whose
// microphone cannot be subscribed to closes the event it opened.
class RefusingTimelineEngine : public TimelineTxEngine
{
public:
    ~RefusingTimelineEngine() override { shutDown(); }
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override
    {
        return !refuse && TimelineTxEngine::subscribeToAudioInput(input, target);
    }
    bool refuse = false;
};

TEST(GroupTimelineTalk, RefusedTransmissionsLeaveNoOpenEvent)
{
    RefusingTimelineEngine engine;
    auto notJoined = engine.makeGroup(engine.talkGroup(6850, "{not-joined}"));
    ASSERT_TRUE(notJoined);
    engine.onQueue([&] { EXPECT_FALSE(notJoined->beginTx(0, 0)); });
    EXPECT_EQ(lastDetail(engine, "onGroupTxFailed")["status"], -2);
    EXPECT_EQ(engine.count("onGroupTimelineEventEnded"), 0u);

    engine.refuse = true;
    auto group = engine.joinedTalkGroup(engine.talkGroup(6851, "{refused}"));
    engine.onQueue([&] { EXPECT_FALSE(group->beginTx(0, 0)); });
    EXPECT_EQ(lastDetail(engine, "onGroupTxFailed")["status"], -8);
    EXPECT_EQ(engine.count("onGroupTimelineEventStarted"), 0u);
    EXPECT_EQ(engine.count("onGroupTimelineEventEnded"), 1u);
    EXPECT_EQ(engine.timeline->openEventCount(), 0u);

    engine.refuse = false;
    engine.onQueue([&] { EXPECT_TRUE(group->beginTx(0, 0)); });
    engine.onQueue([&] { group->endTx(2); });
    EXPECT_EQ(engine.count("onGroupTimelineEventStarted"), 1u);
    EXPECT_EQ(engine.count("onGroupTimelineEventEnded"), 2u);
}

// Without a timeline a group transmits as before and records nothing: the
// engine may have none to give, the group's own section may be off, or the
// timeline has no folder it can write in (a file in the folder's place, an
// id that cannot name a folder).
TEST(GroupTimelineTalk, WithoutATimelineNothingIsRecorded)
{
    struct Row
    {
        const char* name;
        bool engineHasTimeline;
        bool groupTimeline;
        const char* folder;  // the timeline's folder under its own; null: as made
    } rows[] = {
        {"the engine keeps no timeline", false, true, nullptr},
        {"the group's timeline is off", true, false, nullptr},
        {"a file stands in the folder's place", true, true, "blocked"},
        {"a timeline without storage", true, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogger log;
        std::unique_ptr<TxEngine> engine =
            row.engineHasTimeline ? std::make_unique<TimelineTxEngine>() : std::make_unique<TxEngine>();
        if (row.folder != nullptr) {
            auto& withTimeline = static_cast<TimelineTxEngine&>(*engine);
            std::string folder;
            if (*row.folder != 0) {
                folder = withTimeline.folder.file(row.folder);
                TestSupport::writeFile(folder, "not a folder");
            }
            withTimeline.timeline->setGroupDirectory(folder);
        }
        auto config = engine->talkGroup(6860, "{no-timeline}");
        config.timeline.enabled = row.groupTimeline;
        config.txAudio.startTxNotifications = 0;
        auto group = engine->joinedTalkGroup(config);
        engine->onQueue([&] { EXPECT_TRUE(group->beginTx(0, 0)); });
        for (size_t i = 0; i < 3; ++i) {
            engine->speak(block(i));
            engine->tick();
        }
        engine->onQueue([&] { group->endTx(2); });
        EXPECT_EQ(engine->count("onGroupTxEnded"), 1u);
        size_t audio = 0;
        for (const Sent& sent : parseSent(engine->takeSent()))
            audio += sent.isRtp && sent.rtp.payloadType == 0 && !sent.payload.empty() ? 1 : 0;
        EXPECT_EQ(audio, 3u);
        EXPECT_EQ(engine->count("onGroupTimelineEventStarted"), 0u);
        EXPECT_EQ(engine->count("onGroupTimelineEventEnded"), 0u);
        if (row.folder != nullptr) {
            EXPECT_EQ(log.countContaining("Timeline", "cannot create folder"), 1u);
            // Nothing went anywhere else: the timeline's own folder holds
            // only what the row put there.
            std::string listing;
            TestSupport::runCommand("ls -A '" + static_cast<TimelineTxEngine&>(*engine).folder.path() + "'",
                                    &listing);
            EXPECT_EQ(TestSupport::trim(listing), row.folder);
        }
    }
}

// A talker heard: what one group sends is handed to another group's receive
// path.  The listener records one inbound event per talk spurt, named by the
// talker's extension, holding the decoded audio, ended by the talker's
// trailer.
TEST(GroupTimelineTalk, AHeardTalkSpurtIsOneInboundEvent)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TxEngine talker;
    WithTimeline<TestEngine> listener;
    auto config = talker.talkGroup(6870, "{talker}");
    auto speaking = talker.joinedTalkGroup(config);
    auto listening = joinBlackholeGroup(listener, TestEngine::audioGroup(6870, "{listener}"));
    ASSERT_TRUE(listening);

    const auto deliverSent = [&] {
        for (const auto& datagram : talker.takeSent())
            listening->onPacketReceived(0, listener.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
        listener.drain();
    };
    for (int spurt = 0; spurt < 2; ++spurt) {
        SCOPED_TRACE(spurt);
        const char* params = spurt == 0 ? R"({"alias":"Hotel","includeNodeId":true,"txId":21,"priority":3})"
                                        : R"({"alias":"India","txId":22,"priority":5})";
        talker.onQueue([&] { EXPECT_TRUE(speaking->beginTxAdvanced(params, false)); });
        for (size_t i = 0; i < 10; ++i) {
            talker.speak(block(i));
            talker.tick();
        }
        deliverSent();
        EXPECT_EQ(listener.count("onGroupTimelineEventStarted"), size_t(spurt + 1));
        EXPECT_EQ(listener.count("onGroupTimelineEventEnded"), size_t(spurt));
        talker.onQueue([&] { speaking->endTx(2); });
        deliverSent();
        ASSERT_EQ(listener.count("onGroupTimelineEventEnded"), size_t(spurt + 1));
    }

    const auto begun = listener.timelineEvents("onGroupTimelineEventStarted");
    const auto ended = listener.timelineEvents("onGroupTimelineEventEnded");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(listener.count("onGroupTimelineEventUpdated"), 0u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ended[i].at("id"), begun[i].at("id"));
        EXPECT_EQ(begun[i].at("direction"), 1);
        EXPECT_EQ(begun[i].at("type"), 1);
        EXPECT_EQ(begun[i].at("groupId"), "{listener}");
        EXPECT_EQ(begun[i].at("groupName"), "test group");
        EXPECT_EQ(begun[i].at("inProgress"), true);
        EXPECT_FALSE(ended[i].contains("inProgress"));
        // Ten mu-law frames decoded at the engine's 8 kHz mono.
        EXPECT_EQ(ended[i].at("audio").at("samples"), 10 * 160);
        const Wave wave = readWave(pathOf(ended[i]));
        EXPECT_EQ(wave.rate, TestEngine::kRate);
        EXPECT_EQ(wave.channels, 1);
        EXPECT_EQ(wave.samples.size(), 10u * 160u);
    }
    EXPECT_EQ(begun[0].at("alias"), "Hotel");
    EXPECT_EQ(begun[0].at("nodeId"), kTimelineNodeId);
    EXPECT_EQ(begun[0].at("txId"), 21);
    EXPECT_EQ(begun[0].at("rxTxPriority"), 3);
    EXPECT_EQ(begun[1].at("alias"), "India");
    EXPECT_EQ(begun[1].at("nodeId"), kNoNodeId) << "a talker that does not name its node";
    EXPECT_EQ(begun[1].at("txId"), 22);
    EXPECT_EQ(begun[1].at("rxTxPriority"), 5);
    EXPECT_EQ(listener.timeline->openEventCount(), 0u);
}

} // namespace
