#include "runtime/HighResolutionTimer.hpp"

#include "runtime/Logger.hpp"
#include "tests/runtime/TimerTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

using TimerTestSupport::threadsNamed;
using TimerTestSupport::waitUntil;

namespace
{

constexpr int64_t kMs = 1000000;

// Simulated time: reading it costs nothing and a sleep moves it forward by
// exactly what was asked, so the timer thread's schedule is checked to the
// nanosecond however loaded the machine is.
class SimulatedClock final : public HighResolutionTimer::Clock
{
public:
    enum class SleepMode
    {
        exact,        // every sleep lasts what was asked
        interrupted,  // every sleep is cut by a signal a third of the way in
        failing,      // every sleep fails at once with EINVAL
    };

    static constexpr int64_t kStartNs = 1000 * kMs;

    explicit SimulatedClock(SleepMode mode = SleepMode::exact) : _mode(mode) {}

    int64_t nowNs() override { return _now.load(); }

    int sleepNs(int64_t ns, int64_t* remainingNs) override
    {
        _sleeps.fetch_add(1);
        switch (_mode) {
        case SleepMode::exact:
            _now.fetch_add(ns);
            return 0;
        case SleepMode::interrupted:
            // Alternate: a fresh sleep is interrupted, its resumption
            // completes.
            _resuming = !_resuming;
            if (_resuming) {
                _now.fetch_add(ns / 3);
                *remainingNs = ns - ns / 3;
                return EINTR;
            }
            _now.fetch_add(ns);
            return 0;
        case SleepMode::failing:
            return EINVAL;
        }
        return EINVAL;
    }

    void advance(int64_t ns) { _now.fetch_add(ns); }
    int sleeps() const { return _sleeps.load(); }

private:
    const SleepMode _mode;
    std::atomic<int64_t> _now{kStartNs};
    std::atomic<int> _sleeps{0};
    bool _resuming = false;  // timer thread only
};

// One run of a timer on the simulated clock: records each tick's time from
// the start of the clock and the sleeps made before it, stalls the callback
// once, and ends the timer after a set number of ticks.
struct SimulatedRun
{
    SimulatedClock* clock = nullptr;
    size_t ticks = 0;
    size_t stallTick = SIZE_MAX;
    int64_t stallNs = 0;

    std::vector<int64_t> tickMs;
    std::vector<int> sleepsBeforeTick;
    std::atomic<bool> done{false};

    bool waitDone() { return waitUntil([this] { return done.load(); }); }

    static bool onTick(void* userData, uint64_t)
    {
        auto* run = static_cast<SimulatedRun*>(userData);
        run->tickMs.push_back((run->clock->nowNs() - SimulatedClock::kStartNs) / kMs);
        run->sleepsBeforeTick.push_back(run->clock->sleeps());
        if (run->tickMs.size() - 1 == run->stallTick) {
            run->clock->advance(run->stallNs);
        }
        if (run->tickMs.size() == run->ticks) {
            run->done.store(true);
            return false;
        }
        return true;
    }
};

TEST(HighResolutionTimerTest, ScheduleInSimulatedTime)
{
    const struct
    {
        const char* what;
        uint64_t periodNs;
        size_t stallTick;
        int64_t stallNs;
        SimulatedClock::SleepMode mode;
        std::vector<int64_t> expectedMs;
        int expectedSleeps;
    } cases[] = {
        {"on the grid, tick 0 at once", 10 * kMs, SIZE_MAX, 0, SimulatedClock::SleepMode::exact,
         {0, 10, 20, 30, 40}, 4},
        // Ticks 4, 5 and 6 fall due while tick 3 stalls: three back-to-back
        // calls, then tick 7 lands on the grid again.
        {"a 35 ms stall is caught up, not skipped", 10 * kMs, 3, 35 * kMs,
         SimulatedClock::SleepMode::exact, {0, 10, 20, 30, 65, 65, 65, 70, 80}, 5},
        {"a stall ending on a due time", 10 * kMs, 1, 20 * kMs, SimulatedClock::SleepMode::exact,
         {0, 10, 30, 30, 40}, 2},
        {"interrupted sleeps resume for the time that remains", 10 * kMs, SIZE_MAX, 0,
         SimulatedClock::SleepMode::interrupted, {0, 10, 20, 30}, 6},
        {"period 0: every tick due at the origin, no sleep", 0, SIZE_MAX, 0,
         SimulatedClock::SleepMode::exact, {0, 0, 0, 0, 0, 0}, 0},
        {"a failed sleep takes the tick early", 10 * kMs, SIZE_MAX, 0,
         SimulatedClock::SleepMode::failing, {0, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedClock clock(c.mode);
        SimulatedRun run;
        run.clock = &clock;
        run.ticks = c.expectedMs.size();
        run.stallTick = c.stallTick;
        run.stallNs = c.stallNs;

        HighResolutionTimer timer;
        timer.setClock(&clock);
        timer.start(&SimulatedRun::onTick, c.periodNs, &run);
        ASSERT_TRUE(run.waitDone());
        timer.stop();

        EXPECT_EQ(run.tickMs, c.expectedMs);
        EXPECT_EQ(run.sleepsBeforeTick.front(), 0) << "tick 0 must not wait";
        EXPECT_EQ(clock.sleeps(), c.expectedSleeps);
    }
}

TEST(HighResolutionTimerTest, RestartBeginsANewScheduleWithTickZeroAtOnce)
{
    SimulatedClock clock;
    HighResolutionTimer timer;
    timer.setClock(&clock);

    SimulatedRun first;
    first.clock = &clock;
    first.ticks = 2;
    timer.start(&SimulatedRun::onTick, 3600000 * kMs, &first);
    ASSERT_TRUE(first.waitDone());
    EXPECT_EQ(first.tickMs, (std::vector<int64_t>{0, 3600000}));

    // The first thread has ended by itself but the timer is still started:
    // start passes through stop, and the new origin is the clock's now.
    EXPECT_TRUE(timer.isRunning());
    SimulatedRun second;
    second.clock = &clock;
    second.ticks = 3;
    timer.start(&SimulatedRun::onTick, 10 * kMs, &second);
    ASSERT_TRUE(second.waitDone());
    timer.stop();

    EXPECT_EQ(second.tickMs, (std::vector<int64_t>{3600000, 3600010, 3600020}));
    EXPECT_EQ(second.sleepsBeforeTick.front(), 1) << "only the first run's one sleep came before";
}

// Counts calls; the active counter shows whether two callbacks ever overlap.
struct Counter
{
    std::atomic<int> calls{0};
    std::atomic<int>* active = nullptr;
    std::atomic<int>* maxActive = nullptr;
    bool keepTicking = true;

    static bool onTick(void* userData, uint64_t)
    {
        auto* counter = static_cast<Counter*>(userData);
        if (counter->active != nullptr) {
            const int now = counter->active->fetch_add(1) + 1;
            int seen = counter->maxActive->load();
            while (now > seen && !counter->maxActive->compare_exchange_weak(seen, now)) {
            }
        }
        counter->calls.fetch_add(1);
        if (counter->active != nullptr) {
            counter->active->fetch_sub(1);
        }
        return counter->keepTicking;
    }
};

TEST(HighResolutionTimerTest, StartOnARunningTimerStopsTheOldThreadFirst)
{
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    Counter a;
    Counter b;
    a.active = b.active = &active;
    a.maxActive = b.maxActive = &maxActive;

    HighResolutionTimer timer;
    timer.start(&Counter::onTick, 1 * kMs, &a);
    ASSERT_TRUE(waitUntil([&] { return a.calls.load() >= 3; }));
    timer.start(&Counter::onTick, 1 * kMs, &b);
    const int aCalls = a.calls.load();
    ASSERT_TRUE(waitUntil([&] { return b.calls.load() >= 3; }));
    timer.stop();

    EXPECT_EQ(a.calls.load(), aCalls) << "the old callback ran after start returned";
    EXPECT_EQ(maxActive.load(), 1);
}

TEST(HighResolutionTimerTest, CallbackReturningFalseEndsTheThread)
{
    SimulatedClock clock;
    Counter counter;
    counter.keepTicking = false;
    HighResolutionTimer timer;
    timer.setClock(&clock);
    timer.start(&Counter::onTick, 1 * kMs, &counter);
    ASSERT_TRUE(waitUntil([&] { return counter.calls.load() == 1; }));
    // Sleeps cost nothing on this clock: a thread still ticking would have
    // called again long before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_TRUE(timer.isRunning()) << "started until stop";
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    timer.stop();
}

TEST(HighResolutionTimerTest, StopIsHarmlessWhenIdleAndDestroyJoins)
{
    HighResolutionTimer idle;
    idle.stop();
    idle.stop();
    EXPECT_FALSE(idle.isRunning());

    Counter counter;
    {
        HighResolutionTimer timer;
        timer.start(&Counter::onTick, 1 * kMs, &counter);
        ASSERT_TRUE(waitUntil([&] { return counter.calls.load() >= 2; }));
    }
    // The destructor joined: nothing may call into counter any more.
    const int calls = counter.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.calls.load(), calls);
}

// A driver that runs work on the timer thread may stop its timer there: the
// thread ends as the callback returns instead of joining itself, and the
// next stop, on another thread, joins it.
TEST(HighResolutionTimerTest, ACallbackThatStopsItsTimerEndsTheThreadAndALaterStopJoinsIt)
{
    struct SelfStopping
    {
        HighResolutionTimer timer;
        std::atomic<int> calls{0};
        std::atomic<bool> onItsThread{false};

        static bool onTick(void* userData, uint64_t)
        {
            auto* self = static_cast<SelfStopping*>(userData);
            self->onItsThread = self->timer.onTimerThread();
            self->timer.stop();
            ++self->calls;
            return true;
        }
    };
    SelfStopping self;
    ASSERT_TRUE(self.timer.start(&SelfStopping::onTick, 1 * kMs, &self));
    ASSERT_TRUE(waitUntil([&] { return self.calls.load() == 1 && threadsNamed("HRT") == 0; }))
        << "the timer thread did not end";
    EXPECT_TRUE(self.onItsThread.load());
    EXPECT_FALSE(self.timer.onTimerThread());
    EXPECT_FALSE(self.timer.isRunning());
    self.timer.stop();
    EXPECT_EQ(1, self.calls.load()) << "a tick after the stop";

    // The timer starts again as one stopped from outside does.
    Counter counter;
    ASSERT_TRUE(self.timer.start(&Counter::onTick, 1 * kMs, &counter));
    ASSERT_TRUE(waitUntil([&] { return counter.calls.load() >= 2; }));
    self.timer.stop();
    // The joined thread leaves the kernel's list a moment after the join.
    waitUntil([] { return threadsNamed("HRT") == 0; });
    EXPECT_EQ(0, threadsNamed("HRT"));
}

TEST(HighResolutionTimerTest, ScheduleReadsTheMonotonicClock)
{
    // A wall-clock schedule turns an NTP or operator clock step into a burst
    // of thousands of ticks or a stall of every audio clock: the timer's
    // time must be CLOCK_MONOTONIC, which no step moves.
    struct timespec before;
    struct timespec after;
    struct timespec wall;
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t nowNs = HighResolutionTimer::monotonicClock().nowNs();
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t beforeNs = before.tv_sec * 1000000000LL + before.tv_nsec;
    const int64_t afterNs = after.tv_sec * 1000000000LL + after.tv_nsec;
    const int64_t wallNs = wall.tv_sec * 1000000000LL + wall.tv_nsec;
    EXPECT_LE(beforeNs, nowNs);
    EXPECT_LE(nowNs, afterNs);
    // Not the wall clock in disguise: on any machine booted after 1970 the
    // two differ by far more than this read took.
    EXPECT_GT(wallNs - nowNs, 1000000000LL);
}

// Passes the real monotonic clock through and keeps a log of what the timer
// thread did with it: every clock read, every sleep and every tick.  Written
// by the timer thread only and read after the timer is stopped.
class RecordingClock final : public HighResolutionTimer::Clock
{
public:
    struct Event
    {
        enum Kind
        {
            read,
            sleep,
            tick,
        } kind;
        int64_t ns;           // read: the value; sleep: requested; tick: time
        int result = 0;       // sleep: 0 or errno
        int64_t remainingNs;  // sleep: what an interruption left
    };

    RecordingClock() { events.reserve(100000); }

    int64_t nowNs() override
    {
        const int64_t now = real().nowNs();
        events.push_back({Event::read, now, 0, 0});
        return now;
    }

    int sleepNs(int64_t ns, int64_t* remainingNs) override
    {
        int64_t remaining = 0;
        const int result = real().sleepNs(ns, &remaining);
        if (result == EINTR) {
            *remainingNs = remaining;
            interruptions.fetch_add(1);
        }
        events.push_back({Event::sleep, ns, result, remaining});
        return result;
    }

    void recordTick() { events.push_back({Event::tick, real().nowNs(), 0, 0}); }

    int64_t originNs() const { return events.front().ns; }

    std::vector<Event> events;
    std::atomic<int> interruptions{0};

private:
    static HighResolutionTimer::Clock& real() { return HighResolutionTimer::monotonicClock(); }
};

// Checks what must hold on the real clock whatever the load: every fresh
// sleep aims exactly at a grid point origin + k x period, and tick i is never
// called before origin + i x period.
void expectTicksOnTheGrid(const RecordingClock& clock, uint64_t periodNs)
{
    const int64_t origin = clock.originNs();
    int64_t lastRead = origin;
    bool resuming = false;
    int64_t expectedResumeNs = 0;
    size_t tick = 0;
    for (const auto& event : clock.events) {
        switch (event.kind) {
        case RecordingClock::Event::read:
            lastRead = event.ns;
            break;
        case RecordingClock::Event::sleep:
            if (resuming) {
                EXPECT_EQ(event.ns, expectedResumeNs) << "a resumed sleep is the time that remained";
            } else {
                EXPECT_EQ((lastRead + event.ns - origin) % static_cast<int64_t>(periodNs), 0)
                    << "sleep of " << event.ns << " ns misses the grid";
            }
            resuming = event.result == EINTR;
            expectedResumeNs = event.remainingNs;
            break;
        case RecordingClock::Event::tick:
            EXPECT_GE(event.ns, origin + static_cast<int64_t>(tick * periodNs)) << "tick " << tick << " early";
            ++tick;
            resuming = false;
            break;
        }
    }
}

struct RealRun
{
    RecordingClock* clock = nullptr;
    std::atomic<size_t> ticks{0};
    size_t stallTick = SIZE_MAX;
    int64_t stallNs = 0;
    size_t lastTick = SIZE_MAX;
    std::atomic<pthread_t> thread{};

    static bool onTick(void* userData, uint64_t)
    {
        auto* run = static_cast<RealRun*>(userData);
        run->clock->recordTick();
        run->thread.store(pthread_self());
        const size_t tick = run->ticks.load();
        if (tick == run->stallTick) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(run->stallNs));
        }
        run->ticks.store(tick + 1);
        return tick + 1 < run->lastTick;
    }
};

TEST(HighResolutionTimerTest, StalledCallbackIsCaughtUpOnTheRealClock)
{
    constexpr uint64_t kPeriodNs = 10 * kMs;
    RecordingClock clock;
    RealRun run;
    run.clock = &clock;
    run.stallTick = 3;
    run.stallNs = 50 * kMs;  // five periods
    run.lastTick = 20;

    HighResolutionTimer timer;
    timer.setClock(&clock);
    timer.start(&RealRun::onTick, kPeriodNs, &run);
    ASSERT_TRUE(waitUntil([&] { return run.ticks.load() == run.lastTick; }));
    timer.stop();

    expectTicksOnTheGrid(clock, kPeriodNs);

    // Ticks 4 to 8 fell due during the stall: they must follow tick 3 back
    // to back.  A timer that skipped them, or moved its grid to the end of
    // the stall, would sleep in between.
    size_t tick = 0;
    int sleepsDuringCatchUp = 0;
    for (const auto& event : clock.events) {
        if (event.kind == RecordingClock::Event::tick) {
            ++tick;
        } else if (event.kind == RecordingClock::Event::sleep && tick >= 4 && tick < 9) {
            ++sleepsDuringCatchUp;
        }
    }
    EXPECT_EQ(tick, 20u);
    EXPECT_EQ(sleepsDuringCatchUp, 0);
}

TEST(HighResolutionTimerTest, SignalsNeitherStopTheTimerNorShortenASleep)
{
    constexpr uint64_t kPeriodNs = 5 * kMs;
    RecordingClock clock;
    RealRun run;
    run.clock = &clock;

    TimerTestSupport::SignalStream signals;
    HighResolutionTimer timer;
    timer.setClock(&clock);
    timer.start(&RealRun::onTick, kPeriodNs, &run);
    ASSERT_TRUE(waitUntil([&] { return run.ticks.load() >= 1; }));
    signals.start(run.thread.load());
    const bool interrupted = waitUntil([&] { return clock.interruptions.load() >= 5; });
    const size_t ticksThen = run.ticks.load();
    const bool kept = waitUntil([&] { return run.ticks.load() >= ticksThen + 10; });
    signals.stop();
    timer.stop();

    ASSERT_TRUE(interrupted) << "no sleep was interrupted; the test proved nothing";
    EXPECT_TRUE(kept) << "the timer stopped ticking under signals";
    expectTicksOnTheGrid(clock, kPeriodNs);
}

// Lines the logger hands to its hook, for the debug-line test.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

void captureLine(ILogger::Level, const char* tag, const char* line)
{
    std::lock_guard<std::mutex> lock(g_linesLock);
    g_lines.push_back(std::string(tag) + "|" + line);
}

bool sawSleepLoopLine()
{
    std::lock_guard<std::mutex> lock(g_linesLock);
    for (const auto& line : g_lines) {
        // Tag "HRT", written on the thread named "HRT".
        if (line.rfind("HRT|", 0) == 0 && line.find("HRT] D/HRT") != std::string::npos &&
            line.find("using unoptimized sleep loop") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The real clock sleeps to an absolute due time, so time lost before the
// sleep (a preemption) is not added to the tick; a lent clock that only
// sleeps relative to now says so and the timer falls back to sleepNs.
TEST(HighResolutionTimerTest, RealClockSleepsToTheAbsoluteDueTime)
{
    HighResolutionTimer::Clock& real = HighResolutionTimer::monotonicClock();
    EXPECT_TRUE(real.realTime());
    const int64_t start = real.nowNs();
    struct Case
    {
        const char* name;
        int64_t dueNs;
    };
    const Case cases[] = {
        {"due in 3 ms", start + 3 * kMs},
        {"due already", start - 5 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(real.sleepUntilNs(c.dueNs), 0);
        EXPECT_GE(real.nowNs(), c.dueNs);
    }
    SimulatedClock lent;
    EXPECT_FALSE(lent.realTime());
    EXPECT_EQ(lent.sleepUntilNs(SimulatedClock::kStartNs + kMs), ENOTSUP);
    EXPECT_EQ(lent.sleeps(), 0);
}

TEST(HighResolutionTimerTest, NamesItsThreadAndLogsTheSleepLoopAtDebugLevel)
{
    ConsoleLogger logger("hrt-test");
    logger.setHook(&captureLine);
    setProcessLogger(&logger);

    for (int level : {3, 4}) {
        SCOPED_TRACE(level);
        {
            std::lock_guard<std::mutex> lock(g_linesLock);
            g_lines.clear();
        }
        logger.setLevel(level);
        Counter counter;
        counter.keepTicking = false;
        HighResolutionTimer timer;
        timer.start(&Counter::onTick, 1 * kMs, &counter);
        ASSERT_TRUE(waitUntil([&] { return counter.calls.load() == 1; }));
        timer.stop();
        EXPECT_EQ(sawSleepLoopLine(), level >= 4);
    }

    setProcessLogger(nullptr);
    logger.setHook(nullptr);
}

} // namespace
