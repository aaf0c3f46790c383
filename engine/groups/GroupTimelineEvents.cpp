// The group's timeline: taking it at configuration, and the host's own
// events on it.
#include "engine/groups/Group.hpp"

#include "engine/groups/IGroupServices.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

namespace
{

// What the host adds: an event of its own (type 3) carrying attachments
// instead of audio, in no direction, with no audio limit.
constexpr uint32_t kHostEventType = 3;
constexpr uint32_t kHostEventDirection = 0;

} // namespace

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
    if (!attachment.is_discarded()) {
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
