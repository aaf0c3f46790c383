#pragma once

// The remaining sections of a group definition: audio device binding
// ("audio"), the gate on received audio ("gateIn"), presence, timeline
// recording, ranger packets, the application transport, ignored talkers
// ("ignoreSources"), bridge-target output and packet capture ("rxCapture",
// "txCapture"; `PacketCapturer` is also the node section's capture record).
//
// Member initialisers are what a definition without the section has and what
// a present section is reset to first; where a present section falls back to
// something else for a missing key the member says so.  The records check
// nothing.

#include "config/ConfigurationObjectBase.hpp"
#include "config/GroupTransmit.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

// Binding of the group to audio devices ("audio").
class Audio : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    // Audio input device id, as registered with the engine.
    int32_t inputId = 0;
    // When not empty, group creation uses the registered input with this
    // hardware id instead of `inputId`.
    std::string inputHardwareId;
    int32_t inputGain = 0;
    int32_t outputId = 0;
    std::string outputHardwareId;
    // Read, never written: a definition written and read back has 0.
    int32_t outputGain = 0;
    // Output levels, percent.
    int32_t outputLevelLeft = 100;
    int32_t outputLevelRight = 100;
    bool outputMuted = false;

    bool operator==(const Audio&) const = default;
};

// The gate on received audio ("gateIn").
class AudioGate : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Gate by voice activity detection.
    bool useVad = false;
    uint32_t hangMs = 1500;
    uint32_t windowMin = 25;
    uint32_t windowMax = 125;
    double coefficient = 1.75;

    bool operator==(const AudioGate&) const = default;
};

// The group's presence announcements ("presence").
class Presence : public ConfigurationObjectBase
{
public:
    // The format a present "presence" section without a readable "format"
    // gets; a definition without the section keeps 0.
    static constexpr uint32_t kReaderFormat = 1;

    // Presence format (an enumeration); carried and written, not acted on.
    uint32_t format = 0;
    // Seconds between the group's own announcements.
    int32_t intervalSecs = 30;
    // The group sends no presence of its own.
    bool listenOnly = false;
    // Least seconds between two announcements.
    int32_t minIntervalSecs = 5;
    bool reduceImmediacy = false;

    bool operator==(const Presence&) const = default;
};

// Recording of the group's audio events in the engine's timeline
// ("timeline").
class GroupTimeline : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    int32_t maxAudioTimeMs = 30000;
    // Keep the audio of the events, not only the events.
    bool recordAudio = true;

    bool operator==(const GroupTimeline&) const = default;
};

// Ranger packets sent ahead of media after a silence ("rangerPackets").
class RangerPackets : public ConfigurationObjectBase
{
public:
    // The hang time a present section without a readable value gets.  A
    // definition without the section keeps -1 and so sends none.
    static constexpr int32_t kReaderHangTimerSecs = 11;

    // Seconds of silence after which ranger packets precede the next media
    // packet; 0 or less: none.
    int32_t hangTimerSecs = -1;
    // Packets per occasion; 0 or less: none.
    int32_t count = 5;

    // Does nothing: unlike the base hook it does not mark an example.
    void initForExample() override;

    bool operator==(const RangerPackets&) const = default;
};

// An application-provided transport that carries the group's datagrams
// instead of sockets ("appTransport").
class GroupAppTransport : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Id of the application-registered network device.
    std::string id;

    bool operator==(const GroupAppTransport&) const = default;
};

// A talker whose audio the group ignores (an element of "ignoreSources").
class Source : public ConfigurationObjectBase
{
public:
    // The talker's node id, GUID text.
    std::string nodeId;
    // Not a key: `nodeId` as 16 bytes in text order, filled by the group when
    // it configures itself.  Readers reset it; writers leave it out.
    std::array<uint8_t, 16> nodeIdBytes{};
    std::string alias;
    // Not a key: `alias` padded with blanks to 16 bytes, filled by the group
    // when it configures itself.  Readers reset it; writers leave it out.
    std::array<uint8_t, 16> aliasBytes{};

    // Does nothing: unlike the base hook it does not mark an example.
    void initForExample() override;

    bool operator==(const Source&) const = default;
};

// What the group outputs when it is the target of a bridge
// ("bridgeTargetOutputDetail").
class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase
{
public:
    // Value 3 (not named here) takes nothing from the bridge at all.
    enum BridgingOpMode_t : uint32_t
    {
        // Bridged traffic passes without per-source transmitters; bridged
        // audio is not queued for transmission.
        bomRaw = 0,
        // Each bridged talker gets a transmitter of its own; only in this mode
        // may the application transmit on the group itself.
        bomMultistream = 1,
        // Bridged talkers are mixed into one stream sent with
        // `mixedStreamTxParams`.
        bomMixedStream = 2,
    };

    BridgingOpMode_t mode = bomRaw;
    AdvancedTxParams mixedStreamTxParams;

    // Puts the mode and the mixed-stream parameters back to their defaults
    // and marks neither this record nor the parameters as an example.
    void initForExample() override;

    bool operator==(const GroupBridgeTargetOutputDetail&) const = default;
};

// Capture of a group's received or sent packets to a file.
class PacketCapturer : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Size limit of the capture file, megabytes.
    uint32_t maxMb = 10;
    // Path prefix of the capture file.
    std::string filePrefix;

    bool operator==(const PacketCapturer&) const = default;
};

// Readers: each resets its record to the member initialisers above and reads
// its keys; none throws.  The lists of `Source` are read by the framework's
// list readers.
void from_json(const nlohmann::json& j, Audio& p);
void from_json(const nlohmann::json& j, AudioGate& p);
void from_json(const nlohmann::json& j, Presence& p);
void from_json(const nlohmann::json& j, GroupTimeline& p);
void from_json(const nlohmann::json& j, RangerPackets& p);
void from_json(const nlohmann::json& j, GroupAppTransport& p);
void from_json(const nlohmann::json& j, Source& p);
void from_json(const nlohmann::json& j, GroupBridgeTargetOutputDetail& p);
void from_json(const nlohmann::json& j, PacketCapturer& p);

// Writers of the records that are written on their own; the group writer
// writes "timeline", "rangerPackets", "appTransport", "ignoreSources" and
// "bridgeTargetOutputDetail" inline.
void to_json(nlohmann::json& j, const Audio& p);
void to_json(nlohmann::json& j, const AudioGate& p);
void to_json(nlohmann::json& j, const Presence& p);
void to_json(nlohmann::json& j, const PacketCapturer& p);

} // namespace ConfigurationObjects
