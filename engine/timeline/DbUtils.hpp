#pragma once

// The engine database's small SQL layer.  The database is SQLite in its
// serialised threading mode, so the one connection is shared by the engine's
// main queue, its slow-I/O queue and the threads that save or query
// timelines, without a lock of ours.
//
// Outside text (ids, aliases, node ids, key values, anything read from a file
// or the host) never becomes part of an SQL text: it is bound to a prepared
// statement's parameters.  exec runs only texts of the engine's own.
//
// Every function tests the handle for null and then fails; any thread.

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
class TimelineEvent;

namespace DbUtils
{

inline constexpr const char* kTag = "DbUtils";
// The engine's key/value table; its only key records a clean shutdown.
inline constexpr const char* kEngineKvTable = "engine_kv_pairs";

// sqlite3_exec's row callback: (argument, column count, column texts,
// column names); non-zero stops the statement.
using RowCallback = int (*)(void* argument, int columns, char** values, char** names);

// How long work of ours waits, at most, for a lock another process holds on
// the database file (an operator's sqlite3 shell, a backup).
inline constexpr int64_t kBusyWaitMs = 30000;

// The database's message for rc with " [dberror=<rc>]" after it.
std::string errorText(sqlite3* database, int rc);

// Runs sql (the engine's own text); true on success, also when the callback
// stopped it.  On failure, when error is given, it receives errorText.
bool exec(sqlite3* database, RowCallback callback, void* argument, const char* sql, std::string* error = nullptr);
// Runs a single-statement query and reads the first column of its first row
// as an unsigned decimal (0 for NULL or no row) into out, which starts at 0.
bool execGetU64(sqlite3* database, const char* sql, const char* columnName, uint64_t& out);

// The value of key in table (one of ours, never outside text) into out
// (empty for NULL; unchanged when there is no row).  True when the query ran.
bool getKeyValue(sqlite3* database, const char* table, const std::string& key, std::string& out,
                 std::string* error = nullptr);
// Inserts or replaces the row of key.
bool putKeyValue(sqlite3* database, const char* table, const std::string& key, const std::string& value,
                 std::string* error = nullptr);

// Steps statement; while another connection's lock answers it busy (or
// locked), resets it and steps it again after a pause, for at most waitMs of
// pauses.  The connection has no busy timeout of its own: SQLite would sleep
// holding the connection, which every engine thread shares, so the pauses
// are taken here with it free.  onWait, when set, runs once before the
// first pause.  The last step's result.
int stepWhileBusy(sqlite3_stmt* statement, int64_t waitMs, const std::function<void()>& onWait = nullptr);
// One statement of ours, without parameters or rows, through stepWhileBusy;
// SQLITE_DONE when it ran.  On failure, when error is given, it receives
// errorText.
int execWhileBusy(sqlite3* database, const char* sql, int64_t waitMs, const std::function<void()>& onWait = nullptr,
                  std::string* error = nullptr);

// Binds the fifteen values of a timeline_events row of event (the columns in
// schema order, ?1 to ?15) to statement, the metadata text as ?13.  Texts
// are copied into the statement.
void bindEventRow(sqlite3_stmt* statement, const TimelineEvent& event, const std::string& metadata);

} // namespace DbUtils
