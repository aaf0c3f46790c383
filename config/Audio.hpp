#pragma once

// Audio records of the engine policy: the "audio" section (audio on or off,
// internal rate and channels, echo canceller, voice activity, gain control,
// noise suppression, mobile-platform settings, a device registry) and the
// top-level "namedAudioDevices" lists.  Values are stored as read; the audio
// utilities and devices judge them.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// Echo canceller.
class Aec : public ConfigurationObjectBase
{
public:
    // The canceller's mode number, carried unchecked.
    enum Mode_t : uint32_t
    {
    };

    bool enabled = false;
    Mode_t mode = Mode_t(0);
    // Echo tail of the speaker path, milliseconds.
    int32_t speakerTailMs = 60;
    // Comfort noise generation.
    bool cng = true;

    bool operator==(const Aec&) const = default;
};

// Voice activity detection.
class Vad : public ConfigurationObjectBase
{
public:
    // The detector's aggressiveness number, carried unchecked.
    enum Mode_t : uint32_t
    {
    };

    bool enabled = false;
    Mode_t mode = Mode_t(0);

    bool operator==(const Vad&) const = default;
};

// Mobile-platform audio stream settings; carried for the platform layer.
class AndroidAudio : public ConfigurationObjectBase
{
public:
    int32_t api = 0;
    int32_t sharingMode = 0;
    int32_t performanceMode = 12;
    int32_t usage = 2;
    int32_t contentType = 1;
    int32_t inputPreset = 7;
    // -9999: let the platform allocate a session.
    int32_t sessionId = -9999;
    int32_t engineMode = 0;

    bool operator==(const AndroidAudio&) const = default;
};

// Automatic gain control of one side (inputs or outputs).
class Agc : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    int32_t minLevel = 0;
    int32_t maxLevel = 255;
    int32_t compressionGainDb = 25;
    bool enableLimiter = false;
    int32_t targetLevelDb = 3;

    bool operator==(const Agc&) const = default;
};

class Denoiser : public ConfigurationObjectBase
{
public:
    // Share of the denoised signal in the output (1.0: denoised only).
    float mix = 1.0f;
    // Path of a noise-suppression model file; empty: the built-in model.
    std::string model;
    float vadGate = 0.0f;

    bool operator==(const Denoiser&) const = default;
};

class AudioRegistryDevice : public ConfigurationObjectBase
{
public:
    std::string hardwareId;
    bool isDefault = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::string type;
    std::string extra;

    // "hardwareId=..., isDefault=0|1, name=..., ..." cut to 2047 characters.
    std::string toString() override;

    bool operator==(const AudioRegistryDevice&) const = default;
};

class AudioRegistry : public ConfigurationObjectBase
{
public:
    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;

    bool operator==(const AudioRegistry&) const = default;
};

class EnginePolicyAudio : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    bool hardwareEnabled = true;
    // Internal sample rate, Hz.
    int32_t internalRate = 16000;
    int32_t internalChannels = 2;
    bool muteTxOnTx = false;
    Aec aec;
    Vad vad;
    AndroidAudio android;
    Agc inputAgc;
    Agc outputAgc;
    bool denoiseInput = false;
    bool denoiseOutput = false;
    Denoiser denoiser;
    bool saveInputPcm = false;
    bool saveOutputPcm = false;
    AudioRegistry registry;

    bool operator==(const EnginePolicyAudio&) const = default;
};

class NamedAudioDevice : public ConfigurationObjectBase
{
public:
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string id;
    std::string serialNumber;
    std::string type;
    std::string extra;
    bool isDefault = false;

    bool operator==(const NamedAudioDevice&) const = default;
};

class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase
{
public:
    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;

    bool operator==(const EnginePolicyNamedAudioDevices&) const = default;
};

// Readers: reset, then read every key; none throws.  Device lists that are
// not arrays are ignored (left empty by the reset); every array element gives
// one device, an element that is not an object a device of defaults.
void from_json(const nlohmann::json& j, Aec& p);
void from_json(const nlohmann::json& j, Vad& p);
void from_json(const nlohmann::json& j, AndroidAudio& p);
void from_json(const nlohmann::json& j, Agc& p);
void from_json(const nlohmann::json& j, Denoiser& p);
void from_json(const nlohmann::json& j, AudioRegistryDevice& p);
void from_json(const nlohmann::json& j, AudioRegistry& p);
void from_json(const nlohmann::json& j, EnginePolicyAudio& p);
void from_json(const nlohmann::json& j, NamedAudioDevice& p);
void from_json(const nlohmann::json& j, EnginePolicyNamedAudioDevices& p);

void to_json(nlohmann::json& j, const Aec& p);
void to_json(nlohmann::json& j, const Vad& p);
void to_json(nlohmann::json& j, const AndroidAudio& p);
void to_json(nlohmann::json& j, const Agc& p);
void to_json(nlohmann::json& j, const Denoiser& p);
void to_json(nlohmann::json& j, const AudioRegistryDevice& p);
void to_json(nlohmann::json& j, const AudioRegistry& p);
void to_json(nlohmann::json& j, const EnginePolicyAudio& p);
void to_json(nlohmann::json& j, const NamedAudioDevice& p);
void to_json(nlohmann::json& j, const EnginePolicyNamedAudioDevices& p);

} // namespace ConfigurationObjects
