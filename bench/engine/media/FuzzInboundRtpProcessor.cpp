// Feeds a talker's inbound processor a stream of arbitrary datagrams, with
// polls and clock steps between them, through the real codecs of the
// registry.  Whatever arrives, the processor must stay inside each datagram,
// answer with one of its result codes, never hand out more audio than asked,
// and give every pooled packet back once it is gone.
//
// Input: records of [control byte][length, 2 bytes big-endian][datagram].
// Control: low 4 bits = 10 ms polls after the datagram; bit 4 = advance the
// clock 500 ms; bit 5 = the group sets sub-channel 1; bit 6 = queueing off.
// Bit 7 of the first control byte runs the engine at 16000 Hz stereo (its
// default format, where every narrowband decoder resamples and Opus converts
// channels) instead of 8000 Hz mono; every poll must then hand out whole
// stereo frames.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/ObjectPool.hpp"

#include <cstdint>
#include <vector>

namespace
{
using FuzzChecks::check;

class Clock : public HighResolutionTimer::Clock
{
public:
    int64_t nowNs() override { return static_cast<int64_t>(ms) * 1000000; }
    int sleepNs(int64_t, int64_t*) override { return 0; }
    uint64_t ms = 5000;
};

class Pool : public IPooledPacket::IAllocator
{
public:
    Pool() : scratch(RtpPacket::kDecodeScratchSamples) { pool.setMaxActiveObjects(64); }
    IPooledPacket* allocatePacket(int type) override
    {
        RtpPacket* packet = type == IPooledPacket::kTypeRtp ? pool.get() : nullptr;
        if (packet != nullptr) {
            packet->setDecodeScratch(scratch.data());
        }
        return packet;
    }
    uint64_t active()
    {
        PoolStats stats;
        pool.getStats(stats);
        return stats.activeObjects;
    }
    std::vector<int16_t> scratch;
    ThreadsafeObjectPool<RtpPacket> pool;
};

class Group : public IInboundRtpProcessorOwner
{
public:
    bool isSourceIgnored(const TalkerIdentity& talker) override { return talker.aliasText() == "ignore me"; }
    uint16_t translateRxPayloadType(uint16_t payloadType) override { return payloadType; }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor&, const uint8_t* body, size_t length) override
    {
        // Touch every byte, so a body reaching past its datagram shows.
        for (size_t i = 0; i < length; ++i) {
            sum += body[i];
        }
        check(length >= 4 && length <= 44);
    }
    void onAudioPolled(InboundRtpProcessor&, const int16_t* samples, size_t count) override
    {
        for (size_t i = 0; i < count; ++i) {
            sum += static_cast<uint16_t>(samples[i]);
        }
    }
    bool getTalkerAudioSettings(InboundRtpProcessor&, bool*, int32_t*, int32_t*, int32_t*) override { return true; }
    IRxTimelineEvent* createRxTimelineEvent() override { return nullptr; }
    void onInboundRtpProcessorDrained(uint32_t) override { ++drained; }
    uint64_t sum = 0;
    uint64_t drained = 0;
};

bool knownResult(int result)
{
    switch (result) {
    case InboundRtpProcessor::kResultOk:
    case InboundRtpProcessor::kResultOtherSubChannel:
    case InboundRtpProcessor::kResultNoPayload:
    case InboundRtpProcessor::kResultNoDecoder:
    case InboundRtpProcessor::kResultNothingDecoded:
    case InboundRtpProcessor::kResultNoPacket:
    case InboundRtpProcessor::kResultNotRtp:
    case InboundRtpProcessor::kResultDecoderStartFailed:
    case InboundRtpProcessor::kResultLate:
    case InboundRtpProcessor::kResultDiscarded:
    case InboundRtpProcessor::kResultIgnoredSource:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto registryFor = [](int32_t rateHz, int32_t channels) {
        auto* made = new RtpPayloadManager(nullptr);
        made->setAudioFormat(rateHz, channels);
        made->loadMap(RtpPayloadManager::builtInRtpMap());
        return made;
    };
    static RtpPayloadManager* narrowMono = registryFor(8000, 1);
    static RtpPayloadManager* wideStereo = registryFor(16000, 2);
    const bool stereo = size > 0 && (data[0] & 0x80) != 0;
    RtpPayloadManager* codecs = stereo ? wideStereo : narrowMono;
    // The packet pool and its decode scratch serve every input; each input
    // still gives back every packet it took.
    static Pool& pool = *new Pool();
    Clock clock;
    Group group;
    ConfigurationObjects::RtpProfile profile;
    profile.jitterMinMs = 20;
    InboundRtpProcessor::Context context;
    context.owner = &group;
    context.allocator = &pool;
    context.codecs = codecs;
    context.clock = &clock;
    {
        InboundRtpProcessor processor(context, 0x1234, profile);
        processor.setForwardToGroup(true);
        processor.setAddedToSpeaker(true);
        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t control = data[at];
            const size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
            at += 3;
            if (length > size - at) {
                break;
            }
            // A copy of exactly the datagram's bytes, so AddressSanitizer
            // sees any read past it.
            std::vector<uint8_t> datagram(data + at, data + at + length);
            at += length;
            processor.setSubChannel((control & 0x20) != 0 ? 1 : 0);
            processor.setQueueingEnabled((control & 0x40) == 0);
            InboundRtpProcessor::ProcessFlags flags;
            const int result = processor.process(datagram.data(), datagram.size(), flags);
            check(knownResult(result));
            check(flags.accepted == (result == InboundRtpProcessor::kResultOk));
            for (int i = 0; i < (control & 0x0F); ++i) {
                int16_t block[80];
                const size_t produced = processor.pollSourceAudio(block, 80, (i & 1) != 0);
                check(produced <= 80);
                check(!stereo || produced % 2 == 0);
                clock.ms += 10;
            }
            if ((control & 0x10) != 0) {
                clock.ms += 500;
            }
            processor.hasExpired(clock.ms);
        }
    }
    check(pool.active() == 0);
    return 0;
}
