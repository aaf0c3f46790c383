// The TrellisWare voice documents: refusals and their messages in order,
// which gateway lands on which channel, the per-channel checks, and the
// assets built from the channels that pass.
#include "engine/discovery/TrelliswareParser.hpp"

#include "crypto/Digests.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Assets = std::vector<ConfigurationObjects::TalkgroupAsset>;
using Texts = std::vector<std::string>;
constexpr const char* kTag = TrelliswareParser::kTag;
// The closing line of a refused document. In the table below it stands last in each refused row,
// after a more specific message where there is one, and in no accepted row.
constexpr const char* kException = "internalParse some kind of exception";

// Lets a test work out the id it expects from the joined text of a channel's fields.
std::string md5(const std::string& text)
{
    return Crypto::md5Hex(text.data(), text.size());
}

// Both arguments go in as raw JSON, so a codec that is a string must bring its own quotes. That is
// how a row can pass the bare number 5.9 or an object in place of the channel array.
std::string tww(const std::string& channels, const std::string& codec = "\"GSM-AMR 5.9\"")
{
    return R"({"voice_codec":)" + codec + R"(,"voice_channels":)" + channels + "}";
}

// The address is quoted here, while port and enable are raw JSON. Rows use this to give a port as
// "5000" in quotes, 5000.9 or true; an address of another type has to be written out by hand.
std::string endpoint(const std::string& address, const std::string& port, const std::string& enable = "true")
{
    return R"({"enable":)" + enable + R"(,"address":")" + address + R"(","port":)" + port + "}";
}

// Takes two finished JSON values, usually from endpoint.
std::string gateway(const std::string& ingress, const std::string& egress)
{
    return R"({"ingress":)" + ingress + R"(,"egress":)" + egress + "}";
}

// Ingress and egress are equal in both gateways, since a channel passes only if their addresses
// and ports match.
const std::string kA = gateway(endpoint("10.0.0.1", "5000"), endpoint("10.0.0.1", "5000"));
const std::string kB = gateway(endpoint("10.0.0.2", "6000"), endpoint("10.0.0.2", "6000"));

TEST(TrelliswareParser, DocumentsAreCheckedByTheTable)
{
    const std::string two = R"([{"name":"alpha","comsec_key":"k1"},{"name":"bravo","comsec_key":"k2"}])";
    struct Case
    {
        const char* name;
        std::string twwDocument;
        std::string gateways;
        // The verdict on the document, not on its channels: a document whose channels all fail
        // their checks is still accepted and simply adds no asset.
        bool accepted;
        // Names of the assets added by the call, in channel order.
        Texts assetNames;
        // Error lines in the order they are logged. A failing channel gives one line of its own,
        // so two failing channels give the same text twice.
        Texts messages;
    } cases[] = {
        {"two channels", tww(two), "[" + kA + "," + kB + "]", true, {"alpha", "bravo"}, {}},
        {"configuration inside an array", "[" + tww(two) + "]", "[" + kA + "," + kB + "]", true, {"alpha", "bravo"},
         {}},
        {"empty array for the configuration", "[]", "[" + kA + "]", false, {}, {kException}},
        {"configuration not JSON", "{", "[" + kA + "]", false, {}, {kException}},
        {"gateways not JSON", tww(two), "[", false, {}, {kException}},
        {"codec missing", R"({"voice_channels":[]})", "[" + kA + "]", false, {}, {kException}},
        {"codec a number", tww(two, "5.9"), "[" + kA + "]", false, {}, {kException}},
        {"another codec", tww(two, "\"GSM-AMR 12.2\""), "[" + kA + "]", false, {},
         {"internalParse Unsupported voice codec", kException}},
        {"channels missing", R"({"voice_codec":"GSM-AMR 5.9"})", "[" + kA + "]", false, {}, {kException}},
        {"no channel elements", tww("[]"), "[" + kA + "]", false, {},
         {"internalParse No channels or voice gateway elements found", kException}},
        {"gateways null", tww(two), "null", false, {},
         {"internalParse No channels or voice gateway elements found", kException}},
        {"gateways an empty array", tww(two), "[]", false, {},
         {"internalParse No channels or voice gateway elements found", kException}},
        {"gateways an empty object", tww(two), "{}", false, {},
         {"internalParse No channels or voice gateway elements found", kException}},
        {"no complete channel", tww(R"([{"name":"a"},{"comsec_key":"k"},{"name":1,"comsec_key":"k"}])"),
         "[" + kA + "]", false, {}, {"internalParse No channels found", kException}},
        {"channels an object", tww(R"({"a":{"name":"a","comsec_key":"k"}})"), "[" + kA + "]", false, {},
         {"internalParse No channels found", kException}},
        {"gateways an object: no gateway applies", tww(two), "{\"x\":" + kA + "}", true, {},
         {"internalParse top-level checks for ingress and egress failed",
          "internalParse top-level checks for ingress and egress failed"}},
        {"fewer gateways than channels", tww(two), "[" + kA + "]", true, {"alpha"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"more gateways than channels", tww(R"([{"name":"alpha","comsec_key":"k1"}])"), "[" + kA + "," + kB + "]",
         true, {"alpha"}, {}},
        {"empty channel name", tww(R"([{"name":"","comsec_key":"k1"},{"name":"bravo","comsec_key":"k2"}])"),
         "[" + kA + "," + kB + "]", true, {"bravo"}, {"internalParse no channel name"}},
        {"ingress disabled", tww(two),
         "[" + gateway(endpoint("10.0.0.1", "5000", "false"), endpoint("10.0.0.1", "5000")) + "," + kB + "]", true,
         {"bravo"}, {"internalParse top-level checks for ingress and egress failed"}},
        {"port 0", tww(two), "[" + gateway(endpoint("10.0.0.1", "0"), endpoint("10.0.0.1", "0")) + "," + kB + "]",
         true, {"bravo"}, {"internalParse top-level checks for ingress and egress failed"}},
        {"addresses differ", tww(two),
         "[" + gateway(endpoint("10.0.0.1", "5000"), endpoint("10.0.0.9", "5000")) + "," + kB + "]", true, {"bravo"},
         {"internalParse ingress and egress addresses do not match"}},
        {"ports differ", tww(two),
         "[" + kA + "," + gateway(endpoint("10.0.0.2", "6000"), endpoint("10.0.0.2", "6001")) + "]", true, {"alpha"},
         {"internalParse ingress and egress ports do not match"}},
        {"port as a string fails the gateway", tww(two),
         "[" + gateway(endpoint("10.0.0.1", "\"5000\""), endpoint("10.0.0.1", "5000")) + "," + kB + "]", true,
         {"bravo"}, {"internalParse top-level checks for ingress and egress failed"}},
        {"egress missing", tww(two),
         std::string("[") + R"({"ingress":)" + endpoint("10.0.0.1", "5000") + "}," + kB + "]", true, {"bravo"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"ports from a float and a boolean", tww(two),
         "[" + gateway(endpoint("10.0.0.1", "5000.9"), endpoint("10.0.0.1", "5000")) + "," +
             gateway(endpoint("10.0.0.2", "true"), endpoint("10.0.0.2", "1")) + "]",
         true, {"alpha", "bravo"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing hands the logger to parse, so it has to be in place before the call. A new one
        // for each row starts without the lines of the row before.
        CapturingLogger log;
        // One default asset is in the list beforehand, to show what parse does with existing
        // content: an accepted document appends after it, a refused one empties the list.
        Assets list(1);
        EXPECT_EQ(TrelliswareParser::parse(list, c.twwDocument.c_str(), c.gateways.c_str()), c.accepted);
        Texts names;
        // Skips the asset put in beforehand. After a refusal the list should be empty, so starting
        // at 0 makes any leftover show up as a name.
        for (size_t i = c.accepted ? 1 : 0; i < list.size(); ++i) {
            names.push_back(list[i].group.name);
        }
        // Holds even for the accepted row that yields no asset, because the asset put in
        // beforehand is still there.
        EXPECT_EQ(list.empty(), !c.accepted);
        EXPECT_EQ(names, c.assetNames);
        EXPECT_EQ(log.texts(ILogger::Level::error, kTag), c.messages);
        // The total is compared as well, so an extra line at another level or under another tag
        // also fails the row.
        EXPECT_EQ(log.size(), c.messages.size());
    }
}

// A port beyond 16 bits would be cut on its way to a socket and land on a
// port the radio never named (70536 and 2^32 + 5000 both on 5000): such a
// channel is refused with a warning that names the port.
TEST(TrelliswareParser, PortsBeyondSixteenBitsRefuseTheirChannel)
{
    struct Case
    {
        // Ports are text that goes into the JSON unchanged, so a row can hold 2^64 - 1 or a
        // fraction without first squeezing it through a C++ integer.
        const char* ingressPort;
        const char* egressPort;
        int32_t port;     // of the asset; 0: none
        const char* warning;  // null: none
    } cases[] = {
        {"65535", "65535", 65535, nullptr},
        {"65535.9", "65535", 65535, nullptr},
        {"65536", "65536", 0, "internalParse ingress port 65536 is not a port (0 to 65535); its channel is refused"},
        {"5000", "70536", 0, "internalParse egress port 70536 is not a port (0 to 65535); its channel is refused"},
        {"4294972296", "5000", 0,
         "internalParse ingress port 4294972296 is not a port (0 to 65535); its channel is refused"},
        {"-4294962296", "5000", 0,
         "internalParse ingress port -4294962296 is not a port (0 to 65535); its channel is refused"},
        {"70000.5", "5000", 0, "internalParse ingress port 70000.5 is not a port (0 to 65535); its channel is refused"},
        {"18446744073709551615", "5000", 0,
         "internalParse ingress port 18446744073709551615 is not a port (0 to 65535); its channel is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ingressPort) + " / " + c.egressPort);
        CapturingLogger log;
        Assets list;
        // The second gateway is good in each row and shows that a refused port costs only its own
        // channel.
        const std::string gateways =
            "[" + gateway(endpoint("10.0.0.1", c.ingressPort), endpoint("10.0.0.1", c.egressPort)) + "," + kB + "]";
        ASSERT_TRUE(TrelliswareParser::parse(list, tww(R"([{"name":"alpha","comsec_key":"k1"},)"
                                                       R"({"name":"bravo","comsec_key":"k2"}])")
                                                       .c_str(),
                                             gateways.c_str()));
        // An assertion that stops the test, since the lines below index into the list.
        ASSERT_EQ(list.size(), c.port != 0 ? 2u : 1u);
        EXPECT_EQ(list.back().group.name, "bravo");
        if (c.port != 0) {
            // One port number serves both directions of the group.
            EXPECT_EQ(list[0].group.rx.port, c.port);
            EXPECT_EQ(list[0].group.tx.port, c.port);
        }
        EXPECT_EQ(log.texts(ILogger::Level::warning, kTag), c.warning != nullptr ? Texts{c.warning} : Texts{});
        // The refused port leaves the gateway incomplete, so the channel then fails the ordinary
        // gateway check too and logs that error besides the warning.
        EXPECT_EQ(log.texts(ILogger::Level::error, kTag),
                  c.warning != nullptr ? Texts{"internalParse top-level checks for ingress and egress failed"}
                                       : Texts{});
    }
}

// The second channel lacks its key, so it is dropped and the second gateway
// belongs to the third channel.
TEST(TrelliswareParser, GatewaysApplyToTheChannelsKept)
{
    const std::string channels =
        R"([{"name":"alpha","comsec_key":"k1"},{"name":"bravo"},{"name":"charlie","comsec_key":"k3"}])";
    // internalParse returns the channels before the failed ones are left out, which lets a test
    // look at a channel's fields and its valid flag; parse only shows the assets.
    auto configuration = TrelliswareParser::internalParse(tww(channels).c_str(), ("[" + kA + "," + kB + "]").c_str());
    ASSERT_NE(configuration, nullptr);
    ASSERT_EQ(configuration->channels.size(), 2u);
    const TrelliswareChannel& first = configuration->channels[0];
    const TrelliswareChannel& second = configuration->channels[1];
    EXPECT_EQ(first.name, "alpha");
    EXPECT_EQ(first.ingress.address, "10.0.0.1");
    // Had gateways been matched by position in the document, charlie, the third element, would
    // have had none, as only two are given.
    EXPECT_EQ(second.name, "charlie");
    EXPECT_EQ(second.comsecKey, "k3");
    EXPECT_EQ(second.ingress.address, "10.0.0.2");
    EXPECT_EQ(second.egress.port, 6000);
    EXPECT_TRUE(second.egress.enable);
    EXPECT_TRUE(first.valid && second.valid);
    // The id covers name, key, ingress address and egress address, joined by bars. The port is not
    // part of it, so a change of port alone keeps the id.
    EXPECT_EQ(second.id, md5("charlie|k3|10.0.0.2|10.0.0.2"));
    // These two values turn up again as encoder and framing of the asset's txAudio.
    EXPECT_EQ(second.vocoder, 12);
    EXPECT_EQ(second.framingMs, 20);
}

// A gateway read stops at its first bad member; what came before it stays.
// A radio's 1 MiB document could list tens of thousands of channels, each a
// record and an error line: past the first kMaxChannels elements (kept or
// dropped alike) nothing more is read, and the reader says so once.
TEST(TrelliswareParser, ChannelsPastTheLimitAreNotRead)
{
    const size_t limit = TrelliswareParser::kMaxChannels;
    // The first element lacks its key and still counts.
    std::string channels = R"([{"name":"no key"})";
    // Adds elements 1 to limit + 499, so with the one above the document lists limit + 500.
    for (size_t i = 1; i < limit + 500; ++i) {
        channels += R"(,{"name":"c)" + std::to_string(i) + R"(","comsec_key":"k"})";
    }
    channels += "]";
    CapturingLogger log;
    // A single gateway, so that only the first kept channel can pass.
    const auto configuration = TrelliswareParser::internalParse(tww(channels).c_str(), ("[" + kA + "]").c_str());
    ASSERT_NE(configuration, nullptr);
    // The dropped first element uses up one place. If only kept channels counted, this would be
    // limit and the last name would be one higher.
    ASSERT_EQ(configuration->channels.size(), limit - 1);
    EXPECT_EQ(configuration->channels.front().name, "c1");
    EXPECT_TRUE(configuration->channels.front().valid);
    EXPECT_EQ(configuration->channels.back().name, "c" + std::to_string(limit - 1));
    // Every channel without a gateway fails, one line each.
    EXPECT_EQ(log.count(ILogger::Level::error, kTag, "internalParse top-level checks for ingress and egress failed"),
              limit - 2);
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag,
                        "internalParse document lists " + std::to_string(limit + 500) +
                            " voice channels; only the first " + std::to_string(limit) + " are read"),
              1u);
}

TEST(TrelliswareParser, AGatewayIsReadUpToItsFirstBadMember)
{
    // Egress has a number for its address, which endpoint cannot produce. The port after it is
    // good on purpose, to show that it is no longer read.
    const std::string bad = gateway(endpoint("10.0.0.1", "5000"), R"({"enable":true,"address":7,"port":5000})");
    auto configuration = TrelliswareParser::internalParse(tww(R"([{"name":"a","comsec_key":"k"}])").c_str(),
                                                          ("[" + bad + "]").c_str());
    ASSERT_NE(configuration, nullptr);
    const TrelliswareChannel& channel = configuration->channels.at(0);
    // Ingress was read in full before the bad member came up, and nothing takes it back.
    EXPECT_TRUE(channel.ingress.enable);
    EXPECT_EQ(channel.ingress.address, "10.0.0.1");
    EXPECT_EQ(channel.ingress.port, 5000);
    // enable comes before the address and keeps its value; address and port stay at their
    // defaults.
    EXPECT_TRUE(channel.egress.enable);
    EXPECT_EQ(channel.egress.address, "");
    EXPECT_EQ(channel.egress.port, 0);
    EXPECT_FALSE(channel.valid);
    // A channel that fails its checks gets no id.
    EXPECT_EQ(channel.id, "");
}

TEST(TrelliswareParser, AValidChannelBecomesAnAmrAudioGroup)
{
    Assets list;
    // The unknown member "extra" neither refuses the channel nor changes the asset.
    ASSERT_TRUE(TrelliswareParser::parse(list, tww(R"([{"name":"alpha","comsec_key":"k1","extra":1}])").c_str(),
                                         ("[" + kA + "]").c_str()));
    ASSERT_EQ(list.size(), 1u);
    const std::string id = md5("alpha|k1|10.0.0.1|10.0.0.1");
    ASSERT_EQ(id.size(), 32u);
    // The digest is written in upper case. A lower-case one would be a different id string for the
    // same channel.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // Built up from a default asset and compared as a whole, so a field that the parser sets
    // without being named here also shows up as a difference.
    ConfigurationObjects::TalkgroupAsset expected;
    expected.id = id;
    expected.group.type = ConfigurationObjects::Group::gtAudio;
    expected.group.id = id;
    expected.group.name = "alpha";
    expected.group.source = TrelliswareParser::kSourceIdentifier;
    // Takes over the rest of rx from the result, so only its address and port are really tested.
    // The copy must come before those two are set, or it would overwrite the expected values with
    // the actual ones. tx is not copied and is compared against its defaults.
    expected.group.rx = list[0].group.rx;
    expected.group.rx.address = "10.0.0.1";
    expected.group.rx.port = 5000;
    expected.group.tx.address = "10.0.0.1";
    expected.group.tx.port = 5000;
    expected.group.txAudio.encoder = 12;
    expected.group.txAudio.framingMs = 20;
    EXPECT_EQ(list[0], expected);
}

} // namespace
