/*
 * Runs one group from set-up to leaving: it holds the settings, audio devices, direct sockets and
 * relay streams, and tells the host about changes. setEngine and configure come before join, which
 * opens direct sockets when no leaf was added and registers relay streams otherwise. Connection
 * events are posted with postSelf, and the posted task first drains the packets received before
 * the event, then changes the connection state. Direct and relay share that state: a relay
 * connection closes the direct transports, and a lost one can schedule them as failover.
 */
#include "engine/groups/Group.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "crypto/Digests.hpp"
#include "engine/devices/AudioInput.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "engine/groups/GroupTasks.hpp"
#include "engine/groups/GroupTxTimer.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/groups/TransmissionEntry.hpp"
#include "engine/media/PacketShare.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/net/IDatagramSocketConnection.hpp"
#include "engine/relay/Leaf.hpp"
#include "runtime/Logger.hpp"
#include "runtime/PCapper.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/TimerManager.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include "config/EnginePolicy.hpp"
#include "config/GroupReports.hpp"

namespace
{

using Crypto::randomU32;

bool isIpAddress(const std::string& text)
{
    // An in6_addr is large enough for either family's result, which is thrown away. Host names and
    // the empty string give false, and that is how openDirectTransports skips a connection that
    // has no address set.
    in6_addr scratch{};
    return ::inet_pton(AF_INET, text.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

// Audio device ids are 16-bit.  A definition's id above that names no
// device; cut to its low bits it would open another one (65536 would be
// device 0, the default), so a group's audio could go to a speaker or come
// from a microphone nobody chose for it.
bool fitsDeviceId(int32_t id)
{
    // Only the upper bound is tested, because the callers rule out negative ids first: 32767
    // passes, 32768 does not.
    return id <= INT16_MAX;
}

} // namespace

IPooledPacket* Group::PacketAllocator::allocatePacket(int type)
{
    if (_group._services == nullptr) {
        return nullptr;
    }
    // The talkers' packets count against the group's share, so a flood of
    // one group fills its own jitter buffers, never the pool the others
    // receive and transmit from.
    const bool charged = type == IPooledPacket::kTypeRtp;
    // The share is asked before the pool, so a group that has used up its share is refused without
    // touching the pool. Packets of other types skip the share altogether.
    if (charged && !_group._rxPacketShare->take()) {
        return nullptr;
    }
    IPooledPacket* packet = _group._services->allocateGroupPacket(type);
    if (charged) {
        if (packet != nullptr) {
            static_cast<RtpPacket*>(packet)->chargeTo(_group._rxPacketShare);
        } else {
            // The pool had no packet to give, so the unit taken above goes back. Without this each
            // failed allocation would shrink the group's share for good.
            _group._rxPacketShare->give();
        }
    }
    return packet;
}

// The group starts with a share of default size, so _rxPacketShare can be used before setEngine
// replaces it. The environment switch is read once here, and a later change to the variable does
// not reach an existing group.
Group::Group() : _rxPacketShare(new PacketShare(kDefaultRxPacketShare))
{
    _dropAllIncomingPackets = Utils::getEnvBool("CORVEL_GROUP_DROP_ALL_INCOMING", false);
}

size_t Group::rxPacketShareLimit() const
{
    const size_t engineShare = _services != nullptr ? _services->groupRxPacketShare() : 0;
    // An engine share of 0 means that none was set, and so does a missing engine; both fall back
    // to the default instead of blocking all reception.
    return engineShare != 0 ? engineShare : kDefaultRxPacketShare;
}

uint64_t Group::rxPacketsHeld() const
{
    return _rxPacketShare->held();
}

uint64_t Group::rxPacketShareDenials() const
{
    return _rxPacketShare->denials();
}

Group::~Group()
{
    // An armed expiry or transmit limit timer holds a reference, so neither
    // is armed here; cancel defensively all the same.
    if (_services != nullptr && _services->groupTimerManager() != nullptr) {
        if (_inboundExpiryTimer != 0) {
            _services->groupTimerManager()->cancelTimer(_inboundExpiryTimer);
        }
        if (_maxTxTimer != 0) {
            _services->groupTimerManager()->cancelTimer(_maxTxTimer);
        }
    }
    // The transports go first, so that no reader delivers a packet while the talkers are being
    // deleted.
    closeDirectTransports();
    deleteAllInboundProcessors();
    // A registered smoothing tick holds a reference, so none is registered
    // here; queued packets go back to their pool unsent.
    while (!_smoothingQueue.empty()) {
        _smoothingQueue.pop()->releaseToPool();
    }
    releaseTxSource();
    releaseDevices();
    resetCrypto();
    stopPacketCapture();
    detachTimeline();
    // Packets still out (a speaker's queue) keep the share alive themselves.
    _rxPacketShare->release();
}

void Group::setEngine(IGroupNotifications* notifications, IGroupServices* services)
{
    _notifications = notifications;
    // This must be assigned before rxPacketShareLimit() runs below, since that method reads
    // _services to find the engine's limit.
    _services = services;
    // Set up before any talker exists, so no packet counts against the
    // share this replaces.
    PacketShare* engineShare = services != nullptr ? services->receivePacketShare() : nullptr;
    // The group drops its own reference to the old share before it takes a new one. With an engine
    // the new share is also tied to the engine-wide one; without an engine that parent is null.
    _rxPacketShare->release();
    _rxPacketShare = new PacketShare(rxPacketShareLimit(), engineShare);
}

void Group::setTaskExecutor(TaskExecutor* executor) { _taskExecutor = executor; }

void Group::setId(const std::string& id) { _id = id; }

void Group::setCreationSequence(uint64_t sequence) { _creationSequence = sequence; }

int32_t Group::type() const { return static_cast<int32_t>(_configuration.type); }

std::string Group::alias() const { return _configuration.alias; }

bool Group::isJoined() const { return _joined; }

bool Group::isRxMuted() const { return _rxMuted; }

bool Group::isTxMuted() const { return _txMuted; }

int32_t Group::connectionMode() const { return _connectionMode; }

int32_t Group::directConnectionState() const { return _directConnectionState; }

int32_t Group::relayConnectionState() const { return _relayConnectionState; }

// ---- Configuration ----------------------------------------------------------

void Group::initializeRtpState(RtpState& state, const ConfigurationObjects::RtpProfile& profile)
{
    // Each stream gets a random identity and random starting points. The late-packet range plus
    // one is added on top: a range of 2000 ms moves the timestamp by 8 * 2000 + 1 = 16001. The
    // sums are unsigned and may wrap, and the sequence keeps its low 16 bits, so 65535 + 100 + 1
    // becomes 100.
    state.ssrc = randomU32();
    state.timestamp = randomU32() + 8u * static_cast<uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
    state.sequence = static_cast<uint16_t>(randomU32() + static_cast<uint32_t>(profile.latePacketSequenceRange) + 1u);
    state.marker = 1;
}

void Group::resetCrypto()
{
    _crypto.reset();
}

bool Group::setCryptoPassword()
{
    std::string certificate;
    std::string key;
    // The certificate and key come from the engine's policy, and only for a group with lbCrypto.
    // Otherwise both strings are passed on empty.
    if (_configuration.lbCrypto && _services != nullptr) {
        certificate = _services->groupPolicy().security.certificate.certificate;
        key = _services->groupPolicy().security.certificate.key;
    }
    const char* failure = nullptr;
    if (!_crypto.setPassword(_configuration.cryptoPassword, _configuration.lbCrypto, certificate, key, failure)) {
        // The failure text is optional: setPassword may return false and leave the pointer null,
        // and a null must not reach the %s.
        LOGE(kTag, "{%p} %s", static_cast<void*>(this), failure != nullptr ? failure : "crypto set-up failed");
        return false;
    }
    // A successful call does not by itself mean that the group encrypts, so the log line depends
    // on active() and not on the return value.
    if (_crypto.active()) {
        LOGD(kTag, "{%p} crypto set", static_cast<void*>(this));
    }
    return true;
}

void Group::releaseDevices()
{
    if (_microphone != nullptr) {
        if (_services != nullptr) {
            _services->releaseAudioInput(_microphone);
        }
        // Two things are given back: the engine's device instance through _services, and the
        // group's own reference taken with addRef. Setting the pointer to null makes a second
        // call, such as the one in the destructor, do nothing.
        _microphone->release();
        _microphone = nullptr;
    }
    if (_speaker != nullptr) {
        // The speaker must forget the talkers before the group lets go of it. The flag on each
        // talker and the count of talkers on the speaker are cleared together so that they keep
        // agreeing.
        for (auto& [ssrc, processor] : _inboundProcessors) {
            _speaker->removeSource(processor);
            processor->setAddedToSpeaker(false);
        }
        _talkersOnSpeaker = 0;
        if (_services != nullptr) {
            _services->releaseAudioOutput(_speaker);
        }
        _speaker->release();
        _speaker = nullptr;
    }
}

bool Group::configure(const ConfigurationObjects::Group& configuration, int32_t& errorCode)
{
    if (_dropAllIncomingPackets) {
        LOGW(kTag, "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be dropped");
    }
    // The profile held before the new configuration: the record defaults on
    // a new group.
    initializeRtpState(_rtpState, _configuration.rtpProfile);
    errorCode = 0;
    // The group works on its own copy, and the code below edits it: the header bursts, the framing
    // and the failover flag can differ from what the host passed in.
    _configuration = configuration;
    _impairmentName = "group:" + _id;
    // The limit is worked out again here, so a configure picks up the engine's current share size
    // without replacing the share object.
    _rxPacketShare->setLimit(rxPacketShareLimit());
    configurePresence();

    // openDirectTransports passes this id on as the device name of the socket connection, so an
    // enabled app transport without one is refused here, before any device is created.
    if (_configuration.appTransport.enabled && _configuration.appTransport.id.empty()) {
        LOGE(kTag, "configure: app transport id '%s' is not valid", _configuration.appTransport.id.c_str());
        errorCode = -11;
        return false;
    }
    // Crypto is set up ahead of the devices, so a bad password ends the call before it has created
    // a microphone or speaker.
    if (!setCryptoPassword()) {
        errorCode = -6;
        return false;
    }
    // noHdrExt overrides both burst settings, whatever the definition asked for.
    if (_configuration.txAudio.noHdrExt) {
        _configuration.txAudio.initialHeaderBurst = 0;
        _configuration.txAudio.trailingHeaderBurst = 0;
    }
    const bool engineAudio = _services != nullptr && _services->groupPolicy().audio.enabled;
    if (type() == kTypeAudio) {
        if (!configureBridgeMixing()) {
            return false;
        }
        if (_configuration.txAudio.enabled) {
            int32_t& framing = _configuration.txAudio.framingMs;
            // A framing that is below 10 or not a multiple of 10 becomes 10; it is not rounded to
            // the nearest multiple. So 5 and 25 both become 10, while 40 stays. The reference
            // writes the result into the kept configuration.
            if (framing < 10 || framing % 10 != 0) {
                framing = 10;
            }
            if (_configuration.audio.enabled && _configuration.audio.inputId >= 0 && engineAudio) {
                const int32_t id = _configuration.audio.inputId;
                // An id that does not fit is treated like a device that could not be created, so
                // both cases share the error path below.
                _microphone = fitsDeviceId(id) ? _services->createAudioInput(static_cast<int16_t>(id)) : nullptr;
                if (_microphone == nullptr) {
                    LOGE(kTag, "configure: cannot create an input instance for device %d",
                         _configuration.audio.inputId);
                    errorCode = -7;
                } else {
                    // This is the group's own reference, dropped again in releaseDevices or when
                    // reconfigure swaps the device.
                    _microphone->addRef();
                }
            }
        }
        if (_configuration.audio.enabled && _configuration.audio.outputId >= 0 && engineAudio) {
            const int32_t id = _configuration.audio.outputId;
            // The steps are the same as for the microphone, but a group does not need txAudio
            // enabled to get a speaker.
            _speaker = fitsDeviceId(id) ? _services->createAudioOutput(static_cast<int16_t>(id)) : nullptr;
            if (_speaker == nullptr) {
                LOGE(kTag, "configure: cannot create an output instance for device %d",
                     _configuration.audio.outputId);
                errorCode = -8;
                return false;
            }
            _speaker->addRef();
        }
    }
    // The mute state starts from the definition; applyMute later writes both places so that they
    // stay equal.
    _rxMuted = _configuration.audio.outputMuted;
    if (_configuration.enableMulticastFailover && _services != nullptr &&
        _services->groupPolicy().networking.preventMulticastFailover) {
        LOGW(kTag, "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        // Clearing the flag in the group's copy is enough to enforce the policy, because join,
        // onDirectConnected and onRelayStreamDisconnected all test this flag before they act on
        // failover.
        _configuration.enableMulticastFailover = false;
    }
    // Emptied first, so that configuring again replaces the list instead of adding to it.
    _ignoredSources.clear();
    for (const auto& source : _configuration.ignoreSources) {
        IgnoredSource prepared;
        if (!source.nodeId.empty()) {
            prepared.hasNodeId = Utils::parseGuid(source.nodeId.c_str(), prepared.nodeId.data());
            if (!prepared.hasNodeId) {
                // A node id that does not parse leaves no partly written bytes behind. The entry
                // itself is kept, since its alias may still be usable.
                prepared.nodeId.fill(0);
            }
        }
        if (!source.alias.empty()) {
            // Cut as a transmission cuts its alias (whole UTF-8 characters
            // within 16 bytes) and blank-padded as the receive path keeps a
            // talker's: cut anywhere else, an alias whose 16th byte falls
            // inside a character would never match the one on the wire.
            uint8_t field[RtpHeaderExtension::kAliasSize];
            RtpHeaderExtension::prepareAliasField(source.alias.c_str(), false, 0, field);
            prepared.alias.fill(' ');
            // The length is bounded by the field, because an alias that fills all 16 bytes has no
            // terminating zero. "Bob" copies 3 bytes and keeps 13 of the blanks filled in above.
            std::memcpy(prepared.alias.data(), field, strnlen(reinterpret_cast<const char*>(field), sizeof(field)));
            prepared.hasAlias = true;
        }
        _ignoredSources.push_back(prepared);
    }
    attachTimeline();
    return true;
}

// Swaps the audio devices of a configured group and changes no other setting. The new devices are
// created before an old one is given up, so a call that returns false leaves the group on the
// devices it had. Success is status 1 here, whereas configure reports 0.
bool Group::reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status)
{
    const bool engineAudio = _services != nullptr && _services->groupPolicy().audio.enabled;
    AudioInput* newInput = nullptr;
    // Used on the failure paths of the output. The new input has no reference from the group yet,
    // so handing it back to the engine is all that is due; with no new input the call does
    // nothing.
    auto giveBackInput = [&] {
        if (newInput != nullptr) {
            _services->releaseAudioInput(newInput);
            newInput = nullptr;
        }
    };
    // A negative id, or transmit audio switched off in the new definition, leaves the microphone
    // as it is.
    if (configuration.txAudio.enabled && configuration.audio.inputId >= 0) {
        if (type() != kTypeAudio) {
            LOGE(kTag, "reconfigure: cannot change audio device for a non-audio group");
            status = -9;
            return false;
        }
        if (!_configuration.audio.enabled || !engineAudio) {
            LOGE(kTag, "reconfigure: cannot change audio device due to audio enablement");
            status = -8;
            return false;
        }
        // A running transmission takes its audio from the current microphone, so the device cannot
        // be exchanged under it. The speaker has no such limit.
        if (_transmitting) {
            LOGE(kTag, "reconfigure: cannot change input device while transmitting");
            status = -7;
            return false;
        }
        const int32_t id = configuration.audio.inputId;
        newInput = fitsDeviceId(id) ? _services->createAudioInput(static_cast<int16_t>(id)) : nullptr;
        if (newInput == nullptr) {
            LOGE(kTag, "reconfigure: cannot create an input instance for device %d", configuration.audio.inputId);
            status = -4;
        }
    }
    AudioOutput* newOutput = nullptr;
    // As with the input, a negative id means that the speaker stays.
    if (configuration.audio.outputId >= 0) {
        if (type() != kTypeAudio) {
            LOGE(kTag, "reconfigure: cannot change audio device for a non-audio group");
            giveBackInput();
            status = -9;
            return false;
        }
        // The kept configuration decides whether audio is enabled, not the one passed in, so this
        // call cannot switch on audio for a group configured without it.
        if (!_configuration.audio.enabled || !engineAudio) {
            LOGE(kTag, "reconfigure: cannot change audio device due to audio enablement");
            giveBackInput();
            status = -8;
            return false;
        }
        const int32_t id = configuration.audio.outputId;
        newOutput = fitsDeviceId(id) ? _services->createAudioOutput(static_cast<int16_t>(id)) : nullptr;
        if (newOutput == nullptr) {
            LOGE(kTag, "reconfigure: cannot create an output instance for device %d", configuration.audio.outputId);
            giveBackInput();
            status = -5;
            return false;
        }
    }
    if (newInput != nullptr) {
        // From here on nothing can fail. The new reference is taken before the old one is dropped,
        // an order that also holds if both pointers were to name the same device.
        newInput->addRef();
        if (_microphone != nullptr) {
            _services->releaseAudioInput(_microphone);
            _microphone->release();
        }
        _microphone = newInput;
    }
    if (newOutput != nullptr) {
        newOutput->addRef();
        if (_speaker != nullptr) {
            for (auto& [ssrc, processor] : _inboundProcessors) {
                // The talkers' added-to-speaker flags are left set on purpose, unlike in
                // releaseDevices: the loop below reads them to find the talkers that belong on the
                // new speaker.
                _speaker->removeSource(processor);
            }
            _services->releaseAudioOutput(_speaker);
            _speaker->release();
        }
        _speaker = newOutput;
        for (auto& [ssrc, processor] : _inboundProcessors) {
            // Talkers that came while the group had no speaker (nor bridge
            // targets) keep no audio; from now on something plays it.
            processor->setQueueingEnabled(true);
            if (processor->isAddedToSpeaker()) {
                _speaker->addSource(processor);
            }
        }
    }
    status = 1;
    return true;
}

// ---- Membership and connections -------------------------------------------

void Group::join()
{
    // Joining twice resets nothing and opens nothing, but the host still gets its joined event, so
    // each join call is answered.
    if (_joined) {
        if (_notifications != nullptr) {
            _notifications->onGroupJoined(_id.c_str(), nullptr);
        }
        return;
    }
    _joined = true;
    // Cleared here because leave sets it and does not clear it. Left set, it would stop
    // onRelayStreamDisconnected from scheduling a failover.
    _leaving = false;
    // Nothing from an earlier membership may carry over: connection states, reception state, log
    // times, traffic counters and the health report all start afresh. The report is replaced
    // whole, so its id has to be filled in again.
    _lastInboundProcessor = nullptr;
    _directConnectionState = 0;
    _relayConnectionState = 0;
    _rxActive = false;
    _lastJitterStatsLogTs = 0;
    _lastRxActivityTs = 0;
    _highestRxPriority = 0;
    _lastRxSpeakersJson.clear();
    _reportedConnection = 0;
    _healthReport = ConfigurationObjects::GroupHealthReport();
    _healthReport.id = _id;
    _lastErrorLogTs = 0;
    _stickyTxId = 0;
    _stickyTxIdTs = 0;
    _rxTraffic = ConfigurationObjects::TrafficCounter();
    _txTraffic = ConfigurationObjects::TrafficCounter();
    _multicastFailoverTs = 0;
    resetPresenceSchedule();
    // Before any transport starts: a reader writes to the receive capture
    // from its own thread as soon as its first datagram arrives.
    startPacketCapture();

    // The leaves added before the join choose the mode. With none the sockets open at once; with
    // at least one the relay is tried first, and direct transport is at most a fallback.
    if (_leafRegistrations.empty()) {
        _connectionMode = kConnectionDirect;
        openDirectTransports();
    } else {
        _connectionMode = kConnectionRelay;
        registerLeafStreams();
        if (_configuration.enableMulticastFailover) {
            // A negative setting counts as 0. The value is widened before it is multiplied, so
            // large settings do not overflow 32 bits; 10 seconds give 10000 ms.
            // _multicastFailoverTs holds the due time, and 0 there means that none is scheduled.
            const uint64_t delay = static_cast<uint64_t>(std::max(0, _configuration.multicastFailoverSecs)) * 1000u;
            _multicastFailoverTs = nowMs() + delay;
            LOGD(kTag, "{%p} join - multicast failover scheduled in %lu ms", static_cast<void*>(this),
                 static_cast<unsigned long>(delay));
        }
    }
    _reportedConnection = 0;
    if (_notifications != nullptr) {
        _notifications->onGroupJoined(_id.c_str(), nullptr);
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
        // Advertising can be blocked per group; the presence update above happens either way.
        if (!_configuration.blockAdvertising) {
            _services->advertiseGroup(_id.c_str(), type(), _configuration.rx.address.c_str(), _configuration.rx.port,
                                      _configuration.tx.address.c_str(), _configuration.tx.port);
        }
    }
}

// Takes the group out of its membership; calling it on a group that is not joined is allowed and
// still answers the host. With notify false the left and disconnected events are held back, but an
// open reception is still reported as ended.
void Group::leave(bool notify)
{
    // Set before any stream or socket is closed, so that a relay disconnect handled from now on
    // does not schedule a new failover.
    _leaving = true;
    // A failover falling due after leaving would open the transports of a
    // group that is no longer joined.
    _multicastFailoverTs = 0;
    stopInboundExpiryTimer();
    removeAllBridgingTransmitters();
    if (_services != nullptr) {
        _services->unadvertiseGroup(_id.c_str());
    }
    if (!_joined) {
        if (notify && _notifications != nullptr) {
            _notifications->onGroupLeft(_id.c_str(), nullptr);
        }
        if (_services != nullptr) {
            _services->updatePresenceForGroup(_id);
        }
        return;
    }
    // The transmission is ended while the sockets and relay streams are still open and the group
    // still counts as joined.
    if (_transmitting) {
        endTx(ConfigurationObjects::GroupTxDetail::txsEnded);
    }
    // Runs before _joined is cleared and before the transports close; its counterpart
    // onPresenceLeft follows once they and the talkers are gone.
    onPresenceLeaving();
    _joined = false;
    // Cleared before the sockets close. A disconnect report that arrives late then finds that the
    // group was not connected, and the host gets no second disconnected event from it.
    _directConnectionState = 0;
    _relayConnectionState = 0;
    // The speaker must let go of the talkers before deleteAllInboundProcessors runs, or it would
    // be left with pointers to deleted sources.
    if (_speaker != nullptr) {
        for (auto& [ssrc, processor] : _inboundProcessors) {
            _speaker->removeSource(processor);
        }
    }
    // Closed in both modes, since a group in relay mode may have direct transports open through
    // failover.
    closeDirectTransports();
    // The mode has to be read before it is reset below, because only a relay join acquired the
    // leaves that are released here.
    if (_connectionMode == kConnectionRelay) {
        releaseLeafStreams();
    }
    _connectionMode = 0;
    deleteAllInboundProcessors();
    onPresenceLeft();
    if (_rxActive) {
        // Every started reception is paired with its end, also when the
        // talkers are dropped by leaving.
        _rxActive = false;
        if (_notifications != nullptr) {
            _notifications->onGroupRxEnded(_id.c_str(), nullptr);
        }
    }
    if (notify && _notifications != nullptr) {
        _notifications->onGroupLeft(_id.c_str(), nullptr);
        _notifications->onGroupDisconnected(_id.c_str(), nullptr);
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
    // The capture files close last, after the readers that write to them have stopped.
    stopPacketCapture();
}

// Creates and sets up a connection but does not start it. The context number comes back in the
// receiver callbacks: 0 is the main connection, 1 RTCP presence and 2 priority translation. A null
// tx leaves the transmit address unset. The caller must have checked _services, which is used here
// without a test.
IDatagramSocketConnection* Group::openConnection(const char* appDevice, intptr_t context,
                                                 const ConfigurationObjects::NetworkAddress& rx,
                                                 const ConfigurationObjects::NetworkAddress* tx, bool primary)
{
    const std::string name = "GRP:" + _id;
    IDatagramSocketConnection* connection = _services->createDatagramSocketConnection(
        appDevice, name.c_str(), IDatagramSocketConnection::kSendPooledPackets, this, context);
    if (connection == nullptr) {
        return nullptr;
    }
    connection->setMulticastRejoinSecs(_services->groupPolicy().networking.multicastRejoinSecs);
    connection->setNicName(_configuration.interfaceName.c_str());
    connection->setRxAddress(rx.address.c_str());
    connection->setRxPort(rx.port);
    if (tx != nullptr) {
        connection->setTxAddress(tx->address.c_str());
        connection->setTxPort(tx->port);
    }
    // Priority and TTL from the transmit options apply to the main connection alone.
    if (primary) {
        connection->setTxPriority(static_cast<int>(_configuration.txOptions.priority));
        connection->setTtl(_configuration.txOptions.ttl);
    }
    return connection;
}

void Group::openDirectTransports()
{
    const auto& app = _configuration.appTransport;
    // The id is compared without regard to case, so "BlackHole" matches too. No socket is created;
    // the flag alone tells the group that its transmit side leads nowhere.
    if (app.enabled && Utils::toLowerAscii(app.id) == "blackhole") {
        _txIntoBlackhole = true;
        return;
    }
    if (_services == nullptr) {
        return;
    }
    _datagramConnection = openConnection(app.id.c_str(), 0, _configuration.rx, &_configuration.tx, true);
    if (_datagramConnection == nullptr) {
        LOGE(kTag, "cannot create direct datagram socket connection for '%s'", app.id.c_str());
        return;
    }
    // This is a second pointer to the same connection, not another owner, and it is set before the
    // connection starts.
    _txConnection = _datagramConnection;
    _datagramConnection->start();
    // An app transport carries just the main connection; the two extra ones below are for plain
    // sockets.
    if (app.enabled) {
        return;
    }
    if (isIpAddress(_configuration.rtcpPresenceRx.address)) {
        _rtcpPresenceConnection = openConnection(nullptr, 1, _configuration.rtcpPresenceRx, nullptr, false);
        // The extra connections are optional: if one cannot be created, its pointer stays null and
        // the group goes on without it.
        if (_rtcpPresenceConnection != nullptr) {
            _rtcpPresenceConnection->start();
        }
    }
    if (isIpAddress(_configuration.priorityTranslation.rx.address)) {
        _priorityTranslationConnection = openConnection(nullptr, 2, _configuration.priorityTranslation.rx,
                                                        &_configuration.priorityTranslation.tx, false);
        if (_priorityTranslationConnection != nullptr) {
            _priorityTranslationConnection->start();
        }
    }
}

// May be called at any time and more than once, since pointers that are already null are skipped.
// The connections close in the reverse of the order in which they were opened.
void Group::closeDirectTransports()
{
    // Stopping a connection ends its reader, so no receive call for it
    // arrives after this.
    for (IDatagramSocketConnection** connection :
         {&_priorityTranslationConnection, &_rtcpPresenceConnection, &_datagramConnection}) {
        if (*connection != nullptr && _services != nullptr) {
            _services->destroyDatagramSocketConnection(*connection);
        }
        *connection = nullptr;
    }
    // It pointed to the connection destroyed above and would dangle if it were kept.
    _txConnection = nullptr;
    _txIntoBlackhole = false;
}

// Builds the JSON text that goes with the connection events. The callers pass connection type 1
// for direct and 2 for relay.
std::string Group::connectionReport(int32_t connectionType, const std::string& peer, bool asFailover,
                                    const char* reason) const
{
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = _id;
    detail.connectionType = static_cast<ConfigurationObjects::GroupConnectionDetail::ConnectionType_t>(connectionType);
    detail.peer = peer;
    detail.asFailover = asFailover;
    // Constructing a std::string from a null pointer is undefined, so a missing reason becomes the
    // empty text.
    detail.reason = reason != nullptr ? reason : "";
    return detail.serialize(-1);
}

void Group::onDirectConnected()
{
    // The relay came up while the direct connection was still on its way. The relay wins: the
    // sockets close again and the host hears nothing of the direct connection.
    if (_configuration.enableMulticastFailover && _relayConnectionState == kStateConnected) {
        closeDirectTransports();
        return;
    }
    _directConnectionState = kStateConnected;
    // Remembers which kind of connection the host was last told about, so that a later disconnect
    // is reported for that kind only.
    _reportedConnection = kConnectionDirect;
    if (_notifications != nullptr) {
        const std::string peer = _datagramConnection != nullptr ? _datagramConnection->describe() : std::string();
        // A direct connection counts as failover when the group joined in relay mode.
        _notifications->onGroupConnected(
            _id.c_str(), connectionReport(1, peer, _connectionMode == kConnectionRelay, nullptr).c_str());
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
    onPresenceConnected();
}

// Reports the failure but leaves the transports as they are; _reportedConnection does not change
// either, because the host was told of no new connection.
void Group::onDirectConnectFailed()
{
    _directConnectionState = 0;
    if (_notifications != nullptr) {
        const std::string peer = _datagramConnection != nullptr ? _datagramConnection->describe() : std::string();
        _notifications->onGroupConnectFailed(
            _id.c_str(), connectionReport(1, peer, _connectionMode == kConnectionRelay, nullptr).c_str());
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
}

void Group::onDirectDisconnected()
{
    // Read before the state is cleared on the next line, since the test below needs the old value.
    const bool wasConnected = _directConnectionState == kStateConnected;
    _directConnectionState = 0;
    // A connection reports disconnected after every read loop; only the
    // first after a connected report means anything to the host.
    if (_reportedConnection == kConnectionDirect && wasConnected && _notifications != nullptr) {
        const std::string peer = _datagramConnection != nullptr ? _datagramConnection->describe() : std::string();
        _notifications->onGroupDisconnected(
            _id.c_str(), connectionReport(1, peer, _connectionMode == kConnectionRelay, nullptr).c_str());
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
    resetPresenceSchedule();
}

void Group::onPacketReceiverConnected(intptr_t context)
{
    LOGD(kTag, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this), reinterpret_cast<void*>(context));
    if (context == 0) {
        // The mark is taken when the event arrives, not when the task runs. If 12 packets had been
        // pushed by then, the task handles up to the 12th before it changes the state, so packets
        // and connection events keep their order. The extra connections, contexts 1 and 2, are
        // only logged.
        postSelf("onPacketReceiverConnected", [this, mark = _rxBacklog.pushedCount()] {
            drainRxBacklogUpTo(mark);
            onDirectConnected();
        });
    }
}

void Group::onPacketReceiverConnectFailed(intptr_t context)
{
    LOGW(kTag, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
         reinterpret_cast<void*>(context));
    if (context == 0) {
        postSelf("onPacketReceiverConnectFailed", [this, mark = _rxBacklog.pushedCount()] {
            drainRxBacklogUpTo(mark);
            onDirectConnectFailed();
        });
    }
}

void Group::onPacketReceiverDisconnected(intptr_t context)
{
    LOGD(kTag, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this),
         reinterpret_cast<void*>(context));
    if (context == 0) {
        // Draining up to the mark first means that packets received before the connection was lost
        // are handled while the group still counts as connected.
        postSelf("onPacketReceiverDisconnected", [this, mark = _rxBacklog.pushedCount()] {
            drainRxBacklogUpTo(mark);
            onDirectDisconnected();
        });
    }
}

void Group::startPacketCapture()
{
    // One enabled direction is enough to need the directory; the lambda below checks each
    // direction on its own.
    if ((!_configuration.rxCapture.enabled && !_configuration.txCapture.enabled) || _services == nullptr) {
        return;
    }
    const std::string directory = _services->groupPolicy().dataDirectory + "/capture/" + _id;
    // Mode 0700 keeps the captured traffic readable by the owning user alone.
    Utils::makeDirectories(directory, 0700);
    auto open = [&](const ConfigurationObjects::PacketCapturer& settings, const char* file, const char* failure,
                    const char* success) -> std::unique_ptr<PCapper> {
        if (!settings.enabled) {
            return nullptr;
        }
        auto capturer = std::make_unique<PCapper>();
        // The prefix is joined to the file name with nothing in between: "a-" gives "a-rx.pcap".
        const std::string path = directory + "/" + settings.filePrefix + file;
        if (!capturer->open(path, true, settings.maxMb)) {
            LOGE(kTag, failure, path.c_str());
            // A file that cannot be opened costs only that capture; the capturer stays null and
            // the join goes on.
            return nullptr;
        }
        LOGI(kTag, success, static_cast<void*>(this), path.c_str());
        return capturer;
    };
    _rxPacketCapturer = open(_configuration.rxCapture, "rx.pcap", "cannot open rx packet capture file '%s'",
                             "{%p} capturing rx to '%s'");
    _txPacketCapturer = open(_configuration.txCapture, "tx.pcap", "cannot open tx packet capture file '%s'",
                             "{%p} capturing tx to '%s'");
}

// Resetting an empty pointer does nothing, so leave and the destructor can both call this whether
// or not a capture was running.
void Group::stopPacketCapture()
{
    _rxPacketCapturer.reset();
    _txPacketCapturer.reset();
}

// ---- Live settings ----------------------------------------------------------

void Group::setRxTag(uint16_t tag)
{
    if (type() != kTypeAudio) {
        LOGW(kTag, "failed to set rx tag - not an audio group");
        return;
    }
    // The tag is stored for the group and also pushed to the talkers already present, so it takes
    // effect without waiting for a new talker.
    _rxTag = tag;
    for (auto& [ssrc, processor] : _inboundProcessors) {
        processor->setSubChannel(tag);
    }
}

// The common path of the four mute calls; rx picks the direction and mute the new state. The host
// is notified on each call, even if the state was already the requested one, and after presence
// has been updated.
void Group::applyMute(bool rx, bool mute)
{
    if (type() != kTypeAudio) {
        LOGW(kTag, "failed to %s %s - not an audio group", mute ? "mute" : "unmute", rx ? "rx" : "tx");
        return;
    }
    if (rx) {
        _rxMuted = mute;
        // The kept configuration follows the receive mute. The transmit mute has no such copy and
        // lives in _txMuted alone.
        _configuration.audio.outputMuted = mute;
    } else {
        _txMuted = mute;
        if (mute && _transmitting) {
            // The stream starts over after the pause, as it does when frames
            // reach the muted group and are dropped.  A group that is its
            // input's only target gets no such frames, and its audio after
            // the pause would go on from the last sequence number and
            // timestamp with no marker, as if no time had passed.
            restartTxStream();
        }
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
    if (_notifications == nullptr) {
        return;
    }
    if (rx) {
        mute ? _notifications->onGroupRxMuted(_id.c_str(), nullptr) : _notifications->onGroupRxUnmuted(_id.c_str(), nullptr);
    } else {
        mute ? _notifications->onGroupTxMuted(_id.c_str(), nullptr) : _notifications->onGroupTxUnmuted(_id.c_str(), nullptr);
    }
}

void Group::muteRx() { applyMute(true, true); }

void Group::unmuteRx() { applyMute(true, false); }

void Group::muteTx() { applyMute(false, true); }

void Group::unmuteTx() { applyMute(false, false); }

void Group::setRxVolume(int32_t left, int32_t right)
{
    if (type() != kTypeAudio) {
        LOGW(kTag, "failed to set rx volume - not an audio group");
        return;
    }
    // The levels go into the kept configuration and on to the host as they were passed in; this
    // method does not call the speaker itself.
    _configuration.audio.outputLevelLeft = left;
    _configuration.audio.outputLevelRight = right;
    if (_notifications != nullptr)
        _notifications->onGroupRxVolumeChanged(_id.c_str(), left, right, nullptr);
}

void Group::registerRtpHandler(uint16_t payloadId)
{
    if (type() != kTypeAudio) {
        LOGW(kTag, "failed to register payload id - not an audio group");
        return;
    }
    // RTP payload types have 7 bits, so the high bits are dropped: 224 and 96 name the same entry.
    const uint16_t pt = payloadId & 0x7F;
    // The list is kept sorted and free of duplicates. lower_bound finds either the entry or the
    // place to insert it, and inserting anywhere else would break later searches.
    auto at = std::lower_bound(_rtpHandlerPayloadTypes.begin(), _rtpHandlerPayloadTypes.end(), pt);
    if (at == _rtpHandlerPayloadTypes.end() || *at != pt) {
        _rtpHandlerPayloadTypes.insert(at, pt);
    }
}

void Group::unregisterRtpHandler(uint16_t payloadId)
{
    if (type() != kTypeAudio) {
        LOGW(kTag, "failed to unregister payload id - not an audio group");
        return;
    }
    // Masked as at registration, so that the same argument finds its entry again. A type that was
    // never registered is ignored.
    const uint16_t pt = payloadId & 0x7F;
    auto at = std::lower_bound(_rtpHandlerPayloadTypes.begin(), _rtpHandlerPayloadTypes.end(), pt);
    if (at != _rtpHandlerPayloadTypes.end() && *at == pt) {
        _rtpHandlerPayloadTypes.erase(at);
    }
}

// ---- Relay links --------------------------------------------------------------

void Group::addLeaf(Leaf* leaf, const std::string& text)
{
    // Only records the link; token 0 means that no stream is registered yet. The stream itself is
    // set up by registerLeafStreams when the group joins.
    _leafRegistrations.push_back(LeafRegistration{leaf, text, 0});
}

// Appends to the caller's list without clearing it, so the leaves of several groups can be
// gathered in one vector.
void Group::getLeaves(std::vector<Leaf*>& leaves) const
{
    for (const LeafRegistration& registration : _leafRegistrations) {
        leaves.push_back(registration.leaf);
    }
}

void Group::registerLeafStreams()
{
    // The engine starts a link at its first user, before the stream is
    // registered, so the registration goes out with the link's first
    // connection.
    for (LeafRegistration& registration : _leafRegistrations) {
        if (_services != nullptr) {
            _services->acquireUnicastLeaf(registration.leaf);
        }
        // The token identifies this registration. onStreamConnected posts its work, and
        // holdsStream compares the token it was given with the one stored here.
        registration.token = registration.leaf->registerStream(
            this, registration.missionText.c_str(), _id.c_str(), _configuration.rx.address.c_str(),
            _configuration.rx.port, _configuration.tx.address.c_str(), _configuration.tx.port, true,
            _configuration.securityLevel);
    }
}

void Group::releaseLeafStreams()
{
    // The registrations stay for the next join; only the streams go.
    for (LeafRegistration& registration : _leafRegistrations) {
        const uint16_t token = registration.token;
        // The stored token is cleared before the stream is unregistered, so an event for that
        // stream no longer matches in holdsStream and is dropped.
        registration.token = 0;
        if (token != 0) {
            registration.leaf->unregisterStream(token);
        }
        // Done even when the token was 0, because registerLeafStreams acquired the leaf whatever
        // token came back.
        if (_services != nullptr) {
            _services->releaseUnicastLeaf(registration.leaf);
        }
    }
}

bool Group::leafOutboundQueuesEmpty() const
{
    return std::all_of(_leafRegistrations.begin(), _leafRegistrations.end(), [](const LeafRegistration& r) {
        // A leaf without a stream counts as empty, and a group with no leaves gives true.
        return r.token == 0 || r.leaf->isOutboundQueueEmpty();
    });
}

// Tells events of a current stream from late ones of a stream already released. Both leaf and
// token must match, and token 0 is refused because it marks registrations that have no stream.
bool Group::holdsStream(const Leaf* leaf, uint16_t clientToken) const
{
    return clientToken != 0 &&
           std::any_of(_leafRegistrations.begin(), _leafRegistrations.end(), [&](const LeafRegistration& r) {
               return r.leaf == leaf && r.token == clientToken;
           });
}

void Group::onStreamConnected(Leaf* leaf, uint16_t clientToken)
{
    LOGD(kTag, "{%p} onStreamConnected %u", static_cast<void*>(leaf), static_cast<unsigned>(clientToken));
    // The peer's address is read now and carried along, since the leaf may have moved to another
    // host by the time the task runs. The mark keeps packets and events in order, as for the
    // direct connection.
    postSelf("onStreamConnected", [this, leaf, clientToken, peer = leaf->currentVnHostPort(),
                                   mark = _rxBacklog.pushedCount()] {
        drainRxBacklogUpTo(mark);
        if (holdsStream(leaf, clientToken)) {
            onRelayStreamConnected(peer);
        }
    });
}

void Group::onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason)
{
    LOGD(kTag, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(leaf),
         static_cast<unsigned>(clientToken), static_cast<int>(reason));
    postSelf("onStreamDisconnected", [this, leaf, clientToken, reason, peer = leaf->currentVnHostPort(),
                                      mark = _rxBacklog.pushedCount()] {
        drainRxBacklogUpTo(mark);
        // After leave the tokens are 0, so the disconnects it causes itself stop here and the host
        // does not hear of them twice.
        if (holdsStream(leaf, clientToken)) {
            onRelayStreamDisconnected(peer, reason);
        }
    });
}

void Group::onStreamDataReceived(Leaf*, uint16_t, const uint8_t* data, size_t length)
{
    onStreamDataReceived(data, length);
}

void Group::onRelayStreamConnected(const std::string& peer)
{
    _relayConnectionState = kStateConnected;
    // The relay is up, so a failover still waiting for its time is called off.
    _multicastFailoverTs = 0;
    // The host is told that the direct connection ended before it is told that the relay
    // connected. This has to come before closeDirectTransports, because describe() needs the
    // connection to exist.
    if (_reportedConnection == kConnectionDirect && _notifications != nullptr) {
        const std::string directPeer =
            _datagramConnection != nullptr ? _datagramConnection->describe() : std::string();
        _notifications->onGroupDisconnected(
            _id.c_str(), connectionReport(1, directPeer, _connectionMode == kConnectionRelay, nullptr).c_str());
    }
    _reportedConnection = kConnectionRelay;
    closeDirectTransports();
    // With this at 0 and the reported kind already set to relay, a late disconnect report from the
    // closed socket sends no event.
    _directConnectionState = 0;
    if (_notifications != nullptr) {
        _notifications->onGroupConnected(_id.c_str(), connectionReport(2, peer, false, nullptr).c_str());
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
    onPresenceConnected();
}

void Group::onRelayStreamDisconnected(const std::string& peer, int32_t reason)
{
    _relayConnectionState = 0;
    // Each lost relay stream starts the failover wait anew, counted from now, but only for a group
    // that is joined and not on its way out.
    if (_configuration.enableMulticastFailover && _joined && !_leaving) {
        const uint64_t delay = static_cast<uint64_t>(std::max(0, _configuration.multicastFailoverSecs)) * 1000u;
        _multicastFailoverTs = nowMs() + delay;
        LOGD(kTag, "{%p} onStreamDisconnected - multicast failover scheduled in %lu ms", static_cast<void*>(this),
             static_cast<unsigned long>(delay));
    } else {
        _multicastFailoverTs = 0;
    }
    // Reported only if the relay is what the host was last told about, so a stream lost while the
    // group runs on direct failover stays silent.
    if (_reportedConnection == kConnectionRelay && _notifications != nullptr) {
        _notifications->onGroupDisconnected(
            _id.c_str(), connectionReport(2, peer, false, IStreamNotifications::reasonText(reason)).c_str());
    }
    if (_services != nullptr) {
        _services->updatePresenceForGroup(_id);
    }
    resetPresenceSchedule();
}

void Group::onStreamDataReceived(const uint8_t* data, size_t length)
{
    if (_services == nullptr) {
        return;
    }
    // Relay data goes into a packet buffer and then takes the same path as a datagram from the
    // main socket, context 0. If no buffer can be had, the data is dropped.
    ReferencedBuffer* buffer = _services->allocateInboundPacketBuffer(data, length);
    if (buffer != nullptr) {
        onPacketReceived(0, buffer);
    }
}

// ---- Presence -------------------------------------------------------------------

bool Group::hasPresenceGroupAffinity(const std::string& presenceGroupId) const
{
    const auto& affinities = _configuration.presenceGroupAffinities;
    // An empty list means no restriction: the group belongs to any presence group.
    if (affinities.empty())
        return true;
    // Both sides are lowered before comparing, so "Ops" matches "OPS". The wanted id stays the
    // same and is lowered once, outside the loop.
    const std::string wanted = Utils::toLowerAscii(presenceGroupId);
    for (const auto& affinity : affinities)
    {
        if (Utils::toLowerAscii(affinity) == wanted)
            return true;
    }
    return false;
}

// ---- Bridging -------------------------------------------------------------------

// clearBridgeTargets and addBridgeTarget live with the transmitters they
// feed, in GroupBridging.cpp.

// ---- Housekeeping and reports ---------------------------------------------------

// Timeline: the timeline report and the host's event calls live in
// GroupTimelineEvents.cpp.

