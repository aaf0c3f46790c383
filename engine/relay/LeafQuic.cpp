// The relay link over QUIC ("leafReader"): the QUIC client context of the
// entry, the connection at one resolved address with its bounded,
// non-blocking handshake, and the link reader's wait on a QUIC object.
//
// The QUIC object is driven without blocking: every pass of the handshake
// waits at most 50 ms, so a stop or a lost network ends the attempt within
// one pass, and a port that swallows datagrams costs connectionTimeoutSecs.
// Once the link is up the writer shares the object; every call on it is
// made under _sslMutex, which is released while waiting on the socket.

#include "engine/relay/Leaf.hpp"

#include "engine/net/QuicVn.hpp"

#include "crypto/Certificates.hpp"
#include "crypto/TlsContext.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Sockets.hpp"
#include "runtime/utils/Time.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace
{
constexpr const char* kExporterLabel = "EXTRACTOR-halcyx-vntls";

std::string withQueue(const std::string& queue)
{
    return queue.empty() ? std::string() : ", openssl=" + queue;
}
} // namespace

bool Leaf::configureEntryContext(SSL_CTX* context, const Target& target, std::string& error)
{
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    if (!Crypto::useCertificateAndKeyOnSslContext(context, target.vantor.certificate, target.vantor.certificateKey,
                                                  error)) {
        return false;
    }
    if (!target.vantor.verifyPeer) {
        return true;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr) {
        error = "SSL_CTX_get_cert_store() failed";
        return false;
    }
    loadCaCertificates(target.vantor, store);
    Crypto::addSystemCaCertificates(store);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    return true;
}

size_t Leaf::loadCaCertificates(const ConfigurationObjects::Vantor& vantor, X509_STORE* store)
{
    size_t count = 0;
    for (const std::string& text : vantor.caCertificates) {
        Crypto::CertificateCollection* certificates =
            Crypto::pemBundleToCertificates(text, Crypto::References::resolve);
        if (certificates == nullptr) {
            LOGE(kTag, "failed to load ca certificate(s) '%s'", text.c_str());
            continue;
        }
        for (X509* certificate : certificates->certificates()) {
            if (store != nullptr) {
                X509_STORE_add_cert(store, certificate);
            }
            ++count;
        }
        Crypto::deleteCertificateCollection(certificates);
    }
    return count;
}

bool Leaf::peerNamesTarget(SSL* ssl, const Target& target) const
{
    // A chain that verifies proves only that a trusted CA issued it, for
    // some name: the name must be the one this link or probe meant to reach.
    if (!target.vantor.verifyPeer) {
        return true;
    }
    const std::string& expected = target.vantor.sni.empty() ? target.host : target.vantor.sni;
    return Crypto::certificateNamesHost(SSL_get0_peer_certificate(ssl), expected);
}

void Leaf::freeTlsObject()
{
    std::lock_guard<std::mutex> hold(_sslMutex);
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
}

void Leaf::freeQuicContext()
{
    std::lock_guard<std::mutex> hold(_sslMutex);
    if (_quicContext != nullptr) {
        SSL_CTX_free(_quicContext);
        _quicContext = nullptr;
    }
}

bool Leaf::prepareQuicContext()
{
    Target target;
    effectiveTarget(target);
    const void* self = this;
    freeQuicContext();
    if (!QuicVn::isQuicAvailable()) {
        LOGE(kTag, "{%p} QUIC is not available in this OpenSSL build", self);
        return false;
    }
    SSL_CTX* context = QuicVn::createClientCtx();
    if (context == nullptr) {
        LOGE(kTag, "{%p} QuicVn::createClientCtx() failed for %s:%d", self, target.host.c_str(), target.port);
        return false;
    }
    std::string error;
    if (!configureEntryContext(context, target, error)) {
        LOGE(kTag, "{%p} %s for QUIC %s:%d", self, error.c_str(), target.host.c_str(), target.port);
        SSL_CTX_free(context);
        return false;
    }
    std::lock_guard<std::mutex> hold(_sslMutex);
    _quicContext = context;
    return true;
}

bool Leaf::connectQuic(const sockaddr_storage& address, const char* addressText)
{
    const void* self = this;
    if (_quicContext == nullptr) {
        return false;
    }
    Target target;
    effectiveTarget(target);
    const std::string where = targetText();
    freeTlsObject();
    closeSocket();

    bool connected = false;
    const int descriptor = openQuicSocket(address, target, connected);
    if (descriptor < 0) {
        LOGE(kTag, "{%p} QUIC UDP socket() failed for %s", self, where.c_str());
        return false;
    }
    if (!connected) {
        LOGE(kTag, "{%p} QUIC UDP connect() failed for %s", self, where.c_str());
        ::close(descriptor);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(_socketLock);
        _socket.store(descriptor);
    }
    const std::string& sni = target.vantor.sni;
    TlsObjectStep failed = TlsObjectStep::none;
    SSL* ssl = newTlsObject(_quicContext, target, descriptor, &address, _quicIdleTimeoutMs, failed);
    auto fail = [&]() {
        freeTlsObject();
        closeSocket();
        _linkConnected.store(false);
        _linkReady.store(false);
        return false;
    };
    switch (failed) {
    case TlsObjectStep::none:
        break;
    case TlsObjectStep::create:
        LOGE(kTag, "{%p} SSL_new() failed for QUIC %s", self, where.c_str());
        closeSocket();
        return false;
    case TlsObjectStep::alpn:
        LOGE(kTag, "{%p} QUIC ALPN setup failed for %s", self, where.c_str());
        return fail();
    case TlsObjectStep::idleTimeout:
        LOGE(kTag, "{%p} QUIC idle timeout of %llu ms refused for %s", self,
             static_cast<unsigned long long>(_quicIdleTimeoutMs), where.c_str());
        return fail();
    case TlsObjectStep::peerAddress:
        LOGE(kTag, "{%p} SSL_set1_initial_peer_addr() failed for %s", self, where.c_str());
        return fail();
    case TlsObjectStep::hostName:
        LOGE(kTag, "{%p} SSL_set_tlsext_host_name() failed for QUIC sni [%s]", self, sni.c_str());
        return fail();
    case TlsObjectStep::descriptor: {
        const std::string queue = withQueue(sslErrorQueueText());
        LOGE(kTag, "{%p} SSL_set_fd() failed for QUIC %s%s", self, where.c_str(), queue.c_str());
        return fail();
    }
    case TlsObjectStep::blocking:
        LOGE(kTag, "{%p} SSL_set_blocking_mode() failed for QUIC %s", self, where.c_str());
        return fail();
    }
    {
        std::lock_guard<std::mutex> hold(_sslMutex);
        _ssl = ssl;
    }

    const HandshakeResult shake =
        handshake(ssl, true, descriptor, static_cast<int64_t>(target.connectionTimeoutSecs) * 1000);
    if (shake.outcome == HandshakeResult::Outcome::failed) {
        const std::string queue = withQueue(sslErrorQueueText());
        LOGE(kTag, "{%p} QUIC SSL_connect() failed for %s, rc=%d, sslErr=%d%s", self, where.c_str(), shake.rc,
             shake.sslError, queue.c_str());
        return fail();
    }
    if (shake.outcome == HandshakeResult::Outcome::timedOut) {
        const std::string queue = withQueue(sslErrorQueueText());
        LOGE(kTag, "{%p} QUIC SSL_connect() timeout for %s after %lums%s", self, where.c_str(),
             static_cast<unsigned long>(shake.elapsedMs), queue.c_str());
        return fail();
    }
    if (shake.outcome != HandshakeResult::Outcome::done) {
        return fail();
    }
    // A QUIC link has no TCP connect: its connect time is the handshake.
    _connectMs = shake.elapsedMs;
    if (SSL_export_keying_material(ssl, _keyingMaterial, sizeof(_keyingMaterial), kExporterLabel,
                                   std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
        _securityError.store(true);
        const std::string queue = withQueue(sslErrorQueueText());
        LOGE(kTag, "{%p} QUIC SSL_export_keying_material() failed for %s%s", self, where.c_str(), queue.c_str());
        return fail();
    }
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer != nullptr) {
        LOGD(kTag, "far-end QUIC certificate:\n%s", Crypto::certificateToText(peer).c_str());
    }
    if (!peerNamesTarget(ssl, target)) {
        LOGE(kTag, "{%p} certificate does not name '%s' for %s", self,
             (sni.empty() ? target.host : sni).c_str(), where.c_str());
        return fail();
    }
    LOGD(kTag, "{%p} connected vn QUIC to %s (%s)", self, where.c_str(), addressText != nullptr ? addressText : "");
    _linkConnected.store(true);
    _linkReady.store(false);
    return true;
}

bool Leaf::quicSocketShutDown() const
{
    // A shut-down TCP socket fails the next read; a shut-down datagram
    // socket fails only QUIC's sends and stays readable for ever, so the
    // reader's waits return at once and the connection looks alive until
    // QUIC makes something of a failed send.  It reports a hang-up, which
    // nothing else on a datagram socket does.
    pollfd state{_socket.load(), 0, 0};
    return state.fd >= 0 && ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
}

int Leaf::driveQuicWhileHeld()
{
    std::lock_guard<std::mutex> hold(_sslMutex);
    if (_ssl == nullptr) {
        return InboundBacklog::kRecheckMs;
    }
    // Takes in what arrived (acknowledgements, the relay's pings) and sends
    // what is due; the stream's data stays in the object's buffers, within
    // the window the relay was given, until the reader reads it.
    SSL_handle_events(_ssl);
    int waitMs = InboundBacklog::kRecheckMs;
    QuicVn::getIoWaitParameters(_ssl, InboundBacklog::kRecheckMs, nullptr, &waitMs, nullptr, nullptr);
    return waitMs;
}

bool Leaf::waitQuicReadable(int timeoutMs, bool& ready)
{
    ready = false;
    int descriptor = -1;
    int waitMs = 0;
    int wantRead = 1;
    int wantWrite = 0;
    {
        std::lock_guard<std::mutex> hold(_sslMutex);
        if (_ssl == nullptr) {
            return false;
        }
        SSL_handle_events(_ssl);
        if (SSL_pending(_ssl) > 0) {
            ready = true;
            return true;
        }
        QuicVn::getIoWaitParameters(_ssl, timeoutMs, &descriptor, &waitMs, &wantRead, &wantWrite);
    }
    QuicVn::waitOnSocket(descriptor, waitMs, wantRead, 0);
    if (!runningWithNetwork()) {
        return false;
    }
    std::lock_guard<std::mutex> hold(_sslMutex);
    if (_ssl == nullptr) {
        return false;
    }
    SSL_handle_events(_ssl);
    // Read either way: a QUIC read that finds nothing says want-read.
    ready = true;
    return true;
}
