#pragma once

#include <poll.h>

#include <vector>

#include "engine/devices/AlsaBinding.hpp"

// Where the thread of a Linux microphone or speaker waits for its PCM: in
// poll on the PCM's descriptors and on a wake-up that the device's stop
// raises.  The PCM is switched to non-blocking mode, so a device that stalls
// (moves no frames and reports nothing, as a stuck card or an unplugged USB
// device may) never holds a read or write, and with it the stop that joins
// the thread, for ever.
//
// Threads: open and close by the owning device's start and stop, while its
// thread is not running; wait on that thread; wake on the stopping thread
// while the device thread may be waiting.
class AlsaPollSet
{
public:
    AlsaPollSet() = default;
    ~AlsaPollSet();

    AlsaPollSet(const AlsaPollSet&) = delete;
    AlsaPollSet& operator=(const AlsaPollSet&) = delete;

    // Switches the PCM (set up and lent until close) to non-blocking mode,
    // makes the wake-up and takes the PCM's descriptors.  False, with the
    // failing step logged under tag, on failure; close undoes what was done.
    bool open(AlsaBinding& alsa, const char* tag, snd_pcm_t* pcm);
    // Raises the wake-up.  It stays raised until close, so every later wait
    // on it returns at once and a stop can never fall between a thread's
    // check of its run flag and its wait.
    void wake();
    // What a wait returns for, besides its time running out.
    enum class Until
    {
        deviceOrWakeUp,  // the PCM is ready for the next transfer, or the wake-up
        wakeUp,          // the wake-up only: a pause before retrying a failing device
        device,          // the PCM only: finishing a transfer after the wake-up
    };
    // Waits for what until names, or until timeoutMs (milliseconds) pass.
    // A PCM that wakes poll may still not be ready: nothing is reported, the
    // caller's next transfer finds out what the device can do.
    void wait(Until until, int timeoutMs);
    // Closes the wake-up and forgets the PCM.  Nothing when not open.
    void close();

private:
    // Lent by open until close.
    AlsaBinding* _alsa = nullptr;
    snd_pcm_t* _pcm = nullptr;
    // eventfd, -1 when closed.
    int _wakeUp = -1;
    // The wake-up first, then the PCM's descriptors.
    std::vector<pollfd> _set;
};
