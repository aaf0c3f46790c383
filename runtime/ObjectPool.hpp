#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "runtime/PoolCore.hpp"
#include "runtime/PooledObject.hpp"

// Limits and statistics common to every pool, so that an owner (the engine,
// the relay link, the daemon) configures and reports its pools uniformly.
//
// Thread safety: every operation may be called from any thread.
class IPoolBase
{
public:
    virtual ~IPoolBase() = default;

    // One line of statistics (format in PoolLedger::text).
    virtual std::string statsText() = 0;

    // The limits; 0 means no limit.  A byte limit, when set, replaces the
    // object limit.  Lowering a limit evicts nothing: it applies to later
    // gets and returns.
    virtual void setMaxPooledBytes(uint64_t bytes) = 0;
    virtual void setMaxPooledObjects(uint64_t count) = 0;
    virtual void setMaxActiveObjects(uint64_t count) = 0;

    // Fills a snapshot of the limits and counters.
    virtual void getStats(PoolStats& stats) = 0;

    // Periodic trimming: idle objects beyond the idle limits (left by a limit
    // lowered since they came back) are destroyed, and the idle list's spare
    // room goes back to the heap.  Returns the number of objects destroyed.
    virtual uint64_t maintenance() = 0;
};

// A pool of `IPooledObject`s.
class IObjectPool : public IPoolBase
{
public:
    // Destroys every idle object; objects handed out are not affected.
    virtual void clear() = 0;

    // A ready (reset) object, or null at the active-object limit.  A caller
    // must treat null as a refusal and drop or defer its work.  The caller
    // owns the object until it calls releaseToPool.
    virtual IPooledObject* get() = 0;

    // Takes back an object that this pool handed out (normally called by the
    // object's releaseToPool).  The pool keeps it or destroys it.  Null is
    // ignored.
    virtual void release(IPooledObject* object) = 0;
};

// A pool of default-constructible objects of one type, reused most recently
// returned first so that a steady stream keeps touching the same few objects
// and, once warm, allocates nothing.  Every object handed out must be
// returned (or destroyed) before the pool is destroyed.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool
{
    static_assert(std::is_base_of_v<IPooledObject, T>, "pooled objects implement IPooledObject");
    static_assert(std::is_default_constructible_v<T>, "pooled objects are default-constructible");

public:
    ThreadsafeObjectPool() = default;
    ~ThreadsafeObjectPool() override = default;

    ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
    ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;

    // A miss constructs the object without the pool's mutex held; a failed
    // construction throws to the caller and changes no counter.  The object's
    // reset runs on the caller's thread after the mutex is released.
    T* get() override
    {
        T* object = _core.take([this] {
            T* made = new T();
            made->setPool(this);
            return made;
        });
        if (object != nullptr) {
            object->reset();
        }
        return object;
    }

    // Only objects of this pool may come back here: every one of them is a
    // T, which is what makes the conversion below sound.
    void release(IPooledObject* object) override { release(static_cast<T*>(object)); }

    void release(T* object)
    {
        _core.give(object, [](T* kept) { kept->reset(); });
    }

    void clear() override { _core.clear(); }

    std::string statsText() override { return _core.statsText(); }
    void setMaxPooledBytes(uint64_t bytes) override { _core.setMaxPooledBytes(bytes); }
    void setMaxPooledObjects(uint64_t count) override { _core.setMaxPooledObjects(count); }
    void setMaxActiveObjects(uint64_t count) override { _core.setMaxActiveObjects(count); }
    void getStats(PoolStats& stats) override { _core.getStats(stats); }
    uint64_t maintenance() override { return _core.trim(); }

private:
    PoolCore<T> _core;
};
