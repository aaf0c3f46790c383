#pragma once

// The timeline of one group: it creates the group's events with their ids,
// timestamps and file names, keeps the events that are still open, and
// forwards their started, updated and ended notifications to the engine.
//
// Ownership: a ReferenceCountedObject handed out by the timeline manager;
// the group takes its own reference while it records.
//
// Threads: the group's code calls it on the engine's main queue; the list of
// open events is guarded by one recursive mutex so that grooming may look
// events up from the slow-I/O queue.  Notifications are raised without the
// lock, on the calling thread.

#include "engine/timeline/TimelineEvent.hpp"
#include "runtime/ReferenceCountedObject.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Receives a timeline's event notifications; each carries the group id, the
// bare event JSON and no third text.  The engine implements it.
class IGroupTimelineEventNotifier
{
public:
    virtual ~IGroupTimelineEventNotifier() = default;
    virtual void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* extra) = 0;
};

class Timeline : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "Timeline";

    // Values of notifyListener's kind.
    static constexpr int kNotifyStarted = 1;
    static constexpr int kNotifyUpdated = 2;
    static constexpr int kNotifyEnded = 3;

    Timeline(std::string groupId, std::string groupName);
    ~Timeline() override;

    // Set by the timeline manager before it hands the timeline out.
    void setThisNodeId(const std::string& nodeId) { _thisNodeId = nodeId; }
    // Lent; must outlive the timeline.
    void setNotifier(IGroupTimelineEventNotifier* notifier) { _notifier = notifier; }
    // The directory of the group's event files; empty: no storage.
    void setGroupDirectory(const std::string& directory) { _groupDirectory = directory; }

    // A new open event, held by the timeline's list (a caller that keeps it
    // takes its own reference).  type: 1 talk spurt, 3 the host's;
    // direction: 1 received, 2 transmitted, 0 neither; limitBytes: the
    // audio an audio event may hold.
    TimelineEvent* createEvent(uint32_t type, uint32_t payloadKind, uint32_t direction, uint64_t limitBytes);
    // The open event with that id, with a reference added for the caller;
    // null when none.
    TimelineEvent* findEvent(const std::string& id);
    // Drops the event from the open events and releases the list's
    // reference; nothing for an event that is not listed.
    void removeEvent(TimelineEvent* event);
    // The ended notification, then removeEvent.
    void onEventEnded(TimelineEvent* event);
    // kNotifyStarted, kNotifyUpdated, kNotifyEnded; other kinds do nothing.
    void notifyListener(int kind, const std::string& eventJson);
    // An event changed: the open events need saving again.
    void markNotAllSaved() { _allSaved = false; }

    const std::string& groupId() const { return _groupId; }
    size_t openEventCount();

private:
    // State fixed at construction or by the manager's set-up.
    const std::string _groupId;
    const std::string _groupName;
    std::string _thisNodeId;
    std::string _groupDirectory;
    IGroupTimelineEventNotifier* _notifier = nullptr;  // lent

    // Guarded by _lock (markChanged clears _allSaved without it).
    std::recursive_mutex _lock;
    std::vector<TimelineEvent*> _events;  // one reference each
    bool _allSaved = false;
};
