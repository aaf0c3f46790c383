// A group's application send paths: blobs, raw payloads and application RTP.
// Refusals and ownership are checked without sockets; the framing is checked
// on the wire by an independent python3 receiver in a private namespace.
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace GroupTest;

namespace
{

uint8_t* copyOf(const std::string& text, size_t extra = 0)
{
    auto* out = new uint8_t[text.size() + extra]();
    std::memcpy(out, text.data(), text.size());
    return out;
}

// Hands out packets whose bytes live in storage the engine lends, which no
// transform may replace: every encryption of them fails.
class LendingEngine : public TestEngine
{
public:
    IPooledPacket* allocateGroupPacket(int type) override
    {
        IPooledPacket* packet = TestEngine::allocateGroupPacket(type);
        if (packet != nullptr) {
            static_cast<RtpPacket*>(packet)->bytes().attach(lent, sizeof(lent));
            lentPackets.push_back(static_cast<RtpPacket*>(packet));
        }
        return packet;
    }
    ~LendingEngine() override
    {
        shutDown();
        // Pooled packets must not keep pointing at our storage.
        for (RtpPacket* packet : lentPackets)
            packet->bytes().freeStorage();
    }
    uint8_t lent[64] = {};
    std::vector<RtpPacket*> lentPackets;
};

ConfigurationObjects::Group groupOfType(ConfigurationObjects::Group::Type_t type, int port)
{
    auto config = TestEngine::audioGroup(port, "{tx-" + std::to_string(port) + "}");
    config.type = type;
    // A presence group announces itself once connected; listen-only keeps
    // the wire to what the test sends.
    config.presence.listenOnly = true;
    return config;
}

struct SendCase
{
    const char* name;
    ConfigurationObjects::Group::Type_t groupType;
    char operation;  // 'b' blob, 'r' raw, 'R' raw forwarded (any group), 't' application RTP
    std::string json;
    size_t extraBytes;  // payload bytes beyond the text "hello"
    const char* event;  // the one notification expected
    uint64_t sentPackets;
};

// Each operation either hands exactly one packet on and reports "sent", or
// refuses before building anything and reports "failed".  The caller's
// buffer is always freed (the sanitizer build catches a leak or a double
// free).
TEST(GroupTransmit, SendOperationsTable)
{
    using G = ConfigurationObjects::Group;
    const std::string blob66 = R"({"rtpHeader":{"pt":66,"seq":7,"ssrc":99,"ts":5},"payloadType":77})";
    const SendCase cases[] = {
        {"blob on audio", G::gtAudio, 'b', blob66, 0, "onGroupBlobSent", 1},
        {"blob on presence", G::gtPresence, 'b', R"({"payloadType":5})", 0, "onGroupBlobSent", 1},
        {"blob on raw", G::gtRaw, 'b', blob66, 0, "onGroupBlobSendFailed", 0},
        {"blob without pt on audio", G::gtAudio, 'b', R"({"payloadType":77})", 0, "onGroupBlobSendFailed", 0},
        {"transaction without id", G::gtAudio, 'b',
         R"({"rtpHeader":{"pt":66},"target":"{11111111-2222-3333-4444-555555555555}","txnTimeoutSecs":5})", 0,
         "onGroupBlobSendFailed", 0},
        {"transaction without target", G::gtAudio, 'b', R"({"rtpHeader":{"pt":66},"txnId":"t","txnTimeoutSecs":5})",
         0, "onGroupBlobSendFailed", 0},
        {"no transaction needs neither", G::gtAudio, 'b', R"({"rtpHeader":{"pt":66},"txnTimeoutSecs":0})", 0,
         "onGroupBlobSent", 1},
        {"largest audio blob", G::gtAudio, 'b', blob66, 65507 - 52 - 5, "onGroupBlobSent", 1},
        {"oversized audio blob", G::gtAudio, 'b', blob66, 65507 - 52 - 4, "onGroupBlobSendFailed", 0},
        {"oversized presence blob", G::gtPresence, 'b', "{}", 65507 - 35 - 4, "onGroupBlobSendFailed", 0},
        {"raw on raw", G::gtRaw, 'r', "", 0, "onGroupRawSent", 1},
        {"raw on audio", G::gtAudio, 'r', "", 0, "onGroupRawSendFailed", 0},
        {"raw forwarded on audio", G::gtAudio, 'R', "", 0, "onGroupRawSent", 1},
        {"rtp on audio", G::gtAudio, 't', R"({"pt":96,"seq":1,"ssrc":2,"ts":3})", 0, "onGroupRtpSent", 1},
        {"rtp on presence", G::gtPresence, 't', R"({"pt":96})", 0, "onGroupRtpSendFailed", 0},
        {"rtp json broken", G::gtAudio, 't', "{pt", 0, "onGroupRtpSendFailed", 0},
        {"rtp without pt", G::gtAudio, 't', R"({"seq":1})", 0, "onGroupRtpSendFailed", 0},
        // The header keeps seven bits of payload type: 200 would leave as 72.
        {"rtp pt 127", G::gtAudio, 't', R"({"pt":127})", 0, "onGroupRtpSent", 1},
        {"rtp pt 128", G::gtAudio, 't', R"({"pt":128})", 0, "onGroupRtpSendFailed", 0},
        {"rtp pt 200", G::gtAudio, 't', R"({"pt":200})", 0, "onGroupRtpSendFailed", 0},
        {"blob pt 127", G::gtAudio, 'b', R"({"rtpHeader":{"pt":127}})", 0, "onGroupBlobSent", 1},
        {"blob pt 194", G::gtAudio, 'b', R"({"rtpHeader":{"pt":194}})", 0, "onGroupBlobSendFailed", 0},
    };
    int port = 5300;
    for (const auto& c : cases) {
        TestEngine engine;
        auto group = joinBlackholeGroup(engine, groupOfType(c.groupType, port++));
        engine.onQueue([&] {
            uint8_t* data = copyOf("hello", c.extraBytes);
            const size_t size = 5 + c.extraBytes;
            switch (c.operation) {
            case 'b': group->sendBlob(data, size, c.json, true, false); break;
            case 'r': group->sendRaw(data, size, c.json, true, false); break;
            case 'R': group->sendRaw(data, size, c.json, true, true); break;
            default: group->sendRtp(data, size, c.json, true); break;
            }
        });
        EXPECT_EQ(engine.count(c.event), 1u) << c.name;
        EXPECT_EQ(group->txTraffic().packets, c.sentPackets) << c.name;
    }
}

// Forwarding to a bridge target is a raw send without JSON: it is reported
// with no parameters and logs nothing, where a warning for every datagram
// forwarded would fill the log at the bridged traffic's rate.  JSON given and
// broken is still warned about.
TEST(GroupTransmit, ARawSendWithoutJsonReportsNoParametersAndWarnsNothing)
{
    // Writing the parameters out recurses once per level.
    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    struct Case
    {
        const char* name;
        const char* json;
        size_t warnings;
    } cases[] = {
        {"forwarded, no JSON", "", 0},
        {"broken JSON", "{pt", 3},
        {"JSON", R"({"a":1})", 0},
        {"JSON nested too deep", tooDeep.c_str(), 3},
    };
    int port = 5450;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger logger;
        TestEngine engine;
        auto group = joinBlackholeGroup(engine, groupOfType(ConfigurationObjects::Group::gtAudio, port++));
        engine.onQueue([&] {
            uint8_t lent[1] = {'x'};
            for (int i = 0; i < 3; ++i) {
                group->sendRaw(lent, 1, c.json, false, true);
            }
        });
        EXPECT_EQ(logger.countContaining("Failed to parse pszJsonParams"), c.warnings);
        EXPECT_EQ(engine.count("onGroupRawSent"), 3u);
        EXPECT_EQ(group->txTraffic().packets, 3u);
    }
}

// disablePacketEvents silences sent and failed reports alike; an internal
// blob (the group's own) never reports.
TEST(GroupTransmit, PacketEventsCanBeSilenced)
{
    TestEngine engine;
    auto config = groupOfType(ConfigurationObjects::Group::gtAudio, 5400);
    config.disablePacketEvents = true;
    auto quiet = joinBlackholeGroup(engine, config);
    auto loud = joinBlackholeGroup(engine, groupOfType(ConfigurationObjects::Group::gtAudio, 5401));
    engine.onQueue([&] {
        quiet->sendBlob(copyOf("x"), 1, R"({"rtpHeader":{"pt":66}})", true, false);
        quiet->sendBlob(copyOf("x"), 1, "{}", true, false);
        quiet->sendRtp(copyOf("x"), 1, R"({"pt":96})", true);
        quiet->sendRaw(copyOf("x"), 1, "", true, false);
        uint8_t lent[1] = {'x'};
        loud->sendBlob(lent, 1, R"({"rtpHeader":{"pt":66}})", false, true);
    });
    for (const char* name : {"onGroupBlobSent", "onGroupBlobSendFailed", "onGroupRtpSent", "onGroupRtpSendFailed",
                             "onGroupRawSent", "onGroupRawSendFailed"}) {
        EXPECT_EQ(engine.count(name), 0u) << name;
    }
    EXPECT_EQ(quiet->txTraffic().packets, 2u);
    EXPECT_EQ(loud->txTraffic().packets, 1u);
}

// A keyed group whose encryption fails drops the packet and counts it: the
// clear bytes never reach the transport, and the caller hears "failed".
TEST(GroupTransmit, EncryptionFailureDropsAndCountsNeverSendsClear)
{
    LendingEngine engine;
    using G = ConfigurationObjects::Group;
    struct Case
    {
        G::Type_t type;
        char operation;
        const char* failed;
    } cases[] = {
        {G::gtAudio, 'b', "onGroupBlobSendFailed"},
        {G::gtPresence, 'b', "onGroupBlobSendFailed"},
        {G::gtAudio, 't', "onGroupRtpSendFailed"},
        {G::gtRaw, 'r', "onGroupRawSendFailed"},
    };
    int port = 5500;
    for (const auto& c : cases) {
        auto config = groupOfType(c.type, port++);
        config.cryptoPassword = "00112233445566778899aabbccddeeff";
        auto group = joinBlackholeGroup(engine, config);
        const size_t before = engine.count(c.failed);
        engine.onQueue([&] {
            if (c.operation == 'b')
                group->sendBlob(copyOf("secret"), 6, R"({"rtpHeader":{"pt":66}})", true, false);
            else if (c.operation == 't')
                group->sendRtp(copyOf("secret"), 6, R"({"pt":96})", true);
            else
                group->sendRaw(copyOf("secret"), 6, "", true, false);
        });
        // Presence and raw packets copy into the lent bytes; RTP packets
        // cannot even be shaped there.  Either way nothing leaves.
        EXPECT_EQ(engine.count(c.failed), before + 1) << c.failed;
        EXPECT_EQ(group->txTraffic().packets, 0u) << c.failed;
    }
}

// Refuses the relay copies of outbound packets while asked to, on a clock
// the test sets.
class CopyRefusingEngine : public TestEngine
{
public:
    ~CopyRefusingEngine() override { shutDown(); }
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) override
    {
        return refuseCopies ? nullptr : TestEngine::allocateInboundPacketBuffer(data, length);
    }
    uint64_t groupNowMs() override { return clockMs; }
    std::atomic<bool> refuseCopies{false};
    std::atomic<uint64_t> clockMs{1'000'000};
};

// A packet for the relay links that gets no copy never leaves: it counts
// as a transmit error, not as traffic sent, and a lasting shortage is
// logged once a minute with the count.
TEST(GroupTransmit, ARelayCopyThatCannotBeHadIsCountedAsDropped)
{
    // Outlives the engine, whose shut-down leaves the group.
    CountingLeaf relay;
    CapturingLogger logger;
    CopyRefusingEngine engine;
    auto group = engine.makeGroup(groupOfType(ConfigurationObjects::Group::gtRaw, 5600));
    ASSERT_TRUE(group);
    engine.onQueue([&] {
        group->addLeaf(&relay, "mission");
        group->join();
    });
    engine.drain();
    ASSERT_EQ(group->connectionMode(), Group::kConnectionRelay);
    auto send = [&](int count) {
        engine.onQueue([&] {
            uint8_t lent[5] = {'h', 'e', 'l', 'l', 'o'};
            for (int i = 0; i < count; ++i)
                group->sendRaw(lent, sizeof(lent), "", false, false);
        });
    };
    const std::string dropped = "cannot copy an outbound packet for the relay links";

    send(1);
    EXPECT_EQ(relay.sentBytes, std::vector<size_t>{5});

    engine.refuseCopies = true;
    send(3);
    engine.clockMs = engine.clockMs + Group::kOverloadLogIntervalMs - 1;
    send(1);
    EXPECT_EQ(relay.sentBytes.size(), 1u);
    EXPECT_EQ(group->txTraffic().packets, 1u);
    EXPECT_EQ(group->txTraffic().bytes, 5u);
    EXPECT_EQ(group->txTraffic().errors, 4u);
    EXPECT_EQ(group->txRelayCopiesDropped(), 4u);
    EXPECT_EQ(logger.countContaining("Group", dropped), 1u);

    engine.clockMs = engine.clockMs + 1;
    send(1);
    EXPECT_EQ(logger.countContaining("Group", dropped + ", 5 dropped so far"), 1u);

    engine.refuseCopies = false;
    send(1);
    EXPECT_EQ(relay.sentBytes.size(), 2u);
    EXPECT_EQ(group->txTraffic().packets, 2u);
    EXPECT_EQ(group->txTraffic().errors, 5u);
}

// A packet that no transport takes never leaves: the group has none (never
// joined, or left), or none of its relay streams has a token.  It counts as
// a transmit error, not as traffic sent, the caller hears "failed", and the
// loss is logged once, then at most once a minute with the count.
TEST(GroupTransmit, APacketNoTransportTakesIsCountedAsDroppedAndReportedFailed)
{
    using G = ConfigurationObjects::Group;
    // Outlive the engine, whose shut-down leaves the groups.
    CountingLeaf relay;
    CountingLeaf tokenless(0);
    CapturingLogger logger;
    CopyRefusingEngine engine;
    enum class Stand { notJoined, left, tokenless, relayed };
    const struct
    {
        const char* name;
        Stand stand;
        bool taken;
    } stands[] = {
        {"never joined", Stand::notJoined, false},
        {"left", Stand::left, false},
        {"relay stream without token", Stand::tokenless, false},
        {"relay stream", Stand::relayed, true},
    };
    const struct
    {
        char operation;  // 'b' blob, 'r' raw, 't' application RTP
        G::Type_t type;
        const char* json;
        const char* sent;
        const char* failed;
    } operations[] = {
        {'b', G::gtAudio, R"({"rtpHeader":{"pt":66}})", "onGroupBlobSent", "onGroupBlobSendFailed"},
        {'b', G::gtPresence, "{}", "onGroupBlobSent", "onGroupBlobSendFailed"},
        {'t', G::gtAudio, R"({"pt":96})", "onGroupRtpSent", "onGroupRtpSendFailed"},
        {'r', G::gtRaw, "", "onGroupRawSent", "onGroupRawSendFailed"},
    };
    int port = 5700;
    for (const auto& s : stands) {
        for (const auto& o : operations) {
            SCOPED_TRACE(std::string(s.name) + ", operation " + o.operation + " on type " + std::to_string(o.type));
            auto group = engine.makeGroup(groupOfType(o.type, port++));
            ASSERT_TRUE(group);
            engine.onQueue([&] {
                if (s.stand == Stand::notJoined)
                    return;
                group->addLeaf(s.stand == Stand::tokenless ? &tokenless : &relay, "mission");
                group->join();
                if (s.stand == Stand::left)
                    group->leave(false);
            });
            engine.drain();
            const size_t relayed = relay.sentBytes.size() + tokenless.sentBytes.size();
            const size_t sent = engine.count(o.sent);
            const size_t failed = engine.count(o.failed);
            engine.onQueue([&] {
                if (o.operation == 'b')
                    group->sendBlob(copyOf("hello"), 5, o.json, true, false);
                else if (o.operation == 't')
                    group->sendRtp(copyOf("hello"), 5, o.json, true);
                else
                    group->sendRaw(copyOf("hello"), 5, o.json, true, false);
            });
            EXPECT_EQ(engine.count(o.sent), sent + (s.taken ? 1 : 0));
            EXPECT_EQ(engine.count(o.failed), failed + (s.taken ? 0 : 1));
            EXPECT_EQ(group->txTraffic().packets, s.taken ? 1u : 0u);
            EXPECT_EQ(group->txTraffic().errors, s.taken ? 0u : 1u);
            EXPECT_EQ(group->txPacketsWithoutTransport(), s.taken ? 0u : 1u);
            EXPECT_EQ(relay.sentBytes.size() + tokenless.sentBytes.size(), relayed + (s.taken ? 1 : 0));
        }
    }

    auto group = engine.makeGroup(groupOfType(G::gtRaw, port++));
    ASSERT_TRUE(group);
    auto send = [&](int count) {
        engine.onQueue([&] {
            uint8_t lent[5] = {'h', 'e', 'l', 'l', 'o'};
            for (int i = 0; i < count; ++i)
                group->sendRaw(lent, sizeof(lent), "", false, false);
        });
    };
    const std::string dropped = group->id() + " has no transport for an outbound packet";
    send(3);
    engine.clockMs = engine.clockMs + Group::kOverloadLogIntervalMs - 1;
    send(1);
    EXPECT_EQ(logger.countContaining("Group", dropped), 1u);
    engine.clockMs = engine.clockMs + 1;
    send(1);
    EXPECT_EQ(logger.countContaining("Group", dropped + ", 5 dropped so far"), 1u);
    EXPECT_EQ(group->txPacketsWithoutTransport(), 5u);
    EXPECT_EQ(group->txTraffic().errors, 5u);
}

class GroupTransmitWireTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        engine = std::make_unique<TestEngine>();
    }
    void TearDown() override { engine.reset(); }

    HeldReference<Group> joined(ConfigurationObjects::Group config)
    {
        const size_t connected = engine->count("onGroupConnected");
        auto group = engine->makeGroup(config);
        EXPECT_TRUE(group);
        engine->onQueue([&] { group->join(); });
        EXPECT_TRUE(NetTest::eventually([&] { return engine->count("onGroupConnected") > connected; }));
        return group;
    }

    // Runs the python3 receiver while send() runs on the main queue.
    std::vector<std::string> receive(const char* kind, int port, int count, const std::function<void()>& send)
    {
        const std::string ready = dir.file("ready");
        std::filesystem::remove(ready);
        std::string output;
        int status = -1;
        std::thread receiver([&] {
            status = TestSupport::runCommand("python3 " + TestSupport::sourceDir() +
                                                 "/tests/engine/groups/blob_receiver.py --group 239.1.2.3 --port " +
                                                 std::to_string(port) + " --count " + std::to_string(count) +
                                                 " --kind " + kind + " --timeout 10 --ready " + ready,
                                             &output);
        });
        EXPECT_TRUE(NetTest::eventually([&] { return std::filesystem::exists(ready); }));
        engine->onQueue(send);
        receiver.join();
        EXPECT_EQ(status, 0) << output;
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TestSupport::TempDir dir;
    std::unique_ptr<TestEngine> engine;
};

TEST_F(GroupTransmitWireTest, BlobFramingReadByAnIndependentReceiver)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    auto audio = joined(TestEngine::audioGroup(5600, "{tx-audio}"));
    const std::string body(100, 'b');
    const std::string source = lowerHex(engine->nodeId, 16);
    const std::string zeros(32, '0');
    const auto lines = receive("audio", 5600, 2, [&] {
        audio->sendBlob(copyOf(body), body.size(),
                        R"({"rtpHeader":{"pt":66,"marker":true,"seq":7,"ssrc":99,"ts":5},"payloadType":77})", true,
                        false);
        audio->sendBlob(copyOf(body), body.size(),
                        R"({"rtpHeader":{"pt":66,"seq":8,"ssrc":99,"ts":5},"payloadType":78,)"
                        R"("target":"{11111111-2222-3333-4444-555555555555}"})",
                        true, false);
    });
    ASSERT_EQ(lines.size(), 2u);
    const std::string bodyHex = lowerHex(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    EXPECT_EQ(lines[0], "rtp pt=66 marker=1 seq=7 ssrc=99 ts=5 profile=0779 words=9 version=1 type=77 source=" +
                            source + " target=" + zeros + " body=" + bodyHex);
    EXPECT_EQ(lines[1], "rtp pt=66 marker=0 seq=8 ssrc=99 ts=5 profile=0779 words=9 version=1 type=78 source=" +
                            source + " target=11111111222233334444555555555555 body=" + bodyHex);

    auto presenceConfig = TestEngine::audioGroup(5601, "{tx-presence}");
    presenceConfig.type = ConfigurationObjects::Group::gtPresence;
    presenceConfig.presence.listenOnly = true;  // no announcement of its own
    auto presence = joined(presenceConfig);
    const auto bare = receive("presence", 5601, 1, [&] {
        presence->sendBlob(copyOf(body), body.size(), R"({"payloadType":5})", true, false);
    });
    EXPECT_EQ(presence->txTraffic().packets, 1u);
    EXPECT_EQ(engine->count("onGroupBlobSent"), 3u);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0], "bare version=1 type=5 source=" + source + " target=" + zeros + " body=" + bodyHex);
}

} // namespace
