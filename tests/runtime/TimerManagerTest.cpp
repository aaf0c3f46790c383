/*
 * Checks the timers at two levels. The first tests drive TimerManager::Table with made-up times:
 * add, collectDue, nextDue until it returns false, and rescheduleAfterCall for a repeating timer,
 * so no thread or real delay is involved. The later tests start a TimerManager, whose thread makes
 * the callbacks; these write to a CallLog, count, or block on a Gate, while the test thread polls
 * with waitUntil and then calls stop. Results are mostly judged after stop, when the counts no
 * longer move.
 */
#include "runtime/TimerManager.hpp"

#include "runtime/CorvelSemaphore.hpp"
#include "runtime/Platform.hpp"
#include "tests/runtime/TimerTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

// The table tests make no calls themselves; they need a function address to store and to compare
// with due.callback.
void noop(uint64_t, void*) {}

// ---------------------------------------------------------------------------
// The table in simulated time: every rule checked at exact milliseconds.

TEST(TimerManagerTableTest, WaitReachesTheNearestDeadlineInOnePiece)
{
    // The longest wait, 0x7fffffff ms, is a little under 25 days: ten days are 864000000 ms and
    // fit, while 25 days are 2160000000 ms and are cut to 2147483647.
    constexpr uint64_t kDays = 24ULL * 3600 * 1000;
    const struct
    {
        const char* what;
        std::vector<uint64_t> intervalsMs;  // set at time 0
        uint64_t nowMs;
        uint64_t expectedWaitMs;
    } cases[] = {
        {"empty table: ten minutes", {}, 0, 600000},
        {"100 ms ahead", {100}, 0, 100},
        {"nearest timer counts", {100, 40}, 0, 40},
        {"a short remainder is waited whole", {100}, 97, 3},
        {"one millisecond ahead", {100}, 99, 1},
        {"due exactly now waits 1", {100}, 100, 1},
        {"overdue and not collected: no wait", {100, 3600000}, 101, 0},
        {"ten days ahead", {10 * kDays}, 0, 10 * kDays},
        {"25 days ahead is held to the longest wait", {25 * kDays}, 0, 0x7fffffff},
        {"200 days ahead is held to the longest wait", {200 * kDays}, 0, 0x7fffffff},
        {"an endless interval neither wraps nor spins", {std::numeric_limits<uint64_t>::max()}, 5,
         0x7fffffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimerManager::Table table;
        for (uint64_t interval : c.intervalsMs) {
            // Everything is added at time 0, so each interval is also the deadline. For interval
            // 100 the wait is 3 at time 97, still 1 at time 100, and 0 from 101 on.
            table.add(&noop, nullptr, interval, false, 0);
        }
        EXPECT_EQ(table.waitMs(c.nowMs), c.expectedWaitMs);
    }
}

// Plays one pass of the timer thread at nowMs and returns the ids in the order they were handed
// out. Callbacks count as taking no time, since repeating timers are rescheduled at the same
// nowMs; without that step they would not fall due again.
std::vector<uint64_t> collectIds(TimerManager::Table& table, uint64_t nowMs)
{
    table.collectDue(nowMs);
    std::vector<uint64_t> ids;
    TimerManager::Table::Due due;
    while (table.nextDue(&due)) {
        ids.push_back(due.id);
        if (due.repeat) {
            table.rescheduleAfterCall(due.id, nowMs);
        }
    }
    return ids;
}

TEST(TimerManagerTableTest, IdsCountUpAndDueTimersComeInIdOrder)
{
    TimerManager::Table table;
    int marker = 0;
    EXPECT_EQ(table.add(&noop, &marker, 50, false, 0), 1u);
    EXPECT_EQ(table.add(&noop, &marker, 30, true, 0), 2u);
    EXPECT_EQ(table.add(&noop, &marker, 10, false, 0), 3u);

    // Ids 2 and 3 are due at 30; id order, not deadline order.
    table.collectDue(30);
    TimerManager::Table::Due due;
    ASSERT_TRUE(table.nextDue(&due));
    EXPECT_EQ(due.id, 2u);
    // The repeat flag tells the caller that rescheduleAfterCall is still owed. A one-shot needs no
    // such step, because nextDue has already taken it out of the table.
    EXPECT_TRUE(due.repeat);
    EXPECT_EQ(due.userData, &marker);
    EXPECT_EQ(due.callback, &noop);
    ASSERT_TRUE(table.nextDue(&due));
    EXPECT_EQ(due.id, 3u);
    EXPECT_FALSE(table.nextDue(&due));
    // The one-shot left the table; the repeating one stays.
    EXPECT_FALSE(table.contains(3));
    EXPECT_TRUE(table.contains(2));

    // Clearing drops the timers but not the id counter: 1 to 3 were handed out, so the next is 4.
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.add(&noop, nullptr, 10, false, 0), 4u) << "ids are never reused";
}

TEST(TimerManagerTableTest, RepeatingTimerCountsFromTheEndOfItsCall)
{
    // The call is collected at 1000 and ends at 1200, so the next deadline is 1200 + 1000 = 2200.
    // Counting from the old deadline would give 2000, and the check at 2199 would then find the
    // timer due.
    TimerManager::Table table;
    const uint64_t id = table.add(&noop, nullptr, 1000, true, 0);
    EXPECT_EQ(table.collectDue(999), 0u);
    EXPECT_EQ(table.collectDue(1000), 1u);
    TimerManager::Table::Due due;
    ASSERT_TRUE(table.nextDue(&due));
    // The callback took 200 ms.
    table.rescheduleAfterCall(id, 1200);
    EXPECT_EQ(table.waitMs(1200), 1000u);
    EXPECT_EQ(collectIds(table, 2199), std::vector<uint64_t>{});
    EXPECT_EQ(collectIds(table, 2200), std::vector<uint64_t>{id});
}

TEST(TimerManagerTableTest, RepeatingTimerIsNotStarvedByAFarOne)
{
    // A repeating timer has no deadline between nextDue and rescheduleAfterCall. A wait worked out
    // in that gap would be 3599900 ms, so it has to be worked out again after the call.
    TimerManager::Table table;
    const uint64_t repeating = table.add(&noop, nullptr, 100, true, 0);
    table.add(&noop, nullptr, 3600000, false, 0);
    table.collectDue(100);
    TimerManager::Table::Due due;
    ASSERT_TRUE(table.nextDue(&due));
    // While the call runs only the far timer counts...
    EXPECT_EQ(table.waitMs(100), 3600000u - 100);
    // ...but once it is rescheduled the next wait is for it.
    table.rescheduleAfterCall(repeating, 100);
    EXPECT_EQ(table.waitMs(100), 100u);
}

TEST(TimerManagerTableTest, IntervalZeroRepeatsOnEveryPass)
{
    TimerManager::Table table;
    // Added at 7 with interval 0, the timer is due again at 7 as soon as it is rescheduled. It
    // still comes once per pass, because the calls of a pass are fixed by collectDue before the
    // first one is handed out.
    const uint64_t id = table.add(&noop, nullptr, 0, true, 7);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(collectIds(table, 7), std::vector<uint64_t>{id});
    }
}

TEST(TimerManagerTableTest, CancelWithdrawsACallThatHasNotBegun)
{
    TimerManager::Table table;
    const uint64_t a = table.add(&noop, nullptr, 10, true, 0);
    const uint64_t b = table.add(&noop, nullptr, 10, false, 0);
    const uint64_t c = table.add(&noop, nullptr, 10, true, 0);
    // All three are collected here, but only a is handed out below. That leaves b and c in the
    // state under test: due, chosen for this pass, and not yet begun.
    EXPECT_EQ(table.collectDue(10), 3u);
    TimerManager::Table::Due due;
    ASSERT_TRUE(table.nextDue(&due));
    EXPECT_EQ(due.id, a);
    // a's callback cancels itself and b; c is cancelled from elsewhere.
    EXPECT_TRUE(table.cancel(a));
    // A one-shot that is collected but not yet handed out is still in the table, so cancelling it
    // reports true.
    EXPECT_TRUE(table.cancel(b));
    EXPECT_TRUE(table.cancel(c));
    EXPECT_FALSE(table.nextDue(&due)) << "cancelled calls still came";
    // The timer thread reschedules after every repeating call without knowing whether the callback
    // cancelled its timer, so an unknown id must be ignored here.
    table.rescheduleAfterCall(a, 10);
    EXPECT_FALSE(table.contains(a)) << "rescheduling revived a cancelled timer";
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.cancel(999));
}

TEST(TimerManagerTableTest, RestartPostponesFromNow)
{
    TimerManager::Table table;
    const uint64_t id = table.add(&noop, nullptr, 100, false, 0);
    // The interval of 100 is counted afresh from 80, which moves the deadline from 100 to 180.
    EXPECT_TRUE(table.restart(id, 80));
    EXPECT_EQ(collectIds(table, 100), std::vector<uint64_t>{});
    EXPECT_EQ(collectIds(table, 180), std::vector<uint64_t>{id});
    EXPECT_FALSE(table.restart(id, 200)) << "a fired one-shot is gone";
}

// ---------------------------------------------------------------------------
// The manager with its thread, on short real intervals: order and counts.

// A log of calls, in the order the timer thread made them.
struct CallLog
{
    // Guards ids and threadName, which the timer thread writes while the test thread polls.
    std::mutex lock;
    std::vector<uint64_t> ids;
    std::string threadName;

    void add(uint64_t id)
    {
        // Sixteen bytes hold the longest Linux thread name, 15 characters, with its ending NUL.
        // The name is fetched before locking, as it belongs to the calling thread and needs no
        // guard.
        char name[16];
        PlatformGetThreadName(name, sizeof(name));
        std::lock_guard<std::mutex> guard(lock);
        ids.push_back(id);
        threadName = name;
    }
    size_t count(uint64_t id)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (uint64_t seen : ids) {
            n += seen == id ? 1 : 0;
        }
        return n;
    }
    std::vector<uint64_t> snapshot()
    {
        // Returns a copy, so the caller can compare the list after the lock is released.
        std::lock_guard<std::mutex> guard(lock);
        return ids;
    }

    // Timers take a plain function pointer, so the log itself travels as userData and must outlive
    // the calls made with it.
    static void onTimer(uint64_t id, void* userData) { static_cast<CallLog*>(userData)->add(id); }
};

TEST(TimerManagerTest, OneShotFiresOnceAndRepeatingKeepsFiring)
{
    CallLog log;
    TimerManager manager;
    manager.start();
    const uint64_t oneShot = manager.setTimer(&CallLog::onTimer, &log, 5, false);
    const uint64_t repeating = manager.setTimer(&CallLog::onTimer, &log, 2, true);
    const uint64_t immediate = manager.setTimer(&CallLog::onTimer, &log, 0, true);
    // Ten calls at 2 ms span about 20 ms, long past the one-shot's 5 ms, so a second firing would
    // have had time to show up. The fifty calls of the zero-interval timer show that it neither
    // stalls nor crowds out the others.
    ASSERT_TRUE(waitUntil([&] { return log.count(repeating) >= 10 && log.count(immediate) >= 50; }));
    manager.stop();

    EXPECT_EQ(log.count(oneShot), 1u);
    // The name is read without the log's lock, which relies on stop having ended the callbacks.
    EXPECT_EQ(log.threadName, "timerManager");
    EXPECT_EQ(manager.timerCount(), 0u) << "stop destroys every timer";
}

// A timer whose callback blocks until released, so that the test can line up
// several timers to fall due in the same pass.
struct Gate
{
    CorvelSemaphore entered;
    CorvelSemaphore release;

    static void onTimer(uint64_t, void* userData)
    {
        auto* gate = static_cast<Gate*>(userData);
        // Announcing entry must come before the wait: the test releases the gate only after it has
        // seen entered, so the other order would leave both threads waiting for each other.
        gate->entered.notify();
        gate->release.wait();
    }
};

TEST(TimerManagerTest, TimersDueInOnePassRunInIdOrder)
{
    CallLog log;
    Gate gate;
    TimerManager manager;
    manager.start();
    manager.setTimer(&Gate::onTimer, &gate, 0, false);
    gate.entered.wait();
    // Deadlines in the reverse of id order; all pass while the gate holds the
    // thread, so one pass collects them all.
    const uint64_t first = manager.setTimer(&CallLog::onTimer, &log, 30, false);
    const uint64_t second = manager.setTimer(&CallLog::onTimer, &log, 20, false);
    const uint64_t third = manager.setTimer(&CallLog::onTimer, &log, 10, false);
    // The latest deadline is 30 ms, so all three have passed after 40. Releasing the gate earlier
    // could spread them over several passes, and they would then run in deadline order: third,
    // second, first.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    gate.release.notify();
    ASSERT_TRUE(waitUntil([&] { return log.snapshot().size() == 3; }));
    manager.stop();
    EXPECT_EQ(log.snapshot(), (std::vector<uint64_t>{first, second, third}));
}

// Cancels timers from inside a callback: its own after a set number of calls,
// and another one named by `victim`.
struct Canceller
{
    TimerManager* manager = nullptr;
    // Atomic because the test thread polls it while the timer thread counts.
    std::atomic<int> calls{0};
    // Zero means never, since the first call already counts as 1.
    int cancelOwnAfter = 0;
    // Zero means no victim, since timer ids start at 1.
    uint64_t victim = 0;

    static void onTimer(uint64_t id, void* userData)
    {
        auto* self = static_cast<Canceller*>(userData);
        // fetch_add returns the count before this call, hence the + 1: with cancelOwnAfter 3 the
        // third call cancels.
        const int calls = self->calls.fetch_add(1) + 1;
        if (self->victim != 0) {
            self->manager->cancelTimer(self->victim);
        }
        if (calls == self->cancelOwnAfter) {
            self->manager->cancelTimer(id);
        }
    }
};

TEST(TimerManagerTest, CallbackCancelsItsOwnRepeatingTimer)
{
    CallLog ticker;
    TimerManager manager;
    manager.start();
    Canceller canceller;
    canceller.manager = &manager;
    canceller.cancelOwnAfter = 3;
    manager.setTimer(&Canceller::onTimer, &canceller, 1, true);
    const uint64_t tick = manager.setTimer(&CallLog::onTimer, &ticker, 1, true);
    ASSERT_TRUE(waitUntil([&] { return canceller.calls.load() >= 3; }));
    // Many more passes go by.
    const size_t ticksThen = ticker.count(tick);
    ASSERT_TRUE(waitUntil([&] { return ticker.count(tick) >= ticksThen + 20; }));
    manager.stop();
    EXPECT_EQ(canceller.calls.load(), 3);
}

TEST(TimerManagerTest, CallbackCancelsATimerDueInTheSamePass)
{
    CallLog log;
    Gate gate;
    TimerManager manager;
    manager.start();
    manager.setTimer(&Gate::onTimer, &gate, 0, false);
    gate.entered.wait();
    Canceller canceller;
    canceller.manager = &manager;
    // Must be set before the victim: due timers run in id order, so the lower id lets the
    // canceller run first and withdraw a call already collected for the same pass.
    manager.setTimer(&Canceller::onTimer, &canceller, 0, false);
    const uint64_t victim = manager.setTimer(&CallLog::onTimer, &log, 0, false);
    // A plain field, so it is written while the gate still holds the timer thread and before the
    // canceller can run.
    canceller.victim = victim;
    // A later timer that shows the pass is over.
    const uint64_t witness = manager.setTimer(&CallLog::onTimer, &log, 5, false);
    gate.release.notify();
    ASSERT_TRUE(waitUntil([&] { return log.count(witness) == 1; }));
    manager.stop();
    EXPECT_EQ(canceller.calls.load(), 1);
    EXPECT_EQ(log.count(victim), 0u) << "a cancelled timer was still called";
}

TEST(TimerManagerTest, IdsAreNeverReusedAcrossRestarts)
{
    CallLog log;
    TimerManager manager;
    // Set while stopped: kept until start, which empties the table.
    EXPECT_EQ(manager.setTimer(&CallLog::onTimer, &log, 0, false), 1u);
    EXPECT_EQ(manager.setTimer(&CallLog::onTimer, &log, 0, true), 2u);
    EXPECT_EQ(manager.timerCount(), 2u);
    manager.start();
    EXPECT_EQ(manager.timerCount(), 0u);
    const uint64_t third = manager.setTimer(&CallLog::onTimer, &log, 0, false);
    EXPECT_EQ(third, 3u);
    ASSERT_TRUE(waitUntil([&] { return log.count(third) == 1; }));
    // A pending timer is destroyed by stop without being called.
    const uint64_t pending = manager.setTimer(&CallLog::onTimer, &log, 3600000, false);
    manager.stop();
    manager.start();
    // Ids 1 to 3 and the pending 4 are used up, and neither stop nor start winds the counter back,
    // so this one is 5.
    EXPECT_EQ(manager.setTimer(&CallLog::onTimer, &log, 0, false), pending + 1);
    ASSERT_TRUE(waitUntil([&] { return log.count(pending + 1) == 1; }));
    manager.stop();
    // The same log served every timer, so the list also proves that 1 and 2, dropped by start, and
    // 4, dropped by stop, were never called.
    EXPECT_EQ(log.snapshot(), (std::vector<uint64_t>{third, pending + 1}));
}

TEST(TimerManagerTest, RepeatingTimerPausesAfterItsCallbackReturns)
{
    struct Slow
    {
        std::mutex lock;
        std::vector<std::chrono::steady_clock::time_point> starts;
        static void onTimer(uint64_t, void* userData)
        {
            auto* slow = static_cast<Slow*>(userData);
            {
                // The lock covers only the entry. Holding it through the sleep would make count()
                // wait for the callback to finish.
                std::lock_guard<std::mutex> guard(slow->lock);
                slow->starts.push_back(std::chrono::steady_clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        size_t count()
        {
            std::lock_guard<std::mutex> guard(lock);
            return starts.size();
        }
    } slow;

    TimerManager manager;
    manager.start();
    manager.setTimer(&Slow::onTimer, &slow, 10, true);
    ASSERT_TRUE(waitUntil([&] { return slow.count() >= 5; }));
    manager.stop();
    // Interval plus callback time, less the up to 1 ms that the manager's
    // whole-millisecond clock truncates: a lower bound, which load only
    // widens.  Counting from the previous deadline would give about 10 ms.
    for (size_t i = 1; i < slow.starts.size(); ++i) {
        EXPECT_GE(slow.starts[i] - slow.starts[i - 1], std::chrono::milliseconds(19)) << i;
    }
}

TEST(TimerManagerTest, FarTimerDoesNotDelayARepeatingOne)
{
    CallLog log;
    TimerManager manager;
    manager.start();
    const uint64_t repeating = manager.setTimer(&CallLog::onTimer, &log, 2, true);
    // If the manager kept waiting for this deadline, waitUntil would give up after its default 20
    // s, far short of the hour, and the test would fail.
    manager.setTimer(&CallLog::onTimer, &log, 3600000, false);
    // Without a fresh wait after each call, the second call would come an
    // hour later.
    EXPECT_TRUE(waitUntil([&] { return log.count(repeating) >= 5; }));
    manager.stop();
}

TEST(TimerManagerTest, StopAbandonsCallsItHasNotSeenBegin)
{
    CallLog log;
    Gate hold;
    Gate blocking;
    TimerManager manager;
    manager.start();
    manager.setTimer(&Gate::onTimer, &hold, 0, false);
    hold.entered.wait();
    // Both due in the next pass; the first blocks while the owner stops.
    manager.setTimer(&Gate::onTimer, &blocking, 0, false);
    const uint64_t later = manager.setTimer(&CallLog::onTimer, &log, 0, false);
    hold.release.notify();
    blocking.entered.wait();
    // The stop runs on its own thread, because this one has to stay free to release the gate that
    // the callback is blocked on.
    std::thread stopper([&] { manager.stop(); });
    // The gate may open only once the manager reports that it is stopping; opened sooner, the pass
    // could move on to the next timer before the stop took effect.
    ASSERT_TRUE(waitUntil([&] { return !manager.isRunning(); }));
    blocking.release.notify();
    stopper.join();
    EXPECT_EQ(log.count(later), 0u) << "a call began after stop";
    EXPECT_EQ(manager.timerCount(), 0u);
    manager.cancelTimer(later);  // unknown by now: harmless
    manager.restartTimer(later);
}

} // namespace
