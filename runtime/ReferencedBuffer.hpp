#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

class BufferPool;
template <typename Obj>
class PoolCore;

// A reference-counted byte buffer that belongs to a `BufferPool`: the pool
// creates it, `BufferPool::allocate` hands it out holding one reference, and
// the release that drops the last reference hands it back to the pool instead
// of deleting it.  Only the pool deletes a buffer.
//
// Thread safety: addRef and release from any thread; the contents are used by
// one holder at a time (a buffer that several holders share is read-only).
class ReferencedBuffer final : public ReferenceCountedObject
{
public:
    ReferencedBuffer(const ReferencedBuffer&) = delete;
    ReferencedBuffer& operator=(const ReferencedBuffer&) = delete;

    // The bytes.
    SmartBuffer<unsigned char>& data() { return _data; }
    uint8_t* bytes() { return _data.data(); }
    uint64_t size() const { return _data.length(); }

    // Replaces the bytes; nothing when the data buffer is attached.  Otherwise
    // the length becomes 0 and then: src with length 0 leaves it empty; null
    // with length 0 frees the storage; null with a length reserves that many
    // bytes and declares them in use without copying (the caller writes
    // them); src with a length copies them.  The flags word is cleared in
    // every case.
    void assign(const void* src, uint64_t length)
    {
        if (!_data.attached()) {
            _data.assign(static_cast<const unsigned char*>(src), length);
            if (src == nullptr && length > 0) {
                _data.setLength(length);
            }
        }
        _flags = 0;
    }

    // A word whose bits belong to the queue that sends the buffer (the relay
    // link's writer reads it to choose framing and byte order).  0 after every
    // assign.
    uint32_t flags() const { return _flags; }
    void setFlags(uint32_t flags) { _flags = flags; }
    // Flag bits the relay link's writer reads: the bytes carry no relay
    // header (so no header is turned to network order), and the bytes are
    // the payload of a WebSocket Pong.
    static constexpr uint32_t kFlagNoRelayHeader = 1;
    static constexpr uint32_t kFlagWebSocketPong = 2;

    // A second byte area that travels with the data, such as the sender's
    // socket address of a received datagram.  Emptied by every allocation
    // from the pool.
    SmartBuffer<unsigned char>& metadata() { return _metadata; }

    // A word for the buffer's holders to share across threads; 0 when the
    // buffer is created and never touched by the pool.
    std::atomic<uint32_t>& sharedWord() { return _sharedWord; }

    // Capacity of both byte areas plus the buffer's own size.
    uint64_t footprint() const { return _data.capacity() + _metadata.capacity() + sizeof(ReferencedBuffer); }

    BufferPool& pool() { return _pool; }

    // Straight back to the pool when the last reference goes (defined with
    // the pool, so a holder's release is one inlined call).
    inline void release() override;

    // Returns the buffer to its pool, which keeps it (contents and count
    // untouched until the next allocate) or deletes it.
    void onZeroReferences() override;

private:
    friend class BufferPool;
    friend class PoolCore<ReferencedBuffer>;

    explicit ReferencedBuffer(BufferPool& pool) : _pool(pool) {}
    ~ReferencedBuffer() override = default;

    BufferPool& _pool;
    SmartBuffer<unsigned char> _data;
    uint32_t _flags = 0;
    SmartBuffer<unsigned char> _metadata;
    std::atomic<uint32_t> _sharedWord{0};
};

// The pool completes release() above.
#include "runtime/BufferPool.hpp"
