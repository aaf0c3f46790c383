/*
 * Builds each new buffer with the pool that takes it back.
 */
#include "runtime/BufferPool.hpp"

ReferencedBuffer* BufferPool::makeBuffer()
{
    return new ReferencedBuffer(*this);
}
