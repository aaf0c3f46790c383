#pragma once

// The engine policy: the one document that configures the voice engine.
//
// It travels as JSON three times at start: the daemon writes the "enginePolicy"
// section of its service configuration, the engine interface reads that text
// and writes it again, and the engine reads the result.  Every hop uses the
// reader and writer declared here, so what the engine receives is exactly what
// this writer writes: keys the reader does not know are dropped on the way,
// and so is "timelines"."maxStorageMb", which only seeds read defaults.
//
// The record holds what was read.  Validation, clamping and substituted
// defaults belong to the engine's policy intake.

#include "config/Audio.hpp"
#include "config/Codecs.hpp"
#include "config/ConfigurationObjectBase.hpp"
#include "config/Discovery.hpp"
#include "config/EngineReporting.hpp"
#include "config/Internals.hpp"
#include "config/Networking.hpp"
#include "config/Security.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects
{

class EnginePolicy : public ConfigurationObjectBase
{
public:
    // The engine's root data directory.
    std::string dataDirectory;
    EnginePolicySecurity security;
    EnginePolicyNetworking networking;
    EnginePolicyAudio audio;
    DiscoveryConfiguration discovery;
    EnginePolicyLogging logging;
    EnginePolicyInternals internals;
    EnginePolicyTimelines timelines;
    EnginePolicyDatabase database;
    EnginePolicyNamedAudioDevices namedAudioDevices;
    std::vector<ExternalModule> externalCodecs;
    std::vector<RtpMapEntry> rtpMap;
    EngineStatusReportConfiguration statusReport;

    EnginePolicy();

    // Every member back to its default (sections and lists included); the
    // base part of the record and of its sections is left alone.
    void clear();

    bool operator==(const EnginePolicy&) const = default;
};

// Clears p, then reads "dataDirectory" and the sections in a fixed order.  A
// section is read only when its key is present, and each inside its own guard:
// a failure inside one keeps what it read and does not stop the next.  A j
// that is not an object gives a cleared record.  Never throws.
void from_json(const nlohmann::json& j, EnginePolicy& p);

// Replaces j with all thirteen keys, every one always present.  Throws only
// when memory runs out.
void to_json(nlohmann::json& j, const EnginePolicy& p);

// The policy as compact text for the engine interface and the engine: no
// indentation, UTF-8 unescaped, invalid UTF-8 an error; "{}" on any failure.
std::string serializeEnginePolicy(const EnginePolicy& p);

} // namespace ConfigurationObjects
