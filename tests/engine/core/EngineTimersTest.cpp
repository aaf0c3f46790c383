// High-resolution timer registrants: three-phase dispatch on engineMainQ,
// (un)registration from inside a tick, one core timer per period, the tick
// ordinal, one wake-up per tick for a queue the phases hand tasks to, and the
// groups' PCM power report that rides on it.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "runtime/StartThread.hpp"
#include "tests/runtime/TimerTestSupport.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

namespace
{

using GroupTest::GroupEngineTest;

constexpr uint64_t kOneMs = 1000000;
constexpr uint64_t kTenMs = 10000000;
constexpr uint64_t kHundredMs = 100000000;

using TimerTestSupport::kernelThreadName;
using TimerTestSupport::threadsNamed;

struct PhaseLog
{
    std::mutex lock;
    std::vector<std::string> lines;  // "name:phase:ordinal"

    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(line);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
};

class Registrant : public IHighResTimerNotification
{
public:
    Registrant(std::string name, PhaseLog& log) : _name(std::move(name)), _log(log) {}

    void onHighResTimerPreTick(uint64_t, uint64_t value) override { record("pre", value); }
    void onHighResTimerTick(uint64_t period, uint64_t value) override
    {
        record("tick", value);
        onTick(period);
    }
    void onHighResTimerPostTick(uint64_t, uint64_t value) override { record("post", value); }
    void addRefTarget() override { ++refs; }
    void releaseTarget() override { --refs; }

    std::function<void(uint64_t)> onTick = [](uint64_t) {};
    std::atomic<int> refs{0};
    std::atomic<int> ticks{0};

private:
    void record(const char* phase, uint64_t value)
    {
        if (std::string(phase) == "tick") {
            ++ticks;
        }
        _log.add(_name + ":" + phase + ":" + std::to_string(value));
    }

    std::string _name;
    PhaseLog& _log;
};

class EngineTimersTest : public GroupEngineTest
{
protected:
    void SetUp() override
    {
        GroupEngineTest::SetUp();
        if (_engine != nullptr) {
            ASSERT_TRUE(_engine->start());
        }
    }

    // The bound only ends a failed run: a loaded machine may keep the
    // engine's threads from the core for seconds.
    static bool waitUntil(const std::function<bool()>& done)
    {
        return TimerTestSupport::waitUntil(done, 60000);
    }

    PhaseLog _phases;
};

TEST_F(EngineTimersTest, EveryTickRunsAllPreTicksThenAllTicksThenAllPostTicks)
{
    Registrant a("a", _phases);
    Registrant b("b", _phases);
    // Both in the record before the first tick is dispatched.
    _engine->mainExecutor().submitAndWait("register", [&] {
        _engine->registerForHighResolutionTimer(&a, kTenMs);
        _engine->registerForHighResolutionTimer(&b, kTenMs);
        _engine->registerForHighResolutionTimer(&a, kTenMs);  // twice: once
    });
    ASSERT_TRUE(waitUntil([&] { return b.ticks >= 4; }));
    _engine->mainExecutor().submitAndWait("unregister", [&] {
        _engine->unregisterFromHighResolutionTimer(&a, kTenMs);
        _engine->unregisterFromHighResolutionTimer(&b, kTenMs);
    });
    EXPECT_EQ(0u, _engine->coreTimerCount());
    EXPECT_EQ(0, a.refs.load());
    EXPECT_EQ(0, b.refs.load());

    const auto lines = _phases.snapshot();
    ASSERT_GE(lines.size(), 24u);
    ASSERT_EQ(0u, lines.size() % 6) << "whole ticks only";
    for (size_t tick = 0; tick < lines.size() / 6; ++tick) {
        const std::string n = std::to_string(tick);
        const std::string next = std::to_string(tick + 1);
        // The ordinal counts the ticks: pre and post carry the next one.
        EXPECT_EQ((std::vector<std::string>{"a:pre:" + next, "b:pre:" + next, "a:tick:" + n, "b:tick:" + n,
                                            "a:post:" + next, "b:post:" + next}),
                  std::vector<std::string>(lines.begin() + static_cast<long>(tick * 6),
                                           lines.begin() + static_cast<long>(tick * 6 + 6)))
            << "tick " << tick;
    }
}

TEST_F(EngineTimersTest, ARegistrantLeavingInsideItsTickDisturbsNoOther)
{
    Registrant a("a", _phases);
    Registrant b("b", _phases);
    Registrant late("late", _phases);
    a.onTick = [&](uint64_t period) {
        _engine->unregisterFromHighResolutionTimer(&a, period);
        _engine->registerForHighResolutionTimer(&late, period);
    };
    _engine->mainExecutor().submitAndWait("register", [&] {
        _engine->registerForHighResolutionTimer(&a, kTenMs);
        _engine->registerForHighResolutionTimer(&b, kTenMs);
    });
    ASSERT_TRUE(waitUntil([&] { return late.ticks >= 1; }));
    _engine->mainExecutor().submitAndWait("unregister", [&] {
        _engine->unregisterFromHighResolutionTimer(&b, kTenMs);
        _engine->unregisterFromHighResolutionTimer(&late, kTenMs);
    });
    const auto lines = _phases.snapshot();
    ASSERT_GE(lines.size(), 5u);
    // The first tick: a leaves in its tick phase and gets no post-tick; b
    // gets all three; the newcomer starts with the next tick.
    EXPECT_EQ((std::vector<std::string>{"a:pre:1", "b:pre:1", "a:tick:0", "b:tick:0", "b:post:1"}),
              std::vector<std::string>(lines.begin(), lines.begin() + 5));
    EXPECT_EQ(1, a.ticks.load());
    EXPECT_EQ(0, a.refs.load());
    EXPECT_EQ(0, late.refs.load());
}

// The tick that runs on the timer thread, in engineMainQ's stead, is where
// its last registrant leaves: the timer cannot join its own thread there,
// so the thread ends after the tick and is joined later.
TEST_F(EngineTimersTest, TheLastRegistrantLeavingInsideATickOnTheTimerThreadEndsItsTimer)
{
    // A timer thread an earlier test in this process joined leaves the
    // kernel's list a moment after the join.
    waitUntil([] { return threadsNamed("HRT") == 0; });
    ASSERT_EQ(0, threadsNamed("HRT"));
    Registrant a("a", _phases);
    std::atomic<bool> leftOnTimerThread{false};
    std::atomic<bool> asMainQ{false};
    a.onTick = [&](uint64_t period) {
        if (leftOnTimerThread.load() || kernelThreadName() != "HRT") {
            return;
        }
        asMainQ = TaskExecutor::current() == &_engine->mainExecutor();
        _engine->unregisterFromHighResolutionTimer(&a, period);
        leftOnTimerThread = true;
    };
    _engine->registerForHighResolutionTimer(&a, kTenMs);
    ASSERT_TRUE(waitUntil([&] { return leftOnTimerThread.load(); })) << "no tick ran on the timer thread";
    EXPECT_TRUE(asMainQ.load()) << "the tick ran outside engineMainQ's identity";
    EXPECT_EQ(0u, _engine->coreTimerCount());
    EXPECT_EQ(0, a.refs.load());
    EXPECT_TRUE(waitUntil([] { return threadsNamed("HRT") == 0; })) << "the timer thread ticks on";
    const int ticksOfA = a.ticks.load();

    // The period starts afresh for a newcomer, and the engine joins the
    // old thread on the way.
    Registrant b("b", _phases);
    _engine->registerForHighResolutionTimer(&b, kTenMs);
    ASSERT_TRUE(waitUntil([&] { return b.ticks.load() >= 3; }));
    _engine->unregisterFromHighResolutionTimer(&b, kTenMs);
    EXPECT_EQ(0u, _engine->coreTimerCount());
    // The thread the leave joined is off the kernel's list a moment later.
    waitUntil([] { return threadsNamed("HRT") == 0; });
    EXPECT_EQ(0, threadsNamed("HRT"));
    EXPECT_EQ(ticksOfA, a.ticks.load()) << "a tick after leaving";
}

// A thread that ends a period's timer holds the timer lock while it joins
// the timer thread, and a tick on that thread wants the same lock: the tick
// must give way, never wait.  Each round ticks every millisecond, each tick
// on the timer thread running a while; then the queue is kept busy so that
// ticks queue up and hold the lock on it, the timer thread meeting the lock
// held, and the timer is ended mid-stream.
TEST_F(EngineTimersTest, AStopRacingTicksOnTheTimerThreadNeverDeadlocks)
{
    struct Case
    {
        const char* name;
        std::function<void(Engine&, Registrant&)> end;
    };
    const Case cases[] = {
        {"the engine stops",
         [](Engine& engine, Registrant&) {
             engine.stop();
             ASSERT_TRUE(engine.start());
         }},
        {"the last registrant leaves from another thread",
         [](Engine& engine, Registrant& target) { engine.unregisterFromHighResolutionTimer(&target, kOneMs); }},
    };
    auto spinFor = [](std::chrono::microseconds length) {
        const auto until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    constexpr int kRounds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            Registrant target("t", _phases);
            std::atomic<int> onTimerThread{0};
            // Queued ticks that run long: a few per round, so that a loaded
            // machine's queue catches up and sleeps again after them.
            std::atomic<int> longQueuedTicks{0};
            target.onTick = [&](uint64_t) {
                if (kernelThreadName() == "HRT") {
                    ++onTimerThread;
                    spinFor(std::chrono::microseconds(200));
                } else if (longQueuedTicks.fetch_sub(1) > 0) {
                    spinFor(std::chrono::microseconds(300));
                }
            };
            // A round that fails early leaves no target registered behind it.
            struct Leave
            {
                Engine& engine;
                Registrant& target;
                ~Leave() { engine.unregisterFromHighResolutionTimer(&target, kOneMs); }
            } leave{*_engine, target};
            _engine->registerForHighResolutionTimer(&target, kOneMs);
            ASSERT_TRUE(waitUntil([&] { return onTimerThread.load() >= 1; })) << "no tick ran on the timer thread";
            const int queuedBefore = target.ticks.load();
            ASSERT_TRUE(_engine->mainExecutor().submit("busy", [&] {
                longQueuedTicks = 20;
                spinFor(std::chrono::milliseconds(3));
            }));
            ASSERT_TRUE(waitUntil([&] { return target.ticks.load() >= queuedBefore + 4; }));
            c.end(*_engine, target);
            EXPECT_EQ(0u, _engine->coreTimerCount());
            EXPECT_EQ(0, target.refs.load());
            // Nothing calls the target once it is gone.
            ASSERT_TRUE(_engine->mainExecutor().submitAndWait("after", [] {}));
            const int ticks = target.ticks.load();
            ASSERT_TRUE(_engine->mainExecutor().submitAndWait("afterAgain", [] {}));
            EXPECT_EQ(ticks, target.ticks.load());
        }
        // The last round's timer thread, joined by its end, is off the
        // kernel's list a moment later.
        waitUntil([] { return threadsNamed("HRT") == 0; });
        EXPECT_EQ(0, threadsNamed("HRT"));
    }
}

TEST_F(EngineTimersTest, OneCoreTimerPerPeriod)
{
    Registrant a("a", _phases);
    Registrant b("b", _phases);
    Registrant slow("slow", _phases);
    _engine->registerForHighResolutionTimer(&a, kTenMs);
    _engine->registerForHighResolutionTimer(&b, kTenMs);
    _engine->registerForHighResolutionTimer(&slow, kHundredMs);
    EXPECT_EQ(2u, _engine->coreTimerCount());
    EXPECT_EQ(2u, _engine->timerTargetCount(kTenMs));
    _engine->unregisterFromHighResolutionTimer(&slow, kHundredMs);
    _engine->unregisterFromHighResolutionTimer(&slow, kHundredMs);  // not registered: nothing
    EXPECT_EQ(1u, _engine->coreTimerCount());
    const int before = a.ticks;
    ASSERT_TRUE(waitUntil([&] { return a.ticks > before + 2; })) << "the 10 ms timer still runs";
    // The stop drops every record and gives every reference back.
    _engine->stop();
    EXPECT_EQ(0u, _engine->coreTimerCount());
    EXPECT_EQ(0, a.refs.load());
    EXPECT_EQ(0, b.refs.load());
    _engine->registerForHighResolutionTimer(&a, kTenMs);
    EXPECT_EQ(0u, _engine->coreTimerCount()) << "not started: ignored";
}

// A period whose timer thread the system refuses costs that period its ticks,
// not the engine its life (the registration used to throw out of the engine's
// queue): the target stays registered, and the next registration for the
// period starts the timer for both.
TEST_F(EngineTimersTest, ARefusedTimerThreadLeavesTheTargetRegisteredAndTheNextRegistrationStartsIt)
{
    Registrant a("a", _phases);
    Registrant b("b", _phases);
    StartThreadTesting::refuse("HRT");
    _engine->registerForHighResolutionTimer(&a, kTenMs);
    EXPECT_EQ(1, StartThreadTesting::refusedCount());
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "StartThread",
                             "cannot start thread \"HRT\": " + std::generic_category().message(EAGAIN)));
    EXPECT_EQ(1u, _engine->timerTargetCount(kTenMs));
    EXPECT_EQ(1, a.refs.load());
    EXPECT_TRUE(_engine->isStarted());
    EXPECT_TRUE(_engine->mainExecutor().submitAndWait("alive", [] {}));

    _engine->registerForHighResolutionTimer(&b, kTenMs);
    ASSERT_TRUE(waitUntil([&] { return a.ticks >= 2 && b.ticks >= 2; }));
    _engine->unregisterFromHighResolutionTimer(&a, kTenMs);
    _engine->unregisterFromHighResolutionTimer(&b, kTenMs);
    EXPECT_EQ(0u, _engine->coreTimerCount());
    EXPECT_EQ(0, a.refs.load());
    EXPECT_EQ(0, b.refs.load());
    StartThreadTesting::clear();
}

// A period whose registrations are all made gets no new one to ask for its
// refused timer again: housekeeping asks, once a pass (a pass the system
// refuses too costs one line), and the running timer is left alone after.
TEST_F(EngineTimersTest, HousekeepingStartsATimerThreadRefusedToEveryRegistration)
{
    Registrant a("a", _phases);
    StartThreadTesting::refuse("HRT", 2);
    _engine->registerForHighResolutionTimer(&a, kTenMs);
    EXPECT_EQ(1, StartThreadTesting::refusedCount());
    auto pass = [this] {
        _engine->performHousekeeping();
        ASSERT_TRUE(_engine->mainExecutor().submitAndWait("afterPass", [] {}));
    };
    // Two passes ask twice at least (the engine's own passes may ask too):
    // the second refusal, then the timer.
    pass();
    pass();
    EXPECT_TRUE(waitUntil([&] { return a.ticks.load() >= 2; })) << "housekeeping never started the period's timer";
    EXPECT_EQ(2, StartThreadTesting::refusedCount());
    EXPECT_EQ(2u, _log.count(ILogger::Level::error, "StartThread",
                             "cannot start thread \"HRT\": " + std::generic_category().message(EAGAIN)));
    const std::string started = "core timer for 10000000 nanos started at housekeeping after a refused start";
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", started));
    pass();
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", started)) << "a running timer is not started again";
    EXPECT_EQ(1u, _engine->coreTimerCount());
    _engine->unregisterFromHighResolutionTimer(&a, kTenMs);
    EXPECT_EQ(0, a.refs.load());
    StartThreadTesting::clear();
}

TEST_F(EngineTimersTest, PcmPowerTrackingReportsWhileAnyGroupIsTracked)
{
    create("a");
    create("b");
    GroupTest::settle(*_engine);
    _engine->beginGroupPcmPowerTracking("nobody");
    GroupTest::settle(*_engine);
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "beginGroupPcmPowerTracking/group 'nobody' not found"));
    EXPECT_EQ(0u, _engine->timerTargetCount(Engine::kPcmPowerReportPeriodNs));

    _engine->beginGroupPcmPowerTracking("a");
    _engine->beginGroupPcmPowerTracking("b");
    GroupTest::settle(*_engine);
    EXPECT_EQ(1u, _engine->timerTargetCount(Engine::kPcmPowerReportPeriodNs));
    EXPECT_EQ(1u, _log.count(ILogger::Level::debug, "Engine",
                             "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer"));
    const std::string both = GroupTest::onMainQueue(*_engine, [&] { return _engine->groupPcmPowerLevelsJson(); });
    const auto parsed = nlohmann::json::parse(both);
    ASSERT_EQ(2u, parsed.size());
    for (const auto& entry : parsed) {
        EXPECT_EQ(0.0, entry.at("in").get<double>());
        EXPECT_EQ(0.0, entry.at("out").get<double>());
    }

    _engine->endGroupPcmPowerTracking("a");
    GroupTest::settle(*_engine);
    EXPECT_EQ(1u, _engine->timerTargetCount(Engine::kPcmPowerReportPeriodNs));
    EXPECT_EQ(R"([{"id":"b","in":0.0,"out":0.0}])",
              GroupTest::onMainQueue(*_engine, [&] { return _engine->groupPcmPowerLevelsJson(); }));
    _engine->endGroupPcmPowerTracking("b");
    GroupTest::settle(*_engine);
    EXPECT_EQ(0u, _engine->timerTargetCount(Engine::kPcmPowerReportPeriodNs));
    EXPECT_EQ("[]", GroupTest::onMainQueue(*_engine, [&] { return _engine->groupPcmPowerLevelsJson(); }));
}


// The scheduler state of one of this process's threads ('R', 'S', ...).
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Hands a queue a task in its pre-tick and another in its post-tick, as the
// daemon's pump is handed its phases, on ticks that find the queue's worker
// asleep; in the tick between, looks whether the worker stays asleep.
class HandingOn : public IHighResTimerNotification
{
public:
    HandingOn(TaskExecutor& queue, pid_t worker) : _queue(queue), _worker(worker) {}

    void onHighResTimerPreTick(uint64_t, uint64_t) override
    {
        _handing = handed < kTicks && threadState(_worker) == 'S';
        if (_handing) {
            _queue.submit("pre", [this] { record("pre"); });
        }
    }
    void onHighResTimerTick(uint64_t, uint64_t) override
    {
        if (_handing) {
            for (int look = 0; look < 20 && !wokenInTick; ++look) {
                wokenInTick = threadState(_worker) != 'S';
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    void onHighResTimerPostTick(uint64_t, uint64_t) override
    {
        if (_handing) {
            _queue.submit("post", [this] { record("post"); });
            ++handed;
        }
    }
    void addRefTarget() override {}
    void releaseTarget() override {}

    std::vector<std::string> ran()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _ran;
    }

    static constexpr int kTicks = 3;
    std::atomic<int> handed{0};
    std::atomic<bool> wokenInTick{false};
    // Read while the tasks run instead of ran(): a worker that found the
    // list's lock held would block, and look asleep to the pre-tick.
    std::atomic<int> ranCount{0};

private:
    void record(const char* what)
    {
        {
            std::lock_guard<std::mutex> hold(_lock);
            _ran.emplace_back(what);
        }
        ++ranCount;
    }

    TaskExecutor& _queue;
    const pid_t _worker;
    bool _handing = false;  // engineMainQ
    std::mutex _lock;
    std::vector<std::string> _ran;
};

TEST_F(EngineTimersTest, AQueueThatAllowsItIsWokenOnceAfterTheLastPhaseOfATick)
{
    TaskExecutor pump("pump");
    pump.setWakesHeldInBatches(true);
    pump.start();
    std::atomic<pid_t> worker{0};
    ASSERT_TRUE(pump.submitAndWait("tid", [&worker] { worker = static_cast<pid_t>(::syscall(SYS_gettid)); }));
    // Read before the worker rests: the statistics take the lock it takes
    // on its way to sleep, where it would look asleep for a moment.
    const uint64_t wakeUpsBefore = pump.getStatistics().wakeUps;
    int asleepLooks = 0;
    ASSERT_TRUE(waitUntil([&] {
        asleepLooks = threadState(worker) == 'S' ? asleepLooks + 1 : 0;
        return asleepLooks >= 10;
    }));
    HandingOn target(pump, worker);
    _engine->registerForHighResolutionTimer(&target, kTenMs);
    ASSERT_TRUE(waitUntil([&] { return target.ranCount.load() == 2 * HandingOn::kTicks; }));
    _engine->unregisterFromHighResolutionTimer(&target, kTenMs);
    EXPECT_FALSE(target.wokenInTick.load()) << "the pre-tick's task woke the queue before the tick ended";
    EXPECT_EQ((std::vector<std::string>{"pre", "post", "pre", "post", "pre", "post"}), target.ran());
    // Each tick's two tasks were taken on one wake-up.
    EXPECT_EQ(static_cast<uint64_t>(HandingOn::kTicks), pump.getStatistics().wakeUps - wakeUpsBefore);
    pump.stop();
}

} // namespace
