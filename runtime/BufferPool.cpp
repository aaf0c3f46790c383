#include "runtime/BufferPool.hpp"

ReferencedBuffer* BufferPool::allocate(const void* src, size_t len)
{
    ReferencedBuffer* buffer = _core.take([this] { return new ReferencedBuffer(*this); });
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

void BufferPool::release(ReferencedBuffer* buffer)
{
    // A kept buffer goes back with its contents and (zero) reference count as
    // they are; the next allocate overwrites both.
    _core.give(buffer, [](ReferencedBuffer*) {});
}
