// Delivery of engine events to the host: a received RTP payload (160 bytes)
// raised through the group sink until the host's slot has run, beside the
// same hop made by a bare closure on a task executor.  Each iteration posts a
// burst of 2000 events and waits for the last to arrive (the rate, counter
// events_per_s); after the timed loop, 2000 single events each wait for their
// delivery before the next is raised (the latency from post to callback
// without queueing behind a burst, counters p50_us and p99_us).  The main
// thread is pinned by the shared method (the executors' threads inherit its
// core), process CPU time is reported beside wall time, five repetitions,
// and the load average is printed before and after.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/NotificationSinks.hpp"

#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include "bench/common/RatioReporter.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t kBurst = 2000;

std::vector<int64_t> gLatencies(kBurst);
std::atomic<size_t> gReceived{0};

void record(int64_t postedNs)
{
    const size_t at = gReceived.load(std::memory_order_relaxed);
    if (at < gLatencies.size()) {
        gLatencies[at] = Utils::steadyNowNs() - postedNs;
    }
    gReceived.store(at + 1, std::memory_order_release);
}

void onRtpReceived(const char*, const char*, const uint8_t* payload, uint64_t, const char*)
{
    int64_t posted = 0;
    std::memcpy(&posted, payload, sizeof(posted));
    record(posted);
}

void waitForBurst()
{
    while (gReceived.load(std::memory_order_acquire) < kBurst) {
        sched_yield();
    }
}

// One event at a time, each delivered before the next is raised.
template <typename Raise>
void reportLatency(benchmark::State& state, size_t events, Raise raise)
{
    gReceived.store(0, std::memory_order_release);
    for (size_t i = 0; i < kBurst; ++i) {
        raise(Utils::steadyNowNs());
        while (gReceived.load(std::memory_order_acquire) <= i) {
            sched_yield();
        }
    }
    std::vector<int64_t> sorted(gLatencies.begin(), gLatencies.begin() + static_cast<long>(kBurst));
    std::sort(sorted.begin(), sorted.end());
    state.counters["p50_us"] = static_cast<double>(sorted[sorted.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(sorted[sorted.size() * 99 / 100]) / 1000.0;
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

// The interface's own notification queue and table, without an engine:
// the sinks need only the queue to exist.
void installNotificationQueue()
{
    static const bool installed = [] {
        auto* queue = new TaskExecutor("apiNotificationQ");
        queue->setMaxQueueDepth(CorvelInterface::kNotificationQueueDepth);
        queue->start(0);
        CorvelInterface::gApiNotificationQ.store(queue);
        CorvelEventCallbacks table{};
        table.onGroupRtpReceived = &onRtpReceived;
        corvelRegisterEventCallbacks(&table);
        return true;
    }();
    (void)installed;
}

void BM_SinkToHostCallback(benchmark::State& state)
{
    installNotificationQueue();
    uint8_t payload[160] = {};
    size_t events = 0;
    for (auto _ : state) {
        gReceived.store(0, std::memory_order_release);
        for (size_t i = 0; i < kBurst; ++i) {
            const int64_t now = Utils::steadyNowNs();
            std::memcpy(payload, &now, sizeof(now));
            CorvelInterface::groupSink().onGroupRtpReceived("group", "{}", payload, sizeof(payload), nullptr);
        }
        waitForBurst();
        events += kBurst;
    }
    reportLatency(state, events, [&payload](int64_t now) {
        std::memcpy(payload, &now, sizeof(now));
        CorvelInterface::groupSink().onGroupRtpReceived("group", "{}", payload, sizeof(payload), nullptr);
    });
}

void BM_BareExecutorHop(benchmark::State& state)
{
    static TaskExecutor* queue = [] {
        auto* q = new TaskExecutor("benchHop");
        q->setMaxQueueDepth(0);
        q->start(0);
        return q;
    }();
    size_t events = 0;
    for (auto _ : state) {
        gReceived.store(0, std::memory_order_release);
        for (size_t i = 0; i < kBurst; ++i) {
            const int64_t now = Utils::steadyNowNs();
            queue->submit("hop", [now] { record(now); });
        }
        waitForBurst();
        events += kBurst;
    }
    reportLatency(state, events, [](int64_t now) { queue->submit("hop", [now] { record(now); }); });
}

BENCHMARK(BM_SinkToHostCallback)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareExecutorHop)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5);

} // namespace

int main(int argc, char** argv)
{
    // The sink's debug line is gated off at the default level, as in service.
    return runWithRatios(argc, argv,
                         {{"BM_SinkToHostCallback/repeats:5/process_time/real_time_mean",
                           "BM_BareExecutorHop/repeats:5/process_time/real_time_mean"}});
}
