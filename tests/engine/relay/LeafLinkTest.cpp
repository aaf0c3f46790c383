// The relay link against the test relay (tools/test-relay), a peer written
// from the relay's side of the protocol alone: connection over TLS and
// WebSocket on sockets without Nagle's wait, the hello, registrations with every result, stream messages
// crossing between two links, re-registration after a reconnect, round
// trips, peer authentication, transaction timeouts on an injected clock,
// the relay's fault modes with the line, reason and pause each gives,
// rotation between entries, and the bound on received messages waiting for
// the link's queue.

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/relay/RelayProtocol.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/LinkSockets.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include "runtime/BufferPool.hpp"

#include "tests/engine/net/TestRelay.hpp"
#include "tests/engine/net/TlsPeers.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Json = nlohmann::json;
using ConfigurationObjects::Vantor;
using ConfigurationObjects::VantorCluster;

using LeafTest::Events;
using LeafTest::objectText;
using LeafTest::Owner;

std::atomic<int64_t> gNowMs{1000000};
int64_t fakeNow()
{
    return gNowMs.load();
}

class LeafLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _relay = RelayTest::startTestRelay({"a:tcp:0", "w:wss:0", "b:tcp:0"});
        ASSERT_NE(nullptr, _relay);
    }
    void TearDown() override { Leaf::setNetworkOnline(true); }

    static NetTest::Certificates& certs() { return NetTest::Certificates::get(); }

    Vantor entry(const std::string& name, int protocol = 0)
    {
        return RelayTest::testRelayVantor(*_relay, name, protocol, 5000);
    }
    static VantorCluster cluster(std::vector<Vantor> entries, int strategy = 0, int rolloverSecs = 10)
    {
        VantorCluster out;
        out.vantors = std::move(entries);
        out.connectionStrategy = strategy;
        out.rolloverSecs = rolloverSecs;
        return out;
    }
    std::unique_ptr<Leaf> link(const VantorCluster& clusterOfLink, Events& events)
    {
        auto leaf = std::make_unique<Leaf>(&events, nullptr, "device-1", "node-1");
        leaf->setClusterConfiguration(clusterOfLink);
        return leaf;
    }
    // Registers `stream` for `owner`, starts the link and waits until the
    // relay has it; gives the relay's registration and the stream's server
    // token as four hex digits, which injected messages start with.
    std::pair<Json, std::string> startRegistered(Leaf& leaf, Owner& owner, const std::string& stream)
    {
        EXPECT_EQ(1, leaf.registerStream(&owner, "m", stream.c_str(), nullptr, 0, nullptr, 0, false, 0));
        EXPECT_TRUE(leaf.start());
        EXPECT_TRUE(owner.waitFor("c1"));
        EXPECT_TRUE(_relay->waitFor("registered", {{"streamId", stream}}));
        const std::vector<Json> found = _relay->find("registered", {{"streamId", stream}});
        if (found.empty()) {
            return {Json(), ""};
        }
        char token[5];
        std::snprintf(token, sizeof(token), "%04X", found.back()["serverToken"].get<int>());
        return {found.back(), token};
    }
    // The relay's connection number of the last TLS link.
    // The leaf may report its link up before the relay has recorded the
    // handshake on its side: wait for the record instead of reading none.
    int lastConn()
    {
        if (!_relay->waitFor("tls", Json::object())) {
            return -1;
        }
        const std::vector<Json> links = _relay->find("tls");
        return links.empty() ? -1 : links.back()["conn"].get<int>();
    }

    CapturingLogger _log;
    std::unique_ptr<TestRelay::Relay> _relay;
};

// Over both transports: the hello first with its six capabilities, then
// the registration with every member, and stream messages crossing from one
// link to another with the relay's own server tokens.
TEST_F(LeafLinkTest, HelloRegistrationAndStreamsOverTcpAndWss)
{
    for (const auto& [name, protocol] : {std::pair<std::string, int>{"a", 0}, {"w", 1}}) {
        SCOPED_TRACE(name);
        Events eventsA;
        Events eventsB;
        auto a = link(cluster({entry(name, protocol)}), eventsA);
        auto b = link(cluster({entry("a")}), eventsB);
        Owner ownerA;
        Owner ownerB;
        const std::string mission = "mission-" + name;
        const uint16_t tokenA = a->registerStream(&ownerA, mission.c_str(), "s1", "239.1.1.1", 70000, nullptr, 0,
                                                  true, 3);
        ASSERT_EQ(1, tokenA);
        ASSERT_EQ(1, b->registerStream(&ownerB, mission.c_str(), "s1", nullptr, 0, nullptr, 0, false, 0));
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(eventsA.waitFor("connected"));
        ASSERT_TRUE(ownerA.waitFor("c1"));
        ASSERT_TRUE(ownerB.waitFor("c1"));
        const Json detail = eventsA.last("connected");
        EXPECT_EQ(a->leafId(), detail["internalId"]);
        EXPECT_EQ(protocol == 1 ? "wss" : "tcp", detail["protocol"]);
        EXPECT_TRUE(detail.contains("connectMs"));
        EXPECT_TRUE(a->isLinkReady());
        // Every link socket to the entry, whatever the transport above it,
        // hands each relay message to the network at once: none waits for
        // the acknowledgement of the one before (both links for "a").
        const int port = _relay->port(name);
        EXPECT_EQ(std::vector<int>(name == "a" ? 2 : 1, 1), RelayTest::noDelayOfSocketsTo(port))
            << "TCP_NODELAY of the link sockets to port " << port;

        const std::vector<Json> hellos = _relay->find("message", {{"dir", "in"}, {"op", 19}});
        ASSERT_FALSE(hellos.empty());
        EXPECT_EQ(Json::parse(R"(["udpStreaming","sharedKeyAes256FullIv","sharedKeyAes256IdxIv",
                                  "sharedKeyChaCha20FullIv","sharedKeyChaCha20IdxIv","noMessageSigning"])"),
                  hellos.front()["json"]["capabilities"]);
        const std::vector<Json> registrations =
            _relay->find("message", {{"dir", "in"}, {"op", 1}, {"json", {{"missionId", mission},
                                                                          {"streamId", "s1"},
                                                                          {"clientToken", 1},
                                                                          {"leafId", a->leafId()},
                                                                          {"deviceId", "device-1"},
                                                                          {"nodeId", "node-1"},
                                                                          {"multicastReflectRxAddress", "239.1.1.1"},
                                                                          {"multicastReflectRxPort", 70000 & 0xFFFF},
                                                                          {"multicastReflectTxAddress", ""},
                                                                          {"multicastReflectTxPort", 0},
                                                                          {"forwardToUnicastMesh", true},
                                                                          {"securityLevel", 3}}}});
        ASSERT_EQ(1u, registrations.size());

        const char* const kDownloadLine = "stream download from vn using TCP (multiplexed forwardStreamMessage)";
        const size_t downloadLinesBefore = _log.countContaining("Leaf", kDownloadLine);
        BufferPool pool;
        const uint8_t bytes[] = {7, 8, 9};
        ReferencedBuffer* blob = pool.allocate(bytes, sizeof(bytes));
        a->sendStreamBlob(tokenA, blob, true);
        blob->release();
        ASSERT_TRUE(TestRelay::waitUntil([&] { return ownerB.receivedCount() == 1; }));
        EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), ownerB.received.front().second);
        EXPECT_EQ(1, ownerB.received.front().first) << "the owner hears its own client token";
        EXPECT_EQ(downloadLinesBefore + 1, _log.countContaining("Leaf", kDownloadLine))
            << "the download path is logged once, when first seen";
        a->stop();
        b->stop();
        EXPECT_EQ(1u, ownerA.count("d1/NoLink")) << "stopping ends the link once";
    }
}

// Each registration answer the relay can give, and what the owner hears.
TEST_F(LeafLinkTest, RegistrationResults)
{
    struct Row
    {
        Json mode;
        std::vector<std::string> expected;  // owner events of streams 1 and 2
    } rows[] = {
        {{{"register_result", "NotAllowed"}}, {"d1/NotAllowed", "d2/NotAllowed"}},
        {{{"register_result", "Busy"}}, {"d1/GeneralDenial", "d2/GeneralDenial"}},
        // A relay that hands one server token to two streams: the second is
        // refused, or one group would hear the other's audio.
        {{{"server_token", "repeat"}}, {"c1", "d2/GeneralDenial"}},
        {{{"reply_op", 5}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode.dump());
        ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "a"}, {"set", row.mode}})["ok"].get<bool>());
        Events events;
        auto leaf = link(cluster({entry("a")}), events);
        Owner owner;
        ASSERT_EQ(1, leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0));
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(events.waitFor("connected"));
        ASSERT_EQ(2, leaf->registerStream(&owner, "m", "s2", nullptr, 0, nullptr, 0, false, 0));
        if (row.expected.empty()) {
            ASSERT_TRUE(TestRelay::waitUntil(
                [&] { return _log.count(ILogger::Level::error, "Leaf", objectText(leaf.get()) + " unsupported op 5") >= 2; }));
        } else {
            for (const std::string& event : row.expected) {
                ASSERT_TRUE(owner.waitFor(event)) << event;
            }
        }
        EXPECT_EQ(1u, events.count("connected")) << "refusals leave the link up";
        leaf->stop();
        ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "a"},
                                     {"set", {{"register_result", nullptr}, {"server_token", nullptr},
                                              {"reply_op", nullptr}}}})["ok"].get<bool>());
    }
}

// A stream unregistered while its registration is still unanswered: the
// relay accepts it all the same and would forward its traffic for as long
// as the link lasts, so the late acceptance is handed back at once.  A
// server token that another stream of the link holds is never given up.
TEST_F(LeafLinkTest, ALateAcceptanceOfAnUnregisteredStreamIsHandedBack)
{
    Events events;
    Owner owner;
    auto leaf = link(cluster({entry("a")}), events);
    ASSERT_EQ(1, leaf->registerStream(&owner, "m", "kept", nullptr, 0, nullptr, 0, false, 0));
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c1"));
    const std::vector<Json> kept = _relay->find("registered", {{"streamId", "kept"}});
    ASSERT_EQ(1u, kept.size());
    const int keptToken = kept.front()["serverToken"].get<int>();

    ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "a"}, {"set", {{"withhold", {1}}}}})["ok"].get<bool>());
    ASSERT_EQ(2, leaf->registerStream(&owner, "m", "left", nullptr, 0, nullptr, 0, false, 0));
    ASSERT_TRUE(_relay->waitFor("withheld", Json::object()));
    leaf->unregisterStream(2);
    ASSERT_TRUE(owner.waitFor("d2/Unregistered"));

    const int conn = lastConn();
    for (const int serverToken : {keptToken, 4321}) {
        ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", conn}, {"op", 2},
                                     {"json", {{"result", "OK"}, {"clientToken", 2}, {"serverToken", serverToken}}}})
                        ["ok"].get<bool>());
    }
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 3}, {"json", {{"serverToken", 4321}}}}));
    EXPECT_EQ(1u, _relay->find("message", {{"dir", "in"}, {"op", 3}}).size())
        << "the token the kept stream holds stays registered";
    EXPECT_EQ(0u, owner.count("c2"));
    EXPECT_EQ(0u, owner.count("d1/NoLink"));
    EXPECT_EQ(1u, events.count("connected"));
    leaf->stop();
}

// A link that ends and comes back registers every stream again under its
// old client token; the owner hears NoLink in between.
TEST_F(LeafLinkTest, ReconnectRegistersEveryStreamAgain)
{
    Events events;
    auto leaf = link(cluster({entry("a")}), events);
    Owner owner;
    ASSERT_EQ(1, leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0));
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c1"));
    ASSERT_TRUE(_relay->control({{"cmd", "close"}, {"conn", lastConn()}})["ok"].get<bool>());
    ASSERT_TRUE(owner.waitFor("d1/NoLink"));
    ASSERT_TRUE(events.waitFor("disconnected:3"));
    leaf->networkConnected(true);  // cuts the back-off pause short
    ASSERT_TRUE(owner.waitFor("c1", 2));
    EXPECT_EQ(2u, _relay->find("registered", {{"clientToken", 1}, {"streamId", "s1"}}).size());
    EXPECT_EQ(2u, events.count("connected"));
    leaf->stop();
}

// Round trip with its report, peer authentication signed with the entry's
// key, and a withheld answer that times out on the injected clock.
TEST_F(LeafLinkTest, RoundTripPeerAuthAndTransactionTimeout)
{
    Events events;
    auto leaf = link(cluster({entry("a")}), events);
    leaf->setClock(&fakeNow);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected"));
    gNowMs += 3;
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(events.waitFor("roundtrip"));
    const Json report = events.last("roundtrip");
    EXPECT_EQ(leaf->leafId(), report["internalId"]);
    EXPECT_TRUE(report["rtMs"].is_number_unsigned());
    EXPECT_TRUE(report["serverProcessingMs"].is_number_float());

    ASSERT_TRUE(_relay->control({{"cmd", "peer_auth"}, {"conn", lastConn()}, {"txid", 0}})["ok"].get<bool>());
    ASSERT_TRUE(_relay->waitFor("peer_auth", Json::object()));
    const Json auth = _relay->find("peer_auth").front();
    EXPECT_TRUE(auth["ok"].get<bool>()) << auth.dump();
    EXPECT_TRUE(auth["sig_upper_hex"].get<bool>());

    ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "a"}, {"set", {{"withhold", {10}}}}})["ok"].get<bool>());
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(_relay->waitFor("withheld", Json::object()));
    leaf->performHouseKeeping();
    leaf->leafQueue().submitAndWait("drain", [] {});
    EXPECT_EQ(1u, events.count("connected")) << "not yet expired";
    gNowMs += 5000;
    leaf->performHouseKeeping();
    ASSERT_TRUE(events.waitFor("disconnected:3"));
    EXPECT_TRUE(TestRelay::waitUntil([&] {
        return _log.countContaining("Leaf", "transaction timeout on txn") >= 1;
    }));
    leaf->stop();
}

// An entry may name one text that holds the client certificate and its key
// for both: the peer-authentication answer, which the relay reads, still
// authenticates and carries the certificate alone.
TEST_F(LeafLinkTest, PeerAuthAnswerCarriesNoPrivateKey)
{
    Events events;
    Vantor vantor = entry("a");
    const std::string identity = certs().pem("client.pem") + certs().pem("client.key");
    vantor.certificate = identity;
    vantor.certificateKey = identity;
    auto leaf = link(cluster({vantor}), events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected"));

    ASSERT_TRUE(_relay->control({{"cmd", "peer_auth"}, {"conn", lastConn()}, {"txid", 0}})["ok"].get<bool>());
    ASSERT_TRUE(_relay->waitFor("peer_auth", Json::object()));
    const std::vector<Json> answers = _relay->find("peer_auth");
    ASSERT_EQ(1u, answers.size());
    EXPECT_FALSE(answers.front()["cert_has_private_key"].get<bool>()) << answers.front().dump();
    EXPECT_TRUE(answers.front()["ok"].get<bool>()) << answers.front().dump();
    leaf->stop();
}

// Each fault a relay or its certificate can show: the line the link logs,
// the reason it reports, and (for header violations) the long pause, which
// networkConnected(true) cuts short.  Every row ends with a stop that
// returns within one wait step.
TEST_F(LeafLinkTest, FaultModesGiveTheirLineAndReason)
{
    struct Row
    {
        const char* name;
        std::string entryName;
        int protocol;
        std::function<void(Vantor&)> edit;
        Json mode;
        std::string event;
        std::string line;
    } rows[] = {
        {"wrong CA", "a", 0, [](Vantor& v) { v.caCertificates = {certs().pem("other.pem")}; }, Json::object(),
         "disconnected:7", " SSL_connect() failed for tcp://127.0.0.1:"},
        {"certificate names another host", "a", 0, [](Vantor& v) { v.sni = "elsewhere.example"; }, Json::object(),
         "disconnected:7", " certificate does not name 'elsewhere.example'"},
        {"no TLS from the relay", "a", 0, [](Vantor&) {}, {{"no_handshake", true}}, "disconnected:7",
         " SSL_connect() timeout for tcp://127.0.0.1:"},
        {"no upgrade answer", "w", 1, [](Vantor&) {}, {{"silent", true}}, "pausing:2",
         " no websocket upgrade answer from wss://127.0.0.1:"},
        {"wrong accept", "w", 1, [](Vantor&) {}, {{"ws_wrong_accept", true}}, "pausing:2",
         " not a valid WebSocket upgrade response: invalid WebSocket-Accept header"},
        {"redirect without location", "w", 1, [](Vantor&) {}, {{"ws_redirect", {{"status", 302}}}}, "pausing:2",
         " no location header in redirect"},
        {"redirect to another scheme", "w", 1, [](Vantor&) {},
         {{"ws_redirect", {{"status", 301}, {"location", "tcp://127.0.0.1:1/"}}}}, "pausing:2",
         " redirect to 'tcp://127.0.0.1:1/' ignored - not an absolute wss location"},
        {"answer split byte by byte", "w", 1, [](Vantor&) {}, {{"ws_head_split", 1}}, "connected", ""},
        {"frame behind the answer", "w", 1, [](Vantor&) {}, {{"ws_after_head", {{"x", 1}}}}, "connected",
         " handleIncoming_hello"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string entryName = row.entryName;
        ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", entryName}, {"set", row.mode}})["ok"].get<bool>());
        Vantor vantor = entry(entryName, row.protocol);
        row.edit(vantor);
        Events events;
        auto leaf = link(cluster({vantor}), events);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(events.waitFor(row.event)) << testing::PrintToString(events.kinds());
        if (!row.line.empty()) {
            ASSERT_TRUE(TestRelay::waitUntil([&] { return _log.countContaining("Leaf", row.line) >= 1; }))
                << row.line;
        }
        leaf->stop();
        EXPECT_FALSE(leaf->isLinkReady());
        Json clear = Json::object();
        for (auto it = row.mode.begin(); it != row.mode.end(); ++it) {
            clear[it.key()] = nullptr;
        }
        ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", entryName}, {"set", clear}})["ok"].get<bool>());
    }
}

// A relay message with a bad version ends the link with the security pause;
// networkConnected(true) ends that pause at once.
TEST_F(LeafLinkTest, HeaderViolationPausesLongUntilTheNetworkReturns)
{
    Events events;
    auto leaf = link(cluster({entry("a")}), events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected"));
    ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", lastConn()}, {"op", 19}, {"version", 2},
                                 {"json", Json::object()}})["ok"].get<bool>());
    ASSERT_TRUE(events.waitFor("pausing:2"));
    const int64_t pause = events.last("pausing:2")["msToNextConnectionAttempt"].get<int64_t>();
    EXPECT_GE(pause, 15000);
    EXPECT_LE(pause, 30000);
    EXPECT_EQ(1u, _log.countContaining("Leaf", " invalid protocol version - pausing for "));
    leaf->networkConnected(true);
    ASSERT_TRUE(events.waitFor("connected", 2));
    EXPECT_EQ(1u, _log.countContaining("Leaf", " reconnect pause was short-circuited"));
    leaf->stop();
}

// A WebSocket frame announcing a length no relay message can have: a 64-bit
// length with its top bit set breaks the framing and ends the link with the
// ordinary back-off; a valid but oversized one is refused as a relay
// message out of bounds, with the security pause.
TEST_F(LeafLinkTest, OversizedWebSocketLengthsEndTheLinkWithTheirOwnPause)
{
    struct Row
    {
        const char* name;
        uint64_t length;
        std::string line;
        int64_t minPauseMs;
        int64_t maxPauseMs;
        size_t securityPauses;
    } rows[] = {
        {"top bit set", 1ull << 63, " WebSocket frame length has its top bit set", 400, 1499, 0},
        {"2^62", 1ull << 62, " invalid payload size - pausing for ", 15000, 30000, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Events events;
        auto leaf = link(cluster({entry("w", 1)}), events);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(events.waitFor("connected"));
        const size_t pausesBefore = _log.countContaining("Leaf", " - pausing for ");
        ASSERT_TRUE(_relay->control({{"cmd", "ws_frame"}, {"conn", lastConn()}, {"opcode", 2}, {"length", row.length}})
                        ["ok"]
                            .get<bool>());
        ASSERT_TRUE(events.waitFor("pausing:2"));
        const int64_t pause = events.last("pausing:2")["msToNextConnectionAttempt"].get<int64_t>();
        EXPECT_GE(pause, row.minPauseMs);
        EXPECT_LE(pause, row.maxPauseMs);
        EXPECT_EQ(1u, _log.countContaining("Leaf", row.line));
        EXPECT_EQ(row.securityPauses, _log.countContaining("Leaf", " - pausing for ") - pausesBefore);
        leaf->stop();
    }
}

// WebSocket control frames: a Ping gets one Pong of its bytes, a text frame
// is skipped, and a Close ends the link without a Close back.
TEST_F(LeafLinkTest, WebSocketPingTextAndClose)
{
    Events events;
    auto leaf = link(cluster({entry("w", 1)}), events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected"));
    const int conn = lastConn();
    ASSERT_TRUE(_relay->control({{"cmd", "ws_frame"}, {"conn", conn}, {"opcode", 9}, {"hex", "01020304"}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(_relay->waitFor("frame", {{"conn", conn}, {"dir", "in"}, {"opcode", 10}, {"len", 4}}));
    ASSERT_TRUE(
        _relay->control({{"cmd", "ws_frame"}, {"conn", conn}, {"opcode", 1}, {"hex", "6869"}})["ok"].get<bool>());
    ASSERT_TRUE(_relay->control({{"cmd", "ws_frame"}, {"conn", conn}, {"opcode", 8}, {"hex", "03e8"}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(events.waitFor("disconnected:3"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", " unsupported WebSocket opcode 0x1 (2 byte payload)"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", " received WebSocket Close frame"));
    EXPECT_EQ(0u, _relay->find("frame", {{"conn", conn}, {"dir", "in"}, {"opcode", 8}}).size());
    leaf->stop();
}

// python3-websockets as the server, an RFC 6455 stack of its own: the link
// answers each of its Pings with a Pong of the same bytes, and its Close
// ends the link without a Close back; the next cycle connects again.
TEST_F(LeafLinkTest, WebSocketsServerGetsPongsAndItsCloseEndsTheLink)
{
    TestRelay::TempDir dir;
    TlsPeers::Child server("exec /usr/bin/python3 -u '" + TestRelay::sourceDir() + "/tests/engine/net/ws_peer.py' '" +
                               certs().path("server.pem") + "' '" + certs().path("server.key") + "' close-first",
                           dir.file("ws"));
    const auto lines = [&] { return TlsPeers::readAll(dir.file("ws")); };
    ASSERT_TRUE(TestRelay::waitUntil([&] { return lines().find("listening ") != std::string::npos; })) << lines();
    Vantor vantor = entry("w", 1);
    vantor.host.port = std::stoi(lines().substr(lines().find("listening ") + 10));

    Events events;
    auto leaf = link(cluster({vantor}), events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected", 2)) << lines();
    EXPECT_EQ(1u, events.count("disconnected:3"));
    const auto messages = [&] {
        size_t n = 0;
        for (size_t at = lines().find("\nmsg "); at != std::string::npos; at = lines().find("\nmsg ", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(TestRelay::waitUntil([&] { return messages() == 2; })) << "one hello per connection\n" << lines();
    leaf->stop();

    // What the server saw of the first connection, in order, up to the
    // second one.
    std::vector<std::string> seen;
    std::istringstream in(lines());
    for (std::string line; std::getline(in, line) && seen.size() < 7;) {
        if (line.rfind("msg ", 0) != 0 && line.rfind("listening ", 0) != 0) {
            seen.push_back(line);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"subprotocol hcx-vantor-v1", "pong 0", "pong 1", "pong 125", "closing",
                                        "closed 1006", "subprotocol hcx-vantor-v1"}),
              seen)
        << lines();
    EXPECT_EQ(1u, _log.countContaining("Leaf", " received WebSocket Close frame"));
    EXPECT_LE(3u, _log.countContaining("Leaf", " queued WebSocket Pong (125 bytes)") +
                      _log.countContaining("Leaf", " queued WebSocket Pong (1 bytes)") +
                      _log.countContaining("Leaf", " queued WebSocket Pong (0 bytes)"));
}

// Two entries whose first is down: strategy 0 moves to the second once the
// rollover period passed; strategy 2 stays on the first.
TEST_F(LeafLinkTest, RotationFollowsTheStrategy)
{
    ASSERT_TRUE(_relay->control({{"cmd", "stop"}, {"entry", "a"}})["ok"].get<bool>());
    for (int strategy : {0, 2}) {
        SCOPED_TRACE(strategy);
        Events events;
        auto leaf = link(cluster({entry("a"), entry("b")}, strategy, 1), events);
        ASSERT_TRUE(leaf->start());
        if (strategy == 0) {
            ASSERT_TRUE(events.waitFor("connected"));
            EXPECT_EQ(_relay->port("b"), events.last("connected")["port"].get<int>());
        } else {
            ASSERT_TRUE(events.waitFor("disconnected:6", 3));
            EXPECT_EQ(0u, events.count("connected"));
            EXPECT_EQ(_relay->port("a"), leaf->currentPort());
        }
        leaf->stop();
    }
}

// Stream payloads at the edges: the largest that fits goes out, one byte
// more is refused with a line; an inbound stream message too short for its
// token is dropped with a line and the link stays up.
TEST_F(LeafLinkTest, StreamPayloadEdges)
{
    Events events;
    auto leaf = link(cluster({entry("a")}), events);
    Owner owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c1"));
    BufferPool pool;
    for (size_t size : {size_t(31742), size_t(31743)}) {
        ReferencedBuffer* blob = pool.allocate(std::vector<uint8_t>(size, 0x33).data(), size);
        leaf->sendStreamBlob(token, blob, false);
        blob->release();
    }
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 9}, {"len", 31744}}));
    ASSERT_TRUE(TestRelay::waitUntil(
        [&] { return _log.countContaining("Leaf", " stream payload of 31743 bytes exceeds 31742 - not sent") == 1; }));
    ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", lastConn()}, {"op", 9}, {"hex", "01"}})["ok"].get<bool>());
    ASSERT_TRUE(TestRelay::waitUntil(
        [&] { return _log.countContaining("Leaf", " stream message of 1 bytes has no token - dropped") == 1; }));
    EXPECT_EQ(0u, owner.receivedCount());
    EXPECT_EQ(1u, events.count("connected"));
    leaf->stop();
}

// A registration too long for one relay message is refused to its owner
// alone: it holds no transaction that could expire and drop the link, on
// every connection, for every other stream on it.
TEST_F(LeafLinkTest, ARegistrationTooLongForAMessageIsRefusedToItsOwnerAlone)
{
    Events events;
    Owner longOwner;
    Owner owner;
    auto leaf = link(cluster({entry("a")}), events);
    leaf->setClock(&fakeNow);
    const std::string longMission(ProtocolUtils::kMaxPayloadBytes, 'm');
    ASSERT_EQ(1, leaf->registerStream(&longOwner, longMission.c_str(), "s1", nullptr, 0, nullptr, 0, false, 0));
    ASSERT_EQ(2, leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0));
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c2"));
    ASSERT_TRUE(longOwner.waitFor("d1/GeneralDenial"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", " for op 1 exceeds 31744 - not sent"));
    gNowMs += 6000;
    leaf->performHouseKeeping();
    leaf->leafQueue().submitAndWait("drain", [] {});
    leaf->leafQueue().submitAndWait("drain", [] {});
    EXPECT_EQ(0u, _log.countContaining("Leaf", "transaction timeout on txn"));
    EXPECT_EQ(0u, events.count("disconnected:3"));
    EXPECT_EQ(0u, owner.count("d2/NoLink"));
    EXPECT_EQ(1u, events.count("connected"));
    leaf->stop();
}

// A relay that stops reading fills the writer's queue: the link ends with
// its reason logged, then reconnects after the usual back-off.
TEST_F(LeafLinkTest, FullWriterQueueEndsTheLinkWithItsReason)
{
    Events events;
    auto leaf = link(cluster({entry("a")}), events);
    Owner owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(owner.waitFor("c1"));
    // One buffer in waiting is all the queue holds: a burst overruns it as
    // a relay that stopped reading would.
    leaf->setWriterQueueLimits(1, 0);
    BufferPool pool;
    const std::vector<uint8_t> bytes(30000, 0x44);
    for (int i = 0; i < 200 && events.count("disconnected:3") == 0; ++i) {
        ReferencedBuffer* blob = pool.allocate(bytes.data(), bytes.size());
        leaf->sendStreamBlob(token, blob, false);
        blob->release();
    }
    ASSERT_TRUE(events.waitFor("disconnected:3"));
    ASSERT_TRUE(TestRelay::waitUntil([&] { return _log.countContaining("Leaf", " is full - the relay stopped reading") >= 1; }));
    ASSERT_TRUE(events.waitFor("pausing:2"));
    leaf->stop();
}

// The engine starts a link whose cluster was refused as well: it says so
// once and never connects, however often it is started.
TEST_F(LeafLinkTest, ARefusedClusterNeverConnects)
{
    Events events;
    Leaf leaf(&events, nullptr, "device", "node");
    EXPECT_FALSE(leaf.setClusterConfiguration(VantorCluster()));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(leaf.start());
        leaf.stop();
    }
    EXPECT_EQ(1u, _log.countContaining("Leaf", " no usable cluster entry - the link will not connect"));
    EXPECT_TRUE(events.kinds().empty());
}

// Debian's openssl s_server as the far end: it asks for the client
// certificate, exports the same 32 bytes under the link's label, and shows
// the hello byte for byte as it arrived.
TEST_F(LeafLinkTest, OpensslServerSeesTheKeyingMaterialAndTheHello)
{
    int port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        socklen_t size = sizeof(where);
        ASSERT_EQ(0, ::bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof(where)));
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
        ::close(probe);
    }
    TestSupport::TempDir dir;
    const std::string out = dir.file("server.out");
    TlsPeers::Child server(TestRelay::openssl() + " s_server -accept 127.0.0.1:" + std::to_string(port) +
                               " -cert '" + certs().path("server.pem") + "' -key '" + certs().path("server.key") +
                               "' -CAfile '" + certs().path("ca.pem") +
                               "' -Verify 1 -keymatexport EXTRACTOR-halcyx-vntls -keymatexportlen 32",
                           out);
    ASSERT_TRUE(TlsPeers::waitListening(port));
    Vantor vantor = entry("a");
    vantor.host.port = port;
    Events events;
    auto leaf = link(cluster({vantor}), events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(events.waitFor("connected"));
    const std::string hello =
        R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv","sharedKeyAes256IdxIv",)"
        R"("sharedKeyChaCha20FullIv","sharedKeyChaCha20IdxIv","noMessageSigning"]})";
    const std::string header = {1, 0, 0, 19, 0, 0, 0, 0, static_cast<char>(hello.size() >> 8),
                                static_cast<char>(hello.size() & 0xFF)};
    ASSERT_TRUE(TestRelay::waitUntil([&] { return TlsPeers::readAll(out).find(header + hello) != std::string::npos; }))
        << TlsPeers::readAll(out);
    const std::vector<uint8_t> material = leaf->keyingMaterial();
    std::string hex;
    for (uint8_t b : material) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02X", b);
        hex += two;
    }
    EXPECT_NE(std::string::npos, TlsPeers::readAll(out).find("Keying material: " + hex)) << TlsPeers::readAll(out);
    leaf->stop();
}

// A redirect to a live target moves the entry there (host, port and path
// of the location); a redirect to a target that gives no link within the
// rollover period is dropped and the entry goes back to its own target.
TEST_F(LeafLinkTest, RedirectsAreFollowedAndDroppedWhenDead)
{
    const int wssPort = _relay->port("w");
    struct Row
    {
        std::string location;
        std::string host;
        std::string path;
        std::string line;
    } rows[] = {
        {"https://localhost:" + std::to_string(wssPort) + "/x", "localhost", "/x", " redirecting to https://localhost:"},
        {"wss://127.0.0.1:1/dead", "127.0.0.1", "/", " gave no link - back to the configured target"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.location);
        ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "w"},
                                     {"set", {{"ws_redirect", {{"status", 302}, {"location", row.location}}}}}})["ok"]
                        .get<bool>());
        Events events;
        Vantor vantor = entry("w", 1);
        auto leaf = link(cluster({vantor}, 0, 1), events);
        ASSERT_TRUE(leaf->start());
        ASSERT_TRUE(_relay->waitFor("ws_redirect", {{"location", row.location}}));
        ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "w"}, {"set", {{"ws_redirect", nullptr}}}})["ok"]
                        .get<bool>());
        leaf->networkConnected(true);
        ASSERT_TRUE(events.waitFor("connected")) << testing::PrintToString(events.kinds());
        EXPECT_EQ(row.host, events.last("connected")["host"]);
        EXPECT_EQ(row.path, events.last("connected")["path"]);
        EXPECT_GE(_log.countContaining("Leaf", row.line), 1u);
        leaf->stop();
    }
}

// A redirect whose target gave a link and then went away for good is
// dropped as a dead one is, a rollover period after its last link ended:
// the entry goes back to its own target instead of retrying the gone one
// for ever.
TEST_F(LeafLinkTest, ARedirectTargetThatWentAwayIsDropped)
{
    auto gone = RelayTest::startTestRelay({"x:wss:0"});
    ASSERT_NE(nullptr, gone);
    const std::string location = "wss://localhost:" + std::to_string(gone->port("x")) + "/x";
    ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "w"},
                                 {"set", {{"ws_redirect", {{"status", 302}, {"location", location}}}}}})["ok"]
                    .get<bool>());
    Events events;
    auto leaf = link(cluster({entry("w", 1)}, 0, 2), events);
    ASSERT_TRUE(leaf->start());
    ASSERT_TRUE(_relay->waitFor("ws_redirect", {{"location", location}}));
    ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", "w"}, {"set", {{"ws_redirect", nullptr}}}})["ok"]
                    .get<bool>());
    leaf->networkConnected(true);
    ASSERT_TRUE(events.waitFor("connected")) << testing::PrintToString(events.kinds());
    ASSERT_EQ("localhost", events.last("connected")["host"]);

    ASSERT_TRUE(gone->control({{"cmd", "stop"}, {"entry", "x"}, {"links", true}})["ok"].get<bool>());
    ASSERT_TRUE(events.waitFor("connected", 2, 30000)) << testing::PrintToString(events.kinds());
    EXPECT_EQ("127.0.0.1", events.last("connected")["host"]);
    EXPECT_EQ(1u, _log.countContaining("Leaf", " gave no link - back to the configured target"));
    leaf->stop();
}

// A relay that sends faster than "leafQ" takes messages off meets the
// bound: with the queue held busy the reader stops at the bound and reads
// no more, so the transport pushes back on the relay; once the queue runs
// again every message arrives, in order, and the link never dropped.
TEST_F(LeafLinkTest, ReceivedMessagesWaitingForTheQueueStayBoundedAndAllArriveInOrder)
{
    constexpr size_t kBound = 4;
    constexpr int kMessages = 40;
    for (const auto& [name, protocol] : {std::pair<std::string, int>{"a", 0}, {"w", 1}}) {
        SCOPED_TRACE(name);
        // Outlive the link, which may still deliver to them if a check
        // below fails.
        Owner owner;
        Events events;
        auto leaf = link(cluster({entry(name, protocol)}), events);
        leaf->setInboundQueueLimits(kBound, 0);
        const auto [registered, token] = startRegistered(*leaf, owner, "bounded-" + name);
        ASSERT_FALSE(token.empty());

        LeafTest::QueueHold hold(leaf->leafQueue());
        for (int i = 0; i < kMessages; ++i) {
            char sequence[3];
            std::snprintf(sequence, sizeof(sequence), "%02X", i);
            ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", registered["conn"]}, {"op", 9},
                                         {"hex", token + sequence}})["ok"].get<bool>());
        }
        ASSERT_TRUE(TestRelay::waitUntil([&] {
            const InboundBacklog::Statistics now = leaf->inboundStatistics();
            return now.streamHeld || now.streamMostWaiting > kBound;
        }));
        InboundBacklog::Statistics stats = leaf->inboundStatistics();
        EXPECT_TRUE(stats.streamHeld) << "the reader waits for the queue";
        EXPECT_EQ(kBound, stats.streamWaiting);
        EXPECT_EQ(kBound, stats.streamMostWaiting);

        hold.open();
        ASSERT_TRUE(TestRelay::waitUntil([&] { return owner.receivedCount() >= kMessages; }));
        std::vector<std::vector<uint8_t>> expected;
        for (int i = 0; i < kMessages; ++i) {
            expected.push_back({static_cast<uint8_t>(i)});
        }
        EXPECT_EQ(expected, owner.data());
        stats = leaf->inboundStatistics();
        EXPECT_EQ(kBound, stats.streamMostWaiting) << "never more waited";
        EXPECT_GE(stats.streamHolds, 1u);
        EXPECT_EQ(1u, events.count("connected")) << "waiting for the queue is no fault of the link";
        leaf->stop();
    }
}

// A stop ends a reader that waits for the queue while the queue is still
// held, rather than when "leafQ" drains; the stop then completes once the
// queue runs.
TEST_F(LeafLinkTest, StopEndsAReaderWaitingForTheQueue)
{
    for (const auto& [name, protocol] : {std::pair<std::string, int>{"a", 0}, {"w", 1}}) {
        SCOPED_TRACE(name);
        // Outlive the link, which may still deliver to them if a check
        // below fails.
        Owner owner;
        Events events;
        auto leaf = link(cluster({entry(name, protocol)}), events);
        leaf->setInboundQueueLimits(1, 0);
        const auto [registered, token] = startRegistered(*leaf, owner, "stopped-" + name);
        ASSERT_FALSE(token.empty());

        LeafTest::QueueHold hold(leaf->leafQueue());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", registered["conn"]}, {"op", 9},
                                         {"hex", token + "01"}})["ok"].get<bool>());
        }
        ASSERT_TRUE(TestRelay::waitUntil([&] { return leaf->inboundStatistics().streamHeld; }));
        std::thread stopper([&] { leaf->stop(); });
        EXPECT_TRUE(TestRelay::waitUntil([&] { return !leaf->inboundStatistics().streamHeld; }))
            << "the reader left its wait";
        EXPECT_EQ(1u, leaf->inboundStatistics().streamWaiting) << "while the queue was still held";
        hold.open();
        stopper.join();
        EXPECT_FALSE(leaf->isStarted());
        EXPECT_EQ(0u, leaf->inboundStatistics().streamWaiting);
    }
}

} // namespace
