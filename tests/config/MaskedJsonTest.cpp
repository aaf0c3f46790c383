// The log text of group definitions and relay entries: the group's media
// password and every relay entry's private key are masked wherever they sit,
// and nothing else changes.

#include "tests/config/ConfigTestSupport.hpp"

#include "config/MaskedJson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

namespace
{

// Every secret of the full fixture, plus ones hidden in "_attached" and in
// the group's plain relay list.
Group groupWithSecrets()
{
    Group group = readGroup(loadFixture("group_full_input.json"));
    group._attached = json::parse(R"({"nested": [{"cryptoPassword": "attached-pw"},
                                                 {"deeper": {"certificateKey": "attached-key"}}]})");
    group.initForExample(); // writes the plain list and the cluster
    group.vantors[0].certificateKey = "plain-entry-key";
    return group;
}

TEST(MaskedJson, NoSecretOfAGroupReachesTheText)
{
    const Group group = groupWithSecrets();
    const std::string text = maskedJsonText(group);

    for (const std::string& secret :
         {group.cryptoPassword, group.vantorCluster.vantors[0].certificateKey, std::string("plain-entry-key"),
          std::string("attached-pw"), std::string("attached-key"), std::string("PRIVATE KEY")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    // Apart from the masked values the text is the written definition.
    json expected = writtenJson(group);
    expected["cryptoPassword"] = kMaskedSecretText;
    expected["vantors"][0]["certificateKey"] = kMaskedSecretText;
    expected["vantorCluster"]["vantors"][0]["certificateKey"] = kMaskedSecretText;
    expected["_attached"]["nested"][0]["cryptoPassword"] = kMaskedSecretText;
    expected["_attached"]["nested"][1]["deeper"]["certificateKey"] = kMaskedSecretText;
    EXPECT_TRUE(sameJson(expected, json::parse(text)));

    // The cluster's second entry has no key: an empty secret stays empty, so
    // the log still tells "no key" from "a key".
    EXPECT_EQ(json::parse(text)["vantorCluster"]["vantors"][1]["certificateKey"], "");
}

TEST(MaskedJson, SecretsOfAnyKindAndDepthAreMasked)
{
    struct Case
    {
        const char* input;
        const char* masked;
    };
    const std::vector<Case> cases = {
        {R"({"cryptoPassword": "pw"})", R"({"cryptoPassword":"********"})"},
        {R"({"cryptoPassword": ""})", R"({"cryptoPassword":""})"},
        {R"({"cryptoPassword": 1234})", R"({"cryptoPassword":"********"})"},
        {R"({"certificateKey": {"pem": "k"}})", R"({"certificateKey":"********"})"},
        {R"({"certificateKey": null})", R"({"certificateKey":"********"})"},
        {R"([[{"a": {"certificateKey": "k", "certificate": "c"}}]])",
         R"([[{"a":{"certificate":"c","certificateKey":"********"}}]])"},
        {R"({"name": "cryptoPassword", "list": ["certificateKey"]})",
         R"({"list":["certificateKey"],"name":"cryptoPassword"})"},
        {R"("cryptoPassword")", R"("cryptoPassword")"},
        // PEM private keys under any name (the policy's certificate "key"),
        // also inside lists; a certificate stays readable.
        {R"({"security": {"certificate": {"certificate": "-----BEGIN CERTIFICATE-----x", "key": "-----BEGIN PRIVATE KEY-----\nabc"}}})",
         R"({"security":{"certificate":{"certificate":"-----BEGIN CERTIFICATE-----x","key":"********"}}})"},
        {R"({"keys": ["-----BEGIN RSA PRIVATE KEY-----", "@certstore://id"]})",
         R"({"keys":["********","@certstore://id"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(maskedJsonText(json::parse(c.input)), c.masked);
    }
}

TEST(MaskedJson, RelayRecordsAreMaskedOnTheirOwn)
{
    Vantor vantor;
    vantor.certificateKey = "entry-key";
    vantor.certificate = "public-cert";
    const std::string entryText = maskedJsonText(vantor);
    EXPECT_EQ(entryText.find("entry-key"), std::string::npos);
    EXPECT_NE(entryText.find("public-cert"), std::string::npos);

    VantorCluster cluster;
    cluster.vantors = {vantor, vantor};
    const std::string clusterText = maskedJsonText(cluster);
    EXPECT_EQ(clusterText.find("entry-key"), std::string::npos);
    EXPECT_EQ(json::parse(clusterText)["vantors"].size(), 2u);
}

// A byte that is not UTF-8 must not hide the whole line (the strict writer
// gives "{}" for it); it must not let the secret through either.
TEST(MaskedJson, InvalidTextStillGivesAMaskedLine)
{
    Group group = readGroup(definitionWith(json::object()));
    group.name = "bad \xff name";
    group.cryptoPassword = "pw-\xfe";
    EXPECT_EQ(serialize(group, -1), "{}");
    const std::string text = maskedJsonText(group);
    EXPECT_NE(text, "{}");
    EXPECT_EQ(text.find("pw-"), std::string::npos);
    EXPECT_NE(text.find("\"cryptoPassword\":\"********\""), std::string::npos);
}

// Copying and writing a value recurse once per level, and debug logging
// masks whatever configuration a host hands in: a value nested far deeper
// than any real configuration must give the empty document, not exhaust the
// stack.  A value at the limit is still masked and written in full.
TEST(MaskedJson, AValueNestedTooDeepGivesTheEmptyDocument)
{
    // levels nested objects, the innermost holding a secret.
    auto nested = [](size_t levels) {
        std::string text;
        for (size_t i = 1; i < levels; ++i) {
            text += R"({"a":)";
        }
        text += R"({"cryptoPassword":"deep-pw"})";
        text.append(levels - 1, '}');
        return text;
    };

    const std::string atLimit = nested(kMaxMaskedDepth);
    std::string expected = atLimit;
    expected.replace(expected.find("deep-pw"), 7, kMaskedSecretText);
    EXPECT_EQ(maskedJsonText(json::parse(atLimit)), expected);

    for (const size_t levels : {kMaxMaskedDepth + 1, size_t{100000}}) {
        SCOPED_TRACE(levels);
        EXPECT_EQ(maskedJsonText(json::parse(nested(levels))), "{}");
    }
}

} // namespace
