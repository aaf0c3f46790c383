/*
 * Runs PeriodicTimer with a callback that logs its own timing, and checks how start, stop, the
 * interval and the callback's return value act together. The timer's thread calls
 * Recorder::onTimer, which fills the record under a lock and then raises an atomic count. The test
 * thread polls that count or isRunning, stops the timer and only then reads the timings. Checks on
 * time are lower bounds, so a slow machine does not break them.
 */
#include "runtime/PeriodicTimer.hpp"

#include "runtime/Platform.hpp"
#include "tests/runtime/TimerTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using TimerTestSupport::waitUntil;
using Clock = std::chrono::steady_clock;

namespace
{

// Records when each call began and ended and on which thread, optionally
// takes time in the callback, and ends the timer after a set number of calls.
struct Recorder
{
    std::chrono::milliseconds workTime{0};
    int stopAfter = 0;  // 0: never

    // Guards the two vectors and threadName, which the timer's thread writes. Tests read ends and
    // threadName directly only after stop has joined that thread; the atomics may be read while
    // the timer runs.
    std::mutex lock;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    std::string threadName;
    std::atomic<int> calls{0};
    std::atomic<pthread_t> thread{};
    std::atomic<pid_t> threadId{0};

    static bool onTimer(void* userData)
    {
        auto* self = static_cast<Recorder*>(userData);
        const auto start = Clock::now();
        char name[16];
        PlatformGetThreadName(name, sizeof(name));
        self->thread.store(pthread_self());
        self->threadId.store(TimerTestSupport::currentThreadId());
        if (self->workTime.count() > 0) {
            std::this_thread::sleep_for(self->workTime);
        }
        // A separate load and store is enough, because only the timer's thread writes the count.
        const int calls = self->calls.load() + 1;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->starts.push_back(start);
            self->ends.push_back(Clock::now());
            self->threadName = name;
        }
        // Stored last, so a test that sees 5 finds at least five starts and ends, and the thread
        // handles set too. Raised earlier, the count could be seen before them.
        self->calls.store(calls);
        // With stopAfter 3 the first two calls return true and the third returns false, which ends
        // the timer.
        return self->stopAfter == 0 || calls < self->stopAfter;
    }

    // Each pause, from the end of one call to the start of the next.
    std::vector<Clock::duration> pauses()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Clock::duration> result;
        // The first call has no pause before it, so five calls give four pauses, and fewer than
        // two give none.
        for (size_t i = 1; i < starts.size(); ++i) {
            result.push_back(starts[i] - ends[i - 1]);
        }
        return result;
    }
};

TEST(PeriodicTimerTest, PauseCountsFromTheEndOfTheCallback)
{
    Recorder recorder;
    recorder.workTime = std::chrono::milliseconds(10);
    PeriodicTimer timer;
    timer.start("mainTimer", &Recorder::onTimer, &recorder, 20);
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(waitUntil([&] { return recorder.calls.load() >= 5; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());

    EXPECT_EQ(recorder.threadName, "mainTimer");
    // A lower bound, which load only widens; a schedule counted from the
    // previous start would leave pauses of about 10 ms.
    for (const auto& pause : recorder.pauses()) {
        EXPECT_GE(pause, std::chrono::milliseconds(20));
    }
}

TEST(PeriodicTimerTest, CallbackReturningFalseEndsTheTimerAndStartWorksAgain)
{
    Recorder once;
    once.stopAfter = 1;
    PeriodicTimer timer;
    timer.start("once", &Recorder::onTimer, &once, 1);
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    EXPECT_EQ(once.calls.load(), 1);
    timer.stop();  // joins the ended thread

    Recorder again;
    again.stopAfter = 3;
    timer.start(nullptr, &Recorder::onTimer, &again, 1);
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    timer.stop();
    EXPECT_EQ(again.calls.load(), 3);
    EXPECT_EQ(once.calls.load(), 1);
    EXPECT_EQ(again.threadName, "periodicTimer") << "a null name gives the default";
}

TEST(PeriodicTimerTest, StartWhileRunningChangesNothing)
{
    Recorder first;
    Recorder second;
    PeriodicTimer timer;
    timer.start("first", &Recorder::onTimer, &first, 2);
    timer.start("second", &Recorder::onTimer, &second, 1);
    // Five calls at 2 ms intervals leave the second recorder, at 1 ms, ample time to be called if
    // its start had taken effect.
    ASSERT_TRUE(waitUntil([&] { return first.calls.load() >= 5; }));
    timer.stop();
    EXPECT_EQ(second.calls.load(), 0);
    EXPECT_EQ(first.threadName, "first");
}

TEST(PeriodicTimerTest, StopDuringAPauseCallsNothingMore)
{
    constexpr int kIntervalMs = 200;
    Recorder recorder;
    PeriodicTimer timer;
    timer.start("pausing", &Recorder::onTimer, &recorder, kIntervalMs);
    ASSERT_TRUE(waitUntil([&] { return recorder.calls.load() == 1; }));
    const pid_t tid = recorder.threadId.load();
    // The count rises before the callback has returned, so the test also waits for the thread to
    // sleep. That way stop lands in the pause and not in the tail of the callback.
    ASSERT_TRUE(waitUntil([&] { return TimerTestSupport::sleepingNow(tid); }));
    // Waits out the rest of the pause, so it can block its caller for nearly the whole 200 ms.
    timer.stop();
    const auto stopped = Clock::now();

    // The pause began after the first call ended; stop did not cut it short,
    // and no callback followed it.
    EXPECT_GE(stopped - recorder.ends.at(0), std::chrono::milliseconds(kIntervalMs));
    EXPECT_EQ(recorder.calls.load(), 1);
    EXPECT_FALSE(timer.isRunning());
}

TEST(PeriodicTimerTest, IntervalZeroCallsBackToBack)
{
    Recorder recorder;
    recorder.stopAfter = 200;
    PeriodicTimer timer;
    timer.start("busy", &Recorder::onTimer, &recorder, 0);
    // The callback ends the run itself at call 200, which makes the count exact; a stop from this
    // thread would land on a chance number.
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    timer.stop();
    EXPECT_EQ(recorder.calls.load(), 200);
}

TEST(PeriodicTimerTest, SignalsDoNotEndTheTimerOrShortenThePause)
{
    constexpr int kIntervalMs = 20;
    TimerTestSupport::SignalStream signals;
    Recorder recorder;
    PeriodicTimer timer;
    timer.start("signalled", &Recorder::onTimer, &recorder, kIntervalMs);
    ASSERT_TRUE(waitUntil([&] { return recorder.calls.load() >= 1; }));
    // Must follow the first call, since recorder.thread holds no real handle until onTimer stores
    // one.
    signals.start(recorder.thread.load());
    // The thread spends nearly all its time in the pause, so these signals
    // interrupted pauses.
    const bool delivered = waitUntil([] { return TimerTestSupport::SignalStream::deliveredCount() >= 20; });
    const int callsThen = recorder.calls.load();
    const bool kept = waitUntil([&] { return recorder.calls.load() >= callsThen + 5; });
    // The signals stop first because they are aimed at the timer's thread, whose handle is no
    // longer valid once timer.stop has joined it.
    signals.stop();
    timer.stop();

    // Held back until both are stopped, because a failing ASSERT leaves the test at once.
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(kept) << "an interrupted pause ended the timer";
    for (const auto& pause : recorder.pauses()) {
        EXPECT_GE(pause, std::chrono::milliseconds(kIntervalMs)) << "an interrupted pause was cut short";
    }
}

} // namespace
