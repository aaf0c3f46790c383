// Cistech gv1 gateway answers: which datagrams are answers, how the three
// fields are cut, the asset a gateway becomes, and the manager's handling:
// keys by fields and sender, reports, ageing and unusable senders.
#include "engine/discovery/CistechAnswer.hpp"

#include "crypto/Digests.hpp"
#include "tests/engine/discovery/AssetTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

using namespace AssetTest;
using Json = nlohmann::json;
using Level = ILogger::Level;
constexpr const char* kTag = DiscoveryManager::kTag;

// The span borrows the string's bytes without copying them, so the string must outlive the call it
// is passed to; the table entries below do.
std::span<const uint8_t> view(const std::string& bytes)
{
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Asset keys are checked against this digest of "name|address|port@sender", so the expected key of
// a datagram can be written out in readable form.
std::string md5(const std::string& text)
{
    return Crypto::md5Hex(text.data(), text.size());
}

TEST(CistechAnswer, DatagramsAndFieldsByTheTable)
{
    // The helper puts 46 bytes before the fields: a 12-byte header, the 22-byte service name and
    // 12 bytes of record data. The size cases below cut this datagram at those borders.
    const std::string full = cistechAnswer("gw1-10.0.0.5-5000-");
    const std::string longName(200, 'n');
    std::string wrongName = full;
    // Index 20 is the "i" of "_roip": the name starts at 12, its first label takes four bytes, the
    // next length byte is at 16 and the underscore at 17. The length stays the same, so only the
    // name can cause the refusal.
    wrongName[20] = 'X';
    // Recognition needs the whole service name and no more: 34 bytes is header plus name, while 33
    // lacks the name's closing zero. In the NUL case the length 18 is explicit because the text
    // would otherwise end at its first NUL, and the literal is split so that "\0" followed by "10"
    // is not read as one octal escape.
    struct Case
    {
        const char* name;
        std::string datagram;
        bool recognised;
        // Compared only when the datagram is recognised; in the refused rows it is just a filler.
        Cistech::Answer fields;
    } cases[] = {
        {"33 bytes", full.substr(0, 33), false, {}},
        {"34 bytes: fields empty", full.substr(0, 34), true, {}},
        {"46 bytes: fields empty", full.substr(0, 46), true, {}},
        {"another service name", wrongName, false, {}},
        {"hyphens", full, true, {"gw1", "10.0.0.5", "5000"}},
        {"double quotes", cistechAnswer("gw1\"10.0.0.5\"5000\""), true, {"gw1", "10.0.0.5", "5000"}},
        {"NULs", cistechAnswer(std::string("gw1\0" "10.0.0.5\0" "5000\0", 18)), true, {"gw1", "10.0.0.5", "5000"}},
        {"mixed, empty first field", cistechAnswer("-10.0.0.5\"5000"), true, {"", "10.0.0.5", "5000"}},
        {"ends inside the second field", cistechAnswer("gw1-10.0.0"), true, {"gw1", "10.0.0", ""}},
        {"ends right after a delimiter", cistechAnswer("gw1-"), true, {"gw1", "", ""}},
        {"a 200-character name is cut at 63", cistechAnswer(longName + "-10.0.0.5-5000"), true,
         {longName.substr(0, 63), "10.0.0.5", "5000"}},
        {"a 200-character port at the end is cut", cistechAnswer("gw1-10.0.0.5-" + longName), true,
         {"gw1", "10.0.0.5", longName.substr(0, 63)}},
        {"a fourth field is not read", cistechAnswer("a-b-c-d-e"), true, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with stale text in all three fields, so a field that is missing from the datagram
        // passes only if readAnswer empties it. The 34-byte case, for example, must turn "left",
        // "over" and "text" into three empty strings.
        Cistech::Answer read{"left", "over", "text"};
        EXPECT_EQ(Cistech::readAnswer(view(c.datagram), read), c.recognised);
        if (c.recognised) {
            EXPECT_EQ(read, c.fields);
        }
    }
}

TEST(CistechAnswer, TheGatewayBecomesAMulawAudioGroupOnItsPort)
{
    // A port counts only if the whole text is a number that fits 16 bits: "50a0" gives 0, not 50.
    // The RTCP port is the media port plus one, so 65534 gives 65535, but 65535 has no successor
    // and gives 0 while its media port stays.
    struct Case
    {
        const char* port;
        int32_t mediaPort;
        int32_t rtcpPort;
    } cases[] = {
        {"5000", 5000, 5001}, {"65534", 65534, 65535}, {"65535", 65535, 0}, {"65536", 0, 0},
        {"", 0, 0},           {"50a0", 0, 0},          {"-1", 0, 0},        {"4294967296", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // The second argument is the key the manager would compute; it must come back both as the
        // asset's id and as the group's id.
        const ConfigurationObjects::TalkgroupAsset asset =
            Cistech::buildAsset({"Gate 1", "10.0.0.5", c.port}, "0123456789ABCDEF0123456789ABCDEF");
        ConfigurationObjects::Group expected;
        expected.type = ConfigurationObjects::Group::gtAudio;
        expected.id = "0123456789ABCDEF0123456789ABCDEF";
        expected.name = "Gate 1";
        expected.source = Cistech::kSourceIdentifier;
        expected.rx = {};
        expected.rx.address = "10.0.0.5";
        expected.rx.port = c.mediaPort;
        // Copied after address and port are set, since the group sends to the same place it
        // listens on.
        expected.tx = expected.rx;
        expected.rtcpPresenceRx.address = "10.0.0.5";
        expected.rtcpPresenceRx.port = c.rtcpPort;
        expected.txAudio.encoder = 1;
        expected.txAudio.framingMs = 20;
        EXPECT_EQ(asset.group, expected);
        EXPECT_EQ(asset.id, expected.id);
    }
    EXPECT_EQ(std::string(Cistech::kSourceIdentifier).size(), 36u);
}

// Feeds datagrams straight to the manager under the Cistech context, with no socket involved. The
// fixture's clock stands at 1000000 until a test moves clockMs, which makes the expiry times
// exact.
class CistechHandlerTest : public AssetFixture
{
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        ConfigurationObjects::DiscoveryConfiguration configuration;
        // An asset expires this long after its latest answer; the sums with 30000 in the tests
        // below depend on it.
        configuration.cistech.ageTimeoutMs = 30000;
        startBare(configuration);
    }
    void receiveFrom(const std::string& bytes, const char* sender)
    {
        const sockaddr_storage address = ipv4Sender(sender);
        receive(bytes, DiscoveryManager::kCistechContext, &address);
    }
};

// The two answers differ only in their delimiters and in nothing that enters the key. The second
// must therefore find the first one's asset and report it again with the same JSON, not add
// another.
TEST_F(CistechHandlerTest, AnAnswerTwiceIsOneAssetDiscoveredThenRediscovered)
{
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5000-"), "192.168.1.20");
    receiveFrom(cistechAnswer("Gate 1\"239.10.0.5\"5000\""), "192.168.1.20");
    const std::string key = md5("Gate 1|239.10.0.5|5000@192.168.1.20");
    Json written;
    to_json(written, Cistech::buildAsset({"Gate 1", "239.10.0.5", "5000"}, key).group);
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", key, written.dump()}, {"rediscovered", key, written.dump()}}));
    const auto assets = manager->assets();
    ASSERT_EQ(assets.size(), 1u);
    // No platform service stands behind a gateway, unlike a Kestrin talk group, which carries its
    // device's id here.
    EXPECT_EQ(assets.at(key).hostingServiceId, "");
    // The clock does not move between the two answers, so the refreshed expiry is still 1030000.
    EXPECT_EQ(assets.at(key).expiresAt, 1000000u + 30000u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "packet receiver processing cistech packet"), 2u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "discovered asset [" + key + "]"), 1u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "rediscovered asset [" + key + "]"), 1u);
}

// Each datagram changes one part of the key from the one before: first the sender, then the port.
// The same gateway text from two senders thus stays two assets.
TEST_F(CistechHandlerTest, AnotherSenderOrFieldIsAnotherAsset)
{
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5000"), "192.168.1.20");
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5000"), "192.168.1.21");
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5002"), "192.168.1.21");
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][1], md5("Gate 1|239.10.0.5|5000@192.168.1.20"));
    EXPECT_EQ(calls[1][1], md5("Gate 1|239.10.0.5|5000@192.168.1.21"));
    EXPECT_EQ(calls[2][1], md5("Gate 1|239.10.0.5|5002@192.168.1.21"));
    for (const auto& call : calls) {
        EXPECT_EQ(call[0], "discovered");
    }
    EXPECT_EQ(manager->assetCount(), 3u);
}

// The first answer at 1000000 sets the expiry to 1030000, and the second at 1020000 moves it to
// 1050000. Housekeeping at 1030000 must keep the asset, which shows that the second answer
// counted.
TEST_F(CistechHandlerTest, AnswersExtendTheLifetimeAndSilenceAgesTheAssetOut)
{
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5000"), "192.168.1.20");
    const std::string key = md5("Gate 1|239.10.0.5|5000@192.168.1.20");
    clockMs = 1000000 + 20000;
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5000"), "192.168.1.20");
    clockMs = 1000000 + 30000;
    manager->performHouseKeeping();
    EXPECT_EQ(manager->assetCount(), 1u);
    // Five milliseconds past the extended expiry of 1050000, which is the "diff=-5" in the warning
    // checked below.
    clockMs = 1000000 + 20000 + 30000 + 5;
    manager->performHouseKeeping();
    EXPECT_EQ(manager->assetCount(), 0u);
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2][0], "undiscovered");
    EXPECT_EQ(calls[2][1], key);
    // The loss is reported with the same JSON as the discovery.
    EXPECT_EQ(calls[2][2], calls[0][2]);
    EXPECT_EQ(log.count(Level::warning, kTag, "asset '" + key + "' has disappeared (diff=-5)"), 1u);
}

// Anyone on the LAN can send gateway answers in any number.  Made-up
// gateways take no more than their share of the asset table, so a real
// device's talk groups still find room; a known gateway still refreshes.
TEST_F(CistechHandlerTest, MadeUpGatewaysCannotCrowdOutDeviceTalkGroups)
{
    const size_t share = DiscoveryManager::kMaxCistechAssets;
    // Every name is different, so each datagram asks for a new entry. Those beyond the share are
    // dropped and counted, but the full table is logged once, as the clock stands still.
    for (size_t i = 0; i < DiscoveryManager::kMaxEntriesPerMap; ++i) {
        receiveFrom(cistechAnswer("Gate " + std::to_string(i) + "-239.10.0.5-5000"), "192.168.1.20");
    }
    EXPECT_EQ(manager->assetCount(), share);
    EXPECT_EQ(manager->statistics().assetsDropped, DiscoveryManager::kMaxEntriesPerMap - share);
    EXPECT_EQ(log.countContaining(kTag, "cistech asset table is full (" + std::to_string(share) + " entries)"), 1u);

    // Forgets the reports of the flood, so the indexes below start at the refresh.
    listener.clear();
    // "Gate 0" was the first to be entered, so its key is known and needs no new entry although
    // the share is used up.
    receiveFrom(cistechAnswer("Gate 0-239.10.0.5-5000"), "192.168.1.20");
    manager->processKestrinConfiguration(
        R"({"thingInfo":{"id":"dev-1"},"talkGroups":[{"type":1,"id":"TG1"},{"type":1,"id":"TG2"}]})");
    const auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], "rediscovered");
    EXPECT_EQ(calls[0][1], md5("Gate 0|239.10.0.5|5000@192.168.1.20"));
    // The JSON text is compared with itself, so only the event and the key are really checked here
    // and in the next line.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"discovered", "TG1", calls[1][2]}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"discovered", "TG2", calls[2][2]}));
    EXPECT_EQ(manager->assetCount(), share + 2);
}

// Three refusals, each with its own log line: a datagram one byte short of the full service name,
// a good one without a sender address, and a good one from an IPv6 sender that has no IPv4 form.
TEST_F(CistechHandlerTest, UnusableDatagramsAndSendersEnterNothing)
{
    const std::string good = cistechAnswer("Gate 1-239.10.0.5-5000");
    receiveFrom(good.substr(0, 33), "192.168.1.20");
    receive(good, DiscoveryManager::kCistechContext, nullptr);
    const sockaddr_storage six = ipv6Sender("fe80::1");
    receive(good, DiscoveryManager::kCistechContext, &six);
    EXPECT_TRUE(listener.calls().empty());
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "packet does not contain cistech gv1 signature"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, me() + "no source ip address information"), 1u);
    EXPECT_EQ(log.count(Level::error, kTag, me() + "source ip address could not be determined"), 1u);

    // An IPv4 sender seen through an IPv6 socket is still that sender.
    const sockaddr_storage mapped = ipv6Sender("::ffff:192.168.1.20");
    receive(good, DiscoveryManager::kCistechContext, &mapped);
    ASSERT_EQ(listener.calls().size(), 1u);
    EXPECT_EQ(listener.calls()[0][1], md5("Gate 1|239.10.0.5|5000@192.168.1.20"));
}

// The address a gateway names is where the engine would send its audio:
// the sender's own, or a multicast group, which names no host.  One that
// names another host is refused, counted and warned about at most once a
// minute.
TEST_F(CistechHandlerTest, AnAddressOfAnotherHostIsRefused)
{
    // Taken are the sender's own address, multicast groups of either family and an empty address.
    // The match is strict: a trailing space, a host name, the broadcast address and an IPv4-mapped
    // form of another host are all refused.
    struct Case
    {
        const char* address;
        bool taken;
    } cases[] = {
        {"192.168.1.20", true},  {"239.10.0.5", true},   {"224.0.0.1", true},     {"ff02::1:3", true},
        {"", true},              {"192.168.1.21", false}, {"10.0.0.5", false},    {"255.255.255.255", false},
        {"gw.example", false},   {"192.168.1.20 ", false}, {"::ffff:10.0.0.5", false},
    };
    size_t taken = 0;
    size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("address '") + c.address + "'");
        // Checks the rule by itself; the datagram that follows checks that the manager applies the
        // same verdict.
        EXPECT_EQ(Cistech::addressFitsSender(c.address, "192.168.1.20"), c.taken);
        receiveFrom(cistechAnswer(std::string("Gate 1\"") + c.address + "\"5000\""), "192.168.1.20");
        (c.taken ? taken : refused) += 1;
        // The address is part of the key, so every accepted row is a new asset and a new report,
        // and both counts grow together.
        EXPECT_EQ(listener.calls().size(), taken);
        EXPECT_EQ(manager->assetCount(), taken);
        EXPECT_EQ(manager->statistics().foreignGatewayAddresses, refused);
    }
    EXPECT_EQ(log.countContaining(kTag, "names another host's address"), 1u);
    EXPECT_EQ(log.count(Level::warning, kTag,
                        me() + "cistech answer from 192.168.1.20 names another host's address '192.168.1.21'; "
                               "ignored (1 so far)"),
              1u);
    // Moving on by exactly the interval is enough for the next refusal to be logged again.
    clockMs += DiscoveryManager::kFullMapWarningIntervalMs;
    receiveFrom(cistechAnswer("Gate 1-10.0.0.5-5000"), "192.168.1.20");
    EXPECT_EQ(log.countContaining(kTag, "names another host's address"), 2u);
    EXPECT_EQ(manager->assetCount(), taken);
}

// A name that is not UTF-8 cannot be written as JSON: the report still goes
// out, as "{}".
TEST_F(CistechHandlerTest, AnUnwritableGroupIsReportedAsAnEmptyObject)
{
    // The byte 0xff occurs nowhere in valid UTF-8, and the hyphen after it ends the hex escape.
    // The asset is still reported, only its JSON is replaced.
    receiveFrom(cistechAnswer("Gate\xff-239.10.0.5-5000"), "192.168.1.20");
    ASSERT_EQ(listener.calls().size(), 1u);
    EXPECT_EQ(listener.calls()[0][2], "{}");
}

TEST_F(CistechHandlerTest, AnswersQueuedBeforeStopAreDropped)
{
    // Stopping before the datagram is handed over has the effect of an answer that was still
    // waiting in the queue: it must leave no asset and no report, just a warning.
    manager->stop();
    receiveFrom(cistechAnswer("Gate 1-239.10.0.5-5000"), "192.168.1.20");
    EXPECT_TRUE(listener.calls().empty());
    EXPECT_EQ(manager->assetCount(), 0u);
    EXPECT_EQ(log.count(Level::warning, kTag, me() + "cistech answer arrived after discovery stopped; dropped"), 1u);
}

} // namespace
