/*
 * Turns the two codec record kinds into JSON and back. Each element reader resets its record
 * before taking keys, the list readers apply those element readers through readList, and the list
 * writer relies on the single-module writer.
 */
#include "config/Codecs.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, ExternalModule& p)
{
    // Without the reset, a record read twice would keep its earlier configuration when the new
    // document has no such key, because that key has no default reader.
    resetToDefaults(p);
    readOptional("name", p.name, j, "");
    readOptional("file", p.file, j, "");
    if (const nlohmann::json* configuration = JsonDetail::findKey(j, "configuration")) {
        readFreeValue(*configuration, p.configuration);
    }
}

void from_json(const nlohmann::json& j, RtpMapEntry& p)
{
    resetToDefaults(p);
    readOptional("name", p.name, j, "");
    // Both numbers follow the 32-bit rules: true reads as 1, while "8" as text gives -1.
    readOptional("corvelType", p.corvelType, j, -1);
    readOptional("rtpPayloadType", p.rtpPayloadType, j, -1);
}

void from_json(const nlohmann::json& j, std::vector<ExternalModule>& list)
{
    readList(j, list);
}

void from_json(const nlohmann::json& j, std::vector<RtpMapEntry>& list)
{
    readList(j, list);
}

void to_json(nlohmann::json& j, const ExternalModule& p)
{
    nlohmann::json out{
        {"name", p.name},
        {"file", p.file},
    };
    // An empty container carries nothing for the module; a scalar always
    // does, even "", 0 or false.
    const nlohmann::json& configuration = p.configuration.get();
    if (!configuration.is_null() && !((configuration.is_object() || configuration.is_array()) && configuration.empty())) {
        out["configuration"] = configuration;
    }
    j = std::move(out);
}

void to_json(nlohmann::json& j, const RtpMapEntry& p)
{
    j = nlohmann::json{
        {"name", p.name},
        {"corvelType", p.corvelType},
        {"rtpPayloadType", p.rtpPayloadType},
    };
}

void to_json(nlohmann::json& j, const std::vector<ExternalModule>& list)
{
    // Starting from an explicit array makes an empty list come out as [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& module : list) {
        out.push_back(module);
    }
    j = std::move(out);
}

} // namespace ConfigurationObjects
