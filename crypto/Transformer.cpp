/*
 * Encrypts and decrypts messages with AES-256-CBC or ChaCha20, and derives the keys and IV pools
 * used for that. A Transformer is keyed once, may then be given an IV pool, and afterwards handles
 * one whole message per call, setting a new IV each time. Every message starts with an IV field:
 * the full IV, or with a pool just a two-byte offset into it, so both ends must hold the same
 * pool. Pools are computed from a password, a fixed constant and optionally a certificate and key,
 * which lets nodes arrive at identical bytes without sending them.
 */
#include "crypto/Transformer.hpp"

#include "crypto/Certificates.hpp"
#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace Crypto
{

namespace
{

const char kTag[] = "Crypto";

// Mixed into every IV pool after the password.  Part of the wire format
// shared with other nodes, like the salt: every installation that shares
// IV pools must hold the same value.
constexpr char kIvPoolMaterial[] = "c3a1f7d2-94be-4e05-8b6a-2f0d71e9c548";
// The subtraction leaves out the terminating NUL, as the uses of both strings do. An edit that
// changes either length stops the build instead of silently changing derived keys and pools.
static_assert(sizeof kIvPoolMaterial - 1 == 36);
static_assert(sizeof kPbkdf2Salt - 1 == 36);

// The pool generator's seed: PBKDF2 output length and rounds.  Each
// encryption call takes one byte less than the seed so that the cipher's
// carry-over makes consecutive calls yield 496 and then 512 bytes.
constexpr size_t kSeedBytes = 512;
constexpr int kSeedIterations = 10000;
constexpr int kSeedChunk = 511;
// Slack behind the n pool bytes for the last call and the final block.
constexpr size_t kPoolSlackBytes = 1024;

// Longest password text accepted by isValidPasswordHex, in characters.
constexpr size_t kMaxPasswordHexLength = 513;

const EVP_CIPHER* cipherFor(int cipher)
{
    switch (cipher) {
    case kCipherAes256Cbc:
        return EVP_aes_256_cbc();
    case kCipherChaCha20:
        return EVP_chacha20();
    default:
        return nullptr;
    }
}

// Least ciphertext a decryption accepts: one CBC block, nothing for a stream.
uint64_t leastCiphertext(int cipher)
{
    // CBC padding turns even an empty plaintext into one 16-byte block, so anything shorter cannot
    // be a whole message. ChaCha20 output is exactly as long as its input and may be empty.
    return cipher == kCipherAes256Cbc ? 16 : 0;
}

void logAndClearOpenSslError()
{
    // Only the oldest queued code is logged; later ones are dropped with the clear.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        logOpenSslError(code);
    }
    ERR_clear_error();
}

int pbkdf2(const uint8_t* password, size_t length, int iterations, uint8_t* out, int outLength)
{
    // OpenSSL takes the length as an int, so a larger one is refused here before the cast could
    // turn it negative. The result follows OpenSSL: 1 for success, 0 for failure.
    if (length > static_cast<size_t>(INT_MAX)) {
        return 0;
    }
    // OpenSSL refuses a null password pointer even for length 0.
    static const uint8_t kNone = 0;
    int ok = PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password != nullptr ? password : &kNone),
                                    static_cast<int>(length), reinterpret_cast<const uint8_t*>(kPbkdf2Salt),
                                    static_cast<int>(sizeof kPbkdf2Salt - 1), iterations, outLength, out);
    if (ok != 1) {
        ERR_clear_error();
    }
    return ok;
}

} // namespace

Transformer::Transformer(int mode, int cipher, const uint8_t* key, uint64_t keyBits)
    : _cipher(cipher), _keyBits(keyBits)
{
    // The constructor reports failure only by returning before _mode is assigned, which is its
    // last step. Keep that order: transform and encryptSources look at _mode, not at the context,
    // to decide whether they may work.
    if (mode != modeEncrypt && mode != modeDecrypt) {
        return;
    }
    if (key == nullptr || keyBits != kTransformerKeyBits) {
        // OpenSSL would read 32 key bytes whatever the caller holds.
        LOGE(kTag, "transformer key of %llu bits refused: 256 bits needed", static_cast<unsigned long long>(keyBits));
        return;
    }
    // The key is copied, so the caller may wipe or release its own buffer once construction ends.
    std::memcpy(_key.data(), key, _key.size());
    const EVP_CIPHER* evpCipher = cipherFor(cipher);
    if (evpCipher == nullptr) {
        return;
    }
    _context = EVP_CIPHER_CTX_new();
    bool ok = _context != nullptr;
    // The cipher and key are fixed here with no IV. Each message later passes null for both and
    // supplies only an IV, which reuses the expanded key.
    if (ok && mode == modeEncrypt) {
        ok = EVP_EncryptInit_ex(_context, evpCipher, nullptr, _key.data(), nullptr) == 1;
    } else if (ok) {
        ok = EVP_DecryptInit_ex(_context, evpCipher, nullptr, _key.data(), nullptr) == 1;
    }
    if (ok && cipher == kCipherAes256Cbc) {
        ok = EVP_CIPHER_CTX_set_padding(_context, 1) == 1;
    }
    if (!ok) {
        logAndClearOpenSslError();
        return;
    }
    _mode = mode;
}

Transformer::~Transformer()
{
    EVP_CIPHER_CTX_free(_context);
    // The member copy of the key is wiped with OPENSSL_cleanse because an ordinary memset just
    // before destruction may be optimised away.
    OPENSSL_cleanse(_key.data(), _key.size());
}

bool Transformer::setIvPool(const uint8_t* pool, uint64_t size)
{
    // A null or empty pool is a valid request: it returns to writing full IVs and reports true. A
    // pool that is too short is refused below and leaves the previous one in force.
    if (pool == nullptr || size == 0) {
        _ivPool = nullptr;
        _ivPoolSize = 0;
        return true;
    }
    if (size < kIvBytes) {
        LOGE(kTag, "IV pool of %llu bytes refused: at least %zu needed", static_cast<unsigned long long>(size),
             kIvBytes);
        return false;
    }
    // Only the pointer is kept. The pool must stay alive and unchanged for as long as this object
    // uses it, and the other end needs the same bytes and the same size.
    _ivPool = pool;
    _ivPoolSize = size;
    return true;
}

void Transformer::poolIv(uint64_t offset, uint8_t iv[kIvBytes]) const
{
    // Indexing modulo the size reads the same bytes as "to the end, then
    // from the start" for every pool of 16 bytes or more, and can never
    // leave the pool whatever its size.
    for (size_t i = 0; i < kIvBytes; ++i) {
        // With a pool of 1000 bytes and offset 990, the IV is bytes 990 to 999 followed by bytes 0
        // to 5.
        iv[i] = _ivPool[(offset + i) % _ivPoolSize];
    }
}

uint16_t Transformer::makeIv(uint8_t* output)
{
    // Without a pool the whole IV goes to output and the returned 0 carries no meaning. With one,
    // output receives only two bytes and the real IV is left in _poolIv for startEncryption.
    if (!hasPool()) {
        bufferedRandomBytes(output, kIvBytes);
        return 0;
    }
    uint16_t random = randomU16();
    // The offset is below both the pool size and 65536, so it fits the two-byte field, and in a
    // larger pool IVs start only within the first 65536 bytes.
    uint16_t offset = static_cast<uint16_t>(random % _ivPoolSize);
    poolIv(offset, _poolIv.data());
    // The high byte goes first, matching how transform reads it back: offset 291 (0x0123) is
    // written as 01 23.
    output[0] = static_cast<uint8_t>(offset >> 8);
    output[1] = static_cast<uint8_t>(offset & 0xFF);
    return offset;
}

size_t Transformer::startEncryption(uint8_t* output)
{
    // Writes the IV field at the start of output and arms the context with that IV. The result is
    // the field's length, 2 with a pool or kIvBytes without, and the caller places its data right
    // behind it; 0 means failure.
    const uint8_t* iv = output;
    size_t fieldLength = kIvBytes;
    if (hasPool()) {
        if (_ivPoolSize < kIvBytes) {
            return 0;
        }
        makeIv(output);
        iv = _poolIv.data();
        fieldLength = 2;
    } else if (!bufferedRandomBytes(output, kIvBytes)) {
        return 0;
    }
    if (EVP_EncryptInit_ex(_context, nullptr, nullptr, nullptr, iv) != 1) {
        ERR_clear_error();
        return 0;
    }
    return fieldLength;
}

uint64_t Transformer::transform(const uint8_t* input, uint64_t length, uint64_t clearPrefix, uint8_t* output)
{
    if (_mode == modeNone) {
        LOGF(kTag, "no crypto");
        return 0;
    }
    // EVP takes and returns int lengths, so the encrypted part is capped with 32 bytes to spare
    // for padding. The prefix test comes before the subtraction, which would otherwise wrap
    // around.
    if (output == nullptr || (input == nullptr && length > 0) || clearPrefix > length
        || length - clearPrefix > static_cast<uint64_t>(INT_MAX - 32)) {
        return 0;
    }

    // The output is the IV field, the clear prefix as it stands, then the ciphertext. With a pool,
    // CBC, 100 input bytes and a prefix of 12, the other 88 are padded to 96 and the result is 2 +
    // 12 + 96 = 110 bytes. Output must have room for the field and padding beyond length.
    if (_mode == modeEncrypt) {
        size_t field = startEncryption(output);
        if (field == 0) {
            return 0;
        }
        if (clearPrefix > 0) {
            std::memmove(output + field, input, clearPrefix);
        }
        uint8_t* cipherOut = output + field + clearPrefix;
        int written = 0;
        int finalWritten = 0;
        if (EVP_EncryptUpdate(_context, cipherOut, &written, input + clearPrefix,
                              static_cast<int>(length - clearPrefix))
                != 1
            || EVP_EncryptFinal_ex(_context, cipherOut + written, &finalWritten) != 1) {
            ERR_clear_error();
            return 0;
        }
        return field + clearPrefix + static_cast<uint64_t>(written) + static_cast<uint64_t>(finalWritten);
    }

    // Decrypting: every length and offset is checked before a byte is read.
    uint8_t iv[kIvBytes];
    size_t field = kIvBytes;
    if (hasPool()) {
        field = 2;
        // This test guarantees that the offset bytes exist and that cipherLength below cannot go
        // negative. With CBC and a prefix of 12, the shortest accepted message is 2 + 12 + 16 = 30
        // bytes.
        if (_ivPoolSize < kIvBytes || length < field + clearPrefix + leastCiphertext(_cipher)) {
            return 0;
        }
        uint64_t offset = static_cast<uint64_t>(input[0]) << 8 | input[1];
        if (offset > _ivPoolSize) {
            return 0;
        }
        // The local buffer keeps decryption from touching _poolIv, which holds the IV of
        // encryption calls.
        poolIv(offset, iv);
    } else {
        if (length < field + clearPrefix + leastCiphertext(_cipher)) {
            return 0;
        }
        std::memcpy(iv, input, kIvBytes);
    }
    // Starting with a new IV also discards partial blocks left by an earlier call that failed
    // midway, so the object stays usable after a bad message.
    if (EVP_DecryptInit_ex(_context, nullptr, nullptr, nullptr, iv) != 1) {
        ERR_clear_error();
        return 0;
    }
    if (clearPrefix > 0) {
        std::memmove(output, input + field, clearPrefix);
    }
    const uint8_t* cipherIn = input + field + clearPrefix;
    int cipherLength = static_cast<int>(length - field - clearPrefix);
    int written = 0;
    int finalWritten = 0;
    // With padding on, EVP_DecryptUpdate holds back the last block until EVP_DecryptFinal_ex has
    // checked and stripped its padding. For 96 ciphertext bytes holding 88 of text, the two calls
    // write 80 and 8.
    if (EVP_DecryptUpdate(_context, output + clearPrefix, &written, cipherIn, cipherLength) != 1
        || EVP_DecryptFinal_ex(_context, output + clearPrefix + written, &finalWritten) != 1) {
        ERR_clear_error();
        return 0;
    }
    // A ChaCha20 message with no prefix and no text also gives 0 here, the same value as a
    // failure.
    return clearPrefix + static_cast<uint64_t>(written) + static_cast<uint64_t>(finalWritten);
}

uint64_t Transformer::encryptSources(const TransformSource* sources, size_t count, uint8_t* output)
{
    if (_mode != modeEncrypt) {
        LOGF(kTag, "encryptSources called but this is a decryptor!");
        return 0;
    }
    if (output == nullptr || (sources == nullptr && count > 0)) {
        return 0;
    }
    // The sources are encrypted as one continuous message without a clear prefix, so the other
    // side decrypts it with a single transform call and clearPrefix 0.
    size_t field = startEncryption(output);
    if (field == 0) {
        return 0;
    }
    uint64_t total = field;
    for (size_t i = 0; i < count; ++i) {
        if (sources[i].length > 0 && sources[i].data == nullptr) {
            return 0;
        }
        if (sources[i].length > static_cast<uint32_t>(INT_MAX - 32)) {
            return 0;
        }
        int written = 0;
        if (EVP_EncryptUpdate(_context, output + total, &written, sources[i].data,
                              static_cast<int>(sources[i].length))
            != 1) {
            ERR_clear_error();
            return 0;
        }
        // Advance by what was written, not by the source's length, because CBC carries partial
        // blocks over to the next source. Sources of 10 and 30 bytes write 0 and 32, and the final
        // block adds 16.
        total += static_cast<uint64_t>(written);
    }
    int finalWritten = 0;
    if (EVP_EncryptFinal_ex(_context, output + total, &finalWritten) != 1) {
        ERR_clear_error();
        return 0;
    }
    return total + static_cast<uint64_t>(finalWritten);
}

std::unique_ptr<Transformer> newTransformer(int mode, int cipher, const uint8_t* key, uint64_t keyBits)
{
    // The pointer is not null even when the constructor refused the key or cipher, so a null test
    // does not reveal that.
    return std::make_unique<Transformer>(mode, cipher, key, keyBits);
}

std::unique_ptr<Transformer> newEncryptor(int cipher, const uint8_t* key, uint64_t keyBits)
{
    return newTransformer(Transformer::modeEncrypt, cipher, key, keyBits);
}

std::unique_ptr<Transformer> newDecryptor(int cipher, const uint8_t* key, uint64_t keyBits)
{
    return newTransformer(Transformer::modeDecrypt, cipher, key, keyBits);
}

int deriveKeyFromPassword(const uint8_t* password, int length, uint8_t* key)
{
    if (key == nullptr || length < 0) {
        return 0;
    }
    // The result is the number of key bytes written, so key must have room for 32; 0 means nothing
    // usable was derived.
    return pbkdf2(password, static_cast<size_t>(length), kPbkdf2Iterations, key, 32) == 1 ? 32 : 0;
}

bool deriveKeyFromHexPassword(const char* hexText, Key256& key)
{
    size_t length = hexText != nullptr ? std::strlen(hexText) : 0;
    // Two digits make one byte, so an odd length is refused along with an empty text. The key
    // comes from the decoded bytes: "0aff" is hashed as the two bytes 0x0a and 0xff, not as four
    // characters.
    if (length == 0 || length % 2 != 0) {
        LOGE(kTag, "crypto password size invalid");
        return false;
    }
    std::vector<uint8_t> bytes(length / 2);
    if (Utils::hexToBytes(hexText, bytes.data()) != length / 2) {
        LOGE(kTag, "crypto password size invalid");
        return false;
    }
    // Working in a local leaves the caller's key unchanged when derivation fails.
    Key256 derived = {};
    bool ok = pbkdf2(bytes.data(), bytes.size(), kPbkdf2Iterations, derived.data(), 32) == 1;
    // The decoded password is wiped before the result is looked at, so both outcomes are covered.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok) {
        LOGE(kTag, "PBKDF2 algorithm failed");
        return false;
    }
    key = derived;
    OPENSSL_cleanse(derived.data(), derived.size());
    return true;
}

bool isValidPasswordHex(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    // The scan stops after 514 characters, enough to tell an allowed 513 from something longer
    // without walking an overlong text to its end.
    size_t length = strnlen(text, kMaxPasswordHexLength + 1);
    return length <= kMaxPasswordHexLength && Utils::isHexString(text, length);
}

namespace
{

// DER of the certificate and of every part of the key ("type-specific"), in
// that order, appended to material.  False when they do not load.
bool appendIdentityMaterial(const std::string& certificate, const std::string& privateKey,
                            std::vector<uint8_t>& material)
{
    X509* x509 = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    if (!loadCertificateAndKey(certificate, privateKey, &x509, nullptr, &key, error)) {
        return false;
    }
    // DER is used instead of the configured texts so that line breaks or other PEM layout
    // differences between nodes do not change the pool. With a null pointer, i2d_X509 allocates
    // the buffer itself.
    unsigned char* der = nullptr;
    int derLength = i2d_X509(x509, &der);
    if (derLength > 0) {
        material.insert(material.end(), der, der + derLength);
    }
    OPENSSL_free(der);

    OSSL_ENCODER_CTX* encoder =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "DER", "type-specific", nullptr);
    unsigned char* keyDer = nullptr;
    size_t keyDerLength = 0;
    if (encoder != nullptr && OSSL_ENCODER_CTX_get_num_encoders(encoder) > 0
        && OSSL_ENCODER_to_data(encoder, &keyDer, &keyDerLength) == 1 && keyDer != nullptr) {
        material.insert(material.end(), keyDer, keyDer + keyDerLength);
        // This buffer holds the private key in plain form, so it is wiped as it is released.
        OPENSSL_clear_free(keyDer, keyDerLength);
    }
    OSSL_ENCODER_CTX_free(encoder);
    ERR_clear_error();
    X509_free(x509);
    EVP_PKEY_free(key);
    return true;
}

} // namespace

bool createRandomBytesFromPassphrase(const uint8_t* password, size_t passwordLength, size_t n,
                                     std::vector<uint8_t>& pool, const std::string& certificate,
                                     const std::string& privateKey)
{
    pool.clear();
    if (password == nullptr && passwordLength > 0) {
        return false;
    }
    // The last update starts at most at n - 1 and writes up to 512 bytes, and the final block adds
    // 16, so the slack covers the overrun past n.
    std::vector<uint8_t> buffer(n + kPoolSlackBytes, 0);

    Key256 key = {};
    // The password alone gives the AES key, while the password with the constant and the identity
    // gives the seed below. The result is fully determined by the inputs, and changing any
    // constant or the order of the material yields a different pool.
    if (pbkdf2(password, passwordLength, kPbkdf2Iterations, key.data(), static_cast<int>(key.size())) != 1) {
        return false;
    }

    std::vector<uint8_t> material;
    if (passwordLength > 0) {
        material.assign(password, password + passwordLength);
    }
    material.insert(material.end(), kIvPoolMaterial, kIvPoolMaterial + sizeof kIvPoolMaterial - 1);
    // The identity counts only when both texts are given; one alone is ignored. When both are
    // given but do not load, the call fails, since a pool without them would differ from the other
    // nodes' pool.
    if (!certificate.empty() && !privateKey.empty() && !appendIdentityMaterial(certificate, privateKey, material)) {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(material.data(), material.size());
        return false;
    }

    std::array<uint8_t, kSeedBytes> seed = {};
    bool ok = pbkdf2(material.data(), material.size(), kSeedIterations, seed.data(), static_cast<int>(seed.size()))
              == 1;
    OPENSSL_cleanse(material.data(), material.size());

    size_t produced = 0;
    EVP_CIPHER_CTX* context = ok ? EVP_CIPHER_CTX_new() : nullptr;
    ok = context != nullptr && EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1;
    // The 511-byte input leaves 15 bytes inside the cipher after the first call, so the second
    // handles 526 and writes 512. The first copy replaces seed bytes 0 to 495 only, and the next
    // input still ends with bytes from PBKDF2. None of this depends on n, so a shorter pool is the
    // beginning of a longer one.
    while (ok && produced < n) {
        int written = 0;
        ok = EVP_EncryptUpdate(context, buffer.data() + produced, &written, seed.data(), kSeedChunk) == 1;
        if (ok) {
            // Each call's output seeds the next.
            std::memcpy(seed.data(), buffer.data() + produced, static_cast<size_t>(written));
            produced += static_cast<size_t>(written);
        }
    }
    if (ok) {
        int finalWritten = 0;
        // The padding block lands in the slack and is not counted, as produced has already reached
        // n.
        ok = EVP_EncryptFinal_ex(context, buffer.data() + produced, &finalWritten) == 1;
    }
    EVP_CIPHER_CTX_free(context);
    ERR_clear_error();
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!ok) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        return false;
    }
    // For n of 0 the loop does not run, and the call succeeds with an empty pool.
    if (produced > 0) {
        pool.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return true;
}

bool generateIvPool(const uint8_t* key32, size_t n, std::vector<uint8_t>& pool, const std::string& certificate,
                    const std::string& privateKey)
{
    // key32 must point at 32 bytes. A null key is passed on as an empty password, which
    // createRandomBytesFromPassphrase accepts.
    return createRandomBytesFromPassphrase(key32, key32 != nullptr ? 32 : 0, n, pool, certificate, privateKey);
}

} // namespace Crypto
