// The engine's 10 ms tick, as the host sees it.
//
// Dispatch: with 1, 8, 32 and 64 registrants on the 10 ms period, the CPU
// time engineMainQ spends per tick from the first registrant's pre-tick to
// the last one's post-tick (the lock, the snapshot, three passes of virtual
// calls and the ordinal update), beside the floor: the same three passes of
// the same registrants called straight from a loop on the benchmark's
// thread, run between the engine's ticks so both see the same machine.
//
// Host lateness: the host's callback registered through the interface
// (phase 2), lateness of tick n = its arrival minus (first arrival +
// n x 10 ms), p50 and p99, beside a bare clock_nanosleep(TIMER_ABSTIME) loop
// on the monotonic clock measured the same way at the same time.
//
// Best of CORVEL_BENCH_RUNS runs (default 5) of CORVEL_BENCH_TICKS ticks
// (default 200); load average printed before and after.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "engine/Engine.hpp"

#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/api/BenchEngine.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t kPeriodNs = 10000000;

size_t ticksPerRun()
{
    const char* text = std::getenv("CORVEL_BENCH_TICKS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? static_cast<size_t>(n) : 200;
}

int64_t monotonicNs()
{
    return static_cast<int64_t>(PinnedTiming::nowNs(CLOCK_MONOTONIC));
}

// The engine thread's CPU clock at the first pre-tick of the current tick.
double gTickStartCpuNs = 0;

// A registrant that does nothing but count, so the figure is the dispatch.
// The first and the last of a set note the engine thread's CPU clock.
class Registrant : public IHighResTimerNotification
{
public:
    void onHighResTimerPreTick(uint64_t, uint64_t) override
    {
        if (first) {
            gTickStartCpuNs = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
        }
        ++calls;
    }
    void onHighResTimerTick(uint64_t, uint64_t) override { ++calls; }
    void onHighResTimerPostTick(uint64_t, uint64_t) override
    {
        ++calls;
        if (last && gTickStartCpuNs > 0) {
            const double spent = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - gTickStartCpuNs;
            if (samples.size() < samples.capacity()) {
                samples.push_back(spent);
            }
            done.fetch_add(1, std::memory_order_release);
        }
    }
    void addRefTarget() override {}
    void releaseTarget() override {}

    bool first = false;
    bool last = false;
    uint64_t calls = 0;
    std::vector<double> samples;
    std::atomic<size_t> done{0};
};

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<int64_t> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]) / 1000.0;
}

// One run of dispatch with count registrants: the engine's median CPU per
// tick and the floor's (same registrants, same three passes, called
// directly) measured between ticks.
std::pair<double, double> dispatchRun(Engine& engine, size_t count, size_t ticks)
{
    std::vector<Registrant> set(count);
    set.front().first = true;
    set.back().last = true;
    set.back().samples.reserve(ticks);
    for (Registrant& r : set) {
        engine.registerForHighResolutionTimer(&r, kPeriodNs);
    }
    // The floor's own set (it must not note the engine's samples), called
    // through the interface as the engine calls it.
    std::vector<Registrant> floorSet(count);
    std::vector<IHighResTimerNotification*> targets;
    for (Registrant& r : floorSet) {
        targets.push_back(&r);
    }
    std::vector<double> floor;
    floor.reserve(ticks);
    while (set.back().done.load(std::memory_order_acquire) < ticks) {
        const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
        for (IHighResTimerNotification* t : targets) {
            t->addRefTarget();
        }
        for (IHighResTimerNotification* t : targets) {
            t->onHighResTimerPreTick(kPeriodNs, 1);
        }
        for (IHighResTimerNotification* t : targets) {
            t->onHighResTimerTick(kPeriodNs, 1);
        }
        for (IHighResTimerNotification* t : targets) {
            t->onHighResTimerPostTick(kPeriodNs, 1);
        }
        for (IHighResTimerNotification* t : targets) {
            t->releaseTarget();
        }
        if (floor.size() < ticks) {
            floor.push_back(PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (Registrant& r : set) {
        engine.unregisterFromHighResolutionTimer(&r, kPeriodNs);
    }
    // The unregistration runs under the timer lock: once it returned no
    // phase of this set is running or to come.
    return {median(set.back().samples), median(floor)};
}

std::atomic<size_t> gHostTicks{0};
std::vector<int64_t> gHostArrivals;

void hostTick(uint32_t phase, uint64_t)
{
    if (phase != 2) {
        return;
    }
    const size_t at = gHostTicks.load(std::memory_order_relaxed);
    if (at < gHostArrivals.size()) {
        gHostArrivals[at] = monotonicNs();
    }
    gHostTicks.store(at + 1, std::memory_order_release);
}

std::vector<int64_t> latenessFromArrivals(const std::vector<int64_t>& arrivals)
{
    std::vector<int64_t> lateness;
    for (size_t n = 0; n < arrivals.size(); ++n) {
        lateness.push_back(arrivals[n] - (arrivals[0] + static_cast<int64_t>(n * kPeriodNs)));
    }
    return lateness;
}

std::vector<int64_t> floorArrivals(size_t ticks)
{
    std::vector<int64_t> arrivals;
    arrivals.reserve(ticks);
    const int64_t origin = monotonicNs();
    for (size_t n = 0; n < ticks; ++n) {
        const int64_t due = origin + static_cast<int64_t>(n * kPeriodNs);
        timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        arrivals.push_back(monotonicNs());
    }
    return arrivals;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string base = BenchEngine::start("tick");
    if (base.empty()) {
        return 1;
    }
    Engine* engine = CorvelInterface::gEngine.load();

    const int runs = PinnedTiming::runs();
    const size_t ticks = ticksPerRun();
    std::printf("pinned to cpu %d; %zu ticks of 10 ms per run, best of %d runs\n", PinnedTiming::pinToCore(), ticks,
                runs);
    PinnedTiming::printLoadAverage("before");

    std::printf("\ntick dispatch, CPU per tick on engineMainQ (median of a run, best run) vs the same calls made "
                "directly:\n");
    for (size_t count : {1, 8, 32, 64}) {
        double best = 1e300;
        double bestFloor = 1e300;
        for (int run = 0; run < runs; ++run) {
            const auto [dispatch, floor] = dispatchRun(*engine, count, ticks);
            best = std::min(best, dispatch);
            bestFloor = std::min(bestFloor, floor);
        }
        std::printf("  %2zu registrants: %8.0f ns  floor %7.0f ns  ratio %5.2f  (%.0f ns per registrant)\n", count,
                    best, bestFloor, best / bestFloor, best / static_cast<double>(count));
    }

    std::printf("\nhost callback lateness (phase 2) vs a bare absolute clock_nanosleep loop, at the same time:\n");
    double bestP50 = 1e300, bestP99 = 1e300, floorP50 = 1e300, floorP99 = 1e300;
    for (int run = 0; run < runs; ++run) {
        gHostArrivals.assign(ticks, 0);
        gHostTicks.store(0);
        std::vector<int64_t> floor;
        std::thread floorThread([&] {
            PinnedTiming::pinToCoreIndex(2);
            floor = floorArrivals(ticks);
        });
        if (corvelRegisterForHighResolutionTimerNative(10, &hostTick) != 0) {
            std::fprintf(stderr, "host timer registration refused\n");
            return 1;
        }
        while (gHostTicks.load(std::memory_order_acquire) < ticks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        corvelUnregisterFromHighResolutionTimerNative();
        floorThread.join();
        const auto host = latenessFromArrivals(gHostArrivals);
        const auto bare = latenessFromArrivals(floor);
        bestP50 = std::min(bestP50, percentile(host, 0.50));
        bestP99 = std::min(bestP99, percentile(host, 0.99));
        floorP50 = std::min(floorP50, percentile(bare, 0.50));
        floorP99 = std::min(floorP99, percentile(bare, 0.99));
        // The engine's removal of the registration runs on apiCallQ.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("  host  p50 %8.1f us  p99 %8.1f us\n", bestP50, bestP99);
    std::printf("  floor p50 %8.1f us  p99 %8.1f us\n", floorP50, floorP99);
    std::printf("  p99 ratio %.2f (host over floor; lateness is measured from each side's first tick)\n",
                floorP99 > 0 ? bestP99 / floorP99 : 0.0);
    PinnedTiming::printLoadAverage("after");

    BenchEngine::stop(base);
    return 0;
}
