#pragma once

// Descriptors of the devices the host hands the engine: audio devices (and
// the list the engine reports back after a refresh) and application network
// devices.  The daemon and the engine share these records: the daemon writes
// an audio descriptor for each application-defined device it registers, the
// engine reads it at registration and keeps one per device, and every audio
// device puts the descriptor's text form into its log lines.
//
// Records are plain values (see ConfigurationObjectBase.hpp): no locks, no
// I/O, no logging.  Readers accept any value the reading rules allow; which
// sampling rates, channel counts and directions a device may have is the
// engine's check at registration.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// One audio device.  Every default is zero, false or empty.
class AudioDeviceDescriptor : public ConfigurationObjectBase
{
public:
    // Which way audio flows, seen from the engine.  Stored as read: a value
    // outside these is kept for the engine's check to refuse.
    enum Direction_t : uint32_t
    {
        dirUnknown = 0,
        // The engine reads audio from the device: a microphone side.
        dirInput = 1,
        // The engine plays audio to the device: a speaker side.
        dirOutput = 2,
    };

    // Engine-wide id, assigned by the engine at registration.
    int32_t deviceId = 0;
    // Samples per second.
    int32_t samplingRate = 0;
    int32_t channels = 0;
    Direction_t direction = dirUnknown;
    // Gain boost, percent.
    int32_t boostPercentage = 0;
    // Application-defined: the host gives and takes the device's audio.
    bool isAdad = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    // Groups may name a device by this instead of its id.
    std::string hardwareId;
    std::string serialNumber;
    // The platform's default device of its direction.
    bool isDefault = false;
    std::string type;
    std::string extra;
    bool isPresent = false;

    // "deviceId=%d, samplingRate=%d, ..., type=%s, present=%d, extra=%s",
    // booleans as 1 or 0, at most 2047 characters.
    std::string toString() override;

    // The descriptor's JSON text with the given indent (below 0: compact, as
    // every caller passes); "{}" when writing fails, such as for a string
    // that is not valid UTF-8.
    std::string serialize(int32_t indent) const;

    bool operator==(const AudioDeviceDescriptor&) const = default;
};

// The engine's audio devices in registry order, reported to the host after
// a refresh as {"list":[...]}.
class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase
{
public:
    std::vector<AudioDeviceDescriptor> list;

    // Compact for an indent below 0; "{}" when writing fails.
    std::string serialize(int32_t indent) const;

    bool operator==(const ListOfAudioDeviceDescriptor&) const = default;
};

// An application network device: one through which the host carries the
// engine's datagrams itself.
class NetworkDeviceDescriptor : public ConfigurationObjectBase
{
public:
    // Engine-assigned at registration.
    int32_t deviceId = 0;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    std::string type;
    std::string extra;

    // "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s,
    // serialNumber=%s, type=%s, extra=%s", at most 2047 characters.
    std::string toString() override;

    bool operator==(const NetworkDeviceDescriptor&) const = default;
};

// Writers: all fifteen keys of the audio descriptor, each kind as held
// ("direction" as an unsigned integer); the list as {"list":[...]}.
void to_json(nlohmann::json& j, const AudioDeviceDescriptor& p);
void to_json(nlohmann::json& j, const ListOfAudioDeviceDescriptor& p);

// Readers: reset the record, then read its keys.  Never throw.
void from_json(const nlohmann::json& j, AudioDeviceDescriptor& p);
void from_json(const nlohmann::json& j, NetworkDeviceDescriptor& p);

} // namespace ConfigurationObjects
