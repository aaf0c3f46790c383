// Digests, random values and the small helpers, cross-checked against the
// openssl command line and md5sum.

#include "crypto/Digests.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using CryptoTest::readFile;
using CryptoTest::trim;
using CryptoTest::writeFile;

std::vector<uint8_t> randomBytes(size_t length)
{
    std::vector<uint8_t> bytes(length);
    // An empty vector may have a null data pointer, so length 0 skips the generator.
    if (length > 0) {
        RAND_bytes(bytes.data(), static_cast<int>(length));
    }
    return bytes;
}

std::string upper(std::string text)
{
    for (auto& c : text) {
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The first word of a tool's output ("<hex>  <file>" or "<hex> *<file>").
std::string firstWord(const std::string& output)
{
    return output.substr(0, output.find_first_of(" \t\n"));
}

// Checks known message and digest pairs, which also fixes the output as upper-case hex. A null
// pointer with length 0 must give the same digest as the empty string.
TEST(Md5Test, GivesTheRfc1321TestSuiteDigests)
{
    struct Case
    {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Crypto::md5Hex(c.message, std::strlen(c.message)), c.digest);
    }
    EXPECT_EQ(Crypto::md5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

// Lengths around the padding boundaries (55/56 bytes fit one final block or
// need two; 64 is a whole block) against md5sum and openssl dgst -md5.
TEST(Md5Test, MatchesMd5sumAndOpenSslAroundBlockBoundaries)
{
    CORVEL_REQUIRE_PROGRAM("md5sum");
    CORVEL_REQUIRE_PROGRAM("openssl");
    TestSupport::TempDir dir;
    // Padding adds at least 9 bytes, one marker and an 8-byte length: 55 + 9 = 64 fills one block,
    // while 56 spills into a second. 119 and 120 repeat that edge one block later, at 128 bytes.
    for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4097}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data = randomBytes(length);
        writeFile(dir.file("data"), std::string(data.begin(), data.end()));
        std::string ours = Crypto::md5Hex(data.data(), data.size());
        std::string md5sum;
        ASSERT_EQ(TestSupport::runCommand("md5sum '" + dir.file("data") + "'", &md5sum), 0);
        // md5sum prints lower-case hex followed by the file name, so only the first word is kept
        // and raised to upper case before comparing.
        EXPECT_EQ(ours, upper(firstWord(md5sum)));
        std::string dgst;
        // The -r option puts the digest first, as md5sum does, which is what firstWord relies on.
        ASSERT_EQ(TestSupport::runCommand("openssl dgst -md5 -r '" + dir.file("data") + "'", &dgst), 0);
        EXPECT_EQ(ours, upper(firstWord(dgst)));
    }
}

// Hashes the same 10000 bytes in different portions and expects each run to match the tool's
// single digest, so the result must not depend on where updates are split.
TEST(DigesterTest, IncrementalSha256MatchesOpenSslDgst)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    TestSupport::TempDir dir;
    std::vector<uint8_t> data = randomBytes(10000);
    writeFile(dir.file("data"), std::string(data.begin(), data.end()));
    std::string dgst;
    ASSERT_EQ(TestSupport::runCommand("openssl dgst -sha256 -r '" + dir.file("data") + "'", &dgst), 0);

    // One update, many uneven ones: the same digest.
    for (size_t step : {data.size(), size_t{1}, size_t{63}, size_t{4096}}) {
        SCOPED_TRACE(step);
        Crypto::Digester digester;
        ASSERT_TRUE(digester.initialize());
        // The last portion is cut to what remains: step 4096 gives 4096, 4096 and 1808 bytes. Step
        // 63 keeps updates out of line with SHA-256's 64-byte blocks, so partial blocks must carry
        // over between calls.
        for (size_t at = 0; at < data.size(); at += step) {
            ASSERT_TRUE(digester.update(data.data() + at, std::min(step, data.size() - at)));
        }
        ASSERT_TRUE(digester.finalize());
        EXPECT_EQ(digester.getDigestLength(), 32u);
        EXPECT_TRUE(std::regex_match(digester.getHexDigest(), std::regex("[0-9A-F]{64}")));
        EXPECT_EQ(digester.getHexDigest(), upper(firstWord(dgst)));
    }
}

// Walks one object through its call order: update fails before initialize, and finalize makes the
// digest available. After reset the raw digest is gone, with length 0 and a null pointer, but the
// hex text stays readable until the next round replaces it.
TEST(DigesterTest, ResetKeepsTheHexDigestAndAllowsAnotherRound)
{
    Crypto::Digester digester;
    EXPECT_FALSE(digester.update("x", 1)) << "update before initialize";
    ASSERT_TRUE(digester.initialize());
    ASSERT_TRUE(digester.update("abc", 3));
    ASSERT_TRUE(digester.finalize());
    const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_EQ(digester.getHexDigest(), abc);

    digester.reset();
    EXPECT_EQ(digester.getDigestLength(), 0u);
    EXPECT_EQ(digester.getDigest(), nullptr);
    EXPECT_EQ(digester.getHexDigest(), abc);

    ASSERT_TRUE(digester.initialize());
    // Finalizing with no update must give the SHA-256 of empty input, which shows that nothing of
    // "abc" leaked into the second round.
    ASSERT_TRUE(digester.finalize());
    EXPECT_EQ(digester.getHexDigest(), std::string("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
}

// Files of sizes around the 2048-byte read block: 4096 bytes are two full
// blocks and then a read of nothing, and the digest covers all of them.
TEST(Sha256FileTest, MatchesOpenSslDgstAroundTheReadBlock)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    TestSupport::TempDir dir;
    // A file that cannot be opened gives an empty string, unlike the zero-length file in the loop,
    // which has a real digest of 64 hex characters.
    EXPECT_EQ(Crypto::sha256FileHex(dir.file("missing")), "");
    for (size_t length : {0, 1, 2047, 2048, 2049, 4096, 5000}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data = randomBytes(length);
        writeFile(dir.file("data"), std::string(data.begin(), data.end()));
        std::string dgst;
        ASSERT_EQ(TestSupport::runCommand("openssl dgst -sha256 -r '" + dir.file("data") + "'", &dgst), 0);
        EXPECT_EQ(Crypto::sha256FileHex(dir.file("data")), upper(firstWord(dgst)));
    }
}

TEST(Sha1Test, GivesTheWebSocketAcceptValueAndMatchesOpenSsl)
{
    // RFC 6455's handshake example: key + protocol GUID.
    const std::string text = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[20] = {};
    // On success sha1 returns the caller's buffer, so the pointer itself is compared; with a null
    // buffer, checked below, it returns null.
    ASSERT_EQ(Crypto::sha1(text.data(), text.size(), digest), digest);
    unsigned char base64[64] = {};
    // 20 bytes encode to 28 characters, 7 groups of 4, plus the NUL that EXPECT_STREQ needs, so 64
    // bytes are ample.
    EVP_EncodeBlock(base64, digest, sizeof digest);
    EXPECT_STREQ(reinterpret_cast<char*>(base64), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(Crypto::sha1(text.data(), text.size(), nullptr), nullptr);

    // Required only here, so the fixed-value checks above run even where the tool is absent.
    CORVEL_REQUIRE_PROGRAM("openssl");
    TestSupport::TempDir dir;
    std::vector<uint8_t> data = randomBytes(3000);
    writeFile(dir.file("data"), std::string(data.begin(), data.end()));
    std::string dgst;
    ASSERT_EQ(TestSupport::runCommand("openssl dgst -sha1 -r '" + dir.file("data") + "'", &dgst), 0);
    ASSERT_NE(Crypto::sha1(data.data(), data.size(), digest), nullptr);
    EXPECT_EQ(CryptoTest::toLowerHex(digest, sizeof digest), firstWord(dgst));
}

TEST(RandomTest, ValuesVaryAndFillTheirWidth)
{
    std::set<uint64_t> values;
    uint64_t seenBits = 0;
    for (int i = 0; i < 64; ++i) {
        uint64_t value = Crypto::randomU64();
        values.insert(value);
        // OR collects each bit that was ever set. A given bit of a uniform 64-bit value stays
        // clear through 64 draws with chance 1 in 2^64, so a gap in the top byte means it is not
        // being filled.
        seenBits |= value;
    }
    EXPECT_GT(values.size(), 60u);
    EXPECT_EQ(seenBits >> 56, 0xFFu) << "the top byte is filled too";
    std::set<uint32_t> small;
    for (int i = 0; i < 64; ++i) {
        small.insert(Crypto::randomU32());
        // The offset moves 16-bit values to 0x10000 and above, away from small 32-bit ones. Of 128
        // inserts more than 100 must differ; if either generator were stuck on one value, the set
        // could hold at most 65.
        small.insert(Crypto::randomU16() + 0x10000u);
    }
    EXPECT_GT(small.size(), 100u);
    uint8_t buffer[32] = {};
    EXPECT_EQ(Crypto::getRandomBytes(buffer, sizeof buffer), 1);
}

// Unlike snprintf, which returns the length the full text would need, safeSnprintf reports a cut
// as -1. The output is still terminated, except at size 0, where the buffer is left alone.
TEST(SafeSnprintfTest, ReportsCutTextAsMinusOne)
{
    struct Case
    {
        size_t size;
        const char* text;
        int result;
        const char* written;
    };
    const Case cases[] = {
        {1, "x", -1, ""},         // only the NUL fits
        {1, "", 0, ""},           // the empty text fits in one byte
        {6, "hello", 5, "hello"}, // exactly size - 1 characters
        {5, "hello", -1, "hell"}, // one too many: cut and terminated
        {64, "hello", 5, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + std::string(" into ") + std::to_string(c.size));
        char buffer[64];
        // Filling with 'Z' leaves no stray NUL, so a missing terminator would show up in the
        // string comparison. The sizes in the table must not exceed this buffer.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(safeSnprintf(buffer, c.size, "%s", c.text), c.result);
        EXPECT_STREQ(buffer, c.written);
    }
    char untouched[4] = "abc";
    EXPECT_EQ(safeSnprintf(untouched, 0, "%s", "x"), -1);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(safeSnprintf(nullptr, 10, "%s", "x"), -1);
}

TEST(LogOpenSslErrorTest, LogsTheLibraryTextAtErrorLevel)
{
    CryptoTest::CapturingLogger logger;
    // Fetching an unknown digest is a dependable way to queue a genuine OpenSSL error.
    EVP_MD* missing = EVP_MD_fetch(nullptr, "no-such-digest", nullptr);
    ASSERT_EQ(missing, nullptr);
    unsigned long code = ERR_get_error();
    ASSERT_NE(code, 0u);
    // ERR_get_error removed only the oldest entry; clearing the rest means the logged line has to
    // come from the code passed in.
    ERR_clear_error();
    Crypto::logOpenSslError(code);
    auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::Level::error);
    EXPECT_EQ(lines[0].tag, "Crypto");
    EXPECT_NE(lines[0].text.find("error:"), std::string::npos) << lines[0].text;
}

TEST(ByteArrayTest, AssignCopiesAndSetsBothLengths)
{
    Crypto::ByteArray array;
    const char text[] = "pkcs12";
    // Length 6 leaves out the literal's NUL, so both lengths must be 6 and the content is compared
    // with memcmp rather than as a C string.
    array.assign(text, 6);
    EXPECT_EQ(array.used, 6u);
    EXPECT_EQ(array.allocated, 6u);
    EXPECT_EQ(std::memcmp(array.data.get(), text, 6), 0);
}

} // namespace
