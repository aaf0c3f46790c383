#pragma once

#include <cstdint>
#include <mutex>
#include <string>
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

// The idle list and the get/return bookkeeping shared by
// `ThreadsafeObjectPool<T>` and `BufferPool`.  Obj provides `footprint()`;
// the pool that owns the core decides how objects are made and prepared.
//
// Thread safety: every operation may be called from any thread.  One mutex
// guards the ledger and the idle list; it is never held while a new object is
// constructed.  Destroying a surplus object and preparing a kept one happen
// under it, so those must not call back into the pool.
template <typename Obj>
class PoolCore
{
public:
    PoolCore() = default;
    ~PoolCore() { clear(); }

    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    // Hands out the most recently returned idle object, or one made by make()
    // (called without the mutex held), or null at the active limit.  The
    // object is not prepared; the caller does that after this returns.  An
    // exception from make() reaches the caller with the counters unchanged.
    template <typename Make>
    Obj* take(Make&& make)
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

    // Takes an object back: destroys it when the limits say so, otherwise
    // calls prepareKept(object) and puts it first in line for reuse.  Null is
    // ignored.
    template <typename PrepareKept>
    void give(Obj* object, PrepareKept&& prepareKept)
    {
        if (object == nullptr) {
            return;
        }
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

    // Destroys every idle object.  Objects handed out are untouched and may
    // still be returned; the allocation counters stay as they are.
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const Idle& entry : _idle) {
            delete entry.object;
        }
        _idle.clear();
        _ledger.pooledBytes = 0;
        _ledger.pooledObjects = 0;
    }

    // Lowering a limit evicts nothing; it applies to later gets and returns.
    void setMaxPooledBytes(uint64_t value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.maxPooledBytes = value;
    }
    void setMaxPooledObjects(uint64_t value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.maxPooledObjects = value;
    }
    void setMaxActiveObjects(uint64_t value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.maxActiveObjects = value;
    }

    void getStats(PoolStats& stats)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ledger.fill(stats);
    }

    std::string statsText()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ledger.text();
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

    std::mutex _mutex;
    PoolLedger _ledger;       // guarded by _mutex
    // Guarded by _mutex.  Used as a stack (the back is the most recently
    // returned object, reused first) so that a steady get/return cycle never
    // allocates or frees list storage.
    std::vector<Idle> _idle;
};
