// The group definition: its strict keys, the defaults a present section gives
// against an absent one, "_attached", the writer's conditional keys, the list
// reader, and a full read-write-read round trip against hand-written
// fixtures.

#include "tests/config/ConfigTestSupport.hpp"

#include "config/GroupDefinition.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

namespace
{

TEST(GroupDefinition, StrictTypeAndIdDecideWhetherTheDefinitionReads)
{
    struct Case
    {
        const char* text;
        bool reads;
        uint32_t type;
    };
    // "type" takes a number and keeps the low 32 bits of its whole part: 4294967298 is 2^32 + 2
    // and gives 2. A boolean, string or null does not read, nor does an "id" that is not a string,
    // a key in other case, or a definition wrapped in an array.
    const std::vector<Case> cases = {
        {R"({"type": 1, "id": "g1"})", true, 1},
        {R"({"type": 2.9, "id": "g1"})", true, 2},
        {R"({"type": 7, "id": "g1"})", true, 7},
        {R"({"type": -1, "id": "g1"})", true, 4294967295u},
        {R"({"type": 4294967298, "id": "g1"})", true, 2},
        {R"({})", false, 0},
        {R"({"id": "g1"})", false, 0},
        {R"({"type": 1})", false, 0},
        {R"({"type": true, "id": "g1"})", false, 0},
        {R"({"type": "1", "id": "g1"})", false, 0},
        {R"({"type": null, "id": "g1"})", false, 0},
        {R"({"type": 1, "id": 7})", false, 0},
        {R"({"type": 1, "id": null})", false, 0},
        {R"({"Type": 1, "id": "g1"})", false, 0},
        {R"([{"type": 1, "id": "g1"}])", false, 0},
        {R"("g1")", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Group group;
        bool threw = false;
        try {
            from_json(json::parse(c.text), group);
        } catch (const json::exception&) {
            threw = true;
        }
        EXPECT_EQ(!threw, c.reads);
        if (c.reads) {
            EXPECT_EQ(static_cast<uint32_t>(group.type), c.type);
            EXPECT_EQ(group.id, "g1");
        }

        // The same text goes through deserialize, which turns the throw into a false return; the
        // two ways in must agree on each row.
        Group viaText;
        EXPECT_EQ(viaText.deserialize(c.text), c.reads);
    }
}

TEST(GroupDefinition, AFailedReadLeavesTheRecordClearedUpToTheFailingKey)
{
    Group group;
    group.id = "old";
    group.name = "old name";
    group.txAudio.encoder = 30;
    // "type" and "bridgeTargetOutputDetail" come before "id"; "name" after.
    const json doc = json::parse(R"({"type": 3, "bridgeTargetOutputDetail": {"mode": 2}, "name": "new"})");
    // The missing "id" throws after the two earlier keys were stored. The caller is left with a
    // half-read record, so after a failure its contents must not be taken for a definition.
    EXPECT_THROW(from_json(doc, group), json::exception);
    EXPECT_EQ(group.type, Group::gtRaw);
    EXPECT_EQ(group.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomMixedStream);
    EXPECT_EQ(group.id, "");
    // Neither "old name" nor "new": the clear removed the first, and reading stopped before the
    // second.
    EXPECT_EQ(group.name, "");
    // 0 is the construction default that the clear restores. The reader's own default of 21
    // applies once a "txAudio" key is present.
    EXPECT_EQ(group.txAudio.encoder, 0);
}

TEST(GroupDefinition, DeserializeRefusesTextThatIsNotAStrictDefinition)
{
    Group group;
    EXPECT_FALSE(group.deserialize(nullptr));
    EXPECT_FALSE(group.deserialize(""));
    // In turn: a missing closing brace, text after the end, a comment, and a byte that is not
    // UTF-8 inside a string. Whitespace around the object, as in the last case, is allowed.
    EXPECT_FALSE(group.deserialize("{\"type\": 1, \"id\": \"g1\""));
    EXPECT_FALSE(group.deserialize("{\"type\": 1, \"id\": \"g1\"} x"));
    EXPECT_FALSE(group.deserialize("// note\n{\"type\": 1, \"id\": \"g1\"}"));
    EXPECT_FALSE(group.deserialize("{\"type\": 1, \"id\": \"g1\", \"name\": \"\xff\"}"));
    EXPECT_TRUE(group.deserialize(" {\"type\": 1, \"id\": \"g1\"}\n"));
}

// Copying a JSON value recurses once per level: an "_attached" value nested
// deeper than the framework's limit is taken as absent instead of being
// copied, so a few kilobytes of brackets cannot exhaust the stack.
TEST(GroupDefinition, AttachedNestedTooDeepIsTakenAsAbsent)
{
    // Nothing stands inside the brackets, and the innermost empty array counts as a level, so
    // levels is exactly the nesting depth.
    auto nested = [](size_t levels) {
        return "{\"type\": 1, \"id\": \"g1\", \"_attached\": " + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    Group group;
    ASSERT_TRUE(group.deserialize(nested(kMaxFreeValueDepth).c_str()));
    EXPECT_FALSE(group._attached.isNull());

    // Read a second time with a value too deep: null, not the first
    // document's value.
    ASSERT_TRUE(group.deserialize(nested(kMaxFreeValueDepth + 1).c_str()));
    // This differs from a definition without "_attached", which keeps the earlier value: a key
    // that is present but too deep replaces it with null.
    EXPECT_TRUE(group._attached.isNull());

    Group hostile;
    ASSERT_TRUE(hostile.deserialize(nested(200000).c_str()));
    EXPECT_TRUE(hostile._attached.isNull());
    EXPECT_FALSE(writtenJson(hostile).contains("_attached"));
}

TEST(GroupDefinition, MinimalDefinitionReadsDefaultsAndWritesTheUnconditionalKeys)
{
    const Group group = readGroup(json{{"type", 1}, {"id", "g1"}});
    // The expected record is a default-constructed one with two members set, so this also holds
    // the reader's top-level fallbacks equal to the construction defaults.
    Group expected;
    expected.type = Group::gtAudio;
    expected.id = "g1";
    EXPECT_EQ(group, expected);
    EXPECT_FALSE(group.hasRtpProfile);
    EXPECT_TRUE(group._attached.isNull());

    const json written = writtenJson(group);
    // The count covers the keys written without condition. A further unconditional key in the
    // writer changes this number, the one in the unknown-key check and the fixture together.
    EXPECT_EQ(written.size(), 46u);
    EXPECT_TRUE(sameJson(loadFixture("group_minimal_written.json"), written));
}

// A present section falls back to other values than a definition without
// it: the reader's defaults against the construction defaults.
TEST(GroupDefinition, PresentSectionsTakeTheirReaderDefaults)
{
    const Group absent = readGroup(definitionWith(json::object()));
    const Group present = readGroup(definitionWith(
        json{{"txAudio", json::object()}, {"presence", json::object()},
             {"rangerPackets", json::object()}, {"rtpProfile", json::object()}}));

    // The pairs below look at the same member twice, for instance encoder 0 without the section
    // and 21 with an empty one. Moving either default to match the other changes what existing
    // definitions mean.
    EXPECT_EQ(absent.txAudio.encoder, 0);
    EXPECT_EQ(present.txAudio.encoder, 21);
    EXPECT_EQ(present.txAudio.framingMs, 60);
    EXPECT_EQ(absent.presence.format, 0u);
    EXPECT_EQ(present.presence.format, 1u);
    EXPECT_EQ(present.presence.intervalSecs, 30);
    EXPECT_EQ(absent.rangerPackets.hangTimerSecs, -1);
    EXPECT_EQ(present.rangerPackets.hangTimerSecs, 11);
    EXPECT_EQ(present.rangerPackets.count, 5);
    EXPECT_EQ(absent.rtpProfile.jitterMinMs, 100);
    EXPECT_EQ(present.rtpProfile.jitterMinMs, 20);
    EXPECT_EQ(present.rtpProfile.signalledInboundProcessorInactivityMs, 2000);
    EXPECT_FALSE(absent.hasRtpProfile);
    EXPECT_TRUE(present.hasRtpProfile);

    // A section value that is not an object counts as given with every key
    // missing.
    const Group scalars = readGroup(definitionWith(
        json{{"txAudio", 5}, {"presence", 7}, {"rangerPackets", "x"}, {"rtpProfile", 5}}));
    EXPECT_EQ(scalars.txAudio.encoder, 21);
    EXPECT_EQ(scalars.presence.format, 1u);
    EXPECT_EQ(scalars.rangerPackets.hangTimerSecs, 11);
    EXPECT_EQ(scalars.rtpProfile.jitterMinMs, 20);
    EXPECT_TRUE(scalars.hasRtpProfile);

    const Group inactivity = readGroup(definitionWith(json{{"rtpProfile", {{"inboundProcessorInactivityMs", 1000}}}}));
    // With 1000 given the derived member becomes 4000, four times as much, while the empty section
    // above gave 2000. It therefore follows the key and is not a fixed default.
    EXPECT_EQ(inactivity.rtpProfile.signalledInboundProcessorInactivityMs, 4000);
}

TEST(GroupDefinition, TopLevelValuesFollowTheirMemberTypes)
{
    struct Case
    {
        const char* extra;
        void (*check)(const Group&);
    };
    // The member type decides. maxRxSecs takes true as 1 and cuts -2.9 to -2; blobRtpPayloadType
    // keeps 16 bits, so 70000 - 65536 leaves 4464; inboundAliasGenerationPolicy refuses true as
    // the enumerations do. A mistyped value falls back to the default of its key, such as 10 or
    // 66, and does not fail the read.
    const std::vector<Case> cases = {
        {R"({"maxRxSecs": true})", [](const Group& g) { EXPECT_EQ(g.maxRxSecs, 1); }},
        {R"({"maxRxSecs": "5"})", [](const Group& g) { EXPECT_EQ(g.maxRxSecs, 0); }},
        {R"({"maxRxSecs": -2.9})", [](const Group& g) { EXPECT_EQ(g.maxRxSecs, -2); }},
        {R"({"multicastFailoverSecs": null})", [](const Group& g) { EXPECT_EQ(g.multicastFailoverSecs, 10); }},
        {R"({"blobRtpPayloadType": 70000})", [](const Group& g) { EXPECT_EQ(g.blobRtpPayloadType, 4464); }},
        {R"({"blobRtpPayloadType": "96"})", [](const Group& g) { EXPECT_EQ(g.blobRtpPayloadType, 66); }},
        {R"({"securityLevel": -1})", [](const Group& g) { EXPECT_EQ(g.securityLevel, 4294967295u); }},
        {R"({"inboundAliasGenerationPolicy": "x"})",
         [](const Group& g) { EXPECT_EQ(g.inboundAliasGenerationPolicy, 0u); }},
        {R"({"inboundAliasGenerationPolicy": true})",
         [](const Group& g) { EXPECT_EQ(g.inboundAliasGenerationPolicy, 0u); }},
        {R"({"inboundAliasGenerationPolicy": 2})",
         [](const Group& g) { EXPECT_EQ(g.inboundAliasGenerationPolicy, 2u); }},
        {R"({"name": 7})", [](const Group& g) { EXPECT_EQ(g.name, ""); }},
        {R"({"lbCrypto": 1})", [](const Group& g) { EXPECT_FALSE(g.lbCrypto); }},
        {R"({"cryptoPassword": "pw"})", [](const Group& g) { EXPECT_EQ(g.cryptoPassword, "pw"); }},
        {R"({"rx": {"address": "239.1.1.1", "port": 443.7}})",
         [](const Group& g) { EXPECT_EQ(g.rx.address, "239.1.1.1"); EXPECT_EQ(g.rx.port, 443); }},
        {R"({"rx": 5})", [](const Group& g) { EXPECT_EQ(g.rx.address, ""); EXPECT_EQ(g.rx.port, 0); }},
        {R"({"txImpairment": {"lossPercentage": 2.5}})",
         [](const Group& g) { EXPECT_EQ(g.txImpairment.lossPercentage, 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        c.check(readGroup(definitionWith(json::parse(c.extra))));
    }
}

TEST(GroupDefinition, ListsAreReadAllOrNothing)
{
    struct Case
    {
        const char* extra;
        size_t vantors;
        size_t affinities;
        size_t specializers;
        size_t sources;
        size_t translations;
    };
    // A vantor needs its "host" key. {"host": 5} reads, since a present host may hold a scalar,
    // but one element without "host" drops the whole list and the good element with it. The string
    // and number lists also drop whole on one mistyped element, while in ignoreSources and the
    // translations a 5 or 3 becomes a record of defaults and is counted.
    const std::vector<Case> cases = {
        {R"({"vantors": [{"host": {"address": "a", "port": 1}}, {"host": 5}]})", 2, 0, 0, 0, 0},
        {R"({"vantors": [{"host": {"address": "a"}}, {"certificate": "x"}]})", 0, 0, 0, 0, 0},
        {R"({"vantors": [7]})", 0, 0, 0, 0, 0},
        {R"({"vantors": {}})", 0, 0, 0, 0, 0},
        {R"({"presenceGroupAffinities": ["a", "b"]})", 0, 2, 0, 0, 0},
        {R"({"presenceGroupAffinities": ["a", 5]})", 0, 0, 0, 0, 0},
        {R"({"specializerAffinities": [1, 2.5, true]})", 0, 0, 3, 0, 0},
        {R"({"specializerAffinities": [1, "2"]})", 0, 0, 0, 0, 0},
        {R"({"specializerAffinities": 1})", 0, 0, 0, 0, 0},
        {R"({"ignoreSources": [{"nodeId": "n"}, 5]})", 0, 0, 0, 2, 0},
        {R"({"ignoreSources": {"nodeId": "n"}})", 0, 0, 0, 0, 0},
        {R"({"inboundRtpPayloadTypeTranslations": [{"external": 96, "corvel": 118}, 3]})", 0, 0, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const Group group = readGroup(definitionWith(json::parse(c.extra)));
        EXPECT_EQ(group.vantors.size(), c.vantors);
        EXPECT_EQ(group.presenceGroupAffinities.size(), c.affinities);
        EXPECT_EQ(group.specializerAffinities.size(), c.specializers);
        EXPECT_EQ(group.ignoreSources.size(), c.sources);
        EXPECT_EQ(group.inboundRtpPayloadTypeTranslations.size(), c.translations);
    }

    // The elements that did read carry their values; a non-object element of
    // a record list is a record of defaults.
    const Group group = readGroup(definitionWith(json::parse(
        R"({"specializerAffinities": [70000, 2.5, true],
            "ignoreSources": [{"nodeId": "n"}, 5],
            "inboundRtpPayloadTypeTranslations": [{"external": 96, "corvel": 118}, 3]})")));
    // 70000 keeps its low 16 bits, 4464; 2.5 is cut to 2; true counts as 1.
    EXPECT_EQ(group.specializerAffinities, (std::vector<uint16_t>{4464, 2, 1}));
    EXPECT_EQ(group.ignoreSources[0].nodeId, "n");
    EXPECT_EQ(group.ignoreSources[1], Source());
    EXPECT_EQ(group.inboundRtpPayloadTypeTranslations[0].corvel, 118);
    EXPECT_EQ(group.inboundRtpPayloadTypeTranslations[1], RtpPayloadTypeTranslation());
}

TEST(GroupDefinition, ListReaderOfDefinitionsIsAllOrNothing)
{
    std::vector<Group> groups(1);
    groups[0].id = "earlier";

    // The middle element lacks "id". The first one reads without trouble, so the new elements have
    // to be gathered aside before the old list is replaced.
    const json badElement = json::parse(R"([{"type": 1, "id": "a"}, {"type": 1}, {"type": 1, "id": "c"}])");
    EXPECT_THROW(from_json(badElement, groups), json::exception);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, "earlier");

    EXPECT_THROW(from_json(json::object(), groups), json::type_error);
    ASSERT_EQ(groups.size(), 1u);

    // Same ids both stay, in order.
    const json duplicates = json::parse(R"([{"type": 1, "id": "a", "name": "one"}, {"type": 2, "id": "a"}])");
    from_json(duplicates, groups);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "one");
    EXPECT_EQ(groups[1].type, Group::gtPresence);

    // The way the translation configuration reaches it: through the
    // framework's JSON conversion.
    const auto converted = json::parse(R"([{"type": 1, "id": "x"}])").get<std::vector<Group>>();
    ASSERT_EQ(converted.size(), 1u);
    EXPECT_EQ(converted[0].id, "x");
}

TEST(GroupDefinition, AttachedIsCopiedDeeplyAndSurvivesClear)
{
    const json attached = json::parse(R"({"a": [1, 2], "b": {"c": "d"}})");
    Group group = readGroup(definitionWith(json{{"_attached", attached}}));
    EXPECT_EQ(group._attached.get(), attached);

    // Copy construction is checked by changing the copy, assignment below by changing the source;
    // a shared value would show in either direction.
    Group copy = group;
    copy._attached.mutableValue()["a"].push_back(3);
    EXPECT_EQ(group._attached.get(), attached);
    Group assigned;
    assigned = group;
    group._attached.mutableValue()["b"] = 0;
    EXPECT_EQ(assigned._attached.get(), attached);

    assigned.clear();
    EXPECT_EQ(assigned._attached.get(), attached);
    EXPECT_EQ(assigned.id, "");

    // A later definition without "_attached" keeps the old value, and the
    // writer puts it first.
    from_json(definitionWith(json{{"name", "second"}}), assigned);
    EXPECT_EQ(assigned.name, "second");
    EXPECT_EQ(assigned._attached.get(), attached);
    // The text starts with "_attached" because the keys are sorted by byte and the underscore (5F)
    // comes before the lowercase letters (61 onward). rfind with position 0 matches at the start
    // or not at all.
    const std::string text = serialize(assigned, -1);
    EXPECT_EQ(text.rfind("{\"_attached\":{\"a\":[1,2],\"b\":{\"c\":\"d\"}},", 0), 0u) << text;

    // Any kind of value is carried; null is carried as nothing.
    for (const char* value : {"[1, \"x\"]", "\"text\"", "0", "false"}) {
        SCOPED_TRACE(value);
        const Group scalar = readGroup(definitionWith(json{{"_attached", json::parse(value)}}));
        EXPECT_EQ(writtenJson(scalar)["_attached"], json::parse(value));
    }
    // The copy brings a non-null value along, so an explicit null is shown to remove it, whereas a
    // missing key keeps it.
    Group nulled = group;
    from_json(definitionWith(json{{"_attached", nullptr}}), nulled);
    EXPECT_TRUE(nulled._attached.isNull());
    EXPECT_FALSE(writtenJson(nulled).contains("_attached"));
}

TEST(GroupDefinition, ClearResetsEveryMemberButKeepsTheExampleMark)
{
    Group group = readGroup(loadFixture("group_full_input.json"));
    group.initForExample();
    group.txAudio.resolvedCodecKey = 9;
    group.clear();

    Group expected;
    // The two base parts are carried over by hand because clear keeps them; the comparison then
    // holds the remaining members to their construction defaults.
    expected._attached = group._attached;
    expected._example = true;
    EXPECT_EQ(group, expected);
    EXPECT_FALSE(group.hasRtpProfile);
}

TEST(GroupDefinition, RtpProfileIsWrittenOnlyWhenItWasRead)
{
    Group group = readGroup(definitionWith(json::object()));
    // A changed value alone does not get the section written; hasRtpProfile decides. Code that
    // fills in the profile must set the flag too.
    group.rtpProfile.jitterMinMs = 60;
    EXPECT_FALSE(writtenJson(group).contains("rtpProfile"));

    group.hasRtpProfile = true;
    const json written = writtenJson(group);
    ASSERT_TRUE(written.contains("rtpProfile"));
    EXPECT_EQ(written.at("rtpProfile").size(), 17u);
    EXPECT_EQ(written.at("rtpProfile").at("jitterMinMs"), 60);

    // Reading a definition without the key forgets an earlier profile.
    from_json(definitionWith(json::object()), group);
    // from_json clears the record first, and the flag goes with it, so the section set in code
    // above is gone from the next output.
    EXPECT_FALSE(group.hasRtpProfile);
    EXPECT_FALSE(writtenJson(group).contains("rtpProfile"));
}

TEST(GroupDefinition, WriterChoosesBetweenClusterAndPlainRelayList)
{
    Vantor a;
    a.host.address = "a";
    Vantor b;
    b.host.address = "b";
    struct Case
    {
        const char* name;
        std::vector<Vantor> plain;
        std::vector<Vantor> cluster;
        bool example;
        bool writesCluster;
        bool writesPlain;
    };
    // Outside an example a filled cluster list wins and the plain list is left out; the plain list
    // is written when the cluster is empty and it has elements itself. An example writes both,
    // even empty.
    const std::vector<Case> cases = {
        {"both lists", {a}, {b}, false, true, false},
        {"plain only", {a, b}, {}, false, false, true},
        {"neither", {}, {}, false, false, false},
        {"example, neither", {}, {}, true, true, true},
        {"example, both", {a}, {b}, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Group group = readGroup(definitionWith(json::object()));
        group.vantors = c.plain;
        group.vantorCluster.vantors = c.cluster;
        // A changed member in the cluster does not bring it into the output: the rows with an
        // empty cluster list still expect no "vantorCluster" unless the record is an example.
        group.vantorCluster.rolloverSecs = 99;
        if (c.example) {
            group.initForExample();
        }
        const json written = writtenJson(group);
        EXPECT_EQ(written.contains("vantorCluster"), c.writesCluster);
        EXPECT_EQ(written.contains("vantors"), c.writesPlain);
        if (c.writesCluster) {
            EXPECT_EQ(written.at("vantorCluster").at("vantors").size(), c.cluster.size());
        }
        if (c.writesPlain) {
            ASSERT_EQ(written.at("vantors").size(), c.plain.size());
            for (size_t i = 0; i < c.plain.size(); ++i) {
                EXPECT_EQ(written.at("vantors").at(i).at("host").at("address"), c.plain[i].host.address);
            }
        }
        EXPECT_EQ(written.contains("rtpProfile"), c.example);
    }

    // The example with both lists empty writes empty arrays.
    Group example;
    example.initForExample();
    const json written = writtenJson(example);
    EXPECT_EQ(written.at("vantors"), json::array());
    EXPECT_EQ(written.at("vantorCluster").at("vantors"), json::array());
    // 100 is the construction default, as no section was read; a present but empty section would
    // have given 20.
    EXPECT_EQ(written.at("rtpProfile").at("jitterMinMs"), 100);
}

TEST(GroupDefinition, WrittenValuesKeepTheirSignedness)
{
    Group group = readGroup(definitionWith(json::object()));
    // The pointers into the lists and the profile below need something to point at, so each list
    // gets one element and the profile flag is set.
    group.specializerAffinities = {7};
    group.vantors.resize(1);
    group.hasRtpProfile = true;
    const json written = writtenJson(group);

    using K = json::value_t;
    struct Case
    {
        const char* pointer;
        K kind;
    };
    // The kind follows the member's type, not its value: a signed member stays number_integer even
    // when its value is positive. Comparing values would miss a change, because the library treats
    // signed 1 and unsigned 1 as equal.
    const std::vector<Case> cases = {
        {"/type", K::number_unsigned},
        {"/securityLevel", K::number_unsigned},
        {"/blobRtpPayloadType", K::number_unsigned},
        {"/inboundAliasGenerationPolicy", K::number_unsigned},
        {"/specializerAffinities/0", K::number_unsigned},
        {"/maxRxSecs", K::number_integer},
        {"/rangerPackets/hangTimerSecs", K::number_integer},
        {"/txAudio/encoder", K::number_integer},
        {"/txAudio/hdrExtType", K::number_unsigned},
        {"/txOptions/priority", K::number_unsigned},
        {"/txOptions/ttl", K::number_integer},
        {"/presence/format", K::number_unsigned},
        {"/gateIn/hangMs", K::number_unsigned},
        {"/gateIn/coefficient", K::number_float},
        {"/bridgeTargetOutputDetail/mode", K::number_unsigned},
        {"/bridgeTargetOutputDetail/mixedStreamTxParams/audioUri/repeatCount", K::number_integer},
        {"/defaultAudioPriority/tx", K::number_unsigned},
        {"/priorityTranslation/priority", K::number_integer},
        {"/rtpProfile/mode", K::number_unsigned},
        {"/vantors/0/protocol", K::number_integer},
        {"/vantors/0/tcpTxOptions/priority", K::number_unsigned},
        {"/vantors/0/tcpTxOptions/ttl", K::number_integer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        EXPECT_EQ(written.at(json::json_pointer(c.pointer)).type(), c.kind);
    }
}

TEST(GroupDefinition, FullDefinitionRoundTripIsStable)
{
    const Group first = readGroup(loadFixture("group_full_input.json"));
    EXPECT_TRUE(first.hasRtpProfile);
    EXPECT_EQ(first.audio.outputGain, 20);
    EXPECT_EQ(first.vantors.size(), 1u);
    EXPECT_EQ(first.vantorCluster.vantors.size(), 2u);

    const json written = writtenJson(first);
    EXPECT_TRUE(sameJson(loadFixture("group_full_written.json"), written));

    // What the writer leaves out comes back as the reader's default; all the
    // rest comes back as it was.
    const Group second = readGroup(written);
    // The filled cluster of two suppresses the single plain vantor in the output, and the gain of
    // 20 is not written either. Both losses are applied to the copy before comparing.
    Group expected = first;
    expected.audio.outputGain = 0;
    expected.vantors.clear();
    EXPECT_EQ(second, expected);
    // One pass loses what the writer drops; a second loses nothing more, in the tree or in the
    // text.
    EXPECT_TRUE(sameJson(written, writtenJson(second)));
    EXPECT_EQ(serialize(second, -1), serialize(first, -1));
}

// Python's json module is an independent reader of the compact text handed
// to the engine: it must parse, hold the same keys in ascending order, and
// keep non-ASCII text as UTF-8.
TEST(GroupDefinition, CompactTextReadsBackInPython)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    Group group = readGroup(loadFixture("group_full_input.json"));
    // The literal is split before the d because a hex escape takes as many hex digits as follow,
    // and d is one.
    group.name = "Einsatzleitung S\xc3\xbc" "d \xe2\x80\x94 Kan\xc3\xa4l 2";
    const std::string text = serialize(group, -1);
    // "{}" is what the serialiser returns when it cannot render, so it has to be ruled out before
    // Python gets the text.
    ASSERT_NE(text, "{}");
    EXPECT_EQ(text.find("\\u"), std::string::npos) << "non-ASCII must stay unescaped";

    TestSupport::TempDir dir;
    {
        // The inner block closes the stream and so flushes the file before Python opens it; binary
        // mode keeps the bytes unchanged.
        std::ofstream out(dir.file("group.json"), std::ios::binary);
        out << text;
    }
    // Python keeps dictionary keys in the order read, so comparing them with the sorted list
    // checks the order in the text. A failed assert ends the script with a non-zero status.
    const std::string script =
        "import json,sys\n"
        "raw=open(sys.argv[1],'rb').read().decode('utf-8')\n"
        "d=json.loads(raw)\n"
        "def walk(v):\n"
        "    if isinstance(v,dict):\n"
        "        assert list(v)==sorted(v), list(v)\n"
        "        [walk(x) for x in v.values()]\n"
        "    elif isinstance(v,list):\n"
        "        [walk(x) for x in v]\n"
        "walk(d)\n"
        "print(len(d), d['name'], type(d['gateIn']['coefficient']).__name__, d['maxRxSecs'])\n";
    {
        std::ofstream out(dir.file("check.py"));
        out << script;
    }
    std::string output;
    ASSERT_EQ(TestSupport::runCommand("python3 " + dir.file("check.py") + " " + dir.file("group.json"), &output), 0)
        << output;
    // 49 is three more than the minimal 46; the cluster and the profile are two of them. The word
    // float shows that the coefficient kept a number format with a fraction or exponent, and 12 is
    // maxRxSecs as an integer.
    EXPECT_EQ(output, "49 Einsatzleitung S\xc3\xbc" "d \xe2\x80\x94 Kan\xc3\xa4l 2 float 12\n");
}

TEST(GroupDefinition, UnknownKeysAreDropped)
{
    // "vantor" differs from the known "vantors" by one letter and must not be taken for it.
    const Group group = readGroup(definitionWith(json{{"comment", "x"}, {"vantor", json::array()}}));
    const json written = writtenJson(group);
    EXPECT_FALSE(written.contains("comment"));
    EXPECT_FALSE(written.contains("vantor"));
    EXPECT_EQ(written.size(), 46u);
}

TEST(GroupDefinition, CopyAndMoveKeepEveryMember)
{
    Group original = readGroup(loadFixture("group_full_input.json"));
    original.initForExample();
    // A value set in code, and the example mark before it, show that copying carries more than
    // what the fixture holds.
    original.txAudio.resolvedCodecKey = 17;

    Group copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_TRUE(copy.isExample());

    Group moved(std::move(copy));
    EXPECT_EQ(moved, original);
    // The source stays a usable record.
    copy.clear();
    copy.id = "reused";
    EXPECT_NE(serialize(copy, -1).find("\"id\":\"reused\""), std::string::npos);
}

} // namespace
