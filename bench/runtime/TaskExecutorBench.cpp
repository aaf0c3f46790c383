// TaskExecutor against two references measured in the same run: a plain
// mutex + condition variable + deque of std::function, and
// boost::asio::io_context::post with one thread running the context.
//
// Per queue and producer count (1, 4, 8):
//   latency:    submit-to-run time of one task at a time per producer (p50, p99)
//   throughput: tasks per second with each producer keeping a small window
//               of tasks in flight, and heap allocations per task (counted
//               with an operator new hook) over that steady state.
// The ratios at the end divide the TaskExecutor's figure by each reference's.

#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Allocation counting

namespace
{
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}

void* operator new(std::size_t size, std::align_val_t align)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t alignment = static_cast<std::size_t>(align);
    const std::size_t rounded = ((size != 0 ? size : 1) + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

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
// Tasks in flight across all producers: a steady, backpressured load that
// stays inside the executor's record free list.
const int kWindow = 96;

template <typename Queue>
void latency(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    std::vector<int64_t> samples;
    for (auto _ : state) {
        Queue queue;
        std::vector<std::vector<int64_t>> perProducer(producers);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&queue, &perProducer, p] {
                std::vector<int64_t>& mine = perProducer[p];
                mine.reserve(kLatencySamplesPerProducer);
                std::atomic<bool> done{false};
                for (int n = 0; n < kLatencySamplesPerProducer; ++n) {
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
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const auto& mine : perProducer) {
            samples.insert(samples.end(), mine.begin(), mine.end());
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
}

template <typename Queue>
void throughput(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    const int perProducer = kThroughputTasks / producers;
    const int window = std::max(1, kWindow / producers);
    double tasksPerSecond = 0;
    double allocationsPerTask = 0;
    for (auto _ : state) {
        Queue queue;
        std::atomic<uint64_t> ran{0};
        // Warm the queue's own caches before counting.
        for (int n = 0; n < 2 * kWindow; ++n) {
            queue.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
        while (ran.load() < 2 * kWindow) {
            std::this_thread::yield();
        }
        std::vector<std::atomic<int>> inFlight(producers);
        std::vector<std::thread> threads;
        const uint64_t allocationsBefore = g_allocations.load();
        const int64_t startNs = Utils::steadyNowNs();
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                std::atomic<int>& mine = inFlight[p];
                for (int n = 0; n < perProducer; ++n) {
                    while (mine.load(std::memory_order_acquire) >= window) {
                        std::this_thread::yield();
                    }
                    mine.fetch_add(1, std::memory_order_relaxed);
                    queue.post([&ran, &mine] {
                        ran.fetch_add(1, std::memory_order_relaxed);
                        mine.fetch_sub(1, std::memory_order_release);
                    });
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const uint64_t expected = 2 * kWindow + static_cast<uint64_t>(perProducer) * producers;
        while (ran.load() < expected) {
            std::this_thread::yield();
        }
        const int64_t elapsedNs = Utils::steadyNowNs() - startNs;
        const uint64_t allocations = g_allocations.load() - allocationsBefore;
        const double tasks = static_cast<double>(perProducer) * producers;
        tasksPerSecond = tasks * 1e9 / static_cast<double>(elapsedNs);
        // The producer threads' own start-up allocations are a handful; per
        // task they vanish below 0.001.
        allocationsPerTask = static_cast<double>(allocations) / tasks;
        state.SetIterationTime(static_cast<double>(elapsedNs) / 1e9);
    }
    state.counters["tasks_per_s"] = tasksPerSecond;
    state.counters["allocs_per_task"] = allocationsPerTask;
}

#define CORVEL_REGISTER_QUEUE(Queue)                                                               \
    BENCHMARK_TEMPLATE(latency, Queue)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();      \
    BENCHMARK_TEMPLATE(throughput, Queue)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime();

CORVEL_REGISTER_QUEUE(ExecutorQueue)
CORVEL_REGISTER_QUEUE(MutexDequeQueue)
CORVEL_REGISTER_QUEUE(AsioQueue)

// ---------------------------------------------------------------------------
// Ratios

class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            for (const auto& counter : run.counters) {
                results[run.benchmark_name()][counter.first] = counter.second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<std::string, double>> results;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto value = [&](const std::string& scenario, const char* queue, int producers, const char* counter) {
        const std::string name = scenario + "<" + queue + ">/" + std::to_string(producers) +
                                 (scenario == "latency" ? "/iterations:1/real_time" : "/iterations:1/manual_time");
        const auto found = reporter.results.find(name);
        return found == reporter.results.end() ? 0.0 : found->second[counter];
    };
    const char* references[] = {"MutexDequeQueue", "AsioQueue"};
    const char* labels[] = {MutexDequeQueue::kName, AsioQueue::kName};
    std::printf("\nTaskExecutor relative to each reference (same run):\n");
    std::printf("%-22s %9s %12s %12s %12s %16s\n", "reference", "producers", "p50 ratio", "p99 ratio",
                "throughput x", "allocs/task (TE)");
    for (int r = 0; r < 2; ++r) {
        for (int producers : {1, 4, 8}) {
            const double p50 = value("latency", "ExecutorQueue", producers, "p50_ns") /
                               value("latency", references[r], producers, "p50_ns");
            const double p99 = value("latency", "ExecutorQueue", producers, "p99_ns") /
                               value("latency", references[r], producers, "p99_ns");
            const double rate = value("throughput", "ExecutorQueue", producers, "tasks_per_s") /
                                value("throughput", references[r], producers, "tasks_per_s");
            std::printf("%-22s %9d %12.2f %12.2f %12.2f %16.4f\n", labels[r], producers, p50, p99, rate,
                        value("throughput", "ExecutorQueue", producers, "allocs_per_task"));
        }
    }
    std::printf("(latency ratios below 1 and throughput above 1 favour TaskExecutor)\n");
    for (const char* queue : {"ExecutorQueue", "MutexDequeQueue", "AsioQueue"}) {
        std::printf("allocations per task, %s: %.4f / %.4f / %.4f (1 / 4 / 8 producers)\n", queue,
                    value("throughput", queue, 1, "allocs_per_task"), value("throughput", queue, 4, "allocs_per_task"),
                    value("throughput", queue, 8, "allocs_per_task"));
    }
    benchmark::Shutdown();
    return 0;
}
