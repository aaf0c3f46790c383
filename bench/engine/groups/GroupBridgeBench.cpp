// Bridging cost per bridged talker on the target group: each talker's 20 ms
// of decoded PCM handed to queueToTransmitter (into its ring), then the
// target's transmit tick (ring release, encode, packetise with the talker
// extension schedule, sendto on a UDP socket).  Multistream encodes each
// talker on its own; mixed stream mixes them and encodes once.  Beside it,
// in the same run and interleaved with it, the raw codec cost of the same
// frames: one encoder of the same class fed every talker's block alone.
// 1, 8 and 32 talkers; PCMU and Opus at 8 kHz mono; heap allocations per
// talker frame.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs, wall and thread CPU time per talker frame, load average
// printed.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/groups/GroupBenchSupport.hpp"
#include "engine/groups/Group.hpp"

namespace
{

constexpr int kRounds = 5;
constexpr int kTicksPerRun = 500;      // 10 s of audio
constexpr size_t kBlockSamples = 160;  // 20 ms at 8 kHz

struct Case
{
    const char* name;
    int32_t codec;
    uint32_t mode;
    size_t talkers;
};

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    std::printf("group bridging: per talker and 20 ms frame, queueToTransmitter then the transmit tick (ring, "
                "encode, packetise, sendto); best of %d interleaved rounds of %d ticks\n\n",
                kRounds, kTicksPerRun);
    const std::vector<int16_t> pcm = voice(8000 * 10);
    const size_t blocks = pcm.size() / kBlockSamples;
    std::vector<Case> cases;
    for (const auto& [name, codec] : {std::pair<const char*, int32_t>{"PCMU", 1}, {"Opus16k", 25}}) {
        for (uint32_t mode : {1u, 2u}) {
            for (size_t talkers : {1u, 8u, 32u})
                cases.push_back({name, codec, mode, talkers});
        }
    }
    std::printf("%-8s %-12s %7s %14s %14s %14s %14s %8s %12s %12s\n", "codec", "mode", "talkers", "bridge cpu ns",
                "bridge wall ns", "raw cpu ns", "raw wall ns", "ratio", "sendto cpu", "allocs/frame");
    for (const Case& c : cases) {
        BenchServices services;
        Group* group = newBenchGroup(services);
        ConfigurationObjects::Group config = benchGroupConfig(services, c.codec);
        config.rangerPackets.count = 0;
        config.bridgeTargetOutputDetail.mode =
            static_cast<ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode_t>(c.mode);
        bool configured = false;
        int32_t code = 0;
        services.queue.submitAndWait("configure", [&] {
            configured = group->configure(config, code);
            group->join();
        });
        if (!configured || services.connection == nullptr) {
            std::printf("%-8s could not configure a bridge target\n", c.name);
            return 1;
        }
        // From here the group posts nothing: the bench thread is its only
        // thread.  Three frames per talker fill the rings to their release
        // point; every tick after that takes one in and sends one out.
        size_t at = 0;
        auto feed = [&] {
            for (size_t t = 0; t < c.talkers; ++t) {
                const int16_t* block = pcm.data() + ((at + t * 37) % blocks) * kBlockSamples;
                group->queueToTransmitter(static_cast<uint32_t>(0x1000 + t), nullptr, 0, block, kBlockSamples);
            }
            ++at;
        };
        for (int i = 0; i < 3; ++i)
            feed();
        std::unique_ptr<IEncoder> raw(services.createEncoder(static_cast<uint32_t>(config.txAudio.resolvedCodecKey),
                                                             false));
        raw->setFramingMs(20);
        raw->start();
        std::vector<uint8_t> encoded(raw->getMaxEncodedBytes());
        const double frames = static_cast<double>(kTicksPerRun) * static_cast<double>(c.talkers);
        // One datagram per talker frame (multistream) or per tick (mixed).
        BareSendto probe(c.codec == 1 ? 172 : 60);
        const int datagrams = c.mode == 1 ? static_cast<int>(frames) : kTicksPerRun;
        uint64_t allocations = 0;
        uint64_t packets = 0;
        const auto best = PinnedTiming::bestOfInterleaved(
            kRounds,
            {[&] {
                 const uint64_t before = CountingAllocator::count();
                 const uint64_t sentBefore = services.connection->sent;
                 const auto sample = PinnedTiming::timeRun(
                     [&] {
                         for (int i = 0; i < kTicksPerRun; ++i) {
                             feed();
                             group->onTxSmoothingTick();
                         }
                     },
                     frames);
                 allocations = CountingAllocator::count() - before;
                 packets = services.connection->sent - sentBefore;
                 return sample;
             },
             [&] {
                 return PinnedTiming::timeRun(
                     [&] {
                         for (int i = 0; i < kTicksPerRun; ++i) {
                             for (size_t t = 0; t < c.talkers; ++t) {
                                 const int16_t* block = pcm.data() + ((at + t * 37) % blocks) * kBlockSamples;
                                 raw->appendInput(block, kBlockSamples);
                                 uint64_t covered = 0;
                                 raw->encode(encoded.data(), covered);
                             }
                             ++at;
                         }
                     },
                     frames);
             },
             [&] {
                 auto figures = probe.time(datagrams);
                 figures.cpuNs *= datagrams / frames;
                 figures.wallNs *= datagrams / frames;
                 return figures;
             }});
        std::printf("%-8s %-12s %7zu %14.0f %14.0f %14.0f %14.0f %8.2f %12.0f %12.3f\n", c.name,
                    c.mode == 1 ? "multistream" : "mixed", c.talkers, best[0].cpuNs, best[0].wallNs, best[1].cpuNs,
                    best[1].wallNs, best[0].cpuNs / best[1].cpuNs, best[2].cpuNs, double(allocations) / frames);
        const uint64_t expected = c.mode == 1 ? static_cast<uint64_t>(frames) : static_cast<uint64_t>(kTicksPerRun);
        if (packets != expected)
            std::printf("MISMATCH: %llu packets sent in the last run, %llu expected\n",
                        static_cast<unsigned long long>(packets), static_cast<unsigned long long>(expected));
        raw->stop();
        services.queue.submitAndWait("end", [&] { group->leave(false); });
        group->release();
    }
    std::printf("\nbridge: one talker's 20 ms frame from queueToTransmitter to the datagram handed to the socket "
                "(mixed: the one mixed packet's cost shared by the talkers); raw: the same encoder class fed the same "
                "frames alone; ratio: bridge cpu / raw cpu; sendto cpu: the bare system call per talker frame\n");
    PinnedTiming::printLoadAverage("after");
    return 0;
}
