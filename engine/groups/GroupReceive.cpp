// The group's receive path: intake on the transport's thread, the posted
// receive task, dispatch by group type, blobs and raw RTP, RTCP, telephone
// events, transmit arbitration and the error accounting.
#include "engine/groups/Group.hpp"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "engine/devices/AudioOutput.hpp"
#include "engine/groups/GroupTasks.hpp"
#include "engine/groups/GroupWire.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "crypto/Digests.hpp"
#include "runtime/ImpairmentTable.hpp"
#include "runtime/Logger.hpp"
#include "runtime/PCapper.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Time.hpp"

#include "config/BlobInfo.hpp"

#include <nlohmann/json.hpp>
#include "config/GroupReports.hpp"

namespace
{

// The bridge target output mode that takes nothing from the bridge.
constexpr uint32_t kBridgeModeNone = 3;

// A receive task stops taking datagrams once it has run this long, even
// before its batch is done: a datagram that makes a new talker costs far
// more than one that feeds a known one, and a flood of new talkers must not
// hold other groups' 10 ms audio behind a whole batch of them.
constexpr int64_t kRxDrainSliceNs = 2'000'000;

// A pooled packet returned to its pool when the holder goes.
struct PacketHolder
{
    // May be null, as when the allocation failed; the holder then does nothing.
    IPooledPacket* packet = nullptr;
    ~PacketHolder()
    {
        if (packet != nullptr) {
            packet->releaseToPool();
        }
    }
};

// A signal can cut nanosleep short; the loop then sleeps the remainder. 1500 ms becomes 1 s plus
// 500,000,000 ns, as the nanosecond part has to stay below one second.
void sleepMs(uint32_t ms)
{
    timespec wanted{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec left{};
    while (::nanosleep(&wanted, &left) != 0 && errno == EINTR) {
        wanted = left;
    }
}

ConfigurationObjects::RtpHeader headerRecord(const RtpHeader& rtp)
{
    ConfigurationObjects::RtpHeader record;
    record.pt = rtp.payloadType;
    record.marker = rtp.marker;
    record.seq = rtp.sequence;
    record.ssrc = rtp.ssrc;
    record.ts = rtp.timestamp;
    return record;
}

} // namespace

// ---- Intake (the delivering thread) --------------------------------------------

ReferencedBuffer* Group::allocateReceiveBuffer(intptr_t, const uint8_t* data, size_t length)
{
    // Null without services, a case onPacketReceived accepts and ignores.
    return _services != nullptr ? _services->allocateInboundPacketBuffer(data, length) : nullptr;
}

// Takes over the caller's reference, so each early return releases the buffer without further
// code. The impairments come first: a packet dropped by them is never captured, and a delayed one
// is captured after its delay. The capture precedes the ranger check, so those packets are
// recorded even though they go no further.
void Group::onPacketReceived(intptr_t context, ReferencedBuffer* buffer)
{
    HeldReference<ReferencedBuffer> held = HeldReference<ReferencedBuffer>::adopt(buffer);
    if (_dropAllIncomingPackets || buffer == nullptr) {
        return;
    }
    const int32_t loss =
        ImpairmentTable::lossPercentage(_configuration.rxImpairment.lossPercentage, false, _impairmentName.c_str());
    // The random value lies in 0 to 99, so a loss of 25 drops the values 0 to 24 and a loss of 100
    // drops everything.
    if (loss > 0 && static_cast<int32_t>(Crypto::randomU32() % 100) < loss) {
        LOGW(kTag, "enforced rx loss impairment - dropping packet");
        return;
    }
    const int32_t jitter =
        ImpairmentTable::jitterMs(_configuration.rxImpairment.jitterMs, false, _impairmentName.c_str());
    if (jitter > 0) {
        // The delay is 0 to jitter - 1 ms and is slept on the delivering thread, so whatever that
        // thread would deliver next waits as well.
        const uint32_t delay = Crypto::randomU32() % static_cast<uint32_t>(jitter);
        if (delay != 0) {
            LOGW(kTag, "enforced rx jitter impairment - delay for %ums", delay);
            sleepMs(delay);
        }
    }
    if (_rxPacketCapturer != nullptr && buffer->size() != 0) {
        _rxPacketCapturer->write(buffer->bytes(), buffer->size());
    }
    if (buffer->size() == 0 || buffer->bytes() == nullptr) {
        LOGW(kTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return;
    }
    if (GroupWire::isRangerPacket(buffer->bytes(), buffer->size())) {
        LOGD(kTag, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return;
    }
    // The backlog's own reference: the drain task may release it before
    // the push even returns.
    buffer->addRef();
    switch (_rxBacklog.push(context, buffer)) {
    case GroupRxBacklog::Push::full:
        // Gives back the reference taken for the backlog; the adopted one goes when the method
        // returns. The drop is only counted here, atomically, because the traffic counters and the
        // log belong to the main queue.
        buffer->release();
        _rxBacklogDrops.fetch_add(1, std::memory_order_relaxed);
        return;
    // A drain is already on its way and will find this datagram, so a second task would be wasted.
    case GroupRxBacklog::Push::queued:
        return;
    case GroupRxBacklog::Push::first:
        postRxDrain();
        return;
    }
}

// Called for the push that reports "first" and again when a batch ends with datagrams left, which
// keeps it to one outstanding task instead of one per datagram.
void Group::postRxDrain()
{
    // Named as the per-datagram task was, so the queue's counts by name and
    // its dumps read as before.
    postSelf("onPacketReceived", [ticket = RxDrainTicket(this)]() mutable {
        // Set before draining, so that the ticket's destructor does not treat a task that ran as
        // one that was discarded.
        ticket.ran = true;
        ticket.group->drainRxBacklog();
    });
}

// The reference keeps the group alive for as long as the task waits in the queue.
Group::RxDrainTicket::RxDrainTicket(Group* owner) : group(owner)
{
    group->addRef();
}

// Runs whether the task was executed or thrown away unrun; in the second case the backlog is told
// that no drain will come from it. The release has to be last, since it may drop the final
// reference and with it the backlog.
Group::RxDrainTicket::~RxDrainTicket()
{
    if (group == nullptr) {
        return;
    }
    if (!ran) {
        group->_rxBacklog.abandon();
    }
    group->release();
}

// Takes a single datagram, so those not reached when a drain runs out of time are still in the
// backlog. Returns false only when there was nothing to take.
bool Group::processNextBacklogDatagram()
{
    GroupRxBacklog::Datagram datagram;
    if (_rxBacklog.take({&datagram, 1}) == 0) {
        return false;
    }
    // Adopts the reference that onPacketReceived added for the backlog.
    HeldReference<ReferencedBuffer> held = HeldReference<ReferencedBuffer>::adopt(datagram.buffer);
    processRxPacket(datagram.context, held.get());
    return true;
}

// The mark is compared with the backlog's running count of datagrams taken: with a mark of 120 and
// 117 already taken, three more are processed here. An empty backlog ends the loop early.
void Group::drainRxBacklogUpTo(uint64_t mark)
{
    // Outside the drain task, which stays queued: it finds fewer datagrams
    // or none when it runs.
    while (_rxBacklog.takenCount() < mark) {
        if (!processNextBacklogDatagram()) {
            return;
        }
    }
}

void Group::drainRxBacklog()
{
    const int64_t startNs = Utils::steadyNowNs();
    for (size_t i = 0; i < kRxDrainBatch; ++i) {
        if (!processNextBacklogDatagram()) {
            break;
        }
        // Checked after a datagram rather than before it, so each run makes progress by at least
        // one however slow that one is.
        if (Utils::steadyNowNs() - startNs >= kRxDrainSliceNs) {
            break;
        }
    }
    // What is left gets a new task instead of another turn of this loop, so that other work on the
    // main queue can run in between.
    if (_rxBacklog.finishBatch()) {
        postRxDrain();
    }
}

// The intake's total only grows and is never reset, so no drop is lost between reading and
// counting it. With 130 dropped and 100 already counted, 30 are added to the errors. The log line
// is limited separately, after the counting.
void Group::countRxBacklogDrops(uint64_t now)
{
    const uint64_t drops = _rxBacklogDrops.load(std::memory_order_relaxed);
    if (drops == _rxBacklogDropsCounted) {
        return;
    }
    _rxTraffic.errors += drops - _rxBacklogDropsCounted;
    _rxBacklogDropsCounted = drops;
    if (!overloadLogDue(now, _lastOverloadLogTs)) {
        return;
    }
    LOGW(kTag, "{%p} %s receive backlog of %u datagrams full - %" PRIu64 " dropped so far", static_cast<void*>(this),
         _id.c_str(), kMaxPendingRxDatagrams, drops);
}

// ---- The receive task (main queue) ------------------------------------------------

void Group::processRxPacket(intptr_t channel, ReferencedBuffer* buffer)
{
    // Counted before any check, so the traffic figures include packets that are ignored or fail to
    // decrypt, at their size as received.
    _rxTraffic.packets += 1;
    _rxTraffic.bytes += buffer->size();
    const uint64_t now = nowMs();
    countRxBacklogDrops(now);
    const bool connected = (_reportedConnection == kConnectionDirect && _directConnectionState == kStateConnected) ||
                           (_reportedConnection == kConnectionRelay && _relayConnectionState == kStateConnected);
    // The backlog may still hold datagrams that arrived before the group left or lost its
    // connection. They end here.
    if (!_joined || _leaving || !connected) {
        LOGD(kTag, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }
    uint8_t* data = buffer->bytes();
    size_t length = buffer->size();
    if (_crypto.decryptor != nullptr) {
        // The work buffer only grows, and an attached one is not resized at all; the capacity
        // check that follows refuses a packet that does not fit it.
        if (!_rxCryptoBuffer.attached() && _rxCryptoBuffer.capacity() < length + Crypto::kTransformOverheadBytes) {
            _rxCryptoBuffer.freeStorage();
            _rxCryptoBuffer.reserve(length + Crypto::kTransformOverheadBytes + 1);
        }
        if (_rxCryptoBuffer.capacity() < length) {
            countRxError(kRxDecryptionFailed, length, 0, now);
            return;
        }
        const uint64_t clear = _crypto.decryptor->transform(data, length, 0, _rxCryptoBuffer.data());
        if (clear == 0) {
            // Never decoded: a packet that does not decrypt is not audio.
            countRxError(kRxDecryptionFailed, length, 0, now);
            return;
        }
        // From here on data points into the shared work buffer, so a handler must not keep the
        // pointer: the next encrypted datagram overwrites it.
        data = _rxCryptoBuffer.data();
        length = clear;
    }
    if (_services != nullptr && _services->logAllTraffic()) {
        dumpPacket("RX", data, length);
    }
    // Each handler decides whether the bridges get the packet. A refused or ignored one leaves
    // this false.
    bool forward = false;
    switch (type()) {
    case kTypeRaw:
        // disablePacketEvents silences the host report only; the packet is still passed on to the
        // bridges.
        if (!_configuration.disablePacketEvents && _notifications != nullptr) {
            _notifications->onGroupRawReceived(_id.c_str(), data, length, nullptr);
        }
        forward = true;
        break;
    case kTypeAudio:
        processAudioPacket(channel, data, length, now, forward);
        break;
    case kTypePresence:
        processPresencePacket(data, length, forward);
        break;
    default:
        LOGF(kTag, "received a packet but don't know what type of group this is");
        return;
    }
    if (forward) {
        forwardToBridges(data, length);
    }
}

// True means carry on, with the arguments either untouched (not a notification) or replaced by a
// synthetic RTP packet; false means drop. Since data, length and rtp may change, the caller has to
// repeat its checks on the SSRC afterwards.
bool Group::convertTxBeginNotification(uint8_t*& data, size_t& length, RtpHeader& rtp)
{
    GroupWire::TxBegin begin;
    const auto parsed = GroupWire::readTxBegin({data, length}, rtp, _configuration.blobRtpPayloadType, begin);
    if (parsed == GroupWire::TxBeginParse::notNotification) {
        return true;
    }
    if (parsed == GroupWire::TxBeginParse::drop || _services == nullptr) {
        return false;
    }
    // The pooled packet is needed only until its bytes are copied below, and the holder returns it
    // on each path out.
    PacketHolder holder{_services->allocateGroupPacket(IPooledPacket::kTypeRtp)};
    auto* packet = static_cast<RtpPacket*>(holder.packet);
    if (packet == nullptr || !packet->setPayload(begin.extensionBody.size(), nullptr, 0) ||
        !packet->buildHeader(static_cast<uint8_t>(begin.payloadType), true, begin.ssrc, 0, 0,
                             begin.extensionBody.data(), begin.extensionBody.size(), RtpHeaderExtension::kProfile)) {
        return false;
    }
    // The synthetic packet replaces the datagram in the group's own work
    // area (the received buffer may be shared with bridges).
    _rxCryptoBuffer.assign(packet->data(), packet->size());
    data = _rxCryptoBuffer.data();
    length = packet->size();
    // Reads the header again so that rtp describes the synthetic packet and not the datagram it
    // replaces.
    return GroupWire::readGroupRtp({data, length}, rtp);
}

// The order of the steps matters: our own packets go first, then RTCP, then registered handlers
// and blobs, then telephone events, and only what remains is looked up as a codec. Each step that
// claims a packet returns, so a packet is handled once. Decoded audio leaves forward false,
// because bridges receive it by another route.
void Group::processAudioPacket(intptr_t channel, uint8_t* data, size_t length, uint64_t now, bool& forward)
{
    RtpHeader rtp;
    if (!GroupWire::readGroupRtp({data, length}, rtp)) {
        countRxError(kRxNotRtp, length, 0, now);
        return;
    }
    // All three conditions must hold, so ordinary traffic with payload type 123 passes. The packet
    // is dropped without counting an error.
    if (rtp.payloadType == 123 && rtp.timestamp == 0 && rtp.ssrc == 0) {
        LOGD(kTag, "{%p} discarding what seems to be Cisco CAS", static_cast<void*>(this));
        return;
    }
    if (!_configuration.allowLoopback && rtp.ssrc == _rtpState.ssrc) {
        return;
    }
    if (rtp.payloadType == _configuration.blobRtpPayloadType) {
        if (!convertTxBeginNotification(data, length, rtp)) {
            return;
        }
        // A converted TX begin notification names the sender's own SSRC: our
        // own notification looped back over multicast must not become a
        // ghost talker that blocks our next transmission.
        if (!_configuration.allowLoopback && rtp.ssrc == _rtpState.ssrc) {
            return;
        }
    }
    // RTCP has its own channel and must not reach the codec lookup. It is forwarded even if
    // processRtcp could not read it.
    if (channel == 1) {
        processRtcp(data, length, now);
        forward = true;
        return;
    }
    // A registered handler takes precedence: when it claims the packet, the blob test is not run
    // and the host gets a single report.
    if (handleRtpForRegisteredHandlers(data, length, rtp) || processAsBlob(data, length, &rtp)) {
        forward = true;
        return;
    }
    // Placed after the handlers and the blobs, so those still work in a group that ignores audio.
    // Telephone events are ignored along with the audio.
    if (_configuration.ignoreAudioTraffic) {
        return;
    }
    // A payload id of 0 switches the feature off. An RFC 4733 event takes 4 bytes, so a shorter
    // payload is not treated as one.
    if (_configuration.rfc4733RtpPayloadId != 0 && rtp.payloadType == _configuration.rfc4733RtpPayloadId &&
        length - rtp.headerLength >= 4) {
        reportTelephoneEvents(data, length, rtp);
        forward = true;
        return;
    }
    // The codec lookup uses the translated type, whereas errors are reported with the type seen on
    // the wire.
    const uint16_t payloadType = translateRxPayloadType(rtp.payloadType);
    const RtpPayloadManager* codecs = _services != nullptr ? _services->getRtpPayloadManager() : nullptr;
    if (codecs == nullptr || !codecs->isKnownPayloadType(payloadType)) {
        countRxError(kRxNoDecoder, length, rtp.payloadType, now);
        return;
    }
    bool created = false;
    InboundRtpProcessor* processor = findInboundProcessor(rtp.ssrc, true);
    // Talkers are keyed by SSRC, and the first playable packet of an unknown one creates its
    // processor. Checking the codec beforehand means that undecodable traffic creates no talkers.
    if (processor == nullptr) {
        processor = createInboundProcessor(rtp.ssrc);
        if (processor == nullptr) {
            countRxError(kRxNoProcessor, length, rtp.payloadType, now);
            return;
        }
        prepareInboundProcessor(*processor, channel);
        _lastInboundProcessor = processor;
        created = true;
    }
    // Sampled before process() changes it, since the code below acts on the transition between
    // ended and not ended, not on the state.
    const bool wasTxEnded = processor->txEnded();
    InboundRtpProcessor::ProcessFlags flags;
    flags.txEnded = wasTxEnded;
    const int code = processor->process(data, length, flags);
    // Holds the talkers that resumed after an end; the next end takes them out again.
    if (wasTxEnded && !processor->txEnded()) {
        _talkersRestartedAfterEnd.insert(rtp.ssrc);
    } else if (!wasTxEnded && processor->txEnded()) {
        _talkersRestartedAfterEnd.erase(rtp.ssrc);
    }
    // A packet without payload is no failure: it can still carry changes of identity, priority or
    // transmission end, which afterProcess handles.
    if (code == InboundRtpProcessor::kResultOk || code == InboundRtpProcessor::kResultNoPayload) {
        afterProcess(*processor, flags, wasTxEnded, created, rtp.sequence, now);
        return;
    }
    // A refused packet (late, discarded) may still have changed the talker's
    // priority: the silencing and the priority counts follow it.
    if (flags.priorityChanged) {
        setInboundsSilenceBasedOnPriority();
    }
    // A refused packet may also be the one that ends the transmission. Without this the talker
    // would stay listed and the end of reception would go unnoticed.
    if (flags.txEnded && !wasTxEnded) {
        updateRxSpeakers();
        checkForRxEnded(now);
    }
    countRxError(code, length, rtp.payloadType, now);
}

// Settles everything a processed packet may change, in a fixed order: priority and silencing
// first, then the speaker, then the end of transmission, and last the talker list and arbitration.
// A new talker thus has its silencing decided before the speaker can pull audio from it.
void Group::afterProcess(InboundRtpProcessor& processor, const InboundRtpProcessor::ProcessFlags& flags,
                         bool wasTxEnded, bool created, uint16_t sequence, uint64_t now)
{
    const TalkerIdentity talker = processor.talker();
    if (flags.accepted) {
        _lastRxActivityTs = now;
    }
    if (flags.priorityChanged) {
        _highestRxPriority = std::max(_highestRxPriority, talker.priority);
        // Only a talker raising the highest priority, or the last one at it
        // leaving it, changes the others' silencing; otherwise this talker
        // alone is settled, so a flood of new talkers announcing their
        // priority costs no pass over the table each.
        auto ranked = _rankedPriority.find(processor.ssrc());
        // A talker not yet ranked counts as priority 0. The old rank has to be read before
        // rankTalker replaces it.
        const uint8_t was = ranked != _rankedPriority.end() ? ranked->second : 0;
        rankTalker(processor.ssrc(), talker.priority);
        // Say the bar is 5 and the only talker at 5 drops to 3: nobody is left at 5, so the bar
        // fell and all talkers are settled again. With a second talker still at 5, only this one
        // is silenced, since 3 is below the bar.
        const bool barFell = was == _silenceBar && was > talker.priority && _talkersAtPriority[was] == 0;
        if (talker.priority > _silenceBar || barFell) {
            setInboundsSilenceBasedOnPriority();
        } else {
            processor.setSilenced(talker.priority < _silenceBar);
        }
    } else if (created) {
        // A talker that announces no priority (plain RTP, or one back from
        // retirement) never reports a change: it takes its place under the
        // bar from its first packet, not mixed in over a higher priority.
        processor.setSilenced(talker.priority < _silenceBar);
    }
    // Clearing comes before the comparison below, so an id sent along with this flag counts as new
    // and gets a fresh timestamp even if it equals the old one.
    if ((talker.flags & RtpHeaderExtension::kFlagTidInvalidated) != 0) {
        _stickyTxId = 0;
        _stickyTxIdTs = 0;
    }
    if (talker.txId != _stickyTxId) {
        _stickyTxId = talker.txId;
        _stickyTxIdTs = now;
    }
    if (flags.accepted && !processor.isAddedToSpeaker()) {
        // Reported when the group's reception goes from idle to active,
        // whatever the number of talkers, so every end has its start.
        if (!_rxActive) {
            _rxActive = true;
            if (_notifications != nullptr) {
                _notifications->onGroupRxStarted(_id.c_str(), nullptr);
            }
        }
        // Marked even when there is no speaker, so this block runs once per talker and not for
        // each packet.
        markAddedToSpeaker(processor);
        if (_speaker != nullptr) {
            _speaker->addSource(&processor);
        }
    }
    // Further packets may follow the one that ended the transmission. The talker list is rebuilt
    // only on the transition, but whether reception is over is checked each time. An ended talker
    // takes no part in arbitration.
    if (flags.txEnded) {
        if (!wasTxEnded) {
            updateRxSpeakers();
        }
        checkForRxEnded(now);
        return;
    }
    const bool changed = flags.flagsChanged || flags.priorityChanged || flags.aliasChanged || flags.nodeIdChanged ||
                         flags.rxRestarted || flags.txIdChanged;
    // Most packets of a running talker change nothing, so the list is not rebuilt for them.
    // Arbitration still has to run, because our own transmission may have begun after the talker's
    // last change.
    if (!changed && !created) {
        if (_transmitting) {
            arbitrate(talker.priority, processor.ssrc(), sequence);
        }
        return;
    }
    // The mute needs the flag, a non-zero specializer and a match in this group's affinities. It
    // is applied before updateRxSpeakers so that the list already reflects it.
    if (!processor.isLocalRxMuted() && (talker.flags & RtpHeaderExtension::kFlagRxMuteSpc) != 0) {
        if (!talker.specializerPresent || talker.aliasSpecializer == 0) {
            LOGW(kTag, "received indication of specializer-based RX mute but no specializer is present or indicated");
        } else {
            const auto& affinities = _configuration.specializerAffinities;
            if (std::find(affinities.begin(), affinities.end(), talker.aliasSpecializer) != affinities.end()) {
                LOGI(kTag, "received specializer of %u which requires local rx mute", talker.aliasSpecializer);
                processor.setLocalRxMute(true);
            }
        }
    }
    updateRxSpeakers();
    // A talker that resumes is already on the speaker and skips the block above, so the start of
    // reception has to be reported here.
    if (flags.rxRestarted && !_rxActive) {
        _rxActive = true;
        if (_notifications != nullptr) {
            _notifications->onGroupRxStarted(_id.c_str(), nullptr);
        }
    }
    if (_transmitting) {
        arbitrate(talker.priority, processor.ssrc(), sequence);
    }
}

// Decides whether our transmission yields to another talker. In half duplex a higher priority wins
// and a tie is settled by the keys below; in full duplex only a strictly higher priority ends
// ours, so equal talkers carry on together.
void Group::arbitrate(uint8_t theirPriority, uint32_t theirSsrc, uint16_t theirSequence)
{
    const uint8_t mine = _currentTxParams.priority;
    // -1 stands for "keep transmitting"; real priorities are unsigned and can't collide with it.
    int32_t localPriority = -1;
    int32_t remotePriority = -1;
    if (!_configuration.txAudio.fdx) {
        if (theirPriority > mine) {
            LOGW(kTag, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                 theirPriority, mine);
            localPriority = mine;
            remotePriority = theirPriority;
        } else if (theirPriority == mine) {
            // The SSRC fills the upper 32 bits, so it decides and the sequence matters only
            // between equal SSRCs. With SSRC 100 against 200 at the same priority, 100 yields; the
            // other end compares the same SSRCs the other way round and continues. Equal keys
            // yield.
            const uint64_t mineKey = (uint64_t{_rtpState.ssrc} << 32) + _rtpState.sequence;
            const uint64_t theirsKey = (uint64_t{theirSsrc} << 32) + theirSequence;
            if (mineKey <= theirsKey) {
                _rtpState.resetPending = 1;
                LOGD(kTag, "non-fdx; other talker has higher algorithmic priority of %" PRIu64
                           " (mine is %" PRIu64 "), aborting transmission",
                     theirsKey, mineKey);
                // A tie is reported to the host as 0 against 0, not with the actual priorities.
                localPriority = 0;
                remotePriority = 0;
            } else {
                LOGD(kTag, "non-fdx; other talker with lower algorithmic priority of %" PRIu64 " (mine is %" PRIu64
                           ") continues to transmit",
                     theirsKey, mineKey);
            }
        }
    } else if (theirPriority > mine) {
        LOGD(kTag, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirPriority,
             mine);
        localPriority = mine;
        remotePriority = theirPriority;
    }
    if (localPriority < 0) {
        return;
    }
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _id;
    detail.status = -6;
    detail.localPriority = localPriority;
    detail.remotePriority = remotePriority;
    detail.txId = _currentTxParams.txId;
    // The host learns the reason before endTx takes the transmission down.
    if (_notifications != nullptr) {
        _notifications->onGroupTxUsurpedByPriority(_id.c_str(), detail.serialize(-1).c_str());
    }
    endTx(ConfigurationObjects::GroupTxDetail::txsEnded);
}

void Group::processPresencePacket(const uint8_t* data, size_t length, bool& forward)
{
    // A group with bridge targets passes presence through unread: it delivers no blobs and tracks
    // no nodes from it.
    if (!_bridgeTargets.empty()) {
        forward = true;
        return;
    }
    // Presence datagrams are not read as RTP, hence no header to hand over. Whatever is not a blob
    // is taken for a descriptor.
    if (processAsBlob(data, length, nullptr)) {
        return;
    }
    processPresenceDescriptor(data, length, nowMs());
}

void Group::processRtcp(const uint8_t* data, size_t length, uint64_t now)
{
    uint32_t ssrc = 0;
    std::string cname;
    if (!GroupWire::readRtcpCompound({data, length}, ssrc, cname)) {
        LOGD(kTag, "{%p} failed to process rtcp packet", static_cast<void*>(this));
        return;
    }
    // Every sender can name itself, so the names are bounded as the talkers
    // they name are: a flood of new SSRCs is refused, the names held stay.
    if (_rtcpPresenceSeen.size() >= maxTalkers() && _rtcpPresenceSeen.find(ssrc) == _rtcpPresenceSeen.end()) {
        ++_rtcpNameLimitHits;
        if (_rtcpNameLimitHits == 1 || _rtcpNameLimitHits % 1000 == 0) {
            LOGW(kTag, "{%p} %s rtcp name limit of %zu reached - ssrc %u refused (%" PRIu64 " refused so far)",
                 static_cast<void*>(this), _id.c_str(), maxTalkers(), ssrc, _rtcpNameLimitHits);
        }
        return;
    }
    // Finds the existing entry or makes an empty one, so lastSeenMs is renewed even when the name
    // stays the same.
    auto [it, added] = _rtcpPresenceSeen.try_emplace(ssrc);
    CnameEntry& entry = it->second;
    entry.ssrc = ssrc;
    entry.lastSeenMs = now;
    // At most 16 bytes of the name are kept: a name of 20 characters is held as its first 16.
    const size_t n = std::min<size_t>(cname.size(), 16);
    if (!added && std::strncmp(entry.cname.data(), cname.c_str(), n) == 0) {
        return;
    }
    // Cleared first so that a shorter name does not end in the tail of the longer one it replaces.
    entry.cname.fill(0);
    std::memcpy(entry.cname.data(), cname.data(), n);
    LOGD(kTag, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(this),
         entry.cname.data(), ssrc);
    // The name may arrive before any audio does, in which case there is no talker to rename yet
    // and only the entry is kept.
    if (InboundRtpProcessor* processor = findInboundProcessor(ssrc, true)) {
        processor->setAlias(entry.cname.data());
    }
}

// All events of the packet reach the host as one JSON text, delivered through the blob callback
// with its own payload type. The size passed excludes the terminating NUL.
void Group::reportTelephoneEvents(const uint8_t* data, size_t length, const RtpHeader& rtp)
{
    const auto events = GroupWire::readRfc4733Events({data + rtp.headerLength, length - rtp.headerLength});
    for (const auto& e : events) {
        LOGD(kTag,
             "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, duration=%u\n",
             rtp.ssrc, rtp.timestamp, e.id, GroupWire::rfc4733EventChar(e.id), e.end ? 1u : 0u, e.reserved ? 1u : 0u,
             e.volume, e.duration);
    }
    const std::string text = GroupWire::rfc4733EventsJson(events);
    ConfigurationObjects::BlobInfo info;
    info.size = text.size();
    info.payloadType = ConfigurationObjects::BlobInfo::bptRfc4733Events;
    info.rtpHeader = headerRecord(rtp);
    LOGD(kTag, "rfc4733EventsJson: %s", text.c_str());
    if (_notifications != nullptr) {
        _notifications->onGroupBlobReceived(_id.c_str(), info.serialize(-1).c_str(),
                                            reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
    }
}

bool Group::handleRtpForRegisteredHandlers(const uint8_t* data, size_t length, const RtpHeader& rtp)
{
    // The list must be kept sorted, as the binary search would otherwise miss registered types.
    if (_rtpHandlerPayloadTypes.empty() ||
        !std::binary_search(_rtpHandlerPayloadTypes.begin(), _rtpHandlerPayloadTypes.end(),
                            uint16_t{rtp.payloadType})) {
        return false;
    }
    nlohmann::json header;
    ConfigurationObjects::to_json(header, headerRecord(rtp));
    const std::string text = header.dump();
    if (_notifications != nullptr) {
        _notifications->onGroupRtpReceived(_id.c_str(), text.c_str(), data + rtp.headerLength,
                                           length - rtp.headerLength, nullptr);
    }
    // The packet counts as taken even when nobody listens for notifications, so it is never tried
    // as audio.
    return true;
}

// The result says whether the packet was consumed, not whether it was delivered: an empty blob and
// one addressed to another node both return true, which stops the caller from reading them as
// something else.
bool Group::processAsBlob(const uint8_t* data, size_t length, const RtpHeader* rtp)
{
    GroupWire::BlobView blob;
    const auto parsed = GroupWire::readBlob(type(), {data, length}, rtp, blob);
    if (parsed == GroupWire::BlobParse::notBlob) {
        return false;
    }
    if (parsed == GroupWire::BlobParse::empty) {
        LOGW(kTag, "{%p} no blob bytes in processAsBlob", static_cast<void*>(this));
        return true;
    }
    const uint8_t* self = _services != nullptr ? _services->nodeIdBytes() : nullptr;
    // A null target addresses everyone. If our own node id is not available, a blob with a
    // specific target can't be matched and is not delivered.
    if (!GroupWire::isNullNodeId(blob.target) &&
        (self == nullptr || std::memcmp(self, blob.target.data(), blob.target.size()) != 0)) {
        return true;
    }
    ConfigurationObjects::BlobInfo info;
    info.size = blob.body.size();
    info.payloadType = blob.payloadType;
    if (!Utils::guidToString(blob.source.data(), info.source)) {
        LOGW(kTag, "{%p} invalid source node in processAsBlob", static_cast<void*>(this));
        return false;
    }
    if (!Utils::guidToString(blob.target.data(), info.target)) {
        LOGW(kTag, "{%p} invalid target node in processAsBlob", static_cast<void*>(this));
        return false;
    }
    // Only blobs that arrived over RTP have a header to report; presence blobs pass null.
    if (rtp != nullptr) {
        info.rtpHeader = headerRecord(*rtp);
    }
    if (_notifications != nullptr) {
        _notifications->onGroupBlobReceived(_id.c_str(), info.serialize(-1).c_str(), blob.body.data(),
                                            blob.body.size(), nullptr);
    }
    return true;
}

void Group::forwardToBridges(const uint8_t* data, size_t length)
{
    // A target that takes nothing from its bridges gets none of the raw
    // traffic either; bridged audio is carried decoded by the bridging poll.
    for (Group* target : _bridgeTargets) {
        if (static_cast<uint32_t>(target->_configuration.bridgeTargetOutputDetail.mode) == kBridgeModeNone) {
            continue;
        }
        target->forwardRaw(data, length);
    }
}

// Maps a result code to a health counter and a log text, then counts. Counters move on each call,
// whereas the log line and the health report that follows it are limited to one per interval.
void Group::countRxError(int code, size_t length, uint32_t payloadType, uint64_t now)
{
    using R = InboundRtpProcessor;
    uint64_t* counter = nullptr;
    const char* text = nullptr;
    switch (code) {
    case kRxNotRtp: counter = &_healthReport.notRtpErrors; text = "{%p} not RTP"; break;
    case kRxDecryptionFailed:
        counter = &_healthReport.decryptionErrors;
        text = "{%p} failed to decrypt inbound packet of %zu bytes";
        break;
    case R::kResultNoDecoder:
        counter = &_healthReport.unsupportDecoderErrors;
        text = "{%p} cannot locate decoder for payload type %u";
        break;
    case R::kResultNothingDecoded: counter = &_healthReport.decoderFailures; text = "{%p} cannot decode payload"; break;
    case R::kResultNoPacket:
        counter = &_healthReport.inboundRtpPacketAllocationFailures;
        text = "{%p} cannot allocate RTP packet";
        break;
    case R::kResultNotRtp:
        counter = &_healthReport.inboundRtpPacketLoadFailures;
        text = "{%p} cannot load RTP packet";
        break;
    case R::kResultDecoderStartFailed:
        counter = &_healthReport.decoderStartFailures;
        text = "{%p} cannot start decoder";
        break;
    case R::kResultLate: counter = &_healthReport.latePacketsDiscarded; text = "{%p} late packet discarded"; break;
    case R::kResultDiscarded:
        counter = &_healthReport.jitterBufferInsertionFailures;
        text = "{%p} jitter buffer insertion failure";
        break;
    // The code GroupPresence.cpp passes for a malformed descriptor; the two values have to stay
    // equal.
    case 13:
        counter = &_healthReport.presenceDeserializationFailures;
        text = "{%p} failed to deserialize presence data";
        break;
    case kRxGeneralError:
    case 15: counter = &_healthReport.generalErrors; text = "{%p} general error"; break;
    case kRxNoProcessor:
        counter = &_healthReport.inboundRtpProcessorAllocationFailures;
        text = "{%p} cannot allocate RTP processor";
        break;
    default: break;
    }
    // These codes do not count as traffic errors, but those with a case above still raise their
    // health counter.
    if (code != 0 && code != 2 && code != 4 && code != 5 && code != 16) {
        _rxTraffic.errors += 1;
    }
    // A code without a case leaves no trace in the health report and produces no log line.
    if (counter == nullptr) {
        return;
    }
    *counter += 1;
    _healthReport.lastErrorTs = now;
    if (_lastErrorLogTs != 0 && now - _lastErrorLogTs < kErrorLogIntervalMs) {
        return;
    }
    // 0 marks "nothing logged yet", so a clock reading of 0 is stored as 1 to keep the interval in
    // force.
    _lastErrorLogTs = now == 0 ? 1 : now;
    // The texts differ in their arguments: this one takes a length, the no-decoder one a payload
    // type, the others the pointer alone. A new text with another argument needs its own branch,
    // or the format would read a missing value.
    if (code == kRxDecryptionFailed) {
        LOGE(kTag, text, static_cast<void*>(this), length);
    } else if (code == R::kResultNoDecoder) {
        LOGE(kTag, text, static_cast<void*>(this), payloadType);
    } else {
        LOGE(kTag, text, static_cast<void*>(this));
    }
    produceHealthReport();
}

// On receive this is called after decryption, so the log shows the packet's clear content, one
// line per line of the description.
void Group::dumpPacket(const char* direction, const uint8_t* data, size_t length)
{
    for (const std::string& line : GroupWire::describePacket({data, length})) {
        LOGD(kTag, "{%p} %s %s %s", static_cast<void*>(this), _id.c_str(), direction != nullptr ? direction : "?",
             line.c_str());
    }
}
