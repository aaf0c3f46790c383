/*
 * Builds an engine table out of inert functions that keep no state and ignore their pointers, so a
 * caller can go through any entry without a null check.
 */
#include "service/EngineCalls.hpp"

namespace EngineSeam
{
namespace
{
int registerEventCallbacks(const CorvelEventCallbacks*) { return 0; }
// The level is unsigned, so one comparison covers the range: 4 gives 0, 5 gives -1, and a negative
// int converted to it becomes huge and gives -1.
int setLogLevel(unsigned int level) { return level > 4 ? -1 : 0; }
const char* getDeviceId() { return nullptr; }
int openCertStore(const char*, const char*) { return kUnavailable; }
int initialize(const char*, const char*, const char*) { return kUnavailable; }
int noArguments() { return kUnavailable; }
int oneText(const char*) { return kUnavailable; }
int beginGroupTx(const char*, int32_t, uint32_t) { return kUnavailable; }
int sendGroupBlob(const char*, const uint8_t*, uint64_t, const char*) { return kUnavailable; }
int audioDeviceRegister(const char*, AudioDeviceCallback) { return kUnavailable; }
// The buffer is left unwritten; the negative result cannot be mistaken for a sample count.
int audioDeviceReadBuffer(int16_t, int16_t, int16_t*, uint32_t) { return kUnavailable; }
int audioDeviceWriteBuffer(int16_t, int16_t, const int16_t*, uint32_t) { return kUnavailable; }
// The callback is dropped, so no tick follows.
int registerTick(uint32_t, TickCallback) { return kUnavailable; }
} // namespace

EngineCalls unavailableEngineCalls()
{
    // Zeroed first: a member added to EngineCalls without an assignment below stays null, and
    // calling it would be undefined.
    EngineCalls calls{};
    calls.corvelRegisterEventCallbacks = registerEventCallbacks;
    calls.corvelSetLogLevel = setLogLevel;
    calls.corvelGetDeviceId = getDeviceId;
    calls.corvelOpenCertStore = openCertStore;
    calls.corvelInitialize = initialize;
    calls.corvelStart = noArguments;
    calls.corvelStop = noArguments;
    calls.corvelShutdown = noArguments;
    calls.corvelCreateGroup = oneText;
    calls.corvelJoinGroup = oneText;
    calls.corvelBeginGroupTx = beginGroupTx;
    calls.corvelEndGroupTx = oneText;
    calls.corvelSendGroupBlob = sendGroupBlob;
    calls.corvelQueryGroupStats = oneText;
    calls.corvelAudioDeviceRegister = audioDeviceRegister;
    calls.corvelAudioDeviceReadBuffer = audioDeviceReadBuffer;
    calls.corvelAudioDeviceWriteBuffer = audioDeviceWriteBuffer;
    calls.corvelRegisterForHighResolutionTimerNative = registerTick;
    calls.corvelUnregisterFromHighResolutionTimerNative = noArguments;
    return calls;
}

} // namespace EngineSeam
