#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/devices/AudioDeviceControl.h"
#include "engine/devices/AudioOutput.hpp"

// A speaker that lives in the host program: the host pulls mixed group audio
// out of it with readBuffer, at its own pace (the daemon reads 80 samples per
// 10 ms tick).  Samples are interleaved 16-bit PCM in the engine's internal
// format; nothing is converted.
//
// A read has the engine's main queue mix the sources and waits for that block,
// but never without bound: the engine's main queue may itself be waiting for
// the host (it sends op 1 to the host's callback when it opens a device, and a
// host may answer that from the very thread that reads).  A read that is not
// served within the read wait returns 0 samples.  A mix that finishes after its
// read gave up lands in the speaker's own block, never in a buffer the host has
// taken back, and is kept: the next read returns it first, so a late mix costs
// the host a tick of delay, not 10 ms of speech.  Kept mixes stay ahead of
// every mix after them, so the host hears blocks in the order they were mixed.
//
// Threads: readBuffer on one host thread at a time per speaker; everything
// else on the engine's main queue.
class ApplicationSpeaker : public AudioOutput
{
public:
    // Longest wait of a read for its mix, ms: four 10 ms host ticks, long
    // enough for a busy main queue, short enough that a host pump reading
    // every tick misses a few ticks instead of stalling on a cross wait.
    static constexpr int64_t kDefaultReadWaitMs = 40;
    // Most samples one read delivers: one second of the largest internal
    // format (16 kHz stereo).  A larger request is served in part; the result
    // says how much.
    static constexpr size_t kMaxReadSamples = 32000;

    ApplicationSpeaker();
    ~ApplicationSpeaker() override;

    void setDeviceCtlFunc(CorvelAudioDeviceCtlFunc callback);

    // The host's read, on the host's thread.  Returns the samples written to
    // the start of buffer: count (at most kMaxReadSamples), fewer when the
    // output gain control holds some back, 0 when the speaker is not started,
    // has faulted, stops during the read, or the mix was not served within
    // the read wait.
    int readBuffer(int16_t* buffer, size_t count);

    // Owner set-up (the device registry, tests): the read wait in ms, any
    // thread, a host read under way or not; a read takes the wait in force
    // when it starts to wait.
    void setReadWaitMs(int64_t waitMs) { _readWaitMs.store(waitMs > 0 ? waitMs : kDefaultReadWaitMs); }
    int64_t getReadWaitMs() const { return _readWaitMs.load(); }

    bool isDeviceStarted();
    // Reads in a row that their mix did not serve in time (0 after a served read).
    uint64_t unservedReads();

    void onAudioPolled(size_t count, void* context1, void* context2) override;
    bool startDevice() override;
    void stopDevice() override;

private:
    // Lent to us.
    CorvelAudioDeviceCtlFunc _callback = nullptr;

    // Owned: the block every mix of this speaker fills; it lives as long as
    // the speaker, which each queued mix holds a reference on.
    std::unique_ptr<int16_t[]> _block;
    // Owned: mixes finished after their read gave up, a ring of
    // kMaxReadSamples samples the next reads return first (guarded by _lock).
    std::unique_ptr<int16_t[]> _late;
    size_t _lateHead = 0;
    size_t _lateCount = 0;
    uint64_t _lastLateSequence = 0;

    // Under _lock.
    void keepLate(const int16_t* samples, size_t count);
    // Moves up to count of the oldest late samples to buffer; returns how many.
    size_t takeLate(int16_t* buffer, size_t count);

    // State, guarded by _lock.
    std::mutex _lock;
    std::condition_variable _served;
    // Not under _lock: the owner sets it while the host's thread reads.
    std::atomic<int64_t> _readWaitMs{kDefaultReadWaitMs};
    uint64_t _delivered = 0;     // samples of the last finished block
    bool _deviceStarted = false;
    uint64_t _readSequence = 0;  // the read in progress (or the last)
    uint64_t _servedSequence = 0;
    size_t _servedCount = 0;     // samples copied to the read of _servedSequence
    uint64_t _stopCount = 0;     // stopDevice calls, to end a read's wait
    int16_t* _reader = nullptr;  // the waiting read's buffer, null when none waits
    size_t _readerCount = 0;
    uint64_t _unservedReads = 0;  // reads in a row that timed out
};
