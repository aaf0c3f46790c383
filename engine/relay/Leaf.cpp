// The relay link as its users see it: life cycle, settings and the stream
// registry.  The cluster configuration lives in LeafCluster.cpp, the
// protocol steps on "leafQ" in LeafSession.cpp and the connection thread in
// LeafConnection.cpp.

#include "engine/relay/Leaf.hpp"

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "engine/net/SharedKeyUdpStreamer.hpp"
#include "engine/net/TransactionManager.hpp"

#include "runtime/BufferPool.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Time.hpp"
#include "secure/SecureUtils.hpp"

#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include <algorithm>

// Takes the first band whose bound lies above rtMs, so kBands must stay in ascending order. A trip
// of 20 ms is not below 20, falls to the 25 band and scores 50; 99 ms scores 5, and 100 ms or more
// runs off the table and scores 1.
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
    // Indexed by the enum's numeric value: the order here and the bound of 5 below must follow
    // DisconnectedReason_t.
    static constexpr const char* kNames[] = {"NoReason", "NoLink", "Unregistered", "NotAllowed", "GeneralDenial"};
    return reason >= 0 && reason < 5 ? kNames[reason] : "";
}

// Null ids become empty strings, as a std::string must not be built from null.
Leaf::Leaf(ILeafNotifications* notifications, void* context, const char* deviceId, const char* nodeId)
    : _notifications(notifications),
      _notificationsContext(context),
      _outboundPool(std::make_unique<BufferPool>()),
      _leafId(Utils::newGuidString()),
      _deviceId(deviceId != nullptr ? deviceId : ""),
      _nodeId(nodeId != nullptr ? nodeId : ""),
      _transactions(std::make_unique<TransactionManager>())
{
    _inboundPool = std::make_unique<BufferPool>();
    _leafQ.setName(kQueueName);
    // Refused (logged): start asks for the queue again.
    _leafQ.start(1);
    // The writer borrows the link's own mutex, so both take turns on one lock: OpenSSL does not
    // allow two threads inside the same connection object at once.
    _writer._sslLock = &_sslMutex;
}

// The threads are ended first, since they post to "leafQ"; then the queue, whose steps work on the
// registry; the registry goes last. The two token maps hold bare pointers into _streams and are
// emptied before their entries are freed.
Leaf::~Leaf()
{
    stop();
    _leafQ.stop();
    _streamsByClientToken.clear();
    _streamsByServerToken.clear();
    _streams.clear();
}

// The limit applies to each of the two pools separately, not to their sum.
void Leaf::setMaxPooledObjects(uint64_t count)
{
    _maxPooledObjects = count;
    _outboundPool->setMaxPooledObjects(count);
    _inboundPool->setMaxPooledObjects(count);
}

void Leaf::setMaxActiveObjects(uint64_t count)
{
    _maxActiveObjects = count;
    _outboundPool->setMaxActiveObjects(count);
    _inboundPool->setMaxActiveObjects(count);
}

// Replaces the transaction manager, so whatever the old one still tracked is gone. No lock is
// taken and nothing is posted to "leafQ", so this belongs before the link runs. Null brings back
// the manager's default construction.
void Leaf::setClock(Clock clock)
{
    _clock = clock;
    _transactions = clock != nullptr ? std::make_unique<TransactionManager>(clock, 0)
                                     : std::make_unique<TransactionManager>();
}

void Leaf::setWriterQueueLimits(size_t maxBuffers, uint64_t maxBytes)
{
    _writer.setQueueLimits(maxBuffers, maxBytes);
}

// Adds 0 to 1499 ms to the pause and holds the result within 400 and 30000. From 0 with random 100
// the sum is 100, raised to 400; from 400 with random 2000 it is 400 + 500 = 900; from 29800 with
// random 1499 it is 31299, cut to 30000.
int64_t Leaf::backoffStep(int64_t pauseMs, uint32_t random)
{
    pauseMs += static_cast<int64_t>(random % 1500u);
    if (pauseMs > 30000) {
        return 30000;
    }
    return pauseMs < 400 ? 400 : pauseMs;
}

// Gives 15000 to 44999 ms, not growing from one call to the next: random 31000 leaves 1000 and
// makes 16000.
int64_t Leaf::securityPause(uint32_t random)
{
    return 15000 + static_cast<int64_t>(random % 30000u);
}

// ---- Running ---------------------------------------------------------------------

bool Leaf::start()
{
    // The queue the system refused as the link was made is asked for again:
    // without it no step of the link runs.
    if (!_leafQ.isRunning() && !_leafQ.start(1)) {
        LOGE(kTag, "{%p} start failed: no thread for %s", static_cast<void*>(this), kQueueName);
        return false;
    }
    // A stop in progress may be waiting for "leafReader", which may be
    // waiting for a step on "leafQ": the start step never blocks "leafQ" on
    // the stop, it gives way and runs again.
    for (;;) {
        bool done = true;
        bool refused = false;
        // The closure writes to this frame's locals by reference, which holds only because the
        // call waits for the step. A false return means the step did not run, so done and refused
        // say nothing then.
        const bool ran =
            _leafQ.submitAndWait("start", [this, &done, &refused] { done = startStep(refused); });
        if (!ran) {
            LOGE(kTag, "{%p} start could not run on %s", static_cast<void*>(this), kQueueName);
            return false;
        }
        // Tested before done, because a step that got no thread reports done as well.
        if (refused) {
            LOGE(kTag, "{%p} start failed: no thread for the link", static_cast<void*>(this));
            return false;
        }
        if (done) {
            return true;
        }
        std::this_thread::yield();
    }
}

// The return value says whether the attempt is finished, not whether the link runs: false only
// when another thread holds _runLock, which stop keeps while it joins the threads. A missing
// thread is told through refused. A link already started is left as it is, so a repeated start is
// harmless.
bool Leaf::startStep(bool& refused)
{
    std::unique_lock<std::mutex> hold(_runLock, std::try_to_lock);
    if (!hold.owns_lock()) {
        return false;
    }
    if (_started.load(std::memory_order_acquire)) {
        return true;
    }
    // Read at each start, so a changed variable counts from the next one. Only the exact text
    // "1.2" selects TLS 1.2; unset or anything else takes the other branch.
    const char* version = std::getenv("CORVEL_TLS_VERSION");
    if (version != nullptr && std::strcmp(version, "1.2") == 0) {
        LOGI(kTag, "{%p} using TLSv1.2", static_cast<void*>(this));
        // The version-flexible method held to 1.2 is what the deprecated
        // TLS 1.2 method gives.
        _tlsMethod = TLS_client_method();
        _tls12Only = true;
    } else {
        LOGI(kTag, "{%p} using TLSv1.3", static_cast<void*>(this));
        _tlsMethod = TLS_client_method();
        _tls12Only = false;
    }
    if (_tlsMethod == nullptr) {
        LOGE(kTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
        return true;
    }
    LOGD(kTag, "{%p} starting", static_cast<void*>(this));
    // Cleared before any thread exists, so nothing left from an earlier run is taken for the state
    // of this one.
    _linkConnected.store(false);
    _linkReady.store(false);
    // The monitor first: it only posts to "leafQ", so this step can end it
    // again when the reader gets no thread; the reader may wait on "leafQ".
    _regMonitorWakeSem.reset();
    // Set before the thread is created: a monitor that tested the flag at once would otherwise
    // find it clear.
    _regMonitorRunning.store(true, std::memory_order_release);
    if (!startThread(_regMonitorThread, "leafRegMonitor", [this] { registrationMonitorThread(); })) {
        _regMonitorRunning.store(false, std::memory_order_release);
        refused = true;
        return true;
    }
    // A link that does not connect, or has no entry, still counts as started, with the monitor as
    // its only thread here.
    if (_connects) {
        if (_currentIndex < 0) {
            // The engine starts a link whose cluster was refused as well;
            // with no entry there is nothing to connect to.
            if (!_noEntryLogged) {
                LOGE(kTag, "{%p} no usable cluster entry - the link will not connect", static_cast<void*>(this));
                _noEntryLogged = true;
            }
        } else {
            _readerRunning.store(true, std::memory_order_release);
            if (!startThread(_readerThread, "leafReader", [this] { readerThread(); })) {
                _readerRunning.store(false, std::memory_order_release);
                _regMonitorRunning.store(false, std::memory_order_release);
                _regMonitorWakeSem.notify();
                _regMonitorThread.join();
                refused = true;
                return true;
            }
        }
    }
    // Set last, so the refusals above leave the link unstarted: stop then finds nothing to end,
    // and a later start tries again from the beginning.
    _started.store(true, std::memory_order_release);
    return true;
}

// Runs wholly under _runLock, so a second stop waits for the first and then finds _started clear.
// It must not be called on "leafQ": it joins the reader, which may itself be waiting for a step
// there.
void Leaf::stop()
{
    LOGD(kTag, "{%p} stopping...", static_cast<void*>(this));
    {
        std::lock_guard<std::mutex> hold(_runLock);
        if (_started.load(std::memory_order_acquire)) {
            // Cleared first because steps on "leafQ" read it without the lock: from here on an
            // unregistration no longer sends a message to the relay.
            _started.store(false, std::memory_order_release);
            // The flag goes down before the notify, so the monitor cannot wake, find it still set
            // and go back to waiting while the join below waits for it.
            _regMonitorRunning.store(false, std::memory_order_release);
            _regMonitorWakeSem.notify();
            if (_regMonitorThread.joinable()) {
                _regMonitorThread.join();
            }
            // Likewise cleared before the wake and the socket shutdown, so a reader roused by
            // either finds the flag already down.
            _readerRunning.store(false, std::memory_order_release);
            // A reader waiting for "leafQ" to take its messages off must
            // not wait for a queue that may never drain.
            _inbound.wake();
            // Only shut down: "leafReader" and the writer may be inside a
            // call on this descriptor, and closing it here could hand its
            // number to another socket under them.  The reader closes it
            // once the writer stopped.
            shutdownSocket();
            // False for a link started without a reader; joining a thread that does not exist
            // throws.
            if (_readerThread.joinable()) {
                _readerThread.join();
            }
            // The writer must have ended before freeTls, or the TLS objects would be freed while
            // it still writes through them.
            _writer.stop();
            freeTls();
            resetUdpStreamingFromOutside();
        }
    }
    LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

// Only posts: the call returns without waiting, and the caller does not learn whether the step
// ran.
void Leaf::performHouseKeeping()
{
    _leafQ.submit("performHouseKeeping", [this] { housekeepingStep(); });
}

void Leaf::sendRoundtripRequest()
{
    _leafQ.submit("sendRoundtripRequest", [this] { roundtripStep(); });
}

namespace
{
// Shared by every link in the process. It starts as true, so links are not held back when nobody
// ever reports the network state.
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

// Coming up wipes out the grown pause, so the next attempt need not sit through it. The pause is
// stored before the flag, so a thread that acquires the flag as true also sees the zero. Going
// down is only logged.
void Leaf::networkConnected(bool up)
{
    LOGD(kTag, "networkConnected: %s", up ? "connected" : "disconnected");
    if (up) {
        _reconnectPauseMs.store(0, std::memory_order_release);
        _networkCameUp.store(true, std::memory_order_release);
    }
}

// Takes no lock: the caller holds _targetLock, and the pointer, which leads into _targets, is good
// only as long as it does. Null when the index is -1 or past the end.
const Leaf::Target* Leaf::currentTarget() const
{
    if (_currentIndex < 0 || static_cast<size_t>(_currentIndex) >= _targets.size()) {
        return nullptr;
    }
    return &_targets[static_cast<size_t>(_currentIndex)];
}

// Copies the target under the lock, so the caller gets fields that belong together. An active
// redirect replaces host, port and path and forces protocol 1 ("wss"); the rest, such as the
// configured address and the timeouts, stays the target's own. On false, out is untouched.
bool Leaf::effectiveTarget(Target& out) const
{
    std::lock_guard<std::mutex> hold(_targetLock);
    const Target* target = currentTarget();
    if (target == nullptr) {
        return false;
    }
    out = *target;
    const size_t index = static_cast<size_t>(_currentIndex);
    // _redirects may be shorter than _targets; an index past its end means no redirect.
    if (index < _redirects.size() && _redirects[index].active) {
        const Redirect& redirect = _redirects[index];
        out.host = redirect.host;
        out.port = redirect.port;
        out.path = redirect.path;
        out.protocol = 1;
        out.additionalProtocols.clear();
    }
    return true;
}

std::string Leaf::currentVnHost() const
{
    Target target;
    return effectiveTarget(target) ? target.host : std::string();
}

// Built from the configured address and port, so it ignores a redirect: with "a" port 443
// configured and a redirect to "b", this gives "a:443" while currentVnHost gives "b".
std::string Leaf::currentVnHostPort() const
{
    std::lock_guard<std::mutex> hold(_targetLock);
    const Target* target = currentTarget();
    if (target == nullptr) {
        return std::string();
    }
    return target->configuredAddress + ":" + std::to_string(target->configuredPort);
}

std::string Leaf::currentProtocolName() const
{
    Target target;
    return protocolName(effectiveTarget(target) ? target.protocol : -1);
}

int32_t Leaf::currentPort() const
{
    Target target;
    return effectiveTarget(target) ? target.port : 0;
}

std::vector<uint8_t> Leaf::keyingMaterial() const
{
    return std::vector<uint8_t>(_keyingMaterial, _keyingMaterial + sizeof(_keyingMaterial));
}

bool Leaf::isOutboundQueueEmpty() const
{
    // The cast is needed only because the writer's isQueueEmpty is not a const method.
    return const_cast<TcpSslSocketWriter&>(_writer).isQueueEmpty();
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

// All fields come from one copy of the target, so a change of target cannot mix two in one report.
// Without a target every member is still present, with empty texts, port 0 and protocol
// "(unknown)".
nlohmann::json Leaf::connectionDetail() const
{
    Target target;
    const bool known = effectiveTarget(target);
    nlohmann::json detail = nlohmann::json::object();
    detail["internalId"] = _leafId;
    detail["host"] = known ? target.host : std::string();
    detail["port"] = known ? target.port : 0;
    detail["protocol"] = protocolName(known ? target.protocol : -1);
    detail["path"] = known ? target.path : std::string();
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
    // The entry is moved from and the token written on "leafQ" while this thread waits, so neither
    // needs a lock. A queue that cannot run the step gives 0, the same answer as a refusal.
    if (!_leafQ.submitAndWait("registerStream",
                              [this, &entry, &token] { token = registrationStep(std::move(entry)); })) {
        LOGE(kTag, "{%p} registerStream could not run on %s", static_cast<void*>(this), kQueueName);
        return 0;
    }
    return token;
}

// Runs on "leafQ" and only records the stream; nothing is sent from here. The cleared serverToken
// and registrationSent mark it as still to be registered, and the notify wakes the monitor without
// waiting for its next round.
uint16_t Leaf::registrationStep(StreamEntry entry)
{
    for (const auto& existing : _streams) {
        // Mission and stream id together identify a stream. A duplicate is refused, not replaced,
        // so the first owner keeps its token.
        if (existing->missionId == entry.missionId && existing->streamId == entry.streamId) {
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
        // With _lastClientToken at 65535 the increment wraps to 0, which is skipped, and 1 is
        // tried; if 1 is in use, 2 is. The size check above leaves at least one of the 65535
        // non-zero values free, so the loop ends.
        ++token;
    } while (token == 0 || findStream(token) != nullptr);
    _lastClientToken = token;
    entry.clientToken = token;
    entry.serverToken = 0;
    entry.registrationSent = false;
    _streams.push_back(std::make_unique<StreamEntry>(std::move(entry)));
    // The map keeps a bare pointer, which survives growth of _streams because the vector moves the
    // unique_ptrs and not the entries.
    _streamsByClientToken[token] = _streams.back().get();
    _regMonitorWakeSem.notify();
    return token;
}

// Waits for the step, so for a known token the owner's onStreamDisconnected has already been
// called, on "leafQ", when this returns.
void Leaf::unregisterStream(uint16_t clientToken)
{
    if (!_leafQ.submitAndWait("unregisterStream", [this, clientToken] { unregistrationStep(clientToken); })) {
        LOGE(kTag, "{%p} unregisterStream could not run on %s", static_cast<void*>(this), kQueueName);
    }
}

void Leaf::unregistrationStep(uint16_t clientToken)
{
    auto found = std::find_if(_streams.begin(), _streams.end(),
                              [clientToken](const auto& entry) { return entry->clientToken == clientToken; });
    if (found == _streams.end()) {
        LOGD(kTag, "{%p} stream not registered", static_cast<void*>(this));
        return;
    }
    // Taken out of the vector before the erase, so the entry outlives its place in the registry:
    // the owner and the server token are still needed below.
    std::unique_ptr<StreamEntry> entry = std::move(*found);
    _streams.erase(found);
    _streamsByClientToken.erase(clientToken);
    if (entry->serverToken != 0) {
        auto byServer = _streamsByServerToken.find(entry->serverToken);
        // Erased only when the server token still leads to this entry, so another stream listed
        // under the same token keeps its place.
        if (byServer != _streamsByServerToken.end() && byServer->second == entry.get()) {
            _streamsByServerToken.erase(byServer);
        }
    }
    // Called after the stream has left the registry, so a lookup of the token from inside the
    // callback finds nothing.
    if (entry->owner != nullptr) {
        entry->owner->onStreamDisconnected(this, clientToken, IStreamNotifications::Unregistered);
    }
    // Server token 0 means there is no registration to withdraw at the relay. The local removal
    // above happens whether or not the link is up.
    if (_started.load() && isLinkReady() && entry->serverToken != 0) {
        Target target;
        effectiveTarget(target);
        LOGD(kTag, "{%p} sending stream unregistration, ttms=%d", static_cast<void*>(this),
             target.transactionTimeoutMs);
        const nlohmann::json payload = {{"serverToken", entry->serverToken}};
        sendMessage(ProtocolUtils::unregisterStream, newTransaction(), &payload);
    }
}

// The reference is taken on the calling thread as the closure is made, before this returns, so the
// caller may give up its own straight afterwards.
void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* blob, bool udpAllowed)
{
    // The task's own reference keeps the bytes alive until the message has
    // been built, and goes back with the closure when the queue drops the
    // task.
    _leafQ.submit("sendStreamBlob",
                  [this, clientToken, udpAllowed, held = HeldReference<ReferencedBuffer>::hold(blob)] {
                      sendStreamStep(clientToken, held.get(), udpAllowed);
                  });
}

size_t Leaf::streamCount() const
{
    return _streams.size();
}

Leaf::StreamEntry* Leaf::findStream(uint16_t clientToken) const
{
    auto found = _streamsByClientToken.find(clientToken);
    return found != _streamsByClientToken.end() ? found->second : nullptr;
}

// Null for an unknown token and also for a stream registered without an owner, so callers test the
// result before using it.
IStreamNotifications* Leaf::streamOwner(uint16_t clientToken) const
{
    const StreamEntry* entry = findStream(clientToken);
    return entry != nullptr ? entry->owner : nullptr;
}
