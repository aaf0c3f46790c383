#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/TimerQueue.hpp"
#include "tests/runtime/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using TimerTestSupport::waitUntil;

TEST(DelayedTaskTest, ZeroDelayRunsOnTheWorkerNotTheCaller)
{
    TaskExecutor executor("delayQ");
    executor.start();
    std::atomic<TaskExecutor*> ranOn{nullptr};
    std::atomic<bool> done{false};
    std::thread::id ranThread;
    ASSERT_TRUE(executor.submitDelayed("now", 0, [&] {
        ranThread = std::this_thread::get_id();
        ranOn = TaskExecutor::current();
        done = true;
    }));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(ranOn.load(), &executor);
    EXPECT_NE(ranThread, std::this_thread::get_id());
}

TEST(DelayedTaskTest, TasksRunInDeadlineOrderNotSubmissionOrder)
{
    TaskExecutor executor("delayQ");
    executor.start();
    Journal order;
    ASSERT_TRUE(executor.submitDelayed("late", 200, [&] { order.add("200"); }));
    ASSERT_TRUE(executor.submitDelayed("early", 100, [&] { order.add("100"); }));
    ASSERT_TRUE(executor.submitDelayed("first", 0, [&] { order.add("0"); }));
    ASSERT_TRUE(waitUntil([&] { return order.entries().size() == 3; }));
    EXPECT_EQ(order.entries(), (std::vector<std::string>{"0", "100", "200"}));
}

// Delays of centuries and more wait: wrapped round past the clock's range,
// their deadlines would lie in the past and run them at once.
TEST(DelayedTaskTest, DelayBeyondTheClockRangeNeverFallsDue)
{
    TaskExecutor executor("delayQ");
    executor.start();
    Journal order;
    ASSERT_TRUE(executor.submitDelayed("largest", std::numeric_limits<int64_t>::max(), [&] { order.add("largest"); }));
    ASSERT_TRUE(executor.submitDelayed("centuries", int64_t{1} << 44, [&] { order.add("centuries"); }));
    ASSERT_TRUE(executor.submitDelayed("now", 0, [&] { order.add("now"); }));
    ASSERT_TRUE(waitUntil([&] { return !order.entries().empty(); }));
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_EQ(order.entries(), (std::vector<std::string>{"now"}));
}

TEST(DelayedTaskTest, StopAbortsPendingTasksAndDestroysThemUnrun)
{
    TaskExecutor executor("delayQ");
    executor.start();
    std::atomic<bool> ran{false};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    ASSERT_TRUE(executor.submitDelayed("tenSeconds", 10000, [&ran, token] { ran = true; }));
    token.reset();
    EXPECT_FALSE(alive.expired());  // held by the pending entry
    executor.stop();
    EXPECT_TRUE(alive.expired());   // destroyed by the stop, not leaked
    EXPECT_FALSE(ran.load());
    // Stopped: refused without counting; started again: a fresh delay line.
    EXPECT_FALSE(executor.submitDelayed("late", 0, [] {}));
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 0u);
    executor.start();
    std::atomic<bool> again{false};
    ASSERT_TRUE(executor.submitDelayed("again", 0, [&again] { again = true; }));
    ASSERT_TRUE(waitUntil([&] { return again.load(); }));
    EXPECT_FALSE(ran.load());
}

// A task closure that can hold the thread moving it: the move numbered
// `holdAtMove` (counted from the first) waits until released.  A counting
// run finds how many moves a submission makes; the next move after those
// is the timer thread's hand-over of the falling-due task to its executor,
// after the executor's running check and before the task is queued.
struct MoveGate
{
    std::atomic<int> moves{0};
    int holdAtMove = 0;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::atomic<int> destroyed{0};
};

struct GatedTask
{
    explicit GatedTask(MoveGate& g) : gate(&g), counter(g.destroyed) {}
    GatedTask(GatedTask&& other) noexcept
        : gate(std::exchange(other.gate, nullptr)), counter(std::move(other.counter))
    {
        if (gate != nullptr && gate->moves.fetch_add(1) + 1 == gate->holdAtMove) {
            gate->holding = true;
            while (!gate->released.load()) {
                std::this_thread::yield();
            }
        }
    }
    GatedTask(const GatedTask&) = delete;
    GatedTask& operator=(const GatedTask&) = delete;
    GatedTask& operator=(GatedTask&&) = delete;
    void operator()() const {}
    MoveGate* gate;
    DestroyCounter counter;
};

TEST(DelayedTaskTest, ATaskFallingDueAsTheExecutorStopsIsNotLeftQueuedBehindTheStop)
{
    // Declared before the executor: whatever the executor still holds at
    // its destruction must find them alive.
    MoveGate probe;
    MoveGate gate;
    TaskExecutor executor("dueAtStopQ");
    executor.start();
    ASSERT_TRUE(executor.submitDelayed("probe", 3600 * 1000, GatedTask(probe)));
    gate.holdAtMove = probe.moves.load() + 1;
    ASSERT_TRUE(executor.submitDelayed("due", 0, GatedTask(gate)));
    ASSERT_TRUE(waitUntil([&] { return gate.holding.load(); }));

    // The stop begins while the timer thread holds the task between the
    // running check and the queue; the hold lasts until the stop has had
    // every chance to clear its queues first.
    std::thread stopper([&] { executor.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.released = true;
    stopper.join();
    // Left queued, the task would run after the next start.
    EXPECT_EQ(gate.destroyed.load(), 1);
    EXPECT_EQ(probe.destroyed.load(), 1);
    std::atomic<bool> fresh{false};
    executor.start();
    ASSERT_TRUE(executor.submitDelayed("fresh", 0, [&fresh] { fresh = true; }));
    ASSERT_TRUE(waitUntil([&] { return fresh.load(); }));
    EXPECT_EQ(executor.getStatistics().opsExecuted, 1u);
}

TEST(DelayedTaskTest, TimerQueueShutdownCallsEveryPendingEntryAborted)
{
    Journal order;
    std::atomic<int> normalCalls{0};
    {
        TimerQueue queue("timerQ");
        queue.add(10000, [&](bool aborted) { order.add(aborted ? "10000 aborted" : "10000 ran"); });
        queue.add(20000, [&](bool aborted) { order.add(aborted ? "20000 aborted" : "20000 ran"); });
        queue.add(0, [&](bool aborted) {
            order.add(aborted ? "0 aborted" : "0 ran");
            ++normalCalls;
        });
        ASSERT_TRUE(waitUntil([&] { return normalCalls.load() == 1; }));
        EXPECT_EQ(queue.size(), 2u);
    }
    const std::vector<std::string> entries = order.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "0 ran");
    // Both pending entries are called once, aborted (their order is not promised).
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "10000 aborted"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "20000 aborted"), 1);
}

TEST(DelayedTaskTest, TimerThreadCarriesTheExecutorName)
{
    std::atomic<bool> done{false};
    char name[16] = {};
    {
        TimerQueue queue("apiCallQ");
        queue.add(0, [&](bool) {
            PlatformGetThreadName(name, sizeof(name));
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    }
    EXPECT_STREQ(name, "apiCallQ");
}

TEST(DelayedTaskTest, FrontFlagJumpsTheQueueWhenDue)
{
    TaskExecutor executor("delayQ");
    executor.setCountByName(true);
    executor.start();
    Journal order;
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", [&gate] { gate.wait(); }));
    gate.waitEntered();
    ASSERT_TRUE(executor.submit("a", [&] { order.add("a"); }));
    ASSERT_TRUE(executor.submit("b", [&] { order.add("b"); }));
    ASSERT_TRUE(executor.submitDelayed("urgent", 0, [&] { order.add("urgent"); }, TaskExecutor::kToFront));
    // Counted by name once the delay line has handed it to the queue.
    ASSERT_TRUE(waitUntil([&] { return executor.getFunctionCounts().count("urgent") == 1; }));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return order.entries().size() == 3; }));
    EXPECT_EQ(order.entries(), (std::vector<std::string>{"urgent", "a", "b"}));
}

TEST(DelayedTaskTest, BoundedTaskFallingDueOnAFullQueueIsRefusedAndCounted)
{
    TaskExecutor executor("delayQ");
    executor.setMaxQueueDepth(3);
    executor.setCountByName(true);
    executor.start();
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", [&gate] { gate.wait(); }));
    gate.waitEntered();
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(executor.submit("filler", [] {}));
    }
    std::atomic<bool> ran{false};
    ASSERT_TRUE(executor.submitDelayed("bounded", 0, [&ran] { ran = true; }, TaskExecutor::kBounded));
    ASSERT_TRUE(waitUntil([&] { return executor.getStatistics().normalPriorityQueueFailures == 1; }));
    gate.open();
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(executor.getFunctionCounts().count("bounded"), 0u);
}

TEST(DelayedTaskTest, NameIsCopiedAtSubmission)
{
    TaskExecutor executor("delayQ");
    executor.setCountByName(true);
    executor.start();
    std::atomic<bool> ran{false};
    {
        std::string temporary = "pacer.drainLane";
        ASSERT_TRUE(executor.submitDelayed(temporary.c_str(), 10, [&ran] { ran = true; }));
        temporary.assign(temporary.size(), 'x');
    }
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_EQ(executor.getFunctionCounts().count("pacer.drainLane"), 1u);
}
