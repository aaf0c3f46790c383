/*
 * Strips a parsed group definition in place of the members on one fixed name list, and joins the
 * names it reports into text.
 */
#include "engine/discovery/DiscoveredGroupMembers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace DiscoveredGroupMembers
{

bool isLocal(std::string_view member)
{
    return std::find(kLocal.begin(), kLocal.end(), member) != kLocal.end();
}

std::vector<std::string_view> takeOutLocal(nlohmann::json& definition, const nlohmann::json* defaults)
{
    std::vector<std::string_view> carried;
    if (!definition.is_object()) {
        return carried;
    }
    for (std::string_view member : kLocal) {
        auto found = definition.find(member);
        if (found == definition.end()) {
            continue;
        }
        // Read through found, so this must precede the erase; with null or non-object defaults,
        // each member present is reported.
        const bool asWritten = defaults != nullptr && defaults->is_object() && defaults->contains(member) &&
                               defaults->at(std::string(member)) == *found;
        if (!asWritten) {
            // The view is kLocal's own, not the definition's key, so it outlives the erase.
            carried.push_back(member);
        }
        definition.erase(found);
    }
    return carried;
}

std::string joinNames(const std::vector<std::string_view>& names)
{
    std::string text;
    for (std::string_view name : names) {
        // An empty list yields an empty string.
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
    }
    return text;
}

} // namespace DiscoveredGroupMembers
