#include "secure/BlobPacket.hpp"

#include "runtime/ObjectPool.hpp"
#include "crypto/Transformer.hpp"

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
    // Lent storage cannot take the result (assign leaves an attached payload
    // alone), so going on would report success over the untouched clear or
    // sealed bytes; refuse before the cipher runs.
    if (_payload.attached()) {
        return false;
    }
    if (!prepareCipherScratch(scratch, _payload.length())) {
        return false;
    }
    const uint64_t produced = transformer->transform(_payload.data(), _payload.length(), 0, scratch.data());
    if (produced == 0) {
        // A wrong key, a damaged ciphertext or a broken cipher: the payload
        // stays as it was so the caller can drop it knowingly.
        return false;
    }
    assign(scratch.data(), produced);
    return true;
}

void BlobPacket::releaseToPool()
{
    if (_pool != nullptr) {
        _pool->release(this);
    } else {
        delete this;
    }
}
