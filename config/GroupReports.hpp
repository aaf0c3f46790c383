#pragma once

// The documents a group hands its host with its events: the outcome of a
// transmit request, a change of the group's link, traffic statistics, the
// receive path's health, the current talkers and received telephone events.
// The groups fill these records and the engine forwards their text unchanged;
// nothing in the system reads them back, except that the daemon takes the
// traffic counters out of a statistics document.
//
// Every document is written compactly with its keys in ascending byte order;
// writing fails (the text is "{}") only for a string that is not valid UTF-8,
// such as a talker alias straight off the network.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// A transmit event: onGroupTxStarted, onGroupTxEnded, onGroupTxFailed and
// onGroupTxUsurpedByPriority, as {"groupTxDetail":{...}}.
class GroupTxDetail : public ConfigurationObjectBase
{
public:
    // The outcome codes; the event that carries each is named alongside.
    enum TxStatus_t : int32_t
    {
        // onGroupTxStarted.
        txsStarted = 1,
        // onGroupTxEnded: the host ended it, the group was left, a
        // higher-priority talker took over, or the played-out source stopped.
        txsEnded = 2,
        txsNotAnAudioGroup = -1,
        txsNotJoined = -2,
        // Joined, but the group's link is not connected.
        txsNotConnected = -3,
        // onGroupTxStarted: the priority and id are those of the transmission
        // in progress.
        txsAlreadyTransmitting = -4,
        // The advanced transmit parameters are not valid JSON, or ask for
        // receive muting by alias specializer without a specializer or alias.
        txsInvalidParameters = -5,
        // onGroupTxFailed or onGroupTxUsurpedByPriority; "remotePriority" is
        // written.
        txsPriorityConflict = -6,
        // A half-duplex group is busy; "nonFdxMsHangRemaining" is written.
        txsRxActiveOnNonFdx = -7,
        txsSourceAttachFailed = -8,
        // Raised by the engine core.
        txsNoSuchGroup = -9,
        // onGroupTxEnded.
        txsAudioUriStartFailed = -10,
        txsBridgedWithoutMultistream = -11,
        // onGroupTxEnded.
        txsBecameBridgeSource = -12,
        txsReBeginWithoutTransmission = -13,
    };

    std::string id;
    int32_t status = 0;
    // Priority of this node's transmission; 0 when the request failed before
    // it was set.
    int32_t localPriority = 0;
    // Priority of the remote talker that blocked or overrode this node.
    int32_t remotePriority = 0;
    // Milliseconds of the half-duplex receive hang time still to run.
    int64_t nonFdxMsHangRemaining = 0;
    // Id of this node's transmission; 0 when the request failed before it was
    // set.
    uint32_t txId = 0;

    // {"groupTxDetail":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupTxDetail&) const = default;
};

// A change of a group's link: onGroupConnected, onGroupConnectFailed and
// onGroupDisconnected, as {"groupConnectionDetail":{...}}.  All five keys are
// always written.
class GroupConnectionDetail : public ConfigurationObjectBase
{
public:
    enum ConnectionType_t : uint32_t
    {
        ctUndefined = 0,
        // The group's own multicast (UDP) link.
        ctMulticast = 1,
        // A relay-server link.
        ctRelay = 2,
    };

    std::string id;
    ConnectionType_t connectionType = ctUndefined;
    // Multicast: "<rx address>:<rx port>/<tx address>:<tx port>" (empty
    // without a transport); relay: "<host>:<port>".
    std::string peer;
    // Multicast only: the group has relay servers configured and the
    // multicast link stands in for them.
    bool asFailover = false;
    // Relay disconnects only: one of kRelayDisconnectReasons.
    std::string reason;

    // {"groupConnectionDetail":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupConnectionDetail&) const = default;
};

// The "reason" texts of a relay link that went down, indexed by the relay
// link's disconnect reason 0 to 4.
inline constexpr const char* kRelayDisconnectReasons[] = {"NoReason", "NoLink", "Unregistered", "NotAllowed",
                                                          "GeneralDenial"};

// Packets, bytes and errors of one direction of a group's traffic.
class TrafficCounter : public ConfigurationObjectBase
{
public:
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0;

    bool operator==(const TrafficCounter&) const = default;
};

// A group's traffic statistics: onGroupStatsReport, as {"groupStats":{...}}.
class GroupStats : public ConfigurationObjectBase
{
public:
    std::string id;
    // Every packet received, with its size as received; "errors" counts audio
    // packets the per-talker receive processing rejected.
    TrafficCounter rxTraffic;
    // Every packet sent, with its size as sent; nothing counts its errors.
    TrafficCounter txTraffic;

    // {"groupStats":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupStats&) const = default;
};

// The receive path's health: onGroupHealthReport, as
// {"groupHealthReport":{...}} with these fifteen keys.  The counters restart
// at 0 when the group is constructed and whenever it joins.
class GroupHealthReport : public ConfigurationObjectBase
{
public:
    std::string id;
    // Steady-clock milliseconds of the latest counted error; 0 before one.
    uint64_t lastErrorTs = 0;
    uint64_t decryptionErrors = 0;
    // Nothing counts encryption failures: always 0.
    uint64_t encryptionErrors = 0;
    // Packets whose payload type has no decoder (the key's spelling is the
    // document's own).
    uint64_t unsupportDecoderErrors = 0;
    uint64_t decoderFailures = 0;
    uint64_t decoderStartFailures = 0;
    uint64_t inboundRtpPacketAllocationFailures = 0;
    uint64_t inboundRtpPacketLoadFailures = 0;
    uint64_t latePacketsDiscarded = 0;
    uint64_t jitterBufferInsertionFailures = 0;
    // Received presence descriptors that could not be read.
    uint64_t presenceDeserializationFailures = 0;
    // Packets on an audio group that were not RTP.
    uint64_t notRtpErrors = 0;
    uint64_t generalErrors = 0;
    uint64_t inboundRtpProcessorAllocationFailures = 0;

    // {"groupHealthReport":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupHealthReport&) const = default;
};

// One current talker of a group.
class TalkerInformation : public ConfigurationObjectBase
{
public:
    // Where "alias" came from.
    enum ManufacturedAliasType_t : uint32_t
    {
        // The talker's own alias.
        matNone = 0,
        // The talker sent none: the group's anonymous alias is shown.
        matAnonymous = 1,
        // The talker sent none: "SSRC" and its SSRC in 12 upper-case hex digits.
        matFromSsrc = 2,
    };

    std::string alias;
    // GUID text; empty when the node id is all zero.
    std::string nodeId;
    // Flag word of the talker's latest header extension.
    uint16_t rxFlags = 0;
    // 0 to 255.
    int32_t txPriority = 0;
    uint32_t txId = 0;
    // Further talkers identical to this one, folded into it.
    int32_t duplicateCount = 0;
    uint16_t aliasSpecializer = 0;
    // This node has muted the talker.
    bool rxMuted = false;
    uint32_t manufacturedAliasType = matNone;
    uint32_t ssrc = 0;

    // Whether other describes the same talker: every field but
    // duplicateCount and manufacturedAliasType is equal.
    bool sameTalkerAs(const TalkerInformation& other) const noexcept;

    bool operator==(const TalkerInformation&) const = default;
};

// The talkers of a group: onGroupRxSpeakersChanged, as {"list":[...]} with
// no wrapper.
class GroupTalkers : public ConfigurationObjectBase
{
public:
    std::vector<TalkerInformation> list;

    // Appends talker, or, when the list already holds the same talker
    // (TalkerInformation::sameTalkerAs), counts it as a duplicate of that
    // entry instead.  The talker's own duplicateCount is not carried over.
    void addTalker(const TalkerInformation& talker);

    // {"list":[...]}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupTalkers&) const = default;
};

// One RFC 4733 telephone event, as its 4 bytes lay it out.
class Rfc4733Event : public ConfigurationObjectBase
{
public:
    // Event code, 0 to 255.
    int32_t id = 0;
    // End-of-event bit.
    bool end = false;
    // The reserved bit, 0 or 1.
    int32_t reserved = 0;
    // 0 to 63.
    int32_t volume = 0;
    // 0 to 65535, RTP timestamp units.
    int32_t duration = 0;

    // Sets every field to 0 and false; does not mark an example.
    void initForExample() override;

    bool operator==(const Rfc4733Event&) const = default;
};

// Writers: every key of the record's table; "remotePriority" only for status
// -6 and "nonFdxMsHangRemaining" only for status -7.
void to_json(nlohmann::json& j, const GroupTxDetail& p);
void to_json(nlohmann::json& j, const GroupConnectionDetail& p);
void to_json(nlohmann::json& j, const TrafficCounter& p);
void to_json(nlohmann::json& j, const GroupStats& p);
void to_json(nlohmann::json& j, const GroupHealthReport& p);
void to_json(nlohmann::json& j, const TalkerInformation& p);
void to_json(nlohmann::json& j, const GroupTalkers& p);
void to_json(nlohmann::json& j, const Rfc4733Event& p);

// The daemon's reader of the counters of a statistics document: resets the
// counter, then takes "packets", "bytes" and "errors" when they are numbers
// (a missing or mistyped key reads as 0).  Never throws.
void from_json(const nlohmann::json& j, TrafficCounter& p);

// The telephone events of one RTP packet as a JSON array text, in payload
// order (the payload of the received blob that reports them); "[]" for none
// and "{}" when writing fails.
std::string serializeRfc4733Events(const std::vector<Rfc4733Event>& events, int32_t indent) noexcept;

} // namespace ConfigurationObjects
