// The pooled holders of the translation service: the message buffers of the
// back-end link and the wrapper that carries translated speech to the
// server's main queue.
#include "runtime/ObjectPool.hpp"
#include "service/PcmBytesWrapper.hpp"
#include "service/ProxyBufferPool.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(ProxyBufferPool, BuffersComeBackEmptyWithRoomForAPcmFrame)
{
    ProxyBufferPool& pool = ProxyBufferPool::instance();
    ProxyBufferPool::Buffer* first = pool.acquire();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length(), 0u);
    EXPECT_GE(first->capacity(), ProxyBufferPool::kMinCapacity);

    // Grown by a frame that needed more, written into, and given back...
    const std::vector<uint8_t> big(65546, 0xA5);
    first->append(big.data(), big.size());
    const uint64_t grown = first->capacity();
    pool.release(first);

    // ...it is the next one handed out (most recent first), empty and still
    // as large, so a warm pool does not allocate again.
    ProxyBufferPool::Buffer* again = pool.acquire();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(again->capacity(), grown);
    pool.release(again);
}

TEST(ProxyBufferPool, LeasesReturnTheirBufferWhenTheyGo)
{
    ProxyBufferPool& pool = ProxyBufferPool::instance();
    PoolStats before;
    pool.getStats(before);
    {
        ProxyBufferPool::Lease lease = pool.lease();
        ASSERT_TRUE(lease);
        ProxyBufferPool::Lease moved = std::move(lease);
        EXPECT_FALSE(lease);
        EXPECT_TRUE(moved);
    }
    PoolStats after;
    pool.getStats(after);
    EXPECT_EQ(after.allocations - before.allocations, 1u);
    EXPECT_EQ(after.releases - before.releases, 1u);
    EXPECT_EQ(after.activeObjects, before.activeObjects);
}

TEST(ProxyBufferPool, KeepsABoundedNumberOfIdleBuffers)
{
    ProxyBufferPool& pool = ProxyBufferPool::instance();
    std::vector<ProxyBufferPool::Buffer*> held;
    for (uint64_t i = 0; i < ProxyBufferPool::kMaxKeptBuffers + 10; ++i) {
        held.push_back(pool.acquire());
    }
    for (ProxyBufferPool::Buffer* buffer : held) {
        pool.release(buffer);
    }
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.pooledObjects, ProxyBufferPool::kMaxKeptBuffers);
}

TEST(PcmBytesWrapper, PooledResetAndFootprint)
{
    ThreadsafeObjectPool<PcmBytesWrapper> pool;
    PcmBytesWrapper* wrapper = pool.get();
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(wrapper->_targetLanguageId.empty());
    EXPECT_EQ(wrapper->_idx, 0);
    EXPECT_EQ(wrapper->_bytes.length(), 0u);
    EXPECT_EQ(wrapper->footprint(), PcmBytesWrapper::kFixedFootprintBytes);

    const uint8_t pcm[5] = {1, 2, 3, 4, 5};
    wrapper->_targetLanguageId = "fr";
    wrapper->_idx = 65535;
    wrapper->_bytes.append(pcm, sizeof(pcm));
    const uint64_t capacity = wrapper->_bytes.capacity();
    EXPECT_EQ(wrapper->footprint(), capacity + PcmBytesWrapper::kFixedFootprintBytes);

    // Back to the pool and out again: the same wrapper, cleared, storage kept.
    wrapper->releaseToPool();
    PcmBytesWrapper* again = pool.get();
    EXPECT_EQ(again, wrapper);
    EXPECT_TRUE(again->_targetLanguageId.empty());
    EXPECT_EQ(again->_idx, 0);
    EXPECT_EQ(again->_bytes.length(), 0u);
    EXPECT_EQ(again->_bytes.capacity(), capacity);

    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.cacheHits, 1u);
    EXPECT_EQ(stats.cacheMisses, 1u);
    again->releaseToPool();
}

TEST(PcmBytesWrapper, MostRecentlyReturnedComesOutFirst)
{
    ThreadsafeObjectPool<PcmBytesWrapper> pool;
    PcmBytesWrapper* a = pool.get();
    PcmBytesWrapper* b = pool.get();
    a->releaseToPool();
    b->releaseToPool();
    PcmBytesWrapper* first = pool.get();
    PcmBytesWrapper* second = pool.get();
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    first->releaseToPool();
    second->releaseToPool();
}

TEST(PcmBytesWrapper, WithoutAPoolReleaseDeletes)
{
    // The leak checker of the sanitizer build fails the run if this leaks.
    auto* wrapper = new PcmBytesWrapper();
    wrapper->_bytes.append(reinterpret_cast<const uint8_t*>("abcd"), 4);
    wrapper->releaseToPool();
}

TEST(PcmBytesWrapper, ResetLeavesAttachedStorageAlone)
{
    PcmBytesWrapper wrapper;
    uint8_t lent[4] = {9, 9, 9, 9};
    wrapper._bytes.attach(lent, sizeof(lent));
    wrapper._idx = 7;
    wrapper.reset();
    EXPECT_EQ(wrapper._idx, 0);
    EXPECT_EQ(wrapper._bytes.length(), 4u);
    wrapper._bytes.freeStorage();
}
