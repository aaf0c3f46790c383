// The relay link when the system refuses one of its threads: a start that
// cannot have its threads fails and leaves the link stopped and startable,
// and a link whose writer gets no thread is dropped and made again.

#include "engine/relay/Leaf.hpp"
#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include "runtime/StartThread.hpp"

#include "tests/engine/net/TestRelay.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace
{

using ConfigurationObjects::VantorCluster;
using LeafTest::Events;
using Level = ILogger::Level;

class LeafThreadRefusalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _relay = RelayTest::startTestRelay({"a:tcp:0"});
        ASSERT_NE(nullptr, _relay);
    }
    void TearDown() override { StartThreadTesting::clear(); }

    VantorCluster cluster()
    {
        VantorCluster out;
        out.vantors = {RelayTest::testRelayVantor(*_relay, "a", 0, 5000)};
        return out;
    }
    size_t refusalLines(const char* thread)
    {
        return _log.count(Level::error, "StartThread",
                          std::string("cannot start thread \"") + thread + "\": " +
                              std::generic_category().message(EAGAIN));
    }

    CapturingLogger _log;
    std::unique_ptr<TestRelay::Relay> _relay;
};

TEST_F(LeafThreadRefusalTest, ARefusedThreadFailsTheStartAndLeavesTheLinkStartable)
{
    for (const char* thread : {"leafRegMonitor", "leafReader"}) {
        SCOPED_TRACE(thread);
        Events events;
        Leaf leaf(&events, nullptr, "device", "node");
        ASSERT_TRUE(leaf.setClusterConfiguration(cluster()));
        StartThreadTesting::refuse(thread);
        EXPECT_FALSE(leaf.start());
        EXPECT_EQ(1, StartThreadTesting::refusedCount());
        EXPECT_FALSE(leaf.isStarted());
        EXPECT_EQ(1u, refusalLines(thread));
        EXPECT_TRUE(events.kinds().empty()) << "no connection was tried";

        ASSERT_TRUE(leaf.start());
        EXPECT_TRUE(leaf.isStarted());
        ASSERT_TRUE(events.waitFor("connected"));
        leaf.stop();
        EXPECT_FALSE(leaf.isStarted());
    }
    EXPECT_EQ(2u, _log.countContaining("Leaf", " start failed: no thread for the link"));
}

// The link's own queue refused as the link is made: no start runs a link
// without it; each start tries the queue again, and one that gets it runs.
TEST_F(LeafThreadRefusalTest, ALinkWhoseQueueWasRefusedStartsOnceTheQueueRuns)
{
    Events events;
    StartThreadTesting::refuse("leafQ", 2);
    Leaf leaf(&events, nullptr, "device", "node");
    ASSERT_TRUE(leaf.setClusterConfiguration(cluster()));
    EXPECT_FALSE(leaf.start());
    EXPECT_EQ(2, StartThreadTesting::refusedCount()) << "the start asked for the queue again";
    EXPECT_EQ(2u, refusalLines("leafQ"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", " start failed: no thread for leafQ"));
    EXPECT_FALSE(leaf.isStarted());
    EXPECT_TRUE(events.kinds().empty()) << "no connection was tried";

    ASSERT_TRUE(leaf.start());
    EXPECT_TRUE(leaf.isStarted());
    ASSERT_TRUE(events.waitFor("connected"));
    EXPECT_EQ(1u, _log.countContaining("Leaf", " start failed")) << "one line for the one failed start";
    leaf.stop();
}

TEST_F(LeafThreadRefusalTest, ALinkWhoseWriterGetsNoThreadIsMadeAgain)
{
    Events events;
    Leaf leaf(&events, nullptr, "device", "node");
    ASSERT_TRUE(leaf.setClusterConfiguration(cluster()));
    StartThreadTesting::refuse("tcpSslWriter");
    ASSERT_TRUE(leaf.start());
    ASSERT_TRUE(events.waitFor("connected"));
    EXPECT_EQ(1, StartThreadTesting::refusedCount());
    EXPECT_EQ(1u, refusalLines("tcpSslWriter"));
    EXPECT_EQ(1u, events.count("connected")) << "the link without a writer was never reported up";
    // The second link writes: its hello reached the relay.
    EXPECT_TRUE(_relay->waitFor("message", {{"dir", "in"}, {"op", 19}}));
    EXPECT_EQ(2u, _relay->find("tls").size());
    leaf.stop();
}

} // namespace
