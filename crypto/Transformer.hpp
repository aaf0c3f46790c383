#pragma once

// The one symmetric cipher object of the system and the keys it is given:
// group media and blobs, RTP and blob packets, the shared-key UDP streamer,
// corvelEncrypt/corvelDecrypt, the platform secrets and the certificate store
// file all encrypt through a Transformer, so its framing is the cipher
// framing of the whole system:
//
//   [IV field][clear prefix][ciphertext]
//
//   IV field     16 random bytes, or, with an IV pool, the 2-byte big-endian
//                offset into the pool from which the 16-byte IV is taken
//                (wrapping to the pool's start)
//   clear prefix the first bytes of the plaintext, not encrypted
//   ciphertext   AES-256-CBC with PKCS#7 padding (cipher 1) or ChaCha20
//                (cipher 2, the IV read as a 32-bit little-endian block
//                counter and a 96-bit nonce) of the rest
//
// Both ends agree on the cipher, the key, the pool and the prefix length out
// of band; the framing carries none of them.  Log tag "Crypto".

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace Crypto
{

// Cipher values.  Any other value selects no cipher.
inline constexpr int kCipherAes256Cbc = 1;
inline constexpr int kCipherChaCha20 = 2;

// The only key size: both ciphers take 256-bit keys.
inline constexpr uint64_t kTransformerKeyBits = 256;
inline constexpr size_t kTransformerKeyBytes = 32;
// Bytes of one IV, and so the least an IV pool must hold.
inline constexpr size_t kIvBytes = 16;
// Room an encryption needs beyond its input: the IV field and up to one
// block of padding.
inline constexpr size_t kTransformOverheadBytes = 32;

// One buffer of a gathered encryption.
struct TransformSource
{
    const uint8_t* data;
    uint32_t length;
};

// Encrypts or decrypts whole packets in the framing above.
//
// NOT AUTHENTICATED.  The ciphertext carries no MAC or tag: a changed packet
// decrypts to changed plaintext (ChaCha20 bit for bit; CBC a block at a time),
// and only CBC's padding check rejects some damage by chance.  Peers on the
// network and certificate store files already written rely on this exact
// framing, so it stays as it is; integrity must come from the layer around
// it (the store's digest, the relay's TLS, RTP checks).
//
// Threads: one transformer is used by one thread at a time (the pool IV and
// the context carry state between calls).  Keyed once at construction; each
// packet only sets a new IV, allocates nothing and writes straight into the
// caller's buffer.
class Transformer
{
public:
    enum Mode : int
    {
        modeNone = 0, // set-up failed or unknown mode: every operation yields 0
        modeEncrypt = 1,
        modeDecrypt = 2,
    };

    // key: keyBits / 8 bytes, copied.  keyBits must be 256; anything else, an
    // unknown cipher or a refusal by OpenSSL (ChaCha20 in FIPS mode) leaves the
    // transformer in modeNone.  An unknown mode does not touch OpenSSL.
    Transformer(int mode, int cipher, const uint8_t* key, uint64_t keyBits);
    virtual ~Transformer();
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;

    int mode() const { return _mode; }
    int cipher() const { return _cipher; }

    // Encrypting: output needs length + kTransformOverheadBytes bytes.
    // Decrypting: output needs length bytes; the result is prefix +
    // plaintext length.  The first clearPrefix bytes pass unencrypted.
    // Returns the bytes written, 0 on any failure: input too short, a pool
    // offset beyond the pool, a pool shorter than 16 bytes, a wrong key or
    // damaged ciphertext (CBC padding), modeNone ("no crypto" logged).
    // Decrypting an empty plaintext also returns 0.
    uint64_t transform(const uint8_t* input, uint64_t length, uint64_t clearPrefix, uint8_t* output);

    // Encryptors only: one continuous ciphertext over the sources in order,
    // no clear prefix.  Output needs the total + kTransformOverheadBytes.
    // Decrypt the result with transform and a prefix of 0.
    uint64_t encryptSources(const TransformSource* sources, size_t count, uint8_t* output);

    // Writes the IV field for a new packet into output: 16 random bytes
    // without a pool (returns 0), or a random pool offset as 2 big-endian
    // bytes (returns the offset) whose IV it keeps for the next encryption.
    uint16_t makeIv(uint8_t* output);

    // Lends the transformer an IV pool (owner keeps it alive as long as the
    // transformer; an encryptor and a decryptor may share one).  A pool
    // shorter than 16 bytes is refused (logged, false, pool unchanged); null
    // or size 0 removes the pool.
    bool setIvPool(const uint8_t* pool, uint64_t size);

    // The pool, public so that owners may set it directly after
    // construction; transform refuses a pool shorter than 16 bytes.
    const uint8_t* _ivPool = nullptr;
    uint64_t _ivPoolSize = 0;

private:
    bool hasPool() const { return _ivPool != nullptr && _ivPoolSize != 0; }
    // The 16 pool bytes from offset on, wrapping to the pool's start.
    void poolIv(uint64_t offset, uint8_t iv[kIvBytes]) const;
    // IV field into output and the context keyed with its IV; the field's
    // length, or 0 on failure.
    size_t startEncryption(uint8_t* output);

    int _mode = modeNone;
    int _cipher = 0;
    std::array<uint8_t, kTransformerKeyBytes> _key = {};
    uint64_t _keyBits = 0;
    EVP_CIPHER_CTX* _context = nullptr;
    std::array<uint8_t, kIvBytes> _poolIv = {};
};

// A new transformer (never null); see the constructor.
std::unique_ptr<Transformer> newTransformer(int mode, int cipher, const uint8_t* key, uint64_t keyBits);
// newTransformer in encrypt, respectively decrypt, mode: the names the packet
// and store code use.
std::unique_ptr<Transformer> newEncryptor(int cipher, const uint8_t* key, uint64_t keyBits);
std::unique_ptr<Transformer> newDecryptor(int cipher, const uint8_t* key, uint64_t keyBits);

using Key256 = std::array<uint8_t, 32>;

// PBKDF2-HMAC-SHA1 over the password with the fixed salt, 15000 iterations,
// 32 bytes into key.  32 on success, 0 on failure (not logged).
int deriveKeyFromPassword(const uint8_t* password, int length, uint8_t* key);
// The same over the bytes of a hex text of plain pairs.  Logs "crypto
// password size invalid" (null, empty, odd length, not hex, ':' separators)
// or "PBKDF2 algorithm failed" and returns false without a key.
bool deriveKeyFromHexPassword(const char* hexText, Key256& key);
// Hex pairs, optionally separated by single ':', at most 513 characters.
bool isValidPasswordHex(const char* text);

// A deterministic pool of n bytes from a password and, when both are given,
// this node's certificate and private key (resolved as configuration; they
// must load, else false).  Every holder of the same inputs gets the same
// bytes on every machine: it is how nodes agree on an IV pool without
// sending it.  n 0 gives an empty pool and true.
bool createRandomBytesFromPassphrase(const uint8_t* password, size_t passwordLength, size_t n,
                                     std::vector<uint8_t>& pool, const std::string& certificate,
                                     const std::string& privateKey);
// createRandomBytesFromPassphrase over a 32-byte key: the name the group code
// uses for its IV pool.
bool generateIvPool(const uint8_t* key32, size_t n, std::vector<uint8_t>& pool, const std::string& certificate,
                    const std::string& privateKey);

// Wire constants shared with every other node: changing either breaks every
// key and IV pool agreed with peers and every store file already written.
inline constexpr char kPbkdf2Salt[] = "5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a";
inline constexpr int kPbkdf2Iterations = 15000;

} // namespace Crypto
