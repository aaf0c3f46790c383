// Kestrin devices announcing themselves over the network: a python3 announcer
// sends NOTIFY datagrams to the multicast and broadcast addresses (and GSSDP,
// a real SSDP implementation, announces one device as it would any UPnP
// resource), python3's http.server serves the device document, and the
// manager runs its real KestrinMC and KestrinBC sockets, all in a network
// namespace of the test's own whose loop-back carries multicast.
#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/TaskExecutor.hpp"

#include "tests/engine/discovery/ManagerFixture.hpp"
#include "tests/engine/discovery/SsdpPeers.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

constexpr const char* kTag = DiscoveryManager::kTag;
using DiscoveryTest::announce;
using DiscoveryTest::Calls;
using DiscoveryTest::DocumentServer;
using DiscoveryTest::Notice;

// A multicast NOTIFY sent after the others: it travels the same socket and
// queue, so once the manager keeps it the ones before are done.  Its fetch
// finds nobody.
Notice marker(const std::string& id)
{
    return {.to = "239.255.255.250", .id = id, .cv = "1", .location = "http://127.0.0.1:9/none"};
}

class SsdpDeviceTest : public DiscoveryTest::ManagerFixture
{
protected:
    // The documents fetched and the assets lost, nothing else.
    SsdpDeviceTest() : ManagerFixture({"", "", "lost", "", "", "", "kestrin", ""}) {}

    void SetUp() override
    {
        std::string why;
        if (!NetTest::enterPrivateNetwork(why)) {
            GTEST_SKIP() << "needs a private network namespace (root): " << why;
        }
        ManagerFixture::SetUp();
        clockMs = 5000000;
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.kestrin.enabled = true;
        configuration.kestrin.interfaceName = "lo";
        configuration.kestrin.security.certificate = "unused over http";
        configuration.kestrin.security.key = "unused over http";
        ASSERT_TRUE(manager->configure(&configuration));
        ASSERT_TRUE(manager->start());
        // Both sockets have joined and bound before anything is announced.
        ASSERT_TRUE(NetTest::eventually(
            [&] { return log.countContaining(kTag, "packet receiver is connected") == 2; }));
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            ManagerFixture::TearDown();
        }
    }

    // Waits for the marker of a run (see marker).
    void settle(const std::string& id)
    {
        EXPECT_TRUE(NetTest::eventually([&] { return manager->services().count(id) == 1; }));
        drain();
    }
};

TEST_F(SsdpDeviceTest, AliveNoticesLeadToOneFetchAtTheAnnouncer)
{
    DocumentServer server(R"({"talkGroups":[]})");
    ASSERT_GT(server.port(), 0);
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/core.json";

    ASSERT_EQ(announce({{.to = "239.255.255.250", .id = "dev-1", .cv = "5", .location = location, .maxAge = "1800"},
                        {.to = "255.255.255.255", .id = "dev-1", .cv = "5", .location = location, .maxAge = "1800"},
                        marker("settle-1")}),
              0);
    settle("settle-1");
    ASSERT_TRUE(NetTest::eventually([&] { return listener.calls().size() == 1; }));
    EXPECT_EQ(listener.calls(), (Calls{{"kestrin", R"({"talkGroups":[]})", ""}}));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"127.0.0.1 GET /core.json HTTP/1.1"});
    EXPECT_EQ(manager->services()["dev-1"].expiresAt, 5000000u + 1800u * 1000u);
    EXPECT_EQ(log.countContaining(kTag, "platformServiceDiscovered dev-1, "), 1u);

    // A byebye carries no location: ignored, the device stays.  Then a new
    // version: the assets of the old document go, with their warning, and
    // the document is fetched again.
    manager->learnAsset("dev-1/tg", "TG", "{}", "dev-1", DiscoveryManager::kNeverExpires);
    ASSERT_EQ(announce({{.to = "239.255.255.250", .nts = "ssdp:byebye", .id = "dev-1", .cv = "9"},
                        marker("settle-2"),
                        {.to = "255.255.255.255", .id = "dev-1", .cv = "6", .location = location}}),
              0);
    settle("settle-2");
    ASSERT_TRUE(NetTest::eventually([&] { return listener.calls().size() == 3; }));
    EXPECT_EQ(listener.calls()[1], (std::vector<std::string>{"lost", "TG", "{}"}));
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag,
                        "asset 'dev-1/tg' has removed due to it's hosting service being removed"),
              1u);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(manager->services()["dev-1"].service.configurationVersion, 6);
    EXPECT_EQ(manager->services()["dev-1"].expiresAt, 5000000u + 900u * 1000u);
}

TEST_F(SsdpDeviceTest, LocationsAwayFromTheAnnouncerFetchNothing)
{
    DocumentServer server(R"({"talkGroups":[]})");
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    // The server answers on every loop-back address, so each of these would
    // reach it if it were fetched.
    ASSERT_EQ(announce({
                  // a second address of the host
                  {.to = "239.255.255.250", .id = "dev-0", .cv = "1",
                   .location = "http://127.0.0.2:" + port + "/core.json"},
                  // a host name
                  {.to = "239.255.255.250", .id = "dev-1", .cv = "1",
                   .location = "http://localhost:" + port + "/core.json"},
                  // another host than the one announcing
                  {.to = "239.255.255.250", .id = "dev-2", .cv = "1",
                   .location = "http://127.0.0.1:" + port + "/core.json", .source = "127.0.0.3"},
                  marker("settle"),
              }),
              0);
    settle("settle");
    EXPECT_EQ(manager->serviceCount(), 1u) << "only the marker";
    // A multicast datagram may reach the broadcast socket as well (both
    // listen on port 1900), so each is ignored at least once.
    EXPECT_GE(manager->statistics().foreignLocationsIgnored, 3u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(listener.calls().empty());
}

// GSSDP writes its NOTIFYs its own way (a byebye before the first alive,
// each alive repeated, header names in mixed case, a Server line and a USN
// with the extra fields after them), so the reader is checked against more
// than the form our own announcer writes.
TEST_F(SsdpDeviceTest, AGssdpAnnouncedDeviceIsFetchedOnceAndKeptForItsMaxAge)
{
    DocumentServer server(R"({"talkGroups":[]})");
    ASSERT_GT(server.port(), 0);
    const int status = TestSupport::runCommand(TestSupport::python3() + " '" + TestSupport::sourceDir() +
                                               "/tests/engine/discovery/gssdp_device.py' lo dev-g 7 '" +
                                               server.location() + "' 1800 3 >/dev/null");
    if (status == 77) {
        GTEST_SKIP() << "GSSDP's introspection data (gir1.2-gssdp-1.6) is not installed; run scripts/setup";
    }
    ASSERT_EQ(status, 0);
    ASSERT_EQ(announce({marker("settle")}), 0);
    settle("settle");
    ASSERT_TRUE(NetTest::eventually([&] { return listener.calls().size() == 1; }));
    drain();
    EXPECT_EQ(listener.calls(), (Calls{{"kestrin", R"({"talkGroups":[]})", ""}}));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"127.0.0.1 GET /core.json HTTP/1.1"});
    const auto services = manager->services();
    ASSERT_EQ(services.count("dev-g"), 1u);
    EXPECT_EQ(services.at("dev-g").service.configurationVersion, 7);
    EXPECT_EQ(services.at("dev-g").service.uri, server.location());
    EXPECT_EQ(services.at("dev-g").expiresAt, 5000000u + 1800u * 1000u);
    EXPECT_EQ(log.countContaining(kTag, "platformServiceDiscovered dev-g, "), 1u);
}

} // namespace
