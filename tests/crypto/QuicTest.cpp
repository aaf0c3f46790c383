// OpenSSL's QUIC API, which the relay link's QUIC transport is built on, is
// there and works in this build: client and server contexts, a listener, and
// a verified handshake with one stream over loopback UDP.

#include "tests/crypto/CryptoTestSupport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace
{

using CryptoTest::SslContextPtr;
using CryptoTest::SslPtr;

// Closes the socket however the test ends.
struct Socket
{
    // -1 means no socket, the same value udpSocketOnLoopback() returns on failure, so the
    // destructor never closes a descriptor that was not opened.
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// ALPN wire format: a length byte, then that many characters. "corvel-test" has 11, so the byte
// must change with the name. The client offers this list and selectAlpn() matches against it.
const unsigned char kAlpn[] = {11, 'c', 'o', 'r', 'v', 'e', 'l', '-', 't', 'e', 's', 't'};

// Empties this thread's OpenSSL error queue, oldest entry first, one line each, so a second call
// returns only errors raised since. Gives an empty string when nothing is queued.
std::string takeErrors()
{
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += line;
        text += '\n';
    }
    return text;
}

// A self-signed P-256 certificate for "localhost", made in memory.
struct TestIdentity
{
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    TestIdentity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (key == nullptr || cert == nullptr) {
            return;
        }
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour before now to an hour after, so a start time equal to the current
        // second cannot matter.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // The name is copied, so the subject must be filled in before this. Issuer equal to
        // subject is what makes the certificate self-issued.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
        if (san != nullptr) {
            // X509_add_ext() stores a copy, so the extension made here still has to be freed.
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        // Signing comes last because it covers every field set above. It returns the signature's
        // size, or 0 on failure; the certificate is then dropped and nulled, so the tests' null
        // check reports it and the destructor does not free it again.
        if (X509_sign(cert, key, EVP_sha256()) == 0) {
            X509_free(cert);
            cert = nullptr;
        }
    }
    ~TestIdentity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // A copy would hold the same two pointers and free them a second time.
    TestIdentity(const TestIdentity&) = delete;
    TestIdentity& operator=(const TestIdentity&) = delete;
};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*)
{
    unsigned char* chosen = nullptr;
    // With no common protocol the function still sets an output pointer, so only the return value
    // tells a match. On failure the handshake ends with an alert instead of going on without a
    // protocol.
    if (SSL_select_next_proto(&chosen, outLength, kAlpn, sizeof kAlpn, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Returns a non-blocking UDP socket, or -1 with nothing left open. The port stays 0 for bind(), so
// the kernel picks a free one, and getsockname() then writes it into `bound` for the caller.
int udpSocketOnLoopback(sockaddr_in& bound)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    std::memset(&bound, 0, sizeof bound);
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0
        || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tells "try again later" from a real failure. Call it straight after the failed operation, since
// SSL_get_error() also looks at the thread's error queue.
bool wouldBlock(SSL* ssl, int result)
{
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

TEST(QuicTest, ClientAndServerMethodsMakeUsableContexts)
{
    SslContextPtr clientCtx(SSL_CTX_new(OSSL_QUIC_client_method()));
    ASSERT_NE(clientCtx, nullptr) << takeErrors();
    SslPtr client(SSL_new(clientCtx.get()));
    ASSERT_NE(client, nullptr) << takeErrors();
    EXPECT_EQ(SSL_is_quic(client.get()), 1);
    // Unlike most OpenSSL setters, this one returns 0 on success.
    EXPECT_EQ(SSL_set_alpn_protos(client.get(), kAlpn, sizeof kAlpn), 0);
    EXPECT_EQ(SSL_set_blocking_mode(client.get(), 0), 1);

    TestIdentity identity;
    ASSERT_NE(identity.cert, nullptr) << takeErrors();
    SslContextPtr serverCtx(SSL_CTX_new(OSSL_QUIC_server_method()));
    ASSERT_NE(serverCtx, nullptr) << takeErrors();
    EXPECT_EQ(SSL_CTX_use_certificate(serverCtx.get(), identity.cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), identity.key), 1);
    SslPtr listener(SSL_new_listener(serverCtx.get(), 0));
    ASSERT_NE(listener, nullptr) << takeErrors();
    EXPECT_EQ(SSL_is_listener(listener.get()), 1);
}

// Runs both ends on this thread until `done` holds, waiting for datagrams in
// between; false when it never holds within the round limit.
bool pumpUntil(const std::function<bool()>& done, SSL* client, SSL* listener, int clientFd, int serverFd)
{
    // Each wait lasts at most about 5 ms, so 4000 rounds bound the waiting to roughly 20 seconds.
    // The timeout also lets both ends run their QUIC timers when no datagram arrives.
    for (int round = 0; round < 4000; ++round) {
        // `done` is more than a check: the callers' lambdas connect, accept and read in it, so it
        // runs once every round.
        if (done()) {
            return true;
        }
        SSL_handle_events(client);
        SSL_handle_events(listener);
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
        ::poll(fds, 2, 5);
    }
    // The last round's events may have completed the work, so ask once more.
    return done();
}

TEST(QuicTest, LoopbackHandshakeCarriesAStream)
{
    TestIdentity identity;
    ASSERT_NE(identity.cert, nullptr) << takeErrors();

    sockaddr_in serverAddress{};
    sockaddr_in clientAddress{};
    // Declared before the SSL objects, so the descriptors are closed only after those using them
    // are gone.
    Socket serverSocket{udpSocketOnLoopback(serverAddress)};
    Socket clientSocket{udpSocketOnLoopback(clientAddress)};
    ASSERT_GE(serverSocket.fd, 0);
    ASSERT_GE(clientSocket.fd, 0);

    SslContextPtr serverCtx(SSL_CTX_new(OSSL_QUIC_server_method()));
    ASSERT_NE(serverCtx, nullptr) << takeErrors();
    ASSERT_EQ(SSL_CTX_use_certificate(serverCtx.get(), identity.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), identity.key), 1);
    SSL_CTX_set_alpn_select_cb(serverCtx.get(), selectAlpn, nullptr);
    SslPtr listener(SSL_new_listener(serverCtx.get(), 0));
    ASSERT_NE(listener, nullptr) << takeErrors();
    ASSERT_EQ(SSL_set_fd(listener.get(), serverSocket.fd), 1);
    ASSERT_EQ(SSL_set_blocking_mode(listener.get(), 0), 1);
    ASSERT_EQ(SSL_listen(listener.get()), 1) << takeErrors();

    // The client trusts exactly the server's certificate and checks its name.
    SslContextPtr clientCtx(SSL_CTX_new(OSSL_QUIC_client_method()));
    ASSERT_NE(clientCtx, nullptr) << takeErrors();
    SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), identity.cert), 1);
    SslPtr client(SSL_new(clientCtx.get()));
    ASSERT_NE(client, nullptr) << takeErrors();
    ASSERT_EQ(SSL_set_fd(client.get(), clientSocket.fd), 1);
    ASSERT_EQ(SSL_set_blocking_mode(client.get(), 0), 1);
    ASSERT_EQ(SSL_set_alpn_protos(client.get(), kAlpn, sizeof kAlpn), 0);
    // This sends the name to the server; SSL_set1_host() below is what makes verification compare
    // it with the certificate's "DNS:localhost".
    ASSERT_EQ(SSL_set_tlsext_host_name(client.get(), "localhost"), 1);
    ASSERT_EQ(SSL_set1_host(client.get(), "localhost"), 1);
    std::unique_ptr<BIO_ADDR, decltype(&BIO_ADDR_free)> peer(BIO_ADDR_new(), BIO_ADDR_free);
    // The port is expected in network byte order, which is how sin_port already holds it.
    ASSERT_EQ(BIO_ADDR_rawmake(peer.get(), AF_INET, &serverAddress.sin_addr, sizeof serverAddress.sin_addr,
                               serverAddress.sin_port),
              1);
    // The client's UDP socket is never connected, so the connection has to be told where to send
    // its first datagram.
    ASSERT_EQ(SSL_set1_initial_peer_addr(client.get(), peer.get()), 1);

    auto pump = [&](const std::function<bool()>& done) {
        return pumpUntil(done, client.get(), listener.get(), clientSocket.fd, serverSocket.fd);
    };

    SslPtr connection;
    bool clientConnected = false;
    bool failed = false;
    bool handshaken = pump([&] {
        if (!clientConnected) {
            int result = SSL_connect(client.get());
            clientConnected = result == 1;
            // Latched, and it also ends the pump early, so a hard error does not use up every
            // round. That is why the assertion below tests `failed` as well as `handshaken`.
            failed = failed || (result != 1 && !wouldBlock(client.get(), result));
        }
        if (connection == nullptr) {
            // Gives null while no connection is waiting, so the next round simply tries again.
            connection.reset(SSL_accept_connection(listener.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK));
        }
        return failed || (clientConnected && connection != nullptr);
    });
    ASSERT_TRUE(handshaken && !failed) << takeErrors();
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
    EXPECT_STREQ(SSL_get_version(client.get()), "QUICv1");
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(client.get(), &alpn, &alpnLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLength), "corvel-test");

    // The client opens a stream by writing to its default stream; the server
    // accepts it, reads the request and answers on it.
    size_t written = 0;
    ASSERT_EQ(SSL_write_ex(client.get(), "ping", 4, &written), 1) << takeErrors();
    ASSERT_EQ(written, 4u);
    ASSERT_EQ(SSL_set_blocking_mode(connection.get(), 0), 1);
    SslPtr stream;
    std::string request;
    ASSERT_TRUE(pump([&] {
        // pumpUntil() drives only the client and the listener; the accepted connection is driven
        // here.
        SSL_handle_events(connection.get());
        if (stream == nullptr) {
            stream.reset(SSL_accept_stream(connection.get(), SSL_ACCEPT_STREAM_NO_BLOCK));
        }
        char buffer[16];
        size_t count = 0;
        if (stream != nullptr && SSL_read_ex(stream.get(), buffer, sizeof buffer, &count) == 1) {
            // A stream keeps no message boundaries: "ping" could arrive as "pi" and "ng", so the
            // pieces are gathered until 4 bytes are there.
            request.append(buffer, count);
        }
        return request.size() >= 4;
    })) << takeErrors();
    EXPECT_EQ(request, "ping");

    ASSERT_EQ(SSL_write_ex(stream.get(), "pong", 4, &written), 1) << takeErrors();
    std::string answer;
    ASSERT_TRUE(pump([&] {
        SSL_handle_events(connection.get());
        char buffer[16];
        size_t count = 0;
        // The answer comes back on the client's default stream, so it is read through the
        // connection object itself.
        if (SSL_read_ex(client.get(), buffer, sizeof buffer, &count) == 1) {
            answer.append(buffer, count);
        }
        return answer.size() >= 4;
    })) << takeErrors();
    EXPECT_EQ(answer, "pong");
    // Reads that found no data yet may have left entries in the queue; clearing them keeps them
    // out of later error texts on this thread.
    ERR_clear_error();

    // Streams and connections go before the objects they belong to.
    stream.reset();
    connection.reset();
    client.reset();
    listener.reset();
}

} // namespace
