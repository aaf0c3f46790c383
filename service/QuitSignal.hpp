#pragma once

// The daemon's quit flag with a descriptor to sleep on, so the main thread
// (the signal wait, the timed run and the console) blocks until it is asked
// to quit instead of waking every few milliseconds to look at a flag.
//
// set() may be called from a signal handler: it is an atomic store and a
// write to an eventfd, both async-signal-safe.  A signal may land on any
// thread of the process, which is why the wait sleeps on the descriptor and
// not in sigsuspend on the main thread.

#include <atomic>
#include <cstdint>

class QuitSignal
{
public:
    // Makes the eventfd.  When none can be made, waits look at the flag in
    // slices of kFallbackSliceMs instead.
    QuitSignal();
    ~QuitSignal();

    QuitSignal(const QuitSignal&) = delete;
    QuitSignal& operator=(const QuitSignal&) = delete;

    // Any thread or a signal handler.  Idempotent.
    void set() noexcept;
    bool isSet() const noexcept { return _flag.load(); }
    const std::atomic<bool>& flag() const noexcept { return _flag; }

    // Readable once set, for a wait on other descriptors as well (the
    // console's input); -1 when there is none.
    int descriptor() const noexcept { return _descriptor; }

    // Blocks until set or until the steady clock reaches deadlineMs
    // (milliseconds, Utils::steadyNowMs; a negative value: no deadline).
    // Signals that only interrupt the wait resume it with the time left.
    // True when set.  One waiter at a time.
    bool waitUntil(int64_t deadlineMs);

    // Times a wait came back from the kernel (woken, timed out, interrupted):
    // what an idle daemon's main thread costs.
    uint64_t wakeUps() const noexcept { return _wakeUps.load(std::memory_order_relaxed); }

    static constexpr int kFallbackSliceMs = 100;

private:
    std::atomic<bool> _flag{false};
    std::atomic<uint64_t> _wakeUps{0};
    int _descriptor = -1;
};
