#pragma once

#include <cstddef>
#include <cstdint>

class IEncoder;
class IHighResTimerNotification;
class ReferencedBuffer;
class TaskExecutor;

namespace ConfigurationObjects
{
class EnginePolicyAudio;
}

// What an audio device needs of the engine that owns it.  The engine
// implements it; tests give a small engine of their own with a real queue.
//
// Thread safety: mainQueue, allocateInputAudioBuffer and getAudioPolicy may be
// called from any thread (a device thread or the host's posts its work through
// them); createEncoder runs on the engine's main queue.
class IAudioDeviceEngine
{
public:
    virtual ~IAudioDeviceEngine() = default;

    // The engine's main queue ("engineMainQ"): every mix, every capture
    // block and every device task runs on it, one at a time.
    virtual TaskExecutor& mainQueue() = 0;

    // The policy's audio section: internal format, processing switches.  The
    // reference stays valid for the engine's life; the values change only
    // when a policy is applied.
    virtual const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() = 0;

    // A pooled buffer of 2 x count bytes holding a copy of the samples, with
    // the caller's reference; null when the pool refuses.
    virtual ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) = 0;

    // A new encoder for the codec registry key (caller owns it), with its
    // payload type and the engine's audio format filled in; null when the key
    // names no codec this build can create.
    virtual IEncoder* createEncoder(uint32_t codecKey, bool encoderOption) = 0;

    // Timer-paced devices (front and null speakers) register for the
    // engine's high-resolution ticks while they run; the phases are called
    // on the main queue.  An engine without a timer (tests that do not tick)
    // ignores them.
    virtual void registerForHighResolutionTimer(IHighResTimerNotification* /*target*/, uint64_t /*periodNs*/) {}
    virtual void unregisterFromHighResolutionTimer(IHighResTimerNotification* /*target*/, uint64_t /*periodNs*/) {}

    // The record defaults (16 kHz stereo, processing off): what a device not
    // yet attached to an engine reports as its policy.
    static const ConfigurationObjects::EnginePolicyAudio& defaultAudioPolicy();
};
