// Two engines talking through a relayed group on the real links and the
// test relay (tools/test-relay) while the talker's relay entry restarts in
// the middle of one long transmission: the talker's group registers again
// and keeps sending on the new link, and the listener plays what the relay
// hands it after the restart as it did before, with no transmission ended
// or failed on the way.

#include "tests/engine/relay/RelayTalkSupport.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

namespace
{

class RelayTalkOutageTest : public RelayTest::RelayTalkTestBase
{
protected:
    void SetUp() override
    {
        RelayTest::RelayTalkTestBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        _relay = RelayTest::startTestRelay({"a:tcp:0", "l:tcp:0"});
        ASSERT_NE(nullptr, _relay);
    }

    nlohmann::json relayed(const std::string& entry, int protocol)
    {
        return {{"vantors", {RelayTest::testRelayEntry(*_relay, entry, protocol)}}};
    }
    // Stream messages the relay handed the listener's link from one talker
    // link.
    size_t forwarded(int fromConn, int toConn)
    {
        size_t n = 0;
        for (const auto& event : _relay->find("fan_out", {{"conn", fromConn}})) {
            for (const auto& target : event["targets"]) {
                n += target[0].get<int>() == toConn ? 1 : 0;
            }
        }
        return n;
    }

    std::unique_ptr<TestRelay::Relay> _relay;
};

TEST_F(RelayTalkOutageTest, ARestartMidTransmissionLosesOnlyTheOutage)
{
    const std::string group = "{outage}";
    start(listener, 2, group, 7400, nlohmann::json::object(), relayed("l", 0));
    start(talker, 1, group, 7400, nlohmann::json::object(), relayed("a", 0));
    const auto registered = _relay->find("registered", {{"streamId", group}, {"result", "OK"}});
    ASSERT_EQ(2u, registered.size());
    const int listenerConn = registered[0]["conn"].get<int>();
    const int firstTalkerConn = registered[1]["conn"].get<int>();

    talker.engine->beginGroupTx(group.c_str(), 2, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|" + group); }));

    // A 600 Hz tone at a host's 20 ms pace until told to stop.
    std::atomic<bool> talking{true};
    std::thread mouth([&] {
        std::vector<int16_t> frame(160);
        size_t sample = 0;
        auto next = std::chrono::steady_clock::now();
        while (talking) {
            for (int16_t& value : frame) {
                value = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 600.0 * double(sample++) / 8000.0));
            }
            talker.engine->audioDeviceWriteBuffer(talker.device, kInstance, frame.data(), frame.size());
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    // The listener's host at its 10 ms pace; blocks played (not silent)
    // before and after the restart.
    std::atomic<bool> listening{true};
    std::atomic<bool> restarted{false};
    std::atomic<size_t> playedBefore{0};
    std::atomic<size_t> playedAfter{0};
    std::thread ear([&] {
        std::vector<int16_t> block(80);
        auto next = std::chrono::steady_clock::now();
        while (listening) {
            const int n = listener.engine->audioDeviceReadBuffer(listener.device, kInstance, block.data(), block.size());
            const bool loud = n > 0 && std::any_of(block.begin(), block.begin() + n,
                                                   [](int16_t value) { return std::abs(value) > 1000; });
            if (loud) {
                ++(restarted ? playedAfter : playedBefore);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    const bool heard = NetTest::eventually([&] { return playedBefore >= 200; }, 30000);
    restarted = true;
    const bool restartedOk = heard && _relay->control({{"cmd", "restart"}, {"entry", "a"}})["ok"].get<bool>();
    const bool back = restartedOk && NetTest::eventually([&] { return talker.count("onGroupConnected|" + group) >= 2; }, 60000);
    int secondTalkerConn = -1;
    if (back) {
        const auto again = _relay->find("registered", {{"streamId", group}, {"result", "OK"}});
        secondTalkerConn = again.back()["conn"].get<int>();
    }
    const bool flowing = back && NetTest::eventually([&] { return forwarded(secondTalkerConn, listenerConn) >= 300; }, 60000);
    talking = false;
    mouth.join();
    talker.engine->endGroupTx(group.c_str());
    NetTest::eventually([&] { return listener.saw("onGroupRxEnded|" + group); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    listening = false;
    ear.join();
    ASSERT_TRUE(heard) << "the listener played the tone before the restart";
    ASSERT_TRUE(back) << "the talker's group is connected again";
    ASSERT_TRUE(flowing) << "the talker sends on the new link";

    EXPECT_EQ(0u, talker.count("onGroupTxFailed|" + group));
    EXPECT_EQ(1u, talker.count("onGroupTxEnded|" + group)) << "the transmission ends once, when the host ends it";
    const size_t before = forwarded(firstTalkerConn, listenerConn);
    const size_t after = forwarded(secondTalkerConn, listenerConn);
    // Each forwarded 20 ms frame is two 10 ms blocks played; the jitter
    // buffer's start and end of each run of frames may cost a few.
    std::printf("frames forwarded before %zu after %zu; loud blocks played before %zu after %zu\n", before, after,
                size_t(playedBefore), size_t(playedAfter));
    EXPECT_GE(playedAfter + 40, 2 * after) << "the listener plays what the relay hands it after the restart";
}

} // namespace
