/*
 * Empties, sizes and recycles a speech chunk's wrapper; the pointer must not be used after
 * releaseToPool.
 */
#include "service/PcmBytesWrapper.hpp"

void PcmBytesWrapper::reset()
{
    _targetLanguageId.clear();
    _idx = 0;
    _bytes.clear();
}

void PcmBytesWrapper::releaseToPool()
{
    if (_pool != nullptr) {
        _pool->release(this);
    } else {
        delete this;
    }
}

uint64_t PcmBytesWrapper::footprint()
{
    // Capacity, not length: emptied bytes still hold their storage.
    return _bytes.capacity() + kFixedFootprintBytes;
}
