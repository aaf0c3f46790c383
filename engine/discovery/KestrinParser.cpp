#include "engine/discovery/KestrinParser.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/DocumentText.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <iterator>
#include <utility>

namespace
{

using ConfigurationObjects::Group;
using ConfigurationObjects::NetworkAddress;
using ConfigurationObjects::NetworkTxOptions;
using ConfigurationObjects::TxAudio;

// A member's value the group reader would read into a T; any other is of the
// wrong JSON type, which the reader passes over and keeps the default for.
template <typename T>
bool readsAs(const nlohmann::json& value)
{
    T target{};
    return ConfigurationObjects::JsonDetail::convert(value, target);
}

using MemberCheck = bool (*)(const nlohmann::json&);
using MemberRule = std::pair<const char*, MemberCheck>;

// The members of a nested record that its reader reads, by the types it
// reads them as (numbers only where it takes them through 64 bits).
template <size_t N>
bool recordReads(const nlohmann::json& value, const MemberRule (&rules)[N])
{
    if (!value.is_object()) {
        return false;
    }
    for (const auto& [name, reads] : rules) {
        auto member = value.find(name);
        if (member != value.end() && !reads(*member)) {
            return false;
        }
    }
    return true;
}

bool addressReads(const nlohmann::json& value)
{
    static constexpr MemberRule rules[] = {
        {"address", readsAs<decltype(NetworkAddress::address)>},
        {"port", readsAs<decltype(NetworkAddress::port)>},
    };
    return recordReads(value, rules);
}

bool txOptionsReads(const nlohmann::json& value)
{
    static constexpr MemberRule rules[] = {
        {"priority", readsAs<decltype(NetworkTxOptions::priority)>},
        {"ttl", readsAs<decltype(NetworkTxOptions::ttl)>},
    };
    return recordReads(value, rules);
}

bool txAudioReads(const nlohmann::json& value)
{
    static constexpr MemberRule rules[] = {
        {"enabled", readsAs<decltype(TxAudio::enabled)>},
        {"encoder", readsAs<int64_t>},
        {"encoderName", readsAs<decltype(TxAudio::encoderName)>},
        {"framingMs", readsAs<decltype(TxAudio::framingMs)>},
        {"blockCount", readsAs<decltype(TxAudio::blockCount)>},
        {"fdx", readsAs<decltype(TxAudio::fdx)>},
        {"noHdrExt", readsAs<decltype(TxAudio::noHdrExt)>},
        {"maxTxSecs", readsAs<decltype(TxAudio::maxTxSecs)>},
        {"extensionSendInterval", readsAs<decltype(TxAudio::extensionSendInterval)>},
        {"initialHeaderBurst", readsAs<decltype(TxAudio::initialHeaderBurst)>},
        {"trailingHeaderBurst", readsAs<decltype(TxAudio::trailingHeaderBurst)>},
        {"startTxNotifications", readsAs<decltype(TxAudio::startTxNotifications)>},
        {"customRtpPayloadType", readsAs<decltype(TxAudio::customRtpPayloadType)>},
        {"resetRtpOnTx", readsAs<decltype(TxAudio::resetRtpOnTx)>},
        {"enableSmoothing", readsAs<decltype(TxAudio::enableSmoothing)>},
        {"dtx", readsAs<decltype(TxAudio::dtx)>},
        {"smoothedHangTimeMs", readsAs<decltype(TxAudio::smoothedHangTimeMs)>},
        {"hdrExtType", readsAs<int64_t>},
    };
    return recordReads(value, rules);
}

// Every member of kNetworkMembers.  "type" and "id" the reader itself
// refuses when mistyped.
constexpr MemberRule kMemberRules[] = {
    {"name", readsAs<decltype(Group::name)>},
    {"spokenName", readsAs<decltype(Group::spokenName)>},
    {"source", readsAs<decltype(Group::source)>},
    {"rx", addressReads},
    {"tx", addressReads},
    {"rtcpPresenceRx", addressReads},
    {"txAudio", txAudioReads},
    {"txOptions", txOptionsReads},
};
static_assert(std::size(kMemberRules) + 2 == KestrinParser::kNetworkMembers.size(),
              "every member that passes into a discovered group has its rule");

// False when a member of the network description, or of a record in it, is
// of a JSON type its reader does not read.  The group reader would keep that
// member's default (a group on port 0, with no address, with a codec the
// device never named) where the talk group is to be skipped; a device that
// gets one member wrong has not described a group we can join.
bool membersReadable(const nlohmann::json& description)
{
    if (!description.is_object()) {
        return true;  // the group reader refuses it
    }
    for (const auto& [name, reads] : kMemberRules) {
        auto member = description.find(name);
        if (member != description.end() && !reads(*member)) {
            return false;
        }
    }
    return true;
}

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
            const nlohmann::json description = networkDescription(element);
            if (!membersReadable(description)) {
                continue;
            }
            try {
                from_json(description, asset.group);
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
