// A small OpenSSL 3.5 QUIC client for the test relay's self-test: handshakes
// with the front, prints the exported keying material, and either closes at
// once (a probe) or writes the given bytes on its first stream and prints
// every relay message that comes back until the expected count arrived.
//
// usage: test-relay-quic-client --port N --ca PEM [--cert PEM --key PEM] [--alpn NAME]
//                               [--send HEX] [--expect COUNT]
// prints JSON lines: {"handshake":...} then {"message":"<hex>"} per message.

#include "tools/test-relay/QuicShared.hpp"

#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

using QuicShared::hex;
using QuicShared::kExporterLabel;

// Takes two characters per step, so "0a1f" becomes the bytes 0x0a and 0x1f. The test on i + 1
// leaves out an unpaired last character, and strtoul reports no error here, so a pair like "zz"
// becomes a zero byte.
std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

// Returns 1 so that main can end with "return fail(...)". Diagnostics and the drained OpenSSL
// error queue go to stderr, which keeps stdout to JSON lines.
int fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

// One step of waiting on the non-blocking connection: QUIC's packets and timers only move when
// OpenSSL is called. The poll is capped at 5 ms so that retransmission timers are served even when
// no datagram arrives.
void wait(SSL* ssl, int fd)
{
    SSL_handle_events(ssl);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5);
}

} // namespace

int main(int argc, char** argv)
{
    std::string ca, cert, key, alpn = "hcx-vantor-v1", payload;
    int port = 0;
    size_t expect = 0;
    // Options come as name and value pairs. A last argument without a value is not looked at, and
    // an unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--port") {
            port = std::atoi(value.c_str());
        } else if (name == "--ca") {
            ca = value;
        } else if (name == "--cert") {
            cert = value;
        } else if (name == "--key") {
            key = value;
        } else if (name == "--alpn") {
            alpn = value;
        } else if (name == "--send") {
            payload = unhex(value);
        } else if (name == "--expect") {
            expect = static_cast<size_t>(std::atoi(value.c_str()));
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(OSSL_QUIC_client_method());
    if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
        return fail("cannot set up the client context");
    }
    // With SSL_VERIFY_PEER the handshake fails unless the front's chain leads to a certificate
    // from --ca.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        return fail("cannot load the client identity");
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing; it fixes the peer and filters out datagrams from
    // elsewhere. It can therefore succeed with no front listening, which shows only later in the
    // handshake.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail("cannot make the UDP socket");
    }
    SSL* ssl = SSL_new(ctx);
    // ALPN lists are sent as a length byte followed by the name: the default gives the byte 13 and
    // 13 characters, 14 bytes in all.
    std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    BIO_ADDR* peer = BIO_ADDR_new();
    // The port is handed over in network byte order, so sin_port goes in as it stands.
    BIO_ADDR_rawmake(peer, AF_INET, &address.sin_addr, sizeof address.sin_addr, address.sin_port);
    // SSL_set_alpn_protos returns 0 on success, the reverse of the other calls here, hence its "!=
    // 0". Blocking mode is off so that SSL_connect and the reads return at once and the loops
    // below can look at the clock.
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set_blocking_mode(ssl, 0) != 1 ||
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size())) != 0 ||
        SSL_set1_initial_peer_addr(ssl, peer) != 1 || SSL_set1_host(ssl, "127.0.0.1") != 1) {
        return fail("cannot set up the connection");
    }
    BIO_ADDR_free(peer);

    // One deadline for the handshake, the read loop and the close together: a handshake of 4
    // seconds leaves 6 for the rest.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int result = SSL_connect(ssl);
        if (result == 1) {
            break;
        }
        int code = SSL_get_error(ssl, result);
        // The two WANT codes mean "call again after more network traffic"; any other code is
        // final.
        if ((code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) ||
            std::chrono::steady_clock::now() > deadline) {
            std::printf("{\"handshake\":false}\n");
            std::fflush(stdout);
            return fail("handshake failed");
        }
        wait(ssl, fd);
    }
    unsigned char material[32];
    // The label's length leaves out its terminating NUL. The front passes the same label and no
    // context either, so both ends derive the same 32 bytes, printed as 64 hex digits.
    SSL_export_keying_material(ssl, material, sizeof material, kExporterLabel, sizeof kExporterLabel - 1, nullptr, 0,
                               0);
    std::printf("{\"handshake\":true,\"version\":\"%s\",\"keying_material\":\"%s\"}\n", SSL_get_version(ssl),
                hex(material, sizeof material).c_str());
    std::fflush(stdout);

    // Without a payload no stream is opened and --expect has no effect; the first write is what
    // opens the stream.
    if (!payload.empty()) {
        size_t written = 0;
        while (written < payload.size()) {
            size_t now = 0;
            if (SSL_write_ex(ssl, payload.data() + written, payload.size() - written, &now) == 1) {
                written += now;
            } else {
                wait(ssl, fd);
            }
        }
        std::string in;
        size_t seen = 0;
        // With an expected count of 0 nothing is read. Running into the deadline is not reported
        // as a failure, so the number of message lines shows how much arrived.
        while (seen < expect && std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            size_t count = 0;
            if (SSL_read_ex(ssl, buffer, sizeof buffer, &count) == 1) {
                in.append(buffer, count);
            } else {
                ERR_clear_error();
                wait(ssl, fd);
            }
            // The stream keeps no message boundaries, so one read may bring half a message or
            // several. Bytes 8 and 9 of the 10-byte header hold the length of the rest, high byte
            // first: 0x01 0x02 means 258, so the whole message has 268 bytes. The unsigned casts
            // keep bytes from 0x80 up from turning negative. An incomplete tail stays in the
            // buffer for the next read.
            while (in.size() >= 10) {
                size_t length = 10 + (static_cast<unsigned char>(in[8]) << 8 | static_cast<unsigned char>(in[9]));
                if (in.size() < length) {
                    break;
                }
                std::printf("{\"message\":\"%s\"}\n",
                            hex(reinterpret_cast<const unsigned char*>(in.data()), length).c_str());
                std::fflush(stdout);
                in.erase(0, length);
                ++seen;
            }
        }
    }
    // An orderly close, waited for briefly so the front sees it.
    while (SSL_shutdown_ex(ssl, 0, nullptr, 0) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        // SSL_shutdown_ex returns 0 while the close is still under way; 1 or an error ends the
        // loop, as the deadline does.
        wait(ssl, fd);
    }
    // The SSL object does not own a descriptor given by SSL_set_fd, so the socket is closed
    // separately, after the last object using it is gone.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return 0;
}
