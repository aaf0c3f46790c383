#pragma once

// The relay link's TCP sockets as the kernel sees them, found from outside
// the link: every descriptor of this process that is a connected TCP
// socket whose peer has the given port.  The test relay runs in a process
// of its own, so in a test these are the link's (and its probes') sockets
// alone.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace RelayTest
{

// TCP_NODELAY (0 or 1) of each TCP socket of this process connected to a
// peer on port, in descriptor order.  A descriptor closed or reused while
// the scan runs is read, never changed, so the scan is safe beside a
// running link.  The reads are the kernel's calls themselves: a
// ThreadSanitizer build would otherwise take a read of the link thread's
// descriptor, which the test cannot order against the link, for a race.
inline std::vector<int> noDelayOfSocketsTo(int port)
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
        int type = 0;
        socklen_t typeSize = sizeof(type);
        if (::syscall(SYS_fstat, fd, &about) != 0 || !S_ISSOCK(about.st_mode) ||
            ::syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof(local);
        socklen_t peerSize = sizeof(peer);
        if (::syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        int peerPort = -1;
        if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        if (peerPort != port) {
            continue;
        }
        int noDelay = 0;
        socklen_t size = sizeof(noDelay);
        if (::syscall(SYS_getsockopt, fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0) {
            out.push_back(noDelay != 0 ? 1 : 0);
        }
    }
    ::closedir(fds);
    return out;
}

} // namespace RelayTest
