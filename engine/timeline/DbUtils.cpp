#include "engine/timeline/DbUtils.hpp"

#include "runtime/Logger.hpp"

#include <sqlite3.h>

#include <cstring>

namespace DbUtils
{

namespace
{
constexpr const char* kTag = "DbUtils";
}

sqlite3* open(const std::string& path)
{
    // SQLite's own memory database already keeps its pages in memory, so the
    // paged form is the same thing here.
    const std::string name = path == ":pagedmemory:" ? std::string(":memory:") : path;
    sqlite3* database = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &database,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        LOGE(kTag, "cannot open database '%s': %s", path.c_str(),
             database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(rc));
        sqlite3_close(database);
        return nullptr;
    }
    return database;
}

void close(sqlite3* database)
{
    if (database != nullptr) {
        sqlite3_close_v2(database);
    }
}

bool exec(sqlite3* database, const char* sql, std::string* error)
{
    if (database == nullptr || sql == nullptr) {
        if (error != nullptr) {
            *error = "no database";
        }
        return false;
    }
    char* message = nullptr;
    int rc = sqlite3_exec(database, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        if (error != nullptr) {
            *error = message != nullptr ? message : sqlite3_errstr(rc);
        }
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool putKeyValue(sqlite3* database, const char* table, const std::string& key, const std::string& value)
{
    if (database == nullptr || table == nullptr) {
        return false;
    }
    std::string sql = std::string("INSERT OR REPLACE INTO ") + table + " (key, value) VALUES (?, ?);";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        LOGE(kTag, "putKeyValue prepare failed: %s", sqlite3_errmsg(database));
        return false;
    }
    sqlite3_bind_text(statement, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    bool ok = sqlite3_step(statement) == SQLITE_DONE;
    if (!ok) {
        LOGE(kTag, "putKeyValue failed: %s", sqlite3_errmsg(database));
    }
    sqlite3_finalize(statement);
    return ok;
}

bool getKeyValue(sqlite3* database, const char* table, const std::string& key, std::string& out)
{
    if (database == nullptr || table == nullptr) {
        return false;
    }
    std::string sql = std::string("SELECT value FROM ") + table + " WHERE key = ?;";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(statement, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    bool found = false;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        found = true;
    }
    sqlite3_finalize(statement);
    return found;
}

} // namespace DbUtils
