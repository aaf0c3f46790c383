#include "config/TranslationConfiguration.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, XlatQuendConfiguration& p)
{
    resetToDefaults(p);
    readOptional("sessions", p.sessions, j);
    try {
        const nlohmann::json* groups = JsonDetail::findKey(j, "groups");
        if (groups != nullptr) {
            from_json(*groups, p.groups);
        }
    } catch (...) {
        // A definition the group reader refuses: the daemon's check then
        // reports every session group as undefined.
        p.groups.clear();
    }
}

} // namespace ConfigurationObjects
