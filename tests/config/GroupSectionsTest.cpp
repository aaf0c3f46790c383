// The sections of a group definition, read the way the group reader reaches
// them: transmit options and audio, priorities, the priority translation,
// the transmission parameters, presence, ranger packets, audio binding and
// gate, bridge output, capture, and the example hooks.

#include "tests/config/ConfigTestSupport.hpp"

#include "config/GroupSections.hpp"
#include "config/GroupTransmit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

namespace
{

// Sends one section through the reader of the whole group, so a test also covers how the group
// reaches that section. The value must be valid JSON text, because json::parse throws on anything
// else; a wrong type inside it is fine.
Group withSection(const char* key, const char* value)
{
    return readGroup(definitionWith(json{{key, json::parse(value)}}));
}

// A missing, boolean or string encoder leaves 21. Numbers are converted: 25.7 is cut to 25, and
// 4294967295 wraps to -1 in the signed 32-bit field.
TEST(GroupSections, TxAudioEncoderTakesNumbersOnly)
{
    struct Case
    {
        const char* value;
        int32_t encoder;
        const char* encoderName;
    };
    const std::vector<Case> cases = {
        {"{}", 21, ""},
        {R"({"encoder": true})", 21, ""},
        {R"({"encoder": "25"})", 21, ""},
        {R"({"encoder": 25.7})", 25, ""},
        {R"({"encoder": -1, "encoderName": "ctOpus8000"})", -1, "ctOpus8000"},
        {R"({"encoder": 4294967295})", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const TxAudio audio = withSection("txAudio", c.value).txAudio;
        EXPECT_EQ(audio.encoder, c.encoder);
        EXPECT_EQ(audio.encoderName, c.encoderName);
    }

    // The fields of this section do not treat wrong types alike: true gives 0 for hdrExtType but 1
    // for framingMs, and the number 1 does not switch dtx on.
    const TxAudio typed = withSection("txAudio", R"({"hdrExtType": true, "framingMs": true, "dtx": 1})").txAudio;
    EXPECT_EQ(typed.hdrExtType, 0u);
    EXPECT_EQ(typed.framingMs, 1);
    EXPECT_FALSE(typed.dtx);
}

TEST(GroupSections, TxAudioWritesEighteenKeysAndNeverTheResolvedCodec)
{
    TxAudio audio;
    // A value that occurs nowhere else in a default record, so searching the written text for its
    // digits is enough to show a leak under whatever key.
    audio.resolvedCodecKey = 1234;
    json written;
    to_json(written, audio);
    EXPECT_EQ(written.size(), 18u);
    EXPECT_EQ(written.dump().find("1234"), std::string::npos);

    // Reading resets it: a key resolved for an earlier definition must not
    // survive into the next one.
    Group group;
    group.txAudio.resolvedCodecKey = 1234;
    // Reads into the same object that holds the old key. Here the section is present but empty;
    // the second read leaves it out altogether. The reset has to happen on both paths, so the key
    // is set again in between.
    from_json(definitionWith(json{{"txAudio", json::object()}}), group);
    EXPECT_EQ(group.txAudio.resolvedCodecKey, 0);
    group.txAudio.resolvedCodecKey = 1234;
    from_json(definitionWith(json::object()), group);
    EXPECT_EQ(group.txAudio.resolvedCodecKey, 0);
}

TEST(GroupSections, SmallSectionsResetAndFallBack)
{
    struct Case
    {
        const char* key;
        const char* value;
        // A plain function pointer, to which a lambda converts only if it captures nothing. Each
        // check therefore sees just the group it is handed.
        void (*check)(const Group&);
    };
    // Most rows tell a given value from a fallback. An explicit ttl of 0 stays 0 while a missing
    // one becomes 1, and a ranger count of 0 is kept too. Out-of-range numbers wrap to the field's
    // width: tx 300 becomes 300 - 256 = 44, and hangMs -1 becomes 4294967295.
    const std::vector<Case> cases = {
        {"txOptions", R"({"ttl": 0})",
         [](const Group& g) { EXPECT_EQ(g.txOptions.priority, priVoice); EXPECT_EQ(g.txOptions.ttl, 0); }},
        {"txOptions", R"({"priority": true})",
         [](const Group& g) { EXPECT_EQ(g.txOptions.priority, priVoice); EXPECT_EQ(g.txOptions.ttl, 1); }},
        {"txOptions", R"({"priority": 0.5, "ttl": "64"})",
         [](const Group& g) { EXPECT_EQ(g.txOptions.priority, priBestEffort); EXPECT_EQ(g.txOptions.ttl, 1); }},
        {"defaultAudioPriority", R"({"tx": 300})",
         [](const Group& g) { EXPECT_EQ(g.defaultAudioPriority.tx, 44); EXPECT_EQ(g.defaultAudioPriority.rx, 0); }},
        {"defaultAudioPriority", R"({"rx": "5", "tx": true})",
         [](const Group& g) { EXPECT_EQ(g.defaultAudioPriority.rx, 0); EXPECT_EQ(g.defaultAudioPriority.tx, 1); }},
        {"presence", "7", [](const Group& g) {
             // The section is a number and not an object. The group is still accepted, with format
             // 1 and the other presence fields as constructed.
             Presence expected;
             expected.format = 1;
             EXPECT_EQ(g.presence, expected);
         }},
        {"presence", R"({"format": 2.5})", [](const Group& g) { EXPECT_EQ(g.presence.format, 2u); }},
        {"presence", R"({"format": true})", [](const Group& g) { EXPECT_EQ(g.presence.format, 1u); }},
        {"presence", R"({"format": 0})", [](const Group& g) { EXPECT_EQ(g.presence.format, 0u); }},
        {"rangerPackets", R"({"count": 0})",
         [](const Group& g) { EXPECT_EQ(g.rangerPackets.hangTimerSecs, 11); EXPECT_EQ(g.rangerPackets.count, 0); }},
        {"audio", R"({"outputGain": 20, "enabled": "no"})",
         [](const Group& g) { EXPECT_EQ(g.audio.outputGain, 20); EXPECT_TRUE(g.audio.enabled); }},
        {"gateIn", R"({"coefficient": 2})", [](const Group& g) { EXPECT_EQ(g.gateIn.coefficient, 2.0); }},
        {"gateIn", R"({"coefficient": true})", [](const Group& g) { EXPECT_EQ(g.gateIn.coefficient, 1.75); }},
        {"gateIn", R"({"hangMs": -1})", [](const Group& g) { EXPECT_EQ(g.gateIn.hangMs, 4294967295u); }},
        {"timeline", R"({"enabled": false, "maxAudioTimeMs": "1"})",
         [](const Group& g) { EXPECT_FALSE(g.timeline.enabled); EXPECT_EQ(g.timeline.maxAudioTimeMs, 30000); }},
        {"appTransport", R"({"enabled": true, "id": 5})",
         [](const Group& g) { EXPECT_TRUE(g.appTransport.enabled); EXPECT_EQ(g.appTransport.id, ""); }},
        {"bridgeTargetOutputDetail", R"({"mode": "2"})",
         [](const Group& g) { EXPECT_EQ(g.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomRaw); }},
        {"bridgeTargetOutputDetail", R"({"mode": 2})", [](const Group& g) {
             EXPECT_EQ(g.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomMixedStream);
             // Choosing the mixed stream mode without giving its parameters is accepted and leaves
             // them at their defaults.
             EXPECT_EQ(g.bridgeTargetOutputDetail.mixedStreamTxParams, AdvancedTxParams());
         }},
        {"bridgeTargetOutputDetail", R"({"mode": true})",
         [](const Group& g) { EXPECT_EQ(g.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomRaw); }},
        {"rxCapture", R"({"enabled": true})", [](const Group& g) {
             EXPECT_TRUE(g.rxCapture.enabled);
             // Turning capture on without a size yields the fallback of 10.
             EXPECT_EQ(g.rxCapture.maxMb, 10u);
             EXPECT_EQ(g.rxCapture.filePrefix, "");
         }},
        {"rxCapture", "[]", [](const Group& g) { EXPECT_EQ(g.rxCapture, PacketCapturer()); }},
        {"txCapture", R"({"maxMb": 2.9, "filePrefix": "/tmp/c"})", [](const Group& g) {
             EXPECT_EQ(g.txCapture.maxMb, 2u);
             EXPECT_EQ(g.txCapture.filePrefix, "/tmp/c");
             // Both captures share one type, so this checks that reading txCapture does not spill
             // into rxCapture.
             EXPECT_EQ(g.rxCapture, PacketCapturer());
         }},
    };
    for (const auto& c : cases) {
        // Names the section and its text in a failure, since the checks sit in lambdas shared by
        // one loop.
        SCOPED_TRACE(std::string(c.key) + ": " + c.value);
        c.check(withSection(c.key, c.value));
    }
}

// Inside a present section both addresses are required: a half-given pair
// leaves what the reading did not reach at its reset values.
TEST(GroupSections, PriorityTranslationNeedsBothAddresses)
{
    // The two addresses and ports differ, so a reader that swaps rx and tx fails.
    const char* rx = R"({"address": "239.2.2.2", "port": 5001})";
    const char* tx = R"({"address": "127.0.0.1", "port": 5000})";
    struct Case
    {
        std::string value;
        // These flags record how far the reading gets. It takes rx, then tx, then the priority,
        // and stops at the first missing address. With tx alone nothing is read, not even tx; with
        // rx alone rx is kept, but the priority of 4 is not reached.
        bool rxRead;
        bool txRead;
        int32_t priority;
    };
    // The fourth row shows that an address counts as given when its key is there, whatever its
    // type: rx 1 and tx 2 leave both addresses empty, yet the reading goes on and turns the
    // priority true into 1.
    const std::vector<Case> cases = {
        {std::string(R"({"tx": )") + tx + R"(, "priority": 4})", false, false, 0},
        {std::string(R"({"rx": )") + rx + R"(, "priority": 4})", true, false, 0},
        {std::string(R"({"rx": )") + rx + R"(, "tx": )" + tx + R"(, "priority": 4})", true, true, 4},
        {std::string(R"({"rx": 1, "tx": 2, "priority": true})"), false, false, 1},
        {"5", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const GroupPriorityTranslation read = withSection("priorityTranslation", c.value.c_str()).priorityTranslation;
        EXPECT_EQ(read.rx.address, c.rxRead ? "239.2.2.2" : "");
        EXPECT_EQ(read.rx.port, c.rxRead ? 5001 : 0);
        EXPECT_EQ(read.tx.address, c.txRead ? "127.0.0.1" : "");
        EXPECT_EQ(read.tx.port, c.txRead ? 5000 : 0);
        EXPECT_EQ(read.priority, c.priority);
    }
}

// Gives each of the eleven fields a non-default value before the round trip, so a field left out
// by the writer or the reader breaks the comparison.
TEST(GroupSections, AdvancedTxParamsRoundTripAndNarrowing)
{
    AdvancedTxParams params;
    params.flags = 0xBEEF;
    params.priority = 200;
    params.subchannelTag = 7;
    params.includeNodeId = true;
    params.alias = "UNIT 7";
    params.muted = true;
    params.txId = 4000000000u;
    params.audioUri.uri = "file:///srv/a.wav";
    params.audioUri.repeatCount = -1;
    params.aliasSpecializer = 65535;
    params.receiverRxMuteForAliasSpecializer = true;
    params.reBegin = true;

    json written;
    to_json(written, params);
    // The address of the audio and its repeat count sit together under one key, audioUri, and
    // count once.
    EXPECT_EQ(written.size(), 11u);
    AdvancedTxParams back;
    from_json(written, back);
    EXPECT_EQ(back, params);

    // back still holds the full set from the round trip, so this also tests the reset. Numbers
    // wrap to the field's width: 70000 - 65536 = 4464, 300 - 256 = 44, and -1 becomes 4294967295.
    // The mistyped audioUri and alias fall back to empty values.
    from_json(json::parse(R"({"flags": 70000, "priority": 300, "txId": -1, "audioUri": 5, "alias": 1})"), back);
    EXPECT_EQ(back.flags, 4464);
    EXPECT_EQ(back.priority, 44);
    EXPECT_EQ(back.txId, 4294967295u);
    EXPECT_EQ(back.audioUri, TxAudioUri());
    EXPECT_EQ(back.alias, "");
    // Was true after the round trip and is missing from this text, so a missing key resets the
    // field.
    EXPECT_FALSE(back.reBegin);
}

// The output gain can be read but is not written, so a group with a non-zero gain does not survive
// a round trip unchanged. The input gain of 3 does, which shows that only the one field is left
// out.
TEST(GroupSections, AudioIsWrittenWithoutItsOutputGain)
{
    const Group group = withSection("audio", R"({"outputGain": 20, "inputGain": 3})");
    const json written = writtenJson(group);
    EXPECT_EQ(written.at("audio").size(), 9u);
    EXPECT_FALSE(written.at("audio").contains("outputGain"));
    const Group back = readGroup(written);
    EXPECT_EQ(back.audio.outputGain, 0);
    EXPECT_EQ(back.audio.inputGain, 3);
}

TEST(GroupSections, IgnoredSourcesAreWrittenWithoutTheirByteForms)
{
    // The 5 is not an object, but it still takes a place in the list as an empty source. Entries
    // are not dropped, so positions match those in the definition.
    Group group = withSection("ignoreSources", R"([{"nodeId": "abc", "alias": "abc"}, 5])");
    ASSERT_EQ(group.ignoreSources.size(), 2u);
    // Non-zero bytes in both byte forms make sure that their absence from the text is not due to
    // their being empty.
    group.ignoreSources[0].aliasBytes.fill(0x20);
    group.ignoreSources[0].nodeIdBytes[0] = 1;
    const json written = writtenJson(group);
    EXPECT_TRUE(sameJson(json::parse(R"([{"alias": "abc", "nodeId": "abc"}, {"alias": "", "nodeId": ""}])"),
                         written.at("ignoreSources")));

    // Reading resets the byte forms with the strings.
    from_json(written.at("ignoreSources").at(0), group.ignoreSources[0]);
    EXPECT_EQ(group.ignoreSources[0].aliasBytes, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(group.ignoreSources[0].nodeIdBytes, (std::array<uint8_t, 16>{}));
}

TEST(GroupSections, ExampleHooksMarkOnlyTheRecordsThatKeepTheBaseHook)
{
    // Calls the hook through the base class, so the record's own override runs if it has one. The
    // answer tells the two kinds apart: the base hook sets the mark, and the seven overrides
    // checked first do not.
    auto marks = [](ConfigurationObjectBase& record) {
        record.initForExample();
        return record.isExample();
    };
    NetworkTxOptions txOptions;
    TxAudioUri uri;
    AdvancedTxParams params;
    RangerPackets ranger;
    Source source;
    GroupDefaultAudioPriority priority;
    GroupBridgeTargetOutputDetail bridge;
    EXPECT_FALSE(marks(txOptions));
    EXPECT_FALSE(marks(uri));
    EXPECT_FALSE(marks(params));
    EXPECT_FALSE(marks(ranger));
    EXPECT_FALSE(marks(source));
    EXPECT_FALSE(marks(priority));
    EXPECT_FALSE(marks(bridge));

    TxAudio audio;
    GroupPriorityTranslation translation;
    RtpPayloadTypeTranslation payload;
    Audio binding;
    AudioGate gate;
    Presence presence;
    GroupTimeline timeline;
    GroupAppTransport transport;
    PacketCapturer capture;
    Vantor vantor;
    VantorCluster cluster;
    Group group;
    // The pointers refer to the local records above and own nothing. Passing base pointers lets
    // one loop cover twelve unrelated types.
    for (ConfigurationObjectBase* record : std::vector<ConfigurationObjectBase*>{
             &audio, &translation, &payload, &binding, &gate, &presence, &timeline, &transport, &capture, &vantor,
             &cluster, &group}) {
        EXPECT_TRUE(marks(*record));
    }

    // The value-setting hooks put their values back without marking.
    priority.tx = 9;
    // The earlier calls ran on fresh records and could not show a reset, so the fields are given
    // other values before the hook runs again.
    priority.rx = 8;
    priority.initForExample();
    EXPECT_EQ(priority, GroupDefaultAudioPriority());
    bridge.mode = GroupBridgeTargetOutputDetail::bomMultistream;
    bridge.mixedStreamTxParams.alias = "x";
    bridge.mixedStreamTxParams.audioUri.repeatCount = 3;
    bridge.initForExample();
    // Compares the nested transmission parameters too, including the repeat count two levels down,
    // so the hook has to reset the inner records as well as the mode.
    EXPECT_EQ(bridge, GroupBridgeTargetOutputDetail());
    // Resetting the inner record must not leave a mark on it either.
    EXPECT_FALSE(bridge.mixedStreamTxParams.isExample());
}

} // namespace
