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
    void adoptFirstReference();

private:
    std::atomic<int32_t> _refCount;
};
