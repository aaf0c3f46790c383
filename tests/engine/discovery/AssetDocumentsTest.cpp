// Fetched documents into assets: keys, hosting services, the reports and
// their order, what outlives what, and documents that arrive after stop.
#include "engine/discovery/DiscoveredGroupMembers.hpp"
#include "engine/discovery/KestrinParser.hpp"
#include "engine/discovery/TrelliswareParser.hpp"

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

// What the host must receive for a talk-group element: the group as read
// from it without the members a discovered group never takes, written
// compactly.
std::string reportOf(const Json& element)
{
    Json passed = element;
    DiscoveredGroupMembers::takeOutLocal(passed);
    ConfigurationObjects::Group group;
    from_json(passed, group);
    Json written;
    to_json(written, group);
    return written.dump();
}

std::string kestrinDocument(const std::string& device, const Json& talkGroups)
{
    return Json{{"thingInfo", {{"id", device}}}, {"talkGroups", talkGroups}}.dump();
}

const Json kG1 = {{"type", 1}, {"id", "G1"}, {"name", "Ops"}, {"cryptoPassword", "secret"}};
const Json kG2 = {{"type", 1}, {"id", "G2"}, {"name", "Fire"}, {"rx", {{"address", "239.2.2.2"}, {"port", 9000}}}};

class AssetDocumentsTest : public AssetFixture
{
};

TEST_F(AssetDocumentsTest, ADocumentTwiceIsDiscoveredThenRediscoveredWithEqualReports)
{
    startBare();
    const std::string document = kestrinDocument("dev-a", Json{kG1, kG2});
    manager->processKestrinConfiguration(document.c_str());
    manager->processKestrinConfiguration(document.c_str());
    const std::string r1 = reportOf(kG1);
    const std::string r2 = reportOf(kG2);
    // The talk group's media password reaches the host with it.
    EXPECT_NE(r1.find("\"cryptoPassword\":\"secret\""), std::string::npos);
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", "G1", r1},
                                       {"discovered", "G2", r2},
                                       {"rediscovered", "G1", r1},
                                       {"rediscovered", "G2", r2}}));
    const auto assets = manager->assets();
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets.at("G1").hostingServiceId, "dev-a");
    // No live service hosts "dev-a" here: its groups age from the last document.
    EXPECT_EQ(assets.at("G1").expiresAt, 1000000u + 30000u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "discovered asset [G1]"), 1u);
    EXPECT_EQ(log.count(Level::debug, kTag, me() + "rediscovered asset [G2]"), 1u);
}

TEST_F(AssetDocumentsTest, TheSameGroupTwiceInOneDocumentEndsWithTheSecondDefinition)
{
    startBare();
    const Json second = {{"type", 1}, {"id", "G1"}, {"name", "Ops renamed"}};
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json{kG1, second}).c_str());
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", "G1", reportOf(kG1)}, {"rediscovered", "G1", reportOf(second)}}));
    EXPECT_EQ(manager->assets().at("G1").reportJson, reportOf(second));
}

// The first device to list a group hosts it; its id matches in any case.
TEST_F(AssetDocumentsTest, AGroupStaysWithTheDeviceThatListedItFirst)
{
    startBare();
    manager->processKestrinConfiguration(kestrinDocument("dev-A", Json::array({kG1})).c_str());
    manager->processKestrinConfiguration(kestrinDocument("dev-B", Json{kG1, kG2}).c_str());
    EXPECT_EQ(manager->assets().at("G1").hostingServiceId, "dev-A");
    EXPECT_EQ(manager->assets().at("G2").hostingServiceId, "dev-B");
    listener.clear();

    manager->platformServiceUndiscovered("DEV-b");
    EXPECT_EQ(listener.calls(), (Calls{{"undiscovered", "G2", reportOf(kG2)}}));
    manager->platformServiceUndiscovered("Dev-a");
    EXPECT_EQ(listener.calls().back(), (std::vector<std::string>{"undiscovered", "G1", reportOf(kG1)}));
    EXPECT_EQ(manager->assetCount(), 0u);
}

TEST_F(AssetDocumentsTest, VoiceGatewayAssetsOutliveTheirServiceAndGoAtStop)
{
    startBare();
    const std::string tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"alpha","comsec_key":"k"}]})";
    const std::string gateways =
        R"([{"ingress":{"enable":true,"address":"10.0.0.1","port":5000},)"
        R"("egress":{"enable":true,"address":"10.0.0.1","port":5000}}])";
    manager->processTrelliswareConfiguration(tww.c_str(), gateways.c_str());
    std::vector<ConfigurationObjects::TalkgroupAsset> parsed;
    ASSERT_TRUE(TrelliswareParser::parse(parsed, tww.c_str(), gateways.c_str()));
    ASSERT_EQ(parsed.size(), 1u);
    const std::string id = parsed[0].id;
    Json written;
    to_json(written, parsed[0].group);
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", id, written.dump()}}));
    const auto assets = manager->assets();
    ASSERT_EQ(assets.count(id), 1u);
    EXPECT_EQ(assets.at(id).hostingServiceId, "");

    // No service hosts it and it never ages.
    manager->platformServiceUndiscovered("radio-1");
    manager->platformServiceUndiscovered(id.c_str());
    clockMs = int64_t(1) << 62;
    manager->performHouseKeeping();
    EXPECT_EQ(listener.calls().size(), 1u);
    manager->stop();
    EXPECT_EQ(listener.calls().back(), (std::vector<std::string>{"undiscovered", id, written.dump()}));
}

TEST_F(AssetDocumentsTest, UnreadableOrEmptyDocumentsChangeNothing)
{
    startBare();
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json::array({kG1})).c_str());
    listener.clear();
    manager->processKestrinConfiguration("{not json");
    manager->processKestrinConfiguration(nullptr);
    manager->processTrelliswareConfiguration("{}", "[]");
    // Readable, with nothing to enter.
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json{{{"id", "no-type"}}}).c_str());
    manager->processTrelliswareConfiguration(
        R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"a","comsec_key":"k"}]})", "[{}]");
    EXPECT_EQ(log.count(Level::error, kTag, "failed to parse kestrin configuration"), 2u);
    EXPECT_EQ(log.count(Level::error, kTag, "failed to parse trellisware configuration"), 1u);
    EXPECT_TRUE(listener.calls().empty());
    EXPECT_EQ(manager->assetCount(), 1u);
}

// A talk group's texts are bounded only by its 1 MiB document, and every
// asset is kept in the table and made a group by the host: a talk group
// whose report would pass the limit is not entered, neither new nor as an
// update of a known one, and the talk groups beside it are.
TEST_F(AssetDocumentsTest, TalkGroupsWhoseReportWouldBeHugeAreNotEntered)
{
    startBare();
    const std::string r1 = reportOf(kG1);
    ASSERT_LT(r1.size() * 4, DiscoveryManager::kMaxAssetReportBytes) << "room for a real talk group";
    Json big = kG2;
    big["id"] = "BIG";
    big["name"] = std::string(DiscoveryManager::kMaxAssetReportBytes, 'n');
    Json fits = kG2;
    fits["id"] = "FITS";
    // "Fire" grows to the limit exactly.
    fits["name"] = std::string(DiscoveryManager::kMaxAssetReportBytes - reportOf(fits).size() + 4, 'n');
    ASSERT_EQ(reportOf(fits).size(), DiscoveryManager::kMaxAssetReportBytes);
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json{kG1, big, fits}).c_str());
    EXPECT_EQ(listener.calls(), (Calls{{"discovered", "G1", r1}, {"discovered", "FITS", reportOf(fits)}}));

    Json grown = kG1;
    grown["spokenName"] = std::string(2 * DiscoveryManager::kMaxAssetReportBytes, 's');
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json{grown, kG2}).c_str());
    EXPECT_EQ(listener.calls().size(), 3u);
    EXPECT_EQ(listener.calls().back(), (std::vector<std::string>{"discovered", "G2", reportOf(kG2)}));
    const auto assets = manager->assets();
    EXPECT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets.at("G1").reportJson, r1);
    EXPECT_EQ(assets.count("BIG"), 0u);
    EXPECT_EQ(manager->statistics().assetsDropped, 2u);
    EXPECT_EQ(log.countContaining(kTag, "report of asset"), 1u) << "warned once a minute";
}

// A device may serve up to a mebibyte of nesting: arrays some hundred
// thousand deep (a recursive reader or writer needs megabytes of stack for
// them), in a member that is dropped, in one that passes (a member of the
// wrong type, which skips its talk group), as a talk group, or never
// closed.  Each document reads without exhausting the stack and the talk
// groups around the nesting are entered.
TEST_F(AssetDocumentsTest, DeeplyNestedDocumentsReadWithoutExhaustingTheStack)
{
    startBare();
    constexpr size_t kDepth = 200000;
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    const std::string open = std::string(kDepth, '[');
    const std::string g1 = kG1.dump();
    auto kestrin = [](const std::string& talkGroups) {
        return R"({"thingInfo":{"id":"dev-n"},"talkGroups":[)" + talkGroups + "]}";
    };
    struct Case
    {
        const char* name;
        std::string document;
        std::vector<std::string> entered;  // group ids, in report order
    };
    const Case cases[] = {
        {"in a dropped member", kestrin(R"({"type":1,"id":"N1","junk":)" + deep + "}," + g1), {"N1", "G1"}},
        {"in a kept member", kestrin(R"({"type":1,"id":"N2","txOptions":)" + deep + "}," + g1), {"G1"}},
        {"in a kept member's member", kestrin(R"({"type":1,"id":"N3","rx":{"address":)" + deep + "}}," + g1),
         {"G1"}},
        {"as a talk group", kestrin(deep + "," + g1), {"G1"}},
        {"beside the document's members", R"({"x":)" + deep + R"(,"thingInfo":{"id":"dev-n"},"talkGroups":[)" + g1 +
                                              "]}",
         {"G1"}},
        {"never closed", kestrin(g1 + "," + open), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener.clear();
        manager->stop();
        ASSERT_TRUE(manager->start());
        listener.clear();
        manager->processKestrinConfiguration(c.document.c_str());
        std::vector<std::string> entered;
        for (const std::vector<std::string>& call : listener.calls()) {
            EXPECT_EQ(call[0], "discovered");
            entered.push_back(call[1]);
        }
        EXPECT_EQ(entered, c.entered);
    }
    EXPECT_EQ(log.count(Level::error, kTag, "failed to parse kestrin configuration"), 1u);

    // A radio's documents, nested in a channel and in a gateway's ingress.
    const std::string channel = R"({"name":"c1","comsec_key":"k"})";
    const std::string gateway = R"({"ingress":{"enable":true,"address":"239.1.1.1","port":5000},)"
                                R"("egress":{"enable":true,"address":"239.1.1.1","port":5000}})";
    const std::string tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[)" + channel +
                            R"(,{"name":"c2","comsec_key":)" + deep + "}]}";
    manager->stop();
    ASSERT_TRUE(manager->start());
    listener.clear();
    manager->processTrelliswareConfiguration(tww.c_str(), ("[" + gateway + "]").c_str());
    EXPECT_EQ(listener.calls().size(), 1u);
    listener.clear();
    manager->processTrelliswareConfiguration(
        (R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[)" + channel + "]}").c_str(),
        (R"([{"ingress":{"enable":true,"address":)" + deep + "}}]").c_str());
    EXPECT_TRUE(listener.calls().empty());
}

// A radio's two documents listing count channels named prefix-0 onwards,
// each on a gateway of its own.
struct RadioDocuments
{
    std::string tww;
    std::string gateways;
};

RadioDocuments radio(const std::string& prefix, size_t count)
{
    Json channels = Json::array();
    Json gateways = Json::array();
    for (size_t i = 0; i < count; ++i) {
        channels.push_back({{"name", prefix + "-" + std::to_string(i)}, {"comsec_key", "k"}});
        const Json endpoint = {{"enable", true}, {"address", "239.7.0.1"}, {"port", 5000 + static_cast<int>(i)}};
        gateways.push_back({{"ingress", endpoint}, {"egress", endpoint}});
    }
    return {Json{{"voice_codec", "GSM-AMR 5.9"}, {"voice_channels", channels}}.dump(), gateways.dump()};
}

// The asset ids of a radio's channels, in channel order.
std::vector<std::string> channelIds(const RadioDocuments& documents)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> parsed;
    EXPECT_TRUE(TrelliswareParser::parse(parsed, documents.tww.c_str(), documents.gateways.c_str()));
    std::vector<std::string> ids;
    for (const auto& asset : parsed) {
        ids.push_back(asset.id);
    }
    return ids;
}

// Radio channels and device talk groups never age: without room made for
// them, a table once full would refuse every new talk group until stop.  A
// new one takes the place of the never-ageing asset that a document listed
// longest ago (listing again counts, not first entry), which the host hears
// undiscovered; assets that age are left to age.  A gateway's answer, which
// anyone on the LAN can forge, takes no one's place.
TEST_F(AssetDocumentsTest, NewVoiceChannelsDisplaceTheLongestUnlistedOnesInAFullTable)
{
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.cistech.ageTimeoutMs = 30000;
    startBare(configuration);
    // No live service hosts dev-a: its talk group ages, and is the one listed
    // longest ago.
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json::array({kG1})).c_str());
    ASSERT_NE(manager->assets().at("G1").expiresAt, DiscoveryManager::kNeverExpires);
    const size_t capacity = DiscoveryManager::kMaxEntriesPerMap;
    const RadioDocuments first = radio("first", capacity - 1 - 23);
    const RadioDocuments second = radio("second", 23);
    manager->processTrelliswareConfiguration(first.tww.c_str(), first.gateways.c_str());
    manager->processTrelliswareConfiguration(second.tww.c_str(), second.gateways.c_str());
    ASSERT_EQ(manager->assetCount(), capacity);
    // Listed again, the first radio's channels are now the latest.
    manager->processTrelliswareConfiguration(first.tww.c_str(), first.gateways.c_str());
    const auto before = manager->assets();
    listener.clear();

    const RadioDocuments third = radio("third", 2);
    manager->processTrelliswareConfiguration(third.tww.c_str(), third.gateways.c_str());
    const std::vector<std::string> secondIds = channelIds(second);
    const std::vector<std::string> thirdIds = channelIds(third);
    const auto after = manager->assets();
    ASSERT_EQ(after.count(thirdIds[0]) + after.count(thirdIds[1]), 2u) << "the new channels were entered";
    EXPECT_EQ(listener.calls(), (Calls{{"undiscovered", secondIds[0], before.at(secondIds[0]).reportJson},
                                       {"discovered", thirdIds[0], after.at(thirdIds[0]).reportJson},
                                       {"undiscovered", secondIds[1], before.at(secondIds[1]).reportJson},
                                       {"discovered", thirdIds[1], after.at(thirdIds[1]).reportJson}}));
    EXPECT_EQ(after.size(), capacity);
    EXPECT_EQ(after.count("G1"), 1u);
    EXPECT_EQ(after.count(secondIds[2]), 1u);
    EXPECT_EQ(manager->statistics().assetsDisplaced, 2u);
    EXPECT_EQ(manager->statistics().assetsDropped, 0u);
    EXPECT_EQ(log.count(Level::warning, kTag,
                        me() + "asset table is full (1024 entries); asset '" + secondIds[0] + "' gave its place to '" +
                            thirdIds[0] + "' (1 displaced so far)"),
              1u);
    EXPECT_EQ(log.countContaining(kTag, "gave its place"), 1u) << "warned once a minute";

    listener.clear();
    const sockaddr_storage gateway = ipv4Sender("192.168.1.20");
    receive(cistechAnswer("Gate 1-192.168.1.20-5000-"), DiscoveryManager::kCistechContext, &gateway);
    EXPECT_TRUE(listener.calls().empty());
    EXPECT_EQ(manager->statistics().assetsDropped, 1u);
    EXPECT_EQ(manager->statistics().assetsDisplaced, 2u);
}

// Stop told the host every asset is gone; a document whose task runs after
// it must not bring assets back.
TEST_F(AssetDocumentsTest, DocumentsAfterStopAreDroppedWithALine)
{
    startBare();
    manager->processKestrinConfiguration(kestrinDocument("dev-a", Json::array({kG1})).c_str());
    manager->stop();
    listener.clear();
    const std::string document = kestrinDocument("dev-a", Json{kG1, kG2});
    mainQ.submitAndWait("late", [&] {
        manager->processKestrinConfiguration(document.c_str());
        manager->processTrelliswareConfiguration("{}", "[]");
    });
    EXPECT_TRUE(listener.calls().empty());
    EXPECT_EQ(manager->assetCount(), 0u);
    EXPECT_EQ(log.count(Level::warning, kTag, me() + "kestrin configuration arrived after discovery stopped; dropped"),
              1u);
    EXPECT_EQ(
        log.count(Level::warning, kTag, me() + "trellisware configuration arrived after discovery stopped; dropped"),
        1u);
    EXPECT_EQ(log.count(Level::error, kTag, "failed to parse trellisware configuration"), 0u);

    // Running again, documents count again.
    ASSERT_TRUE(manager->start());
    manager->processKestrinConfiguration(document.c_str());
    EXPECT_EQ(listener.calls().size(), 2u);
}

} // namespace
