/*
 * Works out how long a UDP connection waits or pauses, and sorts received datagrams into own
 * loopback, foreign or deliverable. The functions keep no state: the caller supplies the random
 * number and the previous pause, so equal inputs give equal answers.
 */
#include "engine/net/UdpConnectionRules.hpp"

#include <algorithm>
#include <cstring>

namespace UdpConnectionRules
{

namespace
{
constexpr int32_t kUnicastWaitSecs = 30;
constexpr int32_t kShortestRejoinWaitSecs = 5;
constexpr int64_t kErrorPauseBaseMs = 100;
constexpr uint32_t kErrorPauseSpreadMs = 1500;
} // namespace

ReadWait readWait(bool multicastRx, int32_t rejoinSecs, uint32_t random)
{
    ReadWait wait;
    if (!multicastRx) {
        wait.reason = WaitReason::unicast;
        wait.baseSecs = kUnicastWaitSecs;
    } else if (rejoinSecs > kShortestRejoinWaitSecs) {
        wait.reason = WaitReason::multicastRejoin;
        // With rejoinSecs 60 the base is 59; random 100 then adds 100 % 29 = 13, for a total of 72
        // seconds.
        wait.baseSecs = rejoinSecs - 1;
    } else {
        wait.reason = WaitReason::rejoinTooShort;
        wait.baseSecs = kShortestRejoinWaitSecs;
    }
    // base is at least 5 here, so half of it is at least 2.  Summed wide: a
    // rejoin interval near the top of the int range would overflow.
    const int64_t total =
        static_cast<int64_t>(wait.baseSecs) + static_cast<int64_t>(random % static_cast<uint32_t>(wait.baseSecs / 2));
    wait.totalSecs = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    return wait;
}

int64_t rejoinThresholdMs(int32_t rejoinSecs, uint32_t random)
{
    // An interval below 2 makes half zero or negative, and the test then avoids a remainder by
    // zero. Interval 10 with random 7 adds 7 % 5 = 2, giving 12000 ms.
    const int32_t half = rejoinSecs / 2;
    const int64_t spread = half > 0 ? static_cast<int64_t>(random % static_cast<uint32_t>(half)) : 0;
    return (static_cast<int64_t>(rejoinSecs) + spread) * 1000;
}

int64_t errorRebuildPauseMs(uint32_t random)
{
    // Gives 100 to 1599 ms, as the remainder stays below the spread.
    return kErrorPauseBaseMs + static_cast<int64_t>(random % kErrorPauseSpreadMs);
}

int64_t failedAttemptPauseMs(int64_t previousPauseMs)
{
    // Grows by one step per call when the last result is passed back in, up to the cap; a negative
    // previous pause counts as 0.
    return std::min(std::max<int64_t>(previousPauseMs, 0) + kFailedAttemptStepMs, kMaxFailedAttemptPauseMs);
}

Verdict MulticastFilter::classify(const sockaddr_storage& source, const sockaddr_storage* destination) const
{
    // Any family other than AF_INET is handled as IPv6 below.
    if (family == AF_INET) {
        if (source.ss_family == AF_INET) {
            sockaddr_in from;
            std::memcpy(&from, &source, sizeof(from));
            // The loopback test comes before the destination test, so our own datagram is
            // recognised even without a destination. A zero txPortNetworkOrder turns it off.
            if (txPortNetworkOrder != 0 && from.sin_port == txPortNetworkOrder &&
                from.sin_addr.s_addr == interface4.s_addr) {
                return Verdict::ownLoopback;
            }
        }
        // Without a destination address the group cannot be confirmed, so the datagram is not
        // delivered.
        if (destination == nullptr || destination->ss_family != AF_INET) {
            return Verdict::foreignDestination;
        }
        sockaddr_in to;
        std::memcpy(&to, destination, sizeof(to));
        return to.sin_addr.s_addr == group4.s_addr ? Verdict::deliver : Verdict::foreignDestination;
    }
    if (source.ss_family == AF_INET6) {
        sockaddr_in6 from;
        std::memcpy(&from, &source, sizeof(from));
        // The last 8 bytes (the interface identifier): the NIC may send from
        // another of its prefixes than the address we found for it.
        if (txPortNetworkOrder != 0 && from.sin6_port == txPortNetworkOrder &&
            std::memcmp(from.sin6_addr.s6_addr + 8, interface6.s6_addr + 8, 8) == 0) {
            return Verdict::ownLoopback;
        }
    }
    if (destination == nullptr || destination->ss_family != AF_INET6) {
        return Verdict::foreignDestination;
    }
    sockaddr_in6 to;
    std::memcpy(&to, destination, sizeof(to));
    return std::memcmp(to.sin6_addr.s6_addr, group6.s6_addr, 16) == 0 ? Verdict::deliver
                                                                       : Verdict::foreignDestination;
}

} // namespace UdpConnectionRules
