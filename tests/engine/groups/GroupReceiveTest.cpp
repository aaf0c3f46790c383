// The group's receive path fed datagrams directly, as its connection's reader
// would: a group with the "blackhole" transport opens no socket, and the test
// reports it connected itself.
#include "engine/groups/GroupWire.hpp"
#include "tests/engine/groups/WireBytes.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "runtime/PCapper.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <filesystem>
#include <cstdlib>

using namespace GroupTest;

namespace
{

using WireBytes::Bytes;
using WireBytes::put16;
using WireBytes::put32;

Bytes rtp(uint8_t pt, uint32_t ssrc, uint16_t seq, uint32_t ts, const Bytes& payload, int extProfile = -1,
          const Bytes& extBody = {}, uint8_t first = 0x80)
{
    Bytes b{static_cast<uint8_t>(first | (extProfile >= 0 ? 0x10 : 0)), pt};
    put16(b, seq);
    put32(b, ts);
    put32(b, ssrc);
    if (extProfile >= 0) {
        Bytes body = extBody;
        while (body.size() % 4 != 0) {
            body.push_back(0);
        }
        put16(b, static_cast<uint16_t>(extProfile));
        put16(b, static_cast<uint16_t>(body.size() / 4));
        b.insert(b.end(), body.begin(), body.end());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// 20 ms of PCMU: a quiet pattern, so the talker has audio to queue.
Bytes pcmu(uint32_t ssrc, uint16_t seq)
{
    Bytes payload(160);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(0x80 + (i % 16));
    }
    return rtp(0, ssrc, seq, 160u * seq, payload);
}

Bytes blobHeader(uint8_t payloadType, const uint8_t* target = nullptr)
{
    Bytes h{1, 0, payloadType};
    h.insert(h.end(), 16, 0xAA);
    for (int i = 0; i < 16; ++i) {
        h.push_back(target != nullptr ? target[i] : 0);
    }
    h.push_back(0);  // pad to 9 words
    return h;
}

// A TX begin notification announcing ssrc with a priority-5 talker extension.
Bytes txBegin(uint32_t ssrc)
{
    Bytes payload;
    put16(payload, 0x0001);
    put16(payload, 10);
    put32(payload, ssrc);
    put16(payload, 0);
    const Bytes ext{0x00, 0x40, 5, 0x00};
    payload.insert(payload.end(), ext.begin(), ext.end());
    return rtp(66, 0, 1, 0, payload, GroupWire::kBlobProfile, blobHeader(42));
}

class GroupReceiveTest : public ::testing::Test
{
protected:
    // An audio group joined and reported connected, without sockets.
    HeldReference<Group> joinedGroup(ConfigurationObjects::Group config) { return joinBlackholeGroup(engine, config); }
    HeldReference<Group> joinedGroup() { return joinedGroup(TestEngine::audioGroup(5000)); }

    void deliver(Group& group, const Bytes& datagram, intptr_t channel = 0)
    {
        group.onPacketReceived(channel, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
    }

    size_t afterJoin(const std::string& name)
    {
        engine.drain();
        return engine.count(name);
    }

    TestEngine engine;
};

TEST_F(GroupReceiveTest, JoinReportsJoinedThenConnectedAndLeaveReportsLeftThenDisconnected)
{
    auto group = joinedGroup();
    engine.onQueue([&] { group->join(); });
    engine.onQueue([&] { group->leave(true); });
    EXPECT_EQ(engine.events(), (std::vector<std::string>{"onGroupJoined", "onGroupConnected", "onGroupJoined",
                                                         "onGroupLeft", "onGroupDisconnected"}));
    EXPECT_NE(engine.payloads("onGroupConnected")[0].find(R"("connectionType":1)"), std::string::npos);
}

TEST_F(GroupReceiveTest, ConfigureResults)
{
    struct Case
    {
        const char* name;
        std::function<void(ConfigurationObjects::Group&)> change;
        bool created;
        int32_t code;
    } cases[] = {
        {"plain", [](auto&) {}, true, 0},
        {"app transport without id", [](auto& c) { c.appTransport.enabled = true; }, false, -11},
        {"password not hex", [](auto& c) { c.cryptoPassword = "not hex"; }, false, -6},
        {"password with separators", [](auto& c) { c.cryptoPassword = "01:23:45:67"; }, true, 0},
        {"no output instance", [this](auto&) { engine.refuseSpeaker = true; }, false, -8},
        // Device ids are 16-bit: 65536 must not open device 0.
        {"output id beyond 16 bits", [](auto& c) { c.audio.outputId = 65536; }, false, -8},
    };
    for (const Case& c : cases) {
        engine.refuseSpeaker = false;
        auto config = TestEngine::audioGroup(5000);
        c.change(config);
        int32_t code = 99;
        EXPECT_EQ(static_cast<bool>(engine.makeGroup(config, &code)), c.created) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
    engine.refuseSpeaker = false;
    auto config = TestEngine::audioGroup(5000);
    for (int framing : {5, 25, 20, 60}) {
        config.txAudio.enabled = true;
        config.txAudio.framingMs = framing;
        auto group = engine.makeGroup(config);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->configuration().txAudio.framingMs, framing % 10 == 0 && framing >= 10 ? framing : 10);
    }
}

// A new output id that does not fit a device id is refused, and the group
// keeps the speaker it has instead of one picked by the id's low bits.
TEST_F(GroupReceiveTest, ReconfigureRefusesDeviceIdsBeyondSixteenBits)
{
    auto group = engine.makeGroup(TestEngine::audioGroup(5000));
    ASSERT_TRUE(group);
    ASSERT_EQ((std::vector<int16_t>{0}), engine.speakerRequests);

    auto config = TestEngine::audioGroup(5000);
    int32_t status = 0;
    bool reconfigured = true;
    config.audio.outputId = 65537;
    engine.onQueue([&] { reconfigured = group->reconfigure(config, status); });
    EXPECT_FALSE(reconfigured);
    EXPECT_EQ(-5, status);

    config.audio.outputId = 1;
    engine.onQueue([&] { reconfigured = group->reconfigure(config, status); });
    EXPECT_TRUE(reconfigured);
    EXPECT_EQ((std::vector<int16_t>{0, 1}), engine.speakerRequests);
}

// Our own TX begin notification, looped back over multicast, carries SSRC 0
// outside and our SSRC inside: it must not become a talker.
TEST_F(GroupReceiveTest, OwnTxBeginNotificationIsNotATalker)
{
    auto group = joinedGroup();
    deliver(*group.get(), txBegin(group->ownSsrc()));
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 0u);

    deliver(*group.get(), txBegin(0x1234));
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 1u);
    EXPECT_EQ(engine.count("onGroupBlobReceived"), 0u);
    EXPECT_EQ(engine.count("onGroupRxSpeakersChanged"), 1u);
    EXPECT_NE(engine.payloads("onGroupRxSpeakersChanged")[0].find(R"("txPriority":5)"), std::string::npos);
}

// A talker announced without audio exists before the first talker with
// audio: reception still starts once, and ends once.
TEST_F(GroupReceiveTest, RxStartedWhenReceptionGoesActiveWhateverTheTalkerCount)
{
    auto group = joinedGroup();
    deliver(*group.get(), txBegin(0x1111));
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        deliver(*group.get(), pcmu(0x2222, seq));
    }
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 2u);
    EXPECT_EQ(engine.count("onGroupRxStarted"), 1u);
    engine.onQueue([&] { group->leave(true); });
    EXPECT_EQ(engine.count("onGroupRxEnded"), 1u);
}

TEST_F(GroupReceiveTest, TalkerLimitRefusesNewSsrcsAndCountsThem)
{
    auto group = joinedGroup();
    group->setMaxTalkers(4);
    for (uint32_t ssrc = 1; ssrc <= 20; ++ssrc) {
        deliver(*group.get(), pcmu(ssrc, 1));
    }
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 4u);
    EXPECT_EQ(group->talkerLimitHits(), 16u);
    EXPECT_EQ(group->healthReport().inboundRtpProcessorAllocationFailures, 16u);
    // A known talker still plays.
    deliver(*group.get(), pcmu(2, 2));
    engine.drain();
    EXPECT_EQ(group->talkerLimitHits(), 16u);
}

TEST_F(GroupReceiveTest, TalkerLimitFromTheEngine)
{
    engine.talkerLimit = 2;
    auto group = joinedGroup();
    for (uint32_t ssrc = 1; ssrc <= 5; ++ssrc) {
        deliver(*group.get(), pcmu(ssrc, 1));
    }
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 2u);
    EXPECT_EQ(group->talkerLimitHits(), 3u);
}

// Malformed, truncated, wrong-version and undecodable datagrams change
// counters and nothing else.
TEST_F(GroupReceiveTest, FloodOfBadDatagramsOnlyCounts)
{
    CapturingLogger logger;
    auto group = joinedGroup();
    const size_t eventsBefore = engine.events().size();
    struct Case
    {
        const char* name;
        Bytes datagram;
        uint64_t ConfigurationObjects::GroupHealthReport::*counter;
    } cases[] = {
        {"eleven bytes", Bytes(11, 0x80), &ConfigurationObjects::GroupHealthReport::notRtpErrors},
        {"version 1", rtp(0, 7, 1, 0, Bytes(160), -1, {}, 0x40), &ConfigurationObjects::GroupHealthReport::notRtpErrors},
        {"one csrc", rtp(0, 7, 1, 0, Bytes(160), -1, {}, 0x81), &ConfigurationObjects::GroupHealthReport::notRtpErrors},
        {"extension past end", Bytes{0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0x07, 0x78, 0, 9},
         &ConfigurationObjects::GroupHealthReport::notRtpErrors},
        {"unknown payload type", rtp(50, 8, 1, 0, Bytes(160)),
         &ConfigurationObjects::GroupHealthReport::unsupportDecoderErrors},
    };
    uint64_t sent = 0;
    for (int round = 0; round < 50; ++round) {
        for (const Case& c : cases) {
            deliver(*group.get(), c.datagram);
            ++sent;
        }
        deliver(*group.get(), Bytes{'2', '7', '5', 'R', 'R'});  // the keep-alive: not even counted as traffic
    }
    engine.drain();
    for (const Case& c : cases) {
        EXPECT_GE(group->healthReport().*(c.counter), 50u) << c.name;
    }
    EXPECT_EQ(group->healthReport().notRtpErrors, 200u);
    EXPECT_EQ(group->healthReport().unsupportDecoderErrors, 50u);
    EXPECT_EQ(group->rxTraffic().packets, sent);
    EXPECT_EQ(group->rxTraffic().errors, sent);
    EXPECT_EQ(group->activeTalkerCount() + group->zombieTalkerCount(), 0u);
    // One log line and one health report for the whole flood (30 s throttle).
    const auto events = engine.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<ptrdiff_t>(eventsBefore), events.end()),
              std::vector<std::string>{"onGroupHealthReport"});
    EXPECT_EQ(logger.texts(ILogger::Level::error, "Group").size(), 1u);
}

TEST_F(GroupReceiveTest, EncryptedGroupDropsWhatDoesNotDecrypt)
{
    auto config = TestEngine::audioGroup(5000);
    config.cryptoPassword = "00112233445566778899aabbccddeeff";
    auto group = joinedGroup(config);
    for (uint16_t seq = 1; seq <= 10; ++seq) {
        deliver(*group.get(), pcmu(0x3333, seq));
    }
    engine.drain();
    EXPECT_EQ(group->healthReport().decryptionErrors, 10u);
    EXPECT_EQ(group->activeTalkerCount(), 0u);
    EXPECT_EQ(engine.count("onGroupRxStarted"), 0u);

    GroupCrypto peer;
    const char* failure = nullptr;
    ASSERT_TRUE(peer.setPassword(config.cryptoPassword, false, "", "", failure));
    const Bytes clear = pcmu(0x3333, 11);
    Bytes sealed(clear.size() + Crypto::kTransformOverheadBytes);
    sealed.resize(peer.encryptor->transform(clear.data(), clear.size(), 0, sealed.data()));
    deliver(*group.get(), sealed);
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 1u);
    EXPECT_EQ(engine.count("onGroupRxStarted"), 1u);
}

TEST_F(GroupReceiveTest, BlobsHandlersTelephoneEventsAndRaw)
{
    auto config = TestEngine::audioGroup(5000);
    config.rfc4733RtpPayloadId = 101;
    auto group = joinedGroup(config);
    engine.onQueue([&] { group->registerRtpHandler(96); });
    uint8_t other[16] = {};
    other[0] = 9;
    deliver(*group.get(), rtp(66, 5, 1, 0, {'h', 'i'}, GroupWire::kBlobProfile, blobHeader(77)));
    deliver(*group.get(), rtp(66, 5, 2, 0, {'n', 'o'}, GroupWire::kBlobProfile, blobHeader(77, other)));
    deliver(*group.get(), rtp(66, 5, 3, 0, {'m', 'e'}, GroupWire::kBlobProfile, blobHeader(77, engine.nodeId)));
    deliver(*group.get(), rtp(96, 6, 1, 0, {'r', 'a', 'w'}));
    deliver(*group.get(), rtp(101, 7, 1, 0, {5, 0x8A, 3, 0x20, 11, 0x3F, 0, 0x50, 1}));
    engine.drain();
    const auto blobs = engine.payloads("onGroupBlobReceived");
    ASSERT_EQ(blobs.size(), 3u);
    EXPECT_NE(blobs[0].find(R"("payloadType":77)"), std::string::npos);
    EXPECT_EQ(blobs[0].substr(blobs[0].size() - 3), "|hi");
    EXPECT_EQ(blobs[1].substr(blobs[1].size() - 3), "|me");
    EXPECT_NE(blobs[2].find(R"("payloadType":6)"), std::string::npos);
    EXPECT_NE(blobs[2].find(R"("id":11)"), std::string::npos);
    const auto rtpPayloads = engine.payloads("onGroupRtpReceived");
    ASSERT_EQ(rtpPayloads.size(), 1u);
    EXPECT_EQ(rtpPayloads[0], R"({"marker":false,"pt":96,"seq":1,"ssrc":6,"ts":0}|raw)");
    EXPECT_EQ(group->activeTalkerCount(), 0u);

    auto rawConfig = TestEngine::audioGroup(5001, "{raw}");
    rawConfig.type = ConfigurationObjects::Group::gtRaw;
    auto raw = joinedGroup(rawConfig);
    deliver(*raw.get(), Bytes{'a', 'n', 'y'});
    engine.drain();
    EXPECT_EQ(engine.payloads("onGroupRawReceived"), std::vector<std::string>{"|any"});
}

TEST_F(GroupReceiveTest, RtcpNamesTheTalker)
{
    auto group = joinedGroup();
    Bytes sdes = WireBytes::rtcpSdes(0x4444, "carol@hq");
    // Channel 1 takes RTCP; the compound passes the RTP shape check only
    // with a report count of 0 in its first byte.
    sdes[0] = 0x80;
    deliver(*group.get(), sdes, 1);
    deliver(*group.get(), pcmu(0x4444, 1));
    engine.drain();
    ASSERT_EQ(engine.count("onGroupRxSpeakersChanged"), 1u);
    EXPECT_NE(engine.payloads("onGroupRxSpeakersChanged")[0].find(R"("alias":"carol@hq")"), std::string::npos);
}

// The RTCP names are bounded like the talkers they name: a flood of SDES
// from ever new SSRCs stops at the talker limit instead of growing the table
// for as long as the names take to expire, and the names already held stay.
TEST_F(GroupReceiveTest, RtcpNamesStopAtTheTalkerLimit)
{
    auto group = joinedGroup();
    group->setMaxTalkers(4);
    for (uint32_t ssrc = 1; ssrc <= 6; ++ssrc) {
        Bytes sdes = WireBytes::rtcpSdes(ssrc, "name" + std::to_string(ssrc));
        sdes[0] = 0x80;
        deliver(*group.get(), sdes, 1);
    }
    deliver(*group.get(), pcmu(1, 1));
    deliver(*group.get(), pcmu(6, 1));
    engine.drain();
    const auto lists = engine.payloads("onGroupRxSpeakersChanged");
    ASSERT_FALSE(lists.empty());
    EXPECT_NE(lists.back().find(R"("alias":"name1")"), std::string::npos);
    EXPECT_EQ(lists.back().find(R"("alias":"name6")"), std::string::npos);
    EXPECT_EQ(group->activeTalkerCount(), 2u);
}

// The reader of a transport may hand over its first datagram the moment the
// transport starts, on its own thread: the receive capture is in place
// before any transport of the join starts, so that datagram is captured
// (and the capturer is never set while a reader may be reading it).
TEST(GroupReceiveCaptureTest, ADatagramArrivingAsTheTransportStartsIsCaptured)
{
    // A transport whose reader delivers one datagram as it starts.
    class EagerConnection : public GroupTest::CapturingConnection
    {
    public:
        EagerConnection(const char* name, IPacketReceiver* receiver, intptr_t context, GroupTest::TxEngine& engine)
            : CapturingConnection(name, receiver, context, [](const uint8_t*, size_t) {}), _engine(engine)
        {
        }
        bool start() override
        {
            if (_receiverContext == 0) {
                const Bytes datagram = pcmu(0x7777, 1);
                _receiver->onPacketReceived(_receiverContext,
                                            _engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
            }
            return CapturingConnection::start();
        }

    private:
        GroupTest::TxEngine& _engine;
    };
    class EagerEngine : public GroupTest::TxEngine
    {
    public:
        ~EagerEngine() override { shutDown(); }
        IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, int32_t,
                                                                  IPacketReceiver* receiver, intptr_t context) override
        {
            return new EagerConnection(name, receiver, context, *this);
        }
    };

    char dirTemplate[] = "/tmp/group-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::filesystem::path dir(dirTemplate);
    {
        EagerEngine engine;
        engine.policy.dataDirectory = dir.string();
        auto config = engine.talkGroup(7700, "{eager}", 1, true);
        config.rxCapture.enabled = true;
        auto group = engine.joinedTalkGroup(config);
        ASSERT_TRUE(group);
        engine.onQueue([&] { group->leave(false); });
    }
    const auto file = dir / "capture" / "{eager}" / "rx.pcap";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The file header and one record holding the datagram.
    EXPECT_GT(std::filesystem::file_size(file), PCapper::kFileHeaderBytes + pcmu(0x7777, 1).size());
    std::filesystem::remove_all(dir);
}

TEST_F(GroupReceiveTest, LiveSettingsRefusedOnOtherGroupTypes)
{
    CapturingLogger logger;
    auto config = TestEngine::audioGroup(5000);
    config.type = ConfigurationObjects::Group::gtPresence;
    // Without a timeline the test engine cannot give one, which configure
    // warns about; only the refusals count here.
    config.timeline.enabled = false;
    auto group = engine.makeGroup(config);
    engine.onQueue([&] {
        group->setRxTag(3);
        group->muteRx();
        group->setRxVolume(30, 70);
        group->unregisterRtpHandler(96);
    });
    EXPECT_TRUE(engine.events().empty());
    EXPECT_EQ(logger.texts(ILogger::Level::warning, "Group").size(), 4u);

    auto audio = engine.makeGroup(TestEngine::audioGroup(5000));
    engine.onQueue([&] { audio->setRxVolume(30, 70); });
    EXPECT_EQ(engine.events(), std::vector<std::string>{"onGroupRxVolumeChanged"});
    EXPECT_EQ(audio->configuration().audio.outputLevelLeft, 30);
}

TEST_F(GroupReceiveTest, DropAllIncomingSwitch)
{
    ::setenv("CORVEL_GROUP_DROP_ALL_INCOMING", "Yes", 1);
    auto group = joinedGroup();
    ::unsetenv("CORVEL_GROUP_DROP_ALL_INCOMING");
    deliver(*group.get(), pcmu(1, 1));
    engine.drain();
    EXPECT_EQ(group->rxTraffic().packets, 0u);
}

} // namespace
