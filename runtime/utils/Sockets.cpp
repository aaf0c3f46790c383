/*
 * Manages the life of one socket descriptor and wraps the system calls that read socket addresses,
 * classify address literals, set traffic marking and hop limits, and receive datagrams together
 * with their destination. A handle may cache its local port, and it ends by closing, or by
 * forgetting when the descriptor passes to another owner. The option setters share one
 * local-address lookup: the length the kernel reports decides between the IPv4 and the IPv6
 * options. Receiving fills a control area on the stack, which the control-message parser then
 * walks; code that filled a message itself can call the parser directly.
 */
#include "runtime/utils/Sockets.hpp"

#include "runtime/Logger.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Among the handle's methods only this one clears borrowed, which makes the handle ready for a new
// descriptor of its own. An owned descriptor has to be closed first, because its number is lost
// here.
void SocketHandle::reset()
{
    descriptor = -1;
    localPortNetworkOrder = 0;
    borrowed = false;
}

// The number stays in the field although the kernel may soon give it to another file. A handle
// that lives on needs closeAndReset instead, or a reset before anything else uses it.
void SocketHandle::close()
{
    if (!borrowed && descriptor > 0) {
        ::close(descriptor);
    }
}

void SocketHandle::closeAndReset()
{
    // A borrowed handle keeps its descriptor and port, so it stays usable until the real owner
    // closes the socket.
    if (borrowed) {
        return;
    }
    if (descriptor > 0) {
        ::close(descriptor);
    }
    descriptor = -1;
    localPortNetworkOrder = 0;
}

void SocketHandle::shutdownAndClose()
{
    if (borrowed) {
        return;
    }
    // The shutdown has to come before the close: closing alone drops the number but does not wake
    // a thread already blocked in a read on it.
    if (descriptor > 0) {
        ::shutdown(descriptor, SHUT_RDWR);
        ::close(descriptor);
    }
    descriptor = -1;
    localPortNetworkOrder = 0;
}

// For handing the descriptor over: the new holder must have taken the number before this call,
// since nothing here closes it.
void SocketHandle::forget()
{
    descriptor = -1;
    localPortNetworkOrder = 0;
}

uint16_t SocketHandle::localPort()
{
    // Zero doubles as "not read yet". A socket that is not bound reports port 0, so nothing is
    // cached and a later call, after the bind, asks the kernel again.
    if (localPortNetworkOrder != 0) {
        return localPortNetworkOrder;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (descriptor < 0 || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // The length is tested along with the family, so a port is read only from bytes the kernel
    // really filled in.
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        localPortNetworkOrder = reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
    } else if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        localPortNetworkOrder = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
    }
    // Callers need ntohs before showing or comparing this: port 8080 (0x1F90) reads as 0x901F,
    // 36895, on a little-endian host.
    return localPortNetworkOrder;
}

namespace Utils
{

namespace
{
// The local address of a socket; its length, or 0 when it cannot be read.
socklen_t localAddress(int descriptor, sockaddr_storage& address)
{
    std::memset(&address, 0, sizeof(address));
    socklen_t length = sizeof(address);
    if (descriptor < 0 || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return length;
}
} // namespace

std::string addressToText(const sockaddr* address)
{
    if (address == nullptr) {
        return {};
    }
    // INET6_ADDRSTRLEN counts the terminator, so the longest address, the separator and five port
    // digits fit into result without being cut.
    char text[INET6_ADDRSTRLEN + 8] = {};
    char result[INET6_ADDRSTRLEN + 16] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        std::snprintf(result, sizeof(result), "%s:%d", text, ntohs(v4->sin_port));
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        // The port follows a dot because a colon would look like one more group of the address:
        // "::1.8080".
        std::snprintf(result, sizeof(result), "%s.%d", text, ntohs(v6->sin6_port));
    }
    return result;
}

std::string peerAddressText(int descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // getpeername fails on a socket that is not connected, so a UDP socket without a connect gives
    // the empty text.
    if (descriptor < 0 || ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return addressToText(reinterpret_cast<const sockaddr*>(&address));
}

const char* loopbackAddress(int family)
{
    if (family == AF_INET) {
        return "127.0.0.1";
    }
    if (family == AF_INET6) {
        return "::1";
    }
    return nullptr;
}

int socketFamily(int descriptor)
{
    sockaddr_storage address;
    // The address length stands in for the family. A failed lookup gives length 0 and so ends in
    // the default case.
    switch (localAddress(descriptor, address)) {
    case sizeof(sockaddr_in):
        return AF_INET;
    case sizeof(sockaddr_in6):
        return AF_INET6;
    default:
        return 0;
    }
}

int socketType(int descriptor)
{
    int type = 0;
    socklen_t length = sizeof(type);
    if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return 0;
    }
    return type;
}

bool isIpv4Address(const char* text)
{
    in_addr address;
    // inet_pton accepts only the full dotted form, so "10.1" and host names fail.
    return text != nullptr && ::inet_pton(AF_INET, text, &address) == 1;
}

bool isIpv6Address(const char* text)
{
    in6_addr address;
    return text != nullptr && ::inet_pton(AF_INET6, text, &address) == 1;
}

bool isIpAddress(const char* text)
{
    return isIpv4Address(text) || isIpv6Address(text);
}

// Failure is -1 here but 0 in socketFamily, so the two results need different tests.
int addressFamilyOf(const char* text)
{
    if (isIpv4Address(text)) {
        return AF_INET;
    }
    if (isIpv6Address(text)) {
        return AF_INET6;
    }
    return -1;
}

int classifyAddress(const char* text)
{
    if (text == nullptr) {
        return kNotAnAddress;
    }
    in_addr v4;
    if (::inet_pton(AF_INET, text, &v4) == 1) {
        const auto firstOctet = reinterpret_cast<const uint8_t*>(&v4.s_addr)[0];
        return firstOctet >= 224 && firstOctet <= 239 ? kIpv4Multicast : kIpv4Unicast;
    }
    in6_addr v6;
    if (::inet_pton(AF_INET6, text, &v6) == 1) {
        return v6.s6_addr[0] == 0xFF ? kIpv6Multicast : kIpv6Unicast;
    }
    return kNotAnAddress;
}

uint64_t ipv6AddressHead(const sockaddr_in6& address)
{
    uint64_t head;
    // Copying avoids any alignment demand on the address. The bytes keep their memory order, so
    // the value suits tests for equality but not numeric ordering.
    std::memcpy(&head, address.sin6_addr.s6_addr, sizeof(head));
    return head;
}

int trafficClassForPriority(int priority)
{
    // The DSCP fills the upper six bits of the byte and the lower two stay 0: 38 shifted left by 2
    // is 152 (0x98), 46 gives 184 (0xB8).
    switch (priority) {
    case 0:
        return 0;
    case 1:
        return 0x98;
    default:
        return 0xB8;
    }
}

int setSocketQos(int descriptor, int priority)
{
    sockaddr_storage address;
    const bool ipv4 = localAddress(descriptor, address) == sizeof(sockaddr_in);
    const int trafficClass = trafficClassForPriority(priority);

    if (ipv4) {
        if (::setsockopt(descriptor, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass)) == 0) {
            LOGD("QOS", "[IP_TOS] set ip tos to %d", trafficClass);
        } else {
            LOGD("QOS", "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", trafficClass, errno);
        }
    } else {
        if (::setsockopt(descriptor, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass)) == 0) {
            LOGD("QOS", "[IPV6_TCLASS] set ip tos to %d", trafficClass);
        } else {
            LOGD("QOS", "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", trafficClass,
                 errno);
        }
        // Linux treats this option as a switch for reporting the class of received packets: any
        // non-zero class turns it on, and priority 0 turns it off.
        if (::setsockopt(descriptor, IPPROTO_IPV6, IPV6_RECVTCLASS, &trafficClass, sizeof(trafficClass)) == 0) {
            LOGD("QOS", "[IPV6_RECVTCLASS] set ip tos to %d", trafficClass);
        } else {
            LOGD("QOS", "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", trafficClass,
                 errno);
        }
    }

    // 6 is the highest priority an unprivileged process may set; it moves the
    // socket's packets ahead in the host's own queueing disciplines.
    const int socketPriority = 6;
    // This must follow IP_TOS, because on Linux setting the type of service also rewrites the
    // socket's priority.
    if (::setsockopt(descriptor, SOL_SOCKET, SO_PRIORITY, &socketPriority, sizeof(socketPriority)) == 0) {
        LOGD("QOS", "[SO_PRIORITY] set socket priority to %d", socketPriority);
    } else {
        LOGW("QOS", "[SO_PRIORITY] setting socket priority to %d failed with error, rc=%d", socketPriority, errno);
    }
    return 0;
}

namespace
{
// One hop-limit option; logs under "TTL" with the option's name.
bool setHopOption(int descriptor, int level, int option, const char* name, int ttl)
{
    if (::setsockopt(descriptor, level, option, &ttl, sizeof(ttl)) == 0) {
        LOGD("TTL", "[%s] set socket ttl to %d", name, ttl);
        return true;
    }
    LOGW("TTL", "[%s] setting socket ttl to %d failed with error, rc=%d", name, ttl, errno);
    return false;
}
} // namespace

int setSocketTtl(int descriptor, int ttl)
{
    // Values below 1 mean that the system's default limit stays, which counts as success.
    if (ttl < 1) {
        return 0;
    }
    sockaddr_storage address;
    switch (localAddress(descriptor, address)) {
    case sizeof(sockaddr_in):
        // No upper bound is tested here: Linux refuses a limit above 255, and that refusal becomes
        // -1.
        return setHopOption(descriptor, IPPROTO_IP, IP_TTL, "IP_TTL", ttl) ? 0 : -1;
    case sizeof(sockaddr_in6): {
        // IPV6_HOPLIMIT only asks for the received hop limit as ancillary
        // data; Linux refuses it as a socket option, so the outgoing limit is
        // set with the unicast and multicast hop options.
        bool ok = setHopOption(descriptor, IPPROTO_IPV6, IPV6_UNICAST_HOPS, "IPV6_UNICAST_HOPS", ttl);
        if (socketType(descriptor) == SOCK_DGRAM) {
            // The call stands to the left of "&& ok" so that the multicast limit is still set when
            // the unicast one failed.
            ok = setHopOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, "IPV6_MULTICAST_HOPS", ttl) && ok;
        }
        return ok ? 0 : -1;
    }
    default:
        return -1;
    }
}

// The option matters at bind time, so it has to be set before the socket is bound.
bool setReuseAddress(int descriptor, bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

bool setBlocking(int descriptor, bool blocking)
{
    if (descriptor < 0) {
        return false;
    }
    const int flags = ::fcntl(descriptor, F_GETFL, 0);
    if (flags == -1) {
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the new value is built from those just
    // read; writing O_NONBLOCK alone would drop flags such as O_APPEND.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(descriptor, F_SETFL, wanted) == 0;
}

void setSocketNoSigPipe(int /*descriptor*/)
{
}

ssize_t receiveWithDestination(int descriptor, void* buffer, size_t size, int flags, sockaddr_storage* source,
                               sockaddr_storage* destination)
{
    sockaddr_storage sender;
    iovec segment{buffer, size};
    // A union keeps the control area aligned for cmsghdr.
    union {
        cmsghdr align;
        uint8_t bytes[1024];
    } control;

    msghdr message{};
    // The local sender takes the address when the caller does not want it.
    message.msg_name = source != nullptr ? source : &sender;
    message.msg_namelen = sizeof(sockaddr_storage);
    message.msg_iov = &segment;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    // This is the room on entry; recvmsg overwrites it with the length it used, and that is the
    // bound destinationFromControl works with.
    message.msg_controllen = sizeof(control.bytes);

    const ssize_t length = ::recvmsg(descriptor, &message, flags);
    // The parser's result is dropped, so a caller that must know whether a destination arrived
    // should clear the family in destination beforehand.
    if (length > 0 && destination != nullptr) {
        destinationFromControl(message, destination);
    }
    return length;
}

bool destinationFromControl(const msghdr& message, sockaddr_storage* destination)
{
    if (destination == nullptr || message.msg_control == nullptr) {
        return false;
    }
    // CMSG_NXTHDR takes a non-const header; it only reads through it.
    msghdr& walk = const_cast<msghdr&>(message);
    const auto* start = static_cast<const uint8_t*>(message.msg_control);
    for (cmsghdr* header = CMSG_FIRSTHDR(&walk); header != nullptr; header = CMSG_NXTHDR(&walk, header)) {
        // The walk checks where each header starts, not that its stated
        // length stays inside the area: a message must never be read past it.
        const size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(header) - start);
        // With 64 control bytes and a header at offset 32, a stated length of 28 passes and one of
        // 40 ends the walk. The subtraction cannot wrap, since the macros return only headers that
        // start inside the area.
        if (header->cmsg_len > message.msg_controllen - offset) {
            return false;
        }
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
            header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            // The payload is copied out, so its alignment in the control area does not matter.
            std::memcpy(&info, CMSG_DATA(header), sizeof(info));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // ipi_addr is the destination from the packet's header, so for a multicast datagram it
            // is the group; ipi_spec_dst would give the local address.
            address.sin_addr = info.ipi_addr;
            // Only the first 16 bytes of destination change; its family tells the caller which
            // form to read.
            std::memcpy(destination, &address, sizeof(address));
            return true;
        }
        // The UDP transport asks for the RFC 2292 form; a socket that enabled
        // IPV6_RECVPKTINFO gets the RFC 3542 type with the same layout.
        if (header->cmsg_level == IPPROTO_IPV6 &&
            (header->cmsg_type == IPV6_2292PKTINFO || header->cmsg_type == IPV6_PKTINFO) &&
            header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof(info));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = info.ipi6_addr;
            std::memcpy(destination, &address, sizeof(address));
            return true;
        }
    }
    return false;
}

} // namespace Utils
