// The bound on received relay messages waiting for "leafQ", on its own:
// which message fits under the count and byte bounds, that a given-back
// place lets a waiting reader go on, that the reader's proceed test ends
// its wait, that a waiting reader's service runs between its waits, and how
// UDP drops are counted in runs.

#include "engine/relay/InboundBacklog.hpp"

#include "tests/engine/net/TestRelay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{

bool always()
{
    return true;
}

// Which message fits after some are already waiting: the count bound, the
// byte bound, a message larger than the byte bound alone, and bounds off.
TEST(InboundBacklogTest, WhatFitsUnderTheBounds)
{
    struct Row
    {
        const char* name;
        size_t maxMessages;
        uint64_t maxBytes;
        std::vector<uint64_t> waiting;  // sizes already admitted
        uint64_t next;
        bool fits;
    } rows[] = {
        {"empty", 2, 100, {}, 10, true},
        {"below the count", 2, 100, {10}, 10, true},
        {"at the count", 2, 100, {10, 10}, 10, false},
        {"bytes exactly at the bound", 4, 100, {60}, 40, true},
        {"bytes one over", 4, 100, {60}, 41, false},
        {"larger than the byte bound, alone", 4, 100, {}, 31754, true},
        {"larger than the byte bound, behind one", 4, 100, {1}, 31754, false},
        {"count bound off", 0, 100, {1, 1, 1, 1, 1}, 1, true},
        {"byte bound off", 8, 0, {31754, 31754}, 31754, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InboundBacklog backlog;
        backlog.setLimits(row.maxMessages, row.maxBytes);
        std::vector<InboundBacklog::Ticket> held(row.waiting.size());
        for (size_t i = 0; i < row.waiting.size(); ++i) {
            ASSERT_TRUE(backlog.enterUdp(row.waiting[i], held[i]).admitted);
        }
        InboundBacklog::Ticket udp;
        EXPECT_EQ(row.fits, backlog.enterUdp(row.next, udp).admitted);
        udp.reset();
        for (size_t i = 0; i < row.waiting.size(); ++i) {
            ASSERT_TRUE(backlog.enterStream(row.waiting[i], always, held[i]));
        }
        // The stream path would wait where UDP drops: a proceed test that
        // says stop shows whether it had to.
        InboundBacklog::Ticket stream;
        EXPECT_EQ(row.fits, backlog.enterStream(row.next, [] { return false; }, stream));
        EXPECT_EQ(row.fits, static_cast<bool>(stream));
    }
}

// A reader at the bound waits until a place is given back, then goes on;
// a reader whose proceed test turns false (a stop) leaves without a place.
// Places come back whether the ticket is reset or destroyed.
TEST(InboundBacklogTest, AWaitingReaderGoesOnWhenRoomComesOrLeavesWhenStopped)
{
    InboundBacklog backlog;
    backlog.setLimits(1, 0);
    auto first = std::make_unique<InboundBacklog::Ticket>();
    ASSERT_TRUE(backlog.enterStream(5, always, *first));

    std::atomic<int> result{-1};
    InboundBacklog::Ticket second;
    std::thread reader([&] { result = backlog.enterStream(7, always, second) ? 1 : 0; });
    ASSERT_TRUE(TestRelay::waitUntil([&] { return backlog.statistics().streamHeld; }));
    EXPECT_EQ(-1, result.load());
    first.reset();  // destroyed with its task
    reader.join();
    EXPECT_EQ(1, result.load());
    InboundBacklog::Statistics stats = backlog.statistics();
    EXPECT_EQ(1u, stats.streamWaiting);
    EXPECT_EQ(7u, stats.streamBytesWaiting);
    EXPECT_EQ(1u, stats.streamMostWaiting);
    EXPECT_EQ(1u, stats.streamHolds);
    EXPECT_FALSE(stats.streamHeld);

    std::atomic<bool> running{true};
    InboundBacklog::Ticket third;
    std::thread stopped([&] { result = backlog.enterStream(1, [&] { return running.load(); }, third) ? 1 : 0; });
    ASSERT_TRUE(TestRelay::waitUntil([&] { return backlog.statistics().streamHeld; }));
    running = false;
    backlog.wake();
    stopped.join();
    EXPECT_EQ(0, result.load());
    EXPECT_FALSE(static_cast<bool>(third));
    second.reset();
    stats = backlog.statistics();
    EXPECT_EQ(0u, stats.streamWaiting);
    EXPECT_EQ(0u, stats.streamBytesWaiting);
    EXPECT_EQ(2u, stats.streamHolds);
}

// A waiting reader with a service (a QUIC link driving its connection) runs
// it again and again while it waits, without the lock: here the service
// itself gives back the place the reader waits for, on its third run, and
// the reader takes it without another wait; the service never runs once
// the reader has its place.
TEST(InboundBacklogTest, AWaitingReadersServiceRunsBetweenItsWaits)
{
    InboundBacklog backlog;
    backlog.setLimits(1, 0);
    InboundBacklog::Ticket first;
    ASSERT_TRUE(backlog.enterStream(5, always, first));

    int runs = 0;
    bool heldWhileRunning = true;
    InboundBacklog::Ticket second;
    const bool entered = backlog.enterStream(7, always, second, [&] {
        // statistics() takes the lock: it would never return under it.
        heldWhileRunning = heldWhileRunning && backlog.statistics().streamHeld;
        if (++runs == 3) {
            first.reset();
        }
        return 0;  // at once again: held within bounds, so never a spin
    });
    EXPECT_TRUE(entered);
    EXPECT_TRUE(static_cast<bool>(second));
    EXPECT_EQ(3, runs);
    EXPECT_TRUE(heldWhileRunning);
    const InboundBacklog::Statistics stats = backlog.statistics();
    EXPECT_EQ(1u, stats.streamWaiting);
    EXPECT_EQ(7u, stats.streamBytesWaiting);
    EXPECT_FALSE(stats.streamHeld);
}

// UDP drops are counted one by one; only the first of a run says it began,
// and the next datagram that fits reports how many the run lost.
TEST(InboundBacklogTest, UdpDropsAreCountedInRuns)
{
    InboundBacklog backlog;
    backlog.setLimits(2, 0);
    InboundBacklog::Ticket a;
    InboundBacklog::Ticket b;
    ASSERT_TRUE(backlog.enterUdp(10, a).admitted);
    ASSERT_TRUE(backlog.enterUdp(10, b).admitted);
    std::vector<bool> starts;
    for (int i = 0; i < 3; ++i) {
        InboundBacklog::Ticket refused;
        const InboundBacklog::UdpAdmission admission = backlog.enterUdp(10, refused);
        EXPECT_FALSE(admission.admitted);
        EXPECT_FALSE(static_cast<bool>(refused));
        starts.push_back(admission.runStarted);
    }
    EXPECT_EQ((std::vector<bool>{true, false, false}), starts);
    a.reset();
    InboundBacklog::Ticket c;
    InboundBacklog::UdpAdmission admission = backlog.enterUdp(10, c);
    EXPECT_TRUE(admission.admitted);
    EXPECT_EQ(3u, admission.runDropped);
    b.reset();
    InboundBacklog::Ticket d;
    admission = backlog.enterUdp(10, d);
    EXPECT_TRUE(admission.admitted);
    EXPECT_EQ(0u, admission.runDropped) << "a run is reported once";
    const InboundBacklog::Statistics stats = backlog.statistics();
    EXPECT_EQ(3u, stats.udpDropped);
    EXPECT_EQ(2u, stats.udpWaiting);
    EXPECT_EQ(2u, stats.udpMostWaiting);
    EXPECT_EQ(0u, stats.streamWaiting) << "the paths count apart";
}

} // namespace
