#pragma once

// Receives the events of the engine's timelines: an event started, changed or
// ended on a group's timeline, and a grooming pass deleted events of a group.
// Each carries the group id, a JSON text (the bare event JSON, or for
// grooming {"events":[ids]}) and a third text that is always null here.  The
// engine implements it.
//
// Threads: called on whatever thread raised the event (engineMainQ for event
// changes, slowIo for grooming), sometimes with a timeline lock held; an
// implementation copies the texts and posts, and never calls back into the
// timeline or waits.

class IGroupTimelineEventNotifier
{
public:
    virtual ~IGroupTimelineEventNotifier() = default;
    virtual void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineGroomed(const char* groupId, const char* groomedJson, const char* extra) = 0;
};
