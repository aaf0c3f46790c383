// Presence groups over UDP multicast in a private network namespace, against
// an independent python3 node (tests/engine/groups/presence_peer.py) and a
// second engine instance.  Each engine's clock is set by the test, so the
// ageing of silent nodes is checked to the millisecond without waiting.
#include "tests/engine/groups/PresenceTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

using namespace GroupTest;
using Json = nlohmann::json;

namespace
{

constexpr const char* kGroupAddress = "239.1.2.3";
constexpr const char* kPeerNodeId = "{0a0b0c0d-0000-4000-8000-0000000000e1}";
constexpr const char* kSecondNodeId = "{0a0b0c0d-0000-4000-8000-00000000bbbb}";
// The wire constant of the media key derivation (PBKDF2-HMAC-SHA1).
constexpr const char* kKdfSalt = "5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a";

class GroupPresencePeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (TestSupport::runCommand("python3 -c 'import cryptography'") != 0) {
            GTEST_SKIP() << "needs python3 with the cryptography package";
        }
        // Made inside the namespace: the connection threads inherit it.
        engine = std::make_unique<PresenceEngine>();
    }
    void TearDown() override
    {
        engine.reset();
        second.reset();
    }

    std::string peerCommand(const std::string& mode, int port, const std::string& options) const
    {
        return "python3 " + TestSupport::sourceDir() + "/tests/engine/groups/presence_peer.py " + mode +
               " --address " + kGroupAddress + " --port " + std::to_string(port) + " " + options + " 2>&1";
    }

    void peerSends(int port, const std::string& options)
    {
        std::string output;
        ASSERT_EQ(TestSupport::runCommand(peerCommand("send", port, options), &output), 0) << output;
    }

    // A python listener started before work() and read after it: the
    // datagrams it heard, one per entry.
    std::vector<std::string> listenWhile(int port, int count, double idleSecs, const std::string& options,
                                         const std::function<void()>& work)
    {
        const std::string ready = dir.file("ready-" + std::to_string(port));
        std::filesystem::remove(ready);
        std::string output;
        int status = -1;
        std::thread listener([&] {
            status = TestSupport::runCommand(peerCommand("listen", port,
                                                         "--count " + std::to_string(count) + " --idle " +
                                                             std::to_string(idleSecs) + " --ready " + ready + " " +
                                                             options),
                                             &output);
        });
        EXPECT_TRUE(NetTest::eventually([&] { return std::filesystem::exists(ready); }));
        work();
        listener.join();
        EXPECT_EQ(status, 0) << output;
        std::vector<std::string> datagrams;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.size() % 2 != 0 ||
                !std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                ADD_FAILURE() << "not a datagram: " << line;
                continue;
            }
            std::string bytes;
            for (size_t i = 0; i + 1 < line.size(); i += 2) {
                bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            }
            datagrams.push_back(bytes);
        }
        return datagrams;
    }

    static std::string mediaKey(const std::string& password)
    {
        std::string text;
        EXPECT_EQ(TestSupport::runCommand("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + password +
                                              " -kdfopt salt:" + kKdfSalt + " -kdfopt iter:15000 PBKDF2",
                                          &text),
                  0);
        std::erase_if(text, [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); });
        return text;
    }

    size_t nodeEvents(PresenceEngine& on, const std::string& event, const std::string& nodeId)
    {
        size_t n = 0;
        for (const auto& json : on.payloads(event)) {
            n += nodeIdOf(json) == nodeId ? 1 : 0;
        }
        return n;
    }

    TestSupport::TempDir dir;
    std::unique_ptr<PresenceEngine> engine;
    std::unique_ptr<PresenceEngine> second;
};

TEST_F(GroupPresencePeerTest, NodesDiscoverEachOtherAndAgeOut)
{
    CapturingLogger logger;
    second = std::make_unique<PresenceEngine>();
    second->identity.nodeId = kSecondNodeId;
    const int port = 6200;
    HeldReference<Group> group;
    HeldReference<Group> other;

    // Both engines' first descriptors, as a third node hears them.  The
    // second one's asks the others to announce themselves: the first engine,
    // past its minimum interval and with its next housekeeping pass far off,
    // answers at once.
    const auto heard = listenWhile(port, 2, 10, "", [&] {
        group = engine->joinedPresenceGroup(PresenceEngine::presenceGroup(port, "{presence}", true));
        // Its first descriptor has gone out (the connected report comes
        // just before it) before its clock moves on.
        ASSERT_TRUE(NetTest::eventually([&] {
            uint64_t sentAt = 0;
            engine->onQueue([&] { sentAt = group->lastPresenceSentTs(); });
            return sentAt == PresenceEngine::kStart;
        }));
        engine->clockMs = PresenceEngine::kStart + 6000;
        engine->nextHousekeepingMs = PresenceEngine::kStart + 60000;
        other = second->joinedPresenceGroup(PresenceEngine::presenceGroup(port, "{presence}", true));
    });
    ASSERT_EQ(heard.size(), 2u);
    std::vector<std::string> senders;
    for (const auto& datagram : heard) {
        ASSERT_FALSE(datagram.empty());
        EXPECT_EQ(datagram.back(), '\0');
        const std::string text = datagram.substr(0, datagram.size() - 1);
        const Json wire = Json::parse(text);
        EXPECT_EQ(wire.dump(), text);
        EXPECT_FALSE(wire.value("self", false));
        EXPECT_TRUE(wire["announceOnReceive"].get<bool>());
        EXPECT_GT(wire["nextUpdate"].get<uint32_t>(), wire["ts"].get<uint32_t>());
        senders.push_back(wire["identity"]["nodeId"]);
    }
    // One from each: they leave from two engines' own sockets and sender
    // threads, so which the third node hears first is the scheduler's.
    std::sort(senders.begin(), senders.end());
    std::vector<std::string> expected{kOwnNodeId, kSecondNodeId};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(senders, expected);

    // Each engine hears the other.
    EXPECT_TRUE(NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeDiscovered", kSecondNodeId) == 1; }));
    EXPECT_TRUE(NetTest::eventually([&] { return nodeEvents(*second, "onGroupNodeDiscovered", kOwnNodeId) == 1; }));

    // A node that sends our own id, here saying it leaves, is ignored and
    // counted: it never makes us report ourselves gone.
    peerSends(port, std::string("--node-id ") + kOwnNodeId + " --interval 0");
    EXPECT_TRUE(NetTest::eventually([&] {
        uint64_t ignored = 0;
        engine->onQueue([&] { ignored = group->presenceOwnIdDescriptorsIgnored(); });
        return ignored == 1;
    }));
    EXPECT_EQ(nodeEvents(*engine, "onGroupNodeUndiscovered", kOwnNodeId), 0u);

    // The python node: discovered, then rediscovered.
    const uint64_t heardAt = PresenceEngine::kStart + 10000;
    engine->clockMs = heardAt;
    peerSends(port, std::string("--node-id ") + kPeerNodeId + " --interval 2 --comment first");
    ASSERT_TRUE(NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeDiscovered", kPeerNodeId) == 1; }));
    peerSends(port, std::string("--node-id ") + kPeerNodeId + " --interval 2 --comment second");
    ASSERT_TRUE(
        NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeRediscovered", kPeerNodeId) == 1; }));
    EXPECT_EQ(Json::parse(engine->payloads("onGroupNodeDiscovered").back())["comment"], "first");

    // Gone 1.5 times its 2 s after its last descriptor: once, with the warning.
    engine->clockMs = heardAt + 2999;
    engine->housekeep(*group.get());
    EXPECT_EQ(nodeEvents(*engine, "onGroupNodeUndiscovered", kPeerNodeId), 0u);
    engine->clockMs = heardAt + 3000;
    engine->housekeep(*group.get());
    engine->housekeep(*group.get());
    EXPECT_EQ(nodeEvents(*engine, "onGroupNodeUndiscovered", kPeerNodeId), 1u);
    EXPECT_EQ(logger.count(ILogger::Level::warning, "Group",
                           std::string("node '") + kPeerNodeId + "' has disappeared (diff=0)"),
              1u);

    // Back, then leaving (nextUpdate equal to ts): gone at once, once.
    peerSends(port, std::string("--node-id ") + kPeerNodeId + " --interval 30");
    ASSERT_TRUE(NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeDiscovered", kPeerNodeId) == 2; }));
    peerSends(port, std::string("--node-id ") + kPeerNodeId + " --interval 0");
    ASSERT_TRUE(
        NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeUndiscovered", kPeerNodeId) == 2; }));
    engine->clockMs = heardAt + 1000000;
    engine->housekeep(*group.get());
    EXPECT_EQ(nodeEvents(*engine, "onGroupNodeUndiscovered", kPeerNodeId), 2u);

    // Malformed datagrams: counted, nothing else changes.
    size_t nodesBefore = 0;
    engine->onQueue([&] { nodesBefore = group->presenceNodes().size(); });
    const size_t eventsBefore = engine->count("onGroupNodeDiscovered") + engine->count("onGroupNodeRediscovered") +
                                engine->count("onGroupNodeUndiscovered");
    for (const char* hex : {"7b226e6f", "00", "ffffffff00", "5b315d00"}) {
        peerSends(port, std::string("--raw-hex ") + hex);
    }
    ASSERT_TRUE(NetTest::eventually([&] {
        uint64_t failures = 0;
        engine->onQueue([&] {
            failures = group->healthReport().presenceDeserializationFailures + group->healthReport().generalErrors;
        });
        return failures == 4;
    }));
    engine->onQueue([&] {
        EXPECT_EQ(group->healthReport().presenceDeserializationFailures, 3u);
        EXPECT_EQ(group->presenceNodes().size(), nodesBefore);
    });
    EXPECT_EQ(engine->count("onGroupNodeDiscovered") + engine->count("onGroupNodeRediscovered") +
                  engine->count("onGroupNodeUndiscovered"),
              eventsBefore);

    // The second engine leaves: its last descriptor removes it here at once.
    second->onQueue([&] { other->leave(true); });
    EXPECT_TRUE(
        NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeUndiscovered", kSecondNodeId) == 1; }));
}

TEST_F(GroupPresencePeerTest, EncryptedPresenceGroupTalksToPython)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    const std::string password = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    const std::string key = mediaKey(password);
    ASSERT_EQ(key.size(), 64u);
    const int port = 6210;
    auto config = PresenceEngine::presenceGroup(port, "{sealed}", true);
    config.cryptoPassword = password;
    HeldReference<Group> group;
    const auto heard = listenWhile(port, 1, 10, "--key " + key, [&] { group = engine->joinedPresenceGroup(config); });
    ASSERT_EQ(heard.size(), 1u);
    const Json wire = Json::parse(heard[0].substr(0, heard[0].size() - 1));
    EXPECT_EQ(wire["identity"]["nodeId"], kOwnNodeId);

    peerSends(port, std::string("--node-id ") + kPeerNodeId + " --interval 30 --key " + key);
    EXPECT_TRUE(NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeDiscovered", kPeerNodeId) == 1; }));
    // Clear text on an encrypted group does not decrypt: counted, not read.
    peerSends(port, std::string("--node-id {clear-text} --interval 30"));
    EXPECT_TRUE(NetTest::eventually([&] {
        uint64_t errors = 0;
        engine->onQueue([&] { errors = group->healthReport().decryptionErrors; });
        return errors == 1;
    }));
    EXPECT_EQ(nodeEvents(*engine, "onGroupNodeDiscovered", "{clear-text}"), 0u);
}

TEST_F(GroupPresencePeerTest, ListenOnlyGroupNeverSends)
{
    const int port = 6220;
    auto config = PresenceEngine::presenceGroup(port, "{quiet}", true);
    config.presence.listenOnly = true;
    HeldReference<Group> group;
    // The listener waits long enough after the python node's datagram for
    // anything of ours to follow it on a slow machine.
    const auto heard = listenWhile(port, 10, 8, "", [&] {
        group = engine->joinedPresenceGroup(config);
        ASSERT_TRUE(NetTest::eventually([&] { return engine->count("onGroupConnected") == 1; }));
        peerSends(port, std::string("--node-id ") + kPeerNodeId + " --interval 30 --announce");
        ASSERT_TRUE(
            NetTest::eventually([&] { return nodeEvents(*engine, "onGroupNodeDiscovered", kPeerNodeId) == 1; }));
        for (int i = 1; i <= 5; ++i) {
            engine->clockMs = PresenceEngine::kStart + 60000 * i;
            engine->housekeep(*group.get());
        }
        engine->onQueue([&] { group->leave(true); });
    });
    // Only the python node's own descriptor was on the wire.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(nodeIdOf(heard[0].substr(0, heard[0].size() - 1)), kPeerNodeId);
    EXPECT_EQ(group->txTraffic().packets, 0u);
}

} // namespace
