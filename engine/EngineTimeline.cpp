// The engine's database and timelines: opening, checking, cleaning and
// closing the engine database, creating the timeline manager at start, and
// the host's timeline requests (report, add, update, delete) for one group.

#include "engine/Engine.hpp"

#include "engine/groups/Group.hpp"
#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineManager.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Time.hpp"

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

namespace
{

// Set once the threading checks of the first successful open passed:
// SQLite's threading mode can only be chosen before its first connection.
std::atomic<bool> gSqliteConfigured{false};

constexpr const char* kShutdownKey = "shutdown_ok";

std::string textOf(const char* text)
{
    return text != nullptr ? text : "";
}

struct SchemaStep
{
    const char* sql;
    const char* failure;
};

// In the order they run, after the tx_id migration.
constexpr SchemaStep kIndexes[] = {
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);",
     "database: failed to create index 'idx_timeline_events_event_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);",
     "database: failed to create index 'idx_timeline_events_group_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);",
     "database: failed to create index 'idx_timeline_events_type' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);",
     "database: failed to create index 'idx_timeline_events_direction' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);",
     "database: failed to create index 'idx_timeline_events_ts_started' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);",
     "database: failed to create index 'idx_timeline_events_ts_ended' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);",
     "database: failed to create index 'idx_timeline_events_in_progress' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);",
     "database: failed to create index 'idx_timeline_events_node_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);",
     "database: failed to create index 'idx_timeline_events_alias' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);",
     "database: failed to create index 'idx_timeline_events_gts' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);",
     "database: failed to create index 'idx_timeline_events_archived' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);",
     "database: failed to create index 'idx_timeline_events_tx_id' (%s)"},
};

} // namespace

// ---- Database ----------------------------------------------------------------------

void Engine::openDatabase()
{
    std::lock_guard<std::mutex> hold(_databaseLock);
    if (_database != nullptr) {
        return;
    }
    const int64_t startNs = Utils::steadyNowNs();
    LOGD(kTag, "opening database '%s'", _databasePath.c_str());
    // The paged form is SQLite's private temporary database: kept on disk
    // while open, deleted at close.
    const std::string path = _databasePath == ":pagedmemory:" ? std::string() : _databasePath;
    bool ok = true;
    if (!gSqliteConfigured.load(std::memory_order_acquire)) {
        const int threadsafe = sqlite3_threadsafe();
        if (threadsafe != 1) {
            LOGF(kTag, "hcx_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
            ok = false;
        } else if (int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED); rc != SQLITE_OK) {
            LOGF(kTag, "hcx_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
            ok = false;
        } else {
            gSqliteConfigured.store(true, std::memory_order_release);
        }
    }
    if (ok) {
        // FULLMUTEX asks for the serialised mode of this connection as well,
        // whatever the library's default.
        sqlite3* handle = nullptr;
        if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            LOGF(kTag, "hcx_sqlite3_open() failed");
            sqlite3_close(handle);
            ok = false;
        } else {
            _database = handle;
        }
    }
    if (ok) {
        cleanDatabase();
        ok = createDatabaseSchema();
        if (ok) {
            checkDatabaseShutdownState();
            DbUtils::putKeyValue(_database, DbUtils::kEngineKvTable, kShutdownKey, "0");
        }
    }
    if (!ok && _database != nullptr) {
        // Under the lock already: close without taking it again.  No "1"
        // is written: this run never completed its open, and a "0" an
        // unclean run left must survive so the next good start rebuilds
        // the rows from the event files.
        sqlite3_close(_database);
        _database = nullptr;
    }
    const double ns = static_cast<double>(Utils::steadyNowNs() - startNs);
    LOGD(kTag, "initialized database in %f nanoseconds (%f milliseconds)", ns, ns / 1e6);
}

bool Engine::createDatabaseSchema()
{
    if (_database == nullptr) {
        return true;
    }
    std::string error;
    if (!DbUtils::exec(_database, nullptr, nullptr,
                       "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                       "key_value TEXT);",
                       &error)) {
        LOGE(kTag, "database: failed to create table 'engine_kv_pairs'");
        return false;
    }
    if (!DbUtils::exec(_database, nullptr, nullptr,
                       "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id "
                       "CHAR(38) NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
                       "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri "
                       "TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT "
                       "NULL, archived BOOL NULL, tx_id INT NULL);",
                       &error)) {
        LOGE(kTag, "database: failed to create table 'timeline_events' (%s)", error.c_str());
        return false;
    }
    uint64_t haveTxId = 0;
    if (!DbUtils::execGetU64(_database,
                             "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = "
                             "'tx_id'",
                             "the_count", haveTxId)) {
        LOGE(kTag, "database: failed to determine if timeline_events/tx_id exists (%s)", "");
        return false;
    }
    // A table made before the column existed.
    if (haveTxId == 0 &&
        !DbUtils::exec(_database, nullptr, nullptr, "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;", &error)) {
        LOGE(kTag, "database: failed to add tx_id column to 'timeline_events' (%s)", error.c_str());
        return false;
    }
    for (const SchemaStep& step : kIndexes) {
        if (!DbUtils::exec(_database, nullptr, nullptr, step.sql, &error)) {
            LOGE(kTag, step.failure, error.c_str());
            return false;
        }
    }
    return true;
}

void Engine::checkDatabaseShutdownState()
{
    if (_database == nullptr) {
        return;
    }
    if (_policy.database.forceMaintenance) {
        _databaseNeedsMaintenance = true;
        LOGI(kTag, "forcing database maintenance as per policy");
        return;
    }
    std::string value;
    DbUtils::getKeyValue(_database, DbUtils::kEngineKvTable, kShutdownKey, value);
    if (value == "1") {
        _databaseNeedsMaintenance = false;
        return;
    }
    if (value == "0") {
        LOGI(kTag, "database: detected previously unexpected shutdown");
    }
    _databaseNeedsMaintenance = true;
}

void Engine::closeDatabase()
{
    // Under the lock the clean task holds while it runs, so the handle is
    // never closed under a VACUUM on slowIo.
    std::lock_guard<std::mutex> hold(_databaseLock);
    if (_database == nullptr) {
        return;
    }
    DbUtils::putKeyValue(_database, DbUtils::kEngineKvTable, kShutdownKey, "1");
    sqlite3_close(_database);
    _database = nullptr;
}

void Engine::cleanDatabase()
{
    // Called by the open with the lock held, and by housekeeping without:
    // the handle is only read here, and only changed on engineMainQ.
    if (_database == nullptr || !_databaseNeedsCleaning.load(std::memory_order_acquire)) {
        return;
    }
    _slowIo->submit("cleanDatabase", [this] {
        std::lock_guard<std::mutex> hold(_databaseLock);
        if (_database == nullptr) {
            return;
        }
        const int64_t startNs = Utils::steadyNowNs();
        if (DbUtils::exec(_database, nullptr, nullptr, "VACUUM;")) {
            _databaseNeedsCleaning.exchange(false, std::memory_order_acq_rel);
            LOGD(kTag, "database cleanup operation completed in %f milliseconds",
                 static_cast<double>(Utils::steadyNowNs() - startNs) / 1e6);
        } else {
            LOGE(kTag, "database cleanup failed");
        }
    });
}

// ---- Timelines at start ----------------------------------------------------------------

void Engine::startTimelines()
{
    if (Utils::getEnvBool("CORVEL_DISABLE_DATABASE", false)) {
        LOGW(kTag, "database operation has been disabled by environment");
    } else {
        openDatabase();
    }
    if (_policy.timelines.enabled) {
        auto manager = std::make_unique<TimelineManager>();
        manager->setSlowIo(_slowIo);
        manager->setThisNodeId(_identity.nodeId);
        manager->setNotifier(this);
        manager->setDatabaseChangedHandler([this] { flagDatabaseForMaintenance(); });
        if (manager->configure(&_policy.timelines, _database, _databaseNeedsMaintenance)) {
            // May hold the start for up to DbUtils::kBusyWaitMs while another
            // process holds the database locked (the rebuild waits for it).
            // engineMainQ's watchdog is started only at the end of the start
            // task, so that wait is never taken for a hang.
            manager->initializeStorage();
            _timelineManager = std::move(manager);
        }
    } else {
        LOGI(kTag, "timeline recording has been disabled");
    }
    _databaseNeedsMaintenance = false;
    _databaseNeedsCleaning.store(true, std::memory_order_release);
}

// ---- The host's timeline requests --------------------------------------------------------

Timeline* Engine::obtainGroupTimeline(const std::string& groupId, const std::string& groupName)
{
    if (_timelineManager == nullptr) {
        return nullptr;
    }
    // The group takes its own reference; the manager's map keeps the
    // timeline alive meanwhile (both on engineMainQ), so the reference
    // getTimeline adds for its caller is given back here rather than leaked
    // with every configuration.
    Timeline* timeline = _timelineManager->getTimeline(groupId, groupName);
    timeline->release();
    return timeline;
}

void Engine::releaseGroupTimeline(const std::string& groupId)
{
    if (_timelineManager != nullptr) {
        _timelineManager->releaseTimeline(groupId);
    }
}

void Engine::requestGroupTimelineReport(const char* id, const char* queryJson)
{
    LOGD(kTag, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this), id != nullptr ? id : "");
    _mainQ->submit("requestGroupTimelineReport", [this, id = textOf(id), query = textOf(queryJson)] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "requestGroupTimelineReport/group '%s' not found", id.c_str());
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupTimelineReportFailed(id.c_str(), nullptr);
            }
            return;
        }
        group->produceTimelineReport(query);
    });
}

namespace
{
// The host's bytes: freed when the task is done with them, and when a
// closed queue destroys the task unrun.
using HostBytes = std::unique_ptr<uint8_t[]>;
} // namespace

void Engine::addGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* buffer, uint64_t length)
{
    LOGD(kTag, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this), id != nullptr ? id : "");
    _mainQ->submit("addGroupTimelineEvent",
                   [this, id = textOf(id), json = textOf(eventJson), bytes = HostBytes(buffer), length] {
                       Group* group = getGroup(id);
                       if (group == nullptr) {
                           LOGW(kTag, "addGroupTimelineEvent/group '%s' not found", id.c_str());
                           return;
                       }
                       group->addTimelineEvent(json, bytes.get(), bytes != nullptr ? static_cast<size_t>(length) : 0);
                   });
}

void Engine::updateGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* buffer, uint64_t length)
{
    LOGD(kTag, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this), id != nullptr ? id : "");
    _mainQ->submit("updateGroupTimelineEvent",
                   [this, id = textOf(id), json = textOf(eventJson), bytes = HostBytes(buffer), length] {
                       Group* group = getGroup(id);
                       if (group == nullptr) {
                           LOGW(kTag, "updateGroupTimelineEvent/group '%s' not found", id.c_str());
                           return;
                       }
                       group->updateTimelineEvent(json, bytes.get(),
                                                  bytes != nullptr ? static_cast<size_t>(length) : 0);
                   });
}

void Engine::deleteGroupTimelineEvent(const char* id, const char* eventId)
{
    LOGD(kTag, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this), id != nullptr ? id : "");
    _mainQ->submit("deleteGroupTimelineEvent", [this, id = textOf(id), eventId = textOf(eventId)] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "deleteGroupTimelineEvent/group '%s' not found", id.c_str());
            return;
        }
        group->deleteTimelineEvent(eventId);
    });
}
