#pragma once

#include <cstdint>

class IObjectPool;

// An object that lives in a pool (`ThreadsafeObjectPool`): created by the
// pool, handed out by `get`, handed back through `releaseToPool`.
//
// Thread safety: an object is used by one thread at a time; ownership moves
// with the pointer.  The pool calls `reset` and `footprint` under its own
// mutex, so neither may call back into the pool.
class IPooledObject
{
public:
    virtual ~IPooledObject() = default;

    // Makes the object ready for its next user without giving up the storage
    // it holds.  Called by the pool when it hands the object out and when it
    // keeps a returned one.
    virtual void reset() = 0;

    // Remembers the pool the object returns to (null: not pooled).  Called
    // once by the pool that created the object.
    virtual void setPool(IObjectPool* pool) = 0;

    // Hands the object back to its pool, which keeps or destroys it, or
    // deletes it when it has no pool.  The caller must not touch the object
    // afterwards.
    virtual void releaseToPool() = 0;

    // Bytes the object holds: the capacity of every buffer it owns plus its
    // own size.  Counted against the pool's byte limit.
    virtual uint64_t footprint() = 0;
};
