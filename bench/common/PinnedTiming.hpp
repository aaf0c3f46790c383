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

// The figures of a measurement: wall and CPU time (per run, or per item
// where the helper says so; the best, lowest, of several runs), and what a
// counter (allocations, say) advanced by.
struct Figures
{
    double wallNs = std::numeric_limits<double>::infinity();
    double cpuNs = std::numeric_limits<double>::infinity();
    // What the counter advanced by in the last run.
    uint64_t counted = 0;
    // counted per item of the last run (bestPerItem only).
    double allocsPerItem = 0;

    // Keeps the lower of each time and the other's count.
    void keepBest(const Figures& other)
    {
        wallNs = std::min(wallNs, other.wallNs);
        cpuNs = std::min(cpuNs, other.cpuNs);
        counted = other.counted;
    }
};
// The name the codec benchmarks use.
using Best = Figures;

inline uint64_t noCounter()
{
    return 0;
}

// The one timing primitive: runs run() once and returns its wall time, its
// CPU time on cpuClock (the thread's by default; the process's for runs that
// spread over threads) and what counter() advanced by.
template <typename Run, typename Counter = uint64_t (*)()>
Figures timeOnce(Run&& run, Counter counter = &noCounter, clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID)
{
    const uint64_t before = counter();
    const double wall0 = nowNs(CLOCK_MONOTONIC);
    const double cpu0 = nowNs(cpuClock);
    run();
    const double cpu1 = nowNs(cpuClock);
    const double wall1 = nowNs(CLOCK_MONOTONIC);
    Figures figures;
    figures.wallNs = wall1 - wall0;
    figures.cpuNs = cpu1 - cpu0;
    figures.counted = counter() - before;
    return figures;
}

// The name the per-operation benchmarks use.
using Sample = Figures;

// timeOnce per operation: fn() performs `operations` operations.
template <typename Fn>
Figures timeRun(Fn&& fn, double operations, clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID)
{
    Figures figures = timeOnce(fn, &noCounter, cpuClock);
    const double n = operations > 0 ? operations : 1;
    figures.wallNs /= n;
    figures.cpuNs /= n;
    return figures;
}

// The best (lowest) wall and CPU times of `runs` runs of one stage, and what
// the counter advanced by in the last run.
template <typename Run, typename Counter = uint64_t (*)()>
Figures bestOf(int runs, Run&& run, Counter counter = &noCounter, clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID)
{
    Figures best;
    for (int r = 0; r < runs; ++r) {
        best.keepBest(timeOnce(run, counter, cpuClock));
    }
    return best;
}

// Runs each candidate `rounds` times, round by round (subject, reference,
// subject, ...) so that all of them see the same machine, alternating the
// order so neither always runs on a warm cache; the best figures of each.
// Each candidate returns the Figures of one run (see timeOnce).
inline std::vector<Figures> bestOfInterleaved(int rounds, const std::vector<std::function<Figures()>>& candidates)
{
    std::vector<Figures> best(candidates.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            const size_t which = (round % 2 == 0) ? i : candidates.size() - 1 - i;
            best[which].keepBest(candidates[which]());
        }
    }
    return best;
}

// Per item of a hot path: one warm-up pass of item(0) .. item(items - 1)
// (buffers grown, filters adapted), then the best of `runs` runs of
// `passes` passes each, per item; allocsPerItem is the last run's count of
// allocationCount (CountingAllocator::count, say; null: not counted) per
// item.
inline Figures bestPerItem(size_t items, int runs, int passes, const std::function<void(size_t)>& item,
                           uint64_t (*allocationCount)() = nullptr)
{
    for (size_t i = 0; i < items; ++i) {
        item(i);
    }
    const double count = static_cast<double>(passes) * static_cast<double>(items);
    Figures best = bestOf(
        runs,
        [&] {
            for (int pass = 0; pass < passes; ++pass) {
                for (size_t i = 0; i < items; ++i) {
                    item(i);
                }
            }
        },
        allocationCount != nullptr ? allocationCount : &noCounter);
    best.wallNs /= count;
    best.cpuNs /= count;
    best.allocsPerItem = static_cast<double>(best.counted) / count;
    return best;
}

// "name  wall x.xx  cpu y.yy (a ns vs b ns wall; c ns vs d ns cpu)": the
// subject's figures over the reference's.
inline void printRatio(const char* name, const Figures& subject, const Figures& reference)
{
    std::printf("  %-48s wall %6.2f  cpu %6.2f  (%.1f vs %.1f ns wall, %.1f vs %.1f ns cpu)\n", name,
                subject.wallNs / reference.wallNs, subject.cpuNs / reference.cpuNs, subject.wallNs,
                reference.wallNs, subject.cpuNs, reference.cpuNs);
}

// Prints the load average (the context every figure is read in), pins the
// thread and prints the core.
inline void pinAndReport()
{
    printLoadAverage("before");
    std::printf("pinned to cpu %d\n", pinToCore());
}

} // namespace PinnedTiming
