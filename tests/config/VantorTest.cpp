// Relay server entries and clusters: the strict "host", the fallbacks of a
// read entry against a constructed one, the transport number, the socket
// options, the cluster section and the all-or-nothing entry lists.

#include "tests/config/ConfigTestSupport.hpp"

#include "config/Vantor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;
using namespace ConfigTestSupport;

namespace
{

// Reads relay entries and clusters from JSON and compares them with expected records, often
// through tables of small cases. This helper serves texts that must be readable: a throw is
// recorded as a test failure together with the text, and the entry is still returned. Texts that
// must be refused call from_json directly. Cluster sections are read as part of a group, and the
// last test covers lists of entries, where one bad entry refuses the whole list.
Vantor readVantor(const char* text)
{
    Vantor vantor;
    EXPECT_NO_THROW(from_json(json::parse(text), vantor)) << text;
    return vantor;
}

// An entry built in code verifies its peer exactly like one read without
// "verifyPeer": code that forgets the flag must not end up trusting any
// server.
TEST(Vantor, EntryBuiltInCodeVerifiesItsPeerLikeARead)
{
    const Vantor built;
    EXPECT_TRUE(built.verifyPeer);

    const Vantor read = readVantor(R"({"host": {"address": "127.0.0.1", "port": 7443}})");
    EXPECT_TRUE(read.verifyPeer);
    Vantor expected;
    expected.host.address = "127.0.0.1";
    expected.host.port = 7443;
    EXPECT_EQ(read, expected);

    // Resetting a used entry gives the same again.
    Vantor reused;
    reused.verifyPeer = false;
    reused.certificateKey = "old key";
    // The text names neither verifyPeer nor certificateKey, so both old values must give way to
    // the defaults for the comparison to hold.
    from_json(json::parse(R"({"host": {"address": "127.0.0.1", "port": 7443}})"), reused);
    EXPECT_EQ(reused, expected);

    EXPECT_FALSE(readVantor(R"({"host": {}, "verifyPeer": false})").verifyPeer);
    // The number 0 is not taken as false. Peer verification is switched off only by a real
    // boolean.
    EXPECT_TRUE(readVantor(R"({"host": {}, "verifyPeer": 0})").verifyPeer);
}

TEST(Vantor, HostIsTheOneRequiredKey)
{
    // The field reads tells whether from_json must return without throwing. The address and port
    // are checked in both outcomes.
    struct Case
    {
        const char* text;
        bool reads;
        const char* address;
        int32_t port;
    };
    // The key "host" must exist, but its value may be of any kind: 5 and null give an empty
    // address and port 0. A missing key, another case such as "Host", or a root that is not an
    // object throws.
    const std::vector<Case> cases = {
        {R"({"host": {"address": "relay", "port": 443.7}})", true, "relay", 443},
        {R"({"host": {"address": "relay", "port": "443"}})", true, "relay", 0},
        {R"({"host": 5})", true, "", 0},
        {R"({"host": null})", true, "", 0},
        {R"({})", false, "", 0},
        {R"({"Host": {"address": "relay"}})", false, "", 0},
        {R"([{"host": {"address": "relay"}}])", false, "", 0},
        {R"("relay")", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Vantor vantor;
        bool threw = false;
        try {
            // Only exceptions derived from json::exception count as a refusal. One of another type
            // would leave the loop and fail the test.
            from_json(json::parse(c.text), vantor);
        } catch (const json::exception&) {
            threw = true;
        }
        EXPECT_EQ(!threw, c.reads);
        EXPECT_EQ(vantor.host.address, c.address);
        EXPECT_EQ(vantor.host.port, c.port);
    }
}

// "protocol" is read as a plain integer, the engine-side rule: a boolean is
// 0 or 1.  The daemon-side description of the entry read a boolean as 0; the
// engine-side reader is the one the system keeps.
TEST(Vantor, ProtocolIsReadAsAnInteger)
{
    struct Case
    {
        const char* value;
        int32_t protocol;
    };
    // Fractions are cut, so 1.9 gives 1. Text and null give 0, and numbers such as 7 and -1 pass
    // without a range check.
    const std::vector<Case> cases = {
        {"1.9", 1}, {"2", 2}, {"7", 7}, {"-1", -1}, {"true", 1}, {"false", 0}, {"\"1\"", 0}, {"null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The empty host is needed because an entry without that key throws before the protocol
        // can be checked.
        const std::string text = std::string(R"({"host": {}, "protocol": )") + c.value + "}";
        EXPECT_EQ(readVantor(text.c_str()).protocol, c.protocol);
    }
    // An unknown transport is carried through for the relay link to refuse.
    json written;
    to_json(written, readVantor(R"({"host": {}, "protocol": 7})"));
    EXPECT_EQ(written.at("protocol"), 7);
}

TEST(Vantor, TcpTxOptionsResetToTheirOwnDefaults)
{
    struct Case
    {
        const char* value;
        uint32_t priority;
        int32_t ttl;
    };
    // Each member falls back on its own: with ttl 5 and priority false, the ttl is taken and the
    // priority stays 3. A section that is not an object, such as 4, gives both defaults.
    const std::vector<Case> cases = {
        {"{}", 3, -1},
        {R"({"ttl": 5, "priority": false})", 3, 5},
        {R"({"ttl": 5.9, "priority": 1})", 1, 5},
        {R"({"priority": "0"})", 3, -1},
        {"4", 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = std::string(R"({"host": {}, "tcpTxOptions": )") + c.value + "}";
        const Vantor vantor = readVantor(text.c_str());
        EXPECT_EQ(static_cast<uint32_t>(vantor.tcpTxOptions.priority), c.priority);
        EXPECT_EQ(vantor.tcpTxOptions.ttl, c.ttl);
    }
    // A group's transmit options default to ttl 1, a relay link's to the
    // system's own.
    EXPECT_EQ(NetworkTxOptions().ttl, 1);
    EXPECT_EQ(TcpNetworkTxOptions().ttl, -1);
    TcpNetworkTxOptions options;
    options.initForExample();
    // The hook resets the options and does not mark them as an example.
    EXPECT_FALSE(options.isExample());
    EXPECT_EQ(options, TcpNetworkTxOptions());
}

TEST(Vantor, StringsAndListsKeepTheirValueWhenMistyped)
{
    // Nearly every key here has a value of the wrong kind. One bad element drops the whole
    // caCertificates list, so "a" is not kept, and the number 1 does not switch
    // disableMessageSigning on.
    const Vantor vantor = readVantor(
        R"({"host": {}, "certificate": 5, "certificateKey": null, "caCertificates": ["a", 1],
            "sni": false, "path": [], "additionalProtocols": {}, "transactionTimeoutMs": "5",
            "connectionTimeoutSecs": true, "disableMessageSigning": 1})");
    EXPECT_EQ(vantor, [] {
        Vantor expected;
        // The one value that gets through: integers accept booleans, so true becomes 1, while the
        // text "5" leaves transactionTimeoutMs at its default.
        expected.connectionTimeoutSecs = 1;
        return expected;
    }());
}

TEST(Vantor, EntryWrittenAndReadBackKeepsEveryValue)
{
    // Every field below is set to something other than its default, so a field lost in writing or
    // reading makes the final comparison fail.
    Vantor entry;
    entry.host.address = "quic://relay.example.net";
    entry.host.port = 8443;
    entry.certificate = "@cert";
    entry.certificateKey = "@key";
    entry.verifyPeer = false;
    entry.allowSelfSignedCertificate = true;
    entry.caCertificates = {"@ca1", "@ca2"};
    entry.transactionTimeoutMs = 4000;
    entry.disableMessageSigning = true;
    entry.connectionTimeoutSecs = 6;
    entry.tcpTxOptions.priority = priSignaling;
    entry.tcpTxOptions.ttl = 9;
    entry.sni = "relay.example.net";
    entry.protocol = Vantor::vpQuic;
    entry.path = "/p";
    entry.additionalProtocols = "x";

    json written;
    to_json(written, entry);
    const json expected = json::parse(R"({
        "additionalProtocols": "x", "allowSelfSignedCertificate": true, "caCertificates": ["@ca1", "@ca2"],
        "certificate": "@cert", "certificateKey": "@key", "connectionTimeoutSecs": 6,
        "disableMessageSigning": true, "host": {"address": "quic://relay.example.net", "port": 8443},
        "path": "/p", "protocol": 2, "sni": "relay.example.net", "tcpTxOptions": {"priority": 1, "ttl": 9},
        "transactionTimeoutMs": 4000, "verifyPeer": false})");
    // Comparing with a literal document catches what the round trip cannot: a key misspelled in
    // the same way by writer and reader would still read back correctly.
    EXPECT_TRUE(sameJson(expected, written));

    Vantor back;
    from_json(written, back);
    EXPECT_EQ(back, entry);
}

TEST(VantorCluster, SectionResetsAndFallsBack)
{
    // One cluster section and the five values expected from it. The row with {} shows the
    // defaults: strategy 0, no entries, 10, 5 and 10000.
    struct Case
    {
        const char* value;
        uint32_t strategy;
        size_t entries;
        int32_t rollover;
        int32_t connectionTimeout;
        int32_t transactionTimeout;
    };
    // Booleans are treated differently by field: true leaves connectionStrategy at 0 but turns
    // connectionTimeoutSecs into 1. Fractions are cut in both kinds, 1.7 to 1 and 2.5 to 2. In the
    // last row the second entry has no host, so the list ends up empty instead of holding the
    // first entry.
    const std::vector<Case> cases = {
        {"{}", 0, 0, 10, 5, 10000},
        {"7", 0, 0, 10, 5, 10000},
        {R"({"connectionStrategy": true})", 0, 0, 10, 5, 10000},
        {R"({"connectionStrategy": 1.7})", 1, 0, 10, 5, 10000},
        {R"({"connectionStrategy": "1"})", 0, 0, 10, 5, 10000},
        {R"({"rolloverSecs": "30"})", 0, 0, 10, 5, 10000},
        {R"({"rolloverSecs": 30, "connectionTimeoutSecs": true, "transactionTimeoutMs": 2.5})", 0, 0, 30, 1, 2},
        {R"({"vantors": [{"host": {}}, {"host": {}}]})", 0, 2, 10, 5, 10000},
        {R"({"vantors": [{"host": {}}, {}]})", 0, 0, 10, 5, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Group group = readGroup(definitionWith(json{{"vantorCluster", json::parse(c.value)}}));
        EXPECT_EQ(group.vantorCluster.connectionStrategy, c.strategy);
        EXPECT_EQ(group.vantorCluster.vantors.size(), c.entries);
        EXPECT_EQ(group.vantorCluster.rolloverSecs, c.rollover);
        EXPECT_EQ(group.vantorCluster.connectionTimeoutSecs, c.connectionTimeout);
        EXPECT_EQ(group.vantorCluster.transactionTimeoutMs, c.transactionTimeout);
    }

    VantorCluster cluster;
    cluster.connectionStrategy = 2;
    // Adds one default entry, so the expected text also pins down the entry's own defaults. Its
    // timeouts are 0, unlike the cluster's 5 and 10000.
    cluster.vantors.resize(1);
    json written;
    to_json(written, cluster);
    EXPECT_TRUE(sameJson(json::parse(R"({
        "connectionStrategy": 2, "connectionTimeoutSecs": 5, "rolloverSecs": 10, "transactionTimeoutMs": 10000,
        "vantors": [{"additionalProtocols": "", "allowSelfSignedCertificate": false, "caCertificates": [],
                     "certificate": "", "certificateKey": "", "connectionTimeoutSecs": 0,
                     "disableMessageSigning": false, "host": {"address": "", "port": 0}, "path": "",
                     "protocol": 0, "sni": "", "tcpTxOptions": {"priority": 3, "ttl": -1},
                     "transactionTimeoutMs": 0, "verifyPeer": true}]})"),
                         written));
    // The library's comparison treats a signed 2 and an unsigned 2 as equal, so the stored number
    // kind needs a check of its own.
    EXPECT_EQ(written.at("connectionStrategy").type(), json::value_t::number_unsigned);
}

TEST(Vantor, EntryListsAreAllOrNothing)
{
    std::vector<Vantor> list(1);
    // Marks the existing entry so that a list rebuilt with one default entry would be noticed.
    list[0].sni = "kept";

    // A value that is not a list, or one bad entry, leaves the list as it was.
    for (const char* value : {R"({})", R"(7)", R"([{"host": {}}, 7])", R"([{"host": {}}, {"sni": "x"}])"}) {
        SCOPED_TRACE(value);
        // The same bad value is tried both ways: readOptional reports it by returning false, while
        // from_json throws. Neither touches the list.
        EXPECT_FALSE(readOptional("vantors", list, json{{"vantors", json::parse(value)}}));
        // Must stop the test on failure, because the next line would index an empty list.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].sni, "kept");
        EXPECT_THROW(from_json(json::parse(value), list), json::exception);
        ASSERT_EQ(list.size(), 1u);
    }

    // Duplicates stay, in order.
    const json two = json::parse(R"([{"host": {"address": "a"}}, {"host": {"address": "a"}, "sni": "2"}])");
    // A successful read replaces the list and does not append to it: the marked entry is gone and
    // the size is 2, not 3.
    from_json(two, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].sni, "2");
    EXPECT_EQ(vantorVectorToJson(list).size(), 2u);
    // A default json value is null, so an empty list has to be made an array explicitly to be
    // written as [].
    EXPECT_EQ(vantorVectorToJson({}), json::array());

    // An empty array is a valid value, unlike the refused ones above, so the read succeeds and
    // clears the two entries.
    EXPECT_TRUE(readOptional("vantors", list, json{{"vantors", json::array()}}));
    EXPECT_TRUE(list.empty());
}

} // namespace
