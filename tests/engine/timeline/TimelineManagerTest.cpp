// The timeline manager: the memory quota, timelines per group, the signing
// warnings, grooming by age, count and disk space with its reports, the
// rebuild of timeline_events from the files, ephemeral stores and the stop
// that waits for queued saves.

#include "engine/timeline/TimelineManager.hpp"

#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"

#include "tests/engine/timeline/TimelineTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "runtime/utils/Time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

namespace
{

using TimelineTest::RecordingNotifier;
using TimelineTest::sqliteTool;
using TimelineTest::waitFor;

class TimelineManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("sqlite3");
        _databasePath = _dir.file("engine.sqlite");
        TimelineTest::openDatabase(_databasePath, _db);
        _slowIo.start(0);
        _policy.storageRoot = _dir.file("timelines");
        _policy.disableSigningAndVerification = true;
    }
    void TearDown() override
    {
        _manager.reset();
        _slowIo.stop();
        sqlite3_close(_db);
    }

    TimelineManager& manager(bool maintenance = false)
    {
        _manager = std::make_unique<TimelineManager>();
        _manager->setSlowIo(&_slowIo);
        _manager->setThisNodeId("{node}");
        _manager->setNotifier(&_notifier);
        _manager->setDatabaseChangedHandler([this] { ++_changes; });
        EXPECT_TRUE(_manager->configure(&_policy, _db, maintenance));
        EXPECT_TRUE(_manager->initializeStorage());
        return *_manager;
    }

    // An event file of the group with this age, size and (optionally) JSON.
    std::string eventFile(const std::string& group, const std::string& id, int64_t ageSecs, size_t size = 10,
                          const std::string& text = "")
    {
        const std::string folder = _policy.storageRoot + "/" + group;
        TestSupport::runCommand("mkdir -p '" + folder + "'");
        const std::string path = folder + "/" + id + ".json";
        TestSupport::writeFile(path, text.empty() ? std::string(size, 'x') : text);
        struct utimbuf times = {};
        times.actime = times.modtime = std::time(nullptr) - ageSecs;
        ::utime(path.c_str(), &times);
        return path;
    }

    void groomNow()
    {
        _manager->groom();
        ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    }

    std::vector<std::string> groomedIds(const std::string& group)
    {
        std::vector<std::string> ids;
        for (const auto& entry : _notifier.entries()) {
            if (entry.kind == "groomed" && entry.groupId == group) {
                const nlohmann::json report = nlohmann::json::parse(entry.json);
                for (const auto& id : report["events"]) {
                    ids.push_back(id.get<std::string>());
                }
            }
        }
        return ids;
    }

    static bool exists(const std::string& path)
    {
        struct stat status = {};
        return ::stat(path.c_str(), &status) == 0;
    }

    TestSupport::TempDir _dir;
    std::string _databasePath;
    sqlite3* _db = nullptr;
    TaskExecutor _slowIo{"slowIo"};
    RecordingNotifier _notifier;
    ConfigurationObjects::EnginePolicyTimelines _policy;
    std::unique_ptr<TimelineManager> _manager;
    std::atomic<int> _changes{0};
};

TEST_F(TimelineManagerTest, TheQuotaGrantsWhatIsLeftAndClampsOverRelease)
{
    CapturingLogger log;
    _policy.maxMemMb = 1;
    TimelineManager& m = manager();
    EXPECT_EQ(0u, m.allocateQuotaBytes(0));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager", "request for 0 bytes!!"));
    EXPECT_EQ(600000u, m.allocateQuotaBytes(600000));
    EXPECT_EQ(400000u, m.allocateQuotaBytes(600000));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                            "allocateQuotaBytes had a request for 600000 bytes but we're low on available space - "
                            "400000 returned"));
    EXPECT_EQ(0u, m.allocateQuotaBytes(600000));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "allocateQuotaBytes had a request for 600000 bytes but we're out of available space - 0 "
                            "returned"));
    m.releaseQuotaBytes(1200000);
    EXPECT_EQ(0u, m.usedMemoryBytes());
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "releaseQuotaBytes of 1200000 results in negative use count"));
    EXPECT_EQ(500u, m.allocateQuotaBytes(500));
    EXPECT_TRUE(m.configure(&_policy, _db, false));
    EXPECT_EQ(0u, m.usedMemoryBytes());
}

TEST_F(TimelineManagerTest, OneTimelinePerGroupUntilReleased)
{
    TimelineManager& m = manager();
    Timeline* first = m.getTimeline("{g1}", "one");
    Timeline* again = m.getTimeline("{g1}", "one");
    EXPECT_EQ(first, again);
    EXPECT_EQ(3, first->getReferenceCount());
    EXPECT_EQ(_policy.storageRoot + "/{g1}", first->groupDirectory());
    TimelineEvent* open = first->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    m.releaseTimeline("{nobody}");
    m.releaseTimeline("{g1}");
    // The open event was saved as the timeline went.
    ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    EXPECT_EQ("1", sqliteTool(_databasePath, "SELECT in_progress FROM timeline_events WHERE event_id = '" + open->id +
                                                 "';"));
    Timeline* fresh = m.getTimeline("{g1}", "one");
    EXPECT_NE(first, fresh);
    first->release();
    again->release();
    fresh->release();
}

TEST_F(TimelineManagerTest, SigningWarnings)
{
    struct Case
    {
        bool disabled;
        const char* certificate;
        const char* key;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {true, "c", "k",
         {"timeline has been prevented from performing tamper-proof signing and verification operations"}},
        {false, "c", "", {"timeline will not be able to perform tamper-proofing signing operations"}},
        {false, "", "k",
         {"timeline will not be able to perform tamper-proofing signing operations",
          "timeline will not be able to perform tamper-proofing verification operations"}},
        {false, "c", "k", {}},
    };
    for (const Case& c : cases) {
        CapturingLogger log;
        _policy.disableSigningAndVerification = c.disabled;
        _policy.security.certificate = c.certificate;
        _policy.security.key = c.key;
        Timeline* timeline = manager().getTimeline("{g}", "g");
        EXPECT_EQ(c.warnings, log.texts(ILogger::Level::warning, "TimelineManager"));
        EXPECT_EQ(c.disabled ? "" : c.certificate, timeline->certificatePem());
        timeline->release();
        _manager.reset();
    }
}

TEST_F(TimelineManagerTest, GroomingByAgeCountAndDiskSpace)
{
    _policy.maxEventAgeSecs = 60;
    _policy.maxEvents = 3;
    TimelineManager& m = manager();
    const std::string oldest = eventFile("{a}", "{e1}", 60);   // age equal to the limit: goes
    // Well below the limit: a second ticking over between writing the file
    // and grooming must not age it out.
    const std::string young = eventFile("{a}", "{e2}", 55);    // stays by age
    eventFile("{a}", "{e3}", 30);
    eventFile("{b}", "{e4}", 20);
    eventFile("{b}", "{e5}", 10);
    eventFile("{b}", "{e6}", 5);
    groomNow();
    // By age: e1; by count (5 left, max 3): e2 and e3, the oldest.
    EXPECT_EQ(std::vector<std::string>({"{e1}", "{e2}", "{e3}"}), groomedIds("{a}"));
    EXPECT_TRUE(groomedIds("{b}").empty());
    EXPECT_FALSE(exists(oldest));
    EXPECT_FALSE(exists(young));
    // The group directory whose last file went is removed.
    EXPECT_FALSE(exists(_policy.storageRoot + "/{a}"));
    EXPECT_TRUE(exists(_policy.storageRoot + "/{b}"));

    // Disk: keep at most 1 MB of 1.5 MB; the oldest file goes.
    TestSupport::runCommand("rm -rf '" + _policy.storageRoot + "/{b}'");
    _policy.maxEvents = 1000;
    _policy.maxDiskMb = 1;
    m.configure(&_policy, _db, false);
    eventFile("{c}", "{big1}", 40, 500000);
    eventFile("{c}", "{big2}", 30, 500000);
    eventFile("{c}", "{big3}", 20, 500000);
    groomNow();
    EXPECT_EQ(std::vector<std::string>({"{big1}"}), groomedIds("{c}"));
    EXPECT_TRUE(exists(_policy.storageRoot + "/{c}/{big2}.json"));
}

TEST_F(TimelineManagerTest, GroomingSparesOpenEventsAndBatchesItsDeletes)
{
    CapturingLogger log;
    _policy.maxEvents = 1;
    TimelineManager& m = manager();
    Timeline* timeline = m.getTimeline("{g}", "g");
    TimelineEvent* open = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    ASSERT_TRUE(timeline->saveAllEvents());
    // The open event's file is the oldest of 71.
    TestSupport::writeFile(open->uri.substr(7), "{}");
    struct utimbuf times = {};
    times.actime = times.modtime = std::time(nullptr) - 1000;
    ::utime(open->uri.substr(7).c_str(), &times);
    std::vector<std::string> expected;
    for (int i = 0; i < 70; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "{%03d}", i);
        eventFile("{g}", id, 900 - i);
        expected.push_back(id);
        sqlite3_exec(_db,
                     ("INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                      "VALUES ('" + std::string(id) + "', '{g}', 3, 0, 1, 0);").c_str(),
                     nullptr, nullptr, nullptr);
    }
    groomNow();
    // 70 files go in age order (three statements: 32, 32 and 6 ids); the
    // open event stays with its warning.
    EXPECT_EQ(expected, groomedIds("{g}"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                            "event '" + open->uri.substr(7) + "' targeted for removal by count is still in progress"));
    EXPECT_EQ(1u, timeline->openEventCount());
    EXPECT_EQ("1", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    EXPECT_GT(_changes.load(), 2);
    timeline->release();
}

TEST_F(TimelineManagerTest, TheRebuildReadsEveryValidFile)
{
    CapturingLogger log;
    eventFile("{g}", "{good}", 5, 0,
              R"({"corvelEvent":{"id":"{good}","groupId":"{g}","type":3,"started":77,"ended":88,"alias":"it's"}})");
    eventFile("{g}", "{bad}", 5, 0, R"({"id":"{bad}","type":3,"started":1})");
    TestSupport::writeFile(_policy.storageRoot + "/{g}/{broken}.wav", "RIFF nonsense");
    sqlite3_exec(_db,
                 "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                 "VALUES ('stale', '{g}', 3, 0, 1, 0);",
                 nullptr, nullptr, nullptr);
    manager(/*maintenance*/ true);
    EXPECT_EQ("{good}|{g}|77|88|it's", sqliteTool(_databasePath, "SELECT event_id, group_id, ts_started, ts_ended, "
                                                                 "alias FROM timeline_events;"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "database: invalid metadata in file '" + _policy.storageRoot + "/{g}/{bad}.json'"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "database: cannot load event file '" + _policy.storageRoot + "/{g}/{broken}.wav'"));
}

TEST_F(TimelineManagerTest, AnEphemeralStoreIsEmptiedAtStartAndStop)
{
    _policy.ephemeral = true;
    eventFile("{g}", "{e}", 1);
    TimelineManager& m = manager();
    EXPECT_FALSE(exists(_policy.storageRoot));
    Timeline* timeline = m.getTimeline("{g}", "g");
    TimelineEvent* event = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    event->end();
    ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    EXPECT_EQ("1", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    timeline->release();
    m.releaseTimeline("{g}");
    EXPECT_TRUE(m.stop());
    EXPECT_FALSE(exists(_policy.storageRoot));
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
}

TEST_F(TimelineManagerTest, StopWaitsForQueuedSaves)
{
    TimelineManager& m = manager();
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    // A slow save ahead in the queue.
    _slowIo.submit("save", [&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ran = true;
    });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        release = true;
    });
    EXPECT_TRUE(m.stop());
    EXPECT_TRUE(ran.load());
    releaser.join();
}

TEST_F(TimelineManagerTest, HousekeepingPostsGroomingOncePerInterval)
{
    // The first pass is due once the steady clock reads the interval.
    const int64_t upSecs = Utils::steadyNowMs() / 1000;
    if (upSecs < 10) {
        GTEST_SKIP() << "the steady clock is too young";
    }
    _policy.groomingIntervalSecs = upSecs / 2;
    TimelineManager& m = manager();
    eventFile("{g}", "{old}", 100000000);
    _policy.maxEventAgeSecs = 60;
    m.configure(&_policy, _db, false);
    for (int i = 0; i < 5; ++i) {
        m.performHousekeeping();
    }
    ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    EXPECT_EQ(1u, groomedIds("{g}").size());
    EXPECT_EQ(1u, _notifier.entries().size());
}

} // namespace
