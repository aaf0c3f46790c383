#pragma once

// Socket-level helpers the transports share: a holder for one descriptor,
// address texts and tests, the options that mark traffic priority and hop
// limits, and a receive call that also reports where each datagram was sent.
//
// Everything here is reentrant and keeps no state.  Only the two option
// setters log (tags "QOS" and "TTL"); everything else reports failure through
// its result.  Address tests never resolve names (AsyncAddressResolver does).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One socket descriptor and what is known about it.  A plain value: it
// belongs to one transport and is used under that transport's own locking.
// Errors from shutting down and closing are ignored: there is nothing a
// caller could do about them, and the descriptor is gone either way.
struct SocketHandle
{
    // -1 when there is none; values of 0 and below are never closed, so a
    // zero-initialised handle can never close standard input.
    int descriptor = -1;
    // The local port as the socket address holds it (network byte order);
    // 0 until localPort() first reads it.
    uint16_t localPortNetworkOrder = 0;
    // The descriptor belongs to another owner: this handle never shuts it
    // down or closes it.
    bool borrowed = false;

    // Descriptor -1, port 0, not borrowed.  Closes nothing.
    void reset();
    // Closes an owned descriptor above 0; the fields stay as they are.
    void close();
    // Borrowed: does nothing at all.  Otherwise closes a descriptor above 0,
    // then descriptor -1 and port 0.
    void closeAndReset();
    // Borrowed: does nothing at all.  Otherwise shuts an owned descriptor
    // above 0 down in both directions (a read blocked on it in another thread
    // returns) and closes it; then descriptor -1 and port 0.
    void shutdownAndClose();
    // Descriptor -1 and port 0 without closing; borrowed unchanged.
    void forget();
    // The cached port when not 0; otherwise reads the socket's local address,
    // caches its port and returns it (network byte order).  0 on failure.
    uint16_t localPort();
};

namespace Utils
{

// Addresses ------------------------------------------------------------------

// AF_INET: "a.b.c.d:port".  Any other family is read as IPv6 (so the area
// must hold 28 bytes): "address.port".  Port in host order.  Empty for null.
std::string addressToText(const sockaddr* address);
// The connected peer's address as addressToText writes it; empty when it
// cannot be read.
std::string peerAddressText(int descriptor);
// "127.0.0.1" for AF_INET, "::1" for AF_INET6, null otherwise.  Static text.
const char* loopbackAddress(int family);
// From the length of the socket's local address: AF_INET (16 bytes),
// AF_INET6 (28 bytes), else 0 (also when it cannot be read).
int socketFamily(int descriptor);
// SO_TYPE (SOCK_STREAM, SOCK_DGRAM, ...); 0 on failure.
int socketType(int descriptor);

// Literal tests (inet_pton); false for null.
bool isIpv4Address(const char* text);
bool isIpv6Address(const char* text);
bool isIpAddress(const char* text);
// AF_INET for an IPv4 literal, AF_INET6 for an IPv6 literal, -1 otherwise.
int addressFamilyOf(const char* text);

// What classifyAddress returns.
enum AddressClass : int
{
    kNotAnAddress = 0,
    kIpv4Unicast = 1,
    kIpv4Multicast = 2,  // first octet 224 to 239
    kIpv6Unicast = 3,
    kIpv6Multicast = 4,  // first byte 0xFF
};
int classifyAddress(const char* text);

// The first 8 bytes of the IPv6 address as one value, so the UDP reader can
// compare source addresses with one 64-bit compare.
uint64_t ipv6AddressHead(const sockaddr_in6& address);

// Socket options -------------------------------------------------------------

// The traffic-class byte for a transmit priority: 0 for priority 0, 0x98
// (DSCP 38) for 1, 0xB8 (DSCP 46, Expedited Forwarding) for anything else.
int trafficClassForPriority(int priority);

// Marks outgoing traffic: IP_TOS on an IPv4 socket, IPV6_TCLASS (and
// IPV6_RECVTCLASS) on any other, with trafficClassForPriority(priority); then
// SO_PRIORITY 6 whatever the priority.  The family comes from the socket's
// local address (16 bytes: IPv4; anything else, a failed read included: IPv6).
// Each failed option is logged and the next one still set.  Always 0.
int setSocketQos(int descriptor, int priority);

// Sets the hop limit.  ttl below 1: nothing is done, 0.  IPv4: IP_TTL.  IPv6:
// IPV6_UNICAST_HOPS and, on a datagram socket, IPV6_MULTICAST_HOPS too, so
// multicast sends get the same limit.  0 when every option was set, -1 when
// one failed (logged) or the family is neither IPv4 nor IPv6.
int setSocketTtl(int descriptor, int ttl);

// SO_REUSEADDR 1 or 0; true on success.
bool setReuseAddress(int descriptor, bool on);
// Clears O_NONBLOCK when blocking, sets it otherwise, other flags kept.
// False for a negative descriptor or when the flags cannot be read or set.
bool setBlocking(int descriptor, bool blocking);
// Nothing to do on Linux: the platform layer ignores SIGPIPE process-wide.
void setSocketNoSigPipe(int descriptor);

// Receiving --------------------------------------------------------------------

// Receives one datagram (recvmsg, flags passed through) into buffer.  Returns
// recvmsg's result; when it is 0 or below the outputs are left untouched.
// source (may be null) receives the sender's address.  destination (may be
// null) receives the address the datagram was sent to, from the first
// packet-information control message: a 16-byte IPv4 address (IP_PKTINFO) or
// a 28-byte IPv6 one (IPV6_2292PKTINFO or IPV6_PKTINFO), port, flow and scope
// 0; without such a message it is left untouched.  The owner must have
// enabled the matching receive option on the socket.  Runs once per datagram
// on the UDP readers: stack areas only, nothing allocated.
ssize_t receiveWithDestination(int descriptor, void* buffer, size_t size, int flags, sockaddr_storage* source,
                               sockaddr_storage* destination);

// The destination address from the first packet-information control message
// of a message that recvmsg or recvmmsg has filled, in the form
// receiveWithDestination gives it.  False, destination untouched, when there
// is none (or destination is null).  Reads only inside the message's control
// area as the kernel sized it; allocates nothing.
bool destinationFromControl(const msghdr& message, sockaddr_storage* destination);

} // namespace Utils
