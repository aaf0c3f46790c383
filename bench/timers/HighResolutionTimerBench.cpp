// How late the high-resolution timer's 10 ms ticks come, against the floor
// this machine sets: a bare clock_nanosleep(TIMER_ABSTIME) loop on the
// monotonic clock, run at the same time on a core of its own.  Each pair is
// run idle and with every core busy, CORVEL_BENCH_RUNS times (default 5);
// the summary prints the best run's p99 lateness of each side (both from
// that run), their ratio, the median of the per-run ratios, the CPU time per
// tick of each thread, and the load average.
//
// Lateness of tick n = the monotonic time at which it was called minus its due
// time, origin + n x 10 ms.  Drift is the lateness of the last tick: on an
// absolute schedule it stays bounded however many ticks went before.
//
// CORVEL_BENCH_TIMER_SECONDS sets the length of each run (default 4).

#include "bench/common/PinnedTiming.hpp"
#include "runtime/HighResolutionTimer.hpp"

#include <pthread.h>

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
    return seconds > 0 ? seconds : 4;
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
    int sleepUntilNs(int64_t dueNs) override { return HighResolutionTimer::monotonicClock().sleepUntilNs(dueNs); }
    bool realTime() const override { return true; }
    int64_t originNs = -1;
};

struct TimerRun
{
    OriginClock clock;
    std::vector<int64_t> latenessNs;
    size_t ticks = 0;
    std::atomic<bool> done{false};
    double cpuNs = 0;

    static bool onTick(void* userData, uint64_t periodNs)
    {
        auto* run = static_cast<TimerRun*>(userData);
        const int64_t now = monotonicNs();
        if (run->latenessNs.empty()) {
            PinnedTiming::pinToCoreIndex(1);
        }
        const int64_t due = run->clock.originNs + static_cast<int64_t>(run->latenessNs.size() * periodNs);
        run->latenessNs.push_back(now - due);
        if (run->latenessNs.size() == run->ticks) {
            run->cpuNs = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
            run->done.store(true);
            return false;
        }
        return true;
    }
};

struct Measured
{
    std::vector<int64_t> latenessNs;
    double cpuNsPerTick = 0;
};

Measured measureTimer(size_t ticks)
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
    return Measured{std::move(run.latenessNs), run.cpuNs / static_cast<double>(ticks)};
}

Measured measureFloor(size_t ticks)
{
    Measured measured;
    measured.latenessNs.reserve(ticks);
    std::thread thread([&] {
        PinnedTiming::pinToCoreIndex(2);
        const int64_t origin = monotonicNs();
        for (size_t n = 0; n < ticks; ++n) {
            const int64_t due = origin + static_cast<int64_t>(n * kPeriodNs);
            struct timespec at;
            at.tv_sec = static_cast<time_t>(due / 1000000000);
            at.tv_nsec = static_cast<long>(due % 1000000000);
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            measured.latenessNs.push_back(monotonicNs() - due);
        }
        measured.cpuNsPerTick = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) / static_cast<double>(ticks);
    });
    thread.join();
    return measured;
}

} // namespace

int main()
{
    const int rounds = PinnedTiming::runs();
    const size_t ticks = static_cast<size_t>(runSeconds()) * 1000000000 / kPeriodNs;
    std::printf("timer thread pinned to cpu %d, floor thread to cpu %d; %zu ticks of 10 ms per run, best of %d "
                "runs, both run at the same time\n",
                PinnedTiming::coreFor(1), PinnedTiming::coreFor(2), ticks, rounds);
    PinnedTiming::printLoadAverage("before");
    for (bool loaded : {false, true}) {
        // Each run's two sides share the run's conditions, so they are only
        // ever compared with each other: the best run is the one whose timer
        // fared best, reported beside the floor measured in that same run,
        // and the ratios of all runs give the median.
        Stats bestTimer;
        Stats floorOfBest;
        bestTimer.p99Us = 1e18;
        double timerCpu = 1e18;
        double floorCpu = 1e18;
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            CpuLoad load(loaded);
            Measured floor;
            std::thread floorThread([&] { floor = measureFloor(ticks); });
            const Measured timer = measureTimer(ticks);
            floorThread.join();
            const Stats t = summarise(timer.latenessNs);
            const Stats f = summarise(floor.latenessNs);
            const double ratio = f.p99Us > 0 ? t.p99Us / f.p99Us : 0.0;
            ratios.push_back(ratio);
            std::printf("  %s run %d: p99 timer %.1f us, floor %.1f us, ratio %.2f (p50 %.1f / %.1f, max %.1f / %.1f)\n",
                        loaded ? "busy" : "idle", round + 1, t.p99Us, f.p99Us, ratio, t.p50Us, f.p50Us, t.maxUs,
                        f.maxUs);
            if (t.p99Us < bestTimer.p99Us) {
                bestTimer = t;
                floorOfBest = f;
                timerCpu = timer.cpuNsPerTick;
                floorCpu = floor.cpuNsPerTick;
            }
        }
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
        std::printf("%-5s best run's p99 lateness: timer %.1f us, clock_nanosleep floor %.1f us (same run), ratio %.2f; "
                    "median ratio over %zu runs %.2f; drift after %zu ticks: timer %.1f us, floor %.1f us; cpu per "
                    "tick: timer %.0f ns, floor %.0f ns\n",
                    loaded ? "busy" : "idle", bestTimer.p99Us, floorOfBest.p99Us,
                    floorOfBest.p99Us > 0 ? bestTimer.p99Us / floorOfBest.p99Us : 0.0, ratios.size(), median,
                    bestTimer.ticks, bestTimer.driftUs, floorOfBest.driftUs, timerCpu, floorCpu);
    }
    PinnedTiming::printLoadAverage("after");
    return 0;
}
