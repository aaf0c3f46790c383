#pragma once

// One entry of a group's timeline: a received or transmitted talk spurt whose
// audio is recorded, or an event the host adds to the group (a JSON body and
// an optional block of bytes).  It carries the fields written to the event's
// file and database row, its JSON form (the bare form the host receives in
// timeline notifications and reports; the {"corvelEvent":...} wrapper form
// the files and the database keep), the recording buffer of an audio event,
// and the change tracking that tells its timeline what still needs saving.
//
// Ownership: a ReferenceCountedObject.  The timeline's list of open events
// holds one reference; a caller that keeps an event beyond the call that
// produced it takes its own.  An audio event holds one reference on its
// recording buffer.
//
// Threads: no lock of its own.  Created, filled and ended on the engine's
// main queue, where the group's code runs; offloaded save tasks on slowIo
// hold a reference and touch only the recording buffer, under its lock.
// end() makes its changes and its save under its timeline's lock, which a
// grooming pass (on slowIo) holds when it asks whether the event is open;
// a pass reads nothing of the event itself.  Events read back from storage
// (no timeline) may live on any thread.

#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class AudioRecordingBuffer;
class IGroupTimelineEventNotifier;
class LostRecordingReport;
class Timeline;

class TimelineEvent : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "TimelineEvent";

    // Values of payloadKind(): audio recorded with the event (stored as a
    // WAVE file), or a JSON event with optional attachments (stored as a
    // JSON file); 0 after clear.
    static constexpr uint32_t kPayloadAudio = 1;
    static constexpr uint32_t kPayloadJson = 6;
    // The key of the wrapper object the files and the database keep.
    static constexpr const char* kWrapperKey = "corvelEvent";

    // A member written to JSON only when present, under its own key.
    template <typename T>
    struct Optional
    {
        explicit Optional(const char* jsonKey) : key(jsonKey) {}
        void set(T newValue)
        {
            value = std::move(newValue);
            present = true;
        }
        void reset()
        {
            value = T{};
            present = false;
        }
        const char* const key;
        T value{};
        bool present = false;
    };

    // Count 0: the creator takes the first reference.
    TimelineEvent();
    ~TimelineEvent() override;

    // Back to a new event's state (in progress, nothing present, no
    // buffer); the owning timeline, the byte attachment and the last read
    // document stay.
    void clear();
    // The event needs saving again, and so does its timeline.
    void markChanged();
    // Takes a reference on buffer (may be null) and drops the old one.
    void setAudioBuffer(AudioRecordingBuffer* buffer);
    AudioRecordingBuffer* audioBuffer() const { return _audioBuffer; }
    // Appends count samples (lent) to an audio event's buffer; warns once
    // per event when the buffer had to discard its oldest audio.  Any kind
    // of event is marked changed.
    void addAudio(const int16_t* samples, size_t count);
    void setGroupIdAndName(const std::string& groupId, const std::string& groupName);
    void setAlias(const std::string& text);
    // Replaces the byte attachment with a copy of length bytes; length 0
    // empties it.
    void setBlob(const uint8_t* bytes, size_t length);
    const SmartBuffer<uint8_t>& blob() const { return _blob; }

    // Stamps the end (once), stops the recording and saves the event, all
    // under its timeline's lock, then hands it to its timeline, which
    // reports it ended and drops it from its open events: a caller that
    // still needs the event holds a reference across the call.
    void end();

    // Writes the event's file and row (TimelineEventStorage.cpp): true when
    // everything that applies was written or queued, false for a uri that
    // is not a file uri, an event file that could not be written (logged
    // with its path and reason; the row is still written) or an unexpected
    // failure.  Nothing once saved.  A finished recording's file is queued
    // on slowIo (written on the calling thread only when slowIo refuses
    // it): true then says it was handed over, not that it is on disk; a
    // write that fails there is logged with its path and reason and leaves
    // no row.  Only end() saves a finished recording; a recording whose
    // file was not written, wherever, is reported gone from the store (a
    // grooming report of its one id) once end() has reported it ended.
    bool save();

    nlohmann::json toJson() const;
    // Compact, keys in byte order, non-ASCII unescaped; with wrapper,
    // {"corvelEvent":<event>}.
    std::string toJsonText(bool wrapper) const;
    // Reads an event object; false (what was read before the failure
    // stays) when "id", "type" or "started" is missing or of a wrong type.
    bool fromJson(const nlohmann::json& object);
    // clear, then reads the wrapper form; text without the wrapper is not
    // an event.  Never throws.
    bool fromJsonText(const std::string& text);
    // The event object of the last text fromJsonText read, as it was stored.
    const nlohmann::json& document() const { return _document; }

    uint32_t payloadKind() const { return _payloadKind; }
    bool isSaved() const { return _saved; }
    Timeline* timeline() const { return _timeline; }

    uint32_t type = 0;
    std::string id;
    uint64_t started = 0;  // ms since the Unix epoch, system clock
    uint64_t ended = 0;    // same unit; 0 while open
    bool inProgress = true;
    bool archived = false;
    std::string uri;  // "file://" and the path of the event's file
    Optional<std::string> thisNodeId{"thisNodeId"};
    Optional<uint32_t> direction{"direction"};  // 1 received, 2 transmitted, 0 the host's
    Optional<std::string> groupId{"groupId"};
    Optional<std::string> groupName{"groupName"};
    Optional<std::string> alias{"alias"};
    Optional<std::string> nodeId{"nodeId"};
    Optional<uint16_t> rxTxFlags{"rxTxFlags"};
    Optional<uint16_t> rxTxPriority{"rxTxPriority"};
    Optional<uint16_t> rxTxSubchannelTag{"rxTxSubchannelTag"};
    Optional<uint32_t> txId{"txId"};
    Optional<nlohmann::json> jsonAttachment{"jsonAttachment"};

private:
    friend class Timeline;

    // Releases the buffer reference without marking anything changed.
    void dropAudioBuffer();

    uint32_t _payloadKind = 0;
    AudioRecordingBuffer* _audioBuffer = nullptr;  // one reference held
    Timeline* _timeline = nullptr;                 // not a counted reference
    bool _saved = false;
    nlohmann::json _document;
    SmartBuffer<uint8_t> _blob;
    bool _overflowWarned = false;
    // Set by the save of a finished recording: end() tells it the event was
    // reported ended, the file's write tells it whether the file went in.
    std::shared_ptr<LostRecordingReport> _lostReport;
};

// A finished recording whose file could not be written, met with its end:
// the host that was told the event ended is told it is gone from the store,
// with a grooming report of its one id, once both the ended report went out
// and the file's outcome (and its row's drop) is known, in whichever order
// the engine thread and slowIo get there.  Any thread.
class LostRecordingReport
{
public:
    LostRecordingReport(IGroupTimelineEventNotifier* notifier, std::string groupId, std::string eventId);
    // The event was reported ended.
    void ended();
    // The file's write is over; false: the file is not there.
    void fileOutcome(bool written);

private:
    // Once both are known and the file is missing; takes and releases _lock.
    void tellWhenDue(std::unique_lock<std::mutex>& hold);

    IGroupTimelineEventNotifier* const _notifier;  // lent
    const std::string _groupId;
    const std::string _eventId;
    std::mutex _lock;
    bool _ended = false;
    bool _outcomeKnown = false;
    bool _written = false;
    bool _told = false;
};

// Writes an event's file through write, the group's folder made first.
// Grooming, on another thread, removes a group folder that holds no file,
// and may do so between the folder's making and the file's creation: a
// write that fails and finds the folder gone makes it again and is tried
// once more, instead of losing the event's file.
bool writeInEventFolder(const std::string& path, const std::function<bool()>& write);
