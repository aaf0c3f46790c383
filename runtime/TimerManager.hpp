#pragma once

#include "runtime/CorvelSemaphore.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Any number of millisecond timers, one-shot or repeating, served by one
// thread named "timerManager".  The engine keeps its housekeeping timer and
// the groups' timers here.
//
// The thread sleeps to the nearest deadline in one monotonic wait (a new or
// changed timer wakes it), so a timer fires within about a millisecond of its
// deadline and an idle thread wakes once per deadline.  Due timers of one pass
// are called back to back in ascending id order.  A repeating timer's next deadline counts from the
// moment its callback returned, not from the previous deadline.  Time is the
// monotonic clock in whole milliseconds.
//
// Thread safety: setTimer, cancelTimer and restartTimer may be called from any
// thread, including from a callback (for any timer, its own included).  start,
// stop and the destructor belong to the owner and must not run on the timer
// thread.  Callbacks run on the timer thread with no lock held.
//
// Cancelling: a timer cancelled before its callback began is never called,
// even when it was already due in the pass under way.  cancelTimer does not
// wait for a callback that is running at that moment on the timer thread: an
// owner that frees userData after cancelling from another thread must know the
// callback has returned (cancel from the timer thread, or stop the manager).
class TimerManager
{
public:
    // Called on the timer thread with the timer's id and its userData.
    using Callback = void (*)(uint64_t timerId, void* userData);

    // The wait with no timer set: ten minutes, so an idle manager costs one
    // wake-up per ten minutes and still notices a lost signal eventually.
    static constexpr uint64_t kIdleWaitMs = 600000;
    // The longest single wait.  Waits are handed on as signed 32-bit counts;
    // a far deadline (over 24 days) would read as negative, a wait of no
    // time, and spin the thread.
    static constexpr uint64_t kMaxWaitMs = 0x7fffffff;

    // The timer table and its scheduling rules, without thread, clock or
    // lock: every call takes the time as an argument (milliseconds on the
    // monotonic clock) and the caller serialises the calls.  TimerManager
    // runs one under its table lock; tests drive one in simulated time.
    class Table
    {
    public:
        struct Due
        {
            uint64_t id = 0;
            Callback callback = nullptr;
            void* userData = nullptr;
            bool repeat = false;
        };

        // Ids count up from 1 and are never handed out twice in the table's
        // life, clear included.  The deadline is nowMs + intervalMs, held at
        // the largest value rather than wrapping into the past.
        uint64_t add(Callback callback, void* userData, uint64_t intervalMs, bool repeat,
                     uint64_t nowMs);
        // Removes the timer and withdraws its call from the pass under way if
        // that call has not begun.  False when the id names neither.
        bool cancel(uint64_t id);
        // Deadline := nowMs + interval.  False for an id not in the table.
        bool restart(uint64_t id, uint64_t nowMs);

        // How long the thread is to wait before its next pass, in ms:
        // kIdleWaitMs when empty; 0 when a timer is overdue and not being
        // called; else the nearest remainder d (1 when d is 0), at most
        // kMaxWaitMs.  Timers whose calls are under way do not count.
        uint64_t waitMs(uint64_t nowMs) const;

        // Starts a pass: takes every timer whose deadline is at or before
        // nowMs, in ascending id order; one-shot timers leave the table.
        // Returns how many were taken.
        size_t collectDue(uint64_t nowMs);
        // The next call of the pass that has not been cancelled, or false
        // when the pass is over.
        bool nextDue(Due* due);
        // After a repeating timer's callback returned: deadline := nowMs +
        // interval.  Nothing when the callback cancelled its timer.
        void rescheduleAfterCall(uint64_t id, uint64_t nowMs);
        // Ends the pass under way without its remaining calls.
        void abandonPass();

        // Destroys every timer and the pass under way; no callback is called.
        void clear();
        size_t size() const { return _timers.size(); }
        bool contains(uint64_t id) const { return _timers.count(id) != 0; }

    private:
        struct Timer
        {
            Callback callback = nullptr;
            void* userData = nullptr;
            uint64_t intervalMs = 0;
            uint64_t deadlineMs = 0;
            bool repeat = false;
            // Collected in the pass under way and not yet rescheduled.
            bool inPass = false;
        };

        struct PassEntry
        {
            Due due;
            bool cancelled = false;
        };

        std::map<uint64_t, Timer> _timers;  // ascending id
        uint64_t _lastId = 0;
        std::vector<PassEntry> _pass;  // reused from pass to pass
        size_t _passNext = 0;
    };

    TimerManager() = default;
    virtual ~TimerManager();

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // Destroys every timer set so far (they do not survive a start) and
    // starts the thread.  Does nothing (true) when running.  False when the
    // system refuses the thread (logged with the reason): the manager stays
    // stopped, its table emptied, and may be started again.
    bool start();
    // Wakes and joins the thread, then destroys every timer without calling
    // it.  The pass under way calls no further callback once stop began.
    void stop();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // Any thread.  Works whether or not the thread runs (but start empties
    // the table).  intervalMs: first deadline from now, and for a repeating
    // timer the pause after each callback.  Returns the new timer's id.
    uint64_t setTimer(Callback callback, void* userData, uint64_t intervalMs, bool repeat);
    // Any thread.  An unknown id only wakes the thread.
    void cancelTimer(uint64_t id);
    // Any thread.  Deadline := now + interval; an unknown id only wakes the
    // thread.
    void restartTimer(uint64_t id);

    // Timers in the table, for diagnostics.
    size_t timerCount();

private:
    static uint64_t nowMs();
    void threadMain();
    // Under _lock.
    void recomputeWait(uint64_t now);

    std::atomic<bool> _running{false};
    std::thread _thread;

    // Guards _table and _waitMs.  Nesting: _lock, then _wake's own mutex.
    std::mutex _lock;
    Table _table;
    uint64_t _waitMs = kIdleWaitMs;

    CorvelSemaphore _wake;
};
