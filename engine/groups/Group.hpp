#pragma once

// The engine's live object for one configured group: an audio talk group
// (type 1), a presence group (type 2) or a raw datagram group (type 3).
//
// Ownership: a ReferenceCountedObject.  The creator adds the first
// reference; holders release, never delete.
//
// Threads: the engine calls every operation below on its main queue
// ("engineMainQ"), the executor handed to setTaskExecutor.  A group raises its
// events through the IGroupNotifications it is given, always with its own id
// first, on whatever thread its code runs at that moment; event JSON texts may
// be null.
//
// Set-up order: construct, setEngine, setTaskExecutor, setId and
// setCreationSequence, then configure; join only after configure succeeded.
//
// The operations are virtual so that the engine's tests can stand in a group
// of their own through the engine's group factory.

#include "engine/Notifications.hpp"
#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/devices/IAudioCapturedNotification.hpp"
#include "engine/groups/GroupCrypto.hpp"
#include "engine/groups/GroupPower.hpp"
#include "engine/groups/GroupRxBacklog.hpp"
#include "engine/groups/GroupTxWire.hpp"
#include "engine/groups/PresenceNodeTable.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/net/IPacketReceiver.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "runtime/RateLimitedLog.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

#include "config/GroupDefinition.hpp"
#include "config/GroupReports.hpp"
#include "config/Presence.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

class AudioInput;
class AudioOutput;
class IDatagramSocketConnection;
class IEncoder;
class IGroupServices;
class Leaf;
class PacketShare;
class PCapper;
class ReferencedBuffer;
class TaskExecutor;
class Timeline;
class TimelineEvent;  // Timeline
struct RtpHeader;

// Receive side: every datagram of the group's connections (and relay streams)
// enters through onPacketReceived on the delivering thread, which only filters
// and posts; the posted task decrypts, dispatches by group type and hands
// audio to one InboundRtpProcessor per talker (SSRC), which decodes at arrival
// into its jitter buffer; the group's speaker mixes the talkers when polled.
//
// Transmit side: beginTx subscribes the group to its microphone as a capture
// target; every encoded frame the input hands back (onAudioCaptureEncoded)
// becomes one RTP packet with the talker extension on a schedule, sealed
// when the group is keyed, and either sent at once or queued for the
// smoothing tick, which releases one packet per encoder interval.  endTx
// sends the trailer, flushes the queue and unsubscribes.
class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IInboundRtpProcessorOwner,
              public IAudioCapturedNotification,
              public IAudioEntityNotification,
              public IStreamNotifications
{
public:
    static constexpr const char* kTag = "Group";

    // Values of type().
    static constexpr int32_t kTypeAudio = 1;
    static constexpr int32_t kTypePresence = 2;
    static constexpr int32_t kTypeRaw = 3;
    // Values of connectionMode(): joined over its own datagram connections or
    // over relay links.
    static constexpr int32_t kConnectionDirect = 1;
    static constexpr int32_t kConnectionRelay = 2;
    // Value of the connection states when connected.
    static constexpr int32_t kStateConnected = 2;

    // Receive result codes: the inbound processor's own (InboundRtpProcessor
    // kResult...) and the group's failures, each with its health counter.
    static constexpr int kRxNotRtp = 1;
    static constexpr int kRxDecryptionFailed = 3;
    static constexpr int kRxNoDecoder = 6;
    static constexpr int kRxGeneralError = 14;
    static constexpr int kRxNoProcessor = 17;

    // Talkers (active and retired processors together) one group keeps at
    // most, unless the engine gives a limit of its own: each holds a decoder
    // and a jitter buffer, so a flood of made-up SSRCs must not grow them
    // without bound.  256 is far above any real talk group's simultaneous
    // talkers.
    static constexpr size_t kDefaultMaxTalkers = 256;
    // Datagrams one group may hold received and not yet processed.  256
    // takes a burst the size a socket's default receive buffer releases at
    // once (about 200 voice datagrams) whole.  Beyond it the datagram is
    // dropped on the reader thread and counted as a receive error.
    static constexpr uint32_t kMaxPendingRxDatagrams = GroupRxBacklog::kCapacity;
    // Datagrams one receive task of a group processes before it goes back
    // behind the main queue's other work: what another group's 10 ms audio
    // task may wait behind for each flooded group.  16 voice datagrams are
    // well under a millisecond of work in a release build and a few in a
    // sanitizer build, and still take a 3000/s flood in under 200 tasks a
    // second.
    static constexpr size_t kRxDrainBatch = 16;
    // Pooled RTP packets one group's talkers may hold at once, unless the
    // engine gives a share of its own: 1024 packets are 20 s of audio of
    // one talker at 20 ms framing, far beyond any jitter buffer's need.
    static constexpr size_t kDefaultRxPacketShare = 1024;
    // A lasting receive overload is logged once, then at most once per this
    // many ms with the count.
    static constexpr uint64_t kOverloadLogIntervalMs = 60000;
    // Retirement work one task of the talkers' expiry sweep does at most
    // before it posts the rest, so other groups' tasks run in between.
    static constexpr uint64_t kSweepSliceNs = 5'000'000;
    // Errors are logged and reported at most once per this many ms.
    static constexpr uint64_t kErrorLogIntervalMs = 30000;
    // Nodes a presence group keeps at most besides its own, unless the engine
    // gives a limit of its own (PresenceNodeTable says why this many).
    static constexpr size_t kDefaultMaxPresenceNodes = PresenceNodeTable::kDefaultMaxNodes;

    // Reads CORVEL_GROUP_DROP_ALL_INCOMING.
    Group();
    ~Group() override;

    // ---- Set-up (before configure) ----------------------------------------

    // Both lent for the group's life (the engine outlives its groups).
    virtual void setEngine(IGroupNotifications* notifications, IGroupServices* services);
    // Lent: the engine's main queue.
    virtual void setTaskExecutor(TaskExecutor* executor);
    virtual void setId(const std::string& id);
    virtual void setCreationSequence(uint64_t sequence);

    // ---- State the engine reads -------------------------------------------

    const std::string& id() const { return _id; }
    uint64_t creationSequence() const { return _creationSequence; }
    // 1 audio, 2 presence, 3 raw; 0 before configure.
    virtual int32_t type() const;
    // The configured alias (the group's own presence alias).
    virtual std::string alias() const;
    virtual bool isJoined() const;
    virtual bool isRxMuted() const;
    virtual bool isTxMuted() const;
    // kConnectionDirect, kConnectionRelay, or 0 when not joined.
    virtual int32_t connectionMode() const;
    // kStateConnected when connected, else 0.
    virtual int32_t directConnectionState() const;
    virtual int32_t relayConnectionState() const;
    // The group's own copy of its definition (record defaults before
    // configure).
    const ConfigurationObjects::Group& configuration() const { return _configuration; }

    // ---- Configuration ----------------------------------------------------

    // Applies the definition; false with errorCode set when any of it fails.
    virtual bool configure(const ConfigurationObjects::Group& configuration, int32_t& errorCode);
    // Applies a new definition to the live group; status is the outcome code
    // (1 on success).
    virtual bool reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status);

    // ---- Membership ---------------------------------------------------------

    // Raises onGroupJoined when it joins, and again at once when already
    // joined; onGroupJoinFailed when it cannot.
    virtual void join();
    // Ends transmission, closes transports and relay streams, always
    // unadvertises.  notify true: raises onGroupLeft then
    // onGroupDisconnected; false: neither.
    virtual void leave(bool notify);

    // ---- Transmission -------------------------------------------------------

    // Every outcome is reported with a GroupTxDetail (onGroupTxStarted,
    // onGroupTxFailed).  A plain beginTx transmits unmuted: only the advanced
    // parameters' "muted" mutes a transmission.  True when a transmission is
    // running afterwards (also when one already was).
    virtual bool beginTx(int32_t priority, uint32_t flags);
    // jsonParams: AdvancedTxParams text (empty keeps the previous
    // parameters); reBegin: replace the parameters of the running
    // transmission.  A refusal is logged when it starts, then at most once a
    // minute with its count while the host's retries meet it, and once
    // more when a begin gets through or meets another refusal.
    virtual bool beginTxAdvanced(const std::string& jsonParams, bool reBegin);
    // Sends the trailer, flushes the smoothing queue, unsubscribes; raises
    // onGroupTxEnded with txStatus when a transmission was running.  False
    // on groups that are not audio groups.
    virtual bool endTx(int32_t txStatus);
    bool isTransmitting() const { return _transmitting; }
    // Names the transmission begun last, unique in the process (0: none
    // yet), so that an end asked for one transmission can tell whether it
    // still runs.
    uint64_t txSequence() const { return _txSequence; }
    uint8_t txPriority() const { return _currentTxParams.priority; }

    // ---- Capture target (IAudioCapturedNotification; main queue) ------------

    bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int vadResult) override;
    void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered,
                               int vadResult) override;
    // The codec registry key the engine resolved from txAudio at creation.
    uint32_t getEncoderType() override;
    int getFramingMs() override;
    int getBlockCount() override;
    bool getEncoderOption() override;
    // Taken at the group's first subscription only.
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                    uint16_t blockCount, double smoothingTxMs) override;
    // One smoothing tick (main queue): releases the oldest queued packet.
    void onTxSmoothingTick();
    // Playback events of the file microphone of an audio-URI transmission
    // (IAudioEntityNotification; its streaming thread or the main queue):
    // only posted.  A failed start ends the transmission with -10, the end
    // of playback and a stop with 2; events of a microphone the group no
    // longer transmits from are dropped.
    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;
    size_t smoothingQueueDepth() const { return _smoothingQueue.size(); }
    // Empty ticks beyond this mean the stream paused rather than fell
    // behind: nothing is owed and pacing starts over (500 ms at 20 ms).
    static constexpr uint32_t kMaxSmoothingCatchUpTicks = 25;

    // ---- Receive and transmit settings --------------------------------------

    virtual void setRxTag(uint16_t tag);
    // Each raises its matching event (onGroupRxMuted ...), no JSON.
    virtual void muteRx();
    virtual void unmuteRx();
    virtual void muteTx();
    virtual void unmuteTx();
    // Percentages.
    virtual void setRxVolume(int32_t left, int32_t right);
    virtual void setRules(const std::string& rulesJson);
    virtual void registerRtpHandler(uint16_t payloadId);
    virtual void unregisterRtpHandler(uint16_t payloadId);
    virtual void notifyInboundRtpProcessorDrained(uint32_t ssrc);

    // ---- Sending ------------------------------------------------------------
    // buffer was allocated with new uint8_t[]; with ownsBuffer set the group
    // releases it with delete[] once sent or failed.

    // force: the engine passes false.
    virtual void sendBlob(uint8_t* buffer, size_t size, const std::string& blobInfoJson, bool ownsBuffer,
                          bool force);
    virtual void sendRtp(uint8_t* buffer, size_t size, const std::string& rtpHeaderJson, bool ownsBuffer);
    // force false: only a raw group (type 3) sends.
    virtual void sendRaw(uint8_t* buffer, size_t size, const std::string& json, bool ownsBuffer, bool force);
    // A received datagram handed on unchanged to this group as a bridge
    // target: sendRaw in its forced form, the bytes copied and not owned.
    void forwardRaw(const uint8_t* data, size_t size);

    // ---- Relay links --------------------------------------------------------

    // Appends a relay link registration; text is the engine's mission id.
    virtual void addLeaf(Leaf* leaf, const std::string& text);
    // Appends the group's links, in registration order.
    virtual void getLeaves(std::vector<Leaf*>& leaves) const;

    // ---- Presence -----------------------------------------------------------

    // True when the group's presence-affinity list is empty or holds the id
    // (compared ignoring case).
    virtual bool hasPresenceGroupAffinity(const std::string& presenceGroupId) const;
    // Replaces the item with the same groupId in this presence group's own
    // descriptor, or appends it.
    virtual void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item);
    virtual void removePresenceGroupItem(const std::string& groupId);
    // The host's update of the own descriptor: every part but the node id,
    // the group items and the timing fields; sent at once when forceBeacon.
    // False (error logged) on a group that is not a presence group; true,
    // changing nothing, on a listen-only one.
    virtual bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor,
                                          bool forceBeacon);
    // Sends the own descriptor now, when connected on the reported path and
    // not listen-only, and schedules the next periodic send.
    void sendPresenceDescriptor();
    // Pulls the next send forward (a peer asked, or the own descriptor
    // changed), unless one went out or is due within the minimum interval.
    void announcePresenceSoon();
    // Puts the own descriptor (self set) into the node table and reports it
    // discovered or rediscovered.
    void refreshOwnPresenceNode();
    // For the engine's reports and for tests (main queue).
    const PresenceNodeTable& presenceNodes() const { return _presenceNodes; }
    const ConfigurationObjects::PresenceDescriptor& myPresenceDescriptor() const { return _myPresenceDescriptor; }
    uint64_t nextPresenceSendTs() const { return _nextPresenceSendTs; }
    uint64_t lastPresenceSentTs() const { return _lastPresenceSentTs; }
    // Received descriptors that carried this node's own id (ignored).
    uint64_t presenceOwnIdDescriptorsIgnored() const { return _presenceOwnIdIgnored; }
    // New nodes refused because the table already kept its limit.
    uint64_t presenceNodeLimitHits() const { return _presenceNodeLimitHits; }
    // Overrides the engine's node limit (0: the engine's, or the default).
    void setMaxPresenceNodes(size_t limit) { _maxPresenceNodesOverride = limit; }

    // ---- Bridging -------------------------------------------------------------

    virtual void clearBridgeTargets();
    // No reference taken: the engine removes every target again before a
    // target group is released.
    virtual void addBridgeTarget(Group* target);
    const std::vector<Group*>& bridgeTargets() const { return _bridgeTargets; }
    // Target side: one bridged source talker's input, either a header
    // extension body (lent) or decoded PCM in the engine's internal format
    // (lent, count samples of all channels).  Re-encoded per talker
    // (multistream) or mixed into one stream, by this group's output mode.
    virtual void queueToTransmitter(uint32_t ssrc, const uint8_t* extensionBody, size_t extensionLength,
                                    const int16_t* pcm, size_t pcmCount);
    // Housekeeping: drops transmitters ended 2 s ago or idle for 30 s.  now
    // in ms of the group clock.
    virtual void removeStaleTransmitter(uint64_t now);
    // Source side, every 100 ms: polls the talkers so that they hand their
    // audio to the targets when no speaker of our own does.
    void onBridgingTick();
    // Target side, from the transmit tick: paces the bridged streams out.
    void runBridgingTransmitters();
    size_t bridgingTransmitterCount() const { return _bridgingTransmitters.size(); }
    // Extension bodies a transmitter dropped because its queue was full.
    uint64_t bridgedExtensionsDropped() const { return _bridgedExtensionsDropped; }
    // Bridged talkers refused a transmitter because the group already
    // carried maxTalkers() of them (counted per refused block).
    uint64_t bridgedTalkersRefused() const { return _bridgedTalkersRefused; }

    // ---- Receive (IPacketReceiver: the connection's reader thread) -----------

    void onPacketReceiverConnected(intptr_t context) override;
    void onPacketReceiverConnectFailed(intptr_t context) override;
    void onPacketReceiverDisconnected(intptr_t context) override;
    // Takes over the buffer's reference; only filters and posts.
    void onPacketReceived(intptr_t context, ReferencedBuffer* buffer) override;
    ReferencedBuffer* allocateReceiveBuffer(intptr_t context, const uint8_t* data, size_t length) override;
    // A relay stream's payload (any thread): copied and received as channel 0.
    virtual void onStreamDataReceived(const uint8_t* data, size_t length);

    // ---- Relay streams (IStreamNotifications: the link's queue "leafQ") ------
    // Each logs and posts its body to the main queue; none waits, since the
    // main queue itself waits on "leafQ".  Events of a stream the group no
    // longer holds (it left, and the token was given back) are dropped there.
    void onStreamConnected(Leaf* leaf, uint16_t clientToken) override;
    void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) override;
    void onStreamDataReceived(Leaf* leaf, uint16_t clientToken, const uint8_t* data, size_t length) override;
    // One relay link the group reaches its traffic through: the engine's
    // shared link, the mission text it registers with, and the stream's
    // client token while joined (0: not registered).
    struct LeafRegistration
    {
        Leaf* leaf = nullptr;
        std::string missionText;
        uint16_t token = 0;
    };
    const std::vector<LeafRegistration>& leafRegistrations() const { return _leafRegistrations; }

    // ---- Talkers (IInboundRtpProcessorOwner; main queue) ---------------------

    bool isSourceIgnored(const TalkerIdentity& talker) override;
    uint16_t translateRxPayloadType(uint16_t payloadType) override;
    void onRtpHeaderExtensionReceived(InboundRtpProcessor& processor, const uint8_t* body, size_t length) override;
    void onAudioPolled(InboundRtpProcessor& processor, const int16_t* samples, size_t count) override;
    bool getTalkerAudioSettings(InboundRtpProcessor& processor, bool* muted, int32_t* leftPercent,
                                int32_t* rightPercent, int32_t* gainPercent) override;
    IRxTimelineEvent* createRxTimelineEvent() override;
    void onInboundRtpProcessorDrained(uint32_t ssrc) override;

    // True when no talker is active or each has ended its transmission, or
    // one of them yields to this group's transmit priority.
    virtual bool isInboundClearForTx();

    // ---- Receive state for the engine's reports and for tests (main queue) ---

    const ConfigurationObjects::GroupHealthReport& healthReport() const { return _healthReport; }
    const ConfigurationObjects::TrafficCounter& rxTraffic() const { return _rxTraffic; }
    const ConfigurationObjects::TrafficCounter& txTraffic() const { return _txTraffic; }
    // Outbound packets dropped because encryption failed (never sent clear).
    uint64_t txEncryptionFailures() const { return _txEncryptionFailures; }
    size_t activeTalkerCount() const { return _inboundProcessors.size(); }
    size_t zombieTalkerCount() const { return _zombieInboundProcessors.size(); }
    // New talkers refused because the group already kept its limit.
    uint64_t talkerLimitHits() const { return _talkerLimitHits; }
    // Datagrams dropped on arrival because the group's backlog was full
    // (any thread).
    uint64_t rxBacklogDrops() const { return _rxBacklogDrops.load(std::memory_order_relaxed); }
    // Datagrams received and waiting for the group's receive task (any thread).
    size_t rxBacklogDepth() const { return _rxBacklog.size(); }
    // Pooled packets the group's talkers hold now and packets refused to
    // them because they held their share (any thread).
    uint64_t rxPacketsHeld() const;
    uint64_t rxPacketShareDenials() const;
    // Transmit frames that got no packet; the stream skipped them.
    uint64_t txFramesDropped() const { return _txFramesDropped; }
    // Outbound packets for the relay links that got no copy to send.
    uint64_t txRelayCopiesDropped() const { return _txRelayCopiesDropped; }
    // Outbound packets that no transport took: the group had none (never
    // joined, or left), or none of its relay streams had a token.
    uint64_t txPacketsWithoutTransport() const { return _txPacketsWithoutTransport; }
    bool isRxActive() const { return _rxActive; }
    AudioOutput* speaker() const { return _speaker; }
    uint32_t ownSsrc() const { return _rtpState.ssrc; }
    uint16_t ownSequence() const { return _rtpState.sequence; }
    uint32_t ownTimestamp() const { return _rtpState.timestamp; }
    // Overrides the engine's talker limit (0: the engine's, or the default).
    void setMaxTalkers(size_t limit) { _maxTalkersOverride = limit; }
    // Overrides kSweepSliceNs (0: every talker after the first continues in
    // a task of its own).
    void setSweepSliceNs(uint64_t ns) { _sweepSliceNs = ns; }
    // Expiry sweeps continued in a further task because a slice ran out.
    uint64_t sweepContinuations() const { return _sweepContinuations; }
    // Talkers visited by passes over the whole active table (talker list,
    // end of reception, silencing by priority).  A drained talker's
    // retirement makes such a pass only when it changes what the pass
    // reports: the talker list held it, it was the last one on the speaker,
    // or it alone held the highest priority.
    uint64_t talkerTableVisits() const { return _talkerTableVisits; }
    // Whether the active talker ssrc is silenced under a higher priority
    // (false when there is no such talker).
    bool isTalkerSilenced(uint32_t ssrc);

    // ---- Housekeeping and reports ---------------------------------------------

    // At the engine's housekeeping interval: a due multicast failover, ageing
    // of presence nodes and the periodic own presence, expiry of RTCP
    // aliases, removal of retired talkers and idle bridging transmitters.
    virtual void performHousekeeping();
    // Steady-clock ms at which housekeeping fails over to multicast; 0: none.
    uint64_t multicastFailoverTs() const { return _multicastFailoverTs; }
    virtual void produceTimelineReport(const std::string& queryJson);
    // The group copies the bytes; the caller keeps its buffer.
    virtual void addTimelineEvent(const std::string& eventJson, const uint8_t* bytes, size_t length);
    virtual void updateTimelineEvent(const std::string& eventJson, const uint8_t* bytes, size_t length);
    virtual void deleteTimelineEvent(const std::string& eventId);
    virtual void produceHealthReport();
    virtual void produceStatsReport();

    // ---- PCM power tracking -----------------------------------------------------

    virtual void setPcmPowerTrackingIn(bool enable);
    virtual void setPcmPowerTrackingOut(bool enable);
    virtual bool isPcmPowerTrackingIn() const;
    virtual bool isPcmPowerTrackingOut() const;
    // Mean of the tracked values; 0 when not tracking or nothing tracked.
    virtual double getPcmPowerLevelIn() const;
    virtual double getPcmPowerLevelOut() const;

    // ---- Receive audio rules (main queue) -------------------------------------

    // The host's rule for the processor's talker, looked up by alias, then
    // node id, then SSRC; false when none matches (the talker then plays at
    // the group's own levels).  A hit is muted while the group's output is
    // muted or while it transmits half duplex.  Any pointer may be null.
    virtual bool findRxAudioRule(InboundRtpProcessor& processor, bool* muted, int32_t* leftPercent,
                                 int32_t* rightPercent, int32_t* gainPercent);

    // Kept by the engine alone, on its main queue: onGroupJoined was reported
    // to the host and onGroupLeft is still owed; onGroupTxStarted was
    // reported and onGroupTxEnded is still owed.  The group never touches them.
    bool _joinReported = false;
    bool _txStartReported = false;

protected:
    // Outbound RTP state of the group's own transmissions.
    struct RtpState
    {
        uint32_t ssrc = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        uint8_t marker = 0;
        uint8_t resetPending = 0;
    };

    // Random start values: sequence and timestamp start past the late-packet
    // windows so that a receiver still holding our previous stream never
    // takes the new one's first packets for late ones.
    static void initializeRtpState(RtpState& state, const ConfigurationObjects::RtpProfile& profile);

    // A receive (rx) or transmit mute change: audio groups only; the
    // presence refresh, then the report.
    void applyMute(bool rx, bool mute);

    // Configuration pieces.
    bool setCryptoPassword();
    void resetCrypto();
    void releaseDevices();

    // Connections (main queue).
    void openDirectTransports();
    void closeDirectTransports();
    IDatagramSocketConnection* openConnection(const char* appDevice, intptr_t context, const ConfigurationObjects::NetworkAddress& rx,
                                              const ConfigurationObjects::NetworkAddress* tx, bool primary);
    void onDirectConnected();
    void onDirectConnectFailed();
    void onDirectDisconnected();
    // Relay streams (main queue).
    void registerLeafStreams();
    void releaseLeafStreams();
    bool holdsStream(const Leaf* leaf, uint16_t clientToken) const;
    // Every link that carries one of our streams has written what it was given.
    bool leafOutboundQueuesEmpty() const;
    void onRelayStreamConnected(const std::string& peer);
    void onRelayStreamDisconnected(const std::string& peer, int32_t reason);
    // buffer: the packet's copy, with the caller's reference.
    void sendToLeafStreams(ReferencedBuffer* buffer, bool media);
    // An outbound packet lost because no relay copy could be had: an error
    // of the transmit traffic, logged once, then at most once per
    // kOverloadLogIntervalMs with the count.
    void countTxRelayCopyDrop();
    // True once, then at most once per kOverloadLogIntervalMs (stamping
    // lastLogTs, 0: never): the overload warnings' common pace.
    static bool overloadLogDue(uint64_t now, uint64_t& lastLogTs);
    // An outbound packet lost because the group had no transport to take
    // it: counted and logged as countTxRelayCopyDrop does.
    void countTxPacketWithoutTransport();
    // An outbound packet that one or more relay streams without their token
    // could not carry (tokenless), or one every stream took (or that went
    // out on a datagram transport): warned when it starts, at most once a
    // minute with the count of packets while it lasts, once when it ends.
    void noteTokenlessStreams(bool tokenless);
    std::vector<LeafRegistration> _leafRegistrations;
    std::string connectionReport(int32_t connectionType, const std::string& peer, bool asFailover,
                                 const char* reason) const;
    void startPacketCapture();
    void stopPacketCapture();

    // Receive (main queue).
    // Posts the receive task that drains the backlog (any thread).
    void postRxDrain();
    // The receive task: one batch of the backlog, then itself again behind
    // the queue's other work while datagrams wait.
    void drainRxBacklog();
    // Processes the datagrams queued before a connection event was raised
    // (mark: the backlog's queued count then), so the event never overtakes
    // them: data that came in while connected is handled as connected.
    void drainRxBacklogUpTo(uint64_t mark);
    // Takes the oldest waiting datagram and processes it; false when none waits.
    bool processNextBacklogDatagram();
    void processRxPacket(intptr_t channel, ReferencedBuffer* buffer);
    void processAudioPacket(intptr_t channel, uint8_t* data, size_t length, uint64_t now, bool& forward);
    bool convertTxBeginNotification(uint8_t*& data, size_t& length, RtpHeader& rtp);
    void processPresencePacket(const uint8_t* data, size_t length, bool& forward);
    void processRtcp(const uint8_t* data, size_t length, uint64_t now);
    void reportTelephoneEvents(const uint8_t* data, size_t length, const RtpHeader& rtp);
    bool handleRtpForRegisteredHandlers(const uint8_t* data, size_t length, const RtpHeader& rtp);
    bool processAsBlob(const uint8_t* data, size_t length, const RtpHeader* rtp);
    void afterProcess(InboundRtpProcessor& processor, const InboundRtpProcessor::ProcessFlags& flags,
                      bool wasTxEnded, bool created, uint16_t sequence, uint64_t now);
    void arbitrate(uint8_t theirPriority, uint32_t theirSsrc, uint16_t theirSequence);
    void forwardToBridges(const uint8_t* data, size_t length);
    // Counts the error of a receive result code; logs and reports at most
    // once per kErrorLogIntervalMs.
    void countRxError(int code, size_t length, uint32_t payloadType, uint64_t now);
    // Adds the datagrams dropped on arrival since the last call to the
    // receive errors; warns once, then at most once per
    // kOverloadLogIntervalMs with the count.
    void countRxBacklogDrops(uint64_t now);
    size_t rxPacketShareLimit() const;
    void dumpPacket(const char* direction, const uint8_t* data, size_t length);

    // Transmit (main queue).  Each takes ownership of the packet.
    // Encrypts when the group has a media key; on failure logs, counts, drops
    // the packet and returns false, so a keyed group never sends clear bytes.
    bool sealOutbound(IPooledPacket* packet);
    // The group's single exit: counts, dumps, captures, then hands the packet
    // to the transmit transport (or the relay streams).  media: the relay may
    // use its UDP media path.  True when a transport took the packet (a
    // packet the loss impairment drops counts as taken, as one the network
    // loses would); false when it was dropped as an error: no transport, or
    // no relay copy.  What a transport does with a packet it took is its own.
    virtual bool sendPacket(IPooledPacket* packet, bool media, bool rangerEligible);
    // True when queued for the smoothing tick or taken by sendPacket.
    virtual bool queueOrSendPacket(IPooledPacket* packet, bool media, bool mayQueue, bool rangerEligible);
    // {"params": <the caller's JSON>}, "params" null when it does not parse.
    std::string makeParamsJson(const std::string& json) const;
    bool packetEventsEnabled() const { return !_configuration.disablePacketEvents && _notifications != nullptr; }
    void flushSmoothingQueue();
    void startTxTimer();
    void stopTxTimer();
    bool smoothingActive() const { return _rtpEncoding.smoothingTxMs > 0 && _configuration.txAudio.enableSmoothing; }
    uint64_t nowMs() const;

    // Transmit control (main queue).
    void failTx(ConfigurationObjects::GroupTxDetail& detail, int32_t status, const char* message, char level);
    // beginTxAdvanced without the refusal run's end.
    bool beginOrChangeTx(const std::string& jsonParams, bool reBegin);
    // One refused begin's message (a literal) at level 'w' or 'e', logged as
    // _txRefusalLog decides; a different message first ends the run.
    void logTxRefusal(const char* message, char level);
    // Ends a run of refused begins with its count still unreported.
    void endTxRefusals();
    void prepareTxIdentity(uint64_t now);
    // Transmit transport of a starting transmission: the priority pair for a
    // prioritised one when the group has it; a change restarts the stream.
    void chooseTxTransport(uint8_t priority);
    void continueOrResetRtpState(uint64_t now);
    void sendTxBeginNotifications(const uint8_t* body, size_t length);
    void sendTxTrailer();
    // The RTP state after one frame of samplesCovered samples, sent or lost.
    void advanceTxRtpState(size_t samplesCovered);
    // The transmission's stream starts over (marker, sequence 1, timestamp
    // 1) with its next packet: after a mute, the audio is a new spurt.
    void restartTxStream();
    void releaseTxSource();
    // The transmit time limit without the microphone: a capture that stops
    // delivering blocks (a stalled device, a host that stops writing, a file
    // at its end) never reaches the pre-encode check, and would hold the
    // group's floor for ever.  Armed for what is left of the limit; the
    // check it posts ends the transmission as the pre-encode check does.
    void armMaxTxTimer(uint64_t delayMs);
    void stopMaxTxTimer();
    static void maxTxTimerCallback(uint64_t timerId, void* userData);
    void onMaxTxTimer(uint64_t timerId);
    // True when the running transmission has reached its limit; reports it
    // and asks for its end (once: the capture path stops asking).
    bool endTxAtLimit();

    // Talkers (main queue).
    InboundRtpProcessor* createInboundProcessor(uint32_t ssrc);
    InboundRtpProcessor* findInboundProcessor(uint32_t ssrc, bool remember);
    void prepareInboundProcessor(InboundRtpProcessor& processor, intptr_t channel);
    // One drained talker's retirement, in time independent of the number
    // of talkers unless it changes the talker list, ends the reception or
    // lowers the highest priority.
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor, uint64_t now);
    // The per-talker part of a retirement; afterTalkersRetired settles the
    // group's view once for any number of them.
    // Returns the priority the talker was counted at.
    uint8_t zombifyInboundProcessor(InboundRtpProcessor* processor, uint64_t now);
    void afterTalkersRetired(uint64_t now);
    // The priority counts: an active talker is counted at the priority it
    // had when it was inserted or at the last silencing pass.
    void rankTalker(uint32_t ssrc, uint8_t priority);
    // Removes ssrc from the counts; returns the priority it was counted at.
    uint8_t unrankTalker(uint32_t ssrc);
    void markAddedToSpeaker(InboundRtpProcessor& processor);
    void forgetZombie(uint32_t ssrc);
    void removeZombieInboundProcessors(uint64_t olderThanMs);
    void deleteAllInboundProcessors();
    void startInboundExpiryTimer();
    void stopInboundExpiryTimer();
    static void inboundExpiryTimerCallback(uint64_t timerId, void* userData);
    void checkForExpiredInbounds();
    // The expiry check once the backlog has taken every datagram queued
    // before mark (the pushed count when the check was due).
    void checkForExpiredInboundsAfter(uint64_t mark);
    // The expiry check from the first active talker at or after fromSsrc.
    void sweepExpiredInbounds(uint32_t fromSsrc);
    void checkForRxEnded(uint64_t now);
    void updateRxSpeakers();
    void setInboundsSilenceBasedOnPriority();
    size_t maxTalkers() const;

    // Presence (main queue).
    void configurePresence();
    void processPresenceDescriptor(const uint8_t* data, size_t length, uint64_t now);
    void resetPresenceSchedule();
    void onPresenceConnected();
    void onPresenceLeaving();
    void onPresenceLeft();
    void expirePresenceNodes(uint64_t now);
    size_t maxPresenceNodes() const;
    bool presencePathConnected() const;

    // Housekeeping (main queue).
    void expireRtcpAliases(uint64_t now);
    // The health report in its documented key order; "{}" when it cannot be
    // written.
    std::string healthReportText() const;

    // Posts fn to the main queue with a reference on the group held until it
    // has run (or was refused).
    template <typename Fn>
    bool postSelf(const char* name, Fn&& fn);

    // Lent to us.
    IGroupNotifications* _notifications = nullptr;
    IGroupServices* _services = nullptr;
    TaskExecutor* _taskExecutor = nullptr;

    // State (main queue).
    std::string _id;
    uint64_t _creationSequence = 0;
    ConfigurationObjects::Group _configuration;
    bool _joined = false;
    bool _rxMuted = false;
    bool _txMuted = false;
    bool _transmitting = false;
    int32_t _connectionMode = 0;
    int32_t _directConnectionState = 0;
    int32_t _relayConnectionState = 0;
    std::vector<Group*> _bridgeTargets;
    // Absent while not tracking.
    std::unique_ptr<PcmPowerTracker> _pcmPowerTrackerIn;
    std::unique_ptr<PcmPowerTracker> _pcmPowerTrackerOut;

    // Receive audio rules: a rule value per talker key.
    struct RxAudioRule
    {
        bool muted = false;
        int32_t leftPerc = 100;   // percent
        int32_t rightPerc = 100;  // percent
        int32_t gainPerc = 0;     // percent
    };
    // The alias text's first 16 bytes, blank padded, as the talker's header
    // extension carries it.
    using RxAudioAliasKey = std::array<char, 16>;
    using RxAudioNodeIdKey = std::array<uint8_t, 16>;
    static RxAudioAliasKey rxAudioAliasKey(const std::string& alias);
    // The first table that holds the key, alias first; null when none.
    const RxAudioRule* lookupRxAudioRule(const RxAudioAliasKey& alias, const RxAudioNodeIdKey& nodeId,
                                         uint32_t ssrc) const;
    std::map<RxAudioAliasKey, RxAudioRule> _rxAudioRulesByAlias;
    std::map<RxAudioNodeIdKey, RxAudioRule> _rxAudioRulesByNodeId;
    std::map<uint32_t, RxAudioRule> _rxAudioRulesBySsrc;

    // Timeline: taken by configure when the group's timeline is enabled and
    // the engine keeps timelines; one reference while held.
    void attachTimeline();
    void detachTimeline();
    // Timeline: a new talk-spurt event (direction 1 received, 2 transmitted)
    // on the group's timeline, recording audio in the engine's internal
    // format when the group's timeline records audio, with one reference for
    // the caller; null without a timeline.  engineMainQ.
    TimelineEvent* createTimelineAudioEvent(uint32_t direction);
    // Timeline: the receive event a talker's processor records into (what
    // createRxTimelineEvent hands out); null without a timeline.
    IRxTimelineEvent* makeRxTimelineEvent();
    Timeline* _timeline = nullptr;
    // Timeline: the transmitted talk spurt's event, from the start of a
    // transmission to its end; one reference while held.  Opening one ends
    // an event still open; ending it saves it and tells the timeline's
    // listener.  engineMainQ.
    void openTxTimelineEvent();
    // The new transmission's identity (alias, node id, flags, priority,
    // sub-channel tag, tx id) on its event.
    void recordTxIdentity();
    void endTxTimelineEvent();
    TimelineEvent* _txTimelineEvent = nullptr;

    // Out power: each captured block accepted for transmission.
    void feedPcmPowerOut(const int16_t* samples, size_t count);
    // In power: set as the polled-audio tap of every talker's processor, so
    // it sees each block the talker plays into the mix or the bridge poll.
    class PcmPowerInTap : public IPolledAudioSink
    {
    public:
        explicit PcmPowerInTap(Group& group) : _group(group) {}
        void onAudioPolled(const int16_t* samples, size_t count) override;

    private:
        Group& _group;
    };
    PcmPowerInTap _pcmPowerInTap{*this};

private:
    // The group's smoothing tick at the high-resolution timer: a reference on
    // the group for as long as the timer holds the target.
    class TxSmoothingTimerNotification;

    // Hands the engine's RTP packets to the group's processors.
    class PacketAllocator : public IPooledPacket::IAllocator
    {
    public:
        explicit PacketAllocator(Group& group) : _group(group) {}
        IPooledPacket* allocatePacket(int type) override;

    private:
        Group& _group;
    };

    // The group's clock, lent to its talkers' processors: their activity
    // stamps and the expiry sweep that judges them must read one clock, or a
    // group on a clock of its own (a test's) retires a talker it just heard.
    // Talkers only read it.
    class TalkerClock : public HighResolutionTimer::Clock
    {
    public:
        explicit TalkerClock(const Group& group) : _group(group) {}
        int64_t nowNs() override;
        int sleepNs(int64_t ns, int64_t* remainingNs) override;

    private:
        const Group& _group;
    };

    // Owned.
    GroupCrypto _crypto;
    SmartBuffer<unsigned char> _rxCryptoBuffer;
    IDatagramSocketConnection* _datagramConnection = nullptr;
    IDatagramSocketConnection* _rtcpPresenceConnection = nullptr;
    IDatagramSocketConnection* _priorityTranslationConnection = nullptr;
    IDatagramSocketConnection* _txConnection = nullptr;  // one of the above, not owned
    // Joined on the "blackhole" application transport: no connection, and
    // what is sent is meant to go nowhere, so it counts as taken.
    bool _txIntoBlackhole = false;
    std::unique_ptr<PCapper> _rxPacketCapturer;
    std::unique_ptr<PCapper> _txPacketCapturer;
    AudioInput* _microphone = nullptr;  // one reference, one engine use
    AudioOutput* _speaker = nullptr;    // one reference, one engine use
    PacketAllocator _packetAllocator{*this};
    TalkerClock _talkerClock{*this};
    // Carried by the group's queued receive task: destroyed unrun (a stop,
    // the group's tasks removed, a refused submission), it drops the
    // datagrams that waited for the task, so their places come back and the
    // next datagram posts a task again.  Holds a reference on the group of
    // its own.
    struct RxDrainTicket
    {
        explicit RxDrainTicket(Group* owner);
        RxDrainTicket(RxDrainTicket&& other) noexcept : group(other.group), ran(other.ran)
        {
            other.group = nullptr;
        }
        RxDrainTicket(const RxDrainTicket&) = delete;
        RxDrainTicket& operator=(const RxDrainTicket&) = delete;
        RxDrainTicket& operator=(RxDrainTicket&&) = delete;
        ~RxDrainTicket();
        Group* group = nullptr;
        bool ran = false;
    };
    // The talkers' share of the engine's RTP packets; one reference.
    PacketShare* _rxPacketShare = nullptr;
    GroupRxBacklog _rxBacklog;                     // any thread
    std::atomic<uint64_t> _rxBacklogDrops{0};     // any thread
    uint64_t _rxBacklogDropsCounted = 0;          // main queue: drops already in the receive errors
    uint64_t _lastOverloadLogTs = 0;              // main queue, ms; 0: never
    uint64_t _txFramesDropped = 0;
    uint64_t _lastTxDropLogTs = 0;  // ms; 0: never
    uint64_t _txRelayCopiesDropped = 0;
    uint64_t _lastTxRelayDropLogTs = 0;  // ms; 0: never
    uint64_t _txPacketsWithoutTransport = 0;
    uint64_t _lastTxNoTransportLogTs = 0;  // ms; 0: never
    RateLimitedLog _tokenlessStreamLog;     // group clock
    RateLimitedLog _txRefusalLog;           // group clock
    const char* _txRefusalMessage = nullptr;  // the run's refusal; a literal
    uint64_t _sweepSliceNs = kSweepSliceNs;
    uint64_t _sweepContinuations = 0;
    bool _sweepContinuing = false;  // a continuation of the expiry sweep is posted
    std::map<uint32_t, InboundRtpProcessor*> _inboundProcessors;        // owned
    std::map<uint32_t, InboundRtpProcessor*> _zombieInboundProcessors;  // owned
    std::map<uint32_t, uint64_t> _zombieExpiryMs;
    std::set<std::pair<uint64_t, uint32_t>> _zombiesByExpiry;  // (expiry ms, ssrc), closest first
    // Active talkers whose transmission began again after an end: a drained
    // notice still on its way is the ended transmission's, not theirs.
    std::set<uint32_t> _talkersRestartedAfterEnd;
    // What the whole-table passes would find, kept as talkers come and go so
    // that one retirement need not walk the table.
    size_t _talkersOnSpeaker = 0;                   // active talkers marked added to the speaker
    std::map<uint32_t, uint8_t> _rankedPriority;    // active ssrc -> priority it is counted at
    std::array<uint32_t, 256> _talkersAtPriority{};  // active talkers per counted priority
    uint8_t _silenceBar = 0;                        // highest priority at the last silencing pass
    uint64_t _talkerTableVisits = 0;

    // State (main queue unless noted).
    bool _dropAllIncomingPackets = false;  // fixed at construction; read by the reader threads
    std::string _impairmentName;           // "group:" + id, fixed by configure; read by the reader threads
    bool _leaving = false;
    int32_t _reportedConnection = 0;
    RtpState _rtpState;
    InboundRtpProcessor* _lastInboundProcessor = nullptr;
    uint64_t _inboundExpiryTimer = 0;  // holds one group reference while armed
    std::string _lastRxSpeakersJson;
    bool _rxActive = false;
    uint64_t _lastRxActivityTs = 0;
    uint8_t _highestRxPriority = 0;
    uint32_t _stickyTxId = 0;
    uint64_t _stickyTxIdTs = 0;
    uint64_t _lastJitterStatsLogTs = 0;
    uint16_t _rxTag = 0;
    std::vector<uint16_t> _rtpHandlerPayloadTypes;  // sorted
    ConfigurationObjects::GroupHealthReport _healthReport;
    uint64_t _lastErrorLogTs = 0;
    ConfigurationObjects::TrafficCounter _rxTraffic;
    ConfigurationObjects::TrafficCounter _txTraffic;
    uint64_t _txEncryptionFailures = 0;
    SmartBuffer<unsigned char> _txCryptoBuffer;
    struct CnameEntry
    {
        uint32_t ssrc = 0;
        uint64_t lastSeenMs = 0;
        std::array<char, 17> cname{};
    };
    std::map<uint32_t, CnameEntry> _rtcpPresenceSeen;  // at most maxTalkers() entries
    uint64_t _rtcpNameLimitHits = 0;
    // Ignore-list entries in their 16-byte forms (node id, alias), prepared
    // by configure.
    struct IgnoredSource
    {
        std::array<uint8_t, 16> nodeId{};
        bool hasNodeId = false;
        std::array<char, 16> alias{};
        bool hasAlias = false;
    };
    std::vector<IgnoredSource> _ignoredSources;
    size_t _maxTalkersOverride = 0;
    uint64_t _talkerLimitHits = 0;

    // Presence and housekeeping state (main queue).
    ConfigurationObjects::PresenceDescriptor _myPresenceDescriptor;
    uint64_t _lastPresenceSentTs = 0;  // steady ms
    uint64_t _nextPresenceSendTs = 0;  // steady ms
    bool _presenceAnnounced = false;
    PresenceNodeTable _presenceNodes;
    size_t _maxPresenceNodesOverride = 0;
    uint64_t _presenceNodeLimitHits = 0;
    uint64_t _presenceOwnIdIgnored = 0;
    uint64_t _multicastFailoverTs = 0;  // steady ms; 0: none scheduled

    // Transmit state (main queue).
    struct RtpEncoding
    {
        bool known = false;  // set by the first onAudioCaptureProvidedInfo
        uint16_t payloadType = 0;
        uint16_t tsMultiplier = 0;  // RTP timestamp units per ms
        uint16_t framingSize = 0;   // ms
        uint16_t blockCount = 0;
        double smoothingTxMs = 0;   // 0: no smoothing tick
        size_t pcmSamplesNeededForTransmission = 0;
    };
    bool _txAudioEnabled = false;
    uint64_t _txStartTs = 0;    // ms; 0 while idle
    uint64_t _txSequence = 0;   // see txSequence()
    uint64_t _maxTxTimer = 0;   // one-shot; holds one group reference until stopped or its check ran
    uint64_t _lastTxEndTs = 0;  // ms; 0 before the first end and while transmitting
    ConfigurationObjects::AdvancedTxParams _currentTxParams;
    uint16_t _txFlags = 0;  // masked, with rxMuteSpc when the alias carries a specializer
    uint8_t _txExtensionFlags = 0;
    std::array<uint8_t, 16> _txAliasField{};
    std::array<uint8_t, 16> _txNodeIdField{};
    std::array<uint8_t, 84> _headerExtension{};
    size_t _headerExtensionLength = 0;  // 0: no extension is sent
    GroupTxWire::ExtensionSchedule _extensionSchedule;
    int _trailerBurstRemaining = 0;
    RtpEncoding _rtpEncoding;
    AudioInput* _uriMicrophone = nullptr;  // one reference while transmitting from an audio URI
    AudioInput* _txSource = nullptr;       // the input subscribed to, not owned
    // A FIFO that keeps its storage: emptied, it starts again at the front,
    // so a steady one-in, one-out stream never allocates.
    struct PacketFifo
    {
        std::vector<IPooledPacket*> items;
        size_t head = 0;
        bool empty() const { return head == items.size(); }
        size_t size() const { return items.size() - head; }
        void push(IPooledPacket* packet)
        {
            if (head > 64 && head * 2 > items.size()) {
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            items.push_back(packet);
        }
        IPooledPacket* pop()
        {
            IPooledPacket* packet = items[head++];
            if (head == items.size()) {
                items.clear();
                head = 0;
            }
            return packet;
        }
    };
    PacketFifo _smoothingQueue;  // owned until sent
    // Ticks that found the queue empty while the stream was running: frames
    // the encoder owes, which leave with the tick that finds them so a late
    // producer does not push the stream behind real time for good.
    uint32_t _smoothingOwedTicks = 0;
    bool _smoothingStreamRunning = false;
    int _txTimerUsers = 0;
    uint64_t _txTimerPeriodNs = 0;  // the period the tick was registered with
    TaskExecutor* _txRealTimeHeld = nullptr;  // the queue held at real time while the tick is registered
    std::unique_ptr<TxSmoothingTimerNotification> _txSmoothingTimerNotification;
    uint64_t _lastRangerPacketTs = 0;  // ms; the last time sendPacket handed a packet on

    // Bridging (main queue; GroupBridging.cpp).
    struct TransmissionEntry;
    class BridgingTimerNotification;
    bool configureBridgeMixing();
    bool startBridgeEncoder(IEncoder& encoder);
    void initializeBridgeTxTiming(IEncoder& encoder);
    size_t bridgeFrameSamples() const;
    void armTxTimer();
    void queueBridgedInput(uint32_t ssrc, const uint8_t* extension, size_t extensionLength, const int16_t* pcm,
                           size_t pcmCount);
    void queueSyntheticExtensions(TransmissionEntry& entry, uint16_t flags, int count);
    void writeToTransmitterRing(TransmissionEntry& entry, const int16_t* pcm, size_t count);
    void tickMultistreamTransmitter(TransmissionEntry& entry, uint64_t now);
    void tickMixedStream();
    bool sendTransmitterPacket(TransmissionEntry& entry, const uint8_t* frame, size_t frameBytes, uint64_t samples,
                               const uint8_t* extension, size_t extensionLength);
    void finishTransmitter(TransmissionEntry& entry);
    void removeAllBridgingTransmitters();
    void stopBridgingTimer();
    std::map<uint32_t, std::unique_ptr<TransmissionEntry>> _bridgingTransmitters;  // owned, by source ssrc
    std::unique_ptr<TransmissionEntry> _bridgingMixingTransmissionEntry;        // owned; mixed-stream targets
    std::unique_ptr<BridgingTimerNotification> _bridgingTimerNotification;
    bool _bridgingTimerRegistered = false;  // holds one group reference while set
    std::vector<int16_t> _bridgePollScratch;
    std::vector<uint8_t> _bridgeEncodeBuffer;  // sized from the encoders, never from a constant
    std::vector<int16_t> _bridgeMixBuffer;     // sized from the frame, never from a constant
    size_t _bridgePcmSamplesNeededForTransmission = 0;
    bool _bridgeTxTimingInitialized = false;
    uint64_t _bridgedExtensionsDropped = 0;
    uint64_t _bridgedTalkersRefused = 0;
};
