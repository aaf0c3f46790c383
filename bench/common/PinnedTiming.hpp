#pragma once

// What the plain-main benchmarks share to time a hot path fairly on a shared
// machine: pin the thread to one core, read wall and thread CPU clocks, and
// keep the best of several runs.

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace PinnedTiming
{

// Pins the calling thread to CORVEL_BENCH_CPU, else to the first core it may
// run on; returns the core, -1 when pinning failed.
inline int pinToCore()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return -1;
    }
    int cpu = -1;
    if (const char* chosen = std::getenv("CORVEL_BENCH_CPU")) {
        cpu = std::atoi(chosen);
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &allowed)) {
                cpu = i;
                break;
            }
        }
    }
    if (cpu < 0) {
        return -1;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0 ? cpu : -1;
}

// The clock's reading in ns (CLOCK_MONOTONIC for wall time,
// CLOCK_THREAD_CPUTIME_ID for the thread's CPU time).
inline double nowNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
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

} // namespace PinnedTiming
