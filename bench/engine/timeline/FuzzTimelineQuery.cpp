// Takes arbitrary bytes as the host's timeline query, which the engine hands
// to the timeline unread.  The reader never throws nor reads past the text;
// a refused text leaves the record as it was, and an accepted one decides
// every field itself, so nothing of an earlier reading stays behind.  The
// filters it gives then run against stored events as bound values: the
// report is JSON that succeeds and lists no more than was stored or asked
// for.  A host statement of its own ("sql") is left out: its bounds are
// SQLite's work, and the fuzzer would spend its time inside it.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

namespace
{
using ConfigurationObjects::TimelineQueryParameters;
using FuzzChecks::check;

constexpr const char* kGroupId = "{fuzz-group}";
constexpr uint64_t kStoredEvents = 4;

auto fields(const TimelineQueryParameters& p)
{
    return std::tie(p.maxCount, p.mostRecentFirst, p.startedOnOrAfter, p.endedOnOrBefore, p.onlyDirection,
                    p.onlyType, p.onlyCommitted, p.onlyAlias, p.onlyNodeId, p.onlyTxId, p.sql);
}

// A record read before, with no field at its default.
TimelineQueryParameters earlierReading()
{
    TimelineQueryParameters p;
    p.maxCount = 7;
    p.mostRecentFirst = false;
    p.startedOnOrAfter = 11;
    p.endedOnOrBefore = 13;
    p.onlyDirection = 2;
    p.onlyType = 3;
    p.onlyCommitted = false;
    p.onlyAlias = "earlier";
    p.onlyNodeId = "{earlier}";
    p.onlyTxId = 5;
    p.sql = "SELECT 1";
    return p;
}

// A timeline over an in-memory database with a few stored events, one of
// them still in progress.
Timeline* storedTimeline()
{
    static Timeline* timeline = [] {
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                              nullptr) == SQLITE_OK);
        check(DbUtils::exec(
            db, nullptr, nullptr,
            "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
            "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, "
            "ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias "
            "CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);"));
        for (uint64_t i = 0; i < kStoredEvents; ++i) {
            const std::string id = "{e" + std::to_string(i) + "}";
            const uint64_t started = 1000 * (i + 1);
            const nlohmann::json event = {{"corvelEvent",
                                           {{"id", id},
                                            {"groupId", kGroupId},
                                            {"type", 1 + i % 3},
                                            {"direction", i % 2},
                                            {"started", started},
                                            {"ended", started + 500},
                                            {"alias", i % 2 == 0 ? "alpha" : "bravo"},
                                            {"txId", i}}}};
            sqlite3_stmt* statement = nullptr;
            check(sqlite3_prepare_v2(db,
                                     "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                     "ts_ended, in_progress, alias, node_id, tx_id, metadata) VALUES (?1, ?2, ?3, "
                                     "?4, ?5, ?6, ?7, ?8, '', ?9, ?10);",
                                     -1, &statement, nullptr) == SQLITE_OK);
            const std::string alias = event["corvelEvent"]["alias"];
            const std::string metadata = event.dump();
            sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 2, kGroupId, -1, SQLITE_STATIC);
            sqlite3_bind_int64(statement, 3, static_cast<int64_t>(1 + i % 3));
            sqlite3_bind_int64(statement, 4, static_cast<int64_t>(i % 2));
            sqlite3_bind_int64(statement, 5, static_cast<int64_t>(started));
            sqlite3_bind_int64(statement, 6, static_cast<int64_t>(started + 500));
            sqlite3_bind_int(statement, 7, i + 1 == kStoredEvents ? 1 : 0);
            sqlite3_bind_text(statement, 8, alias.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 9, static_cast<int64_t>(i));
            sqlite3_bind_text(statement, 10, metadata.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(statement) == SQLITE_DONE);
            sqlite3_finalize(statement);
        }
        auto* made = new Timeline(kGroupId, "fuzz");
        made->addRef();
        made->setDatabase(db);
        return made;
    }();
    return timeline;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    TimelineQueryParameters fresh;
    TimelineQueryParameters used = earlierReading();
    const bool read = fresh.deserialize(text);
    check(read == used.deserialize(text));
    if (!read || text.empty()) {
        // Nothing was read: both records are as they were.
        check(fields(fresh) == fields(TimelineQueryParameters()));
        check(fields(used) == fields(earlierReading()));
    } else {
        check(fields(fresh) == fields(used));
    }

    // The host hands a C string: the text up to its first NUL.
    const std::string hosts(text.c_str());
    TimelineQueryParameters query;
    if (!query.deserialize(hosts) || !query.sql.empty()) {
        return 0;
    }
    const nlohmann::json report = nlohmann::json::parse(storedTimeline()->queryEvents(hosts.c_str()), nullptr, false);
    check(report.is_object());
    check(report.value("success", false));
    check(report["events"].is_array());
    const uint64_t count = report["count"].get<uint64_t>();
    check(count == report["events"].size());
    check(count <= kStoredEvents);
    if (query.maxCount > 0) {
        check(count <= static_cast<uint64_t>(query.maxCount));
    }
    if (query.onlyCommitted) {
        check(count < kStoredEvents);
    }
    return 0;
}
