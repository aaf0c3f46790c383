// Tried as a new user would: two engine processes, each with one relayed
// audio group on the same two-entry relay cluster of the test relay
// (tools/test-relay), one talking and one listening, over "tcp" and over
// "wss".  Speech goes across above the SNR floor; the relay taking entry 0
// down moves both links to entry 1; a restart of that entry has both
// register their streams again, and speech goes across each time.
//
// Each side is this test binary run again with RelayTrialSide.Run; the
// sides and the trial meet through files in a folder of the trial's: the
// trial asks for a round ("round-N"), the listener says it reads its
// speaker ("listening-N"), the talker says it finished ("talked-N") and the
// listener leaves what it played ("heard-N.raw"); "quit" ends both.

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
    Side& side = _talks ? talker : listener;
    start(side, _talks ? 1 : 2, kGroup, 7400, nlohmann::json::object(), groupExtra);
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

// The trial itself, in a network namespace of its own that both sides
// share with the relay.
class RelayTrialTest : public NetTest::PrivateNetworkTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        CORVEL_REQUIRE_PROGRAM("openssl");
        const std::string kind = GetParam() == 1 ? "wss" : "tcp";
        _relay = RelayTest::startTestRelay({"a:" + kind + ":0", "b:" + kind + ":0"});
        ASSERT_NE(nullptr, _relay);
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
                   {RelayTest::testRelayEntry(*_relay, "a", GetParam()),
                    RelayTest::testRelayEntry(*_relay, "b", GetParam())}}}}};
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

    // The group's accepted registrations on links of one entry.
    size_t registeredOn(const std::string& entry)
    {
        size_t n = 0;
        for (const auto& registered : _relay->find("registered", {{"streamId", kGroup}, {"result", "OK"}})) {
            n += _relay->find("accepted", {{"conn", registered["conn"]}, {"entry", entry}}).size();
        }
        return n;
    }

    // One round of speech; the segmental SNR of what the listener played.
    double round(int n)
    {
        const std::string heard = _dir.file("heard-" + std::to_string(n) + ".raw");
        publish(_dir.file("round-" + std::to_string(n)));
        if (!NetTest::eventually([&] { return exists(heard); }, 120000)) {
            ADD_FAILURE() << "round " << n << " heard nothing\n" << sides();
            return 0;
        }
        const std::vector<int16_t> got = GroupTest::readRaw(heard);
        EXPECT_GT(got.size(), _speech.size()) << "round " << n;
        const double snr = GroupTest::segmentalSnrDb(_speech, got);
        std::printf("relay trial over %s, round %d: segmental SNR %.1f dB over %zu samples\n",
                    GetParam() == 1 ? "wss" : "tcp", n, snr, got.size());
        return snr;
    }

    static constexpr double kSnrFloorDb = 25.0;

    TestSupport::TempDir _dir;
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
    }
    _listener = side("listener");
    _talker = side("talker");
    ASSERT_TRUE(NetTest::eventually(
        [&] { return exists(_dir.file("listener.ready")) && exists(_dir.file("talker.ready")); }, 120000))
        << sides();
    ASSERT_EQ(2u, registeredOn("a")) << "both on the first entry";
    EXPECT_GT(round(0), kSnrFloorDb);

    // The relay takes entry 0 down with its links: both move to entry 1.
    auto answer = _relay->control({{"cmd", "stop"}, {"entry", "a"}, {"links", true}});
    ASSERT_EQ(2, answer.value("links_closed", -1)) << answer.dump();
    ASSERT_TRUE(NetTest::eventually([&] { return registeredOn("b") == 2; }, 120000)) << sides();
    EXPECT_EQ(2u, registeredOn("a"));
    EXPECT_GT(round(1), kSnrFloorDb);

    // Entry 1 restarts: both links come back and register again.
    answer = _relay->control({{"cmd", "restart"}, {"entry", "b"}});
    ASSERT_EQ(2, answer.value("links_closed", -1)) << answer.dump();
    ASSERT_TRUE(NetTest::eventually([&] { return registeredOn("b") == 4; }, 120000)) << sides();
    EXPECT_GT(round(2), kSnrFloorDb);

    publish(_dir.file("quit"));
    ASSERT_TRUE(NetTest::eventually([&] { return occurrences(sides(), "[==========] 1 test from") == 2; }, 120000))
        << sides();
    EXPECT_EQ(2u, occurrences(sides(), "[  PASSED  ] 1 test.")) << sides();
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayTrialTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 1 ? "wss" : "tcp"; });

} // namespace
