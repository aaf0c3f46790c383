// The connect steps of the relay link ("leafReader"), shared by the link's
// own set-up and the failback probes: the TCP socket and its bounded
// connect, the TLS or QUIC object for the entry, the bounded handshake and
// the WebSocket upgrade exchange.  A probe connects the way the link would,
// so a candidate that answers a probe is one the link can use; each caller
// keeps its own log lines and its own reaction to a failed step.
//
// Every step is non-blocking and bounded by the entry's
// connectionTimeoutSecs, and every wait is at most 100 ms (50 ms for a QUIC
// handshake pass) and watches the running flag and the network.

#include "engine/relay/Leaf.hpp"

#include "engine/net/QuicVn.hpp"
#include "engine/net/SslIo.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include "crypto/Digests.hpp"
#include "runtime/utils/Base64.hpp"
#include "runtime/utils/Sockets.hpp"
#include "runtime/utils/Time.hpp"

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>

namespace
{
constexpr int kStepMs = 100;
constexpr int kQuicHandshakeWaitMs = 50;

// Every relay message is one write of its own and the link's traffic is
// speech: Nagle's wait would hold a message whenever one before it is not
// yet acknowledged, and a relay that delays its acknowledgements would make
// the first packets of every talk spurt late by that delay.
void setNoDelay(int descriptor)
{
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}
} // namespace

Leaf::TcpAttempt Leaf::connectTcpSocket(const sockaddr_storage& address, const Target& target)
{
    TcpAttempt attempt;
    // Close-on-exec: the daemon runs status commands, and one that inherited
    // the link would hold the connection open at the relay after the link
    // dropped it, for as long as the command runs.
    attempt.descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (attempt.descriptor < 0) {
        attempt.outcome = TcpAttempt::Outcome::noSocket;
        attempt.error = errno;
        return attempt;
    }
    const int descriptor = attempt.descriptor;
    if (target.vantor.tcpTxOptions.ttl > 0) {
        Utils::setSocketTtl(descriptor, target.vantor.tcpTxOptions.ttl);
    }
    Utils::setSocketQos(descriptor, target.vantor.tcpTxOptions.priority);
    Utils::setReuseAddress(descriptor, true);
    Utils::setSocketNoSigPipe(descriptor);
    setNoDelay(descriptor);
    Utils::setBlocking(descriptor, false);

    const int64_t start = Utils::steadyNowMs();
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int rc = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length);
    bool connected = rc == 0;
    if (rc != 0 && errno != EINPROGRESS) {
        attempt.outcome = TcpAttempt::Outcome::failed;
        attempt.error = errno;
    }
    const int64_t limitMs = static_cast<int64_t>(target.connectionTimeoutSecs) * 1000;
    while (!connected && attempt.outcome == TcpAttempt::Outcome::connected && runningWithNetwork()) {
        if (Utils::steadyNowMs() - start >= limitMs) {
            attempt.outcome = TcpAttempt::Outcome::timedOut;
            break;
        }
        pollfd wait{descriptor, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, kStepMs);
        if (ready == 1 && runningWithNetwork()) {
            int error = 0;
            socklen_t size = sizeof(error);
            ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0 || (wait.revents & (POLLERR | POLLHUP)) != 0) {
                attempt.outcome = TcpAttempt::Outcome::refused;
                attempt.error = error;
            } else {
                connected = true;
            }
        }
    }
    attempt.elapsedMs = Utils::steadyNowMs() - start;
    if (attempt.outcome != TcpAttempt::Outcome::connected) {
        return attempt;
    }
    if (!connected || !runningWithNetwork()) {
        attempt.outcome = TcpAttempt::Outcome::stopped;
        return attempt;
    }
    // A refused connect can still look writable: the peer's name shows it.
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        attempt.outcome = TcpAttempt::Outcome::noPeer;
        attempt.error = errno;
    }
    return attempt;
}

int Leaf::openQuicSocket(const sockaddr_storage& address, const Target& target, bool& connected)
{
    connected = false;
    const int descriptor = QuicVn::createUdpSocket(address.ss_family);
    if (descriptor < 0) {
        return -1;
    }
    QuicVn::setSocketTtl(descriptor, target.vantor.tcpTxOptions.ttl);
    Utils::setSocketQos(descriptor, target.vantor.tcpTxOptions.priority);
    connected = QuicVn::connectUdpSocket(descriptor, reinterpret_cast<const sockaddr*>(&address));
    return descriptor;
}

SSL* Leaf::newTlsObject(SSL_CTX* context, const Target& target, int descriptor, const sockaddr_storage* quicPeer,
                        uint64_t quicIdleTimeoutMs, TlsObjectStep& failed)
{
    failed = TlsObjectStep::create;
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) {
        return nullptr;
    }
    auto fail = [ssl, &failed](TlsObjectStep step) -> SSL* {
        failed = step;
        SSL_free(ssl);
        return nullptr;
    };
    if (quicPeer != nullptr) {
        if (!QuicVn::setClientAlpn(ssl)) {
            return fail(TlsObjectStep::alpn);
        }
        if (quicIdleTimeoutMs > 0 &&
            SSL_set_feature_request_uint(ssl, SSL_VALUE_QUIC_IDLE_TIMEOUT, quicIdleTimeoutMs) != 1) {
            return fail(TlsObjectStep::idleTimeout);
        }
        if (!QuicVn::setInitialPeerAddress(ssl, reinterpret_cast<const sockaddr*>(quicPeer))) {
            return fail(TlsObjectStep::peerAddress);
        }
    }
    const std::string& sni = target.vantor.sni;
    if (!sni.empty() && SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1) {
        return fail(TlsObjectStep::hostName);
    }
    if (SSL_set_fd(ssl, descriptor) != 1) {
        return fail(TlsObjectStep::descriptor);
    }
    if (quicPeer != nullptr && SSL_set_blocking_mode(ssl, 0) != 1) {
        return fail(TlsObjectStep::blocking);
    }
    failed = TlsObjectStep::none;
    return ssl;
}

Leaf::HandshakeResult Leaf::handshake(SSL* ssl, bool quic, int descriptor, int64_t limitMs)
{
    HandshakeResult out;
    const int64_t start = Utils::steadyNowMs();
    if (!runningWithNetwork()) {
        out.outcome = HandshakeResult::Outcome::stopped;
        return out;
    }
    if (quic) {
        SSL_handle_events(ssl);
    }
    bool timedOut = false;
    const SslIo::Result last = SslIo::retry(
        ssl, nullptr, [ssl] { return SSL_connect(ssl); },
        [&](const SslIo::Result& wanted) {
            const int64_t elapsed = Utils::steadyNowMs() - start;
            if (elapsed >= limitMs) {
                timedOut = true;
                out.elapsedMs = elapsed;
                return false;
            }
            if (quic) {
                QuicVn::waitForIo(ssl, kQuicHandshakeWaitMs);
            } else {
                SslIo::waitOnSocket(descriptor, wanted, static_cast<int>(std::min<int64_t>(kStepMs, limitMs - elapsed)));
            }
            if (!runningWithNetwork()) {
                return false;
            }
            if (quic) {
                SSL_handle_events(ssl);
            }
            return true;
        });
    out.rc = last.rc;
    out.sslError = last.error;
    if (!timedOut) {
        out.elapsedMs = Utils::steadyNowMs() - start;
    }
    if (last.rc == 1) {
        out.outcome = HandshakeResult::Outcome::done;
    } else if (!last.wantsIo()) {
        out.outcome = HandshakeResult::Outcome::failed;
    } else {
        out.outcome = timedOut ? HandshakeResult::Outcome::timedOut : HandshakeResult::Outcome::stopped;
    }
    return out;
}

Leaf::UpgradeAnswer Leaf::exchangeUpgrade(SSL* ssl, int descriptor, const Target& target)
{
    UpgradeAnswer answer;
    uint8_t random[16];
    Crypto::getRandomBytes(random, sizeof(random));
    answer.key = Utils::base64Encode(random, sizeof(random));
    const std::string request = ProtocolUtils::webSocketUpgradeRequest(target.host, target.port, target.path,
                                                                       answer.key, target.additionalProtocols);
    const int64_t start = Utils::steadyNowMs();
    const int64_t limitMs = static_cast<int64_t>(target.connectionTimeoutSecs) * 1000;
    auto waitFor = [&](const SslIo::Result& wanted) {
        const int64_t left = limitMs - (Utils::steadyNowMs() - start);
        if (left <= 0 || !runningWithNetwork()) {
            return false;
        }
        SslIo::waitOnSocket(descriptor, wanted, static_cast<int>(std::min<int64_t>(kStepMs, left)));
        return runningWithNetwork();
    };
    size_t sent = 0;
    while (sent < request.size()) {
        const SslIo::Result written = SslIo::retry(
            ssl, nullptr,
            [&] { return SSL_write(ssl, request.data() + sent, static_cast<int>(request.size() - sent)); }, waitFor);
        if (written.rc <= 0) {
            answer.outcome = UpgradeAnswer::Outcome::writeFailed;
            answer.sslError = written.error;
            return answer;
        }
        sent += static_cast<size_t>(written.rc);
    }
    ProtocolUtils::UpgradeHeadReader head;
    ProtocolUtils::UpgradeHeadReader::Step step = ProtocolUtils::UpgradeHeadReader::Step::needMore;
    uint8_t chunk[ProtocolUtils::kMaxUpgradeHeadBytes];
    while (step == ProtocolUtils::UpgradeHeadReader::Step::needMore) {
        const SslIo::Result read =
            SslIo::retry(ssl, nullptr, [&] { return SSL_read(ssl, chunk, sizeof(chunk)); }, waitFor);
        if (read.rc <= 0) {
            answer.outcome = read.wantsIo() ? UpgradeAnswer::Outcome::noAnswer : UpgradeAnswer::Outcome::readFailed;
            answer.sslError = read.error;
            return answer;
        }
        step = head.append(std::span<const uint8_t>(chunk, static_cast<size_t>(read.rc)));
    }
    switch (step) {
    case ProtocolUtils::UpgradeHeadReader::Step::complete:
        answer.outcome = UpgradeAnswer::Outcome::complete;
        answer.head.assign(head.head());
        answer.rest.assign(head.rest().begin(), head.rest().end());
        break;
    case ProtocolUtils::UpgradeHeadReader::Step::tooLong:
        answer.outcome = UpgradeAnswer::Outcome::tooLong;
        break;
    default:
        answer.outcome = UpgradeAnswer::Outcome::malformed;
        break;
    }
    return answer;
}
