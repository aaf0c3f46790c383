#pragma once

// What every benchmark shares to time a hot path fairly on a shared machine:
// pin threads to cores, read wall and CPU clocks side by side, run the
// subject and its reference interleaved (so both see the same load), keep
// the best of several runs, and print the load average beside the figures.

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace PinnedTiming
{

// The cores this process may run on, in order.
inline std::vector<int> allowedCores()
{
    std::vector<int> cores;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return cores;
    }
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &allowed)) {
            cores.push_back(i);
        }
    }
    return cores;
}

// Pins the calling thread to one core; returns it, -1 when pinning failed.
inline int pinThreadToCpu(int cpu)
{
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return -1;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0 ? cpu : -1;
}

// The core a benchmark's thread number `index` runs on: CORVEL_BENCH_CPU
// (else the first core allowed) for index 0, the following cores for the
// others, so the threads of one measurement never share a core while there
// are enough of them.  Computed from the set allowed at the first call, so
// a thread already pinned does not shrink the choice of later ones.
inline int coreFor(int index)
{
    static const std::vector<int> cores = allowedCores();
    if (cores.empty()) {
        return -1;
    }
    size_t base = 0;
    if (const char* chosen = std::getenv("CORVEL_BENCH_CPU")) {
        const int wanted = std::atoi(chosen);
        const auto found = std::find(cores.begin(), cores.end(), wanted);
        base = found == cores.end() ? 0 : static_cast<size_t>(found - cores.begin());
    }
    return cores[(base + static_cast<size_t>(index < 0 ? 0 : index)) % cores.size()];
}

// Pins the calling thread to coreFor(index); returns the core, -1 when
// pinning failed.
inline int pinToCoreIndex(int index)
{
    return pinThreadToCpu(coreFor(index));
}

// Pins the calling thread to CORVEL_BENCH_CPU, else to the first core it may
// run on; returns the core, -1 when pinning failed.
inline int pinToCore()
{
    return pinToCoreIndex(0);
}

// The clock's reading in ns (CLOCK_MONOTONIC for wall time,
// CLOCK_THREAD_CPUTIME_ID for the thread's CPU time,
// CLOCK_PROCESS_CPUTIME_ID for every thread's).
inline double nowNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs a measurement takes: CORVEL_BENCH_RUNS, else fallback.
inline int runs(int fallback = 5)
{
    const char* text = std::getenv("CORVEL_BENCH_RUNS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// "load average: 1.00 0.50 0.25" on its own line, with what it is printed
// beside.
inline void printLoadAverage(const char* when)
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) {
        std::printf("load average (%s): unknown\n", when);
        return;
    }
    std::printf("load average (%s): %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// One timed run: wall time and CPU time, both per operation.
struct Sample
{
    double wallNs = std::numeric_limits<double>::infinity();
    double cpuNs = std::numeric_limits<double>::infinity();

    // Keeps the lower of each figure.
    void keepBest(const Sample& other)
    {
        wallNs = std::min(wallNs, other.wallNs);
        cpuNs = std::min(cpuNs, other.cpuNs);
    }
};

// Times fn(), which performs `operations` operations, on the wall clock and
// on cpuClock (the thread's CPU time by default; the process's for runs
// that spread over threads).
template <typename Fn>
Sample timeRun(Fn&& fn, double operations, clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID)
{
    const double wall0 = nowNs(CLOCK_MONOTONIC);
    const double cpu0 = nowNs(cpuClock);
    fn();
    const double cpu1 = nowNs(cpuClock);
    const double wall1 = nowNs(CLOCK_MONOTONIC);
    const double n = operations > 0 ? operations : 1;
    return Sample{(wall1 - wall0) / n, (cpu1 - cpu0) / n};
}

// Runs each candidate `rounds` times, round by round (subject, reference,
// subject, ...) so that all of them see the same machine, and keeps the best
// wall and CPU figures of each.  Each candidate returns the Sample of one
// run (see timeRun).
inline std::vector<Sample> bestOfInterleaved(int rounds, const std::vector<std::function<Sample()>>& candidates)
{
    std::vector<Sample> best(candidates.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            // Alternate the order too: neither always runs on a warm cache.
            const size_t which = (round % 2 == 0) ? i : candidates.size() - 1 - i;
            best[which].keepBest(candidates[which]());
        }
    }
    return best;
}

// "name  wall x.xx  cpu y.yy (a ns vs b ns wall; c ns vs d ns cpu)": the
// subject's figures over the reference's.
inline void printRatio(const char* name, const Sample& subject, const Sample& reference)
{
    std::printf("  %-48s wall %6.2f  cpu %6.2f  (%.1f vs %.1f ns wall, %.1f vs %.1f ns cpu)\n", name,
                subject.wallNs / reference.wallNs, subject.cpuNs / reference.cpuNs, subject.wallNs,
                reference.wallNs, subject.cpuNs, reference.cpuNs);
}

// Figures per item of a hot path: best (lowest) wall and thread CPU time in
// ns, and heap allocations.
struct Figures
{
    double wallNs = 1e300;
    double cpuNs = 1e300;
    double allocsPerItem = 0;
};

// One warm-up pass of item(0) .. item(items - 1) (buffers grown, filters
// adapted), then `runs` runs of `passes` passes each; the best run's time per
// item, and the allocations per item over all runs as allocationCount counts
// them (CountingAllocator::count, say; null: not counted).
inline Figures bestPerItem(size_t items, int runs, int passes, const std::function<void(size_t)>& item,
                           uint64_t (*allocationCount)() = nullptr)
{
    for (size_t i = 0; i < items; ++i) {
        item(i);
    }
    Figures best;
    const uint64_t before = allocationCount != nullptr ? allocationCount() : 0;
    for (int run = 0; run < runs; ++run) {
        const double wall0 = nowNs(CLOCK_MONOTONIC);
        const double cpu0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
        for (int pass = 0; pass < passes; ++pass) {
            for (size_t i = 0; i < items; ++i) {
                item(i);
            }
        }
        const double count = static_cast<double>(passes) * static_cast<double>(items);
        best.wallNs = std::min(best.wallNs, (nowNs(CLOCK_MONOTONIC) - wall0) / count);
        best.cpuNs = std::min(best.cpuNs, (nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / count);
    }
    if (allocationCount != nullptr) {
        best.allocsPerItem = static_cast<double>(allocationCount() - before) /
                             (static_cast<double>(runs) * passes * static_cast<double>(items));
    }
    return best;
}

// Prints the load average (the context every figure is read in), pins the
// thread and prints the core.
inline void pinAndReport()
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    std::printf("pinned to cpu %d\n", pinToCore());
}

// The best (lowest) CPU and wall times of several runs of one stage, and
// what a counter (allocations, say) advanced by in the last run.
struct Best
{
    double cpuNs = 1e300;
    double wallNs = 1e300;
    uint64_t counted = 0;
};

template <typename Run, typename Counter>
Best bestOf(int runs, Run run, Counter counter)
{
    Best best;
    for (int r = 0; r < runs; ++r) {
        const uint64_t before = counter();
        const double wall0 = nowNs(CLOCK_MONOTONIC);
        const double cpu0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
        run();
        const double cpu = nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        const double wall = nowNs(CLOCK_MONOTONIC) - wall0;
        best.cpuNs = cpu < best.cpuNs ? cpu : best.cpuNs;
        best.wallNs = wall < best.wallNs ? wall : best.wallNs;
        best.counted = counter() - before;
    }
    return best;
}

} // namespace PinnedTiming
