// The policy root: what a document that is not an object gives, the
// per-section guard, unknown keys, and reading a second document into a
// record that already holds one.

#include "tests/config/ConfigTestSupport.hpp"

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

TEST(EnginePolicyRoot, NonObjectDocumentsReadAsDefaults)
{
    const EnginePolicy constructed;
    for (const char* text : {"{}", "[]", "[{\"audio\": {\"enabled\": false}}]", "\"audio\"", "null", "5", "true"}) {
        EXPECT_EQ(readPolicy(json::parse(text)), constructed) << text;
    }
}

TEST(EnginePolicyRoot, ClearGivesTheConstructedRecordAndKeepsTheBasePart)
{
    EnginePolicy policy = readPolicy(loadFixture("policy_full_input.json"));
    ASSERT_NE(policy, EnginePolicy());
    policy.initForExample();
    policy.audio._attached = json{{"kept", true}};

    policy.clear();
    EXPECT_TRUE(policy.isExample());
    EXPECT_FALSE(policy.audio._attached.isNull());
    policy._example = false;
    policy.audio._attached.reset();
    EXPECT_EQ(policy, EnginePolicy());
}

TEST(EnginePolicyRoot, ABadSectionDoesNotStopTheOthers)
{
    const EnginePolicy policy = readPolicy(json::parse(R"({
        "security": "not an object",
        "externalCodecs": {"name": "not a list"},
        "rtpMap": [{"name": "ctG711ulaw", "corvelType": 1, "rtpPayloadType": 0}],
        "statusReport": {"enabled": true, "fileName": "/run/status.json"},
        "dataDirectory": 17
    })"));
    EXPECT_EQ(policy.security, EnginePolicy().security);
    EXPECT_TRUE(policy.externalCodecs.empty());
    ASSERT_EQ(policy.rtpMap.size(), 1u);
    EXPECT_EQ(policy.rtpMap[0].name, "ctG711ulaw");
    EXPECT_EQ(policy.rtpMap[0].rtpPayloadType, 0);
    EXPECT_TRUE(policy.statusReport.enabled);
    EXPECT_EQ(policy.statusReport.fileName, "/run/status.json");
    EXPECT_EQ(policy.dataDirectory, "");
}

TEST(EnginePolicyRoot, UnknownKeysAreDroppedOnTheWay)
{
    const json out = writtenJson(readPolicy(json::parse(R"({
        "unknownTopLevel": 1,
        "audio": {"unknownAudioKey": true, "aec": {"unknownAecKey": 2}},
        "networking": {"rtpProfile": {"unknownProfileKey": 3}}
    })")));
    const std::string text = out.dump();
    EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
    EXPECT_EQ(out.size(), 13u);
}

TEST(EnginePolicyRoot, ASecondDocumentReplacesTheFirstEntirely)
{
    EnginePolicy policy;
    from_json(loadFixture("policy_full_input.json"), policy);
    ASSERT_EQ(policy.discovery.kestrin.tls.subjectRestrictions.type, 2u);
    ASSERT_TRUE(policy.discovery.trellisware.enabled);
    ASSERT_EQ(policy.externalCodecs.size(), 4u);

    // No discovery key at all: every method, its TLS restriction kinds
    // included, is back at its defaults.
    from_json(json::parse(R"({"rtpMap": []})"), policy);
    EXPECT_EQ(policy, EnginePolicy());

    from_json(loadFixture("policy_full_input.json"), policy);
    from_json(json::parse(R"({"discovery": {"kestrin": {}}, "namedAudioDevices": {"outputs": []}})"), policy);
    EXPECT_EQ(policy, readPolicy(json::parse(R"({"discovery": {"kestrin": {}}})")));
    EXPECT_FALSE(policy.discovery.trellisware.enabled);
    EXPECT_TRUE(policy.namedAudioDevices.inputs.empty());
}

TEST(EnginePolicyRoot, DeeplyNestedModuleConfigurationCannotExhaustTheStack)
{
    // The parser accepts this; copying it recursively would not survive.
    const size_t levels = 200000;
    const std::string text = R"({"externalCodecs": [{"name": "deep", "configuration": )" + std::string(levels, '[') +
                             std::string(levels, ']') + R"(}], "logging": {"maxLevel": 2}})";
    const EnginePolicy policy = readPolicy(json::parse(text));
    ASSERT_EQ(policy.externalCodecs.size(), 1u);
    EXPECT_EQ(policy.externalCodecs[0].name, "deep");
    EXPECT_TRUE(policy.externalCodecs[0].configuration.isNull());
    EXPECT_EQ(policy.logging.maxLevel, 2);
    EXPECT_NE(serializeEnginePolicy(policy), "{}");
}
