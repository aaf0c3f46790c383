// The platform-service calls of the engine interface: their entry checks and
// codes, their debug lines, and the road of a report through apiCallQ and
// engineMainQ into a running discovery manager, which fetches the device's
// document from a python3 device.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"
#include "engine/discovery/DiscoveryManager.hpp"

#include "tests/engine/core/EngineTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace
{

using Json = nlohmann::json;
using CorvelInterface::kTag;

class PlatformServiceCallsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        identity = EngineTest::makeIdentity(dir);
    }
    void TearDown() override
    {
        corvelShutdown();
        NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; });
    }

    std::string policy(bool discovery) const
    {
        // Kestrin discovery takes the engine's own certificate.
        const Json extra = discovery ? Json{{"discovery", {{"kestrin", {{"enabled", true}}}}}} : Json::object();
        return EngineTest::basePolicy(dir, identity, extra).dump();
    }

    TestSupport::TempDir dir;
    EngineTest::Identity identity;
    CapturingLogger _log;
};

TEST_F(PlatformServiceCallsTest, EntryChecksGiveTheirCodes)
{
    using Call = int (*)();
    const std::vector<Call> calls = {
        [] { return corvelPlatformServiceDiscovered("s", "{}"); },
        [] { return corvelPlatformServiceRediscovered("s", "{}"); },
        [] { return corvelPlatformServiceUndiscovered("s"); },
    };
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_INITIALIZED, call());
    }
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, kTag, "not initialized in corvelPlatformServiceRediscovered"));
    ASSERT_EQ(0, corvelInitialize(policy(false).c_str(), "{}", nullptr));
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, call());
    }
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, kTag, "not started in corvelPlatformServiceUndiscovered"));
    ASSERT_EQ(0, corvelStart());
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_OK, call());
    }
    // Null texts travel as empty ones.
    EXPECT_EQ(CORVEL_RESULT_OK, corvelPlatformServiceDiscovered(nullptr, nullptr));
    EXPECT_EQ(CORVEL_RESULT_OK, corvelPlatformServiceUndiscovered(nullptr));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, kTag, "corvelPlatformServiceDiscovered(s, {})"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, kTag, "corvelPlatformServiceRediscovered(s, {})"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, kTag, "corvelPlatformServiceUndiscovered(s)"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, kTag, "corvelPlatformServiceDiscovered(, )"));
    ASSERT_EQ(0, corvelStop());
    for (Call call : calls) {
        EXPECT_EQ(CORVEL_RESULT_NOT_STARTED, call());
    }
}

// A report reaches the discovery manager only while discovery runs: with it
// disabled in the policy the report is dropped on engineMainQ; with Kestrin
// discovery on, the device is asked for its document.
TEST_F(PlatformServiceCallsTest, ReportReachesRunningDiscovery)
{
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("body"), "{\"talkGroups\":[]}");
    const std::string command = "python3 '" + TestSupport::sourceDir() +
                                "/tests/engine/discovery/platform_service_peer.py' --log '" + folder.file("log") +
                                "' --route /config 200 '" + folder.file("body") + "'";
    FILE* device = ::popen(command.c_str(), "r");
    ASSERT_NE(device, nullptr);
    int port = 0;
    ASSERT_EQ(std::fscanf(device, "%d", &port), 1);
    const std::string service = Json{{"id", "core-1"},
                                     {"type", DiscoveryManager::kKestrinCoreServiceType},
                                     {"address", {{"address", "127.0.0.1"}, {"port", port}}},
                                     {"uri", "/config"}}
                                    .dump();
    const std::string received = "platformServiceDiscovered core-1, " + service;

    ASSERT_EQ(0, corvelInitialize(policy(false).c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ(0, corvelPlatformServiceDiscovered("core-1", service.c_str()));
    EXPECT_EQ(0, corvelPlatformServiceUndiscovered("core-1"));
    ASSERT_EQ(0, corvelStop());
    ASSERT_EQ(0, corvelShutdown());
    EXPECT_EQ(0u, _log.countContaining(DiscoveryManager::kTag, received));

    ASSERT_EQ(0, corvelInitialize(policy(true).c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    EXPECT_EQ(0, corvelPlatformServiceDiscovered("core-1", service.c_str()));
    EXPECT_TRUE(NetTest::eventually(
        [&] { return _log.count(ILogger::Level::debug, DiscoveryManager::kTag, "kestrin interrogation succeeded") == 1; }));
    ::pclose(device);
    EXPECT_EQ(TestSupport::readFile(folder.file("log")), "GET /config HTTP/1.1\n");
    EXPECT_EQ(1u, _log.countContaining(DiscoveryManager::kTag, received));
    ASSERT_EQ(0, corvelStop());
    ASSERT_EQ(0, corvelShutdown());
    // The engine's stop joined and deleted the fetch without waiting for a
    // housekeeping pass.
    EXPECT_EQ(0u, DiscoveryManager::activeFetchCount());
    EXPECT_EQ(0u, DiscoveryManager::finishedFetchCount());
}

} // namespace
