// The transform framing and the password-derived keys, cross-checked against
// `openssl enc`, `openssl kdf` and an independent python3 reproduction of the
// IV pool generator.

#include "crypto/Certificates.hpp"
#include "crypto/CryptoSetup.hpp"
#include "crypto/Transformer.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using CryptoTest::fromHex;
using CryptoTest::randomBytes;
using CryptoTest::toLowerHex;
using CryptoTest::trim;
using CryptoTest::writeFile;

// The buffer allows for the largest framing, and transform's return value then trims it to the
// bytes written. A refusal returns 0, so it appears as an empty packet.
std::vector<uint8_t> encrypt(Crypto::Transformer& t, const std::vector<uint8_t>& plain, uint64_t prefix = 0)
{
    std::vector<uint8_t> out(plain.size() + Crypto::kTransformOverheadBytes);
    uint64_t n = t.transform(plain.data(), plain.size(), prefix, out.data());
    out.resize(n);
    return out;
}

// Decrypts into an exact-size buffer, so a write past the documented room
// is caught by AddressSanitizer; nullopt-like: returns {false, ...} for 0.
std::pair<uint64_t, std::vector<uint8_t>> decrypt(Crypto::Transformer& t, const std::vector<uint8_t>& packet,
                                                  uint64_t prefix = 0)
{
    // The plaintext is never longer than the packet, as framing only adds bytes. The extra byte
    // means that even an empty packet gives transform a real output address.
    std::vector<uint8_t> out(packet.size() + 1);
    uint64_t n = t.transform(packet.data(), packet.size(), prefix, out.data());
    out.resize(n);
    return {n, out};
}

// The 16-byte IV a pool gives for an offset: bytes from offset to the end,
// then from the start.
std::vector<uint8_t> expectedPoolIv(const std::vector<uint8_t>& pool, size_t offset)
{
    // For a 20-byte pool and offset 19 this takes pool[19] and then pool[0] to pool[14]. At an
    // offset equal to the pool size the first loop adds nothing and the IV is the first 16 bytes.
    // The pool must be long enough for the second loop, which does not check its size.
    std::vector<uint8_t> iv;
    for (size_t i = offset; i < pool.size() && iv.size() < 16; ++i) {
        iv.push_back(pool[i]);
    }
    for (size_t i = 0; iv.size() < 16; ++i) {
        iv.push_back(pool[i]);
    }
    return iv;
}

// Ciphertext `openssl enc` makes of plain with key and iv.
std::string opensslEnc(const char* cipher, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                       const std::vector<uint8_t>& plain)
{
    // Each call works in its own temporary directory. The result is returned as hex, so a mismatch
    // prints readably and can be turned back into bytes with fromHex. The IV passed in is 16 bytes
    // for both ciphers, as OpenSSL's chacha20 also takes that length.
    TestSupport::TempDir dir;
    writeFile(dir.file("plain"), std::string(plain.begin(), plain.end()));
    std::string command = std::string("openssl enc -") + cipher + " -K " + toLowerHex(key) + " -iv "
                          + toLowerHex(iv) + " -in '" + dir.file("plain") + "' -out '" + dir.file("cipher")
                          + "' 2>&1";
    std::string output;
    EXPECT_EQ(TestSupport::runCommand(command, &output), 0) << output;
    std::string cipherText = CryptoTest::readFile(dir.file("cipher"));
    return toLowerHex(reinterpret_cast<const uint8_t*>(cipherText.data()), cipherText.size());
}

class TransformerTest : public ::testing::Test
{
protected:
    // Drawn anew for each test, as gtest builds a fixture object per test. The logger beside it
    // collects what the transformers report while the test runs.
    std::vector<uint8_t> key = randomBytes(32);
    CryptoTest::CapturingLogger logger;
};

TEST_F(TransformerTest, FramingSizes)
{
    struct Case
    {
        int cipher;
        bool pool;
        size_t plain;
        // The IV field takes 16 bytes, or 2 when a pool is used and only an offset is sent. CBC
        // then rounds the plaintext up to the next full block, so 100 becomes 112 and 1400 becomes
        // 1408, while ChaCha20 keeps the length.
        uint64_t framed;
    };
    const Case cases[] = {
        {Crypto::kCipherAes256Cbc, false, 100, 16 + 112},
        {Crypto::kCipherAes256Cbc, true, 100, 2 + 112},
        {Crypto::kCipherChaCha20, false, 100, 116},
        {Crypto::kCipherChaCha20, true, 100, 102},
        // A whole block of plaintext still gets a whole block of padding.
        {Crypto::kCipherAes256Cbc, false, 0, 32},
        {Crypto::kCipherAes256Cbc, true, 0, 18},
        {Crypto::kCipherAes256Cbc, false, 16, 48},
        {Crypto::kCipherAes256Cbc, false, 1400, 16 + 1408},
        {Crypto::kCipherChaCha20, false, 0, 16},
    };
    std::vector<uint8_t> pool = randomBytes(64);
    for (const auto& c : cases) {
        SCOPED_TRACE("cipher " + std::to_string(c.cipher) + (c.pool ? " with pool, " : ", ") + std::to_string(c.plain));
        auto encryptor = Crypto::newEncryptor(c.cipher, key.data(), 256);
        auto decryptor = Crypto::newDecryptor(c.cipher, key.data(), 256);
        ASSERT_EQ(encryptor->mode(), Crypto::Transformer::modeEncrypt);
        ASSERT_EQ(decryptor->mode(), Crypto::Transformer::modeDecrypt);
        // The packet carries only an offset into the pool, so both ends must hold the same pool
        // bytes for the decryptor to arrive at the encryptor's IV.
        if (c.pool) {
            ASSERT_TRUE(encryptor->setIvPool(pool.data(), pool.size()));
            ASSERT_TRUE(decryptor->setIvPool(pool.data(), pool.size()));
        }
        std::vector<uint8_t> plain = randomBytes(c.plain);
        std::vector<uint8_t> packet = encrypt(*encryptor, plain);
        EXPECT_EQ(packet.size(), c.framed);
        auto [n, back] = decrypt(*decryptor, packet);
        EXPECT_EQ(back, plain);
    }
}

// The ciphertext after the IV field is exactly what `openssl enc` makes with
// that IV: AES-256-CBC with PKCS#7 padding and ChaCha20, with and without a
// pool, for the media path's packet sizes.
TEST_F(TransformerTest, CiphertextMatchesOpenSslEnc)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    // Larger than 256 bytes, so offsets can need both bytes of the field.
    std::vector<uint8_t> pool = randomBytes(1000);
    for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
        for (bool withPool : {false, true}) {
            for (size_t length : {size_t{1}, size_t{160}, size_t{1400}}) {
                SCOPED_TRACE("cipher " + std::to_string(cipher) + (withPool ? " pool " : " ") + std::to_string(length));
                auto encryptor = Crypto::newEncryptor(cipher, key.data(), 256);
                if (withPool) {
                    encryptor->setIvPool(pool.data(), pool.size());
                }
                std::vector<uint8_t> plain = randomBytes(length);
                std::vector<uint8_t> packet = encrypt(*encryptor, plain);
                // Stops here on a refusal, because the lines below index into the packet and would
                // read beyond an empty one.
                ASSERT_FALSE(packet.empty());
                std::vector<uint8_t> iv;
                size_t field = 16;
                if (withPool) {
                    field = 2;
                    // The offset is sent high byte first: 0x03 0xE7 means 999, the last position
                    // in this pool. The IV is rebuilt from it by the helper, independently of the
                    // transformer.
                    size_t offset = static_cast<size_t>(packet[0]) << 8 | packet[1];
                    ASSERT_LT(offset, pool.size());
                    iv = expectedPoolIv(pool, offset);
                } else {
                    iv.assign(packet.begin(), packet.begin() + 16);
                }
                std::vector<uint8_t> body(packet.begin() + static_cast<long>(field), packet.end());
                EXPECT_EQ(toLowerHex(body),
                          opensslEnc(cipher == Crypto::kCipherAes256Cbc ? "aes-256-cbc" : "chacha20", key, iv, plain));
            }
        }
    }
}

// Pool offsets read from a packet: the IV wraps to the pool's start, an
// offset equal to the pool size means its first 16 bytes, and anything
// beyond is refused.  Packets are made by `openssl enc` with the IV the
// offset must select.
TEST_F(TransformerTest, PoolOffsetsSelectTheWrappedIv)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    // With 20 bytes, offset 4 is the last whose 16-byte IV fits without wrapping (4 to 19). Every
    // later offset takes its remaining bytes from the start.
    std::vector<uint8_t> pool = randomBytes(20);
    auto decryptor = Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    ASSERT_TRUE(decryptor->setIvPool(pool.data(), pool.size()));
    std::vector<uint8_t> plain = randomBytes(40);

    struct Case
    {
        size_t offset;
        std::vector<uint8_t> iv; // empty: refused
    };
    // Built by hand instead of by expectedPoolIv, so the helper is not the only authority on
    // wrapping: ten bytes from offset 10 and six from the start.
    std::vector<uint8_t> wrapped(pool.begin() + 10, pool.end());
    wrapped.insert(wrapped.end(), pool.begin(), pool.begin() + 6);
    const Case cases[] = {
        {0, std::vector<uint8_t>(pool.begin(), pool.begin() + 16)},
        {4, std::vector<uint8_t>(pool.begin() + 4, pool.begin() + 20)},
        {10, wrapped},
        {19, expectedPoolIv(pool, 19)},
        {20, std::vector<uint8_t>(pool.begin(), pool.begin() + 16)},
        {21, {}},
        {0xFFFF, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Refused offsets still get a proper ciphertext, made with the pool's first IV. Nothing
        // but the offset can then be the reason the packet is turned down.
        std::vector<uint8_t> iv = c.iv.empty() ? std::vector<uint8_t>(pool.begin(), pool.begin() + 16) : c.iv;
        std::vector<uint8_t> packet = {static_cast<uint8_t>(c.offset >> 8), static_cast<uint8_t>(c.offset)};
        auto body = fromHex(opensslEnc("aes-256-cbc", key, iv, plain));
        packet.insert(packet.end(), body.begin(), body.end());
        auto [n, back] = decrypt(*decryptor, packet);
        if (c.iv.empty()) {
            EXPECT_EQ(n, 0u);
        } else {
            EXPECT_EQ(back, plain);
        }
    }
}

// A pool shorter than one IV would be read past its end: it is refused when
// lent and when set directly.  The pool is an exact-size heap block, so any
// read past it fails under AddressSanitizer.
TEST_F(TransformerTest, PoolShorterThanAnIvIsRefused)
{
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    std::vector<uint8_t> plain = randomBytes(50);
    for (size_t size : {1, 2, 15}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> shortPool = randomBytes(size);
        logger.clear();
        // Takes away the pool that the previous round wrote in directly. Without this, the null
        // check below could not show that the short pool was rejected. It must log nothing, as
        // exactly one line is expected after the refusal.
        encryptor->setIvPool(nullptr, 0);
        EXPECT_FALSE(encryptor->setIvPool(shortPool.data(), shortPool.size()));
        EXPECT_EQ(encryptor->_ivPool, nullptr) << "a refused pool is not taken";
        EXPECT_EQ(logger.lines().size(), 1u);

        // Writes the fields directly, going around setIvPool's check, to show that transform and
        // encryptSources test the size again themselves before drawing an IV.
        encryptor->_ivPool = shortPool.data();
        encryptor->_ivPoolSize = shortPool.size();
        std::vector<uint8_t> out(plain.size() + 32);
        EXPECT_EQ(encryptor->transform(plain.data(), plain.size(), 0, out.data()), 0u);
        Crypto::TransformSource source{plain.data(), static_cast<uint32_t>(plain.size())};
        EXPECT_EQ(encryptor->encryptSources(&source, 1, out.data()), 0u);
        // makeIv is public: it must stay inside the pool as well.
        encryptor->makeIv(out.data());

        decryptor->_ivPool = shortPool.data();
        decryptor->_ivPoolSize = shortPool.size();
        // Offset 0 and a body of 64 bytes, four whole blocks, so the packet is well formed in
        // every other way and only the pool's size can cause the refusal.
        std::vector<uint8_t> packet = {0, 0};
        packet.resize(2 + 64);
        EXPECT_EQ(decryptor->transform(packet.data(), packet.size(), 0, out.data()), 0u);
    }
    // Exactly one IV is enough.
    std::vector<uint8_t> pool16 = randomBytes(16);
    ASSERT_TRUE(encryptor->setIvPool(pool16.data(), pool16.size()));
    ASSERT_TRUE(decryptor->setIvPool(pool16.data(), pool16.size()));
    EXPECT_EQ(decrypt(*decryptor, encrypt(*encryptor, plain)).second, plain);
}

// Inputs shorter than the framing allows are refused before a byte is read;
// the prefix makes acceptance visible (an empty plaintext returns 0 too).
TEST_F(TransformerTest, ShortInputsAreRefused)
{
    struct Case
    {
        int cipher;
        bool pool;
        size_t length;
        // The shortest acceptable packet is the IV field, the prefix and, for CBC, one block. That
        // makes 16 + 4 + 16 = 36 for CBC with a prefix of 4, so 35 is refused. ChaCha20 needs no
        // block, so 16 + 4 = 20 is enough.
        uint64_t prefix;
        bool accepted;
    };
    const Case cases[] = {
        {Crypto::kCipherAes256Cbc, false, 31, 0, false},
        {Crypto::kCipherAes256Cbc, false, 35, 4, false},
        {Crypto::kCipherAes256Cbc, true, 17, 0, false},
        {Crypto::kCipherAes256Cbc, true, 21, 4, false},
        {Crypto::kCipherChaCha20, false, 15, 0, false},
        {Crypto::kCipherChaCha20, false, 19, 4, false},
        {Crypto::kCipherChaCha20, false, 20, 4, true},
        {Crypto::kCipherChaCha20, true, 1, 0, false},
        {Crypto::kCipherChaCha20, true, 6, 4, true},
        {Crypto::kCipherAes256Cbc, false, 0, 0, false},
    };
    std::vector<uint8_t> pool = randomBytes(32);
    for (const auto& c : cases) {
        SCOPED_TRACE("cipher " + std::to_string(c.cipher) + (c.pool ? " pool " : " ") + std::to_string(c.length)
                     + " prefix " + std::to_string(c.prefix));
        auto decryptor = Crypto::newDecryptor(c.cipher, key.data(), 256);
        if (c.pool) {
            decryptor->setIvPool(pool.data(), pool.size());
        }
        std::vector<uint8_t> packet = randomBytes(c.length);
        // Sets the offset to 3, which lies inside the 32-byte pool, so a random offset cannot
        // cause a refusal that belongs to the length. A packet of one byte has no room for the
        // field and is left as it is.
        if (c.pool && c.length >= 2) {
            packet[0] = 0;
            packet[1] = 3;
        }
        auto [n, back] = decrypt(*decryptor, packet, c.prefix);
        // An accepted packet here holds no ciphertext, only the clear prefix, so the length
        // returned is the prefix length, 4.
        EXPECT_EQ(n, c.accepted ? c.prefix : 0u);
    }
}

TEST_F(TransformerTest, ClearPrefixPassesUnencrypted)
{
    for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
        SCOPED_TRACE(cipher);
        auto encryptor = Crypto::newEncryptor(cipher, key.data(), 256);
        auto decryptor = Crypto::newDecryptor(cipher, key.data(), 256);
        std::vector<uint8_t> plain = randomBytes(100);
        std::vector<uint8_t> packet = encrypt(*encryptor, plain, 4);
        ASSERT_GT(packet.size(), 20u);
        // The clear bytes follow the 16-byte IV field; they are not at the front of the packet.
        // Both ends must be given the same prefix length, since the packet does not carry it.
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4, packet.begin() + 16));
        auto [n, back] = decrypt(*decryptor, packet, 4);
        EXPECT_EQ(back, plain);
    }
}

// Without authentication a wrong key is not detected as such: CBC refuses
// most packets by their padding, ChaCha20 returns other bytes.  Neither ever
// returns the plaintext.
TEST_F(TransformerTest, WrongKeyNeverGivesThePlaintext)
{
    std::vector<uint8_t> otherKey = randomBytes(32);
    for (int cipher : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20}) {
        SCOPED_TRACE(cipher);
        auto encryptor = Crypto::newEncryptor(cipher, key.data(), 256);
        auto decryptor = Crypto::newDecryptor(cipher, otherKey.data(), 256);
        int refused = 0;
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> plain = randomBytes(64);
            auto [n, back] = decrypt(*decryptor, encrypt(*encryptor, plain));
            EXPECT_NE(back, plain);
            refused += n == 0 ? 1 : 0;
            if (cipher == Crypto::kCipherChaCha20) {
                // A stream cipher has no padding to check, so a wrong key still yields as many
                // bytes as were sent.
                EXPECT_EQ(n, plain.size());
            }
        }
        if (cipher == Crypto::kCipherAes256Cbc) {
            // Garbage now and then ends in bytes that happen to be valid padding, roughly once in
            // 256 packets, so the test asks only for more than half of the 50 to be refused.
            // Demanding all 50 would make it fail at random.
            EXPECT_GT(refused, 25);
        }
    }
}

TEST_F(TransformerTest, UnusableTransformersSayNoCrypto)
{
    struct Case
    {
        const char* what;
        int mode;
        int cipher;
        uint64_t bits;
    };
    const Case cases[] = {
        {"cipher 3", Crypto::Transformer::modeEncrypt, 3, 256},
        {"cipher 0", Crypto::Transformer::modeDecrypt, 0, 256},
        {"128-bit key", Crypto::Transformer::modeEncrypt, Crypto::kCipherAes256Cbc, 128},
        {"512-bit key", Crypto::Transformer::modeEncrypt, Crypto::kCipherAes256Cbc, 512},
        {"mode 3", 3, Crypto::kCipherAes256Cbc, 256},
    };
    std::vector<uint8_t> plain = randomBytes(20);
    std::vector<uint8_t> out(200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = Crypto::newTransformer(c.mode, c.cipher, key.data(), c.bits);
        // An unusable request still yields an object, not null, so callers may call it without a
        // check. Its mode is modeNone, and every transform returns 0 and logs at the fatal level.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mode(), Crypto::Transformer::modeNone);
        logger.clear();
        EXPECT_EQ(t->transform(plain.data(), plain.size(), 0, out.data()), 0u);
        ASSERT_EQ(logger.count("no crypto"), 1u);
        EXPECT_EQ(logger.lines().back().level, ILogger::Level::fatal);
    }
}

TEST_F(TransformerTest, EncryptSourcesIsOneCiphertextOverTheSources)
{
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    std::vector<uint8_t> header = randomBytes(10);
    std::vector<uint8_t> body = randomBytes(150);
    // The two pieces are encrypted as if they were one 160-byte buffer. Padding each by itself
    // would give 16 + 160 bytes of ciphertext after the IV as well, so the size alone does not
    // prove it; the comparison after decryption does.
    Crypto::TransformSource sources[] = {{header.data(), 10}, {body.data(), 150}};
    std::vector<uint8_t> out(160 + Crypto::kTransformOverheadBytes);
    uint64_t n = encryptor->encryptSources(sources, 2, out.data());
    // 160 bytes are ten whole blocks: one block of padding follows.
    EXPECT_EQ(n, 16u + 176u);
    out.resize(n);
    std::vector<uint8_t> joined = header;
    joined.insert(joined.end(), body.begin(), body.end());
    EXPECT_EQ(decrypt(*decryptor, out).second, joined);

    logger.clear();
    std::vector<uint8_t> scratch(200);
    // A transformer works in one direction only. The wrong one must decline with 0 and a log line.
    EXPECT_EQ(decryptor->encryptSources(sources, 2, scratch.data()), 0u);
    EXPECT_EQ(logger.count("encryptSources called but this is a decryptor!"), 1u);
}

// PBKDF2-HMAC-SHA1 with the fixed salt and 15000 rounds, against
// `openssl kdf`.
// IVs come from a per-thread buffer of the generator's output.  A forked
// child inherits the parent's buffer: unless it is thrown away there, parent
// and child would send packets under the same IVs.  Each side draws several
// IVs after the fork, and no IV may appear twice across both.
TEST_F(TransformerTest, IvsDifferAcrossForkAndThreads)
{
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
    const std::vector<uint8_t> plain = randomBytes(40);
    // Takes the first 16 bytes of each packet as its IV, which is where it stands when no pool is
    // set. Forty bytes of plaintext pad to 48, so each packet has 64.
    auto ivsOf = [&](Crypto::Transformer& t, int count) {
        std::vector<std::string> ivs;
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> packet = encrypt(t, plain);
            EXPECT_EQ(packet.size(), 16u + 48u);
            ivs.emplace_back(packet.begin(), packet.begin() + 16);
        }
        return ivs;
    };
    // The parent's buffer is filled and partly used before the fork.
    ivsOf(*encryptor, 3);

    constexpr int kPerSide = 8;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child closes the read end it does not use and sends its eight IVs, 128 bytes, in one
        // write. It leaves through _exit, so it neither runs the rest of the test program nor
        // flushes stdio buffers copied from the parent.
        close(fds[0]);
        std::string bytes;
        for (const std::string& iv : ivsOf(*encryptor, kPerSide)) {
            bytes += iv;
        }
        const bool written = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        _exit(written ? 0 : 1);
    }
    // The parent must give up its write end, or read would wait forever for more bytes from a
    // child that died early.
    close(fds[1]);
    std::vector<std::string> parent = ivsOf(*encryptor, kPerSide);
    std::string childBytes(16 * kPerSide, '\0');
    size_t got = 0;
    // A pipe may deliver fewer bytes than asked for, so the parts are collected until all 128 are
    // in. A short total is caught below, after the child has been reaped and its exit status
    // checked.
    while (got < childBytes.size()) {
        const ssize_t n = read(fds[0], childBytes.data() + got, childBytes.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, childBytes.size());

    // Another thread draws from a buffer of its own.
    std::vector<std::string> other;
    std::thread([&] {
        auto threadEncryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), 256);
        other = ivsOf(*threadEncryptor, kPerSide);
    }).join();

    std::set<std::string> seen(parent.begin(), parent.end());
    for (int i = 0; i < kPerSide; ++i) {
        seen.insert(childBytes.substr(16 * static_cast<size_t>(i), 16));
    }
    seen.insert(other.begin(), other.end());
    // Parent, child and thread contribute eight IVs each, so a set of fewer than 24 means that an
    // IV was repeated somewhere, within one side or between two.
    EXPECT_EQ(seen.size(), 3u * kPerSide);
}

TEST(KeyDerivationTest, MatchesOpenSslKdf)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    // The same bytes go to three places: openssl takes them as hexpass, deriveKeyFromPassword as
    // raw bytes, and deriveKeyFromHexPassword as text. All must agree, for lengths of 1, 8 and 20
    // bytes.
    for (const std::string password : {"00", "0123456789abcdef", "ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00"}) {
        SCOPED_TRACE(password);
        std::string output;
        ASSERT_EQ(TestSupport::runCommand("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + password
                                              + " -kdfopt salt:" + Crypto::kPbkdf2Salt
                                              + " -kdfopt iter:15000 PBKDF2 2>&1",
                                          &output),
                  0)
            << output;
        std::string expected;
        // openssl prints the key as upper-case hex pairs with colons between them; this brings it
        // to the plain lower-case form of toLowerHex.
        for (char c : trim(output)) {
            if (c != ':') {
                expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        std::vector<uint8_t> bytes = fromHex(password);
        uint8_t derived[32] = {};
        ASSERT_EQ(Crypto::deriveKeyFromPassword(bytes.data(), static_cast<int>(bytes.size()), derived), 32);
        EXPECT_EQ(toLowerHex(derived, 32), expected);
        Crypto::Key256 fromHexText = {};
        ASSERT_TRUE(Crypto::deriveKeyFromHexPassword(password.c_str(), fromHexText));
        EXPECT_EQ(toLowerHex(fromHexText.data(), 32), expected);
    }
}

TEST(KeyDerivationTest, HexPasswordsThatCannotBeReadAreRefused)
{
    CryptoTest::CapturingLogger logger;
    // Covers no text, an odd number of digits and characters that are not hex. A colon is refused
    // here as well, although isValidPasswordHex accepts colons between pairs, so a text that
    // passes that check cannot always be given to this function as it stands.
    for (const char* text : {"", "abc", "zz", "0A:1B", "0A1G"}) {
        SCOPED_TRACE(text);
        logger.clear();
        Crypto::Key256 key = {};
        EXPECT_FALSE(Crypto::deriveKeyFromHexPassword(text, key));
        EXPECT_EQ(logger.count("crypto password size invalid"), 1u);
        EXPECT_EQ(logger.lines().at(0).level, ILogger::Level::error);
    }
    Crypto::Key256 key = {};
    EXPECT_FALSE(Crypto::deriveKeyFromHexPassword(nullptr, key));
}

TEST(KeyDerivationTest, PasswordHexValidity)
{
    struct Case
    {
        std::string text;
        bool valid;
    };
    // The limit counts digits and not characters: 510 digits, a colon and two more make 512 digits
    // in 513 characters and pass, while 514 digits do not. A colon is accepted only between two
    // pairs, so neither a trailing nor a doubled one will do.
    const Case cases[] = {
        {"00", true},
        {"0a:1B:ff", true},
        {std::string(512, 'a'), true},
        {std::string(510, 'a') + ":aa", true}, // 513 characters
        {std::string(514, 'a'), false},
        {"", false},
        {"0", false},
        {"0A:", false},
        {"0A::1B", false},
        {"0G", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " (" + std::to_string(c.text.size()) + ")");
        EXPECT_EQ(Crypto::isValidPasswordHex(c.text.c_str()), c.valid);
    }
    EXPECT_FALSE(Crypto::isValidPasswordHex(nullptr));
}

class IvPoolTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }

    bool havePythonCryptography()
    {
        return TestSupport::runCommand(TestSupport::python3() + " -c 'import cryptography' >/dev/null 2>&1") == 0;
    }

    std::string reference(const std::string& passwordHex, size_t n, const std::string& extra = "")
    {
        std::string output;
        // Error output is merged into the result, so a failing script shows its message in the
        // assertion. The extra text is appended unquoted, and the caller must supply its leading
        // space and any quotes.
        EXPECT_EQ(TestSupport::runCommand(TestSupport::python3() + " '" + TestSupport::sourceDir()
                                              + "/tests/crypto/iv_pool_reference.py' " + passwordHex + " "
                                              + std::to_string(n) + extra + " 2>&1",
                                          &output),
                  0)
            << output;
        return trim(output);
    }
};

TEST_F(IvPoolTest, IsDeterministicAndRefusesAnIdentityThatDoesNotLoad)
{
    const uint8_t password[] = {1, 2, 3, 4};
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    // Passing no certificate and no key makes the bytes depend on the password and the size alone,
    // so two calls must agree. The later call with one changed password byte must differ.
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(password, 4, 1000, first, "", ""));
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(password, 4, 1000, second, "", ""));
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(first, second);

    std::vector<uint8_t> other;
    const uint8_t otherPassword[] = {1, 2, 3, 5};
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(otherPassword, 4, 1000, other, "", ""));
    EXPECT_NE(first, other);

    // Starts with content, so the test shows that a request for zero bytes succeeds and empties
    // the vector, replacing what it held.
    std::vector<uint8_t> none = {9};
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(password, 4, 0, none, "", ""));
    EXPECT_TRUE(none.empty());

    X509* x509 = CryptoTest::makeCertificate({});
    std::string certificate = CryptoTest::certificatePem(x509);
    X509_free(x509);
    // First a good certificate with an unreadable key, then neither readable. In both cases the
    // call must fail instead of quietly producing a pool without the identity, which would not
    // match the other side's.
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(password, 4, 100, none, certificate, "garbage"));
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(password, 4, 100, none, "garbage", "garbage"));
}

// The python3-cryptography reproduction, written from the algorithm's
// description alone, gives the same bytes: passwords of several lengths,
// pool sizes on and off the 496/512-byte rounds, and with an RSA and an EC
// identity mixed in.
TEST_F(IvPoolTest, MatchesTheIndependentPythonReproduction)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    if (!havePythonCryptography()) {
        GTEST_SKIP() << "python3-cryptography is not installed; run scripts/setup";
    }
    struct Case
    {
        std::string passwordHex;
        size_t n;
        bool identity;
        // Used only by rows that have an identity. The others name a kind merely to fill the
        // field.
        CryptoTest::KeyKind kind;
    };
    const Case cases[] = {
        {"00", 16, false, CryptoTest::KeyKind::rsa2048},
        {"", 100, false, CryptoTest::KeyKind::rsa2048},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 496, false,
         CryptoTest::KeyKind::rsa2048},
        {"deadbeef", 1000, false, CryptoTest::KeyKind::rsa2048},
        {"deadbeef", 8192 + 255, false, CryptoTest::KeyKind::rsa2048},
        {"cafe", 600, true, CryptoTest::KeyKind::rsa2048},
        {"cafe", 600, true, CryptoTest::KeyKind::ecP256},
    };
    TestSupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passwordHex + " n=" + std::to_string(c.n) + (c.identity ? " with identity" : ""));
        std::string certificate;
        std::string key;
        std::string extra;
        if (c.identity) {
            CryptoTest::CertificateSpec spec;
            spec.key = CryptoTest::testKey(c.kind);
            X509* x509 = CryptoTest::makeCertificate(spec);
            certificate = CryptoTest::certificatePem(x509);
            X509_free(x509);
            key = CryptoTest::privateKeyPem(spec.key);
            writeFile(dir.file("cert.pem"), certificate);
            writeFile(dir.file("key.pem"), key);
            // Quotes and a leading space are included because reference appends this text to the
            // command as it is. The files are rewritten for each identity row, and both sides read
            // the same PEM text.
            extra = " '" + dir.file("cert.pem") + "' '" + dir.file("key.pem") + "'";
        }
        std::vector<uint8_t> password = fromHex(c.passwordHex);
        std::vector<uint8_t> pool;
        ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(password.data(), password.size(), c.n, pool,
                                                            certificate, key));
        ASSERT_EQ(pool.size(), c.n);
        // An empty password is written as a pair of quotes, because the shell would otherwise drop
        // the argument and the script would take the size for the password.
        EXPECT_EQ(toLowerHex(pool), reference(c.passwordHex.empty() ? "''" : c.passwordHex, c.n, extra));
    }

    // generateIvPool is the same generator over a 32-byte key.
    std::vector<uint8_t> key = fromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    std::vector<uint8_t> pool;
    ASSERT_TRUE(Crypto::generateIvPool(key.data(), 300, pool, "", ""));
    EXPECT_EQ(toLowerHex(pool), reference(toLowerHex(key), 300));
}

} // namespace
