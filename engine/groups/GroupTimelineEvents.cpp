// The group's timeline: taking it at configuration, the talk-spurt events
// its receive and transmit paths record, the host's own events on it and
// the host's timeline report.
#include "engine/groups/Group.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "config/ConfigurationJson.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/Logger.hpp"

#include "config/EnginePolicy.hpp"

#include <nlohmann/json.hpp>

namespace
{

// What the host adds: an event of its own (type 3) carrying attachments
// instead of audio, in no direction, with no audio limit.
constexpr uint32_t kHostEventType = 3;
constexpr uint32_t kHostEventDirection = 0;
// A received or transmitted talk spurt.
constexpr uint32_t kTalkSpurtType = 1;
constexpr uint32_t kReceived = 1;
constexpr uint32_t kTransmitted = 2;
constexpr uint64_t kBytesPerMb = 1000000;

// A talker's receive event as its processor sees it.  Holds one reference on
// the event and one on its timeline (the listener of its notifications), so
// a group reconfigured meanwhile leaves it whole.
class RxTimelineEvent final : public IRxTimelineEvent
{
public:
    RxTimelineEvent(TimelineEvent* event, Timeline* timeline) : _event(event), _timeline(timeline)
    {
        _timeline->addRef();
    }
    ~RxTimelineEvent() override
    {
        _event->release();
        _timeline->release();
    }

    void setFlags(uint16_t flags) override
    {
        _event->rxTxFlags.set(flags);
        _event->markChanged();
    }
    void setPriority(uint8_t priority) override
    {
        _event->rxTxPriority.set(priority);
        _event->markChanged();
    }
    void setAlias(const std::string& alias) override { _event->setAlias(alias); }
    void setNodeId(const std::string& nodeId) override
    {
        _event->nodeId.set(nodeId);
        _event->markChanged();
    }
    void setTxId(uint32_t txId) override
    {
        _event->txId.set(txId);
        _event->markChanged();
    }
    void notifyStarted() override { _timeline->notifyListener(Timeline::kNotifyStarted, _event->toJsonText(false)); }
    void notifyUpdated() override { _timeline->notifyListener(Timeline::kNotifyUpdated, _event->toJsonText(false)); }
    void addAudio(const int16_t* samples, size_t count) override { _event->addAudio(samples, count); }
    void end() override { _event->end(); }
    void release() override { delete this; }

private:
    TimelineEvent* _event;  // one reference
    Timeline* _timeline;    // one reference
};

} // namespace

TimelineEvent* Group::createTimelineAudioEvent(uint32_t direction)
{
    if (_timeline == nullptr || _services == nullptr) {
        return nullptr;
    }
    const ConfigurationObjects::EnginePolicy& policy = _services->groupPolicy();
    const bool recordAudio = _configuration.timeline.recordAudio;
    const int32_t limitMb = policy.timelines.maxAudioEventMemMb;
    TimelineEvent* event =
        _timeline->createEvent(kTalkSpurtType, recordAudio ? TimelineEvent::kPayloadAudio : TimelineEvent::kPayloadJson,
                               direction, limitMb > 0 ? static_cast<uint64_t>(limitMb) * kBytesPerMb : 0);
    if (event == nullptr) {
        // No folder for the group's files (logged by the timeline): the
        // talk spurt goes on unrecorded, as without a timeline.
        return nullptr;
    }
    event->addRef();
    event->setGroupIdAndName(_id, _configuration.name);
    if (AudioRecordingBuffer* buffer = event->audioBuffer(); buffer != nullptr) {
        buffer->setFormat(policy.audio.internalRate, policy.audio.internalChannels);
        if (_configuration.timeline.maxAudioTimeMs > 0) {
            buffer->setFixedCapacityMs(static_cast<uint64_t>(_configuration.timeline.maxAudioTimeMs));
        }
    }
    return event;
}

IRxTimelineEvent* Group::makeRxTimelineEvent()
{
    TimelineEvent* event = createTimelineAudioEvent(kReceived);
    return event != nullptr ? new RxTimelineEvent(event, _timeline) : nullptr;
}

void Group::openTxTimelineEvent()
{
    if (_timeline == nullptr) {
        return;
    }
    if (_txTimelineEvent != nullptr) {
        LOGF(kTag, "attempt to start a new tx timeline event while one is already in progress");
        endTxTimelineEvent();
    }
    _txTimelineEvent = createTimelineAudioEvent(kTransmitted);
}

void Group::endTxTimelineEvent()
{
    if (_txTimelineEvent != nullptr) {
        TimelineEvent* event = _txTimelineEvent;
        _txTimelineEvent = nullptr;
        event->end();
        event->release();
    }
}

void Group::attachTimeline()
{
    detachTimeline();
    if (!_configuration.timeline.enabled) {
        return;
    }
    _timeline = _services != nullptr ? _services->obtainGroupTimeline(_id, _configuration.name) : nullptr;
    if (_timeline == nullptr) {
        LOGW(kTag,
             "configure: timeline recording enabled but no timeline object available (likely disabled in engine "
             "policy)");
        return;
    }
    _timeline->addRef();
}

void Group::detachTimeline()
{
    // A transmission still open when the group goes keeps what it recorded.
    endTxTimelineEvent();
    if (_timeline != nullptr) {
        _timeline->release();
        _timeline = nullptr;
    }
}

void Group::addTimelineEvent(const std::string& eventJson, const uint8_t* bytes, size_t length)
{
    LOGD(kTag, "addTimelineEvent");
    if (_timeline == nullptr) {
        return;
    }
    TimelineEvent* event = _timeline->createEvent(kHostEventType, TimelineEvent::kPayloadJson, kHostEventDirection, 0);
    if (event == nullptr) {
        return;
    }
    // Ending hands the event to the timeline, which drops its own reference.
    event->addRef();
    nlohmann::json attachment = nlohmann::json::parse(eventJson, nullptr, false);
    // The attachment is written out with the event, and writing recurses
    // once per level: a host's value nested too deep is left off like one
    // that does not parse.
    if (!attachment.is_discarded() &&
        ConfigurationObjects::nestingWithin(attachment, ConfigurationObjects::kMaxFreeValueDepth)) {
        event->jsonAttachment.set(std::move(attachment));
        event->markChanged();
    }
    if (bytes != nullptr && length != 0) {
        event->setBlob(bytes, length);
    }
    event->end();
    event->release();
}

void Group::produceTimelineReport(const std::string& queryJson)
{
    if (_notifications == nullptr) {
        return;
    }
    if (_timeline == nullptr) {
        _notifications->onGroupTimelineReportFailed(_id.c_str(), nullptr);
        return;
    }
    const std::string report = _timeline->queryEvents(queryJson.c_str());
    _notifications->onGroupTimelineReport(_id.c_str(), report.c_str(), nullptr);
}

void Group::updateTimelineEvent(const std::string&, const uint8_t*, size_t)
{
    LOGE(kTag, "updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent(const std::string&)
{
    LOGE(kTag, "deleteimelineEvent is not supported at this time");
}
