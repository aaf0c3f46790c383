#pragma once

// The decisions of the UDP connection's reader that need no socket: how long
// it waits for a datagram, when it rejoins its group, how long it pauses
// before rebuilding, and which multicast datagrams it delivers.  Pure
// functions over plain values, so tests and the fuzz target drive them with
// any input; random numbers come in as arguments.

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace UdpConnectionRules
{

// Why the read wait has the base it has; each reason has its own log line.
enum class WaitReason
{
    unicast,           // base 30 s
    multicastRejoin,   // base = rejoin seconds - 1
    rejoinTooShort,    // base 5 s
};

struct ReadWait
{
    WaitReason reason = WaitReason::unicast;
    int32_t baseSecs = 0;
    // base + random % (base / 2), at most INT32_MAX: spreads the wake-ups of
    // many connections.
    int32_t totalSecs = 0;
};

// Unicast: 30 s base (30 to 44 s); multicast with rejoin above 5 s: rejoin -
// 1 (29 to 42 s for 30); otherwise 5 s (5 or 6 s).
ReadWait readWait(bool multicastRx, int32_t rejoinSecs, uint32_t random);

// Milliseconds since the last join after which a quiet multicast reader
// rejoins: (rejoin + random % (rejoin / 2)) s.  The random part is 0 when
// half the interval is 0 or less, so intervals below 2 s (negative ones
// included) use the interval itself.
int64_t rejoinThresholdMs(int32_t rejoinSecs, uint32_t random);

// The pause after a read loop ended on an error: 100 to 1599 ms.
int64_t errorRebuildPauseMs(uint32_t random);

// The pause after a failed attempt to build the sockets: 1500 ms more than
// the last pause, at most 30000 ms.
int64_t failedAttemptPauseMs(int64_t previousPauseMs);

constexpr int64_t kFailedAttemptStepMs = 1500;
constexpr int64_t kMaxFailedAttemptPauseMs = 30000;

// What the reader does with one multicast datagram.
enum class Verdict
{
    deliver,
    ownLoopback,         // our own transmission, looped back by the system
    foreignDestination,  // sent to another address (or the destination is unknown)
};

// The multicast reader's filter, fixed at each socket build.
struct MulticastFilter
{
    int32_t family = AF_INET;             // AF_INET or AF_INET6
    in_addr interface4{};                 // the NIC's IPv4 address
    in6_addr interface6{};                // the NIC's IPv6 address
    in_addr group4{};
    in6_addr group6{};
    uint16_t txPortNetworkOrder = 0;      // our TX socket's port; 0 matches nothing

    // Own: the source is our interface address (IPv6: its last 8 bytes) and
    // our TX port.  Otherwise delivered only when the packet's destination
    // (null when the kernel gave none) is the group address.  A source or
    // destination of another family never matches.
    Verdict classify(const sockaddr_storage& source, const sockaddr_storage* destination) const;
};

} // namespace UdpConnectionRules
