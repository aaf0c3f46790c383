#pragma once

// One chunk of translated speech on its way from a proxy client's thread to
// the server's main queue, kept in a ThreadsafeObjectPool so that the steady
// stream of replies reuses a few wrappers and their storage.
//
// The server names it QuendServer::PcmBytesWrapper (an alias inside its
// class); it lives in a header of its own so that this file needs nothing of
// the server.
//
// Thread safety: a wrapper belongs to one thread at a time; ownership moves
// with the pointer, from the pool to the consumer that fills it, to the task
// that drains it, back to the pool.

#include "runtime/ObjectPool.hpp"
#include "runtime/PooledObject.hpp"
#include "runtime/SmartBuffer.hpp"

#include <cstdint>
#include <string>

class PcmBytesWrapper final : public IPooledObject
{
public:
    // The footprint counted beside the buffer's capacity: the wrapper's own
    // size on this platform.
    static constexpr uint64_t kFixedFootprintBytes = 112;

    PcmBytesWrapper() = default;
    ~PcmBytesWrapper() override = default;

    PcmBytesWrapper(const PcmBytesWrapper&) = delete;
    PcmBytesWrapper& operator=(const PcmBytesWrapper&) = delete;

    // Empties the language id, sets the index to 0 and empties the bytes
    // (their storage stays; an attached buffer is left alone).
    void reset() override;
    void setPool(IObjectPool* pool) override { _pool = pool; }
    // Back to the pool, or deleted when the wrapper has none.
    void releaseToPool() override;
    // Capacity of the bytes plus kFixedFootprintBytes.
    uint64_t footprint() override;

    // The language the back end named with the chunk (logged only).
    std::string _targetLanguageId;
    // The microphone side's index the back end named.
    uint16_t _idx = 0;
    // Signed 16-bit samples, little-endian, 8000 per second, one channel; an
    // odd count is possible (the back end need not send whole samples).
    SmartBuffer<uint8_t> _bytes;

private:
    IObjectPool* _pool = nullptr;  // lent by the pool that made the wrapper
};
