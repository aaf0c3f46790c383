// The relay link as its users see it: life cycle, settings and the stream
// registry.  The cluster configuration lives in LeafCluster.cpp.

#include "engine/relay/Leaf.hpp"

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"

#include "runtime/BufferPool.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "secure/SecureUtils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

uint32_t leafRoundtripRating(uint64_t rtMs)
{
    // Upper bounds (exclusive) of each score; 0 and 1 ms are perfect.
    static constexpr struct
    {
        uint64_t below;
        uint32_t rating;
    } kBands[] = {{2, 100}, {5, 90}, {10, 80}, {15, 70}, {20, 60}, {25, 50},
                  {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
    for (const auto& band : kBands) {
        if (rtMs < band.below) {
            return band.rating;
        }
    }
    return 1;
}

const char* IStreamNotifications::reasonText(int32_t reason)
{
    static constexpr const char* kNames[] = {"NoReason", "NoLink", "Unregistered", "NotAllowed", "GeneralDenial"};
    return reason >= 0 && reason < 5 ? kNames[reason] : "";
}

Leaf::Leaf(ILeafNotifications* notifications, void* context, const char* deviceId, const char* nodeId)
    : _notifications(notifications),
      _notificationsContext(context),
      _outboundPool(std::make_unique<BufferPool>()),
      _leafId(Utils::newGuidString()),
      _deviceId(deviceId != nullptr ? deviceId : ""),
      _nodeId(nodeId != nullptr ? nodeId : "")
{
    _leafQ.setName(kQueueName);
    _leafQ.start(1);
}

Leaf::~Leaf()
{
    stop();
    _leafQ.stop();
    _streams.clear();
}

void Leaf::setMaxPooledObjects(uint64_t count)
{
    _maxPooledObjects = count;
    _outboundPool->setMaxPooledObjects(count);
}

void Leaf::setMaxActiveObjects(uint64_t count)
{
    _maxActiveObjects = count;
    _outboundPool->setMaxActiveObjects(count);
}

// ---- Running ---------------------------------------------------------------------

bool Leaf::start()
{
    const bool ran = _leafQ.submitAndWait("start", [this] { startStep(); });
    if (!ran) {
        LOGE(kTag, "{%p} start could not run on %s", static_cast<void*>(this), kQueueName);
    }
    return ran;
}

void Leaf::startStep()
{
    std::lock_guard<std::mutex> hold(_runLock);
    if (_started.load(std::memory_order_acquire)) {
        return;
    }
    LOGD(kTag, "{%p} starting", static_cast<void*>(this));
    _started.store(true, std::memory_order_release);
}

void Leaf::stop()
{
    LOGD(kTag, "{%p} stopping...", static_cast<void*>(this));
    {
        std::lock_guard<std::mutex> hold(_runLock);
        _started.store(false, std::memory_order_release);
    }
    LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

void Leaf::performHouseKeeping()
{
    _leafQ.submit("performHouseKeeping", [] {});
}

void Leaf::sendRoundtripRequest()
{
    _leafQ.submit("sendRoundtripRequest", [] {});
}

namespace
{
std::atomic<bool> gNetworkOnline{true};
}

void Leaf::setNetworkOnline(bool online)
{
    gNetworkOnline.store(online, std::memory_order_release);
}

bool Leaf::networkOnline()
{
    return gNetworkOnline.load(std::memory_order_acquire);
}

void Leaf::networkConnected(bool up)
{
    LOGD(kTag, "networkConnected: %s", up ? "connected" : "disconnected");
    if (up) {
        _reconnectPauseMs.store(0, std::memory_order_release);
        _networkCameUp.store(true, std::memory_order_release);
    }
}

const Leaf::Target* Leaf::currentTarget() const
{
    if (_currentIndex < 0 || static_cast<size_t>(_currentIndex) >= _targets.size()) {
        return nullptr;
    }
    return &_targets[static_cast<size_t>(_currentIndex)];
}

std::string Leaf::currentVnHost() const
{
    const Target* target = currentTarget();
    return target != nullptr ? target->host : std::string();
}

std::string Leaf::currentVnHostPort() const
{
    const Target* target = currentTarget();
    if (target == nullptr) {
        return std::string();
    }
    return target->configuredAddress + ":" + std::to_string(target->configuredPort);
}

bool Leaf::isOutboundQueueEmpty() const
{
    return true;
}

const char* Leaf::protocolName(int32_t protocol)
{
    switch (protocol) {
    case 0:
        return "tcp";
    case 1:
        return "wss";
    case 2:
        return "quic";
    default:
        return "(unknown)";
    }
}

nlohmann::json Leaf::connectionDetail() const
{
    const Target* target = currentTarget();
    nlohmann::json detail = nlohmann::json::object();
    detail["internalId"] = _leafId;
    detail["host"] = target != nullptr ? target->host : std::string();
    detail["port"] = target != nullptr ? target->port : 0;
    detail["protocol"] = protocolName(target != nullptr ? target->protocol : -1);
    detail["path"] = target != nullptr ? target->path : std::string();
    return nlohmann::json{{"vantorConnectionDetail", std::move(detail)}};
}

// ---- Streams -----------------------------------------------------------------------

uint16_t Leaf::registerStream(IStreamNotifications* owner, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int32_t multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int32_t multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    StreamEntry entry;
    entry.owner = owner;
    entry.missionId = text(missionId);
    entry.streamId = text(streamId);
    entry.multicastReflectRxAddress = text(multicastReflectRxAddress);
    entry.multicastReflectRxPort = multicastReflectRxPort;
    entry.multicastReflectTxAddress = text(multicastReflectTxAddress);
    entry.multicastReflectTxPort = multicastReflectTxPort;
    entry.forwardToUnicastMesh = forwardToUnicastMesh;
    entry.securityLevel = securityLevel;
    uint16_t token = 0;
    if (!_leafQ.submitAndWait("registerStream",
                              [this, &entry, &token] { token = registrationStep(std::move(entry)); })) {
        LOGE(kTag, "{%p} registerStream could not run on %s", static_cast<void*>(this), kQueueName);
        return 0;
    }
    return token;
}

uint16_t Leaf::registrationStep(StreamEntry entry)
{
    for (const StreamEntry& existing : _streams) {
        if (existing.missionId == entry.missionId && existing.streamId == entry.streamId) {
            LOGE(kTag, "{%p} stream already registered", static_cast<void*>(this));
            return 0;
        }
    }
    // Tokens are 16 bits wide: after a wrap the next free non-zero one is
    // taken, so a token never names two streams and 0 always means refused.
    if (_streams.size() >= 0xFFFFu) {
        LOGE(kTag, "{%p} no client token left", static_cast<void*>(this));
        return 0;
    }
    uint16_t token = _lastClientToken;
    do {
        ++token;
    } while (token == 0 || streamOwner(token) != nullptr);
    _lastClientToken = token;
    entry.clientToken = token;
    _streams.push_back(std::move(entry));
    return token;
}

void Leaf::unregisterStream(uint16_t clientToken)
{
    if (!_leafQ.submitAndWait("unregisterStream", [this, clientToken] { unregistrationStep(clientToken); })) {
        LOGE(kTag, "{%p} unregisterStream could not run on %s", static_cast<void*>(this), kQueueName);
    }
}

void Leaf::unregistrationStep(uint16_t clientToken)
{
    auto found = std::find_if(_streams.begin(), _streams.end(),
                              [clientToken](const StreamEntry& entry) { return entry.clientToken == clientToken; });
    if (found == _streams.end()) {
        LOGD(kTag, "{%p} stream not registered", static_cast<void*>(this));
        return;
    }
    IStreamNotifications* owner = found->owner;
    _streams.erase(found);
    if (owner != nullptr) {
        owner->onStreamDisconnected(this, clientToken, IStreamNotifications::Unregistered);
    }
}

void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* blob, bool udpAllowed)
{
    (void)clientToken;
    (void)udpAllowed;
    // The task's own reference keeps the bytes alive until the message has
    // left, and goes back with the closure when the queue drops the task.
    // Only a relay that accepted the stream carries its messages; this link
    // has no relay, so the message ends here.
    _leafQ.submit("sendStreamBlob", [held = HeldReference<ReferencedBuffer>::hold(blob)] {});
}

size_t Leaf::streamCount() const
{
    return _streams.size();
}

IStreamNotifications* Leaf::streamOwner(uint16_t clientToken) const
{
    for (const StreamEntry& entry : _streams) {
        if (entry.clientToken == clientToken) {
            return entry.owner;
        }
    }
    return nullptr;
}
