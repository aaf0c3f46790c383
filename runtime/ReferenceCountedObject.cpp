#include "runtime/ReferenceCountedObject.hpp"

ReferenceCountedObject::ReferenceCountedObject()
{
    _refCount.store(0);
}

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addRef()
{
    _refCount.fetch_add(1);
}

void ReferenceCountedObject::adoptFirstReference()
{
    _refCount.store(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::release()
{
    // The only holder: nobody else can add or drop a reference, so the count
    // is cleared without a locked instruction (the common case of a pooled
    // buffer's one owner).  The acquire pairs with the (sequentially consistent)
    // decrements that brought it to 1, so their holders' writes are seen.
    if (_refCount.load(std::memory_order_acquire) == 1) {
        _refCount.store(0, std::memory_order_relaxed);
        onZeroReferences();
        return;
    }
    if (_refCount.fetch_sub(1) == 1) {
        onZeroReferences();
    }
}

void ReferenceCountedObject::onZeroReferences()
{
    delete this;
}

int ReferenceCountedObject::getReferenceCount()
{
    return _refCount.load();
}

void ReferenceCountedObject::referenceHook()
{
}
