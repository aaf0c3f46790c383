#pragma once

// What the plain-main benchmarks share to time a hot path fairly on a shared
// machine: pin the thread to one core, and read wall and thread CPU clocks.

#include <sched.h>
#include <time.h>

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

} // namespace PinnedTiming
