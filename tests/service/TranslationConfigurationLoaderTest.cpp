// Loading the translation configuration: the current and the legacy form,
// the checks of the sessions' group references, and the refusal of malformed
// session lists.

#include "service/TranslationConfiguration.hpp"

#include "config/ConfigurationJson.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using ConfigurationObjects::Group;
using ConfigurationObjects::XlatQuendConfiguration;

namespace
{

// Starts with a quote because the case texts stop right after the session id: "session 's1" plus
// this suffix reads "session 's1' is not present or correctly defined".
constexpr const char* kFatalSuffixNotPresent = "' is not present or correctly defined";

// Each test gets a fresh fixture, but within one test every load shares the same log and
// configuration. Tests that load in a loop therefore clear the log before each load, and a check
// on the configuration sees what the latest load left in it.
class TranslationConfigurationLoader : public ::testing::Test
{
protected:
    // Loads text through the file loader; what it prints goes to a file.
    bool loadFile(const std::string& text)
    {
        TestSupport::writeFile(dir.file("xlat.json"), text);
        // Opening with "w" empties the file, so printed() holds the output of the latest load
        // alone. It also exists when nothing is printed, and reading it then gives "".
        std::FILE* out = std::fopen(printed().c_str(), "w");
        const bool loaded = loadQuendConfigurationFile(dir.file("xlat.json"), configuration, out);
        // Closing flushes the buffered output; the tests read the file by path as soon as this
        // method returns.
        std::fclose(out);
        return loaded;
    }
    std::string printed() const { return dir.file("stdout.txt"); }
    // Covers one level and one tag. Tests that expect silence check log.lines() instead, which is
    // not limited to either.
    std::vector<std::string> fatals() { return log.texts(ILogger::Level::fatal, "QuendServer"); }

    // The comparison is exact, including letter case. The pointer goes into configuration.groups,
    // so it must not be kept across another load. Callers dereference it unchecked, which holds as
    // long as they ask for ids from kGroups after a load that succeeded.
    const Group* group(const std::string& id) const
    {
        for (const Group& g : configuration.groups) {
            if (g.id == id) {
                return &g;
            }
        }
        return nullptr;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    CapturingLogger log;
    TestSupport::TempDir dir;
    XlatQuendConfiguration configuration;
};

// Three audio groups and a presence group; every definition records its
// timeline unless the loader says otherwise.
const char* kGroups = R"("groups":[
    {"type":1,"id":"g1","cryptoPassword":"pw-one","languageCode":"en-US"},
    {"type":1,"id":"g2","cryptoPassword":"pw-two","languageCode":"fr-FR"},
    {"type":1,"id":"g3"},
    {"type":2,"id":"p1"}])";

// Takes a bare member such as "sessions":[] without outer braces, and gives
// {"sessions":[],"groups":[...]}. An empty argument would leave a leading comma and so invalid
// JSON.
std::string withGroups(const std::string& sessions)
{
    return "{" + sessions + "," + kGroups + "}";
}

} // namespace

// One session of each kind: s1 lists its groups, s2 is of type 1 and names a single group, and the
// third is disabled. The disabled one repeats g1 and names an undefined and a non-audio group,
// none of which may stop the load.
TEST_F(TranslationConfigurationLoader, CurrentFormLoadsAndStopsRecordingTheUsedGroups)
{
    ASSERT_TRUE(loadFile(withGroups(R"("sessions":[
        {"id":"s1","groups":[{"id":"g1","wantText":false},{"id":"g2"}]},
        {"id":"s2","type":1,"group":{"id":"g3"},"brevity":2,"cmd":"summarise"},
        {"id":"off","enabled":false,"groups":[{"id":"g1"},{"id":"missing"},{"id":"p1"}]}])")));
    // The disabled session stays in the list; only its references go unchecked. Asserted rather
    // than expected, because the next lines index into the vector.
    ASSERT_EQ(configuration.sessions.size(), 3u);
    EXPECT_EQ(configuration.sessions[0].groups.size(), 2u);
    EXPECT_FALSE(configuration.sessions[0].groups[0].wantText);
    EXPECT_EQ(configuration.sessions[1].type, 1);
    EXPECT_EQ(configuration.sessions[1].group.id, "g3");
    EXPECT_EQ(configuration.sessions[1].cmd, "summarise");
    ASSERT_EQ(configuration.groups.size(), 4u);
    // g1 and g2 come from the list of s1, g3 from the single group of s2, so both ways of naming a
    // group must reach the timeline switch.
    for (const char* used : {"g1", "g2", "g3"}) {
        EXPECT_FALSE(group(used)->timeline.enabled) << used;
    }
    EXPECT_TRUE(group("p1")->timeline.enabled) << "a group no enabled session uses keeps recording";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(TestSupport::readFile(printed()), "") << "only a migration prints";
}

// Each case compares the result and the complete fatal and error lists, so a surplus line fails it
// just as a missing one does.
TEST_F(TranslationConfigurationLoader, ReferencesAreChecked)
{
    struct Case
    {
        const char* name;
        const char* sessions;
        bool loads;
        // Fatal lines, in order; error lines, in order.
        std::vector<std::string> fatal;
        // Filled in one case only: a defined group of the wrong type gives an error line in
        // addition to the fatal line that an undefined group gets.
        std::vector<std::string> error;
    };
    // A std::string, because the cases join it to literals with +, which two character pointers do
    // not allow.
    const std::string notPresent = kFatalSuffixNotPresent;
    // The rule against reuse counts entries, not sessions: g3 listed twice in s1 gives the same
    // message as g2 shared by s1 and s2. A session of type 5 may name an undefined group in its
    // list and a presence group as its single group, and still loads.
    const Case cases[] = {
        {"missing group",
         R"("sessions":[{"id":"s1","groups":[{"id":"g1"},{"id":"g9"}]}])",
         false,
         {"group 'g9' referenced in session 's1" + notPresent},
         {}},
        {"missing type-1 group",
         R"("sessions":[{"id":"s1","type":1,"group":{"id":"nope"}}])",
         false,
         {"group 'nope' referenced in session 's1" + notPresent},
         {}},
        {"non-audio group",
         R"("sessions":[{"id":"s1","groups":[{"id":"g1"},{"id":"p1"}]}])",
         false,
         {"group 'p1' referenced in session 's1" + notPresent},
         {"group 'p1' is not an audio group but is present in a session - this configuration is not presently "
          "supported"}},
        {"group in two enabled sessions",
         R"("sessions":[{"id":"s1","groups":[{"id":"g1"},{"id":"g2"}]},{"id":"s2","type":1,"group":{"id":"g2"}}])",
         false,
         {"group 'g2' cannot be used in more than one enabled session"},
         {}},
        {"group twice in one session",
         R"("sessions":[{"id":"s1","groups":[{"id":"g3"},{"id":"g3"}]}])",
         false,
         {"group 'g3' cannot be used in more than one enabled session"},
         {}},
        {"disabled sessions are not checked",
         R"("sessions":[{"id":"s1","groups":[{"id":"g1"}]},
            {"id":"s2","enabled":false,"groups":[{"id":"g1"},{"id":"p1"},{"id":"gone"}]}])",
         true,
         {},
         {}},
        {"other session types use no group",
         R"("sessions":[{"id":"s5","type":5,"groups":[{"id":"gone"}],"group":{"id":"p1"}}])",
         true,
         {},
         {}},
        {"no sessions at all", R"("sessions":[])", true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured lines accumulate, and the checks below compare whole lists, so lines of the
        // previous case would fail this one.
        log.clear();
        EXPECT_EQ(loadQuendConfigurationFromJson(withGroups(c.sessions), configuration), c.loads);
        EXPECT_EQ(fatals(), c.fatal);
        EXPECT_EQ(log.texts(ILogger::Level::error, "QuendServer"), c.error);
    }
}

// Set-up keys group states and the engine reports events by the id exactly
// as written, so an entry that matched its definition only without regard to
// case would point at no group once running: such a file is refused.
TEST_F(TranslationConfigurationLoader, GroupIdsMustBeSpelledAlike)
{
    struct Case
    {
        const char* name;
        // A whole document rather than a sessions member: these cases need definitions with ids of
        // their own, so withGroups does not fit.
        const char* text;
        const char* fatal;
    };
    // An exact match does not help when another definition differs only in case: in the third case
    // g1 is defined, yet the load fails and names G1. In the fourth, s1 matches its definition, so
    // the message names s2.
    const Case cases[] = {
        {"entry in other case",
         R"({"sessions":[{"id":"s1","groups":[{"id":"G1"}]}],"groups":[{"type":1,"id":"g1"}]})",
         "group 'G1' referenced in session 's1' is defined as 'g1' - group ids must be spelled with the same letter "
         "case"},
        {"type-1 entry in other case",
         R"({"sessions":[{"id":"s1","type":1,"group":{"id":"Radio-A"}}],"groups":[{"type":1,"id":"radio-a"}]})",
         "group 'Radio-A' referenced in session 's1' is defined as 'radio-a' - group ids must be spelled with the "
         "same letter case"},
        {"exact match beside a definition in other case",
         R"({"sessions":[{"id":"s1","groups":[{"id":"g1"}]}],"groups":[{"type":1,"id":"G1"},{"type":1,"id":"g1"}]})",
         "group 'g1' referenced in session 's1' is defined as 'G1' - group ids must be spelled with the same letter "
         "case"},
        {"two entries that differ in case only",
         R"({"sessions":[{"id":"s1","groups":[{"id":"g1"}]},{"id":"s2","type":1,"group":{"id":"G1"}}],
             "groups":[{"type":1,"id":"g1"}]})",
         "group 'G1' referenced in session 's2' is defined as 'g1' - group ids must be spelled with the same letter "
         "case"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(loadQuendConfigurationFromJson(c.text, configuration));
        // Exactly one line: in the last case G1 is reported for its spelling and not also as a
        // second use of g1.
        EXPECT_EQ(fatals(), std::vector<std::string>{c.fatal});
    }

    // Ids spelled alike load, whatever their case.
    EXPECT_TRUE(loadQuendConfigurationFromJson(
        R"({"sessions":[{"id":"s1","groups":[{"id":"Radio-A"}]}],"groups":[{"type":1,"id":"Radio-A"}]})",
        configuration));
}

// The detail gives the path to the offending value, with indexes from 0, and the JSON type found
// there. For "s2" as the second session that is sessions[1] and string.
TEST_F(TranslationConfigurationLoader, MalformedSessionsFailTheLoadNamingTheKey)
{
    struct Case
    {
        const char* sessions;
        const char* detail;
    };
    const Case cases[] = {
        {R"("sessions":{"id":"s1","groups":[{"id":"g1"}]})", "sessions must be an array, but is object"},
        {R"("sessions":"s1")", "sessions must be an array, but is string"},
        {R"("sessions":[{"id":"s1","groups":[{"id":"g1"}]},"s2"])", "sessions[1] must be an object, but is string"},
        {R"("sessions":[{"id":"s1","groups":[{"id":"g1"}]},{"id":"s2","groups":{"id":"g2"}}])",
         "sessions[1].groups must be an array, but is object"},
        {R"("sessions":[{"id":"s1","groups":["g1","g2"]}])", "sessions[0].groups[0] must be an object, but is string"},
        {R"("sessions":[{"id":"s1","type":1,"group":"g1"}])", "sessions[0].group must be an object, but is string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessions);
        log.clear();
        EXPECT_FALSE(loadQuendConfigurationFromJson(withGroups(c.sessions), configuration));
        // The prefix names the top-level key even when the fault lies deeper, as in
        // sessions[1].groups.
        EXPECT_EQ(fatals(),
                  std::vector<std::string>{std::string("translation configuration key 'sessions' is malformed: ") +
                                           c.detail});
        // Nothing is loaded in part: in the third case the well-formed s1 before the bad entry
        // must not remain either.
        EXPECT_TRUE(configuration.sessions.empty());
    }
}

TEST_F(TranslationConfigurationLoader, UnreadableTextIsRefused)
{
    // The third text is a complete document followed by a comment, so trailing text is refused as
    // well as truncated or missing JSON.
    for (const char* text : {"", "{\"sessions\":[", "{\"sessions\":[]} // comment", "not json"}) {
        SCOPED_TRACE(text);
        log.clear();
        EXPECT_FALSE(loadQuendConfigurationFromJson(text, configuration));
        EXPECT_EQ(fatals(), std::vector<std::string>{"loadQuendConfigurationFromJson cannot deserialize json"});
    }

    log.clear();
    // The 2 in the expected message is ENOENT, the errno value for a file that does not exist.
    EXPECT_FALSE(loadQuendConfigurationFile(dir.file("absent.json"), configuration, nullptr));
    EXPECT_EQ(fatals(), std::vector<std::string>{"could not read translation configuration from '" +
                                                 dir.file("absent.json") + "' err=2"});
    log.clear();
    // An empty file counts as one that could not be read, whereas the empty string passed directly
    // above gets the deserialize message.
    EXPECT_FALSE(loadFile(""));
    ASSERT_EQ(fatals().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the path and
    // error number that may follow are left open.
    EXPECT_EQ(fatals()[0].rfind("could not read translation configuration from '", 0), 0u);
}

TEST_F(TranslationConfigurationLoader, OddRootsReadAsEmpty)
{
    // A root that is not an object, and a file with only group definitions,
    // give a configuration without sessions.
    for (const char* text : {"[]", "5", R"({"groups":[{"type":1,"id":"g1"}]})",
                             R"({"groups":{"type":1,"id":"g1"},"sessions":[]})"}) {
        // The log is not cleared between these loads, so the single check after the loop covers
        // all four texts.
        SCOPED_TRACE(text);
        EXPECT_TRUE(loadQuendConfigurationFromJson(text, configuration));
        EXPECT_TRUE(configuration.sessions.empty());
    }
    EXPECT_TRUE(log.lines().empty());
}

// Legacy entries list groups as plain id strings. Migration turns each into an entry object with
// all four audio and text flags on, and the loader then treats the sessions like current ones,
// including the timeline switch.
TEST_F(TranslationConfigurationLoader, LegacySessionsAreMigratedAndPrintedWithoutPasswords)
{
    ASSERT_TRUE(loadFile(withGroups(R"("voiceToVoiceSessions":[
        {"id":"old-1","groups":["g1","g2"]},
        {"id":"old-off","enabled":false,"groups":["g3","nope"]},
        {"id":"old-3","enabled":true,"groups":["g3"]}])")));

    // Two of three: a legacy entry that is switched off is dropped, not carried over as disabled,
    // so its undefined group "nope" causes no failure.
    ASSERT_EQ(configuration.sessions.size(), 2u);
    const auto& first = configuration.sessions[0];
    EXPECT_EQ(first.id, "old-1");
    // old-1 has no "enabled" member; leaving it out means on.
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.type, 0);
    ASSERT_EQ(first.groups.size(), 2u);
    EXPECT_EQ(first.groups[1].id, "g2");
    for (const auto& entry : first.groups) {
        EXPECT_TRUE(entry.allowAudio && entry.wantAudio && entry.allowText && entry.wantText);
    }
    EXPECT_EQ(configuration.sessions[1].id, "old-3");
    EXPECT_EQ(group("g1")->cryptoPassword, "pw-one") << "the loaded text keeps the passwords";
    EXPECT_FALSE(group("g3")->timeline.enabled);
    EXPECT_EQ(log.texts(ILogger::Level::info, "QuendServer"),
              (std::vector<std::string>{"temporarily auto-migrated legacy voiceToVoiceSession 'old-1'",
                                        "temporarily auto-migrated legacy voiceToVoiceSession 'old-3'"}));

    const std::string out = TestSupport::readFile(printed());
    // Looks for the password values themselves, so a leak under any key or in the header line
    // would be caught too.
    EXPECT_EQ(out.find("pw-one"), std::string::npos) << out;
    EXPECT_EQ(out.find("pw-two"), std::string::npos) << out;
    // The header is the first line and the JSON document starts after it; the script below cuts at
    // the same newline.
    const size_t headerEnd = out.find('\n');
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(out.substr(0, headerEnd),
              "migrated translation configuration (passwords and keys left out: every \"cryptoPassword\" and "
              "\"certificateKey\" value is shown as ********):");

    // An independent reader of the printed text: it is one JSON document with
    // the migrated sessions, every password masked.
    CORVEL_REQUIRE_PROGRAM("python3");
    // g3 and p1 have no cryptoPassword, so the "-" default stands for them and the set must hold
    // just the mask and "-". The last line prints the root keys in document order.
    TestSupport::writeFile(dir.file("check.py"), R"(import json, sys
text = open(sys.argv[1]).read().split("\n", 1)[1]
assert text.endswith("\n")
doc = json.loads(text)
print(len(doc["sessions"]), [s["id"] for s in doc["sessions"]], doc["sessions"][0]["groups"][0])
print(sorted(set(g.get("cryptoPassword", "-") for g in doc["groups"])))
print(list(doc.keys()))
)");
    std::string report;
    // A failed assert or a parse error in the script gives a nonzero status, so 0 also confirms
    // the final newline and valid JSON.
    ASSERT_EQ(TestSupport::runCommand("python3 " + dir.file("check.py") + " " + printed(), &report), 0);
    EXPECT_EQ(report, "2 ['old-1', 'old-3'] {'allowAudio': True, 'allowText': True, 'id': 'g1', 'wantAudio': True, "
                      "'wantText': True}\n"
                      "['********', '-']\n"
                      "['groups', 'sessions', 'voiceToVoiceSessions']\n");
}

// Two forms that are left alone, then a contrasting one that is migrated: a list written as an
// object.
TEST_F(TranslationConfigurationLoader, LegacyFormsThatAreNotMigrated)
{
    // Both forms: the current one wins, with a warning, and nothing prints.
    ASSERT_TRUE(loadFile(withGroups(R"("sessions":[{"id":"new","groups":[{"id":"g1"}]}],
        "voiceToVoiceSessions":[{"id":"old","groups":["g2"]}])")));
    ASSERT_EQ(configuration.sessions.size(), 1u);
    EXPECT_EQ(configuration.sessions[0].id, "new");
    EXPECT_EQ(log.texts(ILogger::Level::warning, "QuendServer"),
              std::vector<std::string>{
                  "configuration contains voiceToVoiceSessions and sessions - voiceToVoiceSessions will be ignored!"});
    EXPECT_EQ(TestSupport::readFile(printed()), "");

    // Every entry switched off: nothing to migrate, nothing printed.
    log.clear();
    // With its only entry off, the list yields no sessions, yet the load succeeds without a line
    // in the log, unlike a malformed list.
    ASSERT_TRUE(loadFile(withGroups(R"("voiceToVoiceSessions":[{"id":"old","enabled":false,"groups":["g2"]}])")));
    EXPECT_TRUE(configuration.sessions.empty());
    EXPECT_EQ(TestSupport::readFile(printed()), "");
    EXPECT_TRUE(log.lines().empty());

    // An object's member values are its entries.
    ASSERT_TRUE(loadFile(withGroups(R"("voiceToVoiceSessions":{"a":{"id":"old-a","groups":["g1"]},
        "b":{"id":"old-b","groups":["g2"]}})")));
    ASSERT_EQ(configuration.sessions.size(), 2u);
    // The id comes from the entry's own "id" member, not from the key "b" it is stored under.
    EXPECT_EQ(configuration.sessions[1].id, "old-b");
    EXPECT_NE(TestSupport::readFile(printed()), "");
}

// A legacy list that cannot be migrated would leave the file without
// sessions, and a daemon that translates nothing would report a good start.
TEST_F(TranslationConfigurationLoader, MalformedLegacySessionsFailTheLoadNamingTheKey)
{
    struct Case
    {
        // Only the value; the loop puts the "voiceToVoiceSessions" key in front of it.
        const char* legacy;
        const char* detail;
    };
    // Values are not converted: "no" is not taken as false, nor 7 as an id. A missing id and one
    // of the wrong type get different messages, and the current form of a group entry,
    // {"id":"g2"}, is refused inside a legacy list.
    const Case cases[] = {
        {R"("s1")", "voiceToVoiceSessions must be an array or an object, but is string"},
        {R"([{"id":"s1","groups":["g1"]},"s2"])", "voiceToVoiceSessions[1] must be an object, but is string"},
        {R"([{"id":"s1","enabled":"no","groups":["g1"]}])",
         "voiceToVoiceSessions[0].enabled must be a boolean, but is string"},
        {R"([{"groups":["g1"]}])", "voiceToVoiceSessions[0].id is missing"},
        {R"([{"id":7,"groups":["g1"]}])", "voiceToVoiceSessions[0].id must be a string, but is number"},
        {R"([{"id":"s1","groups":"g1"}])", "voiceToVoiceSessions[0].groups must be an array, but is string"},
        {R"([{"id":"s1","groups":["g1",{"id":"g2"}]}])",
         "voiceToVoiceSessions[0].groups[1] must be a group id string, but is object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy);
        log.clear();
        // Goes through the file loader so that the output can be checked: a refused migration must
        // print nothing.
        EXPECT_FALSE(loadFile(withGroups(std::string("\"voiceToVoiceSessions\":") + c.legacy)));
        EXPECT_EQ(fatals(),
                  std::vector<std::string>{
                      std::string("translation configuration key 'voiceToVoiceSessions' is malformed: ") + c.detail});
        EXPECT_EQ(TestSupport::readFile(printed()), "");
    }
}

// Calls the migration directly on a text, so it needs neither files nor the fixture's logger.
TEST(LegacySessionsMigration, DeepNestingIsRefusedBeforeItIsWritten)
{
    std::string deep = R"({"voiceToVoiceSessions":[{"id":"s","groups":["g"]}],"groups":[{"type":1,"id":"g","_attached":)";
    // 100000 arrays inside one another, properly closed, in an otherwise valid legacy document.
    // The syntax is correct, so depth is the one ground for refusing it.
    deep += std::string(100000, '[') + std::string(100000, ']') + "}]}";
    const LegacySessionsMigration migration = migrateLegacySessions(deep);
    EXPECT_EQ(migration.outcome, LegacySessionsMigration::malformed);
    EXPECT_NE(migration.error.find("nests more than"), std::string::npos) << migration.error;
    // A refusal hands back no text, so a caller cannot pick up a half-written document.
    EXPECT_TRUE(migration.text.empty());
}
