#include "engine/net/UdpSocketConnection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <vector>
#include <algorithm>
#include <arpa/inet.h>
#include <sstream>
#include <string>

#include "NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

namespace
{

using Event = NetTest::RecordingReceiver::Event;

// Each test runs in a network namespace of its own, so fixed ports are free.
class UdpConnectionTest : public NetTest::PrivateNetworkTest
{
protected:

    std::unique_ptr<UdpSocketConnection> make(const char* nic, const char* rx, int rxPort, const char* tx, int txPort)
    {
        auto connection = std::make_unique<UdpSocketConnection>("t", 0, &receiver, 7);
        connection->setNicName(nic);
        connection->setRxAddress(rx);
        connection->setRxPort(rxPort);
        connection->setTxAddress(tx);
        connection->setTxPort(txPort);
        return connection;
    }

    size_t logContaining(const std::string& part)
    {
        size_t n = 0;
        for (const auto& line : log.lines()) {
            n += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    size_t logCount(const std::string& suffix)
    {
        size_t n = 0;
        for (const auto& line : log.lines()) {
            n += line.text.size() >= suffix.size() &&
                         line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? 1
                     : 0;
        }
        return n;
    }

    CapturingLogger log;
    NetTest::RecordingReceiver receiver;
    NetTest::PacketFactory packets;
};

// Whether the kernel lists the group as joined (the address as the
// membership files print it).
bool joined(const char* file, const std::string& entry)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(entry) != std::string::npos;
}

// Whether /proc/net/igmp6 lists the group on the interface (one line per
// interface and group: index, name, address, users, ...).
bool joinedV6(const std::string& interfaceName, const std::string& group)
{
    std::ifstream in("/proc/net/igmp6");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string index, name, address;
        fields >> index >> name >> address;
        if (name == interfaceName && address == group) {
            return true;
        }
    }
    return false;
}

TEST_F(UdpConnectionTest, UnicastDeliversWithSenderAndSendsToEveryDestination)
{
    NetTest::Peer target;
    ASSERT_TRUE(target.bind("127.0.0.1", 41001));
    NetTest::Peer extra;
    ASSERT_TRUE(extra.bind("127.0.0.1", 41002));
    auto connection = make("lo", "127.0.0.1", 41000, "127.0.0.1", 41001);
    connection->addAdditionalTx("127.0.0.1", 41002);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(connection->start());  // already running
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    EXPECT_GE(connection->getRxSocket(), 0);

    NetTest::Peer sender;
    ASSERT_EQ(sender.sendTo("127.0.0.1", 41000, "hello"), 5);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    const auto got = receiver.datagrams();
    EXPECT_EQ(got[0].bytes, "hello");
    EXPECT_EQ(got[0].context, 7);
    EXPECT_EQ(receiver.metadataLength, sizeof(sockaddr_storage));
    EXPECT_EQ(got[0].source.ss_family, AF_INET);
    EXPECT_EQ(NetTest::sourcePort(got[0].source), sender.localPort());

    connection->sendPacket(packets.make("out-1"));
    connection->sendPacket(packets.make("out-2"));
    for (NetTest::Peer* peer : {&target, &extra}) {
        std::string bytes;
        ASSERT_TRUE(peer->receive(bytes));
        EXPECT_EQ(bytes, "out-1");
        ASSERT_TRUE(peer->receive(bytes));
        EXPECT_EQ(bytes, "out-2");
    }
    EXPECT_TRUE(NetTest::eventually([&] { return packets.returned().size() == 2; }));
    EXPECT_TRUE(NetTest::eventually([&] { return connection->isQueueEmpty(); }));
    EXPECT_EQ(connection->statistics().datagramsSent, 2u);

    // An empty packet is never queued; it goes back to its pool at once.
    connection->sendPacket(packets.make(""));
    EXPECT_EQ(packets.returned().size(), 3u);

    connection->stop();
    // Once for the read loop, once for the reader's end; nothing after.
    EXPECT_EQ(receiver.events(), (std::vector<Event>{Event::connected, Event::packet, Event::disconnected,
                                                     Event::disconnected}));
    EXPECT_EQ(logCount("sent kill packet"), 1u);
    EXPECT_EQ(logCount("not running - exiting read loop"), 1u);
    EXPECT_EQ(connection->getRxSocket(), -1);
    EXPECT_TRUE(connection->isQueueEmpty());
    connection->sendPacket(packets.make("late"));  // stopped: handed straight back
    EXPECT_EQ(packets.returned().size(), 4u);
    ASSERT_EQ(sender.sendTo("127.0.0.1", 41000, "after stop"), 10);
    connection.reset();
    EXPECT_EQ(receiver.events().size(), 4u);
}

TEST_F(UdpConnectionTest, Ipv4BroadcastBothWays)
{
    NetTest::Peer listener;
    listener.enableBroadcast();
    ASSERT_TRUE(listener.bind("0.0.0.0", 41011));
    auto connection = make("lo", "255.255.255.255", 41010, "255.255.255.255", 41011);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    NetTest::Peer sender;
    sender.enableBroadcast();
    ASSERT_EQ(sender.sendTo("255.255.255.255", 41010, "to everyone"), 11);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_EQ(receiver.datagrams()[0].bytes, "to everyone");

    connection->sendPacket(packets.make("from the connection"));
    std::string bytes;
    ASSERT_TRUE(listener.receive(bytes));
    EXPECT_EQ(bytes, "from the connection");
    connection->stop();
}

TEST_F(UdpConnectionTest, Ipv4MulticastJoinFilterOwnLeaveAndRejoin)
{
    // 239.10.0.1 as /proc/net/igmp prints it (little-endian hex).
    const std::string igmpEntry = "01000AEF";
    auto member = std::make_unique<NetTest::Peer>();
    ASSERT_TRUE(member->bind("239.10.0.1", 41020));
    member->joinV4("239.10.0.1", "127.0.0.1");

    auto connection = make("lo", "239.10.0.1", 41020, "239.10.0.1", 41020);
    connection->setMulticastRejoinSecs(1);
    connection->setTtl(3);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    int ttl = 0;
    socklen_t ttlLength = sizeof(ttl);
    ASSERT_EQ(getsockopt(connection->getTxSocket(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &ttlLength), 0);
    EXPECT_EQ(ttl, 3);

    // What the connection sends reaches other members but never itself.
    connection->sendPacket(packets.make("own"));
    std::string bytes;
    ASSERT_TRUE(member->receive(bytes));
    EXPECT_EQ(bytes, "own");
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().ownLoopbackDropped == 1; }));

    // Another socket of this host sending to the group is not our own.
    NetTest::Peer other;
    other.multicastInterfaceV4("127.0.0.1");
    ASSERT_EQ(other.sendTo("239.10.0.1", 41020, "other"), 5);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_EQ(receiver.datagrams()[0].bytes, "other");

    // A quiet group is rejoined after the wait (5 or 6 s with a 1 s
    // interval) and still delivers afterwards.
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().rejoins >= 1; }, 30000));
    ASSERT_EQ(other.sendTo("239.10.0.1", 41020, "after rejoin"), 12);
    ASSERT_TRUE(receiver.waitForDatagrams(2));
    EXPECT_EQ(receiver.datagrams()[1].bytes, "after rejoin");
    EXPECT_EQ(receiver.datagrams().size(), 2u);

    // Stop leaves the group (the peer has left it already).
    member.reset();
    connection->stop();
    EXPECT_FALSE(joined("/proc/net/igmp", igmpEntry));
}

TEST_F(UdpConnectionTest, Ipv4MulticastMembershipFollowsTheConnection)
{
    const std::string igmpEntry = "02000AEF";  // 239.10.0.2
    auto connection = make("lo", "239.10.0.2", 41021, "", -1);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    EXPECT_TRUE(joined("/proc/net/igmp", igmpEntry));
    connection->stop();
    EXPECT_FALSE(joined("/proc/net/igmp", igmpEntry));

    // With RX disabled nothing is joined and nothing delivered, even when
    // another socket's membership brings the group's datagrams to the host.
    NetTest::Peer member;
    ASSERT_TRUE(member.bind("239.10.0.2", 41021));
    member.joinV4("239.10.0.2", "127.0.0.1");
    connection->setRxEnabled(false);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected, 2));
    NetTest::Peer other;
    other.multicastInterfaceV4("127.0.0.1");
    ASSERT_EQ(other.sendTo("239.10.0.2", 41021, "x"), 1);
    std::string bytes;
    ASSERT_TRUE(member.receive(bytes));
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().rxDisabledDropped == 1; }));
    EXPECT_TRUE(receiver.datagrams().empty());
    connection->stop();
}

// A rejoin interval of weeks (a site that wants no rejoins at all) makes a
// read wait longer than poll's milliseconds hold: the reader must still wait,
// deliver and stop rather than overflow the wait.
TEST_F(UdpConnectionTest, MulticastWithAVeryLongRejoinIntervalStillDelivers)
{
    auto connection = make("lo", "239.10.0.4", 41022, "", -1);
    connection->setMulticastRejoinSecs(3000000);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    NetTest::Peer other;
    other.multicastInterfaceV4("127.0.0.1");
    ASSERT_EQ(other.sendTo("239.10.0.4", 41022, "late"), 4);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_EQ(receiver.datagrams()[0].bytes, "late");
    connection->stop();
    EXPECT_EQ(connection->statistics().rejoins, 0u);
}

TEST_F(UdpConnectionTest, Ipv6MulticastAcrossALinkWithDestinationFilter)
{
    const unsigned v1 = if_nametoindex("v1");
    ASSERT_NE(v1, 0u);
    NetTest::Peer member(AF_INET6);
    ASSERT_TRUE(member.bind("::", 41030));
    ipv6_mreq request{};
    inet_pton(AF_INET6, "ff15::1234", &request.ipv6mr_multiaddr);
    request.ipv6mr_interface = v1;
    ASSERT_EQ(setsockopt(member.fd(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof(request)), 0);

    auto connection = make("v0", "ff15::1234", 41030, "ff15::1234", 41030);
    connection->setTtl(2);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    EXPECT_TRUE(joinedV6("v0", "ff150000000000000000000000001234"));
    int hops = 0;
    socklen_t hopsLength = sizeof(hops);
    ASSERT_EQ(getsockopt(connection->getTxSocket(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &hopsLength), 0);
    EXPECT_EQ(hops, 2);

    // From the far end of the link: delivered, with the sender's address.
    NetTest::Peer far(AF_INET6);
    far.multicastInterfaceV6(v1);
    // No copy looped back on v1: the connection's any-address socket would
    // take that one too (Linux matches IPv6 memberships by group, not link).
    const int off = 0;
    ASSERT_EQ(setsockopt(far.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)), 0);
    ASSERT_EQ(far.sendTo("ff15::1234", 41030, "from v1"), 7);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    const auto first = receiver.datagrams()[0];
    EXPECT_EQ(first.bytes, "from v1");
    ASSERT_EQ(first.source.ss_family, AF_INET6);
    EXPECT_EQ(NetTest::sourcePort(first.source), far.localPort());

    // Our own send crosses the link and is not delivered to ourselves.
    connection->sendPacket(packets.make("from v0"));
    std::string bytes;
    do {
        ASSERT_TRUE(member.receive(bytes));
    } while (bytes != "from v0");
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().ownLoopbackDropped >= 1; }));

    // The socket listens on the any-address: a unicast datagram to its port
    // reaches it, and the destination check drops it.
    NetTest::Peer unicast(AF_INET6);
    ASSERT_EQ(unicast.sendTo("fd00::1", 41030, "not for the group"), 17);
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().foreignDestinationDropped == 1; }));

    ASSERT_EQ(far.sendTo("ff15::1234", 41030, "second"), 6);
    ASSERT_TRUE(receiver.waitForDatagrams(2));
    EXPECT_EQ(receiver.datagrams()[1].bytes, "second");
    EXPECT_EQ(receiver.datagrams().size(), 2u);

    connection->stop();
    EXPECT_FALSE(joinedV6("v0", "ff150000000000000000000000001234"));
    EXPECT_TRUE(joinedV6("v1", "ff150000000000000000000000001234"));  // the peer's
}

TEST_F(UdpConnectionTest, Ipv6UnicastGetsItsHopLimit)
{
    NetTest::Peer target(AF_INET6);
    ASSERT_TRUE(target.bind("fd00::2", 41036));
    auto connection = make("v0", "fd00::1", 41035, "fd00::2", 41036);
    connection->setTtl(7);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    int hops = 0;
    socklen_t hopsLength = sizeof(hops);
    ASSERT_EQ(getsockopt(connection->getTxSocket(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, &hopsLength), 0);
    EXPECT_EQ(hops, 7);

    connection->sendPacket(packets.make("six"));
    std::string bytes;
    ASSERT_TRUE(target.receive(bytes));
    EXPECT_EQ(bytes, "six");
    NetTest::Peer sender(AF_INET6);
    ASSERT_EQ(sender.sendTo("fd00::1", 41035, "back"), 4);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_EQ(receiver.datagrams()[0].bytes, "back");
    connection->stop();
}

TEST_F(UdpConnectionTest, StrayWakeupDatagramsAreDrainedAndHarmless)
{
    auto connection = make("lo", "127.0.0.1", 41040, "", -1);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    ASSERT_NE(connection->wakeupPort(), 0);

    NetTest::Peer stranger;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(stranger.sendTo("127.0.0.1", connection->wakeupPort(), "AAAAAAAA"), 8);
    }
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().wakeupDatagrams == 50; }));
    ASSERT_EQ(stranger.sendTo("127.0.0.1", 41040, "real"), 4);
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_EQ(receiver.events(), (std::vector<Event>{Event::connected, Event::packet}));

    connection->stop();
    EXPECT_EQ(logCount("sent kill packet"), 1u);
    EXPECT_EQ(connection->wakeupPort(), 0);
}

// A process at its descriptor limit cannot make the socket the kill packet
// usually leaves from: stop must still wake the reader at once rather than
// wait out the reader's whole poll (30 s and more).
// A unicast receive listens on its interface's address.  When that address
// goes (a lease renewed with another address, an interface moved), the
// reader sees it at its next quiet wait and binds the address the interface
// has now.
TEST_F(UdpConnectionTest, UnicastReceiveFollowsItsInterfaceToANewAddress)
{
    ASSERT_EQ(0, TestSupport::runCommand("ip addr add 10.78.0.1/24 dev v0 2>&1"));
    auto connection = make("v0", "10.78.0.1", 41120, "", -1);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    NetTest::Peer sender;
    ASSERT_EQ(sender.sendTo("10.78.0.1", 41120, "before"), 6);
    ASSERT_TRUE(receiver.waitForDatagrams(1));

    // Deleting the only address of the subnet first: a primary deleted
    // with a secondary beside it takes the secondary along.
    ASSERT_EQ(0, TestSupport::runCommand("ip addr del 10.78.0.1/24 dev v0 2>&1"));
    ASSERT_EQ(0, TestSupport::runCommand("ip addr add 10.78.0.2/24 dev v0 2>&1"));
    // The quiet wait of a unicast reader lasts 30 to 44 s.
    ASSERT_TRUE(NetTest::eventually([&] { return receiver.count(Event::connected) == 2; }, 120000))
        << "the receive stayed on the address the interface no longer has";
    ASSERT_EQ(sender.sendTo("10.78.0.2", 41120, "after"), 5);
    ASSERT_TRUE(receiver.waitForDatagrams(2));
    EXPECT_EQ(receiver.datagrams()[1].bytes, "after");
    EXPECT_EQ(logContaining("address 10.78.0.1 of 'v0' is gone - rebuilding"), 1u);

    connection->stop();
    EXPECT_EQ(receiver.events(),
              (std::vector<Event>{Event::connected, Event::packet, Event::disconnected, Event::connected,
                                  Event::packet, Event::disconnected, Event::disconnected}));
}

TEST_F(UdpConnectionTest, StopWakesTheReaderWithNoDescriptorToSpare)
{
    auto connection = make("lo", "127.0.0.1", 41041, "", -1);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    ASSERT_TRUE(NetTest::withNoDescriptorToSpare([&] { connection->stop(); }));

    EXPECT_EQ(logCount("sendto failed for wakeup socket"), 0u);
    EXPECT_EQ(logCount("sent kill packet"), 1u);
    EXPECT_EQ(receiver.count(Event::disconnected), 2u);
}

TEST_F(UdpConnectionTest, FailedAttemptsPauseLongerEachTimeAndStopEndsThePause)
{
    auto connection = make("nosuchnic0", "239.10.0.3", 41050, "", -1);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connectFailed, 2));
    // The second attempt came only after the first pause.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_TRUE(NetTest::eventually([&] { return logCount("pause for 3000 before connection") == 1; }));
    EXPECT_EQ(logCount("pause for 1500 before connection"), 1u);
    EXPECT_GE(logContaining("getFirstIpForNicByName('nosuchnic0', 2) failed, errno="), 2u);

    connection->stop();
    const auto events = receiver.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Event::disconnected);
    EXPECT_EQ(receiver.count(Event::disconnected), 1u);
    EXPECT_EQ(receiver.count(Event::connected), 0u);
}

uint16_t localPort(int fd)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

// The engine's own sockets take a free port of the range that no group
// reserved and no other socket holds; with none left the kernel chooses.
TEST_F(UdpConnectionTest, OwnSocketsKeepOffReservedPorts)
{
    constexpr uint16_t kLow = 20000;
    constexpr GroupPortRegistry::PortRange kRange{kLow, kLow + 3};
    struct Case
    {
        const char* name;
        std::vector<uint16_t> reserved;  // offsets from kLow
        std::vector<uint16_t> foreign;   // held by sockets outside the registry
        std::vector<uint16_t> allowed;   // where the own socket may land; empty: outside the range
    } cases[] = {
        {"one free port", {0, 1, 3}, {}, {2}},
        {"a foreign socket on the only unreserved port", {0, 1}, {2}, {3}},
        {"nothing reserved", {}, {}, {0, 1, 2, 3}},
        {"everything reserved", {0, 1, 2, 3}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPortRegistry registry;
        for (uint16_t offset : c.reserved) {
            registry.reserve(kLow + offset);
        }
        std::vector<std::unique_ptr<NetTest::Peer>> foreign;
        for (uint16_t offset : c.foreign) {
            foreign.push_back(std::make_unique<NetTest::Peer>());
            ASSERT_TRUE(foreign.back()->bind("0.0.0.0", kLow + offset));
        }
        // Several binds in a row: each lands on an allowed port and none
        // on another's.
        std::vector<int> sockets;
        std::set<uint16_t> taken;
        for (size_t i = 0; i < std::max<size_t>(1, c.allowed.size()); ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockets.push_back(fd);
            sockaddr_storage any{};
            any.ss_family = AF_INET;
            const uint16_t port = registry.bindOwnSocket(fd, any, sizeof(sockaddr_in), nullptr, kRange);
            ASSERT_NE(port, 0);
            EXPECT_EQ(localPort(fd), port);
            EXPECT_TRUE(taken.insert(port).second) << port;
            if (c.allowed.empty()) {
                EXPECT_TRUE(port < kRange.low || port > kRange.high) << port;
            } else {
                EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), port - kLow), c.allowed.end()) << port;
            }
        }
        for (int fd : sockets) {
            registry.forgetOwnSocket(localPort(fd), nullptr);
            ::close(fd);
        }
    }
}

// A group whose port the transmit socket of another connection holds: its
// first attempt fails, the holder moves its transmit socket, and the group
// connects at its next attempt.
TEST_F(UdpConnectionTest, AGroupPortHeldByAnOwnSocketIsGivenUp)
{
    auto holder = make("lo", "127.0.0.1", 41060, "127.0.0.1", 41061);
    ASSERT_TRUE(holder->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    const uint16_t heldPort = localPort(holder->getTxSocket());
    ASSERT_NE(heldPort, 0);
    EXPECT_FALSE(GroupPortRegistry::instance().isReserved(heldPort));

    NetTest::RecordingReceiver groupReceiver;
    auto group = std::make_unique<UdpSocketConnection>("g", 0, &groupReceiver, 8);
    group->setNicName("lo");
    group->setRxAddress("127.0.0.1");
    group->setRxPort(heldPort);
    ASSERT_TRUE(group->start());
    EXPECT_TRUE(GroupPortRegistry::instance().isReserved(heldPort));
    ASSERT_TRUE(groupReceiver.waitFor(Event::connected));
    // The holder rebuilt on another port and connected again.
    ASSERT_TRUE(receiver.waitFor(Event::connected, 2));
    ASSERT_TRUE(NetTest::eventually([&] { return localPort(holder->getTxSocket()) != 0; }));
    EXPECT_NE(localPort(holder->getTxSocket()), heldPort);
    EXPECT_EQ(localPort(group->getRxSocket()), heldPort);
    EXPECT_EQ(groupReceiver.count(Event::connected), 1u);
    EXPECT_LE(groupReceiver.count(Event::connectFailed), 1u);
    // A datagram to the group's port reaches the group.
    NetTest::Peer peer;
    ASSERT_TRUE(peer.bind("127.0.0.1", 41062));
    ASSERT_EQ(peer.sendTo("127.0.0.1", heldPort, "hello"), 5);
    EXPECT_TRUE(groupReceiver.waitFor(Event::packet));
    group->stop();
    EXPECT_FALSE(GroupPortRegistry::instance().isReserved(heldPort));
    holder->stop();
}

TEST_F(UdpConnectionTest, FullQueueDropsTheOldest)
{
    // The NIC is missing, so the connection runs but never connects and the
    // queue only fills.
    auto connection = make("nosuchnic0", "127.0.0.1", 41060, "127.0.0.1", 41061);
    ASSERT_TRUE(connection->start());
    for (size_t i = 0; i < UdpSocketConnection::kSendQueueLimit; ++i) {
        connection->sendPacket(packets.make("p"));
    }
    EXPECT_TRUE(packets.returned().empty());
    EXPECT_FALSE(connection->isQueueEmpty());
    connection->sendPacket(packets.make("one too many"));
    EXPECT_EQ(packets.returned(), std::vector<int>{0});
    EXPECT_EQ(connection->statistics().queueOverflowDropped, 1u);
    EXPECT_EQ(logCount("queue overflowing - discarding a packet"), 1u);

    // TX disabled: nothing is queued; the packet comes straight back.
    connection->setTxEnabled(false);
    connection->sendPacket(packets.make("disabled"));
    EXPECT_EQ(packets.returned(), (std::vector<int>{0, 1025}));
    connection->setTxEnabled(true);

    connection->stop();
    connection.reset();
    EXPECT_EQ(packets.returned().size(), UdpSocketConnection::kSendQueueLimit + 2);
}

TEST_F(UdpConnectionTest, EmptyAndOversizedDatagramsNeverDisturbTheConnection)
{
    auto connection = make("lo", "127.0.0.1", 41070, "", -1);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    NetTest::Peer sender;

    struct Row
    {
        size_t size;
        bool delivered;
    };
    const Row rows[] = {{0, false}, {1, true}, {4095, true}, {4096, true}, {4097, false}, {65000, false}, {0, false}};
    uint64_t empty = 0;
    uint64_t truncated = 0;
    size_t delivered = 0;
    for (const Row& row : rows) {
        ASSERT_EQ(sender.sendTo("127.0.0.1", 41070, std::string(row.size, 'z')), static_cast<ssize_t>(row.size));
        if (row.delivered) {
            ASSERT_TRUE(receiver.waitForDatagrams(++delivered)) << row.size;
            EXPECT_EQ(receiver.datagrams().back().bytes.size(), row.size);
        } else if (row.size == 0) {
            ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().emptyDropped == empty + 1; }));
            ++empty;
        } else {
            ASSERT_TRUE(
                NetTest::eventually([&] { return connection->statistics().truncatedDropped == truncated + 1; }));
            ++truncated;
        }
    }

    // A flood of both, faster than anyone reads: whatever the kernel keeps
    // is dropped and counted, and the connection stays up.
    for (int i = 0; i < 2000; ++i) {
        sender.sendTo("127.0.0.1", 41070, i % 2 == 0 ? std::string() : std::string(9000, 'x'));
    }
    // The kernel itself drops what overflows the socket's buffer, so the
    // probe may be lost behind the flood: it is sent again until one copy
    // comes through. A connection that stopped reading never passes this.
    ASSERT_TRUE(NetTest::eventually([&] {
        EXPECT_EQ(sender.sendTo("127.0.0.1", 41070, "still here"), 10);
        return NetTest::eventually([&] { return receiver.datagrams().size() > delivered; }, 200);
    }));
    EXPECT_EQ(receiver.datagrams().back().bytes, "still here");
    const auto stats = connection->statistics();
    EXPECT_GT(stats.emptyDropped, empty);
    EXPECT_GT(stats.truncatedDropped, truncated);
    EXPECT_LE(stats.emptyDropped + stats.truncatedDropped, 2000u + empty + truncated);
    EXPECT_EQ(receiver.count(Event::connected), 1u);
    EXPECT_EQ(receiver.count(Event::disconnected), 0u);

    // A receiver without buffers drops datagrams, nothing more.
    // Copies of the probe still queued may be dropped here too.
    receiver.refuseBuffers = true;
    ASSERT_EQ(sender.sendTo("127.0.0.1", 41070, "no room"), 7);
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().noBufferDropped >= 1; }));
    connection->stop();
    for (const auto& datagram : receiver.datagrams()) {
        EXPECT_NE(datagram.bytes, "no room");
    }
}

TEST_F(UdpConnectionTest, AFailedSendDoesNotHoldBackTheRest)
{
    NetTest::Peer target;
    ASSERT_TRUE(target.bind("127.0.0.1", 41081));
    auto connection = make("lo", "127.0.0.1", 41080, "127.0.0.1", 41081);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    // Larger than any UDP datagram: the kernel refuses it.
    connection->sendPacket(packets.make(std::string(70000, 'b')));
    ASSERT_TRUE(NetTest::eventually([&] { return connection->statistics().sendFailures == 1; }));
    connection->sendPacket(packets.make(std::string(70000, 'b')));
    connection->sendPacket(packets.make("after-1"));
    connection->sendPacket(packets.make("after-2"));
    std::string bytes;
    ASSERT_TRUE(target.receive(bytes));
    EXPECT_EQ(bytes, "after-1");
    ASSERT_TRUE(target.receive(bytes));
    EXPECT_EQ(bytes, "after-2");
    // A batch is counted after all of it went out, so the datagrams can
    // arrive before the sender has tallied the failure in their batch.
    EXPECT_TRUE(NetTest::eventually([&] { return connection->statistics().sendFailures == 2; }));
    EXPECT_EQ(connection->statistics().sendFailures, 2u);
    EXPECT_TRUE(NetTest::eventually([&] { return logCount("internalSend[2-IPooledPacket] failed") == 2; }));
    EXPECT_TRUE(NetTest::eventually([&] { return packets.returned().size() == 4; }));
    connection->stop();
}

TEST_F(UdpConnectionTest, TenFailedSendsRebuildTheSocketsAtOnce)
{
    NetTest::Peer target;
    ASSERT_TRUE(target.bind("127.0.0.1", 41091));
    auto connection = make("lo", "127.0.0.1", 41090, "127.0.0.1", 41091);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    for (int i = 0; i < UdpSocketConnection::kSendFailureLimit; ++i) {
        connection->sendPacket(packets.make(std::string(70000, 'b')));
    }
    // No datagram arrives and the read wait is 30 s or more: the rebuild
    // must come from the sender's own wake-up.
    ASSERT_TRUE(receiver.waitFor(Event::connected, 2));
    EXPECT_EQ(receiver.events(), (std::vector<Event>{Event::connected, Event::disconnected, Event::connected}));
    EXPECT_EQ(connection->statistics().restartsRequested, 1u);
    EXPECT_EQ(logCount("send failures exceeded limit - scheduling object restart"), 1u);
    EXPECT_EQ(logCount("restart has been requested - exiting read loop"), 1u);

    connection->sendPacket(packets.make("after rebuild"));
    std::string bytes;
    ASSERT_TRUE(target.receive(bytes));
    EXPECT_EQ(bytes, "after rebuild");
    connection->stop();
}

// A link that stops taking datagrams (a stalled interface, a shaper with
// nothing left to give) leaves the sender waiting for room in a full socket
// buffer.  stop must end all the same: its caller is the engine's main
// queue, which a watchdog kills when it hangs.
TEST_F(UdpConnectionTest, StopEndsASenderBlockedOnAStalledLink)
{
    if (const std::string failed = NetTest::stallLinkTowards10_77_0_9(); !failed.empty()) {
        GTEST_SKIP() << "cannot shape the test link: " << failed;
    }
    auto connection = make("v0", "10.77.0.1", 41110, "10.77.0.9", 41111);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));
    for (size_t i = 0; i < UdpSocketConnection::kSendQueueLimit; ++i) {
        connection->sendPacket(packets.make(std::string(1000, 'x')));
    }
    // The socket buffer fills up behind the shaper while items still wait.
    int sendBuffer = 0;
    socklen_t size = sizeof(sendBuffer);
    ASSERT_EQ(::getsockopt(connection->getTxSocket(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size), 0);
    ASSERT_TRUE(NetTest::eventually([&] {
        int queued = 0;
        return ::ioctl(connection->getTxSocket(), SIOCOUTQ, &queued) == 0 && queued > sendBuffer / 2;
    }));
    EXPECT_FALSE(connection->isQueueEmpty());

    EXPECT_TRUE(NetTest::stopEndsOnTheStalledLink([&] { connection->stop(); })) << "stop waited for a sender blocked in a full socket buffer";
    EXPECT_EQ(receiver.count(Event::disconnected), 2u);
    // What the stop cut short is dropped as the rest of the queue is, not
    // counted as failed sends that would have the link rebuilt.
    EXPECT_EQ(connection->statistics().sendFailures, 0u);
    EXPECT_EQ(connection->statistics().restartsRequested, 0u);
    connection.reset();
    EXPECT_EQ(packets.returned().size(), UdpSocketConnection::kSendQueueLimit);
}

TEST_F(UdpConnectionTest, ReferencedBufferConnectionSkipsLeadingBytes)
{
    NetTest::Peer target;
    ASSERT_TRUE(target.bind("127.0.0.1", 41101));
    UdpSocketConnection connection("rb", 1, &receiver, 0);
    connection.setNicName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(41100);
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(41101);
    connection.setTxSkipBytes(4);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate("HDR:payload", 11);
    connection.sendBuffer(buffer);
    std::string bytes;
    ASSERT_TRUE(target.receive(bytes));
    EXPECT_EQ(bytes, "payload");
    // The caller's reference stays the caller's; the queue's went back.
    EXPECT_TRUE(NetTest::eventually([&] { return buffer->getReferenceCount() == 1; }));
    buffer->release();
    connection.stop();
}

} // namespace
