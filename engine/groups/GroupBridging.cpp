// Bridging between groups.  The source side marks its talkers as bridged and
// hands their decoded audio and header extensions to every target; the
// target side keeps one transmitter per source talker (multistream) or mixes
// them all into one stream, re-encodes at 8000 Hz mono and paces the packets
// out from its transmit tick.  Main queue only, except where a processor
// hands over audio (that path only copies and posts).
#include "engine/groups/TransmissionEntry.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "config/EnginePolicy.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "engine/groups/GroupTasks.hpp"
#include "engine/groups/GroupTxWire.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/ReferencedBuffer.hpp"

namespace
{

// The source side polls its talkers every 100 ms.
constexpr uint64_t kBridgingPeriodNs = 100000000;
// sendTransmitterPacket asks allocateGroupPacket for this type and casts the result to RtpPacket
// without a check, so the value and that cast must stay in step.
constexpr int kRtpPacketType = 0;
// Bridged audio travels between the groups as 8 kHz mono.
constexpr int32_t kBridgeRate = 8000;
// Being mono, one sample is one frame, which lets the code below size rings, frames and timestamps
// by plain sample counts. bridgeFrameSamples (8 samples per ms) and sendTransmitterPacket (8000,
// 1) spell the format out as literals and must change together with these two constants.
constexpr int32_t kBridgeChannels = 1;
// A transmitter starts sending once this many frames are buffered, so a
// source whose packets arrive in bursts does not leave gaps on the target.
constexpr size_t kReleaseFrames = 3;
// Silence that ends a source which stopped without an end extension: at
// least this long, or three transmit intervals.
constexpr uint64_t kMinSilenceEndMs = 500;
// Housekeeping drops ended transmitters after 2 s and any transmitter after
// 30 s without input.
constexpr uint64_t kEndedTransmitterLifetimeMs = 2000;
// Both lifetimes count from lastActivityTs, which audio and header extensions alike refresh.
constexpr uint64_t kIdleTransmitterLifetimeMs = 30000;

using OutputMode = ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode_t;
constexpr uint32_t kModeRaw = OutputMode::bomRaw;
constexpr uint32_t kModeMultistream = OutputMode::bomMultistream;
constexpr uint32_t kModeMixedStream = OutputMode::bomMixedStream;
// Takes nothing from the bridge at all.
constexpr uint32_t kModeNone = 3;

// Gives the mode as a plain integer, so it compares directly with the constants above, kModeNone
// included.
uint32_t outputMode(const ConfigurationObjects::Group& configuration)
{
    return static_cast<uint32_t>(configuration.bridgeTargetOutputDetail.mode);
}

} // namespace

// ---- Bridge membership (engine main queue) ----------------------------------------

void Group::addBridgeTarget(Group* target)
{
    // The pointer is neither owned nor checked for duplicates: a target must outlive its place in
    // this list, and one added twice would receive each block twice.
    _bridgeTargets.push_back(target);
    // Talkers that already exist were created before this target was known, so they are switched
    // over here instead of waiting to be recreated.
    for (auto& [ssrc, processor] : _inboundProcessors) {
        processor->setForwardToGroup(true);
        // A talker created while the group had neither speaker nor targets
        // queues nothing, and the bridging poll would find it empty.
        processor->setQueueingEnabled(true);
    }
    // The steps from here on, ending the group's own transmission and polling on a timer, apply to
    // audio groups only.
    if (type() != kTypeAudio)
        return;
    // The mode tested is this group's own, not the target's: a group that is itself a multistream
    // target may keep transmitting, while raw, mixed and none all end the transmission.
    if (_transmitting && outputMode(_configuration) != kModeMultistream)
        endTx(ConfigurationObjects::GroupTxDetail::txsBecameBridgeSource);
    // One timer serves all targets, so a second target changes nothing here. Without services the
    // flag stays false, and a later call can still register.
    if (_bridgingTimerRegistered || _services == nullptr)
        return;
    // Kept after the timer stops, so that stopBridgingTimer can unregister the same pointer and a
    // later target can register it again.
    if (_bridgingTimerNotification == nullptr)
        _bridgingTimerNotification = std::make_unique<BridgingTimerNotification>(*this);
    _bridgingTimerRegistered = true;
    _services->registerForHighResolutionTimer(_bridgingTimerNotification.get(), kBridgingPeriodNs);
}

void Group::clearBridgeTargets()
{
    // Emptied before anything else: blocks already posted by queueBridgedInput read this list when
    // they run, so from here on they no longer reach the old targets.
    _bridgeTargets.clear();
    if (type() == kTypeAudio)
        stopBridgingTimer();
    // The talkers were created marked for the old targets; the next packet
    // of each recreates it marked for the new ones.
    deleteAllInboundProcessors();
    updateRxSpeakers();
    // With the talkers gone the receive state is reset by hand. _rxActive and _highestRxPriority
    // also decide in queueToTransmitter whether a mixed stream takes bridged input, so stale
    // values could keep blocking it.
    _lastRxActivityTs = 0;
    _highestRxPriority = 0;
    // The end is reported only if a reception was under way, and the flag falls before the
    // callback so that code called from it already sees the group as idle.
    if (_rxActive) {
        _rxActive = false;
        if (_notifications != nullptr)
            _notifications->onGroupRxEnded(_id.c_str(), nullptr);
    }
}

void Group::stopBridgingTimer()
{
    // Does nothing when no timer is registered, so clearBridgeTargets may call it whether or not
    // addBridgeTarget got as far as registering. The period passed below must equal the one used
    // to register.
    if (!_bridgingTimerRegistered || _services == nullptr)
        return;
    _bridgingTimerRegistered = false;
    _services->unregisterFromHighResolutionTimer(_bridgingTimerNotification.get(), kBridgingPeriodNs);
}

// ---- Source side ------------------------------------------------------------------

void Group::onBridgingTick()
{
    // Neither a tick without targets nor one while the group has a speaker polls the talkers from
    // here.
    if (_bridgeTargets.empty() || _speaker != nullptr || _services == nullptr)
        return;
    // 100 ms of the engine's format: polling a fixed count would run a
    // 16 kHz stereo engine at a quarter of real time and let the talkers'
    // queues grow.
    const auto& audio = _services->groupPolicy().audio;
    // Samples count every channel: 16000 Hz stereo gives 16000 * 2 / 10 = 3200, and 8000 Hz mono
    // gives 800. The division by 10 matches kBridgingPeriodNs and has to follow it if the period
    // changes. Negative settings count as 0, and the tick then does nothing.
    const size_t samples = static_cast<size_t>(std::max(0, audio.internalRate)) *
                           static_cast<size_t>(std::max(0, audio.internalChannels)) / 10;
    if (samples == 0)
        return;
    // The scratch only grows and is shared by the talkers in turn, each poll overwriting the one
    // before.
    if (_bridgePollScratch.size() < samples)
        _bridgePollScratch.resize(samples);
    // The samples are not used here: the poll makes each talker hand them
    // to onAudioPolled.
    for (auto& [ssrc, processor] : _inboundProcessors)
        processor->pollSourceAudio(_bridgePollScratch.data(), samples, false);
}

// Carries one block, either audio or an extension body, over to the main queue. The data is copied
// into a buffer first, so the caller's memory need not outlive the call, and the target list is
// left alone until the task runs. If pcm is set, the extension arguments are ignored.
void Group::queueBridgedInput(uint32_t ssrc, const uint8_t* extension, size_t extensionLength, const int16_t* pcm,
                              size_t pcmCount)
{
    const bool audio = pcm != nullptr;
    // An empty block of either kind is dropped here, before a buffer is taken for it.
    if ((audio && pcmCount == 0) || (!audio && (extension == nullptr || extensionLength == 0)) || _services == nullptr)
        return;
    ReferencedBuffer* buffer = audio ? _services->allocateInputAudioBuffer(pcm, pcmCount)
                                     : _services->allocateInboundPacketBuffer(extension, extensionLength);
    // Without a buffer this one block is lost for all targets; nothing is posted and the next call
    // starts afresh.
    if (buffer == nullptr) {
        LOGW(kTag, audio ? "onAudioPolled cannot allocate audio buffer"
                         : "onRtpHeaderExtensionReceived cannot allocate buffer");
        return;
    }
    // The task owns the buffer: run or destroyed unrun, it gives it back.
    postSelf(audio ? "onAudioPolled" : "onRtpHeaderExtensionReceived",
             [this, ssrc, audio, held = HeldReference<ReferencedBuffer>::adopt(buffer)]() {
                 ReferencedBuffer* data = held.get();
                 // The list is read when the task runs, not when it was posted, so targets added
                 // or cleared in between are respected. All targets read the same buffer one after
                 // another, and each copies what it keeps before the task ends.
                 for (Group* target : _bridgeTargets) {
                     if (outputMode(target->configuration()) == kModeNone)
                         continue;
                     // The buffer size is in bytes while the transmitter counts samples: 1600
                     // bytes are handed on as 800.
                     if (audio)
                         target->queueToTransmitter(ssrc, nullptr, 0, reinterpret_cast<const int16_t*>(data->bytes()),
                                                    static_cast<size_t>(data->size() / sizeof(int16_t)));
                     else
                         target->queueToTransmitter(ssrc, data->bytes(), static_cast<size_t>(data->size()), nullptr, 0);
                 }
             });
}

// ---- Target side: input -------------------------------------------------------------

bool Group::configureBridgeMixing()
{
    // Built anew at each configuration, which also restarts the RTP state of the mixed stream. If
    // a later step fails, the entry stays without an encoder, and queueToTransmitter and
    // tickMixedStream both test for that.
    _bridgingMixingTransmissionEntry = std::make_unique<TransmissionEntry>();
    TransmissionEntry& mix = *_bridgingMixingTransmissionEntry;
    initializeRtpState(mix.rtp, _configuration.rtpProfile);
    // Only a mixed-stream target uses the mixing encoder; other groups need
    // not name a codec to be configured.
    if (outputMode(_configuration) != kModeMixedStream)
        return true;

    const auto& params = _configuration.bridgeTargetOutputDetail.mixedStreamTxParams;
    const bool withSpecializer = params.receiverRxMuteForAliasSpecializer;
    // A specializer alone is enough to make the extension carry the alias field, even with no
    // alias text.
    const bool aliasField = !params.alias.empty() || params.aliasSpecializer != 0;
    uint8_t extensionFlags = RtpHeaderExtension::extensionFlagsFor(aliasField, params.includeNodeId, 0, params.txId);
    std::array<uint8_t, RtpHeaderExtension::kAliasSize> alias{};
    RtpHeaderExtension::prepareAliasField(params.alias.empty() ? nullptr : params.alias.c_str(), withSpecializer,
                                          params.aliasSpecializer, alias.data());
    std::array<uint8_t, RtpHeaderExtension::kNodeIdSize> nodeId{};
    if (params.includeNodeId && _services != nullptr && _services->nodeIdBytes() != nullptr)
        std::memcpy(nodeId.data(), _services->nodeIdBytes(), nodeId.size());
    // The extension is the same for every mixed packet, so it is written once here;
    // tickMixedStream only decides which packets carry it. With extensions switched off its length
    // is not set here.
    if (!_configuration.txAudio.noHdrExt) {
        const size_t length = RtpHeaderExtension::write(
            RtpHeaderExtension::transmitFlags(params.flags, withSpecializer), params.priority, extensionFlags,
            mix.mixedExtension, alias.data(), nodeId.data(), 0, params.txId);
        // RTP counts header extensions in 32-bit words, so the length is rounded up to a multiple
        // of 4: 13 becomes 16, and 12 stays 12.
        mix.mixedExtensionLength = (length + 3) & ~size_t{3};
    }

    RtpPayloadManager* codecs = _services != nullptr ? _services->getRtpPayloadManager() : nullptr;
    IEncoder* created =
        codecs != nullptr ? codecs->createEncoder(static_cast<int32_t>(getEncoderType()), _configuration.txAudio.dtx)
                          : nullptr;
    if (created == nullptr) {
        LOGE(kTag, "queueToTransmitter: cannot create encoder");
        return false;
    }
    // Taken into ownership before the start, so an encoder that fails to start is freed on return.
    std::unique_ptr<IEncoder> encoder(created);
    if (!startBridgeEncoder(*encoder)) {
        LOGE(kTag, "configure: cannot start bridge mixing encoder");
        return false;
    }
    // Stored only once started, so a non-null encoder in an entry means one that is ready for
    // input.
    mix.encoder = std::move(encoder);
    return true;
}

bool Group::startBridgeEncoder(IEncoder& encoder)
{
    // Negative settings become 0, since a direct cast to uint16_t would turn -1 into 65535.
    encoder.setFramingMs(static_cast<uint16_t>(std::max(0, _configuration.txAudio.framingMs)));
    encoder.setBlockCount(static_cast<uint16_t>(std::max(0, _configuration.txAudio.blockCount)));
    // Both the format the encoder is fed and the internal format it converts
    // from: with only one of them set, a 16 kHz stereo engine would build a
    // resampler for audio that is already 8 kHz mono.
    encoder.setSampleRate(kBridgeRate);
    encoder.setChannels(kBridgeChannels);
    encoder.setInternalFormat(kBridgeRate, kBridgeChannels);
    if (!encoder.start())
        return false;
    // encode is not told how large its output buffer is, so the buffer must hold the largest
    // result before the first tick. It is shared by all bridge encoders of the group and only
    // grows.
    if (encoder.getMaxEncodedBytes() > _bridgeEncodeBuffer.size())
        _bridgeEncodeBuffer.resize(encoder.getMaxEncodedBytes());
    // The first encoder started sets the timing for the whole group; later ones reuse it until
    // removeAllBridgingTransmitters clears the flag.
    if (!_bridgeTxTimingInitialized)
        initializeBridgeTxTiming(encoder);
    return true;
}

void Group::initializeBridgeTxTiming(IEncoder& encoder)
{
    // The encoder's own interval comes first, then the configured framing. If neither is positive,
    // the transmitters work with 60 ms, which is 480 samples at 8 per ms.
    const double interval = encoder.getTxIntervalMs();
    double smoothing = interval > 0 ? interval : static_cast<double>(_configuration.txAudio.framingMs);
    if (smoothing <= 0) {
        smoothing = 60;
        _bridgePcmSamplesNeededForTransmission = 480;
    } else {
        // An interval of 20 ms gives 20 * 8000 / 1000 = 160 samples. The lower bound of 1 matters
        // for an interval under an eighth of a millisecond, which would truncate to a frame of 0.
        _bridgePcmSamplesNeededForTransmission =
            std::max<size_t>(1, static_cast<size_t>(smoothing * kBridgeRate / 1000));
    }
    // Besides pacing, tickMultistreamTransmitter derives its silence limit and its wait before an
    // end from this value.
    _rtpEncoding.smoothingTxMs = smoothing;
    if (!_rtpEncoding.known) {
        // Not marked known: the group's own first transmission still takes
        // its parameters (the same codec and framing) from its input.
        const int32_t custom = _configuration.txAudio.customRtpPayloadType;
        // A custom payload type of -1 means none is configured, and the encoder's own is used.
        _rtpEncoding.payloadType = custom != -1 ? static_cast<uint16_t>(custom) : encoder.getRtpPayloadType();
        _rtpEncoding.tsMultiplier = encoder.getRtpTsMultiplier();
        _rtpEncoding.framingSize = encoder.getFramingMs();
        _rtpEncoding.blockCount = encoder.getBlockCount();
    }
    _bridgeTxTimingInitialized = true;
    LOGD(kTag, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
         static_cast<void*>(this), smoothing, _bridgePcmSamplesNeededForTransmission);
    // Transmitters created before the timing was known wait for the tick.
    armTxTimer();
}

size_t Group::bridgeFrameSamples() const
{
    // Samples taken from each ring per tick. Before an encoder has set the timing, the configured
    // framing stands in, 20 ms giving 160 samples, and failing that the same 480 as in
    // initializeBridgeTxTiming.
    if (_bridgePcmSamplesNeededForTransmission != 0)
        return _bridgePcmSamplesNeededForTransmission;
    if (_configuration.txAudio.framingMs > 0)
        return static_cast<size_t>(_configuration.txAudio.framingMs) * 8;
    return 480;
}

void Group::queueSyntheticExtensions(TransmissionEntry& entry, uint16_t flags, int count)
{
    // With extensions switched off nothing would ever carry these bodies, so they are not queued.
    if (_configuration.txAudio.noHdrExt)
        return;
    BridgedExtensionBody body;
    // The flags go out high byte first: 0x1234 would become 0x12, 0x34.
    body.bytes[0] = static_cast<uint8_t>(flags >> 8);
    body.bytes[1] = static_cast<uint8_t>(flags);
    body.length = RtpHeaderExtension::kFixedSize;
    // Each packet carries one body, so a burst of 3 spreads over the next three packets and the
    // flag survives the loss of one or two. When the queue is full, the rest is counted as
    // dropped.
    for (int i = 0; i < count; ++i) {
        if (!entry.extensions.push(body))
            ++_bridgedExtensionsDropped;
    }
}

void Group::writeToTransmitterRing(TransmissionEntry& entry, const int16_t* pcm, size_t count)
{
    const auto& audio = _services->groupPolicy().audio;
    // Audio already in bridge format skips the converter. _services must not be null here;
    // queueToTransmitter ensures it by requiring it for hasPcm.
    if (audio.internalRate == kBridgeRate && audio.internalChannels == kBridgeChannels) {
        entry.ring->put(pcm, count);
        return;
    }
    // One resampler per talker, kept between blocks because it holds samples left over from the
    // last one; sharing it would mix the talkers' audio.
    if (entry.resampler == nullptr)
        entry.resampler = std::make_unique<AudioUtils::Resampler>(audio.internalRate, audio.internalChannels,
                                                                  kBridgeRate, kBridgeChannels);
    // Room for the block at 8 kHz mono and the converter's wobble; what does
    // not fit stays queued in the resampler for the next block.
    const size_t capacity = count * kBridgeRate / static_cast<size_t>(std::max(1, audio.internalRate)) + 64;
    // For 3200 samples at 16000 Hz the capacity is 3200 * 8000 / 16000 + 64 = 1664. The count
    // covers both channels of a stereo block, so the mono result needs less still.
    if (entry.resampled.size() < std::max(capacity, count))
        entry.resampled.resize(std::max(capacity, count));
    const size_t converted = entry.resampler->process(pcm, count, entry.resampled.data(), capacity);
    entry.ring->put(entry.resampled.data(), converted);
}

void Group::queueToTransmitter(uint32_t ssrc, const uint8_t* extensionBody, size_t extensionLength,
                               const int16_t* pcm, size_t pcmCount)
{
    // Runs on the main queue, one call per block, and only stores: audio goes to the talker's ring
    // and extension bodies to its queue, and the transmit tick sends them. The key is the SSRC of
    // the source talker; outgoing packets use the entry's own RTP state.
    const uint32_t mode = outputMode(_configuration);
    if (mode == kModeRaw) {
        LOGE(kTag, "queueToTransmitter '%s': not allowed if in bomRaw mode", _id.c_str());
        return;
    }
    if (mode != kModeMultistream && mode != kModeMixedStream)
        return;
    // A mixed stream gives way to a reception of higher priority on this group. Equal priority
    // does not block: with a transmit priority of 5, a reception at 5 lets the audio in and one at
    // 6 drops it.
    if (mode == kModeMixedStream && _rxActive && _highestRxPriority > _configuration.defaultAudioPriority.tx)
        return;
    const bool hasPcm = pcm != nullptr && pcmCount > 0 && _services != nullptr;
    // A mixed stream has no use for the extensions of single talkers, since it sends the one built
    // in configureBridgeMixing.
    const bool hasExtension = extensionBody != nullptr && extensionLength > 0 && mode == kModeMultistream;
    if (!hasPcm && !hasExtension)
        return;

    const uint64_t now = nowMs();
    auto slot = _bridgingTransmitters.find(ssrc);
    if (slot == _bridgingTransmitters.end()) {
        // Each bridged talker holds an encoder and a second of audio: a
        // source group flooded with made-up SSRCs must not make this group
        // keep one for each.  Stale transmitters make room first.
        if (_bridgingTransmitters.size() >= maxTalkers())
            removeStaleTransmitter(now);
        // Checked again because the cleanup may have found nothing old enough to remove; the new
        // talker is then refused and the existing ones stay.
        if (_bridgingTransmitters.size() >= maxTalkers()) {
            ++_bridgedTalkersRefused;
            // Logs the first refusal and then every 1000th, so a flood does not fill the log.
            if (_bridgedTalkersRefused == 1 || _bridgedTalkersRefused % 1000 == 0) {
                LOGW(kTag, "{%p} %s bridged talker limit of %zu reached - ssrc %u refused (%" PRIu64
                           " refused so far)",
                     static_cast<void*>(this), _id.c_str(), maxTalkers(), ssrc, _bridgedTalkersRefused);
            }
            return;
        }
        // Each entry created here is matched by one startTxTimer, and both removal functions call
        // stopTxTimer once per entry they erase. Keep the calls paired when adding another way in
        // or out.
        slot = _bridgingTransmitters.emplace(ssrc, std::make_unique<TransmissionEntry>()).first;
        initializeRtpState(slot->second->rtp, _configuration.rtpProfile);
        startTxTimer();
    }
    TransmissionEntry& entry = *slot->second;
    const bool headers = !_configuration.txAudio.noHdrExt;

    BridgedExtensionBody body;
    bool keepBody = false;
    bool bringsStart = false;
    if (hasExtension) {
        // A body longer than the array is cut to its size, so the copy stays in bounds.
        body.length = static_cast<uint8_t>(std::min(extensionLength, body.bytes.size()));
        std::memcpy(body.bytes.data(), extensionBody, body.length);
        // A start opens a new talk spurt and cancels whatever is left of the previous end.
        // startQueued is set because the source brought its own start, so none is made up below.
        // Tested before the end, so a body with both flags leaves the end pending.
        if (body.hasStart()) {
            bringsStart = true;
            entry.hasAudio = true;
            entry.startQueued = true;
            entry.ended = false;
            entry.endSeen = false;
            entry.endLatched = false;
        }
        // endSeen asks the tick to finish this spurt and is cleared once that is done. endLatched
        // outlives it and records that the source itself ended, so stragglers do not reopen the
        // stream.
        if (body.hasEnd()) {
            entry.endSeen = true;
            entry.endLatched = true;
        }
        // With extensions switched off the flags above still steer the state, but the body itself
        // is not kept.
        if (headers) {
            if (!hasPcm) {
                if (!entry.extensions.push(body))
                    ++_bridgedExtensionsDropped;
                entry.lastActivityTs = now;
                return;
            }
            // When audio comes along, the body is queued only after it, so that a made-up start
            // goes ahead of it in the queue.
            keepBody = true;
        }
    }

    if (hasPcm) {
        bool takeAudio = true;
        // After an explicit end, audio is refused until a new start arrives. After an end caused
        // by silence, audio simply opens a new spurt, and clearing startQueued gives that spurt a
        // start of its own.
        if (entry.ended) {
            if (entry.endLatched && !bringsStart) {
                takeAudio = false;
            } else {
                entry.ended = false;
                entry.endSeen = false;
                entry.hasAudio = false;
                entry.startQueued = false;
                entry.endLatched = false;
            }
        }
        if (takeAudio) {
            if (mode == kModeMultistream) {
                // Created with the first audio, so a talker that only sent extensions costs no
                // encoder. On failure the block is dropped and the next one tries again.
                if (entry.encoder == nullptr) {
                    RtpPayloadManager* codecs = _services->getRtpPayloadManager();
                    IEncoder* created = codecs != nullptr ? codecs->createEncoder(static_cast<int32_t>(getEncoderType()),
                                                                                  _configuration.txAudio.dtx)
                                                          : nullptr;
                    if (created == nullptr) {
                        LOGE(kTag, "queueToTransmitter '%s': cannot create encoder", _id.c_str());
                        return;
                    }
                    std::unique_ptr<IEncoder> encoder(created);
                    if (!startBridgeEncoder(*encoder)) {
                        LOGE(kTag, "queueToTransmitter '%s': cannot start bridge encoder", _id.c_str());
                        return;
                    }
                    entry.encoder = std::move(encoder);
                }
            } else if (_bridgingMixingTransmissionEntry == nullptr ||
                       _bridgingMixingTransmissionEntry->encoder == nullptr) {
                LOGE(kTag, "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed",
                     _id.c_str());
                return;
            }
            // Also created on demand; its 8000 samples are one second in bridge format.
            if (entry.ring == nullptr) {
                entry.ring = std::make_unique<SafeRingBuffer<short, 8000ul>>();
                LOGD(kTag, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p", _id.c_str(), ssrc,
                     static_cast<void*>(entry.ring.get()));
            }
            if (mode == kModeMultistream) {
                entry.hasAudio = true;
                // The source sent audio without a start, for instance because the bridge was
                // joined in mid-speech, so one is made up, at least once even if the configured
                // burst is 0.
                if (!entry.startQueued && headers) {
                    queueSyntheticExtensions(entry, RtpHeaderExtension::kFlagStart,
                                             std::max(1, _configuration.txAudio.initialHeaderBurst));
                    entry.startQueued = true;
                }
            }
            writeToTransmitterRing(entry, pcm, pcmCount);
            entry.lastAudioTs = now;
        }
        if (keepBody && !entry.extensions.push(body))
            ++_bridgedExtensionsDropped;
    }
    // Refused audio counts as activity too. An ended transmitter therefore stays while stragglers
    // keep coming; were it removed, the next one would create a fresh entry and reopen the stream.
    entry.lastActivityTs = now;
}

// ---- Target side: the transmit tick ------------------------------------------------

void Group::runBridgingTransmitters()
{
    // Raw and none have nothing to send. In multistream mode, all transmitters of a tick are
    // judged against the same time.
    const uint32_t mode = outputMode(_configuration);
    if (mode == kModeMultistream) {
        const uint64_t now = nowMs();
        for (auto& [ssrc, entry] : _bridgingTransmitters)
            tickMultistreamTransmitter(*entry, now);
    } else if (mode == kModeMixedStream) {
        tickMixedStream();
    }
}

namespace
{

// The ring is 1 s: a framing whose three frames exceed it would never start
// releasing, so the start threshold stops at a full ring.
size_t releaseThreshold(size_t frame)
{
    // With 20 ms frames the threshold is 3 * 160 = 480 samples. With 400 ms frames it would be
    // 9600, more than a second, so the ring's capacity applies.
    return std::min(kReleaseFrames * frame, SafeRingBuffer<short, 8000ul>::kCapacity);
}

} // namespace

void Group::tickMultistreamTransmitter(TransmissionEntry& entry, uint64_t now)
{
    const size_t frame = bridgeFrameSamples();
    // An end can be pending through the flag or through a body still waiting in the queue; either
    // one holds until the ring has drained.
    const bool endNow = entry.endSeen || entry.extensions.containsEnd();
    size_t taken = 0;
    if (entry.ring != nullptr) {
        if (entry.work.size() < frame)
            entry.work.resize(frame);
        // Once an end is pending, one frame is enough to be released: no more audio may come, and
        // a short remainder would otherwise wait for three frames in vain.
        taken = entry.ring->takeWhenReleasing(entry.work.data(), frame, endNow ? frame : releaseThreshold(frame),
                                              entry.releasing);
    }
    if (taken > 0) {
        if (entry.encoder == nullptr) {
            LOGE(kTag, "{%p} %s multistream transmitter has audio but no encoder", static_cast<void*>(this),
                 _id.c_str());
            return;
        }
        entry.encoder->appendInput(entry.work.data(), taken);
        uint64_t samples = 0;
        const size_t bytes = entry.encoder->encode(_bridgeEncodeBuffer.data(), samples);
        // No output means no packet this tick, and the queued extension bodies keep their place.
        if (bytes == 0)
            return;
        if (entry.extensions.empty() || (endNow && entry.extensions.front().hasEnd())) {
            // End bodies wait for the drained ring and go out on their own.
            sendTransmitterPacket(entry, _bridgeEncodeBuffer.data(), bytes, samples, nullptr, 0);
            return;
        }
        const BridgedExtensionBody& front = entry.extensions.front();
        // The body leaves the queue only when the packet counts as used; if none could be built,
        // the same body goes with the next frame.
        if (sendTransmitterPacket(entry, _bridgeEncodeBuffer.data(), bytes, samples, front.bytes.data(),
                                  front.length))
            entry.extensions.popFront();
        return;
    }
    // Nothing more happens until queueToTransmitter clears the flag on a new spurt.
    if (entry.ended)
        return;
    const uint64_t smoothingMs = static_cast<uint64_t>(std::max(0.0, _rtpEncoding.smoothingTxMs));
    if (entry.hasAudio && !endNow) {
        // At 20 ms intervals this is max(500, 60) = 500 ms; at 200 ms it is 600.
        const uint64_t silenceMs = std::max(kMinSilenceEndMs, 3 * smoothingMs);
        // A start without any audio yet does not count as silence, because there is no last audio
        // to measure from.
        if (entry.lastAudioTs == 0 || now < entry.lastAudioTs + silenceMs)
            return;
        // The source went silent without an end of its own.
        entry.endSeen = true;
        // Not latched, because the source did not end by itself: if its audio returns, it is taken
        // as a new spurt.
        entry.endLatched = false;
        queueSyntheticExtensions(entry, RtpHeaderExtension::kFlagEnd,
                                 std::max(1, _configuration.txAudio.trailingHeaderBurst));
        // The ring may hold whole frames that never reached the start threshold, say 320 samples
        // where 480 were needed. Releasing is forced so the next ticks send them before the end
        // goes out.
        if (entry.ring != nullptr && entry.ring->count() >= frame) {
            entry.releasing = true;
            return;
        }
        finishTransmitter(entry);
        return;
    }
    // Waits one transmit interval after the last input, leaving time for audio that arrives just
    // behind the end. With input at 1000 ms and a 20 ms interval, the stream finishes from 1020
    // on.
    if (!endNow || now < entry.lastActivityTs + smoothingMs)
        return;
    finishTransmitter(entry);
}

void Group::finishTransmitter(TransmissionEntry& entry)
{
    if (_configuration.txAudio.noHdrExt)
        entry.extensions.clear();
    // Remaining bodies, the end among them, go out at once in packets without audio. The loop
    // stops when no packet can be built, since retrying at once would spin.
    while (!entry.extensions.empty()) {
        const BridgedExtensionBody& front = entry.extensions.front();
        if (!sendTransmitterPacket(entry, nullptr, 0, 0, front.bytes.data(), front.length))
            break;
        entry.extensions.popFront();
    }
    // What is left is less than a frame and can no longer be encoded, so it is discarded and does
    // not leak into the next spurt.
    if (entry.ring != nullptr)
        entry.ring->reset();
    entry.releasing = false;
    entry.ended = true;
    // endLatched is deliberately left as it is: queueToTransmitter needs it to tell an explicit
    // end from one caused by silence.
    entry.endSeen = false;
    entry.hasAudio = false;
    entry.startQueued = false;
}

bool Group::sendTransmitterPacket(TransmissionEntry& entry, const uint8_t* frame, size_t frameBytes, uint64_t samples,
                                  const uint8_t* extension, size_t extensionLength)
{
    // Builds, seals and sends one packet for a single talker or for the mix. The result tells the
    // caller about the extension body: true means it is used up, false that it was not sent and
    // may be tried again.
    IPooledPacket* packet = _services != nullptr ? _services->allocateGroupPacket(kRtpPacketType) : nullptr;
    if (packet == nullptr) {
        LOGE(kTag, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this), _id.c_str());
        return false;
    }
    const size_t carried =
        extension != nullptr && !_configuration.txAudio.noHdrExt ? extensionLength : 0;
    auto* rtp = static_cast<RtpPacket*>(packet);
    if (!rtp->setPayload(carried, frame, frame != nullptr ? frameBytes : 0) ||
        !rtp->buildHeader(static_cast<uint8_t>(_rtpEncoding.payloadType), entry.rtp.marker != 0, entry.rtp.ssrc,
                          entry.rtp.sequence, entry.rtp.timestamp, carried > 0 ? extension : nullptr, carried,
                          RtpHeaderExtension::kProfile)) {
        LOGE(kTag, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this), _id.c_str());
        // Until it is sealed the packet belongs to this function, so a failed build has to return
        // it to the pool.
        packet->releaseToPool();
        return false;
    }
    // A packet that failed encryption is dropped; its body counts as used.
    if (!sealOutbound(packet))
        return true;
    // Advanced only for a packet that is really sent, so a dropped one leaves no gap in the
    // numbering. The cast makes 65535 wrap to 0.
    entry.rtp.sequence = static_cast<uint16_t>(entry.rtp.sequence + 1);
    entry.rtp.marker = 0;
    // Packets that carry only an extension hold no audio and leave the timestamp where it is.
    if (samples > 0)
        // Bridge encoders take 8 kHz mono.
        entry.rtp.timestamp += GroupTxWire::timestampStep(samples, _rtpEncoding.tsMultiplier, 8000, 1);
    sendPacket(packet, true, true);
    return true;
}

void Group::tickMixedStream()
{
    TransmissionEntry* mix = _bridgingMixingTransmissionEntry.get();
    const size_t frame = bridgeFrameSamples();
    if (_bridgeMixBuffer.size() < frame)
        _bridgeMixBuffer.resize(frame);
    bool contributed = false;
    // Every ring is drained at the same pace even if the mixing encoder is missing, so old audio
    // does not pile up in them.
    for (auto& [ssrc, entryPtr] : _bridgingTransmitters) {
        TransmissionEntry& entry = *entryPtr;
        if (entry.ring == nullptr)
            continue;
        if (entry.work.size() < frame)
            entry.work.resize(frame);
        const bool wasReleasing = entry.releasing;
        // The start threshold applies to each talker separately: one still filling its ring is
        // left out of the mix and does not hold up the others.
        const size_t taken =
            entry.ring->takeWhenReleasing(entry.work.data(), frame, releaseThreshold(frame), entry.releasing);
        if (!wasReleasing && entry.releasing)
            LOGD(kTag, "releasing buffer %p", static_cast<void*>(entry.ring.get()));
        else if (wasReleasing && !entry.releasing)
            LOGD(kTag, "holding buffer %p", static_cast<void*>(entry.ring.get()));
        if (taken == 0)
            continue;
        // The first talker overwrites what the previous tick left in the buffer, and the others
        // are added on top. A tick without any contributor sends nothing.
        if (!contributed)
            std::copy_n(entry.work.data(), frame, _bridgeMixBuffer.data());
        else
            AudioUtils::mixSaturated(entry.work.data(), _bridgeMixBuffer.data(), frame);
        contributed = true;
    }
    if (!contributed || mix == nullptr || mix->encoder == nullptr)
        return;
    mix->encoder->appendInput(_bridgeMixBuffer.data(), frame);
    uint64_t samples = 0;
    const size_t bytes = mix->encoder->encode(_bridgeEncodeBuffer.data(), samples);
    if (bytes == 0)
        return;
    // With an interval of 2, the first packet carries the extension and sets the countdown to 2,
    // the next two lower it to 0, and the fourth carries it again. A failed send returns before
    // the countdown changes, so the extension is tried again with the next packet.
    const bool carry = mix->mixedExtensionLength != 0 && mix->mixedExtensionCountdown == 0;
    if (!sendTransmitterPacket(*mix, _bridgeEncodeBuffer.data(), bytes, samples,
                               carry ? mix->mixedExtension.data() : nullptr, carry ? mix->mixedExtensionLength : 0))
        return;
    // On the first packet, then on every (interval + 1)th.
    if (carry)
        mix->mixedExtensionCountdown =
            static_cast<uint64_t>(std::max(0, _configuration.txAudio.extensionSendInterval));
    else if (mix->mixedExtensionCountdown > 0)
        --mix->mixedExtensionCountdown;
}

// ---- Target side: removal ------------------------------------------------------------

void Group::removeStaleTransmitter(uint64_t now)
{
    for (auto it = _bridgingTransmitters.begin(); it != _bridgingTransmitters.end();) {
        const TransmissionEntry& entry = *it->second;
        // With the last activity at 10000 ms, an ended transmitter goes at 12000 and any other at
        // 40000.
        const uint64_t lifetime = entry.ended ? kEndedTransmitterLifetimeMs : kIdleTransmitterLifetimeMs;
        // Written as a sum because the times are unsigned: now minus a later lastActivityTs would
        // wrap to a huge age.
        if (now < entry.lastActivityTs + lifetime) {
            ++it;
            continue;
        }
        LOGD(kTag, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u", _id.c_str(), it->first);
        // Gives back the startTxTimer made when this transmitter was created.
        stopTxTimer();
        it = _bridgingTransmitters.erase(it);
    }
}

void Group::removeAllBridgingTransmitters()
{
    for (auto it = _bridgingTransmitters.begin(); it != _bridgingTransmitters.end();) {
        stopTxTimer();
        it = _bridgingTransmitters.erase(it);
    }
    // Forgetting the timing lets the next encoder that starts set it again, for instance after the
    // codec or framing has changed. Until then bridgeFrameSamples falls back to the configuration.
    _bridgePcmSamplesNeededForTransmission = 0;
    _bridgeTxTimingInitialized = false;
}
