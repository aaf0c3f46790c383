/*
 * Checks three runtime building blocks through their public calls: a reference count that fires a
 * virtual hook at zero, a semaphore that remembers one pending notify, and a stopwatch. Deletions
 * are seen through an atomic counter that belongs to the test and outlives the objects pointing at
 * it. The timing tests use lower bounds where a wait must run out and a very wide upper bound
 * where it must end early, so a slow machine does not fail them.
 */
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/Stopwatch.hpp"
#include "runtime/utils/Time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

class Tracked : public ReferenceCountedObject
{
public:
    explicit Tracked(std::atomic<int>& deletions) : _deletions(deletions) {}
    ~Tracked() override { _deletions.fetch_add(1); }

private:
    // Held by reference and written from the destructor, so the counter must be alive when the
    // last reference goes.
    std::atomic<int>& _deletions;
};

// Replaces deletion by a count, the way a pooled buffer returns to its pool.
class Recycled : public ReferenceCountedObject
{
public:
    // Without a delete here the object may live on the stack and be inspected after its count has
    // reached zero.
    void onZeroReferences() override { ++zeroCalls; }
    int zeroCalls = 0;
};

TEST(ReferenceCountingTest, CountsAndDeletesAtZero)
{
    std::atomic<int> deletions{0};
    auto* object = new Tracked(deletions);
    // A new object starts at 0, not 1, so even its creator must call addRef before it may release.
    EXPECT_EQ(object->getReferenceCount(), 0);
    object->addRef();
    object->addRef();
    object->release();
    EXPECT_EQ(object->getReferenceCount(), 1);
    EXPECT_EQ(deletions.load(), 0);
    object->release();
    EXPECT_EQ(deletions.load(), 1);

    Recycled recycled;
    recycled.addRef();
    recycled.release();
    EXPECT_EQ(recycled.zeroCalls, 1);
    // A release below zero is a caller error: nothing runs again.
    recycled.release();
    EXPECT_EQ(recycled.zeroCalls, 1);
    // The count ran 1, 0, -1: the hook fires on reaching zero, not on being at or below it.
    EXPECT_EQ(recycled.getReferenceCount(), -1);
}

TEST(ReferenceCountingTest, ManyThreadsDeleteExactlyOnce)
{
    constexpr int kObjects = 200;
    constexpr int kThreads = 8;
    std::atomic<int> deletions{0};
    std::vector<Tracked*> objects;
    for (int i = 0; i < kObjects; ++i) {
        objects.push_back(new Tracked(deletions));
        // The creator's reference plus one per thread.
        for (int t = 0; t <= kThreads; ++t) {
            // With kThreads at 8, t runs from 0 to 8, which makes nine references per object.
            objects.back()->addRef();
        }
    }
    // Holds the threads back until all are created, so that they work on the same objects at the
    // same time.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (auto* object : objects) {
                // Each thread adds one and drops two, giving up the reference set aside for it.
                // Eight threads take the count from 9 to 1, so none of them may delete.
                object->addRef();
                object->release();
                object->release();
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(deletions.load(), 0);
    for (auto* object : objects) {
        EXPECT_EQ(object->getReferenceCount(), 1);
        object->release();
    }
    EXPECT_EQ(deletions.load(), kObjects);
}

TEST(SemaphoreTest, NotifyBeforeWaitIsConsumedOnce)
{
    CorvelSemaphore semaphore;
    semaphore.notify();
    semaphore.notify();
    semaphore.wait(); // returns at once
    // Two notifies counted as one: a timed wait now runs to its deadline.
    const int64_t start = Utils::steadyNowMs();
    semaphore.waitFor(50);
    EXPECT_GE(Utils::steadyNowMs() - start, 50);
}

TEST(SemaphoreTest, WaitForReturnsEarlyOnNotifyAndConsumes)
{
    CorvelSemaphore semaphore;
    std::atomic<bool> notified{false};
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Set before notify, so a wait ended by that notify must find it true; false would mean
        // the wait ended by itself.
        notified = true;
        semaphore.notify();
    });
    // A generous limit: only order matters, not the exact wake-up time.
    const int64_t start = Utils::steadyNowMs();
    semaphore.waitFor(60000);
    EXPECT_TRUE(notified.load());
    EXPECT_LT(Utils::steadyNowMs() - start, 60000);
    notifier.join();

    // Consumed: the next timed wait sleeps its full time.
    const int64_t second = Utils::steadyNowMs();
    semaphore.waitFor(30);
    EXPECT_GE(Utils::steadyNowMs() - second, 30);
}

TEST(SemaphoreTest, WaitReleasedByLaterNotifyAndResetClears)
{
    CorvelSemaphore semaphore;
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        semaphore.wait();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    semaphore.notify();
    waiter.join();
    EXPECT_TRUE(woke.load());

    // With nobody waiting, this notify stays pending; reset must drop it, or the timed wait below
    // would return at once.
    semaphore.notify();
    semaphore.reset();
    const int64_t start = Utils::steadyNowMs();
    semaphore.waitFor(20);
    EXPECT_GE(Utils::steadyNowMs() - start, 20);
}

TEST(StopwatchTest, ElapsedRunningAndStopped)
{
    Utils::Stopwatch watch;
    EXPECT_FALSE(watch.isRunning());
    EXPECT_EQ(watch.elapsedNs(), 0u);
    watch.start();
    EXPECT_TRUE(watch.isRunning());
    EXPECT_EQ(watch.stopNs(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t running = watch.elapsedNs();
    // The 5 ms sleep is 5,000,000 ns, and a sleep may last longer but not shorter.
    EXPECT_GE(running, 5000000u);
    watch.stop();
    EXPECT_FALSE(watch.isRunning());
    const uint64_t stopped = watch.elapsedNs();
    EXPECT_GE(stopped, running);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(watch.elapsedNs(), stopped); // frozen once stopped
    EXPECT_EQ(stopped, watch.stopNs() - watch.startNs());
}

} // namespace
