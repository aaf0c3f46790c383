#pragma once

// UDP on the loopback address for the tests that trade RTP with ffmpeg: a
// receiver for what its RTP muxer sends, and a sender for what its RTP
// demuxer reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace LoopbackUdp
{

// Receives what ffmpeg's RTP muxer sends to a loopback port.
class Receiver
{
public:
    Receiver()
    {
        _rtp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Enough room for every datagram ffmpeg sends before the test reads.
        int size = 1 << 20;
        ::setsockopt(_rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        if (::bind(_rtp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            socklen_t length = sizeof(address);
            ::getsockname(_rtp, reinterpret_cast<sockaddr*>(&address), &length);
            _port = ntohs(address.sin_port);
            // ffmpeg sends RTCP to the next port; a listener there keeps
            // port-unreachable errors from cutting its stream short.
            _rtcp = ::socket(AF_INET, SOCK_DGRAM, 0);
            address.sin_port = htons(static_cast<uint16_t>(_port + 1));
            ::bind(_rtcp, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
    }
    ~Receiver()
    {
        ::close(_rtp);
        if (_rtcp >= 0) {
            ::close(_rtcp);
        }
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int port() const { return _port; }

    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> datagrams;
        uint8_t buffer[65536];
        for (;;) {
            ssize_t n = ::recv(_rtp, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            datagrams.emplace_back(buffer, buffer + n);
        }
        return datagrams;
    }

private:
    int _rtp = -1;
    int _rtcp = -1;
    int _port = 0;
};

// A loopback port that was free a moment ago, with the one above it free
// too (an RTP receiver binds both); 0 when none was found.
inline int freePortPair()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        Receiver probe;
        if (probe.port() > 0 && probe.port() < 65535) {
            // The pair is released when the probe goes.
            return probe.port();
        }
    }
    return 0;
}

// True once a UDP socket is bound to the port on this machine.
inline bool portBound(int port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X ", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(wanted) != std::string::npos && line.find(wanted) < 30) {
            return true;
        }
    }
    return false;
}

// Sends each datagram to the loopback port; false when one is refused.
inline bool sendAll(int port, const std::vector<std::vector<uint8_t>>& datagrams)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0;
    for (const auto& d : datagrams) {
        if (!ok) {
            break;
        }
        ok = ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
             static_cast<ssize_t>(d.size());
        // Paced a little, so the reader's queue never overflows.
        ::usleep(200);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

} // namespace LoopbackUdp
