#include "runtime/TimerManager.hpp"

#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Time.hpp"

#include <algorithm>
#include <limits>

namespace
{

uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    const uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

} // namespace

// ---------------------------------------------------------------- Table

uint64_t TimerManager::Table::add(Callback callback, void* userData, uint64_t intervalMs, bool repeat,
                                  uint64_t nowMs)
{
    const uint64_t id = ++_lastId;
    Timer& timer = _timers[id];
    timer.callback = callback;
    timer.userData = userData;
    timer.intervalMs = intervalMs;
    timer.deadlineMs = saturatingAdd(nowMs, intervalMs);
    timer.repeat = repeat;
    return id;
}

bool TimerManager::Table::cancel(uint64_t id)
{
    bool found = _timers.erase(id) != 0;
    // A due call that has not begun is withdrawn too: the owner may free
    // userData as soon as cancel returns.
    for (size_t i = _passNext; i < _pass.size(); ++i) {
        if (_pass[i].due.id == id && !_pass[i].cancelled) {
            _pass[i].cancelled = true;
            found = true;
        }
    }
    return found;
}

bool TimerManager::Table::restart(uint64_t id, uint64_t nowMs)
{
    auto it = _timers.find(id);
    if (it == _timers.end()) {
        return false;
    }
    it->second.deadlineMs = saturatingAdd(nowMs, it->second.intervalMs);
    return true;
}

uint64_t TimerManager::Table::waitMs(uint64_t nowMs) const
{
    if (_timers.empty()) {
        return kIdleWaitMs;
    }
    bool any = false;
    uint64_t nearest = std::numeric_limits<uint64_t>::max();
    for (const auto& [id, timer] : _timers) {
        // A repeating timer in the middle of its call gets its new deadline
        // when the call returns, and the wait is recomputed then.
        if (timer.inPass) {
            continue;
        }
        // Overdue and not yet collected (it fell due while the thread was
        // busy): look again at once rather than after some
        // later timer's remainder.
        if (timer.deadlineMs < nowMs) {
            return 0;
        }
        nearest = std::min(nearest, timer.deadlineMs - nowMs);
        any = true;
    }
    if (!any) {
        return 0;
    }
    // The whole remainder in one wait: the wait ends on an absolute
    // monotonic deadline, so it neither drifts nor needs looks on the way,
    // and an idle daemon's timer thread wakes once per deadline instead of
    // log(d)/log(4/3) times.  A deadline of this very millisecond waits 1:
    // "now" is truncated, so it may still be a fraction ahead.
    const uint64_t wait = nearest < 1 ? 1 : nearest;
    return std::min(wait, kMaxWaitMs);
}

size_t TimerManager::Table::collectDue(uint64_t nowMs)
{
    _pass.clear();
    _passNext = 0;
    for (auto it = _timers.begin(); it != _timers.end();) {
        Timer& timer = it->second;
        if (timer.inPass || timer.deadlineMs > nowMs) {
            ++it;
            continue;
        }
        PassEntry entry;
        entry.due.id = it->first;
        entry.due.callback = timer.callback;
        entry.due.userData = timer.userData;
        entry.due.repeat = timer.repeat;
        _pass.push_back(entry);
        if (timer.repeat) {
            timer.inPass = true;
            ++it;
        } else {
            it = _timers.erase(it);
        }
    }
    return _pass.size();
}

bool TimerManager::Table::nextDue(Due* due)
{
    while (_passNext < _pass.size()) {
        const PassEntry& entry = _pass[_passNext++];
        if (!entry.cancelled) {
            *due = entry.due;
            return true;
        }
    }
    return false;
}

void TimerManager::Table::rescheduleAfterCall(uint64_t id, uint64_t nowMs)
{
    auto it = _timers.find(id);
    if (it == _timers.end()) {
        return;
    }
    it->second.inPass = false;
    it->second.deadlineMs = saturatingAdd(nowMs, it->second.intervalMs);
}

void TimerManager::Table::abandonPass()
{
    for (size_t i = _passNext; i < _pass.size(); ++i) {
        auto it = _timers.find(_pass[i].due.id);
        if (it != _timers.end()) {
            it->second.inPass = false;
        }
    }
    _pass.clear();
    _passNext = 0;
}

void TimerManager::Table::clear()
{
    _timers.clear();
    _pass.clear();
    _passNext = 0;
}

// --------------------------------------------------------- TimerManager

TimerManager::~TimerManager()
{
    stop();
}

uint64_t TimerManager::nowMs()
{
    return static_cast<uint64_t>(Utils::steadyNowMs());
}

void TimerManager::recomputeWait(uint64_t now)
{
    _waitMs = _table.waitMs(now);
}

bool TimerManager::start()
{
    if (_running.load(std::memory_order_acquire)) {
        return true;
    }
    _running.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(_lock);
        _table.clear();
        _waitMs = kIdleWaitMs;
    }
    if (!startThread(_thread, "timerManager", [this] { threadMain(); })) {
        // Timers set in the meantime would never fire: they go as a stop
        // would take them.
        stop();
        return false;
    }
    return true;
}

void TimerManager::stop()
{
    if (_running.load(std::memory_order_acquire)) {
        _running.store(false, std::memory_order_release);
        _wake.notify();
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(_lock);
    _table.clear();
}

uint64_t TimerManager::setTimer(Callback callback, void* userData, uint64_t intervalMs, bool repeat)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(_lock);
        const uint64_t now = nowMs();
        id = _table.add(callback, userData, intervalMs, repeat, now);
        recomputeWait(now);
    }
    _wake.notify();
    return id;
}

void TimerManager::cancelTimer(uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(_lock);
        _table.cancel(id);
        recomputeWait(nowMs());
    }
    _wake.notify();
}

void TimerManager::restartTimer(uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(_lock);
        const uint64_t now = nowMs();
        _table.restart(id, now);
        recomputeWait(now);
    }
    _wake.notify();
}

size_t TimerManager::timerCount()
{
    std::lock_guard<std::mutex> lock(_lock);
    return _table.size();
}

void TimerManager::threadMain()
{
    PlatformSetThreadName("timerManager");
    while (_running.load(std::memory_order_acquire)) {
        uint64_t waitMs = 0;
        {
            std::lock_guard<std::mutex> lock(_lock);
            waitMs = _waitMs;
        }
        _wake.waitFor(static_cast<int64_t>(std::min(waitMs, kMaxWaitMs)));
        if (!_running.load(std::memory_order_acquire)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(_lock);
            const uint64_t now = nowMs();
            _table.collectDue(now);
            recomputeWait(now);
        }
        // Calls run without the lock, so a callback may set, cancel or
        // restart timers, its own included.
        for (;;) {
            Table::Due due;
            {
                std::lock_guard<std::mutex> lock(_lock);
                if (!_running.load(std::memory_order_acquire)) {
                    // The owner is stopping: calls it has not seen begin
                    // must not start behind its back.
                    _table.abandonPass();
                    break;
                }
                if (!_table.nextDue(&due)) {
                    break;
                }
            }
            due.callback(due.id, due.userData);
            if (due.repeat) {
                std::lock_guard<std::mutex> lock(_lock);
                const uint64_t now = nowMs();
                _table.rescheduleAfterCall(due.id, now);
                recomputeWait(now);
            }
        }
    }
}
