// The transmit clock of a talking group under load: how far its packets
// drift from an absolute clock, and how evenly they are spaced, against a
// bare real-time loop that sleeps to absolute 20 ms due times in the same
// run.
//
// The group runs as in the engine: a feeder thread at normal priority hands
// 10 ms of speech to the engine's main queue on an absolute schedule (the
// daemon's audio pump does the same), the main queue runs it through the
// capture chain and the encoder into the group's smoothing queue, and the
// engine's high-resolution timer thread (real-time where permitted) releases
// the packets on the smoothing tick.  Each packet's send time is read on
// the monotonic clock as the transport takes it.  Beside it, one busy loop
// per core at normal priority, for the whole run.
//
// Printed per run: packets, the phase of the stream against the absolute
// grid (its first packet's time + n x 20 ms) at the start and the end and
// the drift between them, the latest phase seen, and the spacing between
// consecutive packets (p50, p99, max), each beside the reference loop's,
// with the ratio of the spacing p99s, CPU beside wall time of the process
// and the load average.  Not pinned: the busy loops take every core on
// purpose.
//
// Usage: bench_transmit_clock [seconds per run, default 60]
//        (CORVEL_BENCH_RUNS runs, default 2)

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/engine/groups/GroupBenchSupport.hpp"
#include "runtime/HighResolutionTimer.hpp"

namespace
{

constexpr int64_t kPacketNs = 20000000;
constexpr int64_t kFeedNs = 10000000;
constexpr size_t kFeedSamples = 80;  // 10 ms at 8 kHz

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntilNs(int64_t due)
{
    timespec ts{};
    ts.tv_sec = due / 1000000000;
    ts.tv_nsec = due % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The sending transport with each packet's time taken as it is handed over.
class StampingConnection : public SendingConnection
{
public:
    using SendingConnection::SendingConnection;
    void sendPacket(IPooledPacket* packet) override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stamps.push_back(monotonicNs());
        }
        SendingConnection::sendPacket(packet);
    }
    std::mutex lock;
    std::vector<int64_t> stamps;
};

// The group's services with the engine's own tick driver behind the
// smoothing tick's registration.
class ClockServices : public BenchServices
{
public:
    ~ClockServices() override { ticker.stop(); }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char*, int32_t,
                                                              IPacketReceiver* receiver, intptr_t context) override
    {
        stamping = new StampingConnection(receiver, context);
        connection = stamping;
        return stamping;
    }
    // One driver, at the first period registered: the smoothing tick's.
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        std::lock_guard<std::mutex> hold(targetsLock);
        if (tickPeriodNs != 0 && periodNs != tickPeriodNs) {
            std::printf("a tick of %llu ns is not driven here\n", static_cast<unsigned long long>(periodNs));
            return;
        }
        targets.push_back(target);
        if (tickPeriodNs == 0) {
            tickPeriodNs = periodNs;
            ticker.start(&ClockServices::onTick, periodNs, this);
        }
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t) override
    {
        std::lock_guard<std::mutex> hold(targetsLock);
        targets.erase(std::remove(targets.begin(), targets.end(), target), targets.end());
    }

    static bool onTick(void* self, uint64_t periodNs)
    {
        auto* services = static_cast<ClockServices*>(self);
        std::lock_guard<std::mutex> hold(services->targetsLock);
        for (IHighResTimerNotification* target : services->targets) {
            target->onHighResTimerTick(periodNs, 0);
        }
        return true;
    }

    StampingConnection* stamping = nullptr;
    std::mutex targetsLock;
    std::vector<IHighResTimerNotification*> targets;
    uint64_t tickPeriodNs = 0;
    HighResolutionTimer ticker;
};

struct StreamFigures
{
    size_t packets = 0;
    double startPhaseMs = 0;
    double endPhaseMs = 0;
    double latestPhaseMs = 0;
    double spacingP50Ms = 0;
    double spacingP99Ms = 0;
    double spacingMaxMs = 0;
};

double percentile(std::vector<int64_t> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return static_cast<double>(values[at]) / 1e6;
}

// Phase against the grid the first packet sets, averaged over the first and
// the last second so one late packet does not stand for the whole end.
StreamFigures figuresOf(const std::vector<int64_t>& stamps)
{
    StreamFigures f;
    f.packets = stamps.size();
    if (stamps.size() < 100) {
        return f;
    }
    const int64_t origin = stamps.front();
    std::vector<int64_t> phase(stamps.size());
    std::vector<int64_t> spacing;
    for (size_t n = 0; n < stamps.size(); ++n) {
        phase[n] = stamps[n] - (origin + static_cast<int64_t>(n) * kPacketNs);
        if (n > 0) {
            spacing.push_back(stamps[n] - stamps[n - 1]);
        }
    }
    constexpr size_t kSecond = 50;
    double start = 0;
    double end = 0;
    for (size_t n = 0; n < kSecond; ++n) {
        start += static_cast<double>(phase[n]);
        end += static_cast<double>(phase[phase.size() - kSecond + n]);
    }
    f.startPhaseMs = start / kSecond / 1e6;
    f.endPhaseMs = end / kSecond / 1e6;
    f.latestPhaseMs = static_cast<double>(*std::max_element(phase.begin(), phase.end())) / 1e6;
    f.spacingP50Ms = percentile(spacing, 0.50);
    f.spacingP99Ms = percentile(spacing, 0.99);
    f.spacingMaxMs = percentile(spacing, 1.0);
    return f;
}

// Real-time priority as the engine's timer asks for it; false when refused.
bool makeRealTime()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void printRow(const char* name, const StreamFigures& f)
{
    std::printf("  %-10s %8zu %11.2f %11.2f %10.2f %11.2f %9.2f %9.2f %9.2f\n", name, f.packets, f.startPhaseMs,
                f.endPhaseMs, f.endPhaseMs - f.startPhaseMs, f.latestPhaseMs, f.spacingP50Ms, f.spacingP99Ms,
                f.spacingMaxMs);
}

int oneRun(int run, double seconds, const std::vector<int16_t>& pcm)
{
    ClockServices services;
    Group* group = newBenchGroup(services);
    ConfigurationObjects::Group config = benchGroupConfig(services, 1);
    config.audio.inputId = 1;
    config.alias = "bench";
    config.txAudio.startTxNotifications = 0;
    bool started = false;
    int32_t code = 0;
    services.queue.submitAndWait("configure", [&] {
        group->configure(config, code);
        group->join();
    });
    services.queue.submitAndWait("begin", [&] { started = group->beginTx(1, 0); });
    if (!started || services.stamping == nullptr || !services.ticker.isRunning()) {
        std::printf("run %d: could not start a transmission with its smoothing tick\n", run);
        group->release();
        return 1;
    }

    std::atomic<bool> running{true};
    std::vector<std::thread> busy;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        busy.emplace_back([&running] {
            volatile uint64_t spin = 0;
            while (running.load(std::memory_order_relaxed)) {
                spin = spin + 1;
            }
        });
    }

    const double cpu0 = processCpuSeconds();
    const int64_t wall0 = monotonicNs();
    const int64_t end = wall0 + static_cast<int64_t>(seconds * 1e9);
    // The feeder, as the daemon's pump: 10 ms of speech per tick, absolute.
    std::thread feeder([&] {
        const size_t blocks = pcm.size() / kFeedSamples;
        size_t at = 0;
        for (int64_t due = monotonicNs(); due < end; due += kFeedNs) {
            sleepUntilNs(due);
            const int16_t* from = pcm.data() + (at++ % blocks) * kFeedSamples;
            // A copy per block: the capture chain works on it in place.
            auto block = std::make_shared<std::vector<int16_t>>(from, from + kFeedSamples);
            services.queue.submit("feed", [&services, block] {
                services.microphone.processCaptured(block->data(), block->size());
            });
        }
    });
    // The reference: a bare real-time loop on absolute 20 ms due times.
    std::vector<int64_t> reference;
    bool referenceRealTime = false;
    std::thread bare([&] {
        referenceRealTime = makeRealTime();
        reference.reserve(static_cast<size_t>(seconds * 50) + 2);
        for (int64_t due = monotonicNs(); due < end; due += kPacketNs) {
            sleepUntilNs(due);
            reference.push_back(monotonicNs());
        }
    });
    feeder.join();
    bare.join();
    services.queue.submitAndWait("drain", [] {});
    running.store(false);
    for (std::thread& t : busy) {
        t.join();
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = static_cast<double>(monotonicNs() - wall0) / 1e9;

    services.queue.submitAndWait("end", [&] {
        group->endTx(2);
        group->leave(false);
    });
    services.ticker.stop();
    std::vector<int64_t> stamps;
    {
        std::lock_guard<std::mutex> hold(services.stamping->lock);
        stamps = services.stamping->stamps;
    }
    group->release();

    const StreamFigures stream = figuresOf(stamps);
    const StreamFigures bareFigures = figuresOf(reference);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("run %d: %.0f s, %u busy loops, reference loop %s; process cpu %.1f s over %.1f s wall; "
                "load average %.2f %.2f %.2f\n",
                run, seconds, cores, referenceRealTime ? "SCHED_FIFO" : "normal priority (real time refused)", cpu,
                wall, load[0], load[1], load[2]);
    std::printf("  %-10s %8s %11s %11s %10s %11s %9s %9s %9s\n", "stream", "packets", "phase0 ms", "phase1 ms",
                "drift ms", "latest ms", "gap p50", "gap p99", "gap max");
    printRow("group", stream);
    printRow("bare loop", bareFigures);
    std::printf("  spacing p99 ratio group / bare loop: %.2f; drift %+.2f ms (one frame is 20 ms)\n",
                bareFigures.spacingP99Ms > 0 ? stream.spacingP99Ms / bareFigures.spacingP99Ms : 0.0,
                stream.endPhaseMs - stream.startPhaseMs);
    const size_t expected = static_cast<size_t>(seconds * 50);
    if (stream.packets + 5 < expected) {
        std::printf("  MISMATCH: %zu packets sent, about %zu expected\n", stream.packets, expected);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60.0;
    const char* runsText = std::getenv("CORVEL_BENCH_RUNS");
    const int runs = runsText != nullptr ? std::max(1, std::atoi(runsText)) : 2;
    std::printf("transmit clock: a PCMU group's 20 ms packets from a normal-priority feeder through the main queue "
                "and the smoothing tick, against a bare real-time absolute-sleep loop, with one busy loop per core; "
                "%d run(s) of %.0f s\n\n",
                runs, seconds);
    const std::vector<int16_t> pcm = voice(8000 * 10);
    int status = 0;
    for (int run = 1; run <= runs; ++run) {
        status |= oneRun(run, seconds, pcm);
    }
    return status;
}
