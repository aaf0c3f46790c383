#pragma once

#include <atomic>
#include <cstdint>

// Base of every object that several owners share (groups, devices, buffers,
// timelines...).  Owners add a reference and release it; nobody deletes a
// shared object directly.  A new object has a count of 0: its creator adds the
// first reference.
//
// Thread safety: addRef and release may be called from any thread.  The
// zero-reference action runs on the thread whose release took the count from
// 1 to 0, with no lock of the object held.
class ReferenceCountedObject
{
public:
    ReferenceCountedObject();
    virtual ~ReferenceCountedObject();

    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;

    virtual void addRef();

    // Releasing an object whose count is already 0 is a caller error: the
    // count goes negative and nothing else happens.
    virtual void release();

    // Runs once the last reference is released; deletes the object unless a
    // subclass (a pooled buffer) returns it somewhere instead.
    virtual void onZeroReferences();

    // A snapshot that may be out of date by the time it is returned.
    virtual int getReferenceCount();

    // Does nothing; kept as an extension point for diagnostics.
    virtual void referenceHook();

protected:
    // Sets the count of an object no other thread can see yet (count 0, just
    // made or taken from a pool) to 1, the creator's reference, without a
    // locked instruction.
    void adoptFirstReference() { _refCount.store(1, std::memory_order_relaxed); }

    // Drops one reference; true when it was the last, and the caller then
    // owes the zero-reference action.
    bool dropReference()
    {
        // The only holder: nobody else can add or drop a reference, so the
        // count is cleared without a locked instruction (the common case of a
        // pooled buffer's one owner).  The acquire pairs with the (sequentially
        // consistent) decrements that brought it to 1, so their holders'
        // writes are seen.
        if (_refCount.load(std::memory_order_acquire) == 1) {
            _refCount.store(0, std::memory_order_relaxed);
            return true;
        }
        return _refCount.fetch_sub(1) == 1;
    }

private:
    std::atomic<int32_t> _refCount;
};
