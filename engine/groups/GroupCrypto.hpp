#pragma once

// A group's media encryption: the AES-256-CBC encryptor and decryptor keyed
// from the group's hex password through the crypto layer's PBKDF2, and, for
// groups that ask for it ("lbCrypto"), the IV pool both transformers frame
// their packets with (a 2-byte pool index instead of a 16-byte IV).  Peers
// agree on the pool without sending it: it is derived from the same key and
// the engine's certificate and private key.
//
// Threads: built on the engine's main queue by configure; afterwards the
// decryptor belongs to the receive task and the encryptor to the send path,
// both on that queue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Transformer.hpp"

struct GroupCrypto
{
    // Pool bytes beyond the key-dependent part: the pool is key[0] + key[1] +
    // key[2] + key[4] + 8192 bytes long, so two groups with different keys
    // rarely share a pool length.
    static constexpr size_t kIvPoolBaseBytes = 8192;

    std::unique_ptr<Crypto::Transformer> encryptor;
    std::unique_ptr<Crypto::Transformer> decryptor;
    // Lent to both transformers; lives exactly as long as they do.
    std::vector<uint8_t> ivPool;

    // Forgets both transformers and the pool: the group sends and expects
    // clear packets.
    void reset();

    // Sets up encryption from the password.  An empty password leaves the
    // group clear and succeeds.  On failure everything is reset and
    // failureText names the step (the group logs it with its own prefix):
    // "crypto password invalid", "PBKDF2 algorithm failed", "newEncryptor
    // failed", "newDecryptor failed", "createRandomBytesFromPassphrase failed".
    // certificate and privateKey are the engine's identity (PEM), used only
    // with lbCrypto.
    bool setPassword(const std::string& password, bool lbCrypto, const std::string& certificate,
                     const std::string& privateKey, const char*& failureText);

    bool active() const { return decryptor != nullptr; }

    // Bytes of the hex password: pairs, ':' separators skipped.  Empty when
    // the text breaks the rule.
    static std::vector<uint8_t> passwordBytes(const std::string& hexText);
};
