#pragma once

// The socket a test's UDP hop between a link's streamer and the relay
// listens on: bound to a free loopback port, with the relay's loopback
// address beside it for forwarding.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace RelayTest
{

struct LoopbackUdpHopSocket
{
    int fd = -1;
    // The port the hop listens on; 0 when binding failed.
    int port = 0;
    sockaddr_in relay{};
};

inline LoopbackUdpHopSocket openLoopbackUdpHop(int relayPort)
{
    LoopbackUdpHopSocket hop;
    hop.relay.sin_family = AF_INET;
    hop.relay.sin_port = htons(static_cast<uint16_t>(relayPort));
    ::inet_pton(AF_INET, "127.0.0.1", &hop.relay.sin_addr);
    hop.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
    socklen_t size = sizeof(self);
    if (::bind(hop.fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
        ::getsockname(hop.fd, reinterpret_cast<sockaddr*>(&self), &size) == 0) {
        hop.port = ntohs(self.sin_port);
    }
    return hop;
}

} // namespace RelayTest
