/*
 * Passes a buffer without references to its pool, which may delete it.
 */
#include "runtime/ReferencedBuffer.hpp"

#include "runtime/BufferPool.hpp"

void ReferencedBuffer::onZeroReferences()
{
    _pool.release(this);
}
