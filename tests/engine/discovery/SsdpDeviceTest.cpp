// Kestrin devices announcing themselves over the network: a python3 announcer
// sends NOTIFY datagrams to the multicast and broadcast addresses, python3's
// http.server serves the device document, and the manager runs its real
// KestrinMC and KestrinBC sockets, all in a network namespace of the test's
// own whose loop-back carries multicast.
#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/TaskExecutor.hpp"

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

constexpr const char* kTag = DiscoveryManager::kTag;

class DocumentListener : public IDiscoveryListener
{
public:
    void onGroupAssetDiscovered(const char*, const char*) override {}
    void onGroupAssetRediscovered(const char*, const char*) override {}
    void onGroupAssetUndiscovered(const char* id, const char*) override { add(std::string("lost ") + id); }
    void onGroupDiscovered(const char*, const char*) override {}
    void onGroupRediscovered(const char*, const char*) override {}
    void onGroupUndiscovered(const char*, const char*) override {}
    void onForwardKestrinQueryToActiveDiscoveryManager(const char* document) override { add(document); }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*) override {}
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _events;
    }

private:
    void add(std::string event)
    {
        std::lock_guard<std::mutex> hold(_lock);
        _events.push_back(std::move(event));
    }
    std::mutex _lock;
    std::vector<std::string> _events;
};

// python3 -m http.server over a folder, its request log in a file.
class DocumentServer
{
public:
    explicit DocumentServer(const std::string& document)
    {
        TestSupport::writeFile(_folder.file("core.json"), document);
        const std::string command = "echo $$; exec python3 -u -m http.server 0 --bind 0.0.0.0 --directory '" +
                                    _folder.path() + "' 2>'" + _folder.file("requests") + "'";
        _pipe = ::popen(command.c_str(), "r");
        char line[512];
        if (_pipe == nullptr || std::fscanf(_pipe, "%d\n", &_pid) != 1 ||
            std::fgets(line, sizeof(line), _pipe) == nullptr) {
            return;
        }
        // "Serving HTTP on 0.0.0.0 port 43127 (http://0.0.0.0:43127/) ..."
        const char* port = std::strstr(line, " port ");
        _port = port != nullptr ? std::atoi(port + 6) : 0;
    }
    ~DocumentServer()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
        }
        if (_pipe != nullptr) {
            ::pclose(_pipe);
        }
    }
    int port() const { return _port; }
    // The request lines served, e.g. "GET /core.json HTTP/1.1", with the
    // client address the server saw in front.
    std::vector<std::string> requests()
    {
        std::vector<std::string> found;
        const std::string text = TestSupport::readFile(_folder.file("requests"));
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            const size_t quote = line.find('"');
            if (quote != std::string::npos) {
                found.push_back(line.substr(0, line.find(' ')) + " " +
                                line.substr(quote + 1, line.find('"', quote + 1) - quote - 1));
            }
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return found;
    }

private:
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    int _pid = 0;
    int _port = 0;
};

// One NOTIFY: the announcer leaves out every header whose field is empty.
struct Notice
{
    std::string to{};
    std::string nts = "ssdp:alive";
    std::string id{};
    std::string cv{};
    std::string location{};
    std::string maxAge{};
    std::string source = "127.0.0.1";
};

// Sends the notices in order from one announcer run (python starts slowly
// on a busy machine); 0 on success.
int announce(const std::vector<Notice>& notices)
{
    nlohmann::json list = nlohmann::json::array();
    for (const Notice& n : notices) {
        nlohmann::json item = {{"to", n.to}, {"nts", n.nts}, {"source", n.source}};
        for (const auto& [key, value] :
             {std::pair{"id", n.id}, std::pair{"cv", n.cv}, std::pair{"location", n.location},
              std::pair{"maxAge", n.maxAge}}) {
            if (!value.empty()) {
                item[key] = value;
            }
        }
        list.push_back(item);
    }
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("notices"), list.dump());
    return TestSupport::runCommand("python3 '" + TestSupport::sourceDir() +
                                   "/tests/engine/discovery/ssdp_announcer.py' \"$(cat '" + folder.file("notices") +
                                   "')\"");
}

// A multicast NOTIFY sent after the others: it travels the same socket and
// queue, so once the manager keeps it the ones before are done.  Its fetch
// finds nobody.
Notice marker(const std::string& id)
{
    return {.to = "239.255.255.250", .id = id, .cv = "1", .location = "http://127.0.0.1:9/none"};
}

class SsdpDeviceTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        mainQ.start();
        manager = new DiscoveryManager();
        manager->addRef();
        manager->setTaskExecutor(&mainQ);
        manager->setListener(&listener);
        manager->setClock([this] { return clockMs.load(); });
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.kestrin.enabled = true;
        configuration.kestrin.interfaceName = "lo";
        configuration.kestrin.security.certificate = "unused over http";
        configuration.kestrin.security.key = "unused over http";
        ASSERT_TRUE(manager->configure(&configuration));
        ASSERT_TRUE(manager->start());
        // Both sockets have joined and bound before anything is announced.
        ASSERT_TRUE(NetTest::eventually(
            [&] { return log.countContaining(kTag, "packet receiver is connected") == 2; }));
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            manager->stop();
            mainQ.submitAndWait("drain", [] {});
            manager->release();
        }
        mainQ.stop();
    }

    // Waits for the marker of a run (see marker).
    void settle(const std::string& id)
    {
        EXPECT_TRUE(NetTest::eventually([&] { return manager->services().count(id) == 1; }));
        mainQ.submitAndWait("drain", [] {});
    }

    CapturingLogger log;
    DocumentListener listener;
    TaskExecutor mainQ{"engineMainQ"};
    std::atomic<int64_t> clockMs{5000000};
    DiscoveryManager* manager = nullptr;
};

TEST_F(SsdpDeviceTest, AliveNoticesLeadToOneFetchAtTheAnnouncer)
{
    DocumentServer server(R"({"talkGroups":[]})");
    ASSERT_GT(server.port(), 0);
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/core.json";

    ASSERT_EQ(announce({{.to = "239.255.255.250", .id = "dev-1", .cv = "5", .location = location, .maxAge = "1800"},
                        {.to = "255.255.255.255", .id = "dev-1", .cv = "5", .location = location, .maxAge = "1800"},
                        marker("settle-1")}),
              0);
    settle("settle-1");
    ASSERT_TRUE(NetTest::eventually([&] { return listener.events().size() == 1; }));
    EXPECT_EQ(listener.events(), std::vector<std::string>{R"({"talkGroups":[]})"});
    EXPECT_EQ(server.requests(), std::vector<std::string>{"127.0.0.1 GET /core.json HTTP/1.1"});
    EXPECT_EQ(manager->services()["dev-1"].expiresAt, 5000000u + 1800u * 1000u);
    EXPECT_EQ(log.countContaining(kTag, "platformServiceDiscovered dev-1, "), 1u);

    // A byebye carries no location: ignored, the device stays.  Then a new
    // version: the assets of the old document go, with their warning, and
    // the document is fetched again.
    manager->learnAsset("dev-1/tg", "TG", "{}", "dev-1", DiscoveryManager::kNeverExpires);
    ASSERT_EQ(announce({{.to = "239.255.255.250", .nts = "ssdp:byebye", .id = "dev-1", .cv = "9"},
                        marker("settle-2"),
                        {.to = "255.255.255.255", .id = "dev-1", .cv = "6", .location = location}}),
              0);
    settle("settle-2");
    ASSERT_TRUE(NetTest::eventually([&] { return listener.events().size() == 3; }));
    EXPECT_EQ(listener.events()[1], "lost TG");
    EXPECT_EQ(log.count(ILogger::Level::warning, kTag,
                        "asset 'dev-1/tg' has removed due to it's hosting service being removed"),
              1u);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(manager->services()["dev-1"].service.configurationVersion, 6);
    EXPECT_EQ(manager->services()["dev-1"].expiresAt, 5000000u + 900u * 1000u);
}

TEST_F(SsdpDeviceTest, LocationsAwayFromTheAnnouncerFetchNothing)
{
    DocumentServer server(R"({"talkGroups":[]})");
    ASSERT_GT(server.port(), 0);
    const std::string port = std::to_string(server.port());
    // The server answers on every loop-back address, so each of these would
    // reach it if it were fetched.
    ASSERT_EQ(announce({
                  // a second address of the host
                  {.to = "239.255.255.250", .id = "dev-0", .cv = "1",
                   .location = "http://127.0.0.2:" + port + "/core.json"},
                  // a host name
                  {.to = "239.255.255.250", .id = "dev-1", .cv = "1",
                   .location = "http://localhost:" + port + "/core.json"},
                  // another host than the one announcing
                  {.to = "239.255.255.250", .id = "dev-2", .cv = "1",
                   .location = "http://127.0.0.1:" + port + "/core.json", .source = "127.0.0.3"},
                  marker("settle"),
              }),
              0);
    settle("settle");
    EXPECT_EQ(manager->serviceCount(), 1u) << "only the marker";
    // A multicast datagram may reach the broadcast socket as well (both
    // listen on port 1900), so each is ignored at least once.
    EXPECT_GE(manager->statistics().foreignLocationsIgnored, 3u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(listener.events().empty());
}

} // namespace
