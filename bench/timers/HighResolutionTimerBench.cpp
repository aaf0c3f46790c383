// How late the high-resolution timer's 10 ms ticks come, against the floor
// this machine sets: a bare clock_nanosleep(TIMER_ABSTIME) loop on the
// monotonic clock, measured in the same run.  Each is run idle and with every
// core busy; the summary prints the ratio of the p99 lateness to the floor's.
//
// Lateness of tick n = the monotonic time at which it was called minus its due
// time, origin + n x 10 ms.  Drift is the lateness of the last tick: on an
// absolute schedule it stays bounded however many ticks went before.
//
// CORVEL_BENCH_TIMER_SECONDS sets the length of each run (default 20).

#include "runtime/HighResolutionTimer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t kPeriodNs = 10000000;  // the engine's audio tick

int64_t monotonicNs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int runSeconds()
{
    const char* text = std::getenv("CORVEL_BENCH_TIMER_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 20;
}

struct Stats
{
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
    double driftUs = 0;
    size_t ticks = 0;
};

Stats summarise(const std::vector<int64_t>& latenessNs)
{
    Stats stats;
    if (latenessNs.empty()) {
        return stats;
    }
    std::vector<int64_t> sorted = latenessNs;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        size_t index = static_cast<size_t>(q * static_cast<double>(sorted.size()));
        return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
    };
    stats.p50Us = at(0.50);
    stats.p99Us = at(0.99);
    stats.maxUs = static_cast<double>(sorted.back()) / 1000.0;
    stats.driftUs = static_cast<double>(latenessNs.back()) / 1000.0;
    stats.ticks = latenessNs.size();
    return stats;
}

// Keeps every core busy for as long as it lives.
class CpuLoad
{
public:
    explicit CpuLoad(bool on)
    {
        if (!on) {
            return;
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            _threads.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (!_stop.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 10000; ++k) {
                        sink = sink * 6364136223846793005ULL + 1442695040888963407ULL;
                    }
                }
            });
        }
    }
    ~CpuLoad()
    {
        _stop.store(true);
        for (auto& thread : _threads) {
            thread.join();
        }
    }

private:
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
};

// The monotonic clock, noting the first reading: the timer's origin.
class OriginClock final : public HighResolutionTimer::Clock
{
public:
    int64_t nowNs() override
    {
        const int64_t now = HighResolutionTimer::monotonicClock().nowNs();
        if (originNs < 0) {
            originNs = now;
        }
        return now;
    }
    int sleepNs(int64_t ns, int64_t* remainingNs) override
    {
        return HighResolutionTimer::monotonicClock().sleepNs(ns, remainingNs);
    }
    int64_t originNs = -1;
};

struct TimerRun
{
    OriginClock clock;
    std::vector<int64_t> latenessNs;
    size_t ticks = 0;
    std::atomic<bool> done{false};

    static bool onTick(void* userData, uint64_t periodNs)
    {
        auto* run = static_cast<TimerRun*>(userData);
        const int64_t now = monotonicNs();
        const int64_t due = run->clock.originNs + static_cast<int64_t>(run->latenessNs.size() * periodNs);
        run->latenessNs.push_back(now - due);
        if (run->latenessNs.size() == run->ticks) {
            run->done.store(true);
            return false;
        }
        return true;
    }
};

std::vector<int64_t> measureTimer(size_t ticks)
{
    TimerRun run;
    run.ticks = ticks;
    run.latenessNs.reserve(ticks);
    HighResolutionTimer timer;
    timer.setClock(&run.clock);
    timer.start(&TimerRun::onTick, kPeriodNs, &run);
    while (!run.done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    timer.stop();
    return run.latenessNs;
}

std::vector<int64_t> measureFloor(size_t ticks)
{
    std::vector<int64_t> latenessNs;
    latenessNs.reserve(ticks);
    std::thread thread([&] {
        const int64_t origin = monotonicNs();
        for (size_t n = 0; n < ticks; ++n) {
            const int64_t due = origin + static_cast<int64_t>(n * kPeriodNs);
            struct timespec at;
            at.tv_sec = static_cast<time_t>(due / 1000000000);
            at.tv_nsec = static_cast<long>(due % 1000000000);
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            latenessNs.push_back(monotonicNs() - due);
        }
    });
    thread.join();
    return latenessNs;
}

std::map<std::string, Stats> g_results;

void report(benchmark::State& state, const std::string& key, const Stats& stats, double seconds)
{
    state.SetIterationTime(seconds);
    state.counters["p50_us"] = stats.p50Us;
    state.counters["p99_us"] = stats.p99Us;
    state.counters["max_us"] = stats.maxUs;
    state.counters["drift_us"] = stats.driftUs;
    state.counters["ticks"] = static_cast<double>(stats.ticks);
    g_results[key] = stats;
}

void runLateness(benchmark::State& state, bool timer)
{
    const bool loaded = state.range(0) != 0;
    const size_t ticks = static_cast<size_t>(runSeconds()) * 1000000000 / kPeriodNs;
    for (auto _ : state) {
        CpuLoad load(loaded);
        const int64_t start = monotonicNs();
        const std::vector<int64_t> lateness = timer ? measureTimer(ticks) : measureFloor(ticks);
        const double seconds = static_cast<double>(monotonicNs() - start) / 1e9;
        report(state, std::string(timer ? "timer" : "floor") + (loaded ? "/busy" : "/idle"),
               summarise(lateness), seconds);
    }
    state.SetLabel(loaded ? "all cores busy" : "idle");
}

void BM_HighResolutionTimerLateness(benchmark::State& state)
{
    runLateness(state, true);
}

void BM_AbsoluteSleepFloorLateness(benchmark::State& state)
{
    runLateness(state, false);
}

BENCHMARK(BM_AbsoluteSleepFloorLateness)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HighResolutionTimerLateness)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void printRatio(const char* load)
{
    const auto timer = g_results.find(std::string("timer/") + load);
    const auto floor = g_results.find(std::string("floor/") + load);
    if (timer == g_results.end() || floor == g_results.end()) {
        return;
    }
    const double ratio = floor->second.p99Us > 0 ? timer->second.p99Us / floor->second.p99Us : 0;
    std::printf("%-5s p99 lateness: timer %.1f us, clock_nanosleep floor %.1f us, ratio %.2f; "
                "drift after %zu ticks: timer %.1f us, floor %.1f us\n",
                load, timer->second.p99Us, floor->second.p99Us, ratio, timer->second.ticks,
                timer->second.driftUs, floor->second.driftUs);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatio("idle");
    printRatio("busy");
    return 0;
}
