// File recordings of the default microphone and the cache of audio files.
// Both live on engineMainQ: a recording takes its microphone from the
// shared-device tables that queue owns, and the cache has no lock.

#include "engine/Engine.hpp"

#include "config/EngineResults.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "engine/devices/AudioInput.hpp"
#include "engine/devices/Recording.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace
{

constexpr const char* kTag = Engine::kTag;
constexpr const char* kNoMicrophone = "cannot create audio device for recording";

std::string failureJson(const std::string& reason)
{
    return nlohmann::json{{"reason", reason}}.dump();
}

// One live recording: the microphone use createAudioInput handed out (given
// back when the recording ends) and the recording, which holds its own
// reference on the microphone.
struct RecordingEntry
{
    AudioInput* microphone = nullptr;
    std::unique_ptr<Recording> recording;
};

} // namespace

struct Engine::RecordingsState
{
    std::unordered_map<std::string, RecordingEntry> recordings;
    AudioResourceCache resources;
};

void Engine::RecordingsStateDeleter::operator()(RecordingsState* state) const
{
    delete state;
}

Engine::RecordingsState& Engine::recordingsState()
{
    if (_recordings == nullptr) {
        _recordings.reset(new RecordingsState());
    }
    return *_recordings;
}

// ---- Subscriber and events ------------------------------------------------------------------

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber)
{
    _mainQ->submit("setAudioRecordingNotificationSubscriber",
                   [this, subscriber] { _audioRecordingSubscriber = subscriber; });
}

void Engine::postRecordingEvent(const char* name, const char* id, const char* eventJson,
                                void (IAudioRecordingNotifications::*deliver)(const char*, const char*))
{
    _mainQ->submit(name, [this, deliver, id = std::string(id != nullptr ? id : ""),
                          json = std::string(eventJson != nullptr ? eventJson : "{}")] {
        if (_audioRecordingSubscriber != nullptr) {
            (_audioRecordingSubscriber->*deliver)(id.c_str(), json.c_str());
        }
    });
}

void Engine::onAudioRecordingStarted(const char* id, const char* eventJson)
{
    postRecordingEvent("onAudioRecordingStarted", id, eventJson, &IAudioRecordingNotifications::onAudioRecordingStarted);
}

void Engine::onAudioRecordingFailed(const char* id, const char* eventJson)
{
    postRecordingEvent("onAudioRecordingFailed", id, eventJson, &IAudioRecordingNotifications::onAudioRecordingFailed);
}

void Engine::onAudioRecordingEnded(const char* id, const char* eventJson)
{
    postRecordingEvent("onAudioRecordingEnded", id, eventJson, &IAudioRecordingNotifications::onAudioRecordingEnded);
}

void Engine::onEngineAudioDeviceEvent(const char* json)
{
    _mainQ->submit("onEngineAudioDeviceEvent", [this, json = std::string(json != nullptr ? json : "")] {
        if (_engineSubscriber != nullptr) {
            _engineSubscriber->onEngineAudioDeviceEvent(json.c_str());
        }
    });
}

// ---- Delayed microphone closure ----------------------------------------------------------------

bool Engine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    const CaptureJoin join = joinCapture(input, target);
    if (join == CaptureJoin::refused) {
        return false;
    }
    // A newcomer beside other targets shares their running capture, unless
    // the microphone's start was refused and the refused target stayed
    // registered (a recording keeps it until the host ends it): nothing runs
    // it then, so it is started as for a first target.
    if (join == CaptureJoin::joined && !hasRefusedStart(input)) {
        return true;
    }
    // A microphone still running out its delay serves the new target as it
    // is: starting it again would open the capture a second time.
    if (takeOffDelayedList(input)) {
        return true;
    }
    if (input->start()) {
        forgetRefusedStart(input);
        return true;
    }
    rememberRefusedStart(input);
    // A microphone that would not start is closed the way a last leave
    // closes it, so the list still stops whatever the failed start opened.
    if (_policy.internals.delayedMicrophoneClosureSecs > 0) {
        delayMicrophoneClosure("subscribeToAudioInput", input, false);
    }
    return false;
}

void Engine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    if (!leaveCapture(input, target)) {
        return;
    }
    forgetRefusedStart(input);
    if (_policy.internals.delayedMicrophoneClosureSecs > 0) {
        delayMicrophoneClosure("unsubscribeFromAudioInput", input);
        return;
    }
    LOGD(kTag, "unsubscribeFromAudioInput closing microphone");
    input->stop();
}

bool Engine::hasRefusedStart(const AudioInput* input) const
{
    return std::find(_refusedStarts.begin(), _refusedStarts.end(), input) != _refusedStarts.end();
}

void Engine::rememberRefusedStart(AudioInput* input)
{
    if (!hasRefusedStart(input)) {
        input->addRef();
        _refusedStarts.push_back(input);
    }
}

void Engine::forgetRefusedStart(AudioInput* input)
{
    auto found = std::find(_refusedStarts.begin(), _refusedStarts.end(), input);
    if (found != _refusedStarts.end()) {
        _refusedStarts.erase(found);
        input->release();
    }
}

void Engine::forgetAllRefusedStarts()
{
    std::vector<AudioInput*> refused;
    refused.swap(_refusedStarts);
    for (AudioInput* input : refused) {
        input->release();
    }
}

int64_t Engine::audioDeviceNowMs() const
{
    return _audioDeviceClock ? _audioDeviceClock() : Utils::steadyNowMs();
}

bool Engine::takeOffDelayedList(AudioInput* input)
{
    for (auto it = _delayedMicrophones.begin(); it != _delayedMicrophones.end(); ++it) {
        if (it->input == input) {
            const bool running = it->running;
            _delayedMicrophones.erase(it);
            input->release();
            return running;
        }
    }
    return false;
}

void Engine::delayMicrophoneClosure(const char* caller, AudioInput* input, bool running)
{
    const int32_t delaySecs = _policy.internals.delayedMicrophoneClosureSecs;
    const int64_t deadline = audioDeviceNowMs() + static_cast<int64_t>(delaySecs) * 1000;
    for (DelayedMicrophone& listed : _delayedMicrophones) {
        if (listed.input == input) {
            listed.deadlineMs = deadline;
            LOGD(kTag, "%s delaying microphone closure of %p for %d seconds (already previously delayed)", caller,
                 static_cast<void*>(input), static_cast<int>(delaySecs));
            return;
        }
    }
    LOGD(kTag, "%s delaying microphone closure of %p for %d seconds", caller, static_cast<void*>(input),
         static_cast<int>(delaySecs));
    input->addRef();
    _delayedMicrophones.push_back({input, deadline, running});
}

void Engine::checkOnDelayedAudioInputs(int64_t nowMs)
{
    for (auto it = _delayedMicrophones.begin(); it != _delayedMicrophones.end();) {
        if (it->deadlineMs > nowMs) {
            ++it;
            continue;
        }
        AudioInput* input = it->input;
        it = _delayedMicrophones.erase(it);
        LOGD(kTag, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(input));
        input->stop();
        input->release();
    }
}

void Engine::stopAllDelayedAudioInputs()
{
    forgetAllRefusedStarts();
    // Taken off first: a stop that reaches back into the engine finds the
    // list already empty.
    std::vector<DelayedMicrophone> delayed;
    delayed.swap(_delayedMicrophones);
    for (const DelayedMicrophone& listed : delayed) {
        LOGD(kTag, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(listed.input));
        listed.input->stop();
        listed.input->release();
    }
}

// ---- Recordings -------------------------------------------------------------------------------

// A host block written before a begin or an end reaches the recording one
// task later than its write (the microphone posts its capture), so the work
// goes to the back of engineMainQ once more: what the host wrote before it
// asked is in the file.
void Engine::postBehindCaptures(const char* name, std::function<void()> work)
{
    _mainQ->submit(name, [this, name, work = std::move(work)]() mutable { _mainQ->submit(name, std::move(work)); });
}

void Engine::beginFileRecording(const char* json)
{
    postBehindCaptures("beginFileRecording",
                       [this, text = std::string(json != nullptr ? json : "")] { beginFileRecordingTask(text); });
}

void Engine::endFileRecording(const char* id)
{
    postBehindCaptures("endFileRecording",
                       [this, copy = std::string(id != nullptr ? id : "")] { endFileRecordingTask(copy); });
}

void Engine::beginFileRecordingTask(const std::string& json)
{
    if (!_mainQ->isAccepting()) {
        // Queued behind a stop, which ended every recording: a recording
        // begun now would hold the microphone open in the stopped engine,
        // and none of its events could reach the host.
        return;
    }
    // What can be read is used: an unreadable request still makes an
    // attempt, which the recording refuses for its empty file name, so the
    // host hears of it under whatever id was read.
    ConfigurationObjects::FileRecordingRequest request;
    if (!json.empty()) {
        const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
        if (!parsed.is_discarded()) {
            ConfigurationObjects::from_json(parsed, request);
        }
    }
    // A recording left live under this id would keep its microphone use and
    // its subscription with nobody able to end it: it ends here, its file
    // written, before the new one takes the id.
    if (endFileRecordingTask(request.id)) {
        LOGI(kTag, "recording '%s' was still live and has been ended for the new one", request.id.c_str());
    }
    AudioInput* microphone = createAudioInput(0);
    if (microphone == nullptr) {
        LOGE(kTag, "%s", kNoMicrophone);
        onAudioRecordingFailed(request.id.c_str(), failureJson(kNoMicrophone).c_str());
        return;
    }
    RecordingEntry entry;
    entry.microphone = microphone;
    entry.recording = std::make_unique<Recording>(*this, microphone, request.fileName, request.maxMs);
    Recording& recording = *entry.recording;
    // The entry stays when the start fails: the host ends it as it would
    // any other, which gives the microphone back.
    recordingsState().recordings[request.id] = std::move(entry);
    if (recording.start()) {
        onAudioRecordingStarted(request.id.c_str(), "{}");
    } else {
        onAudioRecordingFailed(request.id.c_str(), failureJson(recording.failureReason()).c_str());
    }
}

bool Engine::endFileRecordingTask(const std::string& id)
{
    auto& recordings = recordingsState().recordings;
    auto found = recordings.find(id);
    if (found == recordings.end()) {
        return false;
    }
    RecordingEntry entry = std::move(found->second);
    recordings.erase(found);
    const bool saved = entry.recording->stop();
    const std::string reason = entry.recording->failureReason();
    entry.recording.reset();
    releaseAudioInput(entry.microphone);
    if (!saved) {
        onAudioRecordingFailed(id.c_str(), failureJson(reason).c_str());
    }
    onAudioRecordingEnded(id.c_str(), "{}");
    return true;
}

void Engine::endAllRecordings()
{
    if (_recordings == nullptr) {
        return;
    }
    auto recordings = std::move(_recordings->recordings);
    _recordings->recordings.clear();
    for (auto& [id, entry] : recordings) {
        const bool saved = entry.recording->stop();
        const std::string reason = entry.recording->failureReason();
        entry.recording.reset();
        releaseAudioInput(entry.microphone);
        if (_audioRecordingSubscriber == nullptr) {
            continue;
        }
        if (!saved) {
            _audioRecordingSubscriber->onAudioRecordingFailed(id.c_str(), failureJson(reason).c_str());
        }
        _audioRecordingSubscriber->onAudioRecordingEnded(id.c_str(), "{}");
    }
}

size_t Engine::liveRecordingCount()
{
    return _recordings != nullptr ? _recordings->recordings.size() : 0;
}

// ---- Audio resources --------------------------------------------------------------------------

AudioResourceCache& Engine::audioResourceCache()
{
    return recordingsState().resources;
}

CachedAudioResource* Engine::getAudioResource(const std::string& fileName)
{
    AudioResourceCache& cache = audioResourceCache();
    if (CachedAudioResource* cached = cache.find(fileName); cached != nullptr) {
        return cached;
    }
    auto* resource = new CachedAudioResource();
    resource->addRef();
    if (!resource->loadRiff(fileName.c_str())) {
        // Not cached: a later call tries the file again.
        LOGW(kTag, "getAudioResource could not load '%s'", fileName.c_str());
        resource->release();
        return nullptr;
    }
    // A file too large for the cache's bound on its own is still played,
    // just not kept.
    cache.insert(fileName, resource);
    return resource;
}
