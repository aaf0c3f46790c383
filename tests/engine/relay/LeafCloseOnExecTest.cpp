// The relay link's sockets are close-on-exec on every transport: the
// daemon that holds the link runs status commands, and a command that
// inherited the link's socket would keep the connection open at the relay
// after the link dropped it, for as long as the command runs.  The sockets
// are found from outside the link, as the kernel sees them, against the
// test relay (tools/test-relay) in a process of its own.

#include "engine/net/QuicVn.hpp"
#include "engine/relay/Leaf.hpp"

#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/LinkSockets.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using ConfigurationObjects::VantorCluster;

// For each socket of this process, of any type, whose peer is on port (the
// relay runs elsewhere, so these are the link's): 1 when it is
// close-on-exec, 0 when not, in descriptor order.
std::vector<int> closeOnExecOfSocketsTo(int port)
{
    std::vector<int> out;
    for (const int fd : RelayTest::socketsTo(port)) {
        const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
        if (flags >= 0) {
            out.push_back((flags & FD_CLOEXEC) != 0 ? 1 : 0);
        }
    }
    return out;
}

TEST(LeafCloseOnExec, TheLinkSocketIsCloseOnExecOverEveryTransport)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string front = QuicVn::isQuicAvailable() ? RelayTest::testRelayQuicFront() : std::string();
    std::vector<std::string> extra;
    if (!front.empty()) {
        extra = {"--quic-front", front, "--bridge-port", "0"};
    }
    auto relay = RelayTest::startTestRelay({"t:tcp:0", "w:wss:0"}, extra);
    ASSERT_NE(nullptr, relay);
    struct Row
    {
        const char* entry;
        int protocol;
    };
    std::vector<Row> rows = {{"t", 0}, {"w", 1}};
    if (!front.empty()) {
        ASSERT_TRUE(relay->waitFor("listening", {{"entry", "quic"}}));
        rows.push_back({"quic", 2});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        LeafTest::Events events;
        VantorCluster cluster;
        cluster.vantors = {RelayTest::testRelayVantor(*relay, row.entry, row.protocol, 5000)};
        Leaf leaf(&events, nullptr, "device-1", "node-1");
        leaf.setClusterConfiguration(cluster);
        ASSERT_TRUE(leaf.start());
        ASSERT_TRUE(events.waitFor("connected"));
        EXPECT_EQ(std::vector<int>{1}, closeOnExecOfSocketsTo(relay->port(row.entry)))
            << "FD_CLOEXEC of the link sockets to entry " << row.entry;
        leaf.stop();
    }
}

} // namespace
