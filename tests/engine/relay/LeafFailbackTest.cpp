// Failback of the relay link with connection strategy 1, against the test
// relay: the doubling probe schedule (on an injected clock, so no test
// waits for it), the switch back once a higher-priority entry answers, and
// candidates that must not count: a "wss" entry answering the upgrade with
// a redirect, a "tcp" entry that accepts and never speaks TLS (abandoned
// after connectionTimeoutSecs while the live link keeps working; the
// probe's socket meanwhile is set up as the link's own), and an
// entry whose certificate does not name it; and the switch's end of the
// live link, which delivers what the link had taken before it.

#include "engine/relay/Leaf.hpp"

#include "tests/engine/net/TestRelay.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/LinkSockets.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"
#include "tests/support/CapturingLogger.hpp"

#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>

namespace
{

using Json = nlohmann::json;
using ConfigurationObjects::Vantor;
using ConfigurationObjects::VantorCluster;
using LeafTest::Events;

// The schedule a rollover period gives: half of it first (at least 5 s),
// doubling up to 60 periods, at most one hour.
TEST(FailbackScheduleTest, FirstIntervalAndCapFollowTheRolloverPeriod)
{
    struct Row
    {
        int32_t rolloverSecs;
        int64_t firstMs;
        int64_t capMs;
    } rows[] = {
        {10, 5000, 600000}, {0, 5000, 600000},  {-4, 5000, 600000},     {1, 5000, 60000},
        {5, 5000, 300000},  {20, 10000, 1200000}, {120, 60000, 3600000}, {7200, 3600000, 3600000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rolloverSecs);
        const Leaf::FailbackSchedule schedule = Leaf::failbackSchedule(row.rolloverSecs);
        EXPECT_EQ(row.firstMs, schedule.firstMs);
        EXPECT_EQ(row.capMs, schedule.capMs);
    }
}

std::atomic<int64_t> gNowMs{9000000};
int64_t fakeNow()
{
    return gNowMs.load();
}

class LeafFailbackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _relay = RelayTest::startTestRelay({"a:tcp:0", "b:tcp:0", "c:tcp:0", "w:wss:0"});
        ASSERT_NE(nullptr, _relay);
    }

    Vantor entry(const std::string& name, int protocol = 0)
    {
        return RelayTest::testRelayVantor(*_relay, name, protocol, 600000);
    }
    // A strategy 1 link with a rollover of 1 s (a first probe interval of
    // 5 s, capped at 60 s) on the injected clock.
    std::unique_ptr<Leaf> startLink(std::vector<Vantor> entries, Events& events)
    {
        VantorCluster cluster;
        cluster.vantors = std::move(entries);
        cluster.connectionStrategy = 1;
        cluster.rolloverSecs = 1;
        auto leaf = std::make_unique<Leaf>(&events, nullptr, "device-1", "node-1");
        leaf->setClusterConfiguration(cluster);
        leaf->setClock(&fakeNow);
        leaf->registerStream(&_owner, "m", "s1", nullptr, 0, nullptr, 0, false, 0);
        EXPECT_TRUE(leaf->start());
        return leaf;
    }
    bool waitLine(const std::string& part, size_t n = 1, int timeoutMs = 20000)
    {
        return TestRelay::waitUntil([&] { return _log.countContaining("Leaf", part) >= n; }, timeoutMs);
    }
    // The probe lines in the order the link logged them.
    std::vector<std::string> probeLines()
    {
        std::vector<std::string> out;
        for (const auto& line : _log.lines()) {
            for (const char* part : {"failback probe trying higher-priority cluster index ", "next probe in ",
                                     "failback probe reached higher-priority VN index ",
                                     "failback switching to cluster VN index "}) {
                const size_t at = line.text.find(part);
                if (at != std::string::npos) {
                    out.push_back(line.text.substr(at, line.text.find(" (", at) - at));
                }
            }
        }
        return out;
    }

    CapturingLogger _log;
    std::unique_ptr<TestRelay::Relay> _relay;
    LeafTest::Owner _owner;
};

// How the entries above the live one are down: stopped (nothing listens)
// or refusing (the relay accepts each connection and resets it at once, so
// its log shows every probe's connection).
class LeafFailbackScheduleTest : public LeafFailbackTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool refusing() const { return GetParam(); }
    void takeDown(const std::string& name)
    {
        const Json request = refusing() ? Json{{"cmd", "mode"}, {"entry", name}, {"set", {{"refuse", true}}}}
                                        : Json{{"cmd", "stop"}, {"entry", name}};
        ASSERT_TRUE(_relay->control(request)["ok"].get<bool>());
    }
    void bringUp(const std::string& name)
    {
        const Json request = refusing() ? Json{{"cmd", "mode"}, {"entry", name}, {"set", {{"refuse", nullptr}}}}
                                        : Json{{"cmd", "start"}, {"entry", name}};
        ASSERT_TRUE(_relay->control(request)["ok"].get<bool>());
    }
    // The relay's connections on an entry, in the order it accepted them.
    std::vector<int> connsOn(const std::string& name)
    {
        std::vector<int> out;
        for (const Json& accepted : _relay->find("accepted", {{"entry", name}})) {
            out.push_back(accepted["conn"].get<int>());
        }
        return out;
    }
    // A probe's connection ends without a single relay message.
    bool sentNothing(int conn)
    {
        return TestRelay::waitUntil([&] { return !_relay->find("closed", {{"conn", conn}}).empty(); }) &&
               _relay->find("message", {{"conn", conn}, {"dir", "in"}}).empty();
    }
};

// On entry 2 with entries 0 and 1 down, probes scan 0 then 1 at 5, 10 and
// 20 s on the link's clock, doubling each time, and each scan costs each
// candidate one connection that sends nothing; once entry 1 is back the
// next probe finds it with one more such connection, the link ends and the
// next attempt switches there.
TEST_P(LeafFailbackScheduleTest, ProbesDoubleUntilAnEntryAnswersThenTheLinkFailsBack)
{
    takeDown("a");
    takeDown("b");
    Events events;
    auto leaf = startLink({entry("a"), entry("b"), entry("c")}, events);
    ASSERT_TRUE(events.waitFor("connected", 1, 60000)) << testing::PrintToString(events.kinds());
    EXPECT_EQ(_relay->port("c"), events.last("connected")["port"].get<int>());
    ASSERT_TRUE(_owner.waitFor("c1"));
    // The link's own attempts before it settled on entry 2.
    const size_t attemptsOnA = connsOn("a").size();
    const size_t attemptsOnB = connsOn("b").size();
    EXPECT_EQ(refusing(), attemptsOnA > 0);
    // Not yet due: nothing probes however long the link runs on its clock.
    gNowMs += 4999;
    ASSERT_TRUE(waitLine("connected vn ipv4 connection"));
    EXPECT_EQ(0u, _log.countContaining("Leaf", "failback probe due"));
    size_t scans = 0;
    for (int64_t step : {1, 10000, 20000}) {
        const size_t before = _log.countContaining("Leaf", "next probe in ");
        gNowMs += step;
        ASSERT_TRUE(waitLine("next probe in ", before + 1));
        ++scans;
        const size_t perCandidate = refusing() ? scans : 0;
        ASSERT_TRUE(TestRelay::waitUntil([&] {
            return connsOn("a").size() == attemptsOnA + perCandidate && connsOn("b").size() == attemptsOnB + perCandidate;
        })) << "scan " << scans;
    }
    for (const std::string name : {"a", "b"}) {
        const std::vector<int> conns = connsOn(name);
        for (size_t i = name == "a" ? attemptsOnA : attemptsOnB; i < conns.size(); ++i) {
            EXPECT_TRUE(sentNothing(conns[i])) << name << " probe connection " << conns[i];
        }
    }
    const std::string trying = "failback probe trying higher-priority cluster index ";
    const std::vector<std::string> expected = {
        trying + "0", trying + "1", "next probe in 10000 ms", //
        trying + "0", trying + "1", "next probe in 20000 ms", //
        trying + "0", trying + "1", "next probe in 40000 ms",
    };
    EXPECT_EQ(expected, probeLines());
    EXPECT_EQ(3u, _log.countContaining("Leaf", "failback probe due (TLS path): cluster index 2"));
    EXPECT_EQ(1u, events.count("connected")) << "probes leave the live link alone";

    const size_t beforeBack = connsOn("b").size();
    bringUp("b");
    gNowMs += 40000;
    ASSERT_TRUE(events.waitFor("connected", 2, 60000));
    EXPECT_EQ(_relay->port("b"), events.last("connected")["port"].get<int>());
    // The probe that found entry 1 completed its handshake and said
    // nothing; the link that followed says hello.
    ASSERT_TRUE(TestRelay::waitUntil([&] { return connsOn("b").size() == beforeBack + 2; }));
    const std::vector<int> onB = connsOn("b");
    const int probe = onB[beforeBack];
    const int link = onB[beforeBack + 1];
    // The relay records a handshake once its side of it is done, on the
    // connection's own thread, which may come after the probe's end and the
    // link's connection were recorded.
    _relay->waitFor("tls", {{"conn", probe}});
    EXPECT_EQ(1u, _relay->find("tls", {{"conn", probe}}).size());
    EXPECT_TRUE(sentNothing(probe));
    ASSERT_TRUE(_relay->waitFor("message", {{"conn", link}, {"dir", "in"}, {"op", 19}}));
    std::vector<std::string> tail = probeLines();
    tail.erase(tail.begin(), tail.begin() + static_cast<long>(expected.size()));
    EXPECT_EQ((std::vector<std::string>{trying + "0", trying + "1",
                                        "failback probe reached higher-priority VN index 1 — reconnecting",
                                        "failback switching to cluster VN index 1"}),
              tail);
    EXPECT_EQ(1u, _log.countContaining("Leaf", "failback TLS probe handshake OK for tcp://127.0.0.1:" +
                                                   std::to_string(_relay->port("b"))));
    leaf->stop();
}

// The failback switch ends the live link on purpose, between two messages:
// what the link took from its streams before telling them it is gone
// reaches the relay, though its writer could not write any of it until the
// link had already ended.  The probe waits in its handshake (the relay holds
// it) while the frames are sent, so they are sent on a link still carrying
// the stream, and the writer is held off the link until the stream heard of
// the end.
TEST_F(LeafFailbackTest, FramesTakenBeforeTheFailbackEndReachTheRelay)
{
    ASSERT_TRUE(_relay->control({{"cmd", "stop"}, {"entry", "a"}})["ok"].get<bool>());
    Vantor preferred = entry("a");
    // The probe waits for the held handshake for as long as the test needs.
    preferred.connectionTimeoutSecs = 600;
    Events events;
    auto leaf = startLink({preferred, entry("b")}, events);
    ASSERT_TRUE(events.waitFor("connected", 1, 60000)) << testing::PrintToString(events.kinds());
    EXPECT_EQ(_relay->port("b"), events.last("connected")["port"].get<int>());
    ASSERT_TRUE(_owner.waitFor("c1"));
    const int live = _relay->find("accepted", {{"entry", "b"}}).back()["conn"].get<int>();

    ASSERT_TRUE(
        _relay->control({{"cmd", "mode"}, {"entry", "a"}, {"set", {{"hold_handshake", true}}}})["ok"].get<bool>());
    ASSERT_TRUE(_relay->control({{"cmd", "start"}, {"entry", "a"}})["ok"].get<bool>());
    gNowMs += 5000;
    ASSERT_TRUE(_relay->waitFor("held", Json::object())) << "the probe is in its handshake";

    constexpr size_t kFrames = 5;
    std::unique_lock<std::mutex> io = leaf->holdLinkIo();
    BufferPool pool;
    for (uint8_t n = 0; n < kFrames; ++n) {
        const uint8_t frame[4] = {0xF0, 0x0D, 0x00, n};
        ReferencedBuffer* blob = pool.allocate(frame, sizeof(frame));
        leaf->sendStreamBlob(1, blob, false);
        blob->release();
    }
    ASSERT_TRUE(leaf->leafQueue().submitAndWait("test", [] {}));
    ASSERT_EQ(0u, _owner.count("d1/NoLink")) << "the frames were sent on a link carrying the stream";

    ASSERT_TRUE(
        _relay->control({{"cmd", "mode"}, {"entry", "a"}, {"set", {{"hold_handshake", nullptr}}}})["ok"].get<bool>());
    ASSERT_TRUE(_owner.waitFor("d1/NoLink")) << "the failback ends the link";
    // The link goes on to its writer once its streams heard of the end: it
    // either says it writes what it holds, or stops the writer, which
    // reports an empty queue from then on whatever it still holds.
    ASSERT_TRUE(TestRelay::waitUntil([&] {
        return _log.countContaining("Leaf", "ends for failback - writing what it holds first") > 0 ||
               leaf->isOutboundQueueEmpty();
    }));
    io.unlock();

    const bool arrived = _relay->waitFor("message", {{"conn", live}, {"dir", "in"}, {"op", 9}}, kFrames);
    std::vector<std::string> frames;
    for (const Json& message : _relay->find("message", {{"conn", live}, {"dir", "in"}, {"op", 9}})) {
        frames.push_back(message["data"].get<std::string>());
    }
    EXPECT_TRUE(arrived);
    EXPECT_EQ((std::vector<std::string>{"f00d0000", "f00d0001", "f00d0002", "f00d0003", "f00d0004"}), frames);
    ASSERT_TRUE(events.waitFor("connected", 2, 60000));
    EXPECT_EQ(_relay->port("a"), events.last("connected")["port"].get<int>());
    leaf->stop();
}

INSTANTIATE_TEST_SUITE_P(CandidatesDown, LeafFailbackScheduleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "refusing" : "stopped";
                         });

// Candidates that answer but must not count, each with its line; the live
// link stays up and keeps working after every probe.  Once the fault is
// cleared the same candidate counts.
TEST_F(LeafFailbackTest, CandidatesThatMustNotCount)
{
    struct Row
    {
        const char* name;
        std::string entryName;
        int protocol;
        Json mode;
        std::function<void(Vantor&)> edit;
        std::string line;
        std::string okLine;
        // The candidate holds the probe in its handshake, so the probe's
        // socket can be looked at meanwhile.
        bool probeHeld = false;
    } rows[] = {
        {"wss answering with a redirect", "w", 1, {{"ws_redirect", {{"status", 302}}}}, [](Vantor&) {},
         "failback TLS probe: websocket upgrade invalid for 127.0.0.1:", "failback TLS probe websocket upgrade OK"},
        {"tcp that never speaks TLS", "a", 0, {{"no_handshake", true}}, [](Vantor&) {},
         "failback TLS probe: SSL_connect timeout for 127.0.0.1:", "failback TLS probe handshake OK", true},
        {"certificate naming another host", "a", 0, Json::object(),
         [](Vantor& v) { v.sni = "elsewhere.example"; },
         "failback TLS probe: certificate does not name the entry for 127.0.0.1:", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.mode.empty()) {
            ASSERT_TRUE(
                _relay->control({{"cmd", "mode"}, {"entry", row.entryName}, {"set", row.mode}})["ok"].get<bool>());
        }
        Vantor candidate = entry(row.entryName, row.protocol);
        row.edit(candidate);
        Events events;
        const size_t linesBefore = _log.countContaining("Leaf", row.line);
        const size_t cyclesBefore = _log.countContaining("Leaf", "next probe in 10000 ms");
        auto leaf = startLink({candidate, entry("c")}, events);
        ASSERT_TRUE(events.waitFor("connected", 1, 60000)) << testing::PrintToString(events.kinds());
        EXPECT_EQ(_relay->port("c"), events.last("connected")["port"].get<int>());
        gNowMs += 5000;
        if (row.probeHeld) {
            // The probe connects as the link does: its socket, too, sends
            // without waiting for acknowledgements.
            std::vector<int> probeSockets;
            ASSERT_TRUE(TestRelay::waitUntil([&] {
                probeSockets = RelayTest::noDelayOfSocketsTo(_relay->port(row.entryName));
                return !probeSockets.empty();
            }));
            EXPECT_EQ(std::vector<int>(probeSockets.size(), 1), probeSockets) << "TCP_NODELAY of the probe's socket";
        }
        ASSERT_TRUE(waitLine(row.line, linesBefore + 1));
        ASSERT_TRUE(waitLine("next probe in 10000 ms", cyclesBefore + 1));
        // The link kept reading through the probe: a round trip still comes
        // back on it.
        leaf->sendRoundtripRequest();
        ASSERT_TRUE(events.waitFor("roundtrip"));
        EXPECT_EQ(1u, events.count("connected"));
        if (!row.okLine.empty()) {
            Json clear = Json::object();
            for (auto it = row.mode.begin(); it != row.mode.end(); ++it) {
                clear[it.key()] = nullptr;
            }
            ASSERT_TRUE(_relay->control({{"cmd", "mode"}, {"entry", row.entryName}, {"set", clear}})["ok"].get<bool>());
            gNowMs += 10000;
            ASSERT_TRUE(events.waitFor("connected", 2, 60000));
            EXPECT_EQ(_relay->port(row.entryName), events.last("connected")["port"].get<int>());
            EXPECT_GE(_log.countContaining("Leaf", row.okLine), 1u);
        }
        leaf->stop();
        Json clear = Json::object();
        for (auto it = row.mode.begin(); it != row.mode.end(); ++it) {
            clear[it.key()] = nullptr;
        }
        _relay->control({{"cmd", "mode"}, {"entry", row.entryName}, {"set", clear}});
    }
}

} // namespace
