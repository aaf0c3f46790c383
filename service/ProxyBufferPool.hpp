#pragma once

// Message buffers for the link to the translation back end: one pool for the
// whole process, shared by every LinguisticsProxyClient, so that frames are
// built and read into buffers that are reused rather than allocated per
// frame.
//
// A buffer handed out is empty and holds at least kMinCapacity bytes.  It
// grows when a frame needs more (a received frame needs up to 65546) and
// keeps that capacity when it comes back, so a warm pool allocates nothing.
// Buffers come back most recently released first.  At most kMaxKeptBuffers
// idle buffers are kept; a surplus one is freed, so a burst of traffic cannot
// pin its peak memory for the life of the process.
//
// Thread safety: every operation may be called from any thread; acquiring and
// releasing are the only work done under the pool's mutex.  A buffer is used
// by one thread at a time: ownership moves with the pointer (or the Lease).

#include "runtime/PoolCore.hpp"
#include "runtime/SmartBuffer.hpp"

#include <cstdint>

class ProxyBufferPool
{
public:
    using Buffer = SmartBuffer<uint8_t>;

    // A 9-byte header and a full 32768-byte PCM chunk.
    static constexpr uint64_t kMinCapacity = 32777;
    // 64 idle buffers of up to 64 KiB: 4 MiB at most, shared by all clients.
    static constexpr uint64_t kMaxKeptBuffers = 64;

    // The process's pool.  Never destroyed, so a client stopping late during
    // process exit still finds it.
    static ProxyBufferPool& instance();

    // An empty buffer with capacity of at least kMinCapacity.  Throws
    // std::bad_alloc when no storage can be had.
    Buffer* acquire();

    // Takes back a buffer that acquire handed out; null is ignored.
    void release(Buffer* buffer);

    void getStats(PoolStats& stats);

    // Owns one acquired buffer and releases it when it goes, so a frame
    // carried by a closure that is destroyed unrun (an executor stopping)
    // still finds its way back.  Move-only.
    class Lease
    {
    public:
        Lease() = default;
        explicit Lease(Buffer* buffer) : _buffer(buffer) {}
        ~Lease() { reset(); }
        Lease(Lease&& other) noexcept : _buffer(other._buffer) { other._buffer = nullptr; }
        Lease& operator=(Lease&& other) noexcept
        {
            if (this != &other) {
                reset();
                _buffer = other._buffer;
                other._buffer = nullptr;
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Buffer* get() const { return _buffer; }
        Buffer* operator->() const { return _buffer; }
        explicit operator bool() const { return _buffer != nullptr; }
        // Gives the buffer back to the pool now.
        void reset();

    private:
        Buffer* _buffer = nullptr;
    };

    // acquire() wrapped in a Lease.
    Lease lease() { return Lease(acquire()); }

private:
    ProxyBufferPool();

    // The pooled object: a buffer that can state its footprint.
    class Message;

    PoolCore<Message> _core;
};
