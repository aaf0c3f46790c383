// A started engine as discovery's listener, in a network namespace of the
// test's own, against python3 peers only: talk groups that a Kestrin device
// announces over SSDP and serves over HTTP become groups the host can join,
// go again with their asset and never take a host group with them; the
// voice-gateway pair of a radio the host reports becomes assets; and the
// adverts of joined groups reach a SAP listener and stop with the group.
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/engine/discovery/PlatformServicePeer.hpp"
#include "tests/engine/discovery/SsdpPeers.hpp"
#include "tests/engine/net/NetTestSupport.hpp"

#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/SapAdvert.hpp"

#include "crypto/CryptoSetup.hpp"
#include "tests/support/Python3.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Json = nlohmann::json;
using Level = ILogger::Level;
using DiscoveryTest::announce;
using DiscoveryTest::DocumentServer;

// Generous: a passing run waits for a network round or two and at most two
// of discovery's housekeeping passes (one per 10 s).
constexpr int kCapMs = 60000;

constexpr const char* kSapGroup = "224.2.127.254";
constexpr int kSapPort = 9875;

Json rawGroup(const std::string& id, const std::string& name, const std::string& address, int port)
{
    const Json endpoint = {{"address", address}, {"port", port}};
    return {{"id", id}, {"type", 3}, {"name", name}, {"rx", endpoint}, {"tx", endpoint}};
}

std::string kestrinDocument(const Json& talkGroups)
{
    return Json{{"thingInfo", {{"id", "dev-1"}}}, {"talkGroups", talkGroups}}.dump();
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// sap_peer.py listening on the advert group; each advert's group ids
// (upper-cased), one list per advert, in the order heard.
class SapListener
{
public:
    SapListener()
    {
        const std::string command = "echo $$; exec " + TestSupport::python3() + " -u '" + TestSupport::sourceDir() +
                                    "/tests/engine/discovery/sap_peer.py' listen " + kSapGroup + " " +
                                    std::to_string(kSapPort) + " '" + std::string(Sap::kDefaultAdvertConstant) +
                                    "' 1000000 600";
        _pipe = ::popen(command.c_str(), "r");
        char line[64];
        if (_pipe == nullptr || std::fscanf(_pipe, "%d\n", &_pid) != 1 ||
            std::fgets(line, sizeof(line), _pipe) == nullptr || std::string(line) != "ready\n") {
            return;
        }
        _ready = true;
        _reader = std::thread([this] { read(); });
    }
    ~SapListener()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
        }
        if (_reader.joinable()) {
            _reader.join();
        }
        if (_pipe != nullptr) {
            ::pclose(_pipe);
        }
    }

    bool ready() const { return _ready; }
    std::vector<std::vector<std::string>> adverts()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _adverts;
    }

private:
    void read()
    {
        std::vector<char> line(1 << 16);
        while (std::fgets(line.data(), static_cast<int>(line.size()), _pipe) != nullptr) {
            const Json verdict = Json::parse(line.data(), nullptr, false);
            std::vector<std::string> ids;
            if (verdict.is_object() && verdict.contains("lines")) {
                for (const Json& text : verdict["lines"]) {
                    const std::string body = text.get<std::string>();
                    if (body.rfind(Sap::kGroupPrefix, 0) == 0) {
                        const std::string rest = body.substr(Sap::kGroupPrefix.size());
                        ids.push_back(upper(rest.substr(0, rest.find(' '))));
                    }
                }
            }
            std::lock_guard<std::mutex> hold(_lock);
            _adverts.push_back(std::move(ids));
        }
    }

    FILE* _pipe = nullptr;
    int _pid = 0;
    bool _ready = false;
    std::thread _reader;
    std::mutex _lock;
    std::vector<std::vector<std::string>> _adverts;
};

bool names(const std::vector<std::string>& advert, const std::string& id)
{
    return std::find(advert.begin(), advert.end(), id) != advert.end();
}

const Json kAlpha = rawGroup("tg-a", "Alpha", "239.10.0.1", 7001);
const Json kBravo = rawGroup("tg-b", "Bravo", "239.10.0.2", 7002);
const Json kHost = rawGroup("host-g", "Dispatch", "239.10.0.9", 7009);
// A device's talk group under the id of the host's own group.
const Json kImpostor = rawGroup("host-g", "Impostor", "239.66.0.9", 7666);
const std::string kFirstVersion = kestrinDocument({kAlpha, kBravo, kImpostor});
constexpr const char* kHostWarning = "onGroupAssetRediscovered: host-g for a known group!";
constexpr const char* kLeftAlone = "onGroupAssetUndiscovered: host-g is a group the host created - left alone";

class EngineDiscoveryLiveTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        // Before the engine exists, so its threads live in the namespace.
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        CORVEL_REQUIRE_PROGRAM("openssl");
        identity = EngineTest::makeIdentity(dir);
    }
    void TearDown() override
    {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            engine.reset();
        }
    }

    void startEngine(const Json& discovery)
    {
        engine = std::make_unique<Engine>();
        engine->performInitialization();
        ASSERT_TRUE(engine->setPolicy(EngineTest::basePolicy(dir, identity, {{"discovery", discovery}}).dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
        ASSERT_TRUE(engine->start());
    }

    // Kestrin discovery on the namespace's loop-back, both of its sockets
    // joined and bound before anything is announced.
    void startKestrin()
    {
        ASSERT_NO_FATAL_FAILURE(startEngine({{"kestrin", {{"enabled", true}}}}));
        ASSERT_TRUE(NetTest::eventually(
            [&] { return log.countContaining(DiscoveryManager::kTag, "packet receiver is connected") == 2; }));
    }

    // dev-1 announcing version cv of its document on both of the addresses
    // Kestrin devices use.
    static int announceVersion(const DocumentServer& server, const std::string& cv, const std::string& maxAge)
    {
        return announce({{.to = "239.255.255.250", .id = "dev-1", .cv = cv, .location = server.location(),
                          .maxAge = maxAge},
                         {.to = "255.255.255.255", .id = "dev-1", .cv = cv, .location = server.location(),
                          .maxAge = maxAge}});
    }

    // The host's own group, then dev-1's first document, served by server,
    // announced and made into groups.
    void discoverFirstVersion(const DocumentServer& server)
    {
        ASSERT_NO_FATAL_FAILURE(startKestrin());
        ASSERT_NO_FATAL_FAILURE(createGroup(kHost));
        ASSERT_GT(server.port(), 0);
        ASSERT_EQ(announceVersion(server, "1", "1800"), 0);
        ASSERT_TRUE(waitFor("onGroupCreated|tg-a|"));
        ASSERT_TRUE(waitFor("onGroupCreated|tg-b|"));
    }

    // Positions of the events that start with prefix ("onGroupCreated|tg-a|").
    std::vector<size_t> positions(const std::string& prefix)
    {
        std::vector<size_t> found;
        const std::vector<std::string> texts = subscriber.texts();
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].rfind(prefix, 0) == 0) {
                found.push_back(i);
            }
        }
        return found;
    }
    size_t count(const std::string& prefix) { return positions(prefix).size(); }
    bool waitFor(const std::string& prefix, size_t n = 1)
    {
        return NetTest::eventually([&] { return count(prefix) >= n; }, kCapMs);
    }

    void createGroup(const Json& definition)
    {
        const std::string id = definition["id"];
        engine->createGroup(definition.dump().c_str());
        ASSERT_TRUE(waitFor("onGroupCreated|" + id + "|")) << id;
    }
    void joinGroup(const std::string& id)
    {
        engine->joinGroup(id.c_str());
        ASSERT_TRUE(waitFor("onGroupConnected|" + id + "|")) << id;
    }

    bool registered(const std::string& id)
    {
        return GroupTest::onMainQueue(*engine, [&] { return engine->getGroup(id) != nullptr; });
    }
    bool assetGroup(const std::string& id)
    {
        return GroupTest::onMainQueue(*engine, [&] { return engine->isAssetGroup(id); });
    }
    // Everything the host heard, a line each, for failure messages.
    std::string heardText()
    {
        std::string text;
        for (const std::string& each : subscriber.texts()) {
            text += each + "\n";
        }
        return text;
    }
    size_t engineLines(Level level, const std::string& text) { return log.count(level, Engine::kTag, text); }

    CapturingLogger log;
    TestSupport::TempDir dir;
    EngineTest::Identity identity;
    GroupTest::RecordingSubscriber subscriber;
    std::unique_ptr<Engine> engine;
};

// One announcement on two addresses, one fetch: each talk group reaches the
// host as an asset first and then as a group made once, which the host
// joins like its own; the group under the host's id warns and is not taken.
TEST_F(EngineDiscoveryLiveTest, AnnouncedTalkGroupsBecomeGroupsOnceAndTheHostJoinsThem)
{
    DocumentServer server(kFirstVersion);
    ASSERT_NO_FATAL_FAILURE(discoverFirstVersion(server));
    ASSERT_TRUE(NetTest::eventually([&] { return engineLines(Level::warning, kHostWarning) == 1; }, kCapMs));
    GroupTest::settle(*engine);

    EXPECT_EQ(server.requests(), std::vector<std::string>{"127.0.0.1 GET /core.json HTTP/1.1"});
    for (const char* id : {"tg-a", "tg-b"}) {
        SCOPED_TRACE(id);
        const std::vector<size_t> asset = positions(std::string("onGroupAssetDiscovered|") + id + "|");
        const std::vector<size_t> created = positions(std::string("onGroupCreated|") + id + "|");
        ASSERT_EQ(asset.size(), 1u);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_LT(asset[0], created[0]);
        EXPECT_TRUE(assetGroup(id));
    }
    EXPECT_EQ(count("onGroupAssetDiscovered|host-g|"), 0u);
    EXPECT_EQ(count("onGroupCreated|host-g|"), 1u);
    EXPECT_EQ(count("onGroupReconfigured|host-g|"), 0u);
    EXPECT_FALSE(assetGroup("host-g"));

    ASSERT_NO_FATAL_FAILURE(joinGroup("tg-a"));
    EXPECT_EQ(count("onGroupJoined|tg-a|"), 1u);
    EXPECT_EQ(count("onGroupJoinFailed|"), 0u);
}

// A new version of the document takes the old version's assets (a joined
// one included) and brings the new one's back; the device's announcement
// ageing out takes the rest.  The host's group is warned about each time
// and stays.
TEST_F(EngineDiscoveryLiveTest, UndiscoveredAssetsTakeOnlyTheirOwnGroups)
{
    DocumentServer server(kFirstVersion);
    ASSERT_NO_FATAL_FAILURE(discoverFirstVersion(server));
    ASSERT_NO_FATAL_FAILURE(joinGroup("tg-b"));

    server.serve(kestrinDocument({kAlpha, kImpostor}));
    // Short-lived, so the next housekeeping of discovery ages it out.
    ASSERT_EQ(announceVersion(server, "2", "5"), 0);
    ASSERT_TRUE(waitFor("onGroupDeleted|tg-b|"));
    ASSERT_TRUE(waitFor("onGroupCreated|tg-a|", 2));
    EXPECT_EQ(count("onGroupAssetUndiscovered|tg-a|"), 1u);
    EXPECT_EQ(count("onGroupAssetUndiscovered|tg-b|"), 1u);
    const std::vector<size_t> deleted = positions("onGroupDeleted|tg-a|");
    const std::vector<size_t> created = positions("onGroupCreated|tg-a|");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_LT(deleted[0], created[1]) << "the old group goes before the new one is made";
    EXPECT_TRUE(assetGroup("tg-a"));

    ASSERT_TRUE(waitFor("onGroupDeleted|tg-a|", 2));
    ASSERT_TRUE(NetTest::eventually([&] { return engineLines(Level::warning, kLeftAlone) == 2; }, kCapMs));
    GroupTest::settle(*engine);
    EXPECT_EQ(count("onGroupAssetUndiscovered|tg-a|"), 2u);
    EXPECT_EQ(log.countContaining(DiscoveryManager::kTag, "service 'dev-1' has disappeared"), 1u);
    EXPECT_EQ(count("onGroupAssetUndiscovered|host-g|"), 0u);
    EXPECT_EQ(count("onGroupDeleted|host-g|"), 0u);
    EXPECT_TRUE(registered("host-g"));
    EXPECT_FALSE(registered("tg-a"));
    EXPECT_FALSE(registered("tg-b"));
    EXPECT_EQ(server.requests().size(), 2u);
}

// md5 of text in upper-case hex (coreutils computes it).
std::string md5sum(const std::string& text)
{
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("text"), text);
    std::string output;
    TestSupport::runCommand("md5sum '" + folder.file("text") + "'", &output);
    return upper(output.substr(0, output.find(' ')));
}

// A radio the host reports is fetched over TLS for its two voice documents,
// the pair comes back through the engine to discovery, and each of its
// channels reaches the host as an asset under the channel's digest and then
// becomes a group.
TEST_F(EngineDiscoveryLiveTest, ARadiosVoiceGatewayPairBecomesAssets)
{
    const NetTest::Certificates& certs = NetTest::Certificates::get();
    ASSERT_TRUE(certs.ok());
    // Radios are verified against the system roots: here, the test CA alone.
    Crypto::initialize(nullptr, nullptr);
    const std::vector<std::string> roots = {certs.path("ca.pem")};
    Crypto::setRootCaPaths(&roots);
    ASSERT_NO_FATAL_FAILURE(startEngine(
        {{"trellisware",
          {{"enabled", true}, {"security", {{"certificate", certs.pem("client.pem")}, {"key", certs.pem("client.key")}}}}}}));

    const std::string tww =
        R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"alpha","comsec_key":"k1"},)"
        R"({"name":"bravo","comsec_key":"k2"}]})";
    const std::string gateways =
        R"([{"ingress":{"enable":true,"address":"239.30.0.1","port":5000},)"
        R"("egress":{"enable":true,"address":"239.30.0.1","port":5000}},)"
        R"({"ingress":{"enable":true,"address":"239.30.0.2","port":6000},)"
        R"("egress":{"enable":true,"address":"239.30.0.2","port":6000}}])";
    std::vector<std::string> requests;
    {
        DiscoveryTest::Device device({{DiscoveryManager::kTrelliswareTwwPath, 200, tww},
                                      {DiscoveryManager::kTrelliswareVoiceGatewayPath, 200, gateways}},
                                     2, true, DiscoveryManager::kTrelliswarePort);
        ASSERT_EQ(device.port(), DiscoveryManager::kTrelliswarePort);
        const std::string radio = Json{{"id", "radio-1"},
                                       {"type", DiscoveryManager::kTrelliswareServiceType},
                                       {"address", {{"address", "127.0.0.1"}, {"port", 8080}}}}
                                      .dump();
        engine->platformServiceDiscovered("radio-1", radio.c_str());
        requests = device.requests();
    }
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /raw/tww/configuration HTTP/1.1 client-cert",
                                                  "GET /raw/voice_gateway/configuration HTTP/1.1 client-cert"}));

    struct Channel
    {
        const char* name;
        const char* address;
        int port;
        std::string id;
    } channels[] = {
        {"alpha", "239.30.0.1", 5000, md5sum("alpha|k1|239.30.0.1|239.30.0.1")},
        {"bravo", "239.30.0.2", 6000, md5sum("bravo|k2|239.30.0.2|239.30.0.2")},
    };
    for (const Channel& channel : channels) {
        ASSERT_EQ(channel.id.size(), 32u);
        ASSERT_TRUE(waitFor("onGroupCreated|" + channel.id + "|")) << channel.name << "\n" << heardText();
    }
    GroupTest::settle(*engine);
    for (const Channel& channel : channels) {
        SCOPED_TRACE(channel.name);
        const std::vector<size_t> found = positions("onGroupAssetDiscovered|" + channel.id + "|");
        const std::vector<size_t> created = positions("onGroupCreated|" + channel.id + "|");
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_LT(found[0], created[0]);
        const std::string text = subscriber.texts()[found[0]];
        const size_t start = std::string("onGroupAssetDiscovered|" + channel.id + "|").size();
        const Json asset = Json::parse(text.substr(start, text.rfind('|') - start), nullptr, false);
        ASSERT_TRUE(asset.is_object()) << text;
        EXPECT_EQ(asset.value("name", ""), channel.name);
        EXPECT_EQ(asset["rx"].value("address", ""), channel.address);
        EXPECT_EQ(asset["rx"].value("port", 0), channel.port);
        EXPECT_EQ(asset["tx"].value("address", ""), channel.address);
    }
    EXPECT_EQ(log.count(Level::debug, DiscoveryManager::kTag, "trellisware interrogation succeeded"), 1u);
}

// Joined groups are heard in the adverts; a group left or deleted is heard
// at most once more (an advert already on its way) and then never, while
// the group that stays goes on being advertised; a group deleted before its
// join's advertising task ran is never heard, and its withdrawal still
// reaches discovery.
TEST_F(EngineDiscoveryLiveTest, AdvertsOfJoinedGroupsReachASapListenerAndStopWithTheGroup)
{
    ASSERT_NO_FATAL_FAILURE(startEngine({{"sap",
                                          {{"enabled", true},
                                           {"address", {{"address", kSapGroup}, {"port", kSapPort}}},
                                           {"advertising", {{"enabled", true}, {"intervalMs", 200}}}}}}));
    SapListener listener;
    ASSERT_TRUE(listener.ready());

    ASSERT_NO_FATAL_FAILURE(createGroup(rawGroup("AD-A", "Left", "239.20.0.1", 7101)));
    ASSERT_NO_FATAL_FAILURE(createGroup(rawGroup("AD-B", "Stays", "239.20.0.2", 7102)));
    ASSERT_NO_FATAL_FAILURE(createGroup(rawGroup("AD-C", "Gone early", "239.20.0.3", 7103)));
    ASSERT_NO_FATAL_FAILURE(createGroup(rawGroup("AD-D", "Deleted", "239.20.0.4", 7104)));
    for (const char* id : {"AD-A", "AD-B", "AD-D"}) {
        ASSERT_NO_FATAL_FAILURE(joinGroup(id));
    }
    // Both queued from engineMainQ: the deletion runs before the advertising
    // task the join posts behind itself.
    engine->mainExecutor().submitAndWait("join then delete", [&] {
        engine->joinGroup("AD-C");
        engine->deleteGroup("AD-C");
    });
    ASSERT_TRUE(waitFor("onGroupDeleted|AD-C|"));

    auto heard = [&](const std::string& id) {
        for (const auto& advert : listener.adverts()) {
            if (names(advert, id)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(NetTest::eventually([&] { return heard("AD-A") && heard("AD-B") && heard("AD-D"); }, kCapMs));

    engine->leaveGroup("AD-A");
    engine->deleteGroup("AD-D");
    ASSERT_TRUE(waitFor("onGroupLeft|AD-A|"));
    ASSERT_TRUE(waitFor("onGroupDeleted|AD-D|"));
    GroupTest::settle(*engine);
    const size_t withdrawnAt = listener.adverts().size();

    auto cleanAdvertsSince = [&] {
        size_t clean = 0;
        const auto adverts = listener.adverts();
        for (size_t i = withdrawnAt; i < adverts.size(); ++i) {
            clean += names(adverts[i], "AD-B") && !names(adverts[i], "AD-A") && !names(adverts[i], "AD-D") ? 1 : 0;
        }
        return clean;
    };
    ASSERT_TRUE(NetTest::eventually([&] { return cleanAdvertsSince() >= 2; }, kCapMs));

    const auto adverts = listener.adverts();
    size_t stale = 0;
    bool clean = false;
    for (size_t i = withdrawnAt; i < adverts.size(); ++i) {
        const bool withdrawn = names(adverts[i], "AD-A") || names(adverts[i], "AD-D");
        if (withdrawn) {
            EXPECT_FALSE(clean) << "advert " << i << " names a withdrawn group after one that did not";
            ++stale;
        }
        clean = clean || !withdrawn;
    }
    EXPECT_LE(stale, 1u);
    for (const auto& advert : adverts) {
        EXPECT_FALSE(names(advert, "AD-C"));
    }
    // The join asked for the advert and the deletion withdrew it; only the
    // withdrawal reached discovery.
    EXPECT_EQ(log.countContaining(Engine::kTag, "} advertiseGroup AD-C"), 1u);
    EXPECT_EQ(log.countContaining(Engine::kTag, "} unadvertiseGroup AD-C"), 1u);
    EXPECT_EQ(log.countContaining(DiscoveryManager::kTag, "} advertiseGroup AD-C"), 0u);
    EXPECT_EQ(log.countContaining(DiscoveryManager::kTag, "} unadvertiseGroup AD-C"), 1u);
}

} // namespace
