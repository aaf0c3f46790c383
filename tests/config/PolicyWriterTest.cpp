// The policy as the writer puts it on the wire, compared with fixtures
// written by hand from the key tables: keys, nesting, value kinds, float
// widening, the one key never written and the one key written only when
// it carries something.

#include "tests/config/ConfigTestSupport.hpp"

#include <set>
#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

namespace
{

// Keys whose members are unsigned or enumerations, written as unsigned JSON
// integers; every other integer of the policy is signed.
const std::set<std::string> kUnsignedKeys = {
    "addressResolutionPolicy", "priority", "mode", "type", "elementsType", "vnClusterStrategy", "maxQueueDepth",
    "maxPooledRtpMb", "maxPooledRtpObjects", "maxActiveRtpObjects", "maxPooledBlobMb", "maxPooledBlobObjects",
    "maxActiveBlobObjects", "maxPooledBufferMb", "maxPooledBufferObjects", "maxActiveBufferObjects",
    "maxActiveRtpProcessors",
};
const std::set<std::string> kFloatKeys = {"mix", "vadGate"};

// Walks the written document and checks each number's JSON kind by its key.
void checkNumberKinds(const json& value, const std::string& key, const std::string& path, int& numbers)
{
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            // A codec module's configuration is the module's own free value.
            if (name != "configuration" || path.rfind("/externalCodecs", 0) != 0) {
                checkNumberKinds(member, name, path + "/" + name, numbers);
            }
        }
        return;
    }
    if (value.is_array()) {
        for (const auto& element : value) {
            checkNumberKinds(element, key, path + "[]", numbers);
        }
        return;
    }
    if (!value.is_number()) {
        return;
    }
    ++numbers;
    if (kFloatKeys.count(key) != 0) {
        EXPECT_TRUE(value.is_number_float()) << path;
    } else if (kUnsignedKeys.count(key) != 0) {
        EXPECT_TRUE(value.is_number_unsigned()) << path;
    } else {
        EXPECT_EQ(value.type(), json::value_t::number_integer) << path;
    }
}

} // namespace

TEST(EnginePolicyWriter, DefaultPolicyMatchesHandWrittenFixture)
{
    EXPECT_TRUE(sameJson(loadFixture("policy_defaults_written.json"), writtenJson(EnginePolicy())));
}

TEST(EnginePolicyWriter, ReadPolicyMatchesHandWrittenFixture)
{
    const EnginePolicy policy = readPolicy(loadFixture("policy_full_input.json"));
    EXPECT_TRUE(sameJson(loadFixture("policy_full_written.json"), writtenJson(policy)));
}

TEST(EnginePolicyWriter, EveryNumberHasTheKindOfItsMember)
{
    struct Case
    {
        const char* fixture;
        int numbers;
    };
    // 100 numeric members in the sections; the full fixture adds three codec
    // map entries of two numbers each.
    for (const Case& c : {Case{"policy_defaults_written.json", 100}, Case{"policy_full_input.json", 106}}) {
        SCOPED_TRACE(c.fixture);
        int numbers = 0;
        checkNumberKinds(writtenJson(readPolicy(loadFixture(c.fixture))), "", "", numbers);
        EXPECT_EQ(numbers, c.numbers);
    }
}

TEST(EnginePolicyWriter, CompactTextOrderAndFloatWidening)
{
    const std::string defaults = serializeEnginePolicy(EnginePolicy());
    EXPECT_EQ(defaults.rfind("{\"audio\":{\"aec\":{\"cng\":true,", 0), 0u) << defaults;
    EXPECT_EQ(defaults.find(' '), std::string::npos);
    EXPECT_EQ(defaults.find('\n'), std::string::npos);
    EXPECT_NE(defaults.find("\"denoiser\":{\"mix\":1.0,\"model\":\"\",\"vadGate\":0.0}"), std::string::npos);
    EXPECT_NE(defaults.find("\"dataDirectory\":\"\",\"database\":{"), std::string::npos);
    EXPECT_NE(defaults.find("\"sessionId\":-9999"), std::string::npos);
    EXPECT_EQ(defaults.find("maxStorageMb"), std::string::npos);
    const auto cistech = defaults.find("\"cistech\":");
    const auto kestrin = defaults.find("\"kestrin\":");
    const auto sap = defaults.find("\"sap\":");
    EXPECT_LT(cistech, kestrin);
    EXPECT_LT(kestrin, sap);
    for (const char* emptyList : {"\"caCertificates\":[]", "\"crlSerials\":[]", "\"searchTerms\":[]",
                                  "\"elements\":[]", "\"externalCodecs\":[]", "\"rtpMap\":[]",
                                  "\"registry\":{\"inputs\":[],\"outputs\":[]}",
                                  "\"namedAudioDevices\":{\"inputs\":[],\"outputs\":[]}"}) {
        EXPECT_NE(defaults.find(emptyList), std::string::npos) << emptyList;
    }

    EnginePolicy policy;
    policy.audio.denoiser.mix = 0.7f;
    policy.dataDirectory = "/data/\xc3\xa9t\xc3\xa9";
    const std::string text = serializeEnginePolicy(policy);
    EXPECT_NE(text.find("\"mix\":0.699999988079071,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"dataDirectory\":\"/data/\xc3\xa9t\xc3\xa9\""), std::string::npos);
    EXPECT_EQ(text, serializeEnginePolicy(policy));
}

TEST(EnginePolicyWriter, CodecModuleConfigurationOnlyWhenItCarriesSomething)
{
    struct Case
    {
        const char* configuration; // null pointer: the key is absent
        bool written;
    };
    const Case cases[] = {
        {nullptr, false}, {"null", false},  {"{}", false},       {"[]", false},        {"\"\"", true},
        {"0", true},      {"false", true},  {"{\"a\":1}", true}, {"[0]", true},        {"\"text\"", true},
    };
    for (const auto& c : cases) {
        json element = {{"name", "m"}, {"file", "/m.so"}};
        if (c.configuration != nullptr) {
            element["configuration"] = json::parse(c.configuration);
        }
        std::vector<ExternalModule> modules;
        from_json(json::array({element}), modules);
        json out;
        to_json(out, modules);
        ASSERT_EQ(out.size(), 1u);
        json expected = {{"name", "m"}, {"file", "/m.so"}};
        if (c.written) {
            expected["configuration"] = json::parse(c.configuration);
        }
        EXPECT_TRUE(sameJson(expected, out[0])) << (c.configuration ? c.configuration : "(absent)");

        // Read back, a configuration that was left out is null again.
        from_json(out, modules);
        EXPECT_EQ(modules[0].configuration.isNull(), !c.written);
    }
}

TEST(EnginePolicyWriter, ReplacesTargetAndFailsClosedOnBadText)
{
    json target = {{"stale", 1}, {"audio", "old"}};
    to_json(target, EnginePolicy());
    EXPECT_FALSE(target.contains("stale"));
    EXPECT_EQ(target.size(), 13u);

    // A string that is not UTF-8 cannot be rendered strictly: the engine then
    // receives "{}" and keeps its own defaults, never half a policy.
    EnginePolicy policy;
    policy.networking.defaultNic = "eth\xff";
    EXPECT_EQ(serializeEnginePolicy(policy), "{}");
}
