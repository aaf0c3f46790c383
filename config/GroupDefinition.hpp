#pragma once

// The group definition: the argument of every group the daemon creates
// (written compactly and handed to the engine's create-group call, which
// reads it back with the same reader), an element of the translation
// configuration's "groups", and the form in which discovered groups reach
// the host.
//
// A definition carries the group's media password ("cryptoPassword") and its
// relay entries' private keys ("certificateKey") in clear, as the format
// requires.  Never log a definition's JSON above debug level, and never
// whole: log it through maskedJsonText (config/MaskedJson.hpp).

#include "config/ConfigurationObjectBase.hpp"
#include "config/GroupSections.hpp"
#include "config/GroupTransmit.hpp"
#include "config/Networking.hpp"
#include "config/Vantor.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

class Group : public ConfigurationObjectBase
{
public:
    enum Type_t : uint32_t
    {
        gtUnknown = 0,
        gtAudio = 1,
        gtPresence = 2,
        gtRaw = 3,
    };

    // Stored as read: any number is kept, unknown kinds are the engine's to
    // refuse.
    Type_t type = gtUnknown;
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    // The group's id (usually GUID text), its key everywhere.
    std::string id;
    std::string name;
    std::string spokenName;
    // Network interface the group's sockets use.
    std::string interfaceName;
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    // The media encryption password; empty: no encryption.  A secret.
    std::string cryptoPassword;
    bool lbCrypto = false;
    // The group's own relay servers, in order.  Written only when the
    // cluster's list is empty.
    std::vector<Vantor> vantors;
    VantorCluster vantorCluster;
    Audio audio;
    GroupTimeline timeline;
    // Alias this node transmits with.
    std::string alias;
    // Keep the group out of discovery adverts.
    bool blockAdvertising = false;
    // Origin of the definition, free text.
    std::string source;
    // Longest receive accepted, seconds; 0: none set.
    int32_t maxRxSecs = 0;
    bool enableMulticastFailover = false;
    // Seconds without multicast traffic before failing over to the relays.
    int32_t multicastFailoverSecs = 10;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    bool disablePacketEvents = false;
    // RTP payload type of telephone events.
    int32_t rfc4733RtpPayloadId = 0;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    // Hang time of the sticky transmission id, seconds.
    int32_t stickyTidHangSecs = 10;
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    // Accept this node's own looped-back packets.
    bool allowLoopback = false;
    // The group's jitter-buffer profile.  Meaningful only with
    // `hasRtpProfile`; otherwise the engine puts the policy's profile here.
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    // Not a key: true when the last definition read carried "rtpProfile".
    // Only the reader sets it; the writer writes "rtpProfile" only with it,
    // so a definition handed on does not pin the defaults over the policy's
    // profile.
    bool hasRtpProfile = false;
    // Injected transmit and receive impairment, for tests.
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    std::vector<uint16_t> specializerAffinities;
    uint32_t securityLevel = 0;
    std::vector<Source> ignoreSources;
    std::string languageCode;
    // Synthetic voice name.
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    // RTP payload type of blob packets.
    uint16_t blobRtpPayloadType = 66;
    // How aliases are made up for inbound talkers (an enumeration).
    uint32_t inboundAliasGenerationPolicy = 0;
    // The gate on received audio.
    AudioGate gateIn;
    bool ignoreAudioTraffic = false;

    // Puts every member back to its default (nested records and lists
    // included, `hasRtpProfile` false) and leaves `_attached` and the
    // example mark as they are.
    void clear();

    // Reads a definition from JSON text into this record: false for a null or
    // empty text, text that is not strict JSON (comments and trailing text
    // included), and a definition the reader refuses; true otherwise.  Never
    // throws.  Pass a freshly constructed record: the reader clears it, but
    // `_attached` and the example mark survive from earlier content.
    bool deserialize(const char* text) noexcept;

    bool operator==(const Group&) const = default;
};

// Reads one definition.  Throws the JSON library's error when j is not an
// object, lacks "type" or "id", has a "type" that is not a number (a boolean
// included) or an "id" that is not a string; the record is then cleared with
// the keys before the failing one taken.  Every other key falls back or keeps
// its value.  "_attached", when present, replaces the base's value with a
// copy, or with null when nested deeper than kMaxFreeValueDepth; when absent
// the old value stays.
void from_json(const nlohmann::json& j, Group& p);

// Reads a list of definitions, all or nothing: throws when j is not an array
// or any element is refused, and then leaves out as it was.  Elements with
// the same "id" all stay, in order.
void from_json(const nlohmann::json& j, std::vector<Group>& out);

// Writes the definition: every key except "_attached" (written when not
// null), "rtpProfile" (with `hasRtpProfile` or for an example), and the relay
// servers: "vantorCluster" when the cluster's list is not empty, else
// "vantors" when that list is not empty, else neither; an example gets both.
void to_json(nlohmann::json& j, const Group& p);

} // namespace ConfigurationObjects
