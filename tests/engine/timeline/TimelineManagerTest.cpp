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
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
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
        if (_busyWaitMs >= 0) {
            _manager->setBusyWaitMs(_busyWaitMs);
        }
        EXPECT_TRUE(_manager->configure(&_policy, _db, maintenance));
        EXPECT_TRUE(_manager->initializeStorage());
        return *_manager;
    }

    // An event file of the group with this age, size and (optionally) JSON.
    std::string eventFile(const std::string& group, const std::string& id, int64_t ageSecs, size_t size = 10,
                          const std::string& text = "")
    {
        const std::string folder = _policy.storageRoot + "/" + group;
        Utils::makeDirectories(folder, 0755);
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

    // Rows for the ids, in one transaction (as many as a full-size store
    // holds).
    void insertRows(const std::vector<std::string>& ids, const std::string& group)
    {
        sqlite3_exec(_db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(_db,
                                                "INSERT INTO timeline_events (event_id, group_id, type, direction, "
                                                "ts_started, in_progress) VALUES (?1, ?2, 3, 0, 1, 0);",
                                                -1, &statement, nullptr));
        for (const std::string& id : ids) {
            sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 2, group.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(SQLITE_DONE, sqlite3_step(statement));
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        sqlite3_exec(_db, "COMMIT;", nullptr, nullptr, nullptr);
    }

    // What a grooming pass sent, from its statements: true when they were
    // one exclusive transaction of DELETE statements only; the number of ids
    // of each DELETE, in order.
    static bool oneTransactionOfDeletes(const std::vector<std::string>& statements, std::vector<size_t>& idsPerDelete)
    {
        idsPerDelete.clear();
        if (statements.size() < 2 || statements.front() != "BEGIN EXCLUSIVE TRANSACTION;" ||
            statements.back() != "COMMIT TRANSACTION;") {
            return false;
        }
        for (size_t i = 1; i + 1 < statements.size(); ++i) {
            const std::string& text = statements[i];
            if (text.rfind("DELETE FROM timeline_events WHERE event_id IN (", 0) != 0) {
                return false;
            }
            // Each bound id is one quoted literal in the expanded text.
            size_t quotes = 0;
            for (char c : text) {
                quotes += c == '\'' ? 1 : 0;
            }
            idsPerDelete.push_back(quotes / 2);
        }
        return true;
    }

    // The ids "{eNNNNN}" of 0 .. count - 1.
    static std::string numberedId(size_t i)
    {
        char id[32];
        std::snprintf(id, sizeof id, "{e%05zu}", i);
        return id;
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
    int64_t _busyWaitMs = -1;  // the manager's own unless set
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

// A negative disk size in the policy is no disk limit, not "keep nothing":
// age and count still groom.
TEST_F(TimelineManagerTest, ANegativeDiskSizeIsNoDiskLimit)
{
    _policy.maxDiskMb = -1;
    manager();
    const std::string first = eventFile("{g}", "{kept1}", 30, 500000);
    const std::string second = eventFile("{g}", "{kept2}", 20, 500000);
    groomNow();
    EXPECT_TRUE(groomedIds("{g}").empty());
    EXPECT_TRUE(exists(first));
    EXPECT_TRUE(exists(second));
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
    ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    TimelineTest::StatementTrace trace(_db);
    groomNow();
    std::vector<size_t> idsPerDelete;
    EXPECT_TRUE(oneTransactionOfDeletes(trace.statements(), idsPerDelete));
    EXPECT_EQ(std::vector<size_t>({32, 32, 6}), idsPerDelete);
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

// A process killed while it writes an event file leaves the new file under
// its temporary name beside the event's (the id, the extension and six
// random characters).  Nothing ever renames it, no scan counts it against
// the disk limit and it keeps its group folder: the next start takes it,
// and leaves alone what only looks like one.
TEST_F(TimelineManagerTest, AWriteCutShortByAKillLeavesNothingBehindAfterTheNextStart)
{
    const std::string guid = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
    const std::string other = "{1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
    eventFile("{g}", "{good}", 5, 0, R"({"corvelEvent":{"id":"{good}","groupId":"{g}","type":3,"started":77}})");
    const std::string g = _policy.storageRoot + "/{g}/";
    const std::string h = _policy.storageRoot + "/{h}/";
    Utils::makeDirectories(h, 0755);
    struct Case
    {
        std::string path;
        bool leftover;
    };
    const std::vector<Case> cases = {
        {g + guid + ".wav.Q7xK2a", true},   {g + other + ".json.a1B2c3", true}, {h + guid + ".wav.ZZ9zz9", true},
        {g + guid + ".wav.backup1", false}, {g + guid + ".wav.bak", false},     {g + "notes.wav.Q7xK2a", false},
        {g + guid + ".txt.Q7xK2a", false},  {g + guid + ".wav.Q7-K2a", false},
    };
    for (const Case& entry : cases) {
        TestSupport::writeFile(entry.path, "RIFF\x24\x10\x00\x00WAVEjson");
    }
    manager(/*maintenance*/ true);
    for (const Case& entry : cases) {
        EXPECT_EQ(!entry.leftover, exists(entry.path)) << entry.path;
    }
    EXPECT_TRUE(exists(g + "{good}.json"));
    EXPECT_FALSE(exists(h)) << "a folder that held only a cut-short write stays for ever";
    EXPECT_EQ("{good}", sqliteTool(_databasePath, "SELECT event_id FROM timeline_events;"));
}

// A rebuild the database's disk has no room for must leave the rows it
// found: emptying the table for good would hide every stored event from
// the host's queries while its file is still there.
TEST_F(TimelineManagerTest, ARebuildWithoutRoomKeepsTheRowsItFound)
{
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    const std::string small = _dir.file("small");
    ::mkdir(small.c_str(), 0755);
    ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k")) << std::strerror(errno);
    sqlite3_close(_db);
    _db = nullptr;
    _databasePath = small + "/engine.sqlite";
    TimelineTest::openDatabase(_databasePath, _db);
    std::vector<std::string> ids;
    const std::string longAlias(20000, 'a');
    for (size_t i = 0; i < 20; ++i) {
        ids.push_back(numberedId(i));
        eventFile("{g}", ids.back(), 0, 0,
                  nlohmann::json{{"corvelEvent", {{"id", ids.back()}, {"type", 3}, {"started", 1}, {"alias", longAlias}}}}
                      .dump());
    }
    insertRows(ids, "{g}");
    // Room for the journal of what is there, not for twenty long rows.
    const std::string filler = small + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    struct stat filled = {};
    ASSERT_EQ(0, ::stat(filler.c_str(), &filled));
    ASSERT_EQ(0, ::truncate(filler.c_str(), filled.st_size - 65536));

    manager(/*maintenance*/ true);
    EXPECT_NE(0, sqlite3_get_autocommit(_db));
    EXPECT_EQ("20", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    _manager.reset();
    sqlite3_close(_db);
    _db = nullptr;
    ::umount2(small.c_str(), MNT_DETACH);
}

// The store of the rebuild tests: three event files and two rows that
// name none of them.
class TimelineRebuildTest : public TimelineManagerTest
{
protected:
    void SetUp() override
    {
        TimelineManagerTest::SetUp();
        for (const char* id : {"{e1}", "{e2}", "{e3}"}) {
            eventFile("{g}", id, 5, 0,
                      nlohmann::json{{"corvelEvent", {{"id", id}, {"groupId", "{g}"}, {"type", 3}, {"started", 1}}}}
                          .dump());
        }
        insertRows({"stale1", "stale2"}, "{g}");
    }

    std::string rows() { return sqliteTool(_databasePath, "SELECT group_concat(event_id) FROM (SELECT event_id FROM "
                                                          "timeline_events ORDER BY event_id);"); }

    static constexpr const char* kOldRows = "stale1,stale2";
    static constexpr const char* kRebuiltRows = "{e1},{e2},{e3}";
};

// Another process holding the database (an operator's shell reading it, or
// writing) holds the rebuild at start until it lets go; the rebuild then
// runs whole.
TEST_F(TimelineRebuildTest, ARebuildWaitsForALockAnotherProcessHolds)
{
    for (const auto& holder : TimelineTest::kLockHolders) {
        SCOPED_TRACE(holder.name);
        CapturingLogger log;
        TimelineTest::OutsideTransaction shell(_databasePath, _dir.file(std::string("shell-") + holder.name),
                                               holder.begin);
        ASSERT_TRUE(shell.held());
        std::thread start([this] { manager(/*maintenance*/ true); });
        const bool waited = waitFor([&] {
            return log.count(ILogger::Level::warning, "TimelineManager",
                             "database: busy, the rebuild of timeline_events waits for up to 30000 ms") == 1;
        });
        shell.release();
        start.join();
        ASSERT_TRUE(waited);
        EXPECT_EQ(std::vector<std::string>{}, log.texts(ILogger::Level::error, "TimelineManager"));
        EXPECT_NE(0, sqlite3_get_autocommit(_db));
        EXPECT_EQ(kRebuiltRows, rows());
        EXPECT_FALSE(exists(_policy.storageRoot + "/.rebuild-owed"));
        _manager.reset();
        ASSERT_TRUE(DbUtils::exec(_db, nullptr, nullptr, "DELETE FROM timeline_events;"));
        insertRows({"stale1", "stale2"}, "{g}");
    }
}

// A rebuild that cannot begin, the lock held past its wait, leaves the table
// alone; no grooming pass rebuilds it (the host's queries would see it half
// built), the next start does, even of a clean database, and only once.
TEST_F(TimelineRebuildTest, ARebuildThatCannotBeginLeavesTheTableForTheNextStart)
{
    _busyWaitMs = 50;
    {
        CapturingLogger log;
        TimelineTest::OutsideTransaction shell(_databasePath, _dir.file("shell"), "BEGIN IMMEDIATE;");
        ASSERT_TRUE(shell.held());
        manager(/*maintenance*/ true);
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                                "database: the rebuild of timeline_events cannot begin (database is locked "
                                "[dberror=5]) - the rows stay as they are until the next start rebuilds them"));
        EXPECT_EQ(kOldRows, rows());
    }
    EXPECT_NE(0, sqlite3_get_autocommit(_db));
    EXPECT_EQ(kOldRows, rows());
    groomNow();
    EXPECT_EQ(kOldRows, rows());
    EXPECT_TRUE(groomedIds("{g}").empty());
    _manager->stop();

    CapturingLogger log;
    manager(/*maintenance*/ false);
    EXPECT_EQ(kRebuiltRows, rows());
    EXPECT_EQ(1u, log.count(ILogger::Level::info, "TimelineManager",
                            "rebuilding timeline database owed by an earlier start"));
    _manager->stop();
    insertRows({"stale1"}, "{g}");
    manager(/*maintenance*/ false);
    EXPECT_EQ(1u, log.count(ILogger::Level::info, "TimelineManager",
                            "rebuilding timeline database owed by an earlier start"));
    EXPECT_EQ("stale1,{e1},{e2},{e3}", rows());
}

// The database failing the rebuild part way, emptying refused or the
// transaction ended under it, keeps the old rows as they were, with no
// statement left to run outside the transaction, and the next start
// rebuilds.
TEST_F(TimelineRebuildTest, ARebuildFailedByTheDatabaseKeepsTheOldRows)
{
    const struct
    {
        const char* name;
        const char* trigger;
        const char* why;
    } failures[] = {
        {"the old rows cannot be deleted",
         "CREATE TRIGGER refuse BEFORE DELETE ON timeline_events BEGIN SELECT RAISE(ABORT, 'kept'); END;", "kept"},
        // The second insert, whichever file it is: the transaction ends, and
        // the old rows come back.
        {"an insert ends the transaction",
         "CREATE TRIGGER refuse BEFORE INSERT ON timeline_events WHEN (SELECT COUNT(*) FROM timeline_events) = 1 "
         "BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;",
         "undone"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        ASSERT_TRUE(DbUtils::exec(_db, nullptr, nullptr, failure.trigger));
        CapturingLogger log;
        manager(/*maintenance*/ true);
        EXPECT_NE(0, sqlite3_get_autocommit(_db));
        EXPECT_EQ(kOldRows, rows());
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                                std::string("database: rebuild not committed, the rows found stay (") + failure.why +
                                    " [dberror=19])"));
        _manager->stop();
        ASSERT_TRUE(DbUtils::exec(_db, nullptr, nullptr, "DROP TRIGGER refuse;"));
        manager(/*maintenance*/ false);
        EXPECT_EQ(kRebuiltRows, rows());
        _manager->stop();
        ASSERT_TRUE(DbUtils::exec(_db, nullptr, nullptr, "DELETE FROM timeline_events;"));
        insertRows({"stale1", "stale2"}, "{g}");
    }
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

// An interval from the policy too long to count in milliseconds never falls
// due; it is not an overflow.
TEST_F(TimelineManagerTest, AnIntervalTooLongForMillisecondsNeverFallsDue)
{
    _policy.maxEventAgeSecs = 60;
    _policy.groomingIntervalSecs = std::numeric_limits<int64_t>::max() / 10;
    TimelineManager& m = manager();
    // Old enough for a pass to take it, were one posted.
    eventFile("{g}", "{old}", 100);
    m.performHousekeeping();
    ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    EXPECT_TRUE(_notifier.entries().empty());
}

// A group id names a folder under the storage root only when it cannot lead
// out of it: any other id gets a timeline that records nothing, and says so.
TEST_F(TimelineManagerTest, AnUnsafeGroupIdGetsATimelineWithoutStorage)
{
    struct Row
    {
        std::string id;
        std::string shown;  // as the error line names it
        const char* fault;
    };
    const Row rows[] = {
        {"../x", "../x", "starts with '.'"},
        {"a/b", "a/b", "holds a path separator"},
        {"a\\b", "a\\x5Cb", "holds a path separator"},
        {".", ".", "starts with '.'"},
        {"..", "..", "starts with '.'"},
        {".h", ".h", "starts with '.'"},
        {"", "", "empty"},
        {std::string(300, 'a'), std::string(300, 'a'), "longer than 255 bytes"},
        {std::string("a\0b", 3), "a\\x00b", "holds a control byte"},
        {"line\nbreak", "line\\x0Abreak", "holds a control byte"},
        {"del\x7F", "del\\x7F", "holds a control byte"},
    };
    TimelineManager& m = manager();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        CapturingLogger log;
        Timeline* timeline = m.getTimeline(row.id, "unsafe");
        EXPECT_EQ("", timeline->groupDirectory());
        EXPECT_EQ(std::vector<std::string>({"group id '" + row.shown + "' cannot name a storage folder (" +
                                            row.fault + ") - its timeline records nothing"}),
                  log.texts(ILogger::Level::error, "TimelineManager"));
        EXPECT_EQ(nullptr, timeline->createEvent(1, TimelineEvent::kPayloadAudio, 2, 1000000));
        EXPECT_EQ(nullptr, timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0));
        timeline->release();
        m.releaseTimeline(row.id);
    }
    // Nothing was written anywhere: not even the root was made.
    std::string listing;
    TestSupport::runCommand("cd '" + _dir.path() + "' && find . -mindepth 1 | sort", &listing);
    EXPECT_EQ("./engine.sqlite", TestSupport::trim(listing));

    // Ids that only look odd are folder names like any other; 255 bytes fit.
    for (const std::string& id : {std::string("{g}"), std::string("a..b"), std::string("x.json"),
                                 std::string(255, 'b')}) {
        Timeline* timeline = m.getTimeline(id, "fine");
        EXPECT_EQ(_policy.storageRoot + "/" + id, timeline->groupDirectory());
        TimelineEvent* event = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
        ASSERT_NE(nullptr, event);
        event->addRef();
        event->end();
        EXPECT_TRUE(exists(_policy.storageRoot + "/" + id + "/" + event->id + ".json"));
        event->release();
        timeline->release();
        m.releaseTimeline(id);
    }
}

// The root may be a folder the operator shares with other files: a purge
// takes the timelines' own files and the folders they leave empty, keeps
// the rest, and says what it kept.
TEST_F(TimelineManagerTest, APurgeKeepsForeignFilesAndTheirFolders)
{
    CapturingLogger log;
    _policy.ephemeral = true;
    const std::string& root = _policy.storageRoot;
    eventFile("{g}", "{e1}", 1);
    eventFile("{g}", "{e2}", 1);
    TestSupport::writeFile(root + "/{g}/{e3}.wav", "RIFF");
    eventFile("{h}", "{e4}", 1);
    TestSupport::writeFile(root + "/{h}/readme.txt", "mine");
    TestSupport::writeFile(root + "/notes.txt", "mine too");
    insertRows({"{e1}", "{e4}"}, "{g}");
    manager();
    EXPECT_FALSE(exists(root + "/{g}"));
    EXPECT_FALSE(exists(root + "/{h}/{e4}.json"));
    EXPECT_EQ("mine", TestSupport::readFile(root + "/{h}/readme.txt"));
    EXPECT_EQ("mine too", TestSupport::readFile(root + "/notes.txt"));
    EXPECT_EQ(std::vector<std::string>({"purge kept folder '" + root + "/{h}' (Directory not empty)",
                                        "purge kept storage root '" + root + "' (Directory not empty)"}),
              log.texts(ILogger::Level::warning, "TimelineManager"));
    EXPECT_EQ(1u, log.count(ILogger::Level::info, "TimelineManager", "purged 5 events and containers"));
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
}

// A grooming pass stopped before it unlinked what it had moved aside leaves
// hidden files that are the timelines' own: a purge takes them with the
// rest, so they do not stay on disk for ever and their folder goes too.
// Other hidden files are foreign and stay.
TEST_F(TimelineManagerTest, APurgeTakesWhatGroomingLeftAside)
{
    _policy.ephemeral = true;
    const std::string& root = _policy.storageRoot;
    const std::vector<std::string> aside = {root + "/{g}/.groomed-{e1}.json", root + "/{g}/.groomed-{e2}.wav",
                                            root + "/{h}/.groomed-{e3}.json"};
    for (const std::string& path : aside) {
        Utils::makeDirectories(path.substr(0, path.rfind('/')), 0755);
        TestSupport::writeFile(path, "left aside");
    }
    eventFile("{g}", "{e4}", 1);
    TestSupport::writeFile(root + "/{h}/.notes.json", "mine");
    insertRows({"{e4}"}, "{g}");
    manager();
    for (const std::string& path : aside) {
        EXPECT_FALSE(exists(path)) << path;
    }
    EXPECT_FALSE(exists(root + "/{g}"));
    EXPECT_EQ("mine", TestSupport::readFile(root + "/{h}/.notes.json"));
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));

    // The purge at stop takes them too.
    TestSupport::writeFile(aside[2], "left aside");
    EXPECT_TRUE(_manager->stop());
    EXPECT_FALSE(exists(aside[2]));
    EXPECT_EQ("mine", TestSupport::readFile(root + "/{h}/.notes.json"));
}

// A file grooming cannot delete is still there: its row stays, the host is
// not told it went, and the next pass tries again.
TEST_F(TimelineManagerTest, AFileThatCannotBeDeletedKeepsItsRowAndIsNotReported)
{
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    CapturingLogger log;
    _policy.maxEventAgeSecs = 60;
    manager();
    const std::string kept1 = eventFile("{ro}", "{r1}", 100);
    const std::string kept2 = eventFile("{ro}", "{r2}", 100);
    const std::string gone = eventFile("{rw}", "{w1}", 100);
    insertRows({"{r1}", "{r2}"}, "{ro}");
    insertRows({"{w1}"}, "{rw}");
    const std::string readOnly = _policy.storageRoot + "/{ro}";
    ASSERT_EQ(0, ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    ASSERT_EQ(0, ::mount(nullptr, readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr))
        << std::strerror(errno);
    groomNow();
    EXPECT_TRUE(groomedIds("{ro}").empty());
    EXPECT_EQ(std::vector<std::string>({"{w1}"}), groomedIds("{rw}"));
    EXPECT_TRUE(exists(kept1));
    EXPECT_TRUE(exists(kept2));
    EXPECT_FALSE(exists(gone));
    EXPECT_EQ("{r1}\n{r2}", sqliteTool(_databasePath, "SELECT event_id FROM timeline_events ORDER BY event_id;"));
    for (const std::string& path : {kept1, kept2}) {
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                                "cannot delete event file '" + path + "' (errno 30: Read-only file system)"));
    }
    // Once the folder is writable again the next pass takes them.
    ::umount2(readOnly.c_str(), MNT_DETACH);
    groomNow();
    EXPECT_EQ(std::vector<std::string>({"{r1}", "{r2}"}), groomedIds("{ro}"));
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
}

// Another process reading the database file (an operator's sqlite3 shell)
// holds it against writers: the pass must then keep the files with their
// rows, report nothing, and take them once the reader has gone.
TEST_F(TimelineManagerTest, ADatabaseHeldByAReaderKeepsFilesWithTheirRows)
{
    CapturingLogger log;
    _policy.maxEventAgeSecs = 60;
    manager();
    const std::string old1 = eventFile("{g}", "{o1}", 100);
    const std::string old2 = eventFile("{g}", "{o2}", 100);
    insertRows({"{o1}", "{o2}"}, "{g}");
    sqlite3* reader = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(_databasePath.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM timeline_events;", nullptr, nullptr,
                                      nullptr));
    groomNow();
    EXPECT_TRUE(exists(old1));
    EXPECT_TRUE(exists(old2));
    EXPECT_TRUE(groomedIds("{g}").empty());
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "grooming left 2 events for the next pass: the database cannot be changed now "
                            "(database is locked [dberror=5])"));
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ("{o1}\n{o2}", sqliteTool(_databasePath, "SELECT event_id FROM timeline_events ORDER BY event_id;"));

    groomNow();
    EXPECT_FALSE(exists(old1));
    EXPECT_FALSE(exists(old2));
    std::vector<std::string> groomed = groomedIds("{g}");
    std::sort(groomed.begin(), groomed.end());
    EXPECT_EQ(std::vector<std::string>({"{o1}", "{o2}"}), groomed);
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
}

// The store and the database share a disk that recordings filled to the
// last byte.  Grooming is what gives the room back: it must still delete
// the events over the limit with their rows, not give up because the
// database has no room for the journal of those very deletes.
TEST_F(TimelineManagerTest, AFullDiskSharedWithTheDatabaseIsStillGroomed)
{
    CORVEL_IN_OWN_MOUNT_NAMESPACE();
    const std::string small = _dir.file("small");
    ::mkdir(small.c_str(), 0755);
    ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k")) << std::strerror(errno);
    sqlite3_close(_db);
    _db = nullptr;
    _databasePath = small + "/engine.sqlite";
    TimelineTest::openDatabase(_databasePath, _db);
    _policy.storageRoot = small + "/timelines";
    _policy.maxEvents = 10;
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    for (size_t i = 0; i < 40; ++i) {
        ids.push_back(numberedId(i));
        paths.push_back(eventFile("{g}", ids.back(), 100 - static_cast<int64_t>(i), 4096));
    }
    insertRows(ids, "{g}");
    manager();
    const std::string filler = small + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(ENOSPC, errno);
    ::close(fd);

    CapturingLogger log;
    groomNow();
    EXPECT_EQ(std::vector<std::string>{}, log.texts(ILogger::Level::error, "TimelineManager"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                            "grooming deleted 30 event files before their rows to make room on a full disk"));
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(i >= 30, exists(paths[i])) << paths[i];
    }
    EXPECT_EQ(30u, groomedIds("{g}").size());
    EXPECT_EQ("10", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    EXPECT_EQ("ok", sqliteTool(_databasePath, "PRAGMA integrity_check;"));

    // Victims whose files free no room: their files go, their rows stay
    // until the database has room, and only then does the host hear of
    // them, once.
    std::vector<std::string> emptyIds;
    std::vector<std::string> emptyPaths;
    for (size_t i = 40; i < 50; ++i) {
        emptyIds.push_back(numberedId(i));
        emptyPaths.push_back(eventFile("{g}", emptyIds.back(), 200, 0));
    }
    insertRows(emptyIds, "{g}");
    const int again = ::open(filler.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(again, 0);
    while (::write(again, block.data(), block.size()) > 0) {
    }
    ::close(again);
    _notifier.clear();
    groomNow();
    for (const std::string& path : emptyPaths) {
        EXPECT_FALSE(exists(path)) << path;
    }
    EXPECT_TRUE(groomedIds("{g}").empty());
    EXPECT_EQ("20", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "grooming deleted 10 event files on a full disk; their rows stay until the database has "
                            "room (database or disk is full [dberror=13])"));
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    auto sortedGroomed = [this] {
        std::vector<std::string> ids = groomedIds("{g}");
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    groomNow();
    EXPECT_EQ(emptyIds, sortedGroomed());
    EXPECT_EQ("10", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    groomNow();
    EXPECT_EQ(emptyIds, sortedGroomed()) << "reported once";
    _manager.reset();
    sqlite3_close(_db);
    _db = nullptr;
    ::umount2(small.c_str(), MNT_DETACH);
}

// The database may refuse the pass's row deletes or their commit after the
// transaction began (its disk full, a trigger an operator added): every
// file must then still be there under its own name with its row, and the
// host must not hear of events that still exist.  Once the database takes
// the deletes, the next pass grooms them.
TEST_F(TimelineManagerTest, ARefusedCommitKeepsFilesWithTheirRowsAndReportsNothing)
{
    struct Obstacle
    {
        const char* name;
        std::function<void(sqlite3*)> put;
        std::function<void(sqlite3*)> lift;
        const char* reason;
    };
    const Obstacle obstacles[] = {
        {"the commit is refused",
         [](sqlite3* db) { sqlite3_commit_hook(db, [](void*) { return 1; }, nullptr); },
         [](sqlite3* db) { sqlite3_commit_hook(db, nullptr, nullptr); }, "constraint failed"},
        {"a row delete fails",
         [](sqlite3* db) {
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                               "CREATE TRIGGER keep BEFORE DELETE ON timeline_events "
                                               "BEGIN SELECT RAISE(ABORT, 'rows are kept'); END;",
                                               nullptr, nullptr, nullptr));
         },
         [](sqlite3* db) { sqlite3_exec(db, "DROP TRIGGER keep;", nullptr, nullptr, nullptr); }, "rows are kept"},
    };
    _policy.maxEventAgeSecs = 60;
    manager();
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.name);
        CapturingLogger log;
        std::vector<std::string> ids;
        std::vector<std::string> paths;
        // More than one statement's worth, in two groups.
        for (size_t i = 0; i < 40; ++i) {
            ids.push_back(numberedId(i));
            paths.push_back(eventFile(i % 2 == 0 ? "{g}" : "{h}", ids.back(), 100));
        }
        insertRows(ids, "{g}");
        obstacle.put(_db);
        groomNow();
        for (const std::string& path : paths) {
            EXPECT_TRUE(exists(path)) << path;
        }
        std::string listing;
        TestSupport::runCommand("cd '" + _policy.storageRoot + "' && find . -name '.*' -type f | wc -l", &listing);
        EXPECT_EQ("0", TestSupport::trim(listing)) << "no file is left aside";
        EXPECT_EQ("40", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
        EXPECT_TRUE(_notifier.entries().empty());
        const std::vector<std::string> errors = log.texts(ILogger::Level::error, "TimelineManager");
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].find("grooming left 40 events for the next pass: their rows could not be deleted ("))
            << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find(obstacle.reason)) << errors[0];
        EXPECT_NE(0, sqlite3_get_autocommit(_db)) << "no transaction is left open";

        obstacle.lift(_db);
        groomNow();
        for (const std::string& path : paths) {
            EXPECT_FALSE(exists(path)) << path;
        }
        EXPECT_EQ(20u, groomedIds("{g}").size());
        EXPECT_EQ(20u, groomedIds("{h}").size());
        EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
        _notifier.clear();
    }
}

// A pass stopped between moving a file aside and committing (a crash, a
// kill) must not lose the file: the next scan, of a grooming pass or of the
// rebuild at start, puts it back under its name.
TEST_F(TimelineManagerTest, AFileLeftAsideByAnInterruptedPassIsPutBack)
{
    CapturingLogger log;
    const std::string text =
        R"({"corvelEvent":{"id":"{kept}","groupId":"{g}","type":3,"started":77,"ended":88}})";
    const std::string path = eventFile("{g}", "{kept}", 5, 0, text);
    const std::string aside = _policy.storageRoot + "/{g}/.groomed-{kept}.json";
    ASSERT_EQ(0, ::rename(path.c_str(), aside.c_str()));
    // Not committed: the row is still there.
    insertRows({"{kept}"}, "{g}");
    manager(/*maintenance*/ true);
    EXPECT_EQ(text, TestSupport::readFile(path));
    EXPECT_FALSE(exists(aside));
    EXPECT_EQ("{kept}|77", sqliteTool(_databasePath, "SELECT event_id, ts_started FROM timeline_events;"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                            "restored event file '" + _policy.storageRoot +
                                "/{g}/{kept}.json' left aside by an interrupted grooming pass"));
    // A grooming pass does the same, and takes it once it is due.
    ASSERT_EQ(0, ::rename(path.c_str(), aside.c_str()));
    groomNow();
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(groomedIds("{g}").empty());
    _policy.maxEventAgeSecs = 1;
    _manager->configure(&_policy, _db, false);
    ASSERT_EQ(0, ::rename(path.c_str(), aside.c_str()));
    groomNow();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(aside));
    EXPECT_EQ(std::vector<std::string>({"{kept}"}), groomedIds("{g}"));
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
}

// A pass stopped after it committed a victim's row delete, before it
// unlinked the file it had moved aside, groomed that event (the host may
// have been told): the next start deletes the file instead of putting it
// back, while a victim whose delete was not committed (its row still there)
// goes back, after a clean shutdown as after an unclean one.  A database
// another process holds at start is asked by the rebuild, once it has it,
// before the old rows go.
TEST_F(TimelineManagerTest, AFileGroomedBeforeARestartIsNotPutBack)
{
    const std::string folder = _policy.storageRoot + "/{g}";
    auto eventText = [](const char* id) {
        return nlohmann::json{{"corvelEvent", {{"id", id}, {"groupId", "{g}"}, {"type", 3}, {"started", 1}}}}.dump();
    };
    const struct
    {
        const char* name;
        bool unclean;
        bool held;  // another process holds the database as the start begins
    } starts[] = {
        {"after a clean shutdown", false, false},
        {"after an unclean shutdown", true, false},
        {"after an unclean shutdown, the database held", true, true},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const std::string groomed = eventFile("{g}", "{groomed}", 5, 0, eventText("{groomed}"));
        const std::string groomedAside = folder + "/.groomed-{groomed}.json";
        ASSERT_EQ(0, ::rename(groomed.c_str(), groomedAside.c_str()));
        const std::string chosen = eventFile("{g}", "{chosen}", 5, 0, eventText("{chosen}"));
        const std::string chosenAside = folder + "/.groomed-{chosen}.json";
        ASSERT_EQ(0, ::rename(chosen.c_str(), chosenAside.c_str()));
        insertRows({"{chosen}"}, "{g}");
        CapturingLogger log;
        if (start.held) {
            TimelineTest::OutsideTransaction shell(_databasePath, _dir.file("shell"), "BEGIN EXCLUSIVE;");
            ASSERT_TRUE(shell.held());
            std::thread starting([this, &start] { manager(start.unclean); });
            const bool waited = waitFor([&] {
                return log.count(ILogger::Level::warning, "TimelineManager",
                                 "database: busy, the rebuild of timeline_events waits for up to 30000 ms") == 1;
            });
            EXPECT_TRUE(exists(groomedAside));
            EXPECT_TRUE(exists(chosenAside));
            shell.release();
            starting.join();
            ASSERT_TRUE(waited);
        } else {
            manager(start.unclean);
        }
        EXPECT_FALSE(exists(groomed));
        EXPECT_FALSE(exists(groomedAside));
        EXPECT_EQ(eventText("{chosen}"), TestSupport::readFile(chosen));
        EXPECT_FALSE(exists(chosenAside));
        EXPECT_EQ("{chosen}", sqliteTool(_databasePath, "SELECT event_id FROM timeline_events;"));
        EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                                "removed event file '" + groomedAside +
                                    "', groomed before an interrupted pass could remove it"));
        groomNow();
        EXPECT_FALSE(exists(groomed));
        EXPECT_TRUE(exists(chosen));
        EXPECT_TRUE(groomedIds("{g}").empty());
        _manager.reset();
        ASSERT_TRUE(DbUtils::exec(_db, nullptr, nullptr, "DELETE FROM timeline_events;"));
        ASSERT_EQ(0, ::unlink(chosen.c_str()));
    }
}

// A database that began empty with this run (in memory, SQLite's temporary
// one) or no database at all cannot tell a committed delete from one that
// never came: a file left aside goes back, rather than be lost.
TEST_F(TimelineManagerTest, AFileAsideGoesBackWithADatabaseInMemory)
{
    sqlite3_close(_db);
    _db = nullptr;
    const struct
    {
        const char* name;
        const char* path;  // null: no database
    } databases[] = {
        {"in memory", ":memory:"},
        {"temporary", ""},
        {"none", nullptr},
    };
    const std::string text =
        nlohmann::json{{"corvelEvent", {{"id", "{e}"}, {"groupId", "{g}"}, {"type", 3}, {"started", 1}}}}.dump();
    for (const auto& database : databases) {
        SCOPED_TRACE(database.name);
        if (database.path != nullptr) {
            TimelineTest::openDatabase(database.path, _db);
        }
        const std::string path = eventFile("{g}", "{e}", 5, 0, text);
        const std::string aside = _policy.storageRoot + "/{g}/.groomed-{e}.json";
        ASSERT_EQ(0, ::rename(path.c_str(), aside.c_str()));
        CapturingLogger log;
        manager(/*maintenance*/ true);
        EXPECT_EQ(text, TestSupport::readFile(path));
        EXPECT_FALSE(exists(aside));
        EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                                "restored event file '" + path + "' left aside by an interrupted grooming pass"));
        if (_db != nullptr) {
            uint64_t count = 0;
            ASSERT_TRUE(DbUtils::execGetU64(_db, "SELECT COUNT(*) FROM timeline_events WHERE event_id = '{e}';",
                                            "", count));
            EXPECT_EQ(1u, count);
        }
        _manager.reset();
        sqlite3_close(_db);
        _db = nullptr;
        ASSERT_EQ(0, ::unlink(path.c_str()));
    }
}

// Once the deletes of a pass are committed its events are groomed and the
// host is told, once.  A file that then cannot be unlinked is no event any
// more: the next pass unlinks it again instead of putting it back as one,
// which would groom and report the same event a second time.
TEST_F(TimelineManagerTest, AFileThatOutlivesItsCommittedDeleteIsReportedOnce)
{
    CapturingLogger log;
    _policy.maxEventAgeSecs = 60;
    manager();
    const std::string path = eventFile("{g}", "{e}", 100);
    insertRows({"{e}"}, "{g}");
    struct Swap
    {
        std::string aside;
        std::string held;
    } swap{_policy.storageRoot + "/{g}/.groomed-{e}.json", _dir.file("held.json")};
    // As the deletes commit, a folder takes the aside file's place (the file
    // kept elsewhere): unlink cannot remove a folder.
    sqlite3_commit_hook(
        _db,
        [](void* context) {
            auto* s = static_cast<Swap*>(context);
            if (::rename(s->aside.c_str(), s->held.c_str()) == 0) {
                ::mkdir(s->aside.c_str(), 0755);
            }
            return 0;
        },
        &swap);
    groomNow();
    sqlite3_commit_hook(_db, nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>({"{e}"}), groomedIds("{g}"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "TimelineManager",
                            "cannot delete event file '" + swap.aside + "' (errno 21: Is a directory)"));
    EXPECT_EQ("0", sqliteTool(_databasePath, "SELECT COUNT(*) FROM timeline_events;"));
    // The file is back where the failed unlink left it.
    ASSERT_EQ(0, ::rmdir(swap.aside.c_str()));
    ASSERT_EQ(0, ::rename(swap.held.c_str(), swap.aside.c_str()));

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        groomNow();
        EXPECT_EQ(std::vector<std::string>({"{e}"}), groomedIds("{g}"));
        EXPECT_FALSE(exists(swap.aside));
        EXPECT_FALSE(exists(path));
    }
    EXPECT_EQ(0u, log.texts(ILogger::Level::warning, "TimelineManager").size());
}

// A full-size store: 10^4 files, 1000 kept.  The oldest 9000 go in
// statements of 32 ids inside one exclusive transaction, the rows that stay
// are the youngest, and a quota request from the audio path made while the
// pass deletes is served before the pass ends.
TEST_F(TimelineManagerTest, GroomingAtFullSizeLeavesQuotaRequestsServed)
{
    constexpr size_t kFiles = 10000;
    constexpr size_t kKept = 1000;
    _policy.maxEvents = static_cast<int32_t>(kKept);
    _policy.maxMemMb = 1;
    TimelineManager& m = manager();
    std::vector<std::string> ids;
    for (size_t i = 0; i < kFiles; ++i) {
        ids.push_back(numberedId(i));
        // Four groups; a larger number is an older file.
        eventFile("{g" + std::to_string(i % 4) + "}", ids.back(), static_cast<int64_t>(100 + i));
    }
    insertRows(ids, "{g}");

    std::mutex orderLock;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.push_back(what);
    };
    std::thread audioPath;
    std::atomic<bool> granted{false};
    TimelineTest::StatementTrace trace(_db);
    trace.onEach = [&](const std::string& text) {
        if (audioPath.joinable() || text.rfind("DELETE", 0) != 0) {
            return;
        }
        // In the middle of the pass's deletions.
        audioPath = std::thread([&] {
            EXPECT_EQ(1000u, m.allocateQuotaBytes(1000));
            note("quota granted");
            granted = true;
        });
        // Generous: only a request stuck behind the pass runs out of it.
        waitFor([&] { return granted.load(); });
    };
    groomNow();
    note("pass ended");
    audioPath.join();
    EXPECT_EQ(std::vector<std::string>({"quota granted", "pass ended"}), order);

    size_t reported = 0;
    for (int g = 0; g < 4; ++g) {
        reported += groomedIds("{g" + std::to_string(g) + "}").size();
    }
    EXPECT_EQ(kFiles - kKept, reported);
    std::vector<size_t> idsPerDelete;
    EXPECT_TRUE(oneTransactionOfDeletes(trace.statements(), idsPerDelete));
    ASSERT_EQ((kFiles - kKept + 31) / 32, idsPerDelete.size());
    EXPECT_EQ(std::vector<size_t>(idsPerDelete.size() - 1, 32),
              std::vector<size_t>(idsPerDelete.begin(), idsPerDelete.end() - 1));
    EXPECT_EQ((kFiles - kKept) % 32, idsPerDelete.back());
    // The rows that stay are the 1000 youngest, as the sqlite3 shell reads them.
    EXPECT_EQ(std::to_string(kKept) + "|" + numberedId(0) + "|" + numberedId(kKept - 1),
              sqliteTool(_databasePath, "SELECT COUNT(*), MIN(event_id), MAX(event_id) FROM timeline_events;"));
}

// 1005 files and room for 1000: the five oldest go, except one still being
// recorded, whose place the sixth oldest takes.
TEST_F(TimelineManagerTest, GroomingByCountAtFullSizeSparesTheEventInProgress)
{
    CapturingLogger log;
    _policy.maxEvents = 1000;
    TimelineManager& m = manager();
    Timeline* timeline = m.getTimeline("{g}", "g");
    TimelineEvent* open = timeline->createEvent(3, TimelineEvent::kPayloadJson, 0, 0);
    ASSERT_TRUE(timeline->saveAllEvents());
    ASSERT_TRUE(waitFor([this] { return _slowIo.isIdle(); }));
    const std::string openPath = open->uri.substr(7);
    struct utimbuf times = {};
    times.actime = times.modtime = std::time(nullptr) - 5000;
    ::utime(openPath.c_str(), &times);
    std::vector<std::string> ids;
    for (size_t i = 0; i < 1004; ++i) {
        ids.push_back(numberedId(i));
        eventFile("{g}", ids.back(), static_cast<int64_t>(2000 - i));
    }
    insertRows(ids, "{g}");
    groomNow();
    EXPECT_EQ(std::vector<std::string>({ids[0], ids[1], ids[2], ids[3], ids[4]}), groomedIds("{g}"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "TimelineManager",
                            "event '" + openPath + "' targeted for removal by count is still in progress"));
    EXPECT_TRUE(exists(openPath));
    EXPECT_EQ(1u, timeline->openEventCount());
    EXPECT_EQ("1000|0", sqliteTool(_databasePath, "SELECT COUNT(*), SUM(event_id IN ('" + ids[0] + "', '" + ids[4] +
                                                      "')) FROM timeline_events;"));
    timeline->release();
}

} // namespace
