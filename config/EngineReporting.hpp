#pragma once

// What the engine keeps and reports about itself: the audio event timeline
// ("timelines"), the engine database ("database"), its log level
// ("logging") and its periodic status report ("statusReport").  The records
// hold what was read; the engine core checks and completes them when it takes
// the policy.

#include "config/ConfigurationObjectBase.hpp"
#include "config/Security.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

class EnginePolicyTimelines : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    // Directory of the timeline files; empty: "timelines" under the policy's
    // data directory.
    std::string storageRoot;
    // Read only to give the three sizes below their defaults when they are
    // absent; never written, so the engine always holds this default.
    int32_t maxStorageMb = 1024;
    // Memory for timeline events, megabytes.
    int32_t maxMemMb = 1024;
    // Memory for the audio of timeline events, megabytes.
    int32_t maxAudioEventMemMb = 1024;
    // Disk space for timeline files, megabytes.
    int32_t maxDiskMb = 1024;
    // Age at which an event is groomed away, seconds: 30 days.
    int64_t maxEventAgeSecs = 2592000;
    int32_t maxEvents = 1000;
    // Period of grooming, seconds.
    int64_t groomingIntervalSecs = 1800;
    // Identity that signs timeline audio files; empty: the engine's own.
    SecurityCertificate security;
    // Period of saving, seconds.
    int64_t autosaveIntervalSecs = 5;
    bool disableSigningAndVerification = false;
    // Keep no events across runs of the engine.
    bool ephemeral = false;

    bool operator==(const EnginePolicyTimelines&) const = default;
};

class EnginePolicyDatabase : public ConfigurationObjectBase
{
public:
    // 0 and every value not named: held in memory.
    enum DatabaseType_t : uint32_t
    {
        dbtFixedMemory = 0,
        dbtPagedMemory = 1,
        dbtFixedFile = 2,
    };

    DatabaseType_t type = dbtFixedMemory;
    // The file for dbtFixedFile; empty: "corvel-engine.sqlite".  A name
    // without a directory separator lies in the data directory.
    std::string fixedFileName;
    bool forceMaintenance = false;
    bool reclaimSpace = false;

    bool operator==(const EnginePolicyDatabase&) const = default;
};

class EnginePolicyLogging : public ConfigurationObjectBase
{
public:
    // Highest level written: 0 fatal, 1 error, 2 warning, 3 information,
    // 4 debug.  Caps the engine's logging; does not raise the process level.
    int32_t maxLevel = 4;
    bool enableSyslog = false;

    bool operator==(const EnginePolicyLogging&) const = default;
};

class EngineStatusReportConfiguration : public ConfigurationObjectBase
{
public:
    std::string fileName;
    // Period of the report, seconds.
    int32_t intervalSecs = 60;
    bool enabled = false;
    // Command run after each write of the report.
    std::string runCmd;
    bool includeMemoryDetail = false;
    bool includeTaskQueueDetail = false;

    bool operator==(const EngineStatusReportConfiguration&) const = default;
};

// Readers: reset, then read every key; none throws.  The timelines reader
// chains its size defaults: "maxMemMb" and "maxDiskMb" default to
// "maxStorageMb", "maxAudioEventMemMb" to "maxMemMb", as read.
void from_json(const nlohmann::json& j, EnginePolicyTimelines& p);
void from_json(const nlohmann::json& j, EnginePolicyDatabase& p);
void from_json(const nlohmann::json& j, EnginePolicyLogging& p);
void from_json(const nlohmann::json& j, EngineStatusReportConfiguration& p);

void to_json(nlohmann::json& j, const EnginePolicyTimelines& p);
void to_json(nlohmann::json& j, const EnginePolicyDatabase& p);
void to_json(nlohmann::json& j, const EnginePolicyLogging& p);
void to_json(nlohmann::json& j, const EngineStatusReportConfiguration& p);

} // namespace ConfigurationObjects
