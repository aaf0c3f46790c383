#pragma once

// What keeps a host call from using the engine, the executors or the pacer
// while corvelShutdown deletes them.  Every interface function that reaches
// them holds the interface gate for as long as it uses them; corvelShutdown
// closes the gate (from then on calls are refused with -2, as after the
// shutdown), waits until the calls already inside have left, and only then
// tears down.  The sinks and the log hook hold the notification gate around
// their submission to apiNotificationQ, which corvelShutdown closes and
// drains the same way before it deletes that queue.
//
// Entering costs two atomic additions on one word and never waits, so the
// 10 ms device reads and writes stay cheap.  A closed gate refuses at once
// and never blocks: a host callback that the engine runs during the shutdown
// (a device control, the tick, an event, the log hook) and that calls back
// into the interface gets -2 and returns, so the shutdown it would otherwise
// wait for can finish.  Only the closer waits, and only for calls already
// inside, which finish on their own (device reads within their bound, the
// device list and mission generation on queues that still run).
//
// For the files of this folder only.

#include <atomic>
#include <cstdint>

namespace CorvelInterface
{

class CallGate
{
public:
    constexpr CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // True: the caller is inside and must leave.  False: closed, and the
    // caller is not inside.
    bool enter() noexcept
    {
        if ((_word.fetch_add(1, std::memory_order_acq_rel) & kClosed) == 0) {
            return true;
        }
        leave();
        return false;
    }

    void leave() noexcept
    {
        const uint64_t before = _word.fetch_sub(1, std::memory_order_acq_rel);
        // The last caller out of a closing gate wakes the closer.  Refused
        // entries pass here too; a spare wake-up only makes it look again.
        if ((before & kClosed) != 0 && (before & kCountMask) == 1) {
            _word.notify_all();
        }
    }

    // Refuses every later enter.  False when the gate was closed already
    // (another closer owns it).
    bool beginClosing() noexcept { return (_word.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) == 0; }

    // After beginClosing: returns once every caller that entered before it
    // has left.
    void waitUntilEmpty() noexcept
    {
        uint64_t word = _word.load(std::memory_order_acquire);
        while ((word & kCountMask) != 0) {
            _word.wait(word, std::memory_order_acquire);
            word = _word.load(std::memory_order_acquire);
        }
    }

    // Lets callers in again (the closer's last step, or its retreat).
    void open() noexcept { _word.fetch_and(kCountMask, std::memory_order_acq_rel); }

    bool isClosed() const noexcept { return (_word.load(std::memory_order_acquire) & kClosed) != 0; }

private:
    static constexpr uint64_t kClosed = uint64_t{1} << 63;
    static constexpr uint64_t kCountMask = kClosed - 1;

    std::atomic<uint64_t> _word{0};
};

// Host calls into the interface (CorvelInterface.cpp).
extern CallGate gInterfaceGate;
// Submissions to apiNotificationQ: the sinks, the log hook (NotificationSinks.cpp).
extern CallGate gNotificationGate;

// Interface calls the calling thread is inside now: corvelShutdown made from
// inside one (a host callback that the interface runs on the caller's thread)
// would wait for itself.
extern constinit thread_local int tInterfaceCallDepth;

// One host call's hold on the interface gate, from its first check to its
// return.
class InterfaceCall
{
public:
    InterfaceCall() noexcept : _inside(gInterfaceGate.enter())
    {
        if (_inside) {
            ++tInterfaceCallDepth;
        }
    }
    ~InterfaceCall()
    {
        if (_inside) {
            --tInterfaceCallDepth;
            gInterfaceGate.leave();
        }
    }
    InterfaceCall(const InterfaceCall&) = delete;
    InterfaceCall& operator=(const InterfaceCall&) = delete;

    bool inside() const noexcept { return _inside; }

    // The entry checks of InterfaceState.hpp, refused with -2 ("not
    // initialized in %s") while the shutdown holds the gate closed.
    int checkInitialized(const char* function) const;
    int checkStarted(const char* function) const;

private:
    const bool _inside;
};

} // namespace CorvelInterface
