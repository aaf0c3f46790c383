// Translation sessions and their groups: every flag and "enabled" default to
// true, the session's own "group" entry, and malformed lists that must not
// cost other sessions their groups.

#include "config/ConfigurationJson.hpp"
#include "config/TranslationSession.hpp"

#include <gtest/gtest.h>

#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Reads translation sessions from short JSON texts and checks their fields and group flags. Most
// tests go through readSessions, which fills a fresh list, while the last one calls from_json on
// used records to show that old values are reset. Flags are compared here in the order allowAudio,
// wantAudio, allowText, wantText, and callers must pass the expected values in that same order.
void expectAllFlags(const XlatSessionGroup& g, bool allowAudio, bool wantAudio, bool allowText, bool wantText)
{
    EXPECT_EQ(g.allowAudio, allowAudio);
    EXPECT_EQ(g.wantAudio, wantAudio);
    EXPECT_EQ(g.allowText, allowText);
    EXPECT_EQ(g.wantText, wantText);
}

// Text that is not valid JSON makes json::parse throw and fails the test, so only well-formed JSON
// of the wrong kind reaches readList.
std::vector<XlatSession> readSessions(const char* text)
{
    std::vector<XlatSession> sessions;
    readList(json::parse(text), sessions);
    return sessions;
}

} // namespace

TEST(XlatSession, DefaultsEnableEverything)
{
    const XlatSession constructed;
    EXPECT_TRUE(constructed.enabled);
    expectAllFlags(constructed.group, true, true, true, true);

    // The number 7 is not an object, yet it still yields a default session, so the list has two
    // elements and not one.
    const auto sessions = readSessions(R"([{}, 7])");
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& s : sessions) {
        EXPECT_EQ(s, XlatSession());
        EXPECT_TRUE(s.groups.empty());
        EXPECT_EQ(s.type, 0);
        EXPECT_EQ(s.brevity + s.creativity + s.depth, 0);
    }
}

TEST(XlatSession, ReadsEveryKey)
{
    const auto sessions = readSessions(R"([{"id":"s1","name":"Ops","enabled":false,"type":1,"brevity":2,
        "creativity":3,"depth":4,"cmd":"summarise","group":{"id":"g9","wantAudio":false},
        "groups":[{"id":"g1","wantText":false},{"id":"g2","allowAudio":false,"allowText":false}]}])");
    ASSERT_EQ(sessions.size(), 1u);
    const XlatSession& s = sessions[0];
    EXPECT_EQ(s.id, "s1");
    EXPECT_EQ(s.name, "Ops");
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.brevity, 2);
    EXPECT_EQ(s.creativity, 3);
    EXPECT_EQ(s.depth, 4);
    EXPECT_EQ(s.cmd, "summarise");
    EXPECT_EQ(s.group.id, "g9");
    // Only wantAudio was given as false, so the three absent flags stay true.
    expectAllFlags(s.group, true, false, true, true);
    ASSERT_EQ(s.groups.size(), 2u);
    EXPECT_EQ(s.groups[0].id, "g1");
    expectAllFlags(s.groups[0], true, true, true, false);
    EXPECT_EQ(s.groups[1].id, "g2");
    expectAllFlags(s.groups[1], false, true, false, true);
}

TEST(XlatSession, ValuesOfTheWrongKind)
{
    // Each row holds one session's text and the values expected from it. Integers accept other
    // kinds that booleans do not: true gives type 1 and 2.7 gives 2, but the text "1" gives 0.
    struct Case
    {
        const char* session;
        bool enabled;
        int32_t type;
        size_t groups;
    };
    const Case cases[] = {
        // A number is not a boolean.
        {R"({"enabled":1})", true, 0, 0},
        {R"({"enabled":false,"type":true})", false, 1, 0},
        {R"({"type":2.7})", true, 2, 0},
        {R"({"type":"1"})", true, 0, 0},
        {R"({"groups":[7]})", true, 0, 1},
        {R"({"groups":{}})", true, 0, 0},
        {R"({"groups":"g1"})", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        // The brackets turn the single session into a list. The joined string is a temporary that
        // lives until the call returns, so the pointer from c_str() stays valid while it is
        // parsed.
        const auto sessions = readSessions((std::string("[") + c.session + "]").c_str());
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].enabled, c.enabled);
        EXPECT_EQ(sessions[0].type, c.type);
        ASSERT_EQ(sessions[0].groups.size(), c.groups);
        // Only the row with [7] gets here with an entry: the number becomes a default group with
        // an empty id and all flags on.
        for (const auto& g : sessions[0].groups) {
            EXPECT_EQ(g.id, "");
            expectAllFlags(g, true, true, true, true);
        }
    }
}

TEST(XlatSession, OneSessionsBadGroupsLeaveTheOthersIntact)
{
    const auto sessions = readSessions(R"([{"id":"a","groups":[{"id":"g1"}]},
                                           {"id":"b","groups":"g2"},
                                           {"id":"c","groups":[{"id":"g3"}]}])");
    ASSERT_EQ(sessions.size(), 3u);
    ASSERT_EQ(sessions[0].groups.size(), 1u);
    EXPECT_EQ(sessions[0].groups[0].id, "g1");
    // A string is not a list, so "g2" gives session b no groups at all, not a single group of that
    // name.
    EXPECT_TRUE(sessions[1].groups.empty());
    ASSERT_EQ(sessions[2].groups.size(), 1u);
    EXPECT_EQ(sessions[2].groups[0].id, "g3");
}

TEST(XlatSession, GroupKeyResetsTheEntryEvenWhenNotAnObject)
{
    XlatSession s;
    s.group.id = "stale";
    s.group.wantText = false;
    // A null value still counts as present, so the stale id and the cleared flag are both replaced
    // by defaults.
    from_json(json::parse(R"({"group":null})"), s);
    EXPECT_EQ(s.group, XlatSessionGroup());

    XlatSessionGroup g;
    g.id = "x";
    g.allowAudio = false;
    // Reading an entry directly also starts from the defaults: the old id and allowAudio go back,
    // and only allowText ends up false.
    from_json(json::parse(R"({"allowText":false})"), g);
    EXPECT_EQ(g.id, "");
    expectAllFlags(g, true, true, false, true);
}
