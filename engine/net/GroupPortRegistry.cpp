/*
 * Keeps two tables under one mutex: counted reservations of group ports, and the engine's own
 * sockets with their holders. Binding an own socket consults both tables and records the port it
 * got, while a reservation looks up that record and asks the holder to leave. The caller that
 * closes or moves a socket has to take its record out again.
 */
#include "engine/net/GroupPortRegistry.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/Digests.hpp"
#include "runtime/utils/Files.hpp"

namespace
{

void setPort(sockaddr_storage& address, uint16_t port)
{
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    }
}

uint16_t boundPort(int fd)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

} // namespace

GroupPortRegistry& GroupPortRegistry::instance()
{
    static GroupPortRegistry registry;
    return registry;
}

void GroupPortRegistry::reserve(uint16_t port)
{
    if (port == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    ++_reserved[port];
    auto own = _own.find(port);
    // A socket recorded with a null holder cannot be asked to move; the reservation still counts
    // and keeps later own sockets off the port.
    if (own != _own.end() && own->second != nullptr) {
        own->second->moveOffPort(port);
    }
}

void GroupPortRegistry::release(uint16_t port)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _reserved.find(port);
    // The entry goes at zero because lookups test only whether the key exists. Releasing a port
    // that was not reserved changes nothing.
    if (it != _reserved.end() && --it->second == 0) {
        _reserved.erase(it);
    }
}

bool GroupPortRegistry::isReserved(uint16_t port)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _reserved.count(port) != 0;
}

uint16_t GroupPortRegistry::bindOwnSocket(int fd, const sockaddr_storage& address, socklen_t length, IHolder* holder)
{
    return bindOwnSocket(fd, address, length, holder, ephemeralRange());
}

uint16_t GroupPortRegistry::bindOwnSocket(int fd, const sockaddr_storage& address, socklen_t length, IHolder* holder,
                                          PortRange range)
{
    sockaddr_storage candidate = address;
    // Widened to 32 bits since a full range of 0 to 65535 has 65536 ports. An inverted range gives
    // 0, which skips the loop and avoids a modulo by zero.
    const uint32_t span = range.high >= range.low ? static_cast<uint32_t>(range.high - range.low) + 1 : 0;
    // Held from the table checks until the port is recorded, so a concurrent reserve is either
    // seen by the loop or finds the holder to notify.
    std::lock_guard<std::mutex> lock(_mutex);
    bool bound = false;
    // From a random port on, in order: a port another process holds costs
    // one refused bind, a reserved one none, and a small range is covered
    // whole.
    const uint32_t start = span != 0 ? Crypto::randomU32() % span : 0;
    const uint32_t attempts = std::min<uint32_t>(span, kBindAttempts);
    for (uint32_t attempt = 0; attempt < attempts && !bound; ++attempt) {
        // The offset wraps inside the range: with low 5000, high 5009 and start 7, the tries run
        // 5007, 5008, 5009, 5000 and on to 5006.
        const uint16_t port = static_cast<uint16_t>(range.low + (start + attempt) % span);
        if (_reserved.count(port) != 0 || _own.count(port) != 0) {
            continue;
        }
        setPort(candidate, port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&candidate), length) == 0;
    }
    if (!bound) {
        setPort(candidate, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&candidate), length) != 0) {
            return 0;
        }
    }
    // After a bind to port 0 only the socket itself knows its port, so it is read back.
    const uint16_t port = boundPort(fd);
    if (port != 0) {
        _own[port] = holder;
    }
    return port;
}

void GroupPortRegistry::forgetOwnSocket(uint16_t port, IHolder* holder)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _own.find(port);
    // The holder must match, so a late call cannot erase a record that now belongs to another
    // socket.
    if (it != _own.end() && it->second == holder) {
        _own.erase(it);
    }
}

GroupPortRegistry::PortRange GroupPortRegistry::ephemeralRange()
{
    PortRange range{32768, 60999};
    const std::string text = Utils::readFileWithin("/proc/sys/net/ipv4/ip_local_port_range", 64);
    unsigned low = 0;
    unsigned high = 0;
    if (std::sscanf(text.c_str(), "%u %u", &low, &high) == 2 && low > 0 && low <= high && high <= 65535) {
        range.low = static_cast<uint16_t>(low);
        range.high = static_cast<uint16_t>(high);
    }
    return range;
}
