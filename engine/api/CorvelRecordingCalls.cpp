// The file recording calls of the engine interface and the sink that hands
// the engine's recording events to the host.  The host table has no slot of
// its own for recordings: their events travel in the audio-device event slot
// as documents that name the event and the recording id.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/NotificationSinks.hpp"

#include "engine/Engine.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

using namespace CorvelInterface;

namespace
{

// Checks, copies, logs and queues one recording call on apiCallQ; the task
// calls the engine that exists when it runs.  The argument goes into the
// debug line as it came (a request carries no secret).
int queueRecordingCall(const char* function, const char* argument, void (Engine::*call)(const char*))
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = argument != nullptr ? argument : "";
    LOGD(kTag, "%s(%s)", function, copy.c_str());
    if (TaskExecutor* queue = gApiCallQ.load(std::memory_order_acquire); queue != nullptr) {
        queue->submit(function, [copy = std::move(copy), call] {
            if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
                (engine->*call)(copy.c_str());
            }
        });
    }
    return CORVEL_RESULT_OK;
}

class MyAudioRecordingNotifications final : public IAudioRecordingNotifications
{
public:
    void onAudioRecordingStarted(const char* id, const char* eventJson) override
    {
        forward("onAudioRecordingStarted", id, eventJson);
    }
    void onAudioRecordingFailed(const char* id, const char* eventJson) override
    {
        forward("onAudioRecordingFailed", id, eventJson);
    }
    void onAudioRecordingEnded(const char* id, const char* eventJson) override
    {
        forward("onAudioRecordingEnded", id, eventJson);
    }

    const char* const _tag = "MyAudioRecordingNotifications";

private:
    // The event's own keys (the failure's reason) with the event's name and
    // the recording id beside them, compact with sorted keys.
    void forward(const char* name, const char* id, const char* eventJson)
    {
        LOGD(_tag, "%s '%s'", name, id != nullptr ? id : "");
        nlohmann::json document = nlohmann::json::object();
        if (eventJson != nullptr && eventJson[0] != 0) {
            nlohmann::json parsed = nlohmann::json::parse(eventJson, nullptr, false);
            if (parsed.is_object()) {
                document = std::move(parsed);
            }
        }
        document["event"] = name;
        document["id"] = id != nullptr ? id : "";
        // The id is the host's own text: bytes that are not UTF-8 are
        // replaced rather than allowed to throw out of the engine's queue.
        const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        raiseAudioDeviceStateEvent(text.c_str());
    }
};

} // namespace

namespace CorvelInterface
{

IAudioRecordingNotifications& audioRecordingSink()
{
    // Never destroyed, like the other sinks: the exit-time stop may still
    // end recordings.
    static MyAudioRecordingNotifications* sink = new MyAudioRecordingNotifications();
    return *sink;
}

} // namespace CorvelInterface

extern "C" int corvelBeginFileRecording(const char* recordingRequestJson)
{
    return queueRecordingCall("corvelBeginFileRecording", recordingRequestJson, &Engine::beginFileRecording);
}

extern "C" int corvelEndFileRecording(const char* id)
{
    return queueRecordingCall("corvelEndFileRecording", id, &Engine::endFileRecording);
}
