#pragma once

// The engine's owner of timelines: one Timeline per group, created on first
// request with the group's storage directory, the signing material, the
// database and the slow-I/O executor.  It meters the memory of every audio
// recording buffer of its timelines (IQuotaManager), prepares the storage at
// start (purge of an ephemeral store, rebuild of timeline_events from the
// event files, removal of empty group directories), starts a grooming pass
// every "groomingIntervalSecs" from the engine's housekeeping, and at stop
// waits until slowIo has written every queued save.
//
// Storage: under "storageRoot" one directory per group, named by the group
// id, holding one file per event named by the event id: ".wav" for audio
// events, ".json" for the others.  Names starting with "." are ignored.
//
// Ownership: the engine creates it at start when the policy enables
// timelines and deletes it at stop.  The map holds one reference on each
// Timeline; getTimeline adds one for its caller.
//
// Threads: configured, driven and stopped on engineMainQ; quota calls come
// from any thread writing or freeing a recording buffer; the grooming pass
// runs on slowIo.  Lock order: _lock, then a Timeline's lock, then an
// executor's lock; the quota lock is taken alone, never with another.

#include "engine/audio/IQuotaManager.hpp"
#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/IGroupTimelineEventNotifier.hpp"

#include "config/EngineReporting.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class TaskExecutor;
class Timeline;
class TimelineEvent;
struct sqlite3;

class TimelineManager : public IQuotaManager
{
public:
    static constexpr const char* kTag = "TimelineManager";
    // How often stop looks whether slowIo has drained.
    static constexpr int kStopPollMs = 100;
    // Ids deleted by one grooming statement.
    static constexpr size_t kGroomBatch = 32;

    // One event file found under the storage root.
    struct EventFileInfo
    {
        std::string groupDirectory;  // the group id
        std::string path;
        int64_t ageSecs = 0;         // now minus the file's modification time
        uint64_t size = 0;           // bytes
        bool open = false;           // its event is still open in its timeline
        bool looked = false;         // the event was looked up
        bool marked = false;         // chosen for deletion in this pass
    };

    TimelineManager();
    ~TimelineManager() override;

    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // ---- Set by the engine before configure ---------------------------------
    // Lent: the engine's slowIo.
    void setSlowIo(TaskExecutor* executor) { _slowIo = executor; }
    void setThisNodeId(const std::string& nodeId) { _thisNodeId = nodeId; }
    // Lent; must be set before the first grooming pass.
    void setNotifier(IGroupTimelineEventNotifier* notifier) { _notifier = notifier; }
    // Called after rows were deleted or written (the engine's compaction
    // request); any thread.
    void setDatabaseChangedHandler(std::function<void()> handler) { _databaseChanged = std::move(handler); }
    // How long the rebuild at start waits, at most, for a lock another
    // process holds on the database (DbUtils::kBusyWaitMs unless set).
    void setBusyWaitMs(int64_t waitMs) { _busyWaitMs = waitMs; }

    // The timelines section (null: warning, false), the database (lent, may
    // be null) and whether the engine asks for a rebuild of timeline_events.
    bool configure(const ConfigurationObjects::EnginePolicyTimelines* section, sqlite3* database,
                   bool maintenanceRequested);
    // Once per start, on engineMainQ: files grooming left aside settled,
    // purge (ephemeral), rebuild (when asked, or owed by an earlier start),
    // removal of empty group directories.  Always true.  The rebuild may
    // hold the start for up to the busy wait while another process holds
    // the database locked.
    bool initializeStorage();

    // The group's timeline, created on first use, with a reference added for
    // the caller.  An id that could lead out of the storage root (empty, ".",
    // "..", a leading '.', a separator, NUL or another control byte, over
    // 255 bytes) gets a timeline without storage and an error line.
    Timeline* getTimeline(const std::string& groupId, const std::string& groupName);
    // Removes the group's timeline and saves its open events; nothing for a
    // group without one.
    void releaseTimeline(const std::string& groupId);

    // IQuotaManager: bytes of the "maxMemMb" budget.
    size_t allocateQuotaBytes(size_t bytes) override;
    void releaseQuotaBytes(size_t bytes) override;

    // Engine housekeeping: posts a grooming pass every interval.
    void performHousekeeping();
    // Posts the grooming pass to slowIo.
    void groomEvents();
    // Waits until slowIo is idle, then purges an ephemeral store.  Always
    // true.
    bool stop();
    // Deletes every row, the event files of the group folders (those
    // grooming left aside too), then the folders left empty and the root
    // when empty; foreign files stay, with a warning naming the folder that
    // keeps them.
    void purge();

    // ---- Storage-wide operations (TimelineGrooming.cpp) ----------------------
    // The event files under root, appended to files; their total size.
    uint64_t scanStorage(const std::string& root, std::vector<EventFileInfo>& files);
    void removeEmptyDirectories();
    // Removes the new event files whose writes a killed process cut short
    // (at start, before any timeline writes again).
    void removeCutShortWrites();
    // The grooming pass (slowIo).
    void groom();
    // Rebuilds timeline_events from the event files (engineMainQ, at start)
    // in one exclusive transaction: all of it, or the old rows as they were.
    // A rebuild that could not be done is owed: the next start of a manager
    // over the same storage root does it, whatever the engine asks.
    void rebuildDatabase();
    // Whether an earlier start could not rebuild timeline_events.
    bool rebuildOwed() const;

    // ---- Read access for reports and tests -----------------------------------
    const ConfigurationObjects::EnginePolicyTimelines& settings() const { return _policy; }
    uint64_t usedMemoryBytes();
    uint64_t maxMemoryBytes()
    {
        std::lock_guard<std::mutex> hold(_quotaLock);
        return _maxMemoryBytes;
    }
    sqlite3* database() const { return _db; }
    size_t timelineCount();

private:
    // Names starting with '.' are nobody's events: every walk skips them.
    static bool isHiddenName(const std::string& name);
    // The paths of the group folders under root (none when root is unset).
    static std::vector<std::string> groupFolderPaths(const std::string& root);
    // The temporary name an event file is written under before it is
    // renamed into place: "<event id>.wav." or "<event id>.json." and the
    // six letters and digits mkstemp chose.
    static bool isCutShortWriteName(const std::string& name);
    void databaseChanged() const
    {
        if (_databaseChanged) {
            _databaseChanged();
        }
    }
    // Whether the file's event is still open in its timeline (in progress,
    // or in its end), asked once (see EventFileInfo) under the timeline's
    // lock, which the event's end holds.
    bool isOpen(EventFileInfo& file);
    // Deletes the pending ids' rows in one statement and empties the list;
    // false, with error filled, when the statement failed.
    bool flushDeletes(std::vector<std::string>& pending, std::string& error);
    // Deletes the rows of the (group, id) pairs in one exclusive
    // transaction; false, with error filled and nothing deleted, when the
    // database refused any step.
    bool deleteRows(const std::vector<std::pair<std::string, std::string>>& rows, std::string& error);
    // One grooming report per group, groups in byte-wise order.
    void reportGroomed(const std::map<std::string, std::vector<std::string>>& byGroup);
    // A grooming victim's name while its row's delete is not yet committed:
    // hidden, so no scan counts it, and in the same folder, so the move
    // back cannot fail for want of room.
    static constexpr const char* kAsidePrefix = ".groomed-";
    static bool isAsideName(const std::string& name);
    static std::string asidePath(const std::string& path);
    // Settles the files a pass left aside (a crash, a kill, a failed move
    // back): a file whose row is still there goes back under its name, one
    // whose row's delete was committed goes, and so does one a pass could
    // not unlink after its commit.  Before any scan of a pass or of the
    // rebuild; never waits for a lock.
    void settleFilesLeftAside();
    // What the database says of an event's row.
    enum class RowState
    {
        present,
        gone,
        unknowable,  // no database, or one that began empty with this run
        notNow,      // the database did not answer (another process holds it)
    };
    RowState rowState(const std::string& eventId);
    // Under the storage root, hidden from every scan; its presence says a
    // rebuild is owed.
    static constexpr const char* kRebuildOwedName = ".rebuild-owed";
    std::string rebuildOwedPath() const;
    void setRebuildOwed(bool owed);
    // Whether path is a file a pass could not unlink after its commit (see
    // _groomedLeftovers); such a file is unlinked again.
    bool isGroomedLeftover(const std::string& path);

    // Lent to us.
    TaskExecutor* _slowIo = nullptr;
    IGroupTimelineEventNotifier* _notifier = nullptr;
    sqlite3* _db = nullptr;
    std::function<void()> _databaseChanged;

    // Owned.
    ConfigurationObjects::EnginePolicyTimelines _policy;
    std::string _thisNodeId;

    // State.  _lock guards the map, the disk limit and a whole grooming
    // pass; _quotaLock the memory counters alone, so a quota request from
    // the audio path never waits for a pass over the disk.
    std::recursive_mutex _lock;
    std::map<std::string, Timeline*> _timelines;  // one reference each
    uint64_t _maxDiskBytes = 0;
    std::mutex _quotaLock;
    uint64_t _maxMemoryBytes = 0;   // guarded by _quotaLock
    uint64_t _usedMemoryBytes = 0;  // guarded by _quotaLock
    int64_t _lastGroomingMs = 0;
    // Files moved aside whose rows' deletes were committed and reported,
    // but which could not be unlinked: groomed events, not ones an
    // interrupted pass left aside.  Guarded by _lock.
    std::set<std::string> _groomedLeftovers;
    // (group, id) of events whose files a pass deleted to make room on a
    // full disk and whose rows the database had no room to delete yet:
    // each pass tries again, and reports them once it can.  Guarded by
    // _lock.
    std::vector<std::pair<std::string, std::string>> _rowsOfGroomedFiles;
    bool _running = false;
    bool _maintenanceRequested = false;
    int64_t _busyWaitMs = DbUtils::kBusyWaitMs;
};
