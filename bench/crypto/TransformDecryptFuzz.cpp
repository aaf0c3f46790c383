// Received packets through a decrypting Transformer: every cipher, with and
// without an IV pool (of sizes from too short to large), with clear prefixes.
// A packet is bytes from the network: the framing reader must never read or
// write outside the packet, the pool or the output.
//
// Input: byte 0 picks the cipher (bit 0), the pool (bits 1-2: none, 15, 16 or
// 20 bytes), the prefix (bits 3-5); the rest is the packet.

#include "crypto/Transformer.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    static const size_t kPoolSizes[] = {0, 15, 16, 20};
    uint8_t control = data[0];
    int cipher = (control & 1) != 0 ? Crypto::kCipherChaCha20 : Crypto::kCipherAes256Cbc;
    size_t poolSize = kPoolSizes[(control >> 1) & 3];
    uint64_t prefix = (control >> 3) & 7;

    // Exact-size heap copies: a read one past either end is caught.
    std::vector<uint8_t> packet(data + 1, data + size);
    std::vector<uint8_t> pool(poolSize);
    for (size_t i = 0; i < poolSize; ++i) {
        pool[i] = static_cast<uint8_t>(i * 7);
    }

    auto decryptor = Crypto::newDecryptor(cipher, kKey, 256);
    if (poolSize > 0) {
        // Set directly, as owners may: the short pool must be refused here too.
        decryptor->_ivPool = pool.data();
        decryptor->_ivPoolSize = pool.size();
    }
    std::vector<uint8_t> out(packet.size());
    uint64_t n = decryptor->transform(packet.data(), packet.size(), prefix, out.empty() ? nullptr : out.data());
    if (n > out.size()) {
        __builtin_trap();
    }
    return 0;
}
