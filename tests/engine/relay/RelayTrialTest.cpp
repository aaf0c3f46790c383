// Tried as a new user would: two engine processes, each with one relayed
// audio group on the same two-entry relay cluster of the test relay
// (tools/test-relay), one talking and one listening, over "tcp", over
// "wss", over "quic" (entry 0 through the relay's QUIC front) and over
// "tcp" with UDP streaming allowed by the policy and offered by the relay.
// Speech goes across above the SNR floor; the relay taking entry 0 down
// moves both links to entry 1; a restart of that entry has both register
// their streams again, and speech goes across each time.
//
// The relay has one QUIC front, so the QUIC cluster fails over from QUIC to
// a "tcp" entry 1.  With UDP streaming the relay offers a session to every
// new link and its own counters show the speech went over UDP both ways.
//
// Each side is this test binary run again with RelayTrialSide.Run; the
// sides and the trial meet through files in a folder of the trial's: the
// trial asks for a round ("round-N"), the listener says it reads its
// speaker ("listening-N"), the talker says it finished ("talked-N") and the
// listener leaves what it played ("heard-N.raw"); "quit" ends both.

#include "engine/net/QuicVn.hpp"

#include "tests/engine/net/TlsPeers.hpp"
#include "tests/engine/relay/RelayTalkSupport.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{

constexpr const char* kTrialVariable = "CORVEL_RELAY_TRIAL_DIR";
constexpr const char* kRoleVariable = "CORVEL_RELAY_TRIAL_ROLE";
constexpr int kSideWaitMs = 300000;  // a side waits on the trial, which waits on relays and engines
const std::string kGroup = "{trial}";

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Written whole, then renamed, so the other process never reads half.
void publish(const std::string& path, const void* data = nullptr, size_t size = 0)
{
    {
        std::ofstream out(path + ".part", std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::filesystem::rename(path + ".part", path);
}

// One side of the trial, in a process of its own.
class RelayTrialSide : public RelayTest::RelayTalkTestBase
{
protected:
    void SetUp() override
    {
        const char* trial = std::getenv(kTrialVariable);
        const char* role = std::getenv(kRoleVariable);
        if (trial == nullptr || role == nullptr) {
            GTEST_SKIP() << "a side of RelayTrialTest, run by it in a process of its own";
        }
        _trial = trial;
        _talks = std::string(role) == "talker";
        CORVEL_REQUIRE_PROGRAM("openssl");
        identity = EngineTest::makeIdentity(dir);
        speech = GroupTest::readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
    }

    std::string file(const std::string& name) const { return _trial + "/" + name; }
    bool await(const std::string& name) const
    {
        return NetTest::eventually([&] { return exists(file(name)); }, kSideWaitMs);
    }

    std::string _trial;
    bool _talks = false;
};

TEST_F(RelayTrialSide, Run)
{
    const auto groupExtra = nlohmann::json::parse(TestSupport::readFile(file("group.json")));
    const auto policyExtra = nlohmann::json::parse(TestSupport::readFile(file("policy.json")));
    Side& side = _talks ? talker : listener;
    start(side, _talks ? 1 : 2, kGroup, 7400, policyExtra, groupExtra);
    publish(file(_talks ? "talker.ready" : "listener.ready"));
    for (int round = 0;; ++round) {
        const std::string n = std::to_string(round);
        ASSERT_TRUE(NetTest::eventually([&] { return exists(file("quit")) || exists(file("round-" + n)); },
                                        kSideWaitMs));
        if (exists(file("quit"))) {
            break;
        }
        if (_talks) {
            ASSERT_TRUE(await("listening-" + n));
            // The link may just have come back: talk once the group is
            // connected again, as a host waits for onGroupConnected.
            ASSERT_TRUE(NetTest::eventually([&] {
                return side.count("onGroupConnected|" + kGroup) > side.count("onGroupDisconnected|" + kGroup);
            }));
            const size_t started = side.count("onGroupTxStarted|" + kGroup);
            talker.engine->beginGroupTx(kGroup.c_str(), 2, 0);
            ASSERT_TRUE(NetTest::eventually([&] { return side.count("onGroupTxStarted|" + kGroup) > started; }));
            say(kGroup);
            publish(file("talked-" + n));
        } else {
            std::atomic<bool> done{false};
            std::thread watch([&] {
                await("talked-" + n);
                done = true;
            });
            publish(file("listening-" + n));
            const std::vector<int16_t> got = listen(done);
            watch.join();
            publish(file("heard-" + n + ".raw"), got.data(), got.size() * sizeof(int16_t));
        }
    }
}

// How the two links reach the relay: entry 0's protocol (0 "tcp", 1 "wss",
// 2 "quic"), entry 1's, and whether UDP streaming is on.
struct Transport
{
    const char* name;
    int first;
    int second;
    bool udp;
};
void PrintTo(const Transport& transport, std::ostream* out)
{
    *out << transport.name;
}

// The trial itself, in a network namespace of its own that both sides
// share with the relay.
class RelayTrialTest : public NetTest::PrivateNetworkTest, public ::testing::WithParamInterface<Transport>
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        CORVEL_REQUIRE_PROGRAM("openssl");
        const Transport& transport = GetParam();
        const std::string kind = transport.second == 1 ? "wss" : "tcp";
        std::vector<std::string> extra;
        _first = "a";
        if (transport.first == 2) {
            const std::string front = RelayTest::testRelayQuicFront();
            if (front.empty() || !QuicVn::isQuicAvailable()) {
                GTEST_SKIP() << "no QUIC front or no QUIC in this TLS library";
            }
            extra = {"--quic-front", front};
            _first = "quic";
        }
        std::vector<std::string> entries = {"b:" + kind + ":0"};
        if (transport.first != 2) {
            entries.insert(entries.begin(), "a:" + kind + ":0");
        }
        _relay = RelayTest::startTestRelay(entries, extra);
        ASSERT_NE(nullptr, _relay);
        if (transport.first == 2) {
            ASSERT_TRUE(_relay->waitFor("listening", {{"entry", "quic"}}));
        }
        _speech = GroupTest::readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(_speech.empty());
    }
    void TearDown() override
    {
        publish(_dir.file("quit"));
        _talker.reset();
        _listener.reset();
    }

    // A new user's cluster: the two entries in order, the default strategy,
    // a short rollover so that a dead entry is left within the test.
    nlohmann::json group()
    {
        return {{"vantorCluster",
                 {{"connectionStrategy", 0},
                  {"rolloverSecs", 2},
                  {"vantors",
                   {RelayTest::testRelayEntry(*_relay, _first, GetParam().first),
                    RelayTest::testRelayEntry(*_relay, "b", GetParam().second)}}}}};
    }
    nlohmann::json policy() const
    {
        if (!GetParam().udp) {
            return nlohmann::json::object();
        }
        return {{"networking", {{"vnUdpStreaming", {{"enabled", true}}}}}};
    }

    std::unique_ptr<TlsPeers::Child> side(const std::string& role)
    {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        return std::make_unique<TlsPeers::Child>(std::string(kTrialVariable) + "='" + _dir.path() + "' " +
                                                     kRoleVariable + "=" + role + " exec '" + self +
                                                     "' --gtest_filter=RelayTrialSide.Run",
                                                 _dir.file(role + ".out"));
    }

    // What the sides said so far, for failure messages.
    std::string sides() const
    {
        std::string out;
        for (const std::string role : {"listener", "talker"}) {
            out += "--- " + role + "\n" + TlsPeers::readAll(_dir.file(role + ".out")) +
                   TlsPeers::readAll(_dir.file(role + ".out.err"));
        }
        return out;
    }

    // The entry a relay connection came in on (the QUIC front's links are
    // bridged, not accepted).
    std::string entryOf(const nlohmann::json& conn)
    {
        const std::vector<nlohmann::json> accepted = _relay->find("accepted", {{"conn", conn}});
        if (!accepted.empty()) {
            return accepted.front()["entry"].get<std::string>();
        }
        return _relay->find("quic", {{"conn", conn}}).empty() ? std::string() : "quic";
    }
    // The connections of the group's accepted registrations on one entry,
    // in the order they registered.
    std::vector<int> registeredConns(const std::string& entry)
    {
        std::vector<int> conns;
        for (const auto& registered : _relay->find("registered", {{"streamId", kGroup}, {"result", "OK"}})) {
            if (entryOf(registered["conn"]) == entry) {
                conns.push_back(registered["conn"].get<int>());
            }
        }
        return conns;
    }
    size_t registeredOn(const std::string& entry) { return registeredConns(entry).size(); }

    // With UDP streaming: the relay offers a session to each link that
    // registered on entry and has none yet, and each link's streamer comes
    // up and announces the live path over its link (enableUdpStreaming).
    void offerUdp(const std::string& entry)
    {
        if (!GetParam().udp) {
            return;
        }
        for (const int conn : registeredConns(entry)) {
            if (!_relay->find("udp_session", {{"conn", conn}}).empty()) {
                continue;
            }
            const auto answer = _relay->control({{"cmd", "media_info"}, {"conn", conn}});
            ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
            ASSERT_TRUE(_relay->waitFor("udp_switch", {{"conn", conn}, {"enable", true}})) << sides();
            EXPECT_EQ(0u, _relay->find("udp_switch", {{"conn", conn}, {"enable", false}}).size());
        }
    }
    // Stream messages the relay fanned out so far, by the path they came on.
    size_t fannedOut(bool viaUdp) { return _relay->find("fan_out", {{"via_udp", viaUdp}}).size(); }
    size_t datagramsToLinks() { return _relay->find("datagram", {{"dir", "out"}, {"op", 0}}).size(); }

    // One round of speech; the segmental SNR of what the listener played.
    // With UDP streaming the round's media crosses the relay over UDP, up
    // from the talker and down to the listener.
    double round(int n)
    {
        const std::string heard = _dir.file("heard-" + std::to_string(n) + ".raw");
        const size_t overLinkBefore = fannedOut(false);
        const size_t overUdpBefore = fannedOut(true);
        const size_t downBefore = datagramsToLinks();
        publish(_dir.file("round-" + std::to_string(n)));
        if (!NetTest::eventually([&] { return exists(heard); }, 120000)) {
            ADD_FAILURE() << "round " << n << " heard nothing\n" << sides();
            return 0;
        }
        const std::vector<int16_t> got = GroupTest::readRaw(heard);
        EXPECT_GT(got.size(), _speech.size()) << "round " << n;
        const double snr = GroupTest::segmentalSnrDb(_speech, got);
        const size_t overUdp = fannedOut(true) - overUdpBefore;
        const size_t overLink = fannedOut(false) - overLinkBefore;
        std::printf("relay trial over %s, round %d: segmental SNR %.1f dB over %zu samples; stream messages "
                    "up over UDP %zu, over the link %zu, down over UDP %zu\n",
                    GetParam().name, n, snr, got.size(), overUdp, overLink, datagramsToLinks() - downBefore);
        if (GetParam().udp) {
            // Media goes over UDP; what the group keeps off UDP (its blobs,
            // the transmit-begin notices) stays on the link.
            EXPECT_GT(overUdp, 50u) << "round " << n;
            EXPECT_LT(overLink, overUdp) << "round " << n;
            EXPECT_GE(datagramsToLinks() - downBefore, overUdp) << "round " << n;
        } else {
            EXPECT_EQ(0u, overUdp) << "round " << n;
        }
        return snr;
    }

    static constexpr double kSnrFloorDb = 25.0;

    TestSupport::TempDir _dir;
    std::string _first;  // the relay's name of entry 0
    std::unique_ptr<TestRelay::Relay> _relay;
    std::vector<int16_t> _speech;
    std::unique_ptr<TlsPeers::Child> _listener;
    std::unique_ptr<TlsPeers::Child> _talker;
};

TEST_P(RelayTrialTest, TwoEngineProcessesTalkFailOverAndRegisterAgain)
{
    {
        std::ofstream out(_dir.file("group.json"));
        out << group().dump();
        std::ofstream policyOut(_dir.file("policy.json"));
        policyOut << policy().dump();
    }
    _listener = side("listener");
    _talker = side("talker");
    ASSERT_TRUE(NetTest::eventually(
        [&] { return exists(_dir.file("listener.ready")) && exists(_dir.file("talker.ready")); }, 120000))
        << sides();
    ASSERT_EQ(2u, registeredOn(_first)) << "both on the first entry";
    offerUdp(_first);
    EXPECT_GT(round(0), kSnrFloorDb);

    // The relay takes entry 0 down with its links: both move to entry 1.
    auto answer = _relay->control({{"cmd", "stop"}, {"entry", _first}, {"links", true}});
    ASSERT_EQ(2, answer.value("links_closed", -1)) << answer.dump();
    ASSERT_TRUE(NetTest::eventually([&] { return registeredOn("b") == 2; }, 120000)) << sides();
    EXPECT_EQ(2u, registeredOn(_first));
    offerUdp("b");
    EXPECT_GT(round(1), kSnrFloorDb);

    // Entry 1 restarts: both links come back and register again.
    answer = _relay->control({{"cmd", "restart"}, {"entry", "b"}});
    ASSERT_EQ(2, answer.value("links_closed", -1)) << answer.dump();
    ASSERT_TRUE(NetTest::eventually([&] { return registeredOn("b") == 4; }, 120000)) << sides();
    offerUdp("b");
    EXPECT_GT(round(2), kSnrFloorDb);

    publish(_dir.file("quit"));
    ASSERT_TRUE(NetTest::eventually([&] { return occurrences(sides(), "[==========] 1 test from") == 2; }, 120000))
        << sides();
    EXPECT_EQ(2u, occurrences(sides(), "[  PASSED  ] 1 test.")) << sides();
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayTrialTest,
                         ::testing::Values(Transport{"tcp", 0, 0, false}, Transport{"wss", 1, 1, false},
                                           Transport{"quic", 2, 0, false}, Transport{"tcp_udp", 0, 0, true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

} // namespace
