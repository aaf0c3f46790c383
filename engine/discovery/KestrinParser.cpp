#include "engine/discovery/KestrinParser.hpp"

#include "engine/discovery/DiscoveredGroupMembers.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/DocumentText.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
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

bool isObject(const nlohmann::json& value)
{
    return value.is_object();
}

// A list of records: each element is read into a record, and one that is
// not an object would be a record of defaults nobody described.
bool objectList(const nlohmann::json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), isObject);
}

template <typename T>
bool listOf(const nlohmann::json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), readsAs<T>);
}

// Every member that passes into a discovered group, by the JSON types its
// reader reads ("type" and "id" the reader itself refuses when mistyped;
// "_attached" is the host's own free value, any JSON).  Nested records other
// than the addresses and the transmit records are checked for being objects:
// their readers keep defaults for what they cannot read, and their members
// tune a group rather than say where it is.
constexpr MemberRule kMemberRules[] = {
    {"bridgeTargetOutputDetail", isObject},
    {"defaultAudioPriority", isObject},
    {"name", readsAs<decltype(Group::name)>},
    {"spokenName", readsAs<decltype(Group::spokenName)>},
    {"rx", addressReads},
    {"tx", addressReads},
    {"txOptions", txOptionsReads},
    {"txAudio", txAudioReads},
    {"presence", isObject},
    {"cryptoPassword", readsAs<decltype(Group::cryptoPassword)>},
    {"lbCrypto", readsAs<decltype(Group::lbCrypto)>},
    {"alias", readsAs<decltype(Group::alias)>},
    {"blockAdvertising", readsAs<decltype(Group::blockAdvertising)>},
    {"source", readsAs<decltype(Group::source)>},
    {"maxRxSecs", readsAs<decltype(Group::maxRxSecs)>},
    {"enableMulticastFailover", readsAs<decltype(Group::enableMulticastFailover)>},
    {"multicastFailoverSecs", readsAs<decltype(Group::multicastFailoverSecs)>},
    {"rtcpPresenceRx", addressReads},
    {"presenceGroupAffinities", listOf<std::string>},
    {"disablePacketEvents", readsAs<decltype(Group::disablePacketEvents)>},
    {"rfc4733RtpPayloadId", readsAs<decltype(Group::rfc4733RtpPayloadId)>},
    {"inboundRtpPayloadTypeTranslations", objectList},
    {"priorityTranslation", isObject},
    {"stickyTidHangSecs", readsAs<decltype(Group::stickyTidHangSecs)>},
    {"anonymousAlias", readsAs<decltype(Group::anonymousAlias)>},
    {"allowLoopback", readsAs<decltype(Group::allowLoopback)>},
    {"rtpProfile", isObject},
    {"rangerPackets", isObject},
    {"specializerAffinities", listOf<decltype(Group::specializerAffinities)::value_type>},
    {"securityLevel", readsAs<decltype(Group::securityLevel)>},
    {"ignoreSources", objectList},
    {"languageCode", readsAs<decltype(Group::languageCode)>},
    {"synVoice", readsAs<decltype(Group::synVoice)>},
    {"blobRtpPayloadType", readsAs<decltype(Group::blobRtpPayloadType)>},
    {"inboundAliasGenerationPolicy", readsAs<int64_t>},
    {"gateIn", isObject},
    {"ignoreAudioTraffic", readsAs<decltype(Group::ignoreAudioTraffic)>},
};

// False when a member of the definition, or of an address or transmit record
// in it, is of a JSON type its reader does not read.  The group reader would
// keep that member's default (a group on port 0, with no address, with a
// codec the device never named, without the password that secures it, or
// advertised when the device said not to) where the talk group is to be
// skipped; a device that gets one member wrong has not described a group we
// can join.
bool membersReadable(const nlohmann::json& definition)
{
    if (!definition.is_object()) {
        return true;  // the group reader refuses it
    }
    for (const auto& [name, reads] : kMemberRules) {
        auto member = definition.find(name);
        if (member != definition.end() && !reads(*member)) {
            return false;
        }
    }
    return true;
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
        // Members taken out of any element of this document, each named once.
        std::vector<std::string_view> localMembers;
        for (nlohmann::json& element : *talkGroups) {
            if (read++ == kMaxTalkGroups) {
                break;
            }
            for (std::string_view member : DiscoveredGroupMembers::takeOutLocal(element)) {
                if (std::find(localMembers.begin(), localMembers.end(), member) == localMembers.end()) {
                    localMembers.push_back(member);
                }
            }
            if (!membersReadable(element)) {
                continue;
            }
            ConfigurationObjects::TalkgroupAsset asset;
            asset.id = deviceId->get_ref<const std::string&>();
            try {
                from_json(element, asset.group);
            } catch (const nlohmann::json::exception&) {
                continue;
            }
            list.push_back(std::move(asset));
        }
        if (!localMembers.empty()) {
            // Once per document: a device lists up to kMaxTalkGroups groups.
            LOGW(kTag, "talk groups of device '%.64s' carry %s - not taken",
                 deviceId->get_ref<const std::string&>().c_str(),
                 DiscoveredGroupMembers::joinNames(localMembers).c_str());
        }
    } catch (const std::bad_alloc&) {
        return refuse();
    }
    return true;
}
