// The connection against a peer written in Python from the socket API alone,
// so that a mistake shared by the connection and our C test peers shows.

#include "engine/net/UdpSocketConnection.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "NetTestSupport.hpp"
#include "tests/support/Python3.hpp"

namespace
{

using Event = NetTest::RecordingReceiver::Event;

std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The peer script as a child process whose output is read line by line.
class PythonPeer
{
public:
    explicit PythonPeer(const std::string& arguments)
    {
        const char* root = std::getenv("CORVEL_SOURCE_DIR");
        const std::string script = std::string(root != nullptr ? root : "../../../../..") +
                                   "/tests/engine/net/udp_peer.py";
        _pipe = ::popen((TestSupport::python3() + " '" + script + "' " + arguments).c_str(), "r");
    }
    ~PythonPeer()
    {
        if (_pipe != nullptr) {
            ::pclose(_pipe);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // The next line without its newline; empty at the end.
    std::string line()
    {
        char buffer[70000];
        if (_pipe == nullptr || std::fgets(buffer, sizeof(buffer), _pipe) == nullptr) {
            return {};
        }
        std::string text(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

private:
    FILE* _pipe = nullptr;
};

class UdpPeerTest : public NetTest::PrivateNetworkTest
{
protected:

    NetTest::RecordingReceiver receiver;
    NetTest::PacketFactory packets;
};

TEST_F(UdpPeerTest, UnicastFromAndToPython)
{
    UdpSocketConnection connection("py", 0, &receiver, 0);
    connection.setNicName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(42000);
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(42001);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    // 172 bytes: a 20 ms G.711 RTP datagram, the common case.
    const std::string rtp = std::string("\x80\x00", 2) + std::string(170, '\x55');
    {
        PythonPeer sender("send 127.0.0.1 42000 " + toHex("one") + " " + toHex(rtp) + " " + toHex("three"));
        const int port = std::atoi(sender.line().c_str());
        ASSERT_TRUE(receiver.waitForDatagrams(3));
        const auto got = receiver.datagrams();
        EXPECT_EQ(got[0].bytes, "one");
        EXPECT_EQ(got[1].bytes, rtp);
        EXPECT_EQ(got[2].bytes, "three");
        EXPECT_EQ(NetTest::sourcePort(got[0].source), port);
    }

    PythonPeer listener("recv 127.0.0.1 42001 2");
    ASSERT_EQ(listener.line(), "ready");
    connection.sendPacket(packets.make(rtp));
    connection.sendPacket(packets.make("last"));
    const std::string first = listener.line();
    const std::string second = listener.line();
    EXPECT_EQ(first.substr(0, first.find(' ')), toHex(rtp));
    EXPECT_EQ(second.substr(0, second.find(' ')), toHex("last"));
    // Both came from the connection's one TX socket.
    EXPECT_EQ(first.substr(first.find(' ')), second.substr(second.find(' ')));
    connection.stop();
}

TEST_F(UdpPeerTest, MulticastGroupWithPython)
{
    UdpSocketConnection connection("pymc", 0, &receiver, 0);
    connection.setNicName("lo");
    connection.setRxAddress("239.20.0.1");
    connection.setRxPort(42010);
    connection.setTxAddress("239.20.0.1");
    connection.setTxPort(42010);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitFor(Event::connected));

    PythonPeer member("recv 239.20.0.1 42010 1");
    ASSERT_EQ(member.line(), "ready");
    connection.sendPacket(packets.make("to the group"));
    const std::string heard = member.line();
    EXPECT_EQ(heard.substr(0, heard.find(' ')), toHex("to the group"));

    PythonPeer talker("send 239.20.0.1 42010 " + toHex("from python"));
    EXPECT_FALSE(talker.line().empty());
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    EXPECT_EQ(receiver.datagrams()[0].bytes, "from python");
    // Our own datagram reached the group and was not handed back to us.
    EXPECT_EQ(receiver.datagrams().size(), 1u);
    EXPECT_EQ(connection.statistics().ownLoopbackDropped, 1u);
    connection.stop();
}

} // namespace
