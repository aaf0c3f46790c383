/*
 * Checks and sizes a scratch buffer before a cipher writes into it.
 */
#include "runtime/PooledPacket.hpp"

bool prepareCipherScratch(SmartBuffer<unsigned char>& scratch, uint64_t inputLength)
{
    // Subtracting the margin from the limit keeps the sum below from wrapping.
    if (inputLength > SmartBuffer<unsigned char>::kMaxElements - kCipherOutputMargin) {
        return false;
    }
    const uint64_t needed = inputLength + kCipherOutputMargin;
    if (scratch.capacity() >= needed) {
        return true;
    }
    if (scratch.attached()) {
        return false;
    }
    scratch.reserve(needed);
    return true;
}
