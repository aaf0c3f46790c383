#pragma once

#include <atomic>

// A fence split between a frequent side and a rare one, for the store-then-
// load handshakes (Dekker's pattern) between a hot path and a path that runs
// seldom: a pool shard's owner and the thread taking statistics, an
// executor's worker taking tasks and a thread gathering its queues.  (Not a
// worker about to sleep: an idle one sleeps after nearly every task, far too
// often for the rare side's system call.)  Each side stores its own flag,
// fences, then loads the other's; the two fences together guarantee that
// at least one side sees the other's store.
//
// Where the kernel offers membarrier's expedited private command, the
// frequent side's fence is only a compiler barrier and the rare side pays a
// system call (about a microsecond) that makes every running thread of the
// process execute a full fence.  Elsewhere both sides are full fences.
//
// ThreadSanitizer follows happens-before through atomic accesses but not
// through fences, so a handshake that rests on fences is hidden from it.
// Built with it, the fences vanish and every access a pair orders (the flag
// stored before a fence, the flag loaded after one) is sequentially
// consistent instead: the same guarantee from plain atomics, which it
// checks.  Defining CORVEL_FENCES_AS_ATOMICS chooses that form elsewhere.
#if !defined(CORVEL_FENCES_AS_ATOMICS)
#if defined(__SANITIZE_THREAD__)
#define CORVEL_FENCES_AS_ATOMICS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVEL_FENCES_AS_ATOMICS 1
#endif
#endif
#endif

namespace AsymmetricFence
{

#if defined(CORVEL_FENCES_AS_ATOMICS)
inline constexpr bool kAsAtomics = true;
#else
inline constexpr bool kAsAtomics = false;
#endif

// The order for an access a fence pair orders: the given one when the
// fences are real, seq_cst when plain atomics stand in for them.
constexpr std::memory_order paired(std::memory_order usual)
{
    return kAsAtomics ? std::memory_order_seq_cst : usual;
}

// Whether light() is only a compiler barrier.  Decided once, on first use.
bool lightIsFree();

// The frequent side.
inline void light()
{
    if constexpr (!kAsAtomics) {
        static const bool free = lightIsFree();
        if (free) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
    }
}

// The rare side.
void heavy();

} // namespace AsymmetricFence
