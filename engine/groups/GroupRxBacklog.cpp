/*
 * Keeps received datagrams in a fixed ring in arrival order, with a flag saying that a drain is
 * pending. push appends at the tail and raises the flag, take empties from the head, and
 * finishBatch or abandon lowers the flag. finishBatch tests for emptiness and lowers it under one
 * lock hold, so no push can land in between and be left without a drain.
 */
#include "engine/groups/GroupRxBacklog.hpp"

#include "runtime/ReferencedBuffer.hpp"

#include <algorithm>
#include <utility>

GroupRxBacklog::~GroupRxBacklog()
{
    abandon();
}

GroupRxBacklog::Push GroupRxBacklog::push(intptr_t context, ReferencedBuffer* buffer)
{
    std::lock_guard<std::mutex> hold(_lock);
    if (_size == kCapacity) {
        return Push::full;
    }
    // The tail is derived from head and size: with _head 250 and _size 10 the slot is 260 % 256 =
    // 4.
    _ring[(_head + _size) % kCapacity] = Datagram{context, buffer};
    ++_size;
    ++_pushed;
    if (_drainQueued) {
        return Push::queued;
    }
    _drainQueued = true;
    return Push::first;
}

size_t GroupRxBacklog::take(std::span<Datagram> out)
{
    std::lock_guard<std::mutex> hold(_lock);
    const size_t n = std::min(out.size(), _size);
    for (size_t i = 0; i < n; ++i) {
        out[i] = std::exchange(_ring[_head], Datagram{});
        _head = (_head + 1) % kCapacity;
    }
    _size -= n;
    _taken += n;
    return n;
}

bool GroupRxBacklog::finishBatch()
{
    std::lock_guard<std::mutex> hold(_lock);
    if (_size == 0) {
        _drainQueued = false;
    }
    return _size != 0;
}

size_t GroupRxBacklog::abandon()
{
    std::array<Datagram, kCapacity> dropped{};
    size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(_lock);
        n = _size;
        for (size_t i = 0; i < n; ++i) {
            dropped[i] = std::exchange(_ring[(_head + i) % kCapacity], Datagram{});
        }
        _head = 0;
        _size = 0;
        // Without this the taken count would stay behind the pushed count, and the group's expiry
        // check would keep reposting itself while waiting for its mark.
        _taken += n;
        _drainQueued = false;
    }
    // A buffer's release may hand it back to a pool with a lock of its own:
    // never under ours.
    for (size_t i = 0; i < n; ++i) {
        if (dropped[i].buffer != nullptr) {
            dropped[i].buffer->release();
        }
    }
    return n;
}

size_t GroupRxBacklog::size() const
{
    std::lock_guard<std::mutex> hold(_lock);
    return _size;
}

bool GroupRxBacklog::drainQueued() const
{
    std::lock_guard<std::mutex> hold(_lock);
    return _drainQueued;
}

uint64_t GroupRxBacklog::pushedCount() const
{
    std::lock_guard<std::mutex> hold(_lock);
    return _pushed;
}

uint64_t GroupRxBacklog::takenCount() const
{
    std::lock_guard<std::mutex> hold(_lock);
    return _taken;
}
