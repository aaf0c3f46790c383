#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include <sys/socket.h>

// The UDP ports this process's groups receive on, and the ports the engine's
// own sockets (transmit and wake-up sockets, bound to whatever port is free)
// took.  The kernel hands out ephemeral ports from a range that commonly
// holds configured group ports, so an own socket could take a group's port
// before the group binds it, and the group would then never connect.  Own
// sockets bind through bindOwnSocket, which keeps off reserved ports; a group
// reserving a port an own socket already took asks that socket's holder to
// move, and the group's bind succeeds at its next attempt.
//
// Thread safety: every member may be called from any thread.  A holder's
// moveOffPort is called with the registry's mutex held: it must only flag
// and wake its owner, never call back into the registry.
class GroupPortRegistry
{
public:
    class IHolder
    {
    public:
        virtual ~IHolder() = default;
        // Rebind the own socket on port elsewhere, soon, on the holder's own
        // thread.
        virtual void moveOffPort(uint16_t port) = 0;
    };

    // Inclusive bounds of the ports own sockets choose from.
    struct PortRange
    {
        uint16_t low = 0;
        uint16_t high = 0;
    };

    static GroupPortRegistry& instance();

    // A group's receive port (host order; 0 is ignored).  Counted: a port
    // reserved twice stays reserved until released twice.
    void reserve(uint16_t port);
    void release(uint16_t port);
    bool isReserved(uint16_t port);

    // Binds fd to address (its port ignored) on a port of range that no
    // group reserved and no other own socket holds, and records holder (may
    // be null) as its holder.  Up to kBindAttempts ports are tried; the
    // kernel's own choice (port 0) is the last resort.  Returns the bound port (host order), or 0
    // with errno set when even that failed.
    uint16_t bindOwnSocket(int fd, const sockaddr_storage& address, socklen_t length, IHolder* holder);
    uint16_t bindOwnSocket(int fd, const sockaddr_storage& address, socklen_t length, IHolder* holder,
                           PortRange range);
    // The own socket on port is closing (or moved); a no-op for another
    // holder's port.
    void forgetOwnSocket(uint16_t port, IHolder* holder);

    // The kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range),
    // 32768-60999 when it cannot be read.
    static PortRange ephemeralRange();

    static constexpr uint32_t kBindAttempts = 64;

private:
    std::mutex _mutex;
    std::map<uint16_t, uint32_t> _reserved;  // port -> reservations
    std::map<uint16_t, IHolder*> _own;       // port -> holder of an own socket on it
};
