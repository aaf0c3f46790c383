// TLS contexts against the openssl command line as the peer (s_server and
// s_client: TLS 1.2 and 1.3, with and without a client certificate, chains,
// wrong CAs, FIPS mode), certificate and PKCS#12 loading, the lenient
// verification, and OpenSSL's error queue.

#include "crypto/CryptoSetup.hpp"
#include "crypto/FipsModule.h"
#include "crypto/TlsContext.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Exercises the project's TLS context functions by real loopback handshakes against the openssl
// command line, and its certificate checks by calling them directly. The fixture issues two small
// hierarchies, root with intermediate, server and client beneath it, and a stranger CA with its
// own client, and writes them to files that the openssl processes read. For client tests
// OpensslServer spawns the peer and fetchStatusPage drives the handshake and reads the page. For
// server tests serveOnce accepts in a thread while s_client runs in the foreground. FIPS cases run
// in separate processes because that mode lasts for the life of a process.
extern char** environ;

namespace
{

using CryptoTest::CapturingLogger;
using CryptoTest::CertificateSpec;
using CryptoTest::inFreshProcess;
using CryptoTest::KeyKind;
using CryptoTest::SslContextPtr;
using CryptoTest::writeFile;
using CryptoTest::X509Ptr;

// Every wait on a peer gives up after this long; only a broken peer gets
// near it.
constexpr int kPeerTimeoutSecs = 20;

// A certificate authority, or a leaf, with its PEM texts and files.
struct Party
{
    // Owned here and released with the Party. Issuing another party only borrows this pointer and
    // the key through makeParty's issuer argument, so the issuer must still exist while that call
    // runs.
    X509Ptr certificate;
    // Borrowed from CryptoTest::testKey: Party has no destructor of its own and never releases it,
    // so two parties made with the same key index would refer to the same test key.
    EVP_PKEY* key = nullptr;
    std::string certificatePem;
    std::string keyPem;
    std::string certificateFile;
    std::string keyFile;
};

// openssl s_server on an ephemeral loopback port, serving one connection
// with its status page (-www).
class OpensslServer
{
public:
    // Builds the command line, spawns the peer with its output on a pipe, and reads that pipe
    // until the peer names the port it got. False means no usable peer. The object can then simply
    // be destroyed, since the destructor copes with a start that stopped half way.
    bool start(const std::vector<std::string>& options)
    {
        int output[2];
        if (::pipe(output) != 0) {
            return false;
        }
        // Port 0 lets the kernel choose a free port, so parallel test runs do not collide. With
        // -naccept 1 the process serves a single connection, which is why each handshake in the
        // tests needs a new OpensslServer.
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-www"};
        args.insert(args.end(), options.begin(), options.end());
        // argv holds pointers into the strings of args, so args must not grow or change between
        // here and the spawn. The list has to end in a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets an empty stdin, and both stdout and stderr on the pipe, so the ACCEPT
        // line is found on either stream. The child drops the read end, which only the parent
        // uses.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        int spawned = ::posix_spawnp(&_pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // The write end is closed in the parent so that read reports end of file once the peer is
        // gone. The read end stays open until destruction, because a peer printing into a pipe
        // without a reader would be killed by SIGPIPE.
        _output = output[0];
        // posix_spawnp returns the error number itself and leaves the pid unspecified on failure.
        // Resetting it to -1 keeps the destructor from signalling some unrelated process.
        if (spawned != 0) {
            _pid = -1;
            return false;
        }
        // "ACCEPT 127.0.0.1:<port>" once it listens.
        std::string text;
        // While "ACCEPT" has not arrived the inner find gives npos, and a search starting at npos
        // also gives npos, so the loop goes on. It ends only when the whole ACCEPT line is in,
        // newline included, so a port split over two reads is not cut short.
        while (text.find('\n', text.find("ACCEPT")) == std::string::npos) {
            pollfd readable = {_output, POLLIN, 0};
            char buffer[256];
            // A timeout and a poll error both become -1, and end of file is 0. The single test
            // below therefore covers a silent peer and one that exited early, for instance over an
            // option it rejects. The time limit applies to each wait, not to the loop as a whole.
            ssize_t got = ::poll(&readable, 1, kPeerTimeoutSecs * 1000) == 1 ? ::read(_output, buffer, sizeof buffer)
                                                                               : -1;
            if (got <= 0) {
                return false;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        size_t colon = text.find(':', text.find("ACCEPT"));
        _port = std::atoi(text.c_str() + colon + 1);
        return _port > 0;
    }

    ~OpensslServer()
    {
        // The guard matters because kill with -1 would signal every process the user may signal.
        // SIGKILL cannot be ignored, so the waitpid that reaps the child does not hang. A peer
        // that already exited remains a zombie until then, so its pid cannot have been reused.
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_output >= 0) {
            ::close(_output);
        }
    }

    int port() const { return _port; }

private:
    pid_t _pid = -1;
    int _output = -1;
    int _port = 0;
};

// Returns a connected blocking socket that the caller must close, or -1. The timeouts are set
// before connecting because on Linux the send timeout also bounds connect itself. Later they make
// a stalled SSL_read or SSL_write fail instead of blocking the test.
int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout = {kPeerTimeoutSecs, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Outcome
{
    // The client's own view of the handshake. It can be true while served is false, because a TLS
    // 1.3 client finishes before the server has judged its certificate.
    bool handshake = false;
    // The server's status page arrived: the server accepted us too.
    bool served = false;
    std::string version;
    // Starts at -1, which differs from X509_V_OK (0), so a connection that was never made cannot
    // pass for a successful verification.
    long verifyResult = -1;
    std::string page;
};

// One request to s_server's status page over a client context.
Outcome fetchStatusPage(SSL_CTX* context, int port)
{
    Outcome outcome;
    int fd = connectLoopback(port);
    if (fd < 0) {
        return outcome;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // The verify result is read whether or not the handshake succeeded, since the tests with an
    // untrusted CA check exactly why it failed.
    outcome.handshake = SSL_connect(ssl) == 1;
    outcome.verifyResult = SSL_get_verify_result(ssl);
    if (outcome.handshake) {
        outcome.version = SSL_get_version(ssl);
        // An HTTP/1.0 request without further headers makes the server close after its reply, so
        // reading until SSL_read stops yields the whole page. The length leaves out the string's
        // terminating zero.
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        if (SSL_write(ssl, request, sizeof request - 1) > 0) {
            char buffer[4096];
            int got;
            // The loop also ends on an alert or a timeout. When a TLS 1.3 server rejects the
            // client certificate, the first read fails here, the page stays empty and served stays
            // false.
            while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                outcome.page.append(buffer, static_cast<size_t>(got));
            }
        }
        outcome.served = outcome.page.starts_with("HTTP/1.0 200 ok");
    }
    // A refused handshake leaves entries in this thread's error queue, which would mislead later
    // OpenSSL calls and the tests that expect an empty queue. SSL_set_fd does not hand over the
    // descriptor, so it is closed separately after SSL_free.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return outcome;
}

class TlsContextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }

    // Issues one certificate and writes it and its key as PEM files for the openssl processes.
    // Without an issuer the certificate is self-signed, as root is. The key index selects the key
    // and also the serial, so index 10 gives 0x300A; distinct indexes keep the serials apart under
    // one issuer. A negative notAfterSecs yields an expired certificate.
    Party makeParty(const std::string& name, int keyIndex, bool ca, const Party* issuer, long notAfterSecs = 86400)
    {
        Party party;
        CertificateSpec spec;
        spec.subject = {{"O", "Corvel test"}, {"CN", name}};
        spec.key = CryptoTest::testKey(KeyKind::ecP256, keyIndex);
        spec.ca = ca;
        spec.serial = 0x3000 + static_cast<uint64_t>(keyIndex);
        spec.notAfterOffsetSecs = notAfterSecs;
        if (issuer != nullptr) {
            spec.issuer = issuer->certificate.get();
            spec.issuerKey = issuer->key;
        }
        party.certificate.reset(CryptoTest::makeCertificate(spec));
        party.key = spec.key;
        party.certificatePem = CryptoTest::certificatePem(party.certificate.get());
        party.keyPem = CryptoTest::privateKeyPem(party.key);
        party.certificateFile = dir.file(name + ".pem");
        party.keyFile = dir.file(name + ".key");
        writeFile(party.certificateFile, party.certificatePem);
        writeFile(party.keyFile, party.keyPem);
        return party;
    }

    // A client context that trusts `ca` and, when given, presents `identity`.
    SslContextPtr clientContext(const Party& ca, const Party* identity)
    {
        // The store takes its own reference to the CA, so the context does not depend on the
        // Party's lifetime. SSL_VERIFY_PEER makes a client abort when the server's chain fails.
        // Without it, the rows with an untrusted CA would complete the handshake.
        SslContextPtr context(Crypto::newSslContext(TLS_client_method()));
        EXPECT_NE(context, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca.certificate.get());
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        if (identity != nullptr) {
            std::string error;
            EXPECT_TRUE(Crypto::useCertificateAndKeyOnSslContext(context.get(), identity->certificatePem,
                                                                 identity->keyPem, error))
                << error;
        }
        return context;
    }

    // Members are initialized in the order they are declared, and these depend on it: makeParty
    // writes into dir, so dir comes first, and each issuer must come before the parties it signs.
    // Indexes 10 to 15 are taken here; tests that issue more certificates use 16 and up.
    TestSupport::TempDir dir;
    Party root = makeParty("root", 10, true, nullptr);
    Party intermediate = makeParty("intermediate", 11, true, &root);
    Party server = makeParty("server", 12, false, &intermediate);
    Party client = makeParty("client", 13, false, &root);
    Party strangerCa = makeParty("stranger-ca", 14, true, nullptr);
    Party strangerClient = makeParty("stranger-client", 15, false, &strangerCa);
};

// Each row starts a new s_server and compares what the client saw with what the server let
// through. The two must be told apart: a missing required certificate fails the handshake itself
// in TLS 1.2, but in TLS 1.3 shows only as a missing page.
TEST_F(TlsContextTest, ClientHandshakesWithOpensslServer)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    struct Case
    {
        const char* name;
        const char* protocol;
        // s_server: "" (no client certificate asked), "-verify" (asked),
        // "-Verify" (required).
        const char* clientAuth;
        // This takes precedence over presentStranger when the identity is chosen, and no row sets
        // both. With neither set the client context carries no certificate.
        bool presentCertificate;
        bool trustStranger;
        bool presentStranger;
        bool expectHandshake;
        bool expectServed;
        const char* expectVersion;
    };
    const Case cases[] = {
        {"1.3 without client certificate", "-tls1_3", "", false, false, false, true, true, "TLSv1.3"},
        {"1.2 without client certificate", "-tls1_2", "", false, false, false, true, true, "TLSv1.2"},
        {"1.3 with client certificate", "-tls1_3", "-Verify", true, false, false, true, true, "TLSv1.3"},
        {"1.2 with client certificate", "-tls1_2", "-Verify", true, false, false, true, true, "TLSv1.2"},
        {"1.3 certificate asked, none given", "-tls1_3", "-verify", false, false, false, true, true, "TLSv1.3"},
        // In TLS 1.3 the server's refusal arrives after the client's
        // handshake finished, so it shows as no page.
        {"1.3 certificate required, none given", "-tls1_3", "-Verify", false, false, false, true, false, "TLSv1.3"},
        {"1.2 certificate required, none given", "-tls1_2", "-Verify", false, false, false, false, false, ""},
        {"1.3 server from a CA the client does not trust", "-tls1_3", "", false, true, false, false, false, ""},
        {"1.2 server from a CA the client does not trust", "-tls1_2", "", false, true, false, false, false, ""},
        {"1.3 client from a CA the server does not trust", "-tls1_3", "-Verify", false, false, true, true, false,
         "TLSv1.3"},
        {"1.2 client from a CA the server does not trust", "-tls1_2", "-Verify", false, false, true, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server sends the intermediate along with its leaf, because the client trusts only
        // the root and could not build the chain otherwise. The -CAfile is for the opposite
        // direction: root signs the client certificate directly, so it is all the server needs to
        // check one.
        std::vector<std::string> options = {"-cert", server.certificateFile, "-key", server.keyFile,
                                            "-cert_chain", intermediate.certificateFile, "-CAfile",
                                            root.certificateFile, c.protocol};
        if (c.clientAuth[0] != '\0') {
            // s_server's own callback forgives failed checks unless told not to.
            options.insert(options.end(), {c.clientAuth, "1", "-verify_return_error"});
        }
        OpensslServer peer;
        ASSERT_TRUE(peer.start(options));
        const Party* identity = c.presentCertificate ? &client : (c.presentStranger ? &strangerClient : nullptr);
        SslContextPtr context = clientContext(c.trustStranger ? strangerCa : root, identity);
        const Outcome outcome = fetchStatusPage(context.get(), peer.port());
        EXPECT_EQ(outcome.handshake, c.expectHandshake);
        EXPECT_EQ(outcome.served, c.expectServed);
        EXPECT_EQ(outcome.version, c.expectVersion);
        // With the stranger CA trusted, the received chain ends at an intermediate whose issuer is
        // not in the client's store, so this particular code is expected, not just any failure.
        // Where the server refuses a TLS 1.2 client, the verify result is not checked.
        if (c.trustStranger) {
            EXPECT_EQ(outcome.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        } else if (outcome.handshake) {
            EXPECT_EQ(outcome.verifyResult, X509_V_OK);
        }
        if (outcome.served) {
            // The line breaks on both sides require the heading to stand on a line of its own, so
            // a sentence that merely mentions a client certificate does not match.
            const bool presented = outcome.page.find("\nClient certificate\n") != std::string::npos;
            EXPECT_EQ(presented, c.presentCertificate);
        }
    }
}

// Runs s_client against a server context made here; the handshake result
// and s_client's output.
struct ServerRun
{
    // Written by the acceptor thread and read only after that thread is joined, so it needs no
    // lock.
    bool accepted = false;
    int clientStatus = -1;
    std::string clientOutput;
};

// Binds port 0, asks the kernel which port it chose, and listens before the client starts, so an
// early connection waits in the backlog and no readiness signal is needed. If the listener cannot
// be set up, the default result stands: not accepted, status -1.
ServerRun serveOnce(SSL_CTX* context, const std::string& clientOptions)
{
    ServerRun run;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return run;
    }
    const int port = ntohs(address.sin_port);
    // Accepting needs its own thread because runCommand blocks until s_client exits. The lambda
    // captures locals by reference, so it must be joined before this function returns. The poll
    // bounds the wait for a client that never connects; otherwise the join would hang.
    std::thread acceptor([&] {
        pollfd pending = {listener, POLLIN, 0};
        if (::poll(&pending, 1, kPeerTimeoutSecs * 1000) != 1) {
            return;
        }
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        timeval timeout = {kPeerTimeoutSecs, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        run.accepted = SSL_accept(ssl) == 1;
        // Reads and discards until s_client leaves. Its stdin is /dev/null, so it has nothing to
        // send and ends by itself, and the connection is not torn down under it from this side.
        if (run.accepted) {
            char buffer[256];
            while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    });
    run.clientStatus = TestSupport::runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " "
                                                   + clientOptions + " -brief </dev/null 2>&1",
                                               &run.clientOutput);
    acceptor.join();
    ::close(listener);
    return run;
}

TEST_F(TlsContextTest, ServerContextSendsItsChainToOpensslClient)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    // Leaf, intermediate and root in one text: the leaf is used and the
    // other two become extra chain certificates, so a client that trusts
    // only the root can verify.
    SslContextPtr context(Crypto::newSslContext(TLS_server_method()));
    ASSERT_NE(context, nullptr);
    std::string error;
    const std::string chain = server.certificatePem + intermediate.certificatePem + root.certificatePem;
    ASSERT_TRUE(Crypto::useCertificateAndKeyOnSslContext(context.get(), chain, server.keyPem, error)) << error;
    // The context keeps ownership of this stack, so it is only looked at and not freed. It may be
    // null when no extra certificates were added, which the check on the leaf-only context allows
    // for.
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(context.get(), &extra);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(sk_X509_num(extra), 2);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), server.certificate.get()), 0);

    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        // Without -verify_return_error s_client would carry on after a failed verification, and
        // its exit status would say nothing about the chain.
        const ServerRun run = serveOnce(context.get(), std::string(protocol) + " -verify_return_error -CAfile '"
                                                           + root.certificateFile + "'");
        EXPECT_TRUE(run.accepted);
        EXPECT_EQ(run.clientStatus, 0) << run.clientOutput;
        EXPECT_NE(run.clientOutput.find("Verification: OK"), std::string::npos) << run.clientOutput;
    }

    // The leaf alone adds no chain certificate, and a client that trusts
    // only the root then cannot verify it.
    SslContextPtr leafOnly(Crypto::newSslContext(TLS_server_method()));
    ASSERT_TRUE(Crypto::useCertificateAndKeyOnSslContext(leafOnly.get(), server.certificatePem, server.keyPem, error));
    extra = nullptr;
    SSL_CTX_get_extra_chain_certs(leafOnly.get(), &extra);
    EXPECT_EQ(extra == nullptr ? 0 : sk_X509_num(extra), 0);
    const ServerRun refused =
        serveOnce(leafOnly.get(), "-tls1_3 -verify_return_error -CAfile '" + root.certificateFile + "'");
    // Here the client is the refusing side. In TLS 1.3 it sends an alert in place of its Finished
    // message, so SSL_accept fails too, unlike the reverse case where the client has already
    // finished.
    EXPECT_FALSE(refused.accepted);
    EXPECT_NE(refused.clientStatus, 0) << refused.clientOutput;
}

// Each step that can fail reports its own text, and the calls share one error string, so every
// expectation also shows that the earlier text was replaced. An empty certificate is the
// exception: it fails with no text at all.
TEST_F(TlsContextTest, CertificateAndKeyFailuresNameTheirStep)
{
    SslContextPtr context(Crypto::newSslContext(TLS_client_method()));
    std::string error;
    EXPECT_FALSE(Crypto::useCertificateAndKeyOnSslContext(context.get(), "", server.keyPem, error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(Crypto::useCertificateAndKeyOnSslContext(context.get(), "not pem", server.keyPem, error));
    EXPECT_EQ(error, "PEM_read_bio_X509() failed");
    EXPECT_FALSE(Crypto::useCertificateAndKeyOnSslContext(context.get(), server.certificatePem, "not a key", error));
    EXPECT_EQ(error, "PEM_read_bio_PrivateKey() failed");
    // A key that does not belong to the certificate: OpenSSL refuses one of
    // the same type as it takes it, one of another type at the check.
    EXPECT_FALSE(Crypto::useCertificateAndKeyOnSslContext(context.get(), server.certificatePem, client.keyPem, error));
    EXPECT_EQ(error, "SSL_CTX_use_PrivateKey() failed");
    const std::string rsaKey = CryptoTest::privateKeyPem(CryptoTest::testKey(KeyKind::rsa2048));
    SslContextPtr other(Crypto::newSslContext(TLS_client_method()));
    EXPECT_FALSE(Crypto::useCertificateAndKeyOnSslContext(other.get(), server.certificatePem, rsaKey, error));
    EXPECT_EQ(error, "SSL_CTX_check_private_key() failed");
    // Without a key the certificate alone goes on.
    SslContextPtr fresh(Crypto::newSslContext(TLS_client_method()));
    EXPECT_TRUE(Crypto::useCertificateAndKeyOnSslContext(fresh.get(), server.certificatePem, "", error));
    // References are resolved: the certificate from a file, the key from the
    // store's resolver.
    CryptoTest::testStore()["tls-key"] = {"", server.keyPem};
    EXPECT_TRUE(Crypto::useCertificateAndKeyOnSslContext(fresh.get(), "@file://" + server.certificateFile,
                                                         "@certstore://tls-key", error))
        << error;
    CryptoTest::testStore().erase("tls-key");
    // None of the failures above may leave entries in OpenSSL's queue, where a later, unrelated
    // call could take them for its own.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsContextTest, PkcsTwelveBundleOnAContext)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    std::string output;
    const std::string bundleFile = dir.file("server.p12");
    ASSERT_EQ(TestSupport::runCommand("openssl pkcs12 -export -in '" + server.certificateFile + "' -inkey '"
                                          + server.keyFile + "' -certfile '" + intermediate.certificateFile
                                          + "' -passout pass:secret -out '" + bundleFile + "' 2>&1",
                                      &output),
              0)
        << output;
    const auto bundle = CryptoTest::readByteArray(bundleFile);
    SslContextPtr context(Crypto::newSslContext(TLS_server_method()));
    std::string error;
    // The wrong password and the garbage are tried on the context that then takes the good bundle,
    // so a failed attempt must not spoil it. The two failures differ by step: garbage does not
    // decode at all, while a wrong password fails only when the bundle is opened.
    EXPECT_FALSE(Crypto::useP12OnSslContext(context.get(), *bundle, "wrong", error));
    EXPECT_EQ(error, "PKCS12_parse() failed");
    Crypto::ByteArray garbage;
    garbage.assign("xyz", 3);
    EXPECT_FALSE(Crypto::useP12OnSslContext(context.get(), garbage, "secret", error));
    EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
    ASSERT_TRUE(Crypto::useP12OnSslContext(context.get(), *bundle, "secret", error)) << error;
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), server.certificate.get()), 0);

    // The bundle's own CA certificates are not sent: a client that trusts
    // the intermediate verifies the leaf.
    const ServerRun run =
        serveOnce(context.get(), "-tls1_3 -verify_return_error -CAfile '" + intermediate.certificateFile + "' -partial_chain");
    // The -partial_chain option lets s_client stop at the intermediate as its trust anchor,
    // although that certificate is not self-signed. So the leaf alone is enough for it.
    EXPECT_TRUE(run.accepted);
    EXPECT_EQ(run.clientStatus, 0) << run.clientOutput;
}

// A bundle of CA certificates only holds no identity: the general reader
// gives its CA certificate, but a context never presents one as its own.
TEST_F(TlsContextTest, PkcsTwelveBundleOfCaCertificatesOnlyIsRefusedOnAContext)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    std::string output;
    const std::string bundleFile = dir.file("authorities.p12");
    ASSERT_EQ(TestSupport::runCommand("openssl pkcs12 -export -nokeys -in '" + intermediate.certificateFile
                                          + "' -passout pass:secret -out '" + bundleFile + "' 2>&1",
                                      &output),
              0)
        << output;
    const auto bundle = CryptoTest::readByteArray(bundleFile);
    std::string error;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // parseP12 hands both objects to the caller, who releases them with the layer's own functions,
    // as done below.
    ASSERT_TRUE(Crypto::parseP12(*bundle, "secret", &certificate, &key, error)) << error;
    EXPECT_EQ(X509_cmp(certificate, intermediate.certificate.get()), 0);
    Crypto::freeX509(certificate);
    Crypto::freePrivateKey(key);

    SslContextPtr context(Crypto::newSslContext(TLS_server_method()));
    EXPECT_FALSE(Crypto::useP12OnSslContext(context.get(), *bundle, "secret", error));
    EXPECT_EQ(error, "PKCS12_parse() failed");
    // The refusal must come before anything is installed: the CA certificate that parseP12
    // returned from the same bytes must not be left on the context.
    EXPECT_EQ(SSL_CTX_get0_certificate(context.get()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsContextTest, LenientCallbackForgivesExactlyItsList)
{
    // These are X509_V_ERR codes. Code 10 (expired) is forgiven while 9 (not yet valid) and 20
    // (issuer not found locally) are not, which is what the outcomes by collection in the next
    // test rest on.
    const std::set<int> forgiven = {10, 11, 12, 18, 19, 25, 26, 34, 37, 43, 78, 79, 80, 81, 82, 83, 84, 85,
                                    86, 87, 88, 89, 90, 91, 92, 93};
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_NE(context, nullptr);
    // The range reaches past both ends of the list, so a code forgiven by mistake shows up as
    // clearly as one left out. Code 0 with a failed check must still fail.
    for (int code = 0; code <= 100; ++code) {
        X509_STORE_CTX_set_error(context, code);
        EXPECT_EQ(Crypto::lenientVerifyCallback(0, context), forgiven.count(code) ? 1 : 0) << code;
        // A check that passed stays passed.
        EXPECT_EQ(Crypto::lenientVerifyCallback(1, context), 1) << code;
    }
    X509_STORE_CTX_free(context);
}

TEST_F(TlsContextTest, VerificationByCollectionIsLenientAndSaysWhy)
{
    std::unique_ptr<Crypto::CertificateCollection> anchors(new Crypto::CertificateCollection);
    anchors->append(X509_dup(root.certificate.get()));
    anchors->append(X509_dup(intermediate.certificate.get()));
    // Starts with leftover text so the first successful check proves that success empties the
    // error instead of leaving it alone.
    std::string error = "stale";

    struct Case
    {
        const char* name;
        X509* certificate;
        bool verifies;
        const char* error;
    };
    // Expired a minute ago, against a certificate below that becomes valid only in an hour. Both
    // are signed by root, so their dates are all that can decide their outcome.
    const Party expired = makeParty("expired", 16, false, &root, -60);
    CertificateSpec notYet;
    notYet.key = CryptoTest::testKey(KeyKind::ecP256, 17);
    notYet.issuer = root.certificate.get();
    notYet.issuerKey = root.key;
    notYet.notBeforeOffsetSecs = 3600;
    X509Ptr notYetValid(CryptoTest::makeCertificate(notYet));
    const Case cases[] = {
        {"leaf through the intermediate", server.certificate.get(), true, ""},
        // Forgiven: self-signed (code 18) even though nobody trusts it.
        {"self-signed stranger", strangerCa.certificate.get(), true, ""},
        {"expired leaf of a member", expired.certificate.get(), true, ""},
        {"leaf of an unknown issuer", strangerClient.certificate.get(), false,
         "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate"},
        {"not yet valid", notYetValid.get(), false,
         "X509_verify_cert returned 0, errorCode=9, msg=certificate is not yet valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crypto::isCertVerifiedByCollection(c.certificate, anchors.get(), &error, nullptr, nullptr),
                  c.verifies);
        EXPECT_EQ(error, c.error);
    }

    // Neither a collection nor a store: false, and the error is emptied.
    EXPECT_FALSE(Crypto::isCertVerifiedByCollection(server.certificate.get(), nullptr, &error, nullptr, nullptr));
    EXPECT_EQ(error, "");

    // A store built once serves several checks and outlives them.
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    // The caller owns both results. The stack is freed with sk_X509_free, which leaves its
    // certificates alone, because they are the collection's own objects. The collection must
    // therefore outlive the stack.
    ASSERT_TRUE(Crypto::buildVerificationStore(anchors.get(), &error, &store, &untrusted));
    CapturingLogger logger;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(Crypto::isCertVerifiedByCollection(server.certificate.get(), nullptr, nullptr, store, untrusted));
    }
    EXPECT_EQ(logger.count("isCertVerifiedByCollection using provided store and stack"), 2u);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
}

TEST_F(TlsContextTest, VerificationStoreSortsAnchorsFromOthers)
{
    EXPECT_FALSE(Crypto::isCaOrSelfIssued(nullptr));
    EXPECT_TRUE(Crypto::isCaOrSelfIssued(root.certificate.get()));
    EXPECT_TRUE(Crypto::isCaOrSelfIssued(intermediate.certificate.get()));
    EXPECT_FALSE(Crypto::isCaOrSelfIssued(server.certificate.get()));
    // Neither marked as a CA nor given an issuer, so it qualifies through being self-issued alone.
    // The intermediate above is the opposite case: a CA that someone else issued.
    CertificateSpec selfSignedLeaf;
    selfSignedLeaf.key = CryptoTest::testKey(KeyKind::ecP256, 18);
    X509Ptr leaf(CryptoTest::makeCertificate(selfSignedLeaf));
    EXPECT_TRUE(Crypto::isCaOrSelfIssued(leaf.get()));

    Crypto::CertificateCollection collection;
    collection.append(X509_dup(server.certificate.get()));
    collection.append(X509_dup(root.certificate.get()));
    collection.append(X509_dup(client.certificate.get()));
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    std::string error;
    EXPECT_FALSE(Crypto::buildVerificationStore(nullptr, &error, &store, &untrusted));
    ASSERT_TRUE(Crypto::buildVerificationStore(&collection, &error, &store, &untrusted));
    ASSERT_EQ(sk_X509_num(untrusted), 2);
    // Compares pointers, not contents: the stack refers to the collection's members and keeps
    // their order. Root, at index 1, went to the store, so indexes 0 and 2 remain.
    EXPECT_EQ(sk_X509_value(untrusted, 0), collection.at(0));
    EXPECT_EQ(sk_X509_value(untrusted, 1), collection.at(2));
    // The get1 call returns a new stack with a reference on each certificate, hence
    // sk_X509_pop_free at the end, in contrast to the untrusted stack. The loop checks which
    // certificates are there without fixing how many the store holds.
    STACK_OF(X509)* anchors = X509_STORE_get1_all_certs(store);
    bool hasRoot = false;
    for (int i = 0; i < sk_X509_num(anchors); ++i) {
        hasRoot = hasRoot || X509_cmp(sk_X509_value(anchors, i), root.certificate.get()) == 0;
        EXPECT_NE(X509_cmp(sk_X509_value(anchors, i), server.certificate.get()), 0);
    }
    EXPECT_TRUE(hasRoot);
    sk_X509_pop_free(anchors, X509_free);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
}

TEST_F(TlsContextTest, SystemRootsReachStoresAndCollections)
{
    X509_STORE* store = X509_STORE_new();
    Crypto::addSystemCaCertificates(store);
    Crypto::addSystemCaCertificates(nullptr);
    STACK_OF(X509)* inStore = X509_STORE_get1_all_certs(store);
    Crypto::CertificateCollection collection;
    Crypto::collectSystemCaCertificates(&collection);
    Crypto::collectSystemCaCertificates(nullptr);
    // Compared with each other and not with a fixed number, so the test holds on a machine with no
    // system roots too: both counts are then 0 and the loop below does not run.
    EXPECT_EQ(collection.size(), static_cast<size_t>(sk_X509_num(inStore)));
    // Copies, not the cached objects.
    for (size_t i = 0; i < collection.size(); ++i) {
        EXPECT_NE(collection.at(i), sk_X509_value(inStore, static_cast<int>(i)));
    }
    sk_X509_pop_free(inStore, X509_free);
    X509_STORE_free(store);
}

TEST_F(TlsContextTest, ErrorQueueComesOutOldestFirstAndEmpty)
{
    // The queue belongs to the thread and may hold entries from earlier work, which would upset
    // the count of two.
    ERR_clear_error();
    EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
    const std::vector<std::string> errors = Crypto::getOpenSslErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("cert already in hash table"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("key values mismatch"), std::string::npos) << errors[1];
    EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
}

TEST_F(TlsContextTest, OutsideFipsModeTheLibraryDefaultsStand)
{
    SslContextPtr context(Crypto::newSslContext(TLS_client_method()));
    SslContextPtr plain(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), SSL_CTX_get_min_proto_version(plain.get()));
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context.get()), SSL_CTX_get_max_proto_version(plain.get()));
    EXPECT_EQ(Crypto::newSslContext(nullptr), nullptr);
}

// FIPS mode is switched on once per process: each case below runs in a
// fresh one (inFreshProcess) that reports what it found.

TEST_F(TlsContextTest, FipsModeHoldsContextsToTls13)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    // The lambda returns the reason for a failure instead of using assertions. FIPS mode must come
    // on before the context is made, since newSslContext applies the restrictions at creation.
    inFreshProcess([this]() -> std::string {
        if (!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, nullptr)) {
            return "FIPS mode did not come on";
        }
        SslContextPtr context = clientContext(root, &client);
        if (SSL_CTX_get_min_proto_version(context.get()) != TLS1_3_VERSION) {
            return "minimum protocol is not TLS 1.3";
        }
        for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
            OpensslServer peer;
            if (!peer.start({"-cert", server.certificateFile, "-key", server.keyFile, "-cert_chain",
                             intermediate.certificateFile, protocol})) {
                return "s_server did not start";
            }
            const Outcome outcome = fetchStatusPage(context.get(), peer.port());
            // The same context meets both servers. The one limited to TLS 1.2 shares no version
            // with it, so only the TLS 1.3 server may deliver a page.
            const bool tls13 = std::string(protocol) == "-tls1_3";
            if (outcome.served != tls13) {
                return std::string("unexpected outcome with ") + protocol;
            }
            if (tls13 && outcome.page.find("Cipher    : TLS_AES_256_GCM_SHA384") == std::string::npos) {
                return "not the strongest FIPS suite:\n" + outcome.page;
            }
        }
        return "";
    });
}

// Enabling the mode succeeds even with unknown names; they are noticed only when a context is
// built, which must then give null and log once. The third argument carries the groups and the
// fourth the suites, and each needs a process of its own.
TEST_F(TlsContextTest, FipsModeRefusesGroupsTheLibraryDoesNotKnow)
{
    inFreshProcess([]() -> std::string {
        CapturingLogger logger;
        if (!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, "no-such-curve", nullptr)) {
            return "FIPS mode did not come on";
        }
        if (Crypto::newSslContext(TLS_client_method()) != nullptr) {
            return "a context was made with an unknown group";
        }
        return logger.count("SSL_CTX_set1_curves_list failed") == 1 ? "" : "the refusal was not logged";
    });
    inFreshProcess([]() -> std::string {
        CapturingLogger logger;
        if (!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, "TLS_NO_SUCH_SUITE")) {
            return "FIPS mode did not come on";
        }
        if (Crypto::newSslContext(TLS_client_method()) != nullptr) {
            return "a context was made with an unknown suite";
        }
        return logger.count("SSL_CTX_set_ciphersuites failed") == 1 ? "" : "the refusal was not logged";
    });
}

} // namespace
