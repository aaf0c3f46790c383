/*
 * Reads and writes the policy sections for timelines, database, logging and status reports. Each
 * reader resets its record and then takes the keys with their defaults, storing numbers without
 * checking their range. The timeline sizes are the exception to fixed defaults, as they fall back
 * on one another, and their writer leaves out the value that seeds them.
 */
#include "config/EngineReporting.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, EnginePolicyTimelines& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, true);
    readOptional("storageRoot", p.storageRoot, j, "");
    // The sizes default to each other as just read, so this order matters.
    readOptional("maxStorageMb", p.maxStorageMb, j, 1024);
    // With only "maxStorageMb" at 500, all three sizes become 500. If "maxMemMb" is also given as
    // 200, the audio size follows it to 200 while the disk size stays at 500.
    readOptional("maxMemMb", p.maxMemMb, j, p.maxStorageMb);
    readOptional("maxAudioEventMemMb", p.maxAudioEventMemMb, j, p.maxMemMb);
    readOptional("maxDiskMb", p.maxDiskMb, j, p.maxStorageMb);
    // 2592000 seconds is 30 days of 86400 seconds. This default and those below repeat the
    // initializers in the header and must change with them.
    readOptional("maxEventAgeSecs", p.maxEventAgeSecs, j, 2592000);
    readOptional("groomingIntervalSecs", p.groomingIntervalSecs, j, 1800);
    readOptional("autosaveIntervalSecs", p.autosaveIntervalSecs, j, 5);
    readOptional("maxEvents", p.maxEvents, j, 1000);
    readOptional("security", p.security, j);
    readOptional("disableSigningAndVerification", p.disableSigningAndVerification, j, false);
    readOptional("ephemeral", p.ephemeral, j, false);
}

void from_json(const nlohmann::json& j, EnginePolicyDatabase& p)
{
    resetToDefaults(p);
    // A number that matches no named type is stored as it is, and counts as held in memory.
    readOptional("type", p.type, j, EnginePolicyDatabase::dbtFixedMemory);
    readOptional("fixedFileName", p.fixedFileName, j, "");
    readOptional("forceMaintenance", p.forceMaintenance, j, false);
    readOptional("reclaimSpace", p.reclaimSpace, j, false);
}

void from_json(const nlohmann::json& j, EnginePolicyLogging& p)
{
    resetToDefaults(p);
    readOptional("maxLevel", p.maxLevel, j, 4);
    readOptional("enableSyslog", p.enableSyslog, j);
}

void from_json(const nlohmann::json& j, EngineStatusReportConfiguration& p)
{
    resetToDefaults(p);
    readOptional("fileName", p.fileName, j);
    readOptional("intervalSecs", p.intervalSecs, j, 60);
    readOptional("enabled", p.enabled, j, false);
    readOptional("runCmd", p.runCmd, j);
    readOptional("includeMemoryDetail", p.includeMemoryDetail, j, false);
    readOptional("includeTaskQueueDetail", p.includeTaskQueueDetail, j, false);
}

// The three sizes are written as resolved, so a second read does not need the seed. After a read
// with "maxStorageMb" at 500 the text carries 500 for each size; the next reader has 1024 as its
// seed but finds the sizes present and keeps 500.
void to_json(nlohmann::json& j, const EnginePolicyTimelines& p)
{
    // "maxStorageMb" is deliberately left out: it only seeds read defaults.
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"storageRoot", p.storageRoot},
        {"maxMemMb", p.maxMemMb},
        {"maxAudioEventMemMb", p.maxAudioEventMemMb},
        {"maxDiskMb", p.maxDiskMb},
        {"maxEventAgeSecs", p.maxEventAgeSecs},
        {"maxEvents", p.maxEvents},
        {"groomingIntervalSecs", p.groomingIntervalSecs},
        {"security", p.security},
        {"autosaveIntervalSecs", p.autosaveIntervalSecs},
        {"disableSigningAndVerification", p.disableSigningAndVerification},
        {"ephemeral", p.ephemeral},
    };
}

void to_json(nlohmann::json& j, const EnginePolicyDatabase& p)
{
    // The type is written as its number, such as 2 for dbtFixedFile, which is the form the reader
    // takes.
    j = nlohmann::json{
        {"type", enumToJson(p.type)},
        {"fixedFileName", p.fixedFileName},
        {"forceMaintenance", p.forceMaintenance},
        {"reclaimSpace", p.reclaimSpace},
    };
}

void to_json(nlohmann::json& j, const EnginePolicyLogging& p)
{
    j = nlohmann::json{
        {"maxLevel", p.maxLevel},
        {"enableSyslog", p.enableSyslog},
    };
}

void to_json(nlohmann::json& j, const EngineStatusReportConfiguration& p)
{
    // The keys must match those the reader looks up, or a setting falls back to its default on the
    // next hop.
    j = nlohmann::json{
        {"fileName", p.fileName},
        {"intervalSecs", p.intervalSecs},
        {"enabled", p.enabled},
        {"runCmd", p.runCmd},
        {"includeMemoryDetail", p.includeMemoryDetail},
        {"includeTaskQueueDetail", p.includeTaskQueueDetail},
    };
}

} // namespace ConfigurationObjects
