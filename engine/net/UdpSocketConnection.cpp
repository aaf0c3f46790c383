/*
 * Runs one UDP endpoint on two threads: a reader that owns the sockets, receives in batches and
 * rebuilds after errors, and a sender that empties a bounded ring with sendmmsg. start() resolves
 * the addresses, opens a loopback wake-up socket and launches the reader, which in turn starts and
 * stops the sender around each life of the socket pair. Received datagrams go from recvmmsg
 * through the checks in handleDatagram() to the receiver's callbacks; outgoing items go from
 * sendPacket() or sendBuffer() through the ring to the sender. Other threads steer the reader by
 * setting _running or _restartRequested and then sending to the wake-up socket. stop() waits for
 * the reader to end before it closes the socket pair.
 */
#include "engine/net/UdpSocketConnection.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <type_traits>
#include <unistd.h>

#include "crypto/Digests.hpp"
#include "runtime/AsyncAddressResolver.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "runtime/utils/Time.hpp"

namespace
{
constexpr const char* kBroadcastAddress = "255.255.255.255";
// Room for one packet-information message of either family, with space.
constexpr size_t kControlBytes = 128;
// The metadata of a received buffer is a whole sockaddr_storage whatever the family, so its reader
// can look at ss_family first and cast afterwards.
constexpr uint32_t kMetadataAddressBytes = sizeof(sockaddr_storage);

// Widened to match the %lu of the log lines. Read it before any other system call, which could
// overwrite errno.
unsigned long lastErrno()
{
    return static_cast<unsigned long>(errno);
}

// Fills in the address bytes alone: family, port and scope stay 0, so the result is a source to
// copy the address from, not something to bind. Without a '%' find() gives npos and substr() keeps
// the whole text. Returns false when the text is no address of the given family.
bool parseInterfaceAddress(const std::string& text, int family, sockaddr_storage& out)
{
    // A scoped IPv6 address comes with its zone ("fe80::1%eth0"); the
    // address bytes are what the filter and the binds need.
    const std::string bare = text.substr(0, text.find('%'));
    std::memset(&out, 0, sizeof(out));
    if (family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&out);
        return ::inet_pton(AF_INET, bare.c_str(), &address->sin_addr) == 1;
    }
    auto* address = reinterpret_cast<sockaddr_in6*>(&out);
    return ::inet_pton(AF_INET6, bare.c_str(), &address->sin6_addr) == 1;
}

// The address fields of two socket addresses of the family of Address.
template <typename Address>
bool sameAddress(const sockaddr_storage& one, const sockaddr_storage& other)
{
    const auto& a = reinterpret_cast<const Address&>(one);
    const auto& b = reinterpret_cast<const Address&>(other);
    // Ports and IPv6 scope ids are left out of the comparison; parseInterfaceAddress() does not
    // fill them in.
    if constexpr (std::is_same_v<Address, sockaddr_in>) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr;
    } else {
        return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0;
    }
}
} // namespace

// The batch receive area: one slot per datagram of a batch, each with its
// data buffer, sender address and control area.  Made once per connection.
struct UdpSocketConnection::ReceiveArea
{
    // These headers point into the sibling arrays below, so an area must stay where it was built:
    // a copied or moved one would still receive into the old arrays.
    mmsghdr messages[kReceiveBatch];
    iovec segments[kReceiveBatch];
    sockaddr_storage sources[kReceiveBatch];
    // The cmsghdr member gives the bytes the alignment that the control-message macros count on.
    union Control {
        cmsghdr align;
        uint8_t bytes[kControlBytes];
    } controls[kReceiveBatch];
    // A datagram longer than one row is cut by the kernel and marked MSG_TRUNC, which
    // handleDatagram() turns into a drop.
    uint8_t data[kReceiveBatch][kReceiveBufferBytes];

    ReceiveArea()
    {
        std::memset(messages, 0, sizeof(messages));
        // The pointers are wired once and hold for the life of the area; between calls only the
        // lengths and flags need restoring, which rearm() does.
        for (size_t i = 0; i < kReceiveBatch; ++i) {
            segments[i].iov_base = data[i];
            segments[i].iov_len = kReceiveBufferBytes;
            messages[i].msg_hdr.msg_iov = &segments[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_control = controls[i].bytes;
        }
        rearm(kReceiveBatch);
    }

    // The kernel shortens the name and control lengths it fills; give the
    // used slots their full room back before the next call.
    void rearm(size_t used)
    {
        // Without this, a slot whose last datagram carried no control data would keep a control
        // length of 0. The next multicast datagram in it would arrive with no known destination
        // and be dropped as foreign.
        for (size_t i = 0; i < used; ++i) {
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            messages[i].msg_hdr.msg_controllen = kControlBytes;
            messages[i].msg_hdr.msg_flags = 0;
        }
    }
};

// The ring gets its kSendQueueLimit slots here; the index arithmetic of queueForSend() and
// takeFromQueue() uses that same number as its modulus. Sockets and threads come later, from
// start().
UdpSocketConnection::UdpSocketConnection(const char* name, int32_t sendKind, IPacketReceiver* receiver,
                                         intptr_t receiverContext)
    : IDatagramSocketConnection(name, sendKind, receiver, receiverContext),
      _receive(std::make_unique<ReceiveArea>()), _queue(kSendQueueLimit)
{
    setLogTag("udp.%s", _logTag);
    _rx.reset();
    _tx.reset();
}

UdpSocketConnection::~UdpSocketConnection()
{
    // Owners stop before they delete; a connection deleted while running
    // would leave its threads joinable, which ends the process.
    stop();
    // Items queued after the sender's last clearing of the ring still hold their references, and
    // after stop() no thread is left to return them.
    releaseQueued();
    closeSockets();
}

// Answers from the class start() worked out, so it describes the address as it was at the last
// start.
bool UdpSocketConnection::isMulticastRx() const
{
    return _rxClass == Utils::kIpv4Multicast || _rxClass == Utils::kIpv6Multicast;
}

// The shared way out of a failed start(). It gives back the wake-up socket and clears _running;
// with the flag left set, the next start() would return true at once without doing anything. The
// port reservation is not undone here, so a caller that made one releases it first.
bool UdpSocketConnection::failStart(const char* reason)
{
    closeWakeupSocket();
    LOGF(_logTag, "exception encountered in start() [%s]", reason);
    _running = false;
    return false;
}

bool UdpSocketConnection::start()
{
    // A second start() changes nothing and reports success; other addresses are resolved only
    // after a stop().
    if (_running) {
        return true;
    }
    // A request left over from the previous run would make the first read loop return at once and
    // rebuild sockets that had just been made.
    _restartRequested = false;
    _consecutiveSendFailures = 0;
    LOGD(_logTag, "starting rx=%s:%d, tx=%s:%d", _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort);
    // Set before the reader exists, because readerMain() loops on this flag and would otherwise
    // fall straight through.
    _running = true;

    _family = Utils::addressFamilyOf(_rxAddress.c_str());
    if (_family == -1) {
        return failStart("invalid ip address family");
    }

    // Stays 0 when no TX address or port is configured. readerMain() makes the same test before it
    // starts a sender, so the empty address is not sent to.
    _txAddressLength = 0;
    // One bad entry fails the whole start rather than being skipped, so a running connection has
    // every extra destination resolved.
    for (AdditionalTx& entry : _additionalTx) {
        if (entry.address.empty() || entry.port < 1) {
            return failStart("invalid additional TX address and/or port");
        }
        if (Utils::classifyAddress(entry.address.c_str()) == Utils::kNotAnAddress) {
            return failStart("invalid additional TX address");
        }
        const int length = Utils::sockAddrFromText(entry.address.c_str(), entry.port, &entry.resolved, _family);
        // A literal of the other family converts as it stands; the TX socket
        // could never send to it, so it would fail every datagram.
        if (length <= 0 || entry.resolved.ss_family != _family) {
            entry.resolvedLength = 0;
            return failStart("invalid additional TX address");
        }
        entry.resolvedLength = length;
    }

    if (!_txAddress.empty() && _txPort > 0) {
        const int length = Utils::sockAddrFromText(_txAddress.c_str(), _txPort, &_txAddressStorage, _family);
        if (length <= 0 || _txAddressStorage.ss_family != _family) {
            return failStart("invalid target ip address");
        }
        _txAddressLength = length;
    }

    // These classes choose the later paths: _rxClass decides the bind address, the group
    // membership and the filtering, _txClass decides which TTL option is set.
    _rxClass = Utils::classifyAddress(_rxAddress.c_str());
    _txClass = Utils::classifyAddress(_txAddress.c_str());

    // IPv4 even for an IPv6 connection: it carries nothing but local wake-up datagrams and is
    // bound to the loopback address, out of reach of other hosts.
    _wakeupSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_wakeupSocket < 1) {
        LOGE(_logTag, "cannot create wakeup socket - errno=%lu", lastErrno());
        return failStart("cannot create wakeup socket");
    }
    std::memset(&_wakeupAddress, 0, sizeof(_wakeupAddress));
    _wakeupAddress.sin_family = AF_INET;
    ::inet_pton(AF_INET, Utils::loopbackAddress(AF_INET), &_wakeupAddress.sin_addr);
    sockaddr_storage wakeupBind{};
    std::memcpy(&wakeupBind, &_wakeupAddress, sizeof(_wakeupAddress));
    _ownWakeupPort =
        GroupPortRegistry::instance().bindOwnSocket(_wakeupSocket, wakeupBind, sizeof(_wakeupAddress), nullptr);
    if (_ownWakeupPort == 0) {
        return failStart("bind() failed for wakeup socket");
    }
    socklen_t length = sizeof(_wakeupAddress);
    // The address went into the bind with port 0. This writes the port really bound into
    // _wakeupAddress, which stop() and pokeReader() then use as their destination.
    if (::getsockname(_wakeupSocket, reinterpret_cast<sockaddr*>(&_wakeupAddress), &length) != 0) {
        return failStart("getsockname() failed for wakeup socket");
    }

    // Reserved before the reader binds anything, so that the engine's own
    // sockets keep off it from now on.
    _reservedRxPort = _rxPort > 0 && _rxPort <= 65535 ? static_cast<uint16_t>(_rxPort) : 0;
    GroupPortRegistry::instance().reserve(_reservedRxPort);
    // Reset before the thread starts; a reset afterwards could wipe out a notification the thread
    // had already given, and the wait below would not end.
    _readerStarted.reset();
    _readerEnded.reset();
    if (!startThread(_reader, "udpSocketReader", [this] { readerMain(); })) {
        GroupPortRegistry::instance().release(_reservedRxPort);
        _reservedRxPort = 0;
        return failStart("cannot start the reader thread");
    }
    // Waits until the thread runs, not until its sockets are bound. A true result therefore does
    // not mean the connection is up: that news comes through onPacketReceiverConnected or
    // onPacketReceiverConnectFailed.
    _readerStarted.wait();
    return true;
}

// May be called again or without a start: it then just closes the wake-up socket if there is one.
// It must not be called from a receiver callback on the reader thread, since it would wait for the
// end of the very thread it runs on.
bool UdpSocketConnection::stop()
{
    if (_running) {
        // Cleared before the wake-up packet goes out. In the other order the reader could take the
        // packet, still see the flag set, and go back to sleep for its whole wait.
        _running = false;
        if (_wakeupSocket > 0) {
            const int kill = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            uint8_t packet[kKillPacketBytes];
            std::memset(packet, 'A', sizeof(packet));
            // At the descriptor limit there is no socket to spare: the
            // wake-up socket sends to itself, or the reader would sleep out
            // its whole poll and stop with it.
            const int from = kill >= 0 ? kill : _wakeupSocket;
            const ssize_t sent = ::sendto(from, packet, sizeof(packet), 0,
                                          reinterpret_cast<const sockaddr*>(&_wakeupAddress), sizeof(_wakeupAddress));
            if (sent <= 0) {
                LOGE(_logTag, "sendto failed for wakeup socket");
            } else {
                LOGD(_logTag, "sent kill packet");
            }
            if (kill >= 0) {
                ::close(kill);
            }
        }
        if (_reader.joinable()) {
            _readerEnded.wait();
            _reader.join();
        }
        // A reader that stops from its read loop leaves the sockets open, so the group can still
        // be left through the RX descriptor here, before closeSockets(). The result is ignored, as
        // closing the socket ends the membership anyway.
        if (isMulticastRx()) {
            internalLeaveMcGroup();
        }
        closeSockets();
        GroupPortRegistry::instance().release(_reservedRxPort);
        _reservedRxPort = 0;
    }
    closeWakeupSocket();
    return true;
}

// Does nothing but restore the idle values when the socket is already closed, so failStart() and
// stop() can call it in any state.
void UdpSocketConnection::closeWakeupSocket()
{
    if (_wakeupSocket > 0) {
        // Forgotten while still bound: once the socket is closed, the kernel may hand the same
        // port to another socket of this process.
        GroupPortRegistry::instance().forgetOwnSocket(_ownWakeupPort, nullptr);
        ::close(_wakeupSocket);
    }
    _wakeupSocket = -1;
    _ownWakeupPort = 0;
}

void UdpSocketConnection::moveOffPort(uint16_t port)
{
    LOGI(_logTag, "{%p} a group reserved port %u of the TX socket - rebuilding", this, port);
    // The caller's thread does not touch the sockets; it leaves the request to the reader, whose
    // rebuild binds a TX port afresh. The flag must come before the poke, or the reader could
    // wake, see no request and sleep on.
    _restartRequested = true;
    pokeReader();
}

void UdpSocketConnection::closeSockets()
{
    // The public copies are withdrawn before the sockets close, so from here on getRxSocket() and
    // getTxSocket() give -1 rather than a number the kernel may already have given to another
    // file.
    _rxDescriptor = -1;
    _txDescriptor = -1;
    if (_ownTxPort != 0) {
        GroupPortRegistry::instance().forgetOwnSocket(_ownTxPort, this);
        _ownTxPort = 0;
    }
    _rx.closeAndReset();
    _tx.closeAndReset();
    // The port belonged to the socket just closed. With 0 the filter takes no datagram for our own
    // until the next build sets the new port.
    _filter.txPortNetworkOrder = 0;
}

// Gives -1 until a build has fully succeeded and again between builds. The number is good only
// until the next rebuild or stop, so it is not one to keep.
int UdpSocketConnection::getRxSocket()
{
    return _rxDescriptor;
}

int UdpSocketConnection::getTxSocket()
{
    return _txDescriptor;
}

// In host byte order; 0 when there is no wake-up socket.
uint16_t UdpSocketConnection::wakeupPort() const
{
    return _wakeupSocket > 0 ? ntohs(_wakeupAddress.sin_port) : 0;
}

UdpSocketConnection::Statistics UdpSocketConnection::statistics() const
{
    // The counters are read one after another while both threads go on, so the figures need not
    // belong to the same instant.
    Statistics s;
    s.datagramsDelivered = _counters.delivered.load();
    s.emptyDropped = _counters.empty.load();
    s.truncatedDropped = _counters.truncated.load();
    s.ownLoopbackDropped = _counters.own.load();
    s.foreignDestinationDropped = _counters.foreign.load();
    s.rxDisabledDropped = _counters.rxDisabled.load();
    s.noBufferDropped = _counters.noBuffer.load();
    s.wakeupDatagrams = _counters.wakeups.load();
    // Counts queue items that went out to every destination, not datagrams: one packet sent to
    // three addresses adds 1.
    s.datagramsSent = _counters.sent.load();
    s.sendFailures = _counters.sendFailures.load();
    s.queueOverflowDropped = _counters.overflow.load();
    // Counts the rebuilds asked for after too many send failures; those from moveOffPort() are not
    // in it.
    s.restartsRequested = _counters.restarts.load();
    s.rejoins = _counters.rejoins.load();
    return s;
}

// Reader ---------------------------------------------------------------------

void UdpSocketConnection::readerMain()
{
    // Each pass of the loop is one life of the socket pair: tear down, build, read until something
    // ends it, pause. Errors do not end the thread; it leaves the loop once _running is false.
    PlatformSetThreadName("udpSocketReader");
    LOGD(_logTag, "{%p} starting reader", this);
    _readerStarted.notify();

    closeSockets();
    const bool rxBroadcast = _family == AF_INET && _rxAddress == kBroadcastAddress;
    const bool txBroadcast = _family == AF_INET && _txAddress == kBroadcastAddress;
    // Carried from pass to pass, so failed attempts add up: 1500 ms, 3000 ms and so on, reaching
    // the limit of 30000 ms at the twentieth in a row. A read loop replaces the value with its own
    // short pause or 0.
    int64_t pauseMs = 0;

    while (_running) {
        // The sender goes first, because it calls sendmmsg on the TX descriptor. If the descriptor
        // were closed under it, the number could be reused and its datagrams written to some other
        // socket.
        stopSender();
        closeSockets();
        LOGD(_logTag, "{%p} trying connection", this);
        if (!buildSockets(rxBroadcast, txBroadcast)) {
            pauseMs = UdpConnectionRules::failedAttemptPauseMs(pauseMs);
            _receiver->onPacketReceiverConnectFailed(_receiverContext);
            // The callback may have taken a while, and stop() may have come meanwhile.
            if (!_running) {
                break;
            }
            stopSender();
            closeSockets();
            LOGD(_logTag, "{%p} pause for %ld before connection", this, static_cast<long>(pauseMs));
            if (!pauseUnlessStopped(pauseMs)) {
                break;
            }
            continue;
        }

        // Drawn once per build: every poll of the following read loop uses the same wait.
        const UdpConnectionRules::ReadWait wait =
            UdpConnectionRules::readWait(isMulticastRx(), _multicastRejoinSecs, Crypto::randomU32());
        switch (wait.reason) {
        case UdpConnectionRules::WaitReason::unicast:
            LOGD(_logTag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation",
                 this, _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, wait.baseSecs);
            break;
        case UdpConnectionRules::WaitReason::multicastRejoin:
            LOGD(_logTag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin",
                 this, _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, wait.baseSecs);
            break;
        case UdpConnectionRules::WaitReason::rejoinTooShort:
            LOGD(_logTag,
                 "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being too "
                 "short",
                 this, _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, wait.baseSecs);
            break;
        }
        LOGD(_logTag, "{%p} selectSecs finalized to %d seconds", this, wait.totalSecs);

        // Told before the sender starts. If the sender then fails to start, the receiver still
        // gets the matching onPacketReceiverDisconnected below.
        _receiver->onPacketReceiverConnected(_receiverContext);
        if (!_txAddress.empty() && _txPort > 0 && !startSender()) {
            // Without a sender nothing queued would ever leave: this attempt
            // failed like one whose sockets could not be built, and the next
            // one, after the same pause, may get a thread.
            pauseMs = UdpConnectionRules::failedAttemptPauseMs(pauseMs);
        } else {
            pauseMs = readLoop(wait.totalSecs);
        }

        stopSender();
        _receiver->onPacketReceiverDisconnected(_receiverContext);
        // Leaves with the sockets open, so that stop() can still leave the multicast group before
        // it closes them.
        if (!_running) {
            break;
        }
        stopSender();
        closeSockets();
        // A pause of 0 comes from a requested restart or a vanished interface address: nothing is
        // gained by waiting, so the rebuild starts at once.
        if (pauseMs > 0) {
            LOGD(_logTag, "{%p} pause for %ld before connection", this, static_cast<long>(pauseMs));
            if (!pauseUnlessStopped(pauseMs)) {
                break;
            }
        }
    }

    stopSender();
    // Sent on every way out. After a live connection it follows the one sent in the loop, and
    // after failed builds it comes without any onPacketReceiverConnected, so a receiver must not
    // count these calls as pairs.
    _receiver->onPacketReceiverDisconnected(_receiverContext);
    // stop() joins the thread after this wait, so the log line below still runs on a living
    // object.
    _readerEnded.notify();
    LOGD(_logTag, "{%p} done", this);
}

// Returns false at the first fatal step and leaves what it has opened in _rx and _tx; the caller
// must call closeSockets() afterwards, as readerMain() does. The steps lean on each other: socket
// options before the bind, the interface address before the bind and the multicast setup, the
// filter's port last.
bool UdpSocketConnection::buildSockets(bool rxBroadcast, bool txBroadcast)
{
    _rx.descriptor = ::socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_rx.descriptor < 0) {
        LOGE(_logTag, "{%p} socket(RX) failed, errno=%lu", this, lastErrno());
        return false;
    }
    _tx.descriptor = ::socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_tx.descriptor < 0) {
        LOGE(_logTag, "{%p} socket(TX) failed, errno=%lu", this, lastErrno());
        return false;
    }
    const int on = 1;
    if (rxBroadcast && ::setsockopt(_rx.descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        LOGE(_logTag, "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", this, lastErrno());
        return false;
    }
    // Without this option the kernel refuses to send to the broadcast address.
    if (txBroadcast && ::setsockopt(_tx.descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        LOGE(_logTag, "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", this, lastErrno());
        return false;
    }
    // Must precede the bind. It lets several sockets on one host receive the same multicast group
    // and port.
    if (!Utils::setReuseAddress(_rx.descriptor, true)) {
        LOGE(_logTag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", this, lastErrno());
        return false;
    }

    // Not fatal: a smaller buffer still works, it only absorbs less.
    const int receiveBytes = kReceiveSocketBufferBytes;
    if (::setsockopt(_rx.descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof(receiveBytes)) != 0) {
        LOGW(_logTag, "{%p} setsockopt(SO_RCVBUF %d) failed, errno=%lu", this, receiveBytes, lastErrno());
    }

    // Below 1 the system's defaults stay in force; for multicast that is normally one hop, which
    // keeps datagrams on the local network.
    if (_ttl >= 1) {
        const bool txMulticast = _txClass == Utils::kIpv4Multicast || _txClass == Utils::kIpv6Multicast;
        if (!txMulticast) {
            // The shared helper picks IP_TTL or the IPv6 hop limits by the
            // socket's family, so IPv6 destinations get their limit too.
            LOGD(_logTag, "{%p} setsockopt(IP_TTL %d)", this, _ttl);
            if (Utils::setSocketTtl(_tx.descriptor, _ttl) != 0) {
                LOGE(_logTag, "{%p} setsockopt(IP_TTL) failed, errno=%lu", this, lastErrno());
                return false;
            }
        } else {
            LOGD(_logTag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", this, _ttl);
            // _txClass can stand in for the socket's family here, because start() refuses a TX
            // address of another family.
            const int result =
                _txClass == Utils::kIpv4Multicast
                    ? ::setsockopt(_tx.descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &_ttl, sizeof(_ttl))
                    : ::setsockopt(_tx.descriptor, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &_ttl, sizeof(_ttl));
            if (result != 0) {
                LOGE(_logTag, "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", this, lastErrno());
                return false;
            }
        }
    }

    // Looked up anew at each build, so a rebuild picks up an address that changed. An interface
    // that has none yet fails the attempt, and the growing pauses in readerMain() keep trying
    // until it does.
    if (!Utils::getFirstIpForNicByName(_nicName, _family, _interfaceAddressText) ||
        !parseInterfaceAddress(_interfaceAddressText, _family, _interfaceAddress)) {
        LOGE(_logTag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", this, _nicName.c_str(), _family,
             lastErrno());
        return false;
    }

    sockaddr_storage bindAddress{};
    socklen_t bindLength = 0;
    if (_family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(_rxPort));
        // Bound to the group itself, the socket does not get unicast datagrams that merely use the
        // same port.
        if (_rxClass == Utils::kIpv4Multicast) {
            ::inet_pton(AF_INET, _rxAddress.c_str(), &address.sin_addr);
        } else if (rxBroadcast) {
            address.sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            // For unicast the configured RX address is not what gets bound: the first address of
            // the interface is.
            address.sin_addr = reinterpret_cast<const sockaddr_in*>(&_interfaceAddress)->sin_addr;
        }
        std::memcpy(&bindAddress, &address, sizeof(address));
        bindLength = sizeof(address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(_rxPort));
        // Unlike the IPv4 case this takes datagrams for any address on the port, which leaves it
        // to the destination check in classify() to keep other groups out.
        if (_rxClass == Utils::kIpv6Multicast) {
            address.sin6_addr = in6addr_any;
        } else {
            address.sin6_addr = reinterpret_cast<const sockaddr_in6*>(&_interfaceAddress)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr)) {
                // A link-local address binds only with its interface.
                address.sin6_scope_id = ::if_nametoindex(_nicName.c_str());
            }
        }
        std::memcpy(&bindAddress, &address, sizeof(address));
        bindLength = sizeof(address);
    }
    if (::bind(_rx.descriptor, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0) {
        LOGE(_logTag, "{%p} bind(RX) failed, errno=%lu", this, lastErrno());
        return false;
    }

    // The port the TX socket would take at its first send, taken now, so
    // the reader knows its own looped-back datagrams from the first one on
    // and never asks the kernel for the port while datagrams flow.
    // Off every port a group of this process receives on.
    sockaddr_storage anyAddress{};
    // Only the family is filled in: address and port stay zero, leaving the address open and the
    // choice of port to bindOwnSocket(). A result of 0 means that the bind failed.
    anyAddress.ss_family = static_cast<sa_family_t>(_family);
    _ownTxPort = GroupPortRegistry::instance().bindOwnSocket(
        _tx.descriptor, anyAddress, _family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), this);
    if (_ownTxPort == 0) {
        LOGE(_logTag, "{%p} bind(TX) failed, errno=%lu", this, lastErrno());
        return false;
    }

    // The result is not looked at: a socket without the priority marking still sends.
    Utils::setSocketQos(_tx.descriptor, _txPriority);

    if (isMulticastRx() && !setupMulticast()) {
        return false;
    }

    // Must come after setupMulticast(), which starts the filter afresh and would wipe the port out
    // again.
    _filter.txPortNetworkOrder = _tx.localPort();
    // Made public as the last step, so other threads see no descriptor of a half-built pair.
    _rxDescriptor = _rx.descriptor;
    _txDescriptor = _tx.descriptor;
    // Where the rejoin interval starts counting: for multicast the group was joined just above.
    _lastJoinMs = Utils::steadyNowMs();
    return true;
}

bool UdpSocketConnection::setupMulticast()
{
    // Starting from a blank filter leaves nothing of an earlier build; the fields of the family
    // not in use stay zero.
    _filter = UdpConnectionRules::MulticastFilter{};
    _filter.family = _family;
    if (_family == AF_INET) {
        const in_addr interface4 = reinterpret_cast<const sockaddr_in*>(&_interfaceAddress)->sin_addr;
        if (::setsockopt(_rx.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &interface4, sizeof(interface4)) != 0) {
            LOGE(_logTag, "{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", this, lastErrno());
            return false;
        }
        // Makes outgoing multicast leave through the chosen interface instead of the one the
        // routing table would pick. Its source address is then the one the filter compares with.
        if (::setsockopt(_tx.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &interface4, sizeof(interface4)) != 0) {
            LOGE(_logTag, "{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", this, lastErrno());
            return false;
        }
        // Kept as a member because the later leave and rejoin must name the same group and
        // interface as this first join.
        std::memset(&_membership4, 0, sizeof(_membership4));
        ::inet_pton(AF_INET, _rxAddress.c_str(), &_membership4.imr_multiaddr);
        _membership4.imr_interface = interface4;
        _filter.interface4 = interface4;
        _filter.group4 = _membership4.imr_multiaddr;
    } else {
        // IPv6 multicast options name the interface by index where the IPv4 ones use its address.
        const int index = static_cast<int>(::if_nametoindex(_nicName.c_str()));
        if (::setsockopt(_rx.descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
            LOGE(_logTag, "{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", this, lastErrno());
            return false;
        }
        if (::setsockopt(_tx.descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
            LOGE(_logTag, "{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", this, lastErrno());
            return false;
        }
        std::memset(&_membership6, 0, sizeof(_membership6));
        ::inet_pton(AF_INET6, _rxAddress.c_str(), &_membership6.ipv6mr_multiaddr);
        _membership6.ipv6mr_interface = static_cast<unsigned>(index);
        _filter.interface6 = reinterpret_cast<const sockaddr_in6*>(&_interfaceAddress)->sin6_addr;
        _filter.group6 = _membership6.ipv6mr_multiaddr;
    }
    if (!internalJoinMcGroup()) {
        LOGE(_logTag, "{%p} internalJoinMcGroup() failed, errno=%lu", this, lastErrno());
        return false;
    }
    if (_family == AF_INET) {
        // The option governs what a socket sends, not what it receives, so datagrams from the TX
        // socket can still come back to this host. Those are caught by their source address and
        // port in classify().
        const uint8_t loop = 0;
        if (::setsockopt(_rx.descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            LOGE(_logTag, "{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", this, lastErrno());
            return false;
        }
        const int on = 1;
        // Fatal when refused: without packet information the destination of every datagram would
        // be unknown, and the filter would drop the lot.
        if (::setsockopt(_rx.descriptor, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
            LOGE(_logTag, "{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu", this, lastErrno());
            return false;
        }
    } else {
        // An int here, where the IPv4 option takes a single byte; the kernel rejects a shorter
        // value for IPv6.
        const int loop = 0;
        if (::setsockopt(_rx.descriptor, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            LOGE(_logTag, "{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", this, lastErrno());
            return false;
        }
        const int on = 1;
        // The kernel labels the control message with this same older type, so the option and the
        // type that destinationFromControl() looks for have to change together.
        if (::setsockopt(_rx.descriptor, IPPROTO_IPV6, IPV6_2292PKTINFO, &on, sizeof(on)) != 0) {
            LOGE(_logTag, "{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu", this, lastErrno());
            return false;
        }
    }
    return true;
}

bool UdpSocketConnection::changeMembership(bool join)
{
    // With receiving switched off this reports success without touching the group, so builds and
    // rejoins carry on. The first rejoin after it is switched on joins in earnest, since the
    // rejoin ignores the failed leave before it.
    if (!_rxEnabled) {
        return true;
    }
    if (!isMulticastRx()) {
        if (join) {
            LOGF(_logTag, "call to internalJoinMcGroup on non-multicast RX!");
        } else {
            LOGF(_logTag, "call to internalLeaveMcGroup on non-multicast RX!");
        }
        return false;
    }
    if (_family == AF_INET) {
        return ::setsockopt(_rx.descriptor, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &_membership4,
                            sizeof(_membership4)) >= 0;
    }
    if (_family == AF_INET6) {
        return ::setsockopt(_rx.descriptor, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                            &_membership6, sizeof(_membership6)) >= 0;
    }
    return false;
}

bool UdpSocketConnection::internalJoinMcGroup()
{
    return changeMembership(true);
}

bool UdpSocketConnection::internalLeaveMcGroup()
{
    return changeMembership(false);
}

bool UdpSocketConnection::internalRejoinMcGroup()
{
    if (!isMulticastRx()) {
        LOGF(_logTag, "call to internalRejoinMcGroup on non-multicast RX!");
        return false;
    }
    // The leave has to come first: joining a group the socket already holds fails with EADDRINUSE.
    // Its own result is ignored, because a membership that was already gone must not prevent the
    // new join.
    internalLeaveMcGroup();
    return internalJoinMcGroup();
}

bool UdpSocketConnection::interfaceAddressGone() const
{
    const std::vector<Utils::NetworkInterfaceInfo> interfaces = Utils::getNetworkInterfaces();
    // An empty listing is one that failed, not an interface without
    // addresses (lo is always there): it is no reason to drop working sockets.
    if (interfaces.empty()) {
        return false;
    }
    for (const Utils::NetworkInterfaceInfo& record : interfaces) {
        // The interface is matched as getFirstIpForNicByName matches it.
        if (record.family != _family || (record.name != _nicName && record.friendlyName != _nicName)) {
            continue;
        }
        sockaddr_storage address;
        if (!parseInterfaceAddress(record.address, _family, address)) {
            continue;
        }
        const bool same = _family == AF_INET ? sameAddress<sockaddr_in>(address, _interfaceAddress)
                                             : sameAddress<sockaddr_in6>(address, _interfaceAddress);
        if (same) {
            return false;
        }
    }
    return true;
}

// Returns the pause in milliseconds before the next build: 0 after a stop, a restart request or a
// lost address, 100 to 1599 after an error. It closes nothing itself; that is left to readerMain()
// or stop().
int64_t UdpSocketConnection::readLoop(int32_t waitSecs)
{
    const bool multicast = isMulticastRx();
    // Unicast binds the interface's address; broadcast and multicast bind
    // the any-address or the group.
    const bool boundToInterface = !multicast && !(_family == AF_INET && _rxAddress == kBroadcastAddress);
    // poll takes int milliseconds: a wait of more than about 24 days (a long
    // rejoin interval) is cut to that rather than overflowing.
    const int waitMs = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(waitSecs) * 1000, INT32_MAX));
    pollfd watched[2];
    for (;;) {
        // Reading and clearing in one step means a request that arrives just afterwards is kept
        // for the next pass. The check stands before poll, so a request made while no read loop
        // was running is also seen without a wait.
        if (_restartRequested.exchange(false)) {
            LOGD(_logTag, "{%p} restart has been requested - exiting read loop", this);
            return 0;
        }
        watched[0] = pollfd{_rx.descriptor, POLLIN, 0};
        watched[1] = pollfd{_wakeupSocket, POLLIN, 0};
        const int ready = ::poll(watched, 2, waitMs);
        if (!_running) {
            LOGD(_logTag, "{%p} not running - exiting read loop", this);
            return 0;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOGD(_logTag, "{%p} select() failed - exiting read loop, errno=%lu", this, lastErrno());
            return UdpConnectionRules::errorRebuildPauseMs(Crypto::randomU32());
        }
        // Reached only when both sockets stayed silent for the whole wait. A group with steady
        // traffic therefore does not rejoin, and a busy unicast socket is not checked for a lost
        // address.
        if (ready == 0) {
            if (!multicast) {
                // Nothing tells a socket that the address it is bound to
                // went (a lease renewed with another address, a moved
                // interface): it would wait on it, deaf, until stopped.
                if (boundToInterface && interfaceAddressGone()) {
                    LOGI(_logTag, "{%p} address %s of '%s' is gone - rebuilding", this,
                         _interfaceAddressText.c_str(), _nicName.c_str());
                    return 0;
                }
                continue;
            }
            // Drawn afresh at each timeout. With an interval of 30 s and a wait of 40 s, a
            // threshold of 44 s lets the first timeout pass (40000 < 44000); the second, at about
            // 80 s, is beyond any possible threshold and rejoins.
            const int64_t threshold =
                UdpConnectionRules::rejoinThresholdMs(_multicastRejoinSecs, Crypto::randomU32());
            const int64_t now = Utils::steadyNowMs();
            if (now - _lastJoinMs >= threshold) {
                // A failed rejoin leaves the socket outside its group, so the loop ends and the
                // rebuild joins on a new socket.
                if (!internalRejoinMcGroup()) {
                    LOGW(_logTag, "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu", this,
                         lastErrno());
                    return UdpConnectionRules::errorRebuildPauseMs(Crypto::randomU32());
                }
                _lastJoinMs = now;
                _counters.rejoins.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        // Tested before POLLIN, so an error ends the loop even when datagrams are waiting; these
        // are lost with the socket.
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) {
            LOGD(_logTag, "{%p} socket exception - exiting read loop", this);
            return UdpConnectionRules::errorRebuildPauseMs(Crypto::randomU32());
        }
        // The content does not matter: waking up was the purpose, and the flags are looked at on
        // the next pass.
        if ((watched[1].revents & POLLIN) != 0) {
            drainWakeups();
        }
        if ((watched[0].revents & POLLIN) != 0) {
            if (!receiveBatch()) {
                return UdpConnectionRules::errorRebuildPauseMs(Crypto::randomU32());
            }
        } else if (!_running) {
            LOGD(_logTag, "{%p} not running - exiting read loop", this);
            return 0;
        }
    }
}

bool UdpSocketConnection::receiveBatch()
{
    ReceiveArea& area = *_receive;
    // A full batch means more may be waiting: read again before going back
    // to poll, but not for ever, so stop and restart requests are seen.
    for (int round = 0; round < 4; ++round) {
        // MSG_DONTWAIT matters from the second round on, when poll has not vouched for more data:
        // a blocking call would hold the reader where the wake-up socket cannot reach it.
        const int count = ::recvmmsg(_rx.descriptor, area.messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return true;
            }
            LOGD(_logTag, "{%p} read %zd bytes - exiting read loop", this, static_cast<ssize_t>(count));
            return false;
        }
        for (int i = 0; i < count; ++i) {
            handleDatagram(static_cast<size_t>(i), area.messages[i].msg_len, area.messages[i].msg_hdr.msg_flags);
        }
        // Only after the whole batch is handled, since handleDatagram() still reads the control
        // lengths. Slots the kernel did not use need nothing.
        area.rearm(static_cast<size_t>(count));
        // A batch that came back short means the socket was emptied, so another call would find
        // nothing.
        if (static_cast<size_t>(count) < kReceiveBatch || !_running) {
            return true;
        }
    }
    return true;
}

// Each datagram ends in exactly one counter: one of the drop reasons, or delivered. The first
// check that applies decides, so an empty datagram counts as empty even if it came from ourselves.
void UdpSocketConnection::handleDatagram(size_t slot, size_t length, int flags)
{
    ReceiveArea& area = *_receive;
    // Any host can send an empty or an oversized datagram: neither may end
    // the read loop (which would rebuild the group's sockets) and a cut
    // datagram must never reach the group as if it were whole.
    if (length == 0) {
        _counters.empty.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if ((flags & MSG_TRUNC) != 0) {
        _counters.truncated.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const sockaddr_storage& source = area.sources[slot];
    // Unicast and broadcast receivers skip the filter and take datagrams from any source.
    if (isMulticastRx()) {
        sockaddr_storage destination;
        const bool known = Utils::destinationFromControl(area.messages[slot].msg_hdr, &destination);
        switch (_filter.classify(source, known ? &destination : nullptr)) {
        case UdpConnectionRules::Verdict::ownLoopback:
            _counters.own.fetch_add(1, std::memory_order_relaxed);
            return;
        case UdpConnectionRules::Verdict::foreignDestination:
            _counters.foreign.fetch_add(1, std::memory_order_relaxed);
            return;
        case UdpConnectionRules::Verdict::deliver:
            break;
        }
    }
    // Even with receiving switched off the socket is still read, so no backlog of old datagrams
    // waits for the moment it is switched on again.
    if (!_rxEnabled) {
        _counters.rxDisabled.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The slot's bytes are overwritten by a later recvmmsg, so the receiver has to take its own
    // copy during this call. Null means it has no room, and costs this one datagram only.
    ReferencedBuffer* buffer = _receiver->allocateReceiveBuffer(_receiverContext, area.data[slot], length);
    if (buffer == nullptr) {
        _counters.noBuffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    SmartBuffer<unsigned char>& metadata = buffer->metadata();
    // Metadata the receiver attached itself is left alone; otherwise the sender's address goes
    // there.
    if (!metadata.attached()) {
        // assign keeps the storage a pooled buffer already has.
        metadata.assign(reinterpret_cast<const unsigned char*>(&source), kMetadataAddressBytes);
    }
    _counters.delivered.fetch_add(1, std::memory_order_relaxed);
    // Runs on the reader thread, so a slow receiver holds up reading while the socket buffer
    // fills. Nothing here releases the buffer: its reference goes on to the receiver.
    _receiver->onPacketReceived(_receiverContext, buffer);
}

void UdpSocketConnection::drainWakeups()
{
    // The wake-up port is open to every local process: read everything that
    // came, so a stray datagram cannot keep poll returning at once.
    uint8_t scratch[64];
    // Ends when the socket is empty. The test is >= 0 because an empty datagram returns 0 and must
    // not stop the draining; one longer than scratch is simply cut.
    while (::recv(_wakeupSocket, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
        _counters.wakeups.fetch_add(1, std::memory_order_relaxed);
    }
}

// Returns true when the full time has passed and false when stop() cut it short. Any other wake-up
// just goes round with what is left: poked after 1000 of 3000 ms, it polls again for about 2000.
bool UdpSocketConnection::pauseUnlessStopped(int64_t ms)
{
    const int64_t deadline = Utils::steadyNowMs() + ms;
    while (_running) {
        const int64_t remaining = deadline - Utils::steadyNowMs();
        if (remaining <= 0) {
            return true;
        }
        pollfd wake{_wakeupSocket, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(remaining)) > 0) {
            drainWakeups();
        }
    }
    return false;
}

// Sender ---------------------------------------------------------------------

bool UdpSocketConnection::startSender()
{
    // Set before the thread starts, because senderMain() loops on it.
    _senderRunning = true;
    _senderStarted.reset();
    _senderEnded.reset();
    if (!startThread(_sender, "udpSocketSender", [this] { senderMain(); })) {
        _senderRunning = false;
        return false;
    }
    _senderStarted.wait();
    // Items queued while the sender was down go out now.
    _senderWake.notify();
    return true;
}

void UdpSocketConnection::stopSender()
{
    // Called from the reader thread. The flag goes down before the wake-up, so a sleeping sender
    // finds it cleared and ends. Without a sender running nothing else happens, which is why
    // readerMain() can call this freely.
    _senderRunning = false;
    _senderWake.notify();
    if (_sender.joinable()) {
        // A link that stopped taking datagrams leaves the sender waiting for
        // room in a full socket buffer for as long as it stalls, and every
        // stop and rebuild with it.  While the reader runs only it (this
        // thread) closes the socket, and the socket is closed or left behind
        // right after: shutting its sending side ends such a wait now.
        if (_tx.descriptor >= 0) {
            ::shutdown(_tx.descriptor, SHUT_WR);
        }
        _senderEnded.wait();
        _sender.join();
    }
}

// Takes the packet over: it ends in the ring or goes back to its pool here, so the caller must not
// use it afterwards.
void UdpSocketConnection::sendPacket(IPooledPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    // The size is read before queueing, since a queued packet may already be sent and released by
    // the time the call returns.
    if (!_running || packet->size() == 0 || !queueForSend(QueueItem{packet, nullptr})) {
        packet->releaseToPool();
    }
}

// The caller keeps its own reference; the ring takes one of its own. A refused buffer needs no
// undoing, as queueForSend() adds the reference only after its checks.
void UdpSocketConnection::sendBuffer(ReferencedBuffer* buffer)
{
    if (_running && buffer != nullptr) {
        queueForSend(QueueItem{nullptr, buffer});
    }
}

// False means the item was not taken and nothing was changed. A full ring is no failure: the
// oldest item makes way for the new one and the result is true.
bool UdpSocketConnection::queueForSend(QueueItem item)
{
    if (!_running || (item.packet == nullptr && item.buffer == nullptr) || !_txEnabled) {
        return false;
    }
    // Taken before the item is visible in the ring, because the sender could otherwise release the
    // buffer first.
    if (item.buffer != nullptr) {
        item.buffer->addRef();
    }
    // Copied out so that the release happens after the lock is let go, and other senders do not
    // wait for it.
    QueueItem dropped;
    bool overflowed = false;
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        // With 8 slots and the head at 3, slot 3 is given up, the head moves to 4 and the count to
        // 7; the new item then goes to (4 + 7) % 8 = 3, the slot just freed.
        if (_queueCount == kSendQueueLimit) {
            dropped = _queue[_queueHead];
            _queueHead = (_queueHead + 1) % kSendQueueLimit;
            _queueCount -= 1;
            overflowed = true;
        }
        _queue[(_queueHead + _queueCount) % kSendQueueLimit] = item;
        _queueCount += 1;
    }
    if (overflowed) {
        LOGE(_logTag, "{%p} queue overflowing - discarding a packet", this);
        _counters.overflow.fetch_add(1, std::memory_order_relaxed);
        releaseItem(dropped);
    }
    _senderWake.notify();
    return true;
}

// Moves up to max items out, oldest first, and their references with them: the caller must pass
// each one to releaseItem(). The lock covers only the copying, so callers can queue while a batch
// is being sent.
size_t UdpSocketConnection::takeFromQueue(QueueItem* out, size_t max)
{
    std::lock_guard<std::mutex> hold(_queueLock);
    size_t taken = 0;
    while (taken < max && _queueCount > 0) {
        out[taken++] = _queue[_queueHead];
        _queueHead = (_queueHead + 1) % kSendQueueLimit;
        _queueCount -= 1;
    }
    return taken;
}

// True for a stopped connection even if items are left in the ring. Items the sender has taken but
// not yet sent no longer count.
bool UdpSocketConnection::isQueueEmpty()
{
    if (!_running) {
        return true;
    }
    std::lock_guard<std::mutex> hold(_queueLock);
    return _queueCount == 0;
}

// An item carries either a buffer or a packet: the buffer loses the ring's reference, the packet
// goes back to its pool. An item with neither is ignored.
void UdpSocketConnection::releaseItem(const QueueItem& item)
{
    if (item.buffer != nullptr) {
        item.buffer->release();
    } else if (item.packet != nullptr) {
        item.packet->releaseToPool();
    }
}

void UdpSocketConnection::releaseQueued()
{
    QueueItem items[kSendBatch];
    // Works in batches so that the queue lock is not held while items are released.
    for (size_t taken = takeFromQueue(items, kSendBatch); taken > 0; taken = takeFromQueue(items, kSendBatch)) {
        for (size_t i = 0; i < taken; ++i) {
            releaseItem(items[i]);
        }
    }
}

// Used by the sender thread and by callers of moveOffPort(), after they set _restartRequested. A
// failed send costs only time: the flag stays set and is seen when poll next returns.
void UdpSocketConnection::pokeReader()
{
    // One byte to the wake-up socket from itself: the reader leaves poll and
    // sees the restart request now rather than at its next datagram.
    const uint8_t poke = 'R';
    ::sendto(_wakeupSocket, &poke, sizeof(poke), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&_wakeupAddress),
             sizeof(_wakeupAddress));
}

// The outer loop sleeps until woken and the inner one sends batches until the ring is empty, so
// one wake-up may serve many items. Each batch is taken, laid out as messages, sent, matched back
// to its items and released, in that order.
void UdpSocketConnection::senderMain()
{
    PlatformSetThreadName("udpSocketSender");
    LOGD(_logTag, "{%p} starting sender", this);
    // It wakes only to send, and a paced packet is due when the smoothing
    // tick released it: a busy machine must not hold it off its core.  A
    // refusal is logged once per process and it sends at normal priority.
    TaskExecutor::raiseCallingThread(TaskExecutor::kMediaRealTimePriority, "udpSocketSender");
    // Failures on an earlier socket pair do not count against the new one.
    _consecutiveSendFailures = 0;
    _senderStarted.notify();

    // Destinations of every item: the TX address, then each extra one that
    // resolved.  Fixed for the sender's life (set before start).
    std::vector<std::pair<const sockaddr*, socklen_t>> destinations;
    destinations.emplace_back(reinterpret_cast<const sockaddr*>(&_txAddressStorage),
                              static_cast<socklen_t>(_txAddressLength));
    for (const AdditionalTx& entry : _additionalTx) {
        if (entry.resolvedLength != 0) {
            destinations.emplace_back(reinterpret_cast<const sockaddr*>(&entry.resolved),
                                      static_cast<socklen_t>(entry.resolvedLength));
        }
    }
    // At least 1, since the TX address is always in the list, so the division below is sound.
    const size_t perItem = destinations.size();
    // Were kSendBatch 32 with 3 destinations, a batch would take 10 items and make 30 messages.
    // With more destinations than kSendBatch it still takes one item at a time.
    const size_t itemsPerBatch = std::max<size_t>(1, kSendBatch / perItem);
    // Sized once for the fullest batch: no allocation per batch, and the pointers from messages to
    // segments stay valid.
    std::vector<mmsghdr> messages(itemsPerBatch * perItem);
    std::vector<iovec> segments(itemsPerBatch);
    std::vector<QueueItem> items(itemsPerBatch);
    std::vector<uint8_t> itemFailed(itemsPerBatch);

    bool limitReached = false;
    while (_running && _senderRunning && !limitReached) {
        _senderWake.wait();
        if (!_running) {
            break;
        }
        while (_senderRunning && !limitReached) {
            const size_t taken = takeFromQueue(items.data(), itemsPerBatch);
            if (taken == 0) {
                break;
            }
            // Read once, so a change takes effect between batches rather than in the middle of
            // one. It applies to buffers; pooled packets go out whole.
            const uint64_t skip = _txSkipBytes;
            size_t messageCount = 0;
            for (size_t i = 0; i < taken; ++i) {
                itemFailed[i] = 0;
                if (items[i].buffer != nullptr) {
                    const uint64_t size = items[i].buffer->size();
                    // Such an item gets no messages at all; the subtraction below would wrap to a
                    // huge length. With a skip of 12, a buffer of 172 bytes sends 160, and one of
                    // exactly 12 sends an empty datagram.
                    if (skip > size) {
                        itemFailed[i] = 1;
                        continue;
                    }
                    segments[i] = iovec{items[i].buffer->bytes() + skip, static_cast<size_t>(size - skip)};
                } else {
                    segments[i] = iovec{items[i].packet->data(), static_cast<size_t>(items[i].packet->size())};
                }
                // The copies for all destinations share one segment, so the payload is laid out
                // once per item.
                for (const auto& [address, length] : destinations) {
                    mmsghdr& message = messages[messageCount++];
                    std::memset(&message, 0, sizeof(message));
                    message.msg_hdr.msg_name = const_cast<sockaddr*>(address);
                    message.msg_hdr.msg_namelen = length;
                    message.msg_hdr.msg_iov = &segments[i];
                    message.msg_hdr.msg_iovlen = 1;
                }
            }
            // Send everything; a message the kernel refuses is marked and the
            // rest still goes out.
            size_t sentUpTo = 0;
            while (sentUpTo < messageCount) {
                // sendmmsg stops at a refused message and reports the error only when that message
                // is the first. With the third of 6 refused, the first call returns 2, the second
                // fails and marks index 2, and the third sends the remaining 3.
                const int sent = ::sendmmsg(_tx.descriptor, messages.data() + sentUpTo,
                                            static_cast<unsigned>(messageCount - sentUpTo), 0);
                if (sent < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    // No segment has this length, so the mark differs even from an empty datagram,
                    // whose correct length is 0.
                    messages[sentUpTo].msg_len = UINT32_MAX;  // marks the refused message
                    sentUpTo += 1;
                } else {
                    sentUpTo += static_cast<size_t>(sent);
                }
            }
            // Match results back to items, in order.
            size_t next = 0;
            for (size_t i = 0; i < taken; ++i) {
                // Items left out above made no messages, so they must not move next. With 2
                // destinations and the middle of 3 items left out, messages 0 and 1 belong to the
                // first item, 2 and 3 to the third. The inner loop runs to its end after a
                // mismatch for the same reason.
                if (itemFailed[i] == 0) {
                    for (size_t d = 0; d < perItem; ++d, ++next) {
                        // One refused destination fails the whole item, although the others may
                        // have received it.
                        if (messages[next].msg_len != segments[i].iov_len) {
                            itemFailed[i] = 1;
                        }
                    }
                }
            }
            for (size_t i = 0; i < taken; ++i) {
                // Cut short by stopSender, which shut the socket's sending
                // side: dropped unsent, as the rest of the queue is, and no
                // send failure of the link.
                if (limitReached || (itemFailed[i] != 0 && !_senderRunning)) {
                    releaseItem(items[i]);
                    continue;
                }
                if (itemFailed[i] != 0) {
                    if (items[i].buffer != nullptr) {
                        LOGW(_logTag, "{%p} internalSend[ReferencedBuffer-2] failed", this);
                    } else {
                        LOGW(_logTag, "{%p} internalSend[2-IPooledPacket] failed", this);
                    }
                    _counters.sendFailures.fetch_add(1, std::memory_order_relaxed);
                    // Counts items in a row; a single success sets it back to 0. At the limit this
                    // thread asks the reader for new sockets and ends itself, and the reader joins
                    // it in stopSender().
                    if (++_consecutiveSendFailures >= kSendFailureLimit) {
                        LOGW(_logTag, "{%p} send failures exceeded limit - scheduling object restart", this);
                        _counters.restarts.fetch_add(1, std::memory_order_relaxed);
                        _restartRequested = true;
                        pokeReader();
                        limitReached = true;
                    }
                } else {
                    _consecutiveSendFailures = 0;
                    _counters.sent.fetch_add(1, std::memory_order_relaxed);
                }
                // Not before this point: the segments point into the item's own bytes until the
                // batch is sent and checked.
                releaseItem(items[i]);
            }
        }
    }

    // Empties the ring for this life of the sockets. What is queued after it waits for the next
    // sender, or for the destructor.
    releaseQueued();
    _senderEnded.notify();
    LOGD(_logTag, "{%p} sender ended", this);
}
