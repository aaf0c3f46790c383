// The test relay's QUIC front: terminates QUIC with OpenSSL's server API and
// hands the first stream of each connection to the python core over a local
// TCP bridge, preceded by one JSON line that names the client certificate,
// the ALPN and the exported keying material.  Connections that open no stream
// (probes) are only reported.  Every event goes to stdout as a JSON line.
//
// A test peer, never a relay for real use.
//
// usage: test-relay-quic-front --cert PEM --key PEM [--ca PEM] --bridge-port N [--port N] [--host ADDR]

#include "tools/test-relay/QuicShared.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The ALPN list in wire form: the leading 13 counts the characters after it and must change with
// the name. The test client's default must name the same protocol, or the handshake is refused.
const unsigned char kAlpn[] = {13, 'h', 'c', 'x', '-', 'v', 'a', 'n', 't', 'o', 'r', '-', 'v', '1'};
using QuicShared::hex;
using QuicShared::kExporterLabel;

// Lets unique_ptr own the listener, the connections and the streams alike, since OpenSSL frees all
// three with SSL_free.
struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Empties the thread's OpenSSL error queue, oldest entry first, so a second call right after
// returns an empty string.
std::string errors()
{
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : " | ";
        text += line;
    }
    return text;
}

// Flushes after every line, because stdout to a pipe is otherwise buffered in blocks and the
// reading process would see events late.
void emit(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Picks the protocol during the handshake. SSL_select_next_proto also fills in a fallback when the
// lists do not overlap, so only the return value tells a real match. The chosen pointer leads into
// kAlpn, which lives as long as the program. Without a match the fatal alert ends the handshake.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*)
{
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kAlpn, sizeof kAlpn, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        emit("{\"event\":\"quic_alpn_refused\"}");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Accepts every client certificate chain the CA does not vouch for as well,
// so that the core sees and records what the client sent; the verdict goes
// into the event.
int acceptAnyChain(int, X509_STORE_CTX*)
{
    // Returning 1 lets the handshake go on past a chain error. The error code itself stays
    // recorded, and describeHandshake reads it as verify_result.
    return 1;
}

// The state of one client between calls of pump. It moves from handshaken to an accepted stream to
// an open bridge, and bridge stays -1 until then. toBridge and toStream hold bytes that the
// receiving side has not taken yet; finished means that the client has ended its sending side.
struct Connection
{
    int id = 0;
    SslPtr ssl;
    SslPtr stream;
    bool handshaken = false;
    int bridge = -1;
    std::string toBridge;
    std::string toStream;
    std::string preamble; // the line the core reads before the stream's bytes
    bool finished = false;

    // After this body the members go in reverse order of declaration, so the stream is freed
    // before the connection it belongs to.
    ~Connection()
    {
        if (bridge >= 0) {
            ::close(bridge);
        }
    }
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// preamble is sent while the socket still blocks, so it goes out whole and ahead of any stream
// bytes; only then does the socket become non-blocking for pump.
int connectBridge(int port, const std::string& preamble)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    // Small relay messages go out at once instead of being held back to be merged with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, preamble.data(), preamble.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(preamble.size())) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The handshake is done: report it and keep the keying material for the core.
std::string describeHandshake(Connection& c)
{
    unsigned char material[32];
    std::string keying;
    // A failed export leaves keying empty, and the report then carries an empty string.
    if (SSL_export_keying_material(c.ssl.get(), material, sizeof material, kExporterLabel,
                                   sizeof kExporterLabel - 1, nullptr, 0, 0) == 1) {
        keying = hex(material, sizeof material);
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(c.ssl.get(), &alpn, &alpnLength);
    std::string certPem;
    // The certificate is borrowed from the connection and not freed here. The memory BIO owns the
    // PEM text, so it is copied before BIO_free.
    if (X509* cert = SSL_get0_peer_certificate(c.ssl.get())) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        certPem.assign(data, static_cast<size_t>(size));
        BIO_free(bio);
    }
    // The event on stdout and the core's preamble share these fields; only the event adds the
    // connection number. The escaped PEM holds no raw line feed, so the one at the end of the
    // preamble marks where the stream's bytes begin.
    std::string fields = "\"alpn\":" +
                         jsonText(std::string(reinterpret_cast<const char*>(alpn), alpnLength)) +
                         ",\"keying_material\":" + jsonText(keying) + ",\"client_cert\":" +
                         (certPem.empty() ? std::string("null") : jsonText(certPem)) + ",\"verify_result\":" +
                         std::to_string(SSL_get_verify_result(c.ssl.get()));
    emit("{\"event\":\"quic_handshake\",\"front_conn\":" + std::to_string(c.id) + "," + fields + "}");
    return "{" + fields + "}\n";
}

// Moves bytes both ways; false once the connection is over.
bool pump(Connection& c, int bridgePort)
{
    // Runs once per round of the main loop and never waits on the client. Network events come
    // first, so that the checks below see the current state; whatever cannot proceed returns true
    // and is tried again next round.
    SSL_handle_events(c.ssl.get());
    // A probe closes right after its handshake, perhaps before we saw it end.
    SSL_CONN_CLOSE_INFO info;
    if (SSL_get_conn_close_info(c.ssl.get(), &info, sizeof info) == 1) {
        emit("{\"event\":\"quic_closed\",\"front_conn\":" + std::to_string(c.id) +
             ",\"handshaken\":" + (c.handshaken ? "true" : "false") +
             ",\"stream\":" + (c.stream || c.bridge >= 0 ? "true" : "false") + "}");
        return false;
    }
    if (!c.handshaken) {
        int result = SSL_do_handshake(c.ssl.get());
        if (result == 1) {
            c.handshaken = true;
            // Built once, right after the handshake, and kept because the client may open its
            // stream many rounds later.
            c.preamble = describeHandshake(c);
        } else {
            int code = SSL_get_error(c.ssl.get(), result);
            // Needing more traffic is the normal case during a handshake. Any other code is final,
            // and returning false makes the main loop drop the connection.
            if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
                emit("{\"event\":\"quic_failed\",\"front_conn\":" + std::to_string(c.id) +
                     ",\"error\":" + jsonText(errors()) + "}");
                return false;
            }
            return true;
        }
    }
    // Returns null until the client opens a stream, so a probe waits here until its close is seen
    // above. Once set, the stream stays, and no second one is accepted.
    if (!c.stream && !c.finished) {
        c.stream.reset(SSL_accept_stream(c.ssl.get(), SSL_ACCEPT_STREAM_NO_BLOCK));
        if (!c.stream) {
            return true;
        }
        SSL_set_blocking_mode(c.stream.get(), 0);
        // The core is contacted only now, which is why it never hears of probes. If it cannot be
        // reached, the connection is given up.
        c.bridge = connectBridge(bridgePort, c.preamble);
        emit("{\"event\":\"quic_stream\",\"front_conn\":" + std::to_string(c.id) +
             ",\"bridged\":" + (c.bridge >= 0 ? "true" : "false") + "}");
        if (c.bridge < 0) {
            return false;
        }
    }
    if (!c.stream) {
        return true;
    }
    char buffer[16384];
    size_t count = 0;
    // Takes everything that has arrived, at most 16384 bytes per turn, until a read fails.
    while (SSL_read_ex(c.stream.get(), buffer, sizeof buffer, &count) == 1) {
        c.toBridge.append(buffer, count);
    }
    // The 0 stands for the failed read that ended the loop. ZERO_RETURN means that the client
    // ended its side in good order, not that data is merely late. The queue is cleared only
    // afterwards, since SSL_get_error consults it; leftovers could distort the next check, as one
    // thread serves all connections.
    int readError = SSL_get_error(c.stream.get(), 0);
    ERR_clear_error();
    if (readError == SSL_ERROR_ZERO_RETURN) {
        c.finished = true;
    }
    while (!c.toBridge.empty()) {
        // The bridge may accept only part: of 16384 queued bytes it may take 10000, and the other
        // 6384 wait for the next round. MSG_NOSIGNAL turns a bridge closed by the core into an
        // error return instead of a SIGPIPE that would end the process.
        ssize_t sent = ::send(c.bridge, c.toBridge.data(), c.toBridge.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            break;
        }
        c.toBridge.erase(0, static_cast<size_t>(sent));
    }
    // The buffer is free for reuse, since the stream's bytes are already in toBridge. A result of
    // 0 means the core closed the link, while EAGAIN only means that it has nothing to say yet.
    ssize_t got = ::recv(c.bridge, buffer, sizeof buffer, 0);
    if (got > 0) {
        c.toStream.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // The core ended the link: end the stream and the connection with it.
        SSL_stream_conclude(c.stream.get(), 0);
        // Gives the end of the stream a chance to go out before the shutdown begins.
        SSL_handle_events(c.ssl.get());
        SSL_shutdown_ex(c.ssl.get(), SSL_SHUTDOWN_FLAG_NO_BLOCK, nullptr, 0);
        emit("{\"event\":\"quic_closed\",\"front_conn\":" + std::to_string(c.id) + ",\"by\":\"core\"}");
        return false;
    }
    while (!c.toStream.empty()) {
        size_t written = 0;
        // A refused write leaves the bytes in toStream for the next round.
        if (SSL_write_ex(c.stream.get(), c.toStream.data(), c.toStream.size(), &written) != 1) {
            ERR_clear_error();
            break;
        }
        c.toStream.erase(0, written);
    }
    // The client's end is passed on only once all its bytes are through. Only the sending half
    // closes, so the core can still answer.
    if (c.finished && c.toBridge.empty()) {
        ::shutdown(c.bridge, SHUT_WR);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string cert;
    std::string key;
    std::string ca;
    std::string host = "127.0.0.1";
    int port = 0;
    int bridgePort = 0;
    // Arguments are read in pairs; an unknown name ends the program with status 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--cert") {
            cert = value;
        } else if (name == "--key") {
            key = value;
        } else if (name == "--ca") {
            ca = value;
        } else if (name == "--host") {
            host = value;
        } else if (name == "--port") {
            port = std::atoi(value.c_str());
        } else if (name == "--bridge-port") {
            bridgePort = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    // A --port of 0 is allowed: the system then picks a free one, which the listening event names.
    if (cert.empty() || key.empty() || bridgePort <= 0) {
        std::fprintf(stderr, "usage: %s --cert PEM --key PEM [--ca PEM] --bridge-port N [--port N] [--host ADDR]\n",
                     argv[0]);
        return 2;
    }

    // Declared before the listener and the connections, so it is destroyed after them.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(OSSL_QUIC_server_method()), SSL_CTX_free);
    SSL_CTX* ctx = context.get();
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "cannot load the server identity: %s\n", errors().c_str());
        return 1;
    }
    if (!ca.empty() && SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "cannot load the CA: %s\n", errors().c_str());
        return 1;
    }
    // On a server, SSL_VERIFY_PEER asks for a client certificate but does not insist on one: a
    // client without any still gets through and is reported with client_cert null.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyChain);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    // The host must be a numeric IPv4 address; a name such as "localhost" is refused. getsockname
    // overwrites address with the port really bound.
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "cannot bind %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
        return 1;
    }
    // All connections share this one UDP socket, and the listener sorts the datagrams among them.
    SslPtr listener(SSL_new_listener(ctx, 0));
    if (!listener || SSL_set_fd(listener.get(), fd) != 1 || SSL_set_blocking_mode(listener.get(), 0) != 1 ||
        SSL_listen(listener.get()) != 1) {
        std::fprintf(stderr, "cannot listen: %s\n", errors().c_str());
        return 1;
    }
    emit("{\"event\":\"quic_listening\",\"port\":" + std::to_string(ntohs(address.sin_port)) + "}");

    // A Connection can be neither copied nor moved, so a list fits: it builds each one in place,
    // and erasing one leaves the others where they are.
    std::list<Connection> connections;
    int nextId = 1;
    for (;;) {
        SSL_handle_events(listener.get());
        while (SSL* accepted = SSL_accept_connection(listener.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK)) {
            Connection& c = connections.emplace_back();
            c.id = nextId++;
            c.ssl.reset(accepted);
            SSL_set_blocking_mode(accepted, 0);
            emit("{\"event\":\"quic_accepted\",\"front_conn\":" + std::to_string(c.id) + "}");
        }
        // The last accept attempt found nothing; whatever it left in the queue must not show up in
        // a later connection's error text.
        ERR_clear_error();
        // The core holds our stdin open: when it goes, so do we.
        std::vector<pollfd> fds{{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // The poll set is rebuilt each round because bridges come and go. The UDP socket and stdin
        // stay at positions 0 and 1, which the check on fds[1] relies on.
        for (auto it = connections.begin(); it != connections.end();) {
            if (!pump(*it, bridgePort)) {
                it->stream.reset();
                it = connections.erase(it);
                continue;
            }
            if (it->bridge >= 0) {
                fds.push_back({it->bridge, POLLIN, 0});
            }
            ++it;
        }
        ::poll(fds.data(), fds.size(), 5);
        char ignored[64];
        // Bytes on stdin are read and dropped; only end of input or a read error ends the program.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && ::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) {
            return 0;
        }
    }
}
