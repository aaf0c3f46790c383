// The discovery manager's own life: its configuration checks, the sockets
// it opens and undoes, the road of a datagram to its handler, the SSDP
// bookkeeping, ageing on an injected clock, bounded maps, stop, and the
// fetch threads that stop must end and join.
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/SsdpAnnouncement.hpp"

#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/engine/discovery/ManagerFixture.hpp"
#include "tests/engine/discovery/PlatformServicePeer.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

// Reaches the maps that only later readers (adverts, groups) write.
struct DiscoveryManagerTestPeer
{
    static void addService(DiscoveryManager& m, const std::string& id, uint64_t expiresAt)
    {
        std::lock_guard<std::recursive_mutex> hold(DiscoveryManager::discoveryLock());
        m._services[id].expiresAt = expiresAt;
        m._services[id].service.id = id;
    }
    static void addGroup(DiscoveryManager& m, const std::string& id, uint64_t expiresAt)
    {
        std::lock_guard<std::recursive_mutex> hold(DiscoveryManager::discoveryLock());
        m._discoveredGroups[id] = DiscoveredGroupEntry{expiresAt, "{\"id\":\"" + id + "\"}", {}};
    }
    static void addAdvert(DiscoveryManager& m, const std::string& id)
    {
        std::lock_guard<std::recursive_mutex> hold(DiscoveryManager::discoveryLock());
        m._advertisedGroups[id] = AdvertisedGroupEntry{};
    }
};

namespace
{

constexpr const char* kTag = DiscoveryManager::kTag;
using Peer = DiscoveryManagerTestPeer;
using DiscoveryTest::Calls;
using Level = ILogger::Level;

using DiscoveryTest::pointerText;
using DiscoveryTest::RecordingListener;

sockaddr_storage senderAddress(const char* address)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(1900);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    return storage;
}

std::string notify(const std::string& id, int64_t version, const std::string& location,
                   const std::string& extra = "")
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\nX-KESTRIN-ID: " + id +
           "\r\nX-KESTRIN-CV: " + std::to_string(version) + "\r\nLOCATION: " + location + "\r\n" + extra + "\r\n";
}

// Names of this process's threads that are called name.
size_t threadsNamed(const std::string& name)
{
    size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string comm = TestSupport::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        count += comm == name ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

class DiscoveryManagerTest : public DiscoveryTest::ManagerFixture
{
protected:
    DiscoveryManagerTest() : ManagerFixture(RecordingListener::prefixedKinds()) {}

    // Configures and starts with every section off: running, no socket.
    void startBare()
    {
        ConfigurationObjects::DiscoveryConfiguration none;
        ASSERT_TRUE(manager->configure(&none));
        ASSERT_TRUE(manager->start());
    }

    // Hands a datagram from sender to the manager as a socket reader would.
    void receive(const std::string& bytes, const char* sender = "127.0.0.1",
                 intptr_t context = DiscoveryManager::kSsdpContext)
    {
        const sockaddr_storage address = senderAddress(sender);
        deliver(context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &address);
    }

    std::vector<std::string> warnings() { return log.texts(Level::warning, kTag); }
};

TEST_F(DiscoveryManagerTest, ConfigureChecksInOrder)
{
    using Config = ConfigurationObjects::DiscoveryConfiguration;
    auto kestrin = [](Config& c) {
        c.kestrin.enabled = true;
        c.kestrin.security.certificate = "cert";
        c.kestrin.security.key = "key";
    };
    struct Case
    {
        const char* name;
        std::function<void(Config&)> edit;
        const char* error;  // null: passes
    };
    const Case cases[] = {
        {"all off", [](Config&) {}, nullptr},
        {"kestrin complete", kestrin, nullptr},
        {"kestrin without certificate or key",
         [](Config& c) { c.kestrin.enabled = true; }, "no X.509 certificate provided for kestrin"},
        {"kestrin without key",
         [&](Config& c) {
             kestrin(c);
             c.kestrin.security.key.clear();
         },
         "no X.509 private key provided for kestrin"},
        {"kestrin off ignores its empty certificate", [](Config& c) { c.ssdp.enabled = false; }, nullptr},
        {"ssdp without interface", [](Config& c) { c.ssdp.enabled = true; }, "no interfaceName provided for ssdp"},
        {"sap without interface", [](Config& c) { c.sap.enabled = true; }, "no interfaceName provided for sap"},
        {"cistech without interface", [](Config& c) { c.cistech.enabled = true; },
         "no interfaceName provided for cistech"},
        {"trellisware without certificate", [](Config& c) { c.trellisware.enabled = true; },
         "no X.509 certificate provided for trellisware"},
        {"trellisware with certificate and no key",
         [](Config& c) {
             c.trellisware.enabled = true;
             c.trellisware.security.certificate = "cert";
         },
         nullptr},
        {"the first failing check is the one reported",
         [](Config& c) {
             c.cistech.enabled = true;
             c.sap.enabled = true;
             c.kestrin.enabled = true;
         },
         "no X.509 certificate provided for kestrin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = log.lines().size();
        Config configuration;
        c.edit(configuration);
        EXPECT_EQ(manager->configure(&configuration), c.error == nullptr);
        std::vector<std::string> errors;
        const auto lines = log.lines();
        for (size_t i = before; i < lines.size(); ++i) {
            if (lines[i].level == Level::error && lines[i].tag == kTag) {
                errors.push_back(lines[i].text);
            }
        }
        EXPECT_EQ(errors, c.error == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        // A failed check keeps the copy.
        EXPECT_EQ(manager->configuration().kestrin.enabled, configuration.kestrin.enabled);
    }

    Config kept;
    kept.ssdp.enabled = true;
    kept.ssdp.interfaceName = "eth7";
    ASSERT_TRUE(manager->configure(&kept));
    EXPECT_FALSE(manager->configure(nullptr));
    EXPECT_EQ(log.count(Level::warning, kTag, "no configuration provided"), 1u);
    EXPECT_EQ(manager->configuration().ssdp.interfaceName, "eth7");
}

TEST_F(DiscoveryManagerTest, DatagramsReachTheHandlerOfTheirContext)
{
    startBare();
    const std::string location = "http://127.0.0.1:9/core.json";
    // Context 4 has no handler: the datagram is dropped with an error.
    receive(notify("dev-4", 1, location), "127.0.0.1", 4);
    EXPECT_EQ(log.count(Level::error, kTag,
                        "{" + pointerText(manager) +
                            "} packet receiver received a packet for an unknown context"),
              1u);
    EXPECT_EQ(manager->serviceCount(), 0u);
    // A NOTIFY is neither an advert nor a gateway answer: both readers drop it
    // quietly.
    receive(notify("dev-2", 1, location), "127.0.0.1", DiscoveryManager::kSapContext);
    receive(notify("dev-3", 1, location), "127.0.0.1", DiscoveryManager::kCistechContext);
    EXPECT_EQ(manager->serviceCount(), 0u);
    receive(notify("dev-1", 1, location));
    EXPECT_EQ(manager->serviceCount(), 1u);
    // Every task gave back its reference on the manager.
    EXPECT_EQ(manager->getReferenceCount(), 1);

    // An empty buffer is released and reported at once, on the reader's thread.
    ReferencedBuffer* empty = manager->allocateReceiveBuffer(1, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    empty->addRef();
    manager->onPacketReceived(1, empty);
    EXPECT_EQ(empty->getReferenceCount(), 1);
    empty->release();
    EXPECT_EQ(log.count(Level::warning, kTag, "{" + pointerText(manager) + "} no data in inbound packet"),
              1u);

    // Connection events log on the queue and change nothing.
    manager->onPacketReceiverConnected(1);
    manager->onPacketReceiverConnectFailed(2);
    manager->onPacketReceiverDisconnected(3);
    drain();
    const std::string me = "{" + pointerText(manager) + "} ";
    EXPECT_EQ(log.count(Level::debug, kTag, me + "packet receiver is connected"), 1u);
    EXPECT_EQ(log.count(Level::warning, kTag, me + "packet receiver connection failed"), 1u);
    EXPECT_EQ(log.count(Level::debug, kTag, me + "packet receiver disconnected"), 1u);
    EXPECT_EQ(manager->getReferenceCount(), 1);
}

TEST_F(DiscoveryManagerTest, TasksRefusedAfterTheQueueStoppedReleaseEverything)
{
    mainQ.stop();
    const std::string bytes = notify("dev-1", 1, "http://127.0.0.1/x");
    ReferencedBuffer* buffer = manager->allocateReceiveBuffer(1, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                              bytes.size());
    buffer->addRef();
    manager->onPacketReceived(1, buffer);
    manager->onPacketReceiverConnected(1);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_EQ(manager->getReferenceCount(), 1);
    buffer->release();
    EXPECT_EQ(manager->serviceCount(), 0u);
    mainQ.start();
}

TEST_F(DiscoveryManagerTest, TasksStillQueuedAtTheQueuesStopAreDestroyedUnrun)
{
    // Holds the worker until the stop has begun, so what is queued behind
    // it can only be destroyed.
    std::atomic<bool> blocking{false};
    mainQ.submit("block", [&] {
        blocking = true;
        while (mainQ.isRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(NetTest::eventually([&] { return blocking.load(); }));
    const std::string bytes = notify("dev-1", 1, "http://127.0.0.1/x");
    ReferencedBuffer* buffer = manager->allocateReceiveBuffer(1, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                              bytes.size());
    buffer->addRef();
    manager->onPacketReceived(1, buffer);
    manager->onPacketReceiverDisconnected(1);
    EXPECT_EQ(manager->getReferenceCount(), 3);
    mainQ.stop();
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_EQ(manager->getReferenceCount(), 1);
    EXPECT_EQ(manager->serviceCount(), 0u);
    EXPECT_EQ(log.countContaining(kTag, "packet receiver disconnected"), 0u);
    buffer->release();
    mainQ.start();
}

TEST_F(DiscoveryManagerTest, DatagramsWaitingForTheQueueAreBounded)
{
    // Not started: the devices are counted, not fetched.
    // The queue is held as a busy engine would hold it, while a flood comes
    // in: the readers copy only so many datagrams, the rest are dropped.
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    mainQ.submit("hold", [&] {
        holding = true;
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(NetTest::eventually([&] { return holding.load(); }));
    const sockaddr_storage sender = senderAddress("127.0.0.1");
    auto arrive = [&](int i) {
        const std::string bytes = notify("dev-" + std::to_string(i), 1, "http://127.0.0.1:9/core.json");
        ReferencedBuffer* buffer =
            manager->allocateReceiveBuffer(1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (buffer == nullptr) {
            return false;
        }
        buffer->metadata().assign(reinterpret_cast<const unsigned char*>(&sender), sizeof(sender));
        manager->onPacketReceived(1, buffer);
        return true;
    };
    size_t copied = 0;
    for (int i = 0; i < static_cast<int>(DiscoveryManager::kMaxPendingDatagrams) + 10; ++i) {
        copied += arrive(i) ? 1 : 0;
    }
    EXPECT_EQ(copied, DiscoveryManager::kMaxPendingDatagrams);

    // Once the queue has handled them, datagrams are copied again.
    release = true;
    drain();
    EXPECT_EQ(manager->serviceCount(), DiscoveryManager::kMaxPendingDatagrams);
    EXPECT_TRUE(arrive(100000));
    drain();
    EXPECT_EQ(manager->serviceCount(), DiscoveryManager::kMaxPendingDatagrams + 1);
    EXPECT_EQ(manager->getReferenceCount(), 1);
}

TEST_F(DiscoveryManagerTest, SsdpVersionsDecideBetweenRefreshAndHandOff)
{
    startBare();
    const std::string location = "http://127.0.0.1:9/core.json";
    const std::string handOff =
        "platformServiceDiscovered dev-7, "
        R"({"address":{"address":"","port":0},"configurationVersion":5,"id":"dev-7","name":"SSDP Device",)"
        R"("type":"_hcxkestrincore._tcp","uri":"http://127.0.0.1:9/core.json"})";
    auto handOffs = [&] { return log.countContaining(kTag, "platformServiceDiscovered dev-7, "); };

    receive(notify("dev-7", 5, location, "CACHE-CONTROL: max-age = 1800\r\n"));
    EXPECT_EQ(log.countContaining(kTag, handOff), 1u);
    EXPECT_EQ(log.count(Level::debug, kTag,
                        "{" + pointerText(manager) +
                            "} ssdp kestrin device dev-7, cv=5, location=" + location + ", validAgeSecs=1800"),
              1u);
    auto services = manager->services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services["dev-7"].expiresAt, 1000000u + 1800u * 1000u);
    EXPECT_EQ(services["dev-7"].service.uri, location);
    EXPECT_EQ(services["dev-7"].service.type, "_hcxkestrincore._tcp");
    EXPECT_EQ(services["dev-7"].service.name, "SSDP Device");

    // The same version, then a lower one: the expiry moves, nothing else.
    clockMs = 2000000;
    receive(notify("dev-7", 5, location));
    EXPECT_EQ(manager->services()["dev-7"].expiresAt, 2000000u + 900u * 1000u);
    clockMs = 3000000;
    receive(notify("dev-7", 4, location));
    EXPECT_EQ(manager->services()["dev-7"].expiresAt, 3000000u + 900u * 1000u);
    EXPECT_EQ(manager->services()["dev-7"].service.configurationVersion, 5);
    EXPECT_EQ(handOffs(), 1u);

    // A new version drops what the old document gave and fetches again.
    manager->learnAsset("dev-7/tg-1", "TG1", "{}", "dev-7", DiscoveryManager::kNeverExpires);
    manager->learnAsset("other/tg-2", "TG2", "{}", "other", DiscoveryManager::kNeverExpires);
    listener.clear();
    receive(notify("dev-7", 6, location));
    EXPECT_EQ(listener.calls(), (Calls{{"assetUndiscovered", "TG1", "{}"}}));
    EXPECT_EQ(log.count(Level::warning, kTag, "asset 'dev-7/tg-1' has removed due to it's hosting service being removed"),
              1u);
    EXPECT_EQ(handOffs(), 2u);
    EXPECT_EQ(manager->services()["dev-7"].service.configurationVersion, 6);
    EXPECT_EQ(manager->assetCount(), 1u);

    // A version beyond 32 bits saturates: later announcements only refresh.
    receive(notify("dev-7", 1ll << 40, location));
    EXPECT_EQ(static_cast<uint32_t>(manager->services()["dev-7"].service.configurationVersion), 0xFFFFFFFFu);
    EXPECT_EQ(log.countContaining(kTag, "platformServiceDiscovered dev-7, " R"({"address":{"address":"","port":0},)"
                                        R"("configurationVersion":4294967295,)"),
              1u);
    receive(notify("dev-7", 7, location));
    EXPECT_EQ(handOffs(), 3u);
}

// A device's max-age is its own word: one that announced years and fell
// silent would keep its entry, and its talk groups, while the engine runs.
// Whatever it announced, a silent device goes within a day.
TEST_F(DiscoveryManagerTest, SsdpDevicesThatFellSilentGoWithinADayWhateverTheirMaxAge)
{
    // Kept while stopped: no fetch runs to take an entry out again.
    const std::string location = "http://127.0.0.1:9/core.json";
    const int64_t day = Ssdp::kMaxSsdpLifetimeSecs;
    ASSERT_EQ(day, 86400);
    struct Case
    {
        const char* maxAge;
        int64_t lifetimeSecs;
    };
    const Case cases[] = {
        {"86399", 86399},
        {"86400", 86400},
        {"86401", 86400},
        {"2147483648", 86400},
        {"4294967295", 86400},
        {"99999999999999999999", 86400},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "dev-" + std::to_string(i);
        receive(notify(id, 1, location, std::string("CACHE-CONTROL: max-age=") + cases[i].maxAge + "\r\n"));
        EXPECT_EQ(manager->services()[id].expiresAt, uint64_t(1000000 + cases[i].lifetimeSecs * 1000)) << cases[i].maxAge;
        EXPECT_EQ(log.count(Level::debug, kTag,
                            me() + "ssdp kestrin device " + id + ", cv=1, location=" + location +
                                ", validAgeSecs=" + std::to_string(cases[i].lifetimeSecs)),
                  1u)
            << cases[i].maxAge;
    }
    const std::string longest = "dev-" + std::to_string(std::size(cases) - 1);
    manager->learnAsset("TG", "TG", "{}", longest, DiscoveryManager::kNeverExpires);
    listener.clear();

    clockMs = 1000000 + day * 1000 - 1;
    manager->performHouseKeeping();
    EXPECT_EQ(manager->serviceCount(), std::size(cases) - 1);
    EXPECT_TRUE(listener.calls().empty());
    clockMs = 1000000 + day * 1000;
    manager->performHouseKeeping();
    EXPECT_EQ(manager->serviceCount(), 0u);
    EXPECT_EQ(listener.calls(), (Calls{{"assetUndiscovered", "TG", "{}"}}));
}

TEST_F(DiscoveryManagerTest, SsdpDeviceIsHandedOnOnlyFromItsOwnAddress)
{
    startBare();
    struct Case
    {
        const char* sender;
        const char* location;
        bool kept;
    };
    const Case cases[] = {
        {"127.0.0.1", "http://127.0.0.2:9/core.json", false},
        {"127.0.0.1", "http://localhost:9/core.json", false},
        {"10.1.1.1", "https://10.1.1.2/core.json", false},
        // Kept: its fetch starts, so it stays on this host (nothing listens
        // on port 9) rather than reaching a network the test does not own.
        {"127.0.0.1", "https://127.0.0.1:9/core.json", true},
    };
    uint64_t ignored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const size_t before = manager->serviceCount();
        receive(notify(std::string("dev-") + c.location, 3, c.location), c.sender);
        EXPECT_EQ(manager->serviceCount(), before + (c.kept ? 1 : 0));
        ignored += c.kept ? 0 : 1;
        EXPECT_EQ(manager->statistics().foreignLocationsIgnored, ignored);
    }
    EXPECT_EQ(log.countContaining(kTag, "away from its sender; ignored"), 3u);
    EXPECT_EQ(log.countContaining(kTag, "platformServiceDiscovered"), 1u);
}

TEST_F(DiscoveryManagerTest, SsdpBeforeStartIsKeptButNotHandedOn)
{
    receive(notify("dev-1", 2, "http://127.0.0.1:9/core.json"));
    EXPECT_EQ(manager->serviceCount(), 1u);
    EXPECT_EQ(log.countContaining(kTag, "platformServiceDiscovered"), 0u);
    EXPECT_EQ(DiscoveryManager::activeFetchCount(), 0u);
}

TEST_F(DiscoveryManagerTest, SsdpDeviceHeardWhileStoppedIsFetchedOnceStarted)
{
    // A NOTIFY still queued when discovery stopped is handled after the stop.
    startBare();
    manager->stop();
    const std::string location = "http://127.0.0.1:9/core.json";
    receive(notify("dev-1", 2, location));
    ASSERT_EQ(manager->serviceCount(), 1u);
    // Started again, the device's next NOTIFY, with the same version, is
    // handed on and fetched.
    startBare();
    receive(notify("dev-1", 2, location));
    EXPECT_EQ(manager->serviceCount(), 1u);
    EXPECT_EQ(log.countContaining(kTag, "} platformServiceDiscovered dev-1, "), 1u);
    EXPECT_EQ(DiscoveryManager::activeFetchCount() + DiscoveryManager::finishedFetchCount(), 1u);
}

// A device repeats its NOTIFY with the same version until its configuration
// changes.  When the fetch of its document fails (its web server not up yet,
// a refused request, an empty answer) the device is forgotten, so that the
// next repeat fetches again; a document that arrived keeps the device, whose
// repeats then only refresh it.
TEST_F(DiscoveryManagerTest, SsdpDeviceWhoseFetchFailedIsFetchedAgain)
{
    startBare();
    struct Case
    {
        const char* id;
        int status;
        const char* body;
        bool kept;
    } cases[] = {
        {"dev-404", 404, "missing", false},
        {"dev-empty", 200, "", false},
        {"dev-served", 200, R"({"thingInfo":{"id":"dev-served"},"talkGroups":[]})", true},
    };
    auto fetchesDone = [] { return NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string handOff = std::string("} platformServiceDiscovered ") + c.id + ", ";
        DiscoveryTest::Device device({{"/core.json", c.status, c.body}}, c.kept ? 1 : 2, false);
        ASSERT_GT(device.port(), 0);
        const std::string location = "http://127.0.0.1:" + std::to_string(device.port()) + "/core.json";
        receive(notify(c.id, 3, location));
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(manager->services().count(c.id), c.kept ? 1u : 0u);
        EXPECT_EQ(log.count(Level::warning, kTag,
                            me() + "ssdp kestrin device " + c.id +
                                " could not be fetched; its next announcement tries again"),
                  c.kept ? 0u : 1u);

        receive(notify(c.id, 3, location));
        ASSERT_TRUE(fetchesDone());
        EXPECT_EQ(log.countContaining(kTag, handOff), c.kept ? 1u : 2u);
        EXPECT_EQ(device.requests().size(), c.kept ? 1u : 2u);
    }
    EXPECT_EQ(log.count(Level::error, kTag, "kestrin interrogation failed"), 4u);
}

// A device that raises its version while its previous document is still on
// the way (a slow web server, a busy device): the new version's NOTIFY took
// the old version's talk groups away before they had come, so the old
// document, arriving last, would bring back talk groups the device no longer
// lists, kept for as long as it announces.  It is dropped at its completion.
TEST_F(DiscoveryManagerTest, ADocumentOfAVersionSupersededWhileFetchedIsDropped)
{
    startBare();
    const std::string doc5 = R"({"thingInfo":{"id":"dev-r"},"talkGroups":[{"type":1,"id":"A"},{"type":1,"id":"B"}]})";
    const std::string doc6 = R"({"thingInfo":{"id":"dev-r"},"talkGroups":[{"type":1,"id":"A"}]})";
    TestSupport::TempDir folder;
    const std::string go = folder.file("go");
    DiscoveryTest::Device slow({{"/v5.json", 200, doc5}}, 1, false, 0, go);
    DiscoveryTest::Device quick({{"/v6.json", 200, doc6}}, 1, false);
    ASSERT_GT(slow.port(), 0);
    ASSERT_GT(quick.port(), 0);
    receive(notify("dev-r", 5, "http://127.0.0.1:" + std::to_string(slow.port()) + "/v5.json"));
    receive(notify("dev-r", 6, "http://127.0.0.1:" + std::to_string(quick.port()) + "/v6.json"));
    ASSERT_TRUE(NetTest::eventually([&] { return DiscoveryManager::activeFetchCount() == 1; }));
    TestSupport::writeFile(go, "");
    ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
    EXPECT_EQ(slow.requests(), std::vector<std::string>{"GET /v5.json HTTP/1.1"});

    // What the engine hands back, in the order it came.
    const Calls forwarded = listener.calls();
    EXPECT_EQ(forwarded, (Calls{{"kestrin", doc6, ""}}));
    for (const std::vector<std::string>& call : forwarded) {
        mainQ.submitAndWait("document", [&] { manager->processKestrinConfiguration(call[1].c_str()); });
    }
    const auto assets = manager->assets();
    EXPECT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets.count("A"), 1u);
    EXPECT_EQ(log.count(Level::warning, kTag,
                        me() + "ssdp kestrin device dev-r: the document of version 5 came after version 6; dropped"),
              1u);
}

// The same race one step later: the old version's document was handed to
// the engine before the newer NOTIFY ran, and the engine's task that enters
// it runs after that NOTIFY (behind it on the main queue).  The NOTIFY took
// away talk groups that had not come yet, so the old document must not be
// entered either, whether the newer one is still being fetched or was handed
// on too.  The test plays the engine: it runs each forwarded document on the
// main queue in the order the engine would.  A device that raised its
// version without changing its document loses nothing.
TEST_F(DiscoveryManagerTest, ADocumentForwardedBeforeANewerNotifyRanIsNotEntered)
{
    startBare();
    struct Case
    {
        const char* name;
        bool sameText;        // both versions serve the same document
        bool newerForwarded;  // the newer document was forwarded before the older one is entered
        std::vector<std::string> assets;
        size_t droppedLines;
    } cases[] = {
        {"newer still being fetched", false, false, {"A"}, 1},
        {"newer forwarded too", false, true, {"A"}, 1},
        {"same text, newer still being fetched", true, false, {"A", "B"}, 1},
        {"same text, newer forwarded too", true, true, {"A", "B"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->stop();
        ASSERT_TRUE(manager->start());
        listener.clear();
        log.clear();
        const std::string doc5 =
            R"({"thingInfo":{"id":"dev-w"},"talkGroups":[{"type":1,"id":"A"},{"type":1,"id":"B"}]})";
        const std::string doc6 = c.sameText ? doc5 : R"({"thingInfo":{"id":"dev-w"},"talkGroups":[{"type":1,"id":"A"}]})";
        TestSupport::TempDir folder;
        const std::string go = folder.file("go");
        DiscoveryTest::Device older({{"/v5.json", 200, doc5}}, 1, false);
        DiscoveryTest::Device newer({{"/v6.json", 200, doc6}}, 1, false, 0, c.newerForwarded ? "" : go);
        ASSERT_GT(older.port(), 0);
        ASSERT_GT(newer.port(), 0);

        receive(notify("dev-w", 5, "http://127.0.0.1:" + std::to_string(older.port()) + "/v5.json"));
        ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
        // Handed to the engine, whose task for it now waits behind the NOTIFY.
        ASSERT_EQ(listener.calls(), (Calls{{"kestrin", doc5, ""}}));
        receive(notify("dev-w", 6, "http://127.0.0.1:" + std::to_string(newer.port()) + "/v6.json"));
        if (c.newerForwarded) {
            ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
        }
        mainQ.submitAndWait("document", [&] { manager->processKestrinConfiguration(doc5.c_str()); });
        if (!c.newerForwarded) {
            TestSupport::writeFile(go, "");
            ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
        }
        Calls forwarded;
        for (const std::vector<std::string>& call : listener.calls()) {
            if (call[0] == "kestrin") {
                forwarded.push_back(call);
            }
        }
        EXPECT_EQ(forwarded, (Calls{{"kestrin", doc5, ""}, {"kestrin", doc6, ""}}));
        mainQ.submitAndWait("document", [&] { manager->processKestrinConfiguration(doc6.c_str()); });

        std::vector<std::string> keys;
        for (const auto& [key, entry] : manager->assets()) {
            keys.push_back(key);
            EXPECT_EQ(entry.hostingServiceId, "dev-w");
        }
        EXPECT_EQ(keys, c.assets);
        EXPECT_EQ(log.count(Level::warning, kTag,
                            me() + "ssdp kestrin device dev-w: the document of version 5 came after version 6; dropped"),
                  c.droppedLines);
    }
}

TEST_F(DiscoveryManagerTest, HousekeepingAgesServicesAssetsAndGroups)
{
    Peer::addService(*manager, "dev-a", 1000);
    Peer::addService(*manager, "dev-b", 5000);
    manager->learnAsset("a1", "G-A1", "{1}", "DEV-A", DiscoveryManager::kNeverExpires);
    manager->learnAsset("a2", "G-A2", "{2}", "", 1000);
    manager->learnAsset("a3", "G-A3", "{3}", "", DiscoveryManager::kNeverExpires);
    manager->learnAsset("a4", "G-A4", "{4}", "", 1001);
    Peer::addGroup(*manager, "G1", 999);
    Peer::addGroup(*manager, "G2", 2000);
    listener.clear();

    clockMs = 1000;
    manager->performHouseKeeping();
    EXPECT_EQ(listener.calls(), (Calls{{"assetUndiscovered", "G-A1", "{1}"},
                                       {"assetUndiscovered", "G-A2", "{2}"},
                                       {"groupUndiscovered", "G1", "{\"id\":\"G1\"}"}}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "service 'dev-a' has disappeared (diff=0)",
                              "asset 'a1' has removed due to it's hosting service being removed",
                              "asset 'a2' has disappeared (diff=0)",
                              "group 'G1' has disappeared (diff=-1)",
                          }));
    EXPECT_EQ(manager->serviceCount(), 1u);
    EXPECT_EQ(manager->assetCount(), 2u);
    EXPECT_EQ(manager->discoveredGroupCount(), 1u);

    // An asset that never ages outlives any clock.
    clockMs = int64_t(1) << 62;
    listener.clear();
    manager->performHouseKeeping();
    EXPECT_EQ(listener.calls(), (Calls{{"assetUndiscovered", "G-A4", "{4}"},
                                       {"groupUndiscovered", "G2", "{\"id\":\"G2\"}"}}));
    EXPECT_EQ(manager->serviceCount(), 0u);
    EXPECT_EQ(manager->assets().count("a3"), 1u);
    EXPECT_EQ(manager->housekeepingPasses(), 2u);
}

// A Kestrin talk group lives with its hosting service while that service
// is known; one that no live service hosts (a device that changed its id, a
// forged document) ages out like a gateway instead of holding its place in
// the table until stop.
TEST_F(DiscoveryManagerTest, KestrinTalkGroupsLiveWithTheirServiceOrAgeOut)
{
    startBare();
    auto document = [](const std::string& device, const std::string& group) {
        return R"({"thingInfo":{"id":")" + device + R"("},"talkGroups":[{"type":1,"id":")" + group + R"("}]})";
    };
    Peer::addService(*manager, "Dev-Ssdp", DiscoveryManager::kNeverExpires);
    manager->platformServiceDiscovered(
        "dev-host", R"({"id":"dev-host","type":"_hcxkestrincore._tcp","uri":"http://127.0.0.1:9/core.json"})");
    manager->processKestrinConfiguration(document("dev-ssdp", "G1").c_str());
    manager->processKestrinConfiguration(document("DEV-HOST", "G2").c_str());
    manager->processKestrinConfiguration(document("dev-renamed", "G3").c_str());
    auto assets = manager->assets();
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_EQ(assets.at("G1").expiresAt, DiscoveryManager::kNeverExpires);
    EXPECT_EQ(assets.at("G2").expiresAt, DiscoveryManager::kNeverExpires);
    EXPECT_EQ(assets.at("G3").expiresAt, 1000000u + 30000u);

    // Each document that lists it again moves its lifetime on.
    clockMs = 1020000;
    manager->processKestrinConfiguration(document("dev-renamed", "G3").c_str());
    listener.clear();
    clockMs = 1050000 - 1;
    manager->performHouseKeeping();
    EXPECT_TRUE(listener.calls().empty());
    clockMs = 1050000;
    manager->performHouseKeeping();
    EXPECT_EQ(listener.calls(), (Calls{{"assetUndiscovered", "G3", assets.at("G3").reportJson}}));
    EXPECT_EQ(log.count(Level::warning, kTag, "asset 'G3' has disappeared (diff=0)"), 1u);

    clockMs = int64_t(1) << 40;
    manager->performHouseKeeping();
    EXPECT_EQ(manager->assetCount(), 2u);

    // Once the host takes its service back, a later document of it ages.
    manager->platformServiceUndiscovered("DEV-host");
    EXPECT_EQ(listener.calls().back(),
              (std::vector<std::string>{"assetUndiscovered", "G2", assets.at("G2").reportJson}));
    manager->processKestrinConfiguration(document("dev-host", "G2").c_str());
    EXPECT_EQ(manager->assets().at("G2").expiresAt, (uint64_t(1) << 40) + 30000u);
}

// The platform's browse for TrellisWare radios is ended once for each
// start that began it: the engine's stop, its clean-up and the destructor
// all stop the manager, and each repeat wrote the platform's fatal line again.
TEST_F(DiscoveryManagerTest, TheTrelliswareBrowseEndsOnceForEachStart)
{
    constexpr const char* kPlatformTag = "====CorvelInterface====";
    const std::string begin = "PlatformRequestBeginServiceDiscovery not defined for this platform";
    const std::string end = "PlatformRequestEndServiceDiscovery not defined for this platform";
    ConfigurationObjects::DiscoveryConfiguration c;
    c.trellisware.enabled = true;
    c.trellisware.security.certificate = "cert";
    ASSERT_TRUE(manager->configure(&c));
    // Configured, never started: nothing to end.
    manager->stop();
    EXPECT_EQ(log.count(Level::fatal, kPlatformTag, end), 0u);

    struct Step
    {
        bool start;
        size_t begins;
        size_t ends;
    } steps[] = {{true, 1, 0}, {false, 1, 1}, {false, 1, 1}, {true, 2, 1}, {true, 2, 1}, {false, 2, 2}};
    for (const Step& step : steps) {
        if (step.start) {
            EXPECT_TRUE(manager->start());
        } else {
            manager->stop();
        }
        EXPECT_EQ(log.count(Level::fatal, kPlatformTag, begin), step.begins);
        EXPECT_EQ(log.count(Level::fatal, kPlatformTag, end), step.ends);
    }
}

TEST(DiscoveryHouseKeeping, RunsAtMostOnceInTenSeconds)
{
    struct Case
    {
        std::vector<int64_t> requestsMs;
        int runs;
    };
    const Case cases[] = {
        {{5000000, 5009999}, 1},
        {{5000000, 5010000}, 2},
        {{5000000, 5009999, 5010000}, 2},
        {{5000000, 5005000, 5010000, 5019999, 5020000}, 3},
        {{10000}, 1},  // the first request after start (nothing ran: 0)
    };
    for (const Case& c : cases) {
        int64_t last = 0;
        int runs = 0;
        for (int64_t now : c.requestsMs) {
            if (DiscoveryManager::houseKeepingDue(now, last)) {
                last = now;
                ++runs;
            }
        }
        EXPECT_EQ(runs, c.runs) << c.requestsMs.back();
    }
}

TEST_F(DiscoveryManagerTest, StopReportsAssetsAndGroupsAndForgetsTheRest)
{
    startBare();
    manager->learnAsset("b", "G-B", "{b}", "dev", DiscoveryManager::kNeverExpires);
    manager->learnAsset("a", "G-A", "{a}", "", 5000);
    Peer::addGroup(*manager, "G2", DiscoveryManager::kNeverExpires);
    Peer::addGroup(*manager, "G1", 5000);
    Peer::addAdvert(*manager, "mine");
    Peer::addService(*manager, "dev", 5000);
    listener.clear();

    manager->stop();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_EQ(listener.calls(), (Calls{{"assetUndiscovered", "G-A", "{a}"},
                                       {"assetUndiscovered", "G-B", "{b}"},
                                       {"groupUndiscovered", "G1", "{\"id\":\"G1\"}"},
                                       {"groupUndiscovered", "G2", "{\"id\":\"G2\"}"}}));
    EXPECT_EQ(manager->assetCount() + manager->discoveredGroupCount() + manager->advertisedGroupCount() +
                  manager->serviceCount(),
              0u);
    // A second stop has nothing left to report; a new start runs again.
    manager->stop();
    EXPECT_EQ(listener.calls().size(), 4u);
    EXPECT_TRUE(manager->start());
    EXPECT_TRUE(manager->isRunning());
}

TEST_F(DiscoveryManagerTest, FullMapsDropNewEntriesButRefreshKnownOnes)
{
    startBare();
    const std::string location = "http://127.0.0.1:9/core.json";
    // Only the map's own adds are counted: the hand-offs of the devices are
    // not this test's subject, so discovery runs stopped.
    manager->stop();
    struct Map
    {
        const char* what;
        std::function<void(int)> add;
        std::function<size_t()> size;
        std::function<uint64_t()> dropped;
        std::function<uint64_t(int)> expiry;
    };
    const Map maps[] = {
        {"service", [&](int i) { receive(notify("dev-" + std::to_string(i), 1, location)); },
         [&] { return manager->serviceCount(); }, [&] { return manager->statistics().servicesDropped; },
         [&](int i) { return manager->services()["dev-" + std::to_string(i)].expiresAt; }},
        {"asset",
         [&](int i) {
             manager->learnAsset("asset-" + std::to_string(i), "G", "{}", "", uint64_t(clockMs.load()) + 900000);
         },
         [&] { return manager->assetCount(); }, [&] { return manager->statistics().assetsDropped; },
         [&](int i) { return manager->assets()["asset-" + std::to_string(i)].expiresAt; }},
    };
    for (const Map& map : maps) {
        SCOPED_TRACE(map.what);
        clockMs = 1000000;
        for (size_t i = 0; i < DiscoveryManager::kMaxEntriesPerMap; ++i) {
            map.add(static_cast<int>(i));
        }
        ASSERT_EQ(map.size(), DiscoveryManager::kMaxEntriesPerMap);
        const std::string full = std::string(" ") + map.what + " table is full (1024 entries)";
        const size_t warningsBefore = log.countContaining(kTag, full);
        map.add(5000);
        map.add(5001);
        EXPECT_EQ(map.size(), DiscoveryManager::kMaxEntriesPerMap);
        EXPECT_EQ(map.dropped(), 2u);
        EXPECT_EQ(log.countContaining(kTag, full), warningsBefore + 1);
        // A known entry still refreshes.
        clockMs = 1000000 + 59999;
        map.add(17);
        EXPECT_EQ(map.expiry(17), uint64_t(1000000 + 59999 + 900000));
        map.add(5002);
        EXPECT_EQ(log.countContaining(kTag, full), warningsBefore + 1);
        clockMs = 1000000 + 60000 + 60000;
        map.add(5003);
        EXPECT_EQ(map.dropped(), 4u);
        EXPECT_EQ(log.countContaining(kTag, full), warningsBefore + 2);
    }
    // Dropped assets were reported to nobody.
    size_t discovered = 0;
    for (const auto& call : listener.calls()) {
        discovered += call[0] == "assetDiscovered" ? 1 : 0;
    }
    EXPECT_EQ(discovered, DiscoveryManager::kMaxEntriesPerMap);
}

// A plain TCP server that accepts when asked: a fetch to it either waits for
// an answer that never comes or sees its connection closed at once.
class SilentServer
{
public:
    SilentServer() { _fd = TestSupport::bindLoopbackTcp(8, _port); }
    ~SilentServer()
    {
        for (int fd : _accepted) {
            ::close(fd);
        }
        ::close(_fd);
    }
    int port() const { return _port; }
    int accept()
    {
        const int fd = ::accept(_fd, nullptr, nullptr);
        _accepted.push_back(fd);
        return fd;
    }

private:
    int _fd = -1;
    int _port = 0;
    std::vector<int> _accepted;
};

std::string kestrinService(const std::string& id, int port)
{
    return std::string(R"({"id":")") + id + R"(","type":"_hcxkestrincore._tcp","address":{"address":"127.0.0.1",)" +
           R"("port":)" + std::to_string(port) + R"(},"uri":"/core.json","configurationVersion":1})";
}

TEST_F(DiscoveryManagerTest, StopEndsAndJoinsEveryFetch)
{
    startBare();
    SilentServer closing;
    SilentServer silent;
    manager->platformServiceDiscovered("closing", kestrinService("closing", closing.port()).c_str());
    ::close(closing.accept());
    ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::finishedFetchCount() == 1; }));
    manager->platformServiceDiscovered("silent", kestrinService("silent", silent.port()).c_str());
    const int held = silent.accept();
    ASSERT_EQ(DiscoveryManager::activeFetchCount(), 1u);

    // No housekeeping: stop alone ends the waiting fetch, joins both threads
    // and deletes both fetches.
    manager->stop();
    EXPECT_EQ(DiscoveryManager::activeFetchCount(), 0u);
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 0u);
    // A thread the stop joined leaves the kernel's list a moment after the
    // join.
    NetTest::eventually([] { return threadsNamed("urlRetriever") == 0; });
    EXPECT_EQ(threadsNamed("urlRetriever"), 0u);
    // Past its request, the fetch's connection is closed.
    char bytes[4096];
    ssize_t got = 0;
    while ((got = ::recv(held, bytes, sizeof(bytes), MSG_DONTWAIT)) > 0) {
    }
    EXPECT_EQ(got, 0);
    // What the stopped fetch would have brought is dropped.
    for (const auto& call : listener.calls()) {
        EXPECT_NE(call[0], "kestrin");
    }
}

TEST_F(DiscoveryManagerTest, FetchesRunningAtOnceAreBounded)
{
    startBare();
    // Every fetch waits on a server that never answers, as a device
    // stepping its version with each NOTIFY would keep them.
    SilentServer silent;
    const std::string location = "http://127.0.0.1:" + std::to_string(silent.port()) + "/core.json";
    for (size_t i = 0; i < DiscoveryManager::kMaxActiveFetches; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        manager->platformServiceDiscovered(id.c_str(), kestrinService(id, silent.port()).c_str());
    }
    ASSERT_EQ(DiscoveryManager::activeFetchCount(), DiscoveryManager::kMaxActiveFetches);
    const std::string full = "} fetch table is full (64 entries)";
    ASSERT_EQ(log.countContaining(kTag, full), 0u);

    // One report more fetches nothing, and says so once a minute at most.
    manager->platformServiceDiscovered("one-more", kestrinService("one-more", silent.port()).c_str());
    EXPECT_EQ(DiscoveryManager::activeFetchCount(), DiscoveryManager::kMaxActiveFetches);
    EXPECT_EQ(manager->statistics().fetchesRefused, 1u);
    EXPECT_EQ(log.countContaining(kTag, full), 1u);
    // An SSDP device that could not be fetched is not kept, so that its
    // next NOTIFY, with the same version, is tried again.
    receive(notify("ssdp-dev", 3, location));
    EXPECT_EQ(manager->serviceCount(), 0u);
    EXPECT_EQ(manager->statistics().fetchesRefused, 2u);
    EXPECT_EQ(log.countContaining(kTag, full), 1u);

    manager->stop();
    EXPECT_EQ(DiscoveryManager::activeFetchCount(), 0u);
    startBare();
    receive(notify("ssdp-dev", 3, location));
    EXPECT_EQ(manager->serviceCount(), 1u);
    EXPECT_EQ(DiscoveryManager::activeFetchCount(), 1u);
}

TEST_F(DiscoveryManagerTest, CompletedFetchesCountUntilTheyAreDeleted)
{
    startBare();
    // A device answering at once, as often as it likes, between two
    // housekeeping runs: the completed fetches wait for housekeeping until
    // they fill the table, and then the next report deletes those whose
    // thread has left (here all of them: each is waited for).
    SilentServer closing;
    const size_t cap = DiscoveryManager::kMaxActiveFetches;
    for (size_t i = 0; i < cap + 8; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        manager->platformServiceDiscovered(id.c_str(), kestrinService(id, closing.port()).c_str());
        ::close(closing.accept());
        ASSERT_TRUE(NetTest::eventually([] { return DiscoveryManager::activeFetchCount() == 0; }));
        ASSERT_TRUE(NetTest::eventually([] { return threadsNamed("urlRetriever") == 0; }));
        EXPECT_EQ(DiscoveryManager::finishedFetchCount(), i < cap ? i + 1 : i + 1 - cap);
    }
    EXPECT_EQ(manager->statistics().fetchesRefused, 0u);
}

// Where a completed fetch's thread stops on its way out (thread-local
// clean-up runs as a thread ends): the test opens the gate.  Never
// destroyed, since a thread may still be leaving it as a test ends.
struct ExitGate
{
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::atomic<bool> reached{false};

    void close()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = false;
        reached = false;
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};

ExitGate& exitGate()
{
    static ExitGate* gate = new ExitGate();
    return *gate;
}

struct HeldAtThreadExit
{
    ~HeldAtThreadExit()
    {
        ExitGate& gate = exitGate();
        gate.reached = true;
        std::unique_lock<std::mutex> hold(gate.lock);
        gate.changed.wait(hold, [&gate] { return gate.open; });
    }
};

// Records as its base does and holds the forwarding fetch's thread at its
// exit, after the completion has run.
class ExitHoldingListener : public RecordingListener
{
public:
    void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) override
    {
        // Made as the fetch's thread first passes here; its destructor holds
        // that thread at its exit.
        [[maybe_unused]] thread_local HeldAtThreadExit held;
        RecordingListener::onForwardKestrinQueryToActiveDiscoveryManager(document);
    }
};

// A completed fetch's thread still has its way out to go (thread-local
// clean-up, the exit itself), and deleting the fetch joins it.  Housekeeping
// runs on the engine's main queue, so it deletes only fetches whose thread
// has gone: passes while a thread is held there return (a join would not)
// and leave the fetch, and the first pass after the thread is gone deletes
// it.
TEST_F(DiscoveryManagerTest, HousekeepingNeverWaitsForAFetchThreadOnItsWayOut)
{
    startBare();
    exitGate().close();
    ExitHoldingListener holding;
    manager->setListener(&holding);
    struct Opener
    {
        ~Opener() { exitGate().release(); }
    } opener;
    SilentServer device;
    manager->platformServiceDiscovered("dev", kestrinService("dev", device.port()).c_str());
    {
        // Read the request to its end, then answer with a document.
        const int fd = device.accept();
        std::string request;
        char bytes[1024];
        ssize_t got = 0;
        while (request.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, bytes, sizeof(bytes), 0)) > 0) {
            request.append(bytes, static_cast<size_t>(got));
        }
        const std::string body = R"({"thingInfo":{"id":"dev"},"talkGroups":[]})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    }
    ASSERT_TRUE(NetTest::eventually([] { return exitGate().reached.load(); }));
    ASSERT_EQ(DiscoveryManager::activeFetchCount(), 0u);
    ASSERT_EQ(DiscoveryManager::finishedFetchCount(), 1u);
    EXPECT_EQ(holding.calls(), (Calls{{"kestrin", R"({"thingInfo":{"id":"dev"},"talkGroups":[]})", ""}}));

    for (int pass = 0; pass < 3; ++pass) {
        manager->performHouseKeeping();
    }
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 1u);
    EXPECT_EQ(threadsNamed("urlRetriever"), 1u);

    exitGate().release();
    ASSERT_TRUE(NetTest::eventually([] { return threadsNamed("urlRetriever") == 0; }));
    manager->performHouseKeeping();
    EXPECT_EQ(DiscoveryManager::finishedFetchCount(), 0u);
    manager->setListener(&listener);
}

// The five sockets on the namespace's loop-back interface.
class DiscoverySocketsTest : public DiscoveryManagerTest
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!NetTest::enterPrivateNetwork(why)) {
            GTEST_SKIP() << "needs a private network namespace (root): " << why;
        }
        DiscoveryManagerTest::SetUp();
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            DiscoveryManagerTest::TearDown();
        }
    }

    static ConfigurationObjects::DiscoveryConfiguration everySocket(const char* sapInterface)
    {
        ConfigurationObjects::DiscoveryConfiguration c;
        c.kestrin.enabled = true;
        c.kestrin.interfaceName = "lo";
        c.kestrin.security.certificate = "cert";
        c.kestrin.security.key = "key";
        c.ssdp.enabled = true;
        c.ssdp.interfaceName = "lo";
        // The SSDP default: the same address and port as KestrinBC, which
        // address reuse lets both bind.
        c.ssdp.address.address = "255.255.255.255";
        c.ssdp.address.port = 1900;
        c.sap.enabled = true;
        c.sap.interfaceName = sapInterface;
        c.sap.address.address = "224.2.127.254";
        c.sap.address.port = 9875;
        c.cistech.enabled = true;
        c.cistech.interfaceName = "lo";
        c.cistech.address.address = "239.192.0.9";
        c.cistech.address.port = 5000;
        return c;
    }

    // The connections that logged their start, in order.
    std::vector<std::string> socketStarts()
    {
        std::vector<std::string> tags;
        for (const auto& line : log.lines()) {
            if (line.text.rfind("starting rx=", 0) == 0) {
                tags.push_back(line.tag);
            }
        }
        return tags;
    }
};

TEST_F(DiscoverySocketsTest, SocketsOpenInOrderAndASecondStartOpensNothing)
{
    const auto configuration = everySocket("lo");
    ASSERT_TRUE(manager->configure(&configuration));
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(manager->openSocketNames(),
              (std::vector<std::string>{"KestrinMC", "KestrinBC", "SSDP", "SAP/SDP", "CISTECH"}));
    const auto starts = socketStarts();
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_NE(starts[0].find("KestrinMC"), std::string::npos);
    EXPECT_NE(starts[4].find("CISTECH"), std::string::npos);
    EXPECT_EQ(log.texts(Level::info, kTag),
              (std::vector<std::string>{"discovering via kestrin", "discovering on ssdp", "discovering on sap",
                                        "discovering for cistech gv1", "trellisware discovery has been disabled"}));

    ASSERT_TRUE(NetTest::eventually(
        [&] { return log.countContaining(kTag, "packet receiver is connected") == 5; }));

    EXPECT_TRUE(manager->start());
    EXPECT_EQ(socketStarts().size(), 5u);
    EXPECT_EQ(log.texts(Level::info, kTag).size(), 5u);

    manager->stop();
    EXPECT_TRUE(manager->openSocketNames().empty());
    // The configuration stays: a new start opens the same sockets.
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(manager->openSocketNames().size(), 5u);
}

TEST_F(DiscoverySocketsTest, ASocketThatCannotStartUndoesTheOnesBefore)
{
    const auto configuration = everySocket("nosuch0");
    ASSERT_TRUE(manager->configure(&configuration));
    EXPECT_FALSE(manager->start());
    EXPECT_FALSE(manager->isRunning());
    EXPECT_TRUE(manager->openSocketNames().empty());
    EXPECT_EQ(socketStarts().size(), 3u) << "KestrinMC, KestrinBC and SSDP ran before";
    EXPECT_EQ(log.texts(Level::error, kTag),
              (std::vector<std::string>{"{" + pointerText(manager) +
                                            "} network interface 'nosuch0' does not exist",
                                        "failed to start udp socket connection for sap"}));
    EXPECT_EQ(log.count(Level::info, kTag, "discovering for cistech gv1"), 0u);
}

} // namespace
