#include "engine/discovery/DiscoveryManager.hpp"

#include "engine/discovery/PlatformHooks.hpp"
#include "engine/discovery/SsdpAnnouncement.hpp"
#include "engine/net/UdpSocketConnection.hpp"
#include "engine/net/UrlRetriever.hpp"

#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace
{

// A completed fetch and the kernel id of the thread it ran on; 0 when no
// thread ever ran it (its start failed).
struct FinishedFetch
{
    UrlRetriever* retriever = nullptr;
    pid_t thread = 0;
};

// The fetch registry: every fetch object belongs to it from just before it
// starts until housekeeping or its manager's stop deletes it, so none is
// ever deleted on its own thread (deleting one joins that thread).  Guarded
// by the discovery lock.
struct FetchRegistry
{
    // Running fetches and the manager that started each.
    std::map<UrlRetriever*, const DiscoveryManager*> active;
    std::list<FinishedFetch> finished;
    // Fetches a stop is ending outside the lock: housekeeping of another
    // manager must not delete them under its feet.
    std::set<UrlRetriever*> stopping;
};

FetchRegistry& fetchRegistry()
{
    // Never destroyed: a fetch may still complete while the process exits.
    static FetchRegistry* registry = new FetchRegistry();
    return *registry;
}

// True once the thread with this kernel id has left the process.  The
// kernel clears the thread's id word, which a join waits on, before it
// unhashes the thread, so from then on a join returns at once.  An id the
// kernel has since given to another thread reads as running: the fetch then
// waits for a later pass, never for a thread.
bool threadHasExited(pid_t thread)
{
    return thread == 0 || (::syscall(SYS_tgkill, ::getpid(), thread, 0) != 0 && errno == ESRCH);
}

enum class Join
{
    // Only fetches whose thread has left: nothing waits.  Housekeeping and
    // the full fetch table run on the engine's main queue, and a completed
    // fetch's thread still has its way out to go (thread-local clean-up, the
    // exit itself); after a burst of fetches that ends together, dozens of
    // them queue for a core, and joining each in turn held the queue for
    // about a hundred milliseconds.
    exitedOnly,
    // Every one, waiting for threads still on their way out: for stop.
    waiting,
};

// Deletes the completed fetches that no stop is ending, as join allows.
// Under the lock.
void deleteFinishedFetches(Join join)
{
    FetchRegistry& registry = fetchRegistry();
    for (auto it = registry.finished.begin(); it != registry.finished.end();) {
        if (registry.stopping.count(it->retriever) != 0 ||
            (join == Join::exitedOnly && !threadHasExited(it->thread))) {
            ++it;
            continue;
        }
        // It has run its completion, which moved it here under this lock.
        delete it->retriever;
        it = registry.finished.erase(it);
    }
}

bool startsWithIgnoringCase(const std::string& text, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return text.size() >= length && Utils::toLowerAscii(std::string_view(text).substr(0, length)) == prefix;
}

bool interfaceExists(const std::string& name)
{
    for (const Utils::NetworkInterfaceInfo& nic : Utils::getNetworkInterfaces()) {
        if (nic.name == name || nic.friendlyName == name) {
            return true;
        }
    }
    return false;
}

// Expiry minus now, for the ageing lines: zero or negative.
long ageingDiff(uint64_t expiresAt, int64_t now)
{
    return static_cast<long>(static_cast<int64_t>(expiresAt) - now);
}

bool hasExpired(uint64_t expiresAt, int64_t now)
{
    return expiresAt != DiscoveryManager::kNeverExpires && static_cast<int64_t>(expiresAt) <= now;
}

// A forwarded document as the engine hands it back (text up to its first
// NUL): its hash and length.
std::pair<size_t, size_t> documentKey(const char* document)
{
    const std::string_view text(document);
    return {std::hash<std::string_view>{}(text), text.size()};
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
    // A fetch of the report did not start, or its manager stopped: nothing
    // may be forwarded for it, and the last completion deletes the record
    // silently.
    bool abandoned = false;
    // For an SSDP device's report: the manager whose services entry the
    // report came from, the device and the version announced.  The manager
    // lives while the record is not abandoned: its stop (and so its
    // destructor) abandons the record under the lock before it goes on.
    DiscoveryManager* owner = nullptr;
    std::string ssdpDeviceId;
    int32_t ssdpVersion = 0;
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

void DiscoveryManager::detachListenerFromFetches(const IDiscoveryListener* listener)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    // A record lives while one of its fetches runs, so the running fetches
    // reach every record that can still report; a completed one may point
    // at a record already deleted and is not looked at.
    for (const auto& running : fetchRegistry().active) {
        auto* record = static_cast<ServiceInterrogation*>(running.first->getUserData());
        if (record != nullptr && record->listener == listener) {
            record->listener = nullptr;
        }
    }
}

DiscoveryManager::DiscoveryManager() : _clock([] { return Utils::steadyNowMs(); })
{
    _receivePool.setMaxActiveObjects(kMaxPendingDatagrams);
}

DiscoveryManager::~DiscoveryManager()
{
    // The maps are empty after the engine's stop, so nothing is reported twice.
    stop();
}

void DiscoveryManager::setNodeId(const std::string& nodeId)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    _nodeId = nodeId;
}

void DiscoveryManager::setToolDescription(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    _toolDescription = text;
}

std::string DiscoveryManager::nodeId()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _nodeId;
}

std::string DiscoveryManager::toolDescription()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _toolDescription;
}

void DiscoveryManager::setClock(std::function<int64_t()> clock)
{
    _clock = clock ? std::move(clock) : std::function<int64_t()>([] { return Utils::steadyNowMs(); });
}

int64_t DiscoveryManager::now() const
{
    return _clock();
}

// ---- Configuration, start and stop ----------------------------------------------

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr) {
        LOGW(kTag, "no configuration provided");
        return false;
    }
    _configuration = *configuration;
    const auto& c = _configuration;
    struct Check
    {
        bool fails;
        const char* message;
    };
    const Check checks[] = {
        {c.kestrin.enabled && c.kestrin.security.certificate.empty(), "no X.509 certificate provided for kestrin"},
        {c.kestrin.enabled && c.kestrin.security.key.empty(), "no X.509 private key provided for kestrin"},
        {c.ssdp.enabled && c.ssdp.interfaceName.empty(), "no interfaceName provided for ssdp"},
        {c.sap.enabled && c.sap.interfaceName.empty(), "no interfaceName provided for sap"},
        {c.cistech.enabled && c.cistech.interfaceName.empty(), "no interfaceName provided for cistech"},
        {c.trellisware.enabled && c.trellisware.security.certificate.empty(),
         "no X.509 certificate provided for trellisware"},
    };
    for (const Check& check : checks) {
        if (check.fails) {
            LOGE(kTag, "%s", check.message);
            return false;
        }
    }
    return true;
}

std::unique_ptr<UdpSocketConnection> DiscoveryManager::openSocket(const char* name, intptr_t context,
                                                                  const std::string& interfaceName,
                                                                  const std::string& rxAddress, int32_t rxPort,
                                                                  const std::string& txAddress, int32_t txPort)
{
    // The connection retries an interface it cannot use for ever, which
    // suits one that is down for a while; a name that no interface carries
    // is a configuration fault and is refused at once.
    if (!interfaceName.empty() && !interfaceExists(interfaceName)) {
        LOGE(kTag, "{%p} network interface '%s' does not exist", static_cast<void*>(this), interfaceName.c_str());
        return nullptr;
    }
    auto socket = std::make_unique<UdpSocketConnection>(name, IDatagramSocketConnection::kSendPooledPackets, this,
                                                        context);
    socket->setMulticastRejoinSecs(_multicastRejoinSecs);
    socket->setNicName(interfaceName.c_str());
    if (!txAddress.empty()) {
        socket->setTxAddress(txAddress.c_str());
        socket->setTxPort(txPort);
    }
    socket->setRxAddress(rxAddress.c_str());
    socket->setRxPort(rxPort);
    if (!socket->start()) {
        socket->stop();
        return nullptr;
    }
    return socket;
}

bool DiscoveryManager::start()
{
    if (_running.load(std::memory_order_acquire)) {
        return true;
    }
    _running.store(true, std::memory_order_release);
    {
        // Stop emptied the map, so what it holds now came from datagrams
        // handled after it (queued before the sockets closed) and was never
        // handed on: kept, it would make every later NOTIFY of the same
        // version a mere refresh, and the device would not be fetched again.
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        _services.clear();
    }
    const auto& c = _configuration;

    if (c.kestrin.enabled) {
        LOGI(kTag, "discovering via kestrin");
        _kestrinMulticastSocket = openSocket("KestrinMC", kSsdpContext, c.kestrin.interfaceName,
                                             kKestrinMulticastAddress, kKestrinPort, {}, 0);
        if (!_kestrinMulticastSocket) {
            LOGE(kTag, "failed to start udp socket connection for kestrin multicast");
            stop();
            return false;
        }
        _kestrinBroadcastSocket = openSocket("KestrinBC", kSsdpContext, c.kestrin.interfaceName,
                                             kKestrinBroadcastAddress, kKestrinPort, {}, 0);
        if (!_kestrinBroadcastSocket) {
            LOGE(kTag, "failed to start udp socket connection for kestrin broadcast");
            stop();
            return false;
        }
    } else {
        LOGI(kTag, "kestrin discovery has been disabled");
    }

    if (c.ssdp.enabled) {
        LOGI(kTag, "discovering on ssdp");
        _ssdpSocket = openSocket("SSDP", kSsdpContext, c.ssdp.interfaceName, c.ssdp.address.address,
                                 c.ssdp.address.port, {}, 0);
        if (!_ssdpSocket) {
            LOGE(kTag, "failed to start udp socket connection for ssdp");
            stop();
            return false;
        }
    } else {
        LOGI(kTag, "ssdp discovery has been disabled");
    }

    if (c.sap.enabled && advertConstant().empty()) {
        // The malformed constant was reported when it was read.
        LOGI(kTag, "sap discovery has been disabled");
    } else if (c.sap.enabled) {
        LOGI(kTag, "discovering on sap");
        _sapSocket = openSocket("SAP/SDP", kSapContext, c.sap.interfaceName, c.sap.address.address,
                                c.sap.address.port, c.sap.address.address, c.sap.address.port);
        if (!_sapSocket) {
            LOGE(kTag, "failed to start udp socket connection for sap");
            stop();
            return false;
        }
    } else {
        LOGI(kTag, "sap discovery has been disabled");
    }

    if (c.cistech.enabled) {
        LOGI(kTag, "discovering for cistech gv1");
        _cistechSocket = openSocket("CISTECH", kCistechContext, c.cistech.interfaceName, c.cistech.address.address,
                                    c.cistech.address.port, {}, 0);
        if (!_cistechSocket) {
            LOGE(kTag, "failed to start udp socket connection for cistech");
            stop();
            return false;
        }
    } else {
        LOGI(kTag, "cistech gv1 discovery has been disabled");
    }

    if (c.trellisware.enabled) {
        LOGI(kTag, "discovering for trellisware");
        PlatformRequestBeginServiceDiscovery(kTrelliswareServiceType, nullptr);
        _browsingTrellisware = true;
    } else {
        LOGI(kTag, "trellisware discovery has been disabled");
    }
    return true;
}

void DiscoveryManager::stop()
{
    _running.store(false, std::memory_order_release);
    for (std::unique_ptr<UdpSocketConnection>* socket : {&_kestrinMulticastSocket, &_kestrinBroadcastSocket,
                                                         &_ssdpSocket, &_sapSocket, &_cistechSocket}) {
        if (*socket) {
            (*socket)->stop();
            socket->reset();
        }
    }
    // After the sockets: their readers have ended, so every datagram they
    // posted carries the count from before this stop.
    _stops.fetch_add(1, std::memory_order_acq_rel);
    // Only a browse this manager asked for is ended, and once: the engine's
    // stop, its clean-up and the destructor each stop the manager, and a
    // start that failed before the browse began stops it too.
    if (_browsingTrellisware) {
        _browsingTrellisware = false;
        PlatformRequestEndServiceDiscovery(kTrelliswareServiceType, nullptr);
    }
    // A fetch still running would hand in its document after the stop and
    // leave its thread for a housekeeping that may never come again.
    joinFetches();

    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    for (const auto& [key, entry] : _assets) {
        if (_listener != nullptr) {
            _listener->onGroupAssetUndiscovered(entry.groupId.c_str(), entry.reportJson.c_str());
        }
    }
    _assets.clear();
    _advertisedGroups.clear();
    for (const auto& [id, entry] : _discoveredGroups) {
        if (_listener != nullptr) {
            _listener->onGroupUndiscovered(id.c_str(), entry.reportJson.c_str());
        }
    }
    _discoveredGroups.clear();
    _services.clear();
    _platformServiceIds.clear();
    // What comes back after the stop is dropped whole.
    _forwardedDocuments.clear();
}

void DiscoveryManager::joinFetches()
{
    std::vector<UrlRetriever*> mine;
    {
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        FetchRegistry& registry = fetchRegistry();
        for (const auto& [retriever, owner] : registry.active) {
            if (owner != this) {
                continue;
            }
            mine.push_back(retriever);
            registry.stopping.insert(retriever);
            // Whatever it fetches now is dropped.
            static_cast<ServiceInterrogation*>(retriever->getUserData())->abandoned = true;
        }
    }
    // Outside the lock: each completion takes it before its thread ends.
    for (UrlRetriever* retriever : mine) {
        retriever->stop();
    }
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    for (UrlRetriever* retriever : mine) {
        fetchRegistry().stopping.erase(retriever);
    }
    deleteFinishedFetches(Join::waiting);
}

std::vector<std::string> DiscoveryManager::openSocketNames() const
{
    std::vector<std::string> names;
    for (const std::unique_ptr<UdpSocketConnection>* socket : {&_kestrinMulticastSocket, &_kestrinBroadcastSocket,
                                                               &_ssdpSocket, &_sapSocket, &_cistechSocket}) {
        if (*socket) {
            names.push_back((*socket)->name());
        }
    }
    return names;
}

DiscoveryManager::Statistics DiscoveryManager::statistics() const
{
    Statistics s;
    {
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        s.servicesDropped = _serviceLimit.dropped;
        s.assetsDropped = _assetLimit.dropped + _cistechLimit.dropped + _oversizeAssets.dropped;
        s.assetsDisplaced = _displacedAssets.dropped;
        s.groupsDropped = _groupLimit.dropped;
        s.fetchesRefused = _fetchLimit.dropped;
        s.foreignGatewayAddresses = _cistechForeignAddresses.dropped;
    }
    s.foreignLocationsIgnored = _foreignLocationsIgnored.load(std::memory_order_acquire);
    s.housekeepingPasses = housekeepingPasses();
    return s;
}

// ---- Housekeeping ---------------------------------------------------------------

void DiscoveryManager::performHouseKeeping()
{
    _housekeepingPasses.fetch_add(1, std::memory_order_acq_rel);
    const int64_t nowMs = now();
    std::unique_lock<std::recursive_mutex> hold(discoveryLock());
    deleteFinishedFetches(Join::exitedOnly);

    // In key order; forgetting a service touches only the assets, so the
    // walk goes on from the next entry.
    for (auto it = _services.begin(); it != _services.end();) {
        if (!hasExpired(it->second.expiresAt, nowMs)) {
            ++it;
            continue;
        }
        LOGW(kTag, "service '%s' has disappeared (diff=%ld)", it->first.c_str(), ageingDiff(it->second.expiresAt, nowMs));
        removeAssetsOfService(it->first.c_str());
        it = _services.erase(it);
    }

    std::vector<std::string> gone;
    for (const auto& [key, entry] : _assets) {
        if (!hasExpired(entry.expiresAt, nowMs)) {
            continue;
        }
        LOGW(kTag, "asset '%s' has disappeared (diff=%ld)", key.c_str(), ageingDiff(entry.expiresAt, nowMs));
        if (_listener != nullptr) {
            _listener->onGroupAssetUndiscovered(entry.groupId.c_str(), entry.reportJson.c_str());
        }
        gone.push_back(key);
    }
    for (const std::string& key : gone) {
        _assets.erase(key);
    }

    gone.clear();
    for (const auto& [id, entry] : _discoveredGroups) {
        if (!hasExpired(entry.expiresAt, nowMs)) {
            continue;
        }
        LOGW(kTag, "group '%s' has disappeared (diff=%ld)", id.c_str(), ageingDiff(entry.expiresAt, nowMs));
        if (_listener != nullptr) {
            _listener->onGroupUndiscovered(id.c_str(), entry.reportJson.c_str());
        }
        gone.push_back(id);
    }
    for (const std::string& id : gone) {
        _discoveredGroups.erase(id);
    }
    // A flood that stopped still has its count told.
    closeSapWarningMinute(nowMs);
    const std::vector<std::string> dueAdverts = collectDueAdverts(nowMs);
    hold.unlock();
    // Built and sent outside the lock: a digest per packet and a socket hand-off
    // must not hold up the fetch completions and the reports waiting on it.
    sendAdverts(dueAdverts);
}

bool DiscoveryManager::admitNewEntry(size_t size, MapLimit& limit, const char* what, size_t capacity)
{
    if (size < capacity) {
        return true;
    }
    if (countLimitHit(limit)) {
        LOGW(kTag, "{%p} %s table is full (%zu entries); a new one was dropped (%lu dropped so far)",
             static_cast<void*>(this), what, size, static_cast<unsigned long>(limit.dropped));
    }
    return false;
}

bool DiscoveryManager::countLimitHit(MapLimit& limit)
{
    ++limit.dropped;
    const int64_t nowMs = now();
    if (limit.warned && nowMs - limit.lastWarningMs < kFullMapWarningIntervalMs) {
        return false;
    }
    limit.warned = true;
    limit.lastWarningMs = nowMs;
    return true;
}

// ---- Inbound datagrams ----------------------------------------------------------

ReferencedBuffer* DiscoveryManager::allocateReceiveBuffer(intptr_t /*context*/, const uint8_t* data, size_t length)
{
    return _receivePool.allocate(data, length);
}

void DiscoveryManager::onPacketReceived(intptr_t context, ReferencedBuffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    if (buffer->bytes() == nullptr || buffer->size() == 0) {
        buffer->release();
        LOGW(kTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return;
    }
    if (_executor == nullptr) {
        buffer->release();
        return;
    }
    auto task = [self = HeldReference<DiscoveryManager>::hold(this), context,
                 held = HeldReference<ReferencedBuffer>::adopt(buffer),
                 stopsBefore = _stops.load(std::memory_order_acquire)] {
        // A datagram still queued when discovery stopped (the engine's stop
        // runs on this queue, and the readers post behind it until their
        // sockets close) belongs to the run that ended: handled now, it would
        // register groups and devices that stop has already reported lost,
        // and that nothing would take back.
        if (self->_stops.load(std::memory_order_acquire) != stopsBefore) {
            return;
        }
        switch (context) {
        case kSsdpContext:
            self->handleSsdpPacket(held.get());
            break;
        case kSapContext:
            self->handleSapPacket(held.get());
            break;
        case kCistechContext:
            self->handleCistechPacket(held.get());
            break;
        default:
            LOGE(kTag, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(self.get()));
            break;
        }
    };
    // A refused task is destroyed unrun, which releases both references.
    _executor->submit("onPacketReceived", std::move(task));
}

void DiscoveryManager::postConnectionEvent(const char* name, intptr_t /*context*/)
{
    if (_executor == nullptr) {
        return;
    }
    _executor->submit(name, [self = HeldReference<DiscoveryManager>::hold(this), name] {
        void* me = static_cast<void*>(self.get());
        if (std::strcmp(name, "onPacketReceiverConnected") == 0) {
            LOGD(kTag, "{%p} packet receiver is connected", me);
        } else if (std::strcmp(name, "onPacketReceiverConnectFailed") == 0) {
            LOGW(kTag, "{%p} packet receiver connection failed", me);
        } else {
            LOGD(kTag, "{%p} packet receiver disconnected", me);
        }
    });
}

void DiscoveryManager::onPacketReceiverConnected(intptr_t context)
{
    postConnectionEvent("onPacketReceiverConnected", context);
}

void DiscoveryManager::onPacketReceiverConnectFailed(intptr_t context)
{
    postConnectionEvent("onPacketReceiverConnectFailed", context);
}

void DiscoveryManager::onPacketReceiverDisconnected(intptr_t context)
{
    postConnectionEvent("onPacketReceiverDisconnected", context);
}

// ---- SSDP -----------------------------------------------------------------------

void DiscoveryManager::handleSsdpPacket(ReferencedBuffer* buffer)
{
    Ssdp::Announcement notice;
    if (buffer == nullptr ||
        Ssdp::parseNotify(std::span<const uint8_t>(buffer->bytes(), buffer->size()), notice) !=
            Ssdp::Verdict::accepted) {
        return;
    }
    SmartBuffer<unsigned char>& metadata = buffer->metadata();
    const sockaddr_storage* sender = metadata.length() >= sizeof(sockaddr_storage)
                                         ? reinterpret_cast<const sockaddr_storage*>(metadata.data())
                                         : nullptr;
    const std::string deviceId(notice.deviceId);
    const std::string location(notice.location);
    if (!Ssdp::locationIsAtSender(notice.location, sender)) {
        _foreignLocationsIgnored.fetch_add(1, std::memory_order_acq_rel);
        LOGD(kTag, "{%p} ssdp kestrin device %s names location %s away from its sender; ignored",
             static_cast<void*>(this), deviceId.c_str(), location.c_str());
        return;
    }

    const int64_t nowMs = now();
    const uint64_t expiresAt = static_cast<uint64_t>(nowMs) + static_cast<uint64_t>(notice.lifetimeSecs) * 1000u;
    std::string json;
    {
        // Every other writer of these maps runs on this queue too; the lock
        // keeps the readers for reports and the fetch completions right.
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        auto known = _services.find(deviceId);
        if (known != _services.end()) {
            if (static_cast<uint32_t>(known->second.service.configurationVersion) >= notice.configurationVersion) {
                known->second.expiresAt = expiresAt;
                return;
            }
            removeAssetsOfService(deviceId.c_str());
            _services.erase(known);
        } else if (!admitNewEntry(_services.size(), _serviceLimit, "service")) {
            return;
        }
        LOGD(kTag, "{%p} ssdp kestrin device %s, cv=%ld, location=%s, validAgeSecs=%ld", static_cast<void*>(this),
             deviceId.c_str(), static_cast<long>(notice.configurationVersion), location.c_str(),
             static_cast<long>(notice.lifetimeSecs));
        DiscoveredServiceEntry& entry = _services[deviceId];
        entry.expiresAt = expiresAt;
        entry.service.id = deviceId;
        entry.service.type = kSsdpDeviceType;
        entry.service.name = kSsdpDeviceName;
        entry.service.address = {};
        entry.service.uri = location;
        entry.service.configurationVersion = static_cast<int32_t>(notice.configurationVersion);
        try {
            json = nlohmann::json{{"address", {{"address", ""}, {"port", 0}}},
                                  {"configurationVersion", notice.configurationVersion},
                                  {"id", deviceId},
                                  {"name", kSsdpDeviceName},
                                  {"type", kSsdpDeviceType},
                                  {"uri", location}}
                       .dump();
        } catch (const std::exception&) {
            json = "{}";
        }
    }
    // It logs the hand-off ("platformServiceDiscovered ...") and acts only
    // while discovery runs; before that the entry is kept and nothing more.
    if (!serviceDiscovered(deviceId.c_str(), json.c_str(), true)) {
        // Not fetched: forgotten, so that the device's next NOTIFY, with the
        // same version, is a new device and tries again.
        std::lock_guard<std::recursive_mutex> hold(discoveryLock());
        _services.erase(deviceId);
    }
}

// ---- Assets ---------------------------------------------------------------------

bool DiscoveryManager::displaceLongestUnlistedAsset(const std::string& newKey)
{
    auto oldest = _assets.end();
    for (auto it = _assets.begin(); it != _assets.end(); ++it) {
        if (it->second.expiresAt == kNeverExpires &&
            (oldest == _assets.end() || it->second.lastListed < oldest->second.lastListed)) {
            oldest = it;
        }
    }
    if (oldest == _assets.end()) {
        return false;
    }
    if (countLimitHit(_displacedAssets)) {
        LOGW(kTag,
             "{%p} asset table is full (%zu entries); asset '%.64s' gave its place to '%.64s' "
             "(%lu displaced so far)",
             static_cast<void*>(this), _assets.size(), oldest->first.c_str(), newKey.c_str(),
             static_cast<unsigned long>(_displacedAssets.dropped));
    }
    if (_listener != nullptr) {
        _listener->onGroupAssetUndiscovered(oldest->second.groupId.c_str(), oldest->second.reportJson.c_str());
    }
    _assets.erase(oldest);
    return true;
}

void DiscoveryManager::learnAsset(const std::string& key, const std::string& groupId, const std::string& reportJson,
                                  const std::string& hostingServiceId, uint64_t expiresAt, bool mayDisplace)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    if (reportJson.size() > kMaxAssetReportBytes) {
        if (countLimitHit(_oversizeAssets)) {
            // The key may be as long as the report: only its start is shown.
            LOGW(kTag, "{%p} report of asset '%.64s' is %zu bytes, above the limit of %zu; not entered (%lu so far)",
                 static_cast<void*>(this), key.c_str(), reportJson.size(), kMaxAssetReportBytes,
                 static_cast<unsigned long>(_oversizeAssets.dropped));
        }
        return;
    }
    if (_assets.find(key) == _assets.end() && _assets.size() >= kMaxEntriesPerMap &&
        !(mayDisplace && displaceLongestUnlistedAsset(key)) &&
        !admitNewEntry(_assets.size(), _assetLimit, "asset")) {
        return;
    }
    auto [found, added] = _assets.try_emplace(key);
    DiscoveredAssetEntry& entry = found->second;
    if (added) {
        entry.hostingServiceId = hostingServiceId;
    }
    entry.groupId = groupId;
    entry.reportJson = reportJson;
    entry.expiresAt = expiresAt;
    entry.lastListed = ++_assetListings;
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

size_t DiscoveryManager::serviceCount()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _services.size();
}

size_t DiscoveryManager::discoveredGroupCount()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _discoveredGroups.size();
}

size_t DiscoveryManager::advertisedGroupCount()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _advertisedGroups.size();
}

std::map<std::string, DiscoveredServiceEntry> DiscoveryManager::services()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _services;
}

std::map<std::string, DiscoveredAssetEntry> DiscoveryManager::assets()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _assets;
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
    serviceDiscovered(id, serviceJson);
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    serviceRediscovered(id, serviceJson);
}

bool DiscoveryManager::serviceDiscovered(const char* id, const char* serviceJson, bool fromSsdp)
{
    if (!isRunning()) {
        return true;
    }
    LOGD(kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
         serviceJson != nullptr ? serviceJson : "");
    return serviceRediscovered(id, serviceJson, fromSsdp);
}

bool DiscoveryManager::serviceRediscovered(const char* id, const char* serviceJson, bool fromSsdp)
{
    if (!isRunning()) {
        return true;
    }
    LOGD(kTag, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
         serviceJson != nullptr ? serviceJson : "");
    ConfigurationObjects::PlatformDiscoveredService service;
    if (serviceJson == nullptr || serviceJson[0] == 0 || !service.deserialize(serviceJson)) {
        LOGE(kTag, "{%p} platformServiceRediscovered failed to parse notification information",
             static_cast<void*>(this));
        return true;
    }
    const bool kestrin = service.type == kKestrinCoreServiceType;
    if (!kestrin && service.type != kTrelliswareServiceType) {
        LOGW(kTag, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
             service.type.c_str());
        return true;
    }

    // The Kestrin fetch sends uri as its request path (or takes host and path
    // from it); a radio's paths are our own.  Both send the host.
    const char* unfit = !fitsHttpRequest(service.address.address) ? "address"
                        : kestrin && !fitsHttpRequest(service.uri) ? "uri"
                                                                   : nullptr;
    if (unfit != nullptr) {
        LOGE(kTag, "{%p} platformServiceRediscovered refused: the service's %s holds a blank or control character",
             static_cast<void*>(this), unfit);
        return true;
    }

    // Held over all the report's starts, so that a fetch completing at once
    // finds its sibling registered and the record's count complete.
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    // A completed fetch keeps its body (up to kMaxDocumentBytes) and its
    // thread's stack until it is deleted, which is housekeeping's work; a
    // device stepping its version a thousand times between two runs would
    // leave a thousand of them.  So completed ones count, and those whose
    // thread has left go at once when they are what fills the table.
    FetchRegistry& registry = fetchRegistry();
    const size_t fetches = kestrin ? 1 : 2;
    if (registry.active.size() + registry.finished.size() + fetches > kMaxActiveFetches) {
        deleteFinishedFetches(Join::exitedOnly);
    }
    if (!admitNewEntry(registry.active.size() + registry.finished.size() + fetches - 1, _fetchLimit, "fetch",
                       kMaxActiveFetches)) {
        return false;
    }
    if (kestrin && !fromSsdp && id != nullptr && id[0] != 0 && _platformServiceIds.size() < kMaxEntriesPerMap) {
        // Beyond the cap its talk groups age instead of living with it.
        _platformServiceIds.insert(Utils::toLowerAscii(id));
    }
    auto* record = new ServiceInterrogation();
    record->listener = _listener;
    if (auto device = fromSsdp && id != nullptr ? _services.find(id) : _services.end(); device != _services.end()) {
        record->owner = this;
        record->ssdpDeviceId = device->first;
        record->ssdpVersion = device->second.service.configurationVersion;
    }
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
    return true;
}

bool DiscoveryManager::fitsHttpRequest(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

bool DiscoveryManager::startFetch(ServiceInterrogation* record, uint64_t bit, const std::string& host, int32_t port,
                                  const std::string& path, bool useTls,
                                  const ConfigurationObjects::SecurityCertificate* client,
                                  const ConfigurationObjects::Tls* tls)
{
    auto* retriever = new UrlRetriever();
    FetchRegistry& registry = fetchRegistry();
    registry.active.emplace(retriever, this);
    retriever->setHost(host);
    retriever->setPort(port);
    retriever->setPath(path);
    retriever->setUseHttps(useTls);
    if (useTls) {
        retriever->setClientCertificate(client != nullptr ? client->certificate : std::string(),
                                        client != nullptr ? client->key : std::string());
        retriever->setTls(tls);
    }
    retriever->setMaxBodyBytes(kMaxDocumentBytes);
    retriever->setUserData(record);
    retriever->setCompletionCallback([bit](UrlRetriever* done) { onInterrogationResult(done, bit); });
    if (!retriever->get()) {
        // The retriever logged why.  It goes with the next housekeeping.
        registry.active.erase(retriever);
        registry.finished.push_back({retriever, 0});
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
    // On the fetch's own thread: what housekeeping asks before joining it.
    registry.finished.push_back({retriever, ::gettid()});

    if (record->abandoned) {
        if (record->running == 0) {
            delete record;
        }
        return;
    }
    IDiscoveryListener* listener = record->listener;
    if (record->completedMask == kKestrinDocumentBit) {
        if (record->failed) {
            LOGE(kTag, "kestrin interrogation failed");
            forgetUnfetchedDevice(*record);
        } else if (!supersededDevice(*record)) {
            LOGD(kTag, "kestrin interrogation succeeded");
            if (listener != nullptr) {
                if (record->owner != nullptr) {
                    record->owner->noteForwardedDocument(record->primaryDocument, record->ssdpDeviceId,
                                                         record->ssdpVersion);
                }
                listener->onForwardKestrinQueryToActiveDiscoveryManager(record->primaryDocument.c_str());
            }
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

void DiscoveryManager::forgetUnfetchedDevice(const ServiceInterrogation& record)
{
    if (record.owner == nullptr) {
        return;
    }
    // A device repeats its NOTIFY with the same version until its
    // configuration changes, and each repeat only refreshes a kept entry:
    // one failed fetch (a device whose web server is not up yet when it
    // first announces, a lost connection) would keep its talk groups away
    // for as long as it runs.  Forgotten, its next NOTIFY fetches again.
    // An entry that moved on to another version has its own fetch.
    auto& services = record.owner->_services;
    auto entry = services.find(record.ssdpDeviceId);
    if (entry != services.end() && entry->second.service.configurationVersion == record.ssdpVersion) {
        LOGW(kTag, "{%p} ssdp kestrin device %s could not be fetched; its next announcement tries again",
             static_cast<void*>(record.owner), record.ssdpDeviceId.c_str());
        services.erase(entry);
    }
}

bool DiscoveryManager::supersededDevice(const ServiceInterrogation& record)
{
    return record.owner != nullptr && record.owner->versionSuperseded(record.ssdpDeviceId, record.ssdpVersion);
}

bool DiscoveryManager::versionSuperseded(const std::string& deviceId, int32_t version)
{
    // The NOTIFY of a newer version took the older version's talk groups
    // away before they had come; entered now, the older document would bring
    // back what the device no longer lists, for as long as it announces.
    auto entry = _services.find(deviceId);
    if (entry == _services.end()) {
        LOGW(kTag, "{%p} ssdp kestrin device %s: the document of version %ld came after the device went; dropped",
             static_cast<void*>(this), deviceId.c_str(), static_cast<long>(version));
        return true;
    }
    if (entry->second.service.configurationVersion != version) {
        LOGW(kTag, "{%p} ssdp kestrin device %s: the document of version %ld came after version %ld; dropped",
             static_cast<void*>(this), deviceId.c_str(), static_cast<long>(version),
             static_cast<long>(entry->second.service.configurationVersion));
        return true;
    }
    return false;
}

void DiscoveryManager::noteForwardedDocument(const std::string& document, const std::string& deviceId,
                                             int32_t version)
{
    if (_forwardedDocuments.size() >= kMaxActiveFetches) {
        _forwardedDocuments.pop_front();
    }
    const auto [hash, length] = documentKey(document.c_str());
    _forwardedDocuments.push_back(ForwardedDocument{hash, length, deviceId, version});
}

bool DiscoveryManager::forwardedForAnOlderVersion(const char* document)
{
    if (_forwardedDocuments.empty() || document == nullptr) {
        return false;
    }
    const auto [hash, length] = documentKey(document);
    auto oldest = _forwardedDocuments.end();
    bool current = false;
    for (auto it = _forwardedDocuments.begin(); it != _forwardedDocuments.end(); ++it) {
        if (it->hash != hash || it->length != length) {
            continue;
        }
        if (oldest == _forwardedDocuments.end()) {
            oldest = it;
        }
        auto entry = _services.find(it->deviceId);
        current = current || (entry != _services.end() && entry->second.service.configurationVersion == it->version);
    }
    if (oldest == _forwardedDocuments.end()) {
        // Not forwarded by this manager for an SSDP device: a service the
        // host reported has no versions to compare.
        return false;
    }
    // Records of the same text cannot be told apart, and the text is what is
    // entered: when any is of the device's current version, so is this one.
    // The oldest goes, so that a stale record does not outlive its own task.
    const ForwardedDocument forwarded = *oldest;
    _forwardedDocuments.erase(oldest);
    return !current && versionSuperseded(forwarded.deviceId, forwarded.version);
}

void DiscoveryManager::platformServiceUndiscovered(const char* id)
{
    if (!isRunning()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    if (id != nullptr) {
        _platformServiceIds.erase(Utils::toLowerAscii(id));
    }
    removeAssetsOfService(id);
}
