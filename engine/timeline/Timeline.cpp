#include "engine/timeline/Timeline.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Time.hpp"
#include "secure/SecureUtils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Timeline::Timeline(std::string groupId, std::string groupName)
    : _groupId(std::move(groupId)), _groupName(std::move(groupName))
{
}

Timeline::~Timeline()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    for (TimelineEvent* event : _events) {
        // An event someone else still holds must not call back into a
        // timeline that is gone.
        event->_timeline = nullptr;
        event->release();
    }
    _events.clear();
}

TimelineEvent* Timeline::createEvent(uint32_t type, uint32_t payloadKind, uint32_t direction, uint64_t limitBytes)
{
    // The folder is made and the event listed under the lock a grooming
    // pass holds to remove an empty folder, which it leaves while an event
    // is open: removed in between, the event's file (written at its end)
    // would have nowhere to go.
    std::lock_guard<std::recursive_mutex> hold(_lock);
    // Events stored anywhere but the group's own folder would sit among
    // foreign files, never groomed nor rebuilt: without the folder the
    // group records nothing.
    if (!makeGroupDirectory()) {
        return nullptr;
    }

    auto* event = new TimelineEvent();
    event->_timeline = this;
    event->id = Utils::newGuidString();
    event->thisNodeId.set(_thisNodeId);
    event->type = type;
    event->_payloadKind = payloadKind;
    event->direction.set(direction);
    event->started = static_cast<uint64_t>(Utils::systemNowMs());
    event->setGroupIdAndName(_groupId, _groupName);
    event->uri = "file://" + _groupDirectory + "/" + event->id +
                 (payloadKind == TimelineEvent::kPayloadAudio ? ".wav" : ".json");
    if (payloadKind == TimelineEvent::kPayloadAudio) {
        auto* buffer = new AudioRecordingBuffer();
        buffer->setQuotaManager(_quotaManager);
        buffer->setEventLimitBytes(limitBytes);
        event->setAudioBuffer(buffer);
    }
    event->addRef();
    _events.push_back(event);
    _allSaved.store(false, std::memory_order_release);
    return event;
}

bool Timeline::makeGroupDirectory()
{
    int error = EINVAL;  // no storage at all
    // A grooming pass on slowIo removes the folder while it holds no file,
    // which it may do between its making and its check here: a folder gone
    // again is made again, and the talk spurt is not lost for it.
    static constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts && !_groupDirectory.empty(); ++attempt) {
        errno = 0;
        struct stat status = {};
        // makeDirectories also accepts a file of that name: only a folder
        // will do.
        if (Utils::makeDirectories(_groupDirectory, kDirectoryMode) && ::stat(_groupDirectory.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) {
                return true;
            }
            error = ENOTDIR;
            break;
        }
        error = errno != 0 ? errno : EINVAL;
        if (error != ENOENT) {
            break;
        }
    }
    // A folder that cannot be made stays so for every talk spurt: one line
    // at once, then one a minute with the count of those left unrecorded.
    const int64_t nowMs = Utils::steadyNowMs();
    std::lock_guard<std::recursive_mutex> hold(_lock);
    ++_unrecordedEvents;
    if (_lastStorageErrorMs == 0 || nowMs - _lastStorageErrorMs >= kStorageErrorIntervalMs) {
        LOGE(kTag, "cannot create folder '%s' of group %s (%s) - %zu event(s) not recorded", _groupDirectory.c_str(),
             _groupId.c_str(), std::strerror(error), _unrecordedEvents);
        _lastStorageErrorMs = nowMs != 0 ? nowMs : 1;
        _unrecordedEvents = 0;
    }
    return false;
}

TimelineEvent* Timeline::findEvent(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    for (TimelineEvent* event : _events) {
        if (event->id == id) {
            event->addRef();
            return event;
        }
    }
    return nullptr;
}

bool Timeline::isOpen(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return std::any_of(_events.begin(), _events.end(), [&](const TimelineEvent* event) { return event->id == id; });
}

void Timeline::removeEvent(TimelineEvent* event)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    auto found = std::find(_events.begin(), _events.end(), event);
    if (found != _events.end()) {
        _events.erase(found);
        event->release();
    }
}

void Timeline::onEventEnded(TimelineEvent* event)
{
    if (_notifier != nullptr) {
        _notifier->onGroupTimelineEventEnded(_groupId.c_str(), event->toJsonText(false).c_str(), nullptr);
    }
    removeEvent(event);
}

void Timeline::notifyListener(int kind, const std::string& eventJson)
{
    if (_notifier == nullptr) {
        return;
    }
    switch (kind) {
    case kNotifyStarted:
        _notifier->onGroupTimelineEventStarted(_groupId.c_str(), eventJson.c_str(), nullptr);
        break;
    case kNotifyUpdated:
        _notifier->onGroupTimelineEventUpdated(_groupId.c_str(), eventJson.c_str(), nullptr);
        break;
    case kNotifyEnded:
        _notifier->onGroupTimelineEventEnded(_groupId.c_str(), eventJson.c_str(), nullptr);
        break;
    default:
        break;
    }
}

bool Timeline::saveAllEvents()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_groupDirectory.empty() || _allSaved.load(std::memory_order_acquire)) {
        return true;
    }
    bool all = true;
    for (TimelineEvent* event : _events) {
        all = event->save() && all;
    }
    _allSaved.store(all, std::memory_order_release);
    return all;
}

bool Timeline::removeFolderIfIdle(const std::string& folder)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (!_events.empty() || !Utils::directoryHasNoFiles(folder)) {
        return false;
    }
    return Utils::removeDirectory(folder) == 0;
}

size_t Timeline::openEventCount()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _events.size();
}
