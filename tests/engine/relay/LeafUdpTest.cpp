// The relay link's UDP streaming switch: the relay's offer read as the link
// reads it, the header checks of every datagram, and, against the test
// relay (a peer written from the relay's side alone), the switch of uploads
// onto UDP after both the first datagram and the relay's enable in either
// order, the byte order the relay reads, downloads over UDP, refused
// datagrams that cost no later one, datagrams beyond the bound on what
// waits for the link's queue, refused offers, the streamer's socket
// reports, a real failure of the streamer's socket, and relay silence on an
// injected clock.

#include "engine/relay/Leaf.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "runtime/BufferPool.hpp"

#include "tests/engine/net/TestRelay.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/LoopbackUdpHop.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

namespace
{

using Json = nlohmann::json;
using ConfigurationObjects::Vantor;
using ConfigurationObjects::VantorCluster;
using LeafTest::Events;
using LeafTest::Owner;

const char* const kToUdp = "stream upload to vn switched from TCP (multiplexed forwardStreamMessage) to UDP (SKU)";
const char* const kToTcp = "stream upload to vn switched from UDP (SKU) to TCP (multiplexed forwardStreamMessage)";

std::vector<uint8_t> messageBytes(const Json& document)
{
    const std::string text = document.dump();
    std::vector<uint8_t> out;
    ProtocolUtils::buildMessage(out, ProtocolUtils::serverMediaStreamingInfo, 0,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return out;
}

// The offer as the link reads it: 16-bit fields keep their low bits, the
// counter its low 32, the keepalive falls back to 15 s outside 5 to 60.
TEST(UdpStreamingOfferTest, FieldsAreReadAsTheLinkReadsThem)
{
    const Json base = {{"sessionId", 7}, {"port", 4000}, {"streamingPwd", "00FF"}};
    struct Row
    {
        const char* name;
        Json change;
        uint16_t keepalive;
        uint16_t session;
        uint32_t lastCtr;
        bool usable;
    } rows[] = {
        {"defaults", Json::object(), 15, 7, 0, true},
        {"keepalive 4", {{"keepaliveIntervalSecs", 4}}, 15, 7, 0, true},
        {"keepalive 5", {{"keepaliveIntervalSecs", 5}}, 5, 7, 0, true},
        {"keepalive 60", {{"keepaliveIntervalSecs", 60}}, 60, 7, 0, true},
        {"keepalive 61", {{"keepaliveIntervalSecs", 61}}, 15, 7, 0, true},
        {"keepalive as text", {{"keepaliveIntervalSecs", "30"}}, 15, 7, 0, true},
        {"session 65537", {{"sessionId", 65537}}, 15, 1, 0, true},
        {"session 65536", {{"sessionId", 65536}}, 15, 0, 0, false},
        {"lastCtr 41", {{"lastCtr", 41}}, 15, 7, 41, true},
        {"lastCtr -1", {{"lastCtr", -1}}, 15, 7, 0xFFFFFFFFu, true},
        {"lastCtr 2^32 + 41", {{"lastCtr", 4294967337ull}}, 15, 7, 41, true},
        {"lastCtr 41.9", {{"lastCtr", 41.9}}, 15, 7, 41, true},
        {"lastCtr true", {{"lastCtr", true}}, 15, 7, 1, true},
        {"lastCtr as text", {{"lastCtr", "41"}}, 15, 7, 0, true},
        {"lastCtr 1e300", {{"lastCtr", 1e300}}, 15, 7, 0, true},
        {"no session", {{"sessionId", nullptr}}, 15, 0, 0, false},
        {"port 0", {{"port", 0}}, 15, 7, 0, false},
        {"empty key", {{"streamingPwd", ""}}, 15, 7, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json document = base;
        for (auto it = row.change.begin(); it != row.change.end(); ++it) {
            if (it.value().is_null()) {
                document.erase(it.key());
            } else {
                document[it.key()] = it.value();
            }
        }
        const std::vector<uint8_t> bytes = messageBytes(document);
        ProtocolUtils::InboundMessage inbound(bytes);
        ProtocolUtils::UdpStreamingOffer offer;
        ASSERT_TRUE(ProtocolUtils::readUdpStreamingOffer(inbound, offer));
        EXPECT_EQ(row.keepalive, offer.keepaliveIntervalSecs);
        EXPECT_EQ(row.session, offer.sessionId);
        EXPECT_EQ(row.lastCtr, offer.lastCtr);
        EXPECT_EQ(row.usable, offer.usable());
    }
    const std::vector<uint8_t> notJson = {1, 0, 16, 0, 0, 0, 0, 0, 0, 1, '{'};
    ProtocolUtils::InboundMessage inbound(notJson);
    ProtocolUtils::UdpStreamingOffer offer;
    EXPECT_FALSE(ProtocolUtils::readUdpStreamingOffer(inbound, offer));
}

// The relay message of one data datagram, checked against the datagram:
// no header, a wrong version, a length above the largest payload, and a
// length that claims more than the datagram holds are refused.
TEST(UdpDatagramCheckTest, HeaderIsCheckedAgainstTheDatagram)
{
    using ProtocolUtils::DatagramCheck;
    auto datagram = [](uint8_t version, uint16_t length, size_t payloadBytes) {
        std::vector<uint8_t> out = {version, 0, 0, 9, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                                    static_cast<uint8_t>(length)};
        out.resize(out.size() + payloadBytes, 0x5A);
        return out;
    };
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        DatagramCheck expected;
    } rows[] = {
        {"empty", {}, DatagramCheck::tooShort},
        {"9 bytes", std::vector<uint8_t>(9, 1), DatagramCheck::tooShort},
        {"header alone", datagram(1, 0, 0), DatagramCheck::accept},
        {"exact", datagram(1, 3, 3), DatagramCheck::accept},
        {"bytes to spare", datagram(1, 2, 5), DatagramCheck::accept},
        {"version 2", datagram(2, 0, 0), DatagramCheck::badVersion},
        {"version 0", datagram(0, 3, 3), DatagramCheck::badVersion},
        {"length 0x7C01", datagram(1, 0x7C01, 0x7C01), DatagramCheck::badLength},
        {"largest", datagram(1, 0x7C00, 0x7C00), DatagramCheck::accept},
        {"lying by one", datagram(1, 4, 3), DatagramCheck::badLength},
        {"lying 0xFFFF", datagram(1, 0xFFFF, 2), DatagramCheck::badLength},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, ProtocolUtils::checkDatagramMessage(row.bytes));
    }
    EXPECT_STREQ("invalid protocol version", ProtocolUtils::datagramCheckText(DatagramCheck::badVersion));
    EXPECT_STREQ("invalid payload size", ProtocolUtils::datagramCheckText(DatagramCheck::badLength));

    // Host order out, network order on the wire, and back.
    uint8_t header[10];
    ProtocolUtils::writeHostHeader(header, 0x0109, 0x01020304, 0x0A0B);
    ProtocolUtils::hostHeaderToWire(header);
    const uint8_t wire[10] = {1, 0, 0x01, 0x09, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B};
    EXPECT_EQ(0, std::memcmp(wire, header, sizeof(wire)));
    ProtocolUtils::wireHeaderToHost(header);
    header[0] = 1;
    const ProtocolUtils::Header back = ProtocolUtils::readHostHeader(header);
    EXPECT_EQ(0x0109, back.op);
    EXPECT_EQ(0x01020304u, back.transactionId);
    EXPECT_EQ(0x0A0B, back.payloadLength);
}

// A UDP hop between the link's streamer and the relay, forwarding both
// ways; once it is closed the streamer's datagrams meet a closed port and
// its connected socket reports the refusal.
using UdpHop = RelayTest::LoopbackUdpHop;

std::atomic<int64_t> gNowMs{5000000};
int64_t fakeNow()
{
    return gNowMs.load();
}

class LeafUdpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _relay = RelayTest::startTestRelay({"a:tcp:0"});
        ASSERT_NE(nullptr, _relay);
    }

    Vantor entry() { return RelayTest::testRelayVantor(*_relay, "a", 0, 60000); }
    // A started link with UDP streaming allowed and one registered stream
    // whose registration the relay answered.
    std::unique_ptr<Leaf> startLink(bool udpEnabled = true, int32_t localPort = 0, bool fakeClock = false)
    {
        auto leaf = std::make_unique<Leaf>(&_events, nullptr, "device-1", "node-1");
        VantorCluster cluster;
        cluster.vantors = {entry()};
        leaf->setClusterConfiguration(cluster);
        ConfigurationObjects::EngineNetworkingVnUdpStreaming settings;
        settings.enabled = udpEnabled;
        settings.port = localPort;
        settings.keepaliveIntervalSecs = 15;
        leaf->setUdpStreamingSettings(settings);
        if (fakeClock) {
            leaf->setClock(&fakeNow);
        }
        const size_t before = _owner.count("c1");
        _token = leaf->registerStream(&_owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
        EXPECT_TRUE(leaf->start());
        EXPECT_TRUE(_owner.waitFor("c1", before + 1));
        _conn = _relay->find("tls").back()["conn"].get<int>();
        return leaf;
    }
    void sendBlob(Leaf& leaf, uint8_t value, bool udpAllowed)
    {
        const uint8_t bytes[] = {value, value, value};
        ReferencedBuffer* blob = _blobs.allocate(bytes, sizeof(bytes));
        leaf.sendStreamBlob(_token, blob, udpAllowed);
        blob->release();
    }
    bool waitLine(const std::string& part, size_t n = 1)
    {
        return TestRelay::waitUntil([&] { return _log.countContaining("Leaf", part) >= n; });
    }
    // Our message with op, as the relay took it off the link.
    size_t linkMessagesIn(int op) { return _relay->find("message", {{"dir", "in"}, {"op", op}}).size(); }
    Json udpInject(const Json& request)
    {
        Json full = request;
        full["cmd"] = "udp_inject";
        full["conn"] = _conn;
        return _relay->control(full);
    }
    int serverToken() { return _relay->find("registered").back()["serverToken"].get<int>(); }

    CapturingLogger _log;
    // Outlives every link of a test: a link holds a blob until it is sent.
    BufferPool _blobs;
    std::unique_ptr<TestRelay::Relay> _relay;
    Events _events;
    Owner _owner;
    uint16_t _token = 0;
    int _conn = -1;
};

// Uploads switch only once both the first good datagram arrived and the
// relay enabled the path, whichever comes first, with one switched line;
// the first datagram carries lastCtr + 1; stream messages then reach the
// relay over UDP with a header it reads in network order, except those the
// sender keeps off UDP.
TEST_F(LeafUdpTest, UploadsSwitchAfterDatagramAndEnableInEitherOrder)
{
    struct Row
    {
        const char* name;
        Json offer;
        bool relayEnablesFirst;
        int firstCounter;
    } rows[] = {
        {"datagram first, relay enables on it", {{"lastCtr", 41}}, false, 42},
        {"relay enables first", {{"modes", {{"silent", true}, {"auto_enable", false}}}}, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t switchesBefore = _log.countContaining("Leaf", kToUdp);
        auto leaf = startLink();
        EXPECT_FALSE(leaf->uploadViaUdp());
        Json offer = row.offer;
        offer["cmd"] = "media_info";
        offer["conn"] = _conn;
        const Json answer = _relay->control(offer);
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
        const int session = answer["session"].get<int>();
        ASSERT_TRUE(_relay->waitFor("datagram", {{"dir", "in"}, {"session", session}}));
        EXPECT_EQ(row.firstCounter, _relay->find("datagram", {{"dir", "in"}, {"session", session}})
                                        .front()["counter"]
                                        .get<int>());
        if (row.relayEnablesFirst) {
            ASSERT_TRUE(_relay->control({{"cmd", "udp_enable"}, {"conn", _conn}})["ok"].get<bool>());
            ASSERT_TRUE(waitLine("handleIncoming_enableUdpStreaming"));
            leaf->leafQueue().submitAndWait("drain", [] {});
            EXPECT_FALSE(leaf->uploadViaUdp()) << "no datagram came from the relay yet";
            // The relay's first datagram brings the path up.
            ASSERT_TRUE(udpInject({{"message", {{"op", 19}, {"hex", "7b7d"}}}})["ok"].get<bool>());
        }
        ASSERT_TRUE(waitLine(kToUdp, switchesBefore + 1));
        ASSERT_TRUE(TestRelay::waitUntil([&] { return linkMessagesIn(17) >= 1; }))
            << "the live path is announced over the link";
        sendBlob(*leaf, 0x11, true);
        sendBlob(*leaf, 0x22, false);
        ASSERT_TRUE(_relay->waitFor("udp_message", {{"status", "ok"}, {"op", 9}, {"data", "111111"}}));
        ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 9}, {"data", "222222"}}));
        EXPECT_EQ(0u, _relay->find("udp_message", {{"status", "bad_header"}}).size());
        EXPECT_EQ(switchesBefore + 1, _log.countContaining("Leaf", kToUdp)) << "one switched line";
        leaf->stop();
        EXPECT_FALSE(leaf->uploadViaUdp());
    }
}

// Stream messages still waiting for the link when the UDP path comes up
// reach the relay before any of their successors' datagrams: while the
// link's writer holds one, the next ones go to the link too, and once it
// has written them the stream moves to UDP.
TEST_F(LeafUdpTest, UploadsMoveToUdpOnlyBehindWhatWaitsForTheLink)
{
    auto leaf = startLink();
    const Json answer = _relay->control(
        {{"cmd", "media_info"}, {"conn", _conn}, {"modes", {{"silent", true}, {"auto_enable", false}}}});
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    ASSERT_TRUE(_relay->waitFor("datagram", {{"dir", "in"}, {"session", answer["session"]}}));
    ASSERT_TRUE(_relay->control({{"cmd", "udp_enable"}, {"conn", _conn}})["ok"].get<bool>());
    ASSERT_TRUE(waitLine("handleIncoming_enableUdpStreaming"));
    {
        // A link slow to write: messages 1 to 3 wait in the writer's queue.
        std::unique_lock<std::mutex> slowLink = leaf->holdLinkIo();
        for (uint8_t n = 1; n <= 3; ++n) {
            sendBlob(*leaf, n, true);
        }
        leaf->leafQueue().submitAndWait("drain", [] {});
        // The relay's first datagram brings the path up meanwhile.
        ASSERT_TRUE(udpInject({{"message", {{"op", 19}, {"hex", "7b7d"}}}})["ok"].get<bool>());
        ASSERT_TRUE(TestRelay::waitUntil([&] { return leaf->uploadViaUdp(); }));
        ASSERT_TRUE(
            _relay->control({{"cmd", "udp_mode"}, {"conn", _conn}, {"set", {{"silent", false}}}})["ok"].get<bool>());
        for (uint8_t n = 4; n <= 6; ++n) {
            sendBlob(*leaf, n, true);
        }
        leaf->leafQueue().submitAndWait("drain", [] {});
    }
    // The relay's order of taking them, and the path of each.
    const auto arrived = [&] {
        std::vector<std::string> out;
        for (const Json& e : _relay->events()) {
            const std::string event = e.value("event", "");
            if ((event == "message" && e.value("dir", "") == "in" && e.value("op", 0) == 9) ||
                (event == "udp_message" && e.value("op", 0) == 9 && e.value("status", "") == "ok")) {
                out.push_back((event == "message" ? "link " : "udp ") + e.value("data", ""));
            }
        }
        return out;
    };
    ASSERT_TRUE(TestRelay::waitUntil([&] { return arrived().size() >= 6; }));
    // Written, and the writer has let go of them: the next takes UDP.
    sendBlob(*leaf, 7, true);
    ASSERT_TRUE(TestRelay::waitUntil([&] { return arrived().size() >= 7; }));
    EXPECT_EQ(arrived(), (std::vector<std::string>{"link 010101", "link 020202", "link 030303", "link 040404",
                                                   "link 050505", "link 060606", "udp 070707"}))
        << "in the order sent";
    leaf->stop();
}

// Downloads over UDP reach the stream's owner with the download line; a
// short, a wrong-version, an oversized and a lying datagram are each refused
// with their line, and the good datagram behind them still arrives.  The
// link stays up throughout.
TEST_F(LeafUdpTest, BadDatagramsAreRefusedAndLoseNoLaterOne)
{
    auto leaf = startLink();
    ASSERT_TRUE(_relay->control({{"cmd", "media_info"}, {"conn", _conn}})["ok"].get<bool>());
    ASSERT_TRUE(waitLine(kToUdp));
    char token[5];
    std::snprintf(token, sizeof(token), "%04x", serverToken());
    struct Row
    {
        const char* name;
        Json request;
        std::string line;
    } rows[] = {
        {"nine bytes", {{"hex", "010000090000000000"}}, "invalid packet size 9 received via UDP - discarding"},
        {"version 2", {{"message", {{"op", 9}, {"hex", std::string(token) + "01"}, {"version", 2}}}},
         "----------> invalid protocol version via UDP - discarding"},
        {"length 0x7C01", {{"message", {{"op", 9}, {"hex", std::string(token) + "01"}, {"length", 0x7C01}}}},
         "----------> invalid payload size via UDP - discarding"},
        {"length beyond the datagram", {{"message", {{"op", 9}, {"hex", std::string(token) + "01"}, {"length", 40}}}},
         "----------> invalid payload size via UDP - discarding"},
    };
    size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = _log.countContaining(row.line);
        ASSERT_TRUE(udpInject(row.request)["ok"].get<bool>());
        ASSERT_TRUE(udpInject({{"message", {{"op", 9}, {"hex", std::string(token) + "c0ffee"}}}})["ok"].get<bool>());
        ++sent;
        ASSERT_TRUE(TestRelay::waitUntil([&] { return _log.countContaining(row.line) >= before + 1; }));
        ASSERT_TRUE(TestRelay::waitUntil([&] { return _owner.data().size() >= sent; }));
    }
    EXPECT_EQ(sent, _owner.data().size()) << "refused datagrams deliver nothing";
    for (const auto& data : _owner.data()) {
        EXPECT_EQ((std::vector<uint8_t>{0xC0, 0xFF, 0xEE}), data);
    }
    EXPECT_EQ(1u, _log.countContaining("Leaf", "stream download from vn using UDP (SKU)"));
    EXPECT_EQ(1u, _events.count("connected"));
    EXPECT_EQ(0u, _events.count("disconnected:3"));
    leaf->stop();
}

// Offers the link refuses change nothing: no streamer, uploads stay on the
// link, each with its line.
TEST_F(LeafUdpTest, RefusedOffersChangeNothing)
{
    struct Row
    {
        const char* name;
        bool policyEnabled;
        Json payload;
        std::string line;
    } rows[] = {
        {"policy off", false, {{"sessionId", 5}, {"port", 4000}, {"streamingPwd", "00"}},
         "handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled"},
        {"session 0", true, {{"sessionId", 0}, {"port", 4000}, {"streamingPwd", "00"}},
         "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"},
        {"port 0", true, {{"sessionId", 5}, {"port", 0}, {"streamingPwd", "00"}},
         "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"},
        {"no key", true, {{"sessionId", 5}, {"port", 4000}},
         "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"},
        {"IPv6 address on an IPv4 link", true,
         {{"sessionId", 5}, {"port", 4000}, {"streamingPwd", "00"}, {"address", "::1"}},
         "handleIncoming_serverMediaStreamingInfo - resolve '::1'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto leaf = startLink(row.policyEnabled);
        ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", _conn}, {"op", 16}, {"json", row.payload}})["ok"]
                        .get<bool>());
        ASSERT_TRUE(waitLine(row.line));
        leaf->leafQueue().submitAndWait("drain", [] {});
        EXPECT_EQ(0, leaf->udpLocalPort()) << "no streamer";
        EXPECT_FALSE(leaf->uploadViaUdp());
        leaf->stop();
    }
    EXPECT_EQ(0u, _log.countContaining("Leaf", "UDP streaming setup to"));
}

// What the streamer reports about its socket reaches the relay over the
// link: a failed set-up and a lost path each send disableUdpStreaming, a
// live path enableUdpStreaming, and uploads stay on the link while the
// relay has not enabled UDP.
TEST_F(LeafUdpTest, StreamerReportsReachTheRelayOverTheLink)
{
    auto leaf = startLink();
    struct Row
    {
        const char* name;
        void (Leaf::*report)(intptr_t);
        int op;
        const char* line;
    } rows[] = {
        {"connect failed", &Leaf::onPacketReceiverConnectFailed, 18,
         "sending disableUdpStreaming in response to packet receiver connect failure"},
        {"disconnected", &Leaf::onPacketReceiverDisconnected, 18,
         "sending disableUdpStreaming in response to packet receiver disconnect"},
        {"connected", &Leaf::onPacketReceiverConnected, 17,
         "sending enableUdpStreaming in response to packet receiver connected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = linkMessagesIn(row.op);
        ((*leaf).*(row.report))(0);
        ASSERT_TRUE(TestRelay::waitUntil([&] { return linkMessagesIn(row.op) == before + 1; }));
        EXPECT_EQ(1u, _log.countContaining("Leaf", row.line));
        const Json message = _relay->find("message", {{"dir", "in"}, {"op", row.op}}).back();
        EXPECT_EQ(0, message["txid"].get<int>());
        EXPECT_EQ(0, message["len"].get<int>());
        EXPECT_FALSE(leaf->uploadViaUdp()) << "no streamer, no UDP";
    }
    sendBlob(*leaf, 0x33, true);
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 9}, {"data", "333333"}}));
    EXPECT_EQ(1u, _events.count("connected"));
    leaf->stop();
}

// A real failure of the streamer's socket (its datagrams meet a closed port
// and the kernel reports the refusal on it) sends disableUdpStreaming over
// the link, once, and uploads go back to the link.
TEST_F(LeafUdpTest, StreamerSocketFailureSendsDisableAndUploadsReturnToTheLink)
{
    auto leaf = startLink();
    UdpHop hop(_relay->udpPort);
    ASSERT_NE(0, hop.port);
    ASSERT_TRUE(_relay->control({{"cmd", "media_info"}, {"conn", _conn}, {"port", hop.port}})["ok"].get<bool>());
    ASSERT_TRUE(waitLine(kToUdp));
    sendBlob(*leaf, 0x55, true);
    ASSERT_TRUE(_relay->waitFor("udp_message", {{"status", "ok"}, {"op", 9}, {"data", "555555"}}));
    EXPECT_EQ(0u, linkMessagesIn(18));

    hop.close();
    // Sent into the closed port: the refusal comes back on the socket.
    sendBlob(*leaf, 0x66, true);
    ASSERT_TRUE(TestRelay::waitUntil([&] { return linkMessagesIn(18) >= 1; }));
    const Json disable = _relay->find("message", {{"dir", "in"}, {"op", 18}}).front();
    EXPECT_EQ(0, disable["txid"].get<int>());
    EXPECT_EQ(0, disable["len"].get<int>());
    EXPECT_EQ(1u, _log.countContaining("Leaf", "sending disableUdpStreaming in response to packet receiver disconnect"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", kToTcp));
    EXPECT_FALSE(leaf->uploadViaUdp());
    sendBlob(*leaf, 0x77, true);
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 9}, {"data", "777777"}}));
    EXPECT_EQ(0u, _relay->find("udp_message", {{"data", "777777"}}).size());
    EXPECT_EQ(1u, linkMessagesIn(18)) << "one disable for one lost path";
    EXPECT_EQ(1u, _events.count("connected"));
    leaf->stop();
}

// While the path lives the round trip says so; once the relay falls
// silent past the keepalive grace, the next housekeeping moves uploads back
// to the link, tells the relay with one disable, and round trips stop
// claiming UDP; a keepalive answer brings the path back with one enable
// (time on the injected clock).
TEST_F(LeafUdpTest, RelaySilenceMovesUploadsToTheLinkAtHousekeeping)
{
    auto leaf = startLink(true, 0, true);
    ASSERT_TRUE(_relay->control({{"cmd", "media_info"}, {"conn", _conn}, {"keepaliveIntervalSecs", 5}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(waitLine(kToUdp));
    // The streamer reports connected before it stamps the datagram that
    // connected it; the first answer's RTT line comes after the stamp.
    ASSERT_TRUE(TestRelay::waitUntil([&] { return _log.countContaining("keepalive response RTT") >= 1; }));
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return linkMessagesIn(10) >= 1; }));
    const Json first = _relay->find("message", {{"dir", "in"}, {"op", 10}}).front()["json"];
    EXPECT_EQ(true, first.value("skuUdpRxOk", false)) << first.dump();
    EXPECT_EQ(static_cast<uint64_t>(gNowMs.load()), first.value("skuUdpLastRxTs", uint64_t(0)));

    ASSERT_TRUE(_relay->control({{"cmd", "udp_mode"}, {"conn", _conn}, {"set", {{"silent", true}}}})["ok"].get<bool>());
    leaf->performHouseKeeping();
    leaf->leafQueue().submitAndWait("drain", [] {});
    EXPECT_TRUE(leaf->uploadViaUdp()) << "within the grace";
    gNowMs += 6251;  // past 1.25 x 5 s
    leaf->performHouseKeeping();
    leaf->leafQueue().submitAndWait("drain", [] {});
    EXPECT_FALSE(leaf->uploadViaUdp());
    EXPECT_EQ(1u, _log.countContaining("Leaf", kToTcp));
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return linkMessagesIn(10) >= 2; }));
    EXPECT_FALSE(_relay->find("message", {{"dir", "in"}, {"op", 10}}).back()["json"].contains("skuUdpRxOk"));
    EXPECT_EQ(1u, linkMessagesIn(18)) << "silence tells the relay once, so that it stops sending over UDP";
    sendBlob(*leaf, 0x44, true);
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 9}, {"data", "444444"}}));
    EXPECT_EQ(1u, _events.count("connected"));

    // A keepalive answer brings the path back, and the relay is told.
    const size_t enables = linkMessagesIn(17);
    ASSERT_TRUE(_relay->control({{"cmd", "udp_mode"}, {"conn", _conn}, {"set", {{"silent", false}}}})["ok"].get<bool>());
    gNowMs += 5001;
    leaf->performHouseKeeping();
    ASSERT_TRUE(TestRelay::waitUntil([&] {
        leaf->performHouseKeeping();
        leaf->leafQueue().submitAndWait("drain", [] {});
        return leaf->uploadViaUdp();
    }));
    ASSERT_TRUE(TestRelay::waitUntil([&] { return linkMessagesIn(17) == enables + 1; }));
    EXPECT_EQ(1u, linkMessagesIn(18));
    leaf->stop();
}

// Datagrams that find "leafQ" held at the bound are dropped and counted,
// with one line as dropping begins and one with the count once room comes
// back; those admitted arrive when the queue runs again, and the link
// stays up.
TEST_F(LeafUdpTest, DatagramsBeyondTheQueueBoundAreDroppedAndCounted)
{
    constexpr size_t kBound = 4;
    constexpr size_t kBurst = 20;
    const char* const kDropping = "leafQ is not keeping up with messages via UDP - dropping them until it drains";
    auto leaf = startLink();
    leaf->setInboundQueueLimits(kBound, 0);
    ASSERT_TRUE(_relay->control({{"cmd", "media_info"}, {"conn", _conn}})["ok"].get<bool>());
    ASSERT_TRUE(waitLine(kToUdp));
    char token[5];
    std::snprintf(token, sizeof(token), "%04x", serverToken());
    {
        LeafTest::QueueHold hold(leaf->leafQueue());
        ASSERT_TRUE(udpInject({{"message", {{"op", 9}, {"hex", std::string(token) + "01"}}}, {"repeat", kBurst}})["ok"]
                        .get<bool>());
        ASSERT_TRUE(TestRelay::waitUntil([&] {
            const InboundBacklog::Statistics stats = leaf->inboundStatistics();
            return stats.udpWaiting + stats.udpDropped >= kBurst;
        }));
        const InboundBacklog::Statistics stats = leaf->inboundStatistics();
        EXPECT_EQ(kBound, stats.udpWaiting);
        EXPECT_EQ(kBound, stats.udpMostWaiting);
        EXPECT_EQ(kBurst - kBound, stats.udpDropped);
        EXPECT_EQ(1u, _log.countContaining("Leaf", kDropping)) << "one line for the whole run";
    }
    ASSERT_TRUE(TestRelay::waitUntil([&] { return _owner.data().size() >= kBound; }));
    ASSERT_TRUE(udpInject({{"message", {{"op", 9}, {"hex", std::string(token) + "02"}}}})["ok"].get<bool>());
    ASSERT_TRUE(TestRelay::waitUntil([&] { return _owner.data().size() >= kBound + 1; }));
    EXPECT_EQ((std::vector<uint8_t>{2}), _owner.data().back());
    EXPECT_EQ(1u, _log.countContaining("Leaf", std::to_string(kBurst - kBound) +
                                                   " messages via UDP were dropped while leafQ was full"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", kDropping));
    EXPECT_EQ(kBurst - kBound, leaf->inboundStatistics().udpDropped);
    EXPECT_EQ(1u, _events.count("connected"));
    leaf->stop();
}

} // namespace
