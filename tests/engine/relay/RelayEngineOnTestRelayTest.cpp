// The engine's shared relay links as the engine makes them (no link factory:
// the real link) against the test relay (tools/test-relay): groups of one
// cluster share one connection, a join registers its stream and a leave
// unregisters it, the idle stop ends the connection, stream messages go out
// and come in through the relay, and the link events reach the subscriber
// with the link's own JSON.  The fake-link suites next to this one keep what
// a relay cannot be made to show (exact call order, events raised at will,
// the blocked main queue).

#include "tests/engine/relay/RelayEngineTestSupport.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <cstdio>

namespace
{

using Json = nlohmann::json;

class RelayEngineOnTestRelayTest : public RelayTest::RelayEngineBase
{
protected:
    void SetUp() override
    {
        RelayTest::RelayEngineBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        _relay = RelayTest::startTestRelay({"a:tcp:0", "w:wss:0"});
        ASSERT_NE(nullptr, _relay);
        _engine->setMissionId("mission-7");
        GroupTest::settle(*_engine);
    }
    void TearDown() override
    {
        RelayTest::RelayEngineBase::TearDown();
        Leaf::setNetworkOnline(true);
    }

    void createOn(const std::string& id, const std::string& entry, int protocol)
    {
        create(id, {{"vantors", {RelayTest::testRelayEntry(*_relay, entry, protocol)}}});
        GroupTest::settle(*_engine);
    }
    bool sawEvent(const std::string& name, const std::string& id, size_t n = 1)
    {
        return TestRelay::waitUntil([&] {
            size_t found = 0;
            for (const std::string& text : eventsFor(id)) {
                found += text.rfind(name + "|" + id + "|", 0) == 0 ? 1 : 0;
            }
            return found >= n;
        });
    }
    // The relay's server token for a stream id, 0 before it is registered.
    int serverToken(const std::string& streamId)
    {
        const auto found = _relay->find("registered", {{"streamId", streamId}, {"result", "OK"}});
        return found.empty() ? 0 : found.back()["serverToken"].get<int>();
    }
    static Json report(const std::string& text)
    {
        return Json::parse(text.substr(text.find('{')))["groupConnectionDetail"];
    }

    std::unique_ptr<TestRelay::Relay> _relay;
};

// Two groups of one cluster share one link: one connection, one hello, one
// registration each under the engine's mission; the relay's acceptance is
// what connects the groups.  Leaving unregisters; the last leave idles the
// link and housekeeping past the idle time ends the connection; the next
// join connects and registers again.
TEST_F(RelayEngineOnTestRelayTest, OneLinkCarriesTheClusterFromJoinToIdleStop)
{
    createOn("A", "a", 0);
    createOn("B", "a", 0);
    ASSERT_EQ(1u, links().size());
    join("A");
    join("B");
    ASSERT_TRUE(sawEvent("onGroupConnected", "A"));
    ASSERT_TRUE(sawEvent("onGroupConnected", "B"));
    const std::string peer = "127.0.0.1:" + std::to_string(_relay->port("a"));
    for (const std::string id : {"A", "B"}) {
        std::string connected;
        for (const std::string& text : eventsFor(id)) {
            connected = text.rfind("onGroupConnected|", 0) == 0 ? text : connected;
        }
        EXPECT_EQ((Json{{"id", id}, {"connectionType", 2}, {"peer", peer}, {"asFailover", false}, {"reason", ""}}),
                  report(connected));
    }
    EXPECT_EQ(1u, _relay->find("tls").size()) << "one connection for the cluster";
    EXPECT_EQ(1u, _relay->find("message", {{"dir", "in"}, {"op", 19}}).size()) << "one hello";
    const int conn = _relay->find("tls").front()["conn"].get<int>();
    EXPECT_EQ(1u, _relay->find("registered", {{"conn", conn}, {"missionId", "mission-7"}, {"streamId", "A"}}).size());
    EXPECT_EQ(1u, _relay->find("registered", {{"conn", conn}, {"missionId", "mission-7"}, {"streamId", "B"}}).size());

    leave("A");
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 3}, {"json", {{"serverToken", serverToken("A")}}}}));
    EXPECT_TRUE(_relay->find("closed", {{"conn", conn}}).empty()) << "B still joins through the link";

    leave("B");
    ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 3}, {"json", {{"serverToken", serverToken("B")}}}}));
    _nowMs += Engine::kRelayLinkIdleMs - 1;
    housekeep();
    EXPECT_TRUE(links()[0].running) << "an idle link keeps its connection until its time";
    _nowMs += 1;
    housekeep();
    EXPECT_FALSE(links()[0].running);
    ASSERT_TRUE(_relay->waitFor("closed", {{"conn", conn}}));

    join("A");
    ASSERT_TRUE(sawEvent("onGroupConnected", "A", 2));
    EXPECT_EQ(2u, _relay->find("tls").size()) << "the next join connects again";
    EXPECT_EQ(2u, _relay->find("registered", {{"streamId", "A"}, {"result", "OK"}}).size());
}

// Over both transports: a raw send leaves as one stream message under the
// group's server token with its bytes as they are, and a stream message the
// relay sends under that token reaches the group like a datagram.
TEST_F(RelayEngineOnTestRelayTest, StreamMessagesGoOutAndComeInThroughTheRelay)
{
    for (const auto& [entry, protocol] : {std::pair<std::string, int>{"a", 0}, {"w", 1}}) {
        SCOPED_TRACE(entry);
        const std::string id = "G" + entry;
        createOn(id, entry, protocol);
        join(id);
        ASSERT_TRUE(sawEvent("onGroupConnected", id));
        const int token = serverToken(id);
        ASSERT_NE(0, token);
        const int conn = _relay->find("registered", {{"streamId", id}}).back()["conn"].get<int>();

        uint8_t* buffer = new uint8_t[5]{0x10, 0x20, 0x30, 0x40, 0x50};
        _engine->sendGroupRaw(id.c_str(), buffer, 5, "{}");
        ASSERT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 9}, {"token", token}, {"data", "1020304050"}}));
        EXPECT_EQ(1u, _relay->find("message", {{"conn", conn}, {"dir", "in"}, {"op", 9}}).size());

        char hex[8];
        std::snprintf(hex, sizeof(hex), "%04X", token);
        ASSERT_TRUE(_relay->control({{"cmd", "inject"}, {"conn", conn}, {"op", 9},
                                     {"hex", std::string(hex) + "A1B2C3D4"}})["ok"].get<bool>());
        ASSERT_TRUE(sawEvent("onGroupRawReceived", id));
        size_t heard = 0;
        for (const auto& event : _subscriber.events()) {
            if (event.text.rfind("onGroupRawReceived|" + id + "|", 0) == 0) {
                EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}), event.payload);
                ++heard;
            }
        }
        EXPECT_EQ(1u, heard);
        EXPECT_EQ(1u, GroupTest::onMainQueue(*_engine, [&] { return _engine->getGroup(id)->rxTraffic().packets; }));
        leave(id);
    }
}

// The link's own events reach the Vantor subscriber with the link's JSON:
// connecting, connected with its time, and a relay that ends the link gives
// disconnected with the link's reason and the pause before the next try;
// the groups hear NoLink and, once the link is back, connected again.
TEST_F(RelayEngineOnTestRelayTest, LinkEventsReachTheSubscriberWithTheLinksJson)
{
    createOn("G", "w", 1);
    join("G");
    ASSERT_TRUE(sawEvent("onGroupConnected", "G"));
    ASSERT_TRUE(TestRelay::waitUntil([&] { return _vantor.count("onVnLeafConnected|127.0.0.1|") == 1; }));
    const auto detailOf = [](const std::string& text) {
        return Json::parse(text.substr(text.find('{')))["vantorConnectionDetail"];
    };
    std::vector<std::string> texts = _vantor.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(0u, texts[0].rfind("onVnLeafConnecting|127.0.0.1|", 0)) << texts[0];
    EXPECT_EQ(0u, texts[1].rfind("onVnLeafConnected|127.0.0.1|", 0)) << texts[1];
    const Json detail = detailOf(texts[1]);
    EXPECT_EQ(links()[0].leaf->leafId(), detail["internalId"]);
    EXPECT_EQ("127.0.0.1", detail["host"]);
    EXPECT_EQ(_relay->port("w"), detail["port"]);
    EXPECT_EQ("wss", detail["protocol"]);
    EXPECT_TRUE(detail.contains("connectMs"));

    const int conn = _relay->find("tls").back()["conn"].get<int>();
    ASSERT_TRUE(_relay->control({{"cmd", "close"}, {"conn", conn}})["ok"].get<bool>());
    ASSERT_TRUE(sawEvent("onGroupDisconnected", "G"));
    ASSERT_TRUE(TestRelay::waitUntil([&] { return _vantor.count("onVnLeafDisconnected|127.0.0.1|") == 1; }));
    std::string disconnected;
    for (const std::string& text : _vantor.texts()) {
        disconnected = text.rfind("onVnLeafDisconnected|", 0) == 0 ? text : disconnected;
    }
    EXPECT_EQ(3, detailOf(disconnected)["reason"]) << disconnected;
    std::string lost;
    for (const std::string& text : eventsFor("G")) {
        lost = text.rfind("onGroupDisconnected|", 0) == 0 ? text : lost;
    }
    EXPECT_EQ("NoLink", report(lost)["reason"]);

    // The platform's network coming back cuts the pause short.
    _engine->platformNotifyChanges("[\"CORVEL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE\"]");
    ASSERT_TRUE(sawEvent("onGroupConnected", "G", 2));
    EXPECT_EQ(2u, _vantor.count("onVnLeafConnected|127.0.0.1|"));
    EXPECT_EQ(2u, _relay->find("registered", {{"streamId", "G"}, {"result", "OK"}}).size());
}

// The engine's stop ends the connection of every link, one per cluster,
// over either transport, and the links are gone.
TEST_F(RelayEngineOnTestRelayTest, TheEngineStopEndsEveryLinksConnection)
{
    ASSERT_TRUE(_engine->start());
    createOn("A", "a", 0);
    createOn("W", "w", 1);
    ASSERT_EQ(2u, links().size());
    join("A");
    join("W");
    ASSERT_TRUE(sawEvent("onGroupConnected", "A"));
    ASSERT_TRUE(sawEvent("onGroupConnected", "W"));
    const auto connections = _relay->find("tls");
    ASSERT_EQ(2u, connections.size());
    _engine->stop();
    for (const auto& connection : connections) {
        EXPECT_TRUE(_relay->waitFor("closed", {{"conn", connection["conn"]}})) << connection["entry"];
    }
    EXPECT_TRUE(links().empty());
    EXPECT_EQ(2u, _relay->find("tls").size()) << "nothing connects after the stop";
}

} // namespace
