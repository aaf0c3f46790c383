// The relay link's two outbound paths against the loops any sender could
// write instead, measured in the same run:
//
//   writer:   200-byte relay messages through TcpSslSocketWriter (allocate
//             from a BufferPool, enqueue, release; the writer thread swaps
//             the header and writes), over TLS and framed for WebSocket,
//             against a bare SSL_write loop of the same messages on the same
//             kind of connection.  The peer is a TLS server thread on the
//             other end of a socketpair that reads and discards.
//   streamer: 200-byte relay messages through SharedKeyUdpStreamer (copy,
//             counter, encryptSources into its pooled datagram, the sender
//             thread's send) with AES-256-CBC, AES with an IV pool and
//             ChaCha20, against a bare loop of header + encryptSources +
//             send() on a connected UDP socket.
//
// Figures per message: wall time until the last byte is out (the writer's
// peer has read it; the streamer's queue is empty), CPU time of the whole
// process (every thread the path uses), and heap allocations per message.
// Best of several runs, subject and reference interleaved; load average
// printed.  Usage: bench_relay_transport [messages per run (default 50000)]

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/BenchTlsIdentity.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "crypto/Transformer.hpp"
#include "engine/net/SharedKeyUdpStreamer.hpp"
#include "engine/net/TcpSslSocketWriter.hpp"
#include "engine/net/IPacketReceiver.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace
{

using PinnedTiming::Sample;

constexpr size_t kMessageBytes = 200;
const char* kPassword = "00112233445566778899aabbccddeeff";

using Identity = BenchTlsIdentity;

// A TLS connection over a socketpair: our client end and a server thread
// that reads and counts every byte.
class TlsPair
{
public:
    explicit TlsPair(const Identity& identity)
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        _serverCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(_serverCtx, identity.cert);
        SSL_CTX_use_PrivateKey(_serverCtx, identity.key);
        _clientCtx = SSL_CTX_new(TLS_client_method());
        client = SSL_new(_clientCtx);
        SSL_set_fd(client, fds[0]);
        _server = SSL_new(_serverCtx);
        SSL_set_fd(_server, fds[1]);
        _fds[0] = fds[0];
        _fds[1] = fds[1];
        _reader = std::thread([this] {
            PinnedTiming::pinToCoreIndex(2);
            if (SSL_accept(_server) != 1) {
                std::fprintf(stderr, "bench peer: TLS handshake failed\n");
                ERR_print_errors_fp(stderr);
                return;
            }
            char buffer[65536];
            for (;;) {
                const int n = SSL_read(_server, buffer, sizeof(buffer));
                if (n <= 0) {
                    return;
                }
                received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            }
        });
        SSL_connect(client);
    }
    ~TlsPair()
    {
        ::shutdown(_fds[0], SHUT_RDWR);
        _reader.join();
        SSL_free(client);
        SSL_free(_server);
        ::close(_fds[0]);
        ::close(_fds[1]);
        SSL_CTX_free(_clientCtx);
        SSL_CTX_free(_serverCtx);
    }
    void waitFor(uint64_t bytes)
    {
        while (received.load(std::memory_order_relaxed) < bytes) {
            std::this_thread::yield();
        }
    }

    SSL* client = nullptr;
    std::atomic<uint64_t> received{0};

private:
    SSL_CTX* _serverCtx = nullptr;
    SSL_CTX* _clientCtx = nullptr;
    SSL* _server = nullptr;
    int _fds[2] = {-1, -1};
    std::thread _reader;
};

std::string hostOrderMessage()
{
    std::string bytes(kMessageBytes, 'm');
    bytes[0] = 1;
    bytes[1] = 0;
    const uint16_t op = 9;
    const uint32_t txid = 0;
    const auto length = static_cast<uint16_t>(kMessageBytes - 10);
    std::memcpy(&bytes[2], &op, 2);
    std::memcpy(&bytes[4], &txid, 4);
    std::memcpy(&bytes[8], &length, 2);
    return bytes;
}

void benchWriter(size_t messages, int runs)
{
    std::printf("TcpSslSocketWriter: %zu messages of %zu bytes per run\n", messages, kMessageBytes);
    Identity identity;
    const std::string message = hostOrderMessage();
    BufferPool pool;
    std::mutex sslMutex;

    TlsPair bare(identity);
    TlsPair tls(identity);
    TlsPair ws(identity);
    // The runs queue every message at once: no cap, or the writer would
    // (rightly) take the burst for a stalled link.
    TcpSslSocketWriter tlsWriter;
    tlsWriter.setQueueLimits(0, 0);
    tlsWriter._sslLock = &sslMutex;
    tlsWriter.start(tls.client);
    TcpSslSocketWriter wsWriter;
    wsWriter.setQueueLimits(0, 0);
    wsWriter._sslLock = &sslMutex;
    wsWriter._isWebSocket = true;
    wsWriter.start(ws.client);

    uint64_t allocations[3] = {0, 0, 0};
    const auto throughWriter = [&](TcpSslSocketWriter& writer, TlsPair& pair, size_t frameBytes, uint64_t& allocs) {
        return [&, frameBytes] {
            const uint64_t target = pair.received.load() + messages * frameBytes;
            const uint64_t before = CountingAllocator::count();
            Sample sample = PinnedTiming::timeRun(
                [&] {
                    for (size_t i = 0; i < messages; ++i) {
                        ReferencedBuffer* buffer = pool.allocate(message.data(), message.size());
                        writer.enqueue(buffer);
                        buffer->release();
                    }
                    pair.waitFor(target);
                },
                static_cast<double>(messages), CLOCK_PROCESS_CPUTIME_ID);
            allocs = CountingAllocator::count() - before;
            return sample;
        };
    };
    const std::vector<std::function<Sample()>> candidates = {
        [&] {
            const uint64_t target = bare.received.load() + messages * kMessageBytes;
            const uint64_t before = CountingAllocator::count();
            Sample sample = PinnedTiming::timeRun(
                [&] {
                    for (size_t i = 0; i < messages; ++i) {
                        SSL_write(bare.client, message.data(), static_cast<int>(message.size()));
                    }
                    bare.waitFor(target);
                },
                static_cast<double>(messages), CLOCK_PROCESS_CPUTIME_ID);
            allocations[0] = CountingAllocator::count() - before;
            return sample;
        },
        throughWriter(tlsWriter, tls, kMessageBytes, allocations[1]),
        throughWriter(wsWriter, ws, kMessageBytes + 2 + 4 + 2, allocations[2]),
    };
    const std::vector<Sample> best = PinnedTiming::bestOfInterleaved(runs, candidates);
    const char* names[] = {"bare SSL_write loop", "writer, TLS", "writer, WebSocket"};
    for (size_t i = 0; i < best.size(); ++i) {
        std::printf("  %-22s %9.0f msgs/s wall  %9.0f msgs/s cpu  %.3f allocations/msg\n", names[i],
                    1e9 / best[i].wallNs, 1e9 / best[i].cpuNs,
                    static_cast<double>(allocations[i]) / static_cast<double>(messages));
    }
    PinnedTiming::printRatio("writer TLS / bare SSL_write", best[1], best[0]);
    PinnedTiming::printRatio("writer WebSocket / bare SSL_write", best[2], best[0]);
    tlsWriter.stop();
    wsWriter.stop();
}

class NullReceiver final : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(intptr_t) override {}
    void onPacketReceiverConnectFailed(intptr_t) override {}
    void onPacketReceiverDisconnected(intptr_t) override {}
    void onPacketReceived(intptr_t, ReferencedBuffer* buffer) override { buffer->release(); }
    ReferencedBuffer* allocateReceiveBuffer(intptr_t, const uint8_t*, size_t) override { return nullptr; }
};

void benchStreamer(size_t messages, int runs)
{
    std::printf("SharedKeyUdpStreamer: %zu messages of %zu bytes per run\n", messages, kMessageBytes);
    // A sink that nobody reads: loopback drops what overflows its buffer,
    // after the send has been paid for.
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    socklen_t length = sizeof(where);
    ::bind(sink, reinterpret_cast<sockaddr*>(&where), sizeof(where));
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&where), &length);
    const std::string message = hostOrderMessage();
    BufferPool pool;
    NullReceiver receiver;

    struct Row
    {
        const char* name;
        uint32_t cryptoType;
        uint16_t ivBytes;
    };
    for (const Row row : {Row{"AES-256-CBC", 1, 0}, Row{"AES-256-CBC, IV pool", 1, 64}, Row{"ChaCha20", 3, 0}}) {
        SharedKeyUdpStreamer streamer("bench", &receiver, 0);
        streamer._sessionId = 7;
        streamer._cryptoType = row.cryptoType;
        streamer._ivBytes = row.ivBytes;
        streamer._streamingPwd = kPassword;
        streamer._txAddress = "127.0.0.1";
        streamer._txPort = ntohs(where.sin_port);
        streamer._rxPort = 0;
        streamer._keepaliveIntervalSecs = 0;
        if (!streamer.start()) {
            std::printf("  %s: the streamer did not start\n", row.name);
            continue;
        }

        // The reference: the same cipher and framing, written out by hand.
        Crypto::Key256 key{};
        Crypto::deriveKeyFromHexPassword(kPassword, key);
        auto encryptor = Crypto::newEncryptor(row.cryptoType <= 2 ? Crypto::kCipherAes256Cbc : Crypto::kCipherChaCha20,
                                              key.data(), 256);
        std::vector<uint8_t> pool64;
        if (row.ivBytes != 0) {
            Crypto::createRandomBytesFromPassphrase(key.data(), key.size(), row.ivBytes, pool64, "", "");
            encryptor->_ivPool = pool64.data();
            encryptor->_ivPoolSize = row.ivBytes / 2;
        }
        const int bare = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::connect(bare, reinterpret_cast<sockaddr*>(&where), sizeof(where));
        std::vector<uint8_t> out(kMessageBytes + 64);

        uint64_t allocations[2] = {0, 0};
        const std::vector<std::function<Sample()>> candidates = {
            [&] {
                const uint64_t before = CountingAllocator::count();
                Sample sample = PinnedTiming::timeRun(
                    [&] {
                        uint32_t counter = 0;
                        uint8_t header[15] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
                        for (size_t i = 0; i < messages; ++i) {
                            ++counter;
                            header[11] = static_cast<uint8_t>(counter >> 24);
                            header[12] = static_cast<uint8_t>(counter >> 16);
                            header[13] = static_cast<uint8_t>(counter >> 8);
                            header[14] = static_cast<uint8_t>(counter);
                            const Crypto::TransformSource sources[2] = {
                                {header, 15}, {reinterpret_cast<const uint8_t*>(message.data()), kMessageBytes}};
                            const uint64_t n = encryptor->encryptSources(sources, 2, out.data());
                            (void)::send(bare, out.data(), n, 0);
                        }
                    },
                    static_cast<double>(messages), CLOCK_PROCESS_CPUTIME_ID);
                allocations[0] = CountingAllocator::count() - before;
                return sample;
            },
            [&] {
                const uint64_t before = CountingAllocator::count();
                Sample sample = PinnedTiming::timeRun(
                    [&] {
                        ReferencedBuffer* buffer = pool.allocate(message.data(), message.size());
                        for (size_t i = 0; i < messages; ++i) {
                            streamer.enqueue(buffer);
                            // Keep within the queue's bound: a full queue
                            // drops, which would flatter the figure.
                            if ((i & 511) == 511) {
                                while (!streamer.isQueueEmpty()) {
                                    std::this_thread::yield();
                                }
                            }
                        }
                        while (!streamer.isQueueEmpty()) {
                            std::this_thread::yield();
                        }
                        buffer->release();
                    },
                    static_cast<double>(messages), CLOCK_PROCESS_CPUTIME_ID);
                allocations[1] = CountingAllocator::count() - before;
                return sample;
            },
        };
        const std::vector<Sample> best = PinnedTiming::bestOfInterleaved(runs, candidates);
        std::printf("  %-22s bare %9.0f dgrams/s wall, streamer %9.0f dgrams/s wall; allocations/dgram bare %.4f, "
                    "streamer %.4f\n",
                    row.name, 1e9 / best[0].wallNs, 1e9 / best[1].wallNs,
                    static_cast<double>(allocations[0]) / static_cast<double>(messages),
                    static_cast<double>(allocations[1]) / static_cast<double>(messages));
        PinnedTiming::printRatio((std::string("streamer / bare, ") + row.name).c_str(), best[1], best[0]);
        streamer.stop();
        ::close(bare);
    }
    ::close(sink);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t messages = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 50000;
    const int runs = PinnedTiming::runs(5);
    // As in the daemon: a write to a closed peer fails instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PinnedTiming::printLoadAverage("start");
    std::printf("pinned to cpu %d\n", PinnedTiming::pinToCore());
    benchWriter(messages, runs);
    benchStreamer(messages, runs);
    PinnedTiming::printLoadAverage("end");
    return 0;
}
