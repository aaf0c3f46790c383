// The timeline calls of the engine interface: the host's query of a group's
// timeline and its own events on it.  Each makes the entry checks, copies
// its arguments (bytes too), writes one debug line and queues a task named
// after itself on apiCallQ; the task calls one Engine method on the engine
// that exists when it runs.  Reports arrive as onGroupTimelineReport or
// onGroupTimelineReportFailed.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/QueuedCall.hpp"

#include "engine/Engine.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

using namespace CorvelInterface;

namespace
{

std::string copyOf(const char* text)
{
    return text != nullptr ? text : "";
}

// Queues body(engine) on apiCallQ under name; with no engine when it runs
// the task does nothing, and a task destroyed unrun frees what it holds.
template <typename Body>
int queueTimelineCall(const char* name, Body body)
{
    if (TaskExecutor* queue = gApiCallQ.load(std::memory_order_acquire); queue != nullptr) {
        queue->submit(name, [body = std::move(body)]() mutable {
            if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
                body(*engine);
            }
        });
    }
    return CORVEL_RESULT_OK;
}

// The host's bytes copied, or none for a null pointer or a count of 0 (the
// count then travels as 0).
std::unique_ptr<uint8_t[]> copyBytes(const uint8_t* bytes, size_t& count)
{
    if (bytes == nullptr || count == 0) {
        count = 0;
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[count]);
    std::memcpy(copy.get(), bytes, count);
    return copy;
}

using EventCall = void (Engine::*)(const char*, const char*, uint8_t*, uint64_t);

int eventCall(const char* function, const char* id, const char* eventJson, const uint8_t* bytes, size_t count,
              EventCall call)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    if (bytes != nullptr && count > kMaxHostBytes) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    std::unique_ptr<uint8_t[]> copy = copyBytes(bytes, count);
    LOGD(kTag, "%s()", function);
    return queueTimelineCall(function, [id = copyOf(id), json = copyOf(eventJson), copy = std::move(copy), count,
                                        call](Engine& engine) mutable {
        (engine.*call)(id.c_str(), json.c_str(), copy.release(), count);
    });
}

} // namespace

extern "C" int corvelQueryGroupTimeline(const char* id, const char* queryJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelQueryGroupTimeline"); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string idCopy = copyOf(id);
    std::string query = copyOf(queryJson);
    LOGD(kTag, "corvelQueryGroupTimeline(%s, %s)", idCopy.c_str(), query.c_str());
    return queueTimelineCall("corvelQueryGroupTimeline", [idCopy, query](Engine& engine) {
        engine.requestGroupTimelineReport(idCopy.c_str(), query.c_str());
    });
}

extern "C" int corvelAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, size_t count)
{
    return eventCall("corvelAddGroupTimelineEvent", id, eventJson, bytes, count, &Engine::addGroupTimelineEvent);
}

extern "C" int corvelUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes,
                                              size_t count)
{
    return eventCall("corvelUpdateGroupTimelineEvent", id, eventJson, bytes, count,
                     &Engine::updateGroupTimelineEvent);
}

extern "C" int corvelDeleteGroupTimelineEvent(const char* id, const char* eventId)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelDeleteGroupTimelineEvent"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelDeleteGroupTimelineEvent()");
    return queueTimelineCall("corvelDeleteGroupTimelineEvent", [id = copyOf(id), eventId = copyOf(eventId)](
                                                                   Engine& engine) {
        engine.deleteGroupTimelineEvent(id.c_str(), eventId.c_str());
    });
}
