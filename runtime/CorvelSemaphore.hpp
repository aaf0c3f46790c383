#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A binary signal: one side sets it, the other waits until it is set and
// consumes it.  Several notify calls before a wait count as one.  Used to
// announce that a thread has started or ended, to wake a timed sleep early and
// to wait for a result from another thread.
class CorvelSemaphore
{
public:
    CorvelSemaphore() = default;
    virtual ~CorvelSemaphore() = default;

    CorvelSemaphore(const CorvelSemaphore&) = delete;
    CorvelSemaphore& operator=(const CorvelSemaphore&) = delete;

    // Any thread; may come before or after the waiter starts waiting.
    void notify();

    // Blocks until signalled, then consumes the signal.
    void wait();

    // Waits at most ms milliseconds on the monotonic clock.  The signal is
    // consumed either way and the caller is not told which ended the wait.
    void waitFor(int64_t ms);

    // Clears a pending signal; any thread.  A notify after it is always seen
    // by the next wait.
    void reset();

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _signalled = false;
};
