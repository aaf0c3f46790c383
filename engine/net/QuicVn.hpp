#pragma once

// Thin functions around the TLS library's QUIC client for the relay link:
// whether QUIC is there, contexts, the link's ALPN id, the datagram socket
// and peer address, and a bounded wait on whatever the QUIC object waits
// for.  Every wait that drives a non-blocking QUIC connection goes through
// here.  Log tag "QuicVn".
//
// Threads: no state but the ALPN list (built once, read-only after); nothing
// is locked here.  Callers that share a QUIC object hold its lock around the
// calls that touch it.

#include <sys/socket.h>

#include <openssl/types.h>

namespace QuicVn
{

// The relay link's application protocol id, also offered by the WebSocket
// link as its subprotocol.
inline constexpr char kAlpnId[] = "hcx-vantor-v1";

// Both QUIC methods exist in the library.
bool isQuicAvailable();
// New contexts from Crypto::newSslContext, or null (logged).  The server
// context also selects ALPN with alpnSelectCallback.
SSL_CTX* createClientCtx();
SSL_CTX* createServerCtx();

// The ALPN list in wire form (length byte, then the id, no terminator);
// its byte count through length when given.
const unsigned char* getAlpnProtocols(int* length);
// Offers the list; false for null or when the library refuses.
bool setClientAlpn(SSL* ssl);
// Server-side selection: OK when the client offers the id, else a fatal
// alert (a client without it is refused).
int alpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                       unsigned int inLength, void* argument);
// Installs alpnSelectCallback; false for null.
bool installServerAlpnSelect(SSL_CTX* ctx);

// A blocking UDP socket of the family with SO_REUSEADDR, or -1.
int createUdpSocket(int family);
// connect with 28 bytes for AF_INET6, 16 otherwise; false for -1 or null.
bool connectUdpSocket(int descriptor, const sockaddr* address);
// Hop limit; 0 or below means 64.
void setSocketTtl(int descriptor, int ttl);
// Hands the peer's address (AF_INET or AF_INET6) to the QUIC object.
bool setInitialPeerAddress(SSL* ssl, const sockaddr* address);

// How long (ms, at most boundMs, at least 0) and on what to wait for the
// object; each output is written when given.  Null object: descriptor -1,
// want-read 1.  An object that wants neither direction is watched for
// reading, so the wait ends on incoming data or the time-out.
void getIoWaitParameters(SSL* ssl, int boundMs, int* descriptor, int* timeoutMs, int* wantRead, int* wantWrite);
// Returns at once for ms <= 0; waits on the descriptor, or sleeps ms when it
// is negative (resuming after signals).
void waitOnSocket(int descriptor, int ms, int wantRead, int wantWrite);
// One poll on the descriptor for at most ms; the result is not examined.
void waitForSocket(int descriptor, int ms, int wantRead, int wantWrite);
// Waits as getIoWaitParameters says; false only for a null object.  Reads
// nothing: the caller then handles events or retries.
bool waitForIo(SSL* ssl, int boundMs);

} // namespace QuicVn
