// The relay link's protocol steps, every one on "leafQ": building and
// sending messages, the dispatcher and its handlers, stream registrations,
// the hello, round trips, peer authentication, transaction timeouts,
// housekeeping, the link-up and link-down steps and the registration
// monitor that wakes them.

#include "engine/relay/Leaf.hpp"

#include "engine/net/TransactionManager.hpp"
#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "crypto/Certificates.hpp"
#include "crypto/Signatures.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace
{

// How the path of a stream message reads in the log.
const char* pathName(bool viaUdp)
{
    return viaUdp ? "UDP (SKU)" : "TCP (multiplexed forwardStreamMessage)";
}

// notify() takes these as a plain int. roundtrip has no case there and is served by the default
// branch.
enum EventKind
{
    connecting = 0,
    pausing = 1,
    connected = 2,
    disconnected = 3,
    roundtrip = 4,
};
} // namespace

// Builds the connection detail, lays the extra members over it and calls the listener that matches
// the kind. Without a listener nothing is built.
void Leaf::notify(int kind, const nlohmann::json& extra)
{
    if (_notifications == nullptr) {
        return;
    }
    // The event lives on this stack frame and is passed by pointer, so a listener that needs it
    // later has to copy it.
    nlohmann::json event = connectionDetail();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        // A member of extra replaces one of the same name in the detail. A null extra has no
        // members and changes nothing.
        event["vantorConnectionDetail"][it.key()] = it.value();
    }
    switch (kind) {
    case connecting:
        _notifications->onLeafConnecting(this, _notificationsContext, &event);
        break;
    case pausing:
        _notifications->onLeafPausingConnectionAttempt(this, _notificationsContext, &event);
        break;
    case connected:
        _notifications->onLeafConnected(this, _notificationsContext, &event);
        break;
    case disconnected:
        _notifications->onLeafDisconnected(this, _notificationsContext, &event);
        break;
    default:
        _notifications->onLeafRoundtripReport(this, _notificationsContext, &event);
        break;
    }
}

// ---- Sending ------------------------------------------------------------------------

bool Leaf::sendMessage(uint16_t op, uint32_t transactionId, const nlohmann::json* payload)
{
    std::string text;
    if (payload != nullptr) {
        // By default dump() throws on text that is not valid UTF-8. With the replace handler such
        // bytes become the replacement character, so an odd stream or device name cannot raise an
        // exception here.
        text = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The length field is 16 bits and relays refuse more than this: a
    // longer message would be cut by the field and desynchronise the link.
    if (text.size() > ProtocolUtils::kMaxPayloadBytes) {
        LOGE(kTag, "{%p} payload of %zu bytes for op %u exceeds %zu - not sent", static_cast<void*>(this),
             text.size(), op, ProtocolUtils::kMaxPayloadBytes);
        // No relay answers a request that never left: its transaction
        // would expire and drop the link, on every connection, for every
        // stream on it.
        if (transactionId != 0) {
            _transactions->remove(transactionId);
        }
        return false;
    }
    ReferencedBuffer* buffer = _outboundPool->allocate(nullptr, ProtocolUtils::kHeaderBytes + text.size());
    // The transaction stays pending on this path. That is how sendPendingRegistrations tells a
    // lack of buffers from a message that is too long, where the transaction has been removed.
    if (buffer == nullptr) {
        return false;
    }
    // The cast cannot cut the length, because longer texts were turned away above. Without a
    // payload the message is a bare header with length 0.
    ProtocolUtils::writeHostHeader(buffer->bytes(), op, transactionId, static_cast<uint16_t>(text.size()));
    if (!text.empty()) {
        std::memcpy(buffer->bytes() + ProtocolUtils::kHeaderBytes, text.data(), text.size());
    }
    _writer.enqueue(buffer);
    // Gives back the reference that came with allocate(), so the buffer must not be touched here
    // afterwards.
    buffer->release();
    return true;
}

// Opens a transaction with the timeout of the entry in use, or the fallback when that is zero or
// negative. The timeout counts from here, before the message is sent, and an id that is never
// answered ends in dropConnection.
uint32_t Leaf::newTransaction()
{
    Target target;
    effectiveTarget(target);
    const int32_t timeoutMs = target.transactionTimeoutMs > 0 ? target.transactionTimeoutMs
                                                              : kFallbackTransactionTimeoutMs;
    return _transactions->add(&Leaf::transactionExpired, this, static_cast<uint32_t>(timeoutMs));
}

// The transaction manager takes a plain function, so the object travels as the context pointer
// that newTransaction passed in.
void Leaf::transactionExpired(uint32_t id, void* context)
{
    static_cast<Leaf*>(context)->onTransactionTimeout(id);
}

void Leaf::onTransactionTimeout(uint32_t transactionId)
{
    // The drop is posted as a step of its own, so it does not run inside the transaction manager's
    // callback. A single expired request is enough to take down the link and every stream on it.
    _leafQ.submit("onTransactionTimeout", [this, transactionId] {
        LOGE(kTag, "{%p} transaction timeout on txn %u, dropping connection", static_cast<void*>(this),
             transactionId);
        dropConnection();
    });
}

void Leaf::dropConnection()
{
    // Shut down only: the reader sees its read fail and takes the link
    // down; it alone closes the descriptor.
    shutdownSocket();
    // With the tokens gone, sendStreamStep discards stream data at once, without waiting for the
    // reader to notice the shutdown. linkLost clears them again later, which does no harm.
    resetServerTokens();
}

void Leaf::housekeepingStep()
{
    // The pools are looked after even when the link has not been started, so these calls come
    // before the check of _started.
    _outboundPool->maintenance();
    _inboundPool->maintenance();
    if (!_started.load()) {
        return;
    }
    if (isLinkReady()) {
        _transactions->checkForExpired();
        udpHousekeeping();
    } else {
        // Requests left from a link that is down can get no answer. If they were left to expire,
        // their timeout would shut down the connection being made in the meantime.
        _transactions->clear();
    }
}

// ---- Streams ---------------------------------------------------------------------------

void Leaf::sendPendingRegistrations()
{
    // Nothing is lost by returning early: linkEstablished wakes the registration monitor, which
    // brings this step back once the link is up.
    if (!isLinkReady()) {
        return;
    }
    Target target;
    effectiveTarget(target);
    for (const auto& entry : _streams) {
        // Streams that hold a token or wait for an answer are passed over, so the step can run any
        // number of times and still send one registration per stream and connection.
        if (entry->serverToken != 0 || entry->registrationSent) {
            continue;
        }
        // Set before sending and left set if sending fails or the relay refuses. The stream is
        // then not tried again until resetServerTokens clears the flag for another connection.
        entry->registrationSent = true;
        LOGD(kTag, "{%p} sending stream registration for [%s/%s] [%u], ttms=%d", static_cast<void*>(this),
             entry->missionId.c_str(), entry->streamId.c_str(), entry->clientToken, target.transactionTimeoutMs);
        // The relay's response is matched to its stream by clientToken, so that field has to come
        // back unchanged.
        const nlohmann::json payload = {
            {"leafId", _leafId},
            {"deviceId", _deviceId},
            {"nodeId", _nodeId},
            {"missionId", entry->missionId},
            {"streamId", entry->streamId},
            {"clientToken", entry->clientToken},
            {"multicastReflectRxAddress", entry->multicastReflectRxAddress},
            {"multicastReflectRxPort", static_cast<uint16_t>(entry->multicastReflectRxPort)},
            {"multicastReflectTxAddress", entry->multicastReflectTxAddress},
            {"multicastReflectTxPort", static_cast<uint16_t>(entry->multicastReflectTxPort)},
            {"forwardToUnicastMesh", entry->forwardToUnicastMesh},
            {"securityLevel", entry->securityLevel},
        };
        const uint32_t transaction = newTransaction();
        // Both tests are needed: sendMessage also fails when no buffer is free, but then the
        // transaction is still pending and the owner is not told of a denial.
        if (!sendMessage(ProtocolUtils::registerStream, transaction, &payload) &&
            !_transactions->isPending(transaction) && entry->owner != nullptr) {
            // Too long for one message: no connection will ever carry it.
            entry->owner->onStreamDisconnected(this, entry->clientToken, IStreamNotifications::GeneralDenial);
        }
    }
}

// Server tokens hold for one connection. Clearing them together with the sent flag makes every
// stream eligible for registration again, and emptying the map removes its pointers to the
// entries.
void Leaf::resetServerTokens()
{
    for (const auto& entry : _streams) {
        entry->serverToken = 0;
        entry->registrationSent = false;
    }
    _streamsByServerToken.clear();
}

void Leaf::sendStreamStep(uint16_t clientToken, ReferencedBuffer* blob, bool udpAllowed)
{
    if (!_started.load()) {
        return;
    }
    const StreamEntry* entry = findStream(clientToken);
    // Data for a stream the relay has not yet accepted is dropped, not queued, and the sender is
    // not told.
    if (entry == nullptr || entry->serverToken == 0) {
        return;
    }
    const size_t length = static_cast<size_t>(blob->size());
    // The 2 token bytes count towards the payload, so the largest blob is kMaxPayloadBytes less 2.
    if (length + 2 > ProtocolUtils::kMaxPayloadBytes) {
        LOGE(kTag, "{%p} stream payload of %zu bytes exceeds %zu - not sent", static_cast<void*>(this), length,
             ProtocolUtils::kMaxPayloadBytes - 2);
        return;
    }
    // The 12 bytes are the 10-byte header and the 2-byte token. A blob of 160 bytes takes a
    // 172-byte buffer and announces a payload of 162.
    ReferencedBuffer* buffer = _outboundPool->allocate(nullptr, length + 12);
    if (buffer == nullptr) {
        return;
    }
    uint8_t* out = buffer->bytes();
    ProtocolUtils::writeHostHeader(out, ProtocolUtils::forwardStreamMessage, 0, static_cast<uint16_t>(length + 2));
    // The token goes out high byte first, as handleIncoming_forwardStreamMessage reads it: 0x1234
    // becomes 0x12, 0x34.
    out[10] = static_cast<uint8_t>(entry->serverToken >> 8);
    out[11] = static_cast<uint8_t>(entry->serverToken);
    if (length > 0) {
        std::memcpy(out + 12, blob->bytes(), length);
    }
    // UDP is tried first when the caller allows it. If sendViaUdp declines, the same buffer goes
    // to the writer, so the message needs no second copy.
    if (!udpAllowed || !sendViaUdp(buffer)) {
        _writer.enqueue(buffer);
        if (udpAllowed && _udpStreamingSettings.enabled) {
            // Remembers the latest message that went over the link although UDP streaming is
            // enabled. The held reference keeps the buffer alive past the release below.
            _lastStreamMessageOnLink = HeldReference<ReferencedBuffer>::hold(buffer);
        }
    }
    buffer->release();
    updateUploadPath();
}

// ---- Dispatch --------------------------------------------------------------------------

void Leaf::noteDownloadPath(bool viaUdp)
{
    const void* self = this;
    // Logs the path at the first stream message and afterwards only when it changes, since this
    // runs for every stream message received.
    if (!_downloadPathKnown) {
        _downloadPathKnown = true;
        _downloadViaUdp = viaUdp;
        LOGI(kTag, "{%p} stream download from vn using %s", self, pathName(viaUdp));
    } else if (_downloadViaUdp != viaUdp) {
        LOGI(kTag, "{%p} stream download from vn switched from %s to %s", self, pathName(_downloadViaUdp),
             pathName(viaUdp));
        _downloadViaUdp = viaUdp;
    }
}

// Takes over the caller's reference: each branch releases the message or hands it to a handler
// that does, so the caller must not use it afterwards. False means that a handler could not
// process it.
bool Leaf::dispatchMessage(ReferencedBuffer* message, bool viaUdp)
{
    const ProtocolUtils::Header header = ProtocolUtils::readHostHeader(message->bytes());
    // The transaction is settled before the payload is looked at, so even an answer that cannot be
    // parsed stops its timeout. Id 0 marks a message that belongs to no transaction.
    if (header.transactionId != 0) {
        _transactions->remove(header.transactionId);
    }
    const void* self = this;
    auto logOnly = [&](const char* name) {
        LOGD(kTag, "{%p} %s", self, name);
        message->release();
        return true;
    };
    switch (header.op) {
    case ProtocolUtils::registerStream_Response:
        return handleIncoming_registerStream_Response(message);
    case ProtocolUtils::unregisterStream_Response:
        return handleIncoming_unregisterStream_Response(message);
    case ProtocolUtils::blockStream_Response:
        return logOnly("handleIncoming_blockStream_Response");
    case ProtocolUtils::unblockStream_Response:
        return logOnly("handleIncoming_unblockStream_Response");
    case ProtocolUtils::forwardStreamMessage:
        // Arrival alone settles the path, so messages without a known stream count too. For the
        // other ops viaUdp makes no difference.
        noteDownloadPath(viaUdp);
        return handleIncoming_forwardStreamMessage(message);
    case ProtocolUtils::roundtrip_Response:
        return handleIncoming_roundtrip_Response(message);
    case ProtocolUtils::serverMediaStreamingInfo:
        return handleIncoming_serverMediaStreamingInfo(message);
    case ProtocolUtils::enableUdpStreaming:
        return handleIncoming_enableUdpStreaming(message);
    case ProtocolUtils::disableUdpStreaming:
        return handleIncoming_disableUdpStreaming(message);
    case ProtocolUtils::hello:
        return logOnly("handleIncoming_hello");
    case ProtocolUtils::udpStreamingSenderReport:
        return logOnly("handleIncoming_udpStreamingSenderReport");
    case ProtocolUtils::udpStreamingReceiverReport:
        return logOnly("handleIncoming_udpStreamingReceiverReport");
    case ProtocolUtils::udpStreamingProbe_Request:
        return logOnly("handleIncoming_udpStreamingProbe_Request");
    case ProtocolUtils::peerAuth_Request:
        return handleIncoming_peerAuth_Request(message);
    default:
        // An unknown op is logged and then reported as handled, so it does not count as a failure
        // for the caller.
        LOGE(kTag, "{%p} unsupported op %u", self, static_cast<unsigned>(header.op));
        message->release();
        return true;
    }
}

namespace
{
// This is a view, not a copy. Whatever is parsed from it has to be read out before the message is
// released.
std::span<const uint8_t> bytesOf(ReferencedBuffer* message)
{
    return {message->bytes(), static_cast<size_t>(message->size())};
}
} // namespace

// Binds the relay's token to the stream that asked for it, or tells the owner that it was denied.
// An acceptance for a stream that has since gone is returned to the relay.
bool Leaf::handleIncoming_registerStream_Response(ReferencedBuffer* message)
{
    ProtocolUtils::InboundMessage inbound(bytesOf(message));
    if (!inbound.parseJsonPayload()) {
        LOGE(kTag, "{%p} handleIncoming_registerStream_Response - cannot parse payload", static_cast<void*>(this));
        message->release();
        return false;
    }
    std::string result;
    uint16_t clientToken = 0;
    uint16_t serverToken = 0;
    inbound.getString("result", &result);
    inbound.getUint16("clientToken", &clientToken);
    inbound.getUint16("serverToken", &serverToken);
    StreamEntry* entry = findStream(clientToken);
    if (result == "OK" && entry != nullptr && serverToken != 0) {
        auto holder = _streamsByServerToken.find(serverToken);
        // The same stream accepted again under the token it already holds is no conflict and goes
        // through.
        if (holder != _streamsByServerToken.end() && holder->second != entry) {
            // Two streams under one server token would hand one group the
            // other's audio: the newer registration is refused.
            LOGW(kTag, "{%p} handleIncoming_registerStream_Response - server token %u already held by stream %u",
                 static_cast<void*>(this), serverToken, holder->second->clientToken);
            // Changing the result sends the case through the refusal branch below, where the owner
            // is told GeneralDenial. The stream that holds the token is left untouched.
            result = "ServerTokenInUse";
        }
    }
    if (result != "OK") {
        LOGW(kTag, "{%p} handleIncoming_registerStream_Response - %s for token %u", static_cast<void*>(this),
             result.c_str(), clientToken);
        // A refused entry keeps registrationSent set, so the monitor does not ask again on this
        // connection.
        if (entry != nullptr) {
            if (entry->owner != nullptr) {
                entry->owner->onStreamDisconnected(this, clientToken,
                                                   result == "NotAllowed" ? IStreamNotifications::NotAllowed
                                                                          : IStreamNotifications::GeneralDenial);
            }
        } else {
            LOGD(kTag, "{%p} handleIncoming_registerStream_Response cannot find client token %u",
                 static_cast<void*>(this), clientToken);
        }
    } else if (entry != nullptr) {
        if (serverToken != 0) {
            if (entry->serverToken != 0) {
                // A stream accepted a second time may come with another token. Without this erase
                // the old token would still lead to the entry, and the map would keep a pointer
                // that nobody clears when the stream goes.
                _streamsByServerToken.erase(entry->serverToken);
            }
            entry->serverToken = serverToken;
            // The answer is in, so nothing is in flight any more. The token, now not zero, is what
            // keeps sendPendingRegistrations from asking again.
            entry->registrationSent = false;
            _streamsByServerToken[serverToken] = entry;
        }
        // The owner is told after the token is stored, so data it sends in reply to this call
        // finds the stream registered.
        if (entry->owner != nullptr) {
            entry->owner->onStreamConnected(this, clientToken);
        }
    } else {
        LOGD(kTag, "{%p} handleIncoming_registerStream_Response cannot find client token %u",
             static_cast<void*>(this), clientToken);
        // The stream was unregistered while its registration was in
        // flight: the relay now carries it and would forward its traffic
        // for as long as the link lasts, so the acceptance is handed back.
        // A token another stream holds is that stream's, and stays.
        if (serverToken != 0 && _streamsByServerToken.find(serverToken) == _streamsByServerToken.end() &&
            isLinkReady()) {
            LOGD(kTag, "{%p} sending stream unregistration for late server token %u", static_cast<void*>(this),
                 serverToken);
            // No entry is left for this stream, so the token from the response is all there is to
            // name it by.
            const nlohmann::json payload = {{"serverToken", serverToken}};
            sendMessage(ProtocolUtils::unregisterStream, newTransaction(), &payload);
        }
    }
    LOGD(kTag, "{%p} (result='%s')", static_cast<void*>(this), result.c_str());
    message->release();
    return true;
}

// No stream state changes here, and dispatchMessage has already settled the transaction. The
// payload is parsed only to report whether it was readable.
bool Leaf::handleIncoming_unregisterStream_Response(ReferencedBuffer* message)
{
    ProtocolUtils::InboundMessage inbound(bytesOf(message));
    const bool parsed = inbound.parseJsonPayload();
    if (!parsed) {
        LOGE(kTag, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload", static_cast<void*>(this));
    }
    message->release();
    return parsed;
}

bool Leaf::handleIncoming_forwardStreamMessage(ReferencedBuffer* message)
{
    const ProtocolUtils::Header header = ProtocolUtils::readHostHeader(message->bytes());
    // The smaller of the announced length and the bytes present counts. A 100-byte message that
    // claims 162 yields 90, of which 88 are stream data. The subtraction relies on the message
    // holding at least a full header.
    const size_t payload = std::min<size_t>(header.payloadLength, message->size() - ProtocolUtils::kHeaderBytes);
    // A payload without its 2-byte token names no stream.
    if (payload < 2) {
        LOGW(kTag, "{%p} stream message of %zu bytes has no token - dropped", static_cast<void*>(this), payload);
        message->release();
        return true;
    }
    const uint8_t* bytes = message->bytes();
    const uint16_t serverToken = static_cast<uint16_t>((bytes[10] << 8) | bytes[11]);
    auto found = _streamsByServerToken.find(serverToken);
    // Expected for a moment after a stream is removed or the tokens are reset, so the message is
    // dropped and still counts as handled.
    if (found == _streamsByServerToken.end()) {
        LOGW(kTag, "{%p} stream %u not found", static_cast<void*>(this), serverToken);
    } else if (found->second->owner != nullptr) {
        // The owner gets a pointer into the message buffer, released right after the call, so it
        // must copy what it wants to keep. The length is 0 when the payload is the token alone.
        found->second->owner->onStreamDataReceived(this, found->second->clientToken, bytes + 12, payload - 2);
    }
    message->release();
    return true;
}

// ---- Session ------------------------------------------------------------------------

void Leaf::sendHelloStep()
{
    // The step was posted by linkEstablished and may run after the link has gone down again.
    if (!isLinkReady()) {
        return;
    }
    LOGD(kTag, "{%p} sending hello", static_cast<void*>(this));
    const nlohmann::json payload = {
        {"capabilities",
         {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv", "sharedKeyChaCha20FullIv",
          "sharedKeyChaCha20IdxIv", "noMessageSigning"}}};
    // Sent with transaction 0, so no answer is awaited and a relay that stays silent on it does
    // not cost the link.
    sendMessage(ProtocolUtils::hello, 0, &payload);
}

void Leaf::roundtripStep()
{
    if (!isLinkReady()) {
        return;
    }
    // The response handler subtracts this value from its own reading, so both must come from the
    // same clock.
    const int64_t now = _clock != nullptr ? _clock() : Utils::steadyNowMs();
    Target target;
    effectiveTarget(target);
    LOGD(kTag, "{%p} sending roundtrip request, ttms=%d", static_cast<void*>(this), target.transactionTimeoutMs);
    nlohmann::json payload = {{"clientTs", static_cast<uint64_t>(now)}};
    // The receive state goes into the same payload, so it has to be added before the message is
    // built.
    addUdpReceiveState(payload, now);
    // The transaction makes the round trip a check on the link as well: a relay that does not
    // answer in time has its connection dropped.
    sendMessage(ProtocolUtils::roundtrip_Request, newTransaction(), &payload);
}

bool Leaf::handleIncoming_roundtrip_Response(ReferencedBuffer* message)
{
    LOGD(kTag, "{%p} handleIncoming_roundtrip_Response", static_cast<void*>(this));
    ProtocolUtils::InboundMessage inbound(bytesOf(message));
    if (!inbound.parseJsonPayload()) {
        LOGE(kTag, "{%p} handleIncoming_roundtrip_Response - cannot parse payload", static_cast<void*>(this));
        message->release();
        return false;
    }
    const uint64_t now = static_cast<uint64_t>(_clock != nullptr ? _clock() : Utils::steadyNowMs());
    uint64_t clientTs = 0;
    uint64_t rxNs = 0;
    uint64_t txNs = 0;
    inbound.getUint64("clientTs", &clientTs);
    inbound.getUint64("serverIoRxTsNs", &rxNs);
    inbound.getUint64("serverIoTxTsNs", &txNs);
    message->release();
    // The values are unsigned, so a timestamp ahead of the clock would turn into a huge round trip
    // time. Such a response is rejected and not reported.
    if (now < clientTs) {
        LOGE(kTag, "{%p} handleIncoming_roundtrip_Response - now %lu is before clientTs %lu !!",
             static_cast<void*>(this), static_cast<unsigned long>(now), static_cast<unsigned long>(clientTs));
        return false;
    }
    // The time the relay spent, from nanoseconds to milliseconds: received at 5000000 and sent at
    // 7500000 gives 2.5. If either stamp is 0 the value is -1, so listeners have to treat a
    // negative number as unknown.
    const float serverMs = rxNs == 0 || txNs == 0 ? -1.0f : static_cast<float>(txNs - rxNs) / 1000000.0f;
    // Subtracting the low 32 bits still works across a wrap: 4294967300 less 4294967290 becomes 4
    // less 4294967290, which is 10 in 32-bit arithmetic.
    const uint32_t rtMs = static_cast<uint32_t>(now) - static_cast<uint32_t>(clientTs);
    const uint32_t rating = leafRoundtripRating(rtMs);
    LOGD(kTag, "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", static_cast<void*>(this), rtMs, rating,
         static_cast<double>(serverMs));
    notify(roundtrip, {{"rtMs", rtMs}, {"rating", rating}, {"serverProcessingMs", serverMs}});
    return true;
}

// Answers the relay's challenge by signing its material with the entry's key and returning the
// signature with the certificate. If a step fails, nothing is sent.
bool Leaf::handleIncoming_peerAuth_Request(ReferencedBuffer* message)
{
    LOGD(kTag, "{%p} handleIncoming_peerAuth_Request", static_cast<void*>(this));
    ProtocolUtils::InboundMessage inbound(bytesOf(message));
    const bool parsed = inbound.parseJsonPayload();
    std::string material;
    if (parsed) {
        inbound.getString("material", &material);
    }
    // The material was copied into a string above, so the buffer can go back before the slower
    // signing work.
    message->release();
    if (!parsed) {
        LOGE(kTag, "{%p} handleIncoming_peerAuth_Request - cannot parse payload", static_cast<void*>(this));
        return false;
    }
    if (material.empty()) {
        LOGE(kTag, "{%p} handleIncoming_peerAuth_Request - no material found", static_cast<void*>(this));
        return false;
    }
    Target target;
    if (!effectiveTarget(target)) {
        return false;
    }
    // The relay chooses what is signed: the entry's key signs it as given,
    // which is why a relay entry needs a key of its own.
    std::vector<uint8_t> signature;
    std::string error;
    // The signature covers the bytes of the material string exactly as received, with no decoding
    // first.
    if (!Crypto::signUsingCertificatePem(material.data(), material.size(), target.vantor.certificate,
                                         target.vantor.certificateKey, signature, error)) {
        LOGE(kTag, "{%p} failed to sign auth message", static_cast<void*>(this));
        return false;
    }
    LOGD(kTag, "{%p} peer auth response, ttms=%d", static_cast<void*>(this), target.transactionTimeoutMs);
    // The answer leaves for the relay: an entry whose certificate text also
    // holds its key (one identity file named for both) sends the
    // certificates alone.
    const std::string certificate =
        Crypto::certificatesOnlyPem(target.vantor.certificate, Crypto::References::resolve);
    const nlohmann::json payload = {{"cert", certificate},
                                    {"sig", Utils::toHex(signature.data(), signature.size())}};
    // The response opens a transaction of its own and does not reuse the id of the request, so the
    // relay has to answer it or the link is dropped at the timeout.
    return sendMessage(ProtocolUtils::peerAuth_Response, newTransaction(), &payload);
}

// ---- Link up and down ----------------------------------------------------------------

bool Leaf::linkEstablished()
{
    // The writer needs the lock before it starts, because from then on it shares the TLS object
    // with the reader.
    _writer._sslLock = &_sslMutex;
    // If the writer does not start, the flags below stay untouched and the link is not announced
    // as ready.
    if (!_writer.start(_ssl)) {
        return false;
    }
    // Tokens and transactions of the previous link are cleared before the link is marked ready, so
    // no step that sees a ready link can work with old ones.
    resetServerTokens();
    _transactions->clear();
    _linkConnected.store(true);
    _linkReady.store(true);
    // Posted before the monitor is woken, so the hello stands in the queue ahead of the
    // registrations.
    _leafQ.submit("sendHello", [this] { sendHelloStep(); });
    _regMonitorWakeSem.notify();
    return true;
}

// Takes the session state down. The flags fall before the callbacks run, so an owner or listener
// that asks about the link already finds it down.
void Leaf::linkLost()
{
    _transactions->clear();
    _linkConnected.store(false);
    _linkReady.store(false);
    // Every stream with an owner is told, whether or not the relay had accepted it. The owners are
    // called while _streams is being walked, so a callback must not add or remove entries
    // directly.
    for (const auto& entry : _streams) {
        if (entry->owner != nullptr) {
            entry->owner->onStreamDisconnected(this, entry->clientToken, IStreamNotifications::NoLink);
        }
    }
    notify(disconnected, {{"reason", networkOnline() ? 3 : 1}});
    // Makes every stream unregistered again, so the next linkEstablished leads to fresh
    // registrations.
    resetServerTokens();
}

// An index outside the list leaves the current entry in place. The lock is the one under which
// effectiveTargetAt copies entries.
void Leaf::selectEntry(int64_t index)
{
    std::lock_guard<std::mutex> hold(_targetLock);
    if (index >= 0 && static_cast<size_t>(index) < _targets.size()) {
        _currentIndex = index;
    }
}

// ---- Registration monitor -------------------------------------------------------------

void Leaf::registrationMonitorThread()
{
    PlatformSetThreadName("leafRegMonitor");
    LOGD(kTag, "{%p} registration monitor started", static_cast<void*>(this));
    // The flag is read again after the wait because a stop has to wake the semaphore too: it must
    // clear the flag first and then notify, or the thread stays blocked in wait().
    while (_regMonitorRunning.load(std::memory_order_acquire)) {
        _regMonitorWakeSem.wait();
        if (!_regMonitorRunning.load(std::memory_order_acquire)) {
            break;
        }
        // This thread just posts the step and does not read _streams itself, since the list
        // belongs to the queue. A superfluous wake costs one pass over the streams and sends
        // nothing twice.
        _leafQ.submit("registrationMonitorThread", [this] { sendPendingRegistrations(); });
    }
    LOGD(kTag, "{%p} registration monitor stopped", static_cast<void*>(this));
}
