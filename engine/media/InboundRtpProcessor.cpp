#include "engine/media/InboundRtpProcessor.hpp"

#include "engine/audio/WatermarkExtractor.hpp"
#include "engine/media/IDecoder.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Guid.hpp"
#include "secure/SecureUtils.hpp"

#include <algorithm>
#include <cstring>

namespace
{

std::atomic<uint32_t> g_liveProcessors{0};

// Longest CORVEL_RTP_CSV_LOG_BASE_NAME read.
constexpr size_t kMaxCsvNameLength = 4096;

std::string tagFor(const void* processor, uint32_t ssrc)
{
    char tag[64];
    std::snprintf(tag, sizeof(tag), "IRP:%p:%u", processor, ssrc);
    return tag;
}

std::array<char, TalkerIdentity::kAliasLength> blankPadded(const char* text)
{
    std::array<char, TalkerIdentity::kAliasLength> out;
    out.fill(' ');
    if (text != nullptr) {
        const size_t n = strnlen(text, out.size());
        std::memcpy(out.data(), text, n);
    }
    return out;
}

bool isBlank(const std::array<char, TalkerIdentity::kAliasLength>& alias)
{
    return std::all_of(alias.begin(), alias.end(), [](char c) { return c == ' ' || c == 0; });
}

std::FILE* openCsvTrace(const char* tag)
{
    char name[kMaxCsvNameLength + 1];
    if (!Utils::getEnv("CORVEL_RTP_CSV_LOG_BASE_NAME", name, sizeof(name)) || name[0] == 0) {
        return nullptr;
    }
    std::FILE* file = std::fopen(name, "we");
    if (file == nullptr) {
        return nullptr;
    }
    LOGI(tag, "logging rtp packets to csv file [%s]", name);
    std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", file);
    return file;
}

} // namespace

std::string TalkerIdentity::aliasText() const
{
    size_t begin = 0;
    size_t end = alias.size();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0; };
    while (begin < end && space(alias[begin])) {
        ++begin;
    }
    while (end > begin && space(alias[end - 1])) {
        --end;
    }
    return std::string(alias.data() + begin, end - begin);
}

uint32_t InboundRtpProcessor::liveCount()
{
    return g_liveProcessors.load(std::memory_order_relaxed);
}

std::atomic<uint32_t>& InboundRtpProcessor::liveCounter()
{
    return g_liveProcessors;
}

void InboundRtpProcessor::PolledAudioForwarder::onAudioPolled(const int16_t* samples, size_t count)
{
    if (_processor._polledAudioTap != nullptr) {
        _processor._polledAudioTap->onAudioPolled(samples, count);
    }
    if (_processor._forwardToGroup) {
        _processor._owner.onAudioPolled(_processor, samples, count);
    }
}

InboundRtpProcessor::InboundRtpProcessor(const Context& context, uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile& profile)
    : _owner(*context.owner),
      _allocator(*context.allocator),
      _codecs(*context.codecs),
      _clock(context.clock != nullptr ? *context.clock : HighResolutionTimer::monotonicClock()),
      _id(Utils::newGuidString()),
      _ssrc(ssrc),
      _profile(profile),
      _plcEnabled(Utils::getEnvBool("CORVEL_PLC", true)),
      _detailedLog(Utils::getEnvBool("CORVEL_JB_LOG_DETAILED", false)),
      _statusLines((context.systemFlags & 1) != 0),
      _watermarkExtractor(context.watermarkExtractor),
      _buffer(profile, tagFor(this, ssrc).c_str(), ssrc, _detailedLog, _statusLines,
              static_cast<uint32_t>(std::max(1, context.codecs->audioChannels())))
{
    std::snprintf(_tag, sizeof(_tag), "%s", tagFor(this, ssrc).c_str());
    _presetAlias.fill(' ');
    g_liveProcessors.fetch_add(1, std::memory_order_relaxed);
    LOGD(_tag, "created inbound processor");
    _csvFile = openCsvTrace(_tag);
}

InboundRtpProcessor::~InboundRtpProcessor()
{
    g_liveProcessors.fetch_sub(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(_mutex);
        dropHeld();
        delete _decoder;
        _decoder = nullptr;
        _buffer.reset();
        endTimelineEvent();
        if (_csvFile != nullptr) {
            std::fclose(_csvFile);
            _csvFile = nullptr;
        }
    }
    LOGD(_tag, "deleted inbound processor");
}

uint64_t InboundRtpProcessor::nowMs() const
{
    const int64_t ns = _clock.nowNs();
    return ns > 0 ? static_cast<uint64_t>(ns) / 1000000u : 0;
}

void InboundRtpProcessor::resetTalker()
{
    _talker = TalkerIdentity{};
}

void InboundRtpProcessor::endTimelineEvent()
{
    if (_timelineEvent != nullptr) {
        _timelineEvent->end();
        _timelineEvent->release();
        _timelineEvent = nullptr;
    }
}

bool InboundRtpProcessor::takeExtension(const RtpHeader& header, const uint8_t* datagram, size_t length,
                                        uint64_t now, uint16_t& packetTag, ProcessFlags& flags)
{
    RtpHeaderExtension ext;
    packetTag = 0;
    if (RtpHeaderExtension::readFromDatagram(header, std::span<const uint8_t>(datagram, length), ext) !=
        RtpHeaderExtensionResult::ok) {
        return true;
    }
    if (_forwardToGroup) {
        _owner.onRtpHeaderExtensionReceived(*this, datagram + header.extensionOffset, header.extensionLength);
    }

    TalkerIdentity next;
    next.flags = ext.flags;
    next.priority = ext.priority;
    next.extensionFlags = ext.extensionFlags;
    if (ext.hasAlias) {
        // The text up to its zero byte; from there on the record is blank.
        std::memcpy(next.alias.data(), ext.alias.data(), ext.aliasTextLength);
        next.specializerPresent = ext.hasAliasSpecializer;
        next.aliasSpecializer = ext.aliasSpecializer;
    }
    if (ext.hasNodeId) {
        next.nodeId = ext.nodeId;
    }
    next.subChannelTag = ext.subChannelTag;
    next.txId = ext.txId;
    if (_owner.isSourceIgnored(next)) {
        return false;
    }

    packetTag = next.subChannelTag;
    _signalledTalker.store(true, std::memory_order_relaxed);
    _talker.extensionPresent = 1;

    if (next.flags != _talker.flags) {
        _talker.flags = next.flags;
        flags.flagsChanged = true;
        if ((next.flags & RtpHeaderExtension::kFlagStart) != 0) {
            LOGD(_tag, "received notification of start of TX");
            _txStartMs.store(now, std::memory_order_relaxed);
        } else if ((next.flags & RtpHeaderExtension::kFlagEnd) != 0) {
            LOGD(_tag, "received notification of end of TX");
            _txEnded = true;
            flags.txEnded = true;
            _drainPending = true;
            _buffer.forgetPlayed();
            _txStartMs.store(0, std::memory_order_relaxed);
            if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd) {
                _buffer.release("rtp profile caused jitter buffer to release based on end of TX");
            }
        } else if (_txEnded) {
            LOGD(_tag, "RX restarted after previous end");
            _txEnded = false;
            flags.txEnded = false;
            flags.rxRestarted = true;
            _drainPending = false;
            _buffer.forgetPlayed();
            resetTalker();
            _talker.extensionPresent = 1;
        }
    }
    if (next.priority != _talker.priority) {
        _talker.priority = next.priority;
        flags.priorityChanged = true;
    }
    // Only an extension that carries an alias says what the alias is; one
    // without (as the node id) leaves the stored alias alone, so a preset or
    // SSRC-made alias does not flip to blank and back on every packet.
    // Nor does an alias field without text: it would replace the made alias
    // with blanks that the alias policy then makes again, a change reported
    // on every packet.  Its specializer still counts.
    const bool keepMadeAlias = isBlank(next.alias) && _talker.aliasOrigin != TalkerIdentity::kAliasFromTalker;
    const auto& alias = keepMadeAlias ? _talker.alias : next.alias;
    if (ext.hasAlias && (alias != _talker.alias || next.specializerPresent != _talker.specializerPresent ||
                         next.aliasSpecializer != _talker.aliasSpecializer)) {
        _talker.alias = alias;
        _talker.specializerPresent = next.specializerPresent;
        _talker.aliasSpecializer = next.aliasSpecializer;
        if (!keepMadeAlias) {
            _talker.aliasOrigin = TalkerIdentity::kAliasFromTalker;
        }
        flags.aliasChanged = true;
    }
    if (ext.hasNodeId && next.nodeId != _talker.nodeId) {
        _talker.nodeId = next.nodeId;
        flags.nodeIdChanged = true;
    }
    if (next.txId != _talker.txId) {
        _talker.txId = next.txId;
        flags.txIdChanged = true;
    }
    _talker.extensionFlags = next.extensionFlags;
    _talker.subChannelTag = next.subChannelTag;
    return true;
}

void InboundRtpProcessor::applyAliasPolicy(ProcessFlags& flags)
{
    if (!isBlank(_talker.alias)) {
        // The origin stays what it was: the talker's own alias, the preset or
        // the one made from the SSRC, until another replaces it.
        if (_aliasSetExternally) {
            _aliasSetExternally = false;
            flags.aliasChanged = true;
        }
        return;
    }
    if (_aliasPolicy == 1) {
        char made[TalkerIdentity::kAliasLength + 1];
        std::snprintf(made, sizeof(made), "SSRC%012X", _ssrc);
        _talker.alias = blankPadded(made);
        _talker.aliasOrigin = TalkerIdentity::kAliasFromSsrc;
        flags.aliasChanged = true;
        _aliasSetExternally = false;
    } else if (_aliasPolicy == 0 && !isBlank(_presetAlias)) {
        _talker.alias = _presetAlias;
        _talker.aliasOrigin = TalkerIdentity::kAliasPreset;
        flags.aliasChanged = true;
        _aliasSetExternally = false;
    } else if (_aliasSetExternally) {
        _aliasSetExternally = false;
        flags.aliasChanged = true;
    }
}

bool InboundRtpProcessor::prepareDecoder(uint16_t payloadType, int& result)
{
    if (_decoder != nullptr && _decoder->getRtpPayloadType() == payloadType) {
        return true;
    }
    // The old codec's packets: the queue they would join is emptied below.
    dropHeld();
    if (_decoder != nullptr) {
        LOGW(_tag, "transmitter has switched codecs, compensating");
        delete _decoder;
        _decoder = nullptr;
    }
    IDecoder* decoder = _codecs.createDecoderForPayloadType(payloadType);
    if (decoder == nullptr) {
        result = kResultNoDecoder;
        return false;
    }
    if (!decoder->start()) {
        delete decoder;
        result = kResultDecoderStartFailed;
        return false;
    }
    _decoder = decoder;
    _decoderCarriesState = decoder->carriesState();
    _buffer.reset();
    return true;
}

size_t InboundRtpProcessor::fillWithPlc(const JitterBuffer::Gap& gap, uint16_t payloadType, int16_t* scratch,
                                        RtpPacket* (&made)[JitterBuffer::kMaxConcealmentPackets],
                                        size_t& producedSamples)
{
    size_t count = 0;
    producedSamples = 0;
    for (uint32_t i = 0; i < gap.count && count < JitterBuffer::kMaxConcealmentPackets; ++i) {
        const auto sequence = static_cast<uint16_t>(gap.firstSequence + i);
        const int64_t samples =
            scratch != nullptr ? _decoder->generatePlc(scratch, RtpPacket::kDecodeScratchSamples) : 0;
        if (samples <= 0) {
            LOGW(_tag, "PLC failed for missing seq %u (produced %d samples)", sequence, static_cast<int>(samples));
            break;
        }
        auto* packet = static_cast<RtpPacket*>(_allocator.allocatePacket(IPooledPacket::kTypeRtp));
        if (packet == nullptr) {
            LOGW(_tag, "cannot allocate RTP packet for PLC seq %u", sequence);
            break;
        }
        const uint32_t timestamp = gap.firstTimestamp + static_cast<uint32_t>(gap.timestampStep) * i;
        if (!packet->setPayload(0, nullptr, 0) ||
            !packet->buildHeader(static_cast<uint8_t>(payloadType), false, _ssrc, sequence, timestamp, nullptr, 0,
                                 0)) {
            packet->releaseToPool();
            LOGW(_tag, "cannot build PLC RTP header for seq %u", sequence);
            break;
        }
        packet->setPcm(scratch, static_cast<uint64_t>(samples));
        made[count++] = packet;
        producedSamples += static_cast<size_t>(samples);
        if (_detailedLog) {
            LOGW(_tag, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", _ssrc, sequence, timestamp,
                 static_cast<int>(samples));
        }
    }
    return count;
}

void InboundRtpProcessor::scanForWatermark(const RtpPacket& packet)
{
    if (_watermarkExtractor == nullptr || packet.samplesRemaining() == 0 || packet.sampleCursor() == nullptr) {
        return;
    }
    LOGD(_tag, "extracting enterprise ID from watermark");
    const WatermarkResult result =
        _watermarkExtractor->extractEnterpriseId(packet.sampleCursor(), static_cast<size_t>(packet.samplesRemaining()));
    LOGD(_tag, "extracted enterprise ID: %u with confidence: %.3f", static_cast<unsigned>(result.enterpriseId),
         result.correlation);
}

void InboundRtpProcessor::recordToTimeline(const ProcessFlags& flags, const RtpPacket& packet)
{
    std::string nodeId;
    const auto setIdentity = [&](bool all) {
        if (all || flags.flagsChanged) {
            _timelineEvent->setFlags(_talker.flags);
        }
        if (all || flags.priorityChanged) {
            _timelineEvent->setPriority(_talker.priority);
        }
        if (all || flags.aliasChanged) {
            _timelineEvent->setAlias(_talker.aliasText());
        }
        if ((all || flags.nodeIdChanged) && Utils::formatGuid(_talker.nodeId.data(), nodeId)) {
            _timelineEvent->setNodeId(nodeId);
        }
    };
    if (_timelineEvent == nullptr) {
        _timelineEvent = _owner.createRxTimelineEvent();
        if (_timelineEvent == nullptr) {
            return;
        }
        setIdentity(true);
        _timelineEvent->setTxId(_talker.txId);
        _timelineEvent->notifyStarted();
    } else if (flags.flagsChanged || flags.priorityChanged || flags.aliasChanged || flags.nodeIdChanged) {
        setIdentity(false);
        _timelineEvent->notifyUpdated();
    }
    if (packet.samplesRemaining() != 0 && packet.sampleCursor() != nullptr) {
        _timelineEvent->addAudio(packet.sampleCursor(), static_cast<size_t>(packet.samplesRemaining()));
    }
}

void InboundRtpProcessor::writeCsvLine(uint64_t now, uint64_t deltaMs, bool marker, uint16_t sequence,
                                       uint32_t timestamp)
{
    if (_csvFile != nullptr) {
        std::fprintf(_csvFile, "%lu,%lu,%f,%d,%u,%u\n", static_cast<unsigned long>(now),
                     static_cast<unsigned long>(deltaMs), _buffer.jitterMs(), marker ? 1 : 0, sequence, timestamp);
        std::fflush(_csvFile);
    }
}

int InboundRtpProcessor::process(const uint8_t* datagram, size_t length, ProcessFlags& flags)
{
    const int sticky = _stickyResult.load(std::memory_order_relaxed);
    if (sticky != 0) {
        return sticky;
    }
    std::lock_guard<std::mutex> hold(_mutex);
    const bool previouslyEnded = _txEnded;
    flags = ProcessFlags{};
    flags.txEnded = previouslyEnded;
    const uint64_t now = nowMs();

    if (_owner.isSourceIgnored(_talker)) {
        _stickyResult.store(kResultIgnoredSource, std::memory_order_relaxed);
        return kResultIgnoredSource;
    }

    // Every length and offset below comes from a header read through a
    // bounds-checked reader; a datagram that does not parse is refused
    // before any of its bytes are trusted.
    RtpHeader header;
    if (datagram == nullptr || RtpHeader::parse(std::span<const uint8_t>(datagram, length), header) !=
                                   RtpParseResult::ok) {
        return kResultNotRtp;
    }

    uint16_t packetTag = 0;
    if (!takeExtension(header, datagram, length, now, packetTag, flags)) {
        _stickyResult.store(kResultIgnoredSource, std::memory_order_relaxed);
        return kResultIgnoredSource;
    }
    if (_priorityOverride > 0 && _priorityOverride != _talker.priority) {
        _talker.priority = static_cast<uint8_t>(_priorityOverride);
        flags.priorityChanged = true;
    }
    applyAliasPolicy(flags);
    if (_txEnded) {
        // The transmission's last words, held for a packet that will not
        // come now, play out with the rest of its queue.
        if (_heldCount != 0) {
            placeAllHeld(now);
        }
        if (!previouslyEnded) {
            // Its very last samples are still in the decoder's resampler;
            // when this packet brings audio of its own, they follow that.
            _endSequence = header.sequence;
            if (header.payloadLength == 0 || packetTag != _subChannel) {
                placeDecoderTail();
            }
        }
        endTimelineEvent();
    }

    if (packetTag != _subChannel) {
        return kResultOtherSubChannel;
    }
    if (header.payloadLength == 0) {
        return kResultNoPayload;
    }

    const uint16_t payloadType = _owner.translateRxPayloadType(header.payloadType);
    _buffer.statusLine("process -");
    int result = kResultOk;
    if (!prepareDecoder(payloadType, result)) {
        return result;
    }

    // A network's copy of a packet already taken in, a packet too late to
    // be played, or one that later packets overtook into a decoder that
    // needs its payloads in order, never reaches the decoder (nor its
    // concealment).
    JitterBuffer::PutResult early;
    if (_buffer.discardBeforeDecode(header.sequence, header.timestamp, header.marker, now, _decoderCarriesState,
                                    early)) {
        writeCsvLine(now, early.arrivalDeltaMs, header.marker, header.sequence, header.timestamp);
        return early.placement == JitterBuffer::Placement::late ? kResultLate : kResultDiscarded;
    }
    bool newTalkSpurt = early.newTalkSpurt;

    if (_heldCount != 0 || static_cast<uint16_t>(_buffer.distanceAfterNewest(header.sequence) - 2) <
                               kMaxHeldPackets) {
        const int dealt = holdIfOutOfOrder(header, payloadType, datagram, length, now, flags);
        if (dealt >= 0) {
            return dealt;
        }
        // Held packets placed just now may have changed the judgement.
        newTalkSpurt = _buffer.wouldStartTalkSpurt(header.sequence, header.timestamp, header.marker);
    }
    if (newTalkSpurt) [[unlikely]] {
        // The last spurt's end must not open this one.
        placeDecoderTail();
    }

    int refused = 0;
    RtpPacket* packet = packetFor(datagram, length, refused);
    if (packet == nullptr) {
        return refused;
    }
    const int placed =
        decodeAndPlace(packet, payloadType, header.sequence, header.timestamp, header.marker, now, false, now, flags);
    if (_heldCount != 0) [[unlikely]] {
        placeHeldInSequence(now);
        // This packet filled the gap just as the hold ran out: what still
        // waits behind another gap waits no longer.
        if (_heldCount != 0 && now >= heldDeadlineMs()) {
            placeAllHeld(now);
        }
    }
    if (_txEnded && static_cast<uint16_t>(_endSequence - header.sequence) <= kMaxHeldPackets) [[unlikely]] {
        // Audio of the ended transmission (the end came with it, or
        // overtook it): nothing follows it in the decoder.
        placeDecoderTail();
    }
    return placed;
}

[[gnu::always_inline]] inline RtpPacket* InboundRtpProcessor::packetFor(const uint8_t* datagram, size_t length, int& refused)
{
    auto* packet = static_cast<RtpPacket*>(_allocator.allocatePacket(IPooledPacket::kTypeRtp));
    if (packet == nullptr) {
        refused = kResultNoPacket;
        return nullptr;
    }
    if (!packet->setBytes(datagram, length)) {
        packet->releaseToPool();
        refused = kResultNotRtp;
        return nullptr;
    }
    return packet;
}

// Inlined: a call here cost an orderly stream some 7 % per packet.
[[gnu::always_inline]] inline int InboundRtpProcessor::decodeAndPlace(RtpPacket* packet, uint16_t payloadType, uint16_t sequence,
                                        uint32_t timestamp, bool marker, uint64_t arrivalMs, bool held, uint64_t now,
                                        ProcessFlags& flags)
{
    RtpPacket* concealment[JitterBuffer::kMaxConcealmentPackets] = {};
    size_t concealed = 0;
    JitterBuffer::Gap gap;
    if (_queueingEnabled && _decoder->supportsPlc() && _plcEnabled &&
        _buffer.concealmentGap(sequence, timestamp, gap)) {
        size_t samples = 0;
        // The decode scratch is free until this packet is decoded below.
        concealed = fillWithPlc(gap, payloadType, packet->decodeScratch(), concealment, samples);
        if (concealed != 0) {
            LOGD(_tag, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu", _ssrc,
                 static_cast<uint16_t>(gap.firstSequence - 1), sequence, concealed, gap.count, samples);
        }
    }
    const std::span<RtpPacket* const> concealmentSpan(concealment, concealed);

    if (packet->decode(_decoder) <= 0 && _decoder->getLastDecodeStatus() != IDecoder::kStatusResamplerEmpty) {
        for (RtpPacket* filler : concealmentSpan) {
            filler->releaseToPool();
        }
        packet->releaseToPool();
        return kResultNothingDecoded;
    }

    scanForWatermark(*packet);

    const JitterBuffer::PutResult placed =
        _buffer.put(packet, sequence, timestamp, marker, arrivalMs, concealmentSpan, _queueingEnabled, held);
    if (!held) {
        writeCsvLine(now, placed.arrivalDeltaMs, marker, sequence, timestamp);
    }
    if (!placed.accepted()) {
        packet->releaseToPool();
        return placed.placement == JitterBuffer::Placement::late ? kResultLate : kResultDiscarded;
    }

    flags.accepted = true;
    if (!held) {
        _lastActivityMs.store(now, std::memory_order_relaxed);
    }
    recordToTimeline(flags, *packet);
    if (placed.queued) {
        _buffer.settle(now);
    } else {
        packet->releaseToPool();
    }
    return kResultOk;
}

int InboundRtpProcessor::holdIfOutOfOrder(const RtpHeader& header, uint16_t payloadType, const uint8_t* datagram,
                                          size_t length, uint64_t now, ProcessFlags& flags)
{
    if (_txEnded) {
        // After the end of a transmission no packet is waited for; what was
        // held still goes in order ahead of this packet.
        placeAllHeld(now);
        return -1;
    }
    for (size_t i = 0; i < _heldCount; ++i) {
        if (_held[i].sequence == header.sequence) {
            JitterBuffer::PutResult copy;
            _buffer.discardCopy(header.sequence, header.timestamp, now, copy);
            writeCsvLine(now, copy.arrivalDeltaMs, header.marker, header.sequence, header.timestamp);
            return kResultDiscarded;
        }
    }
    if (_heldCount != 0 && _buffer.distanceAfterNewest(header.sequence) == 1) {
        // The packet the held ones wait for, even as their time runs out or
        // the last place fills: it goes first and they follow it in turn.
        // Placed as a loss first, they would leave it overtaken, too late
        // for the decoder.
        return -1;
    }
    if (_heldCount == kMaxHeldPackets || (_heldCount != 0 && now >= heldDeadlineMs())) {
        placeAllHeld(now);
    }

    const uint16_t distance = _buffer.distanceAfterNewest(header.sequence);
    if (static_cast<uint16_t>(distance - 2) < kMaxHeldPackets &&
        !_buffer.wouldStartTalkSpurt(header.sequence, header.timestamp, header.marker)) {
        int refused = 0;
        RtpPacket* packet = packetFor(datagram, length, refused);
        if (packet == nullptr) {
            return refused;
        }
        // Long enough for the missing packet to overtake, never longer than
        // the audio queued ahead lasts (a poll that would run short places
        // the held packets at once), and within kMaxHoldMs.  A talker that is
        // only recorded has no audio queued: the frame time alone bounds
        // its hold.  RTP timestamps count 8 units per millisecond.
        const uint32_t step = static_cast<uint32_t>(header.timestamp - _buffer.newestTimestamp()) / distance;
        const uint64_t frameMs = std::clamp<uint64_t>(step / JitterBuffer::kSamplesPerMs, 10, kMaxHoldMs / 2);
        const uint64_t perMs = static_cast<uint64_t>(std::max(1, _codecs.audioRate())) *
                               static_cast<uint64_t>(std::max(1, _codecs.audioChannels())) / 1000;
        const uint64_t aheadMs = _buffer.samplesAvailable() / std::max<uint64_t>(1, perMs);
        const uint64_t holdMs = std::clamp<uint64_t>(aheadMs, 2 * frameMs, kMaxHoldMs);

        size_t at = _heldCount;
        while (at > 0 && static_cast<uint16_t>(_held[at - 1].sequence - _buffer.newestSequence()) > distance) {
            _held[at] = _held[at - 1];
            --at;
        }
        _held[at] =
            HeldPacket{packet, now, now + holdMs, header.timestamp, header.sequence, payloadType, header.marker};
        ++_heldCount;

        JitterBuffer::PutResult arrival;
        _buffer.noteArrival(header.timestamp, now, arrival);
        writeCsvLine(now, arrival.arrivalDeltaMs, header.marker, header.sequence, header.timestamp);
        flags.accepted = true;
        _lastActivityMs.store(now, std::memory_order_relaxed);
        // The talker's identity as of this packet; its audio follows when
        // it is decoded.
        recordToTimeline(flags, *packet);
        return kResultOk;
    }

    // Held packets that do not closely follow this one were waiting for
    // packets before it, or belong to a spurt it ends: they go first.
    for (size_t i = 0; i < _heldCount; ++i) {
        const auto after = static_cast<uint16_t>(_held[i].sequence - header.sequence);
        if (after == 0 || after > kMaxHeldPackets) {
            placeAllHeld(now);
            break;
        }
    }
    return -1;
}

void InboundRtpProcessor::placeHeldInSequence(uint64_t now)
{
    size_t taken = 0;
    while (taken < _heldCount && _buffer.distanceAfterNewest(_held[taken].sequence) == 1) {
        const HeldPacket next = _held[taken++];
        ProcessFlags unchanged;
        decodeAndPlace(next.packet, next.payloadType, next.sequence, next.timestamp, next.marker, next.arrivalMs,
                       true, now, unchanged);
    }
    if (taken != 0) {
        std::move(_held.begin() + static_cast<std::ptrdiff_t>(taken),
                  _held.begin() + static_cast<std::ptrdiff_t>(_heldCount), _held.begin());
        _heldCount -= taken;
    }
}

void InboundRtpProcessor::placeAllHeld(uint64_t now)
{
    const size_t count = _heldCount;
    _heldCount = 0;
    for (size_t i = 0; i < count; ++i) {
        ProcessFlags unchanged;
        decodeAndPlace(_held[i].packet, _held[i].payloadType, _held[i].sequence, _held[i].timestamp,
                       _held[i].marker, _held[i].arrivalMs, true, now, unchanged);
    }
}

void InboundRtpProcessor::placeDecoderTail(bool playedOut)
{
    if (_decoder == nullptr) {
        return;
    }
    // One buffer per thread serves every talker: a flood of short-lived
    // talkers must not leave a tail buffer behind each.  The samples are
    // copied out below before anything else can drain on this thread.
    thread_local std::vector<int16_t> tail(kMaxTailSamples);
    const size_t count = _decoder->drainResampler(tail.data(), tail.size());
    if (count == 0) {
        return;
    }
    // Played later than the audio it ends, it would be a stale fragment:
    // with nothing of that audio left to hear it is dropped, unless that
    // audio has only just been heard to its end.
    if (_queueingEnabled && !_buffer.extendNewestAudio(tail.data(), count) && playedOut) {
        auto* holder = static_cast<RtpPacket*>(_allocator.allocatePacket(IPooledPacket::kTypeRtp));
        if (holder != nullptr) {
            holder->setPcm(tail.data(), count);
            if (!_buffer.playNextOnItsOwn(holder)) {
                holder->releaseToPool();
            }
        }
    }
    if (_timelineEvent != nullptr) {
        _timelineEvent->addAudio(tail.data(), count);
    }
}

void InboundRtpProcessor::dropHeld()
{
    for (size_t i = 0; i < _heldCount; ++i) {
        _held[i].packet->releaseToPool();
    }
    _heldCount = 0;
}

uint64_t InboundRtpProcessor::heldDeadlineMs() const
{
    uint64_t deadline = UINT64_MAX;
    for (size_t i = 0; i < _heldCount; ++i) {
        deadline = std::min(deadline, _held[i].deadlineMs);
    }
    return deadline;
}

bool InboundRtpProcessor::getSettings(bool* muted, int32_t* leftPercent, int32_t* rightPercent,
                                      int32_t* gainPercent)
{
    return _owner.getTalkerAudioSettings(*this, muted, leftPercent, rightPercent, gainPercent);
}

size_t InboundRtpProcessor::pollSourceAudio(int16_t* buffer, size_t count, bool mixInto)
{
    size_t produced = 0;
    bool drained = false;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        const uint64_t now = nowMs();
        // The packet the held ones wait for is due once a playing queue
        // cannot cover this poll: it is lost, and they must play after its
        // concealment.  A buffering queue plays nothing, so they may wait on.
        if (_heldCount != 0 && (now >= heldDeadlineMs() ||
                                (_buffer.isReleased() && _buffer.samplesAvailable() < count))) {
            placeAllHeld(now);
        }
        // A talker that falls silent sends no end and nothing that would
        // push the end of its stream out of the decoder's converter: its
        // last words end where its queue plays out.  Where a late packet
        // comes after all, the queue underruns anyway; the converter then
        // finishes what it was playing and the late packet starts afresh.
        if (_heldCount == 0 && _buffer.isPlayingOutWithoutSuccessor(count)) [[unlikely]] {
            placeDecoderTail(true);
        }
        JitterBuffer::PlayoutControl control;
        control.silenced = _silenced;
        control.localRxMute = _localRxMute;
        control.forward = _forwardToGroup || _polledAudioTap != nullptr ? &_forwarder : nullptr;
        produced = _buffer.poll(buffer, count, mixInto, now, control);
        if (_drainPending && _buffer.isDrained()) {
            _drainPending = false;
            drained = true;
        }
    }
    if (drained) {
        _owner.onInboundRtpProcessorDrained(_ssrc);
    }
    return produced;
}

void InboundRtpProcessor::setAlias(const char* text)
{
    std::lock_guard<std::mutex> hold(_mutex);
    _talker.alias = blankPadded(text);
    _talker.aliasOrigin = TalkerIdentity::kAliasFromTalker;
    _aliasSetExternally = true;
}

void InboundRtpProcessor::resurrect()
{
    std::lock_guard<std::mutex> hold(_mutex);
    resetTalker();
    _txEnded = false;
    // A drain still owed belongs to the transmission that ended before the
    // talker was retired; kept, it would report the new transmission drained
    // at its first underrun and retire a talker that is still talking.
    _drainPending = false;
    if (_heldCount != 0) {
        placeAllHeld(nowMs());
    }
    placeDecoderTail();
    _buffer.resurrect();
    _silenced = false;
    endTimelineEvent();
}

void InboundRtpProcessor::onTransitionedToZombieState()
{
    std::lock_guard<std::mutex> hold(_mutex);
    _buffer.statusLine("onTransitionedToZombieState");
    endTimelineEvent();
}

bool InboundRtpProcessor::isInactive(uint64_t nowMs, uint64_t k) const
{
    const uint64_t lastActivity = _lastActivityMs.load(std::memory_order_relaxed);
    uint64_t limit = 0;
    uint64_t reference = lastActivity;
    if (_signalledTalker.load(std::memory_order_relaxed)) {
        limit = k * static_cast<uint64_t>(std::max(0, _profile.signalledInboundProcessorInactivityMs));
        const uint64_t txStart = _txStartMs.load(std::memory_order_relaxed);
        if (lastActivity == 0 && txStart != 0) {
            reference = txStart;
        }
    } else {
        limit = k * static_cast<uint64_t>(std::max(0, _profile.inboundProcessorInactivityMs));
    }
    return nowMs > reference && nowMs - reference > limit;
}

bool InboundRtpProcessor::hasExpired(uint64_t nowMs)
{
    if (!isInactive(nowMs, 1)) {
        return false;
    }
    std::lock_guard<std::mutex> hold(_mutex);
    // A talker silent this long sends no packet its held ones could wait
    // for, nor any that would push its last samples out of the decoder.
    if (_heldCount != 0) {
        placeAllHeld(nowMs);
    }
    placeDecoderTail();
    if (_buffer.samplesInQueue() == 0 || !_addedToSpeaker) {
        return true;
    }
    if (_buffer.isReleased()) {
        if (isInactive(nowMs, 5)) {
            LOGD(_tag, "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
            return true;
        }
        return false;
    }
    if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd) {
        // Let the talker's last words play out before the group retires it.
        _buffer.release("queue not released but no recent activity - forcing queue release");
        return false;
    }
    return true;
}

void InboundRtpProcessor::logStats()
{
    std::lock_guard<std::mutex> hold(_mutex);
    _buffer.logStats();
}

#define IRP_SETTER(name, member, type)                                                                             \
    void InboundRtpProcessor::name(type value)                                                                     \
    {                                                                                                              \
        std::lock_guard<std::mutex> hold(_mutex);                                                                  \
        member = value;                                                                                            \
    }
IRP_SETTER(setQueueingEnabled, _queueingEnabled, bool)
IRP_SETTER(setForwardToGroup, _forwardToGroup, bool)
IRP_SETTER(setSubChannel, _subChannel, uint16_t)
IRP_SETTER(setPriorityOverride, _priorityOverride, int32_t)
IRP_SETTER(setAliasPolicy, _aliasPolicy, int32_t)
IRP_SETTER(setAddedToSpeaker, _addedToSpeaker, bool)
IRP_SETTER(setSilenced, _silenced, bool)
IRP_SETTER(setLocalRxMute, _localRxMute, bool)
IRP_SETTER(setPolledAudioTap, _polledAudioTap, IPolledAudioSink*)
#undef IRP_SETTER

void InboundRtpProcessor::setPresetAlias(const char* alias)
{
    std::lock_guard<std::mutex> hold(_mutex);
    _presetAlias = blankPadded(alias);
}

TalkerIdentity InboundRtpProcessor::talker()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _talker;
}

bool InboundRtpProcessor::txEnded()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _txEnded;
}

bool InboundRtpProcessor::isAddedToSpeaker()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _addedToSpeaker;
}

bool InboundRtpProcessor::isSilenced()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _silenced;
}

bool InboundRtpProcessor::isLocalRxMuted()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _localRxMute;
}

JitterBuffer::Stats InboundRtpProcessor::stats()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _buffer.stats();
}

uint64_t InboundRtpProcessor::samplesInQueue()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _buffer.samplesInQueue();
}

bool InboundRtpProcessor::isReleased()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _buffer.isReleased();
}
