#pragma once

// The target side of a bridge: one transmitter per bridged source talker
// (or the one mixed stream), and the source side's 100 ms poll of its
// talkers.  Included by the group's own sources only.

#include "engine/audio/Resampler.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/SafeRingBuffer.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "runtime/HighResolutionTimer.hpp"

#include <array>
#include <memory>
#include <vector>

// One header-extension body as it travels from a source talker to its
// transmitter: at most the largest body a receiver accepts, padded.
struct BridgedExtensionBody
{
    std::array<uint8_t, RtpHeaderExtension::kMaxWords * 4> bytes{};
    uint8_t length = 0;

    uint16_t flags() const { return length >= 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0; }
    bool hasStart() const { return (flags() & RtpHeaderExtension::kFlagStart) != 0; }
    bool hasEnd() const { return (flags() & RtpHeaderExtension::kFlagEnd) != 0; }
};

// A FIFO of extension bodies with a fixed capacity.  A source that sends
// extensions but no audio that decodes would otherwise grow it without end;
// full, the oldest body gives way and the caller counts it.  Never allocates.
class BridgedExtensionQueue
{
public:
    // Far more than a start burst, the periodic bodies of a few seconds
    // without decodable audio and an end burst together.
    static constexpr size_t kCapacity = 64;

    bool empty() const { return _count == 0; }
    size_t size() const { return _count; }
    const BridgedExtensionBody& front() const { return _items[_head]; }
    // False when the oldest body was dropped to make room.
    bool push(const BridgedExtensionBody& body)
    {
        bool kept = true;
        if (_count == kCapacity) {
            popFront();
            kept = false;
        }
        _items[(_head + _count) % kCapacity] = body;
        ++_count;
        return kept;
    }
    void popFront()
    {
        _head = (_head + 1) % kCapacity;
        --_count;
    }
    bool containsEnd() const
    {
        for (size_t i = 0; i < _count; ++i) {
            if (_items[(_head + i) % kCapacity].hasEnd())
                return true;
        }
        return false;
    }
    void clear()
    {
        _head = 0;
        _count = 0;
    }

private:
    std::array<BridgedExtensionBody, kCapacity> _items{};
    size_t _head = 0;
    size_t _count = 0;
};

// Per source SSRC on the target group (or the target's one mixed stream).
// Main queue; the ring guards itself against other fillers.
struct Group::TransmissionEntry
{
    RtpState rtp;
    // Owned.  Multistream entries and the mixed stream only.
    std::unique_ptr<IEncoder> encoder;
    // Owned: engine format to 8000 Hz mono, when the engine's differs.
    std::unique_ptr<AudioUtils::Resampler> resampler;
    std::vector<int16_t> resampled;
    std::unique_ptr<SafeRingBuffer<short, 8000ul>> ring;
    BridgedExtensionQueue extensions;
    std::vector<int16_t> work;

    bool ended = false;
    bool endSeen = false;
    bool hasAudio = false;
    bool startQueued = false;
    bool endLatched = false;
    bool releasing = false;
    uint64_t lastActivityTs = 0;  // ms, any input
    uint64_t lastAudioTs = 0;     // ms, last PCM input

    // The mixed stream's own extension, written once at configure, and its
    // countdown to the next packet that carries it.
    std::array<uint8_t, RtpHeaderExtension::kMaxWords * 4> mixedExtension{};
    size_t mixedExtensionLength = 0;
    uint64_t mixedExtensionCountdown = 0;
};

// The source group's 100 ms poll of its talkers; while registered it holds a
// reference on its group, so a group is never destroyed under a tick.
class Group::BridgingTimerNotification : public IHighResTimerNotification
{
public:
    explicit BridgingTimerNotification(Group& group) : _group(group) {}
    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t, uint64_t) override { _group.onBridgingTick(); }
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void addRefTarget() override { _group.addRef(); }
    void releaseTarget() override { _group.release(); }

private:
    Group& _group;
};
