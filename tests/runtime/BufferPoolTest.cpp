/*
 * Checks the reference-counted buffers that a pool hands out and takes back. Each test builds its
 * own pool, allocates buffers, drops the references and compares the pool's counters with what
 * should have happened. A buffer starts with one reference, and the release that drops the last
 * one gives it back to the pool, which keeps it idle for a later allocate or destroys it when a
 * limit is passed. A pointer is therefore used only while its reference is held, and the counters
 * are read again after each step.
 */
#include "runtime/BufferPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

PoolStats stats(BufferPool& pool)
{
    PoolStats s;
    pool.getStats(s);
    return s;
}

// Built from size(), not from a terminator, so the comparison also shows a wrong length.
std::string text(ReferencedBuffer* buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer->bytes()), buffer->size());
}

TEST(BufferPoolTest, AllocateCopiesAndHoldsOneReference)
{
    BufferPool pool;
    const char datagram[] = "hello, group";
    // 12 counts the characters without the terminating NUL, so the buffer's text must end at
    // "group".
    ReferencedBuffer* buffer = pool.allocate(datagram, 12);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_EQ(text(buffer), "hello, group");
    EXPECT_NE(buffer->bytes(), reinterpret_cast<const uint8_t*>(datagram)) << "a copy, not the caller's bytes";
    EXPECT_EQ(buffer->flags(), 0u);
    EXPECT_EQ(buffer->metadata().length(), 0u);
    EXPECT_EQ(&buffer->pool(), &pool);
    buffer->release();
}

TEST(BufferPoolTest, LastReleaseReturnsTheBufferAsTheNextHit)
{
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate("abc", 3);
    buffer->addRef(); // a second holder
    buffer->setFlags(3);
    const uint8_t address[] = {1, 2, 3, 4};
    buffer->metadata().append(address, sizeof(address));
    // Takes the count from 2 to 1, so the buffer stays with its holder.
    buffer->release();
    EXPECT_EQ(stats(pool).releases, 0u) << "still referenced: not back yet";
    // Read while the last reference is still held; after the next release the buffer belongs to
    // the pool.
    const uint64_t footprint = buffer->footprint();
    buffer->release();
    PoolStats s = stats(pool);
    EXPECT_EQ(s.releases, 1u);
    EXPECT_EQ(s.pooledObjects, 1u);
    EXPECT_EQ(s.pooledBytes, footprint);

    ReferencedBuffer* again = pool.allocate("xy", 2);
    // The pool holds exactly one idle buffer, so a hit can only return this same address.
    ASSERT_EQ(again, buffer);
    EXPECT_EQ(again->getReferenceCount(), 1) << "exactly one reference after allocate";
    EXPECT_EQ(text(again), "xy");
    EXPECT_EQ(again->flags(), 0u) << "the kind word is cleared by every assign";
    EXPECT_EQ(again->metadata().length(), 0u) << "metadata is emptied on every allocation";
    // The 4 address bytes plus one, the same length-plus-one pattern as the 1501 and the 9 in the
    // tests below.
    EXPECT_EQ(again->metadata().capacity(), 5u) << "but keeps its storage";
    s = stats(pool);
    EXPECT_EQ(s.cacheHits, 1u);
    EXPECT_EQ(s.cacheMisses, 1u);
    EXPECT_EQ(s.pooledBytes, 0u);
    again->release();
}

TEST(BufferPoolTest, AssignForms)
{
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(nullptr, 1500);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->size(), 1500u) << "null with a length reserves and declares the bytes";
    EXPECT_EQ(buffer->data().capacity(), 1501u);
    std::memset(buffer->bytes(), 0xAB, buffer->size()); // the caller writes them

    // Set to a non-zero value first, so that the 0 read after assign proves the clearing.
    buffer->setFlags(7);
    buffer->assign("", 0);
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(buffer->data().capacity(), 1501u) << "empty source keeps the storage";
    EXPECT_EQ(buffer->flags(), 0u);

    buffer->assign(nullptr, 0);
    EXPECT_EQ(buffer->data().data(), nullptr) << "null with 0 frees the storage";

    // Lent storage: the contents stay as lent, the flags are cleared anyway.
    uint8_t lent[4] = {9, 8, 7, 6};
    buffer->data().attach(lent, sizeof(lent));
    buffer->setFlags(1);
    buffer->assign("zz", 2);
    EXPECT_EQ(buffer->size(), 4u);
    EXPECT_EQ(buffer->bytes()[0], 9);
    EXPECT_EQ(buffer->flags(), 0u);
    // Lets go of the stack array before the buffer returns to the pool. The array is declared
    // after the pool and so dies first, and an idle buffer must not still point at it.
    buffer->data().freeStorage();
    buffer->release();
}

TEST(BufferPoolTest, LimitsUseTheBufferFootprint)
{
    BufferPool pool;
    ReferencedBuffer* small = pool.allocate("12345678", 8);
    ReferencedBuffer* big = pool.allocate(nullptr, 4000);
    const uint64_t smallFootprint = small->footprint();
    // 8 bytes plus one make 9; the metadata was never written and adds nothing.
    EXPECT_EQ(smallFootprint, 9 + sizeof(ReferencedBuffer)) << "data capacity + metadata capacity + own size";
    // Room for the small buffer but not the big one, whose 4000 bytes are far more than the 100
    // spare.
    pool.setMaxPooledBytes(smallFootprint + 100);
    pool.setMaxPooledObjects(1);
    // The big buffer goes first on purpose. If the pool kept it, it would fill the single idle
    // place, and pooledObjects would still read 1; only pooledBytes tells which buffer stayed.
    big->release();
    small->release();
    PoolStats s = stats(pool);
    EXPECT_EQ(s.releases, 2u);
    EXPECT_EQ(s.pooledObjects, 1u) << "the big buffer passes the byte limit and is destroyed";
    EXPECT_EQ(s.pooledBytes, smallFootprint);

    pool.setMaxActiveObjects(1);
    ReferencedBuffer* one = pool.allocate("a", 1);
    EXPECT_EQ(pool.allocate("b", 1), nullptr);
    EXPECT_EQ(stats(pool).allocationDenials, 1u);
    one->release();
}

TEST(BufferPoolTest, FailedStorageAllocationHandsTheBufferBack)
{
    BufferPool pool;
    pool.setMaxActiveObjects(1);
    // No machine can provide 2^62 bytes, so the storage request fails after the pool has already
    // picked a buffer.
    EXPECT_THROW(pool.allocate(nullptr, static_cast<size_t>(1) << 62), std::bad_alloc);
    PoolStats s = stats(pool);
    EXPECT_EQ(s.activeObjects, 0u);
    EXPECT_EQ(s.pooledObjects, 1u);
    ReferencedBuffer* buffer = pool.allocate("ok", 2);
    ASSERT_NE(buffer, nullptr) << "the failure left no slot taken";
    buffer->release();
}

TEST(BufferPoolTest, SharedAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    BufferPool pool;
    pool.setMaxPooledObjects(8);
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own length and fill byte (200 bytes of 1, 500 of 2, up to 1100
            // of 4), so a buffer shared by mistake shows up as a wrong size or wrong content.
            std::vector<uint8_t> mine(200 + t * 300, static_cast<uint8_t>(t + 1));
            for (int i = 0; i < kRounds; ++i) {
                ReferencedBuffer* buffer = pool.allocate(mine.data(), mine.size());
                if (buffer->size() != mine.size() || std::memcmp(buffer->bytes(), mine.data(), mine.size()) != 0) {
                    corrupt.fetch_add(1);
                }
                // The extra reference makes the first release a plain decrement and the second the
                // one that returns the buffer.
                buffer->addRef();
                buffer->release();
                buffer->release();
            }
        });
    }
    // Joining comes before the counters are read, and before the locals that the threads captured
    // by reference go away.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupt.load(), 0) << "no buffer was handed to two holders at once";
    PoolStats s = stats(pool);
    EXPECT_EQ(s.allocations, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(s.releases, s.allocations);
    // Nothing is ever destroyed (the idle limit is above the thread count), so
    // a miss only happens while every buffer made so far is in use.
    EXPECT_LE(s.cacheMisses, static_cast<uint64_t>(kThreads));
}

} // namespace
