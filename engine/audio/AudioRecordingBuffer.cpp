#include "engine/audio/AudioRecordingBuffer.hpp"

#include "engine/audio/IQuotaManager.hpp"
#include "engine/audio/RiffFile.hpp"
#include "runtime/Logger.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace
{

using Lock = std::unique_lock<std::recursive_mutex>;

// The growth warnings name the write operation and a fixed position in it,
// as the operators' log filters expect.
constexpr const char* kWriteFunction = "void AudioRecordingBuffer::write(const int16_t*, size_t)";
constexpr int kToGrowResizedLine = 132;
constexpr int kEventLimitLine = 137;
constexpr int kQuotaRefusedLine = 170;

// Growths a writer asks for while other threads keep changing the buffer
// under it, before it settles for the room there is.
constexpr int kMaxGrowthRounds = 4;

// Largest array this buffer asks the heap for, in samples: beyond it the
// byte count would not fit a size_t, so such a request is treated as a
// failed allocation instead of wrapping round to a small one.
constexpr uint64_t kMaxSamples = std::numeric_limits<size_t>::max() / 4;

std::unique_ptr<int16_t[]> allocateSamples(uint64_t count)
{
    if (count == 0 || count > kMaxSamples) {
        return nullptr;
    }
    return std::unique_ptr<int16_t[]>(new (std::nothrow) int16_t[static_cast<size_t>(count)]);
}

// Bytes of quota that `count` samples stand for.
size_t quotaBytes(uint64_t count)
{
    return static_cast<size_t>(count) * sizeof(int16_t);
}

} // namespace

AudioRecordingBuffer::AudioRecordingBuffer() = default;

AudioRecordingBuffer::AudioRecordingBuffer(const StoredAudio& stored)
    : _sampleRate(stored.sampleRate), _channels(stored.channels), _live(false), _releasedCount(stored.sampleCount)
{
}

AudioRecordingBuffer::~AudioRecordingBuffer()
{
    {
        std::lock_guard<std::recursive_mutex> hold(_lock);
        _keep = false;
    }
    releaseSamples();
}

void AudioRecordingBuffer::setFormat(int32_t sampleRate, int32_t channels)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    _sampleRate = sampleRate;
    _channels = channels;
}

void AudioRecordingBuffer::setEventLimitBytes(uint64_t bytes)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    _eventLimitBytes = bytes;
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager* manager)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    _quotaManager = manager;
}

void AudioRecordingBuffer::giveBackQuota(Lock& hold, IQuotaManager* manager, size_t bytes)
{
    if (manager == nullptr || bytes == 0) {
        return;
    }
    hold.unlock();
    manager->releaseQuotaBytes(bytes);
    hold.lock();
}

void AudioRecordingBuffer::setFixedCapacityMs(uint64_t ms)
{
    Lock hold(_lock);
    if (!_live) {
        return;
    }
    _fixedSize = true;
    // Storage of an earlier sizing or growth goes back with its quota: the
    // manager's budget is shared by every event, so a leak here would
    // shrink it for good.
    IQuotaManager* manager = _quotaManager;
    const size_t heldBytes = quotaBytes(_allocatedCount);
    _samples.reset();
    _allocatedCount = 0;
    _usedCount = 0;
    _dropped = false;
    giveBackQuota(hold, manager, heldBytes);

    const uint64_t perMsPerChannel = _sampleRate > 0 ? static_cast<uint64_t>(_sampleRate / 1000) : 0;
    const uint64_t channels = _channels > 0 ? static_cast<uint64_t>(_channels) : 0;
    uint64_t capacity = 0;
    if (__builtin_mul_overflow(ms, channels, &capacity) ||
        __builtin_mul_overflow(capacity, perMsPerChannel, &capacity) || capacity > kMaxSamples) {
        LOGW(kTag, "{%p} cannot hold %zu ms of audio in a fixed-size buffer", static_cast<void*>(this),
             static_cast<size_t>(ms));
        return;
    }

    size_t oddByte = 0;  // of a grant: it buys no sample and goes straight back
    if (manager != nullptr && capacity > 0) {
        hold.unlock();
        const size_t granted = manager->allocateQuotaBytes(quotaBytes(capacity));
        hold.lock();
        // The lock was let go: a release, or another sizing, may have run
        // meanwhile.  Storage is only set up on the buffer as it was.
        if (!_live || _allocatedCount != 0) {
            giveBackQuota(hold, manager, granted);
            return;
        }
        capacity = granted / sizeof(int16_t);
        oddByte = granted % sizeof(int16_t);
    }

    std::unique_ptr<int16_t[]> samples = allocateSamples(capacity);
    if (samples == nullptr && capacity > 0) {
        // The buffer stays as set above: empty and sized to nothing.
        LOGW(kTag, "{%p} cannot allocate %zu samples for a fixed-size buffer", static_cast<void*>(this),
             static_cast<size_t>(capacity));
        if (manager != nullptr) {
            giveBackQuota(hold, manager, quotaBytes(capacity) + oddByte);
        }
        return;
    }
    _samples = std::move(samples);
    _allocatedCount = capacity;
    _usedCount = 0;
    _dropped = false;
    giveBackQuota(hold, manager, oddByte);
}

AudioRecordingBuffer::Growth AudioRecordingBuffer::grow(Lock& hold)
{
    uint64_t toGrow = kGrowSeconds * static_cast<uint64_t>(_sampleRate > 0 ? _sampleRate : 0);
    if (_eventLimitBytes > 0 && _allocatedCount + toGrow > _eventLimitBytes / 2) {
        const uint64_t limitSamples = _eventLimitBytes / 2;
        if (_allocatedCount < limitSamples) {
            toGrow = limitSamples - _allocatedCount;
            LOGW(kTag, "{%p} %s/%d alloc=%zu - toGrow resized", static_cast<void*>(this), kWriteFunction,
                 kToGrowResizedLine, static_cast<size_t>(_allocatedCount));
        } else {
            LOGW(kTag, "{%p} %s/%d alloc=%zu - cannot grow because of event-level limit", static_cast<void*>(this),
                 kWriteFunction, kEventLimitLine, static_cast<size_t>(_allocatedCount));
            toGrow = 0;
        }
    }

    IQuotaManager* manager = _quotaManager;
    size_t oddByte = 0;  // of a grant: it buys no sample and goes straight back
    if (toGrow > 0 && manager != nullptr) {
        const uint64_t sizeBefore = _allocatedCount;
        hold.unlock();
        const size_t granted = manager->allocateQuotaBytes(quotaBytes(toGrow));
        hold.lock();
        // While the lock was let go the samples may have been released (the
        // storage is gone), finalized (a saver is reading them) or regrown
        // by another writer: the counts read above no longer describe the
        // buffer, nor does the limit this grant was asked under.  The grant
        // goes back and the writer judges its block afresh.
        if (!_live || _finalized || _allocatedCount != sizeBefore) {
            giveBackQuota(hold, manager, granted);
            return Growth::changed;
        }
        if (granted == 0) {
            LOGW(kTag, "{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it",
                 static_cast<void*>(this), kWriteFunction, kQuotaRefusedLine, static_cast<size_t>(_allocatedCount));
        }
        toGrow = granted / sizeof(int16_t);
        oddByte = granted % sizeof(int16_t);
    }

    if (toGrow > 0) {
        std::unique_ptr<int16_t[]> grown = allocateSamples(_allocatedCount + toGrow);
        if (grown == nullptr) {
            LOGW(kTag, "{%p} cannot allocate %zu samples to grow a recording", static_cast<void*>(this),
                 static_cast<size_t>(_allocatedCount + toGrow));
            // Dropped rather than judged against counts that the quota call
            // below lets change.
            giveBackQuota(hold, manager, quotaBytes(toGrow) + oddByte);
            return Growth::failed;
        }
        if (_usedCount > 0) {
            std::memcpy(grown.get(), _samples.get(), static_cast<size_t>(_usedCount) * sizeof(int16_t));
        }
        _samples = std::move(grown);
        _allocatedCount += toGrow;
    }
    if (oddByte == 0) {
        return Growth::judged;
    }
    // Handing back the odd byte lets the lock go: the block is judged
    // against the buffer as it is afterwards.
    const uint64_t sizeAfter = _allocatedCount;
    giveBackQuota(hold, manager, oddByte);
    return _live && !_finalized && _allocatedCount == sizeAfter ? Growth::judged : Growth::changed;
}

void AudioRecordingBuffer::write(const int16_t* samples, size_t count)
{
    Lock hold(_lock);
    // Each round judges the block against the buffer as it is: a growth
    // that lets the lock go may come back to a buffer another thread has
    // released, finalized or grown, and the block then meets that buffer's
    // rules (another writer's growth may have made the room it needs).  A
    // writer that keeps losing that race stops asking for growth and keeps
    // the newest audio in the room there is.
    for (int round = 0;; ++round) {
        if (!_live) {
            return;
        }
        if (_finalized) {
            LOGW(kTag, "attempt to write to an already-finalized audio recording");
            return;
        }
        if (_fixedSize && _allocatedCount == 0) {
            if (!_warnedNoSize) {
                _warnedNoSize = true;
                LOGW(kTag, "fixed-size buffer has no size - not saving recording");
            }
            return;
        }
        if (samples == nullptr || count == 0) {
            return;
        }
        if (_fixedSize || count <= _allocatedCount - _usedCount || round == kMaxGrowthRounds) {
            break;
        }
        const Growth growth = grow(hold);
        if (growth == Growth::failed) {
            return;
        }
        if (growth == Growth::judged) {
            break;
        }
    }
    const uint64_t free = _allocatedCount - _usedCount;
    if (count <= free) {
        std::memcpy(_samples.get() + _usedCount, samples, count * sizeof(int16_t));
        _usedCount += count;
        return;
    }
    const uint64_t throwAway = count - free;
    if (count > _allocatedCount) {
        LOGW(kTag,
             "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, samplesToThrowAway=%zu",
             static_cast<size_t>(_allocatedCount), static_cast<size_t>(_usedCount), static_cast<size_t>(throwAway));
        return;
    }
    // Keep the newest audio: the oldest samples make room, the rest move to
    // the front, and the block fills the buffer exactly.
    const uint64_t kept = _usedCount - throwAway;
    std::memmove(_samples.get(), _samples.get() + throwAway, static_cast<size_t>(kept) * sizeof(int16_t));
    std::memcpy(_samples.get() + kept, samples, count * sizeof(int16_t));
    _usedCount = kept + count;
    _dropped = true;
}

void AudioRecordingBuffer::finalize()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_live && !_finalized) {
        _finalized = true;
    }
}

void AudioRecordingBuffer::releaseSamples()
{
    Lock hold(_lock);
    if (_keep || !_live) {
        return;
    }
    // Everything is cleared before the lock is let go for the quota call, so
    // a writer that takes the lock meanwhile finds a released buffer, never
    // the storage just freed.
    _live = false;
    _releasedCount = _usedCount;
    _samples.reset();
    const size_t bytes = quotaBytes(_allocatedCount);
    IQuotaManager* manager = _quotaManager;
    _allocatedCount = 0;
    _usedCount = 0;
    _dropped = false;
    giveBackQuota(hold, manager, bytes);
}

void AudioRecordingBuffer::setKeep(bool keep)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    _keep = keep;
}

bool AudioRecordingBuffer::saveAsRiff(const char* path, const char* json, ISigner* signer)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    // Released samples, or audio only described, are not here to write: a
    // file written now would hold no audio and replace the one the samples
    // went to, while the caller heard it was saved.
    if (!_live) {
        LOGE(kTag, "{%p} cannot save '%s': the %zu samples are no longer held", static_cast<const void*>(this),
             path != nullptr ? path : "", static_cast<size_t>(_releasedCount));
        return false;
    }
    const bool keepBefore = _keep;
    _keep = true;
    const bool saved = RiffUtils::writeRiff(path, _channels, _sampleRate, _samples.get(),
                                            static_cast<size_t>(_usedCount), json, signer);
    _keep = keepBefore;
    return saved;
}

uint64_t AudioRecordingBuffer::sampleCount() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _live ? _usedCount : _releasedCount;
}

uint64_t AudioRecordingBuffer::durationMs() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_sampleRate <= 0 || _channels <= 0) {
        return 0;
    }
    const uint64_t count = _live ? _usedCount : _releasedCount;
    return count * 1000 / (static_cast<uint64_t>(_sampleRate) * static_cast<uint64_t>(_channels));
}

uint64_t AudioRecordingBuffer::allocatedCount() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _allocatedCount;
}

uint64_t AudioRecordingBuffer::usedCount() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _usedCount;
}

uint64_t AudioRecordingBuffer::releasedCount() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _releasedCount;
}

int32_t AudioRecordingBuffer::sampleRate() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _sampleRate;
}

int32_t AudioRecordingBuffer::channels() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _channels;
}

bool AudioRecordingBuffer::isLive() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _live;
}

bool AudioRecordingBuffer::isFinalized() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _finalized;
}

bool AudioRecordingBuffer::isFixedSize() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _fixedSize;
}

bool AudioRecordingBuffer::wasDropped() const
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _dropped;
}
