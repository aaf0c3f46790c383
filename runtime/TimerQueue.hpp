#pragma once

#include "runtime/InplaceFunction.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The delay line behind TaskExecutor::submitDelayed: a min-heap of entries
// ordered by deadline on the steady clock, served by one thread that carries
// the owning executor's name.  The thread does not run tasks itself: an
// entry's callback hands its task to the executor when it falls due.
//
// Thread safety: add may be called from any thread, including from a
// callback.  Callbacks run on the timer thread without the heap lock held.
class TimerQueue
{
public:
    // Called once with aborted false when the entry falls due, or with
    // aborted true when the queue shut down before that.
    using Callback = InplaceFunction<void(bool aborted), 16>;

    // Starts the thread, named `name` (cut to 15 characters).  When the
    // system refuses it (logged with the reason) the queue serves nothing:
    // started() tells, and entries added anyway are called aborted by the
    // destructor.
    explicit TimerQueue(std::string name);
    // Shutdown: every pending entry is called at once with aborted true, in
    // deadline order, then the thread is joined.
    virtual ~TimerQueue();

    // Whether the thread runs.
    bool started() const { return _thread.joinable(); }

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Schedules callback delayMs milliseconds from now (0 or less: now; a
    // delay past the steady clock's range: never, until the shutdown).
    void add(int64_t delayMs, Callback callback);

    // Entries waiting, for diagnostics.
    size_t size();

private:
    struct Entry
    {
        int64_t deadlineNs = 0;
        uint64_t id = 0;  // 1 upward in order of adding; 0 marks an aborted entry
        Callback callback;
    };

    void threadMain();
    void siftUp(size_t index);
    void siftDown(size_t index);
    Entry removeTop();
    void sleepUntilDue();

    std::string _name;
    std::mutex _heapLock;
    std::vector<Entry> _entries;  // binary min-heap on deadlineNs
    uint64_t _lastId = 0;

    // A counting wake-up: each add raises it, each wait it ends lowers it.
    std::mutex _wakeLock;
    std::condition_variable _wakeCond;
    int _wakeCount = 0;

    bool _quit = false;  // timer thread only
    std::thread _thread;
};
