// The shared-key UDP streamer against the test relay's UDP side (written in
// Python from the datagram format alone), against plain sockets where the
// relay cannot make the case, and against Debian's openssl for one datagram.

#include "engine/net/SharedKeyUdpStreamer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoSetup.hpp"
#include "crypto/FipsModule.h"
#include "crypto/Transformer.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/support/CapturingLogger.hpp"

#include "NetTestSupport.hpp"
#include "TestRelay.hpp"

// Verdicts by name in failure messages (found by argument lookup).
void PrintTo(SharedKeyUdpStreamer::CounterVerdict verdict, std::ostream* out)
{
    static const char* const names[] = {"accept", "acceptWithResync", "acceptReordered", "reject"};
    *out << names[static_cast<int>(verdict)];
}

namespace
{

using Event = NetTest::RecordingReceiver::Event;
using TestRelay::Json;
using Level = ILogger::Level;

const char* kTag = "udp.SKUS:";
const char* kPassword = "00112233445566778899aabbccddeeff";

std::string relayMessage(uint16_t op, const std::string& payload, uint32_t txid = 0)
{
    std::string out;
    out += char(1);
    out += char(0);
    out += char(op >> 8);
    out += char(op & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += char((txid >> shift) & 0xFF);
    }
    out += char(payload.size() >> 8);
    out += char(payload.size() & 0xFF);
    return out + payload;
}

std::string hex(const std::string& bytes)
{
    return Utils::toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A streamer pointed at the relay's UDP socket with the session the relay
// announced (info: the serverMediaStreamingInfo document).
void configure(SharedKeyUdpStreamer& streamer, const Json& info)
{
    streamer._sessionId = info["sessionId"].get<uint64_t>();
    streamer._cryptoType = info["cryptoType"].get<uint32_t>();
    streamer._streamingPwd = info["streamingPwd"].get<std::string>();
    streamer._ivBytes = info["bytesInIvField"].get<uint16_t>();
    streamer._txAddress = info["address"].get<std::string>();
    streamer._txPort = info["port"].get<int>();
    streamer._rxPort = 0;
    streamer._addressFamily = AF_INET;
    streamer._keepaliveIntervalSecs = info["keepaliveIntervalSecs"].get<uint64_t>();
}

class StreamerRelayTest : public ::testing::Test
{
protected:
    void SetUp() override { freshRelay(); }

    // A relay of its own for each session whose key could also open another
    // session's datagrams.
    void freshRelay()
    {
        link.reset();
        relayProcess = std::make_unique<TestRelay::Relay>();
        ASSERT_TRUE(relay().ok()) << "the test relay did not come up";
        link = std::make_unique<TestRelay::Link>(relay());
        ASSERT_GE(link->conn, 0);
    }

    // Opens a UDP session on the link; the announced document.
    Json openSession(Json request)
    {
        request["cmd"] = "media_info";
        request["conn"] = link->conn;
        const Json answer = relay().control(request);
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        return answer["info"];
    }

    // Waits until the relay logged n datagrams in with these fields.
    bool relayGot(const Json& match, size_t n = 1)
    {
        Json full = match;
        full["dir"] = "in";
        return relay().waitFor("datagram", full, n);
    }

    Json inject(Json request)
    {
        request["cmd"] = "udp_inject";
        request["conn"] = link->conn;
        return relay().control(request);
    }

    // Data datagrams the receiver got, as payload bytes.
    std::vector<std::string> delivered()
    {
        std::vector<std::string> out;
        for (const auto& d : receiver.datagrams()) {
            out.push_back(d.bytes);
        }
        return out;
    }

    CapturingLogger log;
    std::unique_ptr<TestRelay::Relay> relayProcess;
    TestRelay::Relay& relay() { return *relayProcess; }
    std::unique_ptr<TestRelay::Link> link;
    NetTest::RecordingReceiver receiver;
};

// Both ciphers, full IVs and pools (1 byte gives a pool half of 0: full IVs),
// and the clear form: five probes per set-up with counters 1 to 5, their
// echoes bring the path up, a relay message goes out and one comes back.
TEST_F(StreamerRelayTest, SessionsAcrossCiphersAndIvFields)
{
    struct Row
    {
        int cryptoType;
        int ivBytes;
        bool clear;
        uint32_t lastSent = 0;  // the sender's counter before start
    };
    const Row rows[] = {{1, 0, false, 0xFFFFFFFD}, {2, 64, false}, {1, 1, false}, {3, 0, false},
                        {4, 64, false},            {3, 1, false},  {1, 0, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE("cryptoType " + std::to_string(row.cryptoType) + " ivBytes " + std::to_string(row.ivBytes) +
                     (row.clear ? " clear" : ""));
        if (&row != &rows[0]) {
            freshRelay();
        }
        Json request = {{"cryptoType", row.cryptoType}, {"bytesInIvField", row.ivBytes}};
        request["streamingPwd"] = row.clear ? "" : kPassword;
        const Json info = openSession(request);
        const uint64_t session = info["sessionId"].get<uint64_t>();

        NetTest::RecordingReceiver rowReceiver;
        SharedKeyUdpStreamer streamer("SKUS:", &rowReceiver, 0);
        configure(streamer, info);
        streamer._txPacketCtr = row.lastSent;
        ASSERT_TRUE(streamer.start());
        ASSERT_TRUE(relayGot({{"session", session}, {"op", 1}, {"status", "ok"}}, 5));
        std::vector<Json> counters;
        for (const Json& e : relay().find("datagram", {{"dir", "in"}, {"session", session}, {"op", 1}})) {
            counters.push_back(e["counter"]);
        }
        if (row.clear) {
            EXPECT_EQ(counters, std::vector<Json>(5, Json(nullptr)));
        } else if (row.lastSent != 0) {
            // 0 is never sent.
            EXPECT_EQ(counters, (std::vector<Json>{0xFFFFFFFEu, 0xFFFFFFFFu, 1, 2, 3}));
        } else {
            EXPECT_EQ(counters, (std::vector<Json>{1, 2, 3, 4, 5}));
        }
        ASSERT_TRUE(rowReceiver.waitFor(Event::connected));
        EXPECT_TRUE(TestRelay::waitUntil([&] { return streamer.connected(); }));

        BufferPool pool;
        ReferencedBuffer* message = pool.allocate(relayMessage(9, "\x01\x02\x03hello").data(), 18);
        streamer.enqueue(message);
        message->release();
        EXPECT_TRUE(relay().waitFor("udp_message", {{"session", session}, {"status", "ok"}, {"op", 9}}));
        EXPECT_TRUE(relayGot({{"session", session}, {"op", 0}, {"status", "ok"}}));

        const Json sent = inject({{"message", {{"op", 10}, {"hex", "c0ffee"}, {"txid", 77}}}});
        ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
        ASSERT_TRUE(rowReceiver.waitForDatagrams(1));
        const auto got = rowReceiver.datagrams().at(0);
        EXPECT_EQ(got.bytes, relayMessage(10, "\xc0\xff\xee", 77));
        EXPECT_EQ(NetTest::sourcePort(got.source), relay().udpPort) << "the metadata holds the sender";
        EXPECT_TRUE(streamer.stop());
        EXPECT_TRUE(rowReceiver.waitFor(Event::disconnected));
        EXPECT_FALSE(streamer.running());
        EXPECT_TRUE(streamer.isQueueEmpty());
    }
}

// The receive counter rules through real datagrams, in one scripted run: the
// relay stays silent to probes so that only the injected counters count.
TEST_F(StreamerRelayTest, ReceiveCounterRules)
{
    const Json info = openSession({{"cryptoType", 1}, {"streamingPwd", kPassword}, {"modes", {{"silent", true}}}});
    const uint64_t session = info["sessionId"].get<uint64_t>();
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    configure(streamer, info);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(relayGot({{"session", session}, {"op", 1}}, 5));

    struct Row
    {
        uint32_t counter;
        bool delivered;
        Json extra;  // other fields of the injection
    };
    const Row rows[] = {
        {0xFFFFFFFF, true, Json::object()},   // first after start: whatever it is
        {1, true, Json::object()},            // 0 is skipped: distance 1
        {0, false, Json::object()},
        {1, false, Json::object()},           // repeat
        {0xFFFFFFFF, false, Json::object()},  // older
        {25, true, Json::object()},           // distance 24: silent
        {50, true, Json::object()},           // distance 25: resync warning
        {51, false, {{"session", session + 1}}},  // wrong session, yet counted
        {51, false, Json::object()},              // so this is a repeat
        {52, false, {{"other_port", true}}},      // another source port: never seen
        {52, true, Json::object()},
        {49, true, Json::object()},               // overtaken by 50 to 52, never seen
        {49, false, Json::object()},              // and now a repeat
        {0xFFFFFFF3, false, Json::object()},      // 64 behind 52 across the wrap
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const std::string payload(1, char('a' + i));
        Json request = rows[i].extra;
        request["counter"] = rows[i].counter;
        request["message"] = {{"op", 9}, {"hex", hex(payload)}};
        ASSERT_TRUE(inject(request).value("ok", false)) << i;
        if (rows[i].delivered) {
            expected.push_back(relayMessage(9, payload));
        }
    }
    // A last datagram marks the end: the reader handles them in order.
    ASSERT_TRUE(inject({{"counter", 53}, {"message", {{"op", 9}, {"hex", "ff"}}}}).value("ok", false));
    expected.push_back(relayMessage(9, "\xff"));
    ASSERT_TRUE(receiver.waitForDatagrams(expected.size()));
    EXPECT_EQ(delivered(), expected);
    EXPECT_EQ(log.countContaining(kTag, "duplicate/replayed or late packet"), 6u);
    EXPECT_EQ(log.count(Level::error, kTag, "bytesRead=48 duplicate/replayed or late packet ctr=49 lastCtr=52"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, "bytesRead=48 duplicate/replayed or late packet ctr=0 lastCtr=1"), 1u);
    EXPECT_EQ(log.count(Level::warning, kTag,
                        "SKU UDP ctr resync bytesRead=48 lastCtr=25 newCtr=50 (gap loss or spoof)"),
              1u);
    EXPECT_EQ(log.countContaining(kTag, "ctr resync"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag,
                        "received session " + std::to_string(session + 1) + " does not match active session " +
                            std::to_string(session)),
              1u);
    streamer.stop();
}

// The receive window at the numbers that matter: each row feeds its
// counters to a fresh window in turn, as the reader does (a counter not
// rejected is recorded), and names what each one is found to be.
TEST(SharedKeyUdpStreamerCounterTest, ReceiveWindowTable)
{
    using V = SharedKeyUdpStreamer::CounterVerdict;
    const V in = V::accept;
    const V resync = V::acceptWithResync;
    const V late = V::acceptReordered;
    const V no = V::reject;
    struct Row
    {
        const char* name;
        std::vector<std::pair<uint32_t, V>> counters;
        uint32_t newest;  // afterwards
    };
    const Row rows[] = {
        {"first after start, whatever it is", {{0xFFFFFFFF, in}}, 0xFFFFFFFF},
        {"a first 0 leaves the window empty", {{0, in}, {0, in}, {7, in}}, 7},
        {"in order", {{5, in}, {6, in}, {7, in}, {8, in}}, 8},
        {"0 never", {{10, in}, {0, no}}, 10},
        {"exact duplicate", {{10, in}, {11, in}, {11, no}, {10, no}}, 11},
        {"reordered by 1", {{10, in}, {12, in}, {11, late}}, 12},
        {"duplicate of a reordered one", {{10, in}, {12, in}, {11, late}, {11, no}}, 12},
        {"reordered by 63", {{1, in}, {70, resync}, {7, late}}, 70},
        {"older than the window", {{1, in}, {71, resync}, {7, no}}, 71},
        {"the window moves with the newest",
         {{10, in}, {11, in}, {12, in}, {75, resync}, {12, no}, {13, late}, {11, no}},
         75},
        {"a jump leaves what it passed unseen", {{10, in}, {200, resync}, {150, late}, {137, late}, {136, no}}, 200},
        {"the wrap, 0 skipped", {{0xFFFFFFFE, in}, {2, in}, {0xFFFFFFFF, late}, {1, late}, {0xFFFFFFFF, no}}, 2},
        {"the window across the wrap", {{30, in}, {0xFFFFFFDE, late}, {0xFFFFFFDD, no}}, 30},
        {"behind across the wrap", {{0xFFFFFFF0, in}, {5, in}, {0xFFFFFFF0, no}, {0xFFFFFFF1, late}}, 5},
        // The jump above which the warning goes: 24 steps, 0 not counted.
        {"a jump of 24", {{10, in}, {34, in}}, 34},
        {"a jump of 25", {{10, in}, {35, resync}}, 35},
        {"after 0xFFFFFFFF comes 1", {{0xFFFFFFFF, in}, {1, in}}, 1},
        {"a jump of 24 over the wrap", {{0xFFFFFFFF, in}, {24, in}}, 24},
        {"a jump of 25 over the wrap", {{0xFFFFFFFF, in}, {25, resync}}, 25},
        {"half the counters ahead", {{1, in}, {0x80000000, resync}}, 0x80000000},
        {"half the counters behind", {{1, in}, {0x80000001, no}}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SharedKeyUdpStreamer::ReceiveWindow window;
        for (const auto& [counter, verdict] : row.counters) {
            EXPECT_EQ(verdict, window.check(counter)) << "counter " << counter;
            if (window.check(counter) != V::reject) {
                window.accept(counter);
            }
        }
        EXPECT_EQ(row.newest, window.newest());
    }
    // Every distance the window holds, and the first beyond it: 1001 is
    // overtaken by the counters up to 1001 + behind.
    for (uint32_t behind = 1; behind <= SharedKeyUdpStreamer::kCounterWindow; ++behind) {
        SharedKeyUdpStreamer::ReceiveWindow window;
        window.accept(1000);
        window.accept(1001 + behind);
        const V expected = behind < SharedKeyUdpStreamer::kCounterWindow ? late : no;
        EXPECT_EQ(expected, window.check(1001)) << behind << " behind";
        if (expected == late) {
            window.accept(1001);
            EXPECT_EQ(no, window.check(1001)) << behind << " behind, seen";
            EXPECT_EQ(1001 + behind, window.newest());
        }
    }
    EXPECT_EQ(SharedKeyUdpStreamer::nextCounter(0xFFFFFFFE), 0xFFFFFFFFu);
    EXPECT_EQ(SharedKeyUdpStreamer::nextCounter(0xFFFFFFFF), 1u);
}

// What the relay sends that the streamer must refuse or only note.
TEST_F(StreamerRelayTest, RefusedAndOddDatagrams)
{
    const Json info = openSession({{"cryptoType", 1}, {"streamingPwd", kPassword}, {"modes", {{"keepalive_len", 7}}}});
    const uint64_t session = info["sessionId"].get<uint64_t>();
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    configure(streamer, info);
    ASSERT_TRUE(streamer.start());
    // Seven-byte echoes still count as traffic of the session.
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    ASSERT_TRUE(relay().waitFor("datagram", {{"dir", "out"}, {"op", 2}}, 5));

    ASSERT_TRUE(relay().control({{"cmd", "udp_mode"}, {"conn", link->conn}, {"set", {{"keepalive_len", 9}}}})
                    .value("ok", false));
    streamer.sendKeepaliveProbe();
    ASSERT_TRUE(relay().waitFor("datagram", {{"dir", "out"}, {"op", 2}}, 6));
    ASSERT_TRUE(inject({{"raw", std::string(32, '1')}}).value("ok", false));  // 16 bytes: too short
    ASSERT_TRUE(inject({{"op", 1}, {"hex", "0102030405060708"}}).value("ok", false));
    ASSERT_TRUE(inject({{"op", 7}}).value("ok", false));
    // A relay header of version 2 inside a good datagram.
    ASSERT_TRUE(inject({{"message", {{"op", 9}, {"hex", "aa"}, {"version", 2}}}}).value("ok", false));
    ASSERT_TRUE(inject({{"message", {{"op", 9}, {"hex", "ee"}}}}).value("ok", false));
    ASSERT_TRUE(receiver.waitForDatagrams(2));
    EXPECT_EQ(log.countContaining(kTag, "keepalive response RTT"), 0u) << "7 and 9 bytes are ignored";
    EXPECT_EQ(log.count(Level::error, kTag, "bytesRead=16 but not sufficient"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, "invalid op 1 from session=" + std::to_string(session)), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, "invalid op 7 from session=" + std::to_string(session)), 1u);
    // The relay's own data datagram with a version-2 relay header is the
    // payload's business, not the streamer's: it is delivered.
    EXPECT_EQ(delivered().at(0).substr(0, 1), std::string(1, '\x02'));

    ASSERT_TRUE(relay().control({{"cmd", "udp_mode"}, {"conn", link->conn}, {"set", {{"keepalive_len", nullptr}}}})
                    .value("ok", false));
    streamer.sendKeepaliveProbe();
    EXPECT_TRUE(TestRelay::waitUntil([&] { return log.countContaining(kTag, "keepalive response RTT ~") == 1; }));
    streamer.stop();
}

// Liveness in the streamer's own time, with a relay that falls silent: with
// a 10 s interval a probe is due only after 10 s of silence and 10 s since
// the last probe, and liveness is cleared only at a due probe after 12.5 s.
std::atomic<int64_t> fakeNowMs{0};
int64_t fakeClock() { return fakeNowMs.load(); }

TEST_F(StreamerRelayTest, LivenessClearedOnlyAtADueProbeAfterTheGrace)
{
    const Json info = openSession({{"cryptoType", 3}, {"streamingPwd", kPassword}, {"keepaliveIntervalSecs", 10}});
    const uint64_t session = info["sessionId"].get<uint64_t>();
    fakeNowMs = 5000000;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    configure(streamer, info);
    streamer.setClock(&fakeClock);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(relay().waitFor("datagram", {{"dir", "out"}, {"op", 2}}, 5));
    ASSERT_TRUE(TestRelay::waitUntil([&] { return streamer.connected() && streamer.lastRxTs() == 5000000; }));
    ASSERT_TRUE(TestRelay::waitUntil([&] { return log.countContaining(kTag, "keepalive response RTT ~0 ms") == 5; }));
    ASSERT_TRUE(relay().control({{"cmd", "udp_mode"}, {"conn", link->conn}, {"set", {{"silent", true}}}})
                    .value("ok", false));
    const auto probes = [&] { return relay().find("datagram", {{"dir", "in"}, {"session", session}, {"op", 1}}).size(); };

    struct Row
    {
        int64_t at;      // ms after the last datagram in
        size_t probes;   // probes the relay has seen afterwards
        bool connected;
    };
    const Row rows[] = {
        {9999, 5, true},    // nothing due
        {10000, 6, true},   // due: probe, liveness kept (10 s <= 12.5 s)
        {12600, 6, true},   // past the grace, but the last probe is 2.6 s old
        {19999, 6, true},
        {20000, 7, false},  // due again and silent for 20 s: cleared
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at);
        fakeNowMs = 5000000 + row.at;
        streamer.performHouseKeeping();
        EXPECT_TRUE(TestRelay::waitUntil([&] { return probes() >= row.probes; }));
        EXPECT_EQ(probes(), row.probes);
        EXPECT_EQ(streamer.connected(), row.connected);
    }
    EXPECT_EQ(log.count(Level::warning, kTag,
                        "no RX for 20000 ms (>12500 ms incl. grace); clearing internal liveness, sending probe"),
              1u);
    EXPECT_EQ(receiver.count(Event::connected), 1u) << "the receiver is not told";
    EXPECT_EQ(receiver.count(Event::disconnected), 0u);

    // Data after the clearing is delivered but does not restore liveness...
    ASSERT_TRUE(inject({{"message", {{"op", 9}, {"hex", "01"}}}}).value("ok", false));
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_FALSE(streamer.connected());
    // ...an echoed probe does.
    ASSERT_TRUE(relay().control({{"cmd", "udp_mode"}, {"conn", link->conn}, {"set", {{"silent", false}}}})
                    .value("ok", false));
    streamer.sendKeepaliveProbe();
    EXPECT_TRUE(TestRelay::waitUntil([&] { return streamer.connected(); }));
    EXPECT_EQ(log.count(Level::debug, kTag, "keepalive probe OK; restoring internal connected state"), 1u);
    streamer.stop();
}

// A socket that cannot be set up holds every datagram: the queue keeps the
// newest 1024.  Once the port frees up the queue goes out, oldest kept
// first, then the set-up's probes.
TEST(SharedKeyUdpStreamerTest, QueueKeepsTheNewest1024WhileStalled)
{
    CapturingLogger log;
    NetTest::RecordingReceiver receiver;
    NetTest::Peer sink;
    ASSERT_TRUE(sink.bind("127.0.0.1", 0));
    const int big = 16 << 20;
    ::setsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    // Holds the streamer's local port without SO_REUSEADDR, so its bind fails.
    auto blocker = std::make_unique<NetTest::Peer>();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(blocker->fd(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    const int port = blocker->localPort();

    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    streamer._sessionId = 7;
    streamer._txAddress = "127.0.0.1";
    streamer._txPort = sink.localPort();
    streamer._rxPort = port;
    EXPECT_TRUE(streamer.isQueueEmpty());
    BufferPool pool;
    const auto send = [&](uint32_t i) {
        ReferencedBuffer* b = pool.allocate(&i, sizeof(i));
        streamer.enqueue(b);
        b->release();
    };
    send(0);  // not running: ignored
    ASSERT_TRUE(streamer.start());
    EXPECT_TRUE(streamer.start()) << "a second start changes nothing";
    ASSERT_TRUE(TestRelay::waitUntil([&] { return log.countContaining(kTag, "bind(RX) failed") >= 1; }));
    for (uint32_t i = 1; i <= 1030; ++i) {
        send(i);
    }
    EXPECT_FALSE(streamer.isQueueEmpty());
    EXPECT_EQ(log.countContaining(kTag, "queue overflowing - discarding a packet"), 6u);

    blocker.reset();
    std::vector<uint32_t> data;
    size_t probes = 0;
    std::string datagram;
    while (probes < 5 && sink.receive(datagram, 20000)) {
        ASSERT_GE(datagram.size(), 11u);
        if (datagram[2] == 0) {
            uint32_t value = 0;
            std::memcpy(&value, datagram.data() + 11, sizeof(value));
            data.push_back(value);
        } else {
            ++probes;
        }
    }
    ASSERT_EQ(probes, 5u);
    // The set-up's probes may join a queue that is still full, and push out
    // the oldest again.
    const size_t overflows = log.countContaining(kTag, "queue overflowing - discarding a packet");
    ASSERT_GE(overflows, 6u);
    ASSERT_EQ(data.size(), 1024u - (overflows - 6));
    // The six oldest went while stalled; any later overflow took whatever
    // was oldest in the queue while the sender drained it.
    EXPECT_GE(data.front(), 7u) << "the oldest went";
    EXPECT_LE(data.front(), 7u + (overflows - 6));
    for (size_t k = 1; k < data.size(); ++k) {
        ASSERT_GT(data[k], data[k - 1]) << "in order";
    }
    EXPECT_EQ(data.back(), 1030u);
    streamer.stop();
    EXPECT_TRUE(streamer.stop()) << "stop while stopped";
}

// At the descriptor limit no socket can be made for the kill packet: stop
// must still wake the reader, whose wait otherwise lasts an hour.
TEST(SharedKeyUdpStreamerTest, StopWakesTheReaderWithNoDescriptorToSpare)
{
    CapturingLogger log;
    NetTest::RecordingReceiver receiver;
    NetTest::Peer sink;
    ASSERT_TRUE(sink.bind("127.0.0.1", 0));
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    streamer._sessionId = 7;
    streamer._txAddress = "127.0.0.1";
    streamer._txPort = sink.localPort();
    streamer._rxPort = 0;
    ASSERT_TRUE(streamer.start());
    // The set-up's probes arriving show the reader at its wait.
    std::string datagram;
    for (int probe = 0; probe < 5; ++probe) {
        ASSERT_TRUE(sink.receive(datagram));
    }

    ASSERT_TRUE(NetTest::withNoDescriptorToSpare([&] { streamer.stop(); }));

    EXPECT_EQ(log.countContaining(kTag, "cannot create socket for wakeup sendto"), 1u) << "the limit held";
    EXPECT_EQ(log.count(Level::debug, kTag, "sent kill packet"), 1u);
    EXPECT_EQ(log.countContaining(kTag, "sendto failed for wakeup socket"), 0u);
    EXPECT_EQ(log.countContaining(kTag, "} done"), 1u);
}

// Bytes the kernel holds unsent for the IPv4 UDP socket connected to
// remotePort (the tx_queue of /proc/net/udp); -1 while there is none.
long udpSendQueueBytes(uint16_t remotePort)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = remote.find(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == remotePort) {
            return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
        }
    }
    return -1;
}

class StreamerStalledLinkTest : public NetTest::PrivateNetworkTest
{
};

// A relay path that stops taking datagrams leaves the sender waiting for
// room in a full socket buffer.  stop must end all the same: the relay
// link stops its streamer on its own queue, which the engine's main queue
// waits for.
TEST_F(StreamerStalledLinkTest, StopEndsASenderBlockedOnAStalledLink)
{
    if (const std::string failed = NetTest::stallLinkTowards10_77_0_9(); !failed.empty()) {
        GTEST_SKIP() << "cannot shape the test link: " << failed;
    }
    CapturingLogger log;
    NetTest::RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    streamer._sessionId = 7;
    streamer._txAddress = "10.77.0.9";
    streamer._txPort = 41121;
    streamer._rxPort = 0;
    streamer._addressFamily = AF_INET;
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(NetTest::eventually([&] { return udpSendQueueBytes(41121) >= 0; }));
    BufferPool pool;
    const std::string payload(1000, 'x');
    for (size_t i = 0; i < SharedKeyUdpStreamer::kSendQueueLimit; ++i) {
        ReferencedBuffer* buffer = pool.allocate(payload.data(), payload.size());
        streamer.enqueue(buffer);
        buffer->release();
    }
    // The socket buffer fills up behind the shaper while datagrams still wait.
    long sendBuffer = 0;
    std::ifstream("/proc/sys/net/core/wmem_default") >> sendBuffer;
    ASSERT_GT(sendBuffer, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return udpSendQueueBytes(41121) > sendBuffer / 2; }));
    EXPECT_FALSE(streamer.isQueueEmpty());

    EXPECT_TRUE(NetTest::stopEndsOnTheStalledLink([&] { streamer.stop(); })) << "stop waited for a sender blocked in a full socket buffer";
    EXPECT_EQ(log.countContaining(kTag, "} done"), 1u);
    EXPECT_TRUE(streamer.isQueueEmpty());
}

// Every start failure, each with its text, leaves the streamer stopped.
TEST(SharedKeyUdpStreamerTest, StartFailures)
{
    struct Row
    {
        std::string address;
        uint32_t cryptoType;
        std::string password;
        std::string reason;
    };
    const Row rows[] = {
        {"not-an-address.invalid", 1, kPassword, "invalid target ip address"},
        {"127.0.0.1", 1, "xyz", "crypto password invalid"},
        {"127.0.0.1", 5, kPassword, "crypto type invalid"},
        {"127.0.0.1", 0, kPassword, "crypto type invalid"},
        // Accepted as a password, but separators are no key material.
        {"127.0.0.1", 1, "00:11:22", "crypto key size invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        CapturingLogger log;
        NetTest::RecordingReceiver receiver;
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        streamer._txAddress = row.address;
        streamer._txPort = 9;
        streamer._cryptoType = row.cryptoType;
        streamer._streamingPwd = row.password;
        EXPECT_FALSE(streamer.start());
        EXPECT_FALSE(streamer.running());
        EXPECT_EQ(log.count(Level::fatal, kTag, "exception encountered in start() [" + row.reason + "]"), 1u);
        BufferPool pool;
        ReferencedBuffer* b = pool.allocate("x", 1);
        streamer.enqueue(b);
        b->release();
        EXPECT_TRUE(streamer.isQueueEmpty());
    }
}

// The debug switch shows the session's settings but never the password.
TEST(SharedKeyUdpStreamerTest, DebugOutputKeepsThePasswordOut)
{
    CapturingLogger log;
    ::setenv("HCX_DEBUG_UDP_STREAMER_IN_RELEASE", "1", 1);
    NetTest::RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    ::unsetenv("HCX_DEBUG_UDP_STREAMER_IN_RELEASE");
    streamer._cryptoType = 1;
    streamer._streamingPwd = kPassword;
    streamer._ivBytes = 64;
    ASSERT_TRUE(streamer.start());
    streamer.stop();
    EXPECT_EQ(log.countContaining(kTag, "using udp streaming master pwd=<32 hex chars>, ivBytes=64"), 1u);
    EXPECT_EQ(log.countContaining(kPassword), 0u);
}

// ChaCha20 is refused in FIPS mode: the start fails instead of dropping
// every datagram later.  FIPS mode holds for the rest of a process, so this
// runs in a child.
TEST(SharedKeyUdpStreamerTest, ChaChaRefusedInFipsModeFailsTheStart)
{
    const pid_t child = ::fork();
    if (child == 0) {
        CapturingLogger log;
        Crypto::initialize(nullptr, nullptr);
        if (!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, nullptr)) {
            ::_exit(2);
        }
        NetTest::RecordingReceiver receiver;
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        streamer._cryptoType = 3;
        streamer._streamingPwd = kPassword;
        const bool started = streamer.start();
        const bool logged =
            log.count(Level::fatal, kTag, "exception encountered in start() [failed to create an encryptor]") == 1;
        streamer._cryptoType = 1;
        const bool aesStarts = streamer.start();
        streamer.stop();
        ::_exit(!started && logged && aesStarts ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: FIPS mode could not be enabled; 1: the start was not refused";
}

// One datagram as it leaves the streamer, decrypted by Debian's openssl with
// a key that openssl derives itself from the password.
TEST(SharedKeyUdpStreamerTest, DatagramDecryptsWithOpensslEnc)
{
    TestRelay::TempDir dir;
    const std::string openssl = TestRelay::openssl();
    std::string key = TestRelay::capture(openssl + " kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" +
                                         kPassword + " -kdfopt salt:" + Crypto::kPbkdf2Salt +
                                         " -kdfopt iter:15000 PBKDF2");
    std::string plainKey;
    for (char c : key) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            plainKey += c;
        }
    }
    ASSERT_EQ(plainKey.size(), 64u) << key;
    struct Row
    {
        uint32_t cryptoType;
        const char* cipher;
    };
    for (const Row row : {Row{1, "-aes-256-cbc"}, Row{3, "-chacha20"}}) {
        SCOPED_TRACE(row.cipher);
        NetTest::Peer sink;
        ASSERT_TRUE(sink.bind("127.0.0.1", 0));
        NetTest::RecordingReceiver receiver;
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        streamer._sessionId = 0x0102030405060708ull;
        streamer._txPacketCtr = 41;
        streamer._cryptoType = row.cryptoType;
        streamer._streamingPwd = kPassword;
        streamer._txAddress = "127.0.0.1";
        streamer._txPort = sink.localPort();
        streamer._rxPort = 0;
        ASSERT_TRUE(streamer.start());
        std::string datagram;
        ASSERT_TRUE(sink.receive(datagram));
        streamer.stop();
        {
            std::ofstream out(dir.file("body"), std::ios::binary);
            out << datagram.substr(16);
        }
        const std::string plain = TestRelay::capture(openssl + " enc -d " + row.cipher + " -K " + plainKey +
                                                     " -iv " + hex(datagram.substr(0, 16)) + " -in '" +
                                                     dir.file("body") + "'");
        ASSERT_EQ(plain.size(), 15u + 8u);
        EXPECT_EQ(hex(plain.substr(0, 15)), "010001" "0102030405060708" "0000002A") << "first probe, counter 42";
    }
}

// Checks the relay cannot make: a datagram that decrypts to fewer bytes than
// the inner header, and an inner header of another version.
TEST(SharedKeyUdpStreamerTest, ShortAndForeignPlaintextsAreDropped)
{
    CapturingLogger log;
    NetTest::RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    streamer._cryptoType = 1;
    streamer._streamingPwd = kPassword;
    std::string failure;
    ASSERT_TRUE(streamer.prepareCrypto(failure)) << failure;
    Crypto::Key256 key{};
    ASSERT_TRUE(Crypto::deriveKeyFromHexPassword(kPassword, key));
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    const auto seal = [&](const std::string& plain) {
        std::vector<uint8_t> out(plain.size() + 64);
        const Crypto::TransformSource source{reinterpret_cast<const uint8_t*>(plain.data()),
                                             static_cast<uint32_t>(plain.size())};
        out.resize(encryptor->encryptSources(&source, 1, out.data()));
        return out;
    };
    const sockaddr_storage anywhere{};
    auto shortOne = seal(std::string(10, '\x01'));
    streamer.processDatagram(shortOne.data(), shortOne.size(), anywhere);
    auto foreign = seal(std::string("\x02\x00\x00", 3) + std::string(8, '\0') + std::string("\0\0\0\x01", 4) + "x");
    streamer.processDatagram(foreign.data(), foreign.size(), anywhere);
    uint8_t tooShort[16] = {};
    streamer.processDatagram(tooShort, sizeof(tooShort), anywhere);
    auto good = seal(std::string("\x01\x00\x00", 3) + std::string(8, '\0') + std::string("\0\0\0\x01", 4) + "y");
    streamer.processDatagram(good.data(), good.size(), anywhere);
    EXPECT_EQ(log.count(Level::error, kTag, "bytesRead=10 but not sufficient"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, "bytesRead=48 but unsupported version 2"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, "bytesRead=16 but not sufficient"), 1u);
    ASSERT_EQ(receiver.datagrams().size(), 1u);
    EXPECT_EQ(receiver.datagrams().at(0).bytes, "y");
}

// The echoed stamp is whatever the peer sent back: any 64-bit value must
// give a round-trip line and liveness, never an overflow in the arithmetic.
TEST(SharedKeyUdpStreamerTest, AnyEchoedStampIsTakenWithoutOverflow)
{
    CapturingLogger log;
    NetTest::RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    streamer.setClock([] { return int64_t{5000}; });
    const sockaddr_storage anywhere{};
    const uint64_t stamps[] = {4990, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
    for (const uint64_t stamp : stamps) {
        // Clear form: version 1, reserved, op 2 (keepalive response), session 0.
        std::vector<uint8_t> datagram = {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&stamp);
        datagram.insert(datagram.end(), bytes, bytes + sizeof(stamp));
        streamer.processDatagram(datagram.data(), datagram.size(), anywhere);
    }
    EXPECT_EQ(log.count(Level::debug, kTag, "keepalive response RTT ~10 ms"), 1u);
    EXPECT_EQ(log.countContaining(kTag, "keepalive response RTT ~"), 4u);
    EXPECT_TRUE(streamer.connected());
}

} // namespace
