#pragma once

#include <atomic>
#include <cstdint>

// A binary signal for one waiting thread, on a bare futex: one side notifies,
// the waiter blocks until notified and consumes it.  Several notifies before
// a wait count as one.
//
// Made for an executor's worker, woken once per task burst (a hundred times
// a second for the audio clock's queues): a mutex and condition variable
// cost the notifier a second system call and the waiter, woken while the
// notifier still holds the mutex, a second sleep on it.  Here a wake-up is
// one futex wake on one side and one futex wait on the other, and a notify
// while nobody sleeps makes no system call at all.
class FutexSignal
{
public:
    // Any thread.
    void notify() noexcept
    {
        if (_word.exchange(kSignalled, std::memory_order_release) == kSleeping) {
            wakeOne();
        }
    }

    // The one waiting thread: blocks until notified, then consumes it.
    void wait() noexcept;

    // Clears a pending signal; a notify after it is seen by the next wait.
    void reset() noexcept
    {
        uint32_t expected = kSignalled;
        _word.compare_exchange_strong(expected, kClear, std::memory_order_relaxed);
    }

    // Times wait() blocked in the kernel and came back (woken or not).
    uint64_t sleeps() const noexcept { return _sleeps.load(std::memory_order_relaxed); }

private:
    static constexpr uint32_t kClear = 0;
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kSleeping = 2;

    void wakeOne() noexcept;

    std::atomic<uint32_t> _word{kClear};
    std::atomic<uint64_t> _sleeps{0};
};
