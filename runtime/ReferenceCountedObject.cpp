/*
 * Counts owners atomically, and the release that drops the last one triggers the overridable
 * zero-reference action.
 */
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

void ReferenceCountedObject::release()
{
    if (dropReference()) {
        onZeroReferences();
    }
}

void ReferenceCountedObject::onZeroReferences()
{
    // Requires an object created with new; release touches no member afterwards.
    delete this;
}

int ReferenceCountedObject::getReferenceCount()
{
    return _refCount.load();
}

void ReferenceCountedObject::referenceHook()
{
}
