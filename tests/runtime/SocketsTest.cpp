// Socket helpers against the kernel itself: options are read back with
// getsockopt and seen on received datagrams, destinations come from real
// datagrams (multicast ones inside a private network namespace).
#include "runtime/utils/Sockets.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/runtime/Sandbox.hpp"
#include "tests/runtime/SocketTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>
#include <cerrno>
#include <vector>

namespace
{

using SocketTestSupport::addressText;

// An owned descriptor for the length of a test.
struct Fd
{
    // The constructor is explicit so that a plain int does not silently become an owner. The
    // default of -1 means nothing is held.
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        // A failed socket() leaves -1 here, which is skipped. Descriptor 0 counts as owned, unlike
        // in SocketHandle.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same number twice, and by the second time the number may belong to
    // another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// F_GETFD changes nothing and fails on a closed descriptor. The answer concerns the number, so it
// would also be true if the number had been reused in the meantime.
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int intOption(int fd, int level, int option)
{
    // The preset value is also the failure result, so an option that cannot be read does not pass
    // for one of the values the tests expect.
    int value = -12345;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, level, option, &value, &length) != 0) {
        return -12345;
    }
    return value;
}

// Takes the port in host order and converts it. The storage type has room for both families; any
// family other than AF_INET is filled in as IPv6.
sockaddr_storage loopback(int family, uint16_t port)
{
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
    }
    return address;
}

// Gives the size of the structure that loopback() really filled in, which is smaller than the
// sockaddr_storage around it.
socklen_t lengthOf(int family)
{
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A UDP socket bound to the family's loopback address on a free port; -1
// when the family is not usable here.
int boundUdp(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    // Port 0 lets the kernel pick a free port, so the tests do not depend on a fixed one;
    // boundPort reads the choice back.
    sockaddr_storage address = loopback(family, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), lengthOf(family)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the port in host order, ready for loopback(). If getsockname fails, the zeroed address
// yields port 0.
uint16_t boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// poll returns 1 for an event, 0 on timeout and -1 on error, so everything but an event is false.
// Waiting here first keeps a lost datagram from hanging a test in a blocking receive.
bool waitReadable(int fd, int timeoutMs = 5000)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
}

// Receives the one-byte datagram waiting on fd; item gets the payload of
// its ancillary item of the level and type, left empty when it carried none.
void receiveAncillary(int fd, int level, int type, std::vector<uint8_t>& item)
{
    char byte;
    iovec segment{&byte, 1};
    // The CMSG macros read cmsghdr structures straight out of this byte array, so it needs their
    // alignment.
    alignas(cmsghdr) uint8_t control[256];
    msghdr message{};
    message.msg_iov = &segment;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // A fatal assertion only leaves the function it stands in and requires a void return. That is
    // why the payload goes out through a parameter and callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::recvmsg(fd, &message, 0), 1);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == level && header->cmsg_type == type) {
            // cmsg_len counts the header as well, and CMSG_LEN(0) is that header part. With a
            // 16-byte header, a length of 20 leaves 4 payload bytes. If several items match, the
            // last one wins.
            item.assign(CMSG_DATA(header), CMSG_DATA(header) + (header->cmsg_len - CMSG_LEN(0)));
        }
    }
}

// ---------------------------------------------------------------------------

struct AddressRow
{
    const char* text;
    int classification;
    // -1 marks text that is not an address. The loop derives the expected answers of the three
    // yes/no queries from this field.
    int family;
};

TEST(AddressTests, ClassificationTable)
{
    const std::vector<AddressRow> rows = {
        {"10.0.0.1", Utils::kIpv4Unicast, AF_INET},
        {"223.255.255.255", Utils::kIpv4Unicast, AF_INET},
        {"224.0.0.0", Utils::kIpv4Multicast, AF_INET},
        {"239.1.2.3", Utils::kIpv4Multicast, AF_INET},
        {"239.255.255.255", Utils::kIpv4Multicast, AF_INET},
        {"240.0.0.1", Utils::kIpv4Unicast, AF_INET},
        {"::1", Utils::kIpv6Unicast, AF_INET6},
        {"fe80::1", Utils::kIpv6Unicast, AF_INET6},
        {"::ffff:224.0.0.1", Utils::kIpv6Unicast, AF_INET6},
        {"ff02::1", Utils::kIpv6Multicast, AF_INET6},
        {"FF15::1234", Utils::kIpv6Multicast, AF_INET6},
        {"localhost", Utils::kNotAnAddress, -1},
        {"", Utils::kNotAnAddress, -1},
        {"1.2.3", Utils::kNotAnAddress, -1},
        {"256.1.1.1", Utils::kNotAnAddress, -1},
        {"10.0.0.1 ", Utils::kNotAnAddress, -1},
        {"fe80::1%lo", Utils::kNotAnAddress, -1},
    };
    for (const AddressRow& row : rows) {
        EXPECT_EQ(Utils::classifyAddress(row.text), row.classification) << "'" << row.text << "'";
        EXPECT_EQ(Utils::addressFamilyOf(row.text), row.family) << "'" << row.text << "'";
        EXPECT_EQ(Utils::isIpv4Address(row.text), row.family == AF_INET) << "'" << row.text << "'";
        EXPECT_EQ(Utils::isIpv6Address(row.text), row.family == AF_INET6) << "'" << row.text << "'";
        EXPECT_EQ(Utils::isIpAddress(row.text), row.family != -1) << "'" << row.text << "'";
    }
    // A null pointer must be answered like text that is not an address.
    EXPECT_EQ(Utils::classifyAddress(nullptr), Utils::kNotAnAddress);
    EXPECT_EQ(Utils::addressFamilyOf(nullptr), -1);
    EXPECT_FALSE(Utils::isIpAddress(nullptr));
}

TEST(AddressTests, AddressToTextForBothFamilies)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(5000);
    ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    EXPECT_EQ(Utils::addressToText(reinterpret_cast<sockaddr*>(&v4)), "192.0.2.1:5000");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    // IPv6 text already contains colons, so the port follows a dot here, where IPv4 uses a colon.
    EXPECT_EQ(Utils::addressToText(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::1.443");
    v6.sin6_addr = in6addr_loopback;
    // An unset port is still printed, as 0, and the separator stays.
    v6.sin6_port = 0;
    EXPECT_EQ(Utils::addressToText(reinterpret_cast<sockaddr*>(&v6)), "::1.0");

    EXPECT_EQ(Utils::addressToText(nullptr), "");
}

TEST(AddressTests, PeerAddressOfConnectedAndUnconnectedSockets)
{
    Fd receiver(boundUdp(AF_INET));
    Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(receiver.fd, 0);
    // A socket without a peer gives empty text, the same answer as the invalid descriptor below.
    EXPECT_EQ(Utils::peerAddressText(sender.fd), "");
    sockaddr_storage target = loopback(AF_INET, boundPort(receiver.fd));
    // Connecting a UDP socket sends nothing; the kernel just records the peer, so the receiver
    // does not have to answer.
    ASSERT_EQ(::connect(sender.fd, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)), 0);
    EXPECT_EQ(Utils::peerAddressText(sender.fd), "127.0.0.1:" + std::to_string(boundPort(receiver.fd)));
    EXPECT_EQ(Utils::peerAddressText(-1), "");
}

TEST(AddressTests, LoopbackFamilyAndTypeQueries)
{
    EXPECT_STREQ(Utils::loopbackAddress(AF_INET), "127.0.0.1");
    EXPECT_STREQ(Utils::loopbackAddress(AF_INET6), "::1");
    EXPECT_EQ(Utils::loopbackAddress(AF_UNIX), nullptr);

    Fd udp4(::socket(AF_INET, SOCK_DGRAM, 0));
    Fd tcp4(::socket(AF_INET, SOCK_STREAM, 0));
    Fd udp6(::socket(AF_INET6, SOCK_DGRAM, 0));
    Fd local(::socket(AF_UNIX, SOCK_DGRAM, 0));
    EXPECT_EQ(Utils::socketFamily(udp4.fd), AF_INET);
    EXPECT_EQ(Utils::socketFamily(tcp4.fd), AF_INET);
    // IPv6 may be switched off on the machine, so a failed socket leaves this check out and the
    // rest of the test still runs.
    if (udp6.fd >= 0) {
        EXPECT_EQ(Utils::socketFamily(udp6.fd), AF_INET6);
    }
    // A valid socket of another family gets the same 0 as a descriptor that cannot be queried, so
    // callers cannot tell the two apart.
    EXPECT_EQ(Utils::socketFamily(local.fd), 0);
    EXPECT_EQ(Utils::socketFamily(-1), 0);
    EXPECT_EQ(Utils::socketType(udp4.fd), SOCK_DGRAM);
    EXPECT_EQ(Utils::socketType(tcp4.fd), SOCK_STREAM);
    EXPECT_EQ(Utils::socketType(-1), 0);
}

TEST(AddressTests, Ipv6AddressHeadComparesTheFirstEightBytes)
{
    auto address = [](const char* text) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &v6.sin6_addr);
        return v6;
    };
    const sockaddr_in6 a = address("2001:db8:1:2::1");
    // These addresses differ only in their last two bytes, outside the head. The next pair differs
    // in the eighth byte, the last one that counts.
    EXPECT_EQ(Utils::ipv6AddressHead(a), Utils::ipv6AddressHead(address("2001:db8:1:2::ffff")));
    EXPECT_NE(Utils::ipv6AddressHead(a), Utils::ipv6AddressHead(address("2001:db8:1:3::1")));
    // The expected value is the raw bytes as they lie in memory, with no conversion to host order,
    // so its number depends on the machine.
    uint64_t expected;
    std::memcpy(&expected, a.sin6_addr.s6_addr, 8);
    EXPECT_EQ(Utils::ipv6AddressHead(a), expected);
}

// ---------------------------------------------------------------------------

TEST(SocketHandleTest, LocalPortIsCachedInNetworkOrder)
{
    SocketHandle handle;
    handle.descriptor = boundUdp(AF_INET);
    // Strictly greater than 0, because a SocketHandle does not close descriptor 0 and the isOpen
    // check below would then fail.
    ASSERT_GT(handle.descriptor, 0);
    const uint16_t port = boundPort(handle.descriptor);
    // The handle keeps network order: port 5000 is 0x1388 and is held as 0x8813 on a little-endian
    // machine.
    EXPECT_EQ(handle.localPort(), htons(port));
    EXPECT_EQ(handle.localPortNetworkOrder, htons(port));
    // close leaves the fields alone, so the cached port outlives the socket.
    const int descriptor = handle.descriptor;
    handle.close();
    EXPECT_FALSE(isOpen(descriptor));
    EXPECT_EQ(handle.descriptor, descriptor);
    // The descriptor is closed and can no longer be asked for its port, so the answer has to come
    // from the cached field.
    EXPECT_EQ(handle.localPort(), htons(port));

    SocketHandle none;
    EXPECT_EQ(none.localPort(), 0);
}

TEST(SocketHandleTest, BorrowedDescriptorsAreNeverClosed)
{
    Fd owner(::socket(AF_INET, SOCK_DGRAM, 0));
    SocketHandle handle;
    handle.descriptor = owner.fd;
    // A recognisable value rather than the socket's real port. It must survive the three closing
    // calls, which shows that they leave the fields of a borrowed handle alone.
    handle.localPortNetworkOrder = 1234;
    handle.borrowed = true;

    handle.close();
    handle.closeAndReset();
    handle.shutdownAndClose();
    EXPECT_TRUE(isOpen(owner.fd));
    EXPECT_EQ(handle.descriptor, owner.fd);
    EXPECT_EQ(handle.localPortNetworkOrder, 1234);
    EXPECT_TRUE(handle.borrowed);

    // forget drops the descriptor and the port without closing but keeps the borrowed flag, so a
    // descriptor stored afterwards would still count as borrowed. reset clears the flag as well.
    handle.forget();
    EXPECT_TRUE(isOpen(owner.fd));
    EXPECT_EQ(handle.descriptor, -1);
    EXPECT_EQ(handle.localPortNetworkOrder, 0);
    EXPECT_TRUE(handle.borrowed);

    handle.reset();
    EXPECT_EQ(handle.descriptor, -1);
    EXPECT_FALSE(handle.borrowed);
}

TEST(SocketHandleTest, OwnedDescriptorIsClosedAndResetButZeroNeverIs)
{
    SocketHandle handle;
    handle.descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    handle.localPortNetworkOrder = 99;
    const int descriptor = handle.descriptor;
    // Unlike close, this also clears the fields, so the handle no longer names a number the kernel
    // may hand out again.
    handle.closeAndReset();
    EXPECT_FALSE(isOpen(descriptor));
    EXPECT_EQ(handle.descriptor, -1);
    EXPECT_EQ(handle.localPortNetworkOrder, 0);

    // A handle left at 0 (zero-initialised by mistake) must not close stdin.
    ASSERT_TRUE(isOpen(0));
    SocketHandle zero;
    zero.descriptor = 0;
    zero.close();
    zero.shutdownAndClose();
    EXPECT_TRUE(isOpen(0));
    // The field is reset to -1 even though nothing was closed.
    EXPECT_EQ(zero.descriptor, -1);
}

// True once the thread is blocked in the system call: the kernel names the
// call a sleeping thread is in as the first field of its "syscall" file.
bool waitUntilInSystemCall(const std::atomic<pid_t>& thread, long call)
{
    // Tries up to 20000 times with a pause of 1 ms, so it gives up after roughly 20 seconds
    // instead of waiting forever.
    for (int i = 0; i < 20000; ++i) {
        // 0 means that the thread has not published its id yet.
        if (const pid_t tid = thread.load(); tid != 0) {
            std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long current = -1;
            // For a thread that is not blocked the file holds a word instead of a number. Reading
            // a long then fails and the loop tries again.
            if (file >> current && current == call) {
                return true;
            }
        }
        ::usleep(1000);
    }
    return false;
}

// shutdownAndClose wakes a reader blocked in recv on its socket.  The reader
// waits on a descriptor of its own and the handle owns a duplicate of it: the
// shutdown acts on the socket that both name, and the close never takes the
// reader's descriptor from under its recv (a descriptor closed while another
// thread uses it is a race in itself, and a recv that starts after the close
// fails with -1, not 0).  The reader is seen inside recv before the handle
// is shut, so the wake-up is what is tested, not a recv after the fact.
TEST(SocketHandleTest, ShutdownAndCloseWakesABlockedReader)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd readerEnd(pair[0]);
    Fd peer(pair[1]);
    SocketHandle handle;
    handle.descriptor = ::dup(readerEnd.fd);
    ASSERT_GT(handle.descriptor, 0);
    const int owned = handle.descriptor;

    std::atomic<pid_t> readerThread{0};
    // recv cannot return -99, so an untouched value differs from both end of stream and an error.
    // A plain variable is enough because the reader writes it and this thread reads it only after
    // join.
    ssize_t received = -99;
    std::thread reader([&] {
        // The entries under /proc/self/task are named by kernel thread id, which std::thread does
        // not provide.
        readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
        char byte;
        received = ::recv(readerEnd.fd, &byte, 1, 0);
    });
    // recv reaches the kernel as the recvfrom call, so that is the number to look for. The result
    // is asserted only after the join: a fatal assertion before it would destroy a joinable
    // std::thread, which ends the whole program.
    const bool blocked = waitUntilInSystemCall(readerThread, SYS_recvfrom);
    handle.shutdownAndClose();
    reader.join();
    ASSERT_TRUE(blocked) << "the reader never blocked in recv";
    // 0 is end of stream, which is what a shutdown delivers to a waiting stream reader.
    EXPECT_EQ(received, 0);
    EXPECT_FALSE(isOpen(owned));
    EXPECT_EQ(handle.descriptor, -1);
    EXPECT_TRUE(isOpen(readerEnd.fd)) << "only the handle's own descriptor is closed";
}

// ---------------------------------------------------------------------------

struct QosRow
{
    int priority;
    int trafficClass;
};

// Priority 0 means no mark, 1 gives 0x98, and the other values tried, -1 included, give 0xB8. The
// DSCP is the upper six bits: 0x98 >> 2 is 38 and 0xB8 >> 2 is 46.
const std::vector<QosRow> kQosRows = {{0, 0}, {1, 0x98}, {2, 0xB8}, {3, 0xB8}, {5, 0xB8}, {-1, 0xB8}};

TEST(SocketQos, Ipv4MarksReadBack)
{
    CapturingLogger log;
    for (const QosRow& row : kQosRows) {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            Fd fd(::socket(AF_INET, type, 0));
            // The logger collects across iterations, so it is emptied to leave just the lines of
            // this call.
            log.clear();
            EXPECT_EQ(Utils::setSocketQos(fd.fd, row.priority), 0);
            EXPECT_EQ(intOption(fd.fd, IPPROTO_IP, IP_TOS), row.trafficClass) << "priority " << row.priority;
            // The socket priority is 6 for each row, even where the mark is 0. On Linux, setting
            // IP_TOS also changes the socket priority, so SO_PRIORITY has to be set after it. 6 is
            // the highest value allowed without CAP_NET_ADMIN.
            EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_PRIORITY), 6) << "priority " << row.priority;
            // The whole list is compared, which fixes the order of the two steps as well. The
            // class is logged in decimal, so 0xB8 appears as 184.
            EXPECT_EQ(log.texts(ILogger::Level::debug, "QOS"),
                      (std::vector<std::string>{"[IP_TOS] set ip tos to " + std::to_string(row.trafficClass),
                                                "[SO_PRIORITY] set socket priority to 6"}));
        }
    }
}

TEST(SocketQos, Ipv6MarksReadBack)
{
    CapturingLogger log;
    for (const QosRow& row : kQosRows) {
        Fd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
        if (fd.fd < 0) {
            GTEST_SKIP() << "IPv6 is not available here";
        }
        log.clear();
        EXPECT_EQ(Utils::setSocketQos(fd.fd, row.priority), 0);
        EXPECT_EQ(intOption(fd.fd, IPPROTO_IPV6, IPV6_TCLASS), row.trafficClass) << "priority " << row.priority;
        // This option is a flag: it reads back 1 for a class such as 184 and 0 for class 0,
        // although its log line prints the class itself.
        EXPECT_EQ(intOption(fd.fd, IPPROTO_IPV6, IPV6_RECVTCLASS), row.trafficClass != 0 ? 1 : 0);
        EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_PRIORITY), 6);
        const std::string value = std::to_string(row.trafficClass);
        EXPECT_EQ(log.texts(ILogger::Level::debug, "QOS"),
                  (std::vector<std::string>{"[IPV6_TCLASS] set ip tos to " + value,
                                            "[IPV6_RECVTCLASS] set ip tos to " + value,
                                            "[SO_PRIORITY] set socket priority to 6"}));
    }
}

TEST(SocketQos, MarkIsCarriedByTheDatagram)
{
    Fd receiver(boundUdp(AF_INET));
    Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(receiver.fd, 0);
    const int on = 1;
    // The kernel attaches the mark to received datagrams only if the receiver asks for it. The
    // option is IP_RECVTOS, while the ancillary item arrives with type IP_TOS.
    ASSERT_EQ(::setsockopt(receiver.fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)), 0);
    Utils::setSocketQos(sender.fd, 1);
    sockaddr_storage target = loopback(AF_INET, boundPort(receiver.fd));
    ASSERT_EQ(::sendto(sender.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)), 1);
    ASSERT_TRUE(waitReadable(receiver.fd));

    std::vector<uint8_t> item;
    ASSERT_NO_FATAL_FAILURE(receiveAncillary(receiver.fd, IPPROTO_IP, IP_TOS, item));
    const int tos = item.empty() ? -1 : item[0];
    // Priority 1 sends 0x98, which is 152, and 152 >> 2 is 38. The shift drops the two ECN bits,
    // and a missing item stays negative and fails.
    EXPECT_EQ(tos >> 2, 38);  // DSCP 38 in the upper six bits
}

TEST(SocketQos, FailuresAreLoggedAndNeverStopTheRest)
{
    CapturingLogger log;
    // The result is 0 although every step fails: marking is best effort, and failures show in the
    // log alone.
    EXPECT_EQ(Utils::setSocketQos(-1, 5), 0);
    // A descriptor that cannot be read is treated as IPv6.
    const std::vector<std::string> debug = log.texts(ILogger::Level::debug, "QOS");
    // The two traffic-class failures are logged at debug level and the priority failure as a
    // warning, so they are looked up separately.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "[IPV6_TCLASS] setsockopt setting ip tos to 184 failed with error, rc=" + std::to_string(EBADF));
    EXPECT_EQ(debug[1],
              "[IPV6_RECVTCLASS] setsockopt setting ip tos to 184 failed with error, rc=" + std::to_string(EBADF));
    EXPECT_EQ(log.texts(ILogger::Level::warning, "QOS"),
              (std::vector<std::string>{"[SO_PRIORITY] setting socket priority to 6 failed with error, rc=" +
                                        std::to_string(EBADF)}));
}

// ---------------------------------------------------------------------------

TEST(SocketTtl, Ipv4SetsIpTtl)
{
    CapturingLogger log;
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    // Read at run time because the default TTL is a system setting and can differ between
    // machines.
    const int systemDefault = intOption(fd.fd, IPPROTO_IP, IP_TTL);

    // Zero and negative values mean leave the TTL alone: the call succeeds, sets nothing and logs
    // nothing.
    EXPECT_EQ(Utils::setSocketTtl(fd.fd, 0), 0);
    EXPECT_EQ(Utils::setSocketTtl(fd.fd, -1), 0);
    EXPECT_EQ(intOption(fd.fd, IPPROTO_IP, IP_TTL), systemDefault);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(Utils::setSocketTtl(fd.fd, 7), 0);
    EXPECT_EQ(intOption(fd.fd, IPPROTO_IP, IP_TTL), 7);
    EXPECT_EQ(log.texts(ILogger::Level::debug, "TTL"), (std::vector<std::string>{"[IP_TTL] set socket ttl to 7"}));

    log.clear();
    // A TTL has eight bits, so the kernel refuses 300 with EINVAL. Unlike the QoS call this one
    // reports the failure, and the earlier 7 stays in force.
    EXPECT_EQ(Utils::setSocketTtl(fd.fd, 300), -1);
    EXPECT_EQ(intOption(fd.fd, IPPROTO_IP, IP_TTL), 7);
    EXPECT_EQ(log.texts(ILogger::Level::warning, "TTL"),
              (std::vector<std::string>{"[IP_TTL] setting socket ttl to 300 failed with error, rc=" +
                                        std::to_string(EINVAL)}));
}

TEST(SocketTtl, Ipv6SetsUnicastAndMulticastHops)
{
    CapturingLogger log;
    Fd udp(::socket(AF_INET6, SOCK_DGRAM, 0));
    Fd tcp(::socket(AF_INET6, SOCK_STREAM, 0));
    if (udp.fd < 0 || tcp.fd < 0) {
        GTEST_SKIP() << "IPv6 is not available here";
    }
    // On a datagram socket one call sets both limits, because IPv6 keeps separate hop limits for
    // unicast and multicast.
    EXPECT_EQ(Utils::setSocketTtl(udp.fd, 9), 0);
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 9);
    EXPECT_EQ(log.texts(ILogger::Level::debug, "TTL"),
              (std::vector<std::string>{"[IPV6_UNICAST_HOPS] set socket ttl to 9",
                                        "[IPV6_MULTICAST_HOPS] set socket ttl to 9"}));
    EXPECT_TRUE(log.texts(ILogger::Level::warning, "TTL").empty());

    // A stream socket carries no multicast: only the unicast limit is set.
    const int multicastDefault = intOption(tcp.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS);
    EXPECT_EQ(Utils::setSocketTtl(tcp.fd, 12), 0);
    EXPECT_EQ(intOption(tcp.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 12);
    EXPECT_EQ(intOption(tcp.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), multicastDefault);

    log.clear();
    // A single warning is expected, since the unicast limit is the one option tried on a stream
    // socket.
    EXPECT_EQ(Utils::setSocketTtl(tcp.fd, 300), -1);
    EXPECT_EQ(log.texts(ILogger::Level::warning, "TTL"),
              (std::vector<std::string>{"[IPV6_UNICAST_HOPS] setting socket ttl to 300 failed with error, rc=" +
                                        std::to_string(EINVAL)}));
}

TEST(SocketTtl, Ipv6HopLimitIsCarriedByTheDatagram)
{
    Fd receiver(boundUdp(AF_INET6));
    Fd sender(::socket(AF_INET6, SOCK_DGRAM, 0));
    if (receiver.fd < 0 || sender.fd < 0) {
        GTEST_SKIP() << "IPv6 loopback is not available here";
    }
    const int on = 1;
    // Without this request the receiver gets no hop-limit item and the check below would see -1.
    ASSERT_EQ(::setsockopt(receiver.fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on)), 0);
    ASSERT_EQ(Utils::setSocketTtl(sender.fd, 17), 0);
    sockaddr_storage target = loopback(AF_INET6, boundPort(receiver.fd));
    ASSERT_EQ(::sendto(sender.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in6)), 1);
    ASSERT_TRUE(waitReadable(receiver.fd));

    std::vector<uint8_t> item;
    ASSERT_NO_FATAL_FAILURE(receiveAncillary(receiver.fd, IPPROTO_IPV6, IPV6_HOPLIMIT, item));
    int hopLimit = -1;
    // The hop limit arrives as a whole int, whereas the IPv4 mark above is read from one byte. The
    // size check keeps the copy inside the item and leaves -1 when nothing came.
    if (item.size() >= sizeof(hopLimit)) {
        std::memcpy(&hopLimit, item.data(), sizeof(hopLimit));
    }
    EXPECT_EQ(hopLimit, 17);
}

TEST(SocketTtl, OtherFamiliesAreRefused)
{
    Fd local(::socket(AF_UNIX, SOCK_DGRAM, 0));
    EXPECT_EQ(Utils::setSocketTtl(local.fd, 5), -1);
    // An unreadable descriptor is refused here, while setSocketQos treats it as IPv6 and still
    // returns 0.
    EXPECT_EQ(Utils::setSocketTtl(-1, 5), -1);
}

// ---------------------------------------------------------------------------

TEST(SocketOptions, BlockingAndReuseAddress)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    const int before = ::fcntl(fd.fd, F_GETFL);
    EXPECT_TRUE(Utils::setBlocking(fd.fd, false));
    // Comparing with the full earlier flag word shows that O_NONBLOCK is the one flag changed and
    // the others are kept.
    EXPECT_EQ(::fcntl(fd.fd, F_GETFL), before | O_NONBLOCK);
    EXPECT_TRUE(Utils::setBlocking(fd.fd, true));
    EXPECT_EQ(::fcntl(fd.fd, F_GETFL), before & ~O_NONBLOCK);
    EXPECT_FALSE(Utils::setBlocking(-1, true));

    EXPECT_TRUE(Utils::setReuseAddress(fd.fd, true));
    EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_TRUE(Utils::setReuseAddress(fd.fd, false));
    EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_FALSE(Utils::setReuseAddress(-1, true));
}

// ---------------------------------------------------------------------------

struct DestinationCase
{
    const char* name;
    int family;
    // The level the option belongs to; both go into the same setsockopt call on the receiver.
    int level;
    int option;  // the packet-information option the owner enables; 0: none
};

TEST(ReceiveWithDestination, UnicastDestinationAndSender)
{
    const std::vector<DestinationCase> cases = {
        {"IPv4 IP_PKTINFO", AF_INET, IPPROTO_IP, IP_PKTINFO},
        {"IPv6 RFC 2292 option", AF_INET6, IPPROTO_IPV6, IPV6_2292PKTINFO},
        {"IPv6 RFC 3542 option", AF_INET6, IPPROTO_IPV6, IPV6_RECVPKTINFO},
    };
    for (const DestinationCase& row : cases) {
        Fd receiver(boundUdp(row.family));
        // The sender is bound too, so its port is known and can be compared with the source
        // address reported for the datagram.
        Fd sender(boundUdp(row.family));
        if (receiver.fd < 0 || sender.fd < 0) {
            continue;  // IPv6 loopback missing here
        }
        const int on = 1;
        // Enabled before the send, so that the option is in force when the datagram arrives.
        ASSERT_EQ(::setsockopt(receiver.fd, row.level, row.option, &on, sizeof(on)), 0) << row.name;
        sockaddr_storage target = loopback(row.family, boundPort(receiver.fd));
        ASSERT_EQ(::sendto(sender.fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&target), lengthOf(row.family)), 5);
        ASSERT_TRUE(waitReadable(receiver.fd)) << row.name;

        char buffer[16] = {};
        sockaddr_storage source;
        sockaddr_storage destination;
        // The fill pattern exposes any field the call leaves unset. The port, flow information and
        // scope are expected to be 0 below, so the call has to clear them itself.
        std::memset(&destination, 0xAB, sizeof(destination));
        ASSERT_EQ(Utils::receiveWithDestination(receiver.fd, buffer, sizeof(buffer), 0, &source, &destination), 5)
            << row.name;
        // The buffer was zeroed and is longer than the five bytes received, so the text is
        // terminated.
        EXPECT_STREQ(buffer, "hello");
        EXPECT_EQ(source.ss_family, row.family) << row.name;
        EXPECT_EQ(boundPort(sender.fd), row.family == AF_INET
                                            ? ntohs(reinterpret_cast<sockaddr_in*>(&source)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&source)->sin6_port));
        EXPECT_EQ(destination.ss_family, row.family) << row.name;
        EXPECT_EQ(addressText(destination), row.family == AF_INET ? "127.0.0.1" : "::1") << row.name;
        if (row.family == AF_INET) {
            // Packet information carries an address but no port, so the port is reported as 0
            // instead of the receiver's own.
            EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&destination)->sin_port, 0);
        } else {
            const auto* v6 = reinterpret_cast<sockaddr_in6*>(&destination);
            EXPECT_EQ(v6->sin6_port, 0);
            EXPECT_EQ(v6->sin6_flowinfo, 0u);
            EXPECT_EQ(v6->sin6_scope_id, 0u);
        }
    }
}

TEST(ReceiveWithDestination, OutputsUntouchedWithoutInformationOrData)
{
    Fd receiver(boundUdp(AF_INET));
    Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_storage target = loopback(AF_INET, boundPort(receiver.fd));
    char buffer[16];
    sockaddr_storage source;
    sockaddr_storage destination;
    sockaddr_storage untouched;
    // A byte pattern that no real address here would produce; comparing whole structures with it
    // detects a write to any byte.
    std::memset(&untouched, 0xAB, sizeof(untouched));

    // Nothing waiting: the error comes back and nothing is written.
    std::memcpy(&source, &untouched, sizeof(untouched));
    std::memcpy(&destination, &untouched, sizeof(untouched));
    // MSG_DONTWAIT makes the empty queue an immediate error, where a blocking receive would hang
    // the test.
    EXPECT_EQ(Utils::receiveWithDestination(receiver.fd, buffer, sizeof(buffer), MSG_DONTWAIT, &source, &destination),
              -1);
    EXPECT_EQ(std::memcmp(&destination, &untouched, sizeof(untouched)), 0);

    // An empty datagram: 0, and the outputs stay as they were.
    ASSERT_EQ(::sendto(sender.fd, "", 0, 0, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)), 0);
    // A datagram without payload still makes the socket readable, so the 0 returned next is a
    // received message and not end of stream.
    ASSERT_TRUE(waitReadable(receiver.fd));
    EXPECT_EQ(Utils::receiveWithDestination(receiver.fd, buffer, sizeof(buffer), 0, nullptr, &destination), 0);
    EXPECT_EQ(std::memcmp(&destination, &untouched, sizeof(untouched)), 0);

    // Without the packet-information option the destination is unknown.
    ASSERT_EQ(::sendto(sender.fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)), 3);
    ASSERT_TRUE(waitReadable(receiver.fd));
    EXPECT_EQ(Utils::receiveWithDestination(receiver.fd, buffer, sizeof(buffer), 0, &source, &destination), 3);
    // Payload and source are delivered while the destination keeps its old bytes. A caller
    // therefore has to preset it in order to recognise an unknown destination.
    EXPECT_EQ(std::memcmp(&destination, &untouched, sizeof(untouched)), 0);
    EXPECT_EQ(source.ss_family, AF_INET);

    // Both outputs may be left out.
    ASSERT_EQ(::sendto(sender.fd, "de", 2, 0, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in)), 2);
    ASSERT_TRUE(waitReadable(receiver.fd));
    EXPECT_EQ(Utils::receiveWithDestination(receiver.fd, buffer, sizeof(buffer), 0, nullptr, nullptr), 2);
}

// The multicast half runs in a child inside its own network namespace: the
// machine's loopback has no MULTICAST flag, and a test must not add routes
// or interfaces to the machine.  IPv4 goes over the namespace's loopback,
// IPv6 over a veth pair (Linux loopback does not route IPv6 multicast).
std::vector<std::string> multicastRound(int family, const char* group, const char* sendInterface,
                                        const char* receiveInterface, int pktinfoOption)
{
    // Findings travel as key=value texts, which the test looks up by key in the outcome. Failures
    // use the key error and end the round early.
    std::vector<std::string> out;
    const int receiver = ::socket(family, SOCK_DGRAM, 0);
    const int sender = ::socket(family, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_storage bindAddress{};
    sockaddr_storage groupAddress{};
    socklen_t length = lengthOf(family);
    // A fixed port is enough, because nothing else is bound inside the private namespace.
    const uint16_t port = 47001;
    if (family == AF_INET) {
        // The address stays zero, the wildcard. On Linux a socket bound to a unicast address would
        // not receive datagrams sent to the group.
        auto* any = reinterpret_cast<sockaddr_in*>(&bindAddress);
        any->sin_family = AF_INET;
        any->sin_port = htons(port);
        auto* target = reinterpret_cast<sockaddr_in*>(&groupAddress);
        target->sin_family = AF_INET;
        target->sin_port = htons(port);
        ::inet_pton(AF_INET, group, &target->sin_addr);
        ip_mreqn membership{};
        membership.imr_multiaddr = target->sin_addr;
        // Joining by interface index ties the membership to the interface named by the caller
        // instead of leaving the choice to the routing table.
        membership.imr_ifindex = static_cast<int>(::if_nametoindex(receiveInterface));
        // Evaluation stops at the first call that fails, so errno below belongs to that call.
        if (::bind(receiver, reinterpret_cast<sockaddr*>(&bindAddress), length) != 0 ||
            ::setsockopt(receiver, IPPROTO_IP, pktinfoOption, &on, sizeof(on)) != 0 ||
            ::setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            out.push_back("error=v4 receiver set-up: " + std::string(std::strerror(errno)));
            return out;
        }
        ip_mreqn outgoing{};
        outgoing.imr_ifindex = static_cast<int>(::if_nametoindex(sendInterface));
        ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing));
    } else {
        auto* any = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        any->sin6_family = AF_INET6;
        any->sin6_port = htons(port);
        auto* target = reinterpret_cast<sockaddr_in6*>(&groupAddress);
        target->sin6_family = AF_INET6;
        target->sin6_port = htons(port);
        ::inet_pton(AF_INET6, group, &target->sin6_addr);
        ipv6_mreq membership{};
        membership.ipv6mr_multiaddr = target->sin6_addr;
        membership.ipv6mr_interface = ::if_nametoindex(receiveInterface);
        if (::bind(receiver, reinterpret_cast<sockaddr*>(&bindAddress), length) != 0 ||
            ::setsockopt(receiver, IPPROTO_IPV6, pktinfoOption, &on, sizeof(on)) != 0 ||
            ::setsockopt(receiver, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof(membership)) != 0) {
            out.push_back("error=v6 receiver set-up: " + std::string(std::strerror(errno)));
            return out;
        }
        // For IPv6 this option takes the bare interface index, where IPv4 is given an ip_mreqn
        // structure.
        const unsigned int index = ::if_nametoindex(sendInterface);
        ::setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    }

    // A veth pair that was just set up gets its carrier, and with it the
    // IPv6 multicast route, a moment later: until then the send is refused
    // as unreachable.
    ssize_t sent = -1;
    // At most 500 attempts 10 ms apart, about five seconds in total.
    for (int attempt = 0; attempt < 500; ++attempt) {
        sent = ::sendto(sender, "mc", 2, 0, reinterpret_cast<sockaddr*>(&groupAddress), length);
        // errno is looked at only when the send failed. Any error other than the two that pass
        // with time ends the loop at once.
        if (sent == 2 || (errno != ENETUNREACH && errno != EADDRNOTAVAIL)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sent != 2) {
        out.push_back("error=send: " + std::string(std::strerror(errno)));
        return out;
    }
    // Without this limit a datagram that got lost would leave the child blocked in the receive.
    if (!waitReadable(receiver)) {
        out.push_back("error=no datagram arrived");
        return out;
    }
    char buffer[8] = {};
    sockaddr_storage source{};
    // Zeroed so that a destination the call did not fill in shows up as "family 0" in the reported
    // text.
    sockaddr_storage destination{};
    const ssize_t received =
        Utils::receiveWithDestination(receiver, buffer, sizeof(buffer), 0, &source, &destination);
    out.push_back("length=" + std::to_string(received));
    out.push_back("destination=" + addressText(destination));
    out.push_back("destinationFamily=" + std::to_string(destination.ss_family));
    out.push_back("sourceFamily=" + std::to_string(source.ss_family));
    ::close(receiver);
    ::close(sender);
    return out;
}

TEST(ReceiveWithDestination, MulticastGroupIsTheDestination)
{
    CORVEL_REQUIRE_SANDBOX();
    CORVEL_REQUIRE_PROGRAM("ip");
    Sandbox::Options options;
    options.isolation = Sandbox::kNetwork;
    // The order matters: the accept_dad default is taken over by interfaces created later, so it
    // is written before the veth pair exists. "|| true" lets the set-up go on where that file
    // cannot be written. Both ends are brought up because a veth end has carrier only while its
    // peer is up too.
    options.setupCommands = {
        "ip link set lo multicast on up",
        "ip route add 224.0.0.0/4 dev lo",
        // A link-local address still in duplicate detection cannot send.
        "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad || true",
        "ip link add mc0 type veth peer name mc1",
        "ip link set mc0 up",
        "ip link set mc1 up",
    };

    const Sandbox::Outcome v4 = Sandbox::run(options, [] {
        return multicastRound(AF_INET, "239.1.2.3", "lo", "lo", IP_PKTINFO);
    });
    // Checked fatally first, because the at() calls below throw when a key is missing.
    ASSERT_TRUE(v4.ok) << v4.error << "\n" << v4.raw;
    EXPECT_EQ(v4.values.count("error"), 0u) << v4.raw;
    EXPECT_EQ(v4.values.at("length"), "2");
    EXPECT_EQ(v4.values.at("destination"), "239.1.2.3");
    EXPECT_EQ(v4.values.at("destinationFamily"), std::to_string(AF_INET));
    EXPECT_EQ(v4.values.at("sourceFamily"), std::to_string(AF_INET));

    // The datagram leaves through mc0 and arrives on mc1, the other end of the pair, so it really
    // crosses a link.
    const Sandbox::Outcome v6 = Sandbox::run(options, [] {
        return multicastRound(AF_INET6, "ff15::1234", "mc0", "mc1", IPV6_2292PKTINFO);
    });
    ASSERT_TRUE(v6.ok) << v6.error << "\n" << v6.raw;
    EXPECT_EQ(v6.values.count("error"), 0u) << v6.raw;
    EXPECT_EQ(v6.values.at("length"), "2");
    EXPECT_EQ(v6.values.at("destination"), "ff15::1234");
    EXPECT_EQ(v6.values.at("destinationFamily"), std::to_string(AF_INET6));
}

} // namespace
