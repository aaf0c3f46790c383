// A thread the system refuses is one failed start of the component that
// asked for it: the component says so through its start result, logs the
// thread's name with the system's reason, keeps nothing of the attempt, and
// starts at the next try.  The refusals come from StartThreadTesting, never
// from exhausting real limits.

#include "runtime/AsyncAddressResolver.hpp"
#include "runtime/ContentWatcher.hpp"
#include "runtime/HighResolutionTimer.hpp"
#include "runtime/PeriodicTimer.hpp"
#include "runtime/ProcessMonitor.hpp"
#include "runtime/SignalListener.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/TimerManager.hpp"

#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

using Level = ILogger::Level;

std::string refusalLine(const std::string& thread)
{
    return "cannot start thread \"" + thread + "\": " + std::generic_category().message(EAGAIN);
}

// One component under test: its start as its callers see it, whether it
// says it runs, and whether, once started, it does its work.
class Subject
{
public:
    virtual ~Subject() = default;
    virtual bool start() = 0;
    virtual bool running() = 0;
    virtual bool works() = 0;
};

class ExecutorWorker final : public Subject
{
public:
    ExecutorWorker() : _queue("refusedQ") {}
    bool start() override { return _queue.start(); }
    bool running() override
    {
        // A queue without a worker refuses work rather than keeping it, and
        // never leaves a waiting caller waiting.
        return _queue.isRunning() || _queue.submit("probe", [] {}) ||
               _queue.submitAndWait("probe", [] {});
    }
    bool works() override
    {
        bool ran = false;
        return _queue.submitAndWait("work", [&ran] { ran = true; }) && ran;
    }

private:
    TaskExecutor _queue;
};

class ExecutorWatchdog final : public Subject
{
public:
    ExecutorWatchdog() : _queue("watchedQ") { EXPECT_TRUE(_queue.start()); }
    bool start() override { return _queue.startWatchdog(); }
    bool running() override { return _queue.isWatchdogRunning(); }
    bool works() override
    {
        // Watched or not, the queue itself runs on.
        bool ran = false;
        return _queue.isWatchdogRunning() && _queue.submitAndWait("work", [&ran] { ran = true; }) && ran;
    }

private:
    TaskExecutor _queue;
};

// The delay line of an executor is its own thread, under the executor's name,
// brought up by the first delayed task.
class ExecutorDelays final : public Subject
{
public:
    ExecutorDelays() : _queue("delayQ") { EXPECT_TRUE(_queue.start()); }
    bool start() override
    {
        return _queue.submitDelayed("later", 1, [this] { ++_ran; });
    }
    bool running() override
    {
        // Nothing was scheduled: the executor itself still runs tasks.
        bool ran = false;
        return _ran.load() != 0 || !(_queue.submitAndWait("now", [&ran] { ran = true; }) && ran);
    }
    bool works() override
    {
        return waitUntil([this] { return _ran.load() == 1; });
    }

private:
    TaskExecutor _queue;
    std::atomic<int> _ran{0};
};

class HighResolution final : public Subject
{
public:
    bool start() override { return _timer.start(&tick, 1000000, this); }
    bool running() override { return _timer.isRunning(); }
    bool works() override
    {
        return waitUntil([this] { return _ticks.load() >= 3; });
    }

private:
    static bool tick(void* self, uint64_t)
    {
        ++static_cast<HighResolution*>(self)->_ticks;
        return true;
    }

    std::atomic<int> _ticks{0};
    HighResolutionTimer _timer;
};

class Manager final : public Subject
{
public:
    bool start() override
    {
        // Set before the start: a timer in the table of a manager that
        // cannot run is dropped, not left for a later start to find.
        _timers.setTimer(&fire, this, 0, false);
        return _timers.start();
    }
    bool running() override { return _timers.isRunning() || _timers.timerCount() != 0; }
    bool works() override
    {
        _timers.setTimer(&fire, this, 1, false);
        return waitUntil([this] { return _fired.load() == 1; });
    }

private:
    static void fire(uint64_t, void* self) { ++static_cast<Manager*>(self)->_fired; }

    std::atomic<int> _fired{0};
    TimerManager _timers;
};

class Watcher final : public Subject
{
public:
    Watcher() { TestSupport::writeFile(_file, "x"); }
    bool start() override
    {
        return _watcher.start(_file, 0, this,
                              [](ContentWatcher*, ContentWatcher::NotificationType_t, void* self, const uint8_t*,
                                 size_t) { ++static_cast<Watcher*>(self)->_reports; });
    }
    bool running() override { return _watcher.isRunning(); }
    bool works() override
    {
        return waitUntil([this] { return _reports.load() == 1; });
    }

private:
    TestSupport::TempDir _dir;
    const std::string _file = _dir.file("watched");
    std::atomic<int> _reports{0};
    ContentWatcher _watcher;
};

class Monitor final : public Subject
{
public:
    bool start() override { return _monitor.start(); }
    bool running() override { return _monitor.isRunning(); }
    bool works() override
    {
        return waitUntil([this] { return _monitor.sampleCount() >= 1; });
    }

private:
    Sys::ProcessMonitor _monitor;
};

class Listener final : public Subject
{
public:
    Listener() : _name("/corvel-refused-" + std::to_string(::getpid())) {}
    bool start() override { return _listener.start(_name.c_str(), &poked, this); }
    bool running() override
    {
        // The semaphore went with the refused start: a later one starts at 0.
        sem_t* left = ::sem_open(_name.c_str(), 0);
        if (left != SEM_FAILED) {
            ::sem_close(left);
        }
        return _listener.isRunning() || left != SEM_FAILED;
    }
    bool works() override
    {
        sem_t* semaphore = ::sem_open(_name.c_str(), 0);
        if (semaphore == SEM_FAILED) {
            return false;
        }
        ::sem_post(semaphore);
        ::sem_close(semaphore);
        return waitUntil([this] { return _pokes.load() == 1; });
    }
    std::string threadName() const { return std::string(Sys::SignalListener::kThreadNamePrefix) + _name; }

private:
    static void poked(void* self) { ++static_cast<Listener*>(self)->_pokes; }

    std::string _name;
    std::atomic<int> _pokes{0};
    Sys::SignalListener _listener;
};

class Periodic final : public Subject
{
public:
    bool start() override { return _timer.start("refusedTimer", &tick, this, 1); }
    bool running() override { return _timer.isRunning(); }
    bool works() override
    {
        return waitUntil([this] { return _ticks.load() >= 2; });
    }

private:
    static bool tick(void* self)
    {
        ++static_cast<Periodic*>(self)->_ticks;
        return true;
    }

    std::atomic<int> _ticks{0};
    PeriodicTimer _timer;
};

// A job starts once: each start here is a new job for a literal, which
// resolves without any network.
class Resolver final : public Subject
{
public:
    ~Resolver() override
    {
        for (AsyncAddressResolver* job : _jobs) {
            job->release();
        }
    }
    bool start() override
    {
        _jobs.push_back(AsyncAddressResolver::create("127.0.0.1", {AF_INET}));
        return _jobs.back()->start();
    }
    bool running() override
    {
        return _jobs.back()->snapshot(nullptr) != AsyncAddressResolver::State::failed;
    }
    bool works() override
    {
        return waitUntil(
            [this] { return _jobs.back()->snapshot(nullptr) == AsyncAddressResolver::State::resolved; });
    }

private:
    std::vector<AsyncAddressResolver*> _jobs;
};

class RuntimeThreadRefusalTest : public ::testing::Test
{
protected:
    void TearDown() override { StartThreadTesting::clear(); }

    CapturingLogger _log;
};

TEST_F(RuntimeThreadRefusalTest, ARefusedThreadFailsThatStartAloneAndTheNextStartRuns)
{
    const struct
    {
        const char* thread;
        std::function<std::unique_ptr<Subject>()> make;
    } rows[] = {
        {"refusedQ", [] { return std::make_unique<ExecutorWorker>(); }},
        {"watchedQ-WD", [] { return std::make_unique<ExecutorWatchdog>(); }},
        {"delayQ", [] { return std::make_unique<ExecutorDelays>(); }},
        {"HRT", [] { return std::make_unique<HighResolution>(); }},
        {"timerManager", [] { return std::make_unique<Manager>(); }},
        {ContentWatcher::kThreadName, [] { return std::make_unique<Watcher>(); }},
        {"processMonitor", [] { return std::make_unique<Monitor>(); }},
        {"refusedTimer", [] { return std::make_unique<Periodic>(); }},
        {"addrResolver", [] { return std::make_unique<Resolver>(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.thread);
        std::unique_ptr<Subject> subject = row.make();
        StartThreadTesting::refuse(row.thread);
        EXPECT_FALSE(subject->start()) << "a refused thread is a failed start";
        EXPECT_EQ(1, StartThreadTesting::refusedCount());
        EXPECT_FALSE(subject->running()) << "nothing of the refused start is left running";
        EXPECT_EQ(1u, _log.count(Level::error, "StartThread", refusalLine(row.thread)));

        EXPECT_TRUE(subject->start()) << "the next start is not refused";
        EXPECT_TRUE(subject->works());
        subject.reset();
        EXPECT_EQ(1u, _log.count(Level::error, "StartThread", refusalLine(row.thread)))
            << "one line per refusal";
    }
}

// The listener's thread carries its semaphore's name, so it has a row of its
// own.
TEST_F(RuntimeThreadRefusalTest, ARefusedListenerRemovesItsSemaphoreAndStartsAfresh)
{
    Listener listener;
    StartThreadTesting::refuse(listener.threadName().c_str());
    EXPECT_FALSE(listener.start());
    EXPECT_EQ(1, StartThreadTesting::refusedCount());
    EXPECT_FALSE(listener.running());
    EXPECT_EQ(1u, _log.count(Level::error, "StartThread", refusalLine(listener.threadName())));
    EXPECT_TRUE(listener.start());
    EXPECT_TRUE(listener.works());
}

// Work handed to an executor whose start was refused is refused in turn:
// counted as a failure, and never run by a later start.
TEST_F(RuntimeThreadRefusalTest, WorkForARefusedExecutorIsRefusedAndCountedNotKept)
{
    TaskExecutor queue("refusedQ");
    StartThreadTesting::refuse("refusedQ");
    ASSERT_FALSE(queue.start(0));
    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(queue.submit("kept?", [token] { ++*token; }));
    EXPECT_FALSE(queue.submitAndWait("waited?", [token] { ++*token; }));
    EXPECT_FALSE(queue.submitDelayed("delayed?", 0, [token] { ++*token; }));
    EXPECT_EQ(1, token.use_count()) << "a refused task's captures are released at once";
    EXPECT_EQ(2u, queue.getStatistics().normalPriorityQueueFailures);

    ASSERT_TRUE(queue.restart());
    EXPECT_TRUE(queue.submitAndWait("after", [] {}));
    EXPECT_EQ(0, *token) << "nothing from before the start ran";
}

} // namespace
