#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/devices/AlsaBinding.hpp"
#include "engine/devices/AlsaPollSet.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/SmartBuffer.hpp"

// An ALSA playback device: signed 16-bit PCM in the device's channel count,
// played on a thread of its own ("linuxSpeaker").  The thread asks the
// output for one block (pollIntoV2), sleeps until onAudioPolled says the
// block is in the play buffer, and writes it; waiting for room in the full
// device buffer paces the loop.  The device is the entity's hardware id, or
// "default" when it has none.
//
// The PCM is written in non-blocking mode, the thread waiting in poll on its
// descriptors and on a wake-up that stopDevice raises: a device that stalls
// (takes nothing and reports nothing, as a stuck card or an unplugged USB
// device may) would otherwise hold a blocking write, and the stop joining the
// thread on the engine's main queue, for ever.  A write takes what the
// device has room for and the rest of the block follows, so the device is
// handed the same frames as by blocking writes.
//
// The engine never plays straight into it: a front speaker mixes on its
// timer into this speaker's pending output and restarts it after a failed
// start, which stamps the output's fault time.
//
// Threads: startDevice and stopDevice on the caller's thread (the engine's
// main queue); onAudioPolled on the playback thread itself (pending output)
// or the main queue (a posted mix).  The play buffer is written only while
// the thread waits for the data-ready signal and read only after it.
class LinuxSpeaker : public AudioOutput
{
public:
    LinuxSpeaker();
    // stopDevice, then unloads the binding.
    ~LinuxSpeaker() override;

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(size_t count, void* context1, void* context2) override;

    bool isStarted() const { return _started.load(); }
    uint64_t blockSamples() const { return _blockSamples; }

    // Writes refused (an underrun recovered, nothing taken) before a block
    // is given up: a device that keeps refusing must not hold the thread.
    static constexpr int kWriteRefusalsPerBlock = 4;
    // The longest wait for room in the device buffer before writing again
    // (ms): the bound for a device whose descriptors never report.
    static constexpr int kPlaybackWaitMs = 500;
    // How long a stop lets the write under way finish its block (ms): far
    // past the block duration a playing device needs to make room for it,
    // and the most a stalled device adds to the stop.
    static constexpr int kStopWriteWaitMs = 500;

private:
    void playbackLoop();
    // Writes a whole block of frames, going on after a short write and
    // writing again after a recovered underrun.
    void writeBlock(const int16_t* block, snd_pcm_uframes_t frames, int channels);
    // Writes frames as a blocking write would: all of them, waiting for room
    // in the device buffer, unless the device fails (frames written before,
    // else its error) or a stop outlasts kStopWriteWaitMs (frames written).
    snd_pcm_sframes_t write(const int16_t* samples, snd_pcm_uframes_t frames, int channels);
    // While this holds, the thread keeps playing: the start mark (a start
    // in progress) or a started speaker without a fault.
    bool shouldRun() const;

    std::atomic<bool> _started{false};
    // Where the thread waits for room in the device buffer; stopDevice
    // wakes it.
    AlsaPollSet _poll;
    snd_pcm_t* _pcm = nullptr;
    SmartBuffer<int16_t> _playBuffer;
    AlsaBinding _binding;
    CorvelSemaphore _startedSignal;
    std::thread _thread;
    CorvelSemaphore _dataReady;
};
