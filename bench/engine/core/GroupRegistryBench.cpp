// The engine's group registry and event forwarding, beside a bare executor
// hop measured in the same run.
//
// BM_RegistryCycle: per cycle the host creates a group, joins it, leaves it
// and deletes it through the engine's public operations (four tasks on
// engineMainQ, the group's own joined/left/disconnected events forwarded,
// the engine's own reports to the subscriber).  Each iteration posts a burst
// of 500 cycles and waits for the last deletion to be reported (counters
// cycles_per_s and ops_per_s).  Reference BM_BareHopCycle: the same four
// submissions per cycle as bare closures on a plain executor, the last one
// signalling.
//
// BM_EventForwarding: a group event raised from the host thread until the
// subscriber has it: bursts of 2000 (events_per_s), then 2000 single events
// each awaited (p50_us, p99_us: post to delivery without queueing).
// Reference BM_BareHopEvent: one closure per event on a plain executor.
//
// The process is pinned to one core before any thread starts (the
// executors' threads inherit it), CPU time is reported beside wall time,
// five repetitions with the best kept for the ratios, load average first.
// The groups are a minimal stand-in that raises its joined and left events
// as the group contract says, so the figures are the engine's, not a
// transport's.

#include "engine/Engine.hpp"
#include "engine/Notifications.hpp"
#include "engine/groups/Group.hpp"

#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include "bench/common/PinnedTiming.hpp"
#include "bench/common/RatioReporter.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

constexpr size_t kCycles = 500;
constexpr size_t kBurst = 2000;

std::atomic<size_t> gDeleted{0};
std::atomic<size_t> gReceived{0};
std::vector<int64_t> gLatencies(kBurst);

void record(int64_t postedNs)
{
    const size_t at = gReceived.load(std::memory_order_relaxed);
    if (at < gLatencies.size()) {
        gLatencies[at] = Utils::steadyNowNs() - postedNs;
    }
    gReceived.store(at + 1, std::memory_order_release);
}

void waitFor(const std::atomic<size_t>& counter, size_t count)
{
    while (counter.load(std::memory_order_acquire) < count) {
        sched_yield();
    }
}

// Joins and leaves as the contract says, and opens nothing.
class BenchGroup : public Group
{
};

// Counts deletions; carries the raise time of onGroupRxStarted in its JSON.
class BenchSubscriber : public IGroupNotifications
{
public:
#define BENCH_IGNORE_EVENT(name, shape, slot, kind)                                                                \
    void name(CORVEL_EVENT_PARAMS_##shape) override {}
    CORVEL_GROUP_EVENTS(BENCH_IGNORE_EVENT)
#undef BENCH_IGNORE_EVENT
};

class CountingSubscriber : public BenchSubscriber
{
public:
    void onGroupDeleted(const char*, const char*) override
    {
        gDeleted.fetch_add(1, std::memory_order_release);
    }
    void onGroupRxStarted(const char*, const char* json) override { record(std::strtoll(json, nullptr, 10)); }
};

CountingSubscriber gSubscriber;

Engine& engine()
{
    static Engine* instance = [] {
        auto* e = new Engine();
        e->performInitialization();
        e->setGroupFactory([] { return new BenchGroup(); });
        e->setGroupNotificationSubscriber(&gSubscriber);
        e->mainExecutor().submitAndWait("ready", [] {});
        return e;
    }();
    return *instance;
}

TaskExecutor& bareQueue()
{
    static TaskExecutor* queue = [] {
        auto* q = new TaskExecutor("benchHop");
        q->setMaxQueueDepth(0);
        q->start(0);
        return q;
    }();
    return *queue;
}

template <typename Raise>
void reportLatency(benchmark::State& state, Raise raise)
{
    gReceived.store(0, std::memory_order_release);
    for (size_t i = 0; i < kBurst; ++i) {
        raise(Utils::steadyNowNs());
        waitFor(gReceived, i + 1);
    }
    std::vector<int64_t> sorted(gLatencies.begin(), gLatencies.begin() + static_cast<long>(kBurst));
    std::sort(sorted.begin(), sorted.end());
    state.counters["p50_us"] = static_cast<double>(sorted[sorted.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(sorted[sorted.size() * 99 / 100]) / 1000.0;
}

void BM_RegistryCycle(benchmark::State& state)
{
    Engine& e = engine();
    const std::string json = R"({"id":"bench-group","type":3})";
    size_t cycles = 0;
    for (auto _ : state) {
        gDeleted.store(0, std::memory_order_release);
        for (size_t i = 0; i < kCycles; ++i) {
            e.createGroup(json.c_str());
            e.joinGroup("bench-group");
            e.leaveGroup("bench-group");
            e.deleteGroup("bench-group");
        }
        waitFor(gDeleted, kCycles);
        cycles += kCycles;
    }
    state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(cycles * 4), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(cycles));
}

void BM_BareHopCycle(benchmark::State& state)
{
    TaskExecutor& queue = bareQueue();
    size_t cycles = 0;
    for (auto _ : state) {
        gDeleted.store(0, std::memory_order_release);
        for (size_t i = 0; i < kCycles; ++i) {
            queue.submit("create", [] {});
            queue.submit("join", [] {});
            queue.submit("leave", [] {});
            queue.submit("delete", [] { gDeleted.fetch_add(1, std::memory_order_release); });
        }
        waitFor(gDeleted, kCycles);
        cycles += kCycles;
    }
    state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(cycles));
}

void raiseRxStarted(int64_t now)
{
    const std::string stamp = std::to_string(now);
    engine().onGroupRxStarted("bench-events", stamp.c_str());
}

void BM_EventForwarding(benchmark::State& state)
{
    Engine& e = engine();
    e.createGroup(R"({"id":"bench-events","type":3})");
    e.mainExecutor().submitAndWait("ready", [] {});
    size_t events = 0;
    for (auto _ : state) {
        gReceived.store(0, std::memory_order_release);
        for (size_t i = 0; i < kBurst; ++i) {
            raiseRxStarted(Utils::steadyNowNs());
        }
        waitFor(gReceived, kBurst);
        events += kBurst;
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    reportLatency(state, raiseRxStarted);
    e.deleteGroup("bench-events");
    e.mainExecutor().submitAndWait("ready", [] {});
}

void hop(int64_t now)
{
    // The same text the engine's event carries, made and parsed alike.
    const std::string stamp = std::to_string(now);
    bareQueue().submit("hop", [stamp] { record(std::strtoll(stamp.c_str(), nullptr, 10)); });
}

void BM_BareHopEvent(benchmark::State& state)
{
    size_t events = 0;
    for (auto _ : state) {
        gReceived.store(0, std::memory_order_release);
        for (size_t i = 0; i < kBurst; ++i) {
            hop(Utils::steadyNowNs());
        }
        waitFor(gReceived, kBurst);
        events += kBurst;
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    reportLatency(state, hop);
}

double best(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

#define BENCH_OPTIONS                                                                                              \
    MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ComputeStatistics("best", best)->ReportAggregatesOnly(false)
BENCHMARK(BM_RegistryCycle)->BENCH_OPTIONS;
BENCHMARK(BM_BareHopCycle)->BENCH_OPTIONS;
BENCHMARK(BM_EventForwarding)->BENCH_OPTIONS;
BENCHMARK(BM_BareHopEvent)->BENCH_OPTIONS;

} // namespace

int main(int argc, char** argv)
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average: %.2f %.2f %.2f; pinned to core %d\n", load[0], load[1], load[2], cpu);
    }
    return runWithRatios(argc, argv,
                         {{"BM_RegistryCycle/repeats:5/process_time/real_time_best",
                           "BM_BareHopCycle/repeats:5/process_time/real_time_best"},
                          {"BM_EventForwarding/repeats:5/process_time/real_time_best",
                           "BM_BareHopEvent/repeats:5/process_time/real_time_best"}});
}
