/*
 * Runs small SQL jobs on a caller's SQLite connection: one-value queries, key and value tables,
 * statements that wait out a lock, and the binding of a timeline event row. Whole SQL texts go
 * through sqlite3_exec, while key and value texts are bound to a prepared statement that is
 * stepped once and finalized. Failures come back as false or as an SQLite result code, and can
 * carry a text ending in that code. Nothing is kept between calls, and the connection stays the
 * caller's.
 */
#include "engine/timeline/DbUtils.hpp"

#include "engine/timeline/TimelineEvent.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <thread>

namespace DbUtils
{

namespace
{

// Short at first, as most locks are held for a moment, then no longer than a
// lock holder would notice.
constexpr int64_t kBusyFirstPauseMs = 5;
constexpr int64_t kBusyLongestPauseMs = 250;

// Carries the result's address through the single void pointer that sqlite3_exec hands to its
// callback.
struct FirstValue
{
    uint64_t* out;
};

// The non-zero return makes sqlite3_exec stop with SQLITE_ABORT, which exec() counts as success.
// An SQL NULL arrives as a null pointer and leaves the target as it was.
int readFirstValue(void* argument, int columns, char** values, char**)
{
    auto* target = static_cast<FirstValue*>(argument);
    if (columns > 0 && values != nullptr && values[0] != nullptr) {
        *target->out = std::strtoull(values[0], nullptr, 10);
    }
    // One row is all that is asked for.
    return 1;
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as those from textOf()
// may be bound. The length of -1 means the text ends at its first zero byte.
void bindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.c_str(), -1, SQLITE_TRANSIENT);
}

template <typename T>
std::string textOf(const TimelineEvent::Optional<T>& member)
{
    return member.present ? member.value : std::string();
}

// A one-shot statement of ours with bound texts; rc of the step.
template <typename Bind, typename Row>
int runPrepared(sqlite3* database, const char* sql, Bind bind, Row row, std::string* error)
{
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        bind(statement);
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            // One row is enough, so it is reported as done and callers need to test a single code.
            row(statement);
            rc = SQLITE_DONE;
        }
    }
    // The text is fetched before the finalize, because the connection's message belongs to its
    // latest call.
    if (rc != SQLITE_DONE && error != nullptr) {
        *error = errorText(database, rc);
    }
    sqlite3_finalize(statement);
    return rc;
}

} // namespace

std::string errorText(sqlite3* database, int rc)
{
    const char* message = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(rc);
    return std::string(message != nullptr ? message : "") + " [dberror=" + std::to_string(rc) + "]";
}

bool exec(sqlite3* database, RowCallback callback, void* argument, const char* sql, std::string* error)
{
    if (database == nullptr || sql == nullptr) {
        if (error != nullptr) {
            *error = std::string("no database [dberror=") + std::to_string(SQLITE_MISUSE) + "]";
        }
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(database, sql, callback, argument, &message);
    // SQLITE_ABORT is how a callback's early stop shows, as with readFirstValue().
    const bool ok = rc == SQLITE_OK || rc == SQLITE_ABORT;
    if (!ok && error != nullptr) {
        *error = std::string(message != nullptr ? message : sqlite3_errstr(rc)) + " [dberror=" + std::to_string(rc) +
                 "]";
    }
    sqlite3_free(message);
    return ok;
}

bool execGetU64(sqlite3* database, const char* sql, const char*, uint64_t& out)
{
    // Cleared first, so a query with no row or a NULL gives 0 and still returns true.
    out = 0;
    FirstValue target{&out};
    return exec(database, readFirstValue, &target, sql, nullptr);
}

// A missing key is no failure: the result is true and out keeps its value, so callers can preset a
// default. A stored NULL gives an empty text.
bool getKeyValue(sqlite3* database, const char* table, const std::string& key, std::string& out,
                 std::string* error)
{
    if (database == nullptr || table == nullptr) {
        return false;
    }
    // SQLite can bind values but not table names, so the name becomes part of the SQL and only the
    // key is bound.
    const std::string sql = std::string("SELECT key_value FROM ") + table + " WHERE key_name = ?1;";
    const int rc = runPrepared(
        database, sql.c_str(), [&](sqlite3_stmt* statement) { bindText(statement, 1, key); },
        [&](sqlite3_stmt* statement) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        },
        error);
    return rc == SQLITE_DONE;
}

bool putKeyValue(sqlite3* database, const char* table, const std::string& key, const std::string& value,
                 std::string* error)
{
    if (database == nullptr || table == nullptr) {
        return false;
    }
    // An older row is replaced only where the table holds key_name unique; otherwise a second row
    // is added.
    const std::string sql =
        std::string("INSERT OR REPLACE INTO ") + table + " (key_name, key_value) VALUES (?1, ?2);";
    const int rc = runPrepared(
        database, sql.c_str(),
        [&](sqlite3_stmt* statement) {
            bindText(statement, 1, key);
            bindText(statement, 2, value);
        },
        [](sqlite3_stmt*) {}, error);
    return rc == SQLITE_DONE;
}

// Retries until the step gets through or the pauses add up to waitMs. With waitMs at 100 the
// pauses are 5, 10, 20, 40 and a last one cut to 25. Zero means one try and no wait. Time spent
// inside the steps is not counted.
int stepWhileBusy(sqlite3_stmt* statement, int64_t waitMs, const std::function<void()>& onWait)
{
    int rc = sqlite3_step(statement);
    int64_t waitedMs = 0;
    int64_t pauseMs = kBusyFirstPauseMs;
    // Masking to the low byte also catches extended codes: 517, a busy snapshot, gives 5, which is
    // SQLITE_BUSY.
    while (((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) && waitedMs < waitMs) {
        // True only before the first pause, so onWait runs at most once per call.
        if (waitedMs == 0 && onWait) {
            onWait();
        }
        // The statement is reset before it is stepped again; its bound values survive that.
        sqlite3_reset(statement);
        const int64_t pause = std::min(pauseMs, waitMs - waitedMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        waitedMs += pause;
        pauseMs = std::min(pauseMs * 2, kBusyLongestPauseMs);
        rc = sqlite3_step(statement);
    }
    return rc;
}

// Runs only the first statement in sql. A returned row is not SQLITE_DONE and fills error too, so
// this suits statements that yield no rows.
int execWhileBusy(sqlite3* database, const char* sql, int64_t waitMs, const std::function<void()>& onWait,
                  std::string* error)
{
    if (database == nullptr || sql == nullptr) {
        if (error != nullptr) {
            *error = std::string("no database [dberror=") + std::to_string(SQLITE_MISUSE) + "]";
        }
        return SQLITE_MISUSE;
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = stepWhileBusy(statement, waitMs, onWait);
    }
    if (rc != SQLITE_DONE && error != nullptr) {
        *error = errorText(database, rc);
    }
    sqlite3_finalize(statement);
    return rc;
}

// The indexes must match the parameter order of the caller's statement, so a new column has to
// change both. An absent nodeId or alias is bound as empty text, not NULL. Stepping and resetting
// are left to the caller.
void bindEventRow(sqlite3_stmt* statement, const TimelineEvent& event, const std::string& metadata)
{
    bindText(statement, 1, event.id);
    bindText(statement, 2, event.groupId.value);
    sqlite3_bind_int(statement, 3, static_cast<int>(event.type));
    sqlite3_bind_int(statement, 4, static_cast<int>(event.direction.value));
    bindText(statement, 5, event.thisNodeId.value);
    sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(event.started));
    sqlite3_bind_int64(statement, 7, static_cast<sqlite3_int64>(event.ended));
    sqlite3_bind_int(statement, 8, event.inProgress ? 1 : 0);
    bindText(statement, 9, event.uri);
    bindText(statement, 10, textOf(event.nodeId));
    bindText(statement, 11, textOf(event.alias));
    sqlite3_bind_int(statement, 12, static_cast<int>(event.rxTxFlags.value));
    bindText(statement, 13, metadata);
    sqlite3_bind_int(statement, 14, event.archived ? 1 : 0);
    sqlite3_bind_int(statement, 15, static_cast<int>(event.txId.value));
}

} // namespace DbUtils
