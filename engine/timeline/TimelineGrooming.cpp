// The storage-wide operations of the timeline manager: the scan of the event
// files, the grooming pass that deletes events by age, count and disk space
// (never one still in progress), the removal of empty group directories, and
// the rebuild of timeline_events from the event files after an unclean
// shutdown.

#include "engine/timeline/TimelineManager.hpp"

#include "engine/audio/RiffFile.hpp"
#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>

namespace
{

bool endsWith(const std::string& text, const char* suffix)
{
    const std::string tail(suffix);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}


} // namespace

bool TimelineManager::isHiddenName(const std::string& name)
{
    return !name.empty() && name[0] == '.';
}

bool TimelineManager::isAsideName(const std::string& name)
{
    return name.compare(0, std::strlen(kAsidePrefix), kAsidePrefix) == 0 && name.size() > std::strlen(kAsidePrefix);
}

std::string TimelineManager::asidePath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, start) + kAsidePrefix + path.substr(start);
}

bool TimelineManager::isGroomedLeftover(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    const auto found = _groomedLeftovers.find(path);
    if (found == _groomedLeftovers.end()) {
        return false;
    }
    if (Utils::deleteFile(path) == 0 || errno == ENOENT) {
        LOGD(kTag, "removed event file '%s' an earlier grooming pass could not", path.c_str());
        _groomedLeftovers.erase(found);
    }
    // Either way it is no event: its row is gone and the host was told.
    return true;
}

uint64_t TimelineManager::scanStorage(const std::string& root, std::vector<EventFileInfo>& files)
{
    const int64_t now = Utils::systemNowMs() / 1000;
    static const char* const kExtensions[] = {"wav", "json", nullptr};
    uint64_t total = 0;
    for (const std::string& directory : Utils::listDirectories(root)) {
        if (isHiddenName(directory)) {
            continue;
        }
        const std::string folder = root + "/" + directory;
        for (const std::string& name : Utils::listFiles(folder, kExtensions)) {
            // Files left aside among them were settled before the scan.
            if (isHiddenName(name)) {
                continue;
            }
            EventFileInfo info;
            info.groupDirectory = directory;
            info.path = folder + "/" + name;
            struct stat status = {};
            if (::stat(info.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                LOGE(kTag, "failed to stat '%s'", info.path.c_str());
                continue;
            }
            info.ageSecs = now - static_cast<int64_t>(status.st_mtime);
            info.size = static_cast<uint64_t>(status.st_size);
            total += info.size;
            files.push_back(std::move(info));
        }
    }
    return total;
}

TimelineManager::RowState TimelineManager::rowState(const std::string& eventId)
{
    // A database with no file of its own (in memory, or SQLite's private
    // temporary one) began empty with this run: it cannot say what an
    // earlier run deleted.
    const char* file = _db != nullptr ? sqlite3_db_filename(_db, "main") : nullptr;
    if (file == nullptr || *file == '\0') {
        return RowState::unknowable;
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(_db, "SELECT 1 FROM timeline_events WHERE event_id = ?1;", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, eventId.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_ROW ? RowState::present : rc == SQLITE_DONE ? RowState::gone : RowState::notNow;
}

void TimelineManager::settleFilesLeftAside()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    static const char* const kExtensions[] = {"wav", "json", nullptr};
    for (const std::string& folder : groupFolderPaths(_policy.storageRoot)) {
        for (const std::string& name : Utils::listFiles(folder, kExtensions)) {
            if (!isAsideName(name)) {
                continue;
            }
            const std::string path = folder + "/" + name;
            if (isGroomedLeftover(path)) {
                continue;
            }
            const std::string original = name.substr(std::strlen(kAsidePrefix));
            // A pass moves a victim aside before its row's delete commits,
            // and unlinks it after.  Stopped between the two (a crash, a
            // kill), it leaves the file aside: with its row still there the
            // event was never groomed, and the file goes back (a later pass
            // takes it again if it is still due); with its row gone the
            // delete was committed, the host may have been told, and the
            // file goes the way of its row.  A database that cannot say
            // gets the file back rather than lose it; one that cannot say
            // now (another process holds it) is asked again by the next pass
            // or by the rebuild, which holds it, while the file stays aside,
            // hidden from every scan.
            const RowState row = rowState(Utils::fileNameWithoutExtension(original));
            if (row == RowState::notNow) {
                LOGW(kTag, "event file '%s' left aside stays so until the database can tell whether its row is gone "
                           "(%s)",
                     path.c_str(), sqlite3_errmsg(_db));
                return;
            }
            if (row == RowState::gone) {
                if (Utils::deleteFile(path) == 0 || errno == ENOENT) {
                    LOGW(kTag, "removed event file '%s', groomed before an interrupted pass could remove it",
                         path.c_str());
                } else {
                    const int why = errno;
                    LOGE(kTag, "cannot delete event file '%s' (errno %d: %s)", path.c_str(), why, std::strerror(why));
                }
                continue;
            }
            struct stat taken = {};
            if (::stat((folder + "/" + original).c_str(), &taken) != 0 &&
                ::rename(path.c_str(), (folder + "/" + original).c_str()) == 0) {
                LOGW(kTag, "restored event file '%s/%s' left aside by an interrupted grooming pass", folder.c_str(),
                     original.c_str());
            }
        }
    }
}

std::string TimelineManager::rebuildOwedPath() const
{
    return _policy.storageRoot.empty() ? std::string() : _policy.storageRoot + "/" + kRebuildOwedName;
}

bool TimelineManager::rebuildOwed() const
{
    const std::string path = rebuildOwedPath();
    struct stat status = {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

void TimelineManager::setRebuildOwed(bool owed)
{
    const std::string path = rebuildOwedPath();
    if (path.empty()) {
        return;
    }
    if (!owed) {
        if (Utils::deleteFile(path) != 0 && errno != ENOENT) {
            LOGE(kTag, "cannot remove '%s' (%s)", path.c_str(), std::strerror(errno));
        }
        return;
    }
    // On the file system, not in the database: that is what refused it.
    Utils::makeDirectories(_policy.storageRoot, 0755);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOGE(kTag, "cannot note the owed rebuild in '%s' (%s)", path.c_str(), std::strerror(errno));
        return;
    }
    ::close(fd);
}

bool TimelineManager::isCutShortWriteName(const std::string& name)
{
    static constexpr size_t kRandomLength = 6;
    if (name.size() <= Utils::kGuidTextLength + kRandomLength + 1 || name[0] != '{' ||
        name[Utils::kGuidTextLength - 1] != '}' || name[name.size() - kRandomLength - 1] != '.') {
        return false;
    }
    uint8_t guid[Utils::kGuidBytes];
    if (!Utils::parseGuid(name.substr(0, Utils::kGuidTextLength).c_str(), guid)) {
        return false;
    }
    const std::string extension =
        name.substr(Utils::kGuidTextLength, name.size() - Utils::kGuidTextLength - kRandomLength - 1);
    if (extension != ".wav" && extension != ".json") {
        return false;
    }
    return std::all_of(name.end() - kRandomLength, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string> TimelineManager::groupFolderPaths(const std::string& root)
{
    std::vector<std::string> folders;
    if (root.empty()) {
        return folders;
    }
    for (const std::string& directory : Utils::listDirectories(root)) {
        if (!isHiddenName(directory)) {
            folders.push_back(root + "/" + directory);
        }
    }
    return folders;
}

void TimelineManager::removeCutShortWrites()
{
    // Such a file was never renamed into place, so no event, row or report
    // names it; left there, it would hold its space and its group folder
    // for good, since no scan counts a name without an event's extension.
    for (const std::string& folder : groupFolderPaths(_policy.storageRoot)) {
        for (const std::string& name : Utils::listFiles(folder, nullptr)) {
            if (!isCutShortWriteName(name)) {
                continue;
            }
            const std::string path = folder + "/" + name;
            if (Utils::deleteFile(path) == 0) {
                LOGW(kTag, "removed '%s', an event file whose write was cut short", path.c_str());
            } else {
                LOGE(kTag, "cannot remove '%s', an event file whose write was cut short (%s)", path.c_str(),
                     std::strerror(errno));
            }
        }
    }
}

void TimelineManager::removeEmptyDirectories()
{
    for (const std::string& folder : groupFolderPaths(_policy.storageRoot)) {
        // A group's own folder is its timeline's to give up: not while an
        // event of it is open, whose end writes its file there.
        if (auto found = _timelines.find(folder.substr(folder.find_last_of('/') + 1)); found != _timelines.end()) {
            found->second->removeFolderIfIdle(folder);
        } else if (Utils::directoryHasNoFiles(folder)) {
            Utils::removeDirectory(folder);
        }
    }
}

bool TimelineManager::isOpen(EventFileInfo& file)
{
    if (!file.looked) {
        file.looked = true;
        if (auto found = _timelines.find(file.groupDirectory); found != _timelines.end()) {
            file.open = found->second->isOpen(Utils::fileNameWithoutExtension(file.path));
        }
    }
    return file.open;
}

bool TimelineManager::flushDeletes(std::vector<std::string>& pending, std::string& error)
{
    bool deleted = true;
    if (_db != nullptr && !pending.empty()) {
        // The ids are file names from the disk: bound, never written into
        // the statement.
        std::string sql = "DELETE FROM timeline_events WHERE event_id IN (";
        for (size_t i = 0; i < pending.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
        }
        sql += ");";
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            for (size_t i = 0; i < pending.size(); ++i) {
                sqlite3_bind_text(statement, static_cast<int>(i + 1), pending[i].c_str(), -1, SQLITE_TRANSIENT);
            }
            rc = sqlite3_step(statement);
        }
        if (rc != SQLITE_DONE && rc != SQLITE_OK) {
            error = DbUtils::errorText(_db, rc);
            deleted = false;
        }
        sqlite3_finalize(statement);
        databaseChanged();
    }
    pending.clear();
    return deleted;
}

bool TimelineManager::deleteRows(const std::vector<std::pair<std::string, std::string>>& rows, std::string& error)
{
    if (_db == nullptr) {
        return true;
    }
    if (!DbUtils::exec(_db, nullptr, nullptr, "BEGIN EXCLUSIVE TRANSACTION;", &error)) {
        return false;
    }
    std::vector<std::string> pending;
    bool deleted = true;
    for (const auto& row : rows) {
        pending.push_back(row.second);
        if (pending.size() >= kGroomBatch && !flushDeletes(pending, error)) {
            deleted = false;
            break;
        }
    }
    deleted = deleted && flushDeletes(pending, error) &&
              DbUtils::exec(_db, nullptr, nullptr, "COMMIT TRANSACTION;", &error);
    if (!deleted) {
        DbUtils::exec(_db, nullptr, nullptr, "ROLLBACK TRANSACTION;");
    }
    return deleted;
}

void TimelineManager::reportGroomed(const std::map<std::string, std::vector<std::string>>& byGroup)
{
    for (const auto& [group, ids] : byGroup) {
        const std::string text =
            nlohmann::json{{"events", ids}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (_notifier != nullptr) {
            _notifier->onGroupTimelineGroomed(group.c_str(), text.c_str(), nullptr);
        }
    }
}

void TimelineManager::groom()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    settleFilesLeftAside();
    if (!_rowsOfGroomedFiles.empty()) {
        std::string error;
        if (deleteRows(_rowsOfGroomedFiles, error)) {
            std::map<std::string, std::vector<std::string>> byGroup;
            for (const auto& [group, id] : _rowsOfGroomedFiles) {
                byGroup[group].push_back(id);
            }
            _rowsOfGroomedFiles.clear();
            reportGroomed(byGroup);
        }
    }
    std::vector<EventFileInfo> files;
    const uint64_t total = scanStorage(_policy.storageRoot, files);
    std::vector<EventFileInfo*> victims;
    uint64_t freed = 0;
    const uint64_t maxEvents = _policy.maxEvents > 0 ? static_cast<uint64_t>(_policy.maxEvents) : 0;

    auto choose = [&](EventFileInfo& file, const char* progressWarning, const char* debugText) {
        // Not the event's own fields: the recording thread changes them
        // without the manager's lock.  An event still open in its timeline
        // is in progress, or its end is not over (its row or ended report
        // may still be to come): either way, not yet the pass's.
        if (isOpen(file)) {
            LOGW(kTag, progressWarning, file.path.c_str());
            return;
        }
        file.marked = true;
        LOGD(kTag, debugText, file.path.c_str(), static_cast<long>(file.ageSecs));
        victims.push_back(&file);
        freed += file.size;
    };

    for (EventFileInfo& file : files) {
        if (file.ageSecs >= _policy.maxEventAgeSecs) {
            choose(file, "event '%s' targeted for removal by age is still in progress",
                   "timeline event '%s' marked for deletion due to age - age=%ld secs");
        }
    }
    // victims points into files: sorting must not move the entries.  Sort
    // an index instead.
    std::vector<EventFileInfo*> oldestFirst;
    auto sorted = [&]() -> std::vector<EventFileInfo*>& {
        if (oldestFirst.empty()) {
            for (EventFileInfo& file : files) {
                oldestFirst.push_back(&file);
            }
            std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                             [](const EventFileInfo* a, const EventFileInfo* b) { return a->ageSecs > b->ageSecs; });
        }
        return oldestFirst;
    };
    if (files.size() - victims.size() > maxEvents) {
        for (EventFileInfo* file : sorted()) {
            if (files.size() - victims.size() <= maxEvents) {
                break;
            }
            if (!file->marked) {
                choose(*file, "event '%s' targeted for removal by count is still in progress",
                       "timeline event '%s' marked for deletion due to scavenging for maxEvents - age=%ld secs");
            }
        }
    }
    if (_maxDiskBytes < total - freed) {
        for (EventFileInfo* file : sorted()) {
            if (_maxDiskBytes >= total - freed) {
                break;
            }
            if (!file->marked) {
                choose(*file, "event '%s' targeted for removal by disk storage is still in progress",
                       "timeline event '%s' marked for deletion due to scavenging for storage space - age=%ld secs");
            }
        }
    }

    // The rows must go with their files.  When the database will not take
    // the pass's transaction (another process holds the file, say), the row
    // deletes would fail one by one after the files went, leaving rows that
    // name files no longer there: nothing is deleted, and the next pass
    // tries again.
    bool deletable = !victims.empty();
    if (deletable && _db != nullptr) {
        std::string error;
        if (!DbUtils::exec(_db, nullptr, nullptr, "BEGIN EXCLUSIVE TRANSACTION;", &error)) {
            LOGE(kTag, "grooming left %zu events for the next pass: the database cannot be changed now (%s)",
                 victims.size(), error.c_str());
            deletable = false;
        }
    }
    if (deletable) {
        // A victim's file is moved aside, not deleted, until its row's
        // delete is committed: a commit the database refuses (no room for
        // its journal, a held lock) must leave both file and row, never a
        // row naming a file already gone.
        struct Aside
        {
            EventFileInfo* victim;
            std::string id;
            std::string path;  // empty: the file was already gone
        };
        std::vector<Aside> aside;
        // Puts a victim's file back under its own name; left under its aside
        // name, the next pass puts it back (its row stays).
        const auto restore = [](const Aside& entry) {
            if (::rename(entry.path.c_str(), entry.victim->path.c_str()) != 0) {
                const int why = errno;
                LOGE(kTag, "cannot restore event file '%s' (errno %d: %s)", entry.victim->path.c_str(), why,
                     std::strerror(why));
            }
        };
        std::vector<std::string> pending;
        std::string error;
        bool deleted = true;
        int failure = SQLITE_OK;
        for (EventFileInfo* victim : victims) {
            const std::string id = Utils::fileNameWithoutExtension(victim->path);
            LOGD(kTag, "grooming event %s::%s age=%ld secs", victim->groupDirectory.c_str(), id.c_str(),
                 static_cast<long>(victim->ageSecs));
            std::string moved = asidePath(victim->path);
            // A file that stays must keep its row and stay out of the
            // report: the host would drop an event that still exists, and
            // a query could no longer find it.  The next pass tries again.
            if (::rename(victim->path.c_str(), moved.c_str()) != 0) {
                const int failure = errno;
                if (failure != ENOENT) {
                    LOGE(kTag, "cannot delete event file '%s' (errno %d: %s)", victim->path.c_str(), failure,
                         std::strerror(failure));
                    continue;
                }
                moved.clear();
            }
            aside.push_back({victim, id, std::move(moved)});
            pending.push_back(id);
            if (pending.size() >= kGroomBatch && !flushDeletes(pending, error)) {
                deleted = false;
                failure = sqlite3_errcode(_db) & 0xff;
                break;
            }
        }
        if (deleted && !flushDeletes(pending, error)) {
            deleted = false;
            failure = sqlite3_errcode(_db) & 0xff;
        }
        if (deleted && _db != nullptr && !DbUtils::exec(_db, nullptr, nullptr, "COMMIT TRANSACTION;", &error)) {
            deleted = false;
            failure = sqlite3_errcode(_db) & 0xff;
        }
        bool settled = false;
        if (!deleted && failure == SQLITE_FULL) {
            // No room for the journal of the deletes: on a disk the database
            // shares with the store, a full disk would stay full for good,
            // every pass refused the same way.  The victims' own room makes
            // it: their files go first, then their rows once more.
            DbUtils::exec(_db, nullptr, nullptr, "ROLLBACK TRANSACTION;");
            std::vector<Aside> gone;
            for (Aside& entry : aside) {
                if (entry.path.empty() || Utils::deleteFile(entry.path) == 0 || errno == ENOENT) {
                    gone.push_back(std::move(entry));
                } else {
                    restore(entry);
                }
            }
            aside = std::move(gone);
            std::vector<std::pair<std::string, std::string>> rows;
            for (const Aside& entry : aside) {
                rows.emplace_back(entry.victim->groupDirectory, entry.id);
            }
            error.clear();
            if (deleteRows(rows, error)) {
                LOGW(kTag, "grooming deleted %zu event files before their rows to make room on a full disk",
                     aside.size());
                deleted = true;
            } else {
                // Their files are gone: the rows go, and the host hears of
                // them, when a later pass finds room for the deletes.
                _rowsOfGroomedFiles.insert(_rowsOfGroomedFiles.end(), rows.begin(), rows.end());
                LOGE(kTag, "grooming deleted %zu event files on a full disk; their rows stay until the database has "
                           "room (%s)",
                     rows.size(), error.c_str());
                settled = true;
            }
        }
        // Settled: the files are gone and their rows wait for room; nothing
        // is restored or reported now.
        if (!settled && !deleted) {
            DbUtils::exec(_db, nullptr, nullptr, "ROLLBACK TRANSACTION;");
            for (const Aside& entry : aside) {
                if (!entry.path.empty()) {
                    restore(entry);
                }
            }
            LOGE(kTag, "grooming left %zu events for the next pass: their rows could not be deleted (%s)",
                 victims.size(), error.c_str());
        } else if (!settled) {
            std::map<std::string, std::vector<std::string>> byGroup;
            for (const Aside& entry : aside) {
                if (!entry.path.empty() && Utils::deleteFile(entry.path) != 0 && errno != ENOENT) {
                    const int failure = errno;
                    LOGE(kTag, "cannot delete event file '%s' (errno %d: %s)", entry.path.c_str(), failure,
                         std::strerror(failure));
                    // Its row is gone and it is reported below: the next
                    // scans unlink it again instead of putting it back.
                    _groomedLeftovers.insert(entry.path);
                }
                byGroup[entry.victim->groupDirectory].push_back(entry.id);
            }
            reportGroomed(byGroup);
        }
    }
    if (files.size() - victims.size() > maxEvents) {
        LOGW(kTag, "could not groom all events (max=%d) - likely due to some being in progress", _policy.maxEvents);
    }
    removeEmptyDirectories();
}

void TimelineManager::rebuildDatabase()
{
    if (_db == nullptr) {
        return;
    }
    TimelineEvent* working = new TimelineEvent();
    working->addRef();
    const int64_t startNs = Utils::steadyNowNs();
    size_t count = 0;
    static constexpr const char* kInsert =
        "INSERT INTO timeline_events         (event_id, group_id, type, direction, this_node_id, ts_started, "
        "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  VALUES (?1,       "
        "?2,       ?3,   ?4,        ?5,           ?6,         ?7,       ?8,          ?9,       ?10,     ?11,   ?12,  "
        "      ?13,      ?14,      ?15)";
    // Every statement of the rebuild must run inside its transaction: the
    // old rows go in the same transaction as the new ones, so a rebuild that
    // fails part way (no room left, a statement refused, a transaction the
    // database ended by itself) keeps the rows it found instead of a half
    // built table.  Another process may hold the database (an operator's
    // sqlite3 shell, a backup): the start waits for it, for a while.
    std::string error;
    const int begun = DbUtils::execWhileBusy(
        _db, "BEGIN EXCLUSIVE TRANSACTION;", _busyWaitMs,
        [this] {
            LOGW(kTag, "database: busy, the rebuild of timeline_events waits for up to %lld ms",
                 static_cast<long long>(_busyWaitMs));
        },
        &error);
    if (begun != SQLITE_DONE) {
        LOGE(kTag, "database: the rebuild of timeline_events cannot begin (%s) - the rows stay as they are until "
                   "the next start rebuilds them",
             error.c_str());
        setRebuildOwed(true);
        working->release();
        return;
    }
    // The rows as they were, before they go: what a database held by
    // another process could not tell the settling at start, it tells now.
    settleFilesLeftAside();
    // A database failure, as opposed to one row's own fault.
    bool failed = false;
    try {
        if (!DbUtils::exec(_db, nullptr, nullptr, "DELETE FROM timeline_events;", &error)) {
            failed = true;
        }
        std::vector<EventFileInfo> files;
        if (!failed) {
            scanStorage(_policy.storageRoot, files);
        }
        for (const EventFileInfo& file : files) {
            working->clear();
            const std::string& path = file.path;
            if (path.size() < 4) {
                continue;
            }
            std::string metadata;
            if (endsWith(path, ".wav")) {
                std::string json;
                if (!RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, &json, nullptr, true,
                                         nullptr, nullptr)) {
                    LOGE(kTag, "database: cannot load event file '%s'", path.c_str());
                    continue;
                }
                if (json.empty() || !working->fromJsonText(json)) {
                    LOGE(kTag, "database: invalid event metadata in/from file '%s'", path.c_str());
                    continue;
                }
                metadata = std::move(json);
            } else if (endsWith(path, ".json")) {
                std::string text = Utils::readTextFile(path);
                if (text.empty()) {
                    LOGE(kTag, "database: cannot load event file '%s'", path.c_str());
                    continue;
                }
                if (!working->fromJsonText(text)) {
                    LOGE(kTag, "database: invalid metadata in file '%s'", path.c_str());
                    continue;
                }
                metadata = std::move(text);
            } else {
                continue;
            }
            sqlite3_stmt* statement = nullptr;
            int rc = sqlite3_prepare_v2(_db, kInsert, -1, &statement, nullptr);
            if (rc == SQLITE_OK) {
                DbUtils::bindEventRow(statement, *working, metadata);
                rc = sqlite3_step(statement);
            }
            if (rc != SQLITE_DONE) {
                LOGE(kTag, "database: error %d on INSERT - id='%s' groupId='%s'", rc, working->id.c_str(),
                     working->groupId.value.c_str());
                error = DbUtils::errorText(_db, rc);
            }
            sqlite3_finalize(statement);
            ++count;
            // A row whose id another file already gave is that file's
            // fault, and the rebuild goes on; anything else is the
            // database's, and so is a transaction it ended by itself.
            if (rc != SQLITE_DONE && ((rc & 0xff) != SQLITE_CONSTRAINT || sqlite3_get_autocommit(_db) != 0)) {
                failed = true;
                break;
            }
        }
        if (!failed && !DbUtils::exec(_db, nullptr, nullptr, "COMMIT TRANSACTION;", &error)) {
            failed = true;
        }
        if (failed) {
            LOGE(kTag, "database: rebuild not committed, the rows found stay (%s)", error.c_str());
            if (sqlite3_get_autocommit(_db) == 0) {
                DbUtils::exec(_db, nullptr, nullptr, "ROLLBACK TRANSACTION;");
            }
        }
        // A rebuild that failed leaves a table that still does not match
        // the files: the next start tries again.
        setRebuildOwed(failed);
    } catch (const std::exception&) {
        if (sqlite3_get_autocommit(_db) == 0) {
            DbUtils::exec(_db, nullptr, nullptr, "ROLLBACK TRANSACTION;");
        }
        LOGW(kTag, "database: disabling database usage due to error");
        _db = nullptr;
        setRebuildOwed(true);
    }
    working->release();
    databaseChanged();
    const double ns = static_cast<double>(Utils::steadyNowNs() - startNs);
    LOGD(kTag, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", count, ns, ns / 1e6);
}
