#pragma once

// What the plain-main benchmarks share to time a hot path fairly on a shared
// machine: pin the thread to one core, and read wall and thread CPU clocks.

#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
