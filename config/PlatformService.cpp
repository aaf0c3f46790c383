/*
 * Converts a discovered service between notification text, JSON and its record. Text passes
 * through the strict parser and then the JSON reader; the writer emits the same six keys.
 */
#include "config/PlatformService.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

bool PlatformDiscoveredService::deserialize(std::string_view text)
{
    // Reset before parsing, so that text that fails to parse leaves defaults and not the previous
    // service's fields.
    resetToDefaults(*this);
    nlohmann::json doc;
    if (!parseStrictJson(text, doc)) {
        return false;
    }
    from_json(doc, *this);
    return true;
}

void from_json(const nlohmann::json& j, PlatformDiscoveredService& p)
{
    resetToDefaults(p);
    readOptional("id", p.id, j);
    readOptional("type", p.type, j);
    readOptional("name", p.name, j);
    readOptional("address", p.address, j);
    readOptional("uri", p.uri, j);
    readOptional("configurationVersion", p.configurationVersion, j);
}

void to_json(nlohmann::json& j, const PlatformDiscoveredService& p)
{
    j = nlohmann::json{
        {"id", p.id},
        {"type", p.type},
        {"name", p.name},
        {"address", p.address},
        {"uri", p.uri},
        {"configurationVersion", p.configurationVersion},
    };
}

} // namespace ConfigurationObjects
