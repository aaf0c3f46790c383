#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/LogCapture.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

// Parks the worker on a gate and waits until it is parked.
void park(TaskExecutor& executor, Gate& gate, int flags = 0)
{
    ASSERT_TRUE(executor.submit("gate", [&gate] { gate.wait(); }, flags));
    gate.waitEntered();
}

// Waits until every task queued so far has run: a marker at the back of
// each queue (normal tasks run first, so the low marker comes last).
void drain(TaskExecutor& executor)
{
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    ASSERT_TRUE(executor.submitAndWait("drainLow", [] {}, TaskExecutor::kLowPriority));
}

// Runs body(t) for t = 0 .. count-1, each on a thread of its own, and joins them.
template <typename Body>
void onThreads(int count, Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace

TEST(TaskExecutorTest, RefusesAndCountsSubmissionsWhenNotRunning)
{
    TaskExecutor executor("idleQ");
    bool ran = false;
    EXPECT_FALSE(executor.submit("a", [&ran] { ran = true; }));
    EXPECT_FALSE(executor.submit("b", [&ran] { ran = true; }, TaskExecutor::kLowPriority));
    EXPECT_FALSE(executor.submit("c", [&ran] { ran = true; }, TaskExecutor::kLowPriority | TaskExecutor::kBounded));
    EXPECT_FALSE(executor.submitAndWait("d", [&ran] { ran = true; }));
    EXPECT_FALSE(executor.submitDelayed("e", 0, [&ran] { ran = true; }));
    const TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.normalPriorityQueueFailures, 2u);  // a and d; delayed is not counted
    EXPECT_EQ(stats.lowPriorityQueueFailures, 2u);
    EXPECT_FALSE(ran);
}

TEST(TaskExecutorTest, BoundedSubmissionsAreRefusedAtTheDepthLimit)
{
    struct Case
    {
        int flags;
        uint64_t queued;  // tasks already waiting in the chosen queue
        bool andWait;
        bool accepted;
    };
    const Case cases[] = {
        {TaskExecutor::kBounded, 511, false, true},
        {TaskExecutor::kBounded, 512, false, false},
        {0, 512, false, true},  // unbounded ignores the limit
        {TaskExecutor::kBounded | TaskExecutor::kLowPriority, 512, false, false},
        {TaskExecutor::kBounded | TaskExecutor::kLowPriority, 511, false, true},
        // submitAndWait needs room for the task and its completion marker.
        {TaskExecutor::kBounded, 510, true, true},
        {TaskExecutor::kBounded, 511, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " queued " + std::to_string(c.queued));
        TaskExecutor executor("boundQ");
        executor.setCountByName(true);
        executor.start();
        Gate gate;
        park(executor, gate);
        const int queueFlag = c.flags & TaskExecutor::kLowPriority;
        for (uint64_t n = 0; n < c.queued; ++n) {
            ASSERT_TRUE(executor.submit("filler", [] {}, queueFlag));
        }
        bool result = false;
        std::thread waiter;
        if (c.andWait) {
            if (c.accepted) {
                // Accepted: the call blocks until the gate opens.
                waiter = std::thread([&] { result = executor.submitAndWait("waited", [] {}, c.flags); });
                ASSERT_TRUE(waitUntil([&] { return executor.getFunctionCounts().count("waited.submitAndWait") == 1; }));
            } else {
                result = executor.submitAndWait("waited", [] {}, c.flags);
            }
        } else {
            result = executor.submit("probe", [] {}, c.flags);
        }
        gate.open();
        if (waiter.joinable()) {
            waiter.join();
        }
        EXPECT_EQ(result, c.accepted);
        const TaskExecutor::Statistics stats = executor.getStatistics();
        const uint64_t failures = queueFlag != 0 ? stats.lowPriorityQueueFailures : stats.normalPriorityQueueFailures;
        EXPECT_EQ(failures, c.accepted ? 0u : 1u);
        executor.stop();
    }
}

TEST(TaskExecutorTest, FrontFlagRunsBeforeWaitingTasksButAfterTheTaskInProgress)
{
    TaskExecutor executor("frontQ");
    executor.start();
    Journal journal;
    Gate gate;
    ASSERT_TRUE(executor.submit("gate", [&] {
        gate.wait();
        journal.add("gate");
    }));
    gate.waitEntered();
    ASSERT_TRUE(executor.submit("a", [&] { journal.add("a"); }));
    ASSERT_TRUE(executor.submit("b", [&] { journal.add("b"); }));
    ASSERT_TRUE(executor.submit("front", [&] { journal.add("front"); }, TaskExecutor::kToFront));
    ASSERT_TRUE(executor.submit("low", [&] { journal.add("low"); }, TaskExecutor::kLowPriority));
    ASSERT_TRUE(executor.submit("lowFront", [&] { journal.add("lowFront"); },
                                TaskExecutor::kLowPriority | TaskExecutor::kToFront));
    gate.open();
    drain(executor);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"gate", "front", "a", "b", "lowFront", "low"}));
}

TEST(TaskExecutorTest, NormalBurstGivesWaitingLowTasksATurnEveryFiftyTasks)
{
    TaskExecutor executor("burstQ");
    executor.start();
    Journal journal;
    Gate gate;
    // A low gate leaves the burst allowance full when the queued tasks start.
    park(executor, gate, TaskExecutor::kLowPriority);
    for (int n = 0; n < 200; ++n) {
        ASSERT_TRUE(executor.submit("n", [&] { journal.add("N"); }));
    }
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(executor.submit("l", [&] { journal.add("L"); }, TaskExecutor::kLowPriority));
    }
    gate.open();
    drain(executor);

    std::vector<std::string> expected;
    for (int round = 0; round < 4; ++round) {
        expected.insert(expected.end(), 50, "N");
        expected.push_back("L");
    }
    expected.push_back("L");  // only low tasks left: back to back
    EXPECT_EQ(journal.entries(), expected);
}

TEST(TaskExecutorTest, SpentBurstLetsALowTaskGoFirst)
{
    TaskExecutor executor("burstQ");
    executor.start();
    // 60 normal tasks with no low task waiting use the allowance up.
    for (int n = 0; n < 60; ++n) {
        ASSERT_TRUE(executor.submit("warm", [] {}));
    }
    // A normal marker only: a low one would restore the allowance.
    ASSERT_TRUE(executor.submitAndWait("warmed", [] {}));
    Journal journal;
    Gate gate;
    park(executor, gate);
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(executor.submit("n", [&] { journal.add("N"); }));
    }
    ASSERT_TRUE(executor.submit("l", [&] { journal.add("L"); }, TaskExecutor::kLowPriority));
    gate.open();
    drain(executor);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"L", "N", "N", "N"}));
}

TEST(TaskExecutorTest, SubmitAndWaitReturnsAfterTheTasksEffectsAreVisible)
{
    TaskExecutor executor("waitQ");
    executor.setCountByName(true);
    executor.start();
    // Plain (non-atomic) state: a missing happens-before shows under TSan.
    int result = 0;
    for (int round = 1; round <= 50; ++round) {
        ASSERT_TRUE(executor.submitAndWait("compute", [&result, round] { result = round * 3; }));
        ASSERT_EQ(result, round * 3);
    }
    ASSERT_TRUE(executor.submitAndWait(nullptr, [] {}));
    const std::map<std::string, uint64_t> counts = executor.getFunctionCounts();
    EXPECT_EQ(counts.at("compute"), 50u);
    EXPECT_EQ(counts.at("compute.submitAndWait"), 50u);
    EXPECT_EQ(counts.at("?"), 1u);
    EXPECT_EQ(counts.at("unknown.submitAndWait"), 1u);
}

TEST(TaskExecutorTest, SubmitAndWaitIsFalseWhenTheExecutorDoesNotAccept)
{
    TaskExecutor executor("closedQ");
    executor.start();
    executor.setAccepting(false);
    bool ran = false;
    EXPECT_FALSE(executor.submitAndWait("never", [&ran] { ran = true; }));
    // Plain submit keeps its quiet drop for components winding down.
    EXPECT_TRUE(executor.submit("dropped", [&ran] { ran = true; }));
    EXPECT_TRUE(executor.submitDelayed("dropped", 0, [&ran] { ran = true; }));
    executor.setAccepting(true);
    drain(executor);
    EXPECT_FALSE(ran);
    const TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.normalPriorityQueueFailures, 0u);
}

TEST(TaskExecutorTest, SubmitAndWaitOnItsOwnWorkerIsRefusedInsteadOfHanging)
{
    TaskExecutor executor("selfQ");
    executor.start();
    bool inner = true;
    ASSERT_TRUE(executor.submitAndWait("outer", [&] { inner = executor.submitAndWait("inner", [] {}); }));
    EXPECT_FALSE(inner);
}

TEST(TaskExecutorTest, WaiterWhoseTaskIsDestroyedUnrunIsReleasedWithFalse)
{
    enum class Removal
    {
        byTag,
        clearPending,
        stop,
    };
    for (Removal removal : {Removal::byTag, Removal::clearPending, Removal::stop}) {
        SCOPED_TRACE(static_cast<int>(removal));
        // Made before the executor, so it outlives the worker parked on it:
        // once opened, the worker may still be leaving its wait when the
        // round ends.
        Gate gate;
        TaskExecutor executor("dropQ");
        executor.setCountByName(true);
        executor.start();
        park(executor, gate);
        int owner = 0;
        std::atomic<bool> ran{false};
        std::atomic<int> destroyed{0};
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            result = executor.submitAndWait("victim", [&ran, token = DestroyCounter(destroyed)] { ran = true; }, 0,
                                            &owner)
                         ? 1
                         : 0;
        });
        ASSERT_TRUE(waitUntil([&] { return executor.getFunctionCounts().count("victim.submitAndWait") == 1; }));
        std::thread stopper;
        switch (removal) {
        case Removal::byTag:
            executor.removeTasksWithTag(&owner);
            break;
        case Removal::clearPending:
            executor.clearPendingTasks();
            break;
        case Removal::stop:
            // stop lets the parked task finish, then destroys the queue.
            stopper = std::thread([&] { executor.stop(); });
            ASSERT_TRUE(waitUntil([&] { return !executor.isRunning(); }));
            break;
        }
        gate.open();
        waiter.join();
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_EQ(result.load(), 0);
        EXPECT_FALSE(ran.load());
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST(TaskExecutorTest, WaiterIsNotReleasedWhileItsTaskStillRuns)
{
    // The completion marker is destroyed while the task runs: the caller
    // must wait for the task (which writes to the caller's frame) to end.
    TaskExecutor executor("runQ");
    executor.setCountByName(true);
    executor.start();
    Gate gate;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = executor.submitAndWait("long", [&gate] { gate.wait(); }) ? 1 : 0; });
    gate.waitEntered();
    ASSERT_TRUE(waitUntil([&] { return executor.getFunctionCounts().count("long.submitAndWait") == 1; }));
    executor.clearPendingTasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1);
    gate.open();
    waiter.join();
    EXPECT_EQ(result.load(), 1);  // the task did run
}

// Parks the thread that makes the chosen move of a closure's capture: a
// closure is moved as it is wrapped (the first move) and again into its
// queued record, which submitAndWait fills after its running check and
// before it takes the executor's lock (the second).
struct MoveGate
{
    explicit MoveGate(int parkAt) : parkAt(parkAt) {}
    const int parkAt;
    std::atomic<int> moves{0};
    Gate gate;
};

struct GatedCapture
{
    explicit GatedCapture(MoveGate& gate) : _gate(&gate) {}
    GatedCapture(GatedCapture&& other) noexcept : _gate(other._gate)
    {
        if (_gate != nullptr && _gate->moves.fetch_add(1) + 1 == _gate->parkAt) {
            _gate->gate.wait();
        }
    }
    GatedCapture(const GatedCapture&) = delete;
    MoveGate* _gate;
};

// A stop between submitAndWait's running check and its queuing: the caller
// is refused at once.  Queued after the stop's last clearing, the task would
// wait for a worker that no longer runs, and its caller with it.
TEST(TaskExecutorTest, SubmitAndWaitOverlappingAStopRunsOrIsRefused)
{
    {
        TaskExecutor executor("raceQ");
        executor.start();
        MoveGate moved(2);
        std::atomic<bool> ran{false};
        std::atomic<int> result{-1};
        std::thread caller([&] {
            result = executor.submitAndWait("raced", [&ran, hold = GatedCapture(moved)] { ran = true; }) ? 1 : 0;
        });
        moved.gate.waitEntered();
        executor.stop();
        moved.gate.open();
        const bool returned = waitUntil([&] { return result.load() != -1; });
        EXPECT_TRUE(returned) << "the caller still waits for a task queued after the stop";
        if (!returned) {
            // A start clears what the stop left behind and so releases it.
            executor.start();
        }
        caller.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_FALSE(ran.load());
        EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, returned ? 1u : 0u);
    }

    // Unarranged overlaps: whichever way each falls, a call that returns
    // true ran its task and one that returns false did not.
    TaskExecutor executor("raceQ");
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        executor.start();
        std::atomic<int> ran{0};
        std::atomic<int> accepted{0};
        onThreads(3, [&](int t) {
            if (t == 0) {
                executor.stop();
                return;
            }
            for (int call = 0; call < 4; ++call) {
                if (executor.submitAndWait("racing", [&ran] { ran.fetch_add(1); })) {
                    accepted.fetch_add(1);
                }
            }
        });
        EXPECT_EQ(ran.load(), accepted.load());
    }
}

// A stop that runs whole between submit's running check and its queuing:
// the task must not outlive the stop.  Queued after the stop's last
// clearing, it would hold its captures (references, buffers) until the next
// start, and run never.  Submissions that take the lock (bounded, front)
// fill their record before it, which is where the gate parks them; plain
// ones race the same way through the ring, unarranged below.
TEST(TaskExecutorTest, SubmitOverlappingAStopRunsOrIsDestroyedWithIt)
{
    for (int flags : {TaskExecutor::kBounded, TaskExecutor::kToFront,
                      TaskExecutor::kLowPriority | TaskExecutor::kBounded}) {
        SCOPED_TRACE(flags);
        TaskExecutor executor("raceQ");
        executor.start();
        MoveGate moved(2);
        auto captured = std::make_shared<int>(0);
        std::weak_ptr<int> held = captured;
        std::atomic<bool> ran{false};
        std::thread submitter([&, token = std::move(captured)]() mutable {
            executor.submit(
                "raced", [&ran, token = std::move(token), hold = GatedCapture(moved)] { ran = true; }, flags);
        });
        moved.gate.waitEntered();
        executor.stop();
        moved.gate.open();
        submitter.join();
        EXPECT_TRUE(held.expired()) << "the task queued after the stop still holds its captures";
        EXPECT_FALSE(ran.load());
        executor.start();
        drain(executor);
        EXPECT_FALSE(ran.load()) << "a task submitted before the stop ran after the next start";
    }

    // Unarranged overlaps of plain submissions: once the stop and every
    // submission have returned, each task either ran or was destroyed, and
    // none runs after the next start.
    TaskExecutor executor("raceQ");
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        executor.start();
        auto token = std::make_shared<int>(0);
        std::atomic<int> ran{0};
        std::atomic<int> accepted{0};
        onThreads(3, [&](int t) {
            if (t == 0) {
                executor.stop();
                return;
            }
            for (int call = 0; call < 20; ++call) {
                if (executor.submit("racing", [&ran, token] { ran.fetch_add(1); })) {
                    accepted.fetch_add(1);
                }
            }
        });
        EXPECT_EQ(token.use_count(), 1) << "tasks outlived the stop";
        EXPECT_LE(ran.load(), accepted.load());
        const int ranByStop = ran.load();
        executor.start();
        drain(executor);
        EXPECT_EQ(ran.load(), ranByStop);
        executor.stop();
    }
}

TEST(TaskExecutorTest, RemoveTasksWithTagKeepsOtherTasksInOrder)
{
    TaskExecutor executor("tagQ");
    executor.start();
    Journal journal;
    Gate gate;
    park(executor, gate);
    int ownerA = 0;
    int ownerB = 0;
    std::atomic<int> destroyed{0};
    auto add = [&](const std::string& name, const void* tag, int flags) {
        ASSERT_TRUE(executor.submit("t", [&journal, name, token = DestroyCounter(destroyed)] { journal.add(name); },
                                    flags, tag));
    };
    add("a1", &ownerA, 0);
    add("b1", &ownerB, 0);
    add("a2", &ownerA, TaskExecutor::kLowPriority);
    add("b2", &ownerB, TaskExecutor::kLowPriority);
    add("n1", nullptr, 0);
    add("a3", &ownerA, 0);
    executor.removeTasksWithTag(&ownerA);
    EXPECT_EQ(destroyed.load(), 3);  // destroyed at removal, not later
    gate.open();
    drain(executor);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"b1", "n1", "b2"}));
    EXPECT_EQ(destroyed.load(), 6);
}

TEST(TaskExecutorTest, StopDestroysQueuedTasksUnrunAndStartBeginsAfresh)
{
    TaskExecutor executor("stopQ");
    executor.start();
    Gate gate;
    park(executor, gate);
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(executor.submit("queued", [&ran, token = DestroyCounter(destroyed)] { ++ran; }));
        ASSERT_TRUE(executor.submit("queuedLow", [&ran, token = DestroyCounter(destroyed)] { ++ran; },
                                    TaskExecutor::kLowPriority));
    }
    std::thread stopper([&] { executor.stop(); });
    ASSERT_TRUE(waitUntil([&] { return !executor.isRunning(); }));
    gate.open();
    stopper.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(destroyed.load(), 10);

    executor.start();
    EXPECT_TRUE(executor.isIdle());
    const TaskExecutor::Statistics fresh = executor.getStatistics();
    EXPECT_EQ(fresh.opsExecuted, 0u);
    EXPECT_EQ(fresh.normalPriorityQueueMaxDepth, 0u);
    drain(executor);
    EXPECT_EQ(ran.load(), 0);
}

TEST(TaskExecutorTest, ClosuresThatSubmitFromTheirDestructorDoNotDeadlock)
{
    // The last reference to an owner often lives in a closure; its
    // destructor may post clean-up work to the same executor.
    TaskExecutor executor("dtorQ");
    executor.start();
    std::atomic<int> cleanups{0};
    struct PostsOnDestroy
    {
        TaskExecutor* executor;
        std::atomic<int>* cleanups;
        PostsOnDestroy(TaskExecutor* e, std::atomic<int>* c) : executor(e), cleanups(c) {}
        PostsOnDestroy(PostsOnDestroy&& other) noexcept : executor(other.executor), cleanups(other.cleanups)
        {
            other.executor = nullptr;
        }
        ~PostsOnDestroy()
        {
            if (executor != nullptr) {
                TaskExecutor* target = executor;
                std::atomic<int>* count = cleanups;
                target->submit("cleanup", [count] { ++*count; });
            }
        }
    };
    ASSERT_TRUE(executor.submit("ran", [holder = PostsOnDestroy(&executor, &cleanups)] {}));
    int owner = 0;
    Gate gate;
    park(executor, gate);
    ASSERT_TRUE(executor.submit("removed", [holder = PostsOnDestroy(&executor, &cleanups)] {}, 0, &owner));
    executor.removeTasksWithTag(&owner);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return cleanups.load() == 2; }));
    drain(executor);
}

TEST(TaskExecutorTest, StatisticsTrackDepthsAndExecutionTimes)
{
    ManualClock clock;
    TaskExecutor executor("statQ");
    executor.setClock(&clock);
    executor.start();
    EXPECT_EQ(executor.getStatistics().minExecNanos, 0u);

    Gate gate;
    park(executor, gate);
    // Each task "takes" a known time on the manual clock.
    for (int ms : {5, 2, 9}) {
        ASSERT_TRUE(executor.submit("timed", [&clock, ms] { clock.advanceMs(ms); }));
    }
    for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(executor.submit("low", [] {}, TaskExecutor::kLowPriority));
    }
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
    const TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.opsExecuted, 8u);   // gate, 3 timed, 4 low
    EXPECT_EQ(stats.minExecNanos, 0u);  // the untimed tasks took no manual time
    EXPECT_EQ(stats.maxExecNanos, 9000000u);
    EXPECT_EQ(stats.avgExecNanos, 16000000u / 8u);
    EXPECT_EQ(stats.normalPriorityQueueMaxDepth, 3u);
    EXPECT_EQ(stats.lowPriorityQueueMaxDepth, 4u);
    EXPECT_EQ(stats.normalPriorityQueueDepth, 0u);
    EXPECT_EQ(stats.lowPriorityQueueDepth, 0u);

    // After a restart the first booked time becomes the minimum, however long.
    executor.restart();
    EXPECT_EQ(executor.getStatistics().minExecNanos, 0u);
    ASSERT_TRUE(executor.submit("seven", [&clock] { clock.advanceMs(7); }));
    // A task is counted when it is taken and booked when it ends: wait for both.
    ASSERT_TRUE(waitUntil([&] { return executor.getStatistics().opsExecuted == 1 && executor.isIdle(); }));
    EXPECT_EQ(executor.getStatistics().minExecNanos, 7000000u);
    EXPECT_EQ(executor.getStatistics().maxExecNanos, 7000000u);
}

TEST(TaskExecutorTest, StatisticFieldsCarryTheReportKeys)
{
    std::set<std::string> keys;
    TaskExecutor::Statistics stats;
    uint64_t marker = 1;
    for (const TaskExecutor::StatisticField& field : TaskExecutor::kStatisticFields) {
        keys.insert(field.key);
        stats.*field.value = marker++;
    }
    const std::set<std::string> expected = {
        "lowPriorityQueueDepth", "lowPriorityQueueMaxDepth", "lowPriorityQueueFailures",
        "normalPriorityQueueDepth", "normalPriorityQueueMaxDepth", "normalPriorityQueueFailures",
        "wakeUps", "spuriousWakeups", "opsExecuted", "minExecNanos", "maxExecNanos", "avgExecNanos"};
    EXPECT_EQ(keys, expected);
    // Each key maps to its own member.
    EXPECT_EQ(stats.wakeUps, 7u);
    EXPECT_EQ(stats.avgExecNanos, 12u);
}

TEST(TaskExecutorTest, SlowTaskWarningNamesTheTaskAndTheNumbers)
{
    TestLog::Capture capture;
    ManualClock clock;
    TaskExecutor executor("slowQ");
    executor.setClock(&clock);
    executor.setSlowThresholdMs(100);
    executor.start();
    struct Case
    {
        const char* name;
        int64_t us;
        const char* expected;  // null: nothing logged
    };
    const Case cases[] = {
        {"slowOne", 250000, "execution of 'slowOne' for 250ms exceeded slow execution threshold of 100ms by 150ms"},
        {"almost", 99900, nullptr},
        {"exact", 100000, "execution of 'exact' for 100ms exceeded slow execution threshold of 100ms by 0ms"},
        {nullptr, 300000, "execution of '?' for 300ms exceeded slow execution threshold of 100ms by 200ms"},
    };
    for (const Case& c : cases) {
        ManualClock* clk = &clock;
        const int64_t us = c.us;
        ASSERT_TRUE(executor.submit(c.name, [clk, us] { clk->advanceUs(us); }));
    }
    drain(executor);
    std::vector<std::string> warnings;
    for (const TestLog::Line& line : TestLog::Store::instance().lines()) {
        if (line.level == ILogger::Level::warning && line.tag == "TE") {
            warnings.push_back(line.message());
        }
    }
    // 99.9 ms is booked as 99 whole milliseconds: under the threshold.
    EXPECT_EQ(warnings, (std::vector<std::string>{cases[0].expected, cases[2].expected, cases[3].expected}));
}

TEST(TaskExecutorTest, CountersAndActiveTaskName)
{
    TaskExecutor executor("countQ");
    executor.allocateCounters(2);
    executor.start();
    Gate gate;
    std::string seenActive;
    ASSERT_TRUE(executor.submit("holder", [&gate] { gate.wait(); }));
    gate.waitEntered();
    EXPECT_EQ(executor.getActiveTaskName(), "holder");
    EXPECT_FALSE(executor.isIdle());
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(executor.submit("c0", [] {}, 0, nullptr, 0));
    }
    ASSERT_TRUE(executor.submit("c1", [] {}, 0, nullptr, 1));
    ASSERT_TRUE(executor.submit("beyond", [] {}, 0, nullptr, 7));  // no such slot: not counted
    gate.open();
    drain(executor);
    EXPECT_EQ(executor.getCounter(0), 3u);
    EXPECT_EQ(executor.getCounter(1), 1u);
    EXPECT_EQ(executor.getCounter(7), 0u);
    EXPECT_TRUE(executor.isIdle());
    EXPECT_EQ(executor.getActiveTaskName(), "");
}

TEST(TaskExecutorTest, SystemExecutorNamesAndModes)
{
    struct Case
    {
        const char* name;
        int mode;
        const char* threadName;  // what the kernel keeps (15 characters)
    };
    const Case cases[] = {
        {"engineMainQ", 3, "engineMainQ"},   {"slowIo", 0, "slowIo"},
        {"leafQ", 1, "leafQ"},               {"apiCallQ", 0, "apiCallQ"},
        {"apiNotificationQ", 0, "apiNotification"},
        {"quendSrvMainQ", 0, "quendSrvMainQ"}, {"cmdLauncher", 0, "cmdLauncher"},
        {"liPrxClQ", 0, "liPrxClQ"},         {"stopMonitor", 0, "stopMonitor"},
        {"logger", 0, "logger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskExecutor executor;
        executor.setName(c.name);
        executor.start(c.mode);
        char name[16] = {};
        TaskExecutor* seen = nullptr;
        ASSERT_TRUE(executor.submitAndWait("whoami", [&] {
            PlatformGetThreadName(name, sizeof(name));
            seen = TaskExecutor::current();
        }));
        EXPECT_STREQ(name, c.threadName);
        EXPECT_EQ(seen, &executor);
        EXPECT_EQ(TaskExecutor::current(), nullptr);
        executor.stop();
    }
}

TEST(TaskExecutorTest, DumpQueuesListsTheActiveTaskAndBothQueues)
{
    TestLog::Capture capture;
    TaskExecutor executor("dumpQ");
    executor.start();
    const std::string rule(63, '-');

    executor.dumpQueues();
    EXPECT_EQ(TestLog::messages(), (std::vector<std::string>{rule, "Dumping Queue: dumpQ", rule,
                                                             "Active Lambda: (none)", "Normal Priority Queue",
                                                             "Low Priority Queue", rule}));
    TestLog::Store::instance().clear();

    Gate gate;
    park(executor, gate);
    ASSERT_TRUE(executor.submit("first", [] {}));
    ASSERT_TRUE(executor.submit(nullptr, [] {}));
    ASSERT_TRUE(executor.submit("lowOne", [] {}, TaskExecutor::kLowPriority));
    executor.dumpQueues();
    EXPECT_EQ(TestLog::messages(),
              (std::vector<std::string>{rule, "Dumping Queue: dumpQ", rule, "Active Lambda: gate",
                                        "Normal Priority Queue", "    first", "    ?", "Low Priority Queue",
                                        "    lowOne", rule}));
    gate.open();
    drain(executor);
}

TEST(TaskExecutorTest, DumpFunctionCountsPrintsTheCountedNames)
{
    TestLog::Capture capture;
    const std::string rule(63, '-');
    {
        TaskExecutor executor("countOff");
        executor.start();
        drain(executor);
        executor.dumpFunctionCounts();
        EXPECT_EQ(TestLog::messages(), (std::vector<std::string>{rule, "Dumping Function Counts: countOff", rule, rule}));
    }
    TestLog::Store::instance().clear();
    TaskExecutor executor("countOn");
    executor.setCountByName(true);
    executor.start();
    ASSERT_TRUE(executor.submit("beta", [] {}));
    ASSERT_TRUE(executor.submit("beta", [] {}));
    ASSERT_TRUE(executor.submit("alpha", [] {}));
    drain(executor);
    executor.dumpFunctionCounts();
    std::vector<std::string> expected = {rule, "Dumping Function Counts: countOn", rule};
    for (const auto& [name, count] : std::vector<std::pair<const char*, unsigned long>>{
             {"alpha", 1}, {"beta", 2}, {"drain", 1}, {"drain.submitAndWait", 1}, {"drainLow", 1},
             {"drainLow.submitAndWait", 1}}) {
        char line[80];
        std::snprintf(line, sizeof(line), "    %32s: %lu", name, count);
        expected.push_back(line);
    }
    expected.push_back(rule);
    EXPECT_EQ(TestLog::messages(), expected);
}

TEST(TaskExecutorTest, SmallClosuresStayInline)
{
    // Steady traffic must not allocate: the logger's line task (a pointer,
    // a level and a string) and typical captures fit inline.
    struct LineTask
    {
        void* logger;
        int level;
        std::string line;
        void operator()() {}
    };
    static_assert(TaskExecutor::Function::fitsInline<LineTask>());
    static_assert(TaskExecutor::Function::fitsInline<std::function<void()>>());
    struct Huge
    {
        char bytes[256];
        void operator()() {}
    };
    static_assert(!TaskExecutor::Function::fitsInline<Huge>());
    // Large captures still work, through one allocation.
    TaskExecutor executor("bigQ");
    executor.start();
    Huge huge{};
    huge.bytes[255] = 7;
    char seen = 0;
    ASSERT_TRUE(executor.submitAndWait("huge", [huge, &seen] { seen = huge.bytes[255]; }));
    EXPECT_EQ(seen, 7);
}

// A burst far deeper than the lock-free ring spills behind it; removal,
// the front and the low queue still see every waiting task, and the
// normal queue keeps its order across the spill, twice in a row (the
// second burst reuses what the first one grew).
TEST(TaskExecutorTest, BurstBeyondTheRingKeepsOrderRemovalAndPriorities)
{
    TaskExecutor executor("burstQ");
    executor.start();
    constexpr int kTasks = 20000;
    int owner = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<int> normal;
        std::vector<int> low;
        std::vector<std::string> firsts;
        Gate gate;
        park(executor, gate);
        for (int i = 0; i < kTasks; ++i) {
            // Every third task is the owner's, removed before it can run.
            const void* tag = i % 3 == 0 ? &owner : nullptr;
            ASSERT_TRUE(executor.submit("n", [&normal, i] { normal.push_back(i); }, 0, tag));
            if (i % 1000 == 0) {
                ASSERT_TRUE(executor.submit("l", [&low, i] { low.push_back(i); }, TaskExecutor::kLowPriority));
            }
        }
        ASSERT_TRUE(executor.submit("f", [&firsts, &normal, &low] {
            firsts.push_back(std::to_string(normal.size()) + "/" + std::to_string(low.size()));
        }, TaskExecutor::kToFront));
        const TaskExecutor::Statistics before = executor.getStatistics();
        executor.removeTasksWithTag(&owner);
        gate.open();
        drain(executor);

        std::vector<int> expectedNormal;
        std::vector<int> expectedLow;
        for (int i = 0; i < kTasks; ++i) {
            if (i % 3 != 0) {
                expectedNormal.push_back(i);
            }
            if (i % 1000 == 0) {
                expectedLow.push_back(i);
            }
        }
        EXPECT_EQ(normal, expectedNormal) << "round " << round;
        EXPECT_EQ(low, expectedLow) << "round " << round;
        EXPECT_EQ(firsts, (std::vector<std::string>{"0/0"})) << "round " << round;
        // The spilled tasks counted as waiting when the worker looked.
        EXPECT_GE(executor.getStatistics().normalPriorityQueueMaxDepth, expectedNormal.size()) << "round " << round;
        EXPECT_EQ(executor.getStatistics().opsExecuted - before.opsExecuted,
                  expectedNormal.size() + expectedLow.size() + 1 + 4)  // the front task, the drain tasks
            << "round " << round;
    }
}

// A stop with a burst waiting in and behind the ring destroys all of it unrun.
TEST(TaskExecutorTest, StopDestroysASpilledBurstUnrun)
{
    TaskExecutor executor("spillStopQ");
    executor.start();
    constexpr int kTasks = 10000;
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    Gate gate;
    park(executor, gate);
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(executor.submit("s", [&ran, token = DestroyCounter(destroyed)] { ++ran; }));
    }
    // The gate opens once stop has begun, so the worker leaves after it.
    std::thread opener([&] {
        while (executor.isRunning()) {
            std::this_thread::yield();
        }
        gate.open();
    });
    executor.stop();
    opener.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(destroyed.load(), kTasks);
    EXPECT_TRUE(executor.isIdle());
}

// Submissions handed from thread to thread, each begun only after the one
// before it returned, run in that order, through a full ring and while the
// worker drains what spilled behind it.
TEST(TaskExecutorTest, SubmissionsFromManyThreadsRunInTheOrderTheyWereMade)
{
    TaskExecutor executor("relayQ");
    executor.start();
    constexpr int kThreads = 4;
    constexpr int kTasks = 24000;
    std::vector<int> ran;
    ran.reserve(kTasks);
    Gate gate;
    park(executor, gate);
    std::atomic<int> turn{0};
    onThreads(kThreads, [&](int t) {
        for (int i = t; i < kTasks; i += kThreads) {
            while (turn.load(std::memory_order_acquire) != i) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(executor.submit("r", [&ran, i] { ran.push_back(i); }));
            if (i == kTasks / 2) {
                // The worker starts on the spill while submissions go on.
                gate.open();
            }
            turn.store(i + 1, std::memory_order_release);
        }
    });
    drain(executor);
    ASSERT_EQ(ran.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_EQ(ran[static_cast<size_t>(i)], i);
    }
}

// Producers racing each other: each one's tasks run in its own order, none
// is lost or run twice, across bursts that overflow the ring.
TEST(TaskExecutorTest, RacingProducersEachKeepTheirOrder)
{
    TaskExecutor executor("raceQ");
    executor.start();
    constexpr int kThreads = 4;
    constexpr int kTasks = 15000;
    std::vector<std::vector<int>> ran(kThreads);
    Gate gate;
    park(executor, gate);
    std::atomic<int> submitted{0};
    onThreads(kThreads, [&](int t) {
        for (int i = 0; i < kTasks; ++i) {
            const int flags = i % 7 == 0 ? TaskExecutor::kLowPriority : 0;
            EXPECT_TRUE(executor.submit("p", [&ran, t, i] { ran[static_cast<size_t>(t)].push_back(i); }, flags));
            if (submitted.fetch_add(1) == kThreads * kTasks / 3) {
                gate.open();
            }
        }
    });
    drain(executor);
    std::vector<int> expectedNormal;
    std::vector<int> expectedLow;
    for (int i = 0; i < kTasks; ++i) {
        (i % 7 == 0 ? expectedLow : expectedNormal).push_back(i);
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> normal;
        std::vector<int> low;
        for (int i : ran[static_cast<size_t>(t)]) {
            (i % 7 == 0 ? low : normal).push_back(i);
        }
        EXPECT_EQ(normal, expectedNormal) << "producer " << t;
        EXPECT_EQ(low, expectedLow) << "producer " << t;
    }
}

namespace
{

// The scheduler state of one of this process's threads ('R', 'S', ...).
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

} // namespace

TEST(TaskExecutorTest, AnIdleWorkerSleepsAndEveryPostFromAnotherThreadWakesIt)
{
    TaskExecutor executor("sleeper");
    executor.start();
    std::atomic<pid_t> worker{0};
    ASSERT_TRUE(executor.submitAndWait("tid", [&worker] { worker = static_cast<pid_t>(::syscall(SYS_gettid)); }));
    const uint64_t wakeUpsBefore = executor.getStatistics().wakeUps;
    // Each task is posted only once the worker is blocked: a post racing
    // its fall asleep that went unseen would leave its task unrun here.
    constexpr int kPosts = 25;
    std::atomic<int> ran{0};
    for (int i = 0; i < kPosts; ++i) {
        ASSERT_TRUE(waitUntil([&] { return threadState(worker) == 'S'; })) << "post " << i;
        ASSERT_TRUE(executor.submit("post", [&ran] { ran.fetch_add(1); }));
        ASSERT_TRUE(waitUntil([&] { return ran.load() == i + 1; })) << "post " << i;
    }
    // Every post found it asleep: no spin of its own took any of them.
    EXPECT_GE(executor.getStatistics().wakeUps - wakeUpsBefore, static_cast<uint64_t>(kPosts));
    executor.stop();
}

namespace
{

// Whether the thread is blocked at every one of polls looks, 1 ms apart.
// A worker nothing wakes stays blocked however long one looks; one that is
// woken is running within a wake-up's latency, far less than the looks.
bool staysBlocked(pid_t tid, int polls = 50)
{
    for (int i = 0; i < polls; ++i) {
        if (threadState(tid) != 'S') {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The worker's kernel id, once it has fallen asleep, and its wake-ups so
// far.  The count is read first: the statistics take the lock the worker
// takes on its way to sleep, where it would look asleep for a moment.
pid_t sleepingWorker(TaskExecutor& executor, uint64_t& wakeUps)
{
    std::atomic<pid_t> worker{0};
    EXPECT_TRUE(executor.submitAndWait("tid", [&worker] { worker = static_cast<pid_t>(::syscall(SYS_gettid)); }));
    wakeUps = executor.getStatistics().wakeUps;
    int asleepLooks = 0;
    EXPECT_TRUE(waitUntil([&] {
        asleepLooks = threadState(worker) == 'S' ? asleepLooks + 1 : 0;
        return asleepLooks >= 10;
    }));
    return worker;
}

} // namespace

TEST(TaskExecutorTest, ABatchWakesAWorkerThatAllowsItOnceAsItEndsAndOthersAtOnce)
{
    TaskExecutor held("held");
    held.setWakesHeldInBatches(true);
    held.start();
    TaskExecutor prompt("prompt");
    prompt.start();
    uint64_t wakeUpsBefore = 0;
    const pid_t worker = sleepingWorker(held, wakeUpsBefore);
    // Only the worker touches the order until the count says it is done.
    std::vector<int> order;
    std::atomic<int> ran{0};
    std::atomic<bool> promptRan{false};
    {
        TaskExecutor::WakeBatch batch;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(held.submit("held", [&, i] {
                order.push_back(i);
                ++ran;
            }));
        }
        // An executor that does not allow it is woken as ever.
        ASSERT_TRUE(prompt.submit("prompt", [&promptRan] { promptRan = true; }));
        ASSERT_TRUE(waitUntil([&] { return promptRan.load(); }));
        EXPECT_TRUE(staysBlocked(worker)) << "the held worker was woken inside the batch";
        EXPECT_EQ(0, ran.load());
    }
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 3; }));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    EXPECT_EQ(1u, held.getStatistics().wakeUps - wakeUpsBefore) << "one wake-up for the three tasks";
    prompt.stop();
    held.stop();
}

TEST(TaskExecutorTest, NestedBatchesHoldUntilTheOutermostEndsAndSubmitAndWaitWakesWhatTheyHold)
{
    TaskExecutor held("held");
    held.setWakesHeldInBatches(true);
    held.start();
    TaskExecutor other("other");
    other.start();
    uint64_t wakeUps = 0;
    const pid_t worker = sleepingWorker(held, wakeUps);
    std::atomic<bool> heldRan{false};
    {
        TaskExecutor::WakeBatch outer;
        {
            TaskExecutor::WakeBatch inner;
            ASSERT_TRUE(held.submit("held", [&heldRan] { heldRan = true; }));
        }
        EXPECT_TRUE(staysBlocked(worker)) << "the inner batch's end woke the worker";
        EXPECT_FALSE(heldRan.load());
        // The task waited for needs the held one: without its wake-up first
        // this call would wait for ever.
        bool sawHeld = false;
        ASSERT_TRUE(other.submitAndWait("needsHeld", [&] { sawHeld = waitUntil([&] { return heldRan.load(); }); }));
        EXPECT_TRUE(sawHeld);
    }
    other.stop();
    held.stop();
}
