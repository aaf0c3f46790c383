// Bridges in the engine: the creation codes in the order they are checked,
// the loop check, and the groups' bridge targets after every change, the
// targets compared with an independent computation of the same closure.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "engine/Notifications.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

namespace
{

using GroupTest::GroupEngineTest;

// Drives bridge creation and deletion through the engine's calls and compares three results: the
// notifications raised, the error lines logged and the target lists of the groups. Notifications
// land in a recorder as flat text, and a test takes them out once the engine has settled or
// stopped, so a comparison covers what happened since the last take. Target lists are read on the
// engine's main queue. The random test feeds the accepted bridges to a python3 script and expects
// the engine to list the same targets.
class BridgeRecorder : public IBridgeNotifications
{
public:
    void onBridgeCreated(const char* id, const char* json) override { add("created", id, json); }
    void onBridgeCreateFailed(const char* id, const char* json) override { add("failed", id, json); }
    void onBridgeDeleted(const char* id, const char* json) override { add("deleted", id, json); }

    // Empties the recorder while reading it: std::exchange hands the events over and leaves an
    // empty vector behind, under the lock that add() takes. A take with nothing raised since the
    // last one returns an empty list, which is how a test shows that a call reported nothing.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return std::exchange(_events, {});
    }

private:
    // Joins kind, id and text with bars. A null pointer becomes the word (null), because a
    // std::string must not be built from null and because null has to stay distinct from empty: a
    // failure with an empty id reads "failed||...", a deletion without text "deleted|b4|(null)".
    void add(const char* kind, const char* id, const char* json)
    {
        std::lock_guard<std::mutex> hold(_lock);
        _events.push_back(std::string(kind) + "|" + (id != nullptr ? id : "(null)") + "|" +
                          (json != nullptr ? json : "(null)"));
    }
    std::mutex _lock;
    std::vector<std::string> _events;
};

// The result is compared byte for byte. nlohmann::json sorts object keys and dump() adds no
// spaces, so detail("b1", 1) is {"bridgeCreationDetail":{"id":"b1","status":1}}.
std::string detail(const std::string& id, int status)
{
    return nlohmann::json{{"bridgeCreationDetail", {{"id", id}, {"status", status}}}}.dump();
}

// An empty vector still writes the key, as "groups":[], so the "no groups" step sends an empty
// list and not a missing one.
std::string bridgeJson(const std::string& id, const std::vector<std::string>& groups)
{
    return nlohmann::json{{"id", id}, {"groups", groups}}.dump();
}

// Counts from zero: numbered("X", 128) gives X0 to X127, all distinct, so a long list tests the
// size limit without also being a duplicate.
std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(prefix + std::to_string(i));
    }
    return ids;
}

class EngineBridgesTest : public GroupEngineTest
{
protected:
    void SetUp() override
    {
        GroupEngineTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // lines below would go on to use an engine the skipped setup may not have made.
        if (IsSkipped()) {
            return;
        }
        // Subscribing and settling here puts the recorder in place before a test body creates its
        // first bridge.
        _engine->setBridgeNotificationSubscriber(&_bridges);
        GroupTest::settle(*_engine);
    }

    // Settles after the request, so the caller can take the resulting event or read the targets
    // straight away.
    void createBridge(const std::string& json)
    {
        _engine->createBridge(json.c_str());
        GroupTest::settle(*_engine);
    }

    // An id the engine does not know gives an empty set, just as a group without targets does, so
    // an empty result alone does not prove that the group exists.
    std::set<std::string> targetsOf(const std::string& id)
    {
        size_t listed = 0;
        std::set<std::string> ids = GroupTest::onMainQueue(*_engine, [&] {
            std::set<std::string> found;
            if (Group* group = _engine->getGroup(id)) {
                // The raw length leaves the lambda separately, because the set folds duplicates
                // together: a list of B, C, B would give 3 here against a set of 2.
                listed = group->bridgeTargets().size();
                for (Group* target : group->bridgeTargets()) {
                    found.insert(target->id());
                }
            }
            return found;
        });
        EXPECT_EQ(listed, ids.size()) << id << " lists a target twice";
        return ids;
    }

    BridgeRecorder _bridges;
};

// The steps share one engine and build on each other. An accepted bridge stays registered for the
// later steps, so moving or dropping a row can change the code that another one gets.
TEST_F(EngineBridgesTest, CreationCodesInTheOrderTheyAreChecked)
{
    struct Step
    {
        const char* name;
        std::string json;
        std::string event;  // the one event the creation raises
        const char* line;   // the error line, or null
    };
    // The two lists sit on either side of the limit: 129 groups are refused with -7, 128 are
    // accepted.
    const std::string tooMany = bridgeJson("wide", numbered("W", 129));
    const std::string widest = bridgeJson("widest", numbered("X", 128));
    // When the text is unusable or the id is taken, the detail carries an empty id; from the group
    // checks on, it carries the bridge's own. A refused id stays free: b2 fails twice with -6 and
    // not with -3 the second time.
    const Step steps[] = {
        {"empty text", "", "failed||" + detail("", -1), "createBridge/empty configuration"},
        {"not JSON", "{bridge", "failed||" + detail("", -5), nullptr},
        {"not an object", "[1,2]", "failed||" + detail("", -5), nullptr},
        {"two groups", bridgeJson("b1", {"A", "B"}), "created|b1|" + detail("b1", 1), nullptr},
        {"same id again", bridgeJson("b1", {"C", "D"}), "failed|b1|" + detail("", -3), "createBridge/duplicate bridge"},
        {"no groups", bridgeJson("b2", {}), "failed|b2|" + detail("b2", -6), "createBridge/insufficient groups"},
        {"one group", bridgeJson("b2", {"C"}), "failed|b2|" + detail("b2", -6), "createBridge/insufficient groups"},
        {"129 groups", tooMany, "failed|wide|" + detail("wide", -7), "createBridge/too many groups"},
        {"128 groups", widest, "created|widest|" + detail("widest", 1), nullptr},
        {"one group twice by case", bridgeJson("b3", {"abc", "C", "ABC"}), "failed|b3|" + detail("b3", -8),
         "createBridge/duplicate group"},
        // With {A, B} registered: {B, C} is a tree, then {A, C} closes A-B-C.
        {"extends the tree", bridgeJson("b4", {"B", "C"}), "created|b4|" + detail("b4", 1), nullptr},
        {"closes a ring", bridgeJson("b5", {"A", "C"}), "failed|b5|" + detail("b5", -9),
         "createBridge/local loop detected"},
        {"closes a ring whatever the case", bridgeJson("b5", {"a", "c"}), "failed|b5|" + detail("b5", -9),
         "createBridge/local loop detected"},
        {"second bridge over the same pair", bridgeJson("b6", {"B", "A"}), "failed|b6|" + detail("b6", -9),
         "createBridge/local loop detected"},
        {"a leaf off the tree", bridgeJson("b7", {"C", "D"}), "created|b7|" + detail("b7", 1), nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Some steps expect the same line, such as the two with insufficient groups, so the count
        // is taken before the step and must grow by exactly one.
        const size_t linesBefore = step.line != nullptr ? _log.count(ILogger::Level::error, "Engine", step.line) : 0;
        createBridge(step.json);
        // Comparing with a list of one element also proves that the step raised no second event.
        EXPECT_EQ(_bridges.take(), std::vector<std::string>{step.event});
        if (step.line != nullptr) {
            EXPECT_EQ(_log.count(ILogger::Level::error, "Engine", step.line), linesBefore + 1);
        }
    }
    // The ids come back sorted, not in order of creation: widest was created before b4 and b7 but
    // stands last.
    EXPECT_EQ(GroupTest::onMainQueue(*_engine, [&] { return _engine->registeredBridgeIds(); }),
              (std::vector<std::string>{"b1", "b4", "b7", "widest"}));

    // Deletion: unknown ids report nothing; the rest go in id order.
    _engine->deleteBridge("nobody");
    GroupTest::settle(*_engine);
    EXPECT_TRUE(_bridges.take().empty());
    // With no notification for an unknown id, the debug line is the trace that the request was
    // handled.
    EXPECT_EQ(_log.count(ILogger::Level::debug, "Engine", "deleteBridge/bridge 'nobody' not found"), 1u);
    _engine->deleteBridge("b4");
    GroupTest::settle(*_engine);
    EXPECT_EQ(_bridges.take(), std::vector<std::string>{"deleted|b4|(null)"});
    // Without b4 the ring A-B-C is open again.
    createBridge(bridgeJson("b5", {"A", "C"}));
    EXPECT_EQ(_bridges.take(), std::vector<std::string>{"created|b5|" + detail("b5", 1)});
    // b5 was created last but is reported second, which separates id order from creation order.
    _engine->deleteAllBridges();
    GroupTest::settle(*_engine);
    EXPECT_EQ(_bridges.take(), (std::vector<std::string>{"deleted|b1|(null)", "deleted|b5|(null)",
                                                         "deleted|b7|(null)", "deleted|widest|(null)"}));
}

TEST_F(EngineBridgesTest, TargetsFollowBridgesAndGroupsAsTheyComeAndGo)
{
    for (const char* id : {"A", "B", "C"}) {
        create(id);
    }
    GroupTest::settle(*_engine);
    createBridge(bridgeJson("ab", {"A", "B"}));
    // "b" names no group: the loop check counts it as B, the targets do not.
    createBridge(bridgeJson("bc", {"b", "C"}));
    EXPECT_EQ(targetsOf("A"), (std::set<std::string>{"B"}));
    EXPECT_EQ(targetsOf("B"), (std::set<std::string>{"A"}));
    // C stays without targets although its bridge is registered, because the other id in that
    // bridge finds no group.
    EXPECT_EQ(targetsOf("C"), std::set<std::string>{});

    // The old bridge has to go first, or the new one would be refused for its duplicate id.
    _engine->deleteBridge("bc");
    GroupTest::settle(*_engine);
    createBridge(bridgeJson("bc", {"B", "C"}));
    // No bridge names both A and C; they reach each other through B, so targets follow the whole
    // chain and not just shared bridges.
    EXPECT_EQ(targetsOf("A"), (std::set<std::string>{"B", "C"}));
    EXPECT_EQ(targetsOf("C"), (std::set<std::string>{"A", "B"}));

    // A bridge may name a group before it exists; the group joins when made
    // and leaves when deleted.
    createBridge(bridgeJson("cd", {"C", "D"}));
    EXPECT_EQ(targetsOf("A"), (std::set<std::string>{"B", "C"}));
    create("D");
    GroupTest::settle(*_engine);
    // D reaches A over three bridges, cd, bc and ab, without any bridge being created again.
    EXPECT_EQ(targetsOf("A"), (std::set<std::string>{"B", "C", "D"}));
    EXPECT_EQ(targetsOf("D"), (std::set<std::string>{"A", "B", "C"}));
    // This removes the group but not the bridge that names it: cd is still among the bridges
    // reported when the engine stops.
    _engine->deleteGroup("D");
    GroupTest::settle(*_engine);
    EXPECT_EQ(targetsOf("A"), (std::set<std::string>{"B", "C"}));

    // The only path between A and C goes: each leaves the other at once.
    _engine->deleteBridge("ab");
    GroupTest::settle(*_engine);
    EXPECT_EQ(targetsOf("A"), std::set<std::string>{});
    EXPECT_EQ(targetsOf("C"), (std::set<std::string>{"B"}));

    // A refused creation changes no target.
    createBridge(bridgeJson("loop", {"B", "C"}));
    // The refused bridge repeats the pair of bc, so the loop check turns it down and B keeps C as
    // its one target.
    EXPECT_EQ(targetsOf("B"), (std::set<std::string>{"C"}));

    // Stopping the engine deletes every bridge, reporting each.
    _bridges.take();
    _engine->start();
    GroupTest::settle(*_engine);
    _engine->stop();
    // Read without settling, so the deletions must have been reported by the time stop() returns.
    EXPECT_EQ(_bridges.take(), (std::vector<std::string>{"deleted|bc|(null)", "deleted|cd|(null)"}));
}

// A deleted group gives up its own targets as well: held past its deletion
// (a task or a talker in flight holds it so), it forwards to none of the
// groups it was bridged with, and the audio poll its targets armed lets go
// of it, so its last holder frees it.
TEST_F(EngineBridgesTest, ADeletedGroupGivesUpItsOwnTargets)
{
    _engine->start();
    for (const char* id : {"A", "B", "C"}) {
        create(id, {{"type", Group::kTypeAudio}, {"txAudio", {{"enabled", false}}}});
    }
    GroupTest::settle(*_engine);
    createBridge(bridgeJson("abc", {"A", "B", "C"}));
    ASSERT_EQ(targetsOf("A"), (std::set<std::string>{"B", "C"}));
    ASSERT_EQ(3, _journal.liveGroups());

    Group* held = group("A");
    ASSERT_NE(nullptr, held);
    // The extra reference keeps the object alive past deleteGroup, so the pointer can still be
    // read below.
    held->addRef();
    _engine->deleteGroup("A");
    GroupTest::settle(*_engine);
    // Reads the held object directly. targetsOf("A") would prove nothing, since it is also empty
    // for an id the engine can no longer find.
    EXPECT_EQ(0u, GroupTest::onMainQueue(*_engine, [&] { return held->bridgeTargets().size(); }));
    EXPECT_EQ(targetsOf("B"), (std::set<std::string>{"C"}));
    EXPECT_EQ(targetsOf("C"), (std::set<std::string>{"B"}));
    _engine->mainExecutor().submitAndWait("release", [&] { held->release(); });
    // The count falls from 3 to 2 if this release was the last one; a reference kept elsewhere
    // would leave it at 3.
    EXPECT_EQ(2, _journal.liveGroups());
}

// Random bridge sets over registered and unregistered ids: the engine's
// targets against python3's connected components of the accepted bridges.
TEST_F(EngineBridgesTest, TargetsMatchAnIndependentClosureOnRandomBridgeSets)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::vector<std::string> registered = numbered("G", 16);
    for (const std::string& id : registered) {
        create(id);
    }
    GroupTest::settle(*_engine);
    // The fixed seed makes a failing round repeat on the next run with the same standard library.
    std::mt19937 random(20261213);
    TestSupport::TempDir dir;
    const std::string script = dir.file("closure.py");
    {
        // The enclosing block closes the stream, so the script is completely written before
        // python3 reads it.
        std::ofstream out(script);
        // A union-find over the registered ids. Unregistered members are dropped before joining,
        // so {G1, U0} and {U0, G2} do not connect G1 with G2. A bridge with no registered member
        // left is harmless, because the loop over members[1:] then never reaches members[0].
        out << R"(import json, sys
case = json.load(open(sys.argv[1]))
registered = set(case["registered"])
parent = {g: g for g in registered}
def find(g):
    while parent[g] != g:
        parent[g] = parent[parent[g]]
        g = parent[g]
    return g
for bridge in case["bridges"]:
    members = [g for g in bridge if g in registered]
    for a in members[1:]:
        parent[find(a)] = find(members[0])
print(json.dumps({g: sorted(h for h in registered if h != g and find(h) == find(g)) for g in sorted(registered)}))
)";
    }
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Rounds share the groups but not the bridges; the take below discards the deletion
        // events, so the first creation is seen alone.
        _engine->deleteAllBridges();
        GroupTest::settle(*_engine);
        _bridges.take();
        // Ids from the registered groups and a few that name nobody.
        std::vector<std::string> pool = registered;
        for (const std::string& extra : numbered("U", 4)) {
            pool.push_back(extra);
        }
        nlohmann::json accepted = nlohmann::json::array();
        // Between 3 and 12 bridges for the round.
        const int count = 3 + static_cast<int>(random() % 10);
        for (int b = 0; b < count; ++b) {
            std::shuffle(pool.begin(), pool.end(), random);
            // The first 2 to 4 ids of a shuffled pool of 20 distinct ones, so a bridge is never
            // too small, too large or a duplicate of itself.
            const std::vector<std::string> groups(pool.begin(), pool.begin() + 2 + random() % 3);
            // Unique within the test, such as r3-0, so the duplicate id check cannot refuse it.
            // That leaves the loop check as the expected reason for a refusal, hence the -9 below.
            const std::string id = "r" + std::to_string(round) + "-" + std::to_string(b);
            createBridge(bridgeJson(id, groups));
            const auto events = _bridges.take();
            ASSERT_EQ(events.size(), 1u);
            if (events[0].rfind("created|", 0) == 0) {
                accepted.push_back(groups);
            } else {
                EXPECT_EQ(events[0], "failed|" + id + "|" + detail(id, -9));
            }
        }
        const std::string input = dir.file("case.json");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the command runs.
        std::ofstream(input) << nlohmann::json{{"registered", registered}, {"bridges", accepted}}.dump();
        std::string output;
        ASSERT_EQ(0, TestSupport::runCommand("python3 " + script + " " + input, &output)) << output;
        const nlohmann::json expected = nlohmann::json::parse(output);
        for (const std::string& id : registered) {
            const auto want = expected.at(id).get<std::vector<std::string>>();
            EXPECT_EQ(targetsOf(id), std::set<std::string>(want.begin(), want.end())) << id;
        }
    }
}

} // namespace
