/*
 * Converts the audio records of the engine policy to and from JSON. Each from_json resets its
 * record and then reads it key by key, while each to_json replaces its target with an object
 * holding every field, so a key renamed on one side must be renamed on the other. The larger
 * records are built from the smaller ones: EnginePolicyAudio nests the echo, voice, gain,
 * denoiser, platform and registry records, whose own readers and writers handle their part.
 * Numbers are carried without range checks in both directions.
 */
#include "config/Audio.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

// Conversions and arguments pair up by position, so a field added to the format needs its argument
// at the same place. Text goes in through c_str(), so a value with an embedded NUL shows only up
// to it. A default device with id "hw1" starts "hardwareId=hw1, isDefault=1, name=".
std::string AudioRegistryDevice::toString()
{
    return formatRecordLine("hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, "
                            "serialNumber=%s, type=%s, extra=%s",
                            hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(),
                            model.c_str(), serialNumber.c_str(), type.c_str(), extra.c_str());
}

// The fallbacks repeat the member initialisers of the header, so a changed default has to change
// in both places. With {"enabled": true} alone the result is mode 0, a 60 ms tail and comfort
// noise on.
void from_json(const nlohmann::json& j, Aec& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("mode", p.mode, j, Aec::Mode_t(0));
    readOptional("speakerTailMs", p.speakerTailMs, j, 60);
    readOptional("cng", p.cng, j, true);
}

// Mode_t has no named values, so the fallback is a cast zero and a number from the document is
// kept as it is.
void from_json(const nlohmann::json& j, Vad& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("mode", p.mode, j, Vad::Mode_t(0));
}

// Several fallbacks are not zero (12, 2, 1, 7 and -9999), so an empty section must not be taken
// for a zeroed record. An explicit "sessionId" of 0 stays distinct from an absent one, which gives
// -9999.
void from_json(const nlohmann::json& j, AndroidAudio& p)
{
    resetToDefaults(p);
    readOptional("api", p.api, j, 0);
    readOptional("sharingMode", p.sharingMode, j, 0);
    readOptional("performanceMode", p.performanceMode, j, 12);
    readOptional("usage", p.usage, j, 2);
    readOptional("contentType", p.contentType, j, 1);
    readOptional("inputPreset", p.inputPreset, j, 7);
    readOptional("sessionId", p.sessionId, j, -9999);
    readOptional("engineMode", p.engineMode, j, 0);
}

// The two levels are read independently and never compared: {"minLevel": 300} gives a minimum of
// 300 beside the default maximum of 255. Code using the range has to cope with that.
void from_json(const nlohmann::json& j, Agc& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("minLevel", p.minLevel, j, 0);
    readOptional("maxLevel", p.maxLevel, j, 255);
    readOptional("compressionGainDb", p.compressionGainDb, j, 25);
    readOptional("enableLimiter", p.enableLimiter, j, false);
    readOptional("targetLevelDb", p.targetLevelDb, j, 3);
}

// An absent "model" gives empty text, which selects the built-in model, and an absent "mix" gives
// 1.0, the fully denoised signal.
void from_json(const nlohmann::json& j, Denoiser& p)
{
    resetToDefaults(p);
    readOptional("mix", p.mix, j, 1.0f);
    readOptional("model", p.model, j, "");
    readOptional("vadGate", p.vadGate, j, 0.0f);
}

void from_json(const nlohmann::json& j, AudioRegistryDevice& p)
{
    resetToDefaults(p);
    readOptional("hardwareId", p.hardwareId, j, "");
    readOptional("isDefault", p.isDefault, j, false);
    // From here on no fallback is passed: the empty text left by the reset is what an absent key
    // yields, so the reset has to stay first.
    readOptional("name", p.name, j);
    readOptional("manufacturer", p.manufacturer, j);
    readOptional("model", p.model, j);
    readOptional("serialNumber", p.serialNumber, j);
    readOptional("type", p.type, j);
    readOptional("extra", p.extra, j);
}

// Both lists rely on the reset to start empty, so reading into a record already in use doesn't add
// to its old devices.
void from_json(const nlohmann::json& j, AudioRegistry& p)
{
    resetToDefaults(p);
    readOptional("inputs", p.inputs, j);
    readOptional("outputs", p.outputs, j);
}

// Audio and its hardware default to on, so a policy with an empty "audio" section still runs
// audio, at 16000 Hz with 2 channels. Switching it off takes an explicit false.
void from_json(const nlohmann::json& j, EnginePolicyAudio& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, true);
    readOptional("hardwareEnabled", p.hardwareEnabled, j, true);
    readOptional("internalRate", p.internalRate, j, 16000);
    readOptional("internalChannels", p.internalChannels, j, 2);
    readOptional("muteTxOnTx", p.muteTxOnTx, j, false);
    // Nested sections go through their own readers, and one that is absent keeps the defaults set
    // by the reset.
    readOptional("aec", p.aec, j);
    readOptional("vad", p.vad, j);
    readOptional("android", p.android, j);
    // Both directions share the Agc reader, so the same keys and defaults apply to each, but the
    // settings stay separate: enabling "inputAgc" leaves "outputAgc" off.
    readOptional("inputAgc", p.inputAgc, j);
    readOptional("outputAgc", p.outputAgc, j);
    readOptional("denoiseInput", p.denoiseInput, j, false);
    readOptional("denoiseOutput", p.denoiseOutput, j, false);
    readOptional("denoiser", p.denoiser, j);
    readOptional("saveInputPcm", p.saveInputPcm, j, false);
    readOptional("saveOutputPcm", p.saveOutputPcm, j, false);
    readOptional("registry", p.registry, j);
}

// The identifier key here is "id", whereas a registry device uses "hardwareId", so entries can't
// be moved between the two lists unchanged.
void from_json(const nlohmann::json& j, NamedAudioDevice& p)
{
    resetToDefaults(p);
    readOptional("name", p.name, j, "");
    readOptional("manufacturer", p.manufacturer, j, "");
    readOptional("model", p.model, j, "");
    readOptional("id", p.id, j, "");
    readOptional("serialNumber", p.serialNumber, j, "");
    readOptional("type", p.type, j, "");
    readOptional("extra", p.extra, j, "");
    readOptional("isDefault", p.isDefault, j, false);
}

void from_json(const nlohmann::json& j, EnginePolicyNamedAudioDevices& p)
{
    resetToDefaults(p);
    readOptional("inputs", p.inputs, j);
    readOptional("outputs", p.outputs, j);
}

// The json type keeps object keys sorted, so the order of the entries here has no effect on the
// text written.
void to_json(nlohmann::json& j, const Aec& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"mode", enumToJson(p.mode)},
        {"speakerTailMs", p.speakerTailMs},
        {"cng", p.cng},
    };
}

void to_json(nlohmann::json& j, const Vad& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"mode", enumToJson(p.mode)},
    };
}

// A session id of -9999 is written out like any other number, and reading it back restores the
// request for a platform-allocated session.
void to_json(nlohmann::json& j, const AndroidAudio& p)
{
    j = nlohmann::json{
        {"api", p.api},
        {"sharingMode", p.sharingMode},
        {"performanceMode", p.performanceMode},
        {"usage", p.usage},
        {"contentType", p.contentType},
        {"inputPreset", p.inputPreset},
        {"sessionId", p.sessionId},
        {"engineMode", p.engineMode},
    };
}

void to_json(nlohmann::json& j, const Agc& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"minLevel", p.minLevel},
        {"maxLevel", p.maxLevel},
        {"compressionGainDb", p.compressionGainDb},
        {"enableLimiter", p.enableLimiter},
        {"targetLevelDb", p.targetLevelDb},
    };
}

void to_json(nlohmann::json& j, const Denoiser& p)
{
    // Floats are written widened to double: 0.7f comes out as
    // 0.699999988079071 and reads back as the same float.
    j = nlohmann::json{
        {"mix", static_cast<double>(p.mix)},
        {"model", p.model},
        {"vadGate", static_cast<double>(p.vadGate)},
    };
}

// Writes the fields that toString() prints, but in full, without that line's length limit.
void to_json(nlohmann::json& j, const AudioRegistryDevice& p)
{
    j = nlohmann::json{
        {"hardwareId", p.hardwareId},
        {"isDefault", p.isDefault},
        {"name", p.name},
        {"manufacturer", p.manufacturer},
        {"model", p.model},
        {"serialNumber", p.serialNumber},
        {"type", p.type},
        {"extra", p.extra},
    };
}

// Elements are converted by the device writer above. An empty list is written as [], not left out
// or null.
void to_json(nlohmann::json& j, const AudioRegistry& p)
{
    j = nlohmann::json{
        {"inputs", p.inputs},
        {"outputs", p.outputs},
    };
}

// Defaults are written explicitly too, so a saved policy keeps its present values even if the
// defaults in the code change later.
void to_json(nlohmann::json& j, const EnginePolicyAudio& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"hardwareEnabled", p.hardwareEnabled},
        {"internalRate", p.internalRate},
        {"internalChannels", p.internalChannels},
        {"muteTxOnTx", p.muteTxOnTx},
        {"aec", p.aec},
        {"vad", p.vad},
        {"android", p.android},
        {"inputAgc", p.inputAgc},
        {"outputAgc", p.outputAgc},
        {"denoiseInput", p.denoiseInput},
        {"denoiseOutput", p.denoiseOutput},
        {"denoiser", p.denoiser},
        {"saveInputPcm", p.saveInputPcm},
        {"saveOutputPcm", p.saveOutputPcm},
        {"registry", p.registry},
    };
}

void to_json(nlohmann::json& j, const NamedAudioDevice& p)
{
    j = nlohmann::json{
        {"name", p.name},
        {"manufacturer", p.manufacturer},
        {"model", p.model},
        {"id", p.id},
        {"serialNumber", p.serialNumber},
        {"type", p.type},
        {"extra", p.extra},
        {"isDefault", p.isDefault},
    };
}

void to_json(nlohmann::json& j, const EnginePolicyNamedAudioDevices& p)
{
    j = nlohmann::json{
        {"inputs", p.inputs},
        {"outputs", p.outputs},
    };
}

} // namespace ConfigurationObjects
