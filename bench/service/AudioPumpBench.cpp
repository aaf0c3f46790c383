// The daemon's CPU per session group while every group talks: the 10 ms tick
// reads 80 samples from each speaker side, hands 500 ms to the group's
// back-end client every 50th tick, and writes 80 translated samples to each
// microphone side.  The server runs its real tick (tasks on its main queue,
// the device lock, the gathered engine calls) against an engine of the
// bench's own whose calls only copy samples, and clients that only take the
// bytes, so what is measured is the daemon's own share.
//
// Reference, in the same run: the same sample movement in a plain loop on one
// thread (copy in, gather, hand over, copy out) with no queue, lock or
// bookkeeping: the floor of what a tick must do.  Figures are process CPU
// time and wall time per group and tick, best of several runs, with the load
// average; the ratio is daemon / reference CPU.
//
// Idle groups (no burst, no translated speech) cost a tick next to nothing:
// the same tick with 2 and with 32 idle groups, and what each idle group
// beyond the first two adds, against a talking group's share.
#include "bench/common/PinnedTiming.hpp"
#include "runtime/Logger.hpp"
#include "service/QuendServer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

namespace
{

constexpr int kGroups = 8;  // four sessions of two groups
constexpr uint64_t kTicks = 3000;  // 30 s of audio
constexpr int kRuns = 5;

EngineSeam::TickCallback gTick = nullptr;
EngineSeam::AudioDeviceCallback gDevice = nullptr;
int gNextDevice = 100;
CorvelEventCallbacks gCallbacks{};
int16_t gSpeech[QuendServer::kSamplesPerTick];
volatile int64_t gSink = 0;
// Paced runs: the tick being played and when it was due; the lateness of
// each tick's writes (ns).
std::atomic<uint64_t> gPacedTick{0};
std::atomic<double> gTickDueNs{0};
uint64_t gLateTick = 0;
std::vector<double> gLateness;

EngineSeam::EngineCalls benchEngine()
{
    EngineSeam::EngineCalls c = EngineSeam::unavailableEngineCalls();
    c.corvelRegisterEventCallbacks = [](const CorvelEventCallbacks* t) {
        gCallbacks = *t;
        return 0;
    };
    c.corvelInitialize = [](const char*, const char*, const char*) { return 0; };
    c.corvelStart = [] { return 0; };
    c.corvelStop = [] {
        gCallbacks.onEngineStopped("{}");
        return 0;
    };
    c.corvelShutdown = [] { return 0; };
    c.corvelCreateGroup = [](const char*) { return 0; };
    c.corvelJoinGroup = [](const char*) { return 0; };
    // The group grants every transmission at once, as a free group does.
    c.corvelBeginGroupTx = [](const char* id, int32_t, uint32_t) {
        gCallbacks.onGroupTxUnmuted(id, "");
        gCallbacks.onGroupTxStarted(id, "{\"groupTxDetail\":{\"status\":1}}");
        return 0;
    };
    c.corvelEndGroupTx = [](const char*) { return 0; };
    c.corvelUnregisterFromHighResolutionTimerNative = [] { return 0; };
    c.corvelAudioDeviceRegister = [](const char*, EngineSeam::AudioDeviceCallback cb) {
        gDevice = cb;
        return ++gNextDevice;
    };
    c.corvelAudioDeviceReadBuffer = [](int16_t, int16_t, int16_t* buffer, uint32_t n) {
        std::memcpy(buffer, gSpeech, n * sizeof(int16_t));
        return static_cast<int>(n);
    };
    c.corvelAudioDeviceWriteBuffer = [](int16_t, int16_t, const int16_t* samples, uint32_t n) {
        gSink = gSink + samples[n - 1];
        // The first write of a paced tick: how late its phase 3 ran.
        const uint64_t tick = gPacedTick.load(std::memory_order_acquire);
        if (tick != 0 && gLateTick != tick) {
            gLateTick = tick;
            gLateness.push_back(PinnedTiming::nowNs(CLOCK_MONOTONIC) - gTickDueNs.load());
        }
        return 0;
    };
    c.corvelRegisterForHighResolutionTimerNative = [](uint32_t, EngineSeam::TickCallback cb) {
        gTick = cb;
        return 0;
    };
    return c;
}

class NullClient : public LinguisticsProxyClient
{
public:
    explicit NullClient(const std::string& d) : LinguisticsProxyClient("127.0.0.1", 1, d, nullptr, 0, nullptr, 0) {}
    void start() override {}
    void stop() override {}
    bool sendPcm(const uint8_t* bytes, size_t count) override
    {
        gSink = gSink + bytes[count - 1];
        return true;
    }
    bool sendStartOfBurstNotification() override { return true; }
    bool sendEndOfBurstNotification() override { return true; }
    bool sendText(const char*) override { return true; }
};

struct Figures
{
    double cpuNs = 0;
    double wallNs = 0;
};

double processCpuNs()
{
    return PinnedTiming::nowNs(CLOCK_PROCESS_CPUTIME_ID);
}

// statusFolder: when not empty, the server writes its status report there
// every second (with the session detail) while it runs.  talking: every
// group receives a burst and gets translated speech; otherwise all are idle.
Figures runDaemon(const std::string& folder, int kGroups = ::kGroups, uint64_t kTicks = ::kTicks, bool paced = false,
                  const std::string& statusFolder = "", bool talking = true)
{
    std::string groups = "[";
    std::string sessions = "[";
    for (int g = 0; g < kGroups; ++g) {
        groups += (g ? "," : "") + std::string("{\"type\":1,\"id\":\"g") + std::to_string(g) +
                  "\",\"languageCode\":\"l" + std::to_string(g) + "\"}";
    }
    for (int s = 0; s < kGroups / 2; ++s) {
        sessions += (s ? "," : "") + std::string("{\"id\":\"s") + std::to_string(s) + "\",\"groups\":[{\"id\":\"g" +
                    std::to_string(2 * s) + "\"},{\"id\":\"g" + std::to_string(2 * s + 1) + "\"}]}";
    }
    const std::string xlat = folder + "/xlat.json";
    std::ofstream(xlat) << "{\"groups\":" << groups << "],\"sessions\":" << sessions << "]}";

    ConfigurationObjects::QuendServerConfiguration configuration;
    configuration.quendConfigurationFileName = xlat;
    configuration.proxy.address = "127.0.0.1";
    configuration.proxy.port = 1;
    if (!statusFolder.empty()) {
        configuration.statusReport.enabled = true;
        configuration.statusReport.fileName = statusFolder + "/status.json";
        configuration.statusReport.intervalSecs = 1;
        configuration.statusReport.includeSessionGroupDetail = true;
    }
    QuendServer::Environment env;
    env.engine = benchEngine();
    env.allowWatchdog = false;
    std::vector<NullClient*> clients;
    env.proxyClientFactory = [&clients](const std::string&, int, const std::string& d) {
        auto client = std::make_unique<NullClient>(d);
        clients.push_back(client.get());
        return std::unique_ptr<LinguisticsProxyClient>(std::move(client));
    };
    gNextDevice = 100;
    QuendServer server(configuration, std::move(env));
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        std::exit(1);
    }
    gCallbacks.onEngineStarted("{}");
    server.waitForMainQueue();
    for (int id = 101; id <= gNextDevice; ++id) {
        const int32_t instance = gDevice(static_cast<int16_t>(id), 0, EngineSeam::kAudioDeviceOpCreateInstance, 0);
        gDevice(static_cast<int16_t>(id), static_cast<int16_t>(instance), EngineSeam::kAudioDeviceOpStart, 0);
    }
    for (int g = 0; g < kGroups && talking; ++g) {
        const std::string id = "g" + std::to_string(g);
        gCallbacks.onGroupRxStarted(id.c_str(), "");
        gCallbacks.onGroupTxUnmuted(id.c_str(), "");
    }
    server.waitForMainQueue();
    // Translated speech for every microphone, 500 ms every 50 ticks, as a
    // talking back end sends it.
    std::vector<uint8_t> reply(8000, 1);
    auto feed = [&] {
        for (int g = 0; g < kGroups; ++g) {
            NullClient* from = clients[static_cast<size_t>(g)];
            const int partner = g ^ 1;
            QuendServer::myPcmConsumer(from, "l", static_cast<uint16_t>(3 + 2 * partner), reply.data(), reply.size(),
                                       0);
        }
    };

    const double cpu0 = processCpuNs();
    const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (uint64_t tick = 1; tick <= kTicks; ++tick) {
        if (talking && tick % 50 == 1) {
            feed();
        }
        if (paced) {
            // The engine's clock: an absolute 10 ms sleep.
            due.tv_nsec += 10000000;
            if (due.tv_nsec >= 1000000000) {
                due.tv_nsec -= 1000000000;
                due.tv_sec += 1;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            gTickDueNs.store(static_cast<double>(due.tv_sec) * 1e9 + static_cast<double>(due.tv_nsec));
            gPacedTick.store(tick, std::memory_order_release);
        }
        gTick(1, tick);
        gTick(2, tick - 1);
        gTick(3, tick);
        if (!paced && tick % 2 == 0) {
            server.waitForMainQueue();  // the engine's pace: never far ahead
        }
    }
    server.waitForMainQueue();
    gPacedTick.store(0);
    Figures f;
    f.cpuNs = (processCpuNs() - cpu0) / (kTicks * kGroups);
    f.wallNs = (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / (kTicks * kGroups);
    server.stop();
    return f;
}

Figures runReference()
{
    std::vector<std::vector<int16_t>> gathered(kGroups);
    std::vector<std::vector<int16_t>> translated(kGroups, std::vector<int16_t>(4000, 1));
    std::vector<size_t> played(kGroups, 0);
    int16_t block[QuendServer::kSamplesPerTick];
    const double cpu0 = processCpuNs();
    const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
    for (uint64_t tick = 1; tick <= kTicks; ++tick) {
        for (int g = 0; g < kGroups; ++g) {
            std::memcpy(block, gSpeech, sizeof(block));
            gathered[g].insert(gathered[g].end(), block, block + QuendServer::kSamplesPerTick);
            if (tick % 50 == 0) {
                gSink = gSink + gathered[g].back();
                gathered[g].clear();
            }
            if (played[g] + QuendServer::kSamplesPerTick > translated[g].size()) {
                played[g] = 0;
            }
            std::memcpy(block, translated[g].data() + played[g], sizeof(block));
            played[g] += QuendServer::kSamplesPerTick;
            gSink = gSink + block[QuendServer::kSamplesPerTick - 1];
        }
    }
    Figures f;
    f.cpuNs = (processCpuNs() - cpu0) / (kTicks * kGroups);
    f.wallNs = (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / (kTicks * kGroups);
    return f;
}

// The bare reference of the paced run: the same absolute 10 ms sleep, its
// own wake-up lateness (ns) per tick.
std::vector<double> runBareLoop(uint64_t ticks)
{
    std::vector<double> lateness;
    lateness.reserve(ticks);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (uint64_t tick = 1; tick <= ticks; ++tick) {
        due.tv_nsec += 10000000;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            due.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        lateness.push_back(PinnedTiming::nowNs(CLOCK_MONOTONIC) -
                           (static_cast<double>(due.tv_sec) * 1e9 + static_cast<double>(due.tv_nsec)));
    }
    return lateness;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Lateness
{
    double p99Ns = 0;
    double maxNs = 0;
};

// Paced runs with the status report written every second into folder: how
// late the pump's ticks ran, worst of the runs.
Lateness pacedWithStatusReport(const std::string& folder, const std::string& statusFolder, int sessions,
                               uint64_t ticks)
{
    gLateness.clear();
    gLateness.reserve(ticks);
    gLateTick = 0;
    runDaemon(folder, 2 * sessions, ticks, true, statusFolder);
    return Lateness{percentile(gLateness, 0.99), percentile(gLateness, 1.0)};
}

} // namespace

int main(int argc, char** argv)
{
    // --status-dir DIR: also compare the pump's lateness while the status
    // report goes to DIR (a slow device) against a tmpfs folder.
    std::string slowFolder;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--status-dir") {
            slowFolder = argv[i + 1];
        }
    }
    const int cpu = PinnedTiming::pinToCore();
    const std::string folder = std::filesystem::temp_directory_path().string() + "/corvel-audio-pump-bench";
    std::filesystem::create_directories(folder);
    for (auto& s : gSpeech) {
        s = 100;
    }
    Figures best{1e300, 1e300};
    Figures bestReference{1e300, 1e300};
    for (int run = 0; run < kRuns; ++run) {
        const Figures daemon = runDaemon(folder);
        const Figures reference = runReference();
        best.cpuNs = std::min(best.cpuNs, daemon.cpuNs);
        best.wallNs = std::min(best.wallNs, daemon.wallNs);
        bestReference.cpuNs = std::min(bestReference.cpuNs, reference.cpuNs);
        bestReference.wallNs = std::min(bestReference.wallNs, reference.wallNs);
    }
    // Idle: the whole tick's CPU (ns per tick, not per group), few and many
    // idle groups, alternately.
    constexpr int kFewIdle = 2;
    constexpr int kManyIdle = 32;
    double fewIdleNs = 1e300;
    double manyIdleNs = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        fewIdleNs = std::min(fewIdleNs, runDaemon(folder, kFewIdle, kTicks, false, "", false).cpuNs * kFewIdle);
        manyIdleNs = std::min(manyIdleNs, runDaemon(folder, kManyIdle, kTicks, false, "", false).cpuNs * kManyIdle);
    }
    const double perIdleGroupNs = (manyIdleNs - fewIdleNs) / (kManyIdle - kFewIdle);
    // Paced: eight sessions of two groups on the real 10 ms clock; how late
    // each tick's writes ran against the bare loop's own wake-up lateness.
    constexpr int kPacedSessions = 8;
    constexpr uint64_t kPacedTicks = 1000;
    constexpr int kPacedRuns = 2;
    double pumpP99 = 1e300;
    double pumpMax = 1e300;
    double bareP99 = 1e300;
    double bareMax = 1e300;
    Figures paced{1e300, 1e300};
    for (int run = 0; run < kPacedRuns; ++run) {
        gLateness.clear();
        gLateness.reserve(kPacedTicks);
        gLateTick = 0;
        const Figures f = runDaemon(folder, 2 * kPacedSessions, kPacedTicks, true);
        paced.cpuNs = std::min(paced.cpuNs, f.cpuNs * 2 * kPacedSessions);
        pumpP99 = std::min(pumpP99, percentile(gLateness, 0.99));
        pumpMax = std::min(pumpMax, percentile(gLateness, 1.0));
        const std::vector<double> bare = runBareLoop(kPacedTicks);
        bareP99 = std::min(bareP99, percentile(bare, 0.99));
        bareMax = std::min(bareMax, percentile(bare, 1.0));
    }
    // The status report on a slow disk: the same paced run with a report
    // every second, into tmpfs and into the slow folder, alternately.
    constexpr int kReportRuns = 2;
    constexpr uint64_t kReportTicks = 1500;  // 15 s: fifteen reports a run
    Lateness fast{0, 0};
    Lateness slow{0, 0};
    const std::string fastFolder = "/dev/shm/corvel-audio-pump-status";
    if (!slowFolder.empty()) {
        std::filesystem::create_directories(fastFolder);
        for (int run = 0; run < kReportRuns; ++run) {
            const Lateness f = pacedWithStatusReport(folder, fastFolder, kPacedSessions, kReportTicks);
            const Lateness s = pacedWithStatusReport(folder, slowFolder, kPacedSessions, kReportTicks);
            fast.p99Ns = std::max(fast.p99Ns, f.p99Ns);
            fast.maxNs = std::max(fast.maxNs, f.maxNs);
            slow.p99Ns = std::max(slow.p99Ns, s.p99Ns);
            slow.maxNs = std::max(slow.maxNs, s.maxNs);
        }
        std::filesystem::remove_all(fastFolder);
    }
    std::filesystem::remove_all(folder);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("audio pump, %d talking session groups, %llu ticks of 10 ms; pinned to core %d\n", kGroups,
                static_cast<unsigned long long>(kTicks), cpu);
    std::printf("load average %.2f %.2f %.2f; best of %d runs\n", load[0], load[1], load[2], kRuns);
    std::printf("%-28s %14s %14s %16s\n", "", "CPU ns/grp/tick", "wall ns/grp/tick", "CPU % of a core");
    std::printf("%-28s %14.0f %14.0f %15.3f%%\n", "daemon (tick tasks)", best.cpuNs, best.wallNs,
                best.cpuNs / 1e7 * 100);
    std::printf("%-28s %14.0f %14.0f %15.3f%%\n", "reference (plain loop)", bestReference.cpuNs,
                bestReference.wallNs, bestReference.cpuNs / 1e7 * 100);
    std::printf("ratio daemon / reference, CPU: %.1f\n", best.cpuNs / bestReference.cpuNs);
    std::printf("idle groups, %llu ticks unpaced; best of %d runs\n", static_cast<unsigned long long>(kTicks), kRuns);
    std::printf("%-28s %14s\n", "", "CPU ns/tick");
    std::printf("%-28s %14.0f\n", ("tick, " + std::to_string(kFewIdle) + " idle groups").c_str(), fewIdleNs);
    std::printf("%-28s %14.0f\n", ("tick, " + std::to_string(kManyIdle) + " idle groups").c_str(), manyIdleNs);
    std::printf("%-28s %14.0f\n", "each idle group beyond", perIdleGroupNs);
    std::printf("ratio idle group / talking group, CPU: %.3f\n", perIdleGroupNs / best.cpuNs);
    std::printf("paced, %d sessions (%d groups), %llu ticks on an absolute 10 ms sleep; best of %d runs\n",
                kPacedSessions, 2 * kPacedSessions, static_cast<unsigned long long>(kPacedTicks), kPacedRuns);
    std::printf("%-28s %14s %14s %16s\n", "", "p99 late us", "max late us", "CPU us/tick");
    std::printf("%-28s %14.1f %14.1f %16.1f\n", "pump (tick to its writes)", pumpP99 / 1e3, pumpMax / 1e3,
                paced.cpuNs / 1e3);
    std::printf("%-28s %14.1f %14.1f %16s\n", "bare absolute-sleep loop", bareP99 / 1e3, bareMax / 1e3, "-");
    std::printf("ratio pump / bare, p99 lateness: %.1f\n", pumpP99 / bareP99);
    if (!slowFolder.empty()) {
        std::printf("status report every second, %d sessions, %llu ticks; worst of %d runs each\n", kPacedSessions,
                    static_cast<unsigned long long>(kReportTicks), kReportRuns);
        std::printf("%-28s %14s %14s\n", "", "p99 late us", "max late us");
        std::printf("%-28s %14.1f %14.1f\n", "report on tmpfs", fast.p99Ns / 1e3, fast.maxNs / 1e3);
        std::printf("%-28s %14.1f %14.1f\n", ("report on " + slowFolder).c_str(), slow.p99Ns / 1e3,
                    slow.maxNs / 1e3);
        std::printf("ticks above 2 ms late with the slow disk: %s\n", slow.maxNs > 2e6 ? "yes" : "none");
    }
    return 0;
}
