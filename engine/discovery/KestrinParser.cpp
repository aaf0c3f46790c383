#include "engine/discovery/KestrinParser.hpp"

#include "config/DocumentText.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace
{

// The element reduced to the network description of its talk group; the
// members kept are moved out of the parsed document, which is dropped after
// the read.  A non-object is passed on as it is, for the group reader to
// refuse.
nlohmann::json networkDescription(nlohmann::json& element)
{
    if (!element.is_object()) {
        return std::move(element);
    }
    nlohmann::json kept = nlohmann::json::object();
    for (std::string_view member : KestrinParser::kNetworkMembers) {
        auto found = element.find(member);
        if (found != element.end()) {
            kept.emplace(std::string(member), std::move(*found));
        }
    }
    return kept;
}

// The talk groups' count as the document gives it: elements of an array,
// members of an object, 0 for none or null, 1 for any other value.
size_t talkGroupCount(const nlohmann::json* talkGroups)
{
    if (talkGroups == nullptr || talkGroups->is_null()) {
        return 0;
    }
    if (talkGroups->is_array() || talkGroups->is_object()) {
        return talkGroups->size();
    }
    return 1;
}

} // namespace

bool KestrinParser::parse(std::vector<ConfigurationObjects::TalkgroupAsset>& list, const char* document)
{
    auto refuse = [&list] {
        list.clear();
        return false;
    };
    nlohmann::json doc;
    if (document == nullptr || document[0] == 0 ||
        !ConfigurationObjects::parseStrictJson(std::string_view(document, std::strlen(document)), doc)) {
        return refuse();
    }
    if (doc.is_null()) {
        doc = nlohmann::json::object();
    }
    if (!doc.is_object()) {
        return refuse();
    }
    auto talkGroupsAt = doc.find("talkGroups");
    nlohmann::json* talkGroups = talkGroupsAt != doc.end() ? &*talkGroupsAt : nullptr;
    if (talkGroupCount(talkGroups) == 0) {
        LOGE(kTag, "no talk group elements found");
        return refuse();
    }
    // Only an array yields elements; a non-empty object or a scalar is a
    // document read with nothing in it.
    if (!talkGroups->is_array()) {
        return true;
    }
    auto thingInfo = doc.find("thingInfo");
    if (thingInfo == doc.end() || !thingInfo->is_object()) {
        return true;
    }
    auto deviceId = thingInfo->find("id");
    if (deviceId == thingInfo->end() || !deviceId->is_string()) {
        return true;
    }
    if (talkGroups->size() > kMaxTalkGroups) {
        LOGW(kTag, "document lists %zu talk groups; only the first %zu are read", talkGroups->size(),
             kMaxTalkGroups);
    }
    try {
        size_t read = 0;
        for (nlohmann::json& element : *talkGroups) {
            if (read++ == kMaxTalkGroups) {
                break;
            }
            ConfigurationObjects::TalkgroupAsset asset;
            asset.id = deviceId->get_ref<const std::string&>();
            try {
                from_json(networkDescription(element), asset.group);
            } catch (const nlohmann::json::exception&) {
                continue;
            }
            list.push_back(std::move(asset));
        }
    } catch (const std::bad_alloc&) {
        return refuse();
    }
    return true;
}
