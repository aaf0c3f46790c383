// Group event forwarding: pairs of opening and closing events, the events
// forwarded without a registered group, follow-up work, blob addressing, the
// payload copy, and the order and pairing when host threads race.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "runtime/utils/Guid.hpp"

#include <set>
#include <thread>

namespace
{

using GroupTest::GroupEngineTest;

// Raises group events into the engine, straight from the test thread or from a helper thread, and
// checks what comes out at the subscriber, in the log and in the journal of calls made to the
// groups. Events are delivered on the main queue, so a running engine has to be settled between
// the raise and the reading of a recording. Where a test wants only its own events, it settles and
// clears the subscriber after create, because the creation itself is reported. The last test lets
// several threads create, join, transmit and delete under one id and replays what the host saw
// through a small checker.
class EngineGroupEventsTest : public GroupEngineTest
{
protected:
    // Raises from a thread that is not engineMainQ, as a transport would.
    template <typename Fn>
    void raiseFromAnotherThread(Fn fn)
    {
        std::thread raiser(fn);
        // The join comes before the settle, so every event has been raised by the time the queue
        // is drained. It also keeps alive what the callable captured by reference, since the
        // helper thread is gone before this method returns.
        raiser.join();
        GroupTest::settle(*_engine);
    }
};

TEST_F(EngineGroupEventsTest, OpeningAndClosingEventsPairUp)
{
    create("g");
    GroupTest::settle(*_engine);
    // Drops the creation report, so the list compared below starts with the first raised event.
    _subscriber.clear();
    Engine& e = *_engine;
    // One single thread raises everything, which fixes the order and lets the test compare the
    // whole list and not just its contents.
    raiseFromAnotherThread([&] {
        e.onGroupLeft("g", nullptr);  // never joined: dropped
        e.onGroupJoined("g", nullptr);
        e.onGroupJoined("g", nullptr);  // already reported: dropped
        e.onGroupLeft("g", "{\"why\":1}");
        e.onGroupLeft("g", nullptr);  // already closed: dropped
        e.onGroupJoined("g", nullptr);
        e.onGroupLeft("g", nullptr);
        e.onGroupTxEnded("g", "{}");  // never started: dropped
        e.onGroupTxStarted("g", "{\"s\":1}");
        // The first start is still open, so this one is dropped and only the text with 1 reaches
        // the host. The end that follows closes that first start.
        e.onGroupTxStarted("g", "{\"s\":2}");
        e.onGroupTxEnded("g", "{\"e\":1}");
        // Pairs of their own merits only: delivered as they come.
        e.onGroupRxEnded("g", nullptr);
        e.onGroupConnected("g", nullptr);
        e.onGroupConnected("g", nullptr);
    });
    // Fourteen raises leave nine events: the left without a join, the repeated joined, the
    // repeated left, the end without a start and the second start are gone. A null text shows up
    // as an empty last field.
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined|g|", "onGroupLeft|g|{\"why\":1}", "onGroupJoined|g|",
                                        "onGroupLeft|g|", "onGroupTxStarted|g|{\"s\":1}", "onGroupTxEnded|g|{\"e\":1}",
                                        "onGroupRxEnded|g|", "onGroupConnected|g|", "onGroupConnected|g|"}),
              _subscriber.texts());
    // The raiser was another thread, yet the subscriber must be called on the main queue for each
    // event.
    for (const auto& event : _subscriber.events()) {
        EXPECT_TRUE(event.onMainQueue) << event.text;
    }
}

TEST_F(EngineGroupEventsTest, WithoutASubscriberThePairFlagsStayAsTheyWere)
{
    create("g");
    GroupTest::settle(*_engine);
    _engine->setGroupNotificationSubscriber(nullptr);
    // Nobody is there to hear this joined, so it must not mark the group as joined either. A host
    // that never heard of the opening event would otherwise get a closing one.
    _engine->onGroupJoined("g", nullptr);
    // There is no settle before this line, so putting the subscriber back must not bring the lost
    // joined to life again.
    _engine->setGroupNotificationSubscriber(&_subscriber);
    _engine->onGroupLeft("g", nullptr);
    GroupTest::settle(*_engine);
    // The creation report is expected because the subscriber was not cleared. A pair flag set by
    // the unheard joined would add "onGroupLeft|g|" behind it.
    EXPECT_EQ(std::vector<std::string>{"onGroupCreated|g|{\"groupCreationDetail\":{\"id\":\"g\",\"status\":1}}"},
              _subscriber.texts());
}

// Which events need a registered group and which are forwarded anyway.
TEST_F(EngineGroupEventsTest, EventsOfUnregisteredGroups)
{
    Engine& e = *_engine;
    // No group called ghost is ever created. The reports and timeline events down to the groomed
    // one are forwarded all the same.
    e.onGroupStatsReport("ghost", "{\"stats\":1}", nullptr);
    e.onGroupHealthReport("ghost", "{\"h\":1}", nullptr);
    e.onGroupTimelineEventStarted("ghost", "{\"t\":1}", nullptr);
    e.onGroupTimelineEventUpdated("ghost", "{\"t\":2}", nullptr);
    e.onGroupTimelineEventEnded("ghost", "{\"t\":3}", nullptr);
    e.onGroupTimelineGroomed("ghost", "{\"t\":4}", nullptr);
    // From here on the events need a registered group and vanish, the failed variants of the two
    // reports above included.
    e.onGroupStatsReportFailed("ghost", nullptr);
    e.onGroupHealthReportFailed("ghost", nullptr);
    e.onGroupTimelineReport("ghost", "{}", nullptr);
    e.onGroupJoined("ghost", nullptr);
    e.onGroupRxStarted("ghost", nullptr);
    e.onGroupMembershipCountChanged("ghost", 3, nullptr);
    GroupTest::settle(e);
    // Six of the twelve raises arrive. The closing bar of each text stands before the second text
    // argument, which was null and is shown as empty.
    EXPECT_EQ((std::vector<std::string>{"onGroupStatsReport|ghost|{\"stats\":1}|", "onGroupHealthReport|ghost|{\"h\":1}|",
                                        "onGroupTimelineEventStarted|ghost|{\"t\":1}|",
                                        "onGroupTimelineEventUpdated|ghost|{\"t\":2}|",
                                        "onGroupTimelineEventEnded|ghost|{\"t\":3}|",
                                        "onGroupTimelineGroomed|ghost|{\"t\":4}|"}),
              _subscriber.texts());
    // The raise-side lines name the engine, the id and the text.
    char engine[32];
    // The log lines carry the engine's address in braces, so the expected text has to be built at
    // run time. The cast is there because %p takes a void pointer.
    std::snprintf(engine, sizeof(engine), "%p", static_cast<void*>(&e));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine",
                             "{" + std::string(engine) + "} onGroupStatsReport ghost, '{\"stats\":1}'"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine",
                             "{" + std::string(engine) + "} onGroupTimelineGroomed ghost, '{\"t\":4}'"));
}

TEST_F(EngineGroupEventsTest, ShapesAndNullTexts)
{
    create("g");
    GroupTest::settle(*_engine);
    _subscriber.clear();
    Engine& e = *_engine;
    raiseFromAnotherThread([&] {
        // Two null texts must still give two empty fields, "g||". In the next call only the first
        // is null, and the second text must keep its place behind the empty one.
        e.onGroupRxSpeakersChanged("g", nullptr, nullptr);
        e.onGroupRxDtmf("g", nullptr, "{\"j\":1}");
        // This is the largest 64-bit unsigned value. It shows that the count is not narrowed or
        // turned into a signed number, which would print as -1.
        e.onGroupMembershipCountChanged("g", 18446744073709551615ull, nullptr);
        // A negative volume and one above 100 come through as they are, without being clamped.
        e.onGroupRxVolumeChanged("g", -5, 250, nullptr);
        e.onGroupNodeDiscovered("g", "{\"node\":1}", nullptr);
        e.onGroupBlobSent("g", nullptr);
        e.onGroupReconfigured("g", "{\"r\":1}");
    });
    EXPECT_EQ((std::vector<std::string>{"onGroupRxSpeakersChanged|g||", "onGroupRxDtmf|g||{\"j\":1}",
                                        "onGroupMembershipCountChanged|g|18446744073709551615|",
                                        "onGroupRxVolumeChanged|g|-5,250|", "onGroupNodeDiscovered|g|{\"node\":1}|",
                                        "onGroupBlobSent|g|", "onGroupReconfigured|g|{\"r\":1}"}),
              _subscriber.texts());
}

TEST_F(EngineGroupEventsTest, APresenceGroupComingUpRefreshesEveryGroupsItem)
{
    // Type 2 is the presence group here: it receives the presenceItem calls checked below.
    create("presence", {{"type", 2}});
    create("audio", {{"type", 1}, {"txAudio", {{"enabled", false}}}, {"alias", "Ann"}});
    create("raw", {{"type", 3}, {"alias", "ignored"}});
    _engine->joinGroup("audio");
    _engine->muteGroupRx("audio");
    GroupTest::settle(*_engine);
    // Creating the groups, joining and muting may already have sent items to the presence group,
    // so the journal starts afresh before the connected events.
    _journal.clear();

    _engine->onGroupConnected("audio", nullptr);  // not a presence group: no refresh
    GroupTest::settle(*_engine);
    EXPECT_TRUE(_journal.snapshot().empty());

    // No subscriber: the refresh happens all the same.
    _engine->setGroupNotificationSubscriber(nullptr);
    _engine->onGroupConnected("presence", nullptr);
    GroupTest::settle(*_engine);
    auto calls = _journal.snapshot();
    // The test does not depend on the order in which the groups are visited, so the local copy is
    // sorted before the comparison.
    std::sort(calls.begin(), calls.end());
    // Joined (1) and muted (4) for the audio group, with its alias; nothing
    // for the others, and a raw group never carries an alias.
    EXPECT_EQ((std::vector<std::string>{"presence:presenceItem(audio,5,Ann)", "presence:presenceItem(presence,0,)",
                                        "presence:presenceItem(raw,0,)"}),
              calls);
}

TEST_F(EngineGroupEventsTest, AnUndiscoveredAssetIsDeletedAfterItsEvent)
{
    // Only a group made from an asset goes with it.
    _engine->onGroupAssetDiscovered("asset", groupJson("asset").c_str(), nullptr);
    GroupTest::settle(*_engine);
    _subscriber.clear();
    // The host first hears the undiscovered event with its text and only then the disconnected and
    // deleted of the group that goes with it. Those two carry "(null)", whereas a null text raised
    // from outside arrives as an empty one.
    _engine->onGroupAssetUndiscovered("asset", "{\"a\":1}", nullptr);
    // An unknown id gives no event in either direction, just a log line: debug for the
    // undiscovered asset, warning for the rediscovered one.
    _engine->onGroupAssetUndiscovered("nobody", "{}", nullptr);
    _engine->onGroupAssetRediscovered("nobody", "{}", nullptr);
    GroupTest::settle(*_engine);
    EXPECT_EQ((std::vector<std::string>{"onGroupAssetUndiscovered|asset|{\"a\":1}|",
                                        "onGroupDisconnected|asset|(null)", "onGroupDeleted|asset|(null)"}),
              _subscriber.texts());
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "onGroupAssetUndiscovered: nobody for an unknown group!"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "onGroupAssetRediscovered: nobody for an unknown group!"));
}

// Blob addressing: what the "target" of the description decides.
TEST_F(EngineGroupEventsTest, BlobsReachTheHostUnlessAddressedToAnotherNode)
{
    create("g");
    GroupTest::settle(*_engine);
    const std::string own = _engine->identity().nodeId;
    const std::string other = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // The rows for another node mean nothing if this engine happened to have the same id, so the
    // test stops here in that case.
    ASSERT_NE(own, other);
    struct Row
    {
        // Passed to the engine as the blob description and expected back unchanged when the blob
        // is delivered.
        std::string info;
        bool delivered;
        // True for a description that cannot be read at all. A blob addressed to another node is
        // dropped without a warning.
        bool warned;
    };
    // A blob is held back in two cases: the description is empty or not JSON, or its target reads
    // as a GUID that is neither all zeros nor this node's id. A missing, malformed, empty or
    // numeric target therefore counts as no address, and odd types in other fields do no harm. The
    // rows with the other id in braces and in capitals show that both spellings are understood,
    // because an unreadable target would have been delivered.
    const std::vector<Row> rows = {
        {"", false, true},
        {"not json", false, true},
        {"{}", true, false},
        {"[1,2]", true, false},
        {nlohmann::json({{"target", own}}).dump(), true, false},
        {nlohmann::json({{"target", "{" + own + "}"}}).dump(), true, false},
        {R"({"target":"00000000-0000-0000-0000-000000000000"})", true, false},
        {R"({"target":"not-a-guid"})", true, false},
        {R"({"target":42})", true, false},
        {R"({"target":""})", true, false},
        {R"({"size":"large","rtpHeader":7,"payloadType":"x"})", true, false},
        {nlohmann::json({{"target", other}}).dump(), false, false},
        {nlohmann::json({{"target", "{" + other + "}"}}).dump(), false, false},
        {nlohmann::json({{"target", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}}).dump(), false, false},
    };
    const uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.info);
        _subscriber.clear();
        // The log keeps growing over the rows, so the count before the call is the base for the
        // comparison at the end of the row.
        const size_t warnings = _log.count(ILogger::Level::warning, "Engine", "onGroupBlobReceived: g cannot deserialize blob info");
        _engine->onGroupBlobReceived("g", row.info.c_str(), payload, sizeof(payload), nullptr);
        GroupTest::settle(*_engine);
        const auto events = _subscriber.events();
        if (row.delivered) {
            // Has to be an ASSERT, since the next lines index the first event.
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ("onGroupBlobReceived|g|" + row.info + "|", events[0].text) << "the text exactly as received";
            EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), events[0].payload);
        } else {
            EXPECT_TRUE(events.empty());
        }
        // Exactly one more warning for an unreadable description and none otherwise, so a drop
        // because of the address stays silent.
        EXPECT_EQ(warnings + (row.warned ? 1 : 0),
                  _log.count(ILogger::Level::warning, "Engine", "onGroupBlobReceived: g cannot deserialize blob info"));
    }
}

TEST_F(EngineGroupEventsTest, ReceivedPayloadsAreCopiedOnceAndAlwaysReleased)
{
    create("g");
    GroupTest::settle(*_engine);
    _subscriber.clear();
    std::vector<uint8_t> bytes = {1, 2, 3};
    _engine->onGroupRtpReceived("g", "{\"pt\":8}", bytes.data(), bytes.size(), nullptr);
    _engine->onGroupRawReceived("g", bytes.data(), bytes.size(), "{\"raw\":1}");
    // A null buffer of length 0 is still an event. It must arrive with an empty payload and is the
    // third one looked at below.
    _engine->onGroupRawReceived("g", nullptr, 0, nullptr);
    // The raiser's buffer may change at once: the engine has its own copy.
    std::fill(bytes.begin(), bytes.end(), 0);
    // For the unregistered id no event may come out, whichever of the three payload calls is used.
    // Each leaves one line at error level instead.
    _engine->onGroupRtpReceived("ghost", "{}", bytes.data(), bytes.size(), nullptr);
    _engine->onGroupRawReceived("ghost", bytes.data(), bytes.size(), nullptr);
    _engine->onGroupBlobReceived("ghost", "{}", bytes.data(), bytes.size(), nullptr);
    GroupTest::settle(*_engine);

    const auto events = _subscriber.events();
    // Three raises for the registered group and three for ghost must give three events, and the
    // indexes below rely on that count.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("onGroupRtpReceived|g|{\"pt\":8}|", events[0].text);
    // The buffer held zeros before the queue was settled. Seeing 1, 2, 3 proves that the bytes
    // were taken during the raising call.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), events[0].payload);
    EXPECT_EQ("onGroupRawReceived|g|{\"raw\":1}", events[1].text);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), events[1].payload);
    EXPECT_TRUE(events[2].payload.empty());
    for (const char* line : {"onGroupRtpReceived: ghost for an unknown group!", "onGroupRawReceived: ghost for an unknown group!",
                             "onGroupBlobReceived: ghost for an unknown group!"}) {
        EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine", line));
    }
}

TEST_F(EngineGroupEventsTest, EventsRaisedAfterTheStopAreLost)
{
    create("g");
    GroupTest::settle(*_engine);
    _engine->stop();
    // Cleared after the stop, because stopping deletes the group and reports that to the
    // subscriber.
    _subscriber.clear();
    const uint8_t byte = 1;
    _engine->onGroupJoined("g", nullptr);
    _engine->onGroupBlobReceived("g", "{}", &byte, 1, nullptr);
    // A stats report is forwarded even for an unregistered id, so its absence is due to the stop
    // and not to the group being gone.
    _engine->onGroupStatsReport("g", "{}", nullptr);
    EXPECT_TRUE(_subscriber.texts().empty());
}

// A group deleted and created again under the same id is a new group: the
// old group's late events must not open or close the new group's pairs.
TEST_F(EngineGroupEventsTest, LateEventsOfADeletedGroupNeverReachItsSuccessor)
{
    create("g");
    _engine->joinGroup("g");  // the group raises joined inside this task
    // Nothing is settled between these calls, so the joined raised by the old group can come up
    // when the id already belongs to the new one.
    _engine->deleteGroup("g");
    create("g");
    GroupTest::settle(*_engine);
    const std::string created = "onGroupCreated|g|{\"groupCreationDetail\":{\"id\":\"g\",\"status\":1}}";
    // No joined appears for either group. Since the host never heard the old group join, its
    // deletion reports no left either.
    EXPECT_EQ((std::vector<std::string>{created, "onGroupDisconnected|g|(null)", "onGroupDeleted|g|(null)", created}),
              _subscriber.texts());
    _engine->leaveGroup("g");
    GroupTest::settle(*_engine);
    // The empty text tells this event from the "(null)" one that the deletion reported earlier.
    EXPECT_EQ("onGroupDisconnected|g|", _subscriber.texts().back()) << "the new group never joined, so never left";
}

// The order a host sees for one group, checked as a small state machine:
// joined and left alternate, tx started and ended alternate, a deletion
// comes after the group's closing events and nothing but a new creation
// follows it.
void checkGroupStory(const std::string& id, const std::vector<std::string>& events)
{
    bool exists = false;
    bool joined = false;
    bool transmitting = false;
    bool disconnectedSinceDelete = false;
    for (const std::string& text : events) {
        // The name is what stands before the first bar: "onGroupLeft|g|(null)" gives
        // "onGroupLeft".
        const std::string name = text.substr(0, text.find('|'));
        SCOPED_TRACE(id + ": " + text);
        if (name == "onGroupCreated") {
            // A failing ASSERT leaves this function only, so the caller goes on with the next id.
            ASSERT_FALSE(exists);
            exists = true;
            // A new creation starts from nothing. The deletion branch does not insist on a closed
            // transmission, so that flag in particular may still be set here.
            joined = transmitting = disconnectedSinceDelete = false;
        } else if (name == "onGroupCreateFailed" || name == "onGroupJoinFailed" || name == "onGroupTxFailed") {
            // Refusals may come at any time.
        } else {
            // Names without a branch of their own below need nothing more than an existing group.
            ASSERT_TRUE(exists) << "an event of a group that does not exist";
            if (name == "onGroupJoined") {
                ASSERT_FALSE(joined);
                joined = true;
            } else if (name == "onGroupLeft") {
                ASSERT_TRUE(joined);
                joined = false;
            } else if (name == "onGroupTxStarted") {
                ASSERT_FALSE(transmitting);
                transmitting = true;
            } else if (name == "onGroupTxEnded") {
                ASSERT_TRUE(transmitting);
                transmitting = false;
            } else if (name == "onGroupDisconnected") {
                // A leave reports this event too. The flag stays set until the next creation, so
                // the deletion is content with a disconnected at any point of the group's life.
                disconnectedSinceDelete = true;
            } else if (name == "onGroupDeleted") {
                ASSERT_FALSE(joined) << "deleted before its left";
                ASSERT_TRUE(disconnectedSinceDelete);
                exists = false;
            }
        }
    }
    EXPECT_FALSE(exists) << id << " was deleted last";
}

TEST_F(EngineGroupEventsTest, RacingHostThreadsSeePairedEventsInOrder)
{
    constexpr int kThreads = 4;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // All rounds share one engine. Each begins without events and, thanks to the check at its
        // end, without groups.
        _subscriber.clear();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number and the round are copied, because the loop variable moves on while
            // the threads are running.
            threads.emplace_back([this, t, round] {
                const std::string own = "own-" + std::to_string(t);
                const std::string json = groupJson(own);
                const std::string shared = groupJson("shared");
                for (int step = 0; step < 3; ++step) {
                    _engine->createGroup(json.c_str());
                    // Four threads fight over this id, so a creation may find it taken and a join
                    // may find it gone. The checker therefore accepts the failure events at any
                    // point.
                    _engine->createGroup(shared.c_str());
                    _engine->joinGroup(own.c_str());
                    _engine->joinGroup("shared");
                    // The sum makes neighbouring threads differ and each thread alternate: in
                    // round 0, step 0, threads 0 and 2 transmit and leave while 1 and 3 go
                    // straight to the deletions.
                    if ((round + step + t) % 2 == 0) {
                        _engine->beginGroupTx("shared", 1, 0);
                        _engine->leaveGroup(own.c_str());
                    }
                    _engine->deleteGroup("shared");
                    _engine->deleteGroup(own.c_str());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // A creation of the shared id may have come after the last deletion.
        _engine->deleteAllGroups();
        GroupTest::settle(*_engine);

        std::set<std::string> ids = {"shared"};
        for (int t = 0; t < kThreads; ++t) {
            ids.insert("own-" + std::to_string(t));
        }
        for (const std::string& id : ids) {
            checkGroupStory(id, eventsFor(id));
        }
        for (const auto& event : _subscriber.events()) {
            ASSERT_TRUE(event.onMainQueue) << event.text;
        }
        // Beyond the events, the group objects themselves must be gone before the next round
        // starts.
        ASSERT_EQ(0, _journal.liveGroups());
    }
}

} // namespace
