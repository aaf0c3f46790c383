#include "runtime/PoolCore.hpp"

#include <cstdio>

namespace
{
float percentageOf(uint64_t count, uint64_t allocations)
{
    if (allocations == 0) {
        return 0.0f;
    }
    return static_cast<float>(count) / static_cast<float>(allocations) * 100.0f;
}
} // namespace

unsigned poolShardOfThisThread()
{
    static std::atomic<unsigned> next{0};
    thread_local const unsigned shard = next.fetch_add(1, std::memory_order_relaxed);
    return shard;
}

bool PoolLedger::admit()
{
    if (maxActiveObjects > 0 && activeObjects() + pendingConstructions >= maxActiveObjects) {
        allocationDenials += 1;
        return false;
    }
    return true;
}

bool PoolLedger::keeps(uint64_t footprint) const
{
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
