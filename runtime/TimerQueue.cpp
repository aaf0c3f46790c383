#include "runtime/TimerQueue.hpp"

#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Time.hpp"

#include <chrono>
#include <limits>

TimerQueue::TimerQueue(std::string name) : _name(std::move(name))
{
    startThread(_thread, _name.c_str(), [this] { threadMain(); });
}

TimerQueue::~TimerQueue()
{
    if (!_thread.joinable()) {
        // No thread ever served the heap: what waits there hears that it
        // was aborted, here, as the shutdown would have told it.
        std::vector<Entry> pending;
        {
            std::lock_guard<std::mutex> lock(_heapLock);
            pending.swap(_entries);
        }
        for (Entry& entry : pending) {
            if (entry.callback) {
                entry.callback(true);
            }
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_heapLock);
        // Aborted entries fall due at once; the heap stays valid because
        // every entry moves to the same deadline.
        for (Entry& entry : _entries) {
            if (entry.id != 0) {
                entry.deadlineNs = 0;
                entry.id = 0;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_wakeLock);
        ++_wakeCount;
    }
    _wakeCond.notify_one();
    // The quit entry's deadline is "now", later than the 0 of every aborted
    // entry, so each pending submitter hears that it was aborted before the
    // thread leaves.
    add(0, [this](bool) { _quit = true; });
    if (_thread.joinable()) {
        _thread.join();
    }
    // Entries added while the shutdown ran are dropped uncalled, and their
    // closures destroyed without the heap lock.
    std::vector<Entry> leftovers;
    {
        std::lock_guard<std::mutex> lock(_heapLock);
        leftovers.swap(_entries);
    }
}

void TimerQueue::add(int64_t delayMs, Callback callback)
{
    // A delay the clock cannot count to (some three hundred years) waits
    // for ever: wrapped, its deadline would lie in the past and fire now.
    const int64_t nowNs = Utils::steadyNowNs();
    int64_t deadlineNs = nowNs;
    if (delayMs > 0) {
        const int64_t roomMs = (std::numeric_limits<int64_t>::max() - nowNs) / 1000000;
        deadlineNs = delayMs >= roomMs ? std::numeric_limits<int64_t>::max() : nowNs + delayMs * 1000000;
    }
    {
        std::lock_guard<std::mutex> lock(_heapLock);
        Entry entry;
        entry.deadlineNs = deadlineNs;
        entry.id = ++_lastId;
        entry.callback = std::move(callback);
        _entries.push_back(std::move(entry));
        siftUp(_entries.size() - 1);
    }
    {
        std::lock_guard<std::mutex> lock(_wakeLock);
        ++_wakeCount;
    }
    _wakeCond.notify_one();
}

size_t TimerQueue::size()
{
    std::lock_guard<std::mutex> lock(_heapLock);
    return _entries.size();
}

void TimerQueue::siftUp(size_t index)
{
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        // Strictly earlier only: equal deadlines keep their places.
        if (!(_entries[index].deadlineNs < _entries[parent].deadlineNs)) {
            break;
        }
        std::swap(_entries[index], _entries[parent]);
        index = parent;
    }
}

void TimerQueue::siftDown(size_t index)
{
    const size_t count = _entries.size();
    for (;;) {
        const size_t left = 2 * index + 1;
        const size_t right = left + 1;
        size_t smallest = index;
        if (left < count && _entries[left].deadlineNs < _entries[smallest].deadlineNs) {
            smallest = left;
        }
        if (right < count && _entries[right].deadlineNs < _entries[smallest].deadlineNs) {
            smallest = right;
        }
        if (smallest == index) {
            return;
        }
        std::swap(_entries[index], _entries[smallest]);
        index = smallest;
    }
}

TimerQueue::Entry TimerQueue::removeTop()
{
    Entry top = std::move(_entries.front());
    if (_entries.size() > 1) {
        _entries.front() = std::move(_entries.back());
    }
    _entries.pop_back();
    if (!_entries.empty()) {
        siftDown(0);
    }
    return top;
}

void TimerQueue::sleepUntilDue()
{
    bool haveDeadline = false;
    int64_t deadlineNs = 0;
    {
        std::lock_guard<std::mutex> lock(_heapLock);
        while (!_entries.empty() && !_entries.front().callback) {
            removeTop();
        }
        if (!_entries.empty()) {
            haveDeadline = true;
            deadlineNs = _entries.front().deadlineNs;
        }
    }
    std::unique_lock<std::mutex> lock(_wakeLock);
    if (haveDeadline) {
        const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
        _wakeCond.wait_until(lock, deadline, [this] { return _wakeCount > 0; });
    } else {
        _wakeCond.wait(lock, [this] { return _wakeCount > 0; });
    }
    if (_wakeCount > 0) {
        --_wakeCount;
    }
}

void TimerQueue::threadMain()
{
    PlatformSetThreadName(_name.c_str());
    while (!_quit) {
        sleepUntilDue();
        std::unique_lock<std::mutex> lock(_heapLock);
        while (!_entries.empty() && Utils::steadyNowNs() >= _entries.front().deadlineNs) {
            Entry entry = removeTop();
            lock.unlock();
            // Callbacks run without the heap lock: they submit to the
            // executor (its lock) and may add entries of their own.
            if (entry.callback) {
                entry.callback(entry.id == 0);
            }
            entry.callback.reset();
            lock.lock();
        }
    }
}
