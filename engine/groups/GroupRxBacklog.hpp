#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

class ReferencedBuffer;

// The datagrams one group has received and not yet processed, and whether a
// drain task of the group is queued for them.  The delivering threads push;
// the group's drain task on the main queue takes them in batches.
//
// Draining in batches from one task per group, instead of one task per
// datagram, keeps a flooded group's work from lining up ahead of everything
// else on the main queue: the drain task goes back behind whatever was
// queued meanwhile after each batch, so other groups' audio waits for at most
// one batch of it.
//
// The invariant the group relies on: exactly one drain task exists while
// drainQueued() is true (the one push that returned Push::first posted it;
// finishBatch returning true keeps it alive by a repost; abandon ends it).
//
// Thread safety: every member may be called from any thread; one lock guards
// the ring.  Buffers are released outside it.
class GroupRxBacklog
{
public:
    // 256 datagrams: the group's receive backlog bound (see Group).
    static constexpr size_t kCapacity = 256;

    struct Datagram
    {
        intptr_t context = 0;  // the connection's channel (0 RTP, 1 RTCP)
        ReferencedBuffer* buffer = nullptr;  // one reference, the holder's
    };

    enum class Push
    {
        first,   // queued, and the caller must post the drain task
        queued,  // queued behind others; a drain task is already queued
        full,    // refused: the backlog holds kCapacity; the reference stays the caller's
    };

    GroupRxBacklog() = default;
    // Releases every datagram still held.
    ~GroupRxBacklog();
    GroupRxBacklog(const GroupRxBacklog&) = delete;
    GroupRxBacklog& operator=(const GroupRxBacklog&) = delete;

    // Takes over the buffer's reference unless the backlog is full.
    Push push(intptr_t context, ReferencedBuffer* buffer);
    // The drain task: the oldest datagrams, up to out's size, in arrival
    // order; their references pass to the caller.  Returns how many.
    size_t take(std::span<Datagram> out);
    // The drain task after its batch: true when datagrams wait and the task
    // must post itself again; false when none wait and no drain is queued
    // any more (the next push returns Push::first).
    bool finishBatch();
    // The drain task was destroyed unrun (a stop, its group's tasks
    // removed): the datagrams waiting for it are dropped and their places
    // given back.  Returns how many were dropped.
    size_t abandon();

    size_t size() const;
    bool drainQueued() const;
    // Datagrams ever queued, and ever taken or dropped by abandon: an event
    // raised after a datagram arrived is handled after the datagram once the
    // taken count reaches the queued count read when the event was raised.
    uint64_t pushedCount() const;
    uint64_t takenCount() const;

private:
    mutable std::mutex _lock;
    std::array<Datagram, kCapacity> _ring{};  // guarded by _lock
    size_t _head = 0;                         // guarded by _lock
    size_t _size = 0;                         // guarded by _lock
    bool _drainQueued = false;                // guarded by _lock
    uint64_t _pushed = 0;                     // guarded by _lock
    uint64_t _taken = 0;                      // guarded by _lock
};
