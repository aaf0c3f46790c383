// The relay link's connection thread "leafReader": the connection cycle
// with its pauses, rotation and back-off, the link set-up (resolution, TCP,
// TLS with the peer's name checked, the WebSocket upgrade and its
// redirects), and the link reader that hands every relay message to
// "leafQ".
//
// The socket stays non-blocking for its whole life, so every wait here is a
// bounded poll that also watches the running flag and the network: a relay
// that accepts and then stays silent costs at most connectionTimeoutSecs,
// and stop is seen within one wait step.  Reads take _sslMutex, as the
// writer's writes do, and every wait happens outside it.

#include "engine/relay/Leaf.hpp"

#include "engine/net/SslIo.hpp"
#include "engine/net/TransactionManager.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "crypto/Certificates.hpp"
#include "crypto/Digests.hpp"
#include "crypto/TlsContext.hpp"
#include "runtime/AsyncAddressResolver.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/utils/Http.hpp"
#include "runtime/utils/Sockets.hpp"
#include "runtime/utils/Time.hpp"
#include "websocket/WebSocketHandshake.hpp"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
// Sleep step for the waits that only test flags: the offline wait, the reconnect pause and the
// address lookup. It bounds how late those loops notice a stop, at the price of ten wake-ups a
// second.
constexpr int kStepMs = 100;
// Label for the keying material export in setUpTls. Two ends of a TLS session derive equal bytes
// only from equal labels, so changing it here alone breaks agreement with the peer.
constexpr const char* kExporterLabel = "EXTRACTOR-halcyx-vntls";

// First argument to notify. The "reason" sent along depends on the kind. For pausing, 1 is no
// network and 2 is a reconnect pause. For disconnected, 1 is network lost, 3 stopping, 4 no
// address found, 5 TCP timeout, 6 another TCP failure and 7 a failed TLS set-up.
enum EventKind
{
    connecting = 0,
    pausing = 1,
    connected = 2,
    disconnected = 3,
};

// Reads the policy's digits as an ordered preference: 64 gives IPv6 first and then IPv4, while 6
// gives IPv6 alone. A value outside the four cases gives an empty list.
std::vector<int32_t> familiesOf(int32_t policy)
{
    switch (policy) {
    case 4:
        return {AF_INET};
    case 6:
        return {AF_INET6};
    case 46:
        return {AF_INET, AF_INET6};
    case 64:
        return {AF_INET6, AF_INET};
    default:
        return {};
    }
}

} // namespace

// ERR_get_error removes each entry it returns, so the calling thread's queue is empty afterwards
// and a second call gives an empty string. The oldest error comes first. The queue belongs to the
// thread, so this must run on the thread whose OpenSSL call failed.
std::string Leaf::sslErrorQueueText()
{
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        if (!out.empty()) {
            out += " | ";
        }
        out += text;
    }
    return out;
}

std::string Leaf::targetText() const
{
    Target target;
    effectiveTarget(target);
    return std::string(protocolName(target.protocol)) + "://" + target.host + ":" + std::to_string(target.port);
}

// The next pause is computed from the current one and a random number, so storing 0, as a received
// message or a rotation does, starts the back-off afresh.
void Leaf::stepReconnectPause()
{
    _reconnectPauseMs.store(backoffStep(_reconnectPauseMs.load(), Crypto::randomU32()));
}

// Unlike stepReconnectPause, this ignores the current pause and overwrites it. Where both are
// called for one failure, the later call decides the wait.
void Leaf::applySecurityPause()
{
    _reconnectPauseMs.store(securityPause(Crypto::randomU32()));
}

// The sleep itself cannot be cut short, so callers that must react to a stop pass small steps and
// test the result or the flags in between. Zero or a negative value only reports whether the
// thread should go on.
bool Leaf::readerSleepMs(int64_t ms)
{
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return running();
}

// Wakes a thread polling this socket without giving the descriptor up. The lock keeps closeSocket
// from closing it between the load and the shutdown, when the same number could already belong to
// another file or socket.
void Leaf::shutdownSocket()
{
    std::lock_guard<std::mutex> hold(_socketLock);
    const int descriptor = _socket.load();
    if (descriptor >= 0) {
        ::shutdown(descriptor, SHUT_RDWR);
    }
}

// The exchange to -1 makes a repeated call do nothing, which the set-up and clean-up paths rely
// on, as several of them close a socket that an earlier step may already have closed.
void Leaf::closeSocket()
{
    std::lock_guard<std::mutex> hold(_socketLock);
    const int descriptor = _socket.exchange(-1);
    if (descriptor >= 0) {
        ::shutdown(descriptor, SHUT_RDWR);
        ::close(descriptor);
    }
}

// The pointers are nulled under the same mutex that the reads take, so waitReadable finds either a
// live object or null. The null context also makes the next prepareContext build a new one.
void Leaf::freeTls()
{
    std::lock_guard<std::mutex> hold(_sslMutex);
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_tlsContext != nullptr) {
        SSL_CTX_free(_tlsContext);
        _tlsContext = nullptr;
    }
}

// The flags go down first, so code that tests them sees the link as gone before its objects are
// freed. SSL_set_fd leaves the descriptor with the caller, hence the separate close after the TLS
// object is gone. Calling this with no link is harmless.
void Leaf::resetLink()
{
    _linkConnected.store(false);
    _linkReady.store(false);
    freeTls();
    closeSocket();
}

// ---- The cycle ------------------------------------------------------------------------

void Leaf::readerThread()
{
    PlatformSetThreadName("leafReader");
    _reconnectPauseMs.store(0);
    _securityError.store(false);
    // A setting below one second falls back to 10000 ms; a setting of 30 gives 30000 ms. The same
    // period limits how long an entry is tried before rotation and how long a redirect may go
    // without a link.
    _rolloverPeriodMs = _cluster.rolloverSecs < 1 ? 10000 : static_cast<int64_t>(_cluster.rolloverSecs) * 1000;
    _failbackSchedule = failbackSchedule(_cluster.rolloverSecs);
    _pendingFailbackIndex.store(-1);
    const size_t entries = _targets.size();
    int64_t index = 0;
    {
        std::lock_guard<std::mutex> hold(_targetLock);
        index = _currentIndex;
    }
    // The starting entry gets a full period of attempts before the rotation below may leave it.
    _rolloverAtMs[static_cast<size_t>(index)] = Utils::steadyNowMs() + _rolloverPeriodMs;
    const void* self = this;

    while (running()) {
        // Each pass starts without a link. The paths below that continue after a failed context,
        // set-up or upgrade may leave a TLS object or context behind and rely on this call to free
        // it.
        resetLink();
        resetUdpStreamingFromOutside();
        const bool failedBack = takePendingFailback(index);
        const int64_t now = Utils::steadyNowMs();
        const size_t current = static_cast<size_t>(index);
        bool redirected = false;
        {
            std::lock_guard<std::mutex> hold(_targetLock);
            Redirect& redirect = _redirects[current];
            // A redirect that has given no link within a rollover period,
            // since it was set or since its last link ended, is dropped, so
            // neither a relay nor a target that went away for good can park
            // the entry on a dead target.
            if (redirect.active && now - redirect.sinceMs >= _rolloverPeriodMs) {
                LOGW(kTag, "{%p} redirect to %s:%d gave no link - back to the configured target", self,
                     redirect.host.c_str(), redirect.port);
                redirect = Redirect();
            }
            redirected = redirect.active;
        }
        // Rotation waits while a failback has just chosen the entry or a redirect is in force, and
        // it needs at least two entries. With a 10000 ms period, an entry whose deadline was set
        // at 50000 is left on the first pass at or after 60000.
        if (!failedBack && !redirected && entries >= 2 && now >= _rolloverAtMs[current]) {
            // Strategies 0 and 1 move on and wrap, so with three entries index 2 is followed by 0.
            // Any other value, negatives included because the cast makes them large, stays on the
            // entry but still gets the new deadline and the cleared pause.
            if (static_cast<uint32_t>(_cluster.connectionStrategy) <= 1) {
                index = static_cast<int64_t>((current + 1) % entries);
            }
            const int64_t chosen = index;
            // The entry is switched on "leafQ" while this thread waits, so the steps below already
            // work with the chosen entry.
            _leafQ.submitAndWait("readerThread", [this, chosen] { selectEntry(chosen); });
            _rolloverAtMs[static_cast<size_t>(index)] = now + _rolloverPeriodMs;
            _securityError.store(false);
            _reconnectPauseMs.store(0);
        }
        // Within this cycle the flag is cleared by a rotation or a link that comes up, so until
        // then each pass takes a security pause instead of the ordinary back-off.
        if (_securityError.load()) {
            applySecurityPause();
            LOGE(kTag, "{%p} security error detected - pausing for %ld milliseconds ", self,
                 static_cast<long>(_reconnectPauseMs.load()));
        }
        if (!running()) {
            notify(disconnected, {{"reason", 3}});
            break;
        }
        if (!networkOnline()) {
            LOGD(kTag, "{%p} no network is available - waiting", self);
            notify(pausing, {{"msToNextConnectionAttempt", 0}, {"reason", 1}});
            // This wait has no known end, which is why the event above carries 0 milliseconds.
            while (running() && !networkOnline()) {
                readerSleepMs(kStepMs);
            }
            if (!running()) {
                notify(disconnected, {{"reason", 3}});
                break;
            }
        }
        if (_reconnectPauseMs.load() > 0) {
            // Cleared before the wait, so that only a network that returns during this pause
            // shortens it. A flag left over from earlier would skip the pause altogether.
            _networkCameUp.store(false);
            const int64_t pause = _reconnectPauseMs.load();
            LOGD(kTag, "{%p} pause for %ld before next connection attempt", self, static_cast<long>(pause));
            notify(pausing, {{"msToNextConnectionAttempt", pause}, {"reason", 2}});
            int64_t remaining = pause;
            bool go = false;
            // Only a pause that ran out or was cut short by the returning network sets go. Losing
            // the network leaves the loop with go false, and the next pass then waits in the
            // offline branch instead of trying to connect.
            while (networkOnline()) {
                if (_networkCameUp.load()) {
                    if (running() && remaining > 0) {
                        LOGI(kTag,
                             "{%p} reconnect pause was short-circuited likely because network was restablished, "
                             "saved %ld milliseconds",
                             self, static_cast<long>(remaining));
                    }
                    go = running();
                    break;
                }
                if (!running()) {
                    break;
                }
                if (remaining < 1) {
                    go = true;
                    break;
                }
                // The last step is shortened to what is left. A pause of 250 sleeps 100, 100 and
                // 50 ms; remaining then stands at -50, which the test above takes as finished.
                readerSleepMs(std::min<int64_t>(kStepMs, remaining));
                remaining -= kStepMs;
            }
            if (!go) {
                notify(disconnected, {{"reason", running() ? 1 : 3}});
                continue;
            }
        }
        if (!runningWithNetwork()) {
            notify(disconnected, {{"reason", running() ? 1 : 3}});
            continue;
        }
        Target target;
        effectiveTarget(target);
        LOGD(kTag, "{%p} setting up for connection attempt to %s (%s:%d), SNI='%s'", self, targetText().c_str(),
             target.configuredAddress.c_str(), target.configuredPort, target.vantor.sni.c_str());
        // No pause is stepped here, because the flag makes the next pass apply the security pause.
        // The QUIC context is needed in addition to the TLS one, and only for protocol 2.
        if (!prepareContext() || (target.protocol == 2 && !prepareQuicContext())) {
            _securityError.store(true);
            continue;
        }
        // Receives link bytes that arrived together with the end of the upgrade answer. They are
        // already out of the TLS object, so unless they are passed on to the reader the relay's
        // first frames would be lost.
        std::vector<uint8_t> rest;
        if (!setUpLink()) {
            continue;
        }
        // A redirect also comes back as false: upgradeWebSocket has stored the new target by then,
        // and the next pass connects to it after the pause. The TLS object is left for resetLink
        // at the top of the loop.
        if (target.protocol == 1 && !upgradeWebSocket(rest)) {
            _linkConnected.store(false);
            _linkReady.store(false);
            closeSocket();
            stepReconnectPause();
            continue;
        }
        _linkReady.store(true);

        // Link-up.
        _writer._isWebSocket = target.protocol == 1;
        _linkIsQuic.store(target.protocol == 2);
        armFailback(index);
        _securityError.store(false);
        bool writing = true;
        // The task may write to this local by reference because the thread waits here until it has
        // run.
        _leafQ.submitAndWait("readerThread", [this, &writing] { writing = linkEstablished(); });
        if (!writing) {
            // A link nothing can be written to is no link: dropped like a
            // failed upgrade, and tried again after the pause.
            _linkConnected.store(false);
            _linkReady.store(false);
            closeSocket();
            stepReconnectPause();
            continue;
        }
        LOGD(kTag, "{%p} connected to %s, SNI='%s'", self, targetText().c_str(), target.vantor.sni.c_str());
        notify(connected, {{"connectMs", static_cast<uint64_t>(_connectMs)}});
        // Blocks for the life of the link. Returning means the link is over, whatever the cause,
        // and the clean-up below is the same for all causes.
        runLinkReader(std::move(rest));

        // Link-down: the writer stops before the TLS object and the socket
        // go, so nothing uses them after.
        const bool failingBack = _pendingFailbackIndex.load() >= 0;
        _leafQ.submitAndWait("readerThread", [this] { linkLost(); });
        if (failingBack) {
            // A failback ends a link whose relay still reads, between two
            // messages: what the streams handed over until they were told
            // the link is gone is still ours to deliver, and stopping the
            // writer at once would drop whatever it had not yet written (a
            // frame of a talk spurt, lost to a move the talker never saw).
            // linkLost ran on "leafQ", so nothing more joins the queue.
            const int64_t limitMs = target.transactionTimeoutMs > 0 ? target.transactionTimeoutMs
                                                                    : kFallbackTransactionTimeoutMs;
            LOGD(kTag, "{%p} link to %s ends for failback - writing what it holds first", self, targetText().c_str());
            if (!_writer.drain(limitMs)) {
                LOGW(kTag, "{%p} messages for %s still unwritten as the link fails back - dropped", self,
                     targetText().c_str());
            }
        }
        _writer.stop();
        resetLink();
        {
            std::lock_guard<std::mutex> hold(_targetLock);
            Redirect& redirect = _redirects[static_cast<size_t>(index)];
            // The redirect's period starts again when its link ends. Without this, a redirect
            // whose link had lasted 60000 ms would look older than a 10000 ms period and be
            // dropped at once, with no attempt to reconnect to it.
            if (redirect.active) {
                redirect.sinceMs = Utils::steadyNowMs();
            }
        }
    }
    // Repeated here because a stop can leave the loop from its middle. The QUIC context is freed
    // at this point and not in resetLink, so the cycle can keep it from one link to the next.
    _writer.stop();
    resetLink();
    freeQuicContext();
}

// Gives the coming link its client context, or keeps the one already there. On failure the pointer
// stays null, so a later pass starts over.
bool Leaf::prepareContext()
{
    Target target;
    effectiveTarget(target);
    const void* self = this;
    std::lock_guard<std::mutex> hold(_sslMutex);
    if (_tlsContext != nullptr) {
        return true;
    }
    _tlsContext = Crypto::newSslContext(_tlsMethod);
    if (_tlsContext == nullptr) {
        LOGE(kTag, "{%p} createSslCtx() failed for %s:%d", self, target.host.c_str(), target.port);
        return false;
    }
    // Equal lower and upper bounds pin the link to TLS 1.2; leaving out the upper one would let
    // the peers agree on TLS 1.3.
    if (_tls12Only) {
        SSL_CTX_set_min_proto_version(_tlsContext, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(_tlsContext, TLS1_2_VERSION);
    }
    std::string error;
    // A half-configured context must not stay in the member: the early return above would take it
    // as ready on the next call and connect without the settings that failed.
    if (!configureEntryContext(_tlsContext, target, error)) {
        LOGE(kTag, "{%p} %s for %s:%d", self, error.c_str(), target.host.c_str(), target.port);
        SSL_CTX_free(_tlsContext);
        _tlsContext = nullptr;
        return false;
    }
    return true;
}

// ---- Link set-up ------------------------------------------------------------------------

bool Leaf::resolveHost(const std::string& host, std::vector<sockaddr_storage>& out, int32_t& state)
{
    // The lookup is a separate job that this thread only asks for its state every 100 ms, so a
    // slow resolver cannot hold up a stop.
    AsyncAddressResolver* job = AsyncAddressResolver::create(host, familiesOf(_ipResolutionPolicy));
    job->start();
    AsyncAddressResolver::State seen = AsyncAddressResolver::State::pending;
    while (running()) {
        seen = job->snapshot(&out);
        if (seen != AsyncAddressResolver::State::pending) {
            break;
        }
        readerSleepMs(kStepMs);
    }
    // Gives up this thread's hold on the job, on a stop as well as on a result. After a stop the
    // state is still pending, so the function returns false and the addresses must not be used.
    job->release();
    state = static_cast<int32_t>(seen);
    return seen == AsyncAddressResolver::State::resolved;
}

// Tries the resolved addresses in order and returns true at the first one that gives a TCP
// connection with TLS, or a QUIC connection. It reports its own failures and steps the pause
// itself, so readerThread simply goes on to the next pass.
bool Leaf::setUpLink()
{
    const void* self = this;
    Target target;
    effectiveTarget(target);
    notify(connecting, nlohmann::json::object());
    LOGD(kTag, "{%p} trying vn connection to %s, SNI='%s'", self, targetText().c_str(), target.vantor.sni.c_str());

    std::vector<sockaddr_storage> addresses;
    int32_t state = 0;
    // A stop during the lookup comes here too; it is reported as reason 3 and not logged as a
    // missing address.
    if (!resolveHost(target.host, addresses, state) || !running()) {
        stepReconnectPause();
        if (running()) {
            LOGW(kTag,
                 "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                 "milliseconds ",
                 self, target.host.c_str(), _ipResolutionPolicy, static_cast<long>(_reconnectPauseMs.load()));
        }
        notify(disconnected, {{"reason", running() ? 4 : 3}});
        return false;
    }

    // Taken by value because the port is written into the address below. Each round first closes
    // what the previous address left open.
    for (sockaddr_storage address : addresses) {
        closeSocket();
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_port = htons(static_cast<uint16_t>(target.port));
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_port = htons(static_cast<uint16_t>(target.port));
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        }
        LOGD(kTag, "{%p} trying vn %s connection to %s://%s:%d", self,
             address.ss_family == AF_INET ? "ipv4" : "ipv6", protocolName(target.protocol), text, target.port);
        // connectQuic covers the whole set-up for QUIC, so neither connectTcp nor setUpTls runs
        // for it. After a failure the next address is tried unless the thread is stopping.
        if (target.protocol == 2) {
            if (connectQuic(address, text)) {
                _linkFamily.store(address.ss_family);
                return true;
            }
            if (!running()) {
                break;
            }
            continue;
        }
        if (!connectTcp(address, text)) {
            continue;
        }
        if (setUpTls()) {
            _linkFamily.store(address.ss_family);
            return true;
        }
        closeSocket();
        _linkConnected.store(false);
        _linkReady.store(false);
        {
            // Only the connection object goes; the context stays for the next address in the list.
            // SSL_free accepts null, which is what it gets when setUpTls failed before it had an
            // object to store.
            std::lock_guard<std::mutex> hold(_sslMutex);
            SSL_free(_ssl);
            _ssl = nullptr;
        }
        _leafQ.submitAndWait("readerThread", [this] { resetServerTokens(); });
        stepReconnectPause();
        notify(disconnected, {{"reason", 7}});
        if (!running()) {
            break;
        }
    }
    // Reached when no address gave a link or a stop ended the loop.
    closeSocket();
    stepReconnectPause();
    return false;
}

// Makes one TCP attempt and stores its descriptor in the member. A failed attempt closes its
// socket here, so the caller can go straight to the next address.
bool Leaf::connectTcp(const sockaddr_storage& address, const std::string& addressText)
{
    const void* self = this;
    Target target;
    effectiveTarget(target);
    const TcpAttempt attempt = connectTcpSocket(address, target);
    if (attempt.descriptor < 0) {
        LOGE(kTag, "{%p} socket() failed for %s", self, targetText().c_str());
        return false;
    }
    {
        // Stored before the outcome is examined, because an attempt that timed out or was refused
        // still hands over an open descriptor, and closeSocket below can only close what the
        // member holds.
        std::lock_guard<std::mutex> hold(_socketLock);
        _socket.store(attempt.descriptor);
    }
    _connectMs = attempt.elapsedMs;
    switch (attempt.outcome) {
    case TcpAttempt::Outcome::timedOut:
        LOGE(kTag, "{%p} connection timeout to %s - abandoning", self, targetText().c_str());
        break;
    case TcpAttempt::Outcome::refused:
        LOGE(kTag, "{%p} socket exception to %s", self, targetText().c_str());
        break;
    case TcpAttempt::Outcome::noPeer:
        LOGE(kTag, "{%p} getpeername() failed (errno=%d) for %s", self, attempt.error, targetText().c_str());
        break;
    default:
        break;
    }
    if (attempt.outcome != TcpAttempt::Outcome::connected || !runningWithNetwork()) {
        closeSocket();
        // The first true condition wins, so a local cause hides the remote one: a timeout while
        // the network is down is reported as 1, not 5, and during a stop as 3.
        const int reason = !running()                                            ? 3
                           : !networkOnline()                                    ? 1
                           : attempt.outcome == TcpAttempt::Outcome::timedOut ? 5
                                                                                 : 6;
        notify(disconnected, {{"reason", reason}});
        return false;
    }
    // Connected but not yet ready: readerThread sets ready after TLS and, for WebSocket, the
    // upgrade have succeeded.
    _linkConnected.store(true);
    _linkReady.store(false);
    LOGD(kTag, "{%p} connected vn %s connection to %s://%s:%d", self, address.ss_family == AF_INET ? "ipv4" : "ipv6",
         protocolName(target.protocol), addressText.c_str(), target.port);
    return true;
}

// Runs TLS over the connected socket: create the object, shake hands, export the keying material,
// then check the peer's name. A false return from any step leaves the clean-up to setUpLink, which
// closes the socket and frees the object.
bool Leaf::setUpTls()
{
    const void* self = this;
    Target target;
    effectiveTarget(target);
    const std::string where = targetText();
    const int descriptor = _socket.load();
    auto sslErrorText = [](int code) {
        const std::string queue = sslErrorQueueText();
        return std::to_string(code) + (queue.empty() ? std::string() : ", openssl=" + queue);
    };
    const std::string& sni = target.vantor.sni;
    TlsObjectStep failed = TlsObjectStep::none;
    // The last argument tells which step of the creation failed. The member is set only after that
    // has been checked, so it never receives the result of a failed creation.
    SSL* ssl = newTlsObject(_tlsContext, target, descriptor, nullptr, 0, failed);
    switch (failed) {
    case TlsObjectStep::none:
        break;
    case TlsObjectStep::hostName:
        LOGE(kTag, "{%p} SSL_set_tlsext_host_name() failed for %s regarding sni of [%s]", self, where.c_str(),
             sni.c_str());
        return false;
    case TlsObjectStep::descriptor:
        LOGE(kTag, "{%p} SSL_set_fd() failed for %s, sslErr=%s", self, where.c_str(), sslErrorText(0).c_str());
        return false;
    default:
        LOGE(kTag, "{%p} SSL_new() failed for %s", self, where.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(_sslMutex);
        _ssl = ssl;
    }
    if (!sni.empty()) {
        LOGD(kTag, "{%p} SSL_set_tlsext_host_name() succeeded for %s regarding sni of [%s]", self, where.c_str(),
             sni.c_str());
    }
    // The limit is widened to 64 bits before it is multiplied, so a large number of seconds does
    // not overflow; 5 seconds become 5000 ms.
    const HandshakeResult shake =
        handshake(ssl, false, descriptor, static_cast<int64_t>(target.connectionTimeoutSecs) * 1000);
    if (shake.outcome == HandshakeResult::Outcome::failed) {
        LOGE(kTag, "{%p} SSL_connect() failed for %s, rc=%d, sslErr=%s", self, where.c_str(), shake.rc,
             sslErrorText(shake.sslError).c_str());
        return false;
    }
    if (shake.outcome == HandshakeResult::Outcome::timedOut) {
        LOGE(kTag, "{%p} SSL_connect() timeout for %s after %lums, sslErr=%s", self, where.c_str(),
             static_cast<unsigned long>(shake.elapsedMs), sslErrorText(shake.sslError).c_str());
        return false;
    }
    // Outcomes other than a failure or a timeout end the set-up without an error line.
    if (shake.outcome != HandshakeResult::Outcome::done) {
        return false;
    }
    // No context value is used at all. In TLS 1.2 that gives different bytes from an empty
    // context, so the peer has to export in the same way. The bytes belong to this session and
    // replace those of the previous link.
    if (SSL_export_keying_material(ssl, _keyingMaterial, sizeof(_keyingMaterial), kExporterLabel,
                                   std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
        LOGE(kTag, "{%p} SSL_export_keying_material() failed for %s, sslErr=%s", self, where.c_str(),
             sslErrorText(SSL_get_error(ssl, 0)).c_str());
        return false;
    }
    // The get0 form lends the certificate without adding a reference, so it must not be freed
    // here. A missing one is only logged; whether the link may go on is decided by peerNamesTarget
    // below.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr) {
        LOGE(kTag, "{%p} SSL_get0_peer_certificate() failed for %s", self, where.c_str());
    } else {
        LOGD(kTag, "far-end certificate:\n%s", Crypto::certificateToText(peer).c_str());
    }
    if (!peerNamesTarget(ssl, target)) {
        LOGE(kTag, "{%p} certificate does not name '%s' for %s", self, (sni.empty() ? target.host : sni).c_str(),
             where.c_str());
        return false;
    }
    return true;
}

// Returns true only for a verified upgrade. A false return is either a failure or a redirect, and
// the caller need not tell them apart because the redirect is already stored for the next pass.
bool Leaf::upgradeWebSocket(std::vector<uint8_t>& rest)
{
    const void* self = this;
    Target target;
    effectiveTarget(target);
    const std::string where = targetText();
    LOGD(kTag, "{%p} waiting for websocket handshake", self);
    UpgradeAnswer answer = exchangeUpgrade(_ssl, _socket.load(), target);
    bool failed = true;
    switch (answer.outcome) {
    case UpgradeAnswer::Outcome::complete:
        failed = false;
        break;
    case UpgradeAnswer::Outcome::writeFailed:
        LOGE(kTag, "{%p} SSL_write() failed for %s, err=%d", self, where.c_str(), answer.sslError);
        break;
    // Silence is logged as the relay's only while the thread is running and online; a stop or a
    // lost network ends the exchange without an error of its own.
    case UpgradeAnswer::Outcome::noAnswer:
        if (runningWithNetwork()) {
            LOGE(kTag, "{%p} no websocket upgrade answer from %s within %d s", self, where.c_str(),
                 target.connectionTimeoutSecs);
        }
        break;
    case UpgradeAnswer::Outcome::readFailed:
        if (answer.sslError == SSL_ERROR_SSL) {
            for (const std::string& text : Crypto::getOpenSslErrors()) {
                LOGE(kTag, "{%p:%d} ssl error - %s", self, 1964, text.c_str());
            }
        }
        break;
    case UpgradeAnswer::Outcome::tooLong:
        LOGE(kTag, "{%p} not a valid WebSocket upgrade response: %s", self, "head longer than 4096 bytes");
        break;
    case UpgradeAnswer::Outcome::malformed:
        LOGE(kTag, "{%p} not a valid WebSocket upgrade response: %s", self, "malformed head");
        break;
    }
    // A complete outcome only means that a whole response head arrived. Its status and its upgrade
    // headers are still to be judged here.
    if (!failed) {
        const Utils::HttpResponse response = Utils::parseHttpHeaders(answer.head);
        if (response.statusCode >= 300 && response.statusCode <= 399) {
            const std::string location = Utils::headerValue(response.headers, "location");
            std::lock_guard<std::mutex> hold(_targetLock);
            Redirect& redirect = _redirects[static_cast<size_t>(_currentIndex)];
            // The old redirect is cleared before the new location is examined, so a missing or
            // unusable location puts the entry back on its configured target instead of repeating
            // the redirect that led here.
            redirect = Redirect();
            ProtocolUtils::RedirectTarget next;
            if (location.empty()) {
                LOGE(kTag, "{%p} no location header in redirect", self);
            } else if (!ProtocolUtils::parseRedirectLocation(location, next)) {
                LOGE(kTag, "{%p} redirect to '%s' ignored - not an absolute wss location", self, location.c_str());
            } else {
                LOGD(kTag, "{%p} redirecting to %s", self, location.c_str());
                redirect.active = true;
                redirect.host = next.host;
                redirect.port = next.port;
                redirect.path = next.path;
                // Starts the period after which readerThread drops a redirect that has given no
                // link.
                redirect.sinceMs = Utils::steadyNowMs();
            }
            return false;
        }
        std::string error;
        // The answer is checked against the key sent with this request, so a response that does
        // not belong to it is refused even if its status looks right.
        if (!Utils::verifyWebSocketUpgradeResponse(response, answer.key.c_str(), error)) {
            LOGE(kTag, "{%p} not a valid WebSocket upgrade response: %s", self, error.c_str());
            failed = true;
        }
    }
    if (failed) {
        LOGE(kTag, "{%p} error during websocket handshake", self);
        return false;
    }
    rest = std::move(answer.rest);
    return true;
}

// ---- The link reader --------------------------------------------------------------------

bool Leaf::waitReadable(int timeoutMs, bool& ready)
{
    // The return value says whether the link can go on, and ready whether there is something to
    // read. True with ready false means that the wait ran out or was interrupted, and the caller
    // just loops.
    ready = false;
    if (!runningWithNetwork()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(_sslMutex);
        if (_ssl == nullptr) {
            return false;
        }
        // Bytes OpenSSL has already decrypted are invisible to poll. If 4 bytes of a 100-byte
        // record have been read, the other 96 sit in the TLS object, and polling the socket would
        // sleep the full timeout although they are there.
        if (SSL_pending(_ssl) > 0) {
            ready = true;
            return true;
        }
    }
    // Done without the mutex, so the writer can send while the reader waits. A hang-up also makes
    // the result positive; the read that follows then finds out how the link ended.
    pollfd wait{_socket.load(), POLLIN, 0};
    const int result = ::poll(&wait, 1, timeoutMs);
    if (!runningWithNetwork()) {
        return false;
    }
    ready = result > 0;
    return true;
}

// Gives the entry a new full period from the moment its link ended. Its old deadline may have
// passed during a long link, and the next pass would then rotate away without one attempt to
// reconnect. The back-off applies only if the end was not caused by a stop or a lost network.
void Leaf::endLink(bool backoff)
{
    {
        std::lock_guard<std::mutex> hold(_targetLock);
        _rolloverAtMs[static_cast<size_t>(_currentIndex)] = Utils::steadyNowMs() + _rolloverPeriodMs;
    }
    if (backoff && runningWithNetwork()) {
        stepReconnectPause();
    }
}

// Protocol 1 is read as WebSocket frames, the others as a plain message stream. readStream returns
// false when it finds itself stopped or offline, whereas readWebSocket returns true even then;
// endLink tests for that again before it steps the pause.
void Leaf::runLinkReader(std::vector<uint8_t> rest)
{
    Target target;
    effectiveTarget(target);
    const bool ended = target.protocol == 1 ? readWebSocket(std::move(rest)) : readStream();
    if (ended) {
        endLink(true);
    }
    // The reader sees only that the link ended, so the writer is asked afterwards whether its full
    // queue was the cause.
    if (_writer.stalled()) {
        LOGE(kTag, "{%p} outbound queue to %s is full - the relay stopped reading, link ended",
             static_cast<void*>(this), targetText().c_str());
    }
}

namespace
{
// Hands one received message to "leafQ"; the task owns the buffer and the
// message's place in the inbound backlog, so a task dropped unrun returns
// both as well.
template <typename Dispatch>
bool postMessage(TaskExecutor& queue, BufferPool& pool, std::span<const uint8_t> message, InboundBacklog::Ticket place,
                 Dispatch dispatch)
{
    ReferencedBuffer* buffer = pool.allocate(message.data(), message.size());
    // Without a buffer the message is dropped and its backlog place is given back when the
    // parameter goes out of scope. The caller logs the loss and keeps the link.
    if (buffer == nullptr) {
        return false;
    }
    // The task takes over the reference that allocate returned, so nothing is released here after
    // the submit.
    queue.submit("readerThread", [dispatch, held = HeldReference<ReferencedBuffer>::adopt(buffer),
                                  place = std::move(place)] {
        // The added reference is for dispatch to give up, while the task keeps its own until it is
        // destroyed. With a single reference the two would release the same one.
        held.get()->addRef();
        dispatch(held.get());
    });
    return true;
}
} // namespace

bool Leaf::waitForInboundRoom(size_t bytes, InboundBacklog::Ticket& place)
{
    // Waiting here, not reading, is what pushes back on the relay: the
    // socket's buffers fill and the transport's flow window closes.  A QUIC
    // connection lives in user space, though: its idle, keep-alive and loss
    // timers run only while someone drives it, and a wait longer than its
    // idle timeout would otherwise come back to a connection that both ends
    // have given up.
    InboundBacklog::Service service;
    // For TCP the service stays empty, since the kernel keeps that connection alive without help.
    if (_linkIsQuic.load()) {
        service = [this] { return driveQuicWhileHeld(); };
    }
    // False means the wait ended because of a stop or a lost network. The message then has no
    // place and must not be posted.
    return _inbound.enterStream(bytes, [this] { return runningWithNetwork(); }, place, service);
}

bool Leaf::readStream()
{
    const void* self = this;
    auto dispatch = [this](ReferencedBuffer* message) { dispatchMessage(message, false); };
    ProtocolUtils::StreamReader reader;
    const bool quic = _linkIsQuic.load();
    const int64_t index = currentIndexNow();
    for (;;) {
        if (!runningWithNetwork()) {
            return false;
        }
        // The reader's state is passed along so that a failback does not cut a message in half.
        if (runFailbackIfDue(index, reader.settled(), "TLS path")) {
            return true;
        }
        bool ready = false;
        // Both limits are upper bounds that boundedWaitMs receives together with the entry's
        // index. A failed wait means that the link cannot go on.
        if (!(quic ? waitQuicReadable(boundedWaitMs(index, 200), ready)
                   : waitReadable(boundedWaitMs(index, 1000), ready))) {
            return true;
        }
        if (!ready) {
            // A wait that passes without data marks the reader as settled. That matters for the
            // failback test above and for the error branch below, where a TLS error on a settled
            // link earns no security pause.
            reader.setSettled();
            continue;
        }
        std::span<uint8_t> space = reader.space();
        int rc = 0;
        int error = SSL_ERROR_NONE;
        std::vector<std::string> errors;
        {
            // The mutex covers one read attempt and the collection of its errors, and is free
            // again while the message is handled. The errors are fetched at once because later
            // OpenSSL calls on this thread could change the queue.
            std::lock_guard<std::mutex> hold(_sslMutex);
            const SslIo::Result read =
                SslIo::attempt(_ssl, [&] { return SSL_read(_ssl, space.data(), static_cast<int>(space.size())); });
            rc = read.rc;
            error = read.error;
            if (error == SSL_ERROR_SSL) {
                errors = Crypto::getOpenSslErrors();
            }
        }
        if (rc > 0) {
            const ProtocolUtils::StreamReader::Step step = reader.advance(static_cast<size_t>(rc));
            // After a faulty header the stream has no known message boundary to resume from, so
            // the link ends.
            if (step == ProtocolUtils::StreamReader::Step::violation) {
                applySecurityPause();
                LOGE(kTag, "{%p} %s - pausing for %ld milliseconds for %s", self,
                     ProtocolUtils::headerFaultText(reader.fault()), static_cast<long>(_reconnectPauseMs.load()),
                     targetText().c_str());
                return true;
            }
            if (step == ProtocolUtils::StreamReader::Step::message) {
                InboundBacklog::Ticket place;
                if (!waitForInboundRoom(reader.message().size(), place)) {
                    // Stopped or offline while waiting: as found at the
                    // top of the loop.
                    return false;
                }
                if (!postMessage(_leafQ, *_outboundPool, reader.message(), std::move(place), dispatch)) {
                    LOGE(kTag, "{%p} failed to allocate buffer for incoming message", self);
                }
                // A message received shows that the relay is serving, so the next failure starts
                // the back-off from zero.
                _reconnectPauseMs.store(0);
                // Comes after the message has been handed over, because the reader starts
                // collecting the next one from here.
                reader.restart();
            }
            continue;
        }
        // Looked at only when a read found nothing, so that the data path
        // pays no extra call; a shut-down socket never gives data.  Whether
        // QUIC has yet made something of the failed sends is a race, so the
        // hang-up is the cause either way, and no security pause follows an
        // error that our own shutdown provoked.
        if (quic && quicSocketShutDown()) {
            // Ends as a failed read ends a TLS link.
            LOGD(kTag, "{%p} QUIC socket to %s was shut down - ending the link", self, targetText().c_str());
            if (runningWithNetwork()) {
                stepReconnectPause();
            }
            return true;
        }
        // Readable only meant that some bytes had arrived, perhaps part of a TLS record, which
        // gives no data until the rest is there. QUIC may also ask for a write and is simply tried
        // again; on TLS over TCP that answer ends the link.
        if (error == SSL_ERROR_WANT_READ || (quic && error == SSL_ERROR_WANT_WRITE)) {
            continue;
        }
        if (runningWithNetwork()) {
            stepReconnectPause();
        }
        // A TLS error before the link has settled is treated as a security matter. This pause
        // replaces the step taken just above.
        if (error == SSL_ERROR_SSL && !reader.settled()) {
            for (const std::string& text : errors) {
                LOGE(kTag, "{%p:%d} ssl error - %s", self, 2801, text.c_str());
            }
            applySecurityPause();
            LOGE(kTag, "{%p} ssl error - pausing for %ld milliseconds for %s", self,
                 static_cast<long>(_reconnectPauseMs.load()), targetText().c_str());
        }
        return true;
    }
}

bool Leaf::readWebSocket(std::vector<uint8_t> rest)
{
    const void* self = this;
    auto dispatch = [this](ReferencedBuffer* message) { dispatchMessage(message, false); };
    ProtocolUtils::WebSocketReader reader;
    std::vector<uint8_t> chunk(16384);
    // Bytes left over from the upgrade go in before the first wait. They may hold whole frames,
    // and the relay might send nothing more until those are answered.
    reader.append(rest);
    const int64_t index = currentIndexNow();
    if (failbackActive(index)) {
        LOGD(kTag, "{%p} native websocket failback polling active on cluster index %zd", self,
             static_cast<ssize_t>(index));
    }
    for (;;) {
        // Frames first: what is buffered may already end the link, and
        // taking frames out makes room for the next read.
        for (;;) {
            const ProtocolUtils::WebSocketFrame frame = reader.next();
            using Kind = ProtocolUtils::WebSocketFrame::Kind;
            if (frame.kind == Kind::needMore) {
                break;
            }
            switch (frame.kind) {
            case Kind::message: {
                InboundBacklog::Ticket place;
                // The place in the backlog is taken before the message is posted, so while "leafQ"
                // is behind, this thread stops here and reads no further frames, pings included.
                if (!waitForInboundRoom(frame.payload.size(), place)) {
                    return true;
                }
                if (!postMessage(_leafQ, *_outboundPool, frame.payload, std::move(place), dispatch)) {
                    LOGE(kTag, "{%p} failed to allocate buffer for incoming message", self);
                }
                _reconnectPauseMs.store(0);
                break;
            }
            case Kind::ping: {
                // The answer repeats the ping's payload, as the WebSocket protocol requires, and
                // goes through the writer's queue marked as a pong, so the reader does not write
                // to the link itself. If no buffer is available the ping goes unanswered and the
                // link continues.
                ReferencedBuffer* pong = _outboundPool->allocate(frame.payload.data(), frame.payload.size());
                if (pong == nullptr) {
                    LOGE(kTag, "{%p} failed to allocate buffer for WebSocket Pong", self);
                    break;
                }
                pong->setFlags(ReferencedBuffer::kFlagWebSocketPong);
                _writer.enqueue(pong);
                pong->release();
                LOGD(kTag, "{%p} queued WebSocket Pong (%zu bytes)", self, frame.payload.size());
                break;
            }
            case Kind::pong:
                LOGD(kTag, "{%p} received WebSocket Pong (%zu bytes)", self, frame.payload.size());
                break;
            case Kind::close:
                LOGD(kTag, "{%p} received WebSocket Close frame", self);
                return true;
            case Kind::skipped:
                LOGW(kTag, "{%p} %s", self, frame.detail.c_str());
                break;
            // A protocol error ends the link with the ordinary back-off, while the violation below
            // also sets the security pause.
            case Kind::protocolError:
                LOGE(kTag, "{%p} %s", self, frame.detail.c_str());
                return true;
            case Kind::violation:
                applySecurityPause();
                LOGE(kTag, "{%p} %s - pausing for %ld milliseconds for %s", self, frame.detail.c_str(),
                     static_cast<long>(_reconnectPauseMs.load()), targetText().c_str());
                return true;
            default:
                break;
            }
        }
        // Passed as settled because the loop above has just handed on every complete frame in the
        // buffer.
        if (runFailbackIfDue(index, true, "native websocket path")) {
            return true;
        }
        bool ready = false;
        if (!waitReadable(boundedWaitMs(index, 1000), ready)) {
            return true;
        }
        if (!ready) {
            continue;
        }
        // Never reads more than the reader can take. With room for 1000 bytes at most 1000 are
        // read; the rest of the record stays in the TLS object, where waitReadable finds it
        // without polling.
        const size_t want = std::min(chunk.size(), reader.room());
        int rc = 0;
        int error = SSL_ERROR_NONE;
        std::vector<std::string> errors;
        {
            std::lock_guard<std::mutex> hold(_sslMutex);
            const SslIo::Result read =
                SslIo::attempt(_ssl, [&] { return SSL_read(_ssl, chunk.data(), static_cast<int>(want)); });
            rc = read.rc;
            error = read.error;
            if (error == SSL_ERROR_SSL) {
                errors = Crypto::getOpenSslErrors();
            }
        }
        // Tested before the result is looked at, so a read that failed because of a stop or a lost
        // network is not logged as a TLS error.
        if (!runningWithNetwork()) {
            return true;
        }
        if (rc > 0) {
            reader.append(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(rc)));
            continue;
        }
        if (error == SSL_ERROR_WANT_READ) {
            continue;
        }
        // The list is filled only for SSL_ERROR_SSL, so a link the relay simply closed ends here
        // without an error line.
        for (const std::string& text : errors) {
            LOGE(kTag, "{%p:%d} ssl error - %s", self, 2290, text.c_str());
        }
        stepReconnectPause();
        return true;
    }
}
