// TaskExecutor against two references measured in the same run: a plain
// mutex + condition variable + deque of std::function, and
// boost::asio::io_context::post with one thread running the context.
//
// Per queue and producer count (1, 4, 8):
//   latency:    submit-to-run time with one task at a time in flight per
//               producer (p50, p99), and heap allocations per task in that
//               steady state (counted with an operator new hook).
//   throughput: tasks per second with each producer keeping up to 64 tasks
//               in flight, the load a bounded queue sees (median of 5 runs).
//   burst:      tasks per second when every producer submits its whole share
//               at once and the queue grows to hold it (median of 5 runs).
// The ratios at the end divide the TaskExecutor's figure by each reference's.

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/RatioReporter.hpp"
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

template <typename Queue>
void latency(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    // The first rounds fill the queue's caches; the rest are the steady
    // state, timed and with their allocations counted.
    const int warmUp = kLatencySamplesPerProducer / 10;
    std::vector<int64_t> samples;
    double allocationsPerTask = 0;
    for (auto _ : state) {
        Queue queue;
        std::vector<std::vector<int64_t>> perProducer(producers);
        std::atomic<int> warmed{0};
        std::atomic<bool> measure{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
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
        allocationsPerTask = static_cast<double>(allocations) /
                             (static_cast<double>(kLatencySamplesPerProducer - warmUp) * producers);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
    state.counters["allocs_per_task"] = allocationsPerTask;
}

// Producers submit their share of tasks; with a window, each keeps at most
// that many in flight (the backpressure a bounded queue gives), without one
// they submit as fast as they can and the queue grows to the whole burst.
template <typename Queue>
double runProducers(int producers, int total, int window)
{
    const int perProducer = total / producers;
    Queue queue;
    std::atomic<uint64_t> ran{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::atomic<int>> inFlight(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            std::atomic<int>& mine = inFlight[p];
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            for (int n = 0; n < perProducer; ++n) {
                if (window > 0) {
                    while (mine.load(std::memory_order_acquire) >= window) {
                        std::this_thread::yield();
                    }
                    mine.fetch_add(1, std::memory_order_relaxed);
                }
                queue.post([&ran, &mine] {
                    ran.fetch_add(1, std::memory_order_relaxed);
                    mine.fetch_sub(1, std::memory_order_release);
                });
            }
        });
    }
    while (ready.load() < producers) {
        std::this_thread::yield();
    }
    const int64_t startNs = Utils::steadyNowNs();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const uint64_t expected = static_cast<uint64_t>(perProducer) * producers;
    while (ran.load() < expected) {
        std::this_thread::yield();
    }
    return static_cast<double>(Utils::steadyNowNs() - startNs);
}

// Tasks per second with the state's producer count sharing tasks, inFlight
// of them at most per producer (0: unbounded).
template <typename Queue>
void measureRate(benchmark::State& state, int tasks, int inFlight)
{
    const int producers = static_cast<int>(state.range(0));
    double tasksPerSecond = 0;
    for (auto _ : state) {
        const double elapsedNs = runProducers<Queue>(producers, tasks, inFlight);
        tasksPerSecond = (tasks / producers) * producers * 1e9 / elapsedNs;
        state.SetIterationTime(elapsedNs / 1e9);
    }
    state.counters["tasks_per_s"] = tasksPerSecond;
}

// Sustained: 64 tasks in flight per producer (512 at most with 8, the
// default queue bound).
template <typename Queue>
void throughput(benchmark::State& state)
{
    measureRate<Queue>(state, kThroughputTasks, 64);
}

// Unbounded burst: the whole share at once.
template <typename Queue>
void burst(benchmark::State& state)
{
    measureRate<Queue>(state, kBurstTasks, 0);
}

#define CORVEL_REGISTER_QUEUE(Queue)                                                               \
    BENCHMARK_TEMPLATE(latency, Queue)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();      \
    BENCHMARK_TEMPLATE(throughput, Queue)                                                          \
        ->Arg(1)                                                                                   \
        ->Arg(4)                                                                                   \
        ->Arg(8)                                                                                   \
        ->Iterations(1)                                                                            \
        ->Repetitions(5)                                                                           \
        ->ReportAggregatesOnly(true)                                                               \
        ->UseManualTime();                                                                         \
    BENCHMARK_TEMPLATE(burst, Queue)                                                               \
        ->Arg(1)                                                                                   \
        ->Arg(4)                                                                                   \
        ->Arg(8)                                                                                   \
        ->Iterations(1)                                                                            \
        ->Repetitions(5)                                                                           \
        ->ReportAggregatesOnly(true)                                                               \
        ->UseManualTime();

CORVEL_REGISTER_QUEUE(ExecutorQueue)
CORVEL_REGISTER_QUEUE(MutexDequeQueue)
CORVEL_REGISTER_QUEUE(AsioQueue)

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Latency runs once; throughput reports the median of its repetitions.
    auto value = [&](const std::string& scenario, const char* queue, int producers, const char* counter) {
        const std::string prefix = scenario + "<" + queue + ">/" + std::to_string(producers) + "/";
        for (auto& [name, counters] : reporter.results) {
            const bool wanted = scenario == "latency" ? true : name.size() > 7 && name.substr(name.size() - 7) == "_median";
            if (name.rfind(prefix, 0) == 0 && wanted) {
                return counters[counter];
            }
        }
        return 0.0;
    };
    const char* references[] = {"MutexDequeQueue", "AsioQueue"};
    const char* labels[] = {MutexDequeQueue::kName, AsioQueue::kName};
    std::printf("\nTaskExecutor relative to each reference (same run):\n");
    std::printf("%-22s %9s %10s %10s %13s %9s\n", "reference", "producers", "p50 ratio", "p99 ratio", "throughput x",
                "burst x");
    for (int r = 0; r < 2; ++r) {
        for (int producers : {1, 4, 8}) {
            const double p50 = value("latency", "ExecutorQueue", producers, "p50_ns") /
                               value("latency", references[r], producers, "p50_ns");
            const double p99 = value("latency", "ExecutorQueue", producers, "p99_ns") /
                               value("latency", references[r], producers, "p99_ns");
            const double rate = value("throughput", "ExecutorQueue", producers, "tasks_per_s") /
                                value("throughput", references[r], producers, "tasks_per_s");
            const double burstRate = value("burst", "ExecutorQueue", producers, "tasks_per_s") /
                                     value("burst", references[r], producers, "tasks_per_s");
            std::printf("%-22s %9d %10.2f %10.2f %13.2f %9.2f\n", labels[r], producers, p50, p99, rate, burstRate);
        }
    }
    std::printf("(latency ratios below 1 and throughput above 1 favour TaskExecutor)\n");
    std::printf("steady-state heap allocations per task (1 / 4 / 8 producers):\n");
    for (const char* queue : {"ExecutorQueue", "MutexDequeQueue", "AsioQueue"}) {
        std::printf("  %-16s %.4f / %.4f / %.4f\n", queue, value("latency", queue, 1, "allocs_per_task"),
                    value("latency", queue, 4, "allocs_per_task"), value("latency", queue, 8, "allocs_per_task"));
    }
    benchmark::Shutdown();
    return 0;
}
