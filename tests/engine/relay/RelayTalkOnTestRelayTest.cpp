// Two engines talking through a relayed group on the real link and the test
// relay (tools/test-relay): the talker's link speaks "tcp", the listener's
// "wss", so the speech crosses both transports and the relay's fan-out on
// its way.  The groups open no datagram socket of their own.  And the first
// packets of a talk spurt leave over the relay as promptly as over
// multicast.

#include "engine/groups/GroupWire.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/RelayTalkSupport.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace
{

class RelayTalkOnTestRelayTest : public RelayTest::RelayTalkTestBase
{
protected:
    void SetUp() override
    {
        RelayTest::RelayTalkTestBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Inside the test's own network namespace, so it starts after it.
        _relay = RelayTest::startTestRelay({"a:tcp:0", "w:wss:0"});
        ASSERT_NE(nullptr, _relay);
    }

    nlohmann::json relayed(const std::string& entry, int protocol)
    {
        return {{"vantors", {RelayTest::testRelayEntry(*_relay, entry, protocol)}}};
    }

    std::unique_ptr<TestRelay::Relay> _relay;
};

TEST_F(RelayTalkOnTestRelayTest, SpeechCrossesTheRelayOverTcpAndWss)
{
    const std::string group = "{relayed}";
    start(listener, 2, group, 7400, nlohmann::json::object(), relayed("w", 1));
    start(talker, 1, group, 7400, nlohmann::json::object(), relayed("a", 0));
    const auto connected = talker.subscriber.texts();
    ASSERT_TRUE(std::any_of(connected.begin(), connected.end(), [&](const std::string& text) {
        return text.find("onGroupConnected|" + group) == 0 && text.find("\"connectionType\":2") != std::string::npos;
    })) << "connected over the relay stream";
    const auto registered = _relay->find("registered", {{"streamId", group}, {"result", "OK"}});
    ASSERT_EQ(2u, registered.size());
    const int listenerConn = registered[0]["conn"].get<int>();
    const int talkerConn = registered[1]["conn"].get<int>();
    EXPECT_EQ(1u, _relay->find("tls", {{"conn", listenerConn}, {"entry", "w"}}).size());
    EXPECT_EQ(1u, _relay->find("tls", {{"conn", talkerConn}, {"entry", "a"}}).size());

    talker.engine->beginGroupTx(group.c_str(), 2, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|" + group); }));
    const auto got = talkAndListen(group);

    // Every stream message came from the talker's link and went to the
    // listener's stream alone.
    const auto fanOut = _relay->find("fan_out");
    for (const auto& event : fanOut) {
        EXPECT_EQ(talkerConn, event["conn"].get<int>()) << "the listener sends nothing";
        EXPECT_EQ(nlohmann::json::array({{listenerConn, registered[0]["serverToken"]}}), event["targets"]);
    }
    EXPECT_GT(fanOut.size(), speech.size() / 160) << "one message per 20 ms frame at least";
    ASSERT_GT(got.size(), speech.size());
    const double snr = GroupTest::segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("engine to engine over the test relay (tcp in, wss out): segmental SNR %.1f dB over %zu samples\n",
                snr, got.size());
    EXPECT_TRUE(NetTest::eventually([&] { return listener.saw("onGroupRxEnded|" + group); }));
}

// The media packets of a talk spurt as one observer sees them arrive, in
// arrival order: 'M' off multicast, or the tag of the relayed stream that
// brought it.  Blobs and transmit-begin notices are left out: only speech
// has a twin on every path.
class ArrivalLog : public IStreamNotifications
{
public:
    void tagStream(uint16_t token, char tag) { _tags[token] = tag; }
    void take(char tag, const uint8_t* data, size_t length)
    {
        RtpHeader rtp;
        const std::span<const uint8_t> bytes(data, length);
        if (!GroupWire::readGroupRtp(bytes, rtp) ||
            (rtp.extension && rtp.extensionProfile == GroupWire::kBlobProfile)) {
            return;
        }
        std::lock_guard<std::mutex> hold(_lock);
        _arrivals.push_back(tag);
    }
    std::string arrivals()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _arrivals;
    }

    void onStreamConnected(Leaf*, uint16_t token) override { _connected.fetch_add(token == 0 ? 0 : 1); }
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
    void onStreamDataReceived(Leaf*, uint16_t token, const uint8_t* data, size_t length) override
    {
        const auto tag = _tags.find(token);
        if (tag != _tags.end()) {
            take(tag->second, data, length);
        }
    }
    size_t connected() const { return _connected.load(); }

private:
    std::map<uint16_t, char> _tags;  // set before the streams connect
    std::atomic<size_t> _connected{0};
    std::mutex _lock;
    std::string _arrivals;
};

// One talker engine speaks each talk spurt into three groups at once, from
// one microphone: one on multicast, one relayed over "tcp" and one over
// "wss".  An observer beside the relay hears all three: the multicast group
// on a socket, the relayed streams through a link of its own.  Each
// relayed packet and its multicast twin leave in the same tick, so every
// spurt arrives whole on every path, and its first relayed packet before
// the multicast packets two ticks behind its twin's.
TEST_F(RelayTalkOnTestRelayTest, FirstRelayedPacketsOfASpurtKeepUpWithMulticast)
{
    constexpr int kPort = 7410;
    constexpr int kSpurts = 6;
    constexpr size_t kFrames = 15;
    // The microphone side hands a spurt's first frames over in one burst
    // of up to five, which leave on every path at once; a relayed packet
    // may trail that burst by a tick on a loaded machine, never by the
    // relay's acknowledgement delay.  A held-back write is late in every
    // spurt alike, while a busy machine (a busy loop on every core) delays
    // one spurt here and there by a few ticks more: the spurt in the middle
    // of them, by how late its first relayed packet came, is judged.
    constexpr size_t kTicksAllowed = 5 + 2;
    const std::string multicast = "{spoken-multicast}";
    const std::string overTcp = "{spoken-tcp}";
    const std::string overWss = "{spoken-wss}";

    NetTest::Peer ear;
    ASSERT_TRUE(ear.bind("0.0.0.0", kPort));
    ear.joinV4("239.1.2.3", "127.0.0.1");
    start(talker, 1, multicast, kPort);
    for (const auto& [relayedId, entry, protocol] :
         {std::tuple<std::string, std::string, int>{overTcp, "a", 0}, {overWss, "w", 1}}) {
        const std::string id = relayedId;
        nlohmann::json group = {
            {"id", id},
            {"type", 1},
            {"interfaceName", "lo"},
            {"rx", {{"address", "239.1.2.3"}, {"port", kPort + 2}}},
            {"tx", {{"address", "239.1.2.3"}, {"port", kPort + 2}}},
            {"audio", {{"inputId", talker.device}, {"outputId", -1}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
        };
        group.merge_patch(relayed(entry, protocol));
        talker.engine->createGroup(group.dump().c_str());
        talker.engine->joinGroup(id.c_str());
        ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupConnected|" + id); }));
    }

    // The observer's link registers both relayed streams under the
    // talker's mission.
    ASSERT_TRUE(NetTest::eventually(
        [&] { return _relay->find("registered", {{"streamId", overWss}, {"result", "OK"}}).size() == 1; }));
    const std::string mission =
        _relay->find("registered", {{"streamId", overTcp}, {"result", "OK"}}).front()["missionId"].get<std::string>();
    ArrivalLog log;
    LeafTest::Events linkEvents;
    Leaf observer(&linkEvents, nullptr, "observer-device", "observer-node");
    ConfigurationObjects::VantorCluster cluster;
    cluster.vantors = {RelayTest::testRelayVantor(*_relay, "a", 0, 5000)};
    ASSERT_TRUE(observer.setClusterConfiguration(cluster));
    const uint16_t tcpToken =
        observer.registerStream(&log, mission.c_str(), overTcp.c_str(), nullptr, 0, nullptr, 0, false, 0);
    const uint16_t wssToken =
        observer.registerStream(&log, mission.c_str(), overWss.c_str(), nullptr, 0, nullptr, 0, false, 0);
    log.tagStream(tcpToken, 'T');
    log.tagStream(wssToken, 'W');
    ASSERT_TRUE(observer.start());
    ASSERT_TRUE(NetTest::eventually([&] { return log.connected() == 2; }));

    std::atomic<bool> listening{true};
    std::thread hear;
    const std::unique_ptr<void, std::function<void(void*)>> stopHearing(&listening, [&](void*) {
        listening.store(false);
        if (hear.joinable()) {
            hear.join();
        }
    });
    hear = std::thread([&] {
        std::string datagram;
        while (listening.load()) {
            if (ear.receive(datagram, 100)) {
                log.take('M', reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
            }
        }
    });
    const auto count = [](const std::string& text, char tag) { return std::count(text.begin(), text.end(), tag); };
    // Per relayed path, the multicast packets that came before its first
    // packet, spurt by spurt.
    std::map<char, std::vector<size_t>> behind;
    std::vector<int16_t> frame(160);
    for (int spurt = 0; spurt < kSpurts; ++spurt) {
        SCOPED_TRACE("spurt " + std::to_string(spurt));
        // The previous spurt arrived whole on every path, so what follows
        // is this spurt's.
        const size_t from = log.arrivals().size();
        for (const std::string& id : {multicast, overTcp, overWss}) {
            const size_t started = talker.count("onGroupTxStarted|" + id);
            talker.engine->beginGroupTx(id.c_str(), 2, 0);
            ASSERT_TRUE(NetTest::eventually([&] { return talker.count("onGroupTxStarted|" + id) > started; }));
        }
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kFrames; ++i) {
            for (size_t n = 0; n < frame.size(); ++n) {
                frame[n] = static_cast<int16_t>(8000 * std::sin(0.3 * static_cast<double>(i * frame.size() + n)));
            }
            EXPECT_EQ(0, talker.engine->audioDeviceWriteBuffer(talker.device, kInstance, frame.data(), 160));
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        for (const std::string& id : {multicast, overTcp, overWss}) {
            talker.engine->endGroupTx(id.c_str());
        }
        // Every path delivers the spurt whole before it is judged.
        ASSERT_TRUE(NetTest::eventually([&] {
            const std::string seen = log.arrivals();
            return count(seen, 'M') > 0 && count(seen, 'M') == count(seen, 'T') &&
                   count(seen, 'M') == count(seen, 'W');
        })) << log.arrivals();
        const std::string seen = log.arrivals().substr(from);
        std::printf("spurt %d arrivals: %s\n", spurt, seen.c_str());
        for (const char tag : {'T', 'W'}) {
            behind[tag].push_back(static_cast<size_t>(count(seen.substr(0, seen.find(tag)), 'M')));
        }
    }
    for (auto& [tag, counts] : behind) {
        ASSERT_EQ(static_cast<size_t>(kSpurts), counts.size());
        std::vector<size_t> sorted = counts;
        std::sort(sorted.begin(), sorted.end());
        std::string all;
        for (const size_t n : counts) {
            all += " " + std::to_string(n);
        }
        EXPECT_LE(sorted[sorted.size() / 2], kTicksAllowed)
            << "multicast packets before the first " << tag << " packet of each spurt:" << all;
    }
    observer.stop();
}

} // namespace
