#pragma once

#include <cstdint>

#include "runtime/PooledObject.hpp"
#include "runtime/SmartBuffer.hpp"

namespace Crypto
{
class Transformer;
}

// The bytes of a pooled packet.
//
// Thread safety: none; a packet is used by one thread at a time and its owner
// hands it on with the pointer.
class IBuffer
{
public:
    virtual ~IBuffer() = default;

    // The bytes (null when the packet holds none) and their count.
    virtual uint8_t* data() = 0;
    virtual uint64_t size() = 0;

    // Replaces the contents with a copy of length bytes from src.
    virtual void assign(const void* src, uint64_t length) = 0;

    // Passes the contents through the transformer (encrypting or decrypting,
    // by the transformer's mode) using the caller's scratch buffer for the
    // output.  True when the contents were replaced by the result; false, with
    // the contents unchanged, for a null transformer, a scratch buffer that
    // cannot hold the result, or a cipher failure.
    virtual bool transform(Crypto::Transformer* transformer, SmartBuffer<unsigned char>& scratch) = 0;

    virtual void reset() = 0;
    virtual uint64_t footprint() = 0;
};

// A packet that is both a byte buffer and a pooled object: `RtpPacket` and
// `BlobPacket`.  Whoever holds one either hands it on or returns it with
// releaseToPool.
class IPooledPacket : public IBuffer, public IPooledObject
{
public:
    static constexpr int kTypeRtp = 0;
    static constexpr int kTypeBlob = 1;

    // How a component asks its owner (the engine) for a pooled packet.
    class IAllocator
    {
    public:
        virtual ~IAllocator() = default;

        // A reset packet of the given type (kTypeRtp, kTypeBlob) that the
        // caller now owns, or null when the type is unknown or its pool is at
        // its active-object limit.  Any thread.
        virtual IPooledPacket* allocatePacket(int type) = 0;
    };

    void reset() override = 0;
    uint64_t footprint() override = 0;
};

// Room a cipher needs beyond its input: an encryptor writes a 16-byte
// initialisation vector and up to a block of fill in front of and behind the
// ciphertext.
constexpr uint64_t kCipherOutputMargin = 32;

// Makes sure scratch can take the transform of inputLength bytes
// (inputLength + kCipherOutputMargin).  An owned buffer that is too small is
// replaced by one of that size plus one (its contents are dropped).  An
// attached buffer cannot grow, so one that is too small is refused (false)
// rather than written past.
bool prepareCipherScratch(SmartBuffer<unsigned char>& scratch, uint64_t inputLength);
