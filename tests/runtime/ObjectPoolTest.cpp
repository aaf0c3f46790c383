/*
 * Tests how an object pool hands out, takes back, limits and counts its objects, using probes that
 * record their resets and how many of them are alive. get() supplies an idle object or constructs
 * one, and releaseToPool() leads back into the pool, which keeps or destroys it. The counters for
 * living probes are static, so the fixture clears them before each test and expects none alive
 * afterwards. That holds only if a test returns what it took before its pool goes out of scope.
 * The later tests run get() from several threads to check that limits and counts hold under races.
 */
#include "runtime/ObjectPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A pooled object whose footprint a test sets, and which counts how many of
// its kind are alive and how often it was reset.
class Probe : public IPooledObject
{
public:
    // Atomic because the threaded tests construct and destroy probes concurrently. The count is
    // shared by the whole process, and probes of derived types are included.
    static inline std::atomic<int> alive{0};
    static inline std::atomic<bool> failConstruction{false};

    Probe()
    {
        // Throwing before the increment keeps the count right: the destructor does not run for an
        // object whose constructor failed, so nothing would take the increment back.
        if (failConstruction.load()) {
            throw std::runtime_error("no memory today");
        }
        alive.fetch_add(1);
    }
    ~Probe() override { alive.fetch_sub(1); }

    void reset() override { resets += 1; }
    void setPool(IObjectPool* pool) override { _pool = pool; }
    // The probe may be destroyed inside this call, either by the pool when a limit refuses it or
    // by the delete below. Callers may touch it afterwards only if they know that the pool kept
    // it.
    void releaseToPool() override
    {
        if (_pool != nullptr) {
            _pool->release(this);
        } else {
            delete this;
        }
    }
    // Returns whatever the test last stored in bytes, so a test can change an object's size while
    // it is handed out.
    uint64_t footprint() override { return bytes; }

    uint64_t bytes = 100;
    int resets = 0;

private:
    IObjectPool* _pool = nullptr;
};

class ObjectPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Static members outlive a single test, so a test that ended early could otherwise spoil
        // the next one.
        Probe::alive = 0;
        Probe::failConstruction = false;
    }
    // Runs after the test body's local variables are gone. The pool has been destroyed by then,
    // and its idle objects with it, so a probe still alive was lost or never returned.
    void TearDown() override { EXPECT_EQ(Probe::alive.load(), 0) << "every probe is destroyed by the end"; }

    static PoolStats stats(IPoolBase& pool)
    {
        PoolStats s;
        pool.getStats(s);
        return s;
    }
};

TEST_F(ObjectPoolTest, MissThenHitReusesTheLastReturnedObject)
{
    ThreadsafeObjectPool<Probe> pool;
    // The pool starts empty, so this get is a miss and constructs the probe.
    Probe* first = pool.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->resets, 1) << "handed out reset";
    first->releaseToPool();
    EXPECT_EQ(first->resets, 2) << "kept objects are reset on return";
    EXPECT_EQ(stats(pool).pooledBytes, 100u);

    Probe* again = pool.get();
    EXPECT_EQ(again, first);
    PoolStats s = stats(pool);
    // One miss and one hit make two allocations, hence 50 percent each. An allocation is any
    // successful get, not just a construction.
    EXPECT_EQ(s.cacheMisses, 1u);
    EXPECT_EQ(s.cacheHits, 1u);
    EXPECT_EQ(s.allocations, 2u);
    EXPECT_EQ(s.pooledBytes, 0u);
    EXPECT_EQ(s.pooledObjects, 0u);
    EXPECT_EQ(s.activeObjects, 1u);
    EXPECT_FLOAT_EQ(s.hitPercentage, 50.0f);
    EXPECT_FLOAT_EQ(s.missPercentage, 50.0f);

    // Most recently returned first.
    Probe* second = pool.get();
    // The return order is again, then second, so the gets below must deliver second first and then
    // again.
    again->releaseToPool();
    second->releaseToPool();
    EXPECT_EQ(pool.get(), second);
    EXPECT_EQ(pool.get(), again);
    pool.release(second);
    pool.release(again);
    pool.release(static_cast<IPooledObject*>(nullptr));
    // The five are first, again and second, followed by second and again a second time. The null
    // return adds nothing.
    EXPECT_EQ(stats(pool).releases, 5u) << "a null return is ignored";
}

TEST_F(ObjectPoolTest, ActiveLimitDeniesAndCounts)
{
    ThreadsafeObjectPool<Probe> pool;
    // The limit counts objects in callers' hands. Idle ones do not use it up, which is why
    // returning one makes room for the next get.
    pool.setMaxActiveObjects(2);
    Probe* a = pool.get();
    Probe* b = pool.get();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.get(), nullptr);
    EXPECT_EQ(stats(pool).allocationDenials, 1u);

    a->releaseToPool();
    Probe* c = pool.get();
    EXPECT_EQ(c, a) << "after a return the next get succeeds as a hit";
    EXPECT_EQ(stats(pool).cacheHits, 1u);

    EXPECT_EQ(pool.get(), nullptr);
    EXPECT_EQ(pool.get(), nullptr);
    EXPECT_EQ(pool.get(), nullptr);
    PoolStats s = stats(pool);
    // One refusal came before the return and three after it. Gets for a, b and c succeeded, so the
    // percentage is 4 / 3 * 100, about 133.3.
    EXPECT_EQ(s.allocationDenials, 4u);
    EXPECT_FLOAT_EQ(s.denialPercentage, 4.0f / 3.0f * 100.0f) << "relative to allocations, so it can pass 100";
    b->releaseToPool();
    c->releaseToPool();
}

TEST_F(ObjectPoolTest, KeepOrDestroyOnReturn)
{
    // A limit of 0 means no limit. When both limits are set, only the byte limit applies.
    struct Case
    {
        const char* name;
        uint64_t maxPooledBytes;
        uint64_t maxPooledObjects;
        std::vector<uint64_t> footprints; // of the objects returned, in order
        uint64_t keptObjects;
        uint64_t keptBytes;
    };
    const Case cases[] = {
        {"no limits keep everything", 0, 0, {100, 100, 100}, 3, 300},
        {"object limit 1 keeps one", 0, 1, {100, 100}, 1, 100},
        {"a byte limit replaces the object limit", 1000, 1, {100, 100}, 2, 200},
        {"byte limit reached exactly", 200, 0, {100, 100, 100}, 2, 200},
        {"an object larger than the byte limit is destroyed", 50, 0, {100}, 0, 0},
        {"small objects still fit after a large one is refused", 150, 0, {200, 100, 50}, 2, 150},
    };
    // In the last row the 200-byte object exceeds 150 and is destroyed, then 100 fits, and 50
    // brings the total to exactly 150, which is still allowed. A refusal therefore does not stop
    // later returns from being kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadsafeObjectPool<Probe> pool;
        pool.setMaxPooledBytes(c.maxPooledBytes);
        pool.setMaxPooledObjects(c.maxPooledObjects);
        std::vector<Probe*> out;
        // All objects are taken before any is returned. Mixing the two would hand the same idle
        // object out again, and the footprints could not belong to different objects.
        for (uint64_t footprint : c.footprints) {
            out.push_back(pool.get());
            // Set before the return, because that is when the pool weighs the object against its
            // byte limit.
            out.back()->bytes = footprint;
        }
        for (Probe* probe : out) {
            probe->releaseToPool();
        }
        PoolStats s = stats(pool);
        EXPECT_EQ(s.releases, c.footprints.size());
        EXPECT_EQ(s.pooledObjects, c.keptObjects);
        EXPECT_EQ(s.pooledBytes, c.keptBytes);
        // Shows that refused objects were really destroyed and not merely left out of the pool's
        // counts.
        EXPECT_EQ(Probe::alive.load(), static_cast<int>(c.keptObjects));
    }
}

TEST_F(ObjectPoolTest, LoweringALimitEvictsNothing)
{
    ThreadsafeObjectPool<Probe> pool;
    Probe* a = pool.get();
    Probe* b = pool.get();
    a->releaseToPool();
    b->releaseToPool();
    pool.setMaxPooledObjects(1);
    EXPECT_EQ(stats(pool).pooledObjects, 2u);
    // c and d take the two idle objects and e is newly constructed, so the pool is empty when the
    // returns begin. The first return is kept and the other two are destroyed.
    Probe* c = pool.get();
    Probe* d = pool.get();
    Probe* e = pool.get();
    c->releaseToPool();
    d->releaseToPool();
    e->releaseToPool();
    EXPECT_EQ(stats(pool).pooledObjects, 1u) << "later returns obey the lowered limit";
}

// After a flood the idle objects beyond the idle limits go at the next
// maintenance, the least recently returned first; objects handed out are
// never touched and later returns still obey the limits.
TEST_F(ObjectPoolTest, MaintenanceGivesIdleObjectsBackToTheLimits)
{
    struct Case
    {
        const char* name;
        uint64_t maxPooledBytes;   // set after the flood came back
        uint64_t maxPooledObjects; // likewise
        uint64_t keptObjects;
        uint64_t keptBytes;
        uint64_t idleAtEnd;  // after the 5 handed out came back too
    };
    // The flood: 200 objects of 100 bytes each, returned with no limit set,
    // and 5 still handed out.
    const Case cases[] = {
        {"no limits keep everything", 0, 0, 200, 20000, 205},
        {"an object limit", 0, 16, 16, 1600, 16},
        {"a byte limit", 1050, 0, 10, 1000, 10},
        {"a byte limit replaces the object limit", 3000, 1, 30, 3000, 30},
        {"a limit above the idle count keeps all", 0, 500, 200, 20000, 205},
        {"a byte limit below one object empties the pool", 50, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadsafeObjectPool<Probe> pool;
        std::vector<Probe*> out;
        for (int i = 0; i < 205; ++i) {
            out.push_back(pool.get());
        }
        // Returned in index order, so out[199] is the most recent one. The entries from 200 to 204
        // stay handed out through the maintenance.
        for (size_t i = 0; i < 200; ++i) {
            out[i]->releaseToPool();
        }
        // Set only now, since limits in force during the flood would have destroyed objects on
        // their return and left maintenance nothing to do.
        pool.setMaxPooledBytes(c.maxPooledBytes);
        pool.setMaxPooledObjects(c.maxPooledObjects);
        EXPECT_EQ(stats(pool).pooledObjects, 200u) << "setting a limit evicts nothing";
        // The result is the number of objects destroyed. With a byte limit of 1050, ten objects of
        // 100 bytes fit, so 190 of the 200 go and 1000 bytes remain.
        EXPECT_EQ(pool.maintenance(), 200 - c.keptObjects);
        PoolStats s = stats(pool);
        EXPECT_EQ(s.pooledObjects, c.keptObjects);
        EXPECT_EQ(s.pooledBytes, c.keptBytes);
        EXPECT_EQ(s.activeObjects, 5u);
        // The five handed-out probes stay alive on top of those kept, even where the limit empties
        // the pool.
        EXPECT_EQ(Probe::alive.load(), static_cast<int>(c.keptObjects + 5));
        EXPECT_EQ(pool.maintenance(), 0u) << "a second pass finds nothing more";
        // The most recently returned objects stayed: the next get is the
        // last one returned.
        if (c.keptObjects != 0) {
            Probe* next = pool.get();
            EXPECT_EQ(next, out[199]);
            // Taking one object and returning it puts the pool back at the same count, so the
            // final check is not affected.
            next->releaseToPool();
        }
        // These returns meet the limits again: at an object limit of 16 all five are destroyed,
        // while without a limit the idle count rises to 205.
        for (size_t i = 200; i < 205; ++i) {
            out[i]->releaseToPool();
        }
        EXPECT_EQ(stats(pool).pooledObjects, c.idleAtEnd);
    }
}

TEST_F(ObjectPoolTest, ClearLeavesHandedOutObjectsReturnable)
{
    ThreadsafeObjectPool<Probe> pool;
    Probe* kept = pool.get();
    Probe* out = pool.get();
    kept->releaseToPool();
    pool.clear();
    PoolStats s = stats(pool);
    EXPECT_EQ(s.pooledObjects, 0u);
    EXPECT_EQ(s.pooledBytes, 0u);
    EXPECT_EQ(s.allocations, 2u) << "counters survive a clear";
    // The idle probe is destroyed by the clear, and the one still handed out is the survivor.
    EXPECT_EQ(Probe::alive.load(), 1);

    // A size other than the default shows that the pooled bytes are rebuilt from the object's
    // footprint at its return, with nothing carried over from before the clear.
    out->bytes = 64;
    out->releaseToPool();
    s = stats(pool);
    EXPECT_EQ(s.releases, 2u);
    EXPECT_EQ(s.pooledObjects, 1u);
    EXPECT_EQ(s.pooledBytes, 64u);
}

TEST_F(ObjectPoolTest, FailedConstructionThrowsAndCountsNothing)
{
    ThreadsafeObjectPool<Probe> pool;
    // With room for just one active object, a slot kept by the failed attempt would make the later
    // get return null.
    pool.setMaxActiveObjects(1);
    Probe::failConstruction = true;
    EXPECT_THROW(pool.get(), std::runtime_error);
    Probe::failConstruction = false;
    PoolStats s = stats(pool);
    EXPECT_EQ(s.allocations, 0u);
    EXPECT_EQ(s.cacheMisses, 0u);
    EXPECT_EQ(s.allocationDenials, 0u);
    Probe* probe = pool.get();
    ASSERT_NE(probe, nullptr) << "the failed attempt holds no slot against the active limit";
    probe->releaseToPool();
}

TEST_F(ObjectPoolTest, StatisticsText)
{
    ThreadsafeObjectPool<Probe> pool;
    // With no allocations yet, the percentages must print as zero and not as the result of
    // dividing by zero.
    EXPECT_EQ(pool.statsText(), "ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), MIS:0 (0.00%), PB:0");

    pool.setMaxActiveObjects(2);
    pool.setMaxPooledObjects(5);
    Probe* a = pool.get();
    Probe* b = pool.get();
    // a and b already fill the active limit of 2, so this get is counted as a refusal.
    EXPECT_EQ(pool.get(), nullptr);
    a->releaseToPool();
    a = pool.get();
    a->releaseToPool();
    // Three gets succeeded and one was refused. The refusal and the single hit are each 1 / 3, or
    // 33.33 percent, and the two misses are 66.67. a is idle with its 100 bytes while b is still
    // active.
    EXPECT_EQ(pool.statsText(),
              "ALC:3, RLS:2, DEN:1 (33.33%), MPL:5, PLD:1, ACT:1, MAC:2, HIT:1 (33.33%), MIS:2 (66.67%), PB:100");
    b->releaseToPool();
}

// A pooled object whose first construction waits until the test lets it
// finish, so a test can hold one miss in the middle of its construction.
// Later constructions do not wait: a pool that lets a second miss through
// fails the test instead of hanging it.
class SlowProbe : public Probe
{
public:
    // Guards constructing and open, which are plain variables shared between the test and the
    // constructing thread.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int constructing = 0;
    static inline bool open = true;

    SlowProbe()
    {
        std::unique_lock<std::mutex> lock(mutex);
        constructing += 1;
        // Wakes the test, which waits to learn that the first construction has begun.
        changed.notify_all();
        if (constructing == 1) {
            // The wait gives up the mutex, so the test can lock it to inspect constructing and set
            // open. The condition is checked again after each wakeup, so a spurious one does no
            // harm.
            changed.wait(lock, [] { return open; });
        }
    }
};

TEST_F(ObjectPoolTest, RacingMissesCannotPassTheActiveLimit)
{
    ThreadsafeObjectPool<SlowProbe> pool;
    pool.setMaxActiveObjects(1);
    {
        // The gate must be closed and the counter cleared before the thread starts, or the first
        // construction could run straight through.
        std::lock_guard<std::mutex> lock(SlowProbe::mutex);
        SlowProbe::open = false;
        SlowProbe::constructing = 0;
    }
    SlowProbe* first = nullptr;
    std::thread miss([&] { first = pool.get(); });
    {
        std::unique_lock<std::mutex> lock(SlowProbe::mutex);
        // Continues only once the other thread is inside the constructor, so the next get is
        // certain to meet an unfinished miss.
        SlowProbe::changed.wait(lock, [] { return SlowProbe::constructing == 1; });
    }
    // The first miss is constructing outside the pool's mutex: its slot is
    // already taken, so this get must be refused rather than become a second
    // active object.
    SlowProbe* second = pool.get();
    // An ASSERT would leave the test here with the gate closed and the thread not joined, and
    // destroying a joinable thread terminates the program.
    EXPECT_EQ(second, nullptr);
    {
        // Changed under the mutex so that the waiting constructor cannot miss it between testing
        // the condition and going to sleep.
        std::lock_guard<std::mutex> lock(SlowProbe::mutex);
        SlowProbe::open = true;
    }
    SlowProbe::changed.notify_all();
    // first is written by the other thread and may be read only after this join.
    miss.join();
    ASSERT_NE(first, nullptr);
    PoolStats s = stats(pool);
    EXPECT_EQ(s.activeObjects, 1u);
    EXPECT_EQ(s.allocationDenials, 1u);
    EXPECT_EQ(s.cacheMisses, 1u);
    first->releaseToPool();
    // Reached with an object only if the check above failed. Returning it keeps the fixture from
    // reporting a second failure.
    if (second != nullptr) {
        second->releaseToPool();
    }
}

TEST_F(ObjectPoolTest, ManyThreadsNeverExceedTheActiveLimit)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    constexpr uint64_t kLimit = 3;
    ThreadsafeObjectPool<Probe> pool;
    // One less than the number of threads, so gets can be refused when all four overlap.
    pool.setMaxActiveObjects(kLimit);
    pool.setMaxPooledObjects(2);
    std::atomic<int> inHand{0};
    std::atomic<int> worst{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Probe* probe = pool.get();
                if (probe == nullptr) {
                    refused.fetch_add(1);
                    // A refused get uses up its round, which lets the totals below be compared
                    // with a fixed number of attempts.
                    continue;
                }
                // Counted after the get and uncounted before the return, so inHand can never
                // exceed the number of objects really handed out.
                int now = inHand.fetch_add(1) + 1;
                int seen = worst.load();
                // Raises worst to the highest value seen. A failed exchange loads the current
                // value into seen, and the loop ends once another thread has stored one at least
                // as high.
                while (now > seen && !worst.compare_exchange_weak(seen, now)) {
                }
                inHand.fetch_sub(1);
                probe->releaseToPool();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    PoolStats s = stats(pool);
    EXPECT_LE(worst.load(), static_cast<int>(kLimit));
    // Each of the 4 * 2000 = 8000 attempts must end up either as an allocation or as a denial.
    EXPECT_EQ(s.allocations + s.allocationDenials, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(s.allocationDenials, refused.load());
    EXPECT_EQ(s.allocations, s.releases);
    EXPECT_EQ(s.cacheHits + s.cacheMisses, s.allocations);
    EXPECT_LE(s.pooledObjects, 2u);
    EXPECT_EQ(static_cast<uint64_t>(Probe::alive.load()), s.pooledObjects);
}

// Threads without limits work on shards of their own; another thread reads
// the statistics, clears the idle objects and finally sets a limit while
// they run.  More threads than there are shards, some of them ending and
// others taking their shard numbers over, so both the shard path and the
// shared one run, and every object and count must still add up.
TEST_F(ObjectPoolTest, ShardsAddUpWhileStatisticsClearAndLimitsInterleave)
{
    // Four more threads than shards, so they cannot all have a shard of their own at the same
    // time.
    constexpr int kThreads = static_cast<int>(kPoolShards) + 4;
    constexpr int kRounds = 3000;
    ThreadsafeObjectPool<Probe> pool;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads end early, giving their shard numbers back.
            const int rounds = t % 2 == 0 ? kRounds / 4 : kRounds;
            std::vector<Probe*> held;
            for (int i = 0; i < rounds; ++i) {
                held.push_back(pool.get());
                // Holding up to three objects creates several active ones per thread. The second
                // condition returns whatever is left in the last round, so no thread ends with
                // objects in hand.
                if (held.size() == 3 || i + 1 == rounds) {
                    for (Probe* probe : held) {
                        probe->releaseToPool();
                    }
                    held.clear();
                }
            }
            running.fetch_sub(1);
        });
    }
    int looks = 0;
    while (running.load() > 0) {
        PoolStats s = stats(pool);
        // These relations must hold in any snapshot taken while the workers run, not just at the
        // end.
        EXPECT_EQ(s.cacheHits + s.cacheMisses, s.allocations);
        EXPECT_LE(s.releases, s.allocations);
        if (++looks % 3 == 0) {
            // Destroys idle objects while other threads take and return theirs. Objects in hand
            // must not be affected.
            pool.clear();
        }
        if (looks == 50) {
            pool.setMaxPooledObjects(1000);
        }
        std::this_thread::yield();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A few more threads, now on the shared path under the limit.
    std::thread late([&] {
        for (int i = 0; i < 100; ++i) {
            // The result is used without a null check because this test sets no active limit, so
            // no get is refused.
            pool.get()->releaseToPool();
        }
    });
    late.join();
    // Threads with an even index run 750 rounds and the others 3000, and the late thread adds 100.
    // The split into halves matches the index test only while kThreads is even.
    const uint64_t total = static_cast<uint64_t>(kThreads / 2) * (kRounds / 4) +
                           static_cast<uint64_t>(kThreads - kThreads / 2) * kRounds + 100;
    PoolStats s = stats(pool);
    EXPECT_EQ(s.allocations, total);
    EXPECT_EQ(s.releases, total);
    EXPECT_EQ(s.activeObjects, 0u);
    EXPECT_EQ(s.cacheHits + s.cacheMisses, s.allocations);
    // Every object is back, so the probes still alive must be exactly the idle ones the pool
    // reports, across all shards.
    EXPECT_EQ(static_cast<uint64_t>(Probe::alive.load()), s.pooledObjects);
    pool.clear();
    EXPECT_EQ(Probe::alive.load(), 0);
}

} // namespace
