#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/ObjectPool.hpp"
#include "runtime/PoolCore.hpp"
#include "runtime/ReferencedBuffer.hpp"

// A pool of `ReferencedBuffer`s, with the limits and statistics of every pool
// (`IPoolBase`).  Buffers come back on their own when their last reference is
// released.  Every buffer handed out must be back (or destroyed) before the
// pool is destroyed.
//
// Thread safety: every operation may be called from any thread.
class BufferPool : public IPoolBase
{
public:
    BufferPool() = default;
    ~BufferPool() override = default;

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer holding one reference (the caller's) whose bytes are a copy of
    // len bytes from src (see ReferencedBuffer::assign for the null forms),
    // with empty metadata and flags 0; or null at the active-buffer limit.
    // A failure to allocate storage throws std::bad_alloc; the buffer then
    // goes back to the pool, so the active count stays right.
    ReferencedBuffer* allocate(const void* src, size_t len)
    {
        ReferencedBuffer* buffer = _core.take([this] { return makeBuffer(); });
        if (buffer == nullptr) {
            return nullptr;
        }
        try {
            buffer->metadata().clear();
            buffer->assign(src, len);
        } catch (...) {
            // Counted as handed out: hand it straight back so the active count
            // does not drift, then let the caller see the failure.
            release(buffer);
            throw;
        }
        // Nobody else holds it: the caller's reference is set, not added.
        buffer->adoptFirstReference();
        return buffer;
    }

    // Takes back a buffer whose last reference was released (called by the
    // buffer itself).  Null is ignored.
    void release(ReferencedBuffer* buffer)
    {
        // A kept buffer goes back with its contents and (zero) reference count
        // as they are; the next allocate overwrites both.
        _core.give(buffer, [](ReferencedBuffer*) {});
    }

    // Destroys every idle buffer.
    void clear() { _core.clear(); }

    std::string statsText() override { return _core.statsText(); }
    void setMaxPooledBytes(uint64_t bytes) override { _core.setMaxPooledBytes(bytes); }
    void setMaxPooledObjects(uint64_t count) override { _core.setMaxPooledObjects(count); }
    void setMaxActiveObjects(uint64_t count) override { _core.setMaxActiveObjects(count); }
    void getStats(PoolStats& stats) override { _core.getStats(stats); }
    uint64_t maintenance() override { return _core.trim(); }

private:
    ReferencedBuffer* makeBuffer();

    PoolCore<ReferencedBuffer> _core;
};

inline void ReferencedBuffer::release()
{
    if (dropReference()) {
        _pool.release(this);
    }
}
