// Talk-group documents from the network to assets, end to end: a device
// serves its document (platform_service_peer.py, or openssl s_server that
// insists on a client certificate), the manager fetches it, hands it to its
// listener, and the listener, as the engine does, posts it back to the main
// queue for processing.  Each test runs in a network namespace of its own,
// so fixed ports (443 for the radios) are free.
#include "engine/discovery/KestrinParser.hpp"

#include "crypto/CryptoSetup.hpp"
#include "tests/engine/discovery/AssetTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using namespace AssetTest;
using Json = nlohmann::json;
using Level = ILogger::Level;
using NetTest::Certificates;
constexpr const char* kTag = DiscoveryManager::kTag;

// Hands fetched documents back to the main queue, as the engine's listener
// does, and records everything.
class ForwardingListener : public RecordingListener
{
public:
    ForwardingListener(TaskExecutor& mainQ, DiscoveryManager*& manager) : _mainQ(mainQ), _manager(manager) {}
    void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) override
    {
        RecordingListener::onForwardKestrinQueryToActiveDiscoveryManager("(document)");
        _mainQ.submit("kestrin", [this, text = std::string(document)] {
            _manager->processKestrinConfiguration(text.c_str());
        });
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second) override
    {
        RecordingListener::onForwardTrelliswareQueryToActiveDiscoveryManager("(tww)", "(voice gateways)");
        _mainQ.submit("trellisware", [this, a = std::string(first), b = std::string(second)] {
            _manager->processTrelliswareConfiguration(a.c_str(), b.c_str());
        });
    }

private:
    TaskExecutor& _mainQ;
    DiscoveryManager*& _manager;
};

// A run of platform_service_peer.py serving the given paths for a number of
// connections; the log of its requests is read once it has finished.
class PythonDevice
{
public:
    PythonDevice(const std::vector<std::tuple<std::string, int, std::string>>& routes, int connections, int port,
                 bool tls)
    {
        std::string command = TestSupport::python3() + " '" + TestSupport::sourceDir() +
                              "/tests/engine/discovery/platform_service_peer.py' --log '" + _folder.file("log") +
                              "' --port " + std::to_string(port) + " --connections " + std::to_string(connections);
        int i = 0;
        for (const auto& [path, status, body] : routes) {
            const std::string file = _folder.file("body" + std::to_string(i++));
            TestSupport::writeFile(file, body);
            command += " --route '" + path + "' " + std::to_string(status) + " '" + file + "'";
        }
        if (tls) {
            const Certificates& certs = Certificates::get();
            command += " --cert '" + certs.path("server.pem") + "' --key '" + certs.path("server.key") +
                       "' --client-ca '" + certs.path("ca.pem") + "'";
        }
        _pipe = ::popen(command.c_str(), "r");
        if (_pipe == nullptr || std::fscanf(_pipe, "%d", &_port) != 1) {
            _port = 0;
        }
    }
    ~PythonDevice() { requestLog(); }
    int port() const { return _port; }
    std::string requestLog()
    {
        if (_pipe != nullptr) {
            ::pclose(_pipe);
            _pipe = nullptr;
        }
        return TestSupport::readFile(_folder.file("log"));
    }

private:
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    int _port = 0;
};

// openssl s_server answering one connection with a file holding a whole
// HTTP response, and only to a client that shows a certificate of the test
// CA (-Verify 1).  Its -WWW mode sends no Content-Length, and the retriever
// takes only announced bodies, so the responses are written out here.
class OpensslDevice
{
public:
    OpensslDevice(const std::string& path, const std::string& body, int port)
    {
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        TestSupport::writeFile(_folder.file(path), head + body);
        const Certificates& certs = Certificates::get();
        const std::string command = "cd '" + _folder.path() +
                                    "' && exec timeout 60 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                                    " -cert '" + certs.path("server.pem") + "' -key '" + certs.path("server.key") +
                                    "' -CAfile '" + certs.path("ca.pem") + "' -Verify 1 -HTTP -naccept 1 2>&1";
        _pipe = ::popen(command.c_str(), "r");
        char line[512];
        while (_pipe != nullptr && std::fgets(line, sizeof(line), _pipe) != nullptr) {
            _output += line;
            if (std::string(line).rfind("ACCEPT", 0) == 0) {
                _ready = true;
                break;
            }
        }
    }
    ~OpensslDevice() { finish(); }
    bool ready() const { return _ready; }
    // Everything it printed; it ends after its one connection (or, should
    // none come, after the bound the command gives it).
    std::string finish()
    {
        if (_pipe != nullptr) {
            char line[512];
            while (std::fgets(line, sizeof(line), _pipe) != nullptr) {
                _output += line;
            }
            ::pclose(_pipe);
            _pipe = nullptr;
        }
        return _output;
    }

private:
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    std::string _output;
    bool _ready = false;
};

const Json kG1 = {{"type", 1},
                  {"id", "G1"},
                  {"name", "Ops"},
                  {"cryptoPassword", "from the LAN"},
                  {"vantors", {{{"id", "r1"}, {"host", "relay.example"}, {"port", 443}}}}};
const Json kG2 = {{"type", 1}, {"id", "G2"}, {"name", "Fire"}};

std::string kestrinDocument(const std::string& device)
{
    return Json{{"thingInfo", {{"id", device}}}, {"talkGroups", {kG1, kG2}}}.dump();
}

std::string kestrinService(const std::string& uri)
{
    return Json{{"id", "dev-k"},
                {"type", DiscoveryManager::kKestrinCoreServiceType},
                {"address", {{"address", ""}, {"port", 0}}},
                {"uri", uri}}
        .dump();
}

class AssetFetchTest : public AssetFixture
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!NetTest::enterPrivateNetwork(why)) {
            GTEST_SKIP() << "needs a private network namespace (root): " << why;
        }
        ASSERT_TRUE(Certificates::get().ok());
        // The radio fetches verify the device against the system roots:
        // here, the test CA alone.
        Crypto::initialize(nullptr, nullptr);
        const std::vector<std::string> roots = {Certificates::get().path("ca.pem")};
        Crypto::setRootCaPaths(&roots);
        AssetFixture::SetUp();
        manager->setListener(&forwarding);
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            fetchesDone();
            AssetFixture::TearDown();
        }
    }

    ConfigurationObjects::DiscoveryConfiguration withClientCertificate(bool certificate)
    {
        ConfigurationObjects::DiscoveryConfiguration configuration;
        const Certificates& certs = Certificates::get();
        if (certificate) {
            configuration.kestrin.security.certificate = certs.pem("client.pem");
            configuration.kestrin.security.key = certs.pem("client.key");
            configuration.trellisware.security = configuration.kestrin.security;
        }
        configuration.kestrin.tls.caCertificates = {certs.pem("ca.pem")};
        return configuration;
    }

    // Every fetch completed and every document it handed on processed.
    bool fetchesDone()
    {
        const bool done = NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; });
        drain();
        return done;
    }

    std::vector<std::string> assetKeys()
    {
        std::vector<std::string> keys;
        for (const auto& [key, entry] : manager->assets()) {
            keys.push_back(key);
        }
        return keys;
    }

    ForwardingListener forwarding{mainQ, manager};
};

TEST_F(AssetFetchTest, AKestrinDocumentOverHttpsWithOurCertificateBecomesAssets)
{
    startBare(withClientCertificate(true));
    {
        PythonDevice device({{"/core.json", 200, kestrinDocument("dev-k")}}, 1, 8443, true);
        ASSERT_EQ(device.port(), 8443);
        manager->platformServiceDiscovered("dev-k", kestrinService("https://127.0.0.1:8443/core.json").c_str());
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(device.requestLog(), "GET /core.json HTTP/1.1 client-cert\n");
    }
    EXPECT_EQ(assetKeys(), (std::vector<std::string>{"G1", "G2"}));
    const auto calls = forwarding.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], "kestrin");
    EXPECT_EQ(calls[1][0], "discovered");
    EXPECT_EQ(calls[1][1], "G1");
    // The talk group's password comes with it; a relay entry, which would
    // point the engine at another host, never reaches the host.
    EXPECT_NE(calls[1][2].find("\"cryptoPassword\":\"from the LAN\""), std::string::npos);
    EXPECT_EQ(calls[1][2].find("relay.example"), std::string::npos);
    EXPECT_EQ(manager->assets().at("G2").hostingServiceId, "dev-k");

    // The device's loss takes its talk groups with it.
    manager->platformServiceUndiscovered("dev-k");
    EXPECT_EQ(manager->assetCount(), 0u);
}

// An independent TLS peer that refuses clients without a certificate of its
// CA: with ours the document arrives; without, the fetch fails and nothing
// is entered.
TEST_F(AssetFetchTest, OpensslServerThatRequiresAClientCertificate)
{
    ASSERT_EQ(TestSupport::runCommand("openssl version > /dev/null 2>&1"), 0);
    struct Case
    {
        const char* name;
        bool certificate;
        std::vector<std::string> keys;
        size_t failures;
    } cases[] = {
        {"our certificate", true, {"G1", "G2"}, 0},
        {"no certificate", false, {}, 1},
    };
    int port = 9443;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startBare(withClientCertificate(c.certificate));
        OpensslDevice device("core.json", kestrinDocument("dev-k"), port);
        ASSERT_TRUE(device.ready()) << device.finish();
        manager->platformServiceDiscovered(
            "dev-k", kestrinService("https://127.0.0.1:" + std::to_string(port) + "/core.json").c_str());
        ASSERT_TRUE(fetchesDone());
        const std::string output = device.finish();
        EXPECT_EQ(assetKeys(), c.keys);
        EXPECT_EQ(log.count(Level::error, kTag, "kestrin interrogation failed"), c.failures);
        EXPECT_EQ(output.find("FILE:core.json") != std::string::npos, c.certificate) << output;
        manager->stop();
        ++port;
    }
}

// A document is parsed on the main queue: a body above 1 MiB is a failed
// fetch, refused on its announced length.
TEST_F(AssetFetchTest, DocumentBodiesAreLimitedToOneMebibyte)
{
    startBare();
    const std::string document = kestrinDocument("dev-k");
    struct Case
    {
        const char* name;
        size_t bytes;
        bool entered;
    } cases[] = {
        {"exactly 1 MiB", DiscoveryManager::kMaxDocumentBytes, true},
        {"one byte more", DiscoveryManager::kMaxDocumentBytes + 1, false},
        {"2 MiB", 2 * DiscoveryManager::kMaxDocumentBytes, false},
    };
    size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->stop();
        startBare();
        // White space after the value keeps the document valid at any size.
        std::string body = document + std::string(c.bytes - document.size(), ' ');
        PythonDevice device({{"/core.json", 200, body}}, 1, 8080, false);
        ASSERT_EQ(device.port(), 8080);
        manager->platformServiceDiscovered("dev-k", kestrinService("http://127.0.0.1:8080/core.json").c_str());
        ASSERT_TRUE(fetchesDone());
        failures += c.entered ? 0 : 1;
        EXPECT_EQ(manager->assetCount(), c.entered ? 2u : 0u);
        EXPECT_EQ(log.count(Level::error, kTag, "kestrin interrogation failed"), failures);
        EXPECT_EQ(log.count(Level::error, "UrlRetriever",
                            "HTTP parsing failure: content length above the limit of 1048576 bytes"),
                  failures);
    }
}

TEST_F(AssetFetchTest, ARadiosVoiceGatewayPairBecomesAssetsAndA404FailsOnce)
{
    startBare(withClientCertificate(true));
    const std::string tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[)"
                            R"({"name":"alpha","comsec_key":"k1"},{"name":"bravo","comsec_key":"k2"}]})";
    const std::string gateways = R"([{"ingress":{"enable":true,"address":"10.0.0.1","port":5000},)"
                                 R"("egress":{"enable":true,"address":"10.0.0.1","port":5000}},)"
                                 R"({"ingress":{"enable":true,"address":"10.0.0.2","port":6000},)"
                                 R"("egress":{"enable":true,"address":"10.0.0.2","port":6000}}])";
    const std::string radio = Json{{"id", "radio-1"},
                                   {"type", DiscoveryManager::kTrelliswareServiceType},
                                   {"address", {{"address", "127.0.0.1"}, {"port", 8080}}}}
                                  .dump();
    struct Case
    {
        const char* name;
        int gatewayStatus;
        size_t assets;
        size_t failures;
    } cases[] = {
        {"both served", 200, 2, 0},
        {"voice gateways missing", 404, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->stop();
        startBare(withClientCertificate(true));
        PythonDevice device({{DiscoveryManager::kTrelliswareTwwPath, 200, tww},
                             {DiscoveryManager::kTrelliswareVoiceGatewayPath, c.gatewayStatus, gateways}},
                            2, DiscoveryManager::kTrelliswarePort, true);
        ASSERT_EQ(device.port(), DiscoveryManager::kTrelliswarePort);
        manager->platformServiceDiscovered("radio-1", radio.c_str());
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(manager->assetCount(), c.assets);
        EXPECT_EQ(log.count(Level::error, kTag, "trellisware interrogation failed"), c.failures);
        EXPECT_EQ(log.count(Level::error, kTag, "failed to parse trellisware configuration"), 0u);
    }
}

} // namespace
