// Two engines talking through a relayed group on the real link and the test
// relay (tools/test-relay): the talker's link speaks "tcp", the listener's
// "wss", so the speech crosses both transports and the relay's fan-out on
// its way.  The groups open no datagram socket of their own.

#include "tests/engine/relay/RelayTalkSupport.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <algorithm>
#include <cstdio>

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

} // namespace
