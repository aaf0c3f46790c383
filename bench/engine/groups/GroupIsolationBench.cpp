// What one group's hostile but valid traffic costs the engine's main queue:
// the time of each receive task (one datagram through the group's receive
// path) and of each drained talker's retirement, as p99 and max, under a
// flood of a new SSRC on every datagram and under three interleaved SSRCs,
// beside the same figures of an idle group (one talker at its own pace)
// measured in the same run.  Then the cost of one drained talker's
// retirement with 10, 100 and 256 talkers in the table, against the cost
// with 10: flat is the target.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs (CORVEL_BENCH_RUNS), wall and thread CPU time, load average
// printed before and after.

#include <algorithm>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/engine/groups/GroupBenchSupport.hpp"
#include "engine/media/RtpHeaderExtension.hpp"

namespace
{

class BenchGroup : public Group
{
public:
    using Group::processRxPacket;
};

// PCMU from ssrc with the talker extension (priority 4; the end flag when
// ended).
std::vector<uint8_t> talkerDatagram(uint32_t ssrc, uint16_t seq, bool ended)
{
    std::vector<uint8_t> d = {0x90, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    const uint32_t ts = 160u * seq;
    for (uint32_t v : {ts, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            d.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    d.push_back(static_cast<uint8_t>(RtpHeaderExtension::kProfile >> 8));
    d.push_back(static_cast<uint8_t>(RtpHeaderExtension::kProfile));
    d.push_back(0);
    d.push_back(1);
    const uint16_t flags = ended ? RtpHeaderExtension::kFlagEnd : 0;
    d.push_back(static_cast<uint8_t>(flags >> 8));
    d.push_back(static_cast<uint8_t>(flags));
    d.push_back(4);
    d.push_back(0);
    d.insert(d.end(), 160, 0xFF);
    return d;
}

struct Harness
{
    Harness()
    {
        services.rtpPool.setMaxActiveObjects(1u << 16);
        group = new BenchGroup();
        group->addRef();
        group->setEngine(nullptr, &services);
        group->setTaskExecutor(&services.queue);
        group->setId("{bench}");
        ConfigurationObjects::Group config;
        config.type = ConfigurationObjects::Group::gtAudio;
        config.id = "{bench}";
        config.appTransport.enabled = true;
        config.appTransport.id = "blackhole";
        config.audio.inputId = -1;
        config.audio.outputId = -1;
        int32_t code = 0;
        services.queue.submitAndWait("configure", [&] {
            group->configure(config, code);
            group->join();
        });
        group->onPacketReceiverConnected(0);
        services.queue.submitAndWait("drain", [] {});
    }
    ~Harness()
    {
        services.queue.submitAndWait("leave", [&] { group->leave(false); });
        group->release();
    }
    // One receive task, timed (wall ns).
    double receive(const std::vector<uint8_t>& d)
    {
        ReferencedBuffer* buffer = services.allocateInboundPacketBuffer(d.data(), d.size());
        const double t0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
        group->processRxPacket(0, buffer);
        const double t1 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
        buffer->release();
        return t1 - t0;
    }
    double retire(uint32_t ssrc)
    {
        const double t0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
        group->notifyInboundRtpProcessorDrained(ssrc);
        return PinnedTiming::nowNs(CLOCK_MONOTONIC) - t0;
    }

    BenchServices services;
    BenchGroup* group = nullptr;
};

struct TaskTimes
{
    double p99 = 1e300;
    double max = 1e300;
    size_t tasks = 0;
};

TaskTimes summarise(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    TaskTimes t;
    t.tasks = times.size();
    t.p99 = times[times.size() * 99 / 100];
    t.max = times.back();
    return t;
}

constexpr size_t kFloodDatagrams = 3000;  // one second of the flood

// One second of each traffic kind; every task's time.
std::vector<double> idleSecond(Harness& h, uint16_t& seq)
{
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        times.push_back(h.receive(talkerDatagram(0x1D1E, seq++, false)));
    }
    return times;
}

// A new SSRC on every datagram, each ending at once; each drains and
// retires as the speaker would report it, so the table churns at its limit.
std::vector<double> newSsrcSecond(Harness& h, uint32_t& next)
{
    std::vector<double> times;
    for (size_t i = 0; i < kFloodDatagrams; ++i) {
        const uint32_t ssrc = next++;
        times.push_back(h.receive(talkerDatagram(ssrc, 1, true)));
        if (h.group->activeTalkerCount() >= 200) {
            times.push_back(h.retire(ssrc - 199));
        }
    }
    return times;
}

std::vector<double> interleavedSecond(Harness& h, uint16_t& seq)
{
    std::vector<double> times;
    for (size_t i = 0; i < kFloodDatagrams; i += 3) {
        for (uint32_t ssrc : {0xA1u, 0xA2u, 0xA3u}) {
            times.push_back(h.receive(talkerDatagram(ssrc, seq, false)));
        }
        ++seq;
    }
    return times;
}

TaskTimes bestTimes(int runs, const std::function<std::vector<double>()>& second)
{
    TaskTimes best;
    for (int r = 0; r < runs; ++r) {
        const TaskTimes t = summarise(second());
        best.p99 = std::min(best.p99, t.p99);
        best.max = std::min(best.max, t.max);
        best.tasks = t.tasks;
    }
    return best;
}

// Mean time of one drained retirement with `talkers` ended talkers in the
// table: each round retires all but one and brings them back (untimed).
PinnedTiming::Figures retirementCost(size_t talkers, int runs)
{
    Harness h;
    uint16_t seq = 1;
    auto speak = [&] {
        for (uint32_t t = 0; t < talkers; ++t) {
            h.receive(talkerDatagram(0x5000 + t, seq, false));
            h.receive(talkerDatagram(0x5000 + t, static_cast<uint16_t>(seq + 1), true));
        }
        seq = static_cast<uint16_t>(seq + 2);
    };
    PinnedTiming::Figures best;
    for (int r = 0; r < runs + 1; ++r) {
        speak();
        const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
        const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
        for (uint32_t t = 0; t + 1 < talkers; ++t) {
            h.group->notifyInboundRtpProcessorDrained(0x5000 + t);
        }
        PinnedTiming::Figures f;
        const double n = static_cast<double>(talkers - 1);
        f.cpuNs = (PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / n;
        f.wallNs = (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / n;
        if (r > 0) {  // the first round grew the tables
            best.keepBest(f);
        }
        if (h.group->zombieTalkerCount() < talkers - 1) {
            std::printf("MISMATCH: %zu retired, %zu expected\n", h.group->zombieTalkerCount(), talkers - 1);
        }
    }
    return best;
}

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const int runs = PinnedTiming::runs();
    std::printf("group isolation: main-queue task times per second of traffic, best of %d runs\n\n", runs);

    TaskTimes idle;
    TaskTimes newSsrc;
    TaskTimes interleaved;
    {
        Harness h;
        uint16_t seq = 1;
        idle = bestTimes(runs, [&] { return idleSecond(h, seq); });
    }
    {
        Harness h;
        uint32_t next = 0x100000;
        newSsrc = bestTimes(runs, [&] { return newSsrcSecond(h, next); });
    }
    {
        Harness h;
        uint16_t seq = 1;
        interleaved = bestTimes(runs, [&] { return interleavedSecond(h, seq); });
    }
    std::printf("%-34s %8s %12s %12s %10s %10s\n", "traffic", "tasks/s", "p99 ns", "max ns", "p99/idle", "max/idle");
    for (const auto& [name, t] : {std::pair{"idle group, one talker at 50/s", idle},
                                  std::pair{"new ssrc on every datagram, 3000/s", newSsrc},
                                  std::pair{"three interleaved ssrcs, 3000/s", interleaved}}) {
        std::printf("%-34s %8zu %12.0f %12.0f %10.2f %10.2f\n", name, t.tasks, t.p99, t.max, t.p99 / idle.p99,
                    t.max / idle.max);
    }

    std::printf("\ndrained talker retirement, per talker:\n");
    const PinnedTiming::Figures ten = retirementCost(10, runs);
    for (size_t talkers : {10, 100, 256}) {
        const PinnedTiming::Figures f = talkers == 10 ? ten : retirementCost(talkers, runs);
        char name[64];
        std::snprintf(name, sizeof(name), "%zu talkers against 10", talkers);
        PinnedTiming::printRatio(name, f, ten);
    }
    PinnedTiming::printLoadAverage("after");
    return 0;
}
