/*
 * Reads and writes the record of a group learnt from an advert and gives its report text; the rx
 * and tx addresses become nested objects.
 */
#include "config/DiscoveredGroup.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, CorvelDiscoveredGroup& g)
{
    resetToDefaults(g);
    readOptional("id", g.id, j);
    readOptional("type", g.type, j);
    readOptional("rx", g.rx, j);
    readOptional("tx", g.tx, j);
}

void to_json(nlohmann::json& j, const CorvelDiscoveredGroup& g)
{
    // These keys must stay the same as those the reader above looks up.
    j = nlohmann::json{
        {"id", g.id},
        {"type", g.type},
        {"rx", g.rx},
        {"tx", g.tx},
    };
}

std::string discoveredGroupReportJson(const CorvelDiscoveredGroup& group)
{
    return serialize(group, -1);
}

} // namespace ConfigurationObjects
