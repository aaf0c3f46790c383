#pragma once

// The engine database's small SQL helpers.  The database is SQLite opened in
// serialised mode, so one handle may be used from the engine's main queue
// and its slow-I/O queue; the engine still keeps closing and compaction
// apart (Engine's database lock).

#include <string>

struct sqlite3;

namespace DbUtils
{

// The key/value table of the engine ("shutdown_ok" and its kin).
inline constexpr const char* kEngineKvTable = "engine_kv_pairs";

// Opens path (":memory:" for a memory database; ":pagedmemory:" is kept in
// memory too) read-write, creating it; null with an error line on failure.
sqlite3* open(const std::string& path);
void close(sqlite3* database);

// Runs the SQL; false, with the database's message in *error when given,
// on failure.
bool exec(sqlite3* database, const char* sql, std::string* error = nullptr);

// Insert or replace one row of a key/value table (table: a name of ours,
// never outside text).
bool putKeyValue(sqlite3* database, const char* table, const std::string& key, const std::string& value);
// The value of key; false when absent or on failure.
bool getKeyValue(sqlite3* database, const char* table, const std::string& key, std::string& out);

} // namespace DbUtils
