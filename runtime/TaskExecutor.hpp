#pragma once

#include "runtime/AdaptiveMutex.hpp"
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/FutexSignal.hpp"
#include "runtime/InplaceFunction.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class TimerQueue;

// Runs closures one at a time on one named worker thread.  Components hand
// work to each other by submitting closures here instead of sharing locks, so
// everything submitted to one executor is serialised.
//
// Two queues, normal and low priority: the worker favours normal tasks but
// runs a waiting low task after at most 50 normal ones in a row.  Every task
// is timed into the statistics; a slow-task warning and a watchdog that
// detects a hung queue are optional.  Delayed tasks wait in a companion timer
// queue and then go through submit like any other.
//
// Names and modes in the system: "engineMainQ" (mode 3), "slowIo", "leafQ"
// (mode 1), "apiCallQ", "apiNotificationQ", "quendSrvMainQ", "cmdLauncher",
// "liPrxClQ", "stopMonitor", "logger" (mode 0).  Mode 3 runs the platform's
// worker-thread preparation as the worker starts; other modes change nothing.
// Threads carry the first 15 characters of the name.
//
// Thread safety: submissions, the statistics, the accepting flag, the dumps
// and the operation stack may be used from any thread.  start, stop, restart
// and the set-up calls (name, depth, clock, counters) belong to the owner and
// must not race each other.  stop (and the destructor) must not run on the
// executor's own worker, and neither may submitAndWait.
//
// The worker is woken only when it sleeps, so submissions during a drain
// never touch the wake signal.  Submissions to the back of a queue go to a
// lock-free ring without the executor's lock; the front of a queue, the
// depth limit, removal, the dumps and a burst deeper than the ring take the
// lock.  Tasks keep one order per queue, whichever thread submits them: a
// submission that began after another one returned runs after it.
//
// Lock order: this executor's lock, then the logger's lock, then the
// "logger" executor's lock.  The executor itself logs (slow-task warnings,
// dumps, watchdog reports) only after releasing its lock, and runs each task
// and destroys each closure without its lock held, so a task or a closure's
// destructor may submit to its own executor.
class TaskExecutor
{
public:
    // The closure type: move-only, captures of up to 64 bytes kept inline so
    // steady traffic allocates nothing.  Larger captures cost one allocation.
    using Function = InplaceFunction<void(), 64>;

    // Submission flags, combined by bitwise or.
    static constexpr int kLowPriority = 1;  // to the low queue, else the normal one
    static constexpr int kBounded = 2;      // refused when the chosen queue is full
    static constexpr int kToFront = 4;      // front of its queue (submit only)

    // 512 waiting tasks per queue: far above what a healthy queue holds, low
    // enough that a stalled consumer shows up as refusals, not memory growth.
    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr int kNormalBurst = 50;
    // Slots a drained queue keeps; a burst's larger ring is freed once drained.
    static constexpr size_t kRetainedSlots = 64;

    // Named as the status reports name them.  Depths are as the worker last
    // recorded them (when it looked for its next task); times in nanoseconds.
    struct Statistics
    {
        uint64_t lowPriorityQueueDepth = 0;
        uint64_t lowPriorityQueueMaxDepth = 0;
        uint64_t normalPriorityQueueDepth = 0;
        uint64_t normalPriorityQueueMaxDepth = 0;
        uint64_t wakeUps = 0;
        uint64_t spuriousWakeups = 0;
        uint64_t lowPriorityQueueFailures = 0;
        uint64_t normalPriorityQueueFailures = 0;
        uint64_t opsExecuted = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    // Every statistic with its report key, for writers of status reports.
    struct StatisticField
    {
        const char* key;
        uint64_t Statistics::*value;
    };
    static const StatisticField kStatisticFields[12];

    // A watchdog's settings.  Converts implicitly from any record with the
    // same five members (the configuration's watchdog record), so owners pass
    // their configuration straight to startWatchdog.
    struct WatchdogSettings
    {
        bool enabled = true;
        int intervalMs = 5000;       // how often the queue is probed
        int hangDetectionMs = 2000;  // how long a probe may wait before it is a hang
        bool abortOnHang = true;
        int slowExecutionThresholdMs = 100;  // not used by the watchdog itself

        WatchdogSettings() = default;

        template <typename Record,
                  typename = std::enable_if_t<
                      !std::is_same_v<Record, WatchdogSettings> &&
                      std::is_convertible_v<decltype(std::declval<const Record&>().hangDetectionMs), int>>>
        WatchdogSettings(const Record& record)
            : enabled(record.enabled),
              intervalMs(record.intervalMs),
              hangDetectionMs(record.hangDetectionMs),
              abortOnHang(record.abortOnHang),
              slowExecutionThresholdMs(record.slowExecutionThresholdMs)
        {
        }
    };

    // Time as the worker's task timing and the watchdog see it.  Tests lend a
    // manual clock; everything else uses steadyClock().
    class Clock
    {
    public:
        virtual ~Clock() = default;
        // Monotonic nanoseconds.
        virtual int64_t nowNs() = 0;
        // Waits up to ms milliseconds or until wake is signalled (the signal
        // is consumed).  May return early: callers re-check their deadline.
        virtual void waitFor(CorvelSemaphore& wake, int64_t ms) = 0;
    };
    static Clock& steadyClock();

    TaskExecutor();
    explicit TaskExecutor(std::string name);
    virtual ~TaskExecutor();

    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // Owner set-up, before start.
    void setName(std::string name);
    const std::string& getName() const { return _name; }
    // 0: no bound.
    void setMaxQueueDepth(uint64_t depth);
    // Counts every submission under its name (dumpFunctionCounts).
    void setCountByName(bool countByName);
    // Lent; must outlive the executor.  Null restores the steady clock.
    void setClock(Clock* clock);
    // Real-time scheduling (SCHED_FIFO at priority) for the worker where the
    // process may have it; 0, the default, leaves it at normal priority.
    // Takes effect as the worker starts; such a worker sleeps as soon as
    // its queues are empty, without the look-out spin.  For the queues a
    // packet crosses on its 10 ms way to the network, so a busy machine
    // cannot hold them off their core between the clock's tick and the
    // send.  Each wake-up of a real-time thread costs the kernel more than
    // a normal one (several times over on a virtual machine): it pays on
    // queues woken a few times per tick, not on one woken per datagram.
    void setRealTimePriority(int priority);
    // Real time while held: from the first hold to the last release the
    // worker runs under SCHED_FIFO at kMediaRealTimePriority (where the
    // process may have it), and at its own priority again after.  For a queue
    // that carries a transmit clock only while something transmits: its
    // receive work, between transmissions, keeps the cheaper normal wake-ups.
    // The worker changes its own scheduling as it next looks at its queues;
    // any thread may hold and release, each release after its own hold.
    void holdRealTime();
    void releaseRealTime();
    // Holds not yet released.
    int realTimeHolds() const { return _realTimeHolds.load(std::memory_order_relaxed); }

    // Lets a WakeBatch hold back the wake-ups of this executor's worker.
    // Only for an executor that no thread waits for while it has a batch
    // open (submitAndWait excepted: it wakes what its thread held first),
    // since the held wake-up comes only as the batch ends.  Any thread.
    void setWakesHeldInBatches(bool held) { _wakesHeldInBatches.store(held, std::memory_order_relaxed); }

    // While one is open on a thread, that thread's submissions to executors
    // that allow it (setWakesHeldInBatches) leave their sleeping workers
    // asleep; as the outermost batch ends, each such worker is woken once
    // for all of them.  For a thread that hands one executor several tasks
    // in a row, as the engine's tick hands the service each of its phases:
    // woken at the first, the worker would find only that task, sleep and
    // be woken again for the next, and on a shared core it would run
    // between the submitter's tasks instead of after them.  Tasks keep
    // their order and run as they would have; only the wake-up waits.
    // Batches nest; a thread's batch must not outlive the executors it
    // holds wake-ups for.
    class WakeBatch
    {
    public:
        WakeBatch();
        ~WakeBatch();
        WakeBatch(const WakeBatch&) = delete;
        WakeBatch& operator=(const WakeBatch&) = delete;
    };

    // What the media path's queues ask for: above every normal thread, and
    // below the engine's high-resolution timer, so the clock still preempts
    // the queues it feeds.
    static constexpr int kMediaRealTimePriority = 8;
    // Puts the calling thread under SCHED_FIFO at priority.  A refusal
    // (no privilege, RLIMIT_RTPRIO below priority) is logged once per
    // process with its reason, naming threadName, and the thread runs on at
    // normal priority.  Returns 0, or the refusal's error number.  The kernel's
    // real-time throttling stays as the system has it, so a task that never
    // ends still leaves the other threads their share of the core.
    static int raiseCallingThread(int priority, const char* threadName);

    // Starts the worker and returns once it runs; does nothing (true) when
    // running.  Statistics and function counts begin anew.  False when the
    // system refuses the worker thread (logged with the thread's name and the
    // system's reason): the executor is then stopped, as stop leaves it, and
    // may be started again.
    bool start(int mode = 0);
    // Stops the watchdog, lets the task in progress finish, joins the worker,
    // destroys every queued task unrun and aborts every delayed task.
    void stop();
    // stop, then start with the last mode; start's result.
    bool restart();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // Queues fn under name (a string literal or other text that outlives the
    // task; null shows as "?").  tag: an owner pointer for removeTasksWithTag,
    // or null.  counterIndex: -1, or a slot of allocateCounters to count runs in.
    // Returns false, counted as a failure of the chosen queue, when the
    // executor is not running or a bounded queue is full.  While the executor
    // does not accept tasks the task is dropped and true is returned, so
    // callers wind down quietly during a stop.  A task submitted while stop
    // runs either runs before the worker leaves or has been destroyed unrun
    // by the time both calls have returned; none waits for the next start.
    bool submit(const char* name, Function fn, int flags = 0, const void* tag = nullptr,
                int counterIndex = -1);

    // Queues fn (never to the front) and blocks until it has run; its
    // effects are then visible.  True only when the task ran.  False when the
    // executor is not running, a bounded queue has no room for the task and
    // its completion marker, the executor does not accept tasks, the caller
    // is this executor's own worker (the wait could never end), or the task
    // was destroyed unrun (stop, clearPendingTasks, removeTasksWithTag);
    // the caller is never left waiting for a task that will not run.
    bool submitAndWait(const char* name, Function fn, int flags = 0, const void* tag = nullptr,
                       int counterIndex = -1);

    // Runs fn at once on the calling thread when the executor is idle (its
    // worker asleep, nothing queued, no task running), as its worker would:
    // meanwhile current() on the calling thread is this executor, the
    // thread's log lines carry the executor's name, and the active name, the
    // operation stack, the statistics, the slow-task warning and the
    // watchdog see an ordinary task; whatever is submitted meanwhile, from
    // any thread, runs after it, in order.  Otherwise fn is submitted as a
    // plain task.  True when fn ran or was queued; submit's result when it
    // was submitted.
    // For a thread that hands one short task per period to a queue that is
    // usually asleep (the engine's timer thread): the worker's wake-up costs
    // more than the task.  The calling thread must not hold what the
    // executor's tasks wait for.  A worker of any executor submits, unless
    // the caller passes InlineFrom::anyWorker: then another executor's
    // worker may run fn too, and that executor's queue waits behind it, so
    // fn must never wait for the calling worker's executor (or for a task
    // of it).  With anyWorker, while this executor is held at real time,
    // only a worker of an executor held so too runs fn (any other thread
    // submits).  This executor's own worker always submits.  A submitted fn
    // carries tag, as submit's does.
    enum class InlineFrom { threadOfNoExecutor, anyWorker };
    bool submitOrRunIfIdle(const char* name, Function fn, const void* tag = nullptr,
                           InlineFrom from = InlineFrom::threadOfNoExecutor);

    // Returns once no task runs inline on another thread (at once when none
    // does).  The worker calls it before it takes a task, stop before it
    // lets the executor go.  Not from inside an inline run.
    void awaitInlineRun();

    // Submits fn with these flags, tag and counter index after delayMs
    // milliseconds (steady clock), so it still runs on the worker in turn
    // with other tasks.  The name is copied.  False when the executor is not
    // running (not counted) or the system refuses the thread that holds the
    // delays (the first delayed task after a start brings it up; logged);
    // true and nothing scheduled while it does not accept tasks.  When it
    // falls due the submission may still be refused or dropped, silently to
    // the caller.  stop aborts it.
    bool submitDelayed(const char* name, int64_t delayMs, Function fn, int flags = 0,
                       const void* tag = nullptr, int counterIndex = -1);

    // Destroys, unrun, every queued task whose tag is `tag` (normal queue
    // first, then low); the task in progress is not touched.
    void removeTasksWithTag(const void* tag);
    // Destroys every queued task unrun.
    void clearPendingTasks();
    // The running task's name, or empty.
    std::string getActiveTaskName();
    // No task running and both queues empty.
    bool isIdle();
    // Books a submission refused on this executor's behalf, as a failure of
    // the queue the flags choose: an owner that feeds the worker from a
    // bounded queue of its own (the logger's line slots) refuses there.
    void countRefusedSubmission(int flags) { countFailure(flags); }
    // A zeroed table of count run counters (0: none).
    void allocateCounters(size_t count);
    // Runs booked in a counter slot; 0 for a slot that does not exist.
    uint64_t getCounter(size_t index);

    // Closed (false) and reopened by owners around their own stop and start.
    void setAccepting(bool accepting);
    bool isAccepting();
    // A task running this long or longer is logged as slow; 0 turns it off.
    void setSlowThresholdMs(uint64_t thresholdMs);
    uint64_t getSlowThresholdMs();

    // One consistent snapshot, taken under the executor's lock.
    Statistics getStatistics();
    std::map<std::string, uint64_t> getFunctionCounts();

    // Diagnostics to the log at info level: the queued task names, and the
    // per-name submission counts.
    void dumpQueues();
    void dumpFunctionCounts();

    // The watchdog: a thread "<name>-WD" that, once per interval, queues a
    // probe at the front of the normal queue and reports a hang (and by
    // default aborts the process) when the probe has not run within the
    // hang-detection time.  Poor settings are corrected, not refused.  Does
    // nothing (true) while a watchdog runs.  The first form keeps the
    // settings held.  A watchdog never reports a hang while the executor does
    // not accept tasks or is stopping.  False when the system refuses the
    // watchdog's thread (logged): the executor runs unwatched, the settings
    // are kept, and a later call may start it.
    bool startWatchdog();
    bool startWatchdog(const WatchdogSettings& settings);
    void stopWatchdog();
    bool isWatchdogRunning() const { return _watchdogRunning.load(std::memory_order_acquire); }
    // A disabled watchdog keeps its thread and only skips its checks.
    void setWatchdogEnabled(bool enabled);
    WatchdogSettings getWatchdogSettings();

    // The operation stack that a hang report lists (newest first).  The
    // texts are not copied: pass string literals.
    void pushOperation(const char* text);
    void popOperation();
    std::deque<const char*> copyOperations();
    void clearOperations();

    // The executor whose worker runs the calling thread, or null.
    static TaskExecutor* current();

    // Process-wide switch for operation tracking (TrackedOperation); set once
    // at start-up by the engine interface.
    static std::atomic<bool> _trackOperations;

    // Pushes "file:line" on the current executor's operation stack for its
    // scope when tracking is on; otherwise costs one flag read.
    class TrackedOperation
    {
    public:
        explicit TrackedOperation(const char* text)
        {
            if (_trackOperations.load(std::memory_order_relaxed)) {
                _executor = current();
                if (_executor != nullptr) {
                    _executor->pushOperation(text);
                }
            }
        }
        ~TrackedOperation()
        {
            if (_executor != nullptr) {
                _executor->popOperation();
            }
        }
        TrackedOperation(const TrackedOperation&) = delete;
        TrackedOperation& operator=(const TrackedOperation&) = delete;

    private:
        TaskExecutor* _executor = nullptr;
    };

private:
    struct Waiter;
    // A normal or low queue: a lock-free ring for the steady stream, and the
    // rarer tasks kept under _lock (front-of-queue ones, those gathered from
    // the ring for removal or a dump, and a burst's tail behind a full ring).
    struct Lane;

    // What only some tasks carry: a submitAndWait rendezvous, an owned name.
    struct TaskExtra
    {
        Waiter* waiter = nullptr;
        // The executor's own copy of the name (delayed tasks, markers).
        std::string ownedName;
        bool ownsName = false;
        // The completion record of a submitAndWait.
        bool marker = false;
    };

    // A plain submission (no owned name, no waiter) on its way into a ring
    // slot: the slot is filled straight from the submitter's closure.
    struct Submission
    {
        Function& fn;
        const char* name;
        const void* tag;
        int counterIndex;
    };

    // One queued or running task, held by value in its queue.  A ring slot
    // is one cache line for a task with a small capture: the slot's filled
    // mark, the fields the worker reads first, then the closure's table and
    // the start of its capture.
    struct Task
    {
        Task() = default;
        Task(Task&&) noexcept = default;
        Task& operator=(Task&&) noexcept = default;
        explicit Task(Submission&& submission) noexcept
            : name(submission.name),
              tag(submission.tag),
              counterIndex(submission.counterIndex),
              fn(std::move(submission.fn))
        {
        }
        Task& operator=(Submission&& submission) noexcept
        {
            fn = std::move(submission.fn);
            name = submission.name;
            tag = submission.tag;
            extra.reset();
            counterIndex = submission.counterIndex;
            return *this;
        }

        const char* name = "?";  // not owned unless extra->ownsName
        const void* tag = nullptr;
        std::unique_ptr<TaskExtra> extra;
        int counterIndex = -1;
        Function fn;

        const char* displayName() const
        {
            return extra != nullptr && extra->ownsName ? extra->ownedName.c_str() : (name != nullptr ? name : "?");
        }
        bool ownsName() const { return extra != nullptr && extra->ownsName; }
        Waiter* waiter() const { return extra != nullptr ? extra->waiter : nullptr; }
        bool marker() const { return extra != nullptr && extra->marker; }
        TaskExtra& extras()
        {
            if (extra == nullptr) {
                extra = std::make_unique<TaskExtra>();
            }
            return *extra;
        }
    };

    // A queue of tasks in one array used as a ring: queuing and dequeuing
    // move a task and never allocate once the ring has grown to the queue's
    // depth.  Grows by doubling; only live slots are constructed, so a large
    // ring costs memory only where tasks wait.
    class TaskRing
    {
    public:
        TaskRing() = default;
        ~TaskRing();
        TaskRing(const TaskRing&) = delete;
        TaskRing& operator=(const TaskRing&) = delete;

        size_t size() const { return _size; }
        size_t capacity() const { return _capacity; }
        // A new, empty task at the back or the front, to be filled.
        Task& pushBack();
        Task& pushFront();
        void popFront(Task& out);
        void swap(TaskRing& other) noexcept;
        Task& at(size_t index) { return _slots[(_head + index) & (_capacity - 1)]; }
        // Moves the tasks that match out (in queue order) and closes the gap.
        template <typename Match>
        void extract(Match match, std::vector<Task>& out);
        // Hands the storage over (for the caller to free without the lock)
        // when the ring is empty and larger than it needs to stay.
        Task* releaseIfOversized();
        static void freeStorage(Task* slots);

    private:
        void grow();

        Task* _slots = nullptr;
        size_t _capacity = 0;  // a power of two
        size_t _head = 0;
        size_t _size = 0;
    };

    // A queue of tasks in a chain of fixed blocks, for bursts: queuing and
    // dequeuing move a task, and a block is taken only every kBlockTasks
    // tasks, from a pool the whole process shares.  Drained blocks go back
    // to the pool (up to a bound) instead of to the allocator, so a burst
    // that comes back, on any executor, costs no fresh memory: on a loaded
    // machine a fresh page costs more than a thousand queued tasks.  Only
    // live slots hold constructed tasks.
    class TaskChain
    {
    public:
        static constexpr size_t kBlockTasks = 32;
        static constexpr size_t kPrefetchAhead = 8;

        TaskChain() = default;
        ~TaskChain();
        TaskChain(const TaskChain&) = delete;
        TaskChain& operator=(const TaskChain&) = delete;

        size_t size() const { return _size; }
        // A task made in place from a Task or a Submission.
        template <typename From>
        void pushBack(From&& from);
        void popFront(Task& out);
        // Takes over other's tasks (this chain is empty).
        void takeTasks(TaskChain& other) noexcept;
        template <typename Visit>
        void forEach(Visit visit);
        // Moves the tasks that match out (in queue order) and closes the gap.
        template <typename Match>
        void extract(Match match, std::vector<Task>& out);

    private:
        struct Block;
        class BlockPool;

        Block* _head = nullptr;  // first live task at _headIndex
        Block* _tail = nullptr;  // next free slot at _tailIndex
        size_t _headIndex = 0;
        size_t _tailIndex = 0;
        size_t _size = 0;
    };

    enum class ProbeResult
    {
        queued,
        notRunning,
        notAccepting,
    };

    // The worker's figures: written by the worker alone, read as one
    // snapshot through a sequence count (odd while a write is under way).
    struct WorkerFigures
    {
        std::atomic<uint64_t> sequence{0};
        std::atomic<uint64_t> lowDepth{0};
        std::atomic<uint64_t> lowMaxDepth{0};
        std::atomic<uint64_t> normalDepth{0};
        std::atomic<uint64_t> normalMaxDepth{0};
        std::atomic<uint64_t> wakeUps{0};
        std::atomic<uint64_t> spuriousWakeups{0};
        std::atomic<uint64_t> opsExecuted{0};
        std::atomic<uint64_t> minExecNanos{0};
        std::atomic<uint64_t> maxExecNanos{0};
        std::atomic<uint64_t> execSumNanos{0};
        std::atomic<uint64_t> bookedOps{0};  // opsExecuted when the last task was booked
    };

    void workerLoop();
    // Claims the idle executor for the calling thread and runs fn there;
    // false, fn untouched, when the executor is not idle or not open.
    bool runInline(const char* name, Function& fn, InlineFrom from);
    // The worker, as it leaves its sleep or its last look before one:
    // announced awake, then out of an inline run's way.
    void leaveRest();
    // A task's execution time against the slow-task threshold.
    void warnIfSlow(const char* name, uint64_t elapsedNs);
    bool enqueue(const char* name, std::string* ownedName, Function& fn, int flags, const void* tag,
                 int counterIndex);
    // Under _lock: the bounded test, the submission at the front or back,
    // the count by name.  False when a bounded queue has no room for extra
    // more tasks besides this one.
    bool enqueueLocked(Lane& lane, Task& task, int flags, uint64_t extra);
    // Under _lock, behind everything queued in the lane: the ring, or the
    // overflow behind it while the ring is full or tasks wait there.
    // From a Task or straight from a Submission.
    template <typename From>
    void pushBackLocked(Lane& lane, From&& from);
    static void fill(Task& task, const char* name, std::string* ownedName, Function& fn, const void* tag,
                     int counterIndex);
    Lane& laneFor(int flags) { return (flags & kLowPriority) != 0 ? *_lowLane : *_normalLane; }
    void countFailure(int flags);
    void countByName(const Task& task);
    // After a submission: wakes the worker when it sleeps (only the first
    // submitter after it fell asleep does so).
    void wakeIfSleeping();
    // wakeIfSleeping, or held for the end of the calling thread's batch.
    void wakeOrHold();
    // Wakes every worker the calling thread's batches hold asleep.
    static void releaseHeldWakes();
    // Tasks of a lane held outside its ring (front, staged, overflow).
    static uint64_t outsideRing(const Lane& lane);
    // Tasks waiting in a lane, as the worker or a reader sees them now.
    static uint64_t depthOf(const Lane& lane);
    // The worker's view of the same as it looks for its next task: its
    // look at the ring's producers is at most a few tasks old.
    static uint64_t workerDepthOf(Lane& lane);
    // The resting worker's look: whether a task is in place to be taken.
    static bool hasWorkToTake(const Lane& lane);
    // Worker: the next task of the lane into out; false when it has none.
    bool takeNext(Lane& lane, Task& out);
    // Under _lock: keeps the worker out of the lanes' lock-free parts until
    // admitWorker and moves what waits in each ring behind its staged
    // tasks, in order, so every waiting task can be seen and removed.
    void gatherLocked();
    void admitWorker();
    // Destroys removed tasks unrun, without the lock, and releases their waiters.
    static void discardTasks(std::vector<Task>& removed);
    // Under _lock: moves every queued task out of both lanes, and a front
    // storage grown beyond what it keeps, for the caller to destroy
    // without the lock.
    void extractAllLocked(std::vector<Task>& removed, std::vector<Task*>& storage);
    // After a submission is queued: a stop that ran whole since its
    // running check has cleared the queues for the last time, so what was
    // queued after that is destroyed here instead of holding its captures
    // until the next start.
    void discardIfStopped();
    void clearQueues();
    static void finishWaiter(Task& task, bool ran);
    // Worker: a task taken (counted before it runs, with the depths seen as
    // it was chosen), a task's time booked.
    // A plain task's time may be booked with the next one's taking.
    void countTaken(uint64_t normal, uint64_t low, const uint64_t* finishedElapsed);
    void bookExecution(uint64_t elapsed);
    // Inside a figures update.
    void storeExecution(uint64_t elapsed);
    // Worker: the depths it sees as it looks for its next task.
    void recordDepths(uint64_t normal, uint64_t low);
    // Inside a figures update.
    void storeDepths(uint64_t normal, uint64_t low);
    void setActiveName(const Task& task)
    {
        if (task.ownsName()) {
            setOwnedActiveName(task);
        } else {
            // Names not owned outlive their tasks: readers may copy them late.
            _activeName.store(task.name != nullptr ? task.name : "?", std::memory_order_release);
        }
    }
    void clearActiveName(const Task& task)
    {
        if (task.ownsName()) {
            clearOwnedActiveName();
        } else {
            _activeName.store(nullptr, std::memory_order_release);
        }
    }
    void setOwnedActiveName(const Task& task);
    void clearOwnedActiveName();

    bool startWatchdogWith(const WatchdogSettings* given);
    ProbeResult submitProbe();
    void watchdogLoop();
    // False when waiting ended because the watchdog is stopping.
    bool watchdogWaitUntil(int64_t deadlineNs);
    bool hangReportable();
    void reportHang();

    // Owner set-up.
    std::string _name;
    int _mode = 0;
    uint64_t _maxQueueDepth = kDefaultMaxQueueDepth;  // guarded by _lock
    int _normalBurst = kNormalBurst;
    int _realTimePriority = 0;  // read by the worker as it starts
    std::atomic<int> _realTimeHolds{0};
    std::atomic<bool> _countByName{false};
    std::atomic<bool> _wakesHeldInBatches{false};
    Clock* _clock;

    // The queues.  Their rings take submissions without _lock.
    std::unique_ptr<Lane> _normalLane;
    std::unique_ptr<Lane> _lowLane;

    // Guarded by _lock: the locked parts of the lanes, the counters and
    // the names counted.
    AdaptiveMutex _lock;
    std::map<std::string, uint64_t> _functionCounts;
    std::vector<uint64_t> _counters;
    std::unique_ptr<TimerQueue> _timerQueue;

    // Read by every submission, written seldom: off the lines the worker
    // writes for every task.
    alignas(64) std::atomic<uint64_t> _slowThresholdMs{0};
    std::atomic<bool> _accepting{true};
    // The worker found every queue empty and waits on _wakeSignal.
    std::atomic<bool> _sleeping{false};
    // Held by a thread that runs a task inline (kInlineClaimed), with
    // threads waiting for it on the word's futex (kInlineAwaited).  Its
    // release is the runner's last touch of the executor: a waiter may
    // destroy the executor as soon as it sees the word clear.
    static constexpr uint32_t kInlineFree = 0;
    static constexpr uint32_t kInlineClaimed = 1;
    static constexpr uint32_t kInlineAwaited = 2;
    std::atomic<uint32_t> _inlineClaim{kInlineFree};
    // The worker is taking or running tasks (cleared only once it found
    // every queue empty), so idle means nothing queued and nothing running.
    alignas(64) std::atomic<bool> _busy{false};
    // A gathering empties a ring (under _lock) / the worker pops a ring
    // without the lock: each announces itself and defers to the other.
    std::atomic<bool> _gathering{false};
    std::atomic<bool> _workerInRing{false};
    // The running task's name; an owned name is set and cleared under _lock.
    std::atomic<const char*> _activeName{nullptr};
    // The task the worker runs: the worker's alone.
    Task _current;
    WorkerFigures _figures;
    bool _firstTaskBooked = false;  // the worker's
    alignas(64) std::atomic<uint64_t> _lowFailures{0};
    std::atomic<uint64_t> _normalFailures{0};

    // Written by start/stop; read without the lock by the worker.
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopping{false};
    std::thread _worker;
    FutexSignal _wakeSignal;
    CorvelSemaphore _startedSignal;
    CorvelSemaphore _exitedSignal;

    // Watchdog.
    std::mutex _watchdogLock;  // guards _watchdogSettings' numbers and the thread handle
    WatchdogSettings _watchdogSettings;
    std::atomic<bool> _watchdogEnabled{true};
    std::atomic<bool> _watchdogRunning{false};
    std::atomic<bool> _probeDone{false};
    CorvelSemaphore _watchdogSignal;
    std::thread _watchdogThread;

    // Operation tracking.
    std::mutex _operationsLock;
    std::deque<const char*> _operations;
};

#define CORVEL_TRACK_STRINGIFY_(x) #x
#define CORVEL_TRACK_STRINGIFY(x) CORVEL_TRACK_STRINGIFY_(x)
#define CORVEL_TRACK_CONCAT_(a, b) a##b
#define CORVEL_TRACK_CONCAT(a, b) CORVEL_TRACK_CONCAT_(a, b)
// Tracks the rest of the enclosing scope as "file:line" on the current
// executor's operation stack (when tracking is on).
#define CORVEL_TRACK_OPERATION()                                                                   \
    TaskExecutor::TrackedOperation CORVEL_TRACK_CONCAT(corvelTrackedOperation_, __LINE__)(         \
        __FILE__ ":" CORVEL_TRACK_STRINGIFY(__LINE__))
