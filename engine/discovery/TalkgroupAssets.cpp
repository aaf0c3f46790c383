// Talk groups that devices publish: Kestrin and TrellisWare documents and
// Cistech gateway answers become assets.
#include "engine/discovery/CistechAnswer.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/KestrinParser.hpp"
#include "engine/discovery/TrelliswareParser.hpp"

#include "config/TalkgroupAsset.hpp"
#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/utils/Text.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <span>
#include <vector>

namespace
{

// The group as the host receives it: the Group writer's compact text, keys
// sorted, non-ASCII left as it is; "{}" when a text is not valid UTF-8.
std::string reportJsonOf(const ConfigurationObjects::Group& group)
{
    try {
        nlohmann::json json;
        to_json(json, group);
        return json.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

// A document may not list more talk groups than the table keeps.
static_assert(KestrinParser::kMaxTalkGroups <= DiscoveryManager::kMaxEntriesPerMap);
static_assert(TrelliswareParser::kMaxChannels <= DiscoveryManager::kMaxEntriesPerMap);

} // namespace

bool DiscoveryManager::acceptsDocuments(const char* what)
{
    if (isRunning()) {
        return true;
    }
    // Stop has told the host every asset is gone; a document that comes in
    // behind it (its fetch ended first, its task ran later) would bring
    // assets back that nothing removes until the next stop.
    LOGW(kTag, "{%p} %s arrived after discovery stopped; dropped", static_cast<void*>(this), what);
    return false;
}

void DiscoveryManager::processKestrinConfiguration(const char* document)
{
    if (!acceptsDocuments("kestrin configuration")) {
        return;
    }
    {
        // The check at the fetch's completion leaves a window: the engine's
        // task that brings the document here may run behind a newer NOTIFY
        // of its device, which took away talk groups this document would
        // bring back.  The SSDP handler runs on this queue too, so nothing
        // moves the device's version between this check and the entry below.
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        if (forwardedForAnOlderVersion(document)) {
            return;
        }
    }
    std::vector<ConfigurationObjects::TalkgroupAsset> list;
    if (!KestrinParser::parse(list, document)) {
        LOGE(kTag, "failed to parse kestrin configuration");
        return;
    }
    const uint64_t ageingExpiry = static_cast<uint64_t>(now()) +
                                  static_cast<uint64_t>(std::max<int32_t>(0, _configuration.ssdp.ageTimeoutMs));
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    std::set<std::string> live = _platformServiceIds;
    for (const auto& [id, entry] : _services) {
        live.insert(Utils::toLowerAscii(id));
    }
    for (const ConfigurationObjects::TalkgroupAsset& asset : list) {
        // Keyed by group: one talk group listed by two devices is one asset,
        // hosted by the device that listed it first.
        auto known = _assets.find(asset.group.id);
        const std::string& host = known != _assets.end() ? known->second.hostingServiceId : asset.id;
        // An asset whose hosting service is alive goes with that service.
        // One that no live service hosts (a document that names another id
        // than its device announces, a device that changed its id, a forged
        // document) would otherwise hold its place in the table until stop:
        // it ages like a gateway does, refreshed by every document that
        // lists it.
        const uint64_t expiresAt = live.count(Utils::toLowerAscii(host)) != 0 ? kNeverExpires : ageingExpiry;
        learnAsset(asset.group.id, asset.group.id, reportJsonOf(asset.group), asset.id, expiresAt);
    }
}

void DiscoveryManager::processTrelliswareConfiguration(const char* twwDocument, const char* voiceGatewayDocument)
{
    if (!acceptsDocuments("trellisware configuration")) {
        return;
    }
    std::vector<ConfigurationObjects::TalkgroupAsset> list;
    if (!TrelliswareParser::parse(list, twwDocument, voiceGatewayDocument)) {
        LOGE(kTag, "failed to parse trellisware configuration");
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    for (const ConfigurationObjects::TalkgroupAsset& asset : list) {
        // No hosting service: a radio's channels outlive its service and go
        // only at stop.
        learnAsset(asset.id, asset.group.id, reportJsonOf(asset.group), std::string(), kNeverExpires);
    }
}

void DiscoveryManager::handleCistechPacket(ReferencedBuffer* buffer)
{
    void* me = static_cast<void*>(this);
    LOGD(kTag, "{%p} packet receiver processing cistech packet", me);
    Cistech::Answer answer;
    if (buffer == nullptr ||
        !Cistech::readAnswer(std::span<const uint8_t>(buffer->bytes(), buffer->size()), answer)) {
        LOGD(kTag, "{%p} packet does not contain cistech gv1 signature", me);
        return;
    }
    SmartBuffer<unsigned char>& metadata = buffer->metadata();
    if (metadata.data() == nullptr || metadata.length() < sizeof(sockaddr_storage)) {
        LOGE(kTag, "{%p} no source ip address information", me);
        return;
    }
    const std::string senderIp = Cistech::senderIpv4(*reinterpret_cast<const sockaddr_storage*>(metadata.data()));
    if (senderIp.empty()) {
        LOGE(kTag, "{%p} source ip address could not be determined", me);
        return;
    }
    if (!acceptsDocuments("cistech answer")) {
        return;
    }
    if (!Cistech::addressFitsSender(answer.address, senderIp)) {
        // Per datagram and from anyone: counted, and warned at most once a
        // minute so that a flood cannot fill the log.
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        if (countLimitHit(_cistechForeignAddresses)) {
            LOGW(kTag, "{%p} cistech answer from %s names another host's address '%s'; ignored (%lu so far)", me,
                 senderIp.c_str(), answer.address.c_str(),
                 static_cast<unsigned long>(_cistechForeignAddresses.dropped));
        }
        return;
    }
    const std::string keyText = Cistech::keyText(answer, senderIp);
    const std::string key = Crypto::md5Hex(keyText.data(), keyText.size());
    const uint64_t expiresAt =
        static_cast<uint64_t>(now()) + static_cast<uint64_t>(std::max<int32_t>(0, _configuration.cistech.ageTimeoutMs));

    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    auto known = _assets.find(key);
    if (known != _assets.end()) {
        // The key covers every field and the sender, so the stored report is
        // this answer's: only the lifetime moves.
        learnAsset(key, known->second.groupId, known->second.reportJson, std::string(), expiresAt);
        return;
    }
    // Only Cistech assets age; device documents' assets never do.
    const size_t gateways = static_cast<size_t>(std::count_if(
        _assets.begin(), _assets.end(), [](const auto& entry) { return entry.second.expiresAt != kNeverExpires; }));
    if (!admitNewEntry(gateways, _cistechLimit, "cistech asset", kMaxCistechAssets)) {
        return;
    }
    const ConfigurationObjects::TalkgroupAsset asset = Cistech::buildAsset(answer, key);
    // A gateway takes no device's talk group's place: its answer is a plain
    // datagram that anyone on the LAN can send, while a device's document
    // comes only from the device that announced it.  Gateways age, so one
    // refused by a full table is entered from a later answer once room is made.
    learnAsset(key, asset.group.id, reportJsonOf(asset.group), std::string(), expiresAt, false);
}
