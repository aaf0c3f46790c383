// What an idle 10 ms audio clock costs through the runtime's own timer and
// executors, doing no work, in one run:
//   timer:  the high-resolution timer alone, its callback returning at once
//           (the least any tick can cost: one timed wake-up of one thread);
//   floor2: two hops, as an engine that always hands its tick over: the
//           timer thread submits the tick to an engine queue, whose task
//           hands three phases to a service queue (one wake-up for the
//           three, as the daemon's pump queue allows);
//   floor1: one hop, as the engine does when its queue sleeps with nothing
//           to do: the timer thread runs the tick as the engine queue's
//           task (submitOrRunIfIdle) and only the service queue is woken.
// Each figure is the process's CPU over a window, as a percentage of one
// core, with the engine queue's wake-ups per second; the variants run
// round by round interleaved, each figure the median of its rounds, and the
// closing line gives floor1 against floor2 and the load average.
//
// Usage: bench_idle_tick_floor [seconds per window, default 3]
// CORVEL_BENCH_RUNS rounds (default 3).

#include "runtime/HighResolutionTimer.hpp"
#include "runtime/TaskExecutor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t kPeriodNs = 10000000;
constexpr int kPhasesPerTick = 3;

int64_t processCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

enum class Variant
{
    timer,
    floor2,
    floor1,
};

const char* nameOf(Variant variant)
{
    switch (variant) {
    case Variant::timer:
        return "timer";
    case Variant::floor2:
        return "floor2";
    case Variant::floor1:
        return "floor1";
    }
    return "?";
}

struct Chain
{
    Variant variant = Variant::timer;
    TaskExecutor engine{"floorEngine"};
    TaskExecutor service{"floorService"};
    std::atomic<uint64_t> ticks{0};
    std::atomic<uint64_t> phasesRun{0};

    void tick()
    {
        // The service queue is woken once, after the last phase.
        TaskExecutor::WakeBatch batch;
        for (int phase = 0; phase < kPhasesPerTick; ++phase) {
            service.submit("phase", [this] { phasesRun.fetch_add(1, std::memory_order_relaxed); });
        }
        ticks.fetch_add(1, std::memory_order_relaxed);
    }

    static bool onTimer(void* userData, uint64_t)
    {
        auto* chain = static_cast<Chain*>(userData);
        switch (chain->variant) {
        case Variant::timer:
            break;
        case Variant::floor2:
            chain->engine.submit("tick", [chain] { chain->tick(); });
            break;
        case Variant::floor1:
            chain->engine.submitOrRunIfIdle("tick", [chain] { chain->tick(); });
            break;
        }
        return true;
    }
};

struct Figures
{
    double cpuPercent = 0.0;
    double engineWakeUpsPerSecond = 0.0;
    double inlineShare = 0.0;  // ticks the engine queue's worker did not run
};

Figures measure(Variant variant, double seconds)
{
    Chain chain;
    chain.variant = variant;
    chain.service.setWakesHeldInBatches(true);
    chain.engine.start(3);
    chain.service.start();
    HighResolutionTimer timer;
    timer.start(&Chain::onTimer, kPeriodNs, &chain);
    // Settle: the workers' look-outs shrink to the least an idle queue keeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const TaskExecutor::Statistics engine0 = chain.engine.getStatistics();
    const uint64_t ticks0 = chain.ticks.load();
    const int64_t cpu0 = processCpuNs();
    const int64_t wall0 = monotonicNs();
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
    const int64_t cpu1 = processCpuNs();
    const int64_t wall1 = monotonicNs();
    const TaskExecutor::Statistics engine1 = chain.engine.getStatistics();
    const uint64_t ticks1 = chain.ticks.load();
    timer.stop();
    chain.engine.stop();
    chain.service.stop();

    Figures figures;
    const double wallNs = static_cast<double>(wall1 - wall0);
    figures.cpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / wallNs;
    figures.engineWakeUpsPerSecond = static_cast<double>(engine1.wakeUps - engine0.wakeUps) * 1e9 / wallNs;
    if (ticks1 > ticks0) {
        // Every tick is booked as one of the engine queue's tasks; those the
        // worker woke for show in its wake-ups.
        const double woken = static_cast<double>(engine1.wakeUps - engine0.wakeUps);
        figures.inlineShare = std::max(0.0, 1.0 - woken / static_cast<double>(ticks1 - ticks0));
    }
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    const char* runsText = std::getenv("CORVEL_BENCH_RUNS");
    const int rounds = runsText != nullptr ? std::max(1, std::atoi(runsText)) : 3;
    const Variant variants[] = {Variant::timer, Variant::floor2, Variant::floor1};
    std::vector<std::vector<Figures>> results(std::size(variants));
    for (int round = 0; round < rounds; ++round) {
        for (size_t v = 0; v < std::size(variants); ++v) {
            results[v].push_back(measure(variants[v], seconds));
        }
    }
    std::printf("idle 10 ms tick, %d rounds of %.1f s, medians\n", rounds, seconds);
    std::printf("%-8s %12s %22s %14s\n", "variant", "cpu % core", "engine wake-ups/s", "ticks inline");
    std::vector<double> cpu(std::size(variants));
    for (size_t v = 0; v < std::size(variants); ++v) {
        std::vector<double> cpus;
        std::vector<double> wakes;
        std::vector<double> shares;
        for (const Figures& f : results[v]) {
            cpus.push_back(f.cpuPercent);
            wakes.push_back(f.engineWakeUpsPerSecond);
            shares.push_back(f.inlineShare);
        }
        cpu[v] = median(cpus);
        std::printf("%-8s %12.3f %22.1f %13.0f%%\n", nameOf(variants[v]), cpu[v], median(wakes),
                    variants[v] == Variant::timer ? 0.0 : 100.0 * median(shares));
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) {
        load[0] = -1;
    }
    std::printf("floor1/floor2 cpu %.2f (per round:", cpu[2] / std::max(cpu[1], 1e-9));
    for (int round = 0; round < rounds; ++round) {
        std::printf(" %.2f", results[2][static_cast<size_t>(round)].cpuPercent /
                                 std::max(results[1][static_cast<size_t>(round)].cpuPercent, 1e-9));
    }
    std::printf("), load average %.2f\n", load[0]);
    return 0;
}
