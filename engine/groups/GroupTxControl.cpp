// A group's transmit control: beginning, re-beginning and ending a
// transmission, and the two questions the audio input asks of a capture
// target.  Main queue only.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "engine/devices/AudioInput.hpp"
#include "engine/groups/GroupTasks.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "config/EnginePolicy.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/LogTrace.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TimerManager.hpp"
#include "runtime/utils/Guid.hpp"

#include "config/EnginePolicy.hpp"
#include "config/GroupTransmit.hpp"

#include <nlohmann/json.hpp>

namespace
{

using TxDetail = ConfigurationObjects::GroupTxDetail;

// A half-duplex group stays busy this long after the last audio it heard.
constexpr uint64_t kNonFdxHangMs = 750;
// A transmission resumed after this long starts a new RTP stream.
constexpr uint64_t kRtpIdleResetMs = 29999;

// Numbers every transmission of every group (and engine) in the process, so
// a number outlives the group that used it: a group deleted and created
// again under the same id never begins one with a number already handed out.
std::atomic<uint64_t> g_transmissionsBegun{0};

// "priority" as transmissions have always read it: a boolean or an integer
// gives its low 8 bits, a floating-point number is truncated, anything else 0.
uint8_t readPriority(const nlohmann::json& j)
{
    const auto found = j.find("priority");
    if (found == j.end())
        return 0;
    if (found->is_boolean())
        return found->get<bool>() ? 1 : 0;
    if (found->is_number_integer() || found->is_number_unsigned())
        return static_cast<uint8_t>(found->get<int64_t>() & 0xFF);
    if (found->is_number_float())
        return static_cast<uint8_t>(static_cast<int64_t>(found->get<double>()) & 0xFF);
    return 0;
}

} // namespace

uint64_t Group::nowMs() const
{
    return _services != nullptr ? _services->groupNowMs() : 0;
}

void Group::failTx(TxDetail& detail, int32_t status, const char* message, char level)
{
    detail.status = status;
    if (message != nullptr)
        logTxRefusal(message, level);
    if (_notifications != nullptr)
        _notifications->onGroupTxFailed(_id.c_str(), detail.serialize(-1).c_str());
}

void Group::logTxRefusal(const char* message, char level)
{
    // A host whose speech waits for a busy group retries its begin until
    // the group frees up, tens of times per collision: each refusal is
    // still reported to it, but logged once per run with a count.
    if (_txRefusalLog.failing() && std::strcmp(_txRefusalMessage, message) != 0)
        endTxRefusals();
    uint64_t unreported = 0;
    if (!_txRefusalLog.failure(static_cast<int64_t>(nowMs()), unreported))
        return;
    _txRefusalMessage = message;
    if (unreported == 0) {
        if (level == 'e')
            LOGE(kTag, "%s", message);
        else
            LOGW(kTag, "%s", message);
    } else if (level == 'e') {
        LOGE(kTag, "%s (%" PRIu64 " more since the last report)", message, unreported);
    } else {
        LOGW(kTag, "%s (%" PRIu64 " more since the last report)", message, unreported);
    }
}

void Group::endTxRefusals()
{
    if (!_txRefusalLog.failing())
        return;
    const uint64_t unreported = _txRefusalLog.success();
    LOGI(kTag, "{%p} %s: begins no longer refused with '%s' (%" PRIu64 " more since the last report)",
         static_cast<void*>(this), _id.c_str(), _txRefusalMessage, unreported);
}

bool Group::beginTx(int32_t priority, uint32_t flags)
{
    // A plain begin starts muted when the engine policy asks for it; an
    // advanced begin carries its own "muted".
    ConfigurationObjects::AdvancedTxParams params;
    params.flags = static_cast<uint16_t>(flags);
    params.priority = static_cast<uint8_t>(priority);
    params.alias = _configuration.alias;
    params.muted = _services != nullptr && _services->groupPolicy().audio.muteTxOnTx;
    nlohmann::json j = params;
    return beginTxAdvanced(j.dump(), false);
}

bool Group::beginTxAdvanced(const std::string& jsonParams, bool reBegin)
{
    const bool transmitting = beginOrChangeTx(jsonParams, reBegin);
    if (transmitting)
        endTxRefusals();
    return transmitting;
}

bool Group::beginOrChangeTx(const std::string& jsonParams, bool reBegin)
{
    TxDetail detail;
    detail.id = _id;
    if (type() != kTypeAudio) {
        failTx(detail, TxDetail::txsNotAnAudioGroup, "failed to begin tx - not an audio group", 'w');
        return false;
    }
    if (reBegin && !_transmitting) {
        failTx(detail, TxDetail::txsReBeginWithoutTransmission, "failed to rebegin tx - not already transmitting",
               'w');
        return false;
    }
    if (!reBegin && _transmitting) {
        detail.status = TxDetail::txsAlreadyTransmitting;
        detail.localPriority = _currentTxParams.priority;
        detail.txId = _currentTxParams.txId;
        LOGW(kTag, "already transmitting");
        if (_notifications != nullptr)
            _notifications->onGroupTxStarted(_id.c_str(), detail.serialize(-1).c_str());
        return true;
    }
    if (!reBegin && !_bridgeTargets.empty() &&
        _configuration.bridgeTargetOutputDetail.mode !=
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream) {
        failTx(detail, TxDetail::txsBridgedWithoutMultistream,
               "cannot transmit on a bridged group that is not in multistream mode", 'w');
        return false;
    }

    // Parameters.  Parsed into a scratch first so a refusal changes nothing.
    ConfigurationObjects::AdvancedTxParams params = _currentTxParams;
    if (!jsonParams.empty()) {
        const nlohmann::json j = nlohmann::json::parse(jsonParams, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            failTx(detail, TxDetail::txsInvalidParameters, "failed to begin tx - invalid json data", 'w');
            return false;
        }
        from_json(j, params);
        params.priority = readPriority(j);
    }
    if (params.priority == 0)
        params.priority = _configuration.defaultAudioPriority.tx;
    params.flags = static_cast<uint16_t>(params.flags & RtpHeaderExtension::kCallerFlagsMask);

    const bool withSpecializer = params.receiverRxMuteForAliasSpecializer;
    if (withSpecializer && params.aliasSpecializer == 0) {
        failTx(detail, TxDetail::txsInvalidParameters,
               "failed to begin tx - parameters require rx mute alias specializer but no specializer is present", 'w');
        return false;
    }
    if (withSpecializer && params.alias.empty()) {
        failTx(detail, TxDetail::txsInvalidParameters,
               "failed to begin tx - parameters require rx mute alias specializer but no alias is present", 'w');
        return false;
    }
    _currentTxParams = params;
    _txExtensionFlags = 0;
    _headerExtensionLength = 0;
    _txFlags = RtpHeaderExtension::transmitFlags(params.flags, withSpecializer);
    _txAliasField.fill(' ');
    if (withSpecializer || !params.alias.empty()) {
        _txExtensionFlags |= RtpHeaderExtension::kExtAlias;
        RtpHeaderExtension::prepareAliasField(params.alias.c_str(), withSpecializer, params.aliasSpecializer,
                                              _txAliasField.data());
        if (_txTimelineEvent != nullptr)
            _txTimelineEvent->setAlias(params.alias);
    }

    const uint64_t now = nowMs();
    if (_stickyTxId != 0 && _configuration.stickyTidHangSecs >= 0 &&
        now - _stickyTxIdTs > static_cast<uint64_t>(_configuration.stickyTidHangSecs) * 1000u) {
        _stickyTxId = 0;
        _stickyTxIdTs = 0;
    }

    const auto& txAudio = _configuration.txAudio;
    if (!_transmitting) {
        if (!isInboundClearForTx()) {
            failTx(detail, TxDetail::txsRxActiveOnNonFdx, "failed to begin tx - others are or soon will be active",
                   'w');
            return false;
        }
        AudioInput* source = _microphone;
        if (!params.audioUri.uri.empty()) {
            AudioInput* file = _services != nullptr
                                   ? _services->createAudioInputFromUri(params.audioUri.uri, params.audioUri.repeatCount)
                                   : nullptr;
            if (file == nullptr) {
                failTx(detail, TxDetail::txsSourceAttachFailed, "failed to begin tx - cannot subscribe to audio uri",
                       'e');
                return false;
            }
            file->addRef();
            file->setNotificationTarget(this);
            _uriMicrophone = file;
            source = file;
        } else if (source == nullptr) {
            failTx(detail, TxDetail::txsSourceAttachFailed, "failed to begin tx - cannot subscribe to microphone",
                   'e');
            return false;
        }
        const bool connected = _connectionMode == kConnectionRelay ? _relayConnectionState == kStateConnected
                                                                    : _directConnectionState == kStateConnected;
        if (!_joined || !connected) {
            releaseTxSource();
            failTx(detail, !_joined ? TxDetail::txsNotJoined : TxDetail::txsNotConnected,
                   "failed to begin tx - not joined/connected", 'e');
            return false;
        }
        if (_lastRxActivityTs != 0 && params.priority <= _highestRxPriority) {
            const uint8_t remote = _highestRxPriority;
            const uint64_t since = now - _lastRxActivityTs;
            const char* refusal = nullptr;
            int32_t status = 0;
            if (txAudio.fdx) {
                if (params.priority < remote) {
                    status = TxDetail::txsPriorityConflict;
                    refusal = "failed to begin tx - non-fdx and tx priority is too low compared to an existing "
                              "transmitter";
                }
            } else if (since <= kNonFdxHangMs) {
                if (params.priority < remote) {
                    status = TxDetail::txsPriorityConflict;
                    refusal = "failed to begin tx - non-fdx and tx priority is too low for now";
                } else {
                    status = TxDetail::txsRxActiveOnNonFdx;
                    refusal = "failed to begin tx - non-fdx and rx is in hang time";
                    detail.nonFdxMsHangRemaining = static_cast<int64_t>(_lastRxActivityTs + kNonFdxHangMs - now);
                }
            }
            if (refusal != nullptr) {
                if (status == TxDetail::txsPriorityConflict)
                    detail.remotePriority = remote;
                releaseTxSource();
                failTx(detail, status, refusal, 'w');
                return false;
            }
        }
        openTxTimelineEvent();
        _extensionSchedule.begin(txAudio.initialHeaderBurst, 0, 0, false);
        _trailerBurstRemaining = txAudio.trailingHeaderBurst;
    } else if (txAudio.noHdrExt) {
        return true;
    }

    std::array<uint8_t, 84> startBody{};
    size_t startLength = 0;
    if (!txAudio.noHdrExt) {
        prepareTxIdentity(now);
        if (!_transmitting)
            recordTxIdentity();
        _headerExtension.fill(0);
        _headerExtensionLength =
            RtpHeaderExtension::write(_txFlags, params.priority, _txExtensionFlags, _headerExtension,
                                      _txAliasField.data(), _txNodeIdField.data(), params.subchannelTag, params.txId);
        startLength = RtpHeaderExtension::write(static_cast<uint16_t>(_txFlags | RtpHeaderExtension::kFlagStart),
                                                params.priority, _txExtensionFlags, startBody, _txAliasField.data(),
                                                _txNodeIdField.data(), params.subchannelTag, params.txId);
    }
    const uint32_t interval = static_cast<uint32_t>(std::max(0, txAudio.extensionSendInterval));
    _extensionSchedule.change(interval, _headerExtensionLength > 0 ? _txExtensionFlags : 0,
                              (_txExtensionFlags & RtpHeaderExtension::kExtSubTag) != 0);
    if (_transmitting) {
        return true;
    }

    continueOrResetRtpState(now);
    _txStartTs = now;
    _lastTxEndTs = 0;
    _txMuted = params.muted;
    if (_notifications != nullptr) {
        _txMuted ? _notifications->onGroupTxMuted(_id.c_str(), nullptr)
                 : _notifications->onGroupTxUnmuted(_id.c_str(), nullptr);
    }

    AudioInput* source = _uriMicrophone != nullptr ? _uriMicrophone : _microphone;
    if (_services == nullptr || !_services->subscribeToAudioInput(source, this)) {
        if (_services != nullptr)
            _services->unsubscribeFromAudioInput(source, this);
        releaseTxSource();
        failTx(detail, TxDetail::txsSourceAttachFailed, "failed to begin tx - cannot subscribe to microphone", 'e');
        endTxTimelineEvent();
        return false;
    }
    _txSource = source;
    _transmitting = true;
    _txAudioEnabled = true;
    _txSequence = g_transmissionsBegun.fetch_add(1, std::memory_order_relaxed) + 1;
    LOGD(kTag, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", _headerExtensionLength,
         _rtpState.sequence, _rtpState.timestamp);
    if (_txTimelineEvent != nullptr && _timeline != nullptr)
        _timeline->notifyListener(Timeline::kNotifyStarted, _txTimelineEvent->toJsonText(false));
    detail.status = TxDetail::txsStarted;
    detail.localPriority = params.priority;
    detail.txId = params.txId;
    if (_notifications != nullptr)
        _notifications->onGroupTxStarted(_id.c_str(), detail.serialize(-1).c_str());
    chooseTxTransport(params.priority);

    if (!txAudio.noHdrExt && txAudio.startTxNotifications > 0 && startLength > 0) {
        LOGD(kTag, "{%p} %s sending %d TX begin notifications", static_cast<void*>(this), _id.c_str(),
             txAudio.startTxNotifications);
        sendTxBeginNotifications(startBody.data(), startLength);
    }
    startTxTimer();
    if (txAudio.maxTxSecs > 0)
        armMaxTxTimer(static_cast<uint64_t>(txAudio.maxTxSecs) * 1000u);
    return true;
}

void Group::chooseTxTransport(uint8_t priority)
{
    IDatagramSocketConnection* wanted =
        priority != 0 && _priorityTranslationConnection != nullptr ? _priorityTranslationConnection
                                                                   : _datagramConnection;
    if (wanted == _txConnection)
        return;
    // Receivers on the other address pair have never heard this stream's
    // numbering: continuing it there would look like a jump they drop.
    _txConnection = wanted;
    initializeRtpState(_rtpState, _configuration.rtpProfile);
}

void Group::prepareTxIdentity(uint64_t)
{
    const auto& params = _currentTxParams;
    _txNodeIdField.fill(0);
    if (params.includeNodeId) {
        _txExtensionFlags |= RtpHeaderExtension::kExtNodeId;
        if (_services != nullptr && _services->nodeIdBytes() != nullptr)
            std::memcpy(_txNodeIdField.data(), _services->nodeIdBytes(), _txNodeIdField.size());
    }
    if (params.subchannelTag != 0)
        _txExtensionFlags |= RtpHeaderExtension::kExtSubTag;
    if (params.txId != 0)
        _txExtensionFlags |= RtpHeaderExtension::kExtTxId;
}

void Group::recordTxIdentity()
{
    if (_txTimelineEvent == nullptr)
        return;
    const auto& params = _currentTxParams;
    // The alias too: the event is opened after the alias was prepared, and
    // a talk spurt on the timeline names its talker whichever way it went.
    if (!params.alias.empty())
        _txTimelineEvent->setAlias(params.alias);
    // All zeros when the transmission does not name its node, as a
    // receiver records such a talker.
    std::string nodeId;
    if (Utils::formatGuid(_txNodeIdField.data(), nodeId))
        _txTimelineEvent->nodeId.set(nodeId);
    _txTimelineEvent->rxTxFlags.set(_txFlags);
    _txTimelineEvent->rxTxPriority.set(params.priority);
    _txTimelineEvent->rxTxSubchannelTag.set(params.subchannelTag);
    _txTimelineEvent->txId.set(params.txId);
    _txTimelineEvent->markChanged();
}

void Group::continueOrResetRtpState(uint64_t now)
{
    const auto& profile = _configuration.rtpProfile;
    const bool idleTooLong = _lastTxEndTs != 0 && now - _lastTxEndTs > kRtpIdleResetMs;
    if (_configuration.txAudio.resetRtpOnTx || idleTooLong) {
        LOGD(kTag, "resetting rtp because of required reset on tx or after tx idle timeout");
        initializeRtpState(_rtpState, profile);
        return;
    }
    if (_rtpState.resetPending != 0) {
        initializeRtpState(_rtpState, profile);
        return;
    }
    _rtpState.marker = 1;
    const uint32_t sequenceStep = static_cast<uint32_t>(std::max(0, profile.latePacketSequenceRange)) + 1u;
    _rtpState.sequence = static_cast<uint16_t>(_rtpState.sequence + sequenceStep);
    if (_rtpState.sequence == 0)
        _rtpState.sequence = 1;
    uint32_t timestamp = _rtpState.timestamp;
    if (_lastTxEndTs != 0) {
        const uint64_t idleMs = now - _lastTxEndTs;
        timestamp += static_cast<uint32_t>(idleMs * _rtpEncoding.tsMultiplier);
        LOGD(kTag, "%lums since last audio sample, rtpTs goes from %u to %u", static_cast<unsigned long>(idleMs),
             _rtpState.timestamp, timestamp);
    } else {
        timestamp -= static_cast<uint32_t>(std::max(0, profile.latePacketTimestampRangeMs)) * 8u + 1u;
    }
    _rtpState.timestamp = timestamp < 1 ? 1 : timestamp;
}

void Group::sendTxBeginNotifications(const uint8_t* body, size_t length)
{
    std::array<uint8_t, RtpHeaderExtension::kTxBeginFixedSize + 84> payload{};
    const size_t size = RtpHeaderExtension::writeTxBeginNotification(
        _rtpState.ssrc, _rtpEncoding.payloadType, std::span<const uint8_t>(body, length), payload);
    if (size == 0)
        return;
    const nlohmann::json info = {
        {"payloadType", RtpHeaderExtension::kTxBeginPayloadType},
        {"rtpHeader", {{"pt", _configuration.blobRtpPayloadType}, {"marker", true}, {"seq", 0}, {"ssrc", 0}, {"ts", 0}}},
    };
    const std::string text = info.dump();
    for (int i = 0; i < _configuration.txAudio.startTxNotifications; ++i)
        sendBlob(payload.data(), size, text, false, true);
}

void Group::releaseTxSource()
{
    if (_uriMicrophone != nullptr) {
        // Its thread is joined by now (the unsubscription stopped it), so no
        // event can still be on its way from there; the release's own stop
        // must not end a later transmission.
        _uriMicrophone->setNotificationTarget(nullptr);
        if (_services != nullptr)
            _services->releaseAudioInput(_uriMicrophone);
        _uriMicrophone->release();
        _uriMicrophone = nullptr;
    }
    _txSource = nullptr;
}

bool Group::endTx(int32_t txStatus)
{
    if (type() != kTypeAudio)
        return false;
    // The last words of the transmission wait in the encoder as a part-frame
    // (and in its resampler); they go out before the trailer while this
    // transmission still takes audio.  A muted or cut one sent nothing of
    // them, and the microphone keeps them for the host instead.
    if (_transmitting && _txAudioEnabled && !_txMuted && _txSource != nullptr)
        _txSource->finishTarget(this);
    _txMuted = false;
    const bool wasTransmitting = _transmitting;
    _transmitting = false;
    _txAudioEnabled = false;
    if (_txSource != nullptr && _services != nullptr)
        _services->unsubscribeFromAudioInput(_txSource, this);
    releaseTxSource();
    endTxTimelineEvent();

    sendTxTrailer();
    flushSmoothingQueue();

    TxDetail detail;
    detail.id = _id;
    detail.status = txStatus;
    detail.localPriority = _currentTxParams.priority;
    detail.txId = _currentTxParams.txId;
    _currentTxParams = ConfigurationObjects::AdvancedTxParams();
    stopMaxTxTimer();
    if (wasTransmitting) {
        stopTxTimer();
        if (_notifications != nullptr)
            _notifications->onGroupTxEnded(_id.c_str(), detail.serialize(-1).c_str());
        CorvelLogging::trace("endTx");
    }
    _txStartTs = 0;
    _lastTxEndTs = nowMs();
    return true;
}

void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event)
{
    auto* input = dynamic_cast<AudioInput*>(entity);
    if (input == nullptr)
        return;
    postSelf("onAudioEntityNotification", [this, source = HeldReference<AudioInput>::hold(input), event] {
        // An event that was on its way while the transmission ended (or
        // another began) belongs to a microphone the group let go of.
        auto end = [&](int32_t status) {
            if (_transmitting && source.get() == _uriMicrophone)
                endTx(status);
        };
        switch (event) {
        case neNone:
            LOGD(kTag, "onAudioEntityNotification: neNone");
            break;
        case neStartFailed:
            LOGE(kTag, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
            end(TxDetail::txsAudioUriStartFailed);
            break;
        case neStarted:
            LOGD(kTag, "onAudioEntityNotification: neStarted");
            break;
        case neStopped:
            LOGD(kTag, "onAudioEntityNotification: neStopped");
            end(TxDetail::txsEnded);
            break;
        case nePlaybackCompleted:
            LOGD(kTag, "onAudioEntityNotification: nePlaybackCompleted");
            end(TxDetail::txsEnded);
            break;
        default:
            break;
        }
    });
}

bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t count, int)
{
    if (!_transmitting || !_txAudioEnabled)
        return false;
    // The limit runs from the start whether or not the talker has muted: a
    // muted transmission still holds the group's floor, and would otherwise
    // hold it for as long as the mute lasts.
    if (endTxAtLimit())
        return false;
    if (_txMuted)
        return false;
    if (_txConnection == nullptr && _connectionMode != kConnectionRelay) {
        LOGW(kTag, "onAudioCapturePreEncode: no target to send to");
        return false;
    }
    feedPcmPowerOut(samples, count);
    if (_txTimelineEvent != nullptr)
        _txTimelineEvent->addAudio(samples, count);
    return true;
}

bool Group::endTxAtLimit()
{
    const int32_t maxSecs = _configuration.txAudio.maxTxSecs;
    if (maxSecs <= 0 || nowMs() - _txStartTs < static_cast<uint64_t>(maxSecs) * 1000u)
        return false;
    // One line whichever path noticed, so a log search finds every limit.
    LOGW(kTag, "onAudioCapturePreEncode: maximum allowed transmit time reached");
    _txAudioEnabled = false;
    if (_notifications != nullptr)
        _notifications->onGroupMaxTxTimeExceeded(_id.c_str(), nullptr);
    // The end is posted: by the time it runs the talker may have let go
    // and begun again, and the new transmission owes nothing to this
    // one's limit.
    if (_services != nullptr)
        _services->endGroupTx(_id.c_str(), _txSequence);
    return true;
}

void Group::armMaxTxTimer(uint64_t delayMs)
{
    stopMaxTxTimer();
    TimerManager* timers = _services != nullptr ? _services->groupTimerManager() : nullptr;
    if (timers == nullptr)
        return;
    addRef();
    _maxTxTimer = timers->setTimer(&Group::maxTxTimerCallback, this, std::max<uint64_t>(1, delayMs), false);
    if (_maxTxTimer == 0)
        release();
}

void Group::stopMaxTxTimer()
{
    if (_maxTxTimer == 0)
        return;
    if (_services != nullptr && _services->groupTimerManager() != nullptr)
        _services->groupTimerManager()->cancelTimer(_maxTxTimer);
    _maxTxTimer = 0;
    release();
}

void Group::maxTxTimerCallback(uint64_t timerId, void* userData)
{
    auto* group = static_cast<Group*>(userData);
    group->postSelf("checkMaxTxTime", [group, timerId] { group->onMaxTxTimer(timerId); });
}

void Group::onMaxTxTimer(uint64_t timerId)
{
    // A timer stopped since it fired gave its reference back then, and
    // belonged to a transmission that has ended.
    if (timerId != _maxTxTimer)
        return;
    _maxTxTimer = 0;
    // The task holds a reference of its own for the rest of this call.
    release();
    // Not enabled: the capture path reached the limit first and reported it.
    if (!_transmitting || !_txAudioEnabled || endTxAtLimit())
        return;
    const int32_t maxSecs = _configuration.txAudio.maxTxSecs;
    if (maxSecs <= 0)
        return;
    // The timer runs on the steady clock and the limit on the group's: the
    // timer came early by the group's clock, so it waits for the rest.
    const uint64_t limitMs = static_cast<uint64_t>(maxSecs) * 1000u;
    armMaxTxTimer(limitMs - (nowMs() - _txStartTs));
}

uint32_t Group::getEncoderType()
{
    return static_cast<uint32_t>(std::max(0, _configuration.txAudio.resolvedCodecKey));
}

int Group::getFramingMs() { return _configuration.txAudio.framingMs; }

int Group::getBlockCount() { return _configuration.txAudio.blockCount; }

bool Group::getEncoderOption() { return _configuration.txAudio.dtx; }

void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                       uint16_t blockCount, double smoothingTxMs)
{
    if (_rtpEncoding.known)
        return;
    _rtpEncoding.known = true;
    const int32_t custom = _configuration.txAudio.customRtpPayloadType;
    _rtpEncoding.payloadType = custom != -1 ? static_cast<uint16_t>(custom) : rtpPayloadType;
    _rtpEncoding.tsMultiplier = rtpTsMultiplier;
    _rtpEncoding.framingSize = rtpFramingSize;
    _rtpEncoding.blockCount = blockCount;
    _rtpEncoding.smoothingTxMs = smoothingTxMs;
    const int32_t rate = _services != nullptr ? _services->groupPolicy().audio.internalRate : 16000;
    const int32_t channels = _services != nullptr ? _services->groupPolicy().audio.internalChannels : 2;
    _rtpEncoding.pcmSamplesNeededForTransmission = static_cast<size_t>(rate * smoothingTxMs * channels / 1000);
    LOGD(kTag,
         "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, "
         "smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
         _rtpEncoding.payloadType, rtpTsMultiplier, rtpFramingSize, blockCount, smoothingTxMs,
         _rtpEncoding.pcmSamplesNeededForTransmission);
}
