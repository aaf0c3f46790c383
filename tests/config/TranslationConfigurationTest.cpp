// The root of the translation configuration: its two lists are read each on
// its own, so one that cannot be read leaves the other intact.

#include "config/ConfigurationJson.hpp"
#include "config/TranslationConfiguration.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

XlatQuendConfiguration readRoot(const char* text)
{
    XlatQuendConfiguration c;
    // Leftovers of an earlier read must never survive the next one.
    c.sessions.resize(3);
    c.groups.resize(2);
    from_json(json::parse(text), c);
    return c;
}

} // namespace

TEST(XlatQuendConfiguration, ReadsSessionsAndGroups)
{
    const XlatQuendConfiguration c = readRoot(R"({"sessions":[{"id":"s1","groups":[{"id":"G1"},{"id":"g2"}]}],
        "groups":[{"type":1,"id":"g1","name":"one"},{"type":1,"id":"g2"}],"voiceToVoiceSessions":[]})");
    ASSERT_EQ(c.sessions.size(), 1u);
    EXPECT_EQ(c.sessions[0].id, "s1");
    EXPECT_TRUE(c.sessions[0].enabled);
    ASSERT_EQ(c.sessions[0].groups.size(), 2u);
    EXPECT_EQ(c.sessions[0].groups[0].id, "G1");
    ASSERT_EQ(c.groups.size(), 2u);
    EXPECT_EQ(c.groups[0].id, "g1");
    EXPECT_EQ(c.groups[0].name, "one");
    EXPECT_EQ(c.groups[1].type, Group::gtAudio);
}

TEST(XlatQuendConfiguration, OneUnreadableListDoesNotStopTheOther)
{
    const XlatQuendConfiguration badSessions = readRoot(R"({"sessions":{"id":"s1"},"groups":[{"type":1,"id":"g1"}]})");
    EXPECT_TRUE(badSessions.sessions.empty());
    ASSERT_EQ(badSessions.groups.size(), 1u);

    // A definition without a readable "id" empties every group.
    const XlatQuendConfiguration badGroups = readRoot(R"({"sessions":[{"id":"s1"}],
        "groups":[{"type":1,"id":"g1"},{"type":1,"id":5}]})");
    ASSERT_EQ(badGroups.sessions.size(), 1u);
    EXPECT_TRUE(badGroups.groups.empty());

    const XlatQuendConfiguration onlyGroups = readRoot(R"({"groups":[{"type":1,"id":"g1"}]})");
    EXPECT_TRUE(onlyGroups.sessions.empty());
    EXPECT_EQ(onlyGroups.groups.size(), 1u);
}

TEST(XlatQuendConfiguration, RootThatIsNotAnObjectIsEmpty)
{
    for (const char* text : {"[]", "null", "\"sessions\""}) {
        SCOPED_TRACE(text);
        const XlatQuendConfiguration c = readRoot(text);
        EXPECT_TRUE(c.sessions.empty());
        EXPECT_TRUE(c.groups.empty());
    }
}
