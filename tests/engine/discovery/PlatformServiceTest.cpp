// Platform services handed to the discovery manager: the notification record,
// the fetches a report starts (against a python3 device serving its documents
// over HTTP and HTTPS), what reaches the listener and when, the fetch
// registry, and the loss of a service's assets.
#include "engine/discovery/DiscoveryManager.hpp"

#include "config/PlatformService.hpp"
#include "crypto/CryptoSetup.hpp"

#include "tests/engine/discovery/PlatformServicePeer.hpp"
#include "tests/engine/discovery/RecordingListener.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;

constexpr const char* kTag = DiscoveryManager::kTag;

using DiscoveryTest::RecordingListener;

using DiscoveryTest::Calls;

using NetTest::Certificates;

using DiscoveryTest::Device;

std::string kestrinService(const std::string& host, int port, const std::string& uri,
                           const char* type = DiscoveryManager::kKestrinCoreServiceType)
{
    return Json{{"id", "kestrin-1"},
                {"type", type},
                {"name", "core"},
                {"address", {{"address", host}, {"port", port}}},
                {"uri", uri},
                {"configurationVersion", 3}}
        .dump();
}

DiscoveryManager* makeManager(IDiscoveryListener& listener)
{
    auto* manager = new DiscoveryManager();
    manager->addRef();
    manager->setListener(&listener);
    return manager;
}

void dropManager(DiscoveryManager* manager)
{
    // Whatever a failed test left running completes before the manager and
    // the listener go.
    NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; });
    manager->stop();
    manager->performHouseKeeping();
    manager->release();
}

class PlatformServiceTest : public ::testing::Test
{
protected:
    void SetUp() override { manager = makeManager(listener); }
    void TearDown() override { dropManager(manager); }

    void start(const ConfigurationObjects::DiscoveryConfiguration& configuration = {})
    {
        manager->configure(&configuration);
        manager->start();
    }

    // Waits until every fetch has completed (the completions forward under
    // the same lock that the count is read under).
    static bool fetchesDone() { return NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }); }

    ConfigurationObjects::DiscoveryConfiguration kestrinTls()
    {
        ConfigurationObjects::DiscoveryConfiguration configuration;
        const Certificates& certs = Certificates::get();
        configuration.kestrin.security.certificate = certs.pem("client.pem");
        configuration.kestrin.security.key = certs.pem("client.key");
        configuration.kestrin.tls.caCertificates = {certs.pem("ca.pem")};
        return configuration;
    }

    CapturingLogger log;
    RecordingListener listener;
    DiscoveryManager* manager = nullptr;
};

TEST(PlatformServiceRecord, NotificationTextMapsOntoTheRecord)
{
    struct Case
    {
        const char* text;
        bool parsed;
        const char* type;
        const char* host;
        int32_t port;
        const char* uri;
        int32_t version;
    } cases[] = {
        {R"({"id":"a","type":"t","name":"n","address":{"address":"10.1.2.3","port":8443},"uri":"/c","configurationVersion":7})",
         true, "t", "10.1.2.3", 8443, "/c", 7},
        // Numbers from floats (truncated) and booleans; strings of the wrong type ignored.
        {R"({"type":5,"address":{"address":false,"port":80.9},"uri":["x"],"configurationVersion":true})", true, "", "",
         80, "", 1},
        {R"({"address":{"port":99}})", true, "", "", 99, "", 0},
        {R"({"address":"10.0.0.1","configurationVersion":"9"})", true, "", "", 0, "", 0},
        {"[1,2]", true, "", "", 0, "", 0},
        {"null", true, "", "", 0, "", 0},
        {"", false, "", "", 0, "", 0},
        {"{\"type\":", false, "", "", 0, "", 0},
        {R"({"type":"t"} trailing)", false, "", "", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigurationObjects::PlatformDiscoveredService record;
        record.type = "left over";
        EXPECT_EQ(record.deserialize(c.text), c.parsed);
        EXPECT_EQ(record.type, c.type);
        EXPECT_EQ(record.address.address, c.host);
        EXPECT_EQ(record.address.port, c.port);
        EXPECT_EQ(record.uri, c.uri);
        EXPECT_EQ(record.configurationVersion, c.version);
    }
}

// Reports the manager must refuse before any fetch: while it is not started
// (silently), unreadable text, and service types it does not support (the
// comparison is exact, so other letter case is another type).
TEST_F(PlatformServiceTest, RefusedReportsStartNoFetch)
{
    manager->platformServiceDiscovered("s", kestrinService("127.0.0.1", 1, "/c").c_str());
    manager->platformServiceRediscovered("s", kestrinService("127.0.0.1", 1, "/c").c_str());
    manager->platformServiceUndiscovered("s");
    EXPECT_TRUE(log.lines().empty());

    start();
    struct Case
    {
        const char* text;
        const char* error;
        const char* unsupported;
    } cases[] = {
        {nullptr, "platformServiceRediscovered failed to parse notification information", nullptr},
        {"", "platformServiceRediscovered failed to parse notification information", nullptr},
        {"{\"type\":", "platformServiceRediscovered failed to parse notification information", nullptr},
        {R"({"type":"_HCXKESTRINCORE._tcp","uri":"http://127.0.0.1:1/"})", nullptr, "_HCXKESTRINCORE._tcp"},
        {R"({"type":"_printer._tcp"})", nullptr, "_printer._tcp"},
        {"[]", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        const size_t errors = log.texts(ILogger::Level::error, kTag).size();
        const size_t warnings = log.texts(ILogger::Level::warning, kTag).size();
        manager->platformServiceDiscovered("s", c.text);
        EXPECT_EQ(DiscoveryManager::activeFetchCount() + DiscoveryManager::finishedFetchCount(), 0u);
        const auto errorTexts = log.texts(ILogger::Level::error, kTag);
        const auto warningTexts = log.texts(ILogger::Level::warning, kTag);
        if (c.error != nullptr) {
            ASSERT_EQ(errorTexts.size(), errors + 1);
            EXPECT_NE(errorTexts.back().find(c.error), std::string::npos) << errorTexts.back();
        } else {
            ASSERT_EQ(warningTexts.size(), warnings + 1);
            EXPECT_NE(warningTexts.back().find(std::string("platformServiceRediscovered does not support '") +
                                               c.unsupported + "'"),
                      std::string::npos)
                << warningTexts.back();
        }
    }
    // The discovered report logs itself, then as the rediscovered one does.
    const auto debug = log.texts(ILogger::Level::debug, kTag);
    const std::string both = R"(platformServiceDiscovered s, {"type":"_printer._tcp"})";
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [&](const std::string& t) { return t.find(both) != std::string::npos; }),
              1);
    EXPECT_TRUE(listener.calls().empty());
}

// The notification is JSON, whose strings may carry line breaks; a uri or
// host that goes into the request as it is would let the host's text add
// header fields or a second request.  Such reports fetch nothing and say why;
// a TrellisWare radio's uri is never sent, so it does not matter there.
TEST_F(PlatformServiceTest, ValuesThatWouldBreakTheRequestAreRefused)
{
    // An unusable client certificate keeps the radio's fetches from starting,
    // so an accepted report shows at once among the finished fetches.
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.trellisware.security.certificate = "not a certificate";
    start(configuration);
    const std::string trellisware = DiscoveryManager::kTrelliswareServiceType;
    struct Case
    {
        std::string name;
        std::string text;
        const char* field;
    } cases[] = {
        {"uri with CR LF", kestrinService("127.0.0.1", 1, "/c\r\nX-Injected: 1"), "uri"},
        {"whole URL with a second request", kestrinService("", 0, "http://127.0.0.1:1/c HTTP/1.1\r\n\r\nGET /x"),
         "uri"},
        {"uri with a bare LF", kestrinService("127.0.0.1", 1, "/c\nX: 1"), "uri"},
        {"uri with a blank", kestrinService("127.0.0.1", 1, "/a b"), "uri"},
        {"uri with NUL", kestrinService("127.0.0.1", 1, std::string("/c\0d", 4)), "uri"},
        {"host with CR LF", kestrinService("127.0.0.1\r\nX-Injected: 1", 1, "/c"), "address"},
        {"radio host with LF", Json{{"type", trellisware}, {"address", {{"address", "127.0.0.1\nX: 1"}}}}.dump(),
         "address"},
        {"radio host with DEL", Json{{"type", trellisware}, {"address", {{"address", "127.0.0.1\x7f"}}}}.dump(),
         "address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t errors = log.texts(ILogger::Level::error, kTag).size();
        manager->platformServiceDiscovered("s", c.text.c_str());
        EXPECT_EQ(DiscoveryManager::activeFetchCount() + DiscoveryManager::finishedFetchCount(), 0u);
        const auto errorTexts = log.texts(ILogger::Level::error, kTag);
        ASSERT_EQ(errorTexts.size(), errors + 1);
        EXPECT_NE(errorTexts.back().find(std::string("platformServiceRediscovered refused: the service's ") +
                                         c.field + " holds a blank or control character"),
                  std::string::npos)
            << errorTexts.back();
    }
    EXPECT_TRUE(listener.calls().empty());

    // What a request can carry passes, and an unused uri does not matter.
    EXPECT_TRUE(DiscoveryManager::fitsHttpRequest("http://127.0.0.1:8080/api/config?x=%20y"));
    EXPECT_TRUE(DiscoveryManager::fitsHttpRequest("/d\xc3\xa9j\xc3\xa0"));
    EXPECT_FALSE(DiscoveryManager::fitsHttpRequest("/a\tb"));
    manager->platformServiceDiscovered(
        "t", Json{{"type", trellisware}, {"address", {{"address", "127.0.0.1"}}}, {"uri", "/x\r\ny"}}.dump().c_str());
    EXPECT_EQ(log.countContaining(kTag, "refused"), std::size(cases));
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 2u);
}

// A Kestrin core device's document, fetched as the report names it: host and
// port from "address" with the uri as the request path, or the whole URL in
// "uri" when the address is empty.
TEST_F(PlatformServiceTest, KestrinDocumentIsFetchedAndForwardedOnce)
{
    start();
    const std::string document = R"({"thingInfo":{"id":"dev-1"},"talkGroups":[]})";
    {
        Device device({{"/api/config", 200, document}}, 1, false);
        ASSERT_GT(device.port(), 0);
        manager->platformServiceDiscovered("k", kestrinService("127.0.0.1", device.port(), "/api/config").c_str());
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(device.requests(), std::vector<std::string>{"GET /api/config HTTP/1.1"});
        EXPECT_EQ(listener.calls(), (Calls{{"kestrin", document, ""}}));
    }
    {
        Device device({{"/other", 200, "second"}}, 1, false);
        const std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/other";
        manager->platformServiceRediscovered("k", kestrinService("", 0, url).c_str());
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(device.requests(), std::vector<std::string>{"GET /other HTTP/1.1"});
        EXPECT_EQ(listener.calls().back(), (std::vector<std::string>{"kestrin", "second", ""}));
    }
    EXPECT_EQ(log.count(ILogger::Level::debug, kTag, "kestrin interrogation succeeded"), 2u);
    // Completed fetches wait for housekeeping, which deletes each once its
    // thread has left.
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 2u);
    EXPECT_TRUE(NetTest::eventually([this] {
        manager->performHouseKeeping();
        return DiscoveryManager::finishedFetchCount() == 0;
    }));
}

// An https uri, in any letter case, is fetched over TLS with the Kestrin
// settings' client certificate and CA list.
TEST_F(PlatformServiceTest, KestrinHttpsUsesTheKestrinCertificate)
{
    ASSERT_TRUE(Certificates::get().ok());
    start(kestrinTls());
    for (const char* scheme : {"https", "HTTPS"}) {
        SCOPED_TRACE(scheme);
        Device device({{"/secure", 200, "tls document"}}, 1, true);
        ASSERT_GT(device.port(), 0);
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(device.port()) + "/secure";
        manager->platformServiceDiscovered("k", kestrinService("", 0, url).c_str());
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(device.requests(), std::vector<std::string>{"GET /secure HTTP/1.1 client-cert"});
        EXPECT_EQ(listener.calls().back(), (std::vector<std::string>{"kestrin", "tls document", ""}));
    }
}

// Every way a fetch can come back without a document fails the report: no
// forwarding, one error line, and the fetch object still goes to
// housekeeping.  Two reports of one service run two fetches.
TEST_F(PlatformServiceTest, KestrinFailuresForwardNothing)
{
    start();
    struct Case
    {
        const char* name;
        int status;
        const char* body;
        bool serve;
    } cases[] = {
        {"not found", 404, "missing", true},
        {"empty body", 200, "", true},
        {"server error", 500, "oops", true},
        {"nobody listening", 0, "", false},
    };
    size_t finished = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t failures = log.count(ILogger::Level::error, kTag, "kestrin interrogation failed");
        if (c.serve) {
            Device device({{"/c", c.status, c.body}}, 1, false);
            manager->platformServiceDiscovered("k", kestrinService("127.0.0.1", device.port(), "/c").c_str());
            ASSERT_TRUE(fetchesDone());
        } else {
            const int port = TestSupport::freeTcpPort();
            manager->platformServiceDiscovered("k", kestrinService("127.0.0.1", port, "/c").c_str());
            ASSERT_TRUE(fetchesDone());
        }
        EXPECT_EQ(log.count(ILogger::Level::error, kTag, "kestrin interrogation failed"), failures + 1);
        EXPECT_EQ(DiscoveryManager::finishedFetchCount(), ++finished);
    }
    EXPECT_TRUE(listener.calls().empty());

    Device device({{"/c", 200, "doc"}}, 2, false);
    manager->platformServiceDiscovered("k", kestrinService("127.0.0.1", device.port(), "/c").c_str());
    manager->platformServiceDiscovered("k", kestrinService("127.0.0.1", device.port(), "/c").c_str());
    ASSERT_TRUE(fetchesDone());
    EXPECT_EQ(listener.calls(), (Calls{{"kestrin", "doc", ""}, {"kestrin", "doc", ""}}));
}

// A fetch that cannot start (its client certificate is unusable) never
// completes: nothing is forwarded or logged as an interrogation, and its
// fetch object is still deleted by housekeeping.  The same holds for a
// TrellisWare pair.
TEST_F(PlatformServiceTest, FetchThatDoesNotStartReportsNothing)
{
    auto configuration = kestrinTls();
    configuration.kestrin.security.certificate = "not a certificate";
    configuration.trellisware.security.certificate = "not a certificate";
    start(configuration);
    manager->platformServiceDiscovered("k", kestrinService("", 0, "https://127.0.0.1:9/c").c_str());
    manager->platformServiceDiscovered(
        "t", Json{{"type", DiscoveryManager::kTrelliswareServiceType}, {"address", {{"address", "127.0.0.1"}}}}
                 .dump()
                 .c_str());
    EXPECT_EQ(DiscoveryManager::activeFetchCount(), 0u);
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 3u);
    EXPECT_EQ(log.countContaining(kTag, "interrogation"), 0u);
    EXPECT_TRUE(listener.calls().empty());
    manager->performHouseKeeping();
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 0u);
}

// A radio whose address names no host cannot be reached: both fetches fail
// and the pair is reported failed once.
TEST_F(PlatformServiceTest, TrelliswareWithoutAHostFails)
{
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.trellisware.security.certificate = Certificates::get().pem("client.pem");
    configuration.trellisware.security.key = Certificates::get().pem("client.key");
    start(configuration);
    manager->platformServiceDiscovered(
        "t", Json{{"type", DiscoveryManager::kTrelliswareServiceType}, {"address", {{"port", 8443}}}}.dump().c_str());
    ASSERT_TRUE(fetchesDone());
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 2u);
    EXPECT_EQ(log.count(ILogger::Level::error, kTag, "trellisware interrogation failed"), 1u);
    EXPECT_TRUE(listener.calls().empty());
}

// TrellisWare radios serve on port 443, so these run in a network namespace
// of their own, where the device can listen there.
class PlatformServiceRadioTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(Certificates::get().ok());
        // The radio fetches verify the device against the system roots:
        // here, the test CA alone.
        Crypto::initialize(nullptr, nullptr);
        const std::vector<std::string> roots = {Certificates::get().path("ca.pem")};
        Crypto::setRootCaPaths(&roots);
        manager = makeManager(listener);
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.trellisware.enabled = true;
        configuration.trellisware.security.certificate = Certificates::get().pem("client.pem");
        configuration.trellisware.security.key = Certificates::get().pem("client.key");
        manager->configure(&configuration);
        manager->start();
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            dropManager(manager);
        }
    }

    static std::string radio(int port)
    {
        return Json{{"id", "radio-1"},
                    {"type", DiscoveryManager::kTrelliswareServiceType},
                    {"address", {{"address", "127.0.0.1"}, {"port", port}}}}
            .dump();
    }

    CapturingLogger log;
    RecordingListener listener;
    DiscoveryManager* manager = nullptr;
};

// Both documents are fetched over TLS on 443 with the TrellisWare client
// certificate, whatever port the report names, and forwarded once, in the
// order tww document, voice-gateway document.  A 404 on either fails the
// pair.
TEST_F(PlatformServiceRadioTest, BothDocumentsOrNothing)
{
    struct Case
    {
        const char* name;
        int twwStatus;
        int gatewayStatus;
        bool forwarded;
    } cases[] = {
        {"both served", 200, 200, true},
        {"tww missing", 404, 200, false},
        {"voice gateway missing", 200, 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = listener.calls().size();
        const size_t failures = log.count(ILogger::Level::error, kTag, "trellisware interrogation failed");
        std::vector<std::string> requests;
        {
            Device device({{DiscoveryManager::kTrelliswareTwwPath, c.twwStatus, "TWW"},
                           {DiscoveryManager::kTrelliswareVoiceGatewayPath, c.gatewayStatus, "VGW"}},
                          2, true, DiscoveryManager::kTrelliswarePort);
            ASSERT_EQ(device.port(), DiscoveryManager::kTrelliswarePort);
            manager->platformServiceDiscovered("radio-1", radio(8080).c_str());
            ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
            requests = device.requests();
        }
        std::sort(requests.begin(), requests.end());
        EXPECT_EQ(requests, (std::vector<std::string>{"GET /raw/tww/configuration HTTP/1.1 client-cert",
                                                      "GET /raw/voice_gateway/configuration HTTP/1.1 client-cert"}));
        const auto calls = listener.calls();
        if (c.forwarded) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), (std::vector<std::string>{"trellisware", "TWW", "VGW"}));
            EXPECT_EQ(log.count(ILogger::Level::debug, kTag, "trellisware interrogation succeeded"), 1u);
        } else {
            EXPECT_EQ(calls.size(), before);
            EXPECT_EQ(log.count(ILogger::Level::error, kTag, "trellisware interrogation failed"), failures + 1);
        }
    }
}

// The loss of a service takes exactly the assets it hosts (its id compared
// in any letter case), each reported undiscovered; assets of other services
// and of none stay until stop, which reports the rest.
TEST_F(PlatformServiceTest, UndiscoveredServiceTakesItsAssets)
{
    start();
    manager->learnAsset("{g1}", "{g1}", R"({"id":"{g1}"})", "DevA", DiscoveryManager::kNeverExpires);
    manager->learnAsset("{g2}", "{g2}", R"({"id":"{g2}"})", "DevB", DiscoveryManager::kNeverExpires);
    manager->learnAsset("{g3}", "{g3}", R"({"id":"{g3}"})", "deva", DiscoveryManager::kNeverExpires);
    manager->learnAsset("chan", "{g4}", R"({"id":"{g4}"})", "", DiscoveryManager::kNeverExpires);
    // A known key keeps the service that first hosted it.
    manager->learnAsset("{g2}", "{g2}", R"({"id":"{g2}","name":"x"})", "DevA", DiscoveryManager::kNeverExpires);
    ASSERT_EQ(listener.calls().size(), 5u);
    EXPECT_EQ(listener.calls().back()[0], "rediscovered");

    manager->platformServiceUndiscovered("nobody");
    manager->platformServiceUndiscovered("");
    manager->platformServiceUndiscovered(nullptr);
    EXPECT_EQ(listener.calls().size(), 5u);

    manager->platformServiceUndiscovered("DEVA");
    auto calls = listener.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[5], (std::vector<std::string>{"undiscovered", "{g1}", R"({"id":"{g1}"})"}));
    EXPECT_EQ(calls[6], (std::vector<std::string>{"undiscovered", "{g3}", R"({"id":"{g3}"})"}));
    EXPECT_EQ(manager->assetCount(), 2u);
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag,
                        "asset '{g1}' has removed due to it's hosting service being removed"),
              1u);

    manager->stop();
    calls = listener.calls();
    ASSERT_EQ(calls.size(), 9u);
    // In key order: "chan" sorts before "{g2}".
    EXPECT_EQ(calls[7], (std::vector<std::string>{"undiscovered", "{g4}", R"({"id":"{g4}"})"}));
    EXPECT_EQ(calls[8], (std::vector<std::string>{"undiscovered", "{g2}", R"({"id":"{g2}","name":"x"})"}));
    EXPECT_EQ(manager->assetCount(), 0u);
    // Stopped: a loss report does nothing.
    manager->learnAsset("{g5}", "{g5}", "{}", "DevC", DiscoveryManager::kNeverExpires);
    manager->platformServiceUndiscovered("DevC");
    EXPECT_EQ(manager->assetCount(), 1u);
}

} // namespace
