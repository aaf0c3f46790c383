/*
 * Prepares the pieces of a QUIC connection (contexts, the ALPN list, a UDP socket, the peer's
 * address) and provides the wait between its steps. Client and server use the same one-entry ALPN
 * list, the client to offer it and the server to select from it. waitForIo asks
 * getIoWaitParameters what to wait for and how long, then blocks in waitOnSocket. It processes no
 * QUIC events itself, so the caller must drive the connection after each wait.
 */
#include "engine/net/QuicVn.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "crypto/TlsContext.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Sockets.hpp"

namespace
{

const char* kTag = "QuicVn";

// The id has 13 characters, so bytes[0] is 13 and length is 14. The array needs no extra room,
// since sizeof(kAlpnId) counts the terminator whose place the length byte takes.
struct AlpnList
{
    AlpnList()
    {
        const size_t n = sizeof(QuicVn::kAlpnId) - 1;
        bytes[0] = static_cast<unsigned char>(n);
        std::memcpy(bytes + 1, QuicVn::kAlpnId, n);
        length = static_cast<int>(n + 1);
    }
    unsigned char bytes[sizeof(QuicVn::kAlpnId)];
    int length;
};

const AlpnList& alpnList()
{
    // A function-local static is built once even when threads race to the first call, so readers
    // need no lock.
    static const AlpnList list;
    return list;
}

} // namespace

namespace QuicVn
{

bool isQuicAvailable() { return OSSL_QUIC_client_method() != nullptr && OSSL_QUIC_server_method() != nullptr; }

SSL_CTX* createClientCtx()
{
    if (!isQuicAvailable()) {
        LOGE(kTag, "OSSL_QUIC_client_method() is not available");
        return nullptr;
    }
    SSL_CTX* ctx = Crypto::newSslContext(OSSL_QUIC_client_method());
    if (ctx == nullptr) {
        LOGE(kTag, "createSslCtx(OSSL_QUIC_client_method) failed");
    }
    return ctx;
}

SSL_CTX* createServerCtx()
{
    if (!isQuicAvailable()) {
        LOGE(kTag, "OSSL_QUIC_server_method() is not available");
        return nullptr;
    }
    SSL_CTX* ctx = Crypto::newSslContext(OSSL_QUIC_server_method());
    if (ctx == nullptr) {
        LOGE(kTag, "createSslCtx(OSSL_QUIC_server_method) failed");
        return nullptr;
    }
    // A server context picks a protocol only through this callback, and QUIC requires one to be
    // agreed.
    installServerAlpnSelect(ctx);
    return ctx;
}

const unsigned char* getAlpnProtocols(int* length)
{
    const AlpnList& list = alpnList();
    if (length != nullptr) {
        *length = list.length;
    }
    return list.bytes;
}

bool setClientAlpn(SSL* ssl)
{
    if (ssl == nullptr) {
        return false;
    }
    int length = 0;
    const unsigned char* list = getAlpnProtocols(&length);
    // This library call returns 0 for success, the reverse of most of its siblings.
    return SSL_set_alpn_protos(ssl, list, static_cast<unsigned int>(length)) == 0;
}

int alpnSelectCallback(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                       unsigned int inLength, void*)
{
    int length = 0;
    const unsigned char* list = getAlpnProtocols(&length);
    unsigned char* selected = nullptr;
    // The library's signature takes non-const output; it only points into
    // one of the two lists.
    if (SSL_select_next_proto(&selected, outLength, list, static_cast<unsigned int>(length), in, inLength) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

bool installServerAlpnSelect(SSL_CTX* ctx)
{
    if (ctx == nullptr) {
        return false;
    }
    SSL_CTX_set_alpn_select_cb(ctx, &alpnSelectCallback, nullptr);
    return true;
}

int createUdpSocket(int family)
{
    const int descriptor = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor >= 0) {
        Utils::setReuseAddress(descriptor, true);
        Utils::setSocketNoSigPipe(descriptor);
    }
    return descriptor;
}

bool connectUdpSocket(int descriptor, const sockaddr* address)
{
    if (descriptor == -1 || address == nullptr) {
        return false;
    }
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Connecting a UDP socket sends nothing; it fixes the peer, and the kernel then delivers only
    // datagrams from that address.
    return ::connect(descriptor, address, length) == 0;
}

void setSocketTtl(int descriptor, int ttl) { Utils::setSocketTtl(descriptor, ttl > 0 ? ttl : 64); }

bool setInitialPeerAddress(SSL* ssl, const sockaddr* address)
{
    if (ssl == nullptr || address == nullptr) {
        return false;
    }
    BIO_ADDR* peer = nullptr;
    int ok = 0;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        peer = BIO_ADDR_new();
        // The port is passed as it stands because the library expects network byte order, which
        // the socket address already uses.
        ok = peer != nullptr && BIO_ADDR_rawmake(peer, AF_INET, &v4->sin_addr, sizeof(v4->sin_addr), v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        peer = BIO_ADDR_new();
        ok = peer != nullptr &&
             BIO_ADDR_rawmake(peer, AF_INET6, &v6->sin6_addr, sizeof(v6->sin6_addr), v6->sin6_port);
    } else {
        return false;
    }
    // The set1 call stores its own copy, so peer is freed on success and failure alike; freeing
    // null does nothing.
    const bool set = ok != 0 && SSL_set1_initial_peer_addr(ssl, peer) == 1;
    BIO_ADDR_free(peer);
    return set;
}

void getIoWaitParameters(SSL* ssl, int boundMs, int* descriptor, int* timeoutMs, int* wantRead, int* wantWrite)
{
    int timeout = std::max(boundMs, 0);
    if (ssl == nullptr) {
        if (descriptor != nullptr) {
            *descriptor = -1;
        }
        if (timeoutMs != nullptr) {
            *timeoutMs = timeout;
        }
        if (wantRead != nullptr) {
            *wantRead = 1;
        }
        if (wantWrite != nullptr) {
            *wantWrite = 0;
        }
        return;
    }
    timeval next{};
    int infinite = 1;
    if (SSL_get_event_timeout(ssl, &next, &infinite) == 1 && infinite == 0) {
        // With a bound of 500 ms, a timer due in 0.12 s gives 120 and one due in 2 s gives 500.
        // Parts of a millisecond are cut off: 1999 microseconds give 1, and 900 give 0.
        const long long ms = static_cast<long long>(next.tv_sec) * 1000 + next.tv_usec / 1000;
        timeout = static_cast<int>(std::min<long long>(timeout, std::max<long long>(ms, 0)));
    }
    const int r = SSL_net_read_desired(ssl);
    const int w = SSL_net_write_desired(ssl);
    // Without a descriptor the library answers -1, which makes waitOnSocket sleep instead of poll.
    if (descriptor != nullptr) {
        *descriptor = SSL_get_fd(ssl);
    }
    if (timeoutMs != nullptr) {
        *timeoutMs = timeout;
    }
    if (wantRead != nullptr) {
        *wantRead = (r != 0 || w != 0) ? r : 1;
    }
    if (wantWrite != nullptr) {
        *wantWrite = w;
    }
}

// A signal may end the wait early; that is harmless because the caller looks at the connection
// again anyway.
void waitForSocket(int descriptor, int ms, int wantRead, int wantWrite)
{
    // poll, not select: select is undefined for descriptors of 1024 and up.
    pollfd watched{descriptor, static_cast<short>((wantRead != 0 ? POLLIN : 0) | (wantWrite != 0 ? POLLOUT : 0)), 0};
    (void)::poll(&watched, 1, ms);
}

void waitOnSocket(int descriptor, int ms, int wantRead, int wantWrite)
{
    if (ms <= 0) {
        return;
    }
    if (descriptor >= 0) {
        waitForSocket(descriptor, ms, wantRead, wantWrite);
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept rest back into left, so
    // resuming after a signal does not lengthen the total.
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool waitForIo(SSL* ssl, int boundMs)
{
    if (ssl == nullptr) {
        return false;
    }
    int descriptor = -1;
    int timeout = 0;
    int wantRead = 0;
    int wantWrite = 0;
    getIoWaitParameters(ssl, boundMs, &descriptor, &timeout, &wantRead, &wantWrite);
    // Either the bound is 0 or a QUIC timer is due, so the caller must get to its event handling
    // without blocking.
    if (timeout == 0) {
        return true;
    }
    waitOnSocket(descriptor, timeout, wantRead, wantWrite);
    return true;
}

} // namespace QuicVn
