// The mission generator: deterministic missions, the draw and port rules on
// crafted pools, the group count limit, and the generated groups read back
// by the group definition reader.

#include "crypto/CryptoSetup.hpp"
#include "crypto/Digests.hpp"
#include "crypto/MissionGenerator.hpp"
#include "crypto/Transformer.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/crypto/CertStoreTestSupport.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#if __has_include("config/GroupDefinition.hpp")
#include "config/GroupDefinition.hpp"
// Defined only when the header exists in the tree; the last test skips itself without it, so this
// file builds either way.
#define CORVEL_HAVE_GROUP_READER 1
#endif

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using CertStoreTest::Identity;
using CertStoreTest::makeIdentity;
using CryptoTest::CapturingLogger;

// Fixture for the tests that need the crypto layer and signing identities. The
// MissionGeneratorDraws tests do without it and drive a generator directly on hand-made pools.
class MissionGeneratorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }

    // Uses a new generator for each call, so no draws carry over between missions, and falls back
    // to alpha when no identity is given. The check is an EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    nlohmann::json generate(const char* passphrase, int count, const char* host = "", const char* name = "",
                            const Identity* identity = nullptr)
    {
        const Identity& use = identity != nullptr ? *identity : alpha;
        MissionGenerator generator;
        const std::string text =
            generator.generate(passphrase, count, host, name, use.certificatePem, use.privateKeyPem);
        EXPECT_FALSE(text.empty());
        // Parsing an empty text would throw, so a failed generation comes back as a null JSON
        // value after the failure has been recorded.
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

    // The mission without the two values that differ between runs.
    static nlohmann::json stable(nlohmann::json mission)
    {
        // The mission was passed by value, so the caller's document keeps both keys.
        mission["meta"].erase("created");
        mission["generator"].erase("execMs");
        return mission;
    }

    // gtest builds a new fixture object for each test, so makeIdentity runs again every time.
    // Missions are therefore compared only within one test.
    Identity alpha = makeIdentity(0, "alpha");
    Identity beta = makeIdentity(1, "beta");
};

TEST_F(MissionGeneratorTest, SameInputsGiveTheSameMission)
{
    const nlohmann::json first = generate("correct horse", 3, "relay.example", "Ops");
    const nlohmann::json second = generate("correct horse", 3, "relay.example", "Ops");
    EXPECT_EQ(stable(first), stable(second));
    // Checked on its own because stable() removes the value from the comparison above.
    EXPECT_TRUE(first["generator"]["execMs"].is_number_float());

    // Every input that feeds the pool changes it.
    const nlohmann::json otherPhrase = generate("correct horse.", 3, "relay.example", "Ops");
    const nlohmann::json otherIdentity = generate("correct horse", 3, "relay.example", "Ops", &beta);
    // One input differs at a time, a single added full stop or the other identity, so each is
    // shown to matter by itself.
    for (const nlohmann::json* other : {&otherPhrase, &otherIdentity}) {
        EXPECT_NE((*other)["generator"]["fieldHash"], first["generator"]["fieldHash"]);
        EXPECT_NE((*other)["id"], first["id"]);
        EXPECT_NE((*other)["groups"][1]["cryptoPassword"], first["groups"][1]["cryptoPassword"]);
    }
    // A larger mission starts with the same draws: the first groups agree.
    const nlohmann::json larger = generate("correct horse", 5, "relay.example", "Ops");
    // The group count does not feed the pool; it only decides how many draws follow. Missions of 3
    // and 5 groups therefore share the mission id and entries 0 to 3, which are Mission Control
    // and three audio groups.
    EXPECT_EQ(larger["id"], first["id"]);
    for (size_t i = 0; i <= 3; ++i) {
        EXPECT_EQ(larger["groups"][i], first["groups"][i]);
    }
}

TEST_F(MissionGeneratorTest, FieldHashIsTheDigestOfTheFirstAttemptsPool)
{
    // Rebuilds the pool outside the generator and compares digests, then reads the first values
    // straight out of the pool. A change to the seed, the pool size or the order of draws would
    // alter the missions existing passphrases give, and shows up here.
    const nlohmann::json mission = generate("pool check", 2);
    // The seed of attempt 1: SHA-256 over the passphrase and 1 as eight
    // little-endian bytes, as upper-case hex text.
    std::string input = "pool check";
    // The explicit length is needed because the literal contains NULs: without it only the byte 1
    // would be appended.
    input.append("\x01\0\0\0\0\0\0\0", 8);
    Crypto::Digester seed;
    ASSERT_TRUE(seed.initialize() && seed.update(input.data(), input.size()) && seed.finalize());
    const std::string seedText = seed.getHexDigest();
    std::vector<uint8_t> pool;
    // The seed goes in as its 64 hex characters, not as the 32 digest bytes. The identity is alpha
    // because generate() used it too.
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(seedText.data()),
                                                        seedText.size(), MissionGenerator::kPoolBytes, pool,
                                                        alpha.certificatePem, alpha.privateKeyPem));
    Crypto::Digester field;
    ASSERT_TRUE(field.initialize() && field.update(pool.data(), pool.size()) && field.finalize());
    EXPECT_EQ(mission["generator"]["fieldHash"], field.getHexDigest());

    // The first draws of that pool, in the documented order: port seed
    // (bytes 0-1), mission id (2-17), presence id (18-33).
    auto guid = [&](size_t offset) {
        // Sixteen bytes give 32 hex digits, cut into 8, 4, 4, 4 and 12; the last substr takes the
        // 12 that remain.
        std::string hex = Utils::toHex(pool.data() + offset, 16);
        return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4)
               + "-" + hex.substr(20) + "}";
    };
    EXPECT_EQ(mission["id"], guid(2));
    EXPECT_EQ(mission["groups"][0]["id"], guid(18));
    // Bytes 34 to 65 follow directly on the presence id. These fixed offsets hold because no draw
    // was refused for this input; a refused draw would move the later ones along.
    EXPECT_EQ(mission["groups"][0]["cryptoPassword"], Utils::toHex(pool.data() + 34, 32));
}

TEST_F(MissionGeneratorTest, DocumentHasEveryKeyInItsForm)
{
    // Calls the generator directly, since the helper returns parsed JSON and would lose the
    // indentation and key order checked next.
    const std::string text =
        MissionGenerator().generate("form", 4, "10.1.2.3", "", alpha.certificatePem, alpha.privateKeyPem);
    // Indented by three, keys in ascending order.
    EXPECT_TRUE(text.starts_with("{\n   \"description\": \"Generated by the Corvel Mission Generator\",\n"))
        << text.substr(0, 80);
    const nlohmann::json mission = nlohmann::json::parse(text);
    EXPECT_EQ(mission["name"], "Sample Generated Mission");
    EXPECT_EQ(mission["meta"]["version"], 1);
    EXPECT_TRUE(std::regex_match(mission["meta"]["created"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")));
    EXPECT_TRUE(std::regex_match(mission["generator"]["fieldHash"].get<std::string>(), std::regex("[0-9A-F]{64}")));

    const std::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
    const std::regex address(R"(239\.(\d+)\.(\d+)\.(\d+))");
    const nlohmann::json relay = {{"verifyPeer", true},
                                  {"allowSelfSignedCertificate", false},
                                  {"host", {{"address", "10.1.2.3"}, {"port", 7443}}}};
    // The four groups asked for, plus Mission Control at index 0.
    ASSERT_EQ(mission["groups"].size(), 5u);
    // Not compared until index 2, when it holds the port of the first audio group; Mission
    // Control's odd port is not part of the sequence.
    int previousPort = -1;
    for (size_t i = 0; i < mission["groups"].size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& group = mission["groups"][i];
        EXPECT_TRUE(std::regex_match(group["id"].get<std::string>(), guid));
        EXPECT_TRUE(std::regex_match(group["cryptoPassword"].get<std::string>(), std::regex("[0-9A-F]{64}")));
        EXPECT_EQ(group["blockAdvertising"], true);
        EXPECT_EQ(group["rx"], group["tx"]);
        std::smatch octets;
        // The match results point into this string, so it must be a named variable that lives as
        // long as they are read.
        const std::string text = group["rx"]["address"];
        ASSERT_TRUE(std::regex_match(text, octets, address));
        for (int k = 1; k <= 3; ++k) {
            const int octet = std::stoi(octets[k]);
            EXPECT_TRUE(octet >= 1 && octet <= 254) << text;
        }
        EXPECT_EQ(group["vantors"], nlohmann::json::array({relay}));
        const int port = group["rx"]["port"];
        if (i == 0) {
            EXPECT_EQ(group["type"], 2);
            EXPECT_EQ(group["name"], "Mission Control");
            // Mission Control takes an odd port and the audio groups even ones, so the two kinds
            // cannot collide.
            EXPECT_EQ(port % 2, 1);
            EXPECT_FALSE(group.contains("txAudio"));
            EXPECT_FALSE(group.contains("timeline"));
        } else {
            EXPECT_EQ(group["type"], 1);
            EXPECT_EQ(group["name"], "Group " + std::to_string(i));
            EXPECT_EQ(port % 2, 0);
            // Ports climb by 2 (or restart at 13334 past 59999).
            if (i > 1) {
                EXPECT_TRUE(port == previousPort + 2 || port == 13334) << previousPort << " then " << port;
            }
            // Whole objects are compared, so an additional key would fail as well as a wrong
            // value.
            EXPECT_EQ(group["txAudio"],
                      (nlohmann::json{{"encoder", 25}, {"framingMs", 60}, {"fdx", false}, {"maxTxSecs", 30}}));
            EXPECT_EQ(group["timeline"], (nlohmann::json{{"enabled", true}, {"maxAudioTimeMs", 60000}}));
        }
        previousPort = port;
    }
}

TEST_F(MissionGeneratorTest, NoGroupCountGivesOnlyMissionControl)
{
    // Zero and negative counts are not errors: they add no audio groups, and Mission Control is
    // still written.
    for (int count : {0, -1, -100000}) {
        const nlohmann::json mission = generate("small", count, "", "Named");
        EXPECT_EQ(mission["name"], "Named");
        ASSERT_EQ(mission["groups"].size(), 1u);
        EXPECT_EQ(mission["groups"][0]["name"], "Mission Control");
        EXPECT_FALSE(mission["groups"][0].contains("vantors"));
    }
    // Null texts count as empty.
    const std::string text = MissionGenerator().generate(nullptr, 1, nullptr, nullptr, "", "");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(nlohmann::json::parse(text)["name"], "Sample Generated Mission");
}

TEST_F(MissionGeneratorTest, GroupCountIsCappedAndLargeMissionsStayDistinct)
{
    CapturingLogger logger;
    MissionGenerator generator;
    EXPECT_EQ(generator.generate("big", MissionGenerator::kMaxGroupCount + 1, "", "", alpha.certificatePem,
                                 alpha.privateKeyPem),
              "");
    // Counted before the next call, so the single line belongs to the request for 1001 groups.
    EXPECT_EQ(logger.count("cannot generate 1001 groups: a mission holds at most 1000"), 1u);
    // Adding one for Mission Control to this count would overflow an int, so the limit has to hold
    // before such a sum is made.
    EXPECT_EQ(generator.generate("big", INT32_MAX, "", "", "", ""), "");

    const nlohmann::json mission = generate("big", MissionGenerator::kMaxGroupCount);
    ASSERT_EQ(mission["groups"].size(), 1001u);
    // Starts with the mission's own id, so the expected 1002 (1 + 1001) also shows that no group
    // shares it.
    std::set<std::string> ids = {mission["id"]};
    std::set<std::string> passwords;
    std::set<std::string> addresses;
    std::set<int> ports;
    for (const auto& group : mission["groups"]) {
        ids.insert(group["id"].get<std::string>());
        passwords.insert(group["cryptoPassword"].get<std::string>());
        addresses.insert(group["rx"]["address"].get<std::string>());
        ports.insert(group["rx"]["port"].get<int>());
    }
    EXPECT_EQ(ids.size(), 1002u);
    EXPECT_EQ(passwords.size(), 1001u);
    EXPECT_EQ(addresses.size(), 1001u);
    // Distinct even if the ports restart: 1000 audio ports in steps of 2 reach at most 13334 +
    // 1998 = 15332 after a restart, far below where such a run began.
    EXPECT_EQ(ports.size(), 1001u);
}

TEST_F(MissionGeneratorTest, UnusableIdentityGivesNoMission)
{
    CapturingLogger logger;
    // The certificate and the key are spoiled one at a time, so each is shown to stop generation
    // by itself.
    EXPECT_EQ(MissionGenerator().generate("x", 1, "", "", "not a certificate", alpha.privateKeyPem), "");
    EXPECT_EQ(MissionGenerator().generate("x", 1, "", "", alpha.certificatePem, "not a key"), "");
    // Unlike a group count over the limit, an unusable identity is not logged by the generator;
    // the caller only gets an empty result.
    EXPECT_TRUE(logger.lines().empty());
    // A name that cannot be written as JSON text.
    EXPECT_EQ(MissionGenerator().generate("x", 1, "", "bad\xff", "", ""), "");
}

// --- Draws and ports on crafted pools ---------------------------------------

TEST(MissionGeneratorDraws, RingWrapsAndUsedPrefixesAreSkipped)
{
    MissionGenerator generator;
    const uint8_t pool[] = {1, 2, 3, 4, 5, 6};
    generator.setPool(pool, sizeof pool);
    uint8_t out[6] = {};
    ASSERT_TRUE(generator.drawBytes(out, 4));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // From 4 on: 5 6, then the ring's first byte.
    ASSERT_TRUE(generator.drawTriple(out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{5, 6, 1}));
    // The cursor counts within the ring: 4 + 3 = 7, which is 1 in a pool of six.
    EXPECT_EQ(generator.cursor(), 1u);
    // 2 3 begins like nothing drawn (1 2 3 4 and 5 6 1); but 1 2 would.
    EXPECT_TRUE(generator.isUsed(std::vector<uint8_t>{1, 2}.data(), 2));
    // The rule works both ways: a string is used if it begins an earlier draw, or if an earlier
    // draw begins it, as 5 6 1 does here.
    EXPECT_TRUE(generator.isUsed(std::vector<uint8_t>{5, 6, 1, 9}.data(), 4));
    // Asking does not record the string, so the pair 2 3 can still be drawn just below.
    EXPECT_FALSE(generator.isUsed(std::vector<uint8_t>{2, 3}.data(), 2));
    uint16_t value = 0;
    ASSERT_TRUE(generator.drawPair(out, value));
    // The first byte drawn is the low one: 2 and 3 give 0x0302.
    EXPECT_EQ(value, 0x0302);
}

TEST(MissionGeneratorDraws, DrawMovesOnPastStringsBeginningLikeEarlierOnes)
{
    MissionGenerator generator;
    // A 2-byte draw that equals the first two bytes of an earlier draw is
    // refused, and the start moves one byte on.
    const uint8_t pool[] = {7, 8, 9, 7, 8, 10, 11};
    generator.setPool(pool, sizeof pool);
    uint8_t out[3] = {};
    // Takes 7 8 9 and leaves the cursor at 3, where the next two bytes are 7 8 again.
    ASSERT_TRUE(generator.drawTriple(out));
    uint16_t value = 0;
    ASSERT_TRUE(generator.drawPair(out, value));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{8, 10}));
    // The refused start at 3 moved to 4, and the two bytes taken there bring the cursor to 6.
    EXPECT_EQ(generator.cursor(), 6u);

    // A pool of one repeated byte has one fresh string of each length at
    // most: then the generator says so instead of searching for ever.
    const std::vector<uint8_t> flat(64, 0x42);
    generator.setPool(flat.data(), flat.size());
    EXPECT_TRUE(generator.drawBytes(out, 2));
    EXPECT_FALSE(generator.exhausted());
    // From every start the three bytes begin with the pair already drawn, so no start is left to
    // try. Only such a failed draw sets exhausted(); the successful one before it did not.
    EXPECT_FALSE(generator.drawBytes(out, 3));
    EXPECT_TRUE(generator.exhausted());
    EXPECT_EQ(generator.drawGuid(), "");
}

TEST(MissionGeneratorDraws, AddressesAvoidZeroAndBroadcastOctets)
{
    struct Case
    {
        std::vector<uint8_t> triple;
        const char* address;
    };
    // An octet of 0 or 255 is replaced by its position, 1 to 3, and others stay: 10, 20, 255
    // becomes 10.20.3, while 254, 1, 128 is unchanged.
    const Case cases[] = {
        {{0, 10, 20}, "239.1.10.20"},       {{10, 20, 255}, "239.10.20.3"},   {{255, 0, 0}, "239.1.2.3"},
        {{254, 1, 128}, "239.254.1.128"},   {{0, 255, 255}, "239.1.2.3"},
    };
    for (const Case& c : cases) {
        MissionGenerator generator;
        // Three bytes are enough for one address, because the port comes from the counter and not
        // from the pool.
        generator.setPool(c.triple.data(), c.triple.size());
        nlohmann::json group = nlohmann::json::object();
        ASSERT_TRUE(generator.makeGroupAddress(false, group));
        EXPECT_EQ(group["rx"]["address"], c.address);
        EXPECT_EQ(group["tx"], group["rx"]);
    }
}

TEST(MissionGeneratorDraws, PortsFollowTheCounter)
{
    struct Case
    {
        uint16_t counter;
        std::vector<int> ports; // presence, then audio groups
    };
    // Counters 6998 and 60000 lie just outside the usable range and restart at 13333, while 6999
    // and 59999 still move on to the next odd port. From 59997 the ports are 59999, then 60000,
    // and the next audio group restarts at 13334.
    const Case cases[] = {
        {6998, {13333, 13334, 13336}},
        {60000, {13333, 13334, 13336}},
        {6999, {7001, 7002, 7004}},
        {7000, {7001, 7002, 7004}},
        {59997, {59999, 60000, 13334}},
        {59999, {60001, 13334, 13336}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        MissionGenerator generator;
        std::vector<uint8_t> pool(256);
        for (size_t i = 0; i < pool.size(); ++i) {
            // 37 is odd, so the 256 values are all different modulo 256. No two draws begin alike,
            // and no address draw is refused on the way.
            pool[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        generator.setPool(pool.data(), pool.size());
        generator.setPortCounter(c.counter);
        // The counter carries over from call to call, so one generator must make the groups of a
        // case in order, the presence group first.
        for (size_t i = 0; i < c.ports.size(); ++i) {
            nlohmann::json group = nlohmann::json::object();
            ASSERT_TRUE(generator.makeGroupAddress(i == 0, group));
            EXPECT_EQ(group["rx"]["port"], c.ports[i]) << i;
        }
    }
}

TEST(MissionGeneratorDraws, RelayEntryOnlyForAHost)
{
    nlohmann::json group = nlohmann::json::object();
    MissionGenerator::addVantorSettings("", group);
    // contains() does not create the key, whereas indexing a non-const object would, and would
    // hide whether the call had added it.
    EXPECT_FALSE(group.contains("vantors"));
    MissionGenerator::addVantorSettings("relay", group);
    EXPECT_EQ(group["vantors"][0]["host"]["address"], "relay");
    // The caller passes only the address; the port is filled in by the function.
    EXPECT_EQ(group["vantors"][0]["host"]["port"], 7443);
}

// --- Read back by the group definition reader -------------------------------

TEST_F(MissionGeneratorTest, GroupsReadBackThroughTheGroupReader)
{
#ifndef CORVEL_HAVE_GROUP_READER
    GTEST_SKIP() << "the group definition reader (config/GroupDefinition.hpp) is not in this tree yet";
#else
    const nlohmann::json mission = generate("round trip", 3, "relay.example");
    for (const auto& group : mission["groups"]) {
        SCOPED_TRACE(group["name"].get<std::string>());
        ConfigurationObjects::Group record;
        // Each group is a complete document for the reader, so it is written out and parsed by
        // itself. The ASSERT stops here because the record's fields mean nothing after a failed
        // read.
        ASSERT_TRUE(record.deserialize(group.dump().c_str()));
        EXPECT_EQ(static_cast<int>(record.type), group["type"].get<int>());
        EXPECT_EQ(record.id, group["id"]);
        EXPECT_EQ(record.name, group["name"]);
        EXPECT_EQ(record.cryptoPassword, group["cryptoPassword"]);
        EXPECT_TRUE(record.blockAdvertising);
        EXPECT_EQ(record.rx.address, group["rx"]["address"]);
        EXPECT_EQ(static_cast<int>(record.rx.port), group["rx"]["port"].get<int>());
        EXPECT_EQ(record.tx.address, group["tx"]["address"]);
        // An ASSERT, because the lines below index the first entry.
        ASSERT_EQ(record.vantors.size(), 1u);
        EXPECT_EQ(record.vantors[0].host.address, "relay.example");
        EXPECT_EQ(static_cast<int>(record.vantors[0].host.port), 7443);
        EXPECT_TRUE(record.vantors[0].verifyPeer);
        EXPECT_FALSE(record.vantors[0].allowSelfSignedCertificate);
        // Mission Control has neither txAudio nor timeline, so both are read back only for audio
        // groups; the one key stands for the pair.
        if (group.contains("txAudio")) {
            EXPECT_EQ(static_cast<int>(record.txAudio.encoder), 25);
            EXPECT_EQ(static_cast<int>(record.txAudio.framingMs), 60);
            EXPECT_FALSE(record.txAudio.fdx);
            EXPECT_EQ(static_cast<int>(record.txAudio.maxTxSecs), 30);
            EXPECT_TRUE(record.timeline.enabled);
            EXPECT_EQ(static_cast<int>(record.timeline.maxAudioTimeMs), 60000);
        }
        // What the reader took, written back, carries the generated values.
        nlohmann::json written;
        // Called without a namespace, so that argument-dependent lookup can find the overload for
        // the record's type.
        to_json(written, record);
        // Only these keys are compared as JSON; the relay, audio and timeline values were checked
        // field by field above.
        for (const char* key : {"id", "name", "cryptoPassword", "rx", "tx", "type", "blockAdvertising"}) {
            EXPECT_EQ(written[key], group[key]) << key;
        }
    }
#endif
}

} // namespace
