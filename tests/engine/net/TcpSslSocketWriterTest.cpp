// The relay link's writer against real peers: openssl s_server as a raw sink
// (byte-exact output, key updates), a python3-websockets server that checks
// the frames as an independent RFC 6455 implementation, and a TLS server
// that stops reading.

#include "engine/net/TcpSslSocketWriter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include "TestRelay.hpp"
#include "TlsPeers.hpp"

namespace
{

using TestRelay::waitUntil;

// A relay message as the link builds it: header fields in host order.
ReferencedBuffer* hostOrderMessage(BufferPool& pool, uint16_t op, uint32_t txid, const std::string& payload)
{
    std::string bytes(10, '\0');
    bytes[0] = 1;
    const auto length = static_cast<uint16_t>(payload.size());
    std::memcpy(&bytes[2], &op, 2);
    std::memcpy(&bytes[4], &txid, 4);
    std::memcpy(&bytes[8], &length, 2);
    bytes += payload;
    return pool.allocate(bytes.data(), bytes.size());
}

ReferencedBuffer* rawBuffer(BufferPool& pool, const std::string& bytes, uint32_t flags)
{
    ReferencedBuffer* b = pool.allocate(bytes.data(), bytes.size());
    b->setFlags(flags);
    return b;
}

std::string pattern(size_t n)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(i * 7 % 251);
    }
    return out;
}

std::string pointerText(const void* p)
{
    char text[64];
    std::snprintf(text, sizeof(text), "{%p}", p);
    return text;
}

void enqueueAndRelease(TcpSslSocketWriter& writer, ReferencedBuffer* buffer)
{
    writer.enqueue(buffer);
    buffer->release();
}

// 9.101's examples: a hello of 7 JSON bytes and a stream message.
const std::string kHelloJson = "{\"a\":1}";
const std::string kHelloWire = std::string("\x01\x00\x00\x13\x00\x00\x00\x00\x00\x07", 10) + kHelloJson;
const std::string kStreamWire = std::string("\x01\x00\x00\x09\x00\x00\x00\x00\x00\x05\x01\x02", 12) + "abc";

class WriterPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // As in the daemon, where the platform layer ignores SIGPIPE for the
        // whole process: a write to a closed peer fails instead.
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(TestRelay::makeServerCertificate(dir)) << "openssl could not make a certificate";
        pool.setMaxActiveObjects(0);
    }

    // openssl s_server writing what it receives to a file; quiet: the file
    // holds exactly the bytes.  It serves one client at a time and goes on
    // after the probe that finds it listening.
    std::unique_ptr<TlsPeers::Child> startSServer(int port, bool quiet, const std::string& extra = "")
    {
        auto child = std::make_unique<TlsPeers::Child>(
            TestRelay::openssl() + " s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                dir.file("server.pem") + "' -key '" + dir.file("server.key") + "'" + (quiet ? " -quiet" : "") +
                " " + extra,
            dir.file("sink"));
        EXPECT_TRUE(TlsPeers::waitListening(port));
        return child;
    }
    std::string sink() { return TlsPeers::readAll(dir.file("sink")); }
    // s_server as a sink (see startSServer) and a client through its
    // handshake.
    void connectSink(bool quiet)
    {
        const int port = TestSupport::freeTcpPort();
        server = startSServer(port, quiet);
        sinkClient = std::make_unique<TlsPeers::Client>(port);
        ASSERT_TRUE(sinkClient->connect());
    }
    std::unique_ptr<TlsPeers::Child> server;
    std::unique_ptr<TlsPeers::Client> sinkClient;

    CapturingLogger log;
    TestRelay::TempDir dir;
    BufferPool pool;
    std::mutex sslMutex;
};

// Nothing leaves before the handshake ends; then the examples arrive byte
// for byte in order, the header turned to network order, a kind-1 buffer as
// it is.
TEST_F(WriterPeerTest, RelayMessagesReachSServerByteExact)
{
    const int port = TestSupport::freeTcpPort();
    auto peer = startSServer(port, true);
    TlsPeers::Client client(port);
    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    enqueueAndRelease(writer, hostOrderMessage(pool, 19, 0, "ignored"));  // stopped: ignored
    EXPECT_TRUE(writer.isQueueEmpty());
    writer.start(client.ssl);
    ReferencedBuffer* hello = hostOrderMessage(pool, 19, 0, kHelloJson);
    enqueueAndRelease(writer, hello);
    enqueueAndRelease(writer, hostOrderMessage(pool, 9, 0, "\x01\x02" "abc"));
    const std::string raw = std::string("\x01\x00\x13\x00", 4) + "unswapped";
    enqueueAndRelease(writer, rawBuffer(pool, raw, ReferencedBuffer::kFlagNoRelayHeader));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(BIO_number_written(SSL_get_wbio(client.ssl)), 0u) << "not even a ClientHello from the writer";
    EXPECT_FALSE(writer.isQueueEmpty());
    {
        std::lock_guard<std::mutex> hold(sslMutex);
        ASSERT_TRUE(client.connect());
    }
    const std::string expected = kHelloWire + kStreamWire + raw;
    EXPECT_TRUE(waitUntil([&] { return sink().size() >= expected.size(); }));
    EXPECT_EQ(sink(), expected);
    EXPECT_TRUE(writer.isQueueEmpty());
    writer.stop();
    EXPECT_FALSE(writer.running());
    enqueueAndRelease(writer, hostOrderMessage(pool, 19, 0, "late"));
    EXPECT_TRUE(writer.isQueueEmpty());
    EXPECT_EQ(log.size(), 0u) << "the writer logs nothing on its good path";
}

struct Frame
{
    uint8_t first = 0;
    uint8_t lengthByte = 0;
    uint64_t length = 0;
    size_t lengthBytes = 0;  // after the length byte
    std::string payload;     // unmasked
};

// Reads the frames of a client byte stream; false when it does not parse.
bool parseFrames(const std::string& bytes, std::vector<Frame>& frames)
{
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) {
            return false;
        }
        Frame f;
        f.first = static_cast<uint8_t>(bytes[at]);
        f.lengthByte = static_cast<uint8_t>(bytes[at + 1]);
        at += 2;
        const uint8_t code = f.lengthByte & 0x7F;
        f.lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
        f.length = code;
        if (f.lengthBytes != 0) {
            if (bytes.size() - at < f.lengthBytes) {
                return false;
            }
            f.length = 0;
            for (size_t i = 0; i < f.lengthBytes; ++i) {
                f.length = (f.length << 8) | static_cast<uint8_t>(bytes[at + i]);
            }
            at += f.lengthBytes;
        }
        if ((f.lengthByte & 0x80) == 0 || bytes.size() - at < 4 + f.length) {
            return false;
        }
        const std::string key = bytes.substr(at, 4);
        at += 4;
        f.payload = bytes.substr(at, f.length);
        for (size_t i = 0; i < f.payload.size(); ++i) {
            f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        }
        at += f.length;
        frames.push_back(f);
    }
    return true;
}

std::string complement(std::string bytes)
{
    for (char& c : bytes) {
        c = static_cast<char>(~c);
    }
    return bytes;
}

// The frames as bytes on the wire, read by s_server as a raw sink: the
// length forms at their edges, complement then mask for messages, mask only
// for Pongs, and a Pong of 126 bytes that shuts the socket instead.
TEST_F(WriterPeerTest, WebSocketFrameFormsOnTheWire)
{
    ASSERT_NO_FATAL_FAILURE(connectSink(true));
    TlsPeers::Client& client = *sinkClient;
    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    writer._isWebSocket = true;
    writer.start(client.ssl);

    struct Row
    {
        size_t size;
        bool pong;
        uint8_t first;
        uint8_t lengthByte;
        size_t lengthBytes;
    };
    const Row rows[] = {
        {0, false, 0x82, 0x80, 0},        {125, false, 0x82, 0x80 + 125, 0}, {126, false, 0x82, 0xFE, 2},
        {65535, false, 0x82, 0xFE, 2},    {65536, false, 0x82, 0xFF, 8},     {0, true, 0x8A, 0x80, 0},
        {1, true, 0x8A, 0x81, 0},         {125, true, 0x8A, 0x80 + 125, 0},
    };
    enqueueAndRelease(writer, hostOrderMessage(pool, 19, 0, kHelloJson));
    for (const Row& row : rows) {
        const uint32_t flags = row.pong ? ReferencedBuffer::kFlagNoRelayHeader | ReferencedBuffer::kFlagWebSocketPong
                                        : ReferencedBuffer::kFlagNoRelayHeader;
        enqueueAndRelease(writer, rawBuffer(pool, pattern(row.size), flags));
    }
    size_t total = 2 + 4 + kHelloWire.size();
    for (const Row& row : rows) {
        total += 2 + row.lengthBytes + 4 + row.size;
    }
    ASSERT_TRUE(waitUntil([&] { return sink().size() >= total; }));
    std::vector<Frame> frames;
    ASSERT_TRUE(parseFrames(sink(), frames));
    ASSERT_EQ(frames.size(), 1 + sizeof(rows) / sizeof(rows[0]));
    EXPECT_EQ(frames[0].first, 0x82);
    EXPECT_EQ(frames[0].lengthByte, 0x80 + 17);
    EXPECT_EQ(complement(frames[0].payload), kHelloWire) << "header in network order, then complemented";
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const Row& row = rows[i];
        const Frame& f = frames[i + 1];
        SCOPED_TRACE(std::to_string(row.size) + (row.pong ? " pong" : ""));
        EXPECT_EQ(f.first, row.first);
        EXPECT_EQ(f.lengthByte, row.lengthByte);
        EXPECT_EQ(f.lengthBytes, row.lengthBytes);
        EXPECT_EQ(f.length, row.size);
        EXPECT_EQ(row.pong ? f.payload : complement(f.payload), pattern(row.size));
    }
    // The 8-byte length form, byte for byte.
    const std::string wire = sink();
    const size_t at = wire.find(std::string("\x82\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    EXPECT_NE(at, std::string::npos);

    // Too long for a control frame: nothing goes out, the socket is shut.
    enqueueAndRelease(writer, rawBuffer(pool, pattern(126),
                                        ReferencedBuffer::kFlagNoRelayHeader | ReferencedBuffer::kFlagWebSocketPong));
    char probe = 0;
    EXPECT_TRUE(waitUntil([&] { return ::recv(client.fd, &probe, 1, MSG_DONTWAIT) == 0; }))
        << "reads end: the socket was shut down";
    EXPECT_TRUE(waitUntil([&] {
        enqueueAndRelease(writer, rawBuffer(pool, "x", ReferencedBuffer::kFlagNoRelayHeader));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !writer.isQueueEmpty();
    })) << "the writer thread has ended: buffers stay queued";
    EXPECT_EQ(sink().size(), total) << "no part of the long Pong went out";
    writer.stop();
    EXPECT_TRUE(writer.isQueueEmpty());
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u) << "every buffer went back to the pool";
    EXPECT_EQ(log.size(), 0u);
}

// python3-websockets reads the frames as its own RFC 6455 stack does: the
// subprotocol, messages of every length form with the complement undone,
// Pongs answering its Pings; the long Pong ends the connection.
TEST_F(WriterPeerTest, WebSocketServerAcceptsTheFrames)
{
    TlsPeers::Child server("exec /usr/bin/python3 -u '" + TestRelay::sourceDir() + "/tests/engine/net/ws_peer.py' '" +
                               dir.file("server.pem") + "' '" + dir.file("server.key") + "'",
                           dir.file("ws"));
    const auto lines = [&] { return TlsPeers::readAll(dir.file("ws")); };
    ASSERT_TRUE(waitUntil([&] { return lines().find("listening ") != std::string::npos; })) << lines();
    const int port = std::stoi(lines().substr(lines().find("listening ") + 10));

    TlsPeers::Client client(port);
    ASSERT_TRUE(client.connect());
    const std::string head = client.exchange(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: hcx-vantor-v1\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    writer._isWebSocket = true;
    writer.start(client.ssl);
    enqueueAndRelease(writer, hostOrderMessage(pool, 19, 0, kHelloJson));
    for (size_t size : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
        enqueueAndRelease(writer, rawBuffer(pool, pattern(size), ReferencedBuffer::kFlagNoRelayHeader));
    }
    for (size_t size : {size_t(0), size_t(1), size_t(125)}) {
        enqueueAndRelease(writer, rawBuffer(pool, pattern(size), ReferencedBuffer::kFlagNoRelayHeader |
                                                                     ReferencedBuffer::kFlagWebSocketPong));
    }
    const std::string expected = "subprotocol hcx-vantor-v1\n"
                                 "msg 17 " +
                                 Utils::toHex(reinterpret_cast<const uint8_t*>(kHelloWire.data()), kHelloWire.size()) +
                                 "\n"
                                 "msg 0 \n"
                                 "msg 125 pattern\n"
                                 "msg 126 pattern\n"
                                 "msg 65535 pattern\n"
                                 "msg 65536 pattern\n";
    ASSERT_TRUE(waitUntil([&] { return lines().find("pong 125") != std::string::npos; })) << lines();
    const std::string seen = lines();
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
    for (const char* pong : {"pong 0\n", "pong 1\n", "pong 125\n"}) {
        EXPECT_NE(seen.find(pong), std::string::npos) << pong;
    }
    enqueueAndRelease(writer, rawBuffer(pool, pattern(126), ReferencedBuffer::kFlagNoRelayHeader |
                                                                ReferencedBuffer::kFlagWebSocketPong));
    EXPECT_TRUE(waitUntil([&] { return lines().find("closed 1006") != std::string::npos; })) << lines();
    writer.stop();
}

// The peer goes away: the write fails, the socket is shut down and the
// thread ends without a word; later buffers wait until stop releases them.
TEST_F(WriterPeerTest, PeerClosingEndsTheWriterSilently)
{
    ASSERT_NO_FATAL_FAILURE(connectSink(true));
    TlsPeers::Client& client = *sinkClient;
    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    writer.start(client.ssl);
    enqueueAndRelease(writer, hostOrderMessage(pool, 19, 0, kHelloJson));
    ASSERT_TRUE(waitUntil([&] { return sink().size() == kHelloWire.size(); }));
    server->kill();
    EXPECT_TRUE(waitUntil([&] {
        enqueueAndRelease(writer, hostOrderMessage(pool, 9, 0, pattern(100)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !writer.isQueueEmpty();
    })) << "the thread ends once a write fails";
    writer.stop();
    EXPECT_TRUE(writer.isQueueEmpty());
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u);
    EXPECT_EQ(log.size(), 0u);

    // The same writer serves the next connection.
    const int next = TestSupport::freeTcpPort();
    auto again = startSServer(next, true);
    TlsPeers::Client second(next);
    ASSERT_TRUE(second.connect());
    writer.start(second.ssl);
    enqueueAndRelease(writer, hostOrderMessage(pool, 9, 0, "\x01\x02" "abc"));
    EXPECT_TRUE(waitUntil([&] { return sink() == kStreamWire; }));
    writer.stop();
}

// A link ended on its owner's decision drains the writer before stopping
// it: the buffers queued while the link was held, the one caught waiting
// to be written among them, all reach the peer, in order.
TEST_F(WriterPeerTest, DrainBeforeStopDeliversWhatWasQueued)
{
    ASSERT_NO_FATAL_FAILURE(connectSink(true));
    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    writer.start(sinkClient->ssl);
    std::unique_lock<std::mutex> held(sslMutex);
    for (int i = 0; i < 3; ++i) {
        enqueueAndRelease(writer, hostOrderMessage(pool, 9, 0, "\x01\x02" "abc"));
    }
    EXPECT_FALSE(writer.drain(0)) << "nothing is written while the link is held";
    bool drained = false;
    std::thread ending([&] {
        drained = writer.drain(60000);
        writer.stop();
    });
    held.unlock();
    ending.join();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(waitUntil([&] { return sink().size() >= 3 * kStreamWire.size(); }));
    EXPECT_EQ(sink(), kStreamWire + kStreamWire + kStreamWire);
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u);
}

// A relay that stops reading: the queue reaches its cap, the link is shut
// down once (one warning), and later buffers are released at once.
TEST_F(WriterPeerTest, StalledPeerHitsTheQueueCap)
{
    // A TLS server that completes the handshake and never reads.
    TlsPeers::Child server(
        "exec /usr/bin/python3 -c \"import socket,ssl,sys,time\n"
        "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); s.bind(('127.0.0.1',0)); s.listen()\n"
        "print(s.getsockname()[1], flush=True)\n"
        "a,_=s.accept(); t=c.wrap_socket(a, server_side=True)\n"
        "print('handshake', flush=True); time.sleep(600)\" '" +
            dir.file("server.pem") + "' '" + dir.file("server.key") + "'",
        dir.file("stall"));
    ASSERT_TRUE(waitUntil([&] { return TlsPeers::readAll(dir.file("stall")).find('\n') != std::string::npos; }));
    const int port = std::stoi(TlsPeers::readAll(dir.file("stall")));
    TlsPeers::Client client(port);
    ASSERT_TRUE(client.connect());

    // As the relay link's socket: non-blocking, its reader taking the TLS
    // lock between waits.  The writer, stuck on a full socket, must leave
    // the lock free for it.
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> reading{true};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        char buffer[256];
        while (reading) {
            {
                std::lock_guard<std::mutex> hold(sslMutex);
                ERR_clear_error();
                (void)SSL_read(client.ssl, buffer, sizeof(buffer));
            }
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    writer.setQueueLimits(64, 1 << 20);
    writer.start(client.ssl);
    const std::string payload = pattern(16000);
    size_t sent = 0;
    // Fill the socket until the writer waits on it and buffers queue up.
    ASSERT_TRUE(waitUntil([&] {
        enqueueAndRelease(writer, hostOrderMessage(pool, 9, 0, payload));
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !writer.isQueueEmpty();
    }));
    const uint64_t before = reads.load();
    EXPECT_TRUE(waitUntil([&] { return reads.load() > before + 20; })) << "the reader is not starved";
    while (log.countContaining("Leaf", "outbound queue full") == 0 && sent < 100000) {
        enqueueAndRelease(writer, hostOrderMessage(pool, 9, 0, payload));
        ++sent;
    }
    reading = false;
    reader.join();
    EXPECT_EQ(log.count(ILogger::Level::warning, "Leaf",
                        "tcpSslWriter " + pointerText(&writer) +
                            ": outbound queue full (64 buffers, 1048576 bytes) - link stalled, shutting it down"),
              1u);
    // Refused from now on: the caller's reference is the only one.
    ReferencedBuffer* late = hostOrderMessage(pool, 9, 0, payload);
    writer.enqueue(late);
    EXPECT_EQ(late->getReferenceCount(), 1);
    late->release();
    EXPECT_EQ(log.countContaining("Leaf", "outbound queue full"), 1u) << "logged once";
    writer.stop();
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u);
}

// s_server's KeyUpdate ("K": the client must update its keys too) while the writer writes and another thread
// reads the same TLS object under the link's mutex: every message arrives.
TEST_F(WriterPeerTest, KeyUpdatesWhileWritingAndReading)
{
    ASSERT_NO_FATAL_FAILURE(connectSink(false));
    TlsPeers::Client& client = *sinkClient;
    ASSERT_EQ(SSL_version(client.ssl), TLS1_3_VERSION);
    // As the relay link's socket: non-blocking, the waits in poll.
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);

    TcpSslSocketWriter writer;
    writer._sslLock = &sslMutex;
    writer.start(client.ssl);
    std::atomic<bool> reading{true};
    std::atomic<int> readErrors{0};
    std::thread reader([&] {
        char buffer[4096];
        while (reading) {
            pollfd ready{client.fd, POLLIN, 0};
            ::poll(&ready, 1, 20);
            std::lock_guard<std::mutex> hold(sslMutex);
            ERR_clear_error();
            const int n = SSL_read(client.ssl, buffer, sizeof(buffer));
            if (n <= 0) {
                const int error = SSL_get_error(client.ssl, n);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    ++readErrors;
                }
            }
        }
    });
    // s_server reports a key update when it handles its input line, which can
    // come after the messages around it arrived.
    auto updatesReported = [&] {
        const std::string text = sink();
        size_t n = 0;
        for (size_t at = text.find("SSL_do_handshake -> 1"); at != std::string::npos;
             at = text.find("SSL_do_handshake -> 1", at + 1)) {
            ++n;
        }
        return n;
    };
    const int kMessages = 3000;
    size_t keyUpdates = 0;
    for (int i = 0; i < kMessages; ++i) {
        char line[32];
        std::snprintf(line, sizeof(line), "<m%05d>", i);
        enqueueAndRelease(writer, rawBuffer(pool, line, ReferencedBuffer::kFlagNoRelayHeader));
        if (i % 500 == 250) {
            // s_server takes "K" only as the first line of one read of its
            // input: the next is sent once it has reported this one, or
            // two lines read together would make one update.
            server->write("K\n");
            ++keyUpdates;
            EXPECT_TRUE(waitUntil([&] { return updatesReported() >= keyUpdates; })) << "key update " << keyUpdates;
        }
    }
    char last[32];
    std::snprintf(last, sizeof(last), "<m%05d>", kMessages - 1);
    EXPECT_TRUE(waitUntil([&] { return sink().find(last) != std::string::npos; }));
    reading = false;
    reader.join();
    const std::string out = sink();
    size_t count = 0;
    for (size_t at = out.find("<m"); at != std::string::npos; at = out.find("<m", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kMessages));
    EXPECT_EQ(updatesReported(), keyUpdates) << "s_server sent every key update";
    EXPECT_EQ(readErrors.load(), 0);
    EXPECT_TRUE(writer.isQueueEmpty());
    writer.stop();
    EXPECT_EQ(log.size(), 0u);
}

} // namespace
