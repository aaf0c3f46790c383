/*
 * Checks the timing and filter rules of a UDP connection as plain calculations, without opening a
 * socket or waiting. Random numbers are passed in as arguments, so each expected wait or pause is
 * one exact value rather than a range. For the filter, v4 and v6 build the socket addresses, and
 * expectVerdicts hands each source and destination pair to MulticastFilter::classify. The filter
 * has to be filled in first: family, interface address, group and transmit port.
 */
#include "engine/net/UdpConnectionRules.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace UdpConnectionRules;

namespace
{

TEST(UdpConnectionRules, ReadWaitBaseAndSpread)
{
    struct Row
    {
        bool multicast;
        int32_t rejoinSecs;
        uint32_t random;
        WaitReason reason;
        int32_t base;
        int32_t total;
    };
    // Unicast waits start from 30 s whatever the rejoin interval, as the row with 2 shows.
    // Multicast waits start one second below the interval: 30 gives 29 and 6 gives 5. An interval
    // of 5 also gives 5, but as the fixed base for short, zero and negative intervals, so only the
    // reason tells these two apart.
    const Row rows[] = {
        {false, 30, 0, WaitReason::unicast, 30, 30},
        {false, 30, 14, WaitReason::unicast, 30, 44},           // random % 15: the top of 30..44
        {false, 30, 15, WaitReason::unicast, 30, 30},
        {false, 2, 0xFFFFFFFFu, WaitReason::unicast, 30, 30 + static_cast<int32_t>(0xFFFFFFFFu % 15)},
        {true, 30, 0, WaitReason::multicastRejoin, 29, 29},
        {true, 30, 13, WaitReason::multicastRejoin, 29, 42},    // 29..42
        {true, 6, 1, WaitReason::multicastRejoin, 5, 6},
        {true, 5, 0, WaitReason::rejoinTooShort, 5, 5},
        {true, 5, 1, WaitReason::rejoinTooShort, 5, 6},
        {true, 5, 2, WaitReason::rejoinTooShort, 5, 5},         // 5 or 6, never more
        {true, 0, 7, WaitReason::rejoinTooShort, 5, 6},
        {true, -4, 7, WaitReason::rejoinTooShort, 5, 6},
        {true, 0x7FFFFFFF, 0, WaitReason::multicastRejoin, 0x7FFFFFFE, 0x7FFFFFFE},
        // The spread would carry the sum past the int range: it stops at the top.
        {true, 0x7FFFFFFF, 0xFFFFFFFFu, WaitReason::multicastRejoin, 0x7FFFFFFE, 0x7FFFFFFF},
    };
    for (const Row& row : rows) {
        const ReadWait wait = readWait(row.multicast, row.rejoinSecs, row.random);
        EXPECT_EQ(wait.reason, row.reason) << row.rejoinSecs << " " << row.random;
        EXPECT_EQ(wait.baseSecs, row.base) << row.rejoinSecs << " " << row.random;
        EXPECT_EQ(wait.totalSecs, row.total) << row.rejoinSecs << " " << row.random;
    }
}

TEST(UdpConnectionRules, RejoinThresholdAndPauses)
{
    struct Row
    {
        int32_t rejoinSecs;
        uint32_t random;
        int64_t thresholdMs;
    };
    // The random part is the remainder by half the interval: for 8 s and random 3, half is 4, 3 %
    // 4 is 3, and 8 + 3 s makes 11000 ms.
    const Row rows[] = {
        {30, 0, 30000}, {30, 14, 44000}, {30, 15, 30000}, {8, 3, 11000},
        {1, 12345, 1000},   // half of 1 is 0: no random part
        {0, 99, 0},         // rejoin at every wait time-out
        {-3, 99, -3000},    // never a division by a negative half
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rejoinThresholdMs(row.rejoinSecs, row.random), row.thresholdMs) << row.rejoinSecs;
    }

    EXPECT_EQ(errorRebuildPauseMs(0), 100);
    EXPECT_EQ(errorRebuildPauseMs(1499), 1599);
    EXPECT_EQ(errorRebuildPauseMs(1500), 100);
    // The remainder is taken while the value is still unsigned: 0xFFFFFFFF % 1500 is 795, so the
    // pause is 895 ms.
    EXPECT_EQ(errorRebuildPauseMs(0xFFFFFFFFu), 100 + static_cast<int64_t>(0xFFFFFFFFu % 1500));

    // Failed attempts: 1500, 3000, ... capped at 30000, also after an error
    // pause left a random value behind.
    int64_t pause = 0;
    // Each result is fed back in as the previous pause. Attempt 20 reaches 30000, and the last
    // five attempts show that it stays there.
    for (int attempt = 1; attempt <= 25; ++attempt) {
        pause = failedAttemptPauseMs(pause);
        EXPECT_EQ(pause, std::min<int64_t>(1500 * attempt, 30000)) << attempt;
    }
    EXPECT_EQ(failedAttemptPauseMs(1234), 2734);
    // A negative previous pause counts as 0, so the result is 1500 and not 1450.
    EXPECT_EQ(failedAttemptPauseMs(-50), 1500);
}

// sockaddr_storage has room for either family, and its family field tells the reader which layout
// applies. Port and address are stored in network byte order, the form in which the filter holds
// its own port.
sockaddr_storage v4(const char* address, uint16_t port)
{
    sockaddr_storage out{};
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address, &a->sin_addr);
    return out;
}

sockaddr_storage v6(const char* address, uint16_t port)
{
    sockaddr_storage out{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    return out;
}

// One datagram and what the filter must decide about it.
struct FilterRow
{
    sockaddr_storage source;
    // Null stands for a datagram that came without packet information. The row only points at the
    // address, which must outlive the expectVerdicts call.
    const sockaddr_storage* destination;
    Verdict verdict;
    const char* what;
};

void expectVerdicts(const MulticastFilter& filter, std::initializer_list<FilterRow> rows)
{
    for (const FilterRow& row : rows) {
        EXPECT_EQ(filter.classify(row.source, row.destination), row.verdict) << row.what;
    }
}

TEST(UdpConnectionRules, MulticastFilterIpv4)
{
    MulticastFilter filter;
    filter.family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &filter.interface4);
    inet_pton(AF_INET, "239.1.1.1", &filter.group4);
    filter.txPortNetworkOrder = htons(40000);

    const sockaddr_storage group = v4("239.1.1.1", 0);
    const sockaddr_storage otherGroup = v4("239.1.1.2", 0);
    const sockaddr_storage group6 = v6("ff15::1", 0);
    // A datagram is our own only if address and port both match: changing just one of them turns
    // the first row's verdict into deliver.
    expectVerdicts(filter, {
        {v4("10.1.2.3", 40000), &group, Verdict::ownLoopback, "own address and TX port"},
        {v4("10.1.2.3", 40001), &group, Verdict::deliver, "own address, another socket's port"},
        {v4("10.1.2.4", 40000), &group, Verdict::deliver, "another host, same port"},
        {v4("10.1.2.4", 40000), &otherGroup, Verdict::foreignDestination, "another group"},
        {v4("10.1.2.4", 40000), nullptr, Verdict::foreignDestination, "no packet information"},
        {v4("10.1.2.4", 40000), &group6, Verdict::foreignDestination, "destination of the other family"},
        {v6("::ffff:10.1.2.3", 40000), &group, Verdict::deliver, "source of the other family is never own"},
    });

    // Before the TX socket has a port nothing is our own.
    filter.txPortNetworkOrder = 0;
    // The source port equals the unset transmit port, 0 on both sides, and the address is our own;
    // a bare comparison would take this datagram for loopback.
    sockaddr_storage portZero = v4("10.1.2.3", 0);
    EXPECT_EQ(filter.classify(portZero, &group), Verdict::deliver);
}

TEST(UdpConnectionRules, MulticastFilterIpv6)
{
    MulticastFilter filter;
    filter.family = AF_INET6;
    inet_pton(AF_INET6, "fd00::1:2:3:4", &filter.interface6);
    inet_pton(AF_INET6, "ff15::1234", &filter.group6);
    filter.txPortNetworkOrder = htons(5000);

    const sockaddr_storage group = v6("ff15::1234", 0);
    const sockaddr_storage otherGroup = v6("ff15::1235", 0);
    const sockaddr_storage unicast = v6("fd00::1:2:3:4", 0);
    // Own IPv6 datagrams are recognised by the low 64 bits of the address, here 1:2:3:4, because
    // an interface can send from its link-local address as well as from the configured one. The
    // port must still match.
    expectVerdicts(filter, {
        {v6("fd00::1:2:3:4", 5000), &group, Verdict::ownLoopback, "own address and TX port"},
        {v6("fe80::1:2:3:4", 5000), &group, Verdict::ownLoopback, "another prefix, same interface identifier"},
        {v6("fd00::1:2:3:5", 5000), &group, Verdict::deliver, "another host"},
        {v6("fd00::1:2:3:4", 5001), &group, Verdict::deliver, "own host, another socket"},
        {v6("fd00::9", 5000), &otherGroup, Verdict::foreignDestination, "another group"},
        {v6("fd00::9", 5000), &unicast, Verdict::foreignDestination, "unicast to the bound port"},
        {v6("fd00::9", 5000), nullptr, Verdict::foreignDestination, "no packet information"},
    });
}

} // namespace
