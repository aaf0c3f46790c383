#pragma once

// A fixed ring of Capacity samples: the PCM a bridging transmitter holds
// between a source talker's decoded audio and the target group's encoder.
// When a put does not fit, the oldest samples give way, so a target that
// falls behind stays at most one ring behind its source instead of growing.
//
// Thread safety: every operation takes the ring's mutex, so a filler on
// another thread never sees indices and count that disagree.  Nothing
// allocates after construction.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

template <typename T, size_t Capacity>
class SafeRingBuffer
{
public:
    static_assert(Capacity > 0);
    static constexpr size_t kCapacity = Capacity;

    SafeRingBuffer() = default;
    virtual ~SafeRingBuffer() = default;

    SafeRingBuffer(const SafeRingBuffer&) = delete;
    SafeRingBuffer& operator=(const SafeRingBuffer&) = delete;

    // Appends n samples.  Past the free room the oldest samples are dropped
    // and the ring ends full.  A put larger than the ring keeps only its
    // newest Capacity samples: writing all of it would wrap over itself and
    // leave the read index pointing into the middle of the new data.
    void put(const T* samples, size_t n)
    {
        if (n == 0)
            return;
        std::lock_guard<std::mutex> hold(_mutex);
        if (n > Capacity) {
            samples += n - Capacity;
            n = Capacity;
        }
        if (n > Capacity - _count) {
            _readIndex = (_readIndex + _count + n - Capacity) % Capacity;
            _count = Capacity;
        } else {
            _count += n;
        }
        const size_t first = std::min(n, Capacity - _writeIndex);
        std::memcpy(_samples + _writeIndex, samples, first * sizeof(T));
        std::memcpy(_samples, samples + first, (n - first) * sizeof(T));
        _writeIndex = (_writeIndex + n) % Capacity;
    }

    // Copies the n oldest samples out and drops them; false, taking nothing,
    // when fewer than n are held.
    bool take(T* out, size_t n)
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return takeHeld(out, n);
    }

    // The release decision of a bridging transmitter in one locked step:
    // releasing starts once startAt samples are held and stops when fewer
    // than n remain; while releasing, n samples are taken into out.  Returns
    // the samples taken (n or 0).
    size_t takeWhenReleasing(T* out, size_t n, size_t startAt, bool& releasing)
    {
        std::lock_guard<std::mutex> hold(_mutex);
        if (!releasing && _count >= startAt)
            releasing = true;
        if (releasing && _count < n)
            releasing = false;
        return releasing && takeHeld(out, n) ? n : 0;
    }

    void reset()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _writeIndex = 0;
        _readIndex = 0;
        _count = 0;
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _count;
    }
    size_t readIndex() const
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _readIndex;
    }
    size_t writeIndex() const
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _writeIndex;
    }

private:
    bool takeHeld(T* out, size_t n)
    {
        if (n > _count)
            return false;
        if (n == 0)
            return true;
        const size_t first = std::min(n, Capacity - _readIndex);
        std::memcpy(out, _samples + _readIndex, first * sizeof(T));
        std::memcpy(out + first, _samples, (n - first) * sizeof(T));
        _readIndex = (_readIndex + n) % Capacity;
        _count -= n;
        return true;
    }

    mutable std::mutex _mutex;
    size_t _writeIndex = 0;  // guarded by _mutex
    size_t _readIndex = 0;   // guarded by _mutex
    size_t _count = 0;       // guarded by _mutex
    T _samples[Capacity] = {};
};
