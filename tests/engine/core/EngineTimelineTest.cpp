// The engine's database and timelines: the schema and the shutdown mark as
// the sqlite3 shell reads them, the migration of an old table, the host's
// timeline requests end to end through a group, and the rebuild of the rows
// from the event files when a run starts with an empty or unclean database.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/timeline/Timeline.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

using GroupTest::FakeGroup;
using GroupTest::GroupJournal;
using GroupTest::settle;

// A stand-in group that, like a real one, takes its timeline when its
// definition enables it.
class TimelineGroup : public FakeGroup
{
public:
    explicit TimelineGroup(GroupJournal& journal) : FakeGroup(journal) {}
    bool configure(const ConfigurationObjects::Group& configuration, int32_t& errorCode) override
    {
        // Only a definition the base accepts leads on to attachTimeline; a refused one returns
        // with the errorCode the base set. Acceptance alone does not bring a timeline: with
        // timelines disabled in the policy the call still returns ok, and hasTimeline stays false.
        const bool ok = FakeGroup::configure(configuration, errorCode);
        if (ok) {
            attachTimeline();
        }
        return ok;
    }
    // Tells whether the group holds a timeline, not whether that timeline records: for the id
    // "../escape" it is true although nothing is stored.
    bool hasTimeline() const { return _timeline != nullptr; }
    // What a talker's processor is handed when its talk spurt begins.
    IRxTimelineEvent* receiveEvent() { return makeRxTimelineEvent(); }
};

// Asks the sqlite3 program, a process of its own, so a test sees what is in the file and not what
// the engine believes. The query stands in double quotes inside a shell command: single-quoted SQL
// literals are fine, but a double quote, dollar sign or backtick would be taken by the shell. The
// exit code is not looked at; error text is merged into the output and shows up as a failed
// comparison.
std::string sqlite(const std::string& path, const std::string& query)
{
    std::string output;
    // The engine compacts its database on slowIo now and then: a reader
    // waits for the lock as any other program would.
    TestSupport::runCommand("sqlite3 -cmd '.timeout 20000' '" + path + "' \"" + query + "\" 2>&1", &output);
    return TestSupport::trim(output);
}

class EngineTimelineTest : public GroupTest::GroupEngineTest
{
protected:
    // The factory needs the engine that the base's SetUp makes, and has to be in place before a
    // test creates a group, because the tests cast what group() returns to TimelineGroup without a
    // check.
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("sqlite3");
        GroupEngineTest::SetUp();
        useTimelineGroups();
    }

    // Event files and database both lie in _store, which belongs to the fixture and not to an
    // engine, so an engine made later with the same settings finds what an earlier one left.
    nlohmann::json policyExtra() override
    {
        return {{"timelines", {{"enabled", true}, {"storageRoot", _store.file("timelines")}}},
                {"database", {{"type", 2}, {"fixedFileName", databasePath()}}}};
    }

    std::string databasePath() const { return _store.file("engine.sqlite"); }

    // The factory is set on one engine object, so a newly made engine needs this call again before
    // it creates groups. The lambda holds the fixture's this for the journal.
    void useTimelineGroups()
    {
        _engine->setGroupFactory([this] { return new TimelineGroup(_journal); });
    }

    // The old engine is stopped, cleaned up and destroyed before the new one exists, so two
    // engines never share the database file. The new engine is not started; the caller does that.
    // A test may have stopped the engine already and set the shutdown mark to 0 by hand: the
    // second stop here has to leave that 0 alone, or the next start would see a clean run.
    void restart(const nlohmann::json& extra)
    {
        _engine->stop();
        _engine->performCleanup();
        _engine.reset();
        makeEngine(extra);
        useTimelineGroups();
    }

    // The texts of the subscriber's events with this name, waiting for at
    // least count of them.
    std::vector<std::string> waitForEvents(const std::string& name, size_t count)
    {
        std::vector<std::string> found;
        // Each poll reads the subscriber's whole list again, so found is emptied first or events
        // would be counted twice. On a timeout the shorter list is returned without a failure,
        // which is why callers check the size. A count of 0 is met at the first look and waits for
        // nothing.
        TimelineTestWait([&] {
            found.clear();
            for (const std::string& text : _subscriber.texts()) {
                // The bar belongs to the comparison: without it "onGroupTimelineReport" would also
                // match "onGroupTimelineReportFailed|...".
                if (text.rfind(name + "|", 0) == 0) {
                    found.push_back(text);
                }
            }
            return found.size() >= count;
        });
        return found;
    }

    // Polls up to 6000 times with 5 ms between, about 30 seconds, and returns silently either way,
    // so the caller has to check the outcome itself. The condition is tried before the first
    // sleep, so one that already holds costs no time.
    template <typename Done>
    static void TimelineTestWait(Done done)
    {
        for (int i = 0; i < 6000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The report JSON of the group's timeline query.
    nlohmann::json report(const std::string& id, const char* query, size_t nth)
    {
        // Rows are written on slowIo after the event ended: a query sees
        // them once it has caught up.
        TimelineTestWait([this] { return _engine->slowIoExecutor().isIdle(); });
        _engine->requestGroupTimelineReport(id.c_str(), query);
        std::vector<std::string> reports = waitForEvents("onGroupTimelineReport", nth);
        EXPECT_EQ(nth, reports.size());
        // The expectation above records a failure but does not leave the function, so this return
        // keeps reports[nth - 1] from reading past the end.
        if (reports.size() < nth) {
            return nlohmann::json::object();
        }
        // "onGroupTimelineReport|<id>|<report>|" (no event JSON)
        const std::string& text = reports[nth - 1];
        // For "onGroupTimelineReport|{g1}|{...}|" the first bar is at 21 and the second at 26, so
        // the JSON begins at 27. Its end is searched from the back, so bars inside the JSON do no
        // harm; a bar in the group id would.
        const size_t begin = text.find('|', text.find('|') + 1) + 1;
        const size_t end = text.rfind('|');
        return nlohmann::json::parse(text.substr(begin, end - begin));
    }

    TestSupport::TempDir _store;
};

TEST_F(EngineTimelineTest, TheDatabaseFileHoldsTheSchemaAndTheShutdownMark)
{
    _engine->start();
    const std::string path = databasePath();
    EXPECT_EQ("engine_kv_pairs  timeline_events", sqlite(path, ".tables"));
    // An index that SQLite makes by itself for a primary key is named sqlite_autoindex_..., so the
    // pattern leaves it out of the 12.
    EXPECT_EQ("12", sqlite(path, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                                 "'idx_timeline_events_%';"));
    // The mark is 0 for as long as the engine runs and becomes 1 only at its stop, so a run that
    // breaks off leaves the 0 behind.
    EXPECT_EQ("0", sqlite(path, "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';"));
    _engine->stop();
    EXPECT_EQ("1", sqlite(path, "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';"));
    // A database made new by this run has no earlier mark, and that does not count as an
    // unexpected shutdown.
    EXPECT_EQ(0u, _log.count(ILogger::Level::info, "Engine", "database: detected previously unexpected shutdown"));

    // A run that ended without its close.
    sqlite(path, "UPDATE engine_kv_pairs SET key_value='0' WHERE key_name='shutdown_ok';");
    restart(policyExtra());
    _engine->start();
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", "database: detected previously unexpected shutdown"));
    // The new database of the first run was rebuilt too.
    EXPECT_EQ(2u, _log.count(ILogger::Level::info, "TimelineManager",
                             "rebuilding timeline database due to maintenance flag set by engine"));
}

TEST_F(EngineTimelineTest, AnOldTableGetsItsTransmissionIdColumn)
{
    // The engine from SetUp was never started. It goes before the shell writes the file, so that
    // the next engine finds the old table, which lacks tx_id, at its first open.
    _engine.reset();
    sqlite(databasePath(), "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) "
                           "NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
                           "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, "
                           "file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, "
                           "metadata TEXT NULL, archived BOOL NULL);");
    makeEngine(policyExtra());
    _engine->start();
    EXPECT_EQ("1", sqlite(databasePath(), "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE "
                                          "name='tx_id';"));
    EXPECT_EQ("1", sqlite(databasePath(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_timeline_events_tx_id';"));
}

// An open that fails leaves the mark an unclean run left, so the next start
// that opens the database still rebuilds the rows from the event files.
TEST_F(EngineTimelineTest, AFailedOpenKeepsTheUncleanMarkForTheNextStart)
{
    _engine.reset();
    // A table that takes an index's name: the schema cannot be made.
    sqlite(databasePath(), "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT); "
                           "INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0'); "
                           "CREATE TABLE idx_timeline_events_group_id(x);");
    makeEngine(policyExtra());
    useTimelineGroups();
    _engine->start();
    EXPECT_EQ(1u, _log.countContaining("Engine", "database: failed to create index 'idx_timeline_events_group_id'"));
    _engine->stop();
    // The stop of a run whose open failed must not write 1: that would hide the unclean run, and
    // the rebuild it calls for would never happen.
    EXPECT_EQ("0", sqlite(databasePath(), "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';"));
    EXPECT_EQ(0u, _log.count(ILogger::Level::info, "TimelineManager",
                             "rebuilding timeline database due to maintenance flag set by engine"));

    sqlite(databasePath(), "DROP TABLE idx_timeline_events_group_id;");
    restart(policyExtra());
    _engine->start();
    // The log spans both runs, so a count of 1 also shows that the failed start did not report the
    // unclean run.
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", "database: detected previously unexpected shutdown"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "TimelineManager",
                             "rebuilding timeline database due to maintenance flag set by engine"));
    _engine->stop();
    EXPECT_EQ("1", sqlite(databasePath(), "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';"));
}

// A group id that could lead out of the storage root still makes a working
// group; its timeline only records nothing, and nothing lands beside the
// root.
TEST_F(EngineTimelineTest, AGroupWhoseIdCannotNameAFolderRecordsNothing)
{
    _engine->start();
    create("../escape", {{"timeline", {{"enabled", true}}}});
    settle(*_engine);
    // The this-> is needed because the local variable already hides the method of the same name
    // within its own initializer.
    auto* group = static_cast<TimelineGroup*>(this->group("../escape"));
    ASSERT_NE(nullptr, group);
    EXPECT_TRUE(group->hasTimeline());
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "TimelineManager",
                             "group id '../escape' cannot name a storage folder (starts with '.') - its timeline "
                             "records nothing"));
    _engine->addGroupTimelineEvent("../escape", R"({"note":"hello"})", nullptr, 0);
    settle(*_engine);
    // The checks below expect nothing, so they would also pass if made too early; the work on
    // slowIo has to be over first.
    TimelineTestWait([this] { return _engine->slowIoExecutor().isIdle(); });
    EXPECT_TRUE(waitForEvents("onGroupTimelineEventEnded", 0).empty());
    EXPECT_EQ("0", sqlite(databasePath(), "SELECT COUNT(*) FROM timeline_events;"));
    std::string listing;
    TestSupport::runCommand("cd '" + _store.path() + "' && ls -A | sort", &listing);
    // Taken from the storage root "timelines", "../escape" would be a folder right here in _store,
    // and would be a third name in the listing.
    EXPECT_EQ("engine.sqlite\ntimelines", TestSupport::trim(listing));
}

TEST_F(EngineTimelineTest, HostEventsAreStoredReportedAndSurviveARestart)
{
    _engine->start();
    create("{g1}", {{"timeline", {{"enabled", true}}}});
    settle(*_engine);
    auto* g1 = static_cast<TimelineGroup*>(group("{g1}"));
    ASSERT_NE(nullptr, g1);
    ASSERT_TRUE(g1->hasTimeline());

    // The array is handed over with the call: the test neither uses nor deletes it afterwards.
    auto* bytes = new uint8_t[3]{0x01, 0x02, 0xFE};
    _engine->addGroupTimelineEvent("{g1}", R"({"note":"hello"})", bytes, 3);
    std::vector<std::string> ended = waitForEvents("onGroupTimelineEventEnded", 1);
    ASSERT_EQ(1u, ended.size());

    nlohmann::json first = report("{g1}", R"({"mostRecentFirst":true})", 1);
    ASSERT_TRUE(first["success"].get<bool>()) << first.dump();
    ASSERT_EQ(1u, first["count"].get<size_t>());
    const nlohmann::json& event = first["events"][0];
    EXPECT_EQ(nlohmann::json::parse(R"({"note":"hello"})"), event["jsonAttachment"]);
    EXPECT_EQ("0102FE", event["blobAttachment"]);
    EXPECT_EQ(3u, event["type"].get<uint32_t>());
    EXPECT_EQ("{g1}", event["groupId"]);
    EXPECT_EQ(_engine->identity().nodeId, event["thisNodeId"]);
    const std::string eventId = event["id"];
    // The file the row names is there, under the group's folder.
    EXPECT_EQ("file://" + _store.file("timelines/{g1}/" + eventId + ".json"),
              sqlite(databasePath(), "SELECT file_uri FROM timeline_events;"));

    // The next run starts with the rows rebuilt from the files.
    _engine->deleteGroup("{g1}");
    settle(*_engine);
    nlohmann::json memory = policyExtra();
    // Assigning the whole object also drops fixedFileName, so this run does not open the earlier
    // file. The storage root stays the same, and the event found below can only come from its
    // event file.
    memory["database"] = {{"type", 0}};
    restart(memory);
    _engine->start();
    create("{g1}", {{"timeline", {{"enabled", true}}}});
    settle(*_engine);
    nlohmann::json again = report("{g1}", nullptr, 1);
    ASSERT_EQ(1u, again["count"].get<size_t>()) << again.dump();
    EXPECT_EQ(eventId, again["events"][0]["id"]);
}

TEST_F(EngineTimelineTest, AReceivedTalkSpurtIsRecordedSignedAndReported)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    _engine->start();
    create("{g1}", {{"timeline", {{"enabled", true}}}});
    settle(*_engine);
    auto* g1 = static_cast<TimelineGroup*>(group("{g1}"));
    ASSERT_NE(nullptr, g1);
    const auto& audio = _engine->policy().audio;
    // A tenth of a second counted over all channels: at a rate of 8000 that is 800 samples for one
    // channel and 1600 for two.
    const size_t count = static_cast<size_t>(audio.internalRate / 10 * audio.internalChannels);  // 100 ms
    // The event is used on the main queue from start to release. Alias, transmission id and flags
    // are set before notifyStarted, audio is added before end, and the pointer is not touched
    // after release.
    GroupTest::onMainQueue(*_engine, [&] {
        IRxTimelineEvent* event = g1->receiveEvent();
        EXPECT_NE(nullptr, event);
        if (event != nullptr) {
            event->setAlias("bravo");
            event->setTxId(4242);
            event->setFlags(1);
            event->notifyStarted();
            std::vector<int16_t> samples(count, 1200);
            event->addAudio(samples.data(), samples.size());
            event->notifyUpdated();
            event->end();
            event->release();
        }
        return 0;
    });
    ASSERT_EQ(1u, waitForEvents("onGroupTimelineEventStarted", 1).size());
    ASSERT_EQ(1u, waitForEvents("onGroupTimelineEventEnded", 1).size());
    nlohmann::json found = report("{g1}", R"({"onlyTxId":4242})", 1);
    ASSERT_EQ(1u, found["count"].get<size_t>()) << found.dump();
    const nlohmann::json& event = found["events"][0];
    EXPECT_EQ(1u, event["type"].get<uint32_t>());
    EXPECT_EQ(1u, event["direction"].get<uint32_t>());
    EXPECT_EQ("bravo", event["alias"]);
    EXPECT_EQ(count, event["audio"]["samples"].get<size_t>());
    // The signed file holds the audio in the engine's internal format.
    const std::string path = event["uri"].get<std::string>().substr(7);
    // Idle alone is not enough, since it could be seen before the write is queued; the file must
    // also have content.
    TimelineTestWait([&] { return _engine->slowIoExecutor().isIdle() && !TestSupport::readFile(path).empty(); });
    std::string info;
    ASSERT_EQ(0, TestSupport::runCommand("for o in -r -c -s; do sox --i $o '" + path + "'; done | tr '\\n' ' '",
                                         &info));
    // The three sox calls print rate, channels and samples per channel, and tr turns each line end
    // into a space, hence the trailing one. With a rate of 8000 and two channels, 1600 samples
    // give "8000 2 800 ".
    EXPECT_EQ(std::to_string(audio.internalRate) + " " + std::to_string(audio.internalChannels) + " " +
                  std::to_string(count / static_cast<size_t>(audio.internalChannels)) + " ",
              info);
    EXPECT_NE(std::string::npos, TestSupport::readFile(path).find("-----BEGIN CERTIFICATE-----"));
}

TEST_F(EngineTimelineTest, RequestsForUnknownGroupsAndUnsupportedChanges)
{
    _engine->start();
    _engine->requestGroupTimelineReport("{nobody}", "{}");
    auto* bytes = new uint8_t[2]{1, 2};
    _engine->addGroupTimelineEvent("{nobody}", "{}", bytes, 2);
    _engine->deleteGroupTimelineEvent("{nobody}", "{e}");
    create("{g1}", {{"timeline", {{"enabled", true}}}});
    settle(*_engine);
    _engine->updateGroupTimelineEvent("{g1}", "{}", nullptr, 0);
    _engine->deleteGroupTimelineEvent("{g1}", "{e}");
    settle(*_engine);
    // Only the report request is answered with an event; adding to or deleting from an unknown
    // group shows up in the log alone. The engine answers here without a group, and the text is
    // "(null)", where a group's own failure has an empty one.
    EXPECT_EQ(std::vector<std::string>({"onGroupTimelineReportFailed|{nobody}|(null)"}),
              waitForEvents("onGroupTimelineReportFailed", 1));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "requestGroupTimelineReport/group '{nobody}' not found"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "addGroupTimelineEvent/group '{nobody}' not found"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::warning, "Engine", "deleteGroupTimelineEvent/group '{nobody}' not found"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Group", "updateTimelineEvent is not supported at this time"));
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Group", "deleteimelineEvent is not supported at this time"));
}

TEST_F(EngineTimelineTest, WithTimelinesDisabledGroupsGetNone)
{
    // The engine this replaces was never started, so the log line counted below comes from the new
    // one.
    restart({{"timelines", {{"enabled", false}}}});
    _engine->start();
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, "Engine", "timeline recording has been disabled"));
    create("{g1}", {{"timeline", {{"enabled", true}}}});
    settle(*_engine);
    auto* g1 = static_cast<TimelineGroup*>(group("{g1}"));
    ASSERT_NE(nullptr, g1);
    // The group's definition asks for a timeline, but the engine's policy has the last word.
    EXPECT_FALSE(g1->hasTimeline());
    EXPECT_EQ(nullptr, GroupTest::onMainQueue(*_engine, [&] { return _engine->obtainGroupTimeline("{g1}", "x"); }));
    _engine->requestGroupTimelineReport("{g1}", nullptr);
    // From the group, through the engine's forwarding (no JSON: empty).
    EXPECT_EQ(std::vector<std::string>({"onGroupTimelineReportFailed|{g1}|"}),
              waitForEvents("onGroupTimelineReportFailed", 1));
}

} // namespace
