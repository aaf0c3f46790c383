#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/audio/devices/AlsaBinding.hpp"
#include "engine/audio/devices/AudioInput.hpp"
#include "runtime/CorvelSemaphore.hpp"

// An ALSA capture device: mono signed 16-bit PCM read on a thread of its own
// ("linuxMicrophone"), one block of the device's block duration per read,
// widened to the engine's channel layout and handed to the input's targets.
// The device is the entity's hardware id, or "default" when it has none.
//
// A read that fails (an overrun, a device gone) is recovered the way the
// playback side recovers; while recovery keeps failing the thread backs off
// instead of spinning, until the microphone is stopped.
//
// Threads: start and stop on the caller's thread (the engine's main queue);
// the capture thread reads the PCM and the two atomic flags only.
class LinuxMicrophone : public AudioInput
{
public:
    // The pause after a read that brought no samples (µs).
    static constexpr int64_t kEmptyReadPauseUs = 100;
    // The longest pause between recovery attempts of a failing device (ms):
    // a device that comes back is read again within this time.
    static constexpr int64_t kMaxRecoveryPauseMs = 100;

    LinuxMicrophone();
    // Stops, then unloads the binding.
    ~LinuxMicrophone() override;

    bool start() override;
    void stop() override;

    bool isRunning() const { return _running.load(); }
    uint64_t framesPerRead() const { return _framesPerRead; }

private:
    void captureLoop();

    std::atomic<bool> _running{false};
    snd_pcm_t* _pcm = nullptr;
    AlsaBinding _binding;
    CorvelSemaphore _startedSignal;
    std::thread _thread;
};
