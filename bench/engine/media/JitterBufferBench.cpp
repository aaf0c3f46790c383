// The receive side of one talker, per packet and under a recorded jitter
// trace.
//
// Cost: a jitter-buffer insert with its two 10 ms polls, and the whole
// inbound processor (parse, extension, PCM decode, queue, polls), in order and
// with one packet in ten overtaking its predecessor (held, then decoded in
// order), each beside the floor any receive path pays for the same packet:
// take a pooled packet, copy the datagram and its samples in, and copy the
// samples out through a plain FIFO.  Allocations per packet are counted (the
// target is none).
//
// Delay: the recorded trace (data/jitter_trace_lognormal.csv, made by
// make_jitter_trace.py: lognormal delay, bursty loss) is replayed in
// simulated time through the buffer as a group configures it.  Printed per
// profile: the latency each packet was heard at (play time - send time) at
// its 95th percentile, against the latency the trace needs (its own 95th
// percentile network delay, or the configured minimum delay above the fastest
// packet when that is more: the floor); the target is at most one frame
// (20 ms) above it.
//
// Run: bash scripts/bench bench_jitter_buffer (pins itself to one core and
// prints the load average; times are the best of 5 repetitions).
#include "bench/common/CountingAllocator.hpp"
#include "bench/common/RatioReporter.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/media/JitterBuffer.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/ObjectPool.hpp"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr size_t kFrame = 160;  // 20 ms at 8 kHz
constexpr size_t kPoll = 80;    // 10 ms

class Pool : public IPooledPacket::IAllocator
{
public:
    Pool() : scratch(RtpPacket::kDecodeScratchSamples) {}
    IPooledPacket* allocatePacket(int) override
    {
        RtpPacket* packet = pool.get();
        packet->setDecodeScratch(scratch.data());
        return packet;
    }
    std::vector<int16_t> scratch;
    ThreadsafeObjectPool<RtpPacket> pool;
};

class Group : public IInboundRtpProcessorOwner
{
public:
    bool isSourceIgnored(const TalkerIdentity&) override { return false; }
    uint16_t translateRxPayloadType(uint16_t payloadType) override { return payloadType; }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor&, const uint8_t*, size_t) override {}
    void onAudioPolled(InboundRtpProcessor&, const int16_t*, size_t) override {}
    bool getTalkerAudioSettings(InboundRtpProcessor&, bool*, int32_t*, int32_t*, int32_t*) override { return true; }
    IRxTimelineEvent* createRxTimelineEvent() override { return nullptr; }
    void onInboundRtpProcessorDrained(uint32_t) override {}
};

class SimClock : public HighResolutionTimer::Clock
{
public:
    int64_t nowNs() override { return static_cast<int64_t>(ms) * 1000000; }
    int sleepNs(int64_t, int64_t*) override { return 0; }
    uint64_t ms = 1000;
};

std::vector<uint8_t> pcmDatagram(uint16_t seq, uint32_t ts)
{
    std::vector<int16_t> samples(kFrame, 1000);
    RtpPacket packet;
    packet.setPayload(0, reinterpret_cast<const uint8_t*>(samples.data()), kFrame * 2);
    packet.buildHeader(99, false, 0xBE7C4, seq, ts, nullptr, 0, 0);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

ConfigurationObjects::RtpProfile groupProfile()
{
    ConfigurationObjects::RtpProfile profile;
    profile.jitterMinMs = 20;  // what a group's "rtpProfile" object gives
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    return profile;
}

void BM_JitterBufferPutPoll(benchmark::State& state)
{
    Pool pool;
    JitterBuffer jb(groupProfile(), "bench", 1, false, false);
    const std::vector<int16_t> samples(kFrame, 1000);
    const std::vector<uint8_t> datagram = pcmDatagram(0, 0);
    int16_t out[kPoll];
    uint16_t seq = 65000;
    uint32_t ts = 4294960000u;
    uint64_t now = 1000;
    const uint64_t before = CountingAllocator::count();
    for (auto _ : state) {
        auto* packet = static_cast<RtpPacket*>(pool.allocatePacket(IPooledPacket::kTypeRtp));
        packet->setBytes(datagram.data(), datagram.size());
        packet->setPcm(samples.data(), kFrame);
        const auto result = jb.put(packet, seq, ts, false, now, {}, true);
        if (result.accepted()) {
            jb.settle(now);
        } else {
            packet->releaseToPool();
        }
        jb.poll(out, kPoll, false, now, JitterBuffer::PlayoutControl{});
        jb.poll(out, kPoll, false, now + 10, JitterBuffer::PlayoutControl{});
        benchmark::DoNotOptimize(out[0]);
        ++seq;
        ts += kFrame;
        now += 20;
    }
    state.counters["allocs_per_packet"] =
        static_cast<double>(CountingAllocator::count() - before) / static_cast<double>(state.iterations());
}

// swapEvery: 0 for an orderly stream, else every swapEvery-th packet arrives
// ahead of the one before it (held undecoded until that one comes).
void inboundProcessorPackets(benchmark::State& state, uint32_t swapEvery)
{
    Pool pool;
    Group group;
    SimClock clock;
    RtpPayloadManager codecs(nullptr);
    codecs.setAudioFormat(8000, 1);
    codecs.loadMap(RtpPayloadManager::builtInRtpMap());
    InboundRtpProcessor::Context context;
    context.owner = &group;
    context.allocator = &pool;
    context.codecs = &codecs;
    context.clock = &clock;
    InboundRtpProcessor processor(context, 0xBE7C4, groupProfile());
    // One datagram, its sequence number and timestamp rewritten in place.
    std::vector<uint8_t> d = pcmDatagram(0, 0);
    int16_t out[kPoll];
    uint16_t seq = 65000;
    uint32_t ts = 4294960000u;
    uint64_t before = 0;
    bool first = true;
    uint64_t index = 0;
    for (auto _ : state) {
        uint16_t s = seq;
        uint32_t t = ts;
        if (swapEvery != 0) {
            const uint64_t position = index % swapEvery;
            if (position == swapEvery - 2) {
                s = static_cast<uint16_t>(seq + 1);
                t = ts + kFrame;
            } else if (position == swapEvery - 1) {
                s = static_cast<uint16_t>(seq - 1);
                t = ts - kFrame;
            }
        }
        ++index;
        d[2] = static_cast<uint8_t>(s >> 8);
        d[3] = static_cast<uint8_t>(s);
        d[4] = static_cast<uint8_t>(t >> 24);
        d[5] = static_cast<uint8_t>(t >> 16);
        d[6] = static_cast<uint8_t>(t >> 8);
        d[7] = static_cast<uint8_t>(t);
        InboundRtpProcessor::ProcessFlags flags;
        benchmark::DoNotOptimize(processor.process(d.data(), d.size(), flags));
        if (first) {
            before = CountingAllocator::count();  // the first packet makes the decoder
            first = false;
        }
        processor.pollSourceAudio(out, kPoll, false);
        clock.ms += 10;
        processor.pollSourceAudio(out, kPoll, false);
        clock.ms += 10;
        ++seq;
        ts += kFrame;
    }
    state.counters["allocs_per_packet"] = static_cast<double>(CountingAllocator::count() - before) /
                                          static_cast<double>(std::max<int64_t>(1, state.iterations() - 1));
}

void BM_InboundProcessorPacket(benchmark::State& state)
{
    inboundProcessorPackets(state, 0);
}

// One packet in ten overtakes the one before it.
void BM_InboundProcessorReorderedPacket(benchmark::State& state)
{
    inboundProcessorPackets(state, 10);
}

// The floor: pooled packet, datagram and samples copied in, samples copied
// out through a ring, packet returned.
void BM_FloorCopyThroughFifo(benchmark::State& state)
{
    Pool pool;
    const std::vector<int16_t> samples(kFrame, 1000);
    const std::vector<uint8_t> datagram = pcmDatagram(0, 0);
    std::vector<int16_t> ring(4096);
    size_t head = 0;
    int16_t out[kPoll];
    for (auto _ : state) {
        auto* packet = static_cast<RtpPacket*>(pool.allocatePacket(IPooledPacket::kTypeRtp));
        packet->setBytes(datagram.data(), datagram.size());
        packet->setPcm(samples.data(), kFrame);
        std::memcpy(ring.data() + head, packet->sampleCursor(), kFrame * 2);
        packet->releaseToPool();
        std::memcpy(out, ring.data() + head, kPoll * 2);
        benchmark::DoNotOptimize(out[0]);
        std::memcpy(out, ring.data() + head + kPoll, kPoll * 2);
        benchmark::DoNotOptimize(out[0]);
        head = (head + kFrame) % (ring.size() - kFrame);
        benchmark::ClobberMemory();
    }
}

double minOf(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_JitterBufferPutPoll)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", minOf);
BENCHMARK(BM_InboundProcessorPacket)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", minOf);
BENCHMARK(BM_InboundProcessorReorderedPacket)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", minOf);
BENCHMARK(BM_FloorCopyThroughFifo)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", minOf);

// ---- trace replay ---------------------------------------------------------

struct TracePacket
{
    uint16_t seq;
    uint64_t sendMs;
    double delayMs;  // < 0: lost
};

std::vector<TracePacket> loadTrace(const std::string& path)
{
    std::vector<TracePacket> trace;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string seq, send, delay;
        std::getline(fields, seq, ',');
        std::getline(fields, send, ',');
        std::getline(fields, delay, ',');
        trace.push_back({static_cast<uint16_t>(std::stoul(seq)), std::stoull(send),
                         delay == "lost" ? -1.0 : std::stod(delay)});
    }
    return trace;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t index = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
    return v[std::min(index, v.size() - 1)];
}

RtpPacket* tagged(uint16_t seq, uint32_t ts, int16_t tag)
{
    auto* packet = new RtpPacket();
    packet->setPayload(0, nullptr, 0);
    packet->buildHeader(99, false, 1, seq, ts, nullptr, 0, 0);
    const std::vector<int16_t> samples(kFrame, tag);
    packet->setPcm(samples.data(), kFrame);
    return packet;
}

// Replays the trace from a send-sequence offset so the numbers cross both
// wraps; returns the 95th percentile latency heard and prints the details.
void replay(const char* name, const ConfigurationObjects::RtpProfile& profile, const std::vector<TracePacket>& trace)
{
    struct Arrival
    {
        double atMs;
        const TracePacket* packet;
    };
    std::vector<Arrival> arrivals;
    std::vector<double> delays;
    double fastest = 1e9;
    for (const TracePacket& p : trace) {
        if (p.delayMs >= 0) {
            arrivals.push_back({static_cast<double>(p.sendMs) + p.delayMs, &p});
            delays.push_back(p.delayMs);
            fastest = std::min(fastest, p.delayMs);
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });

    const uint16_t seqBase = 65000;
    const uint32_t tsBase = 4294000000u;
    JitterBuffer jb(profile, "replay", 1, false, false);
    std::map<uint16_t, double> heardAt;
    size_t next = 0;
    const uint64_t endMs = trace.back().sendMs + 2000;
    for (uint64_t now = 0; now <= endMs; ++now) {
        while (next < arrivals.size() && arrivals[next].atMs <= static_cast<double>(now)) {
            const TracePacket& p = *arrivals[next++].packet;
            const auto seq = static_cast<uint16_t>(seqBase + p.seq);
            const uint32_t ts = tsBase + static_cast<uint32_t>(p.seq) * kFrame;
            std::vector<RtpPacket*> concealment;
            JitterBuffer::Gap gap;
            if (jb.concealmentGap(seq, ts, gap)) {
                for (uint32_t i = 0; i < gap.count; ++i) {
                    concealment.push_back(tagged(static_cast<uint16_t>(gap.firstSequence + i),
                                                 gap.firstTimestamp + static_cast<uint32_t>(gap.timestampStep) * i,
                                                 -1));
                }
            }
            RtpPacket* packet = tagged(seq, ts, static_cast<int16_t>(p.seq + 1));
            const auto result = jb.put(packet, seq, ts, p.seq == 0, now, concealment, true);
            if (!result.queued) {
                packet->releaseToPool();
            }
            if (result.accepted()) {
                jb.settle(now);
            }
        }
        if (now % 10 == 0) {
            int16_t out[kPoll];
            const size_t n = jb.poll(out, kPoll, false, now, JitterBuffer::PlayoutControl{});
            for (size_t i = 0; i < n; ++i) {
                if (out[i] > 0 && heardAt.find(static_cast<uint16_t>(out[i] - 1)) == heardAt.end()) {
                    heardAt[static_cast<uint16_t>(out[i] - 1)] = static_cast<double>(now) + static_cast<double>(i) / 8.0;
                }
            }
        }
    }
    std::vector<double> latency;
    std::vector<double> firstTenSeconds;  // a long push-to-talk transmission
    for (const auto& [seq, at] : heardAt) {
        latency.push_back(at - static_cast<double>(trace[seq].sendMs));
        if (trace[seq].sendMs < 10000) {
            firstTenSeconds.push_back(latency.back());
        }
    }
    const double needed = std::max(percentile(delays, 95), fastest + profile.jitterMinMs);
    const double heard95 = percentile(latency, 95);
    const auto& s = jb.stats();
    std::printf("%-26s floor %3d ms  needed p95 %6.1f ms  heard p50 %6.1f p95 %6.1f p99 %6.1f ms "
                "(first 10 s: p95 %6.1f)  above needed %+6.1f ms (target <= +20: %s)  heard %zu/%zu  concealed %lu  "
                "discarded %lu  underruns %lu  trimmed %lu\n",
                name, profile.jitterMinMs, needed, percentile(latency, 50), heard95, percentile(latency, 99),
                percentile(firstTenSeconds, 95), heard95 - needed, heard95 - needed <= 20.0 ? "met" : "NOT met",
                heardAt.size(), delays.size(),
                static_cast<unsigned long>(s.concealedPackets), static_cast<unsigned long>(s.packetsDiscarded),
                static_cast<unsigned long>(s.underrunsTotal), static_cast<unsigned long>(s.samplesTrimmed));
}

} // namespace

int main(int argc, char** argv)
{
    // One core, the one we started on, so the scheduler does not move us
    // between runs.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &set);
    const bool pinned = sched_setaffinity(0, sizeof(set), &set) == 0;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("pinned to cpu %d: %s; load average %.2f %.2f %.2f\n", cpu, pinned ? "yes" : "no", load[0], load[1],
                load[2]);

    const char* dataDir = std::getenv("CORVEL_BENCH_DATA_DIR");
    const std::string tracePath =
        std::string(dataDir != nullptr ? dataDir : CORVEL_JITTER_TRACE_DIR) + "/jitter_trace_lognormal.csv";
    const std::vector<TracePacket> trace = loadTrace(tracePath);
    if (trace.empty()) {
        std::fprintf(stderr, "cannot read the jitter trace %s\n", tracePath.c_str());
        return 1;
    }
    std::printf("\njitter trace %s: %zu packets of 20 ms\n", tracePath.c_str(), trace.size());
    ConfigurationObjects::RtpProfile standard;
    standard.jitterMinMs = 20;
    replay("group (jmReleaseOnTxEnd)", groupProfile(), trace);
    replay("jmStandard", standard, trace);
    ConfigurationObjects::RtpProfile lowLatency = standard;
    lowLatency.mode = ConfigurationObjects::RtpProfile::jmLowLatency;
    replay("jmLowLatency", lowLatency, trace);
    ConfigurationObjects::RtpProfile floor60 = groupProfile();
    floor60.jitterMinMs = 60;
    replay("group, floor 60 ms", floor60, trace);
    std::printf("\n");

    return runWithRatios(argc, argv,
                         {{"BM_JitterBufferPutPoll/repeats:5_min", "BM_FloorCopyThroughFifo/repeats:5_min"},
                          {"BM_InboundProcessorPacket/repeats:5_min", "BM_FloorCopyThroughFifo/repeats:5_min"},
                          {"BM_InboundProcessorReorderedPacket/repeats:5_min",
                           "BM_FloorCopyThroughFifo/repeats:5_min"}});
}
