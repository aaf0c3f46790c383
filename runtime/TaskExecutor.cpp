#include "runtime/TaskExecutor.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TimerQueue.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Time.hpp"

#include <cinttypes>
#include <new>

namespace
{

const char* const kTag = "TE";
const char* const kRule = "---------------------------------------------------------------";
// How often a waiting watchdog looks at its probe.
const int64_t kProbePollMs = 100;
// Pause between a hang report and the abort, so the report reaches the log.
const int64_t kHangReportPauseMs = 2000;
// Hang detection below this is too eager for a loaded machine.
const int kMinHangDetectionMs = 2000;

thread_local TaskExecutor* t_current = nullptr;

class SteadyClock final : public TaskExecutor::Clock
{
public:
    int64_t nowNs() override { return Utils::steadyNowNs(); }
    void waitFor(CorvelSemaphore& wake, int64_t ms) override { wake.waitFor(ms); }
};

} // namespace

// A submitAndWait caller's rendezvous.  Both the task and its completion
// marker point here; the caller is released when both records are finished
// (run or destroyed), so it never returns while its task may still run.
struct TaskExecutor::Waiter
{
    CorvelSemaphore done;
    std::atomic<int> outstanding{2};
    std::atomic<bool> taskRan{false};
};

std::atomic<bool> TaskExecutor::_trackOperations{false};

const TaskExecutor::StatisticField TaskExecutor::kStatisticFields[12] = {
    {"lowPriorityQueueDepth", &Statistics::lowPriorityQueueDepth},
    {"lowPriorityQueueMaxDepth", &Statistics::lowPriorityQueueMaxDepth},
    {"lowPriorityQueueFailures", &Statistics::lowPriorityQueueFailures},
    {"normalPriorityQueueDepth", &Statistics::normalPriorityQueueDepth},
    {"normalPriorityQueueMaxDepth", &Statistics::normalPriorityQueueMaxDepth},
    {"normalPriorityQueueFailures", &Statistics::normalPriorityQueueFailures},
    {"wakeUps", &Statistics::wakeUps},
    {"spuriousWakeups", &Statistics::spuriousWakeups},
    {"opsExecuted", &Statistics::opsExecuted},
    {"minExecNanos", &Statistics::minExecNanos},
    {"maxExecNanos", &Statistics::maxExecNanos},
    {"avgExecNanos", &Statistics::avgExecNanos},
};

TaskExecutor::Clock& TaskExecutor::steadyClock()
{
    static SteadyClock clock;
    return clock;
}

// ---------------------------------------------------------------------------
// Task slots and rings

void TaskExecutor::Task::takeFrom(Task& other)
{
    fn = std::move(other.fn);
    tag = other.tag;
    waiter = other.waiter;
    name = other.name;
    counterIndex = other.counterIndex;
    marker = other.marker;
    ownsName = other.ownsName;
    if (ownsName) {
        // Swapped, not moved: both slots keep their buffers for reuse.
        ownedName.swap(other.ownedName);
    }
    other.tag = nullptr;
    other.waiter = nullptr;
    other.name = "?";
    other.counterIndex = -1;
    other.marker = false;
    other.ownsName = false;
}

void TaskExecutor::TaskRing::freeStorage(Task* slots)
{
    ::operator delete(static_cast<void*>(slots), std::align_val_t(alignof(Task)));
}

TaskExecutor::TaskRing::~TaskRing()
{
    for (size_t i = 0; i < _size; ++i) {
        at(i).~Task();
    }
    if (_slots != nullptr) {
        freeStorage(_slots);
    }
}

void TaskExecutor::TaskRing::grow()
{
    const size_t capacity = _capacity == 0 ? 16 : 2 * _capacity;
    Task* slots = static_cast<Task*>(::operator new(capacity * sizeof(Task), std::align_val_t(alignof(Task))));
    for (size_t i = 0; i < _size; ++i) {
        Task& from = at(i);
        Task* to = ::new (static_cast<void*>(&slots[i])) Task();
        to->takeFrom(from);
        from.~Task();
    }
    if (_slots != nullptr) {
        freeStorage(_slots);
    }
    _slots = slots;
    _capacity = capacity;
    _head = 0;
}

TaskExecutor::Task& TaskExecutor::TaskRing::pushBack()
{
    if (_size == _capacity) {
        grow();
    }
    Task* slot = &_slots[(_head + _size) & (_capacity - 1)];
    ++_size;
    return *::new (static_cast<void*>(slot)) Task();
}

TaskExecutor::Task& TaskExecutor::TaskRing::pushFront()
{
    if (_size == _capacity) {
        grow();
    }
    _head = (_head + _capacity - 1) & (_capacity - 1);
    ++_size;
    return *::new (static_cast<void*>(&_slots[_head])) Task();
}

void TaskExecutor::TaskRing::popFront(Task& out)
{
    Task& front = _slots[_head];
    out.takeFrom(front);
    front.~Task();
    _head = (_head + 1) & (_capacity - 1);
    --_size;
}

template <typename Match>
void TaskExecutor::TaskRing::extract(Match match, std::vector<Task>& out)
{
    size_t kept = 0;
    for (size_t i = 0; i < _size; ++i) {
        Task& task = at(i);
        if (match(task)) {
            out.emplace_back();
            out.back().takeFrom(task);
        } else {
            if (kept != i) {
                at(kept).takeFrom(task);
            }
            ++kept;
        }
    }
    for (size_t i = kept; i < _size; ++i) {
        at(i).~Task();
    }
    _size = kept;
}

TaskExecutor::Task* TaskExecutor::TaskRing::releaseIfOversized()
{
    if (_size != 0 || _capacity <= kRetainedSlots) {
        return nullptr;
    }
    Task* slots = _slots;
    _slots = nullptr;
    _capacity = 0;
    _head = 0;
    return slots;
}

// ---------------------------------------------------------------------------
// Construction and life cycle

TaskExecutor::TaskExecutor() : _clock(&steadyClock())
{
}

TaskExecutor::TaskExecutor(std::string name) : _name(std::move(name)), _clock(&steadyClock())
{
}

TaskExecutor::~TaskExecutor()
{
    stop();
}

void TaskExecutor::setName(std::string name)
{
    _name = std::move(name);
}

void TaskExecutor::setMaxQueueDepth(uint64_t depth)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _maxQueueDepth = depth;
}

void TaskExecutor::setCountByName(bool countByName)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _countByName = countByName;
}

void TaskExecutor::setClock(Clock* clock)
{
    _clock = clock != nullptr ? clock : &steadyClock();
}

void TaskExecutor::start(int mode)
{
    if (_running.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        _mode = mode;
        _busy = false;
        _sleeping = false;
        _activeTask = nullptr;
        _statistics = Statistics();
        _firstTaskBooked = false;
        _functionCounts.clear();
        _running.store(true, std::memory_order_release);
    }
    _startedSignal.reset();
    _exitedSignal.reset();
    _worker = std::thread([this] { workerLoop(); });
    _startedSignal.wait();
}

void TaskExecutor::stop()
{
    _stopping.store(true, std::memory_order_release);
    stopWatchdog();
    bool wasRunning = false;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        wasRunning = _running.exchange(false, std::memory_order_acq_rel);
    }
    if (_worker.joinable()) {
        if (wasRunning) {
            _wakeSignal.notify_one();
            _exitedSignal.wait();
        }
        _worker.join();
    }
    clearQueues();
    // The timer thread's callbacks submit here, so it is joined without
    // this executor's lock held.
    std::unique_ptr<TimerQueue> timers;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        timers.swap(_timerQueue);
    }
    timers.reset();
    _stopping.store(false, std::memory_order_release);
}

void TaskExecutor::restart()
{
    stop();
    start(_mode);
}

// ---------------------------------------------------------------------------
// Submission

void TaskExecutor::countFailure(int flags)
{
    if ((flags & kLowPriority) != 0) {
        ++_statistics.lowPriorityQueueFailures;
    } else {
        ++_statistics.normalPriorityQueueFailures;
    }
}

void TaskExecutor::countByName(const Task& task)
{
    if (_countByName) {
        ++_functionCounts[task.displayName()];
    }
}

void TaskExecutor::fill(Task& task, const char* name, std::string* ownedName, Function& fn, const void* tag,
                        int counterIndex)
{
    task.fn = std::move(fn);
    task.tag = tag;
    task.counterIndex = counterIndex;
    task.waiter = nullptr;
    task.marker = false;
    if (ownedName != nullptr) {
        task.ownedName.assign(*ownedName);
        task.ownsName = true;
    } else {
        task.name = name != nullptr ? name : "?";
        task.ownsName = false;
    }
}

void TaskExecutor::finishWaiter(Task& task, bool ran)
{
    Waiter* waiter = task.waiter;
    if (waiter == nullptr) {
        return;
    }
    task.waiter = nullptr;
    if (ran && !task.marker) {
        waiter->taskRan.store(true, std::memory_order_release);
    }
    if (waiter->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        waiter->done.notify();
    }
}

bool TaskExecutor::takeSleeping()
{
    const bool sleeping = _sleeping;
    _sleeping = false;
    return sleeping;
}

bool TaskExecutor::enqueue(const char* name, std::string* ownedName, Function& fn, int flags,
                           const void* tag, int counterIndex)
{
    bool wake = false;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            countFailure(flags);
            return false;
        }
        if (!_accepting) {
            // Dropped quietly: owners close the executor while they stop, and
            // their components must wind down without errors.
            return true;
        }
        TaskRing& queue = (flags & kLowPriority) != 0 ? _lowQueue : _normalQueue;
        if ((flags & kBounded) != 0 && _maxQueueDepth != 0 && queue.size() >= _maxQueueDepth) {
            countFailure(flags);
            return false;
        }
        Task& task = (flags & kToFront) != 0 ? queue.pushFront() : queue.pushBack();
        fill(task, name, ownedName, fn, tag, counterIndex);
        countByName(task);
        wake = takeSleeping();
    }
    if (wake) {
        _wakeSignal.notify_one();
    }
    return true;
}

bool TaskExecutor::submit(const char* name, Function fn, int flags, const void* tag, int counterIndex)
{
    return enqueue(name, nullptr, fn, flags, tag, counterIndex);
}

bool TaskExecutor::submitAndWait(const char* name, Function fn, int flags, const void* tag,
                                 int counterIndex)
{
    if (t_current == this) {
        // Only this worker could run the marker: the wait would never end.
        return false;
    }
    Waiter waiter;
    bool wake = false;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            countFailure(flags);
            return false;
        }
        if (!_accepting) {
            // The task will not run: a caller told "done" would read a result
            // that was never produced.
            return false;
        }
        TaskRing& queue = (flags & kLowPriority) != 0 ? _lowQueue : _normalQueue;
        if ((flags & kBounded) != 0 && _maxQueueDepth != 0 && queue.size() + 1 >= _maxQueueDepth) {
            countFailure(flags);
            return false;
        }
        Task& task = queue.pushBack();
        fill(task, name, nullptr, fn, tag, counterIndex);
        task.waiter = &waiter;
        countByName(task);

        std::string markerName = name != nullptr ? name : "unknown";
        markerName += ".submitAndWait";
        Function release([] {});
        Task& marker = queue.pushBack();
        fill(marker, nullptr, &markerName, release, tag, counterIndex);
        marker.waiter = &waiter;
        marker.marker = true;
        countByName(marker);
        wake = takeSleeping();
    }
    if (wake) {
        _wakeSignal.notify_one();
    }
    waiter.done.wait();
    return waiter.taskRan.load(std::memory_order_acquire);
}

bool TaskExecutor::submitDelayed(const char* name, int64_t delayMs, Function fn, int flags,
                                 const void* tag, int counterIndex)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    if (!_running.load(std::memory_order_relaxed)) {
        return false;
    }
    if (!_accepting) {
        return true;
    }
    if (!_timerQueue) {
        _timerQueue = std::make_unique<TimerQueue>(_name);
    }
    // The entry owns its copy of the name: callers may pass temporary text.
    _timerQueue->add(delayMs, [this, taskName = std::string(name != nullptr ? name : ""), flags,
                               tag, counterIndex, task = std::move(fn)](bool aborted) mutable {
        if (!aborted) {
            enqueue(nullptr, &taskName, task, flags, tag, counterIndex);
        }
    });
    return true;
}

// ---------------------------------------------------------------------------
// Removal

void TaskExecutor::discardTasks(std::vector<Task>& removed)
{
    // A closure's destructor may release the last reference to an object
    // that submits here or logs: never run it under our lock.  Waiters are
    // released after their closures are gone.
    for (Task& task : removed) {
        task.fn.reset();
    }
    for (Task& task : removed) {
        finishWaiter(task, false);
    }
    removed.clear();
}

void TaskExecutor::removeTasksWithTag(const void* tag)
{
    std::vector<Task> removed;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        auto matches = [tag](const Task& task) { return task.tag == tag; };
        _normalQueue.extract(matches, removed);
        _lowQueue.extract(matches, removed);
    }
    discardTasks(removed);
}

void TaskExecutor::clearPendingTasks()
{
    std::vector<Task> removed;
    Task* normalSlots = nullptr;
    Task* lowSlots = nullptr;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        auto all = [](const Task&) { return true; };
        _lowQueue.extract(all, removed);
        _normalQueue.extract(all, removed);
        normalSlots = _normalQueue.releaseIfOversized();
        lowSlots = _lowQueue.releaseIfOversized();
    }
    discardTasks(removed);
    for (Task* slots : {normalSlots, lowSlots}) {
        if (slots != nullptr) {
            TaskRing::freeStorage(slots);
        }
    }
}

void TaskExecutor::clearQueues()
{
    clearPendingTasks();
}

// ---------------------------------------------------------------------------
// Queries

std::string TaskExecutor::getActiveTaskName()
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return _activeTask != nullptr ? std::string(_activeTask->displayName()) : std::string();
}

bool TaskExecutor::isIdle()
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return !_busy && _normalQueue.size() == 0 && _lowQueue.size() == 0;
}

void TaskExecutor::allocateCounters(size_t count)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _counters.assign(count, 0);
}

uint64_t TaskExecutor::getCounter(size_t index)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return index < _counters.size() ? _counters[index] : 0;
}

void TaskExecutor::setAccepting(bool accepting)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _accepting = accepting;
}

bool TaskExecutor::isAccepting()
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return _accepting;
}

void TaskExecutor::setSlowThresholdMs(uint64_t thresholdMs)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _slowThresholdMs = thresholdMs;
}

uint64_t TaskExecutor::getSlowThresholdMs()
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return _slowThresholdMs;
}

TaskExecutor::Statistics TaskExecutor::getStatistics()
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return _statistics;
}

std::map<std::string, uint64_t> TaskExecutor::getFunctionCounts()
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return _functionCounts;
}

TaskExecutor* TaskExecutor::current()
{
    return t_current;
}

// ---------------------------------------------------------------------------
// The worker

void TaskExecutor::workerLoop()
{
    PlatformSetThreadName(_name.c_str());
    if (_mode == 3) {
        Utils::prepareWorkerThread();
    }
    t_current = this;
    _startedSignal.notify();

    int burst = _normalBurst;
    uint64_t execSum = 0;
    // True on the first look at the queues after a wake-up; a wake-up that
    // finds them empty is counted as spurious.
    bool firstLook = false;
    std::unique_lock<AdaptiveMutex> lock(_lock);
    for (;;) {
        _statistics.normalPriorityQueueDepth = _normalQueue.size();
        _statistics.lowPriorityQueueDepth = _lowQueue.size();
        if (_statistics.normalPriorityQueueDepth > _statistics.normalPriorityQueueMaxDepth) {
            _statistics.normalPriorityQueueMaxDepth = _statistics.normalPriorityQueueDepth;
        }
        if (_statistics.lowPriorityQueueDepth > _statistics.lowPriorityQueueMaxDepth) {
            _statistics.lowPriorityQueueMaxDepth = _statistics.lowPriorityQueueDepth;
        }
        if (_normalQueue.size() == 0 && _lowQueue.size() == 0) {
            if (firstLook) {
                ++_statistics.spuriousWakeups;
            }
            if (!_running.load(std::memory_order_acquire)) {
                break;
            }
            // A burst's ring goes back to the allocator, without the lock.
            Task* normalSlots = _normalQueue.releaseIfOversized();
            Task* lowSlots = _lowQueue.releaseIfOversized();
            if (normalSlots != nullptr || lowSlots != nullptr) {
                lock.unlock();
                for (Task* slots : {normalSlots, lowSlots}) {
                    if (slots != nullptr) {
                        TaskRing::freeStorage(slots);
                    }
                }
                lock.lock();
                firstLook = false;
                continue;
            }
            // Decided under the lock that submitters take: one that queues
            // after this point sees _sleeping and wakes us; one that queued
            // before it was seen just now.  Submitters skip the wake-up while
            // we drain, so steady traffic costs them no system call.
            _sleeping = true;
            _wakeSignal.wait(lock);
            _sleeping = false;
            ++_statistics.wakeUps;
            if (!_running.load(std::memory_order_acquire)) {
                break;
            }
            firstLook = true;
            continue;
        }
        firstLook = false;

        if (_normalQueue.size() == 0) {
            _lowQueue.popFront(_current);
            burst = _normalBurst;
        } else if (_lowQueue.size() == 0) {
            _normalQueue.popFront(_current);
            burst = burst > 0 ? burst - 1 : 0;
        } else if (burst > 0) {
            _normalQueue.popFront(_current);
            --burst;
        } else {
            _lowQueue.popFront(_current);
            burst = _normalBurst;
        }

        ++_statistics.opsExecuted;
        if (_current.counterIndex >= 0 && static_cast<size_t>(_current.counterIndex) < _counters.size()) {
            ++_counters[static_cast<size_t>(_current.counterIndex)];
        }
        _activeTask = &_current;
        _busy = true;
        lock.unlock();

        const int64_t startNs = _clock->nowNs();
        _current.fn();
        const int64_t endNs = _clock->nowNs();
        // What the task captured goes now, on this thread, without the lock.
        _current.fn.reset();
        const uint64_t elapsed = endNs > startNs ? static_cast<uint64_t>(endNs - startNs) : 0;

        lock.lock();
        _busy = false;
        if (elapsed > _statistics.maxExecNanos) {
            _statistics.maxExecNanos = elapsed;
        }
        if (!_firstTaskBooked || elapsed < _statistics.minExecNanos) {
            _statistics.minExecNanos = elapsed;
            _firstTaskBooked = true;
        }
        execSum += elapsed;
        _statistics.avgExecNanos = execSum / _statistics.opsExecuted;

        uint64_t slowMs = 0;
        const uint64_t thresholdMs = _slowThresholdMs;
        std::string slowName;
        if (thresholdMs != 0) {
            const uint64_t elapsedMs = elapsed / 1000000;
            if (elapsedMs >= thresholdMs) {
                slowMs = elapsedMs;
                slowName = _current.displayName();
            }
        }
        finishWaiter(_current, true);
        _activeTask = nullptr;

        if (slowMs != 0) {
            // Logged without our lock: a log hook may post to this very
            // executor.
            lock.unlock();
            LOGW(kTag, "execution of '%s' for %" PRIu64 "ms exceeded slow execution threshold of %" PRIu64
                       "ms by %" PRIu64 "ms",
                 slowName.c_str(), slowMs, thresholdMs, slowMs - thresholdMs);
            lock.lock();
        }
        if (!_running.load(std::memory_order_acquire)) {
            break;
        }
    }
    lock.unlock();
    t_current = nullptr;
    _exitedSignal.notify();
}

// ---------------------------------------------------------------------------
// Dumps

void TaskExecutor::dumpQueues()
{
    std::string active;
    std::vector<std::string> normal;
    std::vector<std::string> low;
    {
        // Snapshot under the lock; log after it (a log hook may post here).
        std::lock_guard<AdaptiveMutex> lock(_lock);
        active = _activeTask == nullptr ? "(none)" : _activeTask->displayName();
        for (size_t i = 0; i < _normalQueue.size(); ++i) {
            normal.emplace_back(_normalQueue.at(i).displayName());
        }
        for (size_t i = 0; i < _lowQueue.size(); ++i) {
            low.emplace_back(_lowQueue.at(i).displayName());
        }
    }
    LOGI(kTag, "%s", kRule);
    LOGI(kTag, "Dumping Queue: %s", _name.c_str());
    LOGI(kTag, "%s", kRule);
    LOGI(kTag, "Active Lambda: %s", active.c_str());
    LOGI(kTag, "%s", "Normal Priority Queue");
    for (const std::string& name : normal) {
        LOGI(kTag, "    %s", name.c_str());
    }
    LOGI(kTag, "%s", "Low Priority Queue");
    for (const std::string& name : low) {
        LOGI(kTag, "    %s", name.c_str());
    }
    LOGI(kTag, "%s", kRule);
}

void TaskExecutor::dumpFunctionCounts()
{
    std::map<std::string, uint64_t> counts = getFunctionCounts();
    LOGI(kTag, "%s", kRule);
    LOGI(kTag, "Dumping Function Counts: %s", _name.c_str());
    LOGI(kTag, "%s", kRule);
    for (const auto& entry : counts) {
        LOGI(kTag, "    %32s: %" PRIu64, entry.first.c_str(), entry.second);
    }
    LOGI(kTag, "%s", kRule);
}

// ---------------------------------------------------------------------------
// Operation tracking

void TaskExecutor::pushOperation(const char* text)
{
    std::lock_guard<std::mutex> lock(_operationsLock);
    _operations.push_front(text);
}

void TaskExecutor::popOperation()
{
    std::lock_guard<std::mutex> lock(_operationsLock);
    if (!_operations.empty()) {
        _operations.pop_front();
    }
}

std::deque<const char*> TaskExecutor::copyOperations()
{
    std::lock_guard<std::mutex> lock(_operationsLock);
    return _operations;
}

void TaskExecutor::clearOperations()
{
    std::lock_guard<std::mutex> lock(_operationsLock);
    _operations.clear();
}

// ---------------------------------------------------------------------------
// The watchdog

void TaskExecutor::startWatchdog()
{
    startWatchdogWith(nullptr);
}

void TaskExecutor::startWatchdog(const WatchdogSettings& settings)
{
    startWatchdogWith(&settings);
}

void TaskExecutor::startWatchdogWith(const WatchdogSettings* given)
{
    bool corrected = false;
    WatchdogSettings settings;
    {
        std::lock_guard<std::mutex> guard(_watchdogLock);
        if (_watchdogRunning.load(std::memory_order_acquire)) {
            return;
        }
        settings = given != nullptr ? *given : _watchdogSettings;
        if (settings.hangDetectionMs < kMinHangDetectionMs) {
            settings.hangDetectionMs = kMinHangDetectionMs;
        }
        // A probe needs the detection time to come back, so an interval of
        // less than twice that would start a round before the last is judged.
        if (2 * static_cast<int64_t>(settings.hangDetectionMs) >= settings.intervalMs) {
            settings.intervalMs = 2 * settings.hangDetectionMs;
            corrected = true;
        }
        _watchdogSettings = settings;
        _watchdogRunning.store(true, std::memory_order_release);
        _watchdogSignal.reset();
        _watchdogThread = std::thread([this] { watchdogLoop(); });
        _watchdogEnabled.store(true, std::memory_order_release);
    }
    if (corrected) {
        LOGW(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
             _name.c_str(), settings.intervalMs, settings.hangDetectionMs);
    }
}

void TaskExecutor::stopWatchdog()
{
    std::lock_guard<std::mutex> guard(_watchdogLock);
    _watchdogEnabled.store(false, std::memory_order_release);
    if (_watchdogRunning.exchange(false, std::memory_order_acq_rel)) {
        _watchdogSignal.notify();
    }
    if (_watchdogThread.joinable()) {
        _watchdogThread.join();
    }
}

void TaskExecutor::setWatchdogEnabled(bool enabled)
{
    _watchdogEnabled.store(enabled, std::memory_order_release);
}

TaskExecutor::WatchdogSettings TaskExecutor::getWatchdogSettings()
{
    std::lock_guard<std::mutex> guard(_watchdogLock);
    WatchdogSettings settings = _watchdogSettings;
    settings.enabled = _watchdogEnabled.load(std::memory_order_relaxed);
    return settings;
}

TaskExecutor::ProbeResult TaskExecutor::submitProbe()
{
    bool wake = false;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            return ProbeResult::notRunning;
        }
        // A closed executor is being stopped by its owner: it is not probed,
        // so an orderly stop is never mistaken for a hang.
        if (!_accepting) {
            return ProbeResult::notAccepting;
        }
        Function probe([this] { _probeDone.store(true, std::memory_order_release); });
        Task& task = _normalQueue.pushFront();
        fill(task, "watchdogThread", nullptr, probe, nullptr, -1);
        countByName(task);
        wake = takeSleeping();
    }
    if (wake) {
        _wakeSignal.notify_one();
    }
    return ProbeResult::queued;
}

bool TaskExecutor::watchdogWaitUntil(int64_t deadlineNs)
{
    for (;;) {
        if (!_watchdogRunning.load(std::memory_order_acquire)) {
            return false;
        }
        const int64_t remainingNs = deadlineNs - _clock->nowNs();
        if (remainingNs <= 0) {
            return true;
        }
        // Round up so a wait never ends a hair before its deadline and spins.
        _clock->waitFor(_watchdogSignal, (remainingNs + 999999) / 1000000);
    }
}

bool TaskExecutor::hangReportable()
{
    if (!_watchdogRunning.load(std::memory_order_acquire) || _stopping.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<AdaptiveMutex> lock(_lock);
    return _running.load(std::memory_order_relaxed) && _accepting;
}

void TaskExecutor::reportHang()
{
    uint64_t depth = 0;
    uint64_t ops = 0;
    std::string activeName;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        depth = _statistics.normalPriorityQueueDepth + _statistics.lowPriorityQueueDepth;
        ops = _statistics.opsExecuted;
        if (_activeTask != nullptr) {
            activeName = _activeTask->displayName();
        }
    }
    // The hung executor's own stack: operations are pushed by code running
    // on its worker.
    std::deque<const char*> operations = copyOperations();
    LOGF(kTag, "watchdog('%s') detected hang - depth=%" PRIu64 ", ops=%" PRIu64 ", activeOpName='%s'!",
         _name.c_str(), depth, ops, activeName.c_str());
    if (operations.empty()) {
        LOGF(kTag, "    No operations on the stack");
    } else {
        for (const char* operation : operations) {
            LOGF(kTag, " --->:%s", operation != nullptr ? operation : "?");
        }
    }
    LOGF(kTag, "%s", kRule);
}

void TaskExecutor::watchdogLoop()
{
    const std::string threadName = _name + "-WD";
    PlatformSetThreadName(threadName.c_str());
    LOGD(kTag, "starting watchdog('%s')", _name.c_str());

    // Written before this thread started and not again while it runs (and
    // stopWatchdog joins this thread holding _watchdogLock).
    const WatchdogSettings settings = _watchdogSettings;
    const int64_t intervalNs = static_cast<int64_t>(settings.intervalMs) * 1000000;
    const int64_t detectionNs = static_cast<int64_t>(settings.hangDetectionMs) * 1000000;
    const bool abortOnHang = settings.abortOnHang;

    bool running = true;
    while (running) {
        if (!watchdogWaitUntil(_clock->nowNs() + intervalNs)) {
            break;
        }
        if (!_watchdogEnabled.load(std::memory_order_acquire)) {
            LOGW(kTag, "watchdog('%s') is currently disabled", _name.c_str());
            continue;
        }
        _probeDone.store(false, std::memory_order_release);
        if (submitProbe() != ProbeResult::queued) {
            continue;
        }
        const int64_t probeQueuedNs = _clock->nowNs();
        for (;;) {
            if (!_watchdogRunning.load(std::memory_order_acquire)) {
                running = false;
                break;
            }
            if (_probeDone.load(std::memory_order_acquire)) {
                break;
            }
            if (_clock->nowNs() - probeQueuedNs < detectionNs) {
                watchdogWaitUntil(_clock->nowNs() + kProbePollMs * 1000000);
                continue;
            }
            // The probe is overdue.  An owner closing or stopping the
            // executor is not a hang, whatever its queue looks like.
            if (!hangReportable()) {
                break;
            }
            reportHang();
            if (!watchdogWaitUntil(_clock->nowNs() + kHangReportPauseMs * 1000000)) {
                running = false;
                break;
            }
            if (!abortOnHang) {
                break;
            }
            if (hangReportable()) {
                PlatformAbort();
            }
            // Still here (the abort was trapped, or the owner began an orderly
            // stop during the pause): keep polling.
        }
    }
    LOGD(kTag, "watchdog('%s') stopped", _name.c_str());
}
