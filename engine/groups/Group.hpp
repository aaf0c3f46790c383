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
#include "runtime/ReferenceCountedObject.hpp"

#include "config/GroupDefinition.hpp"
#include "config/Presence.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IGroupServices;
class Leaf;
class TaskExecutor;

class Group : public ReferenceCountedObject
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

    virtual void beginTx(int32_t priority, uint32_t flags);
    // jsonParams: advanced transmit parameters; reBegin: the group must
    // already be transmitting.
    virtual void beginTxAdvanced(const std::string& jsonParams, bool reBegin);
    // Raises onGroupTxEnded with the transmission's GroupTxDetail JSON.
    virtual void endTx(int32_t txStatus);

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
    // Presence groups only: replaces the own descriptor and sends it.
    virtual void updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor,
                                          bool forceBeacon);

    // ---- Bridging -------------------------------------------------------------

    virtual void clearBridgeTargets();
    // No reference taken: the engine removes every target again before a
    // target group is released.
    virtual void addBridgeTarget(Group* target);
    const std::vector<Group*>& bridgeTargets() const { return _bridgeTargets; }

    // ---- Housekeeping and reports ---------------------------------------------

    virtual void performHousekeeping();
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

    // Kept by the engine alone, on its main queue: onGroupJoined was reported
    // to the host and onGroupLeft is still owed; onGroupTxStarted was
    // reported and onGroupTxEnded is still owed.  The group never touches them.
    bool _joinReported = false;
    bool _txStartReported = false;

protected:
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
    std::vector<Leaf*> _leaves;
    std::vector<Group*> _bridgeTargets;
    bool _pcmPowerTrackingIn = false;
    bool _pcmPowerTrackingOut = false;
};
