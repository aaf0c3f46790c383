#pragma once

#include "runtime/AsymmetricFence.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What every pool reports: its limits, its counters and the percentages
// derived from them.  A snapshot, filled under the pool's mutex.
struct PoolStats
{
    uint64_t maxPooledBytes = 0;
    uint64_t maxPooledObjects = 0;
    uint64_t maxActiveObjects = 0;
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t cacheHits = 0;
    uint64_t cacheMisses = 0;
    uint64_t allocationDenials = 0;
    uint64_t pooledObjects = 0;
    uint64_t pooledBytes = 0;
    uint64_t activeObjects = 0;
    // Each is counter / allocations × 100 in single precision, 0 while
    // nothing was allocated.  Denials are relative to successful allocations
    // and can exceed 100.
    float hitPercentage = 0.0f;
    float missPercentage = 0.0f;
    float denialPercentage = 0.0f;
};

// The limits and counters that every pool kind keeps, and the two decisions
// made from them.  Not thread-safe by itself: every member is read and written
// under the owning pool's mutex.
class PoolLedger
{
public:
    // Most bytes of idle objects kept, by footprint; 0 = no limit.  When set,
    // it replaces the object limit rather than adding to it.
    uint64_t maxPooledBytes = 0;
    // Most idle objects kept; 0 = no limit.
    uint64_t maxPooledObjects = 0;
    // Most objects handed out and not yet returned; 0 = no limit.
    uint64_t maxActiveObjects = 0;

    uint64_t allocations = 0;       // successful gets, hits plus misses
    uint64_t releases = 0;          // returns, kept or destroyed
    uint64_t cacheHits = 0;         // gets served from the idle list
    uint64_t cacheMisses = 0;       // gets served by a new object
    uint64_t allocationDenials = 0; // gets refused at the active limit
    uint64_t pooledBytes = 0;       // footprints of the idle objects
    uint64_t pooledObjects = 0;     // idle objects

    // Misses whose object is being constructed outside the mutex.  They hold
    // a slot against the active limit, so two misses racing each other cannot
    // both pass the limit test and push the active count past it.
    uint64_t pendingConstructions = 0;

    // Objects handed out and not yet returned.
    uint64_t activeObjects() const { return allocations - releases; }

    // The active-limit test of a get.  A refusal counts a denial.
    bool admit();

    // Whether a returned object of footprint bytes is kept (true) or
    // destroyed (false).
    bool keeps(uint64_t footprint) const;

    void fill(PoolStats& stats) const;

    // One line, at most 255 characters:
    // "ALC:%lu, RLS:%lu, DEN:%lu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu,
    //  HIT:%lu (%.2f%%), MIS:%lu (%.2f%%), PB:%lu".
    std::string text() const;
};

// Free heap memory worth handing back to the system: 8 MB, a few seconds of
// a flood's packets and buffers, well above what ordinary churn leaves
// between two housekeeping passes.
inline constexpr uint64_t kFreeHeapReturnBytes = 8u << 20;

// Hands the heap's free pages back to the system (malloc_trim) when more
// than thresholdBytes lie free in the allocator's arenas: objects a pool
// destroyed after a flood otherwise stay in the process's resident memory.
// Returns whether it trimmed.  Walks the heap, so it runs on an executor
// that does no 10 ms work.  Any thread.
bool returnFreeHeapToSystem(uint64_t thresholdBytes);

// The shard a thread uses in every pool: each thread claims a number of its
// own (given back when it ends), so up to kPoolShards threads at a time each
// have a shard that no other thread uses; kPoolShards for a thread beyond
// them, which works on the shared list under the pool's mutex.
inline constexpr unsigned kPoolShards = 16;
namespace PoolShardNumbers
{
// 1 + the calling thread's shard number; 0 until it has one.
extern constinit thread_local unsigned threadShardPlusOne;
// Claims a number for the calling thread, or returns kPoolShards.
unsigned claimForThisThread();
} // namespace PoolShardNumbers

inline unsigned poolShardOfThisThread()
{
    const unsigned plusOne = PoolShardNumbers::threadShardPlusOne;
    return plusOne != 0 ? plusOne - 1 : PoolShardNumbers::claimForThisThread();
}

// The idle list and the get/return bookkeeping shared by
// `ThreadsafeObjectPool<T>` and `BufferPool`.  Obj provides `footprint()`;
// the pool that owns the core decides how objects are made and prepared.
//
// Without limits (the default) every thread works on a shard of its own: a
// small stack of idle objects and its own counters, refilled from and spilled
// to the shared idle list in batches, so a steady get/return cycle touches
// no line another core writes.  Counters and idle objects are summed over
// the shards when read.  Once any limit is set, the shards are emptied into
// the shared list and every get and return decides under the one mutex,
// exactly, as the limits need.
//
// Thread safety: every operation may be called from any thread.  No lock is
// held while a new object is constructed.  Destroying a surplus object and
// preparing a kept one happen inside the shard or under the mutex, so those
// must not call back into the pool.  Order: every shard at rest, then the
// mutex.
template <typename Obj>
class PoolCore
{
public:
    PoolCore() = default;
    ~PoolCore() { clear(); }

    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    // Hands out the most recently returned idle object, or one made by make()
    // (called without a lock held), or null at the active limit.  The
    // object is not prepared; the caller does that after this returns.  An
    // exception from make() reaches the caller with the counters unchanged.
    template <typename Make>
    Obj* take(Make&& make)
    {
        const unsigned index = poolShardOfThisThread();
        if (index >= kPoolShards) {
            return takeLimited(make);
        }
        Shard& shard = _shards[index];
        enter(shard);
        if (!_limited.load(std::memory_order_relaxed)) {
            if (shard.count == 0) {
                refill(shard);
            }
            if (shard.count != 0) {
                Obj* object = shard.idle[--shard.count].object;
                shard.cacheHits += 1;
                leave(shard);
                return object;
            }
            leave(shard);
            Obj* object = make();
            enter(shard);
            if (!_limited.load(std::memory_order_relaxed)) {
                shard.cacheMisses += 1;
                leave(shard);
                return object;
            }
            // Limits came while it was made: it is booked where they are.
            leave(shard);
            std::lock_guard<std::mutex> lock(_mutex);
            _ledger.allocations += 1;
            _ledger.cacheMisses += 1;
            return object;
        }
        leave(shard);
        return takeLimited(make);
    }

    // Takes an object back: destroys it when the limits say so, otherwise
    // calls prepareKept(object) and puts it first in line for reuse.  Null is
    // ignored.
    template <typename PrepareKept>
    void give(Obj* object, PrepareKept&& prepareKept)
    {
        if (object == nullptr) {
            return;
        }
        const unsigned index = poolShardOfThisThread();
        if (index >= kPoolShards) {
            giveLimited(object, prepareKept);
            return;
        }
        Shard& shard = _shards[index];
        enter(shard);
        if (!_limited.load(std::memory_order_relaxed)) {
            shard.releases += 1;
            prepareKept(object);
            const uint64_t footprint = object->footprint();
            if (shard.count == kShardSlots) {
                spill(shard);
            }
            shard.idle[shard.count++] = Idle{object, footprint};
            leave(shard);
            return;
        }
        leave(shard);
        giveLimited(object, prepareKept);
    }

    // Destroys every idle object.  Objects handed out are untouched and may
    // still be returned; the allocation counters stay as they are.
    void clear()
    {
        AllShards shards(*this);
        std::lock_guard<std::mutex> lock(_mutex);
        for (const Idle& entry : _idle) {
            delete entry.object;
        }
        _idle.clear();
        _ledger.pooledBytes = 0;
        _ledger.pooledObjects = 0;
        for (Shard& shard : _shards) {
            for (uint32_t i = 0; i < shard.count; ++i) {
                delete shard.idle[i].object;
            }
            shard.count = 0;
        }
    }

    // Destroys idle objects beyond the idle limits, the least recently
    // returned first, and gives back the spare room of the shared idle list
    // a flood left behind.  Returns the number of objects destroyed.
    // Without idle limits nothing is destroyed.
    uint64_t trim()
    {
        AllShards shards(*this);
        std::vector<Idle> surplus;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            PoolLedger total = summed();
            size_t evicted = 0;
            while (evicted < _idle.size() && overIdleLimit(total)) {
                total.pooledBytes -= _idle[evicted].footprint;
                total.pooledObjects -= 1;
                ++evicted;
            }
            if (evicted != 0) {
                surplus.assign(_idle.begin(), _idle.begin() + static_cast<std::ptrdiff_t>(evicted));
                _idle.erase(_idle.begin(), _idle.begin() + static_cast<std::ptrdiff_t>(evicted));
                for (const Idle& entry : surplus) {
                    _ledger.pooledBytes -= entry.footprint;
                    _ledger.pooledObjects -= 1;
                }
            }
            // A list grown for a flood's worth of returns keeps its storage
            // otherwise; a quarter used is the sign it is no longer needed.
            if (_idle.capacity() > kShardSlots && _idle.size() < _idle.capacity() / 4) {
                try {
                    _idle.shrink_to_fit();
                } catch (...) {
                    // Keeping the larger list loses nothing.
                }
            }
        }
        // Destroyed without the mutex, as a surplus return would be.
        for (const Idle& entry : surplus) {
            delete entry.object;
        }
        return surplus.size();
    }

    // Lowering a limit evicts nothing; it applies to later gets and returns
    // (and to the next trim).
    void setMaxPooledBytes(uint64_t value)
    {
        setLimit(&PoolLedger::maxPooledBytes, value);
    }
    void setMaxPooledObjects(uint64_t value)
    {
        setLimit(&PoolLedger::maxPooledObjects, value);
    }
    void setMaxActiveObjects(uint64_t value)
    {
        setLimit(&PoolLedger::maxActiveObjects, value);
    }

    void getStats(PoolStats& stats)
    {
        AllShards shards(*this);
        std::lock_guard<std::mutex> lock(_mutex);
        summed().fill(stats);
    }

    std::string statsText()
    {
        AllShards shards(*this);
        std::lock_guard<std::mutex> lock(_mutex);
        return summed().text();
    }

private:
    struct Idle
    {
        Obj* object;
        // Taken when the object entered the list, so the byte count leaves
        // exactly what it gained even if the object's footprint is misreported
        // later.
        uint64_t footprint;
    };

    // Idle objects a shard holds at most, and how many move at once
    // between a shard and the shared list.
    static constexpr uint32_t kShardSlots = 32;
    static constexpr uint32_t kBatch = 16;

    // Only what a get or a return cannot do without is counted here; the
    // rest (allocations, idle bytes) is derived when read.
    struct alignas(64) Shard
    {
        // The owner is inside (enter .. leave).
        std::atomic<bool> ownerBusy{false};
        // Another thread needs the shard at rest: the owner stays out.
        std::atomic<bool> foreignWants{false};
        uint32_t count = 0;
        uint64_t releases = 0;
        uint64_t cacheHits = 0;
        uint64_t cacheMisses = 0;
        Idle idle[kShardSlots];

        uint64_t pooledBytes() const
        {
            uint64_t bytes = 0;
            for (uint32_t i = 0; i < count; ++i) {
                bytes += idle[i].footprint;
            }
            return bytes;
        }
    };

    // The owner's way in and out of its shard: plain stores and loads, no
    // locked instruction (the light side of an asymmetric fence, the other
    // thread taking the heavy one), and at least one of the two sees the
    // other's flag and backs off.
    static void enter(Shard& shard)
    {
        for (;;) {
            shard.ownerBusy.store(true, AsymmetricFence::paired(std::memory_order_relaxed));
            AsymmetricFence::light();
            if (!shard.foreignWants.load(AsymmetricFence::paired(std::memory_order_acquire))) {
                return;
            }
            shard.ownerBusy.store(false, std::memory_order_release);
            while (shard.foreignWants.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
    }
    static void leave(Shard& shard) { shard.ownerBusy.store(false, std::memory_order_release); }

    // Holds every shard at rest for its scope (taken before the mutex, and
    // by one thread at a time: _foreignMutex).
    struct AllShards
    {
        explicit AllShards(PoolCore& core) : _core(core), _serial(core._foreignMutex)
        {
            for (Shard& shard : _core._shards) {
                shard.foreignWants.store(true, AsymmetricFence::paired(std::memory_order_relaxed));
            }
            AsymmetricFence::heavy();
            for (Shard& shard : _core._shards) {
                while (shard.ownerBusy.load(AsymmetricFence::paired(std::memory_order_acquire))) {
                    std::this_thread::yield();
                }
            }
        }
        ~AllShards()
        {
            for (Shard& shard : _core._shards) {
                shard.foreignWants.store(false, std::memory_order_release);
            }
        }
        PoolCore& _core;
        std::lock_guard<std::mutex> _serial;
    };

    // Inside the shard: up to a batch of the shared list's most
    // recently returned objects into the shard.
    void refill(Shard& shard)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const size_t moving = _idle.size() < kBatch ? _idle.size() : kBatch;
        for (size_t i = 0; i < moving; ++i) {
            const Idle entry = _idle[_idle.size() - moving + i];
            shard.idle[shard.count++] = entry;
            _ledger.pooledBytes -= entry.footprint;
        }
        _idle.resize(_idle.size() - moving);
        _ledger.pooledObjects -= moving;
    }

    // Inside the shard: its least recently returned batch to the
    // shared list.
    void spill(Shard& shard)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        spillLocked(shard, kBatch);
    }

    // With the mutex, inside the shard or with it at rest.
    void spillLocked(Shard& shard, uint32_t moving)
    {
        for (uint32_t i = 0; i < moving; ++i) {
            const Idle entry = shard.idle[i];
            try {
                _idle.push_back(entry);
            } catch (...) {
                // No room to remember it: dropping the object is the only
                // way not to lose it.
                delete entry.object;
                continue;
            }
            _ledger.pooledBytes += entry.footprint;
            _ledger.pooledObjects += 1;
        }
        for (uint32_t i = moving; i < shard.count; ++i) {
            shard.idle[i - moving] = shard.idle[i];
        }
        shard.count -= moving;
    }

    // With the mutex and every shard at rest: the ledger with the shards'
    // counters and idle objects added.
    PoolLedger summed() const
    {
        PoolLedger total = _ledger;
        for (const Shard& shard : _shards) {
            total.allocations += shard.cacheHits + shard.cacheMisses;
            total.releases += shard.releases;
            total.cacheHits += shard.cacheHits;
            total.cacheMisses += shard.cacheMisses;
            total.pooledBytes += shard.pooledBytes();
            total.pooledObjects += shard.count;
        }
        return total;
    }

    static bool overIdleLimit(const PoolLedger& ledger)
    {
        if (ledger.maxPooledBytes > 0) {
            return ledger.pooledBytes > ledger.maxPooledBytes;
        }
        return ledger.maxPooledObjects > 0 && ledger.pooledObjects > ledger.maxPooledObjects;
    }

    template <typename Value>
    void setLimit(Value PoolLedger::*limit, Value value)
    {
        AllShards shards(*this);
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.*limit = value;
        const bool limited = _ledger.maxPooledBytes != 0 || _ledger.maxPooledObjects != 0 ||
                             _ledger.maxActiveObjects != 0;
        if (limited && !_limited.load(std::memory_order_relaxed)) {
            // The shards' objects and counters move to the ledger, where
            // the limits are decided.
            for (Shard& shard : _shards) {
                spillLocked(shard, shard.count);
                _ledger.allocations += shard.cacheHits + shard.cacheMisses;
                _ledger.releases += shard.releases;
                _ledger.cacheHits += shard.cacheHits;
                _ledger.cacheMisses += shard.cacheMisses;
                shard.releases = 0;
                shard.cacheHits = 0;
                shard.cacheMisses = 0;
            }
        }
        _limited.store(limited, std::memory_order_relaxed);
    }

    template <typename Make>
    Obj* takeLimited(Make& make)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_ledger.admit()) {
                return nullptr;
            }
            if (!_idle.empty()) {
                const Idle entry = _idle.back();
                _idle.pop_back();
                _ledger.allocations += 1;
                _ledger.cacheHits += 1;
                _ledger.pooledBytes -= entry.footprint;
                _ledger.pooledObjects -= 1;
                return entry.object;
            }
            _ledger.pendingConstructions += 1;
        }
        Obj* object = nullptr;
        try {
            object = make();
        } catch (...) {
            std::lock_guard<std::mutex> lock(_mutex);
            _ledger.pendingConstructions -= 1;
            throw;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.pendingConstructions -= 1;
        _ledger.allocations += 1;
        _ledger.cacheMisses += 1;
        return object;
    }

    template <typename PrepareKept>
    void giveLimited(Obj* object, PrepareKept& prepareKept)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.releases += 1;
        if (!_ledger.keeps(object->footprint())) {
            delete object;
            return;
        }
        prepareKept(object);
        const uint64_t footprint = object->footprint();
        try {
            _idle.push_back(Idle{object, footprint});
        } catch (...) {
            // No room to remember it: dropping the object is the only way not
            // to lose it.
            delete object;
            return;
        }
        _ledger.pooledBytes += footprint;
        _ledger.pooledObjects += 1;
    }

    // Serialises the threads that hold every shard at rest (AllShards).
    std::mutex _foreignMutex;
    std::mutex _mutex;
    PoolLedger _ledger;  // guarded by _mutex
    // Guarded by _mutex.  Used as a stack (the back is the most recently
    // returned object, reused first) so that a steady get/return cycle never
    // allocates or frees list storage.
    std::vector<Idle> _idle;
    // Any limit set; changed with the mutex held and every shard at rest.
    std::atomic<bool> _limited{false};
    Shard _shards[kPoolShards];
};
