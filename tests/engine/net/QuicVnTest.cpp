// The QUIC support functions: their edge cases as one table, a loopback
// handshake with OpenSSL's own QUIC server (whose ALPN choice is ours and
// refuses a client without the relay id), and the writer over QUIC.

#include "engine/net/QuicVn.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/net/TcpSslSocketWriter.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "tests/support/CapturingLogger.hpp"

#include "TestRelay.hpp"

namespace
{

// Exercises the QUIC helpers first one call at a time and then end to end against a live server on
// loopback. QuicServer runs an OpenSSL listener on its own thread, which accepts connections,
// drives their handshakes and appends what the first stream of each delivers to a mutex-guarded
// string. QuicClient owns one non-blocking connection, whose handshake() retries under a lock
// supplied by the test. The last test passes that same lock to the writer, so handshake, writer
// and event handling never use the client's SSL object at once. Test and server threads share
// counters through atomics and the received bytes through received().
int socketTtl(int fd)
{
    int ttl = 0;
    socklen_t length = sizeof(ttl);
    ::getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &length);
    return ttl;
}

// Takes the port in host order. Port 0 is allowed and makes a later bind pick a free one.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

TEST(QuicVnTest, EdgeCases)
{
    ASSERT_TRUE(QuicVn::isQuicAvailable());
    int length = 0;
    const unsigned char* alpn = QuicVn::getAlpnProtocols(&length);
    // Wire form is one length byte and then the name: 1 + 13 = 14 bytes.
    EXPECT_EQ(length, 14);
    EXPECT_EQ(alpn[0], 13);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn + 1), 13), "hcx-vantor-v1");
    EXPECT_EQ(QuicVn::getAlpnProtocols(nullptr), alpn) << "one list for every caller";

    const int fd = QuicVn::createUdpSocket(AF_INET);
    ASSERT_GE(fd, 0);
    struct TtlRow
    {
        int given;
        int set;
    };
    // Zero and negative values fall back to 64, while positive ones are set as given.
    for (const TtlRow row : {TtlRow{0, 64}, TtlRow{-1, 64}, TtlRow{5, 5}, TtlRow{200, 200}}) {
        QuicVn::setSocketTtl(fd, row.given);
        EXPECT_EQ(socketTtl(fd), row.set) << row.given;
    }

    // Connecting a UDP socket only records the peer and sends nothing, so no one has to listen on
    // this port.
    const sockaddr_in peer = loopback(9);
    EXPECT_FALSE(QuicVn::connectUdpSocket(-1, reinterpret_cast<const sockaddr*>(&peer)));
    EXPECT_FALSE(QuicVn::connectUdpSocket(fd, nullptr));
    EXPECT_TRUE(QuicVn::connectUdpSocket(fd, reinterpret_cast<const sockaddr*>(&peer)));
    sockaddr_in6 peer6{};
    peer6.sin6_family = AF_INET6;
    peer6.sin6_addr = in6addr_loopback;
    peer6.sin6_port = htons(9);
    // The socket's family has to match the address, so the IPv6 peer needs a socket of its own.
    const int fd6 = QuicVn::createUdpSocket(AF_INET6);
    EXPECT_TRUE(QuicVn::connectUdpSocket(fd6, reinterpret_cast<const sockaddr*>(&peer6)));
    ::close(fd6);

    SSL_CTX* ctx = QuicVn::createClientCtx();
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A Unix address is no possible QUIC peer and must be refused, as must a null address or a
    // null object.
    EXPECT_FALSE(QuicVn::setInitialPeerAddress(ssl, reinterpret_cast<const sockaddr*>(&local)));
    EXPECT_FALSE(QuicVn::setInitialPeerAddress(ssl, nullptr));
    EXPECT_FALSE(QuicVn::setInitialPeerAddress(nullptr, reinterpret_cast<const sockaddr*>(&peer)));
    EXPECT_TRUE(QuicVn::setInitialPeerAddress(ssl, reinterpret_cast<const sockaddr*>(&peer)));
    EXPECT_TRUE(QuicVn::setInitialPeerAddress(ssl, reinterpret_cast<const sockaddr*>(&peer6)));
    EXPECT_FALSE(QuicVn::setClientAlpn(nullptr));
    EXPECT_TRUE(QuicVn::setClientAlpn(ssl));
    EXPECT_FALSE(QuicVn::installServerAlpnSelect(nullptr));

    // Wait parameters: what is given, what the object wants, its timer.
    int descriptor = 7;
    int timeout = 0;
    int wantRead = 0;
    int wantWrite = 1;
    // With no object there is no descriptor, the negative bound becomes 0 and reading is watched.
    // The descriptor and both flags were preset to other values (7, 0, 1), so a call that left
    // them untouched would fail here.
    QuicVn::getIoWaitParameters(nullptr, -5, &descriptor, &timeout, &wantRead, &wantWrite);
    EXPECT_EQ(descriptor, -1);
    EXPECT_EQ(timeout, 0);
    EXPECT_EQ(wantRead, 1);
    EXPECT_EQ(wantWrite, 0);
    // Outputs the caller does not want may be null; the one that is given is still filled.
    QuicVn::getIoWaitParameters(nullptr, 30, nullptr, &timeout, nullptr, nullptr);
    EXPECT_EQ(timeout, 30);
    // Before it has a socket the object wants neither direction: the wait
    // watches for reading, for the bound or the library's timer if sooner.
    timeval first{};
    // When this flag comes back non-zero no timer is running and the timeval must not be used as a
    // bound.
    int firstInfinite = 1;
    ASSERT_EQ(SSL_get_event_timeout(ssl, &first, &firstInfinite), 1);
    QuicVn::getIoWaitParameters(ssl, 50, &descriptor, &timeout, &wantRead, &wantWrite);
    EXPECT_EQ(descriptor, -1);
    // The timer is converted to milliseconds before comparing: 0 s and 20000 us give 20, which
    // beats the bound of 50.
    EXPECT_EQ(timeout, firstInfinite != 0 ? 50 : std::min<long>(50, first.tv_sec * 1000 + first.tv_usec / 1000));
    EXPECT_EQ(wantRead, 1);
    EXPECT_EQ(wantWrite, 0);
    // With a socket and a first attempt made, the library's timer caps it.
    SSL_set_fd(ssl, fd);
    // Without this SSL_connect would block waiting for a peer. Here it makes one attempt and
    // returns, and its leftover errors are cleared below.
    SSL_set_blocking_mode(ssl, 0);
    (void)SSL_connect(ssl);
    ERR_clear_error();
    timeval next{};
    int infinite = 1;
    ASSERT_EQ(SSL_get_event_timeout(ssl, &next, &infinite), 1);
    QuicVn::getIoWaitParameters(ssl, 100000, &descriptor, &timeout, &wantRead, &wantWrite);
    EXPECT_EQ(descriptor, fd);
    // The timer was read before the wait parameters, so the remaining time can only have shrunk
    // since; hence an upper limit and not an exact value.
    if (infinite == 0) {
        EXPECT_LE(timeout, next.tv_sec * 1000 + next.tv_usec / 1000);
        EXPECT_LT(timeout, 100000);
    }
    // A zero or negative wait counts as success, whereas a null object is reported as failure.
    EXPECT_TRUE(QuicVn::waitForIo(ssl, 0)) << "at once";
    EXPECT_TRUE(QuicVn::waitForIo(ssl, -1)) << "at once";
    EXPECT_FALSE(QuicVn::waitForIo(nullptr, 10));
    // SSL_set_fd does not hand over the descriptor, so freeing the object leaves the socket open
    // for the close below.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);

    // Without a descriptor the wait is a sleep of the given time.
    const auto start = std::chrono::steady_clock::now();
    QuicVn::waitOnSocket(-1, 30, 1, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // Zero and negative times must simply return; a negative one passed on to poll would wait
    // forever.
    QuicVn::waitOnSocket(-1, 0, 1, 0);
    QuicVn::waitOnSocket(-1, -3, 1, 0);
}

// OpenSSL's QUIC server on loopback, choosing ALPN with our callback; it
// collects what the first stream of each connection carries.
class QuicServer
{
public:
    // Each failed step returns early. If the certificate or the bind fails, port stays 0, which
    // the test checks before it connects.
    explicit QuicServer(TestRelay::TempDir& dir)
    {
        if (!TestRelay::makeServerCertificate(dir)) {
            return;
        }
        _ctx = QuicVn::createServerCtx();
        // Our selection, counted: a refusal leaves no other trace.
        SSL_CTX_set_alpn_select_cb(
            _ctx,
            [](SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* self) {
                // Runs inside the library's event handling on the server thread, which is why the
                // counter is atomic. The raw pointer to the server requires that the object stays
                // in place.
                const int verdict = QuicVn::alpnSelectCallback(ssl, out, outLength, in, inLength, nullptr);
                if (verdict != SSL_TLSEXT_ERR_OK) {
                    ++static_cast<QuicServer*>(self)->_refusals;
                }
                return verdict;
            },
            this);
        if (_ctx == nullptr || SSL_CTX_use_certificate_chain_file(_ctx, dir.file("server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(_ctx, dir.file("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            return;
        }
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        // The bind asked for port 0, so the number the kernel chose is read back through
        // getsockname and kept in host order.
        port = ntohs(address.sin_port);
        _listener = SSL_new_listener(_ctx, 0);
        if (_listener == nullptr || SSL_set_fd(_listener, _fd) != 1 || SSL_set_blocking_mode(_listener, 0) != 1 ||
            SSL_listen(_listener) != 1) {
            return;
        }
        // Started last because run() reads _listener and _fd without a lock; neither may change
        // while the thread lives.
        _thread = std::thread([this] { run(); });
    }
    ~QuicServer()
    {
        // The thread must be joined before anything is freed, since it uses the listener and the
        // socket until its loop ends. The joinable check covers a constructor that returned early.
        _running = false;
        if (_thread.joinable()) {
            _thread.join();
        }
        SSL_free(_listener);
        SSL_CTX_free(_ctx);
        if (_fd >= 0) {
            ::close(_fd);
        }
    }

    // Returns a copy made under the lock, because the server thread may be appending meanwhile.
    std::string received()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _received;
    }
    int handshakes() const { return _handshakes; }
    int refusals() const { return _refusals; }

    int port = 0;

private:
    // Holds plain pointers without a destructor, so the vector can copy entries when it grows.
    // run() frees them, exactly once.
    struct Connection
    {
        SSL* ssl = nullptr;
        SSL* stream = nullptr;
        bool handshaken = false;
    };

    void run()
    {
        std::vector<Connection> connections;
        while (_running) {
            // Takes in waiting datagrams and fires due timers; the accept loop then empties the
            // queue of new connections.
            SSL_handle_events(_listener);
            while (SSL* accepted = SSL_accept_connection(_listener, SSL_ACCEPT_CONNECTION_NO_BLOCK)) {
                SSL_set_blocking_mode(accepted, 0);
                connections.push_back(Connection{accepted});
            }
            for (auto it = connections.begin(); it != connections.end();) {
                if (!serve(*it)) {
                    // The stream goes before its connection. It is still null if the handshake
                    // never finished, which SSL_free accepts.
                    SSL_free(it->stream);
                    SSL_free(it->ssl);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            // SSL_get_error looks at this thread's error queue, so entries left by one connection
            // could make the next one's result look fatal.
            ERR_clear_error();
            // Wakes on a datagram, but after 5 ms at the latest, so that protocol timers and the
            // stop flag are looked at even on a silent socket.
            pollfd ready{_fd, POLLIN, 0};
            ::poll(&ready, 1, 5);
        }
        // Connections still open are freed here, before the destructor frees the listener they
        // came from.
        for (Connection& c : connections) {
            SSL_free(c.stream);
            SSL_free(c.ssl);
        }
    }

    // False once the connection is over.
    bool serve(Connection& c)
    {
        SSL_handle_events(c.ssl);
        if (!c.handshaken) {
            const int result = SSL_do_handshake(c.ssl);
            if (result != 1) {
                const int error = SSL_get_error(c.ssl, result);
                // Wanting to read or write means the handshake is merely unfinished; any other
                // error, such as the one after an ALPN refusal, ends the connection.
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            }
            c.handshaken = true;
            ++_handshakes;
        }
        if (c.stream == nullptr) {
            c.stream = SSL_accept_stream(c.ssl, SSL_ACCEPT_STREAM_NO_BLOCK);
            // A client may finish the handshake long before it opens a stream, so having none yet
            // is no failure.
            if (c.stream == nullptr) {
                return true;
            }
            SSL_set_blocking_mode(c.stream, 0);
        }
        char buffer[16384];
        size_t count = 0;
        while (SSL_read_ex(c.stream, buffer, sizeof(buffer), &count) == 1) {
            // Locked per chunk, so received() can get in between two reads.
            std::lock_guard<std::mutex> hold(_mutex);
            _received.append(buffer, count);
        }
        // Once the handshake is done the connection is kept whatever stopped the read, and is
        // freed when run() ends.
        return true;
    }

    SSL_CTX* _ctx = nullptr;
    SSL* _listener = nullptr;
    int _fd = -1;
    std::atomic<int> _handshakes{0};
    std::atomic<int> _refusals{0};
    std::atomic<bool> _running{true};
    std::mutex _mutex;
    std::string _received;
    std::thread _thread;
};

// A non-blocking QUIC client as the relay link sets one up.
struct QuicClient
{
    explicit QuicClient(int port, bool offerRelayId)
    {
        ctx = QuicVn::createClientCtx();
        ssl = SSL_new(ctx);
        if (offerRelayId) {
            QuicVn::setClientAlpn(ssl);
        } else {
            // A well-formed list with a single foreign name: length byte 5 and five letters, so
            // the size passed on is 6.
            static const unsigned char other[] = {5, 'o', 't', 'h', 'e', 'r'};
            SSL_set_alpn_protos(ssl, other, sizeof(other));
        }
        fd = QuicVn::createUdpSocket(AF_INET);
        const sockaddr_in peer = loopback(static_cast<uint16_t>(port));
        QuicVn::connectUdpSocket(fd, reinterpret_cast<const sockaddr*>(&peer));
        QuicVn::setSocketTtl(fd, 0);
        SSL_set_fd(ssl, fd);
        // Has to be in place before handshake() makes the first SSL_connect call.
        QuicVn::setInitialPeerAddress(ssl, reinterpret_cast<const sockaddr*>(&peer));
        SSL_set_blocking_mode(ssl, 0);
    }
    ~QuicClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    }
    // Drives the handshake with 50 ms waits, as the link does: 1 done, 0
    // refused, -1 still going after the budget.
    int handshake(std::mutex& lock, int budgetSeconds = 20)
    {
        // The steady clock keeps the budget independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budgetSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // Held for the whole pass, including the wait at its end; another user of the lock
            // gets in only between passes.
            std::lock_guard<std::mutex> hold(lock);
            ERR_clear_error();
            const int result = SSL_connect(ssl);
            if (result == 1) {
                return 1;
            }
            const int error = SSL_get_error(ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return 0;
            }
            // The short wait returns control often enough for the deadline to be checked, even if
            // no datagram ever arrives.
            QuicVn::waitForIo(ssl, 50);
        }
        return -1;
    }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
};

// The server's choice: the relay id wherever the client lists it, a fatal
// alert when it does not.
TEST(QuicVnTest, AlpnSelection)
{
    struct Row
    {
        std::string offered;  // wire form
        int verdict;
    };
    const std::string id = std::string(1, 13) + "hcx-vantor-v1";
    // The id matches alone and behind another entry. The last two rows are one character shorter
    // (12) and longer (14), so comparing only a prefix would be caught.
    const Row rows[] = {
        {id, SSL_TLSEXT_ERR_OK},
        {std::string(1, 2) + "h3" + id, SSL_TLSEXT_ERR_OK},
        {std::string(1, 2) + "h3", SSL_TLSEXT_ERR_ALERT_FATAL},
        {std::string(1, 12) + "hcx-vantor-v", SSL_TLSEXT_ERR_ALERT_FATAL},
        {std::string(1, 14) + "hcx-vantor-v12", SSL_TLSEXT_ERR_ALERT_FATAL},
    };
    for (const Row& row : rows) {
        const unsigned char* out = nullptr;
        unsigned char outLength = 0;
        EXPECT_EQ(QuicVn::alpnSelectCallback(nullptr, &out, &outLength,
                                             reinterpret_cast<const unsigned char*>(row.offered.data()),
                                             static_cast<unsigned int>(row.offered.size()), nullptr),
                  row.verdict)
            << row.offered;
        if (row.verdict == SSL_TLSEXT_ERR_OK) {
            // The selected name comes back without its length byte, so outLength is 13.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), outLength), "hcx-vantor-v1");
        }
    }
}

TEST(QuicVnTest, LoopbackHandshakeChoosesTheRelayIdAndRefusesOthers)
{
    CapturingLogger log;
    TestRelay::TempDir dir;
    QuicServer server(dir);
    ASSERT_NE(server.port, 0);
    // Guards client.ssl for everyone who touches it: handshake(), the writer and the event pump
    // below.
    std::mutex lock;
    QuicClient client(server.port, true);
    ASSERT_EQ(client.handshake(lock), 1);
    const unsigned char* chosen = nullptr;
    unsigned int chosenLength = 0;
    SSL_get0_alpn_selected(client.ssl, &chosen, &chosenLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosenLength), "hcx-vantor-v1");
    // The client can finish before the server thread has counted the handshake, so this waits.
    EXPECT_TRUE(TestRelay::waitUntil([&] { return server.handshakes() == 1; }));
    {
        // The library drops the refused connection without a close the
        // client could read: the client never gets through.
        QuicClient refused(server.port, false);
        // Both 0 (refused) and -1 (budget of 2 s used up) are fine; only a completed handshake is
        // wrong.
        EXPECT_NE(refused.handshake(lock, 2), 1) << "a client without the relay id is refused";
        EXPECT_EQ(server.handshakes(), 1);
        EXPECT_GE(server.refusals(), 1);
    }

    // The writer over QUIC: its header swap and its waits.
    BufferPool pool;
    TcpSslSocketWriter writer;
    // Must be set before start(), from which point the writer may use the connection.
    writer._sslLock = &lock;
    writer.start(client.ssl);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        // Ten header bytes: version at 0, op at 2 and length at 8, the last two stored in host
        // order.
        std::string message(10, '\0');
        message[0] = 1;
        const uint16_t op = 9;
        const auto length = static_cast<uint16_t>(1000);
        std::memcpy(&message[2], &op, 2);
        std::memcpy(&message[8], &length, 2);
        message += std::string(1000, static_cast<char>('a' + i % 26));
        ReferencedBuffer* b = pool.allocate(message.data(), message.size());
        writer.enqueue(b);
        // Drops the test's own reference at once; the queue has to keep the buffer alive until it
        // is written.
        b->release();
        // What the peer should see has op and length in network order: 9 becomes 00 09 and 1000
        // (0x03E8) becomes 03 E8. The payload letter changes with i, so swapped messages would
        // show.
        message[2] = 0;
        message[3] = 9;
        message[8] = static_cast<char>(1000 >> 8);
        message[9] = static_cast<char>(1000 & 0xFF);
        expected += message;
    }
    // The peer reads; the link keeps the connection's events going.
    EXPECT_TRUE(TestRelay::waitUntil([&] {
        {
            // The inner scope releases the lock before the size check, leaving the writer room to
            // write between polls.
            std::lock_guard<std::mutex> hold(lock);
            SSL_handle_events(client.ssl);
        }
        // In all 200 * 1010 = 202000 bytes. Surplus bytes also end the wait and then fail the
        // comparison.
        return server.received().size() >= expected.size();
    }));
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not both long strings.
    EXPECT_TRUE(server.received() == expected) << server.received().size() << " of " << expected.size();
    EXPECT_TRUE(writer.isQueueEmpty());
    // Stopped while the lock and the client's connection still exist, as the writer uses both.
    writer.stop();
    // Covers the whole test: not even the refused client may cause a log line under this tag.
    EXPECT_EQ(log.countContaining("QuicVn", ""), 0u);
}

} // namespace
