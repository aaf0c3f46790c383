// Groups over relay streams, through a real engine with the tests' own
// links: the registration a join makes, the connection reports that follow
// the stream, sends through the stream, stream data received like a
// datagram, leave and rejoin; the link events the engine forwards; and the
// rule that nothing on a link's queue waits for the engine's main queue.

#include "tests/engine/relay/RelayEngineTestSupport.hpp"

#include "tests/engine/net/NetTestSupport.hpp"

#include <future>
#include <thread>

namespace
{

using RelayTest::RelayEngineTest;
using RelayTest::TestLeaf;

// Plays the relay by hand: a join registers the stream with the TestLeaf, and the test then raises
// stream events for the token of that registration, 1 for the first join. After raising events a
// test settles the engine before it reads what the subscriber heard.
class RelayGroupStreamTest : public RelayEngineTest
{
protected:
    void SetUp() override
    {
        RelayEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Has to come before the join, since the registration carries the mission id.
        _engine->setMissionId("mission-7");
    }

    // The connection report of an event text "name|id|json".
    static nlohmann::json report(const std::string& text)
    {
        // Parses from the first brace on, so the name and id must not contain one; a text with no
        // brace makes substr throw.
        return nlohmann::json::parse(text.substr(text.find('{')))["groupConnectionDetail"];
    }

    // The name is matched together with its separator, so a longer event name that starts the same
    // way is not counted. The order of the events is kept.
    std::vector<std::string> eventsNamed(const std::string& name, const std::string& id)
    {
        std::vector<std::string> found;
        for (const std::string& text : eventsFor(id)) {
            if (text.rfind(name + "|", 0) == 0) {
                found.push_back(text);
            }
        }
        return found;
    }

    // The two directions differ in address and port, so a registration that swapped them would not
    // match.
    const nlohmann::json kRx = {{"address", "239.9.9.1"}, {"port", 6001}};
    const nlohmann::json kTx = {{"address", "239.9.9.2"}, {"port", 6002}};
};

TEST_F(RelayGroupStreamTest, JoinRegistersTheStreamAndLeaveUnregistersIt)
{
    createRelayGroup("G", 7443, {{"rx", kRx}, {"tx", kTx}, {"securityLevel", 2}});
    join("G");
    // The order of the keys here does not matter: nlohmann::json keeps object keys sorted, so
    // dump() gives the same text as a registration with equal content.
    const nlohmann::json keys = {{"missionId", "mission-7"},
                                 {"streamId", "G"},
                                 {"clientToken", 1},
                                 {"multicastReflectRxAddress", "239.9.9.1"},
                                 {"multicastReflectRxPort", 6001},
                                 {"multicastReflectTxAddress", "239.9.9.2"},
                                 {"multicastReflectTxPort", 6002},
                                 {"forwardToUnicastMesh", true},
                                 {"securityLevel", 2}};
    // The whole journal is compared, so an extra start or a second registration would fail here
    // too.
    EXPECT_EQ((std::vector<std::string>{"L0:start", "L0:register" + keys.dump()}), _links.snapshot())
        << "the link is started before the stream is registered";
    EXPECT_EQ(Group::kConnectionRelay, GroupTest::onMainQueue(*_engine, [&] {
                  return _engine->getGroup("G")->connectionMode();
              }));
    EXPECT_EQ(1, links()[0].joinedUses);
    EXPECT_TRUE(eventsNamed("onGroupConnected", "G").empty()) << "not connected before the relay accepts";

    leave("G");
    EXPECT_EQ("L0:unregister(1)", _links.snapshot().back());
    EXPECT_EQ(0, links()[0].joinedUses);
    // With no joined use left the link gets an idle deadline instead of being stopped at once;
    // that is why the rejoin below finds it running.
    EXPECT_NE(0u, links()[0].idleDeadlineMs);
    EXPECT_EQ(0u, link(0)->streamCount());

    join("G");
    // The second registration gets a new client token, 2, so events for the first stream can be
    // told from those for the second.
    EXPECT_NE(std::string::npos, _links.snapshot().back().find("\"clientToken\":2"))
        << "a rejoin registers again";
    // The cast to Leaf* comes first because the log line holds the address of the Leaf part, which
    // need not equal that of the TestLeaf object.
    char starting[64];
    std::snprintf(starting, sizeof(starting), "{%p} starting", static_cast<void*>(static_cast<Leaf*>(link(0))));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Leaf", starting)) << "the link was still running";
    EXPECT_EQ(0u, _links.count("L0:stop"));
}

TEST_F(RelayGroupStreamTest, ConnectionReportsFollowTheStream)
{
    createRelayGroup("G");
    join("G");
    ASSERT_TRUE(link(0)->reportStreamConnected(1));
    GroupTest::settle(*_engine);
    auto connected = eventsNamed("onGroupConnected", "G");
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ((nlohmann::json{{"id", "G"}, {"connectionType", 2}, {"peer", "relay-a:7443"}, {"asFailover", false},
                              {"reason", ""}}),
              report(connected[0]));
    EXPECT_EQ(Group::kStateConnected,
              GroupTest::onMainQueue(*_engine, [&] { return _engine->getGroup("G")->relayConnectionState(); }));

    // The link reports the loss while the group stays joined, so the report keeps the peer and
    // adds the reason, and the connection state falls back to 0.
    ASSERT_TRUE(link(0)->reportStreamDisconnected(1, IStreamNotifications::NoLink));
    GroupTest::settle(*_engine);
    auto disconnected = eventsNamed("onGroupDisconnected", "G");
    ASSERT_EQ(1u, disconnected.size());
    EXPECT_EQ((nlohmann::json{{"id", "G"}, {"connectionType", 2}, {"peer", "relay-a:7443"}, {"asFailover", false},
                              {"reason", "NoLink"}}),
              report(disconnected[0]));
    EXPECT_EQ(0, GroupTest::onMainQueue(*_engine, [&] { return _engine->getGroup("G")->relayConnectionState(); }));

    // Leaving reports left and disconnected once; the unregistration's own
    // stream event finds the stream given back and reports nothing more.
    ASSERT_TRUE(link(0)->reportStreamConnected(1));
    GroupTest::settle(*_engine);
    // Drops the events up to here, so the comparison below sees what the leave alone causes.
    _subscriber.clear();
    leave("G");
    // The JSON part is empty here, unlike the report after a lost link; "(null)" stands for the
    // leave event's missing text.
    EXPECT_EQ((std::vector<std::string>{"onGroupLeft|G|(null)", "onGroupDisconnected|G|"}), eventsFor("G"));
    // A late event for the old token changes nothing either.
    ASSERT_TRUE(link(0)->reportStreamConnected(1));
    GroupTest::settle(*_engine);
    // Still the two events of the leave: token 1 no longer belongs to a stream of the group.
    EXPECT_EQ(2u, eventsFor("G").size());
}

TEST_F(RelayGroupStreamTest, SendsGoThroughTheStreamAndStreamDataIsReceivedLikeADatagram)
{
    createRelayGroup("G");
    join("G");
    ASSERT_TRUE(link(0)->reportStreamConnected(1));
    GroupTest::settle(*_engine);

    const std::vector<uint8_t> payload = {0x10, 0x20, 0x30, 0x40, 0x50};
    // The array is made with new[] and not freed here after it is handed to sendGroupRaw; payload
    // keeps its own copy of the bytes for the comparison below.
    uint8_t* buffer = new uint8_t[payload.size()];
    std::copy(payload.begin(), payload.end(), buffer);
    _engine->sendGroupRaw("G", buffer, payload.size(), "{}");
    GroupTest::settle(*_engine);
    auto sent = _links.sentMessages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(1, sent[0].token);
    EXPECT_EQ(payload, sent[0].bytes);
    EXPECT_FALSE(sent[0].udpAllowed) << "raw payloads are not media";

    const std::vector<uint8_t> inbound = {0xA1, 0xB2, 0xC3, 0xD4};
    ASSERT_TRUE(link(0)->deliverStreamData(1, inbound));
    // Polls for the event rather than settling once, as the received data may reach the subscriber
    // later.
    ASSERT_TRUE(NetTest::eventually([&] { return !eventsNamed("onGroupRawReceived", "G").empty(); }));
    // Without this flag the loop would pass when no event matched.
    bool heard = false;
    for (const auto& event : _subscriber.events()) {
        if (event.text.rfind("onGroupRawReceived|G|", 0) == 0) {
            EXPECT_EQ(inbound, event.payload);
            heard = true;
        }
    }
    EXPECT_TRUE(heard);
    EXPECT_EQ(1u, GroupTest::onMainQueue(*_engine, [&] { return _engine->getGroup("G")->rxTraffic().packets; }));
}

TEST_F(RelayGroupStreamTest, PresenceGoesThroughTheStreamAsNonMedia)
{
    createRelayGroup("P", 7443, {{"type", 2}});
    join("P");
    EXPECT_TRUE(_links.sentMessages().empty()) << "nothing is announced before the stream is up";
    ASSERT_TRUE(link(0)->reportStreamConnected(1));
    GroupTest::settle(*_engine);
    auto sent = _links.sentMessages();
    ASSERT_EQ(1u, sent.size()) << "the connected stream announces the node at once";
    EXPECT_FALSE(sent[0].udpAllowed) << "presence never takes the UDP path";

    // Leaving sends the last descriptor and waits for the outbound queues;
    // with no datagram connection of its own that wait runs out.
    leave("P");
    sent = _links.sentMessages();
    // The journal adds up: one message from the connect and one from the leave.
    EXPECT_EQ(2u, sent.size());
    char group[32];
    // The group can still be looked up after the leave, as only its deletion removes it; its
    // address picks out this group's log line.
    std::snprintf(group, sizeof(group), "{%p}", static_cast<void*>(realGroup("P")));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Group",
                             std::string(group) + " leave exceeded wait time of 50 milliseconds waiting for outbound flush"));
}

TEST_F(RelayGroupStreamTest, AStreamWithoutATokenSendsNothing)
{
    // Set before the join, so the registration is refused and the group's stream keeps token 0.
    _links.refuseRegistrations = true;
    createRelayGroup("G");
    join("G");
    uint8_t* buffer = new uint8_t[3]{1, 2, 3};
    _engine->sendGroupRaw("G", buffer, 3, "{}");
    GroupTest::settle(*_engine);
    EXPECT_TRUE(_links.sentMessages().empty());
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Group", "cannot send media, stream token = 0"));
    leave("G");
    EXPECT_EQ(0u, _links.count("L0:unregister(0)")) << "nothing to unregister";
    // The use is counted by the join and not by the token, so a refused registration must not
    // leave the count at 1, or the link would never become idle.
    EXPECT_EQ(0, links()[0].joinedUses) << "the link use is given back all the same";
}

TEST_F(RelayGroupStreamTest, LinkEventsReachTheVantorSubscriberUnchanged)
{
    createRelayGroup("G");
    // The link exists as soon as the group is created; no join is needed for its events to reach
    // the subscriber.
    TestLeaf* leaf = link(0);
    ASSERT_NE(nullptr, leaf);
    const std::string self = [&] {
        char text[64];
        std::snprintf(text, sizeof(text), "{%p} onLeafRoundtripReport %p", static_cast<void*>(_engine.get()),
                      static_cast<void*>(static_cast<Leaf*>(leaf)));
        return std::string(text);
    }();
    // The number picks the event: 0 connecting, 1 pausing, 2 connected, 3 disconnected, 4 round
    // trip, as the expected list below shows.
    ASSERT_TRUE(leaf->raiseLinkEvent(0));
    ASSERT_TRUE(leaf->raiseLinkEvent(1, {{"msToNextConnectionAttempt", 2500}}));
    ASSERT_TRUE(leaf->raiseLinkEvent(2, {{"connectMs", 40}}));
    ASSERT_TRUE(leaf->raiseLinkEvent(3, {{"reason", 3}}));
    ASSERT_TRUE(leaf->raiseLinkEvent(4, {{"rtMs", 12}, {"rating", 70}, {"serverProcessingMs", 0.5}}));
    // Figures that are not plain integers are converted for the callback's arguments, 12.9 to 12
    // and true to 1, while the JSON text keeps them as they were raised.
    ASSERT_TRUE(leaf->raiseLinkEvent(4, {{"rtMs", 12.9}, {"rating", true}, {"serverProcessingMs", 0.5}}));
    GroupTest::settle(*_engine);
    nlohmann::json detailObject;
    detailObject["internalId"] = leaf->leafId();
    detailObject["host"] = "relay-a";
    detailObject["path"] = "/";
    detailObject["port"] = 7443;
    detailObject["protocol"] = "tcp";
    const std::string detail = detailObject.dump();
    // The closing brace is left off so that each expectation can add it. Where an event has fields
    // of its own, substr(1) drops the opening brace as well and those fields go in front, because
    // their names sort before "vantorConnectionDetail".
    const std::string base = "{\"vantorConnectionDetail\":" + detail;
    EXPECT_EQ((std::vector<std::string>{
                  "onVnLeafConnecting|relay-a|" + base + "}",
                  "onVnLeafPausingConnectionAttempt|relay-a|{\"msToNextConnectionAttempt\":2500," +
                      base.substr(1) + "}",
                  "onVnLeafConnected|relay-a|{\"connectMs\":40," + base.substr(1) + "}",
                  "onVnLeafDisconnected|relay-a|{\"reason\":3," + base.substr(1) + "}",
                  "onVnLeafRoundtripReport|relay-a|12|70|{\"rating\":70,\"rtMs\":12,\"serverProcessingMs\":0.5," +
                      base.substr(1) + "}",
                  "onVnLeafRoundtripReport|relay-a|12|1|{\"rating\":true,\"rtMs\":12.9,\"serverProcessingMs\":0.5," +
                      base.substr(1) + "}",
              }),
              _vantor.texts());
    // One line for each of the two round trips raised so far; the third comes after this check.
    EXPECT_EQ(2u, _log.count(ILogger::Level::debug, "Engine", self));

    // A link that writes its figures inside the connection detail is read
    // there.
    ASSERT_TRUE(leaf->raiseLinkEvent(4, {{"vantorConnectionDetail", {{"rtMs", 30}, {"rating", 30}}}}));
    GroupTest::settle(*_engine);
    // Only the start of the text is matched: both figures were taken from the nested object and
    // the JSON begins with that object.
    EXPECT_EQ(1u, _vantor.count("onVnLeafRoundtripReport|relay-a|30|30|{\"vantorConnectionDetail\":"));
}

// The engine's main queue waits on "leafQ" (starting a link, registering a
// stream); so what a link raises on "leafQ" must never wait for the main
// queue.  With the main queue blocked throughout, starts race stops while
// the link raises stream and link events: all of it completes, and once the
// main queue runs again every event is delivered, in order.
TEST_F(RelayGroupStreamTest, NothingOnTheLinkQueueWaitsForTheMainQueue)
{
    createRelayGroup("G");
    join("G");
    TestLeaf* leaf = link(0);
    ASSERT_NE(nullptr, leaf);
    // Removes what the join reported, so the counts below start at zero.
    _subscriber.clear();

    std::promise<void> release;
    // A shared_future can be copied into the task, which a plain future would not allow if the
    // executor stores copyable functions.
    std::shared_future<void> released = release.get_future().share();
    // Holds the main queue until release is set; from here to there no settle or onMainQueue call
    // may be made, as it would wait for this task.
    ASSERT_TRUE(_engine->mainExecutor().submit("blocked", [released] { released.wait(); }));

    constexpr int kRounds = 50;
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    // One thread raises the events, so their order is defined: connected, data, disconnected and a
    // link event in each round.
    auto raising = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            leaf->reportStreamConnected(1);
            leaf->deliverStreamData(1, bytes);
            leaf->reportStreamDisconnected(1, IStreamNotifications::NoLink);
            leaf->raiseLinkEvent(2);
        }
    });
    auto racing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            // The qualified calls run Leaf's own start and stop, bypassing any override in
            // TestLeaf.
            leaf->Leaf::start();
            leaf->Leaf::stop();
        }
        // Ends on a start, so the link has to be running once the race is over, which isStarted
        // checks below.
        leaf->Leaf::start();
    });
    // The wait is bounded at 120000 ms, so a deadlock shows as a failed test and not as a hang.
    const bool finished = NetTest::eventually(
        [&] {
            return raising.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                   racing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        120000);
    // Must come before the assertion. A failed ASSERT returns at once, and the futures from
    // std::async block in their destructors until their tasks end, which tasks stuck behind the
    // blocked main queue would never do.
    release.set_value();
    ASSERT_TRUE(finished) << "a task on leafQ waited for the blocked main queue";
    EXPECT_TRUE(leaf->isStarted());

    GroupTest::settle(*_engine);
    // Waits for the data events separately, as they may still arrive after the settle; 50 rounds
    // must give exactly 50 of them.
    ASSERT_TRUE(NetTest::eventually([&] { return eventsNamed("onGroupRawReceived", "G").size() == kRounds; }));
    EXPECT_EQ(static_cast<size_t>(kRounds), eventsNamed("onGroupConnected", "G").size());
    EXPECT_EQ(static_cast<size_t>(kRounds), eventsNamed("onGroupDisconnected", "G").size());
    EXPECT_EQ(static_cast<size_t>(kRounds), _vantor.count("onVnLeafConnected|relay-a|"));
    // In the order raised: connected, then disconnected, round after round.
    std::vector<std::string> order;
    for (const std::string& text : eventsFor("G")) {
        if (text.rfind("onGroupConnected|", 0) == 0 || text.rfind("onGroupDisconnected|", 0) == 0) {
            order.push_back(text.substr(0, text.find('|')));
        }
    }
    // Even places hold the connects and odd ones the disconnects: 0 is the first round's connect,
    // 1 its disconnect, 2 the second round's connect. A swapped or merged pair would break the
    // pattern.
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(i % 2 == 0 ? "onGroupConnected" : "onGroupDisconnected", order[i]) << i;
    }
}

} // namespace
