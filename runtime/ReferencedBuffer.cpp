#include "runtime/ReferencedBuffer.hpp"

#include "runtime/BufferPool.hpp"

void ReferencedBuffer::assign(const void* src, uint64_t length)
{
    if (!_data.attached()) {
        _data.assign(static_cast<const unsigned char*>(src), length);
        if (src == nullptr && length > 0) {
            _data.setLength(length);
        }
    }
    _flags = 0;
}

void ReferencedBuffer::onZeroReferences()
{
    _pool.release(this);
}
