#include "engine/discovery/DiscoveryManager.hpp"

#include "engine/net/UrlRetriever.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"

#include "config/PlatformService.hpp"

#include <cstring>
#include <vector>

namespace
{

constexpr const char* kTag = DiscoveryManager::kTag;

// The fetch registry: every fetch object belongs to it from just before it
// starts until housekeeping deletes it, so none is ever deleted on its own
// thread (deleting one joins that thread).  Guarded by the discovery lock.
struct FetchRegistry
{
    std::set<UrlRetriever*> active;
    std::list<UrlRetriever*> finished;
};

FetchRegistry& fetchRegistry()
{
    // Never destroyed: a fetch may still complete while the process exits.
    static FetchRegistry* registry = new FetchRegistry();
    return *registry;
}

bool startsWithIgnoringCase(const std::string& text, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return text.size() >= length && Utils::toLowerAscii(std::string_view(text).substr(0, length)) == prefix;
}

} // namespace

// The documents of one accepted report, shared by its one or two fetches and
// deleted by the completion that reports them.  Guarded by the discovery lock.
struct DiscoveryManager::ServiceInterrogation
{
    // Must stay valid until the record is reported.
    IDiscoveryListener* listener = nullptr;
    std::string primaryDocument;
    std::string voiceGatewayDocument;
    uint64_t completedMask = 0;
    bool failed = false;
    // Fetches started and not yet completed.
    int running = 0;
    // A fetch of the report did not start: nothing may be forwarded for it,
    // and the last completion deletes the record silently.
    bool abandoned = false;
};

std::recursive_mutex& DiscoveryManager::discoveryLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

size_t DiscoveryManager::activeFetchCount()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return fetchRegistry().active.size();
}

size_t DiscoveryManager::finishedFetchCount()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return fetchRegistry().finished.size();
}

DiscoveryManager::DiscoveryManager() = default;

DiscoveryManager::~DiscoveryManager() = default;

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration& configuration)
{
    _configuration = configuration;
    return true;
}

void DiscoveryManager::start()
{
    if (_running.exchange(true)) {
        return;
    }
    LOGD(kTag, "{%p} started", static_cast<void*>(this));
}

void DiscoveryManager::stop()
{
    const bool wasRunning = _running.exchange(false);
    {
        // Assets entered by documents that arrived after an earlier stop
        // are reported lost here too.
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        for (const auto& [key, entry] : _assets) {
            if (_listener != nullptr) {
                _listener->onGroupAssetUndiscovered(entry.groupId.c_str(), entry.reportJson.c_str());
            }
        }
        _assets.clear();
    }
    if (wasRunning) {
        LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
    }
}

void DiscoveryManager::performHouseKeeping()
{
    _housekeepingPasses.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    // Each of these has run its completion, which moved it here under this
    // lock; its thread has only its return left, which the deletion joins.
    for (UrlRetriever* retriever : fetchRegistry().finished) {
        delete retriever;
    }
    fetchRegistry().finished.clear();
}

// ---- Assets ---------------------------------------------------------------------

void DiscoveryManager::learnAsset(const std::string& key, const std::string& groupId, const std::string& reportJson,
                                  const std::string& hostingServiceId, uint64_t expiresAt)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    auto [found, added] = _assets.try_emplace(key);
    DiscoveredAssetEntry& entry = found->second;
    if (added) {
        entry.hostingServiceId = hostingServiceId;
    }
    entry.groupId = groupId;
    entry.reportJson = reportJson;
    entry.expiresAt = expiresAt;
    if (added) {
        LOGD(kTag, "{%p} discovered asset [%s]", static_cast<void*>(this), key.c_str());
    } else {
        LOGD(kTag, "{%p} rediscovered asset [%s]", static_cast<void*>(this), key.c_str());
    }
    if (_listener != nullptr) {
        added ? _listener->onGroupAssetDiscovered(entry.groupId.c_str(), entry.reportJson.c_str())
              : _listener->onGroupAssetRediscovered(entry.groupId.c_str(), entry.reportJson.c_str());
    }
}

size_t DiscoveryManager::assetCount()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _assets.size();
}

void DiscoveryManager::removeAssetsOfService(const char* serviceId)
{
    if (serviceId == nullptr || serviceId[0] == 0 || _assets.empty()) {
        return;
    }
    const std::string wanted = Utils::toLowerAscii(serviceId);
    std::vector<std::string> removed;
    for (const auto& [key, entry] : _assets) {
        if (Utils::toLowerAscii(entry.hostingServiceId) != wanted) {
            continue;
        }
        LOGW(kTag, "asset '%s' has removed due to it's hosting service being removed", key.c_str());
        if (_listener != nullptr) {
            _listener->onGroupAssetUndiscovered(entry.groupId.c_str(), entry.reportJson.c_str());
        }
        removed.push_back(key);
    }
    for (const std::string& key : removed) {
        _assets.erase(key);
    }
}

// ---- Platform services ------------------------------------------------------------

void DiscoveryManager::platformServiceDiscovered(const char* id, const char* serviceJson)
{
    if (!isRunning()) {
        return;
    }
    LOGD(kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
         serviceJson != nullptr ? serviceJson : "");
    platformServiceRediscovered(id, serviceJson);
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    if (!isRunning()) {
        return;
    }
    LOGD(kTag, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
         serviceJson != nullptr ? serviceJson : "");
    ConfigurationObjects::PlatformDiscoveredService service;
    if (serviceJson == nullptr || serviceJson[0] == 0 || !service.deserialize(serviceJson)) {
        LOGE(kTag, "{%p} platformServiceRediscovered failed to parse notification information",
             static_cast<void*>(this));
        return;
    }
    const bool kestrin = service.type == kKestrinCoreServiceType;
    if (!kestrin && service.type != kTrelliswareServiceType) {
        LOGW(kTag, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
             service.type.c_str());
        return;
    }

    // Held over all the report's starts, so that a fetch completing at once
    // finds its sibling registered and the record's count complete.
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    auto* record = new ServiceInterrogation();
    record->listener = _listener;
    const std::string& host = service.address.address;
    if (kestrin) {
        const bool useTls = startsWithIgnoringCase(service.uri, "https://");
        const auto& settings = _configuration.kestrin;
        startFetch(record, kKestrinDocumentBit, host, service.address.port, service.uri, useTls,
                   useTls ? &settings.security : nullptr, useTls ? &settings.tls : nullptr);
    } else {
        const auto& settings = _configuration.trellisware;
        startFetch(record, kTwwDocumentBit, host, kTrelliswarePort, kTrelliswareTwwPath, true, &settings.security,
                   nullptr);
        startFetch(record, kVoiceGatewayDocumentBit, host, kTrelliswarePort, kTrelliswareVoiceGatewayPath, true,
                   &settings.security, nullptr);
    }
    if (record->running == 0) {
        // Nothing started, so no completion will ever come for the record.
        delete record;
    }
}

bool DiscoveryManager::startFetch(ServiceInterrogation* record, uint64_t bit, const std::string& host, int32_t port,
                                  const std::string& path, bool useTls,
                                  const ConfigurationObjects::SecurityCertificate* client,
                                  const ConfigurationObjects::Tls* tls)
{
    auto* retriever = new UrlRetriever();
    FetchRegistry& registry = fetchRegistry();
    registry.active.insert(retriever);
    retriever->setHost(host);
    retriever->setPort(port);
    retriever->setPath(path);
    retriever->setUseHttps(useTls);
    if (useTls) {
        retriever->setClientCertificate(client != nullptr ? client->certificate : std::string(),
                                        client != nullptr ? client->key : std::string());
        retriever->setTls(tls);
    }
    retriever->setUserData(record);
    retriever->setCompletionCallback([bit](UrlRetriever* done) { onInterrogationResult(done, bit); });
    if (!retriever->get()) {
        // The retriever logged why.  It goes with the next housekeeping.
        registry.active.erase(retriever);
        registry.finished.push_back(retriever);
        record->abandoned = true;
        return false;
    }
    ++record->running;
    return true;
}

void DiscoveryManager::onInterrogationResult(UrlRetriever* retriever, uint64_t bit)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    auto* record = static_cast<ServiceInterrogation*>(retriever->getUserData());
    record->completedMask |= bit;
    --record->running;
    if (retriever->getHttpStatus() == 200 && retriever->getResponseSize() > 0) {
        std::string body(reinterpret_cast<const char*>(retriever->getResponseData()), retriever->getResponseSize());
        (bit == kVoiceGatewayDocumentBit ? record->voiceGatewayDocument : record->primaryDocument) = std::move(body);
    } else {
        record->failed = true;
    }
    FetchRegistry& registry = fetchRegistry();
    registry.active.erase(retriever);
    registry.finished.push_back(retriever);

    if (record->abandoned) {
        if (record->running == 0) {
            delete record;
        }
        return;
    }
    IDiscoveryListener* listener = record->listener;
    if (record->completedMask == kKestrinDocumentBit) {
        if (!record->failed) {
            LOGD(kTag, "kestrin interrogation succeeded");
            if (listener != nullptr) {
                listener->onForwardKestrinQueryToActiveDiscoveryManager(record->primaryDocument.c_str());
            }
        } else {
            LOGE(kTag, "kestrin interrogation failed");
        }
        delete record;
    } else if ((record->completedMask & (kTwwDocumentBit | kVoiceGatewayDocumentBit)) ==
               (kTwwDocumentBit | kVoiceGatewayDocumentBit)) {
        if (!record->failed) {
            LOGD(kTag, "trellisware interrogation succeeded");
            if (listener != nullptr) {
                listener->onForwardTrelliswareQueryToActiveDiscoveryManager(record->primaryDocument.c_str(),
                                                                           record->voiceGatewayDocument.c_str());
            }
        } else {
            LOGE(kTag, "trellisware interrogation failed");
        }
        delete record;
    }
    // Otherwise the other fetch of the pair is still running: the record
    // waits for it.
}

void DiscoveryManager::platformServiceUndiscovered(const char* id)
{
    if (!isRunning()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    removeAssetsOfService(id);
}
