#pragma once

// The relay link's TCP sockets as the kernel sees them, found from outside
// the link: every descriptor of this process that is a connected TCP
// socket whose peer has the given port.  The test relay runs in a process
// of its own, so in a test these are the link's (and its probes') sockets
// alone.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/OwnDescriptors.hpp"

#include <cstdlib>
#include <vector>

namespace RelayTest
{

// The sockets of this process, of the given type (SOCK_STREAM, ...; 0 any),
// connected to a peer on port, in descriptor order.  A descriptor closed or
// reused while the scan runs is read, never changed, so the scan is safe
// beside a running link.  The reads are the kernel's calls themselves: a
// ThreadSanitizer build would otherwise take a read of the link thread's
// descriptor, which the test cannot order against the link, for a race.
inline std::vector<int> socketsTo(int port, int type = 0)
{
    std::vector<int> out;
    for (const int fd : TestSupport::ownDescriptors()) {
        struct stat about{};
        int actualType = 0;
        socklen_t typeSize = sizeof(actualType);
        if (::syscall(SYS_fstat, fd, &about) != 0 || !S_ISSOCK(about.st_mode) ||
            ::syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, &actualType, &typeSize) != 0 ||
            (type != 0 && actualType != type)) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof(peer);
        if (::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        int peerPort = -1;
        if (peer.ss_family == AF_INET) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        if (peerPort == port) {
            out.push_back(fd);
        }
    }
    return out;
}

// TCP_NODELAY (0 or 1) of each TCP socket of this process connected to a
// peer on port, in descriptor order.
inline std::vector<int> noDelayOfSocketsTo(int port)
{
    std::vector<int> out;
    for (const int fd : socketsTo(port, SOCK_STREAM)) {
        int noDelay = 0;
        socklen_t size = sizeof(noDelay);
        if (::syscall(SYS_getsockopt, fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0) {
            out.push_back(noDelay != 0 ? 1 : 0);
        }
    }
    return out;
}

} // namespace RelayTest
