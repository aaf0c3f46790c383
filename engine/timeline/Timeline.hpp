#pragma once

// The timeline of one group: it creates the group's events with their ids,
// timestamps and file names, keeps the events that are still open, forwards
// their started, updated and ended notifications to the engine, saves the
// open events when the group lets the timeline go, and answers the host's
// timeline queries over the engine database.
//
// Ownership: a ReferenceCountedObject.  The timeline manager creates it,
// fills its settings and holds one reference in its map; the group takes its
// own while it records.  The list of open events holds one reference on each.
//
// Threads: the group's code calls it on the engine's main queue; grooming
// asks from slowIo, under the manager's lock, whether an event is open.
// The list and the all-saved flag are guarded by one recursive mutex (the
// flag is atomic, as event changes clear it without the lock); an event's
// end (TimelineEvent::end) and the save of the open events hold it too.
// Notifications are raised without the lock, on the calling thread.  The
// setters run before the manager hands the timeline out.

#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "runtime/ReferenceCountedObject.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class IQuotaManager;
class TaskExecutor;
struct sqlite3;

class Timeline : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "Timeline";

    // Values of notifyListener's kind.
    static constexpr int kNotifyStarted = 1;
    static constexpr int kNotifyUpdated = 2;
    static constexpr int kNotifyEnded = 3;
    // Bounds of a host's own query statement: the virtual-machine steps it
    // may take and the bytes of column names and texts its records may
    // hold.
    static constexpr uint64_t kHostStatementMaxSteps = uint64_t{1} << 28;
    static constexpr size_t kHostReportMaxBytes = size_t{32} << 20;

    Timeline(std::string groupId, std::string groupName);
    ~Timeline() override;

    // ---- Set by the timeline manager before it hands the timeline out -----
    void setThisNodeId(const std::string& nodeId) { _thisNodeId = nodeId; }
    // Lent; must outlive the timeline's events.
    void setNotifier(IGroupTimelineEventNotifier* notifier) { _notifier = notifier; }
    void setQuotaManager(IQuotaManager* manager) { _quotaManager = manager; }
    // The directory of the group's event files; empty: no storage.
    void setGroupDirectory(const std::string& directory) { _groupDirectory = directory; }
    // Certificate and key (PEM or certificate-store references) that sign
    // the event files; either empty: files are written unsigned.
    void setSigningMaterial(const std::string& certificatePem, const std::string& privateKeyPem)
    {
        _certificatePem = certificatePem;
        _privateKeyPem = privateKeyPem;
    }
    void setSigningDisabled(bool disabled) { _signingDisabled = disabled; }
    // Lent, may be null (no rows are written or queried).
    void setDatabase(sqlite3* database) { _db = database; }
    // Lent: the engine's slow-I/O executor, for save tasks.
    void setSlowIo(TaskExecutor* executor) { _slowIo = executor; }
    // Called after every change of the database's rows (the engine's
    // compaction request); may be empty.
    void setDatabaseChangedHandler(std::function<void()> handler) { _databaseChanged = std::move(handler); }

    // ---- Events (engine main queue) ------------------------------------------

    // A new open event, held by the timeline's list (a caller that keeps it
    // takes its own reference); null, with an error line, when the group's
    // folder cannot be made or the timeline has no storage.  type: 1 talk
    // spurt, 3 the host's; payloadKind: TimelineEvent::kPayloadAudio or
    // kPayloadJson; direction: 1 received, 2 transmitted, 0 neither;
    // limitBytes: the most memory an audio event's recording may take (0: no
    // limit).
    TimelineEvent* createEvent(uint32_t type, uint32_t payloadKind, uint32_t direction, uint64_t limitBytes);
    // The open event with that id, with a reference added for the caller;
    // null when none.
    TimelineEvent* findEvent(const std::string& id);
    // Whether the event of that id is still among the open events: in
    // progress, or in its end, which changes the event under this lock and
    // takes it off the list only after its save and its ended report.  What
    // a grooming pass asks instead of reading the event: an event it does
    // not find here is ended, saved and reported.
    bool isOpen(const std::string& id);
    // Removes folder (the group's) when it holds no file and no event is
    // open: an open event writes its file there when it ends.  Under the
    // lock that event creation and an end hold, so neither falls between
    // the check and the removal.  True when it was removed.
    bool removeFolderIfIdle(const std::string& folder);
    // Drops the event from the open events and releases the list's
    // reference; nothing for an event that is not listed.
    void removeEvent(TimelineEvent* event);
    // The ended notification, then removeEvent.
    void onEventEnded(TimelineEvent* event);
    // kNotifyStarted, kNotifyUpdated, kNotifyEnded with the bare event JSON;
    // other kinds do nothing.
    void notifyListener(int kind, const std::string& eventJson);
    // Saves every open event; true when all saves succeeded or nothing
    // needed saving.
    bool saveAllEvents();
    // An event changed: the open events need saving again.
    void markNotAllSaved() { _allSaved.store(false, std::memory_order_release); }

    // The host's query (TimelineQueryParameters JSON, may be empty) over the
    // group's stored events; the report JSON (TimelineQuery.cpp).  Runs on
    // the calling thread; takes no timeline lock.
    std::string queryEvents(const char* queryJson);

    // ---- Read by event storage and reports ---------------------------------
    const std::string& groupId() const { return _groupId; }
    const std::string& groupName() const { return _groupName; }
    const std::string& groupDirectory() const { return _groupDirectory; }
    const std::string& certificatePem() const { return _certificatePem; }
    const std::string& privateKeyPem() const { return _privateKeyPem; }
    bool signingDisabled() const { return _signingDisabled; }
    // Signing is on and both texts are there.
    bool signable() const { return !_signingDisabled && !_certificatePem.empty() && !_privateKeyPem.empty(); }
    sqlite3* database() const { return _db; }
    IGroupTimelineEventNotifier* notifier() const { return _notifier; }
    TaskExecutor* slowIo() const { return _slowIo; }
    const std::function<void()>& databaseChangedHandler() const { return _databaseChanged; }
    size_t openEventCount();

private:
    // end() holds _lock over the end's changes and its save.
    friend class TimelineEvent;

    // Group folders are readable by the operator's tools, written by us.
    static constexpr mode_t kDirectoryMode = 0755;
    // A lasting storage failure is logged at most this often (ms).
    static constexpr int64_t kStorageErrorIntervalMs = 60000;

    // The group's folder exists as a folder; logs (throttled) when not.
    bool makeGroupDirectory();

    // Fixed at construction or by the manager's set-up.
    const std::string _groupId;
    const std::string _groupName;
    std::string _thisNodeId;
    IQuotaManager* _quotaManager = nullptr;          // lent
    IGroupTimelineEventNotifier* _notifier = nullptr;  // lent
    std::string _groupDirectory;
    std::string _certificatePem;
    std::string _privateKeyPem;
    sqlite3* _db = nullptr;           // lent
    bool _signingDisabled = false;
    TaskExecutor* _slowIo = nullptr;  // lent
    std::function<void()> _databaseChanged;

    // Guarded by _lock (_allSaved is also cleared without it).
    std::recursive_mutex _lock;
    std::vector<TimelineEvent*> _events;  // open events, one reference each
    std::atomic<bool> _allSaved{false};
    int64_t _lastStorageErrorMs = 0;  // steady clock; 0: never logged
    size_t _unrecordedEvents = 0;     // since the last storage error line
};
