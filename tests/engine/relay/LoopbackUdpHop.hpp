#pragma once

// A test's UDP hop between a link's streamer and the relay: a socket bound
// to a free loopback port that forwards what the link sends to the relay
// and what the relay sends back to the last address the link sent from.
// What it forwards goes through a pass function when one is given (a hop
// that impairs), straight on otherwise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace RelayTest
{

class LoopbackUdpHop
{
public:
    // Runs on the hop's thread for each datagram: fromRelay tells the way,
    // to is where it would go; the function sends it (or not) with send.
    using Pass = std::function<void(bool fromRelay, std::vector<uint8_t> bytes, const sockaddr_in& to)>;

    explicit LoopbackUdpHop(int relayPort, Pass pass = {}) : _pass(std::move(pass))
    {
        _relay.sin_family = AF_INET;
        _relay.sin_port = htons(static_cast<uint16_t>(relayPort));
        ::inet_pton(AF_INET, "127.0.0.1", &_relay.sin_addr);
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
        socklen_t size = sizeof(self);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&self), &size) == 0) {
            port = ntohs(self.sin_port);
        }
        _thread = std::thread([this] { forward(); });
    }
    ~LoopbackUdpHop() { close(); }
    LoopbackUdpHop(const LoopbackUdpHop&) = delete;
    LoopbackUdpHop& operator=(const LoopbackUdpHop&) = delete;

    // Once closed, the streamer's datagrams meet a closed port and its
    // connected socket reports the refusal.
    void close()
    {
        if (!_closed.exchange(true)) {
            _thread.join();
            ::close(_fd);
        }
    }

    // The hop's thread only (from a pass function).
    void send(const std::vector<uint8_t>& bytes, const sockaddr_in& to)
    {
        ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // The port the hop listens on; 0 when binding failed.
    int port = 0;

private:
    void forward()
    {
        sockaddr_in link{};
        bool linkKnown = false;
        std::vector<uint8_t> buffer(2048);
        while (!_closed) {
            pollfd wait{_fd, POLLIN, 0};
            if (::poll(&wait, 1, 20) != 1) {
                continue;
            }
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t got =
                ::recvfrom(_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (got <= 0) {
                continue;
            }
            const bool fromRelay = from.sin_port == _relay.sin_port && from.sin_addr.s_addr == _relay.sin_addr.s_addr;
            if (!fromRelay) {
                link = from;
                linkKnown = true;
            }
            if (fromRelay && !linkKnown) {
                continue;
            }
            std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + got);
            const sockaddr_in& to = fromRelay ? link : _relay;
            if (_pass) {
                _pass(fromRelay, std::move(bytes), to);
            } else {
                send(bytes, to);
            }
        }
    }

    Pass _pass;
    sockaddr_in _relay{};
    int _fd = -1;
    std::atomic<bool> _closed{false};
    std::thread _thread;
};

} // namespace RelayTest
