#include "runtime/HighResolutionTimer.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Time.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace
{

class MonotonicClock final : public HighResolutionTimer::Clock
{
public:
    int64_t nowNs() override { return Utils::steadyNowNs(); }

    int sleepNs(int64_t ns, int64_t* remainingNs) override
    {
        struct timespec request;
        request.tv_sec = static_cast<time_t>(ns / 1000000000);
        request.tv_nsec = static_cast<long>(ns % 1000000000);
        struct timespec remaining = {0, 0};
        if (::nanosleep(&request, &remaining) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR && remainingNs != nullptr) {
            *remainingNs = static_cast<int64_t>(remaining.tv_sec) * 1000000000 + remaining.tv_nsec;
        }
        return error;
    }

    int sleepUntilNs(int64_t dueNs) override
    {
        struct timespec due;
        due.tv_sec = static_cast<time_t>(dueNs / 1000000000);
        due.tv_nsec = static_cast<long>(dueNs % 1000000000);
        // Returns the error number itself, not -1 with errno.
        return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }

    bool realTime() const override { return true; }
};

// Once per process: a process that may not lock its memory or raise its
// thread's priority says so once, not on every start.
std::atomic<bool> g_memoryLocked{false};
std::atomic<bool> g_lockRefusalLogged{false};
std::atomic<bool> g_fifoRefusalLogged{false};
std::atomic<bool> g_slackRefusalLogged{false};

void logOnce(std::atomic<bool>& logged, const char* what, int error)
{
    if (!logged.exchange(true, std::memory_order_relaxed)) {
        LOGW("HRT", "%s not permitted (%s): the timer runs without it", what, std::strerror(error));
    }
}

// origin + n x period, held at the largest representable instant rather than
// wrapping into the past, where it would read as a tick long overdue.
int64_t dueTimeNs(int64_t originNs, uint64_t tick, uint64_t periodNs)
{
    const unsigned __int128 due =
        static_cast<unsigned __int128>(originNs) + static_cast<unsigned __int128>(tick) * periodNs;
    const auto limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    return due > limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(due);
}

} // namespace

thread_local const HighResolutionTimer* HighResolutionTimer::t_running = nullptr;

HighResolutionTimer::Clock& HighResolutionTimer::monotonicClock()
{
    static MonotonicClock clock;
    return clock;
}

HighResolutionTimer::~HighResolutionTimer()
{
    stop();
}

void HighResolutionTimer::setClock(Clock* clock)
{
    _clock = clock != nullptr ? clock : &monotonicClock();
}

bool HighResolutionTimer::start(Callback callback, uint64_t periodNs, void* userData)
{
    stop();
    _callback = callback;
    _periodNs = periodNs;
    _userData = userData;
    _activeClock = _clock;
    _running.store(true, std::memory_order_release);
    _keepTicking.store(true, std::memory_order_release);
    if (!startThread(_thread, "HRT", [this] { threadMain(); })) {
        // No thread to join: the timer is idle, so stop and the destructor
        // do not try.
        _running.store(false, std::memory_order_release);
        _keepTicking.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void HighResolutionTimer::stop()
{
    _running.store(false, std::memory_order_release);
    _keepTicking.store(false, std::memory_order_release);
    // A thread that stopped itself from its callback is joined here, by
    // the next stop on another thread.
    if (!onTimerThread() && _thread.joinable()) {
        _thread.join();
    }
}

int HighResolutionTimer::Clock::sleepUntilNs(int64_t)
{
    return ENOTSUP;
}

void HighResolutionTimer::sleepFor(Clock& clock, int64_t ns)
{
    int64_t left = ns;
    while (left > 0) {
        int64_t remaining = 0;
        const int result = clock.sleepNs(left, &remaining);
        if (result != EINTR) {
            // Done, or a failure that cannot be waited out: the tick is then
            // taken early rather than the thread stopping the audio clock.
            return;
        }
        left = remaining;
    }
}

void HighResolutionTimer::sleepUntil(Clock& clock, int64_t dueNs, int64_t nowNs)
{
    // A signal only interrupts the sleep: the due time stays where it was.
    // A failure other than ENOTSUP takes the tick early, as above.
    int result = 0;
    while ((result = clock.sleepUntilNs(dueNs)) == EINTR) {
    }
    if (result == ENOTSUP) {
        sleepFor(clock, dueNs - nowNs);
    }
}

void HighResolutionTimer::prepareRealTimeThread()
{
    // The kernel's default 50 us of slack would be added to every wake-up.
    if (::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) {
        logOnce(g_slackRefusalLogged, "timer slack of 1 ns", errno);
    }
    struct sched_param param;
    std::memset(&param, 0, sizeof(param));
    param.sched_priority = HighResolutionTimer::kRealTimePriority;
    const int fifo = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    if (fifo != 0) {
        logOnce(g_fifoRefusalLogged, "SCHED_FIFO", fifo);
    }
    // On fault: pages are locked as they are touched, never populated
    // up front (sanitizers reserve terabytes they never touch).
    if (!g_memoryLocked.load(std::memory_order_relaxed)) {
        if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
            g_memoryLocked.store(true, std::memory_order_relaxed);
        } else {
            logOnce(g_lockRefusalLogged, "mlockall", errno);
        }
    }
}

void HighResolutionTimer::threadMain()
{
    PlatformSetThreadName("HRT");
    LOGD("HRT", "using unoptimized sleep loop");
    t_running = this;

    Clock& clock = *_activeClock;
    if (clock.realTime()) {
        prepareRealTimeThread();
    }
    uint64_t tick = 0;
    bool haveOrigin = false;
    int64_t originNs = 0;
    while (_keepTicking.load(std::memory_order_acquire)) {
        const int64_t nowNs = clock.nowNs();
        if (!haveOrigin) {
            originNs = nowNs;
            haveOrigin = true;
        }
        const int64_t dueNs = dueTimeNs(originNs, tick, _periodNs);
        // Behind schedule: no sleep, so a stall is followed by back-to-back
        // catch-up ticks instead of lost ones.
        if (dueNs > nowNs) {
            sleepUntil(clock, dueNs, nowNs);
        }
        if (!_running.load(std::memory_order_acquire)) {
            return;
        }
        if (_keepTicking.load(std::memory_order_acquire)) {
            _keepTicking.store(_callback(_userData, _periodNs), std::memory_order_release);
            // A stop during the callback cleared both flags; the store above
            // may have set _keepTicking again, _running tells the truth.
            if (!_running.load(std::memory_order_acquire)) {
                return;
            }
        }
        ++tick;
    }
}
