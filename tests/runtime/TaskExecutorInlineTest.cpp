// A task run inline on the submitting thread while the executor sleeps: it
// runs as the executor's own task, what is submitted meanwhile waits for it,
// an executor with anything to do takes the task as a plain submission, and
// the executor may go the moment the task's effects are seen.

#include "runtime/Platform.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/LogCapture.hpp"
#include "tests/runtime/TimerTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::currentThreadId;
using TimerTestSupport::waitUntil;

namespace
{

pid_t workerOf(TaskExecutor& executor)
{
    std::atomic<pid_t> tid{0};
    EXPECT_TRUE(executor.submitAndWait("tid", [&tid] { tid = currentThreadId(); }));
    return tid.load();
}

// Waits until the worker has given up its look-out and sleeps: only then
// may a task run inline.
void waitAsleep(pid_t worker)
{
    ASSERT_TRUE(TimerTestSupport::waitFutexAsleep(worker)) << "the worker never slept";
}

std::string threadNameForLogs()
{
    char name[16];
    PlatformGetThreadName(name, sizeof(name));
    return name;
}

} // namespace

TEST(TaskExecutorInlineTest, AnIdleExecutorRunsTheTaskOnTheCallerAsItsOwn)
{
    TaskExecutor executor("inlineQ");
    executor.setCountByName(true);
    ASSERT_TRUE(executor.start());
    const pid_t worker = workerOf(executor);
    // Counted once the worker sleeps: its way into its first sleep may
    // count a wake-up of its own.
    waitAsleep(worker);
    const TaskExecutor::Statistics before = executor.getStatistics();
    PlatformSetThreadName("caller");

    pid_t ranOn = 0;
    TaskExecutor* currentInside = nullptr;
    std::string logNameInside;
    std::string kernelNameInside;
    std::string activeInside;
    bool idleInside = true;
    bool nestedWait = true;
    EXPECT_TRUE(executor.submitOrRunIfIdle("tick", [&] {
        ranOn = currentThreadId();
        currentInside = TaskExecutor::current();
        logNameInside = threadNameForLogs();
        kernelNameInside = TimerTestSupport::kernelThreadName();
        activeInside = executor.getActiveTaskName();
        idleInside = executor.isIdle();
        // Only this run could run the marker: refused, never a wait.
        nestedWait = executor.submitAndWait("nested", [] {});
    }));

    EXPECT_EQ(currentThreadId(), ranOn);
    EXPECT_EQ(&executor, currentInside);
    EXPECT_EQ("inlineQ", logNameInside);
    EXPECT_EQ("caller", kernelNameInside) << "the loan is for log headers only";
    EXPECT_EQ("tick", activeInside);
    EXPECT_FALSE(idleInside);
    EXPECT_FALSE(nestedWait);
    // Everything is the caller's own again.
    EXPECT_EQ(nullptr, TaskExecutor::current());
    EXPECT_EQ("caller", threadNameForLogs());
    EXPECT_EQ("", executor.getActiveTaskName());
    EXPECT_TRUE(executor.isIdle());
    const TaskExecutor::Statistics after = executor.getStatistics();
    EXPECT_EQ(before.opsExecuted + 1, after.opsExecuted) << "booked as one task";
    EXPECT_EQ(before.wakeUps, after.wakeUps) << "the worker slept through it";
    EXPECT_EQ(1u, executor.getFunctionCounts()["tick"]);
    executor.stop();
}

// Tasks submitted during an inline run, by the run itself and by other
// threads, wait for it and then run on the worker in the order submitted.
TEST(TaskExecutorInlineTest, TasksSubmittedDuringAnInlineRunRunAfterItInOrder)
{
    TaskExecutor executor("inlineQ");
    ASSERT_TRUE(executor.start());
    const pid_t worker = workerOf(executor);
    waitAsleep(worker);
    Journal journal;
    std::atomic<int> onWorker{0};
    auto entry = [&](const char* name) {
        return [&journal, &onWorker, worker, name] {
            journal.add(name);
            if (currentThreadId() == worker) {
                ++onWorker;
            }
        };
    };
    pid_t ranOn = 0;
    ASSERT_TRUE(executor.submitOrRunIfIdle("tick", [&] {
        ranOn = currentThreadId();
        journal.add("tick-begins");
        ASSERT_TRUE(executor.submit("a", entry("a")));
        ASSERT_TRUE(executor.submit("b", entry("b"), TaskExecutor::kLowPriority));
        std::thread other([&] { EXPECT_TRUE(executor.submit("c", entry("c"))); });
        other.join();
        // The worker, woken by the submissions, has every chance to run
        // one before the tick ends; it must wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        journal.add("tick-ends");
    }));
    ASSERT_EQ(currentThreadId(), ranOn);
    ASSERT_TRUE(executor.submitAndWait("drainLow", [] {}, TaskExecutor::kLowPriority));
    EXPECT_EQ((std::vector<std::string>{"tick-begins", "tick-ends", "a", "c", "b"}), journal.entries());
    EXPECT_EQ(3, onWorker.load());
    executor.stop();
}

// A delayed task falling due during an inline run is queued, not lost, and
// runs after the run.
TEST(TaskExecutorInlineTest, ADelayedTaskDueDuringAnInlineRunRunsAfterIt)
{
    TaskExecutor executor("inlineQ");
    ASSERT_TRUE(executor.start());
    waitAsleep(workerOf(executor));
    Journal journal;
    std::atomic<int> delayedRuns{0};
    pid_t ranOn = 0;
    ASSERT_TRUE(executor.submitOrRunIfIdle("tick", [&] {
        ranOn = currentThreadId();
        ASSERT_TRUE(executor.submitDelayed("late", 1, [&] {
            ++delayedRuns;
            journal.add("late");
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        journal.add("tick-ends");
    }));
    ASSERT_EQ(currentThreadId(), ranOn);
    ASSERT_TRUE(waitUntil([&] { return delayedRuns.load() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"tick-ends", "late"}), journal.entries());
    executor.stop();
    EXPECT_EQ(1, delayedRuns.load());
}

// An executor with anything to do, or that is not open, takes the task as
// submit would: on its worker, after what came first, or not at all.
TEST(TaskExecutorInlineTest, AnExecutorThatIsNotIdleTakesTheSubmitPath)
{
    struct Case
    {
        const char* name;
        // Puts the executor in the case's state; returns what undoes it.
        std::function<std::function<void()>(TaskExecutor&, Gate&)> arrange;
        bool accepted;
        bool runs;
    };
    const Case cases[] = {
        {"a task running",
         [](TaskExecutor& executor, Gate& gate) -> std::function<void()> {
             EXPECT_TRUE(executor.submit("gate", [&gate] { gate.wait(); }));
             gate.waitEntered();
             return [&gate] { gate.open(); };
         },
         true, true},
        {"stopped",
         [](TaskExecutor& executor, Gate&) -> std::function<void()> {
             executor.stop();
             return [] {};
         },
         false, false},
        {"not accepting",
         [](TaskExecutor& executor, Gate&) -> std::function<void()> {
             executor.setAccepting(false);
             return [&executor] { executor.setAccepting(true); };
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        TaskExecutor executor("inlineQ");
        OpenOnExit opener(gate);
        ASSERT_TRUE(executor.start());
        const pid_t worker = workerOf(executor);
        waitAsleep(worker);
        const std::function<void()> undo = c.arrange(executor, gate);
        std::atomic<pid_t> ranOn{0};
        EXPECT_EQ(c.accepted, executor.submitOrRunIfIdle("tick", [&ranOn] { ranOn = currentThreadId(); }));
        EXPECT_EQ(0, ranOn.load()) << "ran on the caller";
        undo();
        if (executor.isRunning()) {
            ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
        }
        EXPECT_EQ(c.runs ? worker : 0, ranOn.load());
    }

    // A worker's thread belongs to its own queue: from another executor's
    // task the task is queued, though this executor sleeps.
    TaskExecutor executor("inlineQ");
    TaskExecutor other("otherQ");
    ASSERT_TRUE(executor.start());
    ASSERT_TRUE(other.start());
    const pid_t worker = workerOf(executor);
    waitAsleep(worker);
    std::atomic<pid_t> ranOn{0};
    ASSERT_TRUE(other.submitAndWait("hand", [&] {
        EXPECT_TRUE(executor.submitOrRunIfIdle("tick", [&ranOn] { ranOn = currentThreadId(); }));
    }));
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_EQ(worker, ranOn.load());
}

// A caller that rules out waits on its own queue lets another executor's
// worker run the task inline: as the idle executor's task on that worker,
// which is its own queue's worker again afterwards.  The executor's own
// worker still queues it, and a queued task keeps its tag.
TEST(TaskExecutorInlineTest, AnotherExecutorsWorkerRunsInlineOnlyWhenItsCallerAllowsIt)
{
    using From = TaskExecutor::InlineFrom;
    TaskExecutor executor("inlineQ");
    TaskExecutor other("otherQ");
    ASSERT_TRUE(executor.start());
    ASSERT_TRUE(other.start());
    const pid_t worker = workerOf(executor);
    const pid_t otherWorker = workerOf(other);
    waitAsleep(worker);

    std::atomic<pid_t> ranOn{0};
    TaskExecutor* currentInside = nullptr;
    TaskExecutor* currentAfter = nullptr;
    ASSERT_TRUE(other.submitAndWait("hand", [&] {
        EXPECT_TRUE(executor.submitOrRunIfIdle(
            "tick",
            [&] {
                ranOn = currentThreadId();
                currentInside = TaskExecutor::current();
            },
            nullptr, From::anyWorker));
        currentAfter = TaskExecutor::current();
    }));
    EXPECT_EQ(otherWorker, ranOn.load());
    EXPECT_EQ(&executor, currentInside);
    EXPECT_EQ(&other, currentAfter);

    // Held at real time: a normal-priority worker would hold its clock off
    // whenever preempted, so only a worker held so too runs it inline.
    executor.holdRealTime();
    for (const bool otherHeld : {false, true}) {
        SCOPED_TRACE(otherHeld ? "both held" : "only the executor held");
        if (otherHeld) {
            other.holdRealTime();
        }
        ASSERT_TRUE(other.submitAndWait("settle", [] {}));
        waitAsleep(worker);
        ranOn = 0;
        ASSERT_TRUE(other.submitAndWait("hand", [&] {
            EXPECT_TRUE(executor.submitOrRunIfIdle("tick", [&] { ranOn = currentThreadId(); }, nullptr,
                                                   From::anyWorker));
        }));
        ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
        EXPECT_EQ(otherHeld ? otherWorker : worker, ranOn.load());
    }
    // A thread of no queue (a device's own thread) may be preempted as
    // easily: it submits too while the executor is held.
    ranOn = 0;
    waitAsleep(worker);
    std::thread plain([&] {
        EXPECT_TRUE(executor.submitOrRunIfIdle("tick", [&] { ranOn = currentThreadId(); }, nullptr,
                                               From::anyWorker));
    });
    plain.join();
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_EQ(worker, ranOn.load());
    other.releaseRealTime();
    executor.releaseRealTime();
    waitAsleep(worker);

    // Its own worker: queued behind the running task, never run nested.
    ranOn = 0;
    std::atomic<bool> queuedFirst{false};
    ASSERT_TRUE(executor.submitAndWait("own", [&] {
        EXPECT_TRUE(executor.submitOrRunIfIdle("tick", [&] { ranOn = currentThreadId(); }, nullptr,
                                               From::anyWorker));
        queuedFirst = ranOn.load() == 0;
    }));
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_TRUE(queuedFirst.load());
    EXPECT_EQ(worker, ranOn.load());

    // Busy: the task is queued with its tag, and goes with the tag.
    int owner = 0;
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    ASSERT_TRUE(executor.submit("hold", [&] {
        holding = true;
        while (!release.load()) {
            std::this_thread::yield();
        }
    }));
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    std::atomic<bool> tagged{false};
    ASSERT_TRUE(other.submitAndWait("hand", [&] {
        EXPECT_TRUE(executor.submitOrRunIfIdle("tagged", [&] { tagged = true; }, &owner, From::anyWorker));
    }));
    executor.removeTasksWithTag(&owner);
    release = true;
    ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    EXPECT_FALSE(tagged.load());
}

// The executor may be stopped and destroyed as soon as an inline task's
// effects are seen: the runner touches nothing of it after letting go.
// Under the sanitizers, any later touch is a use after free.
TEST(TaskExecutorInlineTest, AnExecutorDestroyedRightAfterAnInlineRunIsNotTouchedAgain)
{
    constexpr int kRounds = 60;
    int inlineRuns = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto executor = std::make_unique<TaskExecutor>("inlineQ");
        executor->setSlowThresholdMs(1000);
        ASSERT_TRUE(executor->start());
        waitAsleep(workerOf(*executor));
        std::atomic<bool> ran{false};
        std::atomic<pid_t> ranOn{0};
        std::atomic<pid_t> runnerTid{0};
        TaskExecutor* raw = executor.get();
        std::thread runner([raw, &ran, &ranOn, &runnerTid] {
            runnerTid = currentThreadId();
            raw->submitOrRunIfIdle("tick", [&ran, &ranOn] {
                ranOn = currentThreadId();
                ran.store(true, std::memory_order_release);
            });
        });
        while (!ran.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        executor.reset();
        runner.join();
        inlineRuns += ranOn.load() == runnerTid.load() ? 1 : 0;
    }
    EXPECT_EQ(kRounds, inlineRuns);
}
