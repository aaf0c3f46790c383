#pragma once

#include <cstddef>

class AudioInput;
class IAudioCapturedNotification;
class RtpPayloadManager;

namespace ConfigurationObjects
{
class EnginePolicyAudio;
}

// What a file recording needs of the engine that owns it.  The engine
// implements it (the same operations it offers its groups and devices);
// tests give a small engine of their own.
//
// Threads: every call comes on the engine's main queue, where recordings
// start, stop and receive their audio.
class IRecordingEngine
{
public:
    virtual ~IRecordingEngine() = default;

    // The policy's audio section; its internal rate and channel count are
    // the format recordings are kept in.
    virtual const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() = 0;
    // The engine's codec registry (null before the engine is initialised).
    virtual RtpPayloadManager* getRtpPayloadManager() = 0;
    // Makes target a capture target of input (both lent); false when the
    // target asks for no codec or the input cannot serve it.
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
    // Removes target; an input left without targets is stopped.
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
    // Forwards an audio-device event (compact JSON text, lent for the call)
    // to the host.
    virtual void onEngineAudioDeviceEvent(const char* json) = 0;
};
