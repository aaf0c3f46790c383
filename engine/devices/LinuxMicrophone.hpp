#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/devices/AlsaBinding.hpp"
#include "engine/devices/AlsaPollSet.hpp"
#include "engine/devices/AudioInput.hpp"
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
// The PCM is read in non-blocking mode, the thread waiting in poll on its
// descriptors and on a wake-up that stop raises: a device that stalls
// (delivers nothing and reports nothing, as a stuck card or an unplugged USB
// device may) would otherwise hold a blocking read, and the stop joining the
// thread, for ever.  Reads hand over what the device has, so they fill the
// block until it is whole; the targets see the same blocks as from blocking
// reads.
//
// Threads: start and stop on the caller's thread (the engine's main queue);
// the capture thread reads the PCM, the poll set and the atomic flag only.
class LinuxMicrophone : public AudioInput
{
public:
    // The longest wait for the device before it is read again (ms): the
    // bound for a device whose descriptors never report.
    static constexpr int kCaptureWaitMs = 500;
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
    // Where the thread waits for the device; stop wakes it.
    AlsaPollSet _poll;
    snd_pcm_t* _pcm = nullptr;
    AlsaBinding _binding;
    CorvelSemaphore _startedSignal;
    std::thread _thread;
};
