#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

const std::string kRule(63, '-');

// Moves the manual clock in steps of stepMs, one step per real millisecond,
// until done() holds or limitMs of manual time have passed.  With a healthy
// executor given, each step first waits for it to be idle, so a probe always
// runs before its manual detection time runs out, however slow the machine.
bool advanceUntil(ManualClock& clock, const std::function<bool()>& done, int64_t limitMs,
                  TaskExecutor* healthy = nullptr, int64_t stepMs = 100)
{
    for (int64_t advanced = 0; advanced <= limitMs; advanced += stepMs) {
        if (done()) {
            return true;
        }
        if (healthy != nullptr && !waitUntil([healthy] { return healthy->isIdle(); })) {
            return false;
        }
        clock.advanceMs(stepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TaskExecutor::WatchdogSettings settings(int intervalMs, int hangDetectionMs, bool abortOnHang)
{
    TaskExecutor::WatchdogSettings s;
    s.intervalMs = intervalMs;
    s.hangDetectionMs = hangDetectionMs;
    s.abortOnHang = abortOnHang;
    return s;
}

// Starts an executor on a manual clock with `completed` finished tasks and a
// task "stuckTask" parked on the gate.
void startHung(TaskExecutor& executor, ManualClock& clock, Gate& gate, int completed)
{
    executor.setClock(&clock);
    executor.setCountByName(true);
    executor.start();
    for (int n = 0; n < completed; ++n) {
        ASSERT_TRUE(executor.submit("done", [] {}));
    }
    ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
    ASSERT_TRUE(executor.submit("stuckTask", [&gate] { gate.wait(); }));
    gate.waitEntered();
}

uint64_t probes(TaskExecutor& executor)
{
    const auto counts = executor.getFunctionCounts();
    const auto found = counts.find("watchdogThread");
    return found == counts.end() ? 0 : found->second;
}

} // namespace

TEST(WatchdogTest, PoorSettingsAreCorrected)
{
    struct Case
    {
        int intervalMs;
        int hangDetectionMs;
        int expectedIntervalMs;
        int expectedDetectionMs;
        const char* warning;  // null: nothing logged
    };
    const Case cases[] = {
        {5000, 500, 5000, 2000, nullptr},
        {5000, 3000, 6000, 3000, "watchdog('wdQ') configured poorly, changing to interval of 6000ms with detection of 3000ms"},
        {4000, 2000, 4000, 2000, "watchdog('wdQ') configured poorly, changing to interval of 4000ms with detection of 2000ms"},
        {60000, 2000, 60000, 2000, nullptr},
        // Twice the detection time is past the largest interval.
        {5000, 1073741824, 2147483647, 1073741824,
         "watchdog('wdQ') configured poorly, changing to interval of 2147483647ms with detection of 1073741824ms"},
        {5000, 2147483647, 2147483647, 2147483647,
         "watchdog('wdQ') configured poorly, changing to interval of 2147483647ms with detection of 2147483647ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hangDetectionMs);
        TestLog::Capture capture;
        ManualClock clock;
        TaskExecutor executor("wdQ");
        executor.setClock(&clock);
        executor.start();
        TaskExecutor::WatchdogSettings given = settings(c.intervalMs, c.hangDetectionMs, false);
        given.enabled = false;  // starting switches the check on regardless
        executor.startWatchdog(given);
        const TaskExecutor::WatchdogSettings held = executor.getWatchdogSettings();
        EXPECT_EQ(held.intervalMs, c.expectedIntervalMs);
        EXPECT_EQ(held.hangDetectionMs, c.expectedDetectionMs);
        EXPECT_TRUE(held.enabled);
        EXPECT_EQ(TestLog::countMessages("configured poorly"), c.warning != nullptr ? 1 : 0);
        if (c.warning != nullptr) {
            EXPECT_EQ(TestLog::countMessages(c.warning), 1);
        }
        // A second start while running takes nothing.
        executor.startWatchdog(settings(90000, 9000, true));
        EXPECT_EQ(executor.getWatchdogSettings().intervalMs, c.expectedIntervalMs);
        EXPECT_FALSE(executor.getWatchdogSettings().abortOnHang);
        executor.stop();
    }
}

TEST(WatchdogTest, ConvertsFromAConfigurationRecord)
{
    struct Record  // the shape of the configuration's watchdog record
    {
        bool enabled = true;
        int intervalMs = 7000;
        int hangDetectionMs = 3000;
        bool abortOnHang = false;
        int slowExecutionThresholdMs = 250;
    };
    const TaskExecutor::WatchdogSettings converted = Record();
    EXPECT_EQ(converted.intervalMs, 7000);
    EXPECT_EQ(converted.hangDetectionMs, 3000);
    EXPECT_FALSE(converted.abortOnHang);
    EXPECT_EQ(converted.slowExecutionThresholdMs, 250);
}

TEST(WatchdogTest, ReportsAHungQueueEveryRoundWhileItLasts)
{
    TestLog::Capture capture;
    ManualClock clock;
    Gate gate;
    TaskExecutor executor("wdQ");
    OpenOnExit opener(gate);
    startHung(executor, clock, gate, 2);
    const int64_t startedMs = clock.nowMs();
    executor.startWatchdog(settings(4000, 2000, false));

    // The report's last line is the rule.
    ASSERT_TRUE(advanceUntil(clock, [] { return TestLog::countMessages(kRule) >= 1; }, 60000));
    // One interval to the probe, then the detection time.
    EXPECT_GE(clock.nowMs() - startedMs, 6000);

    std::vector<TestLog::Line> report;
    for (const TestLog::Line& line : TestLog::Store::instance().lines()) {
        if (line.level == ILogger::Level::fatal) {
            report.push_back(line);
        }
    }
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].message(), "watchdog('wdQ') detected hang - depth=1, ops=3, activeOpName='stuckTask'!");
    EXPECT_EQ(report[1].message(), "    No operations on the stack");
    EXPECT_EQ(report[2].message(), kRule);
    EXPECT_EQ(report[0].tag, "TE");
    // Written by the watchdog's own thread.
    EXPECT_NE(report[0].line.find("-          wdQ-WD] F/TE: "), std::string::npos) << report[0].line;

    // Without abort the process lives on and reports again next round.
    ASSERT_TRUE(advanceUntil(clock, [] { return TestLog::countMessages("detected hang") >= 2; }, 60000));

    // Once the queue moves again the reports stop.
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
    const int reports = TestLog::countMessages("detected hang");
    advanceUntil(clock, [] { return false; }, 30000, &executor);
    EXPECT_EQ(TestLog::countMessages("detected hang"), reports);
    EXPECT_GE(probes(executor), 3u);
    executor.stop();
    EXPECT_EQ(TestLog::countMessages("watchdog('wdQ') stopped"), 1);
    EXPECT_EQ(TestLog::countMessages("starting watchdog('wdQ')"), 1);
}

TEST(WatchdogTest, HangReportListsTrackedOperationsNewestFirst)
{
    TestLog::Capture capture;
    ManualClock clock;
    Gate gate;
    TaskExecutor executor("opsQ");
    OpenOnExit opener(gate);
    executor.setClock(&clock);
    executor.start();
    ASSERT_TRUE(executor.submit("tracked", [&gate] {
        TaskExecutor* self = TaskExecutor::current();
        self->pushOperation("Audio.cpp:10");
        self->pushOperation("Mixer.cpp:42");
        gate.wait();
        self->popOperation();
        self->popOperation();
    }));
    gate.waitEntered();
    executor.startWatchdog(settings(4000, 2000, false));
    ASSERT_TRUE(advanceUntil(clock, [] { return TestLog::countMessages(kRule) >= 1; }, 60000));
    std::vector<std::string> report;
    for (const TestLog::Line& line : TestLog::Store::instance().lines()) {
        if (line.level == ILogger::Level::fatal) {
            report.push_back(line.message());
        }
    }
    ASSERT_GE(report.size(), 4u);
    EXPECT_EQ(report[1], " --->:Mixer.cpp:42");
    EXPECT_EQ(report[2], " --->:Audio.cpp:10");
    EXPECT_EQ(report[3], kRule);
    gate.open();
    executor.stop();
    EXPECT_TRUE(executor.copyOperations().empty());
}

TEST(WatchdogTest, TrackedOperationPushesOnlyWhenTrackingIsOn)
{
    TaskExecutor executor("trackQ");
    executor.start();
    std::deque<const char*> off;
    std::deque<const char*> on;
    std::deque<const char*> after;
    ASSERT_TRUE(executor.submitAndWait("track", [&] {
        TaskExecutor* self = TaskExecutor::current();
        {
            TaskExecutor::TrackedOperation step("step one");
            off = self->copyOperations();
        }
        TaskExecutor::_trackOperations = true;
        {
            TaskExecutor::TrackedOperation step("step two");
            CORVEL_TRACK_OPERATION();
            on = self->copyOperations();
        }
        TaskExecutor::_trackOperations = false;
        after = self->copyOperations();
    }));
    EXPECT_TRUE(off.empty());
    ASSERT_EQ(on.size(), 2u);
    EXPECT_NE(std::string(on[0]).find("WatchdogTest.cpp:"), std::string::npos);
    EXPECT_STREQ(on[1], "step two");
    EXPECT_TRUE(after.empty());
    // Off an executor's worker there is no stack to push to.
    TaskExecutor::_trackOperations = true;
    { TaskExecutor::TrackedOperation nowhere("main thread"); }
    TaskExecutor::_trackOperations = false;
}

TEST(WatchdogTest, DisabledWatchdogLogsEachRoundAndQueuesNoProbe)
{
    TestLog::Capture capture;
    ManualClock clock;
    TaskExecutor executor("offQ");
    executor.setClock(&clock);
    executor.setCountByName(true);
    executor.start();
    executor.startWatchdog(settings(5000, 2000, true));
    executor.setWatchdogEnabled(false);
    ASSERT_TRUE(advanceUntil(clock, [] { return TestLog::countMessages("watchdog('offQ') is currently disabled") >= 3; },
                             60000, &executor));
    EXPECT_EQ(probes(executor), 0u);
    executor.setWatchdogEnabled(true);
    ASSERT_TRUE(advanceUntil(clock, [&] { return probes(executor) >= 2; }, 60000, &executor));
    EXPECT_EQ(TestLog::countMessages("detected hang"), 0);
    executor.stop();
}

TEST(WatchdogTest, HealthyQueueIsNeverReported)
{
    TestLog::Capture capture;
    ManualClock clock;
    TaskExecutor executor("fineQ");
    executor.setClock(&clock);
    executor.setCountByName(true);
    executor.start();
    executor.startWatchdog(settings(4000, 2000, true));
    ASSERT_TRUE(advanceUntil(clock, [&] { return probes(executor) >= 5; }, 120000, &executor));
    EXPECT_EQ(TestLog::countMessages("detected hang"), 0);
    executor.stop();
}

TEST(WatchdogTest, ClosedIdleExecutorIsNotProbedOrReported)
{
    // The engine closes its queues before it stops them.  A watchdog that
    // probes a closed queue never sees its probe run, and would abort an
    // orderly shutdown (abortOnHang is on here: a report kills the test).
    TestLog::Capture capture;
    ManualClock clock;
    TaskExecutor executor("closingQ");
    executor.setClock(&clock);
    executor.setCountByName(true);
    executor.start();
    executor.startWatchdog(settings(4000, 2000, true));
    executor.setAccepting(false);
    advanceUntil(clock, [] { return false; }, 60000);
    EXPECT_EQ(TestLog::countMessages("detected hang"), 0);
    EXPECT_EQ(probes(executor), 0u);
    // Reopened, it is watched again.
    executor.setAccepting(true);
    ASSERT_TRUE(advanceUntil(clock, [&] { return probes(executor) >= 1; }, 60000, &executor));
    executor.stop();
}

TEST(WatchdogTest, ExecutorClosedDuringDetectionIsNotReported)
{
    TestLog::Capture capture;
    ManualClock clock;
    Gate gate;
    TaskExecutor executor("drainQ");
    OpenOnExit opener(gate);
    startHung(executor, clock, gate, 0);
    executor.startWatchdog(settings(4000, 2000, true));
    // Wait until a probe is queued behind the long task, then close.
    ASSERT_TRUE(advanceUntil(clock, [&] { return probes(executor) >= 1; }, 60000));
    executor.setAccepting(false);
    advanceUntil(clock, [] { return false; }, 60000);
    EXPECT_EQ(TestLog::countMessages("detected hang"), 0);
    std::thread stopper([&] { executor.stop(); });
    ASSERT_TRUE(waitUntil([&] { return !executor.isRunning(); }));
    gate.open();
    stopper.join();
    EXPECT_EQ(TestLog::countMessages("detected hang"), 0);
}

TEST(WatchdogTest, StopDuringThePauseAfterAReportDoesNotAbort)
{
    TestLog::Capture capture;
    ManualClock clock;
    Gate gate;
    TaskExecutor executor("pauseQ");
    OpenOnExit opener(gate);
    startHung(executor, clock, gate, 0);
    executor.startWatchdog(settings(4000, 2000, true));
    ASSERT_TRUE(advanceUntil(clock, [] { return TestLog::countMessages("detected hang") >= 1; }, 60000));
    // The clock stands still, so the watchdog is inside its pause before the
    // abort; an orderly stop now must end it without aborting.
    std::thread stopper([&] { executor.stop(); });
    ASSERT_TRUE(waitUntil([&] { return TestLog::countMessages("watchdog('pauseQ') stopped") == 1; }));
    clock.advanceMs(10000);
    gate.open();
    stopper.join();
    EXPECT_EQ(TestLog::countMessages("detected hang"), 1);
}

namespace
{

void stderrHook(ILogger::Level, const char*, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
}

[[noreturn]] void hangUntilAborted()
{
    ConsoleLogger logger("corvel-test");
    logger.setHook(&stderrHook);
    setProcessLogger(&logger);
    ManualClock clock;
    TaskExecutor executor("abortQ");
    executor.setClock(&clock);
    executor.start();
    Gate gate;  // never opened
    executor.submit("forever", [&gate] { gate.wait(); });
    gate.waitEntered();
    executor.startWatchdog(settings(4000, 2000, true));
    for (;;) {
        clock.advanceMs(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

TEST(WatchdogDeathTest, HungQueueAbortsTheProcessAfterTheReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hangUntilAborted(), "watchdog\\('abortQ'\\) detected hang.*activeOpName='forever'");
}
