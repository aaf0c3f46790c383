// The engine's shared relay links, driven through a real engine and real
// groups with the tests' own links: sharing by cluster, how a link is made,
// start at the first join, the idle stop after the last leave (and a rejoin
// that keeps it), deletion with the last group and at the engine's stop.

#include "tests/engine/relay/RelayEngineTestSupport.hpp"

#include "runtime/StartThread.hpp"
#include "secure/DeviceIdentity.hpp"

namespace
{

using RelayTest::RelayEngineTest;

// Each test builds groups through a real engine, then checks three records against each other: the
// engine's own link list from links(), the journal in _links of calls made on each link, and the
// engine's log. Journal entries carry L0, L1 and so on, and match the order of the list. Time is
// _nowMs, moved by hand, and a deadline takes effect only when housekeep() runs, so a test sets
// the clock first and runs the pass second. links() returns the state of that moment, so it is
// called again after every step that may change it.
class SharedRelayLinkTest : public RelayEngineTest
{
protected:
    // The numbers all differ, so a value that lands in the wrong link setting fails the first
    // test.
    nlohmann::json policyExtra() override
    {
        return {
            {"networking",
             {{"addressResolutionPolicy", 4},
              {"vnUdpStreaming", {{"enabled", true}, {"port", 4567}, {"keepaliveIntervalSecs", 7}, {"ttl", 9}}}}},
            {"internals", {{"tuning", {{"maxPooledBufferObjects", 11}, {"maxActiveBufferObjects", 22}}}}},
        };
    }
};

TEST_F(SharedRelayLinkTest, EqualClustersShareALinkAndAPortMakesAnother)
{
    // A and B take the default port and so name the same cluster. C differs in the port alone,
    // which is enough for a link of its own: three groups, two links.
    createRelayGroup("A");
    createRelayGroup("B");
    createRelayGroup("C", 7444);
    const auto lines = _log.texts(ILogger::Level::debug, "Engine");
    std::vector<std::string> linkLines;
    for (const std::string& line : lines) {
        // Other debug lines of the engine are dropped. Those kept stay in order, so they read as A
        // makes a link, B adds a use, C makes a link.
        if (line.find("unicast leaf") != std::string::npos) {
            linkLines.push_back(line);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"createGroup/creating unicast leaf",
                                        "createGroup/incrementing use count for unicast leaf",
                                        "createGroup/creating unicast leaf"}),
              linkLines);
    const auto state = links();
    ASSERT_EQ(2u, state.size());
    // groupUses counts the groups that exist on the link, joinedUses those that have joined.
    // Creating A and B gives 2 and 0, and only a join starts the link.
    EXPECT_EQ(2, state[0].groupUses);
    EXPECT_EQ(1, state[1].groupUses);
    EXPECT_FALSE(state[0].running) << "made, not started";
    EXPECT_EQ(0, state[0].joinedUses);
    EXPECT_EQ(0u, state[0].idleDeadlineMs);

    // The link is made as the engine's policy and identity say.
    const Leaf& made = *state[0].leaf;
    EXPECT_EQ(4, made.ipResolutionPolicy());
    // The policy above asks for 11 here and 22 for the active objects; only the 22 reaches the
    // link.
    EXPECT_EQ(0u, made.maxPooledObjects()) << "the policy intake holds pooled buffer objects at 0";
    EXPECT_EQ(22u, made.maxActiveObjects());
    EXPECT_TRUE(made.udpStreamingSettings().enabled);
    EXPECT_EQ(4567, made.udpStreamingSettings().port);
    EXPECT_EQ(7, made.udpStreamingSettings().keepaliveIntervalSecs);
    EXPECT_EQ(9, made.udpStreamingSettings().ttl);
    EXPECT_EQ(_engine->identity().nodeId, made.nodeId());
    EXPECT_EQ(std::string(getDeviceId()), made.deviceId());
    ASSERT_EQ(1u, made.targets().size());
    EXPECT_EQ("relay-a", made.currentVnHost());
    EXPECT_EQ("relay-a:7443", made.currentVnHostPort());
    EXPECT_EQ("relay-a:7444", state[1].leaf->currentVnHostPort());
    std::vector<Leaf*> leavesOfB;
    // The group is looked up and read on the engine's main queue, where its state belongs. The
    // result shows that B holds the very link made for A, not an equal copy.
    GroupTest::onMainQueue(*_engine, [&] {
        _engine->getGroup("B")->getLeaves(leavesOfB);
        return 0;
    });
    EXPECT_EQ(std::vector<Leaf*>{state[0].leaf}, leavesOfB);
}

// Join A, join B, leave A: running.  Leave B: stopped at the first
// housekeeping pass after 5000 ms, and kept for the next join.
TEST_F(SharedRelayLinkTest, TheLastLeaveIdlesTheLinkAndHousekeepingStopsItLater)
{
    createRelayGroup("A");
    createRelayGroup("B");
    join("A");
    join("B");
    EXPECT_EQ(1u, _links.count("L0:start")) << "the first join starts the link, the second does not";
    leave("A");
    auto state = links();
    ASSERT_EQ(1u, state.size());
    EXPECT_TRUE(state[0].running);
    EXPECT_EQ(1, state[0].joinedUses);
    EXPECT_EQ(0u, state[0].idleDeadlineMs);
    // Twelve idle times pass, but with B still joined no deadline is set, so there is nothing to
    // run out.
    _nowMs += 60000;
    housekeep();
    EXPECT_TRUE(links()[0].running) << "a group still joins through it";
    EXPECT_EQ(0u, _links.count("L0:stop"));

    leave("B");
    // The clock stands still unless the test moves it, so this is the exact time of the leave that
    // armed the deadline.
    const int64_t leftAt = _nowMs.load();
    state = links();
    EXPECT_EQ(0, state[0].joinedUses);
    EXPECT_EQ(static_cast<uint64_t>(leftAt) + Engine::kRelayLinkIdleMs, state[0].idleDeadlineMs);
    EXPECT_TRUE(state[0].running) << "an idle link keeps its connection until its time";
    // One millisecond short keeps the link; the pass at exactly 5000 stops it, so the deadline
    // itself counts as expired.
    _nowMs = leftAt + 4999;
    housekeep();
    EXPECT_TRUE(links()[0].running);
    EXPECT_EQ(0u, _log.count(ILogger::Level::debug, "Engine", "housekeeper stopping unicast link"));
    _nowMs = leftAt + 5000;
    housekeep();
    state = links();
    ASSERT_EQ(1u, state.size()) << "a stopped link stays in the list";
    EXPECT_FALSE(state[0].running);
    EXPECT_EQ(0u, state[0].idleDeadlineMs);
    EXPECT_EQ(1u, _links.count("L0:stop"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "housekeeper stopping unicast link"));
    // The stop cleared the deadline, so a second pass at the same time finds nothing due.
    housekeep();
    EXPECT_EQ(1u, _links.count("L0:stop")) << "stopped once";

    join("A");
    EXPECT_TRUE(links()[0].running) << "the next join starts it again";
    EXPECT_EQ(2u, _links.count("L0:start"));
}

// A link whose start the system refused (no thread to be had) would leave
// the groups joined through it without a link until they all left:
// housekeeping starts it again while they still join.
TEST_F(SharedRelayLinkTest, ALinkWhoseStartWasRefusedIsStartedAgainByHousekeeping)
{
    createRelayGroup("A");
    // Set before the join, because the join is what starts the link. One attempt is refused; the
    // next goes through without a clear().
    StartThreadTesting::refuse("leafRegMonitor");
    join("A");
    EXPECT_EQ(1, StartThreadTesting::refusedCount());
    EXPECT_FALSE(links()[0].running);
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine",
                             "unicast link could not start; trying again at housekeeping"));
    housekeep();
    EXPECT_TRUE(links()[0].running);
    // The journal counts attempts: the refused start at the join and the successful one in this
    // pass make 2.
    EXPECT_EQ(2u, _links.count("L0:start"));
    EXPECT_EQ(0u, _links.count("L0:housekeeping")) << "started, not driven, in that pass";
    housekeep();
    EXPECT_EQ(1u, _links.count("L0:housekeeping"));
    EXPECT_EQ(2u, _links.count("L0:start")) << "a running link is not started again";
    // The refusal is set through static calls and not held by the fixture, so it is cleared here
    // to keep it from later tests.
    StartThreadTesting::clear();
}

TEST_F(SharedRelayLinkTest, AJoinWithinTheIdleTimeKeepsTheLinkRunning)
{
    createRelayGroup("A");
    join("A");
    leave("A");
    // Without an armed deadline, the zero checked after the rejoin would prove nothing.
    ASSERT_NE(0u, links()[0].idleDeadlineMs);
    _nowMs += 1000;
    join("A");
    auto state = links();
    EXPECT_EQ(0u, state[0].idleDeadlineMs) << "the join clears the deadline";
    EXPECT_EQ(1, state[0].joinedUses);
    // The first pass runs 6000 ms after the leave, already beyond the old deadline, and the last
    // 26000 ms after it.
    for (int pass = 0; pass < 5; ++pass) {
        _nowMs += 5000;
        housekeep(true);
    }
    EXPECT_TRUE(links()[0].running);
    EXPECT_EQ(0u, _links.count("L0:stop"));
    EXPECT_EQ(0u, _log.count(ILogger::Level::debug, "Engine", "housekeeper stopping unicast link"));
}

TEST_F(SharedRelayLinkTest, AStrayReleaseOnlyRearmsTheDeadline)
{
    createRelayGroup("A");
    GroupTest::onMainQueue(*_engine, [&] {
        // Two releases without a join before them. The clock does not move between them, so both
        // give the same deadline.
        Leaf* leaf = _engine->relayLinkStates()[0].leaf;
        _engine->releaseUnicastLeaf(leaf);
        _engine->releaseUnicastLeaf(leaf);
        return 0;
    });
    const auto state = links();
    EXPECT_EQ(0, state[0].joinedUses) << "never below 0";
    EXPECT_EQ(static_cast<uint64_t>(_nowMs.load()) + Engine::kRelayLinkIdleMs, state[0].idleDeadlineMs);
    _nowMs += 5000;
    housekeep();
    EXPECT_EQ(1u, _links.count("L0:stop")) << "a link never started is stopped all the same";
}

TEST_F(SharedRelayLinkTest, TheLastGroupDeletedStopsAndDeletesTheLink)
{
    createRelayGroup("A");
    createRelayGroup("B");
    join("A");
    remove("A");
    ASSERT_EQ(1u, links().size());
    EXPECT_EQ(1, links()[0].groupUses);
    EXPECT_EQ(0u, _links.count("L0:deleted"));
    remove("B");
    EXPECT_TRUE(links().empty());
    const auto calls = _links.snapshot();
    // Guards the iterator arithmetic below, which needs at least two entries. The stop has to come
    // before the deletion.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"L0:stop", "L0:deleted"}), std::vector<std::string>(calls.end() - 2, calls.end()));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "deleteGroup/deleting unicast leaf"));
    EXPECT_EQ(0u, _links.liveCount());
}

TEST_F(SharedRelayLinkTest, TheEngineStopStopsAndDeletesEveryLink)
{
    ASSERT_TRUE(_engine->start());
    createRelayGroup("A");
    createRelayGroup("C", 7444);
    // Only A joins, so L1 is never started; the engine's stop still stops and deletes it exactly
    // once, like L0.
    join("A");
    ASSERT_EQ(2u, _links.liveCount());
    _engine->stop();
    EXPECT_EQ(0u, _links.liveCount());
    for (const char* link : {"L0", "L1"}) {
        EXPECT_EQ(1u, _links.count(std::string(link) + ":stop")) << link;
        EXPECT_EQ(1u, _links.count(std::string(link) + ":deleted")) << link;
    }
}

TEST_F(SharedRelayLinkTest, HousekeepingDrivesTheLinksInUseOnly)
{
    createRelayGroup("A");
    createRelayGroup("C", 7444);
    join("A");
    join("C");
    housekeep(true);
    housekeep(false);
    for (const char* link : {"L0", "L1"}) {
        EXPECT_EQ(2u, _links.count(std::string(link) + ":housekeeping")) << link;
        EXPECT_EQ(1u, _links.count(std::string(link) + ":roundtrip")) << "only when round trips are due";
    }
    leave("C");
    // The clock has not moved since C left, so L1 is neither due to stop nor driven: its counts
    // stay at 2 and 1 while L0 reaches 3.
    housekeep(true);
    EXPECT_EQ(3u, _links.count("L0:housekeeping"));
    EXPECT_EQ(2u, _links.count("L1:housekeeping")) << "an idle link is left alone until its time";
    EXPECT_EQ(1u, _links.count("L1:roundtrip"));
}

// The platform's network codes switch the flag links consult and then reach
// every link in list order; other codes pass through to the platform layer.
// A malformed element ends the task with the codes before it applied.
TEST_F(SharedRelayLinkTest, PlatformNetworkChangesReachEveryLinkInOrder)
{
    // No group joins here: the network changes reach links that were never started too.
    createRelayGroup("A");
    createRelayGroup("C", 7444);
    // Reads the whole journal each time, so the second comparison below includes the first four
    // calls.
    const auto networkCalls = [&] {
        std::vector<std::string> calls;
        for (const std::string& call : _links.snapshot()) {
            if (call.find(":network") != std::string::npos) {
                calls.push_back(call);
            }
        }
        return calls;
    };
    const std::string offline = "CORVEL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
    const std::string online = "CORVEL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";

    _engine->platformNotifyChanges(("[\"" + offline + "\",\"SOME_OTHER_CHANGE\",\"" + online + "\"]").c_str());
    // The notification is handled as a task of the engine, so its effects are read only after the
    // engine has settled.
    GroupTest::settle(*_engine);
    EXPECT_EQ((std::vector<std::string>{"L0:network down", "L1:network down", "L0:network up", "L1:network up"}),
              networkCalls());
    EXPECT_TRUE(Leaf::networkOnline());
    for (const std::string& code : {offline, std::string("SOME_OTHER_CHANGE"), online}) {
        EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "platformNotifyChanges '" + code + "'")) << code;
    }

    // The 7 is no string and ends this task after the offline code, so online is never applied.
    // "{}" parses but is no array and gets its own error line; "not json" fails to parse. Hence
    // two exceptions and one array error.
    _engine->platformNotifyChanges(("[\"" + offline + "\",7,\"" + online + "\"]").c_str());
    _engine->platformNotifyChanges("{}");
    _engine->platformNotifyChanges("not json");
    GroupTest::settle(*_engine);
    EXPECT_EQ((std::vector<std::string>{"L0:network down", "L1:network down", "L0:network up", "L1:network up",
                                        "L0:network down", "L1:network down"}),
              networkCalls());
    EXPECT_FALSE(Leaf::networkOnline()) << "the code before the malformed element kept its effect";
    EXPECT_EQ(2u, _log.count(ILogger::Level::error, "Engine", "exception in platformNotifyChanges!"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine", "platformNotifyChanges was not passed an array '{}'"));
    // The flag is static and shared by all links, and the last batch left it offline; later tests
    // in this process need it online.
    Leaf::setNetworkOnline(true);
}

} // namespace
