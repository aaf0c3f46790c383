#pragma once

#include "runtime/CorvelSemaphore.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// A named thread that pauses a fixed interval, calls a callback, and repeats
// until the callback returns false or the timer is stopped.  Unlike the
// high-resolution timer it keeps no schedule: every pause is the whole
// interval counted from the end of the previous callback.  The daemon's
// one-second "mainTimer" is one.
//
// A signal that interrupts the pause does not end the timer: the pause goes
// on for the time that remains.  A daemon's housekeeping must not stop for
// good because some library or a debugger sent the process a signal.
//
// Thread safety: start, stop and the destructor belong to one controlling
// thread.  The callback runs on the timer thread and must not call stop or
// destroy its timer (that would join the calling thread).
class PeriodicTimer
{
public:
    // Called on the timer thread with the userData given to start; false
    // ends the timer.
    using Callback = bool (*)(void* userData);

    // The thread's name when start is given none.
    static constexpr const char* kDefaultName = "periodicTimer";

    PeriodicTimer() = default;
    virtual ~PeriodicTimer();

    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Does nothing while running (name, callback and interval stay as they
    // are).  Otherwise joins a thread that ended by itself, starts a thread
    // named `name` (null: kDefaultName; the kernel keeps 15 characters) and
    // returns once that thread runs.  The first call comes one interval
    // (milliseconds) after start.  True as well while running.  False when
    // the system refuses the thread (logged with the reason): the timer is
    // then idle and may be started again.
    bool start(const char* name, Callback callback, void* userData, uint64_t intervalMs);

    // Clears the running flag and joins the thread, also one that ended by
    // itself.  The pause under way is not cut short: stop returns once it
    // and any callback in progress are over (up to one interval), and no
    // callback follows.
    void stop();

    // False before start, after stop, and once the thread ended by itself.
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

private:
    void threadMain();
    // Pauses intervalMs, resuming after signals.  False when the pause
    // failed for another reason.
    bool pause();

    // Written by the controller before the thread starts; read-only after.
    Callback _callback = nullptr;
    void* _userData = nullptr;
    uint64_t _intervalMs = 0;
    std::string _name;

    std::atomic<bool> _running{false};
    std::thread _thread;
    CorvelSemaphore _started;
};
