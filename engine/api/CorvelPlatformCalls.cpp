// The platform-service calls of the engine interface: the host reports the
// services it found (DNS-SD browsing is the host platform's), and the engine
// hands each report to discovery.  Each call makes the entry checks, copies
// its texts, writes one debug line and queues a task named after itself on
// apiCallQ that calls the engine existing when it runs.

#include "engine/api/InterfaceGate.hpp"
#include "engine/api/QueuedCall.hpp"

#include "runtime/Logger.hpp"

#include <string>
#include <utility>

using namespace CorvelInterface;

namespace
{

using ServiceCall = void (Engine::*)(const char*, const char*);

int serviceCall(const char* function, const char* id, const char* serviceJson, ServiceCall call)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string idCopy = textOf(id);
    std::string json = textOf(serviceJson);
    LOGD(kTag, "%s(%s, %s)", function, idCopy.c_str(), json.c_str());
    return queued(function, [idCopy = std::move(idCopy), json = std::move(json), call](Engine& engine) {
        (engine.*call)(idCopy.c_str(), json.c_str());
    });
}

} // namespace

extern "C" int corvelPlatformServiceDiscovered(const char* id, const char* serviceJson)
{
    return serviceCall("corvelPlatformServiceDiscovered", id, serviceJson, &Engine::platformServiceDiscovered);
}

extern "C" int corvelPlatformServiceRediscovered(const char* id, const char* serviceJson)
{
    return serviceCall("corvelPlatformServiceRediscovered", id, serviceJson, &Engine::platformServiceRediscovered);
}

extern "C" int corvelPlatformServiceUndiscovered(const char* id)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelPlatformServiceUndiscovered"); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = textOf(id);
    LOGD(kTag, "corvelPlatformServiceUndiscovered(%s)", copy.c_str());
    return queued("corvelPlatformServiceUndiscovered",
                  [copy = std::move(copy)](Engine& engine) { engine.platformServiceUndiscovered(copy.c_str()); });
}
