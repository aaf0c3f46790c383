// The relay link's sockets are close-on-exec on every transport: the
// daemon that holds the link runs status commands, and a command that
// inherited the link's socket would keep the connection open at the relay
// after the link dropped it, for as long as the command runs.  The sockets
// are found from outside the link, as the kernel sees them, against the
// test relay (tools/test-relay) in a process of its own.

#include "engine/net/QuicVn.hpp"
#include "engine/relay/Leaf.hpp"

#include "tests/engine/relay/LeafTestEvents.hpp"
#include "tests/engine/relay/TestRelayEntries.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using ConfigurationObjects::VantorCluster;

// For each socket of this process, of any type, whose peer is on port (the
// relay runs elsewhere, so these are the link's): 1 when it is
// close-on-exec, 0 when not, in descriptor order.  The kernel's calls
// themselves, as in LinkSockets.hpp: a ThreadSanitizer build would take a
// read of the link thread's descriptor for a race.
std::vector<int> closeOnExecOfSocketsTo(int port)
{
    std::vector<int> out;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == ::dirfd(fds)) {
            continue;
        }
        const int fd = static_cast<int>(number);
        struct stat about{};
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof(peer);
        if (::syscall(SYS_fstat, fd, &about) != 0 || !S_ISSOCK(about.st_mode) ||
            ::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        int peerPort = -1;
        if (peer.ss_family == AF_INET) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        if (peerPort != port) {
            continue;
        }
        const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
        if (flags >= 0) {
            out.push_back((flags & FD_CLOEXEC) != 0 ? 1 : 0);
        }
    }
    ::closedir(fds);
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
