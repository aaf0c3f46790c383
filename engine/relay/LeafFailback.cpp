// Failback of the relay link ("leafReader"): with connection strategy 1 a
// link on a lower-priority entry probes the entries above it on a doubling
// schedule and, as soon as one completes a handshake (and, for "wss", the
// WebSocket upgrade), ends the link so that the next cycle connects there.
//
// Probes run on the link's own reader thread, so every step of one is
// bounded: the TCP connect and the TLS handshake stay non-blocking and give
// up after the entry's connectionTimeoutSecs, a QUIC handshake waits 50 ms
// per pass, and each wait watches the running flag and the network.  A
// silent candidate therefore costs the live link a bounded pause in its
// reading, never the link.  Every probe checks the candidate's certificate
// names the entry, as a real connection does.

#include "engine/relay/Leaf.hpp"

#include "engine/net/QuicVn.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "crypto/TlsContext.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Http.hpp"
#include "runtime/utils/Time.hpp"
#include "websocket/WebSocketHandshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{
// connectQuic exports its keying material under this same text, so a probe that manages the export
// has shown that the step works on the candidate too.
constexpr const char* kExporterLabel = "EXTRACTOR-halcyx-vntls";
// Stored as the due time when no probe may run. failbackActive tests for it, and no clock reading
// reaches it in practice.
constexpr int64_t kNever = INT64_MAX;

// An empty queue gives an empty string, so the log formats can end in a bare %s without leaving a
// dangling separator.
std::string withQueue(const std::string& queue)
{
    return queue.empty() ? std::string() : ", openssl=" + queue;
}

// Closes a probe's socket when the probe leaves it.
struct ProbeSocket
{
    int descriptor = -1;
    ~ProbeSocket() { close(); }
    void close()
    {
        // close() runs before each new address and again from the destructor. Resetting to -1
        // keeps a second call from closing a number the process may have reused for another socket
        // in between.
        if (descriptor >= 0) {
            ::shutdown(descriptor, SHUT_RDWR);
            ::close(descriptor);
            descriptor = -1;
        }
    }
};
} // namespace

// Derives the first wait and the ceiling of the doubling from the rollover time. 30 s gives a
// first probe after 15000 ms and a cap of 1800000 ms; 4 s gives 5000 and 240000; zero or a
// negative value counts as 10 s and gives 5000 and 600000. The cap stops at one hour, which 60 s
// already reaches.
Leaf::FailbackSchedule Leaf::failbackSchedule(int32_t rolloverSecs)
{
    const int64_t rolloverMs = rolloverSecs > 0 ? static_cast<int64_t>(rolloverSecs) * 1000 : 10000;
    FailbackSchedule schedule;
    schedule.firstMs = rolloverMs >= 10000 ? rolloverMs / 2 : 5000;
    schedule.capMs = std::min<int64_t>(rolloverMs * 60, 3600000);
    return schedule;
}

// Due times are both set and compared through this one function, so they share a time base even
// when _clock replaces the steady clock.
int64_t Leaf::failbackNowMs() const
{
    return _clock != nullptr ? _clock() : Utils::steadyNowMs();
}

bool Leaf::takePendingFailback(int64_t& index)
{
    // Taking the index and leaving -1 in one atomic step makes one successful probe cause one
    // switch. An index beyond the list is dropped the same way, with the caller's index left as it
    // was.
    const int64_t pending = _pendingFailbackIndex.exchange(-1);
    if (pending < 0 || static_cast<size_t>(pending) >= _targets.size()) {
        return false;
    }
    index = pending;
    // The entry is changed on the queue that runs the protocol steps, and the reader waits for it,
    // so the connection attempt that follows already sees the new entry.
    _leafQ.submitAndWait("readerThread", [this, pending] { selectEntry(pending); });
    {
        std::lock_guard<std::mutex> hold(_targetLock);
        // The chosen entry gets a full rollover period counted from now, in place of whatever
        // deadline an earlier attempt left in its slot.
        _rolloverAtMs[static_cast<size_t>(pending)] = Utils::steadyNowMs() + _rolloverPeriodMs;
    }
    // Restarts the schedule for the new position: a switch from index 3 to 1 probes index 0 after
    // the first wait again, and a switch to 0 ends probing.
    armFailback(pending);
    LOGI(kTag, "{%p} failback switching to cluster VN index %zd", static_cast<void*>(this),
         static_cast<ssize_t>(pending));
    return true;
}

// Sets the schedule for a link on the given entry. Each call puts the interval back to the first
// wait, so doubling from an earlier link does not carry over.
void Leaf::armFailback(int64_t index)
{
    if (_cluster.connectionStrategy != 1) {
        _nextFailbackProbeMs = kNever;
        return;
    }
    _failbackIntervalMs = _failbackSchedule.firstMs;
    // Nothing ranks above index 0, so a link there has no probe to wait for. Otherwise, with a
    // first wait of 5000 ms, arming at 100000 makes the probe due at 105000.
    _nextFailbackProbeMs = index == 0 ? kNever : failbackNowMs() + _failbackIntervalMs;
}

bool Leaf::failbackActive(int64_t index) const
{
    return _cluster.connectionStrategy == 1 && index >= 1 && _nextFailbackProbeMs != kNever;
}

// Shortens a reader wait so that it ends when the next probe falls due. With a usual wait of 1000
// ms, a probe due in 300 ms gives 300, and one due in 5000 ms leaves 1000.
int Leaf::boundedWaitMs(int64_t index, int usualMs) const
{
    if (!failbackActive(index)) {
        return usualMs;
    }
    const int64_t left = _nextFailbackProbeMs - failbackNowMs();
    // An overdue probe keeps the usual wait. runFailbackIfDue can hold one back while settled is
    // false, and a wait of zero or less would have the caller spin until that changes.
    return left >= 1 && left < usualMs ? static_cast<int>(left) : usualMs;
}

// Returns true when a better entry has answered; its index is then parked for takePendingFailback,
// and the caller is expected to end the link. False means carry on reading.
bool Leaf::runFailbackIfDue(int64_t index, bool settled, const char* path)
{
    // A refusal here leaves the due time alone, so a probe held back by an unsettled link or a
    // lost network runs at the first later call that passes all the checks.
    if (!failbackActive(index) || !settled || !runningWithNetwork() || failbackNowMs() < _nextFailbackProbeMs) {
        return false;
    }
    const void* self = this;
    LOGD(kTag, "{%p} failback probe due (%s): cluster index %zd — scanning higher-priority cluster indices [0 .. %zd)",
         self, path, static_cast<ssize_t>(index), static_cast<ssize_t>(index));
    const int64_t found = scanFailbackCandidates(index);
    if (found >= 0) {
        LOGI(kTag, "{%p} failback probe reached higher-priority VN index %zd — reconnecting", self,
             static_cast<ssize_t>(found));
        _pendingFailbackIndex.store(found);
        return true;
    }
    // Each fruitless scan doubles the wait up to the cap. From 5000 with a cap of 600000 the waits
    // run 5, 10, 20, 40, 80, 160, 320 and then 600 seconds.
    _failbackIntervalMs = std::min(_failbackIntervalMs * 2, _failbackSchedule.capMs);
    // The clock is read again after the scan, so the time spent on slow candidates does not eat
    // into the interval before the next one.
    _nextFailbackProbeMs = failbackNowMs() + _failbackIntervalMs;
    LOGD(kTag, "{%p} failback probe cycle found no reachable higher-priority VN — next probe in %llu ms", self,
         static_cast<unsigned long long>(_failbackIntervalMs));
    return false;
}

// Copies the entry out under the lock, so a probe can spend seconds on the network without holding
// _targetLock.
bool Leaf::effectiveTargetAt(size_t index, Target& out) const
{
    std::lock_guard<std::mutex> hold(_targetLock);
    if (index >= _targets.size()) {
        return false;
    }
    out = _targets[index];
    // _redirects may be shorter than _targets, hence its own bounds check. An active redirect
    // replaces the address and forces protocol 1, while certificates, sni and timeouts stay those
    // of the configured entry.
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

// Tries the entries from index 0 upwards and stops at the first that answers, so the best
// reachable one wins. From index 3 the order is 0, 1, 2. Returns -1 when none answers or the link
// is stopping.
int64_t Leaf::scanFailbackCandidates(int64_t currentIndex)
{
    if (currentIndex < 1 || !runningWithNetwork()) {
        return -1;
    }
    const void* self = this;
    for (int64_t i = 0; i < currentIndex && running(); ++i) {
        Target target;
        if (!effectiveTargetAt(static_cast<size_t>(i), target)) {
            continue;
        }
        LOGD(kTag, "{%p} failback probe trying higher-priority cluster index %zd (%s://%s:%d)", self,
             static_cast<ssize_t>(i), protocolName(target.protocol), target.host.c_str(), target.port);
        bool answered = false;
        // A QUIC probe builds its own context and so does not depend on _tlsContext. With that
        // context missing, the other entries are skipped but a QUIC entry further down is still
        // tried.
        if (target.protocol == 2) {
            answered = probeFailbackQuic(target);
        } else if (_tlsContext == nullptr) {
            LOGD(kTag, "{%p} failback TLS probe skipped for index %zd: TLS context is null", self,
                 static_cast<ssize_t>(i));
            continue;
        } else {
            answered = probeFailbackTls(target);
        }
        if (answered) {
            return i;
        }
    }
    return -1;
}

bool Leaf::resolveForProbe(const Target& target, const char* kind, std::vector<sockaddr_storage>& out)
{
    int32_t state = 0;
    // A name that resolved is still given up if the link was stopped or the network went away
    // during the lookup.
    if (!resolveHost(target.host, out, state) || !runningWithNetwork()) {
        LOGD(kTag, "{%p} failback %s probe: host resolve failed or aborted for %s:%d (resolveState=%d)",
             static_cast<void*>(this), kind, target.host.c_str(), target.port, state);
        return false;
    }
    // The entry's port is written into each address in network byte order. Whatever is not AF_INET
    // is treated as IPv6, so resolveHost must deliver those two families and no other.
    for (sockaddr_storage& address : out) {
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(target.port));
        } else {
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(target.port));
        }
    }
    return true;
}

// Reports a handshake that failed or ran out of time. Other outcomes leave no line in the log.
void Leaf::logProbeHandshake(const char* kind, const Target& target, const HandshakeResult& shake)
{
    const std::string queue = withQueue(sslErrorQueueText());
    if (shake.outcome == HandshakeResult::Outcome::failed) {
        LOGD(kTag, "{%p} failback %s probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s)",
             static_cast<void*>(this), kind, target.host.c_str(), target.port, shake.rc, shake.sslError,
             queue.c_str());
    } else if (shake.outcome == HandshakeResult::Outcome::timedOut) {
        LOGD(kTag, "{%p} failback %s probe: SSL_connect timeout for %s:%d after %lums, sslErr=%d%s",
             static_cast<void*>(this), kind, target.host.c_str(), target.port,
             static_cast<unsigned long>(shake.elapsedMs), shake.sslError, queue.c_str());
    }
}

// Tries each resolved address until one passes every check. The socket and the TLS object are
// locals, apart from the live link's _socket and _ssl.
bool Leaf::probeFailbackTls(const Target& target)
{
    if (!runningWithNetwork() || _tlsContext == nullptr) {
        return false;
    }
    const void* self = this;
    const char* host = target.host.c_str();
    const int port = target.port;
    std::vector<sockaddr_storage> addresses;
    if (!resolveForProbe(target, "TLS", addresses)) {
        return false;
    }
    // The limit applies to each address: an entry with three silent addresses and a 5 second
    // timeout can spend 15 seconds in handshakes alone.
    const int64_t limitMs = static_cast<int64_t>(target.connectionTimeoutSecs) * 1000;
    ProbeSocket socket;
    for (const sockaddr_storage& address : addresses) {
        if (!runningWithNetwork()) {
            break;
        }
        socket.close();
        const TcpAttempt attempt = connectTcpSocket(address, target);
        // The descriptor is handed over before the outcome is looked at, so every continue below
        // leaves it to be closed by the next pass or the destructor.
        socket.descriptor = attempt.descriptor;
        if (attempt.outcome == TcpAttempt::Outcome::noSocket) {
            continue;
        }
        if (attempt.outcome == TcpAttempt::Outcome::noPeer) {
            LOGD(kTag, "{%p} failback TLS probe: getpeername failed for %s:%d", self, host, port);
            continue;
        }
        if (attempt.outcome != TcpAttempt::Outcome::connected) {
            LOGD(kTag, "{%p} failback TLS probe: TCP connect did not establish for %s:%d within timeout", self, host,
                 port);
            continue;
        }
        const int descriptor = socket.descriptor;
        TlsObjectStep failed = TlsObjectStep::none;
        SSL* ssl = newTlsObject(_tlsContext, target, descriptor, nullptr, 0, failed);
        if (ssl == nullptr) {
            continue;
        }
        // SSL_shutdown belongs to a connection whose handshake finished; OpenSSL forbids it after
        // a fatal error, hence the flag. SSL_free leaves the descriptor open, and ProbeSocket
        // closes it.
        auto dropSsl = [&ssl](bool shutdown) {
            if (shutdown) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ssl = nullptr;
        };
        // The handshake stays non-blocking: a candidate that accepts and
        // never speaks costs connectionTimeoutSecs, not the link.
        const HandshakeResult shake = handshake(ssl, false, descriptor, limitMs);
        if (shake.outcome != HandshakeResult::Outcome::done) {
            logProbeHandshake("TLS", target, shake);
            dropSsl(false);
            continue;
        }
        if (!peerNamesTarget(ssl, target)) {
            LOGD(kTag, "{%p} failback TLS probe: certificate does not name the entry for %s:%d", self, host, port);
            dropSsl(true);
            continue;
        }
        // Entries other than protocol 1 need no upgrade, but the keying material must be
        // exportable. The bytes themselves are thrown away.
        if (target.protocol != 1) {
            uint8_t material[32];
            if (SSL_export_keying_material(ssl, material, sizeof(material), kExporterLabel, std::strlen(kExporterLabel),
                                           nullptr, 0, 0) != 1) {
                LOGD(kTag, "{%p} failback TLS probe: SSL_export_keying_material failed for %s:%d", self, host, port);
                dropSsl(false);
                continue;
            }
            dropSsl(true);
            LOGD(kTag, "{%p} failback TLS probe handshake OK for %s://%s:%d", self, protocolName(target.protocol),
                 host, port);
            return true;
        }
        // "wss": the upgrade must be granted; a redirect is not an answer.
        const UpgradeAnswer answer = exchangeUpgrade(ssl, descriptor, target);
        // The answer carries the response head and the key that was sent, so the connection can go
        // before the answer is judged.
        dropSsl(true);
        if (answer.outcome == UpgradeAnswer::Outcome::writeFailed) {
            LOGD(kTag, "{%p} failback TLS probe: websocket upgrade write failed for %s:%d", self, host, port);
            continue;
        }
        if (answer.outcome != UpgradeAnswer::Outcome::complete) {
            LOGD(kTag, "{%p} failback TLS probe: websocket upgrade read failed for %s:%d", self, host, port);
            continue;
        }
        std::string failure;
        const Utils::HttpResponse response = Utils::parseHttpHeaders(answer.head);
        // The accept value in the response is derived from the key of this very request, so a
        // canned or cached reply does not pass.
        if (!Utils::verifyWebSocketUpgradeResponse(response, answer.key.c_str(), failure)) {
            LOGD(kTag, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", self, host, port,
                 failure.c_str());
            continue;
        }
        LOGD(kTag, "{%p} failback TLS probe websocket upgrade OK for %s://%s:%d", self, protocolName(target.protocol),
             host, port);
        return true;
    }
    // Also reached when the loop broke off because of a stop or a lost network, with addresses
    // still untried.
    LOGD(kTag, "{%p} failback TLS probe: exhausted resolved addresses for %s:%d without handshake success", self, host,
         port);
    return false;
}

bool Leaf::probeFailbackQuic(const Target& target)
{
    if (!runningWithNetwork() || target.protocol != 2) {
        return false;
    }
    const void* self = this;
    const char* host = target.host.c_str();
    const int port = target.port;
    if (!QuicVn::isQuicAvailable()) {
        LOGD(kTag, "{%p} failback QUIC probe skipped: QUIC is not available in this OpenSSL build", self);
        return false;
    }
    // The context is built for this probe with the entry's own certificates, leaving the link's
    // _quicContext alone. Each return below must free it.
    SSL_CTX* context = QuicVn::createClientCtx();
    if (context == nullptr) {
        LOGD(kTag, "{%p} failback QUIC probe: createClientCtx failed for %s:%d", self, host, port);
        return false;
    }
    std::string error;
    if (!configureEntryContext(context, target, error)) {
        LOGD(kTag, "{%p} failback QUIC probe: %s for %s:%d", self, error.c_str(), host, port);
        SSL_CTX_free(context);
        return false;
    }
    std::vector<sockaddr_storage> addresses;
    if (!resolveForProbe(target, "QUIC", addresses)) {
        SSL_CTX_free(context);
        return false;
    }
    const int64_t limitMs = static_cast<int64_t>(target.connectionTimeoutSecs) * 1000;
    ProbeSocket socket;
    for (const sockaddr_storage& address : addresses) {
        if (!runningWithNetwork()) {
            break;
        }
        socket.close();
        bool connected = false;
        socket.descriptor = openQuicSocket(address, target, connected);
        if (socket.descriptor < 0) {
            continue;
        }
        // openQuicSocket can hand back an open socket whose connect failed, so the descriptor and
        // the flag are checked separately.
        if (!connected) {
            LOGD(kTag, "{%p} failback QUIC probe: UDP connect failed for %s:%d", self, host, port);
            socket.close();
            continue;
        }
        TlsObjectStep failed = TlsObjectStep::none;
        // Unlike the TLS probe this passes the address, since a QUIC object has to be told its
        // initial peer. The idle timeout is passed as 0, where connectQuic passes the link's own.
        SSL* ssl = newTlsObject(context, target, socket.descriptor, &address, 0, failed);
        if (ssl == nullptr) {
            continue;
        }
        const HandshakeResult shake = handshake(ssl, true, socket.descriptor, limitMs);
        if (shake.outcome != HandshakeResult::Outcome::done) {
            logProbeHandshake("QUIC", target, shake);
            SSL_free(ssl);
            continue;
        }
        if (!peerNamesTarget(ssl, target)) {
            LOGD(kTag, "{%p} failback QUIC probe: certificate does not name the entry for %s:%d", self, host, port);
            SSL_free(ssl);
            continue;
        }
        uint8_t material[32];
        // The result is kept so that the object is freed once, ahead of both the failure and the
        // success path.
        const bool exported = SSL_export_keying_material(ssl, material, sizeof(material), kExporterLabel,
                                                         std::strlen(kExporterLabel), nullptr, 0, 0) == 1;
        SSL_free(ssl);
        if (!exported) {
            LOGD(kTag, "{%p} failback QUIC probe: SSL_export_keying_material failed for %s:%d", self, host, port);
            continue;
        }
        socket.close();
        SSL_CTX_free(context);
        LOGD(kTag, "{%p} failback QUIC probe handshake OK for %s://%s:%d", self, protocolName(target.protocol), host,
             port);
        return true;
    }
    socket.close();
    SSL_CTX_free(context);
    LOGD(kTag, "{%p} failback QUIC probe: exhausted resolved addresses for %s:%d without handshake success", self, host,
         port);
    return false;
}
