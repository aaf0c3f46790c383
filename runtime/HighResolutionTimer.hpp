#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// A target of a periodic tick driver (the engine keeps one timer per period
// and fans each tick out to the targets of that period).
//
// The driver calls, on every tick and under its own lock, onHighResTimerPreTick
// on every target in registration order, then onHighResTimerTick on every
// target, then onHighResTimerPostTick on every target.  One driver never calls
// a target concurrently with itself.  Both arguments are unsigned: periodNs is
// the timer's period in nanoseconds, value a counter whose meaning belongs to
// the driver.
class IHighResTimerNotification
{
public:
    virtual ~IHighResTimerNotification() = default;

    virtual void onHighResTimerPreTick(uint64_t periodNs, uint64_t value) = 0;
    virtual void onHighResTimerTick(uint64_t periodNs, uint64_t value) = 0;
    virtual void onHighResTimerPostTick(uint64_t periodNs, uint64_t value) = 0;

    // The driver takes a reference when it adds the target to its list and
    // gives it back when it removes the target.
    virtual void addRefTarget() = 0;
    virtual void releaseTarget() = 0;
};

// A thread ("HRT") that calls one callback at a fixed period, on an absolute
// schedule: tick n falls due at origin + n x period, where the origin is the
// moment the thread first reads the clock.  Tick 0 is called at once.  A late
// callback or a stalled thread is followed by back-to-back catch-up calls
// until the next due time lies ahead again: no tick is skipped and the grid
// never moves, so audio clocks driven by it keep their sample count.
//
// The schedule is read on the monotonic clock.  The wall clock would turn an
// NTP or operator step into thousands of catch-up ticks at once (forward) or
// into silence for as long as the step (backward).  Between ticks the thread
// sleeps to the tick's absolute due time (clock_nanosleep with TIMER_ABSTIME),
// so a preemption before the sleep does not make the tick late by its whole
// length; a signal only restarts the sleep to the same due time.  Where the
// process may, the thread asks for 1 ns of timer slack and SCHED_FIFO, and
// the process's memory is locked so a tick never waits on a page fault; what
// is not permitted is logged once and the timer runs without it.
//
// Thread safety: start, stop, setClock and the destructor belong to one
// controlling thread.  The callback runs on the timer thread and must not
// start or destroy its timer (that would join the calling thread); it may
// stop it, which ends the thread once the callback returns.
class HighResolutionTimer
{
public:
    // SCHED_FIFO priority of the timer thread: low in the real-time range,
    // above every normal thread and the queues the ticks feed, below what the
    // system itself runs at real-time priority.
    static constexpr int kRealTimePriority = 10;

    // Called on the timer thread with the userData given to start and the
    // period in nanoseconds.  True keeps the timer ticking; false ends the
    // thread (the timer stays started until stop joins it).
    using Callback = bool (*)(void* userData, uint64_t periodNs);

    // Where the timer thread reads time and sleeps.  Tests lend a simulated
    // clock; everything else uses monotonicClock().  Called on the timer
    // thread only.
    class Clock
    {
    public:
        virtual ~Clock() = default;
        // Monotonic nanoseconds since an unspecified start; never decreases.
        virtual int64_t nowNs() = 0;
        // Sleeps ns nanoseconds (ns > 0).  0 when the whole time passed;
        // EINTR with *remainingNs set when a signal cut the sleep short; any
        // other errno value when the sleep failed.
        virtual int sleepNs(int64_t ns, int64_t* remainingNs) = 0;
        // Sleeps until nowNs() reads dueNs or later: 0 when it did, EINTR
        // when a signal woke the thread earlier, any other errno value when
        // the sleep failed.  ENOTSUP (the default) for a clock that sleeps
        // only relative to now: the timer then uses sleepNs.
        virtual int sleepUntilNs(int64_t dueNs);
        // Whether the timer thread should ask for real-time scheduling, no
        // timer slack and locked memory: only for real time.
        virtual bool realTime() const { return false; }
    };
    // CLOCK_MONOTONIC and clock_nanosleep.
    static Clock& monotonicClock();

    HighResolutionTimer() = default;
    virtual ~HighResolutionTimer();

    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;

    // Stops a timer that is started (as stop does), then starts a new timer
    // thread with a fresh origin and tick count.  False when the system
    // refuses the thread (logged with the reason): the timer is then idle,
    // no callback comes, and a later start may succeed.
    bool start(Callback callback, uint64_t periodNs, void* userData);

    // Clears both flags and joins the timer thread; returns once the callback
    // in progress, if any, has returned and the current sleep has run out (at
    // most one period).  Does nothing when not started.  Called by the
    // callback itself, on the timer thread, it clears both flags and leaves
    // the thread to end as the callback returns: a later stop or the
    // destructor, on another thread, joins it.
    void stop();

    // True on this timer's own thread (inside its callback), false on every
    // other thread: a driver that runs a tick's work on the timer thread
    // learns that a stop there must not wait for the thread.
    bool onTimerThread() const { return t_running == this; }

    // Started and not yet stopped, even after the callback ended the thread
    // by returning false.
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // Lent; must outlive the timer's thread.  Null restores monotonicClock().
    // Takes effect with the next start.
    void setClock(Clock* clock);

private:
    void threadMain();
    // Sleeps on the clock until dueNs (nowNs read last), resuming after
    // signals.
    static void sleepUntil(Clock& clock, int64_t dueNs, int64_t nowNs);
    // Sleeps ns on the clock, resuming after signals with what remained.
    static void sleepFor(Clock& clock, int64_t ns);
    // Timer slack, scheduling class and memory locking for the calling
    // (timer) thread, as far as permitted.
    static void prepareRealTimeThread();

    // Lent.
    Clock* _clock = &monotonicClock();

    // Written by the controller before the thread starts; read-only after.
    Clock* _activeClock = _clock;
    Callback _callback = nullptr;
    void* _userData = nullptr;
    uint64_t _periodNs = 0;

    // Shared with the timer thread, which reads both and writes _keepTicking.
    std::atomic<bool> _running{false};
    std::atomic<bool> _keepTicking{false};
    std::thread _thread;

    // The timer whose thread is the calling thread, or null.
    static thread_local const HighResolutionTimer* t_running;
};
