// The daemon's engine table bound to the engine interface it links.
//
// Where the table's shape and the interface's differ, a small adapter sits
// between them rather than a cast of the function pointer: calling a
// function through a pointer of another type is undefined even when the
// types happen to share a representation (size_t and uint64_t on x86-64),
// and the device control callback differs for real: the engine passes its
// CorvelAudioDeviceCtlOp_t enumeration, while the daemon's callback takes a
// plain int because it also answers operations the enumeration does not
// name (a value outside an enumeration's range is undefined to hold in it).
//
// Functions the interface does not offer keep the unavailable entries of
// unavailableEngineCalls (-4, "refused or failed").

#include "engine/api/CorvelEngine.h"
#include "service/EngineCalls.hpp"

#include <atomic>

namespace EngineSeam
{
namespace
{

// The daemon registers every device with one control callback; the engine
// calls the trampoline, which hands the operation on as the daemon's int.
std::atomic<AudioDeviceCallback> gDeviceCallback{nullptr};

int32_t deviceControlTrampoline(int16_t deviceId, int16_t instanceId, CorvelAudioDeviceCtlOp_t operation,
                                uint64_t parameter)
{
    const AudioDeviceCallback callback = gDeviceCallback.load(std::memory_order_acquire);
    if (callback == nullptr) {
        // Refuses an instance (below 1) and means nothing for the others.
        return -1;
    }
    return callback(deviceId, instanceId, static_cast<int>(operation), static_cast<uintptr_t>(parameter));
}

int audioDeviceRegister(const char* descriptorJson, AudioDeviceCallback callback)
{
    if (callback == nullptr) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    // One callback per process: a second, different one could not be told
    // apart by the trampoline, so it is refused rather than silently taking
    // over the devices already registered.
    AudioDeviceCallback expected = nullptr;
    if (!gDeviceCallback.compare_exchange_strong(expected, callback, std::memory_order_acq_rel) &&
        expected != callback) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    return corvelAudioDeviceRegister(descriptorJson, &deviceControlTrampoline);
}

int audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, uint32_t samples)
{
    return corvelAudioDeviceReadBuffer(deviceId, instanceId, buffer, samples);
}

int audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, uint32_t count)
{
    return corvelAudioDeviceWriteBuffer(deviceId, instanceId, samples, count);
}

int sendGroupBlob(const char* groupId, const uint8_t* payload, uint64_t payloadSize, const char* blobInfoJson)
{
    // A size the address space cannot hold is no blob.
    if (payloadSize > SIZE_MAX) {
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    return corvelSendGroupBlob(groupId, payload, static_cast<size_t>(payloadSize), blobInfoJson);
}

} // namespace

EngineCalls realEngineCalls()
{
    EngineCalls calls = unavailableEngineCalls();
    calls.corvelRegisterEventCallbacks = corvelRegisterEventCallbacks;
    calls.corvelSetLogLevel = corvelSetLogLevel;
    calls.corvelGetDeviceId = corvelGetDeviceId;
    calls.corvelInitialize = corvelInitialize;
    calls.corvelStart = corvelStart;
    calls.corvelStop = corvelStop;
    calls.corvelShutdown = corvelShutdown;
    calls.corvelOpenCertStore = corvelOpenCertStore;
    calls.corvelCreateGroup = corvelCreateGroup;
    calls.corvelJoinGroup = corvelJoinGroup;
    calls.corvelBeginGroupTx = corvelBeginGroupTx;
    calls.corvelEndGroupTx = corvelEndGroupTx;
    calls.corvelSendGroupBlob = sendGroupBlob;
    calls.corvelQueryGroupStats = corvelQueryGroupStats;
    calls.corvelAudioDeviceRegister = audioDeviceRegister;
    calls.corvelAudioDeviceReadBuffer = audioDeviceReadBuffer;
    calls.corvelAudioDeviceWriteBuffer = audioDeviceWriteBuffer;
    calls.corvelRegisterForHighResolutionTimerNative = corvelRegisterForHighResolutionTimerNative;
    calls.corvelUnregisterFromHighResolutionTimerNative = corvelUnregisterFromHighResolutionTimerNative;
    return calls;
}

} // namespace EngineSeam
