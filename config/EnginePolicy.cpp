/*
 * Reads, clears and writes the whole engine policy by handing each section to its own reader or
 * writer. Reading starts from a cleared record and guards the sections one by one, so a bad
 * section costs only itself. A new section needs a line in clear, in the reader and in the writer.
 */
#include "config/EnginePolicy.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

namespace
{
// Reads one section inside its own guard, so a fault in one section never
// costs the sections after it.
template <typename Section>
void readSection(const char* key, Section& section, const nlohmann::json& doc) noexcept
{
    try {
        // An exception stops here, and what the section's reader had stored by then stays.
        readOptional(key, section, doc);
    } catch (...) {
    }
}

// The two lists: present but not an array leaves the (cleared) list empty.
template <typename Entry>
void readListSection(const char* key, std::vector<Entry>& list, const nlohmann::json& doc) noexcept
{
    try {
        // Without the key the list is not touched; the policy reader has already cleared it.
        if (const nlohmann::json* value = JsonDetail::findKey(doc, key)) {
            list.clear();
            from_json(*value, list);
        }
    } catch (...) {
    }
}
} // namespace

EnginePolicy::EnginePolicy()
{
    // Construction and reuse share one path, so a new policy and a cleared one hold the same
    // member defaults.
    clear();
}

void EnginePolicy::clear()
{
    dataDirectory.clear();
    resetToDefaults(security);
    resetToDefaults(networking);
    resetToDefaults(audio);
    resetToDefaults(discovery);
    resetToDefaults(logging);
    resetToDefaults(internals);
    resetToDefaults(timelines);
    resetToDefaults(database);
    resetToDefaults(namedAudioDevices);
    externalCodecs.clear();
    rtpMap.clear();
    resetToDefaults(statusReport);
}

void from_json(const nlohmann::json& j, EnginePolicy& p)
{
    // Clearing comes first because absent sections are skipped below and would otherwise keep the
    // values of an earlier policy.
    p.clear();
    readOptional("dataDirectory", p.dataDirectory, j);
    readSection("security", p.security, j);
    readSection("networking", p.networking, j);
    readSection("audio", p.audio, j);
    readSection("discovery", p.discovery, j);
    readSection("logging", p.logging, j);
    readSection("internals", p.internals, j);
    readSection("timelines", p.timelines, j);
    readSection("database", p.database, j);
    readSection("namedAudioDevices", p.namedAudioDevices, j);
    readListSection("externalCodecs", p.externalCodecs, j);
    readListSection("rtpMap", p.rtpMap, j);
    readSection("statusReport", p.statusReport, j);
}

void to_json(nlohmann::json& j, const EnginePolicy& p)
{
    j = nlohmann::json{
        {"dataDirectory", p.dataDirectory},
        {"security", p.security},
        {"networking", p.networking},
        {"audio", p.audio},
        {"discovery", p.discovery},
        {"logging", p.logging},
        {"internals", p.internals},
        {"timelines", p.timelines},
        {"database", p.database},
        {"namedAudioDevices", p.namedAudioDevices},
        {"externalCodecs", p.externalCodecs},
        {"rtpMap", p.rtpMap},
        {"statusReport", p.statusReport},
    };
}

std::string serializeEnginePolicy(const EnginePolicy& p)
{
    // An indent of -1 asks for compact text.
    return serialize(p, -1);
}

} // namespace ConfigurationObjects
