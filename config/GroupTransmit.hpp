#pragma once

// How a group transmits and how it ranks what it receives: the group
// definition's "txOptions", "txAudio", "defaultAudioPriority",
// "priorityTranslation" and "inboundRtpPayloadTypeTranslations" sections, and
// `AdvancedTxParams`, the record of one transmission (also the bridge
// target's "mixedStreamTxParams").
//
// Two kinds of default: the member initialisers are what a definition
// without the section has (and what a present section is reset to first);
// where a present section falls back to something else for a missing key the
// member says so.  The records check nothing: the engine's group code judges
// the values when it creates the group.

#include "config/ConfigurationObjectBase.hpp"
#include "config/Networking.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

// Socket options of a group's transmissions ("txOptions").
class NetworkTxOptions : public ConfigurationObjectBase
{
public:
    TxPriority_t priority = kDefaultTxPriority;
    // IP time-to-live (hop limit) of transmitted packets; below 1 the
    // system's default.  1 keeps multicast voice on the local link unless a
    // definition asks for more.
    int32_t ttl = 1;

    // Does nothing: unlike the base hook it does not mark an example.
    void initForExample() override;

    bool operator==(const NetworkTxOptions&) const = default;
};

// Codec and packet rules of transmitted audio ("txAudio").
class TxAudio : public ConfigurationObjectBase
{
public:
    // The codec a present "txAudio" object without a readable "encoder"
    // selects: the engine's codec type 21, Opus at 8000 bit/s.  A definition
    // without the section keeps 0 (no codec chosen by number).
    static constexpr int32_t kReaderEncoder = 21;

    bool enabled = true;
    // Codec type number of the engine's codec table; -1 selects the codec by
    // `encoderName` alone.  Numbers only: a boolean is not a codec.
    int32_t encoder = 0;
    std::string encoderName;
    int32_t framingMs = 60;
    int32_t blockCount = 0;
    bool fdx = false;
    bool noHdrExt = false;
    // Header extension type; carried, not acted on.
    uint32_t hdrExtType = 0;
    // Longest transmission, seconds; 0 or less: no limit of the group's own.
    int32_t maxTxSecs = 0;
    // The header extension is repeated every this many packets.
    int32_t extensionSendInterval = 10;
    int32_t initialHeaderBurst = 5;
    int32_t trailingHeaderBurst = 5;
    int32_t startTxNotifications = 5;
    // RTP payload type sent instead of the codec's own; -1 the codec's.
    int32_t customRtpPayloadType = -1;
    // Not a key: the codec registry's key that the engine resolves from
    // `encoder` and `encoderName` when it creates the group.  Readers reset
    // it to 0; writers leave it out.
    int32_t resolvedCodecKey = 0;
    bool resetRtpOnTx = true;
    bool enableSmoothing = true;
    bool dtx = false;
    int32_t smoothedHangTimeMs = 0;

    bool operator==(const TxAudio&) const = default;
};

// An audio resource transmitted instead of the microphone ("audioUri").
class TxAudioUri : public ConfigurationObjectBase
{
public:
    std::string uri;
    int32_t repeatCount = 0;

    // Does nothing: unlike the base hook it does not mark an example.
    void initForExample() override;

    bool operator==(const TxAudioUri&) const = default;
};

// The parameters of one transmission, carried mostly in the RTP header
// extension.
class AdvancedTxParams : public ConfigurationObjectBase
{
public:
    uint16_t flags = 0;
    // 0 takes the group's default transmit priority.
    uint8_t priority = 0;
    uint16_t subchannelTag = 0;
    bool includeNodeId = false;
    std::string alias;
    bool muted = false;
    uint32_t txId = 0;
    // Transmitted instead of the microphone when its uri is not empty.
    TxAudioUri audioUri;
    uint16_t aliasSpecializer = 0;
    bool receiverRxMuteForAliasSpecializer = false;
    // Restart the transmission that is running.
    bool reBegin = false;

    // Does nothing: unlike the base hook it does not mark an example.
    void initForExample() override;

    bool operator==(const AdvancedTxParams&) const = default;
};

// Default transmit and receive priorities ("defaultAudioPriority").
class GroupDefaultAudioPriority : public ConfigurationObjectBase
{
public:
    // Priority of a transmission that asks for priority 0.
    uint8_t tx = 0;
    // When not 0, the priority given to talkers received on the group's own
    // addresses.
    uint8_t rx = 0;

    // Sets both priorities to 0 and does not mark an example.
    void initForExample() override;

    bool operator==(const GroupDefaultAudioPriority&) const = default;
};

// A second address pair whose received audio takes a fixed priority
// ("priorityTranslation").  Inside a present section "rx" and "tx" are both
// required: a section without "rx" reads nothing, one without "tx" reads
// "rx" only, so a half-given pair never opens a connection with a stale
// address.
class GroupPriorityTranslation : public ConfigurationObjectBase
{
public:
    NetworkAddress rx;
    NetworkAddress tx;
    int32_t priority = 0;

    bool operator==(const GroupPriorityTranslation&) const = default;
};

// One mapping of a received RTP payload type: the first element whose
// `external` equals a received type replaces it with `corvel`.
class RtpPayloadTypeTranslation : public ConfigurationObjectBase
{
public:
    uint16_t external = 0;
    uint16_t corvel = 0;

    bool operator==(const RtpPayloadTypeTranslation&) const = default;
};

// Readers: each resets its record to the member initialisers above and reads
// its keys; none throws.
void from_json(const nlohmann::json& j, NetworkTxOptions& p);
void from_json(const nlohmann::json& j, TxAudio& p);
void from_json(const nlohmann::json& j, TxAudioUri& p);
void from_json(const nlohmann::json& j, AdvancedTxParams& p);
void from_json(const nlohmann::json& j, GroupDefaultAudioPriority& p);
void from_json(const nlohmann::json& j, GroupPriorityTranslation& p);
void from_json(const nlohmann::json& j, RtpPayloadTypeTranslation& p);

// Writers of the records that are written on their own; the group writer
// writes "defaultAudioPriority", "priorityTranslation" and the payload-type
// translations inline.
void to_json(nlohmann::json& j, const NetworkTxOptions& p);
void to_json(nlohmann::json& j, const TxAudio& p);
void to_json(nlohmann::json& j, const TxAudioUri& p);
void to_json(nlohmann::json& j, const AdvancedTxParams& p);

} // namespace ConfigurationObjects
