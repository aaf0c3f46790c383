// The relay link's switch of stream traffic onto the shared-key UDP path:
// the relay's session announcement, the streamer's life per connection,
// the enable and disable messages both ways, the checks of every datagram's
// relay header, and the bookkeeping of which path uploads and downloads
// take.
//
// The streamer is created, used and destroyed on "leafQ" only; its reader
// thread reaches the link through the IPacketReceiver calls, which log the
// upload path and post everything else to "leafQ".  Uploads take UDP only
// while the path is live and the relay has enabled it, so a relay that went
// silent costs at most one housekeeping period of stream messages on a path
// nobody reads, never the link.

#include "engine/relay/Leaf.hpp"

#include "engine/net/SharedKeyUdpStreamer.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "runtime/AsyncAddressResolver.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
constexpr const char* kUdpPath = "UDP (SKU)";
constexpr const char* kTcpPath = "TCP (multiplexed forwardStreamMessage)";
// The streaming address resolves within this bound, so a slow name server
// holds "leafQ" no longer than a relay would wait for the first datagram.
constexpr int64_t kResolveLimitMs = 2500;
constexpr int64_t kResolvePollMs = 20;

const char* pathName(bool viaUdp)
{
    return viaUdp ? kUdpPath : kTcpPath;
}

} // namespace

// ---- Path bookkeeping -------------------------------------------------------------------

bool Leaf::udpPathLive() const
{
    const SharedKeyUdpStreamer* streamer = _udpStreamerView.load(std::memory_order_acquire);
    return streamer != nullptr && streamer->connected() && _vnUdpStreamingEnabled.load(std::memory_order_acquire);
}

void Leaf::setUploadPath(bool viaUdp)
{
    const void* self = this;
    std::lock_guard<std::mutex> hold(_uploadPathLock);
    if (!_uploadPathKnown) {
        _uploadPathKnown = true;
        _uploadViaUdp.store(viaUdp, std::memory_order_release);
        LOGI(kTag, "{%p} stream upload to vn using %s", self, pathName(viaUdp));
    } else if (_uploadViaUdp.load(std::memory_order_acquire) != viaUdp) {
        LOGI(kTag, "{%p} stream upload to vn switched from %s to %s", self, pathName(!viaUdp), pathName(viaUdp));
        _uploadViaUdp.store(viaUdp, std::memory_order_release);
    }
}

void Leaf::updateUploadPath()
{
    setUploadPath(udpPathLive());
}

uint16_t Leaf::udpLocalPort() const
{
    const SharedKeyUdpStreamer* streamer = _udpStreamerView.load(std::memory_order_acquire);
    return streamer != nullptr ? streamer->localPort() : 0;
}

// ---- Streamer life --------------------------------------------------------------------

void Leaf::resetUdpStreaming()
{
    _vnUdpStreamingEnabled.store(false, std::memory_order_release);
    _udpSilenceReported = false;
    _lastStreamMessageOnLink.reset();
    if (_udpStreamer != nullptr) {
        // The view goes first: once stop returns no reader thread calls us,
        // and nothing else reads the streamer.
        _udpStreamer->stop();
        _udpStreamerView.store(nullptr, std::memory_order_release);
        _udpStreamer.reset();
    }
    setUploadPath(false);
}

void Leaf::resetUdpStreamingFromOutside()
{
    if (!_leafQ.submitAndWait("resetUdpStreaming", [this] { resetUdpStreaming(); })) {
        resetUdpStreaming();
    }
}

std::string Leaf::resolveInFamily(const std::string& host, int family) const
{
    AsyncAddressResolver* job = AsyncAddressResolver::create(host, {family});
    job->start();
    std::vector<sockaddr_storage> addresses;
    AsyncAddressResolver::State state = AsyncAddressResolver::State::pending;
    const int64_t start = Utils::steadyNowMs();
    for (;;) {
        state = job->snapshot(&addresses);
        if (state != AsyncAddressResolver::State::pending || Utils::steadyNowMs() - start >= kResolveLimitMs) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePollMs));
    }
    job->release();
    if (state != AsyncAddressResolver::State::resolved) {
        return std::string();
    }
    for (const sockaddr_storage& address : addresses) {
        if (address.ss_family != family) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
        if (::inet_ntop(family, raw, text, sizeof(text)) != nullptr) {
            return text;
        }
    }
    return std::string();
}

bool Leaf::handleIncoming_serverMediaStreamingInfo(ReferencedBuffer* message)
{
    const void* self = this;
    HeldReference<ReferencedBuffer> held = HeldReference<ReferencedBuffer>::adopt(message);
    if (!_udpStreamingSettings.enabled) {
        LOGD(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled", self);
        return true;
    }
    ProtocolUtils::InboundMessage inbound(std::span<const uint8_t>(message->bytes(), message->size()));
    ProtocolUtils::UdpStreamingOffer offer;
    if (!ProtocolUtils::readUdpStreamingOffer(inbound, offer)) {
        LOGE(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload", self);
        return false;
    }
    std::string address = offer.address.empty() ? currentVnHost() : offer.address;
    const int family = _linkFamily.load(std::memory_order_acquire) == AF_INET6 ? AF_INET6 : AF_INET;
    if (!address.empty()) {
        const std::string resolved = resolveInFamily(address, family);
        if (resolved.empty()) {
            LOGE(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", self, address.c_str());
            return false;
        }
        address = resolved;
    }
    if (address.empty() || !offer.usable()) {
        LOGE(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end", self);
        return false;
    }

    resetUdpStreaming();
    auto streamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:", this, 0);
    streamer->_txPacketCtr = offer.lastCtr;
    streamer->_sessionId = offer.sessionId;
    streamer->_cryptoType = offer.cryptoType;
    streamer->_streamingPwd = offer.streamingPwd;
    streamer->_ivBytes = offer.bytesInIvField;
    streamer->_rxPort = _udpStreamingSettings.port;
    streamer->_txAddress = address;
    streamer->_addressFamily = family;
    streamer->_txPort = offer.port;
    streamer->_txPriority = _udpStreamingSettings.priority;
    streamer->_keepaliveIntervalSecs = offer.keepaliveIntervalSecs;
    streamer->_ttl = _udpStreamingSettings.ttl;
    if (_clock != nullptr) {
        streamer->setClock(_clock);
    }
    _udpStreamer = std::move(streamer);
    _udpStreamerView.store(_udpStreamer.get(), std::memory_order_release);
    // A failed start leaves the streamer in place, not running: uploads
    // stay on the link and the streamer has logged why.
    _udpStreamer->start();
    LOGD(kTag, "UDP streaming setup to %s:%d", address.c_str(), static_cast<int>(offer.port));
    updateUploadPath();
    return true;
}

bool Leaf::handleIncoming_enableUdpStreaming(ReferencedBuffer* message)
{
    LOGD(kTag, "{%p} handleIncoming_enableUdpStreaming", static_cast<void*>(this));
    message->release();
    _vnUdpStreamingEnabled.store(true, std::memory_order_release);
    updateUploadPath();
    return true;
}

bool Leaf::handleIncoming_disableUdpStreaming(ReferencedBuffer* message)
{
    LOGD(kTag, "{%p} handleIncoming_disableUdpStreaming", static_cast<void*>(this));
    message->release();
    _vnUdpStreamingEnabled.store(false, std::memory_order_release);
    setUploadPath(false);
    return true;
}

void Leaf::sendUdpSwitch(uint16_t op, const char* why)
{
    LOGD(kTag, "{%p} %s", static_cast<void*>(this), why);
    ReferencedBuffer* buffer = _outboundPool->allocate(nullptr, ProtocolUtils::kHeaderBytes);
    if (buffer == nullptr) {
        return;
    }
    ProtocolUtils::writeHostHeader(buffer->bytes(), op, 0, 0);
    _writer.enqueue(buffer);
    buffer->release();
}

bool Leaf::sendViaUdp(ReferencedBuffer* message)
{
    if (_udpStreamer == nullptr || !udpPathLive()) {
        return false;
    }
    // The relay passes messages on as they reach it from either path: a
    // datagram sent while stream messages still wait for the link would
    // overtake them.  The move to UDP waits until the writer has let go of
    // the last one (the writer's reference and ours: not yet).
    if (_lastStreamMessageOnLink) {
        if (_lastStreamMessageOnLink->getReferenceCount() > 1) {
            return false;
        }
        _lastStreamMessageOnLink.reset();
    }
    // Messages are built in host order for the link's writer, which turns
    // the header round as it writes; the streamer sends bytes as they are,
    // and the relay reads a UDP message's header in network order.
    ProtocolUtils::hostHeaderToWire(message->bytes());
    _udpStreamer->enqueue(message);
    return true;
}

void Leaf::udpHousekeeping()
{
    if (_udpStreamer != nullptr) {
        const bool wasLive = _udpStreamer->connected();
        _udpStreamer->performHouseKeeping();
        const bool live = _udpStreamer->connected();
        // Silence moves our uploads to the link, but the relay goes on
        // sending its streams over UDP until told: a path dead towards us
        // alone would lose every inbound stream for as long as it stays
        // dead.  Its return, found by a keepalive answer, is told too.
        if (wasLive && !live) {
            _udpSilenceReported = true;
            sendUdpSwitch(ProtocolUtils::disableUdpStreaming,
                          "sending disableUdpStreaming: nothing from the relay over UDP within the keepalive grace");
        } else if (_udpSilenceReported && live) {
            _udpSilenceReported = false;
            sendUdpSwitch(ProtocolUtils::enableUdpStreaming,
                          "sending enableUdpStreaming: the relay's datagrams are back");
        }
    }
    updateUploadPath();
}

void Leaf::addUdpReceiveState(nlohmann::json& payload, int64_t nowMs) const
{
    const SharedKeyUdpStreamer* streamer = _udpStreamer.get();
    if (streamer == nullptr || !streamer->connected()) {
        return;
    }
    const int64_t lastRx = static_cast<int64_t>(streamer->lastRxTs());
    const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(_udpStreamingSettings.keepaliveIntervalSecs), 5, 60);
    if (lastRx < 1 || lastRx > nowMs || nowMs - lastRx > 3000 * k) {
        return;
    }
    payload["skuUdpRxOk"] = true;
    payload["skuUdpLastRxTs"] = static_cast<uint64_t>(lastRx);
}

// ---- The streamer's calls ("skus") --------------------------------------------------------

void Leaf::onPacketReceiverConnected(intptr_t)
{
    updateUploadPath();
    _leafQ.submit("onPacketReceiverConnected", [this] {
        sendUdpSwitch(ProtocolUtils::enableUdpStreaming,
                      "sending enableUdpStreaming in response to packet receiver connected");
    });
}

void Leaf::onPacketReceiverConnectFailed(intptr_t)
{
    updateUploadPath();
    _leafQ.submit("onPacketReceiverConnectFailed", [this] {
        sendUdpSwitch(ProtocolUtils::disableUdpStreaming,
                      "sending disableUdpStreaming in response to packet receiver connect failure");
    });
}

void Leaf::onPacketReceiverDisconnected(intptr_t)
{
    updateUploadPath();
    _leafQ.submit("onPacketReceiverDisconnected", [this] {
        sendUdpSwitch(ProtocolUtils::disableUdpStreaming,
                      "sending disableUdpStreaming in response to packet receiver disconnect");
    });
}

ReferencedBuffer* Leaf::allocateReceiveBuffer(intptr_t, const uint8_t* data, size_t length)
{
    return _inboundPool->allocate(data, length);
}

void Leaf::onPacketReceived(intptr_t, ReferencedBuffer* buffer)
{
    acceptUdpMessage(buffer);
}

bool Leaf::acceptUdpMessage(ReferencedBuffer* buffer)
{
    HeldReference<ReferencedBuffer> held = HeldReference<ReferencedBuffer>::adopt(buffer);
    const std::span<const uint8_t> payload(buffer->bytes(), static_cast<size_t>(buffer->size()));
    const ProtocolUtils::DatagramCheck check = ProtocolUtils::checkDatagramMessage(payload);
    if (check == ProtocolUtils::DatagramCheck::tooShort) {
        LOGE(kTag, "invalid packet size %zu received via UDP - discarding", payload.size());
        return false;
    }
    if (check != ProtocolUtils::DatagramCheck::accept) {
        LOGE(kTag, "----------> %s via UDP - discarding", ProtocolUtils::datagramCheckText(check));
        return false;
    }
    // Datagrams have no flow control to push back with: beyond the bound
    // they are dropped, and a run of drops is logged once at its start and
    // once at its end, not per datagram.
    InboundBacklog::Ticket place;
    const InboundBacklog::UdpAdmission admission = _inbound.enterUdp(payload.size(), place);
    if (!admission.admitted) {
        if (admission.runStarted) {
            LOGW(kTag, "{%p} %s is not keeping up with messages via UDP - dropping them until it drains",
                 static_cast<void*>(this), kQueueName);
        }
        return false;
    }
    if (admission.runDropped != 0) {
        LOGW(kTag, "{%p} %llu messages via UDP were dropped while %s was full", static_cast<void*>(this),
             static_cast<unsigned long long>(admission.runDropped), kQueueName);
    }
    const uint8_t version = buffer->bytes()[0];
    const uint8_t reserved = buffer->bytes()[1];
    ProtocolUtils::wireHeaderToHost(buffer->bytes());
    buffer->bytes()[0] = version;
    buffer->bytes()[1] = reserved;
    // The task owns the buffer and its place in the backlog: dropped unrun,
    // it still gives both back.
    _leafQ.submit("onPacketReceived", [this, message = std::move(held), place = std::move(place)] {
        message.get()->addRef();
        dispatchMessage(message.get(), true);
    });
    return true;
}
