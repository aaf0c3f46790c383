// A talk group a Kestrin device publishes, end to end: the listening
// engine's discovery fetches the device's document (engine_discovery_device.py),
// the engine makes the group, the host joins it, and another engine's group
// with the same media password plays the device's part, transmitting
// encrypted speech on the talk group's address.  The discovered group keeps
// what secures and restricts it: it decrypts that speech, and
// it is never advertised (a SAP receiver on the advert address hears the
// listener's own group and never this one), while the relay entry the
// document carries is not taken.

#include "tests/engine/core/EngineDiscoveryTestSupport.hpp"
#include "tests/engine/core/TwoEngineTestSupport.hpp"

#include "engine/groups/Group.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char* kPassword = "5a9f1c3e7b2d4068a1c3e5f7092b4d6f";
constexpr const char* kSecure = "{c0ffee00-0000-4000-8000-00000000005e}";
constexpr const char* kOwn = "{c0ffee00-0000-4000-8000-0000000000aa}";

// Every SAP datagram on the advert address, collected on a thread of its own.
class SapReceiver
{
public:
    SapReceiver()
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(9875);
        ::inet_pton(AF_INET, "224.2.127.254", &local.sin_addr);
        ip_mreq membership{};
        ::inet_pton(AF_INET, "224.2.127.254", &membership.imr_multiaddr);
        ::inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        timeval wait{0, 50000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        _ready = ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                 ::setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
        _reader = std::thread([this] {
            char bytes[65536];
            while (!_stop) {
                const ssize_t got = ::recv(_fd, bytes, sizeof(bytes), 0);
                if (got > 0) {
                    std::lock_guard<std::mutex> hold(_lock);
                    _adverts.emplace_back(bytes, static_cast<size_t>(got));
                }
            }
        });
    }
    ~SapReceiver()
    {
        _stop = true;
        _reader.join();
        ::close(_fd);
    }
    bool ready() const { return _ready; }
    // Adverts received so far that name the text.
    size_t naming(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(_lock);
        size_t n = 0;
        for (const std::string& advert : _adverts) {
            n += advert.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    int _fd = -1;
    bool _ready = false;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::vector<std::string> _adverts;
    std::thread _reader;
};

class EngineDiscoveredGroupTest : public GroupTest::TwoEngineGroupTest
{
};

TEST_F(EngineDiscoveredGroupTest, ADiscoveredTalkGroupDecryptsItsDevicesSpeechAndIsNeverAdvertised)
{
    SapReceiver sap;
    ASSERT_TRUE(sap.ready());
    const nlohmann::json address = {{"address", "239.1.2.3"}, {"port", 7410}};
    const nlohmann::json document = {
        {"thingInfo", {{"id", "kestrin-core-1"}}},
        {"talkGroups",
         {{{"id", kSecure},
           {"type", 1},
           {"name", "Secure"},
           {"rx", address},
           {"tx", address},
           {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
           {"cryptoPassword", kPassword},
           {"blockAdvertising", true},
           {"vantors", {{{"id", "relay-1"}, {"host", "127.0.0.1"}, {"port", 7999}}}}}}},
    };
    EngineDiscoveryTest::HeldDevice device(document.dump());
    ASSERT_GT(device.port(), 0);
    device.release();

    // The listener's own group is advertised as usual: what shows that the
    // receiver hears the listener's adverts.
    const nlohmann::json discovery = {
        {"discovery",
         {{"kestrin", {{"enabled", true}}},
          {"sap", {{"enabled", true}, {"interfaceName", "lo"}, {"advertising", {{"enabled", true}, {"intervalMs", 1000}}}}}}}};
    start(listener, 2, kOwn, 7412, discovery);
    // A discovered group takes no audio device from its document: it plays
    // to the host's default speaker, which the listener's host reads.
    const std::string speaker =
        nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", 2}, {"isDefault", true}}.dump();
    listener.device =
        static_cast<int16_t>(listener.engine->audioDeviceRegister(speaker.c_str(), &GroupTest::twoEngineHostControl));
    ASSERT_GT(listener.device, 0);
    listener.engine->platformServiceDiscovered("kestrin-held", device.kestrinService().c_str());
    ASSERT_TRUE(NetTest::eventually([&] { return listener.saw(std::string("onGroupCreated|") + kSecure); }));

    // The host heard the talk group with its password and its advertising
    // block, and without the relay entry; the group made from it is the same.
    std::string asset;
    for (const std::string& text : listener.subscriber.texts()) {
        if (text.rfind(std::string("onGroupAssetDiscovered|") + kSecure + "|", 0) == 0) {
            asset = text;
        }
    }
    EXPECT_NE(std::string::npos, asset.find(std::string("\"cryptoPassword\":\"") + kPassword + "\""));
    EXPECT_NE(std::string::npos, asset.find("\"blockAdvertising\":true"));
    EXPECT_EQ(std::string::npos, asset.find("relay-1"));
    const ConfigurationObjects::Group made =
        GroupTest::onMainQueue(*listener.engine, [&] { return listener.engine->getGroup(kSecure)->configuration(); });
    EXPECT_EQ(kPassword, made.cryptoPassword);
    EXPECT_TRUE(made.blockAdvertising);
    EXPECT_TRUE(made.vantors.empty());
    EXPECT_TRUE(made.vantorCluster.vantors.empty());

    listener.engine->joinGroup(kSecure);
    ASSERT_TRUE(NetTest::eventually([&] { return listener.saw(std::string("onGroupJoined|") + kSecure); }));

    // The device's part: a group with the same password on the talk group's
    // address.
    start(talker, 1, "{device}", 7410, nlohmann::json::object(), {{"cryptoPassword", kPassword}});
    talker.engine->beginGroupTx("{device}", 2, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|{device}"); }));
    say("{device}");
    // A packet that does not decrypt never reaches the receive path, so the
    // talker is heard only by a group that holds the password.
    EXPECT_TRUE(NetTest::eventually([&] { return listener.saw(std::string("onGroupRxStarted|") + kSecure); }));
    EXPECT_TRUE(NetTest::eventually([&] { return listener.saw(std::string("onGroupRxEnded|") + kSecure); }));

    // Adverts go out with discovery's housekeeping, at most every 10 s.
    ASSERT_TRUE(NetTest::eventually([&] { return sap.naming(kOwn) > 0; }, 60000));
    EXPECT_EQ(0u, sap.naming(kSecure));
}

} // namespace
