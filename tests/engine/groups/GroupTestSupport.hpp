#pragma once

// A small engine for groups: a real main queue, timer manager, packet and
// buffer pools, the codec registry, UDP connections and an application
// speaker as the group's output; it records every group event in order.
// Audio runs at 8000 Hz mono so decoded speech compares with the 8 kHz
// fixture sample for sample.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "config/EnginePolicy.hpp"
#include "config/Presence.hpp"
#include "engine/devices/ApplicationSpeaker.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "engine/net/DatagramConnections.hpp"
#include "engine/relay/Leaf.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/ObjectPool.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/TimerManager.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/support/SpeechMeasures.hpp"
#include "tests/support/TestSupport.hpp"

namespace GroupTest
{

inline int32_t hostDeviceControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t, uintptr_t)
{
    return 0;
}

class TestEngine : public IGroupServices, public IGroupNotifications, public IAudioDeviceEngine
{
public:
    static constexpr int kRate = 8000;

    TestEngine()
    {
        policy.audio.internalRate = kRate;
        policy.audio.internalChannels = 1;
        codecs.loadMap(RtpPayloadManager::builtInRtpMap());
        codecs.setAudioFormat(kRate, 1);
        scratch.resize(RtpPacket::kDecodeScratchSamples);
        inboundPool.setMaxPooledObjects(4096);
        inboundPool.setMaxActiveObjects(100000);
        inboundPool.setMaxPooledBytes(1 << 26);
        nodeId[15] = 0x42;
        timers.start();
        queue.setName("engineMainQ");
        queue.start();
    }
    ~TestEngine() override
    {
        shutDown();
        if (madeAs != nullptr && *madeAs != *stoppedBy) {
            ADD_FAILURE() << "the destructor of " << madeAs->name()
                          << " must call shutDown() before anything of it goes";
        }
        groups.clear();
        if (speakerMade != nullptr) {
            speakerMade->release();
        }
    }

    // Leaves every group, then stops the timers and the main queue; later
    // calls do nothing.  A group's receiver threads go on posting its
    // connection reports after it left, and a report that ran once a
    // destructor had begun would call into an object partly taken apart:
    // every engine class here calls this in its destructor, after its own
    // work on the queue and before anything of it goes.
    void shutDown()
    {
        if (stoppedBy != nullptr) {
            return;
        }
        // Inside a destructor, the class whose destructor runs.
        stoppedBy = &typeid(*this);
        // As the engine does before it lets a group go: leaving stops the
        // talkers' expiry timer, which holds a reference on the group.
        onQueue([this] {
            for (auto& group : groups) {
                group->leave(false);
            }
        });
        timers.stop();
        queue.stop();
    }

    // A configured audio group on 239.1.2.3:port, joined when asked.
    HeldReference<Group> makeGroup(ConfigurationObjects::Group config, int32_t* code = nullptr)
    {
        madeAs = &typeid(*this);
        auto group = HeldReference<Group>::hold(new Group());
        group->setEngine(this, this);
        group->setTaskExecutor(&queue);
        group->setId(config.id);
        int32_t error = 0;
        bool ok = false;
        onQueue([&] { ok = group->configure(config, error); });
        if (code != nullptr) {
            *code = error;
        }
        if (!ok) {
            return {};
        }
        groups.push_back(HeldReference<Group>::hold(group.get()));
        return group;
    }

    static ConfigurationObjects::Group audioGroup(int port, const std::string& id = "{group-under-test}")
    {
        ConfigurationObjects::Group config;
        config.type = ConfigurationObjects::Group::gtAudio;
        config.id = id;
        config.name = "test group";
        config.interfaceName = "lo";
        config.rx.address = "239.1.2.3";
        config.rx.port = port;
        config.tx.address = "239.1.2.3";
        config.tx.port = port;
        config.audio.inputId = -1;
        config.audio.outputId = 0;
        config.txAudio.enabled = false;
        return config;
    }

    void onQueue(const std::function<void()>& fn)
    {
        queue.submitAndWait("test", [&fn]() { fn(); });
    }
    // Runs what is queued, and on until every group has processed the
    // datagrams it received: a group's receive task takes a batch at a time
    // and comes back behind whatever was queued meanwhile.  The last pass
    // waits for a task that took the last batch as the backlogs were looked at.
    void drain()
    {
        onQueue([] {});
        // Bounded only so that a fault ends the test; nothing is timed.
        for (int i = 0; i < 100000 && receivePending(); ++i) {
            onQueue([] {});
        }
        onQueue([] {});
    }
    bool receivePending() const
    {
        return std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g->rxBacklogDepth() != 0; });
    }

    // ---- Events ------------------------------------------------------------

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(lock);
        return log;
    }
    size_t count(const std::string& name)
    {
        size_t n = 0;
        for (const auto& e : events()) {
            n += e == name ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> payloads(const std::string& name)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i] == name) {
                out.push_back(details[i]);
            }
        }
        return out;
    }

    void record(const char* name, const char* detail = nullptr, const uint8_t* bytes = nullptr, size_t n = 0)
    {
        std::lock_guard<std::mutex> hold(lock);
        log.emplace_back(name);
        std::string text = detail != nullptr ? detail : "";
        if (bytes != nullptr) {
            text += "|" + std::string(reinterpret_cast<const char*>(bytes), n);
        }
        details.push_back(text);
    }

    // Every event lands in record(); the shapes differ only in arguments.
    void onGroupCreated(const char*, const char*) override { record("onGroupCreated"); }
    void onGroupCreateFailed(const char*, const char*) override { record("onGroupCreateFailed"); }
    void onGroupDeleted(const char*, const char*) override { record("onGroupDeleted"); }
    void onGroupConnected(const char*, const char* json) override { record("onGroupConnected", json); }
    void onGroupConnectFailed(const char*, const char* json) override { record("onGroupConnectFailed", json); }
    void onGroupDisconnected(const char*, const char* json) override { record("onGroupDisconnected", json); }
    void onGroupJoined(const char*, const char*) override { record("onGroupJoined"); }
    void onGroupJoinFailed(const char*, const char*) override { record("onGroupJoinFailed"); }
    void onGroupLeft(const char*, const char*) override { record("onGroupLeft"); }
    void onGroupTxStarted(const char*, const char* json) override { record("onGroupTxStarted", json); }
    void onGroupTxEnded(const char*, const char* json) override { record("onGroupTxEnded", json); }
    void onGroupTxFailed(const char*, const char* json) override { record("onGroupTxFailed", json); }
    void onGroupTxUsurpedByPriority(const char*, const char* json) override
    {
        record("onGroupTxUsurpedByPriority", json);
    }
    void onGroupMaxTxTimeExceeded(const char*, const char*) override { record("onGroupMaxTxTimeExceeded"); }
    void onGroupRxStarted(const char*, const char*) override { record("onGroupRxStarted"); }
    void onGroupRxEnded(const char*, const char*) override { record("onGroupRxEnded"); }
    void onGroupRxSpeakersChanged(const char*, const char* detail, const char*) override
    {
        record("onGroupRxSpeakersChanged", detail);
    }
    void onGroupRxMuted(const char*, const char*) override { record("onGroupRxMuted"); }
    void onGroupRxUnmuted(const char*, const char*) override { record("onGroupRxUnmuted"); }
    void onGroupTxMuted(const char*, const char*) override { record("onGroupTxMuted"); }
    void onGroupTxUnmuted(const char*, const char*) override { record("onGroupTxUnmuted"); }
    void onGroupMembershipCountChanged(const char*, uint64_t, const char*) override
    {
        record("onGroupMembershipCountChanged");
    }
    void onGroupNodeDiscovered(const char*, const char* json, const char*) override
    {
        record("onGroupNodeDiscovered", json);
    }
    void onGroupNodeRediscovered(const char*, const char* json, const char*) override
    {
        record("onGroupNodeRediscovered", json);
    }
    void onGroupNodeUndiscovered(const char*, const char* json, const char*) override
    {
        record("onGroupNodeUndiscovered", json);
    }
    void onGroupAssetDiscovered(const char*, const char*, const char*) override { record("onGroupAssetDiscovered"); }
    void onGroupAssetRediscovered(const char*, const char*, const char*) override
    {
        record("onGroupAssetRediscovered");
    }
    void onGroupAssetUndiscovered(const char*, const char*, const char*) override
    {
        record("onGroupAssetUndiscovered");
    }
    void onGroupBlobSent(const char*, const char*) override { record("onGroupBlobSent"); }
    void onGroupBlobSendFailed(const char*, const char*) override { record("onGroupBlobSendFailed"); }
    void onGroupBlobReceived(const char*, const char* info, const uint8_t* payload, uint64_t size,
                             const char*) override
    {
        record("onGroupBlobReceived", info, payload, size);
    }
    void onGroupRtpSent(const char*, const char*) override { record("onGroupRtpSent"); }
    void onGroupRtpSendFailed(const char*, const char*) override { record("onGroupRtpSendFailed"); }
    void onGroupRtpReceived(const char*, const char* info, const uint8_t* payload, uint64_t size,
                            const char*) override
    {
        record("onGroupRtpReceived", info, payload, size);
    }
    void onGroupRawSent(const char*, const char*) override { record("onGroupRawSent"); }
    void onGroupRawSendFailed(const char*, const char*) override { record("onGroupRawSendFailed"); }
    void onGroupRawReceived(const char*, const uint8_t* payload, uint64_t size, const char*) override
    {
        record("onGroupRawReceived", nullptr, payload, size);
    }
    void onGroupTimelineEventStarted(const char*, const char*, const char*) override {}
    void onGroupTimelineEventUpdated(const char*, const char*, const char*) override {}
    void onGroupTimelineEventEnded(const char*, const char*, const char*) override {}
    void onGroupTimelineReport(const char*, const char* json, const char*) override
    {
        record("onGroupTimelineReport", json);
    }
    void onGroupTimelineReportFailed(const char*, const char*) override { record("onGroupTimelineReportFailed"); }
    void onGroupTimelineGroomed(const char*, const char*, const char*) override {}
    void onGroupHealthReport(const char*, const char* detail, const char*) override
    {
        record("onGroupHealthReport", detail);
    }
    void onGroupHealthReportFailed(const char*, const char*) override {}
    void onGroupStatsReport(const char*, const char* json, const char*) override
    {
        record("onGroupStatsReport", json);
    }
    void onGroupStatsReportFailed(const char*, const char*) override {}
    void onGroupRxVolumeChanged(const char*, int32_t, int32_t, const char*) override
    {
        record("onGroupRxVolumeChanged");
    }
    void onGroupRxDtmf(const char*, const char*, const char*) override {}
    void onGroupReconfigured(const char*, const char*) override {}
    void onGroupReconfigurationFailed(const char*, const char*) override {}

    // ---- IGroupServices ---------------------------------------------------

    const ConfigurationObjects::EnginePolicy& groupPolicy() override { return policy; }
    const ConfigurationObjects::Identity& groupIdentity() override { return identity; }
    const uint8_t* nodeIdBytes() override { return nodeId; }
    RtpPayloadManager* getRtpPayloadManager() override { return &codecs; }
    TimerManager* groupTimerManager() override { return &timers; }
    IPooledPacket* allocateGroupPacket(int type) override
    {
        // Blob packets are plain datagrams: an RTP packet serves both kinds.
        if (type != IPooledPacket::kTypeRtp && type != IPooledPacket::kTypeBlob) {
            return nullptr;
        }
        RtpPacket* packet = rtpPool.get();
        if (packet != nullptr) {
            packet->setDecodeScratch(scratch.data());
        }
        return packet;
    }
    ReferencedBuffer* allocateInboundPacketBuffer(const void* data, size_t length) override
    {
        return inboundPool.allocate(data, length);
    }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override
    {
        return inboundPool.allocate(samples, count * sizeof(int16_t));
    }
    IDatagramSocketConnection* createDatagramSocketConnection(const char* appDeviceName, const char* name,
                                                              int32_t sendKind, IPacketReceiver* receiver,
                                                              intptr_t context) override
    {
        return DatagramConnections::create(appDeviceName, name, sendKind, receiver, context, nullptr);
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override
    {
        DatagramConnections::destroy(connection);
    }
    void acquireUnicastLeaf(Leaf*) override {}
    void releaseUnicastLeaf(Leaf*) override {}
    void advertiseGroup(const char*, int32_t, const char*, int32_t, const char*, int32_t) override {}
    void unadvertiseGroup(const char*) override {}
    void endGroupTx(const char*, uint64_t) override {}
    void onNotifyGroupInboundRtpProcessorDrained(const char*, uint32_t ssrc) override
    {
        drained.push_back(ssrc);
    }
    Timeline* obtainGroupTimeline(const std::string&, const std::string&) override { return nullptr; }
    AudioInput* createAudioInput(int16_t) override { return nullptr; }
    AudioOutput* createAudioOutput(int16_t deviceId) override
    {
        speakerRequests.push_back(deviceId);
        if (refuseSpeaker) {
            return nullptr;
        }
        if (speakerMade == nullptr) {
            speakerMade = new ApplicationSpeaker();
            speakerMade->addRef();
            speakerMade->setEngine(this);
            speakerMade->setInternalFormat(kRate, 1);
            speakerMade->setSampleRate(kRate);
            speakerMade->setChannels(1);
            speakerMade->setDeviceId(1);
            speakerMade->setInstanceId(1);
            speakerMade->setDeviceCtlFunc(&hostDeviceControl);
            speakerMade->setReadWaitMs(1000);
        }
        return speakerMade;
    }
    AudioInput* createAudioInputFromUri(const std::string&, int32_t) override { return nullptr; }
    void releaseAudioInput(AudioInput*) override {}
    void releaseAudioOutput(AudioOutput*) override {}
    void registerForHighResolutionTimer(IHighResTimerNotification*, uint64_t) override {}
    void unregisterFromHighResolutionTimer(IHighResTimerNotification*, uint64_t) override {}
    size_t groupTalkerLimit() override { return talkerLimit; }

    // ---- IAudioDeviceEngine -------------------------------------------------

    TaskExecutor& mainQueue() override { return queue; }
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() override { return policy.audio; }
    IEncoder* createEncoder(uint32_t, bool) override { return nullptr; }

    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    uint8_t nodeId[16] = {};
    RtpPayloadManager codecs{nullptr};
    std::vector<int16_t> scratch;
    ThreadsafeObjectPool<RtpPacket> rtpPool;
    BufferPool inboundPool;
    TimerManager timers;
    ApplicationSpeaker* speakerMade = nullptr;  // one reference
    bool refuseSpeaker = false;
    // The device id of every speaker asked for, in order.
    std::vector<int16_t> speakerRequests;
    size_t talkerLimit = 0;
    std::vector<uint32_t> drained;  // main queue
    std::vector<HeldReference<Group>> groups;
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<std::string> details;
    // The class of the engine that made a group, and the one whose
    // destructor (or the test) stopped it: the same when the order holds.
    const std::type_info* madeAs = nullptr;
    const std::type_info* stoppedBy = nullptr;
    // Last: queued tasks hold buffers of the pools above.
    TaskExecutor queue;
};

// ---- Audio helpers ------------------------------------------------------------

inline std::vector<int16_t> readRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

inline void writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate)
{
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * 2));
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

// Runs senderCommand on a thread of its own and, meanwhile and for tailMs
// after it ends, reads audio as a host does: 80 samples every 10 ms through
// read (which answers the samples it wrote).  The sender must exit 0.
inline std::vector<int16_t> readWhileSending(const std::string& senderCommand,
                                             const std::function<int(int16_t*, size_t)>& read, int tailMs = 1500)
{
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread sender([&] {
        status = TestSupport::runCommand(senderCommand, &output);
        done = true;
    });
    std::vector<int16_t> got;
    std::vector<int16_t> block(80);
    auto next = std::chrono::steady_clock::now();
    auto endAt = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < endAt) {
        if (done && endAt == std::chrono::steady_clock::time_point::max()) {
            endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(tailMs);
        }
        const int n = read(block.data(), block.size());
        if (n > 0) {
            got.insert(got.end(), block.begin(), block.begin() + n);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    sender.join();
    EXPECT_EQ(status, 0) << senderCommand << "\n" << output;
    return got;
}

// The signal measures live in the test support library, which is compiled
// optimised: their searches dominate the speech tests otherwise.
using TestSupport::segmentalSnrDb;
using TestSupport::smoothed;

// Energy of one frequency in the samples (Goertzel), normalised by length.
inline double toneEnergy(const std::vector<int16_t>& samples, double hz, int rate)
{
    const double w = 2 * M_PI * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (int16_t x : samples) {
        const double s = x + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / std::max<size_t>(1, samples.size());
}

// Lower-case hex, as the python peers print bytes.
inline std::string lowerHex(const uint8_t* data, size_t length)
{
    return Utils::toLowerAscii(Utils::toHex(data, length));
}

// Reads a speaker as a host does, 10 ms (80 samples) at a time through read,
// until done is set and tailMs more have passed; returns what was played.
inline std::vector<int16_t> readSpeakerUntil(const std::function<int(int16_t*, size_t)>& read,
                                             const std::atomic<bool>& done, int tailMs = 1500)
{
    std::vector<int16_t> got;
    std::vector<int16_t> block(80);
    auto next = std::chrono::steady_clock::now();
    auto endAt = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < endAt) {
        if (done && endAt == std::chrono::steady_clock::time_point::max())
            endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(tailMs);
        const int n = read(block.data(), block.size());
        if (n > 0)
            got.insert(got.end(), block.begin(), block.begin() + n);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    return got;
}

// A relay link with no relay behind it that keeps count of what the group
// hands it.  Each registration gets the token set at the time: 0 is a
// stream the relay refused to register.
class CountingLeaf : public Leaf
{
public:
    explicit CountingLeaf(uint16_t token = 1) : Leaf(nullptr, nullptr, "device", "node"), token(token) {}
    uint16_t registerStream(IStreamNotifications*, const char*, const char*, const char*, int32_t, const char*,
                            int32_t, bool, uint32_t) override
    {
        return token;
    }
    void sendStreamBlob(uint16_t, ReferencedBuffer* blob, bool) override { sentBytes.push_back(blob->size()); }
    std::atomic<uint16_t> token;
    std::vector<size_t> sentBytes;  // main queue
};

// An audio group joined over the "blackhole" application transport and
// reported connected: the whole group without sockets (what it sends is
// counted and dropped).
inline HeldReference<Group> joinBlackholeGroup(TestEngine& engine, ConfigurationObjects::Group config)
{
    config.appTransport.enabled = true;
    config.appTransport.id = "blackhole";
    auto group = engine.makeGroup(config);
    EXPECT_TRUE(group);
    engine.onQueue([&] { group->join(); });
    group->onPacketReceiverConnected(0);
    engine.drain();
    return group;
}

} // namespace GroupTest
