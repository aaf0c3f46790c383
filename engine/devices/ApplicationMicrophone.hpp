#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/devices/AudioDeviceControl.h"
#include "engine/devices/AudioInput.hpp"

// A microphone that lives in the host program: the host pushes its audio in
// (the daemon writes translated speech, 80 samples per 10 ms tick) and each
// write becomes one captured block for the input's targets.  Samples are
// interleaved 16-bit PCM in the engine's internal format; nothing is converted.
// What a transmission cut short did not send (blocks that found no target,
// the encoder's part-frame) is kept for the host to take back by reading the
// instance (AudioInput::takeUntaken).
//
// Threads: everything on the engine's main queue (the engine's write function
// copies the host's samples and posts them there, once: each write reaches the
// targets in the order the host's calls were queued).
class ApplicationMicrophone : public AudioInput
{
public:
    ApplicationMicrophone();
    ~ApplicationMicrophone() override;

    void setDeviceCtlFunc(CorvelAudioDeviceCtlFunc callback);

    // Hands count samples to the capture chain, at once when called on the
    // engine's main queue; returns count.
    int writeBuffer(const int16_t* samples, size_t count);

    // False without a callback or when the host refuses op 3; targets stay
    // registered either way.
    bool start() override;
    void stop() override;

private:
    // Lent to us.
    CorvelAudioDeviceCtlFunc _callback = nullptr;
};
