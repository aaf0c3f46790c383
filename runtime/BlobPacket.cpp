#include "runtime/BlobPacket.hpp"

#include "runtime/ObjectPool.hpp"

BlobPacket::BlobPacket(const void* src, uint64_t length)
{
    if (src != nullptr && length > 0) {
        _payload.append(static_cast<const unsigned char*>(src), length);
    }
}

void BlobPacket::assign(const void* src, uint64_t length)
{
    if (src == nullptr || length == 0) {
        _payload.freeStorage();
        return;
    }
    _payload.assign(static_cast<const unsigned char*>(src), length);
}

bool BlobPacket::transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>& scratch)
{
    if (transformer == nullptr) {
        return false;
    }
    if (!prepareCipherScratch(scratch, _payload.length())) {
        return false;
    }
    // The cipher call (a one-shot transform of the whole payload, no clear
    // prefix, into scratch, then assign of the result) arrives with the crypto
    // layer.  Until then a blob cannot be transformed, and reporting failure
    // keeps a caller from sending a payload it believes is encrypted.
    return false;
}

void BlobPacket::releaseToPool()
{
    if (_pool != nullptr) {
        _pool->release(this);
    } else {
        delete this;
    }
}
