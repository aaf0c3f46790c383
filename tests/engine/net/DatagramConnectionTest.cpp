/*
 * Tests how a UdpSocketConnection behaves around its socket work: its settings before it starts,
 * its refusal to start on bad addresses, and how DatagramConnections::create chooses a connection
 * type. No case gets a connection running, so the receivers serve as constructor arguments and, in
 * the start test, as proof that nothing was reported. The start test needs a private network
 * namespace and is skipped without one; the other two need no network setup.
 */
#include "engine/net/DatagramConnections.hpp"
#include "engine/net/UdpSocketConnection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

namespace
{

TEST(DatagramConnection, SettingsDescribeAndTags)
{
    NetTest::RecordingReceiver receiver;
    UdpSocketConnection connection("grp1", 0, &receiver, 2);
    EXPECT_STREQ(connection.logTag(), "udp.dgs.grp1");
    // The form is rx address:port/tx address:port, where an unset address is empty and an unset
    // port is -1.
    EXPECT_EQ(connection.describe(), ":-1/:-1");
    EXPECT_EQ(connection.getRxSocket(), -1);
    EXPECT_EQ(connection.getTxSocket(), -1);
    EXPECT_TRUE(connection.isQueueEmpty());

    connection.setRxAddress("239.1.1.1");
    connection.setRxPort(5000);
    connection.setTxAddress("10.0.0.1");
    connection.setTxPort(6000);
    EXPECT_EQ(connection.describe(), "239.1.1.1:5000/10.0.0.1:6000");

    connection.setContextValue(0xBEEF);
    connection.setContextText("primary");
    EXPECT_EQ(connection.getContextValue(), 0xBEEF);
    EXPECT_EQ(connection.getContextText(), "primary");

    EXPECT_FALSE(connection.isTxAddress(nullptr));
    EXPECT_FALSE(connection.isTxAddress(""));
    EXPECT_TRUE(connection.isTxAddress("10.0.0.1"));
    EXPECT_FALSE(connection.isTxAddress("10.0.0.2"));
    connection.addAdditionalTx("10.0.0.2", 7000);
    connection.addAdditionalTx("FD00::2", 7001);
    EXPECT_TRUE(connection.isTxAddress("10.0.0.2"));
    EXPECT_FALSE(connection.isTxAddress("fd00::2"));  // exact, case-sensitive

    // The vector starts with one entry to show that getAdditionalTx replaces the contents;
    // appending would give three entries, not two.
    std::vector<std::pair<std::string, int32_t>> extra{{"stale", 1}};
    connection.getAdditionalTx(extra);
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0], (std::pair<std::string, int32_t>{"10.0.0.2", 7000}));
    EXPECT_EQ(extra[1], (std::pair<std::string, int32_t>{"FD00::2", 7001}));
    EXPECT_EQ(connection.readOnce(nullptr, 10), -1);

    // A null name is "?", and a long one is cut to the tag field.
    UdpSocketConnection unnamed(nullptr, 0, &receiver, 0);
    EXPECT_EQ(unnamed.name(), "?");
    EXPECT_STREQ(unnamed.logTag(), "udp.dgs.?");
    UdpSocketConnection longName(std::string(400, 'n').c_str(), 0, &receiver, 0);
    // The whole tag holds 255 characters: the 8 of "udp.dgs." leave room for 247 of the 400 n's.
    EXPECT_EQ(std::string(longName.logTag()), "udp.dgs." + std::string(255 - 8, 'n'));
}

TEST(DatagramConnection, StartRefusesBadAddresses)
{
    struct Row
    {
        const char* rx;
        const char* tx;
        int txPort;
        // A null pointer means that no additional target is added, while "" is added and is itself
        // a bad value under test.
        const char* extraAddress;
        int extraPort;
        const char* failure;
    };
    // Host names must fail to resolve quickly and without the host's name
    // servers: a namespace of our own has no route to any.
    std::string why;
    if (!NetTest::enterPrivateNetwork(why)) {
        GTEST_SKIP() << why;
    }
    // Each row leaves valid, or unset, what it does not test, so that its own failure is the one
    // reported. An empty additional address or a port of 0 gives the "and/or port" text; an
    // address that does not resolve, or resolves outside the RX family, gives the shorter one.
    const Row rows[] = {
        {"", "", -1, nullptr, 0, "invalid ip address family"},
        {"not-an-address", "", -1, nullptr, 0, "invalid ip address family"},
        {"127.0.0.1", "", -1, "", 5000, "invalid additional TX address and/or port"},
        {"127.0.0.1", "", -1, "127.0.0.2", 0, "invalid additional TX address and/or port"},
        {"127.0.0.1", "", -1, "host.invalid", 5000, "invalid additional TX address"},
        {"127.0.0.1", "", -1, "::1", 5000, "invalid additional TX address"},  // not of the RX family
        {"127.0.0.1", "no.such.host.invalid", 5000, nullptr, 0, "invalid target ip address"},
        {"::1", "127.0.0.1", 5000, nullptr, 0, "invalid target ip address"},
    };
    for (const Row& row : rows) {
        // A new logger and receiver for each row keep the counts below from including an earlier
        // row's reports.
        CapturingLogger log;
        NetTest::RecordingReceiver receiver;
        UdpSocketConnection connection("bad", 0, &receiver, 0);
        connection.setNicName("lo");
        connection.setRxAddress(row.rx);
        connection.setRxPort(5000);
        connection.setTxAddress(row.tx);
        connection.setTxPort(row.txPort);
        if (row.extraAddress != nullptr) {
            connection.addAdditionalTx(row.extraAddress, row.extraPort);
        }
        EXPECT_FALSE(connection.start()) << row.failure;
        EXPECT_EQ(connection.wakeupPort(), 0) << row.failure;
        const auto fatal = log.texts(ILogger::Level::fatal, "udp.dgs.bad");
        // This must be an ASSERT because fatal[0] is read next; a failure here also ends the
        // remaining rows.
        ASSERT_EQ(fatal.size(), 1u) << row.failure;
        EXPECT_EQ(fatal[0], std::string("exception encountered in start() [") + row.failure + "]");
        // A refused start reports nothing to the receiver, not even connectFailed, and stop() must
        // still return true after it.
        EXPECT_TRUE(receiver.events().empty());
        EXPECT_TRUE(connection.stop());
    }
}

// Notes the device name it was asked for and makes no connection, so a test can tell that the
// source was consulted and that its null result reaches the caller.
class RefusingSource final : public DatagramConnections::IAppTransportSource
{
public:
    IDatagramSocketConnection* createAppTransport(const char* deviceName, const char*, int32_t, IPacketReceiver*,
                                                  intptr_t) override
    {
        asked = deviceName;
        return nullptr;
    }
    std::string asked;
};

TEST(DatagramConnection, FactoryPicksUdpOrTheAppTransportSource)
{
    NetTest::RecordingReceiver receiver;
    RefusingSource source;
    IDatagramSocketConnection* udp = DatagramConnections::create(nullptr, "g", 0, &receiver, 1, &source);
    // The cast proves the concrete type, and the ASSERT keeps a null result from being
    // dereferenced on the next line.
    ASSERT_NE(dynamic_cast<UdpSocketConnection*>(udp), nullptr);
    EXPECT_STREQ(udp->logTag(), "udp.dgs.g");
    DatagramConnections::destroy(udp);

    IDatagramSocketConnection* empty = DatagramConnections::create("", "g", 0, &receiver, 1, nullptr);
    ASSERT_NE(dynamic_cast<UdpSocketConnection*>(empty), nullptr);
    DatagramConnections::destroy(empty);

    // A device name selects the app transport source, and there is no fallback to UDP when that
    // source returns null or, as below, when none is given.
    EXPECT_EQ(DatagramConnections::create("Radio1", "g", 0, &receiver, 1, &source), nullptr);
    EXPECT_EQ(source.asked, "Radio1");
    EXPECT_EQ(DatagramConnections::create("Radio1", "g", 0, &receiver, 1, nullptr), nullptr);
    // Destroying null must be harmless, since create() can return it.
    DatagramConnections::destroy(nullptr);
}

} // namespace
