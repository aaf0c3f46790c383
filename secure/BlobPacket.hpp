#pragma once

#include <cstdint>

#include "runtime/PooledPacket.hpp"
#include "runtime/SmartBuffer.hpp"

// A pooled packet that carries an opaque byte payload (a group blob).
//
// Thread safety: none; one holder at a time.  Ownership: the packet owns its
// payload storage unless the payload buffer is attached to lent storage.
class BlobPacket : public IPooledPacket
{
public:
    BlobPacket() = default;
    // A packet holding a copy of length bytes from src (nothing when either
    // is zero).
    BlobPacket(const void* src, uint64_t length);
    ~BlobPacket() override = default;

    BlobPacket(const BlobPacket&) = delete;
    BlobPacket& operator=(const BlobPacket&) = delete;

    uint8_t* data() override { return _payload.data(); }
    uint64_t size() override { return _payload.length(); }

    // A null src or a length of 0 frees the payload storage (and lets go of
    // lent storage).  Otherwise the payload is replaced by a copy, unless the
    // payload buffer is attached, in which case nothing changes.
    void assign(const void* src, uint64_t length) override;

    // See IBuffer::transform.  The scratch buffer is grown to payload length
    // + 32 bytes when it is owned and smaller; an attached one that is too
    // small makes the call fail.  A payload on lent storage cannot be
    // replaced, so it makes the call fail and stays as it is.
    bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>& scratch) override;

    // Does nothing: a reused blob packet keeps its old payload until it is
    // assigned.
    void reset() override {}

    // Payload capacity plus the packet's own size.
    uint64_t footprint() override { return _payload.capacity() + sizeof(BlobPacket); }

    void setPool(IObjectPool* pool) override { _pool = pool; }
    void releaseToPool() override;

    SmartBuffer<unsigned char>& payload() { return _payload; }

private:
    IObjectPool* _pool = nullptr;
    SmartBuffer<unsigned char> _payload;
};
