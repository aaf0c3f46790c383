// The group calls of the engine interface and the application audio device
// registration.  A group call makes the entry checks, copies its arguments,
// writes one debug line and queues a task named after itself on apiCallQ
// (the topology calls through the pacer); the task calls one Engine method
// on the engine that exists when it runs.  Outcomes reach the host as events.

#include "engine/api/ApiCallPacer.hpp"
#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/QueuedCall.hpp"

#include "engine/Engine.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

using namespace CorvelInterface;

namespace
{

// Hands body(engine) to the pacer's topology lane: 0 when it took the
// call, -4 when it refused.
template <typename Body>
int paced(const char* name, Body body)
{
    // The engine pointer is read when the lane runs the task, not when the host calls, so no
    // pointer is carried across the wait. If the engine is gone by then, body is skipped without
    // an error, although the host has already been given 0. The wrapper is mutable so that a body
    // that changes its own captures can run too.
    const bool taken = submitToTopologyLane(name, [body = std::move(body)]() mutable {
        if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
            body(*engine);
        }
    });
    // 0 means only that the lane accepted the call. The engine methods run later and their results
    // cannot travel back through this return value, which is why outcomes are events.
    return taken ? CORVEL_RESULT_OK : CORVEL_RESULT_GENERAL_FAILURE;
}

// A group call that takes the id alone; topology calls go through the pacer.
template <typename Call>
int idCall(const char* function, const char* id, Call call, bool topology = false)
{
    // A named object, so it lives until the function returns and spans the check, the copying and
    // the queueing; an unnamed temporary would be gone after one statement.
    const InterfaceCall entry;
    if (int code = entry.checkStarted(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    // The text is copied before returning because the task runs after the host may have freed or
    // reused its id.
    std::string copy = textOf(id);
    LOGD(kTag, "%s(%s)", function, copy.c_str());
    // The move empties copy, so the debug line above has to come first. The pointer c_str() gives
    // the engine belongs to the task's own string and ends with the task: an engine method that
    // needs the id longer must copy it.
    auto body = [copy = std::move(copy), call](Engine& engine) { (engine.*call)(copy.c_str()); };
    // Both routes run the same body; only the way in differs. topology defaults to false, so a new
    // caller bypasses the pacer unless it asks for it, and only a paced call can return the
    // pacer's -4.
    return topology ? paced(function, std::move(body)) : queued(function, std::move(body));
}

// A group call that takes the id and a 16-bit number.
template <typename Call>
int idNumberCall(const char* function, const char* id, uint16_t number, Call call)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = textOf(id);
    LOGD(kTag, "%s(%s, %u)", function, copy.c_str(), static_cast<unsigned>(number));
    // The number is captured by value beside the id, and call is a pointer to an Engine member
    // taking both. No range is checked here: any 16-bit value reaches the engine.
    return queued(function, [copy = std::move(copy), number, call](Engine& engine) {
        (engine.*call)(copy.c_str(), number);
    });
}

// The three send calls: the bytes are copied into an array the engine takes
// over.
template <typename Call>
int sendCall(const char* function, const char* id, const uint8_t* bytes, size_t count, const char* json, Call call)
{
    // The state check comes before the argument checks, so a send with a count of 0 on an engine
    // that is not started gives the run-state code, not -1.
    const InterfaceCall entry;
    if (int code = entry.checkStarted(function); code != CORVEL_RESULT_OK) {
        return code;
    }
    if (count == 0) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    // A null pointer with a count cannot be read: nothing would be sent
    // but whatever lies at that address.
    if (bytes == nullptr) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    // Tested before the allocation, so a negative length turned into a huge size_t never reaches
    // new. With the documented limit of 2^31 - 1, a count of 2147483647 passes and 2147483648 is
    // refused.
    if (count > kMaxHostBytes) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    // Held by a unique_ptr from the start, so the bytes are freed on every path that does not hand
    // them to the engine, including a task destroyed without having run.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[count]);
    std::memcpy(copy.get(), bytes, count);
    std::string idCopy = textOf(id);
    LOGD(kTag, "%s(%s, %zu bytes)", function, idCopy.c_str(), count);
    // The lambda is mutable because release() changes its captured pointer. Release happens only
    // as the engine method is called; from then on the engine owns the array and must free it with
    // delete[]. The unique_ptr capture also makes the task move-only, so it cannot be stored
    // anywhere that copies it. json is captured as a string made now, not as the host's pointer.
    return queued(function, [idCopy = std::move(idCopy), copy = std::move(copy), count, json = textOf(json),
                             call](Engine& engine) mutable {
        (engine.*call)(idCopy.c_str(), copy.release(), count, json.c_str());
    });
}

} // namespace

extern "C" int corvelCreateGroup(const char* groupJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelCreateGroup"); code != CORVEL_RESULT_OK) {
        return code;
    }
    // The definition carries the group's password: never logged here.
    LOGD(kTag, "corvelCreateGroup(%s)", "-cfg-");
    // textOf runs while the lambda is being built, still inside the host's call, so groupJson may
    // be freed on return. The JSON is not parsed here: malformed text still gives 0 when the lane
    // takes it.
    return paced("corvelCreateGroup",
                 [json = textOf(groupJson)](Engine& engine) { engine.createGroup(json.c_str()); });
}

extern "C" int corvelCreateBridge(const char* bridgeJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelCreateBridge"); code != CORVEL_RESULT_OK) {
        return code;
    }
    // As with group creation, the line shows a fixed placeholder instead of the JSON.
    LOGD(kTag, "corvelCreateBridge(%s)", "-cfg-");
    return paced("corvelCreateBridge",
                 [json = textOf(bridgeJson)](Engine& engine) { engine.createBridge(json.c_str()); });
}

extern "C" int corvelDeleteBridge(const char* id)
{
    // Unlike creation, deletion leaves topology false and goes straight to the queue without
    // pacing.
    return idCall("corvelDeleteBridge", id, &Engine::deleteBridge);
}

extern "C" int corvelUpdatePresenceDescriptor(const char* id, const char* descriptorJson, int32_t forceBeacon)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelUpdatePresenceDescriptor"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelUpdatePresenceDescriptor()");
    // Only 1 requests the beacon: 0, 2 and -1 all become false. A null id is turned into the empty
    // text, which addresses every presence group.
    return queued("corvelUpdatePresenceDescriptor",
                  [id = textOf(id), json = textOf(descriptorJson), beacon = forceBeacon == 1](Engine& engine) {
                      engine.updatePresenceDescriptor(id.c_str(), json.c_str(), beacon);
                  });
}

extern "C" int corvelDeleteGroup(const char* id)
{
    return idCall("corvelDeleteGroup", id, &Engine::deleteGroup);
}

extern "C" int corvelJoinGroup(const char* id)
{
    // The final true sends the call through the pacer, so a burst of joins can be refused with -4.
    return idCall("corvelJoinGroup", id, &Engine::joinGroup, true);
}

extern "C" int corvelLeaveGroup(const char* id)
{
    return idCall("corvelLeaveGroup", id, &Engine::leaveGroup, true);
}

extern "C" int corvelBeginGroupTx(const char* id, int32_t priority, uint32_t flags)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelBeginGroupTx"); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = textOf(id);
    LOGD(kTag, "corvelBeginGroupTx(%s, %d, %u)", copy.c_str(), priority, flags);
    // priority and flags are passed on exactly as given; no value is refused or clamped here.
    return queued("corvelBeginGroupTx",
                  [copy, priority, flags](Engine& engine) { engine.beginGroupTx(copy.c_str(), priority, flags); });
}

extern "C" int corvelBeginGroupTxAdvanced(const char* id, const char* paramsJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelBeginGroupTxAdvanced"); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = textOf(id);
    std::string params = textOf(paramsJson);
    LOGD(kTag, "corvelBeginGroupTxAdvanced(%s, %s)", copy.c_str(), params.c_str());
    // Empty text is made a discarded value directly, so it shares the one test below with
    // malformed text. The false argument turns parse exceptions off: bad input such as "{" comes
    // back discarded instead of throwing through the C interface.
    nlohmann::json parsed = params.empty() ? nlohmann::json(nlohmann::json::value_t::discarded)
                                           : nlohmann::json::parse(params, nullptr, false);
    if (parsed.is_discarded()) {
        LOGE(kTag, "failed to deserialize group tx advanced params");
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    // Only reBegin matters here; any other key, right or wrong, is the
    // engine's to read.
    bool reBegin = false;
    // Text that is valid JSON but no object, such as "[1]", is still queued, with reBegin false.
    // The is_boolean test comes before get because get<bool> throws on another type; "reBegin": 1
    // or "reBegin": "true" therefore counts as false.
    if (parsed.is_object()) {
        auto found = parsed.find("reBegin");
        reBegin = found != parsed.end() && found->is_boolean() && found->get<bool>();
    }
    // The engine receives the original text, not the parsed document, plus the one flag read from
    // it.
    return queued("corvelBeginGroupTxAdvanced", [copy, params, reBegin](Engine& engine) {
        engine.beginGroupTxAdvanced(copy.c_str(), params.c_str(), reBegin);
    });
}

extern "C" int corvelEndGroupTx(const char* id)
{
    // The host's end, not the groups' own end of one numbered transmission.
    void (Engine::*hostEnd)(const char*) = &Engine::endGroupTx;
    // endGroupTx is overloaded, so its address alone would not let the template deduce Call; the
    // typed pointer picks the overload that takes only the id.
    return idCall("corvelEndGroupTx", id, hostEnd);
}

extern "C" int corvelSetGroupRxTag(const char* id, uint16_t tag)
{
    return idNumberCall("corvelSetGroupRxTag", id, tag, &Engine::setGroupRxTag);
}

extern "C" int corvelMuteGroupRx(const char* id)
{
    return idCall("corvelMuteGroupRx", id, &Engine::muteGroupRx);
}

extern "C" int corvelUnmuteGroupRx(const char* id)
{
    return idCall("corvelUnmuteGroupRx", id, &Engine::unmuteGroupRx);
}

extern "C" int corvelMuteGroupTx(const char* id)
{
    return idCall("corvelMuteGroupTx", id, &Engine::muteGroupTx);
}

extern "C" int corvelUnmuteGroupTx(const char* id)
{
    return idCall("corvelUnmuteGroupTx", id, &Engine::unmuteGroupTx);
}

extern "C" int corvelSetGroupRxVolume(const char* id, int32_t left, int32_t right)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelSetGroupRxVolume"); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = textOf(id);
    LOGD(kTag, "corvelSetGroupRxVolume(%s, %d, %d)", copy.c_str(), left, right);
    // The two percentages are forwarded unchanged, with no limit applied here.
    return queued("corvelSetGroupRxVolume",
                  [copy, left, right](Engine& engine) { engine.setGroupRxVolume(copy.c_str(), left, right); });
}

extern "C" int corvelSetGroupRules(const char* id, const char* rulesJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelSetGroupRules"); code != CORVEL_RESULT_OK) {
        return code;
    }
    std::string copy = textOf(id);
    std::string rules = textOf(rulesJson);
    LOGD(kTag, "corvelSetGroupRules(%s, %s)", copy.c_str(), rules.c_str());
    return queued("corvelSetGroupRules",
                  [copy, rules](Engine& engine) { engine.setGroupRules(copy.c_str(), rules.c_str()); });
}

extern "C" int corvelReconfigureGroup(const char* id, const char* groupJson)
{
    const InterfaceCall entry;
    if (int code = entry.checkStarted("corvelReconfigureGroup"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelReconfigureGroup()");
    // Neither the id nor the JSON is logged; both are copied in the capture list before the call
    // returns.
    return queued("corvelReconfigureGroup", [copy = textOf(id), json = textOf(groupJson)](Engine& engine) {
        engine.reconfigureGroup(copy.c_str(), json.c_str());
    });
}

extern "C" int corvelSendGroupBlob(const char* id, const uint8_t* bytes, size_t count, const char* blobInfoJson)
{
    // The three send calls differ only in the Engine method and the meaning of the JSON, so a
    // change to the limits or to ownership in sendCall affects all of them.
    return sendCall("corvelSendGroupBlob", id, bytes, count, blobInfoJson, &Engine::sendGroupBlob);
}

extern "C" int corvelSendGroupRtp(const char* id, const uint8_t* bytes, size_t count, const char* rtpHeaderJson)
{
    return sendCall("corvelSendGroupRtp", id, bytes, count, rtpHeaderJson, &Engine::sendGroupRtp);
}

extern "C" int corvelSendGroupRaw(const char* id, const uint8_t* bytes, size_t count, const char* json)
{
    return sendCall("corvelSendGroupRaw", id, bytes, count, json, &Engine::sendGroupRaw);
}

extern "C" int corvelRegisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    return idNumberCall("corvelRegisterGroupRtpHandler", id, payloadId, &Engine::registerGroupRtpHandler);
}

extern "C" int corvelUnregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    return idNumberCall("corvelUnregisterGroupRtpHandler", id, payloadId, &Engine::unregisterGroupRtpHandler);
}

extern "C" int corvelBeginGroupPcmPowerTracking(const char* id)
{
    return idCall("corvelBeginGroupPcmPowerTracking", id, &Engine::beginGroupPcmPowerTracking);
}

extern "C" int corvelEndGroupPcmPowerTracking(const char* id)
{
    return idCall("corvelEndGroupPcmPowerTracking", id, &Engine::endGroupPcmPowerTracking);
}

extern "C" int corvelQueryGroupStats(const char* id)
{
    return idCall("corvelQueryGroupStats", id, &Engine::requestGroupStatsReport);
}

extern "C" int corvelQueryGroupHealth(const char* id)
{
    return idCall("corvelQueryGroupHealth", id, &Engine::requestGroupHealthReport);
}

// Accepted whatever the run state: the host may name its mission before it
// starts the engine or after it stopped it.
extern "C" int corvelSetMissionId(const char* id)
{
    // checkInitialized replaces the checkStarted of the other group calls, so -5 does not apply.
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelSetMissionId"); code != CORVEL_RESULT_OK) {
        return code;
    }
    // The optional keeps null apart from the empty text, which textOf would merge: null reaches
    // the engine as nullptr, "" as an empty string.
    std::optional<std::string> copy;
    if (id != nullptr) {
        copy = id;
    }
    LOGD(kTag, "corvelSetMissionId(%s)", id != nullptr ? id : "");
    return queued("corvelSetMissionId", [copy = std::move(copy)](Engine& engine) {
        engine.setMissionId(copy ? copy->c_str() : nullptr);
    });
}

// ---- Application audio devices (caller's thread, no run-state check) ------

extern "C" int corvelAudioDeviceRegister(const char* descriptorJson, CorvelAudioDeviceCtlFunc controlCallback)
{
    // The device calls below run on the caller's thread and return the engine's own answer instead
    // of queueing a task.
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelAudioDeviceRegister"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelAudioDeviceRegister(%s)", descriptorJson != nullptr ? descriptorJson : "");
    Engine* engine = gEngine.load(std::memory_order_acquire);
    // The descriptor is passed on as it came, null included. One int carries both meanings: 1 or
    // more is the new device id, a negative value is a code.
    return engine != nullptr ? engine->audioDeviceRegister(descriptorJson, controlCallback)
                             : CORVEL_RESULT_NOT_INITIALIZED;
}

extern "C" int corvelAudioDeviceUnregister(int16_t deviceId)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelAudioDeviceUnregister"); code != CORVEL_RESULT_OK) {
        return code;
    }
    LOGD(kTag, "corvelAudioDeviceUnregister(%d)", static_cast<int>(deviceId));
    Engine* engine = gEngine.load(std::memory_order_acquire);
    // With no engine there is nothing left to unregister, so this counts as success, where
    // registration reports -2.
    return engine != nullptr ? engine->audioDeviceUnregister(deviceId) : CORVEL_RESULT_OK;
}

// Per audio frame: no debug line.
extern "C" int corvelAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelAudioDeviceWriteBuffer"); code != CORVEL_RESULT_OK) {
        return code;
    }
    Engine* engine = gEngine.load(std::memory_order_acquire);
    if (engine == nullptr) {
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    // A count no buffer can hold (a host's negative length turned unsigned)
    // makes the pool throw; an exception must never cross into the host.
    try {
        // The engine copies the samples before this returns, so the host may reuse its buffer at
        // once. A failed allocation shares -1 with the case of no available buffer.
        return engine->audioDeviceWriteBuffer(deviceId, instanceId, samples, count);
    } catch (const std::bad_alloc&) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
}

extern "C" int corvelAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count)
{
    const InterfaceCall entry;
    if (int code = entry.checkInitialized("corvelAudioDeviceReadBuffer"); code != CORVEL_RESULT_OK) {
        return code;
    }
    Engine* engine = gEngine.load(std::memory_order_acquire);
    // 0 or more is a number of samples, a negative value a code. A -5 here means that no such
    // instance exists, not that the engine is stopped, since the run state is not checked.
    return engine != nullptr ? engine->audioDeviceReadBuffer(deviceId, instanceId, buffer, count)
                             : CORVEL_RESULT_NOT_INITIALIZED;
}
