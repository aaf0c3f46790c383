// A group's send paths: encoded audio of its transmissions (packetised,
// sealed and paced by the smoothing tick), the trailer of a transmission,
// application data (blobs, raw payloads and RTP chosen by the application),
// and the single exit every outbound packet takes.  Main queue only.
#include "engine/groups/Group.hpp"

#include <cinttypes>
#include "engine/relay/Leaf.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "crypto/Digests.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "runtime/ImpairmentTable.hpp"
#include "config/EnginePolicy.hpp"

#include "engine/groups/GroupTxTimer.hpp"
#include "engine/groups/GroupTxWire.hpp"
#include "engine/groups/GroupWire.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/net/IDatagramSocketConnection.hpp"
#include "runtime/Logger.hpp"
#include "runtime/PCapper.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/utils/Guid.hpp"

#include "config/BlobInfo.hpp"
#include "config/ConfigurationJson.hpp"

#include <nlohmann/json.hpp>

namespace
{

// Frees a caller's buffer on every path out of a send operation.
struct OwnedInput
{
    uint8_t* buffer;
    bool owned;
    ~OwnedInput()
    {
        if (owned)
            delete[] buffer;
    }
};

constexpr int kRtpPacketType = 0;
constexpr int kBlobPacketType = 1;

using GroupEvent = void (IGroupNotifications::*)(const char*, const char*);

// One send operation's outcome: logs a refusal and reports "failed", or
// reports "sent"; silent when the group's packet events are off or the send
// is the group's own.
struct SendReport
{
    IGroupNotifications* notifications;  // null: nothing is reported
    const std::string& id;
    std::string params;
    GroupEvent sentEvent;
    GroupEvent failedEvent;

    // text null: the step already logged its own message.
    void failed(const char* text, bool fatal = false) const
    {
        if (text != nullptr && fatal)
            LOGF(Group::kTag, "%s", text);
        else if (text != nullptr)
            LOGE(Group::kTag, "%s", text);
        if (notifications != nullptr)
            (notifications->*failedEvent)(id.c_str(), params.c_str());
    }
    void sent() const
    {
        if (notifications != nullptr)
            (notifications->*sentEvent)(id.c_str(), params.c_str());
    }
};

} // namespace

std::string Group::makeParamsJson(const std::string& json) const
{
    nlohmann::json out = nlohmann::json::object();
    // No JSON (a datagram forwarded to a bridge target) is no parameters,
    // not broken ones: a warning each would flood the log at traffic rate.
    nlohmann::json params = nullptr;
    if (!json.empty()) {
        params = nlohmann::json::parse(json, nullptr, false);
        // Writing the parameters back out recurses once per level, so a
        // host's value nested past what a free value may hold is refused
        // like one that does not parse.
        if (params.is_discarded() || !ConfigurationObjects::nestingWithin(params, ConfigurationObjects::kMaxFreeValueDepth)) {
            LOGW(kTag, "Failed to parse pszJsonParams as JSON: %s", json.c_str());
            params = nullptr;
        }
    }
    out["params"] = std::move(params);
    return out.dump();
}

bool Group::sealOutbound(IPooledPacket* packet)
{
    if (_crypto.encryptor == nullptr)
        return true;
    if (packet->transform(_crypto.encryptor.get(), _txCryptoBuffer))
        return true;
    LOGE(kTag, "encryption failure");
    _txEncryptionFailures += 1;
    _txTraffic.errors += 1;
    packet->releaseToPool();
    return false;
}

// ---- The smoothing tick -------------------------------------------------------

void Group::startTxTimer()
{
    ++_txTimerUsers;
    armTxTimer();
}

// Registers the tick when it has users and an interval; a bridged
// transmitter may take its user before its encoder has set the interval.
void Group::armTxTimer()
{
    if (_txTimerUsers <= 0 || _txTimerPeriodNs != 0 || _services == nullptr || _rtpEncoding.smoothingTxMs <= 0)
        return;
    if (_txSmoothingTimerNotification == nullptr)
        _txSmoothingTimerNotification = std::make_unique<TxSmoothingTimerNotification>(*this);
    _txTimerPeriodNs = static_cast<uint64_t>(_rtpEncoding.smoothingTxMs * 1000000.0);
    LOGD(kTag, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _rtpEncoding.smoothingTxMs);
    _services->registerForHighResolutionTimer(_txSmoothingTimerNotification.get(), _txTimerPeriodNs);
    // A transmission's packets leave from the main queue, at this tick or as
    // they are encoded: while it lasts, a busy machine must not hold the
    // queue off its core between the clock's tick and the send.
    if (_taskExecutor != nullptr) {
        _taskExecutor->holdRealTime();
        _txRealTimeHeld = _taskExecutor;
    }
}

void Group::stopTxTimer()
{
    if (_txTimerUsers > 0)
        --_txTimerUsers;
    if ((_txTimerUsers > 0 && !_leaving) || _txTimerPeriodNs == 0 || _services == nullptr)
        return;
    LOGD(kTag, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _id.c_str(),
         static_cast<double>(_txTimerPeriodNs) / 1000000.0);
    _services->unregisterFromHighResolutionTimer(_txSmoothingTimerNotification.get(), _txTimerPeriodNs);
    _txTimerPeriodNs = 0;
    if (_txRealTimeHeld != nullptr) {
        _txRealTimeHeld->releaseRealTime();
        _txRealTimeHeld = nullptr;
    }
}

void Group::onTxSmoothingTick()
{
    if (!_bridgingTransmitters.empty())
        runBridgingTransmitters();
    if (_smoothingQueue.empty()) {
        if (!_smoothingStreamRunning)
            return;
        // A muted transmission (or one past its time limit) sends no frames
        // by choice: nothing is late, and what is spoken after it must be
        // paced from scratch, not burst out against these ticks.
        if (_txMuted || !_txAudioEnabled) {
            _smoothingStreamRunning = false;
            _smoothingOwedTicks = 0;
            return;
        }
        if (_smoothingOwedTicks < kMaxSmoothingCatchUpTicks) {
            ++_smoothingOwedTicks;
        } else {
            _smoothingStreamRunning = false;
            _smoothingOwedTicks = 0;
        }
        return;
    }
    // This tick's packet, then one for each tick that found nothing to send.
    sendPacket(_smoothingQueue.pop(), true, true);
    _smoothingStreamRunning = true;
    while (_smoothingOwedTicks > 0 && !_smoothingQueue.empty()) {
        --_smoothingOwedTicks;
        sendPacket(_smoothingQueue.pop(), true, true);
    }
}

void Group::flushSmoothingQueue()
{
    _smoothingStreamRunning = false;
    _smoothingOwedTicks = 0;
    int flushed = 0;
    while (!_smoothingQueue.empty()) {
        sendPacket(_smoothingQueue.pop(), true, false);
        ++flushed;
    }
    LOGD(kTag, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), _id.c_str(), flushed);
}

// ---- Encoded audio --------------------------------------------------------------

void Group::onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered, int)
{
    if (_services == nullptr) {
        return;
    }
    IPooledPacket* packet = _services->allocateGroupPacket(kRtpPacketType);
    if (packet == nullptr && !_txMuted && _txAudioEnabled) {
        // The frame is lost, but the stream moves on as if it went out: the
        // sequence gap tells receivers audio is missing, where a continuous
        // stream would hide it.
        ++_txFramesDropped;
        if (overloadLogDue(nowMs(), _lastTxDropLogTs)) {
            LOGF(kTag, "cannot allocate outbound rtp packet");
            if (_txFramesDropped > 1) {
                LOGW(kTag, "{%p} %s %" PRIu64 " transmit frames dropped so far", static_cast<void*>(this),
                     _id.c_str(), _txFramesDropped);
            }
        }
        _extensionSchedule.next();
        advanceTxRtpState(samplesCovered);
        return;
    }
    const bool carry = _extensionSchedule.next() && _headerExtensionLength > 0;
    if (_txMuted || !_txAudioEnabled) {
        // A muted transmission still gets frames when its encoder is shared
        // with another target; they go nowhere and the stream starts over
        // once it is unmuted.
        if (packet != nullptr) {
            packet->releaseToPool();
        }
        restartTxStream();
        return;
    }
    auto* rtp = static_cast<RtpPacket*>(packet);
    const size_t extLength = carry ? _headerExtensionLength : 0;
    if (!rtp->setPayload(extLength, frame, frameBytes) ||
        !rtp->buildHeader(static_cast<uint8_t>(_rtpEncoding.payloadType), _rtpState.marker != 0, _rtpState.ssrc,
                          _rtpState.sequence, _rtpState.timestamp, carry ? _headerExtension.data() : nullptr,
                          extLength, RtpHeaderExtension::kProfile)) {
        LOGE(kTag, "cannot build outbound rtp packet");
        packet->releaseToPool();
        return;
    }
    if (!sealOutbound(packet))
        return;
    advanceTxRtpState(samplesCovered);
    queueOrSendPacket(packet, true, true, true);
}

void Group::restartTxStream()
{
    _rtpState.marker = 1;
    _rtpState.sequence = 1;
    _rtpState.timestamp = 1;
}

void Group::advanceTxRtpState(size_t samplesCovered)
{
    const auto& audio = _services->groupPolicy().audio;
    _rtpState.marker = 0;
    _rtpState.sequence = static_cast<uint16_t>(_rtpState.sequence + 1);
    _rtpState.timestamp += GroupTxWire::timestampStep(samplesCovered, _rtpEncoding.tsMultiplier,
                                                      static_cast<uint32_t>(audio.internalRate),
                                                      static_cast<uint32_t>(audio.internalChannels));
}

void Group::sendTxTrailer()
{
    if (_trailerBurstRemaining <= 0)
        return;
    if (_headerExtensionLength >= 2)
        _headerExtension[1] |= static_cast<uint8_t>(RtpHeaderExtension::kFlagEnd);
    while (_trailerBurstRemaining > 0) {
        --_trailerBurstRemaining;
        IPooledPacket* packet = _services != nullptr ? _services->allocateGroupPacket(kRtpPacketType) : nullptr;
        if (packet == nullptr) {
            LOGF(kTag, "cannot allocate outbound rtp packet for TX trailer");
            return;
        }
        auto* rtp = static_cast<RtpPacket*>(packet);
        if (!rtp->setPayload(_headerExtensionLength, nullptr, 0) ||
            !rtp->buildHeader(static_cast<uint8_t>(_rtpEncoding.payloadType), _rtpState.marker != 0, _rtpState.ssrc,
                              _rtpState.sequence, _rtpState.timestamp,
                              _headerExtensionLength > 0 ? _headerExtension.data() : nullptr, _headerExtensionLength,
                              RtpHeaderExtension::kProfile)) {
            packet->releaseToPool();
            return;
        }
        if (!sealOutbound(packet))
            return;
        queueOrSendPacket(packet, true, true, false);
        _rtpState.sequence = static_cast<uint16_t>(_rtpState.sequence + 1);
        _rtpState.marker = 0;
    }
}

// ---- The single exit ------------------------------------------------------------

bool Group::queueOrSendPacket(IPooledPacket* packet, bool media, bool mayQueue, bool rangerEligible)
{
    if (mayQueue && smoothingActive()) {
        _smoothingQueue.push(packet);
        return true;
    }
    return sendPacket(packet, media, rangerEligible);
}

bool Group::sendPacket(IPooledPacket* packet, bool media, bool rangerEligible)
{
    const int32_t loss =
        ImpairmentTable::lossPercentage(_configuration.txImpairment.lossPercentage, true, _impairmentName.c_str());
    if (loss > 0 && static_cast<int32_t>(Crypto::randomU32() % 100) < loss) {
        // The impairment plays a network that loses the packet after it
        // left: to the sender it went out.
        LOGW(kTag, "enforced tx loss impairment - dropping packet");
        packet->releaseToPool();
        return true;
    }
    const int32_t jitter =
        ImpairmentTable::jitterMs(_configuration.txImpairment.jitterMs, true, _impairmentName.c_str());
    if (jitter > 0) {
        const uint32_t delayMs = Crypto::randomU32() % static_cast<uint32_t>(jitter);
        if (delayMs != 0) {
            LOGW(kTag, "enforced tx jitter impairment - delay for %ums", delayMs);
            timespec wait{static_cast<time_t>(delayMs / 1000), static_cast<long>(delayMs % 1000) * 1000000L};
            while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
            }
        }
    }
    const auto& ranger = _configuration.rangerPackets;
    if (rangerEligible && ranger.count > 0 && ranger.hangTimerSecs > 0 &&
        nowMs() - _lastRangerPacketTs >= static_cast<uint64_t>(ranger.hangTimerSecs) * 1000u) {
        LOGI(kTag, "sending %d ranger packets", ranger.count);
        for (int i = 0; i < ranger.count; ++i) {
            IPooledPacket* keepAlive = _services != nullptr ? _services->allocateGroupPacket(kBlobPacketType) : nullptr;
            if (keepAlive == nullptr) {
                LOGF(kTag, "cannot allocate ranger blob packet");
                break;
            }
            keepAlive->assign(GroupWire::kRangerPacket, GroupWire::kRangerPacketBytes);
            sendPacket(keepAlive, media, false);
        }
    }
    _lastRangerPacketTs = nowMs();
    // Only what a transport takes counts as sent: a group that was never
    // joined or has left, or whose relay streams never got a token, has
    // none, and its packets must not show as traffic that went out.
    const bool relayed =
        _txConnection == nullptr && std::any_of(_leafRegistrations.begin(), _leafRegistrations.end(),
                                                [](const LeafRegistration& r) { return r.token != 0; });
    if (_txConnection == nullptr && !relayed && !_txIntoBlackhole) {
        if (!_leafRegistrations.empty())
            noteTokenlessStreams(true);
        packet->releaseToPool();
        countTxPacketWithoutTransport();
        return false;
    }
    // The relay links take a copy, made before the packet is counted: a
    // packet that gets none never leaves, and must not show as sent.
    ReferencedBuffer* relayCopy = nullptr;
    if (relayed) {
        relayCopy = _services != nullptr ? _services->allocateInboundPacketBuffer(packet->data(), packet->size())
                                         : nullptr;
        if (relayCopy == nullptr) {
            packet->releaseToPool();
            countTxRelayCopyDrop();
            return false;
        }
    }
    _txTraffic.packets += 1;
    _txTraffic.bytes += packet->size();
    if (_services != nullptr && _services->logAllTraffic())
        dumpPacket("TX", packet->data(), packet->size());
    if (_txPacketCapturer != nullptr)
        _txPacketCapturer->write(packet->data(), packet->size());
    if (_txConnection != nullptr) {
        _txConnection->sendPacket(packet);
        noteTokenlessStreams(false);
        return true;
    }
    // The relay links send their copy; a group on the black hole sends
    // nowhere, as it was set up to.
    packet->releaseToPool();
    if (relayCopy != nullptr)
        sendToLeafStreams(relayCopy, media);
    return true;
}

void Group::countTxPacketWithoutTransport()
{
    ++_txPacketsWithoutTransport;
    _txTraffic.errors += 1;
    if (overloadLogDue(nowMs(), _lastTxNoTransportLogTs)) {
        LOGW(kTag, "{%p} %s has no transport for an outbound packet, %" PRIu64 " dropped so far",
             static_cast<void*>(this), _id.c_str(), _txPacketsWithoutTransport);
    }
}

bool Group::overloadLogDue(uint64_t now, uint64_t& lastLogTs)
{
    if (lastLogTs != 0 && now - lastLogTs < kOverloadLogIntervalMs) {
        return false;
    }
    lastLogTs = now == 0 ? 1 : now;
    return true;
}

void Group::countTxRelayCopyDrop()
{
    ++_txRelayCopiesDropped;
    _txTraffic.errors += 1;
    if (overloadLogDue(nowMs(), _lastTxRelayDropLogTs)) {
        LOGW(kTag, "{%p} %s cannot copy an outbound packet for the relay links, %" PRIu64 " dropped so far",
             static_cast<void*>(this), _id.c_str(), _txRelayCopiesDropped);
    }
}

void Group::sendToLeafStreams(ReferencedBuffer* buffer, bool media)
{
    // One copy serves every stream: each link takes its own reference for as
    // long as its message is queued.
    bool tokenless = false;
    for (const LeafRegistration& registration : _leafRegistrations) {
        if (registration.token == 0) {
            tokenless = true;
            continue;
        }
        registration.leaf->sendStreamBlob(registration.token, buffer, media);
    }
    buffer->release();
    noteTokenlessStreams(tokenless);
}

void Group::noteTokenlessStreams(bool tokenless)
{
    // A stream waits for its token as long as the relay takes to answer the
    // registration, or for good when the relay refuses it: a warning per
    // packet and stream would be fifty lines a second of one fact.
    if (!tokenless) {
        if (_tokenlessStreamLog.failing()) {
            LOGI(kTag, "{%p} %s: media no longer meets a relay stream without its token (%" PRIu64
                       " more packets since the last report)",
                 static_cast<void*>(this), _id.c_str(), _tokenlessStreamLog.success());
        }
        return;
    }
    uint64_t unreported = 0;
    if (!_tokenlessStreamLog.failure(static_cast<int64_t>(nowMs()), unreported))
        return;
    if (unreported == 0)
        LOGW(kTag, "cannot send media, stream token = 0");
    else
        LOGW(kTag, "cannot send media, stream token = 0 (%" PRIu64 " more since the last report)", unreported);
}

void Group::sendBlob(uint8_t* buffer, size_t size, const std::string& blobInfoJson, bool ownsBuffer, bool force)
{
    OwnedInput input{buffer, ownsBuffer};
    const bool reported = !force && packetEventsEnabled();
    const SendReport report{reported ? _notifications : nullptr, _id, reported ? makeParamsJson(blobInfoJson) : std::string(),
                            &IGroupNotifications::onGroupBlobSent, &IGroupNotifications::onGroupBlobSendFailed};
    const bool audio = type() == kTypeAudio;
    if (!audio && type() != kTypePresence) {
        report.failed("failed to send blob  - not an audio or presence group");
        return;
    }
    ConfigurationObjects::BlobInfo info;
    info.deserialize(blobInfoJson);

    std::array<uint8_t, GroupWire::kBlobHeaderBytes> header{};
    std::array<uint8_t, 16> target{};
    const bool hasTarget = !info.target.empty() && Utils::stringToGuid(info.target.c_str(), target.data());
    GroupTxWire::writeBlobHeader(static_cast<uint8_t>(info.payloadType & 0xFF),
                                 _services != nullptr ? _services->nodeIdBytes() : nullptr,
                                 hasTarget ? target.data() : nullptr, header);
    if (info.txnTimeoutSecs > 0) {
        if (info.target.empty()) {
            report.failed("failed to send blob - transaction in effect but no target");
            return;
        }
        if (info.txnId.empty()) {
            report.failed("failed to send blob - transaction in effect but no transaction ID");
            return;
        }
    }
    if (audio && !RtpHeader::carriesPayloadType(info.rtpHeader.pt)) {
        report.failed("invalid payload type");
        return;
    }
    // Refused before a packet is built: a datagram that cannot leave would
    // otherwise be reported as sent and then fail in the socket.
    if (!GroupTxWire::blobFits(audio, size, _crypto.encryptor != nullptr)) {
        report.failed("failed to send blob - blob is too large for one datagram");
        return;
    }
    if (buffer == nullptr)
        size = 0;
    IPooledPacket* packet = nullptr;
    if (audio) {
        packet = _services != nullptr ? _services->allocateGroupPacket(kRtpPacketType) : nullptr;
        if (packet == nullptr) {
            report.failed("cannot allocate outbound rtp packet", true);
            return;
        }
        auto* rtp = static_cast<RtpPacket*>(packet);
        if (!rtp->setPayload(header.size(), buffer, size)) {
            packet->releaseToPool();
            report.failed("blob buildSkeleton failure");
            return;
        }
        if (!rtp->buildHeader(static_cast<uint8_t>(info.rtpHeader.pt), info.rtpHeader.marker, info.rtpHeader.ssrc,
                              info.rtpHeader.seq, info.rtpHeader.ts, header.data(), header.size(),
                              GroupWire::kBlobProfile)) {
            packet->releaseToPool();
            report.failed("blob buildHeader failure");
            return;
        }
    } else {
        packet = _services != nullptr ? _services->allocateGroupPacket(kBlobPacketType) : nullptr;
        if (packet == nullptr) {
            report.failed("cannot allocate outbound blob packet", true);
            return;
        }
        // assign copies one contiguous datagram; blobs are rare enough that
        // joining header and body in a scratch is cheaper than a wider
        // packet interface.
        std::vector<uint8_t> datagram(header.begin(), header.end());
        if (size > 0)
            datagram.insert(datagram.end(), buffer, buffer + size);
        packet->assign(datagram.data(), datagram.size());
    }
    if (!sealOutbound(packet)) {
        report.failed(nullptr);
        return;
    }
    if (queueOrSendPacket(packet, audio, false, true))
        report.sent();
    else
        report.failed(nullptr);
}

void Group::sendRtp(uint8_t* buffer, size_t size, const std::string& rtpHeaderJson, bool ownsBuffer)
{
    OwnedInput input{buffer, ownsBuffer};
    const bool reported = packetEventsEnabled();
    const SendReport report{reported ? _notifications : nullptr, _id, reported ? makeParamsJson(rtpHeaderJson) : std::string(),
                            &IGroupNotifications::onGroupRtpSent, &IGroupNotifications::onGroupRtpSendFailed};
    if (type() != kTypeAudio) {
        report.failed("failed to send rtp - not an audio group");
        return;
    }
    ConfigurationObjects::RtpHeader header;
    if (!header.deserialize(rtpHeaderJson)) {
        report.failed("failed to send rtp - cannot deserialize json");
        return;
    }
    if (!RtpHeader::carriesPayloadType(header.pt)) {
        report.failed("invalid payload type");
        return;
    }
    IPooledPacket* packet = _services != nullptr ? _services->allocateGroupPacket(kRtpPacketType) : nullptr;
    if (packet == nullptr) {
        report.failed("cannot allocate outbound rtp packet", true);
        return;
    }
    auto* rtp = static_cast<RtpPacket*>(packet);
    if (!rtp->setPayload(0, buffer, buffer != nullptr ? size : 0)) {
        packet->releaseToPool();
        report.failed("send rtp buildSkeleton failure");
        return;
    }
    if (!rtp->buildHeader(static_cast<uint8_t>(header.pt), header.marker, header.ssrc, header.seq, header.ts,
                          nullptr, 0, 0)) {
        packet->releaseToPool();
        report.failed("send rtp buildHeader failure");
        return;
    }
    if (!sealOutbound(packet)) {
        report.failed(nullptr);
        return;
    }
    if (queueOrSendPacket(packet, true, false, true))
        report.sent();
    else
        report.failed(nullptr);
}

void Group::sendRaw(uint8_t* buffer, size_t size, const std::string& json, bool ownsBuffer, bool force)
{
    OwnedInput input{buffer, ownsBuffer};
    const bool reported = packetEventsEnabled();
    const SendReport report{reported ? _notifications : nullptr, _id, reported ? makeParamsJson(json) : std::string(),
                            &IGroupNotifications::onGroupRawSent, &IGroupNotifications::onGroupRawSendFailed};
    if (!force && type() != kTypeRaw) {
        report.failed("failed to send raw  - not a raw group");
        return;
    }
    IPooledPacket* packet = _services != nullptr ? _services->allocateGroupPacket(kBlobPacketType) : nullptr;
    if (packet == nullptr) {
        report.failed("cannot allocate outbound packet", true);
        return;
    }
    if (buffer == nullptr)
        size = 0;
    packet->assign(size > 0 ? buffer : nullptr, size);
    if (!sealOutbound(packet)) {
        report.failed(nullptr);
        return;
    }
    if (sendPacket(packet, false, false))
        report.sent();
    else
        report.failed(nullptr);
}

void Group::forwardRaw(const uint8_t* data, size_t size)
{
    // The packet takes a copy and the buffer is not handed over, so the
    // receive path's bytes are only read.
    sendRaw(const_cast<uint8_t*>(data), size, std::string(), false, true);
}
