// A started engine with discovery running, in a network namespace of the
// test's own: a platform service the host reports is fetched and its
// document comes back through the engine to discovery on engineMainQ, and a
// fetch held open by a silent device while the engine is cleaned up and
// deleted reaches nothing (the sanitiser build shows any use of the freed
// engine).

#include "tests/engine/core/EngineDiscoveryTestSupport.hpp"
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"

#include "engine/discovery/DiscoveryManager.hpp"

namespace
{

class EngineDiscoveryFetchTest : public GroupTest::GroupEngineTest
{
protected:
    void SetUp() override
    {
        // Before the engine exists, so its threads live in the namespace.
        std::string why;
        if (!NetTest::enterPrivateNetwork(why)) {
            GTEST_SKIP() << "needs a private network namespace (root): " << why;
        }
        GroupEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        _engine->mainExecutor().setCountByName(true);
        ASSERT_TRUE(_engine->start());
        GroupTest::settle(*_engine);
    }

    nlohmann::json policyExtra() override { return {{"discovery", {{"kestrin", {{"enabled", true}}}}}}; }

    uint64_t forwards()
    {
        return _engine->mainExecutor().getFunctionCounts()["onForwardKestrinQueryToActiveDiscoveryManager"];
    }
};

TEST_F(EngineDiscoveryFetchTest, AReportedServicesDocumentComesBackThroughTheEngine)
{
    const std::string document = R"({"thingInfo":{"id":"dev-1"},"talkGroups":[]})";
    EngineDiscoveryTest::HeldDevice device(document);
    ASSERT_GT(device.port(), 0);
    _engine->platformServiceDiscovered("kestrin-held", device.kestrinService().c_str());
    ASSERT_TRUE(device.waitForRequest());
    EXPECT_EQ(0u, forwards());
    device.release();
    ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
    GroupTest::settle(*_engine);
    EXPECT_EQ(1u, forwards());
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, DiscoveryManager::kTag, "kestrin interrogation succeeded"));
    EXPECT_EQ("GET /api/config HTTP/1.1\n", device.log());
}

TEST_F(EngineDiscoveryFetchTest, AFetchHeldAcrossCleanupAndDeletionReachesNothing)
{
    EngineDiscoveryTest::HeldDevice device(R"({"thingInfo":{"id":"late"},"talkGroups":[]})");
    ASSERT_GT(device.port(), 0);
    _engine->platformServiceDiscovered("kestrin-held", device.kestrinService().c_str());
    ASSERT_TRUE(device.waitForRequest());
    ASSERT_EQ(1u, DiscoveryManager::activeFetchCount());

    _engine->stop();
    _engine->performCleanup();
    _engine.reset();
    device.release();
    device.finish();

    EXPECT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
    EXPECT_EQ(0u, _log.count(ILogger::Level::debug, DiscoveryManager::kTag, "kestrin interrogation succeeded"));
}

} // namespace
