#pragma once

// The group test engine with a transmit side: an application microphone the
// test writes PCM into (as the host's write does), real encoders from the
// codec registry, a smoothing tick the test drives itself, a clock it sets,
// and a "capture" transport that keeps every datagram the group sends.

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/devices/ApplicationMicrophone.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/RtpHeader.hpp"
#include "engine/net/IDatagramSocketConnection.hpp"
#include "runtime/HighResolutionTimer.hpp"
#include "runtime/PooledPacket.hpp"
#include "tests/engine/groups/GroupTestSupport.hpp"

#include <nlohmann/json.hpp>

namespace GroupTest
{

// Keeps a copy of every datagram sent and gives the packet back to its pool.
class CapturingConnection : public IDatagramSocketConnection
{
public:
    using Sink = std::function<void(const uint8_t*, size_t)>;
    CapturingConnection(const char* name, IPacketReceiver* receiver, intptr_t context, Sink sink)
        : IDatagramSocketConnection(name, kSendPooledPackets, receiver, context), _sink(std::move(sink))
    {
    }
    bool start() override
    {
        _receiver->onPacketReceiverConnected(_receiverContext);
        return true;
    }
    bool stop() override { return true; }
    void sendPacket(IPooledPacket* packet) override
    {
        _sink(packet->data(), packet->size());
        packet->releaseToPool();
    }
    void sendBuffer(ReferencedBuffer*) override {}
    bool isQueueEmpty() override { return true; }

private:
    Sink _sink;
};

class TxEngine : public TestEngine
{
public:
    ~TxEngine() override
    {
        // Leave while this class still answers for its own transports.
        shutDown();
        if (microphone != nullptr)
            microphone->release();
    }

    // An audio group with a G.711 mu-law transmitter at 20 ms on the
    // capture transport (socket is set: on UDP at 239.1.2.3:port instead).
    ConfigurationObjects::Group talkGroup(int port, const std::string& id, int32_t codec = 1, bool socket = false)
    {
        auto config = audioGroup(port, id);
        config.audio.inputId = 1;
        config.txAudio.enabled = true;
        config.txAudio.encoder = codec;
        config.txAudio.framingMs = 20;
        config.txAudio.resolvedCodecKey = codecs.resolveKey(codec, "");
        if (!socket) {
            config.appTransport.enabled = true;
            config.appTransport.id = "capture";
        }
        return config;
    }

    HeldReference<Group> joinedTalkGroup(const ConfigurationObjects::Group& config)
    {
        auto group = makeGroup(config);
        EXPECT_TRUE(group);
        if (group) {
            onQueue([&] { group->join(); });
            drain();
        }
        return group;
    }

    // The host's write: one block of PCM into the capture chain.
    void speak(const std::vector<int16_t>& samples)
    {
        microphone->writeBuffer(samples.data(), samples.size());
        drain();
    }
    void tick(int count = 1)
    {
        onQueue([&] {
            for (int i = 0; i < count; ++i) {
                if (timer != nullptr)
                    timer->onHighResTimerTick(timerPeriodNs, ticks++);
            }
        });
    }

    std::vector<std::vector<uint8_t>> takeSent()
    {
        std::lock_guard<std::mutex> hold(sentLock);
        auto out = std::move(sent);
        sent.clear();
        return out;
    }

    // ---- Overrides -----------------------------------------------------------

    uint64_t groupNowMs() override
    {
        const uint64_t set = clockMs.load();
        return set != 0 ? set : IGroupServices::groupNowMs();
    }
    IDatagramSocketConnection* createDatagramSocketConnection(const char* appDeviceName, const char* name,
                                                              int32_t sendKind, IPacketReceiver* receiver,
                                                              intptr_t context) override
    {
        if (appDeviceName != nullptr && std::strcmp(appDeviceName, "capture") == 0) {
            return new CapturingConnection(name, receiver, context, [this](const uint8_t* data, size_t size) {
                std::lock_guard<std::mutex> hold(sentLock);
                sent.emplace_back(data, data + size);
            });
        }
        return TestEngine::createDatagramSocketConnection(appDeviceName, name, sendKind, receiver, context);
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override
    {
        if (dynamic_cast<CapturingConnection*>(connection) != nullptr) {
            connection->stop();
            delete connection;
            return;
        }
        TestEngine::destroyDatagramSocketConnection(connection);
    }
    AudioInput* createAudioInput(int16_t) override
    {
        if (microphone == nullptr) {
            microphone = new ApplicationMicrophone();
            microphone->addRef();
            microphone->setEngine(this);
            microphone->setInternalFormat(kRate, 1);
            microphone->setSampleRate(kRate);
            microphone->setChannels(1);
            microphone->setDeviceId(2);
            microphone->setInstanceId(1);
            microphone->setDeviceCtlFunc(&hostDeviceControl);
        }
        return microphone;
    }
    IEncoder* createEncoder(uint32_t type, bool option) override
    {
        return codecs.createEncoder(static_cast<int32_t>(type), option);
    }
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        if (timer != nullptr)
            return;
        target->addRefTarget();
        timer = target;
        timerPeriodNs = periodNs;
        ++timerRegistrations;
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        if (timer != target || periodNs != timerPeriodNs)
            return;
        timer = nullptr;
        target->releaseTarget();
    }
    void endGroupTx(const char* id, uint64_t txSequence) override
    {
        ++endTxRequests;
        queue.submit("endGroupTx", [this, id = std::string(id), txSequence] {
            for (auto& group : groups) {
                if (group->id() == id && group->txSequence() == txSequence)
                    group->endTx(2);
            }
        });
    }

    ApplicationMicrophone* microphone = nullptr;  // one reference
    std::atomic<uint64_t> clockMs{0};             // 0: the steady clock
    IHighResTimerNotification* timer = nullptr;   // main queue
    uint64_t timerPeriodNs = 0;
    uint64_t ticks = 0;
    int timerRegistrations = 0;
    std::atomic<int> endTxRequests{0};
    std::mutex sentLock;
    std::vector<std::vector<uint8_t>> sent;
};

// A datagram as the tests look at it.
struct Sent
{
    RtpHeader rtp;
    bool isRtp = false;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> extension;  // the extension body, padded
    std::vector<uint8_t> payload;
    uint16_t extensionFlags() const { return extension.size() >= 2 ? (extension[0] << 8 | extension[1]) : 0; }
    bool isRanger() const { return bytes == std::vector<uint8_t>{'2', '7', '5', 'R', 'R'}; }
};

inline std::vector<Sent> parseSent(const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::vector<Sent> out;
    for (const auto& bytes : datagrams) {
        Sent s;
        s.bytes = bytes;
        s.isRtp = RtpHeader::parse(bytes, s.rtp) == RtpParseResult::ok;
        if (s.isRtp) {
            if (s.rtp.extension)
                s.extension.assign(bytes.begin() + s.rtp.extensionOffset,
                                   bytes.begin() + s.rtp.extensionOffset + s.rtp.extensionLength);
            s.payload.assign(bytes.begin() + s.rtp.payloadOffset,
                             bytes.begin() + s.rtp.payloadOffset + s.rtp.payloadLength);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A 440 Hz tone at the engine's rate, from sample `offset` on.
inline std::vector<int16_t> tone(size_t samples, size_t offset = 0)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i + offset) / TestEngine::kRate));
    return out;
}

// The datagrams that carry audio (payload type 0), in order.
inline std::vector<Sent> audioOnly(const std::vector<Sent>& sent)
{
    std::vector<Sent> out;
    for (const auto& s : sent) {
        if (s.isRtp && s.rtp.payloadType == 0)
            out.push_back(s);
    }
    return out;
}

// The GroupTxDetail of the last event of this name, or null.
inline nlohmann::json lastDetail(TestEngine& engine, const std::string& event)
{
    const auto texts = engine.payloads(event);
    if (texts.empty())
        return nullptr;
    const auto j = nlohmann::json::parse(texts.back(), nullptr, false);
    return j.is_object() && j.contains("groupTxDetail") ? j["groupTxDetail"] : nlohmann::json(nullptr);
}

} // namespace GroupTest
