/*
 * Stands in for the engine around one or more groups, so that their transmit and receive paths run
 * without audio devices or a peer. BenchServices plays both the group services and the audio
 * device engine: a group draws its packets, buffers, encoders and connection from it and posts its
 * tasks to its queue. Sent packets go from the pool through SendingConnection to the loopback
 * socket and back to the pool. The services object must outlive the groups made on it, and a group
 * is configured before it joins. BareSendto makes the same system call with no group involved, as
 * a baseline.
 */
#pragma once

// What the group benchmarks share: a transport that sends every packet with
// one sendto to a local port nobody reads, the engine services of one group
// run on the bench thread, and a voiced test signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/common/PinnedTiming.hpp"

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
        // Reports the connection from inside start(), so the receiver's callback has already run
        // when start() returns.
        _receiver->onPacketReceiverConnected(_receiverContext);
        return true;
    }
    bool stop() override { return true; }
    void sendPacket(IPooledPacket* packet) override
    {
        ::sendto(_fd, packet->data(), packet->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&_to), sizeof(_to));
        // Counts attempts, whatever sendto returned. The bridging bench compares the growth over a
        // run with what it expects: 500 ticks with 8 talkers give 4000 packets in multistream and
        // 500 when mixed.
        ++sent;
        // The connection is the packet's last holder. The kernel has copied the bytes by now, so
        // the packet can be reused at once.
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
        // Sized once, before any packet exists: allocateGroupPacket hands out the raw data
        // pointer, which a later resize could leave dangling.
        scratch.resize(RtpPacket::kDecodeScratchSamples);
        buffers.setMaxPooledObjects(4096);
        microphone.addRef();
        microphone.setEngine(this);
        microphone.setInternalFormat(8000, 1);
        microphone.setSampleRate(8000);
        microphone.setChannels(1);
        queue.setName("engineMainQ");
        // Started last, once the policy, codecs, pools and microphone that its tasks may use are
        // set up.
        queue.start();
    }
    // Runs before any member is destroyed, so the queue is stopped while the pools and codecs
    // still exist.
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
        // Every packet gets the same scratch area, so two packets must not decode into it at the
        // same time. An empty pool result is passed on as null.
        return packet;
    }
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) override
    {
        return buffers.allocate(data, length);
    }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override
    {
        // The pool counts bytes and the caller counts samples: 160 samples take 320 bytes.
        return buffers.allocate(samples, count * sizeof(int16_t));
    }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char*, int32_t,
                                                              IPacketReceiver* receiver, intptr_t context) override
    {
        // Address and port are ignored, since each connection sends to the same local port. The
        // field keeps only the latest connection, so with several groups it shows the last one
        // opened, and it is valid only until the group hands that connection back to be deleted.
        connection = new SendingConnection(receiver, context);
        return connection;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* c) override { delete c; }
    void acquireUnicastLeaf(Leaf*) override {}
    void releaseUnicastLeaf(Leaf*) override {}
    void advertiseGroup(const char*, int32_t, const char*, int32_t, const char*, int32_t) override {}
    void unadvertiseGroup(const char*) override {}
    void endGroupTx(const char*, uint64_t) override {}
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
inline std::vector<int16_t> voice(size_t samples)
{
    std::vector<int16_t> out(samples);
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        // Adding up the phase step by step keeps the wave continuous while the pitch glides
        // between 80 and 160 Hz. Even the 12th harmonic stays at or below 1920 Hz, under the 4000
        // Hz limit of the 8 kHz rate.
        phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / 8000.0;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h;
        // The cast cannot overflow: the harmonics sum to at most 1 + 1/2 + ... + 1/12, about 3.10,
        // and the loudness factor runs from 0.2 to 1.0, so the peak stays below 18,620.
        out[i] = static_cast<int16_t>(6000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return out;
}

// A new group on the services, with one reference the caller releases.
inline Group* newBenchGroup(BenchServices& services)
{
    auto* group = new Group();
    group->addRef();
    group->setEngine(nullptr, &services);
    group->setTaskExecutor(&services.queue);
    group->setId("{bench}");
    return group;
}

// An audio group over the bench transport, no devices, 20 ms of the codec.
inline ConfigurationObjects::Group benchGroupConfig(BenchServices& services, int32_t codec)
{
    ConfigurationObjects::Group config;
    config.type = ConfigurationObjects::Group::gtAudio;
    config.id = "{bench}";
    config.rx.address = "127.0.0.1";
    config.tx.address = "127.0.0.1";
    config.audio.inputId = -1;
    config.audio.outputId = -1;
    config.txAudio.encoder = codec;
    config.txAudio.framingMs = 20;
    // The key comes from this object's codec map, which createEncoder also uses, so the
    // configuration belongs with the same services object.
    config.txAudio.resolvedCodecKey = services.codecs.resolveKey(codec, "");
    return config;
}

// The kernel's part alone: one sendto of a datagram of that size per item,
// to the same discard port, timed per item.
class BareSendto
{
public:
    explicit BareSendto(size_t bytes) : _datagram(bytes, 0x55)
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        _to.sin_family = AF_INET;
        _to.sin_port = htons(9);
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~BareSendto() { ::close(_fd); }
    PinnedTiming::Figures time(int items)
    {
        // The figures are per datagram. The bridging bench rescales them to talker frames: 500
        // mixed datagrams for 4000 frames give a factor of 0.125.
        return PinnedTiming::timeRun(
            [&] {
                for (int i = 0; i < items; ++i)
                    ::sendto(_fd, _datagram.data(), _datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&_to), sizeof(_to));
            },
            items);
    }

private:
    std::vector<uint8_t> _datagram;
    int _fd = -1;
    sockaddr_in _to{};
};

} // namespace
