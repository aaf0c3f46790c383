#pragma once

#include <atomic>

// A fence split between a frequent side and a rare one, for the store-then-
// load handshakes (Dekker's pattern) between a hot path and a path that runs
// seldom: a pool shard's owner and the thread taking statistics, a task
// submitter and a worker about to sleep.  Each side stores its own flag,
// fences, then loads the other's; the two fences together guarantee that
// at least one side sees the other's store.
//
// Where the kernel offers membarrier's expedited private command, the
// frequent side's fence is only a compiler barrier and the rare side pays a
// system call (about a microsecond) that makes every running thread of the
// process execute a full fence.  Elsewhere both sides are full fences.
namespace AsymmetricFence
{

// Whether light() is only a compiler barrier.  Decided once, on first use.
bool lightIsFree();

// The frequent side.
inline void light()
{
    static const bool free = lightIsFree();
    if (free) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// The rare side.
void heavy();

} // namespace AsymmetricFence
