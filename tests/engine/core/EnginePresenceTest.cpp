// The host's presence descriptor reaching presence groups: which groups
// take it, with which beacon switch, and what unreadable text leaves alone.

#include "tests/engine/core/GroupTestSupport.hpp"

#include <nlohmann/json.hpp>

namespace
{

using GroupTest::GroupEngineTest;

// Calls updatePresenceDescriptor with different ids and texts, then reads from the journal which
// groups were handed the descriptor and with which beacon flag. The groups are made once and
// shared by the cases, so each case clears the journal first and settles the engine before
// comparing.
class EnginePresenceTest : public GroupEngineTest
{
};

TEST_F(EnginePresenceTest, DescriptorsGoToThePresenceGroupsNamed)
{
    create("P1", {{"type", 2}});
    create("P2", {{"type", 2}});
    create("R");
    // Lets the work of creating the groups finish, so that none of it reaches the journal after
    // the first case has cleared it.
    GroupTest::settle(*_engine);
    const std::string descriptor = R"({"comment":"host-1"})";
    struct Case
    {
        const char* name;
        const char* id;
        std::string json;
        bool beacon;
        std::vector<std::string> calls;
        bool unreadable;
    } cases[] = {
        {"every presence group", "", descriptor, true,
         {"P1:presenceDescriptor(host-1,beacon)", "P2:presenceDescriptor(host-1,beacon)"}, false},
        {"one by its exact id", "P2", descriptor, false, {"P2:presenceDescriptor(host-1,quiet)"}, false},
        {"an id in another case", "p2", descriptor, false, {}, false},
        {"a group of another type", "R", descriptor, true, {}, false},
        {"no text", "", "", true, {}, true},
        {"text that is not JSON", "", "{nodeId", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _journal.clear();
        // The log is not cleared between cases, so unreadable text is recognized by the count
        // rising by exactly one.
        const size_t before = _log.count(ILogger::Level::debug, "Engine", "updatePresenceDescriptor exception detected");
        _engine->updatePresenceDescriptor(c.id, c.json.c_str(), c.beacon);
        GroupTest::settle(*_engine);
        std::vector<std::string> calls = _journal.snapshot();
        // Puts the calls in a fixed order, so the test does not depend on which group is served
        // first.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(_log.count(ILogger::Level::debug, "Engine", "updatePresenceDescriptor exception detected"),
                  before + (c.unreadable ? 1 : 0));
    }
}

} // namespace
