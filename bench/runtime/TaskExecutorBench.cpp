// TaskExecutor against three references measured in the same rounds: a
// plain mutex + condition variable + deque of std::function, the packaged
// lock-free queue moodycamel::BlockingConcurrentQueue used the same way (one
// worker thread, the same closure type, sleeping when empty), and
// boost::asio::io_context::post with one thread running the context.
//
// CPU per task, each side alone (1 and 4 producers, batches of 64, 1024 and
// 16384 tasks): a producer's CPU per submit while the worker is held, and
// the worker's CPU per task while it drains the batch back to back.
//
// Per queue and producer count (1, 4, 8):
//   latency:    submit-to-run time with one task at a time in flight per
//               producer (p50, p99), and heap allocations per task in that
//               steady state (counted with an operator new hook).
//   throughput: tasks per second with each producer keeping up to 64 tasks
//               in flight (refilling once half of them have run), the load a
//               bounded queue sees; with the CPU time per task of a producer
//               (its waiting for room included) and of the worker (wake-ups
//               and spinning included: the cpu section isolates the two
//               costs).
//   burst:      the same when every producer submits its whole share at once
//               and the queue grows to hold it (50k deep and more).
// Every thread is pinned (the worker pins itself with its first task), the
// queues run round by round interleaved, each figure is the best of
// CORVEL_BENCH_RUNS rounds (default 5), and the load average is printed.
// Sections may be named on the command line: cpu, throughput, burst, latency.

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{

// ---------------------------------------------------------------------------
// The three queues behind one shape: start, post(closure), stop.

class ExecutorQueue
{
public:
    static constexpr const char* kName = "TaskExecutor";
    ExecutorQueue()
    {
        _executor.setName("benchQ");
        _executor.start();
    }
    ~ExecutorQueue() { _executor.stop(); }
    template <typename F>
    void post(F&& fn)
    {
        _executor.submit("bench", std::forward<F>(fn));
    }

private:
    TaskExecutor _executor;
};

class MutexDequeQueue
{
public:
    static constexpr const char* kName = "mutex+cv+deque";
    MutexDequeQueue()
    {
        _worker = std::thread([this] { run(); });
    }
    ~MutexDequeQueue()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _cond.notify_one();
        _worker.join();
    }
    template <typename F>
    void post(F&& fn)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _queue.emplace_back(std::forward<F>(fn));
        }
        _cond.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _cond.wait(lock, [this] { return _stop || !_queue.empty(); });
            if (_stop) {
                return;
            }
            std::function<void()> fn = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _cond;
    std::deque<std::function<void()>> _queue;
    bool _stop = false;
    std::thread _worker;
};

class ConcurrentQueueRef
{
public:
    static constexpr const char* kName = "moodycamel lock-free";
    ConcurrentQueueRef()
    {
        _worker = std::thread([this] { run(); });
    }
    ~ConcurrentQueueRef()
    {
        _stop.store(true, std::memory_order_release);
        _queue.enqueue(TaskExecutor::Function([] {}));
        _worker.join();
    }
    template <typename F>
    void post(F&& fn)
    {
        _queue.enqueue(TaskExecutor::Function(std::forward<F>(fn)));
    }

private:
    void run()
    {
        TaskExecutor::Function fn;
        while (!_stop.load(std::memory_order_acquire)) {
            _queue.wait_dequeue(fn);
            fn();
            fn.reset();
        }
    }

    moodycamel::BlockingConcurrentQueue<TaskExecutor::Function> _queue;
    std::atomic<bool> _stop{false};
    std::thread _worker;
};

class AsioQueue
{
public:
    static constexpr const char* kName = "asio io_context::post";
    AsioQueue() : _guard(boost::asio::make_work_guard(_context))
    {
        _worker = std::thread([this] { _context.run(); });
    }
    ~AsioQueue()
    {
        _guard.reset();
        _context.stop();
        _worker.join();
    }
    template <typename F>
    void post(F&& fn)
    {
        boost::asio::post(_context, std::forward<F>(fn));
    }

private:
    boost::asio::io_context _context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
    std::thread _worker;
};

// ---------------------------------------------------------------------------
// Scenarios

const int kLatencySamplesPerProducer = 5000;
const int kThroughputTasks = 400000;
const int kBurstTasks = 200000;

double threadCpuNs()
{
    return PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
}

// What one reading of the thread CPU clock costs; an interval between two
// readings holds about one.
double threadClockCost()
{
    const double a = threadCpuNs();
    for (int i = 0; i < 1000; ++i) {
        threadCpuNs();
    }
    return (threadCpuNs() - a) / 1001;
}

// The queue's worker thread pins itself and reports its CPU clock.
template <typename Queue>
clockid_t pinWorker(Queue& queue)
{
    std::atomic<bool> done{false};
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    queue.post([&done, &clock] {
        PinnedTiming::pinToCoreIndex(0);
        pthread_getcpuclockid(pthread_self(), &clock);
        done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    return clock;
}

struct Latency
{
    double p50 = 0;
    double p99 = 0;
    double allocationsPerTask = 0;
};

template <typename Queue>
Latency latency(int producers)
{
    // The first rounds fill the queue's caches; the rest are the steady
    // state, timed and with their allocations counted.
    const int warmUp = kLatencySamplesPerProducer / 10;
    std::vector<int64_t> samples;
    Queue queue;
    pinWorker(queue);
    std::vector<std::vector<int64_t>> perProducer(producers);
    std::atomic<int> warmed{0};
    std::atomic<bool> measure{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            PinnedTiming::pinToCoreIndex(p + 1);
            std::vector<int64_t>& mine = perProducer[p];
            mine.reserve(kLatencySamplesPerProducer);
            std::atomic<bool> done{false};
            for (int n = 0; n < kLatencySamplesPerProducer; ++n) {
                if (n == warmUp) {
                    mine.clear();
                    warmed.fetch_add(1);
                    while (!measure.load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                }
                done.store(false, std::memory_order_relaxed);
                const int64_t submitted = Utils::steadyNowNs();
                queue.post([&mine, &done, submitted] {
                    mine.push_back(Utils::steadyNowNs() - submitted);
                    done.store(true, std::memory_order_release);
                });
                while (!done.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
            }
        });
    }
    while (warmed.load() < producers) {
        std::this_thread::yield();
    }
    const uint64_t before = CountingAllocator::count();
    measure.store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const uint64_t allocations = CountingAllocator::count() - before;
    for (const auto& mine : perProducer) {
        samples.insert(samples.end(), mine.begin(), mine.end());
    }
    std::sort(samples.begin(), samples.end());
    Latency result;
    result.p50 = static_cast<double>(samples[samples.size() / 2]);
    result.p99 = static_cast<double>(samples[samples.size() * 99 / 100]);
    result.allocationsPerTask =
        static_cast<double>(allocations) / (static_cast<double>(kLatencySamplesPerProducer - warmUp) * producers);
    return result;
}

struct Rate
{
    double tasksPerSecond = 0;
    double submitCpuNs = std::numeric_limits<double>::infinity();  // per task, a producer's CPU
    double runCpuNs = std::numeric_limits<double>::infinity();     // per task, the worker's CPU

    void keepBest(const Rate& other)
    {
        tasksPerSecond = std::max(tasksPerSecond, other.tasksPerSecond);
        submitCpuNs = std::min(submitCpuNs, other.submitCpuNs);
        runCpuNs = std::min(runCpuNs, other.runCpuNs);
    }
};

// Producers submit their share of tasks; with a window, each keeps at most
// that many in flight (the backpressure a bounded queue gives), without one
// they submit as fast as they can and the queue grows to the whole burst.
// What the worker reports back to one producer: the tasks of that producer
// it has run.  Only the worker writes it (every queue runs its tasks on one
// thread), with a plain store, and the producer reads it only when its own
// count says its window is full: the feedback a window needs costs the
// queues a cache line now and then, not a contended read-modify-write per
// task, which would bound every queue at the harness's rate.
constexpr int kWindowSpinsPerYield = 256;

void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct alignas(64) Completed
{
    std::atomic<uint64_t> tasks{0};
};

template <typename Queue>
Rate runProducers(int producers, int total, int window)
{
    const int perProducer = total / producers;
    Queue queue;
    const clockid_t workerClock = pinWorker(queue);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<Completed> completed(producers);
    std::vector<double> submitNs(producers, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            PinnedTiming::pinToCoreIndex(p + 1);
            Completed* mine = &completed[p];
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            // The CPU clock is read around the whole share, not around each
            // submission: a reading costs a system call (about a microsecond
            // here), which would bound every queue's rate at the harness's.
            const double cpu0 = threadCpuNs();
            uint64_t seenDone = 0;
            for (int n = 0; n < perProducer; ++n) {
                // A full window waits until half of it has run, then refills:
                // waking for every single completion would make the window's
                // feedback line, not the queue, what every task pays for.
                // The wait spins a while before it yields: a system call per
                // look (costly on a virtual machine) would again be what
                // every queue's rate measures.
                if (window > 0 && static_cast<uint64_t>(n) - seenDone >= static_cast<uint64_t>(window)) {
                    seenDone = mine->tasks.load(std::memory_order_acquire);
                    for (int looks = 1; static_cast<uint64_t>(n) - seenDone > static_cast<uint64_t>(window / 2);
                         ++looks) {
                        if (looks % kWindowSpinsPerYield == 0) {
                            std::this_thread::yield();
                        } else {
                            spinPause();
                        }
                        seenDone = mine->tasks.load(std::memory_order_acquire);
                    }
                }
                queue.post([mine] {
                    mine->tasks.store(mine->tasks.load(std::memory_order_relaxed) + 1, std::memory_order_release);
                });
            }
            submitNs[p] = threadCpuNs() - cpu0;
        });
    }
    while (ready.load() < producers) {
        std::this_thread::yield();
    }
    const double workerCpu0 = PinnedTiming::nowNs(workerClock);
    const int64_t startNs = Utils::steadyNowNs();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const uint64_t expected = static_cast<uint64_t>(perProducer) * producers;
    for (Completed& done : completed) {
        while (done.tasks.load(std::memory_order_acquire) < static_cast<uint64_t>(perProducer)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const double elapsedNs = static_cast<double>(Utils::steadyNowNs() - startNs);
    const double workerCpu = PinnedTiming::nowNs(workerClock) - workerCpu0;
    Rate rate;
    rate.tasksPerSecond = static_cast<double>(expected) * 1e9 / elapsedNs;
    double submitted = 0;
    for (double ns : submitNs) {
        submitted += ns;
    }
    rate.submitCpuNs = submitted / static_cast<double>(expected);
    rate.runCpuNs = workerCpu / static_cast<double>(expected);
    return rate;
}

// ---------------------------------------------------------------------------
// CPU per submit and per run, each side alone.  The worker is held by a gate
// task while the producers queue a batch (so a submit never meets a waking
// worker or a consumer on the same lines, and never pays for waiting), then
// the gate opens and the worker drains the batch back to back.  A producer's
// CPU clock is read around its whole batch, the worker's from the moment the
// gate opens to the end of the batch's last task; the cost of the one clock
// reading each interval holds is taken off.  The tasks only count, in a
// plain integer (every queue runs them one at a time on its one worker).

struct CostPerTask
{
    double submitCpuNs = std::numeric_limits<double>::infinity();
    double submitWallNs = std::numeric_limits<double>::infinity();
    double runCpuNs = std::numeric_limits<double>::infinity();

    void keepBest(const CostPerTask& other)
    {
        submitCpuNs = std::min(submitCpuNs, other.submitCpuNs);
        submitWallNs = std::min(submitWallNs, other.submitWallNs);
        runCpuNs = std::min(runCpuNs, other.runCpuNs);
    }
};

const int kCostTasksPerRound = 200000;

// What the worker's side of one batch shares with the tasks; the tasks
// capture only its address, so no queue's closure type needs the heap.
struct CostBatch
{
    std::atomic<bool> gateOpen{false};
    std::atomic<bool> held{false};
    int ran = 0;  // the worker's
    std::atomic<bool> done{false};
    int size = 0;
    double workerStartNs = 0;  // the worker's
    double workerCpuNs = 0;    // the worker's, summed over the batches
};

template <typename Queue>
CostPerTask costPerTask(int producers, int depth)
{
    const int perProducer = depth / producers;
    const int batchSize = perProducer * producers;
    const int batches = std::max(1, kCostTasksPerRound / batchSize);
    Queue queue;
    pinWorker(queue);

    CostBatch batch;
    batch.size = batchSize;
    std::atomic<int> ready{0};
    std::atomic<int> round{0};
    std::atomic<int> submitted{0};
    std::vector<double> producerCpu(producers, 0);
    std::vector<double> producerWall(producers, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            PinnedTiming::pinToCoreIndex(p + 1);
            CostBatch* shared = &batch;
            for (int b = 0; b < batches; ++b) {
                ready.fetch_add(1);
                while (round.load(std::memory_order_acquire) != b + 1) {
                    std::this_thread::yield();
                }
                const double cpu0 = threadCpuNs();
                const int64_t wall0 = Utils::steadyNowNs();
                for (int n = 0; n < perProducer; ++n) {
                    queue.post([shared] {
                        if (++shared->ran == shared->size) {
                            shared->workerCpuNs += threadCpuNs() - shared->workerStartNs;
                            shared->done.store(true, std::memory_order_release);
                        }
                    });
                }
                producerWall[p] += static_cast<double>(Utils::steadyNowNs() - wall0);
                producerCpu[p] += threadCpuNs() - cpu0;
                submitted.fetch_add(1, std::memory_order_release);
            }
        });
    }
    for (int b = 0; b < batches; ++b) {
        batch.gateOpen.store(false, std::memory_order_relaxed);
        batch.held.store(false, std::memory_order_relaxed);
        batch.ran = 0;
        batch.done.store(false, std::memory_order_relaxed);
        CostBatch* shared = &batch;
        queue.post([shared] {
            shared->held.store(true, std::memory_order_release);
            while (!shared->gateOpen.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            shared->workerStartNs = threadCpuNs();
        });
        while (!batch.held.load(std::memory_order_acquire) || ready.load() < producers * (b + 1)) {
            std::this_thread::yield();
        }
        submitted.store(0, std::memory_order_relaxed);
        round.store(b + 1, std::memory_order_release);
        while (submitted.load(std::memory_order_acquire) < producers) {
            std::this_thread::yield();
        }
        batch.gateOpen.store(true, std::memory_order_release);
        while (!batch.done.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double tasks = static_cast<double>(batchSize) * batches;
    const double clockCost = threadClockCost();
    CostPerTask cost;
    double cpu = 0;
    double wall = 0;
    for (int p = 0; p < producers; ++p) {
        cpu += producerCpu[p];
        wall += producerWall[p];
    }
    const double perTaskClock = clockCost / batchSize;
    cost.submitCpuNs = std::max(0.0, cpu / tasks - perTaskClock);
    cost.submitWallNs = wall / tasks;
    cost.runCpuNs = std::max(0.0, batch.workerCpuNs / tasks - perTaskClock);
    return cost;
}

constexpr int kQueues = 4;
const char* const kQueueNames[kQueues] = {ExecutorQueue::kName, MutexDequeQueue::kName, ConcurrentQueueRef::kName,
                                          AsioQueue::kName};

template <typename Queue>
Rate rateOf(int producers, int tasks, int window)
{
    return runProducers<Queue>(producers, tasks, window);
}

Rate rateFor(int queue, int producers, int tasks, int window)
{
    switch (queue) {
    case 0:
        return rateOf<ExecutorQueue>(producers, tasks, window);
    case 1:
        return rateOf<MutexDequeQueue>(producers, tasks, window);
    case 2:
        return rateOf<ConcurrentQueueRef>(producers, tasks, window);
    default:
        return rateOf<AsioQueue>(producers, tasks, window);
    }
}

CostPerTask costFor(int queue, int producers, int depth)
{
    switch (queue) {
    case 0:
        return costPerTask<ExecutorQueue>(producers, depth);
    case 1:
        return costPerTask<MutexDequeQueue>(producers, depth);
    case 2:
        return costPerTask<ConcurrentQueueRef>(producers, depth);
    default:
        return costPerTask<AsioQueue>(producers, depth);
    }
}

Latency latencyFor(int queue, int producers)
{
    switch (queue) {
    case 0:
        return latency<ExecutorQueue>(producers);
    case 1:
        return latency<MutexDequeQueue>(producers);
    case 2:
        return latency<ConcurrentQueueRef>(producers);
    default:
        return latency<AsioQueue>(producers);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Sections by name on the command line ("cpu", "throughput", "burst",
    // "latency"); all of them without.
    auto wanted = [argc, argv](const char* section) {
        if (argc < 2) {
            return true;
        }
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == section) {
                return true;
            }
        }
        return false;
    };
    const int rounds = PinnedTiming::runs();
    std::printf("pinned: worker on cpu %d, producers from cpu %d on; best of %d interleaved rounds\n",
                PinnedTiming::coreFor(0), PinnedTiming::coreFor(1), rounds);
    PinnedTiming::printLoadAverage("before");

    const int producerCounts[] = {1, 4, 8};

    if (wanted("cpu")) {
    std::printf("\ncpu per task, each side alone (worker held while the producers queue a batch of `depth`,\n"
                "then drained back to back; best of the rounds):\n");
    std::printf("  %-9s %-7s %-22s %14s %15s %14s\n", "producers", "depth", "queue", "submit cpu ns",
                "submit wall ns", "run cpu ns");
    for (int producers : {1, 4}) {
        for (int depth : {64, 1024, 16384}) {
            CostPerTask best[kQueues];
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < kQueues; ++i) {
                    const int queue = (round + i) % kQueues;
                    best[queue].keepBest(costFor(queue, producers, depth));
                }
            }
            for (int q = 0; q < kQueues; ++q) {
                std::printf("  %-9d %-7d %-22s %14.1f %15.1f %14.1f\n", producers, depth, kQueueNames[q],
                            best[q].submitCpuNs, best[q].submitWallNs, best[q].runCpuNs);
            }
        }
    }
    }
    for (const char* scenario : {"throughput", "burst"}) {
        const bool isBurst = std::string(scenario) == "burst";
        if (!wanted(scenario)) {
            continue;
        }
        std::printf("\n%s (%s):\n", scenario,
                    isBurst ? "whole share at once" : "64 tasks in flight per producer");
        std::printf("  %-9s %-22s %14s %14s %14s %10s %10s\n", "producers", "queue", "tasks/s", "producer cpu ns",
                    "run cpu ns", "x mutex", "x lockfree");
        for (int producers : producerCounts) {
            Rate best[kQueues];
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < kQueues; ++i) {
                    const int queue = (round + i) % kQueues;
                    best[queue].keepBest(rateFor(queue, producers, isBurst ? kBurstTasks : kThroughputTasks,
                                                 isBurst ? 0 : 64));
                }
            }
            for (int q = 0; q < kQueues; ++q) {
                std::printf("  %-9d %-22s %14.0f %14.1f %14.1f %10.2f %10.2f\n", producers, kQueueNames[q],
                            best[q].tasksPerSecond, best[q].submitCpuNs, best[q].runCpuNs,
                            best[q].tasksPerSecond / best[1].tasksPerSecond,
                            best[q].tasksPerSecond / best[2].tasksPerSecond);
            }
        }
    }

    if (wanted("latency")) {
    std::printf("\nlatency, one task in flight per producer (best p50 and p99 of the rounds, ns):\n");
    std::printf("  %-9s %-22s %10s %10s %16s\n", "producers", "queue", "p50", "p99", "allocs per task");
    for (int producers : producerCounts) {
        Latency best[kQueues];
        for (int q = 0; q < kQueues; ++q) {
            best[q].p50 = best[q].p99 = std::numeric_limits<double>::infinity();
            best[q].allocationsPerTask = std::numeric_limits<double>::infinity();
        }
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < kQueues; ++i) {
                const int queue = (round + i) % kQueues;
                const Latency l = latencyFor(queue, producers);
                best[queue].p50 = std::min(best[queue].p50, l.p50);
                best[queue].p99 = std::min(best[queue].p99, l.p99);
                best[queue].allocationsPerTask = std::min(best[queue].allocationsPerTask, l.allocationsPerTask);
            }
        }
        for (int q = 0; q < kQueues; ++q) {
            std::printf("  %-9d %-22s %10.0f %10.0f %16.4f\n", producers, kQueueNames[q], best[q].p50, best[q].p99,
                        best[q].allocationsPerTask);
        }
    }
    }
    std::printf("(x mutex / x lockfree: TaskExecutor's tasks per second over the reference's; above 1 favours it)\n");
    PinnedTiming::printLoadAverage("after");
    return 0;
}
