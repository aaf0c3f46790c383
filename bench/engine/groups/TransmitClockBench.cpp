// The transmit clock of a talking group under load: how far its packets
// drift from an absolute clock, and how evenly they are spaced, against a
// bare real-time loop that sleeps to absolute 20 ms due times in the same
// run.
//
// The group runs as in the daemon: the high-resolution timer thread
// (real-time where permitted) posts each 10 ms tick to the engine's main
// queue, which hands the tick on to the pump's queue (as the daemon's pump
// hears it) and, every second tick, runs the group's smoothing tick; the
// pump's queue hands 10 ms of speech back to the main queue, which runs it
// through the capture chain and the encoder into the group's smoothing
// queue; the smoothing tick releases a packet to the engine's UDP transport,
// whose sender thread puts it on the loopback.  The speech and the smoothing
// tick keep one phase, as in the daemon: a pump on a clock of its own would
// make the spacing depend on where its phase falls against the tick's.  A
// receiver at the top real-time priority stamps each datagram as it arrives.
// Beside it, one busy loop per core the process may use, at normal priority,
// for the whole run.
//
// Runs come in rounds, interleaved, one run per scheduling of the chain
// (main queue, pump queue, transport sender) asked for: "normal", every
// thread at normal priority; "daemon", as the daemon schedules them (both
// queues at real-time priority while the group transmits, the sender
// always); "realtime", all three at the media queues' real-time priority
// from the start; "nice", both queues at the top nice
// value and only the sender, which carries nothing but transmissions, at
// real-time priority.
// Printed per run: packets, the phase of the stream against the absolute
// grid (its first packet's time + n x 20 ms) at the start and the end and
// the drift between them, the latest phase seen, and the spacing between
// consecutive packets (p50, p99, max, and the p99 of its distance from
// 20 ms) on the wire and as handed over, each beside the reference loop's,
// the delay of each hop (timer thread to main queue, main queue to the pump,
// handover to wire), the ratio of the spacing p99s, CPU beside wall
// time of the process and the load average.  Pin it (taskset) to the cores
// to load: the busy loops take every core allowed.
//
// Usage: bench_transmit_clock [seconds per run, default 60] [normal,daemon,realtime,nice]
//        (default normal,daemon,realtime)
//        (CORVEL_BENCH_RUNS rounds of runs, default 2)

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/groups/GroupBenchSupport.hpp"
#include "engine/net/UdpSocketConnection.hpp"
#include "runtime/HighResolutionTimer.hpp"
#include "runtime/TaskExecutor.hpp"

namespace
{

constexpr int64_t kPacketNs = 20000000;
constexpr int64_t kFeedNs = 10000000;
constexpr size_t kFeedSamples = 80;  // 10 ms at 8 kHz
// The most a thread may ask for: the top of the normal class.
constexpr int kTopNice = -20;

// How the chain's threads are scheduled in a run.
enum class Chain
{
    normal,    // every thread at normal priority
    realTime,  // main queue, pump queue and sender at the media queues' SCHED_FIFO priority
    topNice,   // main queue and pump queue at the top nice value, the sender at SCHED_FIFO
    daemon,    // as the daemon schedules them: both queues at SCHED_FIFO while the
               // group transmits, the sender always
};

const char* chainText(Chain chain)
{
    switch (chain) {
    case Chain::normal:
        return "normal priority";
    case Chain::realTime:
        return "real-time priority";
    case Chain::topNice:
        return "top nice, sender real-time";
    case Chain::daemon:
        return "as the daemon (queues real-time while transmitting, sender real-time)";
    }
    return "?";
}

// 0, or the refusal's errno.
int niceCallingThread(int nice)
{
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice) == 0 ? 0 : errno;
}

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

// Handover times, kept by the services: the group destroys its transport
// when it leaves, before the figures are read.
struct Stamps
{
    std::mutex lock;
    std::vector<int64_t> times;
};

// The engine's UDP transport, with each packet's time taken as the engine's
// main queue hands it over; its sender thread puts it on the wire.
class StampingConnection : public UdpSocketConnection
{
public:
    StampingConnection(Stamps& stamps, const char* name, int32_t sendKind, IPacketReceiver* receiver,
                       intptr_t context)
        : UdpSocketConnection(name, sendKind, receiver, context), _stamps(stamps)
    {
    }
    void sendPacket(IPooledPacket* packet) override
    {
        {
            std::lock_guard<std::mutex> hold(_stamps.lock);
            _stamps.times.push_back(monotonicNs());
        }
        UdpSocketConnection::sendPacket(packet);
    }

private:
    Stamps& _stamps;
};

// The group's services with the engine's own tick path behind the smoothing
// tick's registration: the high-resolution timer thread posts each tick to
// the main queue, which runs the registrants (as the engine does), and the
// engine's UDP transport sends.
class ClockServices : public BenchServices
{
public:
    explicit ClockServices(Chain chain) : pump("quendSrvMainQ")
    {
        const int priority = chain == Chain::realTime ? TaskExecutor::kMediaRealTimePriority : 0;
        // As the engine starts its main queue and the daemon its own.
        queue.stop();
        queue.setRealTimePriority(priority);
        queue.start(3);
        pump.setRealTimePriority(priority);
        pump.start();
        if (chain == Chain::topNice) {
            for (TaskExecutor* executor : {&queue, &pump}) {
                executor->submitAndWait("nice", [this] {
                    const int refused = niceCallingThread(kTopNice);
                    niceRefused = niceRefused != 0 ? niceRefused : refused;
                });
            }
        }
    }
    ~ClockServices() override
    {
        ticker.stop();
        pump.stop();
    }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, int32_t sendKind,
                                                              IPacketReceiver* receiver, intptr_t context) override
    {
        stamping = new StampingConnection(handed, name, sendKind, receiver, context);
        return stamping;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* c) override
    {
        if (c == stamping) {
            stamping = nullptr;
        }
        if (c != nullptr) {
            c->stop();
            delete c;
        }
    }
    // One driver at the pump's 10 ms; the first period registered, the
    // smoothing tick's, runs on every tick that ends one of its periods.
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        std::lock_guard<std::mutex> hold(targetsLock);
        if ((tickPeriodNs != 0 && periodNs != tickPeriodNs) || periodNs % kFeedNs != 0) {
            std::printf("a tick of %llu ns is not driven here\n", static_cast<unsigned long long>(periodNs));
            return;
        }
        targets.push_back(target);
        if (tickPeriodNs == 0) {
            tickPeriodNs = periodNs;
            ticker.start(&ClockServices::onTick, kFeedNs, this);
        }
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t) override
    {
        std::lock_guard<std::mutex> hold(targetsLock);
        targets.erase(std::remove(targets.begin(), targets.end(), target), targets.end());
    }

    // On the timer thread: only posts, as the engine's timer callback does.
    static bool onTick(void* self, uint64_t)
    {
        auto* services = static_cast<ClockServices*>(self);
        const int64_t firedNs = monotonicNs();
        const uint64_t ordinal = ++services->ticks;
        services->queue.submit("notifyHighResTimerRegistrants", [services, firedNs, ordinal] {
            const int64_t ranNs = monotonicNs();
            // The pump hears the tick first, as the daemon's does (its
            // pre-tick phase), and answers with 10 ms of speech.
            services->pump.submit("onHighResolutionTimerTick", [services, ranNs] {
                services->pumpDelays.push_back(monotonicNs() - ranNs);
                services->feedOnce();
            });
            std::lock_guard<std::mutex> hold(services->targetsLock);
            services->tickDelays.push_back(ranNs - firedNs);
            if (ordinal * static_cast<uint64_t>(kFeedNs) % services->tickPeriodNs != 0) {
                return;
            }
            for (IHighResTimerNotification* target : services->targets) {
                target->onHighResTimerTick(services->tickPeriodNs, 0);
            }
        });
        return true;
    }

    // On the pump's queue: the next 10 ms of speech to the capture chain on
    // the main queue, while a run is on.
    void feedOnce()
    {
        if (!feeding.load(std::memory_order_acquire) || speech == nullptr) {
            return;
        }
        const size_t blocks = speech->size() / kFeedSamples;
        const int16_t* from = speech->data() + (fed++ % blocks) * kFeedSamples;
        // A copy per block: the capture chain works on it in place.
        auto block = std::make_shared<std::vector<int16_t>>(from, from + kFeedSamples);
        queue.submit("feed", [this, block] { microphone.processCaptured(block->data(), block->size()); });
    }

    Stamps handed;
    StampingConnection* stamping = nullptr;  // while the group is joined
    std::mutex targetsLock;
    std::vector<IHighResTimerNotification*> targets;
    std::vector<int64_t> tickDelays;  // timer thread -> main queue, per tick; under targetsLock
    uint64_t tickPeriodNs = 0;
    std::atomic<uint64_t> ticks{0};
    HighResolutionTimer ticker;
    // The daemon's pump: its own queue, fed each tick by the main queue.
    TaskExecutor pump;
    std::atomic<bool> feeding{false};
    const std::vector<int16_t>* speech = nullptr;  // set before feeding starts
    size_t fed = 0;                                // the pump's
    std::vector<int64_t> pumpDelays;               // main queue -> pump queue, per tick; the pump's
    int niceRefused = 0;
};

// Binds fd to a port the kernel picks on the loopback; the port, or 0.
int bindLoopback(int fd)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(at);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
        return ntohs(at.sin_port);
    }
    return 0;
}

// Reads the group's datagrams off the loopback and stamps each as it
// arrives: the time the packet reached the network.  A real-time thread at
// the top priority, in every mode, so the stamp is the instrument's, not the
// chain's.
class WireReceiver
{
public:
    WireReceiver()
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Wakes now and then to see whether the run is over.
        timeval wait{0, 100000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        port = bindLoopback(_fd);
        _thread = std::thread([this] {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            uint8_t datagram[2048];
            while (_running.load(std::memory_order_relaxed)) {
                if (::recv(_fd, datagram, sizeof(datagram), 0) > 0) {
                    stamps.push_back(monotonicNs());
                }
            }
        });
    }
    ~WireReceiver()
    {
        stop();
        ::close(_fd);
    }
    void stop()
    {
        _running.store(false);
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    int port = 0;
    std::vector<int64_t> stamps;  // written by the receiver; read once it stopped

private:
    int _fd = -1;
    std::atomic<bool> _running{true};
    std::thread _thread;
};

// A free UDP port on the loopback, for the group's own receive socket.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int port = bindLoopback(fd);
    ::close(fd);
    return port;
}

// Puts the threads of this process with that name under policy at
// priority; returns how many.
int scheduleThreadsNamed(const char* name, int policy, int priority)
{
    int raised = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent* entry = ::readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
        char comm[32] = {0};
        if (FILE* file = std::fopen(path, "r")) {
            if (std::fgets(comm, sizeof(comm), file) == nullptr) {
                comm[0] = '\0';
            }
            std::fclose(file);
        }
        comm[std::strcspn(comm, "\n")] = '\0';
        if (std::strcmp(comm, name) == 0) {
            sched_param param{};
            param.sched_priority = priority;
            if (::sched_setscheduler(tid, policy, &param) == 0) {
                ++raised;
            }
        }
    }
    ::closedir(tasks);
    return raised;
}

struct StreamFigures
{
    size_t packets = 0;
    double startPhaseMs = 0;
    double endPhaseMs = 0;
    double latestPhaseMs = 0;
    double spacingP50Ms = 0;
    double spacingP99Ms = 0;
    double spacingMaxMs = 0;
    double deviationP99Ms = 0;  // of |gap - 20 ms|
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
    std::vector<int64_t> deviation;
    for (int64_t gap : spacing) {
        deviation.push_back(gap > kPacketNs ? gap - kPacketNs : kPacketNs - gap);
    }
    f.deviationP99Ms = percentile(deviation, 0.99);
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
    std::printf("  %-10s %8zu %11.2f %11.2f %10.2f %11.2f %9.2f %9.2f %9.2f %9.3f\n", name, f.packets,
                f.startPhaseMs, f.endPhaseMs, f.endPhaseMs - f.startPhaseMs, f.latestPhaseMs, f.spacingP50Ms,
                f.spacingP99Ms, f.spacingMaxMs, f.deviationP99Ms);
}

// Delays of one hop, ms.
void printHop(const char* name, const std::vector<int64_t>& delays)
{
    std::printf("  hop %-34s %7zu  p50 %7.3f  p99 %7.3f  max %7.3f ms\n", name, delays.size(),
                percentile(delays, 0.50), percentile(delays, 0.99), percentile(delays, 1.0));
}

// Handed over -> on the wire, per packet: the n-th handover against the n-th
// arrival, as the transport keeps the order and the loopback loses none.
std::vector<int64_t> sendDelays(const std::vector<int64_t>& handed, const std::vector<int64_t>& wire)
{
    std::vector<int64_t> delays;
    const size_t n = std::min(handed.size(), wire.size());
    for (size_t i = 0; i < n; ++i) {
        delays.push_back(wire[i] - handed[i]);
    }
    return delays;
}

struct RunResult
{
    bool ok = false;
    double ratio = 0;
    double driftMs = 0;
};

RunResult oneRun(int run, Chain chain, double seconds, const std::vector<int16_t>& pcm)
{
    RunResult result;
    WireReceiver wire;
    ClockServices services(chain);
    if (services.niceRefused != 0) {
        std::printf("run %d: the main queue could not be given nice %d (%s)\n", run, kTopNice,
                    std::strerror(services.niceRefused));
    }
    Group* group = newBenchGroup(services);
    ConfigurationObjects::Group config = benchGroupConfig(services, 1);
    config.audio.inputId = 1;
    config.alias = "bench";
    config.txAudio.startTxNotifications = 0;
    config.interfaceName = "lo";
    config.rx.port = freeLoopbackPort();
    config.tx.port = wire.port;
    int32_t code = 0;
    services.queue.submitAndWait("configure", [&] {
        group->configure(config, code);
        group->join();
    });
    // The transport connects on its own thread: the group can transmit once
    // it has.
    bool started = false;
    for (int attempt = 0; attempt < 200 && !started; ++attempt) {
        services.queue.submitAndWait("begin", [&] { started = group->beginTx(1, 0); });
        if (!started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!started || services.stamping == nullptr || !services.ticker.isRunning() || wire.port == 0) {
        std::printf("run %d: could not start a transmission with its smoothing tick (began %d, transport %d, tick %d, "
                    "receiver port %d, configure code %d)\n",
                    run, started ? 1 : 0, services.stamping != nullptr ? 1 : 0, services.ticker.isRunning() ? 1 : 0,
                    wire.port, code);
        services.queue.submitAndWait("leave", [&] { group->leave(false); });
        group->release();
        return result;
    }
    // The engine raised the main queue for the transmission (its worker does
    // so as it next looks at its queues) and the sender as it started.  The
    // runs that measure other schedulings put them back by hand.
    services.queue.submitAndWait("settle", [] {});
    // The daemon's pump holds its queue at real time while it feeds a
    // transmission.
    if (chain == Chain::daemon) {
        services.pump.holdRealTime();
    }
    const char* const lowered[] = {"engineMainQ", "udpSocketSender"};
    const size_t lowerCount = chain == Chain::normal ? 2 : chain == Chain::topNice ? 1 : 0;
    for (size_t i = 0; i < lowerCount; ++i) {
        if (scheduleThreadsNamed(lowered[i], SCHED_OTHER, 0) == 0) {
            std::printf("run %d: %s could not be put back at normal priority\n", run, lowered[i]);
        }
    }

    std::atomic<bool> running{true};
    std::vector<std::thread> busy;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cores =
        sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1u;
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
    services.speech = &pcm;
    services.feeding.store(true, std::memory_order_release);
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
    bare.join();
    services.feeding.store(false, std::memory_order_release);
    services.pump.submitAndWait("drain", [] {});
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
    if (chain == Chain::daemon) {
        services.pump.releaseRealTime();
    }
    services.ticker.stop();
    services.pump.submitAndWait("drain", [] {});
    wire.stop();
    std::vector<int64_t> handed;
    {
        std::lock_guard<std::mutex> hold(services.handed.lock);
        handed = services.handed.times;
    }
    std::vector<int64_t> tickDelays;
    {
        std::lock_guard<std::mutex> hold(services.targetsLock);
        tickDelays = services.tickDelays;
    }
    group->release();

    const StreamFigures stream = figuresOf(wire.stamps);
    const StreamFigures handedFigures = figuresOf(handed);
    const StreamFigures bareFigures = figuresOf(reference);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("run %d, chain at %s: %.0f s, %u busy loops, reference loop %s; process cpu %.1f s over %.1f s "
                "wall; load average %.2f %.2f %.2f\n",
                run, chainText(chain), seconds, cores,
                referenceRealTime ? "SCHED_FIFO" : "normal priority (real time refused)", cpu, wall, load[0], load[1],
                load[2]);
    std::printf("  %-10s %8s %11s %11s %10s %11s %9s %9s %9s %9s\n", "stream", "packets", "phase0 ms", "phase1 ms",
                "drift ms", "latest ms", "gap p50", "gap p99", "gap max", "|dev| p99");
    printRow("group", stream);
    printRow("handed", handedFigures);
    printRow("bare loop", bareFigures);
    printHop("timer thread -> engineMainQ (tick)", tickDelays);
    printHop("engineMainQ -> quendSrvMainQ (pump tick)", services.pumpDelays);
    printHop("engineMainQ -> wire (udpSocketSender)", sendDelays(handed, wire.stamps));
    result.ratio = bareFigures.spacingP99Ms > 0 ? stream.spacingP99Ms / bareFigures.spacingP99Ms : 0.0;
    result.driftMs = stream.endPhaseMs - stream.startPhaseMs;
    std::printf("  spacing p99 ratio group on the wire / bare loop: %.2f; drift %+.2f ms (one frame is 20 ms)\n",
                result.ratio, result.driftMs);
    const size_t expected = static_cast<size_t>(seconds * 50);
    if (stream.packets + 5 < expected) {
        std::printf("  MISMATCH: %zu packets on the wire, about %zu expected\n", stream.packets, expected);
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60.0;
    const char* runsText = std::getenv("CORVEL_BENCH_RUNS");
    const int runs = runsText != nullptr ? std::max(1, std::atoi(runsText)) : 2;
    std::vector<Chain> chains;
    const std::string asked = argc > 2 ? argv[2] : "normal,daemon,realtime";
    for (const auto& [name, chain] : {std::pair{"normal", Chain::normal}, std::pair{"daemon", Chain::daemon},
                                      std::pair{"realtime", Chain::realTime}, std::pair{"nice", Chain::topNice}}) {
        if (("," + asked + ",").find(std::string(",") + name + ",") != std::string::npos) {
            chains.push_back(chain);
        }
    }
    if (chains.empty()) {
        std::printf("usage: bench_transmit_clock [seconds] [normal,daemon,realtime,nice]\n");
        return 2;
    }
    std::printf("transmit clock: a PCMU group's 20 ms packets from the pump's queue through the main queue, the smoothing "
                "tick and the UDP transport to the wire, against a bare real-time absolute-sleep loop, with one "
                "busy loop per core allowed; %d round(s) of runs of %.0f s, the chain scheduled each way in turn\n\n",
                runs, seconds);
    const std::vector<int16_t> pcm = voice(8000 * 10);
    int status = 0;
    std::vector<std::vector<RunResult>> results(chains.size());
    int run = 0;
    for (int round = 1; round <= runs; ++round) {
        for (size_t c = 0; c < chains.size(); ++c) {
            const RunResult r = oneRun(++run, chains[c], seconds, pcm);
            status |= r.ok ? 0 : 1;
            results[c].push_back(r);
        }
    }
    std::printf("\nspacing p99 ratio against the bare loop, run by run (drift ms):\n");
    for (int round = 0; round < runs; ++round) {
        std::printf("  round %d:", round + 1);
        for (size_t c = 0; c < chains.size(); ++c) {
            const RunResult& r = results[c][static_cast<size_t>(round)];
            std::printf("%s %s %.2f (%+.2f)", c == 0 ? "" : ",", chainText(chains[c]), r.ratio, r.driftMs);
        }
        std::printf("\n");
    }
    return status;
}
