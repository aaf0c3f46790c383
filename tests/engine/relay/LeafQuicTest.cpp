// The relay link over QUIC, against the test relay's QUIC front (a peer on
// the build's OpenSSL, written from the relay's side alone): hello,
// registration and stream messages through the front, the same keying
// material on both ends, a certificate that does not name the entry, a
// black-holed port that times out after connectionTimeoutSecs, a cleared
// network flag that aborts the handshake without an error line, and a QUIC
// entry found again by a failback probe.

#include "engine/relay/Leaf.hpp"

#include "engine/net/QuicVn.hpp"
#include "runtime/BufferPool.hpp"

#include "tests/engine/net/TestRelay.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace
{

using Json = nlohmann::json;
using ConfigurationObjects::Vantor;
using ConfigurationObjects::VantorCluster;
using LeafTest::Events;
using LeafTest::Owner;

std::atomic<int64_t> gNowMs{12000000};
int64_t fakeNow()
{
    return gNowMs.load();
}

// A UDP port that takes datagrams and never answers.
class BlackHole
{
public:
    BlackHole()
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
        socklen_t size = sizeof(where);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&where), sizeof(where));
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
    }
    ~BlackHole() { ::close(_fd); }
    int port = 0;

private:
    int _fd = -1;
};

class LeafQuicTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        if (!QuicVn::isQuicAvailable()) {
            GTEST_SKIP() << "no QUIC in this TLS library";
        }
        const std::string front = RelayTest::testRelayQuicFront();
        if (front.empty()) {
            GTEST_SKIP() << "the test relay's QUIC front is not built";
        }
        _relay = RelayTest::startTestRelay({"c:tcp:0"}, {"--quic-front", front, "--bridge-port", "0"});
        ASSERT_NE(nullptr, _relay);
        ASSERT_TRUE(_relay->waitFor("listening", {{"entry", "quic"}}));
    }
    void TearDown() override { Leaf::setNetworkOnline(true); }

    Vantor entry(const std::string& name, int protocol)
    {
        return RelayTest::testRelayVantor(*_relay, name, protocol, 600000);
    }
    std::unique_ptr<Leaf> link(std::vector<Vantor> entries, Events& events, int strategy = 0)
    {
        VantorCluster cluster;
        cluster.vantors = std::move(entries);
        cluster.connectionStrategy = strategy;
        cluster.rolloverSecs = 1;
        auto leaf = std::make_unique<Leaf>(&events, nullptr, "device-1", "node-1");
        leaf->setClusterConfiguration(cluster);
        leaf->setClock(&fakeNow);
        return leaf;
    }
    bool waitLine(const std::string& part, size_t n = 1, int timeoutMs = 20000)
    {
        return TestRelay::waitUntil([&] { return _log.countContaining("Leaf", part) >= n; }, timeoutMs);
    }

    CapturingLogger _log;
    BufferPool _blobs;
    std::unique_ptr<TestRelay::Relay> _relay;
};

// Over QUIC: the hello, the registration and a stream message reach the
// relay core through the front; a message from a TLS link reaches the QUIC
// link's stream; both ends export the same keying material; "connectMs"
// is present (the handshake's time).
TEST_F(LeafQuicTest, HelloRegistrationStreamsAndKeyingMaterial)
{
    Events quicEvents;
    Events tcpEvents;
    auto quic = link({entry("quic", 2)}, quicEvents);
    auto tcp = link({entry("c", 0)}, tcpEvents);
    Owner quicOwner;
    Owner tcpOwner;
    const uint16_t quicToken = quic->registerStream(&quicOwner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
    const uint16_t tcpToken = tcp->registerStream(&tcpOwner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
    ASSERT_TRUE(quic->start());
    ASSERT_TRUE(tcp->start());
    ASSERT_TRUE(quicOwner.waitFor("c1")) << testing::PrintToString(quicEvents.kinds());
    ASSERT_TRUE(tcpOwner.waitFor("c1"));
    const Json detail = quicEvents.last("connected");
    EXPECT_EQ("quic", detail["protocol"]);
    EXPECT_TRUE(detail["connectMs"].is_number_unsigned());

    ASSERT_TRUE(_relay->waitFor("quic", Json::object()));
    const Json bridged = _relay->find("quic").front();
    EXPECT_EQ("hcx-vantor-v1", bridged["alpn"]);
    std::string ours;
    for (uint8_t b : quic->keyingMaterial()) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        ours += two;
    }
    std::string theirs = bridged["keying_material"].get<std::string>();
    for (char& c : theirs) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(ours, theirs);
    const int conn = bridged["conn"].get<int>();
    EXPECT_EQ(1u, _relay->find("message", {{"conn", conn}, {"dir", "in"}, {"op", 19}}).size()) << "one hello";

    const uint8_t up[] = {1, 2, 3};
    ReferencedBuffer* blob = _blobs.allocate(up, sizeof(up));
    quic->sendStreamBlob(quicToken, blob, true);
    blob->release();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return tcpOwner.data().size() == 1; }));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), tcpOwner.data().front());
    const uint8_t down[] = {9, 8};
    blob = _blobs.allocate(down, sizeof(down));
    tcp->sendStreamBlob(tcpToken, blob, true);
    blob->release();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return quicOwner.data().size() == 1; }));
    EXPECT_EQ((std::vector<uint8_t>{9, 8}), quicOwner.data().front());
    quic->stop();
    tcp->stop();
    EXPECT_EQ(1u, quicOwner.count("d1/NoLink"));
}

// Attempts that must end: a port that never answers ends with the timeout
// line; a certificate that does not name the entry is refused after the
// handshake.  Neither leaves the link up.
TEST_F(LeafQuicTest, SilentPortAndWrongNameEndTheAttempt)
{
    BlackHole hole;
    struct Row
    {
        const char* name;
        int port;
        std::string sni;
        std::string line;
    } rows[] = {
        {"black hole", hole.port, "", "QUIC SSL_connect() timeout for quic://127.0.0.1:" + std::to_string(hole.port)},
        {"wrong name", _relay->port("quic"), "elsewhere.example", "certificate does not name 'elsewhere.example'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Vantor vantor = entry("quic", 2);
        vantor.host.port = row.port;
        vantor.sni = row.sni;
        Events events;
        auto leaf = link({vantor}, events);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(waitLine(row.line));
        ASSERT_TRUE(events.waitFor("pausing:2"));
        EXPECT_EQ(0u, events.count("connected"));
        EXPECT_FALSE(leaf->isLinkReady());
        leaf->stop();
    }
}

// The network flag cleared during a handshake ends the attempt at the next
// pass, without an error line; the link then waits for the network.
TEST_F(LeafQuicTest, ClearingTheNetworkAbortsTheHandshake)
{
    BlackHole hole;
    Vantor vantor = entry("quic", 2);
    vantor.host.port = hole.port;
    vantor.connectionTimeoutSecs = 600;
    Events events;
    auto leaf = link({vantor}, events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(waitLine("trying vn ipv4 connection to quic://127.0.0.1:" + std::to_string(hole.port)));
    Leaf::setNetworkOnline(false);
    ASSERT_TRUE(events.waitFor("pausing:1"));
    EXPECT_EQ(0u, _log.countContaining("Leaf", "QUIC SSL_connect() timeout"));
    EXPECT_EQ(0u, _log.countContaining("Leaf", "QUIC SSL_connect() failed"));
    EXPECT_EQ(0u, events.count("connected"));
    Leaf::setNetworkOnline(true);
    leaf->stop();
}

// An unanswered request drops a QUIC link as it drops a TLS one: the
// reader ends the link on the shut-down datagram socket itself (QUIC alone
// ends it only once it makes something of a failed send, the reader
// spinning on the socket meanwhile), the stream is reported lost, and the
// next connection registers it again.
TEST_F(LeafQuicTest, TransactionTimeoutEndsTheLink)
{
    Events events;
    Owner owner;
    auto leaf = link({entry("quic", 2)}, events);
    leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c1"));
    ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "quic"}, {"set", {{"withhold", {10}}}}})["ok"].get<bool>());
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(_relay->waitFor("withheld", Json::object()));
    gNowMs += 600001;
    leaf->performHouseKeeping();
    ASSERT_TRUE(waitLine("transaction timeout on txn"));
    ASSERT_TRUE(events.waitFor("disconnected:3")) << testing::PrintToString(events.kinds());
    EXPECT_EQ(1u, _log.countContaining("Leaf", " was shut down - ending the link"));
    EXPECT_EQ(1u, owner.count("d1/NoLink"));
    ASSERT_TRUE(events.waitFor("connected", 2, 60000)) << testing::PrintToString(events.kinds());
    EXPECT_TRUE(owner.waitFor("c1", 2));
    leaf->stop();
}

// A reader that waits for "leafQ" to take messages off still drives the
// QUIC connection: QUIC's timers (idle, keep-alive, loss recovery) run only
// when the connection is driven, so a queue held up for several idle
// timeouts must neither let the connection lapse nor let the relay drop it.
// Once the queue runs every message arrives, in order, over the same link.
TEST_F(LeafQuicTest, AReaderWaitingForTheQueueKeepsTheConnectionAlive)
{
    constexpr uint64_t kIdleTimeoutMs = 3000;
    constexpr int kMessages = 8;
    Owner owner;
    Events events;
    auto leaf = link({entry("quic", 2)}, events);
    leaf->setQuicIdleTimeoutMs(kIdleTimeoutMs);
    leaf->setInboundQueueLimits(1, 0);
    leaf->registerStream(&owner, "m", "held", nullptr, 0, nullptr, 0, false, 0);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c1"));
    ASSERT_TRUE(_relay->waitFor("registered", {{"streamId", "held"}}));
    const Json registered = _relay->find("registered", {{"streamId", "held"}}).back();
    char token[5];
    std::snprintf(token, sizeof(token), "%04X", registered["serverToken"].get<int>());
    auto inject = [&](int sequence) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", sequence);
        return _relay->control({{"cmd", "inject"}, {"conn", registered["conn"]}, {"op", 9},
                                {"hex", std::string(token) + hex}})["ok"] == true;
    };

    {
        LeafTest::QueueHold hold(leaf->leafQueue());
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_TRUE(inject(i));
        }
        ASSERT_TRUE(TestRelay::waitUntil([&] { return leaf->inboundStatistics().streamHeld; }));
        // Held for three idle timeouts: a connection left alone meanwhile
        // is gone by then, on both ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIdleTimeoutMs));
        EXPECT_TRUE(leaf->inboundStatistics().streamHeld) << "the reader waited all along";
    }
    ASSERT_TRUE(TestRelay::waitUntil([&] { return owner.receivedCount() >= kMessages; }))
        << owner.receivedCount() << " messages arrived; " << testing::PrintToString(events.kinds());
    EXPECT_TRUE(_relay->find("quic_closed").empty()) << "the relay dropped the connection";
    // The same link carries what the relay sends next.
    EXPECT_TRUE(inject(kMessages));
    EXPECT_TRUE(TestRelay::waitUntil([&] { return owner.receivedCount() > kMessages; }))
        << testing::PrintToString(events.kinds());

    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i <= kMessages; ++i) {
        expected.push_back({static_cast<uint8_t>(i)});
    }
    EXPECT_EQ(expected, owner.data());
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected"}), events.kinds());
    leaf->stop();
}

// A QUIC entry above the live TLS link is found by the QUIC probe once it
// is back, and the link fails back to it.
TEST_F(LeafQuicTest, FailbackProbeFindsTheQuicEntry)
{
    ASSERT_TRUE(_relay->control({{"cmd", "stop"}, {"entry", "quic"}})["ok"].get<bool>());
    Events events;
    Owner owner;
    auto leaf = link({entry("quic", 2), entry("c", 0)}, events, 1);
    leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected", 1, 60000)) << testing::PrintToString(events.kinds());
    EXPECT_EQ("tcp", events.last("connected")["protocol"]);
    ASSERT_TRUE(owner.waitFor("c1"));
    gNowMs += 5000;
    ASSERT_TRUE(waitLine("next probe in 10000 ms"));
    EXPECT_GE(_log.countContaining("Leaf", "failback QUIC probe: SSL_connect"), 1u);
    ASSERT_TRUE(_relay->control({{"cmd", "start"}, {"entry", "quic"}})["ok"].get<bool>());
    ASSERT_TRUE(_relay->waitFor("listening", {{"entry", "quic"}}, 2));
    gNowMs += 10000;
    ASSERT_TRUE(events.waitFor("connected", 2, 60000));
    EXPECT_EQ("quic", events.last("connected")["protocol"]);
    EXPECT_EQ(1u, _log.countContaining("Leaf", "failback QUIC probe handshake OK for quic://127.0.0.1:"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", "failback switching to cluster VN index 0"));
    leaf->stop();
}

} // namespace
