#include "service/ProxyBufferPool.hpp"

class ProxyBufferPool::Message final : public SmartBuffer<uint8_t>
{
public:
    uint64_t footprint() const { return capacity() + sizeof(*this); }
};

ProxyBufferPool::ProxyBufferPool()
{
    _core.setMaxPooledObjects(kMaxKeptBuffers);
}

ProxyBufferPool& ProxyBufferPool::instance()
{
    // Deliberately never destroyed: clients may release buffers from their
    // threads while static destructors run at exit.
    static ProxyBufferPool* pool = new ProxyBufferPool();
    return *pool;
}

ProxyBufferPool::Buffer* ProxyBufferPool::acquire()
{
    Message* buffer = _core.take([] { return new Message(); });
    try {
        // reserve drops the (already emptied) contents and allocates n + 1.
        if (buffer->capacity() < kMinCapacity) {
            buffer->reserve(kMinCapacity);
        }
    } catch (...) {
        _core.give(buffer, [](Message*) {});
        throw;
    }
    buffer->clear();
    return buffer;
}

void ProxyBufferPool::release(Buffer* buffer)
{
    // Every buffer of this pool is a Message: acquire makes nothing else.
    _core.give(static_cast<Message*>(buffer), [](Message* kept) { kept->clear(); });
}

void ProxyBufferPool::getStats(PoolStats& stats)
{
    _core.getStats(stats);
}

void ProxyBufferPool::Lease::reset()
{
    if (_buffer != nullptr) {
        ProxyBufferPool::instance().release(_buffer);
        _buffer = nullptr;
    }
}
