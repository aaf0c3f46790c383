// SAP/SDP adverts on a real multicast group, in a network namespace of the
// test's own: what goes out is decoded by tshark and checked by the python3
// peer (which shares no code with the engine); what the peer sends is
// learnt; and two managers with their own node ids learn each other's groups
// and settle, after back-off, on about one advert per group and period.
#include "tests/engine/discovery/SapTestSupport.hpp"

#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/Python3.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace
{

constexpr const char* kTag = DiscoveryManager::kTag;
constexpr const char* kGroup = "224.2.127.254";
constexpr int kPort = 9875;
constexpr int64_t kIntervalMs = 20000;
// Bounds on the real peers (tshark, the python peer): far beyond what they
// need on a loaded machine, so only a failed run ever meets them.
constexpr int kPeerStartMs = 120000;
constexpr int kPeerWatchSecs = 120;
using Level = ILogger::Level;

class Allocator : public IPooledPacket::IAllocator
{
public:
    IPooledPacket* allocatePacket(int type) override
    {
        return type == IPooledPacket::kTypeBlob && !refuse ? packets.make({}) : nullptr;
    }
    NetTest::PacketFactory packets;
    std::atomic<bool> refuse{false};
};

// Counts reports per kind and keeps the ids, in order.
class Listener : public IDiscoveryListener
{
public:
    void onGroupAssetDiscovered(const char*, const char*) override {}
    void onGroupAssetRediscovered(const char*, const char*) override {}
    void onGroupAssetUndiscovered(const char*, const char*) override {}
    void onGroupDiscovered(const char* id, const char*) override { add(discovered, id); }
    void onGroupRediscovered(const char* id, const char*) override { add(rediscovered, id); }
    void onGroupUndiscovered(const char* id, const char*) override { add(undiscovered, id); }
    void onForwardKestrinQueryToActiveDiscoveryManager(const char*) override {}
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*) override {}

    std::vector<std::string> ids(const std::vector<std::string>& kind)
    {
        std::lock_guard<std::mutex> hold(_lock);
        return kind;
    }
    size_t reports()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return discovered.size() + rediscovered.size() + undiscovered.size();
    }
    std::vector<std::string> discovered;
    std::vector<std::string> rediscovered;
    std::vector<std::string> undiscovered;

private:
    void add(std::vector<std::string>& kind, const char* id)
    {
        std::lock_guard<std::mutex> hold(_lock);
        kind.emplace_back(id);
    }
    std::mutex _lock;
};

// One engine's discovery with its own queue, clock and node id.
struct Engine
{
    Engine(const std::string& node, const std::string& constant = std::string(Sap::kDefaultAdvertConstant))
    {
        mainQ.start();
        manager = new DiscoveryManager();
        manager->addRef();
        manager->setTaskExecutor(&mainQ);
        manager->setListener(&listener);
        manager->setPacketAllocator(&allocator);
        manager->setClock([this] { return clockMs.load(); });
        manager->setNodeId(node);
        manager->setToolDescription("Corvel Engine 1.0");
        manager->setAdvertConstant(constant);
    }
    ~Engine()
    {
        manager->stop();
        mainQ.submitAndWait("drain", [] {});
        manager->release();
        mainQ.stop();
    }
    bool start()
    {
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.sap.enabled = true;
        configuration.sap.interfaceName = "lo";
        configuration.sap.address.address = kGroup;
        configuration.sap.address.port = kPort;
        configuration.sap.advertising.enabled = true;
        configuration.sap.advertising.intervalMs = kIntervalMs;
        return manager->configure(&configuration) && manager->start();
    }
    // Housekeeping on the engine's queue, as the engine runs it.
    void houseKeeping()
    {
        mainQ.submitAndWait("houseKeeping", [this] { manager->performHouseKeeping(); });
    }
    void drain() { mainQ.submitAndWait("drain", [] {}); }

    TaskExecutor mainQ{"engineMainQ"};
    Allocator allocator;
    Listener listener;
    std::atomic<int64_t> clockMs{1000000};
    DiscoveryManager* manager = nullptr;
};

// A program started in the background with its output in a file; stopped
// (SIGTERM) and reaped when the object goes.
class Background
{
public:
    Background(const std::string& command, const std::string& output)
    {
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", ("exec " + command + " > '" + output + "' 2>&1").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Background()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            wait();
        }
    }
    // Waits for the program's own end; its exit status, or -1.
    int wait()
    {
        if (_pid <= 0) {
            return _status;
        }
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return _status;
    }

private:
    pid_t _pid = -1;
    int _status = -1;
};

std::string peerScript()
{
    return TestSupport::python3() + " '" + TestSupport::sourceDir() + "/tests/engine/discovery/sap_peer.py'";
}

bool fileHas(const std::string& path, const std::string& text)
{
    return TestSupport::readFile(path).find(text) != std::string::npos;
}

std::vector<nlohmann::json> jsonLines(const std::string& path)
{
    std::vector<nlohmann::json> found;
    std::istringstream lines(TestSupport::readFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') {
            found.push_back(nlohmann::json::parse(line, nullptr, false));
        }
    }
    return found;
}

// Brings every registered group's advert due at once.
void makeAllDue(Engine& engine)
{
    uint64_t latest = 0;
    for (const auto& [id, entry] : engine.manager->advertisedGroups()) {
        latest = std::max(latest, entry.nextSapAdvertAt);
    }
    engine.clockMs = static_cast<int64_t>(latest);
}

class SapNetworkTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        CORVEL_REQUIRE_PROGRAM("python3");
    }

    // Starts the engine's SAP socket and waits until it has joined.
    void startAll(std::initializer_list<Engine*> engines)
    {
        for (Engine* engine : engines) {
            ASSERT_TRUE(engine->start());
        }
        ASSERT_TRUE(NetTest::eventually([&] {
            return log.countContaining(kTag, "packet receiver is connected") == engines.size();
        }));
    }

    CapturingLogger log;
    TestSupport::TempDir folder;
};

TEST_F(SapNetworkTest, AdvertsOnTheWireDecodeInTsharkAndCheckOutWithThePeer)
{
    CORVEL_REQUIRE_PROGRAM("tshark");
    // A group whose advert body has a CRC of 0, found with the same trailer
    // the engine writes.  Searched before the peers start, so that their
    // watch for the adverts spans only the sending, however long a loaded
    // machine takes over the search.
    std::string zeroId;
    Crypto::Digester digester;
    for (uint32_t i = 0; zeroId.empty() && i < (1u << 22); ++i) {
        const std::string id = "z" + std::to_string(i);
        const std::vector<std::string> lines = {Sap::groupLine({id, 1, "239.1.1.9", 9000, "239.1.1.9", 9000})};
        const auto packet = Sap::buildAdvert(
            lines, {"{5d0c1a2b-node}", "Corvel Engine 1.0", kGroup, Sap::kDefaultAdvertConstant}, &digester);
        if (Utils::crc16Ccitt(packet.data() + Sap::kBodyOffset, packet.size() - Sap::kBodyOffset) == 0) {
            zeroId = id;
        }
    }
    ASSERT_FALSE(zeroId.empty());

    Engine engine("{5d0c1a2b-node}");
    startAll({&engine});

    // The peers' start and their watch are bounded far beyond what they need
    // (tshark loads every dissector first, which takes a loaded machine tens
    // of seconds): the bounds only end a run that has failed.
    const std::string peerOut = folder.file("peer.out");
    Background peer(peerScript() + " listen " + kGroup + " " + std::to_string(kPort) + " '" +
                        std::string(Sap::kDefaultAdvertConstant) + "' 2 " + std::to_string(kPeerWatchSecs),
                    peerOut);
    const std::string sharkOut = folder.file("tshark.out");
    Background shark("tshark -n -i lo -f 'udp port " + std::to_string(kPort) + "' -c 2 -O sap -V", sharkOut);
    ASSERT_TRUE(NetTest::eventually([&] { return fileHas(peerOut, "ready"); }, kPeerStartMs))
        << TestSupport::readFile(peerOut);
    ASSERT_TRUE(NetTest::eventually([&] { return fileHas(sharkOut, "Capture started"); }, kPeerStartMs))
        << TestSupport::readFile(sharkOut);

    const std::string longId = "{" + std::string(298, 'm') + "}";
    engine.manager->advertiseGroup("zeta", 2, "239.1.1.1", 5000, "239.1.1.2", 5002);
    engine.manager->advertiseGroup("alpha", 1, "239.1.1.3", 6000, "239.1.1.3", 6000);
    engine.manager->advertiseGroup(longId.c_str(), 3, "239.1.1.4", 7000, "239.1.1.4", 7000);
    makeAllDue(engine);
    engine.houseKeeping();
    EXPECT_EQ(engine.manager->sapAdvertsSent(), 1u);
    // Nothing is due right after: nothing goes out, node and tool set or not.
    engine.houseKeeping();
    EXPECT_EQ(engine.manager->sapAdvertsSent(), 1u);

    for (const std::string& id : {std::string("zeta"), std::string("alpha"), longId}) {
        engine.manager->unadvertiseGroup(id.c_str());
    }
    engine.manager->advertiseGroup(zeroId.c_str(), 1, "239.1.1.9", 9000, "239.1.1.9", 9000);
    engine.clockMs = static_cast<int64_t>(engine.manager->advertisedGroups()[zeroId].nextSapAdvertAt);
    engine.houseKeeping();
    EXPECT_EQ(engine.manager->sapAdvertsSent(), 2u);

    EXPECT_EQ(peer.wait(), 0);
    const std::vector<nlohmann::json> seen = jsonLines(peerOut);
    ASSERT_EQ(seen.size(), 2u) << TestSupport::readFile(peerOut);
    const nlohmann::json& first = seen[0];
    EXPECT_EQ(first.value("hashOk", false), true);
    EXPECT_EQ(first.value("digestOk", false), true);
    EXPECT_EQ(first.value("origin", ""), kGroup);
    ASSERT_EQ(first["lines"].size(), 7u) << first;
    EXPECT_EQ(first["lines"][0], "a=corvelgroup:alpha 1 239.1.1.3 6000");
    // Key order is byte order: '{' sorts after 'z'.
    EXPECT_EQ(first["lines"][1], "a=corvelgroup:zeta 2, 239.1.1.1 5000 239.1.1.2 5002");
    EXPECT_EQ(first["lines"][2], "a=corvelgroup:" + longId + " 3 239.1.1.4 7000");
    EXPECT_EQ(first["lines"][3], "t=0 0");
    EXPECT_EQ(first["lines"][4], "a=corvelnode:{5d0c1a2b-node}");
    EXPECT_EQ(first["lines"][5], "a=tool:Corvel Engine 1.0");
    const nlohmann::json& zero = seen[1];
    EXPECT_EQ(zero.value("crc", -1), 0);
    EXPECT_EQ(zero.value("hash", -1), 1);
    EXPECT_EQ(zero.value("hashOk", false), true);
    EXPECT_EQ(zero.value("digestOk", false), true);

    EXPECT_EQ(shark.wait(), 0);
    const std::string decoded = TestSupport::readFile(sharkOut);
    // Both packets decode alike; the second carries the mended hash.
    for (const char* field : {"= Version Number: SAPv1 or later (1)", "= Address Type: IPv4",
                              "= Message Type: Announcement", "Authentication Length: 0",
                              "Originating Source: 224.2.127.254", "Payload type: application/vnd.corvel.group"}) {
        size_t found = 0;
        for (size_t at = decoded.find(field); at != std::string::npos; at = decoded.find(field, at + 1)) {
            ++found;
        }
        EXPECT_EQ(found, 2u) << field << "\n" << decoded;
    }
    EXPECT_NE(decoded.find("Message Identifier Hash: 0x0001"), std::string::npos) << decoded;
}

// ffmpeg's SAP muxer, a real announcer on the same address, announces its
// RTP stream in SDP under "application/sdp" and withdraws it when it ends:
// neither is our advert format, so both are refused at the header and
// nothing is learnt from them.
TEST_F(SapNetworkTest, AMediaToolsAnnouncementsAndWithdrawalAreRefusedAtTheHeader)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    Engine engine("{our-node}");
    startAll({&engine});
    const std::string out = folder.file("ffmpeg.out");
    const std::string command = "ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=8000 "
                                "-t 1 -c:a pcm_mulaw -f sap 'sap://239.9.9.9:5004?announce_addr=" +
                                std::string(kGroup) + "&announce_port=" + std::to_string(kPort) + "&ttl=1' > '" + out +
                                "' 2>&1";
    ASSERT_EQ(TestSupport::runCommand(command), 0) << TestSupport::readFile(out);
    const std::string withdrawal = "inbound sap packet has an invalid or unsupported 'messageType' field";
    ASSERT_TRUE(NetTest::eventually([&] { return log.countContaining(kTag, withdrawal) == 1; }));
    engine.drain();
    EXPECT_GE(log.countContaining(kTag, "inbound sap packet has an invalid or unsupported payload mime type"), 1u);
    EXPECT_EQ(engine.listener.reports(), 0u);
    EXPECT_EQ(engine.manager->discoveredGroupCount(), 0u);
}

TEST_F(SapNetworkTest, ThePeersAdvertsAreLearntUnderOurConstantOnly)
{
    Engine engine("{our-node}");
    startAll({&engine});
    auto send = [&](const std::string& constant, const std::string& node, const std::vector<std::string>& lines) {
        std::string command = peerScript() + " send " + kGroup + " " + std::to_string(kPort) + " '" + constant +
                              "' '" + node + "'";
        for (const std::string& line : lines) {
            command += " '" + line + "'";
        }
        ASSERT_EQ(TestSupport::runCommand(command), 0);
    };
    send("{99999999-8888-7777-6666-555555555555}", "peer-node", {"a=corvelgroup:stranger 1 239.5.5.5 5555"});
    send(std::string(Sap::kDefaultAdvertConstant), "peer-node",
         {"a=corvelgroup:{lower-1} 2, 239.1.1.1 5000 239.1.1.2 5002", "a=corvelgroup:g2 1 239.1.1.3 70000"});
    ASSERT_TRUE(NetTest::eventually([&] { return engine.listener.reports() == 2; }));
    engine.drain();
    EXPECT_EQ(engine.listener.ids(engine.listener.discovered), (std::vector<std::string>{"{LOWER-1}", "G2"}));
    const auto groups = engine.manager->discoveredGroups();
    EXPECT_EQ(groups.at("{LOWER-1}").group.tx.address, "239.1.1.2");
    EXPECT_EQ(groups.at("G2").group.rx.port, 0);
    EXPECT_EQ(log.countContaining(kTag, "digest does not check out"), 1u);
}

TEST_F(SapNetworkTest, AnAdvertWithoutAPacketIsDroppedWithAnError)
{
    Engine engine("{our-node}");
    startAll({&engine});
    engine.allocator.refuse = true;
    engine.manager->advertiseGroup("{g-1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    makeAllDue(engine);
    engine.houseKeeping();
    EXPECT_EQ(engine.manager->sapAdvertsSent(), 0u);
    EXPECT_EQ(log.count(Level::error, kTag, "could not allocate a packet for sap/sdp advert"), 1u);
    // The group was rescheduled all the same and goes one interval later.
    engine.allocator.refuse = false;
    makeAllDue(engine);
    engine.houseKeeping();
    EXPECT_EQ(engine.manager->sapAdvertsSent(), 1u);
}

TEST_F(SapNetworkTest, TwoEnginesLearnEachOthersGroupsAndShareTheAdvertsOfACommonOne)
{
    Engine a("{aaaa-node}");
    Engine b("{bbbb-node}");
    startAll({&a, &b});
    const std::string shared = "{0f0e0d0c-shared}";
    a.manager->advertiseGroup(shared.c_str(), 1, "239.7.7.7", 7000, "239.7.7.7", 7000);
    b.manager->advertiseGroup(shared.c_str(), 1, "239.7.7.7", 7000, "239.7.7.7", 7000);
    a.manager->advertiseGroup("{a-only}", 1, "239.7.7.1", 7001, "239.7.7.1", 7001);
    b.manager->advertiseGroup("{b-only}", 1, "239.7.7.2", 7002, "239.7.7.2", 7002);

    // Housekeeping every 10 s of simulated time, A then B; each advert is
    // read by the other before the other's turn, as on a quiet network.
    auto linesSent = [&](const std::string& id) {
        return log.countContaining(kTag, "a=corvelgroup:" + id + " ");
    };
    constexpr int kRounds = 40;  // 20 periods
    for (int round = 1; round <= kRounds; ++round) {
        a.clockMs = 1000000 + round * 10000;
        b.clockMs = a.clockMs.load();
        for (Engine* sender : {&a, &b}) {
            Engine* other = sender == &a ? &b : &a;
            const uint64_t sentBefore = sender->manager->sapAdvertsSent();
            const size_t heardBefore = other->listener.reports();
            sender->houseKeeping();
            // Every advert sent is one report at the other, and all of them
            // must be in before the other's turn: waiting for the first only
            // let a slow second one (the common group's) arrive after the
            // other had already sent the common group itself.
            const uint64_t sent = sender->manager->sapAdvertsSent() - sentBefore;
            if (sent != 0) {
                ASSERT_TRUE(NetTest::eventually([&] { return other->listener.reports() >= heardBefore + sent; }))
                    << "round " << round << ": " << other->listener.reports() - heardBefore << " of " << sent
                    << " adverts heard";
                other->drain();
            }
        }
    }

    // Each learnt the other's own group and never its own; B heard the
    // common group from A, A (always first) never had to hear it from B.
    EXPECT_EQ(a.listener.ids(a.listener.discovered), std::vector<std::string>{"{B-ONLY}"});
    std::vector<std::string> bLearnt = b.listener.ids(b.listener.discovered);
    std::sort(bLearnt.begin(), bLearnt.end());
    EXPECT_EQ(bLearnt, (std::vector<std::string>{"{0F0E0D0C-SHARED}", "{A-ONLY}"}));
    EXPECT_TRUE(a.listener.ids(a.listener.undiscovered).empty());
    EXPECT_TRUE(b.listener.ids(b.listener.undiscovered).empty());

    // The common group went out about once per period between the two of
    // them, as each engine's own group did; without back-off it would have
    // gone about twice.
    const size_t periods = kRounds / 2;
    EXPECT_GE(linesSent(shared), periods - 2);
    EXPECT_LE(linesSent(shared), periods + 2);
    EXPECT_GE(linesSent("{a-only}"), periods - 2);
    EXPECT_LE(linesSent("{a-only}"), periods + 1);
    EXPECT_GE(linesSent("{b-only}"), periods - 2);
    EXPECT_LE(linesSent("{b-only}"), periods + 1);
    EXPECT_GE(log.countContaining(kTag, "is advertised by another - optimizing our own advertisement"), periods - 2);
}

TEST_F(SapNetworkTest, EnginesUnderDifferentConstantsIgnoreEachOther)
{
    Engine a("{aaaa-node}");
    Engine b("{bbbb-node}", "{12345678-9abc-def0-1234-56789abcdef0}");
    startAll({&a, &b});
    a.manager->advertiseGroup("{a-only}", 1, "239.7.7.1", 7001, "239.7.7.1", 7001);
    b.manager->advertiseGroup("{b-only}", 1, "239.7.7.2", 7002, "239.7.7.2", 7002);
    makeAllDue(a);
    makeAllDue(b);
    a.houseKeeping();
    b.houseKeeping();
    // Each refuses the other's advert, once each.
    ASSERT_TRUE(NetTest::eventually([&] { return log.countContaining(kTag, "digest does not check out") == 2; }));
    a.drain();
    b.drain();
    EXPECT_EQ(a.manager->sapAdvertsSent(), 1u);
    EXPECT_EQ(b.manager->sapAdvertsSent(), 1u);
    EXPECT_EQ(a.listener.reports(), 0u);
    EXPECT_EQ(b.listener.reports(), 0u);
}

} // namespace
