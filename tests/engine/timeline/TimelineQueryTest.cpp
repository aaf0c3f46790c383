// The host's timeline query: the filters, the report's keys, the host's own
// statements (which may read and nothing else), and texts that try to end a
// literal and add SQL of their own.

#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"

#include "tests/engine/timeline/TimelineTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using TimelineTest::TimelineFixture;

// Puts events into the fixture's timeline, asks for them back through queryEvents and compares the
// parsed JSON report with the values stored. store and query carry that round trip, and starts
// reduces a report to start times, which serve as short names for the events. Row counts are read
// with tool rather than through the query under test, so a statement that changed the table cannot
// hide behind its own report. Some tests also work on _db directly, to add a function or a row
// that the timeline itself would not write. The last test needs no database and checks how the
// query text is read into parameters.
class TimelineQueryTest : public TimelineFixture
{
protected:
    // Stores a finished event of the group with these values and returns its
    // id.  Starts are 1000, 2000, ... so their order is known.
    std::string store(uint32_t type, uint32_t direction, const std::string& alias, uint32_t txId, bool open = false)
    {
        TimelineEvent* event = _timeline->createEvent(type, TimelineEvent::kPayloadJson, direction, 0);
        // This reference keeps the event valid after end(), because its id is still read below.
        event->addRef();
        // Replaces the start time with a counter-based one: the first event runs from 1000 to
        // 1500, the second from 2000 to 2500. It must be set before the save, since the row takes
        // its times from the event.
        event->started = 1000 * (++_stored);
        event->setAlias(alias);
        event->txId.set(txId);
        if (open) {
            // An open event gets its row only through this save and stays in progress, so queries
            // for committed events leave it out.
            _timeline->saveAllEvents();
        } else {
            event->ended = event->started + 500;
            event->end();
        }
        std::string id = event->id;
        event->release();
        // Rows are written on slowIo; without this wait a query right after store could miss the
        // event.
        drain();
        return id;
    }

    nlohmann::json query(const char* text) { return nlohmann::json::parse(_timeline->queryEvents(text)); }

    // Keeps the report's order, so comparing the result checks the sorting as well as which events
    // were chosen.
    static std::vector<uint64_t> starts(const nlohmann::json& report)
    {
        std::vector<uint64_t> out;
        for (const auto& event : report["events"]) {
            out.push_back(event["started"].get<uint64_t>());
        }
        return out;
    }

    // gtest builds a new fixture object for each test, so start times begin at 1000 again in every
    // test.
    int _stored = 0;
};

TEST_F(TimelineQueryTest, FiltersOrderAndLimits)
{
    store(1, 1, "alpha", 11);
    store(1, 2, "bravo", 12);
    store(3, 0, "alpha", 13);
    store(1, 1, "alpha", 14, /*open*/ true);
    struct Case
    {
        const char* query;
        std::vector<uint64_t> starts;
    };
    // The events start at 1000, 2000, 3000 and, still open, 4000. Both time limits are inclusive:
    // endedOnOrBefore 2500 takes the ends 1500 and 2500 but not 3500. A maxCount of 0 or -1 does
    // not cut the list, and a direction of -1 does not filter. 9223372036854775808 is one more
    // than a signed 64-bit integer, SQLite's integer type, can hold; as a plain signed value it
    // would turn negative and match nothing, yet all three ended events are expected.
    const Case cases[] = {
        // No text: the class defaults (50 newest, committed only).
        {nullptr, {3000, 2000, 1000}},
        {"", {3000, 2000, 1000}},
        // {} reads mostRecentFirst as absent: oldest first.
        {"{}", {1000, 2000, 3000}},
        {R"({"maxCount":2,"mostRecentFirst":true})", {3000, 2000}},
        {R"({"maxCount":0})", {1000, 2000, 3000}},
        {R"({"maxCount":-1})", {1000, 2000, 3000}},
        {R"({"onlyCommitted":false})", {1000, 2000, 3000, 4000}},
        {R"({"onlyDirection":2})", {2000}},
        {R"({"onlyDirection":-1})", {1000, 2000, 3000}},
        {R"({"onlyType":3})", {3000}},
        {R"({"onlyAlias":"alpha"})", {1000, 3000}},
        {R"({"onlyTxId":12})", {2000}},
        {R"({"startedOnOrAfter":2000})", {2000, 3000}},
        {R"({"endedOnOrBefore":2500})", {1000, 2000}},
        // A negative time wraps to one past every stored time: nothing
        // starts after it, everything ends before it.
        {R"({"startedOnOrAfter":-1})", {}},
        {R"({"endedOnOrBefore":-1})", {1000, 2000, 3000}},
        {R"({"endedOnOrBefore":9223372036854775808})", {1000, 2000, 3000}},
        {R"({"onlyAlias":"nobody"})", {}},
        // A text that would end the literal in a built statement matches
        // nothing and adds no SQL.
        {R"({"onlyAlias":"x' OR '1'='1"})", {}},
        {R"({"onlyNodeId":"' OR 1=1 --"})", {}},
    };
    for (const Case& c : cases) {
        nlohmann::json report = query(c.query);
        ASSERT_TRUE(report["success"].get<bool>()) << (c.query ? c.query : "(null)") << report.dump();
        EXPECT_EQ(c.starts, starts(report)) << (c.query ? c.query : "(null)");
        EXPECT_EQ(c.starts.size(), report["count"].get<size_t>());
        EXPECT_TRUE(report["execMs"].is_number_float());
        if (c.starts.empty()) {
            EXPECT_FALSE(report.contains("started"));
            EXPECT_FALSE(report.contains("ended"));
        } else {
            // The report's started is the earliest start among the listed events, whatever their
            // order. With maxCount 2 and newest first the list is 3000, 2000 and the value is
            // 2000; the event at 1000 was cut off and does not count.
            EXPECT_EQ(*std::min_element(c.starts.begin(), c.starts.end()), report["started"].get<uint64_t>());
        }
    }
    // Four rows include the open event's.
    EXPECT_EQ("4", tool("SELECT COUNT(*) FROM timeline_events;"));
}

TEST_F(TimelineQueryTest, TheReportCarriesTheStoredEventObjects)
{
    const std::string id = store(3, 0, "alpha", 0);
    nlohmann::json report = query("{}");
    ASSERT_EQ(1u, report["events"].size());
    const nlohmann::json& event = report["events"][0];
    EXPECT_EQ(id, event["id"]);
    EXPECT_EQ(1500u, report["ended"].get<uint64_t>());
    // The stored metadata wraps the event in a corvelEvent key; the report lists the inner object,
    // so its fields are read directly.
    EXPECT_FALSE(event.contains("corvelEvent"));
}

TEST_F(TimelineQueryTest, AnotherGroupsEventsAreNotListed)
{
    store(1, 1, "alpha", 1);
    Timeline* other = makeTimeline("{0b7e3c7e-0000-4000-8000-000000000002}", "other");
    // The query text names no group, so leaving out the first group's event must come from the
    // timeline itself.
    EXPECT_EQ(0u, nlohmann::json::parse(other->queryEvents("{}"))["count"].get<size_t>());
    other->release();
}

TEST_F(TimelineQueryTest, HostStatementsMayOnlyRead)
{
    store(1, 1, "alpha", 1);
    nlohmann::json report = query(R"({"sql":"SELECT 1 AS x"})");
    ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
    // Column values arrive as strings, even for a number such as 1, and the rows stand under
    // records instead of events.
    EXPECT_EQ(nlohmann::json::parse(R"([{"x":"1"}])"), report["records"]);
    EXPECT_EQ(1u, report["count"].get<size_t>());

    report = query(R"({"sql":"SELECT alias, node_id, archived FROM timeline_events"})");
    EXPECT_EQ(nlohmann::json::parse(R"([{"alias":"alpha","archived":"0","node_id":""}])"), report["records"]);

    const std::string attached = _dir.file("attached.sqlite");
    // Beyond plain writes, these cover a harmless SELECT with a second statement behind it, a
    // SELECT whose function would load code, settings and files reached without touching a table,
    // and a text that does not parse. All must fail in the same form.
    const std::string refused[] = {
        "DELETE FROM timeline_events",
        "SELECT 1; DELETE FROM timeline_events",
        "DROP TABLE timeline_events",
        "PRAGMA journal_mode=OFF",
        "ATTACH DATABASE '" + attached + "' AS a",
        "SELECT load_extension('" + _dir.file("nothing.so") + "')",
        "SELEC nonsense",
    };
    for (const std::string& sql : refused) {
        const std::string text = nlohmann::json{{"sql", sql}}.dump();
        report = query(text.c_str());
        EXPECT_FALSE(report["success"].get<bool>()) << text;
        EXPECT_NE(std::string::npos, report["errorMessage"].get<std::string>().find("[dberror=")) << text;
        // Nothing partial may be handed out either: the SELECT 1 ahead of the DELETE would have
        // given a row.
        EXPECT_FALSE(report.contains("records")) << text;
    }
    EXPECT_EQ("1", tool("SELECT COUNT(*) FROM timeline_events;"));
    // ATTACH creates a missing database file, so its absence shows that the statement did not run.
    EXPECT_NE(0, ::access(attached.c_str(), F_OK));
    // No transaction was left open: the next write goes through.
    store(1, 1, "bravo", 2);
    EXPECT_EQ("2", tool("SELECT COUNT(*) FROM timeline_events;"));
}

// A host statement is the host's text: one that never ends, or yields more
// than a report can carry, is stopped and reported, and the connection
// serves the writes and queries that follow.
TEST_F(TimelineQueryTest, HostStatementsAreBoundedInWorkAndSize)
{
    store(1, 1, "alpha", 1);
    struct Case
    {
        const char* sql;
        const char* message;
    };
    // The expected messages are built from the class's own limits. The strings must outlive cases,
    // which holds only pointers into them.
    const std::string steps = std::to_string(Timeline::kHostStatementMaxSteps);
    const std::string bytes = std::to_string(Timeline::kHostReportMaxBytes);
    const std::string endless = "the statement ran past " + steps + " steps [dberror=9]";
    const std::string oversized = "the records exceed " + bytes + " bytes [dberror=18]";
    // The first statement counts up from 1 and looks for a negative number, so it yields no row
    // and only the step limit can end it. The second does end, but each row is 500 bytes in hex,
    // 1000 characters, so 40000 rows make about 40 MB. It has to pass the size limit before the
    // step limit, which matters if either constant changes.
    const Case cases[] = {
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x < 0",
         endless.c_str()},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 40000) "
         "SELECT hex(zeroblob(500)) AS v FROM c",
         oversized.c_str()},
    };
    for (const Case& c : cases) {
        const std::string text = nlohmann::json{{"sql", c.sql}}.dump();
        const nlohmann::json report = query(text.c_str());
        EXPECT_FALSE(report["success"].get<bool>()) << c.sql;
        EXPECT_EQ(c.message, report.value("errorMessage", std::string())) << c.sql;
        EXPECT_FALSE(report.contains("records")) << c.sql;
    }
    // Within the bounds a host statement still reads what it asks for.
    nlohmann::json report = query(
        R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) SELECT count(*) AS n FROM c"})");
    ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
    EXPECT_EQ(nlohmann::json::parse(R"([{"n":"1000"}])"), report["records"]);
    store(1, 1, "bravo", 2);
    EXPECT_EQ("2", tool("SELECT COUNT(*) FROM timeline_events;"));
    // An ordinary filter query must work on the same connection too, after both stopped
    // statements.
    EXPECT_EQ(2u, query(R"({"onlyCommitted":true})")["count"].get<size_t>());
}

// A host statement's read-only check and work limit are hooks on the one
// shared connection: two host statements at once (host threads, the engine
// thread) would swap each other's, and the first to end would clear them
// while the other still runs, unchecked and unbounded.  They take turns: a
// second statement starts only once the first has ended, and each gets all
// of its own rows.
TEST_F(TimelineQueryTest, HostStatementsAtOnceTakeTurns)
{
    // Long enough that the first statement should still be running when the second is asked for;
    // with few rows it could end early and the test would prove nothing.
    constexpr int kRows = 20000;
    struct Marks
    {
        std::mutex lock;
        std::vector<std::string> seen;
        // A promise can be fulfilled once only and a second set_value throws, so started lets just
        // the first row signal.
        std::promise<void> firstRow;
        bool started = false;
    } marks;
    // mark records each call in order, which makes the order of execution visible. It is not
    // registered as deterministic, so SQLite may not compute mark('first') once and reuse it for
    // all rows.
    ASSERT_EQ(SQLITE_OK, sqlite3_create_function(
                             _db, "mark", 1, SQLITE_UTF8, &marks,
                             [](sqlite3_context* context, int, sqlite3_value** values) {
                                 auto* self = static_cast<Marks*>(sqlite3_user_data(context));
                                 const char* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
                                 std::lock_guard<std::mutex> hold(self->lock);
                                 self->seen.emplace_back(text != nullptr ? text : "");
                                 if (!self->started) {
                                     self->started = true;
                                     self->firstRow.set_value();
                                 }
                                 sqlite3_result_int(context, 1);
                             },
                             nullptr, nullptr));
    const std::string first =
        nlohmann::json{{"sql", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
                                   std::to_string(kRows) + ") SELECT mark('first') AS m FROM c"}}
            .dump();
    const std::string second = R"({"sql":"SELECT mark('second') AS m"})";
    std::future<void> firstRowSeen = marks.firstRow.get_future();
    nlohmann::json firstReport;
    nlohmann::json secondReport;
    std::thread firstQuery([&] { firstReport = query(first.c_str()); });
    // The second thread starts only after the first statement has produced a row, so the first is
    // known to hold its turn.
    firstRowSeen.wait();
    std::thread secondQuery([&] { secondReport = query(second.c_str()); });
    firstQuery.join();
    secondQuery.join();
    // The function points at marks, a local of this test, while the connection belongs to the
    // fixture. It is removed after both threads have ended and before any assertion can leave the
    // test.
    sqlite3_create_function(_db, "mark", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);

    ASSERT_TRUE(firstReport["success"].get<bool>()) << firstReport.dump().substr(0, 200);
    ASSERT_TRUE(secondReport["success"].get<bool>()) << secondReport.dump();
    EXPECT_EQ(static_cast<size_t>(kRows), firstReport["count"].get<size_t>());
    EXPECT_EQ(1u, secondReport["count"].get<size_t>());
    ASSERT_EQ(static_cast<size_t>(kRows) + 1, marks.seen.size());
    const auto at = std::find(marks.seen.begin(), marks.seen.end(), "second");
    // The first statement's marks fill positions 0 to 19999, so the second's must be at 20000. A
    // lower position means the two were interleaved.
    EXPECT_EQ(kRows, at - marks.seen.begin()) << "the second statement ran amid the first's rows";
}

TEST_F(TimelineQueryTest, UnreadableRowsAndQueriesAreReported)
{
    CapturingLogger log;
    store(1, 1, "alpha", 1);
    // The row belongs to the fixture's group and is not in progress, so the filters let it
    // through. Its metadata is valid JSON but lacks the corvelEvent wrapper, so it fails only when
    // the event is read from it.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(_db,
                                      "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                      "in_progress, metadata) VALUES ('x', '{0b7e3c7e-0000-4000-8000-000000000001}', "
                                      "1, 1, 9000, 0, '{\"id\":\"x\",\"type\":1,\"started\":9000}');",
                                      nullptr, nullptr, nullptr));
    nlohmann::json report = query("{}");
    // The table holds two rows, but the unreadable one is logged and skipped, and count covers
    // only the events listed.
    EXPECT_EQ(1u, report["count"].get<size_t>());
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "Timeline",
                            R"(cannot deserialize metadata [{"id":"x","type":1,"started":9000}])"));
    // Unparsable query text: the class defaults.
    report = query("{not json");
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "Timeline", "cannot deserialize query parameters"));
    EXPECT_EQ(1u, report["count"].get<size_t>());
}

TEST_F(TimelineQueryTest, WithoutADatabaseTheReportFails)
{
    Timeline* detached = makeTimeline("{g}", "g");
    detached->setDatabase(nullptr);
    // Even without a database the answer is a JSON report that parses, so a host can handle this
    // failure like any other.
    nlohmann::json report = nlohmann::json::parse(detached->queryEvents(nullptr));
    EXPECT_FALSE(report["success"].get<bool>());
    EXPECT_TRUE(report.contains("errorMessage"));
    EXPECT_TRUE(report.contains("execMs"));
    detached->release();
}

TEST(TimelineQueryParameters, ReaderDefaultsAndWidths)
{
    ConfigurationObjects::TimelineQueryParameters defaults;
    EXPECT_EQ(50, defaults.maxCount);
    EXPECT_TRUE(defaults.mostRecentFirst);
    EXPECT_TRUE(defaults.onlyCommitted);

    ConfigurationObjects::TimelineQueryParameters p;
    // A value of another type is converted where it can be and otherwise gives the default: "x"
    // leaves maxCount at 50 and 5 leaves the alias empty. 4294967297 is 2^32 + 1 and keeps its low
    // 32 bits, 1; 2.9 is cut to 2, true becomes 1, and -1 wraps to the largest unsigned 64-bit
    // value.
    ASSERT_TRUE(p.deserialize(R"({"maxCount":"x","onlyType":4294967297,"onlyDirection":2.9,"onlyTxId":true,
                                 "onlyAlias":5,"startedOnOrAfter":-1})"));
    EXPECT_EQ(50, p.maxCount);
    EXPECT_EQ(1, p.onlyType);
    EXPECT_EQ(2, p.onlyDirection);
    EXPECT_EQ(1, p.onlyTxId);
    EXPECT_EQ("", p.onlyAlias);
    EXPECT_EQ(UINT64_MAX, p.startedOnOrAfter);
    // An absent key does not always keep the constructed value: mostRecentFirst starts as true but
    // reads as false when the text leaves it out.
    EXPECT_FALSE(p.mostRecentFirst);

    ConfigurationObjects::TimelineQueryParameters kept;
    // Text that is not JSON fails and leaves the object as constructed, which is why such a query
    // still runs newest first.
    EXPECT_FALSE(kept.deserialize("{oops"));
    EXPECT_TRUE(kept.mostRecentFirst);
    // Valid JSON that is no object succeeds and reads like {}, with every key absent:
    // mostRecentFirst turns false while maxCount stays 50.
    ASSERT_TRUE(kept.deserialize("[1]"));
    EXPECT_FALSE(kept.mostRecentFirst);
    EXPECT_EQ(50, kept.maxCount);
}

} // namespace
