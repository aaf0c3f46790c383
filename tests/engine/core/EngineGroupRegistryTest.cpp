// The group registry and its operations: what each operation asks of a
// registered group and reports itself, what it reports for an id nobody
// registered, and the sequences that walk the registry.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "config/EngineResults.hpp"
#include "config/GroupReports.hpp"

#include <functional>
#include <set>

namespace
{

using GroupTest::GroupEngineTest;

// Runs tables of engine calls against a registered id and against an unknown one, then longer
// sequences over several groups at once. The calls only queue work, so the tests settle the engine
// or stop it before they read the subscriber, the journal of calls made to the groups, or the log.
// State of the registry itself is read through onMainQueue. The helpers build what the tables
// need: expected detail texts made from the configuration objects, heap buffers to hand over, and
// texts in which the row's id is filled in.
std::string txDetail(const std::string& id, int32_t status)
{
    return GroupTest::detailJson<ConfigurationObjects::GroupTxDetail>(id, status);
}

// The tables use status 1 for an accepted configuration, -3 for an empty or unreadable one, -6 for
// an unregistered id and kRefusedCode when the group itself refuses.
std::string reconfigurationDetail(const std::string& id, int32_t status)
{
    return GroupTest::detailJson<ConfigurationObjects::GroupReconfigurationDetail>(id, status);
}

// Returns an array the caller hands on to a send call and never frees itself. It comes from new[],
// so whoever ends up owning it must release it with delete[].
uint8_t* bytes(std::initializer_list<uint8_t> values)
{
    auto* buffer = new uint8_t[values.size()];
    std::copy(values.begin(), values.end(), buffer);
    return buffer;
}

// Adds nothing to the shared fixture and only gives these tests a suite name of their own.
class EngineGroupRegistryTest : public GroupEngineTest
{
};

// One operation on a registered group: what the group is asked (after the
// set-up) and what the subscriber hears.  Each row has a group of its own,
// named after the row.
struct FoundCase
{
    // Also serves as the group's id. It must be unique in the table, because groups of earlier
    // rows stay registered while later rows run.
    const char* name;
    // Brings the group into the state the row needs. What it causes is settled and cleared away
    // before the operation runs.
    std::function<void(Engine&, const char*)> setUp;
    // The one call under test. The id it gets points into a string of the loop.
    std::function<void(Engine&, const char*)> operation;
    std::vector<std::string> calls;   // "%" stands for the row's id
    std::vector<std::string> events;  // the same
};

// Works on its own copy of the text and replaces each "%", as some expected events hold the id
// twice, once as a field and once inside the detail JSON.
std::string withId(std::string text, const std::string& id)
{
    // The search goes on behind the inserted id: "%|%" with "ab" becomes "ab|%", the next look
    // starts at 2 and finds the mark at 3. An id containing the mark itself would otherwise be
    // replaced without end.
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + id.size())) {
        text.replace(at, 1, id);
    }
    return text;
}

TEST_F(EngineGroupRegistryTest, EachOperationCallsTheRegisteredGroupAndReportsItsOwnEvents)
{
    auto none = [](Engine&, const char*) {};
    auto join = [](Engine& e, const char* id) { e.joinGroup(id); };
    auto startTx = [](Engine& e, const char* id) { e.beginGroupTx(id, 1, 0); };
    // Both configurations carry the mark as their id and are filled in for each row. The lambdas
    // below hold these strings by reference, so they have to outlive the table.
    const std::string reconfigured = groupJson("%", {{"name", "renamed"}});
    const std::string refused = groupJson("%", {{"cryptoPassword", GroupTest::kRefusedPassword}});

    // An empty text behind the id marks an event the group raised, "(null)" one the engine
    // reported by itself. That is why a leave ends with an empty disconnected and a deletion,
    // which asks for a quiet leave, with a "(null)" one. Rows with empty calls never reach the
    // group, as with a configuration that cannot be read. The send rows show the length and then
    // the first byte: {9, 8, 7} with length 3 appears as "sendBlob(3,9,...)".
    const std::vector<FoundCase> cases = {
        {"join", none, join, {"join"}, {"onGroupJoined|%|"}},
        // A group joined again raises joined again; the host hears it once.
        {"join-again", join, join, {"join"}, {}},
        {"leave-joined", join, [](Engine& e, const char* id) { e.leaveGroup(id); }, {"leave(notify)"},
         {"onGroupLeft|%|(null)", "onGroupDisconnected|%|"}},
        {"leave-unjoined", none, [](Engine& e, const char* id) { e.leaveGroup(id); }, {"leave(notify)"},
         {"onGroupDisconnected|%|"}},
        {"delete-joined", join, [](Engine& e, const char* id) { e.deleteGroup(id); }, {"leave(quiet)"},
         {"onGroupLeft|%|(null)", "onGroupDisconnected|%|(null)", "onGroupDeleted|%|(null)"}},
        {"delete-unjoined", none, [](Engine& e, const char* id) { e.deleteGroup(id); }, {"leave(quiet)"},
         {"onGroupDisconnected|%|(null)", "onGroupDeleted|%|(null)"}},
        {"reconfigure", none,
         [&](Engine& e, const char* id) { e.reconfigureGroup(id, withId(reconfigured, id).c_str()); },
         {"reconfigure"}, {"onGroupReconfigured|%|" + reconfigurationDetail("%", 1)}},
        {"reconfigure-refused", none,
         [&](Engine& e, const char* id) { e.reconfigureGroup(id, withId(refused, id).c_str()); }, {"reconfigure"},
         {"onGroupReconfigurationFailed|%|" + reconfigurationDetail("%", GroupTest::kRefusedCode)}},
        {"reconfigure-empty", none, [](Engine& e, const char* id) { e.reconfigureGroup(id, ""); }, {},
         {"onGroupReconfigurationFailed|%|" + reconfigurationDetail("%", -3)}},
        {"reconfigure-unreadable", none, [](Engine& e, const char* id) { e.reconfigureGroup(id, "{\"id\":"); }, {},
         {"onGroupReconfigurationFailed|%|" + reconfigurationDetail("%", -3)}},
        {"begin-tx", none, [](Engine& e, const char* id) { e.beginGroupTx(id, 5, 2); }, {"beginTx(5,2)"},
         {"onGroupTxStarted|%|"}},
        {"begin-tx-advanced", none,
         [](Engine& e, const char* id) { e.beginGroupTxAdvanced(id, "{\"p\":1}", true); },
         {"beginTxAdvanced({\"p\":1},1)"}, {}},
        // The engine reports the end itself; the group's own report is then
        // the second closing event and is dropped.
        {"end-tx-started", startTx, [](Engine& e, const char* id) { e.endGroupTx(id); }, {"endTx(2)"},
         {"onGroupTxEnded|%|" + txDetail("%", 2)}},
        {"end-tx-unstarted", none, [](Engine& e, const char* id) { e.endGroupTx(id); }, {"endTx(2)"}, {}},
        // A group's end for its own transmission (its transmit time limit):
        // these groups begin none of their own, so theirs is numbered 0.  An
        // end asked for another transmission is one the talker already left:
        // the transmission running now must go on.
        {"end-tx-own-limit", startTx,
         [](Engine& e, const char* id) { static_cast<IGroupServices&>(e).endGroupTx(id, 0); }, {"endTx(2)"},
         {"onGroupTxEnded|%|" + txDetail("%", 2)}},
        {"end-tx-earlier-limit", startTx,
         [](Engine& e, const char* id) { static_cast<IGroupServices&>(e).endGroupTx(id, 7); }, {}, {}},
        {"rx-tag", none, [](Engine& e, const char* id) { e.setGroupRxTag(id, 7); }, {"setRxTag(7)"}, {}},
        {"mute-rx", none, [](Engine& e, const char* id) { e.muteGroupRx(id); }, {"muteRx"}, {"onGroupRxMuted|%|"}},
        {"unmute-rx", none, [](Engine& e, const char* id) { e.unmuteGroupRx(id); }, {"unmuteRx"},
         {"onGroupRxUnmuted|%|"}},
        {"mute-tx", none, [](Engine& e, const char* id) { e.muteGroupTx(id); }, {"muteTx"}, {"onGroupTxMuted|%|"}},
        {"unmute-tx", none, [](Engine& e, const char* id) { e.unmuteGroupTx(id); }, {"unmuteTx"},
         {"onGroupTxUnmuted|%|"}},
        {"rx-volume", none, [](Engine& e, const char* id) { e.setGroupRxVolume(id, 30, -70); },
         {"setRxVolume(30,-70)"}, {}},
        {"rules", none, [](Engine& e, const char* id) { e.setGroupRules(id, "{\"r\":1}"); },
         {"setRules({\"r\":1})"}, {}},
        {"send-blob", none, [](Engine& e, const char* id) { e.sendGroupBlob(id, bytes({9, 8, 7}), 3, "{\"b\":1}"); },
         {"sendBlob(3,9,{\"b\":1},owns,plain)"}, {}},
        {"send-rtp", none, [](Engine& e, const char* id) { e.sendGroupRtp(id, bytes({4, 5}), 2, "{\"pt\":8}"); },
         {"sendRtp(2,4,{\"pt\":8},owns,plain)"}, {}},
        {"send-raw", none, [](Engine& e, const char* id) { e.sendGroupRaw(id, bytes({1}), 1, nullptr); },
         {"sendRaw(1,1,,owns,plain)"}, {}},
        {"register-handler", none, [](Engine& e, const char* id) { e.registerGroupRtpHandler(id, 101); },
         {"registerRtpHandler(101)"}, {}},
        {"unregister-handler", none, [](Engine& e, const char* id) { e.unregisterGroupRtpHandler(id, 65535); },
         {"unregisterRtpHandler(65535)"}, {}},
        {"drained", none,
         [](Engine& e, const char* id) { e.onNotifyGroupInboundRtpProcessorDrained(id, 4000000000u); },
         {"drained(4000000000)"}, {}},
    };

    for (const FoundCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string id = row.name;
        create(id);
        row.setUp(*_engine, id.c_str());
        // The set-up must have run completely before the recordings are cleared, or its calls and
        // events would count as the operation's.
        GroupTest::settle(*_engine);
        _journal.clear();
        _subscriber.clear();

        row.operation(*_engine, id.c_str());
        GroupTest::settle(*_engine);

        std::vector<std::string> calls;
        for (const std::string& call : row.calls) {
            // Journal lines begin with the id of the group that was called, so "join" in row
            // "join" is expected as "join:join".
            calls.push_back(id + ":" + call);
        }
        std::vector<std::string> events;
        for (const std::string& event : row.events) {
            events.push_back(withId(event, id));
        }
        // The whole journal is compared, so this also proves that no group left over from an
        // earlier row was touched.
        EXPECT_EQ(calls, _journal.snapshot());
        // Order and number matter here too: a closing event reported twice would fail the row.
        EXPECT_EQ(events, _subscriber.texts());
        for (const auto& event : _subscriber.events()) {
            EXPECT_TRUE(event.onMainQueue) << event.text;
        }
    }
}

// One operation on an id nobody registered: the report it makes (if any)
// and the line it logs.
struct AbsentCase
{
    std::function<void(Engine&, const char*)> operation;
    // Written out with the id, since all rows use the same one. Empty where the operation fails
    // without telling the host.
    std::vector<std::string> events;
    // Leaving or deleting something that is not there is logged at debug, the other operations at
    // warning.
    ILogger::Level level;
    // Must differ from row to row. The log is not cleared in between, and each line is expected
    // exactly once.
    std::string line;
};

TEST_F(EngineGroupRegistryTest, EachOperationOnAnUnregisteredIdReportsOnlyWhatItMust)
{
    const std::string id = "nobody";
    create("somebody");  // the registry is not empty: the lookup is by id
    GroupTest::settle(*_engine);
    _subscriber.clear();
    // Creating "somebody" may have left calls behind, and the check after the loop wants the
    // journal empty.
    _journal.clear();
    using L = ILogger::Level;
    // Only a join, a reconfiguration and the two ways to begin a transmission report a failure.
    // The join has no detail, the reconfiguration gives status -6, and both transmission calls
    // give -9. The rest, an end of transmission included, leave nothing but the log line.
    const std::vector<AbsentCase> cases = {
        {[](Engine& e, const char* i) { e.joinGroup(i); }, {"onGroupJoinFailed|nobody|(null)"}, L::warning,
         "joinGroup/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.leaveGroup(i); }, {}, L::debug, "leaveGroup/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.deleteGroup(i); }, {}, L::debug, "deleteGroup/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.reconfigureGroup(i, groupJson("nobody").c_str()); },
         {"onGroupReconfigurationFailed|nobody|" + reconfigurationDetail("nobody", -6)}, L::warning,
         "reconfigureGroup/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.beginGroupTx(i, 3, 0); },
         {"onGroupTxFailed|nobody|" + txDetail("nobody", -9)}, L::warning, "beginGroupTx/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.beginGroupTxAdvanced(i, "{}", false); },
         {"onGroupTxFailed|nobody|" + txDetail("nobody", -9)}, L::warning,
         "beginGroupTxAdvanced/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.endGroupTx(i); }, {}, L::warning, "endGroupTx/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.setGroupRxTag(i, 1); }, {}, L::warning,
         "setGroupRxTag/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.muteGroupRx(i); }, {}, L::warning, "muteGroupRx/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.unmuteGroupRx(i); }, {}, L::warning,
         "unmuteGroupRx/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.muteGroupTx(i); }, {}, L::warning, "muteGroupTx/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.unmuteGroupTx(i); }, {}, L::warning,
         "unmuteGroupTx/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.setGroupRxVolume(i, 1, 2); }, {}, L::warning,
         "setGroupRxVolume/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.setGroupRules(i, "{}"); }, {}, L::warning,
         "setGroupRules/group 'nobody' not found"},
        // The buffers are freed by the task (the leak checker of the
        // sanitizer build watches).
        {[](Engine& e, const char* i) { e.sendGroupBlob(i, bytes({1, 2}), 2, "{}"); }, {}, L::warning,
         "sendGroupBlob/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.sendGroupRtp(i, bytes({1}), 1, "{}"); }, {}, L::warning,
         "sendGroupRtp/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.sendGroupRaw(i, bytes({1}), 1, "{}"); }, {}, L::warning,
         "sendGroupRaw/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.registerGroupRtpHandler(i, 9); }, {}, L::warning,
         "registerGroupRtpHandler/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.unregisterGroupRtpHandler(i, 9); }, {}, L::warning,
         "unregisterGroupRtpHandler/group 'nobody' not found"},
        {[](Engine& e, const char* i) { e.onNotifyGroupInboundRtpProcessorDrained(i, 5); }, {}, L::warning,
         "onNotifyInboundRtpProcessorDrained 'nobody' not found"},
    };
    for (const AbsentCase& row : cases) {
        SCOPED_TRACE(row.line);
        _subscriber.clear();
        row.operation(*_engine, id.c_str());
        GroupTest::settle(*_engine);
        EXPECT_EQ(row.events, _subscriber.texts());
        EXPECT_EQ(1u, _log.count(row.level, "Engine", row.line));
    }
    // The loop never clears the journal, so this single check covers all rows together.
    EXPECT_TRUE(_journal.snapshot().empty()) << "no other group was touched";
}

TEST_F(EngineGroupRegistryTest, CreateJoinLeaveDeleteSequences)
{
    // A host that waits for each outcome before its next call.
    auto step = [this](const std::function<void()>& call) {
        call();
        // Without the wait the calls would queue up behind each other, and events raised by the
        // groups could come too late to be reported.
        GroupTest::settle(*_engine);
    };
    step([&] { create("a"); });
    step([&] { create("b"); });
    step([&] { _engine->joinGroup("a"); });
    step([&] { _engine->leaveGroup("a"); });
    // A leave does not take the group out of the registry, so it can be joined again without a new
    // creation.
    step([&] { _engine->joinGroup("a"); });
    step([&] { _engine->joinGroup("b"); });
    // The group is joined at this point, so the deletion has to report the left before the
    // disconnected and the deleted.
    step([&] { _engine->deleteGroup("a"); });
    step([&] { _engine->deleteGroup("a"); });  // the second finds nothing and reports nothing

    const std::string createdA = "onGroupCreated|a|{\"groupCreationDetail\":{\"id\":\"a\",\"status\":1}}";
    // The two disconnected events differ in their text: the first, empty one belongs to the leave
    // and the second, "(null)", to the deletion.
    EXPECT_EQ((std::vector<std::string>{createdA, "onGroupJoined|a|", "onGroupLeft|a|(null)",
                                        "onGroupDisconnected|a|", "onGroupJoined|a|", "onGroupLeft|a|(null)",
                                        "onGroupDisconnected|a|(null)", "onGroupDeleted|a|(null)"}),
              eventsFor("a"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine", "deleteGroup/group 'a' not found"));
    // The registry is read on the main queue, where its changes are made, and not from the test
    // thread.
    EXPECT_EQ(std::vector<std::string>{"b"}, GroupTest::onMainQueue(*_engine, [&] { return _engine->registeredGroupIds(); }));
    // Counted apart from the list of ids, so a deletion that updated just one of the two would be
    // noticed.
    EXPECT_EQ(1u, GroupTest::onMainQueue(*_engine, [&] { return _engine->groupCountByCreation(); }));

    // The id can be created again: a new group, with flags of its own.
    step([&] { create("a"); });
    step([&] { _engine->leaveGroup("a"); });
    const auto events = eventsFor("a");
    // The creation must stand directly before the last event. A joined flag inherited from the
    // deleted group would put a left between them.
    EXPECT_EQ(createdA, events[events.size() - 2]);
    EXPECT_EQ("onGroupDisconnected|a|", events.back()) << "never joined: never left";
}

TEST_F(EngineGroupRegistryTest, LeaveAllAndDeleteAllWalkASnapshotOfTheRegistry)
{
    for (const char* id : {"x", "y", "z"}) {
        // Each group is created and joined before the next one, and only after the loop is the
        // queue settled.
        create(id);
        _engine->joinGroup(id);
    }
    // Once the joins have been reported, the engine's own leave reports
    // the left events.
    GroupTest::settle(*_engine);
    _engine->leaveAllGroups();
    GroupTest::settle(*_engine);
    for (const char* id : {"x", "y", "z"}) {
        const auto events = eventsFor(id);
        // The four are created, joined, left and disconnected, which puts the left at index 2.
        ASSERT_EQ(4u, events.size());
        EXPECT_EQ(std::string("onGroupLeft|") + id + "|(null)", events[2]);
    }
    // Keeps the events of the leave out of the exact comparison after the deletion.
    _subscriber.clear();

    _engine->deleteAllGroups();
    GroupTest::settle(*_engine);
    for (const char* id : {"x", "y", "z"}) {
        // The groups had already left, so the deletion reports no second left, just the
        // disconnected and the deleted.
        EXPECT_EQ((std::vector<std::string>{std::string("onGroupDisconnected|") + id + "|(null)",
                                            std::string("onGroupDeleted|") + id + "|(null)"}),
                  eventsFor(id));
    }
    // Three views must agree that nothing remains: the ids, the count by creation, and the group
    // objects still alive.
    EXPECT_TRUE(GroupTest::onMainQueue(*_engine, [&] { return _engine->registeredGroupIds(); }).empty());
    EXPECT_EQ(0u, GroupTest::onMainQueue(*_engine, [&] { return _engine->groupCountByCreation(); }));
    EXPECT_EQ(0, _journal.liveGroups());
}

TEST_F(EngineGroupRegistryTest, TheStopDeletesEveryGroupAfterLeavingIt)
{
    create("p");
    create("q");
    // Only p joins, so the stop meets one joined and one unjoined group.
    _engine->joinGroup("p");
    GroupTest::settle(*_engine);
    // No settle follows: when the stop returns, the closing events must already have reached the
    // subscriber.
    _engine->stop();
    const auto events = eventsFor("p");
    // Guards the index below. Created and joined come first, so a third event must exist for the
    // left to be looked up.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ("onGroupDeleted|p|(null)", events.back());
    EXPECT_EQ("onGroupLeft|p|(null)", events[2]);
    // A group that never joined is deleted and reported by the stop as well.
    EXPECT_EQ("onGroupDeleted|q|(null)", eventsFor("q").back());
    EXPECT_EQ(0, _journal.liveGroups());
}

TEST_F(EngineGroupRegistryTest, HousekeepingVisitsEveryGroup)
{
    // This test needs a started engine, which is also why the periodic pass can mix in its own
    // visits.
    ASSERT_TRUE(_engine->start());
    create("h1");
    create("h2");
    GroupTest::settle(*_engine);
    // Calls made while the groups were created do not belong to the pass and would break the
    // comparison.
    _journal.clear();
    _engine->performHousekeeping();
    GroupTest::settle(*_engine);
    // The periodic pass may run too: each group is visited, nothing else.
    const auto calls = _journal.snapshot();
    // As a set, a group visited twice counts once, so an extra periodic pass does no harm. A
    // missing group or a call of another kind still fails.
    EXPECT_EQ((std::set<std::string>{"h1:housekeeping", "h2:housekeeping"}), std::set<std::string>(calls.begin(), calls.end()));
}

// Deleting one group takes its item out of every presence group that
// carries it; creating one puts it into them.
TEST_F(EngineGroupRegistryTest, PresenceGroupsFollowCreationAndDeletion)
{
    create("presence", {{"type", 2}});
    create("member", {{"type", 3}});
    // Names an affinity other than "presence", so the presence group must ignore it. The member
    // names none and is carried.
    create("stranger", {{"type", 3}, {"presenceGroupAffinities", {"elsewhere"}}});
    GroupTest::settle(*_engine);
    auto calls = _journal.snapshot();
    // The item has flags 0 and an empty alias, since the member is neither joined nor muted and
    // has no alias.
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "presence:presenceItem(member,0,)"));
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "presence:presenceItem(stranger,0,)"));
    // Leaves only the effects of the two deletions to look at.
    _journal.clear();

    _engine->deleteGroup("member");
    _engine->deleteGroup("stranger");
    GroupTest::settle(*_engine);
    calls = _journal.snapshot();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "presence:removePresenceItem(member)"));
    // An item that was never put in must not be taken out, so the deletion follows the same
    // affinities as the creation.
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "presence:removePresenceItem(stranger)"));
}

} // namespace
