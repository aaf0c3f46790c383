#pragma once

// One entry of a group's timeline: a received or transmitted talk spurt, or
// an event the host adds to the group (a JSON body and an optional block of
// bytes).  It carries the fields written to the event's JSON, the form the
// host receives in timeline notifications.
//
// Ownership: a ReferenceCountedObject.  The timeline's list of open events
// holds one reference; a caller that keeps an event beyond the call that
// produced it takes its own.
//
// Threads: no lock of its own.  Created, filled and ended on the engine's
// main queue, where the group's code runs.

#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class Timeline;

class TimelineEvent : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "TimelineEvent";

    // Values of payloadKind(): audio recorded with the event (stored as a
    // WAVE file), or a JSON event with optional attachments.
    static constexpr uint32_t kPayloadAudio = 1;
    static constexpr uint32_t kPayloadJson = 6;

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

    // Back to a new event's state; the owning timeline and the byte
    // attachment stay.
    void clear();
    // The event needs saving again, and so does its timeline.
    void markChanged();
    void setGroupIdAndName(const std::string& groupId, const std::string& groupName);
    void setAlias(const std::string& text);
    // Replaces the byte attachment with a copy of length bytes (storage of
    // length + 1); length 0 empties it.
    void setBlob(const uint8_t* bytes, size_t length);
    const SmartBuffer<uint8_t>& blob() const { return _blob; }

    // Stamps the end (once), marks the event saved and hands it to its
    // timeline, which reports it ended and drops it from its open events:
    // a caller that still needs the event holds a reference across the call.
    void end();

    nlohmann::json toJson() const;
    // Compact, keys in name order; with wrapper, {"corvelEvent":<event>}.
    std::string toJsonText(bool wrapper) const;

    uint32_t payloadKind() const { return _payloadKind; }
    bool isSaved() const { return _saved; }

    uint32_t type = 0;
    std::string id;
    uint64_t started = 0;  // ms since the Unix epoch, system clock
    uint64_t ended = 0;    // same unit; 0 while open
    bool inProgress = true;
    bool archived = false;
    std::string uri;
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

    Timeline* _timeline = nullptr;  // not a counted reference
    uint32_t _payloadKind = 0;
    bool _saved = false;
    SmartBuffer<uint8_t> _blob;
};
