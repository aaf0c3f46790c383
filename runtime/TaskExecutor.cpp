#include "runtime/TaskExecutor.hpp"

#include "runtime/AsymmetricFence.hpp"
#include "runtime/HighResolutionTimer.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/TimerQueue.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Time.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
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

// The executors whose sleeping workers the calling thread's batches leave
// asleep until the outermost one ends.  A tick hands work to one or two
// queues; a batch that would hold more wakes the rest at once.
struct HeldWakes
{
    int depth = 0;
    size_t count = 0;
    std::array<TaskExecutor*, 8> executors{};
};
thread_local HeldWakes t_heldWakes;

// The statistics' sequence lock: a release fence after the writer's odd
// mark, an acquire fence before the reader's second look at the mark.
// Where plain atomics stand in for fences, the figures' own stores and
// loads carry that order instead.
constexpr std::memory_order kFigureStore =
    AsymmetricFence::kAsAtomics ? std::memory_order_release : std::memory_order_relaxed;
constexpr std::memory_order kFigureLoad =
    AsymmetricFence::kAsAtomics ? std::memory_order_acquire : std::memory_order_relaxed;

void figuresFence(std::memory_order order)
{
    if constexpr (!AsymmetricFence::kAsAtomics) {
        std::atomic_thread_fence(order);
    }
}

// The fence on both sides of the handshake between a submitter and a
// worker about to sleep.  A full fence, not the split one: an idle worker
// falls asleep after nearly every task, and the split fence's rare side
// (a membarrier system call, an interrupt to every core running one of our
// threads) then costs more than a fence on every submission.
void sleepFence()
{
    if constexpr (!AsymmetricFence::kAsAtomics) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// Looks at the queues a drained worker takes before it sleeps: some
// microseconds, against tens of microseconds for a sleep and a wake-up.
// Only while they pay: a worker whose spins keep running out (a queue fed
// every few milliseconds, an idle one) spins the least, and one whose
// tasks come within a spin or a very short sleep spins the most again.
constexpr int kSpinsBeforeSleep = 2000;
constexpr int kLeastSpinsBeforeSleep = 16;
constexpr int kSpinsPerYield = 64;
// A sleep shorter than this would have been a spin's catch.
constexpr int64_t kShortSleepNs = 50000;
// The look-out's reach in real time: about twice what its spins take on a
// core of their own.  On a loaded machine each yield may hand the core away
// for milliseconds; a look-out that went on counting spins would then span
// a whole tick period, catch every task of a steady feed and never let the
// worker sleep (nor an idle-queue caller run its task inline).
constexpr int64_t kLookOutNs = 250000;

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

class SteadyClock final : public TaskExecutor::Clock
{
public:
    int64_t nowNs() override { return Utils::steadyNowNs(); }
    void waitFor(CorvelSemaphore& wake, int64_t ms) override { wake.waitFor(ms); }
};

#if defined(__x86_64__)
// Nanoseconds per time-stamp counter tick, measured once against the steady
// clock; 0 where the counter does not run at a constant rate in every state.
double tscNanosPerTick()
{
    static const double scale = [] {
        unsigned eax = 0;
        unsigned ebx = 0;
        unsigned ecx = 0;
        unsigned edx = 0;
        if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 8)) == 0) {
            return 0.0;
        }
        // 2 ms against a clock read that costs well under a microsecond.
        const int64_t ns0 = Utils::steadyNowNs();
        const uint64_t tsc0 = __rdtsc();
        int64_t ns1 = ns0;
        while (ns1 - ns0 < 2000000) {
            ns1 = Utils::steadyNowNs();
        }
        const uint64_t tsc1 = __rdtsc();
        return tsc1 > tsc0 ? static_cast<double>(ns1 - ns0) / static_cast<double>(tsc1 - tsc0) : 0.0;
    }();
    return scale;
}
#endif

// Times tasks on the executor's clock.  The steady clock is read through
// the time-stamp counter where it is invariant (a few nanoseconds instead
// of a clock call per task); a lent clock is read as it is.
class TaskTimer
{
public:
    explicit TaskTimer(TaskExecutor::Clock& clock) : _clock(clock)
    {
#if defined(__x86_64__)
        if (&clock == &TaskExecutor::steadyClock()) {
            // Ticks to nanoseconds as a multiplication in 32.32 fixed point.
            _nanosPerTickFixed = static_cast<uint64_t>(tscNanosPerTick() * 4294967296.0);
        }
#endif
    }

    uint64_t read()
    {
#if defined(__x86_64__)
        if (_nanosPerTickFixed != 0) {
            _last = __rdtsc();
            return _last;
        }
#endif
        const int64_t now = _clock.nowNs();
        _last = now > 0 ? static_cast<uint64_t>(now) : 0;
        return _last;
    }
    uint64_t last() const { return _last; }

    uint64_t nanos(uint64_t start, uint64_t end) const
    {
        if (end <= start) {
            return 0;
        }
        if (_nanosPerTickFixed != 0) {
            return static_cast<uint64_t>((static_cast<unsigned __int128>(end - start) * _nanosPerTickFixed) >> 32);
        }
        return end - start;
    }

private:
    TaskExecutor::Clock& _clock;
    uint64_t _nanosPerTickFixed = 0;
    uint64_t _last = 0;
};

// Tells a worker whether its last sleep (or look-out) was short, in real
// time whatever clock times its tasks: it is about the machine's wake-up
// cost.  Read on the time-stamp counter where it is invariant, so the sleep
// an idle worker takes after nearly every task costs no clock call on either
// side.
class SleepWatch
{
public:
    explicit SleepWatch(int64_t limitNs) : _limitNs(limitNs)
    {
#if defined(__x86_64__)
        const double nanosPerTick = tscNanosPerTick();
        if (nanosPerTick > 0.0) {
            _shortTicks = static_cast<uint64_t>(static_cast<double>(limitNs) / nanosPerTick);
        }
#endif
    }

    void start() { _start = read(); }
    bool wasShort()
    {
        const uint64_t end = read();
        const uint64_t limit = _shortTicks != 0 ? _shortTicks : static_cast<uint64_t>(_limitNs);
        return end >= _start && end - _start < limit;
    }

private:
    uint64_t read() const
    {
#if defined(__x86_64__)
        if (_shortTicks != 0) {
            return __rdtsc();
        }
#endif
        return static_cast<uint64_t>(Utils::steadyNowNs());
    }

    int64_t _limitNs;
    uint64_t _shortTicks = 0;
    uint64_t _start = 0;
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

namespace
{
// Ring slots per queue.  A healthy queue holds a handful of tasks and a
// bounded one at most the default depth limit, but one component flooding
// another (a burst of datagrams, a reconnect replaying state) queues
// thousands on the normal queue at once: its ring takes them lock-free.
// A burst deeper still waits in the overflow list behind the ring, in order.
// The low queue sees a trickle.  The rings are made whole up front (2.5 MB
// an executor), so no burst pays for fresh pages.
constexpr unsigned kNormalRingSlots = 16384;
constexpr unsigned kLowRingSlots = 4096;
// Free slots a submitter needs to see before it takes a ticket: far more
// than threads ever submit at once, so a ticket always finds its slot
// empty and a full ring is refused instead of waited for (its consumer may
// be the very thread submitting).
constexpr unsigned kRingSlack = 1024;
static_assert((kNormalRingSlots & (kNormalRingSlots - 1)) == 0 && (kLowRingSlots & (kLowRingSlots - 1)) == 0,
              "ring sizes are powers of two");
static_assert(kLowRingSlots > 2 * kRingSlack && kNormalRingSlots > 2 * kRingSlack, "room beyond the slack");
// Pauses a ring user spends waiting for another thread's store before it
// yields its core instead.
constexpr unsigned kSpinsBeforeYield = 64;

// A bounded ring of task slots in one order, by ticket: producers take a
// ticket with one atomic add (no retry loop, however many meet there), and
// each slot carries its filled mark on the same cache line as the start of
// its task.  A submission touches the ticket's line and its slot's lines,
// and no line the consumer writes task by task: room is judged from the
// consumer's position as the producers last read it (kept on the ticket's
// line, read again only when that look shows the ring nearly full), and
// the consumer never writes a slot's mark.  The consumer owns the read
// position, so it advances it with a plain store, takes a slot without a
// locked instruction, and can tell from the marks alone whether tasks wait.
// Slots lie in queue order for the one worker that drains them.
template <typename T>
class SubmissionRing
{
    // A slot holds ticket t's task when its mark is t + 1; any other mark
    // is a task of an earlier lap, already taken, or none.
    struct alignas(64) Slot
    {
        std::atomic<unsigned> filled{0};
        T task;
    };

    alignas(64) std::atomic<unsigned> _write{0};
    // A lower bound of _read (positions only grow), shared by producers.
    std::atomic<unsigned> _readSeen{0};
    alignas(64) std::atomic<unsigned> _read{0};
    // A power of two above twice the slack.
    const unsigned _capacity;
    const std::unique_ptr<Slot[]> _slots;

    // The thread waited for may have been preempted mid-store, perhaps on
    // this very core: after a short spin the core is offered to it.
    static void pause(unsigned& spins) noexcept
    {
        if (++spins < kSpinsBeforeYield) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }

public:
    explicit SubmissionRing(unsigned capacity) : _capacity(capacity), _slots(new Slot[capacity]) {}
    SubmissionRing(const SubmissionRing&) = delete;
    SubmissionRing& operator=(const SubmissionRing&) = delete;

    // False, with nothing taken, when the ring is nearly full.
    template <typename U>
    bool tryPush(U&& element) noexcept
    {
        const unsigned write = _write.load(std::memory_order_relaxed);
        unsigned read = _readSeen.load(std::memory_order_acquire);
        if (static_cast<int>(write - read) >= static_cast<int>(_capacity - kRingSlack)) {
            // Acquire: the consumer has moved out what it took before it
            // published this position, so those slots may be written.
            read = _read.load(std::memory_order_acquire);
            // Another producer may store an older look over this one: a
            // lower bound either way.
            _readSeen.store(read, std::memory_order_release);
            if (static_cast<int>(write - read) >= static_cast<int>(_capacity - kRingSlack)) {
                return false;
            }
        }
        // The submitter's side of the wake-up handshake: the new position
        // is what a worker's last look before sleeping must see.
        const unsigned ticket = _write.fetch_add(1, AsymmetricFence::paired(std::memory_order_relaxed));
        // The slack leaves room for every ticket taken since the look
        // unless more threads than the slack raced here.
        for (unsigned spins = 0; static_cast<int>(ticket - read) >= static_cast<int>(_capacity);) {
            pause(spins);
            read = _read.load(std::memory_order_acquire);
        }
        Slot& slot = _slots[ticket & (_capacity - 1)];
        slot.task = std::forward<U>(element);
        slot.filled.store(ticket + 1, std::memory_order_release);
        return true;
    }

    // Where the next push and the next pop go (positions count up forever).
    unsigned writePosition() const noexcept { return _write.load(std::memory_order_relaxed); }
    unsigned readPosition() const noexcept { return _read.load(std::memory_order_relaxed); }
    unsigned size() const noexcept
    {
        return static_cast<unsigned>(
            std::max(static_cast<int>(_write.load(AsymmetricFence::paired(std::memory_order_relaxed)) -
                                      _read.load(std::memory_order_relaxed)),
                     0));
    }

    // Whether the task at position is in place, from its slot's mark alone:
    // the consumer's look that leaves the producers' position, which they
    // all write, where it is.
    bool readyAt(unsigned position) const noexcept
    {
        return _slots[position & (_capacity - 1)].filled.load(std::memory_order_acquire) == position + 1;
    }

    // Brings a filled slot towards the consumer's cache before it is
    // taken: a deep queue's tasks were written on other cores.
    void prefetch(unsigned position) const noexcept { __builtin_prefetch(&_slots[position & (_capacity - 1)]); }

    // The one consumer of the moment (callers keep a second one out).
    bool tryPopAsOnlyConsumer(T& out) noexcept
    {
        const unsigned read = _read.load(std::memory_order_relaxed);
        Slot& slot = _slots[read & (_capacity - 1)];
        if (slot.filled.load(std::memory_order_acquire) != read + 1) {
            if (static_cast<int>(_write.load(std::memory_order_relaxed) - read) <= 0) {
                return false;
            }
            // The producer holding this ticket may still be storing.
            for (unsigned spins = 0; slot.filled.load(std::memory_order_acquire) != read + 1;) {
                pause(spins);
            }
        }
        // Moving out leaves the slot's line written here, which is what the
        // producer refilling it a lap later finds cheapest to take back.
        out = std::move(slot.task);
        // Release: the slot is moved out before a producer may reuse it.
        _read.store(read + 1, std::memory_order_release);
        return true;
    }
};
} // namespace

struct TaskExecutor::Lane
{
    // Multi-producer: submitters push, the worker pops, and a gathering
    // under _lock (removal, dumps) empties it into `staged` while the
    // worker is kept out.  One order, by ticket: a push that began after
    // another ended lies behind it.
    explicit Lane(unsigned ringSlots) : ring(ringSlots) {}

    SubmissionRing<Task> ring;
    // Guarded by _lock: tasks for the front (newest first).
    TaskRing front;
    // Tasks queued before what the ring holds (gathered from it, or an
    // overflow the worker moved here), so the worker takes them first.
    // Filled under _lock with the worker kept out; the worker takes from
    // it without the lock, as from the ring.  With the other fields the
    // worker writes as it takes tasks, on lines of their own.
    alignas(64) TaskChain staged;
    std::atomic<uint64_t> stagedCount{0};
    // The worker's: the producers' position as it last read it, so it need
    // not read that busy line for every task.
    unsigned seenWritePosition = 0;
    unsigned tasksSinceLook = 0;
    // Guarded by _lock: tasks queued behind the ring while it was full.
    // While any wait here, every submission to the back joins them, so
    // the ring never takes a task ahead of one queued before it.
    alignas(64) TaskChain overflow;
    // Sizes for looks without the lock.
    std::atomic<uint64_t> overflowCount{0};
    std::atomic<uint64_t> frontCount{0};
    // The front's storage is larger than it stays (set and cleared under
    // _lock; the resting worker reads it without).
    std::atomic<bool> frontGrew{false};
};

namespace
{
// Tasks the worker takes from a ring before it looks at the producers'
// position again, while its last look still shows tasks waiting.
constexpr unsigned kTasksPerRingLook = 32;
// How far ahead of the one it takes the worker fetches a filled slot.
constexpr unsigned kPrefetchDistance = 4;
} // namespace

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
        ::new (static_cast<void*>(&slots[i])) Task(std::move(from));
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
    out = std::move(front);
    front.~Task();
    _head = (_head + 1) & (_capacity - 1);
    --_size;
}

void TaskExecutor::TaskRing::swap(TaskRing& other) noexcept
{
    std::swap(_slots, other._slots);
    std::swap(_capacity, other._capacity);
    std::swap(_head, other._head);
    std::swap(_size, other._size);
}

template <typename Match>
void TaskExecutor::TaskRing::extract(Match match, std::vector<Task>& out)
{
    size_t kept = 0;
    for (size_t i = 0; i < _size; ++i) {
        Task& task = at(i);
        if (match(task)) {
            out.push_back(std::move(task));
        } else {
            if (kept != i) {
                at(kept) = std::move(task);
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

struct TaskExecutor::TaskChain::Block
{
    alignas(Task) unsigned char slots[kBlockTasks * sizeof(Task)];
    Block* next = nullptr;

    Task* slot(size_t index) { return reinterpret_cast<Task*>(slots) + index; }
};

// Burst blocks kept for reuse, shared by every executor: room for about
// 32768 waiting tasks (4 MB) in all.
class TaskExecutor::TaskChain::BlockPool
{
    using ChainBlock = Block;

public:
    static constexpr size_t kRetainedBlocks = 1024;

    static BlockPool& instance()
    {
        // Never destroyed: executors with static lifetime may still return
        // blocks during exit.
        static BlockPool* pool = new BlockPool;
        return *pool;
    }

    ChainBlock* take()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (ChainBlock* block = _free) {
                _free = block->next;
                --_count;
                block->next = nullptr;
                return block;
            }
        }
        return new ChainBlock;
    }

    void give(ChainBlock* block)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_count < kRetainedBlocks) {
                block->next = _free;
                _free = block;
                ++_count;
                return;
            }
        }
        delete block;
    }

private:
    std::mutex _mutex;
    ChainBlock* _free = nullptr;
    size_t _count = 0;
};

TaskExecutor::TaskChain::~TaskChain()
{
    Task discarded;
    while (_size != 0) {
        popFront(discarded);
    }
    if (_head != nullptr) {
        BlockPool::instance().give(_head);
    }
}

template <typename From>
void TaskExecutor::TaskChain::pushBack(From&& from)
{
    if (_tail == nullptr) {
        _head = _tail = BlockPool::instance().take();
        _headIndex = _tailIndex = 0;
    } else if (_tailIndex == kBlockTasks) {
        _tail->next = BlockPool::instance().take();
        _tail = _tail->next;
        _tailIndex = 0;
    }
    ::new (static_cast<void*>(_tail->slot(_tailIndex))) Task(std::forward<From>(from));
    ++_tailIndex;
    ++_size;
}

void TaskExecutor::TaskChain::popFront(Task& out)
{
    // A burst's blocks were filled on other cores and lie anywhere: fetch
    // a few tasks ahead, into the next block when this one ends.
    if (_headIndex + kPrefetchAhead < kBlockTasks) {
        __builtin_prefetch(_head->slot(_headIndex + kPrefetchAhead));
    } else if (_head->next != nullptr) {
        __builtin_prefetch(_head->next->slot(_headIndex + kPrefetchAhead - kBlockTasks));
    }
    Task* task = _head->slot(_headIndex);
    out = std::move(*task);
    task->~Task();
    ++_headIndex;
    --_size;
    if (_size == 0) {
        // Drained: the last block goes back too, for whichever queue
        // bursts next.
        BlockPool::instance().give(_head);
        _head = _tail = nullptr;
        _headIndex = _tailIndex = 0;
    } else if (_headIndex == kBlockTasks) {
        Block* spent = _head;
        _head = _head->next;
        _headIndex = 0;
        BlockPool::instance().give(spent);
    }
}

void TaskExecutor::TaskChain::takeTasks(TaskChain& other) noexcept
{
    _head = other._head;
    _tail = other._tail;
    _headIndex = other._headIndex;
    _tailIndex = other._tailIndex;
    _size = other._size;
    other._head = other._tail = nullptr;
    other._headIndex = other._tailIndex = 0;
    other._size = 0;
}

template <typename Visit>
void TaskExecutor::TaskChain::forEach(Visit visit)
{
    Block* block = _head;
    size_t index = _headIndex;
    for (size_t n = 0; n < _size; ++n) {
        if (index == kBlockTasks) {
            block = block->next;
            index = 0;
        }
        visit(*block->slot(index));
        ++index;
    }
}

template <typename Match>
void TaskExecutor::TaskChain::extract(Match match, std::vector<Task>& out)
{
    const size_t count = _size;
    Task task;
    for (size_t n = 0; n < count; ++n) {
        popFront(task);
        if (match(task)) {
            out.push_back(std::move(task));
        } else {
            pushBack(std::move(task));
        }
    }
}

// ---------------------------------------------------------------------------
// Construction and life cycle

TaskExecutor::TaskExecutor() : TaskExecutor(std::string())
{
}

TaskExecutor::TaskExecutor(std::string name)
    : _name(std::move(name)),
      _clock(&steadyClock()),
      _normalLane(std::make_unique<Lane>(kNormalRingSlots)),
      _lowLane(std::make_unique<Lane>(kLowRingSlots))
{
}

TaskExecutor::~TaskExecutor()
{
    stop();
    // A submission that raced the last stop may have landed after it
    // cleared the queues: its closure goes here, not with the rings' memory.
    clearQueues();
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
    _countByName.store(countByName, std::memory_order_release);
}

void TaskExecutor::setClock(Clock* clock)
{
    _clock = clock != nullptr ? clock : &steadyClock();
}

void TaskExecutor::setRealTimePriority(int priority)
{
    _realTimePriority = std::max(0, priority);
}

void TaskExecutor::holdRealTime()
{
    _realTimeHolds.fetch_add(1, std::memory_order_relaxed);
}

void TaskExecutor::releaseRealTime()
{
    const int before = _realTimeHolds.fetch_sub(1, std::memory_order_relaxed);
    if (before <= 0) {
        // A release without its hold: the count stays at none.
        _realTimeHolds.fetch_add(1, std::memory_order_relaxed);
        LOGE(kTag, "'%s' real time released without a hold", _name.c_str());
    }
}

static_assert(TaskExecutor::kMediaRealTimePriority < HighResolutionTimer::kRealTimePriority,
              "the clock must preempt the queues it feeds");

int TaskExecutor::raiseCallingThread(int priority, const char* threadName)
{
    // Once per process: every media queue of a process without the privilege
    // is refused for the same reason, and a daemon that restarts its queues
    // would otherwise say so again each time.
    static std::atomic<bool> refusalLogged{false};
    sched_param param{};
    param.sched_priority = priority;
    const int result = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    if (result != 0 && !refusalLogged.exchange(true, std::memory_order_relaxed)) {
        rlimit limit{};
        char allowed[32] = "unknown";
        if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
            if (limit.rlim_cur == RLIM_INFINITY) {
                std::snprintf(allowed, sizeof(allowed), "unlimited");
            } else {
                std::snprintf(allowed, sizeof(allowed), "%llu", static_cast<unsigned long long>(limit.rlim_cur));
            }
        }
        LOGW(kTag, "SCHED_FIFO priority %d for '%s' not permitted (%s, RLIMIT_RTPRIO %s): media queues run at normal "
             "priority", priority, threadName != nullptr ? threadName : "?", std::strerror(result), allowed);
    }
    return result;
}

bool TaskExecutor::start(int mode)
{
    if (_running.load(std::memory_order_acquire)) {
        return true;
    }
    // Anything a submission racing the last stop left behind was submitted
    // before that stop: it never runs.
    clearQueues();
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        _mode = mode;
        _functionCounts.clear();
    }
    for (auto* figure : {&_figures.lowDepth, &_figures.lowMaxDepth, &_figures.normalDepth, &_figures.normalMaxDepth,
                         &_figures.wakeUps, &_figures.spuriousWakeups, &_figures.opsExecuted, &_figures.minExecNanos,
                         &_figures.maxExecNanos, &_figures.execSumNanos, &_figures.bookedOps, &_lowFailures,
                         &_normalFailures}) {
        figure->store(0, std::memory_order_relaxed);
    }
    _firstTaskBooked = false;
    _busy.store(false, std::memory_order_relaxed);
    _sleeping.store(false, std::memory_order_relaxed);
    _activeName.store(nullptr, std::memory_order_relaxed);
    _wakeSignal.reset();
    _startedSignal.reset();
    _exitedSignal.reset();
    {
        // Under the lock: a submission that found the executor stopped
        // after queuing drains the queues under it, and must not take
        // tasks queued for this run with them.
        std::lock_guard<AdaptiveMutex> lock(_lock);
        _running.store(true, std::memory_order_release);
    }
    if (!startThread(_worker, _name.c_str(), [this] { workerLoop(); })) {
        // Submissions that saw the flag in the meantime were queued for a
        // worker that never came, and a delayed one may have started the
        // timer queue: the stop takes both down as it would for a worker.
        stop();
        return false;
    }
    _startedSignal.wait();
    return true;
}

void TaskExecutor::stop()
{
    _stopping.store(true, std::memory_order_release);
    stopWatchdog();
    bool wasRunning = false;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        // Sequentially consistent: paired with a submitter's look at the
        // flag after its task is queued (discardIfStopped).
        wasRunning = _running.exchange(false, std::memory_order_seq_cst);
    }
    // A thread running a task inline saw the executor running: the stop
    // (and the destruction that may follow it) waits for that task.  One
    // that claims after the flag changed sees it and submits instead.
    awaitInlineRun();
    if (_worker.joinable()) {
        if (wasRunning) {
            _wakeSignal.notify();
            _exitedSignal.wait();
        }
        _worker.join();
    }
    // The timer thread's callbacks submit here, so it is joined without
    // this executor's lock held, and before the queues are cleared: a task
    // falling due as the stop begins may pass the running check and be
    // queued after the clearing, to run, stale, after the next start.
    std::unique_ptr<TimerQueue> timers;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        timers.swap(_timerQueue);
    }
    timers.reset();
    clearQueues();
    _stopping.store(false, std::memory_order_release);
}

bool TaskExecutor::restart()
{
    stop();
    return start(_mode);
}

// ---------------------------------------------------------------------------
// Submission

void TaskExecutor::countFailure(int flags)
{
    ((flags & kLowPriority) != 0 ? _lowFailures : _normalFailures).fetch_add(1, std::memory_order_relaxed);
}

void TaskExecutor::countByName(const Task& task)
{
    if (_countByName.load(std::memory_order_relaxed)) {
        ++_functionCounts[task.displayName()];
    }
}

void TaskExecutor::fill(Task& task, const char* name, std::string* ownedName, Function& fn, const void* tag,
                        int counterIndex)
{
    task.fn = std::move(fn);
    task.tag = tag;
    task.counterIndex = counterIndex;
    if (ownedName != nullptr) {
        TaskExtra& extra = task.extras();
        extra.ownedName.assign(*ownedName);
        extra.ownsName = true;
    } else {
        task.name = name != nullptr ? name : "?";
    }
}

void TaskExecutor::finishWaiter(Task& task, bool ran)
{
    Waiter* waiter = task.waiter();
    if (waiter == nullptr) {
        return;
    }
    task.extra->waiter = nullptr;
    if (ran && !task.marker()) {
        waiter->taskRan.store(true, std::memory_order_release);
    }
    if (waiter->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        waiter->done.notify();
    }
}

void TaskExecutor::wakeIfSleeping()
{
    // Pairs with the worker's fence between announcing its sleep and its
    // last look at the queues: either it sees this task or we see it sleep.
    sleepFence();
    if (_sleeping.load(AsymmetricFence::paired(std::memory_order_relaxed)) &&
        _sleeping.exchange(false, std::memory_order_acq_rel)) {
        _wakeSignal.notify();
    }
}

void TaskExecutor::wakeOrHold()
{
    HeldWakes& held = t_heldWakes;
    if (held.depth == 0 || !_wakesHeldInBatches.load(std::memory_order_relaxed)) {
        wakeIfSleeping();
        return;
    }
    // The fence stays: discardIfStopped's look at a stop relies on it
    // coming between the queuing and that look.
    sleepFence();
    for (size_t i = 0; i < held.count; ++i) {
        if (held.executors[i] == this) {
            return;
        }
    }
    if (held.count == held.executors.size()) {
        wakeIfSleeping();
        return;
    }
    held.executors[held.count++] = this;
}

void TaskExecutor::releaseHeldWakes()
{
    HeldWakes& held = t_heldWakes;
    // In the order their first tasks were queued.
    for (size_t i = 0; i < held.count; ++i) {
        held.executors[i]->wakeIfSleeping();
    }
    held.count = 0;
}

TaskExecutor::WakeBatch::WakeBatch()
{
    ++t_heldWakes.depth;
}

TaskExecutor::WakeBatch::~WakeBatch()
{
    if (--t_heldWakes.depth == 0) {
        releaseHeldWakes();
    }
}

uint64_t TaskExecutor::outsideRing(const Lane& lane)
{
    constexpr std::memory_order order = AsymmetricFence::paired(std::memory_order_acquire);
    return lane.frontCount.load(order) + lane.stagedCount.load(order) + lane.overflowCount.load(order);
}

uint64_t TaskExecutor::depthOf(const Lane& lane)
{
    return lane.ring.size() + outsideRing(lane);
}

bool TaskExecutor::hasWorkToTake(const Lane& lane)
{
    return lane.ring.readyAt(lane.ring.readPosition()) || outsideRing(lane) != 0;
}

uint64_t TaskExecutor::workerDepthOf(Lane& lane)
{
    // The producers' position only moves up: the last look is a lower
    // bound, good until the worker catches up with it.  A worker that keeps
    // pace with its producers is caught up after every task: it then asks
    // the slots, not the position every producer writes, so the two sides
    // share no line but the tasks' own.  One task in place and none behind
    // it is the whole depth; more, and the position is read for the count.
    const unsigned read = lane.ring.readPosition();
    int waiting = static_cast<int>(lane.seenWritePosition - read);
    const bool lookDue = ++lane.tasksSinceLook >= kTasksPerRingLook;
    if (waiting <= 0 && !lookDue && lane.ring.readyAt(read) && !lane.ring.readyAt(read + 1)) {
        waiting = 1;
    } else if (waiting <= 0 || lookDue) {
        lane.seenWritePosition = lane.ring.writePosition();
        lane.tasksSinceLook = 0;
        waiting = std::max(static_cast<int>(lane.seenWritePosition - read), 0);
    }
    if (waiting > static_cast<int>(kPrefetchDistance)) {
        lane.ring.prefetch(read + kPrefetchDistance);
    }
    return static_cast<uint64_t>(waiting) + outsideRing(lane);
}

template <typename From>
void TaskExecutor::pushBackLocked(Lane& lane, From&& from)
{
    if (lane.overflowCount.load(std::memory_order_relaxed) == 0 && lane.ring.tryPush(std::move(from))) {
        return;
    }
    // A full ring: this task and every one after it wait behind the ring
    // until the worker has emptied it.
    lane.overflow.pushBack(std::move(from));
    lane.overflowCount.store(lane.overflow.size(), AsymmetricFence::paired(std::memory_order_release));
}

bool TaskExecutor::enqueueLocked(Lane& lane, Task& task, int flags, uint64_t extra)
{
    if ((flags & kBounded) != 0 && _maxQueueDepth != 0 && depthOf(lane) + extra >= _maxQueueDepth) {
        return false;
    }
    countByName(task);
    if ((flags & kToFront) != 0) {
        lane.front.pushFront() = std::move(task);
        lane.frontCount.fetch_add(1, AsymmetricFence::paired(std::memory_order_release));
        if (lane.front.capacity() > kRetainedSlots) {
            lane.frontGrew.store(true, std::memory_order_relaxed);
        }
    } else {
        pushBackLocked(lane, task);
    }
    return true;
}

bool TaskExecutor::enqueue(const char* name, std::string* ownedName, Function& fn, int flags,
                           const void* tag, int counterIndex)
{
    if (!_running.load(std::memory_order_acquire)) {
        countFailure(flags);
        return false;
    }
    if (!_accepting.load(std::memory_order_acquire)) {
        // Dropped quietly: owners close the executor while they stop, and
        // their components must wind down without errors.
        return true;
    }
    Lane& lane = laneFor(flags);
    const bool plain = (flags & (kBounded | kToFront)) == 0 && !_countByName.load(std::memory_order_relaxed);
    // Straight into the ring unless tasks wait behind it in the overflow
    // (a submission that sees none began before the first of them ended).
    if (plain && ownedName == nullptr) {
        Submission submission{fn, name != nullptr ? name : "?", tag, counterIndex};
        if (lane.overflowCount.load(std::memory_order_acquire) != 0 || !lane.ring.tryPush(std::move(submission))) {
            // Behind the tasks waiting in the overflow, made in place there.
            std::lock_guard<AdaptiveMutex> lock(_lock);
            pushBackLocked(lane, std::move(submission));
        }
        wakeOrHold();
        discardIfStopped();
        return true;
    }
    Task task;
    fill(task, name, ownedName, fn, tag, counterIndex);
    if (plain) {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        pushBackLocked(lane, task);
    } else {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        if (!enqueueLocked(lane, task, flags, 0)) {
            countFailure(flags);
            return false;
        }
    }
    wakeOrHold();
    discardIfStopped();
    return true;
}

void TaskExecutor::discardIfStopped()
{
    // The running check came before the queuing, and a stop may have run
    // whole in between: its last clearing is then behind us and nothing
    // would destroy the task before the next start, its captures held all
    // along.  wakeIfSleeping's fence orders our queuing before this look,
    // as the stop's flag change comes before its clearing's look at the
    // queues: either the stop sees the task or we see the stop.  Nothing
    // queued now runs (the worker is gone or leaves without draining), so
    // it goes as a stop would destroy it.
    if (_running.load(std::memory_order_seq_cst)) {
        return;
    }
    std::vector<Task> removed;
    std::vector<Task*> storage;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        // A start since then has set the flag under this lock, and what
        // is queued now belongs to its run.
        if (_running.load(std::memory_order_relaxed)) {
            return;
        }
        extractAllLocked(removed, storage);
    }
    discardTasks(removed);
    for (Task* slots : storage) {
        TaskRing::freeStorage(slots);
    }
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
    if (!_running.load(std::memory_order_acquire)) {
        countFailure(flags);
        return false;
    }
    if (!_accepting.load(std::memory_order_acquire)) {
        // The task will not run: a caller told "done" would read a result
        // that was never produced.
        return false;
    }
    Waiter waiter;
    flags &= ~kToFront;
    Lane& lane = laneFor(flags);
    Task task;
    fill(task, name, nullptr, fn, tag, counterIndex);
    task.extras().waiter = &waiter;
    std::string markerName = name != nullptr ? name : "unknown";
    markerName += ".submitAndWait";
    Function release([] {});
    Task marker;
    fill(marker, nullptr, &markerName, release, tag, counterIndex);
    marker.extra->waiter = &waiter;
    marker.extra->marker = true;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        // Again under the lock, which stop holds as it clears the flag: a
        // stop that ran whole since the first look has already emptied the
        // queues for the last time, and a task queued now would keep this
        // caller waiting for a worker that is gone.
        if (!_running.load(std::memory_order_relaxed)) {
            countFailure(flags);
            return false;
        }
        if ((flags & kBounded) != 0 && _maxQueueDepth != 0 && depthOf(lane) + 1 >= _maxQueueDepth) {
            countFailure(flags);
            return false;
        }
        enqueueLocked(lane, task, flags & ~kBounded, 0);
        enqueueLocked(lane, marker, flags & ~kBounded, 0);
    }
    wakeIfSleeping();
    // A task this one waits for may sit in a worker this thread's batch
    // holds asleep.
    releaseHeldWakes();
    waiter.done.wait();
    return waiter.taskRan.load(std::memory_order_acquire);
}

bool TaskExecutor::submitDelayed(const char* name, int64_t delayMs, Function fn, int flags,
                                 const void* tag, int counterIndex)
{
    // The delay line's thread is started without the lock, so its refusal
    // is logged as everything else here is, after the lock is released; a
    // queue started in the meantime by another submitter wins, and the
    // spare goes, with its thread, once this call has let go of the lock.
    std::unique_ptr<TimerQueue> spare;
    for (;;) {
        std::unique_lock<AdaptiveMutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            return false;
        }
        if (!_accepting.load(std::memory_order_relaxed)) {
            return true;
        }
        if (!_timerQueue) {
            _timerQueue = std::move(spare);
        }
        if (_timerQueue) {
            // The entry owns its copy of the name: callers may pass temporary text.
            _timerQueue->add(delayMs, [this, taskName = std::string(name != nullptr ? name : ""), flags,
                                       tag, counterIndex, task = std::move(fn)](bool aborted) mutable {
                if (!aborted) {
                    enqueue(nullptr, &taskName, task, flags, tag, counterIndex);
                }
            });
            return true;
        }
        lock.unlock();
        spare = std::make_unique<TimerQueue>(_name);
        if (!spare->started()) {
            // No thread to hold the delay: the caller hears of it now rather
            // than never seeing its task run.
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// Removal

void TaskExecutor::gatherLocked()
{
    // The worker takes from the rings and the staged lists without the
    // lock: keep it out until admitWorker, so a task it takes is never
    // behind one gathered here, and the lists hold still.
    _gathering.store(true, std::memory_order_seq_cst);
    AsymmetricFence::heavy();
    while (_workerInRing.load(std::memory_order_seq_cst)) {
        std::this_thread::yield();
    }
    for (Lane* lane : {_normalLane.get(), _lowLane.get()}) {
        // Behind what is staged (queued before the ring's tasks), ahead of
        // the overflow (queued after them).
        Task task;
        while (lane->ring.tryPopAsOnlyConsumer(task)) {
            lane->staged.pushBack(std::move(task));
        }
        lane->stagedCount.store(lane->staged.size(), std::memory_order_release);
    }
}

void TaskExecutor::admitWorker()
{
    _gathering.store(false, std::memory_order_release);
}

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
        gatherLocked();
        for (Lane* lane : {_normalLane.get(), _lowLane.get()}) {
            lane->front.extract(matches, removed);
            lane->staged.extract(matches, removed);
            lane->overflow.extract(matches, removed);
            lane->frontCount.store(lane->front.size(), std::memory_order_release);
            lane->stagedCount.store(lane->staged.size(), std::memory_order_release);
            lane->overflowCount.store(lane->overflow.size(), std::memory_order_release);
        }
        admitWorker();
    }
    discardTasks(removed);
}

void TaskExecutor::extractAllLocked(std::vector<Task>& removed, std::vector<Task*>& storage)
{
    auto all = [](const Task&) { return true; };
    gatherLocked();
    for (Lane* lane : {_lowLane.get(), _normalLane.get()}) {
        lane->front.extract(all, removed);
        lane->staged.extract(all, removed);
        lane->overflow.extract(all, removed);
        lane->frontCount.store(0, std::memory_order_release);
        lane->stagedCount.store(0, std::memory_order_release);
        lane->overflowCount.store(0, std::memory_order_release);
        if (Task* slots = lane->front.releaseIfOversized()) {
            storage.push_back(slots);
        }
        lane->frontGrew.store(lane->front.capacity() > kRetainedSlots, std::memory_order_relaxed);
    }
    admitWorker();
}

void TaskExecutor::clearPendingTasks()
{
    std::vector<Task> removed;
    std::vector<Task*> storage;
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        extractAllLocked(removed, storage);
    }
    discardTasks(removed);
    for (Task* slots : storage) {
        TaskRing::freeStorage(slots);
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
    const char* name = _activeName.load(std::memory_order_acquire);
    return name != nullptr ? std::string(name) : std::string();
}

bool TaskExecutor::isIdle()
{
    return !_busy.load(std::memory_order_acquire) && _inlineClaim.load(std::memory_order_acquire) == kInlineFree &&
           depthOf(*_normalLane) == 0 && depthOf(*_lowLane) == 0;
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
    _accepting.store(accepting, std::memory_order_release);
}

bool TaskExecutor::isAccepting()
{
    return _accepting.load(std::memory_order_acquire);
}

void TaskExecutor::setSlowThresholdMs(uint64_t thresholdMs)
{
    _slowThresholdMs.store(thresholdMs, std::memory_order_relaxed);
}

uint64_t TaskExecutor::getSlowThresholdMs()
{
    return _slowThresholdMs.load(std::memory_order_relaxed);
}

TaskExecutor::Statistics TaskExecutor::getStatistics()
{
    Statistics stats;
    for (;;) {
        const uint64_t before = _figures.sequence.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            stats.lowPriorityQueueDepth = _figures.lowDepth.load(kFigureLoad);
            stats.lowPriorityQueueMaxDepth = _figures.lowMaxDepth.load(kFigureLoad);
            stats.normalPriorityQueueDepth = _figures.normalDepth.load(kFigureLoad);
            stats.normalPriorityQueueMaxDepth = _figures.normalMaxDepth.load(kFigureLoad);
            stats.wakeUps = _figures.wakeUps.load(std::memory_order_relaxed);
            stats.spuriousWakeups = _figures.spuriousWakeups.load(std::memory_order_relaxed);
            stats.opsExecuted = _figures.opsExecuted.load(kFigureLoad);
            stats.minExecNanos = _figures.minExecNanos.load(kFigureLoad);
            stats.maxExecNanos = _figures.maxExecNanos.load(kFigureLoad);
            const uint64_t sum = _figures.execSumNanos.load(kFigureLoad);
            const uint64_t booked = _figures.bookedOps.load(kFigureLoad);
            stats.avgExecNanos = booked != 0 ? sum / booked : 0;
            figuresFence(std::memory_order_acquire);
            if (_figures.sequence.load(std::memory_order_relaxed) == before) {
                break;
            }
        }
        std::this_thread::yield();
    }
    stats.lowPriorityQueueFailures = _lowFailures.load(std::memory_order_relaxed);
    stats.normalPriorityQueueFailures = _normalFailures.load(std::memory_order_relaxed);
    return stats;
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

bool TaskExecutor::takeNext(Lane& lane, Task& out)
{
    // From the staged list or the ring without the lock when nothing is at
    // the front and no gathering runs; announced first, so a gathering
    // waits for this take.  Taking is the frequent side of the fence,
    // gathering the rare one.
    _workerInRing.store(true, AsymmetricFence::paired(std::memory_order_relaxed));
    AsymmetricFence::light();
    if (!_gathering.load(AsymmetricFence::paired(std::memory_order_acquire)) &&
        lane.frontCount.load(std::memory_order_acquire) == 0) {
        bool taken = false;
        if (lane.stagedCount.load(std::memory_order_acquire) != 0) {
            lane.staged.popFront(out);
            lane.stagedCount.store(lane.staged.size(), std::memory_order_release);
            taken = true;
        } else {
            taken = lane.ring.tryPopAsOnlyConsumer(out);
        }
        _workerInRing.store(false, std::memory_order_release);
        if (taken) {
            return true;
        }
        if (lane.overflowCount.load(std::memory_order_acquire) == 0 &&
            lane.frontCount.load(std::memory_order_acquire) == 0 && !_gathering.load(std::memory_order_acquire)) {
            return false;
        }
    } else {
        _workerInRing.store(false, std::memory_order_release);
    }
    std::lock_guard<AdaptiveMutex> lock(_lock);
    if (lane.front.size() != 0) {
        lane.front.popFront(out);
        lane.frontCount.store(lane.front.size(), std::memory_order_release);
        return true;
    }
    // Gatherings hold the lock: the staged list and the ring are ours alone
    // here.
    if (lane.staged.size() == 0 && !lane.ring.tryPopAsOnlyConsumer(out)) {
        if (lane.overflow.size() == 0) {
            return false;
        }
        // The ring is empty: what waited behind it comes next, and
        // submissions may use the ring again, behind it.
        lane.staged.takeTasks(lane.overflow);
        lane.overflowCount.store(0, std::memory_order_release);
    } else if (lane.staged.size() == 0) {
        return true;
    }
    lane.staged.popFront(out);
    lane.stagedCount.store(lane.staged.size(), std::memory_order_release);
    return true;
}

void TaskExecutor::storeDepths(uint64_t normal, uint64_t low)
{
    _figures.normalDepth.store(normal, kFigureStore);
    _figures.lowDepth.store(low, kFigureStore);
    if (normal > _figures.normalMaxDepth.load(std::memory_order_relaxed)) {
        _figures.normalMaxDepth.store(normal, kFigureStore);
    }
    if (low > _figures.lowMaxDepth.load(std::memory_order_relaxed)) {
        _figures.lowMaxDepth.store(low, kFigureStore);
    }
}

void TaskExecutor::recordDepths(uint64_t normal, uint64_t low)
{
    if (normal == _figures.normalDepth.load(std::memory_order_relaxed) &&
        low == _figures.lowDepth.load(std::memory_order_relaxed)) {
        return;
    }
    const uint64_t sequence = _figures.sequence.load(std::memory_order_relaxed);
    _figures.sequence.store(sequence + 1, std::memory_order_relaxed);
    figuresFence(std::memory_order_release);
    storeDepths(normal, low);
    _figures.sequence.store(sequence + 2, std::memory_order_release);
}

void TaskExecutor::countTaken(uint64_t normal, uint64_t low, const uint64_t* finishedElapsed)
{
    const uint64_t sequence = _figures.sequence.load(std::memory_order_relaxed);
    _figures.sequence.store(sequence + 1, std::memory_order_relaxed);
    figuresFence(std::memory_order_release);
    if (finishedElapsed != nullptr) {
        storeExecution(*finishedElapsed);
    }
    storeDepths(normal, low);
    _figures.opsExecuted.store(_figures.opsExecuted.load(std::memory_order_relaxed) + 1, kFigureStore);
    _figures.sequence.store(sequence + 2, std::memory_order_release);
}

void TaskExecutor::bookExecution(uint64_t elapsed)
{
    const uint64_t sequence = _figures.sequence.load(std::memory_order_relaxed);
    _figures.sequence.store(sequence + 1, std::memory_order_relaxed);
    figuresFence(std::memory_order_release);
    storeExecution(elapsed);
    _figures.sequence.store(sequence + 2, std::memory_order_release);
}

void TaskExecutor::storeExecution(uint64_t elapsed)
{
    // The average is over the tasks counted when this one was booked, as
    // if it were divided out now.
    const uint64_t booked = _figures.opsExecuted.load(std::memory_order_relaxed);
    _figures.bookedOps.store(booked, kFigureStore);
    if (elapsed > _figures.maxExecNanos.load(std::memory_order_relaxed)) {
        _figures.maxExecNanos.store(elapsed, kFigureStore);
    }
    if (!_firstTaskBooked || elapsed < _figures.minExecNanos.load(std::memory_order_relaxed)) {
        _figures.minExecNanos.store(elapsed, kFigureStore);
        _firstTaskBooked = true;
    }
    _figures.execSumNanos.store(_figures.execSumNanos.load(std::memory_order_relaxed) + elapsed,
                                kFigureStore);
}

void TaskExecutor::setOwnedActiveName(const Task& task)
{
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _activeName.store(task.displayName(), std::memory_order_release);
}

void TaskExecutor::clearOwnedActiveName()
{
    // Cleared under the lock: a reader copying it holds the lock, so the
    // text is not freed under it.
    std::lock_guard<AdaptiveMutex> lock(_lock);
    _activeName.store(nullptr, std::memory_order_release);
}

void TaskExecutor::workerLoop()
{
    PlatformSetThreadName(_name.c_str());
    if (_mode == 3) {
        Utils::prepareWorkerThread();
    }
    // A real-time worker does not spin for its next task: while it spins,
    // no normal thread gets its core, so a submitter that shares the core
    // could never hand it the task it waits for, and the spin only burns.
    bool realTime = _realTimePriority > 0 && raiseCallingThread(_realTimePriority, _name.c_str()) == 0;
    int mostSpins = realTime ? 0 : kSpinsBeforeSleep;
    int leastSpins = realTime ? 0 : kLeastSpinsBeforeSleep;
    // Real time while held (holdRealTime): whether this worker raised itself
    // for holds, and whether a raise was refused while they last.  A refused
    // raise is not asked again until the holds end.
    bool raisedForHolds = false;
    bool holdRefused = false;
    t_current = this;
    _startedSignal.notify();

    TaskTimer timer(*_clock);
    SleepWatch sleepWatch(kShortSleepNs);
    SleepWatch lookOutWatch(kLookOutNs);
    int burst = _normalBurst;
    // True on the first look at the queues after a wake-up; a wake-up that
    // finds them empty is counted as spurious.
    bool firstLook = false;
    // Tasks taken back to back share one clock reading between them.
    bool chained = false;
    // A plain task's time, booked with the taking of the next one (one
    // update of the figures per task) or before the worker rests.
    bool bookPending = false;
    uint64_t pendingElapsed = 0;
    // What _busy holds, as the worker last stored it.
    bool busy = false;
    int spinsBeforeSleep = mostSpins;
    for (;;) {
        const bool held = _realTimeHolds.load(std::memory_order_relaxed) > 0;
        if (held != raisedForHolds && (!held || !holdRefused) && _realTimePriority == 0) {
            if (held) {
                raisedForHolds = raiseCallingThread(kMediaRealTimePriority, _name.c_str()) == 0;
                holdRefused = !raisedForHolds;
            } else {
                sched_param normal{};
                ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
                raisedForHolds = false;
            }
            realTime = raisedForHolds;
            mostSpins = realTime ? 0 : kSpinsBeforeSleep;
            leastSpins = realTime ? 0 : kLeastSpinsBeforeSleep;
            spinsBeforeSleep = mostSpins;
        }
        if (!held) {
            holdRefused = false;
        }
        const uint64_t normalDepth = workerDepthOf(*_normalLane);
        const uint64_t lowDepth = workerDepthOf(*_lowLane);
        Task& next = _current;
        bool taken = false;
        const bool normalWaits = normalDepth != 0;
        const bool lowWaits = lowDepth != 0;
        if ((normalWaits || lowWaits) && !busy) {
            // Busy before the task leaves its queue: never idle in between.
            _busy.store(true, std::memory_order_release);
            busy = true;
        }
        if (normalWaits && (!lowWaits || burst > 0)) {
            taken = takeNext(*_normalLane, next);
            if (taken) {
                burst = burst > 0 ? burst - 1 : 0;
            }
        }
        if (!taken && lowWaits) {
            taken = takeNext(*_lowLane, next);
            if (taken) {
                burst = _normalBurst;
            }
        }
        if (!taken && normalWaits) {
            taken = takeNext(*_normalLane, next);
            if (taken) {
                burst = burst > 0 ? burst - 1 : 0;
            }
        }
        if (!taken) {
            if (bookPending) {
                bookExecution(pendingElapsed);
                bookPending = false;
                clearActiveName(_current);
            }
            recordDepths(normalDepth, lowDepth);
            _busy.store(false, std::memory_order_release);
            busy = false;
            chained = false;
            if (firstLook) {
                _figures.spuriousWakeups.fetch_add(1, std::memory_order_relaxed);
                firstLook = false;
            }
            if (!_running.load(std::memory_order_acquire)) {
                break;
            }
            // A burst's front storage goes back to the allocator (the lock
            // only when there is some: the worker rests often).
            if (_normalLane->frontGrew.load(std::memory_order_relaxed) ||
                _lowLane->frontGrew.load(std::memory_order_relaxed)) {
                std::vector<Task*> storage;
                {
                    std::lock_guard<AdaptiveMutex> lock(_lock);
                    for (Lane* lane : {_normalLane.get(), _lowLane.get()}) {
                        if (Task* slots = lane->front.releaseIfOversized()) {
                            storage.push_back(slots);
                        }
                        lane->frontGrew.store(lane->front.capacity() > kRetainedSlots, std::memory_order_relaxed);
                    }
                }
                for (Task* slots : storage) {
                    TaskRing::freeStorage(slots);
                }
            }
            // A short look-out first: a task that follows within microseconds
            // is taken without a wake-up's system calls on either side.
            // Every kSpinsPerYield looks the core is offered to whatever else
            // waits for it (a submitter sharing the core among them): a spin
            // that only paused would keep it from submitting the very task
            // we wait for.  A yield that kept the core away for long ends
            // the look-out: the worker sleeps, as it would have on a free core.
            bool arrived = false;
            lookOutWatch.start();
            for (int spin = 1; spin <= spinsBeforeSleep; ++spin) {
                if (hasWorkToTake(*_normalLane) || hasWorkToTake(*_lowLane) ||
                    !_running.load(std::memory_order_relaxed)) {
                    arrived = true;
                    break;
                }
                if (spin % kSpinsPerYield == 0) {
                    if (!lookOutWatch.wasShort()) {
                        break;
                    }
                    std::this_thread::yield();
                } else {
                    cpuRelax();
                }
            }
            if (arrived) {
                spinsBeforeSleep = std::min(spinsBeforeSleep * 2, mostSpins);
                continue;
            }
            spinsBeforeSleep = std::max(spinsBeforeSleep / 2, leastSpins);
            // Announced before the last look: a submitter that queues after
            // the look sees _sleeping and wakes us; one that queued before it
            // is seen by the look.  Submitters skip the wake-up while we
            // drain, so steady traffic costs them no system call.
            _sleeping.store(true, std::memory_order_seq_cst);
            sleepFence();
            if (depthOf(*_normalLane) != 0 || depthOf(*_lowLane) != 0 || !_running.load(std::memory_order_acquire)) {
                leaveRest();
                continue;
            }
            sleepWatch.start();
            _wakeSignal.wait();
            if (sleepWatch.wasShort()) {
                spinsBeforeSleep = mostSpins;
            }
            leaveRest();
            _figures.wakeUps.fetch_add(1, std::memory_order_relaxed);
            if (!_running.load(std::memory_order_acquire)) {
                break;
            }
            firstLook = true;
            continue;
        }
        firstLook = false;
        // The depths as seen when it was chosen, booked with it.
        countTaken(normalDepth, lowDepth, bookPending ? &pendingElapsed : nullptr);
        bookPending = false;

        if (_current.counterIndex >= 0) {
            std::lock_guard<AdaptiveMutex> lock(_lock);
            if (static_cast<size_t>(_current.counterIndex) < _counters.size()) {
                ++_counters[static_cast<size_t>(_current.counterIndex)];
            }
        }
        setActiveName(_current);

        const uint64_t startTicks = chained ? timer.last() : timer.read();
        _current.fn();
        const uint64_t endTicks = timer.read();
        chained = true;
        // What the task captured goes now, on this thread, without the lock.
        _current.fn.reset();
        const uint64_t elapsed = timer.nanos(startTicks, endTicks);

        const uint64_t thresholdMs = _slowThresholdMs.load(std::memory_order_relaxed);
        if (thresholdMs != 0 && elapsed / 1000000 >= thresholdMs) {
            warnIfSlow(_current.displayName(), elapsed);
            chained = false;
        }
        if (_current.extra == nullptr) {
            // Plain: its time goes with the next task's figures; its name
            // (never owned) stays until the next one replaces it.
            pendingElapsed = elapsed;
            bookPending = true;
        } else {
            bookExecution(elapsed);
            // Idle, with no active name, before a waiter hears of the task.
            clearActiveName(_current);
            _busy.store(false, std::memory_order_release);
            busy = false;
            finishWaiter(_current, true);
            _current.extra.reset();
        }
        if (!_running.load(std::memory_order_acquire)) {
            break;
        }
    }
    if (bookPending) {
        bookExecution(pendingElapsed);
        clearActiveName(_current);
    }
    _busy.store(false, std::memory_order_release);
    t_current = nullptr;
    _exitedSignal.notify();
}

void TaskExecutor::warnIfSlow(const char* name, uint64_t elapsedNs)
{
    const uint64_t thresholdMs = _slowThresholdMs.load(std::memory_order_relaxed);
    const uint64_t elapsedMs = elapsedNs / 1000000;
    if (thresholdMs != 0 && elapsedMs >= thresholdMs) {
        // Logged without our lock: a log hook may post to this very executor.
        LOGW(kTag, "execution of '%s' for %" PRIu64 "ms exceeded slow execution threshold of %" PRIu64 "ms by %" PRIu64
                   "ms",
             name, elapsedMs, thresholdMs, elapsedMs - thresholdMs);
    }
}

// ---------------------------------------------------------------------------
// Inline runs
//
// A thread that finds the worker asleep with nothing queued claims the
// executor and runs its task itself.  The claim and the worker's rest meet
// as a submitter and a sleeping worker do: the runner claims, then looks at
// _sleeping; the worker marks itself awake, then looks at the claim.  Either
// the runner sees the worker awake and lets go, or the worker sees the claim
// and waits for it before it touches a queue or a figure.  The worker's
// figures are the runner's alone while it holds the claim.

void TaskExecutor::leaveRest()
{
    _sleeping.store(false, std::memory_order_seq_cst);
    awaitInlineRun();
}

void TaskExecutor::awaitInlineRun()
{
    uint32_t seen = _inlineClaim.load(std::memory_order_seq_cst);
    while (seen != kInlineFree) {
        if (seen == kInlineClaimed &&
            !_inlineClaim.compare_exchange_weak(seen, kInlineAwaited, std::memory_order_acquire)) {
            continue;
        }
        // Returns at once when the run ended first; spurious returns loop.
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_inlineClaim), FUTEX_WAIT_PRIVATE, kInlineAwaited, nullptr,
                  nullptr, 0);
        seen = _inlineClaim.load(std::memory_order_acquire);
    }
}

namespace
{

// Lets go of an inline claim.  The word's clearing is the last touch of the
// executor: a waiter that sees it may destroy the executor at once, so the
// wake-up goes to the word's address, computed before, and not through the
// executor.  A private futex wake only names the address (the kernel reads
// nothing there), so a wake that reaches memory already freed is harmless,
// and a waiter woken by a stray one looks at its word again.
void releaseInlineClaim(std::atomic<uint32_t>& claim, uint32_t awaited)
{
    auto* word = reinterpret_cast<uint32_t*>(&claim);
    if (claim.exchange(0, std::memory_order_release) == awaited) {
        ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

} // namespace

bool TaskExecutor::runInline(const char* name, Function& fn, InlineFrom from)
{
    // A worker's thread belongs to its own queue: another queue's worker
    // runs here only when its caller has ruled out that fn waits for that
    // queue.  This executor's own worker, or a run of it, never nests.
    if (t_current != nullptr && (t_current == this || from != InlineFrom::anyWorker)) {
        return false;
    }
    // A normal-priority thread holding the claim of a queue held at real
    // time would hold off that queue's clock whenever the machine preempts
    // it: of the callers that may be any thread, only a worker held at real
    // time too runs here then.
    if (from == InlineFrom::anyWorker && realTimeHolds() > 0 &&
        (t_current == nullptr || t_current->realTimeHolds() == 0)) {
        return false;
    }
    if (!_sleeping.load(std::memory_order_relaxed)) {
        return false;
    }
    uint32_t expected = kInlineFree;
    if (!_inlineClaim.compare_exchange_strong(expected, kInlineClaimed, std::memory_order_seq_cst)) {
        return false;
    }
    // After the claim: a worker still asleep now waits for the run before
    // it takes anything; a stop that cleared the flag before the claim is
    // seen here, one after it waits for the run.  A task queued before the
    // claim (its worker perhaps not yet awake) runs first, so the run is
    // given up.
    if (!_sleeping.load(std::memory_order_seq_cst) || !_running.load(std::memory_order_seq_cst) ||
        !_accepting.load(std::memory_order_acquire) || depthOf(*_normalLane) != 0 || depthOf(*_lowLane) != 0) {
        releaseInlineClaim(_inlineClaim, kInlineAwaited);
        return false;
    }
    if (_countByName.load(std::memory_order_relaxed)) {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        ++_functionCounts[name];
    }
    {
        TaskExecutor* const outer = t_current;
        t_current = this;
        PlatformLendThreadName lent(_name.c_str());
        _activeName.store(name, std::memory_order_release);
        TaskTimer timer(*_clock);
        const uint64_t startTicks = timer.read();
        fn();
        const uint64_t endTicks = timer.read();
        // What the task captured goes now, as the worker lets it go.
        fn.reset();
        const uint64_t elapsed = timer.nanos(startTicks, endTicks);
        // Booked as the worker books a task: counted, then timed.
        const uint64_t sequence = _figures.sequence.load(std::memory_order_relaxed);
        _figures.sequence.store(sequence + 1, std::memory_order_relaxed);
        figuresFence(std::memory_order_release);
        _figures.opsExecuted.store(_figures.opsExecuted.load(std::memory_order_relaxed) + 1, kFigureStore);
        storeExecution(elapsed);
        _figures.sequence.store(sequence + 2, std::memory_order_release);
        _activeName.store(nullptr, std::memory_order_release);
        warnIfSlow(name, elapsed);
        t_current = outer;
    }
    releaseInlineClaim(_inlineClaim, kInlineAwaited);
    return true;
}

bool TaskExecutor::submitOrRunIfIdle(const char* name, Function fn, const void* tag, InlineFrom from)
{
    if (name == nullptr) {
        name = "?";
    }
    if (runInline(name, fn, from)) {
        return true;
    }
    return enqueue(name, nullptr, fn, 0, tag, -1);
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
        const char* activeName = _activeName.load(std::memory_order_acquire);
        active = activeName == nullptr ? "(none)" : activeName;
        // The rings' tasks move under the lock, where they can be read.
        gatherLocked();
        for (auto [lane, laneNames] : {std::pair{_normalLane.get(), &normal}, std::pair{_lowLane.get(), &low}}) {
            // A plain local: clang 14 refuses to capture a structured binding.
            std::vector<std::string>* names = laneNames;
            for (size_t i = 0; i < lane->front.size(); ++i) {
                names->emplace_back(lane->front.at(i).displayName());
            }
            for (TaskChain* chain : {&lane->staged, &lane->overflow}) {
                chain->forEach([names](const Task& task) { names->emplace_back(task.displayName()); });
            }
        }
        admitWorker();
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

bool TaskExecutor::startWatchdog()
{
    return startWatchdogWith(nullptr);
}

bool TaskExecutor::startWatchdog(const WatchdogSettings& settings)
{
    return startWatchdogWith(&settings);
}

bool TaskExecutor::startWatchdogWith(const WatchdogSettings* given)
{
    bool corrected = false;
    WatchdogSettings settings;
    {
        std::lock_guard<std::mutex> guard(_watchdogLock);
        if (_watchdogRunning.load(std::memory_order_acquire)) {
            return true;
        }
        settings = given != nullptr ? *given : _watchdogSettings;
        if (settings.hangDetectionMs < kMinHangDetectionMs) {
            settings.hangDetectionMs = kMinHangDetectionMs;
        }
        // A probe needs the detection time to come back, so an interval of
        // less than twice that would start a round before the last is judged.
        // A detection time past half the range (set huge to all but switch
        // the check off) asks for an interval the setting cannot hold: it is
        // held at the largest one, never wrapped to a negative interval that
        // would probe the queue without pause.
        const int64_t wantedIntervalMs = 2 * static_cast<int64_t>(settings.hangDetectionMs);
        if (wantedIntervalMs >= settings.intervalMs) {
            settings.intervalMs =
                static_cast<int>(std::min<int64_t>(wantedIntervalMs, std::numeric_limits<int>::max()));
            corrected = true;
        }
        _watchdogSettings = settings;
        _watchdogRunning.store(true, std::memory_order_release);
        _watchdogSignal.reset();
        const std::string threadName = _name + "-WD";
        if (!startThread(_watchdogThread, threadName.c_str(), [this] { watchdogLoop(); })) {
            _watchdogRunning.store(false, std::memory_order_release);
            return false;
        }
        _watchdogEnabled.store(true, std::memory_order_release);
    }
    if (corrected) {
        LOGW(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
             _name.c_str(), settings.intervalMs, settings.hangDetectionMs);
    }
    return true;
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
    {
        std::lock_guard<AdaptiveMutex> lock(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            return ProbeResult::notRunning;
        }
        // A closed executor is being stopped by its owner: it is not probed,
        // so an orderly stop is never mistaken for a hang.
        if (!_accepting.load(std::memory_order_relaxed)) {
            return ProbeResult::notAccepting;
        }
        Function probe([this] { _probeDone.store(true, std::memory_order_release); });
        Task task;
        fill(task, "watchdogThread", nullptr, probe, nullptr, -1);
        enqueueLocked(*_normalLane, task, kToFront, 0);
    }
    wakeIfSleeping();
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
    return _running.load(std::memory_order_relaxed) && _accepting.load(std::memory_order_relaxed);
}

void TaskExecutor::reportHang()
{
    uint64_t depth = 0;
    uint64_t ops = 0;
    std::string activeName;
    {
        const Statistics stats = getStatistics();
        depth = stats.normalPriorityQueueDepth + stats.lowPriorityQueueDepth;
        ops = stats.opsExecuted;
        std::lock_guard<AdaptiveMutex> lock(_lock);
        if (const char* name = _activeName.load(std::memory_order_acquire)) {
            activeName = name;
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
