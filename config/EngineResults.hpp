#pragma once

// The engine's answers to group creation, group reconfiguration and bridge
// creation, and the small requests the host hands the engine: a bridge
// definition, a file recording request, and the descriptor an external codec
// module gives of itself.
//
// The three outcome documents travel as {"<recordName>":{"id":...,"status":...}}
// with the group or bridge id as the event's first argument too.  Their status
// numbers are fixed here; the engine core decides which applies.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// Outcome of a group creation: onGroupCreated for status 1, else
// onGroupCreateFailed.  "id" stays empty until the definition was read.
class GroupCreationDetail : public ConfigurationObjectBase
{
public:
    enum CreationStatus_t : int32_t
    {
        csOk = 1,
        csNoJson = -1,
        // Both a "vantors" list and a "vantorCluster" with entries.
        csConflictingVantorListAndCluster = -2,
        csAlreadyExists = -3,
        csInvalidConfiguration = -5,
        csCannotConfigure = -6,
        csInputDeviceInstanceFailed = -7,
        csOutputDeviceInstanceFailed = -8,
        // The transmit encoder is not supported or names no known codec.
        csUnsupportedEncoder = -9,
        csInvalidApplicationTransportId = -11,
        csInputDeviceNotRegistered = -12,
        csOutputDeviceNotRegistered = -13,
    };

    std::string id;
    int32_t status = 0;

    // {"groupCreationDetail":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupCreationDetail&) const = default;
};

// Outcome of a group reconfiguration: onGroupReconfigured for status 1, else
// onGroupReconfigurationFailed.
class GroupReconfigurationDetail : public ConfigurationObjectBase
{
public:
    enum ReconfigurationStatus_t : int32_t
    {
        rsOk = 1,
        // The new definition cannot be read (an empty text included).
        rsInvalidConfiguration = -3,
        rsInputDeviceInstanceFailed = -4,
        rsOutputDeviceInstanceFailed = -5,
        rsNoSuchGroup = -6,
        rsInputChangeWhileTransmitting = -7,
        rsDeviceChangeWhileAudioEnabled = -8,
        rsNotAnAudioGroup = -9,
    };

    std::string id;
    int32_t status = 0;

    // {"groupReconfigurationDetail":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const GroupReconfigurationDetail&) const = default;
};

// Outcome of a bridge creation: onBridgeCreated for status 1, else
// onBridgeCreateFailed.  "id" stays empty until the definition was read.
class BridgeCreationDetail : public ConfigurationObjectBase
{
public:
    enum BridgeCreationStatus_t : int32_t
    {
        bcsOk = 1,
        bcsNoJson = -1,
        bcsAlreadyExists = -3,
        bcsInvalidConfiguration = -5,
        bcsTooFewGroups = -6,
        bcsTooManyGroups = -7,
        // A group id occurs twice, compared without regard to case.
        bcsDuplicateGroup = -8,
        bcsWouldFormLoop = -9,
    };

    std::string id;
    int32_t status = 0;

    // {"bridgeCreationDetail":{...}}; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const BridgeCreationDetail&) const = default;
};

// A bridge definition, the argument of corvelCreateBridge.
class Bridge : public ConfigurationObjectBase
{
public:
    std::string id;
    std::string name;
    // Ids of the bridged groups.
    std::vector<std::string> groups;
    bool enabled = true;
    bool active = true;

    bool operator==(const Bridge&) const = default;
};

// What an external codec module says of itself.  -1 in a member: the module
// did not give it (or gave something unreadable).
class ExternalCodecDescriptor : public ConfigurationObjectBase
{
public:
    int32_t rtpPayloadType = -1;
    // Samples per second.
    int32_t samplingRate = -1;
    int32_t channels = -1;
    // RTP timestamp units per millisecond of audio.
    int32_t rtpTsMultiplier = -1;

    bool operator==(const ExternalCodecDescriptor&) const = default;
};

// A request to record the default microphone into a WAVE file.
class FileRecordingRequest : public ConfigurationObjectBase
{
public:
    // The host's id for the recording: every recording event carries it and
    // the recording is ended under it.
    std::string id;
    std::string fileName;
    // Longest recording, milliseconds.  60000 when absent: the recording
    // buffer is sized for a minute and refuses more.
    uint32_t maxMs = 60000;

    // Sample values ("1-2-3-4-5-6-7-8-9", "/tmp/test.wav", 10000); does not
    // mark the record as an example.
    void initForExample() override;

    bool operator==(const FileRecordingRequest&) const = default;
};

void to_json(nlohmann::json& j, const GroupCreationDetail& p);
void to_json(nlohmann::json& j, const GroupReconfigurationDetail& p);
void to_json(nlohmann::json& j, const BridgeCreationDetail& p);

// Readers: reset the record, then read its keys.  Never throw.
void from_json(const nlohmann::json& j, Bridge& p);
void from_json(const nlohmann::json& j, ExternalCodecDescriptor& p);
// "id" and then "fileName" are required: a missing or non-string value ends
// the reading there and the keys after it keep their defaults.  The engine
// still attempts the recording, so the reader reports nothing.
void from_json(const nlohmann::json& j, FileRecordingRequest& p);

} // namespace ConfigurationObjects
