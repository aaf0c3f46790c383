// The relay link's contract as the engine and groups use it: cluster
// checks and defaults, the equality links are shared by, the round-trip
// rating, start and stop (also racing each other), stream tokens, and the
// sends that keep their own buffer reference.

#include "tests/engine/relay/TestLeaf.hpp"

#include "runtime/BufferPool.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace
{

using ConfigurationObjects::Vantor;
using ConfigurationObjects::VantorCluster;

// Renders a pointer in the form the link puts at the head of several of its log lines, so a test
// can build the exact text to count, such as objectText(&leaf) + " starting".
std::string objectText(const void* object)
{
    char text[64];
    std::snprintf(text, sizeof(text), "{%p}", object);
    return text;
}

// Fills in a certificate and key because an entry without a certificate makes the link log an
// error, which would blur tests about something else. The texts need not be real certificates for
// the entry to be accepted. An empty path ends up as "/" in the target.
Vantor entry(const std::string& address, int32_t port, int32_t protocol = 0, const std::string& path = "")
{
    Vantor vantor;
    vantor.host.address = address;
    vantor.host.port = port;
    vantor.protocol = protocol;
    vantor.path = path;
    vantor.certificate = "cert";
    vantor.certificateKey = "key";
    return vantor;
}

// Sets the entries alone; timeouts and strategy stay at the defaults of VantorCluster, so a test
// that depends on them sets them itself.
VantorCluster clusterOf(std::vector<Vantor> entries)
{
    VantorCluster cluster;
    cluster.vantors = std::move(entries);
    return cluster;
}

class LeafTest : public ::testing::Test
{
protected:
    // As a fixture member it is built before the links in a test body and outlives them, so it
    // catches what they log while being destroyed. Counts add up over a whole test unless it is
    // cleared.
    CapturingLogger _log;
};

// One entry per row: what the link makes of it, or the line it refuses with.
TEST_F(LeafTest, ClusterEntriesBecomeTargetsOrAreRefused)
{
    // The columns after the error line are read for accepted rows only, which is why refused rows
    // fill them with blanks and zeros.
    struct Case
    {
        const char* name;
        Vantor vantor;
        int32_t clusterTransactionMs;
        int32_t clusterConnectionSecs;
        bool accepted;
        std::string error;  // the refusal line, when refused
        std::string host;
        int32_t port;
        std::string path;
        int32_t protocol;
        int32_t transactionMs;
        int32_t connectionSecs;
    };
    auto withProtocols = [](Vantor v, const std::string& protocols) {
        v.additionalProtocols = protocols;
        return v;
    };
    // Sets the entry's own timeouts. A 0 makes the link look further: to the cluster's value
    // first, then to the fixed 10000 ms and 10 s.
    auto withTimeouts = [](Vantor v, int32_t transactionMs, int32_t connectionSecs) {
        v.transactionTimeoutMs = transactionMs;
        v.connectionTimeoutSecs = connectionSecs;
        return v;
    };
    const Case cases[] = {
        {"URL scheme gives the transport", entry("wss://h:9443/ws", 0, 0), 10000, 5, true, "", "h", 9443, "/ws", 1,
         10000, 5},
        {"scheme conflicting with the protocol", entry("wss://h:9443/ws", 0, 2), 10000, 5, false,
         "conflicting protocol 'wss' in URL 'wss://h:9443/ws'", "", 0, "", 0, 0, 0},
        {"plain host on WebSocket", entry("relay.example", 0, 1), 10000, 5, true, "", "relay.example", 8443, "/", 1,
         10000, 5},
        {"plain host on TLS", entry("relay.example", 0, 0), 10000, 5, true, "", "relay.example", 7443, "/", 0, 10000,
         5},
        {"the entry's port and path when the URL has none", entry("relay.example", 9000, 0, "/p"), 10000, 5, true, "",
         "relay.example", 9000, "/p", 0, 10000, 5},
        {"HTTPS in capitals is WebSocket", entry("HTTPS://h/x", 0, 0), 10000, 5, true, "", "h", 8443, "/x", 1, 10000,
         5},
        {"QUIC", entry("quic://q:7000", 0, 2), 10000, 5, true, "", "q", 7000, "/", 2, 10000, 5},
        {"unknown scheme", entry("ftp://h", 0, 0), 10000, 5, false, "invalid protocol 'ftp' in URL 'ftp://h'", "", 0, "", 0, 0, 0},
        {"protocol out of range", entry("h", 0, 3), 10000, 5, false, "invalid protocol '3'", "", 0, "", 0, 0, 0},
        {"negative protocol", entry("h", 0, -1), 10000, 5, false, "invalid protocol '-1'", "", 0, "", 0, 0, 0},
        {"timeouts from the cluster", withTimeouts(entry("h", 1, 0), 0, 0), 700, 3, true, "", "h", 1, "/", 0, 700, 3},
        {"timeouts from the fallback", withTimeouts(entry("h", 1, 0), 0, 0), 0, 0, true, "", "h", 1, "/", 0, 10000,
         10},
        {"the entry's own timeouts", withTimeouts(entry("h", 1, 0), 250, 2), 0, 0, true, "", "h", 1, "/", 0, 250, 2},
        // These go into the lines of the WebSocket upgrade request.
        {"line break in the path", entry("h", 1, 1, "/ws HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /"), 10000, 5, false,
         "vantor entry path holds a control character", "", 0, "", 0, 0, 0},
        {"line break in the URL's path", entry("wss://h:9443/ws\nX-Injected: 1", 0, 1), 10000, 5, false,
         "vantor entry path holds a control character", "", 0, "", 0, 0, 0},
        {"line break in the host", entry("h\r\nX-Injected: 1", 1, 1), 10000, 5, false,
         "vantor entry host holds a control character", "", 0, "", 0, 0, 0},
        {"NUL in the host", entry(std::string("h\0x", 3), 1, 0), 10000, 5, false,
         "vantor entry host holds a control character", "", 0, "", 0, 0, 0},
        {"line break in the extra protocols", withProtocols(entry("h", 1, 1), "chat\r\nX-Injected: 1"), 10000, 5, false,
         "vantor entry additionalProtocols holds a control character", "", 0, "", 0, 0, 0},
        {"printable extra protocols", withProtocols(entry("h", 1, 1), "chat, superchat"), 10000, 5, true, "", "h", 1, "/",
         1, 10000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are meant per row, so lines from the row before must go.
        _log.clear();
        // A new link for each row, so that the empty target list after a refusal cannot be
        // mistaken for, or spoiled by, the result of an earlier row.
        Leaf leaf(nullptr, nullptr, "device", "node");
        // With a single entry in the cluster, the call's result speaks for that entry alone.
        VantorCluster cluster = clusterOf({c.vantor});
        cluster.transactionTimeoutMs = c.clusterTransactionMs;
        cluster.connectionTimeoutSecs = c.clusterConnectionSecs;
        EXPECT_EQ(c.accepted, leaf.setClusterConfiguration(cluster));
        if (!c.accepted) {
            EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Leaf", c.error));
            EXPECT_TRUE(leaf.targets().empty());
            EXPECT_EQ("", leaf.currentVnHostPort()) << "no entry is in use";
            continue;
        }
        // Has to be an ASSERT: the next line indexes the first target, which must exist.
        ASSERT_EQ(1u, leaf.targets().size());
        const Leaf::Target& target = leaf.targets()[0];
        EXPECT_EQ(c.host, target.host);
        EXPECT_EQ(c.port, target.port);
        EXPECT_EQ(c.path, target.path);
        EXPECT_EQ(c.protocol, target.protocol);
        EXPECT_EQ(c.transactionMs, target.transactionTimeoutMs);
        EXPECT_EQ(c.connectionSecs, target.connectionTimeoutSecs);
        EXPECT_EQ(c.host, leaf.currentVnHost());
        EXPECT_EQ(c.vantor.host.address + ":" + std::to_string(c.vantor.host.port), leaf.currentVnHostPort());
    }
}

TEST_F(LeafTest, ClusterWarningsAndRefusalsLeaveTheLinkUsable)
{
    // The same link is used throughout: the refusal of the empty cluster must not keep it from
    // accepting the next one.
    Leaf leaf(nullptr, nullptr, "device", "node");
    EXPECT_FALSE(leaf.setClusterConfiguration(VantorCluster()));
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Leaf", "no vantors in cluster - connectivity will not be possible"));

    VantorCluster cluster;
    // With 0 here as well as in the entries, neither level offers a usable timeout, so each entry
    // runs through the warnings down to the hardcoded value.
    cluster.transactionTimeoutMs = 0;
    cluster.connectionTimeoutSecs = 0;
    Vantor noCertificate = entry("h", 1);
    noCertificate.certificate.clear();
    Vantor unverified = entry("h", 2);
    unverified.verifyPeer = false;
    Vantor selfSigned = entry("h", 3);
    selfSigned.allowSelfSignedCertificate = true;
    // Each entry departs from the others in one setting, so a count of 1 below belongs to one
    // known entry, while the timeout warnings come once per entry and count 3.
    cluster.vantors = {noCertificate, unverified, selfSigned};
    EXPECT_TRUE(leaf.setClusterConfiguration(cluster));
    EXPECT_EQ(3u, leaf.targets().size());
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Leaf",
                             "invalid or null vantor leaf certificate data - connectivity may not be possible"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Leaf",
                             "peer verification has been disabled - this is a major security threat!"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Leaf",
                             "allowing self-signed server certificates is a major security threat!"));
    EXPECT_EQ(3u, _log.count(ILogger::Level::warning, "Leaf", "invalid transactionTimeoutMs of 0, using cluster default of 0"));
    EXPECT_EQ(3u, _log.count(ILogger::Level::warning, "Leaf",
                             "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10"));
    EXPECT_EQ("h:1", leaf.currentVnHostPort()) << "the first entry is in use";
}

// What a verified entry will trust beyond the system's roots is said at
// configuration time: nothing usable in its CA list is an error, a usable
// list shows the entry's own certificate.
TEST_F(LeafTest, AVerifiedEntryTellsWhetherItsCaListGaveAnyCertificate)
{
    NetTest::Certificates& certs = NetTest::Certificates::get();
    ASSERT_TRUE(certs.ok());
    // These two texts serve both as the expected line in a row and as the key that tells which of
    // the two counts must be 1. Every row thereby also checks that the other line is absent.
    const std::string always = "no CA certificates provided - verification will always fail";
    const std::string selfSignedOnly =
        "no CA certificates provided - verification will fail on non self-signed certificates";
    struct Case
    {
        const char* name;
        std::vector<std::string> caCertificates;
        bool allowSelfSigned;
        bool verifyPeer;
        std::string error;     // the line about the CA list, or empty
        size_t failedLoads;    // "failed to load ca certificate(s)" lines
        bool leafShown;
    };
    // A text that cannot be loaded is logged but does not spoil the rest of the list: with a bad
    // text followed by a CA there is one failed load, no complaint about the list, and the entry's
    // certificate is shown. Without peer verification the same bad text causes no line at all.
    const Case cases[] = {
        {"no list", {}, false, true, always, 0, false},
        {"no list, self-signed allowed", {}, true, true, selfSignedOnly, 0, false},
        {"only a text that is no certificate", {"not a certificate"}, false, true, always, 1, false},
        {"a bad text then a CA", {"not a certificate", certs.pem("ca.pem")}, false, true, "", 1, true},
        {"a CA by file reference", {"@file://" + certs.path("ca.pem")}, true, true, "", 0, true},
        {"not verified: the list is not looked at", {"not a certificate"}, false, false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _log.clear();
        Vantor vantor = entry("h", 1);
        // A real certificate is needed here, unlike the placeholder from entry(), because the
        // debug text is searched for its subject.
        vantor.certificate = certs.pem("client.pem");
        vantor.caCertificates = c.caCertificates;
        vantor.allowSelfSignedCertificate = c.allowSelfSigned;
        vantor.verifyPeer = c.verifyPeer;
        Leaf leaf(nullptr, nullptr, "device", "node");
        // All rows are accepted: a CA list that yields nothing is reported in the log but does not
        // refuse the configuration.
        ASSERT_TRUE(leaf.setClusterConfiguration(clusterOf({vantor})));
        EXPECT_EQ(c.error == always ? 1u : 0u, _log.count(ILogger::Level::error, "Leaf", always));
        EXPECT_EQ(c.error == selfSignedOnly ? 1u : 0u, _log.count(ILogger::Level::error, "Leaf", selfSignedOnly));
        EXPECT_EQ(c.failedLoads,
                  _log.count(ILogger::Level::error, "Leaf", "failed to load ca certificate(s) 'not a certificate'"));
        size_t shown = 0;
        for (const std::string& text : _log.texts(ILogger::Level::debug, "Leaf")) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // "starts with" test. The subject is then looked for anywhere in the same text.
            if (text.rfind("leaf certificate:\n", 0) == 0) {
                ++shown;
                EXPECT_NE(std::string::npos, text.find("subject..........: [/CN=client]")) << text;
            }
        }
        EXPECT_EQ(c.leafShown ? 1u : 0u, shown);
    }
}

TEST_F(LeafTest, SameClusterMeansSameStrategyAndEntriesInAnyOrder)
{
    Vantor a = entry("relay-a", 7443);
    // Two different texts, so that the rows below can reorder them, drop one, or repeat one and
    // get a list that really differs.
    a.caCertificates = {"ca-1", "ca-2"};
    const Vantor b = entry("wss://relay-b/ws", 0, 1);
    VantorCluster ours = clusterOf({a, b});
    Leaf leaf(nullptr, nullptr, "device", "node");
    ASSERT_TRUE(leaf.setClusterConfiguration(ours));

    // Works on a copy, so "ours" stays what the link was configured with and each row differs from
    // it by its own change alone.
    auto changed = [&](auto change) {
        VantorCluster other = ours;
        change(other);
        return other;
    };
    // The rows marked true change what equality ignores: order, rollover, cluster timeouts and hop
    // limit. The last row turns {a, b} into {a, a}: the number of entries agrees and each of them
    // is found in the link's list, so a check in that one direction would wrongly call them the
    // same.
    struct Case
    {
        const char* name;
        VantorCluster other;
        bool same;
    } cases[] = {
        {"identical", ours, true},
        {"entries in another order", changed([](VantorCluster& c) { std::swap(c.vantors[0], c.vantors[1]); }), true},
        {"another rollover", changed([](VantorCluster& c) { c.rolloverSecs = 99; }), true},
        {"other cluster timeouts", changed([](VantorCluster& c) { c.transactionTimeoutMs = 1; }), true},
        {"another hop limit", changed([](VantorCluster& c) { c.vantors[0].tcpTxOptions.ttl = 3; }), true},
        {"CA certificates in another order",
         changed([](VantorCluster& c) { std::swap(c.vantors[0].caCertificates[0], c.vantors[0].caCertificates[1]); }),
         true},
        {"one entry's port", changed([](VantorCluster& c) { c.vantors[0].host.port = 7444; }), false},
        {"one entry's sni", changed([](VantorCluster& c) { c.vantors[1].sni = "other"; }), false},
        {"one entry's socket priority", changed([](VantorCluster& c) { c.vantors[0].tcpTxOptions.priority = ConfigurationObjects::priBestEffort; }),
         false},
        {"one entry's key", changed([](VantorCluster& c) { c.vantors[0].certificateKey = "other"; }), false},
        {"one CA certificate fewer", changed([](VantorCluster& c) { c.vantors[0].caCertificates.pop_back(); }), false},
        {"the strategy", changed([](VantorCluster& c) { c.connectionStrategy = 1; }), false},
        {"an entry more", changed([](VantorCluster& c) { c.vantors.push_back(c.vantors[0]); }), false},
        {"the same entry twice for two", changed([](VantorCluster& c) { c.vantors[1] = c.vantors[0]; }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, leaf.isSameClusterConfiguration(c.other)) << c.name;
    }

    // A repeated entry or CA text counts as often as it is listed, seen
    // from either link: a link listing one relay twice is not the link to
    // that relay and another, whichever of the two the engine made first.
    Leaf twice(nullptr, nullptr, "device", "node");
    ASSERT_TRUE(twice.setClusterConfiguration(clusterOf({a, a})));
    // The mirror of the last row above: now the link holds {a, a} and is asked about {a, b}, so
    // matching must use up an entry once it has been paired.
    EXPECT_FALSE(twice.isSameClusterConfiguration(ours)) << "one entry twice against two entries";
    EXPECT_TRUE(twice.isSameClusterConfiguration(clusterOf({a, a}))) << "one entry twice against the same";
    Vantor repeatedCa = a;
    repeatedCa.caCertificates = {"ca-1", "ca-1"};
    Leaf repeated(nullptr, nullptr, "device", "node");
    ASSERT_TRUE(repeated.setClusterConfiguration(clusterOf({repeatedCa, b})));
    EXPECT_FALSE(repeated.isSameClusterConfiguration(ours)) << "one CA text twice against two CA texts";
}

TEST_F(LeafTest, RoundTripRatingBands)
{
    // Most bands appear as a pair, their lowest and highest value: 5 and 9 both rate 80, and 10
    // already falls to 70. From 100 ms on the rating stays at 1 and never reaches 0. The largest
    // value guards against narrowing to a signed type, where it would turn negative and look like
    // a very fast link.
    const struct
    {
        uint64_t rtMs;
        uint32_t rating;
    } cases[] = {{0, 100}, {1, 100}, {2, 90},  {4, 90},  {5, 80},  {9, 80},   {10, 70}, {14, 70},
                 {15, 60}, {19, 60}, {20, 50}, {24, 50}, {25, 40}, {29, 40},  {30, 30}, {39, 30},
                 {40, 20}, {49, 20}, {50, 10}, {74, 10}, {75, 5},  {99, 5},   {100, 1}, {1000000, 1},
                 {UINT64_MAX, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.rating, leafRoundtripRating(c.rtMs)) << c.rtMs << " ms";
    }
}

TEST_F(LeafTest, StartsStopsAndStartsAgain)
{
    // No listener is given, so starting and stopping must work without anyone to notify.
    Leaf leaf(nullptr, nullptr, "device", "node");
    const std::string self = objectText(&leaf);
    EXPECT_FALSE(leaf.isStarted());
    // Stopping a link that was never started is allowed and still logs both of its lines.
    leaf.stop();
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", self + " stopping..."));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", self + " stopped"));
    EXPECT_TRUE(leaf.start());
    EXPECT_TRUE(leaf.isStarted());
    EXPECT_TRUE(leaf.start()) << "a started link stays as it is";
    // Still one line after two calls: the second start returned true without starting anything.
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", self + " starting"));
    leaf.stop();
    EXPECT_FALSE(leaf.isStarted());
    EXPECT_TRUE(leaf.start());
    EXPECT_TRUE(leaf.isStarted());
    // The log was not cleared, so this is the total: one line for each start that found the link
    // stopped.
    EXPECT_EQ(2u, _log.count(ILogger::Level::debug, "Leaf", self + " starting"));
    // On its own queue the start would wait for itself: it refuses.
    bool startedThere = true;
    // The flag begins as true, so false can only come from the call. The link is running here, and
    // a start from another thread would return true; being on the link's own queue is what makes
    // it refuse. Waiting for the task is also what allows the capture by reference.
    ASSERT_TRUE(leaf.leafQueue().submitAndWait("t", [&] { startedThere = leaf.start(); }));
    EXPECT_FALSE(startedThere);
    EXPECT_EQ(std::string(Leaf::kQueueName), "leafQ");
}

// The engine starts links from its main queue and the start waits on
// "leafQ"; so nothing on "leafQ" may wait for the main queue.  Here the main
// queue is blocked throughout while starts race stops: every call returns,
// and the link ends in the state of the last call.
TEST_F(LeafTest, StartRacingStopNeverWaitsOnABlockedMainQueue)
{
    TaskExecutor mainQ("engineMainQ");
    mainQ.start(3);
    // Declared after the queue and so destroyed before it: should the test end early, the
    // abandoned promise wakes a task that still waits, before the queue itself goes away.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(mainQ.submit("blocked", [released] { released.wait(); }));

    Leaf leaf(nullptr, nullptr, "device", "node");
    constexpr int kRounds = 300;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::thread starter([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The result is counted rather than asserted, and every start has to return true even
            // when a stop overlaps it.
            starts += leaf.start() ? 1 : 0;
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < kRounds; ++i) {
            leaf.stop();
            ++stops;
        }
    });
    // This is where a link that waited for the blocked queue would show: its thread would never
    // finish and the test would hang here.
    starter.join();
    stopper.join();
    EXPECT_EQ(kRounds, starts.load());
    EXPECT_EQ(kRounds, stops.load());

    // How the race ended is left to chance. Stopping first gives a known state, so the start that
    // follows really has to start the link.
    leaf.stop();
    EXPECT_FALSE(leaf.isStarted());
    EXPECT_TRUE(leaf.start());
    EXPECT_TRUE(leaf.isStarted());
    // At least one start in the race finds the link stopped, and the one after it does too, hence
    // 2. At most all 300 in the race and the final one log the line, hence 301.
    const size_t started = _log.count(ILogger::Level::debug, "Leaf", objectText(&leaf) + " starting");
    EXPECT_GE(started, 2u) << "the first start of the race and the last one both start";
    EXPECT_LE(started, static_cast<size_t>(kRounds) + 1);
    // The held task has to be let go before its queue is stopped.
    release.set_value();
    mainQ.stop();
}

TEST_F(LeafTest, StreamTokensAreNonZeroAndUnique)
{
    Leaf leaf(nullptr, nullptr, "device", "node");
    // Notes each event as text with its token, so order and number can be compared at once: an
    // unregistered stream 2 becomes "d2/Unregistered".
    struct Owner : IStreamNotifications
    {
        std::vector<std::string> events;
        void onStreamConnected(Leaf*, uint16_t token) override { events.push_back("c" + std::to_string(token)); }
        void onStreamDisconnected(Leaf*, uint16_t token, DisconnectedReason_t reason) override
        {
            events.push_back("d" + std::to_string(token) + "/" + reasonText(reason));
        }
        void onStreamDataReceived(Leaf*, uint16_t, const uint8_t*, size_t) override {}
    } owner;
    EXPECT_EQ(1, leaf.registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, true, 0));
    EXPECT_EQ(2, leaf.registerStream(&owner, "m", "s2", "239.1.1.1", 5000, "239.1.1.2", 5001, false, 3));
    // Mission and stream id together identify a stream. Repeating both gives 0, the value for "no
    // token", and uses up no number: the next registration gets 3, and it may reuse "s1" because
    // its mission differs.
    EXPECT_EQ(0, leaf.registerStream(&owner, "m", "s1", nullptr, 0, nullptr, 0, true, 0)) << "duplicate";
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Leaf", objectText(&leaf) + " stream already registered"));
    EXPECT_EQ(3, leaf.registerStream(&owner, "other mission", "s1", nullptr, 0, nullptr, 0, true, 0));
    EXPECT_EQ(3u, leaf.streamCount());

    leaf.unregisterStream(2);
    EXPECT_EQ((std::vector<std::string>{"d2/Unregistered"}), owner.events) << "told before the call returns";
    // A token no longer registered is only logged at debug level; the owner is not told a second
    // time.
    leaf.unregisterStream(2);
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", objectText(&leaf) + " stream not registered"));
    EXPECT_EQ(4, leaf.registerStream(&owner, "m", "s2", nullptr, 0, nullptr, 0, true, 0)) << "tokens are not reused";
    EXPECT_EQ(IStreamNotifications::reasonText(99), std::string());

    // On its own queue a registration would wait for itself: refused.
    uint16_t token = 9;
    ASSERT_TRUE(leaf.leafQueue().submitAndWait(
        "t", [&] { token = leaf.registerStream(&owner, "m", "s9", nullptr, 0, nullptr, 0, true, 0); }));
    // The variable started at 9, so 0 shows that the task ran and the registration was refused.
    EXPECT_EQ(0, token);
    ASSERT_TRUE(leaf.start());
    // The empty task returns once the queue has worked through what was ahead of it, so the events
    // can then be read.
    ASSERT_TRUE(leaf.leafQueue().submitAndWait("drain", [] {}));
    // The single event is the earlier "d2/Unregistered".
    EXPECT_EQ(1u, owner.events.size()) << "a link with no relay never reports a stream connected";
}

TEST_F(LeafTest, TokensWrapPastZeroAndSkipTokensInUse)
{
    Leaf leaf(nullptr, nullptr, "device", "node");
    struct Owner : IStreamNotifications
    {
        void onStreamConnected(Leaf*, uint16_t) override {}
        void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
        void onStreamDataReceived(Leaf*, uint16_t, const uint8_t*, size_t) override {}
    } owner;
    EXPECT_EQ(1, leaf.registerStream(&owner, "m", "kept", nullptr, 0, nullptr, 0, true, 0));
    // The counter is an int because a 16-bit one would wrap at 0xFFFF and the loop would never
    // end. Each round frees the token of the round before, so few streams are registered at a
    // time: at i = 4 they are 1 and 4.
    for (int i = 2; i <= 0xFFFF; ++i) {
        const std::string id = "s" + std::to_string(i);
        // An ASSERT, so that one wrong token ends the test instead of failing in tens of thousands
        // of rounds.
        ASSERT_EQ(i, leaf.registerStream(&owner, "m", id.c_str(), nullptr, 0, nullptr, 0, true, 0));
        // Round 2 must not free anything: i - 1 would be token 1, which has to stay registered for
        // the check after the wrap.
        if (i > 2) {
            leaf.unregisterStream(static_cast<uint16_t>(i - 1));
        }
    }
    // 0 is skipped, and so is 1, still registered.
    EXPECT_EQ(2, leaf.registerStream(&owner, "m", "wrapped", nullptr, 0, nullptr, 0, true, 0));
}

TEST_F(LeafTest, SendsKeepTheirOwnBufferReference)
{
    // Declared before the link so that it outlives it; buffers the link lets go of at the end
    // still have a pool to return to.
    BufferPool pool;
    Leaf leaf(nullptr, nullptr, "device", "node");
    // Two different values, so that mixed-up limits would be noticed.
    leaf.setMaxPooledObjects(7);
    leaf.setMaxActiveObjects(9);
    EXPECT_EQ(7u, leaf.maxPooledObjects());
    EXPECT_EQ(9u, leaf.maxActiveObjects());
    const uint8_t bytes[] = {1, 2, 3};
    ReferencedBuffer* buffer = pool.allocate(bytes, sizeof(bytes));
    ASSERT_NE(nullptr, buffer);
    // The link's task holds the buffer while the caller's reference goes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(leaf.leafQueue().submit("hold", [released] { released.wait(); }));
    // The queue is held, so this send can only line up behind it. The link must take its reference
    // before the call returns, because the caller gives up its own on the next line.
    leaf.sendStreamBlob(1, buffer, true);
    buffer->release();
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(1u, stats.activeObjects) << "the link's reference keeps the buffer out of the pool";
    release.set_value();
    // Once this task has run, the send ahead of it is done. Nothing was registered under token 1
    // and the link was never started, yet the reference must still be given back.
    ASSERT_TRUE(leaf.leafQueue().submitAndWait("drain", [] {}));
    pool.getStats(stats);
    EXPECT_EQ(0u, stats.activeObjects);

    // A send the stopped queue drops gives its reference back too.
    buffer = pool.allocate(bytes, sizeof(bytes));
    // Stopping the queue itself means the next send's task will never run, so the reference cannot
    // be left for that task to release.
    leaf.leafQueue().stop();
    leaf.sendStreamBlob(1, buffer, false);
    buffer->release();
    pool.getStats(stats);
    EXPECT_EQ(0u, stats.activeObjects);
}

TEST_F(LeafTest, NetworkChangesAreLoggedAndUpEndsThePause)
{
    Leaf leaf(nullptr, nullptr, "device", "node");
    // Going down comes first, so the check after it shows that only a change to up sets the flag.
    leaf.networkConnected(false);
    EXPECT_FALSE(leaf.networkCameUp());
    leaf.networkConnected(true);
    EXPECT_TRUE(leaf.networkCameUp());
    EXPECT_EQ(0, leaf.reconnectPauseMs());
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", "networkConnected: disconnected"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", "networkConnected: connected"));
}

// One back-off step and the security pause at the edges of their random
// draw: the step adds 0 to 1499 ms and keeps the pause within 400 to 30000.
TEST_F(LeafTest, BackoffStepsAndSecurityPauseStayInTheirBounds)
{
    // The random value is taken modulo 1500 before it is added: 1500 adds 0, and 0xFFFFFFFF adds
    // 795. The sum is then clamped: 29000 + 1499 = 30499 becomes 30000, and 0 + 0 becomes 400. A
    // pause already outside the bounds, such as 45000 or -5, is brought back in.
    struct Row
    {
        int64_t pause;
        uint32_t random;
        int64_t expected;
    } rows[] = {
        {0, 0, 400},          {0, 1499, 1499},        {0, 1500, 400},     {0, 0xFFFFFFFF, 795},
        {29000, 0, 29000},    {29000, 1499, 30000},   {30000, 1499, 30000}, {45000, 0, 30000},
        {-5, 0, 400},         {1000, 700, 1700},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, Leaf::backoffStep(row.pause, row.random)) << row.pause << " + " << row.random;
    }
    // The security pause is 15000 plus the random value modulo 30000, so it runs from 15000 to
    // 44999 and may exceed the 30000 cap that holds for a back-off step.
    EXPECT_EQ(15000, Leaf::securityPause(0));
    EXPECT_EQ(44999, Leaf::securityPause(29999));
    EXPECT_EQ(15000, Leaf::securityPause(30000));
}

} // namespace
