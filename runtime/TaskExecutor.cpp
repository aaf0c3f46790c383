#include "runtime/TaskExecutor.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/TimerQueue.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Time.hpp"

#include <cinttypes>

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

struct TaskExecutor::Task
{
    Function fn;
    const void* tag = nullptr;
    Waiter* waiter = nullptr;
    bool marker = false;
    const char* name = "?";
    int counterIndex = -1;
    // Holds the name when the executor had to copy it (delayed tasks,
    // completion markers); `name` then points into it.
    std::string ownedName;
    Task* prev = nullptr;
    Task* next = nullptr;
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
// Intrusive task lists

void TaskExecutor::TaskList::pushBack(Task* task)
{
    task->next = nullptr;
    task->prev = tail;
    if (tail != nullptr) {
        tail->next = task;
    } else {
        head = task;
    }
    tail = task;
    ++size;
}

void TaskExecutor::TaskList::pushFront(Task* task)
{
    task->prev = nullptr;
    task->next = head;
    if (head != nullptr) {
        head->prev = task;
    } else {
        tail = task;
    }
    head = task;
    ++size;
}

TaskExecutor::Task* TaskExecutor::TaskList::popFront()
{
    Task* task = head;
    if (task != nullptr) {
        unlink(task);
    }
    return task;
}

void TaskExecutor::TaskList::unlink(Task* task)
{
    if (task->prev != nullptr) {
        task->prev->next = task->next;
    } else {
        head = task->next;
    }
    if (task->next != nullptr) {
        task->next->prev = task->prev;
    } else {
        tail = task->prev;
    }
    task->prev = nullptr;
    task->next = nullptr;
    --size;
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
    std::lock_guard<std::mutex> lock(_lock);
    _maxQueueDepth = depth;
}

void TaskExecutor::setCountByName(bool countByName)
{
    std::lock_guard<std::mutex> lock(_lock);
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
        std::lock_guard<std::mutex> lock(_lock);
        _mode = mode;
        _busy = false;
        _sleeping = false;
        _activeTask = nullptr;
        _statistics = Statistics();
        _firstTaskBooked = false;
        _functionCounts.clear();
        _running.store(true, std::memory_order_release);
    }
    // A submitter of the previous run may still be notifying: clear the wake
    // signal under its own mutex (a stale signal only costs one wake-up).
    _wakeSignal.waitFor(0);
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
        std::lock_guard<std::mutex> lock(_lock);
        wasRunning = _running.exchange(false, std::memory_order_acq_rel);
    }
    if (_worker.joinable()) {
        if (wasRunning) {
            _wakeSignal.notify();
            _exitedSignal.wait();
        }
        _worker.join();
    }
    clearQueues();
    // The timer thread's callbacks submit here, so it is joined without
    // this executor's lock held.
    std::unique_ptr<TimerQueue> timers;
    {
        std::lock_guard<std::mutex> lock(_lock);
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

void TaskExecutor::countByName(const Task* task)
{
    if (_countByName) {
        ++_functionCounts[task->name];
    }
}

TaskExecutor::Task* TaskExecutor::makeTask(const char* name, std::string* ownedName, Function& fn,
                                           const void* tag, int counterIndex)
{
    Task* task = _freeList;
    if (task != nullptr) {
        _freeList = task->next;
        task->next = nullptr;
        --_freeCount;
    } else {
        task = new Task();
    }
    task->fn = std::move(fn);
    task->tag = tag;
    task->counterIndex = counterIndex;
    task->waiter = nullptr;
    task->marker = false;
    if (ownedName != nullptr) {
        task->ownedName.assign(*ownedName);
        task->name = task->ownedName.c_str();
    } else {
        task->name = name != nullptr ? name : "?";
    }
    return task;
}

void TaskExecutor::recycleTask(Task* task)
{
    // Closures are destroyed before a record gets here, outside the lock.
    task->tag = nullptr;
    task->waiter = nullptr;
    task->marker = false;
    if (_freeCount < kMaxFreeTasks) {
        task->prev = nullptr;
        task->next = _freeList;
        _freeList = task;
        ++_freeCount;
    } else {
        delete task;
    }
}

void TaskExecutor::finishWaiter(Task* task, bool ran)
{
    Waiter* waiter = task->waiter;
    if (waiter == nullptr) {
        return;
    }
    task->waiter = nullptr;
    if (ran && !task->marker) {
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
        std::lock_guard<std::mutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            countFailure(flags);
            return false;
        }
        if (!_accepting) {
            // Dropped quietly: owners close the executor while they stop, and
            // their components must wind down without errors.
            return true;
        }
        TaskList& queue = (flags & kLowPriority) != 0 ? _lowQueue : _normalQueue;
        if ((flags & kBounded) != 0 && _maxQueueDepth != 0 && queue.size >= _maxQueueDepth) {
            countFailure(flags);
            return false;
        }
        Task* task = makeTask(name, ownedName, fn, tag, counterIndex);
        if ((flags & kToFront) != 0) {
            queue.pushFront(task);
        } else {
            queue.pushBack(task);
        }
        countByName(task);
        wake = takeSleeping();
    }
    if (wake) {
        _wakeSignal.notify();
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
        std::lock_guard<std::mutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            countFailure(flags);
            return false;
        }
        if (!_accepting) {
            // The task will not run: a caller told "done" would read a result
            // that was never produced.
            return false;
        }
        TaskList& queue = (flags & kLowPriority) != 0 ? _lowQueue : _normalQueue;
        if ((flags & kBounded) != 0 && _maxQueueDepth != 0 && queue.size + 1 >= _maxQueueDepth) {
            countFailure(flags);
            return false;
        }
        Task* task = makeTask(name, nullptr, fn, tag, counterIndex);
        task->waiter = &waiter;
        queue.pushBack(task);
        countByName(task);

        std::string markerName = name != nullptr ? name : "unknown";
        markerName += ".submitAndWait";
        Function release([] {});
        Task* marker = makeTask(nullptr, &markerName, release, tag, counterIndex);
        marker->waiter = &waiter;
        marker->marker = true;
        queue.pushBack(marker);
        countByName(marker);
        wake = takeSleeping();
    }
    if (wake) {
        _wakeSignal.notify();
    }
    waiter.done.wait();
    return waiter.taskRan.load(std::memory_order_acquire);
}

bool TaskExecutor::submitDelayed(const char* name, int64_t delayMs, Function fn, int flags,
                                 const void* tag, int counterIndex)
{
    std::lock_guard<std::mutex> lock(_lock);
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

void TaskExecutor::discardTasks(Task* chain)
{
    if (chain == nullptr) {
        return;
    }
    // A closure's destructor may release the last reference to an object
    // that submits here or logs: never run it under our lock.
    for (Task* task = chain; task != nullptr; task = task->next) {
        task->fn.reset();
    }
    std::lock_guard<std::mutex> lock(_lock);
    while (chain != nullptr) {
        Task* task = chain;
        chain = chain->next;
        task->next = nullptr;
        finishWaiter(task, false);
        recycleTask(task);
    }
}

namespace
{

template <typename List, typename Match, typename Task>
void detachMatching(List& list, Match match, Task*& chainHead, Task*& chainTail)
{
    Task* task = list.head;
    while (task != nullptr) {
        Task* next = task->next;
        if (match(task)) {
            list.unlink(task);
            if (chainTail != nullptr) {
                chainTail->next = task;
            } else {
                chainHead = task;
            }
            chainTail = task;
        }
        task = next;
    }
}

} // namespace

void TaskExecutor::removeTasksWithTag(const void* tag)
{
    Task* head = nullptr;
    Task* tail = nullptr;
    {
        std::lock_guard<std::mutex> lock(_lock);
        auto matches = [tag](const Task* task) { return task->tag == tag; };
        detachMatching(_normalQueue, matches, head, tail);
        detachMatching(_lowQueue, matches, head, tail);
    }
    discardTasks(head);
}

void TaskExecutor::clearPendingTasks()
{
    Task* head = nullptr;
    Task* tail = nullptr;
    {
        std::lock_guard<std::mutex> lock(_lock);
        auto all = [](const Task*) { return true; };
        detachMatching(_lowQueue, all, head, tail);
        detachMatching(_normalQueue, all, head, tail);
    }
    discardTasks(head);
}

void TaskExecutor::clearQueues()
{
    clearPendingTasks();
    Task* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(_lock);
        spare = _freeList;
        _freeList = nullptr;
        _freeCount = 0;
    }
    while (spare != nullptr) {
        Task* next = spare->next;
        delete spare;
        spare = next;
    }
}

// ---------------------------------------------------------------------------
// Queries

std::string TaskExecutor::getActiveTaskName()
{
    std::lock_guard<std::mutex> lock(_lock);
    return _activeTask != nullptr ? std::string(_activeTask->name) : std::string();
}

bool TaskExecutor::isIdle()
{
    std::lock_guard<std::mutex> lock(_lock);
    return !_busy && _normalQueue.size == 0 && _lowQueue.size == 0;
}

void TaskExecutor::allocateCounters(size_t count)
{
    std::lock_guard<std::mutex> lock(_lock);
    _counters.assign(count, 0);
}

uint64_t TaskExecutor::getCounter(size_t index)
{
    std::lock_guard<std::mutex> lock(_lock);
    return index < _counters.size() ? _counters[index] : 0;
}

void TaskExecutor::setAccepting(bool accepting)
{
    std::lock_guard<std::mutex> lock(_lock);
    _accepting = accepting;
}

bool TaskExecutor::isAccepting()
{
    std::lock_guard<std::mutex> lock(_lock);
    return _accepting;
}

void TaskExecutor::setSlowThresholdMs(uint64_t thresholdMs)
{
    std::lock_guard<std::mutex> lock(_lock);
    _slowThresholdMs = thresholdMs;
}

uint64_t TaskExecutor::getSlowThresholdMs()
{
    std::lock_guard<std::mutex> lock(_lock);
    return _slowThresholdMs;
}

TaskExecutor::Statistics TaskExecutor::getStatistics()
{
    std::lock_guard<std::mutex> lock(_lock);
    return _statistics;
}

std::map<std::string, uint64_t> TaskExecutor::getFunctionCounts()
{
    std::lock_guard<std::mutex> lock(_lock);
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
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        _statistics.normalPriorityQueueDepth = _normalQueue.size;
        _statistics.lowPriorityQueueDepth = _lowQueue.size;
        if (_statistics.normalPriorityQueueDepth > _statistics.normalPriorityQueueMaxDepth) {
            _statistics.normalPriorityQueueMaxDepth = _statistics.normalPriorityQueueDepth;
        }
        if (_statistics.lowPriorityQueueDepth > _statistics.lowPriorityQueueMaxDepth) {
            _statistics.lowPriorityQueueMaxDepth = _statistics.lowPriorityQueueDepth;
        }
        if (_normalQueue.size == 0 && _lowQueue.size == 0) {
            if (firstLook) {
                ++_statistics.spuriousWakeups;
            }
            // Decided under the lock that submitters take: one that queues
            // after this point sees _sleeping and wakes us; one that queued
            // before it was seen just now.  Submitters skip the wake-up while
            // we drain, which keeps them off the signal's mutex.
            _sleeping = true;
            lock.unlock();
            _wakeSignal.wait();
            lock.lock();
            _sleeping = false;
            ++_statistics.wakeUps;
            if (!_running.load(std::memory_order_acquire)) {
                break;
            }
            firstLook = true;
            continue;
        }
        firstLook = false;

        Task* task = nullptr;
        if (_normalQueue.size == 0) {
            task = _lowQueue.popFront();
            burst = _normalBurst;
        } else if (_lowQueue.size == 0) {
            task = _normalQueue.popFront();
            burst = burst > 0 ? burst - 1 : 0;
        } else if (burst > 0) {
            task = _normalQueue.popFront();
            --burst;
        } else {
            task = _lowQueue.popFront();
            burst = _normalBurst;
        }

        ++_statistics.opsExecuted;
        if (task->counterIndex >= 0 && static_cast<size_t>(task->counterIndex) < _counters.size()) {
            ++_counters[static_cast<size_t>(task->counterIndex)];
        }
        _activeTask = task;
        _busy = true;
        lock.unlock();

        const int64_t startNs = _clock->nowNs();
        task->fn();
        const int64_t endNs = _clock->nowNs();
        // What the task captured goes now, on this thread, without the lock.
        task->fn.reset();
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
        uint64_t thresholdMs = _slowThresholdMs;
        std::string slowName;
        if (thresholdMs != 0) {
            const uint64_t elapsedMs = elapsed / 1000000;
            if (elapsedMs >= thresholdMs) {
                slowMs = elapsedMs;
                slowName = task->name;
            }
        }
        finishWaiter(task, true);
        _activeTask = nullptr;
        recycleTask(task);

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
        std::lock_guard<std::mutex> lock(_lock);
        if (_activeTask == nullptr) {
            active = "(none)";
        } else {
            active = _activeTask->name != nullptr ? _activeTask->name : "?";
        }
        for (Task* task = _normalQueue.head; task != nullptr; task = task->next) {
            normal.emplace_back(task->name != nullptr ? task->name : "?");
        }
        for (Task* task = _lowQueue.head; task != nullptr; task = task->next) {
            low.emplace_back(task->name != nullptr ? task->name : "?");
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
        std::lock_guard<std::mutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            return ProbeResult::notRunning;
        }
        // A closed executor is being stopped by its owner: it is not probed,
        // so an orderly stop is never mistaken for a hang.
        if (!_accepting) {
            return ProbeResult::notAccepting;
        }
        Function probe([this] { _probeDone.store(true, std::memory_order_release); });
        Task* task = makeTask("watchdogThread", nullptr, probe, nullptr, -1);
        _normalQueue.pushFront(task);
        countByName(task);
        wake = takeSleeping();
    }
    if (wake) {
        _wakeSignal.notify();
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
    std::lock_guard<std::mutex> lock(_lock);
    return _running.load(std::memory_order_relaxed) && _accepting;
}

void TaskExecutor::reportHang()
{
    uint64_t depth = 0;
    uint64_t ops = 0;
    std::string activeName;
    {
        std::lock_guard<std::mutex> lock(_lock);
        depth = _statistics.normalPriorityQueueDepth + _statistics.lowPriorityQueueDepth;
        ops = _statistics.opsExecuted;
        if (_activeTask != nullptr && _activeTask->name != nullptr) {
            activeName = _activeTask->name;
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
