// Transmit cost per talking group: one 20 ms block of the group's microphone
// through the capture chain and the group's encoder, packetised with the
// talker extension, sealed when the group is keyed, queued and released by
// the smoothing tick, and handed to a transport that sends it with one
// sendto on a UDP socket.  Beside it, in the same run and interleaved with
// it, the raw codec cost: the same encoder class fed the same blocks alone.
// PCMU and Opus, clear and encrypted, at 8 kHz mono; also heap allocations
// per packet and the groups one core sustains at 50 packets per second.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs, wall and thread CPU time per packet, load average printed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/groups/GroupBenchSupport.hpp"
#include "config/EnginePolicy.hpp"
#include "config/Presence.hpp"
#include "engine/devices/AudioInput.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "engine/net/IDatagramSocketConnection.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

namespace
{

constexpr int kRounds = 5;
constexpr int kBlocksPerRun = 1500;    // 30 s of audio
constexpr size_t kBlockSamples = 160;  // 20 ms at 8 kHz

struct Case
{
    const char* name;
    int32_t codec;
    bool encrypted;
};

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    std::printf("group transmit: one 20 ms block per tick through capture, encoder, packetiser, sealing, the "
                "smoothing release and sendto; best of %d interleaved rounds of %d blocks\n\n",
                kRounds, kBlocksPerRun);
    const std::vector<int16_t> pcm = voice(8000 * 10);
    const size_t blocks = pcm.size() / kBlockSamples;
    const Case cases[] = {
        {"PCMU", 1, false}, {"PCMU", 1, true}, {"Opus16k", 25, false}, {"Opus16k", 25, true}};
    std::printf("%-8s %-9s %12s %12s %12s %12s %8s %12s %11s %12s\n", "codec", "sealing", "tx cpu ns", "tx wall ns",
                "raw cpu ns", "raw wall ns", "ratio", "sendto cpu", "allocs/pkt", "groups/core");
    for (const Case& c : cases) {
        BenchServices services;
        Group* group = newBenchGroup(services);
        ConfigurationObjects::Group config = benchGroupConfig(services, c.codec);
        config.audio.inputId = 1;
        config.alias = "bench";
        config.txAudio.startTxNotifications = 0;
        if (c.encrypted)
            config.cryptoPassword = "00112233445566778899aabbccddeeff";
        bool started = false;
        int32_t code = 0;
        services.queue.submitAndWait("configure", [&] {
            group->configure(config, code);
            group->join();
        });
        services.queue.submitAndWait("begin", [&] { started = group->beginTx(1, 0); });
        if (!started || services.connection == nullptr) {
            std::printf("%-8s %-9s could not start a transmission\n", c.name, c.encrypted ? "AES-256" : "clear");
            return 1;
        }
        // From here the group posts nothing: the bench thread is its only thread.
        std::vector<int16_t> block(kBlockSamples);
        size_t at = 0;
        auto nextBlock = [&]() -> std::vector<int16_t>& {
            std::memcpy(block.data(), pcm.data() + (at++ % blocks) * kBlockSamples, kBlockSamples * 2);
            return block;
        };
        std::unique_ptr<IEncoder> raw(services.createEncoder(static_cast<uint32_t>(config.txAudio.resolvedCodecKey),
                                                             false));
        raw->setFramingMs(20);
        raw->start();
        std::vector<uint8_t> encoded(raw->getMaxEncodedBytes());
        BareSendto probe(172);  // a 20 ms PCMU packet
        uint64_t allocations = 0;
        uint64_t packets = 0;
        const auto best = PinnedTiming::bestOfInterleaved(
            kRounds,
            {[&] {
                 const uint64_t before = CountingAllocator::count();
                 const uint64_t sentBefore = services.connection->sent;
                 const auto sample = PinnedTiming::timeRun(
                     [&] {
                         for (int i = 0; i < kBlocksPerRun; ++i) {
                             auto& b = nextBlock();
                             services.microphone.processCaptured(b.data(), b.size());
                             group->onTxSmoothingTick();
                         }
                     },
                     kBlocksPerRun);
                 allocations = CountingAllocator::count() - before;
                 packets = services.connection->sent - sentBefore;
                 return sample;
             },
             [&] {
                 return PinnedTiming::timeRun(
                     [&] {
                         for (int i = 0; i < kBlocksPerRun; ++i) {
                             auto& b = nextBlock();
                             raw->appendInput(b.data(), b.size());
                             uint64_t covered = 0;
                             raw->encode(encoded.data(), covered);
                         }
                     },
                     kBlocksPerRun);
             },
             [&] { return probe.time(kBlocksPerRun); }});
        std::printf("%-8s %-9s %12.0f %12.0f %12.0f %12.0f %8.2f %12.0f %11.3f %12.0f\n", c.name,
                    c.encrypted ? "AES-256" : "clear", best[0].cpuNs, best[0].wallNs, best[1].cpuNs, best[1].wallNs,
                    best[0].cpuNs / best[1].cpuNs, best[2].cpuNs, packets > 0 ? double(allocations) / double(packets) : -1.0,
                    1e9 / (best[0].cpuNs * 50.0));
        if (packets != static_cast<uint64_t>(kBlocksPerRun))
            std::printf("MISMATCH: %llu packets sent in the last run, %d expected\n",
                        static_cast<unsigned long long>(packets), kBlocksPerRun);
        raw->stop();
        services.queue.submitAndWait("end", [&] {
            group->endTx(2);
            group->leave(false);
        });
        group->release();
    }
    std::printf("\ntx: microphone block to datagram handed to the socket, per packet; raw: the same encoder "
                "class fed the same blocks alone; sendto cpu: the bare system call on a 172-byte datagram; groups/core: 1 s of CPU / (tx cpu x 50 packets/s)\n");
    return 0;
}
