// The relay link's read path against a bare SSL_read loop, in the same run:
//
//   tcp: SSL_read straight into the stream reader's space (never more than
//        the current message still needs), the header check and swap, and
//        one pooled copy per message, as "leafReader" does on a "tcp" link;
//   wss: SSL_read into a chunk, the bounded frame reader (unmask,
//        complement back, relay header check) and one pooled copy per
//        message, as on a "wss" link;
//   reference: SSL_read of the same records into a 16 KiB buffer, bytes
//        counted and thrown away.
//
// The TLS pair is two SSL objects joined by memory BIOs, so no socket or
// scheduler is measured: before each timed run the server side writes the
// run's messages (200-byte stream messages) and its records are moved to the
// client's input; the timed part is the client's reading only.  Figures per
// message, best of several interleaved runs, wall and thread CPU time.
// Usage: bench_relay_reader [messages per run (default 20000)]

#include "bench/common/BenchTlsIdentity.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "engine/relay/RelayProtocol.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr size_t kPayloadBytes = 200;

using Identity = BenchTlsIdentity;

// Moves what one side wrote into the other side's input.
void shuttle(BIO* from, BIO* to)
{
    char buffer[65536];
    for (;;) {
        const int n = BIO_read(from, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        BIO_write(to, buffer, n);
    }
}

class MemoryTlsPair
{
public:
    explicit MemoryTlsPair(const Identity& identity)
    {
        _serverCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(_serverCtx, identity.cert);
        SSL_CTX_use_PrivateKey(_serverCtx, identity.key);
        _clientCtx = SSL_CTX_new(TLS_client_method());
        client = SSL_new(_clientCtx);
        server = SSL_new(_serverCtx);
        _clientIn = BIO_new(BIO_s_mem());
        _clientOut = BIO_new(BIO_s_mem());
        _serverIn = BIO_new(BIO_s_mem());
        _serverOut = BIO_new(BIO_s_mem());
        SSL_set_bio(client, _clientIn, _clientOut);
        SSL_set_bio(server, _serverIn, _serverOut);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
            SSL_do_handshake(client);
            shuttle(_clientOut, _serverIn);
            SSL_do_handshake(server);
            shuttle(_serverOut, _clientIn);
        }
        // Session tickets and the like, so the timed reads see data only.
        char none[1];
        SSL_read(client, none, 0);
    }
    ~MemoryTlsPair()
    {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(_clientCtx);
        SSL_CTX_free(_serverCtx);
    }
    bool ready() const { return SSL_is_init_finished(client) && SSL_is_init_finished(server); }
    // The server writes the bytes (in records as large as it likes) and
    // they become the client's input.
    void serve(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(server, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) {
                std::fprintf(stderr, "bench: SSL_write failed\n");
                std::exit(1);
            }
            done += static_cast<size_t>(n);
        }
        shuttle(_serverOut, _clientIn);
    }

    SSL* client = nullptr;
    SSL* server = nullptr;

private:
    SSL_CTX* _serverCtx = nullptr;
    SSL_CTX* _clientCtx = nullptr;
    BIO* _clientIn = nullptr;
    BIO* _clientOut = nullptr;
    BIO* _serverIn = nullptr;
    BIO* _serverOut = nullptr;
};

std::vector<uint8_t> streamMessage(uint16_t token)
{
    std::vector<uint8_t> out(ProtocolUtils::kHeaderBytes + 2 + kPayloadBytes, 0x5A);
    const uint16_t length = 2 + kPayloadBytes;
    const uint8_t header[] = {1, 0, 0, 9, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    std::memcpy(out.data(), header, sizeof(header));
    out[10] = static_cast<uint8_t>(token >> 8);
    out[11] = static_cast<uint8_t>(token);
    return out;
}

// One relay message as the relay frames it on a "wss" link: unmasked binary
// frame, every payload byte complemented.
std::vector<uint8_t> webSocketFrame(std::vector<uint8_t> message)
{
    for (uint8_t& b : message) {
        b = static_cast<uint8_t>(~b);
    }
    std::vector<uint8_t> frame = {0x82, 126, static_cast<uint8_t>(message.size() >> 8),
                                  static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& one, size_t count)
{
    std::vector<uint8_t> out;
    out.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) {
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

void fail(const char* what)
{
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
}

size_t readStream(SSL* ssl, BufferPool& pool, size_t messages)
{
    ProtocolUtils::StreamReader reader;
    size_t handed = 0;
    while (handed < messages) {
        std::span<uint8_t> space = reader.space();
        const int n = SSL_read(ssl, space.data(), static_cast<int>(space.size()));
        if (n <= 0) {
            fail("stream reader ran dry");
        }
        const auto step = reader.advance(static_cast<size_t>(n));
        if (step == ProtocolUtils::StreamReader::Step::violation) {
            fail("stream reader refused a message");
        }
        if (step == ProtocolUtils::StreamReader::Step::message) {
            ReferencedBuffer* copy = pool.allocate(reader.message().data(), reader.message().size());
            copy->release();
            reader.restart();
            ++handed;
        }
    }
    return handed;
}

size_t readWebSocket(SSL* ssl, BufferPool& pool, size_t messages)
{
    ProtocolUtils::WebSocketReader reader;
    std::vector<uint8_t> chunk(16384);
    size_t handed = 0;
    while (handed < messages) {
        const int n = SSL_read(ssl, chunk.data(), static_cast<int>(std::min(chunk.size(), reader.room())));
        if (n <= 0) {
            fail("frame reader ran dry");
        }
        reader.append(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
        for (auto frame = reader.next(); frame.kind != ProtocolUtils::WebSocketFrame::Kind::needMore;
             frame = reader.next()) {
            if (frame.kind != ProtocolUtils::WebSocketFrame::Kind::message) {
                fail("frame reader refused a frame");
            }
            ReferencedBuffer* copy = pool.allocate(frame.payload.data(), frame.payload.size());
            copy->release();
            ++handed;
        }
    }
    return handed;
}

size_t readBare(SSL* ssl, size_t bytes)
{
    std::vector<uint8_t> buffer(16384);
    size_t total = 0;
    while (total < bytes) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            fail("bare loop ran dry");
        }
        total += static_cast<size_t>(n);
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t messages = argc > 1 ? static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) : 20000;
    PinnedTiming::pinAndReport();
    Identity identity;
    BufferPool pool;
    const std::vector<uint8_t> tcpBytes = repeated(streamMessage(0x0102), messages);
    const std::vector<uint8_t> wssBytes = repeated(webSocketFrame(streamMessage(0x0102)), messages);
    const int rounds = PinnedTiming::runs(7);
    std::printf("relay reader, %zu messages of %zu payload bytes per run, best of %d; per message:\n", messages,
                kPayloadBytes + 2, rounds);
    for (const auto& [name, bytes] : {std::pair<const char*, const std::vector<uint8_t>*>{"tcp", &tcpBytes},
                                      {"wss", &wssBytes}}) {
        MemoryTlsPair pair(identity);
        if (!pair.ready()) {
            fail("TLS handshake over memory BIOs failed");
        }
        const bool webSocket = std::string(name) == "wss";
        const std::vector<uint8_t>& wire = *bytes;
        std::vector<std::function<PinnedTiming::Figures()>> candidates = {
            [&] {
                pair.serve(wire);
                return PinnedTiming::timeOnce([&] {
                    webSocket ? readWebSocket(pair.client, pool, messages) : readStream(pair.client, pool, messages);
                });
            },
            [&] {
                pair.serve(wire);
                return PinnedTiming::timeOnce([&] { readBare(pair.client, wire.size()); });
            },
        };
        std::vector<PinnedTiming::Figures> best = PinnedTiming::bestOfInterleaved(rounds, candidates);
        for (PinnedTiming::Figures& figures : best) {
            figures.wallNs /= static_cast<double>(messages);
            figures.cpuNs /= static_cast<double>(messages);
        }
        const std::string label = std::string("link reader ") + name + " vs bare SSL_read";
        PinnedTiming::printRatio(label.c_str(), best[0], best[1]);
        std::printf("  %-48s %.0f messages/s (reference %.0f)\n", name, 1e9 / best[0].wallNs, 1e9 / best[1].wallNs);
    }
    PinnedTiming::printLoadAverage("after");
    return 0;
}
