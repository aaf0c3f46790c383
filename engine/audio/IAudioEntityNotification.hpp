#pragma once

#include <cstdint>

class AudioEntity;

// How an audio entity reports playback events to its owner (a group that
// created a file microphone, for instance).
//
// Called synchronously on the thread that raises the event: the engine's main
// queue or a device's own thread, as the raising class says.  The entity
// holds no reference on its target; the owner clears the target before it
// goes away.
class IAudioEntityNotification
{
public:
    enum NotificationEvent_t : int32_t
    {
        neNone = 0,
        // Failed to start (for a file microphone: its file failed to load or
        // to convert).
        neStartFailed = 1,
        // Started delivering audio.
        neStarted = 2,
        neStopped = 3,
        // A file microphone reached the end of its file with no repeats left.
        nePlaybackCompleted = 4,
    };

    virtual ~IAudioEntityNotification() = default;

    // entity: the raising entity (lent for the call).
    virtual void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) = 0;
};
