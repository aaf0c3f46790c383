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
#include "config/EnginePolicy.hpp"
#include "config/Presence.hpp"
#include "engine/audio/devices/AudioInput.hpp"
#include "engine/audio/devices/AudioOutput.hpp"
#include "engine/audio/devices/IAudioDeviceEngine.hpp"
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

// Sends each packet with one sendto to a local port nobody reads.
class SendingConnection : public IDatagramSocketConnection
{
public:
    SendingConnection(IPacketReceiver* receiver, intptr_t context)
        : IDatagramSocketConnection("bench", kSendPooledPackets, receiver, context)
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        _to.sin_family = AF_INET;
        _to.sin_port = htons(9);
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~SendingConnection() override { ::close(_fd); }
    bool start() override
    {
        _receiver->onPacketReceiverConnected(_receiverContext);
        return true;
    }
    bool stop() override { return true; }
    void sendPacket(IPooledPacket* packet) override
    {
        ::sendto(_fd, packet->data(), packet->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&_to), sizeof(_to));
        ++sent;
        packet->releaseToPool();
    }
    void sendBuffer(ReferencedBuffer*) override {}
    bool isQueueEmpty() override { return true; }
    uint64_t sent = 0;

private:
    int _fd = -1;
    sockaddr_in _to{};
};

// The capture chain run on the bench thread instead of the engine's queue.
class BenchMicrophone : public AudioInput
{
public:
    using AudioInput::processCaptured;
};

class BenchServices : public IGroupServices, public IAudioDeviceEngine
{
public:
    BenchServices()
    {
        policy.audio.internalRate = 8000;
        policy.audio.internalChannels = 1;
        codecs.loadMap(RtpPayloadManager::builtInRtpMap());
        codecs.setAudioFormat(8000, 1);
        scratch.resize(RtpPacket::kDecodeScratchSamples);
        buffers.setMaxPooledObjects(4096);
        microphone.addRef();
        microphone.setEngine(this);
        microphone.setInternalFormat(8000, 1);
        microphone.setSampleRate(8000);
        microphone.setChannels(1);
        queue.setName("engineMainQ");
        queue.start();
    }
    ~BenchServices() override { queue.stop(); }

    const ConfigurationObjects::EnginePolicy& groupPolicy() override { return policy; }
    const ConfigurationObjects::Identity& groupIdentity() override { return identity; }
    const uint8_t* nodeIdBytes() override { return nodeId; }
    RtpPayloadManager* getRtpPayloadManager() override { return &codecs; }
    TimerManager* groupTimerManager() override { return nullptr; }
    IPooledPacket* allocateGroupPacket(int) override
    {
        RtpPacket* packet = rtpPool.get();
        if (packet != nullptr)
            packet->setDecodeScratch(scratch.data());
        return packet;
    }
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) override
    {
        return buffers.allocate(data, length);
    }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override
    {
        return buffers.allocate(samples, count * sizeof(int16_t));
    }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char*, int32_t,
                                                              IPacketReceiver* receiver, intptr_t context) override
    {
        connection = new SendingConnection(receiver, context);
        return connection;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* c) override { delete c; }
    void acquireUnicastLeaf(Leaf*) override {}
    void releaseUnicastLeaf(Leaf*) override {}
    void advertiseGroup(const char*, int32_t, const char*, int32_t, const char*, int32_t) override {}
    void unadvertiseGroup(const char*) override {}
    void endGroupTx(const char*) override {}
    void onNotifyGroupInboundRtpProcessorDrained(const char*, uint32_t) override {}
    Timeline* obtainGroupTimeline(const std::string&, const std::string&) override { return nullptr; }
    AudioInput* createAudioInput(int16_t) override { return &microphone; }
    AudioOutput* createAudioOutput(int16_t) override { return nullptr; }
    AudioInput* createAudioInputFromUri(const std::string&, int32_t) override { return nullptr; }
    void releaseAudioInput(AudioInput*) override {}
    void releaseAudioOutput(AudioOutput*) override {}
    // The bench releases the queued packet itself, one per block.
    void registerForHighResolutionTimer(IHighResTimerNotification*, uint64_t) override {}
    void unregisterFromHighResolutionTimer(IHighResTimerNotification*, uint64_t) override {}

    TaskExecutor& mainQueue() override { return queue; }
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() override { return policy.audio; }
    IEncoder* createEncoder(uint32_t type, bool option) override
    {
        return codecs.createEncoder(static_cast<int32_t>(type), option);
    }

    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    uint8_t nodeId[16] = {1, 2, 3};
    RtpPayloadManager codecs{nullptr};
    std::vector<int16_t> scratch;
    ThreadsafeObjectPool<RtpPacket> rtpPool;
    BufferPool buffers;
    BenchMicrophone microphone;
    SendingConnection* connection = nullptr;
    TaskExecutor queue;
};

// A voiced, slowly changing signal: harmonics of a gliding pitch.
std::vector<int16_t> voice(size_t samples)
{
    std::vector<int16_t> out(samples);
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / 8000.0;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h;
        out[i] = static_cast<int16_t>(6000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return out;
}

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
        auto* group = new Group();
        group->addRef();
        group->setEngine(nullptr, &services);
        group->setTaskExecutor(&services.queue);
        group->setId("{bench}");
        ConfigurationObjects::Group config;
        config.type = ConfigurationObjects::Group::gtAudio;
        config.id = "{bench}";
        config.rx.address = "127.0.0.1";
        config.tx.address = "127.0.0.1";
        config.audio.inputId = 1;
        config.audio.outputId = -1;
        config.alias = "bench";
        config.txAudio.encoder = c.codec;
        config.txAudio.framingMs = 20;
        config.txAudio.startTxNotifications = 0;
        config.txAudio.resolvedCodecKey = services.codecs.resolveKey(c.codec, "");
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
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in discard{};
        discard.sin_family = AF_INET;
        discard.sin_port = htons(9);
        discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::vector<uint8_t> datagram(172, 0x55);  // a 20 ms PCMU packet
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
             [&] {
                 // The kernel's part alone: one sendto of a datagram of the
                 // same size per block.
                 return PinnedTiming::timeRun(
                     [&] {
                         for (int i = 0; i < kBlocksPerRun; ++i)
                             ::sendto(probe, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&discard), sizeof(discard));
                     },
                     kBlocksPerRun);
             }});
        std::printf("%-8s %-9s %12.0f %12.0f %12.0f %12.0f %8.2f %12.0f %11.3f %12.0f\n", c.name,
                    c.encrypted ? "AES-256" : "clear", best[0].cpuNs, best[0].wallNs, best[1].cpuNs, best[1].wallNs,
                    best[0].cpuNs / best[1].cpuNs, best[2].cpuNs, packets > 0 ? double(allocations) / double(packets) : -1.0,
                    1e9 / (best[0].cpuNs * 50.0));
        if (packets != static_cast<uint64_t>(kBlocksPerRun))
            std::printf("MISMATCH: %llu packets sent in the last run, %d expected\n",
                        static_cast<unsigned long long>(packets), kBlocksPerRun);
        ::close(probe);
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
