#pragma once

// The bounded store of signed 16-bit PCM behind every piece of recorded
// audio: the audio of timeline events (transmitted and received audio) and
// file recordings.  A buffer either grows in steps of five seconds of one
// channel, under a memory quota and a per-event limit, or is given a fixed
// capacity; once it cannot grow it discards its oldest samples, so it always
// holds the newest audio written to it.
//
// Life: live (growable, or fixed once sized) -> finalize: writes refused,
// samples kept for reading -> releaseSamples: storage and quota given back,
// only the count of what was held is left.  A buffer describing audio
// already stored on disk starts released.
//
// Thread safety: every member is guarded by one recursive mutex, so writers
// (capture, transmit and receive paths) and readers (the timeline's save and
// queries) may call from any thread.  The quota manager is always called
// with that mutex released; after such a call the buffer re-checks that it
// is still live, unfinalized and the same size before it touches storage.
//
// The reference-counted base's `release` drops a reference; freeing the
// samples is `releaseSamples`, a separate operation.

#include "runtime/ReferenceCountedObject.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class IQuotaManager;
class ISigner;

class AudioRecordingBuffer : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "AudioRecordingBuffer";
    // A growable buffer grows by this many seconds of one channel at a time:
    // few enough reallocations for a long talk spurt, little waste for a
    // short one.
    static constexpr uint64_t kGrowSeconds = 5;

    // What describes audio already stored (a timeline event read back): its
    // sample count (all channels), rate in Hz and channel count.
    struct StoredAudio
    {
        uint64_t sampleCount = 0;
        int32_t sampleRate = 0;
        int32_t channels = 0;
    };

    // Live, growable, empty; no quota manager, no event limit.
    AudioRecordingBuffer();
    // Not live: reports the stored audio's count and format, holds nothing.
    explicit AudioRecordingBuffer(const StoredAudio& stored);
    // Clears keep and releases the samples whatever the owner set.
    ~AudioRecordingBuffer() override;

    // ---- Set by the owner before sizing or writing ------------------------
    // Hz and interleaved channel count of what will be written.
    void setFormat(int32_t sampleRate, int32_t channels);
    // Most memory this buffer may occupy, bytes; 0: no limit.
    void setEventLimitBytes(uint64_t bytes);
    // Lent; must outlive the buffer's storage.  Null: memory is not metered.
    void setQuotaManager(IQuotaManager* manager);

    // Makes the buffer fixed-size, holding ms of audio in the set format
    // (the rate counted in whole samples per millisecond: 44100 Hz holds 44
    // per ms per channel).  Any earlier storage and its quota are given back
    // first.  With a quota manager the capacity is what the manager grants.
    // Nothing once the samples are released.
    void setFixedCapacityMs(uint64_t ms);

    // Appends count interleaved samples (lent for the call).  Ignored once
    // released; refused with a warning once finalized, also when that
    // happened while the write waited for quota.  See the .cpp for how a
    // block that does not fit is handled.
    void write(const int16_t* samples, size_t count);

    // Refuses further writes; the samples stay for reading.
    void finalize();
    // Frees the samples and gives back their quota, unless keep is set or
    // they are already released.  The count held is kept as the released
    // count.
    void releaseSamples();
    // While set, releaseSamples leaves the samples alone (set by a saver
    // while it reads them).
    void setKeep(bool keep);

    // Writes what the buffer holds as a RIFF/WAVE file (RiffUtils::writeRiff:
    // atomic, json and signer optional), keeping the samples for the
    // duration.  False when the file could not be written (logged there),
    // and, without touching the path, once the samples are released.
    bool saveAsRiff(const char* path, const char* json, ISigner* signer);

    // ---- Readers (any thread; a snapshot) ---------------------------------
    // Samples held while live, the released count afterwards.
    uint64_t sampleCount() const;
    // sampleCount as milliseconds of audio in the set format; 0 without one.
    uint64_t durationMs() const;
    uint64_t allocatedCount() const;
    uint64_t usedCount() const;
    uint64_t releasedCount() const;
    int32_t sampleRate() const;
    int32_t channels() const;
    bool isLive() const;
    bool isFinalized() const;
    bool isFixedSize() const;
    // Old samples were discarded to make room.
    bool wasDropped() const;
    // Calls fn(samples, usedCount) with the buffer locked; samples is null
    // when nothing is held.  fn must not keep the pointer.
    template <typename Fn>
    void read(Fn&& fn) const
    {
        std::lock_guard<std::recursive_mutex> hold(_lock);
        fn(static_cast<const int16_t*>(_samples.get()), static_cast<size_t>(_usedCount));
    }

private:
    enum class Growth
    {
        judged,   // grown, or no growth to be had: judge the block now
        changed,  // the buffer changed while the lock was let go: judge it afresh
        failed,   // the heap refused the larger array (logged): the block is lost
    };
    // Tries to make room for a block that does not fit a growable buffer.
    // Entered and left with hold locked.
    Growth grow(std::unique_lock<std::recursive_mutex>& hold);
    // Gives back quota bytes with the lock released around the call.
    void giveBackQuota(std::unique_lock<std::recursive_mutex>& hold, IQuotaManager* manager, size_t bytes);

    // Lent to us.
    IQuotaManager* _quotaManager = nullptr;

    // Owned.
    std::unique_ptr<int16_t[]> _samples;

    // State, all guarded by _lock.
    mutable std::recursive_mutex _lock;
    uint64_t _allocatedCount = 0;  // capacity, samples
    uint64_t _usedCount = 0;       // samples held
    uint64_t _eventLimitBytes = 0;
    int32_t _sampleRate = 0;
    int32_t _channels = 0;
    bool _fixedSize = false;
    bool _warnedNoSize = false;
    bool _finalized = false;
    bool _live = true;
    uint64_t _releasedCount = 0;  // usedCount when the samples were released
    bool _keep = false;
    bool _dropped = false;
};
