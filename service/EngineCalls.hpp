#pragma once

// The engine functions the daemon calls, gathered in one table so that the
// server can run against the real engine interface (realEngineCalls, in
// EngineBinding.cpp, which links the engine) or against a test's own engine.
// Each member is named after the engine function it stands for and has its
// arguments, codes and threads (see engine/api/CorvelEngine.h): 0 success or
// queued, -1 bad argument, -2 not initialised, -4 refused or failed, -5 not
// started or no such instance, -9 already registered.
//
// The table is plain data: copied into the server at construction, read from
// any thread afterwards, never changed.

#include <cstdint>

#include "engine/api/CorvelEngine.h"

namespace EngineSeam
{

// Operations of an application-defined audio device's control callback.  The
// engine sends 1 to 4; the daemon also accepts 5 to 8 (Parts of the device's
// run state that other hosts drive).
enum AudioDeviceCtlOp : int
{
    kAudioDeviceOpNone = 0,
    kAudioDeviceOpCreateInstance = 1,
    kAudioDeviceOpDestroyInstance = 2,
    kAudioDeviceOpStart = 3,
    kAudioDeviceOpStop = 4,
    kAudioDeviceOpPause = 5,
    kAudioDeviceOpResume = 6,
    kAudioDeviceOpReset = 7,
    kAudioDeviceOpRestart = 8,
};

// The engine's control callback of an audio device: device id, instance id,
// operation, an unused parameter.  For create the result is the new instance
// id (below 1: the engine gives up the device); for start, 0 means started.
using AudioDeviceCallback = int32_t (*)(int16_t deviceId, int16_t instanceId, int operation, uintptr_t param);
// The host's tick: phase 1, 2 or 3, and the tick's ordinal.
using TickCallback = void (*)(uint32_t phase, uint64_t tick);

// The code returned by a table entry whose engine function does not exist in
// the linked engine: "refused or failed".
inline constexpr int kUnavailable = -4;

struct EngineCalls
{
    int (*corvelRegisterEventCallbacks)(const CorvelEventCallbacks* callbacks);
    int (*corvelSetLogLevel)(unsigned int level);
    // The device id text, valid until the calling thread's next text call;
    // null or empty when there is none.
    const char* (*corvelGetDeviceId)();
    int (*corvelOpenCertStore)(const char* fileName, const char* passwordHex);
    // Blocks until the engine is initialised.
    int (*corvelInitialize)(const char* policyJson, const char* identityJson, const char* initializationText);
    // Blocks until the engine's start task ran; onEngineStarted follows.
    int (*corvelStart)();
    // Queues the stop; onEngineStopped follows.
    int (*corvelStop)();
    // Blocks until the engine and the interface's queues are gone.
    int (*corvelShutdown)();
    int (*corvelCreateGroup)(const char* groupJson);
    int (*corvelJoinGroup)(const char* groupId);
    int (*corvelBeginGroupTx)(const char* groupId, int32_t priority, uint32_t flags);
    int (*corvelEndGroupTx)(const char* groupId);
    int (*corvelSendGroupBlob)(const char* groupId, const uint8_t* payload, uint64_t payloadSize,
                               const char* blobInfoJson);
    int (*corvelQueryGroupStats)(const char* groupId);
    // Synchronous: the new device id (positive) or a negative code.
    int (*corvelAudioDeviceRegister)(const char* descriptorJson, AudioDeviceCallback callback);
    // Synchronous: samples delivered, or a negative code.  Waits for the
    // engine's main queue, within the engine's own bound.
    int (*corvelAudioDeviceReadBuffer)(int16_t deviceId, int16_t instanceId, int16_t* buffer, uint32_t samples);
    int (*corvelAudioDeviceWriteBuffer)(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                        uint32_t count);
    int (*corvelRegisterForHighResolutionTimerNative)(uint32_t intervalMs, TickCallback callback);
    int (*corvelUnregisterFromHighResolutionTimerNative)();
};

// A table whose every entry answers kUnavailable (null text for the device
// id, and 0 from corvelRegisterEventCallbacks and corvelSetLogLevel, which
// hold nothing).  Tests start from it and replace what they need.
EngineCalls unavailableEngineCalls();

// The table bound to the linked engine interface.  Functions the engine does
// not offer yet keep the unavailable entries: with them a daemon starts, logs
// why no session can run, and stops cleanly.  Defined in EngineBinding.cpp,
// which is linked only into programs that link the engine.
EngineCalls realEngineCalls();

} // namespace EngineSeam
