// Voice frames across two real links and the test relay (tools/test-relay)
// while the talker's relay goes away: its entry restarted, or stopped with
// the cluster failing over to a second entry and back once the first one
// returns.  A pump sends numbered 160-byte frames every 20 ms, as a G.711
// talk spurt goes out; the listener sits on an entry the outage leaves
// alone.  What is checked is what the outage must not cost: every frame the
// talker sent while its stream was accepted and the link was not being
// taken down arrives, once, and in the order sent, or, where a stream
// crosses UDP, no later than the listener's jitter buffer puts it back in
// its place.

#include "engine/net/QuicVn.hpp"
#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/LoopbackUdpHop.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include "runtime/BufferPool.hpp"

#include "tests/engine/net/TestRelay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Json = nlohmann::json;
using ConfigurationObjects::Vantor;
using ConfigurationObjects::VantorCluster;
using LeafTest::Events;
using LeafTest::Owner;

constexpr size_t kFrameBytes = 160;

// Sends numbered frames on one stream every 20 ms from its own thread and
// remembers, per frame, whether it is owed to the listener: sent while
// both ends' streams were accepted and outside an outage the test made.
class FramePump
{
public:
    FramePump(Leaf& leaf, Owner& talker, Owner& listener, uint16_t token)
        : _leaf(leaf), _talker(talker), _listener(listener), _token(token)
    {
    }
    ~FramePump() { stop(); }

    void start()
    {
        _running = true;
        _thread = std::thread([this] { run(); });
    }
    void stop()
    {
        _running = false;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // Frames sent from now on until outageEnds go into the outage: the relay
    // may lose them.  A frame the pump is sending meanwhile was judged
    // before the outage and is owed: this waits until it is on record, so
    // that what owed() gives from now on includes it.
    void outageBegins()
    {
        std::lock_guard<std::mutex> sending(_sending);
        _outage = true;
    }
    void outageEnds() { _outage = false; }
    size_t sent()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _frames.size();
    }
    std::vector<uint32_t> owed()
    {
        std::lock_guard<std::mutex> hold(_lock);
        std::vector<uint32_t> out;
        for (uint32_t n = 0; n < _frames.size(); ++n) {
            if (_frames[n]) {
                out.push_back(n);
            }
        }
        return out;
    }

private:
    bool accepted(Owner& owner) const
    {
        return owner.count("c" + std::to_string(_token)) > owner.count("d" + std::to_string(_token) + "/NoLink");
    }
    size_t linkLosses(Owner& owner) const { return owner.count("d" + std::to_string(_token) + "/NoLink"); }
    void run()
    {
        BufferPool pool;
        uint32_t number = 0;
        while (_running) {
            // From the judgement to the record: an outage that begins
            // meanwhile waits for the frame's record.
            std::unique_lock<std::mutex> sending(_sending);
            const size_t lossesBefore = linkLosses(_talker);
            bool owedFrame = !_outage && accepted(_talker) && accepted(_listener);
            uint8_t frame[kFrameBytes] = {};
            frame[0] = static_cast<uint8_t>(number >> 24);
            frame[1] = static_cast<uint8_t>(number >> 16);
            frame[2] = static_cast<uint8_t>(number >> 8);
            frame[3] = static_cast<uint8_t>(number);
            ReferencedBuffer* blob = pool.allocate(frame, sizeof(frame));
            _leaf.sendStreamBlob(_token, blob, true);
            blob->release();
            // The owner hears of a lost link on "leafQ", so what it said a
            // moment ago may already be overtaken there: a link that ends on
            // purpose (a failback) queues its link-down before a frame sent
            // just after, and the link drops that frame with the stream it
            // no longer carries.  Whether the stream was still carried when
            // the frame's turn came is known once "leafQ" has passed the
            // frame: a frame that a link loss came near is not owed, as a
            // frame sent into an outage is not.
            _leaf.leafQueue().submitAndWait("framePump", [] {});
            owedFrame = owedFrame && linkLosses(_talker) == lossesBefore;
            {
                std::lock_guard<std::mutex> hold(_lock);
                _frames.push_back(owedFrame);
            }
            sending.unlock();
            ++number;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Leaf& _leaf;
    Owner& _talker;
    Owner& _listener;
    uint16_t _token;
    std::atomic<bool> _running{false};
    std::atomic<bool> _outage{false};
    std::mutex _sending;
    std::mutex _lock;
    std::vector<bool> _frames;
    std::thread _thread;
};

// A UDP hop between a link's streamer and the relay that impairs the way
// a poor network does, in both directions, on a fixed pattern: of every 10
// datagrams one is dropped, one is sent twice and two swap places (the
// first held back until the next has gone).
class ImpairingHop
{
public:
    explicit ImpairingHop(int relayPort)
        : _hop(relayPort, [this](bool fromRelay, std::vector<uint8_t> bytes, const sockaddr_in& to) {
              if (!(fromRelay && blockDown)) {
                  pass(fromRelay ? _down : _up, std::move(bytes), to);
              }
          })
    {
        port = _hop.port;
    }
    ImpairingHop(const ImpairingHop&) = delete;
    ImpairingHop& operator=(const ImpairingHop&) = delete;

    int port = 0;
    std::atomic<size_t> dropped{0};
    std::atomic<size_t> doubled{0};
    std::atomic<size_t> swapped{0};
    // Datagrams from the relay are dropped while set.
    std::atomic<bool> blockDown{false};
    // Off: datagrams pass unimpaired.
    std::atomic<bool> impair{true};

private:
    struct Way
    {
        size_t count = 0;
        std::vector<uint8_t> held;
    };
    // The hop's thread.
    void pass(Way& way, std::vector<uint8_t> bytes, const sockaddr_in& to)
    {
        const size_t n = impair ? way.count++ % 10 : 0;
        if (n == 3) {
            ++dropped;
            return;
        }
        if (n == 6) {
            ++doubled;
            _hop.send(bytes, to);
            _hop.send(bytes, to);
            return;
        }
        if (n == 8) {
            ++swapped;
            way.held = std::move(bytes);
            return;
        }
        _hop.send(bytes, to);
        if (!way.held.empty()) {
            _hop.send(way.held, to);
            way.held.clear();
        }
    }

    Way _up;
    Way _down;
    // Last: its thread, which uses the members above, ends first.
    RelayTest::LoopbackUdpHop _hop;
};

// Runs the engine's share of a link's upkeep (housekeeping and a round
// trip every second) until destroyed: a round trip that goes unanswered is
// what ends a link whose relay went silent.
class Upkeep
{
public:
    explicit Upkeep(std::vector<Leaf*> links) : _links(std::move(links))
    {
        _thread = std::thread([this] {
            while (_running) {
                for (Leaf* leaf : _links) {
                    leaf->performHouseKeeping();
                    leaf->sendRoundtripRequest();
                }
                for (int i = 0; i < 50 && _running; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    ~Upkeep()
    {
        _running = false;
        _thread.join();
    }

private:
    std::vector<Leaf*> _links;
    std::atomic<bool> _running{true};
    std::thread _thread;
};

// The test relay process this test started (its child running
// test_relay.py), 0 when none is found.
pid_t testRelayPid()
{
    DIR* proc = ::opendir("/proc");
    pid_t found = 0;
    while (dirent* item = proc != nullptr ? ::readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(item->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        int parent = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) {
            continue;
        }
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find("test_relay.py") != std::string::npos) {
            found = pid;
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return found;
}

// Frames sent after a frame that may arrive before it while the listener's
// jitter buffer still plays it in its place: the buffer holds at least
// jitterMinMs (100 ms by default) before it plays, five 20 ms frames.
constexpr size_t kJitterBufferedFrames = 4;

// What the order of arrival shows.
struct Arrival
{
    size_t repeated = 0;
    // Frames that arrived after a later one, and the most later frames
    // any one frame was overtaken by.
    size_t reordered = 0;
    size_t worstOvertaken = 0;
    std::string firstReordered;  // "n after a b c" for the first few
};

Arrival judgeArrival(const std::vector<uint32_t>& got)
{
    Arrival arrival;
    std::vector<uint32_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    arrival.repeated = static_cast<size_t>(sorted.end() - std::unique(sorted.begin(), sorted.end()));
    for (size_t i = 0; i < got.size(); ++i) {
        std::string overtakers;
        size_t overtaken = 0;
        for (size_t j = 0; j < i; ++j) {
            if (got[j] > got[i]) {
                ++overtaken;
                overtakers += " " + std::to_string(got[j]);
            }
        }
        if (overtaken == 0) {
            continue;
        }
        if (++arrival.reordered <= 5) {
            arrival.firstReordered += std::to_string(got[i]) + " after" + overtakers + "; ";
        }
        arrival.worstOvertaken = std::max(arrival.worstOvertaken, overtaken);
    }
    return arrival;
}

// The owed frames not among those that arrived.
std::vector<uint32_t> missingFrames(const std::vector<uint32_t>& owed, std::vector<uint32_t> got)
{
    std::sort(got.begin(), got.end());
    std::vector<uint32_t> missing;
    for (uint32_t n : owed) {
        if (!std::binary_search(got.begin(), got.end(), n)) {
            missing.push_back(n);
        }
    }
    return missing;
}

std::vector<uint32_t> frameNumbers(Owner& owner)
{
    std::vector<uint32_t> out;
    for (const auto& bytes : owner.data()) {
        EXPECT_EQ(kFrameBytes, bytes.size()) << "a frame arrives whole";
        if (bytes.size() >= 4) {
            out.push_back((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
                          uint32_t(bytes[3]));
        }
    }
    return out;
}

class LeafOutageSoakTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        const std::string front = QuicVn::isQuicAvailable() ? RelayTest::testRelayQuicFront() : std::string();
        _relay = RelayTest::startTestRelay({"a:tcp:0", "b:tcp:0", "w:wss:0", "l:tcp:0"},
                                           front.empty() ? std::vector<std::string>()
                                                         : std::vector<std::string>{"--quic-front", front,
                                                                                    "--bridge-port", "0"});
        ASSERT_NE(nullptr, _relay);
        _quic = !front.empty() && _relay->waitFor("listening", {{"entry", "quic"}});
    }
    void TearDown() override { Leaf::setNetworkOnline(true); }

    std::unique_ptr<Leaf> link(std::vector<Vantor> entries, Events& events, int strategy = 0, bool udp = false)
    {
        VantorCluster cluster;
        cluster.vantors = std::move(entries);
        cluster.connectionStrategy = strategy;
        cluster.rolloverSecs = 1;
        auto leaf = std::make_unique<Leaf>(&events, nullptr, "device-1", "node-1");
        leaf->setClusterConfiguration(cluster);
        ConfigurationObjects::EngineNetworkingVnUdpStreaming settings;
        settings.enabled = udp;
        settings.keepaliveIntervalSecs = 15;
        leaf->setUdpStreamingSettings(settings);
        return leaf;
    }
    Vantor entry(const std::string& name, int protocol = 0)
    {
        return RelayTest::testRelayVantor(*_relay, name, protocol, 5000);
    }
    // Registers the stream on both links, starts the listener and then the
    // talker, and waits until both are connected.
    static ::testing::AssertionResult connect(Leaf& talker, Owner& talkerOwner, Leaf& listener,
                                              Owner& listenerOwner, const std::string& stream)
    {
        if (talker.registerStream(&talkerOwner, "m", stream.c_str(), nullptr, 0, nullptr, 0, false, 0) != 1 ||
            listener.registerStream(&listenerOwner, "m", stream.c_str(), nullptr, 0, nullptr, 0, false, 0) != 1) {
            return ::testing::AssertionFailure() << "stream " << stream << " refused";
        }
        if (!listener.start() || !talker.start()) {
            return ::testing::AssertionFailure() << "a link did not start";
        }
        if (!listenerOwner.waitFor("c1") || !talkerOwner.waitFor("c1")) {
            return ::testing::AssertionFailure() << "a link did not connect";
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until frames stop arriving and then checks what arrived against
    // what the pump owes: in order, once each, none of the owed missing.
    // The relay offers UDP streaming to the newest link of an entry.
    bool offerUdp(const std::string& entryName, int port = 0)
    {
        const auto links = _relay->find("tls", {{"entry", entryName}});
        if (links.empty()) {
            return false;
        }
        Json offer = {{"cmd", "media_info"}, {"conn", links.back()["conn"]}};
        if (port != 0) {
            offer["port"] = port;
        }
        const Json answer = _relay->control(offer);
        return answer.is_object() && answer.value("ok", false);
    }
    // Marks the outage's start and waits until the frames owed before it
    // reached the listener: a frame still on its way to the relay when the
    // relay goes away is the outage's own loss.
    void beginOutage(FramePump& pump, Owner& listener)
    {
        pump.outageBegins();
        const std::vector<uint32_t> owed = pump.owed();
        EXPECT_TRUE(TestRelay::waitUntil([&] { return missingFrames(owed, frameNumbers(listener)).empty(); }))
            << "the frames owed before the outage arrive";
    }
    // reorderable: how many later frames may overtake one (0: frames arrive
    // in the order sent).  Two paths at once, the link and UDP while a
    // stream switches between them, or a UDP path that reorders, give no
    // order across them: the listener's jitter buffer restores it, as far
    // as kJitterBufferedFrames.
    void checkFrames(FramePump& pump, Owner& listener, size_t reorderable = 0)
    {
        const std::vector<uint32_t> owed = pump.owed();
        ASSERT_FALSE(owed.empty());
        TestRelay::waitUntil([&] { return missingFrames(owed, frameNumbers(listener)).empty(); });
        const std::vector<uint32_t> got = frameNumbers(listener);
        const Arrival arrival = judgeArrival(got);
        EXPECT_EQ(0u, arrival.repeated) << "frames arrive once each";
        EXPECT_LE(arrival.worstOvertaken, reorderable)
            << arrival.reordered << " frames arrived after later ones: " << arrival.firstReordered;
        const std::vector<uint32_t> missing = missingFrames(owed, got);
        std::string list;
        for (size_t i = 0; i < missing.size() && i < 20; ++i) {
            list += std::to_string(missing[i]) + " ";
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << owed.size()
                                     << " frames sent on an accepted stream never arrived: " << list;
        std::printf("sent %zu, owed %zu, received %zu, missing %zu, reordered %zu (by up to %zu)\n", pump.sent(),
                    owed.size(), got.size(), missing.size(), arrival.reordered, arrival.worstOvertaken);
    }

    std::unique_ptr<TestRelay::Relay> _relay;
    bool _quic = false;
};

// The talker's entry restarts mid-spurt, twice, over "tcp", over "wss" and,
// where the relay's QUIC front is built, over "quic".
TEST_F(LeafOutageSoakTest, FramesSurviveRestartsOfTheTalkersEntry)
{
    std::vector<std::pair<std::string, int>> entries = {{"a", 0}, {"w", 1}};
    if (_quic) {
        entries.emplace_back("quic", 2);
    }
    for (const auto& [name, protocol] : entries) {
        SCOPED_TRACE(name);
        // Owners outlive the links, which report to them until stopped.
        Owner talkerOwner;
        Owner listenerOwner;
        Events talkerEvents;
        Events listenerEvents;
        auto talker = link({entry(name, protocol)}, talkerEvents);
        auto listener = link({entry("l")}, listenerEvents);
        const std::string stream = "spurt-" + name;
        ASSERT_TRUE(connect(*talker, talkerOwner, *listener, listenerOwner, stream.c_str()));

        FramePump pump(*talker, talkerOwner, listenerOwner, 1);
        pump.start();
        for (size_t round = 1; round <= 2; ++round) {
            ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= 50 * round; }));
            beginOutage(pump, listenerOwner);
            ASSERT_TRUE(_relay->control({{"cmd", "restart"}, {"entry", name}})["ok"].get<bool>());
            ASSERT_TRUE(talkerOwner.waitFor("d1/NoLink", round));
            ASSERT_TRUE(talkerOwner.waitFor("c1", round + 1, 60000)) << "the link comes back";
            pump.outageEnds();
        }
        const size_t before = listenerOwner.receivedCount();
        ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= before + 50; }));
        pump.stop();
        checkFrames(pump, listenerOwner);
        talker->stop();
        listener->stop();
    }
}

// The talker's first entry goes down with its links: the cluster fails
// over to the second, and once the first returns the failback probe moves
// the link back; frames keep arriving through both moves.
TEST_F(LeafOutageSoakTest, FramesSurviveFailoverAndFailback)
{
    // Owners outlive the links, which report to them until stopped.
    Owner talkerOwner;
    Owner listenerOwner;
    Events talkerEvents;
    Events listenerEvents;
    auto talker = link({entry("a"), entry("b")}, talkerEvents, 1);
    auto listener = link({entry("l")}, listenerEvents);
    ASSERT_TRUE(connect(*talker, talkerOwner, *listener, listenerOwner, "spurt"));

    FramePump pump(*talker, talkerOwner, listenerOwner, 1);
    pump.start();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= 50; }));
    beginOutage(pump, listenerOwner);
    ASSERT_TRUE(_relay->control({{"cmd", "stop"}, {"entry", "a"}, {"links", true}})["ok"].get<bool>());
    ASSERT_TRUE(talkerOwner.waitFor("d1/NoLink", 1));
    ASSERT_TRUE(talkerOwner.waitFor("c1", 2, 60000)) << "failed over";
    pump.outageEnds();
    EXPECT_FALSE(_relay->find("registered", {{"streamId", "spurt"}, {"clientToken", 1}, {"result", "OK"}}).empty());
    const size_t atFailover = listenerOwner.receivedCount();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= atFailover + 50; }));

    ASSERT_TRUE(_relay->control({{"cmd", "start"}, {"entry", "a"}})["ok"].get<bool>());
    // The failback switch ends the link on "b" on purpose, between two
    // frames: nothing the talker sent before it may be lost.
    ASSERT_TRUE(talkerOwner.waitFor("c1", 3, 120000)) << "failed back";
    const size_t atFailback = listenerOwner.receivedCount();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= atFailback + 50; }));
    pump.stop();
    checkFrames(pump, listenerOwner);
    talker->stop();
    listener->stop();
}

// Both links stream over UDP as the relay offers it; the talker's and the
// listener's entries restart in turn, and the relay offers UDP on the new
// link or, the last time, does not.
TEST_F(LeafOutageSoakTest, FramesSurviveRestartsOverUdpStreaming)
{
    // Owners outlive the links, which report to them until stopped.
    Owner talkerOwner;
    Owner listenerOwner;
    Events talkerEvents;
    Events listenerEvents;
    auto talker = link({entry("a")}, talkerEvents, 0, true);
    auto listener = link({entry("l")}, listenerEvents, 0, true);
    ASSERT_TRUE(connect(*talker, talkerOwner, *listener, listenerOwner, "spurt"));
    ASSERT_TRUE(offerUdp("l"));
    ASSERT_TRUE(offerUdp("a"));

    // Which end's entry restarts, and whether the relay offers UDP again on
    // the new link (the last time it does not: frames go over the link).
    struct Round
    {
        const char* entry;
        bool reoffer;
    } rounds[] = {{"a", true}, {"l", true}, {"a", false}};
    FramePump pump(*talker, talkerOwner, listenerOwner, 1);
    pump.start();
    size_t round = 0;
    for (const Round& step : rounds) {
        SCOPED_TRACE(std::string(step.entry) + (step.reoffer ? " offering UDP again" : " without UDP"));
        ++round;
        ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= 100 * round; }));
        Owner& restarted = std::string(step.entry) == "a" ? talkerOwner : listenerOwner;
        const size_t lost = restarted.count("d1/NoLink");
        beginOutage(pump, listenerOwner);
        ASSERT_TRUE(_relay->control({{"cmd", "restart"}, {"entry", step.entry}})["ok"].get<bool>());
        ASSERT_TRUE(restarted.waitFor("d1/NoLink", lost + 1));
        ASSERT_TRUE(restarted.waitFor("c1", lost + 2, 60000)) << "the link comes back";
        if (step.reoffer) {
            ASSERT_TRUE(offerUdp(step.entry));
        }
        pump.outageEnds();
    }
    const size_t before = listenerOwner.receivedCount();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= before + 100; }));
    pump.stop();
    checkFrames(pump, listenerOwner, kJitterBufferedFrames);
    EXPECT_FALSE(_relay->find("udp_message", {{"status", "ok"}, {"op", 9}}).empty()) << "frames went over UDP";
    EXPECT_FALSE(_relay->find("datagram", {{"dir", "out"}}).empty()) << "and came back over UDP";
    talker->stop();
    listener->stop();
}

// Many streams on one link each way at once, as a node in a dozen groups
// with talk spurts back to back from both sides: every frame of every
// stream arrives, in order, once.
TEST_F(LeafOutageSoakTest, ManyStreamsBothWaysOnOneLinkKeepEveryFrame)
{
    constexpr int kStreams = 12;
    std::vector<std::unique_ptr<Owner>> ownersA;
    std::vector<std::unique_ptr<Owner>> ownersB;
    Events eventsA;
    Events eventsB;
    auto a = link({entry("a")}, eventsA);
    auto b = link({entry("w", 1)}, eventsB);
    for (int i = 0; i < kStreams; ++i) {
        const std::string stream = "group-" + std::to_string(i);
        ownersA.push_back(std::make_unique<Owner>());
        ownersB.push_back(std::make_unique<Owner>());
        ASSERT_EQ(i + 1, a->registerStream(ownersA.back().get(), "m", stream.c_str(), nullptr, 0, nullptr, 0, false, 0));
        ASSERT_EQ(i + 1, b->registerStream(ownersB.back().get(), "m", stream.c_str(), nullptr, 0, nullptr, 0, false, 0));
    }
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    for (int i = 0; i < kStreams; ++i) {
        const std::string connected = "c" + std::to_string(i + 1);
        ASSERT_TRUE(ownersA[i]->waitFor(connected));
        ASSERT_TRUE(ownersB[i]->waitFor(connected));
    }
    // Even streams talk from a, odd ones from b, all at once.
    std::vector<std::unique_ptr<FramePump>> pumps;
    for (int i = 0; i < kStreams; ++i) {
        const bool fromA = i % 2 == 0;
        pumps.push_back(std::make_unique<FramePump>(fromA ? *a : *b, fromA ? *ownersA[i] : *ownersB[i],
                                                    fromA ? *ownersB[i] : *ownersA[i], static_cast<uint16_t>(i + 1)));
        pumps.back()->start();
    }
    ASSERT_TRUE(TestRelay::waitUntil([&] {
        for (int i = 0; i < kStreams; ++i) {
            if ((i % 2 == 0 ? ownersB[i] : ownersA[i])->receivedCount() < 500) {
                return false;
            }
        }
        return true;
    }, 120000));
    for (auto& pump : pumps) {
        pump->stop();
    }
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        checkFrames(*pumps[i], i % 2 == 0 ? *ownersB[i] : *ownersA[i]);
    }
    a->stop();
    b->stop();
}

// The relay freezes mid-spurt (stopped, as a host that stops answering
// while its sockets stay open, or a port blocked on the way) for longer
// than the transaction timeout, then resumes: the talker's link ends on its
// unanswered round trip, reconnects once the relay answers again, and the
// spurt goes on; nothing sent on an accepted stream before the freeze or
// after the return is lost, repeated or reordered.
TEST_F(LeafOutageSoakTest, FramesSurviveARelayThatFreezesAndResumes)
{
    const pid_t relayPid = testRelayPid();
    ASSERT_GT(relayPid, 0);
    // Owners outlive the links, which report to them until stopped.
    Owner talkerOwner;
    Owner listenerOwner;
    Events talkerEvents;
    Events listenerEvents;
    auto talker = link({entry("a")}, talkerEvents);
    auto listener = link({entry("l")}, listenerEvents);
    ASSERT_TRUE(connect(*talker, talkerOwner, *listener, listenerOwner, "spurt"));
    Upkeep upkeep({talker.get(), listener.get()});

    FramePump pump(*talker, talkerOwner, listenerOwner, 1);
    pump.start();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= 100; }));
    beginOutage(pump, listenerOwner);
    ASSERT_EQ(0, ::kill(relayPid, SIGSTOP));
    // Both links have a round trip pending when the relay stops answering.
    const bool lost = talkerOwner.waitFor("d1/NoLink", 1, 60000) && listenerOwner.waitFor("d1/NoLink", 1, 60000);
    ASSERT_EQ(0, ::kill(relayPid, SIGCONT));
    ASSERT_TRUE(lost) << "the unanswered round trip ends each link";
    ASSERT_TRUE(talkerOwner.waitFor("c1", 2, 120000)) << "the talker's link comes back";
    ASSERT_TRUE(listenerOwner.waitFor("c1", 2, 120000)) << "the listener's link comes back";
    pump.outageEnds();
    const size_t before = listenerOwner.receivedCount();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= before + 100; }, 60000));
    pump.stop();
    checkFrames(pump, listenerOwner);
    talker->stop();
    listener->stop();
}

// Both links stream over UDP through hops that drop, repeat and reorder
// datagrams both ways: no frame arrives twice, a frame the hops held back
// still arrives and no later than the listener's jitter buffer puts it back
// in place, only the dropped datagrams' frames are missing, and the paths
// stay on UDP throughout.
TEST_F(LeafOutageSoakTest, ImpairedUdpPathsCostOnlyTheDroppedFrames)
{
    ImpairingHop talkerHop(_relay->udpPort);
    ImpairingHop listenerHop(_relay->udpPort);
    ASSERT_NE(0, talkerHop.port);
    ASSERT_NE(0, listenerHop.port);
    // Owners outlive the links, which report to them until stopped.
    Owner talkerOwner;
    Owner listenerOwner;
    Events talkerEvents;
    Events listenerEvents;
    auto talker = link({entry("a")}, talkerEvents, 0, true);
    auto listener = link({entry("l")}, listenerEvents, 0, true);
    ASSERT_TRUE(connect(*talker, talkerOwner, *listener, listenerOwner, "spurt"));
    ASSERT_TRUE(offerUdp("l", listenerHop.port));
    ASSERT_TRUE(offerUdp("a", talkerHop.port));
    // The impairing hop drops probes too: on a busy machine the paths may
    // take several rounds of them, so the wait is the pump's.
    ASSERT_TRUE(TestRelay::waitUntil([&] { return talker->uploadViaUdp() && listener->uploadViaUdp(); }, 60000));

    FramePump pump(*talker, talkerOwner, listenerOwner, 1);
    pump.start();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= 500; }, 60000));
    pump.stop();
    const size_t sent = pump.sent();
    // Every frame the hops passed arrives; the last ones may still be on
    // their way, and the last one held back is held for good.
    const size_t dropped = talkerHop.dropped + listenerHop.dropped;
    TestRelay::waitUntil([&] { return listenerOwner.receivedCount() + dropped + 2 >= sent; });
    const std::vector<uint32_t> got = frameNumbers(listenerOwner);
    const Arrival arrival = judgeArrival(got);
    EXPECT_EQ(0u, arrival.repeated) << "no frame repeated";
    EXPECT_LE(arrival.worstOvertaken, kJitterBufferedFrames)
        << arrival.reordered << " frames arrived after later ones: " << arrival.firstReordered;
    EXPECT_GT(arrival.reordered, 0u) << "the frames held back arrive, late";
    EXPECT_GE(got.size() + dropped + 2, sent) << "only dropped datagrams cost frames";
    EXPECT_TRUE(talker->uploadViaUdp());
    EXPECT_TRUE(listener->uploadViaUdp());
    std::printf("sent %zu, received %zu, reordered %zu, dropped %zu, doubled %zu, swapped %zu\n", sent, got.size(),
                arrival.reordered, dropped, size_t(talkerHop.doubled + listenerHop.doubled),
                size_t(talkerHop.swapped + listenerHop.swapped));
    talker->stop();
    listener->stop();
}

// The UDP path dies towards the listener alone: the relay's datagrams no
// longer reach it while its own still reach the relay.  The listener's
// link gives the path up at its keepalive grace and says so, the relay
// hands it its stream over the link from then on, and when the path
// returns the link says so again and the stream goes back to UDP.
TEST_F(LeafOutageSoakTest, AUdpPathDeadTowardsTheListenerHandsItsStreamToTheLink)
{
    ImpairingHop listenerHop(_relay->udpPort);
    listenerHop.impair = false;
    // Owners outlive the links, which report to them until stopped.
    Owner talkerOwner;
    Owner listenerOwner;
    Events talkerEvents;
    Events listenerEvents;
    auto talker = link({entry("a")}, talkerEvents);
    auto listener = link({entry("l")}, listenerEvents, 0, true);
    ASSERT_TRUE(connect(*talker, talkerOwner, *listener, listenerOwner, "spurt"));
    const int listenerConn = _relay->find("tls", {{"entry", "l"}}).back()["conn"].get<int>();
    ASSERT_TRUE(_relay->control({{"cmd", "media_info"},
                                 {"conn", listenerConn},
                                 {"port", listenerHop.port},
                                 {"keepaliveIntervalSecs", 5}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listener->uploadViaUdp(); }));
    Upkeep upkeep({talker.get(), listener.get()});

    FramePump pump(*talker, talkerOwner, listenerOwner, 1);
    pump.start();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= 50; }));
    EXPECT_FALSE(_relay->find("fan_out", {{"via_udp", false}}).empty());
    beginOutage(pump, listenerOwner);
    listenerHop.blockDown = true;
    ASSERT_TRUE(TestRelay::waitUntil([&] { return !listener->uploadViaUdp(); }, 60000))
        << "the listener gives the silent path up";
    // Until the relay has read the listener's word it goes on sending over
    // the dead path: a frame it sent so is the outage's loss, however
    // recently the listener gave the path up.
    ASSERT_TRUE(_relay->waitFor("udp_switch", {{"conn", listenerConn}, {"enable", false}}));
    pump.outageEnds();
    const size_t atGivingUp = listenerOwner.receivedCount();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= atGivingUp + 50; }))
        << "the relay hands the listener its stream over the link";
    EXPECT_EQ(1u, _relay->find("udp_switch", {{"conn", listenerConn}, {"enable", false}}).size())
        << "told once";

    beginOutage(pump, listenerOwner);
    listenerHop.blockDown = false;
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listener->uploadViaUdp(); }, 60000)) << "the path returns";
    ASSERT_TRUE(_relay->waitFor("udp_switch", {{"conn", listenerConn}, {"enable", true}}, 2));
    pump.outageEnds();
    const size_t atReturn = _relay->find("datagram", {{"dir", "out"}}).size();
    const size_t received = listenerOwner.receivedCount();
    ASSERT_TRUE(TestRelay::waitUntil([&] { return listenerOwner.receivedCount() >= received + 50; }));
    pump.stop();
    checkFrames(pump, listenerOwner, kJitterBufferedFrames);
    EXPECT_GE(_relay->find("datagram", {{"dir", "out"}}).size(), atReturn + 50) << "over UDP again";
    talker->stop();
    listener->stop();
}

} // namespace
