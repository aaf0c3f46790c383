/*
 * Supplies the parts of the object pools that do not depend on the object type: shard numbers for
 * threads, the ledger's limit decisions and reports, and the return of free heap memory. A thread
 * claims a bit in g_claimedShards once and keeps its number in a thread-local until it ends, when
 * ShardClaim clears the bit. The ledger functions take no lock and rely on the caller holding the
 * pool's mutex.
 */
#include "runtime/PoolCore.hpp"

#include <malloc.h>

#include <cstdio>

namespace
{
float percentageOf(uint64_t count, uint64_t allocations)
{
    if (allocations == 0) {
        return 0.0f;
    }
    // Converted before dividing, since an integer division would turn 1 of 4 into 0 instead of 25
    // percent.
    return static_cast<float>(count) / static_cast<float>(allocations) * 100.0f;
}
} // namespace

namespace
{

// Which shard numbers threads hold; a bit per number.
std::atomic<uint32_t> g_claimedShards{0};
static_assert(kPoolShards <= 32, "one bit per shard number");

// Gives the thread's number back when the thread ends, so a later thread
// takes it over (with the objects its shards hold in every pool).
struct ShardClaim
{
    unsigned shard = kPoolShards;
    ~ShardClaim()
    {
        if (shard < kPoolShards) {
            // Release pairs with the acquire in claimShard, so the next holder of the number sees
            // what this thread last wrote to its shards.
            g_claimedShards.fetch_and(~(uint32_t{1} << shard), std::memory_order_release);
        }
    }
};
thread_local ShardClaim t_claim;

unsigned claimShard()
{
    uint32_t claimed = g_claimedShards.load(std::memory_order_relaxed);
    for (;;) {
        // Shifting a 32-bit value by 32 is undefined, hence the separate case. With 16 shards the
        // mask is 0xFFFF.
        const uint32_t all = kPoolShards >= 32 ? ~uint32_t{0} : (uint32_t{1} << kPoolShards) - 1;
        const uint32_t free = ~claimed & all;
        if (free == 0) {
            return kPoolShards;
        }
        // Takes the lowest free number: with 0, 1 and 2 claimed, the lowest set bit of free is bit
        // 3.
        const unsigned shard = static_cast<unsigned>(__builtin_ctz(free));
        // A failed exchange reloads claimed, so the next round chooses from the current bits.
        if (g_claimedShards.compare_exchange_weak(claimed, claimed | (uint32_t{1} << shard),
                                                  std::memory_order_acquire, std::memory_order_relaxed)) {
            t_claim.shard = shard;
            return shard;
        }
    }
}

} // namespace

constinit thread_local unsigned PoolShardNumbers::threadShardPlusOne = 0;

unsigned PoolShardNumbers::claimForThisThread()
{
    // A thread without a shard of its own asks again on its next call, in
    // case a number was given back meanwhile.
    const unsigned shard = claimShard();
    if (shard < kPoolShards) {
        // Stored plus one because 0 stands for a thread without a number.
        threadShardPlusOne = shard + 1;
    }
    return shard;
}

bool PoolLedger::admit()
{
    // Objects still being built count as well: with a limit of 10, 8 active and 2 pending, the
    // request is refused.
    if (maxActiveObjects > 0 && activeObjects() + pendingConstructions >= maxActiveObjects) {
        allocationDenials += 1;
        return false;
    }
    return true;
}

bool PoolLedger::keeps(uint64_t footprint) const
{
    // A byte limit decides alone. With a limit of 1000 and 900 pooled, a footprint of 100 is kept
    // and one of 101 is not. With both limits 0 everything is kept.
    if (maxPooledBytes > 0) {
        return pooledBytes + footprint <= maxPooledBytes;
    }
    return maxPooledObjects == 0 || pooledObjects < maxPooledObjects;
}

void PoolLedger::fill(PoolStats& stats) const
{
    stats.maxPooledBytes = maxPooledBytes;
    stats.maxPooledObjects = maxPooledObjects;
    stats.maxActiveObjects = maxActiveObjects;
    stats.allocations = allocations;
    stats.releases = releases;
    stats.cacheHits = cacheHits;
    stats.cacheMisses = cacheMisses;
    stats.allocationDenials = allocationDenials;
    stats.pooledObjects = pooledObjects;
    stats.pooledBytes = pooledBytes;
    stats.activeObjects = activeObjects();
    stats.hitPercentage = percentageOf(cacheHits, allocations);
    stats.missPercentage = percentageOf(cacheMisses, allocations);
    stats.denialPercentage = percentageOf(allocationDenials, allocations);
}

std::string PoolLedger::text() const
{
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ALC:%lu, RLS:%lu, DEN:%lu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%lu (%.2f%%), "
                  "MIS:%lu (%.2f%%), PB:%lu",
                  static_cast<unsigned long>(allocations), static_cast<unsigned long>(releases),
                  static_cast<unsigned long>(allocationDenials),
                  static_cast<double>(percentageOf(allocationDenials, allocations)),
                  static_cast<size_t>(maxPooledObjects), static_cast<size_t>(pooledObjects),
                  static_cast<size_t>(activeObjects()), static_cast<size_t>(maxActiveObjects),
                  static_cast<unsigned long>(cacheHits), static_cast<double>(percentageOf(cacheHits, allocations)),
                  static_cast<unsigned long>(cacheMisses),
                  static_cast<double>(percentageOf(cacheMisses, allocations)),
                  static_cast<unsigned long>(pooledBytes));
    return line;
}

bool returnFreeHeapToSystem(uint64_t thresholdBytes)
{
    const struct mallinfo2 heap = ::mallinfo2();
    // fordblks is the total of free bytes in the heap, which need not lie in whole pages, so a
    // true result means a trim was run, not that memory was released.
    if (heap.fordblks < thresholdBytes) {
        return false;
    }
    ::malloc_trim(0);
    return true;
}
